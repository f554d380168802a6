// odq convert: NRRD or NIfTI to .odq, and .odq to NRRD, NIfTI or VTK XML, chosen by the file
// extensions.
#include <cstdio>

#include "formats.h"

namespace odqcli {

namespace {

const char k_help[] =
    "usage: odq convert IN OUT [--codec lzma|lz4] [-j N] [--frame N] [--nifti2]\n"
    "\n"
    "The extensions choose the conversion:\n"
    "  .nrrd/.nhdr -> .odq      NRRD, read by teem: every encoding it reads (raw, ascii, hex,\n"
    "                           gzip, bzip2), either endian, attached (.nrrd) or detached\n"
    "                           (.nhdr) data, in one or several data files. Up to three domain\n"
    "                           axes and at most one axis of components.\n"
    "  .nii/.nii.gz -> .odq     NIfTI-1 or NIfTI-2, read by niftilib; a 4-D file needs --frame\n"
    "  .odq -> .nrrd/.nhdr      raw little-endian NRRD (.nhdr writes its data beside it, in a\n"
    "                           .raw file of the same name, white space, control characters\n"
    "                           and % replaced by _); regular grids only\n"
    "  .odq -> .nii/.nii.gz     NIfTI-1 (NIfTI-2 with --nifti2, or when a size needs it);\n"
    "                           regular grids only\n"
    "  .odq -> .vti             VTK XML image data, regular grids\n"
    "  .odq -> .vtr             VTK XML rectilinear grid (any grid)\n"
    "\n"
    "Geometry follows docs/conventions.md: the origin is the centre of the first voxel, as\n"
    "NRRD's space origin, NIfTI's affine and VTK's image origin are, so it passes through\n"
    "unchanged. Direction, space, unit, rescale, kinds, labels and key/values travel in the\n"
    "convention's text fields (0x0DE0 to 0x0DEF); other text fields, the unit code and the\n"
    "extra byte travel as NRRD key/values ('odq text 0x0DNN', 'odq unit', 'odq extra') and as\n"
    "VTK field data.\n"
    "\n"
    "  --codec lzma|lz4   compression of a written .odq file (default lzma)\n"
    "  -j N               codec threads for reading a .odq input and for writing a .odq\n"
    "                     output, 0 = one per core (default 0)\n"
    "  --frame N          the 3-D volume N (from 0) of a 4-D NIfTI input\n"
    "  --nifti2           write NIfTI-2 rather than NIfTI-1\n";

enum class format { odq, nrrd, nifti, vti, vtr, unknown };

format format_of(const std::string &path) {
    std::string ext = extension_of(path);
    if (ext == ".odq") return format::odq;
    if (ext == ".nrrd" || ext == ".nhdr") return format::nrrd;
    if (ext == ".nii") return format::nifti;
    if (ext == ".gz" && path.size() > 7 && extension_of(path.substr(0, path.size() - 3)) == ".nii")
        return format::nifti;
    if (ext == ".vti") return format::vti;
    if (ext == ".vtr") return format::vtr;
    return format::unknown;
}

}  // namespace

int cmd_convert(const std::vector<std::string> &args) {
    std::string in, out;
    int32_t compression = ODQ_COMPRESSION_LZMA;
    uint32_t threads = 0;
    int64_t frame = -1;
    bool nifti2 = false;
    for (arg_cursor a(args); !a.done();) {
        const std::string &arg = a.next();
        if (is_help(arg)) {
            std::fputs(k_help, stdout);
            return 0;
        } else if (arg == "--codec") {
            compression = parse_codec(a.value(arg));
        } else if (arg == "-j") {
            threads = parse_threads(a.value(arg), arg);
        } else if (arg == "--frame") {
            frame = parse_int(a.value(arg), arg, 0, INT64_MAX);
        } else if (arg == "--nifti2") {
            nifti2 = true;
        } else {
            take_positional(arg, {&in, &out});
        }
    }
    if (in.empty()) throw usage_error("IN: missing");
    if (out.empty()) throw usage_error("OUT: missing");
    format from = format_of(in), to = format_of(out);
    if (from != format::odq && from != format::nrrd && from != format::nifti)
        throw usage_error("IN: unknown extension '" + extension_of(in) +
                          "' (.odq, .nrrd, .nhdr, .nii, .nii.gz)");
    if (frame >= 0 && from != format::nifti)
        throw usage_error("--frame: only a NIfTI input has frames");
    if (from != format::odq) {
        if (to != format::odq)
            throw usage_error("OUT: a " + std::string(from == format::nrrd ? "NRRD" : "NIfTI") +
                              " file converts to .odq, not '" + extension_of(out) + "'");
        imported_volume vol = from == format::nrrd ? read_nrrd(in) : read_nifti(in, frame);
        vol.plan.compression = compression;
        vol.plan.threads = threads;
        write_volume(out, vol.plan, vol.voxels.get());
        return 0;
    }
    if (to == format::odq || to == format::unknown)
        throw usage_error("OUT: unknown extension '" + extension_of(out) +
                          "' (.nrrd, .nhdr, .nii, .nii.gz, .vti, .vtr)");
    if (nifti2 && to != format::nifti) throw usage_error("--nifti2: OUT is no NIfTI file");
    reader r(in);
    odq_set_threads(r.inst, threads);
    odq_read_info(r.inst);
    description d = describe(r.inst);
    // A malformed field is refused before any voxel is decoded.
    geometry g = parse_geometry(texts_of(r.inst));
    progress p("decompressing " + human_bytes(double(d.voxels_nbytes())));
    heap_bytes voxels = read_voxels(r.inst, d);
    export_source src{d, g, voxels.get()};
    switch (to) {
        case format::nrrd:
            write_nrrd(out, src);
            break;
        case format::nifti:
            write_nifti(out, src, nifti2);
            break;
        default:
            write_vtk(out, src, to == format::vtr);
            break;
    }
    p.done("converted", d.voxels_nbytes(), " to " + printable(out));
    return 0;
}

}  // namespace odqcli
