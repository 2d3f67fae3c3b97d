// The suggested-action store: opened at once after the first unlock, else at the first-unlock
// notification (on the silo, the observer then removed), kept observing when the opening fails; and the
// record's reset and description.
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

#include <memory>

namespace {

class SuggestedActionDatabase : public qjsqlitetest::SqliteTest {
protected:
    void TearDown() override {
        fDatabase.reset();
        pvtest::drain();
        SqliteTest::TearDown();
    }
    std::unique_ptr<QJSuggestedActionDatabase> fDatabase;
};

TEST_F(SuggestedActionDatabase, AfterTheFirstUnlockItOpensAtOnce) {
    pvtest::LogCapture log;
    fDatabase = std::make_unique<QJSuggestedActionDatabase>(QJSilo::main());
    EXPECT_TRUE(fDatabase->isOpen());
    EXPECT_TRUE(fDatabase->statementsPrepared());
    EXPECT_FALSE(fDatabase->isObservingFirstUnlock());
    EXPECT_EQ(PVNotify::observerCount(PVKeyBag::kFirstUnlockNotification), 0u);
    EXPECT_TRUE(log.contains("initalizing database table, SuggestedAction"));
}

TEST_F(SuggestedActionDatabase, BeforeTheFirstUnlockItWaitsForTheNotification) {
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    fDatabase = std::make_unique<QJSuggestedActionDatabase>(QJSilo::main());
    pvtest::drain();
    EXPECT_FALSE(fDatabase->isOpen());
    EXPECT_TRUE(fDatabase->isObservingFirstUnlock());
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked); // the first unlock: posted
    pvtest::drain();
    EXPECT_TRUE(fDatabase->isOpen());
    EXPECT_TRUE(fDatabase->statementsPrepared());
    EXPECT_FALSE(fDatabase->isObservingFirstUnlock());
    EXPECT_EQ(PVNotify::observerCount(PVKeyBag::kFirstUnlockNotification), 0u);
}

TEST_F(SuggestedActionDatabase, AFailedOpeningKeepsObserving) {
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    fDatabase = std::make_unique<QJSuggestedActionDatabase>(QJSilo::main());
    QJSqliteEnvironment failing;
    failing.openFault = [](const std::string&) { return SQLITE_CANTOPEN; };
    QJSqliteEnvironment::set(failing);
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvtest::drain();
    EXPECT_FALSE(fDatabase->isOpen());
    EXPECT_TRUE(fDatabase->isObservingFirstUnlock());
    QJSqliteEnvironment healthy;
    healthy.openFault = [](const std::string&) { return 0; };
    QJSqliteEnvironment::set(healthy);
    PVNotify::post(PVKeyBag::kFirstUnlockNotification); // a later notification tries again
    pvtest::drain();
    EXPECT_TRUE(fDatabase->isOpen());
    EXPECT_FALSE(fDatabase->isObservingFirstUnlock());
}

TEST(SuggestedActionRecord, ResetAndDescription) {
    QJSuggestedActionRecord r{"com.example.action", 4, 700000000.5, 700000100.25};
    EXPECT_EQ(r.description(), "identifier, com.example.action, suggestedCount, 4, lastSuggestedTimestamp, "
                               "700000000.500000, lastConsideredTimestamp, 700000100.250000");
    r.reset();
    EXPECT_EQ(r.identifier, "");
    r.identifier = "x";
    EXPECT_EQ(r.description(), "identifier, x, suggestedCount, 0, lastSuggestedTimestamp, -1.000000, "
                               "lastConsideredTimestamp, -1.000000");
}

} // namespace
