#pragma once
// The small calorie models of the model family: dummy (no METs), cross training (a constant),
// calisthenics (heart rate, a remembered heart rate, or the intensity table), rowing (stroke features),
// and the climbing add-on that the controller computes for every epoch from the coarse elevation.
#include "Daemon/Motion/Calorimetry/QJVerbenaModel.h"

#include <cstddef>
#include <deque>

class QJMotionSettings;
struct QJCoarseElevationChangeEntry;

class QJVerbenaDummyModel final : public QJVerbenaModelInterface {
public:
    QJMetsInfo computeMETS(const QJVerbenaModelInput& input) override;
};

class QJVerbenaCrossTrainingModel final : public QJVerbenaModelInterface {
public:
    static constexpr float kMets = 5.0f;
    QJMetsInfo computeMETS(const QJVerbenaModelInput& input) override;
};

// Without a fresh heart rate, a heart rate of the last 150 s stands in (raised by a fifth while the arm
// moves hard); without one, the intensity table. The user is charged at least 2.1 METs.
class QJCalorieCalisthenicsModel final : public QJVerbenaModelInterface {
public:
    static constexpr double kHeartRateHold = 150;
    static constexpr float kMinimumMets = 2.1f;
    QJMetsInfo computeMETS(const QJVerbenaModelInput& input) override;

private:
    float fLastHeartRateMets = 0;
    double fLastHeartRateTime = -1;
};

// METs from the stroke rate, amplitude and power through a speed estimate; "RowingModelMetsScale"
// scales the user's METs.
class QJVerbenaRowingModel final : public QJVerbenaModelInterface {
public:
    explicit QJVerbenaRowingModel(const QJMotionSettings* settings = nullptr);
    QJMetsInfo computeMETS(const QJVerbenaModelInput& input) override;
    float metsScale() const { return fMetsScale; }

private:
    float fFemaleSpeedFactor = 0.9f;
    float fFemaleMetsFactor = 1.05f;
    float fMetsScale = 1.0f;
};

// Ascent between coarse-elevation samples outside a workout becomes climbing METs, spread over the
// epochs of its duration (at most 60 s). The first sample, and a count that went down (the coprocessor
// reset its counter), only set a new reference: no ascent is known across them.
class QJCalorieClimbingModel final : public QJVerbenaModelInterface {
public:
    static constexpr float kMetsPerMetrePerSecond = 23.94f;
    QJMetsInfo computeMETS(const QJVerbenaModelInput& input) override;
    float estimateClimbingMETs(double t, const QJCoarseElevationChangeEntry& entry, bool inSession);
    size_t pendingEpochs() const { return fRecent.size() + fOlder.size(); }

private:
    bool fHaveReference = false;
    double fLastTime = 0;
    uint32_t fLastAscent = 0; // cm, cumulative
    std::deque<float> fRecent;
    std::deque<float> fOlder;
};
