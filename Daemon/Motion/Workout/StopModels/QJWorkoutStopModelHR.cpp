/*
 * Converts each new heart-rate entry to an exertion, compares it with a baseline drawn from the
 * workout's own history, and pushes the verdict into a flag queue whose share of ones decides the
 * stop. Early returns leave the queue untouched, so epochs without a usable entry count neither
 * way. fStatistics is updated along the way for the models that embed this one.
 */
#include "Daemon/Motion/Workout/StopModels/QJWorkoutStopModelHR.h"

#include "Daemon/Motion/Workout/QJWorkoutPredictorInputs.h"
#include "Daemon/Motion/Workout/StopModels/QJStopModelLog.h"

#include <algorithm>

namespace {

const QJWorkoutPredictorInputs::Types kInputs = {QJWorkoutPredictorInputs::kHR,
                                                 QJWorkoutPredictorInputs::kActivity};

// The history keeps entries whose confidence is above this single-precision 0.39.
constexpr double kHistoryConfidence = double(0.39f);
constexpr double kLowConfidence = 0.59;
constexpr int32_t kLowConfidenceEpochs = 9; // already counted when the tenth arrives
constexpr float kQuietMagnitude = 18;
constexpr double kStopCounter = 80;

} // namespace

QJWorkoutStopModelHR::QJWorkoutStopModelHR(int32_t typeWithLocation)
    : fLowExertionThreshold(typeWithLocation == 22 || typeWithLocation == 11 ? kHighThreshold
                                                                             : kDefaultThreshold) {}

// For b = 60 the clamp gives 0.5, so the threshold is 60 - (12.5 + 10) = 37.5.
double QJWorkoutStopModelHR::baseThreshold(double baseline) {
    return baseline - (std::clamp((baseline - 35) / 50, 0.0, 1.0) * 25 + 10);
}

QJWorkoutStopModel::Event QJWorkoutStopModelHR::update(const QJWorkoutPredictorInputs& inputs) {
    // Cleared before any return, so that an epoch without a new exertion does not show readers the
    // previous epoch's change again.
    fStatistics.exertionDelta = 0;
    QJWorkoutPredictorInputs::Items items;
    if (!inputs.gatherInputs(kInputs, items)) {
        inputs.logLatestTimes("HRStop", kInputs);
        return Event::none();
    }
    const QJMarigoldData& hr = items.heartRate;
    // The same entry can be gathered in several epochs; it must enter the history and the queue
    // only once.
    if (hr.startTime == fLastHeartRateTime)
        return Event::none();
    fLastHeartRateTime = hr.startTime;
    if (hr.confidence > kHistoryConfidence)
        fHistory.emplace_back(hr.startTime, hr.heartRate);

    if (hr.confidence < kLowConfidence) {
        fStatistics.isLowConfidence = true;
        // The post-increment tests the number of earlier low-confidence epochs. Until the tenth,
        // readers keep the last confident exertion and its low flag.
        if (fLowConfidenceCount++ >= kLowConfidenceEpochs) {
            fStatistics.currentExertion = kUnknown;
            fStatistics.confidence = 0;
            fStatistics.isLowExertion = false;
        }
        // Zero marks that there is no previous exertion, so the first confident epoch after a gap
        // reports a change of 0 and not a jump across the gap.
        fLastExertion = 0;
        return Event::none();
    }
    fLowConfidenceCount = 0;
    fStatistics.isLowConfidence = false;

    const double resting = inputs.fRestingHeartRate;
    // At age 40 with a resting rate of 60 the reserve is 208 - 28 - 60 = 120, and a heart rate of
    // 120 is an exertion of 50.
    const double reserve = 208 - 0.7 * double(inputs.fBodyMetrics.age) - resting;
    // Written as a negation so that a NaN reserve is passed over too.
    if (!(reserve > 0)) {
        QJ_STOP_MODEL_DEBUG("HRStop,no heart-rate reserve,age,%f,restingHeartRate,%f",
                            double(inputs.fBodyMetrics.age), resting);
        return Event::none();
    }
    auto exertion = [&](double h) { return (h - resting) * 100 / reserve; };
    const double e = exertion(hr.heartRate);
    if (fLastExertion > 0)
        fStatistics.exertionDelta = e - fLastExertion;
    fLastExertion = e;
    fStatistics.currentExertion = e;
    fStatistics.confidence = hr.confidence;

    // Entries arrive in time order; a sort is needed only after the buffer's time went back.
    if (!std::is_sorted(fHistory.begin(), fHistory.end()))
        std::stable_sort(fHistory.begin(), fHistory.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    const double now = inputs.fCurrentTime;
    auto firstKept = std::find_if(fHistory.begin(), fHistory.end(),
                                  [&](const auto& entry) { return !(now - entry.first > fHistoryWindow); });
    // Dropping only the leading entries relies on the time order ensured above. An entry exactly
    // 7200 s old stays.
    fHistory.erase(fHistory.begin(), firstKept);

    // Without a baseline no epoch is low, not even one below the resting rate (negative exertion).
    double baseline = 0, threshold = 0;
    const bool hasBaseline = fHistory.size() >= kBaselineEntries;
    if (hasBaseline) {
        std::vector<double> rates;
        rates.reserve(fHistory.size());
        for (const auto& entry : fHistory)
            rates.push_back(entry.second);
        // The index is truncated: 61 entries give 45, the 16th highest rate. nth_element reorders
        // its input, so it works on a copy and the history stays in time order.
        const size_t k = size_t(double(rates.size() - 1) * 0.75);
        std::nth_element(rates.begin(), rates.begin() + std::ptrdiff_t(k), rates.end());
        baseline = exertion(rates[k]);
        fStatistics.baselineExertion = baseline;
        threshold = baseThreshold(baseline);
    }

    const float magnitude = items.activity.vectorMagnitude;
    if (hasBaseline && e < threshold && e < fLowExertionThreshold) {
        fStatistics.isLowExertion = true;
        // A low epoch with a moving wrist pushes nothing, so the 75 flags can span more than 75
        // epochs.
        if (magnitude < kQuietMagnitude)
            fLowExertionQueue.push(1);
    } else {
        fStatistics.isLowExertion = false;
        fLowExertionQueue.push(0);
    }
    int sum = 0;
    for (size_t i = 0; i < fLowExertionQueue.size(); ++i)
        sum += fLowExertionQueue[i];
    // Dividing by the capacity, not the current size, keeps a part-filled queue from stopping
    // early: 60 ones give exactly 80 and do not stop, 61 give 81.3 and do.
    const double counter = double(sum) * 100 / double(kQueueCapacity);
    QJ_STOP_MODEL_DEBUG(
        "n,%lu,baseline,%f,counter,%f,t,%f,exertion,%f,baseThreshold,%f,lowExertionThreshold,%f,"
        "accelVectorMagnitude,%f,HRStop",
        static_cast<unsigned long>(fHistory.size()), baseline, counter, fLastHeartRateTime, e, threshold,
        fLowExertionThreshold, double(magnitude));
    if (counter > kStopCounter) {
        QJ_STOP_MODEL_DEFAULT("HRModel,stopping workout,baseline,%{private}f,restingHeartRate,%{private}f",
                              baseline, resting);
        return Event::stop(Event::kHeartRate, now - kStopOffset);
    }
    return Event::none();
}
