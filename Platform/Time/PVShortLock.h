#pragma once
// A lock for holds a few instructions long that several threads take at once (a work list, a registry's
// snapshot). A plain mutex puts the loser to sleep and makes the holder's unlock pay a futex wake, whose
// sleeper runs tens of microseconds later: on a hop between threads that is most of the hop. This one
// spins for about as long as such a hold lasts before it sleeps, where the process has a core besides the
// spinner's (PVSpin.h: on one core the holder cannot run while it spins). Linux only (futex), like the
// daemon.
#include "Platform/Time/PVSpin.h"

#include <atomic>
#include <cstdint>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

inline void PVCpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
}

// Sleeps while word holds expected (returns at once if it does not; may return spuriously).
inline void PVFutexWait(std::atomic<uint32_t>& word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// Wakes up to count sleepers on word. Only the address reaches the kernel, so waking a word whose
// object has just ended is harmless: every waiter here re-checks its condition after it wakes.
inline void PVFutexWake(std::atomic<uint32_t>& word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

class PVShortLock {
public:
    bool try_lock() {
        uint32_t free = 0;
        return fState.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void lock() {
        uint32_t state = 0;
        if (fState.compare_exchange_strong(state, 1, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        if (spin(state))
            return;
        // 0 free, 1 held, 2 held with sleepers: the unlock of a 2 wakes one.
        if (state != 2)
            state = fState.exchange(2, std::memory_order_acquire);
        while (state != 0) {
            PVFutexWait(fState, 2);
            state = fState.exchange(2, std::memory_order_acquire);
        }
    }
    void unlock() {
        if (fState.exchange(0, std::memory_order_release) == 2)
            PVFutexWake(fState, 1);
    }

private:
    // True when it took the lock; else state is the last state it saw.
    bool spin(uint32_t& state) {
        const PVSpinSlot slot(PVSpinSlot::Brief);
        if (!slot)
            return false;
        for (int i = 0; i < kSpins; ++i) {
            PVCpuRelax();
            state = fState.load(std::memory_order_relaxed);
            if (state == 0 &&
                fState.compare_exchange_weak(state, 1, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        }
        return false;
    }

    static constexpr int kSpins = 200;
    std::atomic<uint32_t> fState{0};
};
