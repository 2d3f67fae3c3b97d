/*
 * Gathers one recording in memory and stores it when its transaction object is destroyed.
 * beginRecording creates that object, the record calls append table rows to it, and endRecording,
 * a new beginRecording or the recorder's own destruction releases it and so triggers the write.
 * Discarding marks the object instead of releasing it, which keeps the recording open but
 * unwritten. The database is held by reference and must outlive the recorder, since the last write
 * may happen in the destructor.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationRecorder.h"

#include "Daemon/Core/Sqlite/QJSqliteStatement.h"
#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZatabase.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"

#include <boost/uuid/random_generator.hpp>

#include <stdexcept>

class QJMicroLocationRecorder::Transaction {
public:
    // UUID and start time are fixed once here, so events added minutes later still carry the same
    // recording time. Measurement rows share the UUID but take their times from the scan.
    Transaction(std::string loiType, QJMicroDavezadaZatabase& database)
        : fRecordingUUID(boost::uuids::random_generator()()), fStartTime(PVAbsoluteTimeGetCurrent()),
          fLOIType(std::move(loiType)), fDatabase(database) {}
    ~Transaction() { finish(); }

    const boost::uuids::uuid& recordingUUID() const { return fRecordingUUID; }

    void addEvent(const QJMicroLocationProto::RecordingEvent& event) {
        if (fDiscarded)
            return;
        fEvents.emplace_back(fRecordingUUID, fStartTime, fLOIType, event);
    }
    void addMeasurements(const ScanTime& scanTime,
                         const std::vector<QJMicroLocationProto::Measurement>& measurements) {
        if (fDiscarded)
            return;
        // One row per measurement; the whole batch shares the scan's two clock readings and flags.
        for (const auto& measurement : measurements)
            fMeasurements.emplace_back(fRecordingUUID, scanTime.absoluteTime, scanTime.continuousTime,
                                       measurement, scanTime.flags);
    }
    void discard() {
        // Clearing the lists would not be enough: the flag also makes later additions no-ops and
        // keeps finish from touching the database.
        fDiscarded = true;
        fEvents.clear();
        fMeasurements.clear();
    }

private:
    // A write that fails undoes the whole recording: no events without their measurements.
    struct WriteFailed : std::runtime_error {
        WriteFailed() : std::runtime_error("recording write failed") {}
    };

    void finish() {
        if (fDiscarded)
            return;
        if (!fDatabase.isConnected()) {
            // Each table's insert logs that the database is not there; the recording is lost.
            fDatabase.insertOrReplace(fEvents);
            fDatabase.insertOrReplace(fMeasurements);
            return;
        }
        try {
            // Empty lists are inserted too: every insert is followed by its table's size cap.
            QJSqliteTransaction transaction = fDatabase.openTransaction();
            // Events go first, and a failure there skips the measurements. There is no explicit
            // commit: the transaction object settles the outcome as it leaves scope, and throwing
            // makes it leave by unwinding before the handler logs.
            if (!fDatabase.insertOrReplace(fEvents) || !fDatabase.insertOrReplace(fMeasurements))
                throw WriteFailed();
        } catch (const std::exception& error) {
            // The database is outside our control (full, damaged): the recording is lost, not the daemon.
            QJ_MICROLOCATION_ERROR("#Warning The recording could not be stored and is dropped. %{public}s",
                                   error.what());
        }
    }

    boost::uuids::uuid fRecordingUUID;
    double fStartTime;
    std::string fLOIType;
    std::vector<QJMicroLocationMeasurementTable::Entry> fMeasurements;
    std::vector<QJMicroLocationRecordingEventsTable::Entry> fEvents;
    bool fDiscarded = false;
    QJMicroDavezadaZatabase& fDatabase;
};

QJMicroLocationRecorder::QJMicroLocationRecorder(QJMicroDavezadaZatabase& database) : fDatabase(database) {}

// Defined here because Transaction is complete only in this file, and unique_ptr needs the
// complete type to delete it.
QJMicroLocationRecorder::~QJMicroLocationRecorder() = default;

void QJMicroLocationRecorder::beginRecording(std::string loiType) {
    // Without this reset, the assignment below would build the new transaction, with its start
    // time, before the old one was written.
    fCurrentTransaction.reset(); // an open recording is written first
    fCurrentTransaction = std::make_unique<Transaction>(std::move(loiType), fDatabase);
}

void QJMicroLocationRecorder::recordEvent(const QJMicroLocationProto::RecordingEvent& event) {
    PV_ASSERT(fCurrentTransaction);
    fCurrentTransaction->addEvent(event);
}

void QJMicroLocationRecorder::recordMeasurementBatch(
    const ScanTime& scanTime, const std::vector<QJMicroLocationProto::Measurement>& measurements) {
    PV_ASSERT(fCurrentTransaction);
    fCurrentTransaction->addMeasurements(scanTime, measurements);
}

void QJMicroLocationRecorder::discardRecording() {
    // Unlike the two record calls, this accepts having no open recording.
    if (fCurrentTransaction)
        fCurrentTransaction->discard();
}

void QJMicroLocationRecorder::endRecording() {
    // The write runs inside this call, and a failure is logged rather than reported to the caller.
    // Without an open recording nothing happens.
    fCurrentTransaction.reset();
}

std::optional<boost::uuids::uuid> QJMicroLocationRecorder::currentRecordingUUID() const {
    if (!fCurrentTransaction)
        return std::nullopt;
    return fCurrentTransaction->recordingUUID();
}
