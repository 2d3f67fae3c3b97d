// Preparing database files: what the platform's SQLite does for its protection open flags, done here
// around stock SQLite.
#include "Daemon/Core/Sqlite/QJSqliteInternal.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Platform/Core/PVData.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Root/PVStateFolders.h"

#include <sqlite3.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace QJSqliteInternal;

int QJSqliteInternal::platformProtectionClass(int32_t protection) {
    switch (protection) {
    case QJSqliteDatabase::kSqlitePropertyProtectionClassA:
        return kPVDataProtectionClassA;
    case QJSqliteDatabase::kSqlitePropertyProtectionClassB:
        return kPVDataProtectionClassB;
    case QJSqliteDatabase::kSqlitePropertyProtectionClassC:
        return kPVDataProtectionClassC;
    default:
        return kPVDataProtectionClassD;
    }
}

namespace {

bool isLink(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Whether a part of path below the root (the file itself included) is a symbolic link.
bool passesThroughLink(const std::string& path) {
    const std::string root = PVRoot::directory();
    for (size_t slash = path.find('/', root.size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        if (isLink(path.substr(0, slash)))
            return true;
    return isLink(path);
}

constexpr const char* kCompanions[] = {"-journal", "-wal", "-shm"};

// A writable database and its journals must be the daemon's own (PVStateFile.h): a database set aside
// takes its journals along, since SQLite would otherwise apply another file's journal to the fresh one.
// False when a file could be neither used nor set aside.
bool checkOwnership(const std::string& path) {
    const PVStateFileCheck database = PVCheckStateFileAndFolders(path);
    if (database == PVStateFileCheck::Refused)
        return false;
    for (const char* suffix : kCompanions) {
        const std::string companion = path + suffix;
        if (database != PVStateFileCheck::SetAside) {
            if (PVCheckStateFile(companion) == PVStateFileCheck::Refused)
                return false;
            continue;
        }
        struct stat info;
        if (lstat(companion.c_str(), &info) != 0)
            continue;
        PVError error;
        const std::string aside = PVFileSetAside(companion, ".untrusted", &error);
        if (aside.empty()) {
            PVLOG_FAULT(databaseLog(),
                        "{\"msg%{public}.0s\":\"Refusing a database whose journal cannot be set aside\", "
                        "\"path\":%{public, location:escape_only}s, \"error\":%{public}s}",
                        "", companion.c_str(), error.description.c_str());
            return false;
        }
        PVLOG_DEFAULT(
            databaseLog(),
            "{\"msg%{public}.0s\":\"#warning Journal of a database set aside kept with it\", "
            "\"path\":%{public, location:escape_only}s, \"aside\":%{public, location:escape_only}s}",
            "", companion.c_str(), aside.c_str());
    }
    return true;
}

} // namespace

int QJSqliteInternal::prepareDatabaseFile(const QJSqliteDatabase::SqliteProperties& properties,
                                          const std::string& path) {
    if (path == ":memory:")
        return SQLITE_OK;
    if (path.empty() || path[0] != '/' || !PVRoot::contains(path)) {
        PVLOG_FAULT(databaseLog(),
                    "{\"msg%{public}.0s\":\"Refusing a database outside the daemon's root\", "
                    "\"path\":%{public, location:escape_only}s}",
                    "", path.c_str());
        return SQLITE_CANTOPEN;
    }
    bool linked = passesThroughLink(path);
    for (const char* suffix : kCompanions)
        linked = linked || isLink(path + suffix);
    if (linked) {
        PVLOG_FAULT(databaseLog(),
                    "{\"msg%{public}.0s\":\"Refusing a database reached through a symbolic link\", "
                    "\"path\":%{public, location:escape_only}s}",
                    "", path.c_str());
        return SQLITE_CANTOPEN;
    }
    struct stat info;
    bool exists = lstat(path.c_str(), &info) == 0;
    if (exists && !S_ISREG(info.st_mode)) {
        PVLOG_FAULT(databaseLog(),
                    "{\"msg%{public}.0s\":\"Refusing a database that is not a regular file\", "
                    "\"path\":%{public, location:escape_only}s}",
                    "", path.c_str());
        return SQLITE_CANTOPEN;
    }
    if (!properties.readOnly) {
        if (!checkOwnership(path)) {
            PVLOG_FAULT(databaseLog(),
                        "{\"msg%{public}.0s\":\"Refusing a database another user could write\", "
                        "\"path\":%{public, location:escape_only}s}",
                        "", path.c_str());
            return SQLITE_CANTOPEN;
        }
        exists = lstat(path.c_str(), &info) == 0;
    }

    // The file's own class governs once it has one; a file without one takes the requested class.
    const auto requested = PVDataProtectionClass(platformProtectionClass(properties.protection));
    int recorded = -1;
    if (exists && !QJCommonGetFileProtectionClass(path.c_str(), &recorded))
        recorded = -1;
    PVDataProtectionClass effective = requested;
    if (recorded >= kPVDataProtectionClassA && recorded <= kPVDataProtectionClassD) {
        effective = PVDataProtectionClass(recorded);
        if (effective != requested)
            PVLOG_DEFAULT(databaseLog(),
                          "{\"msg%{public}.0s\":\"#warning Database file carries another protection class\", "
                          "\"path\":%{public, location:escape_only}s, \"recorded\":%{public}d, "
                          "\"requested\":%{public}d}",
                          "", path.c_str(), recorded, int(requested));
    }
    if (!PVKeyBag::isClassAvailable(effective, !exists && !properties.readOnly))
        return SQLITE_AUTH;

    if (properties.readOnly)
        return SQLITE_OK;
    if (!exists) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            const int error = errno;
            PVLOG_FAULT(databaseLog(),
                        "{\"msg%{public}.0s\":\"could not create database file\", "
                        "\"path\":%{public, location:escape_only}s, \"errno\":%{public}d}",
                        "", path.c_str(), error);
            return SQLITE_CANTOPEN;
        }
        if (fd >= 0)
            close(fd);
    }
    return SQLITE_OK;
}
