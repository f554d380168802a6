// odq convert: NRRD to .odq, and .odq to NRRD or VTK XML, chosen by the file extensions.
#include <cstdio>

#include "formats.h"

namespace odqcli {

namespace {

const char k_help[] =
    "usage: odq convert IN OUT [--codec lzma|lz4] [-j N]\n"
    "\n"
    "The extensions choose the conversion:\n"
    "  .nrrd/.nhdr -> .odq   NRRD with raw, gzip or ascii data, attached (.nrrd) or in a data\n"
    "                        file (.nhdr); big-endian data is swapped. Voxel sizes come from\n"
    "                        'space directions' (their lengths) or 'spacings'; the origin from\n"
    "                        'space origin'. 3 axes are x, y, z; with 4 axes the first one\n"
    "                        holds the components of each voxel.\n"
    "  .odq -> .nrrd/.nhdr   raw little-endian NRRD (.nhdr writes its data beside it, in a .raw\n"
    "                        file of the same name); regular grids only\n"
    "  .odq -> .vti          VTK XML image data, regular grids\n"
    "  .odq -> .vtr          VTK XML rectilinear grid (any grid)\n"
    "\n"
    "Geometry: the origin is the corner of the first voxel. NRRD's space origin is the centre\n"
    "of the first sample, so it is the origin plus half a voxel along each axis, and the\n"
    "axes are cell-centred. In VTK files voxels are cells: X x Y x Z voxels make a grid of\n"
    "(X+1) x (Y+1) x (Z+1) points, the voxel values are cell data (appended raw binary,\n"
    "header_type UInt64), and a .vtr file's point coordinates run x0 = origin,\n"
    "x(i+1) = x(i) + size(i). Text fields, unit and extra byte travel through NRRD key/value\n"
    "pairs ('odq text 0x0DNN', 'odq unit', 'odq extra').\n"
    "\n"
    "  --codec lzma|lz4   compression of a written .odq file (default lzma)\n"
    "  -j N               codec threads for reading a .odq input and for writing a .odq\n"
    "                     output, 0 = one per core (default 0)\n";

}  // namespace

int cmd_convert(const std::vector<std::string> &args) {
    std::string in, out;
    int32_t compression = ODQ_COMPRESSION_LZMA;
    uint32_t threads = 0;
    for (arg_cursor a(args); !a.done();) {
        const std::string &arg = a.next();
        if (is_help(arg)) {
            std::fputs(k_help, stdout);
            return 0;
        } else if (arg == "--codec") {
            compression = parse_codec(a.value(arg));
        } else if (arg == "-j") {
            threads = parse_threads(a.value(arg), arg);
        } else {
            take_positional(arg, {&in, &out});
        }
    }
    if (in.empty()) throw usage_error("IN: missing");
    if (out.empty()) throw usage_error("OUT: missing");
    std::string from = extension_of(in), to = extension_of(out);
    bool nrrd_in = from == ".nrrd" || from == ".nhdr";
    if (!nrrd_in && from != ".odq")
        throw usage_error("IN: unknown extension '" + from + "' (.odq, .nrrd, .nhdr)");
    if (nrrd_in) {
        if (to != ".odq") throw usage_error("OUT: a NRRD file converts to .odq, not '" + to + "'");
        nrrd_volume vol = read_nrrd(in);
        vol.plan.compression = compression;
        vol.plan.threads = threads;
        write_volume(out, vol.plan, vol.voxels.get());
        return 0;
    }
    bool nrrd_out = to == ".nrrd" || to == ".nhdr";
    if (!nrrd_out && to != ".vti" && to != ".vtr")
        throw usage_error("OUT: unknown extension '" + to + "' (.nrrd, .nhdr, .vti, .vtr)");
    reader r(in);
    odq_set_threads(r.inst, threads);
    odq_read_info(r.inst);
    description d = describe(r.inst);
    progress p("decompressing " + human_bytes(double(d.voxels_nbytes())));
    heap_bytes voxels = read_voxels(r.inst, d);
    if (nrrd_out)
        write_nrrd(out, r.inst, d, voxels.get());
    else
        write_vtk(out, d, voxels.get(), to == ".vtr");
    p.done("converted", d.voxels_nbytes(), " to " + out);
    return 0;
}

}  // namespace odqcli
