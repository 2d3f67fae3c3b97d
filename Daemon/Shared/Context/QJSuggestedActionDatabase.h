#pragma once
// QJSuggestedActionDatabase: the suggested-action manager's store, the table "SuggestedAction" of the
// daemon cache's class C database (readable once the device has been unlocked after boot). Built on the
// manager's silo: when the device was unlocked since boot it opens the store at once; otherwise it waits
// for the key bag's first-unlock notification, opens the store on the silo then, and stops observing once
// the store is open (a failed open keeps observing, so a later notification tries again).
//
// Reads and writes answer a result code and never throw: before the store is open every one answers
// failure without touching storage.
//
// Everything but the notification's delivery (which only schedules work) runs on the silo.
#include "Daemon/Core/Sqlite/QJSqliteStatement.h"
#include "Platform/Notify/PVNotify.h"

#include <memory>

#include <string>

class QJSilo;
class QJSqliteDatabase;
struct QJSuggestedActionRecord;

class QJSuggestedActionDatabase {
public:
    static constexpr const char* kTableName = "SuggestedAction";

    enum ResultCode : int {
        kResultSuccess = 0, // a read: found
        kResultFailure = 1,
        kResultNoSuchRecord = 2,
    };

    explicit QJSuggestedActionDatabase(std::shared_ptr<QJSilo> silo);
    ~QJSuggestedActionDatabase();
    QJSuggestedActionDatabase(const QJSuggestedActionDatabase&) = delete;
    QJSuggestedActionDatabase& operator=(const QJSuggestedActionDatabase&) = delete;

    // Opens a new store in place of any held one and, when it is open, makes the table if necessary and
    // prepares its three statements (insert or replace, read by identifier, purge).
    void initDatabase();

    // Inserts or replaces the row of the record's identifier.
    ResultCode setRecord(const QJSuggestedActionRecord& record);
    // Fills record from the row of identifier; without one answers kResultNoSuchRecord and leaves it as
    // it was.
    ResultCode getRecord(const std::string& identifier, QJSuggestedActionRecord& record);
    // Deletes every row last considered at or before time (seconds since the reference date) and returns
    // the freed pages to the file system.
    ResultCode deleteAllRecordsNotConsideredSince(double time);
    bool isOpen() const;
    bool isObservingFirstUnlock() const { return fFirstUnlockToken != kPVNotifyTokenNone; }
    bool statementsPrepared() const;

private:
    void onFirstUnlock();
    // Opens the store and, once it is open, stops observing the first unlock.
    void openAfterFirstUnlock();
    void dropStatements();

    std::shared_ptr<QJSilo> fSilo;
    std::unique_ptr<QJSqliteDatabase> fDatabase;
    QJSqliteCachedStatement fInsertOrReplace;
    QJSqliteCachedStatement fSelectByIdentifier;
    QJSqliteCachedStatement fDeleteByLastConsidered;
    PVNotifyToken fFirstUnlockToken = kPVNotifyTokenNone;
    std::shared_ptr<int> fLifetime = std::make_shared<int>(0);
};
