// The voxel payload codecs: raw LZMA2 with one fixed chain, and one LZ4 HC block; and the one
// place that picks a codec and its serial or segmented path.
#include "odq.h"

#include <lz4.h>
#include <lz4hc.h>
#include <lzma.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "odq_internal.h"

namespace {

// liblzma's codes as the two directions name them; nullptr where a direction never sees one.
struct lzma_failure {
    lzma_ret ret;
    const char *encoding;
    const char *decoding;
};

constexpr lzma_failure k_lzma_failures[] = {
    {LZMA_UNSUPPORTED_CHECK, "Specified integrity check is not supported", nullptr},
    {LZMA_MEM_ERROR, "Memory allocation failed", "Memory allocation failed"},
    {LZMA_FORMAT_ERROR, nullptr, "The input is not in the .xz format"},
    {LZMA_OPTIONS_ERROR, "Specified preset is not supported", "Unsupported compression options"},
    {LZMA_DATA_ERROR, "File size limits exceeded", "Compressed file is corrupt"},
    {LZMA_BUF_ERROR, nullptr, "Compressed file is truncated or otherwise corrupt"},
};

const char *lzma_failure_text(lzma_ret ret, bool decoding) {
    for (const lzma_failure &f : k_lzma_failures) {
        const char *text = decoding ? f.decoding : f.encoding;
        if (f.ret == ret && text) return text;
    }
    return "Unknown error, possibly a bug";
}

void print_lzma_compression_error(lzma_ret ret) {
    ODQ_FAIL(LOG_ERROR, "print_lzma_compression_error", "Compression failed: %s (error code %u)\n",
             lzma_failure_text(ret, false), unsigned(ret));
}

void print_lzma_decompression_error(lzma_ret ret) {
    ODQ_FAIL(LOG_ERROR, "print_lzma_decompression_error",
             "Decompression failed: %s (error code %u)\n", lzma_failure_text(ret, true),
             unsigned(ret));
}

lzma_options_lzma default_lzma_options() {
    lzma_options_lzma options{};
    options.dict_size = 0x800000;
    options.preset_dict = nullptr;
    options.preset_dict_size = 0;
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    options.mode = LZMA_MODE_NORMAL;
    options.nice_len = 64;
    options.mf = LZMA_MF_BT4;
    options.depth = 0;
    return options;
}

}  // namespace

lzma_filter *get_lzma_default_filters(void) {
    // Several threads may compress at once; a function-local static is filled exactly once.
    static lzma_options_lzma options = default_lzma_options();
    static lzma_filter filters[LZMA_FILTERS_MAX + 1] = {{LZMA_FILTER_LZMA2, &options},
                                                        {LZMA_VLI_UNKNOWN, nullptr}};
    return filters;
}

namespace {

// One raw LZMA2 encoding of the voxels with the default chain into out[0..capacity).
lzma_ret encode_lzma(const odq_instance *inst, uint8_t *out, size_t *out_pos, size_t capacity) {
    return lzma_raw_buffer_encode(get_lzma_default_filters(), nullptr, inst->source_voxels,
                                  inst->voxels_nbytes, out, out_pos, capacity);
}

// Reports a failed LZMA2 encoding, or gives the payload length.
uint32_t lzma_payload_size(lzma_ret ret, size_t out_pos) {
    if (ret != LZMA_OK) print_lzma_compression_error(ret);
    ODQ_REPORT_IF(out_pos > UINT32_MAX, odq::k_lzma_too_large);
    return uint32_t(out_pos);
}

// The voxels as LZ4 input: sizes past INT_MAX are no valid input and give -1.
int lz4_source_size(const odq_instance *inst) {
    return inst->voxels_nbytes > INT_MAX ? -1 : int(inst->voxels_nbytes);
}

// LZ4_compressBound of the voxels; 0 when LZ4 cannot take them.
int lz4_bound(const odq_instance *inst) {
    int src_size = lz4_source_size(inst);
    return src_size < 0 ? 0 : LZ4_compressBound(src_size);
}

// One LZ4 HC block of the voxels into dst[0..capacity); 0 when it does not fit or LZ4 cannot
// take the input.
int encode_lz4(const odq_instance *inst, uint8_t *dst, int capacity) {
    int src_size = lz4_source_size(inst);
    if (src_size < 0) return 0;
    return LZ4_compress_HC(reinterpret_cast<const char *>(inst->source_voxels),
                           reinterpret_cast<char *>(dst), src_size, capacity, odq::k_lz4_level);
}

// The largest payload the instance's codec can make of voxels_nbytes bytes.
size_t payload_bound(const odq_instance *inst) {
    if (inst->compression == ODQ_COMPRESSION_LZ4) {
        // No bound past LZ4's input limit: the encoder then fails with the LZ4 report.
        int bound = lz4_bound(inst);
        return bound > 0 ? size_t(bound) : inst->voxels_nbytes;
    }
    return lzma_stream_buffer_bound(inst->voxels_nbytes);
}

// Ends the codec on every way out, a failure's unwind included.
struct lzma_coder {
    lzma_stream stream = LZMA_STREAM_INIT;
    ~lzma_coder() { lzma_end(&stream); }
};

// encode_lzma with the input fed a chunk at a time, so that the progress can be told; liblzma
// gives the same bytes however its input arrives, and the outcomes are encode_lzma's.
lzma_ret encode_lzma_reporting(const odq_instance *inst, uint8_t *out, size_t *out_pos,
                               size_t capacity, odq::progress &report) {
    lzma_coder c;
    lzma_ret ret = lzma_raw_encoder(&c.stream, get_lzma_default_filters());
    if (ret != LZMA_OK) return ret;
    const size_t n = inst->voxels_nbytes;
    c.stream.next_in = inst->source_voxels;
    c.stream.next_out = out;
    c.stream.avail_out = capacity;
    for (;;) {
        size_t fed = size_t(c.stream.total_in) + c.stream.avail_in;
        if (c.stream.avail_in == 0 && fed < n) {
            c.stream.avail_in = std::min(odq::k_progress_chunk, n - fed);
            fed += c.stream.avail_in;
        }
        ret = lzma_code(&c.stream, fed == n ? LZMA_FINISH : LZMA_RUN);
        report.to(c.stream.total_in);
        if (ret == LZMA_STREAM_END) {
            *out_pos = size_t(c.stream.total_out);
            return LZMA_OK;
        }
        // A full buffer is what lzma_raw_buffer_encode calls too small.
        if (ret != LZMA_OK) return ret;
        if (c.stream.avail_out == 0) return LZMA_BUF_ERROR;
    }
}

// The writer's serial encode: one codec call into a buffer of the codec's bound, so that
// incompressible data is encoded once, not once into voxels_nbytes bytes and again after
// growing; pages the payload does not reach are never touched, so the larger block costs no
// memory. The bytes and the reports are those of odq_compress_lzma and odq_compress_lz4.
odq::heap_bytes encode_serial(odq_instance *inst, uint32_t *size, odq::progress &report) {
    size_t capacity = payload_bound(inst);
    odq::heap_bytes buffer(odq::allocate_large(capacity, false));
    ODQ_REPORT_IF(!buffer, odq::k_write_no_memory);
    if (inst->compression == ODQ_COMPRESSION_LZ4) {
        int result = encode_lz4(inst, buffer.get(), capacity > INT_MAX ? INT_MAX : int(capacity));
        ODQ_REPORT_IF(result <= 0, odq::k_lz4_failed);
        *size = uint32_t(result);
    } else {
        size_t out_pos = 0;
        lzma_ret ret = report.on()
                           ? encode_lzma_reporting(inst, buffer.get(), &out_pos, capacity, report)
                           : encode_lzma(inst, buffer.get(), &out_pos, capacity);
        *size = lzma_payload_size(ret, out_pos);
    }
    return buffer;
}

// lzma_raw_buffer_decode fed a chunk of output at a time, so that the progress can be told,
// with the same outcomes: the decoder's state at each byte does not depend on where its
// output stops.
lzma_ret decode_lzma_reporting(const uint8_t *payload, uint32_t size, uint8_t *dst, size_t nbytes,
                               size_t *out_pos, odq::progress &report) {
    lzma_coder c;
    lzma_ret ret = lzma_raw_decoder(&c.stream, get_lzma_default_filters());
    if (ret != LZMA_OK) return ret;
    c.stream.next_in = payload;
    c.stream.avail_in = size;
    c.stream.next_out = dst;
    for (;;) {
        size_t room = std::min(odq::k_progress_chunk, nbytes - size_t(c.stream.total_out));
        size_t in_before = c.stream.avail_in;
        c.stream.avail_out = room;
        ret = lzma_code(&c.stream, LZMA_RUN);
        report.to(c.stream.total_out);
        *out_pos = size_t(c.stream.total_out);
        if (ret == LZMA_STREAM_END) return LZMA_OK;
        if (ret != LZMA_OK) return ret;
        if (*out_pos == nbytes) {
            // Full, and not at the end: more output means the buffer was too small, none
            // means the input is cut short.
            if (c.stream.avail_in != 0) return LZMA_BUF_ERROR;
            uint8_t one;
            c.stream.next_out = &one;
            c.stream.avail_out = 1;
            lzma_ret probe = lzma_code(&c.stream, LZMA_RUN);
            (void)probe;  // the byte tells, whatever the code says
            return c.stream.avail_out == 0 ? LZMA_BUF_ERROR : LZMA_DATA_ERROR;
        }
        // No step forward with room left: the input ran out.
        if (c.stream.avail_out == room && c.stream.avail_in == in_before) return LZMA_DATA_ERROR;
    }
}

void decode_lzma(odq_instance *inst, const uint8_t *payload, uint32_t size, uint8_t *dst,
                 odq::progress &report) {
    size_t in_pos = 0, out_pos = 0;
    lzma_ret ret =
        report.on() && inst->voxels_nbytes > 0
            ? decode_lzma_reporting(payload, size, dst, inst->voxels_nbytes, &out_pos, report)
            : lzma_raw_buffer_decode(get_lzma_default_filters(), nullptr, payload, &in_pos, size,
                                     dst, &out_pos, inst->voxels_nbytes);
    if (ret != LZMA_OK) print_lzma_decompression_error(ret);
    ODQ_FAIL_IF(out_pos != inst->voxels_nbytes, "odq_decompress_lzma",
                "Decompression failed. The original data size should be %u. However, the "
                "decompressed size was %u.",
                inst->voxels_nbytes, unsigned(out_pos));
}

void decode_lz4(odq_instance *inst, const uint8_t *payload, int32_t size, uint8_t *dst) {
    // A capacity or payload past INT_MAX cannot be one LZ4 block: report it as malformed.
    int result = -1;
    if (size >= 0 && inst->voxels_nbytes <= INT_MAX)
        result = LZ4_decompress_safe(reinterpret_cast<const char *>(payload),
                                     reinterpret_cast<char *>(dst), size, int(inst->voxels_nbytes));
    ODQ_FAIL_IF(result < 0 || uint32_t(result) != inst->voxels_nbytes, "odq_decompress_lz4",
                "Decompression failed. The returned number of bytes is %d.", result);
}

// Decodes the payload from its start and stops at the range's end, giving the serial
// decoder's reports for what goes wrong on the way.
void decode_lzma_prefix(odq_instance *inst, const uint8_t *payload, uint32_t size, size_t lo,
                        size_t hi, uint8_t *dst, odq::progress &report) {
    lzma_coder d;
    report.start(hi);
    lzma_ret ret = lzma_raw_decoder(&d.stream, get_lzma_default_filters());
    if (ret == LZMA_OK) {
        d.stream.next_in = payload;
        d.stream.avail_in = size;
        ret = odq::lzma_decode_span(&d.stream, lo, dst, hi - lo, report.on() ? &report : nullptr);
    }
    if (ret != LZMA_OK && ret != LZMA_STREAM_END) print_lzma_decompression_error(ret);
    ODQ_FAIL_IF(ret == LZMA_STREAM_END, "odq_decompress_lzma",
                "Decompression failed. The original data size should be %u. However, the "
                "decompressed size was %u.",
                inst->voxels_nbytes, unsigned(d.stream.total_out));
}

[[noreturn]] void report_lz4_failure(int result) {
    ODQ_FAIL(LOG_FATAL, "odq_decompress_lz4",
             "Decompression failed. The returned number of bytes is %d.", result);
}

// From the block's start into one scratch block up to the range's end: the way of a block
// the plan cannot read, whose report then comes from the decoder. The scratch starts zeroed,
// as the whole reader's voxels do: liblz4 decodes a match of offset 0 without a report and
// may leave bytes of it unwritten, which must not carry stale heap into the caller's slab.
void decode_lz4_prefix(const uint8_t *payload, int32_t size, size_t lo, size_t hi, uint8_t *dst,
                       odq::progress &report) {
    report.start(hi);
    odq::heap_bytes scratch(odq::allocate_large(hi, true));
    ODQ_REPORT_IF(!scratch, odq::k_alloc_failed);
    int result = LZ4_decompress_safe_partial(reinterpret_cast<const char *>(payload),
                                             reinterpret_cast<char *>(scratch.get()), size, int(hi),
                                             int(hi));
    if (result < 0 || size_t(result) != hi) report_lz4_failure(result);
    std::memcpy(dst, scratch.get() + lo, hi - lo);
}

// LZ4 matches reach at most this far back.
constexpr size_t k_lz4_history = 65536;

// Decodes output [from.out, to) into out, starting at block offset from.in, with the
// history_size bytes of output just before from.out at history; reports a block that does
// not give them.
void decode_lz4_piece(const uint8_t *payload, int32_t size, odq::lz4_point from, size_t to,
                      uint8_t *out, const uint8_t *history, size_t history_size) {
    int want = int(to - from.out);
    int got = LZ4_decompress_safe_partial_usingDict(
        reinterpret_cast<const char *>(payload + from.in), reinterpret_cast<char *>(out),
        size - int(from.in), want, want, reinterpret_cast<const char *>(history),
        int(history_size));
    if (got != want) report_lz4_failure(got < 0 ? got : int(from.out) + got);
}

// Decodes from the latest point before the range that needs nothing earlier, piece by piece
// in a window that keeps the last 64 KiB of output before each piece, so that no scratch
// grows with the distance to the range; from the first sequence in the range on, straight
// into dst.
void decode_lz4_slab(odq_instance *inst, const uint8_t *payload, int32_t size, size_t lo, size_t hi,
                     uint8_t *dst, odq::progress &report) {
    // Past INT_MAX neither the payload nor the voxels can be one LZ4 block.
    if (size < 0 || inst->voxels_nbytes > INT_MAX) report_lz4_failure(-1);
    odq::lz4_plan plan{};
    if (!odq::plan_lz4_slab(payload, size_t(size), lo, hi, odq::segment_size(inst), &plan)) {
        decode_lz4_prefix(payload, size, lo, hi, dst, report);
        return;
    }
    report.start(hi - plan.start.out);
    // Where the window's pieces end: each planned point, then the first sequence in the
    // range, or the range's end when no sequence starts in it.
    size_t pieces = plan.count + 1;
    auto piece_end = [&](size_t i) {
        return i < plan.count ? plan.points[i].out : plan.has_final ? plan.final.out : hi;
    };
    size_t largest = 0;
    for (size_t i = 0, at = plan.start.out; i < pieces; at = piece_end(i++))
        largest = std::max(largest, piece_end(i) - at);
    // History is what a match can reach, and never more than there is output before.
    size_t history = std::min(k_lz4_history, piece_end(plan.count) - plan.start.out);
    odq::heap_bytes window(odq::allocate_large(history + largest + 1, true));
    ODQ_REPORT_IF(!window, odq::k_alloc_failed);
    uint8_t *piece = window.get() + history;
    size_t kept = 0;
    odq::lz4_point at = plan.start;
    for (size_t i = 0; i < pieces; ++i) {
        size_t end = piece_end(i);
        size_t n = end - at.out;
        if (n > 0) decode_lz4_piece(payload, size, at, end, piece, piece - kept, kept);
        size_t b = std::max(at.out, lo), e = std::min(end, hi);
        if (b < e) std::memcpy(dst + (b - lo), piece + (b - at.out), e - b);
        size_t keep = std::min(history, kept + n);
        std::memmove(piece - keep, piece + n - keep, keep);
        kept = keep;
        if (i < plan.count) at = plan.points[i];
        report.to(end - plan.start.out);
    }
    if (plan.has_final)
        decode_lz4_piece(payload, size, plan.final, hi, dst + (plan.final.out - lo), piece - kept,
                         kept);
}

lzma_ret run_lzma(lzma_stream *stream, const uint8_t *in, uint32_t in_size, uint8_t *out,
                  uint32_t out_size) {
    stream->next_in = in;
    stream->avail_in = in_size;
    stream->next_out = out;
    stream->avail_out = out_size;
    return lzma_code(stream, LZMA_FINISH);
}

}  // namespace

void odq_compress_lzma(odq_instance *inst, uint8_t **buffer, uint32_t *out_size) {
    odq::guarded([&] {
        size_t out_pos = 0;
        lzma_ret ret = encode_lzma(inst, *buffer, &out_pos, inst->voxels_nbytes);
        if (ret == LZMA_BUF_ERROR) {
            // The .xz stream bound covers every raw LZMA2 encoding of that many bytes.
            size_t capacity = lzma_stream_buffer_bound(inst->voxels_nbytes);
            // Without memory the caller's buffer stays theirs, and the encoder fails on it.
            auto *grown = static_cast<uint8_t *>(std::realloc(*buffer, capacity));
            if (grown) *buffer = grown;
            ret = encode_lzma(inst, *buffer, &out_pos, grown ? capacity : 0);
        }
        *out_size = lzma_payload_size(ret, out_pos);
    });
}

void odq_decompress_lzma(odq_instance *inst, const uint8_t *payload, uint32_t payload_size) {
    odq::guarded([&] {
        odq::progress none;
        decode_lzma(inst, payload, payload_size, inst->voxels, none);
    });
}

void odq_compress_lz4(odq_instance *inst, uint8_t **buffer, uint32_t *out_size) {
    odq::guarded([&] {
        int result = encode_lz4(inst, *buffer, lz4_source_size(inst));
        if (result == 0) {
            int bound = lz4_bound(inst);
            ODQ_REPORT_IF(bound <= 0, odq::k_lz4_failed);
            auto *grown = static_cast<uint8_t *>(std::realloc(*buffer, size_t(bound)));
            ODQ_REPORT_IF(!grown, odq::k_lz4_no_memory);
            *buffer = grown;
            result = encode_lz4(inst, *buffer, bound);
        }
        ODQ_REPORT_IF(result <= 0, odq::k_lz4_failed);
        *out_size = uint32_t(result);
    });
}

void odq_decompress_lz4(odq_instance *inst, const uint8_t *payload, int32_t payload_size) {
    odq::guarded([&] { decode_lz4(inst, payload, payload_size, inst->voxels); });
}

lzma_ret run_lzma_compression(lzma_stream *stream, const uint8_t *in, uint32_t in_size,
                              uint8_t *out, uint32_t out_size) {
    return run_lzma(stream, in, in_size, out, out_size);
}

lzma_ret run_lzma_decompression(lzma_stream *stream, const uint8_t *in, uint32_t in_size,
                                uint8_t *out, uint32_t out_size) {
    return run_lzma(stream, in, in_size, out, out_size);
}

odq::heap_bytes odq::encode_payload(odq_instance *inst, uint32_t *size, progress &report) {
    report.start(inst->voxels_nbytes);
    if (inst->threads != 1) {
        heap_bytes payload;
        size_t n = 0;
        int error = 0;
        switch (encode_segmented(inst, &payload, &n, &error, report.on() ? &report : nullptr)) {
            case segmented::done:
                if (inst->compression == ODQ_COMPRESSION_LZ4)
                    ODQ_REPORT_IF(n > INT_MAX, k_lz4_failed);
                else
                    ODQ_REPORT_IF(n > UINT32_MAX, k_lzma_too_large);
                *size = uint32_t(n);
                report.finish();
                return payload;
            case segmented::failed:
                if (inst->compression != ODQ_COMPRESSION_LZ4) {
                    print_lzma_compression_error(lzma_ret(error));
                } else {
                    ODQ_REPORT_IF(error == k_lz4_error_no_memory, k_lz4_no_memory);
                    ODQ_REPORT_IF(true, k_lz4_failed);
                }
                break;
            case segmented::declined:
                break;
        }
    }
    heap_bytes payload = encode_serial(inst, size, report);
    report.finish();
    return payload;
}

void odq::decode_payload(odq_instance *inst, const uint8_t *payload, uint32_t size, uint8_t *dst,
                         progress &report) {
    if (!is_known_codec(inst->compression)) return;
    report.start(inst->voxels_nbytes);
    progress *pieces_report = report.on() ? &report : nullptr;
    switch (inst->compression) {
        case ODQ_COMPRESSION_LZ4:
            // What the pieces cannot vouch for, the one-call decoder judges, and it reports.
            if (inst->threads == 1 ||
                decode_lz4_pieces(inst, payload, size, dst, pieces_report) != segmented::done)
                decode_lz4(inst, payload, int32_t(size), dst);
            break;
        case ODQ_COMPRESSION_LZMA:
            // Whatever a piece stumbled on, the serial decoder gives the report, or the voxels.
            if (inst->threads == 1 ||
                decode_lzma_pieces(inst, payload, size, 0, inst->voxels_nbytes, dst,
                                   pieces_report) != segmented::done)
                decode_lzma(inst, payload, size, dst, report);
            break;
    }
    report.finish();
}

void odq::decode_slab(odq_instance *inst, const uint8_t *payload, uint32_t size, size_t lo,
                      size_t hi, uint8_t *dst, progress &report) {
    // The whole volume is checked as a whole read checks it: every byte, and the stream's end.
    if (lo == 0 && hi == inst->voxels_nbytes) {
        decode_payload(inst, payload, size, dst, report);
        return;
    }
    switch (inst->compression) {
        case ODQ_COMPRESSION_LZ4:
            decode_lz4_slab(inst, payload, int32_t(size), lo, hi, dst, report);
            break;
        case ODQ_COMPRESSION_LZMA:
            // Pieces cover a slab at any thread setting; one worker decodes them in turn.
            if (decode_lzma_pieces(inst, payload, size, lo, hi, dst,
                                   report.on() ? &report : nullptr) != segmented::done)
                decode_lzma_prefix(inst, payload, size, lo, hi, dst, report);
            break;
        default:
            return;
    }
    report.finish();
}
