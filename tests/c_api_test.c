/* The public header compiles as C99 and the library links from C: write a volume to a memory
 * stream and read it back through the three readers. */
#include <odq.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define CHECK(cond)                                                         \
    do {                                                                    \
        if (!(cond)) {                                                      \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                       \
        }                                                                   \
    } while (0)

int main(void) {
    uint16_t voxels[4 * 3 * 2];
    size_t i;
    for (i = 0; i < sizeof voxels / sizeof voxels[0]; ++i) voxels[i] = (uint16_t)(i * 37);

    FILE *stream = tmpfile();
    CHECK(stream != NULL);
    odq_instance *writer = odq_create_writer();
    odq_set_io(writer, stream);
    odq_set_volumetric_format(writer, 4, 3, 2, 0x0104, 9);
    odq_set_compression(writer, ODQ_COMPRESSION_LZ4);
    odq_set_regular_grid(writer, 0.5f, 0.5f, 2.0f);
    odq_set_grid_origin(writer, 1.0f, 2.0f, 3.0f);
    odq_set_text(writer, 0x0D01, "patient 7");
    odq_set_voxels(writer, voxels);
    odq_write_odq(writer);
    /* Let go of the stream before destroying the writer, which would close it. */
    odq_set_io(writer, NULL);
    odq_destroy(&writer);
    CHECK(writer == NULL);

    rewind(stream);
    odq_instance *reader = odq_create_reader();
    odq_set_io(reader, stream);
    odq_read_info(reader);
    uint32_t x, y, z, primitive, extra;
    odq_get_volumetric_format(reader, &x, &y, &z, &primitive, &extra);
    CHECK(x == 4 && y == 3 && z == 2 && primitive == 0x0104 && extra == 9);
    CHECK(strcmp(odq_get_text_value(reader, 0x0D01), "patient 7") == 0);
    CHECK(odq_get_voxels(reader) == NULL);

    uint32_t nbytes = x * y * z * odq_sizeof(primitive);
    uint16_t *copy = malloc(nbytes);
    CHECK(copy != NULL);
    odq_read_voxels_to(reader, copy);
    CHECK(memcmp(copy, voxels, nbytes) == 0);
    free(copy);

    odq_read_odq(reader);
    CHECK(memcmp(odq_get_voxel_at(reader, 1, 2, 1), &voxels[(1 * 3 + 2) * 4 + 1], 2) == 0);
    odq_destroy(&reader); /* closes the stream */
    puts("c_api_test: 1 passed, 0 failed");
    return 0;
}
