#pragma once
// QJStairStepperWorkoutStopModel: ends a stair-stepper workout. The machine counts as running when the
// median of the last four machine frequencies is plausible and the four agree, or when the last four
// epochs all had steps or a held rail; one running epoch keeps it running for four epochs. Warm-up: more
// than 70 steady-heading epochs with more than 23 running epochs since the last unsteady one. A turn of
// the wrist above 15 degrees off the machine, or an exertion 20 below the baseline, opens a possible exit;
// the exit becomes likely on heading, exertion or idle-machine evidence, and the workout stops 51 epochs
// into the episode unless the machine runs again without a drop or the heart is still working hard.
//
// Plain object of the motion-state mediator's silo; no locks.
#include "Daemon/Motion/Workout/StopModels/QJExerciseMachineStopModel.h"
#include "Juniper/Math/JXQueue.h"
#include "Juniper/Math/QJMedianFilter.h"

class QJStairStepperWorkoutStopModel : public QJExerciseMachineStopModel {
public:
    struct Features {
        float headingStd = 0;
        float headingDelta = 0; // degrees
        bool on = false;        // the machine runs and the wrist did not turn far
        Statistics statistics;
        float vm = 0;
    };

    QJStairStepperWorkoutStopModel();

private:
    void logHeartRateStop(int state) const override;
    void runEpoch(const Readings& readings, const Common& common) override;
    const char* name() const override { return "StairStop"; }

    void warmUpStep(const void* data) override;
    bool exitGuard(const void* data) const override;
    void possibleExitStep(const void* data) override;
    void likelyExitStep(const void* data) override;
    void clearCounters() override;

    bool machineRunning(const Readings& readings);
    bool backTest(const Features& f);
    bool exitTest(const Features& f);

    QJMedianFilter<float> fMachineFrequencyFilter{4};
    JXQueue<int, 4> fStepFlags{4};
    JXQueue<int, 4> fOnFlags{4};
    int32_t fOnCount = 0;
    int32_t fOffCount = 0;
};
