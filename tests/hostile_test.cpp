// Every file in data/hostile goes through each of the three readers in a child process. The
// child must end the way expected.txt says: its exit status and its last log line, with no
// signal, no sanitizer report, no hang and no huge allocation on the way. In return mode the
// same cases run in this process: every call returns, the report of a status 1 is the
// thread's last error, and the instance is destroyed with nothing left behind.
#include <dirent.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using namespace odq_test;

const std::string k_dir = ODQ_TEST_DATA_DIR "/hostile";
const char *const k_readers[] = {"odq_read_odq", "odq_read_info", "odq_read_voxels_to"};

struct expected_end {
    int status;
    int level;  // -1: the reader prints nothing
    std::string func, msg;
};

struct reader_case {
    std::string file;
    int reader;
    expected_end end;
};

std::string unescaped(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return out;
}

int level_of(const std::string &name) {
    for (int level = LOG_TRACE; level <= LOG_FATAL; ++level)
        if (name == level_name(level)) return level;
    return -1;
}

std::vector<std::string> split_tabs(const std::string &line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t')) fields.push_back(field);
    return fields;
}

void PrintTo(const reader_case &c, std::ostream *os) { *os << c.file << " in " << k_readers[c.reader]; }

// Lines that do not have the manifest's 13 fields; counted, since loading runs before any test.
int g_malformed_lines = 0;

std::vector<reader_case> load_manifest() {
    std::vector<reader_case> cases;
    g_malformed_lines = 0;
    std::ifstream in(k_dir + "/expected.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f = split_tabs(line);
        if (f.size() != 13) {
            ++g_malformed_lines;
            continue;
        }
        for (int r = 0; r < 3; ++r) {
            const std::string *e = &f[1 + 4 * r];
            expected_end end = {std::atoi(e[0].c_str()), e[1] == "-" ? -1 : level_of(e[1]),
                                e[2], unescaped(e[3])};
            cases.push_back({f[0], r, end});
        }
    }
    return cases;
}

// The largest volume any VFMT chunk of the file describes: what a caller of
// odq_read_voxels_to would have to supply, whichever format the reader ends up using.
uint64_t largest_described_volume(const bytes &file) {
    uint64_t largest = 0;
    for (uint64_t at = 12; at + 8 <= file.size();) {
        uint32_t size = get_u32(file, at);
        std::string code(file.begin() + long(at) + 4, file.begin() + long(at) + 8);
        if (code == "VEND") break;
        if (code == "VFMT" && size >= 18 && at + 8 + 18 <= file.size()) {
            const uint64_t p = at + 8;
            uint32_t primitive = file[p + 14] | file[p + 15] << 8;
            uint64_t voxel = (uint64_t(1) << (primitive & 0xF)) / 8 % 256 * (primitive >> 8);
            largest = std::max(largest, uint64_t(get_u32(file, p + 2)) * get_u32(file, p + 6) *
                                            get_u32(file, p + 10) * voxel);
        }
        at += 12 + uint64_t(size);
    }
    return largest;
}

// A buffer whose end touches an inaccessible page, so a write past it faults in any build.
void *guarded_buffer(size_t n) {
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_t span = (n + page - 1) / page * page;
    auto *base = static_cast<uint8_t *>(
        mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base == MAP_FAILED) _exit(90);
    mprotect(base + span, page, PROT_NONE);
    return base + span - n;
}

void release_guarded(void *data, size_t n) {
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_t span = (n + page - 1) / page * page;
    munmap(static_cast<uint8_t *>(data) + n - span, span + page);
}

[[noreturn]] void read_in_child(const std::string &path, int reader, const bytes &file) {
    // No file here justifies more than this.
    limit_memory(size_t(256) << 20);
    alarm(60);
    // A fatal report skips the leak check, as in death tests; a clean read keeps it.
    on_exit([](int status, void *) { if (status != 0) _exit(status); }, nullptr);
    void *dst = nullptr;
    if (reader == 2)
        dst = guarded_buffer(size_t(std::min<uint64_t>(largest_described_volume(file), 64 << 20)));
    odq_instance *inst = odq_create_reader();
    odq_set_file(inst, path.c_str());
    if (reader == 0) odq_read_odq(inst);
    if (reader == 1) odq_read_info(inst);
    if (reader == 2) odq_read_voxels_to(inst, dst);
    odq_destroy(&inst);
    std::exit(0);
}

std::string contents(FILE *f) {
    bytes b = read_stream(f);
    return std::string(b.begin(), b.end());
}

class HostileFile : public ::testing::TestWithParam<reader_case> {};

TEST_P(HostileFile, EndsAsExpected) {
    const reader_case &c = GetParam();
    const std::string path = k_dir + "/" + c.file;
    const bytes file = read_file(path);
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    ASSERT_TRUE(out && err);
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        read_in_child(path, c.reader, file);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::string printed = strip_timestamps(contents(out));
    std::string reports = contents(err);
    std::fclose(out);
    std::fclose(err);

    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status) << "\n"
                                      << printed << reports;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.end.status) << printed << reports;
    EXPECT_EQ(reports, "");
    if (c.end.level < 0) {
        EXPECT_EQ(printed, "");
    } else {
        std::string last = log_line(c.end.level, c.end.func, c.end.msg);
        EXPECT_TRUE(printed.size() >= last.size() &&
                    printed.compare(printed.size() - last.size(), last.size(), last) == 0)
            << "expected last line: " << ::testing::PrintToString(last)
            << "\nprinted: " << ::testing::PrintToString(printed);
    }
}

std::string case_name(const ::testing::TestParamInfo<reader_case> &info) {
    std::string stem = info.param.file.substr(0, info.param.file.find('.'));
    return stem + "_" + k_readers[info.param.reader];
}

INSTANTIATE_TEST_SUITE_P(Files, HostileFile, ::testing::ValuesIn(load_manifest()), case_name);

class HostileFileReturnMode : public ::testing::TestWithParam<reader_case> {
protected:
    void SetUp() override { odq_set_fatal_mode(ODQ_FATAL_RETURN); }
    void TearDown() override {
        odq_clear_error();
        odq_set_fatal_mode(ODQ_FATAL_EXIT);
    }
};

// With two workers too: they never report, so the report is the serial one.
TEST_P(HostileFileReturnMode, ReturnsWithTheReportAsLastError) {
    const reader_case &c = GetParam();
    const std::string path = k_dir + "/" + c.file;
    const bytes file = read_file(path);
    size_t capacity = size_t(std::min<uint64_t>(largest_described_volume(file), 64 << 20));
    std::string expected_error = c.end.status ? c.end.func + ": " + c.end.msg : "";
    for (uint32_t threads : {1u, 2u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        void *dst = c.reader == 2 ? guarded_buffer(capacity) : nullptr;
        odq_clear_error();
        std::string printed = strip_timestamps(capture_stdout([&] {
            odq_instance *inst = odq_create_reader();
            odq_set_file(inst, path.c_str());
            odq_set_threads(inst, threads);
            if (c.reader == 0) odq_read_odq(inst);
            if (c.reader == 1) odq_read_info(inst);
            if (c.reader == 2) odq_read_voxels_to(inst, dst);
            // A failed read leaves no voxels that could disagree with the description.
            if (c.end.status) {
                EXPECT_EQ(odq_get_voxels(inst), nullptr);
            }
            odq_destroy(&inst);
        }));
        EXPECT_EQ(odq_last_error(), expected_error);
        if (c.end.level >= 0) {
            EXPECT_THAT(printed, LogHas(log_line(c.end.level, c.end.func, c.end.msg)));
        }
        if (dst) release_guarded(dst, capacity);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, HostileFileReturnMode, ::testing::ValuesIn(load_manifest()),
                         case_name);

// A file dropped into the folder without a manifest line would never be read.
TEST(HostileManifest, ListsEveryFileOnce) {
    std::set<std::string> on_disk, listed;
    DIR *dir = opendir(k_dir.c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".odq") == 0) on_disk.insert(name);
    }
    closedir(dir);
    std::vector<reader_case> cases = load_manifest();
    EXPECT_EQ(g_malformed_lines, 0);
    for (const reader_case &c : cases) listed.insert(c.file);
    EXPECT_EQ(cases.size(), 3 * listed.size());
    EXPECT_EQ(on_disk, listed);
}

}  // namespace
