// Segmented payloads written with threads != 1: what standard decoders make of them, that their
// bytes do not depend on the thread count, and that damage gives the serial reports.
#include <lz4.h>
#include <lzma.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "odq_internal.h"
#include "test_util.h"

namespace {

using odq_test::bytes;
using odq_test::log_line;

constexpr size_t k_mib = 1u << 20;
// The volumes here are small enough for the least segments.
constexpr size_t k_lzma_segment = 2 * k_mib;
constexpr size_t k_lz4_segment = 1 * k_mib;
constexpr uint32_t k_u8 = 0x0103;
constexpr uint32_t k_u16 = 0x0104;

// The writer's segment rule as the README states it: whole z slices (whole rows where a slice
// is larger than the target), as many as fit in the geometric mean of the volume's bytes and
// 128 KiB (LZMA2) or 32 KiB (LZ4), kept within 2-8 MiB (LZMA2) or 1-4 MiB (LZ4).
size_t expected_segment(int codec, size_t nx, size_t ny, size_t nz, size_t voxel) {
    bool lz4 = codec == ODQ_COMPRESSION_LZ4;
    size_t total = nx * ny * nz * voxel;
    size_t mean = 0;
    while ((mean + 1) * (mean + 1) <= total * (lz4 ? 32u << 10 : 128u << 10)) ++mean;
    size_t target = std::clamp(mean, lz4 ? k_mib : 2 * k_mib, lz4 ? 4 * k_mib : 8 * k_mib);
    size_t slice = nx * ny * voxel, row = nx * voxel;
    size_t unit = slice <= target ? slice : row <= target ? row : 1;
    return target / unit * unit;
}

uint64_t g_rng = 0x9E3779B97F4A7C15ull;
uint8_t next_random() {
    g_rng ^= g_rng << 13;
    g_rng ^= g_rng >> 7;
    g_rng ^= g_rng << 17;
    return uint8_t(g_rng >> 24);
}

void fill_random(bytes &data, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) data[i] = next_random();
}

// Runs of 4 KiB with a random byte every 997: cheap to encode with LZMA2, not trivial.
bytes runs(size_t n) {
    bytes data(n);
    for (size_t i = 0; i < n; ++i) data[i] = uint8_t(i >> 12);
    for (size_t i = 0; i < n; i += 997) data[i] = next_random();
    return data;
}

// A volume of x * y * z voxels, written to memory.
bytes write_shaped(const bytes &voxels, uint32_t x, uint32_t y, uint32_t z, uint32_t primitive,
                   int compression, uint32_t threads) {
    odq_instance *w = odq_create_writer();
    FILE *f = std::tmpfile();
    odq_set_io(w, f);
    odq_set_volumetric_format(w, x, y, z, primitive, 0);
    odq_set_compression(w, compression);
    odq_set_regular_grid(w, 1, 1, 1);
    odq_set_voxels(w, voxels.data());
    odq_set_threads(w, threads);
    odq_write_odq(w);
    bytes file = odq_test::read_stream(f);
    odq_destroy(&w);
    return file;
}

// A u8 volume of n x 1 x 1 voxels.
bytes write_volume(const bytes &voxels, int compression, uint32_t threads) {
    return write_shaped(voxels, uint32_t(voxels.size()), 1, 1, k_u8, compression, threads);
}

bytes read_volume(const bytes &file, uint32_t threads) {
    odq_instance *r = odq_create_reader();
    odq_set_io(r, odq_test::memory_stream(file));
    odq_set_threads(r, threads);
    odq_read_odq(r);
    // None after a failed read in return mode.
    bytes voxels = r->voxels ? bytes(r->voxels, r->voxels + r->voxels_nbytes) : bytes();
    odq_destroy(&r);
    return voxels;
}

bytes data_payload(const bytes &file) { return odq_kit::payload_of(file, "DATA"); }

// The file with its DATA payload and x resolution replaced, every crc made right again.
bytes reframe(const bytes &file, const bytes &payload, uint32_t resolution_x) {
    std::vector<odq_kit::chunk_view> chunks = odq_kit::split_chunks(file);
    for (odq_kit::chunk_view &c : chunks) {
        if (c.code == "VFMT") odq_kit::store_u32le(&c.payload[2], resolution_x);
        if (c.code == "DATA") c.payload = payload;
    }
    return odq_kit::assemble(chunks);
}

// The reference layout: each segment encoded alone with the fixed chain, the streams joined
// with every end byte but the last dropped.
bytes joined_lzma_segments(const bytes &voxels, size_t segment = k_lzma_segment) {
    bytes out;
    for (size_t begin = 0; begin < voxels.size(); begin += segment) {
        size_t n = std::min(segment, voxels.size() - begin);
        bytes piece(lzma_stream_buffer_bound(n));
        size_t pos = 0;
        EXPECT_EQ(lzma_raw_buffer_encode(get_lzma_default_filters(), nullptr, &voxels[begin], n,
                                         piece.data(), &pos, piece.size()),
                  LZMA_OK);
        if (!out.empty()) out.pop_back();
        out.insert(out.end(), piece.begin(), piece.begin() + pos);
    }
    return out;
}

bytes one_lzma_call(const bytes &voxels) {
    bytes out(lzma_stream_buffer_bound(voxels.size()));
    size_t pos = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(get_lzma_default_filters(), nullptr, voxels.data(),
                                     voxels.size(), out.data(), &pos, out.size()),
              LZMA_OK);
    out.resize(pos);
    return out;
}

// What the xz tool decodes from a raw LZMA2 payload with the library's fixed settings.
class scratch_dir {
public:
    scratch_dir() {
        char name[] = "/tmp/odq_threads_XXXXXX";
        path_ = mkdtemp(name) ? name : "";
    }
    ~scratch_dir() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

bool have_xz() { return std::system("command -v xz >/dev/null 2>&1") == 0; }

bytes xz_raw_decode(const bytes &payload) {
    scratch_dir dir;
    std::string in = dir.path() + "/payload.lzma2";
    FILE *f = std::fopen(in.c_str(), "wb");
    std::fwrite(payload.data(), 1, payload.size(), f);
    std::fclose(f);
    std::string cmd =
        "xz --format=raw --lzma2=dict=8MiB,lc=3,lp=0,pb=2,mode=normal,nice=64,mf=bt4,depth=0 "
        "-d -c '" +
        in + "'";
    FILE *p = popen(cmd.c_str(), "r");
    bytes out;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
    EXPECT_EQ(pclose(p), 0);
    return out;
}

// ---- LZMA2 ------------------------------------------------------------------------------------

// Three full segments and a short fourth, written once for every LZMA2 test.
class LzmaSegments : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        voxels_ = new bytes(runs(3 * k_lzma_segment + 12345));
        file_ = new bytes(write_volume(*voxels_, ODQ_COMPRESSION_LZMA, 2));
    }
    static void TearDownTestSuite() {
        delete voxels_;
        delete file_;
    }
    static bytes *voxels_, *file_;
};
bytes *LzmaSegments::voxels_, *LzmaSegments::file_;

TEST_F(LzmaSegments, PayloadIsTheJoinedSegmentsForEveryThreadCount) {
    bytes expected = joined_lzma_segments(*voxels_);
    EXPECT_TRUE(data_payload(*file_) == expected);
    EXPECT_TRUE(data_payload(write_volume(*voxels_, ODQ_COMPRESSION_LZMA, 8)) == expected);
    EXPECT_TRUE(write_volume(*voxels_, ODQ_COMPRESSION_LZMA, 0) == *file_);
}

TEST_F(LzmaSegments, OneThreadIsOneCodecCall) {
    EXPECT_TRUE(data_payload(write_volume(*voxels_, ODQ_COMPRESSION_LZMA, 1)) ==
                one_lzma_call(*voxels_));
}

TEST_F(LzmaSegments, EveryReaderDecodesIt) {
    EXPECT_TRUE(read_volume(*file_, 1) == *voxels_);
    EXPECT_TRUE(read_volume(*file_, 3) == *voxels_);
    EXPECT_TRUE(read_volume(*file_, 0) == *voxels_);
    if (!have_xz()) {
        GTEST_SKIP() << "xz not installed";
    }
    EXPECT_TRUE(xz_raw_decode(data_payload(*file_)) == *voxels_);
}

TEST_F(LzmaSegments, DirectReadWithThreadsFillsTheCallersBuffer) {
    odq_instance *r = odq_create_reader();
    odq_set_io(r, odq_test::memory_stream(*file_));
    odq_set_threads(r, 4);
    odq_read_info(r);
    bytes dst(voxels_->size());
    odq_read_voxels_to(r, dst.data());
    odq_destroy(&r);
    EXPECT_TRUE(dst == *voxels_);
}

TEST(LzmaThreads, OneSegmentOrLessIsEncodedAsWithOneThread) {
    for (size_t n : {size_t(1000), k_lzma_segment}) {
        bytes voxels = runs(n);
        bytes file = write_volume(voxels, ODQ_COMPRESSION_LZMA, 4);
        EXPECT_TRUE(file == write_volume(voxels, ODQ_COMPRESSION_LZMA, 1)) << n;
        EXPECT_TRUE(read_volume(file, 4) == voxels) << n;
    }
}

// Random data goes into uncompressed chunks, the one-byte last segment into one that resets the
// dictionary, and the payload outgrows the voxels' size.
TEST(LzmaThreads, IncompressibleSegments) {
    bytes voxels(k_lzma_segment + 1);
    fill_random(voxels, 0, voxels.size());
    bytes file = write_volume(voxels, ODQ_COMPRESSION_LZMA, 2);
    bytes payload = data_payload(file);
    EXPECT_GT(payload.size(), voxels.size());
    EXPECT_EQ(payload[payload.size() - 1 - 4], 0x01);  // control, size - 1 (2 bytes), the byte
    EXPECT_TRUE(read_volume(file, 1) == voxels);
    EXPECT_TRUE(read_volume(file, 2) == voxels);
}

// A payload with one dictionary reset, as every single-thread file has, read with threads.
TEST(LzmaThreads, SerialPayloadReadWithThreads) {
    bytes voxels = runs(2 * k_lzma_segment + 1);
    EXPECT_TRUE(read_volume(write_volume(voxels, ODQ_COMPRESSION_LZMA, 1), 4) == voxels);
}

// Volumes whose slices do not divide the target, slices just either side of it, one slice
// larger than the target, and volumes of one segment and one slice more.
struct shape_case {
    const char *name;
    uint32_t x, y, z, primitive;
    size_t voxel;
};

const shape_case k_lzma_shapes[] = {
    {"odd_slices", 333, 211, 57, k_u16, 2},
    {"slice_just_below_the_target", 1048575, 1, 3, k_u16, 2},
    {"slice_just_above_the_target", 1048577, 1, 2, k_u16, 2},
    {"one_slice_of_rows", 1500, 1500, 1, k_u8, 1},
    {"one_segment", 256, 256, 32, k_u8, 1},
    {"one_segment_and_a_slice", 256, 256, 33, k_u8, 1},
};

void PrintTo(const shape_case &c, std::ostream *os) { *os << c.name; }

class LzmaShapes : public ::testing::TestWithParam<shape_case> {};

TEST_P(LzmaShapes, SegmentsFollowTheVolume) {
    const shape_case &c = GetParam();
    size_t total = size_t(c.x) * c.y * c.z * c.voxel;
    bytes voxels = runs(total);
    size_t segment = expected_segment(ODQ_COMPRESSION_LZMA, c.x, c.y, c.z, c.voxel);
    bytes file = write_shaped(voxels, c.x, c.y, c.z, c.primitive, ODQ_COMPRESSION_LZMA, 3);
    EXPECT_TRUE(data_payload(file) ==
                (total <= segment ? one_lzma_call(voxels) : joined_lzma_segments(voxels, segment)))
        << "segments of " << segment;
    EXPECT_TRUE(read_volume(file, 4) == voxels);
}

INSTANTIATE_TEST_SUITE_P(All, LzmaShapes, ::testing::ValuesIn(k_lzma_shapes),
                         [](const auto &info) { return std::string(info.param.name); });

// Damage to a segmented payload: readers with and without threads give the same last report.
struct damage_case {
    const char *name;
    // Edits payload and resolution of the good file.
    void (*edit)(bytes &payload, uint32_t &resolution);
    int level;
    const char *func;
    const char *message;
};

const char k_lzma_errors[] = "print_lzma_decompression_error";

// Offset of the second segment's first chunk: the first dictionary reset after offset 0.
size_t second_reset(const bytes &payload) {
    size_t pos = 0;
    for (bool first = true;; first = false) {
        uint8_t c = payload.at(pos);
        if (!first && (c == 0x01 || c >= 0xE0)) return pos;
        if (c == 0x01 || c == 0x02)
            pos += 3 + (payload.at(pos + 1) << 8 | payload.at(pos + 2)) + 1;
        else
            pos +=
                ((c >> 5 & 3) >= 2 ? 6 : 5) + (payload.at(pos + 3) << 8 | payload.at(pos + 4)) + 1;
    }
}

const damage_case k_damage[] = {
    {"one_byte_too_many", [](bytes &, uint32_t &x) { x -= 1; }, LOG_ERROR, k_lzma_errors,
     "Decompression failed: Compressed file is truncated or otherwise corrupt (error code 10)\n"},
    {"one_byte_short", [](bytes &, uint32_t &x) { x += 1; }, LOG_FATAL, "odq_decompress_lzma",
     "Decompression failed. The original data size should be 6303802. However, the "
     "decompressed size was 6303801."},
    {"cut_in_second_segment", [](bytes &p, uint32_t &) { p.resize(second_reset(p) + 100); },
     LOG_ERROR, k_lzma_errors, "Decompression failed: Compressed file is corrupt (error code 9)\n"},
    {"end_byte_dropped", [](bytes &p, uint32_t &) { p.pop_back(); }, LOG_ERROR, k_lzma_errors,
     "Decompression failed: Compressed file is corrupt (error code 9)\n"},
    {"bad_control_byte", [](bytes &p, uint32_t &) { p[second_reset(p)] = 0x03; }, LOG_ERROR,
     k_lzma_errors, "Decompression failed: Compressed file is corrupt (error code 9)\n"},
    {"packed_size_off_by_one", [](bytes &p, uint32_t &) { p[second_reset(p) + 4] += 1; }, LOG_ERROR,
     k_lzma_errors, "Decompression failed: Compressed file is corrupt (error code 9)\n"},
    {"data_byte_flipped", [](bytes &p, uint32_t &) { p[second_reset(p) + 60] ^= 0x55; }, LOG_ERROR,
     k_lzma_errors, "Decompression failed: Compressed file is corrupt (error code 9)\n"},
    {"unpacked_size_off_by_one", [](bytes &p, uint32_t &) { p[second_reset(p) + 2] -= 1; },
     LOG_ERROR, k_lzma_errors, "Decompression failed: Compressed file is corrupt (error code 9)\n"},
};

void PrintTo(const damage_case &c, std::ostream *os) { *os << c.name; }

class LzmaDamageDeathTest : public LzmaSegments,
                            public ::testing::WithParamInterface<damage_case> {};

TEST_P(LzmaDamageDeathTest, ReportIsTheSerialOne) {
    const damage_case &c = GetParam();
    bytes payload = data_payload(*file_);
    uint32_t x = uint32_t(voxels_->size());
    c.edit(payload, x);
    bytes damaged = reframe(*file_, payload, x);
    for (uint32_t threads : {1u, 4u}) {
        EXPECT_EXIT(
            {
                dup2(2, 1);
                odq_test::skip_exit_leak_check();
                read_volume(damaged, threads);
            },
            ::testing::ExitedWithCode(1), odq_test::LogHas(log_line(c.level, c.func, c.message)))
            << "threads " << threads;
        EXPECT_TRUE(odq_test::returns_with_report([&] { read_volume(damaged, threads); }, c.level,
                                                  c.func, c.message))
            << "threads " << threads;
    }
}

INSTANTIATE_TEST_SUITE_P(All, LzmaDamageDeathTest, ::testing::ValuesIn(k_damage),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- LZ4 --------------------------------------------------------------------------------------

// Where segment boundaries fall decides how the blocks are stitched.
struct lz4_case {
    const char *name;
    size_t size;
    void (*make)(bytes &data);
    bool differs_from_serial;  // matches of the serial block would cross a boundary
};

void constant(bytes &d) { std::memset(d.data(), 'A', d.size()); }

// Random bytes around every boundary, runs elsewhere.
void random_at_boundaries(bytes &d) {
    constant(d);
    for (size_t b = k_lz4_segment; b < d.size(); b += k_lz4_segment)
        fill_random(d, b - 3000, std::min(d.size(), b + 3000));
}

// The second and the fourth, fifth segments are random: blocks of literals alone.
void literal_only_segments(bytes &d) {
    d = runs(d.size());
    for (size_t s : {1, 3, 4}) fill_random(d, s * k_lz4_segment, (s + 1) * k_lz4_segment);
}

// Each segment after the first opens with r random bytes and is one run otherwise: its first
// sequence has r + 1 literals, and with the 5 carried from the run before, the merged literal
// count r + 6 steps across the limits of the literal-length encoding (15, 270, 525).
template <size_t r>
void random_prefix(bytes &d) {
    constant(d);
    for (size_t b = k_lz4_segment; b < d.size(); b += k_lz4_segment) fill_random(d, b, b + r);
}

void all_random(bytes &d) { fill_random(d, 0, d.size()); }

const lz4_case k_lz4_cases[] = {
    {"boundaries_inside_a_run", 3 * k_lz4_segment + 777, constant, true},
    {"boundaries_after_literals", 3 * k_lz4_segment + 777, random_at_boundaries, false},
    {"literal_only_segments", 6 * k_lz4_segment - 5, literal_only_segments, false},
    {"merged_literals_14", 3 * k_lz4_segment, random_prefix<8>, true},
    {"merged_literals_15", 3 * k_lz4_segment, random_prefix<9>, true},
    {"merged_literals_16", 3 * k_lz4_segment, random_prefix<10>, true},
    {"merged_literals_269", 3 * k_lz4_segment, random_prefix<263>, true},
    {"merged_literals_270", 3 * k_lz4_segment, random_prefix<264>, true},
    {"merged_literals_525", 3 * k_lz4_segment, random_prefix<519>, true},
    {"all_random", 2 * k_lz4_segment + 100, all_random, false},
    {"last_segment_one_byte", 2 * k_lz4_segment + 1, constant, true},
    {"last_segment_twelve_bytes", 2 * k_lz4_segment + 12, constant, true},
    {"last_segment_random", 2 * k_lz4_segment + 40, random_at_boundaries, false},
    {"exact_multiple", 2 * k_lz4_segment, constant, true},
};

void PrintTo(const lz4_case &c, std::ostream *os) { *os << c.name; }

class Lz4Stitching : public ::testing::TestWithParam<lz4_case> {};

TEST_P(Lz4Stitching, OneBlockThatDecodesInOneCall) {
    const lz4_case &c = GetParam();
    bytes voxels(c.size);
    c.make(voxels);
    ASSERT_EQ(voxels.size(), c.size);
    bytes file = write_volume(voxels, ODQ_COMPRESSION_LZ4, 2);
    bytes payload = data_payload(file);
    bytes decoded(c.size + 64);
    int n = LZ4_decompress_safe(reinterpret_cast<const char *>(payload.data()),
                                reinterpret_cast<char *>(decoded.data()), int(payload.size()),
                                int(decoded.size()));
    ASSERT_EQ(n, int(c.size));
    decoded.resize(c.size);
    EXPECT_TRUE(decoded == voxels);
    EXPECT_TRUE(read_volume(file, 1) == voxels);
    EXPECT_TRUE(read_volume(file, 4) == voxels);
    EXPECT_TRUE(write_volume(voxels, ODQ_COMPRESSION_LZ4, 7) == file);
    if (c.differs_from_serial) {
        EXPECT_FALSE(data_payload(write_volume(voxels, ODQ_COMPRESSION_LZ4, 1)) == payload);
    }
}

INSTANTIATE_TEST_SUITE_P(All, Lz4Stitching, ::testing::ValuesIn(k_lz4_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Lz4Threads, OneSegmentOrLessIsEncodedAsWithOneThread) {
    bytes voxels(k_lz4_segment);
    random_at_boundaries(voxels);
    fill_random(voxels, 1000, 2000);
    EXPECT_TRUE(write_volume(voxels, ODQ_COMPRESSION_LZ4, 3) ==
                write_volume(voxels, ODQ_COMPRESSION_LZ4, 1));
}

// The sequences of an LZ4 block: where each starts and ends in the block, and where its
// literals end in the output.
struct lz4_sequence_at {
    size_t in, in_end, literals_end;
};

std::vector<lz4_sequence_at> lz4_sequences(const bytes &block) {
    std::vector<lz4_sequence_at> sequences;
    size_t pos = 0, out = 0;
    auto run = [&](size_t n) {
        for (uint8_t b = 255; b == 255; n += b) b = block.at(pos++);
        return n;
    };
    while (pos < block.size()) {
        size_t in = pos;
        uint8_t token = block[pos++];
        size_t literals = token >> 4 == 15 ? run(15) : token >> 4;
        pos += literals;
        out += literals;
        size_t literals_end = out;
        if (pos < block.size()) {
            pos += 2;
            out += (token & 15) == 15 ? run(19) : (token & 15) + 4;
        }
        sequences.push_back({in, pos, literals_end});
    }
    return sequences;
}

// Where the literals of each sequence of an LZ4 block end, in the output.
std::vector<size_t> lz4_literal_ends(const bytes &block) {
    std::vector<size_t> ends;
    for (const lz4_sequence_at &q : lz4_sequences(block)) ends.push_back(q.literals_end);
    return ends;
}

const shape_case k_lz4_shapes[] = {
    {"odd_slices", 333, 211, 57, k_u16, 2},
    {"one_slice_of_rows", 1500, 1000, 1, k_u8, 1},
    {"one_segment", 1024, 1024, 1, k_u8, 1},
    {"at_the_least_target", 256, 256, 512, k_u8, 1},
    {"past_the_least_target", 256, 256, 640, k_u8, 1},
};

class Lz4Shapes : public ::testing::TestWithParam<shape_case> {};

// A constant volume encodes each segment as one literal and one match, and the four literals
// that close it go in front of the next segment's literal: each segment's first literal ends a
// sequence's literals.
TEST_P(Lz4Shapes, SegmentsFollowTheVolume) {
    const shape_case &c = GetParam();
    size_t total = size_t(c.x) * c.y * c.z * c.voxel;
    bytes voxels(total, 'A');
    size_t segment = expected_segment(ODQ_COMPRESSION_LZ4, c.x, c.y, c.z, c.voxel);
    bytes file = write_shaped(voxels, c.x, c.y, c.z, c.primitive, ODQ_COMPRESSION_LZ4, 3);
    std::vector<size_t> expected;
    for (size_t begin = 0; begin < total; begin += segment) expected.push_back(begin + 1);
    expected.push_back(total);
    EXPECT_TRUE(lz4_literal_ends(data_payload(file)) == expected) << "segments of " << segment;
    EXPECT_TRUE(read_volume(file, 4) == voxels);
}

INSTANTIATE_TEST_SUITE_P(All, Lz4Shapes, ::testing::ValuesIn(k_lz4_shapes),
                         [](const auto &info) { return std::string(info.param.name); });

// Many more segments than the window of segments in flight: each buffer and codec state
// serves one segment after another, the last and shorter one too. Random segments between
// the runs give blocks of every size, so a buffer that still held an older segment's bytes, or
// that went back to the pool before its copy, shows in the payload.
TEST(Lz4Threads, BuffersServeManySegmentsEach) {
    bytes voxels = runs(13 * k_lz4_segment + 1234);
    for (size_t s : {2, 7, 8, 11}) fill_random(voxels, s * k_lz4_segment, (s + 1) * k_lz4_segment);
    bytes file = write_volume(voxels, ODQ_COMPRESSION_LZ4, 2);
    bytes payload = data_payload(file);
    bytes decoded(voxels.size());
    EXPECT_EQ(LZ4_decompress_safe(reinterpret_cast<const char *>(payload.data()),
                                  reinterpret_cast<char *>(decoded.data()), int(payload.size()),
                                  int(decoded.size())),
              int(voxels.size()));
    EXPECT_TRUE(decoded == voxels);
    EXPECT_TRUE(write_volume(voxels, ODQ_COMPRESSION_LZ4, 3) == file);
    EXPECT_TRUE(write_volume(voxels, ODQ_COMPRESSION_LZ4, 0) == file);
}

// Memory for the payload and little more: a worker's codec state or its first segment buffer
// is refused, and the write ends with the serial path's report.
TEST(Lz4ThreadsDeathTest, NoMemoryPastThePayloadIsTheSerialReport) {
#if defined(ODQ_TEST_ASAN) || defined(ODQ_TEST_TSAN)
    GTEST_SKIP() << "the sanitizer ends the process on a refused block of its own";
#else
    bytes voxels = runs(3 * k_lz4_segment + 100);
    size_t payload = 3 * size_t(LZ4_compressBound(int(k_lz4_segment))) + LZ4_compressBound(100);
    ODQ_EXPECT_FATAL(
        {
            odq_test::limit_memory(payload + (64u << 10));
            write_volume(voxels, ODQ_COMPRESSION_LZ4, 2);
        },
        "odq_compress_lz4", "Memory allocation failure.");
#endif
}

// ---- LZ4 reads in pieces ---------------------------------------------------------------------

// Where a block's pieces start in the output, as the reader cuts it with four workers; empty
// when it reads the block in one call.
std::vector<size_t> piece_starts(const bytes &file, uint32_t total, size_t grain) {
    bytes payload = data_payload(file);
    odq::heap_bytes storage;
    const odq::payload_piece *pieces = nullptr;
    uint32_t n =
        odq::find_lz4_pieces(payload.data(), payload.size(), total, grain, 4, &storage, &pieces);
    std::vector<size_t> starts;
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(pieces[i].in_end, i + 1 < n ? pieces[i + 1].in_begin : payload.size());
        EXPECT_EQ(pieces[i].out_end, i + 1 < n ? pieces[i + 1].out_begin : total);
        starts.push_back(pieces[i].out_begin);
    }
    return starts;
}

// The sequence that holds a segment start opens with the closing literals of the segment
// before: its pieces begin a few bytes early.
std::vector<size_t> segment_starts(size_t total, size_t segment, size_t carried) {
    std::vector<size_t> starts = {0};
    for (size_t b = segment; b < total; b += segment) starts.push_back(b - carried);
    return starts;
}

TEST(Lz4Pieces, EachSegmentStartsAPiece) {
    bytes voxels(6 * k_lz4_segment + 777, 'A');
    fill_random(voxels, 0, 100);  // the first segment is not one sequence
    bytes file = write_volume(voxels, ODQ_COMPRESSION_LZ4, 2);
    // Constant segments close with five literals; the last, of 777 bytes, is too short a
    // piece and goes with the one before.
    std::vector<size_t> starts = segment_starts(voxels.size(), k_lz4_segment, 5);
    starts.pop_back();
    EXPECT_THAT(piece_starts(file, uint32_t(voxels.size()), k_lz4_segment),
                ::testing::ElementsAreArray(starts));
    EXPECT_TRUE(read_volume(file, 4) == voxels);
    // One serial block is one stream: the walk gives up at its first segment.
    EXPECT_TRUE(piece_starts(write_volume(voxels, ODQ_COMPRESSION_LZ4, 1), uint32_t(voxels.size()),
                             k_lz4_segment)
                    .empty());
}

// A block of several MiB is walked in shares on the workers, each from a guessed start: the
// cut must still find every segment start. Random 4 KiB chunks, each followed by its copy:
// a segment closes with a match and five literals, and opens with a chunk of literals.
TEST(Lz4Pieces, SharesWalkedFromGuessesFindEverySegmentStart) {
    bytes voxels(10 * k_lz4_segment + 300000);
    for (size_t at = 0; at < voxels.size(); at += 8192) {
        size_t n = std::min<size_t>(4096, voxels.size() - at);
        fill_random(voxels, at, at + n);
        size_t copy = std::min<size_t>(4096, voxels.size() - at - n);
        std::copy_n(voxels.begin() + long(at), copy, voxels.begin() + long(at + n));
    }
    bytes file = write_volume(voxels, ODQ_COMPRESSION_LZ4, 2);
    ASSERT_GT(data_payload(file).size(), 5u << 20);  // walked in 16 shares
    EXPECT_THAT(piece_starts(file, uint32_t(voxels.size()), k_lz4_segment),
                ::testing::ElementsAreArray(segment_starts(voxels.size(), k_lz4_segment, 5)));
    EXPECT_TRUE(read_volume(file, 4) == voxels);
    EXPECT_TRUE(read_volume(file, 0) == voxels);
}

// The constant volume's stitched block with the match that opens the third segment sent
// further back, into the second: the same voxels, a valid block, and a segment start that no
// longer starts a piece.
TEST(Lz4Pieces, AMatchAcrossASegmentStartJoinsItsPieces) {
    bytes voxels(4 * k_lz4_segment, 'A');
    bytes file = write_volume(voxels, ODQ_COMPRESSION_LZ4, 2);
    bytes payload = data_payload(file);
    size_t pos = lz4_sequences(payload).at(2).in;
    ASSERT_EQ(payload[pos] >> 4, 6);  // five carried literals and the segment's first
    payload[pos + 7] = 100;           // offset 100 in place of 1
    bytes edited = reframe(file, payload, uint32_t(voxels.size()));
    std::vector<size_t> starts = segment_starts(voxels.size(), k_lz4_segment, 5);
    starts.erase(starts.begin() + 2);
    EXPECT_THAT(piece_starts(edited, uint32_t(voxels.size()), k_lz4_segment),
                ::testing::ElementsAreArray(starts));
    EXPECT_TRUE(read_volume(edited, 1) == voxels);
    EXPECT_TRUE(read_volume(edited, 4) == voxels);
}

// Whatever a payload holds, a read with workers ends as the read with one thread does: the
// same voxels, or the same last report. Bytes changed anywhere, near the segment starts and
// the block's end, and sizes that no longer match the payload.
struct read_outcome {
    bytes voxels;
    std::string error;
    bool operator==(const read_outcome &o) const { return voxels == o.voxels && error == o.error; }
};

read_outcome outcome_of(const bytes &file, uint32_t threads) {
    int previous = odq_set_fatal_mode(ODQ_FATAL_RETURN);
    odq_clear_error();
    read_outcome o;
    odq_test::capture_stdout([&] { o.voxels = read_volume(file, threads); });
    o.error = odq_last_error();
    odq_clear_error();
    odq_set_fatal_mode(previous);
    return o;
}

TEST(Lz4Pieces, DamageEndsAsWithOneThread) {
    bytes voxels = runs(3 * k_lz4_segment + 4321);
    fill_random(voxels, k_lz4_segment - 100, k_lz4_segment + 50);
    bytes file = write_volume(voxels, ODQ_COMPRESSION_LZ4, 2);
    const bytes payload = data_payload(file);
    ASSERT_GT(payload.size(), 1000u);
    std::vector<size_t> sequence_ends;  // of those with a match: all but the last
    for (const lz4_sequence_at &q : lz4_sequences(payload)) sequence_ends.push_back(q.in_end);
    sequence_ends.pop_back();
    uint64_t rng = 12345;
    auto next = [&rng](uint64_t n) {
        rng = rng * 6364136223846793005ull + 1442695040888963407ull;
        return (rng >> 33) % n;
    };
    size_t accepted = 0;
    for (int i = 0; i < 400; ++i) {
        bytes p = payload;
        uint32_t x = uint32_t(voxels.size());
        switch (i % 5) {
            case 0:  // anywhere
                p[next(p.size())] ^= uint8_t(1 + next(255));
                break;
            case 1:  // near the end of the block
                p[p.size() - 1 - next(64)] = uint8_t(next(256));
                break;
            case 2:  // a size that does not match
                x += uint32_t(next(41)) - 20;
                break;
            case 3:  // cut short right after a sequence that has a match
                p.resize(sequence_ends[next(sequence_ends.size())]);
                break;
            default:  // several bytes
                for (int k = 0; k < 4; ++k) p[next(p.size())] = uint8_t(next(256));
        }
        bytes damaged = reframe(file, p, x);
        read_outcome one = outcome_of(damaged, 1);
        EXPECT_TRUE(outcome_of(damaged, 4) == one) << "case " << i << ": " << one.error;
        accepted += one.error.empty();
    }
    EXPECT_GT(accepted, 0u);  // some edits give other voxels and no report
}

// A block crafted so that the walk of its first share ends on a literal run whose length
// bytes cross the share's end and whose count runs past the block; what follows parses as
// sequences of its own up to the block's end. Walked with four workers (16 shares of
// `share` bytes): a failed step must fail the share, not hand the next share a false start.
void put_sequence(bytes &b, size_t literals, size_t offset, size_t length, bool last) {
    auto put_run = [&b](size_t v) {
        for (; v >= 255; v -= 255) b.push_back(255);
        b.push_back(uint8_t(v));
    };
    size_t extra = last ? 0 : length - 4;
    b.push_back(uint8_t((literals >= 15 ? 15 : literals) << 4 | (extra >= 15 ? 15 : extra)));
    if (literals >= 15) put_run(literals - 15);
    for (size_t i = 0; i < literals; ++i) b.push_back(next_random());
    if (last) return;
    b.push_back(uint8_t(offset));
    b.push_back(uint8_t(offset >> 8));
    if (extra >= 15) put_run(extra - 15);
}

bytes run_past_the_block(size_t shares, size_t share, size_t *total) {
    bytes b;
    size_t out = 0;
    size_t run = (shares - 1) * share / 255 + 16;  // length bytes: a count past the block
    size_t bad = share - (run + 2);
    while (out < (1u << 20) + 200000 && b.size() + 400 < bad) {
        put_sequence(b, 64, 1, 60000, false);
        out += 60064;
    }
    while (b.size() + 400 < bad) {
        put_sequence(b, 300, 1, 4, false);
        out += 304;
    }
    while (b.size() < bad) {  // sequences of one literal take 4 bytes
        size_t left = bad - b.size();
        size_t literals = left >= 8 ? 1 : left - 3;
        put_sequence(b, literals, 1, 4, false);
        out += literals + 4;
    }
    b.push_back(0xF0);
    b.insert(b.end(), run, 255);
    b.push_back(7);
    size_t end = shares * share;
    while (b.size() + 1100 < end) {
        put_sequence(b, 1000, 4, 4, false);
        out += 1004;
    }
    for (;;) {  // a last literal-only sequence that ends the block exactly
        size_t left = end - b.size(), literals = left;
        for (; literals > 0 && literals + 42 > left; --literals)
            if (1 + (literals >= 15 ? (literals - 15) / 255 + 1 : 0) + literals == left) {
                put_sequence(b, literals, 0, 0, true);
                *total = out + literals;
                return b;
            }
        put_sequence(b, 1, 4, 4, false);
        out += 5;
    }
}

TEST(Lz4Pieces, AStepThatFailsPastAShareEndFailsTheShare) {
    size_t total = 0;
    bytes block = run_past_the_block(16, 300000, &total);
    ASSERT_EQ(block.size(), 16u * 300000);
    odq::heap_bytes storage;
    const odq::payload_piece *pieces = nullptr;
    EXPECT_EQ(odq::find_lz4_pieces(block.data(), block.size(), total, k_lz4_segment, 4, &storage,
                                   &pieces),
              0u);
    // Read in a file: the one-call decoder's report at every thread setting.
    bytes file =
        reframe(write_volume(bytes(1000, 'A'), ODQ_COMPRESSION_LZ4, 1), block, uint32_t(total));
    read_outcome one = outcome_of(file, 1);
    EXPECT_FALSE(one.error.empty());
    EXPECT_TRUE(outcome_of(file, 4) == one);
    EXPECT_TRUE(outcome_of(file, 0) == one);
}

// 16 MiB of zeros in sequences of 14 literals and a match at offset 8, every one of them
// independent, with one match of offset 0 ending at 9 MiB, a piece's end. The zero literals
// read as offsets of 0 to a share's walk from a guessed start, before it joins the true
// parse: the true one after it must still decline the block (the partial decoder leaves an
// offset-0 match at a piece's end unwritten, where the one-call decoder writes zeros).
TEST(Lz4Pieces, AnOffsetOfZeroAfterAGuessedOneDeclines) {
    const size_t total = 16u << 20;
    bytes block;
    for (size_t k = 0; k + 1 < total / 32; ++k) {
        block.push_back(0xEE);
        block.insert(block.end(), 14, 0);
        block.push_back((k + 1) * 32 == 9u << 20 ? 0 : 8);
        block.push_back(0);
    }
    block.insert(block.end(), {0xF0, 17});  // 32 literals end it
    block.insert(block.end(), 32, 0);
    odq::heap_bytes storage;
    const odq::payload_piece *pieces = nullptr;
    EXPECT_EQ(odq::find_lz4_pieces(block.data(), block.size(), total, k_lz4_segment, 4, &storage,
                                   &pieces),
              0u);
    block[(9u << 20) / 32 * 17 - 2] = 8;  // the same block without it is cut
    EXPECT_GT(odq::find_lz4_pieces(block.data(), block.size(), total, k_lz4_segment, 4, &storage,
                                   &pieces),
              2u);
}

// ---- Files of earlier releases --------------------------------------------------------------

// Written by the release before segments followed the volume, with threads 2: fixed 8 MiB
// LZMA2 and 4 MiB LZ4 segments, 256 x 256 x 160 u8 of this ramp.
bytes fixed_segments_volume() {
    bytes v(size_t(256) * 256 * 160);
    for (size_t i = 0; i < v.size(); ++i) {
        size_t a = i % 256, b = i / 256 % 256, c = i / 65536;
        v[i] = uint8_t((a / 32 * 7 + b / 16 * 3 + c / 4 + (a ^ b) / 64) & 0xFF);
    }
    return v;
}

TEST(FixedSegments, ReadAsBeforeAtEveryThreadSetting) {
    const bytes volume = fixed_segments_volume();
    for (const char *name : {"fixed_segments_lzma2.odq", "fixed_segments_lz4.odq"}) {
        SCOPED_TRACE(name);
        bytes file = odq_kit::read_file(std::string(ODQ_TEST_DATA_DIR "/") + name);
        for (uint32_t threads : {1u, 4u, 0u}) EXPECT_TRUE(read_volume(file, threads) == volume);
        odq_instance *r = odq_create_reader();
        odq_set_io(r, odq_test::memory_stream(file));
        odq_set_threads(r, 4);
        odq_read_info(r);
        bytes slab(size_t(256) * 256 * 40);
        odq_read_slab(r, 50, 40, slab.data());  // across the first LZ4 boundary
        odq_destroy(&r);
        EXPECT_TRUE(std::equal(slab.begin(), slab.end(), volume.begin() + 50 * 65536));
    }
    // The LZ4 block's pieces start at its 4 MiB segments, whatever the segment size now.
    bytes lz4 = odq_kit::read_file(ODQ_TEST_DATA_DIR "/fixed_segments_lz4.odq");
    std::vector<size_t> starts = piece_starts(lz4, uint32_t(volume.size()), k_lz4_segment);
    ASSERT_EQ(starts.size(), 3u);
    for (size_t i = 1; i < 3; ++i) EXPECT_NEAR(double(starts[i]), i * 4.0 * k_mib, 4096);
}

// ---- CRC in pieces ----------------------------------------------------------------------------

// A payload of about 12 MiB: the crc goes in pieces on both sides.
// Each worker of an LZMA2 encode holds tens of MiB: a setting past the cores only costs memory.
TEST(Workers, NoSettingGetsMoreThanTheOnlineCores) {
    const unsigned cores = unsigned(sysconf(_SC_NPROCESSORS_ONLN));
    ASSERT_GE(cores, 1u);
    EXPECT_EQ(odq::resolve_threads(0), cores);
    EXPECT_EQ(odq::resolve_threads(1), 1u);
    EXPECT_EQ(odq::resolve_threads(2), std::min(2u, cores));
    EXPECT_EQ(odq::resolve_threads(cores + 1), cores);
    EXPECT_EQ(odq::resolve_threads(UINT32_MAX), cores);
}

TEST(ThreadsCrc, PiecesCombineToTheWholeCrc) {
    bytes voxels(3 * k_lz4_segment + 4321);
    all_random(voxels);
    for (uint32_t threads : {4u, 0u}) {
        bytes file = write_volume(voxels, ODQ_COMPRESSION_LZ4, threads);
        std::optional<odq_kit::chunk_at> data = odq_kit::find_chunk(file, "DATA");
        ASSERT_TRUE(data && data->size > 3 * k_lz4_segment);
        EXPECT_EQ(odq_kit::get_u32(file, data->end - 4),
                  odq_kit::chunk_crc("DATA", odq_kit::payload_of(file, *data)))
            << threads;
        EXPECT_TRUE(read_volume(file, threads) == voxels);
    }
}

TEST(ThreadsCrcDeathTest, DamageInAnyPieceIsCaught) {
    bytes voxels(3 * k_lz4_segment + 4321);
    all_random(voxels);
    bytes file = write_volume(voxels, ODQ_COMPRESSION_LZ4, 1);
    std::optional<odq_kit::chunk_at> data = odq_kit::find_chunk(file, "DATA");
    ASSERT_TRUE(data);
    for (size_t at : {size_t(0), size_t(data->size / 2), size_t(data->size - 1)}) {
        bytes damaged = file;
        damaged[data->payload_at() + at] ^= 0x10;
        ODQ_EXPECT_FATAL(read_volume(damaged, 4), "odq_read_chunk_end",
                         "CRC failed. Possibly file corruption.");
    }
}

}  // namespace
