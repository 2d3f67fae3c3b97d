#pragma once
// QJSkiSimulator: the ski controller of the motion setting "SimulateSkiWorkout". It reads no sensor
// data; every other 30-s step it fabricates one plausible run (261..300 m, 171..180 m descent, 30..34 s)
// and it drives the notifier's low-power and wake cycle with the controller's codes: 3 on its first
// tick (low power until the ski alarm), then 0 until 30 s have passed since the last step, then 2 (wake),
// and 30 s later 3 with the fabricated run stored. On the ski notifier's silo.
#include "Daemon/Motion/Skiing/QJSkiController.h"

#include <cfloat>

class QJSkiSimulator final : public QJSkiController {
public:
    static constexpr double kNotStarted = DBL_MAX;
    static constexpr double kStep = 30;

    explicit QJSkiSimulator(QJSkiDataStore* dataStore);

    int32_t tick() override;
    void resume() override {}
    void addElevation(const QJElevationChangeEntry&) override {}
    void addOdometer(const QJOdometerEntry&) override {}

    double lastTime() const { return fLastTime; }
    bool runPending() const { return fRunPending; }

private:
    double fLastTime = kNotStarted;
    bool fRunPending = false;
};
