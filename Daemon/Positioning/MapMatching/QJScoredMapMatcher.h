#pragma once
// QJScoredMapMatcher ("scored"): scores every road near a fix with the Gaussian density of the fix's
// position error (and of its course error when the course is usable), prefers the previous road and the
// roads connected to it, and decides with an off-road counter when to start and stop snapping. Before
// scoring, the course prefilter cleans the fix's course (speed-derived uncertainty, rate limits, a memory
// of the last reliable course, and the hold course, which keeps the last snapped course while a slow fix
// stays on the road). The particle matcher builds on its covariance, road-width, scoring, prefilter and
// snapping steps. Driven by its engine on the engine's silo, under the engine's mutex.
//
// QJMapDataUtil::CovarInvDet: a fix's position (and course) covariance with the inverse and determinant
// its Gaussian score needs.
#include "Daemon/Positioning/MapMatching/QJMapMatcher.h"

#include <cstdint>
#include <memory>

class QJDistanceCalc;

namespace QJMapDataUtil {

struct CovarInvDet {
    double fVarEast = 0, fVarNorth = 0; // m²
    double fVarEastNorth = 0;           // magnitude, never negative
    double courseVariance = -1;         // degrees²; -1 without a usable course
    double determinant = 0;
    bool hasCourse = false;
    double inverseEastEast = 0, inverseEastNorth = 0, inverseNorthNorth = 0, inverseCourse = 0;

    // From a horizontal accuracy (m, about one sigma per axis times sqrt 2) and a course deviation.
    void init(double defaultVariance, double horizontalAccuracy, double courseSd);
    // From a 95 % error ellipse (semi-axes in m, azimuth of the major axis in degrees).
    void init(double defaultVariance, double a95, double b95, double azimuth, double courseSd);
    // False (and logged as a fault) when a variance is not positive or the covariance is negative.
    bool calcInvAndDet();
};

// The Gaussian density of an east/north offset (and a course difference, with a course), and the
// squared Mahalanobis distance per dimension as the variance factor. The up offset is not used.
void calculateScoreAndVarFactor(const CovarInvDet& covariance, double east, double north, double up,
                                double courseDifference, double& score, double& varFactor);

} // namespace QJMapDataUtil

class QJScoredMapMatcher : public QJSimpleMapMatcher {
public:
    static constexpr double kDefaultVariance = 160000;   // m²
    static constexpr double kMinimumVariance = 156.25;   // m² each axis
    static constexpr double kMinimumCourseVariance = 42.25; // 6.5²
    static constexpr double kMinimumSearchRadius = 75;   // m
    static constexpr double kMaximumSearchRadius = 249.9999;
    static constexpr double kConnectedWindow = 5;        // s
    static constexpr double kUnconnectedPenalty = 500;
    static constexpr double kUnflaggedPenalty = 10;

    QJScoredMapMatcher(QJMapGeometryPtr geometry, std::string name);
    ~QJScoredMapMatcher() override;

    bool match(QJMapCrumb& crumb) override;
    void reset() override;

    // The score of one result for a crumb; the outputs start at 0 (alongTrack and acrossTrack are the
    // crumb's offset from the result's point, across positive to the right of the result's course).
    void calculateScoreAndVarFactor(const QJMapGeometry::DistanceQueryResult& result, const QJMapCrumb& crumb,
                                    double& score, double& varFactor, double& alongTrack, double& acrossTrack,
                                    double& deltaAzimuth, double& offset, bool flag);
    void calculateScoreAndVarFactor(const QJMapGeometry::DistanceQueryResult& result, const QJMapCrumb& crumb,
                                    double& score, double& varFactor);
    void setUpCovariance(const QJMapCrumb& crumb);
    static double roadWidth(int32_t roadClass, bool isOneWay);
    // Moves the east/north offset of a fix from a road point toward the road's centre line by up to half
    // the road's width (which side depends on the driving side); offset is the across-track move.
    void applyRoadWidth(double& east, double& north, double& alongTrack, double& acrossTrack,
                        const QJMapGeometry::DistanceQueryResult& result, const QJMapCrumb& crumb,
                        double& offset, bool flag);

    // The course prefilter and the snapping decision.
    void prefilterCourse(QJMapCrumb& crumb);
    bool evaluateMatch(QJMapCrumb& crumb, bool atIntersection);
    bool shouldOverrideCourseUnc(double& courseUncertainty);
    void updateMountState(const QJMapCrumb& crumb);
    void checkCourseStability(const QJMapCrumb& crumb);
    static double courseDifference(double angle);
    void setFilteredCourse(double course, double uncertainty);
    bool checkStartSnapping(const QJMapCrumb& crumb, double distanceSquaredLimit, double acrossLimit) const;

    // State, for the particle matcher and tests.
    const QJMapDataUtil::CovarInvDet& covariance() const { return fCovariance; }
    const QJMapCrumb& prevCrumb() const { return fPrevCrumb; }
    const QJMapRoadPtr& prevRoad() const { return fPrevRoad; }
    int32_t offRoadCount() const { return fOffRoadCount; }
    bool snapping() const { return fSnapping; }
    bool courseUnstable() const { return fCourseUnstable; }
    bool holdCourse() const { return fHoldCourse; }
    bool tightSnapping() const { return fTightSnapping; }
    void setRoadWidthAdjustment(bool on) { fRoadWidthAdjustment = on; }
    void setPrevCrumb(const QJMapCrumb& crumb) { fPrevCrumb = crumb; }
    void setSnapping(bool snapping) { fSnapping = snapping; }
    void setOffRoadCount(int32_t count) { fOffRoadCount = count; }
    void setHoldRoad(bool isOneWay, int32_t roadClass) {
        fHoldRoadIsOneWay = isOneWay;
        fHoldRoadClass = roadClass;
    }

protected:
    // The driving side at the crumb (0 unknown, 1 left-hand, 2 right-hand traffic), looked up at most
    // every 120 s.
    int32_t drivingSide(const QJMapCrumb& crumb);
    void releaseHold();
    static double searchUncertainty(const QJMapCrumb& crumb);

    QJMapCrumb fPrevCrumb;
    QJMapRoadPtr fPrevRoad;
    bool fPrevDirection = true;
    double fPrevProjection = 0;
    double fPrevSpeed = 0, fPrevRoadTime = 0;
    bool m_fSkipRMSECheckForScalingEntryThresholds = false;
    std::unique_ptr<QJDistanceCalc> fDistanceCalc;
    int32_t fOffRoadCount = 0;
    bool fSnapping = false;
    QJMapDataUtil::CovarInvDet fCovariance;
    double fCourseMemory = -1, fCourseMemoryUncertainty = -1;
    bool fCourseUnstable = false;
    bool fRoadWidthAdjustment = true;
    int32_t fDrivingSide = 0;
    double fDrivingSideTime = 0;
    bool fHoldCourse = false;
    bool fHoldRoadIsOneWay = false;
    int32_t fHoldRoadClass = 0;
    bool fHoldAtIntersection = false;
    double fHoldCourseDiff = 0;
    double fHoldRawCourseUncertainty = 0;
    bool fHoldHadCourse = false;
    bool fLastMounted = false;
    double fLastCrumbTime = 0;
    double fMountChangeTime = 0;
    bool fCourseUncertaintyInvalid = false;
    bool fTightSnapping = false;
    bool fPenalised = false; // the crumb in evaluateMatch drew an off-road penalty
    double fLastFilteredCourse = -1, fLastFilteredCourseUncertainty = -1;
};
