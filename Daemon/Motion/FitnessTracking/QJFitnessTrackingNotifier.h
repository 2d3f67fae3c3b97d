#pragma once
// QJFitnessTrackingNotifier: tells the motion services whether fitness data may be collected and relays
// the workout application's alert switches and the always-on motion-sensor logging state. Notifications
// 0 to 4 (anything else is refused), each kept as its last value for later clients. The first client of a
// notification makes the current state (0 or 1) go to the clients of that state; only the current state
// is kept, so a client of 1 registering after tracking came back does not hear the old suspension. Each
// such publication also sends an activity-log record (fitnessTracking) to "QJActivityLogger".
//
// The base holds the bookkeeping; the working object is one of two variants:
// - the watch's (QJFitnessTrackingNotifierWatch) follows the user's switch "EnableFitnessTracking" of the
//   watch lifestyle privacy domain (on when absent), is suspended while on its charger (the daemon
//   status's charger type 3, carried as the record's power source), publishes the session-tracker
//   application's workout alert switches (2 and 3, once at construction and on a change) and, on internal
//   builds, the general domain's "AlwaysOnMotionSensorLogging" (4). A change notice of a domain reads it
//   again (Platform/Prefs/PVWatchLifestylePreferences.h).
// - the phone's (QJFitnessTrackingNotifierCompanion) follows the platform privacy service's motion
//   override (Platform/Privacy): tracking is suspended while the motion access is overridden and also
//   when the service cannot be asked.
//
// The service object is QJFitnessTrackingNotifierAdapter on "QJFitnessTrackingNotifierSilo", created by
// the vendor for "QJFitnessTrackingNotifier"; everything runs there. Clients attach with
// QJFitnessTrackingNotifier_Type::Client::create and are called back on their own silo; one that must know
// the state before its first notification arrives reads currentState() through
// syncgetDoSyncOnFitnessTrackingNotifier (QJFitnessTrackingNotifier.silo).
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingNotifierProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct QJFitnessTrackingNotifier_Type {
    using Notification = int32_t;
    static constexpr Notification kNotificationFitnessTrackingEnabled = 0;
    static constexpr Notification kNotificationFitnessTrackingDisabled = 1;
    static constexpr Notification kNotificationWorkoutStartAlert = 2;
    static constexpr Notification kNotificationWorkoutStopAlert = 3;
    static constexpr Notification kNotificationAlwaysOnMotionSensorLogging = 4;
    struct NotificationData {
        bool fitnessTrackingEnabled = false;
        int32_t powerSource = 0; // 3: on charger (watch, notifications 0 and 1)
    };
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    static constexpr const char* kServiceName = "QJFitnessTrackingNotifier";

    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe);
    };
};

class QJFitnessTrackingNotifier : public QJFitnessTrackingNotifier_Type::Notifier {
public:
    using Notification = QJFitnessTrackingNotifier_Type::Notification;

    explicit QJFitnessTrackingNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe);
    ~QJFitnessTrackingNotifier() override;

    std::string notificationName(Notification n) override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;

    // Whether the user allows fitness tracking.
    virtual bool isFitnessTrackingEnabled() = 0;
    // With the mutex held: the current state as notification 0 or 1, to their clients only, and its
    // activity-log record.
    virtual void notifyClients();
    virtual bool isAlwaysOnMotionSensorLoggingEnabled() { return false; }
    // The current state as notifyClients() would post it: notification 0 or 1, and its record.
    Notification currentState(QJFitnessTrackingNotifier_Type::NotificationData& data);

    int clientCount(Notification n);
    void setFitnessTrackingEnabled(bool enabled) { fFitnessTrackingEnabled = enabled; }
    bool fitnessTrackingEnabled() const { return fFitnessTrackingEnabled; }
    // Stores isFitnessTrackingEnabled() and publishes it (the change notices' handler).
    void refreshFitnessTrackingEnabled();
    // 1 off, 2 always on (0: not read yet); a change posts notification 4.
    void setMotionSensorLoggingMode(int mode);

    // The user's boolean preference of a watch lifestyle domain; absent when missing or not a boolean.
    static bool boolPreference(const char* domain, const char* key, bool absent);
    static bool hasBoolPreference(const char* domain, const char* key, bool& value);

protected:
    // The state record of notifications 0 and 1 (the watch adds its power source).
    virtual int32_t powerSource() const { return 0; }
    // Whether data is collected now: tracking allowed (and, on the watch, the device off its charger).
    virtual bool isTrackingActive() const { return fFitnessTrackingEnabled; }
    // The activity-log record of a publication.
    virtual void logActivity();
    // Runs onChange on the notifier's silo, with the mutex held, after each posting of the notice (the
    // domains are read again first), while this notifier lives.
    void observeNotice(const std::string& notice, const std::vector<std::string>& domains,
                       std::function<void()> onChange);

private:
    // The checks and lines of both registration hooks; signature: the hook's, for the legacy log.
    bool validate(Notification n, const char* signature);

    int fMotionSensorLoggingMode = 0;
    bool fFitnessTrackingEnabled = true;
    std::shared_ptr<int> fLifetime = std::make_shared<int>(0);
};

// The watch's variant. It follows the daemon status service's battery record: on its charger (charger
// type 3) tracking is suspended (notification 1) and the record carries the type.
class QJFitnessTrackingNotifierWatch : public QJFitnessTrackingNotifier {
public:
    static constexpr int32_t kOnCharger = 3;
    explicit QJFitnessTrackingNotifierWatch(const std::shared_ptr<QJIntersiloUniverse>& universe);
    ~QJFitnessTrackingNotifierWatch() override;
    bool isFitnessTrackingEnabled() override;
    bool isAlwaysOnMotionSensorLoggingEnabled() override;
    // Reads the workout alert switches; a change (or the first reading) is published as 2 or 3.
    void updateWorkoutAlertFlags();

protected:
    int32_t powerSource() const override { return fChargerType; }
    bool isTrackingActive() const override { return fitnessTrackingEnabled() && fChargerType != kOnCharger; }
    void logActivity() override;

private:
    struct DaemonStatusLink;
    std::unique_ptr<DaemonStatusLink> fDaemonStatus;
    int32_t fWorkoutStartAlert = 0, fWorkoutStopAlert = 0; // 0 not read, 1 off, 2 on
    int32_t fChargerType = 0;
};

// The phone's variant.
class QJFitnessTrackingNotifierCompanion : public QJFitnessTrackingNotifier {
public:
    explicit QJFitnessTrackingNotifierCompanion(const std::shared_ptr<QJIntersiloUniverse>& universe);
    bool isFitnessTrackingEnabled() override;
};

class QJFitnessTrackingNotifierAdapter : public QJNotifierServiceAdapter,
                                         public virtual QJFitnessTrackingNotifierProtocol {
public:
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);

    QJFitnessTrackingNotifierAdapter();
    ~QJFitnessTrackingNotifierAdapter() override;
    void beginService() override;
    void endService() override;
    QJFitnessTrackingNotifier* adaptee() const;
    bool syncgetDoSyncOnFitnessTrackingNotifier(QJFitnessTrackingNotifierBlock block) override;

private:
    std::shared_ptr<QJFitnessTrackingNotifier> fNotifier;
};

// Registers the adapter's class with the vendor's registry; idempotent.
void QJFitnessTrackingNotifierRegisterService();
