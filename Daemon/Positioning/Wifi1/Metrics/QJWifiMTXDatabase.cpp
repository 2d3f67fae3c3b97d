/*
 * Counts Wi-Fi lookups per day in memory, adds them to one SQLite row per day and posts up to a
 * fortnight of rows as one metric. Recordings and explicit flushes both end in sync, which works
 * in a single transaction: drop days out of range, write the counters, then read and delete the
 * window that is due. Counters leave memory only after they were written, so a locked or failing
 * database merely delays them. Day numbers all come from dayNumber with the same day length;
 * otherwise stored and current days couldn't be compared.
 */
#include "Daemon/Positioning/Wifi1/Metrics/QJWifiMTXDatabase.h"

#include "Daemon/Core/DataProtection/QJDataProtectionManagerProtocol.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Daemon/Core/Sqlite/QJSqliteStatement.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Metrics/MTXMetrics.pb.h"
#include "Platform/Metrics/PVMetrics.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <sqlite3.h>

#include <cmath>
#include <limits>

namespace {

PVLogRef mtxLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "WifiPosition");
    return log;
}

// With today as day 100, days 81 to 100 are kept, twenty in all.
constexpr int32_t kValidDays = 19;   // stored days older than this go unposted
// On day 100 a window is due if its oldest day is 85 or earlier. Starting at 85 it covers 85 to
// 98, so no day still being counted gets posted.
constexpr int32_t kPushAge = 15;     // a fortnight is posted once its oldest day is this old
constexpr uint32_t kWindowDays = 14; // days per posted message

// Same order as the array in counterAt, since update pairs name and value by index. A new counter
// also needs its place in kColumns, the zeros of the insert and the loops that run to 10.
const char* const kCounterColumns[] = {
    "ScanSearchCount", "EmptyScanCount",   "APSearchCount",  "ScanHitCount",    "CacheScanHitCount",
    "CacheAPHitCount", "TileScanHitCount", "TileAPHitCount", "PXRScanHitCount", "PXRAPHitCount"};

// This order is also the order of SELECT *, by which selectMetricRows reads its columns. The entry
// with the null name ends the list.
const QJSqliteDatabase::ColumnInfo kColumns[] = {
    {"Day", QJSqliteDatabase::kColumnTypeInteger, true, false},
    {"ScanSearchCount", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"EmptyScanCount", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"APSearchCount", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"ScanHitCount", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"CacheScanHitCount", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"CacheAPHitCount", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"TileScanHitCount", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"TileAPHitCount", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"PXRScanHitCount", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"PXRAPHitCount", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {nullptr, QJSqliteDatabase::kColumnTypeNull, false, false},
};

QJSqliteDatabase::SqliteProperties mtxProperties() {
    QJSqliteDatabase::SqliteProperties properties;
    properties.protection = QJSqliteDatabase::kSqlitePropertyProtectionClassB;
    properties.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
    return properties;
}

uint32_t counterAt(const QJWifiMTXRow& row, size_t i) {
    const uint32_t counters[] = {row.scanSearchCount,  row.emptyScanCount,    row.apSearchCount,
                                 row.scanHitCount,     row.cacheScanHitCount, row.cacheAPHitCount,
                                 row.tileScanHitCount, row.tileAPHitCount,    row.pxrScanHitCount,
                                 row.pxrAPHitCount};
    return counters[i];
}

// A failed bind is a fault of ours, not of the data: logged, and the statement goes on.
bool checkBind(bool bound, int line) {
    if (!bound) {
        QJ_LEGACY_FAULT("Assert Failed, %s, %d, %s", __FILE__, line, "false");
        QJCommonLogFlush();
    }
    return bound;
}

// Selects the window that starts at the oldest stored day: with 85 as the minimum and 14 bound,
// days 85 to 98. Reading and deleting share the clause so that both hit the same rows. On an empty
// table the minimum is NULL and nothing matches.
std::string windowClause(const std::string& table) {
    return " WHERE Day >=  (SELECT min(Day) FROM " + table + ") AND Day < (SELECT min(Day) FROM " + table +
           ") + ?";
}

} // namespace

bool QJWifiMTXRow::isEmpty() const {
    for (size_t i = 0; i < 10; ++i)
        if (counterAt(*this, i) != 0)
            return false;
    return true;
}

QJWifiMTXDatabase::External::External(std::shared_ptr<QJIntersiloUniverse> universe, uint32_t secondsPerDay)
    : fUniverse(std::move(universe)), fSecondsPerDay(secondsPerDay) {}

// Answers true only if the manager reports 0. With no universe, an isolated one or no manager the
// database counts as available.
bool QJWifiMTXDatabase::External::isDataProtectionEnabled() {
    if (!fUniverse || fUniverse->isIsolated())
        return false;
    auto manager =
        fUniverse->vendor()->proxyForService<QJDataProtectionManagerProtocol>("QJDataProtectionManager");
    return manager && manager->syncgetDataAvailability() == 0;
}

int32_t QJWifiMTXDatabase::External::currentDay() {
    return dayNumber(PVAbsoluteTimeGetCurrent(), fSecondsPerDay);
}

// The number of days sent is the span, not the number of entries, so days without a row can still
// be seen in the message.
void QJWifiMTXDatabase::External::postMetric(uint32_t metricId, const QJWifiMTXMetric& message) {
    PVLOG_INFO(mtxLog(), "@WifiVuv, metric, 0x%{public}x, days, %{public}zu, span, %{public}d", metricId,
               message.days.size(), message.daySpan);
    mtx::metrics::LocationWifiAPLocationProviderSession session;
    for (const QJWifiMTXMetric::Day& day : message.days) {
        mtx::metrics::LocationSessionDay* entry = session.add_sessiondays();
        entry->set_dayindex(day.dayIndex);
        entry->set_apsearchcount(day.apSearchCount);
        entry->set_scansearchcount(day.scanSearchCount);
        entry->set_emptyscancount(day.emptyScanCount);
        entry->set_scanhitcount(day.scanHitCount);
        entry->set_tileaphitcount(day.tileAPHitCount);
        entry->set_tilescanhitcount(day.tileScanHitCount);
        entry->set_cacheaphitcount(day.cacheAPHitCount);
        entry->set_cachescanhitcount(day.cacheScanHitCount);
        entry->set_pxraphitcount(day.pxrAPHitCount);
        entry->set_pxrscanhitcount(day.pxrScanHitCount);
    }
    session.set_numdays(message.daySpan);
    (void)PVMetrics::post(metricId, session);
}

// Zero, negative or oversized settings fall back to a normal day. Zero in particular would make
// dayNumber divide by it.
uint32_t QJWifiMTXDatabase::readSecondsPerDay() {
    int64_t seconds = 86400;
    QJDaemonSettings::instance()->getExact("WifiMTXSecondsPerDay", seconds);
    if (seconds <= 0 || seconds > std::numeric_limits<uint32_t>::max())
        return 86400;
    return static_cast<uint32_t>(seconds);
}

// Time 700000000 with 86400 seconds a day gives 8101.85, hence day 8101. Truncation goes towards
// zero, so the day before the reference time also counts as day 0.
int32_t QJWifiMTXDatabase::dayNumber(double absoluteTime, uint32_t secondsPerDay) {
    const double day = std::trunc(absoluteTime / secondsPerDay);
    // Written as a negation so that NaN, which fails any comparison, ends up here too. Converting
    // NaN or an out-of-range double to an integer would be undefined.
    if (!(day > std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    if (day >= std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(day);
}

QJWifiMTXDatabase::QJWifiMTXDatabase(std::unique_ptr<IExternal> external)
    : fSecondsPerDay(readSecondsPerDay()) {
    // Without an outside implementation the default gets no universe, so its data protection check
    // answers false.
    fExternal = external ? std::move(external) : std::make_unique<External>(nullptr, fSecondsPerDay);
    fRows.max_load_factor(1.0);
}

QJWifiMTXDatabase::~QJWifiMTXDatabase() = default;
QJWifiMTXDatabase::QJWifiMTXDatabase(QJWifiMTXDatabase&&) noexcept = default;
QJWifiMTXDatabase& QJWifiMTXDatabase::operator=(QJWifiMTXDatabase&&) noexcept = default;

// A new row has to be given its day at once, because update writes to the day stored in the row
// and not to the map's key.
QJWifiMTXRow& QJWifiMTXDatabase::rowOf(int32_t day) {
    auto [it, added] = fRows.try_emplace(day);
    if (added)
        it->second.day = day;
    return it->second;
}

void QJWifiMTXDatabase::recordScanLookup(uint32_t apCount, uint32_t cacheHitCount, uint32_t tileHitCount,
                                         double scanTime) {
    // Read once, so that the range check and the flush agree even if midnight passes in between.
    const int32_t today = fExternal->currentDay();
    const int32_t day = dayNumber(scanTime, fSecondsPerDay);
    // The lower bound is computed in 64 bits, as subtracting from a day clamped to the smallest
    // integer would overflow. A scan from the future or too long ago isn't counted, but the flush
    // below still runs.
    if (static_cast<int64_t>(today) - kValidDays <= day && day <= today) {
        QJWifiMTXRow& row = rowOf(day);
        row.scanSearchCount += 1;
        row.apSearchCount += apCount;
        if (apCount == 0)
            row.emptyScanCount += 1;
        // A scan answered by both sources counts once here and once under each source. With 5
        // access points, 3 from the cache and 2 from tiles, the three scan counters rise by 1 and
        // the access point counters by 3 and 2.
        if (cacheHitCount != 0 || tileHitCount != 0) {
            row.scanHitCount += 1;
            if (cacheHitCount != 0)
                row.cacheScanHitCount += 1;
            if (tileHitCount != 0)
                row.tileScanHitCount += 1;
        }
        row.cacheAPHitCount += cacheHitCount;
        row.tileAPHitCount += tileHitCount;
    }
    sync(today);
}

void QJWifiMTXDatabase::recordPxrHits(uint32_t apCount) {
    const int32_t today = fExternal->currentDay();
    // There is no scan time here, so the hits go to today, even if the scan that led to them was
    // yesterday's.
    QJWifiMTXRow& row = rowOf(today);
    if (apCount != 0)
        row.pxrScanHitCount += 1;
    row.pxrAPHitCount += apCount;
    sync(today);
}

void QJWifiMTXDatabase::syncNow() {
    sync(fExternal->currentDay());
}

void QJWifiMTXDatabase::sync(int32_t today) {
    const int64_t oldest = static_cast<int64_t>(today) - kValidDays;
    auto outside = [&](int32_t day) { return day > today || day < oldest; };
    // Twenty days are valid, so a larger map must hold some outside the range. Trimming before the
    // database is touched keeps memory bounded while it can't be opened.
    if (fRows.size() > static_cast<size_t>(kValidDays + 1))
        std::erase_if(fRows, [&](const auto& entry) { return outside(entry.first); });

    QJWifiMTXMetric message;
    bool flushed = false, post = false;
    try {
        QJSqliteTransaction transaction = openTransaction();
        // Comes first, so that a stale or future day in the table can't become the start of the
        // window.
        if (purgeDBByValidAge(today)) {
            flushed = true;
            for (auto it = fRows.begin(); it != fRows.end();) {
                if (outside(it->first)) {
                    it = fRows.erase(it);
                    continue;
                }
                // The insert makes sure the day has a row, then the update adds to it. A row with
                // zero counters is skipped and creates no stored day.
                if (!it->second.isEmpty() && !(insertOrIgnore(it->first) && update(it->second))) {
                    flushed = false;
                    break;
                }
                ++it;
            }
            // The counters stay in memory for the next flush: the rows written so far must not stay too.
            if (!flushed)
                transaction.rollback();
            // Runs left to right and stops at the first failure. The post depends on the delete
            // having worked: rows left behind would be sent again at the next flush.
            if (flushed && metricPushRowsExist(today) && selectMetricRows(message))
                post = purgeDBMetricRows();
        }
    } catch (const QJSqliteError&) {
        // Returns before the counters are cleared, so they are tried again at the next flush.
        return;
    } catch (const QJNoSqliteConnectionError&) {
        return;
    }
    if (flushed) {
        // What was written must leave memory, or the next flush would add it a second time.
        // Today's entry stays, with its counters set back to zero.
        std::erase_if(fRows, [&](const auto& entry) { return entry.first != today; });
        if (auto it = fRows.find(today); it != fRows.end())
            it->second = QJWifiMTXRow{.day = today};
    }
    // Posting waits until the transaction object has gone out of scope.
    if (post)
        fExternal->postMetric(kMetricId, message);
}

// Opens the database on first need and tries again at each flush after a failure. Data protection
// is checked each time, even when the connection is already open.
QJSqliteTransaction QJWifiMTXDatabase::openTransaction() {
    if (fExternal->isDataProtectionEnabled())
        throw QJNoSqliteConnectionError(
            "WifiMTX: Data protection is enabled when attempting to open transaction.");
    if (!fDb || !fDb->isOpen()) {
        auto db = std::make_unique<QJSqliteDatabase>(mtxProperties());
        // A table that could not be created is still fine if it is already there.
        const bool usable =
            db->isOpen() && (db->createTableIfNecessary(fTableName.c_str(), kColumns, nullptr, false) ||
                             db->tableExists(fTableName.c_str()));
        fDb = usable ? std::move(db) : nullptr;
    }
    if (!fDb || !fDb->isOpen())
        throw QJNoSqliteConnectionError(
            "WifiMTX: Database is not connected when attempting to open transaction.");
    return fDb->openTransaction();
}

// Adds a row of zeros for a new day; a day already stored keeps its counts.
bool QJWifiMTXDatabase::insertOrIgnore(int32_t day) {
    std::string sql = "INSERT OR IGNORE INTO " + fTableName + " (Day";
    for (const char* column : kCounterColumns)
        sql += std::string(", ") + column;
    sql += ") VALUES (?, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)";
    auto statement = fDb->createStatement(sql.c_str());
    if (!statement)
        return false;
    checkBind(QJSqliteDatabase::bind(statement->getStatement(), 1, day), __LINE__);
    return fDb->executeStatement(statement->getStatement());
}

// Adds to the stored values instead of replacing them, since memory holds just what came in since
// the last flush. Parameters 1 to 10 are the counters, 11 is the day.
bool QJWifiMTXDatabase::update(const QJWifiMTXRow& row) {
    std::string sql = "UPDATE " + fTableName + " SET ";
    for (size_t i = 0; i < 10; ++i)
        sql += std::string(i ? ", " : "") + kCounterColumns[i] + " = " + kCounterColumns[i] + " + ?";
    sql += " WHERE Day = ?";
    auto statement = fDb->createStatement(sql.c_str());
    if (!statement)
        return false;
    sqlite3_stmt* s = statement->getStatement();
    for (size_t i = 0; i < 10; ++i)
        checkBind(QJSqliteDatabase::bind(s, static_cast<int>(i + 1), counterAt(row, i)), __LINE__);
    checkBind(QJSqliteDatabase::bind(s, 11, row.day), __LINE__);
    return fDb->executeStatement(s);
}

// Also deletes days after today, which can remain when the clock is set back.
bool QJWifiMTXDatabase::purgeDBByValidAge(int32_t today) {
    const int64_t oldest = static_cast<int64_t>(today) - kValidDays;
    PVLOG_DEBUG(mtxLog(), "Clearing rows older than %d and younger than %d", static_cast<int>(oldest), today);
    auto statement =
        fDb->createStatement(("DELETE FROM " + fTableName + " WHERE Day < ? OR Day > ?").c_str());
    if (!statement)
        return false;
    sqlite3_stmt* s = statement->getStatement();
    checkBind(QJSqliteDatabase::bind(s, 1, oldest), __LINE__);
    checkBind(QJSqliteDatabase::bind(s, 2, today), __LINE__);
    return fDb->executeStatement(s);
}

bool QJWifiMTXDatabase::metricPushRowsExist(int32_t today) {
    const int64_t due = static_cast<int64_t>(today) - kPushAge;
    PVLOG_DEBUG(mtxLog(), "Selecting existence of metric rows existing on or before %d. Day now: %d.",
                static_cast<int>(due), today);
    auto statement =
        fDb->createStatement(("SELECT EXISTS(SELECT 1 FROM " + fTableName + " WHERE Day <= ?)").c_str());
    if (!statement)
        return false;
    sqlite3_stmt* s = statement->getStatement();
    checkBind(QJSqliteDatabase::bind(s, 1, due), __LINE__);
    // EXISTS yields exactly one row holding 0 or 1, so a missing row means failure and counts as
    // nothing due.
    return fDb->step(s) == QJSqliteDatabase::kResultRow && sqlite3_column_int(s, 0) == 1;
}

bool QJWifiMTXDatabase::selectMetricRows(QJWifiMTXMetric& message) {
    message = QJWifiMTXMetric();
    auto statement = fDb->createStatement(
        ("SELECT * FROM " + fTableName + windowClause(fTableName) + " ORDER BY DAY").c_str());
    if (!statement)
        return false;
    sqlite3_stmt* s = statement->getStatement();
    if (!checkBind(QJSqliteDatabase::bind(s, 1, kWindowDays), __LINE__))
        return false;
    int32_t firstDay = 0;
    // One row per day means the window has at most 14 rows; gaps make it end earlier. Any result
    // other than a row or the end fails the whole read, so no partial message is posted and
    // nothing is deleted.
    for (uint32_t read = 0; read < kWindowDays; ++read) {
        const int rc = fDb->step(s);
        if (rc == QJSqliteDatabase::kResultDone)
            break;
        if (rc != QJSqliteDatabase::kResultRow)
            return false;
        const int32_t day = sqlite3_column_int(s, 0);
        if (message.days.empty())
            firstDay = day;
        auto column = [&](int i) { return static_cast<int32_t>(sqlite3_column_int64(s, i)); };
        QJWifiMTXMetric::Day entry;
        // Days are sent relative to the first one, which gets index 0.
        entry.dayIndex = day - firstDay;
        entry.scanSearchCount = column(1);
        entry.emptyScanCount = column(2);
        entry.apSearchCount = column(3);
        entry.scanHitCount = column(4);
        entry.cacheScanHitCount = column(5);
        entry.cacheAPHitCount = column(6);
        entry.tileScanHitCount = column(7);
        entry.tileAPHitCount = column(8);
        entry.pxrScanHitCount = column(9);
        entry.pxrAPHitCount = column(10);
        message.days.push_back(entry);
    }
    // Rows for days 85 and 87 get indexes 0 and 2, which makes a span of 3 with two entries.
    if (!message.days.empty())
        message.daySpan = message.days.back().dayIndex + 1 - message.days.front().dayIndex;
    return true;
}

// Has to follow selectMetricRows in the same transaction: the window depends on the oldest stored
// day, so a change in between could delete rows that were not read.
bool QJWifiMTXDatabase::purgeDBMetricRows() {
    auto statement = fDb->createStatement(("DELETE FROM " + fTableName + windowClause(fTableName)).c_str());
    if (!statement)
        return false;
    sqlite3_stmt* s = statement->getStatement();
    checkBind(QJSqliteDatabase::bind(s, 1, kWindowDays), __LINE__);
    return fDb->executeStatement(s);
}
