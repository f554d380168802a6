/*
 * Turns a volume_plan and a caller's voxel buffer into one finished file through a library writer.
 * The path overload opens an output_file and passes it to the stream overload, which sets format
 * and codec, grid, origin, unit and texts, lends the voxels, then compresses. Library calls here
 * return no status that is tested, so check_library runs between groups of them, and the output is
 * committed only after the last check.
 */
#include "writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "conventions.h"

namespace odqcli {

uint64_t volume_plan::voxels_nbytes() const {
    primitive_info p = decode_primitive(primitive);
    // Widening the first factor keeps the whole product in 64 bits: 96 x 64 x 24 voxels of one
    // 16-bit component give 147456 * 2 * 1 = 294912.
    return uint64_t(resolution[0]) * resolution[1] * resolution[2] * (p.bits / 8) * p.components;
}

int32_t parse_codec(const std::string &name) {
    if (name == "lzma") return ODQ_COMPRESSION_LZMA;
    if (name == "lz4") return ODQ_COMPRESSION_LZ4;
    throw usage_error("--codec: unknown codec '" + printable(name) + "' (lzma or lz4)");
}

namespace {
// Lets the stream go before the instance, however a failed call left it.
struct writer_instance {
    odq_instance *w = odq_create_writer();
    ~writer_instance() {
        if (!w) return;
        // odq_destroy closes whichever stream is still bound, and this one belongs to the
        // output_file.
        odq_set_io(w, nullptr);
        odq_destroy(&w);
    }
};
}  // namespace

void write_volume(output_file &out, const volume_plan &plan, const uint8_t *voxels) {
    uint64_t nbytes = plan.voxels_nbytes();
    if (nbytes > UINT32_MAX) throw failure("the voxels exceed the 4 GiB limit of the format");
    writer_instance wi;
    check_library();
    odq_instance *w = wi.w;
    odq_set_io(w, out.stream());
    odq_set_volumetric_format(w, plan.resolution[0], plan.resolution[1], plan.resolution[2],
                              int32_t(plan.primitive), plan.extra);
    odq_set_compression(w, plan.compression);
    odq_set_threads(w, plan.threads);
    if (plan.sizes.empty()) {
        odq_set_regular_grid(w, plan.spacing[0], plan.spacing[1], plan.spacing[2]);
    } else {
        const float *x = plan.sizes.data();
        // sizes holds the three axes end to end: for 96 x 64 x 24, y starts at index 96 and z at
        // 160.
        odq_set_rectilinear_grid(w, plan.resolution[0], plan.resolution[1], plan.resolution[2], x,
                                 x + plan.resolution[0],
                                 x + plan.resolution[0] + plan.resolution[1]);
    }
    check_library();
    odq_set_grid_origin(w, plan.origin[0], plan.origin[1], plan.origin[2]);
    odq_set_grid_unit(w, plan.unit);
    for (const auto &t : plan.texts) odq_set_text(w, t.first, t.second.c_str());
    check_library();
    // The library takes the byte size from the format set above and keeps only the pointer, so
    // voxels must stay unchanged until the write returns.
    odq_set_voxels(w, voxels);
    check_library();
    const char *codec = plan.compression == ODQ_COMPRESSION_LZ4 ? "lz4" : "lzma";
    progress p("compressing " + human_bytes(double(nbytes)) + " with " + codec);
    p.watch(w);
    FILE *stream = out.stream();
    // Cleared so that a nonzero value afterwards was set during the write.
    errno = 0;
    odq_write_odq(w);
    // A full disk or a closed pipe is the stream's fault, not the volume's: say which file
    // and why, as every other output does, with the library's report after it.
    int why = errno;
    if (odq_last_error()[0] && std::ferror(stream) && why) {
        std::string report = odq_last_error();
        // The report is copied first, since clearing discards the library's text.
        odq_clear_error();
        while (!report.empty() && report.back() == '\n') report.pop_back();
        throw failure("cannot write " +
                      (out.is_stdout() ? "standard output" : printable(out.path())) + ": " +
                      std::strerror(why) + " (" + printable(report) + ")");
    }
    check_library();
    out.commit();
    uint64_t written = out.size();
    char detail[256];
    std::snprintf(detail, sizeof detail, " to %s (%s, ratio %.2f:1)",
                  out.is_stdout() ? "standard output" : printable(out.path()).c_str(),
                  human_bytes(double(written)).c_str(), written ? double(nbytes) / written : 0.0);
    p.done("wrote", nbytes, detail);
}

void write_volume(const std::string &path, const volume_plan &plan, const uint8_t *voxels) {
    output_file out(path);
    write_volume(out, plan, voxels);
}

}  // namespace odqcli
