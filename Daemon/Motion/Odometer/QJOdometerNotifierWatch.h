#pragma once
// The two device variants of the odometer notifier. Both hold the notifier's power assertion ("streaming
// odometer") while notification 2 ("Cycling") has clients; the GNSS odometry and the phone relay behind
// it come with companion sync.
//
// QJOdometerNotifierWatch: while the elevation notifications (3, 7) have clients it takes the motion
// coprocessor's elevation batches and hands each entry, as a watch elevation entry, to its workout
// elevation controller, publishing what the controller answers on notification 7 ("ElevationSpectator").
// The controller hears the number of clients of notification 3. The coprocessor's handler runs under
// its hub lock and only posts to the service silo.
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
#include "Daemon/Motion/Odometer/QJOdometerNotifier.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"

#include <memory>
#include <vector>

class QJElevationController;
class QJMotionSettings;

class QJOdometerNotifierWatch final : public QJOdometerNotifier {
public:
    // settings: the motion settings the elevation controller reads (null: the motion thread's).
    QJOdometerNotifierWatch(const std::shared_ptr<QJIntersiloUniverse>& universe,
                            bool inMemoryHistory = false, const QJMotionSettings* settings = nullptr);
    ~QJOdometerNotifierWatch() override;

    void updateOdometerState() override;
    void updatePhoneWorkoutElevationSubscription(bool subscribe) override;
    // On the service silo: one coprocessor batch.
    void onElevationEntries(const std::vector<QJMotionCoprocessorInterface::ElevationChangeEntry>& batch);
    static QJElevationChangeEntry watchEntry(const QJMotionCoprocessorInterface::ElevationChangeEntry& in);

    bool followsCoprocessorElevation() const { return fFollowsElevation; }
    QJElevationController& elevationController() { return *fElevationController; }

private:
    std::unique_ptr<QJElevationController> fElevationController;
    bool fFollowsElevation = false;
    std::shared_ptr<int> fHandlerLifetime = std::make_shared<int>(0);
};

struct QJDaemonLocation;
struct QJDaemonLocationPrivate;
class QJServiceLocationProvider;
namespace QJLocationProvider_Type {
class Client;
struct NotificationData;
} // namespace QJLocationProvider_Type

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

    bool fAuthorized = false;
    bool fGpsEnabled = false;
    std::unique_ptr<QJLocationProvider_Type::Client> fLocationControllerClient;
    std::unique_ptr<QJLocationProvider_Type::Client> fGnssProviderClient;
    std::shared_ptr<QJServiceLocationProvider> fServiceProvider;
    std::unique_ptr<QJLocationProvider_Type::Client> fServiceProviderClient;
    bool fFollowsElevation = false;
    std::shared_ptr<int> fHandlerLifetime = std::make_shared<int>(0);
};
