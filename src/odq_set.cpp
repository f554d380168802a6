// Stream binding and the setters of the volume description.
#include "odq.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "odq_internal.h"

namespace {

// A stream that the instance opened itself is closed before any new binding.
void release_own_stream(odq_instance *inst) {
    if (inst->owns_file && inst->file) std::fclose(inst->file);
    inst->file = nullptr;
}

// Replaces the grid with a copy of three arrays. The old buffer goes only after the copy,
// because the arrays may lie inside it.
void install_grid(odq_instance *inst, uint8_t type, uint32_t nx, uint32_t ny, uint32_t nz,
                  const float *dx, const float *dy, const float *dz, const char *func) {
    uint64_t nbytes = 4 * (uint64_t(nx) + ny + nz);
    // The GRID chunk carries the arrays after 14 bytes in a 32-bit payload size.
    ODQ_FAIL_IF(nbytes + 14 > UINT32_MAX, func,
                "Grid too large: %u + %u + %u voxel sizes do not fit in one GRID chunk.", nx, ny,
                nz);
    auto *buffer = static_cast<uint8_t *>(std::malloc(nbytes ? size_t(nbytes) : 1));
    ODQ_FAIL_IF(!buffer, func, odq::k_msg_alloc);
    auto *floats = reinterpret_cast<float *>(buffer);
    if (nx) std::memcpy(floats, dx, 4 * size_t(nx));
    if (ny) std::memcpy(floats + nx, dy, 4 * size_t(ny));
    if (nz) std::memcpy(floats + nx + ny, dz, 4 * size_t(nz));
    std::free(inst->grid_buffer);
    inst->grid_buffer = buffer;
    inst->grid_buffer_size = uint32_t(nbytes);
    inst->grid_type = type;
    inst->voxel_dims[0] = floats;
    inst->voxel_dims[1] = floats + nx;
    inst->voxel_dims[2] = floats + nx + ny;
    inst->voxel_dims_count[0] = nx;
    inst->voxel_dims_count[1] = ny;
    inst->voxel_dims_count[2] = nz;
}

void bind_file(odq_instance *inst, const char *path) {
    release_own_stream(inst);
    if (inst->mode == ODQ_MODE_READ) {
        inst->file = std::fopen(path, "rb");
    } else {
        inst->file = std::fopen(path, "wb");
        // An empty path has no directory to create: its failed open is reported as it is.
        if (!inst->file && path[0] != '\0') {
            int open_errno = errno;
            size_t len = std::strlen(path);
            char *scratch = static_cast<char *>(std::malloc(len + 1));
            ODQ_FAIL_IF(!scratch, "odq_set_file", odq::k_msg_alloc);
            parent_path(scratch, path);
            bool created = create_directories(scratch);
            std::free(scratch);
            if (!created) return;
            errno = open_errno;
            inst->file = std::fopen(path, "wb");
        }
    }
    if (inst->file) {
        inst->owns_file = true;
        return;
    }
    log_event(LOG_ERROR, "odq_set_file", "fopen failed: %s", std::strerror(errno));
}

}  // namespace

void odq_set_file(odq_instance *inst, const char *path) {
    odq::guarded([&] { bind_file(inst, path); });
}

void odq_set_io(odq_instance *inst, FILE *stream) {
    release_own_stream(inst);
    inst->file = stream;
    inst->owns_file = false;
}

void odq_set_volumetric_format(odq_instance *inst, uint32_t x, uint32_t y, uint32_t z,
                               int32_t primitive, int32_t extra) {
    inst->resolution[0] = x;
    inst->resolution[1] = y;
    inst->resolution[2] = z;
    inst->primitive = uint16_t(primitive);
    inst->extra = uint8_t(extra);
}

void odq_set_compression(odq_instance *inst, int32_t code) { inst->compression = uint8_t(code); }

void odq_set_voxels(odq_instance *inst, const void *data) {
    inst->voxels_nbytes = odq_eval_voxels_nbytes(inst);
    inst->source_voxels = static_cast<const uint8_t *>(data);
}

void odq_set_regular_grid(odq_instance *inst, float dx, float dy, float dz) {
    odq::guarded([&] {
        install_grid(inst, ODQ_GRID_REGULAR, 1, 1, 1, &dx, &dy, &dz, "odq_set_regular_grid");
    });
}

void odq_set_rectilinear_grid(odq_instance *inst, uint32_t nx, uint32_t ny, uint32_t nz,
                              const float *dx, const float *dy, const float *dz) {
    odq::guarded([&] {
        install_grid(inst, ODQ_GRID_RECTILINEAR, nx, ny, nz, dx, dy, dz,
                     "odq_set_rectilinear_grid");
    });
}

void odq_set_grid_unit(odq_instance *inst, int32_t unit) {
    inst->grid_unit = int8_t(uint8_t(unit));
}

void odq_set_grid_origin(odq_instance *inst, float x, float y, float z) {
    inst->grid_origin[0] = x;
    inst->grid_origin[1] = y;
    inst->grid_origin[2] = z;
}

void odq_set_text(odq_instance *inst, int32_t code, const char *text) {
    if ((code & 0xFF00) != 0x0D00) {
        log_event(LOG_ERROR, "odq_set_text", "Invalid enum for TEXT chunk.");
        return;
    }
    odq_text **tail = &inst->texts;
    for (; *tail; tail = &(*tail)->next) {
        if ((*tail)->code == code) {
            log_event(LOG_ERROR, "odq_set_text", "The text field %.4x has already exist.",
                      unsigned(code));
            return;
        }
    }
    odq::guarded([&] {
        odq_text *node = odq_text_create();
        ODQ_FAIL_IF(!node, "odq_set_text", odq::k_msg_alloc);
        odq::on_unwind failed([&] { odq_text_destroy(&node); });
        odq_text_set_field(node, code, text);
        failed.complete();
        *tail = node;
    });
}

void odq_set_threads(odq_instance *inst, uint32_t threads) { inst->threads = threads; }

void odq_set_progress_fn(odq_instance *inst, odq_progress_fn fn, void *ctx) {
    odq::instance_record *record = odq::record_of(inst);
    record->progress_fn = fn;
    record->progress_ctx = ctx;
}

namespace {

// A C++ exception from the caller's function would unwind through the library's workers: it
// ends the process here instead.
void invoke(odq_progress_fn fn, void *ctx, uint64_t done, uint64_t total) noexcept {
    fn(ctx, done, total);
}

}  // namespace

void odq::progress::step(uint64_t done) {
    if (done >= span_) return;
    uint64_t mapped =
        span_ == total_ ? done : uint64_t(double(done) / double(span_) * double(total_));
    // Reports of less than a chunk would cost more than they tell.
    if (mapped >= total_ || mapped <= done_ || mapped - done_ < k_progress_chunk) return;
    call(mapped);
}

void odq::progress::call(uint64_t done) {
    done_ = done;
    // The function's own library calls are entry points of their own, failures and all.
    foreign_scope scope;
    invoke(fn_, ctx_, done, total_);
}
