// NIfTI-1 and NIfTI-2 in and out through niftilib. niftilib parses and builds the headers and
// turns the qform into a matrix; the voxels pass through libznz here rather than through
// niftilib's loader, which allocates whatever the header claims and replaces NaN and infinite
// floats with 0.
#include <nifti2_io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "formats.h"

namespace odqcli {

namespace {

constexpr uint64_t k_max_voxel_bytes = UINT32_MAX;  // the format's 4 GiB
constexpr int64_t k_nifti1_max_dim = 32767;         // dim[] is a short in NIfTI-1
constexpr size_t k_io_piece = size_t(1) << 30;      // gzread and gzwrite take an unsigned int

struct image_deleter {
    void operator()(nifti_image *nim) const noexcept { nifti_image_free(nim); }
};
using image_ptr = std::unique_ptr<nifti_image, image_deleter>;

struct znz_closer {
    void operator()(znzptr *f) const noexcept {
        znzFile g = f;
        znzclose(g);
    }
};
using znz_ptr = std::unique_ptr<znzptr, znz_closer>;

// The NIfTI data types the tool has a primitive for.
struct nifti_type {
    int code;
    kind k;
    uint32_t bits;
    uint32_t components;
    const char *kind_name;  // the component kind of a multi-component type
};
const nifti_type k_types[] = {
    {DT_UINT8, kind::unsigned_int, 8, 1, nullptr},
    {DT_INT8, kind::signed_int, 8, 1, nullptr},
    {DT_UINT16, kind::unsigned_int, 16, 1, nullptr},
    {DT_INT16, kind::signed_int, 16, 1, nullptr},
    {DT_UINT32, kind::unsigned_int, 32, 1, nullptr},
    {DT_INT32, kind::signed_int, 32, 1, nullptr},
    {DT_UINT64, kind::unsigned_int, 64, 1, nullptr},
    {DT_INT64, kind::signed_int, 64, 1, nullptr},
    {DT_FLOAT32, kind::floating, 32, 1, nullptr},
    {DT_FLOAT64, kind::floating, 64, 1, nullptr},
    {DT_RGB24, kind::unsigned_int, 8, 3, "RGB-color"},
    {DT_RGBA32, kind::unsigned_int, 8, 4, "RGBA-color"},
};

const nifti_type *type_of_code(int code) {
    for (const nifti_type &t : k_types)
        if (t.code == code) return &t;
    return nullptr;
}

std::string bounded_text(const char *s, size_t n) { return std::string(s, strnlen(s, n)); }

// The header fields as stored, in host byte order. niftilib replaces what it cannot use (a
// vox_offset, a NaN quaternion, a non-finite pixdim) with values of its own, so the tool judges
// these itself.
struct header_view {
    int version = 0;
    std::string magic;
    int64_t dim[8] = {0, 1, 1, 1, 1, 1, 1, 1};
    int datatype = 0;
    bool offset_whole = false;  // vox_offset is a whole number
    int64_t vox_offset = 0;     // saturated past 2^62
    std::string vox_offset_text;
    double pixdim[8] = {};
    int sform_code = 0, qform_code = 0;
    double quatern[3] = {}, qoffset[3] = {}, srow[3][4] = {};
    double scl_slope = 0, scl_inter = 0;
    int xyzt_units = 0;
    int intent_code = 0;
    double intent_p[3] = {0, 0, 0};
    std::string intent_name, descrip, aux_file;
};

void take_offset(float offset, header_view *v) {
    v->vox_offset_text = shortest(offset);
    v->offset_whole = std::isfinite(offset) && std::floor(offset) == offset;
    if (v->offset_whole)
        v->vox_offset = std::fabs(offset) < 0x1p62f ? int64_t(offset)
                        : offset < 0                ? INT64_MIN
                                                    : INT64_MAX;
}

void take_offset(int64_t offset, header_view *v) {
    v->vox_offset_text = std::to_string(offset);
    v->offset_whole = true;
    v->vox_offset = offset;
}

template <typename H>
header_view view_of(const H &h, int version) {
    header_view v;
    v.version = version;
    v.magic = bounded_text(h.magic, 4);
    for (int i = 0; i < 8; ++i) v.dim[i] = h.dim[i];
    v.datatype = h.datatype;
    take_offset(h.vox_offset, &v);
    for (int i = 0; i < 8; ++i) v.pixdim[i] = h.pixdim[i];
    v.sform_code = h.sform_code;
    v.qform_code = h.qform_code;
    const double quatern[3] = {h.quatern_b, h.quatern_c, h.quatern_d};
    const double qoffset[3] = {h.qoffset_x, h.qoffset_y, h.qoffset_z};
    for (int i = 0; i < 3; ++i) {
        v.quatern[i] = quatern[i];
        v.qoffset[i] = qoffset[i];
    }
    for (int c = 0; c < 4; ++c) {
        v.srow[0][c] = h.srow_x[c];
        v.srow[1][c] = h.srow_y[c];
        v.srow[2][c] = h.srow_z[c];
    }
    v.scl_slope = h.scl_slope;
    v.scl_inter = h.scl_inter;
    v.xyzt_units = h.xyzt_units;
    v.intent_code = h.intent_code;
    v.intent_p[0] = h.intent_p1;
    v.intent_p[1] = h.intent_p2;
    v.intent_p[2] = h.intent_p3;
    v.intent_name = bounded_text(h.intent_name, sizeof h.intent_name);
    v.descrip = bounded_text(h.descrip, sizeof h.descrip);
    v.aux_file = bounded_text(h.aux_file, sizeof h.aux_file);
    return v;
}

// The extent of dimension i (1 to 7); dimensions past dim[0] have one entry.
int64_t extent(const header_view &h, int i) { return i <= h.dim[0] ? h.dim[i] : 1; }

// n * factor, or 0 when it passes limit.
uint64_t times_within(uint64_t n, uint64_t factor, uint64_t limit) {
    return factor != 0 && n > limit / factor ? 0 : n * factor;
}

void read_exactly(znzFile f, uint8_t *out, uint64_t nbytes, const std::string &why) {
    while (nbytes > 0) {
        size_t piece = size_t(std::min<uint64_t>(nbytes, k_io_piece));
        if (znzread(out, 1, piece, f) != piece) throw failure(why);
        out += piece;
        nbytes -= piece;
    }
}

void write_exactly(znzFile f, const uint8_t *data, uint64_t nbytes, const std::string &path) {
    while (nbytes > 0) {
        size_t piece = size_t(std::min<uint64_t>(nbytes, k_io_piece));
        if (znzwrite(data, 1, piece, f) != piece)
            throw failure("cannot write " + path + ": " + std::strerror(errno));
        data += piece;
        nbytes -= piece;
    }
}

std::string hex_code(uint32_t code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04x", unsigned(code));
    return hex;
}

void note(const std::string &path, const std::string &what) {
    std::fprintf(stderr, "odq convert: %s: %s\n", path.c_str(), what.c_str());
}

// ---- Reading ------------------------------------------------------------------------------

// The header as niftilib reads it, checked before anything the size of the voxels is taken.
struct checked_header {
    header_view view;
    bool swapped = false;  // stored in the other byte order
    const nifti_type *type = nullptr;
    uint64_t frames = 1, components = 1;
    uint64_t volume_nbytes = 0;  // one 3-D volume of one component
};

bool is_magic(const uint8_t *at, const char *magic) { return std::memcmp(at, magic, 4) == 0; }

// Why niftilib found no header: the size field and the magic must name the same version.
std::string header_problem(const std::string &path) {
    uint8_t head[540] = {};
    size_t n = 0;
    znzFile f = znzopen(path.c_str(), "rb", nifti_is_gzfile(path.c_str()));
    if (!znz_isnull(f)) {
        n = znzread(head, 1, sizeof head, f);
        znzclose(f);
    }
    if (n > sizeof head) return "the file cannot be read (damaged gzip data?)";
    uint32_t size;
    std::memcpy(&size, head, 4);
    uint32_t swapped =
        (size >> 24) | ((size >> 8) & 0xff00) | ((size << 8) & 0xff0000) | (size << 24);
    if (swapped == 348 || swapped == 540) size = swapped;
    if (n < 348 || (size == 540 && n < 540))
        return "the file holds " + std::to_string(n) + " bytes, fewer than a header";
    if (size == 348 && (is_magic(head + 344, "n+2\0") || is_magic(head + 344, "ni2\0")))
        return "its NIfTI-2 magic does not match its header size 348 (NIfTI-1's)";
    if (size == 540 && (is_magic(head + 4, "n+1\0") || is_magic(head + 4, "ni1\0")))
        return "its NIfTI-1 magic does not match its header size 540 (NIfTI-2's)";
    if (size == 540) return "no NIfTI-2 magic 'n+2' after its header size 540";
    return "its header size is " + std::to_string(size) + ", neither 348 nor 540";
}

checked_header read_header(const std::string &path) {
    // niftilib would look for other names (x.nii.gz for x.nii): a missing file is ours to say.
    int64_t file_nbytes = -1;
    {
        FILE *f = std::fopen(path.c_str(), "rb");
        if (!f) throw failure("cannot open " + path + ": " + std::strerror(errno));
        struct stat st;
        bool ok = fstat(fileno(f), &st) == 0;
        std::fclose(f);
        if (ok && S_ISDIR(st.st_mode))
            throw failure("cannot open " + path + ": " + std::strerror(EISDIR));
        if (ok && S_ISREG(st.st_mode)) file_nbytes = st.st_size;
    }
    bool gz = nifti_is_gzfile(path.c_str()) != 0;
    if (gz && !nifti_compiled_with_zlib())
        throw failure(path + ": this niftilib was built without zlib and reads no .nii.gz");
    int version = 0;
    std::unique_ptr<void, free_deleter> raw(nifti_read_header(path.c_str(), &version, 0));
    if (raw && version == 0)
        throw failure(path + ": no NIfTI magic 'n+1' or 'n+2' (an ANALYZE 7.5 file?)");
    if (!raw || (version != 1 && version != 2))
        throw failure(path + ": no NIfTI-1 or NIfTI-2 header: " + header_problem(path));
    checked_header c;
    // niftilib returns the header as stored. Its own conversion to an image is not used: it
    // replaces values it cannot use and says so on stderr.
    if (version == 1) {
        nifti_1_header h;
        std::memcpy(&h, raw.get(), sizeof h);
        c.swapped = h.sizeof_hdr != 348;
        if (c.swapped) swap_nifti_header(&h, 1);
        c.view = view_of(h, 1);
    } else {
        nifti_2_header h;
        std::memcpy(&h, raw.get(), sizeof h);
        c.swapped = h.sizeof_hdr != 540;
        if (c.swapped) swap_nifti_header(&h, 2);
        c.view = view_of(h, 2);
    }
    const header_view &v = c.view;
    std::string single = version == 1 ? "n+1" : "n+2";
    if (v.magic != single) {
        if (v.magic == (version == 1 ? "ni1" : "ni2"))
            throw failure(path + ": the header of a .hdr/.img pair; only single-file NIfTI " +
                          "(.nii, .nii.gz) is read");
        throw failure(path + ": no NIfTI magic '" + single + "' (an ANALYZE 7.5 file?)");
    }
    // The voxels follow the header and the four bytes that flag extensions.
    int64_t first = version == 1 ? 352 : 544;
    if (!v.offset_whole || v.vox_offset < first)
        throw failure(path + ": vox_offset " + v.vox_offset_text +
                      " must be a whole number, at least " + std::to_string(first) +
                      " (the header and its 4-byte extension flag come first)");
    // A gzip file's length says nothing of the data's; past 2^62 no file reaches.
    if ((!gz && file_nbytes >= 0 && v.vox_offset >= file_nbytes) || v.vox_offset > (1LL << 62))
        throw failure(path + ": vox_offset " + v.vox_offset_text +
                      " lies past the end of the file" +
                      (!gz && file_nbytes >= 0 ? " (" + std::to_string(file_nbytes) + " bytes)"
                                               : std::string()));
    if (v.dim[0] < 1 || v.dim[0] > 7)
        throw failure(path + ": dim[0] is " + std::to_string(v.dim[0]) +
                      "; a NIfTI file has 1 to 7 dimensions");
    for (int i = 1; i <= v.dim[0]; ++i)
        if (v.dim[i] < 1)
            throw failure(path + ": dim[" + std::to_string(i) + "] is " + std::to_string(v.dim[i]) +
                          "; every extent must be at least 1");
    if (extent(v, 6) > 1 || extent(v, 7) > 1)
        throw failure(path + ": a " + std::to_string(v.dim[0]) +
                      "-D file; only 3-D volumes, 4-D series and 5-D vector volumes are read");
    c.type = type_of_code(v.datatype);
    if (!c.type) {
        const char *name = nifti_datatype_string(v.datatype);
        throw failure(path + ": NIfTI data type " + std::string(name ? name : "?") + " (" +
                      std::to_string(v.datatype) + ") has no odq primitive");
    }
    for (int i = 1; i <= 3; ++i)
        if (uint64_t(extent(v, i)) > UINT32_MAX)
            throw failure(path + ": dim[" + std::to_string(i) + "] = " +
                          std::to_string(extent(v, i)) + " exceeds the 2^32-1 voxels of an axis");
    c.frames = uint64_t(extent(v, 4));
    c.components = uint64_t(extent(v, 5));
    if (c.components > 1 && c.type->components > 1)
        throw failure(path + ": a 5-D file of " + std::string(c.type->kind_name) +
                      " voxels; only scalar types make vector volumes");
    if (c.components > 255)
        throw failure(path + ": dim[5] = " + std::to_string(c.components) +
                      " components; at most 255 are read");
    uint64_t n = uint64_t(extent(v, 1));
    n = times_within(n, uint64_t(extent(v, 2)), k_max_voxel_bytes);
    n = times_within(n, uint64_t(extent(v, 3)), k_max_voxel_bytes);
    n = times_within(n, c.type->bits / 8 * c.type->components, k_max_voxel_bytes);
    c.volume_nbytes = n;
    n = times_within(n, c.components, k_max_voxel_bytes);
    if (n == 0)
        throw failure(path + ": one volume of " + std::to_string(extent(v, 1)) + " x " +
                      std::to_string(extent(v, 2)) + " x " + std::to_string(extent(v, 3)) +
                      (c.components > 1 ? " x " + std::to_string(c.components) : "") +
                      " voxels exceeds the 4 GiB limit of the format");
    // The file offsets of the planes below must fit.
    if (c.frames > (uint64_t(INT64_MAX) >> 2) / n)
        throw failure(path + ": dim[4] = " + std::to_string(c.frames) + " is too large");
    return c;
}

// A pixdim as a voxel size: its sign means nothing (the qform's handedness is pixdim[0]).
// 0 when it gives no size.
double pixdim_size(double p) { return std::isfinite(p) ? std::fabs(p) : 0; }

bool spans_space(const double m[3][4]) {
    double columns[3][3];
    for (int a = 0; a < 3; ++a)
        for (int r = 0; r < 3; ++r) columns[a][r] = m[r][a];
    return direction_problem(columns).empty();
}

// The sform, else the qform, as index to world: false when neither gives one. Both are built
// from the stored values, which must be finite in the transform used.
bool world_transform(const header_view &v, const std::string &path, double m[3][4]) {
    auto refuse = [&](const std::string &field, double value, const char *form, int code) {
        throw failure(path + ": " + field + " is " + shortest(value) + "; the " + form + " (code " +
                      std::to_string(code) + ") needs a finite one");
    };
    if (v.sform_code > 0) {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c) {
                if (!std::isfinite(v.srow[r][c]))
                    refuse(std::string("srow_") + "xyz"[r] + "[" + std::to_string(c) + "]",
                           v.srow[r][c], "sform", v.sform_code);
                m[r][c] = v.srow[r][c];
            }
        if (spans_space(m)) return true;
        if (v.qform_code <= 0)
            throw failure(path + ": the sform maps the index axes onto fewer than three world " +
                          "axes, and there is no qform");
        note(path, "the sform maps the index axes onto fewer than three world axes; the qform " +
                       std::string("gives the geometry"));
    }
    if (v.qform_code <= 0) return false;
    static const char *const quatern_names[3] = {"quatern_b", "quatern_c", "quatern_d"};
    static const char *const qoffset_names[3] = {"qoffset_x", "qoffset_y", "qoffset_z"};
    double sizes[3];
    for (int i = 0; i < 3; ++i) {
        if (!std::isfinite(v.quatern[i]))
            refuse(quatern_names[i], v.quatern[i], "qform", v.qform_code);
        if (!std::isfinite(v.qoffset[i]))
            refuse(qoffset_names[i], v.qoffset[i], "qform", v.qform_code);
        sizes[i] = pixdim_size(v.pixdim[i + 1]);
        if (sizes[i] == 0) {
            // A dimension the file does not have scales nothing.
            if (i + 1 > v.dim[0]) {
                sizes[i] = 1;
                continue;
            }
            throw failure(path + ": pixdim[" + std::to_string(i + 1) + "] is " +
                          shortest(v.pixdim[i + 1]) +
                          "; the qform needs a finite voxel size that is not 0");
        }
    }
    nifti_dmat44 q = nifti_quatern_to_dmat44(v.quatern[0], v.quatern[1], v.quatern[2], v.qoffset[0],
                                             v.qoffset[1], v.qoffset[2], sizes[0], sizes[1],
                                             sizes[2], v.pixdim[0] < 0 ? -1 : 1);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) m[r][c] = q.m[r][c];
    if (!spans_space(m))
        throw failure(path + ": the qform maps the index axes onto fewer than three world axes");
    return true;
}

// v as a float, false when it is not finite there (C++ leaves out-of-range conversions
// undefined).
bool to_float(double v, float *out) {
    if (!(std::fabs(v) <= double(FLT_MAX))) return false;
    *out = float(v);
    return true;
}

geometry geometry_of(const checked_header &c, const std::string &path, volume_plan *plan) {
    const header_view &v = c.view;
    geometry g;
    double x[3][4];
    bool has_world = world_transform(v, path, x);
    for (int a = 0; a < 3; ++a) {
        double size = pixdim_size(v.pixdim[a + 1]);
        if (has_world) {
            double column = std::sqrt(x[0][a] * x[0][a] + x[1][a] * x[1][a] + x[2][a] * x[2][a]);
            for (int r = 0; r < 3; ++r) g.direction[a][r] = x[r][a] / column;
            // Viewers place voxels by the transform: a pixdim that disagrees with it loses.
            if (!(std::fabs(column - size) <= 1e-5 * column)) size = column;
            if (!to_float(x[a][3], &plan->origin[a]))
                throw failure(path + ": the origin does not fit a 32-bit float");
        } else if (size == 0) {
            if (a + 1 <= v.dim[0])
                throw failure(path + ": pixdim[" + std::to_string(a + 1) + "] is " +
                              shortest(v.pixdim[a + 1]) +
                              "; a voxel size must be finite and not 0");
            size = 1;  // a dimension the file does not have
        }
        if (!to_float(size, &plan->spacing[a]) || !std::isnormal(plan->spacing[a]))
            throw failure(path + ": the voxel size along " + "xyz"[a] +
                          " does not fit a 32-bit float");
    }
    if (has_world) {
        g.has_direction = true;
        g.space = "RAS";
    }
    int units = XYZT_TO_SPACE(v.xyzt_units);
    plan->unit = 0;  // the NIfTI codes of metres, millimetres and micrometres are the tool's
    if (units == NIFTI_UNITS_METER || units == NIFTI_UNITS_MM || units == NIFTI_UNITS_MICRON)
        plan->unit = units;
    // A slope of 0 (or NaN, as nibabel writes) means the voxels are not scaled, and so does
    // the 1 and 0 that SPM and others write; RGB is never scaled.
    double intercept = std::isfinite(v.scl_inter) ? v.scl_inter : 0;
    if (c.type->components == 1 && std::isfinite(v.scl_slope) && v.scl_slope != 0 &&
        !(v.scl_slope == 1 && intercept == 0)) {
        g.has_rescale = true;
        g.slope = v.scl_slope;
        g.intercept = intercept;
    }
    if (c.type->kind_name) {
        g.kinds = {c.type->kind_name, "domain", "domain", "domain"};
    } else if (c.components > 1) {
        const char *k = v.intent_code == NIFTI_INTENT_RGB_VECTOR && c.components == 3 ? "RGB-color"
                        : v.intent_code == NIFTI_INTENT_RGBA_VECTOR && c.components == 4
                            ? "RGBA-color"
                            : "vector";
        g.kinds = {k, "domain", "domain", "domain"};
    }
    if (!v.descrip.empty()) {
        g.has_description = true;
        g.description = v.descrip;
    }
    bool any_p = v.intent_p[0] != 0 || v.intent_p[1] != 0 || v.intent_p[2] != 0;
    if (v.intent_code != 0 || any_p || !v.intent_name.empty()) {
        g.has_intent = true;
        g.intent_code = v.intent_code;
        for (int i = 0; i < 3; ++i)
            g.intent_p[i] = std::isfinite(v.intent_p[i]) ? v.intent_p[i] : 0;
        g.intent_name = v.intent_name;
    }
    if (!v.aux_file.empty()) {
        g.has_aux_file = true;
        g.aux_file = v.aux_file;
    }
    // NIFTI_XFORM_UNKNOWN (0) to NIFTI_XFORM_TEMPLATE_OTHER (5); others have no name.
    auto code_ok = [](int code) { return code >= 0 && code <= 5; };
    if (code_ok(v.sform_code) && code_ok(v.qform_code)) {
        g.has_xform_codes = true;
        g.sform_code = v.sform_code;
        g.qform_code = v.qform_code;
    }
    return g;
}

}  // namespace

imported_volume read_nifti(const std::string &path, int64_t frame) {
    nifti_set_debug_level(0);
    checked_header c = read_header(path);
    if (c.frames > 1 && frame < 0)
        throw failure(path + ": a 4-D file of " + std::to_string(c.frames) +
                      " volumes; pick one with --frame N (0 to " + std::to_string(c.frames - 1) +
                      ")");
    if (frame >= 0 && uint64_t(frame) >= c.frames)
        throw failure("--frame " + std::to_string(frame) + ": " + path + " holds " +
                      (c.frames == 1 ? std::string("one volume (frame 0)")
                                     : std::to_string(c.frames) + " volumes (0 to " +
                                           std::to_string(c.frames - 1) + ")"));
    uint64_t t = frame < 0 ? 0 : uint64_t(frame);
    // Every message of a read names the file.
    auto in_file = [&](auto &&work) {
        try {
            return work();
        } catch (const failure &e) {
            throw failure(path + ": " + e.what());
        }
    };

    imported_volume vol;
    volume_plan &plan = vol.plan;
    for (int a = 0; a < 3; ++a) plan.resolution[a] = uint32_t(extent(c.view, a + 1));
    uint32_t components = c.type->components * uint32_t(c.components);
    plan.primitive = make_primitive(c.type->k, c.type->bits, components);
    geometry g = geometry_of(c, path, &plan);
    plan.texts = in_file([&] { return geometry_texts(g); });

    // Component u of frame t is the 3-D block (u * frames + t) after the offset.
    uint64_t plane = c.volume_nbytes;
    uint64_t vox_offset = uint64_t(c.view.vox_offset);
    uint64_t last_end = vox_offset + ((c.components - 1) * c.frames + t + 1) * plane;
    bool gz = nifti_is_gzfile(path.c_str()) != 0;
    if (!gz) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) < last_end)
            throw failure(path + ": the file holds " + std::to_string(st.st_size) +
                          " bytes, but the voxels end at byte " + std::to_string(last_end) +
                          " (truncated file?)");
    }
    znz_ptr f(znzopen(path.c_str(), "rb", gz ? 1 : 0));
    if (!f) throw failure("cannot open " + path + ": " + std::strerror(errno));
    vol.voxels = in_file([&] { return allocate(plane * c.components, "the voxels"); });
    heap_bytes one_plane;
    if (c.components > 1)
        one_plane = in_file([&] { return allocate(plane, "one component of the voxels"); });
    // RGB bytes need no swap; other types swap whole components.
    uint32_t width = c.type->bits / 8;
    bool swap = c.swapped && width > 1;
    for (uint64_t u = 0; u < c.components; ++u) {
        uint64_t offset = vox_offset + (u * c.frames + t) * plane;
        if (znzseek(f.get(), znz_off_t(offset), SEEK_SET) < 0)
            throw failure(path + ": cannot reach the voxels at byte " + std::to_string(offset) +
                          " (truncated file?)");
        uint8_t *target = c.components > 1 ? one_plane.get() : vol.voxels.get();
        read_exactly(f.get(), target, plane,
                     path + ": the voxel data (from vox_offset " + c.view.vox_offset_text +
                         ") ends early or is damaged (truncated file?)");
        if (swap) nifti_swap_Nbytes(int64_t(plane / width), int(width), target);
        if (c.components > 1) {
            // NIfTI keeps each component apart; odq interleaves them in the voxel.
            uint8_t *out = vol.voxels.get() + u * width;
            uint64_t stride = c.components * width, count = plane / width;
            for (uint64_t i = 0; i < count; ++i)
                std::memcpy(out + i * stride, target + i * width, width);
        }
    }
    return vol;
}

// ---- Writing ------------------------------------------------------------------------------

namespace {

int datatype_of(const primitive_info &p) {
    for (const nifti_type &t : k_types)
        if (t.components == 1 && t.k == p.k && t.bits == p.bits) return t.code;
    return DT_UNKNOWN;
}

// The NIfTI unit of a unit code, and what a length in the code's unit is in it.
int nifti_unit(int32_t code, double *factor) {
    *factor = 1;
    switch (code) {
        case 1:
            return NIFTI_UNITS_METER;
        case 2:
            return NIFTI_UNITS_MM;
        case 3:
            return NIFTI_UNITS_MICRON;
        case 4:
            *factor = 1e-3;
            return NIFTI_UNITS_MICRON;
        case 5:
            *factor = 10;
            return NIFTI_UNITS_MM;
        case 6:
            *factor = 1e-4;
            return NIFTI_UNITS_MICRON;
        default:
            return NIFTI_UNITS_UNKNOWN;
    }
}

// Copies text into a fixed NIfTI field, noting what does not fit. A cut falls before a UTF-8
// character, never inside one.
void put_text(char *field, size_t size, const std::string &text, const char *what, const char *name,
              std::vector<std::string> *notes) {
    std::memset(field, 0, size);
    size_t n = std::min(text.size(), size - 1);
    if (n < text.size()) {
        while (n > 0 && (uint8_t(text[n]) & 0xc0) == 0x80) --n;
        notes->push_back(std::string(what) + " cut to its first " + std::to_string(n) + " bytes (" +
                         name + " holds " + std::to_string(size - 1) + ")");
    }
    std::memcpy(field, text.data(), n);
}

// Refuses a header value the file would not hold as it is: NIfTI-1 keeps 32-bit floats,
// NIfTI-2 64-bit ones. A scale (a voxel size, the slope, an intent parameter) must not become
// 0 or subnormal either; an offset that underflows loses less than the scale's precision.
struct header_values {
    const std::string &path;
    bool nifti2;

    void check(double v, const std::string &field, bool scale, const std::string &why = "") const {
        float f = 0;
        bool fits = nifti2 ? std::isfinite(v) : to_float(v, &f);
        bool lost = fits && scale && v != 0 && !(nifti2 ? std::isnormal(v) : std::isnormal(f));
        if (fits && !lost) return;
        std::string type = nifti2 ? "a 64-bit float" : "NIfTI-1's 32-bit float";
        throw failure(path + ": " + field + why + " " + shortest(v) +
                      (lost ? " is too small for " : " is too large for ") + type +
                      (nifti2 ? "" : " (--nifti2 keeps 64 bits)"));
    }
};

// The rotation a reader rebuilds from float quatern_b, c and d, with the fourth component
// sqrt(1 - b^2 - c^2 - d^2) (0 when that is negative), the sum taken as T does.
template <typename T>
void quaternion_rotation(const float q[3], double out[3][3]) {
    T norm = T(q[0]) * q[0] + T(q[1]) * q[1] + T(q[2]) * q[2];
    double a = norm < 1 ? std::sqrt(double(1 - norm)) : 0;
    double scale = norm > 1 ? 1 / std::sqrt(double(norm)) : 1;
    double b = q[0] * scale, c = q[1] * scale, d = q[2] * scale;
    double r[3][3] = {{a * a + b * b - c * c - d * d, 2 * (b * c - a * d), 2 * (b * d + a * c)},
                      {2 * (b * c + a * d), a * a + c * c - b * b - d * d, 2 * (c * d - a * b)},
                      {2 * (b * d - a * c), 2 * (c * d + a * b), a * a + d * d - c * c - b * b}};
    std::memcpy(out, r, sizeof r);
}

// Rounds quatern_b, c and d to floats so that the rotation readers rebuild lies nearest the
// affine's. Near a half turn the fourth component is the root of a rounding error, and plain
// rounding turns the axes by up to 1e-3. The sum of squares stays within 2e-7 of 1, inside the
// slack readers allow.
void round_quaternion(const nifti_dmat44 &affine, const double size[3], double qfac, double q[3]) {
    float nearest[3] = {float(q[0]), float(q[1]), float(q[2])};
    float best[3] = {nearest[0], nearest[1], nearest[2]};
    double best_error = HUGE_VAL;
    for (int k = 0; k < 27; ++k) {
        float t[3];
        bool skip = false;
        for (int i = 0, steps = k; i < 3; ++i, steps /= 3) {
            int step = steps % 3 - 1;
            skip |= step != 0 && nearest[i] == 0;  // 0 is exact
            t[i] = step == 0 ? nearest[i] : std::nextafter(nearest[i], step > 0 ? 2.0f : -2.0f);
        }
        double norm = double(t[0]) * t[0] + double(t[1]) * t[1] + double(t[2]) * t[2];
        if (skip || norm > 1 + 2e-7) continue;
        double error = 0, r[2][3][3];
        quaternion_rotation<double>(t, r[0]);
        quaternion_rotation<float>(t, r[1]);
        for (const auto &m : r)
            for (int row = 0; row < 3; ++row)
                for (int c = 0; c < 3; ++c) {
                    double want = affine.m[row][c] / size[c] * (c == 2 ? qfac : 1);
                    error = std::max(error, std::fabs(m[row][c] - want));
                }
        if (error < best_error) {
            best_error = error;
            std::copy(t, t + 3, best);
        }
    }
    for (int i = 0; i < 3; ++i) q[i] = best[i];
}

// A rotation or reflection, which a qform can hold; 1e-6 leaves room for rounded input only.
bool orthonormal(const double unit[3][3]) {
    for (int a = 0; a < 3; ++a)
        for (int b = a + 1; b < 3; ++b) {
            double dot = 0;
            for (int r = 0; r < 3; ++r) dot += unit[a][r] * unit[b][r];
            if (std::fabs(dot) > 1e-6) return false;
        }
    return true;
}

// The convention's fields that NIfTI has no place for, and other text fields.
std::string dropped_fields(const geometry &g) {
    std::vector<std::string> names;
    if (!g.labels.empty()) names.push_back(field_name(k_field_labels));
    if (!g.units.empty()) names.push_back(field_name(k_field_units));
    if (!g.centers.empty()) names.push_back(field_name(k_field_centers));
    if (g.has_measurement_frame) names.push_back(field_name(k_field_measurement_frame));
    if (!g.key_values.empty()) names.push_back(field_name(k_field_key_values));
    if (!g.space_units.empty()) names.push_back(field_name(k_field_space_units));
    for (const text_field &t : g.other_texts)
        names.push_back("text field " + hex_code(uint32_t(t.first)));
    std::string s;
    for (const std::string &n : names) s += (s.empty() ? "" : ", ") + n;
    return s;
}

}  // namespace

void write_nifti(output_file &out, bool gz, const export_source &src, bool nifti2) {
    const std::string &path = out.path();
    nifti_set_debug_level(0);
    const description &d = src.d;
    const geometry &g = src.g;
    // A file without a GRID chunk has no voxel sizes, and any made up would pass for its own.
    if (!d.counts[0] || !d.counts[1] || !d.counts[2])
        throw failure(path + ": no grid: no geometry to write");
    if (d.grid_type != ODQ_GRID_REGULAR)
        throw failure(path + ": NIfTI holds regular grids only, and this volume's grid is " +
                      (d.grid_type == ODQ_GRID_RECTILINEAR ? "rectilinear (write .vtr)"
                                                           : "of an unknown type"));
    const primitive_info &p = d.primitive;
    if (!p.known_kind || !p.numeric())
        throw failure(path + ": NIfTI has no data type for primitive " + hex_code(p.code) +
                      " (8 to 64-bit integers and 32 or 64-bit floats convert)");
    if (nifti_is_gzfile(path.c_str()) && !nifti_compiled_with_zlib())
        throw failure(path + ": this niftilib was built without zlib and writes no .nii.gz");

    // RGB and RGBA bytes are NIfTI types of their own; other components make a 5-D file.
    std::string component_kind = p.components > 1 && !g.kinds.empty() ? g.kinds[0] : "";
    int datatype = datatype_of(p);
    bool vector = p.components > 1;
    if (p.k == kind::unsigned_int && p.bits == 8 &&
        ((p.components == 3 && component_kind == "RGB-color") ||
         (p.components == 4 && component_kind == "RGBA-color"))) {
        datatype = p.components == 3 ? DT_RGB24 : DT_RGBA32;
        vector = false;
    }
    int64_t dims[8] = {3, d.resolution[0], d.resolution[1], d.resolution[2], 1, 1, 1, 1};
    if (vector) {
        dims[0] = 5;
        dims[5] = p.components;
    }
    // Notes wait until nothing is refused.
    std::vector<std::string> notes;
    if (!nifti2 && *std::max_element(dims + 1, dims + 4) > k_nifti1_max_dim) {
        nifti2 = true;
        notes.push_back("written as NIfTI-2: a size exceeds NIfTI-1's 32767");
    }
    std::string dropped = dropped_fields(g);
    if (!dropped.empty()) notes.push_back("NIfTI has no place for " + dropped + "; left out");
    header_values values{path, nifti2};
    if (!nifti2 && g.has_intent && (g.intent_code < INT16_MIN || g.intent_code > INT16_MAX))
        throw failure(path + ": intent code " + std::to_string(g.intent_code) +
                      " does not fit NIfTI-1's 16-bit intent_code (--nifti2 holds 32 bits)");

    image_ptr nim(nifti_make_new_nim(dims, datatype, 0));
    if (!nim) throw failure(path + ": niftilib cannot describe the volume");
    nim->nifti_type = nifti2 ? NIFTI_FTYPE_NIFTI2_1 : NIFTI_FTYPE_NIFTI1_1;

    double factor = 1;
    nim->xyz_units = nifti_unit(d.grid_unit, &factor);
    nim->time_units = NIFTI_UNITS_UNKNOWN;
    std::string converted;
    if (factor != 1)
        converted = std::string(" (") + unit_name(d.grid_unit) + " as " +
                    (nim->xyz_units == NIFTI_UNITS_MM ? "mm" : "um") + ")";
    double unit[3][3], size[3];
    g.unit_directions(unit);
    nifti_dmat44 affine{};
    bool located = g.has_direction || !g.space.empty();
    for (int a = 0; a < 3; ++a) {
        size[a] = double(d.sizes[a][0]) * factor;
        values.check(size[a], "pixdim[" + std::to_string(a + 1) + "]", true, converted);
        for (int r = 0; r < 3; ++r) affine.m[r][a] = unit[a][r] * size[a];
        affine.m[a][3] = double(d.origin[a]) * factor;
        if (d.origin[a] != 0) located = true;
    }
    affine.m[3][3] = 1;
    // NIfTI's world is RAS: LPS and LAS turn by negating world x (and y for LPS).
    int flipped_rows = g.space == "LPS" ? 2 : g.space == "LAS" ? 1 : 0;
    for (int r = 0; r < flipped_rows; ++r)
        for (int c = 0; c < 4; ++c) affine.m[r][c] = -affine.m[r][c];

    int sform_code = g.has_xform_codes ? g.sform_code : NIFTI_XFORM_SCANNER_ANAT;
    int qform_code = g.has_xform_codes ? g.qform_code : NIFTI_XFORM_SCANNER_ANAT;
    // A qform is a rotation: for a sheared direction it would place the voxels elsewhere than
    // the sform does, and readers that prefer it would follow it.
    bool rotation = orthonormal(unit);
    if (!rotation && qform_code != 0) {
        if (sform_code == 0) sform_code = qform_code;
        qform_code = 0;
        notes.push_back(
            "the direction is not orthonormal, which no qform holds: qform_code 0, "
            "the sform alone places the voxels");
    }
    // With both codes 0 every reader drops the direction and the origin.
    if (sform_code == 0 && qform_code == 0 && located) {
        sform_code = NIFTI_XFORM_SCANNER_ANAT;
        if (rotation) qform_code = NIFTI_XFORM_SCANNER_ANAT;
        notes.push_back(
            "xform codes 0 0 would leave the direction and origin to no reader: "
            "written as sform_code 1" +
            std::string(rotation ? " and qform_code 1" : ""));
    }
    for (int r = 0; r < 3; ++r) {
        std::string row = std::string(1, "xyz"[r]);
        if (sform_code != 0)
            for (int c = 0; c < 4; ++c)
                values.check(affine.m[r][c], "srow_" + row + "[" + std::to_string(c) + "]", false,
                             converted);
        if (qform_code != 0) values.check(affine.m[r][3], "qoffset_" + row, false, converted);
    }
    nim->dx = nim->pixdim[1] = size[0];
    nim->dy = nim->pixdim[2] = size[1];
    nim->dz = nim->pixdim[3] = size[2];
    nim->sform_code = sform_code;
    nim->qform_code = qform_code;
    nim->sto_xyz = affine;
    nim->sto_ijk = nifti_dmat44_inverse(affine);
    if (qform_code != 0) {
        double qdx, qdy, qdz;
        nifti_dmat44_to_quatern(affine, &nim->quatern_b, &nim->quatern_c, &nim->quatern_d,
                                &nim->qoffset_x, &nim->qoffset_y, &nim->qoffset_z, &qdx, &qdy, &qdz,
                                &nim->qfac);
        if (!nifti2) {
            double q[3] = {nim->quatern_b, nim->quatern_c, nim->quatern_d};
            round_quaternion(affine, size, nim->qfac, q);
            nim->quatern_b = q[0];
            nim->quatern_c = q[1];
            nim->quatern_d = q[2];
        }
    } else {
        nim->quatern_b = nim->quatern_c = nim->quatern_d = 0;
        nim->qoffset_x = nim->qoffset_y = nim->qoffset_z = 0;
        nim->qfac = 1;
    }
    nim->qto_xyz = nifti_quatern_to_dmat44(nim->quatern_b, nim->quatern_c, nim->quatern_d,
                                           nim->qoffset_x, nim->qoffset_y, nim->qoffset_z, size[0],
                                           size[1], size[2], nim->qfac);
    nim->qto_ijk = nifti_dmat44_inverse(nim->qto_xyz);

    bool scaled = g.has_rescale && datatype != DT_RGB24 && datatype != DT_RGBA32;
    if (scaled) {
        values.check(g.slope, "scl_slope", true);
        values.check(g.intercept, "scl_inter", false);
    }
    nim->scl_slope = scaled ? g.slope : 0;
    nim->scl_inter = scaled ? g.intercept : 0;
    if (g.has_intent) {
        for (int i = 0; i < 3; ++i)
            values.check(g.intent_p[i], "intent_p" + std::to_string(i + 1), true);
        nim->intent_code = g.intent_code;
        nim->intent_p1 = g.intent_p[0];
        nim->intent_p2 = g.intent_p[1];
        nim->intent_p3 = g.intent_p[2];
    } else if (vector) {
        nim->intent_code =
            component_kind == "RGB-color" && p.components == 3    ? NIFTI_INTENT_RGB_VECTOR
            : component_kind == "RGBA-color" && p.components == 4 ? NIFTI_INTENT_RGBA_VECTOR
                                                                  : NIFTI_INTENT_VECTOR;
    }
    put_text(nim->intent_name, sizeof nim->intent_name, g.intent_name, "the intent name",
             "intent_name", &notes);
    put_text(nim->descrip, sizeof nim->descrip, g.description, "the description", "descrip",
             &notes);
    put_text(nim->aux_file, sizeof nim->aux_file, g.aux_file, "the aux file", "aux_file", &notes);

    nifti_1_header h1;
    nifti_2_header h2;
    int bad =
        nifti2 ? nifti_convert_nim2n2hdr(nim.get(), &h2) : nifti_convert_nim2n1hdr(nim.get(), &h1);
    if (bad) throw failure(path + ": niftilib cannot make the header");
    for (const std::string &n : notes) note(path, n);
    // The voxels follow the header and its four-byte extension flag.
    if (nifti2)
        h2.vox_offset = 544;
    else
        h1.vox_offset = 352;
    const void *header = nifti2 ? static_cast<const void *>(&h2) : static_cast<const void *>(&h1);
    size_t header_nbytes = nifti2 ? sizeof h2 : sizeof h1;

    // niftilib opens by name; the temporary file's name keeps the output's, and gzip is
    // chosen here rather than by that name, so that "-" works too.
    znzFile raw_file = znzopen(out.temp_path().c_str(), "wb", gz ? 1 : 0);
    if (znz_isnull(raw_file)) throw failure("cannot write " + path + ": " + std::strerror(errno));
    znz_ptr f(raw_file);
    const uint8_t extension_flag[4] = {0, 0, 0, 0};
    write_exactly(f.get(), static_cast<const uint8_t *>(header), header_nbytes, path);
    write_exactly(f.get(), extension_flag, sizeof extension_flag, path);
    if (!vector) {
        write_exactly(f.get(), src.voxels, d.voxels_nbytes(), path);
    } else {
        // One component after another, as NIfTI's fifth dimension lays them out.
        uint32_t width = p.bits / 8;
        uint64_t count = uint64_t(d.resolution[0]) * d.resolution[1] * d.resolution[2];
        heap_bytes plane = allocate(count * width, "one component of the voxels");
        for (uint32_t c = 0; c < p.components; ++c) {
            const uint8_t *in = src.voxels + c * width;
            for (uint64_t i = 0; i < count; ++i)
                std::memcpy(plane.get() + i * width, in + i * p.components * width, width);
            write_exactly(f.get(), plane.get(), count * width, path);
        }
    }
    znzFile closing = f.release();
    if (znzclose(closing) != 0) throw failure("cannot write " + path + ": " + std::strerror(errno));
}

}  // namespace odqcli
