#pragma once
// The GNSS device layer's records beside the epoch (GnssEpochData.h): GNSS::TimeTransferPulseTime (one
// time pulse), GNSS::PersistentDiagnostics
// (the GNSS daemon's health counters kept across sessions) and GNSS::GnssSessionData (one session's
// statistics), with the time-source grade of a pulse and the diagnostics' log lines. Plain values; the
// functions run on the caller's thread.
#include "Daemon/Positioning/GPS/satd/GnssEpochData.h"

#include <array>
#include <climits>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace proto::gnss {
class Fix;
class Time;
class Position;
class Velocity;
} // namespace proto::gnss

namespace GNSS {

enum TimeTransferSource : int32_t {
    TimeSourceUnknown = 0,
    TimeSourceGnss = 1,
    TimeSourceGnssValidPos = 2,
    TimeSourceBBTimeTransfer = 3,
    TimeSourceBBTimeTagging = 4,
};

struct TimeTransferPulseTime {
    uint64_t gpsTimeNs = 0;
    float uncertaintyNs = -1;
    bool leapSecondsValid = false;
    int32_t leapSeconds = 0;
    uint64_t receiverClock = UINT64_MAX;
    int64_t biasNs = INT64_MIN;
    uint64_t extendedEphemerisGpsTimeNs = 0; // reserved
    uint64_t ticksBefore = 0, ticksAfter = 0;
    int32_t timeSource = TimeSourceUnknown;

    // The pulse can be trusted: a time and its uncertainty, a receiver clock, a mark of at most 1000000
    // ticks, a bias, a time after the build GPS week, valid leap seconds and a time source
    // (GnssTimeTransferPulse.cpp).
    bool isValid() const;
    // The time rule alone: a positive uncertainty, and a time unless the uncertainty is 1e11 ns or more.
    bool isTimeValid() const;
};
// The GPS week that holds the program's build time minus three days: the lower bound of accepted time
// assistance and pulse times. Computed once.
uint32_t buildGpsWeek();

TimeTransferSource gnssTimeSource(const PerEpochData& epoch, const TimeTransferPulseTime& pulse);

struct PersistentDiagnostics {
    int32_t exitCat = 1;
    int32_t exitPayload = -1;
    int32_t numAbnormalExit = 0;
    int32_t numCrash = 0;
    int32_t numSessions = 0;
    int32_t numLsOff = 0;
    int64_t startDelayMs = -1;
    int64_t maxDelayMs = -1;
    int32_t maxDelayType = -1;
    int32_t exceptionCategory = 0; // of the last exception the GNSS daemon reported
    int32_t exceptionPayload = -1;
    int32_t numExceptions = 0;
    void log() const;
    // Back to the values of a new record (after a submitted session report).
    void reset() { *this = PersistentDiagnostics(); }
};

// One SHA-256 digest of an assistance file and its length byte (32), copied as a unit.
struct FileDigest {
    uint8_t bytes[33] = {};
};

// One GNSS session's statistics, from device start to device stop: written by the device layer and the
// GNSS metrics, read for the session report. Maps count occurrences of an int32 code.
struct GnssSessionData {
    using Counts = std::map<int32_t, uint64_t>;
    using HashCounts = std::unordered_map<int32_t, uint64_t>;
    enum SatSystemIndex { kGps = 0, kGlonass = 1, kGalileo = 2, kQzss = 3 };

    double fStartTime = -1; // continuous clock, s; -1 until the session starts
    double fSessionDuration = 0;
    uint64_t fEpochCount = 0;
    double fLatitude = 0, fLongitude = 0, fAltitude = 0, fAccuracy = 0;
    uint64_t fYieldCount = 0;
    Counts fHorizontalUncertaintyCounts, fVerticalUncertaintyCounts;
    int32_t fTtff = -1;
    int32_t fSignalEnvironment = 0;
    Counts fSignalEnvironmentCounts;
    HashCounts fDeviceOrientationCounts;
    std::array<Counts, 4> fCnoRangeCounts;
    std::array<Counts, 4> fSatelliteCountRangeCounts;
    std::array<std::vector<float>, 4> fTopCnos;
    int32_t fMotionActivity = 0, fMovingState = 0, fMountedState = 0;
    Counts fMotionActivityCounts, fMovingStateCounts, fMountedStateCounts;
    uint64_t fReferencePositionCount = 0, fTightCouplingPositionCount = 0;
    uint64_t fMapVectorRequestCount = 0;
    uint64_t fMapMatchedPositionCount = 0;
    uint64_t fDemRequestCount = 0;
    uint64_t fAccelAssistedEpochs = 0, fGyroAssistedEpochs = 0, fPressureAssistedEpochs = 0;
    uint64_t fAlongTrackVelocityRequestCount = 0, fSpeedConstraintRequestCount = 0;
    uint64_t fMotionContextRequestCountA = 0, fTimeRequestCount = 0;
    uint64_t fCarriedCounter = 0;
    uint64_t fSignalEnvironmentRequestCount = 0, fRtiFileRequestCount = 0, fAssistanceFileRequestCount = 0;
    uint64_t fMountStateRequestCount = 0, fMotionContextRequestCountB = 0;
    bool fTimeInjected = false;
    bool fCarriedFlag = false;
    bool fAccelInjected = false, fGyroInjected = false, fPressureInjected = false;
    uint64_t fAssistanceUsedCountA = 0, fAssistanceUsedCountB = 0;
    std::array<uint64_t, 16> fAssistanceUsedBitCounts{};
    uint64_t fDisplayOnCount = 0, fReachableCount = 0, fBatterySaverCount = 0;
    int32_t fRat = 10;
    int32_t fMcc = -1, fMnc = -1, fSid = -1, fNid = -1;
    float fTransFreq = -1.0f, fTransBW = -1.0f;
    int32_t fTransBand = 0;
    bool fEphemerisFileTimeValid = false, fRtiFileTimeValid = false;
    std::deque<FileDigest> fEphemerisFileDigests, fRtiFileDigests;
    uint64_t fEphemerisFileAge = 0, fRtiFileAge = 0;
    double fAssistanceFileTime = 0;
    int32_t fPowerState = 0;
    Counts fPowerStateCounts;
    HashCounts fPowerMeasurementCounts;
    bool fEphemerisIntegrityChecked = false;
    int32_t fEphemerisIntegrityCheckResult = 1;
    std::array<int32_t, 3> fSimulationEpochCounts{}; // undetermined, simulated or spoofed, authentic
    uint64_t fSimulationFlags = 0;
    bool fIsEmergency = false;

    // Back to a fresh record ("#gnssmtx,GnssSessionData::reset").
    void reset();
    // The summary line "#gnssmtx GnssSessionData log" (debug, values private).
    void log() const;
};

struct Convert {
    // The fix as a whole, and its three blocks; fields the conversion does not touch keep their values.
    static void fromProtobuf(const proto::gnss::Fix& fix, PerEpochData& epoch);
    static void fromProtobuf(const proto::gnss::Time& time, TimeInfo& info);
    // False, block untouched, when a field the position needs is missing.
    static bool fromProtobuf(const proto::gnss::Position& position, PerEpochData& epoch);
    static void fromProtobuf(const proto::gnss::Velocity& velocity, PerEpochData& epoch);
};

} // namespace GNSS
