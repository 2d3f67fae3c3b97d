/*
 * Follows one tile from request to use: it names a local file, fetches the tile into a temporary
 * file beside it, checks what arrived and moves it into place, or rebuilds the same state from a
 * stored file. startDownloading claims a download, decompress unpacks the result, and
 * onDownloadCompleted checks the header and settles the expiry. The times and flags this leaves
 * behind feed canRequestBasedOnAttempts, which together with the failure policy decides about the
 * next request. Methods take the tile's mutex again while already holding it, so it has to be
 * recursive.
 */
#include "Daemon/Positioning/Tiles/TileFiles/QJTileFile.h"

#include "Daemon/Core/FileDownload/QJFileDownload.h"
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Positioning/Tiles/QJTilesSetGlobalProperties.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJWifiTileHeaderEntry.h"
#include "Platform/Log/PVAssert.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Shared/Intersilo/QJSilo.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

namespace {

// Seconds from the Unix epoch to the later epoch that PVAbsoluteTime counts from. setHeaderState
// subtracts it, so a header time of 978307260 becomes 60.
constexpr double kUnixToAbsolute = 978307200.0;
constexpr uint32_t kNameCounterModulus = 10000000;
constexpr double kDownloadTimeout = 60.0; // when the request gives none

uint32_t gNameCounter = 0; // process-wide; the managers name tiles on their silos
uint32_t gNameCycle = kNameCounterModulus;

const char* skipReasonName(char code) {
    switch (code) {
    case 'D':
        return "DontSkip";
    case 'P':
        return "InProgress";
    case 'W':
        return "WifiNotPowered";
    case 'A':
        return "Attempts";
    case 'C':
        return "Connection";
    default:
        return "?";
    }
}

bool tileFileExists(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

// The size of a file, 0 when it cannot be read.
unsigned fileLength(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || info.st_size < 0)
        return 0;
    // A length beyond 32 bits is reported as UINT32_MAX, because a plain cast would wrap and a
    // file of exactly 4 GiB would look empty.
    return info.st_size > off_t(UINT32_MAX) ? UINT32_MAX : unsigned(info.st_size);
}

} // namespace

// ---- QJTileDownloadPolicy ----

QJTileDownloadPolicy::QJTileDownloadPolicy(QJSilo* silo) : fSilo(silo) {}

// Without a silo there is nothing to check and the call passes. With one, the failure time and
// count are guarded by staying inside that silo and not by a mutex.
void QJTileDownloadPolicy::assertInside() const {
    if (fSilo)
        fSilo->assertInside();
}

// Spaces out retries after failures: the wait is the cool-off plus 30 seconds times the square of
// the failures after the first. One failure adds nothing, three add 2 * 2 * 30 = 120 seconds, six
// add 750.
bool QJTileDownloadPolicy::canRequest(PVAbsoluteTime now, double coolOff) const {
    assertInside();
    // The -1 set by reset() means no failure is on record. A failure at least 900 seconds old
    // holds nothing back, which caps the growing wait: seven failures would add 1080 seconds, but
    // this test lets the request through first.
    if (fLastFailure == -1 || now - fLastFailure >= 900)
        return true;
    const double wait = double(fFailureCount - 1) * double(fFailureCount - 1) * 30.0;
    return now >= fLastFailure + coolOff + wait;
}

void QJTileDownloadPolicy::reset() {
    assertInside();
    fLastFailure = -1;
    fFailureCount = 0;
}

void QJTileDownloadPolicy::recordFailure(PVAbsoluteTime now) {
    assertInside();
    fLastFailure = now;
    ++fFailureCount;
}

// ---- QJTileFile ----

QJTileFile::Settings& QJTileFile::settings() {
    // Built once on first use and kept until the process ends, so a daemon setting changed later
    // is not picked up. The initialiser of a function static runs once even when several threads
    // arrive together.
    static Settings* sSettings = [] {
        auto* s = new Settings; // for the process
        auto daemon = QJDaemonSettings::instance();
        daemon->getExact("TileDownloadCoolOffPeriod", s->tileDownloadCoolOffPeriod);
        daemon->getExact("TileDownloadExtendedCoolOffPeriod", s->tileDownloadExtendedCoolOffPeriod);
        daemon->getExact("TileForceExpirationPeriod", s->tileForceExpirationPeriod);
        daemon->getExact("TileMinExpirationPeriod", s->tileMinExpirationPeriod);
        TILE_DEBUG("TileFile, fTileDownloadCoolOffPeriod, %{public}.1lf", s->tileDownloadCoolOffPeriod);
        TILE_DEBUG("TileFile, fTileDownloadExtendedCoolOffPeriod, %{public}.1lf",
                   s->tileDownloadExtendedCoolOffPeriod);
        TILE_DEBUG("TileFile, fTileForceExpirationPeriod, %{public}.1lf", s->tileForceExpirationPeriod);
        TILE_DEBUG("TileFile, fTileMinExpirationPeriod, %{public}.1lf", s->tileMinExpirationPeriod);
        return s;
    }();
    return *sSettings;
}

QJTileFile::QJTileFile(const QJTilesManager_Type::TileType& type, BasicMutex* mutex,
                       QJTileDownloadPolicy* policy)
    : fMutex(mutex), fTileId(type), fDownloadPolicy(policy) {
    settings();
    fDownloadDetails.timestamp = PVAbsoluteTimeGetCurrent();
}

QJTileFile::~QJTileFile() = default;

std::string QJTileFile::toString() const {
    MutexLock lock(*fMutex);
    return "QJTileFile(tileId=" + fTileId.toString() + ", localFilename=" + fLocalFilename +
           ", tempFilename=" + fTempFilename + ")";
}

bool QJTileFile::TEST_testBinarySearch(const std::string&) {
    return false;
}

// Cancels a running download, forgets it and puts the request history back to the start. With the
// last download at 0 an ordinary cool-off has long passed, so the tile can be requested at once
// unless the policy holds it back. The id, the file names, the data time and the file on disk stay
// as they are.
void QJTileFile::clear() {
    MutexLock lock(*fMutex);
    if (fDownloadRequest)
        fDownloadRequest->cancelDownload();
    fDownloadRequest = nullptr;
    fLastTouchTime = fAccessTime = fLastDownloadTime = 0;
    fLastDownloadSuccess = false;
    fTileDoesNotExist = false;
}

std::string QJTileFile::makePath(int32_t tileType, const std::string& name) {
    return QJTilesSetGlobalProperties::getRootDirectoryForTileType(tileType) + "/" + name;
}

// Keeps a name inside its tile directory: a slash or a dot entry could lead elsewhere, and an
// embedded zero byte would cut the path short once it goes to the system through c_str().
bool QJTileFile::isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Tries the prefix plus an eight-digit counter until no file has that name; prefix "t" and counter
// 42 give "t00000042". Nothing is created on disk here, so the name is only chosen, not reserved.
bool QJTileFile::generateUniqueFileName(const std::string& prefix) {
    // One whole cycle of the counter at most: a directory holding every name ends the search.
    for (uint32_t attempt = 0; attempt < gNameCycle; ++attempt) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%08u", gNameCounter);
        gNameCounter = (gNameCounter + 1) % gNameCycle;
        const std::string name = prefix + digits;
        TILE_DEBUG("TileFile, generateUniqueFileName, trying, %{public}s, tile, %{private}s", name.c_str(),
                   fTileId.toString().c_str());
        if (!isPlainName(name))
            break;
        if (!tileFileExists(makePath(fTileId, name))) {
            setLocalfilename(name.c_str());
            TILE_DEBUG("TileFile, generateUniqueFileName, end, localFilename, %{public}s, temp, %{public}s",
                       fLocalFilename.c_str(), fTempFilename.c_str());
            return true;
        }
    }
    TILE_ERROR("TileFile, generateUniqueFileName, no free name, prefix, %{public}s, #CloneMe",
               prefix.c_str());
    return false;
}

void QJTileFile::TEST_setNameCounter(uint32_t next, uint32_t cycle) {
    // A cycle of 0 becomes 1, because the next line and generateUniqueFileName take a remainder by
    // it.
    gNameCycle = cycle ? cycle : 1;
    gNameCounter = next % gNameCycle;
}

// Sets both names together or, for a refused name, leaves both untouched. The temporary name is
// derived from the local one and lands in the same directory, so the later rename in
// onDownloadCompleted stays within one directory.
bool QJTileFile::setLocalfilename(const char* name) {
    if (!name || !isPlainName(name)) {
        TILE_ERROR("TileFile, setLocalfilename, not a plain file name, %{private}s, #CloneMe",
                   name ? name : "");
        return false;
    }
    fLocalFilename = name;
    fTempFilename = fLocalFilename + ".download";
    TILE_DEBUG("TileFile, setLocalfilename, localFilename, %{public}s, tempFilename, %{public}s",
               fLocalFilename.c_str(), fTempFilename.c_str());
    return true;
}

std::string QJTileFile::getPath() const {
    return fLocalFilename.empty() ? std::string() : makePath(fTileId, fLocalFilename);
}

std::string QJTileFile::getTempPath() const {
    return fTempFilename.empty() ? std::string() : makePath(fTileId, fTempFilename);
}

bool QJTileFile::localFileExists() const {
    return tileFileExists(getPath());
}

// ---- Download ----

bool QJTileFile::canRequestBasedOnAttempts(bool isLargeConnectivity, float expirationFactor,
                                           PVAbsoluteTime now) {
    // Decides from the tile's own history whether it may be requested now. The first case that
    // fits decides: a running download, a tile missing on the server, a failed last attempt, and
    // last a successful one, where both the extended cool-off and the expiry must have passed.
    const Settings& s = settings();
    // The absolute value copes with a clock that was set back: a last download that seems to lie a
    // day ahead counts as a day ago and does not block requests until the clock catches up.
    const double sinceLastDownload = std::fabs(now - fLastDownloadTime);
    const bool coolOff1 = sinceLastDownload >= s.tileDownloadCoolOffPeriod;
    const bool coolOff2 = !fDownloadPolicy || fDownloadPolicy->canRequest(now, s.tileDownloadCoolOffPeriod);
    const bool coolOff3 = sinceLastDownload >= s.tileDownloadExtendedCoolOffPeriod;
    bool result = false;
    bool expired = false;
    const char* reason = "Empty";
    if (hasActiveDownload()) {
        reason = "InProgress";
    } else if (!existsOnServer()) {
        // The managers report a missing tile as a failed transfer with the missing flag; whatever the
        // success flag, such a tile waits two weeks, and is not left unrequested for good.
        reason = "DoesntExist";
        result = sinceLastDownload >= kDoesNotExistRetryPeriod;
        if (result)
            TILE_DEBUG(
                "TileFile, canRequestBasedOnAttempts, tile, %{private}s, sinceLastDownload, %{public}.1lf, "
                "%{public}d, needs to be refreshed, TileDoesNotExistOnTheServer",
                fTileId.toString().c_str(), sinceLastDownload, 1);
    } else if (!fLastDownloadSuccess) {
        if (coolOff1 && coolOff2) {
            TILE_DEBUG(
                "TileFile, canRequestBasedOnAttempts, tile, %{private}s, age, %{public}.1lf, needs to be "
                "refreshed - retry",
                fTileId.toString().c_str(), getDataAge(now));
            result = true;
            reason = "1st/Re-Try";
        }
    } else if (coolOff3) {
        expired = result = hasDataExpired(now, isLargeConnectivity, expirationFactor);
        reason = "Aged";
        if (result)
            TILE_DEBUG("TileFile, canRequestBasedOnAttempts, tile, %{private}s, age, %{public}.1lf, "
                       "expirationAge, %d",
                       fTileId.toString().c_str(), getDataAge(now), fExpirationAge);
    }
    // A permitted request is logged each time, a refusal only while the stored skip reason is not
    // yet Attempts, so a tile refused on every pass does not fill the log.
    if (result || fSkipReason != 'A')
        TILE_INFO(
            "@TileReq, %{public}s, attempts, llsw, %{private}.2lf, %{private}.2lf, lastSuccess, %{public}d, "
            "existsOnServer, %{public}d, sinceLastDownload, %{public}.1lf, cooloff1, %{public}d, cooloff2, "
            "%{public}d, cooloff3, %{public}d, expired, %{public}d, path, %{private}s",
            QJTileTypeName(fTileId.tileType), fTileId.latitude(), fTileId.longitude(), fLastDownloadSuccess,
            existsOnServer(), sinceLastDownload, coolOff1, coolOff2, coolOff3, expired, reason);
    return result;
}

// Compares the age of the data with its expiry, which is scaled by the factor on large
// connectivity and never falls below the configured minimum. With an expiry of 1000, a factor of
// 0.5 and a minimum of 300, data expires at 500 on large connectivity and at 1000 otherwise.
bool QJTileFile::hasDataExpired(PVAbsoluteTime now, bool isLargeConnectivity, float expirationFactor) {
    // An expiry below 1 means none is set, and the tile is not refreshed for its age.
    if (fExpirationAge < 1)
        return false;
    const double minimum = settings().tileMinExpirationPeriod;
    const double period = isLargeConnectivity ? std::max(minimum, double(expirationFactor) * fExpirationAge)
                                              : std::max(double(fExpirationAge), minimum);
    const double age = std::fabs(now - fDataTime);
    const bool expired = age >= period;
    TILE_DEBUG("@TileQueue, hasDataExpired, %{public}d, isLargeConnectivity, %{public}d, fExpirationAge, "
               "%{public}d, dataExpirationPeriod, %{public}.1lf, dataAge, %{public}.1lf, tile, %{private}s",
               expired, isLargeConnectivity, fExpirationAge, period, age, fTileId.toString().c_str());
    return expired;
}

// Logs only a change of reason. 'D' is stored without a log line, so after a pass that did not
// skip the tile the next refusal is logged again, even if it is the same as before.
void QJTileFile::setSkipDownloadReason(char code) {
    if (code != 'D' && code != fSkipReason)
        TILE_INFO(
            "@TileReq, %{public}s, skip, llsw, %{private}.2lf, %{private}.2lf, reason, %{public}s, last, "
            "%{public}s",
            QJTileTypeName(fTileId.tileType), fTileId.latitude(), fTileId.longitude(), skipReasonName(code),
            skipReasonName(fSkipReason));
    fSkipReason = code;
}

// Claims the given download for this tile and starts it into the temporary path. This class keeps
// a bare pointer and never deletes it, so the download has to live until onDownloadCompleted or
// clear() lets go of it. False means this call started nothing.
bool QJTileFile::startDownloading(const std::string& baseUrl, QJFileDownload* download) {
    std::string url = baseUrl + fTileId.getServerFileName();
    TILE_DEBUG(
        "TileFile, startDownloading, tile, %{private}s, localFilename, %{public}s, tempFilename, %{public}s",
        fTileId.toString().c_str(), fLocalFilename.c_str(), fTempFilename.c_str());
    MutexLock lock(*fMutex);
    if (!download) {
        TILE_ERROR("TileFile, startDownloading, failed to download without a downloadRequest, %{private}s, "
                   "#CloneMe",
                   fTileId.toString().c_str());
        return false;
    }
    if (fDownloadRequest) {
        TILE_ERROR("TileFile, startDownloading, tile is already being downloaded, %{private}s, #CloneMe",
                   fTileId.toString().c_str());
        return false;
    }
    const std::string temp = getTempPath();
    if (temp.empty()) {
        TILE_ERROR("TileFile, startDownloading, no local file name, %{private}s, #CloneMe",
                   fTileId.toString().c_str());
        return false;
    }
    fDownloadRequest = download;
    download->cancelDownload();
    // The compressed form is asked for under the same name plus ".gz", yet its bytes are saved
    // under the plain temporary name; decompress() does the renaming.
    if (fDownloadDetails.decompress)
        url += ".gz";
    const double timeout = fDownloadDetails.timeout > 0 ? fDownloadDetails.timeout : kDownloadTimeout;
    const bool started = download->startDownload(url, temp, timeout);
    TILE_DEBUG("TileFile, startDownloading, tile, %{private}s, started, %{public}d, strFileUrl, %{private}s",
               fTileId.toString().c_str(), started, url.c_str());
    if (!started)
        fDownloadRequest = nullptr; // nothing will complete it
    return started;
}

bool QJTileFile::hasActiveDownload() const {
    MutexLock lock(*fMutex);
    return fDownloadRequest != nullptr;
}

QJFileDownload* QJTileFile::getActiveDownload() const {
    MutexLock lock(*fMutex);
    return fDownloadRequest;
}

// Leaves the plain bytes under the temporary path, where onDownloadCompleted reads the header, so
// for a compressed download it has to run first. size becomes the length of the plain file; after
// a failed unpacking it is the compressed length, and it is 0 when no step got that far.
bool QJTileFile::decompress(unsigned int& size) {
    const std::string temp = getTempPath();
    size = 0;
    if (temp.empty())
        return false;
    if (!fDownloadDetails.decompress) {
        TILE_DEBUG("TileFile, decompress, file is not compressed, %{private}s", fTileId.toString().c_str());
        size = fileLength(temp);
        return true;
    }
    const std::string gz = temp + ".gz";
    if (::rename(temp.c_str(), gz.c_str()) != 0) {
        const int error = errno;
        TILE_ERROR(
            "TileFile, decompress, failed to move, %{public}s, %{public}s, errno, %{public}d, %{public}s, "
            "#CloneMe",
            temp.c_str(), gz.c_str(), error, std::strerror(error));
        return false;
    }
    bool ok = false;
    size = fileLength(gz);
    if (size == 0) {
        TILE_ERROR(
            "TileFile, decompress, from, %{public}s, to, %{public}s, failed, %{public}u byte file, #CloneMe",
            gz.c_str(), temp.c_str(), size);
    } else {
        const double start = (double(PVMachAbsoluteTime()) * 1e-9);
        // Cleared so that a failure which does not set errno is not logged with an error left over
        // from an earlier call.
        errno = 0;
        if (QJCommonGzipDecompressFile(gz.c_str(), temp.c_str(), kDecompressMaxBytes)) {
            const unsigned inflated = fileLength(temp);
            TILE_DEBUG(
                "TileFile, decompress, in, %{public}.6lf, seconds, size, %{public}u, to, %{public}u, tile, "
                "%{private}s",
                (double(PVMachAbsoluteTime()) * 1e-9) - start, size, inflated, fTileId.toString().c_str());
            size = inflated;
            ok = true;
        } else {
            const int error = errno;
            TILE_ERROR("TileFile, decompress, from, %{public}s, to, %{public}s, failed, errno, %{public}d, "
                       "%{public}s, #CloneMe",
                       gz.c_str(), temp.c_str(), error, std::strerror(error));
            QJCommonDeleteFileIfExists(temp.c_str());
        }
    }
    QJCommonDeleteFileIfExists(gz.c_str());
    return ok;
}

// Version 0 stands for unknown and passes: extractPropertiesFromTileHeader sets it for a tile that
// has no file header. For a kind whose minimum is 380, version 379 is refused and 380 accepted.
bool QJTileFile::isVersionAcceptable() const {
    return fVersion == 0 || fVersion >= getMinimumSupportedVersion();
}

// Settles the expiry once a header is read. An older data time is moved up to now, so the expiry
// counts from arrival or loading and not from generation; a later one stays. A missing age takes
// the default, and a forced period of 0 or more replaces either, which is why it comes last.
void QJTileFile::completeExpiration(PVAbsoluteTime now) {
    if (fDataTime < now)
        fDataTime = now;
    if (fExpirationAge < 1)
        fExpirationAge = kDefaultExpirationAge;
    if (settings().tileForceExpirationPeriod >= 0)
        fExpirationAge = int32_t(settings().tileForceExpirationPeriod);
}

// Takes in the end of a transfer and returns true only when the new tile is in place under its
// local name. Each way out deletes the temporary file. A refused tile leaves an earlier local file
// as it was, while a failed move deletes it.
bool QJTileFile::onDownloadCompleted(bool success, bool tileDoesNotExist, PVAbsoluteTime now) {
    MutexLock lock(*fMutex);
    TILE_DEBUG(
        "TileFile, onDownloadCompleted, success, %{public}d, fDownloadRequest, %{public}p, tileDoesNotExist, "
        "%{public}d, details, %{public}s",
        success, static_cast<void*>(fDownloadRequest), tileDoesNotExist, fDownloadDetails.toString().c_str());
    // Back to 0 so that the next touchMTime is not held back by its minimum period and the access
    // time gets written out.
    fLastTouchTime = 0;
    fAccessTime = now;
    // Recorded before the outcome is looked at, since the cool-offs in canRequestBasedOnAttempts
    // run from the last attempt, failed or not.
    fLastDownloadTime = now;
    fLastDownloadSuccess = success;
    fTileDoesNotExist = tileDoesNotExist;
    fDownloadRequest = nullptr;
    const std::string temp = getTempPath(), local = getPath();
    if (!success) {
        if (!tileDoesNotExist)
            TILE_DEFAULT("TileFile, tile, %{private}s, download failed, #CloneMe",
                         fTileId.toString().c_str());
        QJCommonDeleteFileIfExists(temp.c_str());
        return false;
    }
    TILE_DEBUG("TileFile, copy from, %{public}s, to, %{public}s, start", temp.c_str(), local.c_str());
    TraverseDetails details;
    details.message = "QJTileFile::onDownloadCompleted";
    details.isHeadersOnly = true;
    // Reading the header can overwrite fTileId, so the id that was asked for is kept, to compare
    // with and to put back on refusal.
    const TileId asked = fTileId;
    // A 200 answer can carry a body that is not a tile (a portal's page, an error text), and the gzip
    // reader passes such a body through unchanged: stored, it would stand for the tile until it expired.
    // Refused, it counts as a failed download, which is retried after the cool-off.
    if (!readTileFileByFileName(temp, details)) {
        fLastDownloadSuccess = false;
        fTileId = asked; // a header read half-way names nothing
        TILE_ERROR("TileFile, onDownloadCompleted, tile header not read, type, %{public}d, %{public}s, "
                   "tile, %{private}s, #CloneMe",
                   fTileId.tileType, QJTileTypeName(fTileId.tileType), fTileId.toString().c_str());
        QJCommonDeleteFileIfExists(temp.c_str());
        return false;
    }
    // The header names the tile the bytes hold (with its key, where the kind reads keys). A coordinate tile
    // is kept under the id it was asked for, so bytes naming another tile (or none on the grid) would stand
    // in the map for the wrong tile and drop the one they name: refused like a body that is no tile, under
    // the id asked for.
    if (asked.path.empty() && asked.hasValidIndexes() &&
        (fTileId.tileY != asked.tileY || fTileId.tileX != asked.tileX ||
         (isSecKeyActive() && fTileId.skey != asked.skey))) {
        fLastDownloadSuccess = false;
        TILE_ERROR("TileFile, onDownloadCompleted, tile header names another tile, %{private}s, tile, "
                   "%{private}s, #CloneMe",
                   fTileId.toString().c_str(), asked.toString().c_str());
        fTileId = asked;
        QJCommonDeleteFileIfExists(temp.c_str());
        return false;
    }
    const bool versionOk = isVersionAcceptable();
    TILE_DEBUG(
        "TileFile, onDownloadCompleted, tile version, %{public}d, min version, %{public}d, isVersionOk, "
        "%{public}d, tile, %{private}s",
        fVersion, getMinimumSupportedVersion(), versionOk, fTileId.toString().c_str());
    if (!versionOk) {
        TILE_ERROR(
            "TileFile, onDownloadCompleted, tile version, %{public}d, min version, %{public}d, isVersionOk, "
            "%{public}d, type, %{public}d, %{public}s, #CloneMe",
            fVersion, getMinimumSupportedVersion(), versionOk, fTileId.tileType,
            QJTileTypeName(fTileId.tileType));
        QJCommonDeleteFileIfExists(temp.c_str());
        return false;
    }
    bool moved = true;
    if (temp.empty() || local.empty() || ::rename(temp.c_str(), local.c_str()) != 0) {
        const int error = errno;
        TILE_ERROR(
            "TileFile, failed to move from, %{public}s, to, %{public}s, errno, %{public}d, %{public}s, "
            "#CloneMe",
            temp.c_str(), local.c_str(), error, std::strerror(error));
        QJCommonDeleteFileIfExists(local.c_str());
        moved = false;
    }
    QJCommonDeleteFileIfExists(temp.c_str());
    completeExpiration(now);
    // unlockTile sets class C, with which isAccessible says yes even while the device is locked.
    // Its result is not used: a tile that keeps its old class still counts as completed.
    if (moved && !tileDoesNotExist)
        unlockTile();
    return moved;
}

void QJTileFile::deleteFile() {
    const std::string local = getPath();
    TILE_DEBUG("TileFile, deleteFile, unlink, %{public}s", local.c_str());
    // Without this return the second deletion would be given the bare extension as a relative
    // path.
    if (local.empty())
        return;
    QJCommonDeleteFileIfExists(local.c_str());
    QJCommonDeleteFileIfExists((local + plistExtension).c_str());
}

void QJTileFile::deleteTempFile() {
    const std::string temp = getTempPath();
    TILE_DEBUG("TileFile, deleteTempFile, unlink, %{public}s", temp.c_str());
    if (!temp.empty())
        QJCommonDeleteFileIfExists(temp.c_str());
}

// ---- Reading back ----

bool QJTileFile::readTileFileByFileName(const std::string& path, const TraverseDetails& details) {
    // Held through the whole traversal, so that other threads asking under the mutex see the
    // header fields from before or after it and not half changed.
    MutexLock lock(*fMutex);
    TILE_DEBUG("TileFile, readTileFileByFileName, start, file, %{public}s, isHeadersOnly, %{public}d, "
               "isBinarySearch, %d",
               path.c_str(), details.isHeadersOnly, details.isBinarySearch);
    FILE* file = nullptr;
    // The name "-" reads from standard input, which belongs to the process and is therefore not
    // closed below.
    const bool isStdin = path == "-";
    if (isStdin) {
        TILE_DEBUG("TileFile, readTileFileByFileName, reading input from stdin");
        file = stdin;
    } else {
        file = std::fopen(path.c_str(), "rbe");
        if (!file) {
            const int error = errno;
            TILE_ERROR("TileFile, failed to open, %{public}s, errno, %{public}d, %{public}s, #CloneMe",
                       path.c_str(), error, std::strerror(error));
            return false;
        }
    }
    const bool ok = traverseTileFile(file, details);
    if (!isStdin)
        std::fclose(file);
    TILE_DEBUG("TileFile, readTileFileByFileName, done, file, %{public}s, isHeadersOnly, %{public}d, "
               "isBinarySearch, %{public}d, isOK, %{public}d",
               path.c_str(), details.isHeadersOnly, details.isBinarySearch, ok);
    return ok;
}

// Rebuilds a tile from a file already on disk: takes over the name, reads the id from the header,
// then loads the access time and settles the expiry. It succeeds only when the header is readable,
// the version accepted and the indexes valid; otherwise the id is reset so that a half-read one is
// not used.
bool QJTileFile::extractTileIdFromFile(const char* directory, const char* filename,
                                       QJTilesManager_Type::TileType type, bool isHeadersOnly,
                                       PVAbsoluteTime now) {
    const std::string dir = directory ? directory : "", name = filename ? filename : "";
    bool ok = false;
    FILE* file = nullptr;
    std::string absolute;
    if (!isPlainName(name)) {
        TILE_ERROR("TileFile, extractTileIdFromFile, not a plain file name, %{private}s, #CloneMe",
                   name.c_str());
    } else {
        absolute = dir.empty() ? name : dir + "/" + name;
        setLocalfilename(name.c_str());
        TILE_DEBUG(
            "TileFile, extractTileIdFromFile, directory, %{public}s, filename, %{public}s, absFilename, "
            "%{public}s, type, %{public}d, isHeadersOnly, %{public}d",
            dir.c_str(), name.c_str(), absolute.c_str(), type, isHeadersOnly);
        file = std::fopen(absolute.c_str(), "rbe");
        if (!file) {
            const int error = errno;
            TILE_ERROR("TileFile, extractTileIdFromFile, failed to open file, %{public}s, errno, %{public}d, "
                       "%{public}s, #CloneMe",
                       absolute.c_str(), error, std::strerror(error));
        }
    }
    if (file) {
        TraverseDetails details;
        details.message = "extractTileIdFromFile";
        details.isHeadersOnly = isHeadersOnly;
        MutexLock lock(*fMutex);
        if (!traverseTileFile(file, details)) {
            TILE_ERROR("TileFile, extractTileIdFromFile, failed, %{public}s, #CloneMe", absolute.c_str());
        } else {
            const bool versionOk = isVersionAcceptable();
            TILE_DEBUG("TileFile, extractTileIdFromFile, tile version, %{public}d, min version, %{public}d, "
                       "isVersionOk, %{public}d, dLat, %{public}.5lf, dLon, %{public}.5lf",
                       fVersion, getMinimumSupportedVersion(), versionOk, getTileSizeLatitude(),
                       getTileSizeLongitude());
            if (!versionOk) {
            } else if (!fTileId.hasValidIndexes()) {
                TILE_ERROR("TileFile, extractTileIdFromFile, invalid hash value for, %{private}s, #CloneMe",
                           fTileId.toString().c_str());
            } else {
                // The file counts as downloaded at this moment, so canRequestBasedOnAttempts waits
                // out the extended cool-off before it looks at the expiry.
                fLastDownloadTime = now;
                fLastDownloadSuccess = true;
                // Has to be set before loadPersistentPropertiesFromFile below, which replaces it
                // with the stored time when it finds one and writes it out when there is no
                // properties file yet.
                fAccessTime = now;
                TILE_DEBUG("TileFile, extractTileIdFromFile, read tileid from file, %{private}s",
                           fTileId.toString().c_str());
                if (fTileId.tileType != QJTilesManager_Type::WIFI_Location) {
                    const std::string params = absolute + plistExtension;
                    TILE_DEBUG("TileFile, extractTileIdFromFile, read, absFilenameParams, %{public}s",
                               params.c_str());
                    loadPersistentPropertiesFromFile(params);
                }
                completeExpiration(now);
                ok = true;
            }
        }
        std::fclose(file);
    }
    if (!ok)
        fTileId.reset();
    // Called for its side effect: it reads the class from the file and keeps it in
    // fProtectionClass for later checks.
    getProtectionClass();
    return ok;
}

// Creates the properties file from the present state when it is missing. One that exists but
// cannot be loaded leaves fAccessTime as it was and is not rewritten here.
void QJTileFile::loadPersistentPropertiesFromFile(const std::string& path) {
    MutexLock lock(*fMutex);
    const bool exists = tileFileExists(path);
    if (exists) {
        QJNameValuePair properties;
        if (properties.loadFromFile(path.c_str()))
            properties.get("atime", fAccessTime);
    } else {
        savePersistentPropertiesToFile();
    }
    TILE_DEBUG("TileFile, paramsFileExist, %{public}d, loading, %{public}s, accessTimestamp, %{public}.1lf",
               exists, path.c_str(), fAccessTime);
}

void QJTileFile::savePersistentPropertiesToFile() {
    MutexLock lock(*fMutex);
    if (fTileId.tileType == QJTilesManager_Type::WIFI_Location) {
        TILE_FAULT("Assert Failed, %s, %d, %s", "Daemon/Positioning/Tiles/QJTileFile", 1511,
                   "getTileId().tileType != QJTilesManager_Type::TileType::WIFI_Location");
        QJCommonLogFlush();
    }
    if (fLocalFilename.empty())
        return;
    const std::string path = getPropertiesPath();
    QJNameValuePair properties;
    properties.set("atime", fAccessTime);
    properties.set("stime", 0.0);
    TILE_DEBUG("TileFile, saving, %{public}s", path.c_str());
    properties.saveToFile(path.c_str());
}

// Records a use of the tile, in memory and on disk, but at most once per minimum period. With a
// period of 10800 and the last touch at 50000, a touch at 55000 changes nothing, while one at
// 61000 is 11000 later and is written. False covers both a touch that came too soon and one that
// lies in the past.
bool QJTileFile::touchMTime(const PVAbsoluteTime& time, const PVAbsoluteTime& minimumPeriod) {
    if (fTileId.tileType == QJTilesManager_Type::WIFI_Location) {
        TILE_FAULT("Assert Failed, %s, %d, %s", "Daemon/Positioning/Tiles/QJTileFile", 1458,
                   "getTileId().tileType != QJTilesManager_Type::TileType::WIFI_Location");
        QJCommonLogFlush();
    }
    MutexLock lock(*fMutex);
    // The access time must not run backwards, or a late call with an old time would make the tile
    // look longer unused than it is.
    if (time < fLastTouchTime || time < fAccessTime) {
        TILE_ERROR("@TileList, %{public}s, touch, ignoring, %{public}.2lf, #CloneMe",
                   QJTileTypeName(fTileId.tileType), time);
        return false;
    }
    if (minimumPeriod <= std::fabs(time - fLastTouchTime)) {
        fAccessTime = fLastTouchTime = time;
        savePersistentPropertiesToFile();
        TILE_INFO("@TileList, %{public}s, touch, llsw, %{private}.2lf, %{private}.2lf",
                  QJTileTypeName(fTileId.tileType), fTileId.latitude(), fTileId.longitude());
        return true;
    }
    return false;
}

bool QJTileFile::touchMTimeAt(QJTileFile& tile, PVAbsoluteTime time) {
    static const double period = [] {
        double value = 10800;
        QJDaemonSettings::instance()->getExact("MTimeModificationPeriod", value);
        return value;
    }();
    return tile.touchMTime(time, period);
}

// ---- State ----

bool QJTileFile::existsOnServer() const {
    MutexLock lock(*fMutex);
    return !fTileDoesNotExist;
}

double QJTileFile::getDataAge(PVAbsoluteTime t) const {
    return std::fabs(t - fDataTime);
}

// A tile missing on the server has no file in use, so its idle time counts from the last answer.
// Unlike getDataAge, the result is signed and is negative for a time before the last use.
double QJTileFile::getTimeSinceLastUse(PVAbsoluteTime t) const {
    MutexLock lock(*fMutex);
    return existsOnServer() ? t - fAccessTime : t - fLastDownloadTime;
}

// Takes over the data time and expiry age alone; the id, version and request history stay. It
// takes no mutex, so callers have to keep other threads away from both tiles.
void QJTileFile::copyExpiration(const QJTileFile& other) {
    fDataTime = other.fDataTime;
    fExpirationAge = other.fExpirationAge;
}

void QJTileFile::markCorrupt() {
    MutexLock lock(*fMutex);
    fCorrupt = true;
}

bool QJTileFile::isCorrupt() const {
    MutexLock lock(*fMutex);
    return fCorrupt;
}

// Returns a copy made under the mutex, because a header read on another thread can change the id
// while the caller still uses it.
TileId QJTileFile::getTileId() const {
    MutexLock lock(*fMutex);
    return fTileId;
}

void QJTileFile::setTileId(const TileId& id) {
    MutexLock lock(*fMutex);
    fTileId = id;
}

void QJTileFile::extractPropertiesFromTileHeader(int32_t tileType, const QJWifiTileHeaderEntry& header,
                                                 PVAbsoluteTime now) {
    if (tileType != QJTilesManager_Type::WIFI_Location) {
        TILE_FAULT("Assert Failed, %s, %d, %s", "Daemon/Positioning/Tiles/QJTileFile", 1001,
                   "tileType == QJTilesManager_Type::TileType::WIFI_Location");
        QJCommonLogFlush();
    }
    MutexLock lock(*fMutex);
    // The id takes the type asked for, even past the fault: the record gives only the indexes.
    fTileId = TileId(tileType, header.getTileX(), header.getTileY());
    fVersion = 0; // the record keeps no file header of this tile
    fDataTime = header.getGenerationTimestamp();
    // Held in 64 bits so that the range test comes before the narrowing; zero, a negative age and
    // one beyond INT32_MAX all become the default.
    const int64_t age = header.getExpirationAge();
    fExpirationAge = age > 0 && age <= INT32_MAX ? int32_t(age) : kDefaultExpirationAge;
    if (settings().tileForceExpirationPeriod >= 0)
        fExpirationAge = int32_t(settings().tileForceExpirationPeriod);
    // With both times taken from the record, touchMTime measures its minimum period from the
    // stored access and ignores touches older than it.
    fAccessTime = fLastTouchTime = header.getAccessTimestamp();
    // A stored tile is one that arrived now: it waits out the extended cool-off, then its expiry.
    fLastDownloadTime = now;
    fLastDownloadSuccess = true;
    fTileDoesNotExist = false;
    // The tile database lives in class B; the record's tile is readable whenever that database is.
    fProtectionClass = kClassB;
}

// Stores header values as they come, without checking them and without taking the mutex.
// onDownloadCompleted and extractTileIdFromFile test the version and indexes afterwards, and
// completeExpiration replaces an age below 1. The tile type in the id is left alone.
void QJTileFile::setHeaderState(int32_t version, uint32_t y, uint32_t x, sec_key_t key,
                                uint64_t generationTime1970, int32_t expirationAge) {
    fVersion = version;
    fTileId.tileY = int32_t(y);
    fTileId.tileX = int32_t(x);
    fTileId.skey = key;
    fDataTime = double(generationTime1970) - kUnixToAbsolute;
    fExpirationAge = expirationAge;
}

// ---- Protection ----

QJTileFile::ProtectionClass QJTileFile::getProtectionClass() {
    MutexLock lock(*fMutex);
    if (fProtectionClass != kProtectionUnknown)
        return ProtectionClass(fProtectionClass);
    const std::string local = getPath();
    int value = -1;
    // A class that could not be read is not remembered, so the next call asks the file again, for
    // instance after a download has put one there.
    if (local.empty() || !tileFileExists(local) || !QJCommonGetFileProtectionClass(local.c_str(), &value)) {
        TILE_DEBUG("TileFile, getProtectionClass, failed to open, %{public}s", local.c_str());
        return kProtectionUnknown;
    }
    if (value >= kClassA && value <= kClassD) {
        fProtectionClass = value;
        return ProtectionClass(value);
    }
    TILE_ERROR("TileFile, getProtectionClass, failed to set protection class, %{public}d, #CloneMe", value);
    return ProtectionClass(value);
}

bool QJTileFile::setProtectionClass(const char* path, ProtectionClass protectionClass) {
    if (!path) {
        TILE_ERROR("TileFile,filename==nullptr");
        return false;
    }
    if (QJCommonSetFileProtectionClass(path, protectionClass))
        return true;
    // Failing to set A can be an ordinary step, since applyProtection and lockTile then try B.
    // Failures of these two classes are logged at debug level, the others as errors.
    if (protectionClass == kClassA || protectionClass == kClassB)
        TILE_DEBUG("TileFile,setProtectionClass,failed,%{public}s,protectionClass,%{public}d", path,
                   protectionClass);
    else
        TILE_ERROR("TileFile,setProtectionClass,failed,protectionClass,%{public}d,#CloneMe", protectionClass);
    return false;
}

bool QJTileFile::setProtectionClass(ProtectionClass protectionClass) {
    MutexLock lock(*fMutex);
    return setProtectionClassLocked(protectionClass);
}

// Needs fMutex held by the caller. The remembered class changes only after the file has taken the
// new one, so a failed attempt leaves it as it was. Asking for the class already remembered
// succeeds without touching the file.
bool QJTileFile::setProtectionClassLocked(ProtectionClass protectionClass) {
    TILE_DEBUG("TileFile, setProtectionClass, tile, %{private}s, newClass, %{public}d, curClass, %{public}d",
               fTileId.toString().c_str(), protectionClass, fProtectionClass);
    if (fProtectionClass == protectionClass)
        return true;
    if (protectionClass < kClassA || protectionClass > kClassD) {
        TILE_ERROR("TileFile, setProtectionClass, invalid protectionClass, %{public}d, #CloneMe",
                   protectionClass);
        return false;
    }
    const std::string local = getPath();
    if (local.empty() || !setProtectionClass(local.c_str(), protectionClass))
        return false;
    fProtectionClass = protectionClass;
    return true;
}

// Aims for the strictest class that can be set: A while the device is unlocked, and B when it is
// locked or A fails. With either one, isAccessible is false on a locked device.
bool QJTileFile::lockTile(bool isDeviceLocked) {
    MutexLock lock(*fMutex);
    bool ok = false;
    if (!isDeviceLocked)
        ok = setProtectionClassLocked(kClassA);
    if (!ok)
        ok = setProtectionClassLocked(kClassB);
    // The letter in the log relies on the classes being numbered from A = 1: 'A' + 2 - 1 prints B.
    if (ok)
        TILE_INFO("@TileList, %{public}s, %{public}s, llsw, %{private}.2lf, %{private}.2lf, Class%{public}c",
                  QJTileTypeName(fTileId.tileType), isDeviceLocked ? "locked" : "unlocked",
                  fTileId.latitude(), fTileId.longitude(), char('A' + fProtectionClass - 1));
    return ok;
}

bool QJTileFile::unlockTile() {
    MutexLock lock(*fMutex);
    const bool ok = setProtectionClassLocked(kClassC);
    if (ok)
        TILE_INFO("@TileList, %{public}s, unlocked, llsw, %{private}.2lf, %{private}.2lf, ClassC",
                  QJTileTypeName(fTileId.tileType), fTileId.latitude(), fTileId.longitude());
    return ok;
}

bool QJTileFile::applyProtection(const char* path) {
    return setProtectionClass(path, kClassA) || setProtectionClass(path, kClassB);
}

bool QJTileFile::removeProtection(const char* path) {
    return setProtectionClass(path, kClassC);
}

bool QJTileFile::isAccessible(bool isDeviceLocked) {
    MutexLock lock(*fMutex);
    // A tile missing on the server is not accessible in any state. On an unlocked device the class
    // is not even looked up; on a locked one it must lie above B, as C and D do.
    return existsOnServer() && (!isDeviceLocked || getProtectionClass() > kClassB);
}

// ---- Geometry ----

void QJTileFile::computeCellCenter(unsigned latitudeIndex, unsigned longitudeIndex, double& latitude,
                                   double& longitude) const {
    // Gives the middle of a cell, counted from the tile's south-west corner. With 0.5 degree tiles
    // and 1000 cells a cell spans 0.0005 degrees, so index 0 lies 0.00025 and index 999 lies
    // 0.49975 degrees from the corner. The indexes are not checked against the grid, and the grid
    // sizes must not be 0.
    const double dLat = getTileSizeLatitude(), dLon = getTileSizeLongitude();
    const double nLat = getGridSizeLatitude(), nLon = getGridSizeLongitude();
    latitude = fTileId.latitude() + latitudeIndex * dLat / nLat + 0.5 * dLat / nLat;
    longitude = fTileId.longitude() + longitudeIndex * dLon / nLon + 0.5 * dLon / nLon;
}

// Approximates with two circles: one around the location with its accuracy as radius, one around
// the tile's centre reaching to its corners. They meet when the centres are no further apart than
// both radii together: a distance of 36000, an accuracy of 1000 and a half diagonal of 35000 give
// 0, which still counts. As the tile's circle bulges past its edges, a location slightly outside
// can match too.
bool QJTileFile::doesLocationIntersectWithTile(const QJDaemonLocation& location, float minimumAccuracy) {
    double r = location.horizontalAccuracy;
    // Only a valid accuracy is raised to the minimum. A negative one stays negative, so that the
    // test below refuses the location.
    if (r >= 0 && r < minimumAccuracy)
        r = minimumAccuracy;
    const double dLat = getTileSizeLatitude(), dLon = getTileSizeLongitude();
    if (r < 0 || dLat <= 0 || dLon <= 0 || !std::isfinite(location.coordinate.latitude) ||
        !std::isfinite(location.coordinate.longitude)) {
        TILE_DEBUG("TileFile, no location / coordinates, tile, %{private}s, scaledLocation, %{private}.8lf, "
                   "%{private}.8lf, #CloneMe",
                   fTileId.toString().c_str(), location.coordinate.latitude, location.coordinate.longitude);
        return false;
    }
    const double lat0 = fTileId.latitude(), lon0 = fTileId.longitude();
    const double diagonal =
        fDistanceCalc.calculateDistanceBetweenCoordinates(lat0, lon0, lat0 + dLat, lon0 + dLon, 0);
    const double centre = fDistanceCalc.calculateDistanceBetweenCoordinates(
        location.coordinate.latitude, location.coordinate.longitude, lat0 + dLat / 2, lon0 + dLon / 2, 0);
    const double d = centre - r - diagonal / 2;
    TILE_DEBUG("TileFile, doesLocationIntersectWithTile, distance, %{public}.1lf, deltas, %{public}.1lf, "
               "%{public}.1lf",
               d, centre, diagonal);
    return d <= 0;
}

// ---- Tile ids ----

void QJTileFileUtility::initTileIdWithLatitudeAndLongitude(TileId& id, double latitude, double longitude,
                                                           double deltaLatitude, double deltaLongitude,
                                                           sec_key_t key) {
    id.skey = key;
    // Degrees become steps of 1/10000 counted from latitude -90 and longitude -180, so coordinates
    // on the globe give indexes of zero or more.
    const double yIndex = (latitude + 90) * 10000, xIndex = (longitude + 180) * 10000;
    // A conversion of NaN or of a value beyond int32 to an integer is undefined: such a coordinate names
    // no tile.
    auto fits = [](double v) { return std::isfinite(v) && v > -2147483648.0 && v < 2147483647.0; };
    if (!fits(yIndex) || !fits(xIndex) || !fits(deltaLatitude * 10000) || !fits(deltaLongitude * 10000)) {
        TILE_ERROR(
            "TileFile, initTileIdWithLatitudeAndLongitude, no tile for, %{private}lf, %{private}lf, #CloneMe",
            latitude, longitude);
        id.tileY = id.tileX = -1;
        return;
    }
    int32_t sizeY = int32_t(deltaLatitude * 10000), sizeX = int32_t(deltaLongitude * 10000);
    // A tile size below 0.0001 degrees truncates to 0 and would divide by zero below. If either
    // size is unusable, both fall back to one degree.
    if (sizeY <= 0 || sizeX <= 0) {
        TILE_ERROR("TileFile, Delta lat/lon zero, %{public}d, %{public}d, #CloneMe", sizeY, sizeX);
        sizeY = sizeX = 10000;
    }
    // Integer division drops the remainder, which rounds down to the tile's south-west corner.
    // Latitude 37.33 with 0.5 degree tiles gives 1273300 / 5000 = 254, times 5000 = 1270000, which
    // is 37.0 degrees; longitude -122.03 gives 575000, which is -122.5.
    id.tileY = int32_t(yIndex) / sizeY * sizeY;
    id.tileX = int32_t(xIndex) / sizeX * sizeX;
}
