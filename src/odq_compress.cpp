// The voxel payload codecs: raw LZMA2 with one fixed chain, and one LZ4 HC block.
#include "odq.h"

#include <lz4.h>
#include <lz4hc.h>
#include <lzma.h>

#include <climits>
#include <cstdlib>
#include <mutex>

#include "odq_internal.h"

namespace {

constexpr int k_lz4_level = 3;

void print_lzma_compression_error(lzma_ret ret) {
    const char *text;
    switch (ret) {
        case LZMA_UNSUPPORTED_CHECK: text = "Specified integrity check is not supported"; break;
        case LZMA_MEM_ERROR: text = "Memory allocation failed"; break;
        case LZMA_OPTIONS_ERROR: text = "Specified preset is not supported"; break;
        case LZMA_DATA_ERROR: text = "File size limits exceeded"; break;
        default: text = "Unknown error, possibly a bug"; break;
    }
    ODQ_FAIL(LOG_ERROR, "print_lzma_compression_error", "Compression failed: %s (error code %u)\n",
             text, unsigned(ret));
}

void print_lzma_decompression_error(lzma_ret ret) {
    const char *text;
    switch (ret) {
        case LZMA_MEM_ERROR: text = "Memory allocation failed"; break;
        case LZMA_FORMAT_ERROR: text = "The input is not in the .xz format"; break;
        case LZMA_OPTIONS_ERROR: text = "Unsupported compression options"; break;
        case LZMA_DATA_ERROR: text = "Compressed file is corrupt"; break;
        case LZMA_BUF_ERROR: text = "Compressed file is truncated or otherwise corrupt"; break;
        default: text = "Unknown error, possibly a bug"; break;
    }
    ODQ_FAIL(LOG_ERROR, "print_lzma_decompression_error",
             "Decompression failed: %s (error code %u)\n", text, unsigned(ret));
}

}  // namespace

lzma_filter *get_lzma_default_filters(void) {
    static lzma_options_lzma options;
    static lzma_filter filters[LZMA_FILTERS_MAX + 1];
    static bool initialized = false;
    static std::once_flag once;
    // Several threads may compress at once; the chain is filled exactly once.
    std::call_once(once, [] {
        options = lzma_options_lzma{};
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
        filters[0].id = LZMA_FILTER_LZMA2;
        filters[0].options = &options;
        filters[1].id = LZMA_VLI_UNKNOWN;
        filters[1].options = nullptr;
        initialized = true;
    });
    (void)initialized;
    return filters;
}

void odq_compress_lzma(odq_instance *inst, uint8_t **buffer, uint32_t *out_size) {
    const lzma_filter *filters = get_lzma_default_filters();
    size_t out_pos = 0;
    lzma_ret ret = lzma_raw_buffer_encode(filters, nullptr, inst->source_voxels,
                                          inst->voxels_nbytes, *buffer, &out_pos,
                                          inst->voxels_nbytes);
    if (ret == LZMA_BUF_ERROR) {
        // The .xz stream bound covers every raw LZMA2 encoding of that many bytes.
        size_t capacity = lzma_stream_buffer_bound(inst->voxels_nbytes);
        *buffer = static_cast<uint8_t *>(std::realloc(*buffer, capacity));
        ret = lzma_raw_buffer_encode(filters, nullptr, inst->source_voxels, inst->voxels_nbytes,
                                     *buffer, &out_pos, *buffer ? capacity : 0);
    }
    if (ret != LZMA_OK) print_lzma_compression_error(ret);
    ODQ_FAIL_IF(out_pos > UINT32_MAX, "odq_compress_lzma",
                "The compressed data does not fit in one DATA chunk.");
    *out_size = uint32_t(out_pos);
}

void odq_decompress_lzma(odq_instance *inst, const uint8_t *payload, uint32_t payload_size) {
    const lzma_filter *filters = get_lzma_default_filters();
    size_t in_pos = 0, out_pos = 0;
    lzma_ret ret = lzma_raw_buffer_decode(filters, nullptr, payload, &in_pos, payload_size,
                                          inst->voxels, &out_pos, inst->voxels_nbytes);
    if (ret != LZMA_OK) print_lzma_decompression_error(ret);
    ODQ_FAIL_IF(out_pos != inst->voxels_nbytes, "odq_decompress_lzma",
                "Decompression failed. The original data size should be %u. However, the "
                "decompressed size was %u.",
                inst->voxels_nbytes, unsigned(out_pos));
}

void odq_compress_lz4(odq_instance *inst, uint8_t **buffer, uint32_t *out_size) {
    // Sizes past INT_MAX are no valid LZ4 input; they go in as -1 and fail below.
    int src_size = inst->voxels_nbytes > INT_MAX ? -1 : int(inst->voxels_nbytes);
    const char *src = reinterpret_cast<const char *>(inst->source_voxels);
    int result = src_size < 0 ? 0
                              : LZ4_compress_HC(src, reinterpret_cast<char *>(*buffer), src_size,
                                                src_size, k_lz4_level);
    if (result == 0) {
        int bound = src_size < 0 ? 0 : LZ4_compressBound(src_size);
        ODQ_FAIL_IF(bound <= 0, "odq_compress_lz4", "LZ4 compression failed.");
        auto *grown = static_cast<uint8_t *>(std::realloc(*buffer, size_t(bound)));
        ODQ_FAIL_IF(!grown, "odq_compress_lz4", odq::k_msg_alloc);
        *buffer = grown;
        result = LZ4_compress_HC(src, reinterpret_cast<char *>(*buffer), src_size, bound,
                                 k_lz4_level);
    }
    ODQ_FAIL_IF(result <= 0, "odq_compress_lz4", "LZ4 compression failed.");
    *out_size = uint32_t(result);
}

void odq_decompress_lz4(odq_instance *inst, const uint8_t *payload, int32_t payload_size) {
    // A capacity or payload past INT_MAX cannot be one LZ4 block: report it as malformed.
    int result = -1;
    if (payload_size >= 0 && inst->voxels_nbytes <= INT_MAX)
        result = LZ4_decompress_safe(reinterpret_cast<const char *>(payload),
                                     reinterpret_cast<char *>(inst->voxels), payload_size,
                                     int(inst->voxels_nbytes));
    ODQ_FAIL_IF(result < 0 || uint32_t(result) != inst->voxels_nbytes, "odq_decompress_lz4",
                "Decompression failed. The returned number of bytes is %d.", result);
}

lzma_ret run_lzma_compression(lzma_stream *stream, const uint8_t *in, uint32_t in_size,
                              uint8_t *out, uint32_t out_size) {
    stream->next_in = in;
    stream->avail_in = in_size;
    stream->next_out = out;
    stream->avail_out = out_size;
    return lzma_code(stream, LZMA_FINISH);
}

lzma_ret run_lzma_decompression(lzma_stream *stream, const uint8_t *in, uint32_t in_size,
                                uint8_t *out, uint32_t out_size) {
    stream->next_in = in;
    stream->avail_in = in_size;
    stream->next_out = out;
    stream->avail_out = out_size;
    return lzma_code(stream, LZMA_FINISH);
}
