#pragma once
// The TLV records the baseband-integrated GNSS controller reads out of the position service's
// indications, and the readers that decode them (the request records are the generated ones of
// QJQmiPdsMessages.h).
//
// A record lists its fields in wire order (`visit`); readIndicationTlv decodes a TLV into it through a
// bounded little-endian cursor and hands it to the handler only when the whole record decoded under its
// length rule:
//   kExact    every field read and no byte left (a record of fixed size: exactly that many bytes);
//   kAtLeast  every field read, trailing bytes ignored.
// A string is a length byte n and n bytes (no terminator); a counted list a count byte and its entries.
// A field cut short fails the whole TLV. An absent TLV answers false and calls nothing; a malformed one
// is handed to the process-wide TLV parsing-error hook (reportTlvParsingError), whose answer is returned,
// and the handler is not called. The TLVs come from the modem: nothing is read past a TLV's end and no
// count can make a reader allocate more than the TLV holds.
// The generated messages name pds::tlv from inside qmi: they come before qmi::pds is opened here.
#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsMessages.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrNilrTypes.h"
#include "Platform/Baseband/QMIMessage.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qmi::pds {
// The session status of an event report's TLV 0x12; other values are the engine's failure codes.
enum SessionFixStatus : int32_t { kSessionFixSucceeded = 0 };
} // namespace qmi::pds

namespace QJZephyrTlv {

enum class Length { kExact, kAtLeast };

// Bytes the wire carries that the controller does not read.
struct Skip {
    size_t bytes;
};

class Cursor {
public:
    Cursor(const uint8_t* data, size_t length) : fData(data), fLength(length) {}

    template <class T>
    requires std::is_arithmetic_v<T>
    bool operator()(T& out) {
        if constexpr (std::is_same_v<T, bool>) {
            uint8_t byte = 0;
            if (!(*this)(byte))
                return false;
            out = byte != 0;
            return true;
        } else {
            if (!take(sizeof(T)))
                return false;
            const uint8_t* bytes = fData + fPosition - sizeof(T);
            uint64_t bits = 0;
            for (size_t i = 0; i < sizeof(T); ++i)
                bits |= uint64_t(bytes[i]) << (8 * i);
            if constexpr (std::is_same_v<T, float>) {
                const uint32_t narrow = uint32_t(bits);
                std::memcpy(&out, &narrow, sizeof out);
            } else if constexpr (std::is_same_v<T, double>) {
                std::memcpy(&out, &bits, sizeof out);
            } else {
                out = T(std::make_unsigned_t<T>(bits));
            }
            return true;
        }
    }
    template <class T, size_t N> bool operator()(std::array<T, N>& out) {
        for (T& value : out)
            if (!(*this)(value))
                return false;
        return true;
    }
    // A string field: its length byte, then that many bytes.
    bool operator()(std::vector<uint8_t>& out);
    bool operator()(std::string& out);
    bool operator()(Skip skip) { return take(skip.bytes); }

    size_t remaining() const { return fOk ? fLength - fPosition : 0; }
    bool ok() const { return fOk; }
    bool atEnd() const { return fOk && fPosition == fLength; }
    // Takes n bytes (false, and every later read fails, when fewer remain); the bytes taken end at the
    // new position.
    bool take(size_t n);
    const uint8_t* position() const { return fData + fPosition; }

private:
    const uint8_t* fData;
    size_t fLength;
    size_t fPosition = 0;
    bool fOk = true;
};
// The hook malformed TLVs go to: the handler installed in the QMI message library, else the position
// service manager's (which logs the TLV's first bytes and answers true).
bool reportTlvParsingError(uint16_t messageId, uint16_t tlvType, const uint8_t* value, size_t length);

template <class Record> bool decode(const uint8_t* data, size_t length, Record& record) {
    Cursor cursor(data, length);
    if constexpr (requires { Record::decode(cursor, record); }) {
        if (!Record::decode(cursor, record))
            return false;
    } else {
        if (!record.visit(cursor))
            return false;
    }
    return Record::kLength == Length::kAtLeast ? cursor.ok() : cursor.atEnd();
}

template <class Record, class Handler>
bool readIndicationTlv(const qmi::MessageBase& message, uint8_t type, Handler&& handler) {
    auto found = message.findTlvValue(type);
    if (!found)
        return false;
    Record record{};
    if (!decode(found->data, found->length, record))
        return reportTlvParsingError(message.getMessageId(), type, found->data, found->length);
    handler(static_cast<const Record&>(record));
    return true;
}

// One value of a fixed width, the shape of many of the event report's TLVs.
template <class T> struct Value {
    static constexpr Length kLength = Length::kExact;
    T value{};
    template <class V> bool visit(V& v) { return v(value); }
};

} // namespace QJZephyrTlv

namespace pds::tlv {

// ---- the event report (0x0001)

// 0x10 and 0x25: a sentence, all the TLV's bytes.
struct nmeaSentence {
    static constexpr QJZephyrTlv::Length kLength = QJZephyrTlv::Length::kAtLeast;
    std::string sentence;
    static bool decode(QJZephyrTlv::Cursor& cursor, nmeaSentence& record);
};
// 0x11: a mode byte, then a sentence with a one-byte length.
struct extendedNmeaSentence {
    static constexpr QJZephyrTlv::Length kLength = QJZephyrTlv::Length::kExact;
    uint8_t mode = 0;
    std::string sentence;
    template <class V> bool visit(V& v) { return v(mode) && v(sentence); }
};
// 0x13: the position, 105 bytes.
struct positionData {
    static constexpr QJZephyrTlv::Length kLength = QJZephyrTlv::Length::kExact;
    uint32_t validMask = 0;
    uint8_t leapSeconds = 0;
    uint64_t utcTimeMs = 0;
    double latitude = 0, longitude = 0;
    float altitudeEllipsoid = 0, altitudeSeaLevel = 0;
    float horizontalSpeed = 0;
    float heading = 0;
    float horizontalUncertainty = 0;
    float semiMajor = 0, semiMinor = 0, orientation = 0;
    float verticalUncertainty = 0;
    float horizontalSpeedUncertainty = 0;
    uint8_t horizontalConfidence = 0;
    uint8_t positionMode = 0;
    template <class V> bool visit(V& v) {
        using QJZephyrTlv::Skip;
        return v(validMask) && v(Skip{10}) && v(leapSeconds) && v(utcTimeMs) && v(Skip{4}) && v(latitude) &&
               v(longitude) && v(altitudeEllipsoid) && v(altitudeSeaLevel) && v(horizontalSpeed) &&
               v(Skip{4}) && v(heading) && v(horizontalUncertainty) && v(semiMajor) && v(semiMinor) &&
               v(orientation) && v(verticalUncertainty) && v(horizontalSpeedUncertainty) && v(Skip{4}) &&
               v(horizontalConfidence) && v(Skip{12}) && v(positionMode);
    }
};
// 0x14 and 0x26: the engine asks for predicted orbits with its largest block (16 or 32 bits).
struct xtraRequest {
    static constexpr QJZephyrTlv::Length kLength = QJZephyrTlv::Length::kAtLeast;
    uint16_t maxSize = 0;
    template <class V> bool visit(V& v) { return v(maxSize); }
};
struct xtraRequestExtended {
    static constexpr QJZephyrTlv::Length kLength = QJZephyrTlv::Length::kAtLeast;
    uint32_t maxSize = 0;
    template <class V> bool visit(V& v) { return v(maxSize); }
};
// 0x17: the satellites, 18 bytes each after a six-byte head.
struct satelliteInfo {
    static constexpr QJZephyrTlv::Length kLength = QJZephyrTlv::Length::kAtLeast;
    struct Satellite {
        uint32_t validMask = 0;
        uint8_t system = 0, prn = 0, health = 0, processingStatus = 0;
        uint8_t ephemerisAvailable = 0, almanacAvailable = 0;
        float elevation = 0;
        uint16_t azimuth = 0, cno = 0;
        template <class V> bool visit(V& v) {
            return v(validMask) && v(system) && v(prn) && v(health) && v(processingStatus) &&
                   v(ephemerisAvailable) && v(almanacAvailable) && v(elevation) && v(azimuth) && v(cno);
        }
    };
    uint32_t validMask = 0;
    uint8_t ionoValid = 0;
    std::vector<Satellite> satellites;
    static bool decode(QJZephyrTlv::Cursor& cursor, satelliteInfo& record);
};
// 0x1A: a UMTS control-plane network prompt.
struct umtsCpNetworkPrompt {
    static constexpr QJZephyrTlv::Length kLength = QJZephyrTlv::Length::kExact;
    uint32_t header = 0;
    uint8_t notificationType = 0, invokeId = 0, dataCodingScheme = 0;
    std::vector<uint8_t> notificationText, clientAddress;
    uint8_t locationType = 0, requestorIdDcs = 0;
    std::vector<uint8_t> requestorId;
    uint8_t codewordDcs = 0;
    std::vector<uint8_t> codeword;
    uint8_t serviceTypeId = 0;
    template <class V> bool visit(V& v) {
        return v(header) && v(notificationType) && v(invokeId) && v(dataCodingScheme) &&
               v(notificationText) && v(clientAddress) && v(locationType) && v(requestorIdDcs) &&
               v(requestorId) && v(codewordDcs) && v(codeword) && v(serviceTypeId);
    }
};
// 0x1B: a communication event, its type and protocol.
struct commEvent {
    static constexpr QJZephyrTlv::Length kLength = QJZephyrTlv::Length::kExact;
    uint8_t eventType = 0;
    uint8_t protocol = 0;
    template <class V> bool visit(V& v) { return v(eventType) && v(protocol); }
};
// 0x20: the reliability; the first byte (signed) is the horizontal one.
struct positionReliability {
    static constexpr QJZephyrTlv::Length kLength = QJZephyrTlv::Length::kExact;
    int8_t horizontal = 0;
    int8_t vertical = 0;
    template <class V> bool visit(V& v) { return v(horizontal) && v(vertical); }
};
// 0x21: which sensors the fix used.
struct sensorUsage {
    static constexpr QJZephyrTlv::Length kLength = QJZephyrTlv::Length::kExact;
    uint16_t usage = 0;
    uint16_t aidingIndicator = 0;
    template <class V> bool visit(V& v) { return v(usage) && v(aidingIndicator); }
};
// 0x22: the fix's time source; twelve bytes read, the rest ignored.
struct timeSource {
    static constexpr QJZephyrTlv::Length kLength = QJZephyrTlv::Length::kAtLeast;
    uint8_t valid = 0;
    uint8_t source = 0;
    float uncertainty = 0;
    uint16_t week = 0;
    uint32_t towMs = 0;
    template <class V> bool visit(V& v) {
        return v(valid) && v(source) && v(uncertainty) && v(week) && v(towMs);
    }
};
// 0x24: four values; the first is the course uncertainty in radians.
struct headingUncertainty {
    static constexpr QJZephyrTlv::Length kLength = QJZephyrTlv::Length::kExact;
    std::array<float, 4> values{};
    template <class V> bool visit(V& v) { return v(values); }
};
// 0x2F: the on-device sensor bias estimate (42 bytes, only logged).
struct onDeviceSensorBiasEstimate {
    static constexpr QJZephyrTlv::Length kLength = QJZephyrTlv::Length::kExact;
    std::array<uint8_t, 42> bytes{};
    template <class V> bool visit(V& v) { return v(bytes); }
};
// 0x2A: the emergency SUPL server's address.
struct suplEmergencyNotification {
    static constexpr QJZephyrTlv::Length kLength = QJZephyrTlv::Length::kAtLeast;
    std::string url;
    template <class V> bool visit(V& v) { return v(url); }
};
// 0x19: the SUPL INIT of a network-initiated request.
struct suplInit {
    static constexpr QJZephyrTlv::Length kLength = QJZephyrTlv::Length::kExact;
    QJZephyrNilrTypes::SuplPrompt prompt;
    static bool decode(QJZephyrTlv::Cursor& cursor, suplInit& record);
};

// The event report's TLVs of one value.
struct sessionStatus : QJZephyrTlv::Value<uint8_t> {};                      // 0x12
struct positionSource : QJZephyrTlv::Value<uint32_t> {};                    // 0x1C
struct accelerometerStreamingReady : QJZephyrTlv::Value<uint8_t> {};        // 0x1D
struct gyroStreamingReady : QJZephyrTlv::Value<uint8_t> {};                 // 0x1E
struct referenceCounter : QJZephyrTlv::Value<uint32_t> {};                  // 0x1F
struct resetState : QJZephyrTlv::Value<uint32_t> {};                        // 0x27
struct sessionEndReason : QJZephyrTlv::Value<uint32_t> {};                  // 0x28
struct vehicleAccelerometerStreamingReady : QJZephyrTlv::Value<uint8_t> {}; // 0x2C
struct vehicleAngularRateStreamingReady : QJZephyrTlv::Value<uint8_t> {};   // 0x2D
struct vehicleOdometerStreamingReady : QJZephyrTlv::Value<uint8_t> {};      // 0x2E
struct CdmaCpNiFailureReason : QJZephyrTlv::Value<uint32_t> {};             // 0x30
struct emergencyEvent : QJZephyrTlv::Value<uint32_t> {};                    // 0x32
struct odometer : QJZephyrTlv::Value<uint32_t> {};                          // 0xFF
struct suplInitSource : QJZephyrTlv::Value<int32_t> {};                     // 0x2B
struct suplTrigger : QJZephyrTlv::Value<int32_t> {};                        // 0x29
struct suplEndReason : QJZephyrTlv::Value<int32_t> {};                      // 0x31

// ---- the smaller indications

// Service state 0x01: unlocked, tracking state.
struct serviceStateInfo {
    static constexpr QJZephyrTlv::Length kLength = QJZephyrTlv::Length::kExact;
    bool unlocked = false;
    uint8_t trackingState = 0;
    template <class V> bool visit(V& v) { return v(unlocked) && v(trackingState); }
};
struct allowedServices : QJZephyrTlv::Value<uint64_t> {};       // service state 0x10
struct detectedInconsistency : QJZephyrTlv::Value<uint64_t> {}; // spoofing 0x10
struct engineMonitorStatus : QJZephyrTlv::Value<uint64_t> {};   // engine monitor 0x10
struct timeTransferFlag : QJZephyrTlv::Value<uint8_t> {};       // time transfer and pulse 0x01

// The time transfer's GPS time (status 0x10, pulse 0x02) and receiver clock (status 0x11, pulse 0x10).
struct gpsTimeInfo {
    static constexpr QJZephyrTlv::Length kLength = QJZephyrTlv::Length::kExact;
    uint16_t week = 0;
    uint32_t msOfWeek = 0;
    float biasMs = 0;
    float uncertaintyMs = 0;
    uint8_t source = 0;
    uint8_t leapSeconds = 0;
    uint8_t leapSecondUncertainty = 0;
    template <class V> bool visit(V& v) {
        return v(week) && v(msOfWeek) && v(biasMs) && v(uncertaintyMs) && v(source) && v(leapSeconds) &&
               v(leapSecondUncertainty);
    }
};
struct receiverClock {
    static constexpr QJZephyrTlv::Length kLength = QJZephyrTlv::Length::kExact;
    uint64_t tick = 0;
    uint32_t uncertainty = 0;
    template <class V> bool visit(V& v) { return v(tick) && v(uncertainty); }
};

} // namespace pds::tlv
