// The writer: the exact bytes of a file, chunk order and CRCs, streams that cannot seek or
// take bytes, and the refusals that must come before the first byte.
#include <lz4.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

using namespace odq_test;

const uint8_t k_example_voxel = 0x2A;

// The format comes before the voxels because odq_set_voxels fixes the data size from the format in
// force. 1 x 1 x 1 with primitive 0x0103 is a single byte.
void describe_example(odq_instance *inst) {
    odq_set_volumetric_format(inst, 1, 1, 1, 0x0103, 0);
    odq_set_compression(inst, ODQ_COMPRESSION_LZ4);
    odq_set_regular_grid(inst, 1.0f, 1.0f, 1.0f);
    odq_set_voxels(inst, &k_example_voxel);
}

// Writes with a described writer to a fresh in-memory stream and returns the bytes.
template <typename Describe>
bytes write_bytes(Describe describe) {
    odq_instance *w = odq_create_writer();
    FILE *f = std::tmpfile();
    odq_set_io(w, f);
    describe(w);
    odq_write_odq(w);
    // The bytes must be read before odq_destroy, because the instance owns the stream and closes
    // it.
    bytes out = read_stream(f);
    odq_destroy(&w);
    return out;
}

// Payload length 0, the code, then the CRC with its low byte first: A8 07 83 78 is 0x788307A8.
// With no payload the CRC covers only the code, so these 12 bytes are the same in every file.
const bytes k_vend_chunk = {0, 0, 0, 0, 'V', 'E', 'N', 'D', 0xA8, 0x07, 0x83, 0x78};

TEST(WriterBytes, ExampleVolumeIsTheFixture) {
    const bytes fixture = read_file(ODQ_TEST_DATA_DIR "/example.odq");
    ASSERT_EQ(fixture.size(), 106u);
    // Pins the library's signature macro to the test helper's own copy, so that a change to one of
    // them alone is noticed.
    EXPECT_EQ(bytes(ODQ_FILE_SIG, ODQ_FILE_SIG + 12), signature());
    EXPECT_EQ(write_bytes(describe_example), fixture);
}

TEST(WriterBytes, TextChunkOfWorkedExample) {
    bytes out = write_bytes([](odq_instance *w) {
        describe_example(w);
        odq_set_text(w, 0x0D01, "abc");
    });
    // The length 4 counts one byte for the code and three for the text. Only the low byte of
    // 0x0D01 is stored, and no terminating zero is written.
    const bytes text_chunk = {4, 0, 0, 0, 'T', 'E', 'X', 'T', 0x01, 'a', 'b', 'c',
                              0x39, 0x44, 0x37, 0x67};
    ASSERT_EQ(out.size(), 106u + text_chunk.size());
    // The file without text has 106 bytes and ends with the 12-byte VEND chunk, so TEXT starts at
    // 106 - 12 = 94 and ends at 94 + 16 = 110.
    EXPECT_EQ(bytes(out.begin() + 94, out.begin() + 110), text_chunk);
    EXPECT_EQ(bytes(out.end() - 12, out.end()), k_vend_chunk);
}

// One complete file description. The flag rectilinear chooses the grid setter, and texts lists the
// fields in the order they are added, which is also their expected order in the file.
struct layout_case {
    const char *name;
    uint32_t x, y, z;
    uint32_t primitive;
    int compression;
    bool rectilinear;
    std::vector<std::pair<int32_t, std::string>> texts;
};
void PrintTo(const layout_case &c, std::ostream *os) { *os << c.name; }

// Between them the cases use both compressions with both grid types, no text, empty texts and a
// 300-character text, and one axis long enough to need 1000 sizes.
const layout_case k_layouts[] = {
    {"lz4_regular_no_text", 5, 3, 2, 0x0104, ODQ_COMPRESSION_LZ4, false, {}},
    {"lzma_rectilinear_texts", 7, 2, 3, 0x0305, ODQ_COMPRESSION_LZMA, true,
     {{0x0D02, "second"}, {0x0D00, ""}, {0x0DFF, std::string(300, 'x')}}},
    {"lzma_regular_empty_text", 1, 1, 1, 0x0103, ODQ_COMPRESSION_LZMA, false, {{0x0D07, ""}}},
    {"lz4_rectilinear_long_axis", 1000, 1, 1, 0x0106, ODQ_COMPRESSION_LZ4, true, {}},
};

class WriterLayout : public ::testing::TestWithParam<layout_case> {};

// Unpacks a DATA payload with the compression library directly, so the writer's output is not
// judged by the library under test.
bytes decode(const bytes &payload, int compression, size_t nbytes) {
    // The spare byte lets a payload that unpacks to one byte too many be seen: the result then has
    // nbytes + 1 bytes and differs from the voxels.
    bytes out(nbytes + 1);
    if (compression == ODQ_COMPRESSION_LZ4) {
        int n = LZ4_decompress_safe(reinterpret_cast<const char *>(payload.data()),
                                    reinterpret_cast<char *>(out.data()), int(payload.size()),
                                    int(out.size()));
        // LZ4 returns a negative value for malformed input or output that does not fit. It becomes
        // an empty result, which fails the caller's comparison.
        out.resize(n < 0 ? 0 : size_t(n));
        return out;
    }
    // A raw LZMA2 stream has no header that carries its settings, so the decoder must be given a
    // dictionary size, here 1 << 23 or 8 MiB. It has to be at least as large as the one used for
    // encoding.
    lzma_options_lzma opt = {};
    opt.dict_size = 1u << 23;
    opt.lc = 3;
    opt.pb = 2;
    // liblzma finds the end of the filter chain by the LZMA_VLI_UNKNOWN entry.
    lzma_filter chain[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    size_t in_pos = 0, out_pos = 0;
    lzma_ret ret = lzma_raw_buffer_decode(chain, nullptr, payload.data(), &in_pos, payload.size(),
                                          out.data(), &out_pos, out.size());
    EXPECT_EQ(ret, LZMA_OK);
    // Input left over would mean that the payload has bytes after the end of the compressed
    // stream.
    EXPECT_EQ(in_pos, payload.size());
    out.resize(out_pos);
    return out;
}

TEST_P(WriterLayout, ChunksInOrderWithTheirCrcs) {
    const layout_case &c = GetParam();
    // The cast makes the product size_t from the first factor on, rather than 32 bits wide.
    const size_t nbytes = size_t(c.x) * c.y * c.z * odq_sizeof(c.primitive);
    bytes voxels(nbytes);
    // The i / 7 term shifts the pattern at every seventh byte, so misplaced or swapped data is
    // unlikely to compare equal.
    for (size_t i = 0; i < nbytes; ++i) voxels[i] = uint8_t(i * 31 + i / 7);
    std::vector<float> sizes;
    // One size per voxel layer, with x first, then y, then z. For 7, 2, 3 that is 12 values: 0 to
    // 6 for x, 7 and 8 for y, 9 to 11 for z. Multiples of 0.25 are exact in float, and as no two
    // are equal, mixed-up axes show.
    for (uint32_t i = 0; i < c.x + c.y + c.z; ++i) sizes.push_back(0.25f * float(i + 1));

    odq_instance *w = odq_create_writer();
    FILE *f = std::tmpfile();
    odq_set_io(w, f);
    odq_set_volumetric_format(w, c.x, c.y, c.z, int32_t(c.primitive), 0x5A);
    odq_set_compression(w, c.compression);
    if (c.rectilinear)
        odq_set_rectilinear_grid(w, c.x, c.y, c.z, sizes.data(), sizes.data() + c.x,
                                 sizes.data() + c.x + c.y);
    else
        odq_set_regular_grid(w, 0.5f, 1.5f, 2.5f);
    odq_set_grid_unit(w, -3);
    odq_set_grid_origin(w, -1.0f, 2.0f, 1e6f);
    for (const auto &t : c.texts) odq_set_text(w, t.first, t.second.c_str());
    odq_set_voxels(w, voxels.data());
    odq_instance before;
    // memcpy also takes the padding bytes, which a struct assignment need not copy, so the memcmp
    // below is meaningful. The snapshot is shallow: it notices a changed pointer, but not changed
    // data behind it.
    std::memcpy(&before, w, sizeof before);
    odq_write_odq(w);
    // The writer leaves the description alone; only the accumulator moves (to VEND's crc).
    EXPECT_EQ(w->crc, 0x788307A8u);
    // The accumulator is the one permitted difference, so it is copied over before the bytes are
    // compared.
    before.crc = w->crc;
    EXPECT_EQ(std::memcmp(&before, w, sizeof before), 0);
    bytes file = read_stream(f);
    odq_destroy(&w);

    std::string fault;
    std::vector<chunk_view> chunks = split_chunks(file, &fault);
    EXPECT_EQ(fault, "") << "the frames do not tile the file";
    std::vector<std::string> codes;
    for (const chunk_view &k : chunks) {
        codes.push_back(k.code);
        // The stored CRC is checked against one computed from the chunk code and payload, without
        // the length field.
        EXPECT_EQ(k.crc, chunk_crc(k.code, k.payload)) << k.code;
    }
    // The three fixed chunks come first, then one TEXT per field, and VEND closes the file.
    std::vector<std::string> expected_codes = {"VFMT", "GRID", "DATA"};
    for (size_t i = 0; i < c.texts.size(); ++i) expected_codes.push_back("TEXT");
    expected_codes.push_back("VEND");
    // This has to be an ASSERT: the checks below index chunks by position and would run past the
    // end if one were missing.
    ASSERT_EQ(codes, expected_codes);
    EXPECT_EQ(bytes(file.end() - 12, file.end()), k_vend_chunk);

    EXPECT_EQ(chunks[0].payload, vfmt_payload(c.x, c.y, c.z, c.primitive, 0x5A, c.compression));
    // A regular grid stores just three sizes, one per axis, whatever the resolution.
    std::vector<float> grid_sizes = c.rectilinear ? sizes : std::vector<float>{0.5f, 1.5f, 2.5f};
    EXPECT_EQ(chunks[1].payload, grid_payload(c.rectilinear, -3, -1.0f, 2.0f, 1e6f, grid_sizes));
    EXPECT_EQ(decode(chunks[2].payload, c.compression, nbytes), voxels);
    // The text chunks follow VFMT, GRID and DATA, hence 3 + i. Only the low byte of the code is
    // expected, so 0x0D02 becomes 0x02.
    for (size_t i = 0; i < c.texts.size(); ++i)
        EXPECT_EQ(chunks[3 + i].payload,
                  text_payload(uint8_t(c.texts[i].first), c.texts[i].second));
}

INSTANTIATE_TEST_SUITE_P(Cases, WriterLayout, ::testing::ValuesIn(k_layouts),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Writer, SecondWriteAppendsAWholeFile) {
    bytes once = write_bytes(describe_example);
    // The callback writes once and write_bytes writes again afterwards, so the same instance
    // produces two files in one stream. The second must begin with its own signature.
    bytes twice = write_bytes([](odq_instance *w) {
        describe_example(w);
        odq_write_odq(w);
    });
    EXPECT_EQ(twice, cat({once, once}));
}

// A size-keeping change of the format after odq_set_voxels is accepted and written.
TEST(Writer, SwappedAxesKeepTheByteSize) {
    // Being static, the array can be used in the lambda without a capture.
    static const uint8_t voxels[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    bytes out = write_bytes([](odq_instance *w) {
        odq_set_volumetric_format(w, 4, 2, 1, 0x0103, 0);
        odq_set_regular_grid(w, 1, 1, 1);
        odq_set_voxels(w, voxels);
        // 4 x 2 x 1 and 2 x 4 x 1 both give 8 bytes, so the size recorded by odq_set_voxels still
        // matches.
        odq_set_volumetric_format(w, 2, 4, 1, 0x0103, 0);
    });
    std::string fault;
    std::vector<chunk_view> chunks = split_chunks(out, &fault);
    EXPECT_EQ(fault, "");
    ASSERT_EQ(chunks.size(), 4u);
    // The header must show the later format. No compression was set, and the last argument expects
    // 0 for it.
    EXPECT_EQ(chunks[0].payload, vfmt_payload(2, 4, 1, 0x0103, 0, 0));
}

TEST(Writer, WritesIntoAPipe) {
    const bytes expected = write_bytes(describe_example);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The writer runs in its own thread so that this one can empty the pipe meanwhile; a write
    // into a full pipe blocks until someone reads.
    std::thread writer([&] {
        odq_instance *w = odq_create_writer();
        odq_set_io(w, fdopen(fds[1], "wb"));
        describe_example(w);
        odq_write_odq(w);
        odq_destroy(&w);  // closes the write end
    });
    FILE *in = fdopen(fds[0], "rb");
    bytes got;
    uint8_t buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) got.insert(got.end(), buf, buf + n);
    // The loop above ends only at end of file, which comes once odq_destroy has closed the write
    // end. Joining after it means that the writer never waits for a reader that is itself waiting.
    writer.join();
    std::fclose(in);
    EXPECT_EQ(got, expected);
}

uint8_t g_voxels[4] = {9, 8, 7, 6};

// A valid description of four one-byte voxels. Refusal cases start from it and spoil one thing, so
// that the expected message has a single cause.
void describe_2x2(odq_instance *inst) {
    odq_set_volumetric_format(inst, 2, 2, 1, 0x0103, 0);
    odq_set_compression(inst, ODQ_COMPRESSION_LZ4);
    odq_set_regular_grid(inst, 1, 1, 1);
    odq_set_voxels(inst, g_voxels);
}

// The expected log line is given by func and msg. As describe is a plain function pointer, the
// lambdas in the table cannot capture and use only their argument, locals and globals.
struct refusal_case {
    const char *name;
    bool reader;  // describe a reader instance instead of a writer
    void (*describe)(odq_instance *);
    const char *func;
    const char *msg;
};
void PrintTo(const refusal_case &c, std::ostream *os) { *os << c.name; }

// Several cases hold two faults to pin the order of the checks: data, then grid, then compression.
// Within the grid check, missing sizes are reported before a bad grid type.
const refusal_case k_refusals[] = {
    {"no_voxels", false,
     [](odq_instance *i) {
         odq_set_volumetric_format(i, 2, 2, 1, 0x0103, 0);
         odq_set_regular_grid(i, 1, 1, 1);
     },
     "check_data", "Size of data is less than 0."},
    {"no_voxels_before_no_grid", false,
     [](odq_instance *i) { odq_set_volumetric_format(i, 2, 2, 1, 0x0103, 0); }, "check_data",
     "Size of data is less than 0."},
    {"format_changed_after_voxels", false,
     [](odq_instance *i) {
         // The size was recorded for 0x0103, so switching to 0x0104 without setting the voxels
         // again leaves it out of step with the header.
         describe_2x2(i);
         odq_set_volumetric_format(i, 2, 2, 1, 0x0104, 0);
     },
     "check_data", "Size of data does not match the header information."},
    // The true sizes are 2^33 and 65537^2 bytes; in 32 bits they wrap to 0 and to 131073.
    {"size_wraps_to_zero", false,
     [](odq_instance *i) {
         // The array has only 4 bytes while the format claims 2^33, so the refusal must come
         // before any voxel is read.
         odq_set_volumetric_format(i, 65536, 65536, 2, 0x0103, 0);
         odq_set_regular_grid(i, 1, 1, 1);
         odq_set_voxels(i, g_voxels);
     },
     "check_data", "Size of data exceeds the 4 GiB limit of the format."},
    {"size_wraps_to_small", false,
     [](odq_instance *i) {
         // No grid is set either, yet the size is what gets reported, because the data check runs
         // first.
         odq_set_volumetric_format(i, 65537, 65537, 1, 0x0103, 0);
         odq_set_voxels(i, g_voxels);
     },
     "check_data", "Size of data exceeds the 4 GiB limit of the format."},
    {"no_grid", false,
     [](odq_instance *i) {
         odq_set_volumetric_format(i, 2, 2, 1, 0x0103, 0);
         odq_set_voxels(i, g_voxels);
     },
     "check_grid", "Missing voxel dimensions."},
    {"no_grid_before_grid_type", false,
     [](odq_instance *i) {
         odq_set_volumetric_format(i, 2, 2, 1, 0x0103, 0);
         odq_set_voxels(i, g_voxels);
         // Set directly in the instance: with the sizes missing as well, the grid type 2 must not
         // be what is reported.
         i->grid_type = 2;
     },
     "check_grid", "Missing voxel dimensions."},
    {"regular_with_many_sizes", false,
     [](odq_instance *i) {
         describe_2x2(i);
         const float s[2] = {1, 2};
         odq_set_rectilinear_grid(i, 2, 2, 1, s, s, s);
         // The counts stay 2, 2, 1 from the rectilinear call, while a regular grid needs exactly
         // one size per axis.
         i->grid_type = ODQ_GRID_REGULAR;
     },
     "check_grid", "Number of voxel dimensions is not valid for regular grid."},
    {"rectilinear_count_mismatch", false,
     [](odq_instance *i) {
         describe_2x2(i);
         const float s[2] = {1, 2};
         // The counts 2, 1, 1 disagree with the resolution 2, 2, 1 on the y axis.
         odq_set_rectilinear_grid(i, 2, 1, 1, s, s, s);
     },
     "check_grid", "Number of voxel dimensions do not match the resolution."},
    {"grid_type_2", false,
     [](odq_instance *i) {
         describe_2x2(i);
         i->grid_type = 2;
     },
     "check_grid", "Invalid grid type: 02."},
    {"compression_2", false,
     [](odq_instance *i) {
         describe_2x2(i);
         odq_set_compression(i, 2);
     },
     "check_compression", "Invalid compression code: 02."},
    {"grid_before_compression", false,
     [](odq_instance *i) {
         describe_2x2(i);
         odq_set_compression(i, 2);
         // One axis without sizes is enough to count as missing, and this is reported ahead of the
         // bad compression code.
         i->voxel_dims_count[2] = 0;
     },
     "check_grid", "Missing voxel dimensions."},
    {"reader_instance", true, describe_2x2, "odq_fwrite",
     "Call to NULL write function. Please check if the ODQ instance is a writer."},
};

class WriterRefusalDeathTest : public ::testing::TestWithParam<refusal_case> {};

TEST_P(WriterRefusalDeathTest, ReportsBeforeTheFirstByte) {
    const refusal_case &c = GetParam();
    // Unbuffered, so that whatever the child wrote is in the file the parent sees.
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    setvbuf(f, nullptr, _IONBF, 0);
    // If the write were to return, the child would leave through std::exit(0) rather than through
    // the library's fatal path.
    ODQ_EXPECT_FATAL(
        {
            odq_instance *inst = c.reader ? odq_create_reader() : odq_create_writer();
            odq_set_io(inst, f);
            c.describe(inst);
            odq_write_odq(inst);
            std::exit(0);
        },
        c.func, c.msg);
    // The size is asked of the descriptor, not the stream, so it is the file's real length. Zero
    // means that not even the signature was written before the refusal.
    struct stat st;
    ASSERT_EQ(fstat(fileno(f), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    std::fclose(f);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriterRefusalDeathTest, ::testing::ValuesIn(k_refusals),
                         [](const auto &info) { return std::string(info.param.name); });

// A full disk must end the process: a small file fails when it is flushed, a large one
// already in the write callback.
TEST(WriterDeathTest, FullDeviceIsAFault) {
    ODQ_EXPECT_FATAL(
        {
            odq_instance *w = odq_create_writer();
            odq_set_file(w, "/dev/full");
            describe_example(w);
            odq_write_odq(w);
            std::exit(0);
        },
        "odq_write_odq", "Failed to write to file stream.");
    // The volume is 256 x 256 = 65536 bytes of noise that LZ4 cannot shrink, so the output is too
    // large to wait in the stream's buffer until the final flush.
    ODQ_EXPECT_FATAL(
        {
            static uint8_t noise[1 << 16];
            uint32_t state = 2463534242u;
            for (uint8_t &b : noise) {
                // A xorshift generator: the same noise on every run, with no library seed. The
                // state must start non-zero, since zero would yield only zeros, which compress to
                // almost nothing.
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                b = uint8_t(state);
            }
            odq_instance *w = odq_create_writer();
            odq_set_file(w, "/dev/full");
            odq_set_volumetric_format(w, 256, 256, 1, 0x0103, 0);
            odq_set_compression(w, ODQ_COMPRESSION_LZ4);
            odq_set_regular_grid(w, 1, 1, 1);
            odq_set_voxels(w, noise);
            odq_write_odq(w);
            std::exit(0);
        },
        "odq_fwrite_default", "Failed to write to file stream.");
}

}  // namespace
