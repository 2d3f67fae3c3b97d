#pragma once
// pvtest::drain: waits, without sleeping, until every queue, loop and simulated device is idle. Call it
// from the test's own (main) thread: main-thread work (the main queue, or the main run loop once it
// installs its pump) is run there while it waits, and due deadlines fire one at a time, each after the
// work of the one before has settled.
namespace pvtest {

// Real seconds after which a drain gives up: generous, so that slow sanitizer builds never hit it; a hung
// test then fails with a message instead of hanging.
constexpr double kDrainTimeoutSeconds = 60.0;

// Ends the process with a message naming what is still busy when the work does not settle in time.
void drain(double timeoutSeconds = kDrainTimeoutSeconds);

} // namespace pvtest
