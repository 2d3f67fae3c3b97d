#pragma once
// QJMotionStateUtils: stateless helpers of the motion-state services. The conversion of a coprocessor
// motion-state record into a QJMotionActivity, the mapping of coprocessor motion-type bits to
// activity-type codes, the change log of motion activities, the speed source of a location, and the
// collapse of two obsolete activity types. Any thread.
#include "Daemon/Motion/Activity/QJMotionSpeedSource.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <cstdint>

namespace QJMotionStateUtils {

void toMotionActivity(QJMotionActivity& out, const QJMotionCoprocessorInterface::MotionState& record);
int activityTypeFromCoprocessorType(uint32_t value);
void logChange(const QJMotionActivity& from, const QJMotionActivity& to, const char* tag);
// speedSourceOf: QJMotionSpeedSource.h.

} // namespace QJMotionStateUtils

// Types 25 and 26 become 0; every other value is kept.
int QJMotionActivityCollapseType(int type);
