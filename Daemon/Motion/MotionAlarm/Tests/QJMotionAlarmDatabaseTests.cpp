// The motion alarm table: upsert by (bundle identifier, name), the unique index, refused empty names,
// identifiers never reused, and the read-back of every field.
#include "Daemon/Motion/MotionAlarm/QJMotionAlarmDatabase.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

namespace {

// Gives each test a database over the file alarms.db, and a builder for alarms that share one
// bundle and differ by name.
class MotionAlarmDatabase : public qjsqlitetest::SqliteTest {
protected:
    JXMotionAlarm alarm(std::string name, uint32_t type = 15, uint32_t duration = 60) {
        JXMotionAlarm a;
        a.name = std::move(name);
        a.bundleId = "com.example.app";
        a.type = type;
        a.duration = duration;
        return a;
    }
    void SetUp() override {
        SqliteTest::SetUp();
        fDb = std::make_unique<QJMotionAlarmDatabase>(file("alarms.db"));
    }
    void TearDown() override {
        // The database is closed before the base class tears down what it set up.
        fDb.reset();
        SqliteTest::TearDown();
    }
    std::unique_ptr<QJMotionAlarmDatabase> fDb;
};

TEST_F(MotionAlarmDatabase, UpsertKeepsTheIdentifierAndAPlainInsertOfATwinFails) {
    JXMotionAlarm first = alarm("wake");
    ASSERT_TRUE(fDb->upsertAlarm(first));
    // The upsert writes the identifier it assigned back into its argument.
    EXPECT_GT(first.alarmId, 0u);
    // Same bundle and name, but another type, duration, repeats and state: the upsert must find
    // the old row by its key and overwrite the rest.
    JXMotionAlarm twin = alarm("wake", 3, 900);
    twin.repeats = true;
    twin.state = JXMotionAlarm::kPending0 + 4;
    ASSERT_TRUE(fDb->upsertAlarm(twin));
    EXPECT_EQ(twin.alarmId, first.alarmId);
    auto stored = fDb->getAlarm("com.example.app", "wake");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, twin); // every field read back
    JXMotionAlarm plain = alarm("wake");
    // insertAlarm does not fall back to an update, so the existing row stays and the count below
    // remains 1.
    EXPECT_FALSE(fDb->insertAlarm(plain)); // the unique index
    EXPECT_EQ(fDb->getAllAlarms().size(), 1u);
    // The same name under another bundle is another alarm.
    JXMotionAlarm other = alarm("wake");
    other.bundleId = "com.example.other";
    ASSERT_TRUE(fDb->upsertAlarm(other));
    EXPECT_EQ(fDb->getAlarmsForBundle("com.example.app").size(), 1u);
    EXPECT_EQ(fDb->getAlarmForId(other.alarmId)->bundleId, "com.example.other");
}

TEST_F(MotionAlarmDatabase, EmptyNamesAreRefusedAndIdentifiersNeverReused) {
    pvtest::LogCapture log;
    JXMotionAlarm unnamed = alarm("");
    EXPECT_FALSE(fDb->upsertAlarm(unnamed));
    EXPECT_TRUE(log.contains("Unable to update alarm because bundleId or name is empty."));
    EXPECT_TRUE(fDb->getAllAlarms().empty());
    JXMotionAlarm a = alarm("a");
    ASSERT_TRUE(fDb->upsertAlarm(a));
    ASSERT_TRUE(fDb->deleteAlarm(a.bundleId, a.name));
    EXPECT_TRUE(fDb->deleteAlarm(a.bundleId, "never stored")); // no row is not a failure
    JXMotionAlarm again = alarm("a");
    ASSERT_TRUE(fDb->upsertAlarm(again));
    // With a plain SQLite row id, deleting the only row would let the next insert take the same
    // number again. A greater one means that an old identifier cannot reach a newer alarm, as the
    // next check confirms.
    EXPECT_GT(again.alarmId, a.alarmId);
    EXPECT_FALSE(fDb->getAlarmForId(a.alarmId));
}

TEST_F(MotionAlarmDatabase, AnyNonZeroRepeatsReadsAsTrueAndALockedDatabaseRefusesEverything) {
    JXMotionAlarm a = alarm("r");
    ASSERT_TRUE(fDb->upsertAlarm(a));
    {
        // A raw connection is needed because the alarm's own field is a bool and could not carry a
        // 7. The block closes it before the value is read back.
        QJSqliteDatabase raw(file("alarms.db"));
        ASSERT_TRUE(raw.executeSql("UPDATE MotionAlarm SET repeats = 7"));
    }
    EXPECT_TRUE(fDb->getAlarm(a.bundleId, a.name)->repeats);

    // The class-C cache database before the first unlock.
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    // Built without a path, unlike fDb, and only after the key bag was set to locked.
    QJMotionAlarmDatabase locked;
    pvtest::LogCapture log;
    EXPECT_FALSE(locked.isDbAccessible());
    JXMotionAlarm b = alarm("b");
    // While locked, each call fails in its usual way: false for a write, an empty list or no alarm
    // for a read. A caller cannot tell an empty list from a refused one without isDbAccessible.
    EXPECT_FALSE(locked.upsertAlarm(b));
    EXPECT_TRUE(locked.getAllAlarms().empty());
    EXPECT_FALSE(locked.getAlarmForId(1));
    EXPECT_TRUE(log.contains("Database is not accessible."));
}

} // namespace
