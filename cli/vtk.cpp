// VTK XML output. Voxels are cells: a volume of X x Y x Z voxels is a grid of (X+1) x (Y+1) x
// (Z+1) points, the origin is the corner of the first voxel, and the values are cell data.
#include <cstdio>
#include <cstring>

#include "formats.h"

namespace odqcli {

namespace {

const char *vtk_type(const primitive_info &p) {
    if (p.k == kind::floating) return p.bits == 32 ? "Float32" : "Float64";
    bool s = p.k == kind::signed_int;
    switch (p.bits) {
        case 8:
            return s ? "Int8" : "UInt8";
        case 16:
            return s ? "Int16" : "UInt16";
        case 32:
            return s ? "Int32" : "UInt32";
        default:
            return s ? "Int64" : "UInt64";
    }
}

// Point coordinates along one axis: x0 = origin, x(i+1) = x(i) + size(i).
std::vector<double> coordinates(const description &d, int axis) {
    std::vector<double> c(size_t(d.resolution[axis]) + 1);
    c[0] = d.origin[axis];
    bool per_voxel = d.counts[axis] == d.resolution[axis];
    for (uint32_t i = 0; i < d.resolution[axis]; ++i) {
        double size = d.counts[axis] == 0 ? 1.0 : d.sizes[axis][per_voxel ? i : 0];
        c[i + 1] = c[i] + size;
    }
    return c;
}

}  // namespace

void write_vtk(const std::string &path, const description &d, const uint8_t *voxels,
               bool rectilinear) {
    const primitive_info &p = d.primitive;
    if (!p.numeric()) throw failure("VTK has no type for primitive " + std::to_string(p.code));
    if (d.grid_type != ODQ_GRID_REGULAR && d.grid_type != ODQ_GRID_RECTILINEAR)
        throw failure("unknown grid type " + std::to_string(d.grid_type) +
                      ": no geometry to write");
    if (!rectilinear && d.grid_type != ODQ_GRID_REGULAR)
        throw failure("a rectilinear grid needs a .vtr file; .vti holds regular grids only");
    const char *kind_name = rectilinear ? "RectilinearGrid" : "ImageData";
    char extent[128];
    std::snprintf(extent, sizeof extent, "0 %u 0 %u 0 %u", d.resolution[0], d.resolution[1],
                  d.resolution[2]);
    uint64_t voxels_nbytes = d.voxels_nbytes();
    std::vector<double> coords[3];
    if (rectilinear)
        for (int a = 0; a < 3; ++a) coords[a] = coordinates(d, a);

    std::string x = "<?xml version=\"1.0\"?>\n";
    x += std::string("<VTKFile type=\"") + kind_name +
         "\" version=\"1.0\" byte_order=\"LittleEndian\" header_type=\"UInt64\">\n";
    char line[512];
    if (rectilinear) {
        std::snprintf(line, sizeof line, "  <RectilinearGrid WholeExtent=\"%s\">\n", extent);
    } else {
        double spacing[3];
        for (int a = 0; a < 3; ++a) spacing[a] = d.counts[a] ? d.sizes[a][0] : 1.0;
        std::snprintf(line, sizeof line,
                      "  <ImageData WholeExtent=\"%s\" Origin=\"%.9g %.9g %.9g\" Spacing=\"%.9g "
                      "%.9g %.9g\">\n",
                      extent, double(d.origin[0]), double(d.origin[1]), double(d.origin[2]),
                      spacing[0], spacing[1], spacing[2]);
    }
    x += line;
    std::snprintf(line, sizeof line, "    <Piece Extent=\"%s\">\n", extent);
    x += line;
    std::snprintf(line, sizeof line,
                  "      <CellData Scalars=\"voxels\">\n"
                  "        <DataArray type=\"%s\" Name=\"voxels\" NumberOfComponents=\"%u\" "
                  "format=\"appended\" offset=\"0\"/>\n"
                  "      </CellData>\n",
                  vtk_type(p), p.components);
    x += line;
    uint64_t offset = 8 + voxels_nbytes;
    if (rectilinear) {
        x += "      <Coordinates>\n";
        for (int a = 0; a < 3; ++a) {
            std::snprintf(line, sizeof line,
                          "        <DataArray type=\"Float64\" Name=\"%c\" format=\"appended\" "
                          "offset=\"%llu\"/>\n",
                          "xyz"[a], static_cast<unsigned long long>(offset));
            x += line;
            offset += 8 + 8 * coords[a].size();
        }
        x += "      </Coordinates>\n";
    }
    x += "    </Piece>\n";
    x += std::string("  </") + kind_name + ">\n";
    x += "  <AppendedData encoding=\"raw\">\n   _";

    FILE *f = open_output(path);
    try {
        write_all(f, x.data(), x.size(), path);
        write_all(f, &voxels_nbytes, 8, path);  // little-endian host
        write_all(f, voxels, size_t(voxels_nbytes), path);
        for (int a = 0; rectilinear && a < 3; ++a) {
            uint64_t n = 8 * coords[a].size();
            write_all(f, &n, 8, path);
            write_all(f, coords[a].data(), size_t(n), path);
        }
        const char tail[] = "\n  </AppendedData>\n</VTKFile>\n";
        write_all(f, tail, sizeof tail - 1, path);
    } catch (...) {
        std::fclose(f);
        throw;
    }
    close_output(f, path);
}

}  // namespace odqcli
