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

#include <vector>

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

// lstat looks at the link itself, where stat would follow it. A path that does not exist answers
// false, so a database or journal still to be created passes.
bool isLink(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Whether a part of path below the root (the file itself included) is a symbolic link.
bool passesThroughLink(const std::string& path) {
    // The search starts beyond the slash after the root, so the root itself is not examined. With
    // the root "/r" and the path "/r/a/b.db", the loop tests "/r/a" and the return tests
    // "/r/a/b.db".
    const std::string root = PVRoot::directory();
    for (size_t slash = path.find('/', root.size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        if (isLink(path.substr(0, slash)))
            return true;
    return isLink(path);
}

// The suffixes SQLite adds to a database's path for its rollback journal, its write-ahead log and
// that log's shared-memory index.
constexpr const char* kCompanions[] = {"-journal", "-wal", "-shm"};

// A writable database and its journals must be the daemon's own (PVStateFile.h): a database set aside
// takes its journals along, since SQLite would otherwise apply another file's journal to the fresh one.
// False when a file could be neither used nor set aside.
bool checkOwnership(const std::string& path) {
    const PVStateFileCheck database = PVCheckStateFileAndFolders(path);
    if (database == PVStateFileCheck::Refused)
        return false;
    // While the database stays in place, each journal is judged by itself and only a refusal fails
    // the check. Once the database has been set aside, its journals are moved whatever their own
    // state.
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
        // An empty name means the move failed. Going on would leave the old journal beside the
        // fresh database, so the whole check fails.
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

// The checks go from the path to the file and then to its protection class, and creation comes
// last, so a refusal before it leaves no freshly created database. A bad path, link, file type or
// owner gives SQLITE_CANTOPEN and an unavailable class gives SQLITE_AUTH, which lets a caller tell
// the two apart.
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
    // The ownership check may rename files, so a read-only database does not go through it.
    if (!properties.readOnly) {
        if (!checkOwnership(path)) {
            PVLOG_FAULT(databaseLog(),
                        "{\"msg%{public}.0s\":\"Refusing a database another user could write\", "
                        "\"path\":%{public, location:escape_only}s}",
                        "", path.c_str());
            return SQLITE_CANTOPEN;
        }
        // The check above may have set the file aside, so existence is read again; a stale true
        // would skip the creation below.
        exists = lstat(path.c_str(), &info) == 0;
    }

    // The file's own class governs once it has one; a file without one takes the requested class.
    const auto requested = PVDataProtectionClass(platformProtectionClass(properties.protection));
    int recorded = -1;
    if (exists && !QJCommonGetFileProtectionClass(path.c_str(), &recorded))
        recorded = -1;
    PVDataProtectionClass effective = requested;
    // A class recorded on the file wins over the requested one: a file recorded as class C and
    // opened with class A requested is tested for class C. The mismatch is only logged.
    if (recorded >= kPVDataProtectionClassA && recorded <= kPVDataProtectionClassD) {
        effective = PVDataProtectionClass(recorded);
        if (effective != requested)
            PVLOG_DEFAULT(databaseLog(),
                          "{\"msg%{public}.0s\":\"#warning Database file carries another protection class\", "
                          "\"path\":%{public, location:escape_only}s, \"recorded\":%{public}d, "
                          "\"requested\":%{public}d}",
                          "", path.c_str(), recorded, int(requested));
    }
    // The second argument is true only when a file is about to be created. Asking before the
    // creation keeps an unavailable class from leaving an empty file behind.
    if (!PVKeyBag::isClassAvailable(effective, !exists && !properties.readOnly))
        return SQLITE_AUTH;

    if (properties.readOnly)
        return SQLITE_OK;
    if (!exists) {
        // O_EXCL makes this call create a file or fail, never open an existing one. EEXIST
        // therefore means that the file appeared after the lstat above, and it is accepted as the
        // database.
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            const int error = errno;
            PVLOG_FAULT(databaseLog(),
                        "{\"msg%{public}.0s\":\"could not create database file\", "
                        "\"path\":%{public, location:escape_only}s, \"errno\":%{public}d}",
                        "", path.c_str(), error);
            return SQLITE_CANTOPEN;
        }
        // Only the file and its mode are wanted here. SQLite opens the path itself and takes an
        // empty file as an empty database.
        if (fd >= 0)
            close(fd);
    }
    return SQLITE_OK;
}

// The text is copied, because SQLite's pointer is valid only until the statement is stepped, reset
// or finalized. Text with an embedded NUL ends at it.
std::string QJSqliteInternal::columnText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}

// maintainRowCounts creates triggers from this text and isOwnTrigger compares stored ones with it.
// After a change of wording, triggers in existing files count as foreign: they are dropped from a
// writable database, and a read-only one is refused. For the table T the insert trigger is
// TIncrementRowCount, which adds 1 to the row with rowid 1 in TCounts.
std::string QJSqliteInternal::rowCountTriggerSql(const std::string& table, bool increment, bool ifNotExists) {
    return std::string("CREATE TRIGGER ") + (ifNotExists ? "IF NOT EXISTS " : "") + table +
           (increment ? "IncrementRowCount AFTER INSERT ON " : "DecrementRowCount AFTER DELETE ON ") + table +
           " FOR EACH ROW BEGIN UPDATE " + table + "Counts SET Count=Count" + (increment ? "+" : "-") +
           "1 WHERE rowid=1; END";
}

namespace {

// Whether a schema entry is one of the row-count triggers the layer makes (maintainRowCounts), to the
// letter: anything else in sqlite_master beside tables and indexes came from someone else.
bool isOwnTrigger(const std::string& name, const std::string& table, const std::string& sql) {
    // The name and the whole SQL text must both match for the same direction, so a trigger that
    // borrows the name with another body is still foreign.
    for (bool increment : {true, false})
        if (name == table + (increment ? "IncrementRowCount" : "DecrementRowCount") &&
            sql == rowCountTriggerSql(table, increment))
            return true;
    return false;
}

// Names read from a file need not be plain identifiers, so they are quoted for the DROP statement
// with inner quotes doubled: a"b becomes "a""b".
std::string quotedIdentifier(const std::string& name) {
    std::string quoted = "\"";
    for (char c : name)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

} // namespace

int QJSqliteInternal::refuseForeignSchema(sqlite3* db, bool readOnly, const std::string& path) {
    // A trigger or view runs with the daemon's rights whatever wrote it: SQLite takes no function with side
    // effects (nor a virtual table) from the schema, and nothing may write the schema as plain data.
    int enabled = -1;
    // SQLite writes the setting in force to enabled after each call, so a call that succeeds
    // without changing the setting is noticed as well. The check of the schema below runs in
    // either case.
    if (sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &enabled) != SQLITE_OK || enabled != 0 ||
        sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &enabled) != SQLITE_OK || enabled != 1)
        PVLOG_FAULT(databaseLog(),
                    "{\"msg%{public}.0s\":\"Could not set the schema defences\", \"path\":%{public, "
                    "location:escape_only}s}",
                    "", path.c_str());
    struct Foreign {
        std::string type, name;
    };
    // Entries are gathered first and dropped after the SELECT is finalized, so that no statement
    // is still reading sqlite_master while the schema changes.
    std::vector<Foreign> foreign;
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(
        db, "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE type IN ('trigger', 'view')", -1,
        &statement, nullptr);
    // SQLITE_DONE leaves the loop with rc still SQLITE_OK; a failed prepare or step leaves its own
    // code in rc for the test below.
    while (rc == SQLITE_OK) {
        const int step = sqlite3_step(statement);
        if (step == SQLITE_DONE)
            break;
        if (step != SQLITE_ROW) {
            rc = step;
            break;
        }
        const std::string type = columnText(statement, 0), name = columnText(statement, 1);
        // The layer makes no views, so a view is foreign whatever it contains.
        if (type != "trigger" || !isOwnTrigger(name, columnText(statement, 2), columnText(statement, 3)))
            foreign.push_back({type, name});
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_OK) {
        PVLOG_FAULT(databaseLog(),
                    "{\"msg%{public}.0s\":\"Could not read the database schema\", \"path\":%{public, "
                    "location:escape_only}s, \"rc\":" QJ_SQLITE_RC_FORMAT "}",
                    "", path.c_str(), QJ_SQLITE_RC(rc));
        return rc;
    }
    for (const Foreign& entry : foreign) {
        // Nothing can be dropped from a read-only file, so the first foreign entry refuses the
        // database.
        if (readOnly) {
            PVLOG_FAULT(
                databaseLog(),
                "{\"msg%{public}.0s\":\"Refusing a read-only database with a trigger or view the daemon "
                "did not make\", \"path\":%{public, location:escape_only}s, \"type\":%{public, "
                "location:escape_only}s, \"name\":%{private, location:escape_only}s}",
                "", path.c_str(), entry.type.c_str(), entry.name.c_str());
            return SQLITE_CANTOPEN;
        }
        // IF EXISTS matters here: dropping a view takes the triggers attached to it along, and
        // such a trigger may still be waiting in the list.
        const std::string drop =
            (entry.type == "trigger" ? "DROP TRIGGER IF EXISTS " : "DROP VIEW IF EXISTS ") +
            quotedIdentifier(entry.name);
        rc = sqlite3_exec(db, drop.c_str(), nullptr, nullptr, nullptr);
        PVLOG_ERROR(databaseLog(),
                    "{\"msg%{public}.0s\":\"#warning Dropped a trigger or view the daemon did not make\", "
                    "\"path\":%{public, location:escape_only}s, \"type\":%{public, location:escape_only}s, "
                    "\"name\":%{private, location:escape_only}s, \"rc\":" QJ_SQLITE_RC_FORMAT "}",
                    "", path.c_str(), entry.type.c_str(), entry.name.c_str(), QJ_SQLITE_RC(rc));
        // A failed drop ends the run with its code, so the caller is not told SQLITE_OK while a
        // foreign entry remains.
        if (rc != SQLITE_OK)
            return rc;
    }
    return SQLITE_OK;
}
