#pragma once
// Test helpers for IPC over real sockets. Packets between connections of the test process are counted
// as work in flight, so pvtest::drain waits for them; what a raw socket or another process does is not,
// and waitUntil covers that: it drains and checks the condition until it holds (real time, generous
// limit), never assuming how long the kernel takes.
#include "Platform/Testing/PVDrain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace pvtest {

inline bool waitUntil(const std::function<bool()>& condition, double timeoutSeconds = 20.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        drain();
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace pvtest
