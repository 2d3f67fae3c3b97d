#pragma once
// The calorie models of walking, running and standing about: the pedestrian interface (work rate, heart
// rate and treadmill METs, and the choice between them), the walking and running models over it, the
// pedestrian model that picks one of the two per epoch, and the semi-stationary model.
#include "Daemon/Motion/Calorimetry/QJCalorieActivityModels.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaModel.h"

#include <memory>

class QJMotionSettings;

// Heart rate is taken over the work rate during a workout when it tells of more than a tenth more effort,
// outdoors at most metsHrUpperBound times the work rate.
class QJVerbenaPedestrianModelInterface : public QJVerbenaModelInterface {
public:
    QJVerbenaPedestrianModelInterface();
    QJMetsInfo computeMETS(const QJVerbenaModelInput& input) final;
    virtual float computeWorkRateMETS(const QJVerbenaModelInput& input) = 0;
    // Treadmill METs (heart-rate METs beside, for models that weigh them).
    virtual float computeFitnessMachineMETS(const QJVerbenaModelInput& input, float heartRateMets) = 0;

    // Heart-rate METs from the onset rate; 0 when the heart rate is stale or follows the step rhythm.
    float computeHeartRateMETS(const QJVerbenaModelInput& input) const;
    // A heart rate that merely follows the step cadence (a multiple or half multiple of it) at a
    // confidence below 0.9 (0.75 when it is only near one).
    static bool isHeartRateCadenceLocked(const QJVerbenaModelInput& input);
    // (k0 x^5 + k1 x^4 + k2 x^3 + k3 x^2 + k4 x + k5) / scale with x = numerator / denominator (0 for a
    // denominator below 0.5); 1 unless mode is 1 (uphill) and scale positive.
    static float evaluateRatioPolynomial(int32_t mode, const float (&k)[6], float numerator,
                                         float denominator, float scale);

    void setSessionFlags(bool inSession, bool indoor) {
        fOverride = inSession;
        fIndoor = indoor;
    }
    bool inSession() const { return fOverride; }
    bool indoor() const { return fIndoor; }
    float metsHrUpperBound() const { return fMetsHrUpperBound; }

protected:
    // The walking and running speed of the epoch in mph: the step-window distance over the epoch, or in a
    // workout the step-window pace.
    float workRateSpeed(const QJVerbenaModelInput& input) const;
    // The grade type the work rate is charged at: flat indoors.
    int32_t gradeType(const QJVerbenaModelInput& input) const;
    // The treadmill's METs in a workout on an indoor pedestrian type: metsAt(mph) times the grade factor
    // uphill, at most 20; 0 without a sample. name: the model's log prefix.
    float treadmillMETS(const QJVerbenaModelInput& input, const char* name,
                        float (*metsAt)(float mph, float scale), float scale, const float (&grade)[6],
                        float gradeDivisor) const;

    bool fOverride = false;
    bool fIndoor = false;
    float fMetsHrUpperBound = 1.2f;
};

class QJVerbenaWalkModel final : public QJVerbenaPedestrianModelInterface {
public:
    static constexpr float kGrade[6] = {280.5f, -58.7f, -76.8f, 51.9f, 19.6f, 2.5f};
    static constexpr float kGradeDivisor = 2.5f;
    explicit QJVerbenaWalkModel(const QJMotionSettings* settings = nullptr);
    float computeWorkRateMETS(const QJVerbenaModelInput& input) override;
    float computeFitnessMachineMETS(const QJVerbenaModelInput& input, float heartRateMets) override;

private:
    float level(float mph) const; // METs at a walking speed of at least 1 mph
    float fMetsScale = 1.0f;
};

class QJVerbenaRunModel final : public QJVerbenaPedestrianModelInterface {
public:
    static constexpr float kGrade[6] = {155.4f, -30.4f, -43.3f, 46.3f, 19.5f, 3.6f};
    static constexpr float kGradeDivisor = 3.6f;
    explicit QJVerbenaRunModel(const QJMotionSettings* settings = nullptr);
    float computeWorkRateMETS(const QJVerbenaModelInput& input) override;
    float computeFitnessMachineMETS(const QJVerbenaModelInput& input, float heartRateMets) override;

private:
    float fMetsScale = 1.0f;
    float fVmThreshold = 24.0f;
};

// Walking or running per epoch: by the activity type outside a workout, by the pace in one.
class QJVerbenaPedestrianModel final : public QJVerbenaModelInterface {
public:
    explicit QJVerbenaPedestrianModel(const QJMotionSettings* settings = nullptr);
    QJMetsInfo computeMETS(const QJVerbenaModelInput& input) override;
    void activateInputs(const QJVerbenaModelInput& input, double t) override;
    static bool isRunning(const QJVerbenaModelInput& input);
    // A pace (s/m) faster than the walk-run transition speed of the height; false without a pace.
    static bool isRunningPace(double pace, float height);
    // The walk-run transition speed (mph): 4.2 up to 59 inches, 4.8 from 75 inches, linear between.
    static double runSpeedThreshold(float height);
    const std::shared_ptr<QJVerbenaRunModel>& runModel() const { return fRun; }
    const std::shared_ptr<QJVerbenaWalkModel>& walkModel() const { return fWalk; }

private:
    std::shared_ptr<QJVerbenaRunModel> fRun;
    std::shared_ptr<QJVerbenaWalkModel> fWalk;
};

// The largest of posture, steps, pushes and intensity (at least 4.5 in a workout); nothing for a still
// arm outside one.
class QJVerbenaSemiStatModel final : public QJVerbenaModelInterface {
public:
    explicit QJVerbenaSemiStatModel(const QJMotionSettings* settings = nullptr);
    QJMetsInfo computeMETS(const QJVerbenaModelInput& input) override;

private:
    QJVerbenaWalkModel fWalk;
    QJCalorieWheelchairPushModel fPush;
    float fVmThreshold = 18.0f;
};
