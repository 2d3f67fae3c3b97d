#pragma once
// Test helpers for IPC over real sockets. Packets between connections of the test process are counted
// as work in flight, so pvtest::drain waits for them; what a raw socket or another process does is not,
// and pvtest::waitUntil (Platform/Testing/PVWaitUntil.h) covers that.
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVWaitUntil.h"

#include <gtest/gtest.h>
