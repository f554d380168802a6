// Helpers shared by the tests: capturing what the library prints and matching log lines.
#ifndef ODQ_TEST_UTIL_H
#define ODQ_TEST_UTIL_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "odq.h"

namespace odq_test {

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

// In a death test the logger's standard output must reach the matcher, which reads stderr.
#define ODQ_EXPECT_FATAL(statement, func, msg)                                                \
    EXPECT_EXIT(                                                                              \
        {                                                                                     \
            dup2(2, 1);                                                                       \
            ::odq_test::skip_exit_leak_check();                                               \
            statement;                                                                        \
        },                                                                                    \
        ::testing::ExitedWithCode(1),                                                         \
        ::odq_test::LogHas(::odq_test::log_line(LOG_FATAL, (func), (msg))))

// Bytes of a file, for building and comparing fixtures.
using bytes = std::vector<uint8_t>;

// A read-only in-memory stream over a copy of data; the caller closes it (or hands it to
// an instance, which closes it on destruction).
inline FILE *memory_stream(const bytes &data) {
    // fmemopen keeps a pointer, so the stream gets its own heap copy that lives with it.
    FILE *f = std::tmpfile();
    if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
    std::rewind(f);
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

}  // namespace odq_test

#endif  // ODQ_TEST_UTIL_H
