/*
 * Stores scan measurements, one serialized message per row, and reads, counts and deletes them.
 * Rows carry the UUID of their recording but neither its time nor its type, so selections and
 * counts by time window go through a subquery on the recording events table. Each public method
 * first checks that the table is valid and otherwise returns false, zero or an empty list, which
 * are also the results when a bind fails. SQL text is built from fixed pieces and values are bound
 * by position, so the column list, the insert binder and the row reader have to change together.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationMeasurementTable.h"

#include "Daemon/Positioning/MicroLocation/QJMicroLocationRecordingEventsTable.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationTableSupport.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Log/PVAssert.h"

using namespace QJMicroLocationTableSupport;
using namespace QJMicroDavezadaZatabaseColumns;

namespace {

// Same columns in the same order as kMeasurementColumnList; the entry with the null name ends the
// array.
const QJSqliteDatabase::ColumnInfo kMeasurementColumns[] = {
    {"RecordingUUID", QJSqliteDatabase::kColumnTypeText, false, false},
    {"ScanPVTimestamp", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"ScanMCTimestamp", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"Data", QJSqliteDatabase::kColumnTypeBlob, false, false},
    {"Flags", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"RowId", QJSqliteDatabase::kColumnTypeInteger, true, false},
    {nullptr, 0, false, false},
};
// The selections and counts all filter on RecordingUUID, which this index serves. The list ends
// with a null pointer.
const char* const kIndexColumns[] = {"RecordingUUID", nullptr};

// This order fixes the positions used elsewhere: insert parameters count from 1 and result columns
// from 0, so Data is parameter 4 when written and column 3 when read.
const std::string kMeasurementColumnList =
    "RecordingUUID, ScanPVTimestamp, ScanMCTimestamp, Data, Flags, RowId";
const std::string kMeasurementInsert = "INSERT OR REPLACE INTO MicroLocationMeasurements (" +
                                       kMeasurementColumnList + ") VALUES (?, ?, ?, ?, ?, ?)";
// The window of the recordings a selection joins: two parameters, start (exclusive) and end.
const std::string kRecordingWindow = "RecordingTimestamp > ? AND RecordingTimestamp<= ?";

// The limit newest rows by scan time that meet condition, oldest first; the limit is the parameter
// after those of condition.
std::string selectMeasurementsSql(const std::string& condition) {
    // Two sorts are needed: the inner one, descending, lets LIMIT keep the newest rows, and the
    // outer one restores ascending order. With scan times 10, 20, 30 and a limit of 2, the inner
    // query yields 30, 20 and the outer one 20, 30.
    return "SELECT * FROM (SELECT " + kMeasurementColumnList + " FROM MicroLocationMeasurements " +
           condition + "  ORDER BY ScanPVTimestamp DESC LIMIT ?) ORDER BY ScanPVTimestamp";
}

using MeasurementEntry = QJMicroLocationMeasurementTable::Entry;

// Reads by position, so it fits only statements that select kMeasurementColumnList. RowId, column
// 5, is fetched but not passed on. SQLite reads a null Flags column as 0, the same value an Entry
// gets when it is built without flags.
MeasurementEntry readMeasurementEntry(sqlite3_stmt* statement) {
    QJMicroLocationProto::Measurement measurement;
    const boost::uuids::uuid uuid = convertUUID(statement, 0);
    const double scanPVTimestamp = sqlite3_column_double(statement, 1);
    const uint64_t scanMCTimestamp = convertUInt64(statement, 2);
    convertMessage(statement, 3, measurement);
    return MeasurementEntry(uuid, scanPVTimestamp, scanMCTimestamp, measurement,
                            int32_t(sqlite3_column_int64(statement, 4)));
}

constexpr const char* kMeasurementNotValidForSelect = "#Warning Table is not valid so we can't select all";

} // namespace

QJMicroLocationMeasurementTable::Entry::Entry(const boost::uuids::uuid& recording, double scanTime,
                                              uint64_t scanTicks,
                                              const QJMicroLocationProto::Measurement& reading,
                                              std::optional<int32_t> flagWord)
    : recordingUUID(recording), scanPVTimestamp(scanTime), scanMCTimestamp(scanTicks), measurement(reading),
      flags(flagWord.value_or(0)) {}

QJMicroLocationMeasurementTable::QJMicroLocationMeasurementTable(QJSqliteDatabase& database)
    : QJMicroLocationTable(database, {kTableName, kMeasurementColumns, kIndexColumns, false}) {}

bool QJMicroLocationMeasurementTable::insertOrReplace(const std::vector<MeasurementEntry>& entries) {
    if (!checkValid("#Warning Table is not valid so we can't insert or replace"))
        return false;
    // Parameter 6 (RowId) stays unbound: SQLite gives every row a new id.
    return insertEach(
        fDatabase, prepared(kMeasurementInsert), kMeasurementInsert, entries, BindWording::kFor, 4,
        [](const MeasurementEntry& entry) -> const google::protobuf::Message& {
            return entry.measurement.get();
        },
        [](sqlite3_stmt* s, const MeasurementEntry& entry) {
            // Binds every parameter but 4 and 6: the message from the accessor above belongs to
            // parameter 4, the number handed to insertEach. Only the low 16 bits of the flags are
            // stored, with their sign, so 65535 is written, and later read back, as -1.
            return QJSqliteDatabase::bind(s, 1, uuidText(entry.recordingUUID)) &&
                   QJSqliteDatabase::bind(s, 2, entry.scanPVTimestamp) &&
                   QJSqliteDatabase::bind(s, 3, int64_t(entry.scanMCTimestamp)) &&
                   QJSqliteDatabase::bind(s, 5, int32_t(int16_t(entry.flags)));
        });
}

// Shared tail of the two window selections, which check the table before they call it. The
// condition must hold the window's two parameters first, then one for the type exactly when
// loiType is given; the limit follows them.
std::vector<MeasurementEntry> QJMicroLocationMeasurementTable::selectWithWindow(
    const std::string& condition, const std::optional<std::string>& loiType, const std::string& start,
    const std::string& end, uint32_t limit) {
    // A bound that cannot be turned into a time ends the call with an empty result, before any
    // table is made or statement prepared.
    const std::optional<double> from = timeBound(start), to = timeBound(end);
    if (!from || !to)
        return {};
    // The joined table exists from here on, empty if need be: made by a recording-events table object
    // when it is missing (not made afresh for every selection, which would check its schema each time).
    if (!fDatabase.tableExists(QJMicroLocationRecordingEventsTable::kTableName))
        QJMicroLocationRecordingEventsTable recordingEvents(fDatabase);
    // Has to follow the table check above, since SQLite cannot prepare a statement that names a
    // missing table. The window, type and limit are bound, so the SQL text stays the same from
    // call to call.
    sqlite3_stmt* statement = prepared(selectMeasurementsSql(condition));
    if (!statement || !QJSqliteDatabase::bind(statement, 1, *from) ||
        !QJSqliteDatabase::bind(statement, 2, *to))
        return {};
    // Next free parameter after the window: with a type, the type takes 3 and the limit 4; without
    // one, the limit takes 3.
    int index = 3;
    // The type is bound, never written into the statement.
    if (loiType && !QJSqliteDatabase::bind(statement, index++, *loiType))
        return {};
    if (!QJSqliteDatabase::bind(statement, index, int64_t(limit)))
        return {};
    return readRows<MeasurementEntry>(fDatabase, statement, readMeasurementEntry);
}

std::vector<MeasurementEntry>
QJMicroLocationMeasurementTable::selectLearningMeasurementsByLOITypeBetweenTimes(const std::string& loiType,
                                                                                 const std::string& start,
                                                                                 const std::string& end,
                                                                                 uint32_t limit) {
    if (!checkValid(kMeasurementNotValidForSelect))
        return {};
    // The window tests the time of the recording, not of the scan, so a scan taken after the end
    // is still returned if its recording lies inside. The start is exclusive and the end
    // inclusive: for 100 to 200, a recording at 100 is left out and one at 200 is taken, so
    // adjoining windows never take the same event twice.
    return selectWithWindow(" WHERE RecordingUUID in (SELECT RecordingUUID FROM MicroLocationRecordingEvents "
                            "WHERE EventType!=1 AND EventType!=6 AND " +
                                kRecordingWindow + " AND YKLOIType=?)",
                            loiType, start, end, limit);
}

std::vector<MeasurementEntry> QJMicroLocationMeasurementTable::selectBetweenTimes(const std::string& start,
                                                                                  const std::string& end,
                                                                                  uint32_t limit) {
    if (!checkValid(kMeasurementNotValidForSelect))
        return {};
    // Unlike the learning selection, this one takes recordings of every event type and location
    // type, so no type is passed and the condition has just the two window parameters.
    return selectWithWindow(" WHERE RecordingUUID in (SELECT RecordingUUID FROM MicroLocationRecordingEvents "
                            "WHERE " +
                                kRecordingWindow + ")",
                            std::nullopt, start, end, limit);
}

std::vector<MeasurementEntry> QJMicroLocationMeasurementTable::selectMeasurementsFromRecordingUUIDs(
    const std::vector<boost::uuids::uuid>& recordingUUIDs, uint32_t limit) {
    if (!checkValid(kMeasurementNotValidForSelect))
        return {};
    // Callers must not pass an empty list. The validity check comes first, so on an invalid table
    // the call returns before this assertion is reached.
    PV_ASSERT_MSG(!recordingUUIDs.empty(), "Expecting some UUIDs to be passed in");
    // Every caller passes one recording: that statement is kept; longer lists are made for the call.
    const std::string sql =
        selectMeasurementsSql(" WHERE RecordingUUID in (" + placeholders(recordingUUIDs.size()) + ")");
    auto bindList = [&](sqlite3_stmt* s) { return bindUUIDs(s, 1, recordingUUIDs); };
    // The SQL text has one placeholder per UUID and so differs with the length of the list;
    // keeping these statements would mean one for each length seen.
    if (recordingUUIDs.size() > 1)
        return selectOverList<MeasurementEntry>(fDatabase, sql, bindList, limit, readMeasurementEntry);
    sqlite3_stmt* s = prepared(sql);
    // bindList gives the next free parameter, or 0 when the statement or a bind failed. With one
    // UUID bound at 1, the limit goes to 2.
    const int index = s ? bindList(s) : 0;
    if (!index || !QJSqliteDatabase::bind(s, index, int64_t(limit)))
        return {};
    return readRows<MeasurementEntry>(fDatabase, s, readMeasurementEntry);
}

// Counts scans rather than rows: rows that share a ScanMCTimestamp count once, so ticks 5, 5, 7
// give 2. A result of 0 can mean no scans, an invalid table, an unusable time bound or a failed
// statement.
uint32_t QJMicroLocationMeasurementTable::countScans(const char* notValidWarning, bool learningRecordings,
                                                     const std::string& start, const std::string& end) {
    if (!checkValid(notValidWarning))
        return 0;
    const std::optional<double> from = timeBound(start), to = timeBound(end);
    if (!from || !to)
        return 0;
    // The flag only switches between LIKE and NOT LIKE, so the two counts divide the events of
    // type 1 between them. HEX turns the event blob into text that LIKE can match. The pattern is
    // joined into the SQL unquoted, so the constant has to bring its own quotes.
    sqlite3_stmt* statement = prepared(
        std::string(
            "SELECT COUNT(DISTINCT ScanMCTimestamp) FROM MicroLocationMeasurements WHERE RecordingUUID in "
            "(SELECT RecordingUUID FROM MicroLocationRecordingEvents WHERE EventType=1 AND HEX(Event) ") +
        (learningRecordings ? "LIKE " : "NOT LIKE ") + kLearningRecordingEventPattern + " AND " +
        kRecordingWindow + ")");
    if (!statement || !QJSqliteDatabase::bind(statement, 1, *from) ||
        !QJSqliteDatabase::bind(statement, 2, *to))
        return 0;
    const std::vector<uint32_t> counts =
        readRows<uint32_t>(fDatabase, statement, [](sqlite3_stmt* s) { return convertUInt32(s, 0); });
    // COUNT yields one row even when nothing matches, so an empty list here means that the row
    // could not be read.
    return counts.empty() ? 0 : counts.front();
}

uint32_t QJMicroLocationMeasurementTable::numLocalizationScansBetweenTimes(const std::string& start,
                                                                           const std::string& end) {
    // False picks the recordings whose type 1 event does not match the learning pattern.
    return countScans("#Warning Table is not valid so we can't numLocalizationScansBetweenTimes", false,
                      start, end);
}

uint32_t QJMicroLocationMeasurementTable::numRecordingScansBetweenTimes(const std::string& start,
                                                                        const std::string& end) {
    return countScans("#Warning Table is not valid so we can't numRecordingScansBetweenTimes", true, start,
                      end);
}

// Age is judged by ScanMCTimestamp here, while the selections order by ScanPVTimestamp. The
// subquery picks tick values and the delete removes every row that has one of them, so rows of one
// scan go together and more than the given number can go: with ticks 5, 5, 5, 9 and rows = 2, the
// subquery yields 5, 5 and three rows are deleted.
bool QJMicroLocationMeasurementTable::deleteOldestRows(uint64_t rows) {
    if (!checkValid("#Warning Table is not valid so we can't deleteOldestRows"))
        return false;
    return deleteRows(
        "DELETE FROM MicroLocationMeasurements WHERE ScanMCTimestamp IN (SELECT ScanMCTimestamp "
        "FROM MicroLocationMeasurements ORDER BY ScanMCTimestamp LIMIT ?)",
        rows);
}
