#pragma once
// QJDaemonCache: the shared store "cache" (domain 1, no protection) for small values that must survive a
// restart (counters, time stamps, identifiers, flags); its directory is also the daemon's cache directory,
// where other components place their own files. Any silo or thread may use it: every operation on its
// contents, refresh, store and the store interval run under its recursive mutex "QJDaemonCache". It
// lives on the main silo, where it writes itself every 600 seconds, and a last time at shutdown.
#include "Daemon/Core/Stores/QJLockedPersistentStore.h"

#include <atomic>
#include <memory>

class QJDaemonCache : public QJLockedPersistentStore {
public:
    static constexpr double kStoreInterval = 600;

    // The cache of the current root, made on first use over a shared-vendor universe of the main silo and
    // never destroyed. When the root has changed since (a test's temporary root), a cache of the new root
    // is made; the one left behind stops its timer and never writes again, so nothing lands outside the
    // root the process now uses.
    static QJDaemonCache* instance();
    // Stops the timer and stores; nothing when no cache of the current root was made. Called once by the
    // teardown.
    static void shutdownInstance();
    // The timer callback (context: the cache); runs on the main silo.
    static void onStoreTimer(void* context);
    // Makes the cache the keeper of the GPS-UTC leap seconds across launches (the integer
    // "gpsUtcLeapSeconds", saved with the cache); the daemon installs it at start.
    static void keepGpsUtcLeapSeconds();

    bool store() override;
    // Every silo keeps its values here, so a component that reads the file afresh must not take back
    // what others changed since the last write: those changes are written first, and when they cannot
    // be, the contents stay as they are and the answer is false.
    bool refresh() override;
    using QJLockedPersistentStore::setStoreInterval;
    // With onStoreTimer as the callback and the cache as the context.
    virtual void setStoreInterval(double interval);

protected:
    // The shared one is made by instance(); tests make their own.
    explicit QJDaemonCache(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJDaemonCache() override;

private:
    // No more writes: a cache of a root the process no longer uses.
    void retire();

    std::atomic<bool> fRetired{false};
};
