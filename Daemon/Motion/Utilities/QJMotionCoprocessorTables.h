#pragma once
// The texts and code tables of the coprocessor's reports, read once from
// Resources/Motion/CoprocessorTables.plist: wake reason names, baseband speed texts, the motion type of
// the older coprocessor's compact activity codes, and the activity type of each coprocessor motion type.
// Any thread.
#include <cstdint>
#include <optional>
#include <string>

namespace QJMotionCoprocessorTables {

// The name of a wake reason code, none for an unknown code.
std::optional<std::string> wakeReasonName(uint8_t code);
const std::string& alwaysOnLoggingWakeNote();
// "Undefined" for a value the tables do not name.
std::string basebandThresholdText(uint8_t value);
std::string basebandRangeText(uint8_t value);
// 0 for a code the table has no entry for (15, the bad code).
uint32_t motionTypeOfCompactActivity(uint8_t compact);
// 0 for a motion type the table does not name.
int activityTypeOfMotionType(uint32_t motionType);

} // namespace QJMotionCoprocessorTables
