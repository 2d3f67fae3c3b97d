#pragma once
// The turn and lap records that pass between the swim data store, the lap detector and the swim
// algorithm controller. Plain records copied by value.
#include <cstdint>

struct QJSwimDetectedTurn {
    double timestamp = -1.0; // motion-clock time; not above 0 (or NaN): no turn
    int32_t strokeStyle = 0;
    int32_t totalStrokeCount = 0;
    int32_t strokesSinceLastTurn = 0;
};

struct QJSwimDetectedLap {
    double end = -1.0; // motion-clock times
    double start = -1.0;
    int32_t paceSource = 0;
    bool segment = false;
};

// One detected stroke as the swim data store keeps it.
struct QJSwimStrokeEntry {
    double time = 0;       // motion-clock time
    int32_t style = 0;     // QJSwimStyleType reported with the stroke
    int32_t index = 0;     // the store's running stroke count after this stroke
    float distance = 0;    // m: the store's distance estimate right after the stroke
    bool swimming = false; // the controller's swimming flag at the stroke
};
