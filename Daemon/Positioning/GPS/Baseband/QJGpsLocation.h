#pragma once
// QJGpsLocation (QJGpsController::GpsLocation): the fix record of the baseband GPS controllers, a daemon
// location with the GNSS fields of the engine's report after it. The quoted words are the labels under
// which the per-fix log prints them. A plain value; any thread.
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

#include <cstdint>

struct QJGpsLocation {
    static constexpr int64_t kMsPerWeek = 604800000;

    QJDaemonLocation location;
    uint32_t week = 0;                // "Week"
    uint32_t towMs = 0;               // "TowMs": milliseconds of the GPS week
    float undulation = 0;             // "Undulation", metres
    float ellipseA = 0;               // "A"
    float ellipseB = 0;               // "B"
    float ellipseAzimuth = -1;        // "AZ", degrees
    float hdop = 0;                   // "HDOP"
    float vdop = 0;                   // "VDOP"
    float verticalSpeed = 0;          // "VerticalSpeed"
    float verticalSpeedAccuracy = -1; // "VerticalSpeedAccuracy"
    double odometer = -1;             // "ODOM"
    double ageOfPowerMode = -1;       // "AgeOfPowerMode", seconds
    int32_t lp = -1;                  // "LP"
    uint8_t sa = 0;                   // "SA"
    int32_t reliability = 0;          // "R"
    uint8_t vtow = 0;                 // "VTOW"
    uint8_t ctow = 0;                 // "CTOW"
    double timeUncertainty = -1;      // "TUNC"
    int32_t ns = -1;                  // "NS"
    int32_t ms = -1;                  // "MS"
    double machTime = QJCommonGetMachAbsoluteTimeSeconds();
    int32_t positionSourceBits = 0;
    int32_t sqi = 0; // "SQI"
    int32_t subclassWord = 0;
    double subclassValue = -1;
    uint8_t imag = 0; // "imag"

    QJGpsLocation() = default;
    QJGpsLocation(const QJDaemonLocation& fix, uint32_t gpsWeek, uint32_t timeOfWeekMs)
        : location(fix), week(gpsWeek), towMs(timeOfWeekMs) {}

    void reset() { *this = QJGpsLocation(); }
    int64_t gpsTimeMs() const { return int64_t(week) * kMsPerWeek + int64_t(towMs); }
    uint64_t gpsTimeDifferenceMs(const QJGpsLocation& other) const {
        int64_t a = gpsTimeMs(), b = other.gpsTimeMs();
        return a > b ? uint64_t(a - b) : uint64_t(b - a);
    }
    bool hasGpsTime() const { return week != 0 && location.timestamp > 0; }
};
