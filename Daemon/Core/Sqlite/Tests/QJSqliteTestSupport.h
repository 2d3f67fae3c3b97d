#pragma once
// Shared by the SQLite layer's tests: a fixture with a fresh root, an unlocked key bag, the daemon
// settings of that root, and a fixed software version and serial number; and small SQL helpers.
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Daemon/Core/Sqlite/QJSqliteDatabaseManager.h"
#include "Daemon/Core/Sqlite/QJSqliteEnvironment.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <functional>
#include <string>

namespace qjsqlitetest {

inline constexpr const char* kVersion = "10.2";
inline constexpr const char* kSerial = "SERIAL-1";

class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override {
        pvsim::KeyBag::reset();
        QJDaemonSettings::instance()->synchronize();
        QJSqliteEnvironment::reset();
        QJSqliteEnvironment environment;
        environment.softwareVersion = [this] { return fVersion; };
        environment.serialNumber = [this] { return fSerial; };
        QJSqliteEnvironment::set(environment);
        QJSqliteDatabaseManager::instance().readSettings();
    }
    void TearDown() override {
        QJSqliteEnvironment::reset();
        pvsim::KeyBag::reset();
        QJDaemonSettings::instance()->synchronize();
        QJSqliteDatabaseManager::instance().readSettings();
    }

    static QJSqliteDatabase::SqliteProperties properties(int32_t protection, int32_t persistence,
                                                         bool readOnly = false, bool rowCounts = false,
                                                         std::string path = {}) {
        QJSqliteDatabase::SqliteProperties p;
        p.protection = protection;
        p.persistence = persistence;
        p.readOnly = readOnly;
        p.maintainRowCounts = rowCounts;
        p.path = std::move(path);
        return p;
    }
    // An unprotected writable database file of its own below the root.
    QJSqliteDatabase::SqliteProperties file(const std::string& name, bool rowCounts = false) const {
        return properties(QJSqliteDatabase::kSqlitePropertyProtectionNone,
                          QJSqliteDatabase::kSqlitePropertyPersistenceCache, false, rowCounts,
                          root.makeDirectory("db") + "/" + name);
    }
    std::string storeDirectory() const { return QJSqliteEnvironment::current().storeDirectory(); }

    pvtest::TemporaryRoot root;
    std::string fVersion = kVersion;
    std::string fSerial = kSerial;
};

// The first column of the first row of sql as text ("" without a row).
inline std::string queryText(QJSqliteDatabase& db, const std::string& sql) {
    auto statement = db.createStatement(sql.c_str());
    sqlite3_stmt* s = statement->getStatement();
    if (!s || sqlite3_step(s) != SQLITE_ROW)
        return {};
    const unsigned char* text = sqlite3_column_text(s, 0);
    return text ? reinterpret_cast<const char*>(text) : "";
}

inline int64_t queryInt(QJSqliteDatabase& db, const std::string& sql) {
    auto statement = db.createStatement(sql.c_str());
    sqlite3_stmt* s = statement->getStatement();
    if (!s || sqlite3_step(s) != SQLITE_ROW)
        return -1;
    return sqlite3_column_int64(s, 0);
}

// For a death test: runs work, which ends the process through an assertion, with the unified log
// captured; the assertion's flush hook prints each line to stderr as "captured: <line>", so the death
// test's pattern can match the log lines (their privacy included) before the assertion's own text.
inline pvtest::LogCapture*& capturedBeforeAssertion() {
    static pvtest::LogCapture* capture = nullptr;
    return capture;
}
inline void runCapturingLogUntilAssertion(const std::function<void()>& work) {
    pvtest::LogCapture capture;
    capturedBeforeAssertion() = &capture;
    PVAssertSetFlushHook([] {
        for (const std::string& line : capturedBeforeAssertion()->lines())
            fprintf(stderr, "captured: %s\n", line.c_str());
    });
    work();
}

} // namespace qjsqlitetest
