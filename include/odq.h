/*
 * libodq: write and read volume files.
 *
 * A volume is one 3-D block of voxels of a single primitive type on a regular or a
 * rectilinear grid, with an origin, a unit code, an extra format byte and text fields.
 * A file is a 12-byte signature followed by CRC-protected chunks; the voxels travel as a
 * raw LZMA2 stream or as one LZ4 block.
 *
 * Faults: recoverable problems are logged and the call returns. Unrecoverable ones (a damaged
 * or foreign file, an instance of the wrong kind, a failed allocation, an inconsistent
 * description, a codec failure, a short read or write) are logged at LOG_FATAL (the LZMA2
 * codec failures at LOG_ERROR) and, by default, end the process with exit status 1. A thread
 * that calls odq_set_fatal_mode(ODQ_FATAL_RETURN) gets them back instead: the report is
 * logged the same way, the failing call stops where it is and returns (nothing, NULL or 0),
 * and odq_last_error() gives the report as "func: message" until the thread's next failure
 * or odq_clear_error(). After a failed call the instance is still sound: odq_destroy releases
 * everything, and it can be bound to a stream again and reused. A failed read may have
 * changed the description and the text fields, holds no voxels afterwards (a target buffer
 * the caller passed to odq_read_voxels_to may be partly written), and leaves the stream
 * where it stopped; a failed write leaves a partial file on the caller's stream.
 *
 *     odq_set_fatal_mode(ODQ_FATAL_RETURN);
 *     odq_instance *inst = odq_create_reader();
 *     odq_set_file(inst, path);
 *     odq_read_odq(inst);
 *     if (odq_last_error()[0]) fprintf(stderr, "%s\n", odq_last_error());
 *     odq_destroy(&inst);
 *
 * Log lines go to standard output unless odq_set_log_fn names a function for them. The
 * default line shows every control byte of a message (below 0x20, and 0x7F; a final newline
 * excepted) as \xNN, so that bytes from a file cannot drive the terminal.
 *
 * An instance is used by one thread at a time; instances share nothing but the log
 * threshold and function and the default LZMA filter chain.
 */
#ifndef ODQ_H
#define ODQ_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h> /* FILE, for stream binding */

#include <lzma.h> /* lzma_filter, lzma_stream, lzma_ret of the codec helpers */

#if defined(__GNUC__) || defined(__clang__)
#define ODQ_API __attribute__((visibility("default")))
#define ODQ_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define ODQ_API
#define ODQ_PRINTF(fmt_index, first_arg)
#endif

#define ODQ_VERSION_MAJOR 0 /* a bump breaks the ABI */
#define ODQ_VERSION_MINOR 1 /* additions only */
#define ODQ_VERSION_PATCH 0 /* fixes only */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Constants ------------------------------------------------------------------------ */

#define ODQ_MODE_READ 0u
#define ODQ_MODE_WRITE 1u

#define ODQ_GRID_REGULAR 0
#define ODQ_GRID_RECTILINEAR 1

#define ODQ_COMPRESSION_LZMA 0
#define ODQ_COMPRESSION_LZ4 1

#define LOG_TRACE 0
#define LOG_DEBUG 1
#define LOG_INFO 2
#define LOG_WARN 3
#define LOG_ERROR 4
#define LOG_FATAL 5

#define ODQ_FATAL_EXIT 0   /* default: the FATAL line, then exit(1) */
#define ODQ_FATAL_RETURN 1 /* the FATAL line, then the failing call returns to its caller */

/** The 12-byte file signature: 0x83, "ODQ FORMAT", 0x00. */
ODQ_API extern const uint8_t ODQ_FILE_SIG[12];

/* ---- Records ---------------------------------------------------------------------------- */

struct odq_instance;

/** Read or write callback: moves the first @p n bytes of @p buffer through the instance's
 *  stream and returns the count moved. The library relies on all n bytes being moved. */
typedef size_t (*odq_io_fn)(struct odq_instance *inst, void *buffer, uint32_t n);

/** One node of an instance's text-field list. @c text is a heap copy owned by the node. */
typedef struct odq_text {
    int32_t code;
    char *text;
    struct odq_text *next;
} odq_text;

/** The record behind every handle. Read the fields through the getters; the layout is
 *  public so that it can be inspected, not so that it can be changed by hand. */
typedef struct odq_instance {
    bool owns_file;              /* the bound stream was opened by odq_set_file */
    FILE *file;                  /* the bound stream, or NULL */
    uint32_t mode;               /* ODQ_MODE_READ or ODQ_MODE_WRITE; fixed at creation */
    odq_io_fn write_fn;          /* writers: odq_fwrite_default; readers: NULL */
    odq_io_fn read_fn;           /* readers: odq_fread_default; writers: NULL */
    uint32_t crc;                /* running CRC-32 of the chunk being written or read */
    uint8_t version_major;       /* format version 0.7 */
    uint8_t version_minor;
    uint32_t resolution[3];      /* voxel counts along x, y, z */
    uint16_t primitive;          /* primitive code, see odq_sizeof */
    uint8_t extra;               /* stored and returned, never interpreted */
    uint8_t compression;         /* ODQ_COMPRESSION_LZMA or ODQ_COMPRESSION_LZ4 */
    uint8_t grid_type;           /* ODQ_GRID_REGULAR or ODQ_GRID_RECTILINEAR */
    int8_t grid_unit;            /* unit code; the library gives it no meaning */
    float grid_origin[3];
    uint8_t *grid_buffer;        /* owned: the three voxel-size arrays, back to back */
    uint32_t grid_buffer_size;   /* 4 * (count x + count y + count z), set by the grid setters */
    float *voxel_dims[3];        /* x, y and z arrays inside grid_buffer */
    uint32_t voxel_dims_count[3];
    const uint8_t *source_voxels; /* borrowed: the caller's voxel data to write */
    uint8_t *voxels;             /* owned: the voxels a full read decompressed */
    uint32_t voxels_nbytes;      /* byte size of the voxel data */
    odq_text *texts;             /* owned: head of the text-field list */
    uint32_t threads;            /* codec workers: 1 (default) serial, 0 one per core */
} odq_instance;

/* ---- Instance lifecycle ----------------------------------------------------------------- */

/** Creates a writer. The caller owns the result and releases it with odq_destroy.
 *  Fails with "Memory allocation failure." when no memory is left (NULL in return mode). */
ODQ_API odq_instance *odq_create_writer(void);

/** Creates a reader. The caller owns the result and releases it with odq_destroy.
 *  Fails with "Memory allocation failure." when no memory is left (NULL in return mode). */
ODQ_API odq_instance *odq_create_reader(void);

/** Releases everything the instance owns (grid, read voxels, text fields), closes the bound
 *  stream whoever opened it, frees the record and sets @c *inst to NULL. @p inst must not be
 *  NULL; @c *inst may be. The caller's voxel data given to odq_set_voxels is left alone. */
ODQ_API void odq_destroy(odq_instance **inst);

/** Replaces the buffer in @p slot by @p size zero bytes from the C heap and returns it (it
 *  is also stored in the slot). The old buffer is released. @p inst is not read. Without
 *  memory it fails with "Memory allocation failure." (the slot NULL, NULL in return mode).
 *  Like the voxels the readers allocate, a block of 4 MiB or more is advised into huge pages
 *  where the system offers them (prctl(PR_SET_THP_DISABLE) turns that off for a process);
 *  free() releases it as well as odq_dealloc does. */
ODQ_API uint8_t *odq_alloc(odq_instance *inst, uint8_t **slot, uint32_t size);

/** Releases the buffer in @p slot, if any, and sets the slot to NULL. */
ODQ_API void odq_dealloc(odq_instance *inst, uint8_t **slot);

/** Sets the instance's CRC accumulator to 0xFFFFFFFF. */
ODQ_API void odq_reset_crc32(odq_instance *inst);

/** Feeds @p size bytes to the CRC accumulator and returns its new value. */
ODQ_API uint32_t odq_calculate_crc32(odq_instance *inst, const uint8_t *data, uint32_t size);

/** Stores @p value in the four bytes at @p out, least significant first. */
ODQ_API void odq_save_u32le(uint8_t *out, uint32_t value);

/** Default read callback: reads exactly @p n bytes from the bound stream or fails with
 *  "Failed to read from file stream." (0 in return mode). A callback of the caller's may
 *  call it, or any other function of the library: a failure in it fails the read too. */
ODQ_API size_t odq_fread_default(odq_instance *inst, void *buffer, uint32_t n);

/** Default write callback: writes exactly @p n bytes to the bound stream or fails with
 *  "Failed to write to file stream." (0 in return mode). */
ODQ_API size_t odq_fwrite_default(odq_instance *inst, void *buffer, uint32_t n);

/* ---- Stream binding ---------------------------------------------------------------------- */

/** Binds the instance to the file at @p path: "rb" for a reader, "wb" for a writer (which
 *  truncates or creates it at once, creating missing parent directories when the first open
 *  fails). A stream the instance opened itself is closed first. On failure "fopen failed: %s"
 *  is logged at LOG_ERROR and no stream is bound. */
ODQ_API void odq_set_file(odq_instance *inst, const char *path);

/** Binds an open stream. A stream the instance opened itself is closed first; a stream from
 *  an earlier odq_set_io is let go, not closed. odq_destroy closes the stream bound then, so
 *  a caller that destroys the instance gives its stream up. odq_read_info and
 *  odq_read_voxels_to need a seekable stream. */
ODQ_API void odq_set_io(odq_instance *inst, FILE *stream);

/* ---- Writing and reading ------------------------------------------------------------------ */

/** Validates the description and writes one complete file (signature, VFMT, GRID, DATA, one
 *  TEXT per field, VEND) to the bound stream in one forward pass, then flushes the stream.
 *  Works on streams that cannot seek. Refuses before writing anything a description that
 *  is inconsistent or that the codec cannot take (an LZ4 volume past LZ4_MAX_INPUT_SIZE
 *  bytes); after a failure on the way the stream holds a partial file. */
ODQ_API void odq_write_odq(odq_instance *inst);

/** Reads the whole file: format, grid, voxels (into a buffer the instance owns, see
 *  odq_get_voxels) and text fields. Once the signature is read, starts from an empty
 *  description, as in a new reader (the voxels of an earlier read released, no grid arrays,
 *  no text fields), so the instance describes exactly this file. Refuses a file without a DATA chunk ("The file has no DATA
 *  chunk.") and a compression code that names no codec. The stream is left after the end
 *  chunk. A NULL instance reads nothing. */
ODQ_API void odq_read_odq(odq_instance *inst);

/** Reads format, grid and text fields, passes over the voxel data without reading it, and
 *  rewinds the stream to offset 0. Starts from an empty description, as odq_read_odq does;
 *  a file needs no DATA chunk to be described. A NULL instance reads nothing. */
ODQ_API void odq_read_info(odq_instance *inst);

/** Reads the format and decompresses the voxels into @p dst, which must hold at least the
 *  byte size the file's format describes (odq_sizeof of the primitive times the resolution);
 *  passes over everything else and rewinds the stream to offset 0. @p dst stays the
 *  caller's. When the instance already describes a volume (a nonzero resolution or byte
 *  size, as after odq_read_info), that description is what @p dst was sized from: a file
 *  whose format at its DATA chunk gives another resolution or byte size is refused before
 *  anything is decoded ("The file changed since its description was read."), and the
 *  description is kept. Refuses a file without a DATA chunk and a compression code that
 *  names no codec. Text fields and grid are left as they are. A NULL instance reads
 *  nothing. */
ODQ_API void odq_read_voxels_to(odq_instance *inst, void *dst);

/** Reads slices z_begin .. z_begin + z_count - 1 into dst, which must hold
 *  resolution_x * resolution_y * z_count * odq_sizeof(primitive) bytes.
 *  Behaves as odq_read_voxels_to (the same checks of a held description, the same refusals,
 *  grid and text fields left as they are, the stream rewound) but writes only the slab, and
 *  decodes only what it needs: the pieces of a payload written in segments that cover the
 *  slab (on several workers when threads is not 1), otherwise the payload from its start, or
 *  from the last point before the slab where an LZ4 block needs nothing earlier, up to the
 *  slab's end. The payload's CRC is tested before any of it is decoded. A slab of zero
 *  slices ("The slab has no slices.") or past the volume's last slice is refused before
 *  anything is decoded, and dst is left untouched; judged by the description the instance
 *  holds, if any, before the stream is touched, so that the reader can read on. */
ODQ_API void odq_read_slab(odq_instance *inst, uint32_t z_begin, uint32_t z_count, void *dst);

/* ---- Volumetric format and voxels ----------------------------------------------------------- */

/** Bytes per voxel of a primitive code (bits 0-3: log2 of the component width in bits,
 *  8 to 1024 valid; bits 8-15: component count; bits 4-7 carried along). 0, with the report
 *  "Invalid primitive: %.4x", for an invalid code. */
ODQ_API uint32_t odq_sizeof(uint32_t primitive);

/** Byte size of the volume now described (x * y * z * bytes per voxel, modulo 2^32);
 *  reports a zero resolution and an invalid primitive and yields 0 for them. */
ODQ_API uint32_t odq_eval_voxels_nbytes(odq_instance *inst);

/** Stores resolution, primitive (low 16 bits) and extra byte (low 8 bits). Checks nothing. */
ODQ_API void odq_set_volumetric_format(odq_instance *inst, uint32_t x, uint32_t y, uint32_t z,
                                       int32_t primitive, int32_t extra);

/** Writes resolution, primitive and extra byte as full 32-bit values. */
ODQ_API void odq_get_volumetric_format(odq_instance *inst, uint32_t *x, uint32_t *y,
                                       uint32_t *z, uint32_t *primitive, uint32_t *extra);

/** Stores the compression code (low 8 bits). The writer accepts only 0 (LZMA2) and 1 (LZ4). */
ODQ_API void odq_set_compression(odq_instance *inst, int32_t code);

/** The stored compression code, 0 to 255. */
ODQ_API int32_t odq_get_compression(odq_instance *inst);

/** Records the caller's voxel data and its byte size from the format in force now. The data
 *  is borrowed: keep it alive and unchanged until odq_write_odq has run. */
ODQ_API void odq_set_voxels(odq_instance *inst, const void *data);

/** The voxels a full read decompressed, owned by the instance and valid until the next read
 *  or odq_destroy; NULL when there are none (always on a writer). */
ODQ_API uint8_t *odq_get_voxels(odq_instance *inst);

/** Address of voxel (x, y, z) in the read voxels (x fastest, then y, then z); coordinates
 *  are not checked. NULL when the instance holds no voxels. */
ODQ_API uint8_t *odq_get_voxel_at(odq_instance *inst, uint32_t x, uint32_t y, uint32_t z);

/* ---- Grid ------------------------------------------------------------------------------------ */

/** Sets a regular grid: one voxel size per axis. Unit and origin are left alone. */
ODQ_API void odq_set_regular_grid(odq_instance *inst, float dx, float dy, float dz);

/** Sets a rectilinear grid: @p nx, @p ny, @p nz voxel sizes along x, y, z, copied from the
 *  caller's arrays (which may be released at once, or lie in the instance's own grid). Ends
 *  the process when 14 + 4 * (nx + ny + nz) does not fit in 32 bits. */
ODQ_API void odq_set_rectilinear_grid(odq_instance *inst, uint32_t nx, uint32_t ny, uint32_t nz,
                                      const float *dx, const float *dy, const float *dz);

/** Stores the grid unit code (low 8 bits, read back as a signed byte). */
ODQ_API void odq_set_grid_unit(odq_instance *inst, int32_t unit);

/** Stores the grid origin. */
ODQ_API void odq_set_grid_origin(odq_instance *inst, float x, float y, float z);

/** The grid type code, 0 to 255. */
ODQ_API int32_t odq_get_grid_type(odq_instance *inst);

/** The grid unit code, -128 to 127. */
ODQ_API int32_t odq_get_grid_unit(odq_instance *inst);

/** Writes the grid origin. */
ODQ_API void odq_get_grid_origin(odq_instance *inst, float *x, float *y, float *z);

/** Writes the first voxel size along each axis; 0 for an axis without sizes. */
ODQ_API void odq_get_voxel_dims(odq_instance *inst, float *dx, float *dy, float *dz);

/** Writes the three counts and the three size arrays. The arrays are owned by the instance
 *  and stay valid until its grid is replaced or it is destroyed; without a grid the counts
 *  are 0 and the pointers NULL. */
ODQ_API void odq_get_voxel_dims_v(odq_instance *inst, uint32_t *nx, uint32_t *ny, uint32_t *nz,
                                  const float **dx, const float **dy, const float **dz);

/* ---- Text fields ----------------------------------------------------------------------------- */

/** Appends a text field (the text is copied). Codes must lie in 0x0D00..0x0DFF (bits 8-15
 *  0x0D) and be new: otherwise "Invalid enum for TEXT chunk." or "The text field %.4x has
 *  already exist." is logged at LOG_ERROR and nothing changes. */
ODQ_API void odq_set_text(odq_instance *inst, int32_t code, const char *text);

/** The text of the first field whose code equals @p code. Never NULL: without such a field
 *  it is an empty string owned by the library. Do not free it; it stays valid until @p inst
 *  is destroyed. */
ODQ_API const char *odq_get_text_value(odq_instance *inst, int32_t code);

/** A new node with code 0, no text and no successor, or NULL when no memory is left. The
 *  caller owns it until it is linked into an instance. */
ODQ_API odq_text *odq_text_create(void);

/** Stores @p code and a heap copy of @p text in @p node (releasing any text it held);
 *  leaves @c next alone. */
ODQ_API void odq_text_set_field(odq_text *node, int32_t code, const char *text);

/** Releases the node at @c *node together with its text and sets @c *node to NULL. Does not
 *  follow or unlink @c next. NULL or a NULL @c *node does nothing. */
ODQ_API void odq_text_destroy(odq_text **node);

/* ---- Codecs ---------------------------------------------------------------------------------- */

/** Encodes @c source_voxels (@c voxels_nbytes bytes) as raw LZMA2 with the default chain into
 *  @c *buffer, a heap buffer of at least @c voxels_nbytes bytes that may be replaced by a
 *  larger one (the caller frees whatever @c *buffer holds afterwards); writes the payload
 *  length to @p out_size. Codec failures are fatal. */
ODQ_API void odq_compress_lzma(odq_instance *inst, uint8_t **buffer, uint32_t *out_size);

/** Decodes a raw LZMA2 payload into @c voxels, which must hold @c voxels_nbytes bytes; it
 *  must yield exactly that many bytes, or the call fails. */
ODQ_API void odq_decompress_lzma(odq_instance *inst, const uint8_t *payload, uint32_t payload_size);

/** As odq_compress_lzma, as one LZ4 block with LZ4_compress_HC at level 3. */
ODQ_API void odq_compress_lz4(odq_instance *inst, uint8_t **buffer, uint32_t *out_size);

/** As odq_decompress_lzma, for one LZ4 block. */
ODQ_API void odq_decompress_lz4(odq_instance *inst, const uint8_t *payload, int32_t payload_size);

/** The process-wide default LZMA2 filter chain (dict 8 MiB, lc 3, lp 0, pb 2, normal mode,
 *  nice 64, bt4, depth 0). Owned by the library; never changed or freed. */
ODQ_API lzma_filter *get_lzma_default_filters(void);

/** Points @p stream at the buffers and runs lzma_code(stream, LZMA_FINISH) once. */
ODQ_API lzma_ret run_lzma_compression(lzma_stream *stream, const uint8_t *in, uint32_t in_size,
                                      uint8_t *out, uint32_t out_size);

/** Identical to run_lzma_compression, for a decoder stream. */
ODQ_API lzma_ret run_lzma_decompression(lzma_stream *stream, const uint8_t *in, uint32_t in_size,
                                        uint8_t *out, uint32_t out_size);

/* ---- Threads --------------------------------------------------------------------------------- */

/** Codec workers for this instance: 1 (the default) is serial and byte-identical to a
 *  single codec call; 0 means one per online core; n >= 2 means n workers. With threads != 1
 *  the writer encodes volumes larger than one segment in independent segments joined into one
 *  payload that any standard decoder still decodes in one call. A segment is a run of whole z
 *  slices (rows, for a slice past the target) as many as fit in the geometric mean of the
 *  volume's bytes and 128 KiB (LZMA2) or 32 KiB (LZ4), kept within 2-8 MiB (LZMA2) or
 *  1-4 MiB (LZ4): it depends on the volume alone, so the bytes are the same for every thread
 *  count >= 2 on every machine. A reader with threads != 1 decodes an LZMA2 payload with
 *  several dictionary resets, or an LZ4 block whose segment starts it can prove independent,
 *  in parallel pieces; on every writer and reader it computes the CRC of a large payload in
 *  parallel. Decoded voxels and fault reports are the same as with 1 thread. Workers start
 *  and end within each call; a call never starts more of them than there are online cores or
 *  segments to work on, whatever the setting asks (odq_get_threads still gives the setting). */
ODQ_API void odq_set_threads(odq_instance *inst, uint32_t threads);

/** The instance's worker setting as given to odq_set_threads. */
ODQ_API uint32_t odq_get_threads(odq_instance *inst);

/** A progress function: @p done of @p total bytes of voxels are encoded or decoded. */
typedef void (*odq_progress_fn)(void *ctx, uint64_t done, uint64_t total);

/** Tells @p fn, with @p ctx, how far this instance's coding of voxels has come in each call of
 *  odq_write_odq, odq_read_odq, odq_read_voxels_to and odq_read_slab. NULL (the default)
 *  tells nothing and costs nothing; a new function replaces the old one. @p inst must not be
 *  NULL, as for the other setters.
 *
 *  Units are bytes of voxels. For a write and a full read, @p total is the volume's byte size
 *  and @p done the bytes encoded or decoded so far. For a slab, @p total is what the call
 *  decodes: from where its decoding starts (the payload's start for one LZMA2 stream, the
 *  start of the first dictionary-reset piece the slab needs, an LZ4 restart point at or
 *  before the slab) to the slab's end; at least the slab's bytes, at most its end's offset.
 *  A read tells nothing until its DATA chunk is read and its CRC tested; nothing else of the
 *  file counts.
 *
 *  The first call, with @p done 0, comes as the coding starts; then about one a MiB while a
 *  single LZMA2 stream is encoded or decoded or an LZ4 slab is decoded, one as each segment
 *  or piece completes on the workers, and none in between for an LZ4 block decoded in one
 *  call.
 *  @p done never falls, @p total stays the same within a call, and the last call of a call
 *  that succeeds has @p done == @p total: for a write once the payload is encoded (before it
 *  is written out), for a read once it is decoded (before the chunks after it are read). A
 *  failure is never followed by a call: one in the coding comes before @p done reaches
 *  @p total, one after it (a short write, a damaged TEXT or VEND chunk) after the last call.
 *
 *  Every call is made on the thread that called the library, never on a worker, while the
 *  workers wait or go on; keep it short. It must return normally (a C++ exception out of it
 *  ends the process), may use other instances, and must not call into this one. The bytes
 *  written and read do not depend on it. */
ODQ_API void odq_set_progress_fn(odq_instance *inst, odq_progress_fn fn, void *ctx);

/* ---- Faults -------------------------------------------------------------------------------- */

/** Sets what a fatal report does on the calling thread (ODQ_FATAL_EXIT, the default, or
 *  ODQ_FATAL_RETURN) and returns the previous mode. Any other value is logged at LOG_ERROR
 *  and changes nothing. */
ODQ_API int odq_set_fatal_mode(int mode);

/** This thread's last fatal report (or LZMA2 codec failure) as "func: message", in either
 *  mode; "" when there is none. Owned by the library; valid until the thread's next call
 *  into it. */
ODQ_API const char *odq_last_error(void);

/** Forgets this thread's last error: odq_last_error() gives "" until the next failure. */
ODQ_API void odq_clear_error(void);

/* ---- Logger and directories ------------------------------------------------------------------ */

/** A log function: @p message is the event's formatted text, without the timestamp, the
 *  level and the function name that the default line adds, and valid only during the call. */
typedef void (*odq_log_fn)(void *ctx, int level, const char *func, const char *message);

/** Sends every event that passes the threshold to @p fn with @p ctx, on the thread that
 *  logged it, from any thread that calls the library; NULL restores the default line on
 *  standard output. Safe against concurrent logging: an event goes either to the old or to
 *  the new function, whole. @p ctx must stay valid while a call with it may still run. */
ODQ_API void odq_set_log_fn(odq_log_fn fn, void *ctx);

/** Prints one coloured, timestamped line on standard output when @p level is at least the
 *  threshold: "<time> <LEVEL> <func>: <message>" (or hands the event to the log function).
 *  Safe to call from several threads at once. */
ODQ_API void log_event(int32_t level, const char *func, const char *fmt, ...) ODQ_PRINTF(3, 4);

/** Sets the log threshold (0 at load); events below it are dropped. */
ODQ_API void log_set_level(int32_t level);

/** Creates one directory; true when it was created or already existed, false after an
 *  ERROR report. */
ODQ_API bool create_directory(const char *path);

/** Writes the parent directory part of @p path to @p dst (at least strlen(path) bytes, one
 *  for an empty path): "a/b/c" gives "a/b", "abc" and "" give "". */
ODQ_API void parent_path(char *dst, const char *path);

/** Creates every missing directory of @p path, shortest first; true when all exist
 *  afterwards, false after one ERROR report. */
ODQ_API bool create_directories(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* ODQ_H */
