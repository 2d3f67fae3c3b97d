/*
 * Ties one assistance file on disk to one QJFileUpdate and passes usable copies to the owner's
 * callback. The constructor configures the updater and, if that succeeds, runs setupDownload,
 * which inspects the stored copy, may hand it over and then sets the download deadline. Later the
 * updater reports through fileUpdated to onFileUpdated, which inspects the file again before
 * handing it over. The callback can therefore run inside the constructor, before the owner holds a
 * pointer to the new object.
 */
#include "Daemon/Positioning/GPS/AssistanceFiles/QJGnssAssistanceFileDownloader.h"

#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"

#include <sys/stat.h>

#include <cmath>

namespace {

// The context is the this pointer given to the updater in the constructor, so the object has to
// stay at one address while the updater lives.
void fileUpdated(QJFileUpdate*, QJFileUpdate::UpdateStatus status, void* context) {
    static_cast<QJGnssAssistanceFileDownloader*>(context)->onFileUpdated(status);
}

struct FileState {
    bool exists = false;
    long long size = 0;
    bool hasTime = false;
    double modified = 0.0; // absolute time
};

// Any stat failure, not just a missing file, yields exists = false, and setupDownload then makes
// the download due at once. stat follows links, so size and time are those of the target.
FileState fileState(const std::string& path) {
    FileState state;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return state;
    state.exists = true;
    state.size = (long long)st.st_size;
    state.hasTime = true;
    // stat counts from 1970; subtracting the offset puts the time on the scale of
    // PVAbsoluteTimeGetCurrent, so setupDownload can compare the two directly.
    state.modified =
        double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) * 1e-9 - kPVAbsoluteTimeIntervalSince1970;
    return state;
}

} // namespace

QJGnssAssistanceFileDownloader::QJGnssAssistanceFileDownloader(std::shared_ptr<QJIntersiloUniverse> universe,
                                                               std::shared_ptr<QJGnssAssistanceFile> file,
                                                               double cellInterval, double wifiInterval,
                                                               FileUpdatedCallbackType callback,
                                                               QJFileUpdateLinks links, FileCheck check)
    : fCellInterval(cellInterval), fWifiInterval(wifiInterval), fUniverse(std::move(universe)),
      fAssistanceFile(std::move(file)), fFileUpdatedCallback(std::move(callback)), fCheck(std::move(check)) {
    PV_ASSERT(fAssistanceFile != nullptr);
    fFileUpdate = std::make_unique<QJFileUpdate>(fUniverse, &fileUpdated, this, std::move(links));
    GPS_LOG_DEBUG("GNSS_FILE: file,%{private}s,from,%{private}s,cellInterval,%lf,wifiInterval,%lf",
                  fAssistanceFile->destination().c_str(), fAssistanceFile->source().c_str(), fCellInterval,
                  fWifiInterval);
    fFileUpdate->setDownloadViaCompanion(true);
    // The && stops at the first refusal: if the source is not taken, the rate is not set. Without
    // both, no deadline is set and a copy already on disk is not handed over.
    fConfigured = fFileUpdate->setUpdateSource(fAssistanceFile->source(), fAssistanceFile->destination(),
                                               kDownloadTimeout) &&
                  fFileUpdate->setUpdateRate(fCellInterval, fWifiInterval);
    if (fConfigured)
        setupDownload(false);
    else
        GPS_LOG_FAULT("GNSS_FILE: could not setup assistance file updater");
}

// fFileUpdate is declared after the callback, the check and the file, so it is destroyed before
// them and cannot outlive what its reports use.
QJGnssAssistanceFileDownloader::~QJGnssAssistanceFileDownloader() = default;

// Can be called again at any time to recompute the deadline. With force the stored copy is neither
// inspected nor handed over, and the deadline is now.
void QJGnssAssistanceFileDownloader::setupDownload(bool force) {
    PV_ASSERT(fAssistanceFile != nullptr);
    const std::string& path = fAssistanceFile->destination();
    if (path.empty()) {
        GPS_LOG_FAULT("dstFileName.empty()");
        return;
    }
    // Read once, so the file's age and the deadline are measured from the same instant.
    const double now = PVAbsoluteTimeGetCurrent();
    double deadline = now;
    if (force) {
        GPS_LOG_DEBUG("GNSS_FILE: force file download");
    } else {
        const FileState file = fileState(path);
        if (!file.exists) {
            GPS_LOG_DEBUG("GNSS_FILE: file not yet created");
        } else if (file.size == 0) {
            // Here, as for a missing or damaged file, the deadline stays at now and the callback
            // is not run.
            GPS_LOG_DEBUG("GNSS_FILE: file,%{private}s,sizeBytes,0,download anew", path.c_str());
        } else if (fCheck && !fCheck(path)) {
            GPS_LOG("#Warning GNSS_FILE: file,%{private}s,sizeBytes,%lld,damaged,download anew", path.c_str(),
                    file.size);
        } else {
            double next = now;
            // The absolute value also expires a file dated far in the future, which would
            // otherwise push the next download out by as much. With an interval of 3600 s, a file
            // 600 s old gives next = now + 3000, and one 4000 s old leaves next = now.
            if (!file.hasTime || std::fabs(now - file.modified) > fCellInterval) {
                GPS_LOG_DEBUG("GNSS_FILE: file not yet created, or expired %{private}s", path.c_str());
            } else {
                next = file.modified + fCellInterval;
                GPS_LOG_DEBUG("GNSS_FILE: file attempt to download at %.2f (%.2f seconds away)", next,
                              next - now);
            }
            deadline = next;
            if (fFileUpdatedCallback) {
                // The copy on disk is handed over at once; the owner judges an old one.
                fFileUpdatedCallback(fAssistanceFile);
                // Applies to an expired copy too, which is then due at now + 5 rather than now.
                // The 3000 s case becomes now + 3005. Without a callback there is no delay.
                deadline = next + kCallbackDelay;
            }
        }
    }
    fFileUpdate->setDownloadDeadline(deadline);
}

void QJGnssAssistanceFileDownloader::onFileUpdated(QJFileUpdate::UpdateStatus status) {
    // Names the handler to the profiling hook, checks the silo and, with the notifier's debug lines on,
    // traces the status in an activity of its own.
    const QJNotificationEntry entry("QJGnssAssistanceFileDownloader::onFileUpdated", *fUniverse->silo(), this);
    // No branch moves the deadline or calls setupDownload; a failed or damaged download is only
    // logged here.
    switch (status) {
    case QJFileUpdate::kUpdateStatusDownloadStarted:
        GPS_LOG_DEBUG("GNSS_FILE: file download started");
        break;
    case QJFileUpdate::kUpdateStatusFileUpdated: {
        // The status alone does not show that a non-empty file is in place, so the disk is looked
        // at again.
        const FileState file = fileState(fAssistanceFile->destination());
        // The check runs on a non-empty file only. Without a check, such a file falls through to
        // the next branch and is handed over.
        if (file.exists && file.size > 0 && fCheck && !fCheck(fAssistanceFile->destination())) {
            GPS_LOG_FAULT("GNSS_FILE: downloaded file damaged, not handed over");
        } else if (file.exists && file.size > 0) {
            if (fFileUpdatedCallback)
                fFileUpdatedCallback(fAssistanceFile);
        } else {
            GPS_LOG_FAULT("GNSS_FILE: file not created, or 0 bytes!");
        }
        break;
    }
    case QJFileUpdate::kUpdateStatusFailed:
        GPS_LOG("#Warning GNSSS_FILE: file download failed");
        break;
    default:
        GPS_LOG("#Warning GNSS_FILE: unhandled status, %u", unsigned(status));
        break;
    }
}
