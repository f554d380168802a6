// odq: describe, check, create, extract, slice, convert, summarise, view and compare volume
// files.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

#include "conventions.h"
#include "tool.h"

namespace {

const char k_usage[] =
    "usage: odq COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  info     print what a volume file describes (--json for JSON)\n"
    "  verify   check every chunk and decode the voxels\n"
    "  create   write a volume file from raw voxels or a synthetic phantom\n"
    "  extract  write the raw voxel bytes of a volume file\n"
    "  slice    write one slice of a scalar volume as a grey-scale PNG\n"
    "  convert  convert between .odq, NRRD (.nrrd, .nhdr), NIfTI (.nii, .nii.gz) and VTK\n"
    "           (.vti, .vtr), geometry kept (docs/conventions.md)\n"
    "  stats    per component: min, max, mean, std, percentiles and a histogram\n"
    "  view     write the three orthogonal slices and a projection as one PNG\n"
    "  diff     compare two volumes: description field by field, voxels exactly or within\n"
    "           a tolerance (status 1 when they differ)\n"
    "\n"
    "'odq COMMAND --help' describes each command; 'odq --version' prints the versions.\n"
    "Every command takes -q (no progress or summary lines); '-' names standard input or\n"
    "output where a command reads or writes a file. Outputs appear only when complete.\n"
    "Exit status: 0 success, 1 bad file or failed work, 2 bad command line (diff: 0\n"
    "equal, 1 different, 2 bad command line or unreadable input).\n";

struct command {
    const char *name;
    int (*run)(const std::vector<std::string> &);
};

const command k_commands[] = {
    {"info", odqcli::cmd_info},     {"verify", odqcli::cmd_verify},
    {"create", odqcli::cmd_create}, {"extract", odqcli::cmd_extract},
    {"slice", odqcli::cmd_slice},   {"convert", odqcli::cmd_convert},
    {"stats", odqcli::cmd_stats},   {"view", odqcli::cmd_view},
    {"diff", odqcli::cmd_diff},
};

// Output already sent to a closed pipe or a full disk must not pass for success. diff's 1
// means "they differ", so its trouble is 2, whatever the comparison found.
int finish(int status, const char *command = "") {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "odq: cannot write to standard output: %s\n", std::strerror(errno));
        if (std::strcmp(command, "diff") == 0) return 2;
        return status ? status : 1;
    }
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    // A closed pipe turns into a write error, reported like any other, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    // A refused file is an exception here, so that outputs are cleaned up and JSON stays
    // JSON; the library's log lines go through the tool's sink.
    odq_set_fatal_mode(ODQ_FATAL_RETURN);
    odq_set_log_fn(odqcli::forward_log, nullptr);
    if (argc < 2) {
        std::fputs(k_usage, stderr);
        return 2;
    }
    std::string name = argv[1];
    if (name == "--help" || name == "-h") {
        std::fputs(k_usage, stdout);
        return finish(0);
    }
    if (name == "--version" || name == "-V") {
        odqcli::print_version();
        return finish(0);
    }
    for (const command &c : k_commands) {
        if (name != c.name) continue;
        std::vector<std::string> args(argv + 2, argv + argc);
        try {
            return finish(c.run(args), c.name);
        } catch (const odqcli::usage_error &e) {
            std::fprintf(stderr, "odq %s: %s (see 'odq %s --help')\n", c.name, e.what(), c.name);
            return 2;
        } catch (const odqcli::failure &e) {
            std::fflush(stdout);
            std::fprintf(stderr, "odq %s: %s\n", c.name, e.what());
            return 1;
        } catch (const std::bad_alloc &) {
            std::fflush(stdout);
            std::fprintf(stderr, "odq %s: out of memory\n", c.name);
            return 1;
        } catch (const std::exception &e) {
            std::fflush(stdout);
            std::fprintf(stderr, "odq %s: %s\n", c.name, e.what());
            return 1;
        }
    }
    std::fprintf(stderr, "odq: unknown command '%s' (see 'odq --help')\n",
                 odqcli::printable(name).c_str());
    return 2;
}
