// Declarations shared by the library's modules; nothing here is exported.
#ifndef ODQ_INTERNAL_H
#define ODQ_INTERNAL_H

#include "odq.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

// One check and its report read as one statement; a fatal report ends the process at once.
#define ODQ_FAIL(level, func, ...)               \
    do {                                         \
        log_event((level), (func), __VA_ARGS__); \
        std::exit(1);                            \
    } while (0)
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

// ---- odq_compress.cpp: the one place that chooses a codec and its serial or segmented path

// The DATA payload of the instance's voxels, *size bytes long. Failures end the process with
// the reports of odq_compress_lzma and odq_compress_lz4.
heap_bytes encode_payload(odq_instance *inst, uint32_t *size);

// Decodes a DATA payload into dst, which holds voxels_nbytes bytes: every byte of it, or the
// process ends with the decoder's report. A code that names no codec leaves dst untouched.
void decode_payload(odq_instance *inst, const uint8_t *payload, uint32_t size, uint8_t *dst);

// ---- odq_segments.cpp: segments coded on several workers, joined into one standard payload.
// Each path either completes or declines; a declined volume goes through the serial codec,
// which then gives the bytes or the reports.

enum class segmented { done, declined, failed };

// Encodes the voxels in fixed-size segments. Declines what fits in one segment (and an LZ4
// volume past one block's input limit). On failure *error holds an lzma_ret, or for LZ4 one
// of k_lz4_error_*.
inline constexpr int k_lz4_error_failed = 1;
inline constexpr int k_lz4_error_no_memory = 2;
segmented encode_segmented(const odq_instance *inst, heap_bytes *payload, size_t *size, int *error);

// Decodes a raw LZMA2 payload piece by piece on several workers, cutting it at its
// dictionary resets. Declines (leaving dst in any state) whatever it cannot vouch for.
segmented decode_lzma_segmented(const odq_instance *inst, const uint8_t *payload, uint32_t size,
                                uint8_t *dst);

// ---- odq_crc.cpp

// The CRC-32 of A followed by B, from the CRC-32 of each and the length of B.
uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t len_b);

// odq_calculate_crc32, in parallel pieces for a large buffer when threads is not 1.
void update_crc32(odq_instance *inst, const uint8_t *data, uint32_t size);

// ---- odq_workers.cpp: the one place where threads start

// Workers for a thread setting: 0 means one per online core.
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
