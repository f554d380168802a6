// Outputs that appear whole or not at all: a temporary file beside the target, renamed into
// place once complete, and removed on failure or on a signal that ends the tool.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "conventions.h"
#include "tool.h"

namespace odqcli {

namespace {

std::string shown(const std::string &path) {
    return path == "-" ? "standard output" : printable(path);
}

failure io_failure(const char *verb, const std::string &path) {
    std::string why = std::strerror(errno);
    return failure(std::string("cannot ") + verb + " " + shown(path) + ": " + why);
}

// ---- The temporary files a signal must remove ------------------------------------------------

// The signal handler reads this table only: fixed buffers and flags, no allocation, no lock.
// A slot is filled before its flag is set and cleared only after its file is gone or renamed.
constexpr int k_slots = 16;
char g_temp_paths[k_slots][PATH_MAX];
volatile sig_atomic_t g_temp_live[k_slots];

void remove_temps_and_die(int sig) {
    for (int i = 0; i < k_slots; ++i)
        if (g_temp_live[i]) unlink(g_temp_paths[i]);
    // SA_RESETHAND restored the default action: the signal, pending until we return, ends
    // the process so that the exit status shows it.
    raise(sig);
}

void install_handlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        // A signal the caller ignores (nohup) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = remove_temps_and_die;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;
        sigaction(sig, &sa, nullptr);
    }
}

int register_temp(const std::string &path) {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < k_slots; ++i) {
        if (g_temp_live[i]) continue;
        std::memcpy(g_temp_paths[i], path.c_str(), path.size() + 1);
        g_temp_live[i] = 1;
        return i;
    }
    return -1;  // more live outputs than slots: these are simply not removed on a signal
}

void unregister_temp(int slot) {
    if (slot >= 0) g_temp_live[slot] = 0;
}

// Makes the file *name (its XXXXXX replaced) and registers it for the signal handlers, with
// the signals blocked in between so that none can leave it behind; errno tells a failure.
int make_temp(std::string *name, size_t ending, int *slot) {
    install_handlers();
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    int fd = mkostemps(&(*name)[0], int(ending), O_CLOEXEC);
    int saved = errno;
    if (fd >= 0) *slot = register_temp(*name);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return fd;
}

mode_t creation_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// The folder and the name of a path; "" for the folder of a bare name.
void split(const std::string &path, std::string *dir, std::string *base) {
    size_t slash = path.find_last_of('/');
    *dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    *base = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Everything from the first dot of the name that is not a leading one: ".nii.gz" whole.
std::string name_ending(const std::string &base) {
    size_t from = base.find_first_not_of('.');
    size_t dot = from == std::string::npos ? std::string::npos : base.find('.', from);
    return dot == std::string::npos ? "" : base.substr(dot);
}

// A temporary name in dir: head, as much of stem as fits, marker (with its XXXXXX) and
// ending, leaving room for `spare` more characters (the .previous name made from it). An
// ending too long loses its first parts (".v2.nii.gz" becomes ".nii.gz"), since libraries look
// at the last ones only; when not even the last fits, the output cannot be made here.
std::string temp_name(const std::string &dir, const std::string &head, const std::string &stem,
                      const std::string &marker, size_t spare, std::string *ending,
                      const std::string &path) {
    long limit = pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    size_t room = limit > 0 ? size_t(limit) : 255;
    size_t fixed = head.size() + marker.size() + spare;
    while (fixed + ending->size() > room) {
        size_t dot = ending->find('.', 1);
        if (dot == std::string::npos)
            throw failure("cannot write " + shown(path) + ": its name ending '" +
                          printable(*ending) + "' leaves no room for a temporary file's name");
        ending->erase(0, dot);
    }
    size_t keep = std::min(stem.size(), room - fixed - ending->size());
    // Not inside a UTF-8 sequence, so that the name still prints as text.
    while (keep > 0 && keep < stem.size() &&
           (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80)
        --keep;
    return dir + head + stem.substr(0, keep) + marker + *ending;
}

void fsync_folder(const std::string &dir) {
    int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);  // a file system that cannot sync a folder has nothing to lose here
    close(fd);
}

// Standard output through a stream of our own: closing it never closes fd 1, and every byte
// is counted, as a pipe has no size.
struct stdout_cookie {
    int fd;
    uint64_t written = 0;
};

ssize_t cookie_write(void *c, const char *buf, size_t n) {
    auto *cookie = static_cast<stdout_cookie *>(c);
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(cookie->fd, buf + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return done ? ssize_t(done) : -1;
        done += size_t(w);
    }
    cookie->written += done;
    return ssize_t(done);
}

int cookie_close(void *c) {
    auto *cookie = static_cast<stdout_cookie *>(c);
    return close(cookie->fd);
}

}  // namespace

struct output_file::state {
    std::string target;  // where the file lands: the path, or the file a symbolic link names
    std::string dir;
    std::string ending;  // the temporary file's name ending
    std::string temp;
    int fd = -1;
    int slot = -1;
    FILE *stream = nullptr;
    bool temp_mode = false;  // temp_path() was handed out
    bool committed = false;
    bool prepared = false;  // flushed and synced: only the rename is left
    std::string previous;   // a second name of the file a landing replaced, until released
    bool created = false;   // the landing made the target: undoing it removes the target
    // Standard output or a target that is no regular file (/dev/null, a FIFO): written in
    // place, as it cannot be replaced by a rename.
    bool direct = false;
    int direct_fd = -1;
    stdout_cookie cookie{-1};
};

std::string output_target(const std::string &path) {
    if (path == "-") return path;
    // The kernel's own bound on a chain of links.
    std::string at = path;
    for (int hops = 0; hops <= 40; ++hops) {
        struct stat lst;
        if (lstat(at.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return at;
        std::vector<char> buf(size_t(lst.st_size > 0 ? lst.st_size : PATH_MAX) + 1);
        ssize_t n = readlink(at.c_str(), buf.data(), buf.size());
        if (n < 0 || size_t(n) >= buf.size()) return at;  // changed meanwhile: as it stands
        std::string link(buf.data(), size_t(n));
        if (link.empty()) return at;
        std::string dir, base;
        split(at, &dir, &base);
        at = link[0] == '/' ? link : dir + link;
    }
    errno = ELOOP;
    throw io_failure("write", path);
}

output_file::output_file(const std::string &path, const std::string &stdout_extension)
    : path_(path), state_(new state) {
    state &s = *state_;
    if (path.empty()) throw failure("empty output name");
    // Writing through a symbolic link replaces or creates the file it names, not the link.
    s.target = output_target(path);
    std::string base;
    split(s.target, &s.dir, &base);
    if (base.empty()) throw failure("cannot write " + printable(path) + ": it is a directory");
    struct stat st;
    bool exists = !is_stdout() && stat(s.target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode))
        throw failure("cannot write " + printable(path) + ": it is a directory");
    if (is_stdout() || (exists && !S_ISREG(st.st_mode))) {
        s.direct = true;
        s.direct_fd = is_stdout() ? dup(1) : open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (s.direct_fd < 0) throw io_failure("write", path);
        s.ending = is_stdout() ? stdout_extension : name_ending(base);
        const char *tmp = std::getenv("TMPDIR");
        s.dir = tmp && *tmp ? std::string(tmp) + "/" : "/tmp/";
        return;
    }
    // A file the user may not write stays so, as with a plain fopen, though a rename could
    // replace it.
    if (exists && access(s.target.c_str(), W_OK) != 0) throw io_failure("write", path);
    s.ending = name_ending(base);
    std::string stem = base.substr(0, base.size() - s.ending.size());
    // Hidden, marked as partial, and ending as the target does.
    std::string name = temp_name(s.dir, ".", stem, ".odq-partial.XXXXXX", std::strlen(".previous"),
                                 &s.ending, path);
    s.fd = make_temp(&name, s.ending.size(), &s.slot);
    if (s.fd < 0) throw io_failure("write", path);
    s.temp = name;
    // What a plain fopen would have made: the owner, group and permissions of the file it
    // replaces (a user who may not give a file away keeps it), else the umask's mode.
    if (exists && fchown(s.fd, st.st_uid, st.st_gid) != 0 && errno == EPERM) {
        int kept = fchown(s.fd, uid_t(-1), st.st_gid);  // the group alone, if the user is in it
        (void)kept;
    }
    fchmod(s.fd, exists ? st.st_mode & 07777 : creation_mode());
}

output_file::~output_file() {
    state &s = *state_;
    if (s.stream) std::fclose(s.stream);
    if (s.fd >= 0) close(s.fd);
    if (s.direct_fd >= 0) close(s.direct_fd);
    if (!s.temp.empty() && !s.committed) unlink(s.temp.c_str());
    if (!s.previous.empty()) unlink(s.previous.c_str());
    unregister_temp(s.slot);
}

FILE *output_file::stream() {
    state &s = *state_;
    if (s.stream) return s.stream;
    if (s.direct) {
        if (s.temp_mode) throw std::logic_error("output_file: stream() after temp_path()");
        cookie_io_functions_t io = {nullptr, cookie_write, nullptr, cookie_close};
        s.cookie.fd = s.direct_fd;
        s.stream = fopencookie(&s.cookie, "wb", io);
        if (!s.stream) throw io_failure("write", path_);
        s.direct_fd = -1;  // the stream closes it
        return s.stream;
    }
    s.stream = fdopen(s.fd, "wb");
    if (!s.stream) throw io_failure("write", path_);
    s.fd = -1;  // the stream owns it now
    return s.stream;
}

const std::string &output_file::temp_path() {
    state &s = *state_;
    if (s.direct && s.temp.empty()) {
        if (s.stream) throw std::logic_error("output_file: temp_path() after stream()");
        std::string name = temp_name(s.dir, "", "", ".odq-stdout.XXXXXX", 0, &s.ending, path_);
        s.fd = make_temp(&name, s.ending.size(), &s.slot);
        if (s.fd < 0)
            throw failure("cannot make a temporary file in " + printable(s.dir) + ": " +
                          std::strerror(errno));
        s.temp = name;
    }
    s.temp_mode = true;
    return s.temp;
}

namespace {
// Copies a finished temporary file to a direct output.
uint64_t copy_out(const std::string &temp, int out, const std::string &path) {
    int in = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw io_failure("read", temp);
    char buf[65536];
    uint64_t total = 0;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failure f = io_failure("read", temp);
            close(in);
            throw f;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                failure f = io_failure("write", path);
                close(in);
                throw f;
            }
            done += w;
        }
        total += uint64_t(n);
    }
    close(in);
    return total;
}
}  // namespace

void output_file::prepare() {
    state &s = *state_;
    if (s.committed || s.prepared) return;
    if (s.stream) {
        FILE *f = s.stream;
        s.stream = nullptr;
        bool bad = std::fflush(f) != 0 || std::ferror(f);
        int saved = errno;
        if (!bad && !s.direct && fsync(fileno(f)) != 0) bad = true, saved = errno;
        if (std::fclose(f) != 0 && !bad) bad = true, saved = errno;
        errno = saved;
        if (bad) throw io_failure("write", path_);
        if (s.direct) {  // written in place already: nothing is left to do
            size_ = s.cookie.written;
            s.committed = true;
            return;
        }
    }
    if (s.temp.empty()) {  // a direct output that nobody wrote to
        s.committed = true;
        return;
    }
    if (s.fd >= 0) {
        close(s.fd);
        s.fd = -1;
    }
    if (s.temp_mode) {
        // The writer opened the file by name, perhaps as a new one: sync what the name holds.
        int fd = open(s.temp.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw io_failure("write", path_);
        bool bad = fsync(fd) != 0 && errno != EINVAL;
        int saved = errno;
        close(fd);
        errno = saved;
        if (bad) throw io_failure("write", path_);
    }
    s.prepared = true;
}

void output_file::commit() {
    prepare();
    if (!state_->committed) land(false);
}

void output_file::land(bool keep_previous) {
    state &s = *state_;
    if (s.direct) {
        size_ = copy_out(s.temp, s.direct_fd, path_);
        int closed = close(s.direct_fd);
        s.direct_fd = -1;
        if (closed != 0) throw io_failure("write", path_);
        unlink(s.temp.c_str());
        unregister_temp(s.slot);
        s.slot = -1;
        s.committed = true;
        return;
    }
    struct stat st;
    size_ = stat(s.temp.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
    if (keep_previous) {
        // The new file swapped in, the one it replaces kept under the temporary name, so that
        // undo_landing() can put it back. The kernel checks both names before either moves
        // (a sticky folder included): a refused swap leaves nothing but our own file.
        if (renameat2(AT_FDCWD, s.temp.c_str(), AT_FDCWD, s.target.c_str(), RENAME_EXCHANGE) == 0) {
            s.previous = s.temp;
            s.committed = true;
            unregister_temp(s.slot);
            s.slot = -1;
            fsync_folder(s.dir);
            return;
        }
        if (errno == ENOENT) {
            s.created = true;
        } else if (errno == EINVAL || errno == ENOSYS) {
            // A file system that cannot swap: a second name for the file about to be
            // replaced; without hard links there is none.
            std::string previous = s.temp + ".previous";
            if (link(s.target.c_str(), previous.c_str()) == 0)
                s.previous = previous;
            else
                s.created = errno == ENOENT;
        } else {
            throw io_failure("write", path_);
        }
    }
    if (rename(s.temp.c_str(), s.target.c_str()) != 0) {
        failure f = io_failure("write", path_);
        release_previous();
        s.created = false;
        throw f;
    }
    s.committed = true;
    unregister_temp(s.slot);
    s.slot = -1;
    fsync_folder(s.dir);
}

void output_file::undo_landing() {
    state &s = *state_;
    if (!s.committed || s.direct) return;
    if (!s.previous.empty()) {
        // Should the old file not go back, its second name stays: better found than lost.
        rename(s.previous.c_str(), s.target.c_str());
        s.previous.clear();
    } else if (s.created) {
        unlink(s.target.c_str());
    }
    s.created = false;
    fsync_folder(s.dir);
}

void output_file::release_previous() {
    state &s = *state_;
    if (!s.previous.empty()) unlink(s.previous.c_str());
    s.previous.clear();
}

void output_file::commit_both(output_file &first, output_file &second) {
    first.prepare();
    second.prepare();
    // Held off until both names are in place or the first is back as it was, so that a
    // signal never leaves one without the other.
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    struct unblock {
        sigset_t old;
        ~unblock() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
    } guard{old};
    if (!first.state_->committed) first.land(true);
    if (!second.state_->committed) {
        try {
            second.land(false);
        } catch (...) {
            first.undo_landing();
            throw;
        }
    }
    first.release_previous();
}

const std::string &output_file::target() const { return state_->target; }

// ---- Outputs that are inputs ------------------------------------------------------------------

namespace {
// The absolute name a path would have: its folder resolved, its last part as given.
std::string normalised(const std::string &path) {
    std::string dir, base;
    split(path, &dir, &base);
    char resolved[PATH_MAX];
    if (!realpath(dir.empty() ? "." : dir.c_str(), resolved)) return path;
    return std::string(resolved) + "/" + base;
}
}  // namespace

bool same_target(const std::string &a, const std::string &b) {
    std::string ta = output_target(a), tb = output_target(b);
    struct stat sa, sb;
    if (stat(ta.c_str(), &sa) == 0 && stat(tb.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return normalised(ta) == normalised(tb);
}

void refuse_overwriting(const std::string &output, const std::vector<std::string> &inputs) {
    if (output == "-") return;
    struct stat out;
    bool exists = stat(output.c_str(), &out) == 0;
    std::string out_name = exists ? "" : normalised(output);
    for (const std::string &input : inputs) {
        if (input == "-") continue;
        struct stat in;
        bool clash = false;
        if (exists)
            clash =
                stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
        else
            clash = normalised(input) == out_name;
        if (clash) throw failure(printable(output) + " is also an input: give another output name");
    }
}

}  // namespace odqcli
