#include "Daemon/Core/FileDownload/QJFileUpdate.h"

#include "Daemon/Core/FileDownload/QJFileDownload.h"
#include "Daemon/Core/FileDownload/QJNetworkLog.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"

#include <cmath>
#include <unistd.h>

namespace {

constexpr double kDefaultDownloadTimeout = 30.0;
constexpr double kBackoffBase = 10.0;
constexpr int kBackoffMaximumExponent = 4;

std::shared_ptr<QJDispatchSilo> dispatchSiloOf(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    auto silo = std::dynamic_pointer_cast<QJDispatchSilo>(universe->silo());
    PV_ASSERT(silo != nullptr);
    return silo;
}

} // namespace

// The "QJFU" lines: the unified log and, at the given level, the legacy log.
#define QJFU_LOG(type, level, format, ...)                                                                   \
    QJ_COMMON_LOG(QJNetworkLog(), type, level, format __VA_OPT__(, ) __VA_ARGS__)
#define QJFU_FAULT(format, ...) QJFU_LOG(kPVLogTypeFault, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define QJFU_ERROR(format, ...) QJFU_LOG(kPVLogTypeError, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define QJFU_DEFAULT(format, ...) QJFU_LOG(kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define QJFU_INFO(format, ...) QJFU_LOG(kPVLogTypeInfo, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define QJFU_DEBUG(format, ...) QJFU_LOG(kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)

QJFileUpdate::QJFileUpdate(std::shared_ptr<QJIntersiloUniverse> universe, OnUpdated callback, void* context)
    : QJFileUpdate(std::move(universe), callback, context, QJFileUpdateLinks::shared()) {}

QJFileUpdate::QJFileUpdate(std::shared_ptr<QJIntersiloUniverse> universe, OnUpdated callback, void* context,
                           QJFileUpdateLinks links)
    : fMutex("QJFileUpdate", true, true), fUniverse(std::move(universe)), fSilo(dispatchSiloOf(fUniverse)),
      fCallback(callback), fContext(context), fLinks(std::move(links)), fTimerFireTime(kQJTimerNever) {
    fDownloader = std::make_unique<QJFileDownload>(fSilo, &QJFileUpdate::downloadedTrampoline, this);
    fTimer = fSilo->newTimer();
    fTimer->setHandler([this] { onTimer(); });
    fStatusClient = fLinks.makeStatusClient(&QJFileUpdate::statusTrampoline, this, fUniverse);
    fCompanionClient =
        QJCompanionNotifier_Type::Client::create(&QJFileUpdate::companionTrampoline, this, fUniverse);
    fCompanionClient->registerForNotification(
        QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate);
    fCompanionRegistered = true;
    QJFU_DEBUG("QJFU,registered for kNotificationCompanionConnectionUpdate");
}

QJFileUpdate::~QJFileUpdate() {
    cancelUpdate();
    MutexLock lock(fMutex);
    fDropManager.dropCallbacks();
    fTimer->invalidate();
    fTimer.reset();
    fStatusClient.reset();
    fCompanionClient.reset();
    fDownloader.reset();
}

bool QJFileUpdate::setUpdateSource(const std::string& url, const std::string& destination, double timeout) {
    MutexLock lock(fMutex);
    if (fDownloading) {
        QJFU_FAULT("QJFU,%{public}s downloading in progress, cannot change update settings", fURL.c_str());
        return false;
    }
    fURL = url;
    fDestination = destination;
    if (!(timeout > 0)) {
        QJFU_ERROR("QJFU,%{public}s download timeout must be greater than 0. Forcing to 30 seconds.",
                   url.c_str());
        timeout = kDefaultDownloadTimeout;
    }
    fDownloadTimeout = timeout;
    fCacheKey = "FileUpdate." + url;
    fTemporaryPath = destination + ".temp";
    if (!QJCommonMakeDirectories(destination.c_str(), getuid(), getgid()))
        QJFU_FAULT("QJFU,could not create path %{public}s", destination.c_str());
    return true;
}

bool QJFileUpdate::setUpdateRate(double rate, double wifiRate) {
    const int32_t reachability = askReachability();
    MutexLock lock(fMutex);
    fUpdateRate = rate;
    fWifiUpdateRate = wifiRate;
    if (rate > 0 && rate < wifiRate) {
        QJFU_DEFAULT(
            "#Warning,QJFU, update rate %.3fs is shorter than WiFi update rate %.3fs - overriding WiFi "
            "update rate",
            rate, wifiRate);
        fWifiUpdateRate = rate;
    }
    QJFU_INFO("QJFU,file %s update rate set to %.3fs, %.3fs", fURL.c_str(), fUpdateRate, fWifiUpdateRate);
    fStatusClient->registerForNotification(QJFileUpdateLinks::kNotificationReachability);
    // A restart after cancelUpdate listens to the paired phone again, so its state does not go stale.
    if (!fCompanionRegistered) {
        fCompanionClient->registerForNotification(
            QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate);
        fCompanionRegistered = true;
    }
    scheduleDownload(reachability);
    return true;
}

void QJFileUpdate::setDownloadDeadline(double time) {
    MutexLock lock(fMutex);
    if (!checkForDownloadTimeout())
        return;
    fDeadline = time;
    setTimerFireTime(std::min(fTimerFireTime, time));
}

void QJFileUpdate::cancelUpdate() {
    MutexLock lock(fMutex);
    fStatusClient->unregisterForNotification(QJFileUpdateLinks::kNotificationReachability);
    fCompanionClient->unregisterForNotification(
        QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate);
    fCompanionRegistered = false;
    QJFU_DEBUG("QJFU,unregistered for kNotificationCompanionConnectionUpdate for %s", fURL.c_str());
    if (fDownloading) {
        QJFU_INFO("QJFU,stopping download of %s", fURL.c_str());
        fDownloader->cancelDownload();
        fDownloading = false;
    }
    fUpdateRate = -1;
    fWifiUpdateRate = -1;
    fDeadline = -1;
    setTimerFireTime(kQJTimerNever);
}

void QJFileUpdate::setRetryNotBefore(double time) {
    MutexLock lock(fMutex);
    if (time > fRetryNotBefore)
        fRetryNotBefore = time;
}

std::string QJFileUpdate::getDownloadSource() const {
    MutexLock lock(fMutex);
    return fURL;
}

std::string QJFileUpdate::getDownloadDestination() const {
    MutexLock lock(fMutex);
    return fDestination;
}

std::string QJFileUpdate::cacheKey() const {
    MutexLock lock(fMutex);
    return fCacheKey;
}

std::string QJFileUpdate::temporaryPath() const {
    MutexLock lock(fMutex);
    return fTemporaryPath;
}

double QJFileUpdate::downloadTimeout() const {
    MutexLock lock(fMutex);
    return fDownloadTimeout;
}

double QJFileUpdate::updateRate() const {
    MutexLock lock(fMutex);
    return fUpdateRate;
}

double QJFileUpdate::wifiUpdateRate() const {
    MutexLock lock(fMutex);
    return fWifiUpdateRate;
}

double QJFileUpdate::deadline() const {
    MutexLock lock(fMutex);
    return fDeadline;
}

double QJFileUpdate::retryNotBefore() const {
    MutexLock lock(fMutex);
    return fRetryNotBefore;
}

int32_t QJFileUpdate::retryCount() const {
    MutexLock lock(fMutex);
    return fRetryCount;
}

bool QJFileUpdate::isDownloading() const {
    MutexLock lock(fMutex);
    return fDownloading;
}

double QJFileUpdate::nextFireTime() const {
    MutexLock lock(fMutex);
    return fTimerFireTime;
}

bool QJFileUpdate::getLastDownloadTime(double& time) const {
    MutexLock lock(fMutex);
    if (fDestination.empty() || !QJCommonFileExists(fDestination.c_str()))
        return false;
    return QJDaemonCache::instance()->get(fCacheKey.c_str(), time);
}

bool QJFileUpdate::isLockedByCurrentThread() const {
    return fMutex.__assertOwned();
}

void QJFileUpdate::statusTrampoline(int, const int32_t& notification, const int32_t& reachability,
                                    void* context) {
    auto* self = static_cast<QJFileUpdate*>(context);
    const QJNotificationEntry entry("QJFileUpdate::onStatusNotification", *self->fSilo, self);
    self->onStatusNotification(notification, reachability);
}

void QJFileUpdate::companionTrampoline(int, const QJCompanionNotifier_Type::Notification& notification,
                                       const QJCompanionNotifier_Type::NotificationData& data,
                                       void* context) {
    auto* self = static_cast<QJFileUpdate*>(context);
    const QJNotificationEntry entry("QJFileUpdate::onCompanionNotification", *self->fSilo, self);
    self->onCompanionNotification(notification, data);
}

void QJFileUpdate::downloadedTrampoline(QJFileDownload*, bool success, void* context) {
    auto* self = static_cast<QJFileUpdate*>(context);
    const QJNotificationEntry entry("QJFileUpdate::onDownloaded", *self->fSilo, self);
    self->onDownloaded(success);
}

void QJFileUpdate::onStatusNotification(int32_t notification, int32_t reachability) {
    if (notification != QJFileUpdateLinks::kNotificationReachability ||
        reachability == QJFileUpdateLinks::kReachabilityUnavailable)
        return;
    const int32_t current = askReachability();
    MutexLock lock(fMutex);
    scheduleDownload(current);
}

void QJFileUpdate::onCompanionNotification(int32_t notification,
                                           const QJCompanionNotifier_Type::NotificationData& data) {
    QJFU_DEBUG("QJFU,onCompanionNotification, notification, %d", notification);
    if (notification != QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate || !fLinks.isWatch())
        return;
    const bool nearby = data.connected != 0;
    {
        MutexLock lock(fMutex);
        fCompanionNearby = nearby;
        QJFU_DEBUG("QJFU,fCompanionIsNearby,%d,fDownloadDst,%s", int(nearby), fDestination.c_str());
    }
    if (!nearby)
        return;
    const int32_t reachability = askReachability();
    MutexLock lock(fMutex);
    scheduleDownload(reachability);
}

void QJFileUpdate::onTimer() {
    QJCallbackProfilerSetName("QJFileUpdate::onTimer");
    // The phone carries the download when it may and is near; otherwise own reachability decides.
    const bool viaCompanion = fLinks.isWatch() && fDownloadViaCompanion && fCompanionNearby;
    const int32_t reachability = viaCompanion ? QJFileUpdateLinks::kReachabilityAvailable : askReachability();
    UpdateStatus status;
    {
        MutexLock lock(fMutex);
        fTimerFireTime = kQJTimerNever;
        if (reachability == QJFileUpdateLinks::kReachabilityUnavailable) {
            QJFU_INFO("QJFU,data reachability is not available - not downloading %s", fURL.c_str());
            return;
        }
        if (fDownloader->startDownload(fURL, fTemporaryPath, fDownloadTimeout)) {
            QJFU_DEBUG("QJFU,downloading from %s to %s", fURL.c_str(), fTemporaryPath.c_str());
            fDownloading = true;
            fDownloadStart = PVAbsoluteTimeGetCurrent();
            status = kUpdateStatusDownloadStarted;
        } else {
            QJFU_DEFAULT("#Warning,QJFU,could not download from %s to %s", fURL.c_str(),
                         fTemporaryPath.c_str());
            status = kUpdateStatusFailed;
        }
    }
    callOnUpdated(status);
}

void QJFileUpdate::onDownloaded(bool success) {
    const int32_t reachability = askReachability();
    UpdateStatus status;
    {
        MutexLock lock(fMutex);
        // Cancelled (from another thread) after the downloader had already let this completion through.
        if (!fDownloading)
            return;
        fDownloading = false;
        if (!success) {
            QJFU_DEFAULT("#Warning,QJFU, could not download from %s to %s", fURL.c_str(),
                         fTemporaryPath.c_str());
            if (reachability == QJFileUpdateLinks::kReachabilityUnavailable) {
                QJFU_INFO("QJFU,data reachability is not available - not retrying %s", fURL.c_str());
            } else {
                backOff();
                setTimerFireTime(fRetryNotBefore);
            }
            status = kUpdateStatusFailed;
        } else if (QJCommonRenameFile(fTemporaryPath.c_str(), fDestination.c_str())) {
            QJFU_DEBUG("QJFU,download completed to %s", fDestination.c_str());
            double modified = 0;
            if (!QJCommonGetFileModificationTime(fDestination.c_str(), &modified)) {
                QJFU_DEFAULT("#Warning,QJFU, could not get modified time for %s", fDestination.c_str());
            } else {
                QJFU_DEBUG("QJFU,newly downloaded %s file is now %s (time %.3f)", fTemporaryPath.c_str(),
                           fDestination.c_str(), modified);
                QJDaemonCache::instance()->set(fCacheKey.c_str(), modified);
            }
            status = kUpdateStatusFileUpdated;
            fDeadline = -1;
            fRetryNotBefore = -1;
            fRetryCount = 0;
            scheduleDownload(reachability);
        } else {
            QJFU_FAULT("QJFU,***could not rename %{public}s to %{public}s***", fTemporaryPath.c_str(),
                       fDestination.c_str());
            status = kUpdateStatusFailed;
            // Backs off like any failure: with the destination still missing, scheduling alone would start
            // the same download again at once, and again after that.
            backOff();
            scheduleDownload(reachability);
        }
    }
    callOnUpdated(status);
}

int32_t QJFileUpdate::askReachability() const {
    // A synchronous question to another silo: never asked while holding the mutex, which that silo's
    // callers may be waiting for.
    return fLinks.syncgetReachability(fUniverse);
}

bool QJFileUpdate::checkForDownloadTimeout() {
    if (!fDownloading)
        return true;
    if (std::fabs(PVAbsoluteTimeGetCurrent() - fDownloadStart) <= fDownloadTimeout) {
        QJFU_DEBUG("QJFU,download of %s not yet timed out. Blocking current download request", fURL.c_str());
        return false;
    }
    QJFU_DEFAULT("QJFU,current download of %s has timed out, canceling", fURL.c_str());
    fDownloader->cancelDownload();
    fDownloading = false;
    return true;
}

void QJFileUpdate::scheduleDownload(int32_t reachability) {
    if (fURL.empty()) {
        QJFU_INFO("QJFU,no download source set - not downloading");
        return;
    }
    if (!checkForDownloadTimeout())
        return;
    double period = fUpdateRate;
    if (reachability == QJFileUpdateLinks::kReachabilityWiFi) {
        period = fWifiUpdateRate;
        QJFU_DEBUG("QJFU,we are now on wifi, downloading %s aggressively (period %.3f)", fURL.c_str(),
                   period);
    }
    const double now = PVAbsoluteTimeGetCurrent();
    double fire = -1;
    if (period > 0) {
        double last = 0;
        if (!getLastDownloadTime(last)) {
            QJFU_INFO("QJFU,cannot verify existence of %s, re-downloading", fDestination.c_str());
            fire = now;
        } else if (last < now - period) {
            QJFU_DEBUG("QJFU,last %s downloaded over %.3f seconds ago (%.3f), starting a download now",
                       fURL.c_str(), period, last);
            fire = now;
        } else {
            fire = last + period;
            QJFU_DEBUG(
                "QJFU,last %s downloaded less than %.3f seconds ago (%.3f), scheduling download for %.3f "
                "(%.3f away)",
                fURL.c_str(), period, last, fire, fire - now);
        }
        if (fDeadline >= 0 && fDeadline < fire) {
            QJFU_INFO("QJFU,scheduled download %s is after %.3f deadline (%.3f after) - overriding",
                      fURL.c_str(), fDeadline, fire - fDeadline);
            fire = fDeadline;
        }
    }
    if (fRetryNotBefore > 0 && fRetryNotBefore > fire) {
        QJFU_INFO("QJFU,Throttling download %s due to retry delay, scheduling download for %.3f (%.3f away)",
                  fURL.c_str(), fRetryNotBefore, fRetryNotBefore - now);
        fire = fRetryNotBefore;
    }
    if (fire > 0)
        setTimerFireTime(fire);
}

void QJFileUpdate::backOff() {
    const double delay = QJCommonGetExponentialBackoff(fRetryCount, kBackoffBase, kBackoffMaximumExponent);
    fRetryNotBefore = PVAbsoluteTimeGetCurrent() + delay;
    QJFU_INFO("QJFU,retry count %d, will re-download for %s after delay of %f", fRetryCount, fURL.c_str(),
              delay);
    ++fRetryCount;
}

void QJFileUpdate::setTimerFireTime(double time) {
    fTimerFireTime = time;
    if (fSilo->queue()->isCurrent()) {
        fTimer->setNextFireTime(time);
        return;
    }
    // The timer belongs to the silo: a call from another thread hands the change over, and the silo applies
    // whatever the latest time is by then.
    fSilo->async(fDropManager.droppable([this] {
        MutexLock lock(fMutex);
        if (fTimer)
            fTimer->setNextFireTime(fTimerFireTime);
    }));
}

void QJFileUpdate::callOnUpdated(UpdateStatus status) {
    if (fCallback)
        fCallback(this, status, fContext);
}
