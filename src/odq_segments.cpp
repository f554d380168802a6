// Segmented codecs. With threads != 1 a volume is cut into segments of whole slices that are
// encoded independently and joined into one payload that a single standard decoder call still
// reads: every LZMA2 segment opens with a dictionary reset, and LZ4 matches never reach across
// a segment. The segment size comes from the volume's description, not the thread count, so
// the bytes are the same for every thread count. Readers find the independent pieces again
// by scanning; nothing in the format records them. Nothing here reports: the codec file turns
// an outcome into the serial path or its report.
#include "odq.h"

#include <lz4.h>
#include <lz4hc.h>
#include <lzma.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "odq_internal.h"

namespace {

// A segment's target is the geometric mean of the volume and a base, within bounds: larger
// volumes get more segments, and larger ones, as each reset costs LZMA2 more of the ratio the
// better the volume compresses (on the benchmark's labels, 2 MiB segments cost 1.6 % at 16
// MiB and 5 % at 128 MiB; 1 MiB ones 0.8 % on CT). LZ4 forgets little at a segment start.
constexpr size_t k_lzma_segment_base = 128u << 10, k_lz4_segment_base = 32u << 10;
constexpr size_t k_lzma_segment_min = 2u << 20, k_lzma_segment_max = 8u << 20;
constexpr size_t k_lz4_segment_min = 1u << 20, k_lz4_segment_max = 4u << 20;

uint64_t floor_sqrt(uint64_t x) {
    auto r = uint64_t(std::sqrt(double(x)));
    while (r * r > x) --r;
    while ((r + 1) * (r + 1) <= x) ++r;
    return r;
}

// One encoded segment, from its encoding until its bytes are in the payload.
struct segment {
    uint8_t *data;  // a buffer of the pool, held until the segment's bytes are copied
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
// Fills the segment's buffer, of pipeline::buffer_size bytes, with the worker's codec state.
using encode_fn = void (*)(pipeline &, uint32_t index, void *state);

// Segments are encoded in any order. Whichever worker completes the next segment in order
// places it, and those after it that are done, under the lock, then copies them outside it;
// at most `window` segments are claimed but not yet placed, which bounds their buffers.
// Segment buffers and each worker's codec state are made once per run and reused: a fresh
// one per segment costs its allocation, and its pages their first touch.
struct pipeline {
    const uint8_t *src;
    size_t src_size;
    uint32_t segment_size;
    uint32_t count;
    uint32_t window;
    size_t buffer_size;  // the bound of a whole segment
    size_t state_size;   // each worker's codec state; 0 for none
    int no_memory;
    encode_fn encode;  // unlocked: fills its segment
    segment_fn place;  // locked, in segment order: sets out_at, advances out_size; may set error
    segment_fn copy;   // unlocked: writes the placed segment's bytes
    segment *segments;
    uint8_t **spare;  // buffers whose segments are copied, up to `count` of them
    uint32_t spares;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    uint32_t next_claim, next_place;
    int error;  // the first failure in segment order
    uint8_t *out;
    size_t out_size, out_capacity;
    size_t pending;         // LZ4: literals ending at the next segment's start, not yet placed
    odq::progress *report;  // told by the calling thread alone; null when off
    pthread_t caller;
    size_t encoded;  // input bytes of the segments encoded so far

    bool reports() const { return report && pthread_equal(pthread_self(), caller); }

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

// The calling thread tells what is encoded, outside the lock; false when there was nothing
// new, so that it may wait.
bool tell_encoded(pipeline &p, size_t *told) {
    if (p.encoded == *told) return false;
    *told = p.encoded;
    pthread_mutex_unlock(&p.mutex);
    p.report->to(*told);
    pthread_mutex_lock(&p.mutex);
    return true;
}

void *pipeline_worker(void *arg) {
    pipeline &p = *static_cast<pipeline *>(arg);
    // The calling thread, when it tells the progress, waits for the last segments too.
    const bool reporter = p.reports();
    size_t told = 0;
    void *state = nullptr;  // made at the first claim: a worker with nothing to do needs none
    pthread_mutex_lock(&p.mutex);
    for (;;) {
        bool claimable = p.next_claim < p.count;
        bool waiting = claimable ? p.next_claim - p.next_place >= p.window
                                 : reporter && p.next_place < p.count;
        if (p.error == 0 && waiting) {
            if (!(reporter && tell_encoded(p, &told))) pthread_cond_wait(&p.cond, &p.mutex);
            continue;
        }
        if (p.error != 0 || !claimable) break;
        if (reporter && tell_encoded(p, &told)) continue;
        uint32_t index = p.next_claim++;
        segment &claimed = p.segments[index];
        claimed.data = p.spares ? p.spare[--p.spares] : nullptr;
        pthread_mutex_unlock(&p.mutex);
        if (!claimed.data) claimed.data = static_cast<uint8_t *>(std::malloc(p.buffer_size));
        if (!state && p.state_size) state = std::malloc(p.state_size);
        // A missing buffer or state fails this segment, and so the write, in segment order.
        if (claimed.data && (state || !p.state_size))
            p.encode(p, index, state);
        else
            claimed.status = p.no_memory;
        pthread_mutex_lock(&p.mutex);
        p.segments[index].done = true;
        p.encoded += p.length(index);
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
        for (uint32_t i = first; i < last; ++i) p.copy(p, i);
        pthread_mutex_lock(&p.mutex);
        for (uint32_t i = first; i < last; ++i) {
            p.spare[p.spares++] = p.segments[i].data;
            p.segments[i].data = nullptr;
        }
    }
    // With nothing left to claim, spare buffers go back while the last segments are encoded,
    // in place of after them.
    while (p.spares > 0) {
        uint8_t *spare = p.spare[--p.spares];
        pthread_mutex_unlock(&p.mutex);
        std::free(spare);
        pthread_mutex_lock(&p.mutex);
    }
    pthread_mutex_unlock(&p.mutex);
    std::free(state);
    return nullptr;
}

// Encodes every segment and joins them into *payload, a block of `bound` bytes per segment:
// its pages are only touched where payload bytes go. Returns 0 or the first failure, with the
// payload length in *out_size.
int run_pipeline(const odq_instance *inst, uint32_t segment_size, size_t state_size,
                 encode_fn encode, segment_fn place, segment_fn copy, size_t (*bound)(size_t),
                 int no_memory, odq::heap_bytes *payload, size_t *out_size, odq::progress *report) {
    pipeline p{};
    p.report = report;
    p.caller = pthread_self();
    p.src = inst->source_voxels;
    p.src_size = inst->voxels_nbytes;
    p.segment_size = segment_size;
    p.count = uint32_t((p.src_size + segment_size - 1) / segment_size);
    p.encode = encode;
    p.place = place;
    p.copy = copy;
    p.state_size = state_size;
    p.no_memory = no_memory;
    p.buffer_size = bound(p.length(0));
    for (uint32_t i = 0; i < p.count; ++i) p.out_capacity += bound(p.length(i));
    // Small pages: many workers first touching huge ones at once copied slower (measured).
    payload->reset(p.out = static_cast<uint8_t *>(std::malloc(p.out_capacity)));
    p.segments = static_cast<segment *>(std::calloc(p.count, sizeof(segment)));
    p.spare = static_cast<uint8_t **>(std::calloc(p.count, sizeof(uint8_t *)));
    if (!p.out || !p.segments || !p.spare) {
        std::free(p.segments);
        std::free(p.spare);
        return no_memory;
    }
    unsigned workers = odq::resolve_threads(inst->threads);
    if (workers > p.count) workers = p.count;
    p.window = 2 * workers;
    pthread_mutex_init(&p.mutex, nullptr);
    pthread_cond_init(&p.cond, nullptr);
    odq::run_workers(workers, pipeline_worker, &p);
    pthread_mutex_destroy(&p.mutex);
    pthread_cond_destroy(&p.cond);
    for (uint32_t i = 0; i < p.count; ++i) std::free(p.segments[i].data);
    for (uint32_t i = 0; i < p.spares; ++i) std::free(p.spare[i]);
    std::free(p.segments);
    std::free(p.spare);
    *out_size = p.out_size;
    return p.error;
}

size_t lzma_segment_bound(size_t n) { return lzma_stream_buffer_bound(n); }

void lzma_encode_segment(pipeline &p, uint32_t i, void *) {
    segment &s = p.segments[i];
    size_t capacity = lzma_segment_bound(p.length(i));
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

// The bytes are those of LZ4_compress_HC, which makes and drops a state of its own per call.
void lz4_encode_segment(pipeline &p, uint32_t i, void *state) {
    segment &s = p.segments[i];
    int length = int(p.length(i));
    int capacity = LZ4_compressBound(length);
    int result = LZ4_compress_HC_extStateHC(
        state, reinterpret_cast<const char *>(p.src + p.begin(i)), reinterpret_cast<char *>(s.data),
        length, capacity, odq::k_lz4_level);
    s.size = result > 0 ? size_t(result) : 0;
    if (result <= 0 || !parse_lz4_block(s)) s.status = odq::k_lz4_error_failed;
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
            p.error = odq::k_lz4_error_failed;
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
    if (!p.take(s, n)) p.error = odq::k_lz4_error_failed;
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

using odq::payload_piece;

// Scans the chunk headers of a raw LZMA2 stream and cuts it at every dictionary reset into
// pieces that decode independently. Returns the number of pieces (filling `pieces` when
// given), or 0 when the headers do not add up to exactly `expected` bytes followed by the end
// byte; the serial decoder then has the last word.
uint32_t find_lzma_pieces(const uint8_t *p, size_t size, uint64_t expected, payload_piece *pieces) {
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
            unpacked =
                (uint64_t(control & 0x1F) << 16 | uint64_t(p[pos + 1]) << 8 | p[pos + 2]) + 1;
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

struct decode_job {
    bool lz4;
    const uint8_t *payload;
    size_t payload_size;
    uint8_t *out;  // output [lo, hi)
    size_t lo, hi;
    const payload_piece *pieces;  // those that cover [lo, hi)
    uint32_t count;
    std::atomic<uint32_t> next{0};
    std::atomic<bool> failed{false};
    // While the progress is told (report not null): the calling thread tells the output of the
    // pieces decoded, and when it has none left to claim, waits for the others' pieces.
    odq::progress *report = nullptr;
    pthread_t caller = pthread_self();
    pthread_mutex_t mutex{};  // both set up only with a report
    pthread_cond_t cond{};
    uint32_t finished = 0;  // pieces claimed and ended, decoded or not
    size_t decoded = 0;     // their output, from each piece's start to the range's end

    // Output of piece i from its start: what decoding it takes.
    size_t span(uint32_t i) const {
        return (pieces[i].out_end < hi ? pieces[i].out_end : hi) - pieces[i].out_begin;
    }
};

void end_piece(decode_job &job, uint32_t i, bool decoded) {
    if (!job.report) return;
    pthread_mutex_lock(&job.mutex);
    ++job.finished;
    if (decoded) job.decoded += job.span(i);
    pthread_cond_broadcast(&job.cond);
    pthread_mutex_unlock(&job.mutex);
}

// The calling thread's part: tells what is decoded, and with `all`, goes on until every piece
// that was claimed has ended.
void tell_decoded(decode_job &job, bool all) {
    pthread_mutex_lock(&job.mutex);
    size_t told = job.decoded;
    for (;;) {
        uint32_t claimed = std::min(job.next.load(), job.count);
        if (told != job.decoded || !all) {
            told = job.decoded;
            pthread_mutex_unlock(&job.mutex);
            job.report->to(told);
            if (!all) return;
            pthread_mutex_lock(&job.mutex);
            continue;
        }
        if (job.finished >= claimed) break;
        pthread_cond_wait(&job.cond, &job.mutex);
    }
    pthread_mutex_unlock(&job.mutex);
}

// Each piece must give exactly its share of the range, and one decoded to its end must use up
// exactly its input.
bool decode_lzma_piece(decode_job &job, const payload_piece &piece, lzma_stream *stream) {
    size_t from = piece.out_begin > job.lo ? piece.out_begin : job.lo;
    size_t to = piece.out_end < job.hi ? piece.out_end : job.hi;
    if (lzma_raw_decoder(stream, get_lzma_default_filters()) != LZMA_OK) return false;
    stream->next_in = job.payload + piece.in_begin;
    stream->avail_in = piece.in_end - piece.in_begin;
    lzma_ret ret =
        odq::lzma_decode_span(stream, from - piece.out_begin, job.out + (from - job.lo), to - from);
    return ret == LZMA_OK && (to != piece.out_end || stream->avail_in == 0);
}

// A piece of a whole LZ4 block (lo 0), decoded from its first sequence with the rest of the
// block as input. The last piece goes through the whole-block decoder, which holds the block's
// end to its rules; those before it stop where the next begins.
bool decode_lz4_piece(decode_job &job, const payload_piece &piece) {
    const char *in = reinterpret_cast<const char *>(job.payload + piece.in_begin);
    char *out = reinterpret_cast<char *>(job.out + piece.out_begin);
    int in_size = int(job.payload_size - piece.in_begin);
    int want = int(piece.out_end - piece.out_begin);
    int got = piece.in_end == job.payload_size
                  ? LZ4_decompress_safe(in, out, in_size, want)
                  : LZ4_decompress_safe_partial(in, out, in_size, want, want);
    return got == want;
}

void *decode_worker(void *arg) {
    decode_job &job = *static_cast<decode_job *>(arg);
    const bool reporter = job.report && pthread_equal(pthread_self(), job.caller);
    lzma_stream stream{};
    while (!job.failed.load(std::memory_order_relaxed)) {
        uint32_t i = job.next.fetch_add(1);
        if (i >= job.count) break;
        bool ok = job.lz4 ? decode_lz4_piece(job, job.pieces[i])
                          : decode_lzma_piece(job, job.pieces[i], &stream);
        end_piece(job, i, ok);
        if (!ok) {
            job.failed = true;
            break;
        }
        if (reporter) tell_decoded(job, false);
    }
    lzma_end(&stream);
    if (reporter && !job.failed) tell_decoded(job, true);
    return nullptr;
}

// Decodes the pieces on the instance's workers; false when one failed.
bool run_decode_job(decode_job &job, uint32_t threads) {
    if (job.report) {
        size_t total = 0;
        for (uint32_t i = 0; i < job.count; ++i) total += job.span(i);
        job.report->start(total);
        pthread_mutex_init(&job.mutex, nullptr);
        pthread_cond_init(&job.cond, nullptr);
    }
    unsigned workers = odq::resolve_threads(threads);
    odq::run_workers(workers < job.count ? workers : job.count, decode_worker, &job);
    if (job.report) {
        pthread_mutex_destroy(&job.mutex);
        pthread_cond_destroy(&job.cond);
    }
    return !job.failed;
}

}  // namespace

size_t odq::segment_size(const odq_instance *inst) {
    const bool lz4 = inst->compression == ODQ_COMPRESSION_LZ4;
    size_t total = inst->voxels_nbytes;
    size_t mean =
        size_t(floor_sqrt(uint64_t(total) * (lz4 ? k_lz4_segment_base : k_lzma_segment_base)));
    size_t target = std::clamp(mean, lz4 ? k_lz4_segment_min : k_lzma_segment_min,
                               lz4 ? k_lz4_segment_max : k_lzma_segment_max);
    // Whole slices, so that a slab read decodes whole segments; whole rows where a slice is
    // larger than the target.
    size_t slice = inst->resolution[2] ? total / inst->resolution[2] : 0;
    size_t row = inst->resolution[1] ? slice / inst->resolution[1] : 0;
    size_t unit = slice && slice <= target ? slice : row && row <= target ? row : 1;
    return target / unit * unit;
}

odq::segmented odq::encode_segmented(const odq_instance *inst, heap_bytes *payload, size_t *size,
                                     int *error, progress *report) {
    size_t segment = segment_size(inst);
    if (inst->voxels_nbytes <= segment) return segmented::declined;
    int failure;
    if (inst->compression == ODQ_COMPRESSION_LZ4) {
        // Past LZ4's input limit the serial encoder gives its own report.
        if (inst->voxels_nbytes > LZ4_MAX_INPUT_SIZE) return segmented::declined;
        failure = run_pipeline(inst, uint32_t(segment), size_t(LZ4_sizeofStateHC()),
                               lz4_encode_segment, lz4_place_segment, lz4_copy_segment,
                               lz4_segment_bound, k_lz4_error_no_memory, payload, size, report);
    } else {
        get_lzma_default_filters();  // filled before any worker reads it
        failure = run_pipeline(inst, uint32_t(segment), 0, lzma_encode_segment, lzma_place_segment,
                               lzma_copy_segment, lzma_segment_bound, LZMA_MEM_ERROR, payload, size,
                               report);
    }
    *error = failure;
    return failure == 0 ? segmented::done : segmented::failed;
}

odq::segmented odq::decode_lzma_pieces(const odq_instance *inst, const uint8_t *payload,
                                       uint32_t size, size_t lo, size_t hi, uint8_t *dst,
                                       progress *report) {
    uint32_t count = find_lzma_pieces(payload, size, inst->voxels_nbytes, nullptr);
    // A 4 GiB volume of this library's segments has at most 1024 pieces; far more comes only from a
    // crafted payload, whose piece table is not worth its memory: it is decoded serially.
    constexpr uint32_t k_pieces_max = 4096;
    if (count < 2 || count > k_pieces_max || lo >= hi) return segmented::declined;
    heap_bytes table(static_cast<uint8_t *>(std::malloc(count * sizeof(payload_piece))));
    if (!table) return segmented::declined;
    auto *pieces = reinterpret_cast<payload_piece *>(table.get());
    find_lzma_pieces(payload, size, inst->voxels_nbytes, pieces);
    uint32_t first = 0, last = 0;
    while (pieces[first].out_end <= lo) ++first;
    for (last = first; last + 1 < count && pieces[last + 1].out_begin < hi;) ++last;
    get_lzma_default_filters();
    decode_job job;
    job.lz4 = false;
    job.payload = payload;
    job.payload_size = size;
    job.out = dst;
    job.lo = lo;
    job.hi = hi;
    job.pieces = pieces + first;
    job.count = last - first + 1;
    job.report = report;
    return run_decode_job(job, inst->threads) ? segmented::done : segmented::declined;
}

odq::segmented odq::decode_lz4_pieces(const odq_instance *inst, const uint8_t *payload,
                                      uint32_t size, uint8_t *dst, progress *report) {
    heap_bytes storage;
    decode_job job;
    job.count = find_lz4_pieces(payload, size, inst->voxels_nbytes, segment_size(inst),
                                resolve_threads(inst->threads), &storage, &job.pieces);
    if (job.count == 0) return segmented::declined;
    job.lz4 = true;
    job.payload = payload;
    job.payload_size = size;
    job.out = dst;
    job.lo = 0;
    job.hi = inst->voxels_nbytes;
    job.report = report;
    return run_decode_job(job, inst->threads) ? segmented::done : segmented::declined;
}

lzma_ret odq::lzma_decode_span(lzma_stream *stream, uint64_t skip, uint8_t *out, size_t want,
                               progress *report) {
    // Bytes before the span pass through a small buffer: the decoder keeps its own window.
    uint8_t sink[1 << 16];
    for (bool skipping = skip > 0; skipping || want > 0;) {
        size_t n = skipping ? (skip < sizeof sink ? size_t(skip) : sizeof sink) : want;
        if (report && n > k_progress_chunk) n = k_progress_chunk;
        stream->next_out = skipping ? sink : out;
        stream->avail_out = n;
        size_t before_in = stream->avail_in;
        lzma_ret ret = lzma_code(stream, LZMA_RUN);
        size_t got = n - stream->avail_out;
        if (report) report->to(stream->total_out);
        if (skipping) {
            skip -= got;
            skipping = skip > 0;
        } else {
            out += got;
            want -= got;
        }
        if ((skipping || want > 0) && ret == LZMA_STREAM_END) return LZMA_STREAM_END;
        if (ret != LZMA_OK && ret != LZMA_STREAM_END) return ret;
        if (got == 0 && before_in == stream->avail_in && (skipping || want > 0))
            return LZMA_BUF_ERROR;  // no input left for the bytes still wanted
    }
    return LZMA_OK;
}
