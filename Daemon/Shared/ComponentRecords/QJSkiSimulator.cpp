/*
 * Chooses between the plain and the simulated ski controller, and records when the simulated
 * session first ran.
 */
#include "Daemon/Shared/ComponentRecords/QJSkiSimulator.h"

#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Platform/Time/PVTime.h"

void QJSkiSimulator::run() {
    // The largest double marks a session that has not run, so later runs keep the first start
    // time.
    if (simulatedSessionStartTime == kNotStarted)
        simulatedSessionStartTime = PVAbsoluteTimeGetCurrent();
}

bool QJSkiSimulateWorkoutSetting() {
    return QJMotionDefaultsWrite<bool>("SimulateSkiWorkout", false).value;
}

std::unique_ptr<QJSkiController> QJSkiMakeSessionController(void* owner, bool simulate) {
    if (simulate)
        return std::make_unique<QJSkiSimulator>(owner);
    return std::make_unique<QJSkiController>(owner);
}
