#pragma once
// The platform's application registry: the installed applications and their application extensions
// (plug-ins), each a bundle directory with an Info.plist.
//
//   <apps>/<Name>.app/Info.plist                      an application
//   <apps>/<Name>.app/PlugIns/<Name>.appex/Info.plist an extension of that application
//
// The application folders are "$ROOT/Applications" (apps a test or an installer puts there) and the
// resources folder's "Apps" (the few apps the simulated platform ships). Info.plist keys:
// "PVBundleIdentifier", "PVBundleExecutable", "PVBundleDisplayName", "PVCompanionAppIdentifier" (the
// phone application a watch application belongs to), "PVExtension" (a dictionary with
// "PVExtensionPointIdentifier", extensions only) and the usage texts ("PVLocationWhenInUseUsageDescription",
// "PVLocationAlwaysAndWhenInUseUsageDescription").
//
// A bundle counts only when its directory and Info.plist are owned by root or the daemon's own user and
// writable by nobody else, and when its identifier is a plain bundle identifier: the client manager's key
// prefixes ("com.veltrix.vantaged.bundle-", "com.veltrix.vantaged.executable-") are refused, so no bundle
// can present the key of another kind of client. Refusals are logged.
//
// Every query lists the folders again, so an app installed or removed is seen by the next query; an
// Info.plist is parsed again only when the file changed (its inode, size or modification time). Any
// thread.
#include "Platform/Core/PVDictionary.h"
#include "Platform/Dispatch/PVFunction.h"

#include <cstdint>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct PVAppRecord {
    std::string identifier;
    std::string path;           // the bundle directory
    std::string executablePath; // path + "/" + PVBundleExecutable; "" when the bundle names none
    std::string displayName;
    std::string companionAppIdentifier;
    // Extensions only.
    bool isPlugIn = false;
    std::string extensionPointIdentifier;
    std::string containingBundleIdentifier;
    std::string containingBundlePath;
    PVDictionaryRef info;

    // The string under key in the Info dictionary; "" when missing or not a string.
    std::string infoString(std::string_view key) const;
};
using PVAppRecordRef = std::shared_ptr<const PVAppRecord>;

namespace PVAppRegistry {
// The extension point of a watch application's extension.
constexpr const char* kWatchAppExtensionPoint = "com.veltrix.watchkit-extension";
constexpr const char* kWhenInUseUsageKey = "PVLocationWhenInUseUsageDescription";
constexpr const char* kAlwaysUsageKey = "PVLocationAlwaysAndWhenInUseUsageDescription";

// An application's kind, a string of its Info.plist: "System", "User" or "Internal".
constexpr const char* kApplicationTypeKey = "PVApplicationType";
// The directory a watch application's installer puts the companion application's placeholder bundle in.
// Applications here have no container of their own, so the container is the bundle directory itself.
constexpr const char* kCompanionPlaceholderDirectory = "CompanionPlaceholder";

// The registry's notices, sent on the distributed notification center when applications are installed or
// updated (registered) and removed (unregistered). Each notice's user information holds the array
// kBundleIdentifiersKey of the identifiers concerned. Delivered at once on the posting thread.
constexpr const char* kApplicationsRegisteredNotification = "com.veltrix.apps.applicationsRegistered";
constexpr const char* kApplicationsUnregisteredNotification = "com.veltrix.apps.applicationsUnregistered";
constexpr const char* kBundleIdentifiersKey = "bundleIDs";
using NoticeToken = uint64_t;
using NoticeHandler = PVFunction<void(const PVDictionaryRef& userInfo)>;
NoticeToken observeNotice(const std::string& name, NoticeHandler handler);
// After it returns no delivery of this observation starts.
bool cancelNotice(NoticeToken token);

// The system applications the user removed: the registry still reports them installed.
std::vector<std::string> removedSystemApplicationIdentifiers();

// The record of a bundle at path from its Info dictionary (an app's own input): null when the dictionary
// is missing or its identifier is not acceptable. An executable name with a "/" (or "." / "..") names no
// executable.
std::shared_ptr<PVAppRecord> recordFromInfo(const std::string& path, const PVDictionaryRef& info);
// The folders searched, in order.
std::vector<std::string> applicationDirectories();
// Whether an identifier may name a bundle (not empty, not one of the client key prefixes).
bool isAcceptableIdentifier(std::string_view identifier);
// Whether a directory or file is owned by root or the daemon's user and writable by nobody else (and not
// a symbolic link).
bool isTrustedPath(const std::string& path);

// Every trusted application, then every trusted extension, in folder and name order.
std::vector<PVAppRecordRef> allApplications();
std::vector<PVAppRecordRef> allPlugIns();
// Null when none.
PVAppRecordRef applicationWithIdentifier(std::string_view identifier);
PVAppRecordRef plugInWithIdentifier(std::string_view identifier);
// The extension whose bundle directory is path (trailing slashes ignored).
PVAppRecordRef plugInAtPath(std::string_view path);
// The application or extension with the identifier (applications first).
PVAppRecordRef bundleWithIdentifier(std::string_view identifier);
// The bundle an executable belongs to: the directory that holds it, when that directory is a trusted
// bundle whose "PVBundleExecutable" names the file and whose identifier is acceptable. Works for bundles
// anywhere (an executable's directory need not be in an application folder). Null when none.
PVAppRecordRef bundleForExecutable(const std::string& executablePath);
} // namespace PVAppRegistry

namespace pvsim::AppRegistry {
// Delivers the notice name with userInfo to its observers on this thread; returns how many were reached.
size_t postNotice(const std::string& name, const PVDictionaryRef& userInfo);
// The same with {"bundleIDs": identifiers}.
size_t postNotice(const std::string& name, const std::vector<std::string>& identifiers);
size_t noticeObserverCount(const std::string& name);
void setRemovedSystemApplications(std::vector<std::string> identifiers);
} // namespace pvsim::AppRegistry
