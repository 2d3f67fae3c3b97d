#pragma once
// QJSensorRecorderDb: the recorded packets of one sensor (accelerometer or gyroscope) in the class-C file
// "sensorRecorder_encryptedC.db" of the daemon's cache directory, one connection per object. Packets are
// opaque coprocessor bytes with two time stamps; they collect in memory up to a byte budget
// ("SensorRecorderCacheSizeBytes", at most kContainerCapacity) and are then written as one container (a
// BLOB of the payloads back to back, table SensorRecorder<Type>Data) with one meta row per packet (table
// SensorRecorder<Type>Meta: time stamps, container id, offset and size inside it). A time-range query that
// reaches packets still in memory gives them meta rows with container id 0 first, whose offsets are those
// the packets will have in their container; such rows left by a daemon that stopped are deleted at the next
// start.
//
// Every container fits kContainerCapacity bytes, the size of the readers' buffers (the service's dump and
// the sessions' shared memory): a packet that would make it larger writes the packets before it first, and
// a packet larger than that is refused.
//
// The generic one-table record path of the recorder template is inert here. Threads: every public
// operation takes the template's mutex; the device's unlock reaches setDatabaseAccessible from the key
// bag's queue.
#include "Daemon/Core/Sqlite/QJActivityRecorderDb.h"
#include "Daemon/Motion/SensorRecorder/QJSensorRecorderSensorMeta.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QJSensorRecorder_Types {
enum DataType : uint32_t { kAccelerometer = 0, kGyroscope = 1 };
inline bool isValid(uint32_t type) {
    return type < 2;
}
// "Accel", "Gyro", "" for a type that is not valid.
const char* typeName(uint32_t type);
} // namespace QJSensorRecorder_Types

struct QJSensorRecorderDataPacket {
    double startTime = 0;
    uint64_t timestamp = 0;
    uint32_t size = 0;
    std::shared_ptr<const std::vector<uint8_t>> data;
};

// A container read: buffer and length (its capacity on entry, the bytes copied on return) are the
// caller's.
struct QJSensorRecorderSensorData {
    uint64_t identifier = 0;
    uint8_t* buffer = nullptr;
    uint32_t length = 0;
};

class QJSensorRecorderDb
    : public QJActivityRecorderDb<QJSensorRecorderDataPacket, QJActivityDB::ClassCDataProtectionPolicy> {
public:
    using Base = QJActivityRecorderDb<QJSensorRecorderDataPacket, QJActivityDB::ClassCDataProtectionPolicy>;
    using Meta = QJSensorRecorderSensorMeta;
    static constexpr uint32_t kContainerCapacity = 147456;
    static constexpr int32_t kDefaultCacheSizeBytes = 131072;
    // Tables whose recorded software version is older than this are of an incompatible layout.
    static constexpr const char* kMinimumVersion = "2245.4.99";

    QJSensorRecorderDb(bool inMemory, const std::string path, QJSensorRecorder_Types::DataType type);
    ~QJSensorRecorderDb() override;

    void prepareSQLStatements() override;
    void insertRecord(const QJSensorRecorderDataPacket& packet);
    void flushToDb();

    bool getSensorRecordMeta(uint64_t identifier, Meta* meta);
    bool getSensorRecordMetaSinceId(uint64_t identifier, Meta* meta);
    bool getSensorRecordMetaIds(double start, double end, std::vector<Meta>& metas);
    // 0 both found, 1 no data, 2 error. The caller holds the lock.
    int getSensorRecordMetaIdsBounds(double start, double end, Meta* lower, Meta* upper);
    bool getSensorRecordData(QJSensorRecorderSensorData& data, uint64_t metaIdentifier);
    long aggregateRecords(const QJAggregationRules& rules) override;
    int reduceFreePages(int64_t maxPages);
    void deleteTablesFromLegacyDatabase();

    // The template's generic record path does nothing here.
    void getAllRecords(std::vector<QJSensorRecorderDataPacket>&) override {}
    void deleteAllRecordsUL() override {}
    void deleteRecordsAfterInsertUL(const QJSensorRecorderDataPacket&) override {}
    void shiftRecordsByUL(double) override {}
    int getMostRecentRecordUL(QJSensorRecorderDataPacket&) override { return 2; }

    QJSensorRecorder_Types::DataType dataType() const { return fType; }
    const std::string& dataTable() const { return fDataTable; }
    const std::string& metaTable() const { return fMetaTable; }
    int32_t cacheSizeBytes() const { return fCacheSizeBytes; }
    size_t packetsInMemory();
    uint32_t bufferedBytes();
    bool accessible();

private:
    void storeToDb(bool writeContainer);
    bool formatFromStatement(QJSensorRecorderSensorData& data);
    // 0 a row was read into meta, 1 no row, 2 an error.
    int readMetaRow(sqlite3_stmt* statement, Meta* meta);
    int readMetaQuery(const std::string& sql, uint64_t identifier, Meta* meta);
    void deleteOrphanMetaRows();

    QJSensorRecorder_Types::DataType fType;
    std::vector<QJSensorRecorderDataPacket> fPackets;
    uint32_t fBufferedBytes = 0;
    int32_t fCacheSizeBytes = kDefaultCacheSizeBytes;
    size_t fStoredCount = 0; // packets from the first on that already have meta rows
    uint32_t fStoredOffset = 0;
    std::string fDataTable, fMetaTable;
};
