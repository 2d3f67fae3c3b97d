/*
 * Puts a smoother between the motion state and the predictor's callback: update builds it when
 * there is none, runs it once per call and passes on just the labels it completes.
 */
#include "Daemon/Motion/Workout/QJWorkoutLabeler.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Activity/QJMotionStateUtils.h"
#include "Daemon/Motion/Workout/QJWorkoutLog.h"
#include "Daemon/Motion/Workout/QJWorkoutPredictorInputs.h"
#include "Daemon/Motion/Workout/QJWorkoutPredictorTier2Smoother.h"
#include "Platform/Log/PVLog.h"

QJWorkoutLabeler::QJWorkoutLabeler(QJWorkoutPredictor_Type::Callback callback,
                                   QJWorkoutPredictorInputs& inputs)
    : fCallback(std::move(callback)), fInputs(inputs) {}

QJWorkoutLabeler::~QJWorkoutLabeler() {
    stopTier2Smoother();
}

bool QJWorkoutLabeler::startTier2SmootherIfNecessary() {
    if (fSmoother)
        return true;
    QJWorkoutPredictorInputs::Items items;
    // Without an activity to start from no smoother is made, and the next update tries again.
    if (!fInputs.gatherInputs({QJWorkoutPredictorInputs::kActivity}, items))
        return false;
    QJ_COMMON_LOG(QJWorkoutLog(), kPVLogTypeDebug, 2, "Started Tier2 smoother.");
    QJMotionActivity activity;
    QJMotionStateUtils::toMotionActivity(activity, items.activity);
    fSmoother = std::make_unique<QJWorkoutPredictorTier2Smoother>(activity, fInputs);
    return true;
}

void QJWorkoutLabeler::stopTier2Smoother() {
    QJ_COMMON_LOG(QJWorkoutLog(), kPVLogTypeDebug, 2, "Stopped Tier2 smoother.");
    // The smoothing history goes too: the next update starts afresh from the activity it reads
    // then.
    fSmoother.reset();
}

void QJWorkoutLabeler::update() {
    if (!startTier2SmootherIfNecessary())
        return;
    QJWorkoutPredictor_Type::NotificationData data;
    // False means there is no label to report this time, so the callback stays silent.
    if (!fSmoother->update(data.label))
        return;
    QJ_COMMON_LOG(QJWorkoutLog(), kPVLogTypeDebug, 2, "Tier2Smoothed,%d,Confidence,%d",
                  data.label.workoutType, data.label.confidence);
    if (fCallback)
        fCallback(QJWorkoutPredictor_Type::kNotificationLabelerUpdate, data);
}
