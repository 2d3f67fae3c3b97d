/*
 * Turns speed samples and radio conditions into spaced Wi-Fi location requests. Each manageCPI
 * step first settles whether CPI is enabled, then works out the request interval from the speed
 * statistics, the stored fixes and the empty-result count, then applies the force flags, and last
 * compares the time since the previous request with that interval. addLocation feeds the later
 * steps by storing a fix and clearing the empty count. Nothing here locks, so all calls must come
 * from one silo.
 */
#include "Daemon/Positioning/GPS/CPI/QJGpsCpiHandler.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/Wifi1/Provider/QJWifiLocationClient.h"
#include "Platform/Log/PVLog.h"

namespace {

PVLogRef cpiLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return log;
}

// Speed enables CPI only below this value and ends it only above it, so a fix at exactly 15 m/s
// leaves the state as it was.
constexpr double kMaximumSpeed = 15;     // m/s
constexpr double kStationarySpeed = 0.1; // m/s
constexpr double kSpeedGap = 3;          // s: a longer gap restarts the speed samples
constexpr double kPowerModeSettled = 10; // s
constexpr int kUndecidedPowerCalls = 40;
constexpr int32_t kPoorWifiConfidence = 68;
constexpr size_t kPoorWifiFixes = 4;
constexpr int kEmptyResultsBeforeBackoff = 5;
constexpr double kStationaryInterval = 30; // s
constexpr double kPoorWifiInterval = 45;   // s
constexpr double kBackoffInterval = 90;    // s

} // namespace

QJGpsCpiHandler::QJGpsCpiHandler(const std::shared_ptr<QJIntersiloUniverse>& universe)
    : fMinInterval(QJPlatformInfo::isWatch() ? 15 : 5),
      fWifiLocationClient(std::make_unique<QJWifiLocationClient>(universe, nullptr)) {
    updateDefaultWrites();
    if (fForceCPIEnabled && fForceCPIDisabled)
        PVLOG_ERROR(cpiLog(),
                    "CPI,#Warning ForceCPIEnabled and ForceCPIDisabled are both set, ForceCPIDisabled "
                    "wins");
}

QJGpsCpiHandler::~QJGpsCpiHandler() = default;

void QJGpsCpiHandler::updateDefaultWrites() {
    auto settings = QJDaemonSettings::instance();
    // Cleared first, so that a value read by an earlier call does not outlive the removal of its
    // setting.
    fForceCPIEnabled = false;
    fForceCPIDisabled = false;
    if (settings->getExact("ForceCPIEnabled", fForceCPIEnabled))
        PVLOG_DEFAULT(cpiLog(), "CPI,fForceCPIEnabled, %d", int(fForceCPIEnabled));
    if (settings->getExact("ForceCPIDisabled", fForceCPIDisabled))
        PVLOG_DEFAULT(cpiLog(), "CPI,fForceCPIDisabled, %d", int(fForceCPIDisabled));
}

void QJGpsCpiHandler::addLocation(const QJDaemonLocation& location) {
    fRecentLocations.push_front(location);
    while (fRecentLocations.size() > kMaxRecentLocations)
        fRecentLocations.pop_back();
    fEmptyResultCounter = 0;
}

void QJGpsCpiHandler::reset() {
    fRecentLocations.clear();
    fLastSpeedTime = 0;
    fLastRequestTime = 0;
    fEmptyResultCounter = 0;
    // When the normal decision enables or keeps CPI, manageCPI replaces this with the minimum
    // before comparing it.
    fRequestInterval = kBackoffInterval;
    fSpeedStatistics.clear();
    fLowPowerCounter = 0;
}

// Raises the interval to 30 s once fSpeedWindow samples without a gap average below 0.1 m/s. This
// holds for the current step only, since manageCPI puts the minimum back before each call. A
// sample 3 s or more after the previous one drops the older ones and counts as the first.
void QJGpsCpiHandler::updateSpeedStatistics(PVAbsoluteTime now, float speed) {
    if (fSpeedStatistics.count() != 0 && now - fLastSpeedTime >= kSpeedGap)
        fSpeedStatistics.clear();
    const bool continues = fSpeedStatistics.count() != 0;
    fSpeedStatistics.update(double(speed));
    fLastSpeedTime = now;
    if (continues && fSpeedStatistics.count() >= size_t(fSpeedWindow) &&
        fSpeedStatistics.sum() / double(fSpeedStatistics.count()) < kStationarySpeed)
        fRequestInterval = kStationaryInterval;
}

void QJGpsCpiHandler::manageCPI(PVAbsoluteTime now, float speed, const bool isLowPower,
                                const PVTimeInterval ageOfPowerMode, const bool isWiFiPowered,
                                QJSignalEnvironmentProvider_Type::SignalEnvironmentType signalEnv) {
    using namespace QJSignalEnvironmentProvider_Type;
    const double minInterval = fMinInterval;
    while (fRecentLocations.size() > kMaxRecentLocations)
        fRecentLocations.pop_back();

    // For the log line only.
    bool isLowForAWhile = false;
    bool isNotLowForAWhile = false;
    if (isLowPower && ageOfPowerMode > kPowerModeSettled) {
        isLowForAWhile = true;
        fLowPowerCounter = 0;
    } else if (!isLowPower && (ageOfPowerMode > kPowerModeSettled || ageOfPowerMode < 0)) {
        isNotLowForAWhile = true;
        fLowPowerCounter = 0;
    } else {
        // Reached while the power mode is at most 10 s old, or when low power comes with an
        // unknown age (-1). The 41st such call since the counter was cleared counts as low for a
        // while.
        ++fLowPowerCounter;
        isLowForAWhile = fLowPowerCounter > kUndecidedPowerCalls;
    }

    const bool badEnvironment = signalEnv == SignalEnvRural || signalEnv == SignalEnvFoliage;
    if (fCPIEnabled) {
        if (!fCpiAllowed || !isWiFiPowered || speed > kMaximumSpeed || badEnvironment) {
            reset();
            fCPIEnabled = false;
        } else {
            // Starts again from the minimum on each step. The checks below run from the shortest
            // interval to the longest and the last match wins, so five empty results give 90 s
            // even when the user also stands still.
            fRequestInterval = minInterval;
            if (speed >= 0)
                updateSpeedStatistics(now, speed);
            if (fRecentLocations.size() >= kPoorWifiFixes) {
                bool poor = true;
                // New fixes go in at the front, so these are the four latest; one above 68 is
                // enough to keep the shorter interval.
                for (size_t i = 0; i < kPoorWifiFixes; ++i)
                    poor = poor && fRecentLocations[i].confidence <= kPoorWifiConfidence;
                if (poor)
                    fRequestInterval = kPoorWifiInterval;
            }
            if (fEmptyResultCounter >= kEmptyResultsBeforeBackoff)
                fRequestInterval = kBackoffInterval;
        }
    } else if (speed >= 0 && speed < kMaximumSpeed && fCpiAllowed && isWiFiPowered && !badEnvironment) {
        // Clears the last request time, which lets the first request go out in this same step.
        // This step's speed is not added to the statistics.
        reset();
        fCPIEnabled = true;
        fRequestInterval = minInterval;
    }

    PVLOG_DEBUG(
        cpiLog(),
        "CPI,isLowPower,%d,isLowForAWhile,%d,isNotLowForAWhile,%d,ageOfPowerMode,%.1lf,isWiFiPowered,%d,"
        "scanInterval,%.1lf,signalEnv,%d,enabled,%d",
        int(isLowPower), int(isLowForAWhile), int(isNotLowForAWhile), ageOfPowerMode, int(isWiFiPowered),
        fRequestInterval, int(signalEnv), int(fCPIEnabled));

    // Applied after the log line, which therefore shows the state before any override.
    if (isWiFiPowered) {
        if (fForceCPIEnabled)
            fCPIEnabled = true;
        if (fForceCPIDisabled) {
            fCPIEnabled = false;
            return;
        }
    }
    if (!fCPIEnabled)
        return;

    if (fLastRequestTime != 0) {
        if (!(now - fLastRequestTime > fRequestInterval))
            return;
        if (!fRecentLocations.empty()) {
            const double timeSinceLastFix = now - fRecentLocations.front().timestamp;
            // A fix younger than the interval makes a request needless. fLastRequestTime stays as
            // it is, so a later step can send as soon as the fix has aged enough.
            if (timeSinceLastFix < fRequestInterval) {
                fEmptyResultCounter = 0;
                return;
            }
            // Measured against the minimum, not the current interval. With 15 s for both, a fix 20
            // s old leads to a request without counting as empty, while one 34.5 s old counts.
            if (timeSinceLastFix >= 2 * minInterval) {
                ++fEmptyResultCounter;
                PVLOG_DEFAULT(cpiLog(), "CPI,empty result,timeSinceLastFix,%.2lf,fEmptyResultCounter,%d",
                              timeSinceLastFix, fEmptyResultCounter);
            }
        } else {
            ++fEmptyResultCounter;
        }
    }

    PVLOG_DEFAULT(cpiLog(), "CPI,requesting a wifi scan");
    QJWifiLocationClient::RequestConfiguration configuration;
    configuration.desiredAccuracy = 100;
    configuration.timeout = 10;
    configuration.w2 = false;
    fWifiLocationClient->requestLocation(configuration);
    fLastRequestTime = now;
}
