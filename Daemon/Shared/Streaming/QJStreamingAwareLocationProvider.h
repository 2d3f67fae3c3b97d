#pragma once
// QJStreamingAwareLocationProvider ("Streaming aware location provider"): on the watch, the provider in
// front of the location controller (the local source) and the streamed location provider (the remote
// source, fixes from the phone). Its state machine decides which source to register with, for which
// kind, and which of their notifications to publish; the provider carries that out and feeds the
// machine with its clients' interest, the accuracy-enablement assertions, the sources' notifications,
// the workout, the step counts and the phone's motion. Kinds 1 and 2 stay kinds of their own; every
// location kind a source delivers is published as Location. Runs on
// "QJStreamingAwareLocationProviderSilo"; its service object is QJStreamingAwareLocationProviderAdapter.
#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Daemon/Shared/Streaming/QJStreamingAwareLocationProviderProtocol.h"
#include "Daemon/Shared/Streaming/QJStreamingAwareLocationProviderStateMachine.h"
#include "Daemon/Shared/Streaming/QJStreamingAwareLocationProviderTypes.h"

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QJTimer;

class QJStreamingAwareLocationProvider : public QJLocationProvider,
                                         public QJStreamingAwareLocationProviderStateMachine::Delegate {
public:
    using Machine = QJStreamingAwareLocationProviderStateMachine;

    // The machine by the platform: on a watch with local GNSS the local-GNSS machine, on one without
    // the no-local-GNSS machine, elsewhere the passthrough machine.
    static std::unique_ptr<Machine> machineForPlatform();

    QJStreamingAwareLocationProvider(std::shared_ptr<QJIntersiloUniverse> universe,
                                     std::unique_ptr<Machine> machine = machineForPlatform());
    ~QJStreamingAwareLocationProvider() override;

    // The remote motion alarm's proxy, with the service object as its delegate.
    void connect(const std::shared_ptr<QJIntersiloProxyDelegateProtocol>& serviceObject);

    bool registerForNotification(int client, Notification n) override;
    bool registerForNotification(int client, Notification n, const RegInfo& info) override;
    bool unregisterForNotification(int client, Notification n) override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;
    bool shouldNotifyClient(int client, Notification n, const NotificationData& data, char& info,
                            RegInfo& registration) override;

    void takeAccuracyEnablementAssertion(const std::string& client, double desiredAccuracy);
    void releaseAccuracyEnablementAssertion(const std::string& client);
    // No assertion, or the finest one asks for 100 m or more (-1, best, counts as finer).
    bool isLocalGpsForbidden() const;
    void remoteDeviceMotionUpdate(QJLocationProvider_Type::MotionDetected motion, double time);

    // Machine::Delegate
    void setLocationRegistration(Machine::LocationSource source, Notification n, bool enable,
                                 const RegInfo& info) override;
    void forwardNotification(Notification n, const NotificationData& data) override;
    void setMotionAlarmRegistration(bool enable) override;
    void setStepCountRegistration(bool enable) override;
    std::unique_ptr<Machine::Timer> createTimer() override;

    Machine& machine() { return *fMachine; }

    class TimerWrapper;

private:
    static void onLocalLocationNotification(int, const Notification& n, const NotificationData& data,
                                            void* context);
    static void onStreamedLocationNotification(int, const Notification& n, const NotificationData& data,
                                               void* context);
    static void onMotionStateMediatorNotification(int, const QJMotionStateMediator_Type::Notification& n,
                                                  const QJMotionStateMediator_Type::NotificationData& data,
                                                  void* context);
    static void onStepCountNotification(int, const QJStepCountNotifier_Type::Notification& n,
                                        const QJStepCountNotifier_Type::NotificationData& data,
                                        void* context);
    static void onManagerNotification(int, const QJClientManager_Type::Notification& n,
                                      const QJClientManager_Type::NotificationData& data, void* context);
    void onSourceNotification(Machine::LocationSource source, Notification n, const NotificationData& data);

    std::unique_ptr<Machine> fMachine;
    PVLogOnChange fReceivedLog; // a notification per fix (a debug line): formatted only when the kind changes
    // The last fix published and the kind it came as: a source sends a fix once for each kind registered
    // with it (Leech, then Location, say), and each of them would be published as Location.
    std::optional<QJDaemonLocation> fLastPublished;
    Notification fLastPublishedKind = QJLocationProvider_Type::kNotificationLocation;
    std::shared_ptr<QJRemoteMotionAlarmProtocol> fRemoteMotionAlarm;
    std::optional<bool> fMotionAlarmRegistered; // what was last sent to the alarm (none: nothing yet)
    // What the provider holds with one source: the registration each of the kinds 0 to 2 was last sent
    // with (none: not registered), and whether it holds the source's LocationUnavailable (9). The machine
    // asks again at every fix; only a change goes to the source. The machines ask for 0 to 2 alone; any
    // other kind is kept beside them.
    struct SourceRegistrations {
        std::array<std::optional<RegInfo>, 3> kinds;
        std::map<int32_t, std::optional<RegInfo>> otherKinds;
        bool unavailable = false;
    };
    SourceRegistrations fLocalRegistrations;
    SourceRegistrations fRemoteRegistrations;
    std::unique_ptr<QJClientManager_Type::Client> fClientManagerClient;
    std::unique_ptr<QJLocationProvider_Type::Client> fLocalSource;
    std::unique_ptr<QJLocationProvider_Type::Client> fRemoteSource;
    std::unique_ptr<QJMotionStateMediator_Type::Client> fMotionStateMediatorClient;
    std::unique_ptr<QJStepCountNotifier_Type::Client> fStepCountClient;
    std::map<std::string, double> fAccuracyAssertions;
};

// The machine's timer over a timer of the provider's silo: fires once per enable, with the current time.
class QJStreamingAwareLocationProvider::TimerWrapper
    : public QJStreamingAwareLocationProviderStateMachine::Timer {
public:
    explicit TimerWrapper(std::shared_ptr<QJTimer> timer);
    ~TimerWrapper() override;
    void setFireTime(double time) override;
    void setHandler(std::function<void(double)> handler) override;
    void enable() override;
    void disable() override;

private:
    std::shared_ptr<QJTimer> fTimer;
    std::function<void(double)> fHandler;
    double fFireTime;
    bool fEnabled = false;
};

class QJStreamingAwareLocationProviderAdapter : public QJLocationProviderAdapter,
                                                public virtual QJStreamingAwareLocationProviderProtocol,
                                                public virtual QJRemoteMotionAlarmClientProtocol {
public:
    QJStreamingAwareLocationProviderAdapter();
    ~QJStreamingAwareLocationProviderAdapter() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJStreamingAwareLocationProvider* adaptee() const { return fProvider.get(); }

    void takeAccuracyEnablementAssertionForClientWithDesiredAccuracy(std::string client,
                                                                     double desiredAccuracy) override;
    void releaseAccuracyEnablementAssertionForClient(std::string client) override;
    void remoteDeviceMotionUpdateAtTime(int32_t motion, double time) override;

    // The machine the next provider is made with (tests); by default the platform's.
    static void setMachineFactoryForTesting(
        std::unique_ptr<QJStreamingAwareLocationProviderStateMachine> (*factory)());

private:
    std::shared_ptr<QJStreamingAwareLocationProvider> fProvider;
};

namespace QJStreamingAwareLocationProvider_Type {
class Client : public QJLocationProvider_Type::Client {
public:
    using QJLocationProvider_Type::Client::Client;
    static std::unique_ptr<Client> create(Callback callback, void* context,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::make_unique<Client>("QJStreamingAwareLocationProvider", universe, callback, context);
    }
};
} // namespace QJStreamingAwareLocationProvider_Type
