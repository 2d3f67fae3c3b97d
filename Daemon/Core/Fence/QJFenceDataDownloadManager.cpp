/*
 * Turns changes in the fence list and in the device's conditions into nearby queries and tile
 * requests. Adding, removing and the condition callbacks store what changed and then call
 * checkDownloadState, which decides group by group. A started query leaves its tag in the group;
 * the provider's answer comes back through networkQueryDone, which finds the group by that tag,
 * stamps its members, tells the clients and checks again, so that a freed slot can be reused.
 * These calls nest under one mutex, so it has to stay recursive. A null fExternal marks the
 * manager as shut down.
 */
#include "Daemon/Core/Fence/QJFenceDataDownloadManager.h"

#include "Daemon/Core/Fence/QJFenceLog.h"
#include "Daemon/Core/Fence/QJWifiFenceCalculator.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/PersistentTimer/QJPersistentTimer.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <cfloat>
#include <cmath>

using namespace QJFenceDataDownloadManager_Type;
using QJFenceManager_Type::CombinedFence;
using QJFenceManager_Type::Fence;

namespace {
void onTimer(QJPersistentTimer*, void* context) {
    auto* m = static_cast<QJFenceDataDownloadManager*>(context);
    QJCallbackProfilerSetName("QJ: QJFenceDataDownloadManager::onFenceDownloadTimer");
    m->universe()->silo()->assertInside();
    m->onFenceDownloadTimer();
}
bool tileOnly(const Fence& f) {
    return f.effectiveDistance > QJFenceManager_Type::kFineFenceRadius || f.throttled ||
           f.referenceFrame == 2;
}
} // namespace

// The universe argument is moved into the base, so it is empty afterwards and later code must use
// this->universe(). A null external selects the daemon's own implementation.
QJFenceDataDownloadManager::QJFenceDataDownloadManager(std::shared_ptr<QJIntersiloUniverse> universe,
                                                       std::unique_ptr<External> external)
    : QJFenceDataDownloadManager_Type::Notifier("QJFenceDataDownloadManager", std::move(universe)),
      fExternal(external ? std::move(external) : makeDaemonExternal(this->universe())) {
    fExternal->attach(*this);
    // The first fire is due 1200 s, or 20 minutes, after construction unless a list change moves
    // it; onFenceDownloadTimer then sets the next date itself.
    fFenceDownloadTimer = std::make_unique<QJPersistentTimer>(
        "FenceDownloadTimer", &onTimer, this, PVAbsoluteTimeGetCurrent() + 1200, kQJPersistentTimerNever, 0.9,
        this->universe()->silo(), true);
}

QJFenceDataDownloadManager::~QJFenceDataDownloadManager() {
    shutdown();
}

void QJFenceDataDownloadManager::shutdown() {
    MutexLock lock(mutex());
    if (!fExternal)
        return;
    QJ_FENCE_DEFAULT("Fence: delete QJFenceDataDownloadManager");
    // The timer goes first so that it can't fire into a half-dismantled manager. The subscriptions
    // are dropped before the external is destroyed, and the base shuts down last.
    fFenceDownloadTimer.reset();
    fCombinedFences.clear();
    fExternal->detach();
    fExternal.reset();
    QJFenceDataDownloadManager_Type::Notifier::shutdown();
}

std::string QJFenceDataDownloadManager::notificationName(QJFenceDataDownloadManager_Type::Notification n) {
    return std::to_string(static_cast<int>(n));
}

void QJFenceDataDownloadManager::addFencesForDataDownload(const std::vector<Fence>& fences) {
    MutexLock lock(mutex());
    if (!fExternal)
        return;
    QJ_FENCE_DEFAULT("Fence: Adding %{public}ld fences for download", static_cast<long>(fences.size()));
    // Remembered so that only the step from empty to non-empty sets the timer. If every addition
    // set it, frequent ones could postpone the fire without end.
    const bool wasEmpty = fCombinedFences.empty();
    const double now = PVAbsoluteTimeGetCurrent();
    for (const auto& fence : fences) {
        if (!fence.hasFenceKey()) {
            QJ_FENCE_FAULT("addFencesForDataDownload fence without key");
            PV_ASSERT(fence.hasFenceKey());
        }
        QJ_FENCE_DEFAULT("Fence: Adding fence to download, %{private}s", fence.description().c_str());
        Fence copy = fence;
        // A time of 0 or more marks a fence that has had a download before. Its age becomes 172800
        // - 900 = 171900 s, whatever it really was, so with reachability above 1 it reaches the
        // age limit 900 s from now rather than immediately. At reachability 1 the limit is 345600
        // s, which leaves 173700 s. The caller's fence is not changed.
        if (copy.lastDownloadTime >= 0) {
            copy.lastDownloadTime = now - kLargeAge + 900;
            QJ_FENCE_DEFAULT("Fence: Adding fence to download, restored fence, %{private}s",
                             copy.description().c_str());
        }
        QJWifiFenceCalculator::addFenceToCombinedList(fCombinedFences, copy, false);
    }
    if (wasEmpty && !fCombinedFences.empty() && fFenceDownloadTimer) {
        QJ_FENCE_DEFAULT("Fence: first fence added, enable download timer");
        fFenceDownloadTimer->setNextFireDate(now + kTimerPeriod);
    }
    checkDownloadState();
}

void QJFenceDataDownloadManager::removeFencesForDataDownload(const std::vector<Fence>& fences) {
    MutexLock lock(mutex());
    if (!fExternal)
        return;
    QJ_FENCE_DEFAULT("Fence: Removing %{public}ld fences for download", static_cast<long>(fences.size()));
    const bool wasEmpty = fCombinedFences.empty();
    for (const auto& fence : fences) {
        QJ_FENCE_DEFAULT("Fence: Removing fence from download, [%{private}s]/%{private}s/%{private}s",
                         fence.onBehalfBundleId.c_str(), fence.bundleId.c_str(), fence.identifier.c_str());
        QJWifiFenceCalculator::removeFenceFromCombinedList(fCombinedFences, fence.bundleId, fence.identifier);
    }
    if (!wasEmpty && fCombinedFences.empty() && fFenceDownloadTimer) {
        QJ_FENCE_DEFAULT("Fence: last fence removed, disabled download timer");
        fFenceDownloadTimer->setNextFireDate(kQJPersistentTimerNever);
    }
    checkDownloadState();
}

void QJFenceDataDownloadManager::removeAllFencesForDataDownload() {
    MutexLock lock(mutex());
    if (!fExternal)
        return;
    QJ_FENCE_DEFAULT("Fence: Removing all fences for download, fences, %{public}lu",
                     static_cast<unsigned long>(fCombinedFences.size()));
    // Queries in flight are not cancelled. Their tags go with the groups, so networkQueryDone
    // later finds no match, notifies nobody and leaves the back-off time alone.
    fCombinedFences.clear();
    if (fFenceDownloadTimer)
        fFenceDownloadTimer->setNextFireDate(kQJPersistentTimerNever);
    checkDownloadState();
}

void QJFenceDataDownloadManager::refreshDataForFence(const Fence& fence) {
    MutexLock lock(mutex());
    QJ_FENCE_DEFAULT("Fence: refreshDataForFence, %{private}s", fence.description().c_str());
    if (!fence.isFine())
        return;
    // There is one slot, so a newer fence replaces one still waiting. The request outlives early
    // returns of the check and stays until a queryable group at least 12 hours old overlaps it.
    fRefreshFence = fence;
    checkDownloadState();
}

int QJFenceDataDownloadManager::getNumOfQueries() {
    MutexLock lock(mutex());
    int n = 0;
    for (const auto& c : fCombinedFences)
        n += c.queryTag >= 0 ? 1 : 0;
    return n;
}

// The early returns leave the waiting refresh request and the condition monitoring as they were,
// and the next trigger tries again.
void QJFenceDataDownloadManager::checkDownloadState() {
    MutexLock lock(mutex());
    if (!fExternal)
        return;
    const int services = fExternal->locationServicesState();
    if (services != 1) {
        QJ_FENCE_DEFAULT("Fence: avoid download check, isLocationServicesEnabled, %{public}d", services);
        return;
    }
    int32_t level = fExternal->reachability();
    if (level <= 0) {
        if (!fIsCompanionNearby) {
            QJ_FENCE_DEFAULT("Fence: no reachability, download not possbile");
            return;
        }
        QJ_FENCE_DEFAULT("Fence: set small reachability when tunneling");
        // Level 1 is the weakest usable level and demands the longer age, kSmallAge, below.
        level = 1;
    }
    const int pending = getNumOfQueries();
    const double now = PVAbsoluteTimeGetCurrent();
    // A failure at 1000 blocks checks up to and including 1900. Nothing is scheduled for the end
    // of that time: the next event or timer fire picks the work up.
    if (now - fLastQueryErrorTime <= kErrorBackoff) {
        QJ_FENCE_DEFAULT("Download error too fresh, avoid new downloads, dt, %{private}.1lf",
                         now - fLastQueryErrorTime);
        return;
    }
    QJ_FENCE_DEFAULT("Fence: checkDownloadState, currentQueries, %{private}d, numCombined, %{private}lu, "
                     "reachability, %{public}d",
                     pending, static_cast<unsigned long>(fCombinedFences.size()), level);
    int nSmall = 0, nLarge = 0, started = 0;
    QJDistanceCalc distance;
    for (auto& c : fCombinedFences) {
        // The pending count is taken before the loop and started grows within it: with 3 queries
        // in flight, this pass starts at most 2. Groups after the break, tile-only ones included,
        // wait for a later check.
        if (started + pending >= kMaxQueries) {
            QJ_FENCE_DEFAULT("Fence: avoiding more concurrent downloads, %{private}d, max, %{private}d",
                             started + pending, kMaxQueries);
            break;
        }
        if (c.queryTag >= 0) {
            QJ_FENCE_DEFAULT("Fence: already downloading fence, %{private}s", c.description().c_str());
            continue;
        }
        // The absolute value copes with a clock that was set back: a stamp five days in the future
        // gives an age of five days and makes the group due, where a signed age would look fresh
        // until the clock caught up.
        const double age = std::fabs(now - c.lastDownloadTime);
        // These groups take no query slot and add to neither counter, so they don't keep condition
        // monitoring on. From kLargeFenceRadius upwards they get no tile either.
        if (tileOnly(c)) {
            if (age >= 3600 && c.effectiveDistance < QJFenceManager_Type::kLargeFenceRadius) {
                QJ_FENCE_DEFAULT("Fence: request tile download, %{private}s", c.description().c_str());
                fExternal->requestTile(c.latitude, c.longitude);
                // Stamped on request, since no completion for the tile comes back here. Without
                // the stamp each later check would ask again.
                c.lastDownloadTime = now;
            }
            continue;
        }
        bool urgent = false;
        if (age >= kTimerPeriod && fRefreshFence.effectiveDistance > 0) {
            // The gap between the edges of the two circles: centres 250 apart with radii 100 and
            // 160 give -10, an overlap, while radii 100 and 140 give 10. Circles that just touch
            // count as overlapping.
            const double apart =
                distance.calculateDistanceBetweenCoordinates(c.latitude, c.longitude, fRefreshFence.latitude,
                                                             fRefreshFence.longitude, 0) -
                c.effectiveDistance - fRefreshFence.effectiveDistance;
            if (fRefreshFence.isFine() && apart <= 0) {
                QJ_FENCE_DEFAULT("Fence: Urgent refresh, %{private}s", fRefreshFence.description().c_str());
                // Uses up the request, so one group is refreshed for it and later groups go by age
                // alone. It is spent even if the query then fails to start.
                fRefreshFence.effectiveDistance = -1;
                urgent = true;
                ++nSmall;
            }
        } else {
            // Four days at level 1, two days above it: a group three days old is skipped at level
            // 1 but goes on at level 2.
            const double threshold = level == 1 ? kSmallAge : kLargeAge;
            if (age < threshold) {
                QJ_FENCE_DEFAULT("Fence: fence, %{private}s, is fresh for reachability, %{public}d, age, "
                                 "%{public}.1lf, thresh, %{public}.1lf",
                                 c.description().c_str(), level, age, threshold);
                continue;
            }
        }
        if (age >= kLargeAge)
            ++nLarge;
        if (age >= kSmallAge)
            ++nSmall;
        // Being old enough is not sufficient. At three days only fIsLarge permits the query; from
        // four days fIsRealtime or the nearby phone will do as well, and an urgent refresh needs
        // none of them. A group refused here has already been counted, so monitoring goes on and a
        // change of conditions brings it back through onBTANotification.
        const bool request = urgent ||
                             (age >= kSmallAge && (fIsRealtime || fIsLarge || fIsCompanionNearby)) ||
                             (age >= kLargeAge && fIsLarge);
        if (!request)
            continue;
        // A negative tag leaves the group idle with its old stamp, so it stays due for the next
        // check. No back-off starts, as that needs a failed query.
        c.queryTag = startQuery(c);
        QJ_FENCE_DEFAULT(
            "Fence: request PXR/tile download, tag, %{public}d, %{private}s, need refresh, %{public}d, "
            "age, %{public}.1lf, num %{public}d, %{public}d, isRealtime, %{public}d, isLarge, "
            "%{public}d, isUrgentDownload, %{public}d",
            c.queryTag, c.description().c_str(), level, age, nSmall, nLarge, fIsRealtime, fIsLarge, urgent);
        if (c.queryTag < 0) {
            QJ_FENCE_DEFAULT("#Warning Fence: can't start query");
        } else {
            fExternal->requestTile(c.latitude, c.longitude);
            ++started;
        }
    }
    // Groups that are fresh, in flight or not reached are not counted, so monitoring follows the
    // due work this pass met.
    if (nSmall == 0 && nLarge == 0)
        stopMonitoringDownloadConditions();
    else
        startMonitoringDownloadConditions();
    QJ_FENCE_DEFAULT(
        "Fence: checkDownloadState, currentNumOfQueries, %{public}d, newNumOfQueries, %{public}d, "
        "numOfStartedQueries, %{public}d, nSmall, %{public}d, nLarge, %{public}d",
        pending, getNumOfQueries(), started, nSmall, nLarge);
}

int32_t QJFenceDataDownloadManager::startQuery(const CombinedFence& combined) {
    if (fExternal->locationServicesState() != 1)
        return -1;
    QJDaemonLocation location;
    location.coordinate.latitude = combined.latitude;
    location.coordinate.longitude = combined.longitude;
    location.horizontalAccuracy = combined.effectiveDistance + 200;
    std::vector<int32_t> keys;
    QJFenceManager_Type::getFenceKeysForCombinedFence(combined, keys);
    return fExternal->queryNearbys(location, keys);
}

void QJFenceDataDownloadManager::networkQueryDone(int32_t tag, bool isSuccess, int32_t numOfVuv,
                                                  int32_t numOfCells) {
    MutexLock lock(mutex());
    const double now = PVAbsoluteTimeGetCurrent();
    bool belongs = false;
    for (auto& c : fCombinedFences) {
        if (c.queryTag != tag)
            continue;
        belongs = true;
        // Freed before the closing check, which would otherwise count this query as pending and
        // skip the group.
        c.queryTag = -1;
        // Elements of a std::set are const, so members can't be stamped in place: a new set is
        // built and replaces the old one after the loop. On failure the members go over with their
        // old stamps.
        std::set<Fence> updated;
        for (const auto& member : c.fences) {
            NotificationData ndata;
            ndata.fence = member;
            ndata.isFirstDownload = c.lastDownloadTime < 0;
            QJ_FENCE_DEFAULT(
                "Fence: networkQueryDone,tag,%{public}d,isSuccess,%{public}d,numOfVuv,%{public}d,"
                "numOfCells,%{public}d,key,%{public}d,%{private}s",
                tag, isSuccess, numOfVuv, numOfCells, member.fenceKey, member.identifier.c_str());
            if (!ndata.fence.hasFenceKey()) {
                QJ_FENCE_FAULT("networkQueryDone fence without key");
                PV_ASSERT(ndata.fence.hasFenceKey());
            }
            if (isSuccess) {
                c.lastDownloadTime = now;
                ndata.fence.lastDownloadTime = now;
                updated.insert(ndata.fence);
                notifyClientsWithData(kNotificationDataDownloaded, ndata, false);
            } else {
                updated.insert(member);
                notifyClientsWithData(kNotificationDataDownloadFailure, ndata, false);
            }
        }
        c.fences = std::move(updated);
        break;
    }
    // Only our own queries move the back-off: the provider ends its location queries with the same
    // notifications, and their outcome says nothing about the fences' downloads.
    bool avoidUpcoming = false;
    if (belongs) {
        // Success clears an earlier failure. After a failure the check below stops at the back-off
        // test, so the group is not queried again right away.
        fLastQueryErrorTime = isSuccess ? 0 : now;
        avoidUpcoming = !isSuccess;
    }
    QJ_FENCE_DEFAULT(
        "Fence: networkQueryDone, newNumOfQueries, %{public}u, isAvoidUpcomingFenceDownloads, %{public}d, "
        "doesTagBelongToFence, %{public}d",
        static_cast<unsigned>(getNumOfQueries()), avoidUpcoming, belongs);
    checkDownloadState();
}

void QJFenceDataDownloadManager::rescheduleDownloadTimer() {
    MutexLock lock(mutex());
    if (!fFenceDownloadTimer || !fExternal)
        return;
    // The date counts from this call, so calling it postpones a pending fire. With location
    // services off, the timer sleeps until it is given a new date.
    fFenceDownloadTimer->setNextFireDate(fExternal->locationServicesState() == 1
                                             ? PVAbsoluteTimeGetCurrent() + kTimerPeriod
                                             : kQJPersistentTimerNever);
}

void QJFenceDataDownloadManager::onNetworkLocationNotification(int32_t n, int32_t tag, int32_t wifis,
                                                               int32_t cells) {
    MutexLock lock(mutex());
    if (n == 2)
        networkQueryDone(tag, true, wifis, cells);
    else if (n == 3)
        networkQueryDone(tag, false, 0, 0);
    else
        QJ_FENCE_DEFAULT("#Warning Got unknown notification %{public}d", n);
}

void QJFenceDataDownloadManager::onStatusNotification(int32_t n, int32_t from, int32_t to) {
    MutexLock lock(mutex());
    if (n == 6) {
        QJ_FENCE_DEFAULT("Fence: kNotificationReachability, notification, %{private}d, reachability, from, "
                         "%{private}d, to, %{private}d",
                         n, from, to);
        checkDownloadState();
    } else if (n == 9) {
        QJ_FENCE_DEFAULT("Fence: kNotificationMigration");
        checkDownloadState();
        notifyClientsWithData(kNotificationDataDownloadInvalidated, NotificationData{}, false);
    }
}

void QJFenceDataDownloadManager::onCompanionNotification(int32_t n, bool wasNearby, bool isNearby) {
    MutexLock lock(mutex());
    if (n != 5 || !fExternal || !fExternal->isWatch())
        return;
    QJ_FENCE_DEFAULT(
        "Fence: kNotificationCompanionConnectionUpdate, isNearby, from, %{public}d, to, %{public}d",
        wasNearby, isNearby);
    fIsCompanionNearby = isNearby;
    if (isNearby)
        checkDownloadState();
}

void QJFenceDataDownloadManager::onBTANotification(int32_t n, bool realtimeFrom, bool realtimeTo,
                                                   bool largeFrom, bool largeTo) {
    MutexLock lock(mutex());
    if (n != 0)
        return;
    QJ_FENCE_DEFAULT(
        "Fence: onBTANotifications, kNotificationConnectionState, realtime, %{public}d, %{public}d, "
        "large, %{public}d, %{public}d",
        realtimeFrom, realtimeTo, largeFrom, largeTo);
    // Both are stored before the check reads them. That check may find nothing due and stop
    // monitoring, which clears them again and lets go of the client behind this callback.
    fIsRealtime = realtimeTo;
    fIsLarge = largeTo;
    checkDownloadState();
}

void QJFenceDataDownloadManager::onFenceDownloadTimer() {
    MutexLock lock(mutex());
    // A fire may have been waiting for the mutex while shutdown released the timer.
    if (!fFenceDownloadTimer) {
        QJ_FENCE_DEFAULT("Fence: ignore onFenceDownloadTimer, shutdown?");
        return;
    }
    const double now = PVAbsoluteTimeGetCurrent();
    QJ_FENCE_DEFAULT("Fence: onFenceDownloadTimer, since last, %{private}.1lf",
                     fLastTimerFire < 0 ? 0.0 : now - fLastTimerFire);
    rescheduleDownloadTimer();
    checkDownloadState();
    fLastTimerFire = now;
}

void QJFenceDataDownloadManager::startMonitoringDownloadConditions() {
    QJ_FENCE_DEFAULT("Fence: startMonitoringDownloadConditions");
    fIsMonitoringConditions = true;
    fExternal->setConditionMonitoring(true);
}

void QJFenceDataDownloadManager::stopMonitoringDownloadConditions() {
    QJ_FENCE_DEFAULT("Fence: stopMonitoringDownloadConditions");
    fIsMonitoringConditions = false;
    fExternal->setConditionMonitoring(false);
    // With monitoring off, no change of these flags would be heard, so an old permission must not
    // carry over to the next time data comes due.
    fIsRealtime = false;
    fIsLarge = false;
}
