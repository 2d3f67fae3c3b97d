/*
 * Stores an optional wrist setting as a preference, passing null when there is no value, and posts
 * the matching notification only afterwards, so that an observer can read the new setting when
 * told.
 */
#include "Platform/Core/PVBoolean.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Prefs/PVPreferences.h"

namespace pvsim::WatchOrientation {

namespace {

void set(const char* key, std::optional<bool> value, const char* notification) {
    PVPreferences::setValue(key, value ? PVTypeRef(PVBoolean::create(*value)) : nullptr, kDomain, "mobile");
    PVNotify::post(notification);
}

} // namespace

void setInvertUI(std::optional<bool> inverted) {
    set("invertUI", inverted, kInvertUIChangedNotification);
}

void setWornOnRightArm(std::optional<bool> right) {
    set("wornOnRightArm", right, kWristOrientationChangedNotification);
}

} // namespace pvsim::WatchOrientation
