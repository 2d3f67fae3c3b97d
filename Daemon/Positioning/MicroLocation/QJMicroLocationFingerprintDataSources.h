#pragma once
// The fingerprint sources of a learning run, over the recordings the learner selected (one trigger
// entry per recording, sorted by recording UUID). The in-memory source builds every fingerprint up
// front; the database source keeps only the recordings that make one and rebuilds each fingerprint on
// access, so a long run holds little memory. Both poll the run's cancellation predicate: the in-memory
// source stops building (keeping what it has), the database source throws CancelledException from the
// element access. The fingerprint parameters are read from the settings when a source is made
// ("MicroLocations...ForFingerprint..." keys). On the learner's thread.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationFingerprintVector.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QJMicroDavezadaZatabase;

namespace QJMicroLocationFingerprintDataSources {

using ShouldCancelFunction = std::function<bool()>;
enum class DataSourceType : uint32_t { kDatabase = 0, kStdVector = 1, kTypeCount = 2 };

// The fingerprint parameters of the settings, each with its default (3 s, 2, 100, 0 s, the largest double).
QJMicroLocationFingerprint::Parameters fingerprintParametersFromSettings();

// A type of 2 or more is logged and gives the in-memory source (the setting's default).
std::unique_ptr<IInterruptibleDataSource>
create(uint32_t type, ShouldCancelFunction shouldCancel,
       const std::vector<QJMicroLocationRecordingEventsTable::Entry>& recordingEvents,
       QJMicroDavezadaZatabase& database);

} // namespace QJMicroLocationFingerprintDataSources

class QJMicroLocationFingerprintDatabaseSource
    : public QJMicroLocationFingerprintDataSources::IInterruptibleDataSource {
public:
    QJMicroLocationFingerprintDatabaseSource(
        QJMicroLocationFingerprintDataSources::ShouldCancelFunction shouldCancel,
        const std::vector<QJMicroLocationRecordingEventsTable::Entry>& recordingEvents,
        QJMicroDavezadaZatabase& database);
    size_t size() const override { return fRecordingUUIDs.size(); }
    // Throws CancelledException when the run is cancelled, when the index is out of range, or when the
    // recording no longer makes a fingerprint.
    const QJMicroLocationFingerprint& operator[](size_t index) override;

private:
    std::vector<boost::uuids::uuid> fRecordingUUIDs;
    QJMicroLocationFingerprint::Parameters fParameters;
    QJMicroLocationFingerprintDataSources::ShouldCancelFunction fShouldCancel;
    QJMicroDavezadaZatabase& fDatabase;
    std::optional<QJMicroLocationFingerprint> fFingerprintCache;
};

class QJMicroLocationFingerprintStdVectorSource
    : public QJMicroLocationFingerprintDataSources::IInterruptibleDataSource {
public:
    QJMicroLocationFingerprintStdVectorSource(
        QJMicroLocationFingerprintDataSources::ShouldCancelFunction shouldCancel,
        const std::vector<QJMicroLocationRecordingEventsTable::Entry>& recordingEvents,
        QJMicroDavezadaZatabase& database);
    size_t size() const override { return fFingerprints.size(); }
    const QJMicroLocationFingerprint& operator[](size_t index) override { return fFingerprints[index]; }

private:
    std::vector<QJMicroLocationFingerprint> fFingerprints;
};
