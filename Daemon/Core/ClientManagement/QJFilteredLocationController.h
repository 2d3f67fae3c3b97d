#pragma once
// QJFilteredLocationController ("filtered"), the service through which clients receive fixes: a location
// provider fed by the streaming-aware provider that adds
//   - each client's distance filter: a fix reaches a client when it is newer than the client's reference
//     fix and farther than the filter from it, or more accurate by more than the filter;
//   - upstream throttling: from the smallest effective filter and 250 m/s it works out how long no
//     client can need a new fix, drops the upstream location registrations for that long and registers
//     again on its timer;
//   - a scheduled device wake for sleep-proof clients ("QJFilteredLocationControllerWake");
//   - the last confident location, which answers a new Location or LocationFine client at once.
// Kinds 1 and 2 are kinds of their own. Runs on "QJFilteredLocationControllerSilo"; its service object is
// QJFilteredLocationControllerAdapter.
//
// Where it differs from the older rules:
//   - when the last location client leaves, the scheduled wake is cancelled too;
//   - a fix whose next request time is less than 15 s away is still published (upstream stays
//     registered); before it was dropped, so a minimum distance time just over 15 s dropped nearly every
//     fix that arrived more than a second old;
//   - a location fix that arrives after the last location client left is not retained.
#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/ClientManagement/QJFilteredLocationControllerProtocol.h"
#include "Daemon/Core/ClientManagement/QJLastConfidentLocation.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"

#include <map>
#include <memory>
#include <optional>

class QJTimer;
class PVWakeTimer;

class QJFilteredLocationController : public QJLocationProvider, public QJLastConfidentLocation::INotifier {
public:
    static constexpr double kMaximumSpeed = 250;     // m/s
    static constexpr double kThrottleThreshold = 15; // s

    explicit QJFilteredLocationController(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJFilteredLocationController() override;

    void shutdown() override;
    bool registerForNotification(int client, Notification n) override;
    bool registerForNotification(int client, Notification n, const RegInfo& info) override;
    bool unregisterForNotification(int client, Notification n) override;
    bool getLastNotificationData(Notification n, NotificationData& out) override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;
    bool shouldNotifyClient(int client, Notification n, const NotificationData& data, char& info,
                            RegInfo& registration) override;
    void setSimulationEnabled(bool) override {}
    void setCachedLocation(const QJDaemonLocation&) override {}
    void lastConfidentLocationNotification(QJDaemonLocation location) override;

    // The upstream and client-manager callbacks (on the silo).
    void onLocationNotification(Notification n, const NotificationData& data);
    void onManagerNotification(QJClientManager_Type::Notification n,
                               const QJClientManager_Type::NotificationData& data);
    void onLocationTimer();

    double distanceFilter() const { return fDistanceFilter; }
    double minimumDistanceTime() const { return fMinimumDistanceTime; }
    double wakeInterval() const { return fWakeInterval; }
    std::optional<double> wakeDate() const { return fWakeDate; }
    bool registeredUpstream(Notification n) const;
    double locationTimerFireTime() const;
    QJLastConfidentLocation& lastConfidentLocation() { return *fLastConfidentLocation; }

private:
    bool hasLocationClients();
    void checkMinimumDistanceFilter();
    void logRequiredNotificationLevel(bool registering);
    double nextRequestTime(const QJDaemonLocation& location);
    void unregisterUpstreamLocations();
    void rescheduleWake();

    QJDistanceCalc fDistanceCalc;
    std::unique_ptr<QJLocationProvider_Type::Client> fUpstream;
    std::unique_ptr<QJClientManager_Type::Client> fManagerClient;
    std::unique_ptr<QJLastConfidentLocation> fLastConfidentLocation;
    std::shared_ptr<QJTimer> fLocationTimer;
    double fDistanceFilter = -1;
    double fMinimumDistanceTime = -1;
    std::map<int32_t, bool> fUpstreamRegistered{{0, false}, {1, false}, {2, false}};
    std::map<int, QJDaemonLocation> fReferenceFixes;
    // Each reference's date on the boot clock, which the wall clock's steps do not move: a later fix is
    // older than the reference by this clock, not by dates (set back, the wall clock would make every
    // later fix older than the last one the client had, for as long as the step).
    std::map<int, double> fReferenceSteadyDates;
    // Each client's last delivered fix: never sent twice, whether it was stale (no reference) or an
    // unavailability reset the reference in between.
    std::map<int, QJDaemonLocation> fDeliveredFixes;
    static bool isSameFixAgain(const QJDaemonLocation& fix, const QJDaemonLocation& delivered);
    double fWakeInterval = -1;
    std::optional<double> fWakeDate;
    std::shared_ptr<PVWakeTimer> fWake;
};

class QJFilteredLocationControllerAdapter : public QJLocationProviderAdapter,
                                            public virtual QJFilteredLocationControllerProtocol {
public:
    QJFilteredLocationControllerAdapter();
    ~QJFilteredLocationControllerAdapter() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJFilteredLocationController* adaptee() const { return fController.get(); }

private:
    std::shared_ptr<QJFilteredLocationController> fController;
};

namespace QJFilteredLocationController_Type {
class Client : public QJLocationProvider_Type::Client {
public:
    using QJLocationProvider_Type::Client::Client;
    static std::unique_ptr<Client> create(Callback callback, void* context,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::make_unique<Client>("QJFilteredLocationController", universe, callback, context);
    }
};
} // namespace QJFilteredLocationController_Type
