#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"

#include "Daemon/Core/Utilities/QJBundleKeyValueCache.h"

namespace {

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

} // namespace

using Name = QJClientManager_Type::Name;

// There is no application registry on this platform: no identifier names a plug-in, so a record built
// from an identifier keeps it alone and the lookup only marks the record resolved.
Name Name::fromBundleIdentifier(const std::string& identifier) {
    Name name;
    name.bundleIdentifier = identifier;
    return name;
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
