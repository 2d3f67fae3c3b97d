/*
 * Keeps one process-wide set of replaceable functions behind a mutex. The set is built from
 * defaults() when it is first wanted; set() overlays single members on it and reset() rebuilds it.
 * Readers take a copy through current(), so the functions run after the mutex is released, and a
 * copy taken earlier keeps its old functions after a later set() or reset().
 */
#include "Daemon/Core/Sqlite/QJSqliteEnvironment.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace {

void defaultSleep(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

QJSqliteEnvironment defaults() {
    QJSqliteEnvironment environment;
    // The daemon cache's directory, computed as the cache computes it (without making the cache).
    environment.storeDirectory = [] {
        return QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault);
    };
    environment.supportDirectory = [] { return QJPersistentStore::getSupportDirectory(); };
    environment.softwareVersion = [] { return QJPlatformInfo::getFrameworkVersion(); };
    environment.serialNumber = [] { return QJPlatformInfo::getSerialNumber(); };
    environment.sleep = defaultSleep;
    // Returns 0 instead of staying empty, since calling an empty std::function throws
    // std::bad_function_call.
    environment.openFault = [](const std::string&) { return 0; };
    environment.commitFault = [](const std::string&) { return 0; };
    return environment;
}

std::mutex gMutex;
// Call it with gMutex held: the reference it returns reaches the shared object itself.
QJSqliteEnvironment& installed() {
    static QJSqliteEnvironment* environment = new QJSqliteEnvironment(defaults()); // used until exit
    return *environment;
}

} // namespace

QJSqliteEnvironment QJSqliteEnvironment::current() {
    std::lock_guard<std::mutex> lock(gMutex);
    return installed();
}

void QJSqliteEnvironment::set(const QJSqliteEnvironment& environment) {
    std::lock_guard<std::mutex> lock(gMutex);
    QJSqliteEnvironment& target = installed();
    // An empty member is skipped, so set() can replace a function but not remove one; a fault
    // switch goes off with a function returning 0 or with reset().
    auto take = [&](auto member) {
        if (environment.*member)
            target.*member = environment.*member;
    };
    take(&QJSqliteEnvironment::storeDirectory);
    take(&QJSqliteEnvironment::supportDirectory);
    take(&QJSqliteEnvironment::softwareVersion);
    take(&QJSqliteEnvironment::serialNumber);
    take(&QJSqliteEnvironment::sleep);
    take(&QJSqliteEnvironment::openFault);
    take(&QJSqliteEnvironment::commitFault);
}

void QJSqliteEnvironment::reset() {
    std::lock_guard<std::mutex> lock(gMutex);
    installed() = defaults();
}
