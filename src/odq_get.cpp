// Getters of the volume description.
#include "odq.h"

#include "odq_internal.h"

// Reads the volume description back out of an instance without changing it. Scalars are copied
// out, while voxels, grid arrays and texts are returned as pointers to storage the instance holds,
// so callers must not free them or use them after the instance is destroyed.
void odq_get_volumetric_format(odq_instance *inst, uint32_t *x, uint32_t *y, uint32_t *z,
                               uint32_t *primitive, uint32_t *extra) {
    *x = inst->resolution[0];
    *y = inst->resolution[1];
    *z = inst->resolution[2];
    *primitive = inst->primitive;
    *extra = inst->extra;
}

int32_t odq_get_compression(odq_instance *inst) { return inst->compression; }

uint8_t *odq_get_voxels(odq_instance *inst) { return inst->voxels; }

uint8_t *odq_get_voxel_at(odq_instance *inst, uint32_t x, uint32_t y, uint32_t z) {
    if (!inst->voxels) return nullptr;
    // x varies fastest, then y, then z. With resolution 4 x 3 in x and y, voxel (1, 2, 1) has
    // index (1 * 3 + 2) * 4 + 1 = 21, or byte offset 42 at 2 bytes each. Coordinates are not
    // checked against the resolution.
    uint32_t index = (z * inst->resolution[1] + y) * inst->resolution[0] + x;
    uint32_t bytes = odq_sizeof(inst->primitive);
    return inst->voxels + size_t(index * bytes);
}

int32_t odq_get_grid_type(odq_instance *inst) { return inst->grid_type; }

int32_t odq_get_grid_unit(odq_instance *inst) { return inst->grid_unit; }

void odq_get_grid_origin(odq_instance *inst, float *x, float *y, float *z) {
    *x = inst->grid_origin[0];
    *y = inst->grid_origin[1];
    *z = inst->grid_origin[2];
}

// Gives just the first size of each axis; odq_get_voxel_dims_v gives the full arrays.
void odq_get_voxel_dims(odq_instance *inst, float *dx, float *dy, float *dz) {
    // An axis without sizes (no grid yet, or an empty array) reads as 0.
    float *out[3] = {dx, dy, dz};
    for (int axis = 0; axis < 3; ++axis)
        *out[axis] = inst->voxel_dims_count[axis] && inst->voxel_dims[axis]
                         ? inst->voxel_dims[axis][0]
                         : 0.0f;
}

void odq_get_voxel_dims_v(odq_instance *inst, uint32_t *nx, uint32_t *ny, uint32_t *nz,
                          const float **dx, const float **dy, const float **dz) {
    *nx = inst->voxel_dims_count[0];
    *ny = inst->voxel_dims_count[1];
    *nz = inst->voxel_dims_count[2];
    *dx = inst->voxel_dims[0];
    *dy = inst->voxel_dims[1];
    *dz = inst->voxel_dims[2];
}

// The first node with a matching code wins. A missing code and a node without text both give an
// empty string, so the result is never null.
const char *odq_get_text_value(odq_instance *inst, int32_t code) {
    static const char k_empty[] = "";
    for (const odq_text *node = inst->texts; node; node = node->next)
        if (node->code == code) return node->text ? node->text : k_empty;
    return k_empty;
}

uint32_t odq_get_threads(odq_instance *inst) { return inst->threads; }
