// NRRD in and out through teem. teem parses and prints every header field and decodes the
// data; the reading loop is driven here rather than by nrrdLoad, because teem's own reader
// opens every data file a header names, and skips lines in it, even when told to skip the
// data: a header naming a FIFO would block it and one naming /dev/zero would read forever.
// Here each data file is checked to be a regular file large enough for what the header asks
// before anything is opened, and teem decodes from files opened here.
#include <fcntl.h>
#include <sys/stat.h>
#include <teem/nrrd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "formats.h"

// Exported by libteem without a declaration in its headers: the two steps of its header
// reader between reading a line and parsing a field's value, and its skip of a given count.
extern "C" {
int _nrrdReadNrrdParseField(NrrdIoState *nio, int useBiff);
int _nrrdHeaderCheck(Nrrd *nrrd, NrrdIoState *nio, int checkSeen);
int _nrrdByteSkipSkip(FILE *dataFile, Nrrd *nrrd, NrrdIoState *nio, long int byteSkip);
}

namespace odqcli {

namespace {

constexpr uint64_t k_max_voxel_bytes = UINT32_MAX;  // the format's 4 GiB
// Deflate's largest expansion: no gzip byte inflates to more than this many. bzip2 has no
// such small bound (a run of one byte shrinks by millions), so its data is only capped.
constexpr uint64_t k_max_inflation = 1032;
// teem skips compressed bytes one at a time (about a minute per GB), so a larger skip is
// refused rather than read.
constexpr uint64_t k_max_compressed_skip = uint64_t(64) << 20;
// Numbered data files ("data file: slice%03d.raw 1 300 1"): bounds that keep teem's counting
// loop clear of int overflow, and the number of files checked reasonable.
constexpr long k_max_file_number = 1000000000;
constexpr uint64_t k_max_data_files = 1u << 20;

struct nrrd_deleter {
    void operator()(Nrrd *n) const noexcept { nrrdNuke(n); }
};
struct nio_deleter {
    void operator()(NrrdIoState *n) const noexcept { nrrdIoStateNix(n); }
};
using nrrd_ptr = std::unique_ptr<Nrrd, nrrd_deleter>;
using nio_ptr = std::unique_ptr<NrrdIoState, nio_deleter>;

struct file_closer {
    void operator()(FILE *f) const noexcept { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// teem's messages for the last failure, one line, and biff cleared.
std::string teem_reason() {
    if (!biffCheck(NRRD)) return "teem gave no reason";
    char *err = biffGetDone(NRRD);
    std::string text = err ? err : "";
    std::free(err);
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.compare(0, 7, "[nrrd] ") == 0) line.erase(0, 7);
        if (!line.empty()) out += (out.empty() ? "" : "; ") + line;
        start = end + 1;
    }
    return out;
}

failure teem_failure(const std::string &what) {
    return failure(what + " (teem: " + teem_reason() + ")");
}

void note(const std::string &path, const std::string &what) {
    std::fprintf(stderr, "odq convert: %s: note: %s\n", path.c_str(), what.c_str());
}

const char *field_label(int field) { return airEnumStr(nrrdField, field); }

// A double that a float32 grid value stands for: the shortest decimal of the float, so that
// 0.1f is written as 0.1.
double as_written(float v) { return std::strtod(shortest(v).c_str(), nullptr); }

// Whether a float32 grid value gives back exactly this double when written.
bool float_keeps(double v) { return as_written(float(v)) == v; }

double norm3(const double *v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

std::string trim_seps(const std::string &s) {
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

bool all_digits(const std::string &w) {
    return !w.empty() &&
           std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> split_seps(const std::string &s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        i = s.find_first_not_of(" \t", i);
        if (i == std::string::npos) break;
        size_t e = s.find_first_of(" \t", i);
        if (e == std::string::npos) e = s.size();
        out.push_back(s.substr(i, e - i));
        i = e;
    }
    return out;
}

// A decimal integer, optionally negative, within [lo, hi].
bool strict_long(const std::string &w, long lo, long hi, long *v) {
    std::string digits = !w.empty() && w[0] == '-' ? w.substr(1) : w;
    if (!all_digits(digits) || digits.size() > 18) return false;
    long x = std::strtol(w.c_str(), nullptr, 10);
    if (x < lo || x > hi) return false;
    *v = x;
    return true;
}

// "" when w is a decimal integer within [lo, hi], else what it is not.
std::string integer_problem(const std::string &w, long lo, long hi) {
    long v = 0;
    if (strict_long(w, lo, hi, &v)) return "";
    if (!all_digits(!w.empty() && w[0] == '-' ? w.substr(1) : w)) return "is no whole number";
    return "is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")";
}

// A byte skip: a whole number, or -1 for raw data that ends the file.
std::string skip_problem(const std::string &w) {
    std::string why = integer_problem(w, -1, INT64_MAX / 2);
    return why == "is no whole number" ? "is no byte count (a whole number, or -1 for the data at "
                                         "the end)"
                                       : why;
}

// ---- The header ---------------------------------------------------------------------------

// The template of numbered data files: exactly one %d (with an optional width, 12 at most),
// and %% for a literal percent sign.
struct file_template {
    std::string prefix, suffix;
    bool zero_pad = false;
    int width = 0;
};

bool parse_template(const std::string &t, file_template *out) {
    bool seen = false;
    std::string *part = &out->prefix;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '%') {
            *part += t[i];
            continue;
        }
        if (i + 1 < t.size() && t[i + 1] == '%') {
            *part += '%';
            ++i;
            continue;
        }
        if (seen) return false;
        size_t j = i + 1;
        while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
        if (j >= t.size() || t[j] != 'd' || j - i - 1 > 2) return false;
        std::string w = t.substr(i + 1, j - i - 1);
        out->zero_pad = !w.empty() && w[0] == '0';
        out->width = w.empty() ? 0 : std::atoi(w.c_str());
        if (out->width > 12) return false;
        seen = true;
        part = &out->suffix;
        i = j;
    }
    return seen;
}

std::string expand_template(const file_template &t, long n) {
    char number[32];
    std::snprintf(number, sizeof number, t.zero_pad ? "%0*ld" : "%*ld", t.width, n);
    return t.prefix + number + t.suffix;
}

// teem reads integers with sscanf and keeps what precedes anything else: "1e300" lines, a
// "9e9" byte skip and a "-1" line skip would become 1, 9 and 4294967295. The integer fields
// are held to whole decimal numbers before teem sees them.
void check_integers(int field, const std::string &raw, const std::string &path) {
    std::string value = trim_seps(raw);
    auto refuse = [&](const std::string &why) {
        throw failure(path + ": NRRD field '" + field_label(field) + "': '" + value + "' " + why);
    };
    long v = 0;
    std::string why;
    switch (field) {
        case nrrdField_dimension:
            if (!strict_long(value, 1, NRRD_DIM_MAX, &v))
                refuse("is no dimension (a whole number, 1 to " + std::to_string(NRRD_DIM_MAX) +
                       ")");
            break;
        case nrrdField_space_dimension:
        case nrrdField_line_skip:
        case nrrdField_block_size:
            why = integer_problem(value, 0, UINT32_MAX);
            if (!why.empty()) refuse(why);
            break;
        case nrrdField_byte_skip:
            why = skip_problem(value);
            if (!why.empty()) refuse(why);
            break;
        case nrrdField_sizes:
            for (const std::string &w : split_seps(value)) {
                if (!all_digits(w)) refuse("holds a size that is no whole number");
                if (w.size() > 18) refuse("holds a size out of range");
            }
            break;
        case nrrdField_data_file: {
            for (const char *list : {"LIST", "SKIPLIST"}) {
                size_t n = std::strlen(list);
                if (value.compare(0, n, list) != 0) continue;
                std::string rest = trim_seps(value.substr(n));
                if (!rest.empty() && !strict_long(rest, 1, NRRD_DIM_MAX, &v))
                    refuse("is no '" + std::string(list) + " [dimension]'");
                return;
            }
            if (!_nrrdContainsPercentThisAndMore(value.c_str(), 'd')) break;
            std::vector<std::string> w = split_seps(value);
            file_template t;
            long n[4] = {0, 0, 0, 0};
            if (w.size() < 4 || w.size() > 5 || !parse_template(w[0], &t))
                refuse("is no 'template min max step [dimension]' with one %d in the template");
            for (size_t i = 1; i < w.size(); ++i)
                if (!strict_long(w[i], i < 4 ? -k_max_file_number : 1,
                                 i < 4 ? k_max_file_number : NRRD_DIM_MAX, &n[i - 1]))
                    refuse("has a file number that is no whole number within +-" +
                           std::to_string(k_max_file_number));
            if (n[2] == 0) refuse("has a step of 0");
            if ((n[1] - n[0]) / n[2] >= long(k_max_data_files))
                refuse("names more than " + std::to_string(k_max_data_files) + " data files");
            break;
        }
        default:
            break;
    }
}

struct header {
    nrrd_ptr nrrd;
    nio_ptr nio;
    file_ptr file;
    off_t data_start = 0;  // attached data begins here
    off_t file_size = 0;
    std::vector<int> seen;  // every field given, in order
    // The key/values, in order; a repeated key keeps its first place and its last value, as
    // teem keeps them.
    std::vector<std::pair<std::string, std::string>> key_values;
    size_t repeated_keys = 0, empty_keys = 0;
};

// what names the file in messages: the header's path, or "HEADER: data file 'NAME'".
std::string file_label(const std::string &path, const std::string &header_path) {
    return header_path.empty() ? path : header_path + ": data file '" + path + "'";
}

// The size of a regular file; anything else is refused before it is opened.
off_t require_regular(const std::string &path, const std::string &header_path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw failure("cannot open " + file_label(path, header_path) + ": " + std::strerror(errno));
    if (S_ISREG(st.st_mode)) return st.st_size;
    const char *type = S_ISDIR(st.st_mode)    ? "a directory"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "not a file";
    throw failure(file_label(path, header_path) + " is " + type + "; only regular files are read");
}

// Opens a file already found regular; the check is repeated on the open descriptor, and the
// open itself cannot block should the name have become a FIFO in between.
file_ptr open_regular(const std::string &path, const std::string &header_path, off_t *size) {
    require_regular(path, header_path);
    std::string label = file_label(path, header_path);
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw failure("cannot open " + label + ": " + std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        throw failure(label + " is no longer a regular file");
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE *f = fdopen(fd, "rb");
    if (!f) {
        close(fd);
        throw failure("cannot open " + label + ": " + std::strerror(errno));
    }
    *size = st.st_size;
    return file_ptr(f);
}

// A NUL cuts a value short for teem ("data file: /etc/hostname\0.raw" would name
// /etc/hostname), so a header holding one is refused whole.
void refuse_nul(FILE *f, off_t end, const std::string &path) {
    int fd = fileno(f);
    char buf[1 << 16];
    for (off_t at = 0; at < end;) {
        ssize_t n = pread(fd, buf, size_t(std::min<off_t>(end - at, sizeof buf)), at);
        if (n <= 0) throw failure("cannot read " + path + ": " + std::strerror(errno));
        if (const void *nul = std::memchr(buf, 0, size_t(n)))
            throw failure(path + ": the NRRD header holds a NUL byte (at offset " +
                          std::to_string(at + (static_cast<const char *>(nul) - buf)) + ")");
        at += n;
    }
}

std::string unescaped(const std::string &s) {
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back('\0');
    airUnescape(buf.data());
    return buf.data();
}

// A "key:=value" line as teem reads it (split at the first ":=", then unescaped). teem's own
// add searches every key held, which makes a header of many key/values quadratic.
void add_key_value(header &h, const std::string &line,
                   std::unordered_map<std::string, size_t> &index) {
    size_t sep = line.find(":=");
    std::string key = unescaped(line.substr(0, sep)), value = unescaped(line.substr(sep + 2));
    if (key.empty()) {
        ++h.empty_keys;
        return;
    }
    auto at = index.find(key);
    if (at != index.end()) {
        h.key_values[at->second].second = std::move(value);
        ++h.repeated_keys;
        return;
    }
    index.emplace(key, h.key_values.size());
    h.key_values.emplace_back(std::move(key), std::move(value));
}

// teem reads the skip of each "SKIP NAME" line of "data file: SKIPLIST" with sscanf, which
// keeps what precedes anything else ("1e300" is 1): the lines are read again from where they
// start and every skip held to a byte count, as 'byte skip' is.
void check_skip_list(FILE *f, NrrdIoState *nio, off_t start, const std::string &path) {
    off_t end = ftello(f);
    if (fseeko(f, start, SEEK_SET) != 0) throw failure("cannot read " + path);
    unsigned int llen = 0, lines = 0;
    for (;;) {
        if (_nrrdOneLine(&llen, nio, f)) throw teem_failure("cannot read " + path);
        if (llen <= 1) break;
        std::string line = nio->line;
        std::string skip = line.substr(0, line.find(' '));
        std::string why = skip_problem(skip);
        if (!why.empty())
            throw failure(path + ": NRRD field 'data file': the skip of SKIPLIST line " +
                          std::to_string(lines + 1) + ", '" + skip + "', " + why);
        ++lines;
    }
    if (lines != nio->dataFNArr->len || ftello(f) != end)
        throw failure(path + ": NRRD field 'data file': the SKIPLIST lines read differently twice");
}

header read_header(const std::string &path) {
    header h;
    h.file = open_regular(path, "", &h.file_size);
    h.nrrd.reset(nrrdNew());
    h.nio.reset(nrrdIoStateNew());
    Nrrd *nrrd = h.nrrd.get();
    NrrdIoState *nio = h.nio.get();
    FILE *f = h.file.get();
    // Looked at first, so that teem does not take a large file of anything else for one line.
    char magic[4] = {0, 0, 0, 0};
    const std::string not_nrrd = path + ": not a NRRD file (it does not start with NRRD000N)";
    if (pread(fileno(f), magic, 4, 0) != 4 || std::memcmp(magic, "NRRD", 4) != 0)
        throw failure(not_nrrd);
    unsigned int llen = 0;
    if (_nrrdOneLine(&llen, nio, f)) throw teem_failure("cannot read " + path);
    if (llen == 0 || !nrrdFormatNRRD->contentStartsLike(nio)) throw failure(not_nrrd);
    std::unordered_map<std::string, size_t> key_index;
    for (;;) {
        nio->pos = 0;
        if (_nrrdOneLine(&llen, nio, f)) throw teem_failure("cannot read " + path);
        if (llen <= 1) break;
        // Comments are skipped here, not given to teem, whose add takes longer the more it holds.
        if (nio->line[0] == '#') continue;
        int field = _nrrdReadNrrdParseField(nio, AIR_TRUE);
        if (field == nrrdField_unknown)
            throw teem_failure(path + ": a header line teem cannot read");
        if (field == nrrdField_keyvalue) {
            add_key_value(h, nio->line, key_index);
            continue;
        }
        if (nio->seen[field])
            throw failure(path + ": NRRD field '" + field_label(field) + "' given twice");
        check_integers(field, nio->line + nio->pos, path);
        off_t next_line = ftello(f);
        if (nrrdFieldInfoParse[field](f, nrrd, nio, AIR_TRUE))
            throw teem_failure(path + ": NRRD field '" + field_label(field) + "'");
        if (field == nrrdField_data_file && nio->dataFSkipArr->len)
            check_skip_list(f, nio, next_line, path);
        nio->seen[field] = AIR_TRUE;
        h.seen.push_back(field);
    }
    h.data_start = ftello(f);
    refuse_nul(f, llen == 0 ? h.file_size : h.data_start, path);
    bool detached = nio->dataFNFormat || nio->dataFNArr->len;
    if (llen == 0 && !detached)
        throw failure(path + ": the header ends without a blank line and names no data file");
    if (_nrrdHeaderCheck(nrrd, nio, AIR_TRUE)) throw teem_failure(path + ": incomplete header");
    // teem's zrl decoder makes 0xFF bytes of a stream that ends early, so a few bytes could
    // claim any size; the encodings read are those whose data can be held to the header.
    const NrrdEncoding *known[] = {nrrdEncodingRaw, nrrdEncodingAscii, nrrdEncodingHex,
                                   nrrdEncodingGzip, nrrdEncodingBzip2};
    if (std::find(std::begin(known), std::end(known), nio->encoding) == std::end(known))
        throw failure(path + ": NRRD field 'encoding': " + nio->encoding->name +
                      " is not read (raw, ascii, hex, gzip and bzip2 are)");
    if (nio->dataFSkipArr->len) {
        if (nio->byteSkip != 0)
            throw failure(path +
                          ": NRRD fields 'byte skip' and 'data file: SKIPLIST' together: a "
                          "skip for every file and one for them all");
        // teem skips nothing in compressed files of a SKIPLIST; whether a skip counts bytes
        // before the stream or inside it is not said, so none is taken.
        if (nio->encoding->isCompression)
            for (unsigned int i = 0; i < nio->dataFSkipArr->len; ++i)
                if (nio->dataFSkip[i] != 0)
                    throw failure(path + ": NRRD field 'data file': SKIPLIST skips of " +
                                  nio->encoding->name +
                                  " data are not read (decompress the files first)");
    }
    return h;
}

// ---- Axes ---------------------------------------------------------------------------------

struct primitive_of_type {
    int type;
    kind k;
    uint32_t bits;
};
const primitive_of_type k_types[] = {
    {nrrdTypeChar, kind::signed_int, 8},   {nrrdTypeUChar, kind::unsigned_int, 8},
    {nrrdTypeShort, kind::signed_int, 16}, {nrrdTypeUShort, kind::unsigned_int, 16},
    {nrrdTypeInt, kind::signed_int, 32},   {nrrdTypeUInt, kind::unsigned_int, 32},
    {nrrdTypeLLong, kind::signed_int, 64}, {nrrdTypeULLong, kind::unsigned_int, 64},
    {nrrdTypeFloat, kind::floating, 32},   {nrrdTypeDouble, kind::floating, 64},
};

std::string axis_name(const Nrrd *nrrd, unsigned int i) {
    std::string s = "axis " + std::to_string(i);
    if (nrrd->axis[i].kind != nrrdKindUnknown)
        s += std::string(" (") + airEnumStr(nrrdKind, nrrd->axis[i].kind) + ")";
    return s;
}

// Which NRRD axes are x, y (and z), and which one, if any, holds the components.
struct axis_map {
    std::vector<unsigned int> domain;
    int components_axis = -1;
};

axis_map map_axes(const Nrrd *nrrd, const std::string &path) {
    unsigned int dim = nrrd->dim;
    bool space = nrrd->spaceDim > 0;
    // Without a kind, an axis is told by its geometry: with space directions, an axis of
    // "none" holds no positions; with spacings, an axis without one among axes with one.
    bool some_spaced = false, some_unspaced = false;
    for (unsigned int i = 0; i < dim; ++i) {
        if (nrrd->axis[i].kind != nrrdKindUnknown) continue;
        (std::isnan(nrrd->axis[i].spacing) ? some_unspaced : some_spaced) = true;
    }
    if (space && std::none_of(nrrd->axis, nrrd->axis + dim, [&](const NrrdAxisInfo &a) {
            return nrrdSpaceVecExists(nrrd->spaceDim, a.spaceDirection);
        }))
        throw failure(path +
                      ": NRRD field 'space' or 'space dimension' without 'space directions'");
    axis_map m;
    std::vector<unsigned int> others;
    for (unsigned int i = 0; i < dim; ++i) {
        const NrrdAxisInfo &a = nrrd->axis[i];
        bool has_dir = space && nrrdSpaceVecExists(nrrd->spaceDim, a.spaceDirection);
        bool is_domain;
        if (a.kind != nrrdKindUnknown)
            is_domain = nrrdKindIsDomain(a.kind);
        else if (space)
            is_domain = has_dir;
        else
            is_domain = !(some_spaced && some_unspaced && std::isnan(a.spacing));
        if (space && is_domain && !has_dir)
            throw failure(path + ": NRRD field 'space directions': " + axis_name(nrrd, i) +
                          " is a domain axis without a direction");
        if (space && !is_domain && has_dir)
            throw failure(path + ": NRRD field 'space directions': " + axis_name(nrrd, i) +
                          " holds no positions but has a direction (write 'none')");
        (is_domain ? m.domain : others).push_back(i);
    }
    if (m.domain.size() > 3)
        throw failure(path + ": " + std::to_string(m.domain.size()) +
                      " domain axes (NRRD field 'kinds'); a volume has three at most: take one "
                      "3-D volume out with 'unu slice -a AXIS -p POSITION', or mark an axis "
                      "that holds values with 'unu axinfo -a AXIS -k list'");
    if (m.domain.size() < 2)
        throw failure(path + ": " + std::to_string(m.domain.size()) +
                      " domain axis (NRRD field 'kinds'); a volume needs two or three");
    if (others.size() > 1)
        throw failure(path + ": " + std::to_string(others.size()) +
                      " axes that are not domain axes (NRRD field 'kinds'); the voxels of a "
                      "volume have one axis of components at most: join them with 'unu axmerge'");
    if (!others.empty()) {
        m.components_axis = int(others[0]);
        size_t n = nrrd->axis[others[0]].size;
        if (n > 255)
            throw failure(path + ": " + axis_name(nrrd, others[0]) + " holds " + std::to_string(n) +
                          " components per voxel; the format holds 255 at most");
        if (n == 1 && m.domain.size() == 2)
            throw failure(path + ": " + axis_name(nrrd, others[0]) +
                          " holds one value on a 2-D image, which a volume cannot say; remove "
                          "it with 'unu axdelete'");
    }
    return m;
}

// ---- The data -----------------------------------------------------------------------------

std::string directory_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The data files as paths, in order; empty for attached data. Relative names are relative
// to the header's real folder, at the end of its links, where the tool writes them (teem
// looks beside the name it was given, which misses them through a link into another folder);
// absolute ones and ".." are followed, to regular files only.
std::vector<std::string> data_files(const NrrdIoState *nio, const std::string &path) {
    std::vector<std::string> names;
    if (nio->dataFNFormat) {
        file_template t;
        parse_template(nio->dataFNFormat, &t);  // check_integers accepted it
        for (long n = nio->dataFNMin;
             nio->dataFNStep > 0 ? n <= nio->dataFNMax : n >= nio->dataFNMax; n += nio->dataFNStep)
            names.push_back(expand_template(t, n));
    } else {
        for (unsigned int i = 0; i < nio->dataFNArr->len; ++i) names.push_back(nio->dataFN[i]);
    }
    const std::string home = output_target(path);
    for (std::string &n : names) {
        if (n == "-")
            throw failure(path + ": NRRD field 'data file': '-' (standard input) is not read");
        if (n.empty() || n[0] != '/') n = directory_of(home) + n;
    }
    return names;
}

// What a data file must hold at least, so that teem allocates nothing and reads nothing
// that the bytes on disk cannot back.
// skip is the file's byte skip: the header's, or its own line's of a SKIPLIST.
void check_data_size(const NrrdIoState *nio, long skip, uint64_t piece_bytes, uint64_t values,
                     uint64_t available, const std::string &label) {
    const NrrdEncoding *enc = nio->encoding;
    bool listed = nio->dataFSkipArr->len;
    const std::string field = listed ? "the SKIPLIST skip" : "NRRD field 'byte skip'";
    auto refuse = [&](const std::string &why) {
        throw failure(label + " (" + enc->name + ", " + std::to_string(available) +
                      " bytes): " + why);
    };
    if (skip < 0 && enc != nrrdEncodingRaw)
        refuse((listed ? field + " of -1" : "NRRD field 'byte skip: -1'") +
               " is read with raw data only");
    uint64_t s = skip > 0 ? uint64_t(skip) : 0;
    if (enc->isCompression) {
        uint64_t most = available * k_max_inflation;
        if (enc == nrrdEncodingGzip && s > most)
            refuse(field + " asks to skip " + std::to_string(s) +
                   " decompressed bytes, more than the data can hold");
        if (s > k_max_compressed_skip)
            refuse(field + " asks to skip " + std::to_string(s) +
                   " decompressed bytes; more than " + std::to_string(k_max_compressed_skip >> 20) +
                   " MiB is not skipped in compressed data (decompress it first)");
        if (enc == nrrdEncodingGzip && s + piece_bytes > most)
            refuse("the header asks for " + std::to_string(piece_bytes) +
                   " bytes, more than the compressed data can hold");
        return;
    }
    uint64_t need = piece_bytes;
    if (enc == nrrdEncodingHex) need = 2 * piece_bytes;
    if (enc == nrrdEncodingAscii) need = 2 * values - 1;
    if (enc == nrrdEncodingRaw || enc == nrrdEncodingHex || enc == nrrdEncodingAscii) {
        if (available < s || available - s < need)
            refuse("the header asks for " + std::to_string(need) + " bytes" +
                   (s ? " after skipping " + std::to_string(s) : std::string()));
    }
}

// zlib reads data without a gzip header as it stands, so bytes that are no compressed stream
// would pass for raw voxels: the stream must start with its format's magic.
void expect_magic(FILE *f, const NrrdEncoding *encoding, const std::string &label) {
    bool gzip = encoding == nrrdEncodingGzip;
    if (!gzip && encoding != nrrdEncodingBzip2) return;
    const char *magic = gzip ? "\x1f\x8b" : "BZh";
    size_t n = std::strlen(magic);
    char got[3] = {0, 0, 0};
    off_t at = ftello(f);
    bool ok = at >= 0 && std::fread(got, 1, n, f) == n && std::memcmp(got, magic, n) == 0;
    if (at < 0 || fseeko(f, at, SEEK_SET) != 0 || !ok)
        throw failure(label + ": not a " + std::string(gzip ? "gzip" : "bzip2") + " stream");
}

// Decodes every data file into voxels (nrrd->data points at them while teem works).
heap_bytes read_data(header &h, const std::string &path, uint64_t nbytes) {
    Nrrd *nrrd = h.nrrd.get();
    NrrdIoState *nio = h.nio.get();
    std::vector<std::string> files = data_files(nio, path);
    size_t pieces = files.empty() ? 1 : files.size();
    uint64_t values = nrrdElementNumber(nrrd);
    if (values % pieces != 0)
        throw failure(path + ": NRRD field 'data file': " + std::to_string(pieces) +
                      " files do not share " + std::to_string(values) + " values evenly");
    uint64_t piece_values = values / pieces, piece_bytes = nbytes / pieces;
    // Each file's skip: its own line's of a SKIPLIST, else the header's.
    auto skip_of = [&](size_t i) {
        return nio->dataFSkipArr->len ? nio->dataFSkip[i] : nio->byteSkip;
    };
    // Every file is checked before any is opened.
    for (size_t i = 0; i < files.size(); ++i)
        check_data_size(nio, skip_of(i), piece_bytes, piece_values,
                        uint64_t(require_regular(files[i], path)), file_label(files[i], path));
    if (files.empty())
        check_data_size(nio, skip_of(0), piece_bytes, piece_values,
                        uint64_t(h.file_size - h.data_start), path + ": the attached data");

    heap_bytes voxels = allocate(nbytes, "the voxels");
    struct data_guard {
        Nrrd *n;
        ~data_guard() { n->data = nullptr; }
    } guard{nrrd};
    nrrd->data = voxels.get();
    for (size_t i = 0; i < pieces; ++i) {
        file_ptr own;
        FILE *f = h.file.get();
        std::string label = path + ": the attached data";
        if (!files.empty()) {
            off_t size = 0;
            own = open_regular(files[i], path, &size);
            f = own.get();
            label = file_label(files[i], path);
        }
        if (nrrdLineSkip(f, nio)) throw teem_failure(label);
        // Compressed data is skipped inside the stream, by teem's decoder.
        if (!nio->encoding->isCompression && _nrrdByteSkipSkip(f, nrrd, nio, skip_of(i)))
            throw teem_failure(label);
        expect_magic(f, nio->encoding, label);
        uint8_t *at = voxels.get() + i * piece_bytes;
        if (nio->encoding->read(f, at, size_t(piece_values), nrrd, nio)) throw teem_failure(label);
    }
    if (nio->endian != airEndianUnknown && nrrdElementSize(nrrd) > 1 &&
        nio->encoding->endianMatters && nio->endian != airMyEndian())
        nrrdSwapEndian(nrrd);
    return voxels;
}

// Moves the component axis to the front: out[outer][inner][c] = in[outer][c][inner].
heap_bytes components_first(const heap_bytes &in, uint64_t nbytes, size_t element, uint64_t inner,
                            uint64_t comps) {
    heap_bytes out = allocate(nbytes, "the voxels");
    uint64_t outer = nbytes / element / inner / comps;
    for (uint64_t o = 0; o < outer; ++o) {
        const uint8_t *src = in.get() + o * comps * inner * element;
        uint8_t *dst = out.get() + o * comps * inner * element;
        for (uint64_t c = 0; c < comps; ++c)
            for (uint64_t m = 0; m < inner; ++m)
                std::memcpy(dst + (m * comps + c) * element, src + (c * inner + m) * element,
                            element);
    }
    return out;
}

// ---- Units --------------------------------------------------------------------------------

// The unit code that written unit names say: every space axis (else every domain axis) in
// the same unit the convention names; 0 when they say none.
int32_t unit_said(const std::vector<std::string> &space_units,
                  const std::vector<std::string> &domain_units) {
    const std::vector<std::string> &u = space_units.empty() ? domain_units : space_units;
    int32_t code = 0;
    if (u.empty() || !unit_code(u[0], &code)) return 0;
    for (const std::string &s : u) {
        int32_t c = 0;
        if (!unit_code(s, &c) || c != code) return 0;
    }
    return code;
}

bool parse_code(const std::string &text, long lo, long hi, long *v) {
    return strict_long(trim_seps(text), lo, hi, v);
}

// Convention fields that no NRRD field holds; they travel as 'odq text' key/values.
bool has_nrrd_home(int32_t code) {
    switch (code) {
        case k_field_direction:
        case k_field_space:
        case k_field_kinds:
        case k_field_description:
        case k_field_labels:
        case k_field_units:
        case k_field_centers:
        case k_field_measurement_frame:
        case k_field_key_values:
        case k_field_space_units:
            return true;
        default:
            return false;
    }
}

// The code of an "odq text 0x0DNN" key for a field that travels as one; 0 for any other key,
// which stays a key/value.
int32_t text_code_of(const std::string &key) {
    const std::string prefix = "odq text 0x";
    if (key.size() != prefix.size() + 4 || key.compare(0, prefix.size(), prefix) != 0) return 0;
    if (!std::all_of(key.begin() + long(prefix.size()), key.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return 0;
    int32_t code = int32_t(std::strtol(key.c_str() + prefix.size(), nullptr, 16));
    return (code & 0xFF00) == 0x0D00 && !has_nrrd_home(code) ? code : 0;
}

// A world length or position as the grid's float32, which must hold it.
float grid_float(double v, const std::string &what) {
    float f = float(v);
    if (!std::isfinite(f) || (v != 0 && f == 0))
        throw failure(what + ": " + shortest(v) + " is out of the range of a float32 grid");
    return f;
}

std::string text_key(int32_t code) {
    char key[32];
    std::snprintf(key, sizeof key, "odq text 0x%04x", unsigned(code));
    return key;
}

}  // namespace

// ---- Reading ------------------------------------------------------------------------------

imported_volume read_nrrd(const std::string &path) {
    nrrdStateVerboseIO = 0;  // teem's progress and warnings stay off stderr
    header h = read_header(path);
    Nrrd *nrrd = h.nrrd.get();
    const primitive_of_type *type = nullptr;
    for (const primitive_of_type &t : k_types)
        if (t.type == nrrd->type) type = &t;
    if (!type)
        throw failure(path + ": NRRD type '" + airEnumStr(nrrdType, nrrd->type) +
                      "' has no odq primitive");
    if (nrrd->spaceDim != 0 && nrrd->spaceDim != 3)
        throw failure(path + ": NRRD field 'space dimension' is " + std::to_string(nrrd->spaceDim) +
                      "; only 3-D space is read");
    axis_map m = map_axes(nrrd, path);
    unsigned int dim = nrrd->dim;
    uint32_t comps = m.components_axis < 0 ? 1 : uint32_t(nrrd->axis[m.components_axis].size);

    uint64_t nbytes = nrrdElementSize(nrrd);
    for (unsigned int i = 0; i < dim; ++i)
        if (__builtin_mul_overflow(nbytes, uint64_t(nrrd->axis[i].size), &nbytes) ||
            nbytes > k_max_voxel_bytes)
            throw failure(path +
                          ": NRRD field 'sizes': the voxels exceed the 4 GiB limit of "
                          "the format");

    imported_volume vol;
    volume_plan &plan = vol.plan;
    plan.primitive = make_primitive(type->k, type->bits, comps);
    plan.resolution[2] = 1;
    for (size_t a = 0; a < m.domain.size(); ++a)
        plan.resolution[a] = uint32_t(nrrd->axis[m.domain[a]].size);

    // The text fields the tool left as key/values, then the header's own key/values.
    std::vector<text_field> odq_texts;
    geometry g;
    long unit_key = 0, extra_key = 0;
    bool has_unit_key = false;
    if (h.repeated_keys)
        note(path, std::to_string(h.repeated_keys) +
                       " key/values repeat an earlier key; the last value of each counts");
    if (h.empty_keys)
        note(path, std::to_string(h.empty_keys) + " key/values without a key are not kept");
    for (const auto &kv : h.key_values) {
        const std::string &key = kv.first, &value = kv.second;
        int32_t code = text_code_of(key);
        bool repeated = std::any_of(odq_texts.begin(), odq_texts.end(),
                                    [&](const text_field &t) { return t.first == code; });
        if (key == "odq unit" && parse_code(value, -128, 127, &unit_key))
            has_unit_key = true;
        else if (key == "odq extra" && parse_code(value, 0, 255, &extra_key))
            continue;
        else if (code && !repeated)
            odq_texts.emplace_back(code, value);
        else
            g.key_values.emplace_back(key, value);
    }
    {
        std::vector<std::pair<std::string, std::string>> kv = std::move(g.key_values);
        try {
            g = parse_geometry(odq_texts);
        } catch (const failure &e) {
            throw failure(path + ": " + e.what());
        }
        g.key_values = std::move(kv);
    }
    plan.extra = int32_t(extra_key);

    // Geometry: space directions and space origin, or spacings alone.
    size_t nd = m.domain.size();
    if (nrrd->spaceDim == 3) {
        g.has_direction = true;
        for (size_t a = 0; a < nd; ++a) {
            const double *v = nrrd->axis[m.domain[a]].spaceDirection;
            double len = norm3(v);
            if (!std::isfinite(len) || len == 0)
                throw failure(path + ": NRRD field 'space directions': the vector of " +
                              axis_name(nrrd, m.domain[a]) + " is zero or not finite");
            std::memcpy(g.direction[a], v, sizeof g.direction[a]);
            plan.spacing[a] = grid_float(len, path + ": NRRD field 'space directions'");
        }
        if (nd == 2) {
            // A 2-D image's slice normal, of unit length, stands for its missing z axis.
            const double *x = g.direction[0], *y = g.direction[1];
            double z[3] = {x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2],
                           x[0] * y[1] - x[1] * y[0]};
            double n = norm3(z);
            for (int c = 0; c < 3; ++c) g.direction[2][c] = n > 0 ? z[c] / n : 0;
            plan.spacing[2] = 1;
        }
        std::string why = direction_problem(g.direction);
        if (!why.empty()) throw failure(path + ": NRRD field 'space directions': " + why);
        bool origin = nrrdSpaceVecExists(3, nrrd->spaceOrigin);
        std::string narrowed;
        for (int c = 0; c < 3; ++c) {
            double o = nrrd->spaceOrigin[c];
            if (origin ? !std::isfinite(o) : !std::isnan(o))
                throw failure(path + ": NRRD field 'space origin' is not a finite point");
            plan.origin[c] = origin ? grid_float(o, path + ": NRRD field 'space origin'") : 0.0f;
            if (origin && !float_keeps(o))
                narrowed += (narrowed.empty() ? "" : ", ") + shortest(o) + " as " +
                            shortest(plan.origin[c]);
        }
        if (!narrowed.empty())
            note(path, "NRRD field 'space origin': the origin is float32: " + narrowed);
        if (!origin)
            note(path,
                 "no NRRD field 'space origin': the origin is taken as (0,0,0), which a NRRD "
                 "written from the volume says");
        if (nrrd->space != nrrdSpaceUnknown)
            g.space = space_short_name(airEnumStr(nrrdSpace, nrrd->space));
        bool any_units = false;
        std::vector<std::string> su;
        for (int c = 0; c < 3; ++c) {
            su.push_back(nrrd->spaceUnits[c] ? nrrd->spaceUnits[c] : "");
            any_units |= nrrd->spaceUnits[c] != nullptr;
        }
        if (any_units) g.space_units = su;
        double mf[3][3];
        bool frame = false, unframed = false;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                mf[i][j] = nrrd->measurementFrame[i][j];
                (std::isnan(mf[i][j]) ? unframed : frame) = true;
            }
        if (frame && unframed)
            throw failure(path + ": NRRD field 'measurement frame' is incomplete");
        if (frame) {
            g.has_measurement_frame = true;
            std::memcpy(g.measurement_frame, mf, sizeof mf);
        }
    } else {
        bool keep_exact = false, spaced = false, all_one = true;
        std::string unspaced;
        double s[3] = {1, 1, 1};
        for (size_t a = 0; a < nd; ++a) {
            double v = nrrd->axis[m.domain[a]].spacing;
            if (std::isnan(v)) {  // unknown: 1
                unspaced += (unspaced.empty() ? "" : ", ") + axis_name(nrrd, m.domain[a]);
                continue;
            }
            if (!std::isfinite(v) || v == 0)
                throw failure(path + ": NRRD field 'spacings': " + axis_name(nrrd, m.domain[a]) +
                              " has a spacing of " + shortest(v) +
                              "; voxel sizes are finite "
                              "and not 0");
            s[a] = v;
            spaced = true;
            all_one &= v == 1;
            plan.spacing[a] = grid_float(std::fabs(v), path + ": NRRD field 'spacings'");
            keep_exact |= v < 0 || !float_keeps(std::fabs(v));
        }
        if (spaced && !unspaced.empty())
            note(path, "NRRD field 'spacings': " + unspaced +
                           " has none beside the other domain axes; it is read, and written "
                           "back, as 1");
        // A flip, or a size no float32 keeps, is kept exactly in the direction field; so are
        // spacings of 1 said outright, which would otherwise be taken for no spacings at all.
        keep_exact |= spaced && all_one;
        if (keep_exact) {
            g.has_direction = true;
            for (int a = 0; a < 3; ++a)
                for (int c = 0; c < 3; ++c) g.direction[a][c] = a == c ? s[a] : 0;
        }
    }

    // Per-axis fields, in the convention's order: the component axis first.
    std::vector<unsigned int> order;
    if (m.components_axis >= 0) order.push_back(unsigned(m.components_axis));
    order.insert(order.end(), m.domain.begin(), m.domain.end());
    bool kinds = false, labels = false, units = false, centers = false;
    for (unsigned int i : order) {
        const NrrdAxisInfo &a = nrrd->axis[i];
        kinds |= a.kind != nrrdKindUnknown;
        labels |= a.label && *a.label;
        units |= a.units && *a.units;
        centers |= a.center != nrrdCenterUnknown;
    }
    // The number of kinds is how a 2-D image, or a component axis of one value, is told.
    kinds |= nd == 2 || (m.components_axis >= 0 && comps == 1);
    for (unsigned int i : order) {
        const NrrdAxisInfo &a = nrrd->axis[i];
        if (kinds)
            g.kinds.push_back(a.kind == nrrdKindUnknown ? "???" : airEnumStr(nrrdKind, a.kind));
        if (labels) g.labels.push_back(a.label ? a.label : "");
        if (units) g.units.push_back(a.units ? a.units : "");
        if (centers)
            g.centers.push_back(a.center == nrrdCenterUnknown ? "???"
                                                              : airEnumStr(nrrdCenter, a.center));
    }
    if (nrrd->content) {
        g.has_description = true;
        g.description = nrrd->content;
    }

    // The unit code: the tool's own key, else what the unit names say.
    std::vector<std::string> domain_units;
    if (units) domain_units.assign(g.units.end() - long(nd), g.units.end());
    plan.unit = has_unit_key ? int32_t(unit_key) : unit_said(g.space_units, domain_units);
    const char *name = unit_name(plan.unit);
    if (!g.space_units.empty() && name &&
        std::all_of(g.space_units.begin(), g.space_units.end(),
                    [&](const std::string &u) { return u == name; }))
        g.space_units.clear();  // the unit code says it

    std::string dropped;
    const int not_kept[] = {nrrdField_thicknesses,  nrrdField_axis_mins, nrrdField_axis_maxs,
                            nrrdField_sample_units, nrrdField_min,       nrrdField_max,
                            nrrdField_old_min,      nrrdField_old_max};
    for (int f : not_kept)
        if (std::find(h.seen.begin(), h.seen.end(), f) != h.seen.end())
            dropped += std::string(dropped.empty() ? "" : ", ") + field_label(f);
    if (!dropped.empty()) note(path, "NRRD fields not kept: " + dropped);

    std::string why = axes_problem(g, comps, plan.resolution[2]);
    if (!why.empty()) throw failure(path + ": " + why);
    try {
        plan.texts = geometry_texts(g);
    } catch (const failure &e) {
        throw failure(path + ": " + e.what());
    }

    vol.voxels = read_data(h, path, nbytes);
    if (m.components_axis > 0) {
        uint64_t inner = 1;
        for (int i = 0; i < m.components_axis; ++i) inner *= nrrd->axis[i].size;
        vol.voxels = components_first(vol.voxels, nbytes, nrrdElementSize(nrrd), inner, comps);
        note(path, axis_name(nrrd, unsigned(m.components_axis)) +
                       " holds the components; it becomes the first axis, so that each "
                       "voxel's components are stored together");
    }
    return vol;
}

// ---- Writing ------------------------------------------------------------------------------

namespace {

int nrrd_type_of(const primitive_info &p) {
    for (const primitive_of_type &t : k_types)
        if (t.k == p.k && t.bits == p.bits) return t.type;
    return nrrdTypeUnknown;
}

// A derived data file name that teem reads back as one name: no white space or control
// character, no % (a numbered template), and no leading "LIST" or "SKIPLIST".
std::string data_file_name(const std::string &header_path) {
    size_t slash = header_path.find_last_of('/');
    std::string base = header_path.substr(slash == std::string::npos ? 0 : slash + 1);
    // A link's target may be named otherwise: its whole name then, and .raw after it.
    if (extension_of(base) == ".nhdr") base.resize(base.size() - 5);
    base += ".raw";
    for (char &c : base) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || c == '%') c = '_';
    }
    if (base.compare(0, 4, "LIST") == 0 || base.compare(0, 8, "SKIPLIST") == 0) base = "./" + base;
    return base;
}

char *dup(const std::string &s) { return airStrdup(s.c_str()); }

// The header lines written here rather than by teem, whose writer drops bytes of 0x80 and
// above from content, prints units only beside labels, skips space units that are all
// empty, and adds key/values in time that grows with the number already held. Each field is
// one line: a line break in a value where NRRD has no escape for it is written as a space,
// with a note.
struct text_lines {
    std::string path;

    std::string one_line(const std::string &what, std::string text,
                         const char *breaks = "\n\r") const {
        bool broken = false;
        for (char &c : text)
            if (c && std::strchr(breaks, c)) {
                c = ' ';
                broken = true;
            }
        if (broken)
            note(path, what + ": a line break is written as a space (a NRRD field is one line)");
        return text;
    }

    // NRRD's quoted list as teem reads it: a quote inside is \", a backslash stays as it is.
    std::string quoted(const char *field, const std::vector<std::string> &items) const {
        std::string line = std::string(field) + ":";
        for (const std::string &item : items) {
            line += " \"";
            for (char c : one_line(std::string("NRRD field '") + field + "'", item)) {
                if (c == '"') line += '\\';
                line += c;
            }
            line += '"';
        }
        return line + "\n";
    }

    std::string content(const std::string &text) const {
        std::string c = one_line("NRRD field 'content'", text);
        size_t start = c.find_first_not_of(" \t");
        if (start != 0 && !c.empty())
            note(path, "NRRD field 'content': the white space it starts with is not written");
        return start == std::string::npos ? "" : "content: " + c.substr(start) + "\n";
    }

    // teem's escapes: \\ for a backslash and \n for a newline; a carriage return has none.
    std::string key_value(const std::string &key, const std::string &value) const {
        std::string line;
        auto put = [&](const std::string &s) { line += escape_key_value(s); };
        put(one_line("key/value '" + printable(key) + "'", key, "\r"));
        line += ":=";
        put(one_line("key/value '" + printable(key) + "'", value, "\r"));
        return line + "\n";
    }
};

// Why a key/value of the .odq cannot be written under its key, or "": NRRD would read the line
// as a comment or as one of its fields, or the key is one the tool writes for itself.
std::string unwritable_key(const std::string &key) {
    if (key[0] == '#') return "a NRRD line that starts with '#' is a comment";
    // teem takes any line with ": " before its ":=" for a field, known or not.
    size_t colon = key.find(": ");
    if (colon != std::string::npos)
        return airEnumVal(nrrdField, key.substr(0, colon).c_str()) != nrrdField_unknown
                   ? "NRRD reads the line as its field '" + key.substr(0, colon) + "'"
                   : "NRRD reads a line whose key holds ': ' as a field";
    if (key == "odq unit" || key == "odq extra" || text_code_of(key))
        return "the tool reads that key as its own";
    return "";
}

}  // namespace

namespace {
// Where the header really lands, whose folder and name the data file takes: the end of a
// chain of links, unless that is no regular file (a FIFO), which has no folder of its own to
// offer.
std::string header_home(const std::string &header_path) {
    std::string target = output_target(header_path);
    struct stat st;
    return stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) ? header_path : target;
}
}  // namespace

std::string nrrd_data_path(const std::string &header_path) {
    std::string home = header_home(header_path);
    return directory_of(home) + data_file_name(home);
}

void write_nrrd(output_file &out, bool detached, const export_source &src) {
    const std::string &path = out.path();
    nrrdStateVerboseIO = 0;
    const description &d = src.d;
    const geometry &g = src.g;
    const primitive_info &p = d.primitive;
    int type = p.numeric() ? nrrd_type_of(p) : nrrdTypeUnknown;
    if (type == nrrdTypeUnknown)
        throw failure("NRRD has no type for primitive " + std::to_string(p.code));
    // A file without a GRID chunk has no voxel sizes, and any made up would pass for its own.
    if (!d.counts[0] && !d.counts[1] && !d.counts[2])
        throw failure("no grid: no geometry to write");
    if (!d.counts[0] || !d.counts[1] || !d.counts[2])
        throw failure("the grid has no voxel size along an axis: no geometry to write");
    if (d.grid_type != ODQ_GRID_REGULAR)
        throw failure("NRRD holds only regular grids; write a .vtr file for a rectilinear one");
    std::string why = axes_problem(g, p.components, d.resolution[2]);
    if (!why.empty()) throw failure(why);

    size_t naxes = nrrd_axis_count(g, p.components);
    bool comp_axis = p.components > 1 || naxes == 4;
    size_t nd = naxes - (comp_axis ? 1 : 0);
    size_t sizes[4];
    size_t k = 0;
    if (comp_axis) sizes[k++] = p.components;
    for (size_t a = 0; a < nd; ++a) sizes[k++] = d.resolution[a];

    nrrd_ptr holder(nrrdNew());
    Nrrd *nrrd = holder.get();
    // The voxels stay the caller's: the pointer is dropped before the Nrrd is freed.
    struct data_guard {
        Nrrd *n;
        ~data_guard() { n->data = nullptr; }
    } guard{nrrd};
    if (nrrdWrap_nva(nrrd, const_cast<uint8_t *>(src.voxels), type, unsigned(naxes), sizes))
        throw teem_failure("cannot describe " + path);
    unsigned int first = comp_axis ? 1 : 0;

    float size[3] = {d.sizes[0][0], d.sizes[1][0], d.sizes[2][0]};
    bool axis_aligned = true;
    if (g.has_direction)
        for (size_t a = 0; a < nd; ++a)
            for (int c = 0; c < 3; ++c)
                if (size_t(c) != a && g.direction[a][c] != 0) axis_aligned = false;
    bool at_zero = d.origin[0] == 0 && d.origin[1] == 0 && d.origin[2] == 0;
    bool spacings = g.space.empty() && g.space_units.empty() && !g.has_measurement_frame &&
                    at_zero && axis_aligned;

    // The step along domain axis a: the direction's exact vector when its length is the
    // grid's voxel size, else the unit vector scaled to it.
    auto step = [&](size_t a, double out[3]) {
        double unit[3] = {a == 0 ? 1.0 : 0, a == 1 ? 1.0 : 0, a == 2 ? 1.0 : 0};
        const double *v = g.has_direction ? g.direction[a] : unit;
        double len = norm3(v), s = as_written(size[a]);
        bool exact = g.has_direction && float(len) == size[a];
        for (int c = 0; c < 3; ++c) out[c] = exact ? v[c] : v[c] / len * s;
    };
    std::vector<std::string> space_units, domain_units;
    if (spacings) {
        // A component axis without a kind (or "???") is told from x, y and z by its spacing of
        // nan, which needs the others' spacings beside it.
        bool all_one =
            !g.has_direction && (!comp_axis || (!g.kinds.empty() && g.kinds[0] != "???"));
        for (size_t a = 0; a < nd; ++a) all_one &= size[a] == 1.0f;
        for (size_t a = 0; a < nd && !all_one; ++a) {
            double v[3];
            step(a, v);
            nrrd->axis[first + a].spacing = v[a];
        }
    } else {
        if (!g.space.empty()) {
            if (nrrdSpaceSet(nrrd, airEnumVal(nrrdSpace, space_nrrd_name(g.space))))
                throw teem_failure("cannot describe " + path);
        } else if (nrrdSpaceDimensionSet(nrrd, 3)) {
            throw teem_failure("cannot describe " + path);
        }
        for (size_t a = 0; a < nd; ++a) step(a, nrrd->axis[first + a].spaceDirection);
        if (comp_axis) nrrdSpaceVecSetNaN(nrrd->axis[0].spaceDirection);
        for (int c = 0; c < 3; ++c) nrrd->spaceOrigin[c] = as_written(d.origin[c]);
        const char *name = unit_name(d.grid_unit);
        if (!g.space_units.empty())
            space_units = g.space_units;
        else if (name)
            space_units.assign(3, name);
        if (g.has_measurement_frame)
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    nrrd->measurementFrame[i][j] = g.measurement_frame[i][j];
    }

    for (size_t i = 0; i < naxes; ++i) {
        NrrdAxisInfo &a = nrrd->axis[i];
        if (!g.kinds.empty()) a.kind = airEnumVal(nrrdKind, g.kinds[i].c_str());
        if (!g.centers.empty()) a.center = airEnumVal(nrrdCenter, g.centers[i].c_str());
    }
    const std::vector<std::string> *quoted[] = {&g.labels, &g.units, &space_units};
    for (const std::vector<std::string> *list : quoted)
        for (const std::string &item : *list)
            if (!item.empty() && item.back() == '\\')
                throw failure("'" + item + "' (a label or unit) ends in a backslash, which " +
                              "NRRD's quoted strings cannot hold");
    if (!g.units.empty()) domain_units.assign(g.units.end() - long(nd), g.units.end());
    if (!spacings && std::any_of(domain_units.begin(), domain_units.end(),
                                 [](const std::string &u) { return !u.empty(); }))
        throw failure(
            "text field 0x0de6 (units): NRRD cannot hold units for x, y and z beside the "
            "space directions this volume's origin, direction or space needs; the grid unit "
            "or the space units field (0x0dea) can say them");

    // The key/values: the volume's own, one line for each key (a NRRD reader keeps the last
    // value of a repeated key, in the first one's place), then the tool's.
    std::vector<std::pair<std::string, std::string>> kvs;
    std::unordered_map<std::string, size_t> key_index;
    size_t repeated = 0;
    for (const auto &kv : g.key_values) {
        std::string why = unwritable_key(kv.first);
        if (!why.empty()) {
            note(path, "key/value '" + printable(kv.first) + "' is not written: " + why);
            continue;
        }
        auto at = key_index.find(kv.first);
        if (at != key_index.end()) {
            kvs[at->second].second = kv.second;
            ++repeated;
            continue;
        }
        key_index.emplace(kv.first, kvs.size());
        kvs.push_back(kv);
    }
    if (repeated)
        note(path, std::to_string(repeated) +
                       " key/values repeat an earlier key; NRRD holds one value for each, the "
                       "last");
    if (d.grid_unit != 0 && unit_said(space_units, domain_units) != d.grid_unit)
        kvs.emplace_back("odq unit", std::to_string(d.grid_unit));
    if (d.extra != 0) kvs.emplace_back("odq extra", std::to_string(d.extra));
    for (const text_field &t : geometry_texts(g))
        if (!has_nrrd_home(t.first)) kvs.emplace_back(text_key(t.first), t.second);

    nio_ptr nio(nrrdIoStateNew());
    nio->encoding = nrrdEncodingRaw;
    nio->format = nrrdFormatNRRD;
    nio->endian = airEndianLittle;  // the voxels as the tool holds them
    nio->skipFormatURL = AIR_TRUE;
    std::string data_name;
    if (detached) {
        nio->detachedHeader = AIR_TRUE;
        data_name = data_file_name(header_home(path));
        unsigned int i = airArrayLenIncr(nio->dataFNArr, 1);
        nio->dataFN[i] = dup(data_name);
    }
    // teem prints the other fields; the text lines go where teem would put them, and the raw
    // voxels are written here.
    char *text = nullptr;
    if (nrrdStringWrite(&text, nrrd, nio.get())) throw teem_failure("cannot write " + path);
    std::string head = text;
    std::free(text);
    text_lines lines{path};
    auto any_text = [](const std::vector<std::string> &v) {
        return std::any_of(v.begin(), v.end(), [](const std::string &u) { return !u.empty(); });
    };
    // Before the first of the fields named that teem printed (encoding always is).
    auto insert_before = [&](std::initializer_list<const char *> fields, const std::string &add) {
        size_t at = std::string::npos;
        for (const char *f : fields)
            if (at == std::string::npos) at = head.find(std::string("\n") + f + ": ");
        head.insert(at + 1, add);
    };
    std::string axis_lines;
    if (any_text(g.labels)) axis_lines += lines.quoted("labels", g.labels);
    if (any_text(g.units)) axis_lines += lines.quoted("units", g.units);
    insert_before({"endian", "encoding"}, axis_lines);
    if (!space_units.empty())
        insert_before({"space origin", "encoding"}, lines.quoted("space units", space_units));
    if (g.has_description) head.insert(head.find('\n') + 1, lines.content(g.description));
    for (const auto &kv : kvs) head += lines.key_value(kv.first, kv.second);
    // Key/values came with the second version of the header.
    if (!kvs.empty() && head.compare(0, 8, "NRRD0001") == 0) head[7] = '2';
    if (!detached) head += "\n";

    uint64_t nbytes = d.voxels_nbytes();
    write_all(out.stream(), head.data(), head.size(), path);
    if (!detached) {
        write_all(out.stream(), src.voxels, size_t(nbytes), path);
        return;
    }
    // Both files whole before either lands; then the data first, so that a header never
    // names data that is not there yet, and back out when the header cannot follow.
    output_file data(nrrd_data_path(path));
    write_all(data.stream(), src.voxels, size_t(nbytes), data.path());
    output_file::commit_both(data, out);
}

}  // namespace odqcli
