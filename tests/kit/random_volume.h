// A volume description as the property test and the round-trip fuzzer draw it, the file the
// writer makes of it, and the round trip through the three readers, which must give back every
// field and every voxel. Each check returns the first difference it finds as text, empty when
// there is none, so that a GoogleTest case and a fuzz target can report it their own way.
#ifndef ODQ_KIT_RANDOM_VOLUME_H
#define ODQ_KIT_RANDOM_VOLUME_H

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kit/chunk_kit.h"
#include "odq.h"

namespace odq_kit {

struct volume_description {
    uint32_t res[3];
    uint16_t primitive;
    uint8_t extra, compression, grid_type;
    int8_t unit;
    uint32_t origin[3];                                  // float bits
    std::vector<uint32_t> dims[3];                       // float bits: grid_sizes(axis) of them
    std::vector<std::pair<int32_t, std::string>> texts;  // distinct codes, texts without NUL
    bytes voxels;
    uint32_t threads = 1;  // the writer's

    // One voxel size per axis for a regular grid, one per voxel for a rectilinear one.
    uint32_t grid_sizes(int axis) const { return grid_type == ODQ_GRID_REGULAR ? 1 : res[axis]; }
};

inline float float_of(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

inline uint32_t bits_of(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}

// Bytes of one voxel: components (bits 8-15) of 2^n bits (n in bits 0-3) each.
inline size_t voxel_size(uint16_t primitive) {
    return (size_t(1) << (primitive & 0xF)) / 8 * (primitive >> 8);
}

// Halves the largest axis until the voxels fit in cap bytes.
inline void fit_resolution(uint32_t res[3], size_t voxel_size, size_t cap) {
    while (size_t(res[0]) * res[1] * res[2] * voxel_size > cap) {
        uint32_t *largest = std::max_element(res, res + 3);
        *largest = (*largest + 1) / 2;
    }
}

__attribute__((format(printf, 1, 2))) inline std::string printed(const char *fmt, ...) {
    char line[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    return line;
}

// The file the writer makes of the description, in memory; empty if no stream could be had.
inline bytes write_volume(const volume_description &d) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    if (!out) return {};
    odq_instance *w = odq_create_writer();
    odq_set_io(w, out);
    odq_set_threads(w, d.threads);
    odq_set_volumetric_format(w, d.res[0], d.res[1], d.res[2], d.primitive, d.extra);
    odq_set_compression(w, d.compression);
    std::vector<float> dims[3];
    for (int a = 0; a < 3; ++a)
        for (uint32_t bits : d.dims[a]) dims[a].push_back(float_of(bits));
    if (d.grid_type == ODQ_GRID_REGULAR)
        odq_set_regular_grid(w, dims[0][0], dims[1][0], dims[2][0]);
    else
        odq_set_rectilinear_grid(w, d.res[0], d.res[1], d.res[2], dims[0].data(), dims[1].data(),
                                 dims[2].data());
    odq_set_grid_unit(w, d.unit);
    odq_set_grid_origin(w, float_of(d.origin[0]), float_of(d.origin[1]), float_of(d.origin[2]));
    for (const auto &t : d.texts) odq_set_text(w, t.first, t.second.c_str());
    odq_set_voxels(w, d.voxels.data());
    odq_write_odq(w);
    odq_destroy(&w);  // closes the stream, which settles buffer and size
    bytes file(buffer, buffer + size);
    std::free(buffer);
    return file;
}

// The writer's layout: the signature, VFMT, GRID, DATA, a TEXT chunk per field in the order
// set, the fixed VEND chunk, and every frame as long as its field says.
inline std::string layout_fault(const volume_description &d, const bytes &file) {
    std::string fault;
    std::vector<chunk_view> chunks = split_chunks(file, &fault);
    if (!fault.empty()) return "the frames do not tile the file: " + fault;
    std::string codes, want = "VFMT GRID DATA";
    for (size_t i = 0; i < d.texts.size(); ++i) want += " TEXT";
    want += " VEND";
    for (const chunk_view &c : chunks) codes += (codes.empty() ? "" : " ") + c.code;
    if (codes != want) return "chunks " + codes + ", not " + want;
    if (!std::equal(file.end() - 12, file.end(), vend_chunk().begin()))
        return "the file does not end with the fixed VEND chunk";
    size_t grid = 14 + 4 * (d.dims[0].size() + d.dims[1].size() + d.dims[2].size());
    if (chunks[0].payload.size() != 18 || chunks[1].payload.size() != grid)
        return printed("VFMT of %zu bytes, GRID of %zu (not %zu)", chunks[0].payload.size(),
                       chunks[1].payload.size(), grid);
    for (size_t i = 0; i < d.texts.size(); ++i)
        if (chunks[3 + i].payload.size() != 1 + d.texts[i].second.size())
            return printed("TEXT chunk %zu of %zu bytes", i, chunks[3 + i].payload.size());
    return "";
}

// The description as a reader holds it: the format always, the grid and the text fields when
// the reader builds them.
inline std::string description_fault(odq_instance *r, const volume_description &d,
                                     bool grid_and_texts) {
    uint32_t x, y, z, primitive, extra;
    odq_get_volumetric_format(r, &x, &y, &z, &primitive, &extra);
    if (x != d.res[0] || y != d.res[1] || z != d.res[2] || primitive != d.primitive ||
        extra != d.extra || odq_get_compression(r) != d.compression ||
        r->voxels_nbytes != d.voxels.size())
        return printed(
            "format read back as %u x %u x %u, primitive %.4x, extra %u, "
            "compression %d, %u voxel bytes",
            x, y, z, primitive, extra, odq_get_compression(r), r->voxels_nbytes);
    if (!grid_and_texts) return "";
    if (odq_get_grid_type(r) != d.grid_type || odq_get_grid_unit(r) != d.unit)
        return printed("grid type %d, unit %d", odq_get_grid_type(r), odq_get_grid_unit(r));
    float o[3];
    odq_get_grid_origin(r, &o[0], &o[1], &o[2]);
    for (int a = 0; a < 3; ++a)
        if (bits_of(o[a]) != d.origin[a])
            return printed("origin %d read back as %.8x, not %.8x", a, bits_of(o[a]), d.origin[a]);
    uint32_t n[3];
    const float *dims[3];
    odq_get_voxel_dims_v(r, &n[0], &n[1], &n[2], &dims[0], &dims[1], &dims[2]);
    for (int a = 0; a < 3; ++a) {
        if (n[a] != d.dims[a].size())
            return printed("%u voxel sizes on axis %d, not %zu", n[a], a, d.dims[a].size());
        for (uint32_t i = 0; i < n[a]; ++i)
            if (bits_of(dims[a][i]) != d.dims[a][i])
                return printed("voxel size %u on axis %d read back as %.8x, not %.8x", i, a,
                               bits_of(dims[a][i]), d.dims[a][i]);
    }
    const odq_text *node = r->texts;
    for (const auto &t : d.texts) {
        if (!node || node->code != t.first || t.second != node->text)
            return printed("text field %.4x", unsigned(t.first));
        if (t.second != odq_get_text_value(r, t.first))
            return printed("odq_get_text_value(%.4x)", unsigned(t.first));
        node = node->next;
    }
    return node ? "more text fields than written" : "";
}

// Writes the description (and, with threads other than 1, again serially: the bytes must not
// differ), checks the layout, and reads the file back with odq_read_odq, with odq_read_info
// then odq_read_voxels_to on one instance, and with odq_read_voxels_to alone.
inline std::string round_trip_fault(const volume_description &d) {
    bytes file = write_volume(d);
    std::string fault = layout_fault(d, file);
    if (!fault.empty()) return fault;
    if (d.threads != 1) {
        volume_description serial = d;
        serial.threads = 1;
        if (write_volume(serial) != file)
            return printed("threads %u and 1 wrote different bytes", d.threads);
    }
    auto input = [&file] { return fmemopen(const_cast<uint8_t *>(file.data()), file.size(), "r"); };

    odq_instance *full = odq_create_reader();
    odq_set_io(full, input());
    odq_read_odq(full);
    fault = description_fault(full, d, true);
    if (fault.empty() && (!odq_get_voxels(full) ||
                          !std::equal(d.voxels.begin(), d.voxels.end(), odq_get_voxels(full))))
        fault = "voxels differ";
    odq_destroy(&full);
    if (!fault.empty()) return "odq_read_odq: " + fault;

    // The usual pattern: the description, then the voxels into a buffer of the size it gives.
    odq_instance *pair = odq_create_reader();
    FILE *f = input();
    odq_set_io(pair, f);
    odq_read_info(pair);
    fault = description_fault(pair, d, true);
    if (fault.empty() && (ftello(f) != 0 || odq_get_voxels(pair)))
        fault = "the stream is not rewound, or voxels are held";
    if (fault.empty()) {
        bytes dst(pair->voxels_nbytes, 0x5A);
        odq_read_voxels_to(pair, dst.data());
        fault = description_fault(pair, d, true);
        if (fault.empty() && (dst != d.voxels || ftello(f) != 0 || odq_get_voxels(pair)))
            fault =
                "then odq_read_voxels_to: voxels differ, the stream is not rewound, or "
                "voxels are held";
    }
    odq_destroy(&pair);
    if (!fault.empty()) return "odq_read_info: " + fault;

    odq_instance *alone = odq_create_reader();
    odq_set_io(alone, input());
    bytes dst(d.voxels.size(), 0xA5);
    odq_read_voxels_to(alone, dst.data());
    fault = description_fault(alone, d, false);
    if (fault.empty() && (dst != d.voxels || alone->texts || alone->grid_buffer))
        fault = "voxels differ, or the grid or text fields were built";
    odq_destroy(&alone);
    if (!fault.empty()) return "odq_read_voxels_to alone: " + fault;
    return "";
}

}  // namespace odq_kit

#endif  // ODQ_KIT_RANDOM_VOLUME_H
