// odq view: the three orthogonal slices through a point and a maximum-intensity projection,
// side by side in one PNG.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "image.h"
#include "stats.h"

namespace odqcli {

namespace {

// Draws three slices and a maximum projection from a single pass over the volume. The picture's
// layout is settled first, from the description alone, and panel::prepare then works out which
// voxels the pixels need. The slab callback copies those voxels into the panels, extends the
// projection and, unless the window was given, gathers values for the percentiles. After the last
// slab the window is fixed, the panels are shaded into one image from left to right and the PNG is
// written. The sides of a panel must be set before prepare, and prepare must run before the first
// slab.
const char k_help[] =
    "usage: odq view FILE -o OUT.png [--at X Y Z] [--window LO HI | --percentile LO HI]\n"
    "                [--component C] [--scale S] [-j N] [-q]\n"
    "\n"
    "Writes one PNG with, left to right, the axial, coronal and sagittal slices through the\n"
    "centre voxel (or --at) and the maximum-intensity projection along the axial slice's\n"
    "axis, each labelled. All four share one scale, with square pixels in world units (the\n"
    "voxel sizes; rectilinear grids: their positions; nearest voxel, no interpolation).\n"
    "\n"
    "Orientation: each index axis is taken for the nearest world axis (the direction field);\n"
    "in RAS, LAS and LPS the slices are shown radiologically: axial and coronal with the\n"
    "patient's left on the right, anterior (axial) or superior (coronal, sagittal) up,\n"
    "sagittal with anterior on the left. Without a direction or space field the slices are\n"
    "the z, y and x slices as stored (x right, y down; row 0 at index 0), the projection along\n"
    "z; in other spaces world x runs right and y (or z) down.\n"
    "\n"
    "Window: the 1st to 99th percentile of the whole volume's values (of the shown component):\n"
    "exact for 8- and 16-bit components, from an even sample of about a million voxels for\n"
    "wider ones.\n"
    "\n"
    "The volume is read once, in slabs of z slices (up to 128 MiB each); memory stays near one\n"
    "slab, the three slices, the projection and the picture. A side may not pass 16384 pixels:\n"
    "a larger picture is shrunk to fit unless --scale asks for a size.\n"
    "\n"
    "  --at X Y Z          the voxel the slices pass through (default the centre)\n"
    "  --window LO HI      map LO to black and HI to white\n"
    "  --percentile LO HI  the window from these percentiles of the volume (default 1 99)\n"
    "  --component C       the component to show, from 0 (default 0)\n"
    "  --scale S           multiply the picture's size by S (default 1)\n"
    "  -j N                decoder threads, 0 = one per core (default 0)\n"
    "  -q                  no progress and no summary line\n"
    "\n"
    "OUT must end in .png ('-' writes to standard output). NaN is black.\n";

// Samples for the window of wide types: one voxel at a scrambled place in each run of
// `step` voxels, so that no stride of the volume lines up with them.
constexpr uint64_t k_samples = 1u << 20;

// The result depends on i alone, so the same volume gives the same samples and the same window on
// each run. The multiplications wrap modulo 2^64, which is well defined for unsigned integers.
uint64_t scramble(uint64_t i) {
    i += 0x9E3779B97F4A7C15ull;
    i = (i ^ (i >> 30)) * 0xBF58476D1CE4E5B9ull;
    i = (i ^ (i >> 27)) * 0x94D049BB133111EBull;
    return i ^ (i >> 31);
}

// The greater value wins; a number beats NaN.
bool beats(double candidate, double current) {
    // A comparison with NaN is false and NaN alone differs from itself. So beats(3, NaN) is true,
    // while beats(NaN, 3) and beats(NaN, NaN) are false. Equal values do not win, which keeps the
    // earlier voxel.
    return candidate > current || (current != current && candidate == candidate);
}

// One panel of the picture: its axes, size and map, and the voxels it shows. us and vs are
// the plane coordinates (along the lower and the higher in-plane index axis) that some pixel
// shows; values holds just those, and the map points into them.
struct panel {
    panel_axes axes;
    uint32_t w = 0, h = 0;
    panel_map map;
    std::vector<uint32_t> us, vs;
    plane values;

    // Needs axes, w and h. Turns the map from volume coordinates into slots of values, then
    // allocates the plane. If the columns map to 5, 5, 7, 9, 9, then us becomes 5, 7, 9 and the
    // columns become 0, 0, 1, 2, 2.
    void prepare(const description &d, const primitive_info &type) {
        map = map_panel(d, axes, w, h);
        // In a transposed panel the picture's rows run along u and its columns along v.
        std::vector<uint32_t> &along_u = map.transposed ? map.rows : map.cols;
        std::vector<uint32_t> &along_v = map.transposed ? map.cols : map.rows;
        for (auto *pair : {&along_u, &along_v}) {
            std::vector<uint32_t> &wanted = pair == &along_u ? us : vs;
            wanted = *pair;
            // std::unique drops neighbouring duplicates alone, and v_slot searches by halves; both
            // need the sorted order.
            std::sort(wanted.begin(), wanted.end());
            wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
            // The search always finds its value, since wanted was built from this same list.
            for (uint32_t &k : *pair)
                k = uint32_t(std::lower_bound(wanted.begin(), wanted.end(), k) - wanted.begin());
        }
        values = plane::make(type, uint32_t(us.size()), uint32_t(vs.size()));
    }
    // The slot of plane coordinate v, or -1 when no pixel shows it.
    int64_t v_slot(uint32_t v) const {
        auto it = std::lower_bound(vs.begin(), vs.end(), v);
        // lower_bound gives the first entry not below v, which may be a greater one, hence the
        // test for equality.
        return it != vs.end() && *it == v ? it - vs.begin() : -1;
    }
};

}  // namespace

int cmd_view(const std::vector<std::string> &args) {
    command_line cl(args, {{"output", 'o', 1},
                           {"at", 0, 3},
                           {"window", 0, 2},
                           {"percentile", 0, 2},
                           {"component", 0, 1},
                           {"scale", 0, 1},
                           {"threads", 'j', 1}});
    if (cl.has("help")) {
        std::fputs(k_help, stdout);
        return 0;
    }
    std::string path, out;
    uint32_t component = 0, threads = 0, at[3] = {0, 0, 0};
    bool have_at = false, have_window = false, have_percentile = false, have_scale = false;
    window win, pct{1, 99};
    double scale = 1;
    for (const command_line::option &o : cl.options()) {
        if (o.name == "output") {
            out = o.value();
        } else if (o.name == "at") {
            for (int a = 0; a < 3; ++a) at[a] = parse_u32(o.values[a], "--at");
            have_at = true;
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
    if (out.empty()) throw usage_error("-o: missing");
    // Tested after the loop, so the order of the two options does not matter.
    if (have_window && have_percentile)
        throw usage_error("--window: cannot be combined with --percentile");
    // The output name is checked before the volume is opened, so a mistake in it does not cost a
    // long read.
    check_png_name(out);
    refuse_overwriting(out, {path});

    reader r(path);
    description d = describe_numeric(r, threads, "show");
    const primitive_info &p = d.primitive;
    // This check and the one on --at need the description, so they cannot be made while the
    // options are parsed.
    if (component >= p.components)
        throw usage_error("--component: " + std::to_string(component) + " is not below the " +
                          std::to_string(p.components) + " components of the volume");
    const uint32_t *res = d.resolution;
    for (int a = 0; a < 3; ++a) {
        // Integer division: a side of 5 gives index 2, and so does a side of 4.
        if (!have_at) at[a] = res[a] / 2;
        if (at[a] >= res[a])
            throw usage_error(std::string("--at: ") + "XYZ"[a] + " " + std::to_string(at[a]) +
                              " is outside 0 to " + std::to_string(res[a] - 1));
    }
    std::vector<std::string> problems;
    const display disp = display_of(parse_geometry_lenient(texts_of(r.inst), &problems));
    // Axial, coronal, sagittal: the index axes nearest world z, y and x.
    const int normals[3] = {disp.index_axis_of(2), disp.index_axis_of(1), disp.index_axis_of(0)};
    // The projection runs along the axial normal, which depends on the orientation and need not be
    // the stored z axis.
    const int mip_axis = normals[0];

    // The panels hold one component per voxel, so their type is the component's and not the
    // volume's.
    const primitive_info type = component_type(p);
    const uint32_t X = res[0], Y = res[1], Z = res[2];

    // The layout comes first, from the description alone: every panel then keeps only the
    // voxels its pixels show (nearest voxel), so memory follows the picture, not the volume.
    const extents ext = extents_of(d);
    const double pixel = pixel_size(d, {0, 1, 2});
    panel p4[4];
    for (int i = 0; i < 3; ++i) p4[i].axes = panel_for(disp, normals[i]);
    // With the same axes the projection gets the same size as the axial slice and lines up with
    // it.
    p4[3].axes = p4[0].axes;
    const uint32_t gap = 4;
    // The picture's size at scale s, before any cap; the panels' sides when they fit.
    auto layout = [&](double s, double *w, double *h) {
        *w = 3 * gap;
        *h = 0;
        // Widths add up, with three gaps between the four panels, while the height is that of the
        // tallest panel.
        for (const panel &pn : p4) {
            *w += panel_side(ext.of[pn.axes.col_axis], pixel, s);
            *h = std::max(*h, panel_side(ext.of[pn.axes.row_axis], pixel, s));
        }
        // The sides stay doubles until they are known to fit, so a huge picture is refused or
        // shrunk instead of wrapping in an integer.
        return std::max(*w, *h) <= k_max_side;
    };
    double w, h;
    if (!layout(scale, &w, &h)) {
        // A size the user asked for is not changed silently; only the default scale is shrunk.
        if (have_scale)
            throw usage_error("--scale: the picture would be " + pixels_text(w) + " x " +
                              pixels_text(h) + " pixels, more than " + std::to_string(k_max_side) +
                              " on a side");
        // The first guess brings the longer side to the limit: at scale 1, a side twice as long as
        // allowed gives 0.5. Rounding of the panels' sides and the fixed gaps can still miss the
        // limit, so fit_scale is handed layout as its test.
        double fit = fit_scale(scale * k_max_side / std::max(w, h),
                               [&](double s) { return layout(s, &w, &h); });
        // The trials overwrote w and h, so they are computed once more for the scale that was
        // chosen.
        layout(fit, &w, &h);
        scale = fit;
    }
    const uint32_t width = uint32_t(w), height = uint32_t(h);
    for (panel &pn : p4) {
        // The same formula as in layout, so the panels and gaps add up to the picture's width
        // exactly.
        pn.w = uint32_t(panel_side(ext.of[pn.axes.col_axis], pixel, scale));
        pn.h = uint32_t(panel_side(ext.of[pn.axes.row_axis], pixel, scale));
    }
    for (panel &pn : p4) pn.prepare(d, type);
    panel &mip = p4[3];

    const uint32_t bytes = type.bits / 8;
    accumulator counts(type);
    // A given window needs no percentiles, and types counted in one pass are counted in full.
    const bool sampled = counts.needs_second_pass() && !have_window;
    const uint64_t total = uint64_t(X) * Y * Z;
    // Rounded up so that there are at most k_samples runs: 512 x 512 x 512 voxels give a step of
    // 128. A volume with fewer voxels than that gets a step of 1, and each voxel is a sample.
    const uint64_t step = std::max<uint64_t>(1, (total + k_samples - 1) / k_samples);
    std::vector<double> samples;

    progress prog("view");
    for_each_slab(r.inst, d, &prog, [&](const uint8_t *voxels, uint32_t z0, uint32_t nz) {
        // Numbers voxels within the slab, x running fastest; dz counts from the slab's first
        // slice, not from the volume's.
        auto voxel = [&](uint64_t x, uint64_t y, uint64_t dz) { return (dz * Y + y) * X + x; };
        auto value = [&](uint64_t v) {
            return component_value(voxels, v * p.components + component, p);
        };
        // The slices: voxels where the panel's (u, v) meet the slab.
        for (int i = 0; i < 3; ++i) {
            panel &pn = p4[i];
            int a = pn.axes.normal;
            // A slice across z lies in a single slab, so the other slabs skip it. Its u runs along
            // x and its v along y.
            if (a == 2) {
                if (at[2] < z0 || at[2] >= z0 + nz) continue;
                for (uint32_t j = 0; j < pn.vs.size(); ++j)
                    for (uint32_t k = 0; k < pn.us.size(); ++k)
                        copy_component(pn.values.bytes_at(k, j), voxels,
                                       voxel(pn.us[k], pn.vs[j], at[2] - z0), component, p);
                continue;
            }
            // For the other two normals v is the z axis, so each slab supplies the rows for its
            // own slices and the panel fills up slab by slab.
            for (uint32_t dz = 0; dz < nz; ++dz) {
                int64_t j = pn.v_slot(z0 + dz);
                if (j < 0) continue;
                for (uint32_t k = 0; k < pn.us.size(); ++k) {
                    // With normal y, u is x and y stays fixed; with normal x, u is y and x stays
                    // fixed.
                    uint64_t v = a == 1 ? voxel(pn.us[k], at[1], dz) : voxel(at[0], pn.us[k], dz);
                    copy_component(pn.values.bytes_at(k, uint64_t(j)), voxels, v, component, p);
                }
            }
        }
        // The projection, in rows that workers share out.
        const int m = mip_axis;
        uint32_t workers = worker_count(threads, uint64_t(X) * Y * nz, 1u << 18);
        // Along z the rows are the panel's own; otherwise they are the slab's slices. In both
        // cases a panel row belongs to one worker, so the writes need no lock.
        uint64_t rows = m == 2 ? mip.vs.size() : nz;
        parallel_for(
            rows, std::min<uint64_t>(workers, rows), [&](uint64_t b, uint64_t e, uint32_t) {
                for (uint64_t row = b; row < e; ++row) {
                    if (m == 2) {
                        for (uint32_t k = 0; k < mip.us.size(); ++k) {
                            uint8_t *dst = mip.values.bytes_at(k, row);
                            for (uint32_t dz = 0; dz < nz; ++dz) {
                                uint64_t v = voxel(mip.us[k], mip.vs[row], dz);
                                // A ray along z crosses slabs, so the best value so far is kept in
                                // the panel itself. Slice 0 writes without comparing, since the
                                // panel holds no voxel yet; it must therefore come before the
                                // other slices.
                                if (z0 + dz == 0 || beats(value(v), mip.values.at(k, row)))
                                    copy_component(dst, voxels, v, component, p);
                            }
                        }
                        continue;
                    }
                    int64_t j = mip.v_slot(z0 + uint32_t(row));
                    if (j < 0) continue;
                    // A ray along x or y lies wholly inside the slab, so its maximum is final once
                    // these n voxels are seen.
                    uint32_t n = m == 1 ? Y : X;
                    for (uint32_t k = 0; k < mip.us.size(); ++k) {
                        uint64_t best = 0;
                        double best_value = 0;
                        for (uint32_t t = 0; t < n; ++t) {
                            uint64_t v =
                                m == 1 ? voxel(mip.us[k], t, row) : voxel(t, mip.us[k], row);
                            double vt = value(v);
                            if (t == 0 || beats(vt, best_value)) {
                                best = v;
                                best_value = vt;
                            }
                        }
                        // Copies the winning voxel by its index instead of writing back the double
                        // used for comparing, which could not hold each 64-bit integer.
                        copy_component(mip.values.bytes_at(k, uint64_t(j)), voxels, best, component,
                                       p);
                    }
                }
            });
        if (have_window) return;
        uint64_t n = uint64_t(X) * Y * nz;
        const uint8_t *first = voxels + uint64_t(component) * bytes;
        if (!sampled) {
            std::vector<accumulator> parts(workers, counts.fresh());
            parallel_for(n, workers, [&](uint64_t b, uint64_t e, uint32_t w) {
                // The pointer moves by whole voxels, and the stride then skips the other
                // components.
                parts[w].add(first + b * p.components * bytes, e - b, p.components);
            });
            for (const accumulator &part : parts) counts.merge(part);
            return;
        }
        // From here voxels are numbered through the whole volume, so that the runs do not depend
        // on how the slabs are cut.
        uint64_t begin = uint64_t(z0) * X * Y, end = begin + n;
        // Starts with the run that holds the slab's first voxel, even if that run began in the
        // slab before. With step 128 and begin 1000 this is run 7, which starts at 896. Both slabs
        // compute the same place for it, and the range test accepts it in just one of them.
        for (uint64_t i = begin / step; i * step < end; ++i) {
            uint64_t v = i * step + scramble(i) % step;
            if (v >= begin && v < end && v < total) samples.push_back(value(v - begin));
        }
    });

    if (!have_window) {
        if (sampled) {
            // The samples are doubles whatever the volume's type, so the accumulator is replaced
            // by one for 64-bit floats.
            counts = accumulator(decode_primitive(make_primitive(kind::floating, 64, 1)));
            const uint8_t *base = reinterpret_cast<const uint8_t *>(samples.data());
            counts.add(base, samples.size(), 1);
            // The samples are in memory, so the second pass simply adds the same array again.
            counts.begin_second_pass();
            counts.add(base, samples.size(), 1);
        }
        win = {counts.percentile(pct.lo), counts.percentile(pct.hi)};
        // A NaN percentile cannot place a window, so the default one takes over.
        if (std::isnan(win.lo)) win = window{};
    }

    image img;
    img.width = width;
    img.height = height;
    // The gaps are not painted later, so they keep this zero.
    img.pixels.assign(size_t(width) * height, 0);
    const shading shade = make_shading(type, win);
    // The font grows with the picture between 1 and 4: a height of 100 gives 1, 600 gives 2 and
    // 5000 gives 4.
    const unsigned font = std::max(1u, std::min(4u, height / 256));
    uint32_t x0 = 0;
    for (int i = 0; i < 4; ++i) {
        const panel &pn = p4[i];
        uint8_t *origin = img.pixels.data() + x0;
        uint32_t workers = worker_count(threads, uint64_t(pn.w) * pn.h, 1u << 16);
        parallel_for(pn.h, workers, [&](uint64_t b, uint64_t e, uint32_t) {
            // The row pitch is the whole picture's width, so a panel's rows land below one
            // another, and each worker writes rows of its own.
            render_rows(pn.values, pn.map, shade, uint32_t(b), uint32_t(e), origin + b * width,
                        width);
        });
        int n = pn.axes.normal;
        std::string label = i == 3 ? std::string("MIP ") + "xyz"[n]
                                   : (pn.axes.name.empty() ? "" : pn.axes.name + " ") + "xyz"[n] +
                                         "=" + std::to_string(at[n]);
        // Drawn after the panel's rows, which would otherwise paint over the label.
        draw_label(img, x0 + 1, 1, label, font, x0 + pn.w, pn.h);
        x0 += pn.w + gap;
    }
    write_png(out, img);
    // Goes to stderr because the PNG itself may be on stdout.
    if (!quiet())
        std::fprintf(stderr, "wrote %u x %u view through %u %u %u (window %.9g to %.9g) to %s\n",
                     width, height, at[0], at[1], at[2], win.lo, win.hi, printable(out).c_str());
    return 0;
}

}  // namespace odqcli
