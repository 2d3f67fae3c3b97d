#pragma once
// Time assistance: hands the GNSS engine the platform's reference time with its uncertainty, so that a
// session starts with a known time. Fed when the controller starts its assistance, on a single shot, on
// each new reference time the time manager announces, and every 15 s while the engine delivers epochs
// without a position (docs/GnssAssistance.md).
//
// Owned by the GNSS controller; every call runs on its silo.
#include <functional>
#include <memory>

class QJIntersiloUniverse;
namespace GNSS {
struct PerEpochData;
}
namespace QJTimeManager_Type {
class Client;
}

class QJGnssAssistanceTime {
public:
    // (reference time: absolute seconds, uncertainty: seconds)
    using GnssTimeAssistanceCallback = std::function<void(double, double)>;

    // Null when the setting "GpsAssistanceTime" is present and not 1.
    static std::unique_ptr<QJGnssAssistanceTime> create(std::shared_ptr<QJIntersiloUniverse> universe,
                                                        GnssTimeAssistanceCallback callback);
    QJGnssAssistanceTime(std::shared_ptr<QJIntersiloUniverse> universe, GnssTimeAssistanceCallback callback);
    ~QJGnssAssistanceTime();
    QJGnssAssistanceTime(const QJGnssAssistanceTime&) = delete;
    QJGnssAssistanceTime& operator=(const QJGnssAssistanceTime&) = delete;

    void start();
    void stop();
    void singleShot();
    void feedPerEpoch(const GNSS::PerEpochData& epoch);
    void onTimeNotification(int notification);
    void feedAssistanceTime();

    const std::shared_ptr<QJIntersiloUniverse>& universe() const { return fUniverse; }
    bool isRegisteredForTimeNotifications() const { return fRegistered; }
    // The uncertainty floor for hardware with or without GPS time transfer, and the one this process uses
    // (fixed on the first feed).
    static double uncertaintyFloorFor(bool supportsGpsTimeTransfer);
    static double uncertaintyFloor();

private:
    void registerForTimeNotifications();
    void unregisterForTimeNotifications();

    std::unique_ptr<QJTimeManager_Type::Client> fTimeManagerClient;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    bool fRegistered = false;
    GnssTimeAssistanceCallback fTimeAssistanceCallback;
    double fLastRefreshTime = -1.0;
};
