// The swim history: records and their queries (a session, since a client's record, another database, an
// id ahead of the table, the newest records), the segment column of an older table, expiry, the
// distributions' purge and damaged styles, and the locked database.
#include "Daemon/Motion/Swimming/QJSwimPersistence.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <random>
#include <string>

namespace {

using Uuid = QJSwimPersistence::Uuid;

// Uuids from different tags differ in the first byte alone. The fixed last byte keeps even uuid(0)
// apart from the all-zero Uuid{}.
Uuid uuid(uint8_t tag) {
    Uuid u{};
    u[0] = tag;
    u[15] = 0xAB;
    return u;
}

class SwimHistory : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        fHistory = std::make_unique<QJSwimPersistence>(false);
        // One reading of the time serves the whole test, so an age passed to entry() and a later
        // check such as fNow - 50 give exactly the same double.
        fNow = PVAbsoluteTimeGetCurrent();
    }
    void TearDown() override {
        // Reverse order of SetUp: the history is destroyed while the base fixture is still set up.
        fHistory.reset();
        SqliteTest::TearDown();
    }
    // Makes a record that began age seconds before fNow, so a larger age is an older record. Each
    // record lasts 30 s, which means that one with an age below 30 ends after fNow: age 5 ends 25
    // s ahead. The stroke count also sets the distance, 20 strokes giving 30.
    QJSwimEntry entry(uint8_t session, double age, int32_t strokes) const {
        QJSwimEntry e;
        e.uuid = uuid(session);
        e.startTime = fNow - age;
        e.endTime = e.startTime + 30;
        e.numberOfStrokes = strokes;
        e.distance = strokes * 1.5;
        e.poolLength = 25;
        e.entryType = QJSwimEntry::kLapKind0;
        e.style = kQJSwimStyleFreestyle;
        e.segment = 1;
        // Nonzero on purpose: a stored rate would read back as 0.5, an unstored one as 0.
        e.strokeRate = 0.5f;
        return e;
    }
    // Tests give their records different stroke counts, so this list works as a list of labels:
    // comparing it checks which records came back and in what order.
    static std::vector<int32_t> strokes(const std::vector<QJSwimEntry>& entries) {
        std::vector<int32_t> out;
        for (const auto& e : entries)
            out.push_back(e.numberOfStrokes);
        return out;
    }
    Uuid database() {
        // value() throws when the text does not parse, so a database without a usable uuid fails
        // the test instead of being compared with a made-up one.
        return QJSwimPersistence::parseUuid(fHistory->getDatabase()->getUUID().value_or("")).value();
    }

    // Members are built before SetUp runs, so the clock scope is in place before the history is
    // made and fNow is read. Declared first, it is also destroyed after fHistory.
    pvtest::VirtualClockScope clock;
    std::unique_ptr<QJSwimPersistence> fHistory;
    double fNow = 0;
};

TEST_F(SwimHistory, RecordsAreStoredAndReadBackWithTheirDatabase) {
    fHistory->insertEntries({entry(1, 100, 10), entry(1, 50, 20)});
    QJSwimEntry newest;
    // ASSERT, since the checks below mean nothing on an entry that was never filled.
    ASSERT_EQ(fHistory->getMostRecentEntry(newest), QJSwimPersistence::kResultDone);
    EXPECT_EQ(newest.numberOfStrokes, 20);
    EXPECT_EQ(newest.uuid, uuid(1));
    EXPECT_EQ(newest.dbUuid, database());
    EXPECT_EQ(newest.distance, 30);
    EXPECT_EQ(newest.poolLength, 25);
    EXPECT_EQ(newest.segment, 1);
    EXPECT_EQ(newest.entryType, QJSwimEntry::kLapKind0);
    EXPECT_EQ(newest.strokeRate, 0) << "live-only fields are not stored";
    EXPECT_EQ(newest.startTime, fNow - 50);
}

TEST_F(SwimHistory, ClientQueries) {
    // Inserted oldest first with the two sessions interleaved, so a filter by session gives {10,
    // 30} while a cut by position gives neighbours.
    fHistory->insertEntries({entry(1, 300, 10), entry(2, 200, 20), entry(1, 100, 30), entry(2, 50, 40)});
    std::vector<QJSwimEntry> all;
    fHistory->getEntries(10, all);
    ASSERT_EQ(all.size(), 4u);
    // Keeps a valid id but names a foreign database. Ids count only within their own database, so
    // the whole table is the answer, not the part from that id on.
    QJSwimEntry other = all[1];
    other.dbUuid = uuid(9);
    QJSwimEntry ahead = all[3];
    // Ten past the newest row. The query then falls back to the newest record alone, not to an
    // empty list.
    ahead.id += 10;
    QJSwimEntry session;
    // Only the session is set and dbUuid stays zero, which selects that session's records instead
    // of a position in the table.
    session.uuid = uuid(1);
    struct Case {
        const char* name;
        QJSwimEntry record;
        std::vector<int32_t> strokes;
    } cases[] = {
        {"since a stored record", all[1], {20, 30, 40}},
        {"the newest id", all[3], {40}},
        {"an id ahead of the table", ahead, {40}},
        {"another database", other, {10, 20, 30, 40}},
        {"nothing held", QJSwimEntry{}, {10, 20, 30, 40}},
        {"a session without a database", session, {10, 30}},
    };
    // The start of a query is inclusive: asked with the record of 20 strokes, the answer is {20,
    // 30, 40}, and the newest record gets itself back.
    for (const Case& c : cases) {
        std::vector<QJSwimEntry> out;
        EXPECT_EQ(fHistory->queryUsingRecord(c.record, out), QJSwimPersistence::kResultDone) << c.name;
        EXPECT_EQ(strokes(out), c.strokes) << c.name;
        for (const auto& e : out)
            EXPECT_EQ(e.dbUuid, database()) << c.name;
    }
    // An empty table answers an empty list.
    fHistory->getDatabase()->executeSql("DELETE FROM SwimHistory");
    std::vector<QJSwimEntry> out;
    // all[3] still names this database, but there is no newest record left to fall back to. That
    // counts as done, not as a failure.
    EXPECT_EQ(fHistory->queryUsingRecord(all[3], out), QJSwimPersistence::kResultDone);
    EXPECT_TRUE(out.empty());
}

TEST_F(SwimHistory, GetEntriesGivesTheNewestOldestFirst) {
    std::vector<QJSwimEntry> entries;
    // Record i starts 1000 - i seconds ago and has i strokes, so higher counts are newer. The
    // newest 200 of the 250 are therefore 50 to 249.
    for (int i = 0; i < 250; ++i)
        entries.push_back(entry(1, 1000 - i, i));
    fHistory->insertEntries(entries);
    std::vector<QJSwimEntry> out;
    EXPECT_EQ(fHistory->getEntries(200, out), QJSwimPersistence::kResultDone);
    ASSERT_EQ(out.size(), 200u);
    EXPECT_EQ(out.front().numberOfStrokes, 50);
    EXPECT_EQ(out.back().numberOfStrokes, 249);
}

TEST_F(SwimHistory, ExpiryDeletesOldRecordsAndKeepsTheDistributions) {
    // Two records lie beyond the 604800 s limit, one of them by a single second, and the third is
    // 800 s inside it.
    fHistory->insertEntries({entry(1, 700000, 10), entry(1, 604801, 20), entry(1, 604000, 30)});
    QJSwimStrokesPerTurnDistribution d;
    d.style = kQJSwimStyleBackstroke;
    d.mean = 18;
    fHistory->storeDistribution(d);
    // The pair bounds the age, with DBL_MAX leaving the old end open. The 0 is no count of
    // deletions, since two of the three rows go.
    EXPECT_EQ(fHistory->aggregateRecords({{604800, DBL_MAX}}), 0);
    std::vector<QJSwimEntry> out;
    fHistory->getAllRecords(out);
    EXPECT_EQ(strokes(out), std::vector<int32_t>{30});
    EXPECT_EQ(fHistory->countDistributions(), 1);
    EXPECT_EQ(fHistory->getNumberOfRecords(), 1);
}

TEST_F(SwimHistory, DistributionsArePurgedToTheNewest75) {
    QJSwimStrokesPerTurnDistribution d;
    d.loiUuid = uuid(3);
    d.uuid = uuid(4);
    d.poolLength = 25;
    d.style = kQJSwimStyleBreaststroke;
    d.median = 17;
    d.prctile90 = 21;
    for (int i = 1; i <= 99; ++i) {
        // The sample count doubles as a sequence number, so the checks can tell which rows survive
        // the purge.
        d.samples = i;
        fHistory->storeDistribution(d);
    }
    EXPECT_EQ(fHistory->countDistributions(), 99);
    // Storing the hundredth row sets off the purge. It cuts to 75 rather than just below 100, so
    // the next stores do not each purge again.
    d.samples = 100;
    fHistory->storeDistribution(d);
    EXPECT_EQ(fHistory->countDistributions(), 75);
    const auto all = fHistory->getDistributions();
    ASSERT_EQ(all.size(), 75u);
    // The list runs newest first: 100 down to 26 makes 75 rows.
    EXPECT_EQ(all.front().samples, 100);
    EXPECT_EQ(all.back().samples, 26);
    EXPECT_EQ(all.front().loiUuid, uuid(3));
    EXPECT_EQ(all.front().uuid, uuid(4));
    EXPECT_EQ(all.front().median, 17);
    EXPECT_EQ(all.front().prctile90, 21);
    fHistory->deleteAllDistributions();
    EXPECT_EQ(fHistory->countDistributions(), 0);
}

TEST_F(SwimHistory, DistributionsOfAStyleOutsideTheStylesAreSkipped) {
    // 0 and 5 are the outermost styles accepted, with -1 and 6 just outside them. One bad row must
    // not end the reading, as 3 is stored after both.
    for (int32_t style : {0, 5, 6, -1, 3}) {
        QJSwimStrokesPerTurnDistribution d;
        d.style = style;
        fHistory->storeDistribution(d);
    }
    std::vector<int32_t> styles;
    for (const auto& d : fHistory->getDistributions())
        styles.push_back(d.style);
    // Newest first, hence the reverse of the order stored.
    EXPECT_EQ(styles, (std::vector<int32_t>{3, 5, 0}));
}

TEST_F(SwimHistory, AnOlderTableGainsTheSegmentColumn) {
    // The history lets go of its database before the test changes the table through its own
    // handle. The block below closes that handle in turn before a new history opens.
    fHistory.reset();
    {
        QJSqliteDatabase::SqliteProperties p;
        p.protection = QJSqliteDatabase::kSqlitePropertyProtectionClassC;
        p.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
        QJSqliteDatabase db(p);
        ASSERT_TRUE(db.isOpen());
        db.executeSql("DROP TABLE IF EXISTS SwimHistory");
        db.executeSql(
            "CREATE TABLE SwimHistory (id INTEGER PRIMARY KEY, uuid TEXT, startTime FLOAT, endTime FLOAT, "
            "timestamp FLOAT, pace FLOAT, distance FLOAT, poolLength FLOAT, entryType INTEGER, style "
            "INTEGER, numberOfStrokes INTEGER, totalLaps INTEGER)");
        // No id is given, so SQLite assigns one, and the columns left out are NULL. The migrated
        // row must be readable in spite of them.
        db.executeSql(("INSERT INTO SwimHistory (uuid, startTime, numberOfStrokes) VALUES ('" +
                       QJSwimPersistence::uuidString(uuid(1)) + "', " + std::to_string(fNow - 10) + ", 7)")
                          .c_str());
    }
    fHistory = std::make_unique<QJSwimPersistence>(false);
    // The table created above has no AUTOINCREMENT, and SQLite's ALTER TABLE cannot add it, so
    // adding the segment column alone would not pass here.
    EXPECT_TRUE(fHistory->getDatabase()->tableHasAutoincrement("SwimHistory"));
    fHistory->insertEntries({entry(1, 5, 9)});
    std::vector<QJSwimEntry> out;
    fHistory->getEntries(uuid(1), out);
    ASSERT_EQ(strokes(out), (std::vector<int32_t>{7, 9}));
    // The old row has no segment to carry over and reads as 0, while the new one keeps its 1.
    EXPECT_EQ(out[0].segment, 0);
    EXPECT_EQ(out[1].segment, 1);
}

TEST_F(SwimHistory, LockedAnswersNotAvailable) {
    fHistory.reset();
    // The lock state is set before the history is constructed, so its database is locked from the
    // start.
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    fHistory = std::make_unique<QJSwimPersistence>(false);
    fHistory->insertEntries({entry(1, 5, 9)});
    std::vector<QJSwimEntry> out;
    QJSwimEntry newest;
    EXPECT_EQ(fHistory->queryUsingRecord(QJSwimEntry{}, out), QJSwimPersistence::kResultNotAvailable);
    EXPECT_EQ(fHistory->getEntries(10, out), QJSwimPersistence::kResultNotAvailable);
    EXPECT_EQ(fHistory->getMostRecentEntry(newest), QJSwimPersistence::kResultNotAvailable);
    EXPECT_TRUE(out.empty());
    // -1 tells a table that cannot be read from an empty one, which counts 0.
    EXPECT_EQ(fHistory->countDistributions(), -1);
    EXPECT_FALSE(fHistory->insertDistribution({}));
    EXPECT_TRUE(fHistory->getDistributions().empty());
}

TEST_F(SwimHistory, AHistoryMadeBeforeTheFirstUnlockStoresOnceUnlocked) {
    fHistory.reset();
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    fHistory = std::make_unique<QJSwimPersistence>(false);
    fHistory->insertEntries({entry(1, 5, 9)});
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    // Runs the work that the unlock set off; only then is the same history object expected to
    // store.
    pvtest::drain();
    fHistory->insertEntries({entry(1, 4, 11)});
    std::vector<QJSwimEntry> out;
    EXPECT_EQ(fHistory->queryUsingRecord(QJSwimEntry{}, out), QJSwimPersistence::kResultDone);
    // The record of 9 strokes, inserted while locked, was dropped and not queued for later.
    EXPECT_EQ(strokes(out), std::vector<int32_t>{11});
    fHistory->storeDistribution({});
    EXPECT_EQ(fHistory->countDistributions(), 1);
}

TEST(QJSwimPersistenceUuid, TextFormRoundTrips) {
    const Uuid u = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                    0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    // Printing gives upper case, while parsing takes either case.
    EXPECT_EQ(QJSwimPersistence::uuidString(u), "12345678-9ABC-DEF0-0123-456789ABCDEF");
    EXPECT_EQ(QJSwimPersistence::parseUuid("12345678-9abc-def0-0123-456789abcdef"), u);
    // In turn: no text, one digit short, a wrong character where the first dash belongs, and a
    // letter that is not a hex digit.
    for (const char* bad : {"", "12345678-9abc-def0-0123-456789abcde", "12345678x9abc-def0-0123-456789abcdef",
                            "1234567g-9abc-def0-0123-456789abcdef"})
        EXPECT_FALSE(QJSwimPersistence::parseUuid(bad).has_value()) << bad;
    // Text read back from a damaged file: whatever parses prints back to the same uuid.
    std::mt19937 random(99);
    // The g and the dash mix a bad digit and misplaced separators into the hex digits.
    const std::string alphabet = "0123456789abcdefABCDEFg-";
    for (int i = 0; i < 2000; ++i) {
        // Every third text has the full 36 characters, the others 0 to 39. The fixed seed repeats
        // the same texts on each run.
        std::string text(i % 3 == 0 ? 36 : random() % 40, ' ');
        for (char& c : text)
            c = alphabet[random() % alphabet.size()];
        if (auto parsed = QJSwimPersistence::parseUuid(text)) {
            // Uuids are compared, not texts, because printing turns lower case into upper case.
            EXPECT_EQ(QJSwimPersistence::parseUuid(QJSwimPersistence::uuidString(*parsed)), parsed) << text;
        }
    }
}

} // namespace
