// The levelled, coloured console logger: one timestamped line per event on standard output.
#include "odq.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

struct log_record;
using log_output_fn = void (*)(log_record *record);

struct log_record {
    int32_t level;
    char time[80];
    const char *func;
    const char *fmt;
    va_list args;
    log_output_fn output_fn;
};

const char *const level_strings[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
const int level_colors[] = {94, 34, 93, 33, 31, 41};
const int level_attrs[] = {2, 1, 1, 1, 1, 1};

const char k_prefix_fmt[] = "%s \x1b[%d;%dm%s\x1b[0m \x1b[90m%s\x1b[0m: ";
constexpr size_t k_line_capacity = 512;

void logger_fwrite_default(log_record *record);

int32_t level_default = 0;
log_record the_logger = {0, {0}, nullptr, nullptr, {}, logger_fwrite_default};

// Levels outside the tables are drawn with the nearest row, so any level prints safely.
int table_row(int32_t level) {
    return level < LOG_TRACE ? LOG_TRACE : level > LOG_FATAL ? LOG_FATAL : level;
}

void logger_fwrite_default(log_record *record) {
    std::time_t now = std::time(nullptr);
    std::tm utc;
    gmtime_r(&now, &utc);
    size_t tlen = std::strftime(record->time, sizeof record->time, "%Y-%m-%dT%H:%M:%SZ", &utc);
    record->time[tlen] = '\0';

    int row = table_row(record->level);
    int prefix_len = std::snprintf(nullptr, 0, k_prefix_fmt, record->time, level_colors[row],
                                   level_attrs[row], level_strings[row], record->func);
    va_list measure;
    va_copy(measure, record->args);
    int message_len = std::vsnprintf(nullptr, 0, record->fmt, measure);
    va_end(measure);
    if (prefix_len < 0) prefix_len = 0;
    if (message_len < 0) message_len = 0;
    size_t total = size_t(prefix_len) + size_t(message_len) + 1;

    char fixed[k_line_capacity];
    char *line = fixed;
    size_t capacity = sizeof fixed;
    if (total > k_line_capacity) {
        char *heap = static_cast<char *>(std::malloc(total));
        // Without memory the line is still printed, cut to the fixed buffer.
        if (heap) {
            line = heap;
            capacity = total;
        }
    }
    std::snprintf(line, capacity, k_prefix_fmt, record->time, level_colors[row], level_attrs[row],
                  level_strings[row], record->func);
    size_t used = size_t(prefix_len) < capacity ? size_t(prefix_len) : capacity - 1;
    va_list format;
    va_copy(format, record->args);
    std::vsnprintf(line + used, capacity - used, record->fmt, format);
    va_end(format);
    // Done with the event's values: a nested event below stores its own in the record.
    va_end(record->args);

    if (line != fixed) {
        // The nested event overwrites the record, and the line is already complete.
        const char *func = record->func;
        log_event(LOG_WARN, "logger_fwrite_default",
                  "The log message from \"%s\" was %lu bytes long, exceeding the buffer size.",
                  func, static_cast<unsigned long>(total));
    }
    std::printf("%s\n", line);
    std::fflush(stdout);
    if (line != fixed) std::free(line);
}

}  // namespace

void log_event(int32_t level, const char *func, const char *fmt, ...) {
    if (level_default > level) return;
    va_list args;
    va_start(args, fmt);
    the_logger.level = level;
    the_logger.func = func;
    the_logger.fmt = fmt;
    // The writer ends this copy once it has formatted the line.
    va_copy(the_logger.args, args);
    the_logger.output_fn(&the_logger);
    va_end(args);
}

void log_set_level(int32_t level) { level_default = level; }
