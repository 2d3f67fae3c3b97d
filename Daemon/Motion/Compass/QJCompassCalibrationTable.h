#pragma once
// The two tables of the compass bias database in the daemon's consolidated database: every stored
// calibration ("CompassCalibration", rows addressed by ROWID) and the clusters computed from them
// ("ClusterCompassCalibration"). Statements are prepared once by setup; each select keeps the rows it
// last read and reads again only after a write through its table. Used on the bias database's silo.
#include "Daemon/Core/Sqlite/QJSqliteStatement.h"
#include "Daemon/Motion/Compass/QJCompassDatabaseRecord.h"

#include <string>
#include <vector>

class QJSqliteDatabase;
class QJCompassBiasCluster;
struct sqlite3_stmt;

// The row readers: ROWID, Timestamp, the magnetic and bias columns, Level, Magnitude, Inclination and,
// for clusters, MagnitudeStd, InclinationStd and Count. Reals are read as doubles and kept as floats,
// except the time stamp.
void QJCompassReadCalibrationRow(sqlite3_stmt* statement, QJCompassDatabaseRecord& out);
void QJCompassReadClusterRow(sqlite3_stmt* statement, QJCompassClusterRecord& out);

template <class Row> struct QJCompassRowCache {
    std::vector<Row> rows;
    QJSqliteCachedStatement select;
    bool stale = true;
};

class QJCompassCalibrationTable {
public:
    static constexpr int kRecentByRowLimit = 100;
    static constexpr int kRecentByTimeLimit = 50;
    static constexpr int kWiderRecentByTimeLimit = 400;

    QJCompassCalibrationTable(QJSqliteDatabase& database, std::string tableName);

    // Creates the table when needed (one made on another device is dropped and made again when
    // specificToSerialNumber) and prepares the statements.
    void setup(bool specificToSerialNumber);
    void insertEntry(float fieldX, float fieldY, float fieldZ, int32_t level, double time, float biasX,
                     float biasY, float biasZ, float magnitude, float inclination);
    // Deletes the entries whose time stamp is maximumAge seconds or more in the past.
    void clearBias(double maximumAge);
    // The entry's time stamp becomes now.
    void updateTimestamp(int64_t rowid);

    // Newest 100 by ROWID, newest 50 and newest 400 by time stamp.
    const std::vector<QJCompassDatabaseRecord>& recentByRow();
    const std::vector<QJCompassDatabaseRecord>& recentByTime();
    const std::vector<QJCompassDatabaseRecord>& widerRecentByTime();

    const std::string& tableName() const { return fTableName; }

private:
    void markStale();

    QJCompassRowCache<QJCompassDatabaseRecord> fRecentByRow;
    QJCompassRowCache<QJCompassDatabaseRecord> fRecentByTime;
    QJCompassRowCache<QJCompassDatabaseRecord> fWiderRecentByTime;
    QJSqliteCachedStatement fDeleteOlderThan;
    QJSqliteCachedStatement fUpdateTimestamp;
    QJSqliteCachedStatement fInsert;
    QJSqliteDatabase* fDatabase;
    std::string fTableName;
};

class QJClusterCompassCalibrationTable {
public:
    static constexpr int kByCountLimit = 100;

    QJClusterCompassCalibrationTable(QJSqliteDatabase& database, std::string tableName);

    void setup(bool specificToSerialNumber);
    void insertCluster(const QJCompassBiasCluster& cluster);
    void deleteAll();
    // The 100 clusters with the most members, largest first.
    const std::vector<QJCompassClusterRecord>& byCount();

    const std::string& tableName() const { return fTableName; }

private:
    QJCompassRowCache<QJCompassClusterRecord> fByCount;
    QJSqliteCachedStatement fInsert;
    QJSqliteCachedStatement fDeleteAll;
    QJSqliteDatabase* fDatabase;
    std::string fTableName;
};
