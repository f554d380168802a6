// odq_compare: the library beside HDF5 and NRRD on the same phantom, in one run: how small
// each file is, how fast it is written and read back whole, and the library's reads as a
// multiple of the others'.
//
//   odq_compare [--sizes 256,512] [--volumes ct-u16,...] [--reps N] [--smoke]
//
// Every operation is timed whole, from opening to closing, on files in a temporary folder
// under /tmp (the page cache). One repetition writes every file, then reads every file, so
// drift on a busy machine hits all of them alike. Each decoded volume is compared with its
// source after the clock has stopped.
#include <odq.h>

#include <hdf5.h>
#include <sys/stat.h>
#include <teem/nrrd.h>
#include <unistd.h>

#include <ftw.h>
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "phantom.h"

namespace {

using bench::die;
using bench::mbps;
using bench::median;
using bench::now_s;

using phantom::volume_kind;

// hardware_concurrency may return 0 when the count is unknown. The floor of 1 keeps the
// write-scaling figure, which divides by this value, finite.
unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Reports the size in bytes and ends the run if the file cannot be examined, so no ratio is
// computed from a file that was not written.
long long file_size(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) die("cannot stat %s", path.c_str());
    return (long long)st.st_size;
}

// ---- The volume and how each library names its type -----------------------------------------

struct volume {
    // Borrowed, not owned: main passes entries of phantom::k_kinds, which outlive each volume.
    const volume_kind *kind;
    uint32_t n;
    // The reference voxels, n * n * n * voxel_bytes of them in bytes. Every writer reads from here
    // and every decoded result is compared with it, so it must not change after the fill.
    std::vector<uint8_t> src;
    size_t nbytes() const { return src.size(); }
};

// The type is decided by the name of the kind: one containing "f32" is float. The three mappings
// below treat any other kind as unsigned, 8 bits when voxel_bytes is 1 and 16 bits otherwise, so a
// new kind of another width needs a branch in each of them.
bool is_float(const volume_kind &k) { return std::strstr(k.name, "f32") != nullptr; }

// The type of the voxels in memory, in the machine's own byte order. HDF5 converts between this
// and the type in the file if the two differ.
hid_t h5_mem_type(const volume_kind &k) {
    if (is_float(k)) return H5T_NATIVE_FLOAT;
    return k.voxel_bytes == 1 ? H5T_NATIVE_UCHAR : H5T_NATIVE_USHORT;
}

// The type stored on disk, little-endian whatever the machine, which makes the file's layout
// independent of where the benchmark runs.
hid_t h5_file_type(const volume_kind &k) {
    if (is_float(k)) return H5T_IEEE_F32LE;
    return k.voxel_bytes == 1 ? H5T_STD_U8LE : H5T_STD_U16LE;
}

int nrrd_type(const volume_kind &k) {
    if (is_float(k)) return nrrdTypeFloat;
    return k.voxel_bytes == 1 ? nrrdTypeUChar : nrrdTypeUShort;
}

// Compares bytes, not values, so floats must come back bit for bit: -0.0 in place of 0.0 would
// fail. The buffer must hold at least v.nbytes() bytes; callers check the decoded size or shape
// first, or pass a buffer allocated at that size.
void check_equal(const volume &v, const void *got, const char *what) {
    if (std::memcmp(got, v.src.data(), v.nbytes()) != 0)
        die("verification failed: %s differs from the source (%s %u^3)", what, v.kind->name, v.n);
}

// ---- The library ----------------------------------------------------------------------------

const char *codec_name(int codec) { return codec == ODQ_COMPRESSION_LZ4 ? "LZ4" : "LZMA2"; }

// Runs create, configure, write and destroy in one call, so write_one times all of it. A threads
// value of 0 asks for all cores. The voxels are handed over as a pointer into v.src, and v
// outlives the instance.
void odq_write(const volume &v, const std::string &path, int codec, uint32_t threads) {
    odq_instance *w = odq_create_writer();
    odq_set_file(w, path.c_str());
    // A null file after odq_set_file is the sign that the path could not be opened, so it is
    // tested before the instance is used further.
    if (!w->file) die("cannot create %s", path.c_str());
    odq_set_volumetric_format(w, v.n, v.n, v.n, v.kind->primitive, 0);
    odq_set_compression(w, codec);
    odq_set_regular_grid(w, 0.5f, 0.5f, 0.625f);
    odq_set_threads(w, threads);
    odq_set_voxels(w, v.src.data());
    odq_write_odq(w);
    odq_destroy(&w);
}

// Returns a reader with its file open and its thread count set, but nothing read yet. The caller
// must pass it to odq_destroy.
odq_instance *odq_open(const std::string &path, uint32_t threads) {
    odq_instance *r = odq_create_reader();
    odq_set_file(r, path.c_str());
    if (!r->file) die("cannot open %s", path.c_str());
    odq_set_threads(r, threads);
    return r;
}

// odq_read_info + odq_read_voxels_to into the caller's buffer.
void odq_read_to(const volume &v, const std::string &path, uint32_t threads, uint8_t *dst) {
    odq_instance *r = odq_open(path, threads);
    odq_read_info(r);
    // The caller's buffer holds exactly v.nbytes() bytes, so the size the file announces is
    // checked before any voxel is decoded into it.
    if (odq_eval_voxels_nbytes(r) != v.nbytes()) die("%s: unexpected size", path.c_str());
    odq_read_voxels_to(r, dst);
    odq_destroy(&r);
}

// odq_read_odq into the instance's own buffer, checked before it is released; the check is
// not timed.
double odq_read_whole(const volume &v, const std::string &path, uint32_t threads) {
    double a = now_s();
    odq_instance *r = odq_open(path, threads);
    odq_read_odq(r);
    double b = now_s();
    if (!odq_get_voxels(r) || r->voxels_nbytes != v.nbytes())
        die("odq_read_odq of %s gave no volume of the right size", path.c_str());
    check_equal(v, odq_get_voxels(r), "odq_read_odq");
    double e = now_s();
    odq_destroy(&r);
    return (b - a) + (now_s() - e);
}

// Times opening, reading the header, decoding one slice and closing. The slice is number n / 2, so
// 128 for n = 256, and dst must hold n * n * voxel_bytes bytes. The caller does the comparison,
// after the clock has stopped.
double odq_read_slab_mid(const volume &v, const std::string &path, uint8_t *dst) {
    double a = now_s();
    odq_instance *r = odq_open(path, 1);
    odq_read_info(r);
    odq_read_slab(r, v.n / 2, 1, dst);
    odq_destroy(&r);
    return now_s() - a;
}

// ---- HDF5: one chunked dataset, shuffle + deflate 4 --------------------------------------------

void h5_check(herr_t status, const char *what) {
    // HDF5 signals failure with a negative status; zero and positive values are success.
    if (status < 0) die("HDF5: %s failed", what);
}

// Hands the identifier back, so a call can be checked and its result stored in one expression. A
// negative identifier means failure.
hid_t h5_check_id(hid_t id, const char *what) {
    if (id < 0) die("HDF5: %s failed", what);
    return id;
}

void h5_write(const volume &v, const std::string &path) {
    hid_t file =
        h5_check_id(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), "H5Fcreate");
    // HDF5 lists the slowest axis first.
    hsize_t dims[3] = {v.n, v.n, v.n};
    // A chunk may not be larger than a dataset of fixed size, so small volumes get a single chunk:
    // n = 32 gives 32^3, while n = 256 gives 64^3.
    hsize_t chunk = std::min<hsize_t>(64, v.n);
    hsize_t chunks[3] = {chunk, chunk, chunk};
    hid_t space = h5_check_id(H5Screate_simple(3, dims, nullptr), "H5Screate_simple");
    hid_t dcpl = h5_check_id(H5Pcreate(H5P_DATASET_CREATE), "H5Pcreate");
    // HDF5 filters work on chunks, so the chunked layout is required for shuffle and deflate.
    // Filters run in the order they are added when writing: shuffle must come before deflate,
    // since grouping the bytes of equal significance is what helps the compressor.
    h5_check(H5Pset_chunk(dcpl, 3, chunks), "H5Pset_chunk");
    h5_check(H5Pset_shuffle(dcpl), "H5Pset_shuffle");
    h5_check(H5Pset_deflate(dcpl, 4), "H5Pset_deflate");
    hid_t dset = h5_check_id(
        H5Dcreate2(file, "volume", h5_file_type(*v.kind), space, H5P_DEFAULT, dcpl, H5P_DEFAULT),
        "H5Dcreate2");
    h5_check(H5Dwrite(dset, h5_mem_type(*v.kind), H5S_ALL, H5S_ALL, H5P_DEFAULT, v.src.data()),
             "H5Dwrite");
    h5_check(H5Dclose(dset), "H5Dclose");
    h5_check(H5Pclose(dcpl), "H5Pclose");
    h5_check(H5Sclose(space), "H5Sclose");
    // The file is closed last. By default HDF5 keeps a file open while objects in it are still
    // open, so closing the dataset first makes this call finish the file within the timed span.
    h5_check(H5Fclose(file), "H5Fclose");
}

void h5_read(const volume &v, const std::string &path, uint8_t *dst) {
    hid_t file = h5_check_id(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), "H5Fopen");
    hid_t dset = h5_check_id(H5Dopen2(file, "volume", H5P_DEFAULT), "H5Dopen2");
    hid_t space = h5_check_id(H5Dget_space(dset), "H5Dget_space");
    hsize_t dims[3] = {};
    // H5S_ALL makes H5Dread fill dst with the whole dataset. The rank and all three extents are
    // therefore compared with the volume before the read, which could otherwise run past the
    // buffer.
    if (H5Sget_simple_extent_ndims(space) != 3 ||
        H5Sget_simple_extent_dims(space, dims, nullptr) != 3 || dims[0] != v.n || dims[1] != v.n ||
        dims[2] != v.n)
        die("HDF5: %s holds a dataset of another shape", path.c_str());
    h5_check(H5Dread(dset, h5_mem_type(*v.kind), H5S_ALL, H5S_ALL, H5P_DEFAULT, dst), "H5Dread");
    h5_check(H5Sclose(space), "H5Sclose");
    h5_check(H5Dclose(dset), "H5Dclose");
    h5_check(H5Fclose(file), "H5Fclose");
}

// ---- NRRD: gzip at level 4, header and data in one file ----------------------------------------

[[noreturn]] void die_teem(const char *what) {
    // Takes the messages teem has gathered under the NRRD key. A null result is replaced by an
    // empty string below, because printing null with %s is undefined.
    char *err = biffGetDone(NRRD);
    die("teem: %s failed: %s", what, err ? err : "");
}

// nrrdWrap_va takes the axis sizes as variadic arguments and reads them as size_t. The compiler
// does not convert them, so the casts from the 32-bit n are necessary.
void nrrd_write(const volume &v, const std::string &path) {
    Nrrd *nrrd = nrrdNew();
    // nrrdWrap_va only borrows the data, which nrrdNix leaves alone.
    if (nrrdWrap_va(nrrd, const_cast<uint8_t *>(v.src.data()), nrrd_type(*v.kind), 3, size_t(v.n),
                    size_t(v.n), size_t(v.n)))
        die_teem("nrrdWrap_va");
    NrrdIoState *nio = nrrdIoStateNew();
    // Without this I/O state nrrdSave would choose its own encoding. Level 4 matches the deflate
    // level of the HDF5 file, which keeps the two comparable.
    nio->encoding = nrrdEncodingGzip;
    nio->zlibLevel = 4;
    if (nrrdSave(path.c_str(), nrrd, nio)) die_teem("nrrdSave");
    nrrdIoStateNix(nio);
    nrrdNix(nrrd);
}

// nrrdLoad into a new Nrrd, which allocates its own data as odq_read_odq does; checked before
// it is released, the check not timed.
double nrrd_read(const volume &v, const std::string &path) {
    double a = now_s();
    Nrrd *nrrd = nrrdNew();
    if (nrrdLoad(nrrd, path.c_str(), nullptr)) die_teem("nrrdLoad");
    double b = now_s();
    if (nrrd->dim != 3 || nrrd->type != nrrd_type(*v.kind) || nrrd->axis[0].size != v.n ||
        nrrd->axis[1].size != v.n || nrrd->axis[2].size != v.n)
        die("teem: %s holds a volume of another shape or type", path.c_str());
    check_equal(v, nrrd->data, "nrrdLoad");
    double e = now_s();
    // Unlike nrrdNix, nrrdNuke also frees the voxels, which nrrdLoad allocated here. It must
    // therefore follow the comparison, and its time is added to the result as in odq_read_whole.
    nrrdNuke(nrrd);
    return (b - a) + (now_s() - e);
}

// ---- The table -------------------------------------------------------------------------------

enum class format { odq, hdf5, nrrd };

// One row of the table: a file, how it is written and read, and its timings. write_one and
// read_one append one value per repetition, so the vectors hold reps values by the time run_volume
// takes medians.
struct entry {
    format fmt;
    int codec = 0;         // odq only
    uint32_t threads = 1;  // odq only: 1 or 0 (all cores)
    std::string label, path;
    long long file_bytes = 0;
    std::vector<double> w, r, r_odq;  // seconds per repetition; r_odq for odq only
};

// Empty sizes or volumes mean that the option was not given; parse fills in defaults once all
// arguments are known. Volumes left empty after that selects every kind.
struct options {
    std::vector<uint32_t> sizes;
    std::string volumes;
    int reps = 3;
    bool smoke = false;
};

bool listed(const std::string &list, const char *name) {
    if (list.empty()) return true;
    // Commas on both ends of the list and of the name force whole names to match: "u16" is not
    // found in ",ct-u16,labels-u8,", but "ct-u16" is.
    std::string padded = "," + list + ",";
    return padded.find("," + std::string(name) + ",") != std::string::npos;
}

// The order is relied on by run_volume, which picks rows by position: LZMA2 at 1 thread, LZMA2 at
// all cores, LZ4 at 1 thread, LZ4 at all cores, then HDF5 second to last and NRRD last. Change
// both places together.
std::vector<entry> make_entries(const volume &v) {
    std::vector<entry> e;
    std::string base = bench::tmpdir() + "/" + v.kind->name + "-" + std::to_string(v.n);
    for (int codec : {ODQ_COMPRESSION_LZMA, ODQ_COMPRESSION_LZ4})
        for (uint32_t t : {1u, 0u}) {
            entry x;
            x.fmt = format::odq;
            x.codec = codec;
            x.threads = t;
            x.label = std::string("odq ") + codec_name(codec) + " " +
                      (t == 1 ? std::string("1 thr") : "all " + std::to_string(cores()));
            // Codec and thread setting are part of the name because all files of a volume exist at
            // once between the write and read passes. An example is ct-u16-256-LZMA2-0.odq, where
            // 0 stands for all cores.
            x.path = base + "-" + codec_name(codec) + "-" + std::to_string(t) + ".odq";
            e.push_back(x);
        }
    entry h;
    h.fmt = format::hdf5;
    h.label = "HDF5 shuffle+deflate4";
    h.path = base + ".h5";
    e.push_back(h);
    entry g;
    g.fmt = format::nrrd;
    g.label = "NRRD gzip4";
    // nrrdSave goes by the extension: .nrrd keeps the header and data together, whereas .nhdr
    // would put the data in a separate file and leave file_size measuring only the header.
    g.path = base + ".nrrd";
    e.push_back(g);
    return e;
}

void write_one(entry &x, const volume &v) {
    double a = now_s();
    switch (x.fmt) {
        case format::odq:
            odq_write(v, x.path, x.codec, x.threads);
            break;
        case format::hdf5:
            h5_write(v, x.path);
            break;
        case format::nrrd:
            nrrd_write(v, x.path);
            break;
    }
    x.w.push_back(now_s() - a);
    // Taken after the clock has stopped. Each repetition overwrites the file, so the size of the
    // last one is kept.
    x.file_bytes = file_size(x.path);
}

// A pattern the decoders must overwrite, so that a read that writes nothing cannot pass.
void poison(std::vector<uint8_t> &dst) { std::memset(dst.data(), 0xA5, dst.size()); }

// Filling the buffer and comparing it stay outside the timed span. A library file is read twice,
// once into dst and once into the instance's own buffer, and the two timings are kept apart in r
// and r_odq. NRRD does not use dst.
void read_one(entry &x, const volume &v, std::vector<uint8_t> &dst) {
    switch (x.fmt) {
        case format::odq: {
            poison(dst);
            double a = now_s();
            odq_read_to(v, x.path, x.threads, dst.data());
            x.r.push_back(now_s() - a);
            check_equal(v, dst.data(), "odq_read_info + odq_read_voxels_to");
            x.r_odq.push_back(odq_read_whole(v, x.path, x.threads));
            break;
        }
        case format::hdf5: {
            poison(dst);
            double a = now_s();
            h5_read(v, x.path, dst.data());
            x.r.push_back(now_s() - a);
            check_equal(v, dst.data(), "H5Dread");
            break;
        }
        case format::nrrd:
            x.r.push_back(nrrd_read(v, x.path));
            break;
    }
}

// Medians in seconds, except speedup, which is the median of the per-repetition ratios and so need
// not equal whole / slab.
struct slab_result {
    const char *layout;
    double whole = 0, slab = 0, speedup = 0;
};

// The middle slice of an LZMA2 file at one thread against the whole read at one thread.
slab_result run_slab(const volume &v, const entry &x, int reps, std::vector<uint8_t> &dst) {
    slab_result s;
    s.layout =
        x.threads == 1 ? "one stream (written at 1 thread)" : "pieces (written at all cores)";
    size_t slice = size_t(v.n) * v.n * v.kind->voxel_bytes;
    std::vector<uint8_t> buf(slice);
    std::vector<double> wh, sl, q;
    for (int i = 0; i < reps; ++i) {
        poison(dst);
        double a = now_s();
        odq_read_to(v, x.path, 1, dst.data());
        double b = now_s();
        check_equal(v, dst.data(), "odq_read_voxels_to at one thread");
        // Refilled in every repetition, because the correct slice left by the previous one would
        // hide a read that wrote nothing.
        std::memset(buf.data(), 0xA5, buf.size());
        double t = odq_read_slab_mid(v, x.path, buf.data());
        // Slices lie one after another along the slowest axis, so slice k starts at k * slice. For
        // n = 256 and 2-byte voxels, slice is 131072 bytes and slice 128 starts at byte 16777216.
        if (std::memcmp(buf.data(), v.src.data() + slice * (v.n / 2), slice) != 0)
            die("verification failed: slab %u of %s differs from the source", v.n / 2,
                x.path.c_str());
        wh.push_back(b - a);
        sl.push_back(t);
        // Pairing each whole read with the slab read right after it cancels slow drift. Whole
        // times of 100, 110 and 90 ms with slab times of 5, 5 and 3 ms give ratios 20, 22 and 30,
        // hence a median of 22.
        q.push_back((b - a) / t);
    }
    s.whole = median(wh);
    s.slab = median(sl);
    s.speedup = median(q);
    return s;
}

// The heading and row formats must keep the same column widths. In the rows, r.odq and the four
// multiples are strings, so that HDF5 and NRRD can show "-" there.
const char k_head[] = "%-22s %6s %6s | %8s | %8s %8s | %7s %7s %7s %7s\n";
const char k_row[] = "%-22s %6.2f %6.3f | %8.1f | %8.1f %8s | %7s %7s %7s %7s\n";

std::string fmt_x(double v) {
    char s[32];
    std::snprintf(s, sizeof s, "%.2fx", v);
    return s;
}

void run_volume(const options &o, const volume_kind &kind, uint32_t n) {
    // The product starts from size_t so that it is computed in that width: 1024^3 voxels of 4
    // bytes are 4294967296 bytes, one more than 32 bits can hold.
    volume v{&kind, n, std::vector<uint8_t>(size_t(n) * n * n * kind.voxel_bytes)};
    kind.fill(v.src.data(), n);
    std::vector<entry> entries = make_entries(v);
    std::vector<uint8_t> dst(v.nbytes());
    int reps = o.smoke ? 1 : o.reps;
    // This span also includes buffer filling and verification, so the seconds in the heading
    // exceed the sum of the timed operations.
    double t0 = now_s();
    for (int i = 0; i < reps; ++i) {
        for (entry &x : entries) write_one(x, v);
        for (entry &x : entries) read_one(x, v, dst);
    }
    double run_s = now_s() - t0;

    // These references rely on the order of make_entries and stay valid because entries is not
    // resized from here on.
    const entry &h5 = entries[entries.size() - 2], &nr = entries.back();
    size_t nb = v.nbytes();
    double best_ratio = 0;
    for (const entry &x : entries) best_ratio = std::max(best_ratio, double(nb) / x.file_bytes);
    // From here on, h5_read is a speed in MB/s and hides the function of the same name.
    double h5_read = mbps(nb, median(h5.r)), nr_read = mbps(nb, median(nr.r));

    std::printf("\n%s %u^3 (%.1f MiB), %d repetition%s, %.1f s\n", kind.name, n, nb / 1048576.0,
                reps, reps == 1 ? "" : "s", run_s);
    std::printf(k_head, "", "ratio", "/best", "write", "read", "r.odq", "read/", "read/", "r.odq/",
                "r.odq/");
    std::printf(k_head, "", "", "", "MB/s", "MB/s", "MB/s", "HDF5", "NRRD", "HDF5", "NRRD");
    for (const entry &x : entries) {
        double ratio = double(nb) / x.file_bytes, read = mbps(nb, median(x.r));
        bool lib = x.fmt == format::odq;
        double rodq = lib ? mbps(nb, median(x.r_odq)) : 0;
        char rodq_s[32] = "-";
        if (lib) std::snprintf(rodq_s, sizeof rodq_s, "%.1f", rodq);
        // The strings made by fmt_x live until the end of this whole printf statement, which is
        // what makes passing their c_str() valid.
        std::printf(
            k_row, x.label.c_str(), ratio, ratio / best_ratio, mbps(nb, median(x.w)), read, rodq_s,
            lib ? fmt_x(read / h5_read).c_str() : "-", lib ? fmt_x(read / nr_read).c_str() : "-",
            lib ? fmt_x(rodq / h5_read).c_str() : "-", lib ? fmt_x(rodq / nr_read).c_str() : "-");
    }

    // The goal: the best ratio of all, and both reads at least 2.5x HDF5's and NRRD's.
    const entry *best = &entries[0];
    // Competing files are compared through their ratios, and the library is represented by its
    // smallest file, chosen in the loop below. On equal sizes the earlier row stays.
    double best_other = std::max(double(nb) / h5.file_bytes, double(nb) / nr.file_bytes);
    for (const entry &x : entries)
        if (x.fmt == format::odq && x.file_bytes < best->file_bytes) best = &x;
    double best_lib = double(nb) / best->file_bytes;
    const char *judge_off = o.smoke ? " (smoke: not judged)" : "";
    std::printf("goal: the best ratio of all, and reads >= 2.5x HDF5's and NRRD's%s\n", judge_off);
    std::printf("  ratio: %s %.2f against HDF5's and NRRD's best %.2f: %s\n", best->label.c_str(),
                best_lib, best_other, best_lib >= best_other ? "met" : "MISSED");
    for (const entry &x : entries) {
        if (x.fmt != format::odq) continue;
        double slower = std::min(mbps(nb, median(x.r)), mbps(nb, median(x.r_odq)));
        // The smaller of the two quotients is the one against the faster competitor. Reads of 500
        // and 450 MB/s against 150 for HDF5 and 200 for NRRD give min(3.00, 2.25) = 2.25, which
        // misses 2.5.
        double q = std::min(slower / h5_read, slower / nr_read);
        std::printf(
            "  reads: %-16s the slower of read and r.odq is %.2fx the faster of HDF5 and "
            "NRRD: %s\n",
            x.label.c_str(), q, q >= 2.5 ? "met" : "MISSED");
    }
    // The targets at all cores: LZMA2 reads past HDF5's and NRRD's, LZMA2 writes that scale,
    // LZ4 whole reads in pieces, and a slab that decodes little of the volume.
    auto verdict = [&](bool met) { return o.smoke ? "" : met ? ": met" : ": MISSED"; };
    const entry &l1 = entries[0], &lall = entries[1], &f1 = entries[2], &fall = entries[3];
    double faster = std::max(h5_read, nr_read);
    double lzma_read = std::min(mbps(nb, median(lall.r)), mbps(nb, median(lall.r_odq)));
    // Write scaling is judged against a perfect multiple of the one-thread speed. With 8 cores, 10
    // MB/s at one thread and 56 MB/s at all cores, the figure is 56 / 80 = 0.70, which meets 0.6.
    double w1 = mbps(nb, median(l1.w)), wall = mbps(nb, median(lall.w));
    // A quotient of times, so the one-thread time is on top: 0.9 s against 0.25 s is 3.6x. Each
    // time comes from the file written with that same thread setting.
    double lz4_up = median(f1.r) / median(fall.r);
    size_t seg = bench::segment_bytes(false, n, kind.voxel_bytes);
    size_t segments = bench::segment_count(false, n, kind.voxel_bytes);
    std::printf("targets at all %u cores%s\n", cores(), judge_off);
    std::printf(
        "  LZMA2 read:  the slower of read and r.odq, %.1f MB/s, is %.2fx the faster of "
        "HDF5 and NRRD (>= 2.5x)%s\n",
        lzma_read, lzma_read / faster, verdict(lzma_read >= 2.5 * faster));
    std::printf(
        "  LZMA2 write: %.1f MB/s = %.2f x %u x the one-thread %.2f MB/s (>= 0.6)%s; "
        "%zu segment%s of %.2f MiB\n",
        wall, wall / (cores() * w1), cores(), w1, verdict(wall >= 0.6 * cores() * w1), segments,
        segments == 1 ? "" : "s", seg / 1048576.0);
    std::printf("  LZ4 read:    %.2fx the one-thread read (>= 3x)%s\n", lz4_up,
                verdict(lz4_up >= 3));
    std::printf(
        "slab: odq_read_info + odq_read_slab of slice %u at one thread against the "
        "whole read at one thread\n",
        n / 2);
    for (const entry &x : entries) {
        if (x.fmt != format::odq || x.codec != ODQ_COMPRESSION_LZMA) continue;
        slab_result s = run_slab(v, x, reps, dst);
        // The 20x target applies only to the file written at all cores, and only when the volume
        // has more than one segment. Otherwise the speed-up is printed without a target.
        bool pieces = x.threads != 1 && segments > 1;
        std::printf("  LZMA2 %-32s whole %9.2f ms, slab %8.2f ms: %6.2fx faster%s%s\n", s.layout,
                    s.whole * 1e3, s.slab * 1e3, s.speedup, pieces ? " (>= 20x)" : "",
                    pieces ? verdict(s.speedup >= 20) : "");
    }
    // Stdout is fully buffered when redirected, so the flush lets each volume's results appear
    // before the next one starts.
    std::fflush(stdout);
    // Comes after the slab runs, which reopen the LZMA2 files, and frees the space before the next
    // volume is written.
    for (const entry &x : entries) std::remove(x.path.c_str());
}

void print_legend() {
    // The text is itself the format string, so a percent sign added to it would have to be
    // doubled.
    std::printf(
        "\nratio    uncompressed bytes / file size; /best: over the best ratio of all rows.\n"
        "MB/s     1e6 uncompressed bytes per second, median over the repetitions; every file\n"
        "         under /tmp (page cache), each operation timed from opening to closing.\n"
        "odq      this library: ODQ_COMPRESSION_LZMA or _LZ4, odq_set_threads 1 or 0 (all\n"
        "         cores) on writer and reader.  read: odq_read_info + odq_read_voxels_to into a\n"
        "         reused buffer; r.odq: odq_read_odq, which allocates its own.\n"
        "HDF5     one dataset, chunked 64^3, H5Pset_shuffle + H5Pset_deflate(4); read whole\n"
        "         with H5Dread into the reused buffer.\n"
        "NRRD     teem's nrrdSave with nrrdEncodingGzip at zlibLevel 4, header and data in one\n"
        "         file; read with nrrdLoad into a new Nrrd (its own buffer).\n"
        "read/    the library's read (or r.odq) speed as a multiple of HDF5's or NRRD's read.\n"
        "slab     speed-up: median of whole/slab over back-to-back runs.\n"
        "Every decoded volume and slab is compared with its source after its clock stops.\n");
}

options parse(int argc, char **argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--smoke") {
            o.smoke = true;
        } else if (a == "--reps" && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, and the floor of 1 turns that, zero and
            // negative counts into one repetition.
            o.reps = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--volumes" && i + 1 < argc) {
            o.volumes = argv[++i];
            // Checks every name before any work starts. For "ct-u16,labels-u8", of length 16, p
            // and q are 0 and 6, then 7 and 16; p becomes 17 and the loop ends. Without a further
            // comma, find returns npos, which min cuts to the length.
            for (size_t p = 0; p <= o.volumes.size();) {
                size_t q = std::min(o.volumes.find(',', p), o.volumes.size());
                std::string name = o.volumes.substr(p, q - p);
                if (!phantom::find_kind(name.c_str())) die("unknown volume %s", name.c_str());
                p = q + 1;
            }
        } else if (a == "--sizes" && i + 1 < argc) {
            for (uint32_t n : bench::parse_sizes(argv[++i])) {
                if (n == 0 || n > 1024) die("bad --sizes");
                o.sizes.push_back(n);
            }
        } else {
            std::fprintf(stderr,
                         "usage: odq_compare [--sizes 256,512] [--reps N] [--smoke]\n"
                         "                   [--volumes ct-u16,labels-u8,field-f32,random-u16]\n"
                         "  default   ct-u16 at 256^3 and 512^3, 3 repetitions\n"
                         "  --smoke   64^3, every volume, one repetition: the checks (CI)\n");
            // An option given last without its value also lands here. Only a request for help
            // exits with 0.
            std::exit(a == "--help" || a == "-h" ? 0 : 2);
        }
    }
    // Defaults wait until the loop is over because they depend on --smoke, which may come after
    // the other options. Explicit sizes and volumes are kept in a smoke run; only the repetition
    // count is overridden, in run_volume.
    if (o.sizes.empty())
        o.sizes = o.smoke ? std::vector<uint32_t>{64} : std::vector<uint32_t>{256, 512};
    if (o.volumes.empty() && !o.smoke) o.volumes = "ct-u16";
    return o;
}

}  // namespace

int main(int argc, char **argv) {
    options o = parse(argc, argv);
    log_set_level(LOG_ERROR);
    // teem can be built without zlib, so this is checked before the folder is created and any time
    // is spent on measurements.
    if (!nrrdEncodingGzip->available()) die("this teem has no gzip encoding");
    // Must precede run_volume, since make_entries builds every path from bench::tmpdir().
    bench::make_tmpdir("odq_compare");
    unsigned h5maj = 0, h5min = 0, h5rel = 0;
    H5get_libversion(&h5maj, &h5min, &h5rel);
    std::printf("odq_compare: %u cores online; liblzma %s, HDF5 %u.%u.%u, teem %s\n", cores(),
                lzma_version_string(), h5maj, h5min, h5rel, airTeemVersion);
    // Finishes all selected kinds at one size before moving to the next. Kinds run in the order of
    // k_kinds, whatever the order in --volumes, and a name listed twice runs once per size.
    for (uint32_t n : o.sizes)
        for (const volume_kind &k : phantom::k_kinds)
            if (listed(o.volumes, k.name)) run_volume(o, k, n);
    print_legend();
    return 0;
}
