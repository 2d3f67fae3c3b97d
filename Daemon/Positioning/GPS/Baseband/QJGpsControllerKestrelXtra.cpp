// The predicted-orbit file (XTRA): downloaded periodically into the daemon cache, pulled forward when it
// is missing, empty or older than 3 days, and pushed to the engine unless it is older than 7 days.
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/FileDownload/QJFileUpdate.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsControllerKestrel.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"
#include "Daemon/Positioning/GPS/Baseband/QJParseXtra.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManagerProtocol.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <optional>

namespace {

// Plain function for the updater's callback interface. The context must be the controller that
// setUpXtraUpdater passed along with it.
void xtraUpdated(QJFileUpdate* update, QJFileUpdate::UpdateStatus status, void* context) {
    static_cast<QJGpsControllerKestrel*>(context)->onXtraFileUpdated(update, int(status));
}

} // namespace

// Takes the file name from the end of the URL and places the file in the store directory: a URL
// ending in /xtra/orbits.bin and the directory /cache give /cache/orbits.bin. An empty URL leaves
// path and updater unset.
void QJGpsControllerKestrel::setUpXtraUpdater() {
    if (fXtraUrl.empty())
        return;
    const size_t slash = fXtraUrl.rfind('/');
    // No slash, or nothing after the last one, gives no file name. Reading is then disabled too,
    // so feedAssistanceEphemeris pushes nothing.
    if (slash == std::string::npos || slash + 1 == fXtraUrl.size()) {
        GPS_LOG_FAULT("Unable to parse xtra file from url %{public}s", fXtraUrl.c_str());
        fXtraReadingDisabled = true;
        return;
    }
    std::string directory = QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault);
    if (!directory.empty() && directory.back() != '/')
        directory += '/';
    fXtraFilePath = directory + fXtraUrl.substr(slash + 1);
    // An isolated universe keeps the path, so an existing file can still be read, but gets no
    // downloader.
    if (universe()->isIsolated())
        return;
    fXtraFileUpdate = std::make_unique<QJFileUpdate>(universe(), &xtraUpdated, this);
    if (!fXtraFileUpdate->setUpdateSource(fXtraUrl, fXtraFilePath, 60.0) ||
        !fXtraFileUpdate->setUpdateRate(kXtraRefreshAge, 43200.0))
        GPS_LOG_FAULT("could not setup Xtra updater");
    setupXtraFileDownload(false);
    GPS_LOG("%s,%s,%s", fXtraUrl.c_str(), fXtraUrl.substr(slash + 1).c_str(), fXtraFilePath.c_str());
}

// Describes a file without failing: a missing path returns the default state. With noFollow,
// anything that is not a regular file is marked as a link and does not count as existing.
QJGpsControllerKestrel::AssistanceFileState
QJGpsControllerKestrel::assistanceFileState(const std::string& path, bool noFollow) {
    AssistanceFileState state;
    struct stat st {};
    if (path.empty() || (noFollow ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) != 0)
        return state;
    if (noFollow && !S_ISREG(st.st_mode)) {
        state.link = true;
        return state;
    }
    state.exists = true;
    state.size = (long long)st.st_size;
    // Moved from the 1970 epoch to that of PVAbsoluteTimeGetCurrent, so ages are a plain
    // subtraction.
    state.modified =
        double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) * 1e-9 - kPVAbsoluteTimeIntervalSince1970;
    return state;
}

// Answers when to download next: now if forced, missing, empty or stale, otherwise when the file
// reaches its refresh age. With an age of 3 days (259200 s), a file modified at 1000000 and
// checked at 1100000 is due at 1259200.
double QJGpsControllerKestrel::assistanceFileDeadline(const std::string& path, double now, bool force,
                                                      double refreshAge, const char* tag, bool noFollow) {
    if (force) {
        GPS_LOG_DEBUG("%{public}s file force download now", tag);
        return now;
    }
    const AssistanceFileState file = assistanceFileState(path, noFollow);
    if (!file.exists) {
        GPS_LOG_DEBUG("%{public}s file not yet created", tag);
        return now;
    }
    if (file.size == 0) {
        GPS_LOG_DEBUG("%{public}s file,%s,sizeBytes,0,download anew", tag, path.c_str());
        return now;
    }
    // The absolute difference also makes a file stale when its time lies further in the future
    // than the refresh age, as after a clock change.
    if (file.modified && std::fabs(now - *file.modified) <= refreshAge)
        return *file.modified + refreshAge;
    GPS_LOG_DEBUG("%{public}s file not yet created, or expired %s", tag, path.c_str());
    return now;
}

double QJGpsControllerKestrel::xtraDownloadDeadline(const std::string& path, double now, bool force) {
    return assistanceFileDeadline(path, now, force, kXtraRefreshAge, "XTRA");
}

void QJGpsControllerKestrel::setupXtraFileDownload(bool force) {
    if (fDisablePredictedOrbitsDownload)
        return;
    const double deadline = xtraDownloadDeadline(fXtraFilePath, PVAbsoluteTimeGetCurrent(), force);
    if (fXtraFileUpdate)
        fXtraFileUpdate->setDownloadDeadline(deadline);
}

// Runs after a download attempt and acts only on a new file. The engine is fed before clients hear
// of the file.
void QJGpsControllerKestrel::onXtraFileUpdated(QJFileUpdate*, int status) {
    if (status != QJFileUpdate::kUpdateStatusFileUpdated)
        return;
    if (!QJCommonSetFileProtectionClass(fXtraFilePath.c_str(), kAssistanceFileProtectionClass))
        GPS_LOG_FAULT("cannot set protection class for assistance file,%{public}s", fXtraFilePath.c_str());
    // The updater's word is not enough: the file is looked at again and must be non-empty and
    // fresh before anything uses it.
    const AssistanceFileState file = assistanceFileState(fXtraFilePath);
    if (file.exists && file.size > 0 && file.modified &&
        std::fabs(PVAbsoluteTimeGetCurrent() - *file.modified) <= kXtraRefreshAge) {
        QJCommonSetCurrentTime(QJDaemonStats::instance(), "Eph-update");
        setAssistanceEphemeris();
        onNewXtraFile();
    } else {
        GPS_LOG(
            "#Warning XTRA file not created, or 0 bytes, or file creation time not there after download?");
    }
}

// Feeds the engine only while its client runs; otherwise the file just stays in the cache.
void QJGpsControllerKestrel::setAssistanceEphemeris() {
    MutexLock lock(mutex());
    GPS_LOG_DEBUG("Xtra download callback");
    if (pdsClientRunning())
        feedAssistanceEphemeris();
}

void QJGpsControllerKestrel::feedAssistanceEphemeris() {
    const AssistanceFileState file = assistanceFileState(fXtraFilePath);
    // fForceXtra lifts the age limit but not the need for a modification time, so a missing file
    // is not pushed even when forced.
    if (!file.modified ||
        (!fForceXtra && std::fabs(PVAbsoluteTimeGetCurrent() - *file.modified) > kXtraMaxAge)) {
        GPS_LOG("#Warning Xtra file not yet created, or expired %s", fXtraFilePath.c_str());
    } else if (fXtraReadingDisabled) {
        GPS_LOG_DEBUG("Not pushing Xtra.");
    } else {
        GPS_LOG_DEBUG("Pushing Xtra to Zephyr %s", fXtraFilePath.c_str());
        if (fQmiPdsManager)
            fQmiPdsManager->pushDownloadedXtra(fXtraFilePath, true);
    }
    // The header's time is read whether or not the file was pushed: time pulses are checked against it.
    if (fXtraFilePath.empty() || !assistanceFileState(fXtraFilePath).exists)
        return;
    std::ifstream in(fXtraFilePath, std::ios::binary);
    fXtraHeaderGpsNs = QJParseXtra::getXtraHeaderGpsNs(in);
    GPS_LOG("GPSTT,fXtraHeaderGpsNs,%{public}llu", static_cast<unsigned long long>(fXtraHeaderGpsNs));
}
