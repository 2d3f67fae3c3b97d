#pragma once
// QJMicroLocationRecordingEventsTable: the table "MicroLocationRecordingEvents" of the micro-location
// database: the events tied to each recording (the trigger that started it and any later one), with the
// selections learning, metrics and analytics need. The micro-location database owns it; on the
// micro-location silo. Every operation on a table that is not valid logs a warning and answers false or
// nothing; a stored value that does not convert empties the selection.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationTable.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationMessage.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <string>
#include <vector>

class QJMicroLocationRecordingEventsTable : public QJMicroLocationTable {
public:
    static constexpr const char* kTableName = "MicroLocationRecordingEvents";

    struct Entry {
        // The received timestamp and the event type are the event's own timestamp and type.
        Entry(const boost::uuids::uuid& recordingUUID, double recordingTimestamp, std::string loiType,
              const QJMicroLocationProto::RecordingEvent& event);

        boost::uuids::uuid recordingUUID;
        double recordingTimestamp; // when the recording started
        std::string loiType;       // the location of interest the recording belongs to
        double receivedTimestamp;
        QJMicroLocationProto::RecordingEventType eventType;
        QJMicroLocationMessage<QJMicroLocationProto::RecordingEvent> event;
    };

    explicit QJMicroLocationRecordingEventsTable(QJSqliteDatabase& database);

    // One row per entry, each with a new row id (nothing is replaced).
    bool insertOrReplace(const std::vector<Entry>& entries);
    // The distinct location-of-interest types, at most limit.
    std::vector<std::string> selectAllLOITypes(uint32_t limit);
    // The events of the recordings (the list must not be empty): the limit newest by recording time,
    // oldest first.
    std::vector<Entry>
    selectRecordingEventsFromRecordingUUIDs(const std::vector<boost::uuids::uuid>& recordingUUIDs,
                                            uint32_t limit);
    // Per learning recording (one with the event the logic stores when it starts a learning recording)
    // that also has an event of one of eventTypes (not empty): its first stored event. The limit newest
    // by recording time, ordered by recording UUID.
    std::vector<Entry> selectRecordingEventTriggersForLearningMeasurements(
        const std::vector<QJMicroLocationProto::RecordingEventType>& eventTypes, uint32_t limit);
    // The events of recordings that started after start and at or before end (absolute times as decimal
    // text): the limit newest, oldest first.
    std::vector<Entry> selectRecordingEventsBetweenTimes(const std::string& start, const std::string& end,
                                                         uint32_t limit);
    // The rows oldest by received time, and every row that shares a received time with one of them.
    bool deleteOldestRows(uint64_t rows);
};
