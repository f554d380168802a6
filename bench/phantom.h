// The synthetic volumes the benchmarks run on, shared by odq_bench and odq_compare so that
// both measure the same bytes: a CT-like torso (u16), its organ labels (u8), a smooth field
// (f32) and random u16 noise, each an n^3 cube, x fastest.
#ifndef ODQ_BENCH_PHANTOM_H
#define ODQ_BENCH_PHANTOM_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace phantom {

struct splitmix {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
};

struct ellipsoid {
    double cx, cy, cz, rx, ry, rz;
    uint16_t value;  // CT value (HU + 1024)
    uint8_t label;
};

// A torso-like body: skin and fat around soft tissue, two lungs, a heart, a spine, an aorta,
// and a scatter of small organs and nodules; painted outer first, so inner ones win.
inline std::vector<ellipsoid> phantom_shapes() {
    std::vector<ellipsoid> e = {
        {0.00, 0.00, 0.00, 0.88, 0.66, 0.97, 930, 1},     // fat layer
        {0.00, 0.00, 0.00, 0.82, 0.60, 0.96, 1064, 2},    // soft tissue
        {-0.38, 0.05, 0.05, 0.28, 0.40, 0.60, 200, 3},    // right lung
        {0.38, 0.05, 0.05, 0.26, 0.38, 0.58, 210, 4},     // left lung
        {0.08, 0.12, -0.05, 0.20, 0.20, 0.26, 1080, 5},   // heart
        {0.00, -0.45, 0.00, 0.09, 0.09, 0.96, 2100, 6},   // spine
        {0.00, -0.45, 0.00, 0.05, 0.05, 0.96, 1250, 7},   // marrow
        {-0.05, -0.25, 0.00, 0.05, 0.05, 0.90, 1350, 8},  // aorta (contrast)
    };
    splitmix rng{1234};
    for (uint8_t label = 9; label < 40; ++label) {
        double cx = rng.uniform() * 1.2 - 0.6, cy = rng.uniform() * 0.8 - 0.4;
        double cz = rng.uniform() * 1.6 - 0.8, r = 0.02 + rng.uniform() * 0.08;
        e.push_back({cx, cy, cz, r, r * (0.7 + 0.6 * rng.uniform()),
                     r * (0.7 + 0.6 * rng.uniform()), uint16_t(1000 + rng.next() % 400), label});
    }
    return e;
}

// Paints one row (fixed y, z) of every shape into row[], outer shapes first.
template <typename T, typename Pick>
inline void paint_row(const std::vector<ellipsoid> &shapes, uint32_t n, uint32_t y, uint32_t z,
                      T *row, Pick pick) {
    double v = (2.0 * y + 1) / n - 1, w = (2.0 * z + 1) / n - 1;
    for (const ellipsoid &e : shapes) {
        double dy = (v - e.cy) / e.ry, dz = (w - e.cz) / e.rz;
        double rest = 1 - dy * dy - dz * dz;
        if (rest <= 0) continue;
        double half = e.rx * std::sqrt(rest);
        double lo = ((e.cx - half + 1) * n - 1) / 2, hi = ((e.cx + half + 1) * n - 1) / 2;
        long x0 = std::max(0L, long(std::ceil(lo))),
             x1 = std::min(long(n) - 1, long(std::floor(hi)));
        for (long x = x0; x <= x1; ++x) row[x] = pick(e);
    }
}

inline void fill_ct(uint8_t *out, uint32_t n) {
    auto shapes = phantom_shapes();
    auto *vox = reinterpret_cast<uint16_t *>(out);
    splitmix rng{42};
    for (uint32_t z = 0; z < n; ++z)
        for (uint32_t y = 0; y < n; ++y) {
            uint16_t *row = vox + (size_t(z) * n + y) * n;
            std::fill(row, row + n, uint16_t(0));
            paint_row(shapes, n, y, z, row, [](const ellipsoid &e) { return e.value; });
            for (uint32_t x = 0; x < n; ++x) {
                // Mild noise: the sum of four 6-bit uniforms, sigma about 37 (HU).
                uint64_t r = rng.next();
                int noise =
                    int(r & 63) + int(r >> 6 & 63) + int(r >> 12 & 63) + int(r >> 18 & 63) - 126;
                int value = row[x] + noise;
                row[x] = uint16_t(std::clamp(value, 0, 4095));
            }
        }
}

inline void fill_labels(uint8_t *out, uint32_t n) {
    auto shapes = phantom_shapes();
    for (uint32_t z = 0; z < n; ++z)
        for (uint32_t y = 0; y < n; ++y) {
            uint8_t *row = out + (size_t(z) * n + y) * n;
            std::fill(row, row + n, uint8_t(0));
            paint_row(shapes, n, y, z, row, [](const ellipsoid &e) { return e.label; });
        }
}

// A smooth field: a few separable waves and a Gaussian blob, in single precision.
inline void fill_field(uint8_t *out, uint32_t n) {
    auto *vox = reinterpret_cast<float *>(out);
    std::vector<float> a(n), b(n), c(n), d(n), e(n), f(n), gx(n), gy(n), gz(n);
    for (uint32_t i = 0; i < n; ++i) {
        double t = (2.0 * i + 1) / n - 1;
        a[i] = float(std::sin(3.1 * t + 0.3));
        b[i] = float(std::cos(2.3 * t - 0.7));
        c[i] = float(std::sin(1.7 * t + 1.1));
        d[i] = float(0.4 * std::cos(5.3 * t));
        e[i] = float(std::sin(4.1 * t - 0.2));
        f[i] = float(std::cos(3.7 * t + 0.9));
        gx[i] = float(std::exp(-(t - 0.2) * (t - 0.2) / 0.08));
        gy[i] = float(std::exp(-(t + 0.1) * (t + 0.1) / 0.08));
        gz[i] = float(std::exp(-(t) * (t) / 0.12));
    }
    for (uint32_t z = 0; z < n; ++z)
        for (uint32_t y = 0; y < n; ++y) {
            float *row = vox + (size_t(z) * n + y) * n;
            float bc = b[y] * c[z], ef = e[y] * f[z], g = 2.5f * gy[y] * gz[z];
            for (uint32_t x = 0; x < n; ++x)
                row[x] = 300.0f + 40.0f * a[x] * bc + 25.0f * d[x] * ef + 80.0f * gx[x] * g;
        }
}

inline void fill_random(uint8_t *out, uint32_t n) {
    size_t nbytes = size_t(n) * n * n * 2;
    splitmix rng{7};
    for (size_t i = 0; i < nbytes; i += 8) {
        uint64_t r = rng.next();
        std::memcpy(out + i, &r, std::min<size_t>(8, nbytes - i));
    }
}

// primitive is the library's code for the voxel type.
struct volume_kind {
    const char *name;
    uint16_t primitive;
    uint32_t voxel_bytes;
    void (*fill)(uint8_t *, uint32_t);
};

inline const volume_kind k_kinds[] = {
    {"ct-u16", 0x0104, 2, fill_ct},         // one 16-bit component
    {"labels-u8", 0x0103, 1, fill_labels},  // one 8-bit component
    {"field-f32", 0x0105, 4, fill_field},   // one 32-bit component
    {"random-u16", 0x0104, 2, fill_random},
};

// The kind of that name, or nullptr.
inline const volume_kind *find_kind(const char *name) {
    for (const volume_kind &k : k_kinds)
        if (std::strcmp(k.name, name) == 0) return &k;
    return nullptr;
}

}  // namespace phantom

#endif  // ODQ_BENCH_PHANTOM_H
