// Shared pieces of the odq tool: argument handling, the tool's primitive convention, file
// access, progress reports.
#ifndef ODQ_CLI_TOOL_H
#define ODQ_CLI_TOOL_H

#include <odq.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace odqcli {

// A bad command line: exit status 2, one line on stderr.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Failed work or a bad input: exit status 1.
struct failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Subcommands: the arguments after the subcommand's name; return the exit status.
int cmd_info(const std::vector<std::string> &args);
int cmd_verify(const std::vector<std::string> &args);
int cmd_create(const std::vector<std::string> &args);
int cmd_extract(const std::vector<std::string> &args);
int cmd_slice(const std::vector<std::string> &args);
int cmd_convert(const std::vector<std::string> &args);

int cmd_stats(const std::vector<std::string> &args);
int cmd_view(const std::vector<std::string> &args);
int cmd_diff(const std::vector<std::string> &args);

// ---- Command lines ---------------------------------------------------------------------------

// One option of a subcommand. getopt_long reads it, so "--name VALUE", "--name=VALUE", "-c
// VALUE", "-cVALUE" (for instance -j0) all work, and "--" ends the options. An option with
// more than one value (--size X Y Z) takes the first as getopt_long does and the rest from
// the arguments that follow, whatever they look like (so negative numbers pass).
struct option_def {
    const char *name;  // the long name, without the dashes
    char short_name;   // 0 for none
    unsigned values;   // 0 for a flag
};

// A subcommand's arguments, parsed in order. "--help"/"-h" (name "help") and
// "--quiet"/"-q" (name "quiet", which also calls set_quiet) are known to every command. An
// unknown option, a missing value or a value given to a flag is a usage error that names the
// option as typed. "-" is a positional (standard input or output where the command says so).
class command_line {
public:
    struct option {
        std::string name;                 // the long name
        std::vector<std::string> values;  // as many as the option takes
        const std::string &value() const { return values.at(0); }
    };
    command_line(const std::vector<std::string> &args, std::initializer_list<option_def> defs);
    const std::vector<option> &options() const { return options_; }
    const std::vector<std::string> &positionals() const { return positionals_; }
    bool has(const std::string &name) const;  // any option of that name was given

private:
    std::vector<option> options_;
    std::vector<std::string> positionals_;
};

// A value that is none of the choices: a usage error that lists them, for instance
// "--type: unknown type 'int16' (u8, i8, u16, i16, u32, i32, u64, i64, f32, f64)".
[[noreturn]] void unknown_choice(const std::string &option, const std::string &what,
                                 const std::string &value, const std::vector<std::string> &choices);

// Prints "odq TOOL_VERSION (libodq LIBRARY_VERSION)" for --version.
void print_version();

// ---- Library calls ---------------------------------------------------------------------------

// The tool runs the library in ODQ_FATAL_RETURN mode (main sets it), so that a refused file
// is an exception the tool handles: temporary outputs are removed, --json stays JSON. Call
// after a library call that can fail: throws library_failure with odq_last_error() when the
// call failed, and clears it.
struct library_failure : failure {
    using failure::failure;
};
void check_library();
// Where the library's log lines go: by default stderr as "odq: LEVEL func: message" for
// warnings and worse (FATAL lines are left to the exception above). A command that keeps
// stdout for JSON may collect them instead.
using log_sink = void (*)(void *ctx, int level, const char *func, const char *message);
void set_log_sink(log_sink sink, void *ctx);  // nullptr restores the default
// The log function main gives odq_set_log_fn: each event goes to the current sink.
void forward_log(void *ctx, int level, const char *func, const char *message);

// ---- Quiet and progress ----------------------------------------------------------------------

// -q: no progress display and no summary lines on stderr.
void set_quiet(bool quiet);
bool quiet();

// ---- Files -----------------------------------------------------------------------------------

// An output that appears only when complete. The bytes go to a temporary file in the target's
// folder (named so that it keeps the target's extension, for libraries that choose the
// encoding by name); commit() flushes it, fsyncs it and renames it into place. Without
// commit() (an exception) and on SIGINT, SIGTERM or SIGHUP the temporary file is removed and
// an existing target is untouched. "-" is standard output: written directly when the stream
// is used, copied from the temporary file at commit() when temp_path() was used.
class output_file {
public:
    // stdout_extension: the name ending (".nii.gz") that temp_path() gets for "-", which has
    // none of its own.
    explicit output_file(const std::string &path, const std::string &stdout_extension = "");
    ~output_file();
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;
    FILE *stream();                  // for fwrite or odq_set_io; owned here
    const std::string &temp_path();  // for libraries that write a file by name
    const std::string &path() const { return path_; }
    bool is_stdout() const { return path_ == "-"; }
    // Where the file lands: path(), or the file that a chain of symbolic links names.
    const std::string &target() const;
    // Everything commit() does but the rename: the bytes flushed and synced, write errors
    // thrown. commit() after it only renames.
    void prepare();
    void commit();
    // Two outputs that belong together (a detached header and its data): both prepared, then
    // first renamed into place, then second. When second cannot land, first is put back as it
    // was (the file it replaced, or none), as far as the file system allows: one that can
    // neither swap two names nor make hard links keeps first's new file. Signals wait until both
    // are settled.
    static void commit_both(output_file &first, output_file &second);
    uint64_t size() const { return size_; }  // bytes written, once committed

private:
    void land(bool keep_previous);
    void undo_landing();
    void release_previous();
    struct state;
    std::string path_;
    std::unique_ptr<state> state_;
    uint64_t size_ = 0;
};

// The file an output named path lands in: path itself, or the end of a chain of symbolic
// links (at most 40), each relative to its link's folder, whether that file exists or not.
std::string output_target(const std::string &path);

// Whether two outputs land in one file: their targets (output_target) the same by device and
// inode when both exist, else the same resolved name.
bool same_target(const std::string &a, const std::string &b);

// Refuses (failure) an output that is one of the inputs: the same file by device and inode,
// or the same name when the output does not exist yet. "-" never clashes.
void refuse_overwriting(const std::string &output, const std::vector<std::string> &inputs);

// Refuses (usage_error) a command line that names an input that can be read only once twice:
// "-" twice, or the same pipe or FIFO (by device and inode; "-" included) under two names.
// Looks without opening anything, so that a FIFO never blocks here.
void refuse_repeated_inputs(const std::vector<std::string> &inputs);

// Takes a positional (from command_line::positionals()): the first empty slot of `slots`
// receives it; one positional too many is a usage error.
void take_positional(const std::string &arg, std::initializer_list<std::string *> slots);
uint32_t parse_u32(const std::string &text, const std::string &what);
int64_t parse_int(const std::string &text, const std::string &what, int64_t lo, int64_t hi);
double parse_double(const std::string &text, const std::string &what);
// The -j value of every command: codec threads, 0 (one per core) to 4096.
uint32_t parse_threads(const std::string &text, const std::string &what);

// The tool's reading of the primitive code: bits 0-3 log2 of the component width in bits,
// bits 4-7 the component kind (0 unsigned, 1 signed, 2 float), bits 8-15 the component count.
enum class kind { unsigned_int = 0, signed_int = 1, floating = 2 };

struct primitive_info {
    uint32_t code = 0;
    bool valid = false;  // width 8 to 1024 bits and at least one component
    uint32_t bits = 0;   // width of one component
    uint32_t components = 0;
    uint32_t kind_bits = 0;  // bits 4-7 as stored
    kind k = kind::unsigned_int;
    bool known_kind = false;  // bits 4-7 are 0, 1 or 2
    // A component the tool can compute with: 8 to 64-bit integers, 32 or 64-bit floats.
    bool numeric() const;
    std::string type_name() const;  // "u16", "f32", "i8", or "" when not numeric
};

primitive_info decode_primitive(uint32_t code);
uint32_t make_primitive(kind k, uint32_t bits, uint32_t components);
// "u8" ... "f64"; false for an unknown name.
bool parse_type_name(const std::string &name, kind *k, uint32_t *bits);

// One component at index i of a numeric buffer, as a double.
double component_value(const uint8_t *voxels, uint64_t index, const primitive_info &p);

// A heap block from calloc, whose zero pages cost nothing until touched.
struct free_deleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
using heap_bytes = std::unique_ptr<uint8_t[], free_deleter>;
heap_bytes allocate(uint64_t nbytes, const std::string &what);

// A reader bound to a file the tool opened itself, so that a missing file is our message.
// "-" and other inputs that cannot seek (a pipe, a FIFO) are read into memory first.
class file_bytes;
struct reader {
    odq_instance *inst = nullptr;
    explicit reader(const std::string &path);
    ~reader();  // closes the stream itself; destroy inst only through this
    reader(const reader &) = delete;
    reader &operator=(const reader &) = delete;

private:
    FILE *file = nullptr;
    std::unique_ptr<file_bytes> bytes;  // what an in-memory stream reads
};

// A read-only stream over data[0..size), which must outlive it, that behaves as a file
// would (a seek past the end succeeds and the next read finds nothing), so that the library
// reports a damaged input the same way from a pipe as from a disk.
FILE *open_memory_stream(const uint8_t *data, size_t size);

// What odq_read_info left in an instance.
struct description {
    uint32_t resolution[3] = {0, 0, 0};
    primitive_info primitive;
    uint32_t extra = 0;
    int32_t compression = 0;
    int32_t grid_type = 0;
    int32_t grid_unit = 0;
    float origin[3] = {0, 0, 0};
    uint32_t counts[3] = {0, 0, 0};
    const float *sizes[3] = {nullptr, nullptr, nullptr};
    uint64_t slice_nbytes() const;  // one z slice
    uint64_t voxels_nbytes() const;
};
description describe(odq_instance *inst);

// Reads the voxel bytes of an open reader (odq_read_info already run).
heap_bytes read_voxels(odq_instance *inst, const description &d);
// Reads z slices z_begin .. z_begin + z_count - 1 alone; the caller has checked the range.
heap_bytes read_slab(odq_instance *inst, const description &d, uint32_t z_begin, uint32_t z_count);

// A whole .odq input's bytes, read into memory ("-" is standard input). Never mapped: a file
// that shrinks while it is read is an error, not a SIGBUS. An input that is no regular file (a
// pipe, /dev/zero) is refused as soon as its first 12 bytes are not the signature, and once it
// holds more than any .odq file can (k_max_odq_nbytes), so that it is never read without end.
constexpr uint64_t k_max_odq_nbytes = (uint64_t(4) << 30) + (uint64_t(64) << 20);
class file_bytes {
public:
    explicit file_bytes(const std::string &path);
    ~file_bytes();
    file_bytes(const file_bytes &) = delete;
    file_bytes &operator=(const file_bytes &) = delete;
    const uint8_t *data() const { return data_; }
    size_t size() const { return size_; }

private:
    const uint8_t *data_ = nullptr;
    size_t size_ = 0;
    std::vector<uint8_t> copy_;
};

// Opens path for writing; failure is a failure, not a library report.
FILE *open_output(const std::string &path);
void write_all(FILE *f, const void *data, size_t nbytes, const std::string &path);
void close_output(FILE *f, const std::string &path);

std::string human_bytes(double nbytes);
std::string extension_of(const std::string &path);  // lower case, with the dot

// Shows that long work is under way while stderr is a terminal and the tool is not quiet:
// a percentage and an estimate of the time left once update() or a watched instance
// reported some, a spinner before that; then reports elapsed time and throughput when it
// ends (unless quiet).
class progress {
public:
    explicit progress(const std::string &what);
    ~progress();
    // Work done of total, in any unit; safe from any thread.
    void update(uint64_t done, uint64_t total);
    // Feeds update() from the library's progress reports of inst (odq_set_progress_fn).
    // done() unwatches it; without done() (an exception) the caller must not use inst for
    // a long call after this progress is gone.
    void watch(odq_instance *inst);
    void done(const std::string &verb, uint64_t nbytes, const std::string &detail = "");

private:
    struct spinner;
    void stop_spinner();
    std::chrono::steady_clock::time_point start_;
    std::unique_ptr<spinner> spinner_;
    odq_instance *watched_ = nullptr;
};

}  // namespace odqcli

#endif  // ODQ_CLI_TOOL_H
