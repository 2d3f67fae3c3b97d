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
#include "Daemon/Core/Utilities/QJDistanceCalc.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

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
};
