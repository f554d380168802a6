// Writes the fuzz seed corpus: small valid files of both codecs and both grid types, with and
// without text fields, the worked example, and a few hand-framed ones (only a signature and
// VEND, an unknown chunk, one text code twice, an LZMA2 payload in two pieces).
// Usage: odq_make_seeds <directory>.
#include <lzma.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "odq.h"

namespace {

using bytes = std::vector<uint8_t>;

struct text_field {
    int code;
    const char *text;
};

struct volume {
    uint32_t res[3];
    int primitive;
    int extra;
    int compression;
    bool rectilinear;
    float regular[3];
    float origin[3];
    int unit;
    std::vector<text_field> texts;
};

bytes write_volume(const volume &v, const std::vector<uint8_t> &voxels) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    odq_instance *w = odq_create_writer();
    odq_set_io(w, out);
    odq_set_volumetric_format(w, v.res[0], v.res[1], v.res[2], v.primitive, v.extra);
    odq_set_compression(w, v.compression);
    if (v.rectilinear) {
        std::vector<float> d[3];
        for (int a = 0; a < 3; ++a)
            for (uint32_t i = 0; i < v.res[a]; ++i) d[a].push_back(0.25f * float(i + 1) + float(a));
        odq_set_rectilinear_grid(w, v.res[0], v.res[1], v.res[2], d[0].data(), d[1].data(),
                                 d[2].data());
    } else {
        odq_set_regular_grid(w, v.regular[0], v.regular[1], v.regular[2]);
    }
    odq_set_grid_origin(w, v.origin[0], v.origin[1], v.origin[2]);
    odq_set_grid_unit(w, v.unit);
    for (const text_field &t : v.texts) odq_set_text(w, t.code, t.text);
    odq_set_voxels(w, voxels.data());
    odq_write_odq(w);
    odq_destroy(&w);  // closes the stream, which settles buffer and size
    bytes file(buffer, buffer + size);
    std::free(buffer);
    return file;
}

bytes ramp(size_t n) {
    bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + (i >> 5));
    return v;
}

void put_u32le(bytes &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

bytes chunk(const char *code, const bytes &payload) {
    bytes out;
    put_u32le(out, uint32_t(payload.size()));
    out.insert(out.end(), code, code + 4);
    out.insert(out.end(), payload.begin(), payload.end());
    uint32_t crc = lzma_crc32(reinterpret_cast<const uint8_t *>(code), 4, 0xFFFFFFFFu);
    if (!payload.empty()) crc = lzma_crc32(payload.data(), payload.size(), crc);
    put_u32le(out, crc);
    return out;
}

// The file with extra bytes placed right before its closing VEND chunk.
bytes before_vend(bytes file, const bytes &extra) {
    file.insert(file.end() - 12, extra.begin(), extra.end());
    return file;
}

using chunk_list = std::vector<std::pair<std::string, bytes>>;

// The chunks of a file the writer produced, in order, VEND included.
chunk_list chunks_of(const bytes &file) {
    chunk_list out;
    for (size_t at = 12; at + 12 <= file.size();) {
        uint32_t size = uint32_t(file[at]) | uint32_t(file[at + 1]) << 8 |
                        uint32_t(file[at + 2]) << 16 | uint32_t(file[at + 3]) << 24;
        out.emplace_back(std::string(file.begin() + long(at) + 4, file.begin() + long(at) + 8),
                         bytes(file.begin() + long(at) + 8, file.begin() + long(at) + 8 + size));
        at += 12 + size;
    }
    return out;
}

bytes assemble(const chunk_list &chunks) {
    bytes out(ODQ_FILE_SIG, ODQ_FILE_SIG + 12);
    for (const auto &c : chunks) {
        bytes framed = chunk(c.first.c_str(), c.second);
        out.insert(out.end(), framed.begin(), framed.end());
    }
    return out;
}

bytes lzma2(const bytes &data) {
    bytes out(data.size() + 1024);
    size_t n = 0;
    if (lzma_raw_buffer_encode(get_lzma_default_filters(), nullptr, data.data(), data.size(),
                               out.data(), &n, out.size()) != LZMA_OK) {
        std::fprintf(stderr, "LZMA2 encoding failed\n");
        std::exit(1);
    }
    out.resize(n);
    return out;
}

void save(const std::string &dir, const char *name, const bytes &file) {
    std::string path = dir + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(file.data(), 1, file.size(), f) != file.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    std::printf("%s: %zu bytes\n", path.c_str(), file.size());
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];

    volume example = {{1, 1, 1}, 0x0103, 0, ODQ_COMPRESSION_LZ4, false, {1, 1, 1},
                      {0, 0, 0}, 0,      {}};
    bytes example_file = write_volume(example, {0x2A});
    save(dir, "example.odq", example_file);

    volume lzma_texts = {{5, 4, 3},
                         0x0103,
                         7,
                         ODQ_COMPRESSION_LZMA,
                         false,
                         {0.5f, 1, 2},
                         {1, 2, 3},
                         -3,
                         {{0x0D01, "abc"}, {0x0D02, ""}, {0x0DFF, "a somewhat longer text"}}};
    save(dir, "lzma_regular_texts.odq", write_volume(lzma_texts, ramp(5 * 4 * 3)));

    volume lz4_rect = {{4, 3, 2}, 0x0304,     0, ODQ_COMPRESSION_LZ4,      true,
                       {},        {-1, 0, 1}, 5, {{0x0D10, "rectilinear"}}};
    save(dir, "lz4_rectilinear_texts.odq", write_volume(lz4_rect, ramp(4 * 3 * 2 * 6)));

    volume lzma_rect = {{3, 3, 3}, 0x0105, 255, ODQ_COMPRESSION_LZMA, true, {}, {0, 0, 0}, 0, {}};
    save(dir, "lzma_rectilinear.odq", write_volume(lzma_rect, ramp(3 * 3 * 3 * 4)));

    // Two 128-bit components, with the uninterpreted bits 4-7 of the primitive set.
    volume wide = {{2, 2, 1}, 0x02A7, 1, ODQ_COMPRESSION_LZ4, false, {1, 1, 1}, {0, 0, 0}, 0, {}};
    save(dir, "lz4_wide_primitive.odq", write_volume(wide, bytes(2 * 2 * 32, 0x11)));

    bytes minimal(ODQ_FILE_SIG, ODQ_FILE_SIG + 12);
    bytes vend = chunk("VEND", {});
    minimal.insert(minimal.end(), vend.begin(), vend.end());
    save(dir, "signature_and_vend.odq", minimal);

    save(dir, "unknown_chunk.odq", before_vend(example_file, chunk("XTRA", {1, 2, 3, 4, 5})));
    bytes twice = chunk("TEXT", {0x01, 'o', 'n', 'e'});
    bytes twin = before_vend(example_file, twice);
    save(dir, "same_text_code_twice.odq", before_vend(twin, chunk("TEXT", {0x01, 't', 'w', 'o'})));

    // Two raw LZMA2 streams joined at a dictionary reset decode as one; a reader with codec
    // workers decodes them as two pieces. The byte after VEND, which no reader reads, asks
    // the fuzz harness for two workers.
    bytes first = ramp(4096), second(4096, 7);
    bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    volume two = {{64, 32, 4}, 0x0103, 0, ODQ_COMPRESSION_LZMA, false, {1, 1, 1}, {0, 0, 0}, 0, {}};
    chunk_list pieces = chunks_of(write_volume(two, both));
    bytes payload = lzma2(first);
    payload.pop_back();  // the first stream's end byte
    bytes tail = lzma2(second);
    payload.insert(payload.end(), tail.begin(), tail.end());
    for (auto &c : pieces)
        if (c.first == "DATA") c.second = payload;
    bytes segmented = assemble(pieces);
    segmented.push_back(0x02);
    save(dir, "lzma_two_pieces_threads.odq", segmented);

    // A thousand small text fields: the most heap per file byte a read can be made to hold.
    bytes many = example_file;
    bytes fields;
    for (int i = 0; i < 1000; ++i) {
        bytes one = chunk("TEXT", {uint8_t(i), uint8_t('a' + i % 26)});
        fields.insert(fields.end(), one.begin(), one.end());
    }
    save(dir, "thousand_texts.odq", before_vend(many, fields));
    return 0;
}
