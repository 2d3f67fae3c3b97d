#pragma once
// One device-motion sample as the workout predictor hands it on (100 Hz while the predictor asks for
// device motion): the attitude first, then the two sensor vectors and the sample time.
#include "Juniper/Math/JXOQuaternion.h"
#include "Juniper/Math/JXVector.h"

struct QJWorkoutPredictorDMInput {
    JXOQuaternion attitude;  // x, y, z, w
    JXVector3f acceleration; // the first sensor vector
    JXVector3f rotationRate; // the second sensor vector
    double time = 0;         // sample time (s)
};
