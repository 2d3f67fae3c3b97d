#pragma once
// Shared by the compass bias database tests: a fresh root whose store directory holds the consolidated
// database, a fixed serial number, the virtual clock, motion settings from a map, and record builders.
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Daemon/Core/Sqlite/QJSqliteEnvironment.h"
#include "Daemon/Motion/Compass/QJCompassDatabaseRecord.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace qjcompassdbtest {

class MapSettings : public QJMotionSettings {
public:
    bool getInteger(const std::string& key, int64_t& value) const override {
        auto it = values.find(key);
        if (it == values.end())
            return false;
        value = int64_t(it->second);
        return true;
    }
    bool getBool(const std::string& key, bool& value) const override {
        auto it = values.find(key);
        if (it == values.end())
            return false;
        value = it->second != 0;
        return true;
    }
    bool getDouble(const std::string& key, double& value) const override {
        auto it = values.find(key);
        if (it == values.end())
            return false;
        value = it->second;
        return true;
    }
    std::map<std::string, double> values;
};

class CompassDatabaseTest : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        QJSqliteEnvironment environment;
        const std::string store = root.makeDirectory("store") + "/";
        environment.storeDirectory = [store] { return store; };
        environment.serialNumber = [this] { return serial; };
        QJSqliteEnvironment::set(environment);
    }
    void TearDown() override { QJSqliteEnvironment::reset(); }

    static QJSqliteDatabase::SqliteProperties consolidated() {
        QJSqliteDatabase::SqliteProperties p;
        p.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceConsolidated;
        return p;
    }

    pvtest::TemporaryRoot root;
    std::string serial = "SERIAL-1";
};

inline QJCompassDatabaseRecord record(float biasX, int32_t level, float magnitude = 45,
                                      float inclination = 60, double timestamp = 700000000) {
    QJCompassDatabaseRecord r;
    r.biasX = biasX;
    r.level = level;
    r.magnitude = magnitude;
    r.inclination = inclination;
    r.timestamp = timestamp;
    return r;
}

} // namespace qjcompassdbtest
