#include "writer.h"

#include <sys/stat.h>

#include <cstdio>

namespace odqcli {

uint64_t volume_spec::voxels_nbytes() const {
    primitive_info p = decode_primitive(primitive);
    return uint64_t(resolution[0]) * resolution[1] * resolution[2] * (p.bits / 8) * p.components;
}

int32_t parse_codec(const std::string &name) {
    if (name == "lzma") return ODQ_COMPRESSION_LZMA;
    if (name == "lz4") return ODQ_COMPRESSION_LZ4;
    throw usage_error("--codec: unknown codec '" + name + "' (lzma or lz4)");
}

void write_volume(const std::string &path, const volume_spec &spec, const uint8_t *voxels) {
    uint64_t nbytes = spec.voxels_nbytes();
    if (nbytes > UINT32_MAX) throw failure("the voxels exceed the 4 GiB limit of the format");
    FILE *f = open_output(path);
    odq_instance *w = odq_create_writer();
    odq_set_io(w, f);
    odq_set_volumetric_format(w, spec.resolution[0], spec.resolution[1], spec.resolution[2],
                              int32_t(spec.primitive), spec.extra);
    odq_set_compression(w, spec.compression);
    odq_set_threads(w, spec.threads);
    if (spec.sizes.empty()) {
        odq_set_regular_grid(w, spec.spacing[0], spec.spacing[1], spec.spacing[2]);
    } else {
        const float *x = spec.sizes.data();
        odq_set_rectilinear_grid(w, spec.resolution[0], spec.resolution[1], spec.resolution[2], x,
                                 x + spec.resolution[0], x + spec.resolution[0] + spec.resolution[1]);
    }
    odq_set_grid_origin(w, spec.origin[0], spec.origin[1], spec.origin[2]);
    odq_set_grid_unit(w, spec.unit);
    for (const auto &t : spec.texts) odq_set_text(w, t.first, t.second.c_str());
    odq_set_voxels(w, voxels);
    const char *codec = spec.compression == ODQ_COMPRESSION_LZ4 ? "lz4" : "lzma";
    progress p("compressing " + human_bytes(double(nbytes)) + " with " + codec);
    odq_write_odq(w);
    odq_destroy(&w);  // closes the file
    struct stat st;
    uint64_t written = stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
    char detail[256];
    std::snprintf(detail, sizeof detail, " to %s (%s, ratio %.2f:1)", path.c_str(),
                  human_bytes(double(written)).c_str(), written ? double(nbytes) / written : 0.0);
    p.done("wrote", nbytes, detail);
}

}  // namespace odqcli
