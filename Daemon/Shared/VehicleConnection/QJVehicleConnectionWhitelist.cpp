// Which hands-free list the notifier uses, and how a newer one arrives: at start the newer of the built-in
// copy and the copy cached from an earlier download; afterwards a small version file, fetched weekly,
// announces the newest list, and a newer one is fetched (gzip-compressed), decompressed, checked by loading
// it and, only when it is newer than the list in use, made the cached copy.
//
// The downloads are outside input: decompression is capped at the size a list may have, every file is
// written 0600 without following a link, and the cached copy is replaced by a rename, never rewritten.
#include "Daemon/Shared/VehicleConnection/QJVehicleConnectionNotifier.h"

#include "Daemon/Core/FileDownload/QJFileUpdate.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Time/PVTime.h"

#include <cerrno>
#include <sys/stat.h>

namespace {

constexpr const char* kWhitelistFileName = "bluetooth-autodock-whitelist.plist";
constexpr const char* kWhitelistVersionFileName = "bluetooth-autodock-whitelist-version.plist";
constexpr const char* kDownloadPrefix = "Download_";
constexpr const char* kCompressedSuffix = ".gz";

// A store file's path; "" when the store directory is unknown (never a path relative to wherever the
// daemon runs).
std::string storePath(const std::string& name) {
    const std::string directory = QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault);
    return directory.empty() ? std::string() : directory + name;
}

std::string compressedDownloadPath() {
    const std::string path = QJVehicleConnectionNotifier::getHandsfreeWhitelistDownloadPath();
    return path.empty() ? path : path + kCompressedSuffix;
}

// Only a regular file is taken as a download: whatever else lies at the path is not ours.
bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

std::string QJVehicleConnectionNotifier::getBuiltInHandsfreeWhitelistPath() {
    return PVResources::path(std::string("VehicleConnection/") + kWhitelistFileName);
}

std::string QJVehicleConnectionNotifier::getCachedHandsfreeWhitelistPath() {
    return storePath(kWhitelistFileName);
}

std::string QJVehicleConnectionNotifier::getHandsfreeWhitelistVersionPath() {
    return storePath(kWhitelistVersionFileName);
}

std::string QJVehicleConnectionNotifier::getHandsfreeWhitelistDownloadPath() {
    return storePath(std::string(kDownloadPrefix) + kWhitelistFileName);
}

void QJVehicleConnectionNotifier::readWhitelistSettings() {
    auto settings = QJDaemonSettings::instance();
    settings->getExact("HandsfreeWhitelistDownloadUrl", fWhitelistUrl);
    settings->getExact("HandsfreeWhitelistVersionDownloadUrl", fWhitelistVersionUrl);
    settings->getExact("HandsfreeWhitelistDownloadInterval", fWhitelistDownloadInterval);
    settings->getExact("HandsfreeWhitelistVersionDownloadInterval", fWhitelistVersionDownloadInterval);
    QJ_LEGACY_DEFAULT("HandsfreeWhitelistDownloadUrl,%s,HandsfreeWhitelistVersionDownloadUrl,%s,"
                      "HandsfreeWhitelistDownloadInterval,%lf,HandsfreeWhitelistVersionDownloadInterval,%lf",
                      fWhitelistUrl.c_str(), fWhitelistVersionUrl.c_str(), fWhitelistDownloadInterval,
                      fWhitelistVersionDownloadInterval);
}

// Errors, not faults: a download that cannot be set up or a list that does not inflate is the network's or
// the server's, not a broken invariant of the daemon.
#define WHITELIST_ERROR(format, ...)                                                                         \
    QJ_COMMON_LOG(QJCommonLogGenericHandle(), kPVLogTypeError, 0, format __VA_OPT__(, ) __VA_ARGS__)

void QJVehicleConnectionNotifier::setUpWhitelistDownloads() {
    PV_ASSERT(mutex().__assertOwned());
    // The version file is fetched for the life of the process.
    const std::string versionPath = getHandsfreeWhitelistVersionPath();
    if (versionPath.empty() ||
        !fWhitelistVersionUpdate->setUpdateSource(fWhitelistVersionUrl, versionPath,
                                                  kWhitelistDownloadTimeout) ||
        !fWhitelistVersionUpdate->setUpdateRate(fWhitelistVersionDownloadInterval,
                                                fWhitelistVersionDownloadInterval))
        WHITELIST_ERROR(
            "could not setup handsfree whitelist version file download from,%{public}s,to,%{public}s",
            fWhitelistVersionUrl.c_str(), versionPath.c_str());
    // The list only once a newer version is announced: no rate yet.
    const std::string listPath = compressedDownloadPath();
    if (listPath.empty() ||
        !fWhitelistUpdate->setUpdateSource(fWhitelistUrl, listPath, kWhitelistDownloadTimeout))
        WHITELIST_ERROR("could not setup handsfree whitelist file download from,%{public}s,to,%{public}s",
                        fWhitelistUrl.c_str(), listPath.c_str());
}

void QJVehicleConnectionNotifier::loadHandsfreeWhitelist() {
    PV_ASSERT(mutex().__assertOwned());
    QJBTHandsfreeWhitelist builtIn;
    builtIn.load(getBuiltInHandsfreeWhitelistPath());
    QJBTHandsfreeWhitelist cached;
    const std::string cachedPath = getCachedHandsfreeWhitelistPath();
    if (!cachedPath.empty())
        cached.load(cachedPath);
    if (builtIn.version() < cached.version()) {
        fWhitelist = cached;
        QJ_LEGACY_DEFAULT("Use cached handsfree whitelist, version = %d", fWhitelist.version());
    } else {
        fWhitelist = builtIn;
        QJ_LEGACY_DEFAULT("Use framework's handsfree whitelist, version = %d", fWhitelist.version());
    }
    loadPromptedAddresses();
    if (fWhitelist.version() > 0)
        refreshHandsfreeConnectionStatus();
}

QJVehicleConnectionNotifier::WhitelistLoad
QJVehicleConnectionNotifier::loadDownloadedWhitelist(const std::string& path) {
    PV_ASSERT(mutex().__assertOwned());
    QJBTHandsfreeWhitelist loaded;
    if (!loaded.load(path))
        return WhitelistLoad::kNotLoaded;
    if (fWhitelist.version() >= loaded.version())
        return WhitelistLoad::kNotNewer;
    QJ_LEGACY_DEFAULT("Use cache handsfree whitelist, old version = %d, new version = %d",
                      fWhitelist.version(), loaded.version());
    fWhitelist = loaded;
    // The new list judges the connected units afresh.
    refreshHandsfreeConnectionStatus();
    return WhitelistLoad::kReplaced;
}

bool QJVehicleConnectionNotifier::loadHandsfreeWhitelist(const std::string& path) {
    MutexLock lock(mutex());
    return loadDownloadedWhitelist(path) == WhitelistLoad::kReplaced;
}

void QJVehicleConnectionNotifier::shutdown() {
    MutexLock lock(mutex());
    for (QJFileUpdate* update : {fWhitelistVersionUpdate.get(), fWhitelistUpdate.get()})
        if (update)
            update->cancelUpdate();
    QJVehicleConnectionNotifier_Type::Notifier::shutdown();
}

void QJVehicleConnectionNotifier::onBluetoothWhitelistFileUpdated(QJFileUpdate* update, int32_t status) {
    MutexLock lock(mutex());
    const std::string destination = update ? update->getDownloadDestination() : std::string();
    QJ_LEGACY_DEFAULT("Handsfree whitelist,%s,update,%d", destination.c_str(), status);
    if (isShutdown() || status != QJFileUpdate::kUpdateStatusFileUpdated || destination.empty())
        return;
    if (update == fWhitelistVersionUpdate.get())
        onWhitelistVersionDownloaded(destination);
    else if (update == fWhitelistUpdate.get())
        onWhitelistDownloaded(destination);
}

void QJVehicleConnectionNotifier::onWhitelistVersionDownloaded(const std::string& path) {
    bool exists = true;
    int32_t announced = 0;
    if (!QJBTHandsfreeWhitelist::announcedVersion(QJBTHandsfreeWhitelist::readDictionaryFile(path, exists),
                                                  announced)) {
        QJ_LEGACY_DEFAULT("#Warning Handsfree whitelist version file %s has no version", path.c_str());
        return;
    }
    QJ_LEGACY_DEFAULT("Handsfree whitelist current version,%d,new version,%d", fWhitelist.version(),
                      announced);
    if (fWhitelist.version() >= announced)
        return;
    QJ_LEGACY_DEFAULT("Scheduling downloading handsfree whitelist");
    fWhitelistUpdate->setUpdateRate(fWhitelistDownloadInterval, fWhitelistDownloadInterval);
}

void QJVehicleConnectionNotifier::onWhitelistDownloaded(const std::string& compressedPath) {
    const std::string downloadPath = getHandsfreeWhitelistDownloadPath();
    QJ_LEGACY_DEFAULT("Uncompressing handsfree white list file %s", compressedPath.c_str());
    // Made afresh (0600), never written through whatever was left at the path (a link is removed, even
    // one that leads nowhere).
    QJCommonDeleteFile(downloadPath.c_str());
    // A list larger than a list may be is refused before it fills the disk.
    if (!isRegularFile(compressedPath) ||
        !QJCommonGzipDecompressFile(compressedPath.c_str(), downloadPath.c_str(),
                                    QJBTHandsfreeWhitelist::kMaxFileBytes)) {
        WHITELIST_ERROR("Failed to decompress handsfree whitelist file %{public}s", compressedPath.c_str());
        QJCommonDeleteFile(downloadPath.c_str());
        return; // the periodic download goes on
    }
    QJCommonDeleteFile(compressedPath.c_str());

    switch (loadDownloadedWhitelist(downloadPath)) {
    case WhitelistLoad::kReplaced: {
        // Atomic: the cached copy is either the old list or the new one, and a link at its path is
        // replaced, not followed.
        const std::string cachedPath = getCachedHandsfreeWhitelistPath();
        if (!QJCommonRenameFile(downloadPath.c_str(), cachedPath.c_str())) {
            QJ_LEGACY_FAULT(
                "could not keep handsfree whitelist file %{public}s as %{public}s, errno %{public}d",
                downloadPath.c_str(), cachedPath.c_str(), errno);
            QJCommonDeleteFile(downloadPath.c_str());
        }
        fWhitelistUpdate->cancelUpdate();
        break;
    }
    case WhitelistLoad::kNotNewer:
        // An older or equal list never replaces the cached copy (which may be the newer one); fetching it
        // again would only bring the same list, so the downloads wait for the next announcement.
        QJ_LEGACY_DEFAULT("Downloaded handsfree whitelist is not newer than version %d in use, not kept",
                          fWhitelist.version());
        QJCommonDeleteFile(downloadPath.c_str());
        fWhitelistUpdate->cancelUpdate();
        // As after a list taken: the connected units are judged again, by the list in use.
        refreshHandsfreeConnectionStatus();
        break;
    case WhitelistLoad::kNotLoaded:
        QJCommonDeleteFile(downloadPath.c_str());
        QJ_LEGACY_DEFAULT(
            "Downloaded handsfree whitelist file appeared to be corrupt, schedule another download");
        // With the download gone the update would fetch again at once, and again: the next try waits a
        // period, as after any download.
        fWhitelistUpdate->setRetryNotBefore(PVAbsoluteTimeGetCurrent() + fWhitelistDownloadInterval);
        fWhitelistUpdate->setUpdateRate(fWhitelistDownloadInterval, fWhitelistDownloadInterval);
        break;
    }
}
#undef WHITELIST_ERROR
