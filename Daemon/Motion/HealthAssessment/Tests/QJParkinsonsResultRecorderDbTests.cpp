// The movement-disorder result history: its range query's bounds, the seven-day expiry through the
// aggregator, float values surviving the round trip, one table when created twice, ids never reused
// (an older table moved over), the pending buffer while class B is locked, a count or expiry asked for
// while the unlock opens the database, and a refused insert.
#include "Daemon/Motion/HealthAssessment/QJParkinsonsResultRecorderDb.h"

#include "Daemon/Core/Sqlite/QJActivityAggregator.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sqlite3.h>
#include <thread>

namespace {

using Aggregator = QJActivityAggregator<ParkinsonsResult, QJActivityDB::ClassBDataProtectionPolicy>;

ParkinsonsResult minute(double start, float tremorAbsent = 1.0f) {
    ParkinsonsResult r;
    r.startTime = start;
    r.endTime = start + 60;
    r.percentTremorAbsent = tremorAbsent;
    r.percentNoObservation = 1.0f - tremorAbsent;
    return r;
}

class ParkinsonsHistory : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        // 10:00 on a day (a multiple of 60).
        clock.setAbsoluteTime(std::floor(PVAbsoluteTimeGetCurrent() / 86400.0) * 86400.0 + 36000.0);
    }
    void TearDown() override {
        pvtest::drain();
        SqliteTest::TearDown();
    }
    std::vector<double> range(QJParkinsonsResultRecorderDb& db, double from, double to) {
        std::vector<ParkinsonsResult> records;
        db.getEntriesByTimeRange(records, from, to);
        std::vector<double> out;
        for (const auto& r : records)
            out.push_back(r.startTime);
        return out;
    }

    pvtest::VirtualClockScope clock;
};

TEST_F(ParkinsonsHistory, KeptSevenDaysByTheAggregatorWithAStrictLowerBound) {
    auto db = std::make_shared<QJParkinsonsResultRecorderDb>(false);
    Aggregator aggregator(db);
    aggregator.setExpirationRule(604800);
    EXPECT_EQ(aggregator.estimateRecordsNeeded(), 10080);
    const double t0 = PVAbsoluteTimeGetCurrent();
    db->addSuspectRecord(minute(t0));
    db->addSuspectRecord(minute(t0 + 60));

    // The lower bound is exclusive, the upper inclusive.
    EXPECT_EQ(range(*db, t0, t0 + 60), (std::vector<double>{t0 + 60}));
    EXPECT_EQ(range(*db, t0 - 1, t0 + 59), (std::vector<double>{t0}));

    clock.advance(6 * 86400 + 23 * 3600);
    aggregator.aggregateRecords();
    EXPECT_EQ(range(*db, t0 - 1, t0 + 61), (std::vector<double>{t0, t0 + 60}));

    clock.advance(3600 + 30); // 7 days and 30 s after the first start
    EXPECT_EQ(aggregator.aggregateRecords(), 1);
    EXPECT_EQ(range(*db, t0 - 1, t0 + 61), (std::vector<double>{t0 + 60}));
}

// An expiry whose commit fails (a full disk, the transaction ended by SQLite itself) deleted nothing:
// the aggregator hears of a failure, not of a count the table does not hold, and the next expiry deletes.
TEST_F(ParkinsonsHistory, AnExpiryWhoseCommitFailsReportsAFailure) {
    auto db = std::make_shared<QJParkinsonsResultRecorderDb>(false);
    Aggregator aggregator(db);
    aggregator.setExpirationRule(604800);
    const double t0 = PVAbsoluteTimeGetCurrent();
    db->addSuspectRecord(minute(t0));
    db->addSuspectRecord(minute(t0 + 86400));
    clock.advance(7 * 86400 + 30);

    bool full = true;
    QJSqliteEnvironment environment = QJSqliteEnvironment::current();
    environment.commitFault = [&full](const std::string&) { return full ? SQLITE_FULL : 0; };
    QJSqliteEnvironment::set(environment);
    EXPECT_EQ(aggregator.aggregateRecords(), -1);
    EXPECT_EQ(db->getDatabase()->transactionCount(), 0);
    EXPECT_EQ(range(*db, t0 - 1, t0 + 86401), (std::vector<double>{t0, t0 + 86400}));

    full = false;
    EXPECT_EQ(aggregator.aggregateRecords(), 1);
    EXPECT_EQ(range(*db, t0 - 1, t0 + 86401), (std::vector<double>{t0 + 86400}));
    environment.commitFault = nullptr;
    QJSqliteEnvironment::set(environment);
}

TEST_F(ParkinsonsHistory, EveryFieldRoundTripsAndTheTableIsCreatedOnce) {
    ParkinsonsResult r = minute(PVAbsoluteTimeGetCurrent());
    r.percentNoObservation = 0.1f;
    r.percentDyskinesiaLikely = 1.0f / 3.0f;
    r.percentTremorAbsent = 0.123456789f;
    r.percentTremorSlight = 0.05f;
    r.percentTremorMild = 0.2f;
    r.percentTremorModerate = 1e-7f;
    r.percentTremorStrong = 0.7f / 19.0f;
    {
        QJParkinsonsResultRecorderDb db(false);
        db.addSuspectRecord(r);
    }
    QJParkinsonsResultRecorderDb db(false);
    EXPECT_EQ(qjsqlitetest::queryInt(*db.getDatabase(), "SELECT COUNT(*) FROM sqlite_master WHERE type = "
                                                        "'table' AND name = 'ParkinsonsResultPersistence'"),
              1);
    std::vector<ParkinsonsResult> all;
    db.getAllRecords(all);
    ASSERT_EQ(all.size(), 1u);
    const ParkinsonsResult& back = all[0];
    EXPECT_EQ(back.startTime, r.startTime);
    EXPECT_EQ(back.endTime, r.endTime);
    EXPECT_EQ(back.percentNoObservation, r.percentNoObservation);
    EXPECT_EQ(back.percentDyskinesiaLikely, r.percentDyskinesiaLikely);
    EXPECT_EQ(back.percentTremorAbsent, r.percentTremorAbsent);
    EXPECT_EQ(back.percentTremorSlight, r.percentTremorSlight);
    EXPECT_EQ(back.percentTremorMild, r.percentTremorMild);
    EXPECT_EQ(back.percentTremorModerate, r.percentTremorModerate);
    EXPECT_EQ(back.percentTremorStrong, r.percentTremorStrong);
    EXPECT_EQ(db.getNumberOfRecords(), 1);
}

// Ids only grow, also after the newest rows went; a table made before that (ids without
// AUTOINCREMENT) is moved over with its rows.
TEST_F(ParkinsonsHistory, IdsAreNeverReusedAndAnOlderTableIsMovedOver) {
    const double t0 = PVAbsoluteTimeGetCurrent();
    {
        QJParkinsonsResultRecorderDb created(false);
        QJSqliteDatabase& db = *created.getDatabase();
        ASSERT_TRUE(db.executeSql("DROP TABLE ParkinsonsResultPersistence"));
        ASSERT_TRUE(
            db.executeSql("CREATE TABLE ParkinsonsResultPersistence (id INTEGER PRIMARY KEY, startTime "
                          "FLOAT, endTime FLOAT, percentNoObservation FLOAT, percentDyskinesiaLikely FLOAT, "
                          "percentTremorAbsent FLOAT, percentTremorSlight FLOAT, percentTremorMild FLOAT, "
                          "percentTremorModerate FLOAT, percentTremorStrong FLOAT)"));
        created.addSuspectRecord(minute(t0));
    }
    QJParkinsonsResultRecorderDb db(false);
    QJSqliteDatabase& sql = *db.getDatabase();
    EXPECT_TRUE(sql.tableHasAutoincrement("ParkinsonsResultPersistence"));
    db.addSuspectRecord(minute(t0 + 60));
    db.addSuspectRecord(minute(t0 + 120));
    EXPECT_EQ(range(db, t0 - 1, t0 + 121), (std::vector<double>{t0, t0 + 60, t0 + 120}));
    ASSERT_TRUE(sql.executeSql(
        ("DELETE FROM ParkinsonsResultPersistence WHERE startTime > " + std::to_string(t0 + 30)).c_str()));
    db.addSuspectRecord(minute(t0 + 180));
    EXPECT_EQ(qjsqlitetest::queryInt(sql, "SELECT MAX(id) FROM ParkinsonsResultPersistence"), 4);
    EXPECT_EQ(db.getNumberOfRecords(), 2);
}

TEST_F(ParkinsonsHistory, ResultsWaitInThePendingBufferWhileLocked) {
    // Class B, like class A, is read only while unlocked: the file exists from an earlier run.
    { QJParkinsonsResultRecorderDb created(false); }
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateLocked);
    QJParkinsonsResultRecorderDb db(false);
    EXPECT_FALSE(db.isDatabaseAccessible());
    const double t0 = PVAbsoluteTimeGetCurrent();
    db.addSuspectRecord(minute(t0));
    db.addSuspectRecord(minute(t0 + 60, 0.5f));
    EXPECT_EQ(db.bufferedRecordCount(), 2u);

    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvtest::drain();
    EXPECT_EQ(db.bufferedRecordCount(), 0u);
    std::vector<ParkinsonsResult> all;
    db.getAllRecords(all);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].startTime, t0 + 60);
    EXPECT_EQ(all[1].percentTremorAbsent, 0.5f);
}

// The unlock, on the key-bag queue, opens the database and stores the buffered results under the
// recorder's lock. A count or an expiry the owner's silo asks for meanwhile waits for it; run against the
// database the unlock had just opened, before the buffer was stored, they answered 0 with three results
// on their way in. The unlock is held right after the database was opened, and let go once the owner's
// call has finished or is about to wait for the lock.
namespace unlockpause {
std::mutex gMutex;
std::condition_variable gChanged;
bool gArmed = false, gOpened = false, gRelease = false, gCallerWaits = false, gCallerDone = false;
// On the owner's thread: whether the call under test has begun, and whether it has reached the history.
thread_local bool tCalling = false, tInside = false;

// The mutexes' clock, read before every lock: on the owner's thread, a lock taken before the call reached
// the history is the call waiting for the recorder's lock.
uint64_t noticeWaits() {
    if (tCalling && !tInside) {
        std::lock_guard<std::mutex> hold(gMutex);
        gCallerWaits = true;
        gChanged.notify_all();
    }
    return 0;
}

struct History : QJParkinsonsResultRecorderDb {
    using QJParkinsonsResultRecorderDb::QJParkinsonsResultRecorderDb;
    std::string getTableName() override {
        tInside = true;
        return QJParkinsonsResultRecorderDb::getTableName();
    }
    void prepareSQLStatements() override {
        QJParkinsonsResultRecorderDb::prepareSQLStatements();
        std::unique_lock<std::mutex> hold(gMutex);
        if (!gArmed)
            return;
        gArmed = false;
        gOpened = true;
        gChanged.notify_all();
        gChanged.wait(hold, [] { return gRelease; });
    }
};
} // namespace unlockpause

TEST_F(ParkinsonsHistory, ACountOrExpiryDuringTheUnlockWaitsForTheBufferedResults) {
    using namespace unlockpause;
    { QJParkinsonsResultRecorderDb created(false); }
    const std::pair<const char*, std::function<long(History&, Aggregator&)>> cases[] = {
        {"count", [](History& db, Aggregator&) { return long(db.getNumberOfRecords()); }},
        {"expiry", [](History&, Aggregator& aggregator) { return aggregator.aggregateRecords(); }},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.first);
        const auto& operation = entry.second;
        pvsim::KeyBag::setLockState(PVKeyBag::kLockStateLocked);
        auto db = std::make_shared<History>(false);
        Aggregator aggregator(db);
        aggregator.setExpirationRule(604800);
        const double t0 = PVAbsoluteTimeGetCurrent();
        for (int i = 0; i < 3; ++i)
            db->addSuspectRecord(minute(t0 + 60 * i));
        {
            std::lock_guard<std::mutex> hold(gMutex);
            gArmed = true;
            gOpened = gRelease = gCallerWaits = gCallerDone = false;
        }
        pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
        {
            std::unique_lock<std::mutex> hold(gMutex);
            gChanged.wait(hold, [] { return gOpened; });
        }

        BasicMutex::setLockTimeDebugging(true);
        BasicMutex::setTickSourceForTesting(noticeWaits);
        long result = -2;
        std::thread owner([&] {
            tCalling = true;
            result = operation(*db, aggregator);
            tCalling = false;
            std::lock_guard<std::mutex> hold(gMutex);
            gCallerDone = true;
            gChanged.notify_all();
        });
        {
            std::unique_lock<std::mutex> hold(gMutex);
            gChanged.wait(hold, [] { return gCallerWaits || gCallerDone; });
            gRelease = true;
            gChanged.notify_all();
        }
        owner.join();
        pvtest::drain();
        BasicMutex::setTickSourceForTesting(nullptr);
        BasicMutex::setLockTimeDebugging(false);

        EXPECT_EQ(result, 3);
        EXPECT_EQ(db->bufferedRecordCount(), 0u);
        EXPECT_EQ(db->getNumberOfRecords(), 3);
        db->getDatabase()->executeSql("DELETE FROM ParkinsonsResultPersistence");
    }
}

// A refused insert is named in the legacy log as well, at its error level.
TEST_F(ParkinsonsHistory, ARefusedInsertReachesTheLegacyLog) {
    QJParkinsonsResultRecorderDb db(false);
    ASSERT_EQ(sqlite3_exec(db.getDatabase()->getHandle(),
                           "CREATE TRIGGER refuse BEFORE INSERT ON ParkinsonsResultPersistence "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    QJLegacyLineCapture legacy;
    db.addSuspectRecord(minute(PVAbsoluteTimeGetCurrent()));
    EXPECT_EQ(legacy.levelOf("Unable to insert record!, startTime, "), 0);
}

} // namespace
