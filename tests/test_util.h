// Helpers shared by the tests: capturing what the library prints and matching log lines,
// in-memory streams, memory budgets for child processes.
#ifndef ODQ_TEST_UTIL_H
#define ODQ_TEST_UTIL_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kit/chunk_kit.h"
#include "odq.h"

#if defined(__SANITIZE_ADDRESS__)
#define ODQ_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ODQ_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define ODQ_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ODQ_TEST_TSAN 1
#endif
#endif
#ifdef ODQ_TEST_ASAN
// From the sanitizer runtime; GCC ships no header that declares it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void *, size_t), void (*free_hook)(const volatile void *));
#endif
#include <sys/resource.h>

namespace odq_test {

// Files are built and taken apart with the kit, which the fuzz targets share.
using namespace odq_kit;

// Runs fn with standard output redirected into a temporary file and returns what it printed.
inline std::string capture_stdout(const std::function<void()> &fn) {
    std::fflush(stdout);
    FILE *tmp = std::tmpfile();
    int saved = dup(1);
    dup2(fileno(tmp), 1);
    fn();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    std::rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
    std::fclose(tmp);
    return out;
}

inline const char *level_name(int level) {
    static const char *names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
    return names[level];
}

// The line the logger prints for one event, without its 20-character timestamp.
inline std::string log_line(int level, const std::string &func, const std::string &msg) {
    static const int colors[] = {94, 34, 93, 33, 31, 41};
    static const int attrs[] = {2, 1, 1, 1, 1, 1};
    return " \x1b[" + std::to_string(colors[level]) + ";" + std::to_string(attrs[level]) + "m" +
           level_name(level) + "\x1b[0m \x1b[90m" + func + "\x1b[0m: " + msg + "\n";
}

// Drops the timestamp in front of every log line (lines starting with a 20-character
// ISO 8601 UTC time followed by an escape sequence); other text is kept as it is.
inline std::string strip_timestamps(const std::string &out) {
    std::string result;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size(); else end += 1;
        std::string line = out.substr(pos, end - pos);
        if (line.size() > 21 && line[19] == 'Z' && line[4] == '-' && line[10] == 'T' &&
            line[20] == ' ')
            line = line.substr(20);
        result += line;
        pos = end;
    }
    return result;
}

// Matches output that is exactly the given log lines once timestamps are stripped.
MATCHER_P(LogIs, expected, "prints exactly the expected log lines") {
    std::string got = strip_timestamps(arg);
    if (got == expected) return true;
    *result_listener << "printed: " << ::testing::PrintToString(got);
    return false;
}

// Matches output that contains the given log line once timestamps are stripped.
MATCHER_P(LogHas, expected, "contains the expected log line") {
    std::string got = strip_timestamps(arg);
    if (got.find(expected) != std::string::npos) return true;
    *result_listener << "printed: " << ::testing::PrintToString(got);
    return false;
}

// A fatal report ends the process with its buffers still held, by design. In a death-test
// child the leak checker would run at exit and change the status, so the child leaves with
// _exit and the status that exit was given; invalid accesses are still caught where they occur.
inline void skip_exit_leak_check() {
    on_exit([](int status, void *) { _exit(status); }, nullptr);
}

// A report at the given level that ends the process with status 1. In a death test the
// logger's standard output must reach the matcher, which reads stderr.
#define ODQ_EXPECT_EXIT_LOG(statement, level, func, msg)                                      \
    EXPECT_EXIT(                                                                              \
        {                                                                                     \
            dup2(2, 1);                                                                       \
            ::odq_test::skip_exit_leak_check();                                               \
            statement;                                                                        \
        },                                                                                    \
        ::testing::ExitedWithCode(1),                                                         \
        ::odq_test::LogHas(::odq_test::log_line((level), (func), (msg))))
#define ODQ_EXPECT_FATAL(statement, func, msg) ODQ_EXPECT_EXIT_LOG(statement, LOG_FATAL, func, msg)

// The same case in one process, in return mode: the statement returns, having printed the
// report as its last line, and leaves it as the thread's last error. Restores exit mode.
inline ::testing::AssertionResult returns_with_report(const std::function<void()> &statement,
                                                      int level, const std::string &func,
                                                      const std::string &msg) {
    int previous = odq_set_fatal_mode(ODQ_FATAL_RETURN);
    odq_clear_error();
    std::string printed = strip_timestamps(capture_stdout(statement));
    std::string error = odq_last_error();
    odq_clear_error();
    odq_set_fatal_mode(previous);
    std::string line = log_line(level, func, msg);
    if (error != func + ": " + msg)
        return ::testing::AssertionFailure() << "last error " << ::testing::PrintToString(error);
    if (printed.size() < line.size() ||
        printed.compare(printed.size() - line.size(), line.size(), line) != 0)
        return ::testing::AssertionFailure() << "printed " << ::testing::PrintToString(printed);
    return ::testing::AssertionSuccess();
}
#define ODQ_EXPECT_RETURNS_FATAL(statement, func, msg) \
    EXPECT_TRUE(::odq_test::returns_with_report([&] { statement; }, LOG_FATAL, (func), (msg)))

// A read-only in-memory stream over a copy of data; the caller closes it (or hands it to
// an instance, which closes it on destruction).
inline FILE *memory_stream(const bytes &data) {
    // fmemopen keeps a pointer, so the stream gets its own heap copy that lives with it.
    FILE *f = std::tmpfile();
    if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
    std::rewind(f);
    return f;
}

// A stream that takes no byte: /dev/full without a buffer fails on the write itself.
inline FILE *full_stream() {
    FILE *f = std::fopen("/dev/full", "wb");
    if (f) setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

inline bytes read_stream(FILE *f) {
    bytes out;
    std::rewind(f);
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
}

// ---- Memory budget for child processes ---------------------------------------------------

inline size_t &memory_budget() {
    static size_t budget = 0;
    return budget;
}

#ifdef ODQ_TEST_ASAN
inline void refuse_large_block(const volatile void *, size_t size) {
    if (size <= memory_budget()) return;
    static const char msg[] = "allocation over the test's memory budget\n";
    (void)!write(2, msg, sizeof msg - 1);
    _exit(91);
}
inline void ignore_free(const volatile void *) {}
#endif

// In a child process (death test or fork): makes a block of more than budget bytes, or that
// much address space beyond what is mapped now, fail. ASan reserves terabytes of address
// space, so under ASan a hook ends the process on such a block instead.
inline void limit_memory(size_t budget) {
    memory_budget() = budget;
#ifdef ODQ_TEST_ASAN
    __sanitizer_install_malloc_and_free_hooks(refuse_large_block, ignore_free);
#else
    unsigned long pages = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + budget;
    rlimit rl = {limit, limit};
    setrlimit(RLIMIT_AS, &rl);
#endif
}

// Runs each test inside a fresh temporary directory, removed afterwards.
class InTempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/odq_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        saved_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(root_);
    }
    void TearDown() override {
        std::filesystem::current_path(saved_cwd_);
        std::filesystem::remove_all(root_);
    }
    std::filesystem::path root_, saved_cwd_;
};

}  // namespace odq_test

#endif  // ODQ_TEST_UTIL_H
