/*
 * Plays a ski workout from the clock alone, with fLastTime marking the last step and fRunPending
 * choosing whether the next one wakes the notifier or stores a run.
 */
#include "Daemon/Motion/Skiing/QJSkiSimulator.h"

#include "Daemon/Motion/Skiing/QJSkiDataStore.h"
#include "Platform/MotionFramework/QJSkiEntry.h"
#include "Platform/Time/PVTime.h"

#include <cmath>
#include <cstdlib>

QJSkiSimulator::QJSkiSimulator(QJSkiDataStore* dataStore) : QJSkiController(dataStore) {}

int32_t QJSkiSimulator::tick() {
    const double now = PVAbsoluteTimeGetCurrent();
    int32_t code = kNothing;
    // On the first tick the elapsed time becomes 0, so the check below returns the lift code at
    // once.
    if (fLastTime == kNotStarted) {
        fLastTime = now;
        code = kStartOfLift;
    }
    if (std::fabs(now - fLastTime) < kStep)
        return code;
    if (fRunPending) {
        const long r1 = ::random(), r2 = ::random(), r3 = ::random(), r4 = ::random();
        QJSkiEntry run{};
        // Remainders of 4 and 30 give a run of 34 s and 270 m, about 7.9 m/s on average.
        run.startTime = now - kStep - double(r1 % 5);
        run.endTime = now;
        run.runDistance = 300.0 - double(r2 % 40);
        run.runAvgSpeed = run.runDistance / std::fabs(now - run.startTime);
        run.runMaxSpeed = run.runAvgSpeed + double(r4 % 2);
        run.runElevationDescent = 180.0 - double(r3 % 10);
        run.runSlope = std::atan2(run.runElevationDescent, run.runDistance);
        if (dataStore())
            dataStore()->addRunEntry(run);
        code = kStartOfLift;
        fRunPending = false;
    } else {
        code = kResume;
        fRunPending = true;
    }
    fLastTime = now;
    return code;
}
