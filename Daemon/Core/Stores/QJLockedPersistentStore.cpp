/*
 * Makes the persistent store usable from several threads by taking one mutex around the operations
 * and forwarding them to the base class. Calls nest, since the base class calls back into virtual
 * methods that lock again, so the mutex must be recursive. The timer is the exception to plain
 * forwarding: it is changed on the main queue only, and other threads hand that step over.
 */
#include "Daemon/Core/Stores/QJLockedPersistentStore.h"

#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"

// The base constructor loads the file before fMutex exists. That works because virtual calls made
// during it reach the base versions, which do not lock. The same holds for the store made by the
// base destructor, after fMutex is gone.
QJLockedPersistentStore::QJLockedPersistentStore(std::shared_ptr<QJIntersiloUniverse> universe,
                                                 const char* name, Domain domain, QJPersistentStoreType type,
                                                 QJPersistentStoreDataProtection protection,
                                                 const char* mutexName)
    : QJPersistentStore(std::move(universe), name, domain, type, protection), fMutex(mutexName, true, true) {}

// The base step stores through the virtual store(), so an override such as the cache's is used,
// and then arms the timer for the next round.
void QJLockedPersistentStore::runStoreTimer(const char* callbackName) {
    QJNotificationEntry entry(callbackName, *universe()->silo(), this);
    MutexLock lock(fMutex);
    QJPersistentStore::onStoreTimer();
}

bool QJLockedPersistentStore::refresh() {
    MutexLock lock(fMutex);
    return QJPersistentStore::refresh();
}

bool QJLockedPersistentStore::store() {
    MutexLock lock(fMutex);
    return QJPersistentStore::store();
}

void QJLockedPersistentStore::setStoreInterval(double interval, StoreTimerCallback callback, void* context) {
    MutexLock lock(fMutex);
    if (PVDispatchQueue::main()->isCurrent()) {
        QJPersistentStore::setStoreInterval(interval, callback, context);
        return;
    }
    // The value is set at once and the queued block reads it again when it runs. After calls with
    // 600 and then 0, both blocks see 0 and no timer is left. The block holds a bare this, so the
    // store must live until it has run.
    setStoreIntervalValue(interval);
    universe()->silo()->async([this, callback, context] {
        MutexLock lock(fMutex);
        QJPersistentStore::setStoreInterval(getStoreInterval(), callback, context);
    });
}

void QJLockedPersistentStore::describe(std::string& out) const {
    MutexLock lock(fMutex);
    QJPersistentStore::describe(out);
}

long QJLockedPersistentStore::countInternal() const {
    MutexLock lock(fMutex);
    return QJPersistentStore::countInternal();
}

long QJLockedPersistentStore::countInternal(const PVStringRef& key) const {
    MutexLock lock(fMutex);
    return QJPersistentStore::countInternal(key);
}

// Also reached from within refresh(), when the base class empties a store whose file it refuses,
// and so with the mutex already held.
void QJLockedPersistentStore::clearAllInternal() {
    MutexLock lock(fMutex);
    QJPersistentStore::clearAllInternal();
}

void QJLockedPersistentStore::clearInternal(const PVStringRef& key, int index) {
    MutexLock lock(fMutex);
    QJPersistentStore::clearInternal(key, index);
}

void QJLockedPersistentStore::removeInternal(const PVStringRef& key) {
    MutexLock lock(fMutex);
    QJPersistentStore::removeInternal(key);
}

bool QJLockedPersistentStore::setInternal(const PVStringRef& key, const PVTypeRef& value) {
    MutexLock lock(fMutex);
    return QJPersistentStore::setInternal(key, value);
}

bool QJLockedPersistentStore::copyInternal(const PVStringRef& key, PVTypeRef& out, int index) const {
    MutexLock lock(fMutex);
    return QJPersistentStore::copyInternal(key, out, index);
}

bool QJLockedPersistentStore::lookupInternal(const PVStringRef& key, PVTypeRef& out) const {
    MutexLock lock(fMutex);
    return QJPersistentStore::lookupInternal(key, out);
}

// The lock covers this one call. A subclass that checks and then inserts has to hold mutex()
// across both, or another thread may add the key in between.
bool QJLockedPersistentStore::containsInternal(const PVStringRef& key) const {
    MutexLock lock(fMutex);
    return QJPersistentStore::containsInternal(key);
}

bool QJLockedPersistentStore::insertInternal(const PVStringRef& key, const PVTypeRef& value) {
    MutexLock lock(fMutex);
    return QJPersistentStore::insertInternal(key, value);
}
