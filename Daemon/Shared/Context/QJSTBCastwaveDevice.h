#pragma once
// QJSTBCastwaveDevice: one advertisement of a set-top media receiver as the media receiver monitor
// ("QJSTBCastwaveMonitor") buffers it: when it was heard, its signal strength, the receiver's identifier,
// the IPv4 address the payload carries and the advertising channel. Immutable; any thread.
//
// QJSTBCastwaveAdvertisement::read turns the scanner's report (outside input) into one, or says why it
// is dropped.
#include "Daemon/Shared/Context/QJSTBCastwaveDeviceInternal.h"
#include "Platform/Core/PVType.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

class QJSTBCastwaveDevice {
public:
    QJSTBCastwaveDevice(double timestamp, int32_t rssi, std::array<uint8_t, 16> uuid, uint32_t ipv4, int32_t channel)
        : fTimestamp(timestamp), fRSSI(rssi), fUUID(uuid), fIPv4(ipv4), fChannel(channel) {}

    double timestamp() const { return fTimestamp; } // absolute time, seconds
    int32_t RSSI() const { return fRSSI; }          // 0 when the scanner reported none
    const std::array<uint8_t, 16>& uuid() const { return fUUID; }
    uint32_t ipv4() const { return fIPv4; }  // payload bytes 2 to 5, little-endian
    int32_t channel() const { return fChannel; } // -1 when the scanner reported none

    QJSTBCastwaveDeviceInternal cppObject() const;

private:
    double fTimestamp;
    int32_t fRSSI;
    std::array<uint8_t, 16> fUUID;
    uint32_t fIPv4;
    int32_t fChannel;
};

namespace QJSTBCastwaveAdvertisement {

enum class Refusal {
    kNone,
    kNoIdentifier,   // no identifier, or not a UUID's canonical text
    kNoPayload,      // no payload bytes, or an empty payload
    kShortPayload,   // 5 bytes or fewer
};

// The payload must be longer than this to carry an address.
constexpr size_t kMinimumPayloadBytes = 6;

// The canonical text form's 16 bytes; none for anything else.
std::optional<std::array<uint8_t, 16>> parseUUID(const std::string& text);

// The device heard at timestamp, or none with the reason in refusal.
std::optional<QJSTBCastwaveDevice> read(double timestamp, const std::optional<std::string>& identifier,
                                        const PVDictionaryRef& advertisement, Refusal& refusal);

} // namespace QJSTBCastwaveAdvertisement
