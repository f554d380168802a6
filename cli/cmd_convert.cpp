// odq convert: NRRD or NIfTI to .odq, .odq to NRRD, NIfTI or VTK XML, and .odq to .odq with
// another codec; chosen by the file extensions, or by --to for standard output.
#include <cstdio>

#include "formats.h"

namespace odqcli {

namespace {

const char k_help[] =
    "usage: odq convert IN OUT [--to FORMAT] [--codec lzma|lz4] [-j N] [--frame N] [--nifti2]\n"
    "\n"
    "The extensions choose the conversion:\n"
    "  .nrrd/.nhdr -> .odq      NRRD, read by teem: every encoding it reads (raw, ascii, hex,\n"
    "                           gzip, bzip2), either endian, attached (.nrrd) or detached\n"
    "                           (.nhdr) data, in one or several data files. Up to three domain\n"
    "                           axes and at most one axis of components.\n"
    "  .nii/.nii.gz -> .odq     NIfTI-1 or NIfTI-2, read by niftilib; a 4-D file needs --frame\n"
    "  .odq -> .odq             the same volume with --codec and -j: every field and the\n"
    "                           voxels as they are; a file in which a text code repeats\n"
    "                           cannot be recompressed as it is, and is refused\n"
    "  .odq -> .nrrd/.nhdr      raw little-endian NRRD (.nhdr writes its data beside it, in a\n"
    "                           .raw file of the same name, white space, control characters\n"
    "                           and % replaced by _; through a symbolic link, beside the file\n"
    "                           it names); regular grids only\n"
    "  .odq -> .nii/.nii.gz     NIfTI-1 (NIfTI-2 with --nifti2, or when a size needs it);\n"
    "                           regular grids only\n"
    "  .odq -> .vti             VTK XML image data, regular grids\n"
    "  .odq -> .vtr             VTK XML rectilinear grid (any grid)\n"
    "\n"
    "IN '-' reads a .odq file from standard input. OUT '-' writes to standard output in the\n"
    "format --to names (odq, nrrd, nii, nii.gz, vti, vtr; not nhdr, which is two files).\n"
    "An output appears only once it is complete: a failure leaves an existing OUT as it was\n"
    "(a .nhdr and its data file land together, or neither does).\n"
    "OUT cannot be IN.\n"
    "\n"
    "Geometry follows docs/conventions.md: the origin is the centre of the first voxel, as\n"
    "NRRD's space origin, NIfTI's affine and VTK's image origin are, so it passes through\n"
    "unchanged. Direction, space, unit, rescale, kinds, labels and key/values travel in the\n"
    "convention's text fields (0x0DE0 to 0x0DEF); other text fields, the unit code and the\n"
    "extra byte travel as NRRD key/values ('odq text 0x0DNN', 'odq unit', 'odq extra') and as\n"
    "VTK field data.\n"
    "\n"
    "  --to FORMAT        the format of OUT '-' (with a named OUT it must match the extension)\n"
    "  --codec lzma|lz4   compression of a written .odq file (default lzma); LZ4 holds at most\n"
    "                     2113929216 voxel bytes\n"
    "  -j N               codec threads for reading a .odq input and for writing a .odq\n"
    "                     output, 0 = one per core (default 0)\n"
    "  --frame N          the 3-D volume N (from 0) of a 4-D NIfTI input\n"
    "  --nifti2           write NIfTI-2 rather than NIfTI-1\n"
    "  -q, --quiet        no progress display and no summary line\n";

// The value unknown stands both for a format that was not given and for one that was not
// recognised. nhdr is kept apart from nrrd because it produces two files, and nii_gz apart from
// nii because the writer has to be told to compress.
enum class format { odq, nrrd, nhdr, nii, nii_gz, vti, vtr, unknown };

// Extension lookup, the --to option and name_of all read this one table, so a new format needs its
// row here to be found by any of them. unknown has no row.
const struct {
    const char *name;
    format f;
} k_formats[] = {{"odq", format::odq}, {"nrrd", format::nrrd},     {"nhdr", format::nhdr},
                 {"nii", format::nii}, {"nii.gz", format::nii_gz}, {"vti", format::vti},
                 {"vtr", format::vtr}};

format format_of(const std::string &path) {
    std::string ext = extension_of(path);
    // A double extension needs its own test, as the table loop below compares a single ext. For
    // "scan.nii.gz" the last three characters are cut and "scan.nii" is looked at again. The size
    // test asks for at least one character before the seven of ".nii.gz", so a path that is
    // nothing but ".nii.gz" does not match here.
    if (ext == ".gz" && path.size() > 7 && extension_of(path.substr(0, path.size() - 3)) == ".nii")
        return format::nii_gz;
    for (const auto &k : k_formats)
        if (ext == std::string(".") + k.name) return k.f;
    return format::unknown;
}

// Serves messages and also builds the suffix given to output_file, so the table's spelling, such
// as "nii.gz", has to stay usable as an extension.
std::string name_of(format f) {
    for (const auto &k : k_formats)
        if (k.f == f) return k.name;
    return "?";
}

bool is_nrrd(format f) { return f == format::nrrd || f == format::nhdr; }
bool is_nifti(format f) { return f == format::nii || f == format::nii_gz; }

// The request after parsing. A frame of -1 means that none was asked for, which also is what
// read_nifti then receives; threads 0 asks for one per core.
struct convert_request {
    std::string in, out;
    format from = format::unknown, to = format::unknown;
    int32_t compression = ODQ_COMPRESSION_LZMA;
    uint32_t threads = 0;
    int64_t frame = -1;
    bool nifti2 = false;
};

// Reads the options first and then weighs them against IN and OUT, because whether --to, --frame
// or --nifti2 makes sense depends on the formats of both ends. Whatever is returned has a known
// source and target format, and at least one of the two is .odq; cmd_convert relies on that.
convert_request parse_arguments(const command_line &cl) {
    convert_request r;
    bool have_to = false;
    for (const auto &o : cl.options()) {
        if (o.name == "codec") {
            r.compression = parse_codec(o.value());
        } else if (o.name == "threads") {
            r.threads = parse_threads(o.value(), "-j");
        } else if (o.name == "frame") {
            // The lower bound of 0 keeps -1 free to mean that no frame was given.
            r.frame = parse_int(o.value(), "--frame", 0, INT64_MAX);
        } else if (o.name == "nifti2") {
            r.nifti2 = true;
        } else if (o.name == "to") {
            std::vector<std::string> names;
            for (const auto &k : k_formats) names.push_back(k.name);
            r.to = format::unknown;
            for (const auto &k : k_formats)
                if (o.value() == k.name) r.to = k.f;
            if (r.to == format::unknown) unknown_choice("--to", "format", o.value(), names);
            have_to = true;
        }
    }
    const std::vector<std::string> &pos = cl.positionals();
    if (pos.size() > 2) throw usage_error("unexpected argument '" + printable(pos[2]) + "'");
    // An empty string counts as missing, so an unset shell variable in quotes gets the same
    // message as an absent argument.
    if (pos.empty() || pos[0].empty()) throw usage_error("IN: missing");
    if (pos.size() < 2 || pos[1].empty()) throw usage_error("OUT: missing");
    r.in = pos[0];
    r.out = pos[1];

    // Only the tool's own format is read from a pipe: the other readers open files by name.
    r.from = r.in == "-" ? format::odq : format_of(r.in);
    // vti and vtr are in the table but can only be written, so as inputs they are refused here
    // together with unknown extensions.
    if (r.from != format::odq && !is_nrrd(r.from) && !is_nifti(r.from))
        throw usage_error("IN: unknown extension '" + printable(extension_of(r.in)) +
                          "' (.odq, .nrrd, .nhdr, .nii, .nii.gz)");
    if (r.out == "-") {
        if (!have_to)
            throw usage_error(
                "--to: missing; OUT '-' needs a format (odq, nrrd, nii, nii.gz, "
                "vti, vtr)");
        if (r.to == format::nhdr)
            throw usage_error(
                "--to: a detached header (nhdr) is two files and cannot go to "
                "standard output; use nrrd");
    } else {
        // For a named OUT the extension decides, and --to is only compared with it. The comparison
        // is exact: "a.nii.gz" with --to nii is refused, since nii and nii_gz are different
        // values.
        format named = format_of(r.out);
        if (have_to && named != r.to)
            throw usage_error("--to: '" + name_of(r.to) + "' disagrees with OUT's extension '" +
                              printable(extension_of(r.out)) + "'");
        r.to = named;
    }
    if (r.frame >= 0 && !is_nifti(r.from))
        throw usage_error("--frame: only a NIfTI input has frames");
    // One end has to be .odq, so NRRD to NIfTI takes two runs. This test comes before the one for
    // an unknown target, so a .nrrd input with an unknown output extension gets this message.
    if (r.from != format::odq && r.to != format::odq)
        throw usage_error("OUT: a " + std::string(is_nrrd(r.from) ? "NRRD" : "NIfTI") +
                          " file converts to .odq, not '" + printable(extension_of(r.out)) + "'");
    if (r.to == format::unknown)
        throw usage_error("OUT: unknown extension '" + printable(extension_of(r.out)) +
                          "' (.odq, .nrrd, .nhdr, .nii, .nii.gz, .vti, .vtr)");
    if (r.nifti2 && !is_nifti(r.to)) throw usage_error("--nifti2: OUT is no NIfTI file");
    return r;
}

// The plan that writes a read .odq file again: the same description, grid and text fields
// (in order), only the codec settings new.
volume_plan plan_of(odq_instance *inst, const description &d, const convert_request &r) {
    // Only a file in which all three counts are zero is taken to have no grid; one nonzero count
    // is enough to go on.
    if (!d.counts[0] && !d.counts[1] && !d.counts[2])
        throw failure("the file has no grid, and every .odq file the tool writes has one");
    if (!d.primitive.valid) throw failure("invalid primitive: the voxels have no size");
    volume_plan plan;
    for (int a = 0; a < 3; ++a) plan.resolution[a] = d.resolution[a];
    plan.primitive = d.primitive.code;
    plan.extra = int32_t(d.extra);
    plan.compression = r.compression;
    plan.threads = r.threads;
    // A regular grid has one size per axis, in the first element, and fills plan.spacing. A
    // rectilinear grid fills plan.sizes instead, x then y then z in one run: counts of 4, 3 and 2
    // give nine values, with y starting at index 4 and z at index 7.
    if (d.grid_type == ODQ_GRID_REGULAR) {
        for (int a = 0; a < 3; ++a) plan.spacing[a] = d.sizes[a][0];
    } else if (d.grid_type == ODQ_GRID_RECTILINEAR) {
        for (int a = 0; a < 3; ++a)
            plan.sizes.insert(plan.sizes.end(), d.sizes[a], d.sizes[a] + d.counts[a]);
    } else {
        throw failure("unknown grid type " + std::to_string(d.grid_type));
    }
    for (int a = 0; a < 3; ++a) plan.origin[a] = d.origin[a];
    plan.unit = d.grid_unit;
    // The library writes one field for each code: a copy without a repeat would not be the
    // file as it is, so it is refused rather than passed off as one.
    for (const text_field &t : texts_of(inst)) {
        // Compares each field with those already accepted, so plan.texts holds no code twice at
        // any point. The first repeat ends the whole conversion, before any voxel is decoded or
        // any output opened.
        for (const text_field &kept : plan.texts) {
            if (kept.first != t.first) continue;
            // Room enough for any 32-bit code: "0x", up to eight hex digits and the closing NUL
            // make 11 bytes.
            char code[16];
            std::snprintf(code, sizeof code, "0x%04x", unsigned(t.first));
            throw failure(std::string("text field ") + code +
                          " repeats, and a written .odq file holds one field for each code: "
                          "this file cannot be recompressed as it is ('odq info' lists its "
                          "fields; 'odq extract' and 'odq create --text' make a new file)");
        }
        plan.texts.push_back(t);
    }
    return plan;
}

// A data file that is the header under another name (a link to it, or both links to one
// file) would be replaced by the header when both land: refused before anything is written.
void refuse_header_as_data(const std::string &header, const std::string &data) {
    if (same_target(header, data))
        throw failure("cannot write " + printable(header) + ": its data file " + printable(data) +
                      " is the header itself (through a link); remove the link or give "
                      "another output name");
}

}  // namespace

int cmd_convert(const std::vector<std::string> &args) {
    // Each row gives an option's long name, its short letter or 0, and the number of values it
    // takes.
    command_line cl(
        args,
        {{"to", 0, 1}, {"codec", 0, 1}, {"threads", 'j', 1}, {"frame", 0, 1}, {"nifti2", 0, 0}});
    if (cl.has("help")) {
        std::fputs(k_help, stdout);
        return 0;
    }
    convert_request r = parse_arguments(cl);
    // Outputs are compared with the input before either is opened. A detached header has a second
    // output, the data file, whose path is derived from OUT and so needs the same test of its own.
    refuse_overwriting(r.out, {r.in});
    if (r.to == format::nhdr) {
        std::string data = nrrd_data_path(r.out);
        refuse_overwriting(data, {r.in});
        refuse_header_as_data(r.out, data);
    }

    // parse_arguments has made sure that a foreign input goes to .odq, so this branch can name the
    // suffix and the writer without looking at r.to.
    if (r.from != format::odq) {
        imported_volume vol;
        {
            // The block ends the progress display before write_volume starts, while vol, declared
            // outside it, lives on.
            progress p("reading " + printable(r.in));
            vol = is_nrrd(r.from) ? read_nrrd(r.in) : read_nifti(r.in, r.frame);
        }
        // The volume's size is known only once it has been read, so the codec's limit cannot be
        // tested earlier on this path.
        check_codec_fits(r.compression, vol.plan.voxels_nbytes());
        vol.plan.compression = r.compression;
        vol.plan.threads = r.threads;
        output_file out(r.out, ".odq");
        write_volume(out, vol.plan, vol.voxels.get());
        return 0;
    }

    reader in(r.in);
    // The thread count is set on the instance before its first read. check_library follows the
    // library calls, and it has to come before their results are used, as the calls' own return
    // values are not looked at.
    odq_set_threads(in.inst, r.threads);
    odq_read_info(in.inst);
    check_library();
    description d = describe(in.inst);
    if (r.to == format::odq) {
        // Refused before a voxel is decoded: the plan, then the codec's limit.
        volume_plan plan = plan_of(in.inst, d, r);
        check_codec_fits(r.compression, d.voxels_nbytes());
        heap_bytes voxels;
        {
            progress p("decompressing " + human_bytes(double(d.voxels_nbytes())));
            p.watch(in.inst);
            voxels = read_voxels(in.inst, d);
            check_library();
        }
        // Opened only after the voxels have been decoded and checked, so a damaged input fails
        // before there is an output to deal with.
        output_file out(r.out, ".odq");
        write_volume(out, plan, voxels.get());
        return 0;
    }

    // A malformed field is refused before any voxel is decoded.
    geometry g = parse_geometry(texts_of(in.inst));
    // Unlike in the branches above, p lives to the end of the function, because p.done prints the
    // summary after the commit.
    progress p("decompressing " + human_bytes(double(d.voxels_nbytes())));
    p.watch(in.inst);
    heap_bytes voxels = read_voxels(in.inst, d);
    check_library();
    // src gets a plain pointer to the voxels, so the heap_bytes must outlive each writer that uses
    // src.
    export_source src{d, g, voxels.get()};
    output_file out(r.out, "." + name_of(r.to));
    // The last branch can only be vti or vtr: unknown was refused while parsing, and odq has
    // returned above.
    if (is_nrrd(r.to))
        write_nrrd(out, r.to == format::nhdr, src);
    else if (is_nifti(r.to))
        write_nifti(out, r.to == format::nii_gz, src, r.nifti2);
    else
        write_vtk(out, src, r.to == format::vtr);
    // A writer that throws skips this line, and the existing OUT then stays as it was. The summary
    // comes after it so that success is not announced too early.
    out.commit();
    p.done("converted", d.voxels_nbytes(), " to " + printable(r.out));
    return 0;
}

}  // namespace odqcli
