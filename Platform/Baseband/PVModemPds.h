#pragma once
// What the simulated modem's position service (PDS) reports, as TLV sets: event reports with the 105-byte
// position TLV and the engine's request for predicted orbits, GNSS measurement reports (0x0091), service
// state (0x0020), time-transfer status (0x0085) and pulses (0x0086), spoofing reports (0x009F) and engine
// monitor status (0x00A1). Tests send them with pvsim::modem().indicate(6, id, tlvs); scripts name them
// by kind (PVModemSim.h). All values are little-endian and packed, as the engine sends them. Plain
// functions; any thread.
#include "Platform/Baseband/QMIServiceMsg.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class PVDictionary;

namespace pvsim::pds {

constexpr uint16_t kEventReport = 0x0001;
constexpr uint16_t kServiceState = 0x0020;
constexpr uint16_t kSetServiceState = 0x0021;
constexpr uint16_t kSetAutoTrackingState = 0x0031;
constexpr uint16_t kTimeTransfer = 0x0085;
constexpr uint16_t kTimeTransferPulse = 0x0086;
constexpr uint16_t kMeasurementReport = 0x0091;
constexpr uint16_t kSpoofReport = 0x009F;
constexpr uint16_t kEngineMonitor = 0x00A1;
constexpr size_t kPositionTlvSize = 105;
constexpr size_t kMeasurementEntrySize = 73;

// One fix of the position TLV (0x13). Each field given sets its bit of the valid mask; extraMask is
// added to the mask as it is.
struct Position {
    uint32_t extraMask = 0;
    uint8_t leapSeconds = 0;
    uint64_t utcMs = 0;                     // milliseconds since 1970 (no mask bit)
    std::optional<double> latitude;         // bit 4, degrees
    std::optional<double> longitude;        // bit 5, degrees
    std::optional<float> altitudeWgs84;     // bit 6, m
    std::optional<float> altitudeMsl;       // bit 7, m
    std::optional<float> horizontalSpeed;   // bit 8, m/s (with its uncertainty at offset 83)
    float horizontalSpeedUncertainty = 0;   // m/s
    std::optional<float> heading;           // bit 10, degrees
    std::optional<float> horizontalUncertainty; // bit 11, m (circular)
    std::optional<float> semiMajor;         // bit 12, m
    std::optional<float> semiMinor;         // bit 13, m
    std::optional<float> orientation;       // bit 14, degrees
    std::optional<float> verticalUncertainty; // bit 15, m
    std::optional<uint8_t> confidence;      // bit 18, percent
    uint8_t mode = 0;                       // the last byte
};
uint32_t validMask(const Position& position);
std::vector<uint8_t> positionValue(const Position& position);
// An event report with the session status (TLV 0x12) and the fix (0x13).
std::vector<TlvRef> eventReport(const Position& position, uint8_t sessionStatus = 0);
// The engine asks for predicted orbits: TLV 0x14 (16-bit maximum size) or 0x26 (32-bit), each followed by
// the count of download servers (0).
std::vector<TlvRef> xtraRequest(uint32_t maxSize, bool wide = false);

std::vector<TlvRef> serviceState(bool enabled, uint8_t trackingState,
                                 std::optional<uint64_t> allowedServices = std::nullopt);

// The GPS time information of the time-transfer indications (17 bytes).
struct GpsTime {
    uint16_t week = 0;
    uint32_t msOfWeek = 0;
    float biasMs = 0;
    float uncertaintyMs = 0;
    uint8_t source = 0;
    uint8_t leapSeconds = 0;
    uint8_t leapSecondUncertainty = 0;
};
std::vector<uint8_t> gpsTimeValue(const GpsTime& time);
// The clock of a report: tick and uncertainty (12 bytes).
struct Clock {
    uint64_t tick = 0;
    uint32_t uncertainty = 0;
};
std::vector<uint8_t> clockValue(const Clock& clock);
std::vector<TlvRef> timeTransfer(bool ready, std::optional<GpsTime> time = std::nullopt,
                                 std::optional<Clock> clock = std::nullopt);
// validity: 1 valid.
std::vector<TlvRef> timeTransferPulse(uint8_t validity, const GpsTime& time,
                                      std::optional<Clock> clock = std::nullopt);

std::vector<TlvRef> spoofReport(std::optional<uint64_t> inconsistency);
std::vector<TlvRef> engineMonitor(std::optional<uint64_t> flags);

// One satellite measurement of the measurement report (73 bytes).
struct Measurement {
    uint16_t sv = 0;
    uint16_t cn0Tenths = 0;     // tenths of dB-Hz
    int16_t ageMs = 0;
    uint8_t coherentMs = 0;
    uint16_t nonCoherentCount = 0;
    uint32_t svTimeMs = 0;
    float svTimeSubMs = 0;
    float svTimeUncertaintyMs = 0;
    float rangeRate = 0;        // m/s
    float rangeRateUncertainty = 0;
    uint64_t flags = 0;
    uint8_t multipathFlag = 0;
    float multipath = 0;
    float carrierPhase = 0;     // m
    float carrierPhaseUncertainty = 0;
    uint8_t cycleSlip = 0;
};
std::vector<uint8_t> measurementValue(const Measurement& measurement);

// One indication of a measurement report; the optional TLVs are left out when not given.
struct MeasurementReport {
    uint8_t sequence = 1;
    uint8_t messages = 1;
    uint8_t system = 1; // 1 GPS, 2 Galileo, 3 SBAS, 4 BeiDou, 5 GLONASS, 6 QZSS
    struct ExtendedTime {
        uint32_t fineClockMs = 0;
        bool systemClockValid = false;
        uint64_t systemClockMs = 0;
    };
    std::optional<ExtendedTime> extendedTime;            // 0x10
    std::optional<uint32_t> clockEpoch;                  // 0x15
    struct ClockFrequency {
        float drift = 0;            // m/s
        float driftUncertainty = 0; // m/s
    };
    std::optional<ClockFrequency> clockFrequency;        // 0x13
    struct SystemTime {
        uint16_t week = 0;
        uint32_t msOfWeek = 0;
        float biasMs = 0;
        float biasUncertaintyMs = 0;
    };
    std::optional<SystemTime> systemTime;                // 0x11
    struct GroupDelay {
        double delay = 0;       // m
        double uncertainty = 0; // m
    };
    std::optional<GroupDelay> glonassGroupDelay;         // 0x16
    std::optional<std::vector<Measurement>> measurements; // 0x14
    std::optional<std::vector<int8_t>> glonassFrequencies; // 0x17
};
std::vector<TlvRef> measurementReport(const MeasurementReport& report);

// The indication a script entry names by kind ("position", "xtraRequest", "serviceState", "timeTransfer",
// "timeTransferPulse", "spoofing", "engineMonitor", "measurement"): its message id and TLVs. Nothing
// when the entry names none; false, with the reason, when the kind's fields are off.
struct Scripted {
    uint16_t messageId = 0;
    std::vector<TlvRef> tlvs;
    // A "position" without "utcMs" carries the time it is played at, as an engine's fix does.
    bool stampUtc = false;
};
// The TLVs with the position TLV's UTC time (0x13, offset 15) set to utcMs.
std::vector<TlvRef> withUtc(const std::vector<TlvRef>& tlvs, uint64_t utcMs);
bool readScripted(const PVDictionary& entry, std::optional<Scripted>& out, std::string& why);

} // namespace pvsim::pds
