/*
 * Sets up the parts a watch's and a phone's store have in common: two in-memory calibration
 * records, one send timer and a state machine that starts in kAwaitingUnlock. The constructor
 * drops an outdated cache entry, reads the send interval and routes the timer to the subclass's
 * onSendTimer(). State transitions run persistIfPending() and doDisconnected(), and the watch's
 * merges go through addEntries().
 */
#include "Daemon/Motion/MotionSync/QJMotionSyncStoreSide.h"

#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/MotionSync/QJMotionSyncLog.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

QJMotionSyncStoreSide::QJMotionSyncStoreSide(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                             std::shared_ptr<QJMotionSyncOwners> owners,
                                             const QJMotionSettings* settings,
                                             const JXFiniteStateMachine::Transition* table,
                                             uint32_t tableSize, const char* staleCacheKey,
                                             const char* timerEntry)
    : QJMotionSyncStore(universe, std::move(owners), settings),
      JXFiniteStateMachine(table, tableSize, kAwaitingUnlock, kUnloggedMachineId),
      fMotionCals(PVMutableDictionary::create()), fBufferedMotionCals(PVMutableDictionary::create()),
      fSendTimer(universe->silo()->newTimer()) {
    MutexLock lock(mutex());
    QJDaemonCache* cache = QJDaemonCache::instance();
    if (cache->contains(staleCacheKey)) {
        cache->clear(staleCacheKey, -1);
        cache->store();
    }
    // Without settings, fSendInterval keeps its 3600 s default.
    if (this->settings())
        this->settings()->getDouble("MotionSyncFireIntervalInSeconds", fSendInterval);
    SYNC_LOG("MotionSyncSendCalsFireIntervalInSeconds set to %f seconds.", fSendInterval);
    // The handler holds a bare this, so a subclass must invalidate the timer before the object
    // goes away. No fire time is set here; that is left to the subclass.
    fSendTimer->setHandler([this, timerEntry] {
        QJNotificationEntry entry(timerEntry, *this->universe()->silo(), this);
        onSendTimer();
    });
}

QJMotionSyncStoreSide::~QJMotionSyncStoreSide() = default;

void QJMotionSyncStoreSide::persistIfPending() {
    if (fPendingPersist)
        persistCachedValues();
}

void QJMotionSyncStoreSide::doDisconnected() {
    SYNC_LOG("disconnected");
    fSendTimer->setNextFireTime(kQJTimerNever);
}

void QJMotionSyncStoreSide::addEntries(PVMutableDictionary& into, const PVDictionary& from) {
    // Keys found only in into survive: {a:1, b:2} with {b:3} gives {a:1, b:3}.
    for (const auto& [key, value] : from)
        into.setValue(key, value);
}
