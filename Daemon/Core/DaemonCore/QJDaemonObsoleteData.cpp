#include "Daemon/Core/DaemonCore/QJDaemonObsoleteData.h"

#include "Daemon/Core/DaemonCore/QJDaemonCore.h"
#include "Daemon/Core/DaemonCore/QJDaemonCoreLog.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Settings/QJPreferences.h"
#include "Daemon/Core/Sqlite/QJSqliteObsoleteTables.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJLegacyFileManager.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVString.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Time/PVTime.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The legacy log names each line by the signature its readers know from earlier daemons (the deleting
// function, its file step and that step's per-entry block), not by this file's helper names.
constexpr const char* kDeleteSignature = "void QJDaemonCore::deleteObsoleteData(bool)";
constexpr const char* kStepsSignature = "void _deleteObsoleteData()";
constexpr const char* kEntrySignature = "void _deleteObsoleteData()_block_invoke";

#define QJ_OBSOLETE_LOG(signature, type, legacyLevel, format, ...)                                           \
    QJ_COMMON_LOG_SIGNED((signature), QJDaemonCoreLog(), (type), (legacyLevel),                              \
                         format __VA_OPT__(, ) __VA_ARGS__)

bool readStrings(const QJNameValuePair& pairs, const char* key, std::vector<std::string>& out) {
    PVArrayRef array;
    if (!pairs.get(PVString::create(key), array) || !array)
        return false;
    for (size_t i = 0; i < array->count(); ++i) {
        auto text = PVCast<PVString>(array->valueAt(i));
        if (!text)
            return false;
        out.push_back(text->str());
    }
    return true;
}

// One plain name inside a directory: no "/", not "." or "..", not empty.
bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The store directory (with its trailing slash) when it lies below the root and no part of it below the
// root is a symbolic link; empty otherwise.
std::string confinedStoreDirectory() {
    std::string directory = QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault);
    if (directory.empty())
        return {};
    std::string bare = directory;
    while (bare.size() > 1 && bare.back() == '/')
        bare.pop_back();
    std::string reason;
    if (!PVRoot::contains(bare) || !PVRoot::makeDirectories(bare, 0700, &reason)) {
        QJ_OBSOLETE_LOG(kStepsSignature, kPVLogTypeFault, 0,
                        "#Warning not deleting obsolete files outside the root: %{public}s %{public}s",
                        bare.c_str(), reason.c_str());
        return {};
    }
    return bare + "/";
}

void deleteFiles(const std::string& directory, const std::vector<std::string>& files) {
    for (const auto& name : files) {
        if (!isPlainName(name))
            continue;
        const std::string path = directory + name;
        QJ_OBSOLETE_LOG(kStepsSignature, kPVLogTypeDefault, 2, "#Notice Deleting %{public}s if present",
                        path.c_str());
        // unlink never follows a link in the last part; the directory was checked above.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            QJ_OBSOLETE_LOG(kStepsSignature, kPVLogTypeFault, 0, "Could not delete file %{public}s",
                            path.c_str());
    }
}

void deleteSubdirectory(const std::string& directory, const std::string& subdirectory) {
    if (!isPlainName(subdirectory))
        return;
    const std::string path = directory + subdirectory;
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return; // absent, or a link or file: nothing of ours to walk
    QJ_OBSOLETE_LOG(kStepsSignature, kPVLogTypeDebug, 2, "Deleting obsolete wifi subdirectory");
    // A directory that cannot be opened has no entries to walk, as one that cannot be read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        QJDirectoryForEachEntry(path.c_str(), [&](const char* name) {
            QJ_OBSOLETE_LOG(kEntrySignature, kPVLogTypeDebug, 2, "Deleting %s", (path + "/" + name).c_str());
            // Relative to the opened directory, so a link swapped in for it later is not followed.
            if (::unlinkat(fd, name, 0) != 0)
                QJ_OBSOLETE_LOG(kEntrySignature, kPVLogTypeFault, 0, "Could not delete file %{public}s",
                                name);
            return true;
        });
        ::close(fd);
    }
    ::rmdir(path.c_str()); // fails while an entry is left; that is fine
}

void migrateGestureService() {
    if ((QJPlatformInfo::motionProviders() & QJPlatformInfo::kMotionProviderGesture) == 0)
        return;
    QJPreferences homeShell("com.veltrix.homeshell", true, "mobile");
    std::string version;
    if (!homeShell.get("HSLastSystemVersion", version) || version.empty() || version.front() != '9')
        return;
    auto settings = QJDaemonSettings::instance();
    if (!settings->contains("GestureServiceEnabled"))
        settings->set("GestureServiceEnabled", true);
}

} // namespace

bool QJLoadObsoleteDataList(QJObsoleteDataList& list) {
    const std::string path = PVResources::path("DaemonCore/ObsoleteData.plist");
    QJNameValuePair pairs;
    QJObsoleteDataList read;
    std::string subdirectory;
    if (path.empty() || !pairs.loadFromFile(path.c_str()) || !readStrings(pairs, "Files", read.files) ||
        !readStrings(pairs, "CacheKeys", read.cacheKeys) ||
        !readStrings(pairs, "SettingsKeys", read.settingsKeys) ||
        !pairs.get("Subdirectory", read.subdirectory)) {
        QJ_OBSOLETE_LOG(kStepsSignature, kPVLogTypeFault, 0, "obsolete data list unreadable: %{public}s",
                        path.c_str());
        return false;
    }
    list = std::move(read);
    return true;
}

void QJDeleteObsoleteDataSteps() {
    SqliteDatabase_Helper_dropObsoleteTablesFromConsolidatedDatabase();
    SqliteDatabase_Helper_dropObsoleteTablesFromClassBDatabase();

    QJObsoleteDataList list;
    const bool haveList = QJLoadObsoleteDataList(list);
    auto settings = QJDaemonSettings::instance();
    if (haveList) {
        QJDaemonCache* cache = QJDaemonCache::instance();
        for (const auto& key : list.cacheKeys)
            cache->clear(key.c_str(), -1);
        cache->store();
        for (const auto& key : list.settingsKeys)
            settings->remove(key);

        const std::string directory = confinedStoreDirectory();
        if (!directory.empty()) {
            deleteFiles(directory, list.files);
            deleteSubdirectory(directory, list.subdirectory);
        }
    }
    migrateGestureService();
}

void QJDeleteObsoleteData(QJDaemonCore& core, bool force) {
    (void)core;
    QJRunObsoleteDataDeletion(force);
}

void QJRunObsoleteDataDeletion(bool force) {
    auto settings = QJDaemonSettings::instance();
    bool deleted = false;
    if (!force && settings->getExact(kQJObsoleteDataDeletedKey, deleted) && deleted) {
        QJ_OBSOLETE_LOG(kDeleteSignature, kPVLogTypeDebug, 2,
                        "Obsolete data has already been deleted; not deleting again");
        return;
    }
    QJ_OBSOLETE_LOG(kDeleteSignature, kPVLogTypeDebug, 2, "Deleting obsolete data");
    const PVAbsoluteTime start = PVAbsoluteTimeGetCurrent();
    QJDeleteObsoleteDataSteps();
    QJ_OBSOLETE_LOG(kDeleteSignature, kPVLogTypeDebug, 2, "Obsolete data deleted in %.2f seconds",
                    PVAbsoluteTimeGetCurrent() - start);
    // Last: a run that did not get here is repeated by the next daemon.
    settings->set(kQJObsoleteDataDeletedKey, true);
    settings->synchronize();
}
