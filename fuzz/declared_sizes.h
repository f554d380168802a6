// What a volume file declares, learnt by stepping over its chunk frames the way the readers
// do, without interpreting or trusting anything else. Harnesses use it to size a caller's
// voxel buffer exactly and to know how much memory a read may legitimately take.
#ifndef ODQ_FUZZ_DECLARED_SIZES_H
#define ODQ_FUZZ_DECLARED_SIZES_H

#include <cstddef>
#include <cstdint>

#include "kit/chunk_kit.h"

namespace odq_fuzz {

struct declared_sizes {
    // Largest voxel byte size in force at a DATA chunk: what a reader decodes into.
    uint32_t voxels_at_data = 0;
    // Largest voxel byte size any VFMT chunk declares, wherever it stands.
    uint32_t voxels_max = 0;
    bool has_data = false;  // a DATA chunk comes before the first VEND
    bool decodes = false;   // ... under compression 0 or 1, so that voxels get written
    bool lzma = false;      // ... under compression 0
    bool has_vend = false;
    size_t end = 0;  // offset right after the first VEND chunk
};

inline declared_sizes scan_declared(const uint8_t *data, size_t n) {
    using odq_kit::load_u32le;
    declared_sizes out;
    uint32_t nbytes = 0;
    int compression = 0;  // a fresh reader's code
    for (const odq_kit::chunk_at &c : odq_kit::list_chunks(data, n)) {
        const uint8_t *payload = data + c.payload_at();
        if (c.code == "VEND") {
            out.has_vend = c.complete;
            out.end = c.at + 12;
            break;
        }
        if (!c.complete) break;  // the readers stop on the short read
        if (c.code == "VFMT" && c.size >= 18) {
            uint64_t x = load_u32le(payload + 2), y = load_u32le(payload + 6),
                     z = load_u32le(payload + 10);
            uint32_t primitive = payload[14] | payload[15] << 8;
            uint64_t per_voxel = ((1u << (primitive & 0xF)) >> 3 & 0xFF) * (primitive >> 8);
            // Computed as the readers compute it, wrap included, so that a caller's buffer
            // matches what they decode into; whether the result is the true size is the
            // harness's question, not this walk's.
            uint64_t total = x * y * z * per_voxel;
            // A larger volume ends the read before anything is stored.
            if (total <= UINT32_MAX) {
                nbytes = uint32_t(total);
                compression = payload[17];
                if (nbytes > out.voxels_max) out.voxels_max = nbytes;
            }
        } else if (c.code == "DATA") {
            out.has_data = true;
            if (nbytes > out.voxels_at_data) out.voxels_at_data = nbytes;
            if (compression == 0 || compression == 1) out.decodes = true;
            if (compression == 0) out.lzma = true;
        }
    }
    return out;
}

}  // namespace odq_fuzz

#endif  // ODQ_FUZZ_DECLARED_SIZES_H
