// The sleep history of spring tracking: the queries since an event (another database, an id ahead of the
// newest, an id inside), the seven-day expiry and its refused rule, and the finished-insert handler.
#include "Daemon/Motion/SpringTracking/QJSpringTrackerRecorderDb.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJSilo.h"

#include <gtest/gtest.h>

#include <cfloat>

namespace {

// Gives each test a fresh recorder that is not in memory, with event times set relative to one
// fixed moment.
class SleepHistory : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        fHistory = std::make_unique<QJSpringTrackerRecorderDb>(false);
        // Read once, so that the times written and the times expected come from the same value.
        fNow = PVAbsoluteTimeGetCurrent();
    }
    void TearDown() override {
        // The recorder goes first, then the work it left queued is run, and only then does the
        // base fixture clean up.
        fHistory.reset();
        pvtest::drain();
        SqliteTest::TearDown();
    }
    // The offset is in seconds from fNow, negative for the past. Events go in through the base
    // class's addSuspectRecord; on a fresh table they get the ids 1, 2, 3 and so on.
    void add(double offset) {
        QJSpringTrackerEntry e;
        e.startTime = fNow + offset;
        fHistory->addSuspectRecord(e);
    }
    static std::vector<uint64_t> ids(const std::vector<QJSpringTrackerEntry>& entries) {
        std::vector<uint64_t> out;
        for (const auto& e : entries)
            out.push_back(e.id);
        return out;
    }

    // Declared before fHistory and so destroyed after it: the recorder does not outlive the clock.
    pvtest::VirtualClockScope clock;
    std::unique_ptr<QJSpringTrackerRecorderDb> fHistory;
    double fNow = 0;
};

TEST_F(SleepHistory, QueriesSinceAnEvent) {
    // Four events, so the ids are 1 to 4 and the newest is 4.
    for (double t : {-300.0, -200.0, -100.0, -50.0})
        add(t);
    const auto mine = fHistory->databaseIdentifier();
    ASSERT_NE(mine, (std::array<uint8_t, 16>{}));
    // One query and its answer. otherDatabase and zeroDatabase change the query's database
    // identifier; with neither set it is this history's own.
    struct Case {
        const char* name;
        uint64_t id;
        bool otherDatabase;
        bool zeroDatabase;
        std::vector<uint64_t> expected;
        // A query naming an event this history never had is an error; a client's first query, which
        // names none, is not.
        bool error;
    };
    const Case cases[] = {
        {"another database", 2, true, false, {1, 2, 3, 4}, true},
        {"no database", 2, false, true, {1, 2, 3, 4}, false},
        {"ahead of the newest", 5, false, false, {1, 2, 3, 4}, true},
        {"id 2", 2, false, false, {2, 3, 4}, false},
        {"the newest", 4, false, false, {4}, false},
    };
    for (const Case& c : cases) {
        QJSpringTrackerEntry query;
        query.id = c.id;
        query.databaseId = mine;
        if (c.otherDatabase)
            query.databaseId[0] ^= 0xff;
        if (c.zeroDatabase)
            query.databaseId = {};
        std::vector<QJSpringTrackerEntry> out;
        // Made anew for each case, so that an error logged by an earlier one is not counted again.
        pvtest::LogCapture capture;
        EXPECT_EQ(fHistory->querySince(query, out), 100u) << c.name;
        EXPECT_EQ(capture.count("Non-existent query record, returning all records.",
                                pvtest::LogFilter{.type = kPVLogTypeError}),
                  c.error ? 1u : 0u)
            << c.name;
        EXPECT_EQ(ids(out), c.expected) << c.name;
        // Returned events carry this database's identifier even when the query named another, so
        // the client's next query is recognized.
        for (const auto& e : out)
            EXPECT_EQ(e.databaseId, mine) << c.name;
    }
}

// A query the database cannot run says so rather than answer an empty history in silence.
TEST_F(SleepHistory, AQueryTheDatabaseCannotRunIsLogged) {
    add(-100);
    add(-50);
    const auto mine = fHistory->databaseIdentifier();
    // With the table renamed, the database still opens and still has its UUID, but each SELECT on
    // the old name fails. The lookup of the newest event fails first and yields none, so the query
    // goes on to the range read, and that failure writes the one error expected. The result code
    // stays 100, so the log is the only sign.
    ASSERT_TRUE(fHistory->getDatabase()->executeSql("ALTER TABLE SleepHistory RENAME TO SleepHistoryGone"));
    QJSpringTrackerEntry query;
    query.id = 1;
    query.databaseId = mine;
    std::vector<QJSpringTrackerEntry> out;
    pvtest::LogCapture capture;
    EXPECT_EQ(fHistory->querySince(query, out), 100u);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(capture.count("Error querying records.", pvtest::LogFilter{.type = kPVLogTypeError}), 1u);
}

TEST_F(SleepHistory, SevenDayExpiryAndARefusedRule) {
    // The limit is 604800 seconds: the first event is past it, the second is inside by 800
    // seconds, and the third is recent.
    add(-700000);
    add(-604000);
    add(-10);
    pvtest::LogCapture capture;
    // The last rule's interval is 3600 instead of DBL_MAX, so the call is refused and all three
    // events remain.
    EXPECT_EQ(fHistory->aggregateRecords({{0, 0}, {604800, 3600}}), -1);
    EXPECT_TRUE(capture.contains("Error expiring records."));
    EXPECT_EQ(fHistory->getNumberOfRecords(), 3);
    // The same age with the required interval removes the first event and returns the two that are
    // left. They keep their ids 2 and 3; nothing is renumbered.
    EXPECT_EQ(fHistory->aggregateRecords({{0, 0}, {604800, DBL_MAX}}), 2);
    std::vector<QJSpringTrackerEntry> all;
    fHistory->getAllRecords(all);
    EXPECT_EQ(ids(all), (std::vector<uint64_t>{2, 3}));
}

TEST_F(SleepHistory, EachStoredEventReachesTheHandlerLater) {
    std::vector<double> heard;
    std::vector<uint64_t> heardIds;
    // The handler refers to local vectors, so the queue has to be drained before the test returns.
    fHistory->setFinishedInsertHandler(QJSilo::main(), [&](const QJSpringTrackerEntry& e) {
        heard.push_back(e.startTime);
        heardIds.push_back(e.id);
        EXPECT_NE(e.databaseId, (std::array<uint8_t, 16>{}));
    });
    add(-5);
    add(-4);
    EXPECT_TRUE(heard.empty()); // never inside the insert
    pvtest::drain();
    EXPECT_EQ(heard, (std::vector<double>{fNow - 5, fNow - 4}));
    EXPECT_EQ(heardIds, (std::vector<uint64_t>{1, 2})); // the stored events' row ids
}

TEST(SleepHistoryUuid, TextToBytes) {
    // Each pair of digits becomes one byte in reading order, the hyphens are skipped, and capital
    // letters are accepted.
    const auto b = QJSpringTrackerRecorderDb::uuidBytes("00112233-4455-6677-8899-AABBCCDDEEFF");
    EXPECT_EQ(b[0], 0x00);
    EXPECT_EQ(b[1], 0x11);
    EXPECT_EQ(b[15], 0xff);
    // A missing digit, a wrong separator and a character that is not hexadecimal each give all
    // zeros. The last text starts with the valid pairs 00, 11 and 22, so it also shows that no
    // partial result gets out.
    for (const char* bad : {"", "00112233-4455-6677-8899-AABBCCDDEEF", "00112233x4455-6677-8899-AABBCCDDEEFF",
                            "0011223g-4455-6677-8899-AABBCCDDEEFF"})
        EXPECT_EQ(QJSpringTrackerRecorderDb::uuidBytes(bad), (std::array<uint8_t, 16>{})) << bad;
}

} // namespace
