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

// NRRD through teem: .nrrd (attached) or .nhdr (detached) headers, every encoding teem reads.
imported_volume read_nrrd(const std::string &path);
// A .nhdr path gets its data beside it, in a .raw file of the same name (white space, control
// characters and % replaced by _, so that teem reads the name back as one file).
void write_nrrd(const std::string &path, const export_source &src);

// NIfTI-1 or NIfTI-2 (.nii, .nii.gz) through niftilib. frame picks one 3-D volume of a 4-D
// file; -1 when none was asked for.
imported_volume read_nifti(const std::string &path, int64_t frame);
void write_nifti(const std::string &path, const export_source &src, bool nifti2);

// VTK XML image data (.vti) or a rectilinear grid (.vtr), voxels as point data.
void write_vtk(const std::string &path, const export_source &src, bool rectilinear);

}  // namespace odqcli

#endif  // ODQ_CLI_FORMATS_H
