#pragma once
// QJSwimDistanceEstimatorOpenWater: the distance of an open-water swim, which has no walls and so no
// laps: the session's first entry's distance plus every odometer distance since. The stroke lengths per
// style come along, refreshed only when the store has taken strokes since the last refresh. The swim
// data store creates it with itself, seeds it at the session's first entry and asks it for estimates
// as it builds entries; on the store's silo.
#include "Daemon/Motion/Swimming/QJSwimDistanceEstimator.h"
#include "Platform/MotionFramework/QJSwimEntry.h"

class QJSwimDistanceEstimatorOpenWater : public QJSwimDistanceEstimator {
public:
    explicit QJSwimDistanceEstimatorOpenWater(QJSwimDataStoreInterface* store);

    void setFirstEntry(const QJSwimEntry& entry);
    void addOdometerDistance(double distance);
    Estimates estimate() override;

    uint32_t lastStrokeCount() const { return fLastStrokeCount; }
    double lastStrokeTime() const { return fLastStrokeTime; }
    double odometerDistance() const { return fOdometerDistance; }

private:
    float fDistance = 0;
    std::array<float, kQJSwimStyleCount> fStrokeLengths{};
    uint32_t fLastStrokeCount = 0;
    double fLastStrokeTime = 0;
    double fOdometerDistance = 0;
};
