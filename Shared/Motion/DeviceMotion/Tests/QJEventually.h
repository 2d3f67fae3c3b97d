#pragma once
// For the few tests that run real threads (the heat threads): waits, without a fixed sleep, until a
// condition holds, for at most ten real seconds.
#include <chrono>
#include <thread>

namespace qjtest {

template <class F> bool eventually(F condition) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace qjtest
