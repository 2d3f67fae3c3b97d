#include "Daemon/Shared/Context/QJSuggestedActionDatabase.h"

#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJSilo.h"

namespace {

PVLogRef suggestedActionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Context", "SuggestedAction");
    return log;
}

constexpr const char* kColumnNames[] = {"identifier", "suggestedCount", "lastSuggestedTimestamp",
                                        "lastConsideredTimestamp", nullptr};
constexpr const char* kSelect =
    "SELECT identifier, suggestedCount, lastSuggestedTimestamp, lastConsideredTimestamp FROM SuggestedAction";

QJSqliteDatabase::SqliteProperties storeProperties() {
    QJSqliteDatabase::SqliteProperties p;
    p.protection = QJSqliteDatabase::kSqlitePropertyProtectionClassC;
    p.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
    return p;
}

} // namespace

QJSuggestedActionDatabase::QJSuggestedActionDatabase(std::shared_ptr<QJSilo> silo) : fSilo(std::move(silo)) {
    if (PVKeyBag::unlockedSinceBoot() == 1) {
        initDatabase();
        return;
    }
    // Delivered on a queue of its own at once, even while the process would be suspended; the work is the
    // silo's.
    static PVDispatchQueueRef sQueue = PVDispatchQueue::createSerial("QJSuggestedActionDatabaseFirstUnlock");
    std::weak_ptr<int> alive = fLifetime;
    auto target = fSilo;
    fFirstUnlockToken = PVNotify::observe(
        PVKeyBag::kFirstUnlockNotification, sQueue,
        [this, alive, target](PVNotifyToken) {
            target->async([this, alive] {
                if (alive.lock())
                    onFirstUnlock();
            });
        },
        this);
}

QJSuggestedActionDatabase::~QJSuggestedActionDatabase() {
    fLifetime.reset();
    PVNotify::cancelAll(this);
    dropStatements();
}

void QJSuggestedActionDatabase::dropStatements() {
    // The statements belong to the database; they go before it does.
    for (auto* s :
         {&fInsertOrReplace, &fSelectByIdentifier, &fSelectAll, &fDeleteAll, &fDeleteByLastConsidered})
        *s = QJSqliteCachedStatement{};
}

void QJSuggestedActionDatabase::initDatabase() {
    PVLOG_DEFAULT(suggestedActionLog(), "initalizing database table, %{public}s", kTableName);
    dropStatements();
    fDatabase = std::make_unique<QJSqliteDatabase>(storeProperties());
    if (!fDatabase->isOpen())
        return;
    static const QJSqliteDatabase::ColumnInfo kColumns[] = {
        {"identifier", QJSqliteDatabase::kColumnTypeText, true, false},
        {"suggestedCount", QJSqliteDatabase::kColumnTypeInteger, false, false},
        {"lastSuggestedTimestamp", QJSqliteDatabase::kColumnTypeFloat, false, false},
        {"lastConsideredTimestamp", QJSqliteDatabase::kColumnTypeFloat, false, false},
        {nullptr, QJSqliteDatabase::kColumnTypeNull, false, false}};
    fDatabase->createTableIfNecessary(kTableName, kColumns, nullptr, false);
    fInsertOrReplace = fDatabase->getInsertStatement(kTableName, kColumnNames, true);
    fSelectByIdentifier = fDatabase->getStatement((std::string(kSelect) + " WHERE identifier = ?").c_str());
    fSelectAll = fDatabase->getStatement(kSelect);
    fDeleteAll = fDatabase->getStatement("DELETE FROM SuggestedAction");
    fDeleteByLastConsidered =
        fDatabase->getStatement("DELETE FROM SuggestedAction WHERE lastConsideredTimestamp < ?");
}

bool QJSuggestedActionDatabase::isOpen() const {
    return fDatabase && fDatabase->isOpen();
}

bool QJSuggestedActionDatabase::statementsPrepared() const {
    return fInsertOrReplace.isValid() && fSelectByIdentifier.isValid() && fSelectAll.isValid() &&
           fDeleteAll.isValid() && fDeleteByLastConsidered.isValid();
}

void QJSuggestedActionDatabase::onFirstUnlock() {
    fSilo->assertInside();
    initDatabase();
    if (isOpen()) {
        PVNotify::cancelAll(this);
        fFirstUnlockToken = kPVNotifyTokenNone;
    }
}
