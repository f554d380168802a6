// Pictures of volumes: slab-wise reading, planes of component values, the display
// convention, windowing, resampling to square pixels, labels and PNG output. Shared by
// odq slice, view and stats.
#ifndef ODQ_CLI_IMAGE_H
#define ODQ_CLI_IMAGE_H

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "conventions.h"
#include "stats.h"
#include "tool.h"

namespace odqcli {

// ---- Slabs and workers -----------------------------------------------------------------------

// Reads the description of an open reader for a command that computes with the voxels, with
// `threads` decoder threads: a component type the tool cannot compute with and a volume
// without voxels are refused ("... has no component type the tool can VERB").
description describe_numeric(reader &r, uint32_t threads, const char *verb);

// Slices per slab when a command walks a whole volume: as many as fit the slab budget
// (128 MiB; ODQ_SLAB_BYTES overrides it, for tests), at least one.
uint32_t slab_slices(const description &d);
// Reads the volume slab by slab in z order, calling fn(voxels, z_begin, z_count) for each,
// and reports the slices done to p (when not null). pass/passes: for commands that read twice.
void for_each_slab(odq_instance *inst, const description &d, progress *p,
                   const std::function<void(const uint8_t *, uint32_t, uint32_t)> &fn,
                   unsigned pass = 0, unsigned passes = 1);

// Workers for n items: the -j value (0 = one per core), no more than one per `grain` items.
uint32_t worker_count(uint32_t threads, uint64_t n, uint64_t grain);
// fn(begin, end, worker) over [0, n) split in `workers` contiguous ranges, in parallel.
void parallel_for(uint64_t n, uint32_t workers,
                  const std::function<void(uint64_t, uint64_t, uint32_t)> &fn);

// ---- Planes ----------------------------------------------------------------------------------

// The type of one component of p.
primitive_info component_type(const primitive_info &p);

// A 2-D array of one component's values: u runs along the lower index axis of the plane, v
// along the higher one. Either a view into a slab or a buffer of its own.
struct plane {
    primitive_info type;  // one component
    const uint8_t *data = nullptr;
    uint64_t stride_u = 1, stride_v = 0;  // in components
    uint32_t nu = 0, nv = 0;
    heap_bytes owned;

    // A plane with a buffer of its own, contiguous along u.
    static plane make(const primitive_info &type, uint32_t nu, uint32_t nv);
    double at(uint64_t u, uint64_t v) const {
        return component_value(data, u * stride_u + v * stride_v, type);
    }
    uint8_t *bytes_at(uint64_t u, uint64_t v) {
        return owned.get() + (u * stride_u + v * stride_v) * (type.bits / 8);
    }
    // Feeds every value to a.
    void add_to(accumulator &a) const;
};

// Copies component `component` of voxel `voxel` (an index into voxels) to dst.
inline void copy_component(uint8_t *dst, const uint8_t *voxels, uint64_t voxel, uint32_t component,
                           const primitive_info &p) {
    uint32_t width = p.bits / 8;
    const uint8_t *src = voxels + (voxel * p.components + component) * width;
    for (uint32_t i = 0; i < width; ++i) dst[i] = src[i];
}

// ---- Windows ---------------------------------------------------------------------------------

struct window {
    double lo = 0, hi = 0;
};
// The range of the finite values (0 to 0 when there are none).
window range_of(const plane &p);
// The lo-th and hi-th percentiles of the values of the planes.
window percentiles_of(const std::vector<const plane *> &planes, double lo, double hi);
// LO to black, HI to white; NaN black.
inline uint8_t grey(double v, const window &w) {
    double t;
    if (!(w.hi > w.lo)) {
        t = v > w.lo ? 1.0 : 0.0;
    } else if (std::isfinite(w.hi - w.lo)) {
        t = (v - w.lo) / (w.hi - w.lo);
    } else {
        // A window wider than the range of a double, at half scale.
        t = (v * 0.5 - w.lo * 0.5) / (w.hi * 0.5 - w.lo * 0.5);
    }
    // Written so that NaN (a NaN value, or an infinite window) lands on 0.
    t = t > 0 ? (t < 1 ? t : 1) : 0;
    return uint8_t(t * 255.0 + 0.5);
}

// ---- Display convention ----------------------------------------------------------------------

// How index axes lie on the screen. Without a direction or an anatomical space, as the
// voxels are stored: the lower in-plane index axis left to right, the higher top to bottom,
// index 0 first. Otherwise each index axis is taken for the world axis nearest to it; in
// RAS, LAS and LPS slices are shown radiologically (axial: patient left on the right,
// anterior up; coronal: patient left on the right, superior up; sagittal: anterior on the
// left, superior up), in any other space world x, y, z the same way as index axes.
struct display {
    bool oriented = false, anatomical = false;
    int world_of[3] = {0, 1, 2};  // index axis -> nearest world axis
    int sign_of[3] = {1, 1, 1};   // +1 when the index axis points along that world axis
    std::string space;            // RAS, LAS or LPS when anatomical
    int index_axis_of(int world) const;
};
display display_of(const geometry &g);

struct panel_axes {
    int normal = 2;                           // the index axis across the picture
    int col_axis = 0, row_axis = 1;           // index axes along the picture's rows and columns
    bool col_flip = false, row_flip = false;  // the index falls left to right, top to bottom
    std::string name;  // "axial", "coronal", "sagittal"; "" in no anatomical space
};
panel_axes panel_for(const display &disp, int normal);

// ---- Resampling ------------------------------------------------------------------------------

// Where each voxel along `axis` ends, from 0: n + 1 positions from the voxel sizes (1 each
// when the grid gives none that are usable).
std::vector<double> voxel_edges(const description &d, int axis);
// For each of n output pixels along an axis with these edges, the voxel nearest to its
// centre (the one holding it); reversed when flip.
std::vector<uint32_t> nearest_map(const std::vector<double> &edges, uint32_t n, bool flip);

struct image {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;  // grey, row 0 at the top
};

// What a panel shows: a plane through the panel's axes at an output size.
struct panel_map {
    std::vector<uint32_t> cols, rows;  // output column/row -> plane index
    bool transposed = false;           // columns run along v
};
panel_map map_panel(const description &d, const panel_axes &axes, uint32_t width, uint32_t height);
// The world extent of each index axis: the sum of its voxel sizes (voxel_edges().back()).
struct extents {
    double of[3] = {1, 1, 1};
};
extents extents_of(const description &d);
// A panel's side along an index axis of world extent `extent` when one pixel covers `pixel`
// world units (pixel_size), times the scale: rounded and at least 1, but not capped, so that
// it may pass what a picture can hold.
double panel_side(double extent, double pixel, double scale);
// The smallest mean voxel size among the axes.
double pixel_size(const description &d, std::initializer_list<int> axes);
// The largest scale up to `guess` at which fits(scale) holds, fits holding at every smaller
// scale as well: guess itself when it fits, else a bisection of a few dozen steps.
double fit_scale(double guess, const std::function<bool(double)> &fits);
// A picture's side for a message: the count, or a rounded form past 1e15 pixels.
std::string pixels_text(double side);

// A window as a table for 8- and 16-bit integers (empty for other types).
struct shading {
    window w;
    std::vector<uint8_t> table;
    int64_t offset = 0;  // the value of table[0]
};
shading make_shading(const primitive_info &type, const window &w);

// Writes the greys of rows [r0, r1) of a panel into out (out_stride bytes per row).
void render_rows(const plane &p, const panel_map &m, const shading &s, uint32_t r0, uint32_t r1,
                 uint8_t *out, size_t out_stride);

// The largest picture side: past it a command refuses an asked-for --scale and shrinks the
// picture when no scale was asked for (fit_scale).
constexpr uint32_t k_max_side = 16384;

// ---- Labels ----------------------------------------------------------------------------------

// Draws text (a 5x7 font; letters in capitals, unknown characters as blanks) white on a
// black box at (x, y), clipped to the clip rectangle's right and bottom.
void draw_label(image &img, uint32_t x, uint32_t y, const std::string &text, unsigned scale,
                uint32_t clip_right, uint32_t clip_bottom);

// ---- PNG -------------------------------------------------------------------------------------

// Refuses (usage error) an output that is not "-" and does not end in .png.
void check_png_name(const std::string &path);
// Writes an 8-bit grey PNG through output_file, the rows from rows(r0, r1, out): rows r0 to
// r1 - 1, width bytes each, written as they come so that no whole picture need be held.
void write_png(const std::string &path, uint32_t width, uint32_t height,
               const std::function<void(uint32_t, uint32_t, uint8_t *)> &rows);
void write_png(const std::string &path, const image &img);

// ---- Command-line values ---------------------------------------------------------------------

// --window LO HI / --percentile LO HI / --scale S, checked as values of a command line.
window parse_window(const std::vector<std::string> &values);
window parse_percentiles(const std::vector<std::string> &values);
double parse_scale(const std::string &value);

}  // namespace odqcli

#endif  // ODQ_CLI_IMAGE_H
