// Worker threads: how many a setting asks for, and the one place where they start.
#include "odq.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

#include "odq_internal.h"

unsigned odq::resolve_threads(uint32_t threads) {
    // More workers than cores only add encoders' memory; the bytes do not depend on it.
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    unsigned cores = online > 0 ? unsigned(online) : 1;
    return threads == 0 || threads > cores ? cores : threads;
}

void odq::run_workers(unsigned workers, void *(*job)(void *), void *ctx) {
    pthread_t *ids = nullptr;
    unsigned started = 0;
    if (workers > 1) ids = static_cast<pthread_t *>(std::malloc((workers - 1) * sizeof(pthread_t)));
    if (ids) {
        while (started < workers - 1 && pthread_create(&ids[started], nullptr, job, ctx) == 0)
            ++started;
    }
    job(ctx);
    for (unsigned i = 0; i < started; ++i) pthread_join(ids[i], nullptr);
    std::free(ids);
}
