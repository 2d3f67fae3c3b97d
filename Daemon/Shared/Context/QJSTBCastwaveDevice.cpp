#include "Daemon/Shared/Context/QJSTBCastwaveDevice.h"

#include "Platform/Bluetooth/PVMediaReceiverScanner.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <algorithm>
#include <limits>

QJSTBCastwaveDeviceInternal QJSTBCastwaveDevice::cppObject() const {
    QJSTBCastwaveDeviceInternal record;
    record.timestamp = fTimestamp;
    record.rssi = fRSSI;
    record.uuid = fUUID;
    record.ipv4 = fIPv4;
    record.channel = fChannel;
    return record;
}

namespace {

// A number entry as a 32-bit integer (saturated); fallback when missing or not a number.
int32_t integerEntry(const PVDictionaryRef& advertisement, const char* key, int32_t fallback) {
    auto number = advertisement ? advertisement->valueForKeyAs<PVNumber>(key) : nullptr;
    int64_t value = 0;
    if (!number || !number->getSInt64(value))
        return fallback;
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

} // namespace

std::optional<std::array<uint8_t, 16>> QJSTBCastwaveAdvertisement::parseUUID(const std::string& text) {
    // The canonical form only: 36 characters with hyphens at 8, 13, 18 and 23. The generator would also
    // take braces and the form without hyphens, and throws on anything else.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    try {
        boost::uuids::uuid uuid = boost::uuids::string_generator()(text);
        std::array<uint8_t, 16> bytes{};
        std::copy(uuid.begin(), uuid.end(), bytes.begin());
        return bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<QJSTBCastwaveDevice> QJSTBCastwaveAdvertisement::read(double timestamp,
                                                                    const std::optional<std::string>& identifier,
                                                                    const PVDictionaryRef& advertisement,
                                                                    Refusal& refusal) {
    std::optional<std::array<uint8_t, 16>> uuid = identifier ? parseUUID(*identifier) : std::nullopt;
    if (!uuid) {
        refusal = Refusal::kNoIdentifier;
        return std::nullopt;
    }
    auto payload = advertisement ? advertisement->valueForKeyAs<PVData>(kPVMediaReceiverAdvertisementDataKey) : nullptr;
    if (!payload || payload->length() == 0) {
        refusal = Refusal::kNoPayload;
        return std::nullopt;
    }
    if (payload->length() < kMinimumPayloadBytes) {
        refusal = Refusal::kShortPayload;
        return std::nullopt;
    }
    const uint8_t* bytes = payload->bytes();
    const uint32_t ipv4 = uint32_t(bytes[2]) | uint32_t(bytes[3]) << 8 | uint32_t(bytes[4]) << 16 |
                          uint32_t(bytes[5]) << 24;
    refusal = Refusal::kNone;
    return QJSTBCastwaveDevice(timestamp, integerEntry(advertisement, kPVMediaReceiverAdvertisementRSSIKey, 0), *uuid, ipv4,
                               integerEntry(advertisement, kPVMediaReceiverAdvertisementChannelKey, -1));
}
