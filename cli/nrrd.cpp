// NRRD in and out. The tool's origin is the corner of the first voxel; a NRRD space origin
// is the centre of the first sample, half a voxel further along every axis.
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "formats.h"

namespace odqcli {

namespace {

std::string trim(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::vector<std::string> words(const std::string &s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        size_t start = i;
        while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

double number(const std::string &text, const std::string &field) {
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0')
        throw failure("NRRD field '" + field + "': not a number: '" + text + "'");
    return v;
}

// A vector "(a,b,c)" or the word "none" (an empty vector).
std::vector<std::vector<double>> vectors(const std::string &value, const std::string &field) {
    std::vector<std::vector<double>> out;
    size_t i = 0;
    while (i < value.size()) {
        if (std::isspace(static_cast<unsigned char>(value[i]))) {
            ++i;
        } else if (value.compare(i, 4, "none") == 0) {
            out.emplace_back();
            i += 4;
        } else if (value[i] == '(') {
            size_t close = value.find(')', i);
            if (close == std::string::npos)
                throw failure("NRRD field '" + field + "': unclosed '('");
            std::vector<double> v;
            std::string inner = value.substr(i + 1, close - i - 1);
            size_t start = 0;
            for (;;) {
                size_t comma = inner.find(',', start);
                v.push_back(number(trim(inner.substr(start, comma - start)), field));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            out.push_back(v);
            i = close + 1;
        } else {
            throw failure("NRRD field '" + field + "': cannot read '" + value + "'");
        }
    }
    return out;
}

struct nrrd_type {
    kind k;
    uint32_t bits;
};

bool parse_nrrd_type(const std::string &name, nrrd_type *t) {
    static const std::map<std::string, nrrd_type> types = {
        {"signed char", {kind::signed_int, 8}},
        {"int8", {kind::signed_int, 8}},
        {"int8_t", {kind::signed_int, 8}},
        {"uchar", {kind::unsigned_int, 8}},
        {"unsigned char", {kind::unsigned_int, 8}},
        {"uint8", {kind::unsigned_int, 8}},
        {"uint8_t", {kind::unsigned_int, 8}},
        {"short", {kind::signed_int, 16}},
        {"short int", {kind::signed_int, 16}},
        {"signed short", {kind::signed_int, 16}},
        {"signed short int", {kind::signed_int, 16}},
        {"int16", {kind::signed_int, 16}},
        {"int16_t", {kind::signed_int, 16}},
        {"ushort", {kind::unsigned_int, 16}},
        {"unsigned short", {kind::unsigned_int, 16}},
        {"unsigned short int", {kind::unsigned_int, 16}},
        {"uint16", {kind::unsigned_int, 16}},
        {"uint16_t", {kind::unsigned_int, 16}},
        {"int", {kind::signed_int, 32}},
        {"signed int", {kind::signed_int, 32}},
        {"int32", {kind::signed_int, 32}},
        {"int32_t", {kind::signed_int, 32}},
        {"uint", {kind::unsigned_int, 32}},
        {"unsigned int", {kind::unsigned_int, 32}},
        {"uint32", {kind::unsigned_int, 32}},
        {"uint32_t", {kind::unsigned_int, 32}},
        {"longlong", {kind::signed_int, 64}},
        {"long long", {kind::signed_int, 64}},
        {"long long int", {kind::signed_int, 64}},
        {"signed long long", {kind::signed_int, 64}},
        {"signed long long int", {kind::signed_int, 64}},
        {"int64", {kind::signed_int, 64}},
        {"int64_t", {kind::signed_int, 64}},
        {"ulonglong", {kind::unsigned_int, 64}},
        {"unsigned long long", {kind::unsigned_int, 64}},
        {"unsigned long long int", {kind::unsigned_int, 64}},
        {"uint64", {kind::unsigned_int, 64}},
        {"uint64_t", {kind::unsigned_int, 64}},
        {"float", {kind::floating, 32}},
        {"double", {kind::floating, 64}},
    };
    auto it = types.find(name);
    if (it == types.end()) return false;
    *t = it->second;
    return true;
}

const char *nrrd_type_name(const primitive_info &p) {
    if (p.k == kind::floating) return p.bits == 32 ? "float" : "double";
    bool s = p.k == kind::signed_int;
    switch (p.bits) {
        case 8:
            return s ? "int8" : "uint8";
        case 16:
            return s ? "int16" : "uint16";
        case 32:
            return s ? "int32" : "uint32";
        default:
            return s ? "int64" : "uint64";
    }
}

std::string directory_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string base_name(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Inflates gzip (or zlib) members until out is full.
void gunzip(const uint8_t *in, size_t in_nbytes, uint8_t *out, uint64_t out_nbytes,
            const std::string &path) {
    uint64_t have = 0;
    size_t used = 0;
    while (have < out_nbytes) {
        if (used >= in_nbytes) throw failure(path + ": the gzip data ends before the volume does");
        z_stream z{};
        if (inflateInit2(&z, 15 + 32) != Z_OK) throw failure("zlib: cannot start inflating");
        int ret = Z_OK;
        while (ret == Z_OK && have < out_nbytes && used < in_nbytes) {
            uInt in_piece = uInt(std::min<size_t>(in_nbytes - used, 1u << 30));
            uInt out_piece = uInt(std::min<uint64_t>(out_nbytes - have, 1u << 30));
            z.next_in = const_cast<Bytef *>(in + used);
            z.avail_in = in_piece;
            z.next_out = out + have;
            z.avail_out = out_piece;
            ret = inflate(&z, Z_NO_FLUSH);
            used += in_piece - z.avail_in;
            have += out_piece - z.avail_out;
            if (ret == Z_BUF_ERROR && z.avail_in == 0) break;
        }
        inflateEnd(&z);
        if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR)
            throw failure(path + ": damaged gzip data");
        if (ret == Z_BUF_ERROR && have < out_nbytes)
            throw failure(path + ": the gzip data ends before the volume does");
    }
}

void parse_ascii(const uint8_t *in, size_t in_nbytes, uint8_t *out, uint64_t count,
                 const primitive_info &p, const std::string &path) {
    std::string text(reinterpret_cast<const char *>(in), in_nbytes);
    const char *s = text.c_str();
    uint32_t width = p.bits / 8;
    for (uint64_t i = 0; i < count; ++i) {
        while (*s && (std::isspace(static_cast<unsigned char>(*s)) || *s == ',')) ++s;
        char *end = nullptr;
        uint8_t *at = out + i * width;
        if (p.k == kind::floating) {
            double v = std::strtod(s, &end);
            if (width == 4) {
                float f = float(v);
                std::memcpy(at, &f, 4);
            } else {
                std::memcpy(at, &v, 8);
            }
        } else if (p.k == kind::signed_int) {
            long long v = std::strtoll(s, &end, 10);
            std::memcpy(at, &v, width);  // little-endian host: the low bytes come first
        } else {
            unsigned long long v = std::strtoull(s, &end, 10);
            std::memcpy(at, &v, width);
        }
        if (end == s)
            throw failure(path + ": ascii data ends after " + std::to_string(i) + " values");
        s = end;
    }
}

std::string escape_value(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string unescape_value(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            ++i;
            out += s[i] == 'n' ? '\n' : s[i];
        } else {
            out += s[i];
        }
    }
    return out;
}

// The header: its fields (names in lower case) and key/value pairs, and where the data starts.
struct nrrd_header {
    std::map<std::string, std::string> fields;
    std::vector<std::pair<std::string, std::string>> keys;
    size_t data_pos = 0;
    bool attached = false;  // an empty line ended the header, so the data follows it

    // The value of the first of names present, or nullptr.
    const std::string *field(std::initializer_list<const char *> names) const {
        for (const char *n : names) {
            auto it = fields.find(n);
            if (it != fields.end()) return &it->second;
        }
        return nullptr;
    }
};

// Lines up to an empty line or the end of the file; the first line is the magic.
nrrd_header read_header(const char *text, size_t size, const std::string &path) {
    nrrd_header h;
    size_t pos = 0;
    bool first = true;
    while (pos < size) {
        size_t end = pos;
        while (end < size && text[end] != '\n') ++end;
        std::string line(text + pos, end - pos);
        pos = end < size ? end + 1 : end;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first) {
            first = false;
            continue;
        }
        if (line.empty()) {
            h.attached = true;
            break;
        }
        if (line[0] == '#') continue;
        size_t kv = line.find(":=");
        size_t colon = line.find(": ");
        if (kv != std::string::npos && (colon == std::string::npos || kv < colon)) {
            h.keys.emplace_back(line.substr(0, kv), line.substr(kv + 2));
            continue;
        }
        if (colon == std::string::npos)
            throw failure(path + ": cannot read header line '" + line + "'");
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        h.fields[name] = trim(line.substr(colon + 2));
    }
    h.data_pos = pos;
    return h;
}

// How the NRRD axes map onto the volume's.
struct nrrd_axes {
    int dim = 0;
    int first_space = 0;  // with four axes the first holds the components; the others are x, y, z
};

// Type, dimension and sizes: the resolution and the primitive.
nrrd_axes read_axes(const nrrd_header &h, const std::string &path, volume_plan *plan) {
    const std::string *type = h.field({"type"});
    const std::string *dimension = h.field({"dimension"});
    const std::string *sizes = h.field({"sizes"});
    const std::string *encoding = h.field({"encoding"});
    if (!type || !dimension || !sizes || !encoding)
        throw failure(path + ": a NRRD header needs type, dimension, sizes and encoding");
    nrrd_type t;
    if (!parse_nrrd_type(*type, &t))
        throw failure(path + ": NRRD type '" + *type + "' is not supported");
    nrrd_axes axes;
    axes.dim = int(number(*dimension, "dimension"));
    if (axes.dim < 1 || axes.dim > 4)
        throw failure(path + ": only 1 to 4 NRRD dimensions are supported");
    std::vector<std::string> size_words = words(*sizes);
    if (int(size_words.size()) != axes.dim)
        throw failure(path + ": 'sizes' does not match 'dimension'");
    axes.first_space = axes.dim == 4 ? 1 : 0;
    uint32_t components = 1;
    plan->resolution[0] = plan->resolution[1] = plan->resolution[2] = 1;
    for (int a = 0; a < axes.dim; ++a) {
        double n = number(size_words[a], "sizes");
        if (!(n >= 1 && n <= UINT32_MAX) || n != std::floor(n))
            throw failure(path + ": bad size '" + size_words[a] + "'");
        if (a < axes.first_space) {
            if (n > 255) throw failure(path + ": more than 255 components per voxel");
            components = uint32_t(n);
        } else {
            plan->resolution[a - axes.first_space] = uint32_t(n);
        }
    }
    plan->primitive = make_primitive(t.k, t.bits, components);
    if (plan->voxels_nbytes() > UINT32_MAX)
        throw failure(path + ": the volume exceeds the 4 GiB limit of the format");
    return axes;
}

// Space directions (with space origin), or spacings (with axis mins): voxel sizes and origin.
void read_geometry(const nrrd_header &h, const nrrd_axes &axes, const std::string &path,
                   volume_plan *plan) {
    int dim = axes.dim, first_space = axes.first_space;
    int spatial = dim - first_space;
    bool warned = false;
    auto warn = [&](const std::string &what) {
        if (!warned) std::fprintf(stderr, "odq convert: %s: %s\n", path.c_str(), what.c_str());
        warned = true;
    };
    std::vector<std::vector<double>> dirs;
    if (const std::string *v = h.field({"space directions"})) {
        dirs = vectors(*v, "space directions");
        if (int(dirs.size()) != dim)
            throw failure(path + ": 'space directions' does not match 'dimension'");
        dirs.erase(dirs.begin(), dirs.begin() + first_space);
        for (int a = 0; a < spatial; ++a) {
            double norm = 0;
            for (size_t k = 0; k < dirs[a].size(); ++k) {
                norm += dirs[a][k] * dirs[a][k];
                if (k != size_t(a) && dirs[a][k] != 0)
                    warn("oblique axes: only the voxel sizes are kept");
            }
            if (size_t(a) < dirs[a].size() && dirs[a][a] < 0)
                warn("flipped axes: only the voxel sizes are kept");
            plan->spacing[a] = float(std::sqrt(norm));
        }
    } else if (const std::string *v = h.field({"spacings"})) {
        std::vector<std::string> w = words(*v);
        if (int(w.size()) != dim) throw failure(path + ": 'spacings' does not match 'dimension'");
        for (int a = 0; a < spatial; ++a) {
            double s = std::strtod(w[first_space + a].c_str(), nullptr);
            plan->spacing[a] = std::isfinite(s) && s != 0 ? float(std::fabs(s)) : 1.0f;
        }
    }
    if (const std::string *v = h.field({"space origin"})) {
        std::vector<std::vector<double>> o = vectors(*v, "space origin");
        if (o.size() != 1) throw failure(path + ": cannot read 'space origin'");
        for (int a = 0; a < 3 && a < int(o[0].size()); ++a) {
            double corner = o[0][a];
            // Back from the first sample's centre to the corner of the first voxel.
            for (const auto &d : dirs)
                if (size_t(a) < d.size()) corner -= 0.5 * d[a];
            plan->origin[a] = float(corner);
        }
    } else if (const std::string *v = h.field({"axis mins", "axismins"})) {
        std::vector<std::string> w = words(*v);
        std::vector<std::string> centers;
        if (const std::string *c = h.field({"centers", "centerings"})) centers = words(*c);
        for (int a = 0; a < spatial && first_space + a < int(w.size()); ++a) {
            double m = std::strtod(w[first_space + a].c_str(), nullptr);
            if (!std::isfinite(m)) continue;
            bool cell = first_space + a < int(centers.size()) && centers[first_space + a] == "cell";
            plan->origin[a] = float(cell ? m : m - 0.5 * plan->spacing[a]);
        }
    }
}

// The key/value pairs write_nrrd leaves: text fields, unit and extra byte.
void read_key_values(const nrrd_header &h, volume_plan *plan) {
    for (const auto &kv : h.keys) {
        if (kv.first.compare(0, 9, "odq text ") == 0) {
            int32_t code = int32_t(std::strtol(kv.first.c_str() + 9, nullptr, 16));
            if ((code & 0xFF00) == 0x0D00)
                plan->texts.emplace_back(code, unescape_value(kv.second));
        } else if (kv.first == "odq unit") {
            plan->unit = int32_t(std::strtol(kv.second.c_str(), nullptr, 10));
        } else if (kv.first == "odq extra") {
            plan->extra = int32_t(std::strtol(kv.second.c_str(), nullptr, 10)) & 0xFF;
        }
    }
}

// The encoded data, past any skipped lines.
struct nrrd_data {
    const uint8_t *bytes = nullptr;
    size_t nbytes = 0;
    std::unique_ptr<file_bytes> detached;  // the data file, when the header names one
};

// Attached after the blank line, or in the file the header names.
nrrd_data locate_data(const nrrd_header &h, const file_bytes &file, const std::string &path) {
    nrrd_data data;
    data.bytes = file.data() + h.data_pos;
    data.nbytes = file.size() - h.data_pos;
    if (const std::string *df = h.field({"data file", "datafile"})) {
        if (df->find(' ') != std::string::npos || df->find('%') != std::string::npos ||
            *df == "LIST")
            throw failure(path + ": only a single NRRD data file is supported");
        std::string data_path = (*df)[0] == '/' ? *df : directory_of(path) + *df;
        data.detached.reset(new file_bytes(data_path));
        data.bytes = data.detached->data();
        data.nbytes = data.detached->size();
    } else if (!h.attached) {
        throw failure(path + ": no data: neither attached data nor a 'data file' field");
    }
    if (const std::string *v = h.field({"line skip", "lineskip"})) {
        long skip = long(number(*v, "line skip"));
        for (long i = 0; i < skip; ++i) {
            const void *nl = std::memchr(data.bytes, '\n', data.nbytes);
            if (!nl) throw failure(path + ": 'line skip' runs past the data");
            size_t n = size_t(static_cast<const uint8_t *>(nl) - data.bytes) + 1;
            data.bytes += n;
            data.nbytes -= n;
        }
    }
    return data;
}

// Decodes raw, gzip or ascii data into little-endian voxels.
heap_bytes decode_data(const nrrd_header &h, nrrd_data data, const volume_plan &plan,
                       const std::string &path) {
    long byte_skip = 0;
    if (const std::string *v = h.field({"byte skip", "byteskip"}))
        byte_skip = long(number(*v, "byte skip"));
    uint64_t nbytes = plan.voxels_nbytes();
    primitive_info p = decode_primitive(plan.primitive);
    heap_bytes voxels = allocate(nbytes, "the voxels");
    std::string enc = *h.field({"encoding"});  // read_axes made sure it is there
    std::transform(enc.begin(), enc.end(), enc.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (enc == "raw") {
        if (byte_skip == -1) {
            if (data.nbytes < nbytes) throw failure(path + ": the data is shorter than the volume");
            data.bytes += data.nbytes - nbytes;
            data.nbytes = nbytes;
        } else if (byte_skip > 0) {
            if (size_t(byte_skip) > data.nbytes)
                throw failure(path + ": 'byte skip' runs past the data");
            data.bytes += byte_skip;
            data.nbytes -= size_t(byte_skip);
        }
        if (data.nbytes < nbytes)
            throw failure(path + ": the data holds " + std::to_string(data.nbytes) +
                          " bytes, the volume needs " + std::to_string(nbytes));
        std::memcpy(voxels.get(), data.bytes, size_t(nbytes));
    } else if (enc == "gzip" || enc == "gz") {
        if (byte_skip < 0) throw failure(path + ": 'byte skip: -1' cannot be used with gzip data");
        heap_bytes inflated = allocate(nbytes + uint64_t(byte_skip), "the inflated data");
        gunzip(data.bytes, data.nbytes, inflated.get(), nbytes + uint64_t(byte_skip), path);
        std::memcpy(voxels.get(), inflated.get() + byte_skip, size_t(nbytes));
    } else if (enc == "ascii" || enc == "text" || enc == "txt") {
        parse_ascii(data.bytes, data.nbytes, voxels.get(), nbytes / (p.bits / 8), p, path);
        return voxels;  // parsed into host order already
    } else {
        throw failure(path + ": NRRD encoding '" + enc + "' is not supported (raw, gzip, ascii)");
    }
    const std::string *endian = h.field({"endian"});
    if (endian && (*endian == "big" || *endian == "BIG") && p.bits > 8) {
        uint32_t width = p.bits / 8;
        for (uint64_t i = 0; i < nbytes; i += width)
            std::reverse(voxels.get() + i, voxels.get() + i + width);
    }
    return voxels;
}

}  // namespace

nrrd_volume read_nrrd(const std::string &path) {
    file_bytes file(path);
    const char *text = reinterpret_cast<const char *>(file.data());
    if (file.size() < 8 || std::memcmp(text, "NRRD", 4) != 0)
        throw failure(path + ": not a NRRD file");
    nrrd_header h = read_header(text, file.size(), path);
    nrrd_volume vol;
    nrrd_axes axes = read_axes(h, path, &vol.plan);
    read_geometry(h, axes, path, &vol.plan);
    read_key_values(h, &vol.plan);
    nrrd_data data = locate_data(h, file, path);
    vol.voxels = decode_data(h, std::move(data), vol.plan, path);
    return vol;
}

void write_nrrd(const std::string &path, odq_instance *inst, const description &d,
                const uint8_t *voxels) {
    const primitive_info &p = d.primitive;
    if (!p.numeric()) throw failure("NRRD has no type for primitive " + std::to_string(p.code));
    if (d.grid_type != ODQ_GRID_REGULAR)
        throw failure("NRRD holds only regular grids; write a .vtr file for a rectilinear one");
    bool detached = extension_of(path) == ".nhdr";
    std::string data_path;
    if (detached) data_path = path.substr(0, path.size() - 5) + ".raw";
    bool vector = p.components > 1;
    double spacing[3];
    for (int a = 0; a < 3; ++a) spacing[a] = d.counts[a] ? d.sizes[a][0] : 1.0;

    std::string h = "NRRD0004\n# written by odq\n";
    h += std::string("type: ") + nrrd_type_name(p) + "\n";
    h += "dimension: " + std::to_string(vector ? 4 : 3) + "\n";
    h += "space dimension: 3\n";
    h += "sizes:";
    if (vector) h += " " + std::to_string(p.components);
    for (uint32_t r : d.resolution) h += " " + std::to_string(r);
    char line[512];
    std::snprintf(line, sizeof line, "\nspace directions: %s(%.17g,0,0) (0,%.17g,0) (0,0,%.17g)\n",
                  vector ? "none " : "", spacing[0], spacing[1], spacing[2]);
    h += line;
    h += vector ? "centers: ??? cell cell cell\nkinds: vector domain domain domain\n"
                : "centers: cell cell cell\nkinds: domain domain domain\n";
    h += "endian: little\nencoding: raw\n";
    std::snprintf(line, sizeof line, "space origin: (%.17g,%.17g,%.17g)\n",
                  double(d.origin[0]) + 0.5 * spacing[0], double(d.origin[1]) + 0.5 * spacing[1],
                  double(d.origin[2]) + 0.5 * spacing[2]);
    h += line;
    h += "odq unit:=" + std::to_string(d.grid_unit) + "\n";
    h += "odq extra:=" + std::to_string(d.extra) + "\n";
    for (const odq_text *t = inst->texts; t; t = t->next) {
        std::snprintf(line, sizeof line, "odq text 0x%04x:=", unsigned(t->code));
        h += line + escape_value(t->text ? t->text : "") + "\n";
    }
    if (detached) h += "data file: " + base_name(data_path) + "\n";
    h += "\n";

    FILE *f = open_output(path);
    try {
        write_all(f, h.data(), h.size(), path);
        if (!detached) write_all(f, voxels, size_t(d.voxels_nbytes()), path);
    } catch (...) {
        std::fclose(f);
        throw;
    }
    close_output(f, path);
    if (detached) {
        FILE *df = open_output(data_path);
        try {
            write_all(df, voxels, size_t(d.voxels_nbytes()), data_path);
        } catch (...) {
            std::fclose(df);
            throw;
        }
        close_output(df, data_path);
    }
}

}  // namespace odqcli
