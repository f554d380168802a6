// odq slice: one slice of a scalar volume as an 8-bit grey-scale PNG.
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>

#include "tool.h"

namespace odqcli {

namespace {

const char k_help[] =
    "usage: odq slice FILE --axis x|y|z --index N -o OUT.png [--window LO HI] [--component C]\n"
    "                 [-j N]\n"
    "\n"
    "Writes slice N across the given axis as an 8-bit grey-scale PNG. A z slice is X pixels\n"
    "wide and Y high, a y slice X by Z, an x slice Y by Z; the first row shows the lowest\n"
    "index of the second axis. A z slice is read alone: only the part of the file that holds\n"
    "it is decoded. An x or y slice crosses every z slice, so the whole volume is read.\n"
    "\n"
    "  --window LO HI   map LO to black and HI to white (default: the slice's own range)\n"
    "  --component C    the component to show, from 0 (default 0)\n"
    "  -j N             decoder threads, 0 = one per core (default 0)\n"
    "\n"
    "Component types follow the tool's primitive convention (bits 4-7 of the code: 0x00\n"
    "unsigned integer, 0x10 signed integer, 0x20 floating point; see 'odq create --help').\n"
    "Integers of 8, 16, 32 and 64 bits and floats of 32 and 64 bits are shown; a kind the\n"
    "tool does not know is read as an unsigned integer; other widths are refused. Values that\n"
    "are not numbers (NaN) are black.\n";

struct png_writer {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~png_writer() { png_destroy_write_struct(&png, &info); }
};

void write_png(const std::string &path, uint32_t width, uint32_t height,
               const std::vector<uint8_t> &pixels) {
    FILE *f = open_output(path);
    // Set only on the path that does not jump, and read after a jump: volatile.
    volatile bool ok = false;
    {
        png_writer w;
        w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        if (w.png) w.info = png_create_info_struct(w.png);
        std::vector<png_bytep> rows(height);
        for (uint32_t y = 0; y < height; ++y)
            rows[y] = const_cast<png_bytep>(pixels.data() + size_t(y) * width);
        if (w.png && w.info && setjmp(png_jmpbuf(w.png)) == 0) {
            png_init_io(w.png, f);
            png_set_IHDR(w.png, w.info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                         PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
            png_write_info(w.png, w.info);
            png_write_image(w.png, rows.data());
            png_write_end(w.png, nullptr);
            ok = true;
        }
    }
    if (!ok) {
        std::fclose(f);
        throw failure("cannot write PNG " + path);
    }
    close_output(f, path);
}

}  // namespace

int cmd_slice(const std::vector<std::string> &args) {
    std::string path, out;
    int axis = -1;
    uint32_t index = 0, component = 0, threads = 0;
    bool have_index = false, have_window = false;
    double lo = 0, hi = 0;
    for (arg_cursor a(args); !a.done();) {
        const std::string &arg = a.next();
        if (is_help(arg)) {
            std::fputs(k_help, stdout);
            return 0;
        } else if (arg == "--axis") {
            const std::string &v = a.value(arg);
            if (v != "x" && v != "y" && v != "z")
                throw usage_error("--axis: expected x, y or z, got '" + v + "'");
            axis = v[0] - 'x';
        } else if (arg == "--index") {
            index = parse_u32(a.value(arg), arg);
            have_index = true;
        } else if (arg == "-o" || arg == "--output") {
            out = a.value(arg);
        } else if (arg == "--window") {
            lo = parse_double(a.value(arg), arg);
            hi = parse_double(a.value(arg), arg);
            if (!(lo < hi)) throw usage_error("--window: LO must be below HI");
            have_window = true;
        } else if (arg == "--component") {
            component = parse_u32(a.value(arg), arg);
        } else if (arg == "-j") {
            threads = parse_threads(a.value(arg), arg);
        } else {
            take_positional(arg, {&path});
        }
    }
    if (path.empty()) throw usage_error("FILE: missing");
    if (axis < 0) throw usage_error("--axis: missing");
    if (!have_index) throw usage_error("--index: missing");
    if (out.empty()) throw usage_error("-o: missing");

    reader r(path);
    odq_set_threads(r.inst, threads);
    odq_read_info(r.inst);
    description d = describe(r.inst);
    const primitive_info &p = d.primitive;
    if (!p.numeric())
        throw failure("primitive 0x" + [&] {
            char h[8];
            std::snprintf(h, sizeof h, "%04x", p.code);
            return std::string(h);
        }() + " has no component type the tool can show");
    if (component >= p.components)
        throw usage_error("--component: " + std::to_string(component) + " is not below the " +
                          std::to_string(p.components) + " components of the volume");
    if (index >= d.resolution[axis])
        throw usage_error("--index: " + std::to_string(index) + " is outside 0 to " +
                          std::to_string(d.resolution[axis] - 1) + " along " + "xyz"[axis]);
    // The two axes across the slice: the first along the row, the second down the image.
    int across = axis == 0 ? 1 : 0;
    int down = axis == 2 ? 1 : 2;
    uint32_t width = d.resolution[across], height = d.resolution[down];
    if (uint64_t(width) * height > (uint64_t(1) << 31) || width > PNG_UINT_31_MAX ||
        height > PNG_UINT_31_MAX)
        throw failure("the slice is too large for one PNG");

    // A z slice is a slab of its own, which starts at the slice.
    heap_bytes voxels = axis == 2 ? read_slab(r.inst, d, index, 1) : read_voxels(r.inst, d);
    uint64_t first = axis == 2 ? 0 : index;
    std::vector<double> values(size_t(width) * height);
    uint64_t stride[3] = {1, d.resolution[0], uint64_t(d.resolution[0]) * d.resolution[1]};
    for (uint32_t row = 0; row < height; ++row) {
        for (uint32_t col = 0; col < width; ++col) {
            uint64_t voxel = first * stride[axis] + col * stride[across] + row * stride[down];
            values[size_t(row) * width + col] =
                component_value(voxels.get(), voxel * p.components + component, p);
        }
    }
    if (!have_window) {
        bool first = true;
        for (double v : values) {
            if (!std::isfinite(v)) continue;
            if (first || v < lo) lo = v;
            if (first || v > hi) hi = v;
            first = false;
        }
    }
    std::vector<uint8_t> pixels(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        double v = values[i];
        double t = std::isnan(v) ? 0.0 : hi > lo ? (v - lo) / (hi - lo) : (v > lo ? 1.0 : 0.0);
        t = t < 0 ? 0 : t > 1 ? 1 : t;
        pixels[i] = uint8_t(std::lround(t * 255.0));
    }
    write_png(out, width, height, pixels);
    std::fprintf(stderr, "wrote %c slice %u (%u x %u, window %.9g to %.9g) to %s\n", "xyz"[axis],
                 index, width, height, lo, hi, out.c_str());
    return 0;
}

}  // namespace odqcli
