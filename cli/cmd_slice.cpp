// odq slice: one slice of a volume as an 8-bit grey-scale PNG.
#include <algorithm>
#include <cstdio>

#include "image.h"

namespace odqcli {

namespace {

// The defaults quoted in this text are set separately by the initial values in cmd_slice
// (component 0, threads 0, scale 1), so a change to one must be made in both.
const char k_help[] =
    "usage: odq slice FILE --axis x|y|z --index N -o OUT.png [--window LO HI]\n"
    "                 [--percentile LO HI] [--component C] [--scale S] [-j N] [-q]\n"
    "\n"
    "Writes slice N across the given index axis as an 8-bit grey-scale PNG.\n"
    "\n"
    "Orientation: without a direction or space field the slice is shown as stored: a z slice\n"
    "with x to the right and y down, a y slice x by z, an x slice y by z, row 0 at index 0.\n"
    "With them, each index axis is taken for the nearest world axis, and in RAS, LAS and LPS\n"
    "the slice is shown radiologically: axial and coronal slices with the patient's left on\n"
    "the right, anterior (axial) or superior (coronal, sagittal) up, sagittal slices with\n"
    "anterior on the left. In other spaces world x runs right and y (or z) down.\n"
    "\n"
    "Pixels are square in world units: the voxel sizes (rectilinear grids: their positions)\n"
    "stretch the slice along its coarser axis, nearest voxel (no interpolation). A side may\n"
    "not pass 16384 pixels: a larger slice is shrunk to fit unless --scale asks for a size.\n"
    "\n"
    "A z slice is read alone. An x or y slice is gathered from slabs of z slices (up to\n"
    "128 MiB each), so memory stays near one slab and the slice.\n"
    "\n"
    "  --window LO HI      map LO to black and HI to white (default: the slice's own range)\n"
    "  --percentile LO HI  the window from the LO-th to the HI-th percentile of the slice's\n"
    "                      values (for instance 1 99)\n"
    "  --component C       the component to show, from 0 (default 0)\n"
    "  --scale S           multiply the picture's size by S (default 1)\n"
    "  -j N                decoder threads, 0 = one per core (default 0)\n"
    "  -q                  no progress and no summary line\n"
    "\n"
    "OUT must end in .png ('-' writes to standard output). Component types follow the\n"
    "tool's primitive convention (see 'odq create --help'): integers of 8 to 64 bits and\n"
    "floats of 32 and 64 bits are shown; other widths are refused. NaN is black.\n";

}  // namespace

// Works in four stages: options are parsed and checked, the slice is brought into a plane of raw
// values, a window and a picture size are chosen, and the PNG is rendered in bands of rows. The
// plane stays in index order and in the stored component type; orientation, stretching and grey
// mapping are applied only while rendering, through map and shade. Bad arguments leave by throwing
// usage_error, so 0 is the only value returned here.
int cmd_slice(const std::vector<std::string> &args) {
    command_line cl(args, {{"axis", 0, 1},
                           {"index", 0, 1},
                           {"output", 'o', 1},
                           {"window", 0, 2},
                           {"percentile", 0, 2},
                           {"component", 0, 1},
                           {"scale", 0, 1},
                           {"threads", 'j', 1}});
    // Answered before the required arguments are checked, so help works without FILE, --axis or
    // -o.
    if (cl.has("help")) {
        std::fputs(k_help, stdout);
        return 0;
    }
    std::string path, out;
    // -1 marks an axis not given. Index 0 is a valid slice, so the index needs the separate
    // have_index flag instead of a marker value.
    int axis = -1;
    uint32_t index = 0, component = 0, threads = 0;
    bool have_index = false, have_window = false, have_percentile = false, have_scale = false;
    window win, pct;
    double scale = 1;
    for (const command_line::option &o : cl.options()) {
        if (o.name == "axis") {
            const std::string &v = o.value();
            if (v != "x" && v != "y" && v != "z")
                unknown_choice("--axis", "axis", v, {"x", "y", "z"});
            // Gives x = 0, y = 1, z = 2, the number later used to subscript d.resolution and the
            // "xyz" literal in messages.
            axis = v[0] - 'x';
        } else if (o.name == "index") {
            index = parse_u32(o.value(), "--index");
            have_index = true;
        } else if (o.name == "output") {
            out = o.value();
        } else if (o.name == "window") {
            win = parse_window(o.values);
            have_window = true;
        } else if (o.name == "percentile") {
            pct = parse_percentiles(o.values);
            have_percentile = true;
        } else if (o.name == "component") {
            component = parse_u32(o.value(), "--component");
        } else if (o.name == "scale") {
            scale = parse_scale(o.value());
            have_scale = true;
        } else if (o.name == "threads") {
            threads = parse_threads(o.value(), "-j");
        }
    }
    for (const std::string &arg : cl.positionals()) take_positional(arg, {&path});
    if (path.empty()) throw usage_error("FILE: missing");
    if (axis < 0) throw usage_error("--axis: missing");
    if (!have_index) throw usage_error("--index: missing");
    if (out.empty()) throw usage_error("-o: missing");
    if (have_window && have_percentile)
        throw usage_error("--window: cannot be combined with --percentile");
    // The output name is checked before the volume is opened, so a bad name costs no decoding.
    check_png_name(out);
    refuse_overwriting(out, {path});

    reader r(path);
    description d = describe_numeric(r, threads, "show");
    const primitive_info &p = d.primitive;
    if (component >= p.components)
        throw usage_error("--component: " + std::to_string(component) + " is not below the " +
                          std::to_string(p.components) + " components of the volume");
    if (index >= d.resolution[axis])
        throw usage_error("--index: " + std::to_string(index) + " is outside 0 to " +
                          std::to_string(d.resolution[axis] - 1) + " along " + "xyz"[axis]);
    std::vector<std::string> problems;
    panel_axes axes =
        panel_for(display_of(parse_geometry_lenient(texts_of(r.inst), &problems)), axis);

    // p describes a whole voxel with all its components; type describes the single component
    // shown, which is what the plane and the shading work on.
    const primitive_info type = component_type(p);
    const uint32_t X = d.resolution[0], Y = d.resolution[1];
    plane values;
    // Declared outside the block below because, for a z slice, values.data points into this
    // buffer. It must live until write_png has returned.
    heap_bytes slab;
    {
        progress prog("slice");
        if (axis == 2) {
            // A z slice is a slab of its own: shown where it lies, without a copy.
            prog.watch(r.inst);
            slab = read_slab(r.inst, d, index, 1);
            check_library();
            values.type = type;
            // Byte offset of the chosen component within a voxel: component 2 of a 16-bit type
            // starts at byte 4.
            values.data = slab.get() + uint64_t(component) * (p.bits / 8);
            // Strides count components, not bytes. With X = 100 and 3 components, the next column
            // is 3 values on and the next row 300.
            values.stride_u = p.components;
            values.stride_v = uint64_t(X) * p.components;
            values.nu = X;
            values.nv = Y;
        } else {
            // Across every z slice: the row or column of each slab.
            values = plane::make(type, axis == 1 ? X : Y, d.resolution[2]);
            // Plane row v is the z index, so a slab starting at z0 fills rows z0 to z0 + nz - 1
            // and nothing has to be kept from one slab to the next.
            for_each_slab(r.inst, d, &prog, [&](const uint8_t *voxels, uint32_t z0, uint32_t nz) {
                for (uint32_t dz = 0; dz < nz; ++dz) {
                    // Widened before multiplying, since a voxel number within a slab can be formed
                    // from three 32-bit factors.
                    uint64_t first = uint64_t(dz) * Y * X;
                    for (uint32_t u = 0; u < values.nu; ++u) {
                        // With X = 4, Y = 3, dz = 1 and index 2, first is 12: a y slice takes the
                        // adjacent voxels 20 to 23, an x slice takes 14, 18 and 22, one from each
                        // row.
                        uint64_t voxel = axis == 1 ? first + uint64_t(index) * X + u
                                                   : first + uint64_t(u) * X + index;
                        copy_component(values.bytes_at(u, z0 + dz), voxels, voxel, component, p);
                    }
                }
            });
        }
    }
    // Needs the filled plane, as both derived windows come from the slice's own values. A window
    // given by the user is left as it is.
    if (have_percentile) {
        win = percentiles_of({&values}, pct.lo, pct.hi);
    } else if (!have_window) {
        win = range_of(values);
    }

    const extents ext = extents_of(d);
    // One pixel size serves both sides, which keeps pixels square in world units.
    const double pixel = pixel_size(d, {axes.col_axis, axes.row_axis});
    // Sides stay doubles so that an oversized result can be compared with the limit and printed
    // before any narrowing to 32 bits.
    auto sides = [&](double s, double *w, double *h) {
        *w = panel_side(ext.of[axes.col_axis], pixel, s);
        *h = panel_side(ext.of[axes.row_axis], pixel, s);
    };
    double w, h;
    sides(scale, &w, &h);
    // An explicit --scale is refused rather than quietly altered; without one, the picture is
    // shrunk. A longer side of twice k_max_side gives a first estimate of 0.5, and the lambda lets
    // fit_scale test a candidate against the sides panel_side really yields.
    if (std::max(w, h) > k_max_side) {
        if (have_scale)
            throw usage_error("--scale: the slice would be " + pixels_text(w) + " x " +
                              pixels_text(h) + " pixels, more than " + std::to_string(k_max_side) +
                              " on a side");
        double fit = fit_scale(scale * k_max_side / std::max(w, h), [&](double s) {
            double fw, fh;
            sides(s, &fw, &fh);
            return std::max(fw, fh) <= k_max_side;
        });
        sides(fit, &w, &h);
    }
    // Converted only after the size limit has been dealt with, because casting a double beyond the
    // range of uint32_t is undefined.
    const uint32_t width = uint32_t(w), height = uint32_t(h);
    panel_map map = map_panel(d, axes, width, height);
    shading shade = make_shading(type, win);
    uint32_t workers = worker_count(threads, uint64_t(width) * height, 1u << 16);
    write_png(out, width, height, [&](uint32_t r0, uint32_t r1, uint8_t *rows) {
        // b and e count from the start of the band, while render_rows wants picture rows. For r0 =
        // 64, b = 10 and e = 20, rows 74 to 83 are rendered, starting 10 * width bytes into the
        // band's buffer, at one byte per pixel.
        parallel_for(r1 - r0, workers, [&](uint64_t b, uint64_t e, uint32_t) {
            render_rows(values, map, shade, r0 + uint32_t(b), r0 + uint32_t(e), rows + b * width,
                        width);
        });
    });
    // Goes to stderr because with '-' as OUT the PNG itself occupies standard output.
    if (!quiet())
        std::fprintf(stderr, "wrote %c slice %u (%u x %u, window %.9g to %.9g) to %s\n",
                     "xyz"[axis], index, width, height, win.lo, win.hi, printable(out).c_str());
    return 0;
}

}  // namespace odqcli
