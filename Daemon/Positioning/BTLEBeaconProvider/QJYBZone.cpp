/*
 * Builds a zone's advertisement bytes once, in the constructor, and hashes zones by name.
 */
#include "Daemon/Positioning/BTLEBeaconProvider/QJYBZone.h"

#include <functional>

namespace {

void appendBigEndian(std::vector<uint8_t>& data, uint16_t value) {
    data.push_back(uint8_t(value >> 8));
    data.push_back(uint8_t(value & 0xFF));
}

} // namespace

QJYBZone::QJYBZone(std::optional<PVProximityUUID> proximityUUID, std::optional<uint16_t> major,
                   std::optional<uint16_t> minor, std::string identifier)
    : fProximityUUID(proximityUUID), fMajor(major), fMinor(minor), fIdentifier(std::move(identifier)) {
    if (!fProximityUUID)
        return;
    std::vector<uint8_t> data(fProximityUUID->begin(), fProximityUUID->end());
    // The advertisement carries the minor only after a major, so a minor alone names nothing more.
    if (fMajor) {
        // Major 258 (0x0102) adds the bytes 1 and 2; with a minor the data comes to 16 + 2 + 2 =
        // 20 bytes.
        appendBigEndian(data, *fMajor);
        if (fMinor)
            appendBigEndian(data, *fMinor);
    }
    fAdvertisementData = std::move(data);
}

// Must use the field operator== compares, or equal zones could miss each other in a hash map.
size_t QJYBZone::Hash::operator()(const QJYBZone& zone) const {
    return std::hash<std::string>()(zone.fIdentifier);
}
