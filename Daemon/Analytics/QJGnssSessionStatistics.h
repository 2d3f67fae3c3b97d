#pragma once
// The GNSS session metric (one per GNSS session that lasted more than a minute without Wi-Fi) and the
// GNSS daemon's persistent statistics submitted with it. Plain values, filled by QJGnssMTX.
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace QJDaemonStats_Type {

// The header every metric record begins with.
struct MetricHeader {
    bool valid = false;
    double timestamp = -1;
    std::string bundleId;
};
std::string metricHeaderToString(const MetricHeader& metric);

// Result of an ephemeris (predicted-orbit) file integrity check, 0 to 13; 1 holds no result.
using EphemerisFileIntegrityCheckType = int32_t;

using Histogram = std::vector<std::pair<int32_t, uint64_t>>;
// 32 digest bytes, then the length byte 32.
using FileDigestRecord = std::array<uint8_t, 33>;

struct LocationGPSSessionStatistics {
    MetricHeader metric;
    uint64_t sessionDuration = 0;
    uint32_t pctYield = 0;
    uint64_t yieldCount = 0;
    uint64_t epochCount = 0;
    float lat = 0, lon = 0, alt = 0, accuracy = 0;
    Histogram horizontalUncertaintyRanges, verticalUncertaintyRanges;
    int32_t ttff = -1;
    Histogram signalEnvironments;
    Histogram deviceOrientations;
    std::array<Histogram, 4> svCnoRanges;   // GPS, GLONASS, Galileo, QZSS
    std::array<Histogram, 4> svCountRanges; // same order
    Histogram activities, movingStates, mountedStates;
    // The counter block, in the session record's order.
    uint64_t fReferencePositionCount = 0, fTightCouplingPositionCount = 0, fMapVectorRequestCount = 0,
             fMapMatchedPositionCount = 0, fDemRequestCount = 0;
    bool fTimeInjected = false, fCarriedFlag = false;
    uint64_t fAccelAssistedEpochs = 0, fGyroAssistedEpochs = 0, fPressureAssistedEpochs = 0,
             fAlongTrackVelocityRequestCount = 0, fSpeedConstraintRequestCount = 0,
             fMotionContextRequestCountA = 0, fTimeRequestCount = 0, fCarriedCounter = 0,
             fSignalEnvironmentRequestCount = 0, fRtiFileRequestCount = 0, fAssistanceFileRequestCount = 0,
             fMountStateRequestCount = 0, fMotionContextRequestCountB = 0;
    uint64_t fAssistanceUsedCountA = 0, fAssistanceUsedCountB = 0;
    std::array<uint64_t, 16> fAssistanceUsedBitCounts{};
    uint64_t fDisplayOnCount = 0, fReachableCount = 0, fBatterySaverCount = 0;
    int32_t mcc = -1, mnc = -1, sid = -1, nid = -1;
    int32_t ratOccupancy = 0;
    float transmissionFrequency = 0, transmissionBandwidth = 0;
    int32_t transmissionFrequencyBand = 0;
    bool ephemerisFileTimeValid = false, rtiFileTimeValid = false;
    std::vector<FileDigestRecord> ephemerisFileDigests, rtiFileDigests;
    uint64_t ephemerisFileAge = 0, rtiFileAge = 0;
    Histogram powerStates;
    Histogram powerMeasurements;
    bool ephemerisFileIntegrityChecked = false;
    EphemerisFileIntegrityCheckType ephemerisFileIntegrityCheckResult = 1;
    std::array<int32_t, 3> simulationEpochCounts{};
    uint64_t simulationFlags = 0;
    bool isEmergency = false;
};

// The GNSS daemon's health counters kept across sessions, as submitted.
struct LocationGpsPersistentStatistics {
    int32_t exitCat = 1;
    int32_t exitPayload = -1;
    int32_t numAbnormalExit = 0;
    int32_t numCrash = 0;
    int32_t numSessions = 0;
    int32_t numLsOff = 0;
    int64_t startDelayMs = -1;
    int64_t maxDelayMs = -1;
    int32_t maxDelayType = -1;
    int32_t exceptionCategory = 0; // of the GNSS daemon's last exception
    int32_t exceptionPayload = -1;
    int32_t numExceptions = 0;
};

} // namespace QJDaemonStats_Type
