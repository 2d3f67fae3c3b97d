#pragma once
// QJSwimAlgSimulator: stands in for the swim algorithm controller when swim simulation is on, so that
// swim sessions, entries and laps come about without swimming. Fed exactly as the controller, it looks
// only at the samples' times: a stroke of a fixed style every 2 s and, in pool sessions, a turn whenever
// a lap's worth of strokes has passed, optionally leaving out two turns in eleven so that the lap
// detector has to insert laps. Settings "SimulateSwimmingStyle" (default 1, freestyle) and
// "SimulateSwimmingLapInsertion" (default false) are read at construction. Same silo and lock as the
// controller.
#include "Daemon/Motion/Swimming/QJSwimAlgController.h"

class QJSwimAlgSimulator : public QJSwimAlgController {
public:
    static constexpr double kStrokePeriod = 2.0;
    static constexpr float kFallbackLapLength = 33.33f; // m, for a pool length of 0
    static constexpr int32_t kTurnCountdown = 8;

    QJSwimAlgSimulator(QJSwimDataStoreInterface* store, QJSwimAlgComponents components);

    uint32_t processFusion(const QJSwimFusionInput& sample, QJSwimEntry& entry) override;
    void markSegment(QJSwimDetectedLap& lap) override;

    double lapFactor() const { return fLapFactor; }
    int32_t simulatedStyle() const { return fSimulatedStyle; }
    bool lapInsertion() const { return fLapInsertion; }
    int32_t turnCountdown() const { return fTurnCountdown; }

    // The length a turn stands for: the pool length, or the fallback when it is not above float epsilon.
    static float lapLength(double poolLength);

private:
    double fLapFactor = 0;
    int32_t fSimulatedStyle = kQJSwimStyleFreestyle;
    bool fLapInsertion = false;
    int32_t fTurnCountdown = kTurnCountdown;
    double fLastSimulatedStrokeTime = 0;
    double fLastSimulatedTurnTime = 0;
};
