/*
 * Finds application and plug-in bundles on disk and turns each into a record. A query lists the
 * application folders, passes each bundle through the ownership and identifier checks, builds
 * records from the Info dictionaries and then filters them. Nothing is kept between queries except
 * the parsed dictionaries, which sit in a mutex-guarded cache keyed by Info.plist path. Looking up
 * a bundle by its executable skips the folder listing but goes through the same checks.
 */
#include "Platform/Apps/PVAppRegistry.h"

#include "Platform/Core/PVBundle.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Root/PVRoot.h"

#include <algorithm>
#include <dirent.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

PVLogRef appsLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Platform", "Apps");
    return log;
}

constexpr std::string_view kReservedPrefixes[] = {"com.veltrix.vantaged.bundle-",
                                                  "com.veltrix.vantaged.executable-"};

// The name must be longer than the suffix, so "Maps.app" matches but an entry called just ".app"
// does not.
bool hasSuffix(const std::string& name, std::string_view suffix) {
    return name.size() > suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "/a/b//" becomes "/a/b", while "/" is kept because the loop stops at one character.
std::string stripTrailingSlashes(std::string_view path) {
    std::string out(path);
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

// The entry names of a directory ending in suffix, sorted; nothing when it cannot be read.
std::vector<std::string> entriesWithSuffix(const std::string& directory, std::string_view suffix) {
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    if (!dir)
        return names;
    while (dirent* entry = readdir(dir)) {
        // Copied at once, because the next readdir may overwrite the entry.
        std::string name = entry->d_name;
        if (hasSuffix(name, suffix))
            names.push_back(std::move(name));
    }
    closedir(dir);
    // readdir gives no fixed order; sorting keeps listings, and the choice between bundles with
    // the same identifier, the same from one query to the next.
    std::sort(names.begin(), names.end());
    return names;
}

std::string stringValue(const PVDictionaryRef& info, std::string_view key) {
    auto value = info ? PVCast<PVString>(info->valueForKey(key)) : nullptr;
    return value ? value->str() : std::string();
}

// The Info dictionaries read so far, by Info.plist path, with the file's state when read: a query reads
// and parses a bundle again only when its Info.plist changed, and a refusal is logged once per state.
struct InfoState {
    dev_t device = 0;
    // Inode numbers are unique only within one device, so both are compared.
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const InfoState& o) const {
        return device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
    }
};
struct CachedInfo {
    InfoState state;
    PVDictionaryRef info; // null: refused (logged when it was read)
};
// Guards gInfoCache only. It is not held while a bundle is parsed, so two threads may read the
// same bundle at once and the later one's entry stays.
std::mutex gCacheMutex;
std::map<std::string, CachedInfo> gInfoCache;

// The Info dictionary of a trusted bundle with an acceptable identifier; null otherwise.
PVDictionaryRef trustedInfo(const std::string& path) {
    if (!PVAppRegistry::isTrustedPath(path))
        return nullptr;
    const std::string infoPath = path + "/Info.plist";
    struct stat st {};
    if (lstat(infoPath.c_str(), &st) != 0)
        return nullptr;
    // Taken before the file is parsed. If the file is replaced in between, the entry carries the
    // older state, the next query finds a mismatch and reads again.
    const InfoState state{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    {
        std::lock_guard<std::mutex> lock(gCacheMutex);
        auto it = gInfoCache.find(infoPath);
        // Ownership and mode are not part of InfoState, and a chmod changes none of its fields, so
        // the check is repeated on a hit: a file made group-writable since it was cached is not
        // answered from here.
        if (it != gInfoCache.end() && it->second.state == state && PVAppRegistry::isTrustedPath(infoPath))
            return it->second.info;
    }
    PVDictionaryRef info;
    if (!PVAppRegistry::isTrustedPath(infoPath)) {
        // The ".0" prints none of its argument but still takes one, so an argument has to stand
        // before the path to keep the rest lined up with the format.
        PVLOG_DEFAULT(appsLog(),
                      "{\"msg%{public}.0s\":\"#Warning untrusted bundle ignored\", \"path\":\"%{public}s\"}",
                      "", path.c_str());
    } else if (PVBundleRef bundle = PVBundle::create(path)) {
        const std::string identifier = stringValue(bundle->infoDictionary(), "PVBundleIdentifier");
        if (PVAppRegistry::isAcceptableIdentifier(identifier))
            info = bundle->infoDictionary();
        else
            PVLOG_DEFAULT(appsLog(),
                          "{\"msg%{public}.0s\":\"#Warning bundle with an unacceptable identifier ignored\", "
                          "\"path\":\"%{public}s\", \"identifier\":\"%{public}s\"}",
                          "", path.c_str(), identifier.c_str());
    }
    std::lock_guard<std::mutex> lock(gCacheMutex);
    gInfoCache[infoPath] = CachedInfo{state, info};
    return info;
}

// The record of a bundle directory; null when it is not a trusted bundle with an acceptable identifier.
std::shared_ptr<PVAppRecord> readBundle(const std::string& path) {
    PVDictionaryRef info = trustedInfo(path);
    if (!info)
        return nullptr;
    return PVAppRegistry::recordFromInfo(path, info);
}

// Walks the folders in order and returns either the applications or their plug-ins, never both. A
// plug-in is looked for only inside an application that was itself accepted, so refusing an
// application drops its plug-ins too.
std::vector<PVAppRecordRef> scan(bool plugIns) {
    std::vector<PVAppRecordRef> out;
    for (const std::string& directory : PVAppRegistry::applicationDirectories()) {
        for (const std::string& name : entriesWithSuffix(directory, ".app")) {
            auto app = readBundle(directory + "/" + name);
            if (!app)
                continue;
            if (!plugIns) {
                out.push_back(app);
                continue;
            }
            const std::string plugInDirectory = app->path + "/PlugIns";
            for (const std::string& plugInName : entriesWithSuffix(plugInDirectory, ".appex")) {
                auto plugIn = readBundle(plugInDirectory + "/" + plugInName);
                if (!plugIn)
                    continue;
                // The info pointer can be used without a test, because recordFromInfo makes no
                // record without a dictionary. A plug-in whose extension dictionary comes out null
                // is still listed, with an empty extension point.
                auto extension = PVCast<PVDictionary>(plugIn->info->valueForKey("PVExtension"));
                plugIn->isPlugIn = true;
                plugIn->extensionPointIdentifier = stringValue(extension, "PVExtensionPointIdentifier");
                plugIn->containingBundleIdentifier = app->identifier;
                plugIn->containingBundlePath = app->path;
                out.push_back(plugIn);
            }
        }
    }
    return out;
}

// Builds the whole list before matching, so each call lists every folder again. With duplicate
// identifiers the earliest in folder and name order wins.
template <class Match> PVAppRecordRef first(bool plugIns, Match match) {
    for (const PVAppRecordRef& record : scan(plugIns))
        if (match(*record))
            return record;
    return nullptr;
}

} // namespace

std::string PVAppRecord::infoString(std::string_view key) const {
    return stringValue(info, key);
}

namespace PVAppRegistry {

// The order decides between duplicates: an application under "/Applications" in the root hides a
// shipped one with the same identifier in lookups, though allApplications lists both.
std::vector<std::string> applicationDirectories() {
    std::vector<std::string> out{PVRoot::path("/Applications")};
    std::string shipped = PVResources::path("Apps");
    if (!shipped.empty())
        out.push_back(shipped);
    return out;
}

std::shared_ptr<PVAppRecord> recordFromInfo(const std::string& path, const PVDictionaryRef& info) {
    const std::string identifier = stringValue(info, "PVBundleIdentifier");
    // The identifier is checked here as well as in trustedInfo, because callers may pass a
    // dictionary that did not come through there.
    if (!info || !isAcceptableIdentifier(identifier))
        return nullptr;
    auto record = std::make_shared<PVAppRecord>();
    record->info = info;
    record->identifier = identifier;
    record->path = path;
    const std::string executable = stringValue(info, "PVBundleExecutable");
    // Keeps the executable directly inside the bundle: "Maps" gives path + "/Maps", while
    // "../Maps" or ".." leaves executablePath empty. The record itself is still returned.
    if (!executable.empty() && executable.find('/') == std::string::npos && executable != "." &&
        executable != "..")
        record->executablePath = path + "/" + executable;
    record->displayName = stringValue(info, "PVBundleDisplayName");
    record->companionAppIdentifier = stringValue(info, "PVCompanionAppIdentifier");
    return record;
}

// Compares only the start of the identifier, with case: anything that begins with a reserved
// prefix is refused, but "com.veltrix.vantaged" alone is accepted. A shorter identifier is no
// problem, as substr stops at its end.
bool isAcceptableIdentifier(std::string_view identifier) {
    if (identifier.empty())
        return false;
    for (std::string_view prefix : kReservedPrefixes)
        if (identifier.substr(0, prefix.size()) == prefix)
            return false;
    return true;
}

bool isTrustedPath(const std::string& path) {
    struct stat st {};
    // lstat looks at the link itself rather than its target, which is what lets S_ISLNK see it. A
    // path that is empty or cannot be examined counts as not trusted.
    if (path.empty() || lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return false;
    const bool owner = st.st_uid == 0 || st.st_uid == geteuid();
    // Mode 0755 passes, 0775 fails on the group bit and 0757 on the bit for others.
    return owner && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

std::vector<PVAppRecordRef> allApplications() {
    return scan(false);
}

std::vector<PVAppRecordRef> allPlugIns() {
    return scan(true);
}

PVAppRecordRef applicationWithIdentifier(std::string_view identifier) {
    if (identifier.empty())
        return nullptr;
    return first(false, [&](const PVAppRecord& r) { return r.identifier == identifier; });
}

PVAppRecordRef plugInWithIdentifier(std::string_view identifier) {
    if (identifier.empty())
        return nullptr;
    return first(true, [&](const PVAppRecord& r) { return r.identifier == identifier; });
}

PVAppRecordRef plugInAtPath(std::string_view path) {
    // Record paths are built as directory + "/" + name and so never end in a slash; "/x/A.appex/"
    // would match nothing unless trimmed. The comparison is by text, so another spelling of the
    // same directory is not found.
    const std::string wanted = stripTrailingSlashes(path);
    if (wanted.empty())
        return nullptr;
    return first(true, [&](const PVAppRecord& r) { return r.path == wanted; });
}

// Runs a second full scan for plug-ins when no application matches.
PVAppRecordRef bundleWithIdentifier(std::string_view identifier) {
    if (auto app = applicationWithIdentifier(identifier))
        return app;
    return plugInWithIdentifier(identifier);
}

// "/x/Maps.app/Maps" is cut to "/x/Maps.app", and the record counts only if its own executablePath
// is exactly the given path, so other files in the bundle give null. The plug-in fields are filled
// by scan alone, so a record from here has isPlugIn false even for an extension.
PVAppRecordRef bundleForExecutable(const std::string& executablePath) {
    if (executablePath.empty() || executablePath[0] != '/')
        return nullptr;
    const size_t slash = executablePath.rfind('/');
    // A file directly under "/" would leave an empty directory name, so it belongs to no bundle.
    if (slash == 0)
        return nullptr;
    auto record = readBundle(executablePath.substr(0, slash));
    if (!record || record->executablePath != executablePath)
        return nullptr;
    return record;
}

} // namespace PVAppRegistry
