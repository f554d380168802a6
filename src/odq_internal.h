// Declarations shared by the library's modules; nothing here is exported.
#ifndef ODQ_INTERNAL_H
#define ODQ_INTERNAL_H

#include "odq.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

// One check and its report read as one statement; a fatal report ends the process at once.
#define ODQ_FAIL(level, func, ...)                                                            \
    do {                                                                                      \
        log_event((level), (func), __VA_ARGS__);                                              \
        std::exit(1);                                                                         \
    } while (0)
#define ODQ_FAIL_IF(cond, func, ...)                                                          \
    do {                                                                                      \
        if (cond) ODQ_FAIL(LOG_FATAL, (func), __VA_ARGS__);                                   \
    } while (0)

namespace odq {

// Messages that more than one place reports.
inline constexpr const char k_msg_alloc[] = "Memory allocation failure.";
inline constexpr const char k_msg_read[] = "Failed to read from file stream.";
inline constexpr const char k_msg_write[] = "Failed to write to file stream.";
inline constexpr const char k_msg_invalid_primitive[] = "Invalid primitive: %.4x";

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

// Workers for a thread setting: 0 means one per online core.
unsigned resolve_threads(uint32_t threads);

}  // namespace odq

// Internal transfer steps: they end the process when the instance lacks the callback.
void odq_fread(odq_instance *inst, void *buffer, uint32_t n);
void odq_fwrite(odq_instance *inst, const void *buffer, uint32_t n);

// Segmented codecs, used when an instance's threads setting is not 1. A volume no larger than
// one segment goes through the serial codec; so does every payload the segmented decoder is in
// doubt about, so that the reports stay the serial ones.
namespace odq {

void compress_lzma_segmented(odq_instance *inst, uint8_t **buffer, uint32_t *out_size);
void compress_lz4_segmented(odq_instance *inst, uint8_t **buffer, uint32_t *out_size);
void decompress_lzma_segmented(odq_instance *inst, const uint8_t *payload, uint32_t payload_size);

// The largest payload the instance's codec can make of voxels_nbytes bytes.
size_t payload_bound(const odq_instance *inst);

// The writer's serial encode: one codec call into a buffer of payload_bound bytes. The bytes
// and the failure reports are those of odq_compress_lzma and odq_compress_lz4.
void compress_into(odq_instance *inst, uint8_t *buffer, size_t capacity, uint32_t *out_size);

// The CRC-32 of A followed by B, from the CRC-32 of each and the length of B.
uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t len_b);

// odq_calculate_crc32, in parallel pieces for a large buffer when threads is not 1.
void update_crc32(odq_instance *inst, const uint8_t *data, uint32_t size);

}  // namespace odq

#endif  // ODQ_INTERNAL_H
