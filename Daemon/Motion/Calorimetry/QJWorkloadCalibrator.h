#pragma once
// QJWorkloadCalibrator: the workload calibration of a calorie model (stair climbing 2065, elliptical
// 2048), a member by value of the model: the factor by which the model's work-rate METs must be scaled
// to agree with heart-rate METs for this user. Construction bootstraps the factor from the history of the
// last three weeks (the mean of the steady records of the activity type); without such records it stays
// 1.0. While heart rate and work rate are both trustworthy it collects their pairs, fits the robust ratio
// over the last six and keeps one history row per instance with the mean and spread of its fits.
// The history cannot be read before the device's first unlock: a calibrator built before it bootstraps at
// its first sample once the history is readable (unless it has fitted a factor of its own by then), and
// its row is inserted at the first fit that can be stored.
// Calorimetry notifier's silo only.
#include <cstdint>
#include <deque>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

class QJVerbenaModelInput;
class QJWorkloadCalibratorRecorderDb;

class QJWorkloadCalibrator {
public:
    static constexpr double kHistorySpan = 1814400; // s, 21 days
    static constexpr double kSteadyDeviation = 0.5;
    static constexpr int32_t kMaximumDbHistorySize = 5; // rows kept per activity type
    static constexpr size_t kPairs = 6;
    static constexpr size_t kRecent = 4;

    QJWorkloadCalibrator(uint32_t activityType, int32_t mode);
    // With a history of the caller's (tests, in-memory databases).
    QJWorkloadCalibrator(uint32_t activityType, int32_t mode,
                         std::shared_ptr<QJWorkloadCalibratorRecorderDb> db);
    ~QJWorkloadCalibrator();

    void bootstrapCalibrationValueFromDb();
    // Takes the epoch's heart-rate and work-rate METs at time t (averaged over the last four), accepts them
    // as a pair when both are plausible and their ratio lies in the band of the work rate, and returns the
    // factor clamped to that band. accepted: whether the sample was taken.
    float computeCalibrationValue(const QJVerbenaModelInput* input, const double t, const float hrMets,
                                  const float wrMets, bool& accepted);
    // This instance's history row takes the mean and spread (inserted the first time).
    void persistCalibration(const float mean, const float standardDeviation);

    float calibrationValue() const { return fCalibrationValue; }
    double lastCalibrationTime() const { return fLastCalibrationTime; }
    double entryStartTime() const { return fEntryStartTime; }
    uint32_t activityType() const { return fActivityType; }
    int32_t mode() const { return fMode; }
    size_t pairCount() const { return fPairs.size(); }

private:
    double fEntryStartTime = 0;
    bool fBootstrapped = false;
    double fLastCalibrationTime = 0;
    float fCalibrationValue = 1.0f;
    uint32_t fActivityType;
    int32_t fMode;
    std::deque<std::pair<float, float>> fPairs; // (work-rate, heart-rate METs), the last six
    std::shared_ptr<QJWorkloadCalibratorRecorderDb> fDb;
    std::vector<std::tuple<double, float, float>> fTimeSeries; // (time, heart-rate, work-rate) of mode 1
    std::deque<float> fRecentHR;
    std::deque<float> fRecentWR;
    // Welford's running statistics of the fitted ratios.
    int32_t fFitCount = 0;
    double fFitMean = 0;
    double fFitSquares = 0;

    void addPair(float hr, float wr);
    void addTimeSample(double t, float hr, float wr);
};
