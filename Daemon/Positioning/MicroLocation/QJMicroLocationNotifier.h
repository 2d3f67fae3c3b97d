#pragma once
// QJMicroLocationNotifier: the working object of "QJMicroLocationNotifier" on
// "QJMicroLocationNotifierSilo". It owns the micro-location database, the logic, the background
// activities, the two Wi-Fi scanners (localizing and recording), the recording timer and a power
// assertion; it is the logic's delegate, listens to the daemon's other services for trigger events and
// scans, and publishes every localization result to its clients (notification 0, never cached: a client
// that registers later hears the next result) and to the context store. Where the platform has no
// micro-location (no Wi-Fi provider) it holds only its database and logic. Everything runs on its silo;
// client handlers and deliveries hold the notifier's mutex.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationBackgroundActivities.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLogic.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationNotifier_Type.h"
#include "Daemon/Shared/WifiService/QJWifiServiceClient.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <memory>
#include <optional>
#include <string>

class QJMicroDavezadaZatabase;
class QJTimer;
struct QJSignificantVisit;
struct QJConsortAppLaunchEvent;
struct QJConsortDomiraSceneEvent;
struct QJConsortDomiraAccessoryEvent;
struct QJConsortNowPlayingEvent;
struct QJConsortPredicate;
struct QJRoutineLocationOfInterest;
class QJWifiScanner;

class QJMicroLocationNotifier : public QJMicroLocationNotifier_Type::Notifier,
                                public QJMicroLocationBackgroundActivities::IBackgroundActivitiesDelegate,
                                public QJMicroLocationLogic::ILogicDelegate,
                                public QJWifiServiceClient::IReceiver {
public:
    using Notification = QJMicroLocationNotifier_Type::Notification;
    // Named notifications observed on internal builds (posted in the daemon, e.g. by the simulation
    // service for an entitled tool).
    static constexpr const char* kLocalizeNotification = "com.veltrix.vantaged.MicroLocationAction-localize";
    static constexpr const char* kPurgeNotification = "com.veltrix.vantaged.MicroLocationAction-purge";
    static constexpr const char* kRecordNotification = "com.veltrix.vantaged.MicroLocationAction-record";

    // An empty database path selects the daemon's class-B cache database; background activities may be
    // handed in (tests), else start-up makes them.
    QJMicroLocationNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe,
                            const std::string& databasePath = std::string(),
                            std::unique_ptr<QJMicroLocationBackgroundActivities> activities = nullptr);
    ~QJMicroLocationNotifier() override;

    void shutdown() override;
    std::string notificationName(Notification) override { return "NotificationMicroLocation"; }
    bool registerForNotificationInternal(Notification) override { return true; }
    bool unregisterForNotificationInternal(Notification) override { return true; }

    void requestCurrentMicroLocation(const std::string& clientName);

    // ---- the logic's delegate ----
    void onMicroLocationsLocalized(const QJMicroLocationMeasurementInternal& measurement) override;
    void startSpectating() override;
    void stopSpectating() override;
    void startScanning(ScanActivity activity) override;
    void stopScanning(ScanActivity activity) override;
    void startRecordingTimer() override;
    void cancelRecordingTimer() override;

    // ---- the background activities' delegate ----
    void onModelGenerated(QJMicroLocationProto::Model_ModelType modelType) override;
    void onWifiChannelHistogramGenerated() override;
    bool isEnabled() override;
    std::shared_ptr<QJSilo> getSilo() override;

    // ---- the Wi-Fi service ----
    void onWifiNotification(int client, const QJWifiService_Type::Notification& n,
                            const QJWifiService_Type::NotificationData& data) override;

    // Per domain with results, one event of the context store's micro-location stream: the most probable
    // place (the first of equal maxima) with its probability, the domain and every place's probability.
    void saveLocalizationResultsToConsort(const QJMicroLocationMeasurementInternal& measurement);
    void clearConsortStream();

    // ---- locations of interest (the routine monitor) ----
    void onVisitNotification(const QJSignificantVisit& visit);
    void onLowConfidenceVisitNotification(const QJSignificantVisit& visit);
    // A leeched fix (the location controller's notification 5) while the type is unknown.
    void onLeechedLocation(double latitude, double longitude, double horizontalAccuracy);
    // Whether a request went (refused inside "MicroLocationsFetchLocationsOfInterestTimeout").
    bool fetchLocationsOfInterestAtLocation(double latitude, double longitude);
    void onRoutineLocationsOfInterest(const std::vector<QJRoutineLocationOfInterest>& locations,
                                      const std::string& error);
    // The routine bundle's significant-locations authorization: result 0 (always) enables. Read first
    // once the cache is populated (after the client manager holds the registration for its changes).
    void readRoutineAuthorizationOncePopulated();
    void requestRoutineAuthorization();
    void onRoutineAuthorization(int32_t result);

    // The home-accessory provider: its power (0) and the accessories found (1, 2).
    void onDomiraNotification(int32_t n, const QJDomiraProvider_Type::NotificationData& data);

    // ---- the context monitor's events ----
    void onForegroundAppLaunch(const QJConsortAppLaunchEvent& event);
    void onDomiraScene(const QJConsortDomiraSceneEvent& event);
    void onDomiraAccessory(const QJConsortDomiraAccessoryEvent& event);
    void onNowPlaying(const QJConsortNowPlayingEvent& event);
    // The event as the logic's message: one output device per identifier, in the event's key order.
    static QJMicroLocationProto::NowPlaying nowPlayingMessage(const QJConsortNowPlayingEvent& event);
    // Launches of any application but "MicroLocationsAppBlacklist"'s; only the notes application's.
    static QJConsortPredicate appLaunchPredicate();
    static QJConsortPredicate notesLaunchPredicate();

    // The application monitor: notification 3 of exactly "com.veltrix.VoxaViewService" is an invocation
    // of the voice assistant.
    void onAppMonitorNotification(int32_t n, const std::string& bundleId);

    // A system-wide named notification (from any thread but the silo).
    void onNotificationCenterNotification(const std::string& name);

    QJMicroLocationLogic& logic() { return *fLogic; }
    QJMicroDavezadaZatabase& database() { return *fDatabase; }
    bool isStarted() const;

private:
    struct Clients;
    void startClients();
    void startConsortSource(int type, bool start);
    // Observes a named notification for onNotificationCenterNotification (cancelled at shutdown).
    uint64_t observeName(const char* name);
    void stopRecordingTimer();
    QJWifiScanner* scannerFor(ScanActivity activity);
    void onDaemonStatusNotification(int32_t n, const void* data);
    void onClientManagerNotification(int32_t n, int32_t first, const std::string& clientKey);
    void onDataProtectionNotification(int32_t n, int32_t availability);
    void onStepCountNotification(int32_t n, const void* data);
    void onBasaltNotification(int32_t n);

    std::unique_ptr<QJMicroDavezadaZatabase> fDatabase;
    std::unique_ptr<QJMicroLocationLogic> fLogic;
    std::unique_ptr<QJMicroLocationBackgroundActivities> fActivities;
    std::unique_ptr<Clients> fClients;
};
