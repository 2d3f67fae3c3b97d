#include "Daemon/Motion/Fall/QJFallModelSelector.h"

#include "Daemon/Motion/Fall/QJFallLog.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Root/PVResources.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace {

using JXSPUFall_Types::FallModel;
using JXSPUFall_Types::FallThresholds;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<float> floats(const PVTypeRef& value) {
    std::vector<float> out;
    auto array = PVCast<PVArray>(value);
    for (size_t i = 0; array && i < array->count(); ++i) {
        double d = 0;
        auto n = PVCast<PVNumber>(array->valueAt(i));
        out.push_back(n && n->getDouble(d) ? float(d) : 0.0f);
    }
    return out;
}

bool readModel(const PVTypeRef& value, FallModel& model) {
    auto arrays = PVCast<PVArray>(value);
    if (!arrays || arrays->count() != FallModel::kArrays)
        return false;
    for (size_t i = 0; i < FallModel::kArrays; ++i) {
        auto entry = PVCast<PVDictionary>(arrays->valueAt(i));
        if (!entry)
            return false;
        const std::vector<float> ratios = floats(entry->valueForKey("Ratios"));
        if (ratios.size() != FallModel::kLengths[i])
            return false;
        std::copy(ratios.begin(), ratios.end(), model.array(i));
        double edge = 0, size = 0, count = 0;
        auto number = [&](const char* key, double& out) {
            auto n = PVCast<PVNumber>(entry->valueForKey(key));
            return n && n->getDouble(out);
        };
        if (!number("FirstBinEdge", edge) || !number("BinSize", size) || !number("BinNum", count))
            return false;
        // A bin count the byte cannot hold (300, NaN) is a broken model file, as a missing one is.
        const std::optional<uint8_t> bins = PVTruncateToInteger<uint8_t>(count);
        if (!bins)
            return false;
        model.fLikelihoodRatioInfo[i] = {float(edge), float(size), *bins};
    }
    return true;
}

QJFallModelSelector::Tables loadTables() {
    QJFallModelSelector::Tables t;
    const std::string path = PVResources::path("Fall/FallModelSelector.plist");
    PVDataRef data = PVDataCreateWithContentsOfFile(path, PVPropertyListLimits{}.maxBytes);
    auto root = PVCast<PVDictionary>(data ? PVPropertyListCreateWithData(data) : nullptr);
    if (!root) {
        QJ_FALL_FAULT("could not read the fall model tables from %{public}s", path.c_str());
        return t;
    }
    t.ages = floats(root->valueForKey("AgeBuckets"));
    t.percentiles = floats(root->valueForKey("PercentileBuckets"));
    if (auto rows = PVCast<PVArray>(root->valueForKey("AlertThresholds")))
        for (size_t i = 0; i < rows->count(); ++i)
            t.alert.push_back(floats(rows->valueAt(i)));
    double row = 14;
    if (auto n = PVCast<PVNumber>(root->valueForKey("AgeOnlyRow")))
        n->getDouble(row);
    // A row that is no index (negative, NaN, past size_t) fails the row check below, as a row too large does.
    t.ageOnlyRow = PVTruncateToInteger<size_t>(row).value_or(SIZE_MAX);
    auto models = PVCast<PVDictionary>(root->valueForKey("Models"));
    bool ok = models && readModel(models->valueForKey("Trip"), t.trip) &&
              readModel(models->valueForKey("Slip"), t.slip) && readModel(models->valueForKey("Other"), t.other);
    ok = ok && !t.ages.empty() && t.alert.size() == t.percentiles.size() && t.ageOnlyRow < t.alert.size();
    for (const auto& r : t.alert)
        ok = ok && r.size() == t.ages.size();
    if (!ok) {
        QJ_FALL_FAULT("the fall model tables of %{public}s are incomplete", path.c_str());
        return QJFallModelSelector::Tables{};
    }
    t.loaded = true;
    return t;
}

} // namespace

const QJFallModelSelector::Tables& QJFallModelSelector::tables() {
    static const Tables t = loadTables();
    return t;
}

size_t QJFallModelSelector::nearestBucket(const std::vector<float>& t, double x) {
    if (t.empty() || x < t.front())
        return 0;
    if (x > t.back())
        return t.size() - 1;
    size_t best = 0;
    double bestDistance = std::fabs(x - double(t[0]));
    for (size_t i = 1; i < t.size(); ++i) {
        const double d = std::fabs(x - double(t[i]));
        if (d < bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    return best;
}

QJFallModelSelector::QJFallModelSelector(const QJMotionSettings* settings) : fSettings(settings) {}

bool QJFallModelSelector::setSelectionFeatureValue(const std::string& key, double value) {
    fSelectionFeatures[key] = value;
    return true;
}

bool QJFallModelSelector::selectModels() {
    const Tables& t = tables();
    fTripFallModel = t.trip;
    fSlipFallModel = t.slip;
    fOtherFallModel = t.other;

    auto feature = [this](const char* key, double absent) {
        auto it = fSelectionFeatures.find(key);
        return it == fSelectionFeatures.end() ? absent : it->second;
    };
    float age = float(feature("Age", kNaN));
    // The features come from the user's profile and the MET history: a figure past int is none.
    int gender = PVTruncateToInteger<int>(feature("Gender", 0)).value_or(0);
    float height = float(feature("Height", kNaN));
    float weight = float(feature("Weight", kNaN));
    float pal = float(feature("Pal", kNaN));
    float vo2max = float(feature("Vo2max", kNaN));
    double percentile = feature("MetMinPercentile", kNaN);
    double countFeature = feature("MetMinCount", 0);
    long count = std::isfinite(countFeature) ? PVSaturateToInteger<long>(countFeature) : 0;

    std::shared_ptr<const QJMotionSettings> held;
    const QJMotionSettings* settings = fSettings;
    if (!settings) {
        held = QJMotionCore::getSettings();
        settings = held.get();
    }
    auto logOverride = [](const char* key, double value) {
        QJ_FALL_INFO("{\"msg%{public}.0s\":\"Overriding behavior feature\", \"key\":%{public, "
                     "location:escape_only}s, \"value\":%{public}d}",
                     "", key, std::isfinite(value) ? PVSaturateToInteger<int>(value) : 0);
    };
    int64_t minDays = 7, maxDays = 14;
    if (settings) {
        auto overrideFloat = [&](const char* key, float& out) {
            double v = 0;
            if (settings->getDouble(key, v)) {
                out = float(v);
                logOverride(key, v);
            }
        };
        overrideFloat("BehaviorOverrideAge", age);
        overrideFloat("BehaviorOverrideHeight", height);
        overrideFloat("BehaviorOverrideWeight", weight);
        overrideFloat("BehaviorOverridePal", pal);
        overrideFloat("BehaviorOverrideVO2Max", vo2max);
        int64_t i = 0;
        if (settings->getInteger("BehaviorOverrideGender", i)) {
            gender = int(i);
            logOverride("BehaviorOverrideGender", double(i));
        }
        double d = 0;
        if (settings->getDouble("BehaviorOverrideMetMinPercentile", d)) {
            percentile = d;
            logOverride("BehaviorOverrideMetMinPercentile", d);
        }
        if (settings->getInteger("BehaviorOverrideMetMinCount", i)) {
            count = long(i);
            logOverride("BehaviorOverrideMetMinCount", double(i));
        }
        settings->getInteger("BehaviorOverrideThresholdConvergenceMinimumDayCount", minDays);
        settings->getInteger("BehaviorOverrideThresholdConvergenceMaximumDayCount", maxDays);
    }
    QJ_FALL_DEFAULT("{\"msg%{public}.0s\":\"Selecting models\", \"age\":\"%{private}f\", \"gender\":%{private}d, "
                    "\"height\":\"%{private}f\", \"weight\":\"%{private}f\", \"pal\":\"%{private}f\", "
                    "\"vo2max\":\"%{private}f\", \"metminpercentile\":\"%{private}f\", \"metminCount\":%{private}ld}",
                    "", double(age), gender, double(height), double(weight), double(pal), double(vo2max),
                    percentile, count);

    if (!(age >= 65) || !std::isfinite(age) || !t.loaded) {
        fThresholds = FallThresholds{};
        QJ_FALL_DEFAULT("{\"msg%{public}.0s\":\"Model Selector - Picked thresholds based on features\", "
                        "\"impactMaxAccelNormAlertThreshold\":\"%{public}f\", \"age\":\"%{private}f\", "
                        "\"metminpercentile\":\"%{private}f\"}",
                        "", double(fThresholds.fImpactMaxAccelNormAlertThreshold), double(age), percentile);
        return true;
    }
    fThresholds = FallThresholds{16.0f, 0.0f, 21.5f, 21.5f, 11.2f, 70.0f, 9.4f};
    const size_t a = nearestBucket(t.ages, age);
    const float ageOnly = t.alert[t.ageOnlyRow][a];
    float alert = ageOnly;
    if (!std::isfinite(percentile)) {
        QJ_FALL_DEFAULT("{\"msg%{public}.0s\":\"Model Selector - Picked thresholds based on age only\", "
                        "\"impactMaxAccelNormAlertThreshold\":\"%{public}f\", \"age\":\"%{private}f\", "
                        "\"metminpercentile\":\"%{private}f\"}",
                        "", double(alert), double(age), percentile);
    } else {
        const size_t p = nearestBucket(t.percentiles, percentile);
        const float featureThreshold = t.alert[p][a];
        // In double: the day counts and the count may be settings at the ends of 64 bits, whose products
        // and differences overflow. Within float's integers the quotient rounds as the float division.
        const double minCount = 48.0 * double(minDays);
        const double maxCount = 48.0 * double(maxDays);
        float alpha;
        if (maxCount == minCount) // equal day counts: a step at the count instead of a blend
            alpha = double(count) > minCount ? 1.0f : -1.0f;
        else
            alpha = float((double(count) - minCount) / (maxCount - minCount));
        if (alpha < 0) {
            alert = ageOnly;
            alpha = 0;
        } else if (alpha >= 1) {
            alert = featureThreshold;
            alpha = 1;
        } else {
            alert = alpha * featureThreshold + (1 - alpha) * ageOnly;
        }
        QJ_FALL_DEFAULT("{\"msg%{public}.0s\":\"Model Selector - Picked thresholds based on features\", "
                        "\"impactMaxAccelNormAlertThreshold\":\"%{public}f\", \"minMetminCount\":%{public}d, "
                        "\"maxMetminCount\":%{public}d, \"metminCount\":%{public}ld, \"alpha\":\"%{public}f\", "
                        "\"age\":\"%{private}f\", \"metminpercentile\":\"%{private}f\"}",
                        "", double(alert), PVSaturateToInteger<int>(minCount),
                        PVSaturateToInteger<int>(maxCount), count, double(alpha), double(age), percentile);
    }
    fThresholds.fImpactMaxAccelNormAlertThreshold = alert;
    fThresholds.fImpactMaxAccelNormLoggingStatsThreshold =
        std::min(fThresholds.fImpactMaxAccelNormLoggingStatsThreshold, alert);
    fThresholds.fImpactMaxAccelNormLoggingHeartRateThreshold =
        std::min(fThresholds.fImpactMaxAccelNormLoggingHeartRateThreshold, alert);
    fThresholds.fImpactMaxAccelNormLoggingHighResolutionSensorDataThreshold =
        std::min(fThresholds.fImpactMaxAccelNormLoggingHighResolutionSensorDataThreshold, alert);
    return true;
}

#define QJ_FALL_FILL(Name, member)                                                                           \
    bool QJFallModelSelector::Name(JXSPUFall_Types::FallModel* out) const {                                  \
        if (!out)                                                                                            \
            return false;                                                                                    \
        *out = member;                                                                                       \
        return true;                                                                                         \
    }
QJ_FALL_FILL(fillTripFallModel, fTripFallModel)
QJ_FALL_FILL(fillSlipFallModel, fSlipFallModel)
QJ_FALL_FILL(fillOtherFallModel, fOtherFallModel)
#undef QJ_FALL_FILL

bool QJFallModelSelector::fillFallThresholds(JXSPUFall_Types::FallThresholds* out) const {
    if (!out)
        return false;
    *out = fThresholds;
    return true;
}
