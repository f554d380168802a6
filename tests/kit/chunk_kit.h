// Volume files taken apart and put together byte by byte, for the tests and the fuzz targets:
// the signature, little-endian fields, chunk frames and their CRC, the walk over the frames as
// the readers step through them, and the payloads of the fixed chunks. It calls neither the
// library nor GoogleTest, and its CRC is its own, so that a fault in the library's framing
// cannot hide behind the code that checks it.
#ifndef ODQ_KIT_CHUNK_KIT_H
#define ODQ_KIT_CHUNK_KIT_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace odq_kit {

using bytes = std::vector<uint8_t>;

inline constexpr uint8_t k_signature[12] = {0x83, 'O', 'D', 'Q', ' ', 'F',
                                            'O',  'R', 'M', 'A', 'T', 0};

inline bytes signature() { return bytes(k_signature, k_signature + 12); }

// ---- Little-endian fields -------------------------------------------------------------------

inline uint32_t load_u32le(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_u32le(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

inline uint32_t get_u32(const bytes &in, size_t at) { return load_u32le(&in[at]); }

inline void put_u8(bytes &out, uint32_t v) { out.push_back(uint8_t(v)); }
inline void put_u16(bytes &out, uint32_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
inline void put_u32(bytes &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
inline void put_f32(bytes &out, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    put_u32(out, v);
}

// ---- The chunk CRC --------------------------------------------------------------------------

// Reflected polynomial 0xEDB88320, register starting at 0, final complement: a byte at a time
// from a table built bit by bit here, so that it shares no code with liblzma's CRC, which the
// library's accumulator uses.
inline constexpr std::array<uint32_t, 256> k_crc_table = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t reg = n;
        for (int bit = 0; bit < 8; ++bit) reg = (reg >> 1) ^ (0xEDB88320u & (0u - (reg & 1)));
        table[n] = reg;
    }
    return table;
}();

// The register after data, from reg; the CRC is its complement once the payload is in.
inline uint32_t crc_update(uint32_t reg, const uint8_t *data, size_t size) {
    for (size_t i = 0; i < size; ++i) reg = (reg >> 8) ^ k_crc_table[(reg ^ data[i]) & 0xFF];
    return reg;
}

// The CRC of a frame: its four code bytes, then its payload.
inline uint32_t frame_crc(const uint8_t *code, const uint8_t *payload, size_t size) {
    return ~crc_update(crc_update(0, code, 4), payload, size);
}

inline uint32_t chunk_crc(const std::string &code, const bytes &payload) {
    return frame_crc(reinterpret_cast<const uint8_t *>(code.data()), payload.data(),
                     payload.size());
}

// ---- Frames ---------------------------------------------------------------------------------

// One chunk frame; the size field and the crc may be forced to wrong values.
inline bytes chunk(const std::string &code, const bytes &payload, int64_t size = -1,
                   int64_t crc = -1) {
    bytes out;
    put_u32(out, size < 0 ? uint32_t(payload.size()) : uint32_t(size));
    out.insert(out.end(), code.begin(), code.begin() + 4);
    out.insert(out.end(), payload.begin(), payload.end());
    put_u32(out, crc < 0 ? chunk_crc(code, payload) : uint32_t(crc));
    return out;
}

inline bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One frame of a file, as list_chunks finds it.
struct chunk_at {
    size_t at;         // its size field
    std::string code;  // as it stands, printable or not
    uint32_t size;     // the size field (VEND's is not a payload size)
    size_t end;        // past its crc, or the end of the data for a cut-off frame
    bool complete;

    size_t payload_at() const { return at + 8; }
    size_t payload_size() const { return end - at - 12; }  // of a complete frame
};

// The frames after the signature, stepped over as the readers do: VEND has no payload, whatever
// its size field says, and ends the walk, as does a frame cut off by the end of the data.
inline std::vector<chunk_at> list_chunks(const uint8_t *data, size_t size, size_t most = SIZE_MAX) {
    std::vector<chunk_at> out;
    size_t at = 12;
    while (at + 8 <= size && out.size() < most) {
        uint32_t field = load_u32le(data + at);
        std::string code(reinterpret_cast<const char *>(data + at + 4), 4);
        bool vend = code == "VEND";
        uint64_t end = at + 12 + (vend ? 0 : uint64_t(field));
        bool complete = end <= size;
        out.push_back({at, code, field, complete ? size_t(end) : size, complete});
        if (!complete || vend) break;
        at = size_t(end);
    }
    return out;
}

inline std::vector<chunk_at> list_chunks(const bytes &file) {
    return list_chunks(file.data(), file.size());
}

// The first complete frame with the code.
inline std::optional<chunk_at> find_chunk(const bytes &file, const std::string &code) {
    for (const chunk_at &c : list_chunks(file))
        if (c.complete && c.code == code) return c;
    return std::nullopt;
}

inline bytes payload_of(const bytes &file, const chunk_at &c) {
    return bytes(file.begin() + long(c.payload_at()),
                 file.begin() + long(c.payload_at() + c.payload_size()));
}

// The payload of the first chunk with the code; empty without one.
inline bytes payload_of(const bytes &file, const std::string &code) {
    std::optional<chunk_at> c = find_chunk(file, code);
    return c ? payload_of(file, *c) : bytes();
}

struct chunk_view {
    std::string code;
    bytes payload;
    uint32_t crc;  // as stored
};

// The chunks of a file, VEND included. Unless the file is the signature and complete frames up
// to a VEND that is its last byte, fault (when given) says where it is not.
inline std::vector<chunk_view> split_chunks(const bytes &file, std::string *fault = nullptr) {
    std::vector<chunk_view> out;
    std::string why;
    if (file.size() < 12 || std::memcmp(file.data(), k_signature, 12) != 0) {
        why = "no signature";
    } else {
        std::vector<chunk_at> frames = list_chunks(file);
        for (const chunk_at &c : frames)
            if (c.complete) out.push_back({c.code, payload_of(file, c), get_u32(file, c.end - 4)});
        if (!frames.empty() && !frames.back().complete)
            why = "the frame at " + std::to_string(frames.back().at) + " runs past the end";
        else if (frames.empty() || frames.back().code != "VEND")
            why = "no VEND chunk";
        else if (frames.back().end != file.size())
            why = std::to_string(file.size() - frames.back().end) + " bytes after VEND";
    }
    if (fault) *fault = why;
    return out;
}

// The signature and the chunks, each framed with its size and a correct crc.
inline bytes assemble(const std::vector<chunk_view> &chunks) {
    bytes out = signature();
    for (const chunk_view &c : chunks) {
        bytes framed = chunk(c.code, c.payload);
        out.insert(out.end(), framed.begin(), framed.end());
    }
    return out;
}

using frame_crc_fn = uint32_t (*)(const uint8_t *code, const uint8_t *payload, size_t size);

// Rewrites the crc of every complete frame (of the first most) in place, whatever its size
// field or code says.
inline void refresh_crcs(uint8_t *data, size_t size, size_t most = SIZE_MAX,
                         frame_crc_fn crc = frame_crc) {
    for (const chunk_at &c : list_chunks(data, size, most)) {
        if (!c.complete) break;
        store_u32le(data + c.end - 4,
                    crc(data + c.at + 4, data + c.payload_at(), c.payload_size()));
    }
}

// ---- Payloads of the fixed chunks -----------------------------------------------------------

inline bytes vfmt_payload(uint32_t x, uint32_t y, uint32_t z, uint32_t primitive, uint32_t extra,
                          uint32_t compression, uint8_t major = 0, uint8_t minor = 7) {
    bytes p = {major, minor};
    put_u32(p, x);
    put_u32(p, y);
    put_u32(p, z);
    put_u16(p, primitive);
    put_u8(p, extra);
    put_u8(p, compression);
    return p;
}

inline bytes grid_payload(uint8_t type, int8_t unit, float ox, float oy, float oz,
                          const std::vector<float> &sizes) {
    bytes p = {type, uint8_t(unit)};
    put_f32(p, ox);
    put_f32(p, oy);
    put_f32(p, oz);
    for (float s : sizes) put_f32(p, s);
    return p;
}

// Sized first: GCC 12 at -O3 takes an insert after a one-byte list for an overrun.
inline bytes text_payload(uint8_t code, const std::string &text) {
    bytes p(1 + text.size());
    p[0] = code;
    std::copy(text.begin(), text.end(), p.begin() + 1);
    return p;
}

// One LZ4 block holding the data as literals only.
inline bytes lz4_literals(const bytes &data) {
    size_t n = data.size();
    bytes out = {uint8_t((n < 15 ? n : 15) << 4)};
    if (n >= 15) {
        size_t rest = n - 15;
        for (; rest >= 255; rest -= 255) out.push_back(255);
        out.push_back(uint8_t(rest));
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// A raw LZMA2 stream of stored (uncompressed) chunks, then the end marker.
inline bytes lzma2_stored(const bytes &data) {
    bytes out;
    for (size_t at = 0; at < data.size(); at += 65536) {
        size_t n = data.size() - at < 65536 ? data.size() - at : 65536;
        out.push_back(at == 0 ? 0x01 : 0x02);  // the first one resets the dictionary
        out.push_back(uint8_t((n - 1) >> 8));
        out.push_back(uint8_t(n - 1));
        out.insert(out.end(), data.begin() + long(at), data.begin() + long(at + n));
    }
    out.push_back(0x00);
    return out;
}

// A format of x * y * z voxels of the primitive (8-bit scalars unless told), no extra byte,
// LZ4 (compression 1) unless told.
inline bytes vfmt_chunk(uint32_t x, uint32_t y, uint32_t z, uint32_t primitive = 0x0103,
                        uint32_t compression = 1) {
    return chunk("VFMT", vfmt_payload(x, y, z, primitive, 0, compression));
}

// A regular grid of voxels 1.0 on each side, at the origin, no unit.
inline bytes regular_grid_chunk() { return chunk("GRID", grid_payload(0, 0, 0, 0, 0, {1, 1, 1})); }

// One voxel 0x2A as an LZ4 block.
inline bytes one_voxel_data() { return chunk("DATA", lz4_literals({0x2A})); }

inline bytes vend_chunk() { return chunk("VEND", {}); }

// The smallest complete volume: one 8-bit voxel 0x2A, LZ4, regular grid of 1.0.
inline bytes example_file() {
    return cat(
        {signature(), vfmt_chunk(1, 1, 1), regular_grid_chunk(), one_voxel_data(), vend_chunk()});
}

// ---- Files ----------------------------------------------------------------------------------

// The bytes of a file; empty if it cannot be read.
inline bytes read_file(const std::string &path) {
    bytes data;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        uint8_t buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
        std::fclose(f);
    }
    return data;
}

inline bool write_file(const std::string &path, const bytes &data) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace odq_kit

#endif  // ODQ_KIT_CHUNK_KIT_H
