#pragma once
// QJSwimSessionStats: the statistics of one swim session, filled by the swim algorithm controller when the
// session ends and handed by the swim notifier to the fitness-session metrics.
#include <cstdint>

struct QJSwimSessionStats {
    double startTime = 0; // absolute
    double endTime = 0;
    uint32_t avgInterCalibrationTime = 0; // the swim notifier's
    uint32_t pctTurnsRejected = 0;
    uint32_t poolLength = 0; // tenths of a metre
    float avgLapCorrection = 0;
    uint32_t numLaps = 0;
    uint32_t numLapInsertions = 0;
    uint32_t numLapsForConvergence = 0;
    uint32_t pctStrokesFailCurvature = 0;
    uint32_t pctStrokesFailMA = 0;
    uint32_t pctStrokesFailAccel = 0;
};
