// Return mode, the exit check and the heap accounting behind every fuzz target (see harness.h).
#include "harness.h"

#include <pthread.h>
#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "odq.h"

extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __wrap_exit(int status);
extern "C" int __real_pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                                     void *(*start)(void *), void *arg);
extern "C" int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                                     void *(*start)(void *), void *arg);

namespace {

// ---- session ----------------------------------------------------------------------------

std::atomic<bool> g_in_session{false};
pthread_t g_thread;

// ---- heap accounting ------------------------------------------------------------------
// An open-addressing table of the blocks allocated during the session, filled from the
// allocator's hooks, which must not allocate themselves.

constexpr size_t k_slot_bits = 18;
constexpr size_t k_slots = size_t(1) << k_slot_bits;
constexpr size_t k_max_tracked = k_slots / 2;
const void *const k_tombstone = reinterpret_cast<const void *>(uintptr_t(1));

struct slot {
    const void *ptr;
    size_t size;
};

slot g_table[k_slots];
uint32_t g_used[k_max_tracked];  // slots taken this session, each listed once
size_t g_used_count = 0;
std::atomic<bool> g_tracking{false};
// While a thread is being started: its thread-local storage belongs to the C library, which
// keeps it with the finished thread's stack for the next one.
bool g_starting_thread = false;
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;
bool g_overflow = false;
size_t g_live_bytes = 0, g_live_blocks = 0, g_peak_bytes = 0;

size_t slot_of(const void *p) {
    return size_t((uintptr_t(p) >> 4) * 0x9E3779B97F4A7C15ull >> (64 - k_slot_bits));
}

bool on_session_thread() {
    return pthread_equal(pthread_self(), g_thread);
}

struct lock_guard {
    lock_guard() {
        while (g_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~lock_guard() { g_lock.clear(std::memory_order_release); }
};

void malloc_hook(const volatile void *vp, size_t size) {
    if (!g_tracking.load(std::memory_order_relaxed) || !on_session_thread() || g_starting_thread)
        return;
    const void *p = const_cast<const void *>(vp);
    if (!p) return;
    lock_guard guard;
    if (g_used_count >= k_max_tracked) {
        g_overflow = true;
        return;
    }
    for (size_t i = slot_of(p);; i = (i + 1) & (k_slots - 1)) {
        if (g_table[i].ptr == nullptr) {
            g_used[g_used_count++] = uint32_t(i);
        } else if (g_table[i].ptr != k_tombstone) {
            continue;
        }
        g_table[i] = {p, size};
        break;
    }
    g_live_bytes += size;
    g_live_blocks += 1;
    if (g_live_bytes > g_peak_bytes) g_peak_bytes = g_live_bytes;
}

// Frees count from every thread: a codec worker may release a block the session allocated.
// Blocks a worker allocates are not counted; workers start and end within one library call.
void free_hook(const volatile void *vp) {
    if (!g_tracking.load(std::memory_order_relaxed)) return;
    const void *p = const_cast<const void *>(vp);
    if (!p) return;
    lock_guard guard;
    for (size_t i = slot_of(p); g_table[i].ptr != nullptr; i = (i + 1) & (k_slots - 1)) {
        if (g_table[i].ptr == p) {
            g_live_bytes -= g_table[i].size;
            g_live_blocks -= 1;
            g_table[i].ptr = k_tombstone;
            return;
        }
    }
}

void begin_tracking() {
    for (size_t k = 0; k < g_used_count; ++k) g_table[g_used[k]] = {nullptr, 0};
    g_used_count = 0;
    g_overflow = false;
    g_live_bytes = g_live_blocks = g_peak_bytes = 0;
    g_thread = pthread_self();
    g_tracking.store(true);
}

// ---- summary ------------------------------------------------------------------------------

struct peak_record {
    size_t sessions = 0;
    size_t worst_excess = 0, worst_excess_input = 0;  // peak beyond declared voxel bytes
    bool worst_excess_lzma = false;
    double worst_ratio = 0;  // (peak - declared - codec state - 68 KiB) / input size
    size_t worst_ratio_input = 0;
} g_peaks;

void print_summary() {
    if (g_peaks.sessions == 0) return;
    std::fprintf(stderr,
                 "odq_fuzz heap: %zu sessions; worst peak beyond declared voxels %zu bytes "
                 "(input %zu bytes%s); worst (peak - declared - codec state - 68 KiB) / input "
                 "size %.2f (input %zu bytes)\n",
                 g_peaks.sessions, g_peaks.worst_excess, g_peaks.worst_excess_input,
                 g_peaks.worst_excess_lzma ? ", LZMA2 decoder" : "", g_peaks.worst_ratio,
                 g_peaks.worst_ratio_input);
}

// The worked example: the library's lazy state is filled by reading it once, untracked.
const uint8_t k_example[] = {
    0x83, 0x4F, 0x44, 0x51, 0x20, 0x46, 0x4F, 0x52, 0x4D, 0x41, 0x54, 0x00, 0x12, 0x00, 0x00, 0x00,
    0x56, 0x46, 0x4D, 0x54, 0x00, 0x07, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x03, 0x01, 0x00, 0x01, 0xD1, 0xAC, 0x65, 0x65, 0x1A, 0x00, 0x00, 0x00, 0x47, 0x52,
    0x49, 0x44, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x80, 0x3F, 0x0A, 0xBB, 0x44, 0x61,
    0x02, 0x00, 0x00, 0x00, 0x44, 0x41, 0x54, 0x41, 0x10, 0x2A, 0xF9, 0x62, 0xEB, 0xAA, 0x00, 0x00,
    0x00, 0x00, 0x56, 0x45, 0x4E, 0x44, 0xA8, 0x07, 0x83, 0x78};

}  // namespace

extern "C" int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                                     void *(*start)(void *), void *arg) {
    bool outer = g_starting_thread;
    if (on_session_thread()) g_starting_thread = true;
    int result = __real_pthread_create(thread, attr, start, arg);
    if (on_session_thread()) g_starting_thread = outer;
    return result;
}

// In return mode the library never ends the process: an exit inside a session, from any
// thread, is a finding, stopped before the exit handlers run so that the stack still shows
// who called it.
extern "C" void __wrap_exit(int status) {
    if (g_in_session.load()) {
        odq_fuzz::finding("the library called exit(%d) in return mode (last error on %s: \"%s\")",
                          status, on_session_thread() ? "the session thread" : "its thread",
                          odq_last_error());
    }
    __real_exit(status);
}

namespace odq_fuzz {

void finding(const char *fmt, ...) {
    std::fprintf(stderr, "odq_fuzz finding: ");
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    std::abort();
}

void describe_block(const void *p) {
    if (p) __asan_describe_address(const_cast<void *>(p));
}

error_text last_error() {
    error_text e;
    std::snprintf(e.text, sizeof e.text, "%s", odq_last_error());
    return e;
}

FILE *open_input(const uint8_t *data, size_t size) {
    static uint8_t empty = 0;
    FILE *f = size ? fmemopen(const_cast<uint8_t *>(data), size, "r") : fmemopen(&empty, 1, "r");
    if (!f) finding("fmemopen failed");
    // Unbuffered: a stdio buffer allocated lazily inside a session would look like the library's.
    setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

void init_harness() {
    static bool done = false;
    if (done) return;
    done = true;
    if (!std::getenv("ODQ_FUZZ_LOG") && !std::freopen("/dev/null", "w", stdout))
        finding("cannot silence standard output");
    static char out_buffer[1 << 14];
    setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    log_event(LOG_INFO, "odq_fuzz", "harness ready");
    odq_instance *inst = odq_create_reader();
    odq_set_io(inst, open_input(k_example, sizeof k_example));
    odq_read_odq(inst);
    odq_destroy(&inst);
    __sanitizer_install_malloc_and_free_hooks(malloc_hook, free_hook);
    std::atexit(print_summary);
}

session_result run_session_raw(void (*fn)(void *), void *context) {
    session_result result = {true, {}, 0, 0, 0, nullptr};
    int previous = odq_set_fatal_mode(ODQ_FATAL_RETURN);
    odq_clear_error();
    begin_tracking();
    g_in_session.store(true);
    fn(context);
    g_in_session.store(false);
    g_tracking.store(false);
    result.error = last_error();
    result.completed = result.error.empty();
    odq_set_fatal_mode(previous);
    result.peak_bytes = g_peak_bytes;
    if (!g_overflow) {
        result.blocks_left = g_live_blocks;
        result.bytes_left = g_live_bytes;
        for (size_t k = 0; k < g_used_count && !result.first_left; ++k) {
            const slot &s = g_table[g_used[k]];
            if (s.ptr != nullptr && s.ptr != k_tombstone) result.first_left = s.ptr;
        }
    }
    if (g_overflow) result.peak_bytes = 0;  // too many blocks to count: no verdict
    return result;
}

void note_peak(size_t input_size, size_t declared, bool lzma, size_t peak) {
    g_peaks.sessions += 1;
    size_t excess = peak > declared ? peak - declared : 0;
    if (excess > g_peaks.worst_excess) {
        g_peaks.worst_excess = excess;
        g_peaks.worst_excess_input = input_size;
        g_peaks.worst_excess_lzma = lzma;
    }
    // Beyond the codec's state, the one payload read before the stream is asked, and the
    // instance with its bookkeeping.
    size_t fixed = (lzma ? (8u << 20) + (64u << 10) : 0) + (68u << 10);
    if (input_size > 0 && excess > fixed) {
        double ratio = double(excess - fixed) / double(input_size);
        if (ratio > g_peaks.worst_ratio) {
            g_peaks.worst_ratio = ratio;
            g_peaks.worst_ratio_input = input_size;
        }
    }
}

}  // namespace odq_fuzz
