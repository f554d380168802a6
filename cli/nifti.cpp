// NIfTI-1 and NIfTI-2 in and out through niftilib. niftilib parses and builds the headers and
// turns the qform into a matrix; the voxels pass through libznz here rather than through
// niftilib's loader, which allocates whatever the header claims and replaces NaN and infinite
// floats with 0.
#include <nifti2_io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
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

// The header fields read before niftilib sees the file, in host byte order.
struct header_view {
    int version = 0;
    std::string magic;
    int64_t dim[8] = {0, 1, 1, 1, 1, 1, 1, 1};
    int datatype = 0;
    double scl_slope = 0, scl_inter = 0;
    int xyzt_units = 0;
    int intent_code = 0;
    double intent_p[3] = {0, 0, 0};
    std::string intent_name, descrip, aux_file;
};

template <typename H>
header_view view_of(const H &h, int version) {
    header_view v;
    v.version = version;
    v.magic = bounded_text(h.magic, 4);
    for (int i = 0; i < 8; ++i) v.dim[i] = h.dim[i];
    v.datatype = h.datatype;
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

void read_exactly(znzFile f, uint8_t *out, uint64_t nbytes, const std::string &path) {
    while (nbytes > 0) {
        size_t piece = size_t(std::min<uint64_t>(nbytes, k_io_piece));
        if (znzread(out, 1, piece, f) != piece)
            throw failure(path + ": the voxel data ends early or is damaged (truncated file?)");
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
    image_ptr nim;
    const nifti_type *type = nullptr;
    uint64_t frames = 1, components = 1;
    uint64_t volume_nbytes = 0;  // one 3-D volume of one component
};

checked_header read_header(const std::string &path) {
    // niftilib would look for other names (x.nii.gz for x.nii): a missing file is ours to say.
    {
        FILE *f = std::fopen(path.c_str(), "rb");
        if (!f) throw failure("cannot open " + path + ": " + std::strerror(errno));
        struct stat st;
        bool directory = fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode);
        std::fclose(f);
        if (directory) throw failure("cannot open " + path + ": " + std::strerror(EISDIR));
    }
    if (nifti_is_gzfile(path.c_str()) && !nifti_compiled_with_zlib())
        throw failure(path + ": this niftilib was built without zlib and reads no .nii.gz");
    int version = 0;
    std::unique_ptr<void, free_deleter> raw(nifti_read_header(path.c_str(), &version, 0));
    if (raw && version == 0)
        throw failure(path + ": no NIfTI magic 'n+1' or 'n+2' (an ANALYZE 7.5 file?)");
    if (!raw || (version != 1 && version != 2))
        throw failure(path + ": no NIfTI-1 or NIfTI-2 header (the file is too short or its " +
                      "header size is neither 348 nor 540)");
    checked_header c;
    // niftilib returns the header as stored; its conversion below swaps a copy itself.
    if (version == 1) {
        nifti_1_header h;
        std::memcpy(&h, raw.get(), sizeof h);
        if (h.sizeof_hdr != 348) swap_nifti_header(&h, 1);
        c.view = view_of(h, 1);
    } else {
        nifti_2_header h;
        std::memcpy(&h, raw.get(), sizeof h);
        if (h.sizeof_hdr != 540) swap_nifti_header(&h, 2);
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

    if (version == 1)
        c.nim.reset(
            nifti_convert_n1hdr2nim(*static_cast<nifti_1_header *>(raw.get()), path.c_str()));
    else
        c.nim.reset(
            nifti_convert_n2hdr2nim(*static_cast<nifti_2_header *>(raw.get()), path.c_str()));
    if (!c.nim || !c.nim->iname) throw failure(path + ": niftilib cannot read the header");
    int64_t header_nbytes = version == 1 ? 348 : 540;
    if (c.nim->iname_offset < header_nbytes)
        throw failure(path + ": vox_offset " + std::to_string(c.nim->iname_offset) +
                      " lies inside the header");
    return c;
}

// The sform, else the qform, that holds a usable direction; nullptr when neither does.
const nifti_dmat44 *world_transform(const nifti_image &nim) {
    for (const auto &x : {std::make_pair(nim.sform_code, &nim.sto_xyz),
                          std::make_pair(nim.qform_code, &nim.qto_xyz)}) {
        if (x.first <= 0) continue;
        double columns[3][3];
        for (int a = 0; a < 3; ++a)
            for (int r = 0; r < 3; ++r) columns[a][r] = x.second->m[r][a];
        if (direction_problem(columns).empty()) return x.second;
    }
    return nullptr;
}

geometry geometry_of(const checked_header &c, const std::string &path, volume_plan *plan) {
    const header_view &v = c.view;
    const nifti_image &nim = *c.nim;
    geometry g;
    double pixdim[3] = {nim.dx, nim.dy, nim.dz};
    const nifti_dmat44 *x = world_transform(nim);
    if (!x && (nim.sform_code > 0 || nim.qform_code > 0))
        throw failure(path + ": the " + (nim.sform_code > 0 ? "sform" : "qform") +
                      " maps the index axes onto fewer than three world axes");
    for (int a = 0; a < 3; ++a) {
        double size = std::isfinite(pixdim[a]) && pixdim[a] != 0 ? std::fabs(pixdim[a]) : 1;
        if (x) {
            double column = std::sqrt(x->m[0][a] * x->m[0][a] + x->m[1][a] * x->m[1][a] +
                                      x->m[2][a] * x->m[2][a]);
            for (int r = 0; r < 3; ++r) g.direction[a][r] = x->m[r][a] / column;
            // Viewers place voxels by the transform: a pixdim that disagrees with it loses.
            if (std::fabs(column - size) > 1e-5 * column) size = column;
            plan->origin[a] = float(x->m[a][3]);
            if (!std::isfinite(plan->origin[a]))
                throw failure(path + ": the origin does not fit a 32-bit float");
        }
        plan->spacing[a] = float(size);
        if (!std::isfinite(plan->spacing[a]) || !(plan->spacing[a] > 0))
            throw failure(path + ": the voxel size along " + "xyz"[a] +
                          " does not fit a 32-bit float");
    }
    if (x) {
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
    // Codes past 4 (NIFTI_XFORM_TEMPLATE_OTHER) have no place in the field yet.
    auto code_ok = [](int code) { return code >= 0 && code <= 4; };
    if (code_ok(nim.sform_code) && code_ok(nim.qform_code)) {
        g.has_xform_codes = true;
        g.sform_code = nim.sform_code;
        g.qform_code = nim.qform_code;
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
    const nifti_image &nim = *c.nim;

    imported_volume vol;
    volume_plan &plan = vol.plan;
    for (int a = 0; a < 3; ++a) plan.resolution[a] = uint32_t(extent(c.view, a + 1));
    uint32_t components = c.type->components * uint32_t(c.components);
    plan.primitive = make_primitive(c.type->k, c.type->bits, components);
    geometry g = geometry_of(c, path, &plan);
    plan.texts = geometry_texts(g);

    // Component u of frame t is the 3-D block (u * frames + t) after the offset.
    uint64_t plane = c.volume_nbytes;
    uint64_t last_end =
        uint64_t(nim.iname_offset) + ((c.components - 1) * c.frames + t + 1) * plane;
    bool gz = nifti_is_gzfile(nim.iname) != 0;
    if (!gz) {
        struct stat st;
        if (stat(nim.iname, &st) == 0 && uint64_t(st.st_size) < last_end)
            throw failure(path + ": the file holds " + std::to_string(st.st_size) +
                          " bytes, but the voxels end at byte " + std::to_string(last_end) +
                          " (truncated file?)");
    }
    znz_ptr f(znzopen(nim.iname, "rb", gz ? 1 : 0));
    if (!f) throw failure("cannot open " + std::string(nim.iname) + ": " + std::strerror(errno));
    vol.voxels = allocate(plane * c.components, "the voxels");
    heap_bytes one_plane;
    if (c.components > 1) one_plane = allocate(plane, "one component of the voxels");
    bool swap = nim.swapsize > 1 && nim.byteorder != nifti_short_order();
    uint32_t width = c.type->bits / 8;
    for (uint64_t u = 0; u < c.components; ++u) {
        uint64_t offset = uint64_t(nim.iname_offset) + (u * c.frames + t) * plane;
        if (znzseek(f.get(), znz_off_t(offset), SEEK_SET) < 0)
            throw failure(path + ": cannot reach the voxels at byte " + std::to_string(offset) +
                          " (truncated file?)");
        uint8_t *target = c.components > 1 ? one_plane.get() : vol.voxels.get();
        read_exactly(f.get(), target, plane, path);
        if (swap) nifti_swap_Nbytes(int64_t(plane / nim.swapsize), nim.swapsize, target);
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

// Copies text into a fixed NIfTI field, noting what does not fit.
void put_text(char *field, size_t size, const std::string &text, const char *name,
              const std::string &path) {
    std::memset(field, 0, size);
    size_t n = std::min(text.size(), size - 1);
    if (n < text.size())
        note(path, std::string(name) + " cut to its " + std::to_string(size - 1) + " characters");
    std::memcpy(field, text.data(), n);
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

void write_nifti(const std::string &path, const export_source &src, bool nifti2) {
    nifti_set_debug_level(0);
    const description &d = src.d;
    const geometry &g = src.g;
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
    if (!nifti2 && *std::max_element(dims + 1, dims + 4) > k_nifti1_max_dim) {
        nifti2 = true;
        note(path, "written as NIfTI-2: a size exceeds NIfTI-1's 32767");
    }
    std::string dropped = dropped_fields(g);
    if (!dropped.empty()) note(path, "NIfTI has no place for " + dropped + "; left out");

    image_ptr nim(nifti_make_new_nim(dims, datatype, 0));
    if (!nim) throw failure(path + ": niftilib cannot describe the volume");
    nim->nifti_type = nifti2 ? NIFTI_FTYPE_NIFTI2_1 : NIFTI_FTYPE_NIFTI1_1;

    double factor = 1;
    nim->xyz_units = nifti_unit(d.grid_unit, &factor);
    nim->time_units = NIFTI_UNITS_UNKNOWN;
    double unit[3][3], size[3];
    g.unit_directions(unit);
    nifti_dmat44 affine{};
    for (int a = 0; a < 3; ++a) {
        size[a] = (d.counts[a] == 0 ? 1.0 : double(d.sizes[a][0])) * factor;
        for (int r = 0; r < 3; ++r) affine.m[r][a] = unit[a][r] * size[a];
        affine.m[a][3] = double(d.origin[a]) * factor;
    }
    affine.m[3][3] = 1;
    // NIfTI's world is RAS: LPS and LAS turn by negating world x (and y for LPS).
    int flipped_rows = g.space == "LPS" ? 2 : g.space == "LAS" ? 1 : 0;
    for (int r = 0; r < flipped_rows; ++r)
        for (int c = 0; c < 4; ++c) affine.m[r][c] = -affine.m[r][c];
    nim->dx = nim->pixdim[1] = size[0];
    nim->dy = nim->pixdim[2] = size[1];
    nim->dz = nim->pixdim[3] = size[2];
    nim->sform_code = g.has_xform_codes ? g.sform_code : NIFTI_XFORM_SCANNER_ANAT;
    nim->qform_code = g.has_xform_codes ? g.qform_code : NIFTI_XFORM_SCANNER_ANAT;
    nim->sto_xyz = affine;
    nim->sto_ijk = nifti_dmat44_inverse(affine);
    double qdx, qdy, qdz;
    nifti_dmat44_to_quatern(affine, &nim->quatern_b, &nim->quatern_c, &nim->quatern_d,
                            &nim->qoffset_x, &nim->qoffset_y, &nim->qoffset_z, &qdx, &qdy, &qdz,
                            &nim->qfac);
    nim->qto_xyz = nifti_quatern_to_dmat44(nim->quatern_b, nim->quatern_c, nim->quatern_d,
                                           nim->qoffset_x, nim->qoffset_y, nim->qoffset_z, size[0],
                                           size[1], size[2], nim->qfac);
    nim->qto_ijk = nifti_dmat44_inverse(nim->qto_xyz);

    bool scaled = g.has_rescale && datatype != DT_RGB24 && datatype != DT_RGBA32;
    nim->scl_slope = scaled ? g.slope : 0;
    nim->scl_inter = scaled ? g.intercept : 0;
    if (g.has_intent) {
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
    put_text(nim->intent_name, sizeof nim->intent_name, g.intent_name, "the intent name", path);
    put_text(nim->descrip, sizeof nim->descrip, g.description, "the description", path);
    put_text(nim->aux_file, sizeof nim->aux_file, g.aux_file, "the aux file", path);

    nifti_1_header h1;
    nifti_2_header h2;
    int bad =
        nifti2 ? nifti_convert_nim2n2hdr(nim.get(), &h2) : nifti_convert_nim2n1hdr(nim.get(), &h1);
    if (bad) throw failure(path + ": niftilib cannot make the header");
    // The voxels follow the header and its four-byte extension flag.
    if (nifti2)
        h2.vox_offset = 544;
    else
        h1.vox_offset = 352;
    const void *header = nifti2 ? static_cast<const void *>(&h2) : static_cast<const void *>(&h1);
    size_t header_nbytes = nifti2 ? sizeof h2 : sizeof h1;

    bool gz = nifti_is_gzfile(path.c_str()) != 0;
    znzFile raw_file = znzopen(path.c_str(), "wb", gz ? 1 : 0);
    if (znz_isnull(raw_file)) throw failure("cannot write " + path + ": " + std::strerror(errno));
    try {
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
        if (znzclose(closing) != 0)
            throw failure("cannot write " + path + ": " + std::strerror(errno));
    } catch (...) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) std::remove(path.c_str());
        throw;
    }
}

}  // namespace odqcli
