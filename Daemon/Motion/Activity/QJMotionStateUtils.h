#pragma once
// QJMotionStateUtils: stateless helpers of the motion-state services. The conversion of a coprocessor
// motion-state record into a QJMotionActivity, the mapping of coprocessor motion-type bits to
// activity-type codes, the change log of motion activities, the speed source of a location, and the
// collapse of two obsolete activity types. Any thread.
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <cstdint>

struct QJDaemonLocation;

namespace QJMotionStateUtils {

void toMotionActivity(QJMotionActivity& out, const QJMotionCoprocessorInterface::MotionState& record);
int activityTypeFromCoprocessorType(uint32_t value);
void logChange(const QJMotionActivity& from, const QJMotionActivity& to, const char* tag);
// 1: the location's own (GPS) speed; 2: the derived speed of a Wi-Fi location; 0: neither.
int speedSourceOf(const QJDaemonLocation& location, double derivedSpeed);

} // namespace QJMotionStateUtils

// Types 25 and 26 become 0; every other value is kept.
int QJMotionActivityCollapseType(int type);
