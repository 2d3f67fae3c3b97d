#pragma once
// The assistance part of the GNSS controller's per-epoch log record: what each feeder handed the engine
// within the controller's freshness window (1.0 s), and the signal environment in force (no window). Plain
// data, filled by the feeders' fillAssistanceState.
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistantRecords.h"

#include <cstdint>

struct QJGnssAssistanceSentState {
    bool wasAccelSent = false;
    bool wasGyroSent = false;
    bool wasPressureSent = false;
    // The direction of travel of the map matcher.
    bool isMapVectorValid = false;
    QJGpsAssistant_Type::DirectionOfTravelAssistance mapVector;
    // The terrain height under the fix, above the ellipsoid.
    bool isDemValid = false;
    double demAltitudeWgs84 = 0;  // m
    double demUncertainty = -1;   // m
    // The signal-environment type the signal-environment feeder holds (0 when it has none or is stopped).
    int32_t signalEnvironment = 0;
};
