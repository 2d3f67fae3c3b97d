#pragma once
// QJWifiAPLocation: what is known of one Wi-Fi access point: its position and how good it is (from a
// location-server answer or a Wi-Fi tile) and what the latest scan saw of it. A plain copyable value.
#include "Daemon/Core/Utilities/QJMacAddress.h"

#include <cstdint>
#include <string>

class QJWifiAPLocation {
public:
    static constexpr int32_t UNINITIALIZED_SCORE = -1;
    static constexpr int32_t kTileScore = 64;

    // A known position; fScanTime 0, not from a tile (tile producers set that afterwards). The RSSI is
    // -100 (nothing seen) until setScanInfo.
    QJWifiAPLocation(QJMacAddress mac, double latitude, double longitude, double altitude,
                     double horizontalAccuracy, double verticalAccuracy, double queryTime, int32_t reach,
                     int32_t channel, int32_t infoMask, int32_t score);
    // Seen in a scan, position unknown: never a valid location.
    QJWifiAPLocation(QJMacAddress mac, double scanTime, int32_t rssi, int32_t channel);

    void setScanInfo(int32_t rssi, int32_t channel, double scanTime);
    void setIsFromTile(bool fromTile) { fIsFromTile = fromTile; }

    // Latitude in [-90, 90], longitude in [-180, 180], horizontal accuracy above -1; NaN fails.
    bool hasValidLocation() const;
    // The whole info word equal to 1, not the bit.
    bool isMoving() const { return fInfoMask == 1; }
    bool hasScore() const { return fScore != UNINITIALIZED_SCORE; }
    // Asserted set: callers test hasScore() where it may not be.
    int32_t score() const;

    const QJMacAddress& macAddress() const { return fMac; }
    double latitude() const { return fLatitude; }
    double longitude() const { return fLongitude; }
    double altitude() const { return fAltitude; }
    double horizontalAccuracy() const { return fHorizontalAccuracy; }
    double verticalAccuracy() const { return fVerticalAccuracy; }
    int32_t reach() const { return fReach; }
    int32_t channel() const { return fChannel; }
    int32_t infoMask() const { return fInfoMask; }
    double queryTime() const { return fQueryTime; }
    int32_t rssi() const { return fRssi; }
    int32_t rawScore() const { return fScore; }
    double scanTime() const { return fScanTime; }
    bool isFromTile() const { return fIsFromTile; }

    // Every number finite: a record with a NaN or infinite coordinate, altitude or accuracy is refused by
    // its users (it came from a store or a server answer).
    bool isWellFormed() const;

    // Ordered by hardware address alone.
    friend bool operator<(const QJWifiAPLocation& a, const QJWifiAPLocation& b) { return a.fMac < b.fMac; }

    // One log line; the address and position are what a caller logs privately.
    std::string toString(double now) const;

private:
    QJMacAddress fMac;
    double fLatitude = 0;
    double fLongitude = 0;
    double fAltitude = 0;
    double fHorizontalAccuracy = -1;
    double fVerticalAccuracy = -1;
    int32_t fReach = -1;
    int32_t fChannel = -1;
    int32_t fInfoMask = 0;
    double fQueryTime = 0;
    int32_t fRssi = -100;
    int32_t fScore = UNINITIALIZED_SCORE;
    double fScanTime = 0;
    bool fIsFromTile = false;
};
