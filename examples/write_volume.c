/* write_volume: describes a small 16-bit volume and writes it as one file.
 *
 *   write_volume <file> [lzma|lz4]
 *
 * A walk-through of the writing side of <odq.h>: create a writer, bind it to a file,
 * describe the volume, lend it the voxels, write, destroy. The library reports problems
 * itself on standard output; anything it cannot recover from (an inconsistent description,
 * a failed write) ends the process with exit status 1, so there are no error codes to test. */
#include <odq.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common.h"

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s <file> [lzma|lz4]\n", argv[0]);
        return 2;
    }
    const char *path = argv[1];
    int32_t codec = ODQ_COMPRESSION_LZMA;
    if (argc == 3) {
        if (strcmp(argv[2], "lz4") == 0) {
            codec = ODQ_COMPRESSION_LZ4;
        } else if (strcmp(argv[2], "lzma") != 0) {
            die("the codec is lzma or lz4");
        }
    }

    /* The voxels are ours: x varies fastest, then y, then z. */
    const size_t count = (size_t)EXAMPLE_NX * EXAMPLE_NY * EXAMPLE_NZ;
    uint16_t *voxels = xmalloc(count * sizeof *voxels);
    for (uint32_t z = 0; z < EXAMPLE_NZ; ++z)
        for (uint32_t y = 0; y < EXAMPLE_NY; ++y)
            for (uint32_t x = 0; x < EXAMPLE_NX; ++x)
                voxels[((size_t)z * EXAMPLE_NY + y) * EXAMPLE_NX + x] = example_voxel(x, y, z);

    /* A writer belongs to us until odq_destroy. It never returns NULL: when no memory is
     * left the library reports it and ends the process. */
    odq_instance *writer = odq_create_writer();

    /* Binding a path opens it with "wb" at once, so an existing file is truncated here,
     * and missing parent directories are created. A path that cannot be opened is
     * reported ("fopen failed: ...") and leaves the writer without a stream; writing
     * would then end the process with "Failed to write to file stream.", so we stop here
     * with a clearer message. odq_set_io(writer, stream) binds a stream of ours instead (a
     * pipe works too); odq_destroy closes whichever stream is bound then. */
    odq_set_file(writer, path);
    if (writer->file == NULL) die("cannot open the output file");

    /* The description. Setters check nothing; odq_write_odq tests the whole description
     * before it writes a byte. The extra byte (here 0) travels along uninterpreted. */
    odq_set_volumetric_format(writer, EXAMPLE_NX, EXAMPLE_NY, EXAMPLE_NZ, EXAMPLE_PRIMITIVE, 0);
    odq_set_compression(writer, codec);

    /* A regular grid has one voxel size per axis. odq_set_rectilinear_grid takes one size
     * per voxel position instead, copied from our arrays. The unit code has no meaning to
     * the library; this example uses -3 for millimetres (10^-3 m). */
    odq_set_regular_grid(writer, 0.5f, 0.5f, 2.0f);
    odq_set_grid_origin(writer, -24.0f, -16.0f, 0.0f);
    odq_set_grid_unit(writer, -3);

    /* Text fields are copied, so the strings may be temporaries. An invalid or repeated
     * code is reported and ignored. */
    odq_set_text(writer, EXAMPLE_TEXT_DESCRIPTION, "a ball in a ramp");
    odq_set_text(writer, EXAMPLE_TEXT_SOFTWARE, "libodq examples/write_volume");

    /* The voxels are lent, not copied: they must stay alive and unchanged until
     * odq_write_odq has run. Their byte size is taken from the format set above, so the
     * format comes first. */
    odq_set_voxels(writer, voxels);

    /* One forward pass: signature, format, grid, compressed voxels, text fields, end
     * chunk; then the stream is flushed. */
    odq_write_odq(writer);

    /* Releases the grid and the text fields, closes the file and sets writer to NULL. Our
     * voxel buffer is left alone: it was never the writer's. */
    odq_destroy(&writer);
    free(voxels);

    printf("wrote %s: %ux%ux%u voxels of 16 bits, %s\n", path, EXAMPLE_NX, EXAMPLE_NY, EXAMPLE_NZ,
           codec == ODQ_COMPRESSION_LZ4 ? "LZ4" : "LZMA2");
    return 0;
}
