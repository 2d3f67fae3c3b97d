/*
 * Collects the measurements of a scan, condenses them into one test fingerprint and scores it
 * against the loaded models. A scan goes through startLocalizationScan, any number of
 * addMeasurements calls and finishLocalizationScan, which localizes and empties the list again.
 * The models are installed separately by reloadModels and last across scans; until a reload brings
 * a valid one, localizing reports an empty result. The delegate is called synchronously from
 * within localize.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLocalizer.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZatabase.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationAlgorithms.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationProtobufHelper.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationSettings.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Time/PVTime.h"

#include <cmath>
#include <memory>

namespace ml = QJMicroLocationProto;
namespace settings = QJMicroLocationSettings;

namespace {

// Upper limit handed to the fingerprint; the lower limit is a shared setting and is checked in
// localize.
constexpr settings::Key<uint32_t> kMaximumNumberOfMeasurementsForFingerprint{
    "MicroLocationsMaximumNumberOfMeasurementsForFingerprint", 100};
constexpr settings::Key<uint32_t> kLocalizerAlgorithm{"MicroLocationsLocalizerAlgorithm", 1};
constexpr settings::Key<double> kMinimumProbability{
    "MicroLocationsMinimumMicroLocationProbabilityForLocalization", 0.005};

// The scan's profile spans startLocalizationScan to finishLocalizationScan; one per process.
std::unique_ptr<QJMicroLocationTimeProfile>& localizationScanProfile() {
    // A function static instead of a member, so localizers in one process would share it and a
    // second start would replace the profile of the first.
    static std::unique_ptr<QJMicroLocationTimeProfile> profile;
    return profile;
}

// Carries the current time, so a scan without a result still reaches the delegate as a fresh
// measurement.
QJMicroLocationMeasurementInternal emptyResult() {
    return QJMicroLocationMeasurementInternal(PVAbsoluteTimeGetCurrent(), {});
}

} // namespace

// The continuous clock keeps counting while the device sleeps, so a duration includes such time.
QJMicroLocationTimeProfile::QJMicroLocationTimeProfile(std::string action)
    : fAction(std::move(action)), fStart(QJCommonGetMachContinuousTimeSeconds()) {}

QJMicroLocationTimeProfile::~QJMicroLocationTimeProfile() {
    PVLOG_WITH_TYPE(QJMicroLocationLog(), kPVLogTypeDebug,
                    "{\"msg%{public}.0s\":\"TimeProfile\", \"action\":%{public, location:escape_only}s, "
                    "\"durationSecs\":\"%{public}f\"}",
                    "", fAction.c_str(), QJCommonGetMachContinuousTimeSeconds() - fStart);
}

// The labels are read from the member, as m has been moved from by then. The set is a snapshot: a
// later change to model does not update ids.
QJMicroLocationLocalizer::ModelAndIds::ModelAndIds(QJMicroLocationModel m) : model(std::move(m)) {
    for (const auto& label : model.clusterLabels())
        ids.insert(label);
}

QJMicroLocationLocalizer::QJMicroLocationLocalizer(ILocalizerDelegate& delegate,
                                                   QJMicroDavezadaZatabase& database)
    : fDelegate(delegate), fDatabase(database) {}

void QJMicroLocationLocalizer::startLocalizationScan() {
    fMeasurements.clear();
    // If an earlier scan was never finished, its profile is destroyed by this assignment and
    // logged here.
    localizationScanProfile() = std::make_unique<QJMicroLocationTimeProfile>("LocalizationScan");
}

void QJMicroLocationLocalizer::addMeasurements(const std::vector<ml::Measurement>& measurements) {
    fMeasurements.insert(fMeasurements.end(), measurements.begin(), measurements.end());
}

unsigned QJMicroLocationLocalizer::numWifiMeasurements() const {
    unsigned count = 0;
    for (const auto& measurement : fMeasurements)
        count += measurement->datatype() == ml::WIFI_RSSI ? 1 : 0;
    return count;
}

void QJMicroLocationLocalizer::finishLocalizationScan() {
    // Ended before localizing, so that the scan's duration excludes the processing, which has its
    // own profile. Without a started scan this does nothing.
    localizationScanProfile().reset();
    localize();
    // Runs after the delegate has returned, so measurements added from inside its callback are
    // dropped as well.
    fMeasurements.clear();
}

void QJMicroLocationLocalizer::localize() {
    // Logged on leaving the function by whichever return, so the duration includes the delegate's
    // callback.
    const QJMicroLocationTimeProfile processing("LocalizationProcessing");
    if (fModels.empty()) {
        QJ_MICROLOCATION_DEBUG("Localizer has invalid model, reporting empty results.");
        fDelegate.onMicroLocationsLocalized(emptyResult());
        return;
    }
    // Only WiFi signal strength readings count here; a scan made up of other data types is
    // reported as empty.
    if (numWifiMeasurements() == 0) {
        QJ_MICROLOCATION_DEBUG(
            "Localizer doesn't have any WiFi measurements to use, reporting empty results.");
        fDelegate.onMicroLocationsLocalized(emptyResult());
        return;
    }
    const QJMicroLocationFingerprint test(
        fMeasurements, settings::get(kMaximumNumberOfMeasurementsForFingerprint), std::nullopt);
    PVLOG_WITH_TYPE(
        QJMicroLocationLog(), kPVLogTypeDebug,
        "{\"msg%{public}.0s\":\"testFingerprint\", \"size\":%{private}lu, \"duration\":%{private}d, "
        "\"start\":%{private}d, \"end\":%{private}d}",
        "", static_cast<unsigned long>(test.size()), int(test.endTime() - test.startTime()),
        int(test.startTime()), int(test.endTime()));
    // The minimum applies to the fingerprint's size, not to the number of collected readings,
    // which may contain duplicates.
    if (test.size() < settings::get(settings::kMinimumNumberOfMeasurementsForFingerprint)) {
        QJ_MICROLOCATION_DEBUG(
            "Localizer doesn't have minimum number of measurements to use, reporting empty results.");
        fDelegate.onMicroLocationsLocalized(emptyResult());
        return;
    }
    const std::unique_ptr<QJMicroLocationAlgorithms::ILocalizer> algorithm =
        QJMicroLocationAlgorithms::createLocalizer(settings::get(kLocalizerAlgorithm));
    const double threshold = settings::get(kMinimumProbability);
    // The gap between 1.0 and the next larger double, about 2.2e-16. Adding 0.1 ten times misses
    // 1.0 by about 1.1e-16 and passes; a longer sum may well exceed it, which only leads to a log
    // line.
    const double tolerance = std::nextafter(1.0, INFINITY) - 1.0;

    std::map<std::string, std::vector<QJMicroLocationMeasurementInternal::Result>> byDomain;
    for (const ModelAndIds& entry : fModels) {
        // Invalid models can be present, because a reload accepts a list as soon as one of its
        // models is valid.
        if (!entry.model.isValid()) {
            QJ_MICROLOCATION_DEFAULT("#Warning Skipping model type %{private}d because it is invalid",
                                     int(entry.model.modelType()));
            continue;
        }
        const QJMicroLocationAlgorithms::ILocalizer::Result scores = algorithm->localize(entry.model, test);
        double sum = 0;
        for (const auto& [label, probability] : scores) {
            // Only logged: a negative value still enters the sum and, being below a positive
            // threshold, the removed share.
            if (probability < 0)
                QJ_MICROLOCATION_DEFAULT(
                    "#Warning microlocation probability should be non-negative %{public}f", probability);
            sum += probability;
        }
        if (std::fabs(sum - 1.0) > tolerance)
            QJ_MICROLOCATION_DEFAULT("#Warning microlocation probability vector should sum to 1.0 %{public}f",
                                     sum);
        std::vector<QJMicroLocationMeasurementInternal::Result> results;
        // Spreading the removed share keeps the total unchanged. With the threshold 0.005,
        // probabilities 0.6, 0.397 and 0.003 lose the last one, and its 0.003 adds 0.0015 to each
        // of the others: 0.6015 and 0.3985.
        double removed = 0;
        for (const auto& [label, probability] : scores) {
            if (probability < threshold)
                removed += probability;
            else // a NaN stays
                results.push_back({label, probability});
        }
        // Guards the division. With 250 clusters at 0.004 each, all fall below 0.005 and nothing
        // is left to share among.
        if (!results.empty()) {
            const double share = removed / double(results.size());
            for (auto& result : results)
                result.probability += share;
        }
        // A scored domain is entered even when its results are empty, which sets it apart from a
        // domain that was not scored.
        byDomain.emplace(QJMicroLocationProtobufHelper::bundleIdForModelType(entry.model.modelType()),
                         std::move(results));
    }
    fDelegate.onMicroLocationsLocalized(
        QJMicroLocationMeasurementInternal(PVAbsoluteTimeGetCurrent(), std::move(byDomain)));
}

std::vector<QJMicroLocationLocalizer::ModelAndIds> QJMicroLocationLocalizer::modelsFromDatabase() {
    std::vector<ModelAndIds> models;
    const auto stored = fDatabase.select(&QJMicroLocationModelTable::getMostRecentModels);
    for (const auto& entry : stored) {
        // A type beyond the setting's array counts as disabled.
        const std::vector<bool> enabled = settings::getArray(settings::enabledModelTypes());
        const auto type = size_t(entry.modelType);
        if (type < enabled.size() && enabled[type]) {
            models.emplace_back(QJMicroLocationModel::fromProtobuf(entry.model.get()));
        } else {
            QJ_MICROLOCATION_DEBUG("Model Type %{private}d disabled in settings", int(entry.modelType));
        }
    }
    return models;
}

void QJMicroLocationLocalizer::reloadModels() {
    // Only the source of the models differs; the decision whether to install them is left to the
    // other overload.
    reloadModels([this] { return modelsFromDatabase(); });
}

void QJMicroLocationLocalizer::reloadModels(const ModelSupplier& supplier) {
    // Gathered in a local list first, so the current models remain usable until the new ones have
    // been checked.
    std::vector<ModelAndIds> models = supplier();
    // An empty list has no valid model either, so disabling all types does not unload anything
    // here; clearModels does that.
    bool anyValid = false;
    for (const auto& entry : models)
        anyValid = anyValid || entry.model.isValid();
    if (!anyValid) {
        QJ_MICROLOCATION_DEFAULT(
            "#Warning Told to reload the model but it is invalid. Not changing current model");
        return;
    }
    // Replaces the whole list rather than merging by type, and takes over invalid entries too,
    // which localize skips.
    fModels = std::move(models);
    QJ_MICROLOCATION_DEBUG("Reloaded a new model");
}
