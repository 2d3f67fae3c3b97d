// The two tables of the compass bias database: row caches refreshed only after writes, the inclusive age
// bound, the row limits of each select, the serial-number scope and the column kinds of a cluster row.
#include "Daemon/Motion/Compass/QJCompassCalibrationTable.h"

#include "Daemon/Motion/Compass/QJCompassBiasClustering.h"
#include "Daemon/Motion/Compass/Tests/QJCompassDatabaseTestSupport.h"

#include <sqlite3.h>

#include <algorithm>
#include <numeric>
#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_compass_calibration_table_tests {

using namespace qjcompassdbtest;

namespace {

// Runs both tables of the bias database over one real SQLite database and reads them back through
// the cached selects they hand out. The fixture builds a calibration table and a cluster table on
// the same connection, and open() may be called again within a test to act as a restart. Writes
// normally go through the tables; where a test writes by plain SQL, it does so to get past the
// caches. Rows are told apart by their x bias, so the order of a select can be compared as a plain
// list of numbers.
class CalibrationTables : public CompassDatabaseTest {
protected:
    void SetUp() override {
        CompassDatabaseTest::SetUp();
        open();
    }
    void TearDown() override {
        // Both tables were built on *db, so they go before it, and the database goes before the
        // base fixture tears down what lies under it.
        calibrations.reset();
        clusters.reset();
        db.reset();
        CompassDatabaseTest::TearDown();
    }
    void open() {
        // The same order as in TearDown: when open() is called a second time, assigning db
        // destroys the old database, and no table may still refer to it then. References taken
        // from recentByRow() or byCount() do not outlive this call either.
        calibrations.reset();
        clusters.reset();
        db = std::make_unique<QJSqliteDatabase>(consolidated());
        ASSERT_TRUE(db->isOpen());
        calibrations = std::make_unique<QJCompassCalibrationTable>(*db, "CompassCalibration");
        clusters = std::make_unique<QJClusterCompassCalibrationTable>(*db, "ClusterCompassCalibration");
        calibrations->setup(true);
        clusters->setup(true);
    }
    // Everything but the bias, the time and the level is fixed, so a test that inserts several
    // rows can name each by its biasX.
    void insert(float biasX, double time, int32_t level = 3) {
        calibrations->insertEntry(1, 2, 3, level, time, biasX, 0, 0, 45, 60);
    }
    // Keeps the order of the rows, so one comparison checks both which rows are there and how they
    // are sorted.
    std::vector<float> biases(const std::vector<QJCompassDatabaseRecord>& rows) {
        std::vector<float> out;
        for (const auto& r : rows)
            out.push_back(r.biasX);
        return out;
    }

    std::unique_ptr<QJSqliteDatabase> db;
    std::unique_ptr<QJCompassCalibrationTable> calibrations;
    std::unique_ptr<QJClusterCompassCalibrationTable> clusters;
};

} // namespace

TEST_F(CalibrationTables, AWriteRefreshesTheCachesAndNothingElseDoes) {
    // The clock stands still between the two inserts, so both rows have the same time stamp and
    // only the row order puts 2 before 1.
    insert(1, clock.absoluteTime());
    insert(2, clock.absoluteTime());
    EXPECT_EQ(biases(calibrations->recentByRow()), (std::vector<float>{2, 1}));
    // A row that does not come through the table stays unseen until the next write.
    ASSERT_TRUE(db->executeSql("INSERT INTO CompassCalibration (Timestamp, BiasX, Level) VALUES (1, 9, 3)"));
    EXPECT_EQ(biases(calibrations->recentByRow()), (std::vector<float>{2, 1}));
    // The write makes the next read fetch the whole select again, which also brings in the 9
    // inserted by SQL. It stands second because it was inserted before this row, although its time
    // stamp of 1 is by far the oldest.
    insert(3, clock.absoluteTime());
    EXPECT_EQ(biases(calibrations->recentByRow()), (std::vector<float>{3, 9, 2, 1}));

    const auto first = calibrations->recentByRow().front();
    EXPECT_EQ(first.magneticFieldX, 1);
    EXPECT_EQ(first.magneticFieldZ, 3);
    EXPECT_EQ(first.level, 3);
    EXPECT_EQ(first.magnitude, 45);
    EXPECT_EQ(first.inclination, 60);
    EXPECT_EQ(first.timestamp, clock.absoluteTime());

    // Refreshing a row's time stamp moves it to the front by time.
    clock.advance(50);
    // The last row by row order is the first one inserted, with bias 1. Only its rowid is passed,
    // so the new stamp comes from the clock, now 50 s later than that of every other row.
    calibrations->updateTimestamp(calibrations->recentByRow().back().rowid);
    EXPECT_EQ(calibrations->recentByTime().front().biasX, 1);
    EXPECT_EQ(calibrations->recentByTime().front().timestamp, clock.absoluteTime());
}

TEST_F(CalibrationTables, EntriesExactly45DaysOldAreCleared) {
    const double now = clock.absoluteTime();
    // 45 days are 45 * 86400 = 3888000 s. The row of exactly that age goes, and the one a second
    // younger is the only one left.
    insert(1, now - 3888000);
    insert(2, now - 3887999);
    insert(3, now - 5000000);
    calibrations->clearBias(3888000);
    EXPECT_EQ(biases(calibrations->recentByRow()), (std::vector<float>{2}));
}

TEST_F(CalibrationTables, EachSelectKeepsItsNewestRows) {
    // 450 rows whose times are a shuffle of their row order.
    std::vector<int> times(450);
    std::iota(times.begin(), times.end(), 0);
    // The fixed seed repeats the same shuffle on each run. Time order and row order have to
    // differ, or a select sorted by the wrong column would still pass.
    std::shuffle(times.begin(), times.end(), std::mt19937(78));
    for (size_t row = 0; row < times.size(); ++row)
        calibrations->insertEntry(0, 0, 0, 3, 1000 + times[row], float(row), 0, 0, 45, 60);
    struct Case {
        const char* name;
        const std::vector<QJCompassDatabaseRecord>& rows;
        size_t limit;
        bool byTime;
    };
    for (const Case& c : {Case{"by row", calibrations->recentByRow(), 100, false},
                          Case{"by time", calibrations->recentByTime(), 50, true},
                          Case{"wider by time", calibrations->widerRecentByTime(), 400, true}}) {
        SCOPED_TRACE(c.name);
        // Fatal, because the loop below indexes up to the limit.
        ASSERT_EQ(c.rows.size(), c.limit);
        // Newest first in each case: by time the stamps run from 1449 down to 1400, in the wider
        // select down to 1050, and by row the biases run from 449 down to 350.
        for (size_t i = 0; i < c.limit; ++i) {
            if (c.byTime)
                EXPECT_EQ(c.rows[i].timestamp, 1000 + 449 - double(i));
            else
                EXPECT_EQ(c.rows[i].biasX, float(449 - i));
        }
    }
}

TEST_F(CalibrationTables, OnlyThe100LargestClustersAreSeen) {
    // A cluster is a shared list of records plus the indices of its members. Naming index 0 many
    // times gives a cluster of any wanted size without making different records.
    auto records = std::make_shared<std::vector<QJCompassDatabaseRecord>>(110, record(4, 3));
    for (int count : {5, 110, 1, 50, 7}) // among 105 clusters of other sizes
        clusters->insertCluster(QJCompassBiasCluster(records, std::vector<int>(size_t(count), 0)));
    for (int i = 0; i < 100; ++i)
        clusters->insertCluster(QJCompassBiasCluster(records, std::vector<int>(size_t(10 + i % 30), 0)));
    const auto& seen = clusters->byCount();
    ASSERT_EQ(seen.size(), 100u);
    EXPECT_EQ(seen.front().count, 110);
    // The strict comparison lets neighbours of equal size pass, which is needed because sizes 10
    // to 39 occur several times.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end(), [](auto& a, auto& b) { return a.count > b.count; }));
    // Of 105 clusters five drop out: those of 1, 5 and 7 members and two of the four with 10, so
    // the smallest one seen still has 10.
    EXPECT_GE(seen.back().count, 10);
    clusters->deleteAll();
    EXPECT_TRUE(clusters->byCount().empty());
}

TEST_F(CalibrationTables, AClusterRowKeepsItsTimeStampAsADouble) {
    auto records = std::make_shared<std::vector<QJCompassDatabaseRecord>>(
        std::vector<QJCompassDatabaseRecord>{record(1.1f, 3, 40.1f, 50.3f, 700000000.123456),
                                             record(1.3f, 4, 42.1f, 52.3f, 700000001.654321)});
    QJCompassBiasCluster cluster(records, {0, 1});
    // The row is compared with the means held in the cluster, so they have to be computed before
    // it is stored.
    cluster.computeStatistics();
    clusters->insertCluster(cluster);
    ASSERT_EQ(clusters->byCount().size(), 1u);
    const QJCompassClusterRecord row = clusters->byCount().front();
    // The newer of the two members' stamps. Near 700000000 neighbouring floats are 64 s apart, so
    // a stamp that passed through a float on its way would fail this exact comparison.
    EXPECT_EQ(row.timestamp, 700000001.654321);
    EXPECT_EQ(row.biasX, cluster.biasMean.x);
    // The statistics are narrowed to float before comparing, since the row gives them back with
    // that precision only.
    EXPECT_EQ(row.magnitude, float(cluster.magnitudeMean));
    EXPECT_EQ(row.inclination, float(cluster.inclinationMean));
    EXPECT_EQ(row.magnitudeStd, float(cluster.magnitudeStd));
    EXPECT_EQ(row.level, 4);
    EXPECT_EQ(row.count, 2);
}

TEST_F(CalibrationTables, TablesMadeOnAnotherDeviceAreMadeAgain) {
    insert(1, clock.absoluteTime());
    auto records = std::make_shared<std::vector<QJCompassDatabaseRecord>>(1, record(4, 3));
    clusters->insertCluster(QJCompassBiasCluster(records, {0}));
    open(); // same device: kept
    EXPECT_EQ(calibrations->recentByRow().size(), 1u);
    EXPECT_EQ(clusters->byCount().size(), 1u);
    // The new serial number counts from the next open(), which builds the database and both tables
    // afresh.
    serial = "SERIAL-2";
    open();
    EXPECT_TRUE(calibrations->recentByRow().empty());
    EXPECT_TRUE(clusters->byCount().empty());
    // An insert that can be read back shows that the tables were made again and not merely
    // dropped.
    insert(2, clock.absoluteTime());
    EXPECT_EQ(biases(calibrations->recentByRow()), (std::vector<float>{2}));
}

}  // namespace qj_compass_calibration_table_tests
