#pragma once
// QJIntegrityMonitor: cross-checks each location that reaches the location controller against the last
// locations of the other technologies. GNSS fixes (GPS, accessory, coarse GPS) are trusted and only
// remembered; a Wi-Fi or cell fix is compared with the last GNSS fix and with the last fix of the other
// network technology, allowing for how far the user can have moved in between (from the recent motion
// activity) and for both accuracies. A network fix that agrees with recent GNSS gets integrity 50; one
// that disagrees is rejected or kept with a larger horizontal accuracy.
//
// A plain object owned by the location filter controller, which feeds it motion activities; the location
// controller calls updateIM on a copy of every incoming fix. Single-threaded on the location
// controller's silo.
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

#include <array>
#include <cstdint>
#include <deque>

class QJIntegrityMonitor {
public:
    struct Activity {
        double time = 0; // s of absolute time
        int32_t type = 0;
        int32_t confidence = 0;
    };
    // The result of one comparison against a reference technology.
    struct Comparison {
        bool valid = false;
        bool highConfidenceWifi = false; // the Wi-Fi record only: the Wi-Fi fix had confidence above 73
        bool agrees = false;
        double threshold = 0; // m: maximum displacement + 3 × (sum of the accuracies)
        double excess = 0;    // m: distance − threshold
    };
    // The activity groups, each with its assumed top speed.
    enum Group { kGroupStationary, kGroupWalking, kGroupRunning, kGroupDriving, kGroupOther, kGroupCount };
    using Fractions = std::array<double, kGroupCount>; // percent per group

    static constexpr size_t kMaxActivities = 299;
    static constexpr size_t kMaxLocations = 4;

    QJIntegrityMonitor();

    // Empties the location histories and clears the comparisons and the reliability class; the activity
    // history stays.
    void reset();
    void updateActivity(double time, int32_t type, int32_t confidence);
    // Checks one fix; may raise its integrity or enlarge its horizontal accuracy. True: reject it.
    bool updateIM(QJDaemonLocation& location);
    // Compares location with reference. Without outputs (after a reset of the monitor) when the location
    // is more than 2 s older than the reference; false then.
    bool crossCheck(const QJDaemonLocation& location, const QJDaemonLocation& reference, double& threshold,
                    bool& agrees, double& excess);

    // The activity shares over the span ending at now: k records, with a window of w seconds when w > 0.
    Fractions activityFractions(double now, size_t k, double window) const;
    // The farthest the user can have moved in dt seconds ending at now, in metres.
    double maximumDisplacement(double dt, double now) const;

    static Group groupOf(int32_t activityType);

    const Activity& currentActivity() const { return fCurrentActivity; }
    const std::deque<Activity>& activityHistory() const { return fActivities; }
    const std::deque<QJDaemonLocation>& gnssHistory() const { return fGnss; }
    const std::deque<QJDaemonLocation>& wifiHistory() const { return fWifi; }
    const std::deque<QJDaemonLocation>& cellHistory() const { return fCell; }
    const Comparison& cellComparison() const { return fVsCell; }
    const Comparison& wifiComparison() const { return fVsWifi; }
    const Comparison& gnssComparison() const { return fVsGnss; }
    int reliabilityClass() const { return fReliability; }

private:
    void compareAgainst(const QJDaemonLocation& location, const std::deque<QJDaemonLocation>& history,
                        Comparison& record);
    void refreshWifiConfidence(const QJDaemonLocation& location);
    int classify(const Comparison& gnss, const Comparison& other) const;
    bool judge(QJDaemonLocation& location, const Comparison& record, const char* reason);

    QJDistanceCalc fDistance;
    Activity fCurrentActivity;
    std::deque<Activity> fActivities;   // newest first
    std::deque<QJDaemonLocation> fGnss; // newest first
    std::deque<QJDaemonLocation> fWifi; // newest first
    std::deque<QJDaemonLocation> fCell; // newest first
    Comparison fVsCell;
    Comparison fVsWifi;
    Comparison fVsGnss;
    int fReliability = 0;
};
