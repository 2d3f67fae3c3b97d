/*
 * Keeps WiFi access points in one SQLite table, where a row joins a MAC with a position, a score,
 * a reach, a channel and the key of the fence it was stored for, -1 standing for no fence. The
 * constructor creates the table, and the methods that run SQL first check that the database is
 * valid, then build their statement from the table name. Failure is told by exception in
 * insertOrReplaceAccessPoints and by false, zero or an empty result in the methods that return
 * something. Scores lowered by halveScore later decide which rows the nearby query lets through,
 * and truncatePastLimit removes old rows but spares those tied to a fence.
 */
#include "Daemon/Positioning/Network/QJWifiDavezadaZatabase.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Shared/ComponentRecords/QJWifiDavezadaZatabaseColumns.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"

#include <sqlite3.h>

namespace {

// The static is initialised on the first call, once even if threads race, and the same log is
// returned from then on.
PVLogRef wifiDbLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Database");
    return log;
}

// The table's size is part of the positioning flow, and the nearby query serves the region monitor: their
// lines go where those flows are read, and to the legacy log.
PVLogRef wifiPositionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "WifiPosition");
    return log;
}

PVLogRef regionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "GeoFencing");
    return log;
}

// The order is a contract: readAccessPoint and getLocation read these by position, 0 for MAC up to
// 10 for Timestamp, so a column added or moved here must be matched in both.
constexpr const char* kSelectColumns =
    "MAC , Latitude , Longitude , Altitude , HorizontalAccuracy , VerticalAccuracy , Score , Reach , "
    "Channel , InfoMask , Timestamp";

// SQLite integers are signed 64-bit, so the address is stored by its bit pattern and cast back to
// unsigned on reading. Queries by MAC must bind through here too, or they would compare with a
// different form.
int64_t macValue(const QJMacAddress& mac) {
    return static_cast<int64_t>(mac.toUInt64());
}

// A row of the eleven selected columns as an access point; the numbers are read as doubles and truncated,
// as halved scores are stored as fractions; a number past 32 bits (a damaged file) is clamped, NaN is 0.
QJWifiAPLocation readAccessPoint(sqlite3_stmt* s) {
    // The constructor's arguments don't follow the column order: Timestamp (10) comes before Reach
    // (7), and Score (6) goes last. InfoMask is clamped as unsigned and only then cast, so that a
    // mask with its top bit set keeps its bits: 4294967295 becomes -1, where clamping straight to
    // int32_t would give 2147483647.
    return QJWifiAPLocation(QJMacAddress(static_cast<uint64_t>(sqlite3_column_int64(s, 0))),
                            sqlite3_column_double(s, 1), sqlite3_column_double(s, 2),
                            sqlite3_column_double(s, 3), sqlite3_column_double(s, 4),
                            sqlite3_column_double(s, 5), sqlite3_column_double(s, 10),
                            PVSaturateToInteger<int32_t>(sqlite3_column_double(s, 7)),
                            PVSaturateToInteger<int32_t>(sqlite3_column_double(s, 8)),
                            static_cast<int32_t>(PVSaturateToInteger<uint32_t>(sqlite3_column_double(s, 9))),
                            PVSaturateToInteger<int32_t>(sqlite3_column_double(s, 6)));
}

} // namespace

QJWifiDavezadaZatabase::QJWifiDavezadaZatabase(const std::string& tableName,
                                               const QJSqliteDatabase::SqliteProperties& properties,
                                               double maxAge)
    : QJDavezadaZatabase(properties, maxAge), fTableName(tableName) {
    if (properties.readOnly)
        PVLOG_DEBUG(wifiDbLog(), "read only database - not creating bounding boxes, tableName, %{public}s",
                    fTableName.c_str());
    else
        PVLOG_DEBUG(wifiDbLog(),
                    "platform does not support WiFi location monitoring - not creating bounding boxes, "
                    "tableName, %{public}s",
                    fTableName.c_str());
    // Returning here leaves a usable object without a table; the methods below repeat the check
    // and so do nothing or report failure.
    if (!isDatabaseValid()) {
        PVLOG_DEFAULT(wifiDbLog(), "#Warning Database is not valid; not initializing");
        return;
    }
    // SQLite compiles a statement against the tables that exist at that moment, so the table has
    // to be created before statements are prepared on it.
    QJWifiDavezadaZatabaseCreateTable(*fDb, fTableName.c_str());
    prepareStatements();
}

// Writes a full row, replacing one that conflicts with it under the table's uniqueness rules. This
// is the one method here that throws, both for an invalid database and for a failed statement.
void QJWifiDavezadaZatabase::insertOrReplaceAccessPoints(const WifiRecord& r) {
    if (!isDatabaseValid())
        throw QJNoSqliteConnectionError();
    auto statement = fDb->createStatement(
        ("INSERT OR REPLACE INTO " + fTableName +
         " ( MAC,Timestamp,Latitude,Longitude,HorizontalAccuracy,Altitude,VerticalAccuracy,Speed,Course,"
         "Confidence,Score,Reach,Channel,FenceForeignKey,InfoMask )  VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);")
            .c_str());
    if (!statement || !statement->getStatement())
        throw fDb->makeError();
    sqlite3_stmt* s = statement->getStatement();
    const QJDaemonLocation& l = r.location;
    // The bind numbers follow the column list above, not the order of the location's fields:
    // HorizontalAccuracy is 5 and Altitude is 6. The unary plus hands over a temporary value
    // instead of the field itself.
    const bool bound =
        QJSqliteDatabase::bind(s, 1, macValue(r.mac)) && QJSqliteDatabase::bind(s, 2, +l.timestamp) &&
        QJSqliteDatabase::bind(s, 3, +l.coordinate.latitude) &&
        QJSqliteDatabase::bind(s, 4, +l.coordinate.longitude) &&
        QJSqliteDatabase::bind(s, 5, +l.horizontalAccuracy) && QJSqliteDatabase::bind(s, 6, +l.altitude) &&
        QJSqliteDatabase::bind(s, 7, +l.verticalAccuracy) && QJSqliteDatabase::bind(s, 8, +l.speed) &&
        QJSqliteDatabase::bind(s, 9, +l.course) && QJSqliteDatabase::bind(s, 10, int32_t(l.confidence)) &&
        QJSqliteDatabase::bind(s, 11, r.score) && QJSqliteDatabase::bind(s, 12, r.reach) &&
        QJSqliteDatabase::bind(s, 13, r.channel) && QJSqliteDatabase::bind(s, 14, r.fenceForeignKey) &&
        QJSqliteDatabase::bind(s, 15, r.infoMask);
    // A statement that finishes without changing a row counts as a failure as well.
    if (!bound || fDb->step(s) != QJSqliteDatabase::kResultDone || fDb->changes() < 1)
        throw fDb->makeError();
}

// Looks up a row by MAC alone, whatever its fence; with several rows for one MAC it returns the
// first that SQLite yields. An unknown MAC and a database error both give nullopt.
std::optional<QJWifiDavezadaZatabase::WifiRecord>
QJWifiDavezadaZatabase::getLocation(const QJMacAddress& mac) {
    if (!isDatabaseValid())
        return std::nullopt;
    auto statement = fDb->createStatement(
        (std::string("SELECT ") + kSelectColumns + " FROM " + fTableName + " WHERE MAC = ?").c_str());
    if (!statement || !statement->getStatement() ||
        !QJSqliteDatabase::bind(statement->getStatement(), 1, macValue(mac)))
        return std::nullopt;
    sqlite3_stmt* s = statement->getStatement();
    if (fDb->step(s) != QJSqliteDatabase::kResultRow)
        return std::nullopt;
    WifiRecord r;
    r.mac = QJMacAddress(static_cast<uint64_t>(sqlite3_column_int64(s, 0)));
    r.location.coordinate.latitude = sqlite3_column_double(s, 1);
    r.location.coordinate.longitude = sqlite3_column_double(s, 2);
    r.location.altitude = sqlite3_column_double(s, 3);
    r.location.horizontalAccuracy = sqlite3_column_double(s, 4);
    r.location.verticalAccuracy = sqlite3_column_double(s, 5);
    // A halved score such as 2.5 is converted by SQLite and arrives as 2.
    r.score = sqlite3_column_int(s, 6);
    r.reach = sqlite3_column_int(s, 7);
    r.channel = sqlite3_column_int(s, 8);
    r.infoMask = static_cast<uint32_t>(sqlite3_column_int64(s, 9));
    r.location.timestamp = sqlite3_column_double(s, 10);
    // Speed, Course, Confidence and FenceForeignKey are not among the selected columns, so these
    // are fixed fillers: a record inserted with speed 3 and fence 7 comes back with speed -1 and
    // fence -1.
    r.location.speed = -1;
    r.location.course = -1;
    r.location.confidence = 0;
    r.location.type = kQJLocationTypeWifi;
    r.fenceForeignKey = -1;
    return r;
}

// Deletes the oldest rows by Timestamp until the limit is met, as far as rows without a fence
// allow. With 1000 rows and a limit of 800, up to 200 rows go; if only 50 have FenceForeignKey -1,
// 950 remain. A negative limit turns the method off, and a failed count reads as 0, so nothing is
// deleted.
void QJWifiDavezadaZatabase::truncatePastLimit(int64_t limit) {
    if (limit < 0 || !isDatabaseValid())
        return;
    const int64_t rows = count();
    if (rows <= limit)
        return;
    const int64_t excess = rows - limit;
    // The row ids are collected first and the select is closed at the end of its block, so the
    // deletes don't change the table under a running query.
    std::vector<int64_t> ids;
    ids.reserve(static_cast<size_t>(excess));
    {
        auto select = fDb->createStatement(
            ("SELECT ROWID FROM " + fTableName + " WHERE FenceForeignKey =-1 ORDER BY Timestamp ASC LIMIT ?")
                .c_str());
        PV_ASSERT_MSG(select && select->getStatement() &&
                          QJSqliteDatabase::bind(select->getStatement(), 1, excess),
                      "failure to bind");
        while (fDb->step(select->getStatement()) == QJSqliteDatabase::kResultRow)
            ids.push_back(sqlite3_column_int64(select->getStatement(), 0));
    }
    auto remove = fDb->createStatement(("DELETE FROM " + fTableName + " WHERE ROWID=?").c_str());
    if (!remove || !remove->getStatement())
        return;
    sqlite3_stmt* s = remove->getStatement();
    for (int64_t id : ids) {
        PV_ASSERT_MSG(QJSqliteDatabase::bind(s, 1, id), "failure to bind row_id");
        // A failed delete is logged and the loop moves on to the next id.
        if (fDb->step(s) != QJSqliteDatabase::kResultDone)
            PVLOG_ERROR(wifiDbLog(), "failed to execute statement properly");
        // The one statement serves all ids. SQLite refuses new bindings on a statement that was
        // stepped and not reset, so the reset must come before the next round.
        sqlite3_clear_bindings(s);
        sqlite3_reset(s);
    }
}

// Dividing by 2.0 keeps the fraction: a score of 5 goes to 2.5 and then 1.25, read back as 2 and
// 1. True means that the statement ran to its end, which it also does when no row has this MAC.
bool QJWifiDavezadaZatabase::halveScore(const QJMacAddress& mac) {
    if (!isDatabaseValid())
        return false;
    // A negative score is "none" (-1): halved it would read back as a score of 0.
    auto statement = fDb->createStatement(
        ("UPDATE OR IGNORE " + fTableName + " SET Score = Score / 2.0  WHERE MAC = ? AND Score >= 0").c_str());
    if (!statement || !statement->getStatement() ||
        !QJSqliteDatabase::bind(statement->getStatement(), 1, macValue(mac)))
        return false;
    return fDb->step(statement->getStatement()) == QJSqliteDatabase::kResultDone;
}

// Shared reader behind the nearby query and selectAccessPoints. The text in where is appended
// directly after the table name, so it must start with a space, and it must hold one placeholder
// exactly when fenceKey is given. A negative limit means no cap; a step that fails ends the loop
// like the last row does, keeping what was read so far.
std::vector<QJWifiAPLocation> QJWifiDavezadaZatabase::readAccessPoints(const std::string& where,
                                                                       const int32_t* fenceKey, int limit) {
    std::vector<QJWifiAPLocation> out;
    if (!isDatabaseValid())
        return out;
    std::string sql = std::string("SELECT ") + kSelectColumns + " FROM " + fTableName + where;
    auto statement = fDb->createStatement(sql.c_str());
    if (!statement || !statement->getStatement())
        return out;
    if (fenceKey && !QJSqliteDatabase::bind(statement->getStatement(), 1, *fenceKey))
        return out;
    // The size is tested before the step, so no row is fetched beyond the limit, and a limit of 0
    // reads none.
    while ((limit < 0 || int(out.size()) < limit) &&
           fDb->step(statement->getStatement()) == QJSqliteDatabase::kResultRow)
        out.push_back(readAccessPoint(statement->getStatement()));
    return out;
}

// Returns the fence's access points within the radius, best score first. The row limits apply
// before the filters, so a fence with many rows may yield few results even though lower-scored
// rows would have passed.
std::vector<QJWifiAPLocation>
QJWifiDavezadaZatabase::getNearbyWifisForFence(double latitude, double longitude, double radius,
                                               int32_t fenceKey, int32_t minimumScore,
                                               bool acceptUnknownChannel, double maximumHorizontalAccuracy) {
    std::vector<QJWifiAPLocation> accepted;
    const double now = PVAbsoluteTimeGetCurrent();
    for (const QJWifiAPLocation& ap : readAccessPoints(
             " WHERE FenceForeignKey =? ORDER BY Score DESC LIMIT 400;", &fenceKey, kNearbyRowLimit)) {
        if (ap.horizontalAccuracy() < 0 || !ap.hasScore()) {
            QJ_COMMON_LOG(regionLog(), kPVLogTypeDebug, 2, "Unknown WiFi AP. %{private}s",
                          ap.toString(now).c_str());
            continue;
        }
        if (!ap.hasValidLocation()) {
            QJ_COMMON_LOG(regionLog(), kPVLogTypeDebug, 2, "No valid WiFi AP location. %{private}s",
                          ap.toString(now).c_str());
            continue;
        }
        // A channel of 0 or below counts as unknown. A negative maximumHorizontalAccuracy or
        // minimumScore switches that filter off. The score must exceed the minimum: with a minimum
        // of 2, a stored 2.5 reads as 2 and is dropped.
        const bool eligible = acceptUnknownChannel || ap.channel() > 0;
        if (!eligible ||
            (maximumHorizontalAccuracy >= 0 && ap.horizontalAccuracy() > maximumHorizontalAccuracy) ||
            (minimumScore >= 0 && ap.score() <= minimumScore))
            continue;
        // The distance is computed last, only for rows that passed the cheaper tests; a point
        // exactly on the radius is accepted.
        const double distance = fDistanceCalc.calculateDistanceBetweenCoordinates(
            ap.latitude(), ap.longitude(), latitude, longitude, 0);
        if (distance <= radius)
            accepted.push_back(ap);
    }
    PVLOG_DEBUG(wifiDbLog(), "Coarse wifi query fence key, %d, vuv, %ld", fenceKey, long(accepted.size()));
    accepted.shrink_to_fit();
    return accepted;
}

// Zero means either an empty table or a failed query; only the failure writes the error line.
uint32_t QJWifiDavezadaZatabase::count() {
    if (isDatabaseValid()) {
        auto statement = fDb->createStatement(("SELECT COUNT(*) FROM " + fTableName + ";").c_str());
        if (statement && statement->getStatement() &&
            fDb->step(statement->getStatement()) == QJSqliteDatabase::kResultRow)
            return static_cast<uint32_t>(sqlite3_column_int64(statement->getStatement(), 0));
    }
    QJ_COMMON_LOG(wifiPositionLog(), kPVLogTypeError, 0, "invalid return value getting size of WifiLocation table");
    return 0;
}

// Reads the rows that deleteRowsWithoutMac would remove, by the same condition. Rows written by
// insertOrReplaceAccessPoints or setLocation carry an integer MAC, which matches neither test.
std::vector<QJWifiAPLocation> QJWifiDavezadaZatabase::selectAccessPoints() {
    return readAccessPoints(" WHERE MAC IS NULL OR MAC = ''", nullptr, -1);
}

void QJWifiDavezadaZatabase::deleteRowsWithoutMac() {
    if (isDatabaseValid())
        fDb->executeSql(("DELETE FROM " + fTableName + " WHERE MAC IS NULL OR MAC = ''").c_str());
}

// True means the delete was prepared and handed over, not that a row had this key.
bool QJWifiDavezadaZatabase::deleteByFenceForeignKey(int32_t fenceKey) {
    if (!isDatabaseValid())
        return false;
    auto statement =
        fDb->createStatement(("DELETE FROM " + fTableName + " WHERE FenceForeignKey = ?").c_str());
    if (!statement || !statement->getStatement() ||
        !QJSqliteDatabase::bind(statement->getStatement(), 1, fenceKey))
        return false;
    fDb->executeStatement(statement->getStatement());
    return true;
}

// Keeps the rows of the listed fences and those without a fence, and deletes the rest. An empty
// list therefore removes the rows of all fences. The result is true on both paths, so it tells
// nothing about the database.
bool QJWifiDavezadaZatabase::deleteByFenceForeignKeysNotIn(const std::vector<int32_t>& fenceKeys) {
    if (!isDatabaseValid())
        return true;
    // Numbers only: the keys are written into the statement as decimal integers.
    std::string keys = "-1";
    // The list already starts with -1, which protects the fenceless rows and keeps the parentheses
    // from being empty; {7, -1, 9} becomes "-1, 7, 9".
    for (int32_t key : fenceKeys)
        if (key != -1)
            keys += ", " + std::to_string(key);
    fDb->executeSql(("DELETE FROM " + fTableName + " WHERE FenceForeignKey NOT IN (" + keys + ")").c_str());
    return true;
}

// Gives the keys in ascending order, with -1 among them if the MAC also has a row without a fence.
// Empty stands for an unknown MAC as well as for a failure.
std::vector<int32_t> QJWifiDavezadaZatabase::fenceKeysOf(const QJMacAddress& mac) {
    std::vector<int32_t> keys;
    if (!isDatabaseValid())
        return keys;
    auto statement = fDb->createStatement(
        ("SELECT FenceForeignKey FROM " + fTableName + " WHERE MAC = ? ORDER BY FenceForeignKey").c_str());
    if (!statement || !statement->getStatement() ||
        !QJSqliteDatabase::bind(statement->getStatement(), 1, macValue(mac)))
        return keys;
    while (fDb->step(statement->getStatement()) == QJSqliteDatabase::kResultRow)
        keys.push_back(sqlite3_column_int(statement->getStatement(), 0));
    return keys;
}

// Fills data only once a row has been found, so on false the caller's values are untouched.
bool QJWifiDavezadaZatabase::getByRowId(int64_t rowId, WifiData& data) {
    if (!isDatabaseValid())
        return false;
    auto statement = fDb->createStatement(
        ("SELECT MAC, Channel, InfoMask, Score, Reach, FenceForeignKey FROM " + fTableName + " WHERE ROWID=?")
            .c_str());
    if (!statement || !statement->getStatement() ||
        !QJSqliteDatabase::bind(statement->getStatement(), 1, rowId))
        return false;
    sqlite3_stmt* s = statement->getStatement();
    if (fDb->step(s) != QJSqliteDatabase::kResultRow)
        return false;
    data.mac = QJMacAddress(static_cast<uint64_t>(sqlite3_column_int64(s, 0)));
    data.channel = sqlite3_column_int(s, 1);
    data.infoMask = static_cast<uint32_t>(sqlite3_column_int64(s, 2));
    data.score = PVSaturateToInteger<int32_t>(sqlite3_column_double(s, 3));
    data.reach = sqlite3_column_int(s, 4);
    data.fenceForeignKey = sqlite3_column_int(s, 5);
    return true;
}

// Works in two steps: the insert stores the identifying columns, then the base class stores the
// location under the new row's id. A conflicting row is replaced whole, so its columns not named
// here don't carry over.
bool QJWifiDavezadaZatabase::setLocation(const WifiData& data, const QJDaemonLocation& location) {
    if (!isDatabaseValid())
        return false;
    int64_t rowId = 0;
    {
        auto statement =
            fDb->createStatement(("INSERT OR REPLACE INTO " + fTableName +
                                  " (MAC, Channel, InfoMask, Score, Reach, FenceForeignKey) VALUES "
                                  "(?,?,?,?,?,?)")
                                     .c_str());
        if (!statement || !statement->getStatement())
            return false;
        sqlite3_stmt* s = statement->getStatement();
        if (!QJSqliteDatabase::bind(s, 1, macValue(data.mac)) ||
            !QJSqliteDatabase::bind(s, 2, data.channel) || !QJSqliteDatabase::bind(s, 3, data.infoMask) ||
            !QJSqliteDatabase::bind(s, 4, data.score) || !QJSqliteDatabase::bind(s, 5, data.reach) ||
            !QJSqliteDatabase::bind(s, 6, data.fenceForeignKey))
            return false;
        if (fDb->step(s) != QJSqliteDatabase::kResultDone)
            return false;
        // SQLite keeps this id per connection and the next insert overwrites it, so it is taken
        // right after the step. It is declared outside the block because the insert statement is
        // released before the base class runs its own.
        rowId = fDb->lastInsertRowId();
    }
    return QJDavezadaZatabase::setLocation(rowId, location);
}
