#include "Platform/LocationFramework/QJBeaconRegion.h"

#include <limits>

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isHyphenPosition(size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

} // namespace

std::optional<QJBeaconRegion::UUID> QJBeaconRegion::parseUUID(std::string_view text) {
    if (text.size() != 36)
        return std::nullopt;
    UUID uuid{};
    size_t nibble = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-')
                return std::nullopt;
            continue;
        }
        const int value = hexValue(text[i]);
        if (value < 0)
            return std::nullopt;
        uuid[nibble / 2] = uint8_t(uuid[nibble / 2] | (nibble % 2 ? value : value << 4));
        ++nibble;
    }
    return uuid;
}

std::string QJBeaconRegion::uuidText(const UUID& uuid) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < uuid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(kDigits[uuid[i] >> 4]);
        text.push_back(kDigits[uuid[i] & 0xF]);
    }
    return text;
}

QJBeaconRegion::QJBeaconRegion(const UUID& proximityUUID, std::string identifier)
    : fUUID(proximityUUID), fIdentifier(std::move(identifier)) {}

QJBeaconRegion::QJBeaconRegion(const UUID& proximityUUID, uint16_t major, std::string identifier)
    : fUUID(proximityUUID), fMajor(major), fIdentifier(std::move(identifier)) {}

QJBeaconRegion::QJBeaconRegion(const UUID& proximityUUID, uint16_t major, uint16_t minor, std::string identifier)
    : fUUID(proximityUUID), fMajor(major), fMinor(minor), fIdentifier(std::move(identifier)) {}

std::string QJBeaconRegion::description() const {
    auto part = [](const std::optional<uint16_t>& value) {
        return value ? std::to_string(*value) : std::string("none");
    };
    return "QJBeaconRegion (identifier:'" + fIdentifier + "', uuid:" + uuidText(fUUID) +
           ", major:" + part(fMajor) + ", minor:" + part(fMinor) + ")";
}

std::optional<std::vector<uint8_t>> QJBeaconRegion::peripheralData(std::optional<int32_t> measuredPower) const {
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
