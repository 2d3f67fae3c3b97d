#pragma once
// QJMicroLocationRecorder: collects the recording events and measurements of one recording or
// localization of the logic (its own random UUID, start time and location-of-interest type) and writes
// them to the micro-location database in one transaction when the recording ends, so a recording is
// stored whole or not at all. A member of the logic; on the micro-location silo.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationMeasurementTable.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationRecordingEventsTable.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QJMicroDavezadaZatabase;

class QJMicroLocationRecorder {
public:
    struct ScanTime {
        double absoluteTime = 0;
        uint64_t continuousTime = 0;
        int32_t flags = 0;
    };

    explicit QJMicroLocationRecorder(QJMicroDavezadaZatabase& database);
    // Writes an open recording.
    ~QJMicroLocationRecorder();
    QJMicroLocationRecorder(const QJMicroLocationRecorder&) = delete;
    QJMicroLocationRecorder& operator=(const QJMicroLocationRecorder&) = delete;

    // A new recording (an open one is written first).
    void beginRecording(std::string loiType);
    // Both need an open recording (the logic calls them only while scanning).
    void recordEvent(const QJMicroLocationProto::RecordingEvent& event);
    void recordMeasurementBatch(const ScanTime& scanTime,
                                const std::vector<QJMicroLocationProto::Measurement>& measurements);
    // Writes the open recording and closes it.
    void endRecording();
    // The open recording, what it holds and what it is still given, is never written (its store was
    // erased while it ran); it stays open until endRecording or beginRecording.
    void discardRecording();

    bool isRecording() const { return fCurrentTransaction != nullptr; }
    // The open recording's UUID (none without one).
    std::optional<boost::uuids::uuid> currentRecordingUUID() const;

private:
    class Transaction;
    std::unique_ptr<Transaction> fCurrentTransaction;
    QJMicroDavezadaZatabase& fDatabase;
};
