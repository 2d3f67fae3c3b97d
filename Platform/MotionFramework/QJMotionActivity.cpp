/*
 * Sorts activity types into overlapping groups, maps them to dense table indexes and back, and
 * names them. The static functions take plain integers and keep no state, while isMoving judges a
 * record by its type field through isTypeStatic. Values that no case handles fall to a default
 * instead of failing.
 */
#include "Platform/MotionFramework/QJMotionActivity.h"

bool QJMotionActivity::isTypeInVehicle(int32_t type) {
    switch (type) {
    case kTypeDriving:
    case kTypeInVehicleFrozen:
    case kTypeInVehicleStatic:
    case kTypeVehicularInHand:
    case kTypeDrivingOther:
        return true;
    default:
        return false;
    }
}

// Indoor running (12150) and indoor walking (17150) give false here; isTypeIndoorPedestrian covers
// them.
bool QJMotionActivity::isTypePedestrian(int32_t type) {
    return type == kTypeWalking || type == kTypeWalkingSlow || type == kTypeRunning;
}

bool QJMotionActivity::isTypeStatic(int32_t type) {
    return type == kTypeFrozen || type == kTypeStatic || type == kTypeInVehicleFrozen ||
           type == kTypeInVehicleStatic;
}

// Whatever is not ruled out counts as moving: yoga (2150) gives true, while in-vehicle static (11)
// gives false although isTypeInVehicle accepts it.
bool QJMotionActivity::isMoving() const {
    return type != kTypeUnknown && !isTypeStatic(type) && type != kTypeSemiStationary;
}

const char* QJMotionActivity::activityConfidenceToString(int32_t confidence) {
    switch (confidence) {
    case kConfidenceLow:
        return "Low";
    case kConfidenceMedium:
        return "Medium";
    case kConfidenceHigh:
        return "High";
    default:
        return "Unknown";
    }
}

int32_t QJMotionActivity::activityTypeToIndex(int32_t type) {
    // Relies on types 0 to 11 being contiguous; a negative type fails this test and ends at
    // kIndexOther.
    if (type >= kTypeUnknown && type <= kTypeInVehicleStatic)
        return type;
    switch (type) {
    case kTypeWalkingSlow:
        return 12;
    case kTypeVehicularInHand:
        return 13;
    case kTypeDrivingOther:
        return 14;
    default:
        return kIndexOther;
    }
}

// Must mirror activityTypeToIndex: 41 becomes 12 and returns as 41, but 61 becomes 15 and returns
// as 0.
int32_t QJMotionActivity::indexToActivityType(int32_t index) {
    if (index >= 0 && index <= kTypeInVehicleStatic)
        return index;
    switch (index) {
    case 12:
        return kTypeWalkingSlow;
    case 13:
        return kTypeVehicularInHand;
    case 14:
        return kTypeDrivingOther;
    default:
        return kTypeUnknown;
    }
}

// The results are string literals, so callers free nothing; 61 gives "Other".
const char* QJMotionActivity::activityTypeToString(int32_t type) {
    switch (type) {
    case kTypeUnknown:
        return "Unknown";
    case kTypeFrozen:
        return "Frozen";
    case kTypeStatic:
        return "Static";
    case kTypeMoving:
        return "Moving";
    case kTypeWalking:
        return "Walking";
    case kTypeDriving:
        return "Driving";
    case kTypeCycling:
        return "Cycling";
    case kTypeSemiStationary:
        return "SemiStationary";
    case kTypeRunning:
        return "Running";
    case kTypeMovingCoarse:
        return "MovingCoarse";
    case kTypeInVehicleFrozen:
        return "InVehicleFrozen";
    case kTypeInVehicleStatic:
        return "InVehicleStatic";
    case kTypeWalkingSlow:
        return "WalkingSlow";
    case kTypeVehicularInHand:
        return "VehicularInHand";
    case kTypeDrivingOther:
        return "DrivingOther";
    case kTypePushingWheelchair:
        return "PushingWheelchair";
    default:
        return "Other";
    }
}
