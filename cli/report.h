// What odq info and odq verify share: JSON strings of any bytes, a library reader over an
// input held in memory (one read of a pipe serves the tool's walk and the library alike), and
// the library's warnings kept for a JSON object instead of a log line.
#ifndef ODQ_CLI_REPORT_H
#define ODQ_CLI_REPORT_H

#include <odq.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "conventions.h"
#include "tool.h"

namespace odqcli {

// s as a JSON string. Well-formed UTF-8 stays as it is, but for the control characters (C0,
// DEL, C1) and U+2028/U+2029, which are escaped; each ill-formed run of bytes becomes one
// U+FFFD, as decoders replace them. *lossy tells whether any did.
inline std::string json_string(const std::string &s, bool *lossy = nullptr) {
    std::string out = "\"";
    char esc[8];
    if (lossy) *lossy = false;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t run = 1;
        size_t len = utf8_sequence(s, i, &run);
        if (!len) {
            out += "\\ufffd";
            if (lossy) *lossy = true;
            i += run;
            continue;
        }
        uint32_t code = c;  // only code points of up to three bytes are escaped
        if (len == 2) code = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
        if (len == 3)
            code = (c & 0x0Fu) << 12 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6 |
                   (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (code < 0x20 || (code >= 0x7F && code < 0xA0) || code == 0x2028 ||
                   code == 0x2029) {
            std::snprintf(esc, sizeof esc, "\\u%04x", unsigned(code));
            out += esc;
        } else {
            out.append(s, i, len);
        }
        i += len;
    }
    return out + "\"";
}

// The bytes of s in hexadecimal, two digits each.
inline std::string hex_of(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

// "KEY":s, then "KEY_hex" with the bytes when s is not UTF-8, so that they can be had back.
inline std::string json_member_bytes(const std::string &key, const std::string &s) {
    bool lossy = false;
    std::string o = "\"" + key + "\":" + json_string(s, &lossy);
    if (lossy) o += ",\"" + key + "_hex\":\"" + hex_of(s) + "\"";
    return o;
}

// A list, or null when it is empty (a field that is absent) unless empty_list.
inline std::string json_strings(const std::vector<std::string> &items, bool empty_list = false) {
    if (items.empty() && !empty_list) return "null";
    std::string s = "[";
    for (size_t i = 0; i < items.size(); ++i) s += (i ? "," : "") + json_string(items[i]);
    return s + "]";
}

// The object of an input that could not be described: its name, why, and the warnings.
inline std::string json_error(const std::string &path, const std::string &error,
                              const std::vector<std::string> &warnings) {
    return "{" + json_member_bytes("file", path) + ",\"error\":" + json_string(error) +
           ",\"warnings\":" + json_strings(warnings, true) + "}";
}

// A reader instance over data[0..size), which must outlive it.
struct memory_reader {
    odq_instance *inst = nullptr;
    memory_reader(const uint8_t *data, size_t size) {
        FILE *f = open_memory_stream(data, size);
        inst = odq_create_reader();
        if (!inst) {
            std::fclose(f);
            check_library();
            throw failure("cannot create a reader");
        }
        odq_set_io(inst, f);
        check_library();
    }
    ~memory_reader() { odq_destroy(&inst); }
    memory_reader(const memory_reader &) = delete;
    memory_reader &operator=(const memory_reader &) = delete;
};

// While alive (and when asked to), the library's warnings and errors are kept here, as "func:
// message", rather than printed. Failures reach the caller as library_failure instead.
class warning_log {
public:
    explicit warning_log(bool collect) : collecting_(collect) {
        if (collecting_) set_log_sink(&warning_log::sink, this);
    }
    ~warning_log() {
        if (collecting_) set_log_sink(nullptr, nullptr);
    }
    warning_log(const warning_log &) = delete;
    warning_log &operator=(const warning_log &) = delete;
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        out.swap(lines_);
        return out;
    }

private:
    static void sink(void *ctx, int level, const char *func, const char *message) {
        if (level < LOG_WARN || level >= LOG_FATAL) return;
        auto *self = static_cast<warning_log *>(ctx);
        std::lock_guard<std::mutex> lock(self->mutex_);
        std::string line = std::string(func ? func : "") + ": " + (message ? message : "");
        while (!line.empty() && line.back() == '\n') line.pop_back();
        // A codec failure is logged as an error and returned as well: it is the failure's
        // report, not a warning.
        std::string last = odq_last_error();
        while (!last.empty() && last.back() == '\n') last.pop_back();
        if (level == LOG_ERROR && line == last) return;
        self->lines_.push_back(line);
    }
    bool collecting_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace odqcli

#endif  // ODQ_CLI_REPORT_H
