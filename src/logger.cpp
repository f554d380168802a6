// The levelled logger: one coloured, timestamped line per event on standard output, or each
// event handed to the caller's log function.
#include "odq.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "odq_internal.h"

namespace {

// One event on its way out. Each event has its own, so threads that log at once never mix
// one event's values with another's format.
struct log_record {
    int32_t level;
    char time[80];
    const char *func;
    const char *fmt;
    va_list args;
};

const char *const level_strings[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
const int level_colors[] = {94, 34, 93, 33, 31, 41};
const int level_attrs[] = {2, 1, 1, 1, 1, 1};

const char k_prefix_fmt[] = "%s \x1b[%d;%dm%s\x1b[0m \x1b[90m%s\x1b[0m: ";
constexpr size_t k_line_capacity = 512;

std::atomic<int32_t> level_default{0};

// The caller's log function and its context change together, under the lock.
std::mutex sink_lock;
odq_log_fn sink_fn = nullptr;
void *sink_ctx = nullptr;

bool is_control(char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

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

    if (line != fixed)
        log_event(LOG_WARN, "logger_fwrite_default",
                  "The log message from \"%s\" was %lu bytes long, exceeding the buffer size.",
                  record->func, static_cast<unsigned long>(total));
    // Bytes from a file (a chunk code, a text) must not drive the terminal: the prefix keeps
    // its own colours, the message shows its control bytes as \xNN. A newline that ends the
    // message stays one, as the LZMA2 reports are worded with it.
    char *message = line + used;
    size_t shown_len = std::strlen(message);
    if (shown_len > 0 && message[shown_len - 1] == '\n') --shown_len;
    bool clean = true;
    for (size_t i = 0; i < shown_len && clean; ++i) clean = !is_control(message[i]);
    char *escaped = nullptr;
    if (!clean) {
        escaped = static_cast<char *>(std::malloc(odq::k_escaped_width * shown_len + 2));
        if (escaped) {
            size_t n = odq::escape_controls(reinterpret_cast<const uint8_t *>(message), shown_len,
                                            escaped);
            if (message[shown_len] == '\n') escaped[n++] = '\n', escaped[n] = '\0';
            *message = '\0';
        } else {
            for (size_t i = 0; i < shown_len; ++i)
                if (is_control(message[i])) message[i] = '?';
        }
    }
    std::printf("%s%s\n", line, escaped ? escaped : "");
    std::fflush(stdout);
    std::free(escaped);
    if (line != fixed) std::free(line);
}

// The caller's function gets the message alone, formatted in full.
void deliver(odq_log_fn fn, void *ctx, int32_t level, const char *func, const char *fmt,
             va_list args) {
    va_list measure;
    va_copy(measure, args);
    int len = std::vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    size_t total = len > 0 ? size_t(len) + 1 : 1;
    char fixed[k_line_capacity];
    char *message = fixed;
    size_t capacity = sizeof fixed;
    if (total > capacity) {
        // Without memory the message is still delivered, cut to the fixed buffer.
        if (char *heap = static_cast<char *>(std::malloc(total))) {
            message = heap;
            capacity = total;
        }
    }
    va_list format;
    va_copy(format, args);
    std::vsnprintf(message, capacity, fmt, format);
    va_end(format);
    {
        odq::foreign_scope scope;
        fn(ctx, level, func, message);
    }
    if (message != fixed) std::free(message);
}

}  // namespace

void odq::log_event_v(int32_t level, const char *func, const char *fmt, va_list args) {
    if (level_default.load(std::memory_order_relaxed) > level) return;
    odq_log_fn fn;
    void *ctx;
    {
        std::lock_guard<std::mutex> hold(sink_lock);
        fn = sink_fn;
        ctx = sink_ctx;
    }
    if (fn) {
        deliver(fn, ctx, level, func, fmt, args);
        return;
    }
    log_record record = {level, {0}, func, fmt, {}};
    va_copy(record.args, args);
    logger_fwrite_default(&record);
    va_end(record.args);
}

size_t odq::escape_controls(const uint8_t *in, size_t n, char *out) {
    static const char hex[] = "0123456789abcdef";
    char *p = out;
    for (size_t i = 0; i < n; ++i) {
        if (is_control(char(in[i]))) {
            *p++ = '\\';
            *p++ = 'x';
            *p++ = hex[in[i] >> 4];
            *p++ = hex[in[i] & 0xF];
        } else {
            *p++ = char(in[i]);
        }
    }
    *p = '\0';
    return size_t(p - out);
}

void log_event(int32_t level, const char *func, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    odq::log_event_v(level, func, fmt, args);
    va_end(args);
}

void log_set_level(int32_t level) { level_default.store(level, std::memory_order_relaxed); }

void odq_set_log_fn(odq_log_fn fn, void *ctx) {
    std::lock_guard<std::mutex> hold(sink_lock);
    sink_fn = fn;
    sink_ctx = ctx;
}
