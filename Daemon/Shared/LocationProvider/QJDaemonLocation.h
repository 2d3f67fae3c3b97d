#pragma once
// The location fix that providers hand to the controllers and clients (QJDaemonLocation, the same record
// as the client's QJClientLocation) and its daemon-only companion (QJDaemonLocationPrivate). Plain values:
// copied freely between silos, owned by whoever holds them. QJDaemonLocation crosses the client protocol
// as raw little-endian bytes, so its layout (140 bytes, 4-byte packing) is fixed; do not reorder fields.
//
// Fields of the packed record are read and written by value: taking a reference to a double of it
// gives a misaligned reference.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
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
    // Time stamp and coordinate are finite numbers. Components that measure later fixes against a fix's
    // time or position refuse one that is not: a comparison with a NaN is false for good.
    bool hasFiniteTimeAndPosition() const;
    // Back to the uncorrected position (region monitoring works on those); the raw fields stay.
    void restoreRawCoordinate();

    // Every field equal; doubles compared exactly.
    bool operator==(const QJDaemonLocation& other) const;
};
#pragma pack(pop)

using QJClientLocation = QJDaemonLocation;

// The client protocol's byte layout, field by field.
static_assert(sizeof(QJDaemonLocation) == 140 && alignof(QJDaemonLocation) == 4);
static_assert(offsetof(QJDaemonLocation, suitability) == 0);
static_assert(offsetof(QJDaemonLocation, coordinate) == 4);
static_assert(offsetof(QJDaemonLocation, horizontalAccuracy) == 20);
static_assert(offsetof(QJDaemonLocation, altitude) == 28);
static_assert(offsetof(QJDaemonLocation, verticalAccuracy) == 36);
static_assert(offsetof(QJDaemonLocation, speed) == 44);
static_assert(offsetof(QJDaemonLocation, speedAccuracy) == 52);
static_assert(offsetof(QJDaemonLocation, course) == 60);
static_assert(offsetof(QJDaemonLocation, courseAccuracy) == 68);
static_assert(offsetof(QJDaemonLocation, timestamp) == 76);
static_assert(offsetof(QJDaemonLocation, confidence) == 84);
static_assert(offsetof(QJDaemonLocation, lifespan) == 88);
static_assert(offsetof(QJDaemonLocation, type) == 96);
static_assert(offsetof(QJDaemonLocation, rawCoordinate) == 100);
static_assert(offsetof(QJDaemonLocation, rawCourse) == 116);
static_assert(offsetof(QJDaemonLocation, floor) == 124);
static_assert(offsetof(QJDaemonLocation, integrity) == 128);
static_assert(offsetof(QJDaemonLocation, referenceFrame) == 132);
static_assert(offsetof(QJDaemonLocation, rawReferenceFrame) == 136);
static_assert(std::is_trivially_copyable_v<QJDaemonLocation>);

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

struct QJClientLocationPrivate;

// Parts of the private record that the compact form carries as they are. The padding of the pair is a
// named member, zero unless set, so that the compact record's bytes are all defined.
struct QJLocationAuxiliaryPair {
    double first = 0;
    double second = 0;
    bool firstFlag = false;
    bool secondFlag = false;
    uint8_t padding[6] = {};
};
static_assert(sizeof(QJLocationAuxiliaryPair) == 24);

struct QJLocationPressure {
    double value = 0;
    double std = 0;
};

// The daemon-only part of a fix; never sent whole to clients. In-memory layout only: what clients see of
// it is the compact QJClientLocationPrivate.
struct QJDaemonLocationPrivate {
    using AuxiliaryPair = QJLocationAuxiliaryPair;
    using Pressure = QJLocationPressure;

    double odometer = -1;
    double deltaDistance = 0;
    double deltaDistanceAccuracy = -1;
    double timestampGps = 0;
    double machTime = 0; // monotonic time of the fix, seconds
    float horzUncSemiMaj = 0;
    float horzUncSemiMin = 0;
    float horzUncSemiMajAz = -1;
    bool isFitnessMatch = true;
    int32_t matchQuality = 1; // as the map-matching engine writes it: 0 unknown, 1 none, 2 strong, 3 ambiguous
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
    int32_t gnssContinuity = 0;
    // The fix as it was before map matching changed it (the engine writes these for every match).
    double preMatchCourse = -1;
    double preMatchCourseAccuracy = -1;
    bool preMatchIsStatic = false;
    bool preMatchIsMounted = false;

    // The shared default record, the reference for "unset" fields. Any thread.
    static const QJDaemonLocationPrivate& empty();

    // The compact form: odometer through originDevice; the rest (undulationModel, the slopes, the
    // ground altitude, the auxiliary values after it, the satellite report) is not carried.
    QJClientLocationPrivate toClient() const;
    // Back from the compact form: undulationModel 0 (unknown) when |undulation| > 1e-6 (single
    // precision) or NaN, else -1 (invalid); every field the compact form lacks takes its default.
    static QJDaemonLocationPrivate fromClient(const QJClientLocationPrivate& compact);
};

// The compact private record that entitled clients receive ("LocationsPrivate") and that a batch
// stores per fix. 192 bytes, natural alignment; every padding byte is a named member that stays zero,
// so a copy of the record is its byte form.
struct QJClientLocationPrivate {
    using AuxiliaryPair = QJLocationAuxiliaryPair;
    using Pressure = QJLocationPressure;

    double odometer = -1;
    double deltaDistance = 0;
    double deltaDistanceAccuracy = -1;
    double timestampGps = 0;
    double machTime = 0;
    float horzUncSemiMaj = 0;
    float horzUncSemiMin = 0;
    float horzUncSemiMajAz = -1;
    bool isFitnessMatch = true;
    uint8_t padding0[3] = {};
    int32_t matchQuality = 1;
    uint8_t padding1[4] = {};
    QJClientLocationCoordinate matchCoordinate;
    double matchCourse = -1;
    int32_t matchFormOfWay = 0;
    int32_t matchRoadClass = 0;
    bool matchShifted = false;
    uint8_t padding2[7] = {};
    AuxiliaryPair auxiliaryPair;
    Pressure pressure;
    float undulation = 0;
    uint8_t padding3[4] = {};
    QJClientLocationCoordinate specialCoordinate;
    double specialHorizontalAccuracy = -1;
    double machContinuousTime = 0;
    int32_t originDevice = 1;
    uint8_t padding4[4] = {};
};

static_assert(sizeof(QJClientLocationPrivate) == 192 && alignof(QJClientLocationPrivate) == 8);
static_assert(offsetof(QJClientLocationPrivate, odometer) == 0);
static_assert(offsetof(QJClientLocationPrivate, deltaDistance) == 8);
static_assert(offsetof(QJClientLocationPrivate, deltaDistanceAccuracy) == 16);
static_assert(offsetof(QJClientLocationPrivate, timestampGps) == 24);
static_assert(offsetof(QJClientLocationPrivate, machTime) == 32);
static_assert(offsetof(QJClientLocationPrivate, horzUncSemiMaj) == 40);
static_assert(offsetof(QJClientLocationPrivate, horzUncSemiMin) == 44);
static_assert(offsetof(QJClientLocationPrivate, horzUncSemiMajAz) == 48);
static_assert(offsetof(QJClientLocationPrivate, isFitnessMatch) == 52);
static_assert(offsetof(QJClientLocationPrivate, matchQuality) == 56);
static_assert(offsetof(QJClientLocationPrivate, matchCoordinate) == 64);
static_assert(offsetof(QJClientLocationPrivate, matchCourse) == 80);
static_assert(offsetof(QJClientLocationPrivate, matchFormOfWay) == 88);
static_assert(offsetof(QJClientLocationPrivate, matchRoadClass) == 92);
static_assert(offsetof(QJClientLocationPrivate, matchShifted) == 96);
static_assert(offsetof(QJClientLocationPrivate, auxiliaryPair) == 104);
static_assert(offsetof(QJClientLocationPrivate, pressure) == 128);
static_assert(offsetof(QJClientLocationPrivate, undulation) == 144);
static_assert(offsetof(QJClientLocationPrivate, specialCoordinate) == 152);
static_assert(offsetof(QJClientLocationPrivate, specialHorizontalAccuracy) == 168);
static_assert(offsetof(QJClientLocationPrivate, machContinuousTime) == 176);
static_assert(offsetof(QJClientLocationPrivate, originDevice) == 184);
static_assert(std::is_trivially_copyable_v<QJClientLocationPrivate>);

// The byte forms that cross the client protocol and files: little-endian, exactly the layouts above,
// always copied with memcpy (the bytes of a message need not be aligned for the record).
static_assert(std::endian::native == std::endian::little, "the records' byte forms are their memory");
constexpr size_t kQJDaemonLocationByteSize = sizeof(QJDaemonLocation);
constexpr size_t kQJClientLocationPrivateByteSize = sizeof(QJClientLocationPrivate);
void QJDaemonLocationToBytes(const QJDaemonLocation& location, void* out);
void QJClientLocationPrivateToBytes(const QJClientLocationPrivate& record, void* out);
// False, out untouched, unless length is exactly the record's size.
bool QJDaemonLocationFromBytes(const void* bytes, size_t length, QJDaemonLocation& out);
bool QJClientLocationPrivateFromBytes(const void* bytes, size_t length, QJClientLocationPrivate& out);
