// odq extract: the voxel bytes of a file, as they were given to the writer.
#include <cstdio>

#include "conventions.h"
#include "tool.h"

namespace odqcli {

namespace {
const char k_help[] =
    "usage: odq extract FILE -o OUT.raw [--z BEGIN:END] [-j N]\n"
    "\n"
    "Writes the decompressed voxel bytes of FILE to OUT.raw: x fastest, then y, then z, each\n"
    "voxel's bytes as the writer was given them. The volume's description is read first, so\n"
    "the output has exactly the size the file describes. FILE '-' reads standard input and\n"
    "-o - writes standard output; a named OUT appears only once it is complete.\n"
    "\n"
    "  --z BEGIN:END   only z slices BEGIN to END-1, as in a Python slice: an empty BEGIN is\n"
    "                  0, an empty END the number of slices (':8', '8:'). Only the part of\n"
    "                  the file that holds them is decoded. BEGIN must be below END, and END\n"
    "                  at most the number of slices.\n"
    "  -j N            decoder threads, 0 = one per core (default 0)\n"
    "  -q, --quiet     no progress display and no summary line\n";

// A --z value as given: either end may be left to the volume.
struct z_range {
    // Tells a --z that covers everything, such as ':', from no --z at all; the second case decodes
    // through read_voxels().
    bool given = false;
    // Kept for the error message in cmd_extract(), where the range is first held against the
    // volume.
    std::string text;
    uint32_t begin = 0;
    bool have_end = false;
    uint32_t end = 0;
};

// Checks what can be known from the text alone. ':8' gives 0 to 8, '8:' gives 8 to an end still
// open, and ':' leaves both ends to the volume.
z_range parse_z_range(const std::string &text, const std::string &what) {
    size_t colon = text.find(':');
    // Exactly one colon is accepted: '8' and '1:2:3' are both refused.
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos)
        throw usage_error(what + ": expected BEGIN:END (either may be empty), got '" + text + "'");
    z_range z;
    z.given = true;
    z.text = text;
    std::string begin = text.substr(0, colon), end = text.substr(colon + 1);
    if (!begin.empty()) z.begin = parse_u32(begin, what);
    if (!end.empty()) {
        z.end = parse_u32(end, what);
        z.have_end = true;
        if (z.begin >= z.end)
            throw usage_error(what + ": BEGIN must be below END, got '" + text + "'");
    }
    return z;
}
}  // namespace

int cmd_extract(const std::vector<std::string> &args) {
    command_line cl(args, {{"output", 'o', 1}, {"z", 0, 1}, {"threads", 'j', 1}});
    if (cl.has("help")) {
        std::fputs(k_help, stdout);
        return 0;
    }
    std::string path, out;
    uint32_t threads = 0;
    z_range z;
    for (const auto &o : cl.options()) {
        if (o.name == "output")
            out = o.value();
        else if (o.name == "z")
            z = parse_z_range(o.value(), "--z");
        else if (o.name == "threads")
            threads = parse_threads(o.value(), "-j");
    }
    const std::vector<std::string> &pos = cl.positionals();
    if (pos.size() > 1) throw usage_error("unexpected argument '" + printable(pos[1]) + "'");
    if (!pos.empty()) path = pos[0];
    if (path.empty()) throw usage_error("FILE: missing");
    if (out.empty()) throw usage_error("-o: missing");
    // Done before the input is opened or anything is decoded, so a clash of names costs no work
    // and touches no file.
    refuse_overwriting(out, {path});

    reader r(path);
    odq_set_threads(r.inst, threads);
    odq_read_info(r.inst);
    check_library();
    description d = describe(r.inst);
    uint64_t nbytes = d.voxels_nbytes();
    if (z.given) {
        uint32_t slices = d.resolution[2];
        // The slice count is known only now. With 10 slices, '8:' becomes 8 to 10, two slices,
        // while '10:' and '5:12' are refused. An open end also gets its BEGIN checked here.
        if (!z.have_end) z.end = slices;
        if (z.begin >= slices || z.end > slices)
            throw usage_error("--z: '" + z.text + "' reaches past the " + std::to_string(slices) +
                              " slices of the volume");
        // The progress text, the write and the summary all use this count, so it has to match what
        // read_slab() returns for the range.
        nbytes = d.slice_nbytes() * (z.end - z.begin);
    }
    progress p("decompressing " + human_bytes(double(nbytes)));
    // Attached before decoding starts, since the decoding calls below are where the time goes.
    p.watch(r.inst);
    heap_bytes voxels =
        z.given ? read_slab(r.inst, d, z.begin, z.end - z.begin) : read_voxels(r.inst, d);
    // Comes before the output is opened, so a decoding error leaves no output behind.
    check_library();
    output_file o(out, ".raw");
    write_all(o.stream(), voxels.get(), size_t(nbytes), out);
    // Follows the complete write: if write_all() throws, the commit is never reached and OUT does
    // not appear under its name.
    o.commit();
    p.done("extracted", nbytes, " to " + (o.is_stdout() ? "standard output" : printable(out)));
    return 0;
}

}  // namespace odqcli
