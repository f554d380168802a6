// Arbitrary bytes into the command-line tool's own chunk walk (walk_chunks) and its LZMA2
// header scan (scan_lzma2), which must never fault on any input. Asserts that every recorded
// chunk lies inside the buffer in file order, that what the walk reports about the end, the
// trailing bytes and the DATA payload is inside the buffer, that the LZMA2 scan stops inside
// its input, and that a file the walk calls sound is one odq_read_info reads without a
// failure.
#include <cstdint>
#include <cstring>

#include "chunk_mutator.h"
#include "chunk_walk.h"
#include "harness.h"
#include "odq.h"

namespace {

using odq_fuzz::finding;

void check_walk(const odqcli::walk_report &r, const uint8_t *data, size_t size) {
    if (r.file_size != size)
        finding("file size %llu for %zu bytes", (unsigned long long)r.file_size, size);
    if (r.chunks.size() > odqcli::k_max_chunks || r.chunks.size() > r.chunk_count)
        finding("%zu chunks kept of %llu", r.chunks.size(), (unsigned long long)r.chunk_count);
    uint64_t next = 12;
    for (const odqcli::chunk_record &c : r.chunks) {
        if (c.offset != next)
            finding("chunk at %llu, expected at %llu", (unsigned long long)c.offset,
                    (unsigned long long)next);
        uint64_t payload = c.is("VEND") ? 0 : c.size;
        if (c.complete != (c.offset + 12 + payload <= size))
            finding("chunk at %llu: complete flag", (unsigned long long)c.offset);
        if (c.code_text().size() != 4) finding("code text");
        next = c.offset + 12 + payload;
    }
    if (r.ended) {
        const odqcli::chunk_record &last = r.chunks.back();
        if (!last.is("VEND") || r.trailing_nbytes != size - (last.offset + 12))
            finding("end of the walk does not match its VEND chunk");
    }
    const odqcli::walk_volume &v = r.volume;
    if (v.have_data && (v.data_offset < 20 || v.data_offset + v.data_size + 4 > size))
        finding("DATA payload at %llu (%u bytes) is outside the file",
                (unsigned long long)v.data_offset, v.data_size);
    if (v.have_data) {
        odqcli::lzma2_scan s = odqcli::scan_lzma2(data + v.data_offset, v.data_size);
        if (s.end_offset > v.data_size || (s.ok && data[v.data_offset + s.end_offset - 1] != 0))
            finding("LZMA2 scan of the DATA payload ended at %llu",
                    (unsigned long long)s.end_offset);
    }
    odqcli::lzma2_scan whole = odqcli::scan_lzma2(data, size);
    if (whole.end_offset > size ||
        (whole.ok && (whole.end_offset == 0 || data[whole.end_offset - 1] != 0)))
        finding("LZMA2 scan of the input ended at %llu", (unsigned long long)whole.end_offset);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    odq_fuzz::init_harness();
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed) {
    return odq_fuzz::mutate_chunks(data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    odqcli::walk_report report = odqcli::walk_chunks(data, size);
    check_walk(report, data, size);
    if (!report.sound()) return 0;
    // What the tool calls sound, the library must describe without a failure.
    FILE *f = odq_fuzz::open_input(data, size);
    odq_fuzz::session_result r = odq_fuzz::run_session([&] {
        odq_instance *inst = odq_create_reader();
        odq_set_io(inst, f);
        odq_read_info(inst);
        odq_destroy(&inst);
    });
    if (!r.completed)
        finding("the walk calls the file sound, odq_read_info fails: %s", r.error.text);
    return 0;
}
