#pragma once
// The battery record the workout predictor hands to its stop detector: the daemon status's battery
// notification data, of which the stop detector reads only whether a charger is connected.
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"

using QJWorkoutPredictorCharging = QJDaemonStatus_Type::Battery;
