// The chunk CRC: the accumulator of the exported API and the parallel update of large payloads.
// zlib's crc32 gives the values liblzma's does from the same previous value, at about twice
// its speed on large buffers, and combines pieces' CRCs.
#include "odq.h"

#include <zlib.h>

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
        job.crcs[i] = uint32_t(crc32_z(0, job.data + size_t(i) * job.piece, job.length(i)));
    return nullptr;
}

}  // namespace

void odq_reset_crc32(odq_instance *inst) { inst->crc = 0xFFFFFFFFu; }

uint32_t odq_calculate_crc32(odq_instance *inst, const uint8_t *data, uint32_t size) {
    // zlib gives 0 for a null buffer of any length, where nothing must change the CRC.
    if (size) inst->crc = uint32_t(crc32_z(inst->crc, data, size));
    return inst->crc;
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
    for (uint32_t i = 0; i < count; ++i)
        crc = uint32_t(crc32_combine64(crc, crcs[i], job.length(i)));
    inst->crc = crc;
}
