#pragma once
// QJSwimWorkoutStopModel: ends a swimming workout when new swim entries stop showing strokes and the
// tier-2 classifier stops calling the epochs swimming. Each new swim entry is one epoch, paired with the
// tier-2 result, the motion state and the turn summary at its time; over the last 18 epochs the model
// counts towards a stop (from 18, then one per epoch, a stop at 118) and clears the count when swimming
// shows again. The stop is dated 10 s after swimming was last seen.
//
// Plain object of the motion-state mediator's silo; no locks.
#include "Daemon/Motion/Workout/StopModels/QJWorkoutStopModel.h"
#include "Juniper/Math/JXQueue.h"

#include <cstddef>
#include <cstdint>

class QJSwimWorkoutStopModel : public QJWorkoutStopModel {
public:
    struct Epoch {
        int32_t countDiff = 0;  // strokes since the previous swim entry
        int32_t tier2Type = 26; // tier-2 class at the entry's time
        double time = -1;       // the swim entry's time
        double tier2Time = 0;
        int32_t style = 0; // 0: none
        float yaw = 0;     // degrees: crown heading change of the turn summary
        float angle = 0;   // degrees: tilt angle of the motion state
        float vectorMag = 0;
    };

    QJSwimWorkoutStopModel() = default;

    Event update(const QJWorkoutPredictorInputs& inputs) override;
    void reset() override {}

    // False when there is no new swim entry, for the first one, and when the tier-2 result, the motion
    // state or the turn summary at the entry's time is missing.
    bool getCurrentEpoch(const QJWorkoutPredictorInputs& inputs, Epoch& epoch);

private:
    struct Summary {
        int32_t swimStrokes = 0;
        int32_t bufferCnt = 0;
        int32_t bufferedPed = 0;
        int32_t bufferedSwim = 0;
        double lastTime = 0;
    };
    bool isSwimmingLike(const Epoch& newest) const;
    Summary summarize() const;

    int32_t fLastStrokeCount = -1;
    int32_t fSinceTurn = 0;
    double fLastSwimEntryTime = -1;
    double fLastSwimmingTime = -1;
    int32_t fStopCount = 0;
    int32_t fResumeCount = 0;
    static constexpr std::size_t kEpochs = 18;
    JXQueue<Epoch, kEpochs> fEpochs{kEpochs};
    JXQueue<int, kEpochs> fSwimmingFlags{kEpochs};
};
