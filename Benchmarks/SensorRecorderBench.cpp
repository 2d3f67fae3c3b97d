// The sensor recorder's store: an hour of 50 Hz accelerometer packets (one every 0.5 s, 25 samples of 8
// bytes: 7200 packets, 1.44 MB) through QJSensorRecorderDb::insertRecord into its class-C file (the packets
// gathered in memory and written as containers of about 131072 bytes, each in one transaction with the
// meta rows it completes), beside a bare sqlite3 loop writing the same containers and meta rows (one
// transaction a container: its BLOB, then one prepared INSERT per meta row) over the same tables, index
// and journal mode. Target within 2x.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Motion/SensorRecorder/QJSensorRecorderDb.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Device/PVKeyBag.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kPackets = 7200;
constexpr uint32_t kPacketBytes = 200;
constexpr double kEvery = 0.5;
constexpr int64_t kContainerBytes = 131072;
constexpr double kStart = 700000000.0;

std::string gRoot;

void removeDatabase(const std::string& path) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        std::filesystem::remove(path + suffix);
}

const std::vector<std::shared_ptr<const std::vector<uint8_t>>>& payloads() {
    static const auto* all = [] {
        auto* out = new std::vector<std::shared_ptr<const std::vector<uint8_t>>>();
        for (int i = 0; i < kPackets; ++i) {
            std::vector<uint8_t> bytes(kPacketBytes);
            for (uint32_t b = 0; b < kPacketBytes; ++b)
                bytes[b] = uint8_t(i * 7 + b);
            out->push_back(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
        }
        return out;
    }();
    return *all;
}

// The bare loop: its file made afresh with the schema outside the measured part, as the recorder's is.
struct BareLoop {
    std::string path;
    sqlite3* db = nullptr;
    bool complete = true;
    int written = 0;

    void prepare() {
        payloads();
        path = gRoot + "/bare.db";
        removeDatabase(path);
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db,
                     "pragma page_size = 4096; pragma journal_mode=WAL; "
                     "CREATE TABLE SensorRecorderAccelData (id INTEGER PRIMARY KEY AUTOINCREMENT, data BLOB); "
                     "CREATE TABLE SensorRecorderAccelMeta (id INTEGER PRIMARY KEY AUTOINCREMENT, startTime FLOAT, "
                     "timestamp INTEGER, dataId INTEGER, offset INTEGER, size INTEGER, movement INTEGER); "
                     "CREATE INDEX SensorRecorderAccelMetaIndex ON SensorRecorderAccelMeta (startTime)",
                     nullptr, nullptr, nullptr);
    }
    void writeContainer(sqlite3_stmt* data, sqlite3_stmt* meta, int from, int to) {
        std::vector<uint8_t> container;
        for (int i = from; i < to; ++i)
            container.insert(container.end(), payloads()[size_t(i)]->begin(), payloads()[size_t(i)]->end());
        sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
        sqlite3_bind_blob(data, 1, container.data(), int(container.size()), SQLITE_TRANSIENT);
        sqlite3_step(data);
        sqlite3_reset(data);
        const int64_t id = sqlite3_last_insert_rowid(db);
        int offset = 0;
        for (int i = from; i < to; ++i) {
            sqlite3_bind_double(meta, 1, kStart + i * kEvery);
            sqlite3_bind_int64(meta, 2, int64_t(i) * 500000);
            sqlite3_bind_int64(meta, 3, id);
            sqlite3_bind_int(meta, 4, offset);
            sqlite3_bind_int(meta, 5, int(kPacketBytes));
            sqlite3_bind_int(meta, 6, 0);
            if (sqlite3_step(meta) == SQLITE_DONE)
                ++written;
            sqlite3_reset(meta);
            offset += int(kPacketBytes);
        }
        sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr);
    }
    void run() {
        sqlite3_stmt* data = nullptr;
        sqlite3_stmt* meta = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO SensorRecorderAccelData (data) VALUES (?)", -1, &data, nullptr);
        sqlite3_prepare_v2(db,
                           "INSERT INTO SensorRecorderAccelMeta (startTime, timestamp, dataId, offset, size, "
                           "movement) VALUES (?, ?, ?, ?, ?, ?)",
                           -1, &meta, nullptr);
        // The recorder's cut: a container once the bytes pass the budget.
        int from = 0;
        int64_t bytes = 0;
        for (int i = 0; i < kPackets; ++i) {
            bytes += kPacketBytes;
            if (bytes > kContainerBytes) {
                writeContainer(data, meta, from, i + 1);
                from = i + 1;
                bytes = 0;
            }
        }
        if (from < kPackets)
            writeContainer(data, meta, from, kPackets);
        sqlite3_finalize(data);
        sqlite3_finalize(meta);
        sqlite3_close(db);
        db = nullptr;
    }
    void finish() {
        complete = written == kPackets;
        written = 0;
    }
};

// The recorder's store path: every packet through insertRecord, the last container flushed at the end.
struct StorePath {
    std::unique_ptr<QJSensorRecorderDb> recorder;
    bool complete = true;

    void prepare() {
        payloads();
        QJSqliteDatabase::SqliteProperties properties;
        properties.protection = QJSqliteDatabase::kSqlitePropertyProtectionClassC;
        properties.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceSensorRecorder;
        recorder.reset();
        removeDatabase(QJSqliteDatabase::getDatabasePath(properties));
        recorder = std::make_unique<QJSensorRecorderDb>(false, "", QJSensorRecorder_Types::kAccelerometer);
    }
    void run() {
        for (int i = 0; i < kPackets; ++i) {
            QJSensorRecorderDataPacket packet;
            packet.startTime = kStart + i * kEvery;
            packet.timestamp = uint64_t(i) * 500000;
            packet.size = kPacketBytes;
            packet.data = payloads()[size_t(i)];
            recorder->insertRecord(packet);
        }
        recorder->flushToDb();
    }
    void finish() {
        std::vector<QJSensorRecorderSensorMeta> metas;
        complete = recorder->getSensorRecordMetaIds(0, kStart + kPackets * kEvery + 1, metas) &&
                   metas.size() == size_t(kPackets);
        recorder.reset();
    }
};

} // namespace

int main(int argc, char** argv) {
    if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
        return status;
    // Everything below a root of its own, removed at the end.
    char pattern[] = "/tmp/vantaged-sensorrecorder-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    gRoot = pattern;
    setenv("VANTAGED_ROOT", gRoot.c_str(), 1);
    QJDaemonSettings::instance()->synchronize();
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateUnlocked, true);

    const int status = BenchmarkMain(
        argc, argv,
        {{"sensor recorder store, an hour of 50 Hz accelerometer packets (target within 2x)",
          "BM_SensorRecorderStorePath", "BM_BareSqliteContainerLoop"}},
        {BenchmarkPreparedRegion<BareLoop>("BM_BareSqliteContainerLoop", kPackets),
         BenchmarkPreparedRegion<StorePath>("BM_SensorRecorderStorePath", kPackets)},
        1);
    std::filesystem::remove_all(gRoot);
    return status;
}
