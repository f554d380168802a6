// Writes the fuzz seed corpus: small valid files of both codecs and both grid types, with and
// without text fields, the worked example, a few hand-framed ones (only a signature and VEND,
// an unknown chunk, one text code twice, an LZMA2 payload in two pieces), and a volume of 48
// slices for the slab reader in both codecs. The hostile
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

// The volume's file with its DATA payload made of raw LZMA2 streams, one per run of voxels
// between the cuts, joined at dictionary resets: each stream's end byte but the last dropped.
bytes in_lzma2_pieces(const volume &v, const bytes &voxels, const std::vector<size_t> &cuts) {
    std::vector<odq_kit::chunk_view> chunks = odq_kit::split_chunks(write_volume(v, voxels));
    bytes payload;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        size_t begin = i ? cuts[i - 1] : 0, end = i < cuts.size() ? cuts[i] : voxels.size();
        if (!payload.empty()) payload.pop_back();
        bytes piece = lzma2(bytes(voxels.begin() + begin, voxels.begin() + end));
        payload.insert(payload.end(), piece.begin(), piece.end());
    }
    for (odq_kit::chunk_view &c : chunks)
        if (c.code == "DATA") c.payload = payload;
    return odq_kit::assemble(chunks);
}

// 48 slices of 2 KiB, 96 KiB in all, past the 64 KiB an LZ4 match reaches back: every fourth
// slice repeats an earlier one, 2 slices back or, from slice 31 on, every eighth 30 slices
// back (60 KiB, near the reach), matches that cross slices; the others repeat a 64-byte
// pattern of their own, whose first bytes an LZ4 block can start decoding at.
bytes slab_voxels() {
    const size_t slice = 64 * 32, slices = 48;
    bytes v(slice * slices);
    for (size_t z = 0; z < slices; ++z) {
        size_t back = z % 8 == 7 && z >= 30 ? 30 : 2;
        for (size_t i = 0; i < slice; ++i)
            v[z * slice + i] = z % 4 == 3 ? v[(z - back) * slice + i]
                                          : uint8_t(uint32_t(z * 64 + i % 64) * 2654435761u >> 24);
    }
    return v;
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
    bytes both = ramp(4096), second(4096, 7);
    both.insert(both.end(), second.begin(), second.end());
    volume two = {{64, 32, 4}, 0x0103, 0, ODQ_COMPRESSION_LZMA, false, {1, 1, 1}, {0, 0, 0}, 0, {}};
    bytes segmented = in_lzma2_pieces(two, both, {4096});
    segmented.push_back(0x02);
    save(dir, "lzma_two_pieces_threads.odq", segmented);

    // What the slab reader decodes only in part: an LZ4 block from a restart point before the
    // slab, and LZMA2 pieces that begin and end inside slices.
    volume slabs = {{64, 32, 48}, 0x0103, 0, ODQ_COMPRESSION_LZ4, false, {1, 1, 1},
                    {0, 0, 0},    0,      {}};
    bytes slab_data = slab_voxels();
    save(dir, "lz4_slabs.odq", write_volume(slabs, slab_data));
    slabs.compression = ODQ_COMPRESSION_LZMA;
    save(dir, "lzma_slabs_three_pieces.odq", in_lzma2_pieces(slabs, slab_data, {40000, 80000}));
    // 256 KiB, as large as a harness decodes, in slices of 32 KiB: one LZ4 match from byte 1
    // to byte 200000 spans the 128 KiB slab of slices 3 to 6 that the last input byte picks,
    // past the 64 KiB a later match could reach back into it.
    volume wide_slices = {{256, 128, 8}, 0x0103, 0, ODQ_COMPRESSION_LZ4, false, {1, 1, 1},
                          {0, 0, 0},     0,      {}};
    bytes one_match = ramp(wide_slices.res[0] * wide_slices.res[1] * wide_slices.res[2]);
    std::fill(one_match.begin(), one_match.begin() + 200000, 0);
    save(dir, "lz4_slab_in_one_match.odq", write_volume(wide_slices, one_match));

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
