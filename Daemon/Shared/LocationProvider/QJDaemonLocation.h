#pragma once
// The location fix that providers hand to the controllers and clients (QJDaemonLocation, the same record
// as the client's QJClientLocation) and its daemon-only companion (QJDaemonLocationPrivate). Plain values:
// copied freely between silos, owned by whoever holds them. QJDaemonLocation crosses the client protocol
// as raw little-endian bytes, so its layout (140 bytes, 4-byte packing) is fixed; do not reorder fields.
//
// Fields of the packed record are read and written by value: taking a reference to a double of it
// gives a misaligned reference.
#include <cstddef>
#include <cstdint>
#include <vector>

// 4-byte aligned, as it sits in the packed record: a coordinate can then be copied out of a record (or
// bound to a reference) wherever it lies. Records with natural alignment place it with alignas(8).
#pragma pack(push, 4)
struct QJClientLocationCoordinate {
    double latitude = 0;
    double longitude = 0;
};
#pragma pack(pop)
static_assert(sizeof(QJClientLocationCoordinate) == 16 && alignof(QJClientLocationCoordinate) == 4);

// The source of a fix (the type field of QJDaemonLocation).
enum QJLocationType : int32_t {
    kQJLocationTypeUnknown = 0,
    kQJLocationTypeGPS = 1,
    kQJLocationTypeNMEA = 2,
    kQJLocationTypeAccessory = 3,
    kQJLocationTypeWifi = 4,
    kQJLocationTypeWifiLegacy = 5, // obsolete server-location type
    kQJLocationTypeCell = 6,
    kQJLocationTypeLAC = 7,
    kQJLocationTypeMCC = 8,
    kQJLocationTypeGPSCoarse = 9,
    kQJLocationTypePipelined = 10,
    kQJLocationTypeWifi2 = 11,
};

// Uses a fix is fit for (suitability field).
enum : int32_t {
    kQJLocationSuitabilityUnknown = 0,
    kQJLocationSuitabilityRouteGuidance = 1,
    kQJLocationSuitabilityOther = 2,
    kQJLocationSuitabilityAny = 0xFFFF,
};

// Frame of a coordinate (referenceFrame, rawReferenceFrame).
enum : int32_t {
    kQJLocationReferenceFrameUnknown = 0,
    kQJLocationReferenceFrameWGS84 = 1,
    kQJLocationReferenceFrameChinaShifted = 2,
};

constexpr int32_t kQJLocationFloorUnknown = 0x7FFFFFFF;

#pragma pack(push, 4)
struct QJDaemonLocation {
    int32_t suitability = kQJLocationSuitabilityAny;
    QJClientLocationCoordinate coordinate;
    double horizontalAccuracy = -1; // not above 0: no valid fix
    double altitude = 0;
    double verticalAccuracy = -1; // not above 0: the altitude is not valid
    double speed = -1;
    double speedAccuracy = -1;
    double course = -1;
    double courseAccuracy = -1;
    double timestamp = -1; // absolute time of the fix
    int32_t confidence = 0;
    double lifespan = -1; // seconds after timestamp the fix may be used; negative: no limit given
    int32_t type = kQJLocationTypeUnknown;
    QJClientLocationCoordinate rawCoordinate; // before any correction
    double rawCourse = -1;
    int32_t floor = kQJLocationFloorUnknown;
    uint32_t integrity = 0; // 0 none, 25 low, 50 medium, 75 high
    int32_t referenceFrame = kQJLocationReferenceFrameUnknown;
    int32_t rawReferenceFrame = kQJLocationReferenceFrameUnknown;

    // A usable fix: coordinates in range, a positive accuracy, and not the null island (0, 0).
    bool isValid() const;
    // Back to the uncorrected position (region monitoring works on those); the raw fields stay.
    void restoreRawCoordinate();

    // Every field equal; doubles compared exactly.
    bool operator==(const QJDaemonLocation& other) const;
};
#pragma pack(pop)

using QJClientLocation = QJDaemonLocation;

static_assert(sizeof(QJDaemonLocation) == 140);
static_assert(offsetof(QJDaemonLocation, coordinate) == 4);
static_assert(offsetof(QJDaemonLocation, horizontalAccuracy) == 20);
static_assert(offsetof(QJDaemonLocation, timestamp) == 76);
static_assert(offsetof(QJDaemonLocation, confidence) == 84);
static_assert(offsetof(QJDaemonLocation, lifespan) == 88);
static_assert(offsetof(QJDaemonLocation, type) == 96);
static_assert(offsetof(QJDaemonLocation, rawCoordinate) == 100);
static_assert(offsetof(QJDaemonLocation, rawCourse) == 116);
static_assert(offsetof(QJDaemonLocation, floor) == 124);
static_assert(offsetof(QJDaemonLocation, rawReferenceFrame) == 136);

// One satellite of a fix, filled by the GNSS components.
struct QJClientSatelliteInfo {
    int32_t satId = 0;
    double cno = 0;
    double azimuth = 0;
    double elevation = 0;
    bool isUsedInFix = false;
};
static_assert(sizeof(QJClientSatelliteInfo) == 40);

struct SatelliteReport {
    std::vector<QJClientSatelliteInfo> gps;
    std::vector<QJClientSatelliteInfo> glonass;
    std::vector<QJClientSatelliteInfo> qzss;
    std::vector<QJClientSatelliteInfo> galileo;
};

// The daemon-only part of a fix; never sent whole to clients. In-memory layout only.
struct QJDaemonLocationPrivate {
    struct AuxiliaryPair {
        double first = 0;
        double second = 0;
        bool firstFlag = false;
        bool secondFlag = false;
    };
    struct Pressure {
        double value = 0;
        double std = 0;
    };

    double odometer = -1;
    double deltaDistance = 0;
    double deltaDistanceAccuracy = -1;
    double timestampGps = 0;
    double machTime = 0; // monotonic time of the fix, seconds
    float horzUncSemiMaj = 0;
    float horzUncSemiMin = 0;
    float horzUncSemiMajAz = -1;
    bool isFitnessMatch = true;
    int32_t matchQuality = 1; // -1 unknown, 0 none, 1 strong, 2 ambiguous
    alignas(8) QJClientLocationCoordinate matchCoordinate;
    double matchCourse = -1;
    int32_t matchFormOfWay = 0;
    int32_t matchRoadClass = 0;
    bool matchShifted = false;
    AuxiliaryPair auxiliaryPair;
    Pressure pressure;
    int32_t undulationModel = -1; // -1 invalid, 0 unknown, 1 DMA, 2 EGM08
    float undulation = 0;
    alignas(8) QJClientLocationCoordinate specialCoordinate;
    double specialHorizontalAccuracy = -1;
    double machContinuousTime = 0; // continuous-clock time of the fix, seconds; 0 or less: none
    int32_t originDevice = 1;      // 0 unknown, 1 local (this watch), 2 remote (the paired phone)
    bool isMatcherPropagatedCoordinates = false;
    double slope = 0;
    double maxAbsSlope = 0;
    double groundAltitude = 0;
    double groundAltitudeUncertainty = -1;
    double auxiliaryValueA = 0;
    double auxiliaryValueB = -1;
    bool auxiliaryFlag = false;
    SatelliteReport satelliteReport;
    int32_t propagationCode = 0; // 1 on fixes propagated by dead reckoning

    // The shared default record, the reference for "unset" fields. Any thread.
    static const QJDaemonLocationPrivate& empty();
};
