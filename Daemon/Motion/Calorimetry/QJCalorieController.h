#pragma once
// QJCalorieController: turns the stream of mediated motion activities into calorie records. For each
// epoch it picks a calorie model by the activity type, computes METs from the model input, adds climbing
// METs, median-filters, bounds and (outside a workout, over at least 10 s) averages them, keeps the epochs
// above the resting rate and converts METs into kilocalories with the user's weight. It also feeds the
// exercise-minute estimator and reports each update's statistics to the fitness-tracking metrics. An
// epoch whose inputs are not ready waits, at most until an epoch VerbenametryMaxDelay seconds newer is
// queued. Owned by the calorimetry notifier, on its silo only; no locks.
#include "Daemon/Motion/Calorimetry/QJVerbenaData.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaModelSet.h"
#include "Daemon/Motion/ExerciseMinute/QJExerciseMinuteEstimator.h"
#include "Juniper/Math/QJMedianFilter.h"

#include <deque>
#include <memory>
#include <utility>
#include <vector>

class QJMotionSettings;
class QJVerbenaModelInput;
struct QJBodyMetrics;

class QJCalorieController {
public:
    static constexpr float kUpperMets = 20;
    static constexpr float kSpikeMets = 30;
    static constexpr double kAveragingSpan = 10; // s of epochs outside a workout per record
    static constexpr double kMedianGap = 11;     // s after which a median filter starts afresh
    static constexpr float kClimbingBaseMets = 1.3f;

    // sink: where activity-log records and exercise minutes go (null: nowhere); settings: null for the
    // motion settings; db: the workload calibrators' history (null: the daemon's).
    QJCalorieController(std::shared_ptr<QJVerbenaModelInput> modelInput,
                        const QJMotionSettings* settings = nullptr,
                        std::shared_ptr<QJExerciseMinuteEstimator::Sink> sink = nullptr,
                        std::shared_ptr<QJWorkloadCalibratorRecorderDb> db = {});
    ~QJCalorieController();

    std::vector<QJVerbenaData> feedActivity(const QJVerbenametryMediatedActivity& activity);
    std::vector<QJVerbenaData> updateCalorimetry(double now);
    void pause();
    void resume();
    bool isPaused() const { return fPaused; }
    void feedBodyMetrics(const QJBodyMetrics& metrics);
    // METs below the resting rate (or not a number) become the resting rate, above 30 the resting rate
    // (a spike), above 20 become 20.
    static float sanitizeMets(float mets, float basal);
    // Outside a workout the epoch joins the window: 0 until it spans 10 s, then mets becomes the
    // duration-weighted mean and the span is returned. In a workout the epoch stands alone (d).
    static double averageMets(std::deque<std::pair<double, float>>& window, bool session, float& mets,
                              double d);

    size_t pendingEpochCount() const { return fPendingEpochs.size(); }
    double maxDelay() const { return fMaxDelay; }
    const QJVerbenaModelSet& models() const { return fModels; }
    const QJExerciseMinuteEstimator& exerciseMinuteEstimator() const { return fExerciseMinuteEstimator; }

private:
    struct Median {
        QJMedianFilter<double> filter{3};
        double lastTime = 0;
        double feed(double t0, double value);
    };
    struct Statistics;
    void setPaused(bool paused);
    void logActivity(const QJVerbenaData& record, double e, const struct QJMetsInfo& info);

    QJVerbenaModelSet fModels;
    std::shared_ptr<QJVerbenaModelInput> fModelInput;
    std::deque<double> fPendingEpochs;
    std::deque<std::pair<double, float>> fUserMetsWindow;
    std::deque<std::pair<double, float>> fTruthMetsWindow;
    double fMaxDelay = 216;
    bool fPaused = false;
    QJExerciseMinuteEstimator fExerciseMinuteEstimator;
    bool fLogBinaryOutputs = false;
    Median fUserMetsMedian;
    Median fWorkRateMetsMedian;
    std::shared_ptr<QJExerciseMinuteEstimator::Sink> fSink;
};
