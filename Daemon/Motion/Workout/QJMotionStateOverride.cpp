/*
 * Runs one workout session's hold on the mediator. Calls into the mediator look up its service
 * proxy afresh, so no mediator pointer is kept between them. The settings stored by
 * overrideActivity are the ones the destructor hands back to clear the override. The power
 * assertion follows its own path: taken on construction, switched by pause and resume, and
 * released last.
 */
#include "Daemon/Motion/Workout/QJMotionStateOverride.h"

#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Motion/Workout/QJMotionStateMediatorProtocol.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {
const PVLogRef& workoutLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Workout");
    return log;
}
} // namespace

QJMotionStateOverride::QJMotionStateOverride() {
    // The default workout type is 0, so the unknown type marks a token whose overrideActivity was
    // never called. The public constructor delegates here and starts the same way.
    fSettings.workoutType = QJMotionStateMediator_Type::kWorkoutUnknown;
}

QJMotionStateOverride::QJMotionStateOverride(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJMotionStateOverride() {
    fUniverse = std::move(universe);
    fAssertion = std::make_unique<QJPowerAssertion>(kAssertionName, this, 0);
    PVLOG_DEFAULT(workoutLog(), "Workout, Taking power assertion due to session start.");
    fAssertion->takePowerAssertion("ctor");
}

QJMotionStateOverride::~QJMotionStateOverride() {
    // The protected constructor leaves both universe and assertion null, so this return also keeps
    // the release below from dereferencing null.
    if (!fUniverse)
        return;
    const Settings settings = fSettings;
    // Synchronous, so the override is cleared before the assertion goes. The block captures a copy
    // of the settings and needs nothing from the dying object.
    onMediator(
        [settings](QJMotionStateMediatorSessionOperations* mediator) {
            if (mediator)
                mediator->clearActivityOverride(settings);
        },
        true);
    PVLOG_DEFAULT(workoutLog(), "Workout, Releasing power assertion due to session end.");
    fAssertion->releasePowerAssertion();
}

void QJMotionStateOverride::overrideActivity(const Settings& settings) {
    fSettings = settings;
    onMediator(
        [settings](QJMotionStateMediatorSessionOperations* mediator) {
            if (mediator)
                mediator->overrideActivity(settings);
        },
        true);
}

void QJMotionStateOverride::setWorkoutSuggestedStopTimeout(double seconds) {
    if (!fUniverse)
        return;
    if (auto mediator = fUniverse->vendor()->proxyForService<QJMotionStateMediatorProtocol>(
            QJMotionStateMediator_Type::kServiceName))
        mediator->setWorkoutSuggestedStopTimeout(seconds);
}

void QJMotionStateOverride::updateWorkout(int32_t workoutEvent) {
    // Null for doubles made by the protected constructor.
    if (!fAssertion)
        return;
    if (workoutEvent == QJMotionStateMediator_Type::kEventResume) {
        PVLOG_DEFAULT(workoutLog(), "Workout, Taking power assertion due to a session resume event.");
        fAssertion->takePowerAssertion("ResumeWorkout");
    } else if (workoutEvent == QJMotionStateMediator_Type::kEventPause) {
        PVLOG_DEFAULT(workoutLog(), "Workout, Releasing power assertion due to a session pause event.");
        fAssertion->releasePowerAssertion();
    }
}

bool QJMotionStateOverride::isAssertionHeld() const {
    return fAssertion && fAssertion->isHeld();
}

// Drops the block silently without a universe or proxy, so callers get no sign that nothing ran. A
// block that does run must still check its mediator for null.
void QJMotionStateOverride::onMediator(QJMotionStateMediatorBlock block, bool sync) {
    if (!fUniverse)
        return;
    auto mediator = fUniverse->vendor()->proxyForService<QJMotionStateMediatorProtocol>(
        QJMotionStateMediator_Type::kServiceName);
    if (!mediator)
        return;
    if (sync)
        mediator->syncgetDoSyncOnMotionStateMediator(std::move(block));
    else
        mediator->doAsyncOnMotionStateMediator(std::move(block));
}
