// The step-count history's store path against raw SQLite in the same run: 10,000 step entries stored one
// by one while the database is open (each in its own transaction, read against the latest row for the
// offsets, then inserted), beside a bare sqlite3 loop that inserts the same 15 columns of the same rows
// with one prepared statement, one transaction per row, over the same table, index and journal mode.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Shared/StepCount/QJStepCountRecorderDb.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Device/PVKeyBag.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

// Both loops insert one row per index up to this number, and History::finish compares the stored
// row count with it.
constexpr int kRecords = 10000;
constexpr double kStart = 700000000.0;

std::string gRoot;

// Deletes the main file with its journal, WAL and shared-memory companions, since a leftover -wal
// could be picked up by the new file of the same name. std::filesystem::remove does not treat a
// missing file as an error, so the first pass needs no special case.
void removeDatabase(const std::string& path) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        std::filesystem::remove(path + suffix);
}

// The count is a running total that starts at 1000 and grows by 3, while the distance is constant
// per entry. Entry 2 starts at kStart + 5.12 with count 1006 and has its first step one second
// earlier.
QJStepCountEntry entryAt(int i) {
    QJStepCountEntry e;
    e.startTime = e.timestamp = kStart + i * 2.56;
    e.firstStepTime = e.startTime - 1;
    e.count = uint32_t(1000 + 3 * i);
    e.distance = e.rawDistance = 2.1;
    e.currentPace = 0.5;
    e.activeTime = i * 2.56;
    return e;
}

struct BareLoop {
    std::string path;
    sqlite3* db = nullptr;
    bool complete = true;

    void prepare() {
        path = gRoot + "/bare.db";
        removeDatabase(path);
        sqlite3_open(path.c_str(), &db);
        // The page size has to be set first, because SQLite no longer changes it once the file is
        // in WAL mode.
        sqlite3_exec(
            db,
            "pragma page_size = 4096; pragma journal_mode=WAL; "
            "CREATE TABLE StepCountHistory (id INTEGER PRIMARY KEY AUTOINCREMENT, startTime FLOAT, "
            "timestamp FLOAT, count INTEGER, distance FLOAT, rawdistance FLOAT, floorsAscended INTEGER, "
            "floorsDescended INTEGER, pace FLOAT, activeTime FLOAT, firstStepTime FLOAT, pushCount "
            "INTEGER, workoutType INTEGER, elevationAscended INTEGER, elevationDescended INTEGER, "
            "distanceSource INTEGER); CREATE INDEX StepCountHistoryIndex ON StepCountHistory (startTime)",
            nullptr, nullptr, nullptr);
    }
    // Closing the connection belongs to the run, so the checkpoint SQLite makes when the last
    // connection to a WAL database closes is included. prepare has to open a new connection before
    // the next run.
    void run() {
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(
            db,
            "INSERT INTO StepCountHistory (startTime, timestamp, count, distance, rawdistance, "
            "floorsAscended, floorsDescended, pace, activeTime, firstStepTime, pushCount, "
            "workoutType, elevationAscended, elevationDescended, distanceSource) VALUES (?, ?, ?, "
            "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            -1, &insert, nullptr);
        for (int i = 0; i < kRecords; ++i) {
            const QJStepCountEntry e = entryAt(i);
            sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
            sqlite3_bind_double(insert, 1, e.startTime);
            sqlite3_bind_double(insert, 2, e.timestamp);
            // Stored relative to the first entry, not as the entry's own count: entry 4 carries
            // count 1012 and stores 12.
            sqlite3_bind_int64(insert, 3, 3 * i);
            // Distances are stored as running totals, so row 0 holds 0 and row 10 holds 21.
            sqlite3_bind_double(insert, 4, e.distance * i);
            sqlite3_bind_double(insert, 5, e.rawDistance * i);
            sqlite3_bind_int64(insert, 6, 0);
            sqlite3_bind_int64(insert, 7, 0);
            sqlite3_bind_double(insert, 8, e.currentPace);
            sqlite3_bind_double(insert, 9, e.activeTime);
            sqlite3_bind_double(insert, 10, e.firstStepTime);
            sqlite3_bind_int64(insert, 11, 0);
            sqlite3_bind_int64(insert, 12, 26);
            sqlite3_bind_int64(insert, 13, 0);
            sqlite3_bind_int64(insert, 14, 0);
            sqlite3_bind_int64(insert, 15, 0);
            sqlite3_step(insert);
            // Without the reset the next binds would fail with SQLITE_MISUSE. Bindings survive a
            // reset, so each round sets all 15 again.
            sqlite3_reset(insert);
            sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr);
        }
        // The statement goes first, because sqlite3_close refuses with SQLITE_BUSY while one is
        // still open.
        sqlite3_finalize(insert);
        sqlite3_close(db);
        db = nullptr;
    }
    void finish() {}
};

struct History {
    std::unique_ptr<QJStepCountRecorderDb> recorder;
    bool complete = true;

    // Relies on finish having destroyed the previous recorder, so that it no longer uses the file
    // deleted here. The key bag is unlocked before the recorder is built, so the entries are
    // stored with the device open.
    void prepare() {
        QJSqliteDatabase::SqliteProperties properties;
        properties.protection = QJSqliteDatabase::kSqlitePropertyProtectionClassC;
        properties.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
        removeDatabase(QJSqliteDatabase::getDatabasePath(properties));
        pvsim::KeyBag::setBootState(PVKeyBag::kLockStateUnlocked, true);
        recorder = std::make_unique<QJStepCountRecorderDb>(false);
    }
    void run() {
        for (int i = 0; i < kRecords; ++i)
            recorder->addSuspectRecord(entryAt(i));
    }
    void finish() {
        // Counted while the recorder still exists; a dropped or doubled row marks the pass as
        // incomplete.
        complete = recorder->countRecords() == kRecords;
        recorder.reset();
    }
};

} // namespace

int main(int argc, char** argv) {
    // An iteration is 10,000 transactions, seconds long: one repetition a run.
    if (const int status = BenchmarkDriveConditions(argc, argv, {2, 1}); status >= 0)
        return status;
    // mkdtemp writes the unique name into this array, so it has to be writable.
    char pattern[] = "/tmp/vantaged-stepcount-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    gRoot = pattern;
    // Set before the settings are synchronized and before the first prepare asks for a database
    // path.
    setenv("VANTAGED_ROOT", gRoot.c_str(), 1);
    QJDaemonSettings::instance()->synchronize();
    // Kept in a variable so that the root can be removed before returning.
    const int status = BenchmarkMain(
        argc, argv,
        {{"step-count history, 10,000 inserts (target within 2x)", "BM_StepCountHistoryInserts",
          "BM_BareStepRowInserts"}},
        {BenchmarkPreparedRegion<BareLoop>("BM_BareStepRowInserts", kRecords),
         BenchmarkPreparedRegion<History>("BM_StepCountHistoryInserts", kRecords)}, 1);
    std::filesystem::remove_all(gRoot);
    return status;
}
