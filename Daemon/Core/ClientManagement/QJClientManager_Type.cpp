#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"

#include "Daemon/Core/Utilities/QJBundleKeyValueCache.h"
#include "Platform/Apps/PVAppRegistry.h"
#include "Platform/IPC/PVIPCPeer.h"
#include "Platform/Root/PVRoot.h"

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

} // namespace

using Name = QJClientManager_Type::Name;

Name Name::fromBundleIdentifier(const std::string& identifier) {
    Name name;
    name.bundleIdentifier = identifier;
    if (identifier.empty())
        return name;
    PVAppRecordRef plugIn = PVAppRegistry::plugInWithIdentifier(identifier);
    if (!plugIn)
        return name;
    PVAppRecordRef container = PVAppRegistry::applicationWithIdentifier(plugIn->containingBundleIdentifier);
    if (container && !container->companionAppIdentifier.empty()) {
        name.pluginIdentifier = identifier;
        name.bundleIdentifier = container->companionAppIdentifier;
        name.isBezelwareExtension = true;
    }
    return name;
}

Name::Name(const PVAuditToken& token) {
    bool isExecutablePath = false;
    std::string identifier = QJCommonGetClientIdentifierForAuditToken(token, isExecutablePath);
    if (isExecutablePath)
        executablePath = identifier;
    else
        *this = fromBundleIdentifier(identifier);
}

Name Name::fromPeerIdentity(const PVIPCPeerIdentity& peer) {
    PVAppRecordRef bundle = PVAppRegistry::bundleForExecutable(peer.executablePath);
    if (bundle)
        return fromBundleIdentifier(bundle->identifier);
    return fromExecutablePath(peer.executablePath);
}

Name Name::fromBundlePath(const std::string& path) {
    Name name;
    name.bundlePath = path;
    if (!path.empty()) {
        name.isSystemService = QJBundleKeyValueCache::instance().isSystemService(path);
        name.isHarvestableSystemService = QJBundleKeyValueCache::instance().isHarvestableSystemService(path);
    }
    return name;
}

Name Name::fromExecutablePath(const std::string& path) {
    Name name;
    name.executablePath = path;
    return name;
}

Name Name::fromKey(const std::string& key) {
    if (startsWith(key, kQJClientKeyExecutablePrefix))
        return fromExecutablePath(key.substr(std::string(kQJClientKeyExecutablePrefix).size()));
    if (startsWith(key, kQJClientKeyBundlePrefix))
        return fromBundlePath(key.substr(std::string(kQJClientKeyBundlePrefix).size()));
    return fromBundleIdentifier(key);
}

bool Name::isBundleIdentifierKey(const std::string& key) {
    return !startsWith(key, kQJClientKeyExecutablePrefix) && !startsWith(key, kQJClientKeyBundlePrefix);
}

void Name::resolve() const {
    if (resolved)
        return;
    PVAppRecordRef plugIn;
    if (!bundlePath.empty())
        plugIn = PVAppRegistry::plugInAtPath(bundlePath);
    else if (!bundleIdentifier.empty())
        plugIn = PVAppRegistry::plugInWithIdentifier(bundleIdentifier);
    if (plugIn) {
        if (!bundleIdentifier.empty()) {
            pluginIdentifier = bundleIdentifier;
            if (!plugIn->containingBundleIdentifier.empty())
                bundleIdentifier = plugIn->containingBundleIdentifier;
        }
        if (plugIn->extensionPointIdentifier == PVAppRegistry::kWatchAppExtensionPoint)
            isBezelwareExtension = true;
    }
    resolved = true;
    needsResolution = false;
}

std::string Name::key() const {
    if (needsResolution)
        resolve();
    if (!bundleIdentifier.empty())
        return bundleIdentifier;
    if (!bundlePath.empty())
        return kQJClientKeyBundlePrefix + bundlePath;
    return kQJClientKeyExecutablePrefix + executablePath;
}

std::string Name::displayName() const {
    if (needsResolution)
        resolve();
    if (!pluginIdentifier.empty())
        return bundleIdentifier + "(" + pluginIdentifier + ")";
    if (!bundleIdentifier.empty())
        return bundleIdentifier;
    if (!bundlePath.empty())
        return bundlePath;
    return executablePath;
}

std::string Name::clientIdentifier() {
    if (needsResolution)
        resolve();
    if (!bundleIdentifier.empty())
        return bundleIdentifier;
    if (!bundlePath.empty())
        return bundlePath;
    return executablePath;
}

std::string QJCommonGetExecutablePathForPid(pid_t pid) {
    if (pid <= 0)
        return "";
    char link[64];
    snprintf(link, sizeof(link), "/proc/%d/exe", int(pid));
    char buffer[4096];
    ssize_t length = readlink(link, buffer, sizeof(buffer) - 1);
    if (length <= 0)
        return "";
    std::string path(buffer, size_t(length));
    // A removed or replaced executable names nothing that can be trusted.
    static const std::string kDeleted = " (deleted)";
    if (path.size() >= kDeleted.size() &&
        path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        return "";
    return path;
}

namespace {

// The executable of the token's process, only while the token still names that process (same start
// time), so that a reused process id never lends its executable to another.
std::string executableOfToken(const PVAuditToken& token) {
    const pid_t pid = pid_t(token.val[5]);
    const uint64_t startTime = (uint64_t(token.val[6]) << 32) | token.val[7];
    if (pid <= 0)
        return "";
    std::string path = QJCommonGetExecutablePathForPid(pid);
    if (startTime == 0)
        return path;
    char stat[64];
    snprintf(stat, sizeof(stat), "/proc/%d/stat", int(pid));
    std::ifstream in(stat);
    std::stringstream text;
    text << in.rdbuf();
    uint64_t now = 0;
    if (!PVIPCParseProcStatStartTime(text.str(), now) || now != startTime)
        return "";
    return path;
}

} // namespace

std::string QJCommonCopyBundleIdentifierForAuditToken(const PVAuditToken& token) {
    PVAppRecordRef bundle = PVAppRegistry::bundleForExecutable(executableOfToken(token));
    return bundle ? bundle->identifier : std::string();
}

std::string QJCommonGetClientIdentifierForAuditToken(const PVAuditToken& token, bool& isExecutablePath) {
    const std::string executable = executableOfToken(token);
    PVAppRecordRef bundle = PVAppRegistry::bundleForExecutable(executable);
    isExecutablePath = !bundle;
    return bundle ? bundle->identifier : executable;
}

namespace {

// A bundle path as the client manager registers bundles: below the root, links resolved (as given when
// it does not exist). A path already below the root stays there.
std::string registeredBundlePath(const std::string& path) {
    const std::string below = PVRoot::contains(path) ? path : PVRoot::path(path);
    char* resolved = realpath(below.c_str(), nullptr);
    std::string out = resolved ? resolved : below;
    free(resolved);
    return out;
}

} // namespace

Name Name::fromGivenBundlePath(const std::string& path) {
    return fromBundlePath(path.empty() ? path : registeredBundlePath(path));
}

std::string QJClientKeyForPlatformBundle(const std::string& platformPath) {
    return kQJClientKeyBundlePrefix + registeredBundlePath(platformPath);
}

bool QJClientKeyIsPlatformBundle(const std::string& key, const std::string& platformPath) {
    return startsWith(key, kQJClientKeyBundlePrefix) && key == QJClientKeyForPlatformBundle(platformPath);
}
