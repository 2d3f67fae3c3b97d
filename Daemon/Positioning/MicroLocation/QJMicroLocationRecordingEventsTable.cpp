/*
 * Stores recording events as rows that pair a serialized message with columns copied out of it,
 * and selects them by recording, by trigger type or by time. Queries share one column list, so a
 * row reader with fixed column indexes can rebuild entries from any of them. Each public method
 * first checks that the table is valid and otherwise returns an empty list or false. Statements
 * with a variable number of values are assembled with placeholders, and the row limit is bound
 * after those values.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationRecordingEventsTable.h"

#include "Daemon/Positioning/MicroLocation/QJMicroLocationTableSupport.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Log/PVAssert.h"

using namespace QJMicroLocationTableSupport;
using namespace QJMicroDavezadaZatabaseColumns;

namespace {

// The order here, in kEventColumnList, in the insert's parameters and in readEventEntry must
// agree. SQLite counts result columns from 0 and parameters from 1, so Event is column 5 when read
// and parameter 6 when written. The entry with a null name ends the list.
const QJSqliteDatabase::ColumnInfo kEventColumns[] = {
    {"RecordingUUID", QJSqliteDatabase::kColumnTypeText, false, false},
    {"RecordingTimestamp", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"YKLOIType", QJSqliteDatabase::kColumnTypeText, false, false},
    {"ReceivedTimestamp", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"EventType", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"Event", QJSqliteDatabase::kColumnTypeBlob, false, false},
    {"RowId", QJSqliteDatabase::kColumnTypeInteger, true, false},
    {nullptr, 0, false, false},
};

const std::string kEventColumnList =
    "RecordingUUID, RecordingTimestamp, YKLOIType, ReceivedTimestamp, EventType, Event, RowId";
const std::string kEventInsert = "INSERT OR REPLACE INTO MicroLocationRecordingEvents (" + kEventColumnList +
                                 ") VALUES (?, ?, ?, ?, ?, ?, ?)";

// The limit newest rows of from by recording time, ordered by orderBy; the limit is the parameter after
// those of from.
std::string selectEventsSql(const std::string& from, const std::string& orderBy) {
    // Two levels are needed because the limit must pick the newest rows whatever the final order.
    // With recording times 10, 20 and 30 and a limit of 2, the inner query keeps 30 and 20, and
    // ordering by RecordingTimestamp then returns 20, 30.
    return "SELECT * FROM (SELECT " + kEventColumnList + " FROM " + from +
           " ORDER BY RecordingTimestamp DESC LIMIT ?) ORDER BY " + orderBy;
}

using EventEntry = QJMicroLocationRecordingEventsTable::Entry;

// Columns 3 and 4 are not read: the Entry constructor takes the received time and event type from
// the decoded message again.
EventEntry readEventEntry(sqlite3_stmt* statement) {
    QJMicroLocationProto::RecordingEvent event;
    const boost::uuids::uuid uuid = convertUUID(statement, 0);
    const double recordingTimestamp = sqlite3_column_double(statement, 1);
    std::string loiType = convertText(statement, 2);
    convertMessage(statement, 5, event);
    return EventEntry(uuid, recordingTimestamp, std::move(loiType), event);
}

constexpr const char* kEventNotValidForSelect = "#Warning Table is not valid so we can't select all";

} // namespace

// The received time and type duplicate fields of the message so that SQL can filter and sort on
// them without decoding the blob.
QJMicroLocationRecordingEventsTable::Entry::Entry(const boost::uuids::uuid& recording, double started,
                                                  std::string loi,
                                                  const QJMicroLocationProto::RecordingEvent& message)
    : recordingUUID(recording), recordingTimestamp(started), loiType(std::move(loi)),
      receivedTimestamp(message.timestamp()), eventType(message.recordingeventtype()), event(message) {}

QJMicroLocationRecordingEventsTable::QJMicroLocationRecordingEventsTable(QJSqliteDatabase& database)
    : QJMicroLocationTable(database, {kTableName, kEventColumns, nullptr, true, Description::NamePrivacy::kPrivate}) {}

bool QJMicroLocationRecordingEventsTable::insertOrReplace(const std::vector<EventEntry>& entries) {
    if (!checkValid("#Warning Table is not valid so we can't insert or replace"))
        return false;
    // Parameter 7 (RowId) stays unbound: SQLite gives every row a new id.
    return insertEach(
        fDatabase, prepared(kEventInsert), kEventInsert, entries, BindWording::kWith, 6,
        [](const EventEntry& entry) -> const google::protobuf::Message& { return entry.event.get(); },
        [](sqlite3_stmt* s, const EventEntry& entry) {
            // Binds parameters 1 to 5 and stops at the first failure; parameter 6 is the message
            // supplied by the lambda above.
            return QJSqliteDatabase::bind(s, 1, uuidText(entry.recordingUUID)) &&
                   QJSqliteDatabase::bind(s, 2, entry.recordingTimestamp) &&
                   QJSqliteDatabase::bind(s, 3, entry.loiType) &&
                   QJSqliteDatabase::bind(s, 4, entry.receivedTimestamp) &&
                   QJSqliteDatabase::bind(s, 5, int64_t(entry.eventType));
        });
}

std::vector<std::string> QJMicroLocationRecordingEventsTable::selectAllLOITypes(uint32_t limit) {
    if (!checkValid("#Warning Table is not valid so we can't select all LOIs"))
        return {};
    // The limit applies after DISTINCT, so it counts types, not rows: 50 rows of two types with a
    // limit of 5 give two strings.
    sqlite3_stmt* statement = prepared("SELECT DISTINCT YKLOIType FROM MicroLocationRecordingEvents ORDER BY "
                                       "RecordingTimestamp DESC LIMIT ?");
    // Widening to 64 bits keeps a large unsigned limit positive; SQLite treats a negative LIMIT as
    // no limit.
    if (!statement || !QJSqliteDatabase::bind(statement, 1, int64_t(limit)))
        return {};
    return readRows<std::string>(fDatabase, statement, [](sqlite3_stmt* s) { return convertText(s, 0); });
}

std::vector<EventEntry> QJMicroLocationRecordingEventsTable::selectRecordingEventsFromRecordingUUIDs(
    const std::vector<boost::uuids::uuid>& recordingUUIDs, uint32_t limit) {
    if (!checkValid(kEventNotValidForSelect))
        return {};
    // The limit counts event rows, not recordings. Rows of one recording share its timestamp, so
    // the cut can fall inside the oldest recording selected.
    PV_ASSERT_MSG(!recordingUUIDs.empty(), "Expecting some UUIDs to be passed in");
    // The UUIDs are bound, one parameter each, never written into the statement.
    const std::string sql = selectEventsSql("MicroLocationRecordingEvents WHERE RecordingUUID in (" +
                                                placeholders(recordingUUIDs.size()) + ")",
                                            "RecordingTimestamp");
    return selectOverList<EventEntry>(
        fDatabase, sql, [&](sqlite3_stmt* s) { return bindUUIDs(s, 1, recordingUUIDs); }, limit,
        readEventEntry);
}

std::vector<EventEntry>
QJMicroLocationRecordingEventsTable::selectRecordingEventTriggersForLearningMeasurements(
    const std::vector<QJMicroLocationProto::RecordingEventType>& eventTypes, uint32_t limit) {
    if (!checkValid(kEventNotValidForSelect))
        return {};
    PV_ASSERT_MSG(!eventTypes.empty(), "No event types passed in");
    // Keeps recordings that have a type 1 event whose hex form matches the learning pattern and
    // also an event of a requested type, then returns one row for each. With MIN(RowId), SQLite
    // fills the other columns from the row holding the minimum, so the result is the recording's
    // first stored event, whatever its type. If rows 7 and 8 belong to a recording and only row 8
    // meets both conditions, row 7 is returned. Results are ordered by UUID, not time.
    const std::string sql = selectEventsSql(
        "(SELECT *,MIN(RowId) FROM MicroLocationRecordingEvents WHERE RecordingUUID IN (SELECT RecordingUUID "
        "FROM MicroLocationRecordingEvents WHERE EventType=1 AND HEX(Event) LIKE " +
            std::string(kLearningRecordingEventPattern) +
            ") AND RecordingUUID IN (SELECT RecordingUUID FROM MicroLocationRecordingEvents WHERE EventType "
            "IN (" +
            placeholders(eventTypes.size()) + ")) GROUP BY RecordingUUID)",
        "RecordingUUID");
    // Returns the next free parameter index, where the limit goes, or 0 on failure, which no valid
    // index can be. Two types take parameters 1 and 2 and return 3.
    auto bindTypes = [&](sqlite3_stmt* s) {
        int index = 1;
        for (QJMicroLocationProto::RecordingEventType type : eventTypes)
            if (!QJSqliteDatabase::bind(s, index++, int64_t(type)))
                return 0;
        return index;
    };
    return selectOverList<EventEntry>(fDatabase, sql, bindTypes, limit, readEventEntry);
}

std::vector<EventEntry> QJMicroLocationRecordingEventsTable::selectRecordingEventsBetweenTimes(
    const std::string& start, const std::string& end, uint32_t limit) {
    if (!checkValid(kEventNotValidForSelect))
        return {};
    const std::optional<double> from = timeBound(start), to = timeBound(end);
    // If either bound yields no time, the result is empty rather than a range open on one side.
    if (!from || !to)
        return {};
    // The start is excluded and the end included, so adjacent ranges don't overlap: a recording at
    // 200 falls in 100 to 200 but not in 200 to 300. The test uses the recording's start time,
    // which keeps its events together.
    sqlite3_stmt* statement = prepared(selectEventsSql(
        "MicroLocationRecordingEvents WHERE RecordingTimestamp > ? AND RecordingTimestamp<= ?",
        "RecordingTimestamp"));
    if (!statement || !QJSqliteDatabase::bind(statement, 1, *from) ||
        !QJSqliteDatabase::bind(statement, 2, *to) || !QJSqliteDatabase::bind(statement, 3, int64_t(limit)))
        return {};
    return readRows<EventEntry>(fDatabase, statement, readEventEntry);
}

bool QJMicroLocationRecordingEventsTable::deleteOldestRows(uint64_t rows) {
    if (!checkValid("#Warning Table is not valid so we can't deleteOldestRows"))
        return false;
    // Age here means received time, not the recording time the selects use. Rows are matched by
    // timestamp value, so ties go together: with times 10, 10 and 20, asking for one row removes
    // both tens.
    return deleteRows(
        "DELETE FROM MicroLocationRecordingEvents WHERE ReceivedTimestamp IN (SELECT "
        "ReceivedTimestamp FROM MicroLocationRecordingEvents ORDER BY ReceivedTimestamp LIMIT ?)",
        rows);
}
