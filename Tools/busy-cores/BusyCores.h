#pragma once
// BusyCores: threads that spin at normal priority while the object lives, one per core asked for, so
// that what runs beside them meets a machine with every core busy (the benchmarks' busy condition, and
// the tests' loaded runs through the busy-cores program, Tools/run-loaded).
#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

class BusyCores {
public:
    // count threads, each kept on the given cores when there are.
    BusyCores(int count, const cpu_set_t* cores = nullptr);
    ~BusyCores(); // stops and joins them
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

    // The cores this process may run on (its affinity), at least 1.
    static int availableCores();

private:
    std::atomic<bool> fStop{false};
    std::vector<std::thread> fThreads;
};
