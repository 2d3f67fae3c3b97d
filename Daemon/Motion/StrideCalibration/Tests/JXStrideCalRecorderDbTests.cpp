// The stride-calibration history: the older layouts' columns, every record stored, entries from the past,
// the handler, the speed-bin query and its data items.
#include "Daemon/Motion/StrideCalibration/JXStrideCalRecorderDb.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJSilo.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

// Runs the stride-calibration recorder against a real SQLite database and checks what its table
// holds, what its handler is told and what its queries answer. Record times are offsets from a
// moment taken once in the set-up, so expected rows read as seconds before now. Two tests open a
// second connection with the same properties to reach the recorder's table from outside, to lay
// out an old table or to make an insert fail. The handler runs on a silo, so the tests drain
// before they look at what it recorded, and take it off again before the locals it writes to are
// gone.
class StrideCalHistory : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        fNow = PVAbsoluteTimeGetCurrent();
    }
    void TearDown() override {
        // The recorder keeps its database open, and as a member it would be destroyed only after
        // TearDown, so it is closed by hand before the base class cleans up.
        fHistory.reset();
        SqliteTest::TearDown();
    }
    // The record id 77 and the timestamp 5 are marks: the handler should pass the id on as given,
    // while the timestamp should come back from the table as 0.
    QJStrideCalEntry entry(double t, double speed, int32_t steps = 100) const {
        QJStrideCalEntry e;
        e.startTime = fNow + t;
        e.endTime = e.startTime + 60;
        e.speed = speed;
        e.steps = steps;
        e.kvalue = 1.1;
        e.recordId = 77;
        e.timestamp = 5;
        return e;
    }
    std::vector<std::pair<double, int32_t>> rows() {
        std::vector<QJStrideCalEntry> all;
        fHistory->getAllRecords(all);
        std::vector<std::pair<double, int32_t>> out;
        // Rounded to hundredths, because differences of times this large carry a small rounding
        // error and the rows are compared exactly.
        for (const auto& e : all)
            out.push_back({std::round((e.startTime - fNow) * 100) / 100, e.steps});
        return out;
    }
    // Replaces the table with one of an older layout holding a single row. The connection is
    // local, so it is closed again before the recorder opens the database and meets the old table.
    void makeOldTable(const char* columns, const char* insert) {
        QJSqliteDatabase::SqliteProperties p;
        p.protection = QJSqliteDatabase::kSqlitePropertyProtectionClassC;
        p.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
        QJSqliteDatabase db(p);
        ASSERT_TRUE(db.isOpen());
        db.executeSql("DROP TABLE IF EXISTS StrideCalHistory");
        db.executeSql((std::string("CREATE TABLE StrideCalHistory (") + columns + ")").c_str());
        db.executeSql(insert);
    }

    pvtest::VirtualClockScope clock;
    std::unique_ptr<JXStrideCalRecorderDb> fHistory;
    double fNow = 0;
};

TEST_F(StrideCalHistory, OlderLayoutsGainTheirColumns) {
    struct Case {
        const char* name;
        const char* columns;
        const char* insert;
        double speed;
        int32_t gpsSource;
        int32_t steps;
    };
    const Case cases[] = {
        {"the first layout",
         "id INTEGER PRIMARY KEY, startTime FLOAT, pacebin INTEGER, kvalue FLOAT, kvalueTrack FLOAT, score "
         "FLOAT",
         "INSERT INTO StrideCalHistory (startTime, pacebin, kvalue, kvalueTrack, score) VALUES (800000000, "
         "3, 1.2, "
         "1.1, 0)",
         3.0, 1, 0},
        {"only the source missing",
         "id INTEGER PRIMARY KEY, startTime FLOAT, pacebin INTEGER, kvalue FLOAT, kvalueTrack FLOAT, score "
         "FLOAT, "
         "endTime FLOAT, distance FLOAT, steps INTEGER, session INTEGER, speed FLOAT, percentGrade FLOAT",
         "INSERT INTO StrideCalHistory (startTime, pacebin, kvalue, kvalueTrack, score, endTime, distance, "
         "steps, "
         "session, speed, percentGrade) VALUES (800000000, 0, 1.2, 1.1, 0, 1, 2, 42, 1, 1.5, 0)",
         1.5, 1, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder of the previous case is closed before the table under it is dropped.
        fHistory.reset();
        makeOldTable(c.columns, c.insert);
        fHistory = std::make_unique<JXStrideCalRecorderDb>(false);
        std::vector<QJStrideCalEntry> all;
        fHistory->getAllRecords(all);
        ASSERT_EQ(all.size(), 1u);
        // A layout without a speed column gets 3.0 here, for a row whose pace bin is 3; where the
        // column existed, its 1.5 is kept.
        EXPECT_DOUBLE_EQ(all[0].speed, c.speed);
        EXPECT_EQ(all[0].gpsSource, c.gpsSource);
        EXPECT_EQ(all[0].steps, c.steps);
        EXPECT_DOUBLE_EQ(all[0].percentGrade, 0);
        std::string version, serial;
        EXPECT_TRUE(fHistory->getDatabase()->getTableInfo("StrideCalHistory", version, serial));
    }
}

// The newest stored record decides. A record 5 s before it removes the rows that start later; one
// 65 s before it removes nothing and moves the rows back instead. The newest row, at -35, goes to
// -35 - 67.56 = -102.56, which is 2.56 s before the new record at -100, so the order of the table
// holds.
TEST_F(StrideCalHistory, EveryRecordIsStoredAndThePastRewritesTheHistory) {
    fHistory = std::make_unique<JXStrideCalRecorderDb>(false);
    std::vector<std::pair<int32_t, int32_t>> seen; // (record id as given, steps)
    fHistory->setFinishedInsertHandler(QJSilo::main(), [&](const QJStrideCalEntry& e) {
        seen.push_back({e.recordId, e.steps});
    });
    fHistory->addSuspectRecord(entry(-40, 1.0, 1));
    fHistory->addSuspectRecord(entry(-40, 1.0, 1)); // a repeat is stored again
    fHistory->addSuspectRecord(entry(-30, 1.0, 2));
    fHistory->addSuspectRecord(entry(-35, 1.0, 3)); // 5 s in the past: later rows go
    EXPECT_EQ(rows(), (std::vector<std::pair<double, int32_t>>{{-40, 1}, {-40, 1}, {-35, 3}}));
    fHistory->addSuspectRecord(entry(-100, 1.0, 4)); // 65 s in the past: everything moves by -67.56 s first
    EXPECT_EQ(rows(),
              (std::vector<std::pair<double, int32_t>>{{-107.56, 1}, {-107.56, 1}, {-102.56, 3}, {-100, 4}}));
    pvtest::drain();
    // Five calls for four rows: the record with 2 steps was reported when stored and removed
    // afterwards, and no call takes that back.
    EXPECT_EQ(seen, (std::vector<std::pair<int32_t, int32_t>>{{77, 1}, {77, 1}, {77, 2}, {77, 3}, {77, 4}}));
    EXPECT_EQ(fHistory->aggregateRecords({{604800, DBL_MAX}}), -1);
    EXPECT_EQ(fHistory->getNumberOfRecords(), 4);
    fHistory->setFinishedInsertHandler(nullptr, nullptr);
}

TEST_F(StrideCalHistory, SpeedBinQueryAnswersNewestFirstAsDataItems) {
    fHistory = std::make_unique<JXStrideCalRecorderDb>(false);
    for (auto [t, speed] : {std::pair{-50.0, 0.4}, {-40, 0.6}, {-30, 0.8}, {-20, 0.81}})
        fHistory->addSuspectRecord(entry(t, speed));
    const auto items = fHistory->getRecordsForRawSpeed(0.5); // the bin (0.4, 0.8]
    ASSERT_EQ(items.size(), 2u);
    // The timestamp starts at -1, so the 0 expected below has to come from the item.
    double speed = 0, start = 0, timestamp = -1;
    // Offsets follow from natural alignment: the start time at 8, the speed at 72 after the two
    // 4-byte counts at 64 and 68, the timestamp at 96.
    std::memcpy(&speed, items[0].data() + 72, 8);
    std::memcpy(&start, items[0].data() + 8, 8);
    std::memcpy(&timestamp, items[0].data() + 96, 8);
    EXPECT_DOUBLE_EQ(speed, 0.8);
    EXPECT_DOUBLE_EQ(start, fNow - 30);
    EXPECT_DOUBLE_EQ(timestamp, 0); // not stored
    // The holes after the three 4-byte fields that stand before an 8-byte one: the record id, the
    // pace bin and the source.
    for (size_t pad : {4, 5, 6, 7, 20, 21, 22, 23, 92, 93, 94, 95})
        EXPECT_EQ(items[0][pad], 0) << pad;
    EXPECT_TRUE(fHistory->getRecordsForRawSpeed(0).empty());  // in no bin
    EXPECT_TRUE(fHistory->getRecordsForRawSpeed(13).empty()); // above the last
    fHistory->deleteRecordsBefore(fNow - 35);
    EXPECT_EQ(fHistory->getNumberOfRecords(), 2);
    fHistory->deleteAllRecordsUL();
    EXPECT_EQ(fHistory->internalRecordCount(), 0);
}

// A row the database refuses is not stored: neither counted nor handed to the handler, whose owner would
// otherwise report (and log) a track the history does not hold.
TEST_F(StrideCalHistory, ARefusedInsertIsNeitherCountedNorReported) {
    fHistory = std::make_unique<JXStrideCalRecorderDb>(false);
    int handed = 0;
    fHistory->setFinishedInsertHandler(QJSilo::main(), [&](const QJStrideCalEntry&) { ++handed; });
    QJSqliteDatabase::SqliteProperties p;
    p.protection = QJSqliteDatabase::kSqlitePropertyProtectionClassC;
    p.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
    QJSqliteDatabase other(p);
    ASSERT_TRUE(other.isOpen());
    // The trigger needs an existing table, so the recorder is made first. ABORT undoes the one
    // insert and leaves the recorder's connection usable for the next.
    other.executeSql("CREATE TRIGGER refuseStride BEFORE INSERT ON StrideCalHistory "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    fHistory->addSuspectRecord(entry(-40, 1.0, 1));
    // Without the drain a call still waiting on the silo would be missed and the zero would prove
    // nothing.
    pvtest::drain();
    EXPECT_EQ(handed, 0);
    EXPECT_EQ(fHistory->internalRecordCount(), 0);
    EXPECT_EQ(fHistory->getNumberOfRecords(), 0);
    other.executeSql("DROP TRIGGER refuseStride");
    fHistory->addSuspectRecord(entry(-30, 1.0, 2));
    pvtest::drain();
    EXPECT_EQ(handed, 1);
    EXPECT_EQ(fHistory->internalRecordCount(), 1);
    fHistory->setFinishedInsertHandler(nullptr, nullptr);
}

// A handler without its silo (or the reverse) is our own broken invariant: the assertion names this
// recorder's source and operation, not the shared template's.
TEST_F(StrideCalHistory, AHandlerWithoutItsSiloEndsTheDaemonNamingTheRecorder) {
    // In this style the child process starts the test program afresh instead of going on from a
    // fork, which matters where other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fHistory = std::make_unique<JXStrideCalRecorderDb>(true);
    for (bool siloOnly : {true, false}) {
        SCOPED_TRACE(siloOnly);
        // Each death happens in a child process, so the loop goes on here and tries both halves of
        // the pair.
        EXPECT_DEATH(siloOnly ? fHistory->setFinishedInsertHandler(QJSilo::main(), nullptr)
                              : fHistory->setFinishedInsertHandler(nullptr, [](const QJStrideCalEntry&) {}),
                     "Daemon/Motion/StrideCalibration/JXStrideCalRecorderDb\\.cpp:[0-9]+: assertion failure in .*"
                     "JXStrideCalRecorderDb::setFinishedInsertHandler");
    }
}

} // namespace
