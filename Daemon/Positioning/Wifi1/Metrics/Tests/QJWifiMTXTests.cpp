// The Wi-Fi lookup metrics: counting per day, the 19-day window, the posted fortnight, protected data,
// and the daily timer on the virtual clock.
#include "Daemon/Positioning/Wifi1/Metrics/QJWifiMTX.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Metrics/MTXMetrics.pb.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

using namespace qjsqlitetest;

namespace {

struct Posted {
    uint32_t id;
    QJWifiMTXMetric message;
};

// The external moves into the database under test, so what a test changes or inspects lives here
// instead: the day, the lock and the posted messages stay reachable after construction.
struct FakeState {
    int32_t today = 200;
    bool locked = false;
    std::vector<Posted> posted;
};

// Holds only a reference, so the FakeState must outlive the database that owns this object.
// Changes to today or locked take effect at the next call, without rebuilding the database.
class FakeExternal : public QJWifiMTXDatabase::IExternal {
public:
    explicit FakeExternal(FakeState& state) : fState(state) {}
    bool isDataProtectionEnabled() override { return fState.locked; }
    int32_t currentDay() override { return fState.today; }
    void postMetric(uint32_t id, const QJWifiMTXMetric& message) override {
        fState.posted.push_back({id, message});
    }

private:
    FakeState& fState;
};

constexpr double kDay = 86400;

// The day-length setting belongs to the shared settings instance, so it is removed both before and
// after a test. Otherwise the 3600 set by one test would change the day numbers of the next.
class WifiMTXTest : public SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        QJDaemonSettings::instance()->remove("WifiMTXSecondsPerDay");
    }
    void TearDown() override {
        QJDaemonSettings::instance()->remove("WifiMTXSecondsPerDay");
        SqliteTest::TearDown();
    }
    QJWifiMTXDatabase make() { return QJWifiMTXDatabase(std::make_unique<FakeExternal>(fState)); }
    // A scan time inside day d.
    static double at(int32_t day) { return day * kDay + 100; }

    // The stored rows as (day, ScanSearchCount, APSearchCount, CacheAPHitCount, PXRAPHitCount).
    std::vector<std::array<int64_t, 5>> stored() {
        // Reads through a database object of its own, so the result shows what has reached the
        // table and not the counters still in memory.
        QJSqliteDatabase db(properties(QJSqliteDatabase::kSqlitePropertyProtectionClassB,
                                       QJSqliteDatabase::kSqlitePropertyPersistenceCache));
        std::vector<std::array<int64_t, 5>> rows;
        sqlite3_stmt* s = nullptr;
        // Preparing fails while the table does not exist, and that gives an empty result. An empty
        // result therefore means either no rows or no table yet.
        if (sqlite3_prepare_v2(db.getHandle(),
                               "SELECT Day, ScanSearchCount, APSearchCount, CacheAPHitCount, PXRAPHitCount "
                               "FROM WifiMTX ORDER BY Day",
                               -1, &s, nullptr) != SQLITE_OK)
            return rows;
        while (sqlite3_step(s) == SQLITE_ROW)
            rows.push_back({sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1),
                            sqlite3_column_int64(s, 2), sqlite3_column_int64(s, 3),
                            sqlite3_column_int64(s, 4)});
        sqlite3_finalize(s);
        return rows;
    }
    FakeState fState;
};

} // namespace

// Day 200 gets two scans, 5 + 3 = 8 searched access points and 2 + 0 = 2 cache hits. The PXR hits
// carry no scan time and land on the current day, also 200. The empty scan still makes a row for
// day 199, with one scan and zero access points.
TEST_F(WifiMTXTest, LookupsAreCountedForTheScansDayAndStored) {
    auto db = make();
    db.recordScanLookup(5, 2, 0, at(200));
    db.recordScanLookup(0, 0, 0, at(199));
    db.recordScanLookup(3, 0, 3, at(200));
    db.recordPxrHits(4);
    db.recordPxrHits(0);
    auto rows = stored();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::array<int64_t, 5>{199, 1, 0, 0, 0}));
    EXPECT_EQ(rows[1], (std::array<int64_t, 5>{200, 2, 8, 2, 4}));
    // Flushed counters are not added twice: today's row stays in memory at zero.
    ASSERT_EQ(db.pendingRows().size(), 1u);
    EXPECT_TRUE(db.pendingRows().at(200).isEmpty());
    EXPECT_TRUE(fState.posted.empty());
}

// The window includes both ends: with today at 200, day 181 (19 days old) is counted, while day
// 180 (20 days old) and the future days 201 and 230 are not.
TEST_F(WifiMTXTest, ScansOutsideTheWindowChangeNothingButStillSynchronise) {
    auto db = make();
    fState.locked = true;
    db.recordScanLookup(5, 1, 1, at(200));
    fState.locked = false;
    // None of these lookups may leave a row, yet each still reaches the synchronisation, which is
    // what carries the waiting row of day 200 into the table.
    for (int32_t day : {180, 201, 230})
        db.recordScanLookup(7, 7, 7, at(day));
    auto rows = stored();
    ASSERT_EQ(rows.size(), 1u); // the pending row of day 200 went in with the first later sync
    EXPECT_EQ(rows[0], (std::array<int64_t, 5>{200, 1, 5, 1, 0}));
    EXPECT_TRUE(fState.posted.empty());
    // The oldest day still counted; being older than 15 days it leaves at once in a posted fortnight.
    db.recordScanLookup(2, 0, 0, at(181));
    // The fortnight starting at 181 ends at 194, so the row of day 200 is neither posted nor
    // deleted.
    ASSERT_EQ(fState.posted.size(), 1u);
    ASSERT_EQ(fState.posted[0].message.days.size(), 1u);
    EXPECT_EQ(fState.posted[0].message.days[0].apSearchCount, 2);
    EXPECT_EQ(stored().size(), 1u);
}

// While locked, one row per day builds up, 190 to 200, and the second lookup of day 200 adds to
// its existing row. Day 190 is only 10 days old, so the later flush stores all eleven without
// posting. Afterwards only today's row is kept in memory.
TEST_F(WifiMTXTest, CountersWaitInMemoryWhileProtectedDataIsUnavailable) {
    auto db = make();
    fState.locked = true;
    for (int32_t day = 190; day <= 200; ++day)
        db.recordScanLookup(1, 1, 0, at(day));
    db.recordScanLookup(1, 1, 0, at(200));
    EXPECT_EQ(db.pendingRows().size(), 11u);
    fState.locked = false;
    db.syncNow();
    auto rows = stored();
    ASSERT_EQ(rows.size(), 11u);
    EXPECT_EQ(rows.front()[0], 190);
    EXPECT_EQ(rows.back(), (std::array<int64_t, 5>{200, 2, 2, 2, 0}));
    EXPECT_EQ(db.pendingRows().size(), 1u);
}

TEST_F(WifiMTXTest, AWriteFailingMidFlushAddsNothingTwice) {
    auto db = make();
    // CREATE TRIGGER needs an existing table, so one synchronisation has to run before the trigger
    // below can be installed.
    db.syncNow(); // creates the table
    fState.locked = true;
    for (int32_t day = 195; day <= 200; ++day)
        db.recordScanLookup(1, 1, 0, at(day));
    // The day flushed last fails, so every other row was written in the same transaction before it.
    int32_t failing = 0;
    // The order of an unordered_map is unspecified, so the last day is read from the map rather
    // than taken to be 200. No row may be added between this loop and the synchronisation, since a
    // rehash could change the order.
    for (const auto& [day, row] : db.pendingRows())
        failing = day;
    auto exec = [](const std::string& sql) {
        QJSqliteDatabase db(properties(QJSqliteDatabase::kSqlitePropertyProtectionClassB,
                                       QJSqliteDatabase::kSqlitePropertyPersistenceCache));
        return sqlite3_exec(db.getHandle(), sql.c_str(), nullptr, nullptr, nullptr);
    };
    // RAISE(ABORT) undoes only the failing UPDATE and leaves the transaction open with its earlier
    // changes. The empty table checked below thus depends on the database class rolling the whole
    // transaction back.
    ASSERT_EQ(exec("CREATE TRIGGER FailOneDay BEFORE UPDATE ON WifiMTX WHEN NEW.Day = " +
                   std::to_string(failing) + " BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              SQLITE_OK);
    fState.locked = false;
    db.syncNow();
    EXPECT_TRUE(stored().empty()) << "the rows written before the failure went back with the transaction";
    // All six rows must still be pending with their counts, not just the one that failed, because
    // the rollback took the others out of the table too.
    EXPECT_EQ(db.pendingRows().size(), 6u);
    ASSERT_EQ(exec("DROP TRIGGER FailOneDay"), SQLITE_OK);
    db.syncNow();
    auto rows = stored();
    ASSERT_EQ(rows.size(), 6u);
    for (const auto& row : rows)
        EXPECT_EQ(row[1], 1) << "day " << row[0] << " counted once";
}

// Indexes count from the oldest stored day, and the span is the last index plus one: days 100, 101
// and 105 give 0, 1, 5 and a span of 6. A fortnight starting at 100 ends at 113, so day 114 stays
// stored. With 101 as the oldest day and today at 115, the age is 14 and nothing leaves.
TEST_F(WifiMTXTest, AFortnightIsPostedOnceItsOldestDayIsFifteenDaysOld) {
    struct Case {
        std::vector<int32_t> days;
        int32_t today;
        std::vector<int32_t> indexes; // empty: nothing posted
        int32_t span;
        size_t left;
    };
    const Case cases[] = {
        {{100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113},
         115,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
         14,
         0},
        {{100, 101, 105}, 116, {0, 1, 5}, 6, 0},
        {{101, 110, 114, 115}, 115, {}, 0, 4},  // oldest at today - 14
        {{100, 113, 114}, 115, {0, 13}, 14, 1}, // day 114 waits for the next fortnight
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.today);
        // Fixture set-up is repeated by hand so that no case sees the rows of the one before.
        // Calling TearDown first keeps the calls paired with the framework's own SetUp before the
        // body and TearDown after it.
        TearDown();
        SetUp();
        fState = FakeState();
        auto db = make();
        for (int32_t day : c.days) {
            // Each day is recorded as if it were today. With today already at 115, the
            // synchronisation after the first lookup would find day 100 fifteen days old and post
            // it alone.
            fState.today = day;
            db.recordScanLookup(3, 1, 0, at(day));
        }
        fState.posted.clear();
        fState.today = c.today;
        db.syncNow();
        if (c.indexes.empty()) {
            EXPECT_TRUE(fState.posted.empty());
        } else {
            ASSERT_EQ(fState.posted.size(), 1u);
            // The literal equals 0xA0018. Writing it out means that a changed kMetricId fails here
            // instead of being followed silently.
            EXPECT_EQ(fState.posted[0].id, 655384u);
            const QJWifiMTXMetric& m = fState.posted[0].message;
            std::vector<int32_t> indexes;
            for (const auto& d : m.days) {
                indexes.push_back(d.dayIndex);
                EXPECT_EQ(d.apSearchCount, 3);
                EXPECT_EQ(d.cacheScanHitCount, 1);
                EXPECT_EQ(d.scanSearchCount, 1);
            }
            EXPECT_EQ(indexes, c.indexes);
            EXPECT_EQ(m.daySpan, c.span);
        }
        EXPECT_EQ(stored().size(), c.left);
    }
}

// The scan times are 10 seconds into hours 5000 and 4999. Divided by 86400 they would fall near
// day 208, far outside the window of today = 5000, so the two rows prove that the hour is used.
TEST_F(WifiMTXTest, ShorterDaysFollowTheSetting) {
    QJDaemonSettings::instance()->set("WifiMTXSecondsPerDay", int64_t(3600));
    auto db = make();
    EXPECT_EQ(db.secondsPerDay(), 3600u);
    fState.today = 5000;
    db.recordScanLookup(1, 0, 0, 5000 * 3600.0 + 10);
    db.recordScanLookup(1, 0, 0, 4999 * 3600.0 + 10);
    auto rows = stored();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], 4999);
    // dayNumber works from the day length passed to it, so the setting of 3600 still in force here
    // does not matter: 259205 / 86400 gives 3.
    EXPECT_EQ(QJWifiMTXDatabase::dayNumber(86400 * 3 + 5, 86400), 3);
}

namespace {

// The real external over the virtual clock: the day follows the clock.
class WifiMTXTimerTest : public WifiMTXTest {
protected:
    // Starts 10 seconds into day 1000. As a member it is constructed before SetUp runs, so the
    // database and timer of each test are created under the virtual clock.
    pvtest::VirtualClockScope fClock{1000 * kDay + 10};
};

} // namespace

TEST_F(WifiMTXTimerTest, TheDailyTimerPostsAFortnightWithoutScans) {
    std::vector<QJWifiMTXMetric> posted;
    // The base class would report the fixed day of FakeState. This one derives it from the virtual
    // clock, so advancing the clock also ages the stored rows.
    class ClockExternal : public FakeExternal {
    public:
        ClockExternal(FakeState& state) : FakeExternal(state) {}
        int32_t currentDay() override {
            return QJWifiMTXDatabase::dayNumber(PVAbsoluteTimeGetCurrent(), 86400);
        }
    };
    // Declared outside the inner block because the callback writes to it and the count is checked
    // again once the metrics object is gone.
    int firings = 0;
    {
        QJWifiMTX metrics(QJWifiMTXDatabase(std::make_unique<ClockExternal>(fState)), [&](QJWifiMTX& m) {
            ++firings;
            m.syncNow();
        });
        metrics.recordScanLookup(4, 2, 0, PVAbsoluteTimeGetCurrent()); // day 1000
        // The advances add up to 0.5, 1.05 and 15.05 days, giving 0, 1 and 15 firings. Only the
        // last stretch brings day 1000 to an age of 15 days, and no scan happens after the first,
        // so the post can come only from the timer.
        fClock.advance(kDay * 0.5);
        EXPECT_EQ(firings, 0);
        fClock.advance(kDay * 0.55);
        EXPECT_EQ(firings, 1);
        EXPECT_TRUE(fState.posted.empty());
        fClock.advance(kDay * 14);
        EXPECT_EQ(firings, 15);
        ASSERT_EQ(fState.posted.size(), 1u); // day 1015: day 1000 is 15 days old
        ASSERT_EQ(fState.posted[0].message.days.size(), 1u);
        EXPECT_EQ(fState.posted[0].message.days[0].cacheAPHitCount, 2);
        EXPECT_TRUE(stored().empty());
    }
    // Gone with its owner: no firing follows.
    fClock.advance(kDay * 3);
    pvtest::drain();
    EXPECT_EQ(firings, 15);
}

TEST_F(WifiMTXTimerTest, AnHourLongDayMakesTheTimerFireHourly) {
    QJDaemonSettings::instance()->set("WifiMTXSecondsPerDay", int64_t(3600));
    int firings = 0;
    QJWifiMTX metrics(QJWifiMTXDatabase(std::make_unique<FakeExternal>(fState)),
                      [&](QJWifiMTX&) { ++firings; });
    // The clock stands 3000, 3700 and 7300 seconds after the start at the three checks, that is
    // zero, one and two full periods of 3600.
    fClock.advance(3000);
    EXPECT_EQ(firings, 0);
    fClock.advance(700);
    EXPECT_EQ(firings, 1);
    fClock.advance(3600);
    EXPECT_EQ(firings, 2);
}

TEST_F(WifiMTXTimerTest, TheDaemonsExternalHandsTheFortnightToTheMetricsService) {
    mtx::testing::reset();
    QJWifiMTXDatabase db(std::make_unique<QJWifiMTXDatabase::External>(nullptr, 86400));
    const double now = PVAbsoluteTimeGetCurrent(); // day 1000
    // The younger day has to be recorded first. In the other order day 984, already 16 days old,
    // would be posted alone before day 986 was stored.
    db.recordScanLookup(0, 0, 0, now - 14 * kDay); // day 986: not old enough to go alone
    db.recordScanLookup(5, 2, 1, now - 16 * kDay); // day 984: the fortnight from it goes
    const auto sessions =
        mtx::testing::messagesFor<mtx::metrics::LocationWifiAPLocationProviderSession>(0xA0018);
    ASSERT_EQ(sessions.size(), 1u);
    const auto& session = sessions[0];
    // The fortnight runs from 984 to 997 and includes day 986 at index 2, so the span is 3
    // although only two days have rows.
    EXPECT_EQ(session.numdays(), 3);
    ASSERT_EQ(session.sessiondays_size(), 2);
    const auto& first = session.sessiondays(0);
    EXPECT_EQ(first.dayindex(), 0);
    EXPECT_EQ(first.scansearchcount(), 1);
    EXPECT_EQ(first.apsearchcount(), 5);
    EXPECT_EQ(first.emptyscancount(), 0);
    // One scan found access points in both the cache and the tiles: it counts once in each of
    // those scan counters but only once in the overall hit count.
    EXPECT_EQ(first.scanhitcount(), 1);
    EXPECT_EQ(first.cachescanhitcount(), 1);
    EXPECT_EQ(first.cacheaphitcount(), 2);
    EXPECT_EQ(first.tilescanhitcount(), 1);
    EXPECT_EQ(first.tileaphitcount(), 1);
    // Checks presence as well as value: a zero counter is written into the message, not left out.
    EXPECT_TRUE(first.has_pxrscanhitcount() && first.pxrscanhitcount() == 0);
    const auto& second = session.sessiondays(1);
    EXPECT_EQ(second.dayindex(), 2);
    EXPECT_EQ(second.emptyscancount(), 1);
    EXPECT_TRUE(stored().empty());
    mtx::testing::reset();
}
