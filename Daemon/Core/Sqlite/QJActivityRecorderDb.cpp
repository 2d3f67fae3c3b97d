// The non-template parts of the recorder-database template: the data-protection policy and what every
// instance's default operations share.
#include "Daemon/Core/Sqlite/QJActivityRecorderDb.h"

#include "Daemon/Core/Diagnostics/QJWriteStackshot.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Sqlite/QJActivityAggregator.h"
#include "Daemon/Core/Sqlite/QJSqliteTransactionStep.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Notify/PVNotify.h"

#include <sqlite3.h>

#include <cstdio>

#include <algorithm>

namespace QJActivityDB {

namespace {

// Where every policy's lock-status deliveries run.
const PVDispatchQueueRef& lockStateQueue() {
    // Created on first use and shared by all policies. Being serial, it runs their deliveries one
    // after another, so a slow callback delays the others.
    static PVDispatchQueueRef queue =
        PVDispatchQueue::createSerial("com.veltrix.vantaged.QJActivityDB.lockstate");
    return queue;
}

} // namespace

// Shared with the notification handler, which keeps it alive while a delivery runs.
struct BasicDataProtectionPolicy::State {
    BasicMutex mutex{"BasicDataProtectionPolicy", false, true};
    // Passed back to the callback and not otherwise used here. Null means detached, or not
    // attached yet.
    void* owner = nullptr;
    LockStateCallback callback;
    // None means that there is nothing to cancel: the token is not stored yet, or the observation
    // has ended.
    PVNotifyToken token = kPVNotifyTokenNone;

    void handle() {
        // The key bag is asked anew on each call; the notification says that something changed,
        // not what.
        const int lockState = PVKeyBag::lockState();
        // Read and called under the mutex: a detach waits for this call and no call starts after it.
        MutexLock hold(mutex);
        // Without an owner the delivery is dropped but the observation stays, so a handler set
        // later still hears of later changes.
        if (!owner || !callback)
            return;
        // A callback that returns true has what it waited for, and the observation is cancelled.
        // The callback still runs when the token is already gone, since onLockStatusChanged() can
        // also lead here.
        if (callback(owner, lockState == PVKeyBag::kLockStateUnlocked) && token != kPVNotifyTokenNone) {
            PVNotify::cancel(token);
            token = kPVNotifyTokenNone;
        }
    }
};

// The handler captures the shared state and not this, so a delivery that runs after the policy is
// destroyed still finds a live mutex.
BasicDataProtectionPolicy::BasicDataProtectionPolicy() : fState(std::make_shared<State>()) {
    std::shared_ptr<State> state = fState;
    const PVNotifyToken token = PVNotify::observe(PVKeyBag::kLockStatusNotification, lockStateQueue(),
                                                  [state](PVNotifyToken) { state->handle(); });
    // The token is stored after observe() returns, so a delivery can come first. It finds no
    // owner, because none can be set before construction ends, and so does not need the token.
    MutexLock hold(fState->mutex);
    fState->token = token;
}

// Taking the mutex waits for a callback in progress. After that the owner is null, so a delivery
// already queued returns without touching the object that the owner pointer named.
BasicDataProtectionPolicy::~BasicDataProtectionPolicy() {
    MutexLock hold(fState->mutex);
    fState->owner = nullptr;
    fState->callback = nullptr;
    if (fState->token != kPVNotifyTokenNone)
        PVNotify::cancel(fState->token);
    fState->token = kPVNotifyTokenNone;
}

// Owner and callback change under one lock, so a delivery cannot pair a new owner with an old
// callback. The current lock state is not reported here; the callback first runs at the next
// change or direct call.
void BasicDataProtectionPolicy::setLockStateHandler(void* owner, LockStateCallback callback) {
    MutexLock hold(fState->mutex);
    fState->owner = owner;
    fState->callback = std::move(callback);
}

// Takes the same path as a notification, on the caller's thread, so the callback may run and may
// end the observation.
void BasicDataProtectionPolicy::onLockStatusChanged() {
    fState->handle();
}

// Becomes false once the callback has returned true, because handle() then clears the token.
bool BasicDataProtectionPolicy::isObservingLockStatus() const {
    MutexLock hold(fState->mutex);
    return fState->token != kPVNotifyTokenNone && PVNotify::isObserving(fState->token);
}

// Lets code reached through the callback check that it runs under the policy's mutex, which
// handle() holds during the call.
bool BasicDataProtectionPolicy::isLockedByCurrentThread() const {
    return fState->mutex.__assertOwned();
}

// ---- shared by the defaults ----

PVLogRef motionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Motion");
    return log;
}

// Both bounds are included, and NaN is refused because it fails either comparison. The flag limits
// the log to the first failure of a run: bad, bad, good, bad writes two lines.
bool checkValidTime(double time, std::atomic<bool>& lastCheckFailed) {
    if (time >= kValidTimeMin && time <= kValidTimeMax) {
        lastCheckFailed = false;
        return true;
    }
    // exchange() sets the flag and returns its old value in one step, so of two threads failing
    // together one writes the line.
    if (!lastCheckFailed.exchange(true))
        QJ_COMMON_LOG(motionLog(), kPVLogTypeDefault, 2,
                      "#Notice QJ database error, invalid time, %{public}lf", time);
    return false;
}

// Exact comparison is enough here, because setExpirationRule stores DBL_MAX itself and no
// arithmetic is done on it.
bool isExpirationRule(const QJAggregationRule& rule) {
    return rule.interval == DBL_MAX;
}

// Expects start times oldest first and rules by rising age. With rules (0, 0), (100, 10), (1000,
// expire), now 2000 and starts 900, 1500, 1505, 1510, 1950: 900 is expired, 1505 is only 5 after
// 1500, and the other three stay. The plan marks indexes 0 and 2 and retains 3.
ThinningPlan planThinning(const std::vector<double>& startTimes, const QJAggregationRules& rules,
                          double now) {
    ThinningPlan plan;
    if (startTimes.empty())
        return plan;
    // The oldest record has no predecessor to be measured against, so it is kept unless it has
    // expired. An age equal to the limit still counts as kept here.
    plan.retained = 1;
    if (!rules.empty() && isExpirationRule(rules.back()) && now - startTimes[0] > rules.back().age) {
        plan.marked.push_back(0);
        plan.retained = 0;
    }
    // The first record serves as the reference even when it is marked. Under the expiration rule
    // no gap reaches DBL_MAX, so later expired records are marked too.
    double reference = startTimes[0];
    size_t rule = rules.size(); // one past the applicable rule; moves towards younger rules only
    for (size_t i = 1; i < startTimes.size(); ++i) {
        const double age = now - startTimes[i];
        // Ages fall as i rises, so the rule index moves one way and the rules are walked once for
        // the whole list.
        while (rule > 0 && rules[rule - 1].age > age)
            --rule;
        // Index 0 means that the record is younger than the first rule's age, such as one dated
        // after now when that age is 0. No rule applies, so it is kept.
        if (rule == 0 || startTimes[i] - reference >= rules[rule - 1].interval) {
            // The reference moves on kept records alone. With an interval of 10 and starts 0, 6,
            // 12, record 6 goes and 12 stays, being 12 after 0; measured from the dropped 6 it
            // would go as well.
            reference = startTimes[i];
            ++plan.retained;
        } else {
            plan.marked.push_back(i);
        }
    }
    return plan;
}

// The number of rows read before the failure picks the message: none, one, or more.
void logThinningReadFailure(size_t rowsRead) {
    PVLOG_ERROR(motionLog(), rowsRead == 0 ? "Failed to examine the most last record for data aggregation."
                             : rowsRead == 1
                                 ? "Failed to examine the second to last record for data aggregation."
                                 : "Failed to iterate through records for data aggregation.");
}

// Adds up, for each span between two neighbouring rules, its length divided by the spacing that
// holds there. With rules (0, 0), (100, 10), (1000, expire) and a record interval of 2 this is
// 100/2 + 900/10 = 140, so the aggregator's 1.2 factor warns from 169 records on.
int32_t estimateRecordsNeeded(const QJAggregationRules& rules, float recordInterval) {
    int64_t records = 0;
    for (size_t i = 0; i + 1 < rules.size(); ++i) {
        // Records cannot be denser than they are produced, so the recorder's interval is the lower
        // limit for a rule's own.
        const double interval = std::max(rules[i].interval, double(recordInterval));
        // A span with neither interval set adds nothing, which also avoids a division by zero.
        if (interval > 0)
            records += int64_t((rules[i + 1].age - rules[i].age) / interval);
    }
    if (rules.empty() || !isExpirationRule(rules.back()))
        QJ_COMMON_LOG(motionLog(), kPVLogTypeDefault, 2,
                      "#Warning No expiration rule was added so the number of records will be unbounded.");
    // The sum is kept in 64 bits and clamped, so a very long span cannot wrap to a negative
    // estimate.
    return int32_t(std::clamp<int64_t>(records, INT32_MIN, INT32_MAX));
}

void logMissingExpirationRecord() {
    PVLOG_FAULT(motionLog(), "Programmer error, we expect an expiration record!");
}

bool requireTableName(const std::string& table, const char* operation) {
    if (table.empty()) {
        const std::string message =
            std::string("Need to override getTableName in order to use default definition of ") + operation;
        PVAssertFail(__FILE__, __LINE__, operation, "getTableName() != \"\"", message.c_str());
    }
    // The name is spliced into SQL text, since SQLite binds values but not identifiers. False
    // tells the caller not to build the statement.
    if (QJSqliteDatabase::isValidIdentifier(table.c_str()))
        return true;
    PVLOG_FAULT(motionLog(),
                "{\"msg%{public}.0s\":\"Refusing a table name that is not a plain identifier\", "
                "\"operation\":%{public, location:escape_only}s}",
                "", operation);
    return false;
}

// Returns 0 when a row was handed over and reading stopped there, 1 when the rows ran out, and 2
// on failure. With all set, success is therefore 1 however many rows came; without it, 1 means no
// row was found.
int readRows(QJSqliteDatabase& db, const std::string& sql, const std::vector<double>& values, bool all,
             const std::function<void(sqlite3_stmt*)>& row) {
    auto statement = db.createStatement(sql.c_str());
    sqlite3_stmt* s = statement->getStatement();
    if (!s)
        return 2;
    // SQLite numbers its parameters from 1, so values[0] is bound to parameter 1.
    for (size_t i = 0; i < values.size(); ++i)
        if (!QJSqliteDatabase::bind(s, int(i + 1), values[i]))
            return 2;
    for (;;) {
        const int rc = db.step(s);
        if (rc == SQLITE_ROW) {
            row(s);
            if (!all)
                return 0;
            continue;
        }
        // A failed step has been handled (corruption included) by step().
        return rc == SQLITE_DONE ? 1 : 2;
    }
}

// For statements whose rows are of no interest. False covers a failed prepare, bind or execution
// alike.
bool runStatement(QJSqliteDatabase& db, const std::string& sql, const std::vector<double>& values) {
    auto statement = db.createStatement(sql.c_str());
    sqlite3_stmt* s = statement->getStatement();
    if (!s)
        return false;
    for (size_t i = 0; i < values.size(); ++i)
        if (!QJSqliteDatabase::bind(s, int(i + 1), values[i]))
            return false;
    return db.executeStatement(s);
}

// COUNT(*) yields one row even for an empty table, so 0 means empty, while -1 means that the row
// callback did not run because the read failed.
int32_t countRows(QJSqliteDatabase& db, const std::string& table) {
    int32_t count = -1;
    readRows(db, "SELECT COUNT(*) FROM " + table, {}, false,
             [&](sqlite3_stmt* row) { count = int32_t(sqlite3_column_int(row, 0)); });
    return count;
}

// The column list ends at an entry with a null name. Columns already present are skipped, so
// calling this again after a failure continues with those still missing.
ColumnMigration addMissingColumns(QJSqliteDatabase& db, const char* table,
                                  const QJSqliteDatabase::ColumnInfo* columns,
                                  const std::function<std::string(const std::string& column)>& fill) {
    ColumnMigration result = ColumnMigration::Unchanged;
    for (const QJSqliteDatabase::ColumnInfo* column = columns; column->name; ++column) {
        QJSqliteDatabase::ColumnInfo info{};
        if (db.getColumnInfo(table, column->name, info))
            continue;
        const std::string name = column->name;
        // Adding the column and filling it form one transaction step, and a failed ALTER skips the
        // UPDATE. The text from fill() follows the column name directly, so it has to bring its
        // own equals sign, as in " = 0".
        const bool added = QJSqliteRunTransactionStep(db, [&] {
            return db.executeSql((std::string("ALTER TABLE ") + table + " ADD COLUMN " + name + " " +
                                  QJSqliteDatabase::columnTypeName(column->type) + ";")
                                     .c_str()) &&
                   db.executeSql((std::string("UPDATE ") + table + " SET " + name + fill(name)).c_str());
        });
        if (!added) {
            PVLOG_FAULT(
                motionLog(),
                "{\"msg%{public}.0s\":\"Could not bring the table up to date; left as it is until the "
                "next start\", \"table\":%{public, location:escape_only}s, \"column\":%{public, "
                "location:escape_only}s}",
                "", table, name.c_str());
            // Columns added by earlier rounds stay in place, so Failed does not mean that the
            // table is unchanged.
            return ColumnMigration::Failed;
        }
        result = ColumnMigration::Changed;
    }
    return result;
}

// Rebuilds the table under a temporary name and puts it in place of the old one. True means that
// this call did so and committed; false covers bad parameters, a failure and a table that needed
// nothing, so it is not an error by itself.
bool migrateAutoincrement(QJSqliteDatabase& db, const char* table,
                          const QJSqliteDatabase::ColumnInfo* columns, const char** indexColumns) {
    if (!table || !columns || !columns->name || !QJSqliteDatabase::isValidIdentifier(table)) {
        PVLOG_FAULT(motionLog(), "{\"msg%{public}.0s\":\"Invalid autoincrement migration parameters\"}", "");
        return false;
    }
    // Column names go into the SQL text as they are, so each must be a plain identifier. The index
    // list may be null and ends at a null entry.
    for (const QJSqliteDatabase::ColumnInfo* column = columns; column->name; ++column)
        if (!QJSqliteDatabase::isValidIdentifier(column->name))
            return false;
    for (const char** column = indexColumns; column && *column; ++column)
        if (!QJSqliteDatabase::isValidIdentifier(*column))
            return false;
    // Nothing to rebuild, so the call is used to give back free pages instead.
    if (db.tableHasAutoincrement(table)) {
        db.reduceFreePages(INT64_MAX);
        return false;
    }
    QJ_COMMON_LOG(motionLog(), kPVLogTypeDefault, 2, "#Notice %{public}s needs autoincrement migration",
                  table);
    const std::string t = table;
    const std::string copy = t + "AutoIncr";
    // The same list stands on both sides of the copy, so values are matched by name even if the
    // old table has its columns in another order.
    const std::string names = QJSqliteDatabase::buildColumnDefinitions(columns, false, false);
    // The order matters: a leftover copy is removed first, the rows are copied before the old
    // table is dropped, and the rename comes last because the name must be free. For a table Foo
    // the copy is FooAutoIncr.
    std::vector<std::string> steps = {
        "DROP TABLE IF EXISTS " + copy + ";",
        "CREATE TABLE " + copy + " (" + QJSqliteDatabase::buildColumnDefinitions(columns, true, true) + ")",
        "INSERT INTO " + copy + " (" + names + ") SELECT " + names + " FROM " + t,
        "DROP TABLE " + t,
        "ALTER TABLE " + copy + " RENAME TO " + t,
    };
    // SQLite drops a table's indexes together with it, so the index is created again, after the
    // rename, under a name that is then free.
    if (indexColumns && indexColumns[0])
        steps.push_back("CREATE INDEX " + t + "Index ON " + t + " (" +
                        QJSqliteDatabase::joinColumnNames(indexColumns) + ")");
    db.beginTransaction();
    bool ok = true;
    for (const std::string& sql : steps)
        if (!(ok = db.executeSql(sql.c_str())))
            break;
    if (ok) {
        QJ_COMMON_LOG(motionLog(), kPVLogTypeDefault, 2,
                      "#Notice %{public}s autoincrement migration succeeded", table);
        // The commit decides the result. If it fails, control goes on to the rollback below, as
        // after a failed step.
        if (db.endTransaction() == SQLITE_OK)
            return true;
    } else {
        QJ_COMMON_LOG(motionLog(), kPVLogTypeFault, 0, "%{public}s autoincrement migration failed", table);
    }
    // SQLite may have ended the transaction by itself on some errors, so the count is checked
    // before rolling back.
    if (db.transactionCount() > 0)
        db.rollback();
    db.reduceFreePages(INT64_MAX);
    return false;
}

std::string uuidText(const std::array<uint8_t, 16>& u) {
    // 32 hex digits, 4 dashes and the terminating zero.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
                  u[14], u[15]);
    return text;
}

// Accepts the layout uuidText() writes, in upper or lower case, and refuses any other length, a
// misplaced dash or a character that is not a hex digit.
std::optional<std::array<uint8_t, 16>> parseUuidText(const std::string& text) {
    if (text.size() != 36)
        return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    std::array<uint8_t, 16> out{};
    size_t byte = 0;
    for (size_t i = 0; i < 36;) {
        // The dashes split the text into groups of 8, 4, 4, 4 and 12 digits. Each group has an
        // even length, so a pair does not straddle a dash and the last one is read at 34 and 35,
        // within the text.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // For example "A7" gives 10 * 16 + 7 = 167. The 32 digits fill the 16 bytes exactly.
        out[byte++] = uint8_t(hi * 16 + lo);
        i += 2;
    }
    return out;
}

bool isDeviceUnlocked() {
    return PVKeyBag::lockState() == PVKeyBag::kLockStateUnlocked;
}

int32_t readBufferLimit() {
    // The default stands unless the setting replaces it.
    int limit = kDefaultBufferLimit;
    QJDaemonSettings::instance()->getExact("ActivityInMemoryBufferSize", limit);
    QJ_COMMON_LOG(motionLog(), kPVLogTypeDebug, 2, "Buffer size: %d", limit);
    return int32_t(limit);
}

void logDatabaseCanBeOpened(const std::string& name) {
    PVLOG_DEFAULT(
        motionLog(),
        "{\"msg%{public}.0s\":\"Database can now be opened!\", \"name\":%{public, location:escape_only}s}",
        "", name.c_str());
}

void logBufferOverflow() {
    QJ_COMMON_LOG(motionLog(), kPVLogTypeDebug, 2,
                  "Maximum number of entries exceeded, throwing out oldest entry.");
}

void logInsertingEntries(const std::string& name, size_t count) {
    PVLOG_DEBUG(motionLog(),
                "{\"msg%{public}.0s\":\"Inserting entries into database\", \"name\":%{public, "
                "location:escape_only}s, "
                "\"size\":%{private}llu}",
                "", name.c_str(), static_cast<unsigned long long>(count));
}

void logFlushFailed(const std::string& name) {
    QJ_COMMON_LOG(
        motionLog(), kPVLogTypeFault, 0,
        "{\"msg%{public}.0s\":\"Could not store the buffered records; keeping them\", \"name\":%{public, "
        "location:escape_only}s}",
        "", name.c_str());
}

void logAlreadyOpened(const std::string& name, size_t buffered) {
    PVLOG_DEBUG(
        motionLog(),
        "{\"msg%{public}.0s\":\"Database is already opened.\", \"name\":%{public, location:escape_only}s}",
        "", name.c_str());
    // An open database takes its records directly, so anything still buffered at this point is
    // reported as a fault.
    if (buffered)
        QJ_COMMON_LOG(motionLog(), kPVLogTypeFault, 0,
                      "In memory buffer should have been empty! Instead it had a size of %{public}lu.",
                      static_cast<unsigned long>(buffered));
}

void logUnreadableAfterUnlock(const std::string& name) {
    PVLOG_FAULT(
        motionLog(),
        "{\"msg%{public}.0s\":\"Unexpected error condition! Device has been unlocked but database remains "
        "unreadable!\", \"name\":%{public, location:escape_only}s}",
        "", name.c_str());
}

void logReadMostRecentFailed() {
    QJ_COMMON_LOG(motionLog(), kPVLogTypeFault, 0,
                  "Failed to insert record due to failure from reading the most recent entry.");
}

void logTimeJump(double stored, double incoming) {
    QJ_COMMON_LOG(motionLog(), kPVLogTypeDefault, 2,
                  "#Notice Potential JX database inconsistency, time jump %{public}lf %{public}lf", stored,
                  incoming);
    // Besides the log line, a stackshot is requested, to show what was running when the times
    // disagreed.
    QJWriteStackshot("Potential JX database inconsistency, time jump", false);
}

void logRecentPast(double incoming) {
    QJ_COMMON_LOG(motionLog(), kPVLogTypeInfo, 2,
                  "Entry being recorded has a startTime in the recent past.  Deleting records after %f.",
                  incoming);
}

void logSubstantialPast(double shift) {
    QJ_COMMON_LOG(motionLog(), kPVLogTypeInfo, 2,
                  "Entry being recorded has a startTime in the substantial past.  Shift records by %f.",
                  shift);
}

void logAggregationStart(int32_t count) {
    QJ_COMMON_LOG(motionLog(), kPVLogTypeDefault, 2, "Aggregating records start %f, count ~%d",
                  double(PVMachAbsoluteTime()) / 1e9, int(count));
}

void logAggregationStop(int32_t count) {
    QJ_COMMON_LOG(motionLog(), kPVLogTypeDefault, 2, "Aggregating records stop %f, count ~%d",
                  double(PVMachAbsoluteTime()) / 1e9, int(count));
}

void logAggregationExceedsEstimate(int32_t count, int32_t estimate) {
    QJ_COMMON_LOG(motionLog(), kPVLogTypeDefault, 2,
                  "#Warning Number of records after aggregation is %d and it greatly exceeds the number of "
                  "records estimated to be needed %d",
                  int(count), int(estimate));
}

void logInvalidExpirationRule(double age) {
    QJ_COMMON_LOG(motionLog(), kPVLogTypeFault, 0,
                  "Programmer error, this expiration rule with time %{public}fis not valid.", age);
}

void logInvalidAggregationRule(double age, double interval) {
    PVLOG_FAULT(motionLog(),
                "Programmer error, this rule is not valid (age: %{public}f, interval:%{public}f).", age,
                interval);
}

} // namespace QJActivityDB
