// Writes the hostile files into a directory, together with expected.txt, the outcome of each
// reader on each file. Every file is built byte by byte, never through the library's writer,
// so a writer fault cannot hide a reader fault.
//
//   odq_make_hostile_files tests/data/hostile
//
// expected.txt: '#' lines are comments; every other line has 13 tab-separated fields: the file
// name, then for odq_read_odq, odq_read_info and odq_read_voxels_to in turn the exit status,
// the level, function and message of the last log line ("-" for all three when the reader
// prints nothing). Messages are written with the escapes \n, \t and \\.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using namespace odq_test;

struct outcome {
    int status;
    int level;  // -1: no log line
    std::string func;
    std::string msg;
};

const outcome k_clean = {0, -1, "", ""};

outcome fatal(const std::string &func, const std::string &msg) {
    return {1, LOG_FATAL, func, msg};
}

struct hostile_file {
    std::string name;
    bytes data;
    outcome full, info, voxels;
};

const std::string k_read_failed = "Failed to read from file stream.";
const std::string k_crc_failed = "CRC failed. Possibly file corruption.";
const std::string k_no_data = "The file has no DATA chunk.";

bytes filled(size_t n) {
    bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(i * 7 + 1);
    return out;
}

std::vector<hostile_file> hostile_files() {
    const outcome read_failed = fatal("odq_fread_default", k_read_failed);
    const outcome crc_failed = fatal("odq_read_chunk_end", k_crc_failed);
    const bytes sig = signature();
    const bytes head =
        cat({sig, vfmt_chunk(1, 1, 1, 0x0103, ODQ_COMPRESSION_LZ4), regular_grid_chunk()});
    const bytes data = one_voxel_data();
    std::vector<hostile_file> files;
    auto all = [&](const std::string &name, const bytes &b, const outcome &o) {
        files.push_back({name, b, o, o, o});
    };
    // Those that only a reader of the described chunk notices.
    auto described = [&](const std::string &name, const bytes &b, const outcome &o) {
        files.push_back({name, b, o, o, k_clean});
    };
    auto voxel_data = [&](const std::string &name, const bytes &b, const outcome &o) {
        files.push_back({name, b, o, k_clean, o});
    };

    // Describing a file needs no voxels; reading voxels that are not there would give zeros.
    files.push_back({"signature_and_vend", cat({sig, vend_chunk()}),
                     fatal("odq_read_odq", k_no_data), k_clean,
                     fatal("odq_read_voxels_to", k_no_data)});
    voxel_data("compression_code_2",
               cat({sig, vfmt_chunk(1, 1, 1, 0x0103, 2), regular_grid_chunk(),
                    chunk("DATA", {1, 2, 3}), vend_chunk()}),
               fatal("odq_handle_DATA_chunk", "Unknown compression code: 02."));
    // One flipped bit turns DATA into a chunk every reader passes over.
    files.push_back({"data_code_damaged", cat({head, chunk("DATa", lz4_literals({0x2A})),
                                               vend_chunk()}),
                     fatal("odq_read_odq", k_no_data), k_clean,
                     fatal("odq_read_voxels_to", k_no_data)});
    all("grid_type_2",
        cat({sig, vfmt_chunk(1, 1, 1, 0x0103, ODQ_COMPRESSION_LZ4),
             chunk("GRID", grid_payload(2, 0, 0, 0, 0, {})), data, vend_chunk()}),
        k_clean);
    // No voxels to decode: each reader reports the resolution and goes on.
    all("vfmt_zero_resolution",
        cat({sig, vfmt_chunk(0, 1, 1, 0x0103, ODQ_COMPRESSION_LZ4), regular_grid_chunk(),
             chunk("DATA", {0x00}), vend_chunk()}),
        {0, LOG_ERROR, "odq_eval_voxels_nbytes", "Invalid resolution: 0, 1, 1"});
    files.push_back({"unknown_lowercase_code",
                     cat({head, chunk("vfmt", {0, 7, 1}), data, vend_chunk()}),
                     {0, LOG_WARN, "odq_read_odq", "Unknown chunk code: vfmt"},
                     k_clean,
                     k_clean});
    // Control bytes of a code are shown escaped: a NUL cannot cut the line, ESC [2J cannot
    // clear the terminal.
    files.push_back({"unknown_code_controls",
                     cat({head, chunk("\x1b[2J", {}), chunk(std::string("\x1b[\0\x7f", 4), {}),
                          data, vend_chunk()}),
                     {0, LOG_WARN, "odq_read_odq", "Unknown chunk code: \\x1b[\\x00\\x7f"},
                     k_clean,
                     k_clean});

    all("empty", {}, read_failed);
    all("truncated_signature", bytes(sig.begin(), sig.begin() + 6), read_failed);
    bytes whole = example_file();
    all("truncated_in_data", bytes(whole.begin(), whole.begin() + 89), read_failed);
    all("missing_vend", bytes(whole.begin(), whole.end() - 12), read_failed);
    bytes sig_end = whole;
    sig_end[11] = 0x01;
    all("signature_last_byte", sig_end, fatal("odq_read_file_sig", "Not an ODQ file."));

    const std::string version = "The file was created in an incompatible version: ";
    all("version_0_8",
        cat({sig, chunk("VFMT", vfmt_payload(1, 1, 1, 0x0103, 0, 1, 0, 8)), vend_chunk()}),
        fatal("odq_handle_VFMT_chunk", version + "v0.8 (currently v0.7)."));
    all("version_1_7",
        cat({sig, chunk("VFMT", vfmt_payload(1, 1, 1, 0x0103, 0, 1, 1, 7)), vend_chunk()}),
        fatal("odq_handle_VFMT_chunk", version + "v1.7 (currently v0.7)."));

    bytes vfmt_damaged = whole;
    vfmt_damaged[22] ^= 0x04;  // resolution x
    all("vfmt_crc_damaged", vfmt_damaged, crc_failed);
    bytes data_damaged = whole;
    data_damaged[89] ^= 0x01;  // the voxel literal
    voxel_data("data_crc_damaged", data_damaged, crc_failed);
    // VEND has no payload: the four bytes after its code are its crc, whatever its size says.
    bytes vend_sized = chunk("VEND", {0, 0, 0, 0}, 4);
    all("vend_nonzero_size", cat({head, data, vend_sized}), crc_failed);

    all("vfmt_17_bytes",
        cat({sig, chunk("VFMT", bytes(17, 0)), regular_grid_chunk(), data, vend_chunk()}),
        fatal("odq_handle_VFMT_chunk", "The VFMT chunk is too short: 17 bytes."));
    all("vfmt_empty", cat({sig, chunk("VFMT", {}), regular_grid_chunk(), data, vend_chunk()}),
        fatal("odq_handle_VFMT_chunk", "The VFMT chunk is too short: 0 bytes."));
    // 65537 * 65537 bytes wraps to 131073 in 32 bits.
    all("vfmt_over_4gib",
        cat({sig, vfmt_chunk(65537, 65537, 1, 0x0103, 1), regular_grid_chunk(), vend_chunk()}),
        fatal("odq_handle_VFMT_chunk",
              "The volume's byte size exceeds the 4 GiB limit of the format."));
    // A large volume's voxels, then a small format: a reader must not describe the small one
    // after decoding the large one.
    all("vfmt_after_data",
        cat({sig, vfmt_chunk(64, 64, 1, 0x0103, 1), regular_grid_chunk(),
             chunk("DATA", lz4_literals(filled(4096))), vfmt_chunk(1, 1, 1, 0x0103, 1),
             vend_chunk()}),
        fatal("odq_handle_VFMT_chunk", "A VFMT chunk after the DATA chunk is not allowed."));

    described(
        "grid_13_bytes",
        cat({sig, vfmt_chunk(1, 1, 1, 0x0103, 1), chunk("GRID", bytes(13, 0)), data, vend_chunk()}),
        fatal("odq_handle_GRID_chunk", "The GRID chunk is too short: 13 bytes."));
    bytes regular_short = grid_payload(0, 0, 0, 0, 0, {1, 1, 1});
    regular_short.pop_back();
    described(
        "grid_regular_25_bytes",
        cat({sig, vfmt_chunk(1, 1, 1, 0x0103, 1), chunk("GRID", regular_short), data,
             vend_chunk()}),
        fatal("odq_handle_GRID_chunk", "The GRID chunk is too short for its grid: 25 bytes."));
    described(
        "grid_rectilinear_one_size_short",
        cat({sig, vfmt_chunk(2, 3, 4, 0x0103, 1),
             chunk("GRID", grid_payload(1, 0, 0, 0, 0, std::vector<float>(8, 1.0f))),
             chunk("DATA", lz4_literals(filled(24))), vend_chunk()}),
        fatal("odq_handle_GRID_chunk", "The GRID chunk is too short for its grid: 46 bytes."));
    // 4 * (2^30 + 1 + 1) is 8 in 32 bits: two sizes would look like enough.
    const outcome wraps = fatal("odq_handle_GRID_chunk",
                                "The GRID chunk is too short for its grid: 22 bytes.");
    files.push_back({"grid_rectilinear_count_wraps",
                     cat({sig, vfmt_chunk(1u << 30, 1, 1, 0x0103, 1),
                          chunk("GRID", grid_payload(1, 0, 0, 0, 0, {1, 1})), vend_chunk()}),
                     wraps, wraps, fatal("odq_read_voxels_to", k_no_data)});
    described("text_empty", cat({head, data, chunk("TEXT", {}), vend_chunk()}),
              fatal("odq_handle_TEXT_chunk", "The TEXT chunk is empty."));

    // Size fields far past the end of a small file.
    all("data_size_past_end",
        cat({head, chunk("DATA", lz4_literals({0x2A}), 0xFFFFFFF0), vend_chunk()}), read_failed);
    all("grid_size_past_end",
        cat({sig, vfmt_chunk(1, 1, 1, 0x0103, 1),
             chunk("GRID", grid_payload(0, 0, 0, 0, 0, {1, 1, 1}), 0xFFFFFFF0), data,
             vend_chunk()}),
        read_failed);
    // Passing over moves 0x90000004 bytes, past 2 GiB and past the end of the file.
    all("unknown_size_past_2gib", cat({head, data, chunk("SKIP", {}, 0x90000000), vend_chunk()}),
        read_failed);

    // Payloads that decode to another length than the format describes.
    voxel_data(
        "lz4_decodes_short",
        cat({sig, vfmt_chunk(4, 1, 1, 0x0103, 1), regular_grid_chunk(),
             chunk("DATA", lz4_literals({1, 2})), vend_chunk()}),
        fatal("odq_decompress_lz4", "Decompression failed. The returned number of bytes is 2."));
    voxel_data(
        "lz4_decodes_long", cat({head, chunk("DATA", lz4_literals(filled(16))), vend_chunk()}),
        fatal("odq_decompress_lz4", "Decompression failed. The returned number of bytes is -3."));
    voxel_data("lzma_decodes_short",
               cat({sig, vfmt_chunk(8, 1, 1, 0x0103, 0), regular_grid_chunk(),
                    chunk("DATA", lzma2_stored(filled(4))), vend_chunk()}),
               fatal("odq_decompress_lzma",
                     "Decompression failed. The original data size should be 8. However, the "
                     "decompressed size was 4."));
    voxel_data("lzma_decodes_long",
               cat({sig, vfmt_chunk(4, 1, 1, 0x0103, 0), regular_grid_chunk(),
                    chunk("DATA", lzma2_stored(filled(8))), vend_chunk()}),
               {1, LOG_ERROR, "print_lzma_decompression_error",
                "Decompression failed: Compressed file is truncated or otherwise corrupt (error "
                "code 10)\n"});
    // Without a format the voxel data has room for 0 bytes.
    voxel_data("data_without_vfmt",
               cat({sig, regular_grid_chunk(), chunk("DATA", lzma2_stored({0x2A})), vend_chunk()}),
               {1, LOG_ERROR, "print_lzma_decompression_error",
                "Decompression failed: Compressed file is truncated or otherwise corrupt (error "
                "code 10)\n"});
    return files;
}

std::string escaped(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\\') out += "\\\\";
        else out += c;
    }
    return out;
}

std::string manifest_fields(const outcome &o) {
    if (o.level < 0) return std::to_string(o.status) + "\t-\t-\t-";
    return std::to_string(o.status) + "\t" + level_name(o.level) + "\t" + o.func + "\t" +
           escaped(o.msg);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    mkdir(dir.c_str(), 0777);
    std::string manifest =
        "# Hostile files and what each reader does with them (written by "
        "odq_make_hostile_files).\n"
        "# file\todq_read_odq: status level function message\todq_read_info: ...\t"
        "odq_read_voxels_to: ...\n";
    for (const hostile_file &f : hostile_files()) {
        std::string name = f.name + ".odq";
        if (!write_file(dir + "/" + name, f.data)) {
            std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name.c_str());
            return 1;
        }
        manifest += name + "\t" + manifest_fields(f.full) + "\t" + manifest_fields(f.info) +
                    "\t" + manifest_fields(f.voxels) + "\n";
    }
    bytes text(manifest.begin(), manifest.end());
    if (!write_file(dir + "/expected.txt", text)) {
        std::fprintf(stderr, "cannot write %s/expected.txt\n", dir.c_str());
        return 1;
    }
    return 0;
}
