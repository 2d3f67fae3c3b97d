#pragma once
// QJStationaryCycleStopModel: ends an indoor-cycling workout. Warm-up: 71 epochs in a row with a heading
// spread of at most 30 degrees. A turn of the wrist above 15 degrees opens a possible exit; the exit
// becomes likely when enough epochs of the episode show a wandering heading, a still or stepping wearer
// or a falling exertion, and the workout stops 51 epochs into the episode unless riding shows again
// (steady heading, no steps and pedalling vibration for 18 epochs, or a plain early or late return).
//
// Plain object of the motion-state mediator's silo; no locks.
#include "Daemon/Motion/Workout/StopModels/QJExerciseMachineStopModel.h"

class QJStationaryCycleStopModel : public QJExerciseMachineStopModel {
public:
    struct Features {
        float headingStd = 0;
        float headingDelta = 0; // degrees
        Statistics statistics;
        float vm = 0;
        int32_t stepsRun = 0;
        float deltaH = 0; // degrees: the body sum
    };

    QJStationaryCycleStopModel();

private:
    void logHeartRateStop(int state) const override;
    void beginEpoch(const Readings& readings) override;
    void runEpoch(const Readings& readings, const Common& common) override;
    const char* name() const override { return "IndoorCycleStop"; }

    void warmUpStep(const void* data) override;
    bool exitGuard(const void* data) const override;
    void possibleExitStep(const void* data) override;
    void likelyExitStep(const void* data) override;
    void clearCounters() override;

    bool exitTest(const Features& f);
    bool activityTest(const Features& f);

    int32_t fStepsRun = 0;
    int32_t fCombinedCount = 0;
    int32_t fQuietCount = 0;
};
