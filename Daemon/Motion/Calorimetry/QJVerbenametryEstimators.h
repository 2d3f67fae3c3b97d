#pragma once
// What the calorimetry notifier asks of its VO2max and PAL estimators: it feeds them the calorie records,
// the workout events, the heart-rate notifier's VO2max data, the body metrics and whether protected data
// is available, and lets them expire their histories. One narrow face so that the notifier and its tests
// do not depend on the estimators' insides. On the notifier's silo.
#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaData.h"
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"

#include <memory>
#include <utility>

class QJIntersiloUniverse;
class QJVO2MaxInputCache;
struct QJMarigoldData;

class QJVerbenametryEstimators {
public:
    // What a workout event gives: a VO2max estimate to save and a running-VO2max calibration, both in
    // ml/(kg*min), each -1 for none.
    struct WorkoutResult {
        float estimatedVo2max = -1;
        float runningCalibration = -1;
    };

    virtual ~QJVerbenametryEstimators() = default;
    virtual void feedRecord(const QJVerbenaData&) {}
    virtual WorkoutResult feedWorkoutEvent(const QJMotionStateMediator_Type::WorkoutEvent&) { return {}; }
    virtual void feedMarigold(const QJMarigoldData&) {}
    virtual void setBodyMetrics(const QJBodyMetrics&) {}
    virtual void setDataAvailable(bool) {}
    // Expires the VO2max inputs older than a week and the outputs older than a year.
    virtual void aggregate() {}

    // The daemon's estimators over the notifier's VO2max input cache.
    static std::unique_ptr<QJVerbenametryEstimators>
    create(const std::shared_ptr<QJIntersiloUniverse>& universe,
           std::shared_ptr<QJVO2MaxInputCache> inputCache, bool fallStatsEnabled);
};
