// odq extract: the voxel bytes of a file, as they were given to the writer.
#include <cstdio>

#include "tool.h"

namespace odqcli {

namespace {
const char k_help[] =
    "usage: odq extract FILE -o OUT.raw\n"
    "\n"
    "Writes the decompressed voxel bytes of FILE to OUT.raw: x fastest, then y, then z, each\n"
    "voxel's bytes as the writer was given them. The volume's description is read first, so\n"
    "the output has exactly the size the file describes.\n";
}

int cmd_extract(const std::vector<std::string> &args) {
    std::string path, out;
    for (arg_cursor a(args); !a.done();) {
        const std::string &arg = a.next();
        if (is_help(arg)) {
            std::fputs(k_help, stdout);
            return 0;
        } else if (arg == "-o" || arg == "--output") {
            out = a.value(arg);
        } else {
            take_positional(arg, {&path});
        }
    }
    if (path.empty()) throw usage_error("FILE: missing");
    if (out.empty()) throw usage_error("-o: missing");

    reader r(path);
    odq_read_info(r.inst);
    description d = describe(r.inst);
    progress p("decompressing " + human_bytes(double(d.voxels_nbytes())));
    heap_bytes voxels = read_voxels(r.inst, d);
    FILE *f = open_output(out);
    try {
        write_all(f, voxels.get(), size_t(d.voxels_nbytes()), out);
    } catch (...) {
        std::fclose(f);
        throw;
    }
    close_output(f, out);
    p.done("extracted", d.voxels_nbytes(), " to " + out);
    return 0;
}

}  // namespace odqcli
