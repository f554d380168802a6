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

// The true byte size of a described volume, which may exceed 32 bits.
inline uint64_t volume_nbytes64(const uint32_t resolution[3], uint32_t primitive) {
    return uint64_t(resolution[0]) * resolution[1] * resolution[2] * primitive_nbytes(primitive);
}

// Workers for a thread setting: 0 means one per online core.
unsigned resolve_threads(uint32_t threads);

}  // namespace odq

// Internal transfer steps: they end the process when the instance lacks the callback.
void odq_fread(odq_instance *inst, void *buffer, uint32_t n);
void odq_fwrite(odq_instance *inst, const void *buffer, uint32_t n);

#endif  // ODQ_INTERNAL_H
