#pragma once
// QJNavModeEstimator: whether the wearer has recently travelled in a vehicle or on foot, from fixes
// (speed less its accuracy) and motion activities. Vehicular needs sustained speed (the slowest of at
// least five samples within 5.5 s at 15 km/h or more) while the activity says in vehicle; pedestrian
// comes from the activity, at once with high confidence, otherwise once 200 s have passed since the
// last vehicular evidence. Without inputs it keeps its classification until its owner resets it (by
// swapping in the history of a fresh estimator).
//
// A plain member of its owner (GNSS assistance, map matchers, dwell, time-based fixes, pedometer
// assistance), used on the owner's silo only.
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

enum QJNavModeClassification : int32_t {
    kQJNavModeUninitialized = 0,
    kQJNavModeRecentlyPedestrian = 1,
    kQJNavModeRecentlyVehicular = 2,
};

class QJNavModeEstimator {
public:
    static constexpr double kVehicularLowerSpeed = 4.166666666666667; // m/s, 15 km/h
    static constexpr double kSampleWindow = 5.5;                      // seconds
    static constexpr size_t kMinimumSamples = 5;
    static constexpr double kPedestrianAfterVehicular = 200; // seconds

    QJNavModeEstimator();
    ~QJNavModeEstimator();
    QJNavModeEstimator(const QJNavModeEstimator&) = delete;
    QJNavModeEstimator& operator=(const QJNavModeEstimator&) = delete;

    // Exchanges the histories only; each keeps its classification.
    void swap(QJNavModeEstimator& other);

    void updateLocation(const QJDaemonLocation& location, const QJDaemonLocationPrivate& locationPrivate);
    void updateMotion(const QJMotionActivity& activity);

    QJNavModeClassification classification() const { return fClassification; }
    QJNavModeClassification mappedMode() const;

    // "RecentlyVehicular", "RecentlyPedestrian", "Uninitialized"; another value is logged as a broken
    // invariant and named "unknown enum QJNavModeClassification(<n>)".
    static std::string to_string(QJNavModeClassification classification);
    static void logStateChange(QJNavModeClassification from, QJNavModeClassification to);

private:
    struct History;
    void setClassification();

    std::unique_ptr<History> fHistory;
    QJNavModeClassification fClassification = kQJNavModeUninitialized;
};
