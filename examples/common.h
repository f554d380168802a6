/* Helpers shared by the examples: the volume they agree on, and the checks that end an
 * example with a message on standard error. */
#ifndef ODQ_EXAMPLES_COMMON_H
#define ODQ_EXAMPLES_COMMON_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

/* write_volume writes a volume of this size; read_volume --expect-example checks it. */
#define EXAMPLE_NX 96u
#define EXAMPLE_NY 64u
#define EXAMPLE_NZ 24u
/* One unsigned 16-bit component per voxel: bits 0-3 hold log2(16) = 4, bits 8-15 hold 1. */
#define EXAMPLE_PRIMITIVE 0x0104u
/* Text-field codes lie in 0x0D00..0x0DFF; which code means what is up to the application. */
#define EXAMPLE_TEXT_DESCRIPTION 0x0D01
#define EXAMPLE_TEXT_SOFTWARE 0x0D02

/* The example's voxel at (x, y, z): a bright ball in a ramp, easy to recognise in a slice. */
static inline uint16_t example_voxel(uint32_t x, uint32_t y, uint32_t z) {
    int32_t dx = (int32_t)x - (int32_t)EXAMPLE_NX / 2;
    int32_t dy = (int32_t)y - (int32_t)EXAMPLE_NY / 2;
    int32_t dz = (int32_t)z - (int32_t)EXAMPLE_NZ / 2;
    uint16_t ramp = (uint16_t)(x * 16u + z * 4u);
    return dx * dx + dy * dy + 4 * dz * dz < 20 * 20 ? (uint16_t)(ramp + 40000u) : ramp;
}

/* Prints the message and ends the example with exit status 1. */
static inline void die(const char *message) {
    fprintf(stderr, "error: %s\n", message);
    exit(1);
}

/* malloc that never returns NULL. */
static inline void *xmalloc(size_t size) {
    void *p = malloc(size != 0 ? size : 1);
    if (p == NULL) die("out of memory");
    return p;
}

#endif /* ODQ_EXAMPLES_COMMON_H */
