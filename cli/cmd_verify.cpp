// odq verify: the tool's own chunk walk first, printed in full, then a decode by the library
// in a child process, so that even a crash of the decoder leaves a verdict. Each input is
// read once and the child decodes the very bytes the walk saw: a pipe is no different.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "chunk_walk.h"
#include "report.h"
#include "tool.h"

namespace odqcli {

namespace {

// Checks each input in two independent ways and joins the results into one verdict. The file is
// read into memory, walked chunk by chunk and, in text mode, its table is printed; then a forked
// child decodes the same bytes and answers through a pipe. The parent reads that pipe to its end,
// collects the child's exit status and builds a decode_outcome from both. The walk's problems and
// the decode's result are counted together by problem_count, which drives the printed verdict as
// well as the exit status. An input that fails does not stop the ones after it.
const char k_help[] =
    "usage: odq verify [-j N] [--json] FILE...\n"
    "\n"
    "Reads each FILE once (\"-\" is standard input; a pipe or a FIFO works as well) and walks\n"
    "every chunk with a reader of its own, printing a table (offset, code, payload size, crc\n"
    "OK, BAD or CUT) followed by every note and problem found: a wrong signature, a chunk\n"
    "that runs past the end, a crc mismatch, a format or grid chunk too short or with an\n"
    "unknown version, type or compression, missing chunks. Then the library decodes the same\n"
    "bytes, voxels included, in a child process: 'decode OK' with the voxel bytes, or 'decode\n"
    "FAILED' with the library's report (\"function: message\"), or 'decode CRASHED' with the\n"
    "signal. The last line is the verdict. Several files give one block each, separated by a\n"
    "blank line; each block starts with its 'file' line. A pipe whose first 12 bytes are not\n"
    "the signature is refused at once, unread, and so is a pipe named twice.\n"
    "\n"
    "  -j N, --threads N  decoder threads, 0 = one per core (default 0)\n"
    "  --json             one JSON object per file, one a line (JSON Lines), and\n"
    "                     nothing else on standard output: \"file\", \"file_size\",\n"
    "                     \"signature_ok\", \"chunks\" (each with \"offset\", \"code\",\n"
    "                     \"size\" and \"crc\": \"OK\", \"BAD\" or \"CUT\"),\n"
    "                     \"chunk_count\", \"notes\", \"problems\", \"decode\" ({\"ok\":\n"
    "                     true, \"voxels_size\": N}, or \"ok\": false with \"error\",\n"
    "                     and \"signal\" after a crash), \"warnings\" (the library's\n"
    "                     recoverable reports), \"verdict\" (\"OK\" or \"BAD\"). A file\n"
    "                     that cannot be read gives {\"file\": NAME, \"error\": REPORT,\n"
    "                     \"warnings\": []}.\n"
    "  -q, --quiet        no progress display and no summary line on standard error\n"
    "\n"
    "A file that cannot be read is named on standard error, and the others are still\n"
    "verified. Exit status 0 only when every file was read, its walk found no problem and its\n"
    "decode succeeded; 1 otherwise; 2 for a bad command line.\n";

// Caps the text table alone; the JSON output lists the problems in full, and the verdict counts
// them all.
constexpr size_t k_max_listed_problems = 100;

struct decode_outcome {
    // Starts as failed, so an outcome that nobody completes cannot pass for a good decode.
    enum { ok, failed, crashed } result = failed;
    // Printed for a decode that succeeded; it may also be set when the child answered O and then
    // failed.
    uint64_t voxels_nbytes = 0;
    std::string error;  // the library's report, or why there is none
    int signal = 0;
    std::vector<std::string> warnings;  // when collected
};

// Returns the size of the decoded voxels in bytes. It has no return value for failure: errors
// leave as exceptions, which decode_here turns into an outcome.
uint64_t decode(const file_bytes &bytes, const std::string &path, uint32_t threads) {
    memory_reader r(bytes.data(), bytes.size());
    odq_set_threads(r.inst, threads);
    check_library();
    // Declared after the reader and so destroyed before it, while the instance it watches still
    // exists.
    progress shown("decoding " + (path == "-" ? std::string("standard input") : printable(path)));
    shown.watch(r.inst);
    odq_read_odq(r.inst);
    check_library();
    uint64_t nbytes = describe(r.inst).voxels_nbytes();
    shown.done("decoded", nbytes);
    return nbytes;
}

// Runs in the child, or in this process when no pipe or child could be made. Exceptions derived
// from std::exception end here as an error text.
decode_outcome decode_here(const file_bytes &bytes, const std::string &path, uint32_t threads,
                           warning_log &log) {
    decode_outcome out;
    try {
        out.voxels_nbytes = decode(bytes, path, threads);
        out.result = decode_outcome::ok;
    } catch (const std::bad_alloc &) {
        out.error = "out of memory";
    } catch (const std::exception &e) {
        out.error = e.what();
    }
    // Taken after success and failure alike, so the warnings that came before an error are kept.
    out.warnings = log.take();
    return out;
}

// The child's answer on its pipe: records of a kind byte and a text, each ended by a NUL
// (no report holds one): W a warning, then O and the voxel bytes or E and the report.
void send(int fd, char kind, const std::string &text) {
    // For example O with 4096 makes six bytes: the kind, four digits and the closing NUL.
    std::string record = kind + text + '\0';
    // A pipe may accept part of a record, so the loop goes on from the first byte not yet written.
    for (size_t at = 0; at < record.size();) {
        ssize_t n = write(fd, record.data() + at, record.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the parent is gone; its verdict does not need us
        at += size_t(n);
    }
}

decode_outcome decode_in_child(const file_bytes &bytes, const std::string &path, uint32_t threads,
                               warning_log &log) {
    int fds[2];
    if (pipe(fds) != 0) return decode_here(bytes, path, threads, log);
    // Text still buffered here would be copied into the child by fork and printed a second time
    // when the child flushes its streams.
    std::fflush(stdout);
    std::fflush(stderr);
    // Asked before the fork, so that the child has a value to compare its parent with.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return decode_here(bytes, path, threads, log);
    }
    if (pid == 0) {
        // A verify that is killed takes its decoder along; a parent gone before the request
        // took effect is seen by the pid check.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        // If the child kept its own read end, the pipe would still have a reader after the parent
        // had gone, and a write to a full pipe could block for good.
        close(fds[0]);
        {
            // The block closes before std::exit, which does not destroy local objects, so the
            // outcome is released first. Warnings are sent after the decode has returned; a crash
            // inside the decoder therefore leaves the pipe empty.
            decode_outcome out = decode_here(bytes, path, threads, log);
            for (const std::string &w : out.warnings) send(fds[1], 'W', w);
            if (out.result == decode_outcome::ok)
                send(fds[1], 'O', std::to_string(out.voxels_nbytes));
            else
                send(fds[1], 'E', out.error);
            close(fds[1]);
        }
        std::fflush(stdout);
        std::fflush(stderr);
        // Unlike _exit, this runs the exit handlers, and one of them may still change the exit
        // status that the parent checks.
        std::exit(0);
    }
    // The parent has to drop its write end, or the read below would never see the end of the pipe,
    // even after the child has exited.
    close(fds[1]);
    std::string answer;
    char buf[4096];
    // The pipe is drained before waitpid. In the other order, a child with more to say than the
    // pipe holds would block in write while the parent waited for it to exit.
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buf, size_t(n));
    }
    close(fds[0]);
    int status = 0;
    // Also reaps the child, so that a run over many files leaves no zombies behind.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw failure(std::string("waitpid: ") + std::strerror(errno));
    }

    decode_outcome out;
    bool answered = false, decoded = false;
    for (size_t at = 0; at < answer.size();) {
        // Here at stands on the kind byte and end on the NUL. For O4096 these are 0 and 5: the
        // text is the 4 characters from 1, and the next record starts at 6.
        size_t end = answer.find('\0', at);
        if (end == std::string::npos) break;  // a record cut short by a crash
        std::string text = answer.substr(at + 1, end - at - 1);
        if (answer[at] == 'W') {
            out.warnings.push_back(text);
        } else if (answer[at] == 'O') {
            answered = decoded = true;
            out.voxels_nbytes = std::strtoull(text.c_str(), nullptr, 10);
        } else if (answer[at] == 'E') {
            answered = true;
            out.error = text;
        }
        at = end + 1;
    }
    // The exit status outranks the answer: a child killed after it sent O still counts as crashed.
    if (WIFSIGNALED(status)) {
        out.result = decode_outcome::crashed;
        out.signal = WTERMSIG(status);
        // On Linux, signal 11 reads: killed by signal 11 (Segmentation fault).
        out.error =
            "killed by signal " + std::to_string(out.signal) + " (" + strsignal(out.signal) + ")";
    } else if (WEXITSTATUS(status) != 0 || !answered) {
        // A child that answered OK but then failed (a leak check, say) does not pass either.
        out.result = decode_outcome::failed;
        out.error = "exit status " + std::to_string(WEXITSTATUS(status)) +
                    (out.error.empty() ? "" : ", " + out.error);
    } else {
        // The child exits with 0 after a reported failure as well, so the record and not the
        // status tells the two apart.
        out.result = decoded ? decode_outcome::ok : decode_outcome::failed;
    }
    return out;
}

const char *crc_text(const chunk_record &c) {
    // Completeness is tested first, so crc_ok is not asked about a chunk whose bytes are cut off.
    return !c.complete ? "CUT" : c.crc_ok() ? "OK" : "BAD";
}

// A failed or crashed decode counts as one problem more: two from the walk and a crash make three.
// Both printers and the exit status use this sum, so they cannot disagree.
size_t problem_count(const walk_report &walk, const decode_outcome &d) {
    return walk.problems.size() + (d.result == decode_outcome::ok ? 0 : 1);
}

void print_table(const std::string &path, const walk_report &walk) {
    std::printf("file           %s\n", printable(path).c_str());
    std::printf("%-12s %-6s %-12s %s\n", "offset", "code", "size", "crc");
    // A file under 12 bytes has no full signature to judge, so it gets no row for one.
    if (walk.file_size >= 12)
        std::printf("%-12d %-6s %-12d %s\n", 0, "(sig)", 12, walk.signature_ok ? "OK" : "BAD");
    for (const chunk_record &c : walk.chunks)
        std::printf("%-12" PRIu64 " %-6s %-12u %s\n", c.offset, c.code_text().c_str(), c.size,
                    crc_text(c));
    // The walk counts chunks apart from the list it keeps, so the list can be shorter than the
    // count.
    if (walk.chunk_count > walk.chunks.size())
        std::printf("... %" PRIu64 " more chunks not listed\n",
                    walk.chunk_count - walk.chunks.size());
    for (const std::string &n : walk.notes) std::printf("note: %s\n", n.c_str());
    for (size_t i = 0; i < walk.problems.size() && i < k_max_listed_problems; ++i)
        std::printf("problem: %s\n", walk.problems[i].c_str());
    if (walk.problems.size() > k_max_listed_problems)
        std::printf("... %zu more problems\n", walk.problems.size() - k_max_listed_problems);
}

void print_verdict(const walk_report &walk, const decode_outcome &d) {
    if (d.result == decode_outcome::ok)
        std::printf("decode         OK, %" PRIu64 " voxel bytes\n", d.voxels_nbytes);
    else if (d.result == decode_outcome::crashed)
        std::printf("decode         CRASHED (signal %d, %s)\n", d.signal, strsignal(d.signal));
    else
        std::printf("decode         FAILED: %s\n", printable(d.error).c_str());
    size_t count = problem_count(walk, d);
    if (count == 0)
        std::printf("verdict        OK\n");
    else
        std::printf("verdict        BAD (%zu problem%s)\n", count, count == 1 ? "" : "s");
}

void print_json(const std::string &path, const walk_report &walk, const decode_outcome &d) {
    std::string o = "{" + json_member_bytes("file", path);
    o += ",\"file_size\":" + std::to_string(walk.file_size);
    o += std::string(",\"signature_ok\":") + (walk.signature_ok ? "true" : "false");
    o += ",\"chunks\":[";
    for (size_t i = 0; i < walk.chunks.size(); ++i) {
        const chunk_record &c = walk.chunks[i];
        o += std::string(i ? "," : "") + "{\"offset\":" + std::to_string(c.offset) +
             ",\"code\":" + json_string(c.code_text()) + ",\"size\":" + std::to_string(c.size) +
             ",\"crc\":\"" + crc_text(c) + "\"}";
    }
    o += "],\"chunk_count\":" + std::to_string(walk.chunk_count);
    o += ",\"notes\":" + json_strings(walk.notes, true);
    o += ",\"problems\":" + json_strings(walk.problems, true);
    if (d.result == decode_outcome::ok)
        o += ",\"decode\":{\"ok\":true,\"voxels_size\":" + std::to_string(d.voxels_nbytes) + "}";
    else
        o += ",\"decode\":{\"ok\":false,\"error\":" + json_string(d.error) +
             (d.result == decode_outcome::crashed ? ",\"signal\":" + std::to_string(d.signal)
                                                  : std::string()) +
             "}";
    o += ",\"warnings\":" + json_strings(d.warnings, true);
    o += std::string(",\"verdict\":\"") + (problem_count(walk, d) ? "BAD" : "OK") + "\"}";
    // The whole object goes out as a single line, as JSON Lines requires.
    std::printf("%s\n", o.c_str());
}

}  // namespace

int cmd_verify(const std::vector<std::string> &args) {
    command_line cl(args, {{"threads", 'j', 1}, {"json", 0, 0}});
    uint32_t threads = 0;
    for (const command_line::option &o : cl.options()) {
        if (o.name == "help") {
            std::fputs(k_help, stdout);
            return 0;
        }
        if (o.name == "threads") threads = parse_threads(o.value(), "-j");
    }
    bool json = cl.has("json");
    const std::vector<std::string> &paths = cl.positionals();
    if (paths.empty()) throw usage_error("FILE: missing");
    // Comes before the loop, so a repeated input is refused before the first one is read.
    refuse_repeated_inputs(paths);

    // With --json the library's reports join each file's object: stdout holds JSON alone.
    warning_log log(json);
    int status = 0;
    // Cleared once a table is out, not once a file is tried: an unreadable first file prints no
    // block, so the second one gets no blank line above it.
    bool first = true;
    for (const std::string &path : paths) {
        std::string error;
        try {
            // Lives through the walk and the fork; the child sees the same memory and does not
            // read the input again.
            file_bytes bytes(path);
            walk_report walk = walk_chunks(bytes.data(), bytes.size());
            if (!json) {
                std::printf("%s", first ? "" : "\n");
                print_table(path, walk);
            }
            first = false;
            decode_outcome d = decode_in_child(bytes, path, threads, log);
            if (json)
                print_json(path, walk, d);
            else
                print_verdict(walk, d);
            if (problem_count(walk, d)) status = 1;
            // Skips the error report below, which both catch blocks fall through to.
            continue;
        } catch (const failure &e) {
            error = e.what();  // names the file
        } catch (const std::bad_alloc &) {
            error = printable(path) + ": out of memory";
        }
        status = 1;
        if (json) {
            // Taking the log here puts the warnings in the object of the file they came from.
            std::printf("%s\n", json_error(path, error, log.take()).c_str());
        } else {
            // Keeps the order of tables and errors when both streams go to the same place.
            std::fflush(stdout);
            std::fprintf(stderr, "odq verify: %s\n", error.c_str());
        }
    }
    return status;
}

}  // namespace odqcli
