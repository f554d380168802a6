/* Built against an installed libodq (through its CMake package or its pkg-config file):
 * round-trips two volumes through a file and checks every field of the description, the
 * voxels through both ways of reading them, and the exported signature. EXPECTED_VERSION
 * is the version the package reports, which must be the installed header's. */
#include <odq.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef EXPECTED_VERSION
#error "build with -DEXPECTED_VERSION=\"<major.minor.patch>\""
#endif

/* Writes each volume of a small table with the installed library, reads it back and compares the
   result with what was set. For each case, round_trip fills buffers with computed values, writes
   and destroys a writer, checks the raw signature, then uses one reader for the description, a
   read into its own buffer and a full read. CHECK only counts failures, so a run reports as many
   as it can, and main turns the counts into the exit status. */
#define STR_(x) #x
/* The extra step expands the argument first; applying # directly would give the text
   EXPECTED_VERSION instead of its value. */
#define STR(x) STR_(x)

/* Keeps growing across the cases, so round_trip compares it with its value on entry. */
static int failures;

/* Records a failure and carries on, so code that would crash after a failed check needs its own
   guard. The do/while makes it one statement, usable as an unbraced loop body. */
#define CHECK(cond)                                                                      \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);    \
            ++failures;                                                                  \
        }                                                                                \
    } while (0)

typedef struct {
    const char *name;
    uint32_t nx, ny, nz;
    uint32_t primitive; /* the bytes per voxel follow from it */
    uint32_t extra;
    int32_t compression;
    int32_t grid_type;
    int32_t unit;
    float origin[3];
} volume_case;

/* The name serves both as the file name and as the text stored under 0x0D00. The voxel data come
   to 7*5*3*3 = 315 bytes and 16*9*4*4 = 2304 bytes. */
static const volume_case cases[] = {
    /* three 8-bit components, rectilinear grid, a negative unit code */
    {"lzma-rectilinear", 7, 5, 3, 0x0303, 0xA5, ODQ_COMPRESSION_LZMA, ODQ_GRID_RECTILINEAR, -3,
     {-1.5f, 2.0f, 1.0e6f}},
    /* one 32-bit component with the uninterpreted bits 4-7 set, regular grid */
    {"lz4-regular", 16, 9, 4, 0x0125, 0, ODQ_COMPRESSION_LZ4, ODQ_GRID_REGULAR, 127,
     {0.0f, -0.25f, 3.0f}},
};

/* Sizes differ between neighbours and are multiples of 0.125, which a float holds exactly, so they
   can be compared with ==. Axis 2 at index 3 gives 0.5 + 2 + 0.375 = 2.875. */
static float voxel_size_at(int axis, uint32_t i) { return 0.5f + (float)axis + 0.125f * (float)i; }

static int round_trip(const volume_case *c, const char *path) {
    const int before = failures;
    const uint32_t bpv = odq_sizeof(c->primitive);
    const uint32_t nbytes = c->nx * c->ny * c->nz * bpv;
    uint8_t *voxels = malloc(nbytes);
    uint8_t *copy = malloc(nbytes);
    float *dims[3];
    const uint32_t counts[3] = {c->nx, c->ny, c->nz};
    CHECK(bpv != 0 && voxels != NULL && copy != NULL);
    if (voxels == NULL || copy == NULL) return 1;
    /* As 131 is odd, the pattern repeats only after 256 bytes, so shifted data would show. Byte 1
       is 131 + 7 = 138. */
    for (uint32_t i = 0; i < nbytes; ++i) voxels[i] = (uint8_t)(i * 131u + 7u);
    for (int a = 0; a < 3; ++a) {
        dims[a] = malloc(counts[a] * sizeof(float));
        for (uint32_t i = 0; i < counts[a]; ++i) dims[a][i] = voxel_size_at(a, i);
    }

    odq_instance *w = odq_create_writer();
    odq_set_file(w, path); /* the parent directory does not exist yet */
    CHECK(w->file != NULL);
    odq_set_volumetric_format(w, c->nx, c->ny, c->nz, (int32_t)c->primitive, (int32_t)c->extra);
    odq_set_compression(w, c->compression);
    if (c->grid_type == ODQ_GRID_RECTILINEAR)
        odq_set_rectilinear_grid(w, c->nx, c->ny, c->nz, dims[0], dims[1], dims[2]);
    else
        odq_set_regular_grid(w, dims[0][0], dims[1][0], dims[2][0]);
    odq_set_grid_unit(w, c->unit);
    odq_set_grid_origin(w, c->origin[0], c->origin[1], c->origin[2]);
    odq_set_text(w, 0x0D00, c->name);
    odq_set_text(w, 0x0DFF, "");
    odq_set_text(w, 0x0D42, "second field, with UTF-8: \xc2\xb5m");
    odq_set_voxels(w, voxels);
    odq_write_odq(w);
    odq_destroy(&w);
    CHECK(w == NULL);

    /* The file starts with the signature the library exports as data. */
    uint8_t head[12];
    FILE *f = fopen(path, "rb");
    CHECK(f != NULL && fread(head, 1, sizeof head, f) == sizeof head);
    if (f != NULL) fclose(f);
    CHECK(memcmp(head, ODQ_FILE_SIG, sizeof head) == 0 && ODQ_FILE_SIG[0] == 0x83);

    odq_instance *r = odq_create_reader();
    odq_set_file(r, path);
    /* Reads the description alone; the voxel pointer is still NULL when checked below. */
    odq_read_info(r);
    uint32_t x, y, z, primitive, extra;
    odq_get_volumetric_format(r, &x, &y, &z, &primitive, &extra);
    CHECK(x == c->nx && y == c->ny && z == c->nz);
    CHECK(primitive == c->primitive && extra == c->extra);
    CHECK(odq_get_compression(r) == c->compression);
    CHECK(odq_get_grid_type(r) == c->grid_type);
    CHECK(odq_get_grid_unit(r) == c->unit);
    float o[3];
    odq_get_grid_origin(r, &o[0], &o[1], &o[2]);
    CHECK(o[0] == c->origin[0] && o[1] == c->origin[1] && o[2] == c->origin[2]);
    uint32_t n[3];
    const float *d[3];
    odq_get_voxel_dims_v(r, &n[0], &n[1], &n[2], &d[0], &d[1], &d[2]);
    for (int a = 0; a < 3; ++a) {
        /* A regular grid reports a single size per axis, a rectilinear one a size for each voxel
           along it. */
        const uint32_t expect = c->grid_type == ODQ_GRID_RECTILINEAR ? counts[a] : 1;
        CHECK(n[a] == expect && d[a] != NULL);
        /* The loop repeats the conditions because the CHECK above does not stop on a wrong count
           or a null pointer. */
        for (uint32_t i = 0; n[a] == expect && d[a] != NULL && i < expect; ++i)
            CHECK(d[a][i] == dims[a][i]);
    }
    CHECK(strcmp(odq_get_text_value(r, 0x0D00), c->name) == 0);
    CHECK(strcmp(odq_get_text_value(r, 0x0DFF), "") == 0);
    CHECK(strcmp(odq_get_text_value(r, 0x0D42), "second field, with UTF-8: \xc2\xb5m") == 0);
    /* A field that was never set reads as an empty string, just like the one set to an empty
       string above. */
    CHECK(strcmp(odq_get_text_value(r, 0x0D01), "") == 0);
    CHECK(odq_get_voxels(r) == NULL);

    memset(copy, 0, nbytes);
    odq_read_voxels_to(r, copy);
    CHECK(memcmp(copy, voxels, nbytes) == 0);

    /* The same reader goes through the file again, this time keeping the voxels itself. */
    odq_read_odq(r);
    CHECK(odq_get_voxels(r) != NULL && memcmp(odq_get_voxels(r), voxels, nbytes) == 0);
    /* Last in x and z, middle in y, so that mixed-up axes show. In the first case this is voxel
       (6, 2, 2), at byte ((2*5 + 2)*7 + 6)*3 = 270, with x running fastest. */
    const uint32_t px = c->nx - 1, py = c->ny / 2, pz = c->nz - 1;
    CHECK(memcmp(odq_get_voxel_at(r, px, py, pz),
                 voxels + (((size_t)pz * c->ny + py) * c->nx + px) * bpv, bpv) == 0);
    odq_destroy(&r);

    for (int a = 0; a < 3; ++a) free(dims[a]);
    free(copy);
    free(voxels);
    return failures != before;
}

int main(void) {
    int passed = 0, failed = 0;
    char version[32];
    snprintf(version, sizeof version, "%d.%d.%d", ODQ_VERSION_MAJOR, ODQ_VERSION_MINOR,
             ODQ_VERSION_PATCH);
    /* A version mismatch counts as one failure, and the volumes are still tried. */
    if (strcmp(version, STR(EXPECTED_VERSION)) == 0) {
        ++passed;
    } else {
        fprintf(stderr, "header version %s, package version %s\n", version, STR(EXPECTED_VERSION));
        ++failed;
    }

    /* An array and not a pointer to a literal, because mkdtemp replaces the X characters in place. */
    char dir[] = "/tmp/odq-consumer-XXXXXX";
    if (mkdtemp(dir) == NULL) {
        perror("mkdtemp");
        return 1;
    }
    char sub[64], path[96];
    /* Only the name is built here; creating the directory is left to the library. */
    snprintf(sub, sizeof sub, "%s/sub", dir);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        snprintf(path, sizeof path, "%s/%s.odq", sub, cases[i].name);
        if (round_trip(&cases[i], path) == 0) {
            ++passed;
        } else {
            fprintf(stderr, "case %s failed\n", cases[i].name);
            ++failed;
        }
        /* rmdir removes only empty directories, so each file has to go first. */
        remove(path);
    }
    rmdir(sub);
    rmdir(dir);
    printf("consumer.c: %d passed, %d failed\n", passed, failed);
    return failed != 0;
}
