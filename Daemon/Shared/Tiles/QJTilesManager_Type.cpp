#include "Daemon/Shared/Tiles/QJTilesManager_Type.h"

#include "Daemon/Shared/Tiles/QJTileBytes.h"
#include "Platform/Log/PVStringFormat.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

using namespace QJTileBytes;
using T = QJTilesManager_Type;

T::SectionHeader T::SectionHeader::decode(const uint8_t* b) {
    SectionHeader h;
    h.signature = be16(b);
    h.sectionId = be16(b + 2);
    h.headerSizeBytes = be32(b + 4);
    h.sizeBytes = be32(b + 8);
    return h;
}

T::TileHeader T::TileHeader::decode(const uint8_t* b) {
    TileHeader h;
    h.section = SectionHeader::decode(b);
    h.version = be32(b + 12);
    h.y = be32(b + 16);
    h.x = be32(b + 20);
    h.numOfInputPoints = int32_t(be32(b + 24));
    h.cornerLatitude = beFloat(b + 28);
    h.cornerLongitude = beFloat(b + 32);
    h.deltaLatitude = beFloat(b + 36);
    h.deltaLongitude = beFloat(b + 40);
    h.altitude = beFloat(b + 44);
    h.minAltitude = beFloat(b + 48);
    h.maxAltitude = beFloat(b + 52);
    h.generationTime = be64(b + 56);
    std::memcpy(h.reserved, b + 64, sizeof h.reserved);
    h.expirationAge = be32(b + 192);
    h.flags = le64(b + 196);
    return h;
}

T::TileHeaderLocation T::TileHeaderLocation::decode(const uint8_t* b) {
    TileHeaderLocation h;
    h.section = SectionHeader::decode(b);
    h.version = be32(b + 12);
    h.y = be32(b + 16);
    h.x = be32(b + 20);
    h.cornerLatitude = beFloat(b + 24);
    h.cornerLongitude = beFloat(b + 28);
    h.deltaLatitude = beFloat(b + 32);
    h.deltaLongitude = beFloat(b + 36);
    h.generationTime = be64(b + 40);
    std::memcpy(h.reserved, b + 48, sizeof h.reserved);
    h.expirationAge = be32(b + 176);
    std::memcpy(h.reserved2, b + 180, sizeof h.reserved2);
    return h;
}

T::TileHeaderKeyLatLon T::TileHeaderKeyLatLon::decode(const uint8_t* b) {
    TileHeaderKeyLatLon h;
    h.location = TileHeaderLocation::decode(b);
    h.sec_key = be64(b + 188);
    return h;
}

std::string T::TileHeaderKeyLatLon::toString() const {
    char text[96];
    std::snprintf(text, sizeof text, "TileHeader(tileY=%u, tileX=%u, genTime=%" PRIu64 ")", location.y,
                  location.x, location.generationTime);
    return text;
}

T::TableHeader T::TableHeader::decode(const uint8_t* b) {
    TableHeader h;
    h.section = SectionHeader::decode(b);
    h.numOfEntries = be32(b + 12);
    h.entrySizeInBytes = be32(b + 16);
    return h;
}

T::AccessPointIndexEntry T::AccessPointIndexEntry::decode(const uint8_t* b) {
    return {be48(b), be32(b + 6)};
}

T::AccessPointEntry T::AccessPointEntry::decode(const uint8_t* b) {
    return {be48(b), le32(b + 6)};
}

T::KeyLatLonIndexEntry_GSM T::KeyLatLonIndexEntry_GSM::decode(const uint8_t* b) {
    return {int32_t(be32(b)), int32_t(be32(b + 4)), be32(b + 8)};
}
T::KeyLatLonIndexEntry_LTE T::KeyLatLonIndexEntry_LTE::decode(const uint8_t* b) {
    return {int32_t(be32(b)), int32_t(be32(b + 4)), be32(b + 8)};
}
T::KeyLatLonIndexEntry_CDMA T::KeyLatLonIndexEntry_CDMA::decode(const uint8_t* b) {
    return {int32_t(be32(b)), int32_t(be32(b + 4)), be32(b + 8)};
}
T::KeyLatLonIndexEntry_CoarseCell T::KeyLatLonIndexEntry_CoarseCell::decode(const uint8_t* b) {
    return {be16(b), be16(b + 2), int32_t(be32(b + 4)), be32(b + 8)};
}

namespace {
// The position fields shared by the three 14-byte cell entries.
template <class Entry> Entry decodeCellEntry(const uint8_t* b) {
    Entry e;
    e.subY = be16(b + 8);
    e.subX = be16(b + 10);
    e.hUnc = b[12];
    e.reserved = b[13];
    return e;
}
} // namespace

T::KeyLatLonEntry_GSM T::KeyLatLonEntry_GSM::decode(const uint8_t* b) {
    auto e = decodeCellEntry<KeyLatLonEntry_GSM>(b);
    e.lac = int32_t(be32(b));
    e.ci = int32_t(be32(b + 4));
    return e;
}
T::KeyLatLonEntry_LTE T::KeyLatLonEntry_LTE::decode(const uint8_t* b) {
    auto e = decodeCellEntry<KeyLatLonEntry_LTE>(b);
    e.tac = int32_t(be32(b));
    e.ci = int32_t(be32(b + 4));
    return e;
}
T::KeyLatLonEntry_CDMA T::KeyLatLonEntry_CDMA::decode(const uint8_t* b) {
    auto e = decodeCellEntry<KeyLatLonEntry_CDMA>(b);
    e.sid = int32_t(be32(b));
    e.bsid = int32_t(be32(b + 4));
    return e;
}
T::KeyLatLonEntry_CoarseCell T::KeyLatLonEntry_CoarseCell::decode(const uint8_t* b) {
    KeyLatLonEntry_CoarseCell e;
    e.mcc = be16(b);
    e.mnc = be16(b + 2);
    e.lac = int32_t(be32(b + 4));
    e.subY = be16(b + 8);
    e.subX = be16(b + 10);
    e.hUnc = b[12];
    std::memcpy(e.reserved, b + 13, 3);
    return e;
}

std::string T::KeyLatLonIndexEntry_GSM::toString() const {
    return PVStringWithFormat(", lac, %u, ci, %d, offset, %d", uint32_t(lac), ci, int32_t(offset));
}
std::string T::KeyLatLonIndexEntry_LTE::toString() const {
    return PVStringWithFormat(", tac, %d, ci, %d, offset, %u", tac, ci, offset);
}
std::string T::KeyLatLonIndexEntry_CDMA::toString() const {
    return PVStringWithFormat(", sid, %u, bsid, %d, offset, %u", uint32_t(sid), bsid, offset);
}
std::string T::KeyLatLonIndexEntry_CoarseCell::toString() const {
    return PVStringWithFormat("mcc, %u, mnc, %u, lac, %u, offset, %d", mcc, mnc, uint32_t(lac),
                              int32_t(offset));
}
std::string T::KeyLatLonEntry_GSM::toString() const {
    return PVStringWithFormat(", lac, %d, ci, %d, subY, %u, subX, %u, hUnc, %u", lac, ci, subY, subX, hUnc);
}
std::string T::KeyLatLonEntry_LTE::toString() const {
    return PVStringWithFormat(", tac, %d, ci, %d, subY, %u, subX, %u, hUnc, %u", tac, ci, subY, subX, hUnc);
}
std::string T::KeyLatLonEntry_CDMA::toString() const {
    return PVStringWithFormat(", sid, %u, bsid, %d, subY, %u, subX, %u, hUnc, %u", uint32_t(sid), bsid, subY,
                              subX, hUnc);
}
std::string T::KeyLatLonEntry_CoarseCell::toString() const {
    return PVStringWithFormat("mcc, %u, mnc, %u, lac, %d, subY, %u, subX, %u, hUnc, %u", mcc, mnc, lac, subY,
                              subX, hUnc);
}

T::ApplicationsIndexHeader T::ApplicationsIndexHeader::decode(const uint8_t* b) {
    ApplicationsIndexHeader h;
    h.section = SectionHeader::decode(b);
    h.height = be32(b + 12);
    h.width = be32(b + 16);
    h.entrySizeInBytes = be32(b + 20);
    return h;
}
T::ApplicationsEntriesHeader T::ApplicationsEntriesHeader::decode(const uint8_t* b) {
    ApplicationsEntriesHeader h;
    h.section = SectionHeader::decode(b);
    h.numOfEntries = be32(b + 12);
    h.entrySizeInBytes = be32(b + 16);
    h.numOfLargeEntries = be32(b + 20);
    h.extraY = be16(b + 24);
    h.extraX = be16(b + 26);
    return h;
}
T::ApplicationsRegionalEntriesHeader T::ApplicationsRegionalEntriesHeader::decode(const uint8_t* b) {
    ApplicationsRegionalEntriesHeader h;
    h.section = SectionHeader::decode(b);
    h.numOfEntries = be32(b + 12);
    h.entrySizeInBytes = be32(b + 16);
    return h;
}
T::AppRecommendationIndexEntry T::AppRecommendationIndexEntry::decode(const uint8_t* b) {
    return {be32(b)};
}
std::string T::AppRecommendationIndexEntry::toString() const {
    return PVStringWithFormat("entriesOffset, %u", entriesOffset);
}
T::AppRecommendationEntry T::AppRecommendationEntry::decode(const uint8_t* b) {
    AppRecommendationEntry e;
    e.y = be16(b);
    e.x = be16(b + 2);
    e.adamId = be32(b + 4);
    e.radiusIns = b[8];
    e.rankIns = uint8_t(b[9] >> 4);
    e.rankUnIns = uint8_t(b[9] & 0xF);
    e.flags = le16(b + 10);
    return e;
}
std::string T::AppRecommendationEntry::toString() const {
    return PVStringWithFormat(
        "sw_cor, %u, %u, adamId, %u, radiusIns, %u, rankIns, %u, rankUnIns, %u, age, %d, %d, %d, %d, "
        "touristApp, %d",
        y, x, adamId, radiusIns, rankIns, rankUnIns, ageFlag(0), ageFlag(1), ageFlag(2), ageFlag(3),
        touristApp());
}

const char* QJTileSectionName(unsigned id) {
    static const char* const kNames[] = {"None",
                                         "TileHeader",
                                         "TileIndex_Mac",
                                         "TileAccessPointTable",
                                         "TileHeaderLocation",
                                         "TileHeaderKeyLatLon",
                                         "TileKeyLatLonIndex",
                                         "TileKeyLatLonEntriesTable",
                                         "TileApplicationsIndex",
                                         "TileApplicationsEntries",
                                         "TileApplicationsRegionalEntries"};
    return id < sizeof kNames / sizeof kNames[0] ? kNames[id] : "?unknown?";
}

const char* QJTileTypeName(int32_t type) {
    static const char* const kNames[] = {
        "wifi",       "dem",         "gsm",        "lte", "cdma",
        "coarse-gsm", "coarse-cdma", "coarse-lte", "app", "preload manifest"};
    return type >= 0 && type < QJTilesManager_Type::kNumberOfTileTypes ? kNames[type] : "?";
}
