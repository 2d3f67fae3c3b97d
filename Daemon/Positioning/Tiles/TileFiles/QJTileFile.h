#pragma once
// QJTileFile: one tile on disk, the abstract base of every typed tile file. It holds the tile id, the
// names of its local file, of the temporary file a download writes (name + ".download") and of its
// property file (name + ".plist", the time it was last used), the download state and back-off, the
// data time and expiration age, the reason its next download is skipped and the cached data-protection
// class of its file. It decides whether a download may be asked for now, starts one, decompresses and
// checks what came, moves it into place, reads an existing file back and answers geometry questions.
//
// Names are plain file names inside the tile type's root directory (QJTilesSetGlobalProperties): a name
// with a "/" or that is "." or ".." is refused, so no tile file is ever read or written elsewhere.
//
// The tile managers own tile files (one unique_ptr each) and call them on their silo. The state below
// is guarded by the mutex given at construction: one recursive BasicMutex per tile kind, shared by all
// tile files of that kind and relied on being recursive (a read holds it while the traversal locks it
// again).
//
// QJTileDownloadPolicy: the failed-attempt record of one manager that the attempt rule consults; it runs
// on its manager's silo (asserted; a policy made without a silo skips the check, for tools and tests).
// QJTileFileUtility::initTileIdWithLatitudeAndLongitude: the id of the tile containing a coordinate.
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/Tiles/QJTileFileDownloadDetails.h"
#include "Daemon/Positioning/Tiles/QJTileId.h"
#include "Platform/Time/PVTime.h"

#include <cstdint>
#include <cstdio>
#include <string>

class BasicMutex;
class QJFileDownload;
class QJSilo;
class QJWifiTileHeaderEntry;
struct QJDaemonLocation;

class QJTileDownloadPolicy {
public:
    explicit QJTileDownloadPolicy(QJSilo* silo);
    // No failure yet, 900 s since the last, or now >= last failure + coolOff + (count - 1)^2 x 30 s.
    bool canRequest(PVAbsoluteTime now, double coolOff) const;
    void reset();
    void recordFailure(PVAbsoluteTime now);
    uint32_t failureCount() const { return fFailureCount; }

private:
    void assertInside() const;
    QJSilo* fSilo;
    double fLastFailure = -1;
    uint32_t fFailureCount = 0;
};

class QJTileFile {
public:
    enum ProtectionClass : int32_t {
        kProtectionUnknown = 0,
        kClassA = 1,
        kClassB = 2,
        kClassC = 3,
        kClassD = 4
    };

    struct TraverseDetails {
        std::string message;
        bool isHeadersOnly = false;
        bool isBinarySearch = false;
        uint64_t macAddressToSearch = 0; // low 48 bits
    };

    // Read once per process from the daemon settings (a missing key keeps the default). Mutable so that
    // a test can set a value the settings would give.
    struct Settings {
        double tileDownloadCoolOffPeriod = 5.0;            // "TileDownloadCoolOffPeriod"
        double tileDownloadExtendedCoolOffPeriod = 3600.0; // "TileDownloadExtendedCoolOffPeriod"
        double tileForceExpirationPeriod = -1.0;           // "TileForceExpirationPeriod"
        double tileMinExpirationPeriod = 43200.0;          // "TileMinExpirationPeriod"
    };
    static Settings& settings();

    static constexpr const char* plistExtension = ".plist";
    static constexpr int32_t kDefaultExpirationAge = 1209600; // 14 days
    static constexpr double kDoesNotExistRetryPeriod = 1209600;
    // What a download may inflate to: well above the largest tile (a section is at most 100 MiB) and far
    // below what would fill the disk.
    static constexpr uint64_t kDecompressMaxBytes = 128ull * 1024 * 1024;

    QJTileFile(const QJTilesManager_Type::TileType& type, BasicMutex* mutex, QJTileDownloadPolicy* policy);
    virtual ~QJTileFile();
    QJTileFile(const QJTileFile&) = delete;
    QJTileFile& operator=(const QJTileFile&) = delete;

    // "QJTileFile(tileId=..., localFilename=..., tempFilename=...)"
    virtual std::string toString() const;
    virtual bool isSecKeyActive() const { return false; }
    virtual PVAbsoluteTime getAccessTimestamp() const { return fAccessTime; }
    virtual bool decompress(unsigned int& size);
    virtual int32_t getMinimumSupportedVersion() const = 0;
    virtual double getTileSizeLatitude() const = 0;
    virtual double getTileSizeLongitude() const = 0;
    virtual uint32_t getGridSizeLongitude() const = 0;
    virtual uint32_t getGridSizeLatitude() const = 0;
    virtual bool traverseTileFile(FILE* file, const TraverseDetails& details) = 0;
    virtual bool TEST_testBinarySearch(const std::string& fileName);
    virtual void clear();

    // The tile type's root directory, "/", name.
    static std::string makePath(int32_t tileType, const std::string& name);
    static std::string makePath(const TileId& id, const std::string& name) {
        return makePath(id.tileType, name);
    }
    // A name that stays inside its directory: not empty, no "/", not "." or "..".
    static bool isPlainName(const std::string& name);

    // Names: "<prefix><8 digits>" from a process-wide counter that wraps after 9999999; the first that
    // is not taken on disk. Gives up (false, no name set) after one whole cycle of the counter.
    bool generateUniqueFileName(const std::string& prefix);
    // Tests: where the counter stands and after how many names it wraps (10000000).
    static void TEST_setNameCounter(uint32_t next, uint32_t cycle);
    // False (nothing changed) for a name that is not plain.
    bool setLocalfilename(const char* name);
    std::string getPath() const;
    std::string getTempPath() const;
    std::string getPropertiesPath() const { return getPath() + plistExtension; }
    const std::string& getLocalFilename() const { return fLocalFilename; }
    const std::string& getTempFilename() const { return fTempFilename; }
    bool localFileExists() const;

    // Download.
    bool canRequestBasedOnAttempts(bool isLargeConnectivity, float expirationFactor, PVAbsoluteTime now);
    bool hasDataExpired(PVAbsoluteTime now, bool isLargeConnectivity, float expirationFactor);
    void setSkipDownloadReason(char code);
    char getSkipDownloadReason() const { return fSkipReason; }
    bool startDownloading(const std::string& baseUrl, QJFileDownload* download);
    bool hasActiveDownload() const;
    // The transfer running for this tile, or null.
    QJFileDownload* getActiveDownload() const;
    bool onDownloadCompleted(bool success, bool tileDoesNotExist, PVAbsoluteTime now);
    void deleteFile();
    void deleteTempFile();

    // Reading back.
    bool readTileFileByFileName(const std::string& path, const TraverseDetails& details);
    // A Wi-Fi tile (type 0 only) known from its stored header: its id, version, data and access times.
    void extractPropertiesFromTileHeader(int32_t tileType, const QJWifiTileHeaderEntry& header,
                                         PVAbsoluteTime now);
    bool extractTileIdFromFile(const char* directory, const char* filename,
                               QJTilesManager_Type::TileType type, bool isHeadersOnly, PVAbsoluteTime now);
    void loadPersistentPropertiesFromFile(const std::string& path);
    void savePersistentPropertiesToFile();
    bool touchMTime(const PVAbsoluteTime& time, const PVAbsoluteTime& minimumPeriod);
    // touchMTime at time with the process-wide "MTimeModificationPeriod" (10800 s by default).
    static bool touchMTimeAt(QJTileFile& tile, PVAbsoluteTime time);

    // State.
    bool existsOnServer() const;
    bool getLastDownloadSuccess() const { return fLastDownloadSuccess; }
    PVAbsoluteTime getLastDownloadAttemptTime() const { return fLastDownloadTime; }
    double getDataAge(PVAbsoluteTime t) const;
    double getTimeSinceLastUse(PVAbsoluteTime t) const;
    void copyExpiration(const QJTileFile& other);
    void markCorrupt();
    bool isCorrupt() const;
    TileId getTileId() const;
    void setTileId(const TileId& id);
    int32_t getVersion() const { return fVersion; }
    int32_t getExpirationAge() const { return fExpirationAge; }
    PVAbsoluteTime getDataTime() const { return fDataTime; }
    const QJTileFileDownloadDetails& getDownloadDetails() const { return fDownloadDetails; }
    void setDownloadDetails(const QJTileFileDownloadDetails& details) { fDownloadDetails = details; }
    BasicMutex& mutex() const { return *fMutex; }
    QJTileDownloadPolicy* downloadPolicy() const { return fDownloadPolicy; }

    // Protection.
    ProtectionClass getProtectionClass();
    bool setProtectionClass(ProtectionClass protectionClass);
    static bool setProtectionClass(const char* path, ProtectionClass protectionClass);
    bool lockTile(bool isDeviceLocked);
    bool unlockTile();
    static bool applyProtection(const char* path);
    static bool removeProtection(const char* path);
    bool isAccessible(bool isDeviceLocked);

    // Geometry: the centre of grid cell (latitudeIndex, longitudeIndex) of this tile.
    void computeCellCenter(unsigned latitudeIndex, unsigned longitudeIndex, double& latitude,
                           double& longitude) const;
    void getEntryLatLon(unsigned subY, unsigned subX, double& latitude, double& longitude) const {
        computeCellCenter(subY, subX, latitude, longitude);
    }
    bool doesLocationIntersectWithTile(const QJDaemonLocation& location, float minimumAccuracy);

protected:
    // The tile state the header callbacks write.
    void setHeaderState(int32_t version, uint32_t y, uint32_t x, sec_key_t key, uint64_t generationTime1970,
                        int32_t expirationAge);
    // After a header was read: data time at least now, a missing age 14 days, the forced age when set.
    void completeExpiration(PVAbsoluteTime now);
    bool isVersionAcceptable() const;

private:
    bool setProtectionClassLocked(ProtectionClass protectionClass);

    std::string fLocalFilename;
    bool fTileDoesNotExist = false;
    BasicMutex* fMutex;
    TileId fTileId;
    QJTileDownloadPolicy* fDownloadPolicy;
    QJFileDownload* fDownloadRequest = nullptr;
    QJTileFileDownloadDetails fDownloadDetails;
    PVAbsoluteTime fLastDownloadTime = 0;
    bool fLastDownloadSuccess = false;
    PVAbsoluteTime fDataTime = 0;
    int32_t fVersion = 0;
    PVAbsoluteTime fLastTouchTime = 0;
    int32_t fExpirationAge = -1;
    std::string fTempFilename;
    PVAbsoluteTime fAccessTime = 0;
    char fSkipReason = 'D';
    bool fCorrupt = false;
    QJDistanceCalc fDistanceCalc;
    int32_t fProtectionClass = kProtectionUnknown;
};

namespace QJTileFileUtility {
// The tile of the given size (degrees) containing the coordinate: indexes rounded down to the tile's
// edge; a size below 1e-4 degree in either direction makes both one degree. Type and path stay.
void initTileIdWithLatitudeAndLongitude(TileId& id, double latitude, double longitude, double deltaLatitude,
                                        double deltaLongitude, sec_key_t key);
} // namespace QJTileFileUtility
