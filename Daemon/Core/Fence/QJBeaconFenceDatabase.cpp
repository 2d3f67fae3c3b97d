/*
 * Keeps monitored beacon regions in one SQLite table and turns its rows back into region values.
 * Construction runs a fixed sequence: open, bring the columns and key up to date, create the table
 * if needed, then delete rows that fail the region's own validity test. After that each operation
 * prepares a statement from fDb, binds its values by position and runs it, and a failure to
 * prepare or bind comes back as false or -1. The list reads share readFences, whose column indexes
 * must agree with the SELECT texts.
 */
#include "Daemon/Core/Fence/QJBeaconFenceDatabase.h"

#include "Daemon/Core/Fence/QJFenceLog.h"
#include "Daemon/Core/Sqlite/QJSqliteTransactionStep.h"

#include <sqlite3.h>

#include <initializer_list>
#include <limits>

namespace {
constexpr const char* kBeaconTable = "BeaconFences";
// The column order is relied on: readFences takes the names from 0 and 1, lets identityFromRow
// decode 2 to 6, and takes the on-behalf bundle from 7. Moving a column here without moving those
// indexes would put values in the wrong fields.
constexpr const char* kSelectAll = "SELECT BundleIdentifier, Identifier, ProximityUUID, Major, Minor, "
                                   "DefinitionMask, Options, OnBehalfBundleIdentifier FROM BeaconFences";

using MonitoredRegion = QJBTLEBeaconRegion_Type::MonitoredRegion;

// A NULL text (a damaged row) reads as empty.
std::string beaconColumnText(sqlite3_stmt* s, int column) {
    // The text is fetched before its length, since sqlite3_column_text may convert the value and
    // sqlite3_column_bytes then counts the converted bytes. The copy is needed because the pointer
    // does not outlive the next step or reset.
    const unsigned char* text = sqlite3_column_text(s, column);
    return text ? std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(s, column)))
                : std::string();
}

// The identity and options from the columns starting at first: UUID, major, minor, mask, options.
void identityFromRow(sqlite3_stmt* s, int first, MonitoredRegion& region) {
    // The five columns must be adjacent in the SELECT. The start is 0 when all names are already
    // known, 1 when only the identifier precedes them, and 2 for full rows.
    region.proximityUUID = beaconColumnText(s, first);
    // Narrowing to 16 bits keeps 65535 as it is, while a stored 65536 would read as 0.
    region.major = static_cast<uint16_t>(sqlite3_column_int(s, first + 1));
    region.minor = static_cast<uint16_t>(sqlite3_column_int(s, first + 2));
    region.definitionMask = sqlite3_column_int(s, first + 3);
    region.options = sqlite3_column_int(s, first + 4);
}

// Binds the texts in list order, starting at 1 because SQLite numbers placeholders from 1. A null
// statement gives false, so callers need no test of their own after a failed preparation. After a
// false result earlier placeholders may already be bound, so the statement must not be run.
bool bindTexts(sqlite3_stmt* s, std::initializer_list<const std::string*> values) {
    if (!s)
        return false;
    int index = 1;
    for (const std::string* value : values)
        if (!QJSqliteDatabase::bind(s, index++, *value))
            return false;
    return true;
}

// The pointer is null when no statement could be prepared, and failure paths arrive here in either
// case.
void resetIf(sqlite3_stmt* s) {
    if (s)
        sqlite3_reset(s);
}
} // namespace

// With all columns in the key, uniqueness is judged on whole rows: the same names stored with
// minor 1 and with minor 2 are two rows, and only an exact copy collides. The array carries no
// length, so the entry with the null name has to stay last.
const QJSqliteDatabase::ColumnInfo QJBeaconFenceDatabase::kColumns[] = {
    {"BundleIdentifier", QJSqliteDatabase::kColumnTypeText, true, false},
    {"Identifier", QJSqliteDatabase::kColumnTypeText, true, false},
    {"ProximityUUID", QJSqliteDatabase::kColumnTypeText, true, false},
    {"Major", QJSqliteDatabase::kColumnTypeInteger, true, false},
    {"Minor", QJSqliteDatabase::kColumnTypeInteger, true, false},
    {"DefinitionMask", QJSqliteDatabase::kColumnTypeInteger, true, false},
    {"Options", QJSqliteDatabase::kColumnTypeInteger, true, false},
    {"OnBehalfBundleIdentifier", QJSqliteDatabase::kColumnTypeText, true, false},
    {nullptr, QJSqliteDatabase::kColumnTypeNull, false, false},
};

// readOnly has to stay false, since construction alone may alter the table, create it and delete
// rows.
QJSqliteDatabase::SqliteProperties QJBeaconFenceDatabase::defaultSqliteProperties() {
    QJSqliteDatabase::SqliteProperties properties;
    properties.protection = QJSqliteDatabase::kSqlitePropertyProtectionNone;
    properties.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceConsolidated;
    properties.readOnly = false;
    properties.maintainRowCounts = false;
    return properties;
}

// An early return still leaves an object behind. isOpen() speaks only for the database, so it can
// be true after the table update failed; statements naming a column the table lacks then cannot be
// prepared, and their methods return false.
QJBeaconFenceDatabase::QJBeaconFenceDatabase()
    : fDb(std::make_unique<QJSqliteDatabase>(defaultSqliteProperties())) {
    if (!fDb->isOpen()) {
        QJ_BEACON_FAULT("Lum: No access to DB");
        return;
    }
    // The table check drops a table whose layout differs from the declared one: an older table that could
    // not be brought up to date (a full disk) is left as it is, its regions kept for the next start.
    if (!addOnBehalfBundleIdColumnIfNotExists()) {
        QJ_BEACON_FAULT("Lum: could not bring the table up to date; left as it is until the next start");
        return;
    }
    fDb->createTableIfNecessary(kBeaconTable, kColumns, nullptr, false);
    // Comes last because its statements name OnBehalfBundleIdentifier, which an older table gains
    // only in the steps above.
    cleanDatabase();
}

QJBeaconFenceDatabase::~QJBeaconFenceDatabase() = default;

// Sorts the table into one of four states. No table, or the column already in the key, needs
// nothing and gives true; a column outside the key needs only the new key; a missing column is
// added first and then goes through the same key step.
bool QJBeaconFenceDatabase::addOnBehalfBundleIdColumnIfNotExists() {
    QJ_BEACON_DEBUG("Lum: addOnBehalfBundleIdColumnIfNotExists");
    if (!fDb->tableExists(kBeaconTable)) {
        QJ_BEACON_INFO("Lum: addOnBehalfBundleIdColumnIfNotExists, table doesn't even exist");
        return true;
    }
    QJSqliteDatabase::ColumnInfo info{nullptr, QJSqliteDatabase::kColumnTypeNull, false, false};
    if (fDb->getColumnInfo(kBeaconTable, "OnBehalfBundleIdentifier", info)) {
        QJ_BEACON_INFO("Lum: addOnBehalfBundleIdColumnIfNotExists, OnBehalfBundleId already exists");
        if (info.primaryKey)
            return true;
    } else {
        // Table and column names come from this file, never from outside. The column, its values and the
        // table's record as current go together or not at all.
        const bool added = QJSqliteRunTransactionStep(*fDb, [this] {
            // The chain stops at the first failure, and its false result makes the step roll back.
            // The UPDATE must follow the ALTER: a column added without a default is NULL in
            // existing rows, and NULL matches no "= ?" condition, so those rows could not be found
            // by their on-behalf bundle.
            return fDb->executeSql((std::string("ALTER TABLE BeaconFences ADD COLUMN OnBehalfBundleIdentifier ") +
                                    QJSqliteDatabase::columnTypeName(QJSqliteDatabase::kColumnTypeText))
                                       .c_str()) &&
                   fDb->executeSql("UPDATE BeaconFences SET OnBehalfBundleIdentifier = ''") &&
                   fDb->insertTableInfoRow(kBeaconTable);
        });
        if (!added)
            return false;
        // Read again because info was not filled when the column was missing, and the key decision
        // below depends on it.
        if (!fDb->getColumnInfo(kBeaconTable, "OnBehalfBundleIdentifier", info))
            return false;
        if (info.primaryKey)
            return true;
    }
    QJ_BEACON_INFO("Lum: Re-create primary key to include OnBehalfBundleId");
    // This is a transaction separate from the one that adds the column. If only this one fails,
    // the column stays, and the next start finds it outside the key and resumes here.
    return QJSqliteRunTransactionStep(*fDb, [this] { return fDb->fixPrimaryKey(kBeaconTable, kColumns); });
}

// All rows are collected before the first delete, so no row is removed while the SELECT is still
// stepping through the table. The test is the one addFence applies before storing.
void QJBeaconFenceDatabase::cleanDatabase() {
    MonitoredRegions regions;
    getAllFences(regions);
    for (const MonitoredRegion& region : regions) {
        if (region.isValid())
            continue;
        QJ_BEACON_FAULT("Cleaning DB: invalid proximity zone for fence, %{private}s",
                        region.description().c_str());
        removeFence(region);
    }
}

bool QJBeaconFenceDatabase::addFence(const MonitoredRegion& region) {
    QJ_BEACON_DEBUG("Lum: Adding fence,%{private}s", region.description().c_str());
    if (!region.isValid()) {
        QJ_BEACON_FAULT("Error, invalid proximity zone for fence,%{private}s", region.description().c_str());
        return false;
    }
    auto statement =
        fDb->createStatement("INSERT INTO BeaconFences (BundleIdentifier, Identifier, ProximityUUID, Major, "
                             "Minor, DefinitionMask, "
                             "Options, OnBehalfBundleIdentifier) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    // Placeholders follow the column list of the INSERT: three texts at 1 to 3, then 4 to 8 by
    // number. bindTexts comes first so that a null statement ends the chain before the direct
    // binds. Major and minor go in as int32_t, so 65535 is stored as 65535 and not as a negative
    // number.
    const bool bound = bindTexts(s, {&region.bundleIdentifier, &region.identifier, &region.proximityUUID}) &&
                       QJSqliteDatabase::bind(s, 4, int32_t(region.major)) &&
                       QJSqliteDatabase::bind(s, 5, int32_t(region.minor)) &&
                       QJSqliteDatabase::bind(s, 6, region.definitionMask) &&
                       QJSqliteDatabase::bind(s, 7, region.options) &&
                       QJSqliteDatabase::bind(s, 8, region.onBehalfBundleIdentifier);
    if (!bound) {
        QJ_BEACON_DEFAULT("#Warning Unable to bind SQL for adding fence,%{private}s",
                          region.description().c_str());
        resetIf(s);
        return false;
    }
    // The insert's own outcome: a row identical to a stored one is refused, and the caller must not
    // announce a region that was never stored.
    return fDb->executeStatement(s);
}

// Matches on the three names alone, so rows that differ only in UUID, major, minor, mask or
// options go together. Names that match no row still give true.
bool QJBeaconFenceDatabase::removeFence(const MonitoredRegion& region) {
    QJ_BEACON_DEBUG("Lum: Removing fence,%{private}s", region.description().c_str());
    auto statement = fDb->createStatement("DELETE FROM BeaconFences WHERE BundleIdentifier = ? AND "
                                          "Identifier = ? AND OnBehalfBundleIdentifier = ?");
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    if (!bindTexts(s, {&region.bundleIdentifier, &region.identifier, &region.onBehalfBundleIdentifier})) {
        QJ_BEACON_DEFAULT("#Warning Unable to bind SQL for removing fence,%{private}s",
                          region.description().c_str());
        resetIf(s);
        return false;
    }
    fDb->executeStatement(s);
    // Gives up the statement first, so that this method holds none on the database while free
    // pages are reduced.
    statement.reset();
    fDb->reduceFreePages(std::numeric_limits<int64_t>::max());
    return true;
}

// Removes rows in both roles: for "a", those registered by "a" and those another bundle registered
// on behalf of "a". The one id is therefore bound twice.
bool QJBeaconFenceDatabase::removeAllFencesForBundleIncludingOnBehalf(const std::string& bundleId) {
    QJ_BEACON_DEBUG("Lum: Removing all fences for bundle,%{private}s", bundleId.c_str());
    auto statement = fDb->createStatement(
        "DELETE FROM BeaconFences WHERE BundleIdentifier = ? OR OnBehalfBundleIdentifier = ?");
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    if (!bindTexts(s, {&bundleId, &bundleId})) {
        QJ_BEACON_DEFAULT("#Warning Unable to bind SQL for removing all fences for bundle,%{private}s",
                          bundleId.c_str());
        resetIf(s);
        return false;
    }
    fDb->executeStatement(s);
    statement.reset();
    fDb->reduceFreePages(std::numeric_limits<int64_t>::max());
    return true;
}

// The strings a read kind does not use are passed empty and are not bound.
bool QJBeaconFenceDatabase::getAllFences(MonitoredRegions& out) {
    return readFences(Read::All, {}, {}, out);
}

// Ignores the on-behalf column, the same condition fenceCountForBundle counts by.
bool QJBeaconFenceDatabase::getFencesForBundle(const std::string& bundleId, MonitoredRegions& out) {
    return readFences(Read::Bundle, bundleId, {}, out);
}

// A row that meets both halves of the OR is still returned once.
bool QJBeaconFenceDatabase::getFencesForBundleIncludingOnBehalf(const std::string& bundleId,
                                                                MonitoredRegions& out) {
    return readFences(Read::BundleOrOnBehalf, bundleId, {}, out);
}

bool QJBeaconFenceDatabase::getFencesForBundleAndOnBehalf(const std::string& bundleId,
                                                          const std::string& onBehalfBundleId,
                                                          MonitoredRegions& out) {
    return readFences(Read::BundleAndOnBehalf, bundleId, onBehalfBundleId, out);
}

// Clears the output before anything can fail, so old entries never survive a call. A failure
// before the first row leaves it empty; one in the middle of the rows returns false with the rows
// read so far still in it, so callers must look at the result first.
bool QJBeaconFenceDatabase::readFences(Read kind, const std::string& bundleId,
                                       const std::string& onBehalfBundleId, MonitoredRegions& out) {
    const bool all = kind == Read::All;
    if (all)
        QJ_BEACON_DEBUG("Lum: Retrieving all fences");
    else
        QJ_BEACON_DEBUG("Lum: Retrieving fences for bundle,%{private}s", bundleId.c_str());
    out.clear();
    // Three kinds extend or keep the full SELECT. The last replaces it with a shorter one, as both
    // bundle names are already known from the arguments.
    std::string sql = kSelectAll;
    if (kind == Read::Bundle)
        sql += " WHERE BundleIdentifier = ?";
    else if (kind == Read::BundleOrOnBehalf)
        sql += " WHERE BundleIdentifier = ? OR OnBehalfBundleIdentifier = ?";
    else if (kind == Read::BundleAndOnBehalf)
        sql = "SELECT Identifier, ProximityUUID, Major, Minor, DefinitionMask, Options FROM BeaconFences "
              "WHERE BundleIdentifier = ? AND OnBehalfBundleIdentifier = ?";
    auto statement = fDb->createStatement(sql.c_str());
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    const bool bound = all                              ? s != nullptr
                       : kind == Read::Bundle           ? bindTexts(s, {&bundleId})
                       : kind == Read::BundleOrOnBehalf ? bindTexts(s, {&bundleId, &bundleId})
                                                        : bindTexts(s, {&bundleId, &onBehalfBundleId});
    if (!bound) {
        // The read of every row binds nothing: a statement that cannot be prepared fails its first step.
        if (all)
            QJ_BEACON_FAULT("Unable to get fences from the database");
        else
            QJ_BEACON_FAULT("Unable to bind SQL for retrieving fences for bundle,%{private}s", bundleId.c_str());
        resetIf(s);
        return false;
    }
    // The first step is taken outside the loop to tell a read that never began from one that broke
    // off later. Done at once means no rows match, which is a success with an empty list.
    int rc = fDb->step(s);
    if (rc != QJSqliteDatabase::kResultRow && rc != QJSqliteDatabase::kResultDone) {
        if (all)
            QJ_BEACON_FAULT("Unable to get fences from the database");
        else
            QJ_BEACON_FAULT("Unable to get fences from database for bundle,%{private}s", bundleId.c_str());
        sqlite3_reset(s);
        return false;
    }
    for (; rc == QJSqliteDatabase::kResultRow; rc = fDb->step(s)) {
        MonitoredRegion region;
        // The branches mirror the two SELECT layouts: six columns with the identity starting at 1,
        // or eight with it starting at 2 and the on-behalf bundle at 7.
        if (kind == Read::BundleAndOnBehalf) {
            region.bundleIdentifier = bundleId;
            region.onBehalfBundleIdentifier = onBehalfBundleId;
            region.identifier = beaconColumnText(s, 0);
            identityFromRow(s, 1, region);
        } else {
            region.bundleIdentifier = beaconColumnText(s, 0);
            region.identifier = beaconColumnText(s, 1);
            identityFromRow(s, 2, region);
            region.onBehalfBundleIdentifier = beaconColumnText(s, 7);
        }
        out.push_back(std::move(region));
    }
    // Reset runs before the result is judged so that both outcomes pass through it; rc already
    // holds the last step's code.
    sqlite3_reset(s);
    if (rc == QJSqliteDatabase::kResultDone)
        return true;
    if (all)
        QJ_BEACON_FAULT("An error was encountered when retrieving fences from the database");
    else
        QJ_BEACON_FAULT(
            "An error was encountered when retrieving fences from the database for bundle,%{private}s",
            bundleId.c_str());
    return false;
}

bool QJBeaconFenceDatabase::getFenceForBundleAndOnBehalf(const std::string& bundleId,
                                                         const std::string& identifier,
                                                         const std::string& onBehalfBundleId,
                                                         MonitoredRegion& out) {
    QJ_BEACON_DEBUG("Lum: Retrieving fence,%{private}s/%{private}s", bundleId.c_str(), identifier.c_str());
    auto statement = fDb->createStatement(
        "SELECT ProximityUUID, Major, Minor, DefinitionMask, Options FROM BeaconFences WHERE "
        "BundleIdentifier = ? AND Identifier = ? AND OnBehalfBundleIdentifier = ?");
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    if (!bindTexts(s, {&bundleId, &identifier, &onBehalfBundleId})) {
        QJ_BEACON_FAULT("Unable to bind SQL for retrieving fence,[%{private}s]/%{private}s/%{private}s",
                        onBehalfBundleId.c_str(), bundleId.c_str(), identifier.c_str());
        resetIf(s);
        return false;
    }
    // One step is enough, as only the first matching row is used. Done means the region is absent,
    // which returns false without a fault in the log.
    const int rc = fDb->step(s);
    if (rc == QJSqliteDatabase::kResultRow) {
        MonitoredRegion region;
        region.bundleIdentifier = bundleId;
        region.identifier = identifier;
        region.onBehalfBundleIdentifier = onBehalfBundleId;
        identityFromRow(s, 0, region);
        out = region;
    } else if (rc != QJSqliteDatabase::kResultDone) {
        QJ_BEACON_FAULT("Unable to get fence,[%{private}s]/%{private}s/%{private}s, from database",
                        onBehalfBundleId.c_str(), bundleId.c_str(), identifier.c_str());
    }
    // Must follow identityFromRow, since the row's columns cannot be read after a reset.
    sqlite3_reset(s);
    return rc == QJSqliteDatabase::kResultRow;
}

int QJBeaconFenceDatabase::fenceCountForBundle(const std::string& bundleId) {
    auto statement = fDb->createStatement("SELECT COUNT(*) FROM BeaconFences WHERE BundleIdentifier = ?");
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    int count = -1;
    // COUNT(*) yields one row even when nothing matches, so an unknown bundle gives 0, and a step
    // without a row is a failure that leaves -1.
    if (bindTexts(s, {&bundleId}) && fDb->step(s) == QJSqliteDatabase::kResultRow)
        count = sqlite3_column_int(s, 0);
    else
        QJ_BEACON_FAULT("Unable to get the fence count for bundle,%{private}s", bundleId.c_str());
    resetIf(s);
    return count;
}
