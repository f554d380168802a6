// Describes a volume from the input (resolution, any valid primitive, grid of either type,
// origin, unit, extra byte, text fields, codec, voxel content), writes it to memory, and reads
// it back with odq_read_odq, with odq_read_info then odq_read_voxels_to on one instance, and
// with odq_read_voxels_to alone. Asserts that the file has the writer's chunk order and ends
// with the fixed VEND chunk, and that every reader gives back the description field by field
// and the voxels byte for byte. Every description built here is valid, so any exit of the
// library is itself a finding; leak checks stay on.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "declared_sizes.h"
#include "harness.h"
#include "odq.h"

namespace {

using odq_fuzz::finding;

constexpr size_t k_max_voxel_bytes = 32u << 10;

struct description {
    uint32_t res[3];
    uint16_t primitive;
    uint8_t extra, compression, grid_type;
    int8_t unit;
    uint32_t origin_bits[3];
    std::vector<uint32_t> dims_bits[3];
    std::vector<std::pair<int32_t, std::string>> texts;
    std::vector<uint8_t> voxels;
};

float from_bits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

uint32_t to_bits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}

description describe(FuzzedDataProvider &in) {
    description d;
    for (uint32_t &r : d.res) r = in.ConsumeIntegralInRange<uint32_t>(1, 16);
    uint16_t log2 = in.ConsumeIntegralInRange<uint16_t>(3, 10);
    uint16_t components = in.ConsumeIntegralInRange<uint16_t>(1, 4);
    uint16_t loose = in.ConsumeIntegralInRange<uint16_t>(0, 15);  // bits 4-7 ride along
    d.primitive = uint16_t(components << 8 | loose << 4 | log2);
    size_t per_voxel = (size_t(1) << log2) / 8 * components;
    while (size_t(d.res[0]) * d.res[1] * d.res[2] * per_voxel > k_max_voxel_bytes) {
        uint32_t &largest = d.res[d.res[0] >= d.res[1] && d.res[0] >= d.res[2] ? 0
                                  : d.res[1] >= d.res[2]                       ? 1
                                                                               : 2];
        largest = (largest + 1) / 2;
    }
    d.extra = in.ConsumeIntegral<uint8_t>();
    d.compression = in.ConsumeBool() ? ODQ_COMPRESSION_LZ4 : ODQ_COMPRESSION_LZMA;
    d.grid_type = in.ConsumeBool() ? ODQ_GRID_RECTILINEAR : ODQ_GRID_REGULAR;
    d.unit = in.ConsumeIntegral<int8_t>();
    for (uint32_t &o : d.origin_bits) o = in.ConsumeIntegral<uint32_t>();
    for (int a = 0; a < 3; ++a) {
        uint32_t count = d.grid_type == ODQ_GRID_REGULAR ? 1 : d.res[a];
        for (uint32_t i = 0; i < count; ++i)
            d.dims_bits[a].push_back(in.ConsumeIntegral<uint32_t>());
    }
    std::set<int32_t> codes;
    int text_count = in.ConsumeIntegralInRange<int>(0, 6);
    for (int i = 0; i < text_count; ++i) {
        int32_t code = 0x0D00 | in.ConsumeIntegral<uint8_t>();
        std::string text = in.ConsumeRandomLengthString(64);
        text = text.c_str();  // a C string ends at its first NUL
        if (codes.insert(code).second) d.texts.emplace_back(code, text);
    }
    size_t nbytes = size_t(d.res[0]) * d.res[1] * d.res[2] * per_voxel;
    d.voxels.resize(nbytes);
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: std::memset(d.voxels.data(), in.ConsumeIntegral<uint8_t>(), nbytes); break;
        case 1: {
            std::vector<uint8_t> rest = in.ConsumeRemainingBytes<uint8_t>();
            for (size_t i = 0; i < nbytes; ++i)
                d.voxels[i] = rest.empty() ? 0 : rest[i % rest.size()];
            break;
        }
        case 2:
            for (size_t i = 0; i < nbytes; ++i) d.voxels[i] = uint8_t(i / per_voxel);
            break;
        default:
            while (in.remaining_bytes() >= 3) {
                size_t at = in.ConsumeIntegral<uint16_t>() % nbytes;
                d.voxels[at] = in.ConsumeIntegral<uint8_t>();
            }
            break;
    }
    return d;
}

std::vector<uint8_t> write_file(const description &d) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    if (!out) finding("open_memstream failed");
    odq_instance *w = odq_create_writer();
    odq_set_io(w, out);
    odq_set_volumetric_format(w, d.res[0], d.res[1], d.res[2], d.primitive, d.extra);
    odq_set_compression(w, d.compression);
    if (d.grid_type == ODQ_GRID_REGULAR) {
        odq_set_regular_grid(w, from_bits(d.dims_bits[0][0]), from_bits(d.dims_bits[1][0]),
                             from_bits(d.dims_bits[2][0]));
    } else {
        std::vector<float> dims[3];
        for (int a = 0; a < 3; ++a)
            for (uint32_t bits : d.dims_bits[a]) dims[a].push_back(from_bits(bits));
        odq_set_rectilinear_grid(w, d.res[0], d.res[1], d.res[2], dims[0].data(), dims[1].data(),
                                 dims[2].data());
    }
    odq_set_grid_unit(w, d.unit);
    odq_set_grid_origin(w, from_bits(d.origin_bits[0]), from_bits(d.origin_bits[1]),
                        from_bits(d.origin_bits[2]));
    for (const auto &t : d.texts) odq_set_text(w, t.first, t.second.c_str());
    odq_set_voxels(w, d.voxels.data());
    odq_write_odq(w);
    odq_destroy(&w);
    std::vector<uint8_t> file(buffer, buffer + size);
    std::free(buffer);
    return file;
}

void check_layout(const description &d, const std::vector<uint8_t> &file) {
    static const uint8_t k_vend[12] = {0, 0, 0, 0, 'V', 'E', 'N', 'D', 0xA8, 0x07, 0x83, 0x78};
    if (file.size() < 12 + 30 + 38 + 12 + 12 || std::memcmp(file.data(), ODQ_FILE_SIG, 12) != 0 ||
        std::memcmp(file.data() + file.size() - 12, k_vend, 12) != 0)
        finding("the file does not open with the signature and close with VEND");
    std::vector<std::string> codes;
    std::vector<uint32_t> sizes;
    for (size_t at = 12; at + 8 <= file.size();) {
        uint32_t size = odq_fuzz::load_u32le(file.data() + at);
        codes.emplace_back(reinterpret_cast<const char *>(file.data() + at + 4), 4);
        sizes.push_back(size);
        at += 12 + size_t(size);
        if (at > file.size()) finding("chunk %zu runs past the end of the file", codes.size());
    }
    size_t n = codes.size();
    if (n != 4 + d.texts.size() || codes[0] != "VFMT" || codes[1] != "GRID" || codes[2] != "DATA" ||
        codes[n - 1] != "VEND")
        finding("chunk order is not VFMT GRID DATA TEXT... VEND");
    uint32_t grid =
        14 + 4 * uint32_t(d.dims_bits[0].size() + d.dims_bits[1].size() + d.dims_bits[2].size());
    if (sizes[0] != 18 || sizes[1] != grid) finding("VFMT %u or GRID %u bytes", sizes[0], sizes[1]);
    for (size_t i = 0; i < d.texts.size(); ++i)
        if (codes[3 + i] != "TEXT" || sizes[3 + i] != 1 + d.texts[i].second.size())
            finding("TEXT chunk %zu", i);
}

void check_description(odq_instance *r, const description &d, bool with_grid_and_texts) {
    uint32_t x, y, z, primitive, extra;
    odq_get_volumetric_format(r, &x, &y, &z, &primitive, &extra);
    if (x != d.res[0] || y != d.res[1] || z != d.res[2] || primitive != d.primitive ||
        extra != d.extra || odq_get_compression(r) != d.compression ||
        r->voxels_nbytes != d.voxels.size())
        finding("volumetric format read back as %u x %u x %u, %.4x, %u, %d", x, y, z, primitive,
                extra, odq_get_compression(r));
    if (!with_grid_and_texts) return;
    if (odq_get_grid_type(r) != d.grid_type || odq_get_grid_unit(r) != d.unit)
        finding("grid type %d unit %d", odq_get_grid_type(r), odq_get_grid_unit(r));
    float o[3];
    odq_get_grid_origin(r, &o[0], &o[1], &o[2]);
    for (int a = 0; a < 3; ++a)
        if (to_bits(o[a]) != d.origin_bits[a]) finding("origin %d", a);
    uint32_t n[3];
    const float *dims[3];
    odq_get_voxel_dims_v(r, &n[0], &n[1], &n[2], &dims[0], &dims[1], &dims[2]);
    for (int a = 0; a < 3; ++a) {
        if (n[a] != d.dims_bits[a].size()) finding("%u voxel sizes on axis %d", n[a], a);
        for (uint32_t i = 0; i < n[a]; ++i)
            if (to_bits(dims[a][i]) != d.dims_bits[a][i]) finding("voxel size %u on axis %d", i, a);
    }
    const odq_text *node = r->texts;
    for (const auto &t : d.texts) {
        if (!node || node->code != t.first || t.second != node->text)
            finding("text field %.4x", unsigned(t.first));
        if (t.second != odq_get_text_value(r, t.first))
            finding("odq_get_text_value(%.4x)", unsigned(t.first));
        node = node->next;
    }
    if (node) finding("more text fields than written");
}

FILE *reader_stream(const std::vector<uint8_t> &file) {
    FILE *f = fmemopen(const_cast<uint8_t *>(file.data()), file.size(), "r");
    if (!f) finding("fmemopen failed");
    return f;
}

void round_trip(const description &d) {
    std::vector<uint8_t> file = write_file(d);
    check_layout(d, file);

    odq_instance *full = odq_create_reader();
    odq_set_io(full, reader_stream(file));
    odq_read_odq(full);
    check_description(full, d, true);
    if (!odq_get_voxels(full) ||
        std::memcmp(odq_get_voxels(full), d.voxels.data(), d.voxels.size()) != 0)
        finding("odq_read_odq voxels differ");
    odq_destroy(&full);

    // The usual pattern: the description, then the voxels into a buffer of the size it gives.
    odq_instance *pair = odq_create_reader();
    FILE *f = reader_stream(file);
    odq_set_io(pair, f);
    odq_read_info(pair);
    check_description(pair, d, true);
    if (ftello(f) != 0 || odq_get_voxels(pair))
        finding("odq_read_info did not rewind or held voxels");
    std::vector<uint8_t> dst(pair->voxels_nbytes, 0x5A);
    odq_read_voxels_to(pair, dst.data());
    if (dst != d.voxels || ftello(f) != 0) finding("odq_read_voxels_to after odq_read_info");
    check_description(pair, d, true);
    odq_destroy(&pair);

    odq_instance *alone = odq_create_reader();
    odq_set_io(alone, reader_stream(file));
    std::vector<uint8_t> dst2(d.voxels.size(), 0xA5);
    odq_read_voxels_to(alone, dst2.data());
    check_description(alone, d, false);
    if (dst2 != d.voxels || alone->texts || alone->grid_buffer) finding("odq_read_voxels_to alone");
    odq_destroy(&alone);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    odq_fuzz::init_harness();
    odq_fuzz::exit_is_finding(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    description d = describe(in);
    odq_fuzz::session_result r = odq_fuzz::run_session([&] { round_trip(d); });
    if (r.blocks_left) {
        odq_fuzz::describe_block(r.first_left);
        finding("%zu blocks (%zu bytes) left behind", r.blocks_left, r.bytes_left);
    }
    return 0;
}
