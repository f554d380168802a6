// Instances: creation, destruction, owned buffers, and volume byte sizes.
#include "odq.h"

#include <cstdlib>
#include <cstring>

#include "odq_internal.h"

// Creates and destroys instances, manages the heap buffers they own and works out byte sizes.
// Writers and readers are built by one routine that zeroes a record, resets its description and
// then installs the default stream function for the mode. The description reset and the destructor
// release the same three things: voxels, grid buffer and text list.
const uint8_t ODQ_FILE_SIG[12] = {0x83, 'O', 'D', 'Q', ' ', 'F', 'O', 'R', 'M', 'A', 'T', 0x00};

namespace {

void free_texts(odq_text **head) {
    for (odq_text *node = *head; node;) {
        // The link is read before the node that holds it is freed.
        odq_text *next = node->next;
        std::free(node->text);
        std::free(node);
        node = next;
    }
    *head = nullptr;
}

odq_instance *create_instance(uint32_t mode) {
    // The zero fill is needed: clear_description frees the grid buffer, voxels and texts it finds,
    // so those pointers must start out null.
    auto *record =
        static_cast<odq::instance_record *>(std::calloc(1, sizeof(odq::instance_record)));
    odq_instance *inst = record ? &record->pub : nullptr;
    ODQ_FAIL_IF(!inst, mode == ODQ_MODE_WRITE ? "odq_create_writer" : "odq_create_reader",
                odq::k_msg_alloc);
    inst->version_minor = 7;
    inst->mode = mode;
    inst->crc = 0xFFFFFFFFu;
    odq::clear_description(inst);
    // One thread keeps encode_payload and decode_payload on their serial paths; other values make
    // them try segments first.
    inst->threads = 1;
    if (mode == ODQ_MODE_WRITE)
        inst->write_fn = odq_fwrite_default;
    else
        inst->read_fn = odq_fread_default;
    return inst;
}

}  // namespace

// Mode, crc, thread count and stream functions survive the reset.
void odq::clear_description(odq_instance *inst) {
    std::memset(inst->resolution, 0, sizeof inst->resolution);
    inst->primitive = 0;
    inst->extra = 0;
    inst->compression = ODQ_COMPRESSION_LZMA;
    inst->grid_type = ODQ_GRID_REGULAR;
    inst->grid_unit = 0;
    inst->grid_origin[0] = inst->grid_origin[1] = inst->grid_origin[2] = 0.0f;
    odq_dealloc(inst, &inst->grid_buffer);
    inst->grid_buffer_size = 0;
    for (int axis = 0; axis < 3; ++axis) {
        // Dropped without a free, here and in odq_destroy alike, so a block held only by these
        // pointers would leak.
        inst->voxel_dims[axis] = nullptr;
        inst->voxel_dims_count[axis] = 0;
    }
    odq_dealloc(inst, &inst->voxels);
    inst->voxels_nbytes = 0;
    free_texts(&inst->texts);
}

odq_instance *odq_create_writer(void) {
    return odq::guarded<odq_instance *>(nullptr, [] { return create_instance(ODQ_MODE_WRITE); });
}

odq_instance *odq_create_reader(void) {
    return odq::guarded<odq_instance *>(nullptr, [] { return create_instance(ODQ_MODE_READ); });
}

// The handle itself must not be null. It is nulled at the end, so a second call through it does
// nothing.
void odq_destroy(odq_instance **handle) {
    odq_instance *inst = *handle;
    if (!inst) return;
    std::free(inst->voxels);
    std::free(inst->grid_buffer);
    free_texts(&inst->texts);
    // Whoever opened it, the bound stream goes with the instance.
    if (inst->file) std::fclose(inst->file);
    // The instance is a member of a larger record, and that record is the block calloc returned.
    std::free(odq::record_of(inst));
    *handle = nullptr;
}

uint8_t *odq_alloc(odq_instance *, uint8_t **slot, uint32_t size) {
    return odq::guarded<uint8_t *>(nullptr, [&] {
        // The old block goes first, so its contents are lost even if the new allocation fails,
        // which leaves the slot null.
        std::free(*slot);
        // One byte at least, so that an empty buffer is still a distinct, non-null block.
        *slot = odq::allocate_large(size, true);
        ODQ_REPORT_IF(!*slot, odq::k_alloc_failed);
        return *slot;
    });
}

void odq_dealloc(odq_instance *, uint8_t **slot) {
    if (!*slot) return;
    std::free(*slot);
    *slot = nullptr;
}

// Shifts fix the byte order on any host: 0x11223344 is stored as 44 33 22 11.
void odq_save_u32le(uint8_t *out, uint32_t value) {
    out[0] = uint8_t(value);
    out[1] = uint8_t(value >> 8);
    out[2] = uint8_t(value >> 16);
    out[3] = uint8_t(value >> 24);
}

uint32_t odq_sizeof(uint32_t primitive) {
    uint32_t bytes = odq::primitive_nbytes(primitive);
    if (bytes == 0)
        log_event(LOG_ERROR, odq::k_invalid_primitive.func, odq::k_invalid_primitive.message,
                  primitive);
    return bytes;
}

// A zero axis or unknown primitive is logged, and the product then comes out as 0. A 4 by 3 by 2
// volume of 2-byte voxels gives 48.
uint32_t odq_eval_voxels_nbytes(odq_instance *inst) {
    uint32_t x = inst->resolution[0], y = inst->resolution[1], z = inst->resolution[2];
    if (x == 0 || y == 0 || z == 0)
        log_event(LOG_ERROR, "odq_eval_voxels_nbytes", "Invalid resolution: %d, %d, %d", int(x),
                  int(y), int(z));
    uint32_t bytes = odq::primitive_nbytes(inst->primitive);
    if (bytes == 0)
        log_event(LOG_ERROR, odq::k_invalid_primitive.func, odq::k_invalid_primitive.message,
                  unsigned(inst->primitive));
    return x * y * bytes * z;
}
