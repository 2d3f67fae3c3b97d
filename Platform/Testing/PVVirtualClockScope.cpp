/*
 * Both ends of the scope follow one order: drain, switch the clock, then drop the wake tracker's
 * readings.
 */
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Time/PVClockSnapshot.h"
#include "Platform/Time/PVVirtualClock.h"

namespace pvtest {

VirtualClockScope::VirtualClockScope(double absoluteTime, uint64_t ticksNs) {
    PV_ASSERT_MSG(!PVVirtualClock::enabled(), "a VirtualClockScope is already active: scopes do not nest");
    drain(); // what an earlier test left running finishes on the clock it started on
    PVVirtualClock::enable(absoluteTime, ticksNs);
    // Without this the tracker would compare the new clock's first reading with one from the clock
    // before, and could record a wake that never happened.
    PVClockForgetReadingsForTesting();
}

VirtualClockScope::~VirtualClockScope() {
    // Comes before disable, so that work the test left queued finishes on virtual time.
    drain();
    PVVirtualClock::disable();
    PVClockForgetReadingsForTesting();
}

void VirtualClockScope::advance(double seconds) {
    PVVirtualClock::advance(seconds);
}

void VirtualClockScope::sleep(double seconds) {
    PVVirtualClock::sleep(seconds);
}

void VirtualClockScope::setAbsoluteTime(double absoluteTime) {
    PVVirtualClock::setAbsoluteTime(absoluteTime);
}

} // namespace pvtest
