#pragma once
// QJMotionAlarmNotifier: client applications' standing motion alarms. A time alarm (type 15) fires a
// number of seconds after it was armed (and every period when it repeats); an activity alarm fires when
// its coprocessor trigger has lasted its duration. A fired alarm launches its application, is delivered
// to the application's subscription and is delivered again with growing waits until acknowledged; the
// eleventh fire expires it. Alarms live in the motion alarm database and are re-armed at the first
// unlock after a start.
//
// The working object of the service "QJMotionAlarmNotifier" (QJMotionAlarmNotifierAdapter, silo
// "QJMotionAlarmNotifierSilo"); everything runs on that silo. It publishes no notifications.
#include "Daemon/Motion/MotionAlarm/JXMotionAlarm.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class JXActivityAlarmLocal;
class PVProcessAssertion;
class QJMotionAlarmDatabase;
class QJPersistentTimer;
class QJPowerAssertion;
class QJTimer;

struct QJMotionAlarm_Type {
    using Notification = int32_t;
    struct NotificationData {};
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    static constexpr const char* kServiceName = "QJMotionAlarmNotifier";

    // Result codes of the motion framework.
    enum Result : uint32_t {
        kSuccess = 100,
        kFailure = 103,
        kInvalidArgument = 107,
        kNotFound = 108,
        kNotAvailable = 109,
        kNotEntitled = 110,
    };
    // At most this many alarms per bundle: each is a row and a device-waking timer.
    static constexpr size_t kMaxAlarmsPerBundle = 32;
};

class QJMotionAlarmNotifier : public QJMotionAlarm_Type::Notifier {
public:
    using Reply = std::function<void(const std::optional<JXMotionAlarm>& alarm, uint32_t result)>;
    using LaunchReply = std::function<void(uint32_t result)>;
    // Delivers a fired alarm to a client's subscription (on the notifier's silo; the adapter hops on).
    using ClientAdapter = std::function<void(const JXMotionAlarm& alarm, uint32_t result)>;
    // Made on the universe's silo. A database is opened (the class-C cache) unless one is given.
    explicit QJMotionAlarmNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                   std::function<std::unique_ptr<QJMotionAlarmDatabase>()> openDatabase = {});
    ~QJMotionAlarmNotifier() override;

    std::string notificationName(QJMotionAlarm_Type::Notification n) override;
    bool registerForNotificationInternal(QJMotionAlarm_Type::Notification) override { return true; }
    bool unregisterForNotificationInternal(QJMotionAlarm_Type::Notification) override { return true; }
    void shutdown() override;

    bool registerClient(const std::string& bundleId, ClientAdapter adapter);
    bool unregisterClient(const std::string& bundleId);
    bool registerAlarm(const std::optional<JXMotionAlarm>& alarm, const Reply& reply);
    bool unregisterAlarm(const std::optional<JXMotionAlarm>& alarm, const Reply& reply);
    bool acknowledgeAlarm(const std::optional<JXMotionAlarm>& alarm, const Reply& reply);
    bool launchRemoteApplication(const std::string& bundleId, const LaunchReply& reply);
    bool launchWatchApplicationForCompanion(const std::string& companionBundleId);

    // The data-protection client's entry (notification 1): the first unlock restores the stored alarms.
    void onDeviceUnlockedSinceBoot(bool unlocked);

    // Whether the application is installed: a path ("/...") always is; otherwise the app registry says.
    bool isApplicationInstalled(const std::string& bundleId);

    // Tests.
    size_t timeAlarmCountForTesting() const { return fTimeAlarms.size(); }
    size_t activityAlarmCountForTesting() const { return fActivityAlarms.size(); }
    bool hasRetryTimerForTesting(uint64_t alarmId) const { return fRetryTimers.count(alarmId) != 0; }
    double retryDelayForTesting(uint64_t alarmId) const;
    QJMotionAlarmDatabase* databaseForTesting() const { return fDatabase.get(); }
    bool pairedDeviceConnected() const { return fPairedDeviceConnected; }

private:
    static bool isBundleValid(const std::string& bundleId);
    bool addTimeAlarm(const JXMotionAlarm& alarm);
    bool addActivityAlarm(const JXMotionAlarm& alarm);
    bool removeTimeAlarm(uint64_t alarmId);
    bool removeActivityAlarm(uint64_t alarmId);
    bool cancelRetryTimer(uint64_t alarmId);
    bool removeAllAlarmsForBundle(const std::string& bundleId);
    static void onPersistentTimerFired(QJPersistentTimer* timer, void* context);
    void onActivityAlarmFired(const std::shared_ptr<JXActivityAlarmLocal>& alarm);
    void fireAlarmWithRetry(uint64_t alarmId);
    void fireAlarmWithRetry(JXMotionAlarm alarm);
    void fireAlarmOnClient(const JXMotionAlarm& alarm);
    void setupRetryTimerForAlarm(const JXMotionAlarm& alarm);
    bool launchApplication(const std::string& bundleId);
    bool restoreAlarms();
    void onCompanionConnection(bool connected);

    struct Clients;
    std::function<std::unique_ptr<QJMotionAlarmDatabase>()> fOpenDatabase;
    bool fUnlockedSinceBoot = false;
    bool fPairedDeviceConnected = false;
    std::unique_ptr<QJMotionAlarmDatabase> fDatabase;
    std::map<uint64_t, std::shared_ptr<JXActivityAlarmLocal>> fActivityAlarms;
    std::map<std::string, ClientAdapter> fClients;
    std::map<uint64_t, std::shared_ptr<QJTimer>> fRetryTimers;
    std::map<uint64_t, std::unique_ptr<QJPersistentTimer>> fTimeAlarms;
    std::unique_ptr<QJPowerAssertion> fPowerAssertion;
    std::unique_ptr<Clients> fNotifierClients;
    std::shared_ptr<int> fLifetime = std::make_shared<int>(0);
};
