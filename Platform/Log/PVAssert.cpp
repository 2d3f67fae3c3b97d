// The runtime's assertion. Any thread may fail one. The first failing thread logs and flushes; a failure
// raised while that runs (from the flush hook or a sink, on the same thread) or on another thread only
// prints its location and ends the process, so an assertion can never recurse or run the hook twice.
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Log/PVLogInternal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <unistd.h>

namespace {

std::atomic<PVAssertFlushHook> gFlushHook{nullptr};
std::atomic<bool> gFailing{false};
thread_local bool tFailing = false;

void printLocation(const char* file, int line, const char* function) {
    char text[4096];
    int n = snprintf(text, sizeof text, "%s:%d: assertion failure in %s\n", file ? file : "", line,
                     function ? function : "");
    if (n <= 0)
        return;
    PVLogWriteAll(STDERR_FILENO,
                  std::string_view(text, size_t(n) < sizeof text ? size_t(n) : sizeof text - 1));
}

// Gives the thread that failed first a moment to finish its flush before this one ends the process;
// bounded, because that flush may wait for a lock this thread holds.
void awaitFirstFailure() {
    timespec tick{0, 10 * 1000 * 1000};
    for (int i = 0; i < 100; ++i)
        nanosleep(&tick, nullptr);
}

} // namespace

void PVAssertSetFlushHook(PVAssertFlushHook hook) {
    gFlushHook.store(hook);
}

void PVAssertFail(const char* file, int line, const char* function, const char* condition,
                  const char* message) {
    if (!tFailing) {
        tFailing = true;
        if (!gFailing.exchange(true)) {
            PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
            const char* format = "{\"msg%{public}.0s\":%{public, location:escape_only}s, \"event\":%{public, "
                                 "location:escape_only}s, \"condition\":%{private, location:escape_only}s}";
            const char* text = message ? message : "Assertion failed";
            PVLogWithFormat(log, kPVLogTypeFault, format, "", text, "assert", condition);
            PVLogWithFormat(log, kPVLogTypeError, format, "", text, "assert", condition);
            if (PVAssertFlushHook hook = gFlushHook.load())
                hook();
        } else {
            printLocation(file, line, function);
            awaitFirstFailure();
            abort();
        }
    }
    printLocation(file, line, function);
    abort();
}
