#include "Daemon/Positioning/SignalEnvironment/QJSignalEnvironmentDataManager.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <sys/stat.h>

using namespace QJSignalEnvironmentProvider_Type;

namespace {

PVLogRef seLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return log;
}

constexpr int kMagicSearchLimit = 512;
constexpr double kBinSize = 0.05;
constexpr int32_t kCellsPerRow = 7200;
constexpr uint64_t kFolderLookInterval = 1000000000; // ns

bool readBytes(FILE* f, void* out, size_t n) {
    return fread(out, 1, n, f) == n;
}
template <class T> bool readBigEndian(FILE* f, T& out) {
    uint8_t bytes[sizeof(T)];
    if (!readBytes(f, bytes, sizeof(T)))
        return false;
    uint64_t v = 0;
    for (uint8_t b : bytes)
        v = (v << 8) | b;
    if constexpr (sizeof(T) == 4) {
        uint32_t v32 = static_cast<uint32_t>(v);
        std::memcpy(&out, &v32, 4);
    } else if constexpr (sizeof(T) == 8) {
        std::memcpy(&out, &v, 8);
    } else {
        uint8_t v8 = static_cast<uint8_t>(v);
        std::memcpy(&out, &v8, 1);
    }
    return true;
}

bool invalid(const char* field) {
    QJ_COMMON_LOG(seLog(), kPVLogTypeInfo, 2, "#Warning,QJSE,Invalid QJSE file - %{public}s", field);
    return false;
}

struct FileCloser {
    FILE* f;
    ~FileCloser() {
        if (f)
            fclose(f);
    }
};

} // namespace

bool QJSignalEnvironmentDataManager::readSignalEnvHelper(SignalEnvironment& e) {
    FILE* f = e.file;
    if (!f || feof(f))
        return false;
    bool found = false;
    for (int position = 0; position < kMagicSearchLimit && !found; ++position) {
        int c = fgetc(f);
        if (c == EOF)
            return false;
        if (c != 'Q')
            continue;
        char rest[4];
        if (!readBytes(f, rest, 4))
            return false;
        if (std::memcmp(rest, "JSEF", 4) == 0) {
            found = true;
            break;
        }
        if (fseek(f, -4, SEEK_CUR) != 0) {
            QJ_COMMON_LOG(seLog(), kPVLogTypeInfo, 2, "#Warning,QJSE,fseek returned non-zero");
            return false;
        }
    }
    if (!found)
        return false;
    std::memcpy(e.header, "QJSEF", 5);
    if (!readBytes(f, e.header + 5, 99))
        return invalid("header string");
    if (!readBigEndian(f, e.version))
        return invalid("version");
    if (!readBigEndian(f, e.headerLength))
        return invalid("headerLength");
    if (!readBigEndian(f, e.minLat))
        return invalid("minLat");
    if (!readBigEndian(f, e.maxLat))
        return invalid("maxLat");
    if (!readBigEndian(f, e.binsize))
        return invalid("binsize");
    if (!(std::fabs(static_cast<double>(e.binsize) - kBinSize) <= 0.0001)) {
        QJ_COMMON_LOG(seLog(), kPVLogTypeInfo, 2,
                      "#Warning,QJSE,coarse avl file is not %{public}f deg by %{public}f deg,spacing "
                      "unexpected,%{public}f,re-download needed",
                      kBinSize, kBinSize, static_cast<double>(e.binsize));
        return false;
    }
    if (!readBigEndian(f, e.timestamp))
        return invalid("timestamp");
    if (!readBigEndian(f, e.expirationAge))
        return invalid("expiration age");
    if (!readBigEndian(f, e.dataSize))
        return invalid("data size");
    if (!readBigEndian(f, e.crc))
        return invalid("crc");
    return true;
}

namespace {

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

bool QJSignalEnvironmentDataManager::stillMissing(const std::string& path) {
    if (fMissingPath.empty() || path != fMissingPath)
        return false;
    // A downloaded file is noticed within a second; fixes in between cost no path walk.
    const uint64_t now = PVMachAbsoluteTime();
    if (now - fFolderLookedAt < kFolderLookInterval)
        return true;
    fFolderLookedAt = now;
    struct stat st {};
    const bool exists = stat(folderOf(path).c_str(), &st) == 0;
    if (exists != fMissingFolderExisted)
        return false;
    return !exists || (st.st_mtim.tv_sec == fMissingFolderTime.tv_sec &&
                       st.st_mtim.tv_nsec == fMissingFolderTime.tv_nsec);
}

void QJSignalEnvironmentDataManager::rememberMissing(const std::string& path) {
    struct stat st {};
    fMissingFolderExisted = stat(folderOf(path).c_str(), &st) == 0;
    fMissingFolderTime = fMissingFolderExisted ? st.st_mtim : timespec{};
    fMissingPath = path;
    fFolderLookedAt = PVMachAbsoluteTime();
}

SignalEnvironmentType QJSignalEnvironmentDataManager::GetSignalEnvironment(double latitude, double longitude,
                                                                           std::string path,
                                                                           bool& needsDownload) {
    // Coordinates that are not numbers or off the globe are outside input too: no cell to look up.
    if (!std::isfinite(latitude) || !std::isfinite(longitude) || latitude < -90.0 || latitude > 90.0)
        return SignalEnvUnknown;
    double wrapped = QJCommonNormalizeDegrees360(longitude);
    double latF = (latitude + 90.0) * 20.0;
    double lonF = wrapped * 20.0;
    if (fCachedLatIndex >= 0 && fCachedLonIndex >= 0 && fCachedLonIndex - 0.005 < lonF &&
        lonF < fCachedLonIndex + 1.005 && fCachedLatIndex - 0.005 < latF && latF < fCachedLatIndex + 1.005) {
        needsDownload = false;
        return static_cast<SignalEnvironmentType>(fCachedEnvironment);
    }
    needsDownload = true;
    // A missing file is not read (nor logged) again at every location: only once its folder has changed.
    if (stillMissing(path))
        return SignalEnvUnknown;
    QJ_COMMON_LOG(seLog(), kPVLogTypeDefault, 2, "QJSE,Reading,%{public}s", path.c_str());
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        if (errno == ENOENT)
            rememberMissing(path);
        QJ_COMMON_LOG(seLog(), kPVLogTypeInfo, 2, "#Warning,QJSE,could not open,%{public}s", path.c_str());
        return SignalEnvUnknown;
    }
    fMissingPath.clear();
    FileCloser closer{f};
    SignalEnvironment e;
    e.file = f;
    if (!readSignalEnvHelper(e))
        return SignalEnvUnknown;
    int64_t jitter = fJitter;
    if (jitter < 0) {
        static std::mt19937_64 random{std::random_device{}()};
        jitter = static_cast<int64_t>(random() % 86400);
    }
    if (PVAbsoluteTimeGetCurrent() > e.timestamp + e.expirationAge + static_cast<double>(jitter))
        QJ_COMMON_LOG(seLog(), kPVLogTypeDefault, 2, "QJSE,file has expired - redownload");
    else
        needsDownload = false;
    if (e.version != 1) {
        QJ_COMMON_LOG(seLog(), kPVLogTypeDefault, 2, "QJSE,file version does not match expected");
        return SignalEnvUnknown;
    }
    int32_t latIndex = static_cast<int32_t>(latF);
    int32_t lonIndex = static_cast<int32_t>(lonF);
    if (latitude < e.minLat || latitude >= e.maxLat) {
        fCachedLatIndex = latIndex;
        fCachedLonIndex = lonIndex;
        fCachedEnvironment = SignalEnvUnknown;
        return SignalEnvUnknown;
    }
    int32_t k = (latIndex - 20 * e.minLat - 1800) * kCellsPerRow + lonIndex;
    int32_t byteIndex = k / 2;
    if (static_cast<uint32_t>(byteIndex) >= e.dataSize) {
        QJ_COMMON_LOG(seLog(), kPVLogTypeInfo, 2,
                      "#Warning,QJSE,avl byte index,%{public}d,is larger than the data available in the "
                      "availabilty file",
                      byteIndex);
        return SignalEnvUnknown;
    }
    int c = EOF;
    if (fseek(f, byteIndex, SEEK_CUR) == 0)
        c = fgetc(f);
    if (c == EOF) {
        QJ_COMMON_LOG(seLog(), kPVLogTypeInfo, 2,
                      "#Warning,QJSE,Invalid QJDEM file - unable to get data byte");
        return SignalEnvUnknown;
    }
    int value = (k % 2 != 0) ? (c >> 4) & 0xF : c & 0xF;
    if (value == 0 || value == 1 || value == 2 || value == 3 || value == 6) {
        fCachedLatIndex = latIndex;
        fCachedLonIndex = lonIndex;
        fCachedEnvironment = value;
        return static_cast<SignalEnvironmentType>(value);
    }
    QJ_COMMON_LOG(seLog(), kPVLogTypeError, 0, "QJSE,Unexpected case, potential file corruption");
    return SignalEnvUnknown;
}
