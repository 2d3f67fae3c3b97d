/*
 * Copies each input straight to the output and keeps no history, so one feed() after reset()
 * settles both states again.
 */
#include "Daemon/Core/StandIns/JXElevationPressureFilter.h"

void JXElevationPressureFilter::feed(const Input& input) {
    fOutputPressure = input.pressure;
    fOutputTime = input.timeMicroseconds;
    fState = kStateSettled;
    fSecondaryState = kStateSettled;
}

void JXElevationPressureFilter::reset() {
    fState = kStateUnsettled;
    fSecondaryState = kStateUnsettled;
    fOutputPressure = 0;
    fOutputTime = 0;
}
