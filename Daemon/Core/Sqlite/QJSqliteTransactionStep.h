#pragma once
// One change of several statements, all or nothing, in a counted transaction of the connection (the
// migration steps of the stores that bring an older table up to date).
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"

#include <functional>

// Runs step inside a transaction. A step that answers false, or a commit that fails (a full disk), rolls
// the whole change back and leaves the connection free; true only when the change was committed.
inline bool QJSqliteRunTransactionStep(QJSqliteDatabase& db, const std::function<bool()>& step) {
    if (db.beginTransaction() != QJSqliteDatabase::kResultOk) {
        db.rollback();
        return false;
    }
    if (!step()) {
        db.rollback();
        return false;
    }
    if (db.endTransaction() != QJSqliteDatabase::kResultOk) {
        // A commit that failed may have ended the transaction already (SQLite rolls back one whose
        // journal it could not write) or left it open.
        if (db.transactionCount() > 0)
            db.rollback();
        return false;
    }
    return true;
}
