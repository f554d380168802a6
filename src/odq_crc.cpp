// The chunk CRC: the accumulator of the exported API, its combination, and the parallel update
// of large payloads.
#include "odq.h"

#include <lzma.h>

#include <atomic>

#include "odq_internal.h"

namespace {

constexpr uint32_t k_crc_piece_min = 1u << 20;
constexpr uint32_t k_crc_pieces_max = 256;

struct crc_job {
    const uint8_t *data;
    uint32_t size;
    uint32_t piece;
    uint32_t count;
    uint32_t *crcs;
    std::atomic<uint32_t> next;

    uint32_t length(uint32_t i) const { return i + 1 < count ? piece : size - i * piece; }
};

void *crc_worker(void *arg) {
    crc_job &job = *static_cast<crc_job *>(arg);
    for (uint32_t i; (i = job.next.fetch_add(1)) < job.count;)
        job.crcs[i] = lzma_crc32(job.data + size_t(i) * job.piece, job.length(i), 0);
    return nullptr;
}

// Product of two polynomials modulo the CRC-32 polynomial, in the CRC's bit-reflected form
// (bit 31 holds x^0).
uint32_t gf2_multiply(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t bit = 0x80000000u; bit; bit >>= 1) {
        if (a & bit) product ^= b;
        b = (b & 1) ? (b >> 1) ^ 0xEDB88320u : b >> 1;
    }
    return product;
}

}  // namespace

void odq_reset_crc32(odq_instance *inst) { inst->crc = 0xFFFFFFFFu; }

uint32_t odq_calculate_crc32(odq_instance *inst, const uint8_t *data, uint32_t size) {
    inst->crc = lzma_crc32(data, size, inst->crc);
    return inst->crc;
}

// The register after B is the register after A advanced over len_b zero bytes (a product
// with x^(8 len_b)), plus what B alone contributes, which is crc(B); the complements at both
// ends cancel in that sum.
uint32_t odq::crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t len_b) {
    uint32_t shift = 0x80000000u, square = 0x00800000u;  // x^0 and x^8
    for (; len_b; len_b >>= 1) {
        if (len_b & 1) shift = gf2_multiply(shift, square);
        square = gf2_multiply(square, square);
    }
    return gf2_multiply(crc_a, shift) ^ crc_b;
}

void odq::update_crc32(odq_instance *inst, const uint8_t *data, uint32_t size) {
    unsigned workers = inst->threads == 1 ? 1 : resolve_threads(inst->threads);
    uint32_t count = size / k_crc_piece_min;
    if (count > workers) count = workers;
    if (count > k_crc_pieces_max) count = k_crc_pieces_max;
    if (count < 2) {
        odq_calculate_crc32(inst, data, size);
        return;
    }
    uint32_t crcs[k_crc_pieces_max];
    crc_job job{data, size, size / count, count, crcs, {0}};
    run_workers(count, crc_worker, &job);
    uint32_t crc = inst->crc;
    for (uint32_t i = 0; i < count; ++i) crc = crc32_combine(crc, crcs[i], job.length(i));
    inst->crc = crc;
}
