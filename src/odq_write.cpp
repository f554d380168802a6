// The writer: one validated forward pass of signature and chunks through the write callback.
#include "odq.h"

#include <lz4.h>

#include <cstdlib>
#include <cstring>

#include "odq_internal.h"

using odq::fourcc;

// Serialises an instance as signature, VFMT, GRID, DATA, a TEXT for each text node and an empty
// VEND, in that order. odq_write_odq runs its three checks before the first byte goes out, so
// input they refuse leaves the output untouched. The write functions lay out payloads and hand
// them to write_chunk, which frames them and keeps the running crc in the instance, so an instance
// can have one chunk in progress at a time. Bytes leave through odq_fwrite and the instance's
// callback, with no seeking back, so a payload's size must be known before it is sent.
void odq_fwrite(odq_instance *inst, const void *buffer, uint32_t n) {
    ODQ_FAIL_IF(!inst->write_fn, "odq_fwrite",
                "Call to NULL write function. Please check if the ODQ instance is a writer.");
    odq::call_out([&] { return inst->write_fn(inst, const_cast<void *>(buffer), n); });
}

size_t odq_fwrite_default(odq_instance *inst, void *buffer, uint32_t n) {
    return odq::guarded<size_t>(0, [&]() -> size_t {
        if (n == 0) return 0;
        // No bound stream counts as a stream that takes nothing.
        size_t written = inst->file ? std::fwrite(buffer, 1, n, inst->file) : 0;
        ODQ_FAIL_IF(written != n, "odq_fwrite_default", odq::k_msg_write);
        return written;
    });
}

namespace {

// The 64-bit check has to come first: 65536 x 65537 x 1 one-byte voxels are 4295032832 bytes,
// which 32 bits would hold as 65536.
void check_data(odq_instance *inst) {
    // A size past 32 bits would wrap and describe another volume than the one given.
    ODQ_FAIL_IF(odq::volume_nbytes64(inst->resolution, inst->primitive) > UINT32_MAX, "check_data",
                "Size of data exceeds the 4 GiB limit of the format.");
    ODQ_FAIL_IF(inst->voxels_nbytes == 0, "check_data", "Size of data is less than 0.");
    ODQ_FAIL_IF(odq_eval_voxels_nbytes(inst) != inst->voxels_nbytes, "check_data",
                "Size of data does not match the header information.");
    // Found only by the encoder, this would leave a file cut off after its GRID chunk.
    ODQ_FAIL_IF(
        inst->compression == ODQ_COMPRESSION_LZ4 && inst->voxels_nbytes > LZ4_MAX_INPUT_SIZE,
        "check_data", "Size of data exceeds the %u bytes one LZ4 block can hold.",
        unsigned(LZ4_MAX_INPUT_SIZE));
}

void check_grid(odq_instance *inst) {
    const uint32_t *count = inst->voxel_dims_count;
    ODQ_FAIL_IF(count[0] == 0 || count[1] == 0 || count[2] == 0, "check_grid",
                "Missing voxel dimensions.");
    // write_grid loops over these counts, so they must fit the type: a regular grid has one entry
    // per axis, while a rectilinear one of 4 x 3 x 2 voxels has 4, 3 and 2.
    switch (inst->grid_type) {
        case ODQ_GRID_REGULAR:
            ODQ_FAIL_IF(count[0] != 1 || count[1] != 1 || count[2] != 1, "check_grid",
                        "Number of voxel dimensions is not valid for regular grid.");
            break;
        case ODQ_GRID_RECTILINEAR:
            ODQ_FAIL_IF(count[0] != inst->resolution[0] || count[1] != inst->resolution[1] ||
                            count[2] != inst->resolution[2],
                        "check_grid", "Number of voxel dimensions do not match the resolution.");
            break;
        default:
            ODQ_FAIL(LOG_FATAL, "check_grid", "Invalid grid type: %.2x.",
                     unsigned(inst->grid_type));
    }
}

// A file no reader could decode would be lost data.
void check_compression(odq_instance *inst) {
    ODQ_FAIL_IF(!odq::is_known_codec(inst->compression), "check_compression",
                "Invalid compression code: %.2x.", unsigned(inst->compression));
}

// One chunk: header, payload pieces, then the crc over the code and every piece.
struct chunk_piece {
    const void *data;
    uint32_t size;
};

// The size field counts the payload alone: the text "ab" with its code byte has size 3, and the
// chunk takes 4 + 4 + 3 + 4 = 15 bytes.
void write_chunk(odq_instance *inst, uint32_t code, const chunk_piece *pieces, int count) {
    uint64_t size = 0;
    for (int i = 0; i < count; ++i) size += pieces[i].size;
    uint8_t header[8];
    odq_save_u32le(header, uint32_t(size));
    odq_save_u32le(header + 4, code);
    odq_reset_crc32(inst);
    // The crc starts at the code, the second half of the header, so the size field is not covered
    // by it.
    odq_calculate_crc32(inst, header + 4, 4);
    odq_fwrite(inst, header, 8);
    for (int i = 0; i < count; ++i) {
        // An empty piece may carry a null pointer, as a node without text does, so it reaches
        // neither the crc nor the callback.
        if (pieces[i].size == 0) continue;
        odq::update_crc32(inst, static_cast<const uint8_t *>(pieces[i].data), pieces[i].size);
        odq_fwrite(inst, pieces[i].data, pieces[i].size);
    }
    uint8_t crc[4];
    odq_save_u32le(crc, inst->crc);
    odq_fwrite(inst, crc, 4);
}

void write_vfmt(odq_instance *inst) {
    uint8_t payload[18] = {};
    payload[0] = inst->version_major;
    payload[1] = inst->version_minor;
    odq_save_u32le(payload + 2, inst->resolution[0]);
    odq_save_u32le(payload + 6, inst->resolution[1]);
    odq_save_u32le(payload + 10, inst->resolution[2]);
    // Low byte first, like the other numbers: 0x0104 goes out as 04 01.
    payload[14] = uint8_t(inst->primitive);
    payload[15] = uint8_t(inst->primitive >> 8);
    payload[16] = inst->extra;
    payload[17] = inst->compression;
    chunk_piece piece = {payload, sizeof payload};
    write_chunk(inst, fourcc("VFMT"), &piece, 1);
}

void write_grid(odq_instance *inst) {
    uint8_t head[14];
    head[0] = inst->grid_type;
    head[1] = uint8_t(inst->grid_unit);
    for (int axis = 0; axis < 3; ++axis) {
        uint32_t bits;
        // Takes the float's bits unchanged, so that odq_save_u32le can put them in file order.
        std::memcpy(&bits, &inst->grid_origin[axis], 4);
        odq_save_u32le(head + 2 + 4 * axis, bits);
    }
    // The arrays go out little-endian whatever the host's order.
    odq::heap_bytes arrays(static_cast<uint8_t *>(std::malloc(inst->grid_buffer_size + 1)));
    ODQ_REPORT_IF(!arrays, odq::k_write_no_memory);
    uint8_t *out = arrays.get();
    for (int axis = 0; axis < 3; ++axis) {
        for (uint32_t i = 0; i < inst->voxel_dims_count[axis]; ++i, out += 4) {
            uint32_t bits;
            std::memcpy(&bits, &inst->voxel_dims[axis][i], 4);
            odq_save_u32le(out, bits);
        }
    }
    // out ran on across the axes, so the x, y and z entries lie back to back and its distance from
    // the start is the size.
    chunk_piece pieces[2] = {{head, sizeof head}, {arrays.get(), uint32_t(out - arrays.get())}};
    write_chunk(inst, fourcc("GRID"), pieces, 2);
}

void write_data(odq_instance *inst) {
    uint32_t size = 0;
    odq::progress report(inst);
    odq::heap_bytes payload = odq::encode_payload(inst, &size, report);
    chunk_piece piece = {payload.get(), size};
    write_chunk(inst, fourcc("DATA"), &piece, 1);
}

void write_texts(odq_instance *inst) {
    for (const odq_text *node = inst->texts; node; node = node->next) {
        // The file holds only the low byte of the code: 0x0D01 is stored as 01.
        uint8_t code = uint8_t(node->code);
        size_t len = node->text ? std::strlen(node->text) : 0;
        // The code byte shares the 32-bit size with the text, so the longest text is UINT32_MAX -
        // 1 bytes.
        ODQ_FAIL_IF(len >= UINT32_MAX, "odq_write_odq", "Text field %.4x is too long.",
                    unsigned(node->code));
        chunk_piece pieces[2] = {{&code, 1}, {node->text, uint32_t(len)}};
        write_chunk(inst, fourcc("TEXT"), pieces, 2);
    }
}

}  // namespace

void odq_write_odq(odq_instance *inst) {
    odq::guarded([&] {
        check_data(inst);
        check_grid(inst);
        check_compression(inst);
        odq_fwrite(inst, ODQ_FILE_SIG, sizeof ODQ_FILE_SIG);
        write_vfmt(inst);
        write_grid(inst);
        write_data(inst);
        write_texts(inst);
        write_chunk(inst, fourcc("VEND"), nullptr, 0);
        // A full disk must show here, not in a close whose result nobody sees.
        ODQ_FAIL_IF(inst->file && std::fflush(inst->file) != 0, "odq_write_odq", odq::k_msg_write);
    });
}
