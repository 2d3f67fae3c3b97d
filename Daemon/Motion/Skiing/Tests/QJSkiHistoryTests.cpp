// The ski history and the ski data store: the catch-up query's cases, the newest entries in order, the
// stamped copy to the insert handler, running totals across sessions, and entries that wait for the
// first unlock (written then, and only then counted as the latest entry).
#include "Daemon/Motion/Skiing/QJSkiDataStore.h"
#include "Daemon/Motion/Skiing/QJSkiRecorderDb.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJSilo.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using Uuid = QJSkiRecorderDb::Uuid;

// Fills the whole identifier with one byte, so a test can tell sessions apart by the first byte
// alone.
Uuid uuid(uint8_t b) {
    Uuid u{};
    u.fill(b);
    return u;
}

// Builds an entry 30 s long. Its id and databaseId stay zero, so what a stored row holds there was
// put in by the history.
QJSkiEntry entry(uint8_t session, double start, double distance = 0, double descent = 0) {
    QJSkiEntry e{};
    std::memset(e.sessionId, session, sizeof e.sessionId);
    e.startTime = start;
    e.endTime = start + 30;
    e.runDistance = distance;
    e.runElevationDescent = descent;
    return e;
}

std::vector<double> starts(const std::vector<QJSkiEntry>& entries) {
    std::vector<double> out;
    for (const auto& e : entries)
        out.push_back(e.startTime);
    return out;
}

// Opens a history on the base fixture's database under a virtual clock. Time moves only when a
// test advances it, so two readings with no advance between them are equal.
class SkiHistory : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        fHistory = std::make_unique<QJSkiRecorderDb>(false);
    }
    void TearDown() override {
        // The order matters: the history goes first, then the work still queued runs, and only
        // then does the base fixture take down what both may use.
        fHistory.reset();
        pvtest::drain();
        SqliteTest::TearDown();
    }
    // Five rows of sessions 1, 1, 2, 2, 2, ids 1 to 5.
    void fill() {
        // Read once, so the starts are exactly t, t + 100, up to t + 400. The clock is not
        // advanced here, and a caller may read the same t again afterwards.
        const double t = PVAbsoluteTimeGetCurrent();
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(fHistory->insertRecord(entry(i < 2 ? 1 : 2, t + 100 * i)));
    }
    // Makes the reference a client would send to catch up. Without ownDatabase it carries 0xEE
    // bytes, standing for an identifier from some other database.
    QJSkiEntry reference(uint64_t id, bool ownDatabase, uint8_t session = 0) {
        QJSkiEntry r{};
        r.id = id;
        const Uuid db = ownDatabase ? fHistory->databaseIdentifier() : uuid(0xEE);
        std::memcpy(r.databaseId, db.data(), db.size());
        std::memset(r.sessionId, session, sizeof r.sessionId);
        return r;
    }

    pvtest::VirtualClockScope clock;
    std::unique_ptr<QJSkiRecorderDb> fHistory;
};

TEST_F(SkiHistory, TheCatchUpQuery) {
    std::vector<QJSkiEntry> out;
    // The 100 is a result code, not a count: it comes back for an empty history as well as for
    // one, two, three or five entries.
    EXPECT_EQ(fHistory->query(QJSkiEntry{}, out), 100u);
    EXPECT_TRUE(out.empty()) << "an empty history";
    fill();
    const double t = PVAbsoluteTimeGetCurrent();
    // A zero database identifier in a reference counts as having none, as in sessionOnly below, so
    // the history's own must differ from zero.
    ASSERT_NE(fHistory->databaseIdentifier(), Uuid{});
    struct Case {
        const char* what;
        QJSkiEntry reference;
        std::vector<double> starts;
    };
    // Both id and databaseId stay zero here, which leaves the session as the only thing to select
    // by: ids 3 to 5, starting at t + 200.
    QJSkiEntry sessionOnly{};
    std::memset(sessionOnly.sessionId, 2, sizeof sessionOnly.sessionId);
    const Case cases[] = {
        {"a zero reference: every entry", QJSkiEntry{}, {t, t + 100, t + 200, t + 300, t + 400}},
        {"the newest id: that entry alone", reference(5, true), {t + 400}},
        {"an id from the middle on", reference(4, true), {t + 300, t + 400}},
        {"an id ahead of every row: the latest", reference(9, true), {t + 400}},
        {"a session without a database: that session", sessionOnly, {t + 200, t + 300, t + 400}},
        {"another database: every entry", reference(5, false, 1), {t, t + 100, t + 200, t + 300, t + 400}},
    };
    const Uuid own = fHistory->databaseIdentifier();
    for (const Case& c : cases) {
        // The same vector serves each case without being cleared, so query must replace its
        // contents. If it appended, the second case would find six starts instead of one.
        EXPECT_EQ(fHistory->query(c.reference, out), 100u) << c.what;
        EXPECT_EQ(starts(out), c.starts) << c.what;
        for (const auto& e : out)
            EXPECT_EQ(std::memcmp(e.databaseId, own.data(), own.size()), 0) << c.what << ": stamped";
    }
    // The reference asks from id 9, but the answer carries the stored row's id, 5, so a client
    // that ran ahead gets back to a real one.
    fHistory->query(reference(9, true), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 5u);
}

TEST_F(SkiHistory, NewestEntriesRunOldestFirst) {
    fill();
    std::vector<QJSkiEntry> out;
    // Takes the last three of five rows, then gives them in ascending order: ids 3, 4, 5 and not
    // 5, 4, 3.
    EXPECT_EQ(fHistory->getEntries(3, out), 100u);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].id, 3u);
    EXPECT_EQ(out[1].id, 4u);
    EXPECT_EQ(out[2].id, 5u);
    EXPECT_EQ(fHistory->getNumberOfRecords(), 5);
}

TEST_F(SkiHistory, TheInsertHandlerGetsAStampedCopy) {
    std::vector<QJSkiEntry> seen;
    // The handler holds seen by reference, and seen dies before TearDown drains. A test must
    // therefore drain after its last insert, or a queued call would write to a dead vector.
    fHistory->setInsertHandler(QJSilo::main(), [&](const QJSkiEntry& e) { seen.push_back(e); });
    QJSkiEntry e = entry(3, PVAbsoluteTimeGetCurrent(), 12, 4);
    e.id = 77;
    ASSERT_TRUE(fHistory->insertRecord(e));
    EXPECT_TRUE(seen.empty()) << "queued, never called in place";
    pvtest::drain();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, 1u) << "the row's id, not the caller's";
    const Uuid own = fHistory->databaseIdentifier();
    EXPECT_EQ(std::memcmp(seen[0].databaseId, own.data(), own.size()), 0);
    EXPECT_EQ(seen[0].runDistance, 12);
    // A client's catch-up query from the newest entry it was sent gives that entry alone, then the newer.
    std::vector<QJSkiEntry> out;
    // The delivered copy can serve as a reference because it carries both the row's id and the
    // database identifier. The query includes the reference entry itself.
    ASSERT_EQ(fHistory->query(seen[0], out), 100u);
    EXPECT_EQ(starts(out), starts({seen[0]}));
    ASSERT_TRUE(fHistory->insertRecord(entry(3, PVAbsoluteTimeGetCurrent() + 60, 20, 8)));
    pvtest::drain();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].id, 2u);
    ASSERT_EQ(fHistory->query(seen[0], out), 100u);
    EXPECT_EQ(starts(out), starts(seen));
    // The death test runs its statement in a child process, so the handler set above stays in
    // place in this one.
    EXPECT_DEATH(fHistory->setInsertHandler(QJSilo::main(), nullptr), "assertion failure");
}

int refuseCommit(void*) {
    return 1; // the COMMIT becomes a ROLLBACK
}

// An entry whose commit fails was not stored: the notifier is not told of it (its id would be the next
// entry's), and the caller hears of the failure.
TEST_F(SkiHistory, AnEntryWhoseCommitFailsIsNotHandedToTheInsertHandler) {
    std::vector<QJSkiEntry> seen;
    fHistory->setInsertHandler(QJSilo::main(), [&](const QJSkiEntry& e) { seen.push_back(e); });
    sqlite3_commit_hook(fHistory->getDatabase()->getHandle(), refuseCommit, nullptr);
    EXPECT_FALSE(fHistory->insertRecord(entry(3, PVAbsoluteTimeGetCurrent())));
    // SQLite keeps one commit hook per connection, and null removes it. Without this the insert
    // further down would be rolled back too.
    sqlite3_commit_hook(fHistory->getDatabase()->getHandle(), nullptr, nullptr);
    pvtest::drain();
    EXPECT_TRUE(seen.empty());
    std::vector<QJSkiEntry> all;
    fHistory->getAllRecords(all);
    EXPECT_TRUE(all.empty());
    ASSERT_TRUE(fHistory->insertRecord(entry(3, PVAbsoluteTimeGetCurrent() + 60)));
    pvtest::drain();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, 1u);
}

// Runs the same fixture through a data store that owns its history. fHistory is null in these
// tests, so fill() and reference(), which go through it, can't be used; all() reads the store's
// rows.
class SkiStore : public SkiHistory {
protected:
    void SetUp() override {
        SkiHistory::SetUp();
        fHistory.reset();
        fStore = std::make_unique<QJSkiDataStore>();
    }
    void TearDown() override {
        fStore.reset();
        SkiHistory::TearDown();
    }
    // Sends the store a skiing workout event: type 0 opens a session, type 1 closes it.
    void event(int32_t type, uint8_t session) {
        QJMotionStateMediator_Type::WorkoutEvent e;
        e.sessionId = uuid(session);
        e.workoutType = QJMotionStateMediator_Type::kWorkoutSkiing;
        e.eventType = type;
        fStore->onWorkoutEvent(e);
    }
    // A run from 40 s to 10 s before now, so a test first advances 60 s to have it start within
    // the session. Distance and descent are the run's own, not totals, and the session is left for
    // the store to fill in.
    QJSkiEntry run(double distance, double descent) {
        QJSkiEntry r = entry(0, PVAbsoluteTimeGetCurrent() - 40, distance, descent);
        r.runAvgSpeed = 5;
        r.runMaxSpeed = 8.7;
        r.runSlope = 0.53;
        return r;
    }
    std::vector<QJSkiEntry> all() {
        std::vector<QJSkiEntry> out;
        fStore->history()->getAllRecords(out);
        return out;
    }
    std::unique_ptr<QJSkiDataStore> fStore;
};

TEST_F(SkiStore, SessionsCarryRunningTotals) {
    event(0, 1);
    clock.advance(60);
    fStore->addRunEntry(run(500, 200));
    clock.advance(60);
    event(1, 1);
    // Closing clears the session but not the totals, which the next session takes up.
    EXPECT_EQ(fStore->sessionId(), Uuid{});
    clock.advance(600);
    event(0, 2);
    clock.advance(60);
    fStore->addRunEntry(run(300, 100));
    auto rows = all();
    ASSERT_EQ(rows.size(), 4u);
    struct Row {
        uint8_t session;
        double distance, descent;
        bool first;
    };
    // Totals add up across sessions: 0, then 500 after the first run, 500 again in the second
    // session's first entry, then 500 + 300 = 800. Descent goes 0, 200, 200, 300.
    const Row expected[] = {{1, 0, 0, true}, {1, 500, 200, false}, {2, 500, 200, true}, {2, 800, 300, false}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].sessionId[0], expected[i].session);
        EXPECT_EQ(rows[i].runDistance, expected[i].distance);
        EXPECT_EQ(rows[i].runElevationDescent, expected[i].descent);
        EXPECT_EQ(rows[i].startTime == rows[i].endTime, expected[i].first);
        // A session's first entry is no run: none of the previous run's speeds or slope.
        EXPECT_EQ(rows[i].runAvgSpeed, expected[i].first ? 0 : 5);
        EXPECT_EQ(rows[i].runMaxSpeed, expected[i].first ? 0 : 8.7);
        EXPECT_EQ(rows[i].runSlope, expected[i].first ? 0 : 0.53);
    }
}

// After a restart of the daemon the next session's first entry takes the totals from the history.
TEST_F(SkiStore, AfterARestartTheTotalsComeFromTheHistory) {
    event(0, 1);
    clock.advance(60);
    fStore->addRunEntry(run(500, 200));
    // The old store must be gone before the new one opens the database. Assigning alone would
    // build the second while the first still lived.
    fStore.reset();
    fStore = std::make_unique<QJSkiDataStore>();
    // The totals are not read at construction. They show only once the next session's start has
    // made its first entry.
    EXPECT_EQ(fStore->latestEntry().runDistance, 0) << "nothing remembered but the history";
    clock.advance(600);
    event(0, 2);
    EXPECT_EQ(fStore->latestEntry().runDistance, 500);
    clock.advance(60);
    fStore->addRunEntry(run(300, 100));
    const auto rows = all();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[2].sessionId[0], 2);
    EXPECT_EQ(rows[2].runDistance, 500);
    EXPECT_EQ(rows[2].runElevationDescent, 200);
    EXPECT_EQ(rows[3].runDistance, 800);
    EXPECT_EQ(rows[3].runElevationDescent, 300);
}

TEST_F(SkiStore, ARunFinishedBeforeTheFirstUnlockIsWrittenAtTheUnlock) {
    // The store from SetUp was built before the lock state changed, so it is dropped and a new one
    // is built with the device still locked.
    fStore.reset();
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    fStore = std::make_unique<QJSkiDataStore>();
    std::vector<QJSkiEntry> seen;
    fStore->history()->setInsertHandler(QJSilo::main(), [&](const QJSkiEntry& e) { seen.push_back(e); });
    event(0, 1);
    clock.advance(60);
    fStore->addRunEntry(run(500, 200));
    // The two are the session's first entry and the run; neither is in the database yet.
    EXPECT_EQ(fStore->history()->bufferedRecordCount(), 2u);
    EXPECT_EQ(fStore->latestEntry().runDistance, 500) << "kept for the database";
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    // By the end of the drain both entries have been written and their handler calls, queued by
    // the writes, have run as well.
    pvtest::drain();
    EXPECT_EQ(all().size(), 2u);
    EXPECT_EQ(seen.size(), 2u) << "each reaches the notifier once written";
}

TEST_F(SkiStore, ARefusedEntryIsNotTheLatest) {
    event(0, 1);
    clock.advance(60);
    fStore->addRunEntry(run(500, 200));
    // A run whose start lies before any plausible time is refused by the history.
    QJSkiEntry implausible = run(300, 100);
    // Only the start is changed; the distance and descent stay valid, so the refusal rests on the
    // time alone.
    implausible.startTime = 10;
    fStore->addRunEntry(implausible);
    fStore->addRunEntry(run(100, 50));
    auto rows = all();
    ASSERT_EQ(rows.size(), 3u);
    // The total is 500 + 100, with descent 200 + 50. Had the refused run become the latest entry,
    // the next would have built on it and reached 900 and 350.
    EXPECT_EQ(rows[2].runDistance, 600) << "the refused run is in no total";
    EXPECT_EQ(rows[2].runElevationDescent, 250);
}

} // namespace
