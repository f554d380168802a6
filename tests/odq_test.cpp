// Instances: creation and destruction, owned buffers, the chunk CRC, the default transfer
// callbacks, binding streams and who closes them, and the public record layouts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include "test_util.h"

#ifdef ODQ_TEST_ASAN
// Lets a block past 1 GiB fail as it would on an exhausted heap, instead of ending the run.
extern "C" const char *__asan_default_options() {
    // The odq_alloc death test asks for 0xFFFFFFFF bytes, just under 4096 MiB, so under this 1024
    // MiB cap the request is refused and odq_alloc's own failure report can be checked.
    return "allocator_may_return_null=1:max_allocation_size_mb=1024";
}
#endif

namespace {

namespace fs = std::filesystem;
using odq_test::bytes;
using odq_test::capture_stdout;
using odq_test::full_stream;
using odq_test::log_line;
using odq_test::LogIs;

// ---- Record layouts ------------------------------------------------------------------------

template <typename T, typename U>
constexpr bool same = std::is_same_v<T, U>;

// The types are checked while compiling, so a changed field type breaks the build. The field order
// is checked at run time from the offsets.
TEST(RecordLayout, FieldsKeepTheirTypesAndOrder) {
    // Standard layout is what makes offsetof well defined for these records and keeps them laid
    // out as a C compiler would lay them out.
    static_assert(std::is_standard_layout_v<odq_instance>);
    static_assert(std::is_standard_layout_v<odq_text>);

    static_assert(same<decltype(odq_instance::owns_file), bool>);
    static_assert(same<decltype(odq_instance::file), FILE *>);
    static_assert(same<decltype(odq_instance::mode), uint32_t>);
    static_assert(same<decltype(odq_instance::write_fn), odq_io_fn>);
    static_assert(same<decltype(odq_instance::read_fn), odq_io_fn>);
    static_assert(same<decltype(odq_instance::crc), uint32_t>);
    static_assert(same<decltype(odq_instance::version_major), uint8_t>);
    static_assert(same<decltype(odq_instance::version_minor), uint8_t>);
    // The comparison includes the array length: uint32_t[3] and uint32_t[4] are different types,
    // as are uint32_t[3] and a pointer.
    static_assert(same<decltype(odq_instance::resolution), uint32_t[3]>);
    static_assert(same<decltype(odq_instance::primitive), uint16_t>);
    static_assert(same<decltype(odq_instance::extra), uint8_t>);
    static_assert(same<decltype(odq_instance::compression), uint8_t>);
    static_assert(same<decltype(odq_instance::grid_type), uint8_t>);
    static_assert(same<decltype(odq_instance::grid_unit), int8_t>);
    static_assert(same<decltype(odq_instance::grid_origin), float[3]>);
    static_assert(same<decltype(odq_instance::grid_buffer), uint8_t *>);
    static_assert(same<decltype(odq_instance::grid_buffer_size), uint32_t>);
    // This is an array of three float pointers, one per axis, not a pointer to an array of three
    // floats.
    static_assert(same<decltype(odq_instance::voxel_dims), float *[3]>);
    static_assert(same<decltype(odq_instance::voxel_dims_count), uint32_t[3]>);
    static_assert(same<decltype(odq_instance::source_voxels), const uint8_t *>);
    static_assert(same<decltype(odq_instance::voxels), uint8_t *>);
    static_assert(same<decltype(odq_instance::voxels_nbytes), uint32_t>);
    static_assert(same<decltype(odq_instance::texts), odq_text *>);
    static_assert(same<decltype(odq_instance::threads), uint32_t>);
    // Both directions share this signature, so even the write callback takes a non-const buffer.
    // The put helper below needs its const_cast for that reason.
    static_assert(same<odq_io_fn, size_t (*)(odq_instance *, void *, uint32_t)>);

    static_assert(same<decltype(odq_text::code), int32_t>);
    static_assert(same<decltype(odq_text::text), char *>);
    static_assert(same<decltype(odq_text::next), odq_text *>);

    // The entries must follow the declaration order of the record. A new field belongs here at its
    // own place, since a field that is not listed gets no order check.
    const size_t instance_offsets[] = {
        offsetof(odq_instance, owns_file),     offsetof(odq_instance, file),
        offsetof(odq_instance, mode),          offsetof(odq_instance, write_fn),
        offsetof(odq_instance, read_fn),       offsetof(odq_instance, crc),
        offsetof(odq_instance, version_major), offsetof(odq_instance, version_minor),
        offsetof(odq_instance, resolution),    offsetof(odq_instance, primitive),
        offsetof(odq_instance, extra),         offsetof(odq_instance, compression),
        offsetof(odq_instance, grid_type),     offsetof(odq_instance, grid_unit),
        offsetof(odq_instance, grid_origin),   offsetof(odq_instance, grid_buffer),
        offsetof(odq_instance, grid_buffer_size), offsetof(odq_instance, voxel_dims),
        offsetof(odq_instance, voxel_dims_count), offsetof(odq_instance, source_voxels),
        offsetof(odq_instance, voxels),        offsetof(odq_instance, voxels_nbytes),
        offsetof(odq_instance, texts),         offsetof(odq_instance, threads),
    };
    EXPECT_EQ(instance_offsets[0], 0u);
    // With greater_equal, adjacent_find stops at the first neighbours where the left offset is not
    // smaller than the right one. Offsets 0, 8, 16 run to the end and pass, while 0, 16, 8 stop at
    // 16 and fail.
    EXPECT_EQ(std::adjacent_find(std::begin(instance_offsets), std::end(instance_offsets),
                                 std::greater_equal<size_t>()),
              std::end(instance_offsets))
        << "fields out of declaration order";

    EXPECT_EQ(offsetof(odq_text, code), 0u);
    EXPECT_LT(offsetof(odq_text, code), offsetof(odq_text, text));
    EXPECT_LT(offsetof(odq_text, text), offsetof(odq_text, next));
}

// ---- Creation and destruction -------------------------------------------------------------

struct kind_case {
    // It becomes the last part of the generated test name, so it must be unique in its table and
    // hold only letters, digits and underscores.
    const char *name;
    odq_instance *(*create)();
    uint32_t mode;
    // The callback for the direction a kind does not support is null. The wrong-kind tests at the
    // end rely on that null to stop a transfer.
    odq_io_fn write_fn;
    odq_io_fn read_fn;
};
// GoogleTest finds this through the argument's namespace, so it must stay beside the type. Without
// it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const kind_case &c, std::ostream *os) { *os << c.name; }

const kind_case k_kinds[] = {
    {"reader", odq_create_reader, ODQ_MODE_READ, nullptr, odq_fread_default},
    {"writer", odq_create_writer, ODQ_MODE_WRITE, odq_fwrite_default, nullptr},
};

// Each TEST_P on this fixture runs once per entry of k_kinds, so a check added to one applies to
// readers and writers alike.
class NewInstance : public ::testing::TestWithParam<kind_case> {};

TEST_P(NewInstance, HasOnlyItsKindAndDefaults) {
    const kind_case &c = GetParam();
    odq_instance *inst = c.create();
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->mode, c.mode);
    EXPECT_EQ(inst->write_fn, c.write_fn);
    EXPECT_EQ(inst->read_fn, c.read_fn);
    // This is the same value odq_reset_crc32 sets, so a new instance can start its first chunk
    // without a reset.
    EXPECT_EQ(inst->crc, 0xFFFFFFFFu);
    EXPECT_EQ(inst->version_major, 0);
    EXPECT_EQ(inst->version_minor, 7);
    EXPECT_EQ(inst->threads, 1u);

    EXPECT_FALSE(inst->owns_file);
    EXPECT_EQ(inst->file, nullptr);
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_EQ(inst->resolution[axis], 0u);
        EXPECT_EQ(inst->grid_origin[axis], 0.0f);
        EXPECT_EQ(inst->voxel_dims[axis], nullptr);
        EXPECT_EQ(inst->voxel_dims_count[axis], 0u);
    }
    EXPECT_EQ(inst->primitive, 0);
    EXPECT_EQ(inst->extra, 0);
    EXPECT_EQ(inst->compression, ODQ_COMPRESSION_LZMA);
    EXPECT_EQ(inst->grid_type, ODQ_GRID_REGULAR);
    EXPECT_EQ(inst->grid_unit, 0);
    EXPECT_EQ(inst->grid_buffer, nullptr);
    EXPECT_EQ(inst->grid_buffer_size, 0u);
    EXPECT_EQ(inst->source_voxels, nullptr);
    EXPECT_EQ(inst->voxels, nullptr);
    EXPECT_EQ(inst->voxels_nbytes, 0u);
    EXPECT_EQ(inst->texts, nullptr);

    // Here all the pointers are still null, so this also covers destroying an instance that never
    // got a buffer, text or stream.
    odq_destroy(&inst);
    EXPECT_EQ(inst, nullptr);
}

// The lambda turns the case name into the suffix, giving names such as
// Kinds/NewInstance.HasOnlyItsKindAndDefaults/reader instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Kinds, NewInstance, ::testing::ValuesIn(k_kinds),
                         [](const auto &info) { return std::string(info.param.name); });

// A pipe whose write end the test hands to an instance as a caller's stream; the read end
// tells whether that stream has been closed.
struct caller_pipe {
    // If pipe() fails, this stays -1 and the stream stays null. A constructor cannot use ASSERT
    // macros, so a test has to check the stream itself.
    int read_fd = -1;
    FILE *stream = nullptr;
    caller_pipe() {
        int fds[2];
        if (pipe(fds) != 0) return;
        // Without O_NONBLOCK the read in closed() would wait forever on an empty pipe whose write
        // end is still open.
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        read_fd = fds[0];
        // The stream takes over the descriptor, so fclose on it also closes the pipe's write end.
        stream = fdopen(fds[1], "wb");
    }
    // The write end is closed once the read end sees the end of the data.
    bool closed() const {
        char c;
        // read gives 0 only at the end of the data. While the write end is open and the pipe empty
        // it gives -1, which counts as not closed. A waiting byte would be consumed and also count
        // as not closed, so the tests write nothing into these pipes.
        return read(read_fd, &c, 1) == 0;
    }
    // For a stream the instance let go: it stays the caller's to close.
    void close_stream() {
        std::fclose(stream);
        stream = nullptr;
    }
    // Only the read end is closed here. The stream must have been closed by the instance it was
    // bound to, or by close_stream, before the pipe goes out of scope.
    ~caller_pipe() { close(read_fd); }
};

TEST(Destroy, NullHandleIsLeftAloneSilently) {
    odq_instance *inst = nullptr;
    std::string out = capture_stdout([&] {
        odq_destroy(&inst);
        odq_destroy(&inst);
    });
    EXPECT_EQ(inst, nullptr);
    EXPECT_EQ(out, "");
}

// The instance gets one of everything it can hold: grid buffer, voxel buffer, a chain of three
// texts, a borrowed voxel source and a caller's stream. Three texts make the release walk past the
// head of the list.
TEST_P(NewInstance, DestroyReleasesWhatItOwnsAndClosesTheCallersStream) {
    odq_instance *inst = GetParam().create();
    const float dx[] = {1, 2}, dy[] = {3}, dz[] = {4, 5, 6};
    // The counts 2, 1 and 3 are the lengths of dx, dy and dz and must match them, because the
    // arrays are passed as plain pointers.
    odq_set_rectilinear_grid(inst, 2, 1, 3, dx, dy, dz);
    odq_alloc(inst, &inst->voxels, 64);
    odq_set_text(inst, 0x0D01, "first");
    odq_set_text(inst, 0x0D02, "second");
    odq_set_text(inst, 0x0D03, "third");
    // The caller's data lives on the stack: releasing it would be caught at once.
    uint8_t source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    odq_set_volumetric_format(inst, 2, 2, 2, 0x0103, 0);
    odq_set_voxels(inst, source);
    caller_pipe pipe;
    ASSERT_NE(pipe.stream, nullptr);
    odq_set_io(inst, pipe.stream);

    // Destroy closes whatever stream is still bound, even one that came from the caller through
    // odq_set_io. Only a rebinding lets such a stream go without closing it.
    std::string out = capture_stdout([&] { odq_destroy(&inst); });
    EXPECT_EQ(inst, nullptr);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(pipe.closed());
    EXPECT_EQ(source[7], 8);
    // A second destroy through the same variable does nothing.
    odq_destroy(&inst);
}

// ---- Owned buffers ---------------------------------------------------------------------------

TEST(Buffers, AllocReplacesTheSlotWithZeroBytes) {
    uint8_t *slot = static_cast<uint8_t *>(std::malloc(16));
    // The old block is filled with a non-zero value, so the zeros checked below cannot be left
    // over from it if the allocator hands out the same memory again.
    std::memset(slot, 0xAB, 16);
    // The instance is not read.
    uint8_t *result = odq_alloc(nullptr, &slot, 4096);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result, slot);
    EXPECT_TRUE(std::all_of(slot, slot + 4096, [](uint8_t b) { return b == 0; }));
    // The old block was released (the leak checker holds the proof); so is this one.
    odq_dealloc(nullptr, &slot);
    EXPECT_EQ(slot, nullptr);
    // The first call set the slot to null, and releasing a null slot must do nothing, so repeated
    // calls are allowed.
    odq_dealloc(nullptr, &slot);
    EXPECT_EQ(slot, nullptr);

    // The slot is null at this point, so this covers allocation when there is no old block to
    // release.
    result = odq_alloc(nullptr, &slot, 3);
    EXPECT_EQ(result, slot);
    EXPECT_EQ(slot[0] | slot[1] | slot[2], 0);
    // The block is released with plain free, which holds odq_alloc to the C heap: memory from
    // another allocator would fail here.
    std::free(slot);
}

// In a death-test child: asks for more memory than the process may still get.
void alloc_without_memory() {
#ifndef ODQ_TEST_ASAN
    // 256 << 20 is 268435456 bytes, about a sixteenth of the request below. AddressSanitizer
    // builds skip the limit because the sanitizer itself reserves far more address space; there
    // the block size cap set at the top does the job.
    odq_test::limit_memory(size_t(256) << 20);
#endif
    uint8_t *slot = nullptr;
    odq_alloc(nullptr, &slot, 0xFFFFFFFFu);
}

// The statement runs in a child process, so neither the lowered memory limit nor the exit touches
// the other tests.
TEST(BuffersDeathTest, AllocWithoutMemoryEndsTheProcess) {
    ODQ_EXPECT_FATAL(alloc_without_memory(), "odq_alloc", "Memory allocation failure.");
}

// ---- CRC accumulator and little-endian store --------------------------------------------------

struct crc_case {
    const char *name;
    std::vector<std::string> pieces;  // fed in separate calls
    // Expected accumulator after the last piece, as stored in the instance.
    uint32_t crc;
};
void PrintTo(const crc_case &c, std::ostream *os) { *os << c.name; }

// The accumulator goes to lzma_crc32 as the previous value, starting at 0xFFFFFFFF rather than 0.
// The results therefore differ from the usual CRC-32: "abc" gives 0x359A672F here, not 0x352441C2.
// The three ways of splitting "abc" must agree, and empty pieces must change nothing.
const crc_case k_crc_cases[] = {
    {"nothing", {}, 0xFFFFFFFFu},
    {"empty_piece", {""}, 0xFFFFFFFFu},
    {"abc_at_once", {"abc"}, 0x359A672Fu},
    {"abc_split", {"ab", "c"}, 0x359A672Fu},
    {"abc_bytewise", {"a", "b", "", "c"}, 0x359A672Fu},
    {"end_chunk_code", {"VEND"}, 0x788307A8u},
};

class Crc : public ::testing::TestWithParam<crc_case> {};

TEST_P(Crc, RunsAcrossCallsFromTheReset) {
    odq_instance *inst = odq_create_writer();
    // Whatever ran before, the reset starts a fresh chunk.
    odq_calculate_crc32(inst, reinterpret_cast<const uint8_t *>("junk"), 4);
    odq_reset_crc32(inst);
    EXPECT_EQ(inst->crc, 0xFFFFFFFFu);
    uint32_t last = inst->crc;
    for (const std::string &piece : GetParam().pieces) {
        last = odq_calculate_crc32(inst, reinterpret_cast<const uint8_t *>(piece.data()),
                                   uint32_t(piece.size()));
        // The new value is both returned and stored, and the two must agree after every piece,
        // since the next call continues from the stored one.
        EXPECT_EQ(last, inst->crc);
    }
    EXPECT_EQ(inst->crc, GetParam().crc);
    odq_destroy(&inst);
}

INSTANTIATE_TEST_SUITE_P(Table, Crc, ::testing::ValuesIn(k_crc_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Stored files carry liblzma's CRC-32, continued from the instance's value: every start, length
// and alignment of a large buffer must give what liblzma gives.
TEST(CrcValues, AreLiblzmasFromAnyPreviousValue) {
    // The 64 spare bytes leave room for the start offsets: the largest case, offset 7 plus 3145728
    // bytes, ends at 3145735 of 3145792.
    std::vector<uint8_t> data((3u << 20) + 64);
    uint32_t x = 12345;
    // A fixed seed gives the same data on each run. The top byte is taken because the low bits of
    // such a generator repeat after short periods.
    for (uint8_t &b : data) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    odq_instance *inst = odq_create_writer();
    // This makes 3 x 3 x 5 = 45 combinations. Offsets 1 and 7 shift the start off alignment, and
    // sizes such as 31 and 4099 (4096 + 3) leave a tail after any whole blocks.
    for (uint32_t previous : {0u, 0xFFFFFFFFu, 0x9E3779B9u})
        for (size_t offset : {0, 1, 7})
            for (size_t size : {size_t(0), size_t(1), size_t(31), size_t(4099), size_t(3u << 20)}) {
                // The calculation overwrites this field with its result, so it has to be set again
                // for each combination.
                inst->crc = previous;
                EXPECT_EQ(odq_calculate_crc32(inst, data.data() + offset, uint32_t(size)),
                          lzma_crc32(data.data() + offset, size, previous))
                    << previous << " " << offset << " " << size;
            }
    // An empty piece may come as a null pointer (an empty vector's data()).
    inst->crc = 0x45DD3E34u;
    EXPECT_EQ(odq_calculate_crc32(inst, nullptr, 0), 0x45DD3E34u);
    odq_destroy(&inst);
}

TEST(SaveU32le, StoresFourBytesLowFirst) {
    // The value is stored at index 1 to 4. The 0xEE bytes at both ends must survive, which shows
    // that exactly four bytes are written, and out + 1 need not be aligned.
    uint8_t out[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    odq_save_u32le(out + 1, 0x0A0B0C0Du);
    EXPECT_EQ(bytes(out, out + 6), (bytes{0xEE, 0x0D, 0x0C, 0x0B, 0x0A, 0xEE}));
    odq_save_u32le(out + 1, 0xFFFFFFFFu);
    EXPECT_EQ(bytes(out, out + 6), (bytes{0xEE, 0xFF, 0xFF, 0xFF, 0xFF, 0xEE}));
}

// ---- Default callbacks ----------------------------------------------------------------------

TEST(DefaultCallbacks, MoveExactlyTheBytesAskedFor) {
    odq_instance *reader = odq_create_reader();
    FILE *in = odq_test::memory_stream({1, 2, 3, 4, 5});
    odq_set_io(reader, in);
    // Three bytes are read into four, so the last 9 must remain. It shows that nothing is written
    // past the requested count.
    uint8_t buf[4] = {9, 9, 9, 9};
    // A request for nothing returns 0, leaves the stream where it was and does not touch the
    // buffer.
    EXPECT_EQ(odq_fread_default(reader, buf, 0), 0u);
    EXPECT_EQ(std::ftell(in), 0);
    EXPECT_EQ(buf[0], 9);
    EXPECT_EQ(odq_fread_default(reader, buf, 3), 3u);
    EXPECT_EQ(bytes(buf, buf + 4), (bytes{1, 2, 3, 9}));
    EXPECT_EQ(std::ftell(in), 3);

    odq_instance *writer = odq_create_writer();
    FILE *out = std::tmpfile();
    odq_set_io(writer, out);
    uint8_t data[3] = {7, 8, 9};
    EXPECT_EQ(odq_fwrite_default(writer, data, 0), 0u);
    EXPECT_EQ(std::ftell(out), 0);
    EXPECT_EQ(odq_fwrite_default(writer, data, 3), 3u);
    EXPECT_EQ(odq_test::read_stream(out), (bytes{7, 8, 9}));

    // Destroying the instances also closes both streams, so the test must not call fclose on them.
    odq_destroy(&reader);
    odq_destroy(&writer);
}

TEST(DefaultCallbacksDeathTest, ShortTransferEndsTheProcess) {
    odq_instance *reader = odq_create_reader();
    odq_instance *writer = odq_create_writer();
    uint8_t buf[8] = {};
    const char *read_msg = "Failed to read from file stream.";
    const char *write_msg = "Failed to write to file stream.";

    // No stream bound yet.
    ODQ_EXPECT_FATAL(odq_fread_default(reader, buf, 4), "odq_fread_default", read_msg);
    ODQ_EXPECT_FATAL(odq_fwrite_default(writer, buf, 4), "odq_fwrite_default", write_msg);

    // The stream holds three bytes and four are asked for. A partial read is fatal too; the
    // callback does not return the shorter count.
    odq_set_io(reader, odq_test::memory_stream({1, 2, 3}));
    ODQ_EXPECT_FATAL(odq_fread_default(reader, buf, 4), "odq_fread_default", read_msg);
    FILE *full = full_stream();
    ASSERT_NE(full, nullptr);
    odq_set_io(writer, full);
    ODQ_EXPECT_FATAL(odq_fwrite_default(writer, buf, 4), "odq_fwrite_default", write_msg);
    // A stream opened for reading takes no byte either.
    FILE *read_only = std::fopen("/dev/null", "rb");
    ASSERT_NE(read_only, nullptr);
    odq_set_io(writer, read_only);
    // The rebinding above let this stream go without closing it, so the test closes it. Closing it
    // before the rebinding would leave the writer holding a dead stream.
    std::fclose(full);
    ODQ_EXPECT_FATAL(odq_fwrite_default(writer, buf, 1), "odq_fwrite_default", write_msg);

    odq_destroy(&reader);
    odq_destroy(&writer);
}

// ---- Stream binding --------------------------------------------------------------------------

// Each test runs inside a fresh temporary directory that is removed afterwards.
class Binding : public odq_test::InTempDir {
protected:
    static void write_file(const std::string &path, const std::string &content) {
        FILE *f = std::fopen(path.c_str(), "wb");
        // ASSERT_NE returns from this helper only, and works here only because the helper returns
        // void. The calling test records the failure but carries on.
        ASSERT_NE(f, nullptr);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    static std::string file_content(const std::string &path) {
        std::string s;
        FILE *f = std::fopen(path.c_str(), "rb");
        // The marker keeps a missing file apart from an empty one, which gives an empty string.
        if (!f) return "<missing>";
        char buf[256];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
        return s;
    }
    // Writes through the instance's own callback, so the bytes sit in the stream's buffer.
    static void put(odq_instance *writer, const std::string &s) {
        // The callback type takes void * in both directions, hence the cast. As the bytes wait in
        // the buffer, finding them in the file later proves that the stream was closed.
        odq_fwrite_default(writer, const_cast<char *>(s.data()), uint32_t(s.size()));
    }
};

TEST_F(Binding, ReaderOpensAnExistingFile) {
    write_file("in.odq", "abcd");
    odq_instance *reader = odq_create_reader();
    std::string out = capture_stdout([&] { odq_set_file(reader, "in.odq"); });
    EXPECT_EQ(out, "");
    ASSERT_NE(reader->file, nullptr);
    // The instance opened this stream from a path, so it owns it and will close it on rebinding as
    // well as on destruction.
    EXPECT_TRUE(reader->owns_file);
    char buf[4];
    odq_fread_default(reader, buf, 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    odq_destroy(&reader);
}

TEST_F(Binding, ReaderOnAMissingFileReportsAndCreatesNothing) {
    odq_instance *reader = odq_create_reader();
    // The parent directories are missing as well. Unlike a writer, a reader must not create them.
    std::string out = capture_stdout([&] { odq_set_file(reader, "missing/dir/in.odq"); });
    EXPECT_THAT(out, LogIs(log_line(LOG_ERROR, "odq_set_file",
                                    "fopen failed: No such file or directory")));
    EXPECT_EQ(reader->file, nullptr);
    EXPECT_FALSE(fs::exists("missing"));
    odq_destroy(&reader);
}

TEST_F(Binding, WriterTruncatesAtOnce) {
    write_file("out.odq", "old content");
    odq_instance *writer = odq_create_writer();
    odq_set_file(writer, "out.odq");
    ASSERT_NE(writer->file, nullptr);
    EXPECT_TRUE(writer->owns_file);
    // Nothing has been written yet, so size 0 shows that opening the path already discards the old
    // content.
    EXPECT_EQ(fs::file_size("out.odq"), 0u);
    odq_set_file(writer, "new.odq");
    EXPECT_TRUE(fs::exists("new.odq"));
    odq_destroy(&writer);
}

TEST_F(Binding, WriterCreatesMissingParentDirectoriesSilently) {
    ASSERT_TRUE(fs::create_directory("a"));
    odq_instance *writer = odq_create_writer();
    // Only "a" exists, so the first open fails. The writer then creates b and c and opens again,
    // and the failed first attempt must not be reported.
    std::string out = capture_stdout([&] { odq_set_file(writer, "a/b/c/out.odq"); });
    EXPECT_EQ(out, "");
    ASSERT_NE(writer->file, nullptr);
    EXPECT_TRUE(writer->owns_file);
    put(writer, "xyz");
    // The file is read back only after this, because destruction closes the stream and so flushes
    // "xyz" to disk.
    odq_destroy(&writer);
    EXPECT_EQ(file_content("a/b/c/out.odq"), "xyz");
}

struct failed_open_case {
    const char *name;
    // Relative to the test's temporary directory, where "dir/dir" and "file" are set up before the
    // path is used.
    const char *path;
    std::string report;
};
void PrintTo(const failed_open_case &c, std::ostream *os) { *os << c.name; }

// "dir" is a directory and "file" a regular file in every case.
const failed_open_case k_failed_opens[] = {
    // The parent exists, so the directory step succeeds and the second open fails.
    {"directory_in_an_existing_directory", "dir/dir",
     log_line(LOG_ERROR, "odq_set_file", "fopen failed: Is a directory")},
    {"below_a_regular_file", "file/out.odq",
     log_line(LOG_ERROR, "odq_set_file", "fopen failed: Not a directory")},
    // The directory step fails and reports for itself.
    {"two_below_a_regular_file", "file/sub/out.odq",
     log_line(LOG_ERROR, "create_directories", "Not a directory")},
    // Without a directory part the step is handed an empty path, which it cannot create.
    {"directory_without_a_directory_part", "dir",
     log_line(LOG_ERROR, "create_directories", "No such file or directory")},
    {"empty", "", log_line(LOG_ERROR, "odq_set_file", "fopen failed: No such file or directory")},
};

// The parameter comes in through WithParamInterface because Binding already brings the GoogleTest
// base class. TestWithParam would add a second one.
class WriterFailedOpen : public Binding, public ::testing::WithParamInterface<failed_open_case> {};

TEST_P(WriterFailedOpen, ReportsOnceAndBindsNothing) {
    const failed_open_case &c = GetParam();
    ASSERT_TRUE(fs::create_directories("dir/dir"));
    write_file("file", "keep");
    odq_instance *writer = odq_create_writer();
    odq_set_file(writer, "first.odq");
    put(writer, "first");
    // The old stream is given up even though the new path cannot be opened. The writer ends with
    // no stream instead of falling back to first.odq.
    std::string out = capture_stdout([&] { odq_set_file(writer, c.path); });
    EXPECT_THAT(out, LogIs(c.report));
    EXPECT_EQ(writer->file, nullptr);
    // The instance's first stream was closed, so its bytes reached the file.
    EXPECT_EQ(file_content("first.odq"), "first");
    EXPECT_EQ(file_content("file"), "keep");
    EXPECT_FALSE(fs::exists("file/sub"));
    // Nothing is bound, so a new binding closes nothing (a second close would be caught).
    caller_pipe pipe;
    // This shows that the failed open left no stale stream or ownership behind, either of which
    // could make the rebinding close first.odq again.
    odq_set_io(writer, pipe.stream);
    EXPECT_FALSE(pipe.closed());
    odq_destroy(&writer);
    EXPECT_TRUE(pipe.closed());
}

INSTANTIATE_TEST_SUITE_P(Table, WriterFailedOpen, ::testing::ValuesIn(k_failed_opens),
                         [](const auto &info) { return std::string(info.param.name); });

// One writer goes through the kinds of rebinding in turn, and each step depends on the stream left
// by the one before. Closed files are recognised by their content on disk, callers' streams by
// their pipes.
TEST_F(Binding, RebindingClosesOnlyTheInstancesOwnStream) {
    odq_instance *writer = odq_create_writer();
    caller_pipe first, second;

    // Own stream replaced by a path: closed, its file complete on disk.
    odq_set_file(writer, "one.odq");
    put(writer, "one");
    odq_set_file(writer, "two.odq");
    EXPECT_EQ(file_content("one.odq"), "one");

    // Own stream replaced by a caller's stream: closed.
    put(writer, "two");
    odq_set_io(writer, first.stream);
    // The cleared flag is what makes the next rebinding let this stream go instead of closing it.
    EXPECT_FALSE(writer->owns_file);
    EXPECT_EQ(file_content("two.odq"), "two");

    // A caller's stream replaced by another caller's stream: let go, not closed.
    odq_set_io(writer, second.stream);
    EXPECT_FALSE(first.closed());

    // A caller's stream replaced by a path: let go, not closed.
    odq_set_file(writer, "three.odq");
    EXPECT_TRUE(writer->owns_file);
    EXPECT_FALSE(second.closed());

    // Own stream replaced by nothing: closed.
    put(writer, "three");
    // A null stream is a valid argument and simply unbinds, closing the old stream if the instance
    // owned it.
    odq_set_io(writer, nullptr);
    EXPECT_EQ(writer->file, nullptr);
    EXPECT_EQ(file_content("three.odq"), "three");

    // Nothing is bound any more, so destruction must not reach back to the two streams that were
    // let go earlier. The test still has to close both.
    odq_destroy(&writer);
    EXPECT_FALSE(first.closed());
    EXPECT_FALSE(second.closed());
    first.close_stream();
    second.close_stream();
}

TEST_F(Binding, CallersStreamLetGoByAFailedOpenStaysOpen) {
    odq_instance *reader = odq_create_reader();
    caller_pipe pipe;
    odq_set_io(reader, pipe.stream);
    // The captured text is dropped because the report for a missing file has its own test.
    // Capturing only keeps it out of the test output.
    capture_stdout([&] { odq_set_file(reader, "missing.odq"); });
    EXPECT_EQ(reader->file, nullptr);
    odq_destroy(&reader);
    EXPECT_FALSE(pipe.closed());
    pipe.close_stream();
}

TEST_F(Binding, DestroyClosesTheOwnStream) {
    odq_instance *writer = odq_create_writer();
    odq_set_file(writer, "out.odq");
    put(writer, "flushed by the close");
    odq_destroy(&writer);
    EXPECT_EQ(file_content("out.odq"), "flushed by the close");
}

// ---- Transfers on an instance of the wrong kind ---------------------------------------------

TEST(WrongKindDeathTest, ReadingAWriterConsumesNothing) {
    odq_instance *writer = odq_create_writer();
    // The data begins with the first 12 bytes of ODQ_FILE_SIG and is padded to 64, so a read would
    // find bytes to consume and the offset check below means something.
    bytes file(ODQ_FILE_SIG, ODQ_FILE_SIG + 12);
    file.resize(64, 0x55);
    FILE *stream = odq_test::memory_stream(file);
    odq_set_io(writer, stream);
    const char *msg = "Call to NULL read function. Please check if the ODQ instance is a reader.";
    uint8_t dst[64];
    // The three entry points must all stop in odq_fread with the same message, before any data is
    // taken from the stream.
    ODQ_EXPECT_FATAL(odq_read_odq(writer), "odq_fread", msg);
    ODQ_EXPECT_FATAL(odq_read_info(writer), "odq_fread", msg);
    ODQ_EXPECT_FATAL(odq_read_voxels_to(writer, dst), "odq_fread", msg);
    // The children share the stream's file offset: they read no byte.
    EXPECT_EQ(lseek(fileno(stream), 0, SEEK_CUR), 0);
    odq_destroy(&writer);
}

TEST(WrongKindDeathTest, WritingAReaderWritesNothing) {
    odq_instance *reader = odq_create_reader();
    uint8_t voxels[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Format, voxels and grid are all set, as for a real write, so that the null write callback is
    // what stops odq_write_odq and not some missing input.
    odq_set_volumetric_format(reader, 2, 2, 2, 0x0103, 0);
    odq_set_voxels(reader, voxels);
    odq_set_regular_grid(reader, 1.0f, 1.0f, 1.0f);
    FILE *stream = std::tmpfile();
    odq_set_io(reader, stream);
    ODQ_EXPECT_FATAL(odq_write_odq(reader), "odq_fwrite",
                     "Call to NULL write function. Please check if the ODQ instance is a writer.");
    struct stat st;
    // The child shares the temporary file, so any bytes it had written out would show in the size
    // reported here.
    ASSERT_EQ(fstat(fileno(stream), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    odq_destroy(&reader);
}

}  // namespace
