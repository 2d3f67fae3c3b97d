#pragma once
// The GNSS device layer's records beside the epoch (GnssEpochData.h): GNSS::TimeTransferPulseTime (one
// time pulse), GNSS::PersistentDiagnostics
// (the GNSS daemon's health counters kept across sessions) and GNSS::GnssSessionData (one session's
// statistics), with the time-source grade of a pulse and the diagnostics' log lines. Plain values; the
// functions run on the caller's thread.
#include "Daemon/Positioning/GPS/satd/GnssEpochData.h"

#include <cstdint>
#include <map>
#include <string>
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
    float uncertaintyNs = 0;
    bool leapSecondsValid = false;
    int32_t leapSeconds = 0;
    uint64_t receiverClock = 0;
    int64_t biasNs = 0;
    uint64_t extendedEphemerisGpsTimeNs = 0;
    uint64_t ticksBefore = 0, ticksAfter = 0;
    int32_t timeSource = TimeSourceUnknown;
};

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
    int32_t further1 = 0;
    int32_t further2 = -1;
    int32_t further3 = 0;
    void log() const;
};

// One session's statistics: what the device layer writes and the summary line reads.
struct GnssSessionData {
    double sessionStartTime = 0;
    double sessionDuration = 0;
    int64_t fEpochCount = 0;
    int64_t yieldCount = 0;
    double lat = 0, lon = 0, alt = 0, accuracy = 0;
    int32_t ttff = -1;
    int32_t mcc = -1, mnc = -1, sid = -1, nid = -1;
    float transFreq = -1.0f, transBW = -1.0f;
    int32_t transBand = 0;
    bool isEmergency = false;
    int32_t interferenceCount = 0, interferenceB13Count = 0;
    int64_t undeterminedEpochs = 0, simulatedOrSpoofedEpochs = 0, authenticEpochs = 0;
    uint64_t spoofingFlags = 0;
    int32_t successfulAssistanceRequests = 0;
    std::map<std::string, int32_t> counters;
    std::vector<double> values;

    void reset();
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
