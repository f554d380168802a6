// Declarations shared by the library's modules; nothing here is exported.
#ifndef ODQ_INTERNAL_H
#define ODQ_INTERNAL_H

#include "odq.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

// One check and its report read as one statement. A fatal report ends the process, or in
// return mode unwinds to the entry point the caller called (see odq_fatal.cpp).
#define ODQ_FAIL(level, func, ...) odq::fail((level), (func), __VA_ARGS__)
#define ODQ_FAIL_IF(cond, func, ...)                        \
    do {                                                    \
        if (cond) ODQ_FAIL(LOG_FATAL, (func), __VA_ARGS__); \
    } while (0)
// The same for a report that several sites make: both halves come from one odq::report,
// whose message takes no arguments.
#define ODQ_REPORT_IF(cond, report) ODQ_FAIL_IF((cond), (report).func, "%s", (report).message)

namespace odq {

// Messages that more than one place reports.
inline constexpr const char k_msg_alloc[] = "Memory allocation failure.";
inline constexpr const char k_msg_read[] = "Failed to read from file stream.";
inline constexpr const char k_msg_write[] = "Failed to write to file stream.";
inline constexpr const char k_msg_seek[] = "Failed to seek in file stream.";
inline constexpr const char k_msg_invalid_primitive[] = "Invalid primitive: %.4x";
inline constexpr const char k_msg_lz4_failed[] = "LZ4 compression failed.";
inline constexpr const char k_msg_lzma_too_large[] =
    "The compressed data does not fit in one DATA chunk.";

// A report that more than one site makes, as the log line names it.
struct report {
    const char *func;
    const char *message;
};

// Every heap block the readers take for a payload or the voxels fails like odq_alloc's own.
inline constexpr report k_alloc_failed = {"odq_alloc", k_msg_alloc};
// A stream too short for what the file declares fails like the default read callback.
inline constexpr report k_read_failed = {"odq_fread_default", k_msg_read};
// Every seek the readers make shares one name; no function is called that.
inline constexpr report k_seek_failed = {"odq_seek_stream", k_msg_seek};
// The writer's LZ4 paths, serial or segmented, fail as the exported encoder does.
inline constexpr report k_lz4_failed = {"odq_compress_lz4", k_msg_lz4_failed};
inline constexpr report k_lz4_no_memory = {"odq_compress_lz4", k_msg_alloc};
// The same for every LZMA2 path whose payload outgrows a chunk.
inline constexpr report k_lzma_too_large = {"odq_compress_lzma", k_msg_lzma_too_large};
// The writer's helpers report under the entry point the caller called.
inline constexpr report k_write_no_memory = {"odq_write_odq", k_msg_alloc};
// Byte sizes of a whole volume check the primitive as odq_sizeof does.
inline constexpr report k_invalid_primitive = {"odq_sizeof", k_msg_invalid_primitive};

// A chunk code as the little-endian uint32 its four bytes form, so the chunk loop is a switch.
constexpr uint32_t fourcc(const char (&code)[5]) {
    return uint32_t(uint8_t(code[0])) | uint32_t(uint8_t(code[1])) << 8 |
           uint32_t(uint8_t(code[2])) << 16 | uint32_t(uint8_t(code[3])) << 24;
}

inline uint32_t load_u32le(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct free_deleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
using heap_bytes = std::unique_ptr<uint8_t[], free_deleter>;

// Bytes per voxel of a primitive code, without any report.
inline uint32_t primitive_nbytes(uint32_t primitive) {
    uint32_t n = primitive & 0xF;
    uint32_t count = (primitive >> 8) & 0xFF;
    return ((uint32_t(1) << n) >> 3 & 0xFF) * count;
}

// The true byte size of a described volume, which may exceed 32 bits; a product past 64 bits
// saturates, so no wrap can make a huge volume look small.
inline uint64_t volume_nbytes64(const uint32_t resolution[3], uint32_t primitive) {
    uint64_t nbytes = uint64_t(resolution[0]) * resolution[1];
    uint64_t rest = uint64_t(resolution[2]) * primitive_nbytes(primitive);
    uint64_t product;
    return __builtin_mul_overflow(nbytes, rest, &product) ? UINT64_MAX : product;
}

// The LZ4 HC level of every payload, serial or segmented.
inline constexpr int k_lz4_level = 3;

inline bool is_known_codec(uint32_t compression) {
    return compression == ODQ_COMPRESSION_LZMA || compression == ODQ_COMPRESSION_LZ4;
}

// ---- odq_fatal.cpp: what a report that ends the call does

// Logs the report, records it as this thread's last error, then ends the process (exit mode)
// or throws fatal_unwind (return mode, inside an entry point).
[[noreturn]] void fail(int32_t level, const char *func, const char *fmt, ...) ODQ_PRINTF(3, 4);

// The one exception the library throws; only guarded() catches it, so nothing crosses the C
// boundary.
struct fatal_unwind {};

// How many entry points this thread is inside: only the outermost one catches, so that an
// entry point the library calls itself (odq_alloc, odq_text_set_field) lets the failure
// through to the caller's call instead of returning into the middle of it.
inline thread_local int entry_depth = 0;
// Failures this thread has recorded; a callback that failed shows as a change.
inline thread_local unsigned failure_count = 0;

struct entry_scope {
    entry_scope() { ++entry_depth; }
    ~entry_scope() { --entry_depth; }
    entry_scope(const entry_scope &) = delete;
    entry_scope &operator=(const entry_scope &) = delete;
};

// Runs an entry point's body; in return mode a failure inside it gives on_failure.
template <typename R, typename F>
R guarded(R on_failure, F &&body) {
    if (entry_depth > 0) return body();
    entry_scope scope;
    try {
        return body();
    } catch (const fatal_unwind &) {
        return on_failure;
    }
}

template <typename F>
void guarded(F &&body) {
    guarded(0, [&] {
        body();
        return 0;
    });
}

// While the caller's own code runs (a stream or log callback), the library calls it makes are
// entry points of their own, so no exception ever unwinds through its frames.
class foreign_scope {
public:
    foreign_scope() : saved_(entry_depth) { entry_depth = 0; }
    ~foreign_scope() { entry_depth = saved_; }
    foreign_scope(const foreign_scope &) = delete;
    foreign_scope &operator=(const foreign_scope &) = delete;

private:
    int saved_;
};

// Calls a stream callback. One of its library calls that failed in return mode makes this
// call fail too, without a second report.
template <typename F>
auto call_out(F &&fn) {
    unsigned failures = failure_count;
    auto result = [&] {
        foreign_scope scope;
        return fn();
    }();
    if (failure_count != failures) throw fatal_unwind{};
    return result;
}

// Runs `undo` when the scope is left by a failure, not when it completes.
template <typename F>
class on_unwind {
public:
    explicit on_unwind(F undo) : undo_(undo) {}
    ~on_unwind() {
        if (!done_) undo_();
    }
    void complete() { done_ = true; }
    on_unwind(const on_unwind &) = delete;
    on_unwind &operator=(const on_unwind &) = delete;

private:
    F undo_;
    bool done_ = false;
};

// ---- odq.cpp

// What the library allocates behind every handle: the public record first, so that a handle
// and its record share one address (and one free), then what the layout does not show.
struct instance_record {
    odq_instance pub;
    odq_progress_fn progress_fn;
    void *progress_ctx;
};

// Only for instances the library created: bare public records have no such tail.
inline instance_record *record_of(odq_instance *inst) {
    return reinterpret_cast<instance_record *>(inst);
}

// ---- odq_set.cpp: the progress of one call

// Voxel bytes coded so far, told to the instance's progress function from the calling thread
// only. A path announces the bytes it will code; one that takes over from a path that failed
// announces its own, and its figures are mapped onto the first total, so that done never
// falls and the total never changes. Without a function every step is one test of a pointer.
class progress {
public:
    progress() = default;  // reports nothing: the exported codec helpers take bare records
    explicit progress(odq_instance *inst)
        : fn_(record_of(inst)->progress_fn), ctx_(record_of(inst)->progress_ctx) {}
    bool on() const { return fn_ != nullptr; }
    // The first announcement is the first call, done 0.
    void start(uint64_t span) {
        if (!fn_) return;
        span_ = span;
        if (started_) return;
        started_ = true;
        total_ = span;
        call(0);
    }
    // done bytes of the span last announced; small steps wait for larger ones, and the end
    // waits for finish(), as a codec may still fail after its last byte.
    void to(uint64_t done) {
        if (fn_ && started_) step(done);
    }
    // The coding has succeeded.
    void finish() {
        if (fn_ && started_ && done_ < total_) call(total_);
    }

private:
    void step(uint64_t done);
    void call(uint64_t done);
    odq_progress_fn fn_ = nullptr;
    void *ctx_ = nullptr;
    bool started_ = false;
    uint64_t span_ = 0, total_ = 0, done_ = 0;
};

// What the codec loops give the decoder or the encoder at a time while progress is told.
inline constexpr size_t k_progress_chunk = size_t(1) << 20;

// Forgets everything a read describes (format, sizes, grid, voxels, text fields), as in a new
// instance; the stream, the callbacks and the thread setting stay.
void clear_description(odq_instance *inst);

// ---- logger.cpp

// log_event with the values already gathered; the line is the one log_event prints.
void log_event_v(int32_t level, const char *func, const char *fmt, va_list args);

// Copies n bytes to out, each control byte (below 0x20, and 0x7F) as \xNN, and terminates it;
// out holds k_escaped_width * n + 1 bytes. Returns the length written.
inline constexpr size_t k_escaped_width = 4;
size_t escape_controls(const uint8_t *in, size_t n, char *out);

// ---- odq_compress.cpp: the one place that chooses a codec and its serial or segmented path

// The DATA payload of the instance's voxels, *size bytes long. Failures end the process with
// the reports of odq_compress_lzma and odq_compress_lz4.
heap_bytes encode_payload(odq_instance *inst, uint32_t *size, progress &report);

// Decodes a DATA payload into dst, which holds voxels_nbytes bytes: every byte of it, or the
// process ends with the decoder's report. A code that names no codec leaves dst untouched.
void decode_payload(odq_instance *inst, const uint8_t *payload, uint32_t size, uint8_t *dst,
                    progress &report);

// Decodes bytes [lo, hi) of the voxels into dst, which holds hi - lo bytes, decoding no more
// of the payload than the range needs; the same reports as decode_payload.
void decode_slab(odq_instance *inst, const uint8_t *payload, uint32_t size, size_t lo, size_t hi,
                 uint8_t *dst, progress &report);

// ---- odq_segments.cpp: segments coded on several workers, joined into one standard payload.
// Each path either completes or declines; a declined volume goes through the serial codec,
// which then gives the bytes or the reports.

enum class segmented { done, declined, failed };

// Bytes of each segment a writer with threads cuts the voxels into, from the volume's
// description alone: whole z slices (rows, for a slice past the target) as many as fit in a
// target, the geometric mean of the volume's bytes and 128 KiB (LZMA2) or 32 KiB (LZ4), kept
// within 2-8 MiB (LZMA2) or 1-4 MiB (LZ4). The last segment takes what is left.
size_t segment_size(const odq_instance *inst);

// Encodes the voxels in segments of segment_size. Declines what fits in one segment (and an
// LZ4 volume past one block's input limit). On failure *error holds an lzma_ret, or for LZ4 one
// of k_lz4_error_*.
inline constexpr int k_lz4_error_failed = 1;
inline constexpr int k_lz4_error_no_memory = 2;
// With a report (on), the calling thread tells the bytes of the segments encoded so far.
segmented encode_segmented(const odq_instance *inst, heap_bytes *payload, size_t *size, int *error,
                           progress *report);

// Decodes bytes [lo, hi) of the voxels from a raw LZMA2 payload into dst, cutting the payload
// at its dictionary resets and decoding only the pieces that cover the range, on the
// instance's workers. Declines (leaving dst in any state) a payload of fewer than two pieces
// and whatever it cannot vouch for. With a report (on), it announces the output of the
// covering pieces from their starts to the range's end, and the calling thread tells it as
// pieces complete.
segmented decode_lzma_pieces(const odq_instance *inst, const uint8_t *payload, uint32_t size,
                             size_t lo, size_t hi, uint8_t *dst, progress *report);

// Decodes a whole LZ4 block into dst (voxels_nbytes bytes) on the instance's workers, in
// pieces that a walk over every sequence proves independent (no match reaches behind a
// piece's first sequence, and the block keeps its end rules). Declines, leaving dst in any
// state, a block it cannot cut or vouch for, and one whose piece fails. With a report (on),
// the calling thread tells the output of the pieces decoded.
segmented decode_lz4_pieces(const odq_instance *inst, const uint8_t *payload, uint32_t size,
                            uint8_t *dst, progress *report);

// Decodes `skip` bytes of a raw LZMA2 stream set up in *stream and drops them, then the next
// `want` bytes into out. LZMA_OK when all came; LZMA_STREAM_END when the stream ended first
// (total_out tells where); otherwise liblzma's failure, LZMA_BUF_ERROR for input used up.
// A report (the calling thread's only) is told total_out a chunk at a time.
lzma_ret lzma_decode_span(lzma_stream *stream, uint64_t skip, uint8_t *out, size_t want,
                          progress *report = nullptr);

// ---- odq_lz4_walk.cpp: walks over an LZ4 block's sequences, without decoding

// How to decode output [lo, hi) of an LZ4 block of m bytes in a small window. From `start`,
// the latest start of a sequence that holds a multiple of 64 KiB or of `grain` (0: none),
// at or before lo, from which no match that is decoded before hi reaches further back
// ({0, 0} when there is none), through `points`, sequence starts after
// it and before lo about a MiB of output apart, to `final`, the first sequence start at or
// after lo, when it is before hi: from there the output can go straight to the caller.
// Offsets into the block and into the output. False when the block is not well formed, for
// the decoder to judge.
struct lz4_point {
    size_t in, out;
};
struct lz4_plan {
    lz4_point start;
    heap_bytes storage;
    const lz4_point *points;
    size_t count;
    lz4_point final;
    bool has_final;
};
bool plan_lz4_slab(const uint8_t *block, size_t m, size_t lo, size_t hi, size_t grain,
                   lz4_plan *plan);

// A part of a payload that decodes on its own: input [in_begin, in_end) gives output
// [out_begin, out_end).
struct payload_piece {
    size_t in_begin, in_end, out_begin, out_end;
};

// Cuts a whole LZ4 block of m bytes and `total` bytes of output into pieces that decode on
// their own, at the sequences that hold the starts of the writer's segments (multiples of
// `grain`, or of the fixed 4 MiB of files from before segments followed the volume), each
// proven independent: no match within reach after it goes behind it. The walk runs on up to
// `workers` threads. Returns the number of pieces, at least two, with their table in
// *storage; or 0 when the block has none (one stream, a small volume) or anything is in doubt
// (a malformed sequence, an offset of 0, an end that is not the block's): the one-call decoder
// then judges the block. A piece's first sequence needs no output before it; the last piece
// ends the block, and the others keep its end rules (they end at least 256 KiB of output
// before it).
uint32_t find_lz4_pieces(const uint8_t *block, size_t m, size_t total, size_t grain,
                         unsigned workers, heap_bytes *storage, const payload_piece **pieces);

// ---- odq_crc.cpp

// odq_calculate_crc32, in parallel pieces for a large buffer when threads is not 1.
void update_crc32(odq_instance *inst, const uint8_t *data, uint32_t size);

// ---- odq_memory.cpp

// A block of at least size bytes (one for 0) for voxels, payloads and their scratch, in huge
// pages where the system offers them, zero-filled when asked; null when there is no memory.
// std::free releases it.
uint8_t *allocate_large(size_t size, bool zeroed);

// ---- odq_workers.cpp: the one place where threads start

// Workers for a thread setting: 0 means one per online core, and no setting gets more.
unsigned resolve_threads(uint32_t threads);

// Runs job(ctx) on `workers` threads, the calling one among them, and returns when all have
// finished. Jobs pull their work from ctx, so a thread that cannot be started only leaves its
// share to the others.
void run_workers(unsigned workers, void *(*job)(void *), void *ctx);

}  // namespace odq

// Internal transfer steps: they end the process when the instance lacks the callback.
void odq_fread(odq_instance *inst, void *buffer, uint32_t n);
void odq_fwrite(odq_instance *inst, const void *buffer, uint32_t n);

#endif  // ODQ_INTERNAL_H
