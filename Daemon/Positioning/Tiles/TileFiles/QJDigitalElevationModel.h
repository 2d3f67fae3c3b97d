#pragma once
// QJDigitalElevationModel, as far as its tiles go: the elevation block of a DEM tile file (a 100-byte
// header starting "QJDEM" within the file's first 256 bytes, then nrows x ncols one-byte samples,
// big-endian throughout), its CRC-32 check, the mapping of one tile and the point lookup with bilinear
// interpolation over the four samples around a point.
//
// A tile is accepted only when the file's size is exactly the block's offset + header + samples, the
// block is at most 4 MiB and its CRC (the four CRC bytes taken as zero) matches; the samples are then
// read in place from the mapping, and a lookup touches at most four of them, each index checked against
// the sample count. A latitude or longitude that is not finite is refused before any index is formed.
// Static functions; a QJDEMTile is used by one owner at a time.
//
// An instance is the model a GNSS component owns: the terrain altitude under a fix with its
// uncertainty, slope and reliability, from one mapped tile the tiles manager holds, smoothed by the
// altitude filter when the motion activity asks for it, with downloads of missing tiles and of the
// availability file. What it needs of the daemon goes through its Environment. All state under its
// recursive mutex "qjdem"; used on the owner's silo.
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/Tiles/QJTileFileDownloadDetails.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJDemTileAvailability.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

class BasicMutex;
class PVMappedFile;

class QJDigitalElevationModel {
public:
    static constexpr size_t kHeaderLength = 100;
    static constexpr size_t kCrcIndex = 52;
    static constexpr size_t kMaximumBlockBytes = 4194304;
    static constexpr long kSignatureSearchLimit = 256;

    struct QJDEMTileFileHeader {
        char headerString[14] = {};
        uint8_t vers = 0, headerLen = 0, noDataValue = 0, importance = 0, overlapInPixels = 0;
        uint32_t reserved1 = 0;
        uint8_t reserved2 = 0;
        uint16_t reserved3 = 0;
        uint8_t dataElementType = 0, compressionType = 0;
        uint32_t expirationAge = 0;
        double timestamp = 0;
        float uncertainty_m = 0;
        uint16_t nrows = 0, ncols = 0;
        uint32_t dataSizeBytes = 0, crc = 0;
        double xllcorner = 0, yllcorner = 0, cellsize = 0;
        float maxalt = 0, minalt = 0, medianalt = 0, scaleFactor = 0, meanUndulation = 0;
        // Decodes the 100 header bytes.
        static QJDEMTileFileHeader decode(const uint8_t* bytes);
    };

    // One mapped tile.
    struct QJDEMTile {
        std::shared_ptr<const PVMappedFile> mapping;
        const uint8_t* samples = nullptr; // inside the mapping
        bool valid = false;
        std::string path;
        QJDEMTileFileHeader header;
        // Worked out from the header once the tile is read, for the lookups.
        double maxLatitude = 0, maxLongitude = 0, rows = 0, columns = 0;
        bool cellsizeUsable = false; // neither 0 nor infinite nor NaN
        void reset();
    };

    // supported: the block's version, element type and compression are ones this reader knows (a tile
    // that fails later checks is still "supported": its owner deletes and fetches it again).
    static bool readQJDEMTileFromFile(QJDEMTile& tile, const std::string& path, bool& supported);
    static bool readQJDEMTileHeaderHelper(FILE* file, QJDEMTileFileHeader& header, size_t& crcIndex,
                                          long& blockOffset);
    // CRC-32 (zlib's) of length bytes with the four at crcIndex taken as zero.
    static bool calculateQJDEM_CRC(const uint8_t* bytes, size_t length, size_t crcIndex, uint32_t& crc);
    // Metres; -9999 and 9999 until a value is found.
    static bool getAltitude(const QJDEMTile& tile, double latitude, double longitude, double& altitude,
                            double& uncertainty);

    // The terrain height under successive fixes, smoothed: one state whose process noise grows 1.3 m^2
    // per second and whose measurement noise grows with the grade between fixes. A sustained steep drop
    // or rise (a bridge, a tunnel) begins an episode during which the estimate holds (measurement
    // variance 10000) until the terrain comes back near the height the episode began at. Restarts on the
    // first fix, a time step below 0 or above 2400 s, a jump above 3500 m, or an episode longer than
    // 1800 s or 3500 m. Used on its owner's silo.
    class QJDEMAltitudeFilter {
    public:
        static constexpr double kEmpty = -9999;
        QJDEMAltitudeFilter();
        virtual ~QJDEMAltitudeFilter();
        // False (nothing changed) for a latitude beyond +-90, a height below -500 m or a variance not
        // above 0.
        bool update(double height, double heightVariance, double latitude, double longitude, double time,
                    double& filteredHeight, double& filteredVariance);
        // Back to the empty filter.
        void reset();
        bool isStepDown() const { return fStepDown; }
        bool isStepUp() const { return fStepUp; }
        double measurementVariance() const { return fRm; }
        double dropAccumulator() const { return fDropAccumulator; }
        double riseAccumulator() const { return fRiseAccumulator; }

    private:
        bool restart(double& filteredHeight, double& filteredVariance);
        bool correct(double& filteredHeight, double& filteredVariance);

        QJDistanceCalc fDistanceCalc;
        double fP = 3000;
        double fRm = 6.25;
        double fProcessIncrement = 0;
        double fAnchorLatitude = 0, fAnchorLongitude = 0;
        double fAnchorHeight = kEmpty;
        double fAnchorTime = 0;
        double fPreviousLatitude = 0, fPreviousLongitude = 0;
        double fPreviousHeight = kEmpty, fPreviousHeightVariance = 9999;
        double fPreviousTime = 0;
        double fCurrentLatitude = 0, fCurrentLongitude = 0;
        double fCurrentHeight = kEmpty, fCurrentHeightVariance = 9999;
        double fCurrentTime = 0;
        double fX = kEmpty;
        double fEstimateBeforeStep = kEmpty;
        double fEstimateAtStepStart = kEmpty;
        double fStepDistance = 0;
        bool fStepDown = false, fStepUp = false;
        double fDropAccumulator = 0, fRiseAccumulator = 0;
    };

    // A GNSS fix as the model reads and completes it.
    struct Fix {
        double latitude = 0, longitude = 0;
        double horizontalAccuracy = -1, speed = -1, course = -1, timestamp = 0;
        double groundAltitude = 0, groundAltitudeUncertainty = 0, slope = 0, maxAbsSlope = 0;
    };
    enum ReliabilityIndication : int32_t {
        kReliabilityStep = 2,
        kReliabilityNormal = 3,
        kReliabilityHigh = 4
    };
    struct TunnelBridgeAssociation {
        double time = -1; // continuous monotonic seconds; -1 none
        double second = -1;
        double latitude = 0, longitude = 0, radius = 0;
        bool tunnel = false, bridge = false, closeToTunnel = false, closeToBridge = false;
    };
    // What the model asks of the daemon: the tiles manager's elevation tiles, the Wi-Fi association,
    // the clocks and the availability file's periodic download.
    class Environment {
    public:
        virtual ~Environment() = default;
        // The held tile's path at the point, or false.
        virtual bool tileFilePath(double latitude, double longitude, std::string& path,
                                  bool& isFileAccessible) = 0;
        virtual bool deleteTileFile(const std::string& path) = 0;
        virtual void requestTileDownload(double latitude, double longitude,
                                         const QJTileFileDownloadDetails& details) = 0;
        virtual bool isWifiAssociated() = 0;
        virtual double now() = 0;
        virtual double continuousTime() = 0;
        // Fetch url to destination every 42 days (42 days less a second on Wi-Fi), the next by deadline;
        // false when that could not be set up (a refused source logs its own line first).
        virtual bool scheduleAvailabilityDownload(const std::string& url, const std::string& destination,
                                                  double deadline) = 0;
        virtual void cancelAvailabilityDownload() = 0;
    };

    // cacheDirectory: where the availability file lives, with its trailing separator (the daemon cache's
    // when empty); serverUrl: the elevation tiles' server.
    QJDigitalElevationModel(std::unique_ptr<Environment> environment, const std::string& serverUrl,
                            const std::string& cacheDirectory = "");
    ~QJDigitalElevationModel();

    bool getAltitude(Fix& fix, ReliabilityIndication& reliability, double& undulation);
    void downloadIfNeeded(const Fix& fix, bool isGPSSignalQualityGood,
                          bool allowCenterTileDownloadOverCellular);
    void feedMotion(int32_t type, int32_t confidence);
    void setAirborneActivity(bool airborne);
    void setTunnelBridgeAssociation(const TunnelBridgeAssociation& association) {
        fTunnelBridgeAssociation = association;
    }
    void stop();
    // 0 none, 1 started, 2 completed, 3 failed.
    void onAvlFileUpdated(int32_t status);
    // The client manager's notification 4 with the location-services status.
    void onManagerNotification(int32_t notification, int32_t status);

    // The daemon's settings changed: "ForceDownloadDEMTiles" is read again (it is read once when the model
    // is made, not for every query).
    void onDaemonSettingsChanged();

    bool updateSlopeAndUncertainty(Fix& fix);
    bool isUseOfDemInappropriate();
    bool activityAllowsCellularDownload() const;
    struct TileNeededInfo {
        bool needed = false;
        double latitude = 0, longitude = 0;
    };
    void getTilesForDownload(std::vector<TileNeededInfo>& list);
    bool loadTile(double latitude, double longitude, bool& needsDownload);
    void downloadAvailabilityFile(double now);

    bool useAltitudeFilter() const { return fUseAltitudeFilter; }
    bool highReliabilityActivity() const { return fHighReliabilityActivity; }
    int32_t avlRetryMultiplier() const { return fAvlRetryMultiplier; }
    const TileNeededInfo& tileNeeded() const { return fTileNeeded; }
    QJDemTileAvailability& availability() { return fAvailability; }

private:
    void readSettings();
    bool updateSlopeAndUncertainty(Fix& fix, double centre);

    std::unique_ptr<Environment> fEnvironment;
    std::string fServerUrl;
    std::string fCacheDirectory;
    QJDemTileAvailability fAvailability;
    BasicMutex* fMutex;
    bool fAvlRequestedOnEnable = false;
    double fMotionTime = 0;
    int32_t fMotionType = 0, fMotionConfidence = 0;
    TileNeededInfo fTileNeeded;
    bool fIsAirborne = false;
    TunnelBridgeAssociation fTunnelBridgeAssociation;
    int32_t fLoadTileSkipCount = 0;
    bool fUseAltitudeFilter = false, fHighReliabilityActivity = false;
    double fLastAvlRequestTime = 0, fLastTileRequestTime = 0;
    int32_t fAvlRetryMultiplier = 1;
    bool fForceDownloadDEMTiles = false;
    QJDistanceCalc fDistanceCalc;
    // The slope's four test bearings for the course they were made for (NaN: none yet): a fix usually
    // keeps its predecessor's course, or has none (the same four bearings).
    double fSlopeBearingsStart = std::numeric_limits<double>::quiet_NaN();
    QJDistanceCalc::Bearing fSlopeBearings[4];
    std::unique_ptr<QJDEMAltitudeFilter> fFilter;
    QJDEMTile fTile;
};
