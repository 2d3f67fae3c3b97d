#include "Tools/busy-cores/BusyCores.h"

#include <pthread.h>

BusyCores::BusyCores(int count, const cpu_set_t* cores) {
    for (int i = 0; i < count; ++i) {
        fThreads.emplace_back([this] {
            double x = 1;
            while (!fStop.load(std::memory_order_relaxed)) {
                for (int k = 0; k < 10000; ++k)
                    x = x * 1.0000001 + 1e-9;
                // Kept, so that the loop is not optimized away.
                asm volatile("" : : "r"(&x) : "memory");
            }
        });
        if (cores)
            pthread_setaffinity_np(fThreads.back().native_handle(), sizeof *cores, cores);
    }
}

BusyCores::~BusyCores() {
    fStop = true;
    for (std::thread& thread : fThreads)
        thread.join();
}

int BusyCores::availableCores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return int(std::thread::hardware_concurrency()) > 0 ? int(std::thread::hardware_concurrency()) : 1;
    return CPU_COUNT(&allowed) > 0 ? CPU_COUNT(&allowed) : 1;
}
