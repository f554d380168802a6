// What both benchmark programs need besides their phantoms: failing loudly, the clock, the
// median of repeated timings, MB/s, and the temporary folder their files go in.
#ifndef ODQ_BENCH_UTIL_H
#define ODQ_BENCH_UTIL_H

#include <ftw.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// The bytes of each segment the writer cuts an n^3 volume into with threads, as the README
// states the rule: whole slices, as many as fit in the geometric mean of the volume's bytes
// and 128 KiB (LZMA2) or 32 KiB (LZ4), kept within 2-8 MiB (LZMA2) or 1-4 MiB (LZ4). Only
// volumes larger than one segment are cut.
inline size_t segment_bytes(bool lz4, uint32_t n, uint32_t voxel_bytes) {
    size_t slice = size_t(n) * n * voxel_bytes, total = slice * n;
    size_t mean = size_t(std::sqrt(double(total) * (lz4 ? 32u << 10 : 128u << 10)));
    size_t target = std::clamp<size_t>(mean, lz4 ? 1u << 20 : 2u << 20, lz4 ? 4u << 20 : 8u << 20);
    size_t row = size_t(n) * voxel_bytes;
    size_t unit = slice <= target ? slice : row <= target ? row : 1;
    return target / unit * unit;
}

// How many segments that is: 1 for a volume the writer does not cut.
inline size_t segment_count(bool lz4, uint32_t n, uint32_t voxel_bytes) {
    size_t seg = segment_bytes(lz4, n, voxel_bytes), total = size_t(n) * n * n * voxel_bytes;
    return total > seg ? (total + seg - 1) / seg : 1;
}

// Ends the run: a benchmark that cannot measure what it says must not print figures.
[[noreturn]] inline void die(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::fprintf(stderr, "%s: ", program_invocation_short_name);
    std::vfprintf(stderr, fmt, args);
    std::fprintf(stderr, "\n");
    va_end(args);
    std::exit(2);
}

inline double now_s() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

inline double mbps(size_t bytes, double s) { return s > 0 ? bytes / s / 1e6 : 0; }

// A comma-separated list of sizes, as --sizes takes it.
inline std::vector<uint32_t> parse_sizes(const char *list) {
    std::vector<uint32_t> sizes;
    for (char *p = const_cast<char *>(list); *p;) {
        sizes.push_back(uint32_t(std::strtoul(p, &p, 10)));
        if (*p == ',')
            ++p;
        else if (*p)
            die("bad --sizes");
    }
    return sizes;
}

// The run's folder under /tmp, removed at exit (registered by make_tmpdir).
inline std::string &tmpdir() {
    static std::string dir;
    return dir;
}

inline void remove_tmpdir() {
    if (tmpdir().empty()) return;
    nftw(
        tmpdir().c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 8,
        FTW_DEPTH | FTW_PHYS);
}

inline void make_tmpdir(const char *prefix) {
    std::string pattern = std::string("/tmp/") + prefix + ".XXXXXX";
    if (!mkdtemp(pattern.data())) die("mkdtemp failed");
    tmpdir() = pattern;
    std::atexit(remove_tmpdir);
}

}  // namespace bench

#endif
