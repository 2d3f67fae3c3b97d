#pragma once
// QJSedentaryTimerNotifier: arms and disarms the motion coprocessor's sedentary timer for its clients,
// turns every alarm the coprocessor reports into a record of the sedentary alarm history, and delivers
// the records as notification 0 (or, with nobody listening and the device woken, posts
// "com.veltrix.vantaged.sedentarytimer"). Works only while fitness tracking is on. Right after launch a
// request can come before the fitness-tracking state has reached this silo: the state is then read from
// the fitness-tracking service (waiting for it) instead of answering 109 until the notification arrives.
//
// The service "QJSedentaryTimerNotifier" (QJSedentaryTimerNotifierAdapter on
// "QJSedentaryTimerNotifierSilo"); everything runs there under the notifier's mutex. The coprocessor's
// handler runs on the motion thread and only posts to the silo.
#include "Daemon/Motion/SedentaryTimer/QJSedentaryAlarmRecorderDb.h"
#include "Daemon/Shared/MotionState/QJMotionStateObserver_Type.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class PVDictionary;
class QJMotionCoprocessorInterface;

// The start options as they go to the coprocessor (the fields of its sedentary parameters).
struct QJSedentaryAlarmParametersOut {
    int16_t startOffset = 0;
    uint16_t period = 0;
    uint16_t reminderInterval = 0;
};
class QJTimer;

struct QJSedentaryTimerNotifier_Type {
    using Notification = int32_t;
    static constexpr Notification kNotificationAlarms = 0;
    static constexpr Notification kNotificationUnused = 1; // defined, never sent
    struct NotificationData {
        std::vector<QJSedentaryAlarmData> alarms;
    };
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    static constexpr const char* kServiceName = "QJSedentaryTimerNotifier";
    static constexpr const char* kWakeNotification = "com.veltrix.vantaged.sedentarytimer";

    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe);
    };

    // What the sedentary timer reads of the motion-state observer's notification 1 (the vehicular state;
    // in a vehicle while the confidence is positive).
    using MotionStateObservation = QJMotionStateUpdate;
    static constexpr const char* kObserverServiceName = QJMotionStateObserver_Type::kServiceName;

    enum Result : uint32_t { kSuccess = 100, kInvalid = 107, kArmed = 108, kUnavailable = 109 };
};

class QJMotionSettings;

class QJSedentaryTimerNotifier : public QJSedentaryTimerNotifier_Type::Notifier {
public:
    using Notification = QJSedentaryTimerNotifier_Type::Notification;
    // Made on the universe's silo; tests give an in-memory history and their own motion settings (null:
    // the motion thread's).
    QJSedentaryTimerNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe,
                             bool inMemoryHistory = false, const QJMotionSettings* settings = nullptr);
    ~QJSedentaryTimerNotifier() override;

    // Whether the service can serve clients: the vendor has it enabled, or the device is a watch.
    static bool isAvailable(const std::shared_ptr<QJIntersiloUniverse>& universe);

    std::string notificationName(Notification n) override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification) override { return true; }

    bool isTimerArmed();
    uint32_t startTimer(const std::string& client, const std::shared_ptr<const PVDictionary>& options);
    uint32_t stopTimer(const std::string& client);
    uint32_t getSedentaryAlarmData(std::vector<QJSedentaryAlarmData>& out, double since);
    void onSedentaryAlarm(double startTime, double firedTime, int32_t type, bool didWake);
    void onFitnessTrackingNotification(int32_t notification, bool enabled);
    void onMotionStateObservation(const QJSedentaryTimerNotifier_Type::MotionStateObservation& observation);
    // A client's start options as the coprocessor's parameters (thresholds left 0; cut to 16 bits also
    // when refused, for the log): false when the period
    // is not positive, the period or reminder does not fit 16 bits unsigned, the start offset from now does
    // not fit 16 bits signed, or the coprocessor's own rule (reminder < period, |offset| < period) fails.
    static bool parseStartOptions(const std::shared_ptr<const PVDictionary>& options, double now,
                                  QJSedentaryAlarmParametersOut& out, bool& autoReschedule);
    // One pass of the seven-day expiry.
    void aggregateRecords();

    QJSedentaryAlarmRecorderDb* historyForTesting() const { return fHistory.get(); }

private:
    void flushPendingAlarms();
    void onAlarmRecordInserted(const QJSedentaryAlarmData& record);
    void aggregateIfFirst();
    // Whether fitness tracking is on; before its first notification has come, read from the service.
    bool fitnessTrackingEnabledUL();

    struct Clients;
    bool fFitnessTrackingEnabled = false;
    bool fFitnessTrackingKnown = false;
    QJSedentaryTimerNotifier_Type::MotionStateObservation fLastObservation;
    bool fArmed = false;
    std::shared_ptr<QJSedentaryAlarmRecorderDb> fHistory;
    bool fFirstAggregationDone = false;
    double fLastDeliveredTime = 0;
    std::shared_ptr<QJTimer> fAggregationTimer;
    int64_t fActiveWindow = 90, fActiveThreshold = 60, fStepCountThreshold = 50, fPushCountThreshold = 20;
    bool fHapticFeedback = false;
    int64_t fAggregateInterval = 86400;
    std::unique_ptr<Clients> fClients;
    std::shared_ptr<int> fLifetime = std::make_shared<int>(0);
};
