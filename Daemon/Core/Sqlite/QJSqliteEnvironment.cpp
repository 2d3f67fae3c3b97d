#include "Daemon/Core/Sqlite/QJSqliteEnvironment.h"

#include "Platform/Core/PVBundle.h"
#include "Platform/Core/PVString.h"
#include "Platform/Root/PVRoot.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace {

std::string withSlash(std::string path) {
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

// The daemon cache's directory: the caches of the "root" account, as on a single-user device.
std::string defaultStoreDirectory() {
    PVAccount account;
    if (!PVAccounts::lookup(PVAccounts::kRoot, account) || account.homeDirectory.empty())
        return withSlash(PVRoot::path("/var/root")) + "Library/Caches/vantaged/";
    return withSlash(account.homeDirectory) + "Library/Caches/vantaged/";
}

std::string defaultSupportDirectory() {
    return withSlash(PVRoot::path("/System/Library/Frameworks/Ubiqor.framework/Support"));
}

// The location framework's bundle version; empty when the bundle or the key is missing.
std::string defaultSoftwareVersion() {
    PVBundleRef bundle = PVBundle::create(PVRoot::path("/System/Library/Frameworks/Ubiqor.framework"));
    if (!bundle)
        return {};
    auto version = PVCast<PVString>(bundle->valueForInfoDictionaryKey("CFBundleVersion"));
    return version ? version->str() : std::string();
}

void defaultSleep(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

QJSqliteEnvironment defaults() {
    QJSqliteEnvironment environment;
    environment.storeDirectory = defaultStoreDirectory;
    environment.supportDirectory = defaultSupportDirectory;
    environment.softwareVersion = defaultSoftwareVersion;
    environment.serialNumber = [] { return std::string(); };
    environment.sleep = defaultSleep;
    environment.openFault = [](const std::string&) { return 0; };
    return environment;
}

std::mutex gMutex;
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
    if (environment.storeDirectory)
        target.storeDirectory = environment.storeDirectory;
    if (environment.supportDirectory)
        target.supportDirectory = environment.supportDirectory;
    if (environment.softwareVersion)
        target.softwareVersion = environment.softwareVersion;
    if (environment.serialNumber)
        target.serialNumber = environment.serialNumber;
    if (environment.sleep)
        target.sleep = environment.sleep;
    if (environment.openFault)
        target.openFault = environment.openFault;
}

void QJSqliteEnvironment::reset() {
    std::lock_guard<std::mutex> lock(gMutex);
    installed() = defaults();
}
