// A structure-aware mutator for volume files. Plain byte mutations almost never survive the
// per-chunk CRC, so the readers would only ever see their CRC test fail; these mutations work
// on whole chunks and fields and then re-frame every chunk with a correct CRC (most of the
// time: now and then the CRCs are left as they fall, so that the test itself stays fuzzed).
#ifndef ODQ_FUZZ_CHUNK_MUTATOR_H
#define ODQ_FUZZ_CHUNK_MUTATOR_H

#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "declared_sizes.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace odq_fuzz {

struct chunk_span {
    size_t at;   // first byte of the frame
    size_t end;  // first byte after its crc, or the end of the data for a cut-off chunk
    bool complete;
};

inline const uint8_t k_signature[12] = {0x83, 'O', 'D', 'Q', ' ', 'F', 'O', 'R', 'M', 'A', 'T', 0};

// The frames from offset 12 on, as the readers step through them (VEND has no payload).
inline std::vector<chunk_span> list_chunks(const uint8_t *data, size_t size) {
    std::vector<chunk_span> out;
    size_t at = 12;
    while (at + 8 <= size && out.size() < 4096) {
        bool vend = std::memcmp(data + at + 4, "VEND", 4) == 0;
        uint64_t end = vend ? at + 12 : at + 12 + uint64_t(load_u32le(data + at));
        bool complete = end <= size;
        out.push_back({at, complete ? size_t(end) : size, complete});
        if (!complete || vend) break;
        at = size_t(end);
    }
    return out;
}

inline void store_u32le(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Rewrites the crc of every complete chunk: register at 0, over the code and the payload.
inline void fix_crcs(uint8_t *data, size_t size) {
    for (const chunk_span &c : list_chunks(data, size)) {
        if (!c.complete) break;
        size_t payload = c.end - c.at - 12;
        uint32_t crc = lzma_crc32(data + c.at + 4, 4, 0xFFFFFFFFu);
        if (payload) crc = lzma_crc32(data + c.at + 8, payload, crc);
        store_u32le(data + c.end - 4, crc);
    }
}

struct small_rng {
    uint32_t state;
    uint32_t next() {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    }
    uint32_t below(uint32_t n) { return n ? next() % n : 0; }
};

inline size_t mutate_chunks(uint8_t *data, size_t size, size_t max_size, unsigned seed) {
    small_rng rng{seed | 1u};
    static const char *const k_codes[] = {"VFMT", "GRID", "DATA", "TEXT", "VEND"};
    static const uint32_t k_sizes[] = {
        0,  1,      4,       13,      14,         17,          18,          25,         26,
        27, 0xFFFF, 0x10000, 0x10001, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFF3u, 0xFFFFFFFFu};
    static const uint32_t k_counts[] = {0,          1,           2,          3,        255,
                                        256,        0xFFFF,      0x10000,    0x200000, 0x400000,
                                        0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
    std::vector<uint8_t> buf(data, data + size);
    std::vector<chunk_span> chunks = list_chunks(buf.data(), buf.size());
    switch (chunks.empty() ? 0 : rng.below(8)) {
        case 0: {  // bytes anywhere
            buf.resize(max_size);
            buf.resize(LLVMFuzzerMutate(buf.data(), size, max_size));
            break;
        }
        case 1: {  // one payload, re-sized, with its size field following
            const chunk_span &c = chunks[rng.below(uint32_t(chunks.size()))];
            if (!c.complete || c.end - c.at < 12) break;
            size_t len = c.end - c.at - 12;
            size_t room = max_size - (size - len);
            if (room == 0) break;
            std::vector<uint8_t> payload(buf.begin() + c.at + 8, buf.begin() + c.end - 4);
            payload.resize(room);
            payload.resize(LLVMFuzzerMutate(payload.data(), len, room));
            std::vector<uint8_t> out(buf.begin(), buf.begin() + c.at + 8);
            store_u32le(out.data() + c.at, uint32_t(payload.size()));
            out.insert(out.end(), payload.begin(), payload.end());
            out.insert(out.end(), buf.begin() + c.end - 4, buf.end());
            buf.swap(out);
            break;
        }
        case 2: {  // a chunk twice
            const chunk_span &c = chunks[rng.below(uint32_t(chunks.size()))];
            if (size + (c.end - c.at) > max_size) break;
            size_t to = chunks[rng.below(uint32_t(chunks.size()))].at;
            std::vector<uint8_t> copy(buf.begin() + c.at, buf.begin() + c.end);
            buf.insert(buf.begin() + to, copy.begin(), copy.end());
            break;
        }
        case 3: {  // a chunk less
            const chunk_span &c = chunks[rng.below(uint32_t(chunks.size()))];
            buf.erase(buf.begin() + c.at, buf.begin() + c.end);
            break;
        }
        case 4: {  // two neighbours swapped
            if (chunks.size() < 2) break;
            size_t i = rng.below(uint32_t(chunks.size() - 1));
            std::vector<uint8_t> first(buf.begin() + chunks[i].at, buf.begin() + chunks[i].end);
            buf.erase(buf.begin() + chunks[i].at, buf.begin() + chunks[i].end);
            size_t second_end = chunks[i + 1].end - first.size();
            buf.insert(buf.begin() + second_end, first.begin(), first.end());
            break;
        }
        case 5: {  // another code in the same frame
            const chunk_span &c = chunks[rng.below(uint32_t(chunks.size()))];
            std::memcpy(buf.data() + c.at + 4, k_codes[rng.below(5)], 4);
            break;
        }
        case 6: {  // a size field that lies
            const chunk_span &c = chunks[rng.below(uint32_t(chunks.size()))];
            uint32_t value = k_sizes[rng.below(sizeof k_sizes / sizeof k_sizes[0])];
            if (rng.below(2)) value = load_u32le(buf.data() + c.at) + rng.below(9) - 4;
            store_u32le(buf.data() + c.at, value);
            break;
        }
        case 7: {  // a format field with a telling value
            for (const chunk_span &c : chunks) {
                if (!c.complete || std::memcmp(buf.data() + c.at + 4, "VFMT", 4) != 0) continue;
                if (c.end - c.at < 12 + 18) break;
                uint8_t *p = buf.data() + c.at + 8;
                switch (rng.below(4)) {
                    case 0:
                        store_u32le(p + 2 + 4 * rng.below(3),
                                    k_counts[rng.below(sizeof k_counts / sizeof k_counts[0])]);
                        break;
                    case 1: p[14] = uint8_t(rng.below(16)); break;
                    case 2: p[15] = uint8_t(rng.below(6) == 0 ? rng.next() : rng.below(5)); break;
                    default: p[17] = uint8_t(rng.below(3)); break;
                }
                break;
            }
            break;
        }
    }
    if (buf.size() > max_size) buf.resize(max_size);
    if (buf.size() >= 12 && rng.below(16) == 0) std::memcpy(buf.data(), k_signature, 12);
    if (rng.below(8) != 0) fix_crcs(buf.data(), buf.size());
    std::memcpy(data, buf.data(), buf.size());
    return buf.size();
}

}  // namespace odq_fuzz

#endif  // ODQ_FUZZ_CHUNK_MUTATOR_H
