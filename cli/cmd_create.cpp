// odq create: a volume file from raw voxel bytes or from a built-in phantom.
#include <sys/stat.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "tool.h"
#include "writer.h"

namespace odqcli {

namespace {

const char k_help[] =
    "usage: odq create OUT.odq (--raw FILE --size X Y Z (--type T [--components N] | --primitive "
    "CODE)\n"
    "                          | --phantom ct|labels --size X Y Z) [options]\n"
    "\n"
    "Voxels:\n"
    "  --raw FILE          raw voxel bytes, x fastest, then y, then z; the file must hold\n"
    "                      exactly X*Y*Z voxels\n"
    "  --size X Y Z        the resolution\n"
    "  --type T            u8 i8 u16 i16 u32 i32 u64 i64 f32 f64 (components little-endian)\n"
    "  --components N      components per voxel, 1 to 255 (default 1)\n"
    "  --primitive CODE    the primitive code itself, e.g. 0x0104\n"
    "  --phantom ct        a CT-like u16 volume: nested ellipsoids with mild noise (seeded,\n"
    "                      the same bytes on every run)\n"
    "  --phantom labels    a u8 label volume of the same ellipsoids (labels 0 to 5)\n"
    "\n"
    "Geometry and fields:\n"
    "  --spacing DX DY DZ  regular grid voxel size (default 1 1 1)\n"
    "  --rectilinear FILE  rectilinear grid: a text file of X+Y+Z whitespace-separated\n"
    "                      voxel sizes, the X sizes first, then Y, then Z\n"
    "  --origin X Y Z      grid origin (default 0 0 0)\n"
    "  --unit N            grid unit code, -128 to 127 (default 0; no meaning to the library)\n"
    "  --extra N           extra format byte, 0 to 255 (default 0)\n"
    "  --text 0x0DNN=VALUE a text field; repeat for more\n"
    "  --codec lzma|lz4    voxel compression (default lzma)\n"
    "  -j N                codec threads, 0 = one per core (default 0)\n"
    "\n"
    "Primitive codes: bits 0-3 hold log2 of the component width in bits, bits 8-15 the\n"
    "component count. The tool uses bits 4-7 for the component kind: 0x00 unsigned integer,\n"
    "0x10 signed integer, 0x20 floating point (u16 = 0x0104, i16 = 0x0114, f32 = 0x0125,\n"
    "3 x f32 = 0x0325). The library gives those bits no meaning.\n";

// A small deterministic generator, so the phantom is the same on every machine.
struct xorshift {
    uint64_t state;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    double uniform() { return double(next() >> 11) / double(uint64_t(1) << 53); }
};

struct ellipsoid {
    double cx, cy, cz, rx, ry, rz;
    uint16_t ct;
    uint8_t label;
    bool contains(double x, double y, double z) const {
        double dx = (x - cx) / rx, dy = (y - cy) / ry, dz = (z - cz) / rz;
        return dx * dx + dy * dy + dz * dz <= 1.0;
    }
};

// Painted in order, later ones over earlier ones: body, bone shell, interior, two inclusions.
const ellipsoid k_phantom[] = {
    {0.0, 0.0, 0.0, 0.90, 0.75, 0.95, 1000, 1},    {0.0, 0.0, 0.0, 0.80, 0.66, 0.86, 2000, 2},
    {0.0, 0.0, 0.0, 0.72, 0.58, 0.78, 1040, 3},    {-0.30, 0.0, 0.10, 0.15, 0.20, 0.25, 1100, 4},
    {0.30, 0.10, -0.20, 0.20, 0.10, 0.15, 980, 5},
};

heap_bytes make_phantom(bool ct, const uint32_t res[3]) {
    uint64_t count = uint64_t(res[0]) * res[1] * res[2];
    heap_bytes voxels = allocate(count * (ct ? 2 : 1), "the phantom");
    xorshift rng{0x0DC0FFEE12345678ull};
    uint64_t i = 0;
    for (uint32_t z = 0; z < res[2]; ++z) {
        double w = (2.0 * z + 1) / res[2] - 1;
        for (uint32_t y = 0; y < res[1]; ++y) {
            double v = (2.0 * y + 1) / res[1] - 1;
            for (uint32_t x = 0; x < res[0]; ++x, ++i) {
                double u = (2.0 * x + 1) / res[0] - 1;
                uint16_t value = 0;
                uint8_t label = 0;
                for (const ellipsoid &e : k_phantom) {
                    if (e.contains(u, v, w)) {
                        value = e.ct;
                        label = e.label;
                    }
                }
                if (ct) {
                    // Triangular noise of +-15, clipped at zero.
                    double noisy = value + 15.0 * (rng.uniform() + rng.uniform() - 1.0);
                    uint16_t out = uint16_t(noisy < 0 ? 0 : std::lround(noisy));
                    std::memcpy(voxels.get() + 2 * i, &out, 2);
                } else {
                    voxels[i] = label;
                }
            }
        }
    }
    return voxels;
}

std::vector<float> read_sizes(const std::string &path, uint64_t needed) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) throw failure("cannot open " + path + ": " + std::strerror(errno));
    std::vector<float> sizes;
    char word[128];
    while (std::fscanf(f, "%127s", word) == 1) {
        char *end = nullptr;
        float v = std::strtof(word, &end);
        if (*end != '\0' || !std::isfinite(v)) {
            std::fclose(f);
            throw failure(path + ": not a number: '" + word + "'");
        }
        sizes.push_back(v);
    }
    std::fclose(f);
    if (sizes.size() != needed)
        throw failure(path + " holds " + std::to_string(sizes.size()) +
                      " voxel sizes, the grid needs " + std::to_string(needed) + " (X + Y + Z)");
    return sizes;
}

heap_bytes read_raw(const std::string &path, uint64_t nbytes) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) throw failure("cannot open " + path + ": " + std::strerror(errno));
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(f);
        throw failure(path + ": not a regular file");
    }
    if (uint64_t(st.st_size) != nbytes) {
        std::fclose(f);
        throw failure("raw file " + path + " is " + std::to_string(st.st_size) +
                      " bytes, the volume needs " + std::to_string(nbytes));
    }
    heap_bytes voxels = allocate(nbytes, "the voxels");
    size_t got = std::fread(voxels.get(), 1, size_t(nbytes), f);
    std::fclose(f);
    if (got != nbytes) throw failure("cannot read " + path);
    return voxels;
}

// What the command line asks for: the plan of the file and where its voxels come from.
struct create_request {
    bool help = false;
    std::string out, raw, phantom, rectilinear;
    volume_plan plan;
    // Which options were given, for complete_plan to weigh against each other.
    bool have_size = false, have_type = false, have_primitive = false, have_spacing = false;
    bool have_components = false;
    uint32_t components = 1;
    kind k = kind::unsigned_int;
    uint32_t bits = 8;
};

void add_text(const std::string &arg, const std::string &t, volume_plan *plan) {
    size_t eq = t.find('=');
    if (eq == std::string::npos) throw usage_error("--text: expected CODE=VALUE, got '" + t + "'");
    int32_t code = int32_t(parse_int(t.substr(0, eq), arg, 0, 0xFFFF));
    if ((code & 0xFF00) != 0x0D00)
        throw usage_error("--text: code '" + t.substr(0, eq) + "' is outside 0x0D00 to 0x0DFF");
    for (const auto &given : plan->texts)
        if (given.first == code)
            throw usage_error("--text: code '" + t.substr(0, eq) + "' given twice");
    plan->texts.emplace_back(code, t.substr(eq + 1));
}

// The options of the help's "Voxels" part; false for any other argument.
bool take_voxel_option(const std::string &arg, arg_cursor &a, create_request *r) {
    if (arg == "--raw") {
        r->raw = a.value(arg);
    } else if (arg == "--phantom") {
        r->phantom = a.value(arg);
        if (r->phantom != "ct" && r->phantom != "labels")
            throw usage_error("--phantom: unknown phantom '" + r->phantom + "' (ct or labels)");
    } else if (arg == "--size") {
        for (int axis = 0; axis < 3; ++axis) {
            r->plan.resolution[axis] = parse_u32(a.value(arg), arg);
            if (!r->plan.resolution[axis])
                throw usage_error("--size: every axis needs at least one voxel");
        }
        r->have_size = true;
    } else if (arg == "--type") {
        const std::string &t = a.value(arg);
        if (!parse_type_name(t, &r->k, &r->bits))
            throw usage_error("--type: unknown type '" + t + "'");
        r->have_type = true;
    } else if (arg == "--components") {
        r->components = uint32_t(parse_int(a.value(arg), arg, 1, 255));
        r->have_components = true;
    } else if (arg == "--primitive") {
        const std::string &code = a.value(arg);
        r->plan.primitive = uint32_t(parse_int(code, arg, 0, 0xFFFF));
        if (!decode_primitive(r->plan.primitive).valid)
            throw usage_error("--primitive: invalid code '" + code +
                              "' (width 8 to 1024 bits, 1 to 255 components)");
        r->have_primitive = true;
    } else {
        return false;
    }
    return true;
}

// The options of the help's "Geometry and fields" part; false for any other argument.
bool take_field_option(const std::string &arg, arg_cursor &a, create_request *r) {
    volume_plan &plan = r->plan;
    if (arg == "--spacing") {
        for (int axis = 0; axis < 3; ++axis)
            plan.spacing[axis] = float(parse_double(a.value(arg), arg));
        r->have_spacing = true;
    } else if (arg == "--rectilinear") {
        r->rectilinear = a.value(arg);
    } else if (arg == "--origin") {
        for (int axis = 0; axis < 3; ++axis)
            plan.origin[axis] = float(parse_double(a.value(arg), arg));
    } else if (arg == "--unit") {
        plan.unit = int32_t(parse_int(a.value(arg), arg, -128, 127));
    } else if (arg == "--extra") {
        plan.extra = int32_t(parse_int(a.value(arg), arg, 0, 255));
    } else if (arg == "--text") {
        add_text(arg, a.value(arg), &plan);
    } else if (arg == "--codec") {
        plan.compression = parse_codec(a.value(arg));
    } else if (arg == "-j") {
        plan.threads = parse_threads(a.value(arg), arg);
    } else {
        return false;
    }
    return true;
}

// Every argument in turn; a help request stops the walk.
create_request parse_arguments(const std::vector<std::string> &args) {
    create_request r;
    for (arg_cursor a(args); !a.done();) {
        const std::string &arg = a.next();
        if (is_help(arg)) {
            r.help = true;
            return r;
        }
        if (!take_voxel_option(arg, a, &r) && !take_field_option(arg, a, &r))
            take_positional(arg, {&r.out});
    }
    return r;
}

// Checks the options that go only together or only apart, then fills in what they leave to
// be worked out: the primitive (from the phantom, the type or the code) and the voxel sizes
// of a rectilinear grid.
void complete_plan(create_request *r) {
    if (r->out.empty()) throw usage_error("OUT.odq: missing");
    if (r->raw.empty() == r->phantom.empty())
        throw usage_error("--raw or --phantom: give exactly one");
    if (!r->have_size) throw usage_error("--size: missing");
    if (!r->rectilinear.empty() && r->have_spacing)
        throw usage_error("--rectilinear: cannot be combined with --spacing");
    if (!r->phantom.empty()) {
        if (r->have_type || r->have_primitive || r->have_components)
            throw usage_error(std::string(r->have_type        ? "--type"
                                          : r->have_primitive ? "--primitive"
                                                              : "--components") +
                              ": the phantom has its own type");
        r->plan.primitive = r->phantom == "ct" ? make_primitive(kind::unsigned_int, 16, 1)
                                               : make_primitive(kind::unsigned_int, 8, 1);
    } else {
        if (r->have_type == r->have_primitive)
            throw usage_error("--type or --primitive: give exactly one");
        if (r->have_primitive && r->have_components)
            throw usage_error("--components: the primitive code holds the count");
        if (r->have_type) r->plan.primitive = make_primitive(r->k, r->bits, r->components);
    }
    uint64_t nbytes = r->plan.voxels_nbytes();
    if (nbytes > UINT32_MAX)
        throw usage_error("--size: the voxels would take " + std::to_string(nbytes) +
                          " bytes, over the 4 GiB limit of the format");
    const uint32_t *res = r->plan.resolution;
    if (!r->rectilinear.empty())
        r->plan.sizes = read_sizes(r->rectilinear, uint64_t(res[0]) + res[1] + res[2]);
}

heap_bytes make_voxels(const create_request &r) {
    if (r.raw.empty()) return make_phantom(r.phantom == "ct", r.plan.resolution);
    return read_raw(r.raw, r.plan.voxels_nbytes());
}

}  // namespace

int cmd_create(const std::vector<std::string> &args) {
    create_request r = parse_arguments(args);
    if (r.help) {
        std::fputs(k_help, stdout);
        return 0;
    }
    complete_plan(&r);
    heap_bytes voxels = make_voxels(r);
    write_volume(r.out, r.plan, voxels.get());
    return 0;
}

}  // namespace odqcli
