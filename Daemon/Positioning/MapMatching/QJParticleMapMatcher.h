#pragma once
// QJParticleMapMatcher: tracks the vehicle on the road network with a particle filter. Each particle is
// one hypothesis of road, direction of travel and point on that road; every fix moves the particles
// along the roads by the travelled distance plus noise, weighs them against the fix, resamples them and
// files them per road and direction into candidates, which are placed at their particles' mean and
// combined across a junction when their particles straddle it.
//
// The stages: the motion model with its particle kinds (prediction and weighting), the resampling, the
// junction search, the candidate assessment, the solution extraction (best candidate, the turn onto the
// road beyond a junction, ambiguity, course snapping), the refinement of the output (road width, partial
// snapping, the unshifted frame, the reported uncertainty) and the seeding, judging and reseeding of the
// filter, run by the match cycle, the GNSS assistance records and the propagation through tunnels. The
// factory builds it for "particle", the engine's matcher.
//
// Every matcher draws from its own uniform generator (random()'s range, seeded with 0 at construction)
// and keeps its own cached Gaussian deviate, so runs are repeatable per matcher and no other user of
// random() is reseeded. Driven by its engine on the engine's silo, under the engine's mutex.
#include "Daemon/Positioning/MapMatching/QJScoredMapMatcher.h"
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistantRecords.h"
#include "Juniper/Math/QJRunningBufferStats.h"

#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

class QJParticleMapMatcher : public QJScoredMapMatcher {
public:
    static constexpr int kMaximumParticles = 96;
    static constexpr int kMaximumStaticParticles = 48;
    // Particles weighed for one fix at most: the kept ones and those added from map data (junction
    // branches, roads ahead, railways), which a crafted tile could otherwise multiply without bound.
    static constexpr size_t kMaximumWeighedParticles = 192;
    static constexpr int kMaximumJunctionRounds = 30;
    static constexpr double kCandidateRadius = 40; // m

    // One hypothesis; a distance-query result first, so that the geometry can move it and the scored
    // base can score it as one.
    struct Particle : QJMapGeometry::DistanceQueryResult {
        double score = 0;
        double weight = 0;
        double varFactor = 0;
        bool isEligible = false;
    };

    struct CandidateKey {
        int64_t roadId = 0;
        bool forward = true;
        double startCoordinate[2] = {0, 0};
        double endCoordinate[2] = {0, 0};
        static CandidateKey of(const QJMapRoadPtr& road, bool forward);
        bool sameAs(const CandidateKey& other) const;
    };
    // By road identifier; forward before backward; forward keys of one road by their end coordinates
    // (1e-7 degrees tolerance); the backward keys of one road are one entry.
    struct KeyOrder {
        bool operator()(const CandidateKey& a, const CandidateKey& b) const;
    };

    struct Candidate {
        CandidateKey key;
        QJMapRoadPtr road;
        int count = 0;
        int countAroundMean = 0;
        Particle best;
        bool isMulti = false;
        int connectedCount = 0;
        bool isCombined = false;
        int incomingCount = 0, outgoingCount = 0, combinedCount = 0;
        CandidateKey outgoingKey;
        double outgoingMeanDistance = 0;
        QJMapCrumb intersectionCrumb;
        QJMapCrumb outgoingCrumb;
        double intersectionProjectionOnOutgoing = 0;
        std::array<double, kMaximumParticles> latitudes{}, longitudes{}, projections{};
        QJMapCrumb meanCrumb;
        double minProjection = 1, maxProjection = 0;
    };
    using CandidateMap = std::map<CandidateKey, Candidate, KeyOrder>;

    struct Solution {
        bool isValid = false;
        Particle particle;
        QJMapCrumb crumb;
        bool isRoadWidthAdjusted = false;
        double roadWidthOffset = 0;
        double alongTrack = 0, acrossTrack = 0, deltaAzimuth = 0;
        double fabsCourseDifference = -1;
        double neff = -1;
        double bestScore = 0;
        double bestOtherSeedScore = 0;
        double scoreRatio = 0;
        double dT = 0;
        bool doNotSnapCourse = false, outgoingEvaluated = false, useOutgoing = false;
        CandidateKey incomingKey;
        bool hasAlternate = false;
        Particle alternate;
        double speedUsed = 0, travelDistance = 0;
        double speedVariance = 0, modelVariance = 0, distanceVariance = 0;
        double travelSigma = 0;
        int sameRoadCount = 0;
        bool onRailCandidate = false;
    };

    using IntersectionList = QJMapGeometry::IntersectionQueryResultList;

    // The last usable road solution, carried along a tunnel while the fixes there degrade, and the tunnel's
    // exit offered to the receiver near its end.
    class SolutionPropagator {
    public:
        static constexpr double kMaximumDistance = 225; // m a propagation moves at most
        void update(const Particle& particle, bool usable, double time, double horizontalUncertainty,
                    double altitude, double verticalUncertainty);
        void setSpeed(double speed, double time) {
            fSpeed = speed;
            fSpeedTime = time;
        }
        bool propagateSolution(QJDaemonLocation& fix, const QJMapGeometryPtr& geometry, bool verbose);
        bool findTunnelEndPoint(double time, QJGpsAssistant_Type::TunnelEndPositionAssistance& record,
                                const QJMapGeometryPtr& geometry, bool verbose);
        void reset();

    private:
        bool fIsSnapUsable = false;
        double fSpeed = -1, fSpeedLimit = -1;
        double fHorizontalUncertainty = 0, fVerticalUncertainty = 0, fAltitude = 0;
        double fSpeedTime = -1, fParticleTime = -1;
        Particle fParticle;
        double fLastAssistanceTime = -1;
    };

    // Whether the user's activity allows matching at all, and the speed it takes to start.
    struct ActivityContextHandler {
        double lastMatchTime = 0;
        double contextTime = 0;
        bool vehicleContextActive = false;
        void clear() {
            contextTime = 0;
            vehicleContextActive = false;
        }
        bool shallMapMatch(const QJMapCrumb& crumb, bool priorUsable, bool verbose);
    };

    // A filter held at a road's end while the fixes move on along its course.
    class StuckAtEndOfRoad {
    public:
        StuckAtEndOfRoad();
        ~StuckAtEndOfRoad();
        void update(const QJMapCrumb& crumb);
        bool isStuckAtEndOfRoad(bool verbose) const;
        void reset();
        int count() const { return fCount; }

    private:
        double fLastTime = 0;
        int fCount = 0;
        double fRawNorth = 0, fRawEast = 0, fSnapNorth = 0, fSnapEast = 0;
        double fAlongTrackRawToSnap = 0;
        bool fIsMovingAway = false;
        QJMapCrumb fLastCrumb;
        std::unique_ptr<QJDistanceCalc> fCalc;
    };

    QJParticleMapMatcher(QJMapGeometryPtr geometry, std::string name);
    ~QJParticleMapMatcher() override;

    // One fix through the stages: true when it was handled (matched or not), false when matching failed
    // (the matcher is then reset, except for a fix at the prior one's time, which is ignored).
    bool match(QJMapCrumb& crumb) override;
    void reset() override;
    bool propagate(QJDaemonLocation& fix) override;
    void stopPropagation() override;
    bool getTunnelEndPointAssistance(double time, QJGpsAssistant_Type::TunnelEndPositionAssistance& record) override;
    SolutionPropagator& propagator() { return fPropagator; }
    // Assistance for the GNSS receiver, only on a clearly identified road away from junctions and parallel
    // roads: true when the record was filled and may be sent.
    bool getDirectionOfTravelAssistance(QJGpsAssistant_Type::DirectionOfTravelAssistance& record) override;
    bool getPosAssistanceForGps(QJGpsAssistant_Type::MapMatchedPositionAssistance& record) override;
    bool getTunnelBridgeAssistance(QJGpsAssistant_Type::TunnelBridgeAssistance& record) override;
    bool runDirectionOfTravelHelper(double latitude, double longitude, double course, double& maxCourseDiff);
    bool assessParallelRoadsWithinDist(const double& distance, const double& courseThreshold, bool& parallelFound);

    // The stages (true when the stage succeeded).
    bool predictionAndUpdate();
    bool resample();
    bool assessCandidates();
    bool extractSolution();
    void adjustSolutionforRoadWidth();
    void performPartialMatching();
    bool computeSnapSolutionFromRawGPS(QJMapCrumb& crumb);
    bool modifyHorizontalUncertainty(QJMapCrumb& crumb);
    bool computeSnapCoordinatesFromRawGPSCoordinates(const char* name, double snapLatitude, double snapLongitude,
                                                     double& outLatitude, double& outLongitude);
    bool shallMapMatch(const QJMapCrumb& crumb);
    bool prepareSeeding();
    bool assessMatchAndNeedForReseed(bool& reseedNeeded);
    bool reseed();
    void resetState();
    void updateCandidate(const QJMapRoadPtr& road, bool forward, double projection, double latitude,
                         double longitude);

    // A standard normal deviate (polar method), and the uniform draw behind it: 0 to 2^31 - 1.
    float gaussianRandom();
    long uniformRandom();

    // The junction search along the roads: from position (road, direction, projection) on for at most
    // distance metres to the next junction with two or more ways on (the U-turn not counted), through
    // junctions with one way on (whose other entries go to pathRoads). count 0: none within the distance,
    // or a dead end. False only when a query failed.
    bool findNextMultiOutboundIntersection(Particle& position, int& count, IntersectionList& outboundRoads,
                                           double distance, IntersectionList& pathRoads, double& latitude,
                                           double& longitude);
    bool moveToNextMultiOutboundIntersection(Particle& particle, int& count, double distance);
    double distanceToNextMultiOutboundIntersection(double distance);
    bool findJunctionAheadOfPrior(IntersectionList& outboundRoads, IntersectionList& pathRoads, double distance);

    // State, for the stages still to come and for tests.
    std::vector<Particle>& particles() { return fParticles; }
    const std::vector<float>& cumulativeWeights() const { return fCumulativeWeights; }
    CandidateMap& candidates() { return fCandidates; }
    Solution& current() { return fCurrent; }
    Solution& prior() { return fPrior; }
    IntersectionList& aheadRoads() { return fAheadRoads; }
    IntersectionList& aheadPathRoads() { return fAheadPathRoads; }
    void setPassedIntersection(const Particle& at, int outboundCount) {
        fIntersectionPassed = true;
        fIntersectionParticle = at;
        fIntersectionOutboundCount = outboundCount;
    }
    std::vector<Particle>& seeds() { return fSeeds; }
    ActivityContextHandler& activityContext() { return fActivityContext; }
    StuckAtEndOfRoad& stuckAtEndOfRoad() { return fStuckAtEndOfRoad; }
    QJRunningBufferStats<float>& speedStats() { return fSpeedStats; }
    int badMatchCount() const { return fBadMatchCount; }
    int poorVarFactorCount() const { return fPoorVarFactorCount; }
    int32_t noMatchCount() const { return fNoMatch; }
    int32_t noDataCount() const { return fNoData; }
    // How many particles of each kind the last prediction added (prior-junction, forward-junction,
    // biased-to-prior, railway, ambiguous).
    struct Added {
        int priorJunction = 0, forwardJunction = 0, biasedToPrior = 0, railway = 0, ambiguous = 0;
    };
    const Added& lastAdded() const { return fAdded; }

protected:
    bool addParticles(size_t kept, double& junctionOffset);
    bool weigh(Particle& particle, double& sum);

    std::vector<Particle> fParticles;
    std::vector<Particle> fResampled; // the next set, swapped in: no allocation a fix
    std::vector<int> fSelected;
    std::vector<Particle> fSeeds;
    QJMapGeometry::RoadInfoList fRoadPath;
    std::vector<float> fCumulativeWeights;
    std::vector<float> fSeedCumulativeWeights;
    CandidateMap fCandidates;
    Solution fCurrent, fPrior;
    bool fIntersectionPassed = false;
    double fIntersectionDistance = 0;
    double fIntersectionTime = 0;
    Particle fIntersectionParticle;
    int fIntersectionOutboundCount = 0;
    double fPredictedTravel = 0, fSnappedTravel = 0;
    int fBadMatchCount = 0;
    int fPoorVarFactorCount = 0;
    IntersectionList fAheadRoads, fPriorAheadRoads, fAheadPathRoads, fPriorAheadPathRoads;
    double fLastStaticTime = 0;
    double fMaxOtherScore = 0; // of the last extraction's ambiguity search
    double fAmbiguityStartTime = 0;
    double fLastTbaQueryTime = -1;
    bool fUseSpeedCheckForDOT = true;
    double fMaxDistanceForTIntersectionForDOT = 70;
    Added fAdded;
    QJRunningBufferStats<float> fSpeedStats{30};
    bool fDotIssued = false;
    QJGpsAssistant_Type::DirectionOfTravelAssistance fLastDot;
    StuckAtEndOfRoad fStuckAtEndOfRoad;
    SolutionPropagator fPropagator;
    ActivityContextHandler fActivityContext;
    std::mt19937 fUniform{0};
    bool fHasCachedGaussian = false;
    float fCachedGaussian = 0;
};
