// Writing a described volume to a file, shared by create and convert.
#ifndef ODQ_CLI_WRITER_H
#define ODQ_CLI_WRITER_H

#include <string>
#include <utility>
#include <vector>

#include "tool.h"

namespace odqcli {

// What the tool is about to write: the volume's format, grid, fields and codec settings.
struct volume_plan {
    uint32_t resolution[3] = {0, 0, 0};
    uint32_t primitive = 0;
    int32_t extra = 0;
    int32_t compression = ODQ_COMPRESSION_LZMA;
    uint32_t threads = 0;
    float spacing[3] = {1, 1, 1};
    std::vector<float> sizes;  // X + Y + Z voxel sizes for a rectilinear grid, else empty
    float origin[3] = {0, 0, 0};
    int32_t unit = 0;
    std::vector<std::pair<int32_t, std::string>> texts;

    uint64_t voxels_nbytes() const;
};

int32_t parse_codec(const std::string &name);

// Writes the volume to out and commits it once the library and the stream have succeeded;
// prints the summary line on stderr unless quiet. On an exception out is left uncommitted, so
// its temporary file goes and an existing target stays as it was.
void write_volume(output_file &out, const volume_plan &plan, const uint8_t *voxels);
// The same to a path ("-" is standard output).
void write_volume(const std::string &path, const volume_plan &plan, const uint8_t *voxels);

}  // namespace odqcli

#endif  // ODQ_CLI_WRITER_H
