/* read_volume: prints what a volume file describes and reads its voxels.
 *
 *   read_volume <file> [--expect-example]
 *
 * A walk-through of the reading side of <odq.h>, in the usual order: read the description
 * only, size a buffer from it, decompress the voxels straight into that buffer; then the
 * other way, reading everything into memory the reader owns. With --expect-example the
 * voxels must be the ones write_volume writes.
 *
 * A damaged or foreign file is reported on standard output and ends the process with exit
 * status 1; a program that must survive bad files reads them in a child process. */
#include <odq.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common.h"

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && strcmp(argv[2], "--expect-example") != 0)) {
        fprintf(stderr, "usage: %s <file> [--expect-example]\n", argv[0]);
        return 2;
    }
    const char *path = argv[1];
    const int expect_example = argc == 3;

    /* A reader binds the file with "rb". A path that cannot be opened is reported at ERROR
     * and leaves the reader without a stream. */
    odq_instance *reader = odq_create_reader();
    odq_set_file(reader, path);
    if (reader->file == NULL) die("cannot open the input file");

    /* The description only: format, grid and text fields. The voxel payload is passed
     * over without being decompressed, and the stream is rewound for the next read. */
    odq_read_info(reader);

    uint32_t nx, ny, nz, primitive, extra;
    odq_get_volumetric_format(reader, &nx, &ny, &nz, &primitive, &extra);
    const uint32_t voxel_size = odq_sizeof(primitive);
    printf("%s\n  resolution %u x %u x %u, primitive 0x%04x (%u bytes per voxel), extra %u\n", path,
           nx, ny, nz, primitive, voxel_size, extra);
    printf("  compression %s\n",
           odq_get_compression(reader) == ODQ_COMPRESSION_LZ4 ? "LZ4" : "LZMA2");

    /* The grid. The size arrays belong to the reader and stay valid until it is destroyed
     * (or reads another grid); a regular grid has one size per axis. */
    float ox, oy, oz;
    odq_get_grid_origin(reader, &ox, &oy, &oz);
    uint32_t cx, cy, cz;
    const float *dx, *dy, *dz;
    odq_get_voxel_dims_v(reader, &cx, &cy, &cz, &dx, &dy, &dz);
    printf("  %s grid, unit %d, origin (%g, %g, %g)\n",
           odq_get_grid_type(reader) == ODQ_GRID_RECTILINEAR ? "rectilinear" : "regular",
           odq_get_grid_unit(reader), ox, oy, oz);
    if (cx > 0 && cy > 0 && cz > 0)
        printf("  first voxel size %g x %g x %g (%u, %u, %u sizes)\n", dx[0], dy[0], dz[0], cx, cy,
               cz);

    /* Text fields. The list is the reader's; we only walk it. odq_get_text_value gives
     * the text of one code, or "" when the file has no such field. */
    for (const odq_text *t = reader->texts; t != NULL; t = t->next)
        printf("  text 0x%04x: %s\n", (unsigned)t->code, t->text);

    /* Our own buffer, sized from the description. odq_sizeof is 0 for a primitive code
     * the library does not know. The byte size must stay below 4 GiB in this format. */
    if (voxel_size == 0) die("unknown primitive code");
    const size_t nbytes = (size_t)nx * ny * nz * voxel_size;
    uint8_t *buffer = xmalloc(nbytes);

    /* Decompresses the voxels into our buffer, which stays ours; nothing else is read
     * into the reader, and the stream is rewound again. */
    odq_read_voxels_to(reader, buffer);

    if (expect_example) {
        if (nx != EXAMPLE_NX || ny != EXAMPLE_NY || nz != EXAMPLE_NZ ||
            primitive != EXAMPLE_PRIMITIVE)
            die("not the example's format");
        if (strcmp(odq_get_text_value(reader, EXAMPLE_TEXT_DESCRIPTION), "a ball in a ramp") != 0)
            die("not the example's description");
        const uint16_t *v = (const uint16_t *)(void *)buffer;
        for (uint32_t z = 0; z < nz; ++z)
            for (uint32_t y = 0; y < ny; ++y)
                for (uint32_t x = 0; x < nx; ++x)
                    if (v[((size_t)z * ny + y) * nx + x] != example_voxel(x, y, z))
                        die("the voxels differ from the ones write_volume writes");
    }

    /* The other way: odq_read_odq reads everything, and the voxels then live in a buffer
     * the reader owns (odq_get_voxels, odq_get_voxel_at), valid until the next read or
     * odq_destroy. Here we use it to look at the centre voxel. */
    odq_read_odq(reader);
    const uint8_t *centre = odq_get_voxel_at(reader, nx / 2, ny / 2, nz / 2);
    if (centre == NULL ||
        memcmp(centre, buffer + (((size_t)nz / 2 * ny + ny / 2) * nx + nx / 2) * voxel_size,
               voxel_size) != 0)
        die("the two reads disagree");
    printf("  %zu bytes of voxels read%s\n", nbytes,
           expect_example ? ", the same ones write_volume wrote" : "");

    /* Releases the grid, the text fields and the voxels odq_read_odq read, closes the
     * file and sets reader to NULL. Our buffer is ours to free. */
    odq_destroy(&reader);
    free(buffer);
    return 0;
}
