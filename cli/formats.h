// The formats convert reads and writes besides the tool's own: NRRD and VTK XML.
#ifndef ODQ_CLI_FORMATS_H
#define ODQ_CLI_FORMATS_H

#include <string>

#include "tool.h"
#include "writer.h"

namespace odqcli {

struct nrrd_volume {
    volume_plan plan;
    heap_bytes voxels;
};

// Reads a .nrrd (attached) or .nhdr (detached) file: raw, gzip or ascii encoding.
nrrd_volume read_nrrd(const std::string &path);

// Writes raw little-endian NRRD; a .nhdr path gets its data beside it in a .raw file.
void write_nrrd(const std::string &path, odq_instance *inst, const description &d,
                const uint8_t *voxels);

// Writes VTK XML image data (.vti) or a rectilinear grid (.vtr) with the voxels as cell data.
void write_vtk(const std::string &path, const description &d, const uint8_t *voxels,
               bool rectilinear);

}  // namespace odqcli

#endif  // ODQ_CLI_FORMATS_H
