#pragma once
// QJMicroDavezadaZatabase: the one store of micro-location data, four tables of the daemon's class-B
// cache database ("cache_encryptedB.db", row counts kept by triggers): measurements, recording events,
// models and configurations. It owns the connection and the four table objects (made together whenever
// a connection has just been established, one at a time when an operation needs an absent one), and
// gives every caller one generic query and one generic insert over a table type, a size cap per table
// with eviction of the oldest rows, deletion by age, model pruning and dropping everything.
//
// The micro-location notifier owns the one instance; everything runs on the micro-location silo (the
// connection's mutex guards the file, which other components share). Without a connection every
// operation logs a warning and answers false, nothing or 0; only openTransaction throws. SQLite errors
// reach the callers as QJSqliteError, except in deleteDataOlderThan, which catches them.
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationConfigurationTable.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationMeasurementTable.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationModelTable.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationRecordingEventsTable.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QJMicroDavezadaZatabase {
public:
    // An empty file name selects the daemon's class-B cache database; another is the path itself.
    explicit QJMicroDavezadaZatabase(const std::string& fileName = std::string());
    ~QJMicroDavezadaZatabase();
    QJMicroDavezadaZatabase(const QJMicroDavezadaZatabase&) = delete;
    QJMicroDavezadaZatabase& operator=(const QJMicroDavezadaZatabase&) = delete;

    bool isConnected() const;
    // Opens the connection again when it is closed (after an unlock) and then makes the four tables.
    void connectIfNecessary();
    // An exclusive transaction, committed when it goes, rolled back when an exception leaves it; without
    // a connection throws QJNoSqliteConnectionError ("No valid connection to microlocation database.").
    QJSqliteTransaction openTransaction();

    // The table's operation fn with args, on the table object (made when absent); without a connection
    // a value-initialized result.
    template <class Table, class Result, class... Params, class... Args>
    Result select(Result (Table::*fn)(Params...), Args&&... args);

    // The table's insertOrReplace, then its size cap; no transaction of its own.
    bool insertOrReplace(const std::vector<QJMicroLocationMeasurementTable::Entry>& entries);
    bool insertOrReplace(const std::vector<QJMicroLocationRecordingEventsTable::Entry>& entries);
    bool insertOrReplace(const std::vector<QJMicroLocationModelTable::Entry>& entries);
    bool insertOrReplace(const std::vector<QJMicroLocationConfigurationTable::Entry>& entries);

    // ---- row counts and the size cap (Table: one of the four table types) ----
    // The table's row count from its count table.
    template <class Table> uint32_t numEntriesFromTriggerTable();
    uint32_t numEntriesFromTriggerTable(const char* tableName);
    // The rows freed beyond the excess: the table's maximum times the free-space share
    // ("MicroLocationsDatabaseFreeSpacePercentage", 0.02), in single precision, truncated; a share
    // outside [0, 1] is reported once and frees nothing extra.
    template <class Table> uint32_t minimumNumRowsFree();
    // At or above its maximum a table loses the excess and the extra rows, oldest first.
    template <class Table> bool freeTableSpace();
    // freeTableSpace after an insert, then every free page is released.
    template <class Table> bool freeSpaceIfFull();

    // ---- queries (the selection limits are read from the settings at each call) ----
    std::vector<QJMicroLocationMeasurementTable::Entry>
    selectLearningMeasurementsByLOITypeBetweenTimes(const std::string& loiType, const std::string& start,
                                                    const std::string& end);
    std::vector<QJMicroLocationMeasurementTable::Entry> selectBetweenTimes(const std::string& start,
                                                                           const std::string& end);
    std::vector<QJMicroLocationMeasurementTable::Entry>
    selectMeasurementsFromRecordingUUIDs(const std::vector<boost::uuids::uuid>& recordingUUIDs);
    uint32_t numLocalizationScansBetweenTimes(const std::string& start, const std::string& end);
    uint32_t numRecordingScansBetweenTimes(const std::string& start, const std::string& end);
    std::vector<std::string> selectAllLOITypes();
    std::vector<QJMicroLocationRecordingEventsTable::Entry>
    selectRecordingEventsFromRecordingUUIDs(const std::vector<boost::uuids::uuid>& recordingUUIDs);
    std::vector<QJMicroLocationRecordingEventsTable::Entry>
    selectRecordingEventTriggersForLearningMeasurements(
        const std::vector<QJMicroLocationProto::RecordingEventType>& eventTypes);
    std::vector<QJMicroLocationRecordingEventsTable::Entry>
    selectRecordingEventsBetweenTimes(const std::string& start, const std::string& end);
    std::vector<QJMicroLocationModelTable::Entry> getMostRecentModels();
    std::optional<QJMicroLocationModelTable::Entry>
    getMostRecentModelOfModelType(QJMicroLocationProto::Model_ModelType modelType);
    std::optional<QJMicroLocationConfigurationTable::Entry>
    getMostRecentWifiChannelHistogramForLOIType(const std::string& loiType);

    // ---- the whole database ----
    // The size cap of each table (stopping at the first that fails), then every free page released.
    bool freeDatabaseSpace();
    // Deletes, in one transaction, the data stamped before now - age or more than 30 s after now; a
    // measurement goes with its recording's events.
    bool deleteDataOlderThan(uint64_t ageMinutes);
    // Keeps the newest numModelsToKeep models of each type, then releases every free page.
    bool deleteUnneededModels(uint32_t numModelsToKeep);
    // Drops the four tables; the next operation that needs one makes it again, empty.
    void dropTables();

private:
    template <class Table> std::unique_ptr<Table>& slot();
    template <class Table> Table& tableObject();
    template <class Table> bool insertEntries(const std::vector<typename Table::Entry>& entries);
    // Whether a query may run; logs "#Warning Attempt to query %{public}s without a backing database".
    bool queryAllowed(const char* signature) const;
    void createTables();

    std::string fFileName;
    QJSqliteDatabase::SqliteProperties fProperties;
    QJSqliteDatabase fConnection;
    std::unique_ptr<QJMicroLocationConfigurationTable> fConfigurationTable;
    std::unique_ptr<QJMicroLocationMeasurementTable> fMeasurementTable;
    std::unique_ptr<QJMicroLocationModelTable> fModelTable;
    std::unique_ptr<QJMicroLocationRecordingEventsTable> fRecordingEventsTable;
    bool fReportedFreeSpacePercentage = false;
};

template <class Table, class Result, class... Params, class... Args>
Result QJMicroDavezadaZatabase::select(Result (Table::*fn)(Params...), Args&&... args) {
    if (!queryAllowed(__PRETTY_FUNCTION__))
        return Result();
    return (tableObject<Table>().*fn)(std::forward<Args>(args)...);
}
