// odq create: a volume file from raw voxel bytes or from a built-in phantom.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conventions.h"
#include "formats.h"
#include "tool.h"

namespace odqcli {

namespace {

const char k_help[] =
    "usage: odq create OUT.odq (--raw FILE --size X Y Z (--type T [--components N] | --primitive "
    "CODE)\n"
    "                          | --phantom ct|labels --size X Y Z) [options]\n"
    "\n"
    "Voxels:\n"
    "  --raw FILE          raw voxel bytes, x fastest, then y, then z; the file (or '-',\n"
    "                      standard input) must hold exactly X*Y*Z voxels\n"
    "  --size X Y Z        the resolution\n"
    "  --type T            u8 i8 u16 i16 u32 i32 u64 i64 f32 f64 (components little-endian)\n"
    "  --components N      components per voxel, 1 to 255 (default 1)\n"
    "  --primitive CODE    the primitive code itself, e.g. 0x0104\n"
    "  --phantom ct        a CT-like u16 volume: nested ellipsoids with mild noise (seeded,\n"
    "                      the same bytes on every run)\n"
    "  --phantom labels    a u8 label volume of the same ellipsoids (labels 0 to 5)\n"
    "\n"
    "Geometry and fields (docs/conventions.md):\n"
    "  --spacing DX DY DZ  regular grid voxel size (default 1 1 1); finite and above 0 as\n"
    "                      float32\n"
    "  --rectilinear FILE  rectilinear grid: a text file (or '-', standard input) of exactly\n"
    "                      X+Y+Z whitespace-separated voxel sizes, the X sizes first, then\n"
    "                      Y, then Z; each finite and above 0 as float32\n"
    "  --origin X Y Z      the centre of the first voxel in world coordinates (default 0 0 0);\n"
    "                      finite as float32\n"
    "  --direction XX XY XZ YX YY YZ ZX ZY ZZ\n"
    "                      the world vectors of the x, y and z index axes (default the\n"
    "                      identity); written normalised, in the direction field 0x0DE0\n"
    "  --space NAME        the world's space: RAS, LAS, LPS, scanner-xyz, 3D-right-handed,\n"
    "                      3D-left-handed (or NRRD's long names); the space field 0x0DE1\n"
    "  --unit N|NAME       grid unit: a code, -128 to 127, or a name (m, mm, um, nm, cm,\n"
    "                      angstrom, or a longer spelling); default 0, unknown\n"
    "  --extra N           extra format byte, 0 to 255 (default 0)\n"
    "  --text 0x0DNN=VALUE a text field; repeat for more. A convention field (0x0DE0 to\n"
    "                      0x0DEF) must parse as its syntax and cannot repeat --direction\n"
    "                      or --space\n"
    "  --codec lzma|lz4    voxel compression (default lzma); LZ4 holds at most 2113929216\n"
    "                      voxel bytes\n"
    "  -j N                codec threads, 0 = one per core (default 0)\n"
    "  -q, --quiet         no progress display and no summary line\n"
    "\n"
    "OUT.odq '-' writes standard output. A named OUT.odq appears only once it is complete: a\n"
    "failure leaves an existing file as it was. OUT.odq cannot be an input.\n"
    "\n"
    "Primitive codes: bits 0-3 hold log2 of the component width in bits, bits 8-15 the\n"
    "component count. The tool uses bits 4-7 for the component kind: 0x00 unsigned integer,\n"
    "0x10 signed integer, 0x20 floating point (u16 = 0x0104, i16 = 0x0114, f32 = 0x0125,\n"
    "3 x f32 = 0x0325). The library gives those bits no meaning.\n";

// A small deterministic generator, so the phantom is the same on every machine.
struct xorshift {
    // Must not be 0: shifts and exclusive ors of zero give zero, and the generator would return it
    // for ever.
    uint64_t state;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // Keeps the top 53 bits, as many as a double's significand holds, and divides by 2 to the
    // 53rd. The conversion is exact and the result lies in [0, 1), with 1 itself out of reach.
    double uniform() { return double(next() >> 11) / double(uint64_t(1) << 53); }
};

// Centre and radii are in coordinates that run from -1 to 1 across the volume on each axis, so the
// shapes stretch with the resolution. ct and label are the values painted for the two phantoms.
struct ellipsoid {
    double cx, cy, cz, rx, ry, rz;
    uint16_t ct;
    uint8_t label;
    bool contains(double x, double y, double z) const {
        // Each offset is measured in radii, which turns the ellipsoid into a unit sphere; the
        // surface itself counts as inside. The radii must not be 0.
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

// Fills the volume in file order, x fastest, with i as the running voxel index. It needs every
// resolution to be above 0, as it divides by them, and a total size that complete_plan has already
// bounded.
heap_bytes make_phantom(bool ct, const uint32_t res[3]) {
    uint64_t count = uint64_t(res[0]) * res[1] * res[2];
    heap_bytes voxels = allocate(count * (ct ? 2 : 1), "the phantom");
    progress p(std::string("making the ") + (ct ? "ct" : "labels") + " phantom");
    // The seed is fixed and the voxels are visited in a fixed order, so each voxel gets the same
    // noise on every run. Changing the loop order or the number of draws per voxel changes the
    // whole ct volume.
    xorshift rng{0x0DC0FFEE12345678ull};
    uint64_t i = 0;
    for (uint32_t z = 0; z < res[2]; ++z) {
        p.update(z, res[2]);
        // The voxel's centre mapped to -1 to 1: with four slices w is -0.75, -0.25, 0.25 and 0.75,
        // and with a single slice it is 0. The 2.0 makes the sum a double, so a large index cannot
        // wrap.
        double w = (2.0 * z + 1) / res[2] - 1;
        for (uint32_t y = 0; y < res[1]; ++y) {
            double v = (2.0 * y + 1) / res[1] - 1;
            for (uint32_t x = 0; x < res[0]; ++x, ++i) {
                double u = (2.0 * x + 1) / res[0] - 1;
                uint16_t value = 0;
                uint8_t label = 0;
                // There is no early exit, because the last ellipsoid that contains the point wins.
                // The middle of the volume is painted 1000, then 2000, then 1040, and lies outside
                // both inclusions, so it ends as 1040 with label 3. A point outside all of them
                // keeps 0.
                for (const ellipsoid &e : k_phantom) {
                    if (e.contains(u, v, w)) {
                        value = e.ct;
                        label = e.label;
                    }
                }
                if (ct) {
                    // Triangular noise of +-15, clipped at zero.
                    double noisy = value + 15.0 * (rng.uniform() + rng.uniform() - 1.0);
                    // The largest painted value is 2000, so with noise the result stays at or
                    // below 2015 and fits 16 bits. Only the background can go below zero, and
                    // there about half the draws are clipped to 0.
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

// How an input is named in messages.
std::string label_of(const std::string &path) {
    return path == "-" ? "standard input" : printable(path);
}

// Opens an input of create: "-" is standard input, anything else must be a regular file.
FILE *open_input(const std::string &path, off_t *size) {
    *size = -1;
    // Standard input keeps the size of -1 set above, which tells the caller that the length is
    // unknown and has to be found by reading.
    if (path == "-") return stdin;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        // The reason is copied out first, since building the rest of the message may change errno.
        std::string why = std::strerror(errno);
        throw failure("cannot open " + printable(path) + ": " + why);
    }
    struct stat st;
    // Asks about the open stream rather than the path, so the answer is about the very file that
    // will be read even if the name is changed meanwhile. A directory, which some systems let
    // fopen open, is turned away here.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(f);
        throw failure(printable(path) + ": not a regular file (or '-' for standard input)");
    }
    *size = st.st_size;
    return f;
}

void close_input(FILE *f) {
    // Standard input is not ours to close, so every path that ends with an input goes through this
    // function rather than calling fclose directly.
    if (f != stdin) std::fclose(f);
}

// Up to limit + 1 bytes of an input, so that a larger one is told apart without reading it
// all (a stream of NUL bytes ends here too).
std::string read_bounded(const std::string &path, uint64_t limit) {
    // A result longer than limit is the caller's sign that the input was too large; no exception
    // is thrown for that here.
    off_t size = 0;
    FILE *f = open_input(path, &size);
    std::string text;
    char buffer[65536];
    while (text.size() <= limit) {
        // The loop condition keeps the remainder at 1 or more. With a limit of 100000 the first
        // pass asks for 65536 bytes and the second for 34465, which makes 100001 and ends the
        // loop.
        size_t want = size_t(std::min<uint64_t>(sizeof buffer, limit + 1 - text.size()));
        size_t got = std::fread(buffer, 1, want, f);
        text.append(buffer, got);
        // fread comes up short only at the end of the input or on an error. Which of the two it
        // was is asked below, before the stream is closed.
        if (got < want) break;
    }
    bool bad = std::ferror(f) != 0;
    close_input(f);
    if (bad) throw failure("cannot read " + label_of(path));
    return text;
}

// A fixed set, independent of the locale, and usable with negative char values, for which
// std::isspace is undefined. NUL is not in it, so a NUL becomes part of a word and is refused
// later.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The X + Y + Z voxel sizes of --rectilinear: whitespace-separated numbers, each finite and
// above 0 once narrowed to float32, and exactly as many as the grid has voxels along its axes.
std::vector<float> read_sizes(const std::string &path, const uint32_t res[3]) {
    // Added in 64 bits, as three 32-bit sizes can sum to more than 32 bits hold.
    uint64_t needed = uint64_t(res[0]) + res[1] + res[2];
    // Room for any spelling of a number, and no more: /dev/zero ends here.
    uint64_t limit = 64 * needed + 4096;
    std::string text = read_bounded(path, limit);
    std::string name = label_of(path);
    // For a 512 x 512 x 100 grid 1124 sizes are needed and the limit is 76032 bytes. read_bounded
    // stops one byte past that, so the true length of the input is not known and the message gives
    // only the limit.
    if (text.size() > limit)
        throw failure(name + " is larger than the " + std::to_string(limit) + " bytes that " +
                      std::to_string(needed) + " voxel sizes (X + Y + Z) take");
    std::vector<float> sizes;
    uint64_t count = 0;
    for (size_t i = 0; i < text.size();) {
        if (is_space(text[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && !is_space(text[end])) ++end;
        std::string word = text.substr(i, end - i);
        i = end;
        // Surplus words are counted but not parsed, so the message at the end can tell how many
        // there really are, and a bad word among them does not hide that the count is wrong.
        if (count++ >= needed) continue;
        uint64_t n = count - 1;
        // Turns the running index into an axis and a place on it, for messages. With a 4 x 3 x 2
        // grid, n = 5 is past the 4 x sizes but below 7, so the axis is y and within is 1: "number
        // 6 (y size 2 of 3)".
        int axis = n < res[0] ? 0 : n < uint64_t(res[0]) + res[1] ? 1 : 2;
        uint64_t within = n - (axis > 0 ? res[0] : 0) - (axis > 1 ? res[1] : 0);
        std::string where = "number " + std::to_string(n + 1) + " (" + "xyz"[axis] + " size " +
                            std::to_string(within + 1) + " of " + std::to_string(res[axis]) + ")";
        // Cut to 40 characters, since a word can be nearly as long as the whole input.
        std::string shown = printable(word.size() > 40 ? word.substr(0, 40) + "..." : word);
        // A NUL inside the word would end it early for strtof.
        char *stop = nullptr;
        // Parsed straight to float32, so the tests below see the value the grid will hold. The
        // whole word must be consumed: "1.5mm" stops at the m and is refused.
        float v = std::strtof(word.c_str(), &stop);
        if (word.find('\0') != std::string::npos || stop != word.c_str() + word.size())
            throw failure(name + ": " + where + " '" + shown + "' is not a number");
        // Written as a negation so that NaN fails too. strtof also accepts "inf", and it returns
        // infinity for 1e39; both are caught by the second half.
        if (!(v > 0) || !std::isfinite(v))
            throw failure(name + ": " + where + " '" + shown +
                          "' is no voxel size (finite and above 0 as float32)");
        sizes.push_back(v);
    }
    if (count != needed)
        throw failure(name + " holds " + std::to_string(count) + " voxel sizes, the grid needs " +
                      std::to_string(needed) + " (X + Y + Z = " + std::to_string(res[0]) + " + " +
                      std::to_string(res[1]) + " + " + std::to_string(res[2]) + ")");
    return sizes;
}

// Exactly nbytes of raw voxels, from a regular file or standard input.
heap_bytes read_raw(const std::string &path, uint64_t nbytes) {
    off_t size = 0;
    FILE *f = open_input(path, &size);
    // A regular file of the wrong length is refused before memory is taken for it. Standard input
    // has size -1 and skips this test; its length is checked after reading.
    if (size >= 0 && uint64_t(size) != nbytes) {
        close_input(f);
        throw failure("raw file " + printable(path) + " is " + std::to_string(size) +
                      " bytes, the volume needs " + std::to_string(nbytes));
    }
    heap_bytes voxels;
    // The stream is a plain pointer with no owner to clean it up, so it is closed by hand before
    // the failure to allocate is passed on.
    try {
        voxels = allocate(nbytes, "the voxels");
    } catch (...) {
        close_input(f);
        throw;
    }
    uint64_t got = 0;
    // Reads in pieces of at most 16 MiB and accepts short ones, since only a read of zero bytes
    // ends the loop early.
    while (got < nbytes) {
        size_t n =
            std::fread(voxels.get() + got, 1, size_t(std::min<uint64_t>(nbytes - got, 1 << 24)), f);
        if (n == 0) break;
        got += n;
    }
    // Trying one byte more is the only way to notice surplus data on standard input; a regular
    // file has had its size compared already. It comes before ferror, so that an error during this
    // last read is noticed too.
    bool more = got == nbytes && size < 0 && std::fgetc(f) != EOF;
    bool bad = std::ferror(f) != 0;
    close_input(f);
    // Tested before the length, so that a failed read is not reported as an input that is too
    // short.
    if (bad) throw failure("cannot read " + label_of(path));
    if (got < nbytes)
        throw failure(label_of(path) + " holds " + std::to_string(got) +
                      " bytes, the volume needs " + std::to_string(nbytes));
    if (more)
        throw failure(label_of(path) + " holds more than the " + std::to_string(nbytes) +
                      " bytes the volume needs");
    return voxels;
}

// What the command line asks for: the plan of the file and where its voxels come from.
struct create_request {
    bool help = false;
    // An empty string means that the option was not given; no separate flags are kept for these.
    std::string out, raw, phantom, rectilinear;
    volume_plan plan;
    // Which options were given, for complete_plan to weigh against each other.
    bool have_size = false, have_type = false, have_primitive = false, have_spacing = false;
    bool have_components = false, have_direction = false;
    // One row for each index axis, x, y and z, each row a vector in world coordinates.
    double direction[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    std::string space;  // a short name, or "" when not given
    // components, k and bits matter only with --type, when complete_plan packs them into the
    // primitive code; with --primitive or --phantom they are left aside.
    uint32_t components = 1;
    kind k = kind::unsigned_int;
    uint32_t bits = 8;
};

void add_text(const std::string &arg, const std::string &t, volume_plan *plan) {
    // Splits at the first equals sign, so the value may contain more of them: "0x0D10=a=b" gives
    // the value "a=b". An empty value is accepted here.
    size_t eq = t.find('=');
    if (eq == std::string::npos)
        throw usage_error("--text: expected CODE=VALUE, got '" + printable(t) + "'");
    int32_t code = int32_t(parse_int(t.substr(0, eq), arg, 0, 0xFFFF));
    // Looks at the high byte only: 0x0DE0 masks to 0x0D00 and passes, 0x0E00 does not.
    if ((code & 0xFF00) != 0x0D00)
        throw usage_error("--text: code '" + printable(t.substr(0, eq)) +
                          "' is outside 0x0D00 to 0x0DFF");
    for (const auto &given : plan->texts)
        if (given.first == code)
            throw usage_error("--text: code '" + printable(t.substr(0, eq)) + "' given twice");
    plan->texts.emplace_back(code, t.substr(eq + 1));
}

// A unit code, or a unit's name: "--unit 2" and "--unit mm" are the same.
int32_t parse_unit(const std::string &text) {
    // The first character decides between code and name, so "2mm" is read as a number and not
    // looked up as a unit. The cast is needed because std::isdigit is undefined for negative char
    // values.
    bool numeric = !text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) ||
                                     text[0] == '-' || text[0] == '+');
    if (numeric) return int32_t(parse_int(text, "--unit", -128, 127));
    int32_t code = 0;
    if (!unit_code(text, &code))
        throw usage_error("--unit: unknown unit '" + printable(text) +
                          "' (a code from -128 to 127, or m, mm, um, nm, cm, angstrom)");
    return code;
}

// A vector's length, correctly rounded in all but the rarest cases (as Python's math.hypot,
// so that the tool and the module write the same direction): the squares summed in double
// double after scaling by a power of two, then one Newton step.
double length(const double v[3]) {
    // The vector must not be all zeros, or the Newton step divides 0 by 0; --direction refuses
    // such a vector before it gets here.
    double m = std::fmax(std::fabs(v[0]), std::fmax(std::fabs(v[1]), std::fabs(v[2])));
    int e = 0;
    // Finds e such that m is a fraction from 0.5 up to 1 times 2 to the e. Scaled by it, the
    // largest component is at least 0.5 and below 1, so the squares neither overflow nor all
    // vanish. For (3, 4, 0) e is 3, the scaled values are 0.375 and 0.5, their squares sum to
    // 0.390625, the root is 0.625, and times 8 that is 5.
    std::frexp(m, &e);
    double hi = 0, lo = 0;
    for (int c = 0; c < 3; ++c) {
        double x = std::ldexp(v[c], -e);
        // fma rounds only once, so sq_error is exactly what was lost when x * x was rounded.
        double sq = x * x, sq_error = std::fma(x, x, -sq);
        double sum = hi + sq, part = sum - hi;
        // The two brackets recover what the addition to hi rounded away, whichever operand was
        // larger. The order of operations matters: simplified as algebra, or compiled with
        // fast-math, these terms become 0 and the correction is gone.
        lo += (hi - (sum - part)) + (sq - part) + sq_error;
        hi = sum;
    }
    double n = std::sqrt(hi);
    // fma gives the remainder of hi after the rounded root is squared, without a second rounding;
    // lo adds what the sum had lost. Dividing by 2n turns that remainder into a correction of the
    // root.
    n += (std::fma(-n, n, hi) + lo) / (2 * n);
    return std::ldexp(n, e);
}

// The normalised axis vectors as the direction field holds them. A vector already of unit
// length stays as it is, so that a direction read from a file and given back is the same.
void normalise(double direction[3][3]) {
    for (int a = 0; a < 3; ++a) {
        double *v = direction[a];
        // The plain sum of squares is good enough for this test. For very long vectors it becomes
        // infinite and for very short ones 0, and both are far from 1, so such vectors go on to
        // length.
        if (std::fabs(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) - 1.0) <= 4 * DBL_EPSILON)
            continue;
        double n = length(v);
        for (int c = 0; c < 3; ++c) v[c] /= n;
    }
}

// The direction and space fields of the command line, then the --text fields; refused when
// they disagree, or when a convention field given as --text does not parse.
void complete_texts(create_request *r) {
    // Collected in a new list so that the direction and space fields come before those of --text,
    // whatever their order on the command line.
    std::vector<text_field> texts;
    for (const text_field &t : r->plan.texts) {
        // A conflict is judged by the option being given, not by a field being written:
        // --direction with the identity still rules out --text 0x0DE0.
        bool taken = (t.first == k_field_direction && r->have_direction) ||
                     (t.first == k_field_space && !r->space.empty());
        if (taken) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%04X", unsigned(t.first));
            throw usage_error(std::string("--text: code ") + hex + " (" + field_name(t.first) +
                              ") conflicts with --" + field_name(t.first));
        }
    }
    if (r->have_direction) {
        // Exact comparison is enough, because the vectors are already normalised: 2 0 0 0 2 0 0 0
        // 2 has become the identity by now and writes no field either.
        bool identity = true;
        for (int a = 0; a < 3; ++a)
            for (int c = 0; c < 3; ++c) identity &= r->direction[a][c] == (a == c ? 1.0 : 0.0);
        // The identity is what a file without the field means.
        if (!identity) {
            std::string text;
            for (int a = 0; a < 3; ++a)
                for (int c = 0; c < 3; ++c)
                    text += (a || c ? " " : "") + shortest(r->direction[a][c]);
            texts.emplace_back(k_field_direction, text);
        }
    }
    if (!r->space.empty()) texts.emplace_back(k_field_space, r->space);
    texts.insert(texts.end(), r->plan.texts.begin(), r->plan.texts.end());
    r->plan.texts = texts;
    try {
        // Parses the finished list, so the fields from --text are judged together with those from
        // --direction and --space. The check of the axes needs the component count and the z
        // resolution, so complete_plan must have settled the primitive before calling this.
        geometry g = parse_geometry(texts);
        const primitive_info p = decode_primitive(r->plan.primitive);
        std::string why = axes_problem(g, p.components, r->plan.resolution[2]);
        if (!why.empty()) throw failure(why);
    } catch (const failure &e) {
        // The reason may repeat the value, control characters and all.
        throw usage_error("--text: " + printable(e.what()));
    }
}

// The values of one option, taken in order.
struct option_values {
    // A reference into the command line, which must therefore outlive this object; parse_arguments
    // keeps both within its loop.
    const command_line::option &o;
    size_t i = 0;
    // Each call moves on by one, so an option with three values calls it three times, in order.
    // The argument is not used. at() throws if more values are asked for than the option has.
    const std::string &value(const std::string &) { return o.values.at(i++); }
};

// Only the choices listed in the message for an unknown type; parse_type_name decides what is
// accepted, so the two have to be kept in step.
const std::vector<std::string> k_type_names = {"u8",  "i8",  "u16", "i16", "u32",
                                               "i32", "u64", "i64", "f32", "f64"};

// The options of the help's "Voxels" part; false for any other option.
bool take_voxel_option(const std::string &arg, option_values &a, create_request *r) {
    if (arg == "--raw") {
        r->raw = a.value(arg);
    } else if (arg == "--phantom") {
        r->phantom = a.value(arg);
        if (r->phantom != "ct" && r->phantom != "labels")
            unknown_choice(arg, "phantom", r->phantom, {"ct", "labels"});
    } else if (arg == "--size") {
        // A zero is refused at once, as the phantom divides by each resolution and a volume
        // without voxels has nothing to hold.
        for (int axis = 0; axis < 3; ++axis) {
            r->plan.resolution[axis] = parse_u32(a.value(arg), arg);
            if (!r->plan.resolution[axis])
                throw usage_error("--size: every axis needs at least one voxel");
        }
        r->have_size = true;
    } else if (arg == "--type") {
        const std::string &t = a.value(arg);
        if (!parse_type_name(t, &r->k, &r->bits)) unknown_choice(arg, "type", t, k_type_names);
        r->have_type = true;
    } else if (arg == "--components") {
        // The limit of 255 comes from the primitive code, which has eight bits for the count.
        r->components = uint32_t(parse_int(a.value(arg), arg, 1, 255));
        r->have_components = true;
    } else if (arg == "--primitive") {
        const std::string &code = a.value(arg);
        r->plan.primitive = uint32_t(parse_int(code, arg, 0, 0xFFFF));
        // Checked here so that the message can show the code as it was typed, and so that the size
        // computed later rests on a valid voxel width.
        if (!decode_primitive(r->plan.primitive).valid)
            throw usage_error("--primitive: invalid code '" + printable(code) +
                              "' (width 8 to 1024 bits, 1 to 255 components)");
        r->have_primitive = true;
    } else {
        return false;
    }
    return true;
}

// The options of the help's "Geometry and fields" part; false for any other option.
bool take_field_option(const std::string &arg, option_values &a, create_request *r) {
    volume_plan &plan = r->plan;
    if (arg == "--spacing") {
        for (int axis = 0; axis < 3; ++axis) {
            const std::string &v = a.value(arg);
            // Narrowed first and tested afterwards, because a double that is finite and above 0
            // may be neither as float32. The negated comparison refuses NaN as well.
            plan.spacing[axis] = float(parse_double(v, arg));
            // As the file holds it: 1e39 is inf and 1e-50 is 0 in float32.
            if (!(plan.spacing[axis] > 0) || !std::isfinite(plan.spacing[axis]))
                throw usage_error("--spacing: '" + printable(v) +
                                  "' is no voxel size (finite and above 0 as float32)");
        }
        r->have_spacing = true;
    } else if (arg == "--rectilinear") {
        r->rectilinear = a.value(arg);
    } else if (arg == "--origin") {
        for (int axis = 0; axis < 3; ++axis) {
            const std::string &v = a.value(arg);
            plan.origin[axis] = float(parse_double(v, arg));
            if (!std::isfinite(plan.origin[axis]))
                throw usage_error("--origin: '" + printable(v) + "' is not finite as float32");
        }
    } else if (arg == "--direction") {
        // All nine values are taken before any vector is checked, three for each axis in turn.
        for (int axis = 0; axis < 3; ++axis)
            for (int c = 0; c < 3; ++c) r->direction[axis][c] = parse_double(a.value(arg), arg);
        for (int axis = 0; axis < 3; ++axis) {
            const double *v = r->direction[axis];
            // Has to come before normalise, which would divide such a vector by a length that is
            // not a number.
            if (v[0] == 0 && v[1] == 0 && v[2] == 0)
                throw usage_error(std::string("--direction: the ") + "xyz"[axis] + " vector is 0");
        }
        // Normalised first, so that vectors as long as 1e300 or as short as 1e-300 are fine.
        normalise(r->direction);
        // Sees the normalised vectors, so its verdict depends on their directions and not on the
        // lengths that were typed.
        std::string why = direction_problem(r->direction);
        if (!why.empty()) throw usage_error("--direction: " + why);
        r->have_direction = true;
    } else if (arg == "--space") {
        const std::string &v = a.value(arg);
        // The short name is stored, whichever spelling was given. An empty result means an unknown
        // name, which keeps the empty string free to mean that --space was not given.
        r->space = space_short_name(v);
        if (r->space.empty())
            throw usage_error("--space: unknown space '" + printable(v) + "' (" + space_names() +
                              ")");
    } else if (arg == "--unit") {
        plan.unit = parse_unit(a.value(arg));
    } else if (arg == "--extra") {
        plan.extra = int32_t(parse_int(a.value(arg), arg, 0, 255));
    } else if (arg == "--text") {
        add_text(arg, a.value(arg), &plan);
    } else if (arg == "--codec") {
        plan.compression = parse_codec(a.value(arg));
    } else if (arg == "--threads") {
        plan.threads = parse_threads(a.value(arg), "-j");
    } else {
        return false;
    }
    return true;
}

// Every option in order, then the one positional.
create_request parse_arguments(const std::vector<std::string> &args) {
    command_line cl(args, {{"raw", 0, 1},
                           {"size", 0, 3},
                           {"type", 0, 1},
                           {"components", 0, 1},
                           {"primitive", 0, 1},
                           {"phantom", 0, 1},
                           {"spacing", 0, 3},
                           {"rectilinear", 0, 1},
                           {"origin", 0, 3},
                           {"direction", 0, 9},
                           {"space", 0, 1},
                           {"unit", 0, 1},
                           {"extra", 0, 1},
                           {"text", 0, 1},
                           {"codec", 0, 1},
                           {"threads", 'j', 1}});
    create_request r;
    if (cl.has("help")) {
        // Leaves before any value is parsed, so a bad value elsewhere on the line does not stand
        // in the way of the help.
        r.help = true;
        return r;
    }
    for (const command_line::option &o : cl.options()) {
        if (o.name == "quiet") continue;
        option_values a{o};
        std::string arg = "--" + o.name;
        // The second function is tried only when the first did not know the option. Its own result
        // is ignored, so an option added to the table above needs a branch in one of the two or it
        // has no effect.
        if (!take_voxel_option(arg, a, &r)) take_field_option(arg, a, &r);
    }
    const std::vector<std::string> &pos = cl.positionals();
    if (pos.size() > 1) throw usage_error("unexpected argument '" + printable(pos[1]) + "'");
    if (!pos.empty()) r.out = pos[0];
    return r;
}

// Checks the options that go only together or only apart, then fills in what they leave to
// be worked out: the primitive (from the phantom, the type or the code) and the voxel sizes
// of a rectilinear grid.
void complete_plan(create_request *r) {
    if (r->out.empty()) throw usage_error("OUT.odq: missing");
    // The two sides are equal when both options are missing and when both are given, so one
    // comparison refuses both cases.
    if (r->raw.empty() == r->phantom.empty())
        throw usage_error("--raw or --phantom: give exactly one");
    if (!r->have_size) throw usage_error("--size: missing");
    if (!r->rectilinear.empty() && r->have_spacing)
        throw usage_error("--rectilinear: cannot be combined with --spacing");
    if (!r->phantom.empty()) {
        // The phantom fixes its own voxel type, so these options are refused rather than ignored.
        // The nested choice names the first of them that was given.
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
        // With --primitive the code is already in the plan, so from here on the primitive is set
        // on every path, as the size computed next requires.
        if (r->have_type) r->plan.primitive = make_primitive(r->k, r->bits, r->components);
    }
    uint64_t nbytes = r->plan.voxels_nbytes();
    // The largest size let through is 4294967295 bytes. 2048 x 1024 x 1024 voxels of u16 take
    // exactly 4294967296, one byte too many.
    if (nbytes > UINT32_MAX)
        throw usage_error("--size: the voxels would take " + std::to_string(nbytes) +
                          " bytes, over the 4 GiB limit of the format");
    check_codec_fits(r->plan.compression, nbytes);
    // Standard input can be read only once, and the sizes, read first, would use up voxel bytes.
    if (r->raw == "-" && r->rectilinear == "-")
        throw usage_error("--rectilinear: standard input already holds the --raw voxels");
    complete_texts(r);
    std::vector<std::string> inputs;
    for (const std::string *in : {&r->raw, &r->rectilinear})
        if (!in->empty()) inputs.push_back(*in);
    refuse_overwriting(r->out, inputs);
    // Comes last because it reads an input: by now the checks that need only the command line have
    // passed, and OUT has been compared with the inputs. The voxels are still unread, so a bad
    // sizes file fails before they take up memory.
    if (!r->rectilinear.empty()) r->plan.sizes = read_sizes(r->rectilinear, r->plan.resolution);
}

heap_bytes make_voxels(const create_request &r) {
    // No raw file means a phantom, as complete_plan lets through exactly one of the two.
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
    // Must come before make_voxels, which takes its byte count from the finished plan. The output
    // is opened after both, so a bad option or an unreadable input fails before OUT is involved.
    complete_plan(&r);
    heap_bytes voxels = make_voxels(r);
    output_file out(r.out, ".odq");
    write_volume(out, r.plan, voxels.get());
    return 0;
}

}  // namespace odqcli
