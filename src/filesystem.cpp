// Directory helpers: the parent of a path and the creation of every missing directory.
#include "odq.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int k_chain_max = 80;

// Parent length of path[0..n): the characters before the run of separators that ends at
// the last separator found at or before position i.
size_t parent_length(const char *path, ptrdiff_t i, char sep) {
    for (ptrdiff_t j = i; j >= 0; --j) {
        if (path[j] != sep) continue;
        ptrdiff_t k = j;
        while (k > 0 && path[k - 1] == sep) --k;
        return size_t(k);
    }
    return 0;
}

}  // namespace

bool create_directory(const char *path) {
    if (mkdir(path, 0777) == 0 || errno == EEXIST) return true;
    log_event(LOG_ERROR, "create_directory", "%s", std::strerror(errno));
    return false;
}

void parent_path(char *dst, const char *path) {
    ptrdiff_t n = ptrdiff_t(std::strlen(path));
    // An empty path has no parent, like any path without a separator.
    ptrdiff_t i = n - 1;
    if (n > 0 && path[n - 1] == '/') i = n - 2;
    size_t k = 0;
    if (i >= 0) {
        k = parent_length(path, i, '/');
        // A slash run at the very start is no usable separator: try backslashes instead.
        if (k == 0) k = parent_length(path, i, '\\');
    }
    std::memcpy(dst, path, k);
    dst[k] = '\0';
}

bool create_directories(const char *path) {
    size_t len = std::strlen(path);
    char *chain[k_chain_max];
    int count = 0;
    chain[count] = static_cast<char *>(std::malloc(len + 1));
    if (!chain[count]) {
        log_event(LOG_ERROR, "create_directories", "%s", std::strerror(ENOMEM));
        return false;
    }
    std::memcpy(chain[count++], path, len + 1);
    while (count < k_chain_max) {
        char *parent = static_cast<char *>(std::malloc(len + 1));
        if (!parent) break;  // the walk starts lower; a missing ancestor then fails there
        parent_path(parent, chain[count - 1]);
        if (parent[0] == '\0') {
            std::free(parent);
            break;
        }
        chain[count++] = parent;
    }
    for (int i = count - 1; i >= 0; --i) {
        int rc = mkdir(chain[i], 0777);
        int err = errno;
        std::free(chain[i]);
        if (rc != 0 && err != EEXIST) {
            log_event(LOG_ERROR, "create_directories", "%s", std::strerror(err));
            for (int j = i - 1; j >= 0; --j) std::free(chain[j]);
            return false;
        }
    }
    return true;
}
