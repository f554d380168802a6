// Replays every file of the fuzz corpus (fuzz/regressions, the inputs that once broke a
// reader or the tool's chunk walk, fuzz/seeds, and the hostile files of data/hostile, which
// are seeds too) through each of the readers in a child process (the slab reader reads the
// middle slice of the description odq_read_info gives). The child must end
// with status 0 or 1, never by a signal, a sanitizer report or a hang; a status 1 must come
// with the library's fault report; a read that returns must leave a format whose resolution
// and primitive account for exactly its voxel byte size, which is what a caller walking the
// voxels relies on; and a file the tool's walk calls sound must be one odq_read_info accepts.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "../fuzz/declared_sizes.h"
#include "chunk_walk.h"
#include "test_util.h"

namespace {

using namespace odq_test;

// Regressions whose fault is still open, as "regressions/<name>", one list per check: they
// run as DISABLED_ cases until the fault is fixed, then leave their list.
const std::set<std::string> k_open_in_readers = {};
const std::set<std::string> k_open_in_tool_walk = {};

const char *const k_readers[] = {"odq_read_odq", "odq_read_info", "odq_read_voxels_to",
                                 "odq_read_slab"};
constexpr int k_reader_count = 4;
constexpr int k_size_mismatch = 3;

struct corpus_file {
    std::string rel;  // "regressions/<name>", "seeds/<name>" or "hostile/<name>"
    std::string path;
};

// Where each part of the corpus lies (fuzz/ci.sh adds the hostile files to every corpus).
const struct {
    const char *name, *path;
} k_corpus_dirs[] = {
    {"regressions", ODQ_SOURCE_DIR "/fuzz/regressions"},
    {"seeds", ODQ_SOURCE_DIR "/fuzz/seeds"},
    {"hostile", ODQ_TEST_DATA_DIR "/hostile"},
};

void PrintTo(const corpus_file &f, std::ostream *os) {
    *os << f.rel;
}

std::vector<corpus_file> list_corpus(const std::set<std::string> &open_list, bool open) {
    std::vector<corpus_file> files;
    for (const auto &dir : k_corpus_dirs) {
        DIR *d = opendir(dir.path);
        if (!d) continue;
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name[0] == '.' || name == "expected.txt") continue;
            std::string rel = std::string(dir.name) + "/" + name;
            if (open_list.count(rel) == size_t(open))
                files.push_back({rel, std::string(dir.path) + "/" + name});
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end(),
              [](const corpus_file &a, const corpus_file &b) { return a.rel < b.rel; });
    return files;
}

std::string case_name(const testing::TestParamInfo<corpus_file> &info) {
    std::string name = info.param.rel;
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// The front of a log line at the given level, up to the function name.
std::string level_tag(int level) {
    std::string line = log_line(level, "", "");
    return line.substr(0, line.size() - std::string("\x1b[0m: \n").size());
}

// Runs in the child: one reader over the file, then the size test, then a clean exit.
[[noreturn]] void read_in_child(const std::string &path, const bytes &data, int reader) {
    // A fault's exit leaves its buffers behind by design; only a clean exit is leak-checked.
    on_exit(
        [](int status, void *) {
            if (status != 0) _exit(status);
        },
        nullptr);
    alarm(60);
    odq_instance *inst = odq_create_reader();
    odq_set_file(inst, path.c_str());
    uint8_t *dst = nullptr;
    switch (reader) {
        case 0: odq_read_odq(inst); break;
        case 1: odq_read_info(inst); break;
        case 3: {
            odq_read_info(inst);
            uint32_t x, y, z, primitive, extra;
            odq_get_volumetric_format(inst, &x, &y, &z, &primitive, &extra);
            size_t slice = z ? inst->voxels_nbytes / z : 0;
            dst = static_cast<uint8_t *>(std::calloc(1, slice ? slice : 1));
            odq_read_slab(inst, z / 2, 1, dst);
            break;
        }
        default: {
            uint32_t n = odq_fuzz::scan_declared(data.data(), data.size()).voxels_at_data;
            dst = static_cast<uint8_t *>(std::calloc(1, n ? n : 1));
            odq_read_voxels_to(inst, dst);
        }
    }
    uint32_t x, y, z, primitive, extra;
    odq_get_volumetric_format(inst, &x, &y, &z, &primitive, &extra);
    unsigned __int128 size =
        (unsigned __int128)x * y * z * (((1u << (primitive & 0xF)) >> 3 & 0xFF) * (primitive >> 8));
    bool consistent = size == inst->voxels_nbytes;
    std::printf("resolution %u x %u x %u, primitive %.4x, %u voxel bytes\n", x, y, z, primitive,
                inst->voxels_nbytes);
    odq_destroy(&inst);
    std::free(dst);
    std::fflush(stdout);
    std::exit(consistent ? 0 : k_size_mismatch);
}

struct child_end {
    int status;  // waitpid's
    std::string log;
};

child_end run_reader(const std::string &path, const bytes &data, int reader) {
    int out[2];
    if (pipe(out) != 0) return {-1, "pipe failed"};
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        dup2(out[1], 1);
        read_in_child(path, data, reader);
    }
    close(out[1]);
    std::string log;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) log.append(buf, size_t(n));
    close(out[0]);
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return {-1, "fork or wait failed"};
    return {status, strip_timestamps(log)};
}

class FuzzRegressionDeathTest : public testing::TestWithParam<corpus_file> {};

TEST_P(FuzzRegressionDeathTest, EveryReaderEndsCleanlyOrWithAReport) {
    const std::string &path = GetParam().path;
    bytes data = read_file(path);
    for (int reader = 0; reader < k_reader_count; ++reader) {
        SCOPED_TRACE(k_readers[reader]);
        child_end end = run_reader(path, data, reader);
        ASSERT_TRUE(WIFEXITED(end.status)) << "ended by signal " << WTERMSIG(end.status) << "\n"
                                           << end.log;
        int code = WEXITSTATUS(end.status);
        EXPECT_NE(code, k_size_mismatch) << "the format's byte size is not its voxel byte size\n"
                                         << end.log;
        EXPECT_TRUE(code == 0 || code == 1 || code == k_size_mismatch)
            << "exit status " << code << "\n"
            << end.log;
        if (code == 1) {
            // LZMA2 decoding failures are reported at ERROR, then end the process likewise.
            bool reported = end.log.find(level_tag(LOG_FATAL)) != std::string::npos ||
                            end.log.find(level_tag(LOG_ERROR) + "print_lzma_decompression_error") !=
                                std::string::npos;
            EXPECT_TRUE(reported) << "exit(1) without a fault report:\n" << end.log;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, FuzzRegressionDeathTest,
                         testing::ValuesIn(list_corpus(k_open_in_readers, false)), case_name);
INSTANTIATE_TEST_SUITE_P(DISABLED_OpenFinding, FuzzRegressionDeathTest,
                         testing::ValuesIn(list_corpus(k_open_in_readers, true)), case_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FuzzRegressionDeathTest);

class ToolWalkRegressionDeathTest : public testing::TestWithParam<corpus_file> {};

TEST_P(ToolWalkRegressionDeathTest, AFileTheWalkCallsSoundIsReadWithoutAFault) {
    const std::string &path = GetParam().path;
    bytes data = read_file(path);
    odqcli::walk_report report = odqcli::walk_chunks(data.data(), data.size());
    if (!report.sound()) return;
    child_end end = run_reader(path, data, 1);
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0)
        << "the walk calls the file sound, odq_read_info does not:\n"
        << end.log;
}

INSTANTIATE_TEST_SUITE_P(Corpus, ToolWalkRegressionDeathTest,
                         testing::ValuesIn(list_corpus(k_open_in_tool_walk, false)), case_name);
INSTANTIATE_TEST_SUITE_P(DISABLED_OpenFinding, ToolWalkRegressionDeathTest,
                         testing::ValuesIn(list_corpus(k_open_in_tool_walk, true)), case_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ToolWalkRegressionDeathTest);

}  // namespace
