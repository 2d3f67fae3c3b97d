#pragma once
// QJTilesManager_Type: the tile types, the records of the tile container format, the tiles manager's
// notifications and notifier client, and the cell tile managers as their users see them
// (QJCellTilesManager_Type, QJCoarseCellTilesManager_Type: their one notification and its data).
//
// The container: a file is a plain run of sections, each a 12-byte section header (signature 0xABBA,
// section id, headerSizeBytes, sizeBytes), headerSizeBytes header bytes and sizeBytes body bytes; no
// file header, no trailer. Every multi-byte field is big-endian except three packed words read least
// significant byte first (a Wi-Fi tile header's flags, an access point's location word, an app entry's
// flags). The header records are whole section images: offsets count from the section's first byte.
//
// The decoders read from bytes the caller has checked to hold the record (kSize, or the section image
// of kImageSize bytes); they never fail. Plain values; any thread.
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <memory>
#include <string>

struct QJTilesManager_Type {
    // The tiles manager's ("QJTilesManager": elevation, app and preload-manifest tiles) notifications.
    using Notification = int32_t;
    static constexpr Notification kNotificationTileWasDownloaded = 0;
    static constexpr Notification kNotificationNoActiveDownloads = 1;

    // A downloaded tile (notification 0); empty in notification 1.
    struct NotificationData {
        bool tileHeaderParsed = false;
        int32_t tileType = 0;
        std::string serverUrl;
        std::string serverFilename;
        std::string absoluteLocalFilename;
    };

    // 10 to 12 name no tile kind: no name, never valid in a TileId, no tile file.
    enum TileType : int32_t {
        WIFI_Location = 0,
        DEM = 1,
        GSM = 2,
        LTE = 3,
        CDMA = 4,
        CoarseGSM = 5,
        CoarseCDMA = 6,
        CoarseLTE = 7,
        App = 8,
        PreloadManifest = 9,
        Unused10 = 10,
        Unused11 = 11,
        Unused12 = 12,
    };
    static constexpr int32_t kNumberOfTileTypes = 10;

    using Notifier = QJNotifier<Notification, NotificationData, char, char>;

    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
            return std::make_unique<Client>("QJTilesManager", nullptr, callback, context, universe);
        }
    };

    // ---- The container ----

    static constexpr uint16_t kSectionSignature = 0xABBA;
    enum SectionId : uint16_t {
        kSectionNone = 0,
        kSectionTileHeader = 1,
        kSectionTileIndexMac = 2,
        kSectionTileAccessPointTable = 3,
        kSectionTileHeaderLocation = 4,
        kSectionTileHeaderKeyLatLon = 5,
        kSectionTileKeyLatLonIndex = 6,
        kSectionTileKeyLatLonEntriesTable = 7,
        kSectionTileApplicationsIndex = 8,
        kSectionTileApplicationsEntries = 9,
        kSectionTileApplicationsRegionalEntries = 10,
    };
    // The largest section a reader takes: 100 MiB of header and body after the 12-byte section header.
    static constexpr uint64_t kMaximumSectionBytes = 104857612;

    struct SectionHeader {
        static constexpr size_t kSize = 12;
        uint16_t signature = kSectionSignature;
        uint16_t sectionId = kSectionNone;
        uint32_t headerSizeBytes = 0;
        uint32_t sizeBytes = 0;
        // 12 + headerSizeBytes + sizeBytes, never wrapped.
        uint64_t totalBytes() const { return kSize + uint64_t(headerSizeBytes) + sizeBytes; }
        static SectionHeader decode(const uint8_t* bytes);
    };

    // Section 1: 204 bytes, headerSizeBytes 192.
    struct TileHeader {
        static constexpr uint32_t kHeaderSizeBytes = 192;
        static constexpr size_t kImageSize = SectionHeader::kSize + kHeaderSizeBytes;
        SectionHeader section;
        uint32_t version = 381;
        uint32_t y = 0, x = 0;
        int32_t numOfInputPoints = 0;
        float cornerLatitude = 0, cornerLongitude = 0, deltaLatitude = 0, deltaLongitude = 0;
        float altitude = -1000.0f, minAltitude = -1000.0f, maxAltitude = -1000.0f;
        uint64_t generationTime = 0; // seconds since 1970
        uint8_t reserved[128] = {};
        uint32_t expirationAge = 0;
        uint64_t flags = 0; // stored least significant byte first
        TileHeader() {
            section.sectionId = kSectionTileHeader;
            section.headerSizeBytes = kHeaderSizeBytes;
        }
        static TileHeader decode(const uint8_t* image);
    };

    // Section 4: 188 bytes, headerSizeBytes 176.
    struct TileHeaderLocation {
        static constexpr uint32_t kHeaderSizeBytes = 176;
        static constexpr size_t kImageSize = SectionHeader::kSize + kHeaderSizeBytes;
        SectionHeader section;
        uint32_t version = 381;
        uint32_t y = 0, x = 0;
        float cornerLatitude = 0, cornerLongitude = 0, deltaLatitude = 0, deltaLongitude = 0;
        uint64_t generationTime = 0;
        uint8_t reserved[128] = {};
        uint32_t expirationAge = 0;
        uint8_t reserved2[8] = {};
        TileHeaderLocation() {
            section.sectionId = kSectionTileHeaderLocation;
            section.headerSizeBytes = kHeaderSizeBytes;
        }
        static TileHeaderLocation decode(const uint8_t* image);
    };

    // Section 5: 196 bytes, headerSizeBytes 184: a TileHeaderLocation image, then the key.
    struct TileHeaderKeyLatLon {
        static constexpr uint32_t kHeaderSizeBytes = 184;
        static constexpr size_t kImageSize = SectionHeader::kSize + kHeaderSizeBytes;
        TileHeaderLocation location;
        uint64_t sec_key = 0;
        TileHeaderKeyLatLon() {
            location.section.sectionId = kSectionTileHeaderKeyLatLon;
            location.section.headerSizeBytes = kHeaderSizeBytes;
        }
        static TileHeaderKeyLatLon decode(const uint8_t* image);
        // "TileHeader(tileY=..., tileX=..., genTime=...)"
        std::string toString() const;
    };

    // Sections 2, 3, 6 and 7: a count and a stride (headerSizeBytes at least 8; bytes beyond are skipped).
    struct TableHeader {
        static constexpr uint32_t kHeaderSizeBytes = 8;
        static constexpr size_t kImageSize = SectionHeader::kSize + kHeaderSizeBytes;
        SectionHeader section;
        uint32_t numOfEntries = 0;
        uint32_t entrySizeInBytes = 0;
        static TableHeader decode(const uint8_t* image);
    };
    using TileIndexMacHeader = TableHeader;
    using TileAccessPointTable = TableHeader;
    using KeyLatLonIndexHeader = TableHeader;
    using KeyLatLonEntriesHeader = TableHeader;

    struct AccessPointIndexEntry {
        static constexpr size_t kSize = 10;
        uint64_t mac = 0;    // 48 bits
        uint32_t offset = 0; // ordinal of the first access-point entry of its run
        static AccessPointIndexEntry decode(const uint8_t* bytes);
    };

    struct AccessPointEntry {
        static constexpr size_t kSize = 10;
        uint64_t mac = 0;
        uint32_t locationWord = 0; // stored least significant byte first
        uint32_t latitudeIndex() const { return locationWord & 0xFFF; }
        uint32_t longitudeIndex() const { return (locationWord >> 12) & 0xFFF; }
        uint32_t accuracyCode() const { return (locationWord >> 24) & 0xF; }
        uint32_t reachCode() const { return locationWord >> 28; }
        static AccessPointEntry decode(const uint8_t* bytes);
    };

    // ---- Key/lat-lon records (cell tiles); every field big-endian, the key fields first ----

    // The index records compare their keys as the entries do (lac signed): the tiles are sorted by the
    // entries' order, and an index searched in another order never finds a negative key.
    struct KeyLatLonIndexEntry_GSM {
        static constexpr size_t kSize = 12;
        int32_t lac = 0;
        int32_t ci = 0;
        uint32_t offset = 0;
        static KeyLatLonIndexEntry_GSM decode(const uint8_t* bytes);
        bool keyLess(const KeyLatLonIndexEntry_GSM& o) const {
            return lac != o.lac ? lac < o.lac : ci < o.ci;
        }
        bool keyEqual(const KeyLatLonIndexEntry_GSM& o) const { return lac == o.lac && ci == o.ci; }
        std::string toString() const;
    };
    struct KeyLatLonEntry_GSM {
        static constexpr size_t kSize = 14;
        using IndexEntry = KeyLatLonIndexEntry_GSM;
        int32_t lac = 0;
        int32_t ci = 0;
        uint16_t subY = 0, subX = 0;
        uint8_t hUnc = 0;
        uint8_t reserved = 0;
        static KeyLatLonEntry_GSM decode(const uint8_t* bytes);
        bool keyLess(const KeyLatLonEntry_GSM& o) const { return lac != o.lac ? lac < o.lac : ci < o.ci; }
        bool keyEqual(const KeyLatLonEntry_GSM& o) const { return lac == o.lac && ci == o.ci; }
        IndexEntry indexKey() const { return {lac, ci, 0}; }
        std::string toString() const;
    };

    struct KeyLatLonIndexEntry_LTE {
        static constexpr size_t kSize = 12;
        int32_t tac = 0;
        int32_t ci = 0;
        uint32_t offset = 0;
        static KeyLatLonIndexEntry_LTE decode(const uint8_t* bytes);
        bool keyLess(const KeyLatLonIndexEntry_LTE& o) const {
            return tac != o.tac ? tac < o.tac : ci < o.ci;
        }
        bool keyEqual(const KeyLatLonIndexEntry_LTE& o) const { return tac == o.tac && ci == o.ci; }
        std::string toString() const;
    };
    struct KeyLatLonEntry_LTE {
        static constexpr size_t kSize = 14;
        using IndexEntry = KeyLatLonIndexEntry_LTE;
        int32_t tac = 0;
        int32_t ci = 0;
        uint16_t subY = 0, subX = 0;
        uint8_t hUnc = 0;
        uint8_t reserved = 0;
        static KeyLatLonEntry_LTE decode(const uint8_t* bytes);
        bool keyLess(const KeyLatLonEntry_LTE& o) const { return tac != o.tac ? tac < o.tac : ci < o.ci; }
        bool keyEqual(const KeyLatLonEntry_LTE& o) const { return tac == o.tac && ci == o.ci; }
        IndexEntry indexKey() const { return {tac, ci, 0}; }
        std::string toString() const;
    };

    struct KeyLatLonIndexEntry_CDMA {
        static constexpr size_t kSize = 12;
        int32_t sid = 0;
        int32_t bsid = 0;
        uint32_t offset = 0;
        static KeyLatLonIndexEntry_CDMA decode(const uint8_t* bytes);
        bool keyLess(const KeyLatLonIndexEntry_CDMA& o) const {
            return sid != o.sid ? sid < o.sid : bsid < o.bsid;
        }
        bool keyEqual(const KeyLatLonIndexEntry_CDMA& o) const { return sid == o.sid && bsid == o.bsid; }
        std::string toString() const;
    };
    struct KeyLatLonEntry_CDMA {
        static constexpr size_t kSize = 14;
        using IndexEntry = KeyLatLonIndexEntry_CDMA;
        int32_t sid = 0;
        int32_t bsid = 0;
        uint16_t subY = 0, subX = 0;
        uint8_t hUnc = 0;
        uint8_t reserved = 0;
        static KeyLatLonEntry_CDMA decode(const uint8_t* bytes);
        bool keyLess(const KeyLatLonEntry_CDMA& o) const {
            return sid != o.sid ? sid < o.sid : bsid < o.bsid;
        }
        bool keyEqual(const KeyLatLonEntry_CDMA& o) const { return sid == o.sid && bsid == o.bsid; }
        IndexEntry indexKey() const { return {sid, bsid, 0}; }
        std::string toString() const;
    };

    struct KeyLatLonIndexEntry_CoarseCell {
        static constexpr size_t kSize = 12;
        uint16_t mcc = 0, mnc = 0;
        int32_t lac = 0; // signed, as in the entries
        uint32_t offset = 0;
        static KeyLatLonIndexEntry_CoarseCell decode(const uint8_t* bytes);
        bool keyLess(const KeyLatLonIndexEntry_CoarseCell& o) const {
            return mcc != o.mcc ? mcc < o.mcc : mnc != o.mnc ? mnc < o.mnc : lac < o.lac;
        }
        bool keyEqual(const KeyLatLonIndexEntry_CoarseCell& o) const {
            return mcc == o.mcc && mnc == o.mnc && lac == o.lac;
        }
        std::string toString() const;
    };
    struct KeyLatLonEntry_CoarseCell {
        static constexpr size_t kSize = 16;
        using IndexEntry = KeyLatLonIndexEntry_CoarseCell;
        uint16_t mcc = 0, mnc = 0;
        int32_t lac = 0;
        uint16_t subY = 0, subX = 0;
        uint8_t hUnc = 0;
        uint8_t reserved[3] = {};
        static KeyLatLonEntry_CoarseCell decode(const uint8_t* bytes);
        bool keyLess(const KeyLatLonEntry_CoarseCell& o) const {
            return mcc != o.mcc ? mcc < o.mcc : mnc != o.mnc ? mnc < o.mnc : lac < o.lac;
        }
        bool keyEqual(const KeyLatLonEntry_CoarseCell& o) const {
            return mcc == o.mcc && mnc == o.mnc && lac == o.lac;
        }
        IndexEntry indexKey() const { return {mcc, mnc, lac, 0}; }
        std::string toString() const;
    };

    // ---- Application-recommendation records ----

    struct ApplicationsIndexHeader { // section 8, headerSizeBytes 12
        static constexpr uint32_t kHeaderSizeBytes = 12;
        static constexpr size_t kImageSize = SectionHeader::kSize + kHeaderSizeBytes;
        SectionHeader section;
        uint32_t height = 0, width = 0, entrySizeInBytes = 4;
        static ApplicationsIndexHeader decode(const uint8_t* image);
    };
    struct ApplicationsEntriesHeader { // section 9, headerSizeBytes 16
        static constexpr uint32_t kHeaderSizeBytes = 16;
        static constexpr size_t kImageSize = SectionHeader::kSize + kHeaderSizeBytes;
        SectionHeader section;
        uint32_t numOfEntries = 0, entrySizeInBytes = 12, numOfLargeEntries = 0;
        uint16_t extraY = 6, extraX = 10;
        static ApplicationsEntriesHeader decode(const uint8_t* image);
    };
    struct ApplicationsRegionalEntriesHeader { // section 10, headerSizeBytes 8
        static constexpr uint32_t kHeaderSizeBytes = 8;
        static constexpr size_t kImageSize = SectionHeader::kSize + kHeaderSizeBytes;
        SectionHeader section;
        uint32_t numOfEntries = 0, entrySizeInBytes = 12;
        static ApplicationsRegionalEntriesHeader decode(const uint8_t* image);
    };
    struct AppRecommendationIndexEntry {
        static constexpr size_t kSize = 4;
        uint32_t entriesOffset = 0; // entries of section 9 before this grid cell
        static AppRecommendationIndexEntry decode(const uint8_t* bytes);
        std::string toString() const; // "entriesOffset, <n>"
    };
    struct AppRecommendationEntry {
        static constexpr size_t kSize = 12;
        uint16_t y = 0, x = 0;
        uint32_t adamId = 0;
        uint8_t radiusIns = 0; // tens of metres
        uint8_t rankIns = 0, rankUnIns = 0;
        uint16_t flags = 0; // stored least significant byte first: bits 0-3 age flags, bit 4 tourist
        bool ageFlag(int i) const { return (flags >> i) & 1; }
        bool touristApp() const { return (flags >> 4) & 1; }
        bool operator<(const AppRecommendationEntry& o) const { return y != o.y ? y < o.y : x < o.x; }
        static AppRecommendationEntry decode(const uint8_t* bytes);
        // "sw_cor, <y>, <x>, adamId, <n>, radiusIns, <n>, rankIns, <n>, rankUnIns, <n>, age, a, b, c, d,
        // touristApp, t"
        std::string toString() const;
    };
};

// The name of a section id ("TileHeader", ...); "?unknown?" above 10.
const char* QJTileSectionName(unsigned sectionId);
// "wifi", "dem", ... "preload manifest" for 0 to 9; "?" otherwise.
const char* QJTileTypeName(int32_t tileType);

// The cell tiles manager ("QJCellTilesManager") as the cell positioning hears it: one notification.
struct QJCellTilesManager_Type {
    using Notification = int32_t;
    // A tile was downloaded and stored.
    static constexpr Notification kNotificationTileWasDownloaded = 0;

    struct NotificationData {
        int32_t tileSize = 0;   // bytes of the downloaded tile
        bool isCurrent = false; // the tile of the current position (else a neighbouring one)
        bool tileHeaderParsed = false; // the downloaded file was processed
        int32_t tileType = 0;
        std::string serverUrl;
        std::string serverFilename;
        std::string absoluteLocalFilename;
    };
    using Notifier = QJNotifier<Notification, NotificationData>;

    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
            return std::make_unique<Client>("QJCellTilesManager", nullptr, callback, context, universe);
        }
    };
};

// The coarse (location-area) cell tiles: the same notification and data.
struct QJCoarseCellTilesManager_Type {
    using Notification = QJCellTilesManager_Type::Notification;
    static constexpr Notification kNotificationTileWasDownloaded =
        QJCellTilesManager_Type::kNotificationTileWasDownloaded;
    using NotificationData = QJCellTilesManager_Type::NotificationData;
    using Notifier = QJCellTilesManager_Type::Notifier;

    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
            return std::make_unique<Client>("QJCoarseCellTilesManager", nullptr, callback, context, universe);
        }
    };
};
