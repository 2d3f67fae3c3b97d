/*
 * Keeps one shared cache for the process's current root directory and replaces it when that root
 * changes. Callers reach it through instance(), which makes the cache, ties its periodic timer to
 * it and retires the one of an earlier root. Reads and writes then go through the locked base
 * class, while store and refresh add their own rules on top. The instance mutex guards which cache
 * is current, and the mutex of the cache guards its contents.
 */
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include "Platform/Root/PVRoot.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::atomic<QJDaemonCache*> gInstance{nullptr};
std::mutex gInstanceMutex;
std::string gInstanceRoot; // the root gInstance was made under, guarded by gInstanceMutex
// Caches of earlier roots, never destroyed (their callers may still hold them), kept reachable here.
std::vector<QJDaemonCache*>* gRetired = new std::vector<QJDaemonCache*>;

} // namespace

QJDaemonCache::QJDaemonCache(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJLockedPersistentStore(std::move(universe), "cache", kDomainMutable, kQJPersistentStoreTypeDefault,
                              kQJPersistentStoreDataProtectionNone, "QJDaemonCache") {
    bool clearCache = false;
    QJDaemonSettings::instance()->getExact("ClearLocationCache", clearCache);
    if (clearCache) {
        QJ_LEGACY_DEFAULT("#Warning clearing location cache");
        clear();
    }
}

QJDaemonCache::~QJDaemonCache() = default;

// Both functions look up instance() when they are called, so they follow a change of root. With no
// stored value the reader returns false and leaves count as it was.
void QJDaemonCache::keepGpsUtcLeapSeconds() {
    static constexpr const char* kKey = "gpsUtcLeapSeconds";
    QJCommonSetGpsUtcLeapSecondStore({[](int& count) {
                                          int32_t stored = 0;
                                          if (!instance()->get(kKey, stored))
                                              return false;
                                          count = stored;
                                          return true;
                                      },
                                      [](int count) { instance()->set(kKey, int32_t(count)); }});
}

// The check and the making share one lock, so two threads cannot each make a cache for the same
// root. Going from root A to B and back to A makes three caches: the first one of A stays retired
// and is not taken up again.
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

// The flag has to be set first. With an interval of 0 a change is written at once, and only the
// flag makes store() refuse that write.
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
    // Used after the instance mutex is released, which works because caches are never destroyed.
    // From here on the interval is 0, so a later change is written at once. With nothing changed
    // store() answers true and no fault is logged.
    cache->setStoreInterval(0);
    if (!cache->store())
        QJ_LEGACY_FAULT("could not store cached data ");
}

void QJDaemonCache::onStoreTimer(void* context) {
    static_cast<QJDaemonCache*>(context)->runStoreTimer("QJDaemonCache::onStoreTimer");
}

bool QJDaemonCache::store() {
    MutexLock lock(mutex());
    // Tested under the mutex, which the base class then takes a second time; this relies on the
    // mutex being recursive.
    if (fRetired)
        return false; // its root is no longer the process's
    return QJLockedPersistentStore::store();
}

bool QJDaemonCache::refresh() {
    MutexLock lock(mutex());
    // A retired cache with unsaved changes ends here too, since its store() always fails: it keeps
    // its contents and answers false.
    if (isDirty() && !store()) {
        QJ_LEGACY_DEFAULT("#Warning persistent store %s could not be written - not refreshing",
                          getName().c_str());
        return false;
    }
    return QJLockedPersistentStore::refresh();
}

// An interval of 0 also passes the callback, but the base class then ignores it and drops the
// timer.
void QJDaemonCache::setStoreInterval(double interval) {
    setStoreInterval(interval, &QJDaemonCache::onStoreTimer, this);
}
