#include "Daemon/Shared/Context/QJSuggestedActionDatabase.h"

#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Shared/Context/QJSuggestedActionRecord.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJSilo.h"

#include <sqlite3.h>

namespace {

constexpr const char* kColumnNames[] = {"identifier", "suggestedCount", "lastSuggestedTimestamp",
                                        "lastConsideredTimestamp", nullptr};
constexpr const char* kSelectByIdentifier = "SELECT * FROM SuggestedAction WHERE identifier == ?";
constexpr const char* kDeleteNotConsideredSince =
    "DELETE FROM SuggestedAction WHERE lastConsideredTimestamp <= ?";

// The manager's lines: debug in the unified log and in the legacy log.
#define SUGGESTED_ACTION_DEBUG(format, ...) QJ_LEGACY_DEBUG(format __VA_OPT__(, ) __VA_ARGS__)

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
    // The first unlock may have come on another thread since the look above, before the observation
    // existed; it is posted once, so the store would stay closed for the whole run. Looked at again now
    // that nothing can be missed: the store then opens here, as it would have at once.
    if (PVKeyBag::unlockedSinceBoot() == 1)
        openAfterFirstUnlock();
}

QJSuggestedActionDatabase::~QJSuggestedActionDatabase() {
    fLifetime.reset();
    PVNotify::cancelAll(this);
    dropStatements();
}

void QJSuggestedActionDatabase::dropStatements() {
    // The statements belong to the database; they go before it does.
    for (auto* s : {&fInsertOrReplace, &fSelectByIdentifier, &fDeleteByLastConsidered})
        *s = QJSqliteCachedStatement{};
}

void QJSuggestedActionDatabase::initDatabase() {
    SUGGESTED_ACTION_DEBUG("initalizing database table, %{public}s", kTableName);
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
    fSelectByIdentifier = fDatabase->getStatement(kSelectByIdentifier);
    fDeleteByLastConsidered = fDatabase->getStatement(kDeleteNotConsideredSince);
}

bool QJSuggestedActionDatabase::isOpen() const {
    return fDatabase && fDatabase->isOpen();
}

bool QJSuggestedActionDatabase::statementsPrepared() const {
    return fInsertOrReplace.isValid() && fSelectByIdentifier.isValid() && fDeleteByLastConsidered.isValid();
}

void QJSuggestedActionDatabase::onFirstUnlock() {
    fSilo->assertInside();
    // A notification already on its way when the store opened (at construction) finds nothing to do.
    if (!isOpen())
        openAfterFirstUnlock();
}

void QJSuggestedActionDatabase::openAfterFirstUnlock() {
    initDatabase();
    if (isOpen()) {
        PVNotify::cancelAll(this);
        fFirstUnlockToken = kPVNotifyTokenNone;
    }
}

QJSuggestedActionDatabase::ResultCode
QJSuggestedActionDatabase::setRecord(const QJSuggestedActionRecord& record) {
    if (!isOpen())
        return kResultFailure;
    auto statement = fInsertOrReplace.makeStatement();
    if (!statement) {
        SUGGESTED_ACTION_DEBUG("issue getting scoped statement");
        return kResultFailure;
    }
    sqlite3_stmt* s = statement->getStatement();
    if (!QJSqliteDatabase::bind(s, 1, record.identifier) ||
        !QJSqliteDatabase::bind(s, 2, record.suggestedCount) ||
        !QJSqliteDatabase::bind(s, 3, record.lastSuggestedTimestamp) ||
        !QJSqliteDatabase::bind(s, 4, record.lastConsideredTimestamp))
        return kResultFailure;
    SUGGESTED_ACTION_DEBUG("set suggested action, %{private}s", record.description().c_str());
    // Errors are the database layer's to log and handle.
    fDatabase->executeStatement(s);
    return kResultSuccess;
}

QJSuggestedActionDatabase::ResultCode QJSuggestedActionDatabase::getRecord(const std::string& identifier,
                                                                           QJSuggestedActionRecord& record) {
    if (identifier.empty()) {
        SUGGESTED_ACTION_DEBUG("cannot get record of suggested action without identifier");
        return kResultFailure;
    }
    if (!isOpen())
        return kResultFailure;
    auto statement = fSelectByIdentifier.makeStatement();
    if (!statement) {
        SUGGESTED_ACTION_DEBUG("issue getting scoped statement");
        return kResultFailure;
    }
    sqlite3_stmt* s = statement->getStatement();
    if (!QJSqliteDatabase::bind(s, 1, identifier))
        return kResultFailure;
    const int rc = fDatabase->step(s);
    if (rc == QJSqliteDatabase::kResultDone)
        return kResultNoSuchRecord;
    if (rc != QJSqliteDatabase::kResultRow)
        return kResultFailure;
    const unsigned char* text = sqlite3_column_text(s, 0);
    record.identifier = text ? reinterpret_cast<const char*>(text) : "";
    record.suggestedCount = sqlite3_column_int(s, 1);
    record.lastSuggestedTimestamp = sqlite3_column_double(s, 2);
    record.lastConsideredTimestamp = sqlite3_column_double(s, 3);
    return kResultSuccess;
}

QJSuggestedActionDatabase::ResultCode
QJSuggestedActionDatabase::deleteAllRecordsNotConsideredSince(double time) {
    if (!isOpen())
        return kResultFailure;
    auto statement = fDeleteByLastConsidered.makeStatement();
    if (!statement) {
        SUGGESTED_ACTION_DEBUG("issue getting scoped statement");
        return kResultFailure;
    }
    SUGGESTED_ACTION_DEBUG("delete all suggested actions not considered since, %f", time);
    sqlite3_stmt* s = statement->getStatement();
    if (!QJSqliteDatabase::bind(s, 1, time))
        return kResultFailure;
    fDatabase->executeStatement(s);
    // The statement (and the connection it holds) goes first: the vacuum takes the connection itself.
    statement.reset();
    fDatabase->incrementalVacuum(0);
    return kResultSuccess;
}
