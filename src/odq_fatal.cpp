// What a fatal report does: the per-thread choice between ending the process and returning to
// the caller, and the last error each thread keeps.
#include "odq.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "odq_internal.h"

namespace {

thread_local int fatal_mode = ODQ_FATAL_EXIT;
// Every report the library makes fits; a longer one is cut, never overrun.
thread_local char last_error[1024];

void record_error(const char *func, const char *fmt, va_list args) {
    int n = std::snprintf(last_error, sizeof last_error, "%s: ", func);
    if (n < 0) n = 0;
    if (size_t(n) < sizeof last_error)
        std::vsnprintf(last_error + n, sizeof last_error - size_t(n), fmt, args);
    ++odq::failure_count;
}

}  // namespace

void odq::fail(int32_t level, const char *func, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list recorded;
    va_copy(recorded, args);
    record_error(func, fmt, recorded);
    va_end(recorded);
    log_event_v(level, func, fmt, args);
    va_end(args);
    // Outside an entry point there is no caller to return to: that is exit mode's end too.
    if (fatal_mode == ODQ_FATAL_RETURN && entry_depth > 0) throw fatal_unwind{};
    std::exit(1);
}

int odq_set_fatal_mode(int mode) {
    int previous = fatal_mode;
    if (mode == ODQ_FATAL_EXIT || mode == ODQ_FATAL_RETURN)
        fatal_mode = mode;
    else
        log_event(LOG_ERROR, "odq_set_fatal_mode", "Invalid fatal mode: %d.", mode);
    return previous;
}

const char *odq_last_error(void) { return last_error; }

void odq_clear_error(void) { last_error[0] = '\0'; }
