#pragma once
// Spinning pays only where a core is free for the spinner. On a machine whose cores are all taken (a busy
// host, a process pinned to two cores, a watch) a spinner holds a core that the thread it waits for needs,
// and once it is preempted the work it waits for waits with it, for a whole time slice, since its waker
// saw it looking and woke nobody. So every spin of the platform (the short lock, the dispatch's idle
// threads and sync callers, the I/O threads' wait for the lead) first takes a place here, and spins only
// with one.
//
// How many threads of the process may spin at once: the cores it may run on (its affinity) less one, at
// most half of them (none on a single core), and no more than the machine's idle cores, from the number of
// runnable threads (/proc/loadavg, sampled at most every few milliseconds). A spinner that finds it lost
// its core meanwhile (a gap between two of its clock reads) says so (PVSpinPreempted), and nobody spins
// for a while after.
#include <chrono>

namespace pvspin {
bool tryEnter(bool brief);
void exit();
} // namespace pvspin

// A place among the spinners, or none (false): then wait without spinning. A brief spin (a lock held for
// a few hundred nanoseconds, whose holder is running) needs only a core besides its own to be worth it:
// the machine's load does not count, a preemption just seen and the number of spinners do.
class PVSpinSlot {
public:
    enum Kind { Waiting, Brief };
    explicit PVSpinSlot(Kind kind = Waiting) : fHeld(pvspin::tryEnter(kind == Brief)) {}
    ~PVSpinSlot() {
        if (fHeld)
            pvspin::exit();
    }
    PVSpinSlot(const PVSpinSlot&) = delete;
    PVSpinSlot& operator=(const PVSpinSlot&) = delete;
    explicit operator bool() const { return fHeld; }

private:
    bool fHeld;
};

// Spinners read the clock every few rounds; two reads further apart than this mean the thread was
// descheduled in between: its core was wanted by another runnable thread.
constexpr std::chrono::microseconds kPVSpinPreemptionGap{30};

// Said by a spinner that saw such a gap: spinning stops process-wide for a while.
void PVSpinPreempted();

// How many threads may spin at once now (0: none), as the places are given out.
int PVSpinAllowance();
