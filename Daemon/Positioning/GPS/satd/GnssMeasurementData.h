#pragma once
// The daemon's own records of what the GNSS daemon reports: the result of an operation (gnss::Result),
// one batch of raw measurements (gnss::MeasurementData) and the per-system satellite summary the GNSS
// metrics read. Plain values, filled by gnss::Convert (GnssConvert.h) on whatever thread converts.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace gnss {

// Values and names as the daemon spells them in its logs.
enum Result : int32_t {
    kDropped = 0,
    kSuccess = 1,
    kAborted = 2,
    kInUse = 3,
    kInvalidArgument = 4,
    kPermissionDenied = 5,
    kTimeout = 6,
    kUnavailable = 7,
    kCompletedWithFailure = 8,
};

constexpr uint64_t kUnsetTimeNs = std::numeric_limits<uint64_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

struct SvId {
    uint32_t system = 0; // 1 GPS, 2 GLONASS, 4 BeiDou, 8 Galileo, 16 QZSS, 32 SBAS, else 0
    uint8_t number = 0;
    uint8_t glonassSlotSource = 0; // 0 unset, 1 unclear, 2 decoded over the air, 3 position knowledge
    int8_t glonassFrequencyNumber = 127;
};

struct SvMeasurementUsage {
    float innovation = kNaNf;
    float residual = kNaNf;
    float finalUncertainty = kNaNf;
};

struct MeasurementExtension {
    float jammerCn0DbHz = kNaNf;
    float snrAtCorrelatorOutput = kNaNf;
    double derivedFullSvTimeNs = kNaN;
    double derivedFullSvTimeUncNs = kNaN;
    uint8_t fullSvTimeSource = 0; // 1 newly decoded .. 4 position only, else 0
    SvMeasurementUsage svTimeUsage;
    SvMeasurementUsage frequencyOffsetUsage;
    SvMeasurementUsage carrierPhaseUsage;
    uint16_t noncoherentIntervalCount = 0;
    uint8_t coherentIntegrationMs = 0;
    uint8_t svTimeDetectionMethod = 0;    // 0 not detected, 1 energy bins, 2 code, 3 frequency, 4 phase
    uint8_t frequencyDetectionMethod = 0; // as above
};

struct Measurement {
    SvId id;
    uint8_t band = 0; // 1 GPS/QZSS L1 .. 9 SBAS L1, else 0
    bool syncFlags[10] = {};
    uint64_t startTimeNs = kUnsetTimeNs;
    uint64_t endTimeNs = kUnsetTimeNs;
    uint64_t applicabilityTimeNs = kUnsetTimeNs;
    double svTimeNs = kNaN;
    float svTimeUncNs = -1;
    double frequencyOffsetPpb = kNaN;
    double frequencyOffsetUncPpb = -1;
    uint64_t phaseStartTimeNs = kUnsetTimeNs;
    uint64_t phaseEndTimeNs = kUnsetTimeNs;
    double accumulatedPhaseNs = kNaN;
    double accumulatedPhaseUncNs = -1;
    bool cycleSlipsDetected = false;
    std::shared_ptr<MeasurementExtension> extension; // absent unless the report carries one
    float cn0DbHz = -1;
    uint8_t multipath = 0; // 0 unknown or unset, 1 present, 2 not present
};

struct BandCorrection {
    uint8_t band = 0;
    double troposphericNs = 0;
    double ionosphericNs = 0;
    double txGroupDelayNs = 0;
};

struct SvPositionAtTime {
    double applicableTimeNs = 0;
    double x = kNaN, y = kNaN, z = kNaN; // ECEF metres; NaN when the anchor has no position
};

struct SvInfo {
    SvId id;
    uint8_t positionSource = 0; // 0 unset .. 4 long-term orbit from an assistance file
    std::vector<SvPositionAtTime> anchorPositions;
    double clockBiasCorrectionNs = 0;
    double clockFrequencyCorrectionPpb = 0;
    double clockFrequencyChangeCorrectionPpbPerSec = 0;
    float rangeAccuracyPositionM = 0;
    float rangeAccuracyClockNs = 0;
    // 0 unset or unknown, 1 healthy, 2 unhealthy: over the air from the satellite, from another
    // satellite, assistance file, mobile-based, integrity.
    uint8_t health[5] = {};
    std::vector<BandCorrection> bandCorrections;
};

struct ReceiverBandCorrection {
    uint8_t band = 0;
    double rfTimeBiasNs = 0;
    float rfTimeBiasUncNs = 0;
};

struct SubSecondConversion {
    uint64_t applicableTimeNs = 0;
    double offsetNs = 0;
    double driftPpb = 0;
};

struct GpsTimeInfo {
    uint16_t week = 0;
    int16_t currentLeapSecond = -32768;
    int16_t newLeapSecond = -32768;
    uint8_t changeKnowledge = 0; // 0 unset or unknown, 1 not changing, 2 changing
    uint64_t timeOfChange = 0;
    uint64_t utcApplicableTimeNs = 0;
    double utcOffsetNs = 0;
    double utcDriftPpb = 0;
    double utcAccelPpbPerSec = 0;
};

struct GlonassTimeInfo {
    uint16_t fourYearPeriod = 0;
    uint16_t day = 0;
    uint64_t gpsCollectionTimeNs = 0;
    double gpsOffsetNs = 0;
};

struct BeidouTimeInfo {
    uint16_t week = 0;
    SubSecondConversion gps, glonass, galileo;
};

struct GalileoTimeInfo {
    uint16_t week = 0;
    SubSecondConversion gps;
};

struct MeasurementData {
    // Reception: absolute, monotonic and continuous time, seconds.
    double receivedAbsoluteTime = 0;
    double receivedMachTime = 0;
    double receivedMachContinuousTime = 0;

    uint64_t clockNs = 0;
    double clockFrequencyNoise = 0, clockPhaseNoise = 0, clockFrequencyVariance = 0, clockPhaseVariance = 0;
    double frequencyCorrectionPpb = 0;
    double cumulativePhaseCorrectionNs = 0;
    int64_t receiverToGpsOffsetNs = 0;
    float receiverToGpsSubNsOffset = 0;
    float receiverToGpsOffsetUncNs = 0;
    double receiverToGpsDriftPpb = 0;
    float receiverToGpsDriftUncPpb = 0;

    std::vector<Measurement> measurements;
    std::vector<SvInfo> svInfo;
    std::vector<ReceiverBandCorrection> bandCorrections;

    std::unique_ptr<GpsTimeInfo> gpsTime;
    std::unique_ptr<GlonassTimeInfo> glonassTime;
    std::unique_ptr<BeidouTimeInfo> beidouTime;
    std::unique_ptr<GalileoTimeInfo> galileoTime;
};

} // namespace gnss

namespace GNSS {
struct SatSystem {
    // The protocol's system bits; 0 for anything the summary does not key on (SBAS among them).
    enum sys : uint32_t { kUnknown = 0, kGps = 1, kGlonass = 2, kBeidou = 4, kGalileo = 8, kQzss = 16 };
};

struct SatelliteInfoIndividual {
    int32_t svNumber = 0;
    float cn0 = -1;
    float elevation = -1;
    float azimuth = -1;
    bool usable = false;
    bool usedInFix = false;
};

using SatelliteSummary = std::map<SatSystem::sys, std::vector<SatelliteInfoIndividual>>;
} // namespace GNSS
