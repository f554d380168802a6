// The four readers: one chunk loop, four handlers, and what each reader does with each code.
#include "odq.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "odq_internal.h"

using odq::fourcc;

void odq_fread(odq_instance *inst, void *buffer, uint32_t n) {
    ODQ_FAIL_IF(!inst->read_fn, "odq_fread",
                "Call to NULL read function. Please check if the ODQ instance is a reader.");
    odq::call_out([&] { return inst->read_fn(inst, buffer, n); });
}

size_t odq_fread_default(odq_instance *inst, void *buffer, uint32_t n) {
    return odq::guarded<size_t>(0, [&]() -> size_t {
        if (n == 0) return 0;
        // No bound stream counts as a stream that ends at once.
        size_t got = inst->file ? std::fread(buffer, 1, n, inst->file) : 0;
        ODQ_REPORT_IF(got != n, odq::k_read_failed);
        return got;
    });
}

namespace {

enum class reader { full, info, voxels, slab };

// The readers into a caller's buffer take only the format and the voxels.
bool reads_voxels_only(reader kind) { return kind == reader::voxels || kind == reader::slab; }

constexpr uint32_t k_vfmt_nbytes = 18;
constexpr uint32_t k_grid_head_nbytes = 14;
// Larger payloads are first checked against what the stream holds, or, on a stream that
// cannot tell, grown as their bytes arrive: a short file never costs a large allocation.
constexpr uint32_t k_unchecked_max = 1u << 16;

// What the caller sized its buffer from: the format the instance held when the voxels reader
// was called.
struct held_format {
    bool held;
    uint32_t resolution[3];
    uint32_t nbytes;
    uint16_t primitive;
    uint8_t extra, compression;
};

// The slices a slab read asks for.
struct slab_range {
    uint32_t z_begin, z_count;
};

struct read_state {
    reader kind;
    uint8_t *target;  // the caller's destination, never the instance's
    held_format expected;
    slab_range slab;
    bool seen_data;
    odq_text **text_tail;  // where the next TEXT node goes, so many fields cost no rescans
    odq::progress report;  // of the voxels' decoding
};

const char *reader_name(reader kind) {
    switch (kind) {
        case reader::full:
            return "odq_read_odq";
        case reader::info:
            return "odq_read_info";
        case reader::slab:
            return "odq_read_slab";
        case reader::voxels:
            break;
    }
    return "odq_read_voxels_to";
}

// Bytes left after the current position, or false when the stream cannot tell.
bool bytes_left(FILE *file, uint64_t *left) {
    if (!file) return false;
    off_t here = ftello(file);
    if (here < 0 || fseeko(file, 0, SEEK_END) != 0) return false;
    off_t end = ftello(file);
    ODQ_REPORT_IF(fseeko(file, here, SEEK_SET) != 0, odq::k_seek_failed);
    *left = end > here ? uint64_t(end - here) : 0;
    return true;
}

// Reads a payload of size bytes, refusing a size the stream cannot hold before allocating it.
odq::heap_bytes read_payload(odq_instance *inst, uint32_t size) {
    uint64_t left = 0;
    bool known = size > k_unchecked_max && bytes_left(inst->file, &left);
    if (size <= k_unchecked_max || known) {
        ODQ_REPORT_IF(known && uint64_t(size) + 4 > left, odq::k_read_failed);
        odq::heap_bytes payload(odq::allocate_large(size, false));
        ODQ_REPORT_IF(!payload, odq::k_alloc_failed);
        odq_fread(inst, payload.get(), size);
        return payload;
    }
    odq::heap_bytes payload;
    uint64_t have = 0, capacity = 0;
    while (have < size) {
        if (have == capacity) {
            uint64_t grown = capacity ? capacity * 2 : k_unchecked_max;
            if (grown > size) grown = size;
            auto *p = static_cast<uint8_t *>(std::realloc(payload.get(), size_t(grown)));
            ODQ_REPORT_IF(!p, odq::k_alloc_failed);
            (void)payload.release();
            payload.reset(p);
            capacity = grown;
        }
        odq_fread(inst, payload.get() + have, uint32_t(capacity - have));
        have = capacity;
    }
    return payload;
}

void odq_read_file_sig(odq_instance *inst) {
    uint8_t sig[12];
    odq_fread(inst, sig, sizeof sig);
    ODQ_FAIL_IF(std::memcmp(sig, ODQ_FILE_SIG, sizeof sig) != 0, "odq_read_file_sig",
                "Not an ODQ file.");
}

void odq_read_chunk_end(odq_instance *inst) {
    uint8_t stored[4], expected[4];
    odq_fread(inst, stored, 4);
    odq_save_u32le(expected, inst->crc);
    ODQ_FAIL_IF(std::memcmp(stored, expected, 4) != 0, "odq_read_chunk_end",
                "CRC failed. Possibly file corruption.");
}

// Moves forward by count bytes; a stream that cannot seek is read and the bytes dropped.
void skip_bytes(odq_instance *inst, uint64_t count) {
    ODQ_REPORT_IF(!inst->file, odq::k_read_failed);
    if (fseeko(inst->file, off_t(count), SEEK_CUR) == 0) return;
    ODQ_REPORT_IF(errno != ESPIPE, odq::k_seek_failed);
    uint8_t sink[65536];
    while (count > 0) {
        uint32_t piece = count < sizeof sink ? uint32_t(count) : uint32_t(sizeof sink);
        odq_fread(inst, sink, piece);
        count -= piece;
    }
}

void rewind_stream(odq_instance *inst) {
    ODQ_REPORT_IF(!inst->file || fseeko(inst->file, 0, SEEK_SET) != 0, odq::k_seek_failed);
}

// Payload and crc of a handled chunk; the crc covers code and payload, so it is tested
// before any payload byte is interpreted.
odq::heap_bytes read_checked_payload(odq_instance *inst, uint32_t size) {
    odq::heap_bytes payload = read_payload(inst, size);
    if (size) odq::update_crc32(inst, payload.get(), size);
    odq_read_chunk_end(inst);
    return payload;
}

float load_f32le(const uint8_t *p) {
    uint32_t bits = odq::load_u32le(p);
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

void odq_handle_VFMT_chunk(odq_instance *inst, uint32_t size, const read_state &state) {
    odq::heap_bytes payload = read_checked_payload(inst, size);
    const uint8_t *p = payload.get();
    ODQ_FAIL_IF(size < k_vfmt_nbytes, "odq_handle_VFMT_chunk",
                "The VFMT chunk is too short: %u bytes.", size);
    // The voxel data was decoded against the format before it; a later one would describe
    // another buffer than the one filled.
    ODQ_FAIL_IF(state.seen_data, "odq_handle_VFMT_chunk",
                "A VFMT chunk after the DATA chunk is not allowed.");
    ODQ_FAIL_IF(p[0] != 0 || p[1] != 7, "odq_handle_VFMT_chunk",
                "The file was created in an incompatible version: v%d.%d (currently v%d.%d).", p[0],
                p[1], 0, 7);
    uint32_t resolution[3] = {odq::load_u32le(p + 2), odq::load_u32le(p + 6),
                              odq::load_u32le(p + 10)};
    uint16_t primitive = uint16_t(p[14] | p[15] << 8);
    ODQ_FAIL_IF(odq::volume_nbytes64(resolution, primitive) > UINT32_MAX, "odq_handle_VFMT_chunk",
                "The volume's byte size exceeds the 4 GiB limit of the format.");
    std::memcpy(inst->resolution, resolution, sizeof resolution);
    inst->primitive = primitive;
    inst->extra = p[16];
    inst->compression = p[17];
    inst->voxels_nbytes = odq_eval_voxels_nbytes(inst);
}

void odq_handle_GRID_chunk(odq_instance *inst, uint32_t size) {
    odq::heap_bytes payload = read_checked_payload(inst, size);
    const uint8_t *p = payload.get();
    ODQ_FAIL_IF(size < k_grid_head_nbytes, "odq_handle_GRID_chunk",
                "The GRID chunk is too short: %u bytes.", size);
    uint8_t type = p[0];
    uint32_t count[3] = {0, 0, 0};
    if (type == ODQ_GRID_REGULAR) {
        count[0] = count[1] = count[2] = 1;
    } else if (type == ODQ_GRID_RECTILINEAR) {
        std::memcpy(count, inst->resolution, sizeof count);
    }
    // In 64 bits, so that a huge resolution cannot wrap to a short length.
    uint64_t nbytes = 4 * (uint64_t(count[0]) + count[1] + count[2]);
    ODQ_FAIL_IF(size - k_grid_head_nbytes < nbytes, "odq_handle_GRID_chunk",
                "The GRID chunk is too short for its grid: %u bytes.", size);
    inst->grid_type = type;
    inst->grid_unit = int8_t(p[1]);
    for (int axis = 0; axis < 3; ++axis) inst->grid_origin[axis] = load_f32le(p + 2 + 4 * axis);
    // The old arrays go with the old buffer, even when no new one can be had.
    for (int axis = 0; axis < 3; ++axis) {
        inst->voxel_dims[axis] = nullptr;
        inst->voxel_dims_count[axis] = 0;
    }
    odq_alloc(inst, &inst->grid_buffer, size - k_grid_head_nbytes);
    // A grid type without arrays leaves no counts: none could be backed by this buffer.
    auto *floats = reinterpret_cast<float *>(inst->grid_buffer);
    const uint8_t *src = p + k_grid_head_nbytes;
    size_t offset = 0;
    for (int axis = 0; axis < 3; ++axis) {
        inst->voxel_dims[axis] = floats + offset;
        inst->voxel_dims_count[axis] = count[axis];
        for (uint32_t i = 0; i < count[axis]; ++i, ++offset)
            floats[offset] = load_f32le(src + 4 * offset);
    }
}

// Another process may have rewritten the file since the caller sized its buffer. Judged by
// the format in force at the DATA chunk, as a file may replace its format before it; the
// instance keeps the format the caller knows.
void check_unchanged(odq_instance *inst, const held_format &expected, const char *func) {
    if (!expected.held) return;
    if (inst->voxels_nbytes == expected.nbytes &&
        std::memcmp(inst->resolution, expected.resolution, sizeof expected.resolution) == 0)
        return;
    std::memcpy(inst->resolution, expected.resolution, sizeof expected.resolution);
    inst->voxels_nbytes = expected.nbytes;
    inst->primitive = expected.primitive;
    inst->extra = expected.extra;
    inst->compression = expected.compression;
    ODQ_FAIL(LOG_FATAL, func, "The file changed since its description was read.");
}

void check_slab(slab_range slab, uint32_t slices) {
    uint64_t end = uint64_t(slab.z_begin) + slab.z_count;
    ODQ_FAIL_IF(end > slices, "odq_read_slab",
                "Slices %u to %llu are past the volume's last slice (it has %u).", slab.z_begin,
                static_cast<unsigned long long>(end - 1), slices);
}

// The bytes of the volume a slab covers, judged by the format in force; refused before the
// payload is read.
void slab_bytes(const odq_instance *inst, slab_range slab, size_t *lo, size_t *hi) {
    uint32_t slices = inst->resolution[2];
    check_slab(slab, slices);
    // The byte size is the product of the resolution and the voxel size, so it divides.
    size_t slice_nbytes = inst->voxels_nbytes / slices;
    *lo = slice_nbytes * slab.z_begin;
    *hi = *lo + slice_nbytes * slab.z_count;
}

void odq_handle_DATA_chunk(odq_instance *inst, uint32_t size, read_state &state) {
    if (reads_voxels_only(state.kind))
        check_unchanged(inst, state.expected, reader_name(state.kind));
    size_t lo = 0, hi = 0;
    if (state.kind == reader::slab) slab_bytes(inst, state.slab, &lo, &hi);
    odq::heap_bytes payload = read_checked_payload(inst, size);
    // Voxels nobody can decode would read as zeros.
    ODQ_FAIL_IF(!odq::is_known_codec(inst->compression), "odq_handle_DATA_chunk",
                "Unknown compression code: %.2x.", unsigned(inst->compression));
    if (state.kind == reader::slab) {
        odq::decode_slab(inst, payload.get(), size, lo, hi, state.target, state.report);
        return;
    }
    uint8_t *dst = state.target;
    if (state.kind == reader::full) {
        // Both decoders fill every byte or fail, so the block needs no zero fill (liblz4's
        // whole-block decoder writes the bytes of a match of offset 0 too, unlike its
        // partial one).
        odq_dealloc(inst, &inst->voxels);
        inst->voxels = odq::allocate_large(inst->voxels_nbytes, false);
        ODQ_REPORT_IF(!inst->voxels, odq::k_alloc_failed);
        dst = inst->voxels;
    }
    odq::decode_payload(inst, payload.get(), size, dst, state.report);
}

void odq_handle_TEXT_chunk(odq_instance *inst, uint32_t size, read_state &state) {
    odq::heap_bytes payload = read_checked_payload(inst, size);
    ODQ_FAIL_IF(size == 0, "odq_handle_TEXT_chunk", "The TEXT chunk is empty.");
    odq_text *node = odq_text_create();
    ODQ_FAIL_IF(!node, "odq_handle_TEXT_chunk", odq::k_msg_alloc);
    uint8_t *p = payload.release();
    node->code = 0x0D00 | p[0];
    // The payload buffer becomes the text: the code byte's place holds the terminator.
    std::memmove(p, p + 1, size - 1);
    p[size - 1] = '\0';
    node->text = reinterpret_cast<char *>(p);
    *state.text_tail = node;
    state.text_tail = &node->next;
}

void read_chunks(odq_instance *inst, reader kind, uint8_t *target = nullptr,
                 const held_format &expected = {}, slab_range slab = {}) {
    read_state state = {kind, target, expected, slab, false, &inst->texts, odq::progress(inst)};
    while (*state.text_tail) state.text_tail = &(*state.text_tail)->next;
    for (;;) {
        uint8_t header[8];
        odq_fread(inst, header, 8);
        uint32_t size = odq::load_u32le(header);
        uint32_t code = odq::load_u32le(header + 4);
        odq_reset_crc32(inst);
        odq_calculate_crc32(inst, header + 4, 4);
        bool handled = false;
        switch (code) {
            case fourcc("VFMT"):
                odq_handle_VFMT_chunk(inst, size, state);
                handled = true;
                break;
            case fourcc("GRID"):
                if (!reads_voxels_only(kind)) {
                    odq_handle_GRID_chunk(inst, size);
                    handled = true;
                }
                break;
            case fourcc("DATA"):
                if (kind != reader::info) {
                    odq_handle_DATA_chunk(inst, size, state);
                    handled = true;
                }
                state.seen_data = true;
                break;
            case fourcc("TEXT"):
                if (!reads_voxels_only(kind)) {
                    odq_handle_TEXT_chunk(inst, size, state);
                    handled = true;
                }
                break;
            case fourcc("VEND"):
                // VEND has no payload whatever its size says: the next 4 bytes are its crc.
                odq_read_chunk_end(inst);
                // A damaged code turns DATA into an unknown chunk; zeros are not the voxels.
                ODQ_FAIL_IF(kind != reader::info && !state.seen_data, reader_name(kind),
                            "The file has no DATA chunk.");
                return;
            default:
                if (kind == reader::full) {
                    // Escaped here as the log writer would, so that a NUL cannot cut it short.
                    char shown[4 * odq::k_escaped_width + 1];
                    odq::escape_controls(header + 4, 4, shown);
                    log_event(LOG_WARN, "odq_read_odq", "Unknown chunk code: %s", shown);
                }
                break;
        }
        if (!handled) skip_bytes(inst, uint64_t(size) + 4);
    }
}

// A reader that has described a file holds a resolution or a byte size; a new one holds
// neither, and its caller sized the buffer from somewhere else.
held_format held_description(const odq_instance *inst) {
    held_format held = {false,
                        {inst->resolution[0], inst->resolution[1], inst->resolution[2]},
                        inst->voxels_nbytes,
                        inst->primitive,
                        inst->extra,
                        inst->compression};
    held.held = held.nbytes != 0 || held.resolution[0] || held.resolution[1] || held.resolution[2];
    return held;
}

// Voxels held from before a read that failed may no longer match the description; the voxels
// reader never keeps a buffer of its own.
void drop_voxels(odq_instance *inst) { odq_dealloc(inst, &inst->voxels); }

}  // namespace

void odq_read_odq(odq_instance *inst) {
    if (!inst) return;
    odq::guarded([&] {
        odq::on_unwind failed([inst] { drop_voxels(inst); });
        odq_read_file_sig(inst);
        // Each read describes exactly its own file, even on a reader reused for another; what
        // is not one (or an instance that cannot read) keeps what it held.
        odq::clear_description(inst);
        read_chunks(inst, reader::full);
        failed.complete();
    });
}

void odq_read_info(odq_instance *inst) {
    if (!inst) return;
    odq::guarded([&] {
        odq::on_unwind failed([inst] { drop_voxels(inst); });
        odq_read_file_sig(inst);
        odq::clear_description(inst);
        read_chunks(inst, reader::info);
        rewind_stream(inst);
        failed.complete();
    });
}

namespace {

// The readers into a caller's buffer. A buffer the instance owned is released after the read,
// unless the caller handed (part of) it back as the target; judged against the size it had
// when it was handed in.
void read_into(odq_instance *inst, void *dst, reader kind, slab_range slab = {}) {
    auto at = reinterpret_cast<uintptr_t>(dst), begin = reinterpret_cast<uintptr_t>(inst->voxels);
    bool target_is_owned = inst->voxels && at >= begin && at - begin <= inst->voxels_nbytes;
    odq::on_unwind failed([&] {
        if (!target_is_owned) drop_voxels(inst);
    });
    odq_read_file_sig(inst);
    read_chunks(inst, kind, static_cast<uint8_t *>(dst), held_description(inst), slab);
    if (!target_is_owned) drop_voxels(inst);
    rewind_stream(inst);
    failed.complete();
}

}  // namespace

void odq_read_voxels_to(odq_instance *inst, void *dst) {
    if (!inst) return;
    odq::guarded([&] { read_into(inst, dst, reader::voxels); });
}

void odq_read_slab(odq_instance *inst, uint32_t z_begin, uint32_t z_count, void *dst) {
    if (!inst) return;
    odq::guarded([&] {
        // Refused before the stream is touched where the instance can tell, so that a viewer
        // asking for a slice too many can go on reading.
        ODQ_FAIL_IF(z_count == 0, "odq_read_slab", "The slab has no slices.");
        if (held_description(inst).held) check_slab({z_begin, z_count}, inst->resolution[2]);
        read_into(inst, dst, reader::slab, {z_begin, z_count});
    });
}
