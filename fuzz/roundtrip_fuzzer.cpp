// Describes a volume from the input (resolution, any valid primitive, grid of either type,
// origin, unit, extra byte, text fields, codec, voxel content), writes it to memory, and reads
// it back with odq_read_odq, with odq_read_info then odq_read_voxels_to on one instance, and
// with odq_read_voxels_to alone. Asserts that the file has the writer's chunk order and ends
// with the fixed VEND chunk, and that every reader gives back the description field by field
// and the voxels byte for byte (the round trip of kit/random_volume.h, which the property test
// runs too). Every description built here is valid, so any failure the library records is
// itself a finding; leak checks stay on.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "kit/random_volume.h"
#include "odq.h"

namespace {

using odq_fuzz::finding;
using odq_kit::volume_description;

constexpr size_t k_max_voxel_bytes = 32u << 10;

volume_description describe(FuzzedDataProvider &in) {
    volume_description d;
    for (uint32_t &r : d.res) r = in.ConsumeIntegralInRange<uint32_t>(1, 16);
    uint16_t log2 = in.ConsumeIntegralInRange<uint16_t>(3, 10);
    uint16_t components = in.ConsumeIntegralInRange<uint16_t>(1, 4);
    uint16_t loose = in.ConsumeIntegralInRange<uint16_t>(0, 15);  // bits 4-7 ride along
    d.primitive = uint16_t(components << 8 | loose << 4 | log2);
    size_t per_voxel = (size_t(1) << log2) / 8 * components;
    odq_kit::fit_resolution(d.res, per_voxel, k_max_voxel_bytes);
    d.extra = in.ConsumeIntegral<uint8_t>();
    d.compression = in.ConsumeBool() ? ODQ_COMPRESSION_LZ4 : ODQ_COMPRESSION_LZMA;
    d.grid_type = in.ConsumeBool() ? ODQ_GRID_RECTILINEAR : ODQ_GRID_REGULAR;
    d.unit = in.ConsumeIntegral<int8_t>();
    for (uint32_t &o : d.origin) o = in.ConsumeIntegral<uint32_t>();
    for (int a = 0; a < 3; ++a)
        for (uint32_t i = 0; i < d.grid_sizes(a); ++i)
            d.dims[a].push_back(in.ConsumeIntegral<uint32_t>());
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    odq_fuzz::init_harness();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    volume_description d = describe(in);
    odq_fuzz::session_result r = odq_fuzz::run_session([&] {
        std::string fault = odq_kit::round_trip_fault(d);
        // The calls after a failure see its effects: the report comes first.
        if (odq_last_error()[0])
            finding("the library failed on a valid description: %s (then: %s)", odq_last_error(),
                    fault.empty() ? "no fault" : fault.c_str());
        if (!fault.empty()) finding("%s", fault.c_str());
    });
    if (r.blocks_left) {
        odq_fuzz::describe_block(r.first_left);
        finding("%zu blocks (%zu bytes) left behind", r.blocks_left, r.bytes_left);
    }
    return 0;
}
