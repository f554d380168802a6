// The console logger: line layout, threshold, and the fixed and heap line buffers.
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using odq_test::capture_stdout;
using odq_test::log_line;
using odq_test::LogIs;

// Expected warning line for an oversized event. It is logged under the name
// "logger_fwrite_default", while func, the function that logged the long message, appears only in
// the quoted text. total counts the newline, so callers pass printed_length(line) + 1.
std::string long_warning(const std::string &func, size_t total) {
    return log_line(LOG_WARN, "logger_fwrite_default",
                    "The log message from \"" + func + "\" was " + std::to_string(total) +
                        " bytes long, exceeding the buffer size.");
}

// Characters of a printed line, timestamp included, newline excluded.
size_t printed_length(const std::string &line_without_time) {
    // The timestamp takes 20 characters and the final 1 is the newline that log_line appends. An
    // empty INFO message from "fn" gives 31 characters without the time, so 20 + 31 - 1 = 50.
    return 20 + line_without_time.size() - 1;
}

// The threshold is process-wide: every test starts and ends at its value at load.
class Logger : public ::testing::Test {
protected:
    void SetUp() override { log_set_level(LOG_TRACE); }
    // Tests below raise the threshold to LOG_ERROR or beyond; left in place, it would silence
    // whatever runs next in the process.
    void TearDown() override { log_set_level(LOG_TRACE); }
};

struct layout_case {
    int level;
    const char *line;  // everything after the timestamp
};
// GoogleTest finds this by argument-dependent lookup and shows the level's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const layout_case &c, std::ostream *os) { *os << odq_test::level_name(c.level); }

const layout_case k_layout_cases[] = {
    {LOG_TRACE, " \x1b[94;2mTRACE\x1b[0m \x1b[90mmy_func\x1b[0m: hello 42\n"},
    {LOG_DEBUG, " \x1b[34;1mDEBUG\x1b[0m \x1b[90mmy_func\x1b[0m: hello 42\n"},
    {LOG_INFO, " \x1b[93;1mINFO\x1b[0m \x1b[90mmy_func\x1b[0m: hello 42\n"},
    {LOG_WARN, " \x1b[33;1mWARN\x1b[0m \x1b[90mmy_func\x1b[0m: hello 42\n"},
    {LOG_ERROR, " \x1b[31;1mERROR\x1b[0m \x1b[90mmy_func\x1b[0m: hello 42\n"},
    {LOG_FATAL, " \x1b[41;1mFATAL\x1b[0m \x1b[90mmy_func\x1b[0m: hello 42\n"},
};

class LoggerLayout : public Logger, public ::testing::WithParamInterface<layout_case> {};

TEST_P(LoggerLayout, PrintsTimestampColouredLevelGreyFunctionAndMessage) {
    const layout_case &c = GetParam();
    std::string out = capture_stdout([&] { log_event(c.level, "my_func", "hello %d", 42); });
    // Must be an ASSERT: substr(20) below throws when the output is shorter than 20 characters.
    ASSERT_EQ(out.size(), 20 + std::strlen(c.line)) << out;
    EXPECT_TRUE(std::regex_match(out.substr(0, 20),
                                 std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")))
        << out.substr(0, 20);
    EXPECT_EQ(out.substr(20), c.line);
}

INSTANTIATE_TEST_SUITE_P(Levels, LoggerLayout, ::testing::ValuesIn(k_layout_cases),
                         [](const auto &info) {
                             // The level names become test name suffixes, so they have to be
                             // unique and free of spaces and punctuation.
                             return std::string(odq_test::level_name(info.param.level));
                         });

// The stamp has whole seconds, as time() does, so it must lie between the readings taken before
// and after the event, both ends included. No sleep or tolerance is needed.
TEST_F(Logger, TimestampIsTheCurrentUtcTime) {
    std::time_t before = std::time(nullptr);
    std::string out = capture_stdout([] { log_event(LOG_INFO, "f", "x"); });
    std::time_t after = std::time(nullptr);
    std::tm tm = {};
    char z = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon,
                          &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &z),
              7)
        << out;
    EXPECT_EQ(z, 'Z');
    // std::tm counts years from 1900 and months from 0, while the printed stamp uses calendar
    // numbers.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm reads the fields as UTC; mktime would shift them by the machine's local offset.
    std::time_t stamped = timegm(&tm);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
}

TEST_F(Logger, PrefixOfAnErrorFromCreateDirectoryHas65Characters) {
    std::string out = capture_stdout([] { log_event(LOG_ERROR, "create_directory", "%s", "M"); });
    // 65 characters of prefix, then "M" and the newline, make 67. The ": " that ends the prefix
    // sits at 63 and 64, so the search below must find it at 63.
    EXPECT_EQ(out.size(), 65u + 2u) << out;
    EXPECT_EQ(out.find(": M\n"), 63u);
}

TEST_F(Logger, MessageIsPrintedAsFormatted) {
    std::string pad(600, 'p');
    std::string out = capture_stdout([&] {
        // Percent signs in the finished text must survive the final write.
        log_event(LOG_INFO, "fn", "%s", "100% %d %s %n %%");
        // The 600-character pad pushes the line past 512 bytes, so the same percent signs also go
        // through the path for long lines.
        log_event(LOG_INFO, "fn", "%s%s", pad.c_str(), "100% %d %s %n %%");
        // 5000000000 does not fit in 32 bits, so a long argument fetched as an int would show up
        // here.
        log_event(LOG_INFO, "fn", "%u %lu %c %.2x %.4x %d", 4000000000u, 5000000000ul, 'z',
                  0xABu, 0x1Fu, -3);
        // The values are read once to measure and once to format, on both paths.
        log_event(LOG_INFO, "fn", "%s|%u %lu %c %.2x %.4x %d", pad.c_str(), 4000000000u,
                  5000000000ul, 'z', 0xABu, 0x1Fu, -3);
        // A message with its own newline leaves an empty line behind.
        log_event(LOG_INFO, "fn", "ends in newline\n");
        log_event(LOG_INFO, "fn", "%s", "");
    });
    // The pad and 16 more characters after a prefix of 50 make 666, so the warning ahead of this
    // line has to report 667 bytes.
    std::string long1 = log_line(LOG_INFO, "fn", pad + "100% %d %s %n %%");
    std::string long2 = log_line(LOG_INFO, "fn", pad + "|4000000000 5000000000 z ab 001f -3");
    EXPECT_THAT(out,
                LogIs(log_line(LOG_INFO, "fn", "100% %d %s %n %%") +
                      long_warning("fn", printed_length(long1) + 1) + long1 +
                      log_line(LOG_INFO, "fn", "4000000000 5000000000 z ab 001f -3") +
                      long_warning("fn", printed_length(long2) + 1) + long2 +
                      log_line(LOG_INFO, "fn", "ends in newline\n") +
                      log_line(LOG_INFO, "fn", "")));
}

// Bytes a file put into a message (a chunk code, a text) reach the terminal as text: every
// control byte is shown as \xNN, long or short line alike; only a final newline stays.
TEST_F(Logger, ControlBytesOfAMessageArePrintedEscaped) {
    std::string pad(600, 'p');
    std::string out = capture_stdout([&] {
        log_event(LOG_WARN, "fn", "clear \x1b[2J tab\t bell\a del\x7f cr\r mid\nline\n");
        log_event(LOG_WARN, "fn", "%s\x1b]0;title\x07", pad.c_str());
    });
    // The warning reports the length before escaping. Each of the two control bytes grows from one
    // character to four, so the printed line is 6 characters longer than the one measured: 661
    // bytes are reported, where the escaped line has 667.
    std::string raw_line = log_line(LOG_WARN, "fn", pad + "\x1b]0;title\x07");
    std::string long_line = log_line(LOG_WARN, "fn", pad + "\\x1b]0;title\\x07");
    EXPECT_THAT(out, LogIs(log_line(LOG_WARN, "fn",
                                    "clear \\x1b[2J tab\\x09 bell\\x07 del\\x7f cr\\x0d "
                                    "mid\\x0aline\n") +
                           long_warning("fn", printed_length(raw_line) + 1) +
                           long_line));
}

struct threshold_case {
    const char *name;
    int32_t threshold;
    std::vector<int> printed;
};
void PrintTo(const threshold_case &c, std::ostream *os) { *os << c.name; }

// Levels run from 0 (TRACE) to 5 (FATAL), and an event equal to the threshold is printed. The
// extreme values catch a comparison done by subtraction, which would overflow.
const threshold_case k_threshold_cases[] = {
    {"zero_prints_all", 0, {0, 1, 2, 3, 4, 5}},
    {"warn", LOG_WARN, {3, 4, 5}},
    {"error_drops_warn", LOG_ERROR, {4, 5}},
    {"fatal", LOG_FATAL, {5}},
    {"six_prints_nothing", 6, {}},
    {"int_max_prints_nothing", INT32_MAX, {}},
    {"minus_one_prints_all", -1, {0, 1, 2, 3, 4, 5}},
    {"int_min_prints_all", INT32_MIN, {0, 1, 2, 3, 4, 5}},
};

class LoggerThreshold : public Logger, public ::testing::WithParamInterface<threshold_case> {};

TEST_P(LoggerThreshold, PrintsEventsAtOrAboveTheThreshold) {
    const threshold_case &c = GetParam();
    log_set_level(c.threshold);
    std::string out = capture_stdout([] {
        for (int level = LOG_TRACE; level <= LOG_FATAL; ++level)
            log_event(level, "f", "L%d", level);
    });
    std::string expected;
    // With no levels listed, expected stays empty and the logger must print nothing at all.
    for (int level : c.printed) expected += log_line(level, "f", "L" + std::to_string(level));
    EXPECT_THAT(out, LogIs(expected));
}

INSTANTIATE_TEST_SUITE_P(All, LoggerThreshold, ::testing::ValuesIn(k_threshold_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Only the choice of name and colour is clamped to the table. The threshold is compared with the
// level as given: -2 is dropped at threshold 0, and printed as TRACE once the threshold is -5.
TEST_F(Logger, LevelsOutsideTheTableUseTheNearestRow) {
    std::string out = capture_stdout([] {
        log_event(9, "f", "high");
        log_event(-2, "f", "below the threshold");
        log_set_level(-5);
        log_event(-2, "f", "low");
    });
    EXPECT_THAT(out, LogIs(log_line(LOG_FATAL, "f", "high") + log_line(LOG_TRACE, "f", "low")));
}

// Lines of `chars` characters (timestamp up to the message's end) from an INFO event of "fn".
class LoggerLineLength : public Logger, public ::testing::WithParamInterface<size_t> {};

TEST_P(LoggerLineLength, LongerThan511CharactersWarnsFirst) {
    size_t chars = GetParam();
    size_t prefix = printed_length(log_line(LOG_INFO, "fn", ""));
    // The message length below is chars - prefix, so this fixes how the parameters translate: 510
    // characters leave 460 for the message. It must never reach zero, as msg.back() needs a
    // character.
    ASSERT_EQ(prefix, 50u);
    std::string msg(chars - prefix, 'm');
    msg.back() = 'E';  // the line must not be cut short
    std::string line = log_line(LOG_INFO, "fn", msg);
    std::string out = capture_stdout([&] { log_event(LOG_INFO, "fn", "%s", msg.c_str()); });
    // The newline counts towards the limit: 511 characters make 512 bytes and pass quietly, 512
    // make 513 and bring the warning.
    size_t total = chars + 1;
    EXPECT_THAT(out, LogIs(total > 512 ? long_warning("fn", total) + line : line));
}

INSTANTIATE_TEST_SUITE_P(Boundary, LoggerLineLength, ::testing::Values(510, 511, 512, 513, 5000),
                         [](const auto &info) { return std::to_string(info.param) + "_chars"; });

// The warning is itself a WARN event. At threshold LOG_ERROR the long ERROR line is still printed
// in full but loses its warning, and the long WARN event leaves neither line nor warning.
TEST_F(Logger, LongLineWarningIsSubjectToTheThreshold) {
    std::string msg(600, 'e');
    log_set_level(LOG_ERROR);
    std::string out = capture_stdout([&] {
        log_event(LOG_ERROR, "fn", "%s", msg.c_str());
        log_event(LOG_WARN, "fn", "%s", msg.c_str());
    });
    EXPECT_THAT(out, LogIs(log_line(LOG_ERROR, "fn", msg)));
}

// The warning quotes the 600-character name, so it exceeds 512 bytes and is announced by a warning
// of its own. That one names only "logger_fwrite_default" and is short, which ends the chain. Each
// warning comes before the line it is about, so the output runs from the last warning back to the
// event.
TEST_F(Logger, WarningAboutALongFunctionNameIsItselfLong) {
    std::string func(600, 'g');
    std::string line = log_line(LOG_INFO, func, "m");
    size_t total = printed_length(line) + 1;
    ASSERT_EQ(total, 650u);
    std::string warning = long_warning(func, total);
    std::string further = long_warning("logger_fwrite_default", printed_length(warning) + 1);
    std::string out = capture_stdout([&] { log_event(LOG_INFO, func.c_str(), "m"); });
    EXPECT_THAT(out, LogIs(further + warning + line));
}

// Runs in a freshly started process, so it sees the threshold as the library loads it.
TEST(LoggerAtLoadDeathTest, ThresholdStartsAtZero) {
    // The style is a global flag of GoogleTest, so it is saved here and put back at the end for
    // other death tests. "threadsafe" runs the test binary anew instead of only forking, which
    // would inherit the current threshold.
    std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // EXPECT_EXIT matches only what the child writes to stderr, so dup2 first points stdout there.
    // std::exit then flushes the buffered line before the process ends.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            odq_test::skip_exit_leak_check();
            log_event(LOG_TRACE, "at_load", "seen");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), odq_test::LogHas(log_line(LOG_TRACE, "at_load", "seen")));
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
