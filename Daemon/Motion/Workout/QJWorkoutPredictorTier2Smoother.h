#pragma once
// QJWorkoutPredictorTier2Smoother: the workout label's state machine. It starts from the walking or
// running activity that opened the workout, escalates to swimming, elliptical or rowing when at least 19
// of the last 24 tier-2 classifications say so (swimming only when the watch's pressure or its water
// flag backs it), and de-escalates to no workout when the evidence fades: no running in tier 1 for the
// newest ten epochs, a pedestrian stop or too few exercise minutes, or 13 unknown tier-2 calls (only
// from swimming, elliptical and rowing). Its confidence is 1 only once both 24-epoch windows are full
// and the newest five epochs agree with the state.
//
// States (reported type): 0 started (25), 1 swimming (19), 2 elliptical (9), 3 rowing (12), 4 walking
// (1), 5 running (2), 6 no workout (0). Plain object of the predictor's silo; no locks.
#include "Daemon/Motion/Workout/QJWorkoutClassifier_Type.h"
#include "Daemon/Motion/Workout/StopModels/QJPedestrianStopModel.h"
#include "Juniper/Math/JXFiniteStateMachine.h"
#include "Juniper/Math/JXQueue.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <cstdint>

class QJWorkoutPredictorInputs;

class QJWorkoutPredictorTier2Smoother : public JXFiniteStateMachine {
public:
    enum State : uint8_t {
        kStarted = 0,
        kSwimming = 1,
        kElliptical = 2,
        kRowing = 3,
        kWalking = 4,
        kRunning = 5,
        kNoWorkout = 6,
    };
    enum Event : uint8_t {
        kEventRunning = 1,
        kEventWalking = 2,
        kEventSwimDetected = 3,
        kEventRowing = 4,
        kEventElliptical = 5,
        kEventNoRunningInTier1 = 6,
        kEventPedestrianStop = 7,
        kEventTier2Unknown = 8,
    };
    // The data of the swimming event.
    struct ESwimDetected {};
    using Label = QJWorkoutClassifier_Type::QJWorkoutClassifierResult;

    static constexpr uint32_t kWindow = 24;
    static constexpr uint32_t kEscalationCalls = 19, kUnknownCalls = 13, kNewestTier1 = 10,
                              kNewestForConfidence = 5;
    // Coprocessor type values of the motion-state record.
    static constexpr uint32_t kTier1Walking = 16, kTier1Running = 64, kTier1Pattern = 0x200000;

    QJWorkoutPredictorTier2Smoother(const QJMotionActivity& activity, QJWorkoutPredictorInputs& inputs);

    // One epoch; false when the activity or tier-2 input is missing.
    bool update(Label& label);
    int32_t getWorkoutConfidence() const; // 1 confident, 0 not
    static int32_t reportedType(uint8_t state);

    void evaluateTier1ClassifierBuffer();
    void checkPedestrianStop();
    void evaluateTier2ClassifierBuffer();
    float calculateAveragePressure(double start, double end) const;
    bool isWaterOccludedOrPressureDeltaPresent(const ESwimDetected* data) const;
    bool areEnoughExerciseMinutesPresent(int threshold) const;

private:
    static const Transition kTransitions[];
    static bool swimGuard(JXFiniteStateMachine* machine, const void* data);
    static bool exerciseGuard(JXFiniteStateMachine* machine, const void* data);

    JXQueue<uint32_t, kWindow> fActivityWindow; // tier-1 types
    JXQueue<int32_t, kWindow> fTypeWindow;      // tier-2 types
    QJPedestrianWorkoutStopDetectorFSM fPedestrian;
    QJWorkoutPredictorInputs& fInputs;
};
