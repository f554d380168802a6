// The formats convert reads and writes besides the tool's own: NRRD, NIfTI and VTK XML. Each
// follows the geometry convention of docs/conventions.md.
#ifndef ODQ_CLI_FORMATS_H
#define ODQ_CLI_FORMATS_H

#include <string>

#include "conventions.h"
#include "tool.h"
#include "writer.h"

namespace odqcli {

// A volume read from another format: what to write (the convention's fields already in
// plan.texts) and its voxels, little-endian, x fastest.
struct imported_volume {
    volume_plan plan;
    heap_bytes voxels;
};

// What an export writes: a .odq file's description, its convention fields, and the other
// text fields (in g.other_texts).
struct export_source {
    const description &d;
    const geometry &g;
    const uint8_t *voxels;
};

// The largest volume one LZ4 block holds (lz4.h's LZ4_MAX_INPUT_SIZE): the library refuses a
// larger one, so the tool does too, before it reads or makes any voxel.
constexpr uint64_t k_lz4_max_nbytes = 0x7E000000;
// Refuses (usage_error, in the name of --codec) an LZ4 volume past that size.
inline void check_codec_fits(int32_t compression, uint64_t nbytes) {
    if (compression == ODQ_COMPRESSION_LZ4 && nbytes > k_lz4_max_nbytes)
        throw usage_error("--codec: the voxels take " + std::to_string(nbytes) +
                          " bytes, over the " + std::to_string(k_lz4_max_nbytes) +
                          " bytes of one LZ4 block; use --codec lzma");
}

// The writers below fill out and leave commit() to the caller, so that a failure anywhere
// leaves nothing behind; messages name out.path().

// NRRD through teem: .nrrd (attached) or .nhdr (detached) headers, every encoding teem reads.
imported_volume read_nrrd(const std::string &path);
// A detached header gets its data beside it, in a .raw file of the same name (white space,
// control characters and % replaced by _, so that teem reads the name back as one file). That
// file is committed here, before the caller commits the header that names it.
void write_nrrd(output_file &out, bool detached, const export_source &src);
// The data file a detached header at path names, as a path.
std::string nrrd_data_path(const std::string &header_path);

// NIfTI-1 or NIfTI-2 (.nii, .nii.gz) through niftilib. frame picks one 3-D volume of a 4-D
// file; -1 when none was asked for.
imported_volume read_nifti(const std::string &path, int64_t frame);
void write_nifti(output_file &out, bool gz, const export_source &src, bool nifti2);

// VTK XML image data (.vti) or a rectilinear grid (.vtr), voxels as point data.
void write_vtk(output_file &out, const export_source &src, bool rectilinear);

}  // namespace odqcli

#endif  // ODQ_CLI_FORMATS_H
