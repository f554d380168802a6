// Random descriptions (resolution 1-64 per axis, every valid primitive width and 1-4
// components with the loose bits 4-7 set at random, both grid types, random origin, unit,
// extra byte and text fields, both codecs, voxels from constant to random) are written to
// memory and read back with all three readers, which must give back every field and every
// byte. The seed is fixed; ODQ_PROPERTY_SEED picks another and ODQ_PROPERTY_CASES the count.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/random_volume.h"

namespace {

using odq_kit::bits_of;
using odq_kit::volume_description;

uint64_t env_number(const char *name, uint64_t fallback) {
    const char *value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 0) : fallback;
}

// A float as a caller would give it, or now and then any bit pattern (NaN, infinity, denormal).
uint32_t random_float_bits(std::mt19937_64 &rng) {
    if (rng() % 8 == 0) return uint32_t(rng());
    return bits_of(std::uniform_real_distribution<float>(-1000.0f, 1000.0f)(rng));
}

volume_description random_description(std::mt19937_64 &rng) {
    volume_description d;
    auto below = [&](uint64_t n) { return uint32_t(rng() % n); };
    for (uint32_t &r : d.res) r = below(4) == 0 ? 1 : 1 + below(1u << below(7));  // 1..64
    uint16_t log2 = uint16_t(3 + below(8));                                       // 8..1024 bits
    uint16_t components = uint16_t(1 + below(4));
    d.primitive = uint16_t(components << 8 | below(16) << 4 | log2);
    size_t per_voxel = (size_t(1) << log2) / 8 * components;
    d.compression = below(2) ? ODQ_COMPRESSION_LZ4 : ODQ_COMPRESSION_LZMA;
    // LZMA2 encodes slowly in a sanitizer build: its volumes stay smaller.
    size_t cap = d.compression == ODQ_COMPRESSION_LZ4 ? 256u << 10 : 48u << 10;
    odq_kit::fit_resolution(d.res, per_voxel, cap);
    d.extra = uint8_t(below(256));
    d.grid_type = below(2) ? ODQ_GRID_RECTILINEAR : ODQ_GRID_REGULAR;
    d.unit = int8_t(below(256));
    for (uint32_t &o : d.origin) o = random_float_bits(rng);
    for (int a = 0; a < 3; ++a)
        for (uint32_t i = 0; i < d.grid_sizes(a); ++i) d.dims[a].push_back(random_float_bits(rng));
    std::set<int32_t> codes;
    for (uint32_t i = below(6); i > 0; --i) {
        int32_t code = int32_t(0x0D00 | below(256));
        std::string text(below(4) == 0 ? 0 : below(200), ' ');
        for (char &c : text) c = char(1 + below(255));
        if (codes.insert(code).second) d.texts.emplace_back(code, text);
    }
    size_t nbytes = size_t(d.res[0]) * d.res[1] * d.res[2] * per_voxel;
    d.voxels.resize(nbytes);
    switch (below(5)) {
        case 0: std::fill(d.voxels.begin(), d.voxels.end(), uint8_t(below(256))); break;
        case 1:
            for (uint8_t &v : d.voxels) v = uint8_t(rng());
            break;
        case 2:
            for (size_t i = 0; i < nbytes; ++i) d.voxels[i] = uint8_t(i / per_voxel);
            break;
        case 3:
            for (size_t i = 0; i < nbytes / 64 + 1; ++i) d.voxels[below(nbytes)] = uint8_t(rng());
            break;
        default: {
            size_t at = 0;
            while (at < nbytes) {
                size_t run = std::min<size_t>(nbytes - at, 1 + below(300));
                std::fill_n(d.voxels.begin() + long(at), run, uint8_t(below(4)));
                at += run;
            }
        }
    }
    // Below one segment every thread setting must give the serial bytes.
    d.threads = below(8) == 0 ? 0 : 1;
    return d;
}

std::string summary(const volume_description &d) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "%u x %u x %u, primitive %.4x, %s, %s grid, %zu text fields, %zu voxel bytes",
                  d.res[0], d.res[1], d.res[2], d.primitive, d.compression ? "LZ4" : "LZMA2",
                  d.grid_type ? "rectilinear" : "regular", d.texts.size(), d.voxels.size());
    return line;
}

TEST(PropertyTest, RandomDescriptionsReadBackIdenticallyThroughEveryReader) {
    uint64_t seed = env_number("ODQ_PROPERTY_SEED", 20261222);
    uint64_t cases = env_number("ODQ_PROPERTY_CASES", 400);
    // Printed up front too: a library fault ends the process before any trace is shown.
    std::printf("property seed %llu, %llu cases (ODQ_PROPERTY_SEED / ODQ_PROPERTY_CASES)\n",
                (unsigned long long)seed, (unsigned long long)cases);
    std::fflush(stdout);
    for (uint64_t i = 0; i < cases; ++i) {
        // Each case has its own generator, so a failing case is reproduced by seed and index.
        std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + i);
        volume_description d = random_description(rng);
        SCOPED_TRACE("ODQ_PROPERTY_SEED=" + std::to_string(seed) + ", case " + std::to_string(i) +
                     ": " + summary(d));
        std::string fault = odq_kit::round_trip_fault(d);
        // One failing case says enough; the rest would repeat it.
        ASSERT_EQ(fault, "");
    }
}

}  // namespace
