#include "Daemon/Motion/Workout/QJWorkoutPredictorTurnDetector.h"

#include <gtest/gtest.h>
