#pragma once
// QJWorkoutStopModelHR: ends a workout when the heart-rate exertion (percent of heart-rate reserve) has
// stayed low against the workout's own baseline for most of the last 75 epochs. Installed by itself for
// the "other" workout types, and embedded in every machine model, which reads its statistics and, in
// some models, takes its stop.
//
// Each epoch with a new heart-rate entry: entries above 0.39 confidence join a 2-hour history; an epoch
// below 0.59 confidence counts as low confidence (ten in a row forget the current exertion) and pushes
// nothing. A confident epoch's exertion is low when it is below both the fixed threshold (25 %, 50 % for
// types 22 and 11) and the base threshold: from 61 history entries on, the exertion b of the history's
// 75th-percentile heart rate less 10 to 35 points (10 at b = 35 %, 35 from b = 85 %); before that no
// epoch is low. A low epoch pushes 1 only while the wrist is quiet (vector magnitude below 18), a high
// one pushes 0. More than 80 % of 75 epochs low (61 ones) stops the workout, dated 300 s back.
//
// Exertion of h: (h - resting rate) * 100 / (208 - 0.7 * age - resting rate), from the inputs' resting
// heart rate and body metrics. An epoch whose reserve is not positive (an impossible age or resting
// rate) has no exertion and is passed over.
#include "Daemon/Motion/Workout/StopModels/QJWorkoutStopModel.h"
#include "Juniper/Math/JXQueue.h"

#include <cfloat>
#include <utility>
#include <vector>

class QJWorkoutStopModelHR final : public QJWorkoutStopModel {
public:
    // What the machine models and the heading backstop read after each update.
    struct Statistics {
        double exertionDelta = 0; // this epoch's exertion less the last confident one's (0 when none)
        double baselineExertion = kUnknown; // of the history's 75th-percentile heart rate
        double currentExertion = kUnknown;  // unknown after ten low-confidence epochs in a row
        bool isLowExertion = false;
        double confidence = 0; // of the last confident epoch; 0 after ten low-confidence epochs
        bool isLowConfidence = false;
    };

    static constexpr double kDefaultThreshold = 25, kHighThreshold = 50;
    static constexpr double kHistorySeconds = 7200;
    static constexpr size_t kQueueCapacity = 75, kBaselineEntries = 61;
    static constexpr double kStopOffset = 300;

    // typeWithLocation: the folded workout type; 22 and 11 take the 50 % threshold. The machine models
    // build theirs with 0.
    explicit QJWorkoutStopModelHR(int32_t typeWithLocation = 0);

    Event update(const QJWorkoutPredictorInputs& inputs) override;

    const Statistics& statistics() const { return fStatistics; }
    double lowExertionThreshold() const { return fLowExertionThreshold; }
    size_t historySize() const { return fHistory.size(); }
    // The low-exertion flags of the last 75 epochs that pushed one, oldest first.
    const JXQueue<int, kQueueCapacity>& lowExertionQueue() const { return fLowExertionQueue; }

    // The base threshold of a baseline exertion b: b - (clamp((b - 35) / 50, 0, 1) * 25 + 10).
    static double baseThreshold(double baseline);

private:
    double fLowExertionThreshold;
    double fHistoryWindow = kHistorySeconds;
    double fLastHeartRateTime = -DBL_MAX;
    int32_t fLowConfidenceCount = 0;
    std::vector<std::pair<double, double>> fHistory; // (time, heart rate)
    JXQueue<int, kQueueCapacity> fLowExertionQueue;
    double fLastExertion = 0;
    Statistics fStatistics;
};
