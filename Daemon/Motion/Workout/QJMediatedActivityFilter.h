#pragma once
// QJMediatedActivityFilter: the mediator's smoothing of the coprocessor's activities. A new type passes
// only when it agrees with at least two of the last three activities, unless it comes 9 s or more after
// the oldest of them (or not after it at all); while a workout overrides the activity, current() is the
// override instead. A plain value; the mediator uses it under its mutex.
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <cstddef>
#include <cstdint>
#include <deque>

class QJMediatedActivityFilter {
public:
    static constexpr double kAgreementWindow = 9.0;
    static constexpr size_t kHeld = 3;

    QJMediatedActivityFilter();

    void update(const QJMotionActivity& activity);
    QJMotionActivity current() const { return isOverridden() ? fOverride : fFiltered; }
    bool isOverridden() const { return fOverride.type != QJMotionActivity::kTypeUnknown; }
    void setOverride(int32_t type) { fOverride.type = QJMotionActivity::Type(type); }
    void clearOverride() { fOverride.type = QJMotionActivity::kTypeUnknown; }

private:
    QJMotionActivity fOverride;
    QJMotionActivity fFiltered;
    std::deque<QJMotionActivity> fHeld;
};
