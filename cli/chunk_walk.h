// A read-only walk over the bytes of a volume file and over the LZMA2 chunks of a voxel
// payload. Both are pure functions of their input: they never end the process, never call
// the library's readers and bound every step by the buffer, so damaged or hostile bytes
// yield a report, not a fault.
#ifndef ODQ_CLI_CHUNK_WALK_H
#define ODQ_CLI_CHUNK_WALK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace odqcli {

struct chunk_record {
    uint64_t offset = 0;  // of the chunk's size field
    uint32_t size = 0;    // payload bytes, as the size field says
    uint8_t code[4] = {0, 0, 0, 0};
    bool complete = false;  // frame, payload and crc lie inside the buffer
    uint32_t stored_crc = 0;
    uint32_t computed_crc = 0;

    bool crc_ok() const { return complete && stored_crc == computed_crc; }
    bool is(const char *four) const;
    // The code with bytes outside printable ASCII shown as '?'.
    std::string code_text() const;
};

// What the format and grid chunks say (the last of each kind, as the readers keep).
struct walk_volume {
    bool have_vfmt = false;
    uint8_t version_major = 0, version_minor = 0;
    uint32_t resolution[3] = {0, 0, 0};
    uint16_t primitive = 0;
    uint8_t extra = 0;
    uint8_t compression = 0;
    bool have_grid = false;
    uint8_t grid_type = 0;
    bool have_data = false;
    uint64_t data_offset = 0;  // of the DATA payload's first byte
    uint32_t data_size = 0;
};

struct walk_report {
    uint64_t file_size = 0;
    bool signature_ok = false;
    std::vector<chunk_record> chunks;   // at most k_max_chunks, in file order
    uint64_t chunk_count = 0;           // every chunk seen, kept or not
    bool ended = false;                 // a VEND chunk closed the file
    uint64_t trailing_nbytes = 0;       // bytes after VEND, which no reader reads
    std::vector<std::string> problems;  // what makes the file unsound
    std::vector<std::string> notes;     // harmless oddities
    walk_volume volume;

    bool sound() const { return problems.empty(); }
};

constexpr size_t k_max_chunks = 100000;

// Walks the chunks of a whole file held in data[0..size).
walk_report walk_chunks(const uint8_t *data, size_t size);

// Dictionary resets in a raw LZMA2 stream, told by its chunk headers. Every reset after the
// first starts an independent segment.
struct lzma2_scan {
    bool ok = false;  // every chunk header is well formed and in bounds, end marker seen
    uint64_t chunks = 0;
    uint64_t dict_resets = 0;
    uint64_t unpacked_nbytes = 0;
    uint64_t end_offset = 0;  // offset just past the end marker (or where the scan stopped)
    std::string error;        // why the scan stopped, when !ok
};

lzma2_scan scan_lzma2(const uint8_t *data, size_t size);

}  // namespace odqcli

#endif  // ODQ_CLI_CHUNK_WALK_H
