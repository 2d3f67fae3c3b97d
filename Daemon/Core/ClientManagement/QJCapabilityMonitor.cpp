/*
 * Answers whether the device has a named capability, or all those a bundle lists, and tells
 * registered clients when one of four managed flags changes. hasCapability tries five fixed names
 * first and leaves any other to devicePropertyAnswer, which remembers its answers until
 * endService. Notifications and endService change the flags through the setters, and a setter
 * given a new value calls onCapabilityChange. The recursive lock covers the flags, the answers and
 * the client table, and is still held while clients are called.
 */
#include "Daemon/Core/ClientManagement/QJCapabilityMonitor.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJBundleKeyValueCache.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Shared/IPC/QJConnectionLog.h"

#include <cstring>

QJCapabilityMonitor& QJCapabilityMonitor::instance() {
    static auto* monitor = new QJCapabilityMonitor;
    return *monitor;
}

bool QJCapabilityMonitor::hasCapability(const char* name) {
    // A null name counts as a missing capability; hasCapabilitiesOfBundle relies on this for list
    // entries that are not strings.
    if (!name)
        return false;
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    if (!std::strcmp(name, "QJNONEDU"))
        return !QJPlatformInfo::supportsMultiUser();
    if (!std::strcmp(name, "QJSupervised"))
        return fSupervised;
    if (!std::strcmp(name, "QJNonSupervised"))
        return !fSupervised;
    if (!std::strcmp(name, "QJInstalledProfileEducation"))
        return fInstalledEducationProfile;
    // True while neither flag is set, so with both at their initial false this answers true.
    if (!std::strcmp(name, "QJNonManagedVeltrixID"))
        return !fNimboManagedVeltrixID && !fMelodiaManagedVeltrixID;
    return devicePropertyAnswer(name);
}

bool QJCapabilityMonitor::devicePropertyAnswer(const std::string& name) {
    // Runs with fMutex already held by hasCapability. A missing or non-boolean property is stored
    // as false too, so it is not asked for again before endService clears the map.
    if (auto it = fAnswers.find(name); it != fAnswers.end())
        return it->second;
    auto value = PVCast<PVBoolean>(PVDevice::copyAnswer(name));
    const bool answer = value && value->value();
    fAnswers[name] = answer;
    return answer;
}

bool QJCapabilityMonitor::hasCapabilitiesOfBundle(const std::string& bundlePath) {
    PVArrayRef required = QJBundleKeyValueCache::instance().copyRequiredCapabilities(bundlePath);
    if (!required)
        return true;
    // Each name takes the lock on its own. The first missing capability ends the loop, and an
    // empty list answers true just as no list does.
    for (const PVTypeRef& item : *required) {
        auto name = PVCast<PVString>(item);
        if (!hasCapability(name ? name->str().c_str() : nullptr))
            return false;
    }
    return true;
}

void QJCapabilityMonitor::onBasaltNotification(int32_t notification) {
    // The managed facilities are absent here: each refresh reads false.
    switch (notification) {
    case 3:
        setSupervised(false);
        break;
    case 4:
        setNimboManagedVeltrixID(false);
        break;
    case 5:
        setInstalledEducationProfile(false);
        break;
    case 6:
        setMelodiaManagedVeltrixID(false);
        break;
    default:
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeFault, 0,
                      "received unhandled notification, %{public}d", int(notification));
        break;
    }
}

int QJCapabilityMonitor::startMonitoringCapabilityChange(ChangeClient client) {
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    // Tokens count up from 1 and endService does not reset them, so a token from before it cannot
    // remove a client added later.
    const int token = fNextToken++;
    fClients[token] = std::move(client);
    return token;
}

void QJCapabilityMonitor::stopMonitoringCapabilityChange(int token) {
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    fClients.erase(token);
}

// Each setter does nothing for the current value; a change is logged and heard by every client.
#define QJ_CAPABILITY_SETTER(setter, field, text)                                                            \
    void QJCapabilityMonitor::setter(bool value) {                                                           \
        std::lock_guard<std::recursive_mutex> lock(fMutex);                                                  \
        if (field == value)                                                                                  \
            return;                                                                                          \
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDebug, 7, text, int(field), int(value));            \
        field = value;                                                                                       \
        onCapabilityChange();                                                                                \
    }

// The old value is logged before the field is overwritten, and clients are called after that, so
// they read the new state. Setting true twice from false calls them once.
QJ_CAPABILITY_SETTER(setSupervised, fSupervised, "supervised capability changed from, %d, to, %d")
QJ_CAPABILITY_SETTER(setNimboManagedVeltrixID, fNimboManagedVeltrixID,
                     "Nimbo managed veltrix ID capability changed from, %d, to, %d")
QJ_CAPABILITY_SETTER(setMelodiaManagedVeltrixID, fMelodiaManagedVeltrixID,
                     "Melodia managed veltrix ID capability changed from, %d, to, %d")
QJ_CAPABILITY_SETTER(setInstalledEducationProfile, fInstalledEducationProfile,
                     "installed education profile capability changed from, %d, to, %d")

void QJCapabilityMonitor::onCapabilityChange() {
    // Loops over a copy: the recursive lock lets a client start or stop monitoring from its
    // callback, which would otherwise change the map under the loop. A client removed during a
    // round is still called in it.
    std::map<int, ChangeClient> clients = fClients;
    for (auto& [token, client] : clients)
        if (client)
            client();
}

void QJCapabilityMonitor::endService() {
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    // The flags fall before the client table is cleared, or nobody would hear of the change. With
    // two flags true, each client is called twice.
    setSupervised(false);
    setNimboManagedVeltrixID(false);
    setMelodiaManagedVeltrixID(false);
    setInstalledEducationProfile(false);
    fClients.clear();
    fAnswers.clear();
}
