// The progress function: what it is told (voxel bytes, rising to the total), where (the calling
// thread only), and that telling it changes no byte of a file or of a read. The threaded cases
// run as Threads/..., which the ThreadSanitizer stage picks.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_util.h"

namespace {

using namespace odq_test;

constexpr uint32_t k_u8 = 0x0103;
// 20 MiB in slices of 62500 bytes: eleven LZMA2 segments of 33 slices and twenty-one LZ4 ones
// of 16.
constexpr uint32_t k_x = 250, k_y = 250, k_z = 336;
constexpr size_t k_slice = size_t(k_x) * k_y;
constexpr size_t k_nbytes = k_slice * k_z;

// Smooth with a random byte now and then: quick to encode, with matches across slices.
const bytes &volume() {
    static const bytes v = [] {
        bytes out(k_nbytes);
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = uint8_t((i % k_x + i / k_x % k_y) / 4 + i / k_slice);
        for (size_t i = 0; i < out.size(); i += 331) out[i] = uint8_t((i * 2654435761u) >> 13);
        return out;
    }();
    return v;
}

// Everything the library tells, in order: progress calls, and the log events between them.
struct event {
    bool is_log;
    uint64_t done, total;
    bool on_caller;
};

struct recorder {
    std::thread::id caller = std::this_thread::get_id();
    std::vector<event> events;

    static void progress(void *ctx, uint64_t done, uint64_t total) {
        auto *r = static_cast<recorder *>(ctx);
        r->events.push_back({false, done, total, std::this_thread::get_id() == r->caller});
    }
    static void log(void *ctx, int, const char *, const char *) {
        static_cast<recorder *>(ctx)->events.push_back({true, 0, 0, true});
    }
    std::vector<event> calls() const {
        std::vector<event> out;
        for (const event &e : events)
            if (!e.is_log) out.push_back(e);
        return out;
    }
};

// Calls from done 0 to total, never falling, all of one total, all on the calling thread;
// with `along`, some in between.
::testing::AssertionResult told_in_full(const recorder &r, uint64_t total, bool along) {
    std::vector<event> calls = r.calls();
    if (calls.size() < 2) return ::testing::AssertionFailure() << calls.size() << " calls";
    if (calls.front().done != 0 || calls.back().done != total)
        return ::testing::AssertionFailure()
               << "from " << calls.front().done << " to " << calls.back().done << " of " << total;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].total != total || !calls[i].on_caller ||
            (i > 0 && calls[i].done < calls[i - 1].done))
            return ::testing::AssertionFailure()
                   << "call " << i << ": " << calls[i].done << " of " << calls[i].total
                   << (calls[i].on_caller ? "" : " on another thread");
    }
    if (along && calls.size() < 3)
        return ::testing::AssertionFailure() << "nothing between start and end";
    return ::testing::AssertionSuccess();
}

struct coding {
    const char *name;
    int compression;
    uint32_t threads;
};

bytes write_file(const coding &c, recorder *r) {
    odq_instance *w = odq_create_writer();
    FILE *f = std::tmpfile();
    odq_set_io(w, f);
    odq_set_volumetric_format(w, k_x, k_y, k_z, k_u8, 0);
    odq_set_compression(w, c.compression);
    odq_set_regular_grid(w, 1, 1, 1);
    odq_set_voxels(w, volume().data());
    odq_set_threads(w, c.threads);
    if (r) odq_set_progress_fn(w, recorder::progress, r);
    odq_write_odq(w);
    bytes file = read_stream(f);
    odq_destroy(&w);
    return file;
}

// The file of each coding as written without a progress function, written once.
const bytes &reference_file(const coding &c) {
    static std::vector<std::pair<std::string, bytes>> files;
    std::string key = std::string(c.name) + std::to_string(c.threads);
    for (const auto &entry : files)
        if (entry.first == key) return entry.second;
    files.emplace_back(key, write_file(c, nullptr));
    return files.back().second;
}

odq_instance *reader_of(const bytes &file, uint32_t threads, recorder *r) {
    odq_instance *inst = odq_create_reader();
    odq_set_io(inst, memory_stream(file));
    odq_set_threads(inst, threads);
    odq_set_progress_fn(inst, recorder::progress, r);
    return inst;
}

// Serial LZMA2 feeds its codec in chunks; the other paths tell per segment or piece, or only
// at the start and the end.
bool told_along_the_way(const coding &c) {
    return c.compression == ODQ_COMPRESSION_LZMA && c.threads == 1;
}

class Progress : public ::testing::TestWithParam<coding> {};

TEST_P(Progress, WriteTellsEveryVoxelByteAndWritesTheSameFile) {
    recorder r;
    bytes file = write_file(GetParam(), &r);
    EXPECT_TRUE(told_in_full(r, k_nbytes, told_along_the_way(GetParam())));
    EXPECT_TRUE(file == reference_file(GetParam()));
}

bytes read_whole(odq_instance *inst) {
    odq_read_odq(inst);
    const uint8_t *v = odq_get_voxels(inst);
    return v ? bytes(v, v + k_nbytes) : bytes();
}

bytes read_into_buffer(odq_instance *inst) {
    bytes out(k_nbytes);
    odq_read_voxels_to(inst, out.data());
    return out;
}

TEST_P(Progress, FullReadsTellEveryVoxelByte) {
    const bytes &file = reference_file(GetParam());
    struct full_read {
        const char *name;
        bytes (*read)(odq_instance *);
    };
    const full_read reads[] = {{"odq_read_odq", read_whole},
                               {"odq_read_voxels_to", read_into_buffer}};
    for (const full_read &read : reads) {
        SCOPED_TRACE(read.name);
        recorder r;
        odq_instance *inst = reader_of(file, GetParam().threads, &r);
        EXPECT_TRUE(read.read(inst) == volume());
        EXPECT_TRUE(told_in_full(r, k_nbytes, told_along_the_way(GetParam())));
        odq_destroy(&inst);
    }
}

// A slab's total is what its decoding produces: from a point at or before the slab where the
// payload can be started (its start, a reset, an LZ4 restart point) to the slab's end.
TEST_P(Progress, SlabReadTellsTheBytesItDecodes) {
    const uint32_t z_begin = 200, z_count = 40;
    const size_t lo = k_slice * z_begin, hi = lo + k_slice * z_count;
    recorder r;
    odq_instance *inst = reader_of(reference_file(GetParam()), GetParam().threads, &r);
    bytes slab(hi - lo);
    odq_read_slab(inst, z_begin, z_count, slab.data());
    EXPECT_TRUE(std::equal(slab.begin(), slab.end(), volume().begin() + long(lo)));
    odq_destroy(&inst);
    ASSERT_FALSE(r.calls().empty());
    uint64_t total = r.calls().back().total;
    EXPECT_TRUE(told_in_full(r, total, false));
    EXPECT_GE(total, hi - lo);
    EXPECT_LE(total, hi);
    // One LZMA2 stream has one place to start: the payload's.
    if (told_along_the_way(GetParam())) {
        EXPECT_EQ(total, hi);
    }
}

// Reads a file in return mode, with the log (and the progress, when r is given) recorded;
// gives the report.
std::string failed_read(const bytes &file, uint32_t threads, recorder *r) {
    recorder quiet;
    recorder *log = r ? r : &quiet;
    odq_set_log_fn(recorder::log, log);
    int mode = odq_set_fatal_mode(ODQ_FATAL_RETURN);
    odq_instance *inst = reader_of(file, threads, r);
    if (!r) odq_set_progress_fn(inst, nullptr, nullptr);
    odq_read_odq(inst);
    std::string error = odq_last_error();
    odq_clear_error();
    odq_set_fatal_mode(mode);
    odq_set_log_fn(nullptr, nullptr);
    odq_destroy(&inst);
    return error;
}

// A payload cut in half, under a correct crc, fails in the decoder: whatever was told came
// before the report, never the total, and the report is the one given without a function.
TEST_P(Progress, NothingIsToldAfterAFailure) {
    std::vector<chunk_view> chunks = split_chunks(reference_file(GetParam()));
    for (chunk_view &c : chunks)
        if (c.code == "DATA") c.payload.resize(c.payload.size() / 2);
    bytes damaged = assemble(chunks);
    recorder r;
    std::string error = failed_read(damaged, GetParam().threads, &r);
    EXPECT_NE(error, "");
    EXPECT_EQ(error, failed_read(damaged, GetParam().threads, nullptr));
    auto first_log =
        std::find_if(r.events.begin(), r.events.end(), [](const event &e) { return e.is_log; });
    ASSERT_NE(first_log, r.events.end());
    // The decoder started, and a chunked one told some of the half it decoded.
    EXPECT_GE(r.calls().size(), told_along_the_way(GetParam()) ? 3u : 1u);
    EXPECT_TRUE(std::none_of(first_log, r.events.end(), [](const event &e) { return !e.is_log; }));
    for (const event &e : r.calls()) {
        EXPECT_LT(e.done, e.total);
        EXPECT_TRUE(e.on_caller);
    }
}

const coding k_serial[] = {{"lzma", ODQ_COMPRESSION_LZMA, 1}, {"lz4", ODQ_COMPRESSION_LZ4, 1}};
const coding k_threaded[] = {{"lzma", ODQ_COMPRESSION_LZMA, 4}, {"lz4", ODQ_COMPRESSION_LZ4, 4}};

std::string coding_name(const ::testing::TestParamInfo<coding> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Serial, Progress, ::testing::ValuesIn(k_serial), coding_name);
INSTANTIATE_TEST_SUITE_P(Threads, Progress, ::testing::ValuesIn(k_threaded), coding_name);

TEST(ProgressFunction, NullStopsTheReports) {
    recorder r;
    odq_instance *inst = reader_of(reference_file(k_serial[1]), 1, &r);
    odq_set_progress_fn(inst, nullptr, nullptr);
    odq_read_odq(inst);
    EXPECT_NE(odq_get_voxels(inst), nullptr);
    EXPECT_TRUE(r.events.empty());
    odq_destroy(&inst);
}

}  // namespace
