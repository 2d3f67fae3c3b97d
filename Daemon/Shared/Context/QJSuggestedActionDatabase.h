#pragma once
// QJSuggestedActionDatabase: the suggested-action manager's store, the table "SuggestedAction" of the
// daemon cache's class C database (readable once the device has been unlocked after boot). Built on the
// manager's silo: when the device was unlocked since boot it opens the store at once; otherwise it waits
// for the key bag's first-unlock notification, opens the store on the silo then, and stops observing once
// the store is open (a failed open keeps observing, so a later notification tries again).
//
// Everything but the notification's delivery (which only schedules work) runs on the silo.
#include "Daemon/Core/Sqlite/QJSqliteStatement.h"
#include "Platform/Notify/PVNotify.h"

#include <memory>

class QJSilo;
class QJSqliteDatabase;

class QJSuggestedActionDatabase {
public:
    static constexpr const char* kTableName = "SuggestedAction";

    explicit QJSuggestedActionDatabase(std::shared_ptr<QJSilo> silo);
    ~QJSuggestedActionDatabase();
    QJSuggestedActionDatabase(const QJSuggestedActionDatabase&) = delete;
    QJSuggestedActionDatabase& operator=(const QJSuggestedActionDatabase&) = delete;

    // Opens a new store in place of any held one and, when it is open, makes the table if necessary and
    // prepares its five statements.
    void initDatabase();
    bool isOpen() const;
    bool isObservingFirstUnlock() const { return fFirstUnlockToken != kPVNotifyTokenNone; }
    bool statementsPrepared() const;

private:
    void onFirstUnlock();
    void dropStatements();

    std::shared_ptr<QJSilo> fSilo;
    std::unique_ptr<QJSqliteDatabase> fDatabase;
    QJSqliteCachedStatement fInsertOrReplace;
    QJSqliteCachedStatement fSelectByIdentifier;
    QJSqliteCachedStatement fSelectAll;
    QJSqliteCachedStatement fDeleteAll;
    QJSqliteCachedStatement fDeleteByLastConsidered;
    PVNotifyToken fFirstUnlockToken = kPVNotifyTokenNone;
    std::shared_ptr<int> fLifetime = std::make_shared<int>(0);
};
