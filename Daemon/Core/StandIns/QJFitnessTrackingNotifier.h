#pragma once
// QJFitnessTrackingNotifier: tells the motion services whether fitness data may be collected and relays
// the workout application's alert switches and the always-on motion-sensor logging state. Notifications
// 0 to 4 (anything else is refused); every registration posts the current state (0 or 1) to the clients
// of 0 and 1, and that state is kept, so a later client of 0 hears it too. Notification 4 goes out when
// the logging mode changes.
//
// The base holds the bookkeeping; the working object is one of two variants, the watch's
// (QJFitnessTrackingNotifierWatch) or the phone's (QJFitnessTrackingNotifierCompanion). Both read the
// user's privacy switch ("FitnessTrackingEnabled" of "com.veltrix.privacy", user "mobile", on when
// absent); the watch also the workout application's alert switches ("WorkoutStartAlertsEnabled",
// "WorkoutStopAlertsEnabled" of "com.veltrix.Workout", on when absent) and its always-on logging switch
// ("AlwaysOnMotionSensorLogging", heeded on internal builds only). A change notice of either domain
// reads them again.
//
// The service object is QJFitnessTrackingNotifierAdapter on "QJFitnessTrackingNotifierSilo", created by
// the vendor for "QJFitnessTrackingNotifier"; everything runs there. Clients attach with
// QJFitnessTrackingNotifier_Type::Client::create and are called back on their own silo; one that must know
// the state before its first notification arrives reads currentState() through
// syncgetDoSyncOnFitnessTrackingNotifier (QJFitnessTrackingNotifier.silo).
#include "Daemon/Core/StandIns/QJFitnessTrackingNotifierProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"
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
    // With the mutex held: the current state as notification 0 or 1, to their clients only.
    virtual void notifyClients();
    // The current state as notifyClients() would post it: notification 0 or 1, and its record.
    Notification currentState(QJFitnessTrackingNotifier_Type::NotificationData& data);
    virtual bool isAlwaysOnMotionSensorLoggingEnabled() { return false; }

    int clientCount(Notification n);
    void setFitnessTrackingEnabled(bool enabled) { fFitnessTrackingEnabled = enabled; }
    bool fitnessTrackingEnabled() const { return fFitnessTrackingEnabled; }
    // Stores isFitnessTrackingEnabled() and publishes it.
    void refreshFitnessTrackingEnabled();
    // 0 not known yet, 1 normal, 2 always on; a change posts notification 4.
    void setMotionSensorLoggingMode(int mode);

protected:
    // The state record of notifications 0 and 1 (the watch adds its power source).
    virtual int32_t powerSource() const { return 0; }
    // Whether data is collected now: tracking allowed (and, on the watch, the device off its charger).
    virtual bool isTrackingActive() const { return fFitnessTrackingEnabled; }
    // Runs onChange on the notifier's silo, with the mutex held, after each change notice of the domains
    // (read again first), while this notifier lives.
    void observePreferenceDomains(const std::vector<std::string>& domains, std::function<void()> onChange);

public:
    // The user's boolean preference, absent when missing or not a boolean.
    static bool boolPreference(const char* domain, const char* key, bool absent);

protected:

private:
    bool validate(Notification n);

    int fMotionSensorLoggingMode = 0;
    bool fFitnessTrackingEnabled = true;
    std::shared_ptr<int> fLifetime = std::make_shared<int>(0);
};

// The watch's variant: logging mode set at construction (always-on logging only on internal builds,
// which the simulated platform is not). It follows the daemon status service's battery record: on its
// charger (charger type 3) tracking is suspended (notification 1) and the record carries the type.
class QJFitnessTrackingNotifierWatch : public QJFitnessTrackingNotifier {
public:
    static constexpr int32_t kOnCharger = 3;
    explicit QJFitnessTrackingNotifierWatch(const std::shared_ptr<QJIntersiloUniverse>& universe);
    ~QJFitnessTrackingNotifierWatch() override;
    bool isFitnessTrackingEnabled() override;
    bool isAlwaysOnMotionSensorLoggingEnabled() override;

protected:
    int32_t powerSource() const override { return fPowerSource; }
    bool isTrackingActive() const override { return fitnessTrackingEnabled() && fPowerSource != kOnCharger; }

private:
    void onPreferencesChanged();

    struct DaemonStatusLink;
    std::unique_ptr<DaemonStatusLink> fDaemonStatus;
    int32_t fPowerSource = 0;
    bool fStartAlerts = true, fStopAlerts = true;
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
