// Reads back what the odq tool wrote, independently of the tool:
//   cli_check json FILE   one JSON value and nothing else, or exit 1
//   cli_check png FILE [RAW]  prints "WIDTH HEIGHT BITDEPTH COLOURTYPE MIN MAX" read with
//                         libpng; with RAW, also writes the decoded rows there
//   cli_check vtk FILE    checks every appended block against its DataArray and the extent
//                         (points, one per voxel), prints one line per appended array
//                         ("NAME TYPE COMPONENTS BYTES [FIRST LAST]")
//   cli_check segmented FILE [CODE=TEXT...]  writes an 8-voxel u8 volume whose LZMA2 payload
//                         is two segments (two uncompressed chunks, each resetting the
//                         dictionary), with a TEXT chunk per CODE=TEXT (hex code, any text,
//                         repeats allowed: what the library's writer would refuse)
//   cli_check ramp FILE X Y Z  writes X*Y*Z u8 voxels (x + 3y + 7z) mod 256: quick to make
//                         and to compress, and no run of whole slices repeats elsewhere
#include <png.h>
#include <zlib.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks files, or makes them, with code of its own that does not call the ODQ library. main picks
// a mode from the first argument and the argument count, and each mode is one function whose
// result is the exit code: 0, or 1 through fail. The JSON and VTK checks load the whole file with
// slurp and walk it by byte offset, while the PNG check lets libpng decode it row by row. Results
// go to stdout and reasons to stderr. slurp gives an empty string for a file that cannot be
// opened, which both of its callers then refuse.
std::string slurp(const char *path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns 1 so that a caller can report and leave with the exit code in one statement.
int fail(const std::string &why) {
    std::fprintf(stderr, "cli_check: %s\n", why.c_str());
    return 1;
}

// Skips one UTF-8 character at s[*i]: false for a bad continuation, an overlong form, a
// surrogate or a code point above U+10FFFF, which RFC 8259's UTF-8 cannot hold.
bool utf8_char(const std::string &s, size_t *i) {
    // The caller makes sure that *i is inside s. *i moves only on success, so after a failure it
    // still points at the refused character.
    unsigned char c = static_cast<unsigned char>(s[*i]);
    // The lead byte tells how many continuation bytes follow; 0x80 to 0xBF and 0xF8 upwards fit no
    // pattern and give -1.
    int extra = c < 0x80             ? 0
                : (c & 0xE0) == 0xC0 ? 1
                : (c & 0xF0) == 0xE0 ? 2
                : (c & 0xF8) == 0xF0 ? 3
                                     : -1;
    if (extra < 0) return false;
    // The mask drops the length bits of the lead byte. For E2 82 AC, extra is 2 and the mask 0x0F,
    // so code starts as 2 and grows to 0x82 and then 0x20AC.
    uint32_t code = extra ? c & (0x3F >> extra) : c;
    for (int k = 1; k <= extra; ++k) {
        if (*i + k >= s.size()) return false;
        unsigned char b = static_cast<unsigned char>(s[*i + k]);
        if ((b & 0xC0) != 0x80) return false;
        code = code << 6 | (b & 0x3F);
    }
    // The smallest code point that needs each length. C0 AF decodes to 0x2F, which is below 0x80
    // and so an overlong form.
    static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (code < least[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    *i += extra + 1;
    return true;
}

// A strict recursive-descent JSON reader (RFC 8259), strings in well-formed UTF-8.
struct json_parser {
    // Held by reference, so the text must outlive the parser.
    const std::string &s;
    // The read position, which never passes s.size(). After a failure it stays where parsing
    // stopped, and check_json reports it.
    size_t i = 0;
    // How many value() calls are open. The limit of 100 refuses deep nesting before the recursion
    // can use up the stack.
    int depth = 0;
    // JSON allows just these four blanks; isspace would also let a form feed or vertical tab
    // through.
    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    bool lit(const char *w) {
        size_t n = std::strlen(w);
        // compare stops at the end of s, so a text cut off after "tru" is unequal and nothing is
        // read past the end.
        if (s.compare(i, n, w) != 0) return false;
        i += n;
        return true;
    }
    // Callers check that i is inside s before the call. On success i is just after the closing
    // quote.
    bool string() {
        if (s[i] != '"') return false;
        for (++i; i < s.size();) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c == '"') {
                ++i;
                return true;
            }
            // JSON wants control characters escaped, so a raw newline or tab inside a string is
            // refused.
            if (c < 0x20) return false;
            if (c == '\\') {
                if (++i >= s.size()) return false;
                char e = s[i];
                if (e == 'u') {
                    for (int k = 0; k < 4; ++k)
                        if (++i >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
                } else if (!std::strchr("\"\\/bfnrt", e)) {
                    return false;
                }
                // i is on the last character of the escape, either its letter or the fourth hex
                // digit, and moves past it here.
                ++i;
            } else if (!utf8_char(s, &i)) {
                return false;
            }
        }
        return false;
    }
    bool number() {
        size_t start = i;
        if (s[i] == '-') ++i;
        if (i >= s.size()) return false;
        // A leading zero stands alone. For "01" the number ends after the 0, and check_json then
        // refuses the 1 as text after the value.
        if (s[i] == '0') {
            ++i;
        } else if (std::isdigit(static_cast<unsigned char>(s[i]))) {
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        } else {
            return false;
        }
        if (i < s.size() && s[i] == '.') {
            // A point needs a digit after it, so "1." fails here; ".5" has already failed for want
            // of a digit before it.
            if (++i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
            if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        }
        return i > start;
    }
    // Skips the blanks before a value and leaves those after it to the caller. Objects and arrays
    // call it again for their members, so i moves through the text once with no backtracking.
    bool value() {
        ws();
        if (i >= s.size() || ++depth > 100) return false;
        bool ok;
        char c = s[i];
        if (c == '{') {
            ++i;
            ws();
            ok = true;
            // The empty object is settled before the loop. Inside the loop a key must follow each
            // comma, so {"a":1,} fails when string() meets the brace.
            if (i < s.size() && s[i] == '}') {
                ++i;
            } else {
                for (;;) {
                    ws();
                    if (i >= s.size() || !string()) return false;
                    ws();
                    if (i >= s.size() || s[i++] != ':') return false;
                    if (!value()) return false;
                    ws();
                    if (i >= s.size()) return false;
                    if (s[i] == ',') { ++i; continue; }
                    if (s[i] == '}') { ++i; break; }
                    return false;
                }
            }
        } else if (c == '[') {
            ++i;
            ws();
            ok = true;
            if (i < s.size() && s[i] == ']') {
                ++i;
            } else {
                for (;;) {
                    if (!value()) return false;
                    ws();
                    if (i >= s.size()) return false;
                    if (s[i] == ',') { ++i; continue; }
                    if (s[i] == ']') { ++i; break; }
                    return false;
                }
            }
        } else if (c == '"') {
            ok = string();
        } else if (c == 't') {
            ok = lit("true");
        } else if (c == 'f') {
            ok = lit("false");
        } else if (c == 'n') {
            ok = lit("null");
        } else {
            // Whatever begins with another character must be a number, so a stray letter or
            // bracket fails on its first character.
            ok = number();
        }
        // The early returns above skip this, which does no harm: a false result ends the whole
        // parse.
        --depth;
        return ok;
    }
};

int check_json(const char *path) {
    std::string text = slurp(path);
    json_parser p{text};
    if (!p.value()) return fail("invalid JSON near byte " + std::to_string(p.i));
    // One valid value is not enough: blanks may follow it, but a second value or stray text makes
    // the file invalid.
    p.ws();
    if (p.i != text.size()) return fail("text after the JSON value at byte " + std::to_string(p.i));
    std::printf("valid\n");
    return 0;
}

int check_png(const char *path, const char *raw_path) {
    FILE *f = std::fopen(path, "rb");
    if (!f) return fail(std::string("cannot open ") + path);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // A libpng error in the calls below jumps back here with a nonzero result, so this block does
    // the cleanup for all of them.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return fail("libpng refused the file");
    }
    png_init_io(png, f);
    png_read_info(png, info);
    png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    int depth = png_get_bit_depth(png, info), colour = png_get_color_type(png, info);
    std::vector<uint8_t> row(png_get_rowbytes(png, info));
    std::string rows;
    // Starts from the opposite extremes, so the first byte read sets both.
    int lo = 255, hi = 0;
    for (png_uint_32 y = 0; y < h; ++y) {
        // No conversion is asked of libpng, so rows arrive as stored. The minimum and maximum are
        // therefore taken over bytes: at 16 bits a sample spans two of them, and below 8 bits
        // several pixels can share one.
        png_read_row(png, row.data(), nullptr);
        rows.append(row.begin(), row.end());
        for (uint8_t v : row) {
            if (v < lo) lo = v;
            if (v > hi) hi = v;
        }
    }
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    if (raw_path) {
        FILE *out = std::fopen(raw_path, "wb");
        bool ok = out && std::fwrite(rows.data(), 1, rows.size(), out) == rows.size();
        // fclose writes out what is still buffered, so a full disk may show only here.
        if (out && std::fclose(out) != 0) ok = false;
        if (!ok) return fail(std::string("cannot write ") + raw_path);
    }
    std::printf("%u %u %d %d %d %d\n", unsigned(w), unsigned(h), depth, colour, lo, hi);
    return 0;
}

// Finds each '=', walks back to the blank before the name and takes the value from between the
// next two double quotes: type="UInt8" offset="0" gives type as UInt8 and offset as 0.
std::map<std::string, std::string> attributes(const std::string &tag) {
    std::map<std::string, std::string> a;
    size_t i = 0;
    while ((i = tag.find('=', i)) != std::string::npos) {
        size_t name_end = i, name_start = i;
        while (name_start > 0 && !std::isspace(static_cast<unsigned char>(tag[name_start - 1]))) --name_start;
        size_t q1 = tag.find('"', i), q2 = tag.find('"', q1 + 1);
        a[tag.substr(name_start, name_end - name_start)] = tag.substr(q1 + 1, q2 - q1 - 1);
        // Goes on after the closing quote, so an '=' inside a value is not taken for another
        // attribute.
        i = q2 + 1;
    }
    return a;
}

int check_vtk(const char *path) {
    std::string text = slurp(path);
    size_t head = text.find("<AppendedData encoding=\"raw\">");
    if (head == std::string::npos) return fail("no raw AppendedData");
    size_t base = text.find('_', head);
    if (base == std::string::npos) return fail("no '_' before the appended data");
    // The offset attributes count from the byte after the underscore.
    ++base;
    // Tags are searched only in the part before the appended data, where raw bytes cannot pass for
    // a tag.
    std::string xml = text.substr(0, head);
    if (xml.find("header_type=\"UInt64\"") == std::string::npos) return fail("header_type is not UInt64");
    size_t we = xml.find("WholeExtent=\"");
    if (we == std::string::npos) return fail("no WholeExtent");
    long e[6];
    // The 13 skips WholeExtent=" itself; the bounds follow as first and last for x, y and z.
    std::istringstream(xml.substr(we + 13)) >> e[0] >> e[1] >> e[2] >> e[3] >> e[4] >> e[5];
    // Both bounds belong to the extent: 0 3 0 2 0 1 has 4 * 3 * 2 = 24 points.
    uint64_t points =
        uint64_t(e[1] - e[0] + 1) * uint64_t(e[3] - e[2] + 1) * uint64_t(e[5] - e[4] + 1);
    static const std::map<std::string, int> widths = {
        {"Int8", 1}, {"UInt8", 1}, {"Int16", 2}, {"UInt16", 2}, {"Int32", 4}, {"UInt32", 4},
        {"Int64", 8}, {"UInt64", 8}, {"Float32", 4}, {"Float64", 8}};
    size_t at = 0;
    uint64_t end_of_blocks = base;
    bool in_coords = false;
    size_t coords_at = xml.find("<Coordinates>");
    int axis = 0;
    while ((at = xml.find("<DataArray", at)) != std::string::npos) {
        size_t close = xml.find("/>", at);
        auto a = attributes(xml.substr(at, close - at));
        in_coords = coords_at != std::string::npos && at > coords_at;
        at = close;
        if (a["format"] != "appended") continue;  // field data, inline
        auto w = widths.find(a["type"]);
        if (w == widths.end()) return fail("unknown type " + a["type"]);
        uint64_t comps = a.count("NumberOfComponents") ? std::stoull(a["NumberOfComponents"]) : 1;
        // A coordinate array has one entry per position on its axis, other arrays one per point
        // and component. With the extent 0 3 0 2 0 1, Float64 coordinates take 32, 24 and 16 bytes
        // and a one-component UInt16 array takes 48.
        uint64_t expect = in_coords ? uint64_t(e[2 * axis + 1] - e[2 * axis] + 1) * w->second
                                    : points * comps * w->second;
        uint64_t offset = std::stoull(a["offset"]);
        if (base + offset + 8 > text.size()) return fail("block of " + a["Name"] + " past the end");
        uint64_t n;
        // Each block opens with its own length as a UInt64. It is copied out because the offset
        // need not be aligned for a direct read.
        std::memcpy(&n, text.data() + base + offset, 8);
        if (n != expect)
            return fail(a["Name"] + ": block holds " + std::to_string(n) + " bytes, the extent needs " +
                        std::to_string(expect));
        if (base + offset + 8 + n > text.size()) return fail("data of " + a["Name"] + " past the end");
        // Keeps the furthest end, so the blocks need not lie in the order of their tags.
        if (base + offset + 8 + n > end_of_blocks) end_of_blocks = base + offset + 8 + n;
        std::printf("%s %s %llu %llu", a["Name"].c_str(), a["type"].c_str(), static_cast<unsigned long long>(comps),
                    static_cast<unsigned long long>(n));
        if (in_coords && a["type"] == "Float64") {
            double first, last;
            std::memcpy(&first, text.data() + base + offset + 8, 8);
            std::memcpy(&last, text.data() + base + offset + 8 + n - 8, 8);
            std::printf(" %g %g", first, last);
            ++axis;
        }
        std::printf("\n");
    }
    // Compares all that is left of the file, so padding, a spare byte or a missing closing tag
    // each fail.
    if (text.compare(end_of_blocks, std::string::npos, "\n  </AppendedData>\n</VTKFile>\n") != 0)
        return fail("the file does not end right after the last block");
    return 0;
}

void put_u32(std::string &out, uint32_t v) {
    // Lowest byte first whatever the host's order: 8 becomes 08 00 00 00.
    for (int i = 0; i < 4; ++i) out += char(v >> (8 * i));
}

// The chunk crc is zlib's crc32 started from 0xFFFFFFFF instead of 0.
void put_chunk(std::string &out, const char *code, const std::string &payload) {
    put_u32(out, uint32_t(payload.size()));
    out.append(code, 4);
    out += payload;
    // The code goes in before the payload, and the size is left out.
    uLong crc = crc32(0xFFFFFFFFul, reinterpret_cast<const Bytef *>(code), 4);
    crc = crc32(crc, reinterpret_cast<const Bytef *>(payload.data()), uInt(payload.size()));
    put_u32(out, uint32_t(crc));
}

int write_segmented(const char *path, char **texts, int count) {
    // The length is given because the signature ends in a zero byte, which a plain C string would
    // lose.
    std::string file("\x83ODQ FORMAT\0", 12);
    std::string vfmt("\x00\x07", 2);
    // 8 x 1 x 1 voxels, one for each letter of the DATA payload below.
    put_u32(vfmt, 8);
    put_u32(vfmt, 1);
    put_u32(vfmt, 1);
    vfmt += std::string("\x03\x01\x00\x00", 4);  // u8, extra 0, LZMA2
    put_chunk(file, "VFMT", vfmt);
    // The 14 head bytes (type, unit and origin) stay zero; the other 12 take one float spacing per
    // axis.
    std::string grid(14 + 12, '\0');
    const float one = 1.0f;
    for (int a = 0; a < 3; ++a) std::memcpy(&grid[14 + 4 * a], &one, 4);
    put_chunk(file, "GRID", grid);
    // Each chunk is 01, its size less one as 00 03, and four letters; a 00 ends the stream, so 7 +
    // 7 + 1 = 15 bytes. The literals are split because \x03 would otherwise take the hex letters
    // after it into the escape.
    put_chunk(file, "DATA", std::string("\x01\x00\x03" "abcd" "\x01\x00\x03" "efgh" "\x00", 15));
    for (int i = 0; i < count; ++i) {
        const char *eq = std::strchr(texts[i], '=');
        if (!eq) return fail(std::string("expected CODE=TEXT, got ") + texts[i]);
        // strtoul stops at the '=': "0D01=x" gives 0x0D01, of which the chunk keeps 01.
        unsigned long code = std::strtoul(texts[i], nullptr, 16);
        put_chunk(file, "TEXT", std::string(1, char(code & 0xFF)) + (eq + 1));
    }
    put_chunk(file, "VEND", "");
    FILE *f = std::fopen(path, "wb");
    if (!f || std::fwrite(file.data(), 1, file.size(), f) != file.size()) return fail("cannot write");
    std::fclose(f);
    return 0;
}

int write_ramp(const char *path, char **size) {
    unsigned long res[3];
    // Text that is not a number counts as 0, and an axis of 0 leaves an empty file.
    for (int axis = 0; axis < 3; ++axis) res[axis] = std::strtoul(size[axis], nullptr, 10);
    std::string row(res[0], '\0');
    FILE *f = std::fopen(path, "wb");
    if (!f) return fail(std::string("cannot write ") + path);
    bool ok = true;
    for (unsigned long z = 0; z < res[2]; ++z) {
        for (unsigned long y = 0; y < res[1]; ++y) {
            // The voxel at x 1, y 2, z 3 is 1 + 6 + 21 = 28.
            for (unsigned long x = 0; x < res[0]; ++x) row[x] = char((x + 3 * y + 7 * z) & 0xFF);
            ok = ok && std::fwrite(row.data(), 1, row.size(), f) == row.size();
        }
    }
    // fclose stands first so that the stream is closed even when a write has failed.
    if (std::fclose(f) != 0 || !ok) return fail(std::string("cannot write ") + path);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    // These two modes take their own argument counts, so they are matched before the general count
    // check below.
    if (mode == "ramp" && argc == 6) return write_ramp(argv[2], argv + 3);
    if (mode == "segmented" && argc >= 3) return write_segmented(argv[2], argv + 3, argc - 3);
    if (argc != 3 && !(argc == 4 && mode == "png"))
        return fail("usage: cli_check json|png|vtk|segmented FILE, cli_check png FILE RAW, "
                    "cli_check segmented FILE CODE=TEXT..., or cli_check ramp FILE X Y Z");
    if (mode == "json") return check_json(argv[2]);
    if (mode == "png") return check_png(argv[2], argc == 4 ? argv[3] : nullptr);
    if (mode == "vtk") return check_vtk(argv[2]);
    return fail("unknown mode " + mode);
}
