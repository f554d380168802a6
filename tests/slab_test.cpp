// Slab reads: the bytes of any run of z slices equal those of a whole read, for every kind of
// payload; only the part of the payload a slab needs is decoded; bad slabs and bad files are
// refused before the caller's buffer is written.
#include <lz4.h>
#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using namespace odq_test;

constexpr uint32_t k_u8 = 0x0103;

struct volume {
    uint32_t x, y, z;
    bytes voxels;
    size_t slice() const { return size_t(x) * y; }
};

// Slices of 62500 bytes, which divide no segment target, so that segments hold odd counts of
// them; smooth with a random byte now and then, so that matches reach back
// within and across slices and encoding stays quick.
volume make_volume(uint32_t z) {
    volume v{250, 250, z, bytes(size_t(250) * 250 * z)};
    for (size_t i = 0; i < v.voxels.size(); ++i) {
        size_t x = i % v.x, y = i / v.x % v.y, k = i / v.slice();
        v.voxels[i] = uint8_t((x + y) / 4 + k);
    }
    for (size_t i = 0; i < v.voxels.size(); i += 331)
        v.voxels[i] = uint8_t((i * 2654435761u) >> 13);
    // Ten slices of air: an LZ4 block covers them with a few long matches, so that a slice
    // among them holds no sequence start.
    std::fill(v.voxels.begin() + long(20 * v.slice()), v.voxels.begin() + long(30 * v.slice()), 0);
    return v;
}

bytes write_volume(const volume &v, int compression, uint32_t threads) {
    odq_instance *w = odq_create_writer();
    FILE *f = std::tmpfile();
    odq_set_io(w, f);
    odq_set_volumetric_format(w, v.x, v.y, v.z, k_u8, 0);
    odq_set_compression(w, compression);
    odq_set_regular_grid(w, 1, 1, 1);
    odq_set_voxels(w, v.voxels.data());
    odq_set_threads(w, threads);
    odq_write_odq(w);
    bytes file = read_stream(f);
    odq_destroy(&w);
    return file;
}

bytes expected_slab(const volume &v, uint32_t z_begin, uint32_t z_count) {
    auto first = v.voxels.begin() + long(v.slice() * z_begin);
    return bytes(first, first + long(v.slice() * z_count));
}

// ---- Every payload kind, every slab position -----------------------------------------------

struct payload_kind {
    const char *name;
    int compression;
    uint32_t writer_threads;  // 1: one stream or one serial block; 2: segments
};

const payload_kind k_kinds[] = {{"lzma_one_stream", ODQ_COMPRESSION_LZMA, 1},
                                {"lzma_segments", ODQ_COMPRESSION_LZMA, 2},
                                {"lz4_serial", ODQ_COMPRESSION_LZ4, 1},
                                {"lz4_stitched", ODQ_COMPRESSION_LZ4, 2}};

// 160 slices are 10 MB: five LZMA2 pieces of 33 slices and ten LZ4 segments of 16. One
// volume, each kind written once.
class SlabSegments : public ::testing::TestWithParam<payload_kind> {
protected:
    static void SetUpTestSuite() {
        volume_ = new volume(make_volume(160));
        for (size_t i = 0; i < 4; ++i)
            files_[i] = new bytes(
                write_volume(*volume_, k_kinds[i].compression, k_kinds[i].writer_threads));
    }
    static void TearDownTestSuite() {
        delete volume_;
        for (bytes *f : files_) delete f;
    }
    const bytes &file() const {
        size_t i = 0;
        while (k_kinds[i].name != GetParam().name) ++i;
        return *files_[i];
    }
    static volume *volume_;
    static bytes *files_[4];
};
volume *SlabSegments::volume_;
bytes *SlabSegments::files_[4];

struct slab {
    uint32_t z_begin, z_count;
};
const slab k_slabs[] = {
    {0, 1},    {80, 1}, {159, 1},  // first, middle, last
    {33, 1},   {32, 1}, {64, 1},   // segment starts, and the slice before one
    {24, 1},   {18, 4},            // in the air, and into it
    {60, 80},                      // across every boundary
    {132, 28},                     // the last LZMA2 piece only
    {0, 160},                      // the whole volume
};

TEST_P(SlabSegments, EverySlabIsThatPartOfTheVolume) {
    for (uint32_t threads : {1u, 0u}) {
        // One reader for every slab, as a viewer keeps one: each read starts afresh.
        odq_instance *r = odq_create_reader();
        odq_set_io(r, memory_stream(file()));
        odq_set_threads(r, threads);
        for (const slab &s : k_slabs) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", slices " +
                         std::to_string(s.z_begin) + " + " + std::to_string(s.z_count));
            // Exactly the slab's size: a byte written past it is a sanitizer finding.
            bytes dst(volume_->slice() * s.z_count, 0xEE);
            odq_read_slab(r, s.z_begin, s.z_count, dst.data());
            EXPECT_TRUE(dst == expected_slab(*volume_, s.z_begin, s.z_count));
            EXPECT_EQ(r->voxels, nullptr);
            EXPECT_EQ(std::ftell(r->file), 0);
        }
        odq_destroy(&r);
    }
}

// After odq_read_info the held description is checked, and the grid and texts stay.
TEST_P(SlabSegments, AfterTheDescription) {
    odq_instance *r = odq_create_reader();
    odq_set_io(r, memory_stream(file()));
    odq_read_info(r);
    bytes dst(volume_->slice() * 2);
    odq_read_slab(r, 100, 2, dst.data());
    EXPECT_TRUE(dst == expected_slab(*volume_, 100, 2));
    EXPECT_EQ(odq_get_grid_type(r), ODQ_GRID_REGULAR);
    odq_destroy(&r);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SlabSegments, ::testing::ValuesIn(k_kinds),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Only what the slab needs is decoded ---------------------------------------------------

// 8 slices of 256 bytes; the payload is built by hand.
constexpr uint32_t k_small_x = 256, k_small_z = 8;

bytes small_file(const bytes &payload, int compression) {
    return cat({signature(), vfmt_chunk(k_small_x, 1, k_small_z, k_u8, uint32_t(compression)),
                regular_grid_chunk(), chunk("DATA", payload), vend_chunk()});
}

bytes pattern(size_t n, uint8_t seed) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

// One LZMA2 chunk that resets the dictionary (or, with reset false, only the state) and sets
// the properties, whose data the decoder refuses at its first byte.
bytes undecodable_lzma_chunk(size_t unpacked, bool reset) {
    bytes c = {uint8_t((reset ? 0xE0 : 0xC0) | ((unpacked - 1) >> 16)),
               uint8_t((unpacked - 1) >> 8),
               uint8_t(unpacked - 1),
               0x00,
               0x0F,
               0x5D};
    bytes junk(16, 0xFF);
    c.insert(c.end(), junk.begin(), junk.end());
    return c;
}

// A stored chunk that resets the dictionary: the start of a piece.
bytes stored_lzma_chunk(const bytes &data) {
    bytes c = lzma2_stored(data);
    c.pop_back();  // the end byte
    return c;
}

uint32_t read_small(const bytes &file, uint32_t z_begin, uint32_t z_count, bytes *out,
                    uint32_t threads) {
    odq_instance *r = odq_create_reader();
    odq_set_io(r, memory_stream(file));
    odq_set_threads(r, threads);
    out->assign(size_t(k_small_x) * z_count, 0);
    odq_clear_error();
    odq_read_slab(r, z_begin, z_count, out->data());
    bool failed = odq_last_error()[0] != '\0';
    odq_destroy(&r);
    return failed ? 1 : 0;
}

class SlabDecodes : public ::testing::Test {
protected:
    void SetUp() override { previous_ = odq_set_fatal_mode(ODQ_FATAL_RETURN); }
    void TearDown() override {
        odq_clear_error();
        odq_set_fatal_mode(previous_);
    }
    // The whole volume is refused: the part a slab skips is undecodable.
    void expect_whole_read_fails(const bytes &file) {
        bytes all(size_t(k_small_x) * k_small_z);
        odq_instance *r = odq_create_reader();
        odq_set_io(r, memory_stream(file));
        capture_stdout([&] { odq_read_voxels_to(r, all.data()); });
        EXPECT_NE(odq_last_error()[0], '\0');
        odq_clear_error();
        odq_destroy(&r);
    }
    int previous_ = 0;
};

// The first piece (slices 0-3) cannot be decoded; the second (4-7) is stored.
TEST_F(SlabDecodes, LzmaPiecesOutsideTheSlabAreNotDecoded) {
    const bytes second = pattern(4 * k_small_x, 3);
    bytes payload = undecodable_lzma_chunk(4 * k_small_x, true);
    bytes stored = stored_lzma_chunk(second);
    payload.insert(payload.end(), stored.begin(), stored.end());
    payload.push_back(0x00);
    const bytes file = small_file(payload, ODQ_COMPRESSION_LZMA);
    expect_whole_read_fails(file);
    for (uint32_t threads : {1u, 2u}) {
        bytes out;
        capture_stdout([&] { EXPECT_EQ(read_small(file, 5, 2, &out, threads), 0u); });
        EXPECT_TRUE(out == bytes(second.begin() + k_small_x, second.begin() + 3 * k_small_x));
        // A slab that reaches into the first piece gets the serial decoder's report.
        std::string printed = capture_stdout([&] { read_small(file, 3, 2, &out, threads); });
        EXPECT_THAT(odq_last_error(), ::testing::StartsWith("print_lzma_decompression_error: "));
    }
}

// One stream: stored bytes for slices 0-3, then a chunk the decoder refuses.
TEST_F(SlabDecodes, OneLzmaStreamIsDecodedUpToTheSlabsEnd) {
    const bytes first = pattern(4 * k_small_x, 9);
    bytes payload = stored_lzma_chunk(first);
    bytes bad = undecodable_lzma_chunk(4 * k_small_x, false);
    payload.insert(payload.end(), bad.begin(), bad.end());
    payload.push_back(0x00);
    const bytes file = small_file(payload, ODQ_COMPRESSION_LZMA);
    expect_whole_read_fails(file);
    bytes out;
    capture_stdout([&] { EXPECT_EQ(read_small(file, 1, 2, &out, 1), 0u); });
    EXPECT_TRUE(out == bytes(first.begin() + k_small_x, first.begin() + 3 * k_small_x));
}

// One LZ4 sequence: 1024 literals, then a match of offset 0, which no decoder accepts.
TEST_F(SlabDecodes, Lz4IsDecodedUpToTheSlabsEnd) {
    const bytes first = pattern(4 * k_small_x, 5);
    bytes payload = lz4_literals(first);
    payload[0] |= 0x0F;
    payload.insert(payload.end(), {0x00, 0x00, 0xFF, 0xFF, 0x00});
    bytes tail = lz4_literals(bytes(16, 1));
    payload.insert(payload.end(), tail.begin(), tail.end());
    const bytes file = small_file(payload, ODQ_COMPRESSION_LZ4);
    expect_whole_read_fails(file);
    bytes out;
    capture_stdout([&] { EXPECT_EQ(read_small(file, 2, 1, &out, 1), 0u); });
    EXPECT_TRUE(out == bytes(first.begin() + 2 * k_small_x, first.begin() + 3 * k_small_x));
}

// Matches of offset 0 after 1024 literals: the plan refuses the block and liblz4's partial
// decoder takes it without a report, leaving the last bytes it was asked for unwritten.
// The slab holds what the decoder gives into zeroed memory, as a whole read's voxels do,
// not whatever the heap held before.
// Four slices of literals, then 201 matches of offset 0, which liblz4 decodes without a report
// by copying bytes onto themselves; with `tail` literals the block ends there.
bytes zero_offset_lz4_payload(size_t tail) {
    bytes payload = lz4_literals(pattern(4 * k_small_x, 5));
    payload[0] |= 0x01;
    payload.insert(payload.end(), {0x00, 0x00});
    for (int i = 0; i < 200; ++i) payload.insert(payload.end(), {0x01, 0x00, 0x00});
    bytes literals = lz4_literals(bytes(tail, 1));
    payload.insert(payload.end(), literals.begin(), literals.end());
    return payload;
}

TEST_F(SlabDecodes, Lz4BytesTheDecoderLeavesAreNotStaleHeap) {
    const bytes payload = zero_offset_lz4_payload(16);
    const bytes file = small_file(payload, ODQ_COMPRESSION_LZ4);
    const size_t hi = 5 * k_small_x;
    bytes zeroed(hi, 0);
    ASSERT_EQ(LZ4_decompress_safe_partial(reinterpret_cast<const char *>(payload.data()),
                                          reinterpret_cast<char *>(zeroed.data()),
                                          int(payload.size()), int(hi), int(hi)),
              int(hi));
    const bytes expected(zeroed.begin() + 4 * k_small_x, zeroed.end());
    for (uint8_t stale : {0x77, 0x88}) {
        // A freed block of the scratch's size, so that the next one is likely to be it.
        void *block = std::malloc(hi);
        std::memset(block, stale, hi);
        std::free(block);
        bytes out;
        capture_stdout([&] { read_small(file, 4, 1, &out, 1); });
        ASSERT_STREQ(odq_last_error(), "");
        EXPECT_EQ(out, expected) << "heap held " << int(stale);
    }
}

// The whole reader's voxels are not zero-filled first: its decoder must write every byte of a
// match of offset 0 itself, which the partial decoder of the slab's scratch does not.
TEST_F(SlabDecodes, Lz4BytesTheDecoderLeavesInAWholeReadAreNotStaleHeap) {
    const bytes payload = zero_offset_lz4_payload(19);
    const bytes file = small_file(payload, ODQ_COMPRESSION_LZ4);
    const size_t n = size_t(k_small_x) * k_small_z;
    bytes expected(n, 0);
    ASSERT_EQ(
        LZ4_decompress_safe(reinterpret_cast<const char *>(payload.data()),
                            reinterpret_cast<char *>(expected.data()), int(payload.size()), int(n)),
        int(n));
    for (uint8_t stale : {0x77, 0x88}) {
        void *block = std::malloc(n);
        std::memset(block, stale, n);
        std::free(block);
        odq_instance *r = odq_create_reader();
        odq_set_io(r, memory_stream(file));
        capture_stdout([&] { odq_read_odq(r); });
        ASSERT_STREQ(odq_last_error(), "");
        EXPECT_EQ(bytes(r->voxels, r->voxels + n), expected) << "heap held " << int(stale);
        odq_destroy(&r);
    }
}

// The last slice of a 21 MB volume, serial block or stitched: the decoder's window and the
// payload, never a scratch block that grows with the slice's distance from the start.
TEST(SlabDecodesDeathTest, Lz4NeedsNoScratchAsLargeAsTheVolume) {
    const volume v = make_volume(336);
    for (uint32_t writer_threads : {1u, 2u}) {
        const bytes file = write_volume(v, ODQ_COMPRESSION_LZ4, writer_threads);
        ASSERT_LT(payload_of(file, "DATA").size(), size_t(4) << 20);
        EXPECT_EXIT(
            {
                limit_memory(size_t(6) << 20);
                odq_instance *r = odq_create_reader();
                odq_set_io(r, memory_stream(file));
                bytes dst(v.slice());
                odq_read_slab(r, v.z - 1, 1, dst.data());
                odq_destroy(&r);
                std::exit(dst == expected_slab(v, v.z - 1, 1) ? 0 : 3);
            },
            ::testing::ExitedWithCode(0), "")
            << "writer threads " << writer_threads;
    }
}

// ---- Refusals -------------------------------------------------------------------------------

struct refusal {
    const char *name;
    uint32_t z_begin, z_count;
    const char *func, *msg;
};

const refusal k_refusals[] = {
    {"no_slices", 0, 0, "odq_read_slab", "The slab has no slices."},
    {"first_past_the_end", 8, 1, "odq_read_slab",
     "Slices 8 to 8 are past the volume's last slice (it has 8)."},
    {"one_slice_too_many", 0, 9, "odq_read_slab",
     "Slices 0 to 8 are past the volume's last slice (it has 8)."},
    {"end_past_32_bits", 0xFFFFFFFF, 0xFFFFFFFF, "odq_read_slab",
     "Slices 4294967295 to 8589934589 are past the volume's last slice (it has 8)."},
};

// Judged by the file's format on a new reader, and before the stream is touched on one that
// holds a description, which then reads on as if nothing had been asked.
TEST(Slab, OutsideTheVolumeIsRefusedAndNothingWritten) {
    const bytes voxels = pattern(size_t(k_small_x) * k_small_z, 1);
    const bytes file = small_file(lz4_literals(voxels), ODQ_COMPRESSION_LZ4);
    for (bool described : {false, true}) {
        for (const refusal &c : k_refusals) {
            SCOPED_TRACE(std::string(c.name) + (described ? " after odq_read_info" : ""));
            odq_instance *r = odq_create_reader();
            odq_set_io(r, memory_stream(file));
            if (described) odq_read_info(r);
            bytes dst(64, 0x55);
            ODQ_EXPECT_RETURNS_FATAL(odq_read_slab(r, c.z_begin, c.z_count, dst.data()), c.func,
                                     c.msg);
            EXPECT_EQ(dst, bytes(64, 0x55));
            if (described) {
                bytes slice(k_small_x);
                odq_read_slab(r, 7, 1, slice.data());
                EXPECT_TRUE(slice == bytes(voxels.end() - k_small_x, voxels.end()));
            }
            odq_destroy(&r);
        }
    }
}

TEST(SlabDeathTest, OutsideTheVolumeEndsTheProcessInExitMode) {
    const bytes file =
        small_file(lz4_literals(pattern(size_t(k_small_x) * k_small_z, 1)), ODQ_COMPRESSION_LZ4);
    bytes dst(k_small_x);
    for (const refusal &c : {k_refusals[0], k_refusals[1]}) {
        ODQ_EXPECT_FATAL(
            {
                odq_instance *r = odq_create_reader();
                odq_set_io(r, memory_stream(file));
                odq_read_slab(r, c.z_begin, c.z_count, dst.data());
            },
            c.func, c.msg);
    }
}

// What the other readers refuse, the slab reader refuses too, before its buffer is written.
TEST(Slab, RefusesWhatTheVoxelsReaderRefuses) {
    const bytes voxels = pattern(size_t(k_small_x) * k_small_z, 1);
    const bytes good = small_file(lz4_literals(voxels), ODQ_COMPRESSION_LZ4);
    bytes damaged = good;
    damaged[find_chunk(damaged, "DATA")->payload_at() + 40] ^= 1;
    struct bad_file {
        const char *name;
        bytes file;
        const char *func, *msg;
    };
    const bad_file cases[] = {
        {"damaged_payload", damaged, "odq_read_chunk_end", "CRC failed. Possibly file corruption."},
        {"no_data", cat({signature(), vfmt_chunk(k_small_x, 1, k_small_z), vend_chunk()}),
         "odq_read_slab", "The file has no DATA chunk."},
        {"unknown_codec", small_file(lz4_literals(voxels), 2), "odq_handle_DATA_chunk",
         "Unknown compression code: 02."},
    };
    for (const bad_file &c : cases) {
        SCOPED_TRACE(c.name);
        odq_instance *r = odq_create_reader();
        odq_set_io(r, memory_stream(c.file));
        bytes dst(k_small_x, 0x55);
        ODQ_EXPECT_RETURNS_FATAL(odq_read_slab(r, 1, 1, dst.data()), c.func, c.msg);
        EXPECT_EQ(dst, bytes(k_small_x, 0x55));
        odq_destroy(&r);
    }
}

// The caller sized its buffer from the description it holds; a file rewritten since is refused.
TEST(Slab, FileChangedSinceItsDescriptionIsRefused) {
    const std::string path = ::testing::TempDir() + "odq_slab_changed.odq";
    ASSERT_TRUE(write_file(path, small_file(lz4_literals(pattern(2048, 1)), ODQ_COMPRESSION_LZ4)));
    odq_instance *r = odq_create_reader();
    odq_set_file(r, path.c_str());
    odq_read_info(r);
    ASSERT_TRUE(
        write_file(path, cat({signature(), vfmt_chunk(512, 1, 8), regular_grid_chunk(),
                              chunk("DATA", lz4_literals(pattern(4096, 1))), vend_chunk()})));
    bytes dst(k_small_x, 0x55);
    ODQ_EXPECT_RETURNS_FATAL(odq_read_slab(r, 1, 1, dst.data()), "odq_read_slab",
                             "The file changed since its description was read.");
    EXPECT_EQ(dst, bytes(k_small_x, 0x55));
    odq_destroy(&r);
    std::remove(path.c_str());
}

}  // namespace
