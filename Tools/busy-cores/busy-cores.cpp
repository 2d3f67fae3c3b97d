// busy-cores: keeps every core busy (one thread spinning per core, normal priority) until it gets SIGTERM
// or SIGINT, its parent ends, or the time given is up, so that tests can be run on a loaded machine
// (Tools/run-loaded, make test LOAD=1, docs/Testing.md).
//
//     busy-cores [--threads N] [--seconds S]     (defaults: one per core this process may use, 3600 s)
#include "Tools/busy-cores/BusyCores.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

int usage() {
    std::fprintf(stderr, "usage: busy-cores [--threads N] [--seconds S]\n");
    return 2;
}

bool positive(const char* text, long max, long& out) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (!end || *end || value < 1 || value > max)
        return false;
    out = value;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    long threads = BusyCores::availableCores();
    long seconds = 3600;
    for (int i = 1; i < argc; ++i) {
        if (i + 1 < argc && std::strcmp(argv[i], "--threads") == 0) {
            if (!positive(argv[++i], 4096, threads))
                return usage();
        } else if (i + 1 < argc && std::strcmp(argv[i], "--seconds") == 0) {
            if (!positive(argv[++i], 7 * 86400, seconds))
                return usage();
        } else {
            return usage();
        }
    }
    // The signals are taken by sigtimedwait below, not by a handler; a parent that ends takes us along.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1)
        return 0;
    BusyCores busy(int(threads), nullptr);
    std::printf("busy-cores: %ld threads spinning for at most %ld s\n", threads, seconds);
    std::fflush(stdout);
    const timespec limit{seconds, 0};
    sigtimedwait(&stop, nullptr, &limit);
    return 0;
}
