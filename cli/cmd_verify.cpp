// odq verify: the tool's own chunk walk first, printed in full, then a decode by the
// library in a child process, so a file the library refuses still gets a verdict.
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "chunk_walk.h"
#include "tool.h"

namespace odqcli {

namespace {

const char k_help[] =
    "usage: odq verify FILE [-j N]\n"
    "\n"
    "Walks every chunk of FILE with a reader of its own and prints a table (offset, code,\n"
    "payload size, crc OK or BAD) followed by every problem found: a wrong signature, a\n"
    "chunk that runs past the end, a crc mismatch, a format or grid chunk too short or with\n"
    "an unknown version, type or compression, missing chunks. Then the library decodes the\n"
    "whole file, voxels included, in a child process; its report, if any, is printed as it\n"
    "comes. The last line is the verdict.\n"
    "\n"
    "  -j N   decoder threads, 0 = one per core (default 0)\n"
    "\n"
    "Exit status 0 only when the walk found no problem and the decode succeeded; 1 otherwise.\n";

constexpr size_t k_max_listed_problems = 100;

enum class decode_result { ok, failed, crashed };

decode_result decode_in_child(const std::string &path, uint32_t threads, uint64_t *voxels_nbytes,
                              int *detail) {
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        int status = 0;
        try {
            reader r(path);
            odq_set_threads(r.inst, threads);
            odq_read_odq(r.inst);
            std::printf("decode         OK, %" PRIu64 " voxel bytes\n",
                        describe(r.inst).voxels_nbytes());
        } catch (const std::exception &e) {
            std::printf("decode         %s\n", e.what());
            status = 1;
        }
        std::fflush(stdout);
        std::exit(status);
    }
    if (pid < 0) {
        // Without a child the library's report ends this process, after the table.
        std::printf("decode         (no child process: %s; decoding here)\n", std::strerror(errno));
        std::fflush(stdout);
        reader r(path);
        odq_set_threads(r.inst, threads);
        odq_read_odq(r.inst);
        *voxels_nbytes = describe(r.inst).voxels_nbytes();
        return decode_result::ok;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw failure(std::string("waitpid: ") + std::strerror(errno));
    }
    if (WIFSIGNALED(status)) {
        *detail = WTERMSIG(status);
        return decode_result::crashed;
    }
    *detail = WEXITSTATUS(status);
    return *detail == 0 ? decode_result::ok : decode_result::failed;
}

}  // namespace

int cmd_verify(const std::vector<std::string> &args) {
    std::string path;
    uint32_t threads = 0;
    for (arg_cursor a(args); !a.done();) {
        const std::string &arg = a.next();
        if (is_help(arg)) {
            std::fputs(k_help, stdout);
            return 0;
        } else if (arg == "-j") {
            threads = parse_threads(a.value(arg), arg);
        } else {
            take_positional(arg, {&path});
        }
    }
    if (path.empty()) throw usage_error("FILE: missing");

    walk_report walk;
    {
        file_bytes bytes(path);
        walk = walk_chunks(bytes.data(), bytes.size());
    }
    std::printf("%-12s %-6s %-12s %s\n", "offset", "code", "size", "crc");
    if (walk.file_size >= 12)
        std::printf("%-12d %-6s %-12d %s\n", 0, "(sig)", 12, walk.signature_ok ? "OK" : "BAD");
    for (const chunk_record &c : walk.chunks) {
        const char *crc = !c.complete ? "CUT" : c.crc_ok() ? "OK" : "BAD";
        std::printf("%-12" PRIu64 " %-6s %-12u %s\n", c.offset, c.code_text().c_str(), c.size, crc);
    }
    if (walk.chunk_count > walk.chunks.size())
        std::printf("... %" PRIu64 " more chunks not listed\n",
                    walk.chunk_count - walk.chunks.size());
    for (const std::string &n : walk.notes) std::printf("note: %s\n", n.c_str());
    for (size_t i = 0; i < walk.problems.size() && i < k_max_listed_problems; ++i)
        std::printf("problem: %s\n", walk.problems[i].c_str());
    if (walk.problems.size() > k_max_listed_problems)
        std::printf("... %zu more problems\n", walk.problems.size() - k_max_listed_problems);

    uint64_t voxels_nbytes = 0;
    int detail = 0;
    decode_result decoded = decode_in_child(path, threads, &voxels_nbytes, &detail);
    if (decoded == decode_result::failed)
        std::printf("decode         FAILED (exit status %d)\n", detail);
    else if (decoded == decode_result::crashed)
        std::printf("decode         CRASHED (signal %d, %s)\n", detail, strsignal(detail));

    bool sound = walk.sound() && decoded == decode_result::ok;
    size_t count = walk.problems.size() + (decoded == decode_result::ok ? 0 : 1);
    if (sound)
        std::printf("verdict        OK\n");
    else
        std::printf("verdict        BAD (%zu problem%s)\n", count, count == 1 ? "" : "s");
    return sound ? 0 : 1;
}

}  // namespace odqcli
