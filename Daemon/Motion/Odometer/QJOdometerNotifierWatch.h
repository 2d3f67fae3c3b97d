#pragma once
// The two device variants of the odometer notifier. Both hold the notifier's power assertion ("streaming
// odometer") while notification 2 ("Cycling") has clients and GNSS odometry runs.
//
// QJOdometerNotifierWatch: GNSS odometry, barometric and coarse elevation on the watch.
// - While the motion-calibration service is authorized (the "MotionCalibration" bundle's provider; its
//   notices, 14, re-check) and notification 2 has clients, it registers for the streaming-aware location
//   provider's fixes (the watch's receiver or the phone's streamed fixes) with a best-accuracy enablement
//   assertion. Each GNSS (1) or accessory (3) fix with valid odometry becomes an entry on notification 4
//   ("CyclingSpectator"), re-based onto the notifier's own cumulative odometer: a fix that is not later
//   than the last one or more than 15 s behind is dropped, and a source change (origin device or location
//   type) or a source reset adds 0 and becomes the reference.
// - From its construction it takes the motion coprocessor's elevation batches (clients or not) and hands
//   each entry to its workout elevation controller, publishing what the controller answers on
//   notification 7; the controller asks for the phone's elevation through the companion
//   notifier's notification 4 and hears the phone's connection (companion notification 6).
// - Coarse elevation (notification 5): from the phone (companion notification 8) while it is connected and
//   elevation-capable, else from the watch's coprocessor when it counts coarse elevation (motion
//   capability bit 31), both fused by QJCoarseElevationFusion into one growing ascent.
// The coprocessor's handlers run under its hub lock and only post to the service silo.
//
// QJOdometerNotifierCompanion, the phone's: a pass-through. While the motion-calibration service is
// authorized (location services on, the "MotionCalibration" bundle allowed) it listens to the location
// controller's buffered odometry (notification 23), and while notification 2 also has clients it runs the
// GNSS receiver (the GNSS provider's and the bundle provider's locations). Each GNSS fix with valid
// odometry becomes an odometer entry on notification 4 ("CyclingSpectator", never re-based: the GNSS
// engine's own odometer), the coprocessor's elevation changes go out unchanged on notification 7 and its
// coarse elevation changes on notification 5 with source 0 (each with an activity-log record); the coarse
// counter runs while 5 has clients. It ignores the phone workout elevation switch. The bundle provider's
// authorization notices (14) re-check the authorization.
#include "Daemon/Motion/Odometer/QJCoarseElevationFusion.h"
#include "Daemon/Motion/Odometer/QJOdometerNotifier.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier_Type.h"

#include <array>
#include <memory>
#include <optional>
#include <vector>

class QJElevationController;
class QJMotionSettings;
struct QJDaemonLocation;
struct QJDaemonLocationPrivate;
class QJServiceLocationProvider;
class QJStreamingAwareLocationProviderProtocol;
namespace QJLocationProvider_Type {
class Client;
struct NotificationData;
} // namespace QJLocationProvider_Type
namespace QJSignalEnvironmentProvider_Type {
class Client;
} // namespace QJSignalEnvironmentProvider_Type

class QJOdometerNotifierWatch final : public QJOdometerNotifier {
public:
    static constexpr double kStaleFixSeconds = 15.0;
    // The daemon's internal client identity of the accuracy-enablement assertion.
    static constexpr const char* kAssertionClient = "com.veltrix.vantaged.internal.QJOdometerNotifier";

    // settings: the motion settings the elevation controller reads (null: the motion thread's).
    QJOdometerNotifierWatch(const std::shared_ptr<QJIntersiloUniverse>& universe,
                            bool inMemoryHistory = false, const QJMotionSettings* settings = nullptr);
    ~QJOdometerNotifierWatch() override;

    void updateOdometerState() override;
    void updatePhoneWorkoutElevationSubscription(bool subscribe) override;
    // On the service silo: one coprocessor batch.
    void onElevationEntries(const std::vector<QJMotionCoprocessorInterface::ElevationChangeEntry>& batch);
    void onCoarseElevationEntries(const std::vector<QJMotionCoprocessorInterface::CoarseElevationChangeEntry>& batch);
    static QJElevationChangeEntry watchEntry(const QJMotionCoprocessorInterface::ElevationChangeEntry& in);

    // The location clients' callback: 14 re-checks the authorization, 0 a fix or a batch of them.
    void onLocationNotification(int client, int32_t notification, const QJLocationProvider_Type::NotificationData& data);
    // The companion client's callback: 6 the phone's connection, 4 its workout elevation, 8 its coarse
    // elevation.
    void onCompanionNotification(int32_t notification, const QJCompanionNotifier_Type::NotificationData& data);
    // The signal-environment provider's notification 0: its type goes to the elevation metrics.
    void onSignalEnvironmentNotification(int32_t notification, int32_t type);
    // With the mutex held.
    void updateStateOnAuthorization(bool authorized);
    void notifyLocation(const QJDaemonLocation& location, const QJDaemonLocationPrivate& priv);
    void updateCoarseElevationSubscription();
    // The time check and the re-basing of an entry onto the cumulative odometer; false: dropped.
    static bool updateOdometerWithEntry(QJOdometerEntry& last, double& odometer, QJOdometerEntry& entry, double now);

    bool followsCoprocessorElevation() const { return fFollowsElevation; }
    QJElevationController& elevationController() { return *fElevationController; }
    bool isAuthorized() const { return fAuthorized; }
    bool isGpsEnabled() const { return fGpsEnabled; }
    bool isPhoneElevationAvailable() const { return fPhoneElevationAvailable; }
    double cumulativeOdometer() const { return fOdometer; }
    bool holdsPowerAssertion();
    // The companion notifications the companion client is registered for (4 and 8 are the phone's).
    bool companionRegistered(int32_t notification) const;
    // Tests: the watch counts coarse elevation (the coprocessor, its elevation and motion capability bit 31).
    static bool watchCountsCoarseElevation();

private:
    void createClients();
    void enableGPS();
    void disableGPS();
    void setCompanionRegistration(int32_t notification, bool on);
    void publishCoarse(const QJCoarseElevationChangeEntry& sample);

    std::unique_ptr<QJElevationController> fElevationController;
    bool fFollowsElevation = false;
    bool fFollowsCoarseElevation = false;
    std::shared_ptr<int> fHandlerLifetime = std::make_shared<int>(0);
    QJOdometerEntry fLastEntry;
    double fOdometer = 0;
    bool fAuthorized = false;
    bool fGpsEnabled = false;
    bool fPhoneElevationAvailable = false;
    bool fAllSources = false;
    std::shared_ptr<QJStreamingAwareLocationProviderProtocol> fStreamingProvider;
    std::unique_ptr<QJCompanionNotifier_Type::Client> fCompanionClient;
    std::vector<int32_t> fCompanionRegistrations;
    std::shared_ptr<QJServiceLocationProvider> fServiceProvider;
    QJCoarseElevationFusion fCoarseElevationFusion;
    std::unique_ptr<QJLocationProvider_Type::Client> fServiceProviderClient;
    std::unique_ptr<QJLocationProvider_Type::Client> fStreamingProviderClient;
    std::unique_ptr<QJSignalEnvironmentProvider_Type::Client> fSignalEnvironmentClient;
};

class QJOdometerNotifierCompanion final : public QJOdometerNotifier {
public:
    explicit QJOdometerNotifierCompanion(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                         bool inMemoryHistory = false);
    ~QJOdometerNotifierCompanion() override;
    void updateOdometerState() override;
    void updatePhoneWorkoutElevationSubscription(bool) override {}

    // With the mutex held: a fix and its private part; nothing for a negative odometer, distance or
    // distance accuracy.
    void notifyLocation(const QJDaemonLocation& location, const QJDaemonLocationPrivate& priv);
    // The three location clients' callback (on the service silo): 23 buffered odometry, 14 the bundle's
    // authorization may have changed, 0 a location of the receiver.
    void onLocationNotification(int client, int32_t notification, const QJLocationProvider_Type::NotificationData& data);
    // With the mutex held: the buffered-odometry registration follows the authorization.
    void updateStateOnAuthorization(bool authorized);
    bool isAuthorized() const { return fAuthorized; }
    bool isGpsEnabled() const { return fGpsEnabled; }
    // On the service silo: one coprocessor batch of each kind.
    void onElevationEntries(const std::vector<QJMotionCoprocessorInterface::ElevationChangeEntry>& batch);
    void
    notifyCoarseElevation(const std::vector<QJMotionCoprocessorInterface::CoarseElevationChangeEntry>& batch);

private:
    void enableGPS();
    void disableGPS();
    void makeLocationClients();
    void makeServiceProviderClient();
    // A delivery of buffered odometry whose last fix is the one the previous delivery ended with.
    bool isBufferedOdometryHandled(const QJLocationProvider_Type::NotificationData& data);

    bool fAuthorized = false;
    bool fGpsEnabled = false;
    std::unique_ptr<QJLocationProvider_Type::Client> fLocationControllerClient;
    std::unique_ptr<QJLocationProvider_Type::Client> fGnssProviderClient;
    std::shared_ptr<QJServiceLocationProvider> fServiceProvider;
    std::unique_ptr<QJLocationProvider_Type::Client> fServiceProviderClient;
    bool fFollowsElevation = false;
    std::shared_ptr<int> fHandlerLifetime = std::make_shared<int>(0);
    std::optional<std::array<double, 4>> fLastBufferedFix; // time, GNSS time, odometer, distance
};
