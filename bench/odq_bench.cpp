// odq_bench: what the library costs next to the bare codec calls it makes, on the same
// buffers in the same run, and how that grows with the volume.
//
//   odq_bench [--large] [--threads] [--slab] [--smoke] [--reps N] [--sizes 64,256,...]
//
// Every library operation is timed whole (create, bind, write or read, destroy), the bare
// codec call with the steps no implementation can skip: allocating the output, reading the
// payload, its CRC, the decode. Repetitions of one case are interleaved, so drift on a busy
// machine hits both sides alike. Results are checked once, before the timed repetitions.
// Peak memory comes from a fresh child process per operation (VmHWM, reset after the input
// volume has been built), so the parent's buffers do not count.
#include <odq.h>

#include <fcntl.h>
#include <lz4.h>
#include <lz4hc.h>
#include <lzma.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <ftw.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "phantom.h"

namespace {

using bench::die;
using bench::mbps;
using bench::median;
using bench::now_s;

// ---- Small helpers -----------------------------------------------------------------------

struct heap_buf {
    // Owned malloc block and its length in bytes. A default-constructed or moved-from buffer holds
    // null and 0, and since free accepts null the destructor needs no test. Copying is deleted
    // because two owners would free the same block twice.
    uint8_t *p = nullptr;
    size_t n = 0;
    heap_buf() = default;
    // A size of 0 still asks malloc for one byte, so a null result can only mean failure and p is
    // non-null after this constructor. The bytes are not initialised and their pages may not be
    // mapped yet. Whoever writes them first pays the page faults, which the fresh-buffer timings
    // mean to include.
    explicit heap_buf(size_t size)
        : p(static_cast<uint8_t *>(std::malloc(size ? size : 1))), n(size) {
        if (!p) die("out of memory (%zu bytes)", size);
    }
    heap_buf(const heap_buf &) = delete;
    heap_buf &operator=(const heap_buf &) = delete;
    heap_buf(heap_buf &&o) noexcept : p(o.p), n(o.n) {
        o.p = nullptr;
        o.n = 0;
    }
    // Swapping hands the old block to the right-hand side, whose destructor frees it. Assigning a
    // temporary therefore releases the old block within that same statement, which bare_read
    // relies on to keep the release of its payload inside the timed span.
    heap_buf &operator=(heap_buf &&o) noexcept {
        std::swap(p, o.p);
        std::swap(n, o.n);
        return *this;
    }
    ~heap_buf() { std::free(p); }
};

// Touches every page so that a reused buffer costs no page faults in the timed loop.
void prefault(heap_buf &b) { std::memset(b.p, 0, b.n); }

// Each byte is widened to uint32_t before its shift; a plain p[3] << 24 would be done in int and
// could reach the sign bit. The bytes 10 02 00 00 (hex) give 0x210, which is 528, on a host of
// either byte order.
uint32_t load_u32le(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Returns the number after "field:" in the process's status, in KiB, or -1 if the file cannot be
// opened or the field is absent. Testing for the colon right behind the name stops a longer field
// with the same beginning from matching. atol skips the blanks and stops at the unit.
long status_kib(const char *field) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    size_t len = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, len) == 0 && line[len] == ':')
            kib = std::atol(line + len + 1);
    std::fclose(f);
    return kib;
}

// The synthetic volumes come from phantom.h.
using phantom::k_kinds;
using phantom::volume_kind;

// Ends the run on an unknown name, so callers can use the reference without a test. They keep its
// address in volume_case, so the entry has to outlive the cases built on it.
const volume_kind &kind_named(const char *name) {
    const volume_kind *k = phantom::find_kind(name);
    if (!k) die("unknown volume %s", name);
    return *k;
}

// Widening n first makes the whole product size_t: 512^3 voxels of 2 bytes are 268435456 bytes,
// and larger volumes would pass 32 bits. The buffer arrives uninitialised, so fill is relied on to
// write every voxel.
heap_buf make_volume(const volume_kind &kind, uint32_t n) {
    heap_buf v(size_t(n) * n * n * kind.voxel_bytes);
    kind.fill(v.p, n);
    return v;
}

// ---- Bare codec calls -----------------------------------------------------------------------

const char *codec_name(int codec) { return codec == ODQ_COMPRESSION_LZ4 ? "LZ4" : "LZMA2"; }

size_t encode_bound(int codec, size_t n) {
    return codec == ODQ_COMPRESSION_LZ4 ? size_t(LZ4_compressBound(int(n)))
                                        : lzma_stream_buffer_bound(n);
}

// One bare encode into a fresh buffer, as any writer needs one; returns the payload size.
size_t bare_encode(int codec, const uint8_t *src, size_t n, heap_buf *out) {
    // Allocated inside the function so that a caller timing it also pays for the allocation and
    // the page faults. With a null out the block is freed on return, and that release falls within
    // the timing too.
    heap_buf dst(encode_bound(codec, n));
    size_t size = 0;
    if (codec == ODQ_COMPRESSION_LZ4) {
        int r = LZ4_compress_HC(reinterpret_cast<const char *>(src),
                                reinterpret_cast<char *>(dst.p), int(n), int(dst.n), 3);
        if (r <= 0) die("LZ4_compress_HC failed");
        size = size_t(r);
    } else {
        // size is the encoder's output position: it has to start at 0 and ends as the payload
        // length. A raw encode stores no filter description, so bare_decode must pass the same
        // default filters to read the result.
        lzma_ret r = lzma_raw_buffer_encode(get_lzma_default_filters(), nullptr, src, n, dst.p,
                                            &size, dst.n);
        if (r != LZMA_OK) die("lzma_raw_buffer_encode failed: %d", int(r));
    }
    // The buffer handed over keeps its full worst-case capacity in n. Only the returned size tells
    // how many of its bytes are payload.
    if (out) *out = std::move(dst);
    return size;
}

// Decodes the whole payload in one call into dst, which must have room for n bytes. Producing
// fewer than n bytes ends the run just as a decoder error does, because a timing of a partial
// decode would mean nothing.
void bare_decode(int codec, const uint8_t *payload, size_t size, uint8_t *dst, size_t n) {
    if (codec == ODQ_COMPRESSION_LZ4) {
        int r = LZ4_decompress_safe(reinterpret_cast<const char *>(payload),
                                    reinterpret_cast<char *>(dst), int(size), int(n));
        if (r < 0 || size_t(r) != n) die("LZ4_decompress_safe gave %d", r);
    } else {
        // Both positions are advanced by the decoder and have to start at 0. LZMA_OK says that the
        // stream reached its end, not that it filled dst, hence the separate test of out_pos.
        size_t in_pos = 0, out_pos = 0;
        lzma_ret r = lzma_raw_buffer_decode(get_lzma_default_filters(), nullptr, payload, &in_pos,
                                            size, dst, &out_pos, n);
        if (r != LZMA_OK || out_pos != n) die("lzma_raw_buffer_decode failed: %d", int(r));
    }
}

// ---- Library operations ---------------------------------------------------------------------

struct volume_case {
    // One cell of the benchmark: a cube of n voxels a side, of a given kind, under a given codec.
    // kind is borrowed, so a case can be copied freely but must not outlive the table entry it
    // points to.
    const volume_kind *kind;
    uint32_t n;
    int codec;
    size_t nbytes() const { return size_t(n) * n * n * kind->voxel_bytes; }
};

// Writes one file; stream is used when non-null, else path. Timed whole, from creating the
// writer to destroying it (which closes the stream).
void lib_write(const volume_case &c, const uint8_t *src, const char *path, FILE *stream,
               uint32_t threads) {
    // The return values of these calls are not looked at here. The sections that time this
    // function read the file back and compare it with src, and that comparison is what shows that
    // the write worked.
    odq_instance *w = odq_create_writer();
    if (stream)
        odq_set_io(w, stream);
    else
        odq_set_file(w, path);
    odq_set_volumetric_format(w, c.n, c.n, c.n, c.kind->primitive, 0);
    odq_set_compression(w, c.codec);
    odq_set_regular_grid(w, 0.5f, 0.5f, 0.625f);
    odq_set_grid_origin(w, -80.0f, -80.0f, -100.0f);
    odq_set_text(w, 0x0D01, "synthetic benchmark volume");
    odq_set_threads(w, threads);
    odq_set_voxels(w, src);
    odq_write_odq(w);
    odq_destroy(&w);
}

// The caller owns the returned instance and must pass it to odq_destroy. A null file after
// odq_set_file is taken as a failed open and ends the run, so the read helpers go on without a
// test of their own.
odq_instance *open_reader(const char *path) {
    odq_instance *r = odq_create_reader();
    odq_set_file(r, path);
    if (!r->file) die("cannot open %s", path);
    return r;
}

// The usual two-step read: the description, then the voxels into the caller's buffer.
void lib_read_to(const char *path, uint8_t *dst, size_t capacity, uint32_t threads = 1) {
    odq_instance *r = open_reader(path);
    odq_set_threads(r, threads);
    odq_read_info(r);
    // The byte count comes from the description just read, so this test has to stand between the
    // two reads. It is what keeps a file larger than expected from being read into a dst that is
    // too small.
    if (odq_eval_voxels_nbytes(r) > capacity) die("volume larger than the buffer");
    odq_read_voxels_to(r, dst);
    odq_destroy(&r);
}

void lib_read_info(const char *path) {
    odq_instance *r = open_reader(path);
    odq_read_info(r);
    odq_destroy(&r);
}

// Where the DATA payload lies in a file: offset, size and stored crc.
struct data_chunk {
    // The offset counts from the start of the file to the first payload byte, past the chunk's own
    // header. -1 means that no DATA chunk has been found, which find_data turns into an error
    // before returning.
    long long offset = -1;
    uint32_t size = 0;
    uint32_t crc = 0;
};

data_chunk find_data(const char *path) {
    FILE *f = std::fopen(path, "rb");
    if (!f) die("cannot open %s", path);
    data_chunk d;
    // The walk starts at the first chunk, 12 bytes in. A chunk is a little-endian size, a
    // four-byte type, the payload and a four-byte crc. With a DATA chunk of 100 bytes at 12, the
    // payload starts at 20, the crc lies at 120 and the next chunk begins at 124.
    long long pos = 12;
    uint8_t header[8];
    while (fseeko(f, pos, SEEK_SET) == 0 && std::fread(header, 1, 8, f) == 8) {
        uint32_t size = load_u32le(header);
        if (std::memcmp(header + 4, "VEND", 4) == 0) break;
        if (std::memcmp(header + 4, "DATA", 4) == 0) {
            uint8_t crc[4];
            d.offset = pos + 8;
            d.size = size;
            // This moves the stream past the payload to the crc. The loop seeks to an absolute
            // position before each header, so it does not matter where these reads leave the
            // stream.
            if (fseeko(f, pos + 8 + size, SEEK_SET) != 0 || std::fread(crc, 1, 4, f) != 4)
                die("short file");
            d.crc = load_u32le(crc);
        }
        // The size is widened before the addition: near 4 GiB, 12 + size would wrap in 32 bits and
        // send the walk backwards through the file.
        pos += 12 + (long long)size;
    }
    std::fclose(f);
    if (d.offset < 0) die("no DATA chunk in %s", path);
    return d;
}

// The unavoidable steps of a read, each timed: the payload from the stream into a fresh
// buffer, its crc, the decode into dst. total_s adds opening, closing and freeing the
// payload, which the library's timings include as well.
struct read_steps {
    // All in seconds. total_s is measured on its own and is not the sum of the other three, since
    // it also covers work done between and around them.
    double fread_s, crc_s, decode_s, total_s;
};

read_steps bare_read(const char *path, const data_chunk &d, int codec, uint8_t *dst, size_t n) {
    read_steps t{};
    double t0 = now_s();
    FILE *f = std::fopen(path, "rb");
    if (!f || fseeko(f, d.offset, SEEK_SET) != 0) die("cannot read %s", path);
    double t1 = now_s();
    // The clock for the first step is already running, so fread_s holds the allocation of the
    // payload buffer and its page faults besides the copy out of the page cache.
    heap_buf payload(d.size);
    if (std::fread(payload.p, 1, d.size, f) != d.size) die("short read of %s", path);
    double t2 = now_s();
    // zlib's crc32, as the library uses. The format's crc register starts at zero, which
    // crc32 takes as a previous value of 0xFFFFFFFF.
    uint32_t crc = uint32_t(crc32(0xFFFFFFFFul, reinterpret_cast<const Bytef *>("DATA"), 4));
    // The second call continues the register from the first, so the checksum runs over the four
    // type bytes and then the payload. The size field is not part of it. A mismatch ends the run
    // before anything is decoded.
    crc = uint32_t(crc32(crc, payload.p, d.size));
    if (crc != d.crc) die("crc mismatch in %s", path);
    double t3 = now_s();
    bare_decode(codec, payload.p, d.size, dst, n);
    double t4 = now_s();
    // Frees the payload now instead of at the closing brace, so that its release is counted in
    // total_s. The library's timings contain the same work inside odq_destroy.
    payload = heap_buf();
    std::fclose(f);
    t.fread_s = t2 - t1;
    t.crc_s = t3 - t2;
    t.decode_s = t4 - t3;
    t.total_s = now_s() - t0;
    return t;
}

// ---- Peak memory, one fresh process per operation -------------------------------------------

std::string g_self;

struct peak_kib {
    long op = -1;  // peak resident set of the operation, less the process's own baseline
};

// Child side: builds what the operation needs, resets the high-water mark, runs it once
// and reports the mark on fd 3.
int child_main(int argc, char **argv) {
    // The positions are fixed by the execl call in measure_peak: operation, volume name, n, codec,
    // threads, path. All are required, also for operations that ignore some of them, so the two
    // places have to change together.
    if (argc < 8) die("bad child arguments");
    std::string op = argv[2];
    const volume_kind &kind = kind_named(argv[3]);
    volume_case c{&kind, uint32_t(std::atoi(argv[4])), std::atoi(argv[5])};
    uint32_t threads = uint32_t(std::atoi(argv[6]));
    const char *path = argv[7];
    log_set_level(LOG_ERROR);
    // Taken before the input is built. The source volume of a write therefore counts in the
    // reported peak, while the program and its loaded libraries do not. A mark of 40000 KiB over a
    // base of 6000 is reported as 34000.
    long base = status_kib("VmRSS");
    heap_buf src;
    if (op == "write" || op == "bare-write") src = make_volume(kind, c.n);
    data_chunk d;
    // Located before the high-water mark is reset, so the walk over the chunk headers is not part
    // of the operation being measured.
    if (op == "bare-read") d = find_data(path);
    // "5" resets VmHWM to the present RSS. Where that is refused, the mark also covers
    // building the input, which needs no more than the input itself.
    int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0) {
        (void)!::write(fd, "5", 1);
        ::close(fd);
    }
    if (op == "write") {
        lib_write(c, src.p, path, nullptr, threads);
    } else if (op == "bare-write") {
        heap_buf out;
        bare_encode(c.codec, src.p, c.nbytes(), &out);
    } else if (op == "read") {
        // odq_read_odq leaves the output buffer to the library, so the bare counterpart below
        // allocates its own as well. Both peaks then hold one full volume plus the payload.
        odq_instance *r = open_reader(path);
        odq_set_threads(r, threads);
        odq_read_odq(r);
        odq_destroy(&r);
    } else if (op == "bare-read") {
        heap_buf dst(c.nbytes());
        bare_read(path, d, c.codec, dst.p, dst.n);
    } else if (op == "slab") {
        // The middle slice, as the slab section times it; its buffer counts, as the caller's.
        odq_instance *r = open_reader(path);
        odq_set_threads(r, threads);
        odq_read_info(r);
        heap_buf dst(size_t(c.n) * c.n * kind.voxel_bytes);
        odq_read_slab(r, c.n / 2, 1, dst.p);
        odq_destroy(&r);
    } else {
        die("unknown child operation %s", op.c_str());
    }
    long hwm = status_kib("VmHWM");
    // Descriptor 3 is the pipe that measure_peak put there before the exec. A channel of its own
    // keeps the figure apart from anything printed to stdout or stderr. If it cannot be opened,
    // the non-zero return tells the parent.
    FILE *out = fdopen(3, "w");
    if (!out) return 3;
    std::fprintf(out, "%ld\n", hwm - base);
    std::fclose(out);
    return 0;
}

// Runs one operation in a new process and returns its peak. A fork alone would start with the
// parent's resident buffers in its own figure; the exec replaces that image. Any failure in the
// child ends the whole run.
peak_kib measure_peak(const char *op, const volume_case &c, uint32_t threads,
                      const std::string &path) {
    int fds[2];
    if (pipe(fds) != 0) die("pipe failed");
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        // Descriptors made by dup2 stay open across exec, which is how the child finds its pipe.
        // Failures here leave through _exit, not exit: exit would run the inherited atexit handler
        // and delete the temporary folder the parent is still using.
        if (dup2(fds[1], 3) < 0) _exit(3);
        std::string n = std::to_string(c.n), codec = std::to_string(c.codec),
                    t = std::to_string(threads);
        execl(g_self.c_str(), g_self.c_str(), "--child", op, c.kind->name, n.c_str(), codec.c_str(),
              t.c_str(), path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ::close(fds[1]);
    char text[64] = {};
    // The parent has closed its own write end by now, so a child that dies without reporting gives
    // end of file, and got is 0 instead of the read blocking. The report is one short line written
    // at fclose, so a single read takes it.
    ssize_t got = read(fds[0], text, sizeof text - 1);
    ::close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Covers a child killed by a signal, one that ended through die, an exec that failed (127),
    // and one that exited normally without reporting a number.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got <= 0)
        die("peak-memory child (%s %s %u %s) failed", op, c.kind->name, c.n, codec_name(c.codec));
    peak_kib p;
    p.op = std::atol(text);
    return p;
}

// ---- Files --------------------------------------------------------------------------------

std::vector<uint8_t> slurp(const char *path) {
    FILE *f = std::fopen(path, "rb");
    if (!f) die("cannot open %s", path);
    std::vector<uint8_t> bytes;
    uint8_t buf[1 << 16];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + got);
    std::fclose(f);
    return bytes;
}

void verify_equal(const uint8_t *a, const uint8_t *b, size_t n, const char *what,
                  const volume_case &c) {
    if (std::memcmp(a, b, n) != 0)
        die("verification failed: %s differs from the source (%s %u^3 %s)", what, c.kind->name, c.n,
            codec_name(c.codec));
}

// ---- The main table -----------------------------------------------------------------------

struct options {
    bool large = false, threads = false, smoke = false, slab = false;
    int reps = 0;  // 0: chosen per case
    std::vector<uint32_t> sizes;
    // parse fills in default sizes when none are given, so sizes alone cannot tell a user's choice
    // from a default. run_slab needs the difference because its own default is another one.
    bool sizes_given = false;
    std::string volumes, codecs;  // comma-separated filters; empty: all
};

// The commas around both sides make the match cover whole names: ",LZMA2," is found in
// ",LZ4,LZMA2,", while ",LZMA," is not. Blanks are not trimmed, so a list has to be written
// without them.
bool listed(const std::string &list, const char *name) {
    if (list.empty()) return true;
    std::string padded = "," + list + ",";
    return padded.find("," + std::string(name) + ",") != std::string::npos;
}

// Repetitions for a case whose one interleaved group took group_s: about budget_s in total,
// odd for a true median, 1 for slow ones.
int pick_reps(const options &o, double group_s, double budget_s, int min_reps) {
    // An explicit count is used as given, even or not. Otherwise a group of 0.5 s under a 3 s
    // budget gives 6, which is lowered to 5; a group of 10 s under 6 s gives 0, which is raised to
    // min_reps. The floor of 1e-6 avoids dividing by zero. Callers pass odd minimums, so going
    // down to an odd count cannot fall below them.
    if (o.reps > 0) return o.reps;
    if (o.smoke) return 1;
    int r = int(budget_s / std::max(group_s, 1e-6));
    r = std::clamp(r, min_reps, 15);
    return r % 2 ? r : r - 1;
}

// Results of one case. The w_ and r_ members and the s_ steps are medians in seconds, the q_
// members are ratios without a unit. A ratio is not the quotient of the two medians shown beside
// it, because it is formed per repetition first.
struct row {
    volume_case c;
    size_t payload = 0;
    int write_reps = 0, read_reps = 0;
    double w_bare = 0, w_file = 0, w_mem = 0;
    double r_steps_odq = 0, r_steps_to = 0, r_odq = 0, r_to = 0;
    // Medians of the per-repetition ratios: each pair ran back to back, so drift cancels.
    double q_file = 0, q_mem = 0, q_odq = 0, q_to = 0;
    double q_warm = 0;  // odq_read_odq over the bare decode into the reused, warm buffer
    double s_fread = 0, s_crc = 0, s_decode = 0, s_fresh = 0;
    double info = 0;
    peak_kib p_write, p_bare_write, p_read, p_bare_read;
};

// Takes a case through checked write, timed writes, checked read, timed reads, description reads
// and peak memory, in that order. The file left by the last timed write serves every later read,
// so it may be removed only at the end. src is borrowed and has to hold c.nbytes() bytes.
row run_case(const options &o, const volume_case &c, const heap_buf &src) {
    row r;
    r.c = c;
    size_t n = c.nbytes();
    std::string base = bench::tmpdir() + "/" + c.kind->name + "-" + std::to_string(c.n) + "-" +
                       codec_name(c.codec);
    std::string path = base + ".odq";

    // Write. The memory stream sits on a preallocated, touched buffer: what is left is the
    // library's own cost of framing, crc and copying.
    heap_buf membuf(encode_bound(c.codec, n) + (1 << 16));
    // The 64 KiB added to the encoder's bound leave room for the file's framing around the
    // payload. Touching the pages here keeps their faults out of the memory-stream timings.
    prefault(membuf);
    auto write_mem = [&] {
        // Opened anew for every run because destroying the writer closes the stream. Each run
        // starts at the beginning of membuf and overwrites the same warm pages.
        FILE *m = fmemopen(membuf.p, membuf.n, "w");
        if (!m) die("fmemopen failed");
        lib_write(c, src.p, nullptr, m, 1);
    };

    // Untimed first round: checks every result, and sizes the repetitions.
    double t0 = now_s();
    heap_buf encoded;
    size_t bare_size = bare_encode(c.codec, src.p, n, &encoded);
    lib_write(c, src.p, path.c_str(), nullptr, 1);
    write_mem();
    double t3 = now_s();
    std::vector<uint8_t> file = slurp(path.c_str());
    // Only file.size() bytes are compared: membuf is larger than the file and nothing records how
    // much of it was written.
    if (std::memcmp(file.data(), membuf.p, file.size()) != 0)
        die("memory-stream file differs from the disk file");
    data_chunk d = find_data(path.c_str());
    // A difference is printed but does not stop the run, since another encoding of the same data
    // can still be correct; whether it is gets settled by the read checks further down. The sizes
    // are compared first, so memcmp stays inside both payloads.
    if (d.size != bare_size || std::memcmp(file.data() + d.offset, encoded.p, d.size) != 0)
        std::printf(
            "note: %s %u^3 %s: the library's payload (%u bytes) is not the bare encoder's (%zu "
            "bytes)\n",
            c.kind->name, c.n, codec_name(c.codec), d.size, bare_size);
    r.payload = d.size;
    {
        heap_buf back(n);
        bare_decode(c.codec, encoded.p, bare_size, back.p, n);
        verify_equal(back.p, src.p, n, "bare decode", c);
    }
    // The bare payload has done its work as a reference. Releasing it here keeps a second
    // compressed copy from staying resident through the timed loops.
    encoded = heap_buf();

    // LZ4 gets three repetitions at least; LZMA2 cases of many seconds get one.
    bool lzma = c.codec == ODQ_COMPRESSION_LZMA;
    // t3 - t0 spans one bare encode, one write to disk and one to memory, which is exactly one
    // group of the loop below. An LZMA2 group of 12 s exceeds its 6 s budget and runs once.
    r.write_reps = pick_reps(o, t3 - t0, lzma ? 6.0 : 3.0, lzma ? 1 : 3);
    std::vector<double> wb, wf, wm, qf, qm;
    for (int i = 0; i < r.write_reps; ++i) {
        double a = now_s();
        bare_encode(c.codec, src.p, n, nullptr);
        double b = now_s();
        lib_write(c, src.p, path.c_str(), nullptr, 1);
        double e = now_s();
        write_mem();
        double f = now_s();
        wb.push_back(b - a);
        wf.push_back(e - b);
        wm.push_back(f - e);
        // Divides by the bare encode of this same repetition. 0.210 s for the file against 0.200 s
        // for the encoder gives 1.05, which means the library added 5% to the codec's time.
        qf.push_back((e - b) / (b - a));
        qm.push_back((f - e) / (b - a));
    }
    r.q_file = median(qf);
    r.q_mem = median(qm);
    r.w_bare = median(wb);
    r.w_file = median(wf);
    r.w_mem = median(wm);

    // Read. read_to's destination is the caller's, reused and touched; read_odq allocates
    // its own, so its bare counterpart decodes into a fresh buffer too.
    heap_buf dst(n);
    prefault(dst);
    // The comparison is switched off in the timed runs, as it would add a pass over the whole
    // volume. When it is on, it comes before odq_destroy, while the instance still holds the
    // voxels.
    auto read_odq_once = [&](bool check) {
        odq_instance *rd = open_reader(path.c_str());
        odq_read_odq(rd);
        if (check) verify_equal(odq_get_voxels(rd), src.p, n, "odq_read_odq", c);
        odq_destroy(&rd);
    };
    // As odq_read_odq: a fresh output buffer, released at the end.
    auto bare_fresh = [&] {
        double a = now_s();
        read_steps t;
        {
            // The inner scope makes the output buffer's release happen before the clock is read
            // below. That wider span then replaces the total from bare_read, which saw neither the
            // allocation nor the release of the output.
            heap_buf out(n);
            t = bare_read(path.c_str(), d, c.codec, out.p, n);
        }
        t.total_s = now_s() - a;
        return t;
    };
    double u0 = now_s();
    read_odq_once(true);
    // The buffer is cleared before each checked read. Otherwise correct voxels left by the
    // previous read could hide one that wrote nothing.
    std::memset(dst.p, 0, n);
    lib_read_to(path.c_str(), dst.p, n);
    verify_equal(dst.p, src.p, n, "odq_read_voxels_to", c);
    std::memset(dst.p, 0, n);
    bare_read(path.c_str(), d, c.codec, dst.p, n);
    verify_equal(dst.p, src.p, n, "bare read", c);
    bare_fresh();
    lib_read_info(path.c_str());
    double u1 = now_s();

    // The span also holds the comparisons and clears of the checked round, so it overestimates a
    // group. The error goes towards fewer repetitions, not towards a longer run.
    r.read_reps = pick_reps(o, u1 - u0, lzma ? 4.0 : 2.0, lzma ? 1 : 3);
    std::vector<double> so, st, ro, rt, sf, sc, sd, sx, qo, qt, qw;
    for (int i = 0; i < r.read_reps; ++i) {
        // Each library read directly follows its bare counterpart: first the pair that writes into
        // the reused dst, then the pair with fresh output buffers. Reordering these calls would
        // separate the two halves of a ratio.
        read_steps to = bare_read(path.c_str(), d, c.codec, dst.p, n);
        double a = now_s();
        lib_read_to(path.c_str(), dst.p, n);
        double b = now_s();
        read_steps fresh = bare_fresh();
        double e = now_s();
        read_odq_once(false);
        double f = now_s();
        st.push_back(to.total_s);
        so.push_back(fresh.total_s);
        rt.push_back(b - a);
        ro.push_back(f - e);
        sf.push_back(to.fread_s);
        sc.push_back(to.crc_s);
        sd.push_back(to.decode_s);
        // What a fresh output buffer costs, as the difference of two separate runs. On a noisy
        // machine a small volume can give a negative value.
        sx.push_back(fresh.total_s - to.total_s);
        qt.push_back(rt.back() / st.back());
        qo.push_back(ro.back() / so.back());
        qw.push_back(ro.back() / to.decode_s);
    }
    r.q_odq = median(qo);
    r.q_warm = median(qw);
    r.q_to = median(qt);
    r.r_steps_to = median(st);
    r.r_steps_odq = median(so);
    r.r_to = median(rt);
    r.r_odq = median(ro);
    r.s_fread = median(sf);
    r.s_crc = median(sc);
    r.s_decode = median(sd);
    r.s_fresh = median(sx);

    // The description alone: seeks past the voxels, so it must not grow with them.
    std::vector<double> ri;
    // An odd count, so the median is one of the measured values. So many are affordable because
    // each reads only the description, and they are useful because such short times scatter
    // widely.
    int info_reps = o.smoke ? 1 : 201;
    for (int i = 0; i < info_reps; ++i) {
        double a = now_s();
        lib_read_info(path.c_str());
        ri.push_back(now_s() - a);
    }
    r.info = median(ri);

    // The write children get a file of their own, since the read children still need the one at
    // path. The bare write receives the name only to fill its argument position and creates no
    // file.
    std::string mpath = base + ".peak.odq";
    r.p_bare_write = measure_peak("bare-write", c, 1, mpath);
    r.p_write = measure_peak("write", c, 1, mpath);
    r.p_bare_read = measure_peak("bare-read", c, 1, path);
    r.p_read = measure_peak("read", c, 1, path);
    std::remove(mpath.c_str());
    std::remove(path.c_str());
    return r;
}

double mib(long kib) { return kib / 1024.0; }

// Column groups: case | write | read | read steps | info | peak memory.
const char k_head_fmt[] =
    "%-10s %4s %-5s %6s %4s | %8s %8s %8s %6s %6s | %4s %8s %8s %8s %6s %6s %6s"
    " | %7s %7s %7s %4s %7s | %6s | %7s %7s %7s %7s %7s\n";
// Widths and separators follow k_head_fmt column by column. A column added or resized here has to
// be changed there too, as well as in both calls of print_header and in the arguments of
// print_row.
const char k_row_fmt[] =
    "%-10s %4u %-5s %6.2f %4d | %8.1f %8.1f %8.1f %6.3f %6.3f"
    " | %4d %8.1f %8.1f %8.1f %6.3f %6.3f %6.3f"
    " | %7.2f %7.2f %7.2f %4.0f %7.2f | %6.1f | %7.1f %7.1f %7.1f %7.1f %7.1f\n";

void print_header() {
    std::printf("\n");
    std::printf(k_head_fmt, "volume", "n", "codec", "ratio", "reps", "enc", "file", "mem", "file/e",
                "mem/e", "reps", "steps", "odq", "i+to", "odq/s", "i+to/s", "odq/d", "fread", "crc",
                "decode", "f+c", "+fresh", "info", "w.bare", "w.odq", "r.bare", "r.odq", "bound");
    std::printf(k_head_fmt, "", "", "", "", "w", "MB/s", "MB/s", "MB/s", "", "", "r", "MB/s",
                "MB/s", "MB/s", "", "", "", "ms", "ms", "ms", "%", "ms", "us", "MiB", "MiB", "MiB",
                "MiB", "MiB");
}

void print_row(const row &r) {
    size_t n = r.c.nbytes();
    // Uncompressed plus compressed size in MiB, the two buffers a full read or write has to hold.
    // It is printed beside the peaks for comparison and nothing is enforced with it.
    double bound = (n + r.payload) / 1048576.0;
    double steps = r.s_fread + r.s_crc + r.s_decode;
    std::printf(k_row_fmt, r.c.kind->name, r.c.n, codec_name(r.c.codec), double(n) / r.payload,
                r.write_reps, mbps(n, r.w_bare), mbps(n, r.w_file), mbps(n, r.w_mem), r.q_file,
                r.q_mem, r.read_reps, mbps(n, r.r_steps_odq), mbps(n, r.r_odq), mbps(n, r.r_to),
                r.q_odq, r.q_to, r.q_warm, r.s_fread * 1e3, r.s_crc * 1e3, r.s_decode * 1e3,
                100 * (r.s_fread + r.s_crc) / steps, r.s_fresh * 1e3, r.info * 1e6,
                mib(r.p_bare_write.op), mib(r.p_write.op), mib(r.p_bare_read.op), mib(r.p_read.op),
                bound);
    // Shows the row as soon as its case is done, also when stdout is a file or a pipe and would
    // otherwise be buffered while the next slow case runs.
    std::fflush(stdout);
}

void print_legend() {
    std::printf(
        "\nratio    uncompressed / compressed size.  MB/s are 1e6 bytes of uncompressed data per "
        "second.\n"
        "enc      the bare encoder into a fresh buffer: LZ4_compress_HC level 3, or "
        "lzma_raw_buffer_encode\n"
        "         with get_lzma_default_filters().\n"
        "file     odq_write_odq to a file under /tmp (page cache); mem: to fmemopen on a "
        "preallocated buffer.\n"
        "         Both timed from odq_create_writer to odq_destroy.  file/e, mem/e: time over the "
        "bare encode\n"
        "         (median of the ratios of back-to-back runs; 1.05 is the 5%% target).\n"
        "steps    the unavoidable steps of a read: the payload from the file into a fresh buffer "
        "(fread),\n"
        "         zlib's crc32 over it (crc, the library's CRC), the bare decode "
        "(LZ4_decompress_safe /\n"
        "         lzma_raw_buffer_decode)"
        " into a fresh buffer, as odq_read_odq must; opening, closing and\n"
        "         freeing included; the fread, crc and decode columns are the steps into a "
        "reused buffer.\n"
        "         f+c: fread and crc as a share of fread + crc + decode.  +fresh: what the fresh\n"
        "         output buffer adds over a reused one (page faults, release).\n"
        "odq      odq_read_odq, create to destroy.  i+to: odq_read_info + odq_read_voxels_to into "
        "a reused\n"
        "         buffer.  odq/s: odq_read_odq over its steps; i+to/s: info + voxels_to over "
        "fread+crc+decode\n"
        "         into the reused buffer.  odq/d: odq_read_odq over the bare decode alone "
        "into the reused,\n"
        "         warm buffer (the decode column); target: <= 2.5 for LZ4 on the 256^3 and "
        "512^3 CT volume.\n"
        "info     odq_read_info alone (open, read, close).\n"
        "peak     peak resident memory above the process baseline, in a fresh process per "
        "operation:\n"
        "         w.* a write (the source volume included), r.* a full read (odq_read_odq vs "
        "fread+decode).\n"
        "         bound = uncompressed + compressed size; codec state comes on top (LZMA2 encoder "
        "~90 MiB).\n");
}

// The model stays "unknown" where /proc/cpuinfo is missing or has no such line. Only the first
// processor's entry is read, and p + 2 skips the colon and the blank behind it.
void print_machine() {
    char model[256] = "unknown";
    if (FILE *f = std::fopen("/proc/cpuinfo", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, "model name", 10) == 0) {
                const char *p = std::strchr(line, ':');
                if (p) {
                    std::snprintf(model, sizeof model, "%s", p + 2);
                    model[std::strcspn(model, "\n")] = 0;
                }
                break;
            }
        std::fclose(f);
    }
    std::printf("machine: %s, %u cores online; liblzma %s, liblz4 %s\n", model,
                std::thread::hardware_concurrency(), lzma_version_string(), LZ4_versionString());
}

// ---- Threads ---------------------------------------------------------------------------------

void run_threads(const options &o) {
    // hardware_concurrency may return 0 when the number is not known, which is taken as one core.
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<uint32_t> counts = {1, 2};
    if (!o.smoke) {
        counts.clear();
        // Keeps the counts the machine has cores for and drops repeats: 6 cores give 1, 2, 4, 6
        // and 8 cores give 1, 2, 4, 8. The list has to begin with 1, because that row supplies the
        // baseline for those after it.
        for (uint32_t t : {1u, 2u, 4u, 8u, cores})
            if (t <= cores && std::find(counts.begin(), counts.end(), t) == counts.end())
                counts.push_back(t);
    }
    // The smoke pass still spans several segments of either codec.
    std::vector<uint32_t> sizes = {256};
    if (o.large) sizes.push_back(512);
    std::printf(
        "\nthreads: odq_set_threads on a writer (file under /tmp) and a reader "
        "(odq_read_info + odq_read_voxels_to); ratio change against 1 thread\n");
    std::printf("%-10s %4s %-5s %7s | %9s %7s | %9s %7s | %7s %7s | %8s %8s\n", "volume", "n",
                "codec", "threads", "write s", "speedup", "read s", "speedup", "ratio", "change",
                "w.peak", "r.peak");
    const volume_kind &kind = kind_named(o.smoke ? "labels-u8" : "ct-u16");
    for (uint32_t n : sizes) {
        heap_buf src = make_volume(kind, n);
        for (int codec : {ODQ_COMPRESSION_LZ4, ODQ_COMPRESSION_LZMA}) {
            volume_case c{&kind, n, codec};
            std::string path = bench::tmpdir() + "/threads.odq";
            heap_buf dst(c.nbytes());
            prefault(dst);
            double w1 = 0, r1 = 0, ratio1 = 0;
            for (uint32_t t : counts) {
                // Checked first: every thread count must give a file any reader, and the bare
                // decoder in one call, turns back into the source.
                double a = now_s();
                lib_write(c, src.p, path.c_str(), nullptr, t);
                double b = now_s();
                data_chunk d = find_data(path.c_str());
                std::memset(dst.p, 0, dst.n);
                bare_read(path.c_str(), d, codec, dst.p, dst.n);
                verify_equal(dst.p, src.p, dst.n, "bare decode of a threaded write", c);
                std::memset(dst.p, 0, dst.n);
                double e = now_s();
                odq_instance *rd = open_reader(path.c_str());
                odq_set_threads(rd, t);
                odq_read_info(rd);
                odq_read_voxels_to(rd, dst.p);
                odq_destroy(&rd);
                double f = now_s();
                verify_equal(dst.p, src.p, dst.n, "threaded read", c);
                // The checked run above is kept as the first sample, so the loop below starts at 1
                // and a count of one adds no further run.
                int reps =
                    pick_reps(o, (b - a) + (f - e), codec == ODQ_COMPRESSION_LZMA ? 1.0 : 3.0, 1);
                std::vector<double> ws = {b - a}, rs = {f - e};
                for (int i = 1; i < reps; ++i) {
                    double g = now_s();
                    lib_write(c, src.p, path.c_str(), nullptr, t);
                    double h = now_s();
                    rd = open_reader(path.c_str());
                    odq_set_threads(rd, t);
                    odq_read_info(rd);
                    odq_read_voxels_to(rd, dst.p);
                    odq_destroy(&rd);
                    double k = now_s();
                    ws.push_back(h - g);
                    rs.push_back(k - h);
                }
                double w = median(ws), r = median(rs);
                double ratio = double(c.nbytes()) / d.size;
                // The speedup and change columns divide by these, so the row for one thread has to
                // come first. A write of 4.0 s at one thread and 1.25 s now is a speedup of 3.20;
                // a ratio of 2.50 after 2.52 is a change of -0.79%.
                if (t == 1) w1 = w, r1 = r, ratio1 = ratio;
                // Written to a second file so that the read child just below measures the file the
                // timings used.
                peak_kib pw = measure_peak("write", c, t, bench::tmpdir() + "/threads.peak.odq");
                peak_kib pr = measure_peak("read", c, t, path);
                std::printf(
                    "%-10s %4u %-5s %7u | %9.3f %7.2f | %9.3f %7.2f | %7.3f %+6.2f%% | %8.1f "
                    "%8.1f\n",
                    kind.name, n, codec_name(codec), t, w, w1 / w, r, r1 / r, ratio,
                    100.0 * (ratio / ratio1 - 1), mib(pw.op), mib(pr.op));
                std::fflush(stdout);
            }
            std::remove(path.c_str());
            std::remove((bench::tmpdir() + "/threads.peak.odq").c_str());
        }
    }
}

// ---- Slabs -----------------------------------------------------------------------------------

// The layouts a slab read meets, picked by the writer's thread setting: LZMA2 in pieces that
// decode on their own or as one stream, LZ4 as one serial block or stitched from segments.
struct slab_file {
    int codec;
    uint32_t write_threads;
    const char *layout;
};

const slab_file k_slab_files[] = {
    {ODQ_COMPRESSION_LZMA, 0, "pieces"},
    {ODQ_COMPRESSION_LZMA, 1, "stream"},
    {ODQ_COMPRESSION_LZ4, 1, "block"},
    {ODQ_COMPRESSION_LZ4, 0, "stitched"},
};

// One thread writes a single piece; every other setting, 0 included, gives a count that depends on
// the volume alone. At 256^3 with one-byte voxels LZMA2 has 2 MiB segments and so 8 of them, LZ4 1
// MiB segments and so 16.
uint32_t segment_count(const slab_file &f, const volume_case &c) {
    if (f.write_threads == 1) return 1;
    return uint32_t(bench::segment_count(f.codec == ODQ_COMPRESSION_LZ4, c.n, c.kind->voxel_bytes));
}

// 0 asks for all cores, and a larger request is capped at them. On 8 cores, 0 gives 8, 3 gives 3
// and 16 gives 8.
unsigned workers_for(uint32_t threads) {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return threads == 0 || threads > cores ? cores : threads;
}

// The description is read first, as in lib_read_to, but no capacity is passed in or tested: dst
// has to hold count whole slices. Slices are numbered from 0, and every call opens and closes the
// file again, so that cost is part of each slab timing.
void lib_read_slab(const char *path, uint32_t threads, uint32_t z, uint32_t count, uint8_t *dst) {
    odq_instance *r = open_reader(path);
    odq_set_threads(r, threads);
    odq_read_info(r);
    odq_read_slab(r, z, count, dst);
    odq_destroy(&r);
}

// Slices [z, z + count) into a buffer with a guard behind it, against the whole read: a
// wrong byte, or one written past the slab, fails the run.
void check_slab(const char *path, uint32_t threads, uint32_t z, uint32_t count,
                const uint8_t *whole, size_t slice, const volume_case &c, const char *layout) {
    constexpr size_t k_guard = 4096;
    size_t bytes = slice * count;
    heap_buf b(bytes + k_guard);
    // Slab and guard get different patterns. A part of the slab that was never written shows up in
    // the comparison wherever the source does not happen to hold 0x5A, which a fill of zeros would
    // often miss in an empty background.
    std::memset(b.p, 0x5A, bytes);
    std::memset(b.p + bytes, 0xA5, k_guard);
    lib_read_slab(path, threads, z, count, b.p);
    if (std::memcmp(b.p, whole + z * slice, bytes) != 0)
        die("verification failed: slab z %u+%u (reader threads %u) differs from the whole read "
            "(%s %u^3 %s %s)",
            z, count, threads, c.kind->name, c.n, codec_name(c.codec), layout);
    for (size_t i = 0; i < k_guard; ++i)
        if (b.p[bytes + i] != 0xA5)
            die("verification failed: slab z %u+%u (reader threads %u) wrote past its end "
                "(%s %u^3 %s %s)",
                z, count, threads, c.kind->name, c.n, codec_name(c.codec), layout);
}

// What a slab read of the middle slice may hold at most: the payload, the slab, and one
// LZMA2 decoder per worker on the pieces that cover it, or for LZ4 the decoder's window
// (64 KiB of history and about a MiB of output) and its pass over the sequences (512 KiB).
double slab_bound_bytes(const slab_file &f, const volume_case &c, uint32_t reader_threads,
                        size_t payload) {
    size_t slice = size_t(c.n) * c.n * c.kind->voxel_bytes;
    // Byte range of the middle slice in the uncompressed volume, with end exclusive. It has to be
    // the same slice that child_main reads for "slab", or bound and peak would describe different
    // reads.
    size_t begin = slice * (c.n / 2), end = begin + slice;
    uint32_t segs = segment_count(f, c);
    size_t seg = bench::segment_bytes(f.codec == ODQ_COMPRESSION_LZ4, c.n, c.kind->voxel_bytes);
    double bound = double(payload) + double(slice);
    if (f.codec == ODQ_COMPRESSION_LZ4)
        return bound + double((64u << 10) + (3u << 19) + (1u << 19));
    // Counts the segments from the one holding the first byte to the one holding the last, hence
    // end - 1. With 512^3 two-byte voxels a segment is 11 slices, slice 256 starts and ends in
    // segment 23, and the count is 1. It exceeds 1 when a slice is larger than a segment.
    size_t covering = segs > 1 ? (end - 1) / seg - begin / seg + 1 : 1;
    size_t decoders = std::min<size_t>(covering, workers_for(reader_threads));
    return bound + double(decoders) * double(lzma_raw_decoder_memusage(get_lzma_default_filters()));
}

struct slab_row {
    const slab_file *f;
    volume_case c;
    uint32_t reader_threads;
    uint32_t segments;
    size_t payload;
    double write_s;
    int reps;
    double whole, mid, first, last, ratio;  // seconds; ratio: median of whole/mid per repetition
    double target;                          // 0: none
    long peak_kib;
    double bound;
};

const char k_slab_head[] =
    "%-10s %4s %-5s %-8s %4s %5s %7s %6s | %8s %4s | %9s %8s %8s %6s %4s | %8s %8s | %8s %8s "
    "%4s\n";
const char k_slab_fmt[] =
    "%-10s %4u %-5s %-8s %4u %5u %7.1f %6.0f | %8.1f %4d | %9.1f %8.2f %8.2f %6s %4s | %8.2f "
    "%8.2f | %8.1f %8.1f %4s\n";

void print_slab_header() {
    std::printf(k_slab_head, "volume", "n", "codec", "layout", "segs", "r.thr", "payload", "slab",
                "write", "reps", "whole", "mid", "whole/", "target", "", "first", "last", "peak",
                "bound", "");
    std::printf(k_slab_head, "", "", "", "", "", "", "MiB", "KiB", "s", "", "ms", "ms", "mid", "",
                "", "ms", "ms", "MiB", "MiB", "");
}

void print_slab_row(const slab_row &r) {
    size_t slice = size_t(r.c.n) * r.c.n * r.c.kind->voxel_bytes;
    char target[16] = "-";
    const char *met = "";
    // A target of 0 leaves "-" and an empty verdict. MISS and OVER are only printed: unlike a
    // wrong byte, they do not end the run.
    if (r.target > 0) {
        std::snprintf(target, sizeof target, ">=%.3g", r.target);
        met = r.ratio >= r.target ? "ok" : "MISS";
    }
    // Allocator and stdio slack on top of the bound.
    double peak = r.peak_kib * 1024.0;
    const char *fits = peak <= r.bound + (1 << 20) ? "ok" : "OVER";
    std::printf(k_slab_fmt, r.c.kind->name, r.c.n, codec_name(r.c.codec), r.f->layout, r.segments,
                r.reader_threads, r.payload / 1048576.0, slice / 1024.0, r.write_s, r.reps,
                r.whole * 1e3, r.mid * 1e3, r.ratio, target, met, r.first * 1e3, r.last * 1e3,
                mib(r.peak_kib), r.bound / 1048576.0, fits);
    std::fflush(stdout);
}

// Writes each volume once per layout, checks every slab against the whole read, and only then
// times and measures. The checks also fill the page cache before the first timed group.
void run_slab(const options &o) {
    // The smoke pass adds labels at 256^3, which LZMA2 encodes quickly, so that CI also
    // crosses pieces and stitched segments (the CT volume at 64^3 is below one segment).
    std::vector<std::pair<const volume_kind *, uint32_t>> cases;
    if (o.smoke) {
        cases = {{&kind_named("ct-u16"), 64}, {&kind_named("labels-u8"), 256}};
    } else {
        // Without --sizes this section runs at 512 and leaves aside the defaults that parse put
        // into o.sizes, which belong to the main table.
        std::vector<uint32_t> sizes = o.sizes_given ? o.sizes : std::vector<uint32_t>{512};
        for (uint32_t n : sizes)
            for (const volume_kind &k : k_kinds)
                if (o.volumes.empty() ? std::strcmp(k.name, "ct-u16") == 0
                                      : listed(o.volumes, k.name))
                    cases.push_back({&k, n});
    }
    std::printf(
        "\nslab: odq_read_slab of one z slice against the whole read (odq_read_info + "
        "odq_read_voxels_to)\n");
    print_slab_header();
    for (auto [kind, n] : cases) {
        heap_buf src = make_volume(*kind, n);
        size_t slice = size_t(n) * n * kind->voxel_bytes;
        for (const slab_file &f : k_slab_files) {
            if (!listed(o.codecs, codec_name(f.codec))) continue;
            volume_case c{kind, n, f.codec};
            std::string path = bench::tmpdir() + "/slab-" + f.layout + ".odq";
            double w0 = now_s();
            lib_write(c, src.p, path.c_str(), nullptr, f.write_threads);
            double write_s = now_s() - w0;
            size_t payload = find_data(path.c_str()).size;

            // Once compared with the source this becomes the reference for check_slab. The timed
            // groups further down reuse it as their destination, so the checks have to come before
            // them.
            heap_buf whole(c.nbytes());
            lib_read_to(path.c_str(), whole.p, whole.n);
            verify_equal(whole.p, src.p, whole.n, "odq_read_voxels_to", c);
            // The timed slices, every slice but the outer ones, the whole volume, and two
            // slices either side of the first segment boundary, at one worker and at all.
            std::vector<std::pair<uint32_t, uint32_t>> slabs = {
                {n / 2, 1}, {0, 1}, {n - 1, 1}, {0, n}};
            // A volume of one or two slices has no inner ones; the test keeps n - 2 from becoming
            // zero or wrapping around.
            if (n > 2) slabs.push_back({1, n - 2});
            // Slices per segment, which is also the index of the first slice in the second
            // segment. With 11 the slab is slices 9 to 12, two on either side of the boundary. The
            // test below drops the case where a segment holds fewer than two slices or the slab
            // would run past the volume.
            size_t zb =
                bench::segment_bytes(f.codec == ODQ_COMPRESSION_LZ4, n, kind->voxel_bytes) / slice;
            if (zb >= 2 && zb + 2 <= n) slabs.push_back({uint32_t(zb - 2), 4});
            for (uint32_t t : {1u, 0u})
                for (auto [z, count] : slabs)
                    check_slab(path.c_str(), t, z, count, whole.p, slice, c, f.layout);

            heap_buf buf(slice);
            prefault(buf);
            std::vector<uint32_t> reader_threads = {1};
            // Timing with all cores is added only for LZMA2 written in pieces, whose pieces can be
            // decoded independently of each other. The checks above still use both thread settings
            // on every layout.
            if (f.codec == ODQ_COMPRESSION_LZMA && f.write_threads != 1)
                reader_threads.push_back(0);
            for (uint32_t t : reader_threads) {
                slab_row r{};
                r.f = &f;
                r.c = c;
                r.reader_threads = t;
                r.segments = segment_count(f, c);
                r.payload = payload;
                r.write_s = write_s;
                // A target is set only for the reader with one thread; the value-initialised 0
                // stands for none otherwise. Only segmented LZMA2 gets 20, since it can skip to
                // the covering piece, while the other layouts have to decode up to the slice and
                // get 1.8.
                if (t == 1)
                    r.target = f.codec == ODQ_COMPRESSION_LZMA && r.segments > 1 ? 20.0 : 1.8;
                std::vector<double> wh, md, fi, la, q;
                // Times one whole read and three slab reads, each time stamp ending one and
                // starting the next. Middle directly follows whole because their quotient is the
                // ratio reported. Returns the length of the group, which sets the number of
                // repetitions.
                auto group = [&] {
                    double a = now_s();
                    lib_read_to(path.c_str(), whole.p, whole.n, t);
                    double b = now_s();
                    lib_read_slab(path.c_str(), t, n / 2, 1, buf.p);
                    double e = now_s();
                    lib_read_slab(path.c_str(), t, 0, 1, buf.p);
                    double g = now_s();
                    lib_read_slab(path.c_str(), t, n - 1, 1, buf.p);
                    double h = now_s();
                    wh.push_back(b - a);
                    md.push_back(e - b);
                    fi.push_back(g - e);
                    la.push_back(h - g);
                    q.push_back((b - a) / (e - b));
                    return h - a;
                };
                double first_group = group();
                // A first group of 2.5 s gives 20 / 2.5 = 8, lowered to 7. The loop below then
                // fills up to that count, and runs no further group when the single first one was
                // kept.
                r.reps = pick_reps(o, first_group, 20.0, 3);
                // The first group warmed the page cache; it counts only for a single repetition.
                if (r.reps > 1) wh.clear(), md.clear(), fi.clear(), la.clear(), q.clear();
                while (int(wh.size()) < r.reps) group();
                r.whole = median(wh);
                r.mid = median(md);
                r.first = median(fi);
                r.last = median(la);
                r.ratio = median(q);
                r.peak_kib = measure_peak("slab", c, t, path).op;
                r.bound = slab_bound_bytes(f, c, t, payload);
                print_slab_row(r);
            }
            std::remove(path.c_str());
        }
    }
    std::printf(
        "\nlayout   how the file was written: LZMA2 with odq_set_threads 0 (pieces: segments\n"
        "         of whole slices, each opening with a dictionary reset) or 1 (stream); LZ4 with\n"
        "         1 (block: one serial block) or 0 (stitched from segments of whole slices).\n"
        "segs     the writer's segments; 1: none (it segments only volumes above one segment).\n"
        "r.thr    the reader's odq_set_threads.\n"
        "whole    odq_read_info + odq_read_voxels_to into a reused buffer; mid, first, last:\n"
        "         odq_read_info + odq_read_slab of slice n/2, 0 or n-1 into a reused buffer.\n"
        "         All timed from odq_create_reader to odq_destroy.\n"
        "whole/   median of whole/mid over back-to-back runs.  target: segmented LZMA2 20x,\n"
        "mid      one-stream LZMA2 and LZ4 1.8x (the middle slice needs half the decode).\n"
        "peak     peak resident memory of the mid read in a fresh process, its buffer included.\n"
        "bound    payload + slab + for LZMA2 one decoder (%.1f MiB) per worker on the covering\n"
        "         pieces, for LZ4 the decoder's window (64 KiB + about 1 MiB) and its pass\n"
        "         over the sequences (512 KiB).  OVER: the peak passes it by more than 1 MiB.\n"
        "Every slab (the three slices, all slices, all but the outer ones, across the first\n"
        "segment boundary; reader threads 1 and 0) is checked against the whole read first.\n",
        lzma_raw_decoder_memusage(get_lzma_default_filters()) / 1048576.0);
}

// An option that takes a value matches only if another argument follows. Without one it falls
// through to the usage text, like an unknown option, and exits with 2; asking for help exits with
// 0.
options parse(int argc, char **argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--large") {
            o.large = true;
        } else if (a == "--threads") {
            o.threads = true;
        } else if (a == "--smoke") {
            o.smoke = true;
        } else if (a == "--slab") {
            o.slab = true;
        } else if (a == "--reps" && i + 1 < argc) {
            // At least 1, because 0 in this member means that the count is chosen per case. Text
            // that is not a number also ends as 1.
            o.reps = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--volumes" && i + 1 < argc) {
            o.volumes = argv[++i];
        } else if (a == "--codecs" && i + 1 < argc) {
            o.codecs = argv[++i];
        } else if (a == "--sizes" && i + 1 < argc) {
            o.sizes_given = true;
            std::vector<uint32_t> sizes = bench::parse_sizes(argv[++i]);
            // Appended, not assigned, so several --sizes options add up in the order given.
            o.sizes.insert(o.sizes.end(), sizes.begin(), sizes.end());
        } else {
            std::fprintf(
                stderr,
                "usage: odq_bench [--large] [--threads] [--slab] [--smoke] [--reps N]\n"
                "                 [--sizes 64,256,...]\n"
                "                 [--volumes ct-u16,labels-u8,field-f32,random-u16] [--codecs "
                "LZ4,LZMA2]\n"
                "  default   64^3 and 256^3, LZ4 everywhere, LZMA2 at 64^3 and on the label "
                "volume\n"
                "  --large   adds 512^3 and LZMA2 on every volume from 256^3 (slow: ~1.7 MB/s)\n"
                "  --threads only the thread-count section (with --large: 512^3 too)\n"
                "  --slab    only the slab section: ct-u16 at 512^3 (--sizes, --volumes, "
                "--codecs narrow it)\n"
                "  --smoke   64^3, one repetition, both codecs, all checks, threads and slabs "
                "(CI)\n");
            std::exit(a == "--help" || a == "-h" ? 0 : 2);
        }
    }
    // Fills the defaults for the main table. --smoke is tested first, so together with --large it
    // still keeps to the smallest size.
    if (o.sizes.empty()) {
        if (o.smoke)
            o.sizes = {64};
        else if (o.large)
            o.sizes = {64, 256, 512};
        else
            o.sizes = {64, 256};
    }
    return o;
}

// LZMA2 is slow enough (about 1.7 MB/s) that beyond 64^3 the default run keeps it to the
// label volume, which it encodes quickly; --large runs it everywhere.
bool run_lzma_on(const options &o, const volume_kind &k, uint32_t n) {
    // At 256^3 without --large only labels-u8 gets LZMA2, at 64^3 every volume does. Sizes given
    // by hand are held to the same rule, so a large LZMA2 case on another volume needs --large.
    return o.large || n <= 64 || std::strcmp(k.name, "labels-u8") == 0;
}

}  // namespace

int main(int argc, char **argv) {
    // The child branch has to come first. parse would reject --child, and a child that got as far
    // as make_tmpdir would create and remove a folder of its own for each measurement.
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return child_main(argc, argv);
    options o = parse(argc, argv);
    log_set_level(LOG_ERROR);
    char self[4096];
    // The path is resolved by the kernel, so it works whichever way argv[0] was spelled or found.
    // readlink adds no terminator, so one byte of the buffer is held back for the zero written
    // below.
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) die("cannot find my own executable");
    self[len] = 0;
    g_self = self;
    // Has to precede every section, because they all build their file names from tmpdir(). The
    // folder is removed on normal return and also when die ends the run through exit.
    bench::make_tmpdir("odq_bench");

    print_machine();
    // Asking for either section skips the main table and its legend. The two flags can be
    // combined, and threads then come first.
    if (o.threads || o.slab) {
        if (o.threads) run_threads(o);
        if (o.slab) run_slab(o);
        return 0;
    }
    print_header();
    for (uint32_t n : o.sizes) {
        for (const volume_kind &k : k_kinds) {
            if (!listed(o.volumes, k.name)) continue;
            // Built once per kind and size and shared by both codecs, so they compress identical
            // bytes. It is released before the next volume is made, which limits the parent to one
            // source volume at a time.
            heap_buf src = make_volume(k, n);
            for (int codec : {ODQ_COMPRESSION_LZ4, ODQ_COMPRESSION_LZMA}) {
                if (!listed(o.codecs, codec_name(codec))) continue;
                if (codec == ODQ_COMPRESSION_LZMA && !run_lzma_on(o, k, n)) continue;
                print_row(run_case(o, volume_case{&k, n, codec}, src));
            }
        }
    }
    print_legend();
    // Reached only when neither section was asked for by name. A smoke run then adds both after
    // the table, so that one command goes through all the checks.
    if (o.smoke) {
        run_threads(o);
        run_slab(o);
    }
    return 0;
}
