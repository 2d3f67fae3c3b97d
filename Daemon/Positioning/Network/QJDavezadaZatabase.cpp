#include "Daemon/Positioning/Network/QJDavezadaZatabase.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"

#include <sqlite3.h>

#include <limits>

namespace {
PVLogRef dbLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Database");
    return log;
}
PVLogRef positionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Position");
    return log;
}
constexpr int kPruneRowCount = 200000;
// Rows stamped further ahead than this are bogus and go with the old ones.
constexpr double kFutureSlack = 30.0;
constexpr int64_t kAllFreePages = std::numeric_limits<int64_t>::max();
constexpr const char* kPositionSelect = "Timestamp, Latitude, Longitude, HorizontalAccuracy, Altitude, "
                                        "VerticalAccuracy, Speed, Course, Confidence";

void readPosition(sqlite3_stmt* s, int first, QJDaemonLocation& l) {
    l.timestamp = sqlite3_column_double(s, first + 0);
    l.coordinate.latitude = sqlite3_column_double(s, first + 1);
    l.coordinate.longitude = sqlite3_column_double(s, first + 2);
    l.horizontalAccuracy = sqlite3_column_double(s, first + 3);
    l.altitude = sqlite3_column_double(s, first + 4);
    l.verticalAccuracy = sqlite3_column_double(s, first + 5);
    l.speed = sqlite3_column_double(s, first + 6);
    l.course = sqlite3_column_double(s, first + 7);
    // A file's number: clamped to 32 bits (NaN as 0), never cast out of range.
    l.confidence = PVSaturateToInteger<int32_t>(sqlite3_column_double(s, first + 8));
    l.referenceFrame = kQJLocationReferenceFrameWGS84;
}
} // namespace

const QJSqliteDatabase::ColumnInfo QJDavezadaZatabase::kPositionColumns[9] = {
    {"Timestamp", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"Latitude", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"Longitude", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"HorizontalAccuracy", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"Altitude", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"VerticalAccuracy", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"Speed", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"Course", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"Confidence", QJSqliteDatabase::kColumnTypeInteger, false, false},
};

QJDavezadaZatabase::QJDavezadaZatabase(const QJSqliteDatabase::SqliteProperties& properties, double ageLimit)
    : fProperties(properties), fAgeLimit(ageLimit), fDb(std::make_unique<QJSqliteDatabase>(properties)) {}

QJDavezadaZatabase::~QJDavezadaZatabase() = default;

void QJDavezadaZatabase::prepareStatements() {
    bool clearByAge = true;
    if (QJDaemonSettings::instance()->getExact("ClearDatabaseTablesByAge", clearByAge))
        PVLOG_DEFAULT(dbLog(), "#Warning Overriding clear tables by age to %d for %{public}s",
                      clearByAge ? 1 : 0, getTableName().c_str());
    if (clearByAge && !fProperties.readOnly && fAgeLimit > 0 && getRowCount() > kPruneRowCount)
        clearLocationsOlderThan(fAgeLimit);
}

int QJDavezadaZatabase::getRowCount() {
    return isDatabaseValid() ? getRowCount(*fDb, getTableName()) : 0;
}

int QJDavezadaZatabase::getRowCount(QJSqliteDatabase& database, const std::string& table) {
    auto statement =
        database.createStatement(("SELECT Count FROM " + table + "Counts WHERE rowid=1").c_str());
    if (!statement || !statement->getStatement() ||
        database.step(statement->getStatement()) != QJSqliteDatabase::kResultRow)
        return 0;
    return sqlite3_column_int(statement->getStatement(), 0);
}

bool QJDavezadaZatabase::getLocation(int64_t rowId, QJDaemonLocation& location) {
    if (!isDatabaseValid())
        return false;
    auto statement = fDb->createStatement(
        (std::string("SELECT ") + kPositionSelect + " FROM " + getTableName() + " WHERE ROWID=?").c_str());
    if (!statement || !statement->getStatement() ||
        !QJSqliteDatabase::bind(statement->getStatement(), 1, rowId)) {
        PVLOG_FAULT(dbLog(), "could not bind");
        return false;
    }
    if (fDb->step(statement->getStatement()) != QJSqliteDatabase::kResultRow)
        return false;
    readPosition(statement->getStatement(), 0, location);
    return true;
}

bool QJDavezadaZatabase::setLocation(int64_t rowId, const QJDaemonLocation& l) {
    if (!isDatabaseValid())
        return false;
    if (!fUpdateStatement.isValid())
        fUpdateStatement = fDb->getStatement(("UPDATE OR REPLACE " + getTableName() +
                                              " SET Timestamp=?, Latitude=?, Longitude=?, "
                                              "HorizontalAccuracy=?, Altitude=?, VerticalAccuracy=?, "
                                              "Speed=?, Course=?, Confidence=? WHERE ROWID=?")
                                                 .c_str());
    auto statement = fUpdateStatement.makeStatement();
    if (!statement) {
        PVLOG_FAULT(dbLog(), "Could not prepare cached update statement");
        return false;
    }
    sqlite3_stmt* s = statement->getStatement();
    bool bound =
        QJSqliteDatabase::bind(s, 1, +l.timestamp) && QJSqliteDatabase::bind(s, 2, +l.coordinate.latitude) &&
        QJSqliteDatabase::bind(s, 3, +l.coordinate.longitude) &&
        QJSqliteDatabase::bind(s, 4, +l.horizontalAccuracy) && QJSqliteDatabase::bind(s, 5, +l.altitude) &&
        QJSqliteDatabase::bind(s, 6, +l.verticalAccuracy) && QJSqliteDatabase::bind(s, 7, +l.speed) &&
        QJSqliteDatabase::bind(s, 8, +l.course) && QJSqliteDatabase::bind(s, 9, int32_t(l.confidence)) &&
        QJSqliteDatabase::bind(s, 10, rowId);
    if (!bound) {
        PVLOG_FAULT(dbLog(), "could not bind %.3f <%{private}+.8f,%{private}+.8f> %.2f", +l.timestamp,
                    +l.coordinate.latitude, +l.coordinate.longitude, +l.horizontalAccuracy);
        return false;
    }
    // A step the file refused (another connection's lock, a full disk) changed nothing, whatever the
    // connection's last change was: the key row inserted just before is one.
    const int64_t changed = fDb->executeStatement(s) ? fDb->changes() : 0;
    if (changed < 1) {
        std::string text;
        QJDaemonLocationToString(text, l);
        PVLOG_FAULT(dbLog(), "failed to setLocation, numModRows, %d, %{private}s", static_cast<int>(changed),
                    text.c_str());
        return false;
    }
    return true;
}

bool QJDavezadaZatabase::clearLocation(int64_t rowId) {
    if (fProperties.readOnly) {
        PVLOG_DEFAULT(dbLog(), "Can't clear location for read-only database");
        return false;
    }
    if (!isDatabaseValid())
        return false;
    auto statement = fDb->createStatement(("DELETE FROM " + getTableName() + " WHERE ROWID=?").c_str());
    if (!statement || !statement->getStatement())
        return false;
    if (!QJSqliteDatabase::bind(statement->getStatement(), 1, rowId)) {
        PVLOG_FAULT(dbLog(), "could not bind %{public}lld", static_cast<long long>(rowId));
        return false;
    }
    // No matching row is no failure; a delete the file refused is.
    return fDb->executeStatement(statement->getStatement());
}

void QJDavezadaZatabase::clearLocationsOlderThan(double age) {
    if (isDatabaseValid() || fProperties.readOnly)
        clearLocationsByAge(age, *fDb, fProperties, getTableName());
}

void QJDavezadaZatabase::clearAllLocations() {
    if (isDatabaseValid() || fProperties.readOnly)
        clearLocations(*fDb, fProperties, getTableName());
}

void QJDavezadaZatabase::clearLocations(QJSqliteDatabase& database,
                                        const QJSqliteDatabase::SqliteProperties& properties,
                                        const std::string& table) {
    if (properties.readOnly) {
        PVLOG_DEFAULT(dbLog(), "Can't clear locations in read-only database");
        return;
    }
    database.executeSql(("DELETE FROM " + table).c_str());
    database.reduceFreePages(kAllFreePages);
}

void QJDavezadaZatabase::clearLocationsByAge(double age, QJSqliteDatabase& database,
                                             const QJSqliteDatabase::SqliteProperties& properties,
                                             const std::string& table) {
    if (properties.readOnly) {
        PVLOG_DEFAULT(dbLog(), "Can't clear locations by age in read-only database");
        return;
    }
    QJElapsedTimeLogger elapsed([age, table](uint64_t begin, uint64_t end) {
        PVLOG_DEFAULT(
            positionLog(),
            "{\"msg%{public}.0s\":\"QJDavezadaZatabase::clearLocationsByAge\", \"event\":%{public, "
            "location:escape_only}s, \"begin_mach\":%{public}llu, \"end_mach\":%{public}llu, "
            "\"elapsed_s\":\"%{public}.09f\", \"age_s\":\"%{public}.09f\", \"tableName\":%{private, "
            "location:escape_only}s}",
            "", "elapsed", (unsigned long long)begin, (unsigned long long)end,
            QJCommonMachTicksToSeconds(end - begin), age, table.c_str());
    });
    auto statement =
        database.createStatement(("DELETE FROM " + table + " WHERE Timestamp < ? OR Timestamp > ?").c_str());
    PVLOG_DEFAULT(dbLog(), "Clearing locations older than %.3f from %{public}s", age, table.c_str());
    if (!statement || !statement->getStatement())
        return;
    const double now = PVAbsoluteTimeGetCurrent();
    if (!QJSqliteDatabase::bind(statement->getStatement(), 1, now - age) ||
        !QJSqliteDatabase::bind(statement->getStatement(), 2, now + kFutureSlack)) {
        PVLOG_FAULT(dbLog(), "could not bind");
        return;
    }
    // A delete the file refused deleted nothing, whatever the connection's last change was.
    const int64_t deleted = database.executeStatement(statement->getStatement()) ? database.changes() : 0;
    PVLOG_DEFAULT(dbLog(), "%lld total entries deleted", static_cast<long long>(deleted));
    statement.reset();
    PVLOG_DEFAULT(dbLog(), "Performing incremental vacuum on %{public}s", table.c_str());
    database.reduceFreePages(kAllFreePages);
}

bool QJDavezadaZatabase::forEachLocation(
    const std::function<void(QJDavezadaZatabase&, const QJDaemonLocation&, int64_t)>& block) {
    if (!isDatabaseValid())
        throw QJNoSqliteConnectionError();
    auto statement = fDb->createStatement(
        (std::string("SELECT ") + kPositionSelect + ", ROWID FROM " + getTableName()).c_str());
    if (!statement || !statement->getStatement())
        throw fDb->makeError();
    QJDaemonLocation location;
    for (;;) {
        int rc = fDb->step(statement->getStatement());
        if (rc == QJSqliteDatabase::kResultDone)
            return true;
        if (rc != QJSqliteDatabase::kResultRow)
            throw fDb->makeError();
        readPosition(statement->getStatement(), 0, location);
        block(*this, location, sqlite3_column_int64(statement->getStatement(), 9));
    }
}

void QJDavezadaZatabase::beginTransaction() {
    fDb->beginTransaction();
}

void QJDavezadaZatabase::endTransaction() {
    fDb->endTransaction();
}

QJSqliteTransaction QJDavezadaZatabase::openTransaction() {
    return fDb->openTransaction();
}
