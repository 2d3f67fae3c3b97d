// The application monitor's lookups into the application registry: they keep nothing and take no lock.
#include "Daemon/Shared/AppMonitor/QJAppMonitor.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJAppRecordLookup.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Core/PVBundle.h"

#include <algorithm>

namespace {

std::optional<std::string> fileURL(const std::optional<std::string>& path) {
    if (!path)
        return std::nullopt;
    return "file://" + *path;
}

} // namespace

PVAppRecordRef QJAppMonitor::getApplicationProxy(std::string_view bundleIdentifier) {
    return QJAppRecordLookup::applicationRecord(bundleIdentifier);
}

bool QJAppMonitor::isApplicationInstalled(const std::string& bundleIdentifier) {
    if (!PVAppRegistry::applicationWithIdentifier(bundleIdentifier))
        return false;
    // A system application the user removed stays registered.
    const std::vector<std::string> removed = PVAppRegistry::removedSystemApplicationIdentifiers();
    return std::find(removed.begin(), removed.end(), bundleIdentifier) == removed.end();
}

QJAppMonitor_Type::AppType QJAppMonitor::getAppType(const std::string& bundleIdentifier) {
    PVAppRecordRef record = getApplicationProxy(bundleIdentifier);
    const std::string type = record ? record->infoString(PVAppRegistry::kApplicationTypeKey) : std::string();
    if (type.empty()) {
        QJ_LEGACY_DEFAULT("#Warning no app type available for %s", bundleIdentifier.c_str());
        return QJAppMonitor_Type::kAppTypeUnknown;
    }
    if (type == "System")
        return QJAppMonitor_Type::kAppTypeSystem;
    if (type == "User")
        return QJAppMonitor_Type::kAppTypeUser;
    if (type == "Internal")
        return QJAppMonitor_Type::kAppTypeInternal;
    return QJAppMonitor_Type::kAppTypeUnknown;
}

bool QJAppMonitor::isPlugin(const std::string& identifier) {
    return PVAppRegistry::plugInWithIdentifier(identifier) != nullptr;
}

std::optional<std::string> QJAppMonitor::getBundlePathForIdentifier(const std::string& identifier) {
    if (PVAppRecordRef app = PVAppRegistry::applicationWithIdentifier(identifier))
        return app->path;
    // A plug-in's own bundle, not its containing application's.
    if (PVAppRecordRef plugIn = PVAppRegistry::plugInWithIdentifier(identifier))
        return plugIn->path;
    return std::nullopt;
}

std::optional<std::string> QJAppMonitor::getBundleURLForIdentifier(const std::string& identifier) {
    return fileURL(getBundlePathForIdentifier(identifier));
}

std::shared_ptr<const PVBundle> QJAppMonitor::copyCompanionPlaceholderBundle(const std::string& identifier) {
    if (!QJPlatformInfo::isWatch()) {
        QJ_LEGACY_DEFAULT(
            "{\"msg%{public}.0s\":\"Attempted to locate companion placeholder bundle on a non-watch "
            "device\", \"bundleId\":%{public, location:escape_only}s}",
            "", identifier.c_str());
        return nullptr;
    }
    PVAppRecordRef app;
    if (PVAppRecordRef plugIn = PVAppRegistry::plugInWithIdentifier(identifier))
        app = PVAppRegistry::applicationWithIdentifier(plugIn->containingBundleIdentifier);
    else
        app = getApplicationProxy(identifier);
    if (!app)
        return nullptr;
    // The container of an application here is its bundle directory (PVAppRegistry.h).
    return PVBundle::create(app->path + "/" + PVAppRegistry::kCompanionPlaceholderDirectory);
}

std::optional<std::string> QJAppMonitor::getCompanionPlaceholderBundlePath(const std::string& identifier) {
    std::shared_ptr<const PVBundle> bundle = copyCompanionPlaceholderBundle(identifier);
    if (!bundle)
        return std::nullopt;
    return bundle->path();
}

std::optional<std::string> QJAppMonitor::getCompanionPlaceholderBundleURL(const std::string& identifier) {
    return fileURL(getCompanionPlaceholderBundlePath(identifier));
}

void QJAppMonitor::partitionByInstallation(const std::vector<std::string>& bundleIdentifiers,
                                           std::vector<std::string>& notInstalled,
                                           std::vector<std::string>& installed) {
    notInstalled.clear();
    installed.clear();
    for (const std::string& identifier : bundleIdentifiers)
        (isApplicationInstalled(identifier) ? installed : notInstalled).push_back(identifier);
}
