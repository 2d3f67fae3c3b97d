#pragma once
// The part of a QJSqliteDatabase that its diagnostics handler shares: the owned statements and the
// observation. Private to the SQLite layer's sources.
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Platform/Notify/PVNotify.h"

#include <mutex>
#include <vector>

struct QJSqliteDatabase::Impl {
    // A leaf lock: guards owner and statements; taken under the connection mutex, never the other way.
    std::mutex mutex;
    QJSqliteDatabase* owner = nullptr;
    // In order of caching; finalized by the database's destructor.
    std::vector<sqlite3_stmt*> statements;
    PVNotifyToken token = kPVNotifyTokenNone;

    // The diagnostics dump: every owned statement's scan and sort counters.
    void dump();
};
