// The micro-location database against bare SQLite measured in the same run:
// - one recording written in one transaction: its 10 recording events and 2000 measurements through the
//   database's inserts (serializing each message, the size cap checked after each batch), beside a
//   bare sqlite3 loop of one prepared INSERT per row in one transaction, of the same blobs, into tables of
//   the same schema (index, count tables and their triggers included: they are the stored format);
// - the learning selection of 5000 measurements (the recording join, every row turned into an entry with
//   its parsed message), beside the same SELECT stepped bare, each row's columns read and copied.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZatabase.h"
#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZatabaseColumns.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationProtobufHelper.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ml = QJMicroLocationProto;

namespace {

constexpr int kEvents = 10;
constexpr int kMeasurements = 2000;
constexpr int kSelected = 5000;
// Every generated recording carries this timestamp, and both selections use it as their inclusive
// upper bound with kStart - 1 as the exclusive lower one. Moving it in one place only would leave
// the selections empty.
constexpr double kStart = 700000000.0;

// Set in main before the benchmark regions are built, because the two write benchmarks join it
// into their file paths when they are constructed.
std::string gRoot;

// Only the low eight bits of n reach the identifier, so values from 0 to 255 stay distinct while
// 256 would repeat 0. The fixed last byte keeps even n = 0 from giving the nil UUID.
boost::uuids::uuid recordingUUID(int n) {
    boost::uuids::uuid u{};
    u.data[0] = uint8_t(n);
    u.data[15] = 0x42;
    return u;
}

// The first entry is the localization request and the other nine are app launches, which the bare
// loop stores as event types 1 and 2. The launches matter to the learning selection: it skips
// types 1 and 6, so a recording holding only the request would contribute no measurements.
std::vector<QJMicroLocationRecordingEventsTable::Entry> events(int recording) {
    std::vector<QJMicroLocationRecordingEventsTable::Entry> out;
    ml::LocalizationRequest request;
    request.set_localizationrequesttype(ml::RECORDING_REQUEST);
    out.emplace_back(recordingUUID(recording), kStart, "home",
                     QJMicroLocationProtobufHelper::createRecordingEvent(request, kStart));
    for (int i = 1; i < kEvents; ++i) {
        ml::AppLaunch launch;
        launch.set_bundleid("com.example.app" + std::to_string(i));
        launch.set_launchreason("com.veltrix.Homeshell.transitionReason.homescreen");
        out.emplace_back(recordingUUID(recording), kStart, "home",
                         QJMicroLocationProtobufHelper::createRecordingEvent(launch, kStart + i));
    }
    return out;
}

// count measurements of the recording: scans of 40 access points, 0.5 s apart.
std::vector<QJMicroLocationMeasurementTable::Entry> measurements(int recording, int count) {
    std::vector<QJMicroLocationMeasurementTable::Entry> out;
    for (int i = 0; i < count; ++i) {
        // Integer division groups forty consecutive measurements under one scan. For i = 85 the
        // scan is 2, which gives a time of kStart + 1.0 and a tick value of 1002; 2000
        // measurements make 50 scans, the last at kStart + 24.5.
        const int scan = i / 40;
        ml::WiFiRssi signal;
        signal.set_timestamp(kStart + scan * 0.5);
        // The level cycles through -40 to -89 with a period of 50, out of step with the 40
        // addresses, so one address changes level between scans: address 0 has -40 at i = 0 and
        // -80 at i = 40.
        signal.set_rssi(float(-40 - i % 50));
        signal.set_macaddress(0x001a2b000000ull + uint64_t(i % 40));
        // Since 40 is even, an address has the same parity in each scan and therefore keeps its
        // channel: even ones stay on 149, odd ones on 6.
        signal.set_channel(i % 2 ? 6 : 149);
        out.emplace_back(recordingUUID(recording), kStart + scan * 0.5, uint64_t(1000 + scan),
                         *QJMicroLocationProtobufHelper::createMeasurement(signal));
    }
    return out;
}

// The bare write calls this from its constructor, so its run binds ready-made bytes, whereas the
// database's run starts from message objects.
std::string serialized(const google::protobuf::Message& message) {
    std::string out;
    QJMicroLocationSerialize(message, out);
    return out;
}

// Takes statements without parameters, several to a string if separated by semicolons. A failure
// ends the process, so that no timing is reported over a half-made schema or an unopened
// transaction.
void exec(sqlite3* db, const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), sqlite3_errmsg(db));
        std::abort();
    }
}

// The tables as the database makes them, for the bare loop's file.
void createBareSchema(sqlite3* db) {
    // The page size has to come before the switch to WAL, since SQLite will not change it once the
    // file is in that mode.
    exec(db, "pragma page_size = 4096; pragma journal_mode=WAL; pragma auto_vacuum=2");
    exec(db,
         "CREATE TABLE MicroLocationRecordingEvents (RecordingUUID TEXT, RecordingTimestamp FLOAT, YKLOIType "
         "TEXT, ReceivedTimestamp FLOAT, EventType INTEGER, Event BLOB, RowId INTEGER PRIMARY KEY)");
    exec(db,
         "CREATE TABLE MicroLocationMeasurements (RecordingUUID TEXT, ScanPVTimestamp FLOAT, ScanMCTimestamp "
         "INTEGER, Data BLOB, Flags INTEGER, RowId INTEGER PRIMARY KEY)");
    exec(db, "CREATE INDEX MicroLocationMeasurementsIndex ON MicroLocationMeasurements (RecordingUUID)");
    for (const std::string t : {"MicroLocationRecordingEvents", "MicroLocationMeasurements"}) {
        // The single row inserted here gets rowid 1, which is the row both triggers update.
        // Without it their UPDATE would match nothing and the count would never move.
        exec(db, "CREATE TABLE " + t + "Counts (Count INTEGER); INSERT INTO " + t + "Counts VALUES (0)");
        // Fires once per row, so writing 2000 measurements also costs 2000 updates of the count
        // table, inside the same transaction.
        exec(db, "CREATE TRIGGER " + t + "IncrementRowCount AFTER INSERT ON " + t +
                     " FOR EACH ROW BEGIN UPDATE " + t + "Counts SET Count=Count+1 WHERE rowid=1; END");
        exec(db, "CREATE TRIGGER " + t + "DecrementRowCount AFTER DELETE ON " + t +
                     " FOR EACH ROW BEGIN UPDATE " + t + "Counts SET Count=Count-1 WHERE rowid=1; END");
    }
}

// ---- writing one recording ----

struct BareRecordingWrite {
    // The blobs and the schema are made once at construction; prepare empties the tables and run
    // writes the same recording again. The values bound in run repeat the formulas of events() and
    // measurements(), so a change to either generator has to be made here too.
    sqlite3* db = nullptr;
    std::vector<std::string> eventBlobs, measurementBlobs;
    const std::string uuid = QJMicroDavezadaZatabaseColumns::uuidText(recordingUUID(1));
    bool complete = true;

    BareRecordingWrite() {
        for (const auto& e : events(1))
            eventBlobs.push_back(serialized(e.event.get()));
        for (const auto& m : measurements(1, kMeasurements))
            measurementBlobs.push_back(serialized(m.measurement.get()));
        // A file of its own for every instance (each repetition makes one).
        static int files = 0;
        const std::string path = gRoot + "/bare-write-" + std::to_string(files++) + ".db";
        sqlite3_open(path.c_str(), &db);
        // The CREATE statements have no IF NOT EXISTS, so they need a new file; reusing a path
        // would make exec abort.
        createBareSchema(db);
    }
    void prepare() {
        // Without this, rows would pile up from one run to the next (2000, 4000, and so on) and
        // later inserts would work on a larger index. The delete triggers bring both counts back
        // to 0.
        exec(db, "DELETE FROM MicroLocationRecordingEvents; DELETE FROM MicroLocationMeasurements");
    }
    void run() {
        sqlite3_stmt* event = nullptr;
        sqlite3_stmt* measurement = nullptr;
        // Both statements are compiled inside run, so each run pays for preparing them once, and
        // then reuses them for all its rows.
        sqlite3_prepare_v2(
            db,
            "INSERT OR REPLACE INTO MicroLocationRecordingEvents (RecordingUUID, RecordingTimestamp, "
            "YKLOIType, ReceivedTimestamp, EventType, Event, RowId) VALUES (?, ?, ?, ?, ?, ?, ?)",
            -1, &event, nullptr);
        sqlite3_prepare_v2(
            db,
            "INSERT OR REPLACE INTO MicroLocationMeasurements (RecordingUUID, ScanPVTimestamp, "
            "ScanMCTimestamp, Data, Flags, RowId) VALUES (?, ?, ?, ?, ?, ?)",
            -1, &measurement, nullptr);
        // One explicit transaction spans both loops; otherwise SQLite would commit after every
        // single INSERT.
        exec(db, "BEGIN EXCLUSIVE TRANSACTION");
        for (int i = 0; i < kEvents; ++i) {
            // The last parameter, RowId, is left unbound in both statements and so is NULL. SQLite
            // then assigns a fresh key to the INTEGER PRIMARY KEY, and OR REPLACE finds no
            // existing row to replace.
            sqlite3_bind_text(event, 1, uuid.data(), int(uuid.size()), SQLITE_TRANSIENT);
            sqlite3_bind_double(event, 2, kStart);
            sqlite3_bind_text(event, 3, "home", 4, SQLITE_TRANSIENT);
            sqlite3_bind_double(event, 4, kStart + i);
            sqlite3_bind_int64(event, 5, i ? 2 : 1);
            sqlite3_bind_blob(event, 6, eventBlobs[i].data(), int(eventBlobs[i].size()), SQLITE_TRANSIENT);
            sqlite3_step(event);
            // A stepped statement must be reset before it can be bound again. Resetting keeps the
            // earlier bindings, so the unbound RowId stays NULL for the next row.
            sqlite3_reset(event);
        }
        for (int i = 0; i < kMeasurements; ++i) {
            sqlite3_bind_text(measurement, 1, uuid.data(), int(uuid.size()), SQLITE_TRANSIENT);
            // The parentheses keep the division in integers: i = 39 still gives kStart, and i = 40
            // gives kStart + 0.5.
            sqlite3_bind_double(measurement, 2, kStart + (i / 40) * 0.5);
            sqlite3_bind_int64(measurement, 3, 1000 + i / 40);
            sqlite3_bind_blob(measurement, 4, measurementBlobs[i].data(), int(measurementBlobs[i].size()),
                              SQLITE_TRANSIENT);
            sqlite3_bind_int(measurement, 5, 0);
            sqlite3_step(measurement);
            sqlite3_reset(measurement);
        }
        exec(db, "COMMIT");
        sqlite3_finalize(event);
        sqlite3_finalize(measurement);
    }
    void finish() {}
};

struct DatabaseRecordingWrite {
    // A file of its own: the selection's rows stay in the class-B cache database.
    std::unique_ptr<QJMicroDavezadaZatabase> database =
        std::make_unique<QJMicroDavezadaZatabase>(gRoot + "/microlocation-write.db");
    std::vector<QJMicroLocationRecordingEventsTable::Entry> eventEntries = events(1);
    std::vector<QJMicroLocationMeasurementTable::Entry> measurementEntries = measurements(1, kMeasurements);
    bool complete = true;

    void prepare() {
        // Empty tables, made again before the timed part by a query of each.
        database->dropTables();
        database->selectAllLOITypes();
        database->selectBetweenTimes("0", "0");
    }
    void run() {
        // Held in a local so that it spans both inserts; it is destroyed when run returns, which
        // puts the end of the transaction inside run as well.
        QJSqliteTransaction transaction = database->openTransaction();
        // If the events fail to go in, the measurements are not attempted and complete becomes
        // false.
        complete = database->insertOrReplace(eventEntries) && database->insertOrReplace(measurementEntries);
    }
    // Keeps a failure recorded by run, and otherwise compares the trigger-maintained count with
    // 2000. That exact match relies on prepare having dropped the previous run's rows.
    void finish() {
        complete = complete &&
                   database->numEntriesFromTriggerTable<QJMicroLocationMeasurementTable>() == kMeasurements;
    }
};

// ---- the learning selection ----

const char* kLearningSelection =
    "SELECT * FROM (SELECT RecordingUUID, ScanPVTimestamp, ScanMCTimestamp, Data, Flags, RowId FROM "
    "MicroLocationMeasurements  WHERE RecordingUUID in (SELECT RecordingUUID FROM "
    "MicroLocationRecordingEvents "
    "WHERE EventType!=1 AND EventType!=6 AND RecordingTimestamp > ? AND RecordingTimestamp<= ? AND "
    "YKLOIType=?)  "
    "ORDER BY ScanPVTimestamp DESC LIMIT ?) ORDER BY ScanPVTimestamp";

// Filled on the first call and shared by both selection benchmarks, so they read the same 5000
// rows. The transaction object is destroyed as the lambda returns, before any caller receives the
// database.
QJMicroDavezadaZatabase& selectionDatabase() {
    static QJMicroDavezadaZatabase* database = [] {
        auto* db = new QJMicroDavezadaZatabase(); // kept for the process, as the regions are
        db->dropTables();
        QJSqliteTransaction transaction = db->openTransaction();
        db->insertOrReplace(events(2));
        db->insertOrReplace(measurements(2, kSelected));
        return db;
    }();
    return *database;
}

struct BareLearningSelection {
    sqlite3* db = nullptr;
    sqlite3_stmt* select = nullptr;
    size_t rows = 0;
    bool complete = true;

    BareLearningSelection() {
        // Called for its side effect: the connection below is read-only and cannot create the
        // file, so the database and its rows must exist first.
        selectionDatabase();
        const std::string path = QJSqliteDatabase::getDatabasePath(
            {QJSqliteDatabase::kSqlitePropertyProtectionClassB,
             QJSqliteDatabase::kSqlitePropertyPersistenceCache, false, true, ""});
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        // Compiled once per instance, unlike the write loop's statements; each run only binds,
        // steps and resets it.
        sqlite3_prepare_v2(db, kLearningSelection, -1, &select, nullptr);
    }
    void prepare() {}
    void run() {
        struct Row {
            std::string uuid;
            double time;
            int64_t ticks;
            std::string data;
            int32_t flags;
        };
        std::vector<Row> out;
        // The lower bound is exclusive and the upper inclusive, so a recording stamped exactly
        // kStart passes. With kStart as the lower bound it would be left out.
        sqlite3_bind_double(select, 1, kStart - 1);
        sqlite3_bind_double(select, 2, kStart);
        sqlite3_bind_text(select, 3, "home", 4, SQLITE_TRANSIENT);
        // The limit equals the number of stored measurements, so it cuts nothing off. The inner
        // query takes the newest rows first and the outer one puts them back in ascending time.
        sqlite3_bind_int64(select, 4, kSelected);
        // SQLite's text and blob pointers last only until the next step, so each row is copied
        // into strings of its own.
        while (sqlite3_step(select) == SQLITE_ROW)
            out.push_back({reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                           sqlite3_column_double(select, 1), sqlite3_column_int64(select, 2),
                           std::string(static_cast<const char*>(sqlite3_column_blob(select, 3)),
                                       size_t(sqlite3_column_bytes(select, 3))),
                           int32_t(sqlite3_column_int64(select, 4))});
        // Ends the read and makes the statement ready for the next run's bindings.
        sqlite3_reset(select);
        rows = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    void finish() { complete = rows == kSelected; }
};

struct DatabaseLearningSelection {
    size_t rows = 0;
    bool complete = true;

    void prepare() {}
    void run() {
        // The bounds go in as text; std::to_string writes six decimals, giving "699999999.000000"
        // and "700000000.000000".
        const auto entries = selectionDatabase().selectLearningMeasurementsByLOITypeBetweenTimes(
            "home", std::to_string(kStart - 1), std::to_string(kStart));
        rows = entries.size();
        benchmark::DoNotOptimize(entries.data());
    }
    void finish() { complete = rows == kSelected; }
};

} // namespace

int main(int argc, char** argv) {
    // A status of zero or more ends the program here, before a temporary directory has been made.
    if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
        return status;
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char pattern[] = "/tmp/vantaged-microlocation-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    gRoot = pattern;
    // The root is put in the environment before the settings are synchronized and before any
    // benchmark opens a database.
    setenv("VANTAGED_ROOT", gRoot.c_str(), 1);
    QJDaemonSettings::instance()->synchronize();

    // The names in each pair have to match those given to the regions below, the database's
    // benchmark first and its bare counterpart second.
    const int status = BenchmarkMain(
        argc, argv,
        {{"one recording of 10 events and 2000 measurements written (target within 2x)",
          "BM_MicroLocationRecordingWrite", "BM_BareRecordingInsertLoop"},
         {"learning selection of 5000 measurements (target within 2x)", "BM_MicroLocationLearningSelection",
          "BM_BareLearningSelect"}},
        {BenchmarkPreparedRegion<BareRecordingWrite>("BM_BareRecordingInsertLoop", kEvents + kMeasurements),
         BenchmarkPreparedRegion<DatabaseRecordingWrite>("BM_MicroLocationRecordingWrite",
                                                         kEvents + kMeasurements),
         BenchmarkPreparedRegion<BareLearningSelection>("BM_BareLearningSelect", kSelected),
         BenchmarkPreparedRegion<DatabaseLearningSelection>("BM_MicroLocationLearningSelection", kSelected)},
        1);
    // Comes after the last benchmark, since the databases live under this directory; the status is
    // kept aside so it can still be returned.
    std::filesystem::remove_all(gRoot);
    return status;
}
