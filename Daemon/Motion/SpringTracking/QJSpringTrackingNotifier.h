#pragma once
// QJSpringTrackingNotifier: the working object of spring tracking ("QJSpringTrackingNotifier"). While
// tracking is on, a local activity alarm waits for trigger 14 (the wearer up and about) held for
// "SpringTrackerWakeHysteresis" seconds (motion setting, default 5); its first firing, or failing that
// the first time protected data becomes available after it was not (an unlock), is stored as one
// sleep-history event (QJSpringTrackerRecorderDb) and ends the tracking. The history is expired hourly to one
// week; after each stored event the named notification kSleepHistoryChangedNotification is posted
// (Platform/Notify), so that observers can fetch the new history.
//
// Made once per process by QJSpringTrackingNotifierAdapter on "QJSpringTrackingNotifierSilo"; everything
// runs on that silo under the notifier's mutex. It defines no notifications of its own.
#include "Platform/MotionFramework/QJSpringTrackerEntry.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class JXActivityAlarmLocal;
class QJSpringTrackerRecorderDb;
class QJTimer;
struct QJDataProtectionManager_Type;

struct QJSpringTrackingNotifier_Type {
    using Notification = int32_t;
    struct NotificationData {};
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    static constexpr const char* kServiceName = "QJSpringTrackingNotifier";
    // Posted after every stored sleep-history event.
    static constexpr const char* kSleepHistoryChangedNotification =
        "com.veltrix.vantaged.springtracking.sleephistorychanged";
};

class QJSpringTrackingNotifier : public QJSpringTrackingNotifier_Type::Notifier {
public:
    static constexpr uint32_t kWakeTrigger = 14;
    static constexpr double kExpirationInterval = 604800;
    static constexpr double kAggregationInterval = 3600;
    enum Result : int32_t { kSuccess = 100, kNotAvailable = 109 };

    explicit QJSpringTrackingNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                      bool inMemoryHistory = false);
    ~QJSpringTrackingNotifier() override;

    std::string notificationName(int32_t n) override { return std::to_string(n); }
    bool registerForNotificationInternal(int32_t) override { return true; }
    bool unregisterForNotificationInternal(int32_t) override { return true; }

    int32_t startTracking();
    int32_t stopTracking();
    bool isTracking();
    std::vector<QJSpringTrackerEntry> querySince(const QJSpringTrackerEntry& entry);

    // The activity alarm's handler: only trigger 14 records the event and ends the tracking.
    void onWakeAlarm(const std::shared_ptr<JXActivityAlarmLocal>& alarm);
    // Data availability (notification 0): protected data becoming available after it was not (an
    // unlock) while tracking records the wake event.
    void onDataAvailability(int32_t notification, int32_t availability);

    double wakeHysteresis() const { return fWakeHysteresis; }
    QJSpringTrackerRecorderDb* history() const { return fHistory.get(); }
    QJTimer* aggregationTimer() const { return fAggregationTimer.get(); }
    const std::shared_ptr<JXActivityAlarmLocal>& activityAlarm() const { return fAlarm; }

private:
    struct Clients;
    void recordWakeEventUL();
    void releaseAlarmUL();
    void aggregate();

    std::shared_ptr<QJTimer> fAggregationTimer;
    std::shared_ptr<QJSpringTrackerRecorderDb> fHistory;
    struct Aggregation;
    std::unique_ptr<Aggregation> fAggregation;
    double fWakeHysteresis = 5.0;
    std::shared_ptr<JXActivityAlarmLocal> fAlarm;
    int32_t fLastAvailability = -1; // none heard yet
    std::unique_ptr<Clients> fClients;
};
