// The sensor recorder's database: the flush threshold, meta rows of packets still in memory and their
// offsets before and after the container is written, empty ranges, the purge, the schema version, rows
// left by a daemon that stopped, the locked device, both sensors on the one file across the unlock, and the
// obsolete tables of the general cache file; plus the mended reads (a copy that stops at the
// first packet that does not fit, a container larger than the reader's buffer, the container cap).
#include "Daemon/Motion/SensorRecorder/QJSensorRecorderDb.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <memory>
#include <vector>

namespace {

using Meta = QJSensorRecorderSensorMeta;
constexpr double kNow = pvtest::VirtualClockScope::kDefaultAbsoluteTime;
constexpr auto kAccel = QJSensorRecorder_Types::kAccelerometer;

QJSensorRecorderDataPacket packet(double startTime, uint32_t size, uint8_t fill) {
    QJSensorRecorderDataPacket p;
    p.startTime = startTime;
    p.timestamp = uint64_t(startTime * 1000);
    p.size = size;
    p.data = std::make_shared<const std::vector<uint8_t>>(size, fill);
    return p;
}

class SensorRecorderDbTest : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        fVersion = "2245.5.1";
    }
    void TearDown() override {
        pvtest::drain();
        QJDaemonSettings::instance()->synchronize();
        SqliteTest::TearDown();
    }
    std::unique_ptr<QJSensorRecorderDb> make(bool inMemory = true) {
        return std::make_unique<QJSensorRecorderDb>(inMemory, "", kAccel);
    }
    static std::vector<Meta> metas(QJSensorRecorderDb& db, double start, double end) {
        std::vector<Meta> out;
        EXPECT_TRUE(db.getSensorRecordMetaIds(start, end, out));
        return out;
    }
    static std::vector<uint8_t> read(QJSensorRecorderDb& db, uint64_t metaId, uint64_t dataId = 0,
                                     uint32_t capacity = QJSensorRecorderDb::kContainerCapacity, bool* ok = nullptr) {
        std::vector<uint8_t> buffer(capacity);
        QJSensorRecorderSensorData data{dataId, buffer.data(), capacity};
        const bool result = db.getSensorRecordData(data, metaId);
        if (ok)
            *ok = result;
        buffer.resize(result ? data.length : 0);
        return buffer;
    }
    static int64_t count(QJSensorRecorderDb& db, const std::string& table) {
        return qjsqlitetest::queryInt(*db.getDatabase(), "SELECT COUNT(*) FROM " + table);
    }

    pvtest::VirtualClockScope clock;
};

TEST_F(SensorRecorderDbTest, TheTablesAreNamedAfterTheType) {
    QJSensorRecorderDb gyro(true, "", QJSensorRecorder_Types::kGyroscope);
    EXPECT_EQ(gyro.dataTable(), "SensorRecorderGyroData");
    EXPECT_EQ(gyro.metaTable(), "SensorRecorderGyroMeta");
    EXPECT_EQ(gyro.cacheSizeBytes(), 131072);
    EXPECT_STREQ(QJSensorRecorder_Types::typeName(2), "");
}

TEST_F(SensorRecorderDbTest, ReachingTheBudgetKeepsPacketsInMemoryPassingItWritesOneContainer) {
    QJDaemonSettings::instance()->set("SensorRecorderCacheSizeBytes", 100);
    auto db = make();
    db->insertRecord(packet(kNow - 10, 60, 1));
    db->insertRecord(packet(kNow - 9, 40, 2));
    EXPECT_EQ(db->packetsInMemory(), 2u);
    EXPECT_EQ(count(*db, db->dataTable()), 0);
    db->insertRecord(packet(kNow - 8, 1, 3));
    EXPECT_EQ(db->packetsInMemory(), 0u);
    EXPECT_EQ(count(*db, db->dataTable()), 1);
    const auto rows = metas(*db, 0, kNow);
    ASSERT_EQ(rows.size(), 3u);
    const Meta last = rows[2];
    EXPECT_EQ(last.offset, 100u);
    EXPECT_EQ(read(*db, last.identifier).size(), 101u);
}

TEST_F(SensorRecorderDbTest, MetaRowsOfPacketsInMemoryLocateThemBeforeAndAfterTheContainerIsWritten) {
    auto db = make();
    db->insertRecord(packet(kNow - 30, 10, 0xA));
    db->insertRecord(packet(kNow - 20, 20, 0xB));
    db->insertRecord(packet(kNow - 10, 30, 0xC));
    const auto before = metas(*db, kNow - 100, kNow);
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(db->packetsInMemory(), 3u);
    const uint8_t fills[] = {0xA, 0xB, 0xC};
    auto check = [&](const std::vector<Meta>& rows, bool inMemory) {
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(i);
            const Meta m = rows[i];
            EXPECT_EQ(m.dataIdentifier == 0, inMemory);
            const auto bytes = read(*db, m.identifier);
            ASSERT_GE(bytes.size(), size_t(m.offset) + m.dataSize);
            EXPECT_EQ(bytes[m.offset], fills[i]);
            EXPECT_EQ(bytes[m.offset + m.dataSize - 1], fills[i]);
        }
    };
    check(before, true);
    // A packet after the query joins the copy behind them; the rows already written keep their offsets.
    db->insertRecord(packet(kNow - 5, 5, 0xD));
    db->flushToDb();
    std::vector<Meta> after;
    for (const Meta& m : before) {
        Meta again;
        ASSERT_TRUE(db->getSensorRecordMeta(m.identifier, &again));
        after.push_back(again);
    }
    check(after, false);
    EXPECT_EQ(metas(*db, kNow - 100, kNow).size(), 4u);
    Meta since;
    ASSERT_TRUE(db->getSensorRecordMetaSinceId(before[1].identifier + 1, &since));
    EXPECT_EQ(since.identifier, before[2].identifier);
}

TEST_F(SensorRecorderDbTest, QueryCases) {
    auto db = make();
    db->insertRecord(packet(kNow - 50, 8, 1));
    db->insertRecord(packet(kNow - 40, 8, 2));
    db->flushToDb();
    struct Case {
        const char* name;
        double start, end;
        size_t rows;
    } cases[] = {
        {"all", kNow - 100, kNow, 2},
        {"nothing at or after start", kNow - 30, kNow, 0},
        {"nothing before end", kNow - 100, kNow - 60, 0},
        {"the first only", kNow - 100, kNow - 45, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(metas(*db, c.start, c.end).size(), c.rows);
    }
    bool ok = true;
    read(*db, 0, 0, 64, &ok);
    EXPECT_FALSE(ok) << "both identifiers 0";
    read(*db, 999, 0, 64, &ok);
    EXPECT_FALSE(ok) << "no such meta";
    Meta none;
    EXPECT_FALSE(db->getSensorRecordMeta(999, &none));
}

TEST_F(SensorRecorderDbTest, TheInMemoryCopyStopsAtTheFirstPacketThatDoesNotFit) {
    auto db = make();
    db->insertRecord(packet(kNow - 30, 10, 1));
    db->insertRecord(packet(kNow - 20, 30, 2));
    db->insertRecord(packet(kNow - 10, 5, 3));
    const auto rows = metas(*db, kNow - 100, kNow);
    ASSERT_EQ(rows.size(), 3u);
    // 10 + 30 passes 35: the 5-byte packet behind would land where the 30-byte one belongs.
    const auto bytes = read(*db, rows[0].identifier, 0, 35);
    EXPECT_EQ(bytes.size(), 10u);
}

TEST_F(SensorRecorderDbTest, AContainerLargerThanTheReadersBufferIsAFailedRead) {
    auto db = make();
    db->insertRecord(packet(kNow - 30, 100, 1));
    db->flushToDb();
    const auto rows = metas(*db, kNow - 100, kNow);
    ASSERT_EQ(rows.size(), 1u);
    const Meta m = rows[0];
    bool ok = true;
    read(*db, m.identifier, 0, 99, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(read(*db, 0, m.dataIdentifier, 100, &ok).size(), 100u);
    EXPECT_TRUE(ok);
}

TEST_F(SensorRecorderDbTest, ContainersNeverOutgrowTheReadersBuffers) {
    QJDaemonSettings::instance()->set("SensorRecorderCacheSizeBytes", 1 << 20);
    auto db = make();
    EXPECT_EQ(db->cacheSizeBytes(), int32_t(QJSensorRecorderDb::kContainerCapacity));
    db->insertRecord(packet(kNow - 30, QJSensorRecorderDb::kContainerCapacity + 1, 1));
    EXPECT_EQ(db->packetsInMemory(), 0u) << "a packet larger than every buffer is refused";
    db->insertRecord(packet(kNow - 20, 100000, 2));
    db->insertRecord(packet(kNow - 10, 100000, 3));
    EXPECT_EQ(count(*db, db->dataTable()), 1) << "the first went out before the second made it too large";
    EXPECT_EQ(db->packetsInMemory(), 1u);
}

TEST_F(SensorRecorderDbTest, PurgeCases) {
    struct Case {
        const char* name;
        std::vector<double> containerAges; // one packet per container, oldest first
        QJAggregationRules rules;
        int64_t containersLeft;
    } cases[] = {
        {"keeps the newest older container", {10000, 7200, 100}, {{3600, DBL_MAX}}, 2},
        {"a single container", {10000}, {{3600, DBL_MAX}}, 1},
        {"rule value 0", {10000, 7200, 100}, {{3600, 0}}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = make();
        for (double age : c.containerAges) {
            db->insertRecord(packet(kNow - age, 16, 1));
            db->flushToDb();
        }
        // A packet still in memory whose row a query wrote is not purged with the old containers.
        db->insertRecord(packet(kNow - 50, 16, 2));
        EXPECT_EQ(metas(*db, 0, kNow).size(), c.containerAges.size() + 1);
        db->aggregateRecords(c.rules);
        EXPECT_EQ(count(*db, db->dataTable()), c.containersLeft);
        EXPECT_EQ(count(*db, db->metaTable()), c.containersLeft + 1);
        EXPECT_EQ(qjsqlitetest::queryInt(*db->getDatabase(), "SELECT COUNT(*) FROM " + db->metaTable() +
                                                                  " WHERE dataId = 0"),
                  1);
    }
}

TEST_F(SensorRecorderDbTest, RestartDropsOlderTablesAndRowsOfPacketsThatWereInMemory) {
    struct Case {
        const char* name;
        const char* tableVersion;
        int64_t containersAfter, metasAfter;
    } cases[] = {
        {"current version", "2245.5.1", 1, 1},
        {"older than 2245.4.99", "2245.4.98", 0, 0},
        {"unknown version", "", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJSqliteDatabaseManager::instance().readSettings();
        fVersion = c.tableVersion;
        {
            auto db = make(false);
            ASSERT_TRUE(db->accessible());
            db->getDatabase()->executeSql("DELETE FROM SensorRecorderAccelData");
            db->getDatabase()->executeSql("DELETE FROM SensorRecorderAccelMeta");
            db->insertRecord(packet(kNow - 30, 16, 1));
            db->flushToDb();
            db->insertRecord(packet(kNow - 20, 16, 2));
            EXPECT_EQ(metas(*db, 0, kNow).size(), 2u);
            db->getDatabase()->recordTableVersion("SensorRecorderAccelData");
        }
        fVersion = "2245.5.1";
        auto db = make(false);
        EXPECT_EQ(count(*db, "SensorRecorderAccelData"), c.containersAfter);
        EXPECT_EQ(count(*db, "SensorRecorderAccelMeta"), c.metasAfter);
    }
}

TEST_F(SensorRecorderDbTest, BeforeTheFirstUnlockInsertsDropAndQueriesFail) {
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    auto db = make(false);
    EXPECT_FALSE(db->accessible());
    EXPECT_TRUE(db->holdsInMemoryTransaction());
    db->insertRecord(packet(kNow - 30, 16, 1));
    EXPECT_EQ(db->packetsInMemory(), 0u);
    std::vector<Meta> out;
    EXPECT_FALSE(db->getSensorRecordMetaIds(0, kNow, out));
    Meta meta;
    EXPECT_FALSE(db->getSensorRecordMeta(1, &meta));
    EXPECT_FALSE(db->getSensorRecordMetaSinceId(1, &meta));
    bool ok = true;
    read(*db, 1, 0, 64, &ok);
    EXPECT_FALSE(ok);

    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvtest::drain();
    ASSERT_TRUE(db->accessible());
    EXPECT_FALSE(db->holdsInMemoryTransaction());
    db->insertRecord(packet(kNow - 20, 16, 2));
    EXPECT_EQ(db->packetsInMemory(), 1u);
    EXPECT_EQ(metas(*db, 0, kNow).size(), 1u);
}

TEST_F(SensorRecorderDbTest, BothSensorsShareTheFileAfterTheUnlockAndKeepTheirOwnContainers) {
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    auto accel = make(false);
    auto gyro = std::make_unique<QJSensorRecorderDb>(false, "", QJSensorRecorder_Types::kGyroscope);
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvtest::drain();
    ASSERT_TRUE(accel->accessible());
    ASSERT_TRUE(gyro->accessible());
    EXPECT_EQ(accel->getDatabase()->getPath(), gyro->getDatabase()->getPath());
    // The two interleave on one connection: queries of one, containers of the other.
    for (int i = 0; i < 5; ++i) {
        accel->insertRecord(packet(kNow - 100 + i, 10, uint8_t(i)));
        gyro->insertRecord(packet(kNow - 100 + i, 20, uint8_t(i + 10)));
        if (i % 2) {
            EXPECT_EQ(metas(*accel, 0, kNow).size(), size_t(i + 1));
            gyro->flushToDb();
        }
    }
    accel->flushToDb();
    for (auto* db : {accel.get(), gyro.get()}) {
        SCOPED_TRACE(db->metaTable());
        const uint8_t first = db == accel.get() ? 0 : 10;
        const auto rows = metas(*db, 0, kNow);
        ASSERT_EQ(rows.size(), 5u);
        for (size_t i = 0; i < rows.size(); ++i) {
            const auto bytes = read(*db, rows[i].identifier);
            ASSERT_GE(bytes.size(), size_t(rows[i].offset) + rows[i].dataSize);
            EXPECT_EQ(bytes[rows[i].offset], first + i);
        }
    }
    // The gyroscope's containers hold packets 0-1 and 2-3: its purge keeps the second, the accelerometer's
    // single container stays.
    accel->aggregateRecords({{10, DBL_MAX}});
    gyro->aggregateRecords({{10, DBL_MAX}});
    EXPECT_EQ(metas(*accel, 0, kNow).size(), 5u);
    EXPECT_EQ(metas(*gyro, 0, kNow).size(), 3u);
}

TEST_F(SensorRecorderDbTest, TheFourTablesGoFromTheGeneralCacheFileAndItsOtherTablesStay) {
    QJSqliteDatabase::SqliteProperties general;
    general.protection = QJSqliteDatabase::kSqlitePropertyProtectionClassC;
    general.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
    QJSqliteDatabase other(general);
    ASSERT_TRUE(other.isOpen());
    for (const char* sql : {"CREATE TABLE SensorRecorderAccelData (id INTEGER)",
                            "CREATE TABLE SensorRecorderGyroMeta (id INTEGER)",
                            "CREATE TABLE Kept (id INTEGER)", "INSERT INTO Kept VALUES (1)"})
        ASSERT_TRUE(other.executeSql(sql)) << sql;
    {
        auto db = make(false);
        ASSERT_TRUE(db->accessible());
    }
    EXPECT_FALSE(other.tableExists("SensorRecorderAccelData"));
    EXPECT_FALSE(other.tableExists("SensorRecorderGyroMeta"));
    // The general cache's own connection goes on working.
    EXPECT_TRUE(other.executeSql("INSERT INTO Kept VALUES (2)"));
    EXPECT_EQ(qjsqlitetest::queryInt(other, "SELECT COUNT(*) FROM Kept"), 2);
}

} // namespace
