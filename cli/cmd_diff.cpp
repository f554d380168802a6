// odq diff: compares two volumes, description field by field and voxels exactly or within a
// tolerance, and shows the first differences.
#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "formats.h"

namespace odqcli {

namespace {

const char k_help[] =
    "usage: odq diff A B [--tolerance T] [--max N] [-j N] [-q]\n"
    "\n"
    "Compares two volumes: the description field by field (resolution, primitive, extra byte,\n"
    "grid type, unit, origin, voxel sizes, and the text fields by code: the first value of\n"
    "each code, which is the one readers take, and any repeat of a code in one file),\n"
    "then the voxels, slab by slab. The codec is not compared: a volume recompressed with\n"
    "'odq convert' compares equal to its source. Volumes whose resolution or primitive differ\n"
    "have their descriptions compared only.\n"
    "\n"
    "A and B are .odq files ('-' for one of them reads standard input); a name ending in\n"
    ".nrrd, .nhdr, .nii or .nii.gz is read as 'odq convert' would read it. The voxels are what\n"
    "a conversion check compares: fields a converter adds, like the direction the NRRD reader\n"
    "writes from 'space directions', show as differences of the description.\n"
    "\n"
    "  --tolerance T   voxels compare numerically, component by component: equal when\n"
    "                  |a - b| <= T (64-bit integers exactly), or both NaN (default: byte\n"
    "                  for byte)\n"
    "  --max N         show at most N differing voxel components (default 10)\n"
    "  -j N            decoder threads, 0 = one per core (default 0)\n"
    "  -q, --quiet     print nothing; the exit status tells\n"
    "\n"
    "Each difference is a line on standard output: 'FIELD: A vs B' for the description\n"
    "('text 0xNNNN: A vs B' for a text field), 'X Y Z: A vs B' for a voxel ('X Y Z [C]: A vs\n"
    "B' for component C of a multi-component voxel), then '... K more differences not\n"
    "listed' past --max, then 'N voxels differ (of M)'.\n"
    "\n"
    "Exit status: 0 the volumes are equal, 1 they differ, 2 a bad command line or an input\n"
    "that cannot be read.\n";

// Slabs of about this many bytes for each input, whatever the volume's size.
constexpr uint64_t k_slab_nbytes = 32u << 20;

// The size test has to come first: for an s shorter than tail the subtraction would wrap around,
// and compare() throws when its start lies past the end.
bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// One side of the comparison: a .odq file read slab by slab, or another format read whole.
struct volume {
    std::string name;
    // Stays null for an imported volume. For a .odq file it must live as long as slabs are wanted,
    // since slab() decodes from its instance.
    std::unique_ptr<reader> file;
    // Holds the whole voxel array in memory, so slab() can hand out pointers into it without
    // decoding.
    imported_volume imported;
    bool from_file = false;

    // From here down to texts, both kinds of input are copied into the same fields, so the
    // comparison does not need to know where a volume came from.
    uint32_t resolution[3] = {0, 0, 0};
    primitive_info p;
    int32_t extra = 0;
    // An imported volume keeps this true; for a .odq file open_volume() sets it from the voxel
    // size counts.
    bool has_grid = true;
    int32_t grid_type = ODQ_GRID_REGULAR;
    int32_t unit = 0;
    float origin[3] = {0, 0, 0};
    // One value per axis for a regular grid, one per voxel along the axis for a rectilinear one;
    // empty where a .odq file gives none.
    std::vector<float> sizes[3];
    std::vector<text_field> texts;
    // Filled for a .odq file alone, where read_slab() needs it beside the instance.
    description d;

    // The cast widens the first factor so that the whole product is computed in 64 bits. A slice
    // of 512 x 512 voxels with one 16-bit component gives 512 * 512 * 2 * 1 = 524288 bytes.
    uint64_t slice_nbytes() const {
        return uint64_t(resolution[0]) * resolution[1] * (p.bits / 8) * p.components;
    }
    // Slices z .. z + n - 1; hold keeps a decoded slab alive.
    const uint8_t *slab(uint32_t z, uint32_t n, heap_bytes *hold) {
        // The imported array is contiguous in z, so slice z starts z slices in, and hold stays
        // untouched.
        if (!from_file) return imported.voxels.get() + slice_nbytes() * z;
        *hold = read_slab(file->inst, d, z, n);
        // A decoding error is raised here, before the caller gets a pointer to bytes that were not
        // fully decoded.
        check_library();
        // The pointer is good only while *hold keeps this buffer, so the caller needs a separate
        // hold for each side.
        return hold->get();
    }
};

// Fills v from either kind of input. The name's ending decides, not the content: anything without
// a known NRRD or NIfTI ending goes to the .odq reader, standard input included.
void open_volume(const std::string &path, uint32_t threads, volume *v) {
    v->name = path;
    std::string lower = path;
    // The lower-case copy serves the ending tests alone; the file is opened under the name as
    // given. The cast matters because tolower() is undefined for negative char values, which bytes
    // above 0x7f can be.
    for (char &c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    bool nrrd = ends_with(lower, ".nrrd") || ends_with(lower, ".nhdr");
    bool nifti = ends_with(lower, ".nii") || ends_with(lower, ".nii.gz");
    if (path != "-" && (nrrd || nifti)) {
        v->imported = nrrd ? read_nrrd(path) : read_nifti(path, -1);
        const volume_plan &plan = v->imported.plan;
        std::copy(plan.resolution, plan.resolution + 3, v->resolution);
        v->p = decode_primitive(plan.primitive);
        v->extra = plan.extra;
        v->unit = plan.unit;
        std::copy(plan.origin, plan.origin + 3, v->origin);
        // A plan without per-voxel sizes is a regular grid, which keeps the default grid type and
        // gets its spacing as a single value per axis, the same shape a regular .odq grid is
        // compared in.
        if (plan.sizes.empty()) {
            for (int a = 0; a < 3; ++a) v->sizes[a].assign(1, plan.spacing[a]);
        } else {
            v->grid_type = ODQ_GRID_RECTILINEAR;
            // The plan holds the three axes' sizes end to end, x first. For a resolution of 4 x 3
            // x 2 that is 9 values: 0 to 3 for x, 4 to 6 for y, 7 and 8 for z.
            const float *at = plan.sizes.data();
            for (int a = 0; a < 3; ++a) {
                v->sizes[a].assign(at, at + plan.resolution[a]);
                at += plan.resolution[a];
            }
        }
        v->texts = plan.texts;
        // Leaves from_file false, which makes slab() read from the imported array.
        return;
    }
    v->from_file = true;
    v->file.reset(new reader(path));
    odq_instance *inst = v->file->inst;
    odq_set_threads(inst, threads);
    odq_read_info(inst);
    // Must come before describe(), so that a file the library refused is reported rather than
    // described from half-filled fields.
    check_library();
    v->d = describe(inst);
    const description &d = v->d;
    std::copy(d.resolution, d.resolution + 3, v->resolution);
    v->p = d.primitive;
    v->extra = int32_t(d.extra);
    // Without a grid the counts are all zero while the grid type still holds a default, so the
    // counts tell the two cases apart.
    v->has_grid = d.counts[0] || d.counts[1] || d.counts[2];
    v->grid_type = d.grid_type;
    v->unit = d.grid_unit;
    std::copy(d.origin, d.origin + 3, v->origin);
    // An axis without sizes has a null pointer and leaves its vector empty; compare_descriptions()
    // allows for that.
    for (int a = 0; a < 3; ++a)
        if (d.sizes[a]) v->sizes[a].assign(d.sizes[a], d.sizes[a] + d.counts[a]);
    v->texts = texts_of(inst);
}

// Two NaNs count as equal here, so a file with a NaN in its origin or sizes still equals its own
// copy. As == compares, 0.0 and -0.0 are equal too.
bool same(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Four digits is the least width, not the most: a code above 0xffff prints in full, and 16 bytes
// hold even eight digits with the prefix and the end.
std::string hex4(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", unsigned(code));
    return text;
}

std::string floats(const float *v, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? " " : "") + shortest(v[i]);
    return s;
}

std::string grid_name(const volume &v) {
    // Tested before the type, because a volume without a grid still carries a default type that
    // would print as a real one.
    if (!v.has_grid) return "none";
    if (v.grid_type == ODQ_GRID_REGULAR) return "regular";
    if (v.grid_type == ODQ_GRID_RECTILINEAR) return "rectilinear";
    return "type " + std::to_string(v.grid_type);
}

std::string primitive_name(const primitive_info &p) {
    std::string t = p.type_name();
    std::string s = hex4(p.code);
    // The count is written only above one component, as in '(3 x TYPE)'. A primitive without a
    // type name shows its code alone.
    if (!t.empty())
        s += " (" + (p.components > 1 ? std::to_string(p.components) + " x " : "") + t + ")";
    return s;
}

// The description's differences, one line each.
std::vector<std::string> compare_descriptions(const volume &a, const volume &b) {
    std::vector<std::string> out;
    // Captures out by reference; every line of the result goes through here, and an empty result
    // is what run_diff() takes as equal descriptions.
    auto differ = [&](const std::string &field, const std::string &x, const std::string &y) {
        out.push_back(field + ": " + x + " vs " + y);
    };
    auto res = [](const volume &v) {
        return std::to_string(v.resolution[0]) + " x " + std::to_string(v.resolution[1]) + " x " +
               std::to_string(v.resolution[2]);
    };
    if (!std::equal(a.resolution, a.resolution + 3, b.resolution))
        differ("resolution", res(a), res(b));
    if (a.p.code != b.p.code) differ("primitive", primitive_name(a.p), primitive_name(b.p));
    if (a.extra != b.extra) differ("extra", std::to_string(a.extra), std::to_string(b.extra));
    // Two volumes that both lack a grid agree whatever their type fields hold, since those are
    // then only defaults.
    bool same_grid = a.has_grid == b.has_grid && (!a.has_grid || a.grid_type == b.grid_type);
    if (!same_grid) differ("grid", grid_name(a), grid_name(b));
    // Unit, origin and sizes mean something only when both sides have a grid. If just one has, the
    // 'grid' line above already says so.
    if (a.has_grid && b.has_grid) {
        if (a.unit != b.unit) differ("unit", std::to_string(a.unit), std::to_string(b.unit));
        if (!(same(a.origin[0], b.origin[0]) && same(a.origin[1], b.origin[1]) &&
              same(a.origin[2], b.origin[2])))
            differ("origin", floats(a.origin, 3), floats(b.origin, 3));
        if (same_grid && a.grid_type == ODQ_GRID_REGULAR) {
            float x[3], y[3];
            bool equal = true;
            for (int k = 0; k < 3; ++k) {
                // A missing size stands in as NaN, so under same() it equals another missing size
                // and differs from every number.
                x[k] = a.sizes[k].empty() ? NAN : a.sizes[k][0];
                y[k] = b.sizes[k].empty() ? NAN : b.sizes[k][0];
                // &= does not cut the loop short, so x and y are filled for all three axes before
                // the line below prints them.
                equal &= same(x[k], y[k]);
            }
            if (!equal) differ("voxel size", floats(x, 3), floats(y, 3));
        } else if (same_grid) {
            // Reached for any shared type other than regular, so grid types the tool does not know
            // are compared by their size lists as well.
            for (int k = 0; k < 3; ++k) {
                const std::vector<float> &x = a.sizes[k], &y = b.sizes[k];
                std::string field = std::string("voxel sizes ") + "xyz"[k];
                // Lists of different length get one line with their counts; comparing them element
                // by element would read past the shorter one.
                if (x.size() != y.size()) {
                    differ(field, std::to_string(x.size()) + " values",
                           std::to_string(y.size()) + " values");
                    continue;
                }
                for (size_t i = 0; i < x.size(); ++i) {
                    if (same(x[i], y[i])) continue;
                    differ(field + " [" + std::to_string(i) + "]", shortest(x[i]), shortest(y[i]));
                    // Only the first differing size of an axis is listed, so a changed spacing
                    // gives at most one line per axis instead of thousands.
                    break;
                }
            }
        }
    }
    // By code, as readers see the fields: the first value of each code counts, and a code
    // repeated with other values is said apart.
    std::map<int32_t, std::vector<std::string>> ta, tb;
    // Appending keeps the file's order within a code, which makes element 0 the value readers
    // take. The order between different codes is lost on purpose: it is not a difference.
    for (const text_field &t : a.texts) ta[t.first].push_back(t.second);
    for (const text_field &t : b.texts) tb[t.first].push_back(t.second);
    // The union of both sides' codes, sorted, so a code found in only one volume is still visited
    // and the output order is stable.
    std::set<int32_t> codes;
    for (const auto &c : ta) codes.insert(c.first);
    for (const auto &c : tb) codes.insert(c.first);
    auto values = [](const std::vector<std::string> &v) {
        std::string s;
        for (const std::string &x : v) s += (s.empty() ? "\"" : " \"") + printable(x) + "\"";
        return s;
    };
    for (int32_t code : codes) {
        // count() is asked before operator[], which would otherwise insert an empty entry; a code
        // missing on one side is read as the empty list.
        const std::vector<std::string> none, &x = ta.count(code) ? ta[code] : none,
                                             &y = tb.count(code) ? tb[code] : none;
        std::string field = "text " + hex4(uint32_t(code));
        if (x.empty() || y.empty() || x[0] != y[0])
            differ(field, x.empty() ? "(none)" : values({x[0]}),
                   y.empty() ? "(none)" : values({y[0]}));
        // A code that occurs at most once on both sides is settled by the test above. With \"a\",
        // \"b\" in A and \"a\" in B, the first values agree and only the 'repeated' line appears;
        // with \"c\" in B instead, both lines do.
        if ((x.size() > 1 || y.size() > 1) && x != y)
            differ(field + " repeated", x.empty() ? "(none)" : values(x),
                   y.empty() ? "(none)" : values(y));
    }
    return out;
}

// One component as a number, for the lines that show a difference.
std::string component_text(const uint8_t *at, const primitive_info &p) {
    if (p.k == kind::floating) {
        // memcpy is used because a component in the voxel buffer need not be aligned for its type.
        // A floating component that is not 32 bits wide is read as 64.
        if (p.bits == 32) {
            float f;
            std::memcpy(&f, at, 4);
            return shortest(f);
        }
        double f;
        std::memcpy(&f, at, 8);
        return shortest(f);
    }
    uint64_t u = 0;
    std::memcpy(&u, at, p.bits / 8);  // little-endian host
    // Sign extension by hand: the 16-bit value 0xfffe has bit 15 set, so bits 16 to 63 are filled
    // with ones and it prints as -2. The width test keeps 64-bit values out, as a shift by 64 is
    // undefined.
    if (p.k == kind::signed_int && p.bits < 64 && (u >> (p.bits - 1)) & 1)
        u |= ~uint64_t(0) << p.bits;
    return p.k == kind::signed_int ? std::to_string(int64_t(u)) : std::to_string(u);
}

// Bytes appear in memory order, not as a number: 01 followed by 02 gives 0x0102 even on a
// little-endian host.
std::string bytes_hex(const uint8_t *at, size_t n) {
    std::string s = "0x";
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", at[i]);
        s += two;
    }
    return s;
}

// Running totals over the whole volume: run_diff() keeps one and passes it to compare_slab() for
// each slab, which is also why --max holds across slabs.
struct voxel_report {
    // Counts voxels, while the two counters below count lines, which for a numeric primitive are
    // components; one voxel can give several lines.
    uint64_t differing = 0;
    uint64_t lines = 0, unlisted = 0;  // differences shown, and left out past --max
    double largest = 0;                // the largest |a - b| seen, with a tolerance
    uint64_t largest_int = 0;          // the same for integers, exactly
};

// An integer component, sign-extended: 64-bit values compare exactly, not as doubles.
__int128 component_int(const uint8_t *at, const primitive_info &p) {
    uint64_t u = 0;
    std::memcpy(&u, at, p.bits / 8);  // little-endian host
    // An unsigned 64-bit value is widened directly; passing it through int64_t would turn anything
    // from 2^63 up into a negative number.
    if (p.k != kind::signed_int) return __int128(u);
    if (p.bits < 64 && (u >> (p.bits - 1)) & 1) u |= ~uint64_t(0) << p.bits;
    return __int128(int64_t(u));
}

// Compares count voxels whose first has the linear index first_voxel in the volume. Both buffers
// must share v's resolution and primitive, as run_diff() checks. With numeric set, components are
// held against the tolerance; otherwise voxels must match byte for byte.
void compare_slab(const uint8_t *x, const uint8_t *y, uint64_t first_voxel, uint64_t count,
                  const volume &v, bool numeric, double tolerance, uint64_t max_lines, bool show,
                  voxel_report *r) {
    const primitive_info &p = v.p;
    size_t width = p.bits / 8, voxel = width * p.components;
    uint64_t nx = v.resolution[0], ny = v.resolution[1];
    const bool integers = p.k != kind::floating;
    // |a - b| <= T for integers: |a - b| <= floor(T), and any difference when T >= 2^64.
    const bool any_within = tolerance >= 18446744073709551616.0;
    // With T = 2.5 the limit is 2: integers 2 apart pass, 3 apart differ. The huge case is kept
    // out of the conversion because a double of 2^64 or more does not fit uint64_t and the cast
    // would be undefined.
    const uint64_t int_tolerance = any_within ? 0 : uint64_t(std::floor(tolerance));
    auto line = [&](const std::string &at, const std::string &va, const std::string &vb) {
        // With nothing to show, lines are neither printed nor counted; r->differing is raised
        // outside this lambda, so the exit status does not depend on it.
        if (!show) return;
        // With --max 0 this holds from the first call, so every difference goes to the unlisted
        // count and only the totals are printed.
        if (r->lines == max_lines) {
            ++r->unlisted;
            return;
        }
        std::printf("%s: %s vs %s\n", at.c_str(), va.c_str(), vb.c_str());
        ++r->lines;
    };
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t *a = x + i * voxel, *b = y + i * voxel;
        // The quick way out for byte mode, before any strings are built. Everything below can
        // therefore rely on the voxel's bytes differing when numeric is false.
        if (!numeric && std::memcmp(a, b, voxel) == 0) continue;
        bool differs = false;
        uint64_t index = first_voxel + i;
        // Undoes index = x + nx * (y + ny * z). With nx = 4 and ny = 3, index 17 gives x = 17 % 4
        // = 1, y = 4 % 3 = 1 and z = 4 / 3 = 1.
        std::string where = std::to_string(index % nx) + " " + std::to_string(index / nx % ny) +
                            " " + std::to_string(index / nx / ny);
        // Reached in byte mode only, because run_diff() refuses a tolerance for such primitives.
        // The bytes are already known to differ.
        if (!p.numeric()) {
            // Components the tool cannot read as numbers: the voxel's bytes.
            differs = true;
            line(where, bytes_hex(a, voxel), bytes_hex(b, voxel));
        }
        for (uint32_t c = 0; p.numeric() && c < p.components; ++c) {
            const uint8_t *ca = a + c * width, *cb = b + c * width;
            bool equal;
            if (numeric && integers) {
                // Done in 128 bits so the subtraction cannot overflow: the lowest and highest
                // signed 64-bit values are 2^64 - 1 apart, which still fits the unsigned delta.
                __int128 ia = component_int(ca, p), ib = component_int(cb, p);
                uint64_t delta = uint64_t(ia > ib ? ia - ib : ib - ia);  // below 2^64
                equal = delta == 0 || any_within || delta <= int_tolerance;
                // Taken before the verdict, so differences within the tolerance count towards the
                // largest as well.
                r->largest_int = std::max(r->largest_int, delta);
            } else if (numeric) {
                double va = component_value(a, c, p), vb = component_value(b, c, p);
                double delta = std::fabs(va - vb);
                // The == test is needed for two equal infinities, whose delta is NaN. A NaN
                // against a number also has a NaN delta, which fails the last test, so the two
                // differ.
                equal = va == vb || (std::isnan(va) && std::isnan(vb)) || delta <= tolerance;
                if (!std::isnan(delta) && va != vb) r->largest = std::max(r->largest, delta);
            } else {
                // By bytes, so 0.0 and -0.0 differ here, and so do two NaNs with different bit
                // patterns.
                equal = std::memcmp(ca, cb, width) == 0;
            }
            if (equal) continue;
            differs = true;
            line(p.components > 1 ? where + " [" + std::to_string(c) + "]" : where,
                 component_text(ca, p), component_text(cb, p));
        }
        // Adds 0 or 1, so a voxel counts once however many of its components differ.
        r->differing += differs;
    }
}

struct diff_request {
    std::string a, b;
    // Kept apart from the value because --tolerance 0 is not the same as no tolerance: it compares
    // numerically, where 0.0 equals -0.0.
    bool have_tolerance = false;
    double tolerance = 0;
    uint64_t max_lines = 10;
    uint32_t threads = 0;
};

// Returns 0 or 1 for equal or different and throws for everything else; cmd_diff() turns a plain
// failure into status 2. Descriptions come first, and voxels are read only once both volumes are
// known to have the same shape.
int run_diff(const diff_request &r) {
    volume a, b;
    open_volume(r.a, r.threads, &a);
    open_volume(r.b, r.threads, &b);
    // As stats, view and slice refuse it: such a file is no volume to compare.
    for (const volume *v : {&a, &b})
        if (uint64_t(v->resolution[0]) * v->resolution[1] * v->resolution[2] == 0)
            throw failure(printable(v->name) + ": the volume has no voxels");
    bool show = !quiet();
    // Computed even when nothing is shown, since any entry makes the final status 1.
    std::vector<std::string> fields = compare_descriptions(a, b);
    for (const std::string &line : fields)
        if (show) std::printf("%s\n", line.c_str());
    // An equal primitive code stands for equal width and component count, so from here on a's
    // slice size, voxel size and primitive serve for both sides.
    bool same_shape =
        std::equal(a.resolution, a.resolution + 3, b.resolution) && a.p.code == b.p.code;
    if (!same_shape) {
        if (show) std::printf("voxels not compared: the resolution or the primitive differs\n");
        // No voxel needs reading to know the answer, and the differing field is already among the
        // lines printed above.
        return 1;
    }
    if (!a.p.valid) throw failure("invalid primitive " + hex4(a.p.code) + ": no voxels to compare");
    if (r.have_tolerance && !a.p.numeric())
        throw usage_error("--tolerance: primitive " + hex4(a.p.code) +
                          " has no component type the tool can compute with");
    uint64_t slice = a.slice_nbytes();
    uint32_t nz = a.resolution[2];
    // As many whole slices as fit in a slab, but at least one and at most nz. Slices of 524288
    // bytes give 33554432 / 524288 = 64 per slab; a slice larger than the slab size gives 0, which
    // is raised to 1.
    uint32_t step = uint32_t(std::max<uint64_t>(1, std::min<uint64_t>(nz, k_slab_nbytes / slice)));
    uint64_t per_slice = uint64_t(a.resolution[0]) * a.resolution[1];
    voxel_report report;
    {
        progress p("comparing " + human_bytes(double(slice * nz)));
        for (uint32_t z = 0; z < nz; z += step) {
            // The last slab takes what remains: 100 slices in steps of 64 are read as 64 and then
            // 36.
            uint32_t n = std::min(step, nz - z);
            // Declared inside the loop so both decoded slabs are released before the next pair is
            // read, which keeps memory bounded for .odq inputs of any depth.
            heap_bytes hold_a, hold_b;
            const uint8_t *x = a.slab(z, n, &hold_a);
            const uint8_t *y = b.slab(z, n, &hold_b);
            // The index of the slab's first voxel is counted from the start of the volume, so the
            // printed coordinates are the volume's and not the slab's.
            compare_slab(x, y, per_slice * z, per_slice * n, a, r.have_tolerance, r.tolerance,
                         r.max_lines, show, &report);
            p.update(uint64_t(z) + n, nz);
        }
    }
    if (show) {
        if (report.unlisted)
            std::printf("... %" PRIu64 " more difference%s not listed\n", report.unlisted,
                        report.unlisted == 1 ? "" : "s");
        std::printf("%" PRIu64 " voxel%s (of %" PRIu64 ")\n", report.differing,
                    report.differing == 1 ? " differs" : "s differ", per_slice * nz);
        // Only one of the two maxima is ever raised, depending on whether the components are
        // floating or integers, so testing both is enough to know whether there is anything to
        // print.
        if (r.have_tolerance && (report.largest > 0 || report.largest_int > 0))
            std::printf("largest difference %s\n",
                        a.p.k == kind::floating ? shortest(report.largest).c_str()
                                                : std::to_string(report.largest_int).c_str());
    }
    // A difference in the description alone gives 1, even when every voxel matches.
    return fields.empty() && report.differing == 0 ? 0 : 1;
}

}  // namespace

int cmd_diff(const std::vector<std::string> &args) {
    command_line cl(args, {{"tolerance", 0, 1}, {"max", 0, 1}, {"threads", 'j', 1}});
    if (cl.has("help")) {
        std::fputs(k_help, stdout);
        return 0;
    }
    diff_request r;
    for (const auto &o : cl.options()) {
        if (o.name == "tolerance") {
            r.tolerance = parse_double(o.value(), "--tolerance");
            // Refused because |a - b| is never below 0, so under a negative tolerance even an
            // exact match could not be told by the limit.
            if (r.tolerance < 0)
                throw usage_error("--tolerance: '" + printable(o.value()) + "' is below 0");
            r.have_tolerance = true;
        } else if (o.name == "max") {
            // The upper bound keeps the value inside the signed range, so the conversion to
            // uint64_t changes nothing.
            r.max_lines = uint64_t(parse_int(o.value(), "--max", 0, INT64_MAX));
        } else if (o.name == "threads") {
            r.threads = parse_threads(o.value(), "-j");
        }
    }
    const std::vector<std::string> &pos = cl.positionals();
    if (pos.size() > 2) throw usage_error("unexpected argument '" + printable(pos[2]) + "'");
    if (pos.empty() || pos[0].empty()) throw usage_error("A: missing");
    if (pos.size() < 2 || pos[1].empty()) throw usage_error("B: missing");
    r.a = pos[0];
    r.b = pos[1];
    // Standard input can be read through only once, so it cannot supply both volumes.
    if (r.a == "-" && r.b == "-") throw usage_error("B: standard input is already A");
    refuse_repeated_inputs({r.a, r.b});
    try {
        return run_diff(r);
    } catch (const usage_error &) {
        // Passed on untouched: a bad command line is not reported in this function. The handler
        // stands ahead of the one for failure so that it gets the first chance.
        throw;
    } catch (const failure &e) {
        // 1 means "they differ": an input that cannot be read is 2, as for h5diff.
        std::fflush(stdout);
        std::fprintf(stderr, "odq diff: %s\n", e.what());
        return 2;
    } catch (const std::bad_alloc &) {
        // Lines already printed are pushed out first, so the message on standard error follows
        // them when both streams share a terminal.
        std::fflush(stdout);
        std::fprintf(stderr, "odq diff: out of memory\n");
        return 2;
    }
}

}  // namespace odqcli
