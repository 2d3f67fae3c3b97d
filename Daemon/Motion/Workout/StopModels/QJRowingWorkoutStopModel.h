#pragma once
// QJRowingWorkoutStopModel: ends a rowing-machine workout. A small detector judges each epoch from the
// coprocessor's stroke measurements and the tier-2 class whether the wearer rows; a ten-epoch history of
// that judgement moves the machine (0 warm-up, 1 active, 2 possible exit, 3 likely exit, 4 stopped), and
// a wide heading spread of the wrist confirms an exit early. The embedded heart-rate model's stop is
// passed on in the warm-up and the likely exit only. A workout that never shows rowing stops from the
// warm-up after 118 epochs.
//
// Plain object of the motion-state mediator's silo; no locks.
#include "Daemon/Motion/Workout/StopModels/QJWorkoutStopModel.h"
#include "Daemon/Motion/Workout/StopModels/QJWorkoutStopModelHR.h"
#include "Juniper/Math/JXFiniteStateMachine.h"
#include "Juniper/Math/JXQueue.h"
#include "Juniper/Math/JXQueueStats.h"

#include <cstdint>
#include <utility>

class QJRowingWorkoutStopModel : public QJWorkoutStopModel, protected JXFiniteStateMachine {
public:
    enum State : uint8_t { kWarmUp = 0, kActive = 1, kPossibleExit = 2, kLikelyExit = 3, kStopped = 4 };
    enum MachineEvent : uint8_t { kEpoch = 0, kWarmedUp = 1, kExitLikely = 3, kStop = 4 };

    class RowMotionDetector {
    public:
        struct Features {
            float angeX = 0;
            float strokeFreq = 0;
            float strokePwr = 0;
            float machineFreq = 0;
            int32_t tier2Type = 0;
            double time = 0;
        };
        // An entry with the time of the newest one is the same epoch again and is not added.
        void addFeatures(const Features& features);
        // (isRow over the last four entries, isRowUnf from the newest alone); both false until four.
        std::pair<bool, bool> detect() const;

    private:
        JXQueue<Features, 4> fFeatures{4};
    };

    struct Features {
        double headingDelta = 0; // degrees: the crown turn angle
        double headingStd = 0;
        bool isRow = false;
        bool isRowUnf = false;
        int32_t isRowHistory = 0;
    };

    explicit QJRowingWorkoutStopModel(StartType startType);

    Event update(const QJWorkoutPredictorInputs& inputs) override;
    void reset() override {}

    uint8_t state() const { return currentState; }

private:
    static const Transition kTransitions[10];
    static QJRowingWorkoutStopModel& self(JXFiniteStateMachine* machine) {
        return *static_cast<QJRowingWorkoutStopModel*>(machine);
    }
    static const Features& features(const void* data) { return *static_cast<const Features*>(data); }
    static bool fewRows(JXFiniteStateMachine*, const void* d) { return features(d).isRowHistory < 5; }
    static bool rowingAgain(JXFiniteStateMachine*, const void* d);
    static void clear(JXFiniteStateMachine* m, const void*) { self(m).clearCounters(); }
    static void warmUp(JXFiniteStateMachine* m, const void* d) { self(m).warmUpStep(features(d)); }
    static void possibleExit(JXFiniteStateMachine* m, const void* d) {
        self(m).possibleExitStep(features(d));
    }
    static void likelyExit(JXFiniteStateMachine* m, const void* d) { self(m).likelyExitStep(features(d)); }

    void clearCounters();
    void warmUpStep(const Features& f);
    void possibleExitStep(const Features& f);
    void likelyExitStep(const Features& f);

    QJWorkoutStopModelHR fHeartRateModel;
    RowMotionDetector fMotionDetector;
    JXQueue<int, 10> fIsRowWindow{10};
    JXQueueStats<12> fHeadingWindow{12};
    int32_t fRowCounter = 0;
    int32_t fHeadingCounter = 0;
    int32_t fWarmupEpochs = 0;
    int32_t fEpochsInExit = 0;
};
