#pragma once
// QJAutopauseProvider: the service that tells location clients when their updates may be paused because
// the user stays put (notification 0, QJAutopauseProviderTypes.h). QJAutopauseProviderConcrete watches,
// without asking for any location itself, the fixes the location controller computes for others, the
// motion activity and the device's sleep and wake, and feeds them to QJAutopauseCalculator; a 900 s timer
// on the main run loop says "all paused" when no supported location came for that long.
// QJAutopauseProviderDummy, on platforms without autopause, only logs. Everything runs on
// "QJAutopauseProviderSilo" except the timer's firing, which enters the silo synchronously.
#include "Daemon/Motion/Workout/QJAutopauseProviderTypes.h"
#include "Daemon/Positioning/Autopause/QJAutopauseCalculator.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <memory>
#include <string>

class PVRunLoopTimer;
struct QJDaemonLocation;
struct QJMotionActivity;
namespace QJLocationProvider_Type {
class Client;
struct NotificationData;
} // namespace QJLocationProvider_Type

class QJAutopauseProvider : public QJAutopauseProvider_Type::Notifier {
public:
    using Notification = QJAutopauseProvider_Type::Notification;
    using NotificationData = QJAutopauseProvider_Type::NotificationData;
    static constexpr const char* kName = "QJAutopauseProvider";

    explicit QJAutopauseProvider(std::shared_ptr<QJIntersiloUniverse> universe);
    std::string notificationName(Notification n) override;
};

class QJAutopauseProviderConcrete : public QJAutopauseProvider {
public:
    static constexpr double kNoLocationTimeout = 900; // s

    explicit QJAutopauseProviderConcrete(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJAutopauseProviderConcrete() override;

    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;

    void onLocationNotification(int32_t notification, const QJLocationProvider_Type::NotificationData& data);
    void onMotionNotification(int32_t notification, const QJMotionActivity& activity);
    void onStatusNotification(int32_t notification);
    // On the provider's silo: what the timer's firing for `firedDate` does there; nothing when the timer
    // was moved or monitoring stopped while the firing waited for the silo.
    void onLocationTimerOnSilo(double firedDate);

    const QJAutopauseCalculator& calculator() const { return fCalculator; }
    bool isMonitoring() const { return fMonitoring; }
    // The timer's fire date (absolute time); kPVRunLoopTimerNever while disarmed.
    double locationTimerFireDate() const;

private:
    struct Links;
    void startMonitoringPauseState();
    void stopMonitoringPauseState();
    void onLocationNotificationHelper(const QJDaemonLocation& location);
    void armLocationTimer();
    void disarmLocationTimer();
    void publish(const NotificationData& data);
    size_t pauseStateClients();

    QJAutopauseCalculator fCalculator;
    std::unique_ptr<Links> fLinks;
    std::shared_ptr<PVRunLoopTimer> fLocationTimer;
    bool fMonitoring = false;
};

class QJAutopauseProviderDummy : public QJAutopauseProvider {
public:
    explicit QJAutopauseProviderDummy(std::shared_ptr<QJIntersiloUniverse> universe);
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;
};
