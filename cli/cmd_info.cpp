// odq info: what a file describes, as text or as one JSON object.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>

#include "chunk_walk.h"
#include "tool.h"

namespace odqcli {

namespace {

const char k_help[] =
    "usage: odq info FILE [--json]\n"
    "\n"
    "Prints the resolution, the primitive (components x bits, the tool's type name and the\n"
    "raw code), the extra byte, the compression, the grid (type, unit code, origin, voxel\n"
    "sizes; for a rectilinear grid the count, min, max and first sizes per axis), every text\n"
    "field, the file and payload sizes and the compression ratio. For an LZMA2 payload it also\n"
    "tells whether the payload is segmented (independent pieces that start with a dictionary\n"
    "reset) and into how many pieces.\n"
    "\n"
    "  --json   print the same as one JSON object (the library's recoverable reports are\n"
    "           left out, so standard output holds the JSON alone)\n"
    "\n"
    "A file the library refuses ends the tool with the library's FATAL line on standard\n"
    "output and exit status 1.\n";

constexpr uint32_t k_first_sizes = 5;

std::string num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

std::string json_num(double v) { return std::isfinite(v) ? num(v) : "null"; }

// Valid UTF-8 passes through; other bytes become \u00XX, so the output is always valid JSON.
std::string json_string(const std::string &s) {
    std::string out = "\"";
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80           ? 1
                     : (c >> 5) == 0x6  ? 2
                     : (c >> 4) == 0xE  ? 3
                     : (c >> 3) == 0x1E ? 4
                                        : 0;
        bool valid = len > 1 && i + len <= s.size();
        for (size_t k = 1; valid && k < len; ++k)
            valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (len == 1) {
            char esc[8];
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20) {
                        std::snprintf(esc, sizeof esc, "\\u%04x", c);
                        out += esc;
                    } else {
                        out += char(c);
                    }
            }
            ++i;
        } else if (valid) {
            out.append(s, i, len);
            i += len;
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            ++i;
        }
    }
    return out + "\"";
}

// Text for a terminal: printable ASCII and UTF-8 as they are, other bytes as \xNN.
std::string quoted(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        char esc[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

const char *compression_name(int32_t code) {
    return code == ODQ_COMPRESSION_LZMA ? "lzma" : code == ODQ_COMPRESSION_LZ4 ? "lz4" : "unknown";
}

const char *grid_name(int32_t type) {
    return type == ODQ_GRID_REGULAR       ? "regular"
           : type == ODQ_GRID_RECTILINEAR ? "rectilinear"
                                          : "unknown";
}

struct axis_stats {
    uint32_t count = 0;
    double min = 0, max = 0;
    std::vector<float> first;
};

axis_stats stats_of(uint32_t count, const float *sizes) {
    axis_stats s;
    s.count = count;
    for (uint32_t i = 0; i < count; ++i) {
        double v = sizes[i];
        if (i == 0 || v < s.min) s.min = v;
        if (i == 0 || v > s.max) s.max = v;
        if (i < k_first_sizes) s.first.push_back(sizes[i]);
    }
    return s;
}

struct info {
    std::string path;
    description d;
    uint64_t file_size = 0;
    bool have_payload = false;
    uint32_t payload_nbytes = 0;
    bool scanned = false;
    lzma2_scan scan;
    std::vector<std::pair<int32_t, std::string>> texts;

    double ratio() const {
        return payload_nbytes ? double(d.voxels_nbytes()) / payload_nbytes : 0.0;
    }
};

void print_text(const info &in) {
    const description &d = in.d;
    const primitive_info &p = d.primitive;
    std::printf("file           %s\n", in.path.c_str());
    std::printf("file size      %" PRIu64 " bytes (%s)\n", in.file_size,
                human_bytes(double(in.file_size)).c_str());
    std::printf("resolution     %u x %u x %u\n", d.resolution[0], d.resolution[1], d.resolution[2]);
    if (p.valid)
        std::printf("primitive      0x%04x: %u x %u bit%s%s%s\n", p.code, p.components, p.bits,
                    p.numeric() ? " (" : "", p.type_name().c_str(), p.numeric() ? ")" : "");
    else
        std::printf("primitive      0x%04x: invalid\n", p.code);
    std::printf("extra          %u\n", d.extra);
    std::printf("compression    %s (code %d)\n", compression_name(d.compression), d.compression);
    uint64_t raw = d.voxels_nbytes();
    if (in.have_payload)
        std::printf("payload        %u bytes (%s) for %" PRIu64 " voxel bytes (%s), ratio %.2f:1\n",
                    in.payload_nbytes, human_bytes(in.payload_nbytes).c_str(), raw,
                    human_bytes(double(raw)).c_str(), in.ratio());
    else
        std::printf("payload        none\n");
    if (in.scanned) {
        if (in.scan.ok)
            std::printf("lzma2          %" PRIu64 " segment%s in %" PRIu64 " chunk%s (%s)\n",
                        in.scan.dict_resets, in.scan.dict_resets == 1 ? "" : "s", in.scan.chunks,
                        in.scan.chunks == 1 ? "" : "s",
                        in.scan.dict_resets > 1 ? "segmented" : "not segmented");
        else
            std::printf("lzma2          malformed: %s\n", in.scan.error.c_str());
    }
    std::printf("grid           %s (type %d)\n", grid_name(d.grid_type), d.grid_type);
    std::printf("unit           %d\n", d.grid_unit);
    std::printf("origin         %s %s %s\n", num(d.origin[0]).c_str(), num(d.origin[1]).c_str(),
                num(d.origin[2]).c_str());
    if (d.grid_type == ODQ_GRID_RECTILINEAR) {
        for (int axis = 0; axis < 3; ++axis) {
            axis_stats s = stats_of(d.counts[axis], d.sizes[axis]);
            std::printf("voxel sizes %c  %u values, min %s, max %s, first", "xyz"[axis], s.count,
                        num(s.min).c_str(), num(s.max).c_str());
            for (float f : s.first) std::printf(" %s", num(f).c_str());
            std::printf("%s\n", s.count > s.first.size() ? " ..." : "");
        }
    } else {
        float dims[3] = {0, 0, 0};
        for (int axis = 0; axis < 3; ++axis)
            if (d.counts[axis]) dims[axis] = d.sizes[axis][0];
        std::printf("voxel size     %s %s %s\n", num(dims[0]).c_str(), num(dims[1]).c_str(),
                    num(dims[2]).c_str());
    }
    for (const auto &t : in.texts)
        std::printf("text 0x%04x    %s\n", unsigned(t.first), quoted(t.second).c_str());
}

void print_json(const info &in) {
    const description &d = in.d;
    const primitive_info &p = d.primitive;
    std::string o = "{";
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04x", p.code);
    o += "\"file\":" + json_string(in.path);
    o += ",\"file_size\":" + std::to_string(in.file_size);
    o += ",\"resolution\":[" + std::to_string(d.resolution[0]) + "," +
         std::to_string(d.resolution[1]) + "," + std::to_string(d.resolution[2]) + "]";
    o += ",\"primitive\":{\"code\":" + std::to_string(p.code) + ",\"hex\":\"" + hex + "\"";
    o += std::string(",\"valid\":") + (p.valid ? "true" : "false");
    o += ",\"components\":" + std::to_string(p.components) + ",\"bits\":" + std::to_string(p.bits);
    o += ",\"type\":" + (p.numeric() ? json_string(p.type_name()) : std::string("null")) + "}";
    o += ",\"extra\":" + std::to_string(d.extra);
    o += ",\"compression\":{\"code\":" + std::to_string(d.compression) +
         ",\"name\":" + json_string(compression_name(d.compression)) + "}";
    o += ",\"voxels_size\":" + std::to_string(d.voxels_nbytes());
    if (in.have_payload) {
        o += ",\"payload_size\":" + std::to_string(in.payload_nbytes);
        o += ",\"ratio\":" + json_num(in.ratio());
    } else {
        o += ",\"payload_size\":null,\"ratio\":null";
    }
    if (in.scanned) {
        o += ",\"lzma2\":{\"well_formed\":" + std::string(in.scan.ok ? "true" : "false");
        if (in.scan.ok)
            o += ",\"segmented\":" + std::string(in.scan.dict_resets > 1 ? "true" : "false") +
                 ",\"segments\":" + std::to_string(in.scan.dict_resets) +
                 ",\"chunks\":" + std::to_string(in.scan.chunks);
        else
            o += ",\"error\":" + json_string(in.scan.error);
        o += "}";
    }
    o += ",\"grid\":{\"type\":" + json_string(grid_name(d.grid_type)) +
         ",\"type_code\":" + std::to_string(d.grid_type) +
         ",\"unit\":" + std::to_string(d.grid_unit);
    o += ",\"origin\":[" + json_num(d.origin[0]) + "," + json_num(d.origin[1]) + "," +
         json_num(d.origin[2]) + "]";
    if (d.grid_type == ODQ_GRID_RECTILINEAR) {
        o += ",\"voxel_sizes\":{";
        for (int axis = 0; axis < 3; ++axis) {
            axis_stats s = stats_of(d.counts[axis], d.sizes[axis]);
            if (axis) o += ",";
            o += std::string("\"") + "xyz"[axis] + "\":{\"count\":" + std::to_string(s.count) +
                 ",\"min\":" + json_num(s.min) + ",\"max\":" + json_num(s.max) + ",\"first\":[";
            for (size_t i = 0; i < s.first.size(); ++i) o += (i ? "," : "") + json_num(s.first[i]);
            o += "]}";
        }
        o += "}";
    } else {
        o += ",\"voxel_size\":[";
        for (int axis = 0; axis < 3; ++axis)
            o += (axis ? "," : "") + json_num(d.counts[axis] ? d.sizes[axis][0] : 0.0);
        o += "]";
    }
    o += "},\"texts\":[";
    for (size_t i = 0; i < in.texts.size(); ++i) {
        std::snprintf(hex, sizeof hex, "0x%04x", unsigned(in.texts[i].first));
        o += std::string(i ? "," : "") + "{\"code\":\"" + hex +
             "\",\"text\":" + json_string(in.texts[i].second) + "}";
    }
    o += "]}";
    std::printf("%s\n", o.c_str());
}

}  // namespace

int cmd_info(const std::vector<std::string> &args) {
    std::string path;
    bool json = false;
    for (arg_cursor a(args); !a.done();) {
        const std::string &arg = a.next();
        if (is_help(arg)) {
            std::fputs(k_help, stdout);
            return 0;
        } else if (arg == "--json") {
            json = true;
        } else {
            take_positional(arg, {&path});
        }
    }
    if (path.empty()) throw usage_error("FILE: missing");

    // Recoverable library reports would break the JSON; fatal ones end the tool anyway.
    if (json) log_set_level(LOG_FATAL);
    info in;
    in.path = path;
    reader r(path);
    odq_read_info(r.inst);
    in.d = describe(r.inst);
    for (const odq_text *t = r.inst->texts; t; t = t->next)
        in.texts.emplace_back(t->code, t->text ? t->text : "");

    // The payload is seen only by the tool's own walk: the library passes over it here.
    file_bytes bytes(path);
    in.file_size = bytes.size();
    walk_report walk = walk_chunks(bytes.data(), bytes.size());
    if (walk.volume.have_data) {
        in.have_payload = true;
        in.payload_nbytes = walk.volume.data_size;
        if (in.d.compression == ODQ_COMPRESSION_LZMA) {
            in.scanned = true;
            in.scan = scan_lzma2(bytes.data() + walk.volume.data_offset, walk.volume.data_size);
        }
    }
    if (json)
        print_json(in);
    else
        print_text(in);
    return 0;
}

}  // namespace odqcli
