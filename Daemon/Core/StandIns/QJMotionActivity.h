#pragma once
// Stand-in for the motion-activity record of the motion-state service until that service exists: the
// activity type, its confidence, the mounted state and its confidence, the start time and the hint bits,
// with the predicates the location services ask of it. A plain value, copied freely between silos.
#include <cstdint>

struct QJMotionActivity {
    enum Type : int32_t {
        kTypeUnknown = 0,
        kTypeFrozen = 1,
        kTypeStatic = 2,
        kTypeMoving = 3,
        kTypeWalking = 4,
        kTypeDriving = 5,
        kTypeCycling = 6,
        kTypeSemiStationary = 7,
        kTypeRunning = 8,
        kTypeNine = 9,
        kTypeInVehicleFrozen = 10,
        kTypeInVehicleStatic = 11,
        kTypeWalkingSlow = 41,
        kTypeVehicularInHand = 52,
        kTypeDrivingOther = 56,
    };
    // 2 is the highest; some checks compare with 1.
    using Confidence = int32_t;
    enum Hint : uint32_t {
        kHintAccelerometer = 1,
        kHintGps = 2,
        kHintBaseband = 4,
        kHintWifi = 8,
        kHintBluetooth = 16,
    };

    int32_t type = kTypeUnknown;
    Confidence confidence = 0;
    int32_t mountedState = 0;
    Confidence mountedConfidence = 0;
    double startTime = 0;
    uint32_t hints = 0;

    static bool isTypeInVehicle(int32_t type) {
        return type == kTypeDriving || type == kTypeInVehicleFrozen || type == kTypeInVehicleStatic ||
               type == kTypeVehicularInHand || type == kTypeDrivingOther;
    }
    static bool isTypePedestrian(int32_t type) {
        return type == kTypeWalking || type == kTypeRunning || type == kTypeWalkingSlow;
    }
    bool isMoving() const {
        return type != kTypeUnknown && type != kTypeFrozen && type != kTypeStatic &&
               type != kTypeInVehicleFrozen && type != kTypeInVehicleStatic;
    }
    bool isInVehicle() const { return isTypeInVehicle(type); }
    bool isMounted() const { return mountedState != 0; }
};
