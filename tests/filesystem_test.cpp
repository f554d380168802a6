// Directory helpers: the parent of a path, and creating one directory or a whole chain.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using odq_test::capture_stdout;
using odq_test::log_line;
using odq_test::LogIs;

// Tables and single tests pin down three calls: parent_path, create_directories and
// create_directory. A table row holds a name, the input path and the expected outcome, and the
// name becomes the suffix of the generated test. The directory tests use relative paths inside a
// temporary working directory and run the call under capture_stdout, so the return value, the log
// output and the resulting directories can be checked together.
struct parent_case {
    const char *name;
    const char *path;
    const char *parent;
};
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// its struct; failures then show the row's name instead of raw bytes.
void PrintTo(const parent_case &c, std::ostream *os) { *os << c.name; }

// The rows fix the cutting rule: one trailing slash is ignored, the cut falls at the last
// remaining slash, and the run of slashes before the cut goes too. So "a/b//" becomes "a/b/" and
// then "a/b". A backslash cuts only when no slash can: "a\b/c\d" gives "a\b", but "/a\b" gives
// "/a".
const parent_case k_parent_cases[] = {
    {"nested", "a/b/c", "a/b"},
    {"one_trailing_slash_skipped", "a/b/c/", "a/b"},
    {"second_trailing_slash_not_skipped", "a/b//", "a/b"},
    {"slash_run", "a//b", "a"},
    {"trailing_slash_run", "a///", "a"},
    {"absolute", "/abs/path", "/abs"},
    {"below_root", "/abs", ""},
    {"root", "/", ""},
    {"double_root", "//", ""},
    {"single_with_slash", "a/", ""},
    {"no_separator", "abc", ""},
    {"dot", "./x", "."},
    {"backslash_nested", "C:\\dir\\sub", "C:\\dir"},
    {"backslash_drive", "C:\\dir", "C:"},
    {"trailing_backslash_not_skipped", "C:\\", "C:"},
    {"drive_only", "C:", ""},
    {"backslash_trailing", "a\\b\\", "a\\b"},
    {"backslash_run", "a\\\\b", "a"},
    {"leading_backslash", "\\a", ""},
    {"unc", "\\\\server\\share", "\\\\server"},
    {"slash_wins_over_later_backslash", "a\\b/c\\d", "a\\b"},
    {"backslash_before_slash_kept", "a\\/b", "a\\"},
    {"leading_slash_then_backslash", "/a\\b", "/a"},
    {"empty", "", ""},
};

class ParentPath : public ::testing::TestWithParam<parent_case> {};

TEST_P(ParentPath, GivesTheDirectoryPart) {
    const parent_case &c = GetParam();
    // Exactly the size the interface promises is enough, so overruns show under ASan.
    size_t n = std::strlen(c.path);
    // Each non-empty row's parent is shorter than its path, so n bytes also hold the terminator;
    // the empty path still needs one byte for it.
    std::unique_ptr<char[]> dst(new char[n ? n : 1]);
    // The filler holds no zero byte, so a row expecting "" passes only if parent_path writes the
    // terminator itself.
    std::memset(dst.get(), '#', n ? n : 1);
    parent_path(dst.get(), c.path);
    EXPECT_STREQ(dst.get(), c.parent);
}

INSTANTIATE_TEST_SUITE_P(Table, ParentPath, ::testing::ValuesIn(k_parent_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Each test runs inside a fresh temporary directory that is removed afterwards.
class Directories : public odq_test::InTempDir {
protected:
    // Returns void because ASSERT_NE needs that; a failure leaves only this helper, and the
    // calling test goes on.
    static void touch(const std::string &path) {
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    // A missing path yields false rather than a test failure, and st is read only after stat has
    // succeeded.
    static bool is_dir(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // Every directory below the temporary directory, relative to it.
    std::set<std::string> all_dirs() const {
        // The set makes comparisons independent of iteration order. Regular files are left out, so
        // a test that only touched "file" still sees an empty set.
        std::set<std::string> dirs;
        for (const auto &entry : fs::recursive_directory_iterator(root_))
            if (entry.is_directory()) dirs.insert(fs::relative(entry.path(), root_).string());
        return dirs;
    }
};

struct chain_case {
    const char *name;
    const char *path;
    std::set<std::string> created;  // as the file system names them
};
void PrintTo(const chain_case &c, std::ostream *os) { *os << c.name; }

const chain_case k_chain_cases[] = {
    {"nested", "out/a/b", {"out", "out/a", "out/a/b"}},
    {"slash_run", "a/b//c", {"a", "a/b", "a/b/c"}},
    {"trailing_slash", "a/b/", {"a", "a/b"}},
    // Backslashes are no separators here, so the chain is three sibling names.
    {"backslashes", "C:\\x\\y", {"C:", "C:\\x", "C:\\x\\y"}},
    {"dot", "./x/y", {"x", "x/y"}},
    {"single", "dir", {"dir"}},
};

// Directories already brings in the test base class, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class DirectoryChain : public Directories, public ::testing::WithParamInterface<chain_case> {};

TEST_P(DirectoryChain, CreatesEveryMissingDirectoryShortestFirst) {
    const chain_case &c = GetParam();
    bool ok = false;
    std::string out = capture_stdout([&] { ok = create_directories(c.path); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, "");
    EXPECT_EQ(all_dirs(), c.created);
}

INSTANTIATE_TEST_SUITE_P(Table, DirectoryChain, ::testing::ValuesIn(k_chain_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Directories, ExistingDirectoriesCountAsCreated) {
    // The standard call returns true only if it created something, so this also proves the start
    // was empty.
    ASSERT_TRUE(fs::create_directories("p/q"));
    bool ok = false;
    std::string out = capture_stdout([&] {
        // Covers a chain that wholly exists, one missing only its last part, and an existing one
        // named through root_.
        ok = create_directories("p/q") && create_directories("p/q/r") &&
             create_directories((root_ / "p/q/r").c_str());
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, "");
    EXPECT_EQ(all_dirs(), (std::set<std::string>{"p", "p/q", "p/q/r"}));
}

TEST_F(Directories, ChainStopsAtTheFirstFailureWithOneReport) {
    touch("file");
    bool ok = true;
    // "file" itself exists, so "file/x" is the first part that can fail; going on to y and z would
    // add reports.
    std::string out = capture_stdout([&] { ok = create_directories("file/x/y/z"); });
    EXPECT_FALSE(ok);
    EXPECT_THAT(out, LogIs(log_line(LOG_ERROR, "create_directories", "Not a directory")));
    EXPECT_TRUE(all_dirs().empty());
}

TEST_F(Directories, DirectoriesCreatedBeforeAFailureStay) {
    // The 300-byte name exceeds the usual 255-byte limit for one component, while the whole path
    // of 304 bytes stays well below the path limit, so "new" can be created first.
    std::string too_long = "new/" + std::string(300, 'n');
    bool ok = true;
    std::string out = capture_stdout([&] { ok = create_directories(too_long.c_str()); });
    EXPECT_FALSE(ok);
    EXPECT_THAT(out, LogIs(log_line(LOG_ERROR, "create_directories", "File name too long")));
    EXPECT_EQ(all_dirs(), std::set<std::string>{"new"});
}

TEST_F(Directories, EmptyPathFailsWithOneReport) {
    bool ok = true;
    // An empty path has no part to create, yet it must count as a failure and not as nothing to
    // do.
    std::string out = capture_stdout([&] { ok = create_directories(""); });
    EXPECT_FALSE(ok);
    EXPECT_THAT(out,
                LogIs(log_line(LOG_ERROR, "create_directories", "No such file or directory")));
}

struct single_case {
    const char *name;
    const char *path;
    bool ok;
    const char *report;  // ERROR message, or nullptr for silence
};
void PrintTo(const single_case &c, std::ostream *os) { *os << c.name; }

// "file" is a regular file and "dir" a directory in every case.
const single_case k_single_cases[] = {
    {"new", "fresh", true, nullptr},
    {"existing_directory", "dir", true, nullptr},
    {"existing_regular_file", "file", true, nullptr},
    {"missing_parent", "none/child", false, "No such file or directory"},
    {"below_regular_file", "file/child", false, "Not a directory"},
};

class SingleDirectory : public Directories, public ::testing::WithParamInterface<single_case> {};

TEST_P(SingleDirectory, CreatesOneLevelOnly) {
    const single_case &c = GetParam();
    touch("file");
    ASSERT_TRUE(fs::create_directory("dir"));
    // Starting from the opposite of the expected value means the check cannot pass unless the
    // call's result was stored.
    bool ok = !c.ok;
    std::string out = capture_stdout([&] { ok = create_directory(c.path); });
    EXPECT_EQ(ok, c.ok);
    EXPECT_THAT(out, LogIs(c.report ? log_line(LOG_ERROR, "create_directory", c.report) : ""));
    // The "file" row succeeds although the path stays a regular file, so it is exempt from the
    // directory check.
    if (c.ok && std::strcmp(c.path, "file") != 0) {
        EXPECT_TRUE(is_dir(c.path));
    }
    // Matters for "none/child": the single-level call must not create the missing parent.
    EXPECT_FALSE(is_dir("none"));
}

INSTANTIATE_TEST_SUITE_P(Table, SingleDirectory, ::testing::ValuesIn(k_single_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
