// The volume description: primitive sizes, format and compression fields, voxel hand-over
// and addressing, and the grid.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using odq_test::capture_stdout;
using odq_test::log_line;
using odq_test::LogIs;

// The digits must be given as the report prints them: lowercase, padded with zeros to at least
// four, and longer when the argument is larger, as in "010b" and "10003".
std::string invalid_primitive(const char *hex) {
    return log_line(LOG_ERROR, "odq_sizeof", std::string("Invalid primitive: ") + hex);
}

// The counts are passed as ready text because the report prints them signed: a count of 0x80000000
// has to be written here as -2147483648.
std::string invalid_resolution(const char *counts) {
    return log_line(LOG_ERROR, "odq_eval_voxels_nbytes",
                    std::string("Invalid resolution: ") + counts);
}

// An instance that is released even when an assertion returns early.
struct instance_guard {
    odq_instance *inst;
    explicit instance_guard(odq_instance *i) : inst(i) {}
    ~instance_guard() { odq_destroy(&inst); }
    instance_guard(const instance_guard &) = delete;
    instance_guard &operator=(const instance_guard &) = delete;
};

// ---- Primitive sizes -----------------------------------------------------------------------

struct sizeof_case {
    uint32_t primitive;
    uint32_t bytes;
    // This pointer doubles as the valid/invalid switch: the test turns null into an empty expected
    // log, and the rows that do carry a text expect a size of 0.
    const char *report;  // hex shown in the report, or null for a valid code
};
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the struct. Without it a failing case would be shown as raw bytes.
void PrintTo(const sizeof_case &c, std::ostream *os) { *os << "0x" << std::hex << c.primitive; }

// The valid rows fit one formula: bits 8-15 give a count, bits 0-3 a code from 3 to 10, and the
// size is count << (code - 3). For 0x0A0A that is 10 << 7 = 1280, and for 0x0305 it is 3 << 2 =
// 12. A zero count, or a code outside 3 to 10, gives 0 and a report.
const sizeof_case k_sizeof_cases[] = {
    {0x0103, 1, nullptr},    {0x0104, 2, nullptr},    {0x0305, 12, nullptr},
    {0x0125, 4, nullptr},    // bits 4-7 are carried, not counted
    {0x01F6, 8, nullptr},    {0x0107, 16, nullptr},   {0x0108, 32, nullptr},
    {0x0109, 64, nullptr},   {0x0A0A, 1280, nullptr}, {0xFF0A, 32640, nullptr},
    {0x10103, 1, nullptr},   // bits above 15 take no part in the size
    {0x0003, 0, "0003"},     {0x0100, 0, "0100"},     {0x0102, 0, "0102"},
    {0x010B, 0, "010b"},     {0x010F, 0, "010f"},     {0x0000, 0, "0000"},
    {0x10003, 0, "10003"},   // the report shows the whole argument
};

class PrimitiveSize : public ::testing::TestWithParam<sizeof_case> {};

TEST_P(PrimitiveSize, GivesBytesPerVoxelAndReportsInvalidCodes) {
    const sizeof_case &c = GetParam();
    // The start value matches no expected size, so a result of 0 must have come from the call.
    uint32_t bytes = 1234;
    std::string out = capture_stdout([&] { bytes = odq_sizeof(c.primitive); });
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_THAT(out, LogIs(c.report ? invalid_primitive(c.report) : std::string()));
}

INSTANTIATE_TEST_SUITE_P(Codes, PrimitiveSize, ::testing::ValuesIn(k_sizeof_cases),
                         [](const auto &info) {
                             // The longest name is "p", eight hex digits and the terminator, ten
                             // characters in all. Names must be unique within the suite, so 0x0103
                             // and 0x10103 need the fifth digit: p00103 and p10103.
                             char name[16];
                             std::snprintf(name, sizeof name, "p%05x", info.param.primitive);
                             return std::string(name);
                         });

struct nbytes_case {
    const char *name;
    uint32_t x, y, z;
    int32_t primitive;
    uint32_t nbytes;
    // Holds the whole expected output, with reports joined in the order they appear; empty means
    // that nothing may be printed. It is a std::string because the rows build it from the helper
    // functions.
    std::string log;
};
void PrintTo(const nbytes_case &c, std::ostream *os) { *os << c.name; }

// Expected sizes are x * y * z * bytes per voxel, modulo 2^32. The product row is 2 * 3 * 4 * 12 =
// 288. The wrapping rows overflow silently: 0x10000 * 0x10000 is 2^32 and gives 0 without a
// report, since no count is zero; 0x10000 * 0x10001 leaves 0x10000, times 2 bytes is 0x20000;
// 0x40000001 * 4 is 2^32 + 4, which leaves 4.
const nbytes_case k_nbytes_cases[] = {
    {"product", 2, 3, 4, 0x0305, 288, ""},
    {"zero_count", 0, 5, 5, 0x0103, 0, invalid_resolution("0, 5, 5")},
    {"zero_z", 5, 5, 0, 0x0103, 0, invalid_resolution("5, 5, 0")},
    {"invalid_primitive", 2, 2, 2, 0x0003, 0, invalid_primitive("0003")},
    {"both_resolution_first", 0, 0, 0, 0x0000, 0,
     invalid_resolution("0, 0, 0") + invalid_primitive("0000")},
    // Counts are printed as signed integers.
    {"large_count_signed", 0x80000000u, 0, 1, 0x0103, 0,
     invalid_resolution("-2147483648, 0, 1")},
    {"wraps_to_zero", 0x10000, 0x10000, 1, 0x0103, 0, ""},
    {"wraps_modulo_2_32", 0x10000, 0x10001, 1, 0x0104, 0x20000, ""},
    {"wraps_with_bytes", 0x40000001, 1, 1, 0x0105, 4, ""},
};

class VoxelsNbytes : public ::testing::TestWithParam<nbytes_case> {};

TEST_P(VoxelsNbytes, MultipliesInThirtyTwoBitsAndReportsInOrder) {
    const nbytes_case &c = GetParam();
    instance_guard g(odq_create_writer());
    // The format is set outside the capture, so the captured text belongs to the size calculation
    // alone.
    odq_set_volumetric_format(g.inst, c.x, c.y, c.z, c.primitive, 0);
    uint32_t nbytes = 1234;
    std::string out = capture_stdout([&] { nbytes = odq_eval_voxels_nbytes(g.inst); });
    EXPECT_EQ(nbytes, c.nbytes);
    EXPECT_THAT(out, LogIs(c.log));
    // Evaluating the size is a pure query. The recorded size changes in odq_set_voxels, which the
    // SetVoxels tests cover.
    EXPECT_EQ(g.inst->voxels_nbytes, 0u) << "nothing is stored";
}

INSTANTIATE_TEST_SUITE_P(Volumes, VoxelsNbytes, ::testing::ValuesIn(k_nbytes_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Format and compression fields -------------------------------------------------------------

struct format_case {
    const char *name;
    int32_t primitive, extra;
    uint32_t primitive_out, extra_out;
};
void PrintTo(const format_case &c, std::ostream *os) { *os << c.name; }

// The primitive keeps 16 bits and the extra value 8, both read back unsigned. So -1 becomes 0xFFFF
// and 0xFF, and 0x8000 comes back as 0x8000, not as a negative number. A code with no valid size,
// such as 0x000B, is stored unchanged; it is reported only once a size is computed from it.
const format_case k_format_cases[] = {
    {"plain", 0x0103, 7, 0x0103, 7},
    {"high_bits_dropped", 0x10103, 0x1FF, 0x0103, 0xFF},
    {"negative", -1, -1, 0xFFFF, 0xFF},
    {"zero_extended", 0x8000, 0x80, 0x8000, 0x80},
    {"invalid_kept", 0x000B, 0, 0x000B, 0},
};

class VolumetricFormat : public ::testing::TestWithParam<format_case> {};

TEST_P(VolumetricFormat, KeepsLowBitsAndGetterWritesFullWords) {
    const format_case &c = GetParam();
    instance_guard g(odq_create_writer());
    std::string out = capture_stdout([&] {
        // The counts take in the largest 32-bit value and zero, to show that the setter neither
        // clamps nor rejects them.
        odq_set_volumetric_format(g.inst, 0xFFFFFFFFu, 0, 3, c.primitive, c.extra);
    });
    EXPECT_EQ(out, "") << "setters report nothing";
    uint32_t x, y, z, primitive, extra;
    // The fields behind primitive and extra are narrower than 32 bits. Filling each word with 0xA5
    // first exposes a getter that writes only the low bytes, because the upper ones would still
    // read 0xA5.
    x = y = z = primitive = extra = 0xA5A5A5A5u;
    odq_get_volumetric_format(g.inst, &x, &y, &z, &primitive, &extra);
    EXPECT_EQ(x, 0xFFFFFFFFu);
    EXPECT_EQ(y, 0u);
    EXPECT_EQ(z, 3u);
    EXPECT_EQ(primitive, c.primitive_out);
    EXPECT_EQ(extra, c.extra_out);
}

INSTANTIATE_TEST_SUITE_P(Values, VolumetricFormat, ::testing::ValuesIn(k_format_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Compression, KeepsLowByteAndReturnsItZeroExtended) {
    const struct {
        // The stored byte is read back unsigned, so 0x101 loses its upper bit and gives 1, while
        // -1 gives 255. This differs from the grid unit, whose byte is read back signed.
        int32_t in, out;
    } cases[] = {{0, 0}, {1, 1}, {7, 7}, {0x101, 1}, {0x80, 0x80}, {-1, 0xFF}};
    instance_guard g(odq_create_writer());
    // LZMA is the default of a new writer, so this check has to come before the first set.
    EXPECT_EQ(odq_get_compression(g.inst), ODQ_COMPRESSION_LZMA);
    for (const auto &c : cases) {
        std::string out = capture_stdout([&] { odq_set_compression(g.inst, c.in); });
        EXPECT_EQ(odq_get_compression(g.inst), c.out) << "set " << c.in;
        EXPECT_EQ(out, "");
    }
}

// ---- Voxel hand-over ------------------------------------------------------------------------------

TEST(SetVoxels, OnNewInstanceRecordsZeroWithBothReports) {
    instance_guard g(odq_create_writer());
    uint8_t data[4] = {};
    std::string out = capture_stdout([&] { odq_set_voxels(g.inst, data); });
    // The size is evaluated inside odq_set_voxels, so its two reports appear here, resolution
    // first. Neither stops the call: the pointer is still recorded, with a size of 0.
    EXPECT_THAT(out, LogIs(invalid_resolution("0, 0, 0") + invalid_primitive("0000")));
    EXPECT_EQ(g.inst->voxels_nbytes, 0u);
    EXPECT_EQ(g.inst->source_voxels, data);
}

TEST(SetVoxels, FixesSizeFromFormatInForceAndBorrowsData) {
    instance_guard g(odq_create_writer());
    std::vector<uint8_t> data(288, 0x5A);
    // The format must be set before the voxels, because odq_set_voxels computes the size at that
    // moment: 2 * 3 * 4 voxels of 12 bytes are 288, the length of the vector.
    odq_set_volumetric_format(g.inst, 2, 3, 4, 0x0305, 0);
    std::string out = capture_stdout([&] { odq_set_voxels(g.inst, data.data()); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(g.inst->voxels_nbytes, 288u);
    EXPECT_EQ(g.inst->source_voxels, data.data());

    // A later format change leaves the recorded size (and the data) as they were.
    odq_set_volumetric_format(g.inst, 4, 4, 4, 0x0103, 0);
    EXPECT_EQ(g.inst->voxels_nbytes, 288u);
    EXPECT_EQ(g.inst->source_voxels, data.data());
    // Evaluating again uses the new format, 4 * 4 * 4 * 1 = 64, while the recorded size stays at
    // 288. After a format change the two agree again only if the voxels are handed over once more.
    EXPECT_EQ(odq_eval_voxels_nbytes(g.inst), 64u);
    EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0x5A; }));

    // The writer's voxels are never the caller's data.
    EXPECT_EQ(odq_get_voxels(g.inst), nullptr);
    EXPECT_EQ(odq_get_voxel_at(g.inst, 0, 0, 0), nullptr);
}

TEST(VoxelAccess, NullWithoutVoxels) {
    instance_guard r(odq_create_reader());
    // Setting a format on a reader allocates no voxels. Both accessors must then return null, even
    // for (1, 1, 1), where adding an offset to a null buffer would give a non-null address.
    odq_set_volumetric_format(r.inst, 2, 2, 2, 0x0103, 0);
    EXPECT_EQ(odq_get_voxels(r.inst), nullptr);
    EXPECT_EQ(odq_get_voxel_at(r.inst, 0, 0, 0), nullptr);
    EXPECT_EQ(odq_get_voxel_at(r.inst, 1, 1, 1), nullptr);
}

// A reader holding a small volume, written and read back through a temporary stream. Each
// voxel's two bytes hold its linear index, so an address points to recognisable bytes.
class ReadVolume : public ::testing::Test {
protected:
    // The three extents differ so that swapped axes give wrong addresses. They make 60 voxels, or
    // 120 bytes.
    static constexpr uint32_t k_x = 3, k_y = 4, k_z = 5;
    std::vector<uint8_t> data;
    odq_instance *reader = nullptr;

    void SetUp() override {
        for (uint32_t i = 0; i < k_x * k_y * k_z; ++i) {
            data.push_back(uint8_t(i));
            // With 60 voxels the index fits in the first byte, so the second is 0xA0 throughout. A
            // pointer that is off by one byte therefore shows up as swapped values.
            data.push_back(uint8_t(0xA0 + (i >> 8)));
        }
        odq_instance *writer = odq_create_writer();
        odq_set_volumetric_format(writer, k_x, k_y, k_z, 0x0104, 0);
        odq_set_regular_grid(writer, 1, 1, 1);
        // Comes after the format, which fixes the size to record at 60 * 2 = 120 bytes. The writer
        // only borrows the vector, so data has to stay unchanged until odq_write_odq has run.
        odq_set_voxels(writer, data.data());
        FILE *f = std::tmpfile();
        // A fatal failure in SetUp makes GoogleTest skip the test body, but TearDown still runs;
        // that is why reader starts as null and not uninitialised.
        ASSERT_NE(f, nullptr);
        odq_set_io(writer, f);
        odq_write_odq(writer);
        // The written bytes are copied out before the writer is destroyed, and the reader then
        // gets a separate stream over that copy.
        odq_test::bytes file = odq_test::read_stream(f);
        odq_destroy(&writer);

        reader = odq_create_reader();
        odq_set_io(reader, odq_test::memory_stream(file));
        odq_read_odq(reader);
    }
    void TearDown() override { odq_destroy(&reader); }
};

TEST_F(ReadVolume, GetVoxelsIsTheReadersOwnBuffer) {
    uint8_t *voxels = odq_get_voxels(reader);
    ASSERT_NE(voxels, nullptr);
    EXPECT_EQ(voxels, reader->voxels);
    // Comparing the pointer with data shows that the reader holds a buffer of its own; equal
    // content alone would not prove it.
    EXPECT_NE(voxels, data.data());
    EXPECT_EQ(reader->voxels_nbytes, data.size());
    EXPECT_EQ(std::memcmp(voxels, data.data(), data.size()), 0);
}

TEST_F(ReadVolume, VoxelAtAddressesXFastestThenYThenZ) {
    uint8_t *voxels = odq_get_voxels(reader);
    ASSERT_NE(voxels, nullptr);
    EXPECT_EQ(odq_get_voxel_at(reader, 0, 0, 0), voxels);
    EXPECT_EQ(odq_get_voxel_at(reader, 1, 0, 0), voxels + 2);
    EXPECT_EQ(odq_get_voxel_at(reader, 0, 1, 0), voxels + 2 * k_x);
    EXPECT_EQ(odq_get_voxel_at(reader, 0, 0, 1), voxels + 2 * k_x * k_y);
    for (uint32_t z = 0; z < k_z; ++z)
        for (uint32_t y = 0; y < k_y; ++y)
            for (uint32_t x = 0; x < k_x; ++x) {
                // The linear index is turned into an address by multiplying with the 2 bytes per
                // voxel. The last voxel, (2, 3, 4), has index (4 * 4 + 3) * 3 + 2 = 59 and lies at
                // byte 118 of 120.
                uint32_t index = (z * k_y + y) * k_x + x;
                const uint8_t *p = odq_get_voxel_at(reader, x, y, z);
                ASSERT_EQ(p, voxels + 2 * index) << x << "," << y << "," << z;
                EXPECT_EQ(p[0], uint8_t(index));
                EXPECT_EQ(p[1], uint8_t(0xA0 + (index >> 8)));
            }
}

TEST_F(ReadVolume, VoxelAtWithInvalidPrimitiveIsBufferStart) {
    // Changing the format leaves the loaded buffer in place, but addressing uses the new
    // primitive. Its size is 0, so index 59 times 0 gives offset 0, with one report for the
    // primitive and none for the resolution.
    odq_set_volumetric_format(reader, k_x, k_y, k_z, 0x0003, 0);
    uint8_t *p = nullptr;
    std::string out = capture_stdout([&] { p = odq_get_voxel_at(reader, 2, 3, 4); });
    EXPECT_EQ(p, odq_get_voxels(reader));
    EXPECT_THAT(out, LogIs(invalid_primitive("0003")));
}

// The offset is a 32-bit product widened without sign. The buffer is set by hand (only the
// address is computed, nothing is read) and taken back before the instance goes.
TEST(VoxelAccess, OffsetIsUnsignedThirtyTwoBit) {
    instance_guard r(odq_create_reader());
    uint8_t buffer[4] = {};
    r.inst->voxels = buffer;
    odq_set_volumetric_format(r.inst, 0x10000, 0x10000, 1, 0x0104, 0);
    auto offset = [&](uint32_t x, uint32_t y, uint32_t z) {
        // The subtraction is done on integers because the addresses lie far outside the four-byte
        // buffer, where subtracting pointers would be undefined.
        return uintptr_t(odq_get_voxel_at(r.inst, x, y, z)) - uintptr_t(buffer);
    };
    // The index is 0x4000 * 0x10000 = 0x40000000, and 2 bytes per voxel make it 0x80000000. Taken
    // as a signed 32-bit value that would be negative and point before the buffer on a 64-bit
    // platform.
    EXPECT_EQ(offset(0, 0x4000, 0), uintptr_t(0x80000000u)) << "not sign-extended";
    // Here the index is 0x80000000, and doubling it gives 2^32, which wraps to 0. The next voxel
    // along x then lands at 2.
    EXPECT_EQ(offset(0, 0x8000, 0), uintptr_t(0)) << "index * bytes wraps at 2^32";
    EXPECT_EQ(offset(1, 0x8000, 0), uintptr_t(2));
    // The buffer lives on the stack and was not allocated by the instance, so the guard's
    // odq_destroy must not find it there.
    r.inst->voxels = nullptr;
}

// ---- Grid ---------------------------------------------------------------------------------------

struct dims_v {
    uint32_t n[3];
    const float *d[3];
};

dims_v get_dims_v(odq_instance *inst) {
    dims_v v;
    odq_get_voxel_dims_v(inst, &v.n[0], &v.n[1], &v.n[2], &v.d[0], &v.d[1], &v.d[2]);
    return v;
}

// Copies the values out, so the buffer must still be alive when this is called. The
// parentheses-free braces pick the vector's iterator-range constructor, with v.n[a] as the length.
std::vector<float> axis(const dims_v &v, int a) { return {v.d[a], v.d[a] + v.n[a]}; }

// The three arrays lie back to back in the instance's one grid buffer.
void expect_packed_buffer(odq_instance *inst, const dims_v &v) {
    const auto *base = reinterpret_cast<const float *>(inst->grid_buffer);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(v.d[0], base);
    EXPECT_EQ(v.d[1], base + v.n[0]);
    EXPECT_EQ(v.d[2], base + v.n[0] + v.n[1]);
    EXPECT_EQ(inst->grid_buffer_size, 4 * (v.n[0] + v.n[1] + v.n[2]));
}

TEST(Grid, NewInstanceHasNone) {
    // No guard is needed, as the loop body uses only EXPECT checks and always reaches odq_destroy.
    // The loop variable is a copy of the pointer, so its address can be passed on.
    for (odq_instance *inst : {odq_create_writer(), odq_create_reader()}) {
        // Starting from 9 proves that the getters write zeros for a missing grid, where leaving
        // the outputs untouched would go unnoticed otherwise.
        float ox = 9, oy = 9, oz = 9, dx = 9, dy = 9, dz = 9;
        odq_get_grid_origin(inst, &ox, &oy, &oz);
        EXPECT_EQ(ox, 0.0f);
        EXPECT_EQ(oy, 0.0f);
        EXPECT_EQ(oz, 0.0f);
        EXPECT_EQ(odq_get_grid_unit(inst), 0);
        EXPECT_EQ(odq_get_grid_type(inst), ODQ_GRID_REGULAR);
        dims_v v = get_dims_v(inst);
        EXPECT_EQ(v.n[0], 0u);
        EXPECT_EQ(v.n[1], 0u);
        EXPECT_EQ(v.n[2], 0u);
        EXPECT_EQ(v.d[0], nullptr);
        EXPECT_EQ(v.d[1], nullptr);
        EXPECT_EQ(v.d[2], nullptr);
        odq_get_voxel_dims(inst, &dx, &dy, &dz);
        EXPECT_EQ(dx, 0.0f);
        EXPECT_EQ(dy, 0.0f);
        EXPECT_EQ(dz, 0.0f);
        odq_destroy(&inst);
    }
}

TEST(Grid, RegularHoldsOneSizePerAxisAndLeavesUnitAndOrigin) {
    instance_guard g(odq_create_writer());
    // Unit and origin are set before the grid, so the checks at the end show that setting the grid
    // does not reset them.
    odq_set_grid_unit(g.inst, -3);
    odq_set_grid_origin(g.inst, 10.0f, -20.0f, 0.5f);
    std::string out = capture_stdout([&] { odq_set_regular_grid(g.inst, 1.5f, 2.0f, 0.25f); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(odq_get_grid_type(g.inst), ODQ_GRID_REGULAR);
    float dx, dy, dz;
    odq_get_voxel_dims(g.inst, &dx, &dy, &dz);
    EXPECT_EQ(dx, 1.5f);
    EXPECT_EQ(dy, 2.0f);
    EXPECT_EQ(dz, 0.25f);
    dims_v v = get_dims_v(g.inst);
    EXPECT_EQ(v.n[0], 1u);
    EXPECT_EQ(v.n[1], 1u);
    EXPECT_EQ(v.n[2], 1u);
    expect_packed_buffer(g.inst, v);
    EXPECT_EQ(g.inst->grid_buffer_size, 12u);
    EXPECT_EQ(axis(v, 0), std::vector<float>{1.5f});
    EXPECT_EQ(axis(v, 1), std::vector<float>{2.0f});
    EXPECT_EQ(axis(v, 2), std::vector<float>{0.25f});

    float ox, oy, oz;
    odq_get_grid_origin(g.inst, &ox, &oy, &oz);
    EXPECT_EQ(ox, 10.0f);
    EXPECT_EQ(oy, -20.0f);
    EXPECT_EQ(oz, 0.5f);
    EXPECT_EQ(odq_get_grid_unit(g.inst), -3);
}

TEST(Grid, RectilinearCopiesArraysIntoOnePackedBuffer) {
    instance_guard g(odq_create_writer());
    odq_set_grid_unit(g.inst, 5);
    odq_set_grid_origin(g.inst, 1.0f, 2.0f, 3.0f);
    std::vector<float> xs{1, 2}, ys{3, 4, 5}, zs{6};
    std::string out = capture_stdout(
        [&] { odq_set_rectilinear_grid(g.inst, 2, 3, 1, xs.data(), ys.data(), zs.data()); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(odq_get_grid_type(g.inst), ODQ_GRID_RECTILINEAR);
    float dx, dy, dz;
    odq_get_voxel_dims(g.inst, &dx, &dy, &dz);
    // For a rectilinear grid the scalar getter gives the first size of each axis, here 1, 3 and 6
    // from the three arrays.
    EXPECT_EQ(dx, 1.0f);
    EXPECT_EQ(dy, 3.0f);
    EXPECT_EQ(dz, 6.0f);
    dims_v v = get_dims_v(g.inst);
    EXPECT_EQ(v.n[0], 2u);
    EXPECT_EQ(v.n[1], 3u);
    EXPECT_EQ(v.n[2], 1u);
    expect_packed_buffer(g.inst, v);
    EXPECT_EQ(g.inst->grid_buffer_size, 24u);
    EXPECT_NE(v.d[0], xs.data());

    // The caller's arrays are not kept.
    xs.assign(xs.size(), -1.0f);
    ys.assign(ys.size(), -1.0f);
    zs.assign(zs.size(), -1.0f);
    EXPECT_EQ(axis(v, 0), (std::vector<float>{1, 2}));
    EXPECT_EQ(axis(v, 1), (std::vector<float>{3, 4, 5}));
    EXPECT_EQ(axis(v, 2), (std::vector<float>{6}));

    float ox, oy, oz;
    odq_get_grid_origin(g.inst, &ox, &oy, &oz);
    EXPECT_EQ(ox, 1.0f);
    EXPECT_EQ(oy, 2.0f);
    EXPECT_EQ(oz, 3.0f);
    EXPECT_EQ(odq_get_grid_unit(g.inst), 5);
}

TEST(Grid, RectilinearAcceptsCountsThatDoNotMatchTheResolution) {
    instance_guard g(odq_create_writer());
    odq_set_volumetric_format(g.inst, 2, 2, 2, 0x0103, 0);
    const float d[4] = {1, 2, 3, 4};
    // The counts 4, 1 and 0 are taken as given, although the volume is 2 x 2 x 2. With a z count
    // of 0, the z pointer is one past the five stored floats: it may be compared, but not read.
    std::string out = capture_stdout([&] { odq_set_rectilinear_grid(g.inst, 4, 1, 0, d, d, d); });
    EXPECT_EQ(out, "");
    dims_v v = get_dims_v(g.inst);
    EXPECT_EQ(v.n[0], 4u);
    EXPECT_EQ(v.n[1], 1u);
    EXPECT_EQ(v.n[2], 0u);
    expect_packed_buffer(g.inst, v);
    EXPECT_EQ(axis(v, 0), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(axis(v, 1), (std::vector<float>{1}));
}

TEST(Grid, RegularAfterRectilinearReplacesEverything) {
    instance_guard g(odq_create_writer());
    const float xs[] = {1, 2}, ys[] = {3, 4, 5}, zs[] = {6};
    odq_set_rectilinear_grid(g.inst, 2, 3, 1, xs, ys, zs);
    // The new arrays are shorter, 3 floats after 6, so the counts, pointers and recorded buffer
    // size must all be replaced together.
    odq_set_regular_grid(g.inst, 7.0f, 8.0f, 9.0f);
    EXPECT_EQ(odq_get_grid_type(g.inst), ODQ_GRID_REGULAR);
    dims_v v = get_dims_v(g.inst);
    EXPECT_EQ(v.n[0], 1u);
    EXPECT_EQ(v.n[1], 1u);
    EXPECT_EQ(v.n[2], 1u);
    expect_packed_buffer(g.inst, v);
    EXPECT_EQ(axis(v, 0), std::vector<float>{7.0f});
    EXPECT_EQ(axis(v, 1), std::vector<float>{8.0f});
    EXPECT_EQ(axis(v, 2), std::vector<float>{9.0f});
}

// The arrays handed in may be the instance's own: the copy must finish before the old
// buffer goes (AddressSanitizer catches a read from a released buffer).
TEST(Grid, SetFromItsOwnArraysGivesTheSameGrid) {
    instance_guard g(odq_create_writer());
    const float xs[] = {1, 2}, ys[] = {3, 4, 5}, zs[] = {6};
    odq_set_rectilinear_grid(g.inst, 2, 3, 1, xs, ys, zs);
    dims_v before = get_dims_v(g.inst);
    // The pointers in before lead into the buffer that this call replaces. Afterwards only its
    // counts may be used, which is why the values are compared with literals.
    odq_set_rectilinear_grid(g.inst, before.n[0], before.n[1], before.n[2], before.d[0],
                             before.d[1], before.d[2]);
    dims_v after = get_dims_v(g.inst);
    EXPECT_EQ(odq_get_grid_type(g.inst), ODQ_GRID_RECTILINEAR);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(after.n[a], before.n[a]);
    expect_packed_buffer(g.inst, after);
    EXPECT_EQ(axis(after, 0), (std::vector<float>{1, 2}));
    EXPECT_EQ(axis(after, 1), (std::vector<float>{3, 4, 5}));
    EXPECT_EQ(axis(after, 2), (std::vector<float>{6}));
}

TEST(Grid, UnitKeepsLowByteAndReadsBackSigned) {
    const struct {
        // The low byte is read as a signed 8-bit number: 200 becomes 200 - 256 = -56, 0x1FF keeps
        // 0xFF and gives -1, and 0x100 keeps nothing and gives 0.
        int32_t in, out;
    } cases[] = {{-3, -3}, {200, -56}, {0x1FF, -1}, {127, 127}, {128, -128}, {0x100, 0}};
    instance_guard g(odq_create_writer());
    for (const auto &c : cases) {
        odq_set_grid_unit(g.inst, c.in);
        EXPECT_EQ(odq_get_grid_unit(g.inst), c.out) << "set " << c.in;
    }
}

TEST(Grid, OriginIsStoredAsGiven) {
    instance_guard g(odq_create_writer());
    odq_set_regular_grid(g.inst, 1, 1, 1);
    odq_set_grid_origin(g.inst, -1.25f, 3.5e7f, -0.0f);
    float x, y, z;
    odq_get_grid_origin(g.inst, &x, &y, &z);
    EXPECT_EQ(x, -1.25f);
    EXPECT_EQ(y, 3.5e7f);
    // Negative zero compares equal to zero, so the sign bit has to be tested separately to show
    // that it survived.
    EXPECT_TRUE(z == 0.0f && std::signbit(z));
    EXPECT_EQ(g.inst->grid_buffer_size, 12u) << "the origin is not part of the arrays";
}

// Counts whose arrays cannot travel in one GRID chunk: the check must come before any copy,
// since the dummy arrays are far shorter than the counts claim.
struct oversize_case {
    const char *name;
    uint32_t nx, ny, nz;
    const char *message;
};
void PrintTo(const oversize_case &c, std::ostream *os) { *os << c.name; }

// Three rows defeat a check done in 32 bits: 3 * 2^30 floats and 2^30 floats both have byte sizes
// that wrap to 0, and the counts of the third row already sum to 2^33. In the last row 1073741821
// floats take 4294967284 bytes, which still fit in 32 bits, so comparing the array bytes alone
// would let it pass. The message prints the counts unsigned.
const oversize_case k_oversize_cases[] = {
    {"all_quarter", 0x40000000, 0x40000000, 0x40000000,
     "Grid too large: 1073741824 + 1073741824 + 1073741824 voxel sizes do not fit in one GRID "
     "chunk."},
    {"bytes_wrap_to_zero", 0x40000000, 0, 0,
     "Grid too large: 1073741824 + 0 + 0 voxel sizes do not fit in one GRID chunk."},
    {"count_sum_wraps", 0xFFFFFFFF, 0xFFFFFFFF, 2,
     "Grid too large: 4294967295 + 4294967295 + 2 voxel sizes do not fit in one GRID chunk."},
    {"header_tips_over", 1073741819, 1, 1,
     "Grid too large: 1073741819 + 1 + 1 voxel sizes do not fit in one GRID chunk."},
};

// GoogleTest runs suites whose names end in DeathTest before the others, so the suffix has an
// effect and should be kept.
class GridDeathTest : public ::testing::TestWithParam<oversize_case> {};

TEST_P(GridDeathTest, OversizeRectilinearGridIsFatal) {
    const oversize_case &c = GetParam();
    instance_guard g(odq_create_writer());
    const float tiny[1] = {1.0f};
    ODQ_EXPECT_FATAL(odq_set_rectilinear_grid(g.inst, c.nx, c.ny, c.nz, tiny, tiny, tiny),
                     "odq_set_rectilinear_grid", c.message);
}

INSTANTIATE_TEST_SUITE_P(Counts, GridDeathTest, ::testing::ValuesIn(k_oversize_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
