// Writes the fuzz seed corpus: small valid files of both codecs and both grid types, with and
// without text fields, the worked example, and a few hand-framed ones (only a signature and
// VEND, an unknown chunk, one text code twice, an LZMA2 payload in two pieces). The hostile
// files of tests/data/hostile are seeds too; fuzz/ci.sh adds them to each corpus.
// Usage: odq_make_seeds <directory>.
#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kit/chunk_kit.h"
#include "kit/random_volume.h"
#include "odq.h"

namespace {

using odq_kit::bytes;
using odq_kit::chunk;
using odq_kit::volume_description;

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

// A rectilinear grid gets sizes that grow along each axis, so that no two are alike.
bytes write_volume(const volume &v, const bytes &voxels) {
    volume_description d;
    std::copy(v.res, v.res + 3, d.res);
    d.primitive = uint16_t(v.primitive);
    d.extra = uint8_t(v.extra);
    d.compression = uint8_t(v.compression);
    d.grid_type = v.rectilinear ? ODQ_GRID_RECTILINEAR : ODQ_GRID_REGULAR;
    d.unit = int8_t(v.unit);
    for (int a = 0; a < 3; ++a) {
        d.origin[a] = odq_kit::bits_of(v.origin[a]);
        for (uint32_t i = 0; i < d.grid_sizes(a); ++i)
            d.dims[a].push_back(
                odq_kit::bits_of(v.rectilinear ? 0.25f * float(i + 1) + float(a) : v.regular[a]));
    }
    for (const text_field &t : v.texts) d.texts.emplace_back(t.code, t.text);
    d.voxels = voxels;
    return odq_kit::write_volume(d);
}

bytes ramp(size_t n) {
    bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + (i >> 5));
    return v;
}

// The file with extra bytes placed right before its closing VEND chunk.
bytes before_vend(bytes file, const bytes &extra) {
    file.insert(file.end() - 12, extra.begin(), extra.end());
    return file;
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
    if (!odq_kit::write_file(path, file)) {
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

    save(dir, "signature_and_vend.odq",
         odq_kit::cat({odq_kit::signature(), odq_kit::vend_chunk()}));

    save(dir, "unknown_chunk.odq", before_vend(example_file, chunk("XTRA", {1, 2, 3, 4, 5})));
    bytes twin = before_vend(example_file, chunk("TEXT", odq_kit::text_payload(0x01, "one")));
    save(dir, "same_text_code_twice.odq",
         before_vend(twin, chunk("TEXT", odq_kit::text_payload(0x01, "two"))));

    // Two raw LZMA2 streams joined at a dictionary reset decode as one; a reader with codec
    // workers decodes them as two pieces. The byte after VEND, which no reader reads, asks
    // the fuzz harness for two workers.
    bytes first = ramp(4096), second(4096, 7);
    bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    volume two = {{64, 32, 4}, 0x0103, 0, ODQ_COMPRESSION_LZMA, false, {1, 1, 1}, {0, 0, 0}, 0, {}};
    std::vector<odq_kit::chunk_view> pieces = odq_kit::split_chunks(write_volume(two, both));
    bytes payload = lzma2(first);
    payload.pop_back();  // the first stream's end byte
    bytes tail = lzma2(second);
    payload.insert(payload.end(), tail.begin(), tail.end());
    for (odq_kit::chunk_view &c : pieces)
        if (c.code == "DATA") c.payload = payload;
    bytes segmented = odq_kit::assemble(pieces);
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
