/*
 * Stores motion states as rows of MotionStateHistory and reads them back by start time. The
 * constructor brings the table up to date and counts its rows, and the statements at the top then
 * serve the inserts, queries and deletions. canMergeRecord and mergeRecord join a new state to the
 * last one in memory, without touching the table. Methods such as getAllRecords take fMutex
 * themselves, while those ending in UL take no lock.
 */
#include "Daemon/Motion/Activity/QJMotionStateRecorderDb.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVAssert.h"

#include <sqlite3.h>

namespace {

using Column = QJSqliteDatabase::ColumnInfo;
constexpr int32_t kInteger = QJSqliteDatabase::kColumnTypeInteger;
constexpr int32_t kFloat = QJSqliteDatabase::kColumnTypeFloat;

// The order matters: readRecord takes columns by position from SELECT *, and SQLite appends an
// added column at the end of an existing table. A new column therefore belongs after the last one
// here, before the null name that closes the list.
const Column kColumns[] = {
    {"id", kInteger, true, true},
    {"startTime", kFloat, false, false},
    {"timestamp", kFloat, false, false},
    {"type", kInteger, false, false},
    {"confidence", kInteger, false, false},
    {"mounted", kInteger, false, false},
    {"mountedConfidence", kInteger, false, false},
    {"turn", kInteger, false, false},
    {"isVehicular", kInteger, false, false},
    {"isMoving", kInteger, false, false},
    {"vehicleExitState", kInteger, false, false},
    {"vehicularFlagsData", kInteger, false, false},
    {nullptr, 0, false, false},
};
const char* const kIndex[] = {"startTime", nullptr};

// The coprocessor's motion-type bits.
constexpr uint32_t kTypeStatic = 2;
constexpr uint32_t kTypeMoving = 4;
// Some values combine others (12 is 4 + 8, 12288 is 4096 + 8192), so the code below compares whole
// values and does not test single bits.
constexpr uint32_t kTypeSemiStationary = 12;
constexpr uint32_t kTypeWalking = 16;
constexpr uint32_t kTypeWalkingSlow = 32;
constexpr uint32_t kTypeInVehicleStatic = 512;
constexpr uint32_t kTypeDriving = 4096;
constexpr uint32_t kTypeVehicularInHand = 8192;
constexpr uint32_t kTypeDrivingOther = 12288;
constexpr uint32_t kTypeInVehicleFrozen = 256;
constexpr uint32_t kTypeDrivingOtherAlt = 16384;

bool isInVehicle(uint32_t type) {
    return type == kTypeInVehicleFrozen || type == kTypeInVehicleStatic || type == kTypeDriving ||
           type == kTypeVehicularInHand || type == kTypeDrivingOther || type == kTypeDrivingOtherAlt;
}

constexpr const char* kInsert =
    "INSERT INTO MotionStateHistory (startTime, timestamp, type, confidence, mounted, mountedConfidence, "
    "turn, isVehicular, isMoving, vehicleExitState, vehicularFlagsData) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, "
    "?)";
constexpr const char* kMostRecent = "SELECT * FROM MotionStateHistory ORDER BY startTime DESC LIMIT 1";
constexpr const char* kAll = "SELECT * FROM MotionStateHistory ORDER BY startTime ASC";
constexpr const char* kInRange =
    "SELECT * FROM MotionStateHistory WHERE ? <= startTime AND startTime <= ? ORDER BY startTime ASC";
constexpr const char* kDeleteBefore = "DELETE FROM MotionStateHistory WHERE startTime < ?";
constexpr const char* kDeleteAfter = "DELETE FROM MotionStateHistory WHERE startTime > ?";
constexpr const char* kDeleteAll = "DELETE FROM MotionStateHistory";
constexpr const char* kShift = "UPDATE MotionStateHistory SET startTime = startTime + ?";
constexpr const char* kBefore =
    "SELECT * FROM MotionStateHistory WHERE startTime < ?  ORDER BY startTime DESC LIMIT 1";

} // namespace

QJMotionStateRecorderDb::QJMotionStateRecorderDb(bool inMemory)
    : Base("QJMotionStateRecorderDb", inMemory, 4.0f, "", QJSqliteDatabase::kSqlitePropertyPersistenceCache) {
    // prepareSQLStatements uses fDb and sets fRecordCount without locking, so the lock is taken
    // here.
    MutexLock hold(fMutex);
    prepareSQLStatements();
}

QJMotionStateRecorderDb::~QJMotionStateRecorderDb() {
    // Detaching comes first, while the object is still whole: in the base destructor a virtual
    // call would no longer reach this class.
    detachLockStateHandler();
    fHandler = nullptr;
    fHandlerSilo.reset();
}

void QJMotionStateRecorderDb::prepareSQLStatements() {
    if (!fDb || !fDb->isOpen()) {
        QJ_COMMON_LOG(QJActivityDB::motionLog(), kPVLogTypeDefault, 2,
                      "Device is locked and we are unable to open the database");
        return;
    }
    // The table check would drop an older table that could not be brought up to date, with its rows.
    if (!alterTableIfNecessary())
        return;
    fDb->createTableIfNecessary(kTable, kColumns, kIndex, false);
    // The table may already hold rows from an earlier run, so the count is read and not started at
    // zero.
    fRecordCount = QJActivityDB::countRows(*fDb, kTable);
}

// Returns false only when adding columns failed. A table that does not exist counts as success,
// because prepareSQLStatements creates it next.
bool QJMotionStateRecorderDb::alterTableIfNecessary() {
    if (!fDb->tableExists(kTable)) {
        QJ_COMMON_LOG(QJActivityDB::motionLog(), kPVLogTypeDebug, 2,
                      "MotionStateHistory table doesn't even exist");
        return true;
    }
    const QJActivityDB::ColumnMigration added =
        QJActivityDB::addMissingColumns(*fDb, kTable, kColumns, [](const std::string&) { return " = 0;"; });
    if (added == QJActivityDB::ColumnMigration::Changed)
        fDb->recordTableVersion(kTable);
    return added != QJActivityDB::ColumnMigration::Failed;
}

// Does not check access to the database, so the caller must, as deleteRecordsAfterInsertUL does.
// The row is dropped without a log line here if preparing or binding fails.
void QJMotionStateRecorderDb::insertRecordUL(const MotionState& r, bool) {
    auto statement = fDb->createStatement(kInsert);
    sqlite3_stmt* s = statement->getStatement();
    if (!s)
        return;
    using DB = QJSqliteDatabase;
    // The numbers follow the column list in kInsert, which leaves out id, so the database fills
    // that in.
    if (!(DB::bind(s, 1, r.startTime) && DB::bind(s, 2, r.timestamp) && DB::bind(s, 3, r.motionType) &&
          DB::bind(s, 4, r.confidence) && DB::bind(s, 5, r.mounted) && DB::bind(s, 6, r.mountedConfidence) &&
          DB::bind(s, 7, r.turn) && DB::bind(s, 8, int32_t(r.isVehicular)) &&
          DB::bind(s, 9, int32_t(r.isMoving)) && DB::bind(s, 10, r.exitState) &&
          DB::bind(s, 11, uint32_t(r.vehicularFlags))))
        return;
    // Only a finished insert raises the count.
    if (fDb->step(s) == QJSqliteDatabase::kResultDone)
        ++fRecordCount;
}

// Column 0 is id, so the fields start at 1. These numbers match the bind positions in
// insertRecordUL, where counting starts at 1 without id.
void QJMotionStateRecorderDb::readRecord(sqlite3_stmt* s, MotionState& r) {
    r.startTime = sqlite3_column_double(s, 1);
    r.timestamp = sqlite3_column_double(s, 2);
    // sqlite3_column_int gives a signed 32-bit value; the cast restores values above INT32_MAX.
    r.motionType = uint32_t(sqlite3_column_int(s, 3));
    r.confidence = uint32_t(sqlite3_column_int(s, 4));
    r.mounted = uint32_t(sqlite3_column_int(s, 5));
    r.mountedConfidence = uint32_t(sqlite3_column_int(s, 6));
    r.turn = uint32_t(sqlite3_column_int(s, 7));
    r.isVehicular = sqlite3_column_int(s, 8) != 0;
    r.isMoving = sqlite3_column_int(s, 9) != 0;
    r.exitState = uint32_t(sqlite3_column_int(s, 10));
    r.vehicularFlags = uint8_t(sqlite3_column_int(s, 11));
}

bool QJMotionStateRecorderDb::canMergeRecord(const MotionState& last, const MotionState& r) {
    // A rise in confidence fails this test: walking at confidence 1 followed by walking at 2 stays
    // two records, while 2 followed by 1 merges.
    if (last.motionType == r.motionType && last.confidence >= r.confidence &&
        last.vehicularFlags == r.vehicularFlags)
        return true;
    // A stop in a vehicle (a traffic light) stays part of the drive. A wearer who stops walking or
    // running is stationary, and the history says so: merged, the stop would read as the walk going on
    // until the next change, and the activity that holds now would be the walk's.
    if (r.motionType == kTypeInVehicleStatic || (r.motionType == kTypeStatic && isInVehicle(last.motionType)))
        return true;
    // This pair and those below work in one direction only: 4 then 12 merges, 12 then 4 does not.
    if (last.motionType == kTypeMoving && r.motionType == kTypeSemiStationary)
        return true;
    if (last.motionType == kTypeWalking && r.motionType == kTypeWalkingSlow)
        return true;
    return last.motionType == kTypeDriving &&
           (r.motionType == kTypeVehicularInHand || r.motionType == kTypeDrivingOther);
}

// The last state keeps its type, confidence and flags and takes both times from the new one:
// walking at 100 merged with slow walking at 130 becomes walking at 130.
void QJMotionStateRecorderDb::mergeRecord(MotionState& last, const MotionState& r) {
    last.timestamp = r.timestamp;
    last.startTime = r.startTime;
}

// Gives 2 and leaves record alone when the database is out of reach, otherwise the result of
// readRows.
int QJMotionStateRecorderDb::getMostRecentRecordUL(MotionState& record) {
    if (!isDatabaseAccessible())
        return 2;
    const int rc = QJActivityDB::readRows(*fDb, kMostRecent, {}, false,
                                          [&](sqlite3_stmt* row) { readRecord(row, record); });
    return rc;
}

void QJMotionStateRecorderDb::getAllRecords(std::vector<MotionState>& records) {
    MutexLock hold(fMutex);
    if (!isDatabaseAccessible())
        return;
    // Cleared only once the database is known to be accessible, so a failed check leaves the
    // caller's records as they were.
    records.clear();
    QJActivityDB::readRows(*fDb, kAll, {}, true, [&](sqlite3_stmt* row) {
        MotionState record{};
        readRecord(row, record);
        records.push_back(record);
    });
}

long QJMotionStateRecorderDb::aggregateRecords(const QJAggregationRules& rules) {
    MutexLock hold(fMutex);
    // The empty test must come first, since back() on an empty list is undefined. Without an
    // expiration rule at the end nothing is deleted.
    if (rules.empty() || !QJActivityDB::isExpirationRule(rules.back())) {
        QJActivityDB::logMissingExpirationRecord();
        return -1;
    }
    if (!isDatabaseAccessible())
        return -1;
    // Only the age of the last rule is used. With an age of 3600, rows that started more than an
    // hour ago go, and one exactly an hour old stays.
    if (!QJActivityDB::runStatement(*fDb, kDeleteBefore, {PVAbsoluteTimeGetCurrent() - rules.back().age})) {
        fDb->reduceFreePages(INT64_MAX);
        return -1;
    }
    fRecordCount = QJActivityDB::countRows(*fDb, kTable);
    return fRecordCount;
}

// Counts the rows afresh instead of returning fRecordCount; -1 tells an unreachable database from
// an empty table.
int32_t QJMotionStateRecorderDb::getNumberOfRecords() {
    MutexLock hold(fMutex);
    if (!isDatabaseAccessible())
        return -1;
    return QJActivityDB::countRows(*fDb, kTable);
}

void QJMotionStateRecorderDb::deleteAllRecordsUL() {
    if (!isDatabaseAccessible())
        return;
    QJActivityDB::runStatement(*fDb, kDeleteAll, {});
    fDb->reduceFreePages(INT64_MAX);
    fRecordCount = 0;
}

void QJMotionStateRecorderDb::deleteRecordsAfterInsertUL(const MotionState& record) {
    if (!isDatabaseAccessible())
        return;
    insertRecordUL(record, true);
    // The comparison is strict, so the row just inserted survives. With rows at 100, 200 and 300,
    // inserting 250 leaves 100, 200 and 250.
    if (!QJActivityDB::runStatement(*fDb, kDeleteAfter, {record.startTime}))
        PVLOG_ERROR(QJActivityDB::motionLog(), "Failed to delete records");
    // Recounted because the number of deleted rows is not known here, and the delete may have
    // failed.
    fRecordCount = QJActivityDB::countRows(*fDb, kTable);
    fDb->reduceFreePages(INT64_MAX);
}

// Every start moves by the same amount, so the order of rows holds. The timestamp column is left
// alone, and negative seconds move the history back.
void QJMotionStateRecorderDb::shiftRecordsByUL(double seconds) {
    if (isDatabaseAccessible() && !QJActivityDB::runStatement(*fDb, kShift, {seconds}))
        PVLOG_ERROR(QJActivityDB::motionLog(), "Failed to shift records");
}

// Appends to out without clearing it and returns how many records were added; 0 also stands for a
// database that is out of reach.
int QJMotionStateRecorderDb::getRecordsInRange(std::vector<MotionState>& out, double from, double to) {
    MutexLock hold(fMutex);
    if (!isDatabaseAccessible())
        return 0;
    int count = 0;
    // The state already under way at from began earlier, so it is fetched separately and its start
    // moved to from, in the copy only. With rows at 100 and 200, the range 150 to 250 gives
    // records at 150 and 200.
    QJActivityDB::readRows(*fDb, kBefore, {from}, false, [&](sqlite3_stmt* row) {
        MotionState record{};
        readRecord(row, record);
        record.startTime = from;
        out.push_back(record);
        ++count;
    });
    QJActivityDB::readRows(*fDb, kInRange, {from, to}, true, [&](sqlite3_stmt* row) {
        MotionState record{};
        readRecord(row, record);
        out.push_back(record);
        ++count;
    });
    return count;
}

void QJMotionStateRecorderDb::setFinishedInsertHandler(const QJSiloRef& silo, FinishedInsertHandler handler) {
    // Silo and handler are set or cleared together; one without the other is a caller error.
    PV_ASSERT((silo != nullptr && handler != nullptr) || (silo == nullptr && handler == nullptr));
    MutexLock hold(fMutex);
    fHandlerSilo = silo;
    fHandler = std::move(handler);
}

// The lock is released on return, so the answer can be out of date when used; the queries above
// check again under their own lock.
bool QJMotionStateRecorderDb::isDatabaseReady() {
    MutexLock hold(fMutex);
    return isDatabaseAccessible();
}
