// The suggested-action store: opened at once after the first unlock, else at the first-unlock
// notification (on the silo, the observer then removed), kept observing when the opening fails; its
// reads, writes and purge before and after the first unlock; and the record's reset and description.
#include "Daemon/Shared/Context/QJSuggestedActionDatabase.h"
#include "Daemon/Shared/Context/QJSuggestedActionRecord.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Intersilo/QJSilo.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// Holds the store in the fixture rather than in the test body, so that TearDown controls when it
// goes away.
class SuggestedActionDatabase : public qjsqlitetest::SqliteTest {
protected:
    void TearDown() override {
        // The store is destroyed and its queued work drained while the base fixture's setup still
        // stands; only then does the base undo it.
        fDatabase.reset();
        pvtest::drain();
        SqliteTest::TearDown();
    }
    std::unique_ptr<QJSuggestedActionDatabase> fDatabase;
};

// The key bag is left as the base fixture provides it, which is already past the first unlock.
TEST_F(SuggestedActionDatabase, AfterTheFirstUnlockItOpensAtOnce) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    fDatabase = std::make_unique<QJSuggestedActionDatabase>(QJSilo::main());
    // There is no drain before this check, so the opening has to happen inside the constructor.
    EXPECT_TRUE(fDatabase->isOpen());
    EXPECT_TRUE(fDatabase->statementsPrepared());
    EXPECT_FALSE(fDatabase->isObservingFirstUnlock());
    EXPECT_EQ(PVNotify::observerCount(PVKeyBag::kFirstUnlockNotification), 0u);
    EXPECT_TRUE(log.contains("initalizing database table, SuggestedAction"));
}

TEST_F(SuggestedActionDatabase, BeforeTheFirstUnlockItWaitsForTheNotification) {
    // Must be set before the store is built, because the constructor looks at the key bag to
    // choose between opening and waiting.
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    fDatabase = std::make_unique<QJSuggestedActionDatabase>(QJSilo::main());
    pvtest::drain();
    EXPECT_FALSE(fDatabase->isOpen());
    EXPECT_TRUE(fDatabase->isObservingFirstUnlock());
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked); // the first unlock: posted
    // The notification is handled on the silo, not inside the call that unlocks, so the store
    // opens only once the queue has been drained.
    pvtest::drain();
    EXPECT_TRUE(fDatabase->isOpen());
    EXPECT_TRUE(fDatabase->statementsPrepared());
    EXPECT_FALSE(fDatabase->isObservingFirstUnlock());
    // Asks the notification centre itself, which shows that the observer is really gone and not
    // just that the store's own flag was cleared.
    EXPECT_EQ(PVNotify::observerCount(PVKeyBag::kFirstUnlockNotification), 0u);
}

TEST_F(SuggestedActionDatabase, AFailedOpeningKeepsObserving) {
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    fDatabase = std::make_unique<QJSuggestedActionDatabase>(QJSilo::main());
    // Installed after construction and before the unlock, so the opening that fails is the one
    // started by the notification.
    QJSqliteEnvironment failing;
    failing.openFault = [](const std::string&) { return SQLITE_CANTOPEN; };
    QJSqliteEnvironment::set(failing);
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvtest::drain();
    EXPECT_FALSE(fDatabase->isOpen());
    EXPECT_TRUE(fDatabase->isObservingFirstUnlock());
    QJSqliteEnvironment healthy;
    // Zero is SQLITE_OK, meaning no fault, so the real opening goes ahead.
    healthy.openFault = [](const std::string&) { return 0; };
    QJSqliteEnvironment::set(healthy);
    // The key bag has already had its first unlock, so the test posts the notification itself.
    // This reaches the store only because the failed attempt left its observer in place.
    PVNotify::post(PVKeyBag::kFirstUnlockNotification); // a later notification tries again
    pvtest::drain();
    EXPECT_TRUE(fDatabase->isOpen());
    EXPECT_FALSE(fDatabase->isObservingFirstUnlock());
}

TEST_F(SuggestedActionDatabase, WritesReplaceWholeRowsAndReadsBackTheNewValues) {
    fDatabase = std::make_unique<QJSuggestedActionDatabase>(QJSilo::main());
    using DB = QJSuggestedActionDatabase;
    EXPECT_EQ(fDatabase->setRecord({"com.example.a", 1, 700000000.5, 700000001.5}), DB::kResultSuccess);
    // The same identifier again: the identifier is the key, so this replaces the row, and the
    // count reads back as 3, not as 1 or a sum of 4.
    EXPECT_EQ(fDatabase->setRecord({"com.example.a", 3, 700000100.0, 700000200.0}), DB::kResultSuccess);
    QJSuggestedActionRecord got;
    EXPECT_EQ(fDatabase->getRecord("com.example.a", got), DB::kResultSuccess);
    EXPECT_EQ(got.identifier, "com.example.a");
    EXPECT_EQ(got.suggestedCount, 3);
    EXPECT_EQ(got.lastSuggestedTimestamp, 700000100.0);
    EXPECT_EQ(got.lastConsideredTimestamp, 700000200.0);

    // Filled with recognisable values to show that a miss leaves the caller's record alone.
    // Callers must go by the result code, since the record may still hold older contents.
    QJSuggestedActionRecord untouched{"kept", 9, 1, 2};
    EXPECT_EQ(fDatabase->getRecord("com.example.never", untouched), DB::kResultNoSuchRecord);
    EXPECT_EQ(untouched.identifier, "kept");
    EXPECT_EQ(untouched.suggestedCount, 9);

    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // Asking without an identifier is reported as a failure, which is distinct from finding no
    // such record.
    EXPECT_EQ(fDatabase->getRecord("", untouched), DB::kResultFailure);
    EXPECT_TRUE(log.contains("cannot get record of suggested action without identifier"));
}

TEST_F(SuggestedActionDatabase, ANegativeCountIsKeptSigned) {
    // The history treats a count at or below zero as never suggested; a stored negative count must read
    // back negative, not as a huge unsigned value.
    fDatabase = std::make_unique<QJSuggestedActionDatabase>(QJSilo::main());
    using DB = QJSuggestedActionDatabase;
    QJSuggestedActionRecord stored{"com.example.negative"};
    stored.suggestedCount = -1;
    stored.lastSuggestedTimestamp = 1;
    stored.lastConsideredTimestamp = 2;
    EXPECT_EQ(fDatabase->setRecord(stored), DB::kResultSuccess);
    QJSuggestedActionRecord got;
    ASSERT_EQ(fDatabase->getRecord("com.example.negative", got), DB::kResultSuccess);
    EXPECT_EQ(got.suggestedCount, -1);
    // Timestamps are printed with six decimals, so a stored 1 appears as 1.000000.
    EXPECT_EQ(got.description(), "identifier, com.example.negative, suggestedCount, -1, lastSuggestedTimestamp, "
                                 "1.000000, lastConsideredTimestamp, 2.000000");
}

TEST_F(SuggestedActionDatabase, APurgeDeletesWhatWasLastConsideredAtOrBeforeItsTime) {
    fDatabase = std::make_unique<QJSuggestedActionDatabase>(QJSilo::main());
    using DB = QJSuggestedActionDatabase;
    const double t = 700000000.0;
    // The three rows share the same last-suggested time, t - 10, and differ only in when they were
    // last considered. A purge that compared the wrong column would delete "after" as well.
    fDatabase->setRecord({"at", 1, t - 10, t});
    fDatabase->setRecord({"before", 1, t - 10, t - 1});
    // One millisecond is enough to tell apart: doubles near 700000000 lie about 0.0000001 apart,
    // so the sum does not round back to t.
    fDatabase->setRecord({"after", 1, t - 10, t + 0.001});
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    EXPECT_EQ(fDatabase->deleteAllRecordsNotConsideredSince(t), DB::kResultSuccess);
    EXPECT_TRUE(log.contains("delete all suggested actions not considered since, 700000000.000000"));
    QJSuggestedActionRecord r;
    EXPECT_EQ(fDatabase->getRecord("at", r), DB::kResultNoSuchRecord);
    EXPECT_EQ(fDatabase->getRecord("before", r), DB::kResultNoSuchRecord);
    EXPECT_EQ(fDatabase->getRecord("after", r), DB::kResultSuccess);
}

TEST_F(SuggestedActionDatabase, BeforeTheFirstUnlockEveryOperationFailsAndAfterItTheyWork) {
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    fDatabase = std::make_unique<QJSuggestedActionDatabase>(QJSilo::main());
    using DB = QJSuggestedActionDatabase;
    QJSuggestedActionRecord r;
    // With the store not yet open, each operation reports failure; a read does not claim that the
    // record is missing.
    EXPECT_EQ(fDatabase->setRecord({"a", 1, 1, 1}), DB::kResultFailure);
    EXPECT_EQ(fDatabase->getRecord("a", r), DB::kResultFailure);
    EXPECT_EQ(fDatabase->deleteAllRecordsNotConsideredSince(1), DB::kResultFailure);
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvtest::drain();
    // This result shows two things: the store is now open, and the earlier write was refused
    // rather than queued for later.
    EXPECT_EQ(fDatabase->getRecord("a", r), DB::kResultNoSuchRecord) << "nothing was written while locked";
    EXPECT_EQ(fDatabase->setRecord({"a", 1, 1, 1}), DB::kResultSuccess);
    EXPECT_EQ(fDatabase->getRecord("a", r), DB::kResultSuccess);
    EXPECT_EQ(fDatabase->deleteAllRecordsNotConsideredSince(1), DB::kResultSuccess);
}

// The first unlock can land on another thread while the store is being built: between the look at the
// key bag and the observation it would be missed, and the store would never be opened in that run. The
// openings are counted (and refused, which is quick and keeps the store observing); every round, whatever
// the order on the two threads, must try at least one.
TEST_F(SuggestedActionDatabase, AFirstUnlockDuringConstructionIsNeverMissed) {
    constexpr int kRounds = 4000;
    std::atomic<int> openings{0};
    // Starts from a copy of the current environment so that only the opening changes and the
    // fixture's other settings stay.
    QJSqliteEnvironment refusing = QJSqliteEnvironment::current();
    refusing.openFault = [&openings](const std::string&) {
        ++openings;
        return SQLITE_CANTOPEN;
    };
    QJSqliteEnvironment::set(refusing);
    int missed = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Puts the key bag back before its first unlock. This has to happen before the other
        // thread starts, or the round would have no first unlock to catch.
        pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
        openings = 0;
        // The unlock comes a little later each round, sweeping the time the construction takes.
        std::atomic<bool> ready{false}, go{false};
        std::thread unlocker([&ready, &go, round] {
            // The two flags form a handshake: the thread reports that it is running and then waits
            // for go, so the time taken to start a thread does not blur the delay being swept.
            ready.store(true, std::memory_order_release);
            while (!go.load(std::memory_order_acquire)) {
            }
            std::atomic<int> spin{0};
            // The delay grows by two steps a round, from 0 to 798, and starts over every 400
            // rounds, so 4000 rounds sweep it ten times. Round 401 waits two steps. The atomic
            // counter keeps the loop from being an empty one that could be dropped.
            while (spin.fetch_add(1, std::memory_order_relaxed) < (round % 400) * 2) {
            }
            pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
        });
        while (!ready.load(std::memory_order_acquire)) {
        }
        go.store(true, std::memory_order_release);
        fDatabase = std::make_unique<QJSuggestedActionDatabase>(QJSilo::main());
        // The join comes first so that the unlock has certainly been posted, then the drain
        // delivers it. Only after both is the count of openings final.
        unlocker.join();
        pvtest::drain();
        // Either path satisfies the round: the constructor sees the unlocked bag and tries at
        // once, or the notification makes it try. More than one attempt is fine.
        if (openings == 0)
            ++missed;
        // Destroyed before the next round resets the key bag, so an old observer cannot add an
        // opening to the new round's count.
        fDatabase.reset();
    }
    EXPECT_EQ(missed, 0) << "rounds whose first unlock opened nothing, of " << kRounds;
}

TEST(SuggestedActionRecord, ResetAndDescription) {
    QJSuggestedActionRecord r{"com.example.action", 4, 700000000.5, 700000100.25};
    EXPECT_EQ(r.description(), "identifier, com.example.action, suggestedCount, 4, lastSuggestedTimestamp, "
                               "700000000.500000, lastConsideredTimestamp, 700000100.250000");
    // Reset sets the count to 0 but both timestamps to -1, as the description below shows.
    r.reset();
    EXPECT_EQ(r.identifier, "");
    r.identifier = "x";
    EXPECT_EQ(r.description(), "identifier, x, suggestedCount, 0, lastSuggestedTimestamp, -1.000000, "
                               "lastConsideredTimestamp, -1.000000");
}

} // namespace
