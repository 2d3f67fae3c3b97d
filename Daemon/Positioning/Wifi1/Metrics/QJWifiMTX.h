#pragma once
// QJWifiMTX: the Wi-Fi scan metrics of the access-point location service. It forwards the recordings to
// its QJWifiMTXDatabase and adds a silo of its own ("WifiMTXSilo") with a daily persistent timer
// ("WifiMTXTimer") that synchronises the counters even on days without scans, so a complete fortnight is
// posted without new activity. Every call arrives under the access-point location service's mutex.
#include "Daemon/Positioning/Wifi1/Metrics/QJWifiMTXDatabase.h"

#include <functional>
#include <memory>

class QJIntersiloUniverse;
class QJPersistentTimer;

class QJWifiMTX {
public:
    // What a firing of the daily timer does: its owner, the access-point location service, synchronises
    // under its mutex; without one the database synchronises directly.
    using TimerAction = std::function<void(QJWifiMTX&)>;

    explicit QJWifiMTX(QJWifiMTXDatabase database, TimerAction onTimer = {});
    // Invalidates the timer on the silo before the database goes: no firing follows.
    ~QJWifiMTX();
    QJWifiMTX(const QJWifiMTX&) = delete;
    QJWifiMTX& operator=(const QJWifiMTX&) = delete;

    void recordScanLookup(uint32_t apCount, uint32_t cacheHitCount, uint32_t tileHitCount, double scanTime);
    void recordPxrHits(uint32_t apCount);
    void syncNow();

    void onWifiMTXTimer();
    const std::shared_ptr<QJIntersiloUniverse>& universe() const { return fUniverse; }
    QJWifiMTXDatabase& database() { return fDatabase; }

private:
    QJWifiMTXDatabase fDatabase;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<QJPersistentTimer> fTimer;
    TimerAction fOnTimer;
};
