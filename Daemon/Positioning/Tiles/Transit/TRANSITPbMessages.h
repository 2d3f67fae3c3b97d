#pragma once
// The transit and region preload record family of the tile server, in the Protocol Buffers wire format
// (proto2: optional fields with presence, repeated fields unpacked on writing), read and written on
// PB::Reader and PB::Writer. Each message's schema is its field table (fields(): number, name, member);
// one implementation reads, writes, formats, compares and hashes every message from its table.
// Never renumber or retype a field: files on disk and the server hold these numbers.
//
// Reading (the input comes from the network): the reader's rules (PBReader.h) apply; a known field
// whose key carries another wire type than its declared one is skipped as an unknown field would be,
// never read as the other type's bytes (repeated scalars also take a packed run); an unknown field is
// skipped by its wire type; input cut inside a key or value, or a failed skip, fails the message; an
// end-group key ends it; a nested message that fails fails its parent (its half-read element stays in
// the list). Decoding merges into what the message holds. Plain values, one thread at a time.
//
// Merging (mergeFrom) takes the other's present scalars, appends its lists and arrays and merges a
// nested record held on both sides. Copies: copyTo puts this message's present scalars and its
// non-empty lists (their elements shared) into another, leaving the other's fields that this one
// lacks; copyWithZone makes a deep copy. The
// dictionary form has one key per present field, named as in the field table: a number (a boolean for
// a bool), a string, an array for a non-empty list, a dictionary for a nested message.
#include "Platform/Core/PVType.h"
#include "Platform/PB/PBBase.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace TRANSITPb {
// The hash contributions of a present field.
uint32_t hashOf(uint64_t value);
uint32_t hashOf(double value);
uint32_t hashOf(const std::string& value);
// The text of a repeated scalar field's range error: "idx (%tu) is out of range (%tu)".
std::string indexOutOfRange(size_t index, size_t count);

// One row of a message's field table: its number, its text name and its member. What the member holds
// says how the field is read, written, formatted, compared and hashed (TRANSITPbMessages.cpp): an
// optional scalar, a repeated message, a repeated scalar or one nested message.
template <class M, class V> struct Field {
    uint32_t tag;
    const char* name;
    V M::*member;
};
template <class M, class V> constexpr Field<M, V> field(uint32_t tag, const char* name, V M::*member) {
    return {tag, name, member};
}

// The one implementation of every message's methods, over the message's field table.
struct Codec;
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

// One repeated scalar field's accessors over its array `name`: count, element (an index at or past the
// count throws std::out_of_range "idx (i) is out of range (count)"), append, empty and replace all.
#define TRANSIT_PB_ARRAY_ACCESSORS(Type, name, Name)                                                         \
public:                                                                                                      \
    size_t name##Count() const {                                                                             \
        return name.size();                                                                                  \
    }                                                                                                        \
    Type name##AtIndex(size_t index) const {                                                                 \
        if (index >= name.size())                                                                            \
            throw std::out_of_range(TRANSITPb::indexOutOfRange(index, name.size()));                         \
        return name[index];                                                                                  \
    }                                                                                                        \
    void add##Name(Type value) {                                                                             \
        name.push_back(value);                                                                               \
    }                                                                                                        \
    void clear##Name() {                                                                                     \
        name.clear();                                                                                        \
    }                                                                                                        \
    void set##Name(const Type* values, size_t count) {                                                       \
        name.assign(values, values + (values ? count : 0));                                                  \
    }

// The methods every message has, defined once over its field table (fields(), in field order).
#define TRANSIT_PB_METHODS(Message)                                                                          \
public:                                                                                                      \
    bool readFrom(PB::Reader& reader) override;                                                              \
    void writeTo(PB::Writer& writer) const override;                                                         \
    void formatText(PB::TextFormatter& formatter, const char* name) const override;                          \
    bool isEqual(const Message& other) const;                                                                \
    uint32_t hash() const;                                                                                   \
    void copyTo(Message& other) const;                                                                       \
    std::shared_ptr<Message> copyWithZone() const;                                                           \
    PVDictionaryRef dictionaryRepresentation() const;                                                        \
    void mergeFrom(const Message& other);                                                                    \
                                                                                                             \
private:                                                                                                     \
    friend struct TRANSITPb::Codec;                                                                          \
    using Self = Message;

class TRANSITPbRegionPreloadTile final : public PB::Base {
    TRANSIT_PB_SCALAR(uint32_t, tileType, TileType)
    TRANSIT_PB_SCALAR(uint32_t, tileX, TileX)
    TRANSIT_PB_SCALAR(uint32_t, tileY, TileY)
    TRANSIT_PB_SCALAR(bool, isAllowOverCellular, IsAllowOverCellular)
    TRANSIT_PB_SCALAR(uint64_t, secKey, SecKey)
    TRANSIT_PB_METHODS(TRANSITPbRegionPreloadTile)
    static constexpr auto fields() {
        using TRANSITPb::field;
        return std::tuple{field(1, "tileType", &Self::fTileType), field(2, "tileX", &Self::fTileX),
                          field(3, "tileY", &Self::fTileY),
                          field(4, "isAllowOverCellular", &Self::fIsAllowOverCellular),
                          field(5, "secKey", &Self::fSecKey)};
    }
};

class TRANSITPbRegionPreloadMarket final : public PB::Base {
    TRANSIT_PB_SCALAR(double, northWestLatitude, NorthWestLatitude)
    TRANSIT_PB_SCALAR(double, northWestLongitude, NorthWestLongitude)
    TRANSIT_PB_SCALAR(double, southEastLatitude, SouthEastLatitude)
    TRANSIT_PB_SCALAR(double, southEastLongitude, SouthEastLongitude)
    TRANSIT_PB_LIST(TRANSITPbRegionPreloadTile, tiles, Tiles, Tile, tile)
    TRANSIT_PB_METHODS(TRANSITPbRegionPreloadMarket)
    static constexpr auto fields() {
        using TRANSITPb::field;
        return std::tuple{field(1, "northWestLatitude", &Self::fNorthWestLatitude),
                          field(2, "northWestLongitude", &Self::fNorthWestLongitude),
                          field(3, "southEastLatitude", &Self::fSouthEastLatitude),
                          field(4, "southEastLongitude", &Self::fSouthEastLongitude),
                          field(5, "tiles", &Self::fTiles)};
    }
};

class TRANSITPbRegionPreloadManifest final : public PB::Base {
    TRANSIT_PB_SCALAR(int32_t, version, Version)
    TRANSIT_PB_SCALAR(double, generationTimeSecs, GenerationTimeSecs)
    TRANSIT_PB_SCALAR(int32_t, expirationAgeSecs, ExpirationAgeSecs)
    TRANSIT_PB_LIST(TRANSITPbRegionPreloadMarket, markets, Markets, Market, market)
    TRANSIT_PB_METHODS(TRANSITPbRegionPreloadManifest)
    static constexpr auto fields() {
        using TRANSITPb::field;
        return std::tuple{
            field(1, "version", &Self::fVersion), field(2, "generationTimeSecs", &Self::fGenerationTimeSecs),
            field(3, "expirationAgeSecs", &Self::fExpirationAgeSecs), field(4, "markets", &Self::fMarkets)};
    }
};

class TRANSITPbMacModePair final : public PB::Base {
    TRANSIT_PB_SCALAR(std::string, mac, Mac)
    TRANSIT_PB_SCALAR(double, mode, Mode)
    TRANSIT_PB_METHODS(TRANSITPbMacModePair)
    static constexpr auto fields() {
        using TRANSITPb::field;
        return std::tuple{field(1, "mac", &Self::fMac), field(2, "mode", &Self::fMode)};
    }
};

class TRANSITPbLocationFingerprintV1 final : public PB::Base {
    TRANSIT_PB_SCALAR(std::string, locationId, LocationId)
    TRANSIT_PB_SCALAR(double, latitude, Latitude)
    TRANSIT_PB_SCALAR(double, longitude, Longitude)
    TRANSIT_PB_LIST(TRANSITPbMacModePair, macModes, MacModes, MacMode, macMode)
    TRANSIT_PB_METHODS(TRANSITPbLocationFingerprintV1)
    static constexpr auto fields() {
        using TRANSITPb::field;
        return std::tuple{field(1, "locationId", &Self::fLocationId), field(2, "latitude", &Self::fLatitude),
                          field(3, "longitude", &Self::fLongitude), field(4, "macModes", &Self::fMacModes)};
    }
};

class TRANSITPbLocationFingerprintsV1 final : public PB::Base {
    TRANSIT_PB_LIST(TRANSITPbLocationFingerprintV1, locationFingerprints, LocationFingerprints,
                    LocationFingerprint, locationFingerprint)
    TRANSIT_PB_METHODS(TRANSITPbLocationFingerprintsV1)
    static constexpr auto fields() {
        return std::tuple{TRANSITPb::field(1, "locationFingerprint", &Self::fLocationFingerprints)};
    }
};

class TRANSITPbLocationFingerprint final : public PB::Base {
    TRANSIT_PB_SCALAR(uint64_t, locationId, LocationId)
    TRANSIT_PB_SCALAR(double, latitude, Latitude)
    TRANSIT_PB_SCALAR(double, longitude, Longitude)
public:
    std::vector<uint64_t> macs;
    std::vector<double> modes;
    TRANSIT_PB_ARRAY_ACCESSORS(uint64_t, macs, Macs)
    TRANSIT_PB_ARRAY_ACCESSORS(double, modes, Modes)
    TRANSIT_PB_METHODS(TRANSITPbLocationFingerprint)
    static constexpr auto fields() {
        using TRANSITPb::field;
        return std::tuple{field(1, "locationId", &Self::fLocationId), field(2, "latitude", &Self::fLatitude),
                          field(3, "longitude", &Self::fLongitude), field(4, "macs", &Self::macs),
                          field(5, "modes", &Self::modes)};
    }
};

class TRANSITPbLocationFingerprints final : public PB::Base {
    TRANSIT_PB_LIST(TRANSITPbLocationFingerprint, locationFingerprints, LocationFingerprints,
                    LocationFingerprint, locationFingerprint)
    TRANSIT_PB_METHODS(TRANSITPbLocationFingerprints)
    static constexpr auto fields() {
        return std::tuple{TRANSITPb::field(1, "locationFingerprint", &Self::fLocationFingerprints)};
    }};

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
    TRANSIT_PB_METHODS(TRANSITPbTransitTile)
    static constexpr auto fields() {
        using TRANSITPb::field;
        return std::tuple{field(1, "version", &Self::fVersion),
                          field(2, "tileX", &Self::fTileX),
                          field(3, "tileY", &Self::fTileY),
                          field(4, "securityKey", &Self::fSecurityKey),
                          field(5, "generationTimeSecs", &Self::fGenerationTimeSecs),
                          field(6, "expirationAgeSecs", &Self::fExpirationAgeSecs),
                          field(7, "DEPRECATED_fingerprints", &Self::dEPRECATEDFingerprints),
                          field(8, "marketId", &Self::fMarketId),
                          field(9, "fingerprints", &Self::fingerprints)};
    }
};

#undef TRANSIT_PB_SCALAR
#undef TRANSIT_PB_LIST
#undef TRANSIT_PB_METHODS
