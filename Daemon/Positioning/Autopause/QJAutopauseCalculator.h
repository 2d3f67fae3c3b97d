#pragma once
// QJAutopauseCalculator: decides from the locations and motion activities the autopause provider feeds it
// whether the user has stayed within a small area long enough that location updates may be paused, for
// fitness, navigation and other clients. Accepted positions are grouped into clusters of 60 over a sliding
// window ("AutopauseRequiredDuration", 900 s by default); the clusters' spread around their common centre
// is compared with thresholds that depend on the kind of client and the dominant motion. Sustained motion
// or GNSS speed vetoes or cancels a pause.
//
// A plain object owned by the provider and used only on the provider's silo. Points whose coordinate or
// accuracy is not a finite number take no part in a cluster, and a cluster left without points is
// dropped, so no undefined mean ever reaches a threshold.
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Juniper/Math/QJRunningBufferStats.h"

#include <cstdint>
#include <deque>

class QJAutopauseCalculator {
public:
    struct CoordAndMotion {
        double time = 0; // absolute s
        double latitude = 0;
        double longitude = 0;
        double horizontalAccuracy = 0; // m
        int32_t motionType = 0;        // the last reported QJMotionActivity::Type when the point came
    };

    struct AggregateCoord {
        double time = 0; // of the location that completed the cluster
        double meanLatitude = 0;
        double meanLongitude = 0;
        double minLatitude;
        double maxLatitude;
        double minLongitude;
        double maxLongitude;
        int32_t count = 0; // points used
        double radius = 0; // accuracy allowance, m (0 when accuracy was good)
        int32_t motionType = 0;
        AggregateCoord();
    };

    static constexpr size_t kPointsPerCluster = 60;
    static constexpr size_t kSpeedWindow = 30;

    QJAutopauseCalculator();
    virtual ~QJAutopauseCalculator();

    // Types 1, 2, 3, 4, 9, 10 and 11. A type of 13 or more is written as a fault.
    static bool isLocationTypeSupported(int32_t type);

    void updateMotionState(double time, int32_t type, int32_t confidence);
    // changed: the flags may have changed, or the state was reset.
    void update(const QJDaemonLocation& location, bool& changed);

    bool fitnessPaused() const { return fFitnessPaused; }
    bool navigationPaused() const { return fNavigationPaused; }
    bool otherPaused() const { return fOtherPaused; }
    // The provider's stop of monitoring: the flags only, nothing else of the state.
    void clearPauseFlags() { fFitnessPaused = fNavigationPaused = fOtherPaused = false; }
    float requiredDuration() const { return fRequiredDuration; }

    // The steps of the algorithm, public for their tests.
    void reset();
    // A cluster of the given points (the record unchanged, count 0, when none is usable).
    AggregateCoord aggregation(const std::deque<CoordAndMotion>& points) const;
    // The category vote over the recent points' motion types (0 without points).
    int32_t dominantRecentMotion() const;
    // The vote over every cluster plus one for dominantRecentMotion.
    int32_t dominantMotion() const;
    // Stationary 2, walking 4, running 8, driving 5: ties to the earlier, "other" (0) only outright.
    static int32_t categoryVote(const uint32_t counts[5]);
    // 0 stationary, 1 walking, 2 running, 3 driving, 4 other.
    static int categoryOf(int32_t motionType);

    const std::deque<CoordAndMotion>& recentPoints() const { return fRecentPoints; }
    const std::deque<AggregateCoord>& aggregates() const { return fAggregates; }
    double windowStart() const { return fWindowStart; }

private:
    double fWindowStart = -1;
    double fReferenceAltitude = 0;
    double fMotionTime = -1;
    int32_t fMotionType = 0;
    int32_t fMotionConfidence = 0;
    double fStationarySince = -1;
    int32_t fMergedMotionType = 0;
    int32_t fMergedMotionConfidence = 0;
    bool fFitnessPaused = false;
    bool fNavigationPaused = false;
    bool fOtherPaused = false;
    float fRequiredDuration = 900;
    QJDaemonLocation fLastLocation;
    QJRunningBufferStats<double> fSpeedWindow{kSpeedWindow};
    double fLastSpeedTime = -1;
    QJDistanceCalc fDistanceCalc;
    std::deque<CoordAndMotion> fRecentPoints; // newest first
    std::deque<AggregateCoord> fAggregates;   // newest first
};
