#include "Daemon/Positioning/Tiles/Transit/TRANSITPbMessages.h"

#include "Platform/PB/PBReader.h"
#include "Platform/PB/PBTextFormatter.h"
#include "Platform/PB/PBWriter.h"

#include <cmath>
#include <functional>

namespace {

constexpr uint32_t kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kEndGroup = 4;
constexpr uint64_t kHashMultiplier = 2654435761u;

// The loop every readFrom runs: each key to field(tag, wireType), which answers false for a field it does
// not know or whose wire type is not its own; such a field is skipped.
bool readFields(PB::Reader& reader, const std::function<bool(uint32_t, uint32_t)>& field) {
    while (reader.hasMoreData()) {
        const uint64_t key = reader.readVarint();
        if (reader.hasError())
            return false;
        const uint32_t tag = uint32_t(key >> 3), wireType = uint32_t(key & 7);
        if (wireType == kEndGroup)
            break;
        if (!field(tag, wireType) && !reader.skip(tag, wireType, 0))
            return false;
    }
    return !reader.hasError();
}

template <class T> void readScalar(PB::Reader& reader, std::optional<T>& out);
template <> void readScalar(PB::Reader& reader, std::optional<uint32_t>& out) {
    out = reader.readUInt32();
}
template <> void readScalar(PB::Reader& reader, std::optional<int32_t>& out) {
    out = reader.readInt32();
}
template <> void readScalar(PB::Reader& reader, std::optional<uint64_t>& out) {
    out = reader.readUInt64();
}
template <> void readScalar(PB::Reader& reader, std::optional<bool>& out) {
    out = reader.readVarint() != 0;
}
template <> void readScalar(PB::Reader& reader, std::optional<double>& out) {
    double value = 0;
    reader.read(value);
    out = value;
}
template <> void readScalar(PB::Reader& reader, std::optional<std::string>& out) {
    std::string value;
    reader.read(value);
    out = std::move(value);
}

template <class T> constexpr uint32_t wireTypeOf() {
    if constexpr (std::is_same_v<T, double>)
        return kFixed64;
    else if constexpr (std::is_same_v<T, std::string>)
        return kLengthDelimited;
    else
        return kVarint;
}

// Reads the field when its key carries the field's own wire type.
template <class T> bool scalar(PB::Reader& reader, uint32_t wireType, std::optional<T>& out) {
    if (wireType != wireTypeOf<T>())
        return false;
    readScalar(reader, out);
    return true;
}

template <class T>
bool element(PB::Reader& reader, uint32_t wireType, std::vector<std::shared_ptr<T>>& list) {
    if (wireType != kLengthDelimited)
        return false;
    list.push_back(std::make_shared<T>());
    // A failed element fails the whole message (the reader's error state is set).
    reader.readSubmessage(*list.back());
    return true;
}

void writeScalar(PB::Writer& w, const std::optional<uint32_t>& v, uint32_t tag) {
    if (v)
        w.writeVarInt((unsigned int)*v, tag);
}
void writeScalar(PB::Writer& w, const std::optional<int32_t>& v, uint32_t tag) {
    if (v)
        w.writeVarInt(int(*v), tag);
}
void writeScalar(PB::Writer& w, const std::optional<uint64_t>& v, uint32_t tag) {
    if (v)
        w.writeVarInt((unsigned long long)*v, tag);
}
void writeScalar(PB::Writer& w, const std::optional<bool>& v, uint32_t tag) {
    if (v)
        w.write(*v, tag);
}
void writeScalar(PB::Writer& w, const std::optional<double>& v, uint32_t tag) {
    if (v)
        w.write(*v, tag);
}
void writeScalar(PB::Writer& w, const std::optional<std::string>& v, uint32_t tag) {
    if (v)
        w.write(*v, tag);
}
template <class T> void writeList(PB::Writer& w, const std::vector<std::shared_ptr<T>>& list, uint32_t tag) {
    for (const auto& e : list)
        w.writeSubmessage(*e, tag);
}

template <class T> uint32_t hashField(const std::optional<T>& v) {
    if (!v)
        return 0;
    if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::string>)
        return TRANSITPb::hashOf(*v);
    else
        return TRANSITPb::hashOf(uint64_t(*v));
}
template <class T> uint32_t hashList(const std::vector<std::shared_ptr<T>>& list) {
    uint32_t h = 0;
    for (const auto& e : list)
        h = h * 31 + e->hash();
    return h;
}
template <class T>
bool listsEqual(const std::vector<std::shared_ptr<T>>& a, const std::vector<std::shared_ptr<T>>& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!a[i]->isEqual(*b[i]))
            return false;
    return true;
}
template <class T> void formatScalar(PB::TextFormatter& f, const char* name, const std::optional<T>& v) {
    if (!v)
        return;
    if constexpr (std::is_same_v<T, uint64_t>)
        f.format(name, (unsigned long long)*v);
    else if constexpr (std::is_same_v<T, uint32_t>)
        f.format(name, (unsigned int)*v);
    else if constexpr (std::is_same_v<T, int32_t>)
        f.format(name, int(*v));
    else
        f.format(name, *v);
}
template <class T>
void formatList(PB::TextFormatter& f, const char* name, const std::vector<std::shared_ptr<T>>& list) {
    for (const auto& e : list)
        e->formatText(f, name);
}
template <class T> void take(std::optional<T>& into, const std::optional<T>& from) {
    if (from)
        into = from;
}

} // namespace

uint32_t TRANSITPb::hashOf(uint64_t value) {
    return uint32_t(value * kHashMultiplier);
}

uint32_t TRANSITPb::hashOf(double value) {
    const double v = std::fabs(value);
    if (!std::isfinite(v))
        return 0;
    const double r = std::floor(v + 0.5);
    const uint32_t whole = uint32_t(std::fmod(r, 4294967295.0));
    const uint32_t fraction = uint32_t(uint64_t(std::fabs(v - r) * 4294967295.0));
    return uint32_t(kHashMultiplier * whole + fraction);
}

uint32_t TRANSITPb::hashOf(const std::string& value) {
    return uint32_t(std::hash<std::string>()(value));
}

// ---- TRANSITPbRegionPreloadTile ----

bool TRANSITPbRegionPreloadTile::readFrom(PB::Reader& r) {
    return readFields(r, [&](uint32_t tag, uint32_t wire) {
        switch (tag) {
        case 1:
            return scalar(r, wire, fTileType);
        case 2:
            return scalar(r, wire, fTileX);
        case 3:
            return scalar(r, wire, fTileY);
        case 4:
            return scalar(r, wire, fIsAllowOverCellular);
        case 5:
            return scalar(r, wire, fSecKey);
        default:
            return false;
        }
    });
}
void TRANSITPbRegionPreloadTile::writeTo(PB::Writer& w) const {
    writeScalar(w, fTileType, 1);
    writeScalar(w, fTileX, 2);
    writeScalar(w, fTileY, 3);
    writeScalar(w, fIsAllowOverCellular, 4);
    writeScalar(w, fSecKey, 5);
}
void TRANSITPbRegionPreloadTile::formatText(PB::TextFormatter& f, const char* name) const {
    f.beginObject(name);
    formatScalar(f, "tileType", fTileType);
    formatScalar(f, "tileX", fTileX);
    formatScalar(f, "tileY", fTileY);
    formatScalar(f, "isAllowOverCellular", fIsAllowOverCellular);
    formatScalar(f, "secKey", fSecKey);
    f.endObject();
}
bool TRANSITPbRegionPreloadTile::isEqual(const TRANSITPbRegionPreloadTile& o) const {
    return fTileType == o.fTileType && fTileX == o.fTileX && fTileY == o.fTileY &&
           fIsAllowOverCellular == o.fIsAllowOverCellular && fSecKey == o.fSecKey;
}
uint32_t TRANSITPbRegionPreloadTile::hash() const {
    return hashField(fTileType) ^ hashField(fTileX) ^ hashField(fTileY) ^ hashField(fIsAllowOverCellular) ^
           hashField(fSecKey);
}
void TRANSITPbRegionPreloadTile::mergeFrom(const TRANSITPbRegionPreloadTile& o) {
    take(fTileType, o.fTileType);
    take(fTileX, o.fTileX);
    take(fTileY, o.fTileY);
    take(fIsAllowOverCellular, o.fIsAllowOverCellular);
    take(fSecKey, o.fSecKey);
}

// ---- TRANSITPbRegionPreloadMarket ----

bool TRANSITPbRegionPreloadMarket::readFrom(PB::Reader& r) {
    return readFields(r, [&](uint32_t tag, uint32_t wire) {
        switch (tag) {
        case 1:
            return scalar(r, wire, fNorthWestLatitude);
        case 2:
            return scalar(r, wire, fNorthWestLongitude);
        case 3:
            return scalar(r, wire, fSouthEastLatitude);
        case 4:
            return scalar(r, wire, fSouthEastLongitude);
        case 5:
            return element(r, wire, fTiles);
        default:
            return false;
        }
    });
}
void TRANSITPbRegionPreloadMarket::writeTo(PB::Writer& w) const {
    writeScalar(w, fNorthWestLatitude, 1);
    writeScalar(w, fNorthWestLongitude, 2);
    writeScalar(w, fSouthEastLatitude, 3);
    writeScalar(w, fSouthEastLongitude, 4);
    writeList(w, fTiles, 5);
}
void TRANSITPbRegionPreloadMarket::formatText(PB::TextFormatter& f, const char* name) const {
    f.beginObject(name);
    formatScalar(f, "northWestLatitude", fNorthWestLatitude);
    formatScalar(f, "northWestLongitude", fNorthWestLongitude);
    formatScalar(f, "southEastLatitude", fSouthEastLatitude);
    formatScalar(f, "southEastLongitude", fSouthEastLongitude);
    formatList(f, "tiles", fTiles);
    f.endObject();
}
bool TRANSITPbRegionPreloadMarket::isEqual(const TRANSITPbRegionPreloadMarket& o) const {
    return fNorthWestLatitude == o.fNorthWestLatitude && fNorthWestLongitude == o.fNorthWestLongitude &&
           fSouthEastLatitude == o.fSouthEastLatitude && fSouthEastLongitude == o.fSouthEastLongitude &&
           listsEqual(fTiles, o.fTiles);
}
uint32_t TRANSITPbRegionPreloadMarket::hash() const {
    return hashField(fNorthWestLatitude) ^ hashField(fNorthWestLongitude) ^ hashField(fSouthEastLatitude) ^
           hashField(fSouthEastLongitude) ^ hashList(fTiles);
}
void TRANSITPbRegionPreloadMarket::mergeFrom(const TRANSITPbRegionPreloadMarket& o) {
    take(fNorthWestLatitude, o.fNorthWestLatitude);
    take(fNorthWestLongitude, o.fNorthWestLongitude);
    take(fSouthEastLatitude, o.fSouthEastLatitude);
    take(fSouthEastLongitude, o.fSouthEastLongitude);
    fTiles.insert(fTiles.end(), o.fTiles.begin(), o.fTiles.end());
}

// ---- TRANSITPbRegionPreloadManifest ----

bool TRANSITPbRegionPreloadManifest::readFrom(PB::Reader& r) {
    return readFields(r, [&](uint32_t tag, uint32_t wire) {
        switch (tag) {
        case 1:
            return scalar(r, wire, fVersion);
        case 2:
            return scalar(r, wire, fGenerationTimeSecs);
        case 3:
            return scalar(r, wire, fExpirationAgeSecs);
        case 4:
            return element(r, wire, fMarkets);
        default:
            return false;
        }
    });
}
void TRANSITPbRegionPreloadManifest::writeTo(PB::Writer& w) const {
    writeScalar(w, fVersion, 1);
    writeScalar(w, fGenerationTimeSecs, 2);
    writeScalar(w, fExpirationAgeSecs, 3);
    writeList(w, fMarkets, 4);
}
void TRANSITPbRegionPreloadManifest::formatText(PB::TextFormatter& f, const char* name) const {
    f.beginObject(name);
    formatScalar(f, "version", fVersion);
    formatScalar(f, "generationTimeSecs", fGenerationTimeSecs);
    formatScalar(f, "expirationAgeSecs", fExpirationAgeSecs);
    formatList(f, "markets", fMarkets);
    f.endObject();
}
bool TRANSITPbRegionPreloadManifest::isEqual(const TRANSITPbRegionPreloadManifest& o) const {
    return fVersion == o.fVersion && fGenerationTimeSecs == o.fGenerationTimeSecs &&
           fExpirationAgeSecs == o.fExpirationAgeSecs && listsEqual(fMarkets, o.fMarkets);
}
uint32_t TRANSITPbRegionPreloadManifest::hash() const {
    return hashField(fVersion) ^ hashField(fGenerationTimeSecs) ^ hashField(fExpirationAgeSecs) ^
           hashList(fMarkets);
}
void TRANSITPbRegionPreloadManifest::mergeFrom(const TRANSITPbRegionPreloadManifest& o) {
    take(fVersion, o.fVersion);
    take(fGenerationTimeSecs, o.fGenerationTimeSecs);
    take(fExpirationAgeSecs, o.fExpirationAgeSecs);
    fMarkets.insert(fMarkets.end(), o.fMarkets.begin(), o.fMarkets.end());
}

// ---- TRANSITPbMacModePair ----

bool TRANSITPbMacModePair::readFrom(PB::Reader& r) {
    return readFields(r, [&](uint32_t tag, uint32_t wire) {
        switch (tag) {
        case 1:
            return scalar(r, wire, fMac);
        case 2:
            return scalar(r, wire, fMode);
        default:
            return false;
        }
    });
}
void TRANSITPbMacModePair::writeTo(PB::Writer& w) const {
    writeScalar(w, fMac, 1);
    writeScalar(w, fMode, 2);
}
void TRANSITPbMacModePair::formatText(PB::TextFormatter& f, const char* name) const {
    f.beginObject(name);
    formatScalar(f, "mac", fMac);
    formatScalar(f, "mode", fMode);
    f.endObject();
}
bool TRANSITPbMacModePair::isEqual(const TRANSITPbMacModePair& o) const {
    return fMac == o.fMac && fMode == o.fMode;
}
uint32_t TRANSITPbMacModePair::hash() const {
    return hashField(fMac) ^ hashField(fMode);
}

// ---- TRANSITPbLocationFingerprintV1 ----

bool TRANSITPbLocationFingerprintV1::readFrom(PB::Reader& r) {
    return readFields(r, [&](uint32_t tag, uint32_t wire) {
        switch (tag) {
        case 1:
            return scalar(r, wire, fLocationId);
        case 2:
            return scalar(r, wire, fLatitude);
        case 3:
            return scalar(r, wire, fLongitude);
        case 4:
            return element(r, wire, fMacModes);
        default:
            return false;
        }
    });
}
void TRANSITPbLocationFingerprintV1::writeTo(PB::Writer& w) const {
    writeScalar(w, fLocationId, 1);
    writeScalar(w, fLatitude, 2);
    writeScalar(w, fLongitude, 3);
    writeList(w, fMacModes, 4);
}
void TRANSITPbLocationFingerprintV1::formatText(PB::TextFormatter& f, const char* name) const {
    f.beginObject(name);
    formatScalar(f, "locationId", fLocationId);
    formatScalar(f, "latitude", fLatitude);
    formatScalar(f, "longitude", fLongitude);
    formatList(f, "macModes", fMacModes);
    f.endObject();
}
bool TRANSITPbLocationFingerprintV1::isEqual(const TRANSITPbLocationFingerprintV1& o) const {
    return fLocationId == o.fLocationId && fLatitude == o.fLatitude && fLongitude == o.fLongitude &&
           listsEqual(fMacModes, o.fMacModes);
}
uint32_t TRANSITPbLocationFingerprintV1::hash() const {
    return hashField(fLocationId) ^ hashField(fLatitude) ^ hashField(fLongitude) ^ hashList(fMacModes);
}

// ---- TRANSITPbLocationFingerprintsV1 ----

bool TRANSITPbLocationFingerprintsV1::readFrom(PB::Reader& r) {
    return readFields(
        r, [&](uint32_t tag, uint32_t wire) { return tag == 1 && element(r, wire, fLocationFingerprints); });
}
void TRANSITPbLocationFingerprintsV1::writeTo(PB::Writer& w) const {
    writeList(w, fLocationFingerprints, 1);
}
void TRANSITPbLocationFingerprintsV1::formatText(PB::TextFormatter& f, const char* name) const {
    f.beginObject(name);
    formatList(f, "locationFingerprint", fLocationFingerprints);
    f.endObject();
}
bool TRANSITPbLocationFingerprintsV1::isEqual(const TRANSITPbLocationFingerprintsV1& o) const {
    return listsEqual(fLocationFingerprints, o.fLocationFingerprints);
}
uint32_t TRANSITPbLocationFingerprintsV1::hash() const {
    return hashList(fLocationFingerprints);
}

// ---- TRANSITPbLocationFingerprint ----

namespace {
// One value per key, or a packed run.
template <class T> bool repeatedScalar(PB::Reader& r, uint32_t wire, std::vector<T>& out) {
    constexpr uint32_t own = wireTypeOf<T>();
    if (wire == own) {
        std::optional<T> v;
        readScalar(r, v);
        out.push_back(*v);
        return true;
    }
    if (wire != kLengthDelimited)
        return false;
    PB::ReaderMark mark;
    if (!r.placeMark(mark)) {
        r.setError();
        return true;
    }
    while (r.hasMoreData()) {
        std::optional<T> v;
        readScalar(r, v);
        if (!r.hasError())
            out.push_back(*v);
    }
    r.recallMark(mark);
    return true;
}
} // namespace

bool TRANSITPbLocationFingerprint::readFrom(PB::Reader& r) {
    return readFields(r, [&](uint32_t tag, uint32_t wire) {
        switch (tag) {
        case 1:
            return scalar(r, wire, fLocationId);
        case 2:
            return scalar(r, wire, fLatitude);
        case 3:
            return scalar(r, wire, fLongitude);
        case 4:
            return repeatedScalar(r, wire, macs);
        case 5:
            return repeatedScalar(r, wire, modes);
        default:
            return false;
        }
    });
}
void TRANSITPbLocationFingerprint::writeTo(PB::Writer& w) const {
    writeScalar(w, fLocationId, 1);
    writeScalar(w, fLatitude, 2);
    writeScalar(w, fLongitude, 3);
    for (uint64_t mac : macs)
        w.writeVarInt((unsigned long long)mac, 4);
    for (double mode : modes)
        w.write(mode, 5);
}
void TRANSITPbLocationFingerprint::formatText(PB::TextFormatter& f, const char* name) const {
    f.beginObject(name);
    formatScalar(f, "locationId", fLocationId);
    formatScalar(f, "latitude", fLatitude);
    formatScalar(f, "longitude", fLongitude);
    for (uint64_t mac : macs)
        f.format("macs", (unsigned long long)mac);
    for (double mode : modes)
        f.format("modes", mode);
    f.endObject();
}
bool TRANSITPbLocationFingerprint::isEqual(const TRANSITPbLocationFingerprint& o) const {
    return fLocationId == o.fLocationId && fLatitude == o.fLatitude && fLongitude == o.fLongitude &&
           macs == o.macs && modes == o.modes;
}
uint32_t TRANSITPbLocationFingerprint::hash() const {
    uint32_t h = hashField(fLocationId) ^ hashField(fLatitude) ^ hashField(fLongitude);
    for (uint64_t mac : macs)
        h ^= TRANSITPb::hashOf(mac);
    for (double mode : modes)
        h ^= TRANSITPb::hashOf(mode);
    return h;
}

// ---- TRANSITPbLocationFingerprints ----

bool TRANSITPbLocationFingerprints::readFrom(PB::Reader& r) {
    return readFields(
        r, [&](uint32_t tag, uint32_t wire) { return tag == 1 && element(r, wire, fLocationFingerprints); });
}
void TRANSITPbLocationFingerprints::writeTo(PB::Writer& w) const {
    writeList(w, fLocationFingerprints, 1);
}
void TRANSITPbLocationFingerprints::formatText(PB::TextFormatter& f, const char* name) const {
    f.beginObject(name);
    formatList(f, "locationFingerprint", fLocationFingerprints);
    f.endObject();
}
bool TRANSITPbLocationFingerprints::isEqual(const TRANSITPbLocationFingerprints& o) const {
    return listsEqual(fLocationFingerprints, o.fLocationFingerprints);
}
uint32_t TRANSITPbLocationFingerprints::hash() const {
    return hashList(fLocationFingerprints);
}

// ---- TRANSITPbTransitTile ----

namespace {
template <class T> bool record(PB::Reader& r, uint32_t wire, std::shared_ptr<T>& out) {
    if (wire != kLengthDelimited)
        return false;
    if (!out)
        out = std::make_shared<T>();
    r.readSubmessage(*out);
    return true;
}
template <class T> bool recordsEqual(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
    return (!a && !b) || (a && b && a->isEqual(*b));
}
} // namespace

bool TRANSITPbTransitTile::readFrom(PB::Reader& r) {
    return readFields(r, [&](uint32_t tag, uint32_t wire) {
        switch (tag) {
        case 1:
            return scalar(r, wire, fVersion);
        case 2:
            return scalar(r, wire, fTileX);
        case 3:
            return scalar(r, wire, fTileY);
        case 4:
            return scalar(r, wire, fSecurityKey);
        case 5:
            return scalar(r, wire, fGenerationTimeSecs);
        case 6:
            return scalar(r, wire, fExpirationAgeSecs);
        case 7:
            return record(r, wire, dEPRECATEDFingerprints);
        case 8:
            return scalar(r, wire, fMarketId);
        case 9:
            return record(r, wire, fingerprints);
        default:
            return false;
        }
    });
}
void TRANSITPbTransitTile::writeTo(PB::Writer& w) const {
    writeScalar(w, fVersion, 1);
    writeScalar(w, fTileX, 2);
    writeScalar(w, fTileY, 3);
    writeScalar(w, fSecurityKey, 4);
    writeScalar(w, fGenerationTimeSecs, 5);
    writeScalar(w, fExpirationAgeSecs, 6);
    if (dEPRECATEDFingerprints)
        w.writeSubmessage(*dEPRECATEDFingerprints, 7);
    writeScalar(w, fMarketId, 8);
    if (fingerprints)
        w.writeSubmessage(*fingerprints, 9);
}
void TRANSITPbTransitTile::formatText(PB::TextFormatter& f, const char* name) const {
    f.beginObject(name);
    formatScalar(f, "version", fVersion);
    formatScalar(f, "tileX", fTileX);
    formatScalar(f, "tileY", fTileY);
    formatScalar(f, "securityKey", fSecurityKey);
    formatScalar(f, "generationTimeSecs", fGenerationTimeSecs);
    formatScalar(f, "expirationAgeSecs", fExpirationAgeSecs);
    if (dEPRECATEDFingerprints)
        dEPRECATEDFingerprints->formatText(f, "DEPRECATED_fingerprints");
    formatScalar(f, "marketId", fMarketId);
    if (fingerprints)
        fingerprints->formatText(f, "fingerprints");
    f.endObject();
}
bool TRANSITPbTransitTile::isEqual(const TRANSITPbTransitTile& o) const {
    return fVersion == o.fVersion && fTileX == o.fTileX && fTileY == o.fTileY &&
           fSecurityKey == o.fSecurityKey && fGenerationTimeSecs == o.fGenerationTimeSecs &&
           fExpirationAgeSecs == o.fExpirationAgeSecs && fMarketId == o.fMarketId &&
           recordsEqual(dEPRECATEDFingerprints, o.dEPRECATEDFingerprints) &&
           recordsEqual(fingerprints, o.fingerprints);
}
uint32_t TRANSITPbTransitTile::hash() const {
    return hashField(fVersion) ^ hashField(fTileX) ^ hashField(fTileY) ^ hashField(fSecurityKey) ^
           hashField(fGenerationTimeSecs) ^ hashField(fExpirationAgeSecs) ^ hashField(fMarketId) ^
           (dEPRECATEDFingerprints ? dEPRECATEDFingerprints->hash() : 0) ^
           (fingerprints ? fingerprints->hash() : 0);
}
