#pragma once
// QJWeatherNotifier: republishes the barometric pressure of the local weather forecast inside the
// daemon. Its service object (QJWeatherNotifierAdapter) hands it each forecast's current conditions; the
// notifier takes the pressure (hectopascals, published in pascals) and the observation time, feeds the
// fitness-session metrics and the elevation metrics, and publishes the pair as notification 0, kept for
// later clients. One notifier per process, made by the first createInUniverse and never destroyed; its
// shutdown does nothing, so it keeps its clients and data across service restarts.
//
// The pressure comes from outside: a value that is not finite or not a plausible surface pressure
// (kMinimumPascals to kMaximumPascals) is dropped with a line and fed nowhere. Logs on
// "com.veltrix.vantaged.Motion" ("Pressure" for updates, "Motion" for registrations) and the legacy log.
#include "Daemon/Motion/Elevation/QJWeatherNotifier_Type.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <functional>
#include <memory>
#include <string>

class PVWeatherConditions;

class QJWeatherNotifier : public QJWeatherNotifier_Type::Notifier {
public:
    using Notification = QJWeatherNotifier_Type::Notification;
    // Below the summit of the highest mountain's lowest pressures and above the highest sea-level record.
    static constexpr float kMinimumPascals = 30000;
    static constexpr float kMaximumPascals = 110000;

    static QJWeatherNotifier* createInUniverse(const std::shared_ptr<QJIntersiloUniverse>& universe);

    // Any thread: the update runs on the notifier's silo, the conditions kept alive until then.
    void onCurrentConditions(const std::shared_ptr<const PVWeatherConditions>& conditions);

    void shutdown() override;
    std::string notificationName(Notification n) override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;

    // Where the pressure goes besides the clients: the fitness-session metrics (pascals) and the elevation
    // metrics (time, pascals). Tests replace them (null members: back to the daemon's).
    struct Feeds {
        std::function<void(float)> fitness;
        std::function<void(double, float)> elevation;
    };
    static void setFeedsForTesting(Feeds feeds);

    ~QJWeatherNotifier() override;

private:
    explicit QJWeatherNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe);
    void update(const PVWeatherConditions& conditions);
    size_t clientCount(Notification n);
};
