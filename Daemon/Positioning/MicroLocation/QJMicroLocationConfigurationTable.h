#pragma once
// QJMicroLocationConfigurationTable: the table "MicroLocationConfiguration" of the micro-location
// database: configurations derived from micro-location's own data, one per location-of-interest type
// and generation; the only kind is the Wi-Fi channel histogram. The micro-location database owns it;
// on the micro-location silo. Every operation on a table that is not valid logs a warning and answers
// false or nothing; a stored configuration that does not convert is not returned.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationTable.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationMessage.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QJMicroLocationConfigurationTable : public QJMicroLocationTable {
public:
    static constexpr const char* kTableName = "MicroLocationConfiguration";

    struct Entry {
        // The generation time and the configuration type are the configuration's own time stamp and type.
        Entry(std::string loiType, const QJMicroLocationProto::Configuration& configuration);

        double generationTime;
        std::string loiType;
        int32_t configurationType;
        QJMicroLocationMessage<QJMicroLocationProto::Configuration> configuration;
    };

    explicit QJMicroLocationConfigurationTable(QJSqliteDatabase& database);

    // One row per entry (nothing is replaced: the table has no key).
    bool insertOrReplace(const std::vector<Entry>& entries);
    // The newest Wi-Fi channel histogram stored for the location-of-interest type (compared exactly).
    std::optional<Entry> getMostRecentWifiChannelHistogramForLOIType(const std::string& loiType);
    // The rows oldest by generation time, and every row that shares a generation time with one of them.
    bool deleteOldestRows(uint64_t rows);
};
