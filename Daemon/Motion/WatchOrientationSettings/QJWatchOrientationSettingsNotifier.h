#pragma once
// QJWatchOrientationSettingsNotifier: tells motion components on which wrist the watch is worn, on which
// side its crown sits (the watch system's preferences "wornOnRightArm" and "invertUI" of
// "com.veltrix.orbel"), and whether it is on the wrist (the platform's on-wrist monitor). Both
// preferences are re-read at each of their named notifications and published as notification 0; every
// first registration of a notification publishes notification 0 again; each on-wrist change is
// published as notification 1. The observers and the monitor run from construction to shutdown,
// whatever the number of clients.
//
// The working object of "QJWatchOrientationSettingsNotifier" (QJWatchOrientationSettingsNotifierAdapter),
// on its universe's silo under the notifier's mutex. The named notifications arrive on a queue of their
// own and hop synchronously onto the silo; the monitor delivers on the silo's queue.
#include "Daemon/Motion/WatchOrientationSettings/QJWatchOrientationSettingsNotifier_Type.h"
#include "Platform/Notify/PVNotify.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <memory>
#include <string>

class PVOnWristMonitor;
struct PVOnWristState;

class QJWatchOrientationSettingsNotifier : public QJWatchOrientationSettingsNotifier_Type::Notifier {
public:
    using Notification = QJWatchOrientationSettingsNotifier_Type::Notification;
    using WristState = QJWatchOrientationSettingsNotifier_Type::WristState;

    // On the universe's silo.
    explicit QJWatchOrientationSettingsNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe);
    ~QJWatchOrientationSettingsNotifier() override;

    void queryOrientationSettings();
    void onWristStateChange(const WristState& state);
    void onOrientationSettingsChanged();
    void shutdown() override;

    std::string notificationName(Notification n) override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;

    // The monitor's record as published.
    static WristState wristStateFrom(const PVOnWristState& state);

    int32_t wrist() const { return fWrist; }
    int32_t crown() const { return fCrown; }

private:
    void onWristMonitorUpdate(const PVOnWristState& state);

    std::shared_ptr<PVOnWristMonitor> fMonitor;
    int32_t fWrist = 0;
    int32_t fCrown = 1;
    PVNotifyToken fInvertUIToken = kPVNotifyTokenNone;
    PVNotifyToken fWristToken = kPVNotifyTokenNone;
    bool fObserversRemoved = false;
    std::shared_ptr<int> fLifetime = std::make_shared<int>(0);
};
