#pragma once
// The fixture of the learning tests over the micro-location database: the SQLite tests' fresh root and
// settings, the database in the root's class-B cache file (made on first use, closed before the root
// goes), and a setter of the daemon settings.
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZatabase.h"

#include <memory>

class MicroLocationDatabaseTest : public qjsqlitetest::SqliteTest {
protected:
    void TearDown() override {
        fDb.reset();
        SqliteTest::TearDown();
    }
    QJMicroDavezadaZatabase& db() {
        if (!fDb)
            fDb = std::make_unique<QJMicroDavezadaZatabase>();
        return *fDb;
    }
    void set(const char* key, const PVTypeRef& value) { QJDaemonSettings::instance()->set(key, value); }

    std::unique_ptr<QJMicroDavezadaZatabase> fDb;
};
