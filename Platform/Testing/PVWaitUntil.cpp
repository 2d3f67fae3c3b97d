/*
 * Both waits share one polling loop, with or without a drain before each check; its deadline is on
 * the steady clock, so moving the virtual clock does not affect it.
 */
#include "Platform/Testing/PVWaitUntil.h"
#include "Platform/Testing/PVDrain.h"

#include <chrono>
#include <thread>

namespace pvtest {

namespace {

bool checkUntil(const std::function<bool()>& condition, double timeoutSeconds, bool drainFirst) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        if (drainFirst)
            drain();
        // Checked before the deadline, so a zero timeout still gets one check.
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

bool waitUntil(const std::function<bool()>& condition, double timeoutSeconds) {
    return checkUntil(condition, timeoutSeconds, true);
}

bool pollUntil(const std::function<bool()>& condition, double timeoutSeconds) {
    return checkUntil(condition, timeoutSeconds, false);
}

} // namespace pvtest
