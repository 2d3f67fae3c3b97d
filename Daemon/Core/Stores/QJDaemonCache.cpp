#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include "Platform/Root/PVRoot.h"

#include <atomic>
#include <mutex>
#include <vector>
#include <string>

namespace {

std::atomic<QJDaemonCache*> gInstance{nullptr};
std::mutex gInstanceMutex;
std::string gInstanceRoot; // the root gInstance was made under, guarded by gInstanceMutex
// Caches of earlier roots, never destroyed (their callers may still hold them), kept reachable here.
std::vector<QJDaemonCache*>* gRetired = new std::vector<QJDaemonCache*>;

PVLogRef notifierLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Notifier");
    return log;
}

} // namespace

QJDaemonCache::QJDaemonCache(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJPersistentStore(std::move(universe), "cache", kDomainMutable, kQJPersistentStoreTypeDefault,
                        kQJPersistentStoreDataProtectionNone) {
    bool clearCache = false;
    QJDaemonSettings::instance()->get("ClearLocationCache", clearCache);
    if (clearCache) {
        QJ_LEGACY_DEFAULT("#Warning clearing location cache");
        clear();
    }
}

QJDaemonCache::~QJDaemonCache() = default;

QJDaemonCache* QJDaemonCache::instance() {
    std::string root = PVRoot::directory();
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    QJDaemonCache* current = gInstance.load();
    if (current && gInstanceRoot == root)
        return current;
    if (current) {
        current->retire(); // callers may still hold it: kept, but it stores nothing more
        gRetired->push_back(current);
    }
    auto universe = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::sharedInstance());
    auto* made = new QJDaemonCache(std::move(universe)); // never destroyed
    made->setStoreInterval(kStoreInterval);
    gInstanceRoot = std::move(root);
    gInstance = made;
    return made;
}

void QJDaemonCache::retire() {
    fRetired = true;
    setStoreInterval(0, nullptr, nullptr);
}

void QJDaemonCache::shutdownInstance() {
    QJDaemonCache* cache = nullptr;
    {
        const std::string root = PVRoot::directory();
        std::lock_guard<std::mutex> lock(gInstanceMutex);
        cache = gInstance.load();
        if (!cache)
            return;
        if (gInstanceRoot != root)
            return; // a cache of another root (retired by the next instance()): none of this one to store
    }
    cache->setStoreInterval(0);
    if (!cache->store())
        QJ_LEGACY_FAULT("could not store cached data ");
}

void QJDaemonCache::onStoreTimer(void* context) {
    QJCallbackProfilerSetName("QJDaemonCache::onStoreTimer");
    auto* cache = static_cast<QJDaemonCache*>(context);
    cache->universe()->silo()->assertInside();
    if (PVLogTypeEnabled(notifierLog(), kPVLogTypeDebug))
        PVLOG_DEBUG(notifierLog(),
                    "{\"msg%{public}.0s\":\"QJDaemonCache::onStoreTimer\", \"event\":%{public, "
                    "location:escape_only}s, "
                    "\"this\":\"%{public}p\"}",
                    "", "activity", static_cast<void*>(cache));
    MutexLock lock(cache->fMutex);
    cache->QJPersistentStore::onStoreTimer();
}

bool QJDaemonCache::refresh() {
    MutexLock lock(fMutex);
    return QJPersistentStore::refresh();
}

bool QJDaemonCache::store() {
    MutexLock lock(fMutex);
    if (fRetired)
        return false; // its root is no longer the process's
    return QJPersistentStore::store();
}

// The timer belongs to the main silo: called from elsewhere, the interval takes effect at once (a zero
// interval writes the next change straight away) and the timer follows there, with the interval that is
// current when it runs, so that calls in a row end with the last one.
void QJDaemonCache::setStoreInterval(double interval, StoreTimerCallback callback, void* context) {
    MutexLock lock(fMutex);
    if (PVDispatchQueue::main()->isCurrent()) {
        QJPersistentStore::setStoreInterval(interval, callback, context);
        return;
    }
    setStoreIntervalValue(interval);
    universe()->silo()->async([this, callback, context] {
        MutexLock lock(fMutex);
        QJPersistentStore::setStoreInterval(getStoreInterval(), callback, context);
    });
}

void QJDaemonCache::setStoreInterval(double interval) {
    setStoreInterval(interval, &QJDaemonCache::onStoreTimer, this);
}

long QJDaemonCache::countInternal() const {
    MutexLock lock(fMutex);
    return QJPersistentStore::countInternal();
}

long QJDaemonCache::countInternal(const PVStringRef& key) const {
    MutexLock lock(fMutex);
    return QJPersistentStore::countInternal(key);
}

void QJDaemonCache::clearAllInternal() {
    MutexLock lock(fMutex);
    QJPersistentStore::clearAllInternal();
}

void QJDaemonCache::clearInternal(const PVStringRef& key, int index) {
    MutexLock lock(fMutex);
    QJPersistentStore::clearInternal(key, index);
}

void QJDaemonCache::removeInternal(const PVStringRef& key) {
    MutexLock lock(fMutex);
    QJPersistentStore::removeInternal(key);
}

bool QJDaemonCache::setInternal(const PVStringRef& key, const PVTypeRef& value) {
    MutexLock lock(fMutex);
    return QJPersistentStore::setInternal(key, value);
}

bool QJDaemonCache::copyInternal(const PVStringRef& key, PVTypeRef& out, int index) const {
    MutexLock lock(fMutex);
    return QJPersistentStore::copyInternal(key, out, index);
}

bool QJDaemonCache::lookupInternal(const PVStringRef& key, PVTypeRef& out) const {
    MutexLock lock(fMutex);
    return QJPersistentStore::lookupInternal(key, out);
}

bool QJDaemonCache::containsInternal(const PVStringRef& key) const {
    MutexLock lock(fMutex);
    return QJPersistentStore::containsInternal(key);
}

bool QJDaemonCache::insertInternal(const PVStringRef& key, const PVTypeRef& value) {
    MutexLock lock(fMutex);
    return QJPersistentStore::insertInternal(key, value);
}
