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

#include "kit/chunk_kit.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace odq_fuzz {

using odq_kit::chunk_at;
using odq_kit::load_u32le;
using odq_kit::store_u32le;

// Chunks past this many are left as they are: a file of many tiny chunks would make every
// mutation slow.
constexpr size_t k_most_chunks = 4096;

// The kit's CRC gives the same value, but runs instrumented here, on every mutation and over the
// whole input; liblzma's is not, and these frames only need to be right, not to check anything.
inline uint32_t lzma_frame_crc(const uint8_t *code, const uint8_t *payload, size_t size) {
    uint32_t crc = lzma_crc32(code, 4, 0xFFFFFFFFu);
    return size ? lzma_crc32(payload, size, crc) : crc;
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
    std::vector<chunk_at> chunks = odq_kit::list_chunks(buf.data(), buf.size(), k_most_chunks);
    switch (chunks.empty() ? 0 : rng.below(8)) {
        case 0: {  // bytes anywhere
            buf.resize(max_size);
            buf.resize(LLVMFuzzerMutate(buf.data(), size, max_size));
            break;
        }
        case 1: {  // one payload, re-sized, with its size field following
            const chunk_at &c = chunks[rng.below(uint32_t(chunks.size()))];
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
            const chunk_at &c = chunks[rng.below(uint32_t(chunks.size()))];
            if (size + (c.end - c.at) > max_size) break;
            size_t to = chunks[rng.below(uint32_t(chunks.size()))].at;
            std::vector<uint8_t> copy(buf.begin() + c.at, buf.begin() + c.end);
            buf.insert(buf.begin() + to, copy.begin(), copy.end());
            break;
        }
        case 3: {  // a chunk less
            const chunk_at &c = chunks[rng.below(uint32_t(chunks.size()))];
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
            const chunk_at &c = chunks[rng.below(uint32_t(chunks.size()))];
            std::memcpy(buf.data() + c.at + 4, k_codes[rng.below(5)], 4);
            break;
        }
        case 6: {  // a size field that lies
            const chunk_at &c = chunks[rng.below(uint32_t(chunks.size()))];
            uint32_t value = k_sizes[rng.below(sizeof k_sizes / sizeof k_sizes[0])];
            if (rng.below(2)) value = load_u32le(buf.data() + c.at) + rng.below(9) - 4;
            store_u32le(buf.data() + c.at, value);
            break;
        }
        case 7: {  // a format field with a telling value
            for (const chunk_at &c : chunks) {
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
    if (buf.size() >= 12 && rng.below(16) == 0) std::memcpy(buf.data(), odq_kit::k_signature, 12);
    if (rng.below(8) != 0)
        odq_kit::refresh_crcs(buf.data(), buf.size(), k_most_chunks, lzma_frame_crc);
    std::memcpy(data, buf.data(), buf.size());
    return buf.size();
}

}  // namespace odq_fuzz

#endif  // ODQ_FUZZ_CHUNK_MUTATOR_H
