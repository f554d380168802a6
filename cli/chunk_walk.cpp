/*
 * Checks a volume file held in memory and builds a report of its chunks, its format fields and
 * everything wrong with it; a separate scan steps through the chunk headers of a raw LZMA2 stream.
 * The file walk goes strictly forward, and each chunk with a matching crc goes to a handler that
 * writes into the shared report. Order matters, because the grid and data handlers rely on what an
 * earlier VFMT chunk left in the report's volume. Findings are collected rather than thrown, and
 * the walk stops early only where the next chunk's position cannot be known.
 */
#include "chunk_walk.h"

#include <lzma.h>

#include <cstdio>
#include <cstring>

namespace odqcli {

namespace {

const uint8_t k_signature[12] = {0x83, 'O', 'D', 'Q', ' ', 'F', 'O', 'R', 'M', 'A', 'T', 0x00};

uint32_t load_u32le(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Text longer than 255 characters is cut, since snprintf never writes past the buffer.
template <typename... Args>
std::string format(const char *fmt, Args... args) {
    char line[256];
    std::snprintf(line, sizeof line, fmt, args...);
    return line;
}

// The chunk crc: the register starts at zero and ends complemented, which is what
// lzma_crc32 computes when given 0xFFFFFFFF as its previous value.
uint32_t chunk_crc(const uint8_t *code, const uint8_t *payload, uint64_t size) {
    // The crc covers the code and the payload but not the size field.
    uint32_t crc = lzma_crc32(code, 4, 0xFFFFFFFFu);
    if (size) crc = lzma_crc32(payload, size_t(size), crc);
    return crc;
}

// The low four bits are the log2 of a component's width in bits, here 8 to 1024, and the high byte
// is the component count, which must not be zero. Bits 4 to 7 are not looked at.
bool valid_primitive(uint32_t primitive) {
    uint32_t log2_bits = primitive & 0xF;
    return log2_bits >= 3 && log2_bits <= 10 && (primitive >> 8) != 0;
}

// For 0x0305 this gives 32 bits / 8 * 3 = 12 bytes. Widths under 8 bits would divide down to zero,
// so check valid_primitive first.
uint64_t bytes_per_voxel(uint32_t primitive) {
    return (uint64_t(1) << (primitive & 0xF)) / 8 * (primitive >> 8);
}

struct walker {
    const uint8_t *data;
    uint64_t size;
    walk_report &report;
    bool seen_data = false;
    int vfmt_count = 0, grid_count = 0, data_count = 0;  // chunks read (crc OK)
    int vfmt_seen = 0, grid_seen = 0, data_seen = 0;     // chunks present at all

    std::string where(const chunk_record &c) const {
        return format("%s chunk at offset %llu", c.code_text().c_str(),
                      static_cast<unsigned long long>(c.offset));
    }
    void problem(const chunk_record &c, const std::string &what) {
        report.problems.push_back(where(c) + ": " + what);
    }

    void vfmt(const chunk_record &c, const uint8_t *p) {
        // Testing for exactly 2 gives one note however many repeats follow.
        if (++vfmt_count == 2) report.notes.push_back(where(c) + " replaces an earlier one");
        if (c.size < 18) return problem(c, format("too short: %u bytes (18 needed)", c.size));
        if (seen_data) return problem(c, "comes after the DATA chunk");
        if (p[0] != 0 || p[1] != 7)
            return problem(c, format("format version %u.%u, only 0.7 is read", p[0], p[1]));
        // From here the fields are stored even if a later check reports a problem, so a following
        // GRID chunk can still be measured against this resolution.
        walk_volume &v = report.volume;
        v.have_vfmt = true;
        v.version_major = p[0];
        v.version_minor = p[1];
        for (int axis = 0; axis < 3; ++axis) v.resolution[axis] = load_u32le(p + 2 + 4 * axis);
        v.primitive = uint16_t(p[14] | p[15] << 8);
        v.extra = p[16];
        v.compression = p[17];
        if (c.size > 18)
            report.notes.push_back(where(c) + format(": %u bytes past the 18 read", c.size - 18));
        if (!valid_primitive(v.primitive))
            problem(c, format("invalid primitive 0x%04x", unsigned(v.primitive)));
        if (!v.resolution[0] || !v.resolution[1] || !v.resolution[2])
            problem(c, format("zero resolution %u x %u x %u", v.resolution[0], v.resolution[1],
                              v.resolution[2]));
        // Three 32-bit counts can overflow 64 bits, so every step is checked.
        uint64_t voxels_nbytes = uint64_t(v.resolution[0]) * v.resolution[1];
        // The first product always fits, being two 32-bit factors; only the third factor can
        // overflow.
        bool too_large =
            __builtin_mul_overflow(voxels_nbytes, uint64_t(v.resolution[2]), &voxels_nbytes) ||
            voxels_nbytes > UINT32_MAX;
        // Once too_large is ruled out, the count is below 2^32 and a voxel takes at most 128 * 255
        // bytes, so this product cannot wrap. For example, 1024 x 1024 x 1024 voxels of 4 bytes
        // make 2^32, one more than allowed.
        if (too_large || (valid_primitive(v.primitive) &&
                          voxels_nbytes * bytes_per_voxel(v.primitive) > UINT32_MAX))
            problem(c, "the voxel data would exceed the 4 GiB limit of the format");
        if (v.compression > 1)
            problem(c, format("unknown compression code %u: the voxels cannot be decoded",
                              unsigned(v.compression)));
    }

    void grid(const chunk_record &c, const uint8_t *p) {
        if (++grid_count == 2) report.notes.push_back(where(c) + " replaces an earlier one");
        if (c.size < 14) return problem(c, format("too short: %u bytes (14 needed)", c.size));
        uint64_t counts = 0;
        const walk_volume &v = report.volume;
        if (p[0] == 0) {
            counts = 3;
        } else if (p[0] == 1) {
            // The length of this grid type depends on the resolution, so without a VFMT chunk it
            // cannot be checked.
            if (!v.have_vfmt) return problem(c, "a rectilinear grid before any VFMT chunk");
            counts = uint64_t(v.resolution[0]) + v.resolution[1] + v.resolution[2];
        } else {
            return problem(c, format("unknown grid type %u", unsigned(p[0])));
        }
        // A 10 x 20 x 30 rectilinear grid has 60 values and needs 14 + 240 = 254 bytes; type 0
        // always needs 26.
        uint64_t needed = 14 + 4 * counts;
        if (c.size < needed)
            return problem(c, format("too short for its grid: %u bytes (%llu needed)", c.size,
                                     static_cast<unsigned long long>(needed)));
        if (c.size > needed)
            report.notes.push_back(where(c) +
                                   format(": %llu bytes past the grid",
                                          static_cast<unsigned long long>(c.size - needed)));
        // Reached only by a grid that passed every check, so a rejected one leaves the values of
        // an earlier grid in place.
        report.volume.have_grid = true;
        report.volume.grid_type = p[0];
    }

    void data_chunk(const chunk_record &c) {
        if (++data_count == 2) report.notes.push_back(where(c) + " replaces an earlier one");
        if (!report.volume.have_vfmt) problem(c, "comes before any VFMT chunk");
        // Makes vfmt() refuse any format chunk that follows.
        seen_data = true;
        report.volume.have_data = true;
        // Skips the 4-byte size and the 4-byte code. The payload itself is only located here, not
        // decoded.
        report.volume.data_offset = c.offset + 8;
        report.volume.data_size = c.size;
    }

    void run() {
        report.file_size = size;
        if (size < 12) {
            report.problems.push_back(format("the file is %llu bytes, shorter than the signature",
                                             static_cast<unsigned long long>(size)));
            return;
        }
        report.signature_ok = std::memcmp(data, k_signature, 12) == 0;
        // A wrong signature is reported, but the walk still goes on from offset 12.
        if (!report.signature_ok)
            report.problems.push_back("not an ODQ file: the signature does not match");
        uint64_t pos = 12;
        for (;;) {
            if (pos == size) {
                report.problems.push_back(format("no VEND chunk: the file ends at offset %llu",
                                                 static_cast<unsigned long long>(pos)));
                break;
            }
            // The subtraction cannot wrap: pos starts at 12 and moves only to an end already found
            // to be within size.
            if (size - pos < 8) {
                report.problems.push_back(format("a chunk header cut short at offset %llu",
                                                 static_cast<unsigned long long>(pos)));
                break;
            }
            chunk_record c;
            c.offset = pos;
            c.size = load_u32le(data + pos);
            std::memcpy(c.code, data + pos + 4, 4);
            // VEND has no payload whatever its size field says: its crc follows the code.
            bool vend = c.is("VEND");
            uint64_t payload_nbytes = vend ? 0 : c.size;
            // The 12 bytes are size, code and crc. A chunk at offset 12 with 18 payload bytes has
            // its crc at 38 and ends at 42. The sum is 64-bit, so a huge size field cannot wrap it
            // past the bounds check.
            uint64_t end = pos + 12 + payload_nbytes;
            c.complete = end <= size;
            if (c.complete) {
                c.stored_crc = load_u32le(data + pos + 8 + payload_nbytes);
                c.computed_crc = chunk_crc(c.code, data + pos + 8, payload_nbytes);
            }
            ++report.chunk_count;
            // The cap bounds the memory used for records; chunk_count and the checks carry on
            // beyond it.
            if (report.chunks.size() < k_max_chunks) report.chunks.push_back(c);
            if (!c.complete) {
                problem(
                    c,
                    format(
                        "%llu bytes of payload and crc run past the end of the file (%llu bytes)",
                        static_cast<unsigned long long>(payload_nbytes + 4),
                        static_cast<unsigned long long>(size)));
                break;
            }
            // Counted before the crc test, so a complete chunk with a bad crc is not also reported
            // as absent.
            if (c.is("VFMT")) ++vfmt_seen;
            if (c.is("GRID")) ++grid_seen;
            if (c.is("DATA")) ++data_seen;
            // The contents of a chunk with a bad crc are not interpreted, but its size field still
            // leads to the next chunk.
            if (!c.crc_ok()) {
                problem(c, format("crc mismatch: stored 0x%08x, computed 0x%08x", c.stored_crc,
                                  c.computed_crc));
            } else if (vend) {
                if (c.size != 0) problem(c, format("size field %u, should be 0", c.size));
            } else if (c.is("VFMT")) {
                vfmt(c, data + pos + 8);
            } else if (c.is("GRID")) {
                grid(c, data + pos + 8);
            } else if (c.is("DATA")) {
                data_chunk(c);
            } else if (c.is("TEXT")) {
                if (c.size == 0) problem(c, "empty: no field code");
            } else {
                report.notes.push_back(where(c) + ": unknown code, passed over");
            }
            // VEND ends the walk even when its crc is wrong.
            if (vend) {
                report.ended = true;
                report.trailing_nbytes = size - end;
                if (report.trailing_nbytes)
                    report.notes.push_back(
                        format("%llu bytes after the VEND chunk are never read",
                               static_cast<unsigned long long>(report.trailing_nbytes)));
                break;
            }
            pos = end;
        }
        if (vfmt_seen == 0) report.problems.push_back("no VFMT chunk");
        if (grid_seen == 0) report.problems.push_back("no GRID chunk");
        if (data_seen == 0) report.problems.push_back("no DATA chunk");
    }
};

}  // namespace

// Compares exactly four bytes, so the argument must have at least that many.
bool chunk_record::is(const char *four) const { return std::memcmp(code, four, 4) == 0; }

std::string chunk_record::code_text() const {
    std::string text(4, '?');
    for (int i = 0; i < 4; ++i)
        if (code[i] >= 0x20 && code[i] < 0x7F) text[i] = char(code[i]);
    return text;
}

walk_report walk_chunks(const uint8_t *data, size_t size) {
    walk_report report;
    // The walker writes through a reference to this local report, so it must not outlive the call.
    walker w{data, size, report};
    w.run();
    return report;
}

// Reads only the headers and jumps over the packed bytes, so nothing is decompressed and ok says
// nothing about whether the data would decode.
lzma2_scan scan_lzma2(const uint8_t *data, size_t size) {
    lzma2_scan scan;
    uint64_t pos = 0;
    // Leaves ok false and keeps the totals of the chunks already passed.
    auto stop = [&](const char *why) {
        scan.error = format("%s at offset %llu", why, static_cast<unsigned long long>(pos));
        scan.end_offset = pos;
        return scan;
    };
    for (;;) {
        if (pos >= size) return stop("the stream ends without its end marker");
        uint8_t control = data[pos];
        if (control == 0x00) {
            scan.ok = true;
            scan.end_offset = pos + 1;
            return scan;
        }
        bool first = scan.chunks == 0;
        uint64_t header, packed, unpacked;
        bool reset;
        // Uncompressed chunks: one 16-bit big-endian size, stored minus one, serves for both
        // lengths. Bytes 0x00 0xFF mean 256.
        if (control == 0x01 || control == 0x02) {
            if (size - pos < 3) return stop("a chunk header cut short");
            unpacked = packed = (uint64_t(data[pos + 1]) << 8 | data[pos + 2]) + 1;
            header = 3;
            reset = control == 0x01;
        } else if (control >= 0x80) {
            // Kinds 2 and 3 carry an extra properties byte, hence the sixth header byte; only kind
            // 3 also resets the dictionary.
            unsigned kind = (control >> 5) & 3;
            header = kind >= 2 ? 6 : 5;
            if (size - pos < header) return stop("a chunk header cut short");
            // The low five control bits are the top of a 21-bit size stored minus one: 0xE1 0x00
            // 0x00 gives 65536 + 1 = 65537.
            unpacked =
                (uint64_t(control & 0x1F) << 16 | uint64_t(data[pos + 1]) << 8 | data[pos + 2]) + 1;
            packed = (uint64_t(data[pos + 3]) << 8 | data[pos + 4]) + 1;
            reset = kind == 3;
        } else {
            return stop("an invalid control byte");
        }
        if (first && !reset) return stop("a first chunk that does not reset the dictionary");
        // The header is already known to fit, so the subtraction cannot wrap. Totals are updated
        // only after this test and therefore count whole chunks only.
        if (size - pos - header < packed) return stop("a chunk that runs past the payload");
        ++scan.chunks;
        if (reset) ++scan.dict_resets;
        scan.unpacked_nbytes += unpacked;
        pos += header + packed;
    }
}

}  // namespace odqcli
