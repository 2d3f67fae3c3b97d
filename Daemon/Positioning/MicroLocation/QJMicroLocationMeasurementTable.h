#pragma once
// QJMicroLocationMeasurementTable: the table "MicroLocationMeasurements" of the micro-location
// database: one row per reading of one transmitter in one scan, tagged with its recording. Several
// queries join the recording-events table through the recording UUID. The micro-location database
// owns it; on the micro-location silo. Every operation on a table that is not valid logs a warning and
// answers false, nothing or 0; a stored value that does not convert empties the selection.
//
// Times are passed as decimal text (absolute seconds, the caller's rendering); the start bound is
// exclusive, the end bound inclusive; a text that is not a number selects nothing.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationTable.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationMessage.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QJMicroLocationMeasurementTable : public QJMicroLocationTable {
public:
    static constexpr const char* kTableName = "MicroLocationMeasurements";

    struct Entry {
        // No flag word is stored as 0.
        Entry(const boost::uuids::uuid& recordingUUID, double scanPVTimestamp, uint64_t scanMCTimestamp,
              const QJMicroLocationProto::Measurement& measurement,
              std::optional<int32_t> flags = std::nullopt);

        boost::uuids::uuid recordingUUID;
        double scanPVTimestamp;   // absolute time of the scan
        uint64_t scanMCTimestamp; // monotonic time of the scan
        QJMicroLocationMessage<QJMicroLocationProto::Measurement> measurement;
        int32_t flags; // stored as its low 16 bits, read as a signed 16-bit number
    };

    explicit QJMicroLocationMeasurementTable(QJSqliteDatabase& database);

    // One row per entry, each with a new row id (nothing is replaced).
    bool insertOrReplace(const std::vector<Entry>& entries);
    // The rows of recordings of the location-of-interest type that started in the window and have an
    // event other than a localization request or a step count: the limit newest by scan time, oldest
    // first.
    std::vector<Entry> selectLearningMeasurementsByLOITypeBetweenTimes(const std::string& loiType,
                                                                       const std::string& start,
                                                                       const std::string& end,
                                                                       uint32_t limit);
    // The rows of recordings that started in the window: the limit newest, oldest first.
    std::vector<Entry> selectBetweenTimes(const std::string& start, const std::string& end, uint32_t limit);
    // The rows of the recordings (the list must not be empty): the limit newest, oldest first.
    std::vector<Entry>
    selectMeasurementsFromRecordingUUIDs(const std::vector<boost::uuids::uuid>& recordingUUIDs,
                                         uint32_t limit);
    // Scans (distinct monotonic times) of recordings that started in the window for a localization
    // request other than the learning recording's, and for the learning recording's.
    uint32_t numLocalizationScansBetweenTimes(const std::string& start, const std::string& end);
    uint32_t numRecordingScansBetweenTimes(const std::string& start, const std::string& end);
    // The rows of the oldest scans by monotonic time: the rows oldest rows and every row sharing a scan
    // time with one of them, so whole scans go together.
    bool deleteOldestRows(uint64_t rows);

private:
    uint32_t countScans(const char* notValidWarning, bool learningRecordings, const std::string& start,
                        const std::string& end);
    std::vector<Entry> selectWithWindow(const std::string& condition,
                                        const std::optional<std::string>& loiType, const std::string& start,
                                        const std::string& end, uint32_t limit);
};
