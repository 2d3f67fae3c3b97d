#pragma once
// A wait of the calling thread that goes through the platform clock: on the real clock the thread
// sleeps; on the virtual clock it returns at once (virtual time moves only when a test advances it, and
// a test never waits on a real sleep) and the wait is added to a process-wide total that tests read.
// Any thread.
#include <cstdint>

void PVThreadSleepMicroseconds(uint64_t microseconds);
// The microseconds of every wait made on the virtual clock since the last reset.
uint64_t PVThreadSleepVirtualTotalMicroseconds();
void PVThreadSleepResetVirtualTotal();
