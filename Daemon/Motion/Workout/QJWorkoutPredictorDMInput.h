#pragma once
// One device-motion sample as the motion-state mediator hands it to the workout predictor (100 Hz while
// the predictor asks for device motion): the attitude first, then the user acceleration (g), the rotation
// rate (rad/s) and the sample time (s). The turn detector reads the attitude only; the second tier all
// of it.
#include "Juniper/Math/JXOQuaternion.h"
#include "Juniper/Math/JXVector.h"

struct QJWorkoutPredictorDMInput {
    JXOQuaternion attitude; // x, y, z, w
    JXVector<float, 3> userAcceleration;
    JXVector<float, 3> rotationRate;
    double timestamp = 0;
};
