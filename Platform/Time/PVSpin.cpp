#include "Platform/Time/PVSpin.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace {

using SpinClock = std::chrono::steady_clock;

// The machine's run queue is read this often at most (by a thread about to spin, never by a timer).
constexpr int64_t kSampleEveryNs = 4'000'000;
// After a spinner lost its core, nobody spins for this long: the machine is busier than the sample said.
constexpr int64_t kQuietAfterPreemptionNs = 5'000'000;

struct Spinners {
    std::atomic<int> spinning{0};
    std::atomic<int> allowance{0};
    std::atomic<int64_t> sampledAt{INT64_MIN / 2};
    std::atomic<int64_t> quietUntil{INT64_MIN / 2};
    std::atomic<bool> sampling{false};
    int online = 1; // CPUs of the machine
    int limit = 0;  // by the process's own cores: one left for the work a spinner waits for, at most half
    int loadavg = -1;
};

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SpinClock::now().time_since_epoch()).count();
}

Spinners& spinners() {
    static Spinners* s = [] {
        auto* made = new Spinners; // never destroyed: spinners run during exit
        cpu_set_t set;
        CPU_ZERO(&set);
        made->online = std::max(1, get_nprocs());
        const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : made->online;
        made->limit = std::max(0, std::min(cores - 1, cores / 2));
        made->loadavg = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
        made->allowance.store(made->limit);
        return made;
    }();
    return *s;
}

// Runnable threads on the machine now ("0.50 0.40 0.30 3/345 12345": the fourth field's first number),
// or -1.
int runnableThreads(int fd) {
    char text[128];
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return -1;
    text[n] = 0;
    const char* p = text;
    for (int field = 0; field < 3; ++field) {
        p = std::strchr(p, ' ');
        if (!p)
            return -1;
        ++p;
    }
    char* end = nullptr;
    const long running = std::strtol(p, &end, 10);
    return end == p || *end != '/' ? -1 : int(std::min<long>(running, INT_MAX));
}

void resample(Spinners& s, int64_t now) {
    bool expected = false;
    if (!s.sampling.compare_exchange_strong(expected, true, std::memory_order_acquire))
        return; // another thread reads it
    int allowance = s.limit;
    if (allowance > 0 && s.loadavg >= 0) {
        const int runnable = runnableThreads(s.loadavg);
        if (runnable >= 0) {
            // Our spinners and this thread are among them; every other runnable thread takes a core, and
            // one more is kept free for the thread a spinner waits for.
            const int others = runnable - s.spinning.load(std::memory_order_relaxed) - 1;
            allowance = std::min(allowance, s.online - others - 1);
        }
    }
    s.allowance.store(std::max(0, allowance), std::memory_order_relaxed);
    s.sampledAt.store(now, std::memory_order_relaxed);
    s.sampling.store(false, std::memory_order_release);
}

int currentAllowance(Spinners& s, int64_t now) {
    if (now < s.quietUntil.load(std::memory_order_relaxed))
        return 0;
    if (now - s.sampledAt.load(std::memory_order_relaxed) > kSampleEveryNs)
        resample(s, now);
    return s.allowance.load(std::memory_order_relaxed);
}

} // namespace

namespace pvspin {

bool tryEnter(bool brief) {
    Spinners& s = spinners();
    if (s.limit == 0)
        return false;
    int allowance = s.limit;
    if (brief) {
        if (nowNs() < s.quietUntil.load(std::memory_order_relaxed))
            return false;
    } else {
        allowance = currentAllowance(s, nowNs());
    }
    if (allowance <= 0)
        return false;
    if (s.spinning.fetch_add(1, std::memory_order_relaxed) >= allowance) {
        s.spinning.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void exit() {
    spinners().spinning.fetch_sub(1, std::memory_order_relaxed);
}

} // namespace pvspin

void PVSpinPreempted() {
    spinners().quietUntil.store(nowNs() + kQuietAfterPreemptionNs, std::memory_order_relaxed);
}

int PVSpinAllowance() {
    Spinners& s = spinners();
    return s.limit == 0 ? 0 : currentAllowance(s, nowNs());
}
