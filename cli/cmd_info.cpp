// odq info: what a file describes, as text or as one JSON object.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "chunk_walk.h"
#include "conventions.h"
#include "report.h"
#include "tool.h"

namespace odqcli {

namespace {

const char k_help[] =
    "usage: odq info [--json] FILE...\n"
    "\n"
    "Prints, for each FILE (\"-\" is standard input), the resolution, the primitive\n"
    "(components x bits, the tool's type name and the raw code), the extra byte, the\n"
    "compression, the grid (type, unit code and name, origin, voxel sizes; for a rectilinear\n"
    "grid the count, min, max and first sizes per axis; 'none' for a file without a grid),\n"
    "the file and payload sizes and the compression ratio. For an LZMA2 payload it also tells\n"
    "whether the payload is segmented (independent pieces that start with a dictionary reset)\n"
    "and into how many pieces.\n"
    "\n"
    "What info checks: the library reads the description (the format, grid and text chunks),\n"
    "and the tool walks every chunk, checking its framing and crc, and for LZMA2 the payload's\n"
    "chunk headers. The 'checked' line says so. The voxels are never decoded: 'odq verify'\n"
    "does that. A payload whose crc does not match is still shown, marked 'crc BAD', and what\n"
    "the walk finds wrong is listed as 'problem' lines; neither changes the exit status.\n"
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
    "Several files give one block each, separated by a blank line; each block starts with\n"
    "its 'file' line.\n"
    "\n"
    "  --json   print one JSON object per file, one a line (JSON Lines); standard output\n"
    "           holds nothing else. Strings are UTF-8: a run of bytes that is not UTF-8\n"
    "           becomes U+FFFD, and then the bytes themselves follow in hexadecimal, as\n"
    "           \"file_hex\" beside \"file\" and \"text_hex\" beside a text field's \"text\".\n"
    "           \"grid\" is null for a file without a grid. \"payload_size\", \"ratio\" and\n"
    "           \"payload_crc_ok\" are null without a DATA chunk; \"checked\" lists what was\n"
    "           checked (\"description\", \"chunks\", \"lzma2_headers\"), \"chunk_problems\"\n"
    "           what the walk found wrong, \"warnings\" the library's recoverable reports\n"
    "           (\"function: message\"). The convention under \"geometry\": origin_at,\n"
    "           axis_aligned (true when the normalised direction is the identity, the index\n"
    "           axes being world x, y and z; a permutation or a flip is false; null when the\n"
    "           direction field does not parse), direction (the matrix whose columns are the\n"
    "           unit axis vectors, row by row; null when the field does not parse), space,\n"
    "           unit_name, affine (index x, y, z to world; null unless the grid is regular\n"
    "           and the direction known), rescale, kinds, component_kind, description,\n"
    "           labels, units, centers, space_units, measurement_frame (its three vectors),\n"
    "           key_values ([key, value] pairs), intent, aux_file, xform_codes (each null\n"
    "           when absent) and problems (every field that does not parse or fit the\n"
    "           volume's axes). A file that cannot be read or that the library refuses\n"
    "           gives {\"file\": NAME, \"error\": REPORT, \"warnings\": [...]}.\n"
    "\n"
    "A file that cannot be read or that the library refuses is named on standard error\n"
    "(\"odq info: FILE: REPORT\" for a refusal, REPORT being the library's \"function:\n"
    "message\"), and the other files are still described. Exit status 0 when every file was\n"
    "described, 1 when any was not, 2 for a bad command line.\n";

// How many sizes per axis both the text and the JSON output list for a rectilinear grid.
constexpr uint32_t k_first_sizes = 5;
// Limits the text output alone; print_json() lists every problem.
constexpr size_t k_max_listed_damage = 20;

// Nine significant digits are enough to tell any two floats apart, which suits the origin and
// voxel sizes stored as float. Values held as double go through shortest() instead.
std::string num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

// JSON has no spelling for NaN or infinity, so those become null.
std::string json_num(double v) { return std::isfinite(v) ? num(v) : "null"; }

// Text for a terminal, in double quotes: as printable(), with a quote as \".
std::string quoted(const std::string &s) {
    std::string out = "\"";
    // Quotes are escaped after printable() has run. The other way round, printable() would see the
    // added backslash and double it.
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
    // A type other than regular can only come from a grid in the file. Regular is also the
    // default, so there the counts have to decide.
    return d.grid_type != ODQ_GRID_REGULAR || d.counts[0] || d.counts[1] || d.counts[2];
}

// With a count of 0, min and max stay 0 and first stays empty, so look at the count before
// trusting them.
struct axis_stats {
    uint32_t count = 0;
    double min = 0, max = 0;
    std::vector<float> first;
};

// The first value sets both min and max, so neither is drawn towards the initial 0. Sizes 2, 0.5,
// 3 give min 0.5 and max 3. With a count of 0 the pointer is never read and may be null.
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

// All that is known of one input. read_info() fills it completely and the text and JSON printers
// only read it, so both forms of output rest on the same facts.
struct info {
    std::string path;
    description d;  // its voxel sizes point into sizes below, not into the reader
    // Owns the numbers that d.sizes points at. Moving an info keeps these buffers and the pointers
    // with them, but a plain copy would leave the copy's d.sizes pointing into the source, so do
    // not copy one without setting them again.
    std::vector<float> sizes[3];
    uint64_t file_size = 0;
    // The DATA chunk as the tool's walk found it, damaged or not.
    bool have_payload = false;
    // Taken from the chunk's size field, so it can claim more bytes than the file holds;
    // payload_complete tells whether it can be relied on.
    uint32_t payload_nbytes = 0;
    bool payload_complete = false;  // the payload and its crc lie inside the file
    bool payload_crc_ok = false;
    // True when the payload is complete and its compression is LZMA. Otherwise scan was never
    // filled and must not be read.
    bool scanned = false;
    lzma2_scan scan;
    std::vector<std::string> damage;  // what the walk found wrong with the chunks
    // Every text field in file order, repeats and malformed ones included. The JSON 'texts' list
    // shows them all, whatever the convention makes of them.
    std::vector<std::pair<int32_t, std::string>> texts;

    // The convention's reading of the texts.
    geometry g;
    std::vector<std::string> problems;  // every field that does not parse or fit, in order
    // The convention fields that do not parse: code -> (why, text as stored).
    std::map<int32_t, std::pair<std::string, std::string>> malformed;
    std::vector<text_field> others;   // fields outside the convention, listed by code
    std::vector<text_field> repeats;  // later copies of a convention field, which do not count
    std::string axes_problem;         // per-axis fields that do not fit the volume

    // Voxel bytes over stored bytes: 1000000 voxel bytes in a payload of 250000 give 4. An empty
    // or absent payload gives 0 rather than a division by zero.
    double ratio() const {
        return payload_nbytes ? double(d.voxels_nbytes()) / payload_nbytes : 0.0;
    }
};

// Sorts the texts into what the convention understood, what it could not parse, what lies outside
// it and what is repeated. It needs texts and d to be filled already.
void read_convention(info *in) {
    // Lenient parsing collects its complaints in problems and carries on, so one bad field does
    // not hide the others.
    in->g = parse_geometry_lenient(in->texts, &in->problems);
    // A convention field lands among the other texts only when it does not parse, and then
    // with the next problem.
    size_t next = 0;
    // This pairs fields with messages by position alone, so it depends on the parser reporting
    // problems in the same order as it puts the failed fields in other_texts.
    for (const text_field &t : in->g.other_texts) {
        if (field_name(t.first) && next < in->problems.size()) {
            const std::string &message = in->problems[next++];
            // Keeps only the reason: of a message shaped like 'FIELD (CODE): WHY' the WHY remains,
            // 3 characters past the match. A message without that mark is kept whole.
            size_t at = message.find("): ");
            std::string why = at == std::string::npos ? message : message.substr(at + 3);
            // emplace() does not replace an entry, so if a code came up twice the first reason
            // would stand.
            in->malformed.emplace(t.first, std::make_pair(why, t.second));
        } else {
            in->others.push_back(t);
        }
    }
    std::vector<int32_t> seen;
    for (const text_field &t : in->texts) {
        // Only fields of the convention are marked as repeats; other codes may occur several times
        // and are all listed by print_text().
        if (!field_name(t.first)) continue;
        // The first copy in the file is the one that counts, even when it does not parse; later
        // ones are recorded in the order they appear.
        if (std::find(seen.begin(), seen.end(), t.first) != seen.end())
            in->repeats.push_back(t);
        else
            seen.push_back(t.first);
    }
    const primitive_info &p = in->d.primitive;
    // Checking the per-axis fields takes the component count, which an invalid primitive cannot
    // supply.
    if (p.valid) in->axes_problem = axes_problem(in->g, p.components, in->d.resolution[2]);
    // Joins problems last, after the parse errors, for the JSON list. It is also kept on its own
    // because the text output shows parse errors at their fields and needs a separate line for
    // this one.
    if (!in->axes_problem.empty()) in->problems.push_back(in->axes_problem);
}

// The component kind: the first of the kinds when the volume has a component axis.
std::string component_kind(const info &in) {
    const std::vector<std::string> &k = in.g.kinds;
    // Four kinds are one more than the three spatial axes, so the first then belongs to the
    // component axis even when the primitive has a single component.
    bool component_axis = in.d.primitive.components > 1 || k.size() == 4;
    return component_axis && !k.empty() ? k[0] : "";
}

const char *unit_label(int32_t code) {
    // Codes without a name fall through to a description of their range: 0, negative, or any other
    // positive code.
    if (const char *name = unit_name(code)) return name;
    return code == 0 ? "unknown" : code < 0 ? "an application's code" : "reserved";
}

// Joins with single blanks and no quotes, which suits one-word values; quoted_list() is for items
// that may hold blanks themselves.
std::string words_of(const std::vector<std::string> &w) {
    std::string s;
    for (size_t i = 0; i < w.size(); ++i) s += (i ? " " : "") + printable(w[i]);
    return s;
}

// One line under a label, in the column of the others.
void line(const std::string &label, const std::string &value) {
    // The label is padded to 14 columns plus a blank, so values start where they do in the lines
    // printed by hand in print_grid() and print_text(). A longer label would push its value out of
    // the column.
    std::printf("%-14s %s\n", label.c_str(), value.c_str());
}

// The line of a field that is there, malformed, or (with a value for absent) neither.
void field_line(const info &in, int32_t code, bool present, const std::string &value,
                const char *absent = nullptr) {
    // Looked up first, so a malformed field is reported as such and never as absent. With no
    // malformed entry, no value and no text for absent, nothing is printed.
    auto bad = in.malformed.find(code);
    if (bad != in.malformed.end())
        line(field_name(code), "malformed: " + printable(bad->second.first) + " (text " +
                                   quoted(bad->second.second) + ")");
    else if (present)
        line(field_name(code), value);
    else if (absent)
        line(field_name(code), absent);
}

// Quoting each item apart keeps the list readable when an item is empty or contains blanks.
std::string quoted_list(const std::vector<std::string> &items) {
    std::string s;
    for (size_t i = 0; i < items.size(); ++i) s += (i ? " " : "") + quoted(items[i]);
    return s;
}

void print_convention(const info &in) {
    const geometry &g = in.g;
    double u[3][3];
    // Called whether or not the file has a direction field, so u is always filled before it is
    // used; u[a] is the vector of axis a.
    g.unit_directions(u);
    std::string axes;
    for (int a = 0; a < 3; ++a)
        axes += std::string(a ? ", " : "") + "xyz"[a] + " " + join_numbers(u[a], 3);
    field_line(in, k_field_direction, g.has_direction, axes, "axis-aligned (no direction field)");
    field_line(in, k_field_space, !g.space.empty(), g.space, "unknown");
    field_line(in, k_field_rescale, g.has_rescale,
               "slope " + shortest(g.slope) + ", intercept " + shortest(g.intercept));
    // Empty when the volume has no component axis or no kinds, and then the remark in brackets is
    // left out.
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
    // Passing false means this line appears only for a malformed field; pairs that did parse are
    // printed by the loop below.
    field_line(in, k_field_key_values, false, "");  // the pairs follow, one a line
    for (const auto &kv : g.key_values)
        line("key/value", quoted(kv.first) + " = " + quoted(kv.second));
    // The value is put together before field_line() is called, so it is built from the defaults
    // even for a file without an intent and then dropped.
    field_line(in, k_field_intent, g.has_intent,
               "code " + std::to_string(g.intent_code) + ", parameters " +
                   join_numbers(g.intent_p, 3) +
                   (g.intent_name.empty() ? "" : ", name " + quoted(g.intent_name)));
    field_line(in, k_field_aux_file, g.has_aux_file, quoted(g.aux_file));
    field_line(in, k_field_xform_codes, g.has_xform_codes,
               "sform " + std::to_string(g.sform_code) + ", qform " + std::to_string(g.qform_code));
    if (!in.axes_problem.empty()) line("problem", printable(in.axes_problem));
}

// To be called only for a description where has_grid() is true; print_text() prints its own line
// for the other case.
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
            // The dots show that the list was cut: 12 sizes print five and ' ...', while exactly
            // five print without it.
            std::printf("%s\n", s.count > s.first.size() ? " ..." : "");
        }
    } else if (d.grid_type == ODQ_GRID_REGULAR) {
        // Reads element 0 on every axis, so a regular grid must have at least one size for each of
        // x, y and z when it gets here.
        std::printf("voxel size     %s %s %s\n", num(d.sizes[0][0]).c_str(),
                    num(d.sizes[1][0]).c_str(), num(d.sizes[2][0]).c_str());
    } else {
        std::printf("voxel size     unknown (the grid type is unknown)\n");
    }
}

// Prints from an info that is already complete, so by the time the first line goes out nothing
// more has to be read from the file.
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
    // The order of the tests matters: the size and the crc mean something only when there is a
    // DATA chunk, and the ratio only when the whole payload is there.
    if (!in.have_payload)
        std::printf("payload        missing: no DATA chunk\n");
    else if (!in.payload_complete)
        std::printf("payload        %u bytes by its size field, cut short by the end of the file\n",
                    in.payload_nbytes);
    else
        std::printf(
            "payload        %u bytes (%s) for %" PRIu64 " voxel bytes (%s), ratio %.2f:1%s\n",
            in.payload_nbytes, human_bytes(in.payload_nbytes).c_str(), raw,
            human_bytes(double(raw)).c_str(), in.ratio(), in.payload_crc_ok ? "" : ", crc BAD");
    if (in.scanned) {
        // The scan can fail on its own without affecting the rest of the block. One dictionary
        // reset prints as '1 segment' and 'not segmented'; four print as '4 segments' and
        // 'segmented'.
        if (in.scan.ok)
            std::printf("lzma2          %" PRIu64 " segment%s in %" PRIu64 " chunk%s (%s)\n",
                        in.scan.dict_resets, in.scan.dict_resets == 1 ? "" : "s", in.scan.chunks,
                        in.scan.chunks == 1 ? "" : "s",
                        in.scan.dict_resets > 1 ? "segmented" : "not segmented");
        else
            std::printf("lzma2          malformed: %s\n", printable(in.scan.error).c_str());
    }
    std::printf("checked        description, chunk crcs%s; voxels not decoded (odq verify does)\n",
                in.scanned ? ", LZMA2 headers" : "");
    // A badly damaged file could give a problem for nearly every chunk, so the list is capped:
    // with 23 problems, 20 are printed and the next line says 3 more.
    for (size_t i = 0; i < in.damage.size() && i < k_max_listed_damage; ++i)
        line("problem", printable(in.damage[i]));
    if (in.damage.size() > k_max_listed_damage)
        std::printf("problem        ... %zu more (odq verify lists them)\n",
                    in.damage.size() - k_max_listed_damage);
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

// Chooses between two strings that already exist: value is evaluated by the caller even when
// present is false. Callers must therefore be able to build it for an absent field, as the unit
// name below does by falling back to an empty string.
std::string json_or_null(bool present, const std::string &value) {
    return present ? value : "null";
}

// Returns a whole member, key included, and not a bare object, so print_json() adds only the comma
// in front.
std::string json_geometry(const info &in) {
    const geometry &g = in.g;
    const description &d = in.d;
    double u[3][3];
    g.unit_directions(u);
    // A direction field that does not parse leaves the axes unknown, not the identity.
    bool known_axes = !in.malformed.count(k_field_direction);
    // An exact comparison without a tolerance: a flip has -1 and a permutation a 0 on the
    // diagonal, and both make it false. A negative zero still passes, since == treats it as 0.
    bool identity = true;
    for (int a = 0; a < 3; ++a)
        for (int c = 0; c < 3; ++c) identity &= u[a][c] == (a == c ? 1.0 : 0.0);
    std::string o = "\"geometry\":{\"origin_at\":\"centre\"";
    o += ",\"axis_aligned\":" + json_or_null(known_axes, identity ? "true" : "false");
    std::string direction = "[";
    for (int r = 0; r < 3; ++r) {
        // u holds one axis vector per row, while the output wants them as columns, so row r
        // gathers component r of x, y and z. An x axis of (0, 1, 0) becomes the first column: 0,
        // 1, 0 read downwards.
        double row[3] = {u[0][r], u[1][r], u[2][r]};
        direction += (r ? "," : "") + json_numbers(row, 3);
    }
    o += ",\"direction\":" + json_or_null(known_axes, direction + "]");
    o += ",\"space\":" + json_or_null(!g.space.empty(), json_string(g.space));
    const char *unit = unit_name(d.grid_unit);
    o += ",\"unit_name\":" + json_or_null(unit != nullptr, json_string(unit ? unit : ""));
    o += ",\"affine\":";
    // A single matrix needs one voxel size per axis, which a rectilinear grid does not have, and
    // known axes. has_grid() must hold because a file without a grid also carries the regular type
    // but has no sizes to read.
    if (d.grid_type == ODQ_GRID_REGULAR && has_grid(d) && known_axes) {
        double size[3];
        for (int a = 0; a < 3; ++a) size[a] = d.sizes[a][0];
        o += "[";
        for (int r = 0; r < 3; ++r) {
            // Each axis vector is scaled by its voxel size and the origin forms the last column.
            // With identity axes, sizes 0.5, 0.5, 2 and origin 10, 20, 30, the index (2, 0, 1)
            // maps to x = 0.5 * 2 + 10 = 11, y = 20 and z = 2 * 1 + 30 = 32.
            double row[4] = {u[0][r] * size[0], u[1][r] * size[1], u[2][r] * size[2],
                             double(d.origin[r])};
            o += json_numbers(row, 4) + ",";
        }
        // The loop leaves a comma after its third row, so this last row goes in without one and
        // also closes the matrix.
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
    // The three vectors are written as they are held, one per inner array, without the
    // transposition used for direction.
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
    // The raw type code goes beside the name, so a type the tool calls unknown can still be
    // identified by whoever reads the JSON.
    std::string o = "{\"type\":" + json_string(grid_name(d.grid_type)) +
                    ",\"type_code\":" + std::to_string(d.grid_type) +
                    ",\"unit\":" + std::to_string(d.grid_unit);
    o += ",\"origin\":[" + json_num(d.origin[0]) + "," + json_num(d.origin[1]) + "," +
         json_num(d.origin[2]) + "]";
    // The key depends on the grid: 'voxel_sizes' is an object with statistics per axis,
    // 'voxel_size' an array of three numbers or null. A consumer has to look at the type first.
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

// Builds the whole object in one string and prints it once at the end, so an exception on the way,
// such as running out of memory, leaves no partial line on standard output.
void print_json(const info &in, const std::vector<std::string> &warnings) {
    const description &d = in.d;
    const primitive_info &p = d.primitive;
    std::string o = "{";
    char hex[16];
    // The buffer is used again for the text codes further down, so its content has to be copied
    // into o before that, as it is for the primitive.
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
        // A payload cut short has no meaningful ratio, because its size field claims bytes the
        // file does not contain.
        o += ",\"ratio\":" + (in.payload_complete ? json_num(in.ratio()) : "null");
        o += std::string(",\"payload_crc_ok\":") + (in.payload_crc_ok ? "true" : "false");
    } else {
        // The same three keys appear as nulls, so a consumer can read them without first asking
        // whether a payload exists. The 'lzma2' member, in contrast, is left out when there was no
        // scan.
        o += ",\"payload_size\":null,\"ratio\":null,\"payload_crc_ok\":null";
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
    o += std::string(",\"checked\":[\"description\",\"chunks\"") +
         (in.scanned ? ",\"lzma2_headers\"]" : "]");
    // The full list, without the limit the text output applies.
    o += ",\"chunk_problems\":" + json_strings(in.damage, true);
    o += ",\"grid\":" + (has_grid(d) ? json_grid(d) : std::string("null"));
    o += "," + json_geometry(in);
    o += ",\"texts\":[";
    // Convention fields are listed here a second time in raw form, so a value that was malformed
    // or ignored as a repeat is still available.
    for (size_t i = 0; i < in.texts.size(); ++i) {
        std::snprintf(hex, sizeof hex, "0x%04x", unsigned(in.texts[i].first));
        o += std::string(i ? "," : "") + "{\"code\":\"" + hex + "\"," +
             json_member_bytes("text", in.texts[i].second) + "}";
    }
    o += "],\"warnings\":" + json_strings(warnings, true) + "}";
    std::printf("%s\n", o.c_str());
}

// The DATA chunk a reader would take: the last whose crc matches, else the last of all.
const chunk_record *payload_chunk(const walk_report &walk) {
    // For crcs good then bad the good chunk stays; for two good or two bad ones the later wins.
    // The result points into walk.chunks, so walk must outlive it, and it is null when there is no
    // DATA chunk.
    const chunk_record *found = nullptr;
    for (const chunk_record &c : walk.chunks)
        if (c.is("DATA") && (!found || c.crc_ok() || !found->crc_ok())) found = &c;
    return found;
}

// One input read once: the library describes it from memory and the walk sees the same bytes.
info read_info(const std::string &path) {
    info in;
    in.path = path;
    // The bytes are held in memory because they are gone through twice, by the library and by the
    // walk, which standard input would not allow otherwise.
    file_bytes bytes(path);
    in.file_size = bytes.size();
    {
        // The reader lives only inside this block, so everything needed later has to be copied out
        // of it before the block ends.
        memory_reader r(bytes.data(), bytes.size());
        odq_read_info(r.inst);
        // Throws for a file the library refuses, so describe() sees only a description that was
        // read in full.
        check_library();
        in.d = describe(r.inst);
        for (int axis = 0; axis < 3; ++axis) {
            const float *v = in.d.sizes[axis];
            // A null pointer comes with no sizes: the count is then taken as 0 and the vector
            // stays empty.
            in.sizes[axis].assign(v, v + (v ? in.d.counts[axis] : 0));
            // Without this the description would keep pointing into the reader's memory, which is
            // gone after the block.
            in.d.sizes[axis] = in.sizes[axis].data();
        }
        in.texts = texts_of(r.inst);
    }
    // Has to follow the block above, since it works from the texts and from the primitive and
    // resolution in d.
    read_convention(&in);

    // The payload is seen only by the tool's own walk: the library passes over it here.
    walk_report walk = walk_chunks(bytes.data(), bytes.size());
    in.damage = walk.problems;
    if (const chunk_record *c = payload_chunk(walk)) {
        in.have_payload = true;
        in.payload_nbytes = c->size;
        in.payload_complete = c->complete;
        in.payload_crc_ok = c->crc_ok();
        // Only a complete payload may be scanned: the scan is given c->size bytes, and for a chunk
        // cut short those would reach past the end of the buffer.
        if (c->complete && in.d.compression == ODQ_COMPRESSION_LZMA) {
            in.scanned = true;
            // The payload starts 8 bytes into the chunk.
            in.scan = scan_lzma2(bytes.data() + c->offset + 8, c->size);
        }
    }
    return in;
}

}  // namespace

int cmd_info(const std::vector<std::string> &args) {
    command_line cl(args, {{"json", 0, 0}});
    if (cl.has("help")) {
        std::fputs(k_help, stdout);
        return 0;
    }
    bool json = cl.has("json");
    const std::vector<std::string> &paths = cl.positionals();
    if (paths.empty()) throw usage_error("FILE: missing");
    refuse_repeated_inputs(paths);

    // With --json the library's reports join each file's object: stdout holds JSON alone.
    warning_log log(json);
    // One failed file sets this to 1 for good, while the loop goes on to describe the rest.
    int status = 0;
    bool first = true;
    for (const std::string &path : paths) {
        std::string error;
        try {
            // The file is read completely before anything is printed, so a refused file leaves no
            // half block on standard output.
            info in = read_info(path);
            if (json) {
                // The log is taken per file, here and on the error path, so that each object
                // carries the warnings of its own file.
                print_json(in, log.take());
            } else {
                // The blank line goes before a block and not after it, and first is cleared only
                // once a block was printed, so a failed first file does not leave an empty line at
                // the top.
                std::printf("%s", first ? "" : "\n");
                print_text(in);
            }
            first = false;
            continue;
        } catch (const library_failure &e) {
            // The library's report does not contain the file's name. In JSON the path has its own
            // member, so only the text form puts it in front.
            error = json ? e.what() : printable(path) + ": " + e.what();
        } catch (const failure &e) {
            error = e.what();  // names the file already
        } catch (const std::bad_alloc &) {
            error = printable(path) + ": out of memory";
        }
        // Reached only through one of the handlers above, because a file that was described ends
        // its pass with continue.
        status = 1;
        if (json) {
            std::printf("%s\n", json_error(path, error, log.take()).c_str());
        } else {
            // Blocks already printed are flushed first, so the message appears after them when
            // both streams go to the same place.
            std::fflush(stdout);
            std::fprintf(stderr, "odq info: %s\n", error.c_str());
        }
    }
    return status;
}

}  // namespace odqcli
