#pragma once
// QJExerciseMachineStopModel: what the stationary-cycle and stair-stepper stop models share. Each epoch
// the embedded heart-rate model runs first and its stop is passed on in any state; then the crown heading
// fills a 12-epoch window, the heading and exertion backstop may stop the workout (reason 12, dated now),
// and the model's own features drive a nine-entry machine: 0 warm-up, 1 active, 2 possible exit, 3 likely
// exit, 4 stopped. A stop of the machine is dated 20 s before the exit episode began, at most 180 s back.
//
// The subclasses give the features, the warm-up, the exit guard and the two exit steps; the episode
// bookkeeping (reference heading, largest heading change, epochs and heading evidence counted, the
// statistics at the exit) is here. Plain object of the motion-state mediator's silo; no locks.
#include "Daemon/Motion/Workout/StopModels/QJExerciseMachineHeadingHRBackstop.h"
#include "Daemon/Motion/Workout/StopModels/QJWorkoutStopModel.h"
#include "Daemon/Motion/Workout/StopModels/QJWorkoutStopModelHR.h"
#include "Juniper/Math/JXFiniteStateMachine.h"
#include "Juniper/Math/JXQueueStats.h"

#include <cstdint>

class QJExerciseMachineStopModel : public QJWorkoutStopModel, protected JXFiniteStateMachine {
public:
    using Statistics = QJWorkoutStopModelHR::Statistics;
    enum State : uint8_t { kWarmUp = 0, kActive = 1, kPossibleExit = 2, kLikelyExit = 3, kStopped = 4 };
    enum MachineEvent : uint8_t { kEpoch = 0, kWarmedUp = 1, kBackToActive = 2, kExitLikely = 3, kStop = 4 };

    Event update(const QJWorkoutPredictorInputs& inputs) override;
    void reset() override {}

    uint8_t state() const { return currentState; }

protected:
    QJExerciseMachineStopModel();

    // The parts of the epoch that both feature records carry, and what else the models read of the
    // gathered inputs.
    struct Common {
        float headingStd = 0;
        float headingDelta = 0; // degrees: the smaller of the crown and face turn angles
        Statistics statistics;
        float vm = 0;
    };
    struct Readings {
        uint32_t steps = 0;
        uint8_t arm = 0;
        float bodySum = 0; // degrees
        float machineFrequency = 0;
    };

    // Log line of a heart-rate stop passed on (state: the machine's).
    virtual void logHeartRateStop(int state) const = 0;
    // Before the backstop, once per full-window epoch.
    virtual void beginEpoch(const Readings&) {}
    // Builds the feature record, signals kEpoch with it and logs the features.
    virtual void runEpoch(const Readings& readings, const Common& common) = 0;
    virtual const char* name() const = 0;

    // The machine's steps; data is the subclass's feature record.
    virtual void warmUpStep(const void* data) = 0;
    virtual bool exitGuard(const void* data) const = 0;
    virtual void possibleExitStep(const void* data) = 0;
    virtual void likelyExitStep(const void* data) = 0;
    virtual void clearCounters() = 0; // the subclass's own episode counters

    void clearEpisode();
    void enterPossibleExit();
    // The first part of both exit steps.
    void episodeStep();
    float allowance() const;
    static bool headingEvidence(float headingStd, float headingDelta) {
        return headingStd > 30.0f && headingDelta > 5.0f;
    }
    // The exertion drop since the baseline: valid when both exertions and the difference are known.
    static bool validDrop(const Statistics& statistics, double& drop);
    static bool known(double value) { return value != kUnknown; }

    QJWorkoutStopModelHR fHeartRateModel;
    JXQueueStats<12> fHeadingWindow{12};
    QJExerciseMachineHeadingHRBackstop fBackstop{QJExerciseMachineHeadingHRBackstop::kCapacity};
    float fReferenceHeading = 0;
    float fLargestHeadingChange = 0;
    int32_t fEpochsInState = 0;
    int32_t fHeadingCount = 0;
    Statistics fStatisticsAtExit;
    Statistics fEpochStatistics; // this epoch's, from the heart-rate model

private:
    static const Transition kTransitions[9];
    static QJExerciseMachineStopModel& self(JXFiniteStateMachine* machine) {
        return *static_cast<QJExerciseMachineStopModel*>(machine);
    }
    static void warmUp(JXFiniteStateMachine* m, const void* d) { self(m).warmUpStep(d); }
    static void clear(JXFiniteStateMachine* m, const void*) { self(m).clearEpisode(); }
    static bool guardExit(JXFiniteStateMachine* m, const void* d) { return self(m).exitGuard(d); }
    static void enterExit(JXFiniteStateMachine* m, const void*) { self(m).enterPossibleExit(); }
    static void possibleExit(JXFiniteStateMachine* m, const void* d) { self(m).possibleExitStep(d); }
    static void likelyExit(JXFiniteStateMachine* m, const void* d) { self(m).likelyExitStep(d); }
};
