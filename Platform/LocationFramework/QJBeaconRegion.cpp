#include "Platform/LocationFramework/QJBeaconRegion.h"
#include "Platform/Log/PVTextEncoding.h"

#include <limits>

std::optional<QJBeaconRegion::UUID> QJBeaconRegion::parseUUID(std::string_view text) {
    return PVUUIDBytesFromText(text);
}

std::string QJBeaconRegion::uuidText(const UUID& uuid) {
    return PVUUIDBytesText(uuid);
}

QJBeaconRegion::QJBeaconRegion(const UUID& proximityUUID, std::string identifier)
    : fUUID(proximityUUID), fIdentifier(std::move(identifier)) {}

QJBeaconRegion::QJBeaconRegion(const UUID& proximityUUID, uint16_t major, std::string identifier)
    : fUUID(proximityUUID), fMajor(major), fIdentifier(std::move(identifier)) {}

QJBeaconRegion::QJBeaconRegion(const UUID& proximityUUID, uint16_t major, uint16_t minor,
                               std::string identifier)
    : fUUID(proximityUUID), fMajor(major), fMinor(minor), fIdentifier(std::move(identifier)) {}

std::string QJBeaconRegion::description() const {
    auto part = [](const std::optional<uint16_t>& value) {
        return value ? std::to_string(*value) : std::string("none");
    };
    return "QJBeaconRegion (identifier:'" + fIdentifier + "', uuid:" + uuidText(fUUID) +
           ", major:" + part(fMajor) + ", minor:" + part(fMinor) + ")";
}

std::optional<std::vector<uint8_t>>
QJBeaconRegion::peripheralData(std::optional<int32_t> measuredPower) const {
    const int32_t power = measuredPower.value_or(kDefaultMeasuredPower);
    if (power < std::numeric_limits<int8_t>::min() || power > std::numeric_limits<int8_t>::max())
        return std::nullopt;
    std::vector<uint8_t> data;
    data.reserve(kPeripheralDataSize);
    data.push_back(kPeripheralDataVersion);
    data.push_back(uint8_t((fMajor ? 1 : 0) | (fMinor ? 2 : 0)));
    data.insert(data.end(), fUUID.begin(), fUUID.end());
    const uint16_t major = fMajor.value_or(0);
    const uint16_t minor = fMinor.value_or(0);
    data.push_back(uint8_t(major >> 8));
    data.push_back(uint8_t(major & 0xFF));
    data.push_back(uint8_t(minor >> 8));
    data.push_back(uint8_t(minor & 0xFF));
    data.push_back(uint8_t(int8_t(power)));
    return data;
}
