/*
 * Reads two lists of table names from a property list and drops those tables from two databases.
 * Each public helper picks a database by protection and persistence, and picks its list by a
 * pointer to member. The lists are loaded before the database is opened, so an unreadable resource
 * leaves the database untouched. The drops themselves go through QJSqliteDatabase::dropTables as
 * one batch.
 */
#include "Daemon/Core/Sqlite/QJSqliteObsoleteTables.h"

#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Daemon/Core/Sqlite/QJSqliteInternal.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Root/PVResources.h"

namespace {

constexpr const char* kListsResource = "DaemonCore/ObsoleteTables.plist";

// Names are appended as they are read, so out may hold a partial list when this returns false; the
// caller has to discard it then.
bool readNames(const PVDictionaryRef& root, const char* key, std::vector<std::string>& out) {
    auto list = root->valueForKeyAs<PVArray>(key);
    if (!list)
        return false;
    for (size_t i = 0; i < list->count(); ++i) {
        auto name = PVCast<PVString>(list->valueAt(i));
        if (!name || name->str().empty())
            return false;
        out.push_back(name->str());
    }
    return true;
}

void dropObsoleteTables(int32_t protection, int32_t persistence,
                        std::vector<std::string> QJObsoleteTableLists::*which, const char* refusal) {
    QJObsoleteTableLists lists;
    if (!QJLoadObsoleteTableLists(lists))
        return;
    QJSqliteDatabase::SqliteProperties properties;
    properties.protection = protection;
    properties.persistence = persistence;
    QJSqliteDatabase db(properties);
    if (!db.isOpen()) {
        PVLOG_FAULT(QJSqliteInternal::databaseLog(), "%{public}s", refusal);
        return;
    }
    // These pointers borrow the strings in lists, which must stay alive and unchanged until
    // dropTables returns.
    std::vector<const char*> tables;
    for (const std::string& name : lists.*which)
        tables.push_back(name.c_str());
    // dropTables walks the array up to a null pointer. An empty list therefore becomes an array
    // holding only the null, and no table is dropped.
    tables.push_back(nullptr);
    db.dropTables(tables.data());
}

} // namespace

bool QJLoadObsoleteTableLists(QJObsoleteTableLists& lists) {
    const std::string path = PVResources::path(kListsResource);
    PVDataRef data =
        path.empty() ? nullptr : PVDataCreateWithContentsOfFile(path, PVPropertyListLimits{}.maxBytes);
    auto root = data ? PVCast<PVDictionary>(PVPropertyListCreateWithData(data)) : nullptr;
    // Both lists are read into a local and moved out together at the end, so a bad "ClassB" list
    // does not leave a new "Consolidated" list in the caller's object.
    QJObsoleteTableLists read;
    if (!root || !readNames(root, "Consolidated", read.consolidated) ||
        !readNames(root, "ClassB", read.classB)) {
        PVLOG_ERROR(QJSqliteInternal::databaseLog(),
                    "obsolete table lists unreadable, no table dropped: %{public}s", path.c_str());
        return false;
    }
    lists = std::move(read);
    return true;
}

void SqliteDatabase_Helper_dropObsoleteTablesFromConsolidatedDatabase() {
    dropObsoleteTables(QJSqliteDatabase::kSqlitePropertyProtectionNone,
                       QJSqliteDatabase::kSqlitePropertyPersistenceConsolidated,
                       &QJObsoleteTableLists::consolidated,
                       "consolidated database not valid; unable to drop obsolete tables");
}

void SqliteDatabase_Helper_dropObsoleteTablesFromClassBDatabase() {
    dropObsoleteTables(QJSqliteDatabase::kSqlitePropertyProtectionClassB,
                       QJSqliteDatabase::kSqlitePropertyPersistenceCache, &QJObsoleteTableLists::classB,
                       "Class B database not valid; unable to drop obsolete tables");
}
