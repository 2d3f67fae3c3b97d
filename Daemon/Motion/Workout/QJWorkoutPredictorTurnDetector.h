#pragma once
// QJWorkoutPredictorTurnDetector: turns the 100 Hz device-motion attitude into slow summaries of how the
// wrist is oriented and how much it turns. Each sample's crown vector (the horizontal part of the device
// x axis), face vector (of the z axis) and gravity direction pass through a low-pass filter (set A); every
// 11th output through a second one (set B); every 11th of those (every 121st sample) into 10-sample
// medians. Each median step then adds the angle the gravity direction moved and the unwrapped crown and
// face headings to 10-value windows; once those are full every median step yields a Turn.
//
// The first Turn comes at sample 2420 (about 24.2 s at 100 Hz), then one every 121 samples. A crown or
// face vector with no horizontal length (its axis vertical) has no heading: the previous heading is kept
// for that step, so that no NaN enters the windows.
//
// Created by the workout predictor while someone reads turns; plain object of the motion-state
// mediator's silo. Fixed storage, allocated at construction.
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <memory>

struct QJWorkoutPredictorDMInput;
template <typename T, std::size_t N> class JXVector;

class QJWorkoutPredictorTurnDetector {
public:
    // A default Turn is the cleared one: time and the vector fields at their lowest finite values.
    struct Turn {
        double time = -DBL_MAX;                     // absolute time (s): the update's time minus 10 s
        float crownHeadingStdDev = 0;               // of the last 10 unwrapped crown headings (rad)
        float crownHeading = 0;                     // the 6th oldest of them
        float crownHeadingNetChange = 0;            // |newest - oldest|
        float crownHeadingTotalChange = 0;          // sum of |h[i] - h[i-1]|
        float crownX = -FLT_MAX, crownY = -FLT_MAX; // oldest of the last 5 median crown vectors
        float faceHeadingStdDev = 0;
        float faceHeading = 0;
        float faceHeadingNetChange = 0;
        float faceHeadingTotalChange = 0;
        float faceX = -FLT_MAX, faceY = -FLT_MAX;
        float bodySum = -FLT_MAX; // sum of the last 10 angles between median gravity directions (rad)
        float gravityX = -FLT_MAX, gravityY = -FLT_MAX, gravityZ = -FLT_MAX; // oldest of the last 5
    };

    // Samples between stage-2 filter inputs and between median inputs; headings and angles kept.
    static constexpr uint32_t kDecimation = 11;
    static constexpr uint32_t kMedianWindow = 10, kVectorHistory = 5, kHeadingWindow = 10;
    // Turn.time lies this far before the update's wall-clock time.
    static constexpr double kTimeOffset = 10;

    QJWorkoutPredictorTurnDetector();
    ~QJWorkoutPredictorTurnDetector();
    QJWorkoutPredictorTurnDetector(const QJWorkoutPredictorTurnDetector&) = delete;
    QJWorkoutPredictorTurnDetector& operator=(const QJWorkoutPredictorTurnDetector&) = delete;

    // One sample (only its attitude is read); true with out filled when a new summary is ready.
    bool update(const QJWorkoutPredictorDMInput& sample, Turn& out);
    // The median-step half of update: true once both heading windows are full.
    bool accumulateAngleDeltas(const JXVector<float, 2>& crown, const JXVector<float, 2>& face,
                               const JXVector<float, 3>& gravity);

private:
    struct State;
    void fill(Turn& out) const;

    std::unique_ptr<State> fState;
};
