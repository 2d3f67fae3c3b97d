// The motion-side subscriptions' entry into the sessions' routes and the gate of the motion streams.
#include "Daemon/Core/ClientManagement/Subscriptions/QJMotionSubscriptions.h"

#include "Daemon/Core/ClientManagement/QJDaemonClient.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJFallSubscription.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJGestureSubscription.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJMotionActivitySubscription.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJMotionAlarmSubscription.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJSedentaryTimerSubscription.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJSkiDataSubscription.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJStepCountSubscription.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJSwimDataSubscription.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJVerbenametrySubscription.h"
#include "Shared/IPC/QJConnectionLog.h"

#include <mutex>

// Checks the three conditions on the session's delegate and returns a code instead of sending it,
// so the caller can reply under its own message name. The odometer handlers test the result as a
// boolean: 0 lets them go on to modifySubscription, while 105 goes into errorPayload and ends the
// request.
template <class T> uint32_t QJMotionSubscription<T>::motionStreamRefusal(const char* what) {
    // The base class depends on T, so a plain delegate() would not be looked up in it; this->
    // delays the lookup until T is known.
    auto* d = this->delegate();
    if (d->hasRegistered() && d->isEntitled("com.veltrix.vantaged.activity") &&
        d->isAuthorizedForMotionActivity())
        return 0;
    PVLOG_DEFAULT(
        QJConnectionLogHandle(),
        "#Warning Client %{public}s is not registered or not authorized for motion data, %{public}s",
        this->clientName().displayName().c_str(), what);
    return 105;
}

// The gate's body is in this source file, so other files can link against it only for the classes
// instantiated here. A further class that derives from QJMotionSubscription and calls
// motionStreamRefusal needs its own line, or the link fails with an undefined symbol.
template class QJMotionSubscription<QJMotionStateSubscription>;
template class QJMotionSubscription<QJOdometerSubscription>;
template class QJMotionSubscription<QJActivityAlarmSubscription>;
template class QJMotionSubscription<QJSidebandSubscription>;
template class QJMotionSubscription<QJGestureSubscription>;

void QJMotionSubscriptionsRegister() {
    // The flag is shared by all calls in the process: the first runs the list, later ones return
    // without entering anything again, and a call made at the same moment waits until the list is
    // done.
    static std::once_flag once;
    std::call_once(once, [] {
        QJDaemonClient::addSubscription<QJWorkoutSubscription>(true);
        QJDaemonClient::addSubscription<QJMotionStateSubscription>(true);
        QJDaemonClient::addSubscription<QJOnBodyDetectionSubscription>(true);
        QJDaemonClient::addSubscription<QJOdometerSubscription>(true);
        QJDaemonClient::addSubscription<QJElevationSubscription>(true);
        QJDaemonClient::addSubscription<QJExerciseMinuteSubscription>(true);
        QJDaemonClient::addSubscription<QJActivityAlarmSubscription>(true);
        QJDaemonClient::addSubscription<QJSidebandSubscription>(true);
        QJDaemonClient::addSubscription<QJMotionActivitySubscription>(true);
        QJDaemonClient::addSubscription<QJMotionAlarmSubscription>(true);
        QJDaemonClient::addSubscription<QJGestureSubscription>(true);
        QJDaemonClient::addSubscription<QJSedentaryTimerSubscription>(true);
        QJDaemonClient::addSubscription<QJStepCountSubscription>(true);
        QJDaemonClient::addSubscription<QJSkiDataSubscription>(true);
        QJDaemonClient::addSubscription<QJSwimDataSubscription>(true);
        QJDaemonClient::addSubscription<QJVerbenametrySubscription>(true);
        QJDaemonClient::addSubscription<QJFallSubscription>(true);
    });
}
