// The voxel payload codecs: raw LZMA2 with one fixed chain, and one LZ4 HC block.
#include "odq.h"

#include <lz4.h>
#include <lz4hc.h>
#include <lzma.h>

#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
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

namespace {

// One raw LZMA2 encoding of the voxels with the default chain into out[0..capacity).
lzma_ret encode_lzma(const odq_instance *inst, uint8_t *out, size_t *out_pos, size_t capacity) {
    return lzma_raw_buffer_encode(get_lzma_default_filters(), nullptr, inst->source_voxels,
                                  inst->voxels_nbytes, out, out_pos, capacity);
}

// Reports a failed LZMA2 encoding, or gives the payload length.
uint32_t lzma_payload_size(lzma_ret ret, size_t out_pos) {
    if (ret != LZMA_OK) print_lzma_compression_error(ret);
    ODQ_FAIL_IF(out_pos > UINT32_MAX, "odq_compress_lzma",
                "The compressed data does not fit in one DATA chunk.");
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
                           reinterpret_cast<char *>(dst), src_size, capacity, k_lz4_level);
}

}  // namespace

void odq_compress_lzma(odq_instance *inst, uint8_t **buffer, uint32_t *out_size) {
    size_t out_pos = 0;
    lzma_ret ret = encode_lzma(inst, *buffer, &out_pos, inst->voxels_nbytes);
    if (ret == LZMA_BUF_ERROR) {
        // The .xz stream bound covers every raw LZMA2 encoding of that many bytes.
        size_t capacity = lzma_stream_buffer_bound(inst->voxels_nbytes);
        *buffer = static_cast<uint8_t *>(std::realloc(*buffer, capacity));
        ret = encode_lzma(inst, *buffer, &out_pos, *buffer ? capacity : 0);
    }
    *out_size = lzma_payload_size(ret, out_pos);
}

size_t odq::payload_bound(const odq_instance *inst) {
    if (inst->compression == ODQ_COMPRESSION_LZ4) {
        // No bound past LZ4's input limit: compress_into then fails with the LZ4 report.
        int bound = lz4_bound(inst);
        return bound > 0 ? size_t(bound) : inst->voxels_nbytes;
    }
    return lzma_stream_buffer_bound(inst->voxels_nbytes);
}

void odq::compress_into(odq_instance *inst, uint8_t *buffer, size_t capacity, uint32_t *out_size) {
    if (inst->compression == ODQ_COMPRESSION_LZ4) {
        int result = encode_lz4(inst, buffer, capacity > INT_MAX ? INT_MAX : int(capacity));
        ODQ_FAIL_IF(result <= 0, "odq_compress_lz4", "LZ4 compression failed.");
        *out_size = uint32_t(result);
        return;
    }
    size_t out_pos = 0;
    lzma_ret ret = encode_lzma(inst, buffer, &out_pos, capacity);
    *out_size = lzma_payload_size(ret, out_pos);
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
    int result = encode_lz4(inst, *buffer, lz4_source_size(inst));
    if (result == 0) {
        int bound = lz4_bound(inst);
        ODQ_FAIL_IF(bound <= 0, "odq_compress_lz4", "LZ4 compression failed.");
        auto *grown = static_cast<uint8_t *>(std::realloc(*buffer, size_t(bound)));
        ODQ_FAIL_IF(!grown, "odq_compress_lz4", odq::k_msg_alloc);
        *buffer = grown;
        result = encode_lz4(inst, *buffer, bound);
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

// ---- Segmented codecs and the parallel CRC ----------------------------------------------------
//
// With threads != 1 a volume is cut into fixed-size segments that are encoded independently
// and joined into one payload that a single standard decoder call still reads: every LZMA2
// segment opens with a dictionary reset, and LZ4 matches never reach across a segment. The
// segment sizes, not the thread count, fix the bytes.

namespace {

constexpr uint32_t k_lzma_segment = 8u << 20;
constexpr uint32_t k_lz4_segment = 4u << 20;
constexpr uint32_t k_crc_piece_min = 1u << 20;
constexpr uint32_t k_crc_pieces_max = 256;

// Runs job(ctx) on `workers` threads, the calling one among them, and returns when all have
// finished. Jobs pull their work from ctx, so a thread that cannot be started only leaves its
// share to the others.
void run_workers(unsigned workers, void *(*job)(void *), void *ctx) {
    pthread_t *ids = nullptr;
    unsigned started = 0;
    if (workers > 1) ids = static_cast<pthread_t *>(std::malloc((workers - 1) * sizeof(pthread_t)));
    if (ids) {
        while (started < workers - 1 && pthread_create(&ids[started], nullptr, job, ctx) == 0)
            ++started;
    }
    job(ctx);
    for (unsigned i = 0; i < started; ++i) pthread_join(ids[i], nullptr);
    std::free(ids);
}

// One encoded segment, from its encoding until its bytes are in the payload.
struct segment {
    uint8_t *data;
    size_t size;
    int status;  // 0, or the codec's failure
    bool done;
    // LZ4 only: the first sequence's token, header length and literal count, and where the
    // last (literal-only) sequence starts with its literal count.
    uint8_t first_token;
    size_t first_head, first_lit, last_start, last_lit;
    // Where the segment's bytes go in the payload; for LZ4 also how many literals its first
    // sequence carries after merging, and those of the block's final sequence.
    size_t out_at, merged_lit, final_lit;
};

struct pipeline;
using segment_fn = void (*)(pipeline &, uint32_t index);

// Segments are encoded in any order. Whichever worker completes the next segment in order
// places it, and those after it that are done, under the lock, then copies them outside it;
// at most `window` segments are claimed but not yet placed, which bounds their buffers.
struct pipeline {
    const uint8_t *src;
    size_t src_size;
    uint32_t segment_size;
    uint32_t count;
    uint32_t window;
    segment_fn encode;  // unlocked: fills its segment
    segment_fn place;   // locked, in segment order: sets out_at, advances out_size; may set error
    segment_fn copy;    // unlocked: writes the placed segment's bytes
    segment *segments;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    uint32_t next_claim, next_place;
    int error;  // the first failure in segment order
    uint8_t *out;
    size_t out_size, out_capacity;
    size_t pending;  // LZ4: literals ending at the next segment's start, not yet placed

    size_t begin(uint32_t i) const { return size_t(i) * segment_size; }
    size_t length(uint32_t i) const {
        size_t b = begin(i);
        return src_size - b < segment_size ? src_size - b : segment_size;
    }
    // Takes n payload bytes; false when they do not fit the bound (an encoder broke it).
    bool take(segment &s, size_t n) {
        if (n > out_capacity - out_size) return false;
        s.out_at = out_size;
        out_size += n;
        return true;
    }
};

void *pipeline_worker(void *arg) {
    pipeline &p = *static_cast<pipeline *>(arg);
    pthread_mutex_lock(&p.mutex);
    for (;;) {
        while (p.error == 0 && p.next_claim < p.count && p.next_claim - p.next_place >= p.window)
            pthread_cond_wait(&p.cond, &p.mutex);
        if (p.error != 0 || p.next_claim >= p.count) break;
        uint32_t index = p.next_claim++;
        pthread_mutex_unlock(&p.mutex);
        p.encode(p, index);
        pthread_mutex_lock(&p.mutex);
        p.segments[index].done = true;
        uint32_t first = p.next_place;
        while (p.error == 0 && p.next_place < p.count && p.segments[p.next_place].done) {
            segment &s = p.segments[p.next_place];
            if (s.status != 0) {
                p.error = s.status;
                break;
            }
            p.place(p, p.next_place);
            if (p.error != 0) break;
            ++p.next_place;
        }
        uint32_t last = p.next_place;
        pthread_cond_broadcast(&p.cond);
        if (first == last) continue;
        // Placed segments have their own bytes of the payload: copying needs no lock.
        pthread_mutex_unlock(&p.mutex);
        for (uint32_t i = first; i < last; ++i) {
            p.copy(p, i);
            std::free(p.segments[i].data);
            p.segments[i].data = nullptr;
        }
        pthread_mutex_lock(&p.mutex);
    }
    pthread_mutex_unlock(&p.mutex);
    return nullptr;
}

// Encodes every segment and joins them into *buffer, which is replaced by one of `bound`
// bytes per segment: its pages are only touched where payload bytes go. Returns 0 or the
// first failure, with the payload length in *out_size.
int run_pipeline(odq_instance *inst, uint32_t segment_size, segment_fn encode, segment_fn place,
                 segment_fn copy, size_t (*bound)(size_t), int no_memory, uint8_t **buffer,
                 size_t *out_size) {
    pipeline p{};
    p.src = inst->source_voxels;
    p.src_size = inst->voxels_nbytes;
    p.segment_size = segment_size;
    p.count = uint32_t((p.src_size + segment_size - 1) / segment_size);
    p.encode = encode;
    p.place = place;
    p.copy = copy;
    for (uint32_t i = 0; i < p.count; ++i) p.out_capacity += bound(p.length(i));
    std::free(*buffer);
    *buffer = p.out = static_cast<uint8_t *>(std::malloc(p.out_capacity));
    p.segments = static_cast<segment *>(std::calloc(p.count, sizeof(segment)));
    if (!p.out || !p.segments) {
        std::free(p.segments);
        return no_memory;
    }
    unsigned workers = odq::resolve_threads(inst->threads);
    if (workers > p.count) workers = p.count;
    p.window = 2 * workers;
    pthread_mutex_init(&p.mutex, nullptr);
    pthread_cond_init(&p.cond, nullptr);
    run_workers(workers, pipeline_worker, &p);
    pthread_mutex_destroy(&p.mutex);
    pthread_cond_destroy(&p.cond);
    for (uint32_t i = 0; i < p.count; ++i) std::free(p.segments[i].data);
    std::free(p.segments);
    *out_size = p.out_size;
    return p.error;
}

size_t lzma_segment_bound(size_t n) { return lzma_stream_buffer_bound(n); }

void lzma_encode_segment(pipeline &p, uint32_t i) {
    segment &s = p.segments[i];
    size_t capacity = lzma_segment_bound(p.length(i));
    s.data = static_cast<uint8_t *>(std::malloc(capacity));
    if (!s.data) {
        s.status = LZMA_MEM_ERROR;
        return;
    }
    lzma_ret ret = lzma_raw_buffer_encode(get_lzma_default_filters(), nullptr, p.src + p.begin(i),
                                          p.length(i), s.data, &s.size, capacity);
    if (ret != LZMA_OK)
        s.status = ret;
    else if (s.size == 0 || s.data[s.size - 1] != 0x00)
        s.status = LZMA_PROG_ERROR;  // every raw stream closes with its end byte
}

// Each segment's stream goes in without its end byte, except the last one's.
size_t lzma_joined_size(const pipeline &p, uint32_t i) {
    return i + 1 < p.count ? p.segments[i].size - 1 : p.segments[i].size;
}

void lzma_place_segment(pipeline &p, uint32_t i) {
    if (!p.take(p.segments[i], lzma_joined_size(p, i))) p.error = LZMA_PROG_ERROR;
}

void lzma_copy_segment(pipeline &p, uint32_t i) {
    std::memcpy(p.out + p.segments[i].out_at, p.segments[i].data, lzma_joined_size(p, i));
}

size_t lz4_segment_bound(size_t n) { return size_t(LZ4_compressBound(int(n))); }

// Finds the first and the last sequence of an LZ4 block; false when it is not well formed.
bool parse_lz4_block(segment &s) {
    const uint8_t *c = s.data;
    size_t m = s.size, pos = 0;
    for (bool first = true;; first = false) {
        size_t start = pos;
        if (pos >= m) return false;
        uint8_t token = c[pos++];
        size_t literals = token >> 4;
        if (literals == 15) {
            uint8_t b;
            do {
                if (pos >= m) return false;
                b = c[pos++];
                literals += b;
            } while (b == 255);
        }
        if (first) {
            s.first_token = token;
            s.first_head = pos;
            s.first_lit = literals;
        }
        if (literals > m - pos) return false;
        pos += literals;
        if (pos == m) {
            s.last_start = start;
            s.last_lit = literals;
            return true;
        }
        if (m - pos < 2) return false;
        pos += 2;
        if ((token & 15) == 15) {
            uint8_t b;
            do {
                if (pos >= m) return false;
                b = c[pos++];
            } while (b == 255);
        }
    }
}

enum : int { k_lz4_failed = 1, k_lz4_no_memory = 2 };

void lz4_encode_segment(pipeline &p, uint32_t i) {
    segment &s = p.segments[i];
    int length = int(p.length(i));
    int capacity = LZ4_compressBound(length);
    s.data = static_cast<uint8_t *>(std::malloc(size_t(capacity)));
    if (!s.data) {
        s.status = k_lz4_no_memory;
        return;
    }
    int result = LZ4_compress_HC(reinterpret_cast<const char *>(p.src + p.begin(i)),
                                 reinterpret_cast<char *>(s.data), length, capacity, k_lz4_level);
    s.size = result > 0 ? size_t(result) : 0;
    if (result <= 0 || !parse_lz4_block(s)) s.status = k_lz4_failed;
}

// Bytes of a sequence header: the token and the literal length's extension bytes.
size_t lz4_head_size(size_t literals) { return literals < 15 ? 1 : 2 + (literals - 15) / 255; }

uint8_t *put_lz4_head(uint8_t *out, uint8_t match_nibble, size_t literals) {
    *out++ = uint8_t((literals < 15 ? literals : 15) << 4 | match_nibble);
    if (literals < 15) return out;
    for (literals -= 15; literals >= 255; literals -= 255) *out++ = 255;
    *out++ = uint8_t(literals);
    return out;
}

// Bytes after the first sequence's literals, up to the last sequence.
size_t lz4_middle_size(const segment &s) { return s.last_start - (s.first_head + s.first_lit); }

// A segment's closing literals are the last bytes of its input, so they are carried as a
// count and copied from the input in front of the next segment's first literals; only the
// whole block's last sequence is literal-only. A segment that is one literal-only sequence
// adds its whole input to the carried count.
void lz4_place_segment(pipeline &p, uint32_t i) {
    segment &s = p.segments[i];
    size_t n = 0;
    s.merged_lit = 0;
    if (s.last_start == 0) {
        if (s.first_lit != p.length(i)) {
            p.error = k_lz4_failed;
            return;
        }
        p.pending += s.first_lit;
    } else {
        s.merged_lit = p.pending + s.first_lit;
        n = lz4_head_size(s.merged_lit) + s.merged_lit + lz4_middle_size(s);
        p.pending = s.last_lit;
    }
    s.final_lit = i + 1 == p.count ? p.pending : 0;
    if (i + 1 == p.count) n += lz4_head_size(s.final_lit) + s.final_lit;
    if (!p.take(s, n)) p.error = k_lz4_failed;
}

void lz4_copy_segment(pipeline &p, uint32_t i) {
    const segment &s = p.segments[i];
    uint8_t *out = p.out + s.out_at;
    if (s.last_start != 0) {
        out = put_lz4_head(out, s.first_token & 15, s.merged_lit);
        size_t from = p.begin(i) + s.first_lit - s.merged_lit;
        std::memcpy(out, p.src + from, s.merged_lit);
        out += s.merged_lit;
        std::memcpy(out, s.data + s.first_head + s.first_lit, lz4_middle_size(s));
        out += lz4_middle_size(s);
    }
    if (i + 1 == p.count) {
        out = put_lz4_head(out, 0, s.final_lit);
        std::memcpy(out, p.src + p.src_size - s.final_lit, s.final_lit);
    }
}

// Scans the chunk headers of a raw LZMA2 stream and cuts it at every dictionary reset into
// pieces that decode independently. Returns the number of pieces (filling `pieces` when
// given), or 0 when the headers do not add up to exactly `expected` bytes followed by the end
// byte; the serial decoder then has the last word.
struct lzma_piece {
    size_t in_begin, in_end, out_begin, out_end;
};

uint32_t find_lzma_pieces(const uint8_t *p, size_t size, uint64_t expected, lzma_piece *pieces) {
    size_t pos = 0;
    uint64_t out = 0;
    uint32_t count = 0;
    for (;;) {
        if (pos >= size) return 0;
        uint8_t control = p[pos];
        if (control == 0x00) break;
        size_t head;
        uint64_t unpacked, packed;
        bool reset;
        if (control == 0x01 || control == 0x02) {
            head = 3;
            if (size - pos < head) return 0;
            unpacked = packed = (uint64_t(p[pos + 1]) << 8 | p[pos + 2]) + 1;
            reset = control == 0x01;
        } else if (control >= 0x80) {
            unsigned kind = (control >> 5) & 3;
            head = kind >= 2 ? 6 : 5;
            if (size - pos < head) return 0;
            unpacked = (uint64_t(control & 0x1F) << 16 | uint64_t(p[pos + 1]) << 8 | p[pos + 2]) + 1;
            packed = (uint64_t(p[pos + 3]) << 8 | p[pos + 4]) + 1;
            reset = kind == 3;
        } else {
            return 0;
        }
        if (pos == 0 && !reset) return 0;
        if (reset) {
            if (pieces) {
                if (count) {
                    pieces[count - 1].in_end = pos;
                    pieces[count - 1].out_end = size_t(out);
                }
                pieces[count] = {pos, 0, size_t(out), 0};
            }
            ++count;
        }
        if (packed > size - pos - head) return 0;
        pos += head + size_t(packed);
        out += unpacked;
        if (out > expected) return 0;
    }
    if (out != expected) return 0;
    if (pieces && count) {
        pieces[count - 1].in_end = pos;
        pieces[count - 1].out_end = size_t(out);
    }
    return count;
}

struct lzma_decode_job {
    const uint8_t *payload;
    uint8_t *out;
    const lzma_piece *pieces;
    uint32_t count;
    std::atomic<uint32_t> next;
    std::atomic<bool> failed;
};

// Each piece must use up exactly its input and fill exactly its share of the voxels.
void *lzma_decode_worker(void *arg) {
    lzma_decode_job &job = *static_cast<lzma_decode_job *>(arg);
    lzma_stream stream{};
    while (!job.failed.load(std::memory_order_relaxed)) {
        uint32_t i = job.next.fetch_add(1);
        if (i >= job.count) break;
        const lzma_piece &piece = job.pieces[i];
        if (lzma_raw_decoder(&stream, get_lzma_default_filters()) != LZMA_OK) {
            job.failed = true;
            break;
        }
        stream.next_in = job.payload + piece.in_begin;
        stream.avail_in = piece.in_end - piece.in_begin;
        stream.next_out = job.out + piece.out_begin;
        stream.avail_out = piece.out_end - piece.out_begin;
        lzma_ret ret = lzma_code(&stream, LZMA_RUN);
        if (ret != LZMA_OK || stream.avail_in != 0 || stream.avail_out != 0) {
            job.failed = true;
            break;
        }
    }
    lzma_end(&stream);
    return nullptr;
}

struct crc_job {
    const uint8_t *data;
    uint32_t size;
    uint32_t piece;
    uint32_t count;
    uint32_t *crcs;
    std::atomic<uint32_t> next;

    uint32_t length(uint32_t i) const { return i + 1 < count ? piece : size - i * piece; }
};

void *crc_worker(void *arg) {
    crc_job &job = *static_cast<crc_job *>(arg);
    for (uint32_t i; (i = job.next.fetch_add(1)) < job.count;)
        job.crcs[i] = lzma_crc32(job.data + size_t(i) * job.piece, job.length(i), 0);
    return nullptr;
}

// Product of two polynomials modulo the CRC-32 polynomial, in the CRC's bit-reflected form
// (bit 31 holds x^0).
uint32_t gf2_multiply(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t bit = 0x80000000u; bit; bit >>= 1) {
        if (a & bit) product ^= b;
        b = (b & 1) ? (b >> 1) ^ 0xEDB88320u : b >> 1;
    }
    return product;
}

}  // namespace

// The register after B is the register after A advanced over len_b zero bytes (a product
// with x^(8 len_b)), plus what B alone contributes, which is crc(B); the complements at both
// ends cancel in that sum.
uint32_t odq::crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t len_b) {
    uint32_t shift = 0x80000000u, square = 0x00800000u;  // x^0 and x^8
    for (; len_b; len_b >>= 1) {
        if (len_b & 1) shift = gf2_multiply(shift, square);
        square = gf2_multiply(square, square);
    }
    return gf2_multiply(crc_a, shift) ^ crc_b;
}

void odq::update_crc32(odq_instance *inst, const uint8_t *data, uint32_t size) {
    unsigned workers = inst->threads == 1 ? 1 : odq::resolve_threads(inst->threads);
    uint32_t count = size / k_crc_piece_min;
    if (count > workers) count = workers;
    if (count > k_crc_pieces_max) count = k_crc_pieces_max;
    if (count < 2) {
        odq_calculate_crc32(inst, data, size);
        return;
    }
    uint32_t crcs[k_crc_pieces_max];
    crc_job job{data, size, size / count, count, crcs, {0}};
    run_workers(count, crc_worker, &job);
    uint32_t crc = inst->crc;
    for (uint32_t i = 0; i < count; ++i) crc = crc32_combine(crc, crcs[i], job.length(i));
    inst->crc = crc;
}

void odq::compress_lzma_segmented(odq_instance *inst, uint8_t **buffer, uint32_t *out_size) {
    if (inst->voxels_nbytes <= k_lzma_segment) {
        odq_compress_lzma(inst, buffer, out_size);
        return;
    }
    get_lzma_default_filters();  // filled before any worker reads it
    size_t n = 0;
    int error = run_pipeline(inst, k_lzma_segment, lzma_encode_segment, lzma_place_segment,
                             lzma_copy_segment, lzma_segment_bound, LZMA_MEM_ERROR, buffer, &n);
    if (error != 0) print_lzma_compression_error(lzma_ret(error));
    ODQ_FAIL_IF(n > UINT32_MAX, "odq_compress_lzma",
                "The compressed data does not fit in one DATA chunk.");
    *out_size = uint32_t(n);
}

void odq::compress_lz4_segmented(odq_instance *inst, uint8_t **buffer, uint32_t *out_size) {
    // Past LZ4's input limit the serial encoder gives its own report.
    if (inst->voxels_nbytes <= k_lz4_segment || inst->voxels_nbytes > LZ4_MAX_INPUT_SIZE) {
        odq_compress_lz4(inst, buffer, out_size);
        return;
    }
    size_t n = 0;
    int error = run_pipeline(inst, k_lz4_segment, lz4_encode_segment, lz4_place_segment,
                             lz4_copy_segment, lz4_segment_bound, k_lz4_no_memory, buffer, &n);
    ODQ_FAIL_IF(error == k_lz4_no_memory, "odq_compress_lz4", odq::k_msg_alloc);
    ODQ_FAIL_IF(error != 0 || n > INT_MAX, "odq_compress_lz4", "LZ4 compression failed.");
    *out_size = uint32_t(n);
}

void odq::decompress_lzma_segmented(odq_instance *inst, const uint8_t *payload,
                                    uint32_t payload_size) {
    unsigned workers = odq::resolve_threads(inst->threads);
    uint32_t count =
        workers > 1 ? find_lzma_pieces(payload, payload_size, inst->voxels_nbytes, nullptr) : 0;
    // A 4 GiB volume of this library's segments has 512 pieces; far more comes only from a
    // crafted payload, whose piece table is not worth its memory: it is decoded serially.
    constexpr uint32_t k_pieces_max = 4096;
    lzma_piece *pieces = count > 1 && count <= k_pieces_max
                             ? static_cast<lzma_piece *>(std::malloc(count * sizeof(lzma_piece)))
                             : nullptr;
    if (!pieces) {
        odq_decompress_lzma(inst, payload, payload_size);
        return;
    }
    find_lzma_pieces(payload, payload_size, inst->voxels_nbytes, pieces);
    get_lzma_default_filters();
    lzma_decode_job job{payload, inst->voxels, pieces, count, {0}, {false}};
    run_workers(workers < count ? workers : count, lzma_decode_worker, &job);
    std::free(pieces);
    // Whatever a piece stumbled on, the serial decoder gives the report, or the voxels.
    if (job.failed) odq_decompress_lzma(inst, payload, payload_size);
}
