// odq info: what a file describes, as text or as one JSON object.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "chunk_walk.h"
#include "conventions.h"
#include "tool.h"

namespace odqcli {

namespace {

const char k_help[] =
    "usage: odq info FILE [--json]\n"
    "\n"
    "Prints the resolution, the primitive (components x bits, the tool's type name and the\n"
    "raw code), the extra byte, the compression, the grid (type, unit code and name, origin,\n"
    "voxel sizes; for a rectilinear grid the count, min, max and first sizes per axis; 'none'\n"
    "for a file without a grid), the file and payload sizes and the compression ratio. For an\n"
    "LZMA2 payload it also tells whether the payload is segmented (independent pieces that\n"
    "start with a dictionary reset) and into how many pieces.\n"
    "\n"
    "The geometry follows docs/conventions.md: the origin is the centre of the first voxel;\n"
    "the direction (the unit x, y and z axis vectors, or axis-aligned) and the space (or\n"
    "unknown) are always shown, and the rescale, kinds, description, labels, units, centers,\n"
    "space units, measurement frame, key/values, intent, aux file and xform codes when the\n"
    "file has them. The convention's text fields (0x0DE0 to 0x0DEF) are shown under their\n"
    "names; a field that does not parse is shown as malformed, with the reason, and a repeat\n"
    "of a field is marked as ignored (the status stays 0). Every other text field is listed\n"
    "by its code. Text from the file is printed in double quotes, with a quote as \\\", a\n"
    "backslash as \\\\ and control characters and bytes that are not UTF-8 as \\xNN.\n"
    "\n"
    "  --json   print the same as one JSON object (the library's recoverable reports are\n"
    "           left out, so standard output holds the JSON alone). Strings are UTF-8: a\n"
    "           run of bytes that is not UTF-8 becomes U+FFFD, and then the bytes\n"
    "           themselves follow in hexadecimal, as \"file_hex\" beside \"file\" and\n"
    "           \"text_hex\" beside a text field's \"text\". \"grid\" is null for a file\n"
    "           without a grid. The convention under \"geometry\": origin_at, axis_aligned\n"
    "           (true when the normalised direction is the identity, the index axes being\n"
    "           world x, y and z; a permutation or a flip is false; null when the direction\n"
    "           field does not parse), direction (the matrix whose columns are the unit axis\n"
    "           vectors, row by row; null when the field does not parse), space, unit_name,\n"
    "           affine (index x, y, z to world; null unless the grid is regular and the\n"
    "           direction known), rescale, kinds, component_kind, description, labels,\n"
    "           units, centers, space_units, measurement_frame (its three vectors),\n"
    "           key_values ([key, value] pairs), intent, aux_file, xform_codes (each null\n"
    "           when absent) and problems (every field that does not parse or fit the\n"
    "           volume's axes)\n"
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

// s as a JSON string. Well-formed UTF-8 stays as it is, but for the control characters (C0,
// DEL, C1) and U+2028/U+2029, which are escaped; each ill-formed run of bytes becomes one
// U+FFFD, as decoders replace them. *lossy tells whether any did.
std::string json_string(const std::string &s, bool *lossy = nullptr) {
    std::string out = "\"";
    char esc[8];
    if (lossy) *lossy = false;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t run = 1;
        size_t len = utf8_sequence(s, i, &run);
        if (!len) {
            out += "\\ufffd";
            if (lossy) *lossy = true;
            i += run;
            continue;
        }
        uint32_t code = c;  // only code points of up to three bytes are escaped
        if (len == 2) code = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
        if (len == 3)
            code = (c & 0x0Fu) << 12 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6 |
                   (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (code < 0x20 || (code >= 0x7F && code < 0xA0) || code == 0x2028 ||
                   code == 0x2029) {
            std::snprintf(esc, sizeof esc, "\\u%04x", unsigned(code));
            out += esc;
        } else {
            out.append(s, i, len);
        }
        i += len;
    }
    return out + "\"";
}

// The bytes of s in hexadecimal, two digits each.
std::string hex_of(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

// "KEY":s, then "KEY_hex" with the bytes when s is not UTF-8, so that they can be had back.
std::string json_member_bytes(const std::string &key, const std::string &s) {
    bool lossy = false;
    std::string o = "\"" + key + "\":" + json_string(s, &lossy);
    if (lossy) o += ",\"" + key + "_hex\":\"" + hex_of(s) + "\"";
    return o;
}

// Text for a terminal, in double quotes: as printable(), with a quote as \".
std::string quoted(const std::string &s) {
    std::string out = "\"";
    for (char c : printable(s)) {
        if (c == '"') out += '\\';
        out += c;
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

// The library's defaults stand in a file without a GRID chunk: no voxel sizes at all.
bool has_grid(const description &d) {
    return d.grid_type != ODQ_GRID_REGULAR || d.counts[0] || d.counts[1] || d.counts[2];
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

    // The convention's reading of the texts.
    geometry g;
    std::vector<std::string> problems;  // every field that does not parse or fit, in order
    // The convention fields that do not parse: code -> (why, text as stored).
    std::map<int32_t, std::pair<std::string, std::string>> malformed;
    std::vector<text_field> others;   // fields outside the convention, listed by code
    std::vector<text_field> repeats;  // later copies of a convention field, which do not count
    std::string axes_problem;         // per-axis fields that do not fit the volume

    double ratio() const {
        return payload_nbytes ? double(d.voxels_nbytes()) / payload_nbytes : 0.0;
    }
};

void read_convention(info *in) {
    in->g = parse_geometry_lenient(in->texts, &in->problems);
    // A convention field lands among the other texts only when it does not parse, and then
    // with the next problem.
    size_t next = 0;
    for (const text_field &t : in->g.other_texts) {
        if (field_name(t.first) && next < in->problems.size()) {
            const std::string &message = in->problems[next++];
            size_t at = message.find("): ");
            std::string why = at == std::string::npos ? message : message.substr(at + 3);
            in->malformed.emplace(t.first, std::make_pair(why, t.second));
        } else {
            in->others.push_back(t);
        }
    }
    std::vector<int32_t> seen;
    for (const text_field &t : in->texts) {
        if (!field_name(t.first)) continue;
        if (std::find(seen.begin(), seen.end(), t.first) != seen.end())
            in->repeats.push_back(t);
        else
            seen.push_back(t.first);
    }
    const primitive_info &p = in->d.primitive;
    if (p.valid) in->axes_problem = axes_problem(in->g, p.components, in->d.resolution[2]);
    if (!in->axes_problem.empty()) in->problems.push_back(in->axes_problem);
}

// The component kind: the first of the kinds when the volume has a component axis.
std::string component_kind(const info &in) {
    const std::vector<std::string> &k = in.g.kinds;
    bool component_axis = in.d.primitive.components > 1 || k.size() == 4;
    return component_axis && !k.empty() ? k[0] : "";
}

const char *unit_label(int32_t code) {
    if (const char *name = unit_name(code)) return name;
    return code == 0 ? "unknown" : code < 0 ? "an application's code" : "reserved";
}

std::string words_of(const std::vector<std::string> &w) {
    std::string s;
    for (size_t i = 0; i < w.size(); ++i) s += (i ? " " : "") + printable(w[i]);
    return s;
}

// One line under a label, in the column of the others.
void line(const std::string &label, const std::string &value) {
    std::printf("%-14s %s\n", label.c_str(), value.c_str());
}

// The line of a field that is there, malformed, or (with a value for absent) neither.
void field_line(const info &in, int32_t code, bool present, const std::string &value,
                const char *absent = nullptr) {
    auto bad = in.malformed.find(code);
    if (bad != in.malformed.end())
        line(field_name(code), "malformed: " + printable(bad->second.first) + " (text " +
                                   quoted(bad->second.second) + ")");
    else if (present)
        line(field_name(code), value);
    else if (absent)
        line(field_name(code), absent);
}

std::string quoted_list(const std::vector<std::string> &items) {
    std::string s;
    for (size_t i = 0; i < items.size(); ++i) s += (i ? " " : "") + quoted(items[i]);
    return s;
}

void print_convention(const info &in) {
    const geometry &g = in.g;
    double u[3][3];
    g.unit_directions(u);
    std::string axes;
    for (int a = 0; a < 3; ++a)
        axes += std::string(a ? ", " : "") + "xyz"[a] + " " + join_numbers(u[a], 3);
    field_line(in, k_field_direction, g.has_direction, axes, "axis-aligned (no direction field)");
    field_line(in, k_field_space, !g.space.empty(), g.space, "unknown");
    field_line(in, k_field_rescale, g.has_rescale,
               "slope " + shortest(g.slope) + ", intercept " + shortest(g.intercept));
    std::string ck = component_kind(in);
    field_line(in, k_field_kinds, !g.kinds.empty(),
               words_of(g.kinds) + (ck.empty() ? "" : " (component kind " + ck + ")"));
    field_line(in, k_field_description, g.has_description, quoted(g.description));
    field_line(in, k_field_labels, !g.labels.empty(), quoted_list(g.labels));
    field_line(in, k_field_units, !g.units.empty(), quoted_list(g.units));
    field_line(in, k_field_centers, !g.centers.empty(), words_of(g.centers));
    field_line(in, k_field_space_units, !g.space_units.empty(), quoted_list(g.space_units));
    std::string frame;
    for (int a = 0; a < 3; ++a) frame += (a ? ", " : "") + join_numbers(g.measurement_frame[a], 3);
    field_line(in, k_field_measurement_frame, g.has_measurement_frame, frame);
    field_line(in, k_field_key_values, false, "");  // the pairs follow, one a line
    for (const auto &kv : g.key_values)
        line("key/value", quoted(kv.first) + " = " + quoted(kv.second));
    field_line(in, k_field_intent, g.has_intent,
               "code " + std::to_string(g.intent_code) + ", parameters " +
                   join_numbers(g.intent_p, 3) +
                   (g.intent_name.empty() ? "" : ", name " + quoted(g.intent_name)));
    field_line(in, k_field_aux_file, g.has_aux_file, quoted(g.aux_file));
    field_line(in, k_field_xform_codes, g.has_xform_codes,
               "sform " + std::to_string(g.sform_code) + ", qform " + std::to_string(g.qform_code));
    if (!in.axes_problem.empty()) line("problem", printable(in.axes_problem));
}

void print_grid(const description &d) {
    std::printf("grid           %s (type %d)\n", grid_name(d.grid_type), d.grid_type);
    std::printf("unit           %d (%s)\n", d.grid_unit, unit_label(d.grid_unit));
    std::printf("origin         %s %s %s (the centre of the first voxel)\n",
                num(d.origin[0]).c_str(), num(d.origin[1]).c_str(), num(d.origin[2]).c_str());
    if (d.grid_type == ODQ_GRID_RECTILINEAR) {
        for (int axis = 0; axis < 3; ++axis) {
            axis_stats s = stats_of(d.counts[axis], d.sizes[axis]);
            std::printf("voxel sizes %c  %u values, min %s, max %s, first", "xyz"[axis], s.count,
                        num(s.min).c_str(), num(s.max).c_str());
            for (float f : s.first) std::printf(" %s", num(f).c_str());
            std::printf("%s\n", s.count > s.first.size() ? " ..." : "");
        }
    } else if (d.grid_type == ODQ_GRID_REGULAR) {
        std::printf("voxel size     %s %s %s\n", num(d.sizes[0][0]).c_str(),
                    num(d.sizes[1][0]).c_str(), num(d.sizes[2][0]).c_str());
    } else {
        std::printf("voxel size     unknown (the grid type is unknown)\n");
    }
}

void print_text(const info &in) {
    const description &d = in.d;
    const primitive_info &p = d.primitive;
    std::printf("file           %s\n", printable(in.path).c_str());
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
            std::printf("lzma2          malformed: %s\n", printable(in.scan.error).c_str());
    }
    if (has_grid(d))
        print_grid(d);
    else
        std::printf("grid           none (the file has no grid: no voxel size, origin or unit)\n");
    print_convention(in);
    for (const auto &t : in.others)
        std::printf("text 0x%04x    %s\n", unsigned(t.first), quoted(t.second).c_str());
    for (const auto &t : in.repeats)
        std::printf("text 0x%04x    %s (a repeat of %s, ignored)\n", unsigned(t.first),
                    quoted(t.second).c_str(), field_name(t.first));
}

// A number JSON can hold: the shortest form that reads back to the same double, or null.
std::string json_exact(double v) { return std::isfinite(v) ? shortest(v) : "null"; }

std::string json_numbers(const double *v, size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + json_exact(v[i]);
    return s + "]";
}

// A list, or null when it is empty (a field that is absent) unless empty_list.
std::string json_strings(const std::vector<std::string> &items, bool empty_list = false) {
    if (items.empty() && !empty_list) return "null";
    std::string s = "[";
    for (size_t i = 0; i < items.size(); ++i) s += (i ? "," : "") + json_string(items[i]);
    return s + "]";
}

std::string json_or_null(bool present, const std::string &value) {
    return present ? value : "null";
}

std::string json_geometry(const info &in) {
    const geometry &g = in.g;
    const description &d = in.d;
    double u[3][3];
    g.unit_directions(u);
    // A direction field that does not parse leaves the axes unknown, not the identity.
    bool known_axes = !in.malformed.count(k_field_direction);
    bool identity = true;
    for (int a = 0; a < 3; ++a)
        for (int c = 0; c < 3; ++c) identity &= u[a][c] == (a == c ? 1.0 : 0.0);
    std::string o = "\"geometry\":{\"origin_at\":\"centre\"";
    o += ",\"axis_aligned\":" + json_or_null(known_axes, identity ? "true" : "false");
    std::string direction = "[";
    for (int r = 0; r < 3; ++r) {
        double row[3] = {u[0][r], u[1][r], u[2][r]};
        direction += (r ? "," : "") + json_numbers(row, 3);
    }
    o += ",\"direction\":" + json_or_null(known_axes, direction + "]");
    o += ",\"space\":" + json_or_null(!g.space.empty(), json_string(g.space));
    const char *unit = unit_name(d.grid_unit);
    o += ",\"unit_name\":" + json_or_null(unit != nullptr, json_string(unit ? unit : ""));
    o += ",\"affine\":";
    if (d.grid_type == ODQ_GRID_REGULAR && has_grid(d) && known_axes) {
        double size[3];
        for (int a = 0; a < 3; ++a) size[a] = d.sizes[a][0];
        o += "[";
        for (int r = 0; r < 3; ++r) {
            double row[4] = {u[0][r] * size[0], u[1][r] * size[1], u[2][r] * size[2],
                             double(d.origin[r])};
            o += json_numbers(row, 4) + ",";
        }
        o += "[0,0,0,1]]";
    } else {
        o += "null";
    }
    o += ",\"rescale\":" +
         json_or_null(g.has_rescale, "{\"slope\":" + json_exact(g.slope) +
                                         ",\"intercept\":" + json_exact(g.intercept) + "}");
    o += ",\"kinds\":" + json_strings(g.kinds);
    std::string ck = component_kind(in);
    o += ",\"component_kind\":" + json_or_null(!ck.empty(), json_string(ck));
    o += ",\"description\":" + json_or_null(g.has_description, json_string(g.description));
    o += ",\"labels\":" + json_strings(g.labels);
    o += ",\"units\":" + json_strings(g.units);
    o += ",\"centers\":" + json_strings(g.centers);
    o += ",\"space_units\":" + json_strings(g.space_units);
    std::string frame = "[";
    for (int a = 0; a < 3; ++a) frame += (a ? "," : "") + json_numbers(g.measurement_frame[a], 3);
    o += ",\"measurement_frame\":" + json_or_null(g.has_measurement_frame, frame + "]");
    std::string kv = "[";
    for (size_t i = 0; i < g.key_values.size(); ++i)
        kv += (i ? ",[" : "[") + json_string(g.key_values[i].first) + "," +
              json_string(g.key_values[i].second) + "]";
    o += ",\"key_values\":" + json_or_null(!g.key_values.empty(), kv + "]");
    o += ",\"intent\":" +
         json_or_null(g.has_intent, "{\"code\":" + std::to_string(g.intent_code) +
                                        ",\"parameters\":" + json_numbers(g.intent_p, 3) +
                                        ",\"name\":" + json_string(g.intent_name) + "}");
    o += ",\"aux_file\":" + json_or_null(g.has_aux_file, json_string(g.aux_file));
    o += ",\"xform_codes\":" +
         json_or_null(g.has_xform_codes, "{\"sform\":" + std::to_string(g.sform_code) +
                                             ",\"qform\":" + std::to_string(g.qform_code) + "}");
    o += ",\"problems\":" + json_strings(in.problems, true);
    return o + "}";
}

// The grid object of a file that has one.
std::string json_grid(const description &d) {
    std::string o = "{\"type\":" + json_string(grid_name(d.grid_type)) +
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
    } else if (d.grid_type == ODQ_GRID_REGULAR) {
        o += ",\"voxel_size\":[" + json_num(d.sizes[0][0]) + "," + json_num(d.sizes[1][0]) + "," +
             json_num(d.sizes[2][0]) + "]";
    } else {
        o += ",\"voxel_size\":null";  // a grid type the tool does not know
    }
    return o + "}";
}

void print_json(const info &in) {
    const description &d = in.d;
    const primitive_info &p = d.primitive;
    std::string o = "{";
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04x", p.code);
    o += json_member_bytes("file", in.path);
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
    o += ",\"grid\":" + (has_grid(d) ? json_grid(d) : std::string("null"));
    o += "," + json_geometry(in);
    o += ",\"texts\":[";
    for (size_t i = 0; i < in.texts.size(); ++i) {
        std::snprintf(hex, sizeof hex, "0x%04x", unsigned(in.texts[i].first));
        o += std::string(i ? "," : "") + "{\"code\":\"" + hex + "\"," +
             json_member_bytes("text", in.texts[i].second) + "}";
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
    in.texts = texts_of(r.inst);
    read_convention(&in);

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
