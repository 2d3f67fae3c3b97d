#pragma once
// QJLockedPersistentStore: a persistent store that any silo or thread may use. Every operation on its
// contents, refresh, store, describe and the store interval run under its recursive mutex (named by the
// store's owner); its periodic store timer belongs to the main silo. The daemon cache and the statistics
// hub are such stores.
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"

#include <memory>
#include <string>

class QJLockedPersistentStore : public QJPersistentStore {
public:
    bool refresh() override;
    bool store() override;
    // Called from another silo than the main one, the interval takes effect at once (a zero interval
    // writes the next change straight away) and the timer follows on the main silo with the interval that
    // is current when it runs, so that calls in a row end with the last one.
    void setStoreInterval(double interval, StoreTimerCallback callback, void* context) override;
    void describe(std::string& out) const override;

protected:
    QJLockedPersistentStore(std::shared_ptr<QJIntersiloUniverse> universe, const char* name, Domain domain,
                            QJPersistentStoreType type, QJPersistentStoreDataProtection protection,
                            const char* mutexName);

    // The timer's work, on the main silo: the callback's name for the profiler and the debug line, then
    // the store's own timer step under the mutex.
    void runStoreTimer(const char* callbackName);
    BasicMutex& mutex() const { return fMutex; }

    long countInternal() const override;
    long countInternal(const PVStringRef& key) const override;
    void clearAllInternal() override;
    void clearInternal(const PVStringRef& key, int index) override;
    void removeInternal(const PVStringRef& key) override;
    bool setInternal(const PVStringRef& key, const PVTypeRef& value) override;
    bool copyInternal(const PVStringRef& key, PVTypeRef& out, int index) const override;
    bool lookupInternal(const PVStringRef& key, PVTypeRef& out) const override;
    bool containsInternal(const PVStringRef& key) const override;
    bool insertInternal(const PVStringRef& key, const PVTypeRef& value) override;

private:
    mutable BasicMutex fMutex;
};
