/*
 * A fixture installs a process-wide SQLite environment before each test and resets it afterwards,
 * while small builders make the properties and records the tests pass in. A fixture that derives
 * from it has to call SetUp first and TearDown last, so that nothing opens a database outside that
 * window.
 */
#pragma once
// Shared by the compass bias database tests: a fresh root whose store directory holds the consolidated
// database, a fixed serial number, the virtual clock, and record builders.
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Daemon/Core/Sqlite/QJSqliteEnvironment.h"
#include "Daemon/Motion/Compass/QJCompassDatabaseRecord.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qjcompassdbtest {

class CompassDatabaseTest : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        QJSqliteEnvironment environment;
        const std::string store = root.makeDirectory("store") + "/";
        environment.storeDirectory = [store] { return store; };
        // Captures the fixture rather than a copy of the string, so a test that assigns serial
        // changes what the next call returns.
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
    // Fields not named here keep the record's own defaults.
    QJCompassDatabaseRecord r;
    r.biasX = biasX;
    r.level = level;
    r.magnitude = magnitude;
    r.inclination = inclination;
    r.timestamp = timestamp;
    return r;
}

} // namespace qjcompassdbtest
