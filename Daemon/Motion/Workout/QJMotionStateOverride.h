#pragma once
// QJMotionStateOverride: the token of one user-started workout session. The workout client session gets
// it from the mediator (syncgetActivityOverride) and keeps it for the session; while it exists it keeps
// the device awake (released during pauses) and carries the session's settings, and dropping the last
// reference ends the mediator's activity override. The mediator hands out at most one per session.
//
// Made on the mediator's silo, used on the session's: every call into the mediator goes through the
// service proxy ("QJMotionStateMediator"), overrideActivity and the destructor synchronously.
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"

#include <cstdint>
#include <functional>
#include <memory>

class QJIntersiloUniverse;
class QJPowerAssertion;

// What a session's override asks of the mediator (QJMotionStateMediator implements it).
class QJMotionStateMediatorSessionOperations {
public:
    virtual ~QJMotionStateMediatorSessionOperations() = default;
    virtual void overrideActivity(const QJMotionStateMediator_Type::WorkoutSettings& settings) = 0;
    virtual void clearActivityOverride(const QJMotionStateMediator_Type::WorkoutSettings& settings) = 0;
};
// A block run with the mediator on its silo (null once the mediator is gone).
using QJMotionStateMediatorBlock = std::function<void(QJMotionStateMediatorSessionOperations* mediator)>;

// A client that must get ready before a workout session of its type ends; called on the mediator's
// silo, synchronously, and answers whether it is ready.
class QJMotionStateMediatorClient {
public:
    virtual ~QJMotionStateMediatorClient() = default;
    virtual bool syncget_prepareSessionEndForSessionType(int32_t workoutType) = 0;
};
using QJMotionStateMediatorClientRef = std::shared_ptr<QJMotionStateMediatorClient>;

class QJMotionStateOverride {
public:
    using Settings = QJMotionStateMediator_Type::WorkoutSettings;
    static constexpr const char* kAssertionName = "QJMotionStateOverride";

    // Takes the power assertion ("ctor").
    explicit QJMotionStateOverride(std::shared_ptr<QJIntersiloUniverse> universe);
    // Ends the activity override on the mediator with the stored settings, then releases the assertion.
    virtual ~QJMotionStateOverride();
    QJMotionStateOverride(const QJMotionStateOverride&) = delete;
    QJMotionStateOverride& operator=(const QJMotionStateOverride&) = delete;

    // Stores the session's settings and starts the workout on the mediator.
    virtual void overrideActivity(const Settings& settings);
    virtual void setWorkoutSuggestedStopTimeout(double seconds);
    // 3 (resume) takes the assertion again, 2 (pause) releases it; other events do nothing.
    virtual void updateWorkout(int32_t workoutEvent);

    const Settings& settings() const { return fSettings; }
    bool isAssertionHeld() const;

protected:
    // For doubles: no universe, no assertion, no mediator.
    QJMotionStateOverride();

private:
    void onMediator(QJMotionStateMediatorBlock block, bool sync);

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<QJPowerAssertion> fAssertion;
    Settings fSettings;
};
using QJMotionStateOverrideRef = std::shared_ptr<QJMotionStateOverride>;
