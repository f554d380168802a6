// Random descriptions (resolution 1-64 per axis, every valid primitive width and 1-4
// components with the loose bits 4-7 set at random, both grid types, random origin, unit,
// extra byte and text fields, both codecs, voxels from constant to random) are written to
// memory and read back with all three readers, which must give back every field and every
// byte. The seed is fixed; ODQ_PROPERTY_SEED picks another and ODQ_PROPERTY_CASES the count.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using namespace odq_test;

struct description {
    uint32_t res[3];
    uint16_t primitive;
    uint8_t extra, compression, grid_type;
    int8_t unit;
    uint32_t origin[3];             // float bits
    std::vector<uint32_t> dims[3];  // float bits, one per size
    std::vector<std::pair<int32_t, std::string>> texts;
    bytes voxels;
    uint32_t threads;
};

uint64_t env_number(const char *name, uint64_t fallback) {
    const char *value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 0) : fallback;
}

float as_float(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

uint32_t bits_of(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}

// A float as a caller would give it, or now and then any bit pattern (NaN, infinity, denormal).
uint32_t random_float_bits(std::mt19937_64 &rng) {
    if (rng() % 8 == 0) return uint32_t(rng());
    return bits_of(std::uniform_real_distribution<float>(-1000.0f, 1000.0f)(rng));
}

description random_description(std::mt19937_64 &rng) {
    description d;
    auto below = [&](uint64_t n) { return uint32_t(rng() % n); };
    for (uint32_t &r : d.res) r = below(4) == 0 ? 1 : 1 + below(1u << below(7));  // 1..64
    uint16_t log2 = uint16_t(3 + below(8));                                       // 8..1024 bits
    uint16_t components = uint16_t(1 + below(4));
    d.primitive = uint16_t(components << 8 | below(16) << 4 | log2);
    size_t per_voxel = (size_t(1) << log2) / 8 * components;
    d.compression = below(2) ? ODQ_COMPRESSION_LZ4 : ODQ_COMPRESSION_LZMA;
    // LZMA2 encodes slowly in a sanitizer build: its volumes stay smaller.
    size_t cap = d.compression == ODQ_COMPRESSION_LZ4 ? 256u << 10 : 48u << 10;
    while (size_t(d.res[0]) * d.res[1] * d.res[2] * per_voxel > cap) {
        uint32_t *largest = std::max_element(d.res, d.res + 3);
        *largest = (*largest + 1) / 2;
    }
    d.extra = uint8_t(below(256));
    d.grid_type = below(2) ? ODQ_GRID_RECTILINEAR : ODQ_GRID_REGULAR;
    d.unit = int8_t(below(256));
    for (uint32_t &o : d.origin) o = random_float_bits(rng);
    for (int a = 0; a < 3; ++a) {
        uint32_t count = d.grid_type == ODQ_GRID_REGULAR ? 1 : d.res[a];
        for (uint32_t i = 0; i < count; ++i) d.dims[a].push_back(random_float_bits(rng));
    }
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

bytes write_file(const description &d) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    odq_instance *w = odq_create_writer();
    odq_set_io(w, out);
    odq_set_threads(w, d.threads);
    odq_set_volumetric_format(w, d.res[0], d.res[1], d.res[2], d.primitive, d.extra);
    odq_set_compression(w, d.compression);
    std::vector<float> dims[3];
    for (int a = 0; a < 3; ++a)
        for (uint32_t bits : d.dims[a]) dims[a].push_back(as_float(bits));
    if (d.grid_type == ODQ_GRID_REGULAR)
        odq_set_regular_grid(w, dims[0][0], dims[1][0], dims[2][0]);
    else
        odq_set_rectilinear_grid(w, d.res[0], d.res[1], d.res[2], dims[0].data(), dims[1].data(),
                                 dims[2].data());
    odq_set_grid_unit(w, d.unit);
    odq_set_grid_origin(w, as_float(d.origin[0]), as_float(d.origin[1]), as_float(d.origin[2]));
    for (const auto &t : d.texts) odq_set_text(w, t.first, t.second.c_str());
    odq_set_voxels(w, d.voxels.data());
    odq_write_odq(w);
    odq_destroy(&w);
    bytes file(buffer, buffer + size);
    std::free(buffer);
    return file;
}

uint32_t u32_at(const bytes &b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

void expect_layout(const description &d, const bytes &file) {
    const bytes vend = {0, 0, 0, 0, 'V', 'E', 'N', 'D', 0xA8, 0x07, 0x83, 0x78};
    ASSERT_GE(file.size(), 12u + 30 + 38 + 12 + 12);
    EXPECT_TRUE(std::equal(ODQ_FILE_SIG, ODQ_FILE_SIG + 12, file.begin()));
    EXPECT_TRUE(std::equal(vend.begin(), vend.end(), file.end() - 12));
    std::vector<std::string> codes;
    std::vector<uint32_t> sizes;
    for (size_t at = 12; at + 8 <= file.size(); at += 12 + size_t(sizes.back())) {
        sizes.push_back(u32_at(file, at));
        codes.emplace_back(reinterpret_cast<const char *>(&file[at + 4]), 4);
    }
    std::vector<std::string> want = {"VFMT", "GRID", "DATA"};
    want.insert(want.end(), d.texts.size(), "TEXT");
    want.push_back("VEND");
    ASSERT_EQ(codes, want);
    EXPECT_EQ(sizes[0], 18u);
    EXPECT_EQ(sizes[1], 14 + 4 * (d.dims[0].size() + d.dims[1].size() + d.dims[2].size()));
    for (size_t i = 0; i < d.texts.size(); ++i)
        EXPECT_EQ(sizes[3 + i], 1 + d.texts[i].second.size());
    // The chunk sizes add up to the whole file, the DATA payload included.
    size_t total = 12;
    for (uint32_t s : sizes) total += 12 + size_t(s);
    EXPECT_EQ(total, file.size());
}

void expect_format(odq_instance *r, const description &d) {
    uint32_t x, y, z, primitive, extra;
    odq_get_volumetric_format(r, &x, &y, &z, &primitive, &extra);
    EXPECT_EQ(x, d.res[0]);
    EXPECT_EQ(y, d.res[1]);
    EXPECT_EQ(z, d.res[2]);
    EXPECT_EQ(primitive, d.primitive);
    EXPECT_EQ(extra, d.extra);
    EXPECT_EQ(odq_get_compression(r), d.compression);
    EXPECT_EQ(r->voxels_nbytes, d.voxels.size());
}

void expect_grid_and_texts(odq_instance *r, const description &d) {
    EXPECT_EQ(odq_get_grid_type(r), d.grid_type);
    EXPECT_EQ(odq_get_grid_unit(r), d.unit);
    float o[3];
    odq_get_grid_origin(r, &o[0], &o[1], &o[2]);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(bits_of(o[a]), d.origin[a]) << "origin " << a;
    uint32_t n[3];
    const float *dims[3];
    odq_get_voxel_dims_v(r, &n[0], &n[1], &n[2], &dims[0], &dims[1], &dims[2]);
    for (int a = 0; a < 3; ++a) {
        ASSERT_EQ(n[a], d.dims[a].size()) << "axis " << a;
        std::vector<uint32_t> got(n[a]);
        for (uint32_t i = 0; i < n[a]; ++i) got[i] = bits_of(dims[a][i]);
        EXPECT_EQ(got, d.dims[a]) << "axis " << a;
    }
    std::vector<std::pair<int32_t, std::string>> texts;
    for (const odq_text *node = r->texts; node; node = node->next)
        texts.emplace_back(node->code, node->text);
    EXPECT_EQ(texts, d.texts);
}

FILE *input(const bytes &file) {
    return fmemopen(const_cast<uint8_t *>(file.data()), file.size(), "r");
}

void round_trip(const description &d) {
    bytes file = write_file(d);
    ASSERT_NO_FATAL_FAILURE(expect_layout(d, file));
    if (d.threads != 1) {
        description serial = d;
        serial.threads = 1;
        EXPECT_TRUE(write_file(serial) == file) << "threads 0 and 1 wrote different bytes";
    }

    odq_instance *full = odq_create_reader();
    odq_set_io(full, input(file));
    odq_read_odq(full);
    expect_format(full, d);
    expect_grid_and_texts(full, d);
    ASSERT_NE(odq_get_voxels(full), nullptr);
    EXPECT_TRUE(std::equal(d.voxels.begin(), d.voxels.end(), odq_get_voxels(full)));
    odq_destroy(&full);

    // odq_read_info, then the voxels into a buffer of the size it reports, on one stream.
    odq_instance *pair = odq_create_reader();
    FILE *f = input(file);
    odq_set_io(pair, f);
    odq_read_info(pair);
    expect_format(pair, d);
    expect_grid_and_texts(pair, d);
    EXPECT_EQ(ftell(f), 0);
    bytes dst(pair->voxels_nbytes, 0x5A);
    odq_read_voxels_to(pair, dst.data());
    EXPECT_TRUE(dst == d.voxels);
    EXPECT_EQ(ftell(f), 0);
    EXPECT_EQ(pair->voxels, nullptr);
    odq_destroy(&pair);

    odq_instance *alone = odq_create_reader();
    odq_set_io(alone, input(file));
    bytes dst2(d.voxels.size(), 0xA5);
    odq_read_voxels_to(alone, dst2.data());
    expect_format(alone, d);
    EXPECT_TRUE(dst2 == d.voxels);
    EXPECT_EQ(alone->texts, nullptr);
    EXPECT_EQ(alone->grid_buffer, nullptr);
    odq_destroy(&alone);
}

std::string summary(const description &d) {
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
        description d = random_description(rng);
        SCOPED_TRACE("ODQ_PROPERTY_SEED=" + std::to_string(seed) + ", case " + std::to_string(i) +
                     ": " + summary(d));
        round_trip(d);
        if (HasFailure()) break;  // one failing case says enough; the rest would repeat it
    }
}

}  // namespace
