#pragma once
// QJDemTileAvailability: whether the tile server has an elevation tile for a 0.1 x 0.1 degree cell, read
// from the availability file (default "qjdavl.avl" in the daemon's cache directory): a 132-byte header
// starting "QJAVL" within the file's first 512 bytes (big-endian; version 1, bin size 0.1), then a
// bitmap of 3600 bits per 0.1 degree of latitude from minLat. It also tells its owner when the file must
// be downloaded again (missing, unreadable, malformed, not covering the latitude, expired).
//
// Every failure answers "not available"; a latitude or longitude that is not finite does so before any
// index is computed. Positive answers are remembered for the object's life and the last answer is
// cached, so a repeated question costs no file access. No lock: each owner serialises its calls.
#include <cstdint>
#include <cstdio>
#include <list>
#include <string>

class QJDemTileAvailability {
public:
    static constexpr long kSignatureSearchLimit = 512;

    struct QJDEMTileAvailabilityData {
        char header[104] = {};
        uint8_t version = 0, headerLength = 0;
        int8_t minLat = 0, maxLat = 0;
        float binSize = 0;
        double timestamp = 0; // absolute time
        uint32_t expirationAge = 0, dataSize = 0, crc = 0;
    };

    // cacheDirectory empty: the daemon cache's directory.
    explicit QJDemTileAvailability(const std::string& fileName, const std::string& cacheDirectory = "");

    bool isTileAvailable(const double& latitude, const double& longitude);
    bool isTileAvailableBasedOnAvlFile(const double& latitude, const double& longitude);
    // Leaves the stream at the first bitmap byte; bytesRead 132, crcOffset 128.
    static bool readAvlHelper(FILE* file, uint8_t* buffer, QJDEMTileAvailabilityData& data, size_t& bytesRead,
                              size_t& crcOffset);
    // Sets the path; a missing file raises needsDownload.
    bool checkFileExists();
    bool availabilityFileExists() { return checkFileExists(); }
    bool needsDownload() const { return fNeedsDownload; }
    // A new file is in place: the need for one and the last answer, both judged of the old file, end
    // (the cells known to be available stay known).
    void fileReplaced();
    const std::string& filePath() const { return fFilePath; }

private:
    std::list<int64_t> fAvailableKeys;
    bool fCacheValid = false;
    int64_t fCachedKey = 0;
    bool fCachedResult = false;
    std::string fFileName;
    bool fNeedsDownload = false;
    std::string fDirectory;
    std::string fFilePath;
};
