#pragma once
// A proximity zone as the proximity bridge and the zone tracker know it: a beacon identity (proximity
// UUID, optional major, optional minor) with a name, and the advertisement data the tracker matches,
// built once at construction: none without a UUID; otherwise the 16 UUID bytes, then the major (2 bytes,
// high byte first) when there is one, then the minor likewise when there are a major and a minor (a
// minor without a major adds nothing). Zones are equal, and hash, by identifier alone; the description
// is the identifier. An immutable value; any thread.
#include "Platform/Bluetooth/PVProximity.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QJYBZone {
public:
    QJYBZone(std::optional<PVProximityUUID> proximityUUID, std::optional<uint16_t> major,
             std::optional<uint16_t> minor, std::string identifier);

    const std::optional<PVProximityUUID>& proximityUUID() const { return fProximityUUID; }
    const std::optional<uint16_t>& major() const { return fMajor; }
    const std::optional<uint16_t>& minor() const { return fMinor; }
    const std::string& identifier() const { return fIdentifier; }
    const std::optional<std::vector<uint8_t>>& advertisementData() const { return fAdvertisementData; }
    const std::string& description() const { return fIdentifier; }

    friend bool operator==(const QJYBZone& a, const QJYBZone& b) { return a.fIdentifier == b.fIdentifier; }

    struct Hash {
        size_t operator()(const QJYBZone& zone) const;
    };

private:
    std::optional<PVProximityUUID> fProximityUUID;
    std::optional<uint16_t> fMajor;
    std::optional<uint16_t> fMinor;
    std::string fIdentifier;
    std::optional<std::vector<uint8_t>> fAdvertisementData;
};
