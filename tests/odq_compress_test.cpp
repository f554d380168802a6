// The voxel payload codecs: the fixed LZMA2 chain, both codecs' round trips and retries,
// their fault reports, the finishing steps on a caller's stream, and the payload as the xz
// tool sees it.
#include <lz4.h>
#include <lz4hc.h>
#include <lzma.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

using odq_test::bytes;
using odq_test::log_line;


// Deterministic bytes that no codec can shrink.
bytes random_bytes(size_t n, uint32_t seed = 0x9E3779B9u) {
    bytes out(n);
    // Xorshift state: zero would map to zero for good and give constant bytes, so a seed must be
    // nonzero.
    uint32_t s = seed;
    for (auto &b : out) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        // The top byte of each 32-bit state is taken, one state per output byte, so the same seed
        // and length give the same data on every run.
        b = uint8_t(s >> 24);
    }
    return out;
}

// Repetitive bytes with some variation, as a smooth volume would give.
bytes smooth_bytes(size_t n) {
    bytes out(n);
    // Each 64-byte step has one base value and its second half is one higher. For i = 100: 100 /
    // 64 = 1 gives 11, and 100 % 64 = 36 adds 1, so 12. The pattern repeats after 7 * 64 = 448
    // bytes and never exceeds 67.
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t((i / 64) % 7 * 11 + (i % 64 < 32 ? 0 : 1));
    return out;
}

// Random blocks between repetitive runs: matches, literals and many LZMA2 chunks.
bytes mixed_bytes(size_t n) {
    bytes out = smooth_bytes(n);
    bytes noise = random_bytes(n, 12345);
    // Blocks alternate every 4096 bytes: 0 to 4095 stay smooth, 4096 to 8191 become noise. A
    // length that is no multiple of 4096 just ends inside a block.
    for (size_t i = 0; i < n; ++i)
        if ((i / 4096) % 2) out[i] = noise[i];
    return out;
}

// The codecs touch only the voxel fields, so a bare record (serial, as a new instance is)
// serves as their instance.
odq_instance encoder_for(const bytes &data) {
    // Value initialization zeroes every field not set below.
    odq_instance inst{};
    inst.threads = 1;
    // The instance only borrows the bytes, so data must outlive it and must not be resized while
    // it is in use.
    inst.source_voxels = data.data();
    inst.voxels_nbytes = uint32_t(data.size());
    return inst;
}

// The target's size is the length the decoder has to produce, so a test makes a size fault simply
// by passing a target that is too short or too long. The vector must not be resized while the
// instance is in use.
odq_instance decoder_into(bytes &target) {
    odq_instance inst{};
    inst.threads = 1;
    inst.voxels = target.data();
    inst.voxels_nbytes = uint32_t(target.size());
    return inst;
}

using compress_fn = void (*)(odq_instance *, uint8_t **, uint32_t *);

// What one compressor run left behind: a copy of the payload, and whether it had to move to
// another buffer.
struct compressed {
    bytes payload;
    bool moved;  // the caller's pointer was replaced
};

// Runs a compressor on a heap buffer of exactly voxels_nbytes bytes, as the writer does.
compressed run_compressor(compress_fn fn, const bytes &data) {
    // A buffer as large as the input has no spare room, so data that does not shrink forces the
    // compressor to enlarge it. It must come from malloc, because the compressor may replace it
    // and the result is released with free.
    odq_instance inst = encoder_for(data);
    auto *buffer = static_cast<uint8_t *>(std::malloc(data.size()));
    // Kept only to compare with the pointer after the call; it must not be used to reach memory
    // then, as the old block may be gone.
    uint8_t *original = buffer;
    uint32_t out_size = 0;
    fn(&inst, &buffer, &out_size);
    // Whatever the pointer holds now is ours, and holds the whole payload.
    EXPECT_GE(malloc_usable_size(buffer), out_size);
    // The payload is copied out before the buffer is freed.
    compressed result{bytes(buffer, buffer + out_size), buffer != original};
    std::free(buffer);
    return result;
}

// Compresses with LZ4 directly, as an independent answer to compare the library's payload with.
// The bound is LZ4's worst case for this length, so lack of room cannot make it fail.
bytes lz4_reference(const bytes &data) {
    bytes out(size_t(LZ4_compressBound(int(data.size()))));
    int n = LZ4_compress_HC(reinterpret_cast<const char *>(data.data()),
                            reinterpret_cast<char *>(out.data()), int(data.size()),
                            int(out.size()), 3);
    // LZ4 returns 0 when it fails; the result is then empty and cannot match a real payload.
    out.resize(size_t(n > 0 ? n : 0));
    return out;
}

// ---- Default LZMA2 chain ------------------------------------------------------------------------

void expect_default_chain(const lzma_filter *filters) {
    // Checks the whole table entry by entry. The assertions on pointers come before their use, so
    // a missing table or options block is reported as a failure instead of crashing the test.
    ASSERT_NE(filters, nullptr);
    EXPECT_EQ(filters[0].id, LZMA_FILTER_LZMA2);
    ASSERT_NE(filters[0].options, nullptr);
    // This id is liblzma's end mark: the chain holds exactly one filter.
    EXPECT_EQ(filters[1].id, LZMA_VLI_UNKNOWN);
    EXPECT_EQ(filters[1].options, nullptr);
    static_assert(LZMA_FILTERS_MAX + 1 == 5, "the table has five entries");
    // Entries after the end mark are not part of the chain, but they are required to be zero all
    // the same.
    for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(filters[i].id, 0u) << i;
        EXPECT_EQ(filters[i].options, nullptr) << i;
    }
    const auto *o = static_cast<const lzma_options_lzma *>(filters[0].options);
    // 0x800000 is 8 MiB. A raw stream does not carry these settings, so this value and those below
    // must agree with the xz options in k_xz_raw; change both together.
    EXPECT_EQ(o->dict_size, 0x800000u);
    EXPECT_EQ(o->preset_dict, nullptr);
    EXPECT_EQ(o->preset_dict_size, 0u);
    EXPECT_EQ(o->lc, 3u);
    EXPECT_EQ(o->lp, 0u);
    EXPECT_EQ(o->pb, 2u);
    EXPECT_EQ(o->mode, LZMA_MODE_NORMAL);
    EXPECT_EQ(o->nice_len, 64u);
    EXPECT_EQ(o->mf, LZMA_MF_BT4);
    EXPECT_EQ(o->depth, 0u);
    // Every member after depth (extension and reserved fields) is zero.
    const auto *raw = reinterpret_cast<const uint8_t *>(o);
    // The tail starts at the first byte after depth. It is compared as raw bytes, so padding
    // between the remaining members has to be zero too.
    size_t tail = offsetof(lzma_options_lzma, depth) + sizeof o->depth;
    for (size_t i = tail; i < sizeof *o; ++i) EXPECT_EQ(raw[i], 0) << "byte " << i;
}

// Callers may keep the pointer: neither a second request nor a compression may move the table or
// alter its contents.
TEST(LzmaChain, IsFilledBeforeAnyCompressionAndNeverMoves) {
    lzma_filter *first = get_lzma_default_filters();
    expect_default_chain(first);
    EXPECT_EQ(get_lzma_default_filters(), first);
    bytes data = smooth_bytes(1000);
    run_compressor(odq_compress_lzma, data);
    EXPECT_EQ(get_lzma_default_filters(), first);
    expect_default_chain(first);
}

// Asks for the chain from several threads at once and tells whether all got one filled
// table; used in a fresh process, where no earlier call has filled it yet.
int first_fill_from_threads() {
    constexpr int k_threads = 8;
    std::atomic<bool> go{false};
    // Each thread writes only its own slot, and the slots are read after the joins, so they need
    // no lock.
    lzma_filter *seen[k_threads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < k_threads; ++i)
        threads.emplace_back([&go, &seen, i] {
            while (!go.load()) std::this_thread::yield();
            seen[i] = get_lzma_default_filters();
        });
    // The threads spin until this point, so their first calls overlap instead of running one after
    // another as the threads are created.
    go = true;
    for (auto &t : threads) t.join();
    bool same = true;
    for (lzma_filter *f : seen) same = same && f == seen[0];
    // Only the first table is inspected. That is enough when all pointers are equal, and when they
    // are not, the result is a failure anyway.
    const auto *o = static_cast<const lzma_options_lzma *>(seen[0][0].options);
    bool filled = seen[0][0].id == LZMA_FILTER_LZMA2 && seen[0][1].id == LZMA_VLI_UNKNOWN && o &&
                  o->dict_size == 0x800000 && o->lc == 3 && o->pb == 2 && o->nice_len == 64 &&
                  o->mf == LZMA_MF_BT4;
    // The death test matches this line, so its words must stay in step with the pattern "same
    // filled" there.
    std::fprintf(stderr, "%s %s\n", same ? "same" : "different", filled ? "filled" : "unfilled");
    return same && filled ? 0 : 2;
}

TEST(LzmaChainDeathTest, FirstFillFromManyThreadsGivesOneChain) {
    // A re-executed child starts with the chain unfilled; a forked one would inherit it.
    std::string style = ::testing::FLAGS_gtest_death_test_style;
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Both the exit status 0 and the printed line must match. The death test style is a global
    // flag, so it is put back afterwards for the tests that follow.
    EXPECT_EXIT(
        {
            odq_test::skip_exit_leak_check();
            std::exit(first_fill_from_threads());
        },
        ::testing::ExitedWithCode(0), "same filled");
    ::testing::FLAGS_gtest_death_test_style = style;
}

// ---- Round trips ----------------------------------------------------------------------------------

enum class data_kind { smooth, random, tiny };

// The lz4 flag picks the decoder and the reference check, so it must agree with the compress
// function of the same row.
struct round_trip_case {
    const char *name;
    compress_fn compress;
    bool lz4;
    data_kind kind;
    size_t size;
};
// Makes GoogleTest show the case name in its output instead of a dump of the struct's bytes.
void PrintTo(const round_trip_case &c, std::ostream *os) { *os << c.name; }

// The single byte is the smallest input that must grow: LZ4 needs a token and the literal, 2
// bytes, and LZMA2 a 3-byte chunk header, the byte and an end byte, 5 bytes.
const round_trip_case k_round_trip_cases[] = {
    {"lzma_smooth", odq_compress_lzma, false, data_kind::smooth, 1 << 16},
    {"lzma_random", odq_compress_lzma, false, data_kind::random, 4096},
    {"lzma_one_byte", odq_compress_lzma, false, data_kind::tiny, 1},
    {"lz4_smooth", odq_compress_lz4, true, data_kind::smooth, 1 << 16},
    {"lz4_random", odq_compress_lz4, true, data_kind::random, 4096},
    {"lz4_one_byte", odq_compress_lz4, true, data_kind::tiny, 1},
};

class CodecRoundTrip : public ::testing::TestWithParam<round_trip_case> {};

TEST_P(CodecRoundTrip, DecodesToTheOriginalAndRetriesOnlyWhenItGrows) {
    const round_trip_case &c = GetParam();
    // The tiny kind also takes the random branch, with a length of one byte.
    bytes data = c.kind == data_kind::smooth ? smooth_bytes(c.size) : random_bytes(c.size);
    compressed out = run_compressor(c.compress, data);
    ASSERT_FALSE(out.payload.empty());
    if (c.kind == data_kind::smooth) {
        EXPECT_LT(out.payload.size(), data.size());
        EXPECT_FALSE(out.moved) << "data that compresses needs no other buffer";
    } else {
        // Incompressible: the enlarged buffer carries a payload longer than the volume.
        EXPECT_GT(out.payload.size(), data.size());
    }
    if (c.lz4) {
        EXPECT_EQ(out.payload, lz4_reference(data)) << "one LZ4 HC block at level 3";
    }

    // Smooth data never exceeds 67, so a byte the decoder left unwritten would still show as 0xEE
    // there.
    bytes decoded(data.size(), 0xEE);
    odq_instance dec = decoder_into(decoded);
    if (c.lz4)
        odq_decompress_lz4(&dec, out.payload.data(), int32_t(out.payload.size()));
    else
        odq_decompress_lzma(&dec, out.payload.data(), uint32_t(out.payload.size()));
    EXPECT_EQ(decoded, data);
}

// The lambda's result becomes part of the test name, so case names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, CodecRoundTrip, ::testing::ValuesIn(k_round_trip_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LzmaDecode, IgnoresBytesAfterTheEndByte) {
    bytes data = smooth_bytes(5000);
    bytes payload = run_compressor(odq_compress_lzma, data).payload;
    // In LZMA2 a control byte of 0x00 where a chunk would start ends the stream. The decoder stops
    // there, which is why the bytes appended below must not disturb the result.
    ASSERT_EQ(payload.back(), 0x00) << "a raw LZMA2 stream ends with its end byte";
    bytes trailing = random_bytes(100, 7);
    payload.insert(payload.end(), trailing.begin(), trailing.end());
    bytes decoded(data.size());
    odq_instance dec = decoder_into(decoded);
    odq_decompress_lzma(&dec, payload.data(), uint32_t(payload.size()));
    EXPECT_EQ(decoded, data);
}

// ---- Decoder faults ---------------------------------------------------------------------------------

// How much of a complete payload the decoder is given.
enum class cut { half, end_byte, all, none };

// One damaged decode: how the payload is cut, how far the target's size is off, and the log line
// expected before the exit.
struct lzma_fault_case {
    const char *name;
    cut cut_off;
    long size_change;   // voxels_nbytes relative to the original size
    int level;
    const char *func;
    std::string message;
};
void PrintTo(const lzma_fault_case &c, std::ostream *os) { *os << c.name; }

// The messages below contain numbers derived from this size: 4096 + 100 = 4196 for the row that
// decodes to fewer bytes. Change them together.
const size_t k_lzma_fault_size = 4096;

// Input that stops before the end byte is expected as code 9, LZMA_DATA_ERROR; a target one byte
// short, 4095 for 4096, as code 10, LZMA_BUF_ERROR. Decoding to fewer bytes is no error to
// liblzma, so the library's own length check reports that row, at fatal level.
const lzma_fault_case k_lzma_fault_cases[] = {
    {"cut_in_half", cut::half, 0, LOG_ERROR, "print_lzma_decompression_error",
     "Decompression failed: Compressed file is corrupt (error code 9)\n"},
    {"without_end_byte", cut::end_byte, 0, LOG_ERROR, "print_lzma_decompression_error",
     "Decompression failed: Compressed file is corrupt (error code 9)\n"},
    {"empty", cut::all, 0, LOG_ERROR, "print_lzma_decompression_error",
     "Decompression failed: Compressed file is corrupt (error code 9)\n"},
    {"decodes_to_more", cut::none, -1, LOG_ERROR, "print_lzma_decompression_error",
     "Decompression failed: Compressed file is truncated or otherwise corrupt (error code "
     "10)\n"},
    {"decodes_to_fewer", cut::none, 100, LOG_FATAL, "odq_decompress_lzma",
     "Decompression failed. The original data size should be 4196. However, the decompressed "
     "size was 4096."},
};

class LzmaDecodeDeathTest : public ::testing::TestWithParam<lzma_fault_case> {};

TEST_P(LzmaDecodeDeathTest, ReportsAndExits) {
    const lzma_fault_case &c = GetParam();
    bytes data = smooth_bytes(k_lzma_fault_size);
    bytes payload = run_compressor(odq_compress_lzma, data).payload;
    // The payload itself stays whole; only the length passed to the decoder shrinks. With end_byte
    // it loses just the final 0x00, so all voxel data is present but the stream has no end.
    size_t keep = c.cut_off == cut::half       ? payload.size() / 2
                  : c.cut_off == cut::end_byte ? payload.size() - 1
                  : c.cut_off == cut::all      ? 0
                                               : payload.size();
    // The sum is done in signed long so that a change of -1 gives 4095.
    bytes target(size_t(long(data.size()) + c.size_change));
    odq_instance dec = decoder_into(target);
    ODQ_EXPECT_EXIT_LOG(odq_decompress_lzma(&dec, payload.data(), uint32_t(keep)), c.level, c.func,
                     c.message);
}

INSTANTIATE_TEST_SUITE_P(Payloads, LzmaDecodeDeathTest, ::testing::ValuesIn(k_lzma_fault_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct lz4_fault_case {
    const char *name;
    bool malformed;     // a hand-made block instead of a valid one
    long size_change;   // voxels_nbytes relative to the block's true size
    bool negative;      // LZ4 itself refuses the block
};
void PrintTo(const lz4_fault_case &c, std::ostream *os) { *os << c.name; }

// With 4096 true bytes, the second row offers room for 4095, which LZ4 refuses, and the third
// offers 4196, which LZ4 accepts while returning 4096.
const lz4_fault_case k_lz4_fault_cases[] = {
    {"malformed", true, 0, true},
    {"capacity_too_small", false, -1, true},
    {"decodes_to_fewer", false, 100, false},
};

class Lz4DecodeDeathTest : public ::testing::TestWithParam<lz4_fault_case> {};

// In the hand-made block, token 0x1F means one literal and a match of at least 19 bytes. Its
// offset 0xFFFF points 65535 bytes back when only one byte has been written, so LZ4 must refuse
// it.
TEST_P(Lz4DecodeDeathTest, ReportsTheDecodersResult) {
    const lz4_fault_case &c = GetParam();
    bytes data = smooth_bytes(4096);
    // One literal, then a match reaching far before the start of the output.
    bytes block = c.malformed ? bytes{0x1F, 'a', 0xFF, 0xFF, 0x00}
                              : run_compressor(odq_compress_lz4, data).payload;
    bytes target(size_t(long(data.size()) + c.size_change));
    // The scratch buffer has the target's size because LZ4's result depends on the capacity.
    // Asking LZ4 itself for the number avoids fixing a negative code in the test.
    bytes scratch(target.size());
    int expected = LZ4_decompress_safe(reinterpret_cast<const char *>(block.data()),
                                       reinterpret_cast<char *>(scratch.data()),
                                       int(block.size()), int(scratch.size()));
    // Confirms that the case provokes the intended kind of fault before the library's report is
    // checked.
    if (c.negative) {
        ASSERT_LT(expected, 0);
    } else {
        ASSERT_EQ(expected, 4096);
    }
    odq_instance dec = decoder_into(target);
    ODQ_EXPECT_FATAL(odq_decompress_lz4(&dec, block.data(), int32_t(block.size())),
                     "odq_decompress_lz4",
                     "Decompression failed. The returned number of bytes is " +
                         std::to_string(expected) + ".");
}

INSTANTIATE_TEST_SUITE_P(Blocks, Lz4DecodeDeathTest, ::testing::ValuesIn(k_lz4_fault_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Encoder faults ---------------------------------------------------------------------------------

// Inputs past LZ4's limit are refused before a byte of them is read, so a tiny buffer serves.
TEST(Lz4EncodeDeathTest, InputTooLargeForLz4IsFatal) {
    // The first size is one past LZ4's limit but still positive as an int; the second, 2^31, no
    // longer fits in an int and would turn negative.
    for (uint32_t nbytes : {uint32_t(LZ4_MAX_INPUT_SIZE) + 1, 0x80000000u}) {
        uint8_t source[1] = {0};
        odq_instance inst{};
        inst.threads = 1;
        inst.source_voxels = source;
        inst.voxels_nbytes = nbytes;
        uint8_t *buffer = static_cast<uint8_t *>(std::malloc(1));
        uint32_t out_size = 0;
        ODQ_EXPECT_FATAL(odq_compress_lz4(&inst, &buffer, &out_size), "odq_compress_lz4",
                         "LZ4 compression failed.");
        std::free(buffer);
    }
}

#ifndef ODQ_TEST_ASAN
// Leaves the process only headroom bytes of address space beyond what it maps now.
void limit_address_space(rlim_t headroom) {
    // The first field of statm is the total mapped size in pages.
    long pages = 0;
    FILE *statm = std::fopen("/proc/self/statm", "r");
    // Setup failures leave with statuses of their own, 3 here and 4 below.
    if (!statm || std::fscanf(statm, "%ld", &pages) != 1) std::_Exit(3);
    std::fclose(statm);
    struct rlimit limit = {};
    // RLIMIT_AS counts the whole address space, so what is already mapped has to be added. With
    // 5000 pages of 4096 bytes and 32 MiB of headroom the limit is 20480000 + 33554432 bytes.
    limit.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + headroom;
    limit.rlim_max = RLIM_INFINITY;
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(4);
}
#endif

// The LZMA2 encoder needs far more memory than the child is left; liblzma reports that.
TEST(LzmaEncodeDeathTest, EncoderFailureIsReportedAtErrorAndExits) {
#ifdef ODQ_TEST_ASAN
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit allows";
#else
    bytes data = smooth_bytes(4096);
    odq_instance inst = encoder_for(data);
    auto *buffer = static_cast<uint8_t *>(std::malloc(data.size()));
    uint32_t out_size = 0;
    // The limit is set inside the tested statement, so it binds the child and not the test
    // program. The encoder's memory follows the 8 MiB dictionary and its match finder, not the
    // 4096 input bytes, so 32 MiB is too little. Code 5 is LZMA_MEM_ERROR.
    ODQ_EXPECT_EXIT_LOG(
        {
            limit_address_space(rlim_t(32) << 20);
            odq_compress_lzma(&inst, &buffer, &out_size);
        },
        LOG_ERROR, "print_lzma_compression_error",
        "Compression failed: Memory allocation failed (error code 5)\n");
    std::free(buffer);
#endif
}

// ---- Finishing steps on a caller's stream ----------------------------------------------------------

void *counting_alloc(void *opaque, size_t nmemb, size_t size) {
    // The opaque pointer is the test's counter, handed over through lzma_allocator.
    ++*static_cast<int *>(opaque);
    return std::malloc(nmemb * size);
}

void counting_free(void *, void *ptr) { std::free(ptr); }

// Runs step on the stream in small output windows until the stream ends. The stream's
// buffer fields are scrambled before every step, so each step must set them itself; the
// totals must keep counting across steps.
using step_fn = lzma_ret (*)(lzma_stream *, const uint8_t *, uint32_t, uint8_t *, uint32_t);

bytes run_steps(step_fn step, lzma_stream *strm, const bytes &input, size_t window) {
    // Remembered so that each step can be checked for leaving the caller's allocator in place.
    const lzma_allocator *allocator = strm->allocator;
    bytes out;
    std::vector<uint8_t> buf(window);
    const uint8_t *in = input.data();
    size_t in_left = input.size();
    // The cap turns a stream that makes no progress into a failure instead of a hang. It is far
    // above need: 40000 bytes in windows of 512 take about 80 steps.
    for (int steps = 0; steps < 100000; ++steps) {
        strm->next_in = nullptr;
        strm->avail_in = 0;
        strm->next_out = nullptr;
        strm->avail_out = 0;
        // Every step is offered all the remaining input. Once that is used up, further steps with
        // length 0 drain the output the coder still holds.
        lzma_ret ret = step(strm, in, uint32_t(in_left), buf.data(), uint32_t(buf.size()));
        // The stream's pointers have advanced from the positions passed in, so the differences are
        // this step's consumption and output.
        size_t consumed = size_t(strm->next_in - in);
        size_t produced = size_t(strm->next_out - buf.data());
        EXPECT_EQ(strm->avail_in, in_left - consumed);
        EXPECT_EQ(strm->avail_out, buf.size() - produced);
        in += consumed;
        in_left -= consumed;
        // Only the produced part of the window is kept; the last window is usually not full.
        out.insert(out.end(), buf.begin(), buf.begin() + long(produced));
        // liblzma keeps the totals over the stream's whole life, so they must match the sums
        // collected here and not just the current window.
        EXPECT_EQ(strm->total_in, input.size() - in_left);
        EXPECT_EQ(strm->total_out, out.size());
        EXPECT_EQ(strm->allocator, allocator);
        if (ret == LZMA_STREAM_END) return out;
        if (ret != LZMA_OK) {
            ADD_FAILURE() << "lzma_ret " << ret << " after " << steps << " steps";
            return out;
        }
    }
    ADD_FAILURE() << "the stream never ended";
    return out;
}

TEST(LzmaSteps, EncodeAndDecodeThroughTheCallersStream) {
    bytes data = mixed_bytes(40000);
    bytes payload = run_compressor(odq_compress_lzma, data).payload;
    int allocations = 0;
    lzma_allocator allocator = {counting_alloc, counting_free, &allocations};

    lzma_stream enc = LZMA_STREAM_INIT;
    // Must be set before the coder is created, as creation already allocates; lzma_end later
    // releases that memory through the same allocator.
    enc.allocator = &allocator;
    ASSERT_EQ(lzma_raw_encoder(&enc, get_lzma_default_filters()), LZMA_OK);
    // Small windows force many steps. The output must still equal the one-shot payload, so the
    // window size may not influence the encoding.
    bytes encoded = run_steps(run_lzma_compression, &enc, data, 512);
    lzma_end(&enc);
    EXPECT_EQ(encoded, payload) << "the same raw stream as the one-shot encoder";

    lzma_stream dec = LZMA_STREAM_INIT;
    dec.allocator = &allocator;
    ASSERT_EQ(lzma_raw_decoder(&dec, get_lzma_default_filters()), LZMA_OK);
    // 3000 does not divide 40000, so decoding takes at least 14 windows and the last carries a
    // partial amount.
    bytes decoded = run_steps(run_lzma_decompression, &dec, payload, 3000);
    lzma_end(&dec);
    EXPECT_EQ(decoded, data);
    EXPECT_GT(allocations, 0) << "the caller's allocator served the coders";
}

// ---- The payload as the xz tool sees it --------------------------------------------------------------

const char k_xz_raw[] =
    "xz --format=raw --lzma2=dict=8MiB,lc=3,lp=0,pb=2,mode=normal,nice=64,mf=bt4,depth=0";

// Gives each test a private temporary directory and removes it afterwards. Files must be named
// through path(), since only names recorded there are deleted.
class XzTool : public ::testing::Test {
protected:
    std::string dir;
    std::vector<std::string> files;

    void SetUp() override {
        // Skipping here keeps the test body from running, but TearDown still runs, with dir left
        // empty.
        if (std::system("command -v xz >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xz tool";
        // A writable array, because mkdtemp replaces the X characters in place.
        char name[] = "/tmp/odq_xz_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override {
        // Files go first, since rmdir removes only an empty directory. A recorded file that was
        // never created merely makes remove fail, which is ignored.
        for (const auto &f : files) std::remove(f.c_str());
        if (!dir.empty()) rmdir(dir.c_str());
    }

    std::string path(const char *name) {
        files.push_back(dir + "/" + name);
        return files.back();
    }
    static void save(const std::string &p, const bytes &b) {
        // The stream is a temporary that is closed at the end of this statement, so the data is in
        // the file before xz opens it.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(b.data()),
                                                 std::streamsize(b.size()));
    }
    static bytes load(const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Commands pass through the shell, which the redirections need; the result is 0 only when the
    // command succeeded.
    static int run(const std::string &command) { return std::system(command.c_str()); }
};

// Checks both directions: xz must decode the library's payload, and must produce the same bytes
// from the same volume. The raw format adds no header or checksum, so the two outputs can be
// compared directly.
TEST_F(XzTool, DecodesTheLibrarysPayloadAndEncodesTheSameBytes) {
    bytes data = mixed_bytes(600000);
    bytes payload = run_compressor(odq_compress_lzma, data).payload;
    std::string in = path("volume"), lib = path("library.lzma2"), out = path("decoded"),
                xz = path("xz.lzma2");
    save(in, data);
    save(lib, payload);
    ASSERT_EQ(run(std::string(k_xz_raw) + " -d -c '" + lib + "' > '" + out + "'"), 0);
    EXPECT_EQ(load(out), data);
    ASSERT_EQ(run(std::string(k_xz_raw) + " -z -c '" + in + "' > '" + xz + "'"), 0);
    EXPECT_EQ(load(xz), payload);
}

}  // namespace
