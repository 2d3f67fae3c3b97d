/*
 * Builds fingerprints from the database for a learning run, either all up front or one at a time
 * on access. Both sources go through one helper that reads a single recording's measurements and
 * pairs them with its trigger, so they apply the same test to a recording. The parameters are
 * fixed when a source is made, and a recording that gives no fingerprint is left out, so an index
 * into a source is not an index into the recording events.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationFingerprintDataSources.h"

#include "Daemon/Core/Sqlite/QJSqliteStatement.h"
#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZatabase.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationAlgorithms.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationSettings.h"

#include <chrono>
#include <string>
#include <thread>

namespace settings = QJMicroLocationSettings;
using Entry = QJMicroLocationRecordingEventsTable::Entry;
using CancelledException =
    QJMicroLocationFingerprintDataSources::IInterruptibleDataSource::CancelledException;

namespace {

constexpr settings::Key<double> kMinimumDuration{"MicroLocationsMinimumDurationForFingerprint", 3.0};
// The k-means learner reads this same key with the same default to limit the fingerprints it makes
// from cluster centres, so change both together.
constexpr settings::Key<uint32_t> kFingerprintMaximumNumberOfMeasurements{
    "MicroLocationsMaximumNumberOfMeasurementsForFingerprint", 100};
constexpr settings::Key<double> kMinimumScanTimeDifference{
    "MicroLocationsMinimumScanTimeDifferenceForFingerprintMeasurements", 0.0};
// With the defaults of both differences, a measurement scanned at the trigger or at any finite
// time after it falls in the window, since the lower bound is inclusive.
constexpr settings::Key<double> kMaximumScanTimeDifference{
    "MicroLocationsMaximumScanTimeDifferenceForFingerprintMeasurements", DBL_MAX};

// The fingerprint of one recording from the database; a failed read makes none.
std::optional<QJMicroLocationFingerprint>
fingerprintOf(QJMicroDavezadaZatabase& database, const boost::uuids::uuid& recording,
              const std::vector<Entry>& triggers, const QJMicroLocationFingerprint::Parameters& parameters) {
    // A database error is logged and then looks to the caller just like a recording with too few
    // measurements; other exceptions pass through.
    try {
        return QJMicroLocationFingerprint::create(database.selectMeasurementsFromRecordingUUIDs({recording}),
                                                  triggers, parameters);
    } catch (const QJSqliteError& error) {
        QJ_MICROLOCATION_DEFAULT("#Warning Failed to read the measurements of a recording: %{public}s",
                                 error.what());
        return std::nullopt;
    }
}

} // namespace

namespace QJMicroLocationFingerprintDataSources {

QJMicroLocationFingerprint::Parameters fingerprintParametersFromSettings() {
    QJMicroLocationFingerprint::Parameters p;
    p.minimumDuration = settings::get(kMinimumDuration);
    p.minimumNumberOfMeasurements = settings::get(settings::kMinimumNumberOfMeasurementsForFingerprint);
    p.maximumNumberOfMeasurements = settings::get(kFingerprintMaximumNumberOfMeasurements);
    p.minimumScanTimeDifference = settings::get(kMinimumScanTimeDifference);
    p.maximumScanTimeDifference = settings::get(kMaximumScanTimeDifference);
    return p;
}

std::unique_ptr<IInterruptibleDataSource> create(uint32_t type, ShouldCancelFunction shouldCancel,
                                                 const std::vector<Entry>& recordingEvents,
                                                 QJMicroDavezadaZatabase& database) {
    if (type == uint32_t(DataSourceType::kDatabase))
        return std::make_unique<QJMicroLocationFingerprintDatabaseSource>(std::move(shouldCancel),
                                                                          recordingEvents, database);
    // A type of 7, say, is logged and still falls through to the in-memory source below, so the
    // caller gets a source for any number.
    if (type != uint32_t(DataSourceType::kStdVector))
        QJMicroLocationAlgorithms::logUnusableNumber("Invalid type chosen", type);
    return std::make_unique<QJMicroLocationFingerprintStdVectorSource>(std::move(shouldCancel),
                                                                       recordingEvents, database);
}

} // namespace QJMicroLocationFingerprintDataSources

QJMicroLocationFingerprintDatabaseSource::QJMicroLocationFingerprintDatabaseSource(
    QJMicroLocationFingerprintDataSources::ShouldCancelFunction shouldCancel,
    const std::vector<Entry>& recordingEvents, QJMicroDavezadaZatabase& database)
    : fParameters(QJMicroLocationFingerprintDataSources::fingerprintParametersFromSettings()),
      fShouldCancel(std::move(shouldCancel)), fDatabase(database) {
    // Each fingerprint is built here just to learn whether it exists and is then dropped, so that
    // size() is settled before the run starts; the price is a second read of the recording on
    // access.
    for (const Entry& entry : recordingEvents)
        if (fingerprintOf(database, entry.recordingUUID, recordingEvents, fParameters))
            fRecordingUUIDs.push_back(entry.recordingUUID);
}

const QJMicroLocationFingerprint& QJMicroLocationFingerprintDatabaseSource::operator[](size_t index) {
    if (fShouldCancel && fShouldCancel())
        throw CancelledException("Data Source Cancelled at index " + std::to_string(index));
    // A bad index ends the run the way a cancellation does, since the caller sees the same
    // exception type.
    if (index >= fRecordingUUIDs.size())
        throw CancelledException("Data Source index " + std::to_string(index) + " out of range");
    const auto& recording = fRecordingUUIDs[index];
    // Stays empty when the read below fails; without a trigger no fingerprint comes out, so the
    // failure ends in the exception further down.
    std::vector<Entry> events;
    try {
        events = fDatabase.selectRecordingEventsFromRecordingUUIDs({recording});
    } catch (const QJSqliteError& error) {
        QJ_MICROLOCATION_DEFAULT("#Warning Failed to read the events of a recording: %{public}s",
                                 error.what());
    }
    // Replaces the fingerprint of the previous access, so a reference handed out earlier must not
    // be used past this point.
    fFingerprintCache = fingerprintOf(fDatabase, recording, events, fParameters);
    if (!fFingerprintCache)
        throw CancelledException(
            "fFingerprintCache optional is empty, database likely changed since data source construction");
    // Throttles a long run's load on the database and the processor.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    return *fFingerprintCache;
}

QJMicroLocationFingerprintStdVectorSource::QJMicroLocationFingerprintStdVectorSource(
    QJMicroLocationFingerprintDataSources::ShouldCancelFunction shouldCancel,
    const std::vector<Entry>& recordingEvents, QJMicroDavezadaZatabase& database) {
    const auto parameters = QJMicroLocationFingerprintDataSources::fingerprintParametersFromSettings();
    for (const Entry& entry : recordingEvents) {
        // Polled before each recording; on cancellation the constructor returns normally, and
        // size() then counts just the fingerprints built so far.
        if (shouldCancel && shouldCancel()) {
            QJ_MICROLOCATION_DEFAULT("Data source cancelled learning");
            return;
        }
        if (auto fingerprint = fingerprintOf(database, entry.recordingUUID, recordingEvents, parameters))
            fFingerprints.push_back(std::move(*fingerprint));
    }
}
