#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    return failure(std::string("cannot ") + verb + " " + printable(path) + ": " + why);
}
}  // namespace

const std::string &arg_cursor::value(const std::string &option) {
    if (done()) throw usage_error(option + ": missing value");
    return next();
}

bool is_help(const std::string &arg) { return arg == "--help" || arg == "-h"; }

void take_positional(const std::string &arg, std::initializer_list<std::string *> slots) {
    if (arg.size() > 1 && arg[0] == '-')
        throw usage_error("unknown option '" + printable(arg) + "'");
    for (std::string *slot : slots) {
        if (slot->empty()) {
            *slot = arg;
            return;
        }
    }
    throw usage_error("unexpected argument '" + printable(arg) + "'");
}

int64_t parse_int(const std::string &text, const std::string &what, int64_t lo, int64_t hi) {
    const char *s = text.c_str();
    bool hex = text.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(s, &end, hex ? 16 : 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || v < lo || v > hi)
        throw usage_error(what + ": invalid value '" + printable(text) +
                          "' (expected an integer from " + std::to_string(lo) + " to " +
                          std::to_string(hi) + ")");
    return v;
}

uint32_t parse_u32(const std::string &text, const std::string &what) {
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
    if (text.empty() || *end != '\0' || overflow || !std::isfinite(v))
        throw usage_error(what + ": invalid number '" + printable(text) + "'");
    return v;
}

// ---- Primitive convention ------------------------------------------------------------------

bool primitive_info::numeric() const {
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
    p.code = code & 0xFFFF;
    uint32_t log2_bits = p.code & 0xF;
    p.components = p.code >> 8;
    p.kind_bits = (p.code >> 4) & 0xF;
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
    const uint8_t *at = voxels + index * (p.bits / 8);
    // Components are little-endian, as on every host the tool is built for.
    switch (p.bits) {
        case 8:
            return p.k == kind::signed_int ? double(int8_t(*at)) : double(*at);
        case 16: {
            uint16_t v;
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
            return p.k == kind::signed_int ? double(int64_t(v)) : double(v);
        }
    }
}

// ---- Memory and files ------------------------------------------------------------------------

heap_bytes allocate(uint64_t nbytes, const std::string &what) {
    void *p = nbytes <= SIZE_MAX ? std::calloc(size_t(nbytes ? nbytes : 1), 1) : nullptr;
    if (!p) throw failure("out of memory for " + what + " (" + human_bytes(double(nbytes)) + ")");
    return heap_bytes(static_cast<uint8_t *>(p));
}

namespace {
FILE *open_input(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) throw io_failure("open", path);
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        throw failure("cannot read " + printable(path) + ": it is a directory");
    }
    return f;
}
}  // namespace

reader::reader(const std::string &path) {
    FILE *f = open_input(path);
    inst = odq_create_reader();
    odq_set_io(inst, f);
}

uint64_t description::slice_nbytes() const {
    if (!primitive.valid) return 0;
    return uint64_t(resolution[0]) * resolution[1] * (primitive.bits / 8) * primitive.components;
}

uint64_t description::voxels_nbytes() const { return slice_nbytes() * resolution[2]; }

description describe(odq_instance *inst) {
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
    return voxels;
}

heap_bytes read_slab(odq_instance *inst, const description &d, uint32_t z_begin, uint32_t z_count) {
    check_decodable(d);
    heap_bytes voxels = allocate(d.slice_nbytes() * z_count, "the slices");
    odq_read_slab(inst, z_begin, z_count, voxels.get());
    return voxels;
}

file_bytes::file_bytes(const std::string &path) {
    FILE *f = open_input(path);
    int fd = fileno(f);
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        void *p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (p != MAP_FAILED) {
            data_ = static_cast<const uint8_t *>(p);
            size_ = size_t(st.st_size);
            mapped_ = true;
            std::fclose(f);
            return;
        }
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) copy_.insert(copy_.end(), buf, buf + n);
    bool bad = std::ferror(f);
    std::fclose(f);
    if (bad) throw io_failure("read", path);
    data_ = copy_.data();
    size_ = copy_.size();
}

file_bytes::~file_bytes() {
    if (mapped_) munmap(const_cast<uint8_t *>(data_), size_);
}

FILE *open_output(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) throw io_failure("write", path);
    return f;
}

void write_all(FILE *f, const void *data, size_t nbytes, const std::string &path) {
    if (nbytes && std::fwrite(data, 1, nbytes, f) != nbytes) throw io_failure("write", path);
}

void close_output(FILE *f, const std::string &path) {
    bool bad = std::ferror(f) != 0;
    if (std::fclose(f) != 0 || bad) throw io_failure("write", path);
}

std::string human_bytes(double nbytes) {
    static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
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
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return ext;
}

// ---- Progress ----------------------------------------------------------------------------------

struct progress::spinner {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
};

progress::progress(const std::string &what) : start_(std::chrono::steady_clock::now()) {
    if (!isatty(2)) return;
    spinner_.reset(new spinner);
    spinner *s = spinner_.get();
    auto start = start_;
    s->thread = std::thread([s, what, start] {
        static const char marks[] = "|/-\\";
        std::unique_lock<std::mutex> lock(s->mutex);
        for (int tick = 0; !s->stop; ++tick) {
            double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::fprintf(stderr, "\r%s %c %.1f s", what.c_str(), marks[tick & 3], elapsed);
            std::fflush(stderr);
            s->wake.wait_for(lock, std::chrono::milliseconds(100));
        }
        std::fprintf(stderr, "\r\x1b[K");
        std::fflush(stderr);
    });
}

progress::~progress() { stop_spinner(); }

void progress::stop_spinner() {
    if (!spinner_) return;
    {
        std::lock_guard<std::mutex> lock(spinner_->mutex);
        spinner_->stop = true;
    }
    spinner_->wake.notify_one();
    spinner_->thread.join();
    spinner_.reset();
}

void progress::done(const std::string &verb, uint64_t nbytes, const std::string &detail) {
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    stop_spinner();
    double rate = double(nbytes) / std::max(elapsed, 1e-6);
    std::fprintf(stderr, "%s %s in %.2f s (%s/s)%s\n", verb.c_str(),
                 human_bytes(double(nbytes)).c_str(), elapsed, human_bytes(rate).c_str(),
                 detail.c_str());
}

}  // namespace odqcli
