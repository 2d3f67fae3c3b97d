/*
 * Smooths a stream of activities by comparing each new one with the three held before it, while
 * the override separately takes every update's start time.
 */
#include "Daemon/Motion/Workout/QJMediatedActivityFilter.h"

#include <algorithm>

QJMediatedActivityFilter::QJMediatedActivityFilter() {
    fOverride.confidence = QJMotionActivity::kConfidenceHigh;
    // No activity seen yet: an override set now carries no time of its own.
    fOverride.startTime = -1;
    fOverride.exitTime = -1;
}

void QJMediatedActivityFilter::update(const QJMotionActivity& activity) {
    fOverride.startTime = activity.startTime;
    if (fHeld.size() < kHeld) {
        fFiltered = activity;
        fHeld.push_back(activity);
        return;
    }
    const double sinceOldest = activity.startTime - fHeld.front().startTime;
    if (sinceOldest > 0 && sinceOldest < kAgreementWindow) {
        const auto agreeing = std::count_if(fHeld.begin(), fHeld.end(), [&](const QJMotionActivity& held) {
            return held.type == activity.type;
        });
        // With types A, A, B held, another B finds one match, so the old type stays and only its
        // time moves; the next B finds two and passes.
        if (agreeing >= 2)
            fFiltered = activity;
        else
            fFiltered.startTime = activity.startTime;
    } else {
        fFiltered = activity;
    }
    fHeld.pop_front();
    fHeld.push_back(activity);
}
