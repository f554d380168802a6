// What the fuzz targets share: each session runs its library calls in return mode, so that a
// library fault comes back as a failed call with its report, and any exit inside a session is
// a finding; every heap block a session allocates is counted, so that its peak can be held
// against what the input declares and whatever it leaves behind is reported as a leak, after a
// failed call as after a completed one.
#ifndef ODQ_FUZZ_HARNESS_H
#define ODQ_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

namespace odq_fuzz {

// A report as odq_last_error() gives it, held without a heap block: one made inside a session
// would count as the library's.
struct error_text {
    char text[1024];
    bool empty() const { return text[0] == '\0'; }
};

// This thread's last error now ("" when none is recorded).
error_text last_error();

struct session_result {
    bool completed;      // no error recorded when the session ended
    error_text error;    // what was recorded, if anything
    size_t peak_bytes;   // most heap bytes the session held at once
    size_t blocks_left;  // blocks still held when it ended (a leak)
    size_t bytes_left;
    const void *first_left;  // one of them, for describe_block
};

// Prints where the address sanitizer saw the block allocated.
void describe_block(const void *p);

// Prepares the process: standard output to /dev/null (unless ODQ_FUZZ_LOG is set), the
// library's one-time state filled outside any session, the allocation hooks installed.
void init_harness();

session_result run_session_raw(void (*fn)(void *), void *context);

// Runs fn as one session: return mode on this thread, no error recorded at its start, the
// blocks it allocates tracked.
template <class F>
session_result run_session(F &&fn) {
    using fn_type = std::remove_reference_t<F>;
    return run_session_raw([](void *c) { (*static_cast<fn_type *>(c))(); }, &fn);
}

// A read-only, unbuffered stream over the bytes (fmemopen needs at least one byte, so an
// empty input gets a stream over a byte it never reaches). Seekable, as the readers need.
FILE *open_input(const uint8_t *data, size_t size);

// Aborts with a message: the fuzzer records the input as a crash.
[[noreturn]] void finding(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The most heap a read of an input of n bytes may hold, beyond the voxel bytes it declares:
// payloads and the grid are bounded by n (4n covers a payload next to the grid it becomes,
// and one text node per 13-byte chunk), 64 KiB is the payload size read without asking the
// stream, 4 KiB the instance and bookkeeping, and an LZMA2 decoder holds its 8 MiB
// dictionary and state while it runs.
inline size_t heap_allowance(size_t n, bool lzma) {
    return 4 * n + (64u << 10) + (4u << 10) + (lzma ? (8u << 20) + (64u << 10) : 0);
}

// Records a session's peak against the input for the summary printed at exit.
void note_peak(size_t input_size, size_t declared, bool lzma, size_t peak);

}  // namespace odq_fuzz

#endif  // ODQ_FUZZ_HARNESS_H
