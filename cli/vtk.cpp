// VTK XML output. Voxels are point data at the voxel centres, as VTK's own image readers
// give them and as ParaView's contour and volume filters expect: a volume of X x Y x Z voxels
// is a grid of X x Y x Z points whose first point is the odq origin.
#include <cstdio>
#include <cstdlib>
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

// A float32 of the grid as VTK reads it from a .vti attribute: the double nearest its
// shortest decimal (0.1f is 0.1, not 0.100000001490116). The .vtr coordinates start from the
// same values, so that both files put the points at the same places.
double widened(float v) { return std::strtod(shortest(v).c_str(), nullptr); }

float voxel_size(const description &d, int axis, uint32_t i) {
    return d.sizes[axis][d.counts[axis] == d.resolution[axis] ? i : 0];
}

// The voxel centres along one axis: x0 = origin, x(i+1) = x(i) + (size(i) + size(i+1)) / 2;
// on a regular grid origin + i * size, as VTK places a .vti file's points.
std::vector<double> coordinates(const description &d, int axis) {
    std::vector<double> c(d.resolution[axis]);
    c[0] = widened(d.origin[axis]);
    bool regular = d.grid_type == ODQ_GRID_REGULAR;
    for (uint32_t i = 1; i < d.resolution[axis]; ++i)
        c[i] = regular ? c[0] + i * widened(voxel_size(d, axis, 0))
                       : c[i - 1] + 0.5 * (widened(voxel_size(d, axis, i - 1)) +
                                           widened(voxel_size(d, axis, i)));
    return c;
}

bool is_identity(const double u[3][3]) {
    for (int a = 0; a < 3; ++a)
        for (int c = 0; c < 3; ++c)
            if (u[a][c] != (a == c ? 1.0 : 0.0)) return false;
    return true;
}

// A field-data array of one string, in the form VTK's XML reader takes for vtkStringArray:
// the bytes as decimal numbers, the string ended by a 0. VTK reads each number into a char,
// so bytes above 127 come back as the same bytes.
std::string string_array(const std::string &name, const std::string &text) {
    std::string x = "      <Array type=\"String\" Name=\"" + name +
                    "\" NumberOfTuples=\"1\" format=\"ascii\">\n        ";
    size_t on_line = 0;
    for (unsigned char c : text) {
        x += std::to_string(unsigned(c));
        x += ++on_line % 24 == 0 ? "\n        " : " ";
    }
    return x + "0\n      </Array>\n";
}

std::string number_array(const char *type, const std::string &name, long value) {
    return std::string("      <DataArray type=\"") + type + "\" Name=\"" + name +
           "\" NumberOfTuples=\"1\" format=\"ascii\">" + std::to_string(value) + "</DataArray>\n";
}

// Every text field, named by the convention or "odq text 0x0dNN", then the grid unit code and
// the extra byte, which VTK has no place for.
std::string field_data(const export_source &src) {
    geometry convention = src.g;
    convention.other_texts.clear();
    std::string x = "    <FieldData>\n";
    for (const text_field &t : geometry_texts(convention))
        x += string_array(field_name(t.first), t.second);
    for (const text_field &t : src.g.other_texts) {
        char name[32];
        std::snprintf(name, sizeof name, "odq text 0x%04x", unsigned(t.first));
        x += string_array(name, t.second);
    }
    x += number_array("Int8", "odq unit", src.d.grid_unit);
    x += number_array("UInt8", "odq extra", long(src.d.extra));
    return x + "    </FieldData>\n";
}

}  // namespace

void write_vtk(output_file &out, const export_source &src, bool rectilinear) {
    const std::string &path = out.path();
    const description &d = src.d;
    const uint8_t *voxels = src.voxels;
    const primitive_info &p = d.primitive;
    if (!p.numeric()) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%04x", p.code);
        throw failure(std::string("VTK has no type for primitive ") + code);
    }
    if (d.grid_type != ODQ_GRID_REGULAR && d.grid_type != ODQ_GRID_RECTILINEAR)
        throw failure("unknown grid type " + std::to_string(d.grid_type) +
                      ": no geometry to write");
    for (uint32_t r : d.resolution)
        if (r == 0) throw failure("a volume without voxels along an axis has no VTK extent");
    // No voxel sizes to write, and any made up would pass for the file's own.
    if (!d.counts[0] && !d.counts[1] && !d.counts[2])
        throw failure("no grid: no geometry to write");
    if (!d.counts[0] || !d.counts[1] || !d.counts[2])
        throw failure("the grid has no voxel size along an axis: no geometry to write");
    if (!rectilinear && d.grid_type != ODQ_GRID_REGULAR)
        throw failure("a rectilinear grid needs a .vtr file; .vti holds regular grids only");
    double u[3][3];
    src.g.unit_directions(u);
    // A VTK rectilinear grid has no orientation: its axes are the world's.
    if (rectilinear && !is_identity(u))
        throw failure(
            "a .vtr file cannot hold the volume's direction (its axes are not the "
            "world's x, y and z); write a .vti file, which can");
    const char *kind_name = rectilinear ? "RectilinearGrid" : "ImageData";
    // Points, not cells: a 1-voxel axis is the valid extent "0 0".
    std::string extent;
    for (int a = 0; a < 3; ++a)
        extent += std::string(a ? " " : "") + "0 " + std::to_string(d.resolution[a] - 1);
    uint64_t voxels_nbytes = d.voxels_nbytes();
    std::vector<double> coords[3];
    if (rectilinear)
        for (int a = 0; a < 3; ++a) coords[a] = coordinates(d, a);

    std::string x = "<?xml version=\"1.0\"?>\n";
    x += std::string("<VTKFile type=\"") + kind_name +
         "\" version=\"1.0\" byte_order=\"LittleEndian\" header_type=\"UInt64\">\n";
    if (rectilinear) {
        x += "  <RectilinearGrid WholeExtent=\"" + extent + "\">\n";
    } else {
        std::string origin, spacing, direction;
        for (int a = 0; a < 3; ++a) {
            origin += (a ? " " : "") + shortest(d.origin[a]);
            spacing += (a ? " " : "") + shortest(voxel_size(d, a, 0));
        }
        // Row by row, of the matrix whose columns are the axis vectors.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) direction += (r || c ? " " : "") + shortest(u[c][r]);
        x += "  <ImageData WholeExtent=\"" + extent + "\" Origin=\"" + origin + "\" Spacing=\"" +
             spacing + "\" Direction=\"" + direction + "\">\n";
    }
    x += field_data(src);
    x += "    <Piece Extent=\"" + extent + "\">\n";
    x += std::string("      <PointData Scalars=\"voxels\">\n        <DataArray type=\"") +
         vtk_type(p) + "\" Name=\"voxels\" NumberOfComponents=\"" + std::to_string(p.components) +
         "\" format=\"appended\" offset=\"0\"/>\n      </PointData>\n";
    uint64_t offset = 8 + voxels_nbytes;
    if (rectilinear) {
        x += "      <Coordinates>\n";
        for (int a = 0; a < 3; ++a) {
            x += std::string("        <DataArray type=\"Float64\" Name=\"") + "xyz"[a] +
                 "\" format=\"appended\" offset=\"" + std::to_string(offset) + "\"/>\n";
            offset += 8 + 8 * coords[a].size();
        }
        x += "      </Coordinates>\n";
    }
    x += "    </Piece>\n";
    x += std::string("  </") + kind_name + ">\n";
    x += "  <AppendedData encoding=\"raw\">\n   _";

    FILE *f = out.stream();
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
}

}  // namespace odqcli
