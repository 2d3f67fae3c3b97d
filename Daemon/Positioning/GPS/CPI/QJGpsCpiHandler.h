#pragma once
// QJGpsCpiHandler: decides when to ask the Wi-Fi positioning for a fresh coarse position that the GNSS
// side can inject into its receiver (coarse-position injection). It injects nothing itself: it requests
// a Wi-Fi location through its own Wi-Fi location client; the fix reaches its owner through the owner's
// own location notifications, and the owner injects it and hands it back here (addLocation).
//
// CPI is enabled by a slow GNSS speed (0 to under 15 m/s) while Wi-Fi is powered, the owner allows it and
// the signal environment is neither rural nor foliage; it ends when one of those no longer holds. While
// enabled, requests are spaced by an interval that grows when the user stands still (30 s), when recent
// Wi-Fi fixes are poor (45 s) and when requests keep finding nothing (90 s). The settings
// "ForceCPIEnabled" and "ForceCPIDisabled" (read at construction) override the decision while Wi-Fi is
// powered; when both are set, the disable wins.
//
// Embedded in its owner (position assistance, a baseband GPS controller) and used on the owner's silo.
#include "Daemon/Positioning/SignalEnvironment/QJSignalEnvironmentDataManager.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Juniper/Math/QJRunningBufferStats.h"
#include "Platform/Time/PVTime.h"

#include <deque>
#include <memory>

class QJIntersiloUniverse;
class QJWifiLocationClient;

class QJGpsCpiHandler {
public:
    static constexpr size_t kMaxRecentLocations = 6;

    explicit QJGpsCpiHandler(const std::shared_ptr<QJIntersiloUniverse>& universe);
    ~QJGpsCpiHandler();
    QJGpsCpiHandler(const QJGpsCpiHandler&) = delete;
    QJGpsCpiHandler& operator=(const QJGpsCpiHandler&) = delete;

    void updateDefaultWrites();
    // A Wi-Fi fix the owner injected; newest first, at most six kept.
    void addLocation(const QJDaemonLocation& location);
    // Forgets the recent fixes, speeds and requests; whether CPI is enabled stays.
    void reset();
    // One decision step per GNSS fix (speed in m/s, the fix's time) or per tick without a fix (speed -1,
    // the current time). ageOfPowerMode: s since the power mode changed, -1 when unknown.
    void manageCPI(PVAbsoluteTime now, float speed, const bool isLowPower,
                   const PVTimeInterval ageOfPowerMode, const bool isWiFiPowered,
                   QJSignalEnvironmentProvider_Type::SignalEnvironmentType signalEnv);

    // The owner's permission, written by the owner.
    bool fCpiAllowed = true;

    bool isEnabled() const { return fCPIEnabled; }
    double requestInterval() const { return fRequestInterval; }
    double lastRequestTime() const { return fLastRequestTime; }
    int emptyResultCounter() const { return fEmptyResultCounter; }
    const std::deque<QJDaemonLocation>& recentLocations() const { return fRecentLocations; }
    size_t speedSampleCount() const { return fSpeedStatistics.count(); }
    bool forceEnabled() const { return fForceCPIEnabled; }
    bool forceDisabled() const { return fForceCPIDisabled; }

private:
    void updateSpeedStatistics(PVAbsoluteTime now, float speed);

    int fSpeedWindow = 30;
    QJRunningBufferStats<double> fSpeedStatistics{30};
    bool fCPIEnabled = false;
    double fLastSpeedTime = 0;
    std::deque<QJDaemonLocation> fRecentLocations; // newest first
    double fLastRequestTime = 0;                   // 0: none yet
    double fRequestInterval = 0;
    int fEmptyResultCounter = 0;
    int fLowPowerCounter = 0;
    bool fForceCPIEnabled = false;
    bool fForceCPIDisabled = false;
    double fMinInterval = 5; // s; 15 on a watch (the device's answer, read once: it never changes)
    std::unique_ptr<QJWifiLocationClient> fWifiLocationClient;
};
