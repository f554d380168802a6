// Arbitrary bytes into one reader (ODQ_FUZZ_READER: 1 odq_read_odq, 2 odq_read_info,
// 3 odq_read_voxels_to, 4 odq_read_slab) through a seekable in-memory stream, in return mode.
// Asserts that whether the read completes or fails with a report, it leaves a description that
// is safe to use: every size array and text lies inside the memory that holds it, the voxel
// buffer has exactly the byte size the resolution and primitive describe (a failed read holds
// none), a caller's buffer is written only where a DATA chunk was decoded, nothing leaks once
// the instance is destroyed, and the heap held at any moment stays within heap_allowance() plus
// the voxel bytes the file declares. A completed read leaves the stream where the reader
// promises. A reader with two codec workers ends exactly as a serial one: both complete with
// the same voxels, or both fail with the same report.
//
// The slab reader is held against a serial odq_read_voxels_to of the same input: when that
// completes, every slab inside the volume completes with exactly its share of those voxels;
// the slab of the whole volume ends as that read does; a slab outside the volume fails under
// odq_read_slab and leaves the caller's buffer as it was; a failed slab read holds no voxels;
// and two codec workers end as one does.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chunk_mutator.h"
#include "declared_sizes.h"
#include "harness.h"
#include "odq.h"

#ifndef ODQ_FUZZ_READER
#error "ODQ_FUZZ_READER selects the reader: 1 odq, 2 info, 3 voxels, 4 slab"
#endif

namespace {

enum reader_kind { k_odq = 1, k_info = 2, k_voxels = 3, k_slab = 4 };

// Larger declared volumes are read with odq_read_info only: their voxel buffer is exactly
// what they declare, so decoding into it would cost time and not reach new code.
constexpr uint32_t k_voxel_cap = 256u << 10;

size_t allocated(const void *p) {
    return p ? __sanitizer_get_allocated_size(p) : 0;
}

void use_bytes(const void *p, size_t n) {
    // Touching each byte lets the address sanitizer judge the whole range.
    const volatile uint8_t *b = static_cast<const uint8_t *>(p);
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum = uint8_t(sum + b[i]);
    (void)sum;
}

void expect_no_error(const char *what) {
    if (odq_last_error()[0]) odq_fuzz::finding("%s failed: %s", what, odq_last_error());
}

// A description as a caller would then use it, after a completed or a failed read. None of
// these calls may fail on it.
void inspect(odq_instance *inst) {
    odq_clear_error();
    uint32_t x, y, z, primitive, extra;
    odq_get_volumetric_format(inst, &x, &y, &z, &primitive, &extra);
    unsigned __int128 true_size =
        (unsigned __int128)x * y * z * (((1u << (primitive & 0xF)) >> 3 & 0xFF) * (primitive >> 8));
    if (true_size != inst->voxels_nbytes)
        odq_fuzz::finding("resolution %u x %u x %u of primitive %.4x is not %u bytes", x, y, z,
                          primitive, inst->voxels_nbytes);

    uint32_t n[3];
    const float *dims[3];
    odq_get_voxel_dims_v(inst, &n[0], &n[1], &n[2], &dims[0], &dims[1], &dims[2]);
    uint64_t floats = uint64_t(n[0]) + n[1] + n[2];
    if (floats && 4 * floats > allocated(inst->grid_buffer))
        odq_fuzz::finding("%llu voxel sizes in a grid buffer of %zu bytes",
                          (unsigned long long)floats, allocated(inst->grid_buffer));
    for (int axis = 0; axis < 3; ++axis)
        if (n[axis]) use_bytes(dims[axis], 4 * size_t(n[axis]));
    float d[3];
    odq_get_voxel_dims(inst, &d[0], &d[1], &d[2]);
    float origin[3];
    odq_get_grid_origin(inst, &origin[0], &origin[1], &origin[2]);
    (void)odq_get_grid_type(inst);
    (void)odq_get_grid_unit(inst);
    (void)odq_get_compression(inst);

    for (const odq_text *node = inst->texts; node; node = node->next) {
        if ((node->code & ~0xFF) != 0x0D00)
            odq_fuzz::finding("text code %.4x", unsigned(node->code));
        if (!node->text) odq_fuzz::finding("text field without text");
        use_bytes(node->text, std::strlen(node->text) + 1);
        (void)odq_get_text_value(inst, node->code);
    }

    if (uint8_t *voxels = odq_get_voxels(inst)) {
        size_t want = inst->voxels_nbytes ? inst->voxels_nbytes : 1;
        if (allocated(voxels) != want)
            odq_fuzz::finding("a voxel buffer of %zu bytes for %u voxel bytes", allocated(voxels),
                              inst->voxels_nbytes);
        if (inst->voxels_nbytes) {
            uint32_t per_voxel = odq_sizeof(primitive);
            uint8_t *last = odq_get_voxel_at(inst, x - 1, y - 1, z - 1);
            use_bytes(last, per_voxel);
            use_bytes(odq_get_voxel_at(inst, 0, 0, 0), per_voxel);
        }
    }
    expect_no_error("a call on the description the read left");
}

// A session that read, inspected and destroyed: the read's own end is in its outcome, so
// nothing may have failed after it (inspect clears the read's error).
void check_session(const odq_fuzz::session_result &r, const odq_fuzz::error_text &read_error,
                   size_t size, size_t declared, bool lzma) {
    if (!r.completed) odq_fuzz::finding("after the read, a call failed: %s", r.error.text);
    if (r.blocks_left) {
        odq_fuzz::describe_block(r.first_left);
        odq_fuzz::finding("%zu blocks (%zu bytes) left after odq_destroy, the read %s%s",
                          r.blocks_left, r.bytes_left,
                          read_error.empty() ? "completed" : "failed: ", read_error.text);
    }
    if (r.peak_bytes > declared + odq_fuzz::heap_allowance(size, lzma))
        odq_fuzz::finding("heap peak %zu bytes for an input of %zu bytes declaring %zu voxel bytes",
                          r.peak_bytes, size, declared);
    if (r.peak_bytes) odq_fuzz::note_peak(size, declared, lzma, r.peak_bytes);
}

// What one read ended with, for comparing a threaded read with the serial one.
struct outcome {
    odq_fuzz::error_text error{};  // the read's report, empty when it completed
    std::vector<uint8_t> voxels;   // filled outside any session, so it is no tracked block
    // The format the instance held after the read: the one in force at the DATA chunk
    // whenever the read got that far, which is what sizes a slab.
    uint32_t slices = 0, nbytes = 0;
    uint8_t compression = 0;
};

// The last input byte, which no reader reaches in a file that ends with VEND, sets options:
// bit 0 runs odq_read_info first (the usual pattern before odq_read_voxels_to), bit 1 gives
// the reader two codec workers, whose result must then equal a serial read's. The slab
// target reads at both thread settings whatever bit 1 says; bit 2 has it read every slab on
// one reused reader instead of a fresh one each, and bits 3-7 pick one slab of its list.
struct options {
    bool info_first;
    uint32_t threads;
    bool reuse;
    uint8_t pick;
};

options options_of(const uint8_t *data, size_t size) {
    uint8_t tail = size ? data[size - 1] : 0;
    return {(tail & 1) != 0, (tail & 2) ? 2u : 1u, (tail & 4) != 0, uint8_t(tail >> 3)};
}

void read_whole(const uint8_t *data, size_t size, const odq_fuzz::declared_sizes &d, bool info_only,
                uint32_t threads, outcome *out) {
    FILE *f = odq_fuzz::open_input(data, size);
    uint8_t *copy = out->voxels.data();
    odq_fuzz::session_result r = odq_fuzz::run_session([&] {
        odq_instance *inst = odq_create_reader();
        odq_set_io(inst, f);
        odq_set_threads(inst, threads);
        expect_no_error("setting up the reader");
        if (info_only) {
            odq_read_info(inst);
            out->error = odq_fuzz::last_error();
            if (out->error.empty() && ftello(f) != 0)
                odq_fuzz::finding("odq_read_info left the stream at %lld", (long long)ftello(f));
            if (inst->voxels) odq_fuzz::finding("odq_read_info allocated voxels");
        } else {
            odq_read_odq(inst);
            out->error = odq_fuzz::last_error();
            if (!out->error.empty()) {
                if (inst->voxels) odq_fuzz::finding("a failed odq_read_odq kept its voxels");
            } else {
                if (uint64_t(ftello(f)) != d.end)
                    odq_fuzz::finding("odq_read_odq left the stream at %lld, not after VEND at %zu",
                                      (long long)ftello(f), d.end);
                if (!inst->voxels != !d.has_data)
                    odq_fuzz::finding("voxels %s although the file %s a DATA chunk",
                                      inst->voxels ? "held" : "missing",
                                      d.has_data ? "has" : "lacks");
            }
            if (inst->voxels && copy)
                std::memcpy(copy, inst->voxels,
                            std::min<size_t>(inst->voxels_nbytes, out->voxels.size()));
        }
        inspect(inst);
        odq_destroy(&inst);
    });
    bool decodes_lzma = !info_only && d.lzma;
    check_session(r, out->error, size, info_only ? 0 : d.voxels_at_data, decodes_lzma);
}

// What a caller's buffer holds before any reader writes it.
constexpr uint8_t k_untouched = 0xA5;

void read_voxels(const uint8_t *data, size_t size, const odq_fuzz::declared_sizes &d,
                 const options &opt, outcome *out) {
    size_t capacity = d.voxels_at_data ? d.voxels_at_data : 1;
    // Exactly as large as the file declares, so that the address sanitizer sees any overrun.
    auto *dst = static_cast<uint8_t *>(std::malloc(capacity));
    std::memset(dst, k_untouched, capacity);
    FILE *f = odq_fuzz::open_input(data, size);
    odq_fuzz::session_result r = odq_fuzz::run_session([&] {
        odq_instance *inst = odq_create_reader();
        odq_set_io(inst, f);
        odq_set_threads(inst, opt.threads);
        expect_no_error("setting up the reader");
        if (opt.info_first) odq_read_info(inst);
        // As a caller would: the voxels only after a description that was read.
        if (!odq_last_error()[0]) odq_read_voxels_to(inst, dst);
        out->error = odq_fuzz::last_error();
        out->slices = inst->resolution[2];
        out->nbytes = inst->voxels_nbytes;
        out->compression = inst->compression;
        if (inst->voxels) odq_fuzz::finding("odq_read_voxels_to kept the caller's buffer");
        if (out->error.empty() && ftello(f) != 0)
            odq_fuzz::finding("odq_read_voxels_to left the stream at %lld", (long long)ftello(f));
        if (!d.decodes)
            for (size_t i = 0; i < capacity; ++i)
                if (dst[i] != k_untouched)
                    odq_fuzz::finding(
                        "byte %zu of the caller's buffer written without a DATA chunk to decode",
                        i);
        inspect(inst);
        odq_destroy(&inst);
    });
    if (out->error.empty()) out->voxels.assign(dst, dst + d.voxels_at_data);
    std::free(dst);
    check_session(r, out->error, size, 0, d.lzma);
}

// The threaded read again with one thread: both must end alike and decode the same voxels.
void compare_with_serial(const outcome &threaded, const outcome &serial) {
    if (std::strcmp(threaded.error.text, serial.error.text) != 0)
        odq_fuzz::finding("with two threads the read %s \"%s\", with one %s \"%s\"",
                          threaded.error.empty() ? "completes" : "fails:", threaded.error.text,
                          serial.error.empty() ? "completes" : "fails:", serial.error.text);
    if (threaded.error.empty() && threaded.voxels != serial.voxels)
        odq_fuzz::finding("two threads and one decode different voxels");
}

// ---- slabs -------------------------------------------------------------------------------

// A slab a caller asks for and what it covers of the whole read's volume: bytes [lo, hi) in
// slices of voxels_nbytes / resolution z bytes each. Outside the volume it still has the
// size a caller would give it.
struct slab {
    uint32_t z_begin, z_count;
    bool in_volume;
    uint64_t lo, hi;
    size_t capacity() const { return hi > lo ? size_t(hi - lo) : 1; }
};

// The whole volume first (on a reused reader the first read is a fresh reader's, so it can be
// held against the whole read), the first and the last slice, two slices in the middle, a
// slab past the last slice, one whose end passes 32 bits, one of no slices, and the one the
// options pick: 1 to 4 slices from one of eight places, the last of them past the volume.
// A format larger than every DATA chunk declares is never decoded (the whole read stopped
// before one): its slabs get buffers of one byte, in which any write would be an overrun.
std::vector<slab> slabs_of(const outcome &whole, const odq_fuzz::declared_sizes &d, uint8_t pick) {
    uint64_t z = whole.slices;
    uint64_t slice_nbytes = z && whole.nbytes <= d.voxels_at_data ? whole.nbytes / z : 0;
    std::vector<slab> list;
    auto add = [&](uint64_t begin, uint64_t count) {
        for (const slab &s : list)
            if (s.z_begin == begin && s.z_count == count) return;
        bool inside = count > 0 && begin + count <= z;
        list.push_back({uint32_t(begin), uint32_t(count), inside, begin * slice_nbytes,
                        (begin + count) * slice_nbytes});
    };
    if (z) add(0, z);
    add(0, 1);
    if (z) add(z - 1, 1);
    if (z >= 2) add((z - 1) / 2, 2);
    add(z, 1);
    add(UINT32_MAX, 2);
    add(0, 0);
    add(uint64_t(pick >> 2) * z / 7, 1 + (pick & 3));
    return list;
}

// What one slab read ended with.
struct slab_outcome {
    odq_fuzz::error_text error{};
    std::vector<uint8_t> bytes;  // when it completed; filled outside any session
};

// The voxel bytes a slab read may hold beyond heap_allowance(). Part of an LZ4 block is
// decoded from its start into a scratch block that ends with the slab, or from a restart
// point before the slab through a window of the output up to the slab's end behind 64 KiB of
// match history (which the allowance's fixed 64 KiB holds): at most the volume's bytes up to
// the slab's end. LZMA2 decodes into the caller's buffer, and a refused slab decodes nothing.
size_t slab_declared(const outcome &whole, const slab &s) {
    return s.in_volume && whole.compression == ODQ_COMPRESSION_LZ4 ? size_t(s.hi) : 0;
}

void expect_untouched(const uint8_t *dst, const slab &s, const char *why) {
    for (size_t i = 0; i < s.capacity(); ++i)
        if (dst[i] != k_untouched)
            odq_fuzz::finding("byte %zu of the buffer for slices %u+%u written %s", i, s.z_begin,
                              s.z_count, why);
}

// Reads every slab at one thread setting, on a fresh reader each or all on one reused reader
// (the caller rewinding the stream between them), each into a buffer of exactly its size.
void read_slabs(const uint8_t *data, size_t size, const odq_fuzz::declared_sizes &d,
                const options &opt, uint32_t threads, const outcome &whole,
                const std::vector<slab> &slabs, std::vector<slab_outcome> *out) {
    out->assign(slabs.size(), {});
    std::vector<uint8_t *> buffers;
    for (const slab &s : slabs) {
        auto *dst = static_cast<uint8_t *>(std::malloc(s.capacity()));
        std::memset(dst, k_untouched, s.capacity());
        buffers.push_back(dst);
    }
    auto open_reader = [&](FILE *f) {
        odq_instance *inst = odq_create_reader();
        odq_set_io(inst, f);
        odq_set_threads(inst, threads);
        expect_no_error("setting up the reader");
        if (opt.info_first) odq_read_info(inst);
        return inst;
    };
    // One slab read, with what can be judged of it alone. As a caller would, it reads only
    // after a description that was read; a failed odq_read_info is then its outcome.
    auto read_one = [&](odq_instance *inst, FILE *f, size_t i, const odq_fuzz::error_text &info) {
        const slab &s = slabs[i];
        slab_outcome &o = (*out)[i];
        if (info.empty()) {
            odq_clear_error();
            odq_read_slab(inst, s.z_begin, s.z_count, buffers[i]);
            o.error = odq_fuzz::last_error();
        } else {
            o.error = info;
        }
        if (inst->voxels)
            odq_fuzz::finding("odq_read_slab of slices %u+%u left voxels held (the read %s%s)",
                              s.z_begin, s.z_count,
                              o.error.empty() ? "completed" : "failed: ", o.error.text);
        if (o.error.empty() && ftello(f) != 0)
            odq_fuzz::finding("odq_read_slab left the stream at %lld", (long long)ftello(f));
        if (!s.in_volume) {
            if (o.error.empty())
                odq_fuzz::finding("odq_read_slab of slices %u+%u completed on %u slices", s.z_begin,
                                  s.z_count, whole.slices);
            expect_untouched(buffers[i], s, "by a read of a slab outside the volume");
        }
        if (!d.decodes) expect_untouched(buffers[i], s, "without a DATA chunk to decode");
        inspect(inst);
    };
    if (opt.reuse) {
        FILE *f = odq_fuzz::open_input(data, size);
        odq_fuzz::error_text first_failure{};
        size_t declared = 0;
        for (const slab &s : slabs) declared = std::max(declared, slab_declared(whole, s));
        odq_fuzz::session_result r = odq_fuzz::run_session([&] {
            odq_instance *inst = open_reader(f);
            odq_fuzz::error_text info = odq_fuzz::last_error();
            for (size_t i = 0; i < slabs.size(); ++i) {
                read_one(inst, f, i, info);
                if (first_failure.empty()) first_failure = (*out)[i].error;
                // A failed read leaves the stream anywhere: the caller goes back to the start.
                if (!(*out)[i].error.empty()) fseeko(f, 0, SEEK_SET);
            }
            odq_destroy(&inst);
        });
        check_session(r, first_failure, size, declared, d.lzma);
    } else {
        for (size_t i = 0; i < slabs.size(); ++i) {
            FILE *f = odq_fuzz::open_input(data, size);
            odq_fuzz::session_result r = odq_fuzz::run_session([&] {
                odq_instance *inst = open_reader(f);
                read_one(inst, f, i, odq_fuzz::last_error());
                odq_destroy(&inst);
            });
            check_session(r, (*out)[i].error, size, slab_declared(whole, slabs[i]), d.lzma);
        }
    }
    for (size_t i = 0; i < slabs.size(); ++i) {
        if ((*out)[i].error.empty())
            (*out)[i].bytes.assign(buffers[i], buffers[i] + (slabs[i].hi - slabs[i].lo));
        std::free(buffers[i]);
    }
}

// The report a whole read gives, as the slab reader names it.
odq_fuzz::error_text as_slab_report(const odq_fuzz::error_text &whole) {
    static const char k_prefix[] = "odq_read_voxels_to: ";
    odq_fuzz::error_text out = whole;
    if (std::strncmp(whole.text, k_prefix, sizeof k_prefix - 1) == 0)
        std::snprintf(out.text, sizeof out.text, "odq_read_slab: %s",
                      whole.text + sizeof k_prefix - 1);
    return out;
}

// The slab reads held against the whole read and against each other.
void compare_slabs(const outcome &whole, const std::vector<slab> &slabs,
                   const std::vector<slab_outcome> &serial,
                   const std::vector<slab_outcome> &threaded) {
    for (size_t i = 0; i < slabs.size(); ++i) {
        const slab &s = slabs[i];
        const slab_outcome &one = serial[i], &two = threaded[i];
        if (std::strcmp(one.error.text, two.error.text) != 0)
            odq_fuzz::finding(
                "slices %u+%u: with two threads the slab read %s \"%s\", with one %s \"%s\"",
                s.z_begin, s.z_count, two.error.empty() ? "completes" : "fails:", two.error.text,
                one.error.empty() ? "completes" : "fails:", one.error.text);
        if (one.error.empty() && one.bytes != two.bytes)
            odq_fuzz::finding("slices %u+%u: two threads and one decode different voxels",
                              s.z_begin, s.z_count);
        if (s.z_begin == 0 && s.z_count == whole.slices && s.z_count) {
            odq_fuzz::error_text expected = as_slab_report(whole.error);
            if (std::strcmp(one.error.text, expected.text) != 0)
                odq_fuzz::finding("the slab of all %u slices %s \"%s\", the whole read %s \"%s\"",
                                  s.z_count,
                                  one.error.empty() ? "completes" : "fails:", one.error.text,
                                  whole.error.empty() ? "completes" : "fails:", whole.error.text);
        }
        if (!whole.error.empty()) continue;
        if (!s.in_volume) {
            static const char k_slab_prefix[] = "odq_read_slab: ";
            if (std::strncmp(one.error.text, k_slab_prefix, sizeof k_slab_prefix - 1) != 0)
                odq_fuzz::finding("slices %u+%u of %u: refused with \"%s\", not by odq_read_slab",
                                  s.z_begin, s.z_count, whole.slices, one.error.text);
            continue;
        }
        if (!one.error.empty())
            odq_fuzz::finding("slices %u+%u of %u fail: \"%s\", the whole read completes",
                              s.z_begin, s.z_count, whole.slices, one.error.text);
        if (s.hi > whole.voxels.size())
            odq_fuzz::finding("slices %u+%u end at byte %llu of a whole read of %zu bytes",
                              s.z_begin, s.z_count, (unsigned long long)s.hi, whole.voxels.size());
        if (!std::equal(one.bytes.begin(), one.bytes.end(), whole.voxels.begin() + s.lo))
            odq_fuzz::finding("slices %u+%u differ from bytes %llu to %llu of the whole read",
                              s.z_begin, s.z_count, (unsigned long long)s.lo,
                              (unsigned long long)s.hi);
    }
}

void read_and_compare_slabs(const uint8_t *data, size_t size, const odq_fuzz::declared_sizes &d,
                            const options &opt) {
    outcome whole;
    whole.voxels.resize(d.voxels_at_data);
    read_voxels(data, size, d, {opt.info_first, 1, opt.reuse, opt.pick}, &whole);
    std::vector<slab> slabs = slabs_of(whole, d, opt.pick);
    std::vector<slab_outcome> serial, threaded;
    read_slabs(data, size, d, opt, 1, whole, slabs, &serial);
    read_slabs(data, size, d, opt, 2, whole, slabs, &threaded);
    compare_slabs(whole, slabs, serial, threaded);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    odq_fuzz::init_harness();
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed) {
    return odq_fuzz::mutate_chunks(data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    odq_fuzz::declared_sizes d = odq_fuzz::scan_declared(data, size);
    options opt = options_of(data, size);
    bool too_big = d.voxels_at_data > k_voxel_cap;
    bool info_only = ODQ_FUZZ_READER == k_info || too_big;
    outcome first, serial;
    if (!info_only) first.voxels.resize(d.voxels_at_data);
    serial.voxels.resize(first.voxels.size());
    if (ODQ_FUZZ_READER == k_slab && !info_only) {
        read_and_compare_slabs(data, size, d, opt);
    } else if (ODQ_FUZZ_READER == k_voxels && !info_only) {
        read_voxels(data, size, d, opt, &first);
        if (opt.threads != 1) {
            read_voxels(data, size, d, {opt.info_first, 1, opt.reuse, opt.pick}, &serial);
            compare_with_serial(first, serial);
        }
    } else {
        read_whole(data, size, d, info_only, opt.threads, &first);
        if (opt.threads != 1 && !info_only) {
            read_whole(data, size, d, info_only, 1, &serial);
            compare_with_serial(first, serial);
        }
    }
    return 0;
}
