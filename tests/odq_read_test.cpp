// The three readers: round trips of written files, what each reader reads and passes over,
// where it leaves the stream, and streams that cannot seek. Damaged and hostile files are
// read in hostile_test.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_util.h"

namespace {

using namespace odq_test;

bytes noise(size_t n, uint32_t seed) {
    bytes out(n);
    uint32_t state = seed | 1;
    for (uint8_t &b : out) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = uint8_t(state);
    }
    return out;
}

struct volume {
    uint32_t x, y, z, primitive, extra;
    int compression;
    bool rectilinear;
    int8_t unit;
    float origin[3];
    std::vector<float> sizes;  // three for a regular grid, x + y + z for a rectilinear one
    std::vector<std::pair<int32_t, std::string>> texts;
    bytes voxels;
};

volume make_volume(uint32_t x, uint32_t y, uint32_t z, uint32_t primitive, int compression,
                   bool rectilinear) {
    volume v = {x, y, z, primitive, 0xA5, compression, rectilinear, -7, {-1.5f, 0.0f, 3e7f},
                {}, {}, {}};
    size_t n = rectilinear ? x + y + z : 3;
    for (size_t i = 0; i < n; ++i) v.sizes.push_back(0.125f * float(i + 1));
    v.texts = {{0x0D10, "scanner A"}, {0x0D00, ""}, {0x0DFF, std::string(2000, 'q')}};
    v.voxels = noise(size_t(x) * y * z * odq_sizeof(primitive), primitive * 977 + x);
    return v;
}

bytes write_volume(const volume &v) {
    odq_instance *w = odq_create_writer();
    FILE *f = std::tmpfile();
    odq_set_io(w, f);
    odq_set_volumetric_format(w, v.x, v.y, v.z, int32_t(v.primitive), int32_t(v.extra));
    odq_set_compression(w, v.compression);
    if (v.rectilinear)
        odq_set_rectilinear_grid(w, v.x, v.y, v.z, v.sizes.data(), v.sizes.data() + v.x,
                                 v.sizes.data() + v.x + v.y);
    else
        odq_set_regular_grid(w, v.sizes[0], v.sizes[1], v.sizes[2]);
    odq_set_grid_unit(w, v.unit);
    odq_set_grid_origin(w, v.origin[0], v.origin[1], v.origin[2]);
    for (const auto &t : v.texts) odq_set_text(w, t.first, t.second.c_str());
    odq_set_voxels(w, v.voxels.data());
    odq_write_odq(w);
    bytes out = read_stream(f);
    odq_destroy(&w);
    return out;
}

size_t text_count(const odq_instance *inst) {
    size_t n = 0;
    for (const odq_text *t = inst->texts; t; t = t->next) ++n;
    return n;
}

void expect_description(odq_instance *r, const volume &v) {
    uint32_t x, y, z, primitive, extra;
    odq_get_volumetric_format(r, &x, &y, &z, &primitive, &extra);
    EXPECT_EQ(std::vector<uint32_t>({x, y, z, primitive, extra}),
              std::vector<uint32_t>({v.x, v.y, v.z, v.primitive, v.extra}));
    EXPECT_EQ(odq_get_compression(r), v.compression);
    EXPECT_EQ(odq_get_grid_type(r), v.rectilinear ? ODQ_GRID_RECTILINEAR : ODQ_GRID_REGULAR);
    EXPECT_EQ(odq_get_grid_unit(r), v.unit);
    float o[3];
    odq_get_grid_origin(r, &o[0], &o[1], &o[2]);
    EXPECT_EQ(std::vector<float>(o, o + 3), std::vector<float>(v.origin, v.origin + 3));
    uint32_t n[3];
    const float *d[3];
    odq_get_voxel_dims_v(r, &n[0], &n[1], &n[2], &d[0], &d[1], &d[2]);
    std::vector<uint32_t> counts = v.rectilinear ? std::vector<uint32_t>{v.x, v.y, v.z}
                                                 : std::vector<uint32_t>{1, 1, 1};
    ASSERT_EQ(std::vector<uint32_t>(n, n + 3), counts);
    std::vector<float> sizes;
    for (int axis = 0; axis < 3; ++axis) sizes.insert(sizes.end(), d[axis], d[axis] + n[axis]);
    EXPECT_EQ(sizes, v.sizes);
    EXPECT_EQ(text_count(r), v.texts.size());
    for (const auto &t : v.texts) EXPECT_EQ(odq_get_text_value(r, t.first), t.second);
}

struct round_trip_case {
    std::string name;
    volume v;
};
void PrintTo(const round_trip_case &c, std::ostream *os) { *os << c.name; }

// Every valid component width (8 to 1024 bits), several component counts, bits 4-7 of the
// primitive carried along; the codec and the grid type alternate.
std::vector<round_trip_case> round_trip_cases() {
    const uint32_t primitives[] = {0x0103, 0x0104, 0x0305, 0x0106, 0x0207, 0x0108,
                                   0x0109, 0x010A, 0x04A5, 0xFF03};
    std::vector<round_trip_case> cases;
    for (size_t i = 0; i < sizeof primitives / sizeof primitives[0]; ++i) {
        int compression = i % 2 ? ODQ_COMPRESSION_LZ4 : ODQ_COMPRESSION_LZMA;
        bool rectilinear = (i / 2) % 2;
        char name[64];
        std::snprintf(name, sizeof name, "p%04x_%s_%s", primitives[i],
                      compression ? "lz4" : "lzma", rectilinear ? "rectilinear" : "regular");
        cases.push_back({name, make_volume(5, 3, 2, primitives[i], compression, rectilinear)});
    }
    return cases;
}

class RoundTrip : public ::testing::TestWithParam<round_trip_case> {};

TEST_P(RoundTrip, FullReadGivesBackEveryField) {
    const volume &v = GetParam().v;
    bytes file = write_volume(v);
    odq_instance *r = odq_create_reader();
    FILE *f = memory_stream(file);
    odq_set_io(r, f);
    odq_read_odq(r);
    expect_description(r, v);
    ASSERT_NE(odq_get_voxels(r), nullptr);
    EXPECT_EQ(bytes(odq_get_voxels(r), odq_get_voxels(r) + v.voxels.size()), v.voxels);
    EXPECT_EQ(ftello(f), off_t(file.size()));
    odq_destroy(&r);
}

TEST_P(RoundTrip, InfoThenVoxelsFillTheCallersBuffer) {
    const volume &v = GetParam().v;
    bytes file = write_volume(v);
    odq_instance *r = odq_create_reader();
    FILE *f = memory_stream(file);
    odq_set_io(r, f);
    odq_read_info(r);
    expect_description(r, v);
    EXPECT_EQ(odq_get_voxels(r), nullptr);
    EXPECT_EQ(ftello(f), 0);

    uint32_t x, y, z, primitive, extra;
    odq_get_volumetric_format(r, &x, &y, &z, &primitive, &extra);
    bytes buffer(size_t(x) * y * z * odq_sizeof(primitive));
    odq_read_voxels_to(r, buffer.data());
    EXPECT_EQ(buffer, v.voxels);
    EXPECT_EQ(odq_get_voxels(r), nullptr);
    EXPECT_EQ(ftello(f), 0);
    EXPECT_EQ(text_count(r), v.texts.size());
    odq_destroy(&r);
}

// Reading the voxels alone builds neither the grid nor the text list.
TEST_P(RoundTrip, VoxelsAloneOnAFreshReader) {
    const volume &v = GetParam().v;
    bytes file = write_volume(v);
    odq_instance *r = odq_create_reader();
    odq_set_io(r, memory_stream(file));
    bytes buffer(v.voxels.size());
    odq_read_voxels_to(r, buffer.data());
    EXPECT_EQ(buffer, v.voxels);
    EXPECT_EQ(r->texts, nullptr);
    EXPECT_EQ(r->grid_buffer, nullptr);
    odq_destroy(&r);
}

INSTANTIATE_TEST_SUITE_P(Volumes, RoundTrip, ::testing::ValuesIn(round_trip_cases()),
                         [](const auto &info) { return info.param.name; });

// What a new reader holds is what a file of no chunks describes; the voxel readers refuse it
// (see the hostile files).
TEST(Reader, InfoOfSignatureAndVendChangesNothing) {
    odq_instance *r = odq_create_reader();
    odq_set_io(r, memory_stream(cat({signature(), vend_chunk()})));
    odq_instance before;
    std::memcpy(&before, r, sizeof before);
    EXPECT_EQ(capture_stdout([&] { odq_read_info(r); }), "");
    EXPECT_EQ(r->crc, 0x788307A8u);
    before.crc = r->crc;
    EXPECT_EQ(std::memcmp(&before, r, sizeof before), 0);
    odq_destroy(&r);
}

TEST(Reader, NullInstanceReadsNothing) {
    uint8_t buffer = 0x55;
    std::string out = capture_stdout([&] {
        odq_read_odq(nullptr);
        odq_read_info(nullptr);
        odq_read_voxels_to(nullptr, &buffer);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(buffer, 0x55);
}

TEST(Reader, UnknownChunkWarnsInTheFullReadOnly) {
    const bytes file = cat({signature(), vfmt_chunk(1, 1, 1), chunk("ABCD", {1, 2, 3}),
                            regular_grid_chunk(), one_voxel_data(),
                            chunk("TEXT", text_payload(0x01, "kept")), vend_chunk()});
    odq_instance *r = odq_create_reader();
    FILE *f = memory_stream(file);
    odq_set_io(r, f);
    EXPECT_THAT(capture_stdout([&] { odq_read_odq(r); }),
                LogIs(log_line(LOG_WARN, "odq_read_odq", "Unknown chunk code: ABCD")));
    ASSERT_NE(odq_get_voxels(r), nullptr);
    EXPECT_EQ(odq_get_voxels(r)[0], 0x2A);
    EXPECT_STREQ(odq_get_text_value(r, 0x0D01), "kept");

    std::rewind(f);
    uint8_t voxel = 0;
    EXPECT_EQ(capture_stdout([&] {
                  odq_read_info(r);
                  odq_read_voxels_to(r, &voxel);
              }),
              "");
    EXPECT_EQ(voxel, 0x2A);
    odq_destroy(&r);
}

// A code that names no encoding is described, but no reader hands out voxels for it: they
// would read as zeros. The payload's crc is still tested first.
TEST(Reader, UnknownCompressionIsDescribedButItsVoxelsRefused) {
    const bytes file = cat({signature(), chunk("VFMT", vfmt_payload(2, 1, 1, 0x0103, 0, 2)),
                            regular_grid_chunk(), chunk("DATA", {1, 2, 3}), vend_chunk()});
    const char *refusal = "Unknown compression code: 02.";
    odq_instance *r = odq_create_reader();
    odq_set_io(r, memory_stream(file));
    EXPECT_EQ(capture_stdout([&] { odq_read_info(r); }), "");
    EXPECT_EQ(odq_get_compression(r), 2);
    bytes buffer(2, 0x55);
    ODQ_EXPECT_RETURNS_FATAL(odq_read_voxels_to(r, buffer.data()), "odq_handle_DATA_chunk",
                             refusal);
    EXPECT_EQ(buffer, bytes(2, 0x55));
    std::rewind(r->file);
    ODQ_EXPECT_RETURNS_FATAL(odq_read_odq(r), "odq_handle_DATA_chunk", refusal);
    EXPECT_EQ(odq_get_voxels(r), nullptr);

    bytes damaged = file;
    damaged[damaged.size() - 12 - 4] ^= 1;  // the DATA chunk's crc
    odq_set_io(r, memory_stream(damaged));
    ODQ_EXPECT_RETURNS_FATAL(odq_read_odq(r), "odq_read_chunk_end",
                             "CRC failed. Possibly file corruption.");
    odq_destroy(&r);
}

// A stream over a copy of some bytes that counts what is read from it.
struct counted_stream {
    bytes data;
    off_t pos = 0;
    size_t read = 0;
};

FILE *open_counted(counted_stream *s) {
    cookie_io_functions_t io = {};
    io.read = [](void *c, char *buf, size_t n) -> ssize_t {
        auto *s = static_cast<counted_stream *>(c);
        size_t left = s->pos < off_t(s->data.size()) ? s->data.size() - size_t(s->pos) : 0;
        size_t got = n < left ? n : left;
        std::memcpy(buf, s->data.data() + s->pos, got);
        s->pos += off_t(got);
        s->read += got;
        return ssize_t(got);
    };
    io.seek = [](void *c, off64_t *offset, int whence) -> int {
        auto *s = static_cast<counted_stream *>(c);
        off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->pos : off_t(s->data.size());
        if (base + *offset < 0) return -1;
        s->pos = base + *offset;
        *offset = s->pos;
        return 0;
    };
    FILE *f = fopencookie(s, "rb", io);
    // Unbuffered, so that every byte the reader asks for is counted and no more.
    setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

TEST(Reader, EachReaderReadsOnlyWhatItUses) {
    volume v = make_volume(64, 64, 16, 0x0103, ODQ_COMPRESSION_LZ4, false);
    const bytes file = write_volume(v);
    const size_t data_at = 12 + (12 + 18) + (12 + 26);
    ASSERT_EQ(std::string(file.begin() + data_at + 4, file.begin() + data_at + 8), "DATA");
    const size_t payload = get_u32(file, data_at);
    ASSERT_GT(payload, v.voxels.size());  // noise does not compress

    counted_stream s;
    s.data = file;
    odq_instance *r = odq_create_reader();
    odq_set_io(r, open_counted(&s));
    odq_read_info(r);
    EXPECT_EQ(s.read, file.size() - payload - 4);
    expect_description(r, v);

    // The voxels reader in turn reads no GRID or TEXT payload.
    size_t passed_over = 0;
    for (const chunk_at &c : list_chunks(file))
        if (c.code == "GRID" || c.code == "TEXT") passed_over += c.size + 4;
    s.read = 0;
    bytes buffer(v.voxels.size());
    odq_read_voxels_to(r, buffer.data());
    EXPECT_EQ(buffer, v.voxels);
    EXPECT_EQ(s.read, file.size() - passed_over);
    odq_destroy(&r);
}

TEST(Reader, RewindsToOffsetZeroNotToWhereTheFileStarted) {
    const bytes lead = {'J', 'U', 'N', 'K'};
    const bytes file = example_file();
    FILE *f = memory_stream(cat({lead, file, {'T', 'A', 'I', 'L'}}));
    odq_instance *r = odq_create_reader();
    odq_set_io(r, f);

    fseeko(f, 4, SEEK_SET);
    odq_read_odq(r);
    EXPECT_EQ(ftello(f), off_t(4 + file.size()));  // bytes after VEND are never read

    fseeko(f, 4, SEEK_SET);
    odq_read_info(r);
    EXPECT_EQ(ftello(f), 0);

    fseeko(f, 4, SEEK_SET);
    uint8_t voxel = 0;
    odq_read_voxels_to(r, &voxel);
    EXPECT_EQ(voxel, 0x2A);
    EXPECT_EQ(ftello(f), 0);
    odq_destroy(&r);
}

// A reader that has read a two-voxel file whole, rewound for a second read.
odq_instance *reader_after_full_read() {
    const bytes file = cat({signature(), vfmt_chunk(2, 1, 1), regular_grid_chunk(),
                            chunk("DATA", lz4_literals({7, 8})), vend_chunk()});
    odq_instance *r = odq_create_reader();
    odq_set_io(r, memory_stream(file));
    odq_read_odq(r);
    std::rewind(r->file);
    return r;
}

// The voxel buffer a full read left is released when the caller's buffer is borrowed; the
// leak checker would report it otherwise.
TEST(Reader, VoxelsReaderLetsGoOfOwnedVoxels) {
    odq_instance *r = reader_after_full_read();
    ASSERT_NE(odq_get_voxels(r), nullptr);
    uint8_t buffer[2] = {};
    odq_read_voxels_to(r, buffer);
    EXPECT_EQ(odq_get_voxels(r), nullptr);
    EXPECT_EQ(buffer[0], 7);
    EXPECT_EQ(buffer[1], 8);
    odq_destroy(&r);
}

// A caller may hand the instance's own voxels back as the target: they are decoded into it
// and it stays the instance's, never written after being freed.
TEST(Reader, VoxelsReaderIntoTheInstancesOwnVoxels) {
    odq_instance *r = reader_after_full_read();
    uint8_t *own = odq_get_voxels(r);
    ASSERT_NE(own, nullptr);
    own[0] = own[1] = 0;
    odq_read_voxels_to(r, own);
    EXPECT_EQ(odq_get_voxels(r), own);
    EXPECT_EQ(own[0], 7);
    EXPECT_EQ(own[1], 8);
    odq_destroy(&r);
}

std::vector<std::pair<int32_t, std::string>> texts_of(const odq_instance *inst) {
    std::vector<std::pair<int32_t, std::string>> out;
    for (const odq_text *t = inst->texts; t; t = t->next) out.emplace_back(t->code, t->text);
    return out;
}

// Every TEXT chunk adds a field, in file order, and a second read of the file gives the same
// list, not two copies of it.
TEST(Reader, TextFieldsInFileOrderOncePerRead) {
    const bytes file = cat({signature(), vfmt_chunk(1, 1, 1), regular_grid_chunk(),
                            one_voxel_data(), chunk("TEXT", text_payload(0x01, "a")),
                            chunk("TEXT", text_payload(0x01, "b")),
                            chunk("TEXT", text_payload(0x00, "")), vend_chunk()});
    using fields = std::vector<std::pair<int32_t, std::string>>;
    const fields once = {{0x0D01, "a"}, {0x0D01, "b"}, {0x0D00, ""}};
    odq_instance *r = odq_create_reader();
    odq_set_io(r, memory_stream(file));
    odq_read_info(r);
    EXPECT_EQ(texts_of(r), once);
    EXPECT_STREQ(odq_get_text_value(r, 0x0D01), "a");

    odq_read_odq(r);  // starts again at offset 0, where odq_read_info left the stream
    EXPECT_EQ(texts_of(r), once);

    std::rewind(r->file);
    uint8_t voxel;
    odq_read_voxels_to(r, &voxel);
    EXPECT_EQ(texts_of(r), once);
    odq_destroy(&r);
}

// A reader bound to one file after another describes each exactly: nothing of the first
// (voxels, grid arrays, text fields) survives into the second.
TEST(Reader, EachReadDescribesOnlyItsFile) {
    volume first = make_volume(5, 3, 2, 0x0104, ODQ_COMPRESSION_LZMA, true);
    volume second = make_volume(2, 2, 2, 0x0103, ODQ_COMPRESSION_LZ4, false);
    second.unit = 3;
    second.origin[0] = 9.0f;
    second.texts = {{0x0D10, "scanner B"}};
    const bytes first_file = write_volume(first), second_file = write_volume(second);

    odq_instance *r = odq_create_reader();
    odq_set_io(r, memory_stream(first_file));
    odq_read_odq(r);
    expect_description(r, first);
    odq_set_io(r, memory_stream(second_file));
    odq_read_odq(r);
    expect_description(r, second);
    EXPECT_EQ(bytes(odq_get_voxels(r), odq_get_voxels(r) + second.voxels.size()), second.voxels);

    odq_set_io(r, memory_stream(first_file));
    odq_read_info(r);
    expect_description(r, first);
    EXPECT_EQ(odq_get_voxels(r), nullptr);
    odq_destroy(&r);
}

// What a reused reader refuses, it refuses as a new one would, and it keeps no voxels that
// could be taken for the new file's.
TEST(Reader, ReusedReaderRefusesWhatANewOneRefuses) {
    struct refused {
        const char *name;
        bytes file;
        int level;
        const char *func, *msg;
    };
    const refused cases[] = {
        {"no_data", cat({signature(), vfmt_chunk(1024, 1024, 1), regular_grid_chunk(),
                         vend_chunk()}),
         LOG_FATAL, "odq_read_odq", "The file has no DATA chunk."},
        {"data_before_vfmt",
         cat({signature(), regular_grid_chunk(), chunk("DATA", lzma2_stored({1, 2, 3, 4})),
              vfmt_chunk(4, 1, 1, 0x0103, 0), vend_chunk()}),
         LOG_ERROR, "print_lzma_decompression_error",
         "Decompression failed: Compressed file is truncated or otherwise corrupt (error code "
         "10)\n"},
    };
    for (const refused &c : cases) {
        SCOPED_TRACE(c.name);
        odq_instance *r = reader_after_full_read();
        odq_set_io(r, memory_stream(c.file));
        EXPECT_TRUE(returns_with_report([&] { odq_read_odq(r); }, c.level, c.func, c.msg));
        EXPECT_EQ(odq_get_voxels(r), nullptr);
        odq_destroy(&r);
    }
}

// Another process rewrites the format between odq_read_info and odq_read_voxels_to: the
// caller's buffer was sized for the first, and no byte of the second may reach it.
TEST(Reader, FileChangedSinceItsDescriptionIsRefused) {
    struct change {
        const char *name;
        uint32_t x, y, z, primitive;
    };
    const change changes[] = {{"larger", 1024, 1024, 1, 0x0103},
                              {"same_size_other_shape", 256, 1, 1, 0x0103},
                              {"same_shape_wider_voxels", 16, 16, 1, 0x0104}};
    const std::string path = ::testing::TempDir() + "odq_changed_file.odq";
    auto file_of = [](uint32_t x, uint32_t y, uint32_t z, uint32_t primitive) {
        bytes voxels(size_t(x) * y * z * odq_sizeof(primitive), 7);
        return cat({signature(), vfmt_chunk(x, y, z, primitive, ODQ_COMPRESSION_LZ4),
                    regular_grid_chunk(), chunk("DATA", lz4_literals(voxels)), vend_chunk()});
    };
    for (const change &c : changes) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(path, file_of(16, 16, 1, 0x0103)));
        odq_instance *r = odq_create_reader();
        odq_set_file(r, path.c_str());
        odq_read_info(r);
        bytes buffer(256, 0x55);
        ASSERT_TRUE(write_file(path, file_of(c.x, c.y, c.z, c.primitive)));
        ODQ_EXPECT_RETURNS_FATAL(odq_read_voxels_to(r, buffer.data()), "odq_read_voxels_to",
                                 "The file changed since its description was read.");
        EXPECT_EQ(buffer, bytes(256, 0x55));
        uint32_t x, y, z, primitive, extra;
        odq_get_volumetric_format(r, &x, &y, &z, &primitive, &extra);
        EXPECT_EQ(std::vector<uint32_t>({x, y, z, primitive}),
                  std::vector<uint32_t>({16, 16, 1, 0x0103}));
        odq_destroy(&r);
    }
    std::remove(path.c_str());
}

// A file may replace its format before the DATA chunk; it is the last one that the
// description and the voxels both follow, so such a file has not changed.
TEST(Reader, FormatReplacedBeforeTheVoxelsIsNoChange) {
    const bytes file = cat({signature(), vfmt_chunk(1024, 1024, 1), vfmt_chunk(2, 1, 1),
                            regular_grid_chunk(), chunk("DATA", lz4_literals({7, 8})),
                            vend_chunk()});
    odq_instance *r = odq_create_reader();
    odq_set_io(r, memory_stream(file));
    odq_read_info(r);
    uint8_t buffer[2] = {};
    EXPECT_EQ(capture_stdout([&] { odq_read_voxels_to(r, buffer); }), "");
    EXPECT_EQ(buffer[1], 8);
    odq_destroy(&r);
}

struct grid_case {
    const char *name;
    bytes chunks;  // between the signature and VEND
    int type;
    std::vector<uint32_t> counts;
    std::vector<float> sizes;
};
void PrintTo(const grid_case &c, std::ostream *os) { *os << c.name; }

const grid_case k_grid_cases[] = {
    // No sizes can lie in a 0-byte array, whatever an earlier grid had.
    {"type_2_after_regular",
     cat({vfmt_chunk(1, 1, 1), chunk("GRID", grid_payload(0, 0, 0, 0, 0, {2, 3, 4})),
          chunk("GRID", grid_payload(2, 5, 1, 2, 3, {})), one_voxel_data()}),
     2,
     {0, 0, 0},
     {}},
    {"rectilinear_before_vfmt",
     cat({chunk("GRID", grid_payload(1, 0, 0, 0, 0, {})), vfmt_chunk(1, 1, 1), one_voxel_data()}),
     1,
     {0, 0, 0},
     {}},
    {"later_grid_replaces_earlier",
     cat({vfmt_chunk(2, 1, 1), regular_grid_chunk(),
          chunk("GRID", grid_payload(1, 0, 0, 0, 0, {0.5f, 0.75f, 2, 3})),
          chunk("DATA", lz4_literals({1, 2}))}),
     1,
     {2, 1, 1},
     {0.5f, 0.75f, 2, 3}},
    // Bytes after the 18th are covered by the crc, not interpreted.
    {"vfmt_with_trailing_bytes",
     cat({chunk("VFMT", cat({vfmt_payload(1, 1, 1, 0x0103, 0, 1), {0xEE, 0xEE}})),
          regular_grid_chunk(), one_voxel_data()}),
     0,
     {1, 1, 1},
     {1, 1, 1}},
};

class ReaderGrid : public ::testing::TestWithParam<grid_case> {};

TEST_P(ReaderGrid, CountsNeverExceedTheArrays) {
    const grid_case &c = GetParam();
    odq_instance *r = odq_create_reader();
    odq_set_io(r, memory_stream(cat({signature(), c.chunks, vend_chunk()})));
    EXPECT_EQ(capture_stdout([&] { odq_read_odq(r); }), "");
    EXPECT_EQ(odq_get_grid_type(r), c.type);
    uint32_t n[3];
    const float *d[3];
    odq_get_voxel_dims_v(r, &n[0], &n[1], &n[2], &d[0], &d[1], &d[2]);
    ASSERT_EQ(std::vector<uint32_t>(n, n + 3), c.counts);
    std::vector<float> sizes;
    for (int axis = 0; axis < 3; ++axis) sizes.insert(sizes.end(), d[axis], d[axis] + n[axis]);
    EXPECT_EQ(sizes, c.sizes);
    if (c.type == 2) {
        float o[3];
        odq_get_grid_origin(r, &o[0], &o[1], &o[2]);
        EXPECT_EQ(std::vector<float>(o, o + 3), std::vector<float>({1, 2, 3}));
        EXPECT_EQ(odq_get_grid_unit(r), 5);
    }
    odq_destroy(&r);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderGrid, ::testing::ValuesIn(k_grid_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Feeds bytes into a pipe from a thread; the caller reads the returned end.
struct pipe_feed {
    FILE *read_end = nullptr;
    std::thread feeder;
    explicit pipe_feed(const bytes &data) {
        int fds[2];
        if (pipe(fds) != 0) return;
        read_end = fdopen(fds[0], "rb");
        feeder = std::thread([data, fd = fds[1]] {
            size_t at = 0;
            while (at < data.size()) {
                ssize_t n = write(fd, data.data() + at, data.size() - at);
                if (n <= 0) break;
                at += size_t(n);
            }
            close(fd);
        });
    }
    ~pipe_feed() {
        if (feeder.joinable()) feeder.join();
    }
};

TEST(Reader, FullReadFromAPipe) {
    volume v = make_volume(40, 30, 20, 0x0104, ODQ_COMPRESSION_LZMA, true);
    bytes file = write_volume(v);
    // A large unknown chunk, which a pipe can only pass over by reading it.
    const size_t vend_at = file.size() - 12;
    file.insert(file.begin() + long(vend_at), {0, 0, 3, 0, 'S', 'K', 'I', 'P'});
    file.insert(file.begin() + long(vend_at) + 8, 0x30000 + 4, 0xCC);
    pipe_feed feed(file);
    ASSERT_NE(feed.read_end, nullptr);
    odq_instance *r = odq_create_reader();
    odq_set_io(r, feed.read_end);
    EXPECT_THAT(capture_stdout([&] { odq_read_odq(r); }),
                LogIs(log_line(LOG_WARN, "odq_read_odq", "Unknown chunk code: SKIP")));
    expect_description(r, v);
    EXPECT_EQ(bytes(odq_get_voxels(r), odq_get_voxels(r) + v.voxels.size()), v.voxels);
    odq_destroy(&r);
}

// In a death-test child: the bytes sit in a pipe whose write end is closed.
FILE *pipe_holding(const bytes &data) {
    int fds[2];
    if (pipe(fds) != 0 || write(fds[1], data.data(), data.size()) != ssize_t(data.size()))
        std::exit(99);
    close(fds[1]);
    return fdopen(fds[0], "rb");
}

TEST(ReaderDeathTest, InfoCannotRewindAPipe) {
    const bytes file = example_file();
    ODQ_EXPECT_FATAL(
        {
            odq_instance *r = odq_create_reader();
            odq_set_io(r, pipe_holding(file));
            odq_read_info(r);
            std::exit(0);
        },
        "odq_seek_stream", "Failed to seek in file stream.");
}

// A pipe cannot tell how much it holds: the payload may only grow as bytes arrive.
TEST(ReaderDeathTest, HugeSizeOnAPipeCostsNoHugeBlock) {
    const bytes file = cat({signature(), vfmt_chunk(1, 1, 1), regular_grid_chunk(),
                            chunk("DATA", lz4_literals({0x2A}), 0xFFFFFFF0), vend_chunk()});
    ODQ_EXPECT_FATAL(
        {
            limit_memory(size_t(256) << 20);
            odq_instance *r = odq_create_reader();
            odq_set_io(r, pipe_holding(file));
            odq_read_odq(r);
            std::exit(0);
        },
        "odq_fread_default", "Failed to read from file stream.");
}

TEST(ReaderDeathTest, WriterInstanceReadsNothing) {
    const bytes file = cat({signature(), vend_chunk()});
    const std::string msg = "Call to NULL read function. Please check if the ODQ instance is a reader.";
    for (int reader = 0; reader < 3; ++reader) {
        FILE *f = memory_stream(file);
        // The child shares the descriptor's offset, so any read would show here.
        ODQ_EXPECT_FATAL(
            {
                odq_instance *w = odq_create_writer();
                odq_set_io(w, f);
                uint8_t buffer[8];
                if (reader == 0) odq_read_odq(w);
                if (reader == 1) odq_read_info(w);
                if (reader == 2) odq_read_voxels_to(w, buffer);
                std::exit(0);
            },
            "odq_fread", msg);
        EXPECT_EQ(lseek(fileno(f), 0, SEEK_CUR), 0) << reader;
        std::fclose(f);
    }
}

}  // namespace
