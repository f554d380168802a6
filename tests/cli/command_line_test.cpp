// The tool's foundation as units: command lines through getopt_long, outputs that appear only
// when complete, outputs that are inputs, inputs that cannot seek.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "tool.h"

namespace odqcli {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tests the tool's command-line parser, log sink, output files and input reading by calling them
// directly, without starting the tool. The parser tests share this option table and parsed, which
// flattens a parse into one string so that a case is a single comparison. The file tests run in
// the Files fixture, where names lists the scratch folder and so shows a temporary file left
// behind. The quiet flag, log sink, umask and the library's fatal mode outlive a test, so a test
// that changes one puts it back.
std::initializer_list<option_def> k_defs = {
    {"size", 's', 3}, {"origin", 0, 3}, {"threads", 'j', 1}, {"json", 0, 0}, {"verbose", 'v', 0}};

// Options and positionals in one line: "name=v1,v2 name ... | pos pos".
std::string parsed(const std::vector<std::string> &args) {
    // The constructor does the parsing and throws usage_error for a bad line, so parsed returns
    // only for accepted ones.
    command_line cl(args, k_defs);
    std::string text;
    for (const auto &o : cl.options()) {
        text += o.name;
        // The first value follows '=' and the others a comma; an option without values is its bare
        // name.
        for (size_t i = 0; i < o.values.size(); ++i) text += (i ? "," : "=") + o.values[i];
        text += " ";
    }
    text += "|";
    for (const auto &p : cl.positionals()) text += " " + p;
    return text;
}

TEST(CommandLine, FormsOfOptionsAndPositionals) {
    // Starts from a known state, so that the check at the end shows the -q case at work.
    set_quiet(false);
    const struct {
        std::vector<std::string> args;
        const char *want;
    } cases[] = {
        {{"a", "--size", "1", "2", "3", "b"}, "size=1,2,3 | a b"},
        // The values after the first are taken whatever they look like.
        {{"--origin", "1", "-1e39", "0"}, "origin=1,-1e39,0 |"},
        {{"--origin=-1", "--size", "-2", "--json"}, "origin=-1,--size,-2 json |"},
        {{"-s", "4", "5", "6"}, "size=4,5,6 |"},
        {{"-s4", "5", "6"}, "size=4,5,6 |"},
        {{"--threads=4", "-j0", "-j", "7"}, "threads=4 threads=0 threads=7 |"},
        {{"-vj2", "x"}, "verbose threads=2 | x"},
        {{"-", "--json", "-"}, "json | - -"},
        {{"a", "--", "--json", "-v", "-"}, "| a --json -v -"},
        {{"-h"}, "help |"},
        {{"--help", "-q"}, "help quiet |"},
    };
    // help and quiet come out although k_defs has neither, so the parser adds them itself.
    for (const auto &c : cases) EXPECT_EQ(parsed(c.args), c.want) << c.args[0];
    EXPECT_TRUE(quiet());  // -q sets it
    set_quiet(false);
}

TEST(CommandLine, ErrorsNameTheOptionAsTyped) {
    const struct {
        std::vector<std::string> args;
        const char *want;
    } cases[] = {
        {{"--frob"}, "unknown option '--frob'"},
        {{"a", "--frob=3"}, "unknown option '--frob'"},
        {{"-x"}, "unknown option '-x'"},
        {{"-vx"}, "unknown option '-x'"},
        {{"--size"}, "--size: missing value"},
        {{"--size", "1", "2"}, "--size: missing value"},
        {{"--size=1", "2"}, "--size: missing value"},
        {{"-s", "1"}, "-s: missing value"},
        {{"-j"}, "-j: missing value"},
        {{"--threads"}, "--threads: missing value"},
        {{"--json=x"}, "--json: takes no value"},
    };
    // The option is named without its value, so "--frob=3" is reported as '--frob', and in the
    // cluster "-vx" only the unknown x is blamed.
    for (const auto &c : cases) {
        try {
            command_line cl(c.args, k_defs);
            // Reached only when the constructor did not throw.
            ADD_FAILURE() << c.args[0] << ": accepted";
        } catch (const usage_error &e) {
            EXPECT_EQ(std::string(e.what()), c.want) << c.args[0];
        }
        // Each parse starts afresh, even after one that stopped inside "-vx".
        EXPECT_EQ(parsed({"-v", "p"}), "verbose | p");
    }
}

TEST(CommandLine, AmbiguousAbbreviationsNameTheCandidates) {
    // Both names begin with t, so "--t" fits both, while "--to" and "--th" fit one each.
    std::initializer_list<option_def> defs = {{"tolerance", 0, 1}, {"threads", 'j', 1}};
    for (const char *arg : {"--t", "--t=0"}) {
        try {
            command_line cl({arg, "0"}, defs);
            ADD_FAILURE() << arg << ": accepted";
        } catch (const usage_error &e) {
            // The message leaves out "=0", so one expected text serves both spellings.
            EXPECT_STREQ(e.what(), "ambiguous option '--t' (--tolerance, --threads)") << arg;
        }
    }
    EXPECT_THROW(command_line({"--x"}, defs), usage_error);
    command_line cl({"--to", "1", "--th=2"}, defs);  // long enough to name one option
    EXPECT_TRUE(cl.has("tolerance"));
    EXPECT_TRUE(cl.has("threads"));
}

TEST(CommandLine, UnknownChoiceListsTheChoices) {
    try {
        unknown_choice("--type", "type", "int16", {"u8", "i8"});
        // unknown_choice has to throw; coming back from it is the failure.
        FAIL();
    } catch (const usage_error &e) {
        EXPECT_STREQ(e.what(), "--type: unknown type 'int16' (u8, i8)");
    }
}

// ctx is the string handed to set_log_sink. Lines are appended without a newline, so a second one
// would show in the comparison.
void collect(void *ctx, int level, const char *func, const char *message) {
    *static_cast<std::string *>(ctx) += std::to_string(level) + " " + func + ": " + message;
}

TEST(Library, LogLinesAndFailures) {
    // The default sink: warnings and errors on stderr, control bytes shown; no FATAL line,
    // as the failure carries it.
    ::testing::internal::CaptureStderr();
    // Info is below what the default sink prints, so the expected text has no line for it.
    forward_log(nullptr, LOG_INFO, "f", "info");
    // The escape byte must come out as the four characters \x1b, so that a message cannot steer
    // the terminal.
    forward_log(nullptr, LOG_WARN, "f", "odd \x1b[2J");
    // The message brings its own newline, and the expected text still has just one.
    forward_log(nullptr, LOG_ERROR, "g", "bad\n");
    forward_log(nullptr, LOG_FATAL, "h", "fatal");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "odq: warning: f: odd \\x1b[2J\nodq: error: g: bad\n");
    std::string got;
    set_log_sink(collect, &got);
    // A sink that has been set receives debug lines too; the 1 in the expected text is the level.
    forward_log(nullptr, LOG_DEBUG, "f", "m");
    set_log_sink(nullptr, nullptr);
    EXPECT_EQ(got, "1 f: m");

    // A refused file is an exception once, with the library's report; the next check passes.
    int mode = odq_set_fatal_mode(ODQ_FATAL_RETURN);
    // A writable array, as fmemopen takes a plain void pointer.
    char junk[] = "not a volume file at all";
    FILE *f = fmemopen(junk, sizeof junk, "rb");
    odq_instance *r = odq_create_reader();
    odq_set_io(r, f);
    ::testing::internal::CaptureStderr();
    odq_set_log_fn(forward_log, nullptr);
    // In return mode the call comes back after its failure, which then waits for check_library to
    // throw it.
    odq_read_info(r);
    odq_set_log_fn(nullptr, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    try {
        check_library();
        ADD_FAILURE() << "no failure";
    } catch (const library_failure &e) {
        EXPECT_THAT(e.what(), StartsWith("odq_"));
    }
    // The first check used up the failure, so a later call does not report it again.
    EXPECT_NO_THROW(check_library());
    // The stream is detached first because destroying the reader would close it, and fclose below
    // would then close it twice.
    odq_set_io(r, nullptr);
    odq_destroy(&r);
    std::fclose(f);
    odq_set_fatal_mode(mode);
}

// A scratch folder of its own for each test.
class Files : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the name has to be a writable array.
        char name[] = "/tmp/odq-foundation.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string at(const std::string &name) const { return dir_ + "/" + name; }
    static void put(const std::string &path, const std::string &bytes) {
        // The unnamed stream closes at the end of the statement, so the bytes are in the file when
        // put returns.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string get(const std::string &path) {
        // A missing file reads as an empty string, so tests that care whether it exists look at
        // names as well.
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // Every name in the folder, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> all;
        // -A also lists names that begin with a dot, as the temporary files do, but leaves out the
        // folder's own two entries.
        FILE *p = popen(("ls -A '" + dir_ + "'").c_str(), "r");
        char line[4096];
        while (p && std::fgets(line, sizeof line, p)) {
            all.emplace_back(line);
            // fgets keeps the newline, which is not part of the name.
            all.back().pop_back();
        }
        if (p) pclose(p);
        return all;
    }
    std::string dir_;
};

TEST_F(Files, OutputAppearsOnlyAtCommitWithItsEnding) {
    // A umask of 027 turns 0666 into the 0640 expected at the end.
    mode_t mask = umask(027);
    {
        output_file out(at("v.nii.gz"));
        const std::string &temp = out.temp_path();
        // In the target's folder, hidden, and ending as the target does.
        EXPECT_THAT(temp, StartsWith(at(".v.")));
        EXPECT_THAT(temp, EndsWith(".nii.gz"));
        // Written by name and not through the output's stream: commit has to take whatever the
        // path holds, and the 5 below is the length of "bytes".
        put(temp, "bytes");
        // Before the commit the folder holds only the temporary name, so nobody can open a
        // half-written target.
        EXPECT_THAT(names(), ElementsAre(temp.substr(dir_.size() + 1)));
        out.commit();
        EXPECT_EQ(out.size(), 5u);
    }
    // Put back before the ASSERT below, which could leave the test early.
    umask(mask);
    EXPECT_THAT(names(), ElementsAre("v.nii.gz"));
    EXPECT_EQ(get(at("v.nii.gz")), "bytes");
    struct stat st;
    ASSERT_EQ(stat(at("v.nii.gz").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(Files, UncommittedOutputLeavesTheTargetAlone) {
    put(at("t.odq"), "old");
    // An odd mode that a usual umask would not produce, so finding it again after the commit shows
    // that it came from the old file.
    chmod(at("t.odq").c_str(), 0604);
    {
        output_file out(at("t.odq"));
        // No commit follows, so the end of the block has to discard these bytes and remove the
        // temporary file.
        std::fputs("new", out.stream());
    }
    EXPECT_THAT(names(), ElementsAre("t.odq"));
    EXPECT_EQ(get(at("t.odq")), "old");
    {
        output_file out(at("t.odq"));
        std::fputs("newer", out.stream());
        out.commit();
    }
    EXPECT_EQ(get(at("t.odq")), "newer");
    struct stat st;
    ASSERT_EQ(stat(at("t.odq").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);  // the replaced file's permissions
    EXPECT_THAT(names(), ElementsAre("t.odq"));
}

TEST_F(Files, OutputIntoAMissingFolderFails) {
    try {
        output_file out(at("none/x.odq"));
        FAIL();
    } catch (const failure &e) {
        EXPECT_THAT(e.what(), HasSubstr("cannot write"));
    }
}

TEST_F(Files, OutputThatIsAnInputIsRefused) {
    put(at("a.odq"), "a");
    // A hard link is the same file under another name, and the symbolic link leads to it too, so
    // comparing path strings would miss both.
    ASSERT_EQ(link(at("a.odq").c_str(), at("hard.odq").c_str()), 0);
    ASSERT_EQ(symlink("a.odq", at("soft.odq").c_str()), 0);
    const struct {
        std::string out;
        bool refused;
    } cases[] = {{at("a.odq"), true},       {at("hard.odq"), true}, {at("soft.odq"), true},
                 {dir_ + "/./a.odq", true}, {at("new.odq"), false}, {"-", false}};
    for (const auto &c : cases) {
        bool refused = false;
        try {
            // "-" stands among the inputs as well, and an output of "-" is still accepted: a
            // standard stream is not a file that could be overwritten.
            refuse_overwriting(c.out, {"-", at("a.odq")});
        } catch (const failure &e) {
            refused = true;
            EXPECT_THAT(e.what(), HasSubstr("is also an input"));
        }
        EXPECT_EQ(refused, c.refused) << c.out;
    }
    // Not there yet: the names decide, with the folder resolved.
    EXPECT_THROW(refuse_overwriting(at("n.odq"),
                                    {dir_ + "/../" + dir_.substr(dir_.rfind('/') + 1) + "/n.odq"}),
                 failure);
}

TEST_F(Files, InputsThatCannotSeekAreReadWhole) {
    std::string fifo = at("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string signature("\x83ODQ FORMAT\0", 12);
    // The length is spelled out to keep the zero byte that ends the signature.
    std::string sent(300000, '\0');
    // A pattern that is not constant, so that lost or swapped pieces show up. The size is well
    // beyond the 64 KiB a Linux pipe holds by default, so one read cannot fetch it all.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = char(i * 7);
    // Without the signature, reading would stop after the first 12 bytes.
    sent.replace(0, 12, signature);
    // Opening a fifo waits for the other end, so writer and reader need a thread each.
    std::thread writer([&] { put(fifo, sent); });
    file_bytes bytes(fifo);
    writer.join();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size()), sent);
    // Anything else ends at its first 12 bytes: /dev/zero is endless.
    try {
        file_bytes endless("/dev/zero");
        ADD_FAILURE() << "/dev/zero read";
    } catch (const failure &e) {
        EXPECT_STREQ(e.what(),
                     "/dev/zero: not an ODQ file (the signature does not match); not read further");
    }

    EXPECT_THROW(file_bytes{dir_}, failure);  // a directory
    EXPECT_THROW(file_bytes{at("missing")}, failure);
}

// A detached header and its data land together: when the second cannot, the first is back
// as it was, the file it replaced or none, and no temporary name stays.
TEST_F(Files, PairLandsTogetherOrNotAtAll) {
    // Covers both ways back: the replaced file has to return, and a file that was new has to
    // vanish.
    for (bool had_data : {true, false}) {
        if (had_data) put(at("x.raw"), "old data");
        {
            output_file data(at("x.raw"));
            output_file header(at("x.nhdr"));
            std::fputs("new data", data.stream());
            std::fputs("header", header.stream());
            // Its name taken by a folder after it was opened: the header cannot land.
            ASSERT_EQ(mkdir(at("x.nhdr").c_str(), 0700), 0);
            EXPECT_THROW(output_file::commit_both(data, header), failure);
        }
        if (had_data) {
            // x.nhdr in both lists is the folder made above, not a header that landed.
            EXPECT_THAT(names(), ElementsAre("x.nhdr", "x.raw"));
            EXPECT_EQ(get(at("x.raw")), "old data");
        } else {
            EXPECT_THAT(names(), ElementsAre("x.nhdr"));
        }
        // Clears the way for the next round, which must start without x.raw; unlink merely fails
        // when it is already gone.
        rmdir(at("x.nhdr").c_str());
        unlink(at("x.raw").c_str());
    }
    put(at("x.raw"), "old data");
    {
        output_file data(at("x.raw"));
        output_file header(at("x.nhdr"));
        std::fputs("new data", data.stream());
        std::fputs("header", header.stream());
        output_file::commit_both(data, header);
        header.commit();  // already landed: nothing more
    }
    EXPECT_THAT(names(), ElementsAre("x.nhdr", "x.raw"));
    EXPECT_EQ(get(at("x.raw")), "new data");
    EXPECT_EQ(get(at("x.nhdr")), "header");
}

// Through a chain of links an output lands in the file the last one names, created when it is
// missing, with every link kept.
TEST_F(Files, OutputThroughLinksLandsAtTheirEnd) {
    ASSERT_EQ(mkdir(at("sub").c_str(), 0700), 0);
    // A relative link counts from its own folder: a.odq leads to sub/b.odq, and that to
    // sub/../c.odq, which is c.odq in the scratch folder.
    ASSERT_EQ(symlink("sub/b.odq", at("a.odq").c_str()), 0);
    ASSERT_EQ(symlink("../c.odq", at("sub/b.odq").c_str()), 0);
    {
        output_file out(at("a.odq"));
        EXPECT_EQ(out.target(), at("sub/../c.odq"));
        std::fputs("v", out.stream());
        out.commit();
    }
    EXPECT_EQ(get(at("c.odq")), "v");
    struct stat st;
    // lstat looks at the link itself, so this shows that the commit did not put a regular file in
    // its place.
    ASSERT_EQ(lstat(at("a.odq").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // A link to itself has no end, so following it must give up with an error.
    ASSERT_EQ(symlink("loop.odq", at("loop.odq").c_str()), 0);
    EXPECT_THROW(output_file{at("loop.odq")}, failure);
}

TEST_F(Files, InputsReadOnceAreNotNamedTwice) {
    ASSERT_EQ(mkfifo(at("f").c_str(), 0600), 0);
    // Two names for one pipe, so the repeat can be found only by what the names lead to.
    ASSERT_EQ(symlink("f", at("g").c_str()), 0);
    put(at("r.odq"), "r");
    const struct {
        std::vector<std::string> inputs;
        const char *refusal;  // nullptr: accepted
    } cases[] = {
        {{"-", "-"}, "'-' given twice: standard input can be read only once"},
        {{at("f"), at("r.odq"), at("g")}, "the same pipe as"},
        {{at("f"), at("f")}, "the same pipe as"},
        {{at("r.odq"), at("r.odq"), at("f"), "-"}, nullptr},
        {{at("missing"), at("missing")}, nullptr},  // the open says why
    };
    for (const auto &c : cases) {
        try {
            refuse_repeated_inputs(c.inputs);
            // Coming back without an exception is right only for the cases marked nullptr.
            EXPECT_EQ(c.refusal, nullptr) << c.inputs[0];
        } catch (const usage_error &e) {
            // ASSERT leaves the test here, so HasSubstr is not given a null pointer.
            ASSERT_NE(c.refusal, nullptr) << c.inputs[0];
            EXPECT_THAT(e.what(), HasSubstr(c.refusal));
        }
    }
}

}  // namespace
}  // namespace odqcli
