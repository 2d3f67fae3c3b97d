#pragma once
// QJCompanionNotifier: the daemon's one gateway to the paired device. It publishes the paired device's
// connection (notifications 5 and 6, at construction and on every connection update), sends typed
// messages for any component (sendCompanionMessage, inside a doAsyncOnCompanionNotifier block) and takes
// the messages of the paired device, through its transport (QJCompanionTransport, which it owns).
//
// The working object is one of two variants: QJCompanionNotifierWatch on a watch (it subscribes to the
// phone's odometer, elevation, coarse elevation and stride-session data and republishes them) and
// QJCompanionNotifierCompanion elsewhere (it serves them, pings the watch once and declares a silent watch
// lost). The service is QJCompanionNotifierAdapter ("QJCompanionNotifier") on "QJCompanionNotifierSilo";
// everything runs there under the notifier's recursive mutex.
//
// Inputs: the data-protection manager's unlocked-since-first-boot state and the fitness-tracking
// notifier's state (each change republishes 5 and 6), the motion-state observer's notification 1.
// Settings (motion settings): "CompanionStateSyncInterval" (read, then replaced by the timer's own
// period), "CompanionConnectionKeepAliveInterval" (the phone's; 300 s, values of 0 or less refused).
#include "Daemon/Motion/Odometer/QJOdometerNotifier_Type.h"
#include "Daemon/Shared/Companion/QJCompanionNotifierProtocol.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier_Type.h"
#include "Platform/Core/PVData.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QJCompanionTransport;
class QJTimer;
class JXStrideCalibrator;

class QJCompanionNotifier : public QJCompanionNotifier_Type::Notifier {
public:
    using Type = QJCompanionNotifier_Type;
    using Notification = Type::Notification;

    explicit QJCompanionNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe);
    ~QJCompanionNotifier() override;

    std::string notificationName(Notification n) override { return std::to_string(n); }
    bool registerForNotificationInternal(Notification) override { return true; }
    bool unregisterForNotificationInternal(Notification) override { return true; }

    // ---- the sides' operations ----
    virtual void stateSync(bool connected) = 0;
    virtual void handleStateSyncTimerExpiry() = 0;
    virtual void receiveCompanionMessage(Type::Type type, const PVDataRef& data) = 0;
    virtual void
    handleMotionStateObserverNotification(int32_t notification,
                                          const QJMotionStateObserver_Type::NotificationData& data) = 0;

    // Virtual, so that a sender's block reaches it without linking the notifier.
    virtual void sendCompanionMessage(Type::Type type, const PVDataRef& data, int32_t priority,
                                      bool fireAndForget, bool encrypt, bool bypassConnectionCheck,
                                      double timeout) const;
    // With the mutex held: publishes 5 and 6, runs stateSync and reports the paired device's status.
    void connectionUpdate(bool connected);
    // With the mutex held: every 10 s, or never.
    void setStateSyncTimer(bool enable);
    bool isTransportConnected() const;
    bool isPairedDeviceElevationCapable() const;
    bool isPairedDeviceListedModel() const;

    double stateSyncInterval() const { return fStateSyncInterval; }
    bool unlockedSinceFirstBoot() const { return fUnlockedSinceFirstBoot; }
    bool fitnessTracking() const { return fFitnessTracking; }
    QJCompanionTransport* transport() const { return fTransport.get(); }
    int clientCount(Notification n) { return int(copyRegistrationsFor(n).size()); }

    // The model lists (Resources/Companion/PairedDeviceModels.plist): whether the model begins with one
    // of the listed prefixes.
    static bool isElevationCapableModel(const std::string& model);
    static bool isListedModel(const std::string& model);

protected:
    void assertLocked() const;
    // A checked motion-state message (18) to this device's motion-state observer.
    void passToMotionStateObserver(const PVDataRef& data) const;
    // A decodable calibration record (14) to this device's motion calibration sync store.
    void passToMotionSyncStore(const PVDataRef& data) const;

    bool fUnlockedSinceFirstBoot = false;
    bool fFitnessTracking = false;

private:
    struct Clients;
    void publishConnection(bool connected);

    double fStateSyncInterval;
    std::shared_ptr<QJTimer> fStateSyncTimer;
    std::unique_ptr<Clients> fClients;
    // The paired device's unique identifier at the last update; none before the first paired device.
    std::optional<std::string> fPairedDeviceIdentity;
    std::shared_ptr<QJCompanionTransport> fTransport;
};

// The watch: the subscribing side.
class QJCompanionNotifierWatch : public QJCompanionNotifier {
public:
    static constexpr double kSpectatorExpiry = 3299;
    static constexpr double kSpectatorRecheck = 3300;

    explicit QJCompanionNotifierWatch(const std::shared_ptr<QJIntersiloUniverse>& universe);
    ~QJCompanionNotifierWatch() override;

    using QJCompanionNotifier::registerForNotification;
    bool registerForNotification(int client, Notification n, const Type::RegistrationInfo& info) override;
    bool unregisterForNotification(int client, Notification n) override;
    void stateSync(bool connected) override;
    void handleStateSyncTimerExpiry() override;
    void receiveCompanionMessage(Type::Type type, const PVDataRef& data) override;
    void handleMotionStateObserverNotification(int32_t,
                                               const QJMotionStateObserver_Type::NotificationData&) override {
    }

    void toggleCoarseElevationSubscription(bool enable);
    void checkAndToggleSpectatorSubscriptions();
    void sendLastOverriddenSession() const;

    bool coarseElevationSubscribed() const { return fCoarseElevationSubscribed; }
    int64_t lastOverriddenSession() const { return fLastOverriddenSession; }

private:
    void send(Type::Type type, const PVDataRef& data = nullptr) const;

    int64_t fLastOverriddenSession = 0;
    std::shared_ptr<QJTimer> fSpectatorTimer;
    bool fCoarseElevationSubscribed = false;
};

// The phone: the serving side.
class QJCompanionNotifierCompanion : public QJCompanionNotifier {
public:
    static constexpr double kDefaultKeepAliveInterval = 300;
    static constexpr double kSpectatorExpiry = 3599;
    static constexpr double kSpectatorRecheck = 3600;
    static constexpr double kPingInterval = 120;

    explicit QJCompanionNotifierCompanion(const std::shared_ptr<QJIntersiloUniverse>& universe);
    ~QJCompanionNotifierCompanion() override;

    void stateSync(bool connected) override;
    void handleStateSyncTimerExpiry() override;
    void receiveCompanionMessage(Type::Type type, const PVDataRef& data) override;
    void
    handleMotionStateObserverNotification(int32_t notification,
                                          const QJMotionStateObserver_Type::NotificationData& data) override;

    void onOdometerNotification(int32_t notification, const QJOdometerNotifier_Type::NotificationData& data);
    void checkAndSendCompanionPing();
    void checkAndToggleSpectatorSources();
    void toggleCoarseElevationSource(bool enable);

    bool cyclingSpectator() const { return fCyclingSpectator; }
    bool elevationSpectator() const { return fElevationSpectator; }
    bool coarseElevationSpectator() const { return fCoarseElevationSpectator; }
    int64_t strideSession() const { return fStrideSession; }
    bool pingSent() const { return fPingSent; }
    double keepAliveInterval() const { return fKeepAliveInterval; }
    // The odometer notifications the odometer client is registered for now.
    std::vector<int32_t> odometerRegistrations() const;
    // The phone's own stride calibrator: only on a watch companion without the step-count notifier.
    JXStrideCalibrator* strideCalibrator() const { return fStrideCalibrator.get(); }

private:
    void registerOdometer(int32_t notification);
    void unregisterOdometer(int32_t notification);
    void handSession(int64_t session);

    struct Odometer;
    std::unique_ptr<Odometer> fOdometer;
    bool fCyclingSpectator = false;
    bool fElevationSpectator = false;
    int64_t fStrideSession = 0;
    double fKeepAliveInterval = kDefaultKeepAliveInterval;
    double fLastMessageTime;
    bool fPingSent = false;
    std::shared_ptr<QJTimer> fPingTimer;
    std::shared_ptr<QJTimer> fSpectatorTimer;
    std::unique_ptr<JXStrideCalibrator> fStrideCalibrator;
    bool fCoarseElevationSpectator = false;
};

class QJCompanionNotifierAdapter : public QJNotifierServiceAdapter,
                                   public virtual QJCompanionNotifierProtocol {
public:
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    QJCompanionNotifierAdapter();
    ~QJCompanionNotifierAdapter() override;
    void beginService() override;
    void endService() override;
    QJCompanionNotifier* adaptee() const { return fNotifier.get(); }

    void doAsyncOnCompanionNotifier(QJCompanionNotifierBlock block) override;
    void doAsyncOnCompanionNotifierWithReply(QJCompanionNotifierBlock block, QJReply<void()> reply) override;
    bool syncgetDoSyncOnCompanionNotifier(QJCompanionNotifierBlock block) override;

private:
    std::shared_ptr<QJCompanionNotifier> fNotifier;
};
