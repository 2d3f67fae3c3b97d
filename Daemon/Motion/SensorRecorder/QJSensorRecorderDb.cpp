/*
 * Buffers sensor packets in memory and writes them to SQLite as one container blob per flush, with
 * a meta row per packet that tells where its bytes lie in the container. insertRecord fills the
 * buffer and storeToDb empties it; a range query in between writes the meta rows early, with
 * dataId 0, and the later full flush stores the blob and gives those rows its id. Reads go from
 * the meta row to the container, or to the buffer while dataId is still 0. The entry points take
 * fMutex; helpers such as storeToDb and readMetaRow count on it being held.
 */
#include "Daemon/Motion/SensorRecorder/QJSensorRecorderDb.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

namespace {

PVLogRef recorderLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "SensorRecorder");
    return log;
}

using Column = QJSqliteDatabase::ColumnInfo;
constexpr int32_t kInteger = QJSqliteDatabase::kColumnTypeInteger;
constexpr int32_t kFloat = QJSqliteDatabase::kColumnTypeFloat;
constexpr int32_t kBlob = QJSqliteDatabase::kColumnTypeBlob;

const Column kDataColumns[] = {
    {"id", kInteger, true, true},
    {"data", kBlob, false, false},
    {nullptr, 0, false, false},
};
// The order matters: readMetaRow takes the columns of a SELECT * by position, from id at 0 to size
// at 5. The null entry ends the list.
const Column kMetaColumns[] = {
    {"id", kInteger, true, true},         {"startTime", kFloat, false, false},
    {"timestamp", kInteger, false, false}, {"dataId", kInteger, false, false},
    {"offset", kInteger, false, false},    {"size", kInteger, false, false},
    {"movement", kInteger, false, false},  {nullptr, 0, false, false},
};
// The range bounds and the aggregation search by startTime; the index spares them a scan of the
// table.
const char* const kMetaIndex[] = {"startTime", nullptr};
const char* const kNoIndex[] = {nullptr};
const char* const kAllTables[] = {"SensorRecorderAccelData", "SensorRecorderAccelMeta", "SensorRecorderGyroData",
                                  "SensorRecorderGyroMeta"};

// SQLite integers are signed, so a value from 2^63 up is stored as a negative number. The casts in
// readMetaRow turn it back, but SQL comparisons and ordering see the negative one.
bool bindU64(sqlite3_stmt* s, int index, uint64_t value) {
    return QJSqliteDatabase::bind(s, index, int64_t(value));
}

// Drops whichever of the four tables exist on db, each with its line.
void dropSensorTables(QJSqliteDatabase& db) {
    for (const char* table : kAllTables) {
        if (!db.tableExists(table))
            continue;
        QJ_COMMON_LOG(recorderLog(), kPVLogTypeDefault, 2, "Deleting Sensor Table %{public}s in %{public}s", table,
                      db.getPath().c_str());
        db.dropTable(table);
    }
}

} // namespace

namespace QJSensorRecorder_Types {
// The name becomes part of the table names, as in SensorRecorderAccelData, which kAllTables also
// spells out. Changing one without the other would leave tables that the purge does not find.
const char* typeName(uint32_t type) {
    switch (type) {
    case kAccelerometer:
        return "Accel";
    case kGyroscope:
        return "Gyro";
    default:
        return "";
    }
}
} // namespace QJSensorRecorder_Types

QJSensorRecorderDb::QJSensorRecorderDb(bool inMemory, const std::string path, QJSensorRecorder_Types::DataType type)
    : Base("QJSensorRecorderDb", inMemory, 30.0f, path, QJSqliteDatabase::kSqlitePropertyPersistenceSensorRecorder),
      fType(type) {
    MutexLock hold(fMutex);
    const std::string name = QJSensorRecorder_Types::typeName(type);
    fDataTable = "SensorRecorder" + name + "Data";
    fMetaTable = "SensorRecorder" + name + "Meta";
    int size = kDefaultCacheSizeBytes;
    QJDaemonSettings::instance()->getExact("SensorRecorderCacheSizeBytes", size);
    // Every container must fit the readers' buffers: a budget beyond them is cut to them, and one below
    // a byte would write a container per packet at best.
    fCacheSizeBytes = std::clamp<int32_t>(int32_t(size), 1, int32_t(kContainerCapacity));
    if (fCacheSizeBytes != size)
        QJ_COMMON_LOG(recorderLog(), kPVLogTypeError, 0,
                      "SensorRecorderCacheSizeBytes %d out of range, using %d", size, fCacheSizeBytes);
    QJ_COMMON_LOG(recorderLog(), kPVLogTypeDefault, 2, "SensorRecorderCacheSizeBytes, %d", fCacheSizeBytes);
    QJ_COMMON_LOG(recorderLog(), kPVLogTypeDefault, 2, "SensorRecorderType, %{public}s", name.c_str());
    // Comes last because it needs both table names.
    prepareSQLStatements();
}

// Detached in the body, while the packets and table names still exist; the base destructor runs
// only after they are gone.
QJSensorRecorderDb::~QJSensorRecorderDb() {
    detachLockStateHandler();
}

bool QJSensorRecorderDb::accessible() {
    MutexLock hold(fMutex);
    return isDatabaseAccessible();
}

size_t QJSensorRecorderDb::packetsInMemory() {
    MutexLock hold(fMutex);
    return fPackets.size();
}

uint32_t QJSensorRecorderDb::bufferedBytes() {
    MutexLock hold(fMutex);
    return fBufferedBytes;
}

void QJSensorRecorderDb::prepareSQLStatements() {
    if (!fDb || !fDb->isOpen()) {
        QJ_COMMON_LOG(recorderLog(), kPVLogTypeDefault, 2, "Device is locked and we are unable to open the database");
        return;
    }
    // The accelerometer's data table tells the layout of all four. A table without a known version (the
    // daemon's own version unknown when it was made) is taken as current: dropping it at every start would
    // lose every recording.
    std::string version, serial;
    if (fDb->getTableInfo("SensorRecorderAccelData", version, serial) && !version.empty() &&
        QJSqliteDatabase::compareVersions(version.c_str(), kMinimumVersion) < 0) {
        QJ_COMMON_LOG(recorderLog(), kPVLogTypeDefault, 2,
                      "Detected incompatible sensor table, purging Sensor Recorder data");
        dropSensorTables(*fDb);
    }
    // Only after the purge, which would otherwise drop the new tables too. The deletion of orphan
    // rows then needs the meta table to exist.
    fDb->createTableIfNecessary(fDataTable.c_str(), kDataColumns, kNoIndex, false);
    fDb->createTableIfNecessary(fMetaTable.c_str(), kMetaColumns, kMetaIndex, false);
    deleteOrphanMetaRows();
    deleteTablesFromLegacyDatabase();
}

// A row with dataId 0 describes bytes that were only in memory. At a start those bytes are gone,
// and if the row stayed, the next full flush would give it the id of a container that does not
// hold its data.
void QJSensorRecorderDb::deleteOrphanMetaRows() {
    fDb->executeSql(("DELETE FROM " + fMetaTable + " WHERE dataId = 0").c_str());
}

void QJSensorRecorderDb::deleteTablesFromLegacyDatabase() {
    QJSqliteDatabase::SqliteProperties properties;
    properties.protection = QJSqliteDatabase::kSqlitePropertyProtectionClassC;
    properties.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
    if (fDb && fDb->getProperties().path == ":memory:")
        return; // an in-memory recorder has no legacy file
    QJSqliteDatabase legacy(properties);
    if (!legacy.isOpen()) {
        QJ_COMMON_LOG(recorderLog(), kPVLogTypeDefault, 2,
                      "Unable to open legacy database; failed to drop obsolete tables");
        return;
    }
    dropSensorTables(legacy);
}

// Adds the packet first and flushes once the budget is passed, so a container may exceed the
// budget but not the capacity. With a budget of 1000, a capacity of 4000 and 900 bytes buffered, a
// packet of 200 makes 1100, and all 1100 go out as one container. While the database is
// inaccessible the packet is dropped.
void QJSensorRecorderDb::insertRecord(const QJSensorRecorderDataPacket& packet) {
    MutexLock hold(fMutex);
    if (!isDatabaseAccessible())
        return;
    // A stated size beyond the data really held would make the later copies read past its end. A
    // packet without data counts as 0 bytes and still gets its meta row.
    const uint32_t size = packet.data ? uint32_t(std::min<size_t>(packet.size, packet.data->size())) : 0;
    if (size > kContainerCapacity) {
        QJ_COMMON_LOG(recorderLog(), kPVLogTypeError, 0, "Packet of %u bytes refused, larger than %u", size,
                      kContainerCapacity);
        return;
    }
    // A container never outgrows the readers' buffers.
    if (uint64_t(fBufferedBytes) + size > kContainerCapacity)
        storeToDb(true);
    // The stored copy carries the corrected size, since the offsets, the container and the reads
    // from memory all use it.
    QJSensorRecorderDataPacket stored = packet;
    stored.size = size;
    fPackets.push_back(std::move(stored));
    fBufferedBytes += size;
    // Strictly more than the budget: a buffer that meets it exactly waits for the next packet.
    if (int64_t(fBufferedBytes) > int64_t(fCacheSizeBytes))
        storeToDb(true);
}

// With the database inaccessible the packets stay in the buffer.
void QJSensorRecorderDb::flushToDb() {
    MutexLock hold(fMutex);
    if (isDatabaseAccessible())
        storeToDb(true);
}

// Writes the meta rows not yet stored and, if writeContainer is set, the payloads as one blob.
// With packets of 100 and 50 bytes, an incremental call writes rows at offsets 0 and 100 and
// leaves fStoredCount at 2 and fStoredOffset at 150. After a third packet of 30 bytes, a full call
// writes only its row, at 150, stores a blob of 180 bytes and sets its id on all three rows.
void QJSensorRecorderDb::storeToDb(bool writeContainer) {
    if (fPackets.empty())
        return;
    QJ_COMMON_LOG(recorderLog(), kPVLogTypeDefault, 2, "Flushing to memory. %zu, %zu", fPackets.size(),
                  size_t(fBufferedBytes));
    std::vector<uint8_t> container;
    container.reserve(fBufferedBytes);
    // Takes every packet, not only those from fStoredCount on: rows written earlier hold offsets
    // into this same container.
    for (const auto& p : fPackets)
        if (p.data)
            container.insert(container.end(), p.data->begin(), p.data->begin() + ptrdiff_t(p.size));

    using DB = QJSqliteDatabase;
    bool failed = false;
    fDb->beginTransaction();
    {
        // The enclosing scope lets go of the statement before the transaction is committed or
        // rolled back.
        auto insert = fDb->createStatement(("INSERT INTO " + fMetaTable +
                                            " (startTime, timestamp, dataId, offset, size, movement) VALUES (?, "
                                            "?, ?, ?, ?, ?)")
                                               .c_str());
        sqlite3_stmt* s = insert ? insert->getStatement() : nullptr;
        // Starts after the rows of earlier incremental writes, so that no packet gets a second
        // row.
        for (size_t i = fStoredCount; i < fPackets.size(); ++i) {
            const auto& p = fPackets[i];
            if (!s || !(DB::bind(s, 1, p.startTime) && bindU64(s, 2, p.timestamp) && DB::bind(s, 3, int32_t(0)) &&
                        DB::bind(s, 4, fStoredOffset) && DB::bind(s, 5, p.size) && DB::bind(s, 6, int32_t(0)) &&
                        fDb->executeStatement(s))) {
                QJ_COMMON_LOG(recorderLog(), kPVLogTypeError, 0, "Unable to insert meta data.");
                failed = true;
                break;
            }
            fStoredCount = i + 1;
            fStoredOffset += p.size;
        }
    }
    if (writeContainer) {
        auto insert = fDb->createStatement(("INSERT INTO " + fDataTable + " (data) VALUES (?)").c_str());
        sqlite3_stmt* s = insert ? insert->getStatement() : nullptr;
        if (!s || !DB::bindBlob(s, 1, container.data(), container.size()) || !fDb->executeStatement(s)) {
            QJ_COMMON_LOG(recorderLog(), kPVLogTypeError, 0, "Unable to insert data.");
            failed = true;
        } else if (const int64_t row = fDb->lastInsertRowId(); row == 0) {
            QJ_COMMON_LOG(recorderLog(), kPVLogTypeError, 0, "Unable to get last accel data id.");
            failed = true;
        } else {
            // Catches the rows of this transaction and those committed by earlier incremental
            // writes. It relies on no other row having dataId 0, which is why orphans are deleted
            // at the start and after a failure.
            auto update = fDb->createStatement(("UPDATE " + fMetaTable + " SET dataId = ? WHERE dataId = 0").c_str());
            sqlite3_stmt* u = update ? update->getStatement() : nullptr;
            if (!u || !DB::bind(u, 1, row) || !fDb->executeStatement(u)) {
                QJ_COMMON_LOG(recorderLog(), kPVLogTypeError, 0, "Unable to update meta records dataId.");
                failed = true;
            }
        }
    }
    if (!failed) {
        if (fDb->endTransaction() != DB::kResultOk) {
            if (fDb->transactionCount() > 0)
                fDb->rollback();
            failed = true;
        } else if (!writeContainer) {
            // An incremental write keeps the packets and the counters: the payloads are not on
            // disk yet, and the next full flush needs both.
            return;
        }
    } else {
        fDb->rollback();
    }
    // The rollback undoes only this transaction. Rows committed by an earlier incremental write
    // are still there, and their payloads leave the buffer just below.
    if (failed)
        deleteOrphanMetaRows();
    // A full flush and any failure both end here, so the next container starts empty, at offset 0.
    fPackets.clear();
    fBufferedBytes = 0;
    fStoredCount = 0;
    fStoredOffset = 0;
}

// Steps once and returns 0 for a row, 1 for no row and 2 for an error. The statement must select
// all columns of the meta table; a null meta only tests whether a row exists.
int QJSensorRecorderDb::readMetaRow(sqlite3_stmt* s, Meta* meta) {
    const int rc = fDb->step(s);
    if (rc == QJSqliteDatabase::kResultDone)
        return 1;
    if (rc != QJSqliteDatabase::kResultRow)
        return 2;
    if (meta) {
        meta->dataType = uint8_t(fType);
        meta->identifier = uint64_t(sqlite3_column_int64(s, 0));
        meta->startTime = sqlite3_column_double(s, 1);
        meta->timestamp = uint64_t(sqlite3_column_int64(s, 2));
        meta->dataIdentifier = uint64_t(sqlite3_column_int64(s, 3));
        meta->offset = uint32_t(sqlite3_column_int64(s, 4));
        meta->dataSize = uint32_t(sqlite3_column_int64(s, 5));
    }
    return 0;
}

// The query must have one placeholder, for the identifier. Only its first row is read; a statement
// that cannot be prepared or bound counts as an error, 2.
int QJSensorRecorderDb::readMetaQuery(const std::string& sql, uint64_t identifier, Meta* meta) {
    auto statement = fDb->createStatement(sql.c_str());
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    if (!s || !bindU64(s, 1, identifier))
        return 2;
    return readMetaRow(s, meta);
}

bool QJSensorRecorderDb::getSensorRecordMeta(uint64_t identifier, Meta* meta) {
    MutexLock hold(fMutex);
    if (!isDatabaseAccessible()) {
        QJ_COMMON_LOG(recorderLog(), kPVLogTypeError, 0, "Database is inaccessible");
        return false;
    }
    return readMetaQuery("SELECT * FROM " + fMetaTable + " WHERE id = ?", identifier, meta) == 0;
}

// Finds the first row at or after the identifier, so gaps left by aggregation are skipped: with
// rows 1 to 10 deleted, asking for 4 gives 11. To walk on, a caller passes the id it got plus 1.
// False means no such row as well as an error.
bool QJSensorRecorderDb::getSensorRecordMetaSinceId(uint64_t identifier, Meta* meta) {
    MutexLock hold(fMutex);
    if (!isDatabaseAccessible()) {
        QJ_COMMON_LOG(recorderLog(), kPVLogTypeError, 0, "Database is inaccessible");
        return false;
    }
    return readMetaQuery("SELECT * FROM " + fMetaTable + " WHERE id >= ? ORDER BY id ASC", identifier, meta) == 0;
}

// Turns a time range, end excluded, into the ids of its first and last row. Rows 1 to 4 with start
// times 5, 12, 18 and 25 and the range 10 to 20 give lower 2 and upper 3. Returns 0 if both exist,
// 1 if either is absent, 2 on an error.
int QJSensorRecorderDb::getSensorRecordMetaIdsBounds(double start, double end, Meta* lower, Meta* upper) {
    auto lowerQuery =
        fDb->createStatement(("SELECT * FROM " + fMetaTable + " WHERE startTime >= ? ORDER BY id ASC LIMIT 1").c_str());
    auto upperQuery =
        fDb->createStatement(("SELECT * FROM " + fMetaTable + " WHERE startTime < ? ORDER BY id DESC LIMIT 1").c_str());
    sqlite3_stmt* l = lowerQuery ? lowerQuery->getStatement() : nullptr;
    sqlite3_stmt* u = upperQuery ? upperQuery->getStatement() : nullptr;
    if (!l || !u || !QJSqliteDatabase::bind(l, 1, start) || !QJSqliteDatabase::bind(u, 1, end)) {
        QJ_COMMON_LOG(recorderLog(), kPVLogTypeError, 0, "Database upper and/or lower time bound query failed to bind.");
        return 2;
    }
    // Both queries run before either result is judged, so an error in one is not hidden by an
    // empty result of the other.
    const int a = readMetaRow(l, lower);
    const int b = readMetaRow(u, upper);
    if (a == 2 || b == 2) {
        QJ_COMMON_LOG(recorderLog(), kPVLogTypeError, 0, "Database upper and/or lower time bound query failed.");
        return 2;
    }
    return a == 1 || b == 1 ? 1 : 0;
}

// Appends to metas without clearing it. A range without rows is a success that adds nothing; an
// error on the way returns false and leaves the rows read so far.
bool QJSensorRecorderDb::getSensorRecordMetaIds(double start, double end, std::vector<Meta>& metas) {
    MutexLock hold(fMutex);
    if (!isDatabaseAccessible()) {
        QJ_COMMON_LOG(recorderLog(), kPVLogTypeError, 0, "Data request failed because db is not accessible.");
        return false;
    }
    if (!fPackets.empty()) {
        const double first = fPackets.front().startTime;
        QJ_COMMON_LOG(recorderLog(), kPVLogTypeDebug, 2,
                      "Non-empty, endTime in memory, %d, current time, %f, endTime, %f, first entry startTime, %f, ",
                      int(end > first), PVAbsoluteTimeGetCurrent(), end, first);
        // Buffered packets have no rows yet, so the queries below would not see them. If the range
        // ends at or before the first packet's start, none is expected in it and the write is
        // spared.
        if (end > first) {
            QJ_COMMON_LOG(recorderLog(), kPVLogTypeDefault, 2,
                          "Data requested is in memory.  Writing incremental data out to disk.");
            storeToDb(false);
        }
    }
    Meta lower, upper;
    const int bounds = getSensorRecordMetaIdsBounds(start, end, &lower, &upper);
    if (bounds == 1)
        return true;
    if (bounds != 0)
        return false;
    // From here on only ids count, and the start times between the bounds are not checked again.
    // If the range falls between two neighbouring rows, lower is the later one, as in 3 <= id <=
    // 2, and the query finds nothing.
    auto statement =
        fDb->createStatement(("SELECT * FROM " + fMetaTable + " WHERE ? <= id AND id <= ? ORDER BY id ASC").c_str());
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    if (!s || !bindU64(s, 1, lower.identifier) || !bindU64(s, 2, upper.identifier))
        return false;
    for (;;) {
        Meta meta;
        const int rc = readMetaRow(s, &meta);
        if (rc == 1)
            return true;
        if (rc != 0)
            return false;
        metas.push_back(meta);
    }
}

// On entry data.length is the buffer's capacity, on success the number of bytes delivered. A
// container id in data wins over the meta id. The whole container is returned, not one packet: the
// caller cuts the packet out by the offset and size of its meta row.
bool QJSensorRecorderDb::getSensorRecordData(QJSensorRecorderSensorData& data, uint64_t metaIdentifier) {
    MutexLock hold(fMutex);
    if (!isDatabaseAccessible()) {
        QJ_COMMON_LOG(recorderLog(), kPVLogTypeError, 0, "Database is inaccessible");
        return false;
    }
    if (metaIdentifier == 0 && data.identifier == 0) {
        QJ_COMMON_LOG(recorderLog(), kPVLogTypeError, 0, "Invalid query, both data id and meta id are 0");
        return false;
    }
    if (data.identifier != 0)
        return formatFromStatement(data);
    Meta meta;
    if (readMetaQuery("SELECT * FROM " + fMetaTable + " WHERE id = ?", metaIdentifier, &meta) != 0)
        return false;
    // The container id is also left in data, so the caller can tell which container it got; for
    // packets still in memory it stays 0.
    if (meta.dataIdentifier != 0) {
        data.identifier = meta.dataIdentifier;
        return formatFromStatement(data);
    }
    // Still in memory: the payloads from the first packet on, back to back, as the container will hold
    // them. The copy ends at the first packet that does not fit, so that every offset stays true.
    uint32_t copied = 0;
    // With room for 250 bytes and three packets of 100, two are copied and the length becomes 200.
    for (const auto& p : fPackets) {
        if (uint64_t(copied) + p.size > data.length)
            break;
        if (p.size && data.buffer && p.data)
            std::memcpy(data.buffer + copied, p.data->data(), p.size);
        copied += p.size;
    }
    data.length = copied;
    return true;
}

bool QJSensorRecorderDb::formatFromStatement(QJSensorRecorderSensorData& data) {
    auto statement = fDb->createStatement(("SELECT * FROM " + fDataTable + " WHERE id = ?").c_str());
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    if (!s || !bindU64(s, 1, data.identifier) || fDb->step(s) != QJSqliteDatabase::kResultRow)
        return false;
    data.identifier = uint64_t(sqlite3_column_int64(s, 0));
    // The blob is asked for before its size, the order SQLite advises, and copied while the
    // statement still lives, since the pointer belongs to it. An empty blob gives a null pointer,
    // hence the check before the copy.
    const void* blob = sqlite3_column_blob(s, 1);
    const int bytes = sqlite3_column_bytes(s, 1);
    // The reader never gets more than its buffer holds: a container larger than it is a failed read.
    if (bytes < 0 || uint64_t(bytes) > data.length) {
        QJ_COMMON_LOG(recorderLog(), kPVLogTypeError, 0, "Data container of %d bytes exceeds the buffer of %u",
                      bytes, data.length);
        data.length = 0;
        return false;
    }
    if (bytes > 0 && blob && data.buffer)
        std::memcpy(data.buffer, blob, size_t(bytes));
    data.length = uint32_t(bytes);
    return true;
}

// Deletes whole containers by the age in the last rule; the other rules are not read. If rows
// older than that age reach up to container 5, containers 1 to 4 and their meta rows go. Container
// 5 stays, since it may also hold younger packets. Returns 0 after the deletion and -1 if there
// was nothing to do or a step failed.
long QJSensorRecorderDb::aggregateRecords(const QJAggregationRules& rules) {
    MutexLock hold(fMutex);
    if (rules.empty() || rules.back().interval == 0 || !isDatabaseAccessible())
        return -1;
    int64_t newest = 0;
    {
        auto statement = fDb->createStatement(
            ("SELECT dataId FROM " + fMetaTable + " WHERE startTime < ? ORDER BY dataId DESC LIMIT 1").c_str());
        sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
        if (!s || !QJSqliteDatabase::bind(s, 1, PVAbsoluteTimeGetCurrent() - rules.back().age) ||
            fDb->step(s) != QJSqliteDatabase::kResultRow)
            return -1;
        newest = sqlite3_column_int64(s, 0);
    }
    // 0 means that the only rows old enough belong to packets still in memory.
    if (newest <= 0)
        return -1;
    // Prepared and bound before the transaction opens, so a failure here can return with nothing
    // to roll back. A failure with the second statement has to undo the deletion of the
    // containers.
    auto containers = fDb->createStatement(("DELETE FROM " + fDataTable + " WHERE id < ?").c_str());
    sqlite3_stmt* c = containers ? containers->getStatement() : nullptr;
    if (!c || !QJSqliteDatabase::bind(c, 1, newest))
        return -1;
    fDb->beginTransaction();
    fDb->executeStatement(c);
    // Rows of packets still in memory (container 0) are not old: they get their container later.
    auto metas =
        fDb->createStatement(("DELETE FROM " + fMetaTable + " WHERE dataId < ? AND dataId != 0").c_str());
    sqlite3_stmt* m = metas ? metas->getStatement() : nullptr;
    if (m && QJSqliteDatabase::bind(m, 1, newest)) {
        fDb->executeStatement(m);
        if (fDb->endTransaction() != QJSqliteDatabase::kResultOk && fDb->transactionCount() > 0)
            fDb->rollback();
        return 0;
    }
    fDb->rollback();
    return -1;
}

int QJSensorRecorderDb::reduceFreePages(int64_t maxPages) {
    MutexLock hold(fMutex);
    if (!fDb || !fDb->isOpen())
        return -1;
    return fDb->reduceFreePages(maxPages);
}
