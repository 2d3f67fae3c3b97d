#pragma once
// Clean-up of tables that earlier versions of the daemon kept in two shared databases and that nothing
// reads any more. The daemon core runs both among its obsolete-data deletions; running them again
// changes nothing. Run on the caller's silo; each opens and closes its database itself.

// Drops the obsolete tables of the unprotected "consolidated" database.
void SqliteDatabase_Helper_dropObsoleteTablesFromConsolidatedDatabase();
// Drops the obsolete tables of the class-B cache database.
void SqliteDatabase_Helper_dropObsoleteTablesFromClassBDatabase();

// The lists, null-terminated, in the order they are dropped.
extern const char* const kQJObsoleteConsolidatedTables[];
extern const char* const kQJObsoleteClassBTables[];
