#pragma once
// Clean-up of tables that earlier versions of the daemon kept in two shared databases and that nothing
// reads any more. The daemon core runs both among its obsolete-data deletions; running them again
// changes nothing. Run on the caller's silo; each opens and closes its database itself.
//
// The lists are data: Resources/DaemonCore/ObsoleteTables.plist, read at each run (once per
// installation). A missing or malformed file is logged and drops nothing.
#include <string>
#include <vector>

// Drops the obsolete tables of the unprotected "consolidated" database.
void SqliteDatabase_Helper_dropObsoleteTablesFromConsolidatedDatabase();
// Drops the obsolete tables of the class-B cache database.
void SqliteDatabase_Helper_dropObsoleteTablesFromClassBDatabase();

// The lists, in the order they are dropped.
struct QJObsoleteTableLists {
    std::vector<std::string> consolidated;
    std::vector<std::string> classB;
};
// Reads both lists; false (logged as an error) when the file is missing, is not a dictionary, or a list
// is missing or holds anything but non-empty strings. The lists are left as they were then.
bool QJLoadObsoleteTableLists(QJObsoleteTableLists& lists);
