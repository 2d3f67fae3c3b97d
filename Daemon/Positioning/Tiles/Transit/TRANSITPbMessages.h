#pragma once
// The transit and region preload record family of the tile server, in the Protocol Buffers wire format
// (proto2: optional fields with presence, repeated fields unpacked on writing), read and written by hand
// on PB::Reader and PB::Writer:
//   TRANSITPbRegionPreloadManifest { 1 version int32, 2 generationTimeSecs double (since 1970),
//     3 expirationAgeSecs int32, 4 markets repeated TRANSITPbRegionPreloadMarket }
//   TRANSITPbRegionPreloadMarket { 1-4 northWest/southEast latitude/longitude double,
//     5 tiles repeated TRANSITPbRegionPreloadTile }
//   TRANSITPbRegionPreloadTile { 1 tileType, 2 tileX, 3 tileY uint32, 4 isAllowOverCellular bool,
//     5 secKey uint64 }
//   TRANSITPbTransitTile { 1 version, 2 tileX, 3 tileY int32, 4 securityKey uint64,
//     5 generationTimeSecs double, 6 expirationAgeSecs int32, 7 DEPRECATED_fingerprints
//     TRANSITPbLocationFingerprintsV1, 8 marketId uint64, 9 fingerprints TRANSITPbLocationFingerprints }
//   TRANSITPbLocationFingerprints { 1 locationFingerprints repeated TRANSITPbLocationFingerprint }
//   TRANSITPbLocationFingerprint { 1 locationId uint64, 2 latitude, 3 longitude double,
//     4 macs repeated uint64, 5 modes repeated double }
//   TRANSITPbLocationFingerprintsV1 { 1 locationFingerprint repeated TRANSITPbLocationFingerprintV1 }
//   TRANSITPbLocationFingerprintV1 { 1 locationId string, 2 latitude, 3 longitude double,
//     4 macModes repeated TRANSITPbMacModePair }
//   TRANSITPbMacModePair { 1 mac string, 2 mode double }
// Never renumber or retype a field: files on disk and the server hold these numbers.
//
// Reading (the input comes from the network): the reader's rules (PBReader.h) apply; a known field
// whose key carries another wire type than its declared one is skipped as an unknown field would be,
// never read as the other type's bytes (repeated scalars also take a packed run); an unknown field is
// skipped by its wire type; input cut inside a key or value, or a failed skip, fails the message; an
// end-group key ends it; a nested message that fails fails its parent (its half-read element stays in
// the list). Decoding merges into what the message holds. Plain values, one thread at a time.
#include "Platform/PB/PBBase.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace TRANSITPb {
// The hash contributions of a present field.
uint32_t hashOf(uint64_t value);
uint32_t hashOf(double value);
uint32_t hashOf(const std::string& value);
} // namespace TRANSITPb

// One optional scalar: value, presence and the setters of the record convention.
#define TRANSIT_PB_SCALAR(Type, name, Name)                                                                  \
public:                                                                                                      \
    Type name() const {                                                                                      \
        return f##Name.value_or(Type{});                                                                     \
    }                                                                                                        \
    bool has##Name() const {                                                                                 \
        return f##Name.has_value();                                                                          \
    }                                                                                                        \
    void set##Name(Type value) {                                                                             \
        f##Name = value;                                                                                     \
    }                                                                                                        \
    void setHas##Name(bool has) {                                                                            \
        if (!has)                                                                                            \
            f##Name.reset();                                                                                 \
        else if (!f##Name)                                                                                   \
            f##Name = Type{};                                                                                \
    }                                                                                                        \
                                                                                                             \
private:                                                                                                     \
    std::optional<Type> f##Name;

// One repeated message field, its elements shared by copyTo and mergeFrom.
#define TRANSIT_PB_LIST(Type, name, Name, Singular, singular)                                                \
public:                                                                                                      \
    const std::vector<std::shared_ptr<Type>>& name() const {                                                 \
        return f##Name;                                                                                      \
    }                                                                                                        \
    void set##Name(std::vector<std::shared_ptr<Type>> list) {                                                \
        f##Name = std::move(list);                                                                           \
    }                                                                                                        \
    void clear##Name() {                                                                                     \
        f##Name.clear();                                                                                     \
    }                                                                                                        \
    void add##Singular(std::shared_ptr<Type> element) {                                                      \
        f##Name.push_back(std::move(element));                                                               \
    }                                                                                                        \
    size_t name##Count() const {                                                                             \
        return f##Name.size();                                                                               \
    }                                                                                                        \
    const Type& singular##AtIndex(size_t index) const {                                                      \
        return *f##Name.at(index);                                                                           \
    }                                                                                                        \
                                                                                                             \
private:                                                                                                     \
    std::vector<std::shared_ptr<Type>> f##Name;

class TRANSITPbRegionPreloadTile final : public PB::Base {
    TRANSIT_PB_SCALAR(uint32_t, tileType, TileType)
    TRANSIT_PB_SCALAR(uint32_t, tileX, TileX)
    TRANSIT_PB_SCALAR(uint32_t, tileY, TileY)
    TRANSIT_PB_SCALAR(bool, isAllowOverCellular, IsAllowOverCellular)
    TRANSIT_PB_SCALAR(uint64_t, secKey, SecKey)
public:
    bool readFrom(PB::Reader& reader) override;
    void writeTo(PB::Writer& writer) const override;
    void formatText(PB::TextFormatter& formatter, const char* name) const override;
    bool isEqual(const TRANSITPbRegionPreloadTile& other) const;
    uint32_t hash() const;
    void mergeFrom(const TRANSITPbRegionPreloadTile& other);
};

class TRANSITPbRegionPreloadMarket final : public PB::Base {
    TRANSIT_PB_SCALAR(double, northWestLatitude, NorthWestLatitude)
    TRANSIT_PB_SCALAR(double, northWestLongitude, NorthWestLongitude)
    TRANSIT_PB_SCALAR(double, southEastLatitude, SouthEastLatitude)
    TRANSIT_PB_SCALAR(double, southEastLongitude, SouthEastLongitude)
    TRANSIT_PB_LIST(TRANSITPbRegionPreloadTile, tiles, Tiles, Tile, tile)
public:
    bool readFrom(PB::Reader& reader) override;
    void writeTo(PB::Writer& writer) const override;
    void formatText(PB::TextFormatter& formatter, const char* name) const override;
    bool isEqual(const TRANSITPbRegionPreloadMarket& other) const;
    uint32_t hash() const;
    void mergeFrom(const TRANSITPbRegionPreloadMarket& other);
};

class TRANSITPbRegionPreloadManifest final : public PB::Base {
    TRANSIT_PB_SCALAR(int32_t, version, Version)
    TRANSIT_PB_SCALAR(double, generationTimeSecs, GenerationTimeSecs)
    TRANSIT_PB_SCALAR(int32_t, expirationAgeSecs, ExpirationAgeSecs)
    TRANSIT_PB_LIST(TRANSITPbRegionPreloadMarket, markets, Markets, Market, market)
public:
    bool readFrom(PB::Reader& reader) override;
    void writeTo(PB::Writer& writer) const override;
    void formatText(PB::TextFormatter& formatter, const char* name) const override;
    bool isEqual(const TRANSITPbRegionPreloadManifest& other) const;
    uint32_t hash() const;
    void mergeFrom(const TRANSITPbRegionPreloadManifest& other);
};

class TRANSITPbMacModePair final : public PB::Base {
    TRANSIT_PB_SCALAR(std::string, mac, Mac)
    TRANSIT_PB_SCALAR(double, mode, Mode)
public:
    bool readFrom(PB::Reader& reader) override;
    void writeTo(PB::Writer& writer) const override;
    void formatText(PB::TextFormatter& formatter, const char* name) const override;
    bool isEqual(const TRANSITPbMacModePair& other) const;
    uint32_t hash() const;
};

class TRANSITPbLocationFingerprintV1 final : public PB::Base {
    TRANSIT_PB_SCALAR(std::string, locationId, LocationId)
    TRANSIT_PB_SCALAR(double, latitude, Latitude)
    TRANSIT_PB_SCALAR(double, longitude, Longitude)
    TRANSIT_PB_LIST(TRANSITPbMacModePair, macModes, MacModes, MacMode, macMode)
public:
    bool readFrom(PB::Reader& reader) override;
    void writeTo(PB::Writer& writer) const override;
    void formatText(PB::TextFormatter& formatter, const char* name) const override;
    bool isEqual(const TRANSITPbLocationFingerprintV1& other) const;
    uint32_t hash() const;
};

class TRANSITPbLocationFingerprintsV1 final : public PB::Base {
    TRANSIT_PB_LIST(TRANSITPbLocationFingerprintV1, locationFingerprints, LocationFingerprints,
                    LocationFingerprint, locationFingerprint)
public:
    bool readFrom(PB::Reader& reader) override;
    void writeTo(PB::Writer& writer) const override;
    void formatText(PB::TextFormatter& formatter, const char* name) const override;
    bool isEqual(const TRANSITPbLocationFingerprintsV1& other) const;
    uint32_t hash() const;
};

class TRANSITPbLocationFingerprint final : public PB::Base {
    TRANSIT_PB_SCALAR(uint64_t, locationId, LocationId)
    TRANSIT_PB_SCALAR(double, latitude, Latitude)
    TRANSIT_PB_SCALAR(double, longitude, Longitude)
public:
    std::vector<uint64_t> macs;
    std::vector<double> modes;
    bool readFrom(PB::Reader& reader) override;
    void writeTo(PB::Writer& writer) const override;
    void formatText(PB::TextFormatter& formatter, const char* name) const override;
    bool isEqual(const TRANSITPbLocationFingerprint& other) const;
    uint32_t hash() const;
};

class TRANSITPbLocationFingerprints final : public PB::Base {
    TRANSIT_PB_LIST(TRANSITPbLocationFingerprint, locationFingerprints, LocationFingerprints,
                    LocationFingerprint, locationFingerprint)
public:
    bool readFrom(PB::Reader& reader) override;
    void writeTo(PB::Writer& writer) const override;
    void formatText(PB::TextFormatter& formatter, const char* name) const override;
    bool isEqual(const TRANSITPbLocationFingerprints& other) const;
    uint32_t hash() const;
};

class TRANSITPbTransitTile final : public PB::Base {
    TRANSIT_PB_SCALAR(int32_t, version, Version)
    TRANSIT_PB_SCALAR(int32_t, tileX, TileX)
    TRANSIT_PB_SCALAR(int32_t, tileY, TileY)
    TRANSIT_PB_SCALAR(uint64_t, securityKey, SecurityKey)
    TRANSIT_PB_SCALAR(double, generationTimeSecs, GenerationTimeSecs)
    TRANSIT_PB_SCALAR(int32_t, expirationAgeSecs, ExpirationAgeSecs)
    TRANSIT_PB_SCALAR(uint64_t, marketId, MarketId)
public:
    std::shared_ptr<TRANSITPbLocationFingerprintsV1> dEPRECATEDFingerprints;
    std::shared_ptr<TRANSITPbLocationFingerprints> fingerprints;
    bool readFrom(PB::Reader& reader) override;
    void writeTo(PB::Writer& writer) const override;
    void formatText(PB::TextFormatter& formatter, const char* name) const override;
    bool isEqual(const TRANSITPbTransitTile& other) const;
    uint32_t hash() const;
};

#undef TRANSIT_PB_SCALAR
#undef TRANSIT_PB_LIST
