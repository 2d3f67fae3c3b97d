/*
 * Builds access point records from a known position or from a bare scan sighting, and takes in
 * later scan data. Of its two checks, hasValidLocation tests ranges and isWellFormed only that the
 * numbers are finite.
 */
#include "Daemon/Positioning/XPlatform/QJWifiAPLocation.h"

#include "Platform/Log/PVAssert.h"

#include <cmath>
#include <cstdio>

QJWifiAPLocation::QJWifiAPLocation(QJMacAddress mac, double latitude, double longitude, double altitude,
                                   double horizontalAccuracy, double verticalAccuracy, double queryTime,
                                   int32_t reach, int32_t channel, int32_t infoMask, int32_t score)
    : fMac(mac), fLatitude(latitude), fLongitude(longitude), fAltitude(altitude),
      fHorizontalAccuracy(horizontalAccuracy), fVerticalAccuracy(verticalAccuracy), fReach(reach),
      fChannel(channel), fInfoMask(infoMask), fQueryTime(queryTime), fScore(score) {}

// The position keeps its defaults; the horizontal accuracy of -1 is what makes hasValidLocation()
// false, since 0, 0 is itself in range.
QJWifiAPLocation::QJWifiAPLocation(QJMacAddress mac, double scanTime, int32_t rssi, int32_t channel)
    : fMac(mac), fChannel(channel), fRssi(rssi), fScanTime(scanTime) {}

void QJWifiAPLocation::setScanInfo(int32_t rssi, int32_t channel, double scanTime) {
    fRssi = rssi;
    // Replaces the channel that came with the position.
    fChannel = channel;
    fScanTime = scanTime;
}

// An infinite accuracy passes here; isWellFormed() refuses it.
bool QJWifiAPLocation::hasValidLocation() const {
    return fLatitude >= -90 && fLatitude <= 90 && fLongitude >= -180 && fLongitude <= 180 &&
           fHorizontalAccuracy > -1;
}

// rawScore() returns the same field without the assertion.
int32_t QJWifiAPLocation::score() const {
    PV_ASSERT(fScore != UNINITIALIZED_SCORE);
    return fScore;
}

bool QJWifiAPLocation::isWellFormed() const {
    return std::isfinite(fLatitude) && std::isfinite(fLongitude) && std::isfinite(fAltitude) &&
           std::isfinite(fHorizontalAccuracy) && std::isfinite(fVerticalAccuracy) &&
           std::isfinite(fQueryTime) && std::isfinite(fScanTime);
}

std::string QJWifiAPLocation::toString(double now) const {
    // snprintf cuts a longer line to fit and still terminates it.
    char text[400];
    // The M tests bit 0 alone, so an info word of 3 prints M while isMoving() is false.
    std::snprintf(text, sizeof text,
                  "mac, %s, lat, %13.8f, lon, %13.8f, alt, %4.2f, acc, %4.2f, vacc, %4.2f, channel, %d, "
                  "score, %d, reach, %d, rssi, %d, qTime, %8.0f, %8.0f, sTime, %8.0f, %.0f, flg, --%c%c",
                  fMac.toString().c_str(), fLatitude, fLongitude, fAltitude, fHorizontalAccuracy,
                  fVerticalAccuracy, fChannel, fScore, fReach, fRssi, fQueryTime, now - fQueryTime, fScanTime,
                  now - fScanTime, fIsFromTile ? 'T' : '-', (fInfoMask & 1) ? 'M' : '-');
    return text;
}
