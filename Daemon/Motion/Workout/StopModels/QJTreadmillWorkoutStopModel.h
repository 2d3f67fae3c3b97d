#pragma once
// QJTreadmillWorkoutStopModel (indoor walking and running) and QJEllipticalWorkoutStopModel: the machine
// stop model that walks from warm-up (0) through active (1), possible exit (2) and likely exit (3) to
// stopped (4), from per-epoch features of the crown heading, the steps, the arm state (rails), the wrist's
// vector magnitude and the embedded heart-rate model's statistics. Its heart-rate stop is ignored.
//
// - Warm-up: 71 epochs of steady heading (12-epoch heading spread at most 30 degrees) with at least 181
//   steps make the workout active; an elliptical started from a prediction starts active.
// - Active to possible exit: a step-poor epoch (fewer than 2 steps, neither pushing nor on the rails)
//   among the last six with a turn above 10 degrees among the last four, or five step-poor epochs of six
//   with the exertion 10 points below its baseline.
// - Possible to likely exit, back to active, and the stop from likely exit (after 59 epochs of the exit
//   episode, on a step-poor or turning epoch), as the .cpp tells.
// - Independently, a stop once 46 epochs in a row had at least 20 % zero-step epochs of the last 47, the
//   last one with 76 % and five of six step-free epochs; never in the first 70 full-window epochs.
// A stop is dated back by the epochs of the exit episode (or the zero-step run plus 9).
//
// Plain object of the motion-state mediator's silo.
#include "Daemon/Motion/Workout/StopModels/QJWorkoutStopModel.h"
#include "Daemon/Motion/Workout/StopModels/QJWorkoutStopModelHR.h"
#include "Juniper/Math/JXFiniteStateMachine.h"
#include "Juniper/Math/JXQueue.h"
#include "Juniper/Math/JXQueueStats.h"

class QJTreadmillWorkoutStopModel : public QJWorkoutStopModel, public JXFiniteStateMachine {
public:
    enum State : uint8_t { kWarmUp = 0, kActive = 1, kPossibleExit = 2, kLikelyExit = 3, kStopped = 4 };
    enum Signal : uint8_t {
        kEpoch = 0,
        kWarmedUp = 1,
        kBackToActive = 2,
        kExitLikely = 3,
        kStop = 4,
        kStopFromLikelyExit = 5,
    };

    // The data of the epoch event.
    struct Features {
        double headingDelta = 0; // degrees
        double headingStd = 0;   // degrees
        int32_t noStepsCount = 0;
        int32_t currentSteps = 0;
        float vm = 0;
        QJWorkoutStopModelHR::Statistics statistics;
        bool rails = false;
        int32_t fewStepsCount = 0;
        int32_t headingChangeCount = 0;
    };

    static constexpr int32_t kCooldownEpochs = 70;

    QJTreadmillWorkoutStopModel();

    Event update(const QJWorkoutPredictorInputs& inputs) override;

    int32_t epochsInState() const { return fEpochsInState; }
    int32_t cooldown() const { return fCooldown; }
    int32_t runCount() const { return fRunCount; }

private:
    static const Transition kTransitions[];

    static QJTreadmillWorkoutStopModel& self(JXFiniteStateMachine* m) {
        return *static_cast<QJTreadmillWorkoutStopModel*>(m);
    }
    static const Features& features(const void* data) { return *static_cast<const Features*>(data); }
    static void warmUpCount(JXFiniteStateMachine* m, const void* data);
    static void clearCounts(JXFiniteStateMachine* m, const void* data);
    static bool exitGuard(JXFiniteStateMachine* m, const void* data);
    static void enterPossibleExit(JXFiniteStateMachine* m, const void* data);
    static void possibleExitStep(JXFiniteStateMachine* m, const void* data);
    static void likelyExitStep(JXFiniteStateMachine* m, const void* data);

    bool backToActive(const Features& f);
    // The zero-step stop check; true with fEpochsInState to date the stop by.
    bool stopCheck(const Features& f);
    void log(const Features& f) const;

    QJWorkoutStopModelHR fHeartRate;
    JXQueueStats<12> fHeadingWindow;
    JXQueue<int, 6> fNoStepsWindow;
    JXQueue<int, 6> fFewStepsWindow;
    JXQueue<int, 47> fZeroStepsWindow;
    JXQueue<int, 4> fHeadingChangeWindow;
    int32_t fStateCount = 0;
    int32_t fStepSum = 0;
    int32_t fEpochsInState = 0;
    int32_t fCooldown = kCooldownEpochs;
    int32_t fRunCount = 0;
    float fReferenceHeading = 0;
    float fLargestHeadingChange = 0;
};

class QJEllipticalWorkoutStopModel final : public QJTreadmillWorkoutStopModel {
public:
    // A workout started from a prediction skips the warm-up.
    explicit QJEllipticalWorkoutStopModel(StartType startType);
};
