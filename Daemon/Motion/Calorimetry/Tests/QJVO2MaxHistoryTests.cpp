// The VO2max histories: the input store's session reads and its buffer while locked, the inputs it
// refuses, the input query from an id and expiry; the estimates' expiry rule and records from the past.
#include "Daemon/Motion/Calorimetry/QJVO2MaxHistory.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <cfloat>

namespace {

std::array<uint8_t, 16> session(uint8_t tag) {
    std::array<uint8_t, 16> u{};
    u[0] = tag;
    u[9] = 0x5A;
    return u;
}

class VO2MaxHistory : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        fNow = PVAbsoluteTimeGetCurrent();
    }
    void TearDown() override {
        fStore.reset();
        fCache.reset();
        SqliteTest::TearDown();
    }
    void lock() {
        fStore.reset();
        fCache.reset();
        pvsim::KeyBag::setLockState(PVKeyBag::kLockStateLocked);
    }
    void open() {
        fCache = std::make_shared<QJVO2MaxInputCache>(false);
        fStore = std::make_unique<QJVO2MaxInputStore>(fCache);
    }
    VO2MaxInput input(uint8_t tag, double age, float mets, int32_t workoutType = 37) const {
        VO2MaxInput in;
        in.uuid = session(tag);
        in.startTime = fNow - age;
        in.mets = mets;
        in.hr = 120;
        in.gps = true;
        in.workoutType = workoutType;
        in.cadence = 2.5;
        return in;
    }
    static std::vector<float> mets(const std::vector<VO2MaxInput>& inputs) {
        std::vector<float> out;
        for (const auto& in : inputs)
            out.push_back(in.mets);
        return out;
    }

    pvtest::VirtualClockScope clock;
    double fNow = 0;
    std::shared_ptr<QJVO2MaxInputCache> fCache;
    std::unique_ptr<QJVO2MaxInputStore> fStore;
};

TEST_F(VO2MaxHistory, TheStoreReturnsTheSessionAtItsFirstWriteThenTheNewest) {
    open();
    EXPECT_EQ(mets(fStore->add(input(1, 30, 3))), std::vector<float>{3});
    EXPECT_EQ(mets(fStore->add(input(1, 20, 4))), std::vector<float>{4});
    EXPECT_EQ(mets(fStore->add(input(2, 10, 7))), std::vector<float>{7});
    // The first session comes back: read whole again.
    EXPECT_EQ(mets(fStore->add(input(1, 5, 5))), (std::vector<float>{3, 4, 5}));
    // A restart: a new store reads the session back from the table.
    fStore = std::make_unique<QJVO2MaxInputStore>(fCache);
    const auto back = fStore->add(input(1, 1, 6));
    EXPECT_EQ(mets(back), (std::vector<float>{3, 4, 5, 6}));
    EXPECT_EQ(back.back().uuid, session(1));
    EXPECT_TRUE(back.back().gps);
    EXPECT_EQ(back.back().cadence, 2.5);
    EXPECT_EQ(back.back().workoutType, 37);
}

TEST_F(VO2MaxHistory, InputsWithoutAWorkoutOrASessionAreNotStored) {
    open();
    VO2MaxInput noSession = input(1, 10, 3);
    noSession.uuid = {};
    for (const VO2MaxInput& in : {input(1, 10, 3, 0), input(1, 10, 3, 26), noSession})
        EXPECT_TRUE(fStore->add(in).empty());
    EXPECT_EQ(fStore->pendingCount(), 0u);
    std::vector<VO2MaxInput> all;
    fCache->getAllRecords(all);
    EXPECT_TRUE(all.empty());
}

TEST_F(VO2MaxHistory, WhileLockedTheNewest65WaitAndAreWrittenAtTheFirstAdd) {
    // A class-B file can be made while locked, so the file exists first and is then locked away.
    open();
    lock();
    open();
    for (int i = 0; i < 70; ++i)
        EXPECT_TRUE(fStore->add(input(1, 1000 - i, float(i))).empty());
    EXPECT_EQ(fStore->pendingCount(), 65u);
    std::vector<VO2MaxInput> out;
    EXPECT_EQ(fCache->queryVO2MaxInputSince({}, out), QJVO2MaxInputCache::kResultNotAvailable);
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvtest::drain();
    const auto result = fStore->add(input(1, 900, 70));
    ASSERT_EQ(result.size(), 65u) << "the oldest pending one gave way to the new one";
    EXPECT_EQ(result.front().mets, 6);
    EXPECT_EQ(result.back().mets, 70);
    EXPECT_EQ(fStore->pendingCount(), 0u);
}

// Once the session is loaded, inputs that waited while the clock could not be trusted are written with
// the next one and reach the estimator with it, each once.
TEST_F(VO2MaxHistory, InputsThatWaitedAfterTheSessionWasLoadedReachTheEstimatorWithTheNext) {
    open();
    EXPECT_EQ(mets(fStore->add(input(1, 30, 3))), std::vector<float>{3});
    clock.setAbsoluteTime(400000000.0);
    EXPECT_TRUE(fStore->add(input(1, 20, 4)).empty());
    EXPECT_TRUE(fStore->add(input(1, 15, 5)).empty());
    EXPECT_EQ(fStore->pendingCount(), 2u);
    clock.setAbsoluteTime(fNow + 1);
    EXPECT_EQ(mets(fStore->add(input(1, 10, 6))), (std::vector<float>{4, 5, 6}));
    EXPECT_EQ(mets(fStore->add(input(1, 5, 7))), std::vector<float>{7});
}

// An insert the table refuses leaves the newest row the one the estimator already has.
TEST_F(VO2MaxHistory, AnInputTheTableRefusesDoesNotHandBackThePreviousOneAgain) {
    open();
    EXPECT_EQ(mets(fStore->add(input(1, 30, 3))), std::vector<float>{3});
    {
        QJSqliteDatabase same(properties(QJSqliteDatabase::kSqlitePropertyProtectionClassB,
                                         QJSqliteDatabase::kSqlitePropertyPersistenceCache));
        ASSERT_TRUE(same.isOpen());
        ASSERT_TRUE(same.executeSql("CREATE TRIGGER refuse BEFORE INSERT ON VO2MaxInputHistory WHEN "
                                    "NEW.mets = 4 BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    EXPECT_TRUE(fStore->add(input(1, 20, 4)).empty());
    EXPECT_EQ(mets(fStore->add(input(1, 10, 5))), std::vector<float>{5});
}

int refuseCommit(void*) {
    return 1; // the COMMIT becomes a ROLLBACK
}

// A write whose commit fails stored nothing: its inputs wait for the next write like those of a table
// that cannot be written.
TEST_F(VO2MaxHistory, InputsWhoseCommitFailsWaitForTheNextWrite) {
    open();
    EXPECT_EQ(mets(fStore->add(input(1, 30, 3))), std::vector<float>{3});
    sqlite3_commit_hook(fCache->getDatabase()->getHandle(), refuseCommit, nullptr);
    EXPECT_TRUE(fStore->add(input(1, 20, 4)).empty());
    EXPECT_EQ(fStore->pendingCount(), 1u);
    sqlite3_commit_hook(fCache->getDatabase()->getHandle(), nullptr, nullptr);
    EXPECT_EQ(mets(fStore->add(input(1, 10, 5))), (std::vector<float>{4, 5}));
    std::vector<VO2MaxInput> all;
    fCache->getAllRecords(all);
    EXPECT_EQ(mets(all), (std::vector<float>{3, 4, 5}));
}

TEST_F(VO2MaxHistory, QueriesFromAnIdAndExpiry) {
    open();
    for (int i = 1; i <= 8; ++i)
        fStore->add(input(1, 604800 + 400 - 100 * i, float(i)));
    std::vector<VO2MaxInput> out;
    EXPECT_EQ(fCache->queryVO2MaxInputSince({}, out), QJVO2MaxInputCache::kResultDone);
    EXPECT_EQ(out.size(), 8u);
    out.clear();
    VO2MaxInput from;
    from.id = 5;
    EXPECT_EQ(fCache->queryVO2MaxInputSince(from, out), QJVO2MaxInputCache::kResultDone);
    EXPECT_EQ(mets(out), (std::vector<float>{5, 6, 7, 8}));
    from.id = int64_t(1) << 40;
    out.clear();
    EXPECT_EQ(fCache->queryVO2MaxInputSince(from, out), QJVO2MaxInputCache::kResultDone);
    EXPECT_TRUE(out.empty());
    // Rows 1 to 3 started more than seven days ago, row 4 exactly seven days ago.
    EXPECT_EQ(fStore->aggregateRecords(), 0);
    out.clear();
    fCache->getAllRecords(out);
    EXPECT_EQ(mets(out), (std::vector<float>{4, 5, 6, 7, 8}));
}

TEST_F(VO2MaxHistory, ATableOfTheFirstFormGainsTheLaterColumns) {
    open();
    {
        QJSqliteDatabase& db = *fCache->getDatabase();
        ASSERT_TRUE(db.executeSql("DROP TABLE VO2MaxInputHistory"));
        ASSERT_TRUE(db.executeSql("CREATE TABLE VO2MaxInputHistory (id INTEGER PRIMARY KEY AUTOINCREMENT, uuid "
                                  "TEXT, startTime FLOAT, mets FLOAT, metSource INTEGER, hr FLOAT, hrConfidence "
                                  "FLOAT, gradeType INTEGER, grade FLOAT, gps INTEGER, strideCal INTEGER)"));
        const std::string insert = "INSERT INTO VO2MaxInputHistory (uuid, startTime, mets, metSource, hr, "
                                   "hrConfidence, gradeType, grade, gps, strideCal) VALUES ('" +
                                   QJActivityDB::uuidText(session(1)) + "', " + std::to_string(fNow - 20) +
                                   ", 3, 0, 110, 1, 0, 0.01, 1, 0)";
        ASSERT_TRUE(db.executeSql(insert.c_str()));
    }
    fStore.reset();
    fCache.reset();
    open();
    const auto back = fStore->add(input(1, 10, 4));
    ASSERT_EQ(mets(back), (std::vector<float>{3, 4})) << "the old row and the new one, of one session";
    EXPECT_EQ(back[0].workoutType, 0) << "the added columns are filled with 0";
    EXPECT_EQ(back[0].cadence, 0);
    EXPECT_TRUE(back[0].gps);
    EXPECT_EQ(back[0].hr, 110);
    EXPECT_EQ(back[1].workoutType, 37);
    EXPECT_EQ(back[1].cadence, 2.5);
}

TEST_F(VO2MaxHistory, EstimatesExpireByTheYearRuleOnly) {
    QJVO2MaxOutputRecorderDb history(false);
    VO2MaxOutput r;
    r.sessionId = session(3);
    r.estimatedVo2Max = 41;
    r.filteredVo2Max = 40;
    r.workoutType = 37;
    r.startTime = fNow - 400 * 86400.0;
    history.addSuspectRecord(r);
    r.startTime = fNow - 100;
    r.estimatedVo2Max = 43;
    history.addSuspectRecord(r);
    EXPECT_EQ(history.aggregateRecords({{31536000, 60}}), -1);
    std::vector<VO2MaxOutput> all;
    history.getAllRecords(all);
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(history.aggregateRecords({{31536000, DBL_MAX}}), 1);
    history.getAllRecords(all);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].estimatedVo2Max, 43);
    EXPECT_EQ(all[0].filteredVo2Max, 40);
    EXPECT_EQ(all[0].sessionId, session(3));
    EXPECT_EQ(all[0].dbUuid,
              QJActivityDB::parseUuidText(history.getDatabase()->getUUID().value_or("")).value());
}

TEST_F(VO2MaxHistory, EstimatesFromThePastReplaceOrShiftTheNewer) {
    QJVO2MaxOutputRecorderDb history(false);
    auto add = [&](double age, double value) {
        VO2MaxOutput r;
        r.startTime = fNow - age;
        r.estimatedVo2Max = value;
        history.addSuspectRecord(r);
    };
    auto rows = [&] {
        std::vector<std::pair<double, double>> out;
        std::vector<VO2MaxOutput> all;
        history.getAllRecords(all);
        for (const auto& r : all)
            out.push_back({fNow - r.startTime, r.estimatedVo2Max});
        return out;
    };
    add(1000, 40);
    add(900, 41);
    add(905, 42); // 5 s before the newest: the newer rows go
    EXPECT_EQ(rows(), (std::vector<std::pair<double, double>>{{1000, 40}, {905, 42}}));
    add(2000, 43); // further back: the rows move so the newest lies 30 s before it
    const auto shifted = rows();
    ASSERT_EQ(shifted.size(), 3u);
    EXPECT_NEAR(shifted[1].first, 2030, 1e-6);
    EXPECT_EQ(shifted[2], (std::pair<double, double>{2000, 43}));
}

// The purge runs on the calorimetry silo while the unlock handler may replace and fill the database on
// the key-bag queue under the recorder's lock: the purge holds that lock for its whole statement run.
TEST_F(VO2MaxHistory, ThePurgeOfEstimatesRunsUnderTheRecordersLock) {
    struct Watched : QJVO2MaxOutputRecorderDb {
        using QJVO2MaxOutputRecorderDb::QJVO2MaxOutputRecorderDb;
        int32_t getNumberOfRecords() override {
            counted.push_back(fMutex.__assertOwned());
            return QJVO2MaxOutputRecorderDb::getNumberOfRecords();
        }
        std::vector<bool> counted;
    } history(false);
    VO2MaxOutput r;
    r.startTime = fNow - 100;
    history.addSuspectRecord(r);
    EXPECT_EQ(history.aggregateRecords({{31536000, DBL_MAX}}), 1);
    EXPECT_EQ(history.counted, std::vector<bool>{true});
}

TEST_F(VO2MaxHistory, WhileLockedTheEstimatesLeaveTheCallersListAlone) {
    std::make_unique<QJVO2MaxOutputRecorderDb>(false).reset();
    lock();
    QJVO2MaxOutputRecorderDb history(false);
    std::vector<VO2MaxOutput> all(1);
    history.getAllRecords(all);
    EXPECT_EQ(all.size(), 1u);
}

} // namespace
