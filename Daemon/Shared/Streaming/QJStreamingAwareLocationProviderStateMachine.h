#pragma once
// The state machines of the streaming-aware location provider: for the location kinds its clients want
// (0 Location, 1 LocationFine, 2 LocationCoarse) they decide which source to register with (0 the watch's
// own location controller, 1 the streamed provider fed by the phone), with which kind, and which of the
// sources' notifications to pass on.
//   Passthrough  (not a watch): the local source only, everything passed on.
//   NoLocalGPS   (a watch without GNSS): best accuracy from the phone, reduced accuracy from the watch,
//                each falling back to both sources while the preferred one is unavailable.
//   LocalGPS     (a watch with GNSS): best accuracy from the phone, from local GNSS too while the phone
//                is unavailable; in a workout by the workout's class, the phone's motion and the watch's
//                steps, with local GNSS forced on for the first 240 s.
// Without an accuracy assertion finer than 100 m local GNSS is forbidden: a Location registration with
// the local source is downgraded to LocationFine (LocalGPS only).
//
// Plain objects of the provider's silo; they reach the provider only through Delegate and make their
// timers through it.
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Daemon/Shared/StepCount/QJExtendedStepCountEntry.h"
#include "Platform/Log/PVLogOnChange.h"

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>

class QJStreamingAwareLocationProviderStateMachine {
public:
    using Notification = QJLocationProvider_Type::Notification;
    using NotificationData = QJLocationProvider_Type::NotificationData;
    using RegInfo = QJLocationProvider_Type::RegInfo;
    using MotionDetected = QJLocationProvider_Type::MotionDetected;

    enum LocationSource : int32_t { kLocal = 0, kRemote = 1 };
    enum Availability : int32_t { kStopped = 0, kUnavailable = 1, kAvailable = 2 };

    class Timer {
    public:
        virtual ~Timer() = default;
        virtual void setFireTime(double time) = 0;
        virtual void setHandler(std::function<void(double)> handler) = 0;
        virtual void enable() = 0;
        virtual void disable() = 0;
    };

    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void setLocationRegistration(LocationSource source, Notification n, bool enable,
                                             const RegInfo& info) = 0;
        virtual void forwardNotification(Notification n, const NotificationData& data) = 0;
        virtual void setMotionAlarmRegistration(bool enable) = 0;
        virtual void setStepCountRegistration(bool enable) = 0;
        virtual std::unique_ptr<Timer> createTimer() = 0;
    };

    static bool isLocationNotification(int n) { return n >= 0 && n < 6; }

    explicit QJStreamingAwareLocationProviderStateMachine(bool canForbidLocalGps)
        : fCanForbidLocalGps(canForbidLocalGps) {}
    virtual ~QJStreamingAwareLocationProviderStateMachine() = default;

    virtual void setDelegate(Delegate* delegate) { fDelegate = delegate; }
    virtual void setLocalGpsForbidden(bool forbidden, double t);
    virtual void handleLocationNotification(LocationSource source, Notification n,
                                            const NotificationData& data, double t);
    virtual void handleWorkoutChange(int32_t type, double t);
    virtual void handleStepCount(const QJExtendedStepCountEntry& entry, double t);
    virtual void handleRemoteMotion(MotionDetected motion, double t);
    virtual void clientInterestChanged(Notification n, bool interested, double t);
    virtual void stopLocationForSource(LocationSource source);
    virtual void startLocationForSource(LocationSource source, const RegInfo& info);

    Availability availability(LocationSource source) const;
    bool localGpsForbidden() const { return fLocalGpsForbidden; }
    const std::set<int>& interested() const { return fInterested; }

protected:
    virtual void determineState(double) {}
    virtual void onSourceNotification(LocationSource, Notification, const NotificationData&, double) {}
    virtual void onWorkoutChange(int32_t, double) {}
    virtual void onStepCount(const QJExtendedStepCountEntry&) {}
    virtual void onRemoteMotion(MotionDetected, double) {}
    virtual void onLocalGpsForbiddenChanged(bool, double) {}

    // What the subclasses pass on to the provider's clients. A source's LocationUnavailable is held until
    // the decision it led to is made, and reaches the clients only when no other started source may still
    // give them a fix: a source falling back to the other one (the phone away at a workout's end) is no
    // loss of location while the other's fixes come.
    void forward(Notification n, const NotificationData& data);

    bool wants(int n) const { return fInterested.count(n) != 0; }
    bool wantsAny() const { return wants(0) || wants(1) || wants(2); }
    // The state decisions run at every fix and say the same again and again: their lines are written when
    // they change (docs/Logging.md), one gate per source where both sources take turns.
    static int sourceIndex(LocationSource source) { return source == kRemote ? 1 : 0; }

    std::set<int> fInterested;
    Delegate* fDelegate = nullptr;
    Availability fAvailability[2] = {kStopped, kStopped}; // by sourceIndex
    bool fStarted[2] = {false, false};                    // by sourceIndex: registered for a location kind
    bool fHoldingUnavailable = false;                     // inside a source's LocationUnavailable
    std::optional<NotificationData> fHeldUnavailable;
    bool fLocalGpsForbidden = true;
    bool fCanForbidLocalGps;
    PVLogOnChange fRegistrationLog[2];
    PVLogOnChange fAvailabilityLog[2];
    PVLogOnChange fForbiddenLog; // said again once the forbidden state has changed
};

class QJStreamingAwareLocationProviderPassthroughStateMachine
    : public QJStreamingAwareLocationProviderStateMachine {
public:
    QJStreamingAwareLocationProviderPassthroughStateMachine()
        : QJStreamingAwareLocationProviderStateMachine(false) {}

protected:
    void determineState(double t) override;
    void onSourceNotification(LocationSource source, Notification n, const NotificationData& data,
                              double t) override;
};

class QJStreamingAwareLocationProviderNoLocalGPSStateMachine
    : public QJStreamingAwareLocationProviderStateMachine {
public:
    enum LocationSourceState : int32_t {
        kNone = 0,
        kBestBoth = 1,     // best wanted, the phone unavailable
        kBestRemote = 2,   // best from the phone
        kReducedBoth = 3,  // reduced wanted, the local source unavailable
        kReducedLocal = 4, // reduced from the local source
    };
    QJStreamingAwareLocationProviderNoLocalGPSStateMachine()
        : QJStreamingAwareLocationProviderStateMachine(false) {}
    LocationSourceState state() const { return fState; }

protected:
    void determineState(double t) override;
    void onSourceNotification(LocationSource source, Notification n, const NotificationData& data,
                              double t) override;

private:
    void transitionTo(LocationSourceState state);
    void startProviders();
    LocationSourceState fState = kNone;
};

class QJStreamingAwareLocationProviderLocalGPSStateMachine
    : public QJStreamingAwareLocationProviderStateMachine {
public:
    enum LocationSourceState : int32_t {
        kNone = 0,
        Workout = 1,
        kBestBoth = 2,     // best wanted, the phone unavailable
        kBestRemote = 3,   // best wanted, the phone available or not heard from
        kReducedBoth = 4,  // reduced wanted, the local source unavailable
        kReducedLocal = 5, // reduced wanted, the local source available or not heard from
    };
    enum WorkoutState : int32_t { kPreferLocal = 0, kPreferRemote = 1, kPreferRemoteUnavailable = 2 };
    enum WorkoutClass { kNoWorkout, kPedestrian, kLocalPreferred, kOther };

    static constexpr double kForcedGpsDuration = 240;
    static WorkoutClass workoutClass(int32_t type);

    QJStreamingAwareLocationProviderLocalGPSStateMachine()
        : QJStreamingAwareLocationProviderStateMachine(true) {}

    LocationSourceState state() const { return fLocationSourceState; }
    WorkoutState workoutState() const { return fWorkoutState; }
    bool workoutForcesGpsOn() const { return fWorkoutForceGpsOn; }
    double workoutStartTime() const { return fWorkoutStartTime; }
    bool isInWorkout() const { return workoutClass(fCurrentWorkout) != kNoWorkout; }

protected:
    void determineState(double t) override;
    void onSourceNotification(LocationSource source, Notification n, const NotificationData& data,
                              double t) override;
    void onWorkoutChange(int32_t type, double t) override;
    void onStepCount(const QJExtendedStepCountEntry& entry) override;
    void onRemoteMotion(MotionDetected motion, double t) override;
    void onLocalGpsForbiddenChanged(bool forbidden, double t) override;

private:
    void setStreamState(LocationSourceState state);
    void changeWorkoutState(WorkoutState state);
    void startProviders();
    void setMotionAlarmState(bool enabled);
    void setWorkoutStateBasedOnMotionCompatibility(double now);
    void handleNewRemoteMotionState(MotionDetected motion, double sampleTime, double now);

    LocationSourceState fLocationSourceState = kNone;
    WorkoutState fWorkoutState = kPreferRemote;
    int32_t fCurrentWorkout = 26;
    double fWorkoutStartTime = std::numeric_limits<double>::infinity();
    bool fWorkoutForceGpsOn = false;
    std::unique_ptr<Timer> fForcedGpsTimer;
    double fLastStepCountTime = std::numeric_limits<double>::min();
    double fLastRawPace = 0;
    bool fStepCountsRegistered = false;
    double fRemoteMotionStartTime = std::numeric_limits<double>::min();
    MotionDetected fRemoteMotion = QJLocationProvider_Type::kMotionUnknown;
    std::unique_ptr<Timer> fMotionConfidenceTimer;
    PVLogOnChange fDeterminingLog;
    PVLogOnChange fProvidersLog;
    PVLogOnChange fMotionAlarmLog;
};
