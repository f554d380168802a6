// Walks over the sequences of an LZ4 block, without decoding it: where a slab read can start
// in a small window, and where a whole read can cut the block into pieces for its workers.
#include "odq.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "odq_internal.h"

namespace {

// An LZ4 match copies from at most this far back.
constexpr size_t k_lz4_reach = 65535;
// Output between two planned points of an LZ4 slab decode, about.
constexpr size_t k_lz4_piece = 1u << 20;
// Parses the run length that follows a nibble of 15; false past the end of the block.
bool lz4_run_length(const uint8_t *c, size_t m, size_t *pos, size_t *length) {
    uint8_t b;
    do {
        if (*pos >= m) return false;
        b = c[(*pos)++];
        *length += b;
    } while (b == 255);
    return true;
}

// The multiple of 64 KiB or of the grain (0: none) at or after `at`: a writer's segments
// start on such marks.
size_t next_lz4_mark(size_t at, size_t grain) {
    size_t mark = (at + 0xFFFF) & ~size_t(0xFFFF);
    if (grain > 0) mark = std::min(mark, (at + grain - 1) / grain * grain);
    return mark;
}

// ---- Whole LZ4 reads in pieces
//
// Walking a block's sequences costs about as much as decoding it (the parse is the decoder's
// critical path), so the walk that finds where pieces start runs on every worker too: each
// walks its share of the block from a guessed start, which joins the true parse within a few
// sequences, and the calling thread links the shares where the true parse meets each
// worker's first sequence starts. Then the writer's segment starts are found near recorded
// points, each proven independent (no match within reach after it goes behind it), and the
// pieces between them are decoded on every worker. Anything in doubt declines, and the
// one-call decoder judges the block.

// The least output of a piece: it also leaves the last piece, which the whole-block decoder
// reads, enough bytes to hold every sequence before it clear of the block's end rules.
constexpr size_t k_lz4_piece_min = 256u << 10;
// A smaller block is walked and cut on the calling thread alone: its walk takes less than
// starting workers twice (the 256³ labels, 400 KiB: 1.0 ms in one decoder call, 2.3 ms with
// all three steps on 15 workers).
constexpr size_t k_lz4_walk_parallel = 4u << 20;
// Sequence starts each share records where it begins, to be met by the true parse. A guessed
// start in long runs of literals can take thousands of sequences to join it (measured on the
// benchmark's f32 field: up to 11 KiB of the block, past 1024 starts now and then).
constexpr uint32_t k_lz4_early = 8192;
// Output between two recorded points of a share.
constexpr size_t k_lz4_checkpoint = 64u << 10;
// The fixed LZ4 segment of files written before segments followed the volume.
constexpr size_t k_lz4_old_segment = 4u << 20;

struct lz4_sequence {
    size_t literals, offset, length;  // length 0 and last: the block's literal-only end
    bool last;
};

// Parses the sequence at *pos; false when it runs past the block (a sequence with a match may
// end the block, which is then cut short).
inline bool lz4_step(const uint8_t *c, size_t m, size_t *pos, lz4_sequence *s) {
    if (*pos >= m) return false;
    uint8_t token = c[(*pos)++];
    s->literals = token >> 4;
    if (s->literals == 15 && !lz4_run_length(c, m, pos, &s->literals)) return false;
    if (s->literals > m - *pos) return false;
    *pos += s->literals;
    s->last = *pos == m;
    s->offset = s->length = 0;
    if (s->last) return true;
    if (m - *pos < 2) return false;
    s->offset = size_t(c[*pos]) | size_t(c[*pos + 1]) << 8;
    *pos += 2;
    s->length = (token & 15) + 4;
    return (token & 15) != 15 || lz4_run_length(c, m, pos, &s->length);
}

// Sequence starts in order of output; malloc'd, grown as needed.
struct lz4_points {
    odq::lz4_point *p;
    size_t count, capacity;
};

bool add_point(lz4_points &list, odq::lz4_point p) {
    if (list.count == list.capacity) {
        size_t capacity = list.capacity ? 2 * list.capacity : 64;
        auto *grown =
            static_cast<odq::lz4_point *>(std::realloc(list.p, capacity * sizeof(odq::lz4_point)));
        if (!grown) return false;
        list.p = grown;
        list.capacity = capacity;
    }
    list.p[list.count++] = p;
    return true;
}

// A sequence start of a share's walk; blocks are within INT32_MAX.
struct lz4_early {
    uint32_t in, out;
};

// One worker's share of the block: the sequences that start in [begin, end), walked from
// begin as if a sequence started there; outputs count from 0 at begin.
struct lz4_share {
    size_t begin, end;
    lz4_early early[k_lz4_early];
    uint32_t early_count;
    lz4_points points;    // one at least every k_lz4_checkpoint of output
    odq::lz4_point exit;  // the first sequence start at or after end
    size_t final_out;     // with ended: the output where the block ended
    size_t last_zero;     // where the last match of offset 0 starts; SIZE_MAX: none
    bool failed, ended;
    // Set when linking: where the true parse joins the share, and what to add to its outputs.
    size_t joined_in, shift;
};

void walk_share(const uint8_t *c, size_t m, lz4_share &s) {
    size_t pos = s.begin, out = 0, next_point = 0;
    s.last_zero = SIZE_MAX;
    lz4_sequence q;
    while (pos < s.end) {
        // Each step's address comes from the last one's bytes, which defeats the hardware's
        // prefetch over long literal runs (a third faster with it on the f32 field).
        __builtin_prefetch(c + std::min(pos + 1024, m));
        odq::lz4_point start = {pos, out};
        // A walk from a guessed start counts its own output, which may pass 32 bits; the true
        // parse's never does.
        if (s.early_count < k_lz4_early && out <= UINT32_MAX)
            s.early[s.early_count++] = {uint32_t(start.in), uint32_t(start.out)};
        if (out >= next_point) {
            if (!add_point(s.points, start)) break;
            next_point = out + k_lz4_checkpoint;
        }
        // A failed step may have moved past the share's end: no exit to link from.
        if (!lz4_step(c, m, &pos, &q)) {
            s.failed = true;
            return;
        }
        out += q.literals;
        if (q.last) {
            s.ended = true;
            s.final_out = out;
            return;
        }
        // The last, not the first: a guessed start may read zeros as offsets before it joins.
        if (q.offset == 0) s.last_zero = start.in;
        out += q.length;
    }
    if (pos < s.end) {
        s.failed = true;
        return;
    }
    s.exit = {pos, out};
}

struct lz4_walk_job {
    const uint8_t *block;
    size_t size;
    lz4_share *shares;
    uint32_t count;
    std::atomic<uint32_t> next{0};
};

void *lz4_walk_worker(void *arg) {
    auto &job = *static_cast<lz4_walk_job *>(arg);
    for (uint32_t i; (i = job.next.fetch_add(1)) < job.count;)
        walk_share(job.block, job.size, job.shares[i]);
    return nullptr;
}

enum class join { met, passed, failed };

// The true parse from *at until it meets a sequence start of the share's walk (met: the share
// is linked), or leaves the share unmet (passed: a share that began inside a long run of
// literals, or whose walk never joined; *at is then past it), adding its points on the way.
// Failed at a malformed sequence or an offset of 0, or without memory. With the block ending
// on the way, sets *ended and the final output.
join join_share(const uint8_t *c, size_t m, odq::lz4_point *at, lz4_share &s, bool *ended,
                size_t *final_out, lz4_points &points) {
    uint32_t k = 0;
    lz4_sequence q;
    size_t next_point = points.count ? points.p[points.count - 1].out + k_lz4_checkpoint : 0;
    while (at->in < s.end) {
        while (k < s.early_count && s.early[k].in < at->in) ++k;
        if (k < s.early_count && s.early[k].in == at->in) {
            s.joined_in = at->in;
            s.shift = at->out - s.early[k].out;
            return join::met;
        }
        if (at->out >= next_point) {
            if (!add_point(points, *at)) return join::failed;
            next_point = at->out + k_lz4_checkpoint;
        }
        if (!lz4_step(c, m, &at->in, &q)) return join::failed;
        at->out += q.literals;
        if (q.last) {
            *ended = true;
            *final_out = at->out;
            return join::passed;
        }
        if (q.offset == 0) return join::failed;
        at->out += q.length;
    }
    return join::passed;
}

// Finds the sequence that holds output `mark`, walking from `from` (a true sequence start at
// or before it), and proves that no match within reach after its start goes behind it.
bool find_cut(const uint8_t *c, size_t m, odq::lz4_point from, size_t mark, odq::lz4_point *cut) {
    lz4_sequence q;
    odq::lz4_point at = from;
    for (;;) {  // to the sequence that holds the mark
        size_t in = at.in;
        if (!lz4_step(c, m, &in, &q) || q.last) return false;
        if (at.out + q.literals + q.length > mark) break;
        at = {in, at.out + q.literals + q.length};
    }
    *cut = at;
    for (;;) {
        size_t in = at.in;
        if (!lz4_step(c, m, &in, &q)) return false;
        if (q.last || at.out >= cut->out + k_lz4_reach) return true;
        if (q.offset == 0 || q.offset > at.out + q.literals - cut->out) return false;
        at = {in, at.out + q.literals + q.length};
    }
}

struct lz4_cut_job {
    const uint8_t *block;
    size_t size;
    const odq::lz4_point *points;  // true sequence starts in order of output, the first {0, 0}
    size_t point_count;
    const size_t *marks;
    odq::lz4_point *cuts;  // per mark; out SIZE_MAX when it has none
    size_t count;
    std::atomic<size_t> next{0};
};

void *lz4_cut_worker(void *arg) {
    auto &job = *static_cast<lz4_cut_job *>(arg);
    for (size_t i; (i = job.next.fetch_add(1)) < job.count;) {
        size_t mark = job.marks[i];
        const odq::lz4_point *p =
            std::upper_bound(job.points, job.points + job.point_count, mark,
                             [](size_t v, const odq::lz4_point &q) { return v < q.out; });
        if (!find_cut(job.block, job.size, p[-1], mark, &job.cuts[i])) job.cuts[i].out = SIZE_MAX;
    }
    return nullptr;
}

// Frees the shares and the point tables however the cutting ends.
struct lz4_shares {
    lz4_share *p = nullptr;
    uint32_t count = 0;
    lz4_points all{};
    ~lz4_shares() {
        for (uint32_t i = 0; i < count; ++i) std::free(p[i].points.p);
        std::free(p);
        std::free(all.p);
    }
};

}  // namespace

uint32_t odq::find_lz4_pieces(const uint8_t *c, size_t m, size_t total, size_t grain,
                              unsigned workers, heap_bytes *storage, const payload_piece **pieces) {
    if (m > INT32_MAX || total > INT32_MAX || total < 2 * k_lz4_piece_min) return 0;
    // The grid is the one whose first mark starts an independent piece; a block with neither
    // is one stream (a serial write), found before walking the rest.
    // (A mark inside the first sequence tells nothing.)
    auto starts_piece = [&](size_t g) {
        odq::lz4_point first;
        return g < total && find_cut(c, m, {0, 0}, g, &first) && first.out > 0;
    };
    if (!starts_piece(grain)) {
        grain = k_lz4_old_segment;
        if (!starts_piece(grain)) return 0;
    }

    lz4_shares shares;
    // Four shares a worker, so that none waits long on another's; one on the calling thread.
    unsigned walkers = m < k_lz4_walk_parallel ? 1 : workers;
    uint32_t share_count = walkers == 1 ? 1 : 4 * walkers;
    shares.p = static_cast<lz4_share *>(std::calloc(share_count, sizeof(lz4_share)));
    if (!shares.p) return 0;
    shares.count = share_count;
    for (uint32_t i = 0; i < shares.count; ++i) {
        shares.p[i].begin = m / shares.count * i;
        shares.p[i].end = i + 1 == shares.count ? m : m / shares.count * (i + 1);
    }
    lz4_walk_job walk{c, m, shares.p, shares.count};
    odq::run_workers(std::min(walkers, shares.count), lz4_walk_worker, &walk);

    // Link the shares into the true parse, from the block's start, gathering its points: the
    // shares' own from where the true parse met them, and those of the walks in between.
    lz4_points &all = shares.all;
    bool ended = false;
    size_t final_out = 0;
    odq::lz4_point at = {0, 0};  // where the true parse goes on
    for (uint32_t i = 0; i < shares.count && !ended; ++i) {
        lz4_share &s = shares.p[i];
        if (i == 0) {  // walked from the block's start: the true parse all along
            s.joined_in = 0;
            s.shift = 0;
        } else {
            join j = join_share(c, m, &at, s, &ended, &final_out, all);
            if (j == join::failed) return 0;
            if (j == join::passed) continue;
        }
        if (s.failed || (s.last_zero != SIZE_MAX && s.last_zero >= s.joined_in)) return 0;
        for (size_t k = 0; k < s.points.count; ++k) {
            odq::lz4_point p = s.points.p[k];
            if (p.in >= s.joined_in && !add_point(all, {p.in, p.out + s.shift})) return 0;
        }
        if (s.ended) {
            ended = true;
            final_out = s.final_out + s.shift;
        }
        at = {s.exit.in, s.exit.out + s.shift};
    }
    if (!ended || final_out != total) return 0;
    const odq::lz4_point *points = all.p;
    size_t n = all.count;

    // The grid's marks and their cuts.
    size_t count = (total - 1) / grain;
    odq::heap_bytes mark_storage(
        static_cast<uint8_t *>(std::malloc(count * (sizeof(size_t) + sizeof(odq::lz4_point)))));
    if (!mark_storage) return 0;
    auto *cuts = reinterpret_cast<odq::lz4_point *>(mark_storage.get());
    auto *marks = reinterpret_cast<size_t *>(cuts + count);
    for (size_t i = 0; i < count; ++i) marks[i] = (i + 1) * grain;
    lz4_cut_job cut{c, m, points, n, marks, cuts, count};
    odq::run_workers(unsigned(std::min<size_t>(walkers, count)), lz4_cut_worker, &cut);

    // Pieces between the cuts at least k_lz4_piece_min apart, the last one too.
    odq::heap_bytes table(
        static_cast<uint8_t *>(std::malloc((count + 1) * sizeof(odq::payload_piece))));
    if (!table) return 0;
    auto *p = reinterpret_cast<odq::payload_piece *>(table.get());
    size_t kept = 0;
    odq::lz4_point from = {0, 0};
    for (size_t i = 0; i < count; ++i) {
        odq::lz4_point at = cuts[i];
        if (at.out == SIZE_MAX || at.out - from.out < k_lz4_piece_min ||
            total - at.out < k_lz4_piece_min)
            continue;
        p[kept++] = {from.in, at.in, from.out, at.out};
        from = at;
    }
    if (kept == 0) return 0;
    p[kept++] = {from.in, m, from.out, total};
    *storage = std::move(table);
    *pieces = p;
    return uint32_t(kept);
}

bool odq::plan_lz4_slab(const uint8_t *c, size_t m, size_t lo, size_t hi, size_t grain,
                        lz4_plan *plan) {
    // Candidates: the sequences that hold a mark, a multiple of 64 KiB or of the grain, at or
    // before lo, latest last (a writer's segments start on marks, and only candidates cost
    // more than the walk). A match can still rule out those within its reach of the output
    // so far; older ones are settled, and only the latest of them matters. A sequence that
    // is not the block's last gives at least four bytes, which bounds how many can be within
    // reach; a small block or range has few sequences: each but the last takes three bytes of
    // the block at least.
    constexpr size_t k_ring_max = 32768;
    static_assert(k_ring_max > k_lz4_reach / 4 + 1, "a ring that holds all within reach");
    // Points in the ring are 32-bit: a block and its output are within INT_MAX.
    if (m > INT32_MAX || hi > INT32_MAX) return false;
    // Past lo + reach no match can reach a candidate; past hi nothing is decoded.
    size_t end = hi - lo < k_lz4_reach ? hi : lo + k_lz4_reach;
    // Sized to the sequences there can be, not rounded up: the ring is the scan's largest
    // block, and it must stay a small multiple of the block it scans.
    size_t ring_size = std::min(std::min(m / 3, end / 4) + 2, k_ring_max);
    struct ring_point {
        uint32_t in, out;
    };
    size_t most_points = lo / k_lz4_piece + 2;
    heap_bytes ring_storage(static_cast<uint8_t *>(std::malloc(ring_size * sizeof(ring_point))));
    plan->storage.reset(static_cast<uint8_t *>(std::malloc(most_points * sizeof(lz4_point))));
    if (!ring_storage || !plan->storage) return false;
    auto *ring = reinterpret_cast<ring_point *>(ring_storage.get());
    size_t head = 0, n = 0, count = 0;
    auto slot = [&](size_t k) {  // the k-th oldest point in the ring; head < ring_size
        size_t i = head + k;
        return i < ring_size ? i : i - ring_size;
    };
    auto point_at = [&](size_t k) {
        const ring_point &r = ring[slot(k)];
        return lz4_point{r.in, r.out};
    };
    auto *points = reinterpret_cast<lz4_point *>(plan->storage.get());
    lz4_point settled = {0, 0}, final = {0, 0};
    bool has_final = false;
    size_t pos = 0, out = 0, next_point = 0, mark = 0;
    for (; out < end && pos < m;) {
        lz4_point start = {pos, out};
        if (out < lo && out >= next_point) {
            points[count++] = start;
            next_point = out + k_lz4_piece;
        } else if (out >= lo && !has_final) {
            final = start;
            has_final = true;
        }
        uint8_t token = c[pos++];
        size_t literals = token >> 4;
        if (literals == 15 && !lz4_run_length(c, m, &pos, &literals)) return false;
        if (literals > m - pos) return false;
        pos += literals;
        out += literals;
        bool last = pos == m;  // the last sequence has no match
        size_t offset = 0, length = 0;
        if (!last) {
            if (m - pos < 2) return false;
            offset = size_t(c[pos]) | size_t(c[pos + 1]) << 8;
            pos += 2;
            length = (token & 15) + 4;
            if ((token & 15) == 15 && !lz4_run_length(c, m, &pos, &length)) return false;
            if (offset == 0 || offset > out) return false;
        }
        if (out + length > mark) {
            if (start.out <= lo) {
                if (n == ring_size) {  // not reached by a block the decoder accepts
                    head = slot(1);
                    --n;
                }
                ring[slot(n++)] = {uint32_t(start.in), uint32_t(start.out)};
            }
            mark = next_lz4_mark(out + length, grain);
        }
        if (last) break;
        size_t from = out - offset;
        while (n > 0 && ring[slot(n - 1)].out > from) --n;
        out += length;
        while (n > 0 && ring[head].out + k_lz4_reach <= out) {
            settled = point_at(0);
            head = slot(1);
            --n;
        }
    }
    // A sequence that spans lo and reaches past the scan leaves the next one to start there.
    if (!has_final && out >= lo && pos < m) {
        final = {pos, out};
        has_final = true;
    }
    plan->final = final;
    plan->has_final = has_final && final.out < hi;
    plan->start = n > 0 ? point_at(n - 1) : settled;
    size_t first = 0;
    while (first < count && points[first].out <= plan->start.out) ++first;
    plan->points = points + first;
    plan->count = count - first;
    return true;
}
