#pragma once
// QJExerciseMachineHeadingHRBackstop: on a stationary bike or a stair stepper, takes the workout as
// stopped when, over the last `capacity` epochs, the heart-rate exertion has stayed well below its
// workout baseline (mean change below -20 over more than 75 % known epochs) while the wrist's heading
// swept through more than 180 degrees. The stationary-cycle and stair-stepper stop models own one each
// and feed it once per epoch after their heading window is full.
//
// Plain value of its owner's silo (the motion-state mediator's); no locks.
#include "Daemon/Motion/Workout/StopModels/QJWorkoutStopModelHR.h"
#include "Juniper/Math/JXQueue.h"

#include <cstdint>

class QJExerciseMachineHeadingHRBackstop {
public:
    static constexpr uint32_t kCapacity = 60;

    explicit QJExerciseMachineHeadingHRBackstop(uint32_t capacity = kCapacity);

    // heading in degrees; reads isLowConfidence, baselineExertion and currentExertion. True: stopped.
    bool update(float heading, const QJWorkoutStopModelHR::Statistics& statistics);

private:
    JXQueue<float, kCapacity> fExertionChanges; // -999 where the change is unknown
    JXQueue<float, kCapacity> fHeadings;        // degrees
};
