/*
 * Carries the shared work of the subcommands: parsing arguments, decoding primitive codes, opening
 * inputs, reading voxels and showing progress. An input path goes through open_input_fd into a
 * reader, which gives the library either the file itself or a memory stream over file_bytes;
 * describe() then collects what the library read, and read_voxels and read_slab size their buffers
 * from that description. Errors travel as exceptions: usage_error for the command line, failure
 * for input and output, and check_library turns the library's last error into one. The quiet flag
 * and the log sink are process-wide and guarded for use from several threads, while command_line
 * works through getopt's global variables, so two of them must not be built at once.
 */
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "conventions.h"
#include "tool.h"

namespace odqcli {

namespace {
// "cannot VERB PATH: why", errno taken before anything else can change it.
failure io_failure(const char *verb, const std::string &path) {
    std::string why = std::strerror(errno);
    // strcmp gives nonzero for a verb other than "write", so "-" reads as standard input for
    // "open" and "read".
    std::string name = path != "-"                  ? printable(path)
                       : std::strcmp(verb, "write") ? "standard input"
                                                    : "standard output";
    return failure(std::string("cannot ") + verb + " " + name + ": " + why);
}
}  // namespace

// ---- Command lines ---------------------------------------------------------------------------

namespace {
// Set while the command line is still being parsed, and atomic so that other threads may ask
// quiet() meanwhile.
std::atomic<bool> g_quiet{false};

// The option as it was typed: "--name" without any "=value", or "-c".
std::string typed_long(const char *arg) {
    // "--type=u8" is reported as "--type"; an argument without '=' is kept whole.
    std::string s = arg;
    size_t eq = s.find('=');
    return printable(eq == std::string::npos ? s : s.substr(0, eq));
}
}  // namespace

void set_quiet(bool q) { g_quiet = q; }
bool quiet() { return g_quiet; }

command_line::command_line(const std::vector<std::string> &args,
                           std::initializer_list<option_def> defs) {
    // The position in this list is the option's identity: long options return 256 + position and
    // short ones are looked up by it, so the order must stay fixed from here on. The common
    // options come first, so their letters win over a subcommand's own -h or -q.
    std::vector<option_def> all = {{"help", 'h', 0}, {"quiet", 'q', 0}};
    all.insert(all.end(), defs.begin(), defs.end());
    // Long options return 256 + their index, so that optopt tells a known long option
    // (given a value it does not take) from an unknown one (0) and from a short one.
    std::vector<struct ::option> longs;
    // "-": positionals come back in order as code 1; ":": a missing value is told apart.
    std::string shorts = "-:";
    for (size_t i = 0; i < all.size(); ++i) {
        const option_def &d = all[i];
        // 256 lies above every char code, so one return value tells long options from short ones:
        // help is 256, quiet 257, the subcommand's first option 258. An option with several values
        // is declared like one with a single value; the rest are collected by hand below.
        longs.push_back(
            {d.name, d.values ? required_argument : no_argument, nullptr, int(256 + i)});
        if (d.short_name) {
            // A flag 'v' adds "v", an option 'j' with a value adds "j:".
            shorts += d.short_name;
            if (d.values) shorts += ':';
        }
    }
    // getopt_long finds the end of the table by this zeroed entry.
    longs.push_back({nullptr, 0, nullptr, 0});
    auto short_index = [&](int c) {
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].short_name == c) return i;
        // No match gives an index past the end, which all.at() below refuses with an exception
        // instead of reading beyond the list.
        return all.size();
    };

    // getopt_long wants a mutable argv with a program name in front.
    std::vector<std::string> storage;
    // argv will point into these strings, so storage must be complete before the first pointer is
    // taken and must not change afterwards.
    storage.reserve(args.size() + 1);
    storage.push_back("odq");
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : storage) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    int argc = int(storage.size());

    optind = 0;  // glibc: a full reset, forgetting any earlier argv
    // Keeps getopt from printing its own message; the usage_error thrown below is the report.
    opterr = 0;
    for (;;) {
        int before = optind;
        int c = getopt_long(argc, argv.data(), shorts.c_str(), longs.data(), nullptr);
        if (c == -1) break;
        // The element getopt just worked on: a long option is always whole, and a short
        // option's element is the one optind left (or the one before when it moved on).
        const char *element = argv[optind > before ? optind - 1 : before];
        if (c == 1) {
            positionals_.push_back(optarg);
            continue;
        }
        // '?' is an option getopt refused, ':' one whose value is missing; the leading ':' in
        // shorts is what separates the two.
        if (c == '?' || c == ':') {
            bool is_long = element && std::strncmp(element, "--", 2) == 0;
            std::string typed =
                is_long ? typed_long(element) : "-" + printable(std::string(1, char(optopt)));
            if (c == ':') throw usage_error(typed + ": missing value");
            // "--quiet=1" arrives here with optopt 257, the code of a known long option, while an
            // unknown long name leaves 0 and a short option its letter.
            if (optopt >= 256) throw usage_error(typed + ": takes no value");
            // getopt_long says '?' for an abbreviation of several options too.
            if (is_long) {
                // Repeats getopt's prefix search to list the candidates: for "--s=3" the prefix is
                // "s", and each long name that begins with it is a match. A unique abbreviation
                // was already accepted by getopt, so the message about ambiguity needs at least
                // two.
                std::string prefix = element + 2;
                prefix = prefix.substr(0, prefix.find('='));
                std::string matches;
                int count = 0;
                for (const option_def &d : all) {
                    if (prefix.empty() || std::strncmp(d.name, prefix.c_str(), prefix.size()))
                        continue;
                    matches += std::string(count++ ? ", " : "") + "--" + d.name;
                }
                if (count > 1)
                    throw usage_error("ambiguous option '" + typed + "' (" + matches + ")");
            }
            throw usage_error("unknown option '" + typed + "'");
        }
        // Undoes the 256 + index coding of long options; a short option's letter is searched for.
        size_t i = c >= 256 ? size_t(c - 256) : short_index(c);
        const option_def &d = all.at(i);
        option o;
        o.name = d.name;
        if (d.values) {
            o.values.push_back(optarg);
            // optarg was value 0, so counting starts at 1. Moving optind past each extra value
            // makes the next getopt_long call resume after them: in "--size 1 -2 3" the "-2" is
            // taken here and is never seen as an option.
            for (unsigned k = 1; k < d.values; ++k) {
                if (optind >= argc) {
                    std::string typed =
                        c >= 256 ? "--" + std::string(d.name) : "-" + std::string(1, d.short_name);
                    throw usage_error(typed + ": missing value");
                }
                o.values.push_back(argv[optind++]);
            }
        }
        if (o.name == "quiet") set_quiet(true);
        options_.push_back(std::move(o));
    }
    // After "--" getopt stops and leaves the rest unread; these follow the positionals already
    // collected, so the order typed is kept.
    for (int i = optind; i < argc; ++i) positionals_.push_back(argv[i]);
}

bool command_line::has(const std::string &name) const {
    for (const option &o : options_)
        if (o.name == name) return true;
    return false;
}

void unknown_choice(const std::string &option, const std::string &what, const std::string &value,
                    const std::vector<std::string> &choices) {
    std::string list;
    for (const std::string &c : choices) list += (list.empty() ? "" : ", ") + c;
    throw usage_error(option + ": unknown " + what + " '" + printable(value) + "' (" + list + ")");
}

void print_version() {
    // The library has no run-time version call: the header's version is the one it was
    // built against, and the shared object's name pins the ABI that goes with it.
    std::printf("odq %s (libodq %d.%d.%d)\n", ODQ_TOOL_VERSION, ODQ_VERSION_MAJOR,
                ODQ_VERSION_MINOR, ODQ_VERSION_PATCH);
}

// ---- Library calls ---------------------------------------------------------------------------

namespace {
// Guards the sink and its context as a pair, so that a logging thread cannot combine one sink with
// another's context.
std::mutex g_sink_mutex;
log_sink g_sink = nullptr;
void *g_sink_ctx = nullptr;

// Control bytes as \xNN, as the library's own line has them; the rest as it is, since the
// library already escaped what it quotes from a file.
std::string shown_report(const std::string &report) {
    std::string shown;
    // Reading the bytes as unsigned keeps those of UTF-8 text (0x80 and up) out of the "< 0x20"
    // test. A newline becomes the four characters \x0a.
    for (unsigned char c : report) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        shown += c < 0x20 || c == 0x7F ? std::string(hex) : std::string(1, char(c));
    }
    return shown;
}

void default_sink(void *, int level, const char *func, const char *message) {
    if (level < LOG_WARN || level >= LOG_FATAL) return;
    std::string text = message ? message : "";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // Built as "func: message" without trailing newlines, because it is compared with the
    // library's last error below and must have the same form.
    std::string report = std::string(func ? func : "") + ": " + text;
    // A failure's report is also the thread's last error, which check_library throws: it is
    // shown once, by main.
    std::string last = odq_last_error();
    while (!last.empty() && last.back() == '\n') last.pop_back();
    if (level == LOG_ERROR && last == report) return;
    std::fprintf(stderr, "odq: %s: %s\n", level == LOG_WARN ? "warning" : "error",
                 shown_report(report).c_str());
}
}  // namespace

void forward_log(void *, int level, const char *func, const char *message) {
    log_sink sink;
    void *ctx;
    {
        // The pair is copied under the lock and the sink called after its release, so a sink may
        // itself call set_log_sink without a deadlock. A call already under way can therefore
        // still use the old pair after set_log_sink has returned.
        std::lock_guard<std::mutex> lock(g_sink_mutex);
        sink = g_sink ? g_sink : default_sink;
        ctx = g_sink_ctx;
    }
    sink(ctx, level, func, message);
}

void set_log_sink(log_sink sink, void *ctx) {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    g_sink = sink;
    g_sink_ctx = sink ? ctx : nullptr;
}

void check_library() {
    // The last error belongs to the calling thread, so this has to run on the thread that made the
    // library call.
    const char *report = odq_last_error();
    if (!report[0]) return;
    // Copied before odq_clear_error, since the report is the library's own memory. Clearing before
    // the throw keeps the same error from being raised again by the next check.
    std::string text = report;
    odq_clear_error();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    throw library_failure(shown_report(text));
}

void take_positional(const std::string &arg, std::initializer_list<std::string *> slots) {
    // After "--" a name may start with a dash: command_line has already taken the options.
    for (std::string *slot : slots) {
        // An empty string marks a free slot, so the slots must start empty and fill from left to
        // right.
        if (slot->empty()) {
            *slot = arg;
            return;
        }
    }
    throw usage_error("unexpected argument '" + printable(arg) + "'");
}

int64_t parse_int(const std::string &text, const std::string &what, int64_t lo, int64_t hi) {
    const char *s = text.c_str();
    // Base 16 needs the prefix and at least one character after it: "0x1F" is 31, while "-0x10" is
    // read in base 10, stops at the 'x' and is refused. Base 10 is explicit otherwise, so "010" is
    // 10 and not octal 8.
    bool hex = text.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number look bad.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(s, &end, hex ? 16 : 10);
    // An empty text has *end at its terminator just like a fully read number, so it needs its own
    // test. Trailing characters, as in "12a", leave *end on the first one not read.
    if (text.empty() || *end != '\0' || errno == ERANGE || v < lo || v > hi)
        throw usage_error(what + ": invalid value '" + printable(text) +
                          "' (expected an integer from " + std::to_string(lo) + " to " +
                          std::to_string(hi) + ")");
    return v;
}

uint32_t parse_u32(const std::string &text, const std::string &what) {
    // The range passed to parse_int makes the narrowing cast lossless.
    return uint32_t(parse_int(text, what, 0, UINT32_MAX));
}

uint32_t parse_threads(const std::string &text, const std::string &what) {
    return uint32_t(parse_int(text, what, 0, 4096));
}

double parse_double(const std::string &text, const std::string &what) {
    errno = 0;
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // ERANGE also flags a result below the normal range (5e-324, 1e-400 -> 0), which is a
    // number all the same: only overflow is refused, with inf and nan.
    bool overflow = errno == ERANGE && std::fabs(v) == HUGE_VAL;
    // Infinity and NaN are spelled in ways strtod accepts, so isfinite has to refuse them
    // separately.
    if (text.empty() || *end != '\0' || overflow || !std::isfinite(v))
        throw usage_error(what + ": invalid number '" + printable(text) + "'");
    return v;
}

// ---- Primitive convention ------------------------------------------------------------------

bool primitive_info::numeric() const {
    // decode_primitive gives widths that are powers of two, so 8 to 64 means 8, 16, 32 or 64. A
    // 16-bit float is not numeric here. An unknown kind counts as unsigned and can pass, so
    // callers that care must also look at known_kind.
    if (!valid) return false;
    if (k == kind::floating) return bits == 32 || bits == 64;
    return bits >= 8 && bits <= 64;
}

std::string primitive_info::type_name() const {
    if (!numeric()) return "";
    char prefix = k == kind::floating ? 'f' : k == kind::signed_int ? 'i' : 'u';
    return prefix + std::to_string(bits);
}

primitive_info decode_primitive(uint32_t code) {
    primitive_info p;
    // For example 0x0314: low digit 4 gives 1 << 4 = 16 bits, the next digit 1 is signed, and the
    // upper byte gives 3 components, so three i16 values. Bits above the lower 16 are dropped.
    p.code = code & 0xFFFF;
    uint32_t log2_bits = p.code & 0xF;
    p.components = p.code >> 8;
    p.kind_bits = (p.code >> 4) & 0xF;
    // Log2 values 3 to 10 are widths of 8 to 1024 bits. Above 10 the width is set to 0, so sizes
    // must not be computed without checking valid first.
    p.valid = log2_bits >= 3 && log2_bits <= 10 && p.components > 0;
    p.bits = log2_bits <= 10 ? 1u << log2_bits : 0;
    p.known_kind = p.kind_bits <= 2;
    // Kinds the tool does not know are read as unsigned integers.
    p.k = p.kind_bits == 1   ? kind::signed_int
          : p.kind_bits == 2 ? kind::floating
                             : kind::unsigned_int;
    return p;
}

uint32_t make_primitive(kind k, uint32_t bits, uint32_t components) {
    // Finds the smallest power of two that holds bits: 32 gives 5, so one f32 component becomes 1
    // << 8 | 2 << 4 | 5 = 0x125. A width that is no power of two would be rounded up.
    uint32_t log2_bits = 0;
    while ((1u << log2_bits) < bits) ++log2_bits;
    return components << 8 | uint32_t(k) << 4 | log2_bits;
}

bool parse_type_name(const std::string &name, kind *k, uint32_t *bits) {
    static const struct {
        const char *name;
        kind k;
        uint32_t bits;
    } types[] = {{"u8", kind::unsigned_int, 8},   {"i8", kind::signed_int, 8},
                 {"u16", kind::unsigned_int, 16}, {"i16", kind::signed_int, 16},
                 {"u32", kind::unsigned_int, 32}, {"i32", kind::signed_int, 32},
                 {"u64", kind::unsigned_int, 64}, {"i64", kind::signed_int, 64},
                 {"f32", kind::floating, 32},     {"f64", kind::floating, 64}};
    // The outputs are written on a match alone; after false they hold what the caller put there.
    for (const auto &t : types) {
        if (name == t.name) {
            *k = t.k;
            *bits = t.bits;
            return true;
        }
    }
    return false;
}

double component_value(const uint8_t *voxels, uint64_t index, const primitive_info &p) {
    // The index counts components, not voxels: with 3 components, component 1 of voxel 10 is index
    // 31. Callers must have checked numeric(), since the switch below takes any width other than
    // 8, 16 or 32 as 64.
    const uint8_t *at = voxels + index * (p.bits / 8);
    // Components are little-endian, as on every host the tool is built for.
    switch (p.bits) {
        case 8:
            return p.k == kind::signed_int ? double(int8_t(*at)) : double(*at);
        case 16: {
            uint16_t v;
            // memcpy instead of a cast, because the address need not be aligned for the wider
            // type.
            std::memcpy(&v, at, 2);
            return p.k == kind::signed_int ? double(int16_t(v)) : double(v);
        }
        case 32: {
            uint32_t v;
            std::memcpy(&v, at, 4);
            if (p.k == kind::floating) {
                float f;
                std::memcpy(&f, &v, 4);
                return f;
            }
            return p.k == kind::signed_int ? double(int32_t(v)) : double(v);
        }
        default: {
            uint64_t v;
            std::memcpy(&v, at, 8);
            if (p.k == kind::floating) {
                double f;
                std::memcpy(&f, &v, 8);
                return f;
            }
            // A double holds integers exactly up to 2^53; larger 64-bit values are rounded here,
            // so code that needs every bit must read them another way.
            return p.k == kind::signed_int ? double(int64_t(v)) : double(v);
        }
    }
}

// ---- Memory and files ------------------------------------------------------------------------

heap_bytes allocate(uint64_t nbytes, const std::string &what) {
    // calloc may return null for zero bytes, which would look like exhausted memory, so at least
    // one byte is requested. The comparison with SIZE_MAX keeps the cast from cutting the size
    // short.
    void *p = nbytes <= SIZE_MAX ? std::calloc(size_t(nbytes ? nbytes : 1), 1) : nullptr;
    if (!p) throw failure("out of memory for " + what + " (" + human_bytes(double(nbytes)) + ")");
    return heap_bytes(static_cast<uint8_t *>(p));
}

namespace {
std::string input_name(const std::string &path) {
    return path == "-" ? "standard input" : printable(path);
}

// An open input, refused when it is a directory.
int open_input_fd(const std::string &path, struct stat *st) {
    // Descriptor 0 belongs to the process, which is why the closes of this descriptor are guarded
    // by fd != 0.
    int fd = path == "-" ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw io_failure("open", path);
    if (fstat(fd, st) != 0) {
        // The message is built before close(), which may change errno.
        failure f = io_failure("read", path);
        if (fd != 0) close(fd);
        throw f;
    }
    // Opening a directory for reading succeeds, so without this test the error would come later,
    // from the first read.
    if (S_ISDIR(st->st_mode)) {
        if (fd != 0) close(fd);
        throw failure("cannot read " + printable(path) + ": it is a directory");
    }
    return fd;
}
}  // namespace

namespace {

// A read-only stream over bytes in memory that behaves as a file would: a seek past the end
// succeeds and the next read finds nothing, so the library reports a damaged file the same
// way whether it came from a disk or a pipe (fmemopen refuses such a seek).
struct memory_file {
    // Borrowed, not owned: closing the stream frees this struct but not the bytes.
    const uint8_t *data;
    size_t size;
    uint64_t pos = 0;

    static ssize_t read(void *cookie, char *buf, size_t n) {
        auto *m = static_cast<memory_file *>(cookie);
        // A seek may have put pos beyond size; without this test size - pos would wrap around to a
        // huge count. Returning 0 means end of file.
        if (m->pos >= m->size) return 0;
        size_t k = std::min(n, size_t(m->size - m->pos));
        std::memcpy(buf, m->data + m->pos, k);
        m->pos += k;
        return ssize_t(k);
    }
    static int seek(void *cookie, off64_t *offset, int whence) {
        auto *m = static_cast<memory_file *>(cookie);
        int64_t base = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? int64_t(m->pos)
                                            : int64_t(m->size);
        int64_t to = 0;
        // With 100 bytes, SEEK_END and -12 go to 88, and SEEK_SET with 200 succeeds as well. A
        // negative or overflowing target fails and leaves pos where it was.
        if (__builtin_add_overflow(base, int64_t(*offset), &to) || to < 0) {
            errno = EINVAL;
            return -1;
        }
        // fopencookie expects the resulting position back through offset, which stdio uses for its
        // own bookkeeping.
        m->pos = uint64_t(to);
        *offset = to;
        return 0;
    }
    static int close(void *cookie) {
        delete static_cast<memory_file *>(cookie);
        return 0;
    }
};

}  // namespace

FILE *open_memory_stream(const uint8_t *data, size_t size) {
    auto *m = new memory_file{data, size};
    cookie_io_functions_t io = {&memory_file::read, nullptr, &memory_file::seek,
                                &memory_file::close};
    FILE *f = fopencookie(m, "rb", io);
    if (!f) {
        // Without a stream nothing will call the close callback, so the struct is freed by hand.
        delete m;
        throw failure("cannot read the input from memory");
    }
    return f;
}

reader::reader(const std::string &path) {
    struct stat st;
    int fd = open_input_fd(path, &st);
    // The library seeks: a pipe, a FIFO or a terminal is read into memory first.
    if (path == "-" || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        if (fd != 0) close(fd);
        // Standard input comes this way even when it is redirected from a regular file. The member
        // keeps the bytes alive as long as the stream that reads them.
        bytes.reset(new file_bytes(path));
        file = open_memory_stream(bytes->data(), bytes->size());
    } else {
        file = fdopen(fd, "rb");
        if (!file) {
            failure f = io_failure("open", path);
            close(fd);
            throw f;
        }
    }
    inst = odq_create_reader();
    if (!inst) {
        // A constructor that throws does not run its destructor, so the stream is closed here.
        // check_library throws the library's own reason if there is one; the general message
        // covers the case without.
        std::fclose(file);
        check_library();
        throw failure("cannot create a reader");
    }
    odq_set_io(inst, file);
}

reader::~reader() {
    if (inst) {
        // Let the stream go before the instance, so that it is closed here, once, whatever
        // odq_destroy does with a bound stream; the bytes behind it outlive it.
        odq_set_io(inst, nullptr);
        odq_destroy(&inst);
        std::fclose(file);
    }
    // Drops whatever error this reader left behind, so that the next check_library does not blame
    // another call for it.
    odq_clear_error();
}

uint64_t description::slice_nbytes() const {
    if (!primitive.valid) return 0;
    // Widened to 64 bits before the first multiplication, so the product is not cut to 32 bits:
    // 512 x 512 voxels of one u16 component give 524288 bytes a slice.
    return uint64_t(resolution[0]) * resolution[1] * (primitive.bits / 8) * primitive.components;
}

uint64_t description::voxels_nbytes() const { return slice_nbytes() * resolution[2]; }

description describe(odq_instance *inst) {
    // odq_read_info must have run on inst. The sizes entries receive pointers from the library,
    // not copies of the arrays.
    description d;
    uint32_t primitive = 0;
    odq_get_volumetric_format(inst, &d.resolution[0], &d.resolution[1], &d.resolution[2],
                              &primitive, &d.extra);
    d.primitive = decode_primitive(primitive);
    d.compression = odq_get_compression(inst);
    d.grid_type = odq_get_grid_type(inst);
    d.grid_unit = odq_get_grid_unit(inst);
    odq_get_grid_origin(inst, &d.origin[0], &d.origin[1], &d.origin[2]);
    odq_get_voxel_dims_v(inst, &d.counts[0], &d.counts[1], &d.counts[2], &d.sizes[0], &d.sizes[1],
                         &d.sizes[2]);
    return d;
}

namespace {
// What makes the voxels of a described volume unreadable, before any buffer is taken.
void check_decodable(const description &d) {
    // The order decides the message: an invalid primitive also makes voxels_nbytes() 0, so it has
    // to be tested before the empty volume.
    if (d.compression != ODQ_COMPRESSION_LZMA && d.compression != ODQ_COMPRESSION_LZ4)
        throw failure("unknown compression code " + std::to_string(d.compression) +
                      ": the voxels cannot be decoded");
    if (!d.primitive.valid) throw failure("invalid primitive: the voxels have no size");
    if (d.voxels_nbytes() == 0) throw failure("the volume has no voxels");
}
}  // namespace

heap_bytes read_voxels(odq_instance *inst, const description &d) {
    check_decodable(d);
    heap_bytes voxels = allocate(d.voxels_nbytes(), "the voxels");
    odq_read_voxels_to(inst, voxels.get());
    // When this throws, the buffer is released by its heap_bytes owner.
    check_library();
    return voxels;
}

heap_bytes read_slab(odq_instance *inst, const description &d, uint32_t z_begin, uint32_t z_count) {
    check_decodable(d);
    // slice_nbytes() is 64-bit, so the product with z_count is too; only the requested slices are
    // allocated.
    heap_bytes voxels = allocate(d.slice_nbytes() * z_count, "the slices");
    odq_read_slab(inst, z_begin, z_count, voxels.get());
    check_library();
    return voxels;
}

file_bytes::file_bytes(const std::string &path) {
    struct stat st;
    int fd = open_input_fd(path, &st);
    // The destructor does not run for a constructor that throws, so each error exit closes the
    // descriptor through this. The failure is an argument and thus built before close() can alter
    // errno.
    auto fail = [&](const failure &f) {
        if (fd != 0) close(fd);
        throw f;
    };
    if (S_ISREG(st.st_mode)) {
        // Exactly the size seen: a file that shrinks meanwhile is refused, one that grows is
        // read as it was.
        if (uint64_t(st.st_size) > SIZE_MAX) fail(failure(input_name(path) + " is too large"));
        copy_.resize(size_t(st.st_size));
        size_t have = 0;
        // One read may return less than asked, so reading goes on until the size seen is reached;
        // a signal (EINTR) just repeats the call.
        while (have < copy_.size()) {
            ssize_t n = read(fd, copy_.data() + have, copy_.size() - have);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail(io_failure("read", path));
            if (n == 0) fail(failure(input_name(path) + " changed while it was read"));
            have += size_t(n);
        }
    } else {
        static const char signature[12] = "\x83ODQ FORMAT";  // its NUL included
        uint8_t buf[65536];
        bool checked = false;
        for (;;) {
            // The signature is checked on its own first read, before anything else arrives.
            size_t want = checked ? sizeof buf : sizeof signature - copy_.size();
            // If a pipe delivers 5 bytes first, the next read asks for the remaining 7, so the 12
            // bytes are judged before any more are taken.
            ssize_t n = read(fd, buf, want);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail(io_failure("read", path));
            // An input that ends before 12 bytes leaves the loop unchecked and is kept as it came.
            if (n == 0) break;
            copy_.insert(copy_.end(), buf, buf + n);
            if (!checked && copy_.size() >= sizeof signature) {
                if (std::memcmp(copy_.data(), signature, sizeof signature) != 0)
                    fail(failure(input_name(path) +
                                 ": not an ODQ file (the signature does not match); not read "
                                 "further"));
                checked = true;
            }
            // Tested after every chunk, so memory use passes the limit by at most one 64 KiB
            // buffer.
            if (copy_.size() > k_max_odq_nbytes)
                fail(failure(input_name(path) + " holds more than any .odq file can (" +
                             human_bytes(double(k_max_odq_nbytes)) + "); not read further"));
        }
    }
    if (fd != 0) close(fd);
    // Taken once copy_ has its final size, because growing the vector may move its bytes.
    data_ = copy_.data();
    size_ = copy_.size();
}

file_bytes::~file_bytes() = default;

void refuse_repeated_inputs(const std::vector<std::string> &inputs) {
    struct seen {
        std::string name;
        dev_t dev;
        ino_t ino;
    };
    std::vector<seen> pipes;
    bool stdin_named = false;
    for (const std::string &path : inputs) {
        if (path == "-") {
            if (stdin_named)
                throw usage_error("'-' given twice: standard input can be read only once");
            stdin_named = true;
        }
        struct stat st;
        // A name that cannot be examined is passed over here and left for the later open to
        // report. fstat on descriptor 0 gives "-" the identity of its pipe, so "-" and
        // "/dev/stdin" are recognized as the same one.
        if ((path == "-" ? fstat(0, &st) : stat(path.c_str(), &st)) != 0) continue;
        // Anything else can be opened and read again.
        if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) continue;
        for (const seen &s : pipes)
            if (s.dev == st.st_dev && s.ino == st.st_ino)
                throw usage_error("'" + printable(path) + "': the same pipe as '" +
                                  printable(s.name) + "', which can be read only once");
        pipes.push_back({path, st.st_dev, st.st_ino});
    }
}

FILE *open_output(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) throw io_failure("write", path);
    return f;
}

void write_all(FILE *f, const void *data, size_t nbytes, const std::string &path) {
    // With nbytes 0 fwrite is not called, so an empty buffer may come with a null pointer.
    if (nbytes && std::fwrite(data, 1, nbytes, f) != nbytes) throw io_failure("write", path);
}

void close_output(FILE *f, const std::string &path) {
    // The error flag is read before fclose, which ends the stream's life. fclose stands first in
    // the test below so that the stream is closed even after an earlier error; it also flushes, so
    // a full disk may show up there.
    bool bad = std::ferror(f) != 0;
    if (std::fclose(f) != 0 || bad) throw io_failure("write", path);
}

std::string human_bytes(double nbytes) {
    static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // 1536 becomes "1.5 KiB". Division stops at TiB, the last unit, so larger sizes just get a
    // larger number.
    while (nbytes >= 1024 && unit < 4) {
        nbytes /= 1024;
        ++unit;
    }
    char text[64];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%.0f B", nbytes);
    else
        std::snprintf(text, sizeof text, "%.1f %s", nbytes, units[unit]);
    return text;
}

std::string extension_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a folder: "a.b/c" has no extension. "scan.nii.gz"
    // yields ".gz", the last part alone.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return ext;
}

// ---- Progress ----------------------------------------------------------------------------------

struct progress::spinner {
    // Guards stop and is what the thread waits with; done and total are atomic so that update()
    // need not take it.
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
    // The latest figures; total 0 until some came.
    std::atomic<uint64_t> done{0};
    std::atomic<uint64_t> total{0};
};

namespace {
void progress_callback(void *ctx, uint64_t done, uint64_t total) {
    static_cast<progress *>(ctx)->update(done, total);
}

// "42% 1.3 s left" once there is a rate to go by, else the spinner.
void draw(const std::string &what, int tick, double elapsed, uint64_t done, uint64_t total) {
    static const char marks[] = "|/-\\";
    // done and total are stored one after the other, so a new done may be seen with an old total;
    // the clamp keeps the fraction at 1 or below.
    double fraction = total ? double(std::min(done, total)) / double(total) : 0;
    if (total && (fraction >= 0.01 || elapsed >= 0.5)) {
        std::fprintf(stderr, "\r%s  %3.0f%%", what.c_str(), 100 * fraction);
        // The estimate assumes a steady rate: 42% after 2.0 s gives 2.0 * 0.58 / 0.42, shown as
        // 2.8 s. Zero is excluded as a divisor, and at 1 nothing is left.
        if (fraction > 0 && fraction < 1)
            std::fprintf(stderr, " %.1f s left", elapsed * (1 - fraction) / fraction);
        // Erases to the end of the line, so a shorter text leaves no remains of the longer one
        // before it.
        std::fprintf(stderr, "\x1b[K");
    } else {
        std::fprintf(stderr, "\r%s %c %.1f s\x1b[K", what.c_str(), marks[tick & 3], elapsed);
    }
    std::fflush(stderr);
}
}  // namespace

progress::progress(const std::string &what) : start_(std::chrono::steady_clock::now()) {
    // Without a spinner update() and stop_spinner() do nothing, while done() still measures time
    // from start_.
    if (quiet() || !isatty(2)) return;
    spinner_.reset(new spinner);
    spinner *s = spinner_.get();
    auto start = start_;
    // The thread gets copies and the raw spinner pointer, not this; the pointer stays valid
    // because stop_spinner joins the thread before freeing the spinner.
    s->thread = std::thread([s, what, start] {
        std::unique_lock<std::mutex> lock(s->mutex);
        for (int tick = 0; !s->stop; ++tick) {
            double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            draw(what, tick, elapsed, s->done, s->total);
            // Releases the mutex while waiting, which is when stop can be set. A notify ends the
            // wait early; any other wake-up just redraws.
            s->wake.wait_for(lock, std::chrono::milliseconds(100));
        }
        std::fprintf(stderr, "\r\x1b[K");
        std::fflush(stderr);
    });
}

progress::~progress() { stop_spinner(); }

void progress::update(uint64_t done, uint64_t total) {
    spinner *s = spinner_.get();
    if (!s) return;
    s->done = done;
    s->total = total;
}

void progress::watch(odq_instance *inst) {
    // The library keeps this as the callback's context, so the object must stay in place while it
    // is watched.
    odq_set_progress_fn(inst, progress_callback, this);
    watched_ = inst;
}

void progress::stop_spinner() {
    // Makes a second call harmless, as when the destructor runs after done().
    if (!spinner_) return;
    {
        // The lock ends with this block: the thread must take the mutex again to leave its wait,
        // so joining while holding it would hang.
        std::lock_guard<std::mutex> lock(spinner_->mutex);
        spinner_->stop = true;
    }
    spinner_->wake.notify_one();
    spinner_->thread.join();
    spinner_.reset();
}

void progress::done(const std::string &verb, uint64_t nbytes, const std::string &detail) {
    // Measured before the spinner is stopped, so the wait for its thread is not counted as work.
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // The thread has to clear its line and end before the summary is printed, or the two would mix
    // on stderr.
    stop_spinner();
    if (watched_) odq_set_progress_fn(watched_, nullptr, nullptr);
    watched_ = nullptr;
    if (quiet()) return;
    // The floor of one microsecond avoids dividing by zero when the clock shows no time passed.
    double rate = double(nbytes) / std::max(elapsed, 1e-6);
    std::fprintf(stderr, "%s %s in %.2f s (%s/s)%s\n", verb.c_str(),
                 human_bytes(double(nbytes)).c_str(), elapsed, human_bytes(rate).c_str(),
                 detail.c_str());
}

}  // namespace odqcli
