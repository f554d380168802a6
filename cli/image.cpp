/*
 * Turns slabs of a volume into grey pictures and writes them as PNG. Volumes are read slab by slab
 * into one reused buffer, and component values are gathered in planes that supply the limits of a
 * grey window. A display derived from the geometry decides which index axes run across and down a
 * panel, and voxel edges turn that choice into column and row maps. Rendering joins plane, maps
 * and shading into rows that depend on no other row, so bands of them can be made in parallel. The
 * PNG writer asks for such bands in order and commits the output only after the last byte is
 * written.
 */
#include "image.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace odqcli {

// ---- Slabs and workers -----------------------------------------------------------------------

uint32_t slab_slices(const description &d) {
    // With the default budget, slices of 512 KiB give 128 MiB / 512 KiB = 256 slices per slab.
    uint64_t budget = uint64_t(128) << 20;
    if (const char *env = std::getenv("ODQ_SLAB_BYTES")) {
        char *end = nullptr;
        unsigned long long v = std::strtoull(env, &end, 10);
        // The override counts only when the whole string parses as a number; an empty value or one
        // with trailing text keeps the default. A budget of 0 still yields one slice through the
        // max below.
        if (end != env && *end == '\0') budget = v;
    }
    // At least 1, so that a volume with empty slices does not divide by zero.
    uint64_t slice = std::max<uint64_t>(1, d.slice_nbytes());
    uint64_t n = std::max<uint64_t>(1, budget / slice);
    return uint32_t(std::min<uint64_t>(n, d.resolution[2]));
}

// The buffer handed to fn is overwritten by the next read, so fn must finish with the voxels
// before it returns. An error from the library or an exception from fn ends the walk at that slab.
void for_each_slab(odq_instance *inst, const description &d, progress *p,
                   const std::function<void(const uint8_t *, uint32_t, uint32_t)> &fn,
                   unsigned pass, unsigned passes) {
    uint32_t z_total = d.resolution[2], per = slab_slices(d);
    // One read of everything: the library's own reports are finer than ours.
    if (p && per >= z_total && passes == 1) p->watch(inst);
    // Allocated by the first read and reused after it. The first slab is the largest, since only
    // the last one can be shorter, so every later slab fits.
    heap_bytes voxels;
    for (uint32_t z = 0; z < z_total; z += per) {
        uint32_t n = std::min(per, z_total - z);
        if (!voxels) {
            voxels = read_slab(inst, d, z, n);
        } else {
            odq_read_slab(inst, z, n, voxels.get());
        }
        // Checked before fn runs, so that fn never sees a slab whose read failed.
        check_library();
        fn(voxels.get(), z, n);
        // Passes count as one long run: with 100 slices and two passes, finishing slices 40 to 59
        // in pass 1 reports 160 of 200.
        if (p) p->update(uint64_t(pass) * z_total + z + n, uint64_t(passes) * z_total);
    }
}

uint32_t worker_count(uint32_t threads, uint64_t n, uint64_t grain) {
    // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
    uint64_t want = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
    // The quotient rounds down: 1000 items with a grain of 300 allow 3 workers. The result lies
    // between 1 and 64, even for n = 0.
    want = std::min<uint64_t>({want, 64, std::max<uint64_t>(1, n / std::max<uint64_t>(1, grain))});
    return uint32_t(want);
}

// The calling thread acts as worker 0 and the others get threads of their own. Boundaries are n *
// w / workers, so 10 items over 4 workers split at 0, 2, 5, 7 and 10 with no gap or overlap. With
// fewer items than workers some ranges are empty, so fn must accept begin == end. Calls may
// overlap in time, so whatever fn writes must be separate per range or per worker number.
void parallel_for(uint64_t n, uint32_t workers,
                  const std::function<void(uint64_t, uint64_t, uint32_t)> &fn) {
    if (workers <= 1 || n < 2) {
        fn(0, n, 0);
        return;
    }
    std::vector<std::thread> pool;
    std::exception_ptr error;
    std::mutex mutex;
    // An exception leaving a thread's function would terminate the program, so it is caught here.
    // The first one is kept and rethrown after the joins; the other ranges still run to their end.
    auto run = [&](uint64_t begin, uint64_t end, uint32_t w) {
        try {
            fn(begin, end, w);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!error) error = std::current_exception();
        }
    };
    // Counts the threads really running. It is not raised when a start fails, so ranges started +
    // 1 and up are the ones left for the caller.
    uint32_t started = 0;
    for (uint32_t w = 1; w < workers; ++w, ++started) {
        try {
            pool.emplace_back(run, n * w / workers, n * (w + 1) / workers, w);
        } catch (const std::system_error &) {
            break;  // no thread to be had: the caller's thread does the rest
        }
    }
    run(0, n / workers, 0);
    for (uint32_t w = started + 1; w < workers; ++w) run(n * w / workers, n * (w + 1) / workers, w);
    // The threads use locals of this call by reference, so all of them must be joined before it
    // returns or rethrows.
    for (std::thread &t : pool) t.join();
    if (error) std::rethrow_exception(error);
}

// ---- Planes ----------------------------------------------------------------------------------

primitive_info component_type(const primitive_info &p) {
    // Keeps the low byte of the code, which names the component type, and puts a component count
    // of 1 above it: 0x0305 becomes 0x0105.
    return decode_primitive((p.code & 0xFF) | 1u << 8);
}

plane plane::make(const primitive_info &type, uint32_t nu, uint32_t nv) {
    plane p;
    p.type = type;
    p.nu = nu;
    p.nv = nv;
    p.stride_u = 1;
    p.stride_v = nu;
    // nu is widened before the product, so large planes do not overflow 32 bits.
    p.owned = allocate(uint64_t(nu) * nv * (type.bits / 8), "a plane of the volume");
    p.data = p.owned.get();
    return p;
}

void plane::add_to(accumulator &a) const {
    // Strides count components while data points to bytes, hence the factor bits / 8. Going row by
    // row lets the same code serve packed planes and views with gaps.
    for (uint32_t v = 0; v < nv; ++v) a.add(data + v * stride_v * (type.bits / 8), nu, stride_u);
}

// ---- Windows ---------------------------------------------------------------------------------

window range_of(const plane &p) {
    accumulator a(p.type);
    p.add_to(a);
    summary s = a.result();
    return s.count ? window{s.min, s.max} : window{};
}

// The planes are pooled into one distribution and must share the type of the first; an empty list
// throws from at(0). When the accumulator asks for a second pass, it has to be fed the same planes
// again before percentile() is read.
window percentiles_of(const std::vector<const plane *> &planes, double lo, double hi) {
    accumulator a(planes.at(0)->type);
    for (const plane *p : planes) p->add_to(a);
    if (a.needs_second_pass()) {
        a.begin_second_pass();
        for (const plane *p : planes) p->add_to(a);
    }
    window w{a.percentile(lo), a.percentile(hi)};
    // A NaN percentile means there was nothing to rank, and it becomes the 0 to 0 window, as in
    // range_of.
    return std::isnan(w.lo) ? window{} : w;
}

// ---- Display convention ----------------------------------------------------------------------

namespace {
// RAS and LAS point x or y the other way than LPS.
int lps_sign(const std::string &space, int world) {
    // In RAS, +x runs to the patient's right and +y to the front, both against LPS. LAS shares +x
    // with LPS, so only y changes sign, and +z is superior in all three.
    if (space == "RAS") return world < 2 ? -1 : 1;
    if (space == "LAS") return world == 1 ? -1 : 1;
    return 1;
}
}  // namespace

int display::index_axis_of(int world) const {
    for (int a = 0; a < 3; ++a)
        if (world_of[a] == world) return a;
    // Not reached for world 0 to 2 as long as world_of is a permutation, which display_of sees to.
    return world;
}

display display_of(const geometry &g) {
    display disp;
    disp.anatomical = g.space == "RAS" || g.space == "LAS" || g.space == "LPS";
    disp.oriented = g.has_direction || disp.anatomical;
    if (disp.anatomical) disp.space = g.space;
    // An anatomical space without directions keeps the identity mapping with positive signs.
    if (!g.has_direction) return disp;
    double u[3][3];
    g.unit_directions(u);
    // The largest component first, so that an oblique volume still maps one index axis to
    // each world axis.
    bool axis_used[3] = {false, false, false}, world_used[3] = {false, false, false};
    // Each round takes the largest remaining |component| and retires its row and column, so three
    // rounds give a permutation. With directions (-0.8, 0.6, 0), (0.6, 0.8, 0) and (0, 0, 1),
    // index axis 2 takes z first, then axis 0 takes x with sign -1, and axis 1 is left with y. The
    // best_a < 0 test accepts the first free pair whatever its value, so best_a and best_w are
    // valid even for zero or NaN components; ties keep the lower index axis.
    for (int round = 0; round < 3; ++round) {
        int best_a = -1, best_w = -1;
        for (int a = 0; a < 3; ++a)
            for (int w = 0; w < 3; ++w)
                if (!axis_used[a] && !world_used[w] &&
                    (best_a < 0 || std::fabs(u[a][w]) > std::fabs(u[best_a][best_w]))) {
                    best_a = a;
                    best_w = w;
                }
        axis_used[best_a] = world_used[best_w] = true;
        disp.world_of[best_a] = best_w;
        disp.sign_of[best_a] = u[best_a][best_w] < 0 ? -1 : 1;
    }
    return disp;
}

// Chooses the world directions that should point right and down, then looks up the index axes that
// carry them. normal must be 0, 1 or 2, which leaves exactly two axes for in. The picture's
// columns may end up on the higher index axis; map_panel handles that by transposing.
panel_axes panel_for(const display &disp, int normal) {
    panel_axes pa;
    pa.normal = normal;
    int in[2], k = 0;
    for (int a = 0; a < 3; ++a)
        if (a != normal) in[k++] = a;
    pa.col_axis = in[0];
    pa.row_axis = in[1];
    if (!disp.oriented) return pa;
    int n = disp.world_of[normal];
    int right = -1, down = -1, right_sign = 1, down_sign = 1;
    if (disp.anatomical) {
        // Radiological, in LPS terms: +x patient left, +y posterior, +z superior.
        static const char *names[3] = {"sagittal", "coronal", "axial"};
        pa.name = names[n];
        if (n == 2) {
            right = 0, down = 1;
        } else if (n == 1) {
            right = 0, down = 2, down_sign = -1;
        } else {
            right = 1, down = 2, down_sign = -1;
        }
        // right and down were chosen in LPS terms; this restates their signs in the volume's own
        // space.
        right_sign *= lps_sign(disp.space, right);
        down_sign *= lps_sign(disp.space, down);
    } else {
        // The lower remaining world axis runs right and the higher one down, both in their
        // positive direction.
        right = n == 0 ? 1 : 0;
        down = n == 2 ? 1 : 2;
    }
    pa.col_axis = disp.index_axis_of(right);
    pa.row_axis = disp.index_axis_of(down);
    // A flip is needed when the index axis runs against the wanted screen direction. For an axial
    // RAS panel with positive index axes, right_sign and down_sign are both -1, so both flips are
    // set.
    pa.col_flip = disp.sign_of[pa.col_axis] * right_sign < 0;
    pa.row_flip = disp.sign_of[pa.row_axis] * down_sign < 0;
    return pa;
}

// ---- Resampling ------------------------------------------------------------------------------

std::vector<double> voxel_edges(const description &d, int axis) {
    uint32_t n = d.resolution[axis];
    std::vector<double> edges(size_t(n) + 1, 0.0);
    const float *sizes = d.sizes[axis];
    uint32_t count = d.counts[axis];
    // Sizes come as one value for the whole axis or one per voxel; any other count is not usable.
    bool usable = sizes && (count == 1 || count == n);
    // A single size that is zero, negative or not finite discards the whole axis, which then uses
    // 1 per voxel. This keeps the edges in ascending order, as the binary search in nearest_map
    // requires.
    for (uint32_t i = 0; usable && i < count; ++i) usable = std::isfinite(sizes[i]) && sizes[i] > 0;
    // Sizes 0.5, 1, 1 give the edges 0, 0.5, 1.5, 2.5.
    for (uint32_t i = 0; i < n; ++i)
        edges[i + 1] = edges[i] + (usable ? double(sizes[count == n ? i : 0]) : 1.0);
    return edges;
}

// Needs at least one voxel, so two edges, or voxels - 1 would wrap around. With edges 0, 1, 3 and
// n = 3 the pixel centres are 0.5, 1.5 and 2.5, giving voxels 0, 1, 1, or 1, 1, 0 when flipped.
std::vector<uint32_t> nearest_map(const std::vector<double> &edges, uint32_t n, bool flip) {
    std::vector<uint32_t> map(n);
    uint32_t voxels = uint32_t(edges.size() - 1);
    double total = edges.back();
    for (uint32_t k = 0; k < n; ++k) {
        double t = (k + 0.5) / n * total;
        // upper_bound finds the first edge beyond t, so the voxel holding t is the one before it,
        // and a centre exactly on an edge goes to the voxel that starts there. The clamp below
        // covers a t that rounds up to the last edge.
        size_t m = size_t(std::upper_bound(edges.begin(), edges.end(), t) - edges.begin());
        uint32_t voxel = uint32_t(std::min<size_t>(m ? m - 1 : 0, voxels - 1));
        map[flip ? n - 1 - k : k] = voxel;
    }
    return map;
}

// Taking the smallest mean gives the finest axis one pixel per voxel at scale 1 and stretches the
// coarser ones. For 256 voxels of 0.5 and 40 voxels of 3 the pixel is 0.5, and panel_side returns
// 256 and 240.
double pixel_size(const description &d, std::initializer_list<int> axes) {
    double best = 0;
    for (int a : axes) {
        double mean = voxel_edges(d, a).back() / d.resolution[a];
        // 0 marks that no axis has been seen yet; mean sizes are above 0 for axes with voxels.
        if (best == 0 || mean < best) best = mean;
    }
    return best;
}

extents extents_of(const description &d) {
    extents e;
    for (int a = 0; a < 3; ++a) e.of[a] = voxel_edges(d, a).back();
    return e;
}

double panel_side(double extent, double pixel, double scale) {
    return std::max(1.0, std::round(extent / pixel * scale));
}

// First halves until a scale fits, then bisects between it and the last one that failed. With a
// guess of 4 and a limit of 1.5, 4 and 2 fail and 1 fits, so the bisection runs between 1 and 2.
double fit_scale(double guess, const std::function<bool(double)> &fits) {
    if (fits(guess)) return guess;
    double lo = guess / 2, hi = guess;
    // Sides shrink to 1 pixel at small enough scales, so some halving fits.
    for (int i = 0; i < 2100 && !fits(lo); ++i) {
        hi = lo;
        lo /= 2;
    }
    // lo fits and hi does not at each step, and 40 halvings shrink the gap by a factor of 2^40.
    // Returning lo gives a scale that was itself tested, not a midpoint.
    for (int i = 0; i < 40; ++i) {
        double mid = lo + (hi - lo) / 2;
        (fits(mid) ? lo : hi) = mid;
    }
    return lo;
}

std::string pixels_text(double side) {
    char text[32];
    std::snprintf(text, sizeof text, side < 1e15 ? "%.0f" : "%.3g", side);
    return text;
}

panel_map map_panel(const description &d, const panel_axes &axes, uint32_t width, uint32_t height) {
    panel_map m;
    m.cols = nearest_map(voxel_edges(d, axes.col_axis), width, axes.col_flip);
    m.rows = nearest_map(voxel_edges(d, axes.row_axis), height, axes.row_flip);
    // A plane's u always follows the lower index axis, so when the picture's columns follow the
    // higher one, u and v swap roles.
    m.transposed = axes.col_axis > axes.row_axis;
    return m;
}

// The table must be built for the same type as the plane it is used with, because render_rows
// indexes it without a range check. Other types leave it empty, which makes render_rows call grey
// for each pixel.
shading make_shading(const primitive_info &type, const window &w) {
    shading s;
    s.w = w;
    if (type.k == kind::floating || type.bits > 16) return s;
    // Shifts the lowest value to index 0: for signed 8-bit values the offset is -128, so the value
    // -128 reads table[0] and 127 reads table[255].
    s.offset = type.k == kind::signed_int ? -(int64_t(1) << (type.bits - 1)) : 0;
    s.table.resize(size_t(1) << type.bits);
    for (size_t i = 0; i < s.table.size(); ++i) s.table[i] = grey(double(int64_t(i) + s.offset), w);
    return s;
}

// out points at row r0, not at the top of the picture. The inputs are only read, so separate row
// ranges may be rendered at the same time into separate parts of a buffer.
void render_rows(const plane &p, const panel_map &m, const shading &s, uint32_t r0, uint32_t r1,
                 uint8_t *out, size_t out_stride) {
    uint32_t width = uint32_t(m.cols.size());
    const bool table = !s.table.empty(), two = p.type.bits == 16;
    const bool is_signed = p.type.k == kind::signed_int;
    for (uint32_t r = r0; r < r1; ++r) {
        uint8_t *row = out + size_t(r - r0) * out_stride;
        uint64_t src = m.rows[r];
        for (uint32_t c = 0; c < width; ++c) {
            uint64_t u = m.transposed ? src : m.cols[c], v = m.transposed ? m.cols[c] : src;
            if (!table) {
                row[c] = grey(p.at(u, v), s.w);
                continue;
            }
            uint64_t at = u * p.stride_u + v * p.stride_v;
            int64_t value;
            if (two) {
                uint16_t raw;
                // memcpy, since the voxel data need not be aligned for 16-bit access.
                std::memcpy(&raw, p.data + 2 * at, 2);
                // The cast restores the sign: raw 0xFFFE is -2, and with an offset of -32768 it
                // reads entry 32766.
                value = is_signed ? int16_t(raw) : raw;
            } else {
                value = is_signed ? int8_t(p.data[at]) : p.data[at];
            }
            row[c] = s.table[size_t(value - s.offset)];
        }
    }
}

// ---- Labels ----------------------------------------------------------------------------------

namespace {

// Rows run from top to bottom and use the low five bits: 0x11 lights only the outer two columns.
struct glyph {
    char c;
    uint8_t rows[7];  // bit 4 is the leftmost column
};

const glyph k_font[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}},
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'=', {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
};

// Returns null for a character without a glyph, the space among them; draw_label then leaves its
// cell black.
const glyph *glyph_of(char c) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    for (const glyph &g : k_font)
        if (g.c == c) return &g;
    return nullptr;
}

}  // namespace

void draw_label(image &img, uint32_t x, uint32_t y, const std::string &text, unsigned scale,
                uint32_t clip_right, uint32_t clip_bottom) {
    // Limiting the clip to the image keeps every write of put inside pixels.
    clip_right = std::min(clip_right, img.width);
    clip_bottom = std::min(clip_bottom, img.height);
    auto put = [&](uint64_t px, uint64_t py, uint8_t v) {
        if (px < clip_right && py < clip_bottom) img.pixels[size_t(py) * img.width + px] = v;
    };
    // A black box one pixel (times the scale) around the glyphs, 6 x 8 cells.
    uint64_t box_w = (6 * text.size() + 1) * scale, box_h = 9 * scale;
    for (uint64_t py = y; py < y + box_h && py < clip_bottom; ++py)
        for (uint64_t px = x; px < x + box_w && px < clip_right; ++px) put(px, py, 0);
    for (size_t i = 0; i < text.size(); ++i) {
        const glyph *g = glyph_of(text[i]);
        if (!g) continue;
        for (unsigned row = 0; row < 7; ++row)
            for (unsigned col = 0; col < 5; ++col) {
                // Shifts the bit of this column down to bit 0; unlit pixels keep the black of the
                // box.
                if (!(g->rows[row] >> (4 - col) & 1)) continue;
                for (unsigned sy = 0; sy < scale; ++sy)
                    for (unsigned sx = 0; sx < scale; ++sx)
                        put(x + (1 + 6 * i + col) * scale + sx, y + (1 + row) * scale + sy, 255);
            }
    }
}

// ---- PNG -------------------------------------------------------------------------------------

void check_png_name(const std::string &path) {
    if (path != "-" && extension_of(path) != ".png")
        throw usage_error("-o: the picture is written as PNG, so OUT must end in .png, got '" +
                          printable(path) + "'");
}

namespace {

// Frees the libpng structures on every way out, including the exceptions write_png throws; members
// still null are accepted.
struct png_writer {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~png_writer() { png_destroy_write_struct(&png, &info); }
};

// Each libpng call in a function of its own that sets the jump point, so that no frame a
// jump lands in has changed its locals.
bool png_begin(png_writer &w, FILE *f, uint32_t width, uint32_t height) {
    // setjmp returns 0 when it sets the point and non-zero when a libpng error jumps back to it,
    // so an error comes out as false.
    if (setjmp(png_jmpbuf(w.png))) return false;
    png_init_io(w.png, f);
    png_set_IHDR(w.png, w.info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(w.png, w.info);
    return true;
}

bool png_row(png_writer &w, const uint8_t *row) {
    // Set again here because the point left by the previous call belongs to a frame that has
    // already returned.
    if (setjmp(png_jmpbuf(w.png))) return false;
    png_write_row(w.png, const_cast<png_bytep>(row));
    return true;
}

bool png_end(png_writer &w) {
    if (setjmp(png_jmpbuf(w.png))) return false;
    png_write_end(w.png, nullptr);
    return true;
}

}  // namespace

// rows is called between the libpng wrappers, never inside one, so an exception from it does not
// cross a libpng frame. It must fill the whole band it is asked for, since the buffer still holds
// the previous one.
void write_png(const std::string &path, uint32_t width, uint32_t height,
               const std::function<void(uint32_t, uint32_t, uint8_t *)> &rows) {
    // Checked before the output is opened. The limit also keeps r0 + band within 32 bits below.
    if (width == 0 || height == 0 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX)
        throw failure("a picture of " + std::to_string(width) + " x " + std::to_string(height) +
                      " pixels cannot be written as PNG");
    output_file out(path);
    png_writer w;
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (w.png) w.info = png_create_info_struct(w.png);
    if (!w.png || !w.info) throw failure("cannot write PNG " + printable(path));
    // Rows in bands, so that the band's pixels may be made in parallel.
    const uint32_t band = std::max<uint32_t>(1, std::min<uint32_t>(height, (4u << 20) / width));
    std::vector<uint8_t> buffer(size_t(band) * width);
    bool ok = png_begin(w, out.stream(), width, height);
    for (uint32_t r0 = 0; ok && r0 < height; r0 += band) {
        uint32_t r1 = std::min(height, r0 + band);
        rows(r0, r1, buffer.data());
        for (uint32_t r = r0; ok && r < r1; ++r)
            ok = png_row(w, buffer.data() + size_t(r - r0) * width);
    }
    // The file is ended only when all rows went through; any failure throws before commit().
    if (!ok || !png_end(w)) throw failure("cannot write PNG " + printable(path));
    out.commit();
}

void write_png(const std::string &path, const image &img) {
    write_png(path, img.width, img.height, [&](uint32_t r0, uint32_t r1, uint8_t *out) {
        std::memcpy(out, img.pixels.data() + size_t(r0) * img.width, size_t(r1 - r0) * img.width);
    });
}

// ---- Volumes the tool computes with ------------------------------------------------------------

description describe_numeric(reader &r, uint32_t threads, const char *verb) {
    odq_set_threads(r.inst, threads);
    odq_read_info(r.inst);
    check_library();
    description d = describe(r.inst);
    if (!d.primitive.numeric()) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04x", d.primitive.code);
        throw failure(std::string("primitive 0x") + hex + " has no component type the tool can " +
                      verb);
    }
    // Later steps rely on this: nearest_map needs a voxel on each axis, and pixel_size divides by
    // the resolution.
    if (d.voxels_nbytes() == 0) throw failure("the volume has no voxels");
    return d;
}

// ---- Command-line values ---------------------------------------------------------------------

window parse_window(const std::vector<std::string> &values) {
    window w{parse_double(values.at(0), "--window"), parse_double(values.at(1), "--window")};
    // Negated so that a NaN limit, for which the comparison is false, is refused too; equal limits
    // are refused as well.
    if (!(w.lo < w.hi)) throw usage_error("--window: LO must be below HI");
    return w;
}

// The window returned holds percentages, not voxel values; percentiles_of turns such a pair into
// grey limits.
window parse_percentiles(const std::vector<std::string> &values) {
    window w{parse_double(values.at(0), "--percentile"),
             parse_double(values.at(1), "--percentile")};
    if (!(w.lo >= 0 && w.lo < w.hi && w.hi <= 100))
        throw usage_error("--percentile: expected 0 <= LO < HI <= 100");
    return w;
}

double parse_scale(const std::string &value) {
    double s = parse_double(value, "--scale");
    // Written as a negation so that NaN is refused along with 0 and negative numbers.
    if (!(s > 0)) throw usage_error("--scale: expected a number above 0, got '" + value + "'");
    return s;
}

}  // namespace odqcli
