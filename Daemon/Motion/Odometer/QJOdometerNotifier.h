#pragma once
// QJOdometerNotifier: the service "QJOdometerNotifier" (QJOdometerNotifierAdapter on
// "QJOdometerNotifierSilo"), which publishes distance (odometer entries) and floors (significant
// elevation) to the daemon and, through the subscriptions, to clients. This base owns what both device
// variants share: registration bookkeeping with its log line and power-log event, the motion-calibration
// authorization check, the 10 s speed window, the significant-elevation history with its daily expiry
// (seven days), the publication of every stored history record as notification 6, and the elevation
// delta between two times. QJOdometerNotifierWatch and QJOdometerNotifierCompanion decide what each
// registration starts (updateOdometerState).
//
// Everything runs on the service silo under the notifier's recursive mutex.
#include "Daemon/Core/Sqlite/QJActivityAggregator.h"
#include "Daemon/Motion/Elevation/QJElevationRecorderDb.h"
#include "Daemon/Motion/Elevation/QJSignificantElevationEstimator.h"
#include "Daemon/Motion/Odometer/QJOdometerNotifier_Type.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>

class QJPowerAssertion;
class QJTimer;

class QJOdometerNotifier : public QJOdometerNotifier_Type::Notifier {
public:
    using Notification = QJOdometerNotifier_Type::Notification;
    using Aggregator = QJActivityAggregator<QJSignificantElevation, QJActivityDB::ClassCDataProtectionPolicy>;

    // Made on the universe's silo; tests give an in-memory history.
    QJOdometerNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe, bool inMemoryHistory = false);
    ~QJOdometerNotifier() override;

    // Whether the vendor has the service enabled (asked once per vendor).
    static bool isServiceEnabled(const std::shared_ptr<QJIntersiloUniverse>& universe);

    void shutdown() override;
    bool registerForNotification(int client, Notification n) override;
    bool unregisterForNotification(int client, Notification n) override;
    using QJOdometerNotifier_Type::Notifier::registerForNotification;
    std::string notificationName(Notification n) override { return QJOdometerNotifier_Type::name(n); }
    bool registerForNotificationInternal(Notification) override { return true; }
    bool unregisterForNotificationInternal(Notification) override { return true; }

    virtual void updatePhoneWorkoutElevationSubscription(bool subscribe) = 0;
    virtual void updateOdometerState() = 0;

    int clientCount(Notification n);
    // Location services on and the motion-calibration system service authorized.
    bool checkAuthorization();
    // The mean non-negative gpsSpeed of the entries within 10 s of this one (0 below 0.45 m/s).
    double averageRecentSpeed(const QJOdometerEntry& entry);
    // Start -1 (and no answer for clients) with fewer than two stored changes inside [from, to].
    QJSignificantElevation querySignificantElevationDelta(double from, double to);
    // One pass of the expiry.
    void aggregateRecords();
    // The elevation counts that hold now, as the last elevation entry published (notification 7), or
    // counts 0 dated at the start of counting before the first change: false where this device follows
    // no barometer. A client that subscribes hears them at once instead of waiting for the next change.
    bool currentElevation(QJElevationChangeEntry& out);

    const std::shared_ptr<QJElevationRecorderDb>& history() const { return fHistory; }
    QJSignificantElevationEstimator& workoutEstimator() { return fWorkoutEstimator; }
    size_t speedWindowSize() const { return fSpeedWindow.size(); }

protected:
    QJPowerAssertion& powerAssertion() { return *fPowerAssertion; }
    // With the mutex held: the variant follows the barometer's elevation from now on, and the entry it
    // publishes as notification 7.
    void startElevationCounts();
    void noteElevation(const QJElevationChangeEntry& entry);
    const std::shared_ptr<Aggregator>& aggregator() const { return fAggregator; }

private:
    void logClient(int client, Notification n, bool registered);
    void onRecordStored(const QJSignificantElevation& record);

    std::shared_ptr<QJElevationRecorderDb> fHistory;
    std::shared_ptr<Aggregator> fAggregator;
    QJSignificantElevationEstimator fWorkoutEstimator{"WorkoutSignificantElevation"};
    std::unique_ptr<QJPowerAssertion> fPowerAssertion;
    std::deque<QJOdometerEntry> fSpeedWindow;
    std::shared_ptr<QJTimer> fAggregationTimer;
    std::shared_ptr<int> fLifetime = std::make_shared<int>(0);
    bool fCountsElevation = false;
    double fElevationCountsSince = 0;
    std::optional<QJElevationChangeEntry> fLastElevation;
};
