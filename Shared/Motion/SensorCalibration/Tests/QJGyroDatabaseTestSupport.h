#pragma once
// What the gyro database tests share: a factory table made of records in 1/256, and a fixture with a
// silo and an isolated universe of its own, a database made and destroyed on that silo, calls run there
// and the factory-table and file settings put back afterwards.
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Platform/Core/PVData.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace qjgyrotest {

struct Raw {
    int16_t temperature, x, y, z; // in 1/256
};

// Version 2, then the records; trailing bytes of 0x7F after them.
inline PVDataRef factoryTable(const std::vector<Raw>& records, size_t trailing = 0) {
    std::vector<uint8_t> bytes = {2, 0};
    auto put = [&](int16_t v) {
        bytes.push_back(uint8_t(uint16_t(v) & 0xFF));
        bytes.push_back(uint8_t(uint16_t(v) >> 8));
    };
    for (const Raw& r : records) {
        put(r.temperature);
        put(r.x);
        put(r.y);
        put(r.z);
    }
    bytes.insert(bytes.end(), trailing, 0x7F);
    return PVData::create(bytes.data(), bytes.size());
}

template <class Database> class DatabaseTest : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        fVersion = "2000";
        fSilo = QJDispatchSilo::create("GyroDatabaseTest");
        fUniverse = QJIntersiloUniverse::newIsolatedUniverse(fSilo);
    }
    void TearDown() override {
        close();
        for (const char* key : {"GYTTOverride", "GyroCalDbFile"})
            QJDaemonSettings::instance()->remove(key);
        SqliteTest::TearDown();
    }
    void factory(const std::vector<Raw>& records) {
        QJDaemonSettings::instance()->set("GYTTOverride", PVTypeRef(factoryTable(records)));
    }
    template <class... Args> void make(Args&&... args) {
        fSilo->sync([&] { fDb = std::make_unique<Database>(fUniverse, std::forward<Args>(args)...); });
    }
    void close() {
        fSilo->sync([&] { fDb.reset(); });
    }
    template <class F> auto on(F f) {
        decltype(f()) result{};
        fSilo->sync([&] { result = f(); });
        return result;
    }

    QJSiloRef fSilo;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<Database> fDb;
};

} // namespace qjgyrotest
