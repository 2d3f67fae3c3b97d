#pragma once
// QJMotionActivity: the motion framework's activity record, as the daemon's classifiers fill it and the
// location, motion and fitness components read it. Our stand-in for the platform's framework holds the
// fields those components read and the type predicates; which types count as in-vehicle or pedestrian
// is the framework's decision, made here once.
//
// A plain value; any thread.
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
        kTypeMovingCoarse = 9,
        kTypeInVehicleFrozen = 10,
        kTypeInVehicleStatic = 11,
        kTypeWalkingSlow = 41,
        kTypeVehicularInHand = 52,
        kTypeDrivingOther = 56,
        kTypeMachineWorkout = 61,
        kTypeWorkout = 62,
        // Workout activity types (the workout's compendium codes).
        kTypeStationaryCycling = 2010,
        kTypeCalisthenics = 2020,
        kTypeElliptical = 2048,
        kTypeCrossTraining = 2061,
        kTypeStairClimbing = 2065,
        kTypeRowing = 2071,
        kTypeYoga = 2150,
        kTypeDancing = 3015,
        kTypePushingWheelchair = 11805,
        kTypeIndoorRunning = 12150,
        kTypeGolfing = 15255,
        kTypeIndoorWalking = 17150,
        kTypeSwimming = 18240,
        kTypeSummer = 19150, // downhill snow sports
        kTypeOutdoorWheelchair = 90603,
    };
    enum Confidence : int32_t { kConfidenceLow = 0, kConfidenceMedium = 1, kConfidenceHigh = 2 };
    enum MountedState : int32_t { kNotMounted = 0, kMounted = 1 };
    // Hint bits of the vehicular decision.
    enum : uint32_t { kHintMotion = 1, kHintGps = 2, kHintBaseband = 4, kHintWifi = 8, kHintBluetooth = 16 };

    Type type = kTypeUnknown;
    Confidence confidence = kConfidenceLow;
    MountedState mountedState = kNotMounted;
    Confidence mountedConfidence = kConfidenceLow;
    uint32_t hints = 0;
    double startTime = 0;
    double timestamp = 0; // absolute time of the activity
    bool standing = false;
    float tilt = 0;
    // Set when the coprocessor's confidence was 3 (the accelerometer variant keeps the car-Bluetooth
    // state here).
    bool flag = false;
    int32_t exitC = 0;
    double exitTime = 0;
    int32_t rawMotionType = 0;
    int32_t rawConfidence = 0;
    int32_t vehicularConfidence = 0; // copied from the coprocessor record
    float drivingStowedLikelihoodSum = 0;
    float drivingArmLikelihoodSum = 0;
    float ssLikelihoodSum = 0;
    int32_t workoutDetectionType = 0;
    double workoutDetectionTime = 0;

    // Driving, in-vehicle frozen and static, vehicular in hand, driving other.
    static bool isTypeInVehicle(int32_t type);
    // Driving, with the watch worn or placed elsewhere: a vehicle under way, unlike one at rest.
    static bool isTypeDriving(int32_t type) { return type == kTypeDriving || type == kTypeDrivingOther; }
    // Walking, walking slow, running.
    static bool isTypePedestrian(int32_t type);
    // Walking and walking slow.
    static bool isTypeWalking(int32_t type) { return type == kTypeWalking || type == kTypeWalkingSlow; }
    static bool isTypeStatic(int32_t type);
    static bool isTypeCycling(int32_t type) { return type == kTypeCycling; }
    static bool isTypeRunning(int32_t type) { return type == kTypeRunning; }
    static bool isTypeSwimming(int32_t type) { return type == kTypeSwimming; }
    // Indoor running and indoor walking (on a treadmill).
    static bool isTypeIndoorPedestrian(int32_t type) {
        return type == kTypeIndoorRunning || type == kTypeIndoorWalking;
    }
    static bool isTypeStationaryCycling(int32_t type) { return type == kTypeStationaryCycling; }
    static bool isTypeStairClimbing(int32_t type) { return type == kTypeStairClimbing; }
    static bool isTypeRowing(int32_t type) { return type == kTypeRowing; }
    static bool isTypeElliptical(int32_t type) { return type == kTypeElliptical; }
    static bool isTypeOutdoorWheelchair(int32_t type) { return type == kTypeOutdoorWheelchair; }
    static bool isTypeWheelchairPush(int32_t type) { return type == kTypePushingWheelchair; }
    bool isInVehicle() const { return isTypeInVehicle(type); }
    bool isDriving() const { return isTypeDriving(type); }
    bool isWalking() const { return isTypeWalking(type); }
    bool isRunning() const { return isTypeRunning(type); }
    bool isMounted() const { return mountedState == kMounted; }
    bool isMoving() const;
    // The same activity as far as its clients can tell: type, confidence, mount state and its
    // confidence, and the vehicular hints.
    bool isSimilar(const QJMotionActivity& other) const {
        return type == other.type && confidence == other.confidence && mountedState == other.mountedState &&
               mountedConfidence == other.mountedConfidence && hints == other.hints;
    }
    static const char* activityTypeToString(int32_t type);
    // "Low", "Medium", "High", else "Unknown".
    static const char* activityConfidenceToString(int32_t confidence);

    // The dense index of a classifier type, for tables kept per type: types 0 to 11 are their own index,
    // walking slow 12, vehicular in hand 13, driving other 14; every other type shares kIndexOther.
    static constexpr int32_t kIndexOther = 15;
    static constexpr int32_t kIndexCount = 16;
    static int32_t activityTypeToIndex(int32_t type);
    // The inverse; kIndexOther and indexes out of range give kTypeUnknown.
    static int32_t indexToActivityType(int32_t index);
};
