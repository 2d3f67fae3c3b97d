// The recorder databases' store path against a bare baseline measured in the same run: 100,000 records
// buffered while the device is locked and stored when it unlocks (one counted transaction, each record
// checked against the most recent stored one), beside a bare sqlite3 loop of one prepared INSERT per
// record in one transaction over the same table, index and journal mode.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Sqlite/QJSqliteEnvironment.h"
#include "Daemon/Core/Sqlite/Tests/Fixtures/QJStepTestRecorderDb.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Device/PVKeyBag.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

constexpr int kRecords = 100000;
constexpr double kStart = 700000000.0;

std::string gRoot;

void removeDatabase(const std::string& path) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        std::filesystem::remove(path + suffix);
}

// The bare loop: its file made afresh with the schema outside the measured part, as the recorder's is.
struct BareLoop {
    std::string path;
    sqlite3* db = nullptr;
    bool complete = true;

    void prepare() {
        path = gRoot + "/bare.db";
        removeDatabase(path);
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db,
                     "pragma page_size = 4096; pragma journal_mode=WAL; "
                     "CREATE TABLE StepTestHistory (id INTEGER PRIMARY KEY AUTOINCREMENT, startTime FLOAT, "
                     "count INTEGER); CREATE INDEX StepTestHistoryIndex ON StepTestHistory (startTime)",
                     nullptr, nullptr, nullptr);
    }
    void run() {
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO StepTestHistory (startTime, count) VALUES (?, ?)", -1, &insert,
                           nullptr);
        sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
        for (int i = 0; i < kRecords; ++i) {
            sqlite3_bind_double(insert, 1, kStart + i * 2.56);
            sqlite3_bind_int(insert, 2, i);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr);
        sqlite3_finalize(insert);
        sqlite3_close(db);
        db = nullptr;
    }
    void finish() {}
};

// The recorder's store path: records buffered while the device is locked, stored on the unlock.
struct StorePath {
    std::unique_ptr<QJStepTestRecorderDb> recorder;
    bool complete = true;

    void prepare() {
        QJSqliteDatabase::SqliteProperties properties;
        properties.protection = QJSqliteDatabase::kSqlitePropertyProtectionClassC;
        properties.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
        removeDatabase(QJSqliteDatabase::getDatabasePath(properties));
        pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
        recorder = std::make_unique<QJStepTestRecorderDb>();
    }
    void run() {
        for (int i = 0; i < kRecords; ++i) {
            QJStepTestRecord record;
            record.startTime = kStart + i * 2.56;
            record.count = i;
            recorder->addSuspectRecord(record);
        }
        pvsim::KeyBag::setBootState(PVKeyBag::kLockStateUnlocked, true);
        recorder->setDatabaseAccessible();
    }
    void finish() {
        complete = recorder->inserted() == kRecords;
        recorder.reset();
    }
};

} // namespace

int main(int argc, char** argv) {
    if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
        return status;
    // Everything below a root of its own, removed at the end.
    char pattern[] = "/tmp/vantaged-sqlite-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    gRoot = pattern;
    setenv("VANTAGED_ROOT", gRoot.c_str(), 1);
    QJDaemonSettings::instance()->synchronize();
    QJDaemonSettings::instance()->set("ActivityInMemoryBufferSize", kRecords + 1);

    const int status = BenchmarkMain(
        argc, argv,
        {{"recorder store path for 100,000 records (target within 1.5x)", "BM_RecorderStorePath",
          "BM_BareSqliteInsertLoop"}},
        {BenchmarkPreparedRegion<BareLoop>("BM_BareSqliteInsertLoop", kRecords),
         BenchmarkPreparedRegion<StorePath>("BM_RecorderStorePath", kRecords)}, 1);
    std::filesystem::remove_all(gRoot);
    return status;
}
