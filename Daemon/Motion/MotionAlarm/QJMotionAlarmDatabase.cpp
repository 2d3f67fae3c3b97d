/*
 * Stores motion alarms as rows of one SQLite table and reads them back as plain values. Each
 * operation first checks that the database is open, then prepares a statement, binds its
 * parameters and runs it; the reading ones share a single row decoder. A failure at any step comes
 * back as false, nullopt or an empty list, so callers cannot tell a closed database from a missing
 * row by the result alone. upsertAlarm combines lookup, insert and update so that an alarm keeps
 * its row identifier when it changes.
 */
#include "Daemon/Motion/MotionAlarm/QJMotionAlarmDatabase.h"

#include "Daemon/Motion/MotionAlarm/QJMotionAlarmLog.h"
#include "Platform/Log/PVLog.h"

#include <sqlite3.h>

namespace {
// alarmsFromStatement reads these columns by position, 0 to 6, so a change of order here has to be
// made there too.
constexpr const char* kSelect = "SELECT id, state, duration, type, repeats, bundleId, name FROM MotionAlarm";

std::string columnText(sqlite3_stmt* s, int column) {
    // A NULL column becomes an empty string. The text is fetched before its length because
    // fetching may convert the value, and the byte count must describe the converted form.
    const unsigned char* text = sqlite3_column_text(s, column);
    return text ? std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(s, column)))
                : std::string();
}

QJSqliteDatabase::SqliteProperties cacheProperties() {
    QJSqliteDatabase::SqliteProperties p;
    p.protection = QJSqliteDatabase::kSqlitePropertyProtectionClassC;
    p.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
    return p;
}
} // namespace

QJMotionAlarmDatabase::QJMotionAlarmDatabase() : QJMotionAlarmDatabase(cacheProperties()) {}

QJMotionAlarmDatabase::QJMotionAlarmDatabase(const QJSqliteDatabase::SqliteProperties& properties)
    : fProperties(properties) {
    prepareDatabase();
}

QJMotionAlarmDatabase::~QJMotionAlarmDatabase() = default;

void QJMotionAlarmDatabase::prepareDatabase() {
    fDatabase = std::make_unique<QJSqliteDatabase>(fProperties);
    // On failure fDatabase stays set but closed, which is the state isDbAccessible looks for.
    // Nothing reopens it later in this object.
    if (!fDatabase->isOpen()) {
        PVLOG_ERROR(QJMotionAlarmLog(), "Unable to prepare due to invalid database.");
        return;
    }
    // The row with a null name ends the list.
    static const QJSqliteDatabase::ColumnInfo kColumns[] = {
        {"id", QJSqliteDatabase::kColumnTypeInteger, true, true},
        {"state", QJSqliteDatabase::kColumnTypeInteger, false, false},
        {"duration", QJSqliteDatabase::kColumnTypeInteger, false, false},
        {"type", QJSqliteDatabase::kColumnTypeInteger, false, false},
        {"repeats", QJSqliteDatabase::kColumnTypeInteger, false, false},
        {"bundleId", QJSqliteDatabase::kColumnTypeText, false, false},
        {"name", QJSqliteDatabase::kColumnTypeText, false, false},
        {nullptr, QJSqliteDatabase::kColumnTypeNull, false, false}};
    fDatabase->createTableIfNecessary("MotionAlarm", kColumns, nullptr, false);
    // Enforces one row per application and name, which getAlarm and upsertAlarm rely on. IF NOT
    // EXISTS goes by the index's name alone, so a new name would add a second index to databases
    // that already have this one.
    auto index = fDatabase->createStatement(
        "CREATE UNIQUE INDEX IF NOT EXISTS ix_MotionAlarm_bundeId_name ON MotionAlarm(bundleId, name)");
    if (index && index->getStatement())
        fDatabase->executeStatement(index->getStatement());
    PVLOG_INFO(QJMotionAlarmLog(), "Successfully created database");
}

bool QJMotionAlarmDatabase::isDbAccessible() const {
    if (fDatabase && fDatabase->isOpen())
        return true;
    PVLOG_DEFAULT(QJMotionAlarmLog(), "Database is not accessible.");
    return false;
}

// Reads rows until the statement ends. On an error it logs and returns the rows read so far, so
// the list may be incomplete.
std::vector<JXMotionAlarm> QJMotionAlarmDatabase::alarmsFromStatement(sqlite3_stmt* s) const {
    std::vector<JXMotionAlarm> out;
    out.reserve(5);
    int rc = 0;
    while ((rc = fDatabase->step(s)) == SQLITE_ROW) {
        JXMotionAlarm alarm;
        alarm.alarmId = uint64_t(sqlite3_column_int64(s, 0));
        alarm.state = sqlite3_column_int(s, 1);
        // insertAlarm binds the duration as a signed 32-bit number, so 3000000000 is stored as
        // -1294967296. Reading it at 64 bits and cutting it to 32 unsigned bits gives 3000000000
        // again.
        alarm.duration = uint32_t(sqlite3_column_int64(s, 2));
        alarm.type = uint32_t(sqlite3_column_int64(s, 3));
        alarm.repeats = sqlite3_column_int(s, 4) != 0;
        alarm.bundleId = columnText(s, 5);
        alarm.name = columnText(s, 6);
        out.push_back(std::move(alarm));
    }
    if (rc != SQLITE_DONE && rc != SQLITE_EMPTY)
        PVLOG_ERROR(QJMotionAlarmLog(), "Unable to iterate through all rows for getAllAlarms!");
    return out;
}

std::optional<JXMotionAlarm> QJMotionAlarmDatabase::getAlarm(const std::string& bundleId,
                                                             const std::string& name) {
    if (!isDbAccessible())
        return std::nullopt;
    auto statement = fDatabase->createStatement(
        (std::string(kSelect) + " WHERE 1 = 1 AND bundleId = ? AND name = ?").c_str());
    // The raw pointer is borrowed from statement, which therefore has to stay in scope until the
    // rows are read.
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    if (!s || !QJSqliteDatabase::bind(s, 1, bundleId) || !QJSqliteDatabase::bind(s, 2, name))
        return std::nullopt;
    auto alarms = alarmsFromStatement(s);
    if (alarms.empty())
        return std::nullopt;
    // The unique index allows at most one match, so the first row is the only one.
    return alarms.front();
}

bool QJMotionAlarmDatabase::insertAlarm(JXMotionAlarm& alarm) {
    if (!isDbAccessible())
        return false;
    // The row identifier is left out of the column list so that SQLite assigns it.
    auto statement = fDatabase->createStatement(
        "INSERT INTO MotionAlarm (state, duration, type, repeats, bundleId, name) VALUES (?, ?, ?, ?, ?, ?)");
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    if (!s || !QJSqliteDatabase::bind(s, 1, alarm.state) ||
        !QJSqliteDatabase::bind(s, 2, int32_t(alarm.duration)) || !QJSqliteDatabase::bind(s, 3, alarm.type) ||
        !QJSqliteDatabase::bind(s, 4, int32_t(alarm.repeats)) ||
        !QJSqliteDatabase::bind(s, 5, alarm.bundleId) || !QJSqliteDatabase::bind(s, 6, alarm.name))
        return false;
    if (!fDatabase->executeStatement(s))
        return false;
    // Read straight after the insert, since a further insert on the same connection would replace
    // the value. On the failure paths above alarm.alarmId is left untouched.
    alarm.alarmId = uint64_t(fDatabase->lastInsertRowId());
    return true;
}

bool QJMotionAlarmDatabase::updateAlarm(const JXMotionAlarm& alarm) {
    if (!isDbAccessible())
        return false;
    // The identifier, bundle and name must all match, so an alarm with an outdated identifier
    // changes no row. Matching nothing is not an error in SQL.
    auto statement =
        fDatabase->createStatement("UPDATE MotionAlarm SET state = ?, duration = ?, type = ?, repeats = ? "
                                   "WHERE 1 = 1 AND id = ? AND bundleId = ? AND name = ?");
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    // The chain stops at the first failed bind, so the statement never runs with only part of its
    // values bound.
    return s && QJSqliteDatabase::bind(s, 1, alarm.state) &&
           QJSqliteDatabase::bind(s, 2, int32_t(alarm.duration)) &&
           QJSqliteDatabase::bind(s, 3, alarm.type) && QJSqliteDatabase::bind(s, 4, int32_t(alarm.repeats)) &&
           QJSqliteDatabase::bind(s, 5, int64_t(alarm.alarmId)) &&
           QJSqliteDatabase::bind(s, 6, alarm.bundleId) && QJSqliteDatabase::bind(s, 7, alarm.name) &&
           fDatabase->executeStatement(s);
}

bool QJMotionAlarmDatabase::upsertAlarm(JXMotionAlarm& alarm) {
    if (!isDbAccessible())
        return false;
    // The bundle and name together are the alarm's key; an empty half would not identify it.
    if (alarm.bundleId.empty() || alarm.name.empty()) {
        PVLOG_ERROR(QJMotionAlarmLog(), "Unable to update alarm because bundleId or name is empty.");
        return false;
    }
    auto existing = getAlarm(alarm.bundleId, alarm.name);
    if (!existing)
        return insertAlarm(alarm);
    // The stored identifier replaces whatever the caller had. updateAlarm needs it to find the
    // row, and the notifier's timers are keyed by it.
    alarm.alarmId = existing->alarmId;
    return updateAlarm(alarm);
}

std::vector<JXMotionAlarm> QJMotionAlarmDatabase::getAllAlarms() {
    if (!isDbAccessible())
        return {};
    auto statement = fDatabase->createStatement(kSelect);
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    return s ? alarmsFromStatement(s) : std::vector<JXMotionAlarm>{};
}

std::vector<JXMotionAlarm> QJMotionAlarmDatabase::getAlarmsForBundle(const std::string& bundleId) {
    if (!isDbAccessible())
        return {};
    auto statement = fDatabase->createStatement((std::string(kSelect) + " WHERE bundleId = ?").c_str());
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    if (!s || !QJSqliteDatabase::bind(s, 1, bundleId))
        return {};
    return alarmsFromStatement(s);
}

std::optional<JXMotionAlarm> QJMotionAlarmDatabase::getAlarmForId(uint64_t alarmId) {
    if (!isDbAccessible())
        return std::nullopt;
    auto statement = fDatabase->createStatement((std::string(kSelect) + " WHERE id = ?").c_str());
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    // SQLite integers are signed, so the identifier is cast here and cast back when rows are read;
    // the 64 bits stay the same.
    if (!s || !QJSqliteDatabase::bind(s, 1, int64_t(alarmId)))
        return std::nullopt;
    auto alarms = alarmsFromStatement(s);
    if (alarms.empty())
        return std::nullopt;
    return alarms.front();
}

bool QJMotionAlarmDatabase::deleteAlarm(const std::string& bundleId, const std::string& name) {
    if (!isDbAccessible())
        return false;
    auto statement =
        fDatabase->createStatement("DELETE FROM MotionAlarm WHERE 1 = 1 AND bundleId = ? AND name = ?");
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    return s && QJSqliteDatabase::bind(s, 1, bundleId) && QJSqliteDatabase::bind(s, 2, name) &&
           fDatabase->executeStatement(s);
}
