#pragma once
// The calorie models of particular activities: wheelchair pushing (indoors and outdoors), yoga, high
// intensity, stationary cycling, dancing, downhill skiing and swimming. None keeps a state between
// epochs; the wheelchair-push and swimming models count into the fitness metrics as they compute.
#include "Daemon/Motion/Calorimetry/QJVerbenaModel.h"

class QJCalorieWheelchairPushModel final : public QJVerbenaModelInterface {
public:
    QJMetsInfo computeMETS(const QJVerbenaModelInput& input) override;
    // Waits for the step counts only (they carry the pushes).
    bool isInputReady(const QJVerbenaModelInput& input, double t) override;
};

// The larger of the pushes and the GPS speed (with the grade uphill), at least 1.5 and at most 16.
class QJCalorieOutdoorWheelchairModel final : public QJVerbenaModelInterface {
public:
    static constexpr float kMaximumMets = 16;
    QJMetsInfo computeMETS(const QJVerbenaModelInput& input) override;
    void activateInputs(const QJVerbenaModelInput& input, double t) override;

private:
    QJCalorieWheelchairPushModel fPushModel;
};

// Heart rate, the user charged at most 7; without it the intensity table, at least 4.402089.
class QJCalorieYogaModel final : public QJVerbenaModelInterface {
public:
    static constexpr float kMaximumMets = 7;
    static constexpr float kMinimumMets = 4.402089f; // without heart rate
    QJMetsInfo computeMETS(const QJVerbenaModelInput& input) override;
    void activateInputs(const QJVerbenaModelInput& input, double t) override;
};

// Heart rate, at least 5.6.
class QJVerbenaHighIntensityModel final : public QJVerbenaModelInterface {
public:
    static constexpr float kMinimumMets = 5.6f;
    QJMetsInfo computeMETS(const QJVerbenaModelInput& input) override;
};

// Heart rate (at least 4.402089 at a hard effort, else 2.1), or the machine's power when it is higher.
class QJVerbenaStationaryCycleModel final : public QJVerbenaModelInterface {
public:
    static constexpr float kDefaultMets = 4.402089f;
    QJMetsInfo computeMETS(const QJVerbenaModelInput& input) override;
    void activateInputs(const QJVerbenaModelInput& input, double t) override;
};

class QJVerbenaDanceModel final : public QJVerbenaModelInterface {
public:
    static constexpr float kMets = 7.3f;
    QJMetsInfo computeMETS(const QJVerbenaModelInput& input) override;
};

class QJCalorieDownhillSkiModel final : public QJVerbenaModelInterface {
public:
    static constexpr float kMets = 4.45f;
    QJMetsInfo computeMETS(const QJVerbenaModelInput& input) override;
};

// METs from the stroke rate and style, scaled by the swimmer's usual turns per session.
class QJCalorieSwimmingModel final : public QJVerbenaModelInterface {
public:
    static constexpr float kMinimumStrokeRate = 0.0833f; // strokes per second
    QJMetsInfo computeMETS(const QJVerbenaModelInput& input) override;
    void activateInputs(const QJVerbenaModelInput& input, double t) override;
};
