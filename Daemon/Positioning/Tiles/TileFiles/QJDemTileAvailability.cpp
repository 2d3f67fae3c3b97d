/*
 * Tells whether an elevation tile exists for a coordinate, from a file that holds one bit per 0.1
 * degree cell. isTileAvailable tries remembered answers first and otherwise has
 * isTileAvailableBasedOnAvlFile locate the file, parse its header through readAvlHelper and read a
 * single byte of the bitmap. fNeedsDownload is set apart from the result, so false together with
 * that flag means the file could not answer. After a new file is put in place, fileReplaced drops
 * the last cached answer.
 */
#include "Daemon/Positioning/Tiles/TileFiles/QJDemTileAvailability.h"

#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Shared/Tiles/QJTileBytes.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

using namespace QJTileBytes;

namespace {
constexpr char kMagic[] = "QJAVL";
constexpr size_t kMagicLength = 5;
// 104 bytes of text header and 28 bytes of binary fields.
constexpr size_t kHeaderBytes = 132;

// Both in the range the key arithmetic can hold without overflow.
bool usable(double latitude, double longitude) {
    // Longitudes past 180 are let through, as they are brought into 0 to 360 before the bitmap is
    // indexed.
    return std::isfinite(latitude) && std::isfinite(longitude) && std::fabs(latitude) <= 90 &&
           std::fabs(longitude) <= 1.0e4;
}
} // namespace

QJDemTileAvailability::QJDemTileAvailability(const std::string& fileName, const std::string& cacheDirectory)
    : fFileName(fileName), fDirectory(cacheDirectory) {}

// Also builds fFilePath, which the reader opens afterwards, so it has to run first. A missing file
// asks for a download.
bool QJDemTileAvailability::checkFileExists() {
    std::string directory = fDirectory.empty() ? QJDaemonCache::instance()->getPath() : fDirectory;
    if (!directory.empty() && directory.back() != '/')
        directory += '/';
    fFilePath = directory + fFileName;
    struct stat info {};
    if (::stat(fFilePath.c_str(), &info) != 0) {
        fNeedsDownload = true;
        return false;
    }
    return true;
}

void QJDemTileAvailability::fileReplaced() {
    fNeedsDownload = false;
    fCacheValid = false;
    fCachedKey = 0;
    fCachedResult = false;
}

bool QJDemTileAvailability::isTileAvailable(const double& latitude, const double& longitude) {
    fNeedsDownload = false;
    if (!usable(latitude, longitude))
        return false;
    // 64 bits: a longitude of up to 1e4 degrees gives columns of 1e10 (past int32, where every such cell
    // shared one key).
    const int64_t key =
        int64_t(std::floor((latitude + 90) * 10)) + int64_t(std::floor(longitude * 10) * 100000);
    // The latitude part of the key is at most 1800, so it never reaches the longitude part, a
    // multiple of 100000. Latitude 47.15 and longitude 8.55 give 1371 + 8500000 = 8501371. This
    // one-entry cache can hold a negative answer; the list below holds only available cells.
    if (fCacheValid && fCachedKey == key)
        return fCachedResult;
    if (std::find(fAvailableKeys.begin(), fAvailableKeys.end(), key) != fAvailableKeys.end())
        return true;
    fCacheValid = false;
    fCachedKey = 0;
    fCachedResult = false;
    const bool available = isTileAvailableBasedOnAvlFile(latitude, longitude);
    if (available)
        fAvailableKeys.push_front(key);
    // An answer is cached only if the file needs no download. After a failed read the next call
    // tries the file again.
    if (!fNeedsDownload) {
        fCachedKey = key;
        fCachedResult = available;
        fCacheValid = true;
    }
    return available;
}

bool QJDemTileAvailability::isTileAvailableBasedOnAvlFile(const double& latitude, const double& longitude) {
    fNeedsDownload = false;
    if (!usable(latitude, longitude))
        return false;
    if (!checkFileExists())
        return false;
    TILE_DEBUG("DEM,Reading,%{public}s", fFilePath.c_str());
    // The "e" closes the descriptor on exec, so child processes do not inherit it.
    FILE* file = std::fopen(fFilePath.c_str(), "rbe");
    if (!file) {
        TILE_DEFAULT("#Warning,DEM,could not open,%{public}s", fFilePath.c_str());
        fNeedsDownload = true;
        return false;
    }
    uint8_t buffer[kHeaderBytes];
    QJDEMTileAvailabilityData data;
    size_t bytesRead = 0, crcOffset = 0;
    // The file covers latitudes from minLat up to but not including maxLat; outside that band a
    // download is asked for.
    if (!readAvlHelper(file, buffer, data, bytesRead, crcOffset) || latitude < data.minLat ||
        !(latitude < data.maxLat)) {
        fNeedsDownload = true;
        std::fclose(file);
        return false;
    }
    // Columns run eastwards from 0 to 3599, so -8.5 becomes 351.5 and column 3515.
    const double column = std::floor(QJCommonNormalizeDegrees360(longitude) * 10);
    const int64_t index =
        (int64_t(std::floor(latitude * 10)) - int64_t(data.minLat) * 10) * 3600 + int64_t(column);
    // Rows of 3600 cells start at minLat. With minLat 40, latitude 47.15 and longitude 8.55, the
    // row is 471 - 400 = 71 and the index 71 * 3600 + 85 = 255685, which is byte 31960, bit 5.
    const int64_t byteIndex = index / 8;
    const int bit = int(index % 8);
    if (index < 0 || bit < 0) {
        TILE_DEFAULT("DEM,Unexpected case");
        fNeedsDownload = true;
        std::fclose(file);
        return false;
    }
    // The size stated in the header bounds the offset before the seek. For the log the index is
    // capped first, so that it fits an int.
    if (byteIndex >= int64_t(data.dataSize)) {
        TILE_DEFAULT("#Warning,DEM,avl byte index,%{public}d,is larger than the data available in the "
                     "availabilty file",
                     int(std::min<int64_t>(byteIndex, INT32_MAX)));
        fNeedsDownload = true;
        std::fclose(file);
        return false;
    }
    uint8_t byte = 0;
    // The offset is relative: readAvlHelper has left the stream right behind the header, at the
    // first bitmap byte.
    if (fseeko(file, off_t(byteIndex), SEEK_CUR) != 0 || std::fread(&byte, 1, 1, file) != 1) {
        TILE_DEFAULT("#Warning,DEM,Invalid QJDEM availability file - unable to get data byte");
        fNeedsDownload = true;
        std::fclose(file);
        return false;
    }
    std::fclose(file);
    // Bit 0 is the lowest bit of the byte, so bit 5 is set in 0x20.
    const bool result = (byte >> bit) & 1;
    fNeedsDownload = false;
    // A fresh spread of up to a day, so that devices do not all fetch the file at once.
    if (PVAbsoluteTimeGetCurrent() > data.timestamp + data.expirationAge + double(std::rand() % 86400)) {
        TILE_DEFAULT("DEM,availability file has expired - redownload");
        fNeedsDownload = true;
    }
    // Another version answers false and clears the download request, even one just made for
    // expiry, so isTileAvailable caches that answer.
    if (data.version != 1) {
        TILE_DEFAULT("DEM,availability file version does not match expected");
        fNeedsDownload = false;
        return false;
    }
    TILE_DEBUG("DEM,finished");
    return result;
}

// Finds the signature, reads the header into buffer and data, and on success leaves the stream at
// the bitmap. The caller keeps the file open and closes it on failure as well.
bool QJDemTileAvailability::readAvlHelper(FILE* file, uint8_t* buffer, QJDEMTileAvailabilityData& data,
                                          size_t& bytesRead, size_t& crcOffset) {
    bool found = false;
    // The signature may lie behind other bytes, but only within the search limit.
    for (long scanned = 0; scanned < kSignatureSearchLimit && !found; ++scanned) {
        const long position = std::ftell(file);
        const int c = std::fgetc(file);
        if (c == EOF || position < 0)
            return false;
        if (c != kMagic[0])
            continue;
        char rest[kMagicLength - 1];
        // After a false start the search resumes one byte past the "Q", since the bytes just read
        // may hold the real signature. In "QQJAVL" the first "Q" fails and the second matches.
        if (std::fread(rest, 1, sizeof rest, file) == sizeof rest &&
            std::memcmp(rest, kMagic + 1, sizeof rest) == 0) {
            found = true;
        } else if (std::fseek(file, position + 1, SEEK_SET) != 0) {
            TILE_ERROR("#Error,DEM,fseek returned non-zero");
            return false;
        }
    }
    if (!found)
        return false;
    // The search has already consumed the signature, so it is put back by hand to keep buffer
    // offsets equal to offsets from the signature.
    std::memcpy(buffer, kMagic, kMagicLength);
    if (std::fread(buffer + kMagicLength, 1, 104 - kMagicLength, file) != 104 - kMagicLength) {
        TILE_DEFAULT("#Warning,DEM,Invalid QJDEM availability file - header string");
        return false;
    }
    std::memcpy(data.header, buffer, sizeof data.header);
    if (std::memcmp(data.header, kMagic, kMagicLength) != 0) {
        TILE_DEFAULT("#Warning,DEM,Invalid QJDEM availability file - invalid header string");
        return false;
    }
    struct Field {
        size_t size;
        const char* name;
    };
    // The sizes must stay in file order and agree with the fixed offsets used below: minLat falls
    // at 106, timestamp at 112 and crc at 128. The names serve only the log.
    static const Field kFields[] = {{1, "version"},        {1, "headerLength"}, {1, "minLat"},
                                    {1, "maxLat"},         {4, "binsize"},      {8, "timestamp"},
                                    {4, "expiration age"}, {4, "data size"},    {4, "crc"}};
    size_t at = 104;
    for (const Field& field : kFields) {
        if (std::fread(buffer + at, 1, field.size, file) != field.size) {
            TILE_DEFAULT("#Warning,DEM,Invalid QJDEM availability file - %{public}s", field.name);
            return false;
        }
        at += field.size;
    }
    data.version = buffer[104];
    data.headerLength = buffer[105];
    // Latitudes are signed whole degrees, so the byte 0xD8 reads as -40.
    data.minLat = int8_t(buffer[106]);
    data.maxLat = int8_t(buffer[107]);
    data.binSize = beFloat(buffer + 108);
    data.timestamp = beDouble(buffer + 112);
    data.expirationAge = be32(buffer + 120);
    data.dataSize = be32(buffer + 124);
    data.crc = be32(buffer + 128);
    // The index arithmetic assumes cells of 0.1 degree, so any other size is refused. The negated
    // test also catches NaN.
    if (!(std::fabs(data.binSize - 0.1) <= 0.0001)) {
        TILE_DEFAULT("#Warning,DEM,coarse avl file is not 0.1 deg by 0.1 deg,spacing unexpected,%{public}.1f,"
                     "re-download needed",
                     data.binSize);
        return false;
    }
    crcOffset = 128;
    bytesRead = kHeaderBytes;
    return true;
}
