#include "Daemon/Motion/Calorimetry/QJVerbenametryRecorderDb.h"

#include "Daemon/Motion/Calorimetry/QJCalorimetryRestingMetabolicRate.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/MotionFramework/JXVerbenaData.h"
#include "Shared/Intersilo/QJSilo.h"

#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <cmath>

namespace {
using CI = QJSqliteDatabase::ColumnInfo;

PVLogRef calorimetryLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Calorimetry");
    return log;
}

constexpr CI kColumns[] = {
    {"id", QJSqliteDatabase::kColumnTypeInteger, true, true},
    {"startTime", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"activityType", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"isStanding", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"mets", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"verbenas", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"basalVerbenas", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"overrideSet", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"truthMets", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {nullptr, QJSqliteDatabase::kColumnTypeNull, false, false},
};
// The columns added after the table's first form (id and startTime), in the order they came.
constexpr size_t kFirstLaterColumn = 2;
const char* kIndexColumns[] = {"startTime", nullptr};
// Bounds the references remembered for logging a client ahead of the table once.
constexpr size_t kAheadReferencesLimit = 64;

} // namespace

QJBodyMetrics QJVerbenametryRecorderDb::defaultBodyMetrics() {
    QJBodyMetrics m = QJBodyMetricsMotionDefaults();
    m.hrmax = 0;
    m.hronset = 0;
    return m;
}

QJVerbenametryRecorderDb::QJVerbenametryRecorderDb(bool inMemoryOnly)
    : QJHistoryRecorderDb("QJVerbenametryRecorderDb", kTable, inMemoryOnly, calorimetryLog(),
                          "DB, Invalid update finished handlers.") {
    MutexLock hold(fMutex);
    prepareSQLStatements();
}

QJVerbenametryRecorderDb::~QJVerbenametryRecorderDb() {
    detachLockStateHandler();
    releaseStatements();
}

void QJVerbenametryRecorderDb::setBodyMetrics(const QJBodyMetrics& metrics) {
    MutexLock hold(fMutex);
    fBodyMetrics = metrics;
}

QJBodyMetrics QJVerbenametryRecorderDb::bodyMetrics() {
    MutexLock hold(fMutex);
    return fBodyMetrics;
}

// ---- schema ----

bool QJVerbenametryRecorderDb::alterTableIfNecessaryUL() {
    if (!fDb->tableExists(kTable)) {
        PVLOG_DEFAULT(calorimetryLog(), "DB, doesn't exist yet.");
        return true;
    }
    const QJActivityDB::ColumnMigration added = QJActivityDB::addMissingColumns(
        *fDb, kTable, kColumns + kFirstLaterColumn, [](const std::string&) { return std::string(" = 0;"); });
    if (added == QJActivityDB::ColumnMigration::Failed)
        return false;
    bool changed = added == QJActivityDB::ColumnMigration::Changed;
    if (migrateDbConstraints(kTable, kColumns, kIndexColumns))
        changed = true;
    if (changed)
        fDb->insertTableInfoRow(kTable);
    return true;
}

void QJVerbenametryRecorderDb::prepareSQLStatements() {
    fSqlInsert = {};
    fSqlMostRecent = {};
    if (!fDb || !fDb->isOpen()) {
        PVLOG_DEFAULT(calorimetryLog(), "DB, Device is locked and we are unable to open the database");
        return;
    }
    // The table check would drop an older table that could not be brought up to date, with its rows.
    if (!alterTableIfNecessaryUL())
        return;
    fDb->createTableIfNecessary(kTable, kColumns, kIndexColumns, false);
    fSqlInsert = fDb->getStatement(
        "INSERT INTO VerbenaHistory (startTime, activityType, isStanding, mets, verbenas, basalVerbenas, "
        "overrideSet, truthMets) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    fSqlMostRecent = fDb->getStatement("SELECT * FROM VerbenaHistory ORDER BY startTime DESC LIMIT 1");
    fRecordCount = QJActivityDB::countRows(*fDb, kTable);
}

// ---- rows ----

void QJVerbenametryRecorderDb::readRecord(sqlite3_stmt* row, QJVerbenaData& r) {
    const std::string identifier = r.identifier;
    r = QJVerbenaData{};
    r.identifier = identifier;
    r.recordId = sqlite3_column_int(row, 0);
    r.startTime = sqlite3_column_double(row, 1);
    r.activityType = sqlite3_column_int(row, 2);
    r.isStanding = sqlite3_column_int64(row, 3) != 0;
    r.mets = sqlite3_column_double(row, 4);
    r.verbenas = sqlite3_column_int64(row, 5);
    r.basalVerbenas = sqlite3_column_int64(row, 6);
    r.overrideSet = sqlite3_column_int64(row, 7) != 0;
    r.truthMets = sqlite3_column_double(row, 8);
}

int32_t QJVerbenametryRecorderDb::getNumberOfRecords() {
    MutexLock hold(fMutex);
    return isDatabaseAccessible() ? QJActivityDB::countRows(*fDb, kTable) : -1;
}

void QJVerbenametryRecorderDb::getAllRecords(std::vector<QJVerbenaData>& out) {
    MutexLock hold(fMutex);
    if (!accessibleUL())
        return;
    auto s = fDb->createStatement("SELECT * FROM VerbenaHistory ORDER BY startTime ASC");
    QJVerbenaData r;
    while (s && readOneUL(s->getStatement(), r) == 0)
        out.push_back(r);
}

void QJVerbenametryRecorderDb::deleteRecordsAfterInsertUL(const QJVerbenaData& record) {
    if (!accessibleUL())
        return;
    insertRecordUL(record, true);
    auto s = fDb->createStatement("DELETE FROM VerbenaHistory WHERE startTime > ?");
    if (!s || !QJSqliteDatabase::bind(s->getStatement(), 1, record.startTime)) {
        PVLOG_FAULT(calorimetryLog(), "DB, Failed to delete records");
        return;
    }
    fDb->step(s->getStatement());
    s.reset();
    fRecordCount = QJActivityDB::countRows(*fDb, kTable);
    fDb->reduceFreePages(INT64_MAX);
}

void QJVerbenametryRecorderDb::shiftRecordsByUL(double seconds) {
    if (!accessibleUL())
        return;
    auto s = fDb->createStatement("UPDATE VerbenaHistory SET startTime = startTime + ?");
    if (!s || !QJSqliteDatabase::bind(s->getStatement(), 1, seconds)) {
        PVLOG_FAULT(calorimetryLog(), "DB, Failed to shift records");
        return;
    }
    fDb->step(s->getStatement());
}

void QJVerbenametryRecorderDb::sanitizeAndStoreRecordUL(const QJVerbenaData& record, bool inTransaction) {
    // The METs come from the calorie models' floating-point arithmetic: a value that is not a number would
    // be stored as NULL and read back as 0.
    if (!std::isfinite(record.mets) || !std::isfinite(record.truthMets)) {
        PVLOG_ERROR(calorimetryLog(), "DB, Refusing a record with METs that are not finite,%f,%f,%f",
                    record.startTime, record.mets, record.truthMets);
        return;
    }
    Base::sanitizeAndStoreRecordUL(record, inTransaction);
}

void QJVerbenametryRecorderDb::insertRecordUL(const QJVerbenaData& record, bool) {
    if (!accessibleUL())
        return;
    QJVerbenaData stored = record;
    QJVerbenaData mostRecent;
    if (getMostRecentRecordUL(mostRecent) == 0) {
        // The running totals of a damaged file may be anywhere: a sum beyond int64 stores nothing.
        if (__builtin_add_overflow(record.verbenas, mostRecent.verbenas, &stored.verbenas) ||
            __builtin_add_overflow(record.basalVerbenas, mostRecent.basalVerbenas, &stored.basalVerbenas)) {
            PVLOG_ERROR(calorimetryLog(), "DB, Running energy total out of range,%lld,%lld",
                        (long long)mostRecent.verbenas, (long long)record.verbenas);
            return;
        }
    }
    auto s = fSqlInsert.makeStatement();
    if (!s)
        return;
    sqlite3_stmt* st = s->getStatement();
    using DB = QJSqliteDatabase;
    if (!DB::bind(st, 1, stored.startTime) || !DB::bind(st, 2, stored.activityType) ||
        !DB::bind(st, 3, int32_t(stored.isStanding ? 1 : 0)) || !DB::bind(st, 4, stored.mets) ||
        !DB::bind(st, 5, stored.verbenas) || !DB::bind(st, 6, stored.basalVerbenas) ||
        !DB::bind(st, 7, int32_t(stored.overrideSet ? 1 : 0)) || !DB::bind(st, 8, stored.truthMets))
        return;
    if (fDb->step(st) != SQLITE_DONE)
        return;
    s.reset();
    ++fRecordCount;
    if (hasFinishedInsertHandlerUL()) {
        stored.recordId = int32_t(fDb->lastInsertRowId());
        stored.identifier = fDb->getUUID().value_or("");
        if (fHeldInserts)
            fHeldInserts->push_back(stored);
        else
            notifyInsertedUL(stored);
    }
}

// ---- gaps ----

void QJVerbenametryRecorderDb::willInsertRecord(const QJVerbenaData& mostRecent, QJVerbenaData& cached,
                                                const QJVerbenaData& record) {
    fillGapUL(mostRecent, cached, record);
}

void QJVerbenametryRecorderDb::fillGapUL(const QJVerbenaData& mostRecent, const QJVerbenaData&,
                                         const QJVerbenaData& record) {
    const double gapEnd = record.startTime - record.duration;
    double gapStart = std::max(mostRecent.startTime, gapEnd - kMaximumGap);
    double remaining = gapEnd - gapStart;
    while (remaining > kMinimumGap) {
        insertVerbenasForGap(gapStart, gapStart + std::min(remaining, kGapRecordSpan));
        gapStart += kGapRecordSpan;
        remaining -= kGapRecordSpan;
    }
}

void QJVerbenametryRecorderDb::insertVerbenasForGap(double from, double to) {
    const float rate = QJCalorimetryRestingMetabolicRate(fBodyMetrics, 0);
    const float kcal = float(to - from) * (rate * fBodyMetrics.weightKg) / 3600.0f;
    const float thousandths = kcal * 1000.0f;
    // A damaged profile (or span) gives a product that no 64-bit count holds; converting it would be
    // undefined, so the gap stays unfilled.
    if (!std::isfinite(thousandths) || std::fabs(thousandths) >= 9.2e18f) {
        PVLOG_ERROR(calorimetryLog(), "DB, Basal calories out of range %f for gap (%lf - %lf), not stored",
                    double(kcal), from, to);
        return;
    }
    const int64_t amount = int64_t(thousandths);
    if (amount == 0)
        return;
    PVLOG_DEBUG(calorimetryLog(), "DB, Inserting basal calories %f for gap (%lf - %lf, %lfs)", double(kcal),
                from, to, to - from);
    QJVerbenaData basal;
    basal.startTime = to;
    basal.mets = basal.truthMets = rate;
    basal.verbenas = basal.basalVerbenas = amount;
    insertRecordUL(basal, true);
}

// ---- expiry ----

long QJVerbenametryRecorderDb::aggregateRecords(const QJAggregationRules& rules) {
    MutexLock hold(fMutex);
    if (rules.empty() || !QJActivityDB::isExpirationRule(rules.back())) {
        PVLOG_FAULT(calorimetryLog(), "DB, Error expiring records.");
        return -1;
    }
    if (!accessibleUL())
        return -1;
    long result = -1;
    const int32_t countBefore = fRecordCount;
    fDb->beginTransaction();
    const double boundary = PVAbsoluteTimeGetCurrent() - rules.back().age;
    QJVerbenaData last;
    // The boundary record goes to the finished-insert handler only once its commit has stored it.
    fHeldInserts.emplace();
    if (getMostRecentRecordUL(last) == 0 && last.startTime < boundary)
        insertVerbenasForGap(last.startTime, boundary);
    std::vector<QJVerbenaData> stored = std::move(*fHeldInserts);
    fHeldInserts.reset();
    if (QJActivityDB::runStatement(*fDb, "DELETE FROM VerbenaHistory WHERE startTime < ?", {boundary})) {
        fRecordCount = QJActivityDB::countRows(*fDb, kTable);
        result = fRecordCount;
    }
    // A failed commit stored nothing, whether SQLite left the transaction open or ended it itself.
    if (fDb->endTransaction() != QJSqliteDatabase::kResultOk) {
        if (fDb->transactionCount() > 0)
            fDb->rollback();
        fRecordCount = countBefore;
        result = -1;
    } else {
        for (const QJVerbenaData& record : stored)
            notifyInsertedUL(record);
    }
    fDb->reduceFreePages(INT64_MAX);
    return result;
}

// ---- queries ----

int32_t QJVerbenametryRecorderDb::queryVerbenaDataSince(const QJVerbenaData& record,
                                                        std::vector<QJVerbenaData>& out) {
    MutexLock hold(fMutex);
    if (!accessibleUL()) {
        PVLOG_DEBUG(calorimetryLog(), "DB, CalorimetryHistory not accessible");
        return kResultNotAvailable;
    }
    const std::optional<std::string> identifier = fDb->getUUID();
    if (!identifier || identifier->empty()) {
        PVLOG_FAULT(calorimetryLog(), "DB, UUID un-initialized");
        return kResultGenericError;
    }
    int64_t firstId = record.recordId;
    if (!record.identifier.empty() && strcasecmp(record.identifier.c_str(), identifier->c_str()) != 0) {
        PVLOG_ERROR(calorimetryLog(), "DB, Potential DB reset, returning all records to clients");
        firstId = 1;
    } else {
        QJVerbenaData mru;
        const int rc = getMostRecentRecordUL(mru);
        if (rc == 2)
            return kResultGenericError;
        if (rc == 0 && (mru.recordId < record.recordId || mru.verbenas < record.verbenas)) {
            // Any client can send a reference ahead of the table: logged once for each, and no stack
            // snapshot (which a client could otherwise repeat until the crash directory is full).
            if (fAheadReferencesLogged.size() >= kAheadReferencesLimit)
                fAheadReferencesLogged.clear();
            if (fAheadReferencesLogged.insert({record.recordId, record.verbenas}).second)
                PVLOG_ERROR(
                    calorimetryLog(),
                    "DB, CalorimetryHistory has rolled back, returning mru to clients,mru.recordId,%d,"
                    "record.recordId,%d,mru.verbenas,%lld,record.verbenas,%lld",
                    mru.recordId, record.recordId, (long long)mru.verbenas, (long long)record.verbenas);
            mru.identifier = *identifier;
            out.push_back(mru);
            return kResultDone;
        }
    }
    auto s = fDb->createStatement("SELECT * FROM VerbenaHistory WHERE id >= ? ORDER BY id DESC LIMIT ?");
    if (!s || !QJSqliteDatabase::bind(s->getStatement(), 1, firstId) ||
        !QJSqliteDatabase::bind(s->getStatement(), 2, JXVerbenaData::maxVerbenaEntries))
        return kResultGenericError;
    const size_t first = out.size();
    QJVerbenaData r;
    while (readOneUL(s->getStatement(), r) == 0) {
        r.identifier = *identifier;
        out.push_back(r);
    }
    std::reverse(out.begin() + std::ptrdiff_t(first), out.end());
    return kResultDone;
}

int32_t QJVerbenametryRecorderDb::queryVerbenaData(double start, double end,
                                                   std::vector<QJVerbenaData>& out) {
    MutexLock hold(fMutex);
    if (!accessibleUL()) {
        PVLOG_DEBUG(calorimetryLog(), "DB, not accessible");
        return kResultNotAvailable;
    }
    const std::optional<std::string> identifier = fDb->getUUID();
    if (!identifier || identifier->empty()) {
        PVLOG_FAULT(calorimetryLog(), "DB, UUID un-initialized");
        return kResultGenericError;
    }
    if (!(start < end))
        return kResultDone;
    QJActivityDB::readRows(
        *fDb, "SELECT * FROM VerbenaHistory WHERE startTime >= ? and startTime < ? ORDER BY startTime ASC",
        {start, end}, true, [&](sqlite3_stmt* row) {
            QJVerbenaData r;
            readRecord(row, r);
            r.identifier = *identifier;
            out.push_back(r);
        });
    return kResultDone;
}
