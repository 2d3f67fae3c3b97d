/*
 * Learns a new clustering model for one model type at a time and stores it. The shorter
 * learnFromModelType checks the switches and the connection, decides on analytics and times the
 * run; the longer one selects triggers, turns them into fingerprints, learns in passes that narrow
 * the trigger list, and inserts the last result. Both fill one analytics dictionary through a
 * pointer that is null when the run is not sampled. A stop arrives either from the predicate or as
 * an exception from the data source, and the returned boolean tells the caller whether the run was
 * asked to stop, not whether a model was stored.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLearner.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZatabase.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationAlgorithms.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationFingerprintDataSources.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationModel.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationProtobufHelper.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationSettings.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Time/PVTime.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cinttypes>
#include <functional>
#include <random>
#include <set>
#include <string>

namespace settings = QJMicroLocationSettings;
namespace ml = QJMicroLocationProto;
using CancelledException =
    QJMicroLocationFingerprintDataSources::IInterruptibleDataSource::CancelledException;

namespace {

constexpr settings::Key<bool> kEnableLearning{"MicroLocationsEnableLearning", true};
// False lets internal builds skip the random draw and report each run; true puts them under the
// same sampling rate as other builds.
constexpr settings::Key<bool> kSampleOnInternal{"MicroLocationsEnableSamplingForLearningAnalyticsOnInternal",
                                                false};
// A fraction of runs, not a percentage: 0.1 reports about one run in ten.
constexpr settings::Key<double> kSamplingRate{"MicroLocationsSamplingRateForLearningAnalytics", 0.1};
constexpr settings::Key<int32_t> kNumberOfIterations{"MicroLocationsNumberOfModelIterations", 3};
constexpr settings::Key<uint32_t> kLearnerAlgorithm{
    "MicroLocationsLearnerAlgorithm", uint32_t(QJMicroLocationAlgorithms::LearnerType::kDendrogram)};
constexpr settings::Key<uint32_t> kDataSource{
    "MicroLocationsFingerprintDataSource",
    uint32_t(QJMicroLocationFingerprintDataSources::DataSourceType::kStdVector)};
// Clusters past this count are summed into one value, which bounds the number of keys in the
// event.
constexpr settings::Key<int32_t> kMaximumReportedClusters{
    "MicroLocationsMaximumNumberOfClustersForLearningAnalytics", 5};

// Resolution of the draw: sampling rates are honoured in steps of one millionth.
constexpr uint32_t kSamplingDraws = 1000000;

bool reportAnalytics() {
    if (QJPlatformInfo::isInternalBuild() && !settings::get(kSampleOnInternal))
        return true;
    // Seeded once per thread and then reused; being thread-local, it needs no lock.
    static thread_local std::mt19937 generator{std::random_device{}()};
    // Both ends of the range are possible. With the rate 0.1 a draw of 100000 gives 0.1 and is
    // reported, a draw of 250000 gives 0.25 and is not; a rate of 1.0 accepts each draw.
    const uint32_t r = std::uniform_int_distribution<uint32_t>(0, kSamplingDraws)(generator);
    return double(r) / double(kSamplingDraws) <= settings::get(kSamplingRate);
}

// Sets one value of the event, replacing an earlier one under the same key. A null dictionary
// makes it a no-op, so the learning code can report without asking whether the run is sampled.
void put(QJMicroLocationLearner::AnalyticsDictionary* analytics, const std::string& key,
         QJDaemonStats_Type::MicroLocationModelLearning::Value value) {
    if (analytics)
        analytics->values[key] = std::move(value);
}

// The fingerprint statistics of the first pass (reads every fingerprint once more).
void addFingerprintAnalytics(const QJMicroLocationFingerprintVector& fingerprints, double start,
                             QJMicroLocationLearner::AnalyticsDictionary& analytics) {
    const size_t n = fingerprints.size();
    put(&analytics, "numFingerprints", uint64_t(n));
    // With no fingerprints the count alone is reported; the averages below would divide by zero.
    if (n == 0)
        return;
    double oldest = 0, newest = 0, maxDuration = 0, minDuration = 0, sumDuration = 0;
    uint64_t maxSize = 0, minSize = 0, sumSize = 0;
    // The extremes are seeded from the first fingerprint. Starting from the zeros above, the
    // minimums could never rise above 0.
    bool first = true;
    for (const QJMicroLocationFingerprint& fingerprint : fingerprints) {
        const double duration = fingerprint.endTime() - fingerprint.startTime();
        // Age is counted from the fingerprint's start, so the oldest has the largest age. With
        // start at 1000 and fingerprints begun at 400 and 900, oldest is 600 and newest is 100.
        const double age = start - fingerprint.startTime();
        const uint64_t size = fingerprint.size();
        if (first) {
            oldest = newest = age;
            maxDuration = minDuration = duration;
            maxSize = minSize = size;
            first = false;
        }
        oldest = std::max(oldest, age);
        newest = std::min(newest, age);
        maxDuration = std::max(maxDuration, duration);
        minDuration = std::min(minDuration, duration);
        maxSize = std::max(maxSize, size);
        minSize = std::min(minSize, size);
        sumDuration += duration;
        sumSize += size;
    }
    put(&analytics, "ageOfOldestFingerprint", oldest);
    put(&analytics, "ageOfNewestFingerprint", newest);
    put(&analytics, "maxFingerprintDuration", maxDuration);
    put(&analytics, "minFingerprintDuration", minDuration);
    put(&analytics, "avgFingerprintDuration", sumDuration / double(n));
    put(&analytics, "maxFingerprintSize", maxSize);
    put(&analytics, "minFingerprintSize", minSize);
    // Converted before dividing to keep the fraction: sizes 3 and 4 average 3.5, where integer
    // division would give 3.
    put(&analytics, "avgFingerprintSize", double(sumSize) / double(n));
}

bool contains(const std::vector<QJMicroLocationModel::Label>& labels,
              const QJMicroLocationModel::Label& label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// Describes the model about to be stored against the one it follows. The match count compares
// labels, so it has meaning only after current was reconciled with previous.
void addModelAnalytics(const QJMicroLocationModel& current, const QJMicroLocationModel& previous,
                       QJMicroLocationLearner::AnalyticsDictionary& analytics) {
    put(&analytics, "numClusters", uint64_t(current.numberOfClusters()));
    put(&analytics, "numOldClusters", uint64_t(previous.numberOfClusters()));
    const auto oldLabels = previous.clusterLabels();
    uint64_t matching = 0;
    for (const auto& label : current.clusterLabels())
        matching += contains(oldLabels, label) ? 1 : 0;
    put(&analytics, "numMatchingClusters", matching);

    // The sizes are sorted largest first, so index 0 in the reported keys is the biggest cluster,
    // whatever its label. With the limit 5, sizes 9, 7, 4, 3, 2, 1, 1 give five separate values
    // and a remainder of 2.
    std::vector<uint64_t> sizes;
    for (const auto& [label, recordings] : current.clusterRecordings())
        sizes.push_back(recordings.size());
    std::sort(sizes.begin(), sizes.end(), std::greater<>());
    // Clamped before the cast, because a negative setting would become a huge size_t and report
    // each cluster on its own.
    const size_t reported = size_t(std::max(0, settings::get(kMaximumReportedClusters)));
    uint64_t remaining = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        if (i < reported)
            put(&analytics, "numFingerprintsInCluster" + std::to_string(i), sizes[i]);
        else
            remaining += sizes[i];
    }
    // The key is left out when no cluster lies past the limit.
    if (remaining != 0)
        put(&analytics, "numFingerprintsInRemainingClusters", remaining);
    put(&analytics, "valid", true);
}

void logModel(const QJMicroLocationModel& model, ml::Model_ModelType modelType) {
    // The .0s conversion prints nothing but still consumes an argument, so the empty string has to
    // stay first in the list or the later values shift against their formats.
    PVLOG_DEBUG(QJMicroLocationLog(),
                "{\"msg%{public}.0s\":\"model\", \"size\":%{private}lu, \"numClusters\":%{private}lu, "
                "\"type\":%{private}d}",
                "", static_cast<unsigned long>(model.fingerprints().size()),
                static_cast<unsigned long>(model.numberOfClusters()), int(modelType));
    for (const auto& [fingerprint, label] : model.fingerprints()) {
        const std::string recording = boost::uuids::to_string(fingerprint.recordingUUID());
        const std::string cluster = boost::uuids::to_string(label);
        PVLOG_DEBUG(QJMicroLocationLog(),
                    "{\"msg%{public}.0s\":\"modelFingerprint\", \"recordingUUID\":%{private, "
                    "location:escape_only}s, \"clusterUUID\":%{private, location:escape_only}s, "
                    "\"size\":%{private}lu, \"duration\":%{private}d, \"start\":%{private}d, "
                    "\"end\":%{private}d}",
                    "", recording.c_str(), cluster.c_str(), static_cast<unsigned long>(fingerprint.size()),
                    int(fingerprint.endTime() - fingerprint.startTime()), int(fingerprint.startTime()),
                    int(fingerprint.endTime()));
    }
}

} // namespace

QJMicroLocationLearner::QJMicroLocationLearner(ILearnerDelegate& delegate, QJMicroDavezadaZatabase& database)
    : fDelegate(delegate), fDatabase(database) {
    // The order of this list is the order of the steps. Each step captures this, so it may run
    // only while the learner exists.
    for (int type : {int(ml::Model::PIVELLA), int(ml::Model::DOMIRA), int(ml::Model::NOTES)})
        fWorkSteps.emplace_back([this, type](const ShouldCancelFunction& shouldCancel) {
            // The step works on its own copy, which lives until the run returns even if the
            // caller's function object changes meanwhile.
            const ShouldCancelFunction copy = shouldCancel;
            return learnFromModelType(copy, ml::Model_ModelType(type));
        });
}

bool QJMicroLocationLearner::learnFromModelType(const ShouldCancelFunction& shouldCancel,
                                                ml::Model_ModelType modelType) {
    if (!settings::get(kEnableLearning)) {
        QJ_MICROLOCATION_DEFAULT("#Warning Tried to run learning, but learning is disabled");
        return false;
    }
    // A type beyond the setting's array is not enabled.
    const std::vector<bool> enabled = settings::getArray(settings::enabledModelTypes());
    // The bounds test comes first so that the index is valid. A negative type turns into a very
    // large size_t and is also treated as disabled.
    if (size_t(modelType) >= enabled.size() || !enabled[size_t(modelType)]) {
        QJ_MICROLOCATION_DEBUG("Model Type %{private}d disabled in settings", int(modelType));
        return false;
    }
    fDatabase.connectIfNecessary();
    if (!fDatabase.isConnected()) {
        QJ_MICROLOCATION_DEFAULT("#Warning Tried to run learning, but database is not valid");
        return false;
    }
    // Taken once and passed on: the ages in the event, the run time and the stored model's
    // timestamp all refer to this moment.
    const double start = PVAbsoluteTimeGetCurrent();
    std::optional<AnalyticsDictionary> analytics;
    if (reportAnalytics()) {
        analytics.emplace();
        put(&*analytics, "domain", QJMicroLocationProtobufHelper::bundleIdForModelType(modelType));
        // Preset to true and set to false only after the passes are over, so a run that leaves
        // them early through a stop or an exception is already marked.
        put(&*analytics, "cancelled", true);
    }
    const bool stopped = learnFromModelType(shouldCancel, modelType, start, analytics ? &*analytics : nullptr);
    if (analytics) {
        // Covers the whole run, including the database insert and the delegate's callback. The
        // event is submitted for stopped runs too.
        put(&*analytics, "runTime", PVAbsoluteTimeGetCurrent() - start);
        QJDaemonStats::instance().submitMetric(*analytics);
    }
    return stopped;
}

bool QJMicroLocationLearner::learnFromModelType(const ShouldCancelFunction& shouldCancel,
                                                ml::Model_ModelType modelType, double start,
                                                AnalyticsDictionary* analytics) {
    // With 0 or less no pass runs, and control goes straight to the validity check on the freshly
    // built current.
    const int32_t iterations = std::max(0, settings::get(kNumberOfIterations));
    const uint32_t algorithmType = settings::get(kLearnerAlgorithm);
    const auto algorithm = QJMicroLocationAlgorithms::createLearner(algorithmType);
    PVLOG_DEBUG(QJMicroLocationLog(),
                "{\"msg%{public}.0s\":\"Learning\", \"modelType\":%{public}d, \"algorithmType\":%{public}d, "
                "\"numModelIters\":%{public}d}",
                "", int(modelType), int(algorithmType), int(iterations));

    const auto eventTypes = settings::getRecordingEventsForModelType(uint32_t(modelType));
    if (eventTypes.empty()) {
        QJ_MICROLOCATION_DEFAULT("#Warning No recording events for model type %{public}d", int(modelType));
        return false;
    }
    // Not const, because the passes below remove triggers from it.
    auto triggers = fDatabase.selectRecordingEventTriggersForLearningMeasurements(eventTypes);

    // Stays as built here when no model is stored. Its validity then decides how learning is
    // started, and its cluster count is reported as the old one.
    QJMicroLocationModel previous(ml::Model::DENDROGRAM, modelType);
    if (const auto entry = fDatabase.getMostRecentModelOfModelType(modelType)) {
        previous = QJMicroLocationModel::fromProtobuf(entry->model.get());
        // The stored timestamp is the start of the earlier run, so this is the time from start to
        // start.
        put(analytics, "ageOfOldModel", start - entry->generationTimestamp);
    }

    QJMicroLocationModel current(ml::Model::DENDROGRAM, modelType);
    // The database source throws the same exception when asked to stop and when a recording went
    // meanwhile: only the first is a stop on the predicate.
    bool askedToStop = false;
    // Remembers that the predicate has once answered true, so the catch block can tell the two
    // causes apart even if a later poll answers false. It holds references to locals, so the data
    // source must not outlive this call.
    const ShouldCancelFunction watched = [&shouldCancel, &askedToStop] {
        const bool stop = shouldCancel && shouldCancel();
        askedToStop = askedToStop || stop;
        return stop;
    };
    // The try spans the whole loop, not just the creation of the source, since the analytics and
    // the learner also read the fingerprints.
    try {
        for (int32_t iteration = 0; iteration < iterations; ++iteration) {
            // From the second pass on, only recordings that ended up in a cluster are read again.
            // If 40 triggers led to clusters holding 33 recordings, the next pass starts from
            // those 33. The list only shrinks, so a dropped recording does not return within this
            // run.
            if (current.isValid()) {
                std::set<boost::uuids::uuid> kept;
                for (const auto& [label, recordings] : current.clusterRecordings())
                    kept.insert(recordings.begin(), recordings.end());
                std::erase_if(triggers, [&kept](const QJMicroLocationRecordingEventsTable::Entry& trigger) {
                    return !kept.count(trigger.recordingUUID);
                });
            }
            const QJMicroLocationFingerprintVector fingerprints(QJMicroLocationFingerprintDataSources::create(
                settings::get(kDataSource), watched, triggers, fDatabase));
            // Polled directly instead of through watched, because the answer is returned at once.
            // An empty function counts as no request to stop.
            if (shouldCancel && shouldCancel())
                return true; // nothing stored; "cancelled" stays true
            if (fingerprints.empty()) {
                QJ_MICROLOCATION_DEFAULT(
                    "#Warning Fingerprint vector empty for model type %d at iteration %d", int(modelType),
                    int(iteration));
                // Leaves the loop without leaving the run: a model from an earlier pass is still
                // stored, while in the first pass current is as it was built.
                break;
            }
            // Limited to the first pass, as later ones see only the recordings that survived
            // clustering.
            if (iteration == 0 && analytics)
                addFingerprintAnalytics(fingerprints, start, *analytics);

            if (previous.isValid()) {
                // The first attempt is guided by the previous cluster count. Reconciling has to
                // come before the label comparison, since it is what carries old labels over to
                // the new clusters.
                current = algorithm->learn(fingerprints, modelType, previous.numberOfClusters());
                current.reconcileWithPreviousModel(previous);
                const auto labels = current.clusterLabels();
                const auto oldLabels = previous.clusterLabels();
                // True when at least one old label is gone. With old labels A, B, C and new labels
                // A, C, D, B is missing and the model is learned again with 1.
                const bool lostOne =
                    std::any_of(oldLabels.begin(), oldLabels.end(),
                                [&labels](const auto& label) { return !contains(labels, label); });
                if (lostOne) {
                    current = algorithm->learn(fingerprints, modelType, 1);
                    // The second attempt is accepted as it is; labels still missing here do not
                    // lead to another try.
                    current.reconcileWithPreviousModel(previous);
                }
            } else {
                current = algorithm->learn(fingerprints, modelType, 1);
            }
            logModel(current, modelType);
        }
    } catch (const CancelledException& cancelled) {
        // Results of completed passes are dropped as well: an exception in the third pass stores
        // nothing from the first two. Without a request to stop the answer is false, so the run is
        // not marked for repetition.
        QJ_MICROLOCATION_DEFAULT("#Warning Learning cancelled because %{private}s", cancelled.what());
        return askedToStop;
    }

    // Reached when the passes ran out or the fingerprints were empty, so this can go with either a
    // valid or an invalid model.
    put(analytics, "cancelled", false);
    if (!current.isValid()) {
        put(analytics, "valid", false);
        put(analytics, "inserted", false);
        QJ_MICROLOCATION_DEFAULT("No models were generated for model type %{public}d", int(modelType));
        return false;
    }
    if (analytics)
        addModelAnalytics(current, previous, *analytics);
    // One generator per thread, kept between runs, gives each stored model a new random
    // identifier.
    static thread_local boost::uuids::random_generator modelIdentifiers;
    // Stamped with the start of the run, not with the time of the insert.
    const QJMicroLocationModelTable::Entry entry(modelIdentifiers(), start, current.toProtobuf());
    if (fDatabase.insertOrReplace(std::vector<QJMicroLocationModelTable::Entry>{entry})) {
        put(analytics, "inserted", true);
        QJ_MICROLOCATION_DEFAULT("Model generated successfully for type %{public}d", int(modelType));
        // Called only after the insert succeeded, so a delegate that reloads from the database can
        // find the new model.
        fDelegate.onModelGenerated(modelType);
    } else {
        // The learned model is lost with this run and the delegate is not told.
        put(analytics, "inserted", false);
        QJ_MICROLOCATION_DEFAULT("#Warning Model was not generated properly. Inserted: %{public,bool}d",
                                 false);
    }
    // False after a successful and a failed insert alike; neither is a stop.
    return false;
}
