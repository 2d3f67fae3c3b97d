// The calorie history: running energy totals, records from the past, basal-energy gap filling, the range
// and incremental queries, expiry, the schema upgrade, the locked device and the stored-record handler.
#include "Daemon/Motion/Calorimetry/QJVerbenametryRecorderDb.h"

#include "Daemon/Core/Diagnostics/QJWriteStackshot.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Motion/Calorimetry/QJCalorimetryRestingMetabolicRate.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJSilo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <limits>
#include <ostream>

namespace {

// A stored row, times relative to the fixture's base time.
struct Row {
    // Seconds after fBase. rows() rounds it to hundredths, so the literals in the tests can be
    // compared exactly.
    double t;
    // The running total as stored, not the energy of the single record: adding 1000 and then 500
    // reads back as 1000 and 1500.
    int64_t verbenas;
    int64_t basal = 0;
    // Compares the times with plain ==, which holds only because both sides are hundredths, never
    // raw sums with fBase.
    bool operator==(const Row&) const = default;
};
// Lets a failed EXPECT_EQ on rows print the values instead of raw bytes.
std::ostream& operator<<(std::ostream& o, const Row& r) {
    return o << "{t " << r.t << " verbenas " << r.verbenas << " basal " << r.basal << "}";
}

// Shared by the whole process, so a test that reads it sets it to 0 first.
int gStackshots = 0;
int countStackshot(const char*, uint64_t) {
    ++gStackshots;
    return 1;
}

class VerbenaHistory : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        fHistory = std::make_unique<QJVerbenametryRecorderDb>(false);
        // A million seconds is about 11.5 days. The longest span added from here is 8 days (691200
        // s), so its records still lie in the past.
        fBase = PVAbsoluteTimeGetCurrent() - 1000000;
    }
    void TearDown() override {
        // The history goes before the base fixture is torn down, so that it does not outlive what
        // that fixture set up for it.
        fHistory.reset();
        SqliteTest::TearDown();
    }
    // startTime is absolute, t relative. The mets are finite, since a record with other values is
    // refused, and activity type 7 is looked for again in the handler test.
    QJVerbenaData record(double t, int64_t verbenas, int64_t basal = 0, double duration = 0) const {
        QJVerbenaData r;
        r.startTime = fBase + t;
        r.verbenas = verbenas;
        r.basalVerbenas = basal;
        r.duration = duration;
        r.mets = r.truthMets = 2.5;
        r.activityType = 7;
        return r;
    }
    void add(double t, int64_t verbenas, int64_t basal = 0, double duration = 0) {
        fHistory->addSuspectRecord(record(t, verbenas, basal, duration));
    }
    // Reads the whole table in the order getAllRecords gives. Rounding takes away the error from
    // adding and subtracting the large fBase, so 77.44 comes back as exactly 77.44.
    std::vector<Row> rows() {
        std::vector<QJVerbenaData> all;
        fHistory->getAllRecords(all);
        std::vector<Row> out;
        for (const auto& r : all)
            out.push_back({std::round((r.startTime - fBase) * 100) / 100, r.verbenas, r.basalVerbenas});
        return out;
    }
    // The basal energy of a span with the history's body metrics, as the history computes it.
    int64_t basalFor(double span) {
        // The order of the float operations matters: the result is cut to an integer, and another
        // order could differ by one from the stored total. With a rate of 1 and 70 kg, an hour
        // would give 70000.
        const QJBodyMetrics m = fHistory->bodyMetrics();
        const float rate = QJCalorimetryRestingMetabolicRate(m, 0);
        return int64_t(float(span) * (rate * m.weightKg) / 3600.0f * 1000.0f);
    }
    std::string identifier() { return fHistory->getDatabase()->getUUID().value_or(""); }

    // Declared before fHistory and therefore destroyed after it, so the clock is there for the
    // whole life of the history.
    pvtest::VirtualClockScope clock;
    std::unique_ptr<QJVerbenametryRecorderDb> fHistory;
    double fBase = 0;
};

// The recent past: the totals reach 1110 at 106, then the record at 101 adds 1 for 1111 and the
// rows at 103 and 106 go. The substantial past: 85 is 20 s before 105, and the shift of 22.56 s
// puts the newest row at 82.44, which is 2.56 s before the new one.
TEST_F(VerbenaHistory, RunningTotalsAndRecordsFromThePast) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, int64_t>> records; // relative start, energy; none spans a gap
        std::vector<Row> rows;
    } cases[] = {
        {"first keeps its own", {{100, 1000}}, {{100, 1000}}},
        {"500 after 1000", {{100, 1000}, {105, 500}}, {{100, 1000}, {105, 1500}}},
        {"same start", {{100, 1000}, {100, 20}}, {{100, 1000}, {100, 1020}}},
        // 5 s older than the newest: totals go on from the newest, and the rows after it go.
        {"recent past", {{100, 1000}, {103, 10}, {106, 100}, {101, 1}}, {{100, 1000}, {101, 1111}}},
        // 20 s older: every row moves back by 22.56 s first.
        {"substantial past", {{100, 1000}, {105, 10}, {85, 1}}, {{77.44, 1000}, {82.44, 1010}, {85, 1011}}},
    };
    for (const Case& c : cases) {
        // The totals continue from the newest row, so without an empty table a case would start
        // from the sum of the one before.
        fHistory->deleteAllRecordsUL();
        for (const auto& [t, verbenas] : c.records)
            add(t, verbenas, verbenas / 10);
        std::vector<Row> expected = c.rows;
        // Basal is cleared on both sides: this table checks only times and energy, and the basal
        // totals have their own check below.
        for (Row& r : expected)
            r.basal = 0;
        std::vector<Row> got = rows();
        for (Row& r : got)
            r.basal = 0;
        EXPECT_EQ(got, expected) << c.name;
    }
    // The basal totals run beside the energy totals.
    fHistory->deleteAllRecordsUL();
    add(100, 1000, 100);
    add(105, 500, 50);
    EXPECT_EQ(rows(), (std::vector<Row>{{100, 1000, 100}, {105, 1500, 150}}));
}

TEST_F(VerbenaHistory, GapsAreFilledWithBasalEnergy) {
    const int64_t hour = basalFor(3600);
    // Basal energy of zero is not stored, so with an hour worth 0 the rows expected below would
    // not exist.
    ASSERT_GT(hour, 0);
    // The newest row at 1000, a record at 4700 lasting 60 s: 1000 to 4640 in two basal records.
    add(1000, 10);
    // The record covers the 60 s before its time, so the gap ends at 4640. Its 3640 s split into
    // 3600 and 40, and each basal row carries the time at which its part ends.
    add(4700, 7, 0, 60);
    const int64_t rest = basalFor(40);
    EXPECT_EQ(rows(), (std::vector<Row>{{1000, 10, 0},
                                        {4600, 10 + hour, hour},
                                        {4640, 10 + hour + rest, hour + rest},
                                        {4700, 17 + hour + rest, hour + rest}}));
    // 10.24 s or less: no basal record; a little more: one.
    for (const auto& [span, count] : {std::pair{10.0, 2u}, std::pair{10.5, 3u}}) {
        fHistory->deleteAllRecordsUL();
        add(1000, 10);
        // The 2 s added to the time are taken off again by the duration, which leaves a gap of
        // exactly span: 1000 to 1010, then 1000 to 1010.5.
        add(1000 + span + 2, 1, 0, 2);
        EXPECT_EQ(rows().size(), count) << span;
    }
    // Eight days: only the last 604800 s, in 168 records of an hour.
    fHistory->deleteAllRecordsUL();
    add(0, 10);
    // The gap is 691200 s long and the last 604800 s of it begin at 86400. The first day gets no
    // basal energy.
    add(8 * 86400, 1);
    const std::vector<Row> all = rows();
    // The row at 0, the 168 basal rows and the new record.
    ASSERT_EQ(all.size(), 170u);
    EXPECT_EQ(all[1].t, 86400 + 3600);
    // The last basal row has the same time as the new record, whose duration is 0, so the index
    // and not the time tells them apart.
    EXPECT_EQ(all[168].t, 8 * 86400);
    EXPECT_EQ(all[168].basal, 168 * hour);
}

TEST_F(VerbenaHistory, BasalEnergyThatIsZeroOrOutOfRangeIsNotStored) {
    // An energy cut to zero, an infinite one, one that is not a number and one too large for
    // int64_t. Converting the last three to an integer is undefined in C++, so basalFor() is not
    // used here.
    for (float weight : {1e-9f, std::numeric_limits<float>::infinity(), std::nanf(""), 1e30f}) {
        fHistory->deleteAllRecordsUL();
        QJBodyMetrics m = QJVerbenametryRecorderDb::defaultBodyMetrics();
        m.weightKg = weight;
        fHistory->setBodyMetrics(m);
        add(1000, 10);
        // The 4000 s gap is long enough for basal rows. With none stored, the new record simply
        // continues the total: 10 + 5 = 15.
        add(5000, 5);
        EXPECT_EQ(rows(), (std::vector<Row>{{1000, 10}, {5000, 15}})) << weight;
    }
}

TEST_F(VerbenaHistory, RecordsWithMetsThatAreNotFiniteAreRefused) {
    add(100, 1000);
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        QJVerbenaData r = record(102, 5);
        r.mets = bad;
        fHistory->addSuspectRecord(r);
        // Built afresh, so that mets is finite again and truthMets alone is the reason for the
        // refusal.
        r = record(102, 5);
        r.truthMets = bad;
        fHistory->addSuspectRecord(r);
    }
    EXPECT_EQ(rows(), (std::vector<Row>{{100, 1000}}));
}

// The start belongs to the range and the end does not. An empty or reversed range is still a
// finished query with no records, not an error.
TEST_F(VerbenaHistory, RangeQueryIsHalfOpen) {
    for (double t : {100.0, 102.56, 105.12})
        add(t, 1);
    struct Case {
        double start, end;
        std::vector<double> times;
    } cases[] = {
        {100, 105.12, {100, 102.56}}, {102.56, 200, {102.56, 105.12}}, {105.12, 105.12, {}}, {200, 100, {}}};
    for (const Case& c : cases) {
        std::vector<QJVerbenaData> out;
        // The bounds are formed by the same addition as in record(), so a bound and a start time
        // at 105.12 are the same double and the edge is really tested.
        EXPECT_EQ(fHistory->queryVerbenaData(fBase + c.start, fBase + c.end, out),
                  QJVerbenametryRecorderDb::kResultDone);
        std::vector<double> times;
        for (const auto& r : out) {
            times.push_back(std::round((r.startTime - fBase) * 100) / 100);
            EXPECT_EQ(r.identifier, identifier());
        }
        EXPECT_EQ(times, c.times) << c.start << " " << c.end;
    }
}

// The answer begins with the client's own last record, so that its total can be seen to have
// grown. A reference from another database gives everything, and one ahead of the table gives just
// the newest row.
TEST_F(VerbenaHistory, IncrementalQueryFromTheClientsLastRecord) {
    for (int i = 0; i < 4; ++i)
        add(100 + 3 * i, 10);
    std::vector<QJVerbenaData> all;
    ASSERT_EQ(fHistory->queryVerbenaData(0, DBL_MAX, all), QJVerbenametryRecorderDb::kResultDone);
    ASSERT_EQ(all.size(), 4u);
    // The same UUID in other letters must still count as this database, otherwise the client would
    // get the whole history again.
    std::string upper = identifier();
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char ch) { return std::toupper(ch); });
    QJVerbenaData other = all[2];
    other.identifier = "00000000-0000-0000-0000-000000000000";
    // Same database, but an id that the table has not reached yet.
    QJVerbenaData ahead = all[3];
    ahead.recordId += 5;
    // The id exists, but the client claims 41 where the row holds 40.
    QJVerbenaData richer = all[3];
    richer.verbenas += 1;
    QJVerbenaData sameUpper = all[1];
    sameUpper.identifier = upper;
    struct Case {
        const char* name;
        QJVerbenaData since;
        std::vector<int64_t> totals;
    } cases[] = {
        {"as stored", all[1], {20, 30, 40}},
        {"identifier in upper case", sameUpper, {20, 30, 40}},
        {"no record yet", QJVerbenaData{}, {10, 20, 30, 40}},
        {"another database", other, {10, 20, 30, 40}},
        {"id ahead", ahead, {40}},
        {"energy ahead", richer, {40}},
    };
    // The counting hook is in place before the first query, so a snapshot in any case or repeat
    // would show up in gStackshots.
    QJSetCrashSupportForTesting(countStackshot, nullptr);
    gStackshots = 0;
    for (const Case& c : cases) {
        // The second round shows that a query leaves nothing behind that changes the next answer.
        for (int repeat = 0; repeat < 2; ++repeat) {
            std::vector<QJVerbenaData> out;
            EXPECT_EQ(fHistory->queryVerbenaDataSince(c.since, out), QJVerbenametryRecorderDb::kResultDone);
            std::vector<int64_t> totals;
            for (const auto& r : out) {
                totals.push_back(r.verbenas);
                EXPECT_EQ(r.identifier, identifier()) << c.name;
            }
            EXPECT_EQ(totals, c.totals) << c.name;
        }
    }
    // A client's reference ahead of the table is its own doing: no stack snapshot for it.
    EXPECT_EQ(gStackshots, 0);
    QJSetCrashSupportForTesting(nullptr, nullptr);
}

TEST_F(VerbenaHistory, ExpiryKeepsOneRecordWithTheTotalsAtTheBoundary) {
    EXPECT_EQ(fHistory->aggregateRecords({{0, 0}, {604800, 60}}), -1);
    const double now = PVAbsoluteTimeGetCurrent();
    fBase = now - 10 * 86400;
    add(0, 1000, 100);
    add(3, 500, 50);
    // With a finite second value in the last pair the call returns -1 and leaves both rows alone,
    // as it did above on the empty table.
    EXPECT_EQ(fHistory->aggregateRecords({{0, 0}, {604800, 60}}), -1);
    EXPECT_EQ(rows().size(), 2u);
    // The boundary is seven days before now, which is three days after fBase. The newest row is at
    // 3 s, so 259197 s of basal energy are added to both totals.
    const int64_t span = basalFor(3 * 86400 - 3);
    EXPECT_EQ(fHistory->aggregateRecords({{0, 0}, {604800, DBL_MAX}}), 1);
    EXPECT_EQ(rows(), (std::vector<Row>{{3 * 86400, 1500 + span, 150 + span}}));
    EXPECT_EQ(fHistory->getNumberOfRecords(), 1);
}

int refuseVerbenaCommit(void*) {
    return 1; // the COMMIT becomes a ROLLBACK
}

// An expiry whose commit fails stored nothing, the boundary record included: the handler hears of that
// record only from the expiry that stores it, and the count stays the table's.
TEST_F(VerbenaHistory, AnExpiryWhoseCommitFailsHandsNothingOver) {
    const double now = PVAbsoluteTimeGetCurrent();
    fBase = now - 10 * 86400;
    add(0, 1000, 100);
    std::vector<QJVerbenaData> seen;
    // Set after the record was added, so seen can only receive what the expiry stores.
    fHistory->setFinishedInsertHandler(QJSilo::main(), [&](const QJVerbenaData& r) { seen.push_back(r); });
    const int32_t before = fHistory->internalRecordCount();

    sqlite3_commit_hook(fHistory->getDatabase()->getHandle(), refuseVerbenaCommit, nullptr);
    EXPECT_EQ(fHistory->aggregateRecords({{0, 0}, {604800, DBL_MAX}}), -1);
    // Removed before the second expiry, which has to commit.
    sqlite3_commit_hook(fHistory->getDatabase()->getHandle(), nullptr, nullptr);
    // Runs whatever is queued on the main silo. Without it an unwanted call could still be waiting
    // and seen would be empty for the wrong reason.
    pvtest::drain();
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(rows(), (std::vector<Row>{{0, 1000, 100}}));
    EXPECT_EQ(fHistory->internalRecordCount(), before);

    EXPECT_EQ(fHistory->aggregateRecords({{0, 0}, {604800, DBL_MAX}}), 1);
    pvtest::drain();
    const std::vector<Row> stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].verbenas, stored[0].verbenas);
    std::vector<QJVerbenaData> all;
    fHistory->getAllRecords(all);
    EXPECT_EQ(seen[0].recordId, all[0].recordId);
    EXPECT_EQ(fHistory->internalRecordCount(), 1);
}

TEST_F(VerbenaHistory, AnOlderTableGainsItsLaterColumns) {
    // Closed first, so that the table can be replaced through another connection and the next
    // history meets it on opening.
    fHistory.reset();
    {
        QJSqliteDatabase::SqliteProperties p;
        p.protection = QJSqliteDatabase::kSqlitePropertyProtectionClassC;
        p.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
        QJSqliteDatabase db(p);
        ASSERT_TRUE(db.isOpen());
        db.executeSql("DROP TABLE IF EXISTS VerbenaHistory");
        // Neither AUTOINCREMENT nor the later columns. SQLite cannot add AUTOINCREMENT with ALTER
        // TABLE, so the table has to be rebuilt with its row kept.
        db.executeSql("CREATE TABLE VerbenaHistory (id INTEGER PRIMARY KEY, startTime FLOAT)");
        db.executeSql(
            ("INSERT INTO VerbenaHistory (startTime) VALUES (" + std::to_string(fBase + 100) + ")").c_str());
    }
    fHistory = std::make_unique<QJVerbenametryRecorderDb>(false);
    EXPECT_TRUE(fHistory->getDatabase()->tableHasAutoincrement("VerbenaHistory"));
    std::vector<QJVerbenaData> all;
    fHistory->getAllRecords(all);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].activityType, 0);
    EXPECT_EQ(all[0].mets, 0);
    EXPECT_EQ(all[0].verbenas, 0);
    // The old row counts as a total of 0, so the new one stores 0 + 7.
    add(102, 7);
    EXPECT_EQ(rows(), (std::vector<Row>{{100, 0}, {102, 7}}));
}

TEST_F(VerbenaHistory, LockedUntilTheFirstUnlockThenBuffered) {
    fHistory.reset();
    // Set before the history is created, so that it starts on a locked device.
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    fHistory = std::make_unique<QJVerbenametryRecorderDb>(false);
    add(100, 10);
    add(102, 5);
    std::vector<QJVerbenaData> out;
    EXPECT_EQ(fHistory->queryVerbenaDataSince({}, out), QJVerbenametryRecorderDb::kResultNotAvailable);
    EXPECT_EQ(fHistory->queryVerbenaData(0, DBL_MAX, out), QJVerbenametryRecorderDb::kResultNotAvailable);
    // -1 keeps "cannot be read" apart from an empty table, which would be 0.
    EXPECT_EQ(fHistory->getNumberOfRecords(), -1);
    EXPECT_EQ(fHistory->aggregateRecords({{604800, DBL_MAX}}), -1);
    EXPECT_EQ(fHistory->bufferedRecordCount(), 2u);
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvtest::drain();
    // The buffered records went in by the same rules as direct ones: in order and with running
    // totals.
    EXPECT_EQ(rows(), (std::vector<Row>{{100, 10}, {102, 15}}));
}

TEST_F(VerbenaHistory, FinishedInsertHandlerGetsTheStoredRecord) {
    std::vector<QJVerbenaData> seen;
    fHistory->setFinishedInsertHandler(QJSilo::main(), [&](const QJVerbenaData& r) { seen.push_back(r); });
    add(100, 10);
    QJVerbenaData r = record(102, 5);
    // A value of its own, to show that the handler's record carries the fields given to
    // addSuspectRecord as well as the new total and id.
    r.hrmin = 61;
    fHistory->addSuspectRecord(r);
    pvtest::drain();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].verbenas, 15);
    EXPECT_EQ(seen[1].hrmin, 61);
    EXPECT_EQ(seen[1].activityType, 7);
    EXPECT_GT(seen[1].recordId, seen[0].recordId);
    EXPECT_EQ(seen[1].identifier, identifier());
    // The fault line is this recorder's constant, public.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A silo without a handler is refused: the log line must come first and the assertion after
    // it, with any lines between.
    EXPECT_DEATH(qjsqlitetest::runCapturingLogUntilAssertion(
                     [&] { fHistory->setFinishedInsertHandler(QJSilo::main(), nullptr); }),
                 "captured: DB, Invalid update finished handlers\\.\n(.|\n)*assertion failure");
    // Both null is the accepted way to remove the handler, which refers to the local seen.
    fHistory->setFinishedInsertHandler(nullptr, nullptr);
}

TEST_F(VerbenaHistory, SevenDaysOfRecordsAreTheEstimate) {
    // One record per 2.56 s: 604800 / 2.56 = 236250.
    EXPECT_EQ(fHistory->estimateRecordsNeeded({{0, 0}, {604800, DBL_MAX}}), 236250);
}

} // namespace
