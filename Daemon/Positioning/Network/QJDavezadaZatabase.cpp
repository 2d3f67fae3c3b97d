#include "Daemon/Positioning/Network/QJDavezadaZatabase.h"

#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"

#include <sqlite3.h>

namespace {
PVLogRef dbLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Database");
    return log;
}
constexpr int64_t kPruneRowCount = 200000;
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
    l.confidence = sqlite3_column_int(s, first + 8);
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
    : fDb(std::make_unique<QJSqliteDatabase>(properties)), fAgeLimit(ageLimit) {}

QJDavezadaZatabase::~QJDavezadaZatabase() = default;

void QJDavezadaZatabase::prepareStatements() {
    if (fAgeLimit <= 0 || fDb->getProperties().readOnly)
        return;
    auto count = fDb->createStatement(("SELECT COUNT(*) FROM " + getTableName()).c_str());
    if (!count || !count->getStatement() || fDb->step(count->getStatement()) != QJSqliteDatabase::kResultRow)
        return;
    if (sqlite3_column_int64(count->getStatement(), 0) > kPruneRowCount) {
        count.reset();
        clearLocationsOlderThan(fAgeLimit);
    }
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
    fDb->step(s);
    int64_t changed = fDb->changes();
    if (changed < 1) {
        PVLOG_FAULT(dbLog(), "failed to setLocation, numModRows, %d, %{public}s", static_cast<int>(changed),
                    getTableName().c_str());
        return false;
    }
    return true;
}

bool QJDavezadaZatabase::clearLocation(int64_t rowId) {
    if (!isDatabaseValid())
        return false;
    if (fDb->getProperties().readOnly) {
        PVLOG_DEFAULT(dbLog(), "Can't clear location for read-only database");
        return false;
    }
    auto statement = fDb->createStatement(("DELETE FROM " + getTableName() + " WHERE ROWID=?").c_str());
    if (!statement || !statement->getStatement() ||
        !QJSqliteDatabase::bind(statement->getStatement(), 1, rowId))
        return false;
    return fDb->step(statement->getStatement()) == QJSqliteDatabase::kResultDone && fDb->changes() > 0;
}

void QJDavezadaZatabase::clearLocationsOlderThan(double age) {
    if (!isDatabaseValid() || fDb->getProperties().readOnly) {
        PVLOG_DEFAULT(dbLog(), "Can't clear locations for read-only database");
        return;
    }
    double now = PVAbsoluteTimeGetCurrent();
    PVLOG_DEFAULT(dbLog(), "Clearing locations older than %.3f from %{public}s", age, getTableName().c_str());
    auto statement =
        fDb->createStatement(("DELETE FROM " + getTableName() + " WHERE Timestamp<? OR Timestamp>?").c_str());
    if (!statement || !statement->getStatement() ||
        !QJSqliteDatabase::bind(statement->getStatement(), 1, now - age) ||
        !QJSqliteDatabase::bind(statement->getStatement(), 2, now + 30.0))
        return;
    fDb->step(statement->getStatement());
    PVLOG_DEFAULT(dbLog(), "%lld total entries deleted", static_cast<long long>(fDb->changes()));
    statement.reset();
    fDb->executeSql("PRAGMA incremental_vacuum");
}

void QJDavezadaZatabase::clearAllLocations() {
    if (!isDatabaseValid() || fDb->getProperties().readOnly) {
        PVLOG_DEFAULT(dbLog(), "Can't clear locations for read-only database");
        return;
    }
    fDb->executeSql(("DELETE FROM " + getTableName()).c_str());
}

void QJDavezadaZatabase::forEachLocation(
    const std::function<void(QJDavezadaZatabase&, const QJDaemonLocation&, int64_t)>& block) {
    if (!isDatabaseValid())
        throw QJNoSqliteConnectionError();
    auto statement = fDb->createStatement(
        (std::string("SELECT ") + kPositionSelect + ", ROWID FROM " + getTableName()).c_str());
    if (!statement || !statement->getStatement())
        throw fDb->makeError();
    for (;;) {
        int rc = fDb->step(statement->getStatement());
        if (rc == QJSqliteDatabase::kResultDone)
            return;
        if (rc != QJSqliteDatabase::kResultRow)
            throw fDb->makeError();
        QJDaemonLocation location;
        readPosition(statement->getStatement(), 0, location);
        block(*this, location, sqlite3_column_int64(statement->getStatement(), 9));
    }
}

QJSqliteTransaction QJDavezadaZatabase::openTransaction() {
    return fDb->openTransaction();
}
