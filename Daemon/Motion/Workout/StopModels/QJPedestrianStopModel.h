#pragma once
// QJPedestrianStopModel: ends walking and running workouts (outdoor, and the pedestrian types without a
// location). Each new extended step-count entry goes into a step-cadence detector; the workout stops when
// cadence has been low in a short (5-entry) and a long (117-entry, 70 for an outdoor run) window long
// after the last running epoch, dated back by the long window. A GPS speed above 13.4112 m/s, or above
// 6.7056 m/s while pushing (any constrained arm), stops it at once as a vehicle.
//
// QJPedestrianWorkoutStopDetectorFSM: start (0), active (1), inactive (2), stopped (3), on one event per
// entry with six signals that are 0 false, 1 true or 2 unknown (too few entries). The stop needs the
// epoch, the short and the long window inactive, the run timer expired and the short-window verdict at
// the front of the long window known inactive.
//
// Plain objects of the motion-state mediator's silo.
#include "Daemon/Motion/Workout/StopModels/QJWorkoutStopModel.h"
#include "Juniper/Math/JXFiniteStateMachine.h"
#include "Juniper/Math/JXQueue.h"

#include <cstddef>
#include <cstdint>

class QJPedestrianWorkoutStopDetectorFSM : public JXFiniteStateMachine {
public:
    enum State : uint8_t { kStart = 0, kActive = 1, kInactive = 2, kStopped = 3 };
    static constexpr uint8_t kFalse = 0, kTrue = 1, kUnknown = 2;
    static constexpr uint32_t kLargeWindow = 117, kSmallWindow = 5;

    struct LimitedStepCountEntry {
        double time = 0;
        uint32_t stepCountDiff = 0; // at most 255
        float activeTimeDiff = 0;   // s, at most 12.8
        uint8_t isStroller = 0;
        uint8_t smallWindowActive = kUnknown;
    };
    // The event data, in signal order.
    struct Signals {
        uint8_t epochActive = kUnknown;
        uint8_t smallWindowActive = kUnknown;
        uint8_t isRunning = kUnknown;
        uint8_t largeWindowActive = kUnknown;
        uint8_t runTimerExpired = kFalse;
        uint8_t frontSmallWindowActive = kUnknown;
    };

    QJPedestrianWorkoutStopDetectorFSM();
    void init();
    // Levels 0, 1 and 2 set the long window to 117, 70 and 23 entries; every level empties the window.
    void setSensitivity(int32_t level);
    void feedStepCountEntry(double time, uint32_t stepCount, float activeTime, bool isStroller);

    uint32_t largeWindow() const { return fLargeWindow; }
    uint32_t timeSinceRunTimer() const { return fTimeSinceRunTimer; }
    const Signals& lastSignals() const { return fLastSignals; }

    // Steps per second over the newest n entries (0 with fewer), and their stroller fraction.
    double cadence(size_t n) const;
    double strollerFraction(size_t n) const;

private:
    static const Transition kTransitions[];
    static bool becameActive(JXFiniteStateMachine*, const void* data);
    static bool becameInactive(JXFiniteStateMachine*, const void* data);
    static bool stopGuard(JXFiniteStateMachine*, const void* data);

    uint32_t fLargeWindow = kLargeWindow;
    JXQueue<LimitedStepCountEntry, kLargeWindow> fEntries;
    uint32_t fTimeSinceRunTimer = 0;
    Signals fLastSignals;
};

class QJPedestrianStopModel final : public QJWorkoutStopModel {
public:
    static constexpr double kVehicleSpeed = 13.4112, kPushingVehicleSpeed = 6.7056; // m/s

    // type: the workout type as given (17, an outdoor run, takes sensitivity 1).
    explicit QJPedestrianStopModel(int32_t type);

    Event update(const QJWorkoutPredictorInputs& inputs) override;

    const QJPedestrianWorkoutStopDetectorFSM& detector() const { return fDetector; }

private:
    QJPedestrianWorkoutStopDetectorFSM fDetector;
    bool fIsPushing = false;
    double fLastEntryTime = -1;
};
