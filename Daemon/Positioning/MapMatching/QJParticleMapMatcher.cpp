/*
 * Snaps location fixes to directed roads with a particle filter and derives assistance records for
 * the GNSS receiver from the result. In a match cycle the last solution becomes the prior, the
 * particles are moved and weighed, redrawn by weight and grouped by directed road, and from the
 * best group comes one snapped position, which is then refined, judged and, if need be, replaced
 * by a fresh seeding. The steps share the particle list, the candidate map and the current and
 * prior solutions, so their order matters: a step reads what the one before left behind. With no
 * particles the steps up to seeding do nothing and report success, which is how a first fix
 * reaches the seeding. The direction, position and tunnel queries read the state of the last cycle
 * and are meant to follow it. The tunnel propagator keeps its own copy of the last particle and
 * moves that one along between matches.
 */
#include "Daemon/Positioning/MapMatching/QJParticleMapMatcher.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/MapMatching/QJMapMatchingLog.h"
#include "Platform/Env/PVLocationShifter.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <algorithm>
#include <cmath>

// Per-fix lines only while the matcher is verbose; they carry coordinates and road identifiers, which
// are private.
#define QJPM_VERBOSE(format, ...)                                                                            \
    do {                                                                                                     \
        if (fVerbose)                                                                                        \
            QJMM_DEBUG(format __VA_OPT__(, ) __VA_ARGS__);                                                   \
    } while (0)

namespace {

// In degrees: 1e-7 of latitude is about one centimetre, enough to absorb rounding in stored road
// ends while keeping distinct junctions apart.
constexpr double kSamePoint = 1e-7;
// Scales a 31-bit draw to the range from 0 to 1. As a double the largest draw stays just under 1,
// but it rounds to exactly 1 once cast to float.
constexpr double kTwoToMinus31 = 1.0 / 2147483648.0;
constexpr double kCourseUncertaintyAfterOverwrite = 29.9;

bool near(double a, double b) {
    return std::fabs(a - b) <= kSamePoint;
}

// Compares identifiers, not objects, since the same road may be handed out as separate objects. An
// entry without a road, or a null road to compare with, is not a U-turn, so such an entry still
// counts as a way on.
bool isUTurn(const QJMapGeometry::IntersectionQueryResult& entry, const QJMapRoadPtr& road, bool forward) {
    return entry.road && road && entry.road->roadId == road->roadId && entry.forward != forward;
}

// The same road in the other direction: same identifier, its ends swapped.
bool isReverseOf(const QJMapRoad& a, const QJMapRoad& b) {
    // The address test keeps a ring road, whose two ends coincide, from being taken for its own
    // reverse.
    return &a != &b && a.roadId == b.roadId && near(a.startCoordinate[0], b.endCoordinate[0]) &&
           near(a.startCoordinate[1], b.endCoordinate[1]) && near(a.endCoordinate[0], b.startCoordinate[0]) &&
           near(a.endCoordinate[1], b.startCoordinate[1]);
}

} // namespace

// ---- keys ----

QJParticleMapMatcher::CandidateKey QJParticleMapMatcher::CandidateKey::of(const QJMapRoadPtr& road,
                                                                          bool forward) {
    // The end points are part of the key because one road identifier may cover several pieces;
    // without them particles on different pieces would be averaged together. A null road leaves
    // the default identifier and ends in place, and only the direction is set.
    CandidateKey key;
    key.forward = forward;
    if (road) {
        key.roadId = road->roadId;
        key.startCoordinate[0] = road->startCoordinate[0];
        key.startCoordinate[1] = road->startCoordinate[1];
        key.endCoordinate[0] = road->endCoordinate[0];
        key.endCoordinate[1] = road->endCoordinate[1];
    }
    return key;
}

// Ends are compared with the tolerance of near(), not bit by bit, so keys built from two copies of
// a road still agree.
bool QJParticleMapMatcher::CandidateKey::sameAs(const CandidateKey& o) const {
    return roadId == o.roadId && forward == o.forward && near(startCoordinate[0], o.startCoordinate[0]) &&
           near(startCoordinate[1], o.startCoordinate[1]) && near(endCoordinate[0], o.endCoordinate[0]) &&
           near(endCoordinate[1], o.endCoordinate[1]);
}

// Sorts by identifier, then forward before backward. Coordinates within the tolerance of near()
// count as equal and pass the decision on to the next one. The order also shows in the results:
// extractSolution walks the map in it and lets the first of two equally strong candidates win.
bool QJParticleMapMatcher::KeyOrder::operator()(const CandidateKey& a, const CandidateKey& b) const {
    if (a.roadId != b.roadId)
        return a.roadId < b.roadId;
    if (a.forward != b.forward)
        return a.forward;
    if (!a.forward)
        return false;
    if (!near(a.startCoordinate[0], b.startCoordinate[0]))
        return a.startCoordinate[0] < b.startCoordinate[0];
    if (!near(a.endCoordinate[0], b.endCoordinate[0]))
        return a.endCoordinate[0] < b.endCoordinate[0];
    if (!near(a.startCoordinate[1], b.startCoordinate[1]))
        return a.startCoordinate[1] < b.startCoordinate[1];
    return a.endCoordinate[1] < b.endCoordinate[1];
}

// ---- construction and random draws ----

QJParticleMapMatcher::QJParticleMapMatcher(QJMapGeometryPtr geometry, std::string name)
    : QJScoredMapMatcher(std::move(geometry), std::move(name)) {
    // Both settings matter to getDirectionOfTravelAssistance alone. On this hardware a slow fix
    // with a junction ahead may still yield a record, and the look ahead for a bend reaches 30 m;
    // elsewhere such a fix is refused and the look ahead reaches 70 m.
    if (QJPlatformInfo::isHardwareGnssGroupA() || QJPlatformInfo::isHardwareGnssGroupB()) {
        fUseSpeedCheckForDOT = false;
        fMaxDistanceForTIntersectionForDOT = 30;
    } else {
        fUseSpeedCheckForDOT = true;
        fMaxDistanceForTIntersectionForDOT = 70;
    }
    QJMM_DEBUG("QJMM, Constructor, fUseSpeedCheckForDOT,%{public}d,fMaxDistanceForTIntersectionForDOT,"
               "%{public}.1lf",
               int(fUseSpeedCheckForDOT), fMaxDistanceForTIntersectionForDOT);
    // Reserved at the caps so that a match cycle seldom has to grow them; the particle lists hold
    // up to the weighed maximum because addParticles appends to the resampled ones.
    fParticles.reserve(kMaximumWeighedParticles);
    fResampled.reserve(kMaximumWeighedParticles);
    fSelected.reserve(kMaximumWeighedParticles);
    fCumulativeWeights.reserve(kMaximumWeighedParticles);
    fSeeds.reserve(kMaximumParticles);
    fSeedCumulativeWeights.reserve(kMaximumParticles);
}

QJParticleMapMatcher::~QJParticleMapMatcher() = default;

long QJParticleMapMatcher::uniformRandom() {
    return long(fUniform() >> 1); // 31 bits, as random() gives
}

// Polar method: a point drawn evenly in the unit circle gives two independent normal values, one
// returned and one kept for the next call. With u1 = 0.6 and u2 = 0.3, s is 0.45 and f about
// 1.884, so the call returns about 1.130 and the next one about 0.565 without drawing.
float QJParticleMapMatcher::gaussianRandom() {
    if (fHasCachedGaussian) {
        fHasCachedGaussian = false;
        return fCachedGaussian;
    }
    float u1 = 0, u2 = 0, s = 0;
    do {
        u1 = float(double(uniformRandom()) * kTwoToMinus31) * 2 - 1;
        u2 = float(double(uniformRandom()) * kTwoToMinus31) * 2 - 1;
        s = u1 * u1 + u2 * u2;
    } while (!(s < 1));
    // The logarithm and the division below have no value at the centre of the circle.
    if (s == 0)
        return 0;
    const float f = std::sqrt(-2 * std::log(s) / s);
    fCachedGaussian = u2 * f;
    fHasCachedGaussian = true;
    return u1 * f;
}

// ---- the junction search ----

bool QJParticleMapMatcher::findNextMultiOutboundIntersection(Particle& position, int& count,
                                                             IntersectionList& outboundRoads, double distance,
                                                             IntersectionList& pathRoads, double& latitude,
                                                             double& longitude) {
    // Follows the road ahead for at most the given distance, to the first junction with two or
    // more ways on besides turning back. There the count, the ways and the junction's coordinates
    // are returned, and position stands on the incoming road at the junction. Where just one way
    // leads on, the walk enters it and continues. False means that the geometry could not answer;
    // finding no such junction is a success with count 0 and coordinates 0, 0, so callers have to
    // test those as well.
    latitude = longitude = 0;
    count = 0;
    for (int round = 0; round < kMaximumJunctionRounds; ++round) {
        outboundRoads.clear();
        QJMapCrumb scratch;
        scratch.time = fCurrent.crumb.time;
        double toJunction = -1;
        if (!fGeometry->roadsAtIntersection(scratch, &outboundRoads, nullptr, true, position.road,
                                            position.forward, position.projection, distance, toJunction))
            return false;
        // No junction within what is left of the distance. The count is 0 here, also after earlier
        // rounds, because the single-way branch sets it back.
        if (toJunction == -1)
            return true;
        count = int(std::count_if(outboundRoads.begin(), outboundRoads.end(), [&](const auto& entry) {
            return !isUTurn(entry, position.road, position.forward);
        }));
        // The distance is a budget for the whole walk: out of 80 m, a simple junction after 30 m
        // leaves 50 m for the next round.
        distance -= toJunction;
        if (count >= 2) {
            outboundRoads.remove_if(
                [&](const auto& entry) { return isUTurn(entry, position.road, position.forward); });
            // The coordinates are set in this branch alone, which is why 0, 0 tells a caller that
            // no branching junction was reached.
            latitude = scratch.snapLatitude;
            longitude = scratch.snapLongitude;
            position.projection = scratch.projection;
            return true;
        }
        if (count == 1) {
            auto way = std::find_if(outboundRoads.begin(), outboundRoads.end(), [&](const auto& entry) {
                return !isUTurn(entry, position.road, position.forward);
            });
            // From here on the walk is on the new road, and the next round starts at that road's
            // own projection of the junction.
            position.road = way->road;
            position.forward = way->forward;
            position.projection = way->projection;
            count = 0;
            for (const auto& entry : outboundRoads)
                if (!isUTurn(entry, position.road, position.forward))
                    pathRoads.push_back(entry);
            continue;
        }
        outboundRoads.clear(); // a dead end
        return true;
    }
    // Too many simple junctions in a row: the same answer as when none is found, with count 0.
    return true;
}

// Works on a copy, so a particle for which no branching junction is found stays exactly as it was.
// On success it stands at the junction but still on the incoming road, so that a later moveOnRoad
// goes out through the junction again.
bool QJParticleMapMatcher::moveToNextMultiOutboundIntersection(Particle& particle, int& count, double distance) {
    Particle copy = particle;
    IntersectionList outbound, path;
    double latitude = 0, longitude = 0;
    if (!findNextMultiOutboundIntersection(copy, count, outbound, distance, path, latitude, longitude) ||
        count < 2)
        return false;
    particle.road = copy.road;
    particle.forward = copy.forward;
    particle.projection = copy.projection;
    particle.latitude = latitude;
    particle.longitude = longitude;
    // At a junction no single course holds, so it is marked unknown until the particle is moved
    // on.
    particle.course = -1;
    return true;
}

// The argument limits the walk along the roads, while the result is the straight distance from the
// snapped position to the junction. The answer is -1 without a valid solution, when the query
// fails and when there is no such junction, so callers test for a value of at least 0.
double QJParticleMapMatcher::distanceToNextMultiOutboundIntersection(double distance) {
    if (!fCurrent.isValid)
        return -1;
    Particle copy = fCurrent.particle;
    IntersectionList outbound, path;
    int count = 0;
    double latitude = 0, longitude = 0;
    if (!findNextMultiOutboundIntersection(copy, count, outbound, distance, path, latitude, longitude) ||
        (latitude == 0 && longitude == 0))
        return -1;
    return fDistanceCalc->calculateDistanceBetweenCoordinates(fCurrent.crumb.snapLatitude,
                                                              fCurrent.crumb.snapLongitude, latitude,
                                                              longitude, fCurrent.crumb.altitude);
}

bool QJParticleMapMatcher::findJunctionAheadOfPrior(IntersectionList& outboundRoads, IntersectionList& pathRoads,
                                                    double distance) {
    // Starts at the particle of the prior solution, on a copy, since the search moves what it is
    // given. The two lists hold the ways out of the branching junction and the roads met on the
    // way there.
    outboundRoads.clear();
    pathRoads.clear();
    Particle copy = fPrior.particle;
    int count = 0;
    double latitude = 0, longitude = 0;
    return findNextMultiOutboundIntersection(copy, count, outboundRoads, distance, pathRoads, latitude,
                                             longitude);
}

// ---- prediction and weighting ----

bool QJParticleMapMatcher::addParticles(size_t kept, double& junctionOffset) {
    // Appends extra hypotheses behind the resampled particles, in a fixed sequence: passed
    // junction, junction ahead, prior position, railway, ambiguous alternate. predictionAndUpdate
    // turns the counts in fAdded into index ranges, so a new group or another sequence must be
    // changed in both places.
    fAdded = {};
    const QJMapCrumb& crumb = fCurrent.crumb;
    auto room = [&] { return fParticles.size() < kMaximumWeighedParticles; };
    bool capped = false;
    // The callers count a particle only after append succeeded, so that the counts still match the
    // list when the cap cuts a group short.
    auto append = [&](const Particle& p) {
        if (!room()) {
            capped = true;
            return false;
        }
        fParticles.push_back(p);
        return true;
    };
    // Takes over road, direction and projection but no coordinates. These particles must be moved
    // before they are weighed, since weigh refuses one that still stands at 0, 0.
    auto fromListed = [](const QJMapGeometry::IntersectionQueryResult& entry) {
        Particle p;
        p.road = entry.road;
        p.forward = entry.forward;
        p.projection = entry.projection;
        return p;
    };

    junctionOffset = 0;
    // Starts again from the junction passed some fixes ago, so that a wrong branch can still be
    // corrected. The offset is how far the prior snap had got from it: 12 m past the junction with
    // 15 m travelled since makes a move of 27 m. Four particles are added for each way out, 12 at
    // a junction with three.
    if (fIntersectionPassed) {
        junctionOffset = fDistanceCalc->calculateDistanceBetweenCoordinates(
            fPrior.crumb.snapLatitude, fPrior.crumb.snapLongitude, fIntersectionParticle.latitude,
            fIntersectionParticle.longitude, crumb.altitude);
        for (int i = 0; i < 4 * fIntersectionOutboundCount && append(fIntersectionParticle); ++i)
            ++fAdded.priorJunction;
    }
    // Puts particles on the roads ahead before the vehicle gets there, six for each listed entry.
    // The lists found here are kept after the cycle as well: match uses them in the next one to
    // tell a plausible change of road from a hop. A failed query ends the cycle as missing map
    // data.
    if (fPrior.crumb.isUsable) {
        if (!findJunctionAheadOfPrior(fAheadRoads, fAheadPathRoads, 80)) {
            ++fNoData;
            return false;
        }
        for (const IntersectionList* list : {&fAheadPathRoads, &fAheadRoads})
            for (const auto& entry : *list)
                for (int i = 0; i < 6 && append(fromListed(entry)); ++i)
                    ++fAdded.forwardJunction;
        // Copies of the last solution hold on to its surroundings even if resampling has thinned
        // them out.
        for (int i = 0; i < 12 && append(fPrior.particle); ++i)
            ++fAdded.biasedToPrior;
    }
    if (!fRouteHint.empty() && crumb.time > fRouteHintTime + 6)
        fRouteHint.clear();
    // Once the prior cycle had a candidate on rails, railway tracks within 40 m of the fix are
    // offered too. Unlike the junction query above, a failure here is merely logged and the cycle
    // goes on with the other particles.
    if (fPrior.onRailCandidate) {
        QJMapGeometry::DistanceQueryResultList results;
        if (!fGeometry->roadsWithinDistance(results, crumb, 40, true)) {
            QJPM_VERBOSE("QJMM, railway search, roadsWithinDistance returned false");
        } else {
            for (const auto& result : results) {
                if (!result.road || !result.road->isRail)
                    continue;
                Particle p;
                // Copies the query's part of the particle, coordinates included; the particle's
                // own fields, such as score and weight, keep their defaults.
                static_cast<QJMapGeometry::DistanceQueryResult&>(p) = result;
                for (int i = 0; i < 2 && append(p); ++i)
                    ++fAdded.railway;
                QJPM_VERBOSE("QJMM, railwayParticle,timestamp,%.3lf,lat,%{private}.8lf,lon,%{private}.8lf,"
                             "course,%.3lf,rseg,%{private}lld",
                             crumb.time, result.latitude, result.longitude, double(result.course),
                             (long long)result.road->roadId);
            }
        }
    }
    // Keeps the other road of an ambiguous solution populated, so that later fixes can still
    // decide for it. During the hold-over after an ambiguity there is no alternate and nothing is
    // added.
    if (fPrior.hasAlternate && fPrior.crumb.isAmbiguous)
        for (int i = 0; i < 4 && append(fPrior.alternate); ++i)
            ++fAdded.ambiguous;
    if (capped)
        QJMM_DEFAULT("#Warning QJMM, prediction,particles capped at,%d", int(kMaximumWeighedParticles));
    QJPM_VERBOSE("QJMM, prediction,NrParticles,%d,NrStandard,%d,NrNew,%d,NrPriorIntersectionParticles,%d,"
                 "NrNewAlternateCandidateNoiseParticles,%d,NrNewFwdIntersectionParticles,%d,"
                 "NrNewBiasedToPrior,%d,NrNewAmbiguous,%d,NrNewRouteParticles,%d",
                 int(fParticles.size()), int(kept), int(fParticles.size() - kept), fAdded.priorJunction, 0,
                 fAdded.forwardJunction, fAdded.biasedToPrior, fAdded.ambiguous, 0);
    return true;
}

bool QJParticleMapMatcher::weigh(Particle& particle, double& sum) {
    // One bad particle fails the whole cycle rather than being dropped: without a road it cannot
    // be scored, and coordinates of 0, 0 show that no move or query has filled them.
    if (!particle.road) {
        QJMM_FAULT("QJMM, NULL road");
        ++fNoMatch;
        return false;
    }
    if (particle.latitude == 0 && particle.longitude == 0) {
        QJMM_FAULT("QJMM, Unexpected particle with snapLat == snapLon == 0");
        ++fNoMatch;
        return false;
    }
    calculateScoreAndVarFactor(particle, fCurrent.crumb, particle.score, particle.varFactor);
    sum += particle.score;
    return true;
}

bool QJParticleMapMatcher::predictionAndUpdate() {
    Solution& s = fCurrent;
    const QJMapCrumb& crumb = s.crumb;
    const double dT = s.dT;
    const double priorSpeed = fPrior.crumb.speed;
    const double priorSpeedUncertainty =
        priorSpeed >= 0 && fPrior.crumb.speedUncertainty > 0 ? fPrior.crumb.speedUncertainty : 0;
    // Averages over the interval when the prior speed is known and recent: 10 m/s now and 14 m/s
    // before give 12. After a gap of 2.2 s or more the old speed says little and the fix's own is
    // used alone. An unknown, negative speed counts as 0.
    if (crumb.speed >= 0)
        s.speedUsed = priorSpeed >= 0 && dT < 2.2 ? (crumb.speed + priorSpeed) / 2 : crumb.speed;
    else
        s.speedUsed = 0;
    const double distBasedOnSpeed = s.speedUsed * dT;
    double distBasedOnPos = -1;
    // Over a short gap the distance between the two fixes is a second measure of travel. Both are
    // averaged when there is a speed, 12 m by speed and 16 m by position making 14 m; with no
    // speed the position counts alone. A static fix uses the speed alone, so position jitter does
    // not push the particles along.
    if (fPrior.crumb.horizontalUncertainty > 0 && dT < 2.2) {
        distBasedOnPos = fDistanceCalc->calculateDistanceBetweenCoordinates(
            fPrior.crumb.latitude, fPrior.crumb.longitude, crumb.latitude, crumb.longitude, crumb.altitude);
        // More than 300 m in under 2.2 s is over 136 m/s, far above the 45 m/s at which matching
        // is refused, so the positions cannot both be right. The failure makes match start over.
        if (distBasedOnPos > 300) {
            QJMM_DEFAULT("#Warning QJMM, Position jump(m),%.1lf,dT(s),%.1lf", distBasedOnPos, dT);
            ++fNoMatch;
            return false;
        }
        s.travelDistance = distBasedOnSpeed;
        if (s.speedUsed > 0 && !crumb.isStatic)
            s.travelDistance = (distBasedOnSpeed + distBasedOnPos) / 2;
        else if (s.speedUsed == 0 && !crumb.isStatic)
            s.travelDistance = distBasedOnPos;
    } else {
        s.travelDistance = distBasedOnSpeed;
    }
    QJPM_VERBOSE("QJMM,%.1lf,predictionAndUpdate, distance,%.1lf,distBasedOnSpeed,%.1lf,distBasedOnPos,%.1lf",
                 crumb.time, s.travelDistance, distBasedOnSpeed, distBasedOnPos);
    // Marks the effective number of particles as not computed; the reseeding test asks for a value
    // of at least 0.
    s.neff = -1;
    // The first fix after a reset has nothing to move. Success lets the cycle run on to the
    // seeding.
    if (fParticles.empty())
        return true;

    // The variances grow with the square of the gap, and a standing vehicle may go up to 75 s
    // without a reset. Unlimited, the spread at speed 0 would reach about 130 m from the model
    // term alone; with 4.9 s as the ceiling it is about 8.5 m.
    double dT2 = dT * dT;
    if (crumb.isStatic && dT > 4.9) {
        QJPM_VERBOSE("QJMM, dT2 limited,from,%.1lf,to,%.1lf", dT2, 4.9 * 4.9);
        dT2 = 4.9 * 4.9;
    }
    const double speedUncertainty = crumb.speedUncertainty;
    // Three independent parts make up the spread of the move: the error of the averaged speeds
    // times the gap, a base term three times larger below 29 km/h, and half the travelled distance
    // as a standard deviation. One second at 10 m/s with both speed uncertainties at 1 m/s gives
    // 0.5 + 1 + 25 = 26.5, a sigma of about 5.1 m.
    s.speedVariance = dT2 * (priorSpeedUncertainty * priorSpeedUncertainty + speedUncertainty * speedUncertainty) / 4;
    s.modelVariance = s.speedUsed < 8.0555555555555555 ? 3 * dT2 : dT2;
    s.distanceVariance = dT2 * s.speedUsed * s.speedUsed / 4;
    s.travelSigma = std::sqrt(s.speedVariance + s.modelVariance + s.distanceVariance);
    // match empties the particle list for gaps like these, so this is a second guard. Written as a
    // negation so that a gap that is not a number fails too.
    if (!(dT > 0) || (dT > 4.9 && !crumb.isStatic) || dT > 75) {
        QJMM_DEFAULT("#Warning QJMM, unexpected,dT,%.1lf,minMoreThan,0,threshold1,%.1lf,threshold2,%.1lf", dT, 4.9,
                     75.0);
        ++fNoMatch;
        return false;
    }

    // The resampled particles occupy the front of the list, indices 0 up to kept; everything
    // behind them is an added hypothesis.
    const size_t kept = std::min(fParticles.size(), kMaximumWeighedParticles);
    fParticles.resize(kept);
    double junctionOffset = 0;
    if (!addParticles(kept, junctionOffset))
        return false;

    // Running ends of the groups, in the sequence in which addParticles appended them. What lies
    // beyond the last one is the ambiguous group, which therefore needs no end of its own.
    const size_t priorJunctionEnd = kept + size_t(fAdded.priorJunction);
    const size_t forwardJunctionEnd = priorJunctionEnd + size_t(fAdded.forwardJunction);
    const size_t biasedEnd = forwardJunctionEnd + size_t(fAdded.biasedToPrior);
    const size_t railwayEnd = biasedEnd + size_t(fAdded.railway);
    double sum = 0;
    for (size_t i = 0; i < fParticles.size(); ++i) {
        Particle& p = fParticles[i];
        bool moved = true;
        const char* kind = nullptr;
        if (i < kept) {
            const float g = gaussianRandom();
            // Most particles get travel plus normal noise. Every eleventh, while the spread is
            // under 8 m, and every seventeenth otherwise get a wide push that is only forward, so
            // that a sudden acceleration is covered. At index 22 with sigma 5 and g = -0.5 the
            // noise is +4 m instead of -2.5 m.
            double noise = s.travelSigma * g;
            if (i % 11 == 0 && s.travelSigma < 8)
                noise = std::fabs(g) * 8;
            else if (i % 17 == 0)
                noise = std::fabs(g) * 34;
            moved = fGeometry->moveOnRoad(p, s.travelDistance + noise, fRoadPath);
            kind = "standard particles";
        } else if (i < priorJunctionEnd) {
            double distance = s.travelDistance + junctionOffset;
            // A vehicle standing right at the junction would leave the particle on the junction
            // point; a small step takes it onto one of the roads.
            if (!(distance > 0))
                distance = 0.1;
            const Particle copy = p;
            // A move from the junction may end on the incoming road in the opposite direction,
            // which explores nothing new, so it is repeated from the saved start. After the fourth
            // such result the particle stays at the junction and is weighed there.
            for (int tries = 0;; ++tries) {
                moved = fGeometry->moveOnRoad(p, distance, fRoadPath);
                if (!moved || !(p.road && copy.road && p.road->roadId == copy.road->roadId &&
                                p.forward != copy.forward))
                    break;
                p = copy; // turned back onto the road it came from: try again, four times at most
                if (tries == 3)
                    break;
            }
            kind = "prior intersection particles";
        } else if (i < forwardJunctionEnd) {
            // Spreads the six copies of an entry evenly over its first metres: 3.5, 7, 10.5, 14,
            // 17.5 and 21 m. The remainder restarts the row with each new entry.
            moved = fGeometry->moveOnRoad(p, double((i - priorJunctionEnd) % 6 + 1) * 3.5, fRoadPath);
            kind = "fwd intersection particles";
        } else if (i < biasedEnd) {
            // Noise without travel: these cover a vehicle that has hardly moved since the prior
            // fix, whatever the speed says.
            moved = fGeometry->moveOnRoad(p, s.travelSigma * gaussianRandom(), fRoadPath);
            kind = "prior snap particles";
        } else if (i < railwayEnd) {
            // railway particles stay where the query found them
        } else {
            // The alternate road's copies travel as the vehicle did, with plain noise, so both
            // roads of an ambiguity are compared after the same movement.
            moved = fGeometry->moveOnRoad(p, s.travelDistance + s.travelSigma * gaussianRandom(), fRoadPath);
            kind = "alternate ambiguous particles";
        }
        if (!moved) {
            QJPM_VERBOSE("QJMM, moveOnRoad returned false, %s", kind);
            ++fNoData;
            return false;
        }
        if (!weigh(p, sum))
            return false;
    }
    // Without a positive total there is nothing to normalise by. The negated form also catches a
    // sum that is not a number.
    if (!(sum > 0)) {
        QJMM_DEFAULT("#Warning QJMM, totalScore<=0,%.1lf", sum);
        fParticles.clear();
        ++fNoMatch;
        return false;
    }
    // Running totals of the normalised weights, in step with the particle list, for the search in
    // resample. The sum is kept in double and narrowed only when stored, to hold rounding down.
    fCumulativeWeights.clear();
    double running = 0, squares = 0;
    for (Particle& p : fParticles) {
        p.weight = p.score / sum;
        running += p.weight;
        squares += p.weight * p.weight;
        fCumulativeWeights.push_back(float(running));
    }
    // Effective number of particles: four equal weights of 0.25 give 4, one particle with all the
    // weight gives 1. A low value over two cycles is one of the reasons to reseed.
    if (squares > 0)
        s.neff = 1 / squares;
    return true;
}

// ---- resampling ----

bool QJParticleMapMatcher::resample() {
    // The candidate map is rebuilt from scratch along with the particle list, so that the
    // candidates describe exactly the particles that survive.
    fCandidates.clear();
    if (fParticles.empty())
        return true;
    // A standing vehicle needs fewer hypotheses, so the number drawn and the number of fixed
    // copies are both smaller then.
    const bool still = fCurrent.crumb.speed == 0 || fCurrent.crumb.isStatic;
    const size_t n = still ? kMaximumStaticParticles : kMaximumParticles;
    const size_t priorShare = still ? 5 : 10;
    std::vector<Particle>& next = fResampled;
    next.clear();
    // After a cycle in which a branching junction was weighed, the prior solution keeps a fixed
    // share however the weights turned out, so the chosen road is not lost in a single draw.
    if (fPrior.crumb.isUsable && fPrior.outgoingEvaluated && fPrior.particle.road) {
        for (size_t i = 0; i < priorShare; ++i) {
            next.push_back(fPrior.particle);
            updateCandidate(fPrior.particle.road, fPrior.particle.forward, fPrior.particle.projection,
                            fPrior.particle.latitude, fPrior.particle.longitude);
        }
    }
    std::vector<int>& selected = fSelected;
    selected.assign(fParticles.size(), 0);
    // Unsigned: the fixed share must not exceed n, or this would wrap to a huge number of draws.
    const size_t draws = n - next.size();
    for (size_t d = 0; d < draws; ++d) {
        // Picks the first particle whose running total reaches u, so the chance equals its weight:
        // with totals 0.2, 0.7 and 1.0, a draw of 0.45 selects the second. Rounding can leave the
        // last total slightly under 1; a draw above it selects nothing and the list ends up one
        // shorter.
        const float u = float(double(uniformRandom()) * kTwoToMinus31);
        auto it = std::lower_bound(fCumulativeWeights.begin(), fCumulativeWeights.end(), u);
        if (it != fCumulativeWeights.end())
            ++selected[size_t(it - fCumulativeWeights.begin())];
    }
    // Draws were counted first and are copied out here, so copies of a particle lie side by side
    // and each copy is filed with its candidate, making the candidate's count its share of the
    // weight.
    for (size_t i = 0; i < fParticles.size(); ++i)
        for (int k = 0; k < selected[i]; ++k) {
            next.push_back(fParticles[i]);
            updateCandidate(fParticles[i].road, fParticles[i].forward, fParticles[i].projection,
                            fParticles[i].latitude, fParticles[i].longitude);
        }
    if (next.size() > n) {
        QJMM_FAULT("QJMM, Unexpected number of particles after resampling,%d", int(next.size()));
        return false;
    }
    // Swapping hands the old buffer to fResampled for use in the next cycle instead of freeing it.
    fParticles.swap(next);
    return true;
}

// ---- candidates ----

void QJParticleMapMatcher::updateCandidate(const QJMapRoadPtr& road, bool forward, double projection,
                                           double latitude, double longitude) {
    // Finds or creates the candidate of a directed road and appends the particle's position. The
    // three arrays run in parallel: one index means one particle in all of them.
    const CandidateKey key = CandidateKey::of(road, forward);
    auto [it, made] = fCandidates.try_emplace(key);
    Candidate& c = it->second;
    if (made) {
        c.key = key;
        c.road = road;
    } else if (c.count > kMaximumParticles - 1) {
        // The arrays have a fixed size. A full candidate drops the particle with a fault message
        // instead of writing past the end.
        QJMM_FAULT("QJMM, Unexpected out of bounds array access attempt");
        return;
    }
    c.latitudes[size_t(c.count)] = latitude;
    c.longitudes[size_t(c.count)] = longitude;
    c.projections[size_t(c.count)] = projection;
    ++c.count;
}

bool QJParticleMapMatcher::assessCandidates() {
    if (fParticles.empty())
        return true;
    QJPM_VERBOSE("QJMM, Assessing candidates");
    const QJMapCrumb& crumb = fCurrent.crumb;
    auto distanceTo = [&](double latitude, double longitude, double toLatitude, double toLongitude) {
        return fDistanceCalc->calculateDistanceBetweenCoordinates(latitude, longitude, toLatitude, toLongitude,
                                                                  crumb.altitude);
    };
    // First pass, over each candidate alone: the mean position of its particles on the road, how
    // many lie near that mean and how far they reach along the road, and its best scored particle.
    // The second pass needs these spans.
    for (auto& [key, c] : fCandidates) {
        c.isMulti = c.isCombined = false;
        if (!c.road) {
            QJMM_FAULT("QJMM, NULL road, bad candidate");
            ++fNoMatch;
            return false;
        }
        // Remembered in the solution so that the next cycle offers railway particles.
        if (c.road->isRail)
            fCurrent.onRailCandidate = true;
        c.meanCrumb = crumb;
        if (!fGeometry->interpolateOnRoad(c.meanCrumb, c.road, key.forward, c.projections.data(), c.count)) {
            QJPM_VERBOSE("QJMM, interpolateOnRoad returned false, determining mean road position");
            ++fNoMatch;
            return false;
        }
        // Projections run from 0 at the road's start to 1 at its end. Starting with the limits
        // crossed lets the first particle near the mean set both; outliers beyond the radius take
        // no part.
        c.minProjection = 1;
        c.maxProjection = 0;
        c.countAroundMean = 0;
        for (int i = 0; i < c.count; ++i) {
            if (distanceTo(c.latitudes[size_t(i)], c.longitudes[size_t(i)], c.meanCrumb.snapLatitude,
                           c.meanCrumb.snapLongitude) > kCandidateRadius)
                continue;
            ++c.countAroundMean;
            c.minProjection = std::min(c.minProjection, c.projections[size_t(i)]);
            c.maxProjection = std::max(c.maxProjection, c.projections[size_t(i)]);
        }
        // Matched by key over the whole particle list, since the candidate itself stores positions
        // but no scores. A candidate without a positive score keeps an empty best, which the
        // ambiguity test skips.
        c.best = Particle{};
        for (const Particle& p : fParticles)
            if (p.road && p.score > 0 && p.score > c.best.score && key.sameAs(CandidateKey::of(p.road, p.forward)))
                c.best = p;
        QJPM_VERBOSE("QJMM, Time,%.1lf,candidate,roadID,%{private}llu,fwd,%d,countAroundMean,%d", crumb.time,
                     (unsigned long long)key.roadId, int(key.forward), c.countAroundMean);
    }
    // A single candidate has no other road to be joined with.
    if (fCandidates.size() < 2)
        return true;

    // Second pass: joins a road with the road after a junction when particles lie on both sides,
    // so that a group straddling the junction is not beaten by a smaller one merely because it is
    // split in two.
    for (auto& [key, b] : fCandidates) {
        QJMapCrumb scratch;
        scratch.time = crumb.time;
        IntersectionList leaving;
        double toJunction = -1;
        // The search begins at the particle furthest back in the direction of travel, which is the
        // lowest projection when driving forward and the highest otherwise, so that the junction
        // lies ahead of the group.
        const double rearmost = key.forward ? b.minProjection : b.maxProjection;
        if (!fGeometry->roadsAtIntersection(scratch, &leaving, nullptr, true, b.road, key.forward, rearmost,
                                            kCandidateRadius, toJunction)) {
            QJPM_VERBOSE("QJMM, roadsAtIntersection returned false, searching for connected candidates");
            ++fNoData;
            return false;
        }
        if (leaving.empty()) {
            QJPM_VERBOSE("QJMM, unexpected incomingCount < 1");
            continue;
        }
        const double junction = scratch.projection;
        // Particles still before the junction and close to it. One exactly at the junction counts
        // here and not among those beyond, so none is counted twice.
        b.incomingCount = 0;
        for (int i = 0; i < b.count; ++i) {
            const double projection = b.projections[size_t(i)];
            const bool before = key.forward ? projection <= junction : projection >= junction;
            if (before && distanceTo(b.latitudes[size_t(i)], b.longitudes[size_t(i)], scratch.snapLatitude,
                                     scratch.snapLongitude) <= kCandidateRadius)
                ++b.incomingCount;
        }
        if (b.incomingCount == 0) {
            QJPM_VERBOSE("QJMM, unexpected incomingCount < 1");
            continue;
        }
        QJPM_VERBOSE("QJMM, Time,%.1lf,roadID,%{private}llu,incoming,countAroundMean,%d", crumb.time,
                     (unsigned long long)key.roadId, b.incomingCount);
        // Of the ways out that are candidates themselves, the one with most particles just past
        // the junction wins. With 20 incoming, 30 on one way and 25 on another, the combined count
        // is 50 with the first and two ways count as connected.
        int branches = 0, bestCombination = 0;
        b.connectedCount = 0;
        for (const auto& entry : leaving) {
            if (!entry.road || isUTurn(entry, b.road, key.forward))
                continue;
            // Counted before asking whether the way has particles, so isMulti describes the
            // junction on the map and not the present spread of particles.
            ++branches;
            auto found = fCandidates.find(CandidateKey::of(entry.road, entry.forward));
            if (found == fCandidates.end() || found->second.count == 0)
                continue;
            const Candidate& w = found->second;
            int k = 0;
            double distances = 0;
            // Collects the projections of the particles past the junction, from which the mean
            // position on that road alone is worked out below.
            std::array<double, kMaximumParticles> beyond{};
            for (int i = 0; i < w.count; ++i) {
                const double projection = w.projections[size_t(i)];
                const bool after = w.key.forward ? projection > entry.projection : projection < entry.projection;
                const double d = distanceTo(w.latitudes[size_t(i)], w.longitudes[size_t(i)],
                                            scratch.snapLatitude, scratch.snapLongitude);
                if (!after || d > kCandidateRadius)
                    continue;
                beyond[size_t(k++)] = projection;
                distances += d;
            }
            if (k == 0)
                continue;
            ++b.connectedCount;
            // On a tie the way listed first is kept.
            if (k + b.incomingCount <= bestCombination)
                continue;
            bestCombination = k + b.incomingCount;
            QJPM_VERBOSE("QJMM, Time,%.1lf,combinedBest,roadID,%{private}llu,incomingCount,%d,outgoingCount,%d",
                         crumb.time, (unsigned long long)entry.road->roadId, b.incomingCount, k);
            // All of this belongs to the best way found so far and is overwritten together when a
            // better one turns up.
            b.intersectionCrumb = scratch;
            b.outgoingCount = k;
            b.combinedCount = bestCombination;
            b.outgoingMeanDistance = distances / k;
            b.intersectionProjectionOnOutgoing = entry.projection;
            b.outgoingKey = w.key;
            // Begins as a copy of the fix so that the interpolation adds the snap to an otherwise
            // complete crumb, which extractSolution can take over whole.
            b.outgoingCrumb = crumb;
            if (!fGeometry->interpolateOnRoad(b.outgoingCrumb, w.road, w.key.forward, beyond.data(), k)) {
                QJPM_VERBOSE("QJMM, interpolateOnRoad returned false, determining outgoing road position");
                ++fNoMatch;
                return false;
            }
        }
        if (bestCombination > 0) {
            b.isCombined = true;
            b.isMulti = branches > 1;
            QJPM_VERBOSE("QJMM, Time,%.1lf,roadID,%{private}llu,isCombined,%d,isMulti,%d", crumb.time,
                         (unsigned long long)key.roadId, int(b.isCombined), int(b.isMulti));
        } else {
            QJPM_VERBOSE("QJMM, Time,%.1lf,roadID,%{private}llu,no particles after the intersection", crumb.time,
                         (unsigned long long)key.roadId);
        }
    }
    return true;
}

// ---- solution extraction ----

bool QJParticleMapMatcher::extractSolution() {
    // Turns the candidates into one solution: choose the strongest candidate, decide at a
    // branching junction whether it has been left, take the best particle on the accepted side,
    // look for a rival road, then decide whose course to report. False makes match reset
    // everything.
    Solution& s = fCurrent;
    QJMapCrumb& crumb = s.crumb;
    s.incomingKey = CandidateKey{};
    if (fParticles.empty())
        return true;
    QJPM_VERBOSE("QJMM, extractSolution");
    const bool moving = crumb.speed > 0 && !crumb.isStatic;
    // The time of the last standstill shortens the distance asked for after a junction, further
    // down.
    if (crumb.speed == 0 || crumb.isStatic)
        fLastStaticTime = crumb.time;

    // The best candidate: most particles (across a junction when combined); the first of equal ones.
    Candidate* best = nullptr;
    int bestCount = 0;
    for (auto& [key, c] : fCandidates) {
        if (!c.road) {
            QJMM_FAULT("QJMM, NULL road, bad candidate");
            return false;
        }
        // A joined pair competes with the particles on both sides of its junction: 15 before and
        // 20 after outweigh a lone road with 30.
        const int count = c.isCombined ? c.combinedCount : c.countAroundMean;
        if (!best || count > bestCount) {
            best = &c;
            bestCount = count;
        }
    }
    if (!best || bestCount <= 0) {
        QJMM_FAULT("QJMM, Unexpected bestCount<=0");
        return false;
    }

    s.outgoingEvaluated = s.useOutgoing = false;
    const bool hasCourse = crumb.course >= 0;
    const double fixCourseUncertainty = crumb.courseUncertainty;
    // Only where several ways lead on and more particles are beyond the junction than before it
    // does the exit have to be judged. Otherwise outgoingEvaluated stays false, which later steps
    // read as no junction in question.
    if (best->isCombined && best->isMulti && best->incomingCount < best->outgoingCount) {
        auto outgoing = fCandidates.find(best->outgoingKey);
        if (outgoing == fCandidates.end()) {
            QJMM_FAULT("QJMM, Unexpected. There should be an outgoing road");
            return false;
        }
        if (!outgoing->second.road) {
            QJMM_FAULT("QJMM, Unexpected NULL outgoing road candidate");
            return false;
        }
        const QJMapCrumb& out = best->outgoingCrumb;
        if (out.snapLatitude == 0 && out.snapLongitude == 0) {
            QJMM_FAULT("QJMM, Unexpected outgoing snapLat==snapLon==0");
            return false;
        }
        const double outgoingCourse = out.snapCourse;
        const bool significantCourseChange = courseDifference(best->meanCrumb.snapCourse - outgoingCourse) >= 45;
        bool isCourseAligned = false, outgoingCondition = true, meanAligned = false;
        // Two objections to the exit when the fix has a course. Within 7.5 m of the junction the
        // course has to agree with the branch to 25 degrees. Further out, at a turn of 45 degrees
        // or more, a precise course that still follows the incoming road within 10 degrees means
        // the vehicle went straight on. Without a course neither applies.
        if (hasCourse) {
            isCourseAligned = courseDifference(crumb.course - outgoingCourse) < 25;
            outgoingCondition = !(best->outgoingMeanDistance < 7.5 && !isCourseAligned);
            if (!isCourseAligned && significantCourseChange && best->outgoingMeanDistance >= 7.5 &&
                fixCourseUncertainty < 20) {
                meanAligned = courseDifference(best->meanCrumb.snapCourse - crumb.course) < 10;
                outgoingCondition = !meanAligned;
            }
        }
        QJPM_VERBOSE("QJMM,Time,%.1lf,snapCourse,%.2lf,outgoingSnapCourse,%.2lf, crumbCourse,%.2lf, "
                     "outgoingDistanceFromIntersection,%.2lf,outgoingCondition,%d,crumbCourseUnc,%.2lf,"
                     "significantCourseChange,%d,isCourseAligned,%d, isMeanCandidateAlignedWithCourse,%d",
                     crumb.time, best->meanCrumb.snapCourse, outgoingCourse, crumb.course,
                     best->outgoingMeanDistance, int(outgoingCondition), fixCourseUncertainty,
                     int(significantCourseChange), int(isCourseAligned), int(meanAligned));
        // Below 29 km/h, with particles on several branches or a fix uncertain by more than 10 m,
        // the branch must also be entered by a fair distance: 15 m, or 7.5 m within 20 s of a
        // standstill, when positions are more likely to wander less far. A course that confirms a
        // sharp turn lowers these to 9 m and 4.5 m.
        if (s.speedUsed < 8.0555555555555555 && (best->connectedCount > 1 || crumb.horizontalUncertainty > 10)) {
            double exitDistance = moving && crumb.time - fLastStaticTime < 20 ? 7.5 : 15;
            if (isCourseAligned && significantCourseChange)
                exitDistance *= 0.6;
            QJPM_VERBOSE("QJMM, Time,%.1lf,exit distance check,distance,%.2lf,exitDistance,%.2lf", crumb.time,
                         best->outgoingMeanDistance, exitDistance);
            outgoingCondition = outgoingCondition && exitDistance < best->outgoingMeanDistance;
        }
        const bool relaxed = isCourseAligned && significantCourseChange && fixCourseUncertainty < 20;
        // The branch needs more than twice as many particles as the incoming road: 20 before and
        // 35 after are not enough. A sharp turn confirmed by a precise course waives that, but
        // nothing waives the need to be moving.
        s.useOutgoing = outgoingCondition && (relaxed || 2 * best->incomingCount < best->outgoingCount) && moving;
        QJPM_VERBOSE("QJMM, Time,%.1lf,outgoing condition,%d", crumb.time, int(s.useOutgoing));
        // Stays true when the exit was refused. Evaluated but not used therefore means an
        // undecided junction, and the ambiguity test, the match evaluation and the uncertainty
        // adjustment treat it as such.
        s.outgoingEvaluated = true;
    }

    // The particle: the best scored among the eligible ones, under a course uncertainty of at least 19.
    const bool raised = crumb.courseUncertainty < 19;
    // The scoring works from the covariance, so setUpCovariance has to follow every change of the
    // course uncertainty, here and when it is put back.
    if (raised) {
        crumb.courseUncertainty = 19;
        setUpCovariance(crumb);
    }
    auto restore = [&] {
        if (raised) {
            crumb.courseUncertainty = fixCourseUncertainty;
            setUpCovariance(crumb);
        }
    };
    const double junctionOnBest = best->intersectionCrumb.projection;
    Particle* chosen = nullptr;
    // On the best road, particles beyond a branching junction are barred unless the exit was
    // accepted. On the outgoing road, those past the junction are admitted at a simple junction or
    // after an accepted exit. Everything else is ineligible, so the solution cannot land on the
    // wrong side of the decision.
    for (Particle& p : fParticles) {
        p.isEligible = false;
        const CandidateKey key = CandidateKey::of(p.road, p.forward);
        if (key.sameAs(best->key)) {
            const bool beyond = best->key.forward ? p.projection > junctionOnBest : p.projection < junctionOnBest;
            p.isEligible = !(!s.useOutgoing && best->isCombined && best->isMulti && beyond);
        } else if (best->isCombined && key.sameAs(best->outgoingKey)) {
            const double at = best->intersectionProjectionOnOutgoing;
            const bool past = best->outgoingKey.forward ? p.projection >= at : p.projection <= at;
            p.isEligible = past && (!best->isMulti || s.useOutgoing);
        }
        if (!p.isEligible)
            continue;
        // The scores from the prediction step were made with the fix's own course uncertainty and
        // cannot be compared with this widened one, so each eligible particle is scored again.
        calculateScoreAndVarFactor(p, crumb, p.score, p.varFactor);
        if (p.score > 0 && (!chosen || p.score > chosen->score))
            chosen = &p;
    }
    if (!chosen) {
        restore();
        return false;
    }
    s.isValid = true;
    s.particle = *chosen;
    const bool onOutgoing = best->isCombined && CandidateKey::of(chosen->road, chosen->forward).sameAs(best->outgoingKey);
    if (s.useOutgoing && onOutgoing) {
        // The crumb is replaced by the one interpolated on the outgoing road, which was copied
        // from the fix before its uncertainty was raised. Course and uncertainty are carried
        // across so that restore still finds the state it expects.
        const double course = crumb.course, uncertainty = crumb.courseUncertainty;
        crumb = best->outgoingCrumb;
        crumb.course = course;
        crumb.courseUncertainty = uncertainty;
        // Names the road the vehicle came from; the hopping check in match uses it to connect the
        // new road with the prior one over a road that was skipped.
        s.incomingKey = best->key;
        QJPM_VERBOSE("QJMM, %.1lf, Using outgoing,incomingID,%{private}lld,outgoingID,%{private}lld", crumb.time,
                     (long long)best->key.roadId, (long long)best->outgoingKey.roadId);
        restore();
    } else {
        if (best->isCombined && !best->isMulti && onOutgoing) {
            s.incomingKey = best->key;
            QJPM_VERBOSE("QJMM, %.1lf, Using particle on outgoing,incomingID,%{private}lld,outgoingID,"
                         "%{private}lld",
                         crumb.time, (long long)best->key.roadId, (long long)best->outgoingKey.roadId);
        }
        const double course = crumb.course, uncertainty = crumb.courseUncertainty;
        crumb = best->meanCrumb;
        crumb.course = course;
        crumb.courseUncertainty = uncertainty;
        QJPM_VERBOSE("QJMM, %.1lf, bestParticleRoadID,%{private}lld", crumb.time, (long long)chosen->road->roadId);
        // Where a junction was judged but not left, the raised uncertainty stays in force for the
        // scoring that follows.
        if (!s.outgoingEvaluated)
            restore();
    }

    // Two similar roads close together: ambiguous.
    fMaxOtherScore = 0;
    // At an undecided junction the roads ahead are naturally close and similar; calling that
    // ambiguous would add nothing.
    const bool skipAmbiguity = (crumb.isTunnel && crumb.gnssContinuity == 1) || (s.outgoingEvaluated && !s.useOutgoing);
    if (!skipAmbiguity) {
        for (auto& [key, r] : fCandidates) {
            if (&r == best || (best->isCombined && key.sameAs(best->outgoingKey)) || r.best.score == 0)
                continue;
            // Scores within a factor of 3 count as similar: 0.9 against 0.4 gives 2.25 and is
            // looked at further. The division is fine because candidates with a best score of 0
            // were skipped above.
            const double ratio = std::min(best->best.score / r.best.score, 1000000.0);
            fMaxOtherScore = std::max(fMaxOtherScore, r.best.score);
            if (ratio > 3)
                continue;
            const double courseApart = courseDifference(best->meanCrumb.snapCourse - r.meanCrumb.snapCourse);
            double across = 0, along = 0;
            fDistanceCalc->calcDeltaInCourseFrame(across, along, best->meanCrumb.snapLatitude,
                                                  best->meanCrumb.snapLongitude, best->meanCrumb.altitude,
                                                  best->meanCrumb.snapCourse, r.meanCrumb.snapLatitude,
                                                  r.meanCrumb.snapLongitude);
            // Roads that differ in direction by 35 degrees or more are told apart by the course,
            // so they are no rivals.
            if (courseApart >= 35)
                continue;
            // With no valid prior, or one already ambiguous, a similar road is enough. Otherwise
            // the two means must lie side by side, more than 2 m across but less than 1.5 m along,
            // or more than 10 m across; two pieces of the same line one behind the other are left
            // out.
            const bool ambiguous = !fPrior.isValid || fPrior.crumb.isAmbiguous ||
                                   (std::fabs(along) < 1.5 && std::fabs(across) > 2) || std::fabs(across) > 10;
            if (!ambiguous) {
                QJPM_VERBOSE("QJMM, ambiguous solution not detected,fabsCourseDiff,%.1lf,acrossTrack,%.1lf,"
                             "ratio,%.3lf,alongTrackToAlt,%.1lf",
                             courseApart, across, ratio, along);
                continue;
            }
            QJPM_VERBOSE("QJMM, ambiguous solution detected,fabsCourseDiff,%.1lf,acrossTrack,%.1lf,ratio,%.3lf,"
                         "alongTrackToAlt,%.1lf",
                         courseApart, across, ratio, along);
            // The fix's own course is kept, since the two roads disagree about it, and the rival's
            // best particle is stored to seed the next cycle. The search stops here, so
            // fMaxOtherScore covers the candidates visited up to this one.
            crumb.isAmbiguous = true;
            s.doNotSnapCourse = true;
            s.alternate = r.best;
            s.hasAlternate = true;
            // Set at the change from clear to ambiguous and not again while it lasts, so that the
            // hold-over below is measured from the beginning.
            if (fPrior.isValid && !fPrior.crumb.isAmbiguous)
                fAmbiguityStartTime = crumb.time;
            break;
        }
    }
    // Keeps the flag for a short while so the output does not flicker. An ambiguity that began at
    // 100 s and is resolved at 102 s is still reported then, but no longer at 104 s. There is no
    // alternate any more, so no particles are added for one.
    if (fPrior.isValid && fPrior.crumb.isAmbiguous && !crumb.isAmbiguous && crumb.time - fAmbiguityStartTime < 3.1) {
        QJPM_VERBOSE("QJMM, ambiguous solution hysteresis");
        s.doNotSnapCourse = true;
        crumb.isAmbiguous = true;
        s.hasAlternate = false;
    }
    s.bestScore = s.particle.score;
    // The cap keeps a tiny rival score from producing an endless ratio. Without a rival the ratio
    // keeps its default.
    if (fMaxOtherScore > 0)
        s.scoreRatio = std::min(s.bestScore / fMaxOtherScore, 1000000.0);

    // The type tells how the output position was made: 0 the fix itself, 1 the road line, 2 moved
    // sideways for the road's width, 3 blended with the fix. Later steps overwrite it.
    crumb.type = 1;
    // The full snap keeps the point on the road line; the refinements that follow change the plain
    // snap alone, and the hopping check and the direction record rely on the difference.
    crumb.snapLatitude = crumb.fullSnapLatitude = s.particle.latitude;
    crumb.snapLongitude = crumb.fullSnapLongitude = s.particle.longitude;
    crumb.snapCourse = crumb.fullSnapCourse = double(s.particle.course);
    crumb.functionalRoadClass = s.particle.road->roadClass;
    crumb.formOfWay = s.particle.road->formOfWay;
    crumb.roadName = s.particle.road->name;
    crumb.roadSegmentId = s.particle.road->roadId;
    // The reported score is the particle count behind the solution, not the likelihood in
    // bestScore.
    crumb.score = float(bestCount);
    crumb.scoreRatio = float(s.scoreRatio);
    // -1 stands for a fix without a course, and the comparisons below and in
    // performPartialMatching treat it apart from a perfect agreement of 0.
    s.fabsCourseDifference = hasCourse ? courseDifference(crumb.course - crumb.snapCourse) : -1;

    // Whether the road's course or the fix's own is reported.
    const bool dismounted = !crumb.isMounted && !fLastMounted && fLastCrumbTime - fMountChangeTime >= 0 &&
                            fLastCrumbTime - fMountChangeTime < 30;
    // For 30 s after a mount state change to unmounted the device may point anywhere, so the rules
    // below, which compare its course with the road, are left out. An ambiguity found above still
    // keeps the road's course from being used.
    if (dismounted) {
        QJPM_VERBOSE("QJMM, dismounted recently,doNotSnapCourse,%d", int(s.doNotSnapCourse));
    } else {
        const double distFromPriorCrumb = fDistanceCalc->calculateDistanceBetweenCoordinates(
            crumb.latitude, crumb.longitude, fPrior.crumb.latitude, fPrior.crumb.longitude, crumb.altitude);
        // Looks 35 m ahead of the new snap; a negative answer means there is no branching junction
        // to turn off at.
        const double distToNextMulti = distanceToNextMultiOutboundIntersection(35);
        QJPM_VERBOSE("QJMM, distToNextMulti,%.1lf, distFromPriorCrumb,%.1lf", distToNextMulti, distFromPriorCrumb);
        const double d = s.fabsCourseDifference;
        // The fix claims a usable course, yet it is more than 30 degrees off the road, or a held
        // course shows the same. By itself this decides nothing; it counts near a junction, where
        // the vehicle may be turning.
        const bool unreliableCourse =
            (crumb.courseUncertainty > 0 && crumb.courseUncertainty < 45 && d > 30) ||
            (fHoldCourse && fHoldRawCourseUncertainty > 0 && fHoldRawCourseUncertainty < 45 && fHoldCourseDiff > 30);
        if (unreliableCourse && distToNextMulti >= 0 && distToNextMulti < 35 && !s.doNotSnapCourse) {
            s.doNotSnapCourse = true;
            QJPM_VERBOSE("QJMM, not snapping course,reason,distanceToIntersection,%.1lf", distToNextMulti);
        }
        // The same doubt, applied behind the vehicle: within 35 m of the junction just judged, a
        // turn may still be under way.
        if (!s.doNotSnapCourse && unreliableCourse && s.outgoingEvaluated && best->isCombined && best->isMulti &&
            fDistanceCalc->calculateDistanceBetweenCoordinates(crumb.snapLatitude, crumb.snapLongitude,
                                                               best->intersectionCrumb.snapLatitude,
                                                               best->intersectionCrumb.snapLongitude,
                                                               crumb.altitude) < 35) {
            s.doNotSnapCourse = true;
            QJPM_VERBOSE("QJMM, not snapping course,reason,at intersection,fabsCourseDifference,%.1lf", d);
        }
        // A very precise course that is changing and more than 45 degrees off the road is
        // believed: the vehicle is turning.
        if (crumb.courseUncertainty > 0 && crumb.courseUncertainty < 5 && fCourseUnstable && d > 45) {
            s.doNotSnapCourse = true;
            QJPM_VERBOSE("QJMM, not snapping course,reason,turning,fabsCourseDifference,%.1lf", d);
        }
        auto overwrite = [&](const char* which) {
            QJPM_VERBOSE("QJMM, %.1lf, overwriting unreliable GPS course, %s case, priorCourse,%.1lf, newCourse,%.1lf",
                         crumb.time, which, crumb.course, crumb.snapCourse);
            // Replaces the course in the solution as well as its uncertainty and clears the
            // difference, so that the steps after this one do not count the discarded course
            // against the match.
            crumb.course = crumb.snapCourse;
            crumb.courseUncertainty = kCourseUncertaintyAfterOverwrite;
            s.fabsCourseDifference = 0;
        };
        // Two exceptions take the decision back. Here the vehicle has hardly moved and stands, so
        // a course more than 135 degrees off is noise rather than a turn. They run last because
        // they undo what the rules above set.
        if (s.doNotSnapCourse && distFromPriorCrumb < 2.5 && (crumb.speed < 0.2 || crumb.isStatic) &&
            (d > 135 || (fHoldCourse && fHoldCourseDiff > 30))) {
            s.doNotSnapCourse = false;
            QJPM_VERBOSE("QJMM, %.1lf, snapping course, reason, gps course not reliable,%.1lf,"
                         "fabsCourseDiffWithPriorSnap,%.1lf",
                         crumb.time, d, fHoldCourseDiff);
            if (d > 135 && !fHoldCourse)
                overwrite("static");
        }
        // Second exception: at low speed the road's course has stayed within 10 degrees since the
        // prior fix while the fix's points almost the other way, which is a flipped course.
        if (s.doNotSnapCourse && fPrevCrumb.isUsable && distFromPriorCrumb < 5 && crumb.speed < 5 &&
            std::fabs(s.dT) < 1.4 && courseDifference(crumb.snapCourse - fPrevCrumb.snapCourse) < 10 &&
            (d > 135 || (fHoldCourse && fHoldCourseDiff > 135))) {
            s.doNotSnapCourse = false;
            QJPM_VERBOSE("QJMM, %.1lf, snapping course, reason, gps course flipping at low speeds,%.1lf,"
                         "fabsCourseDiffWithPriorSnap,%.1lf",
                         crumb.time, d, fHoldCourseDiff);
            if (d > 135 && !fHoldCourse)
                overwrite("low speed");
        }
    }
    // Comes after all the rules; the road's own course remains available in fullSnapCourse.
    if (s.doNotSnapCourse)
        crumb.snapCourse = crumb.course;

    double offset = 0;
    // Scores the chosen particle once more, now with the final course, and takes the track errors
    // and the sideways offset along. assessMatchAndNeedForReseed judges the match by these values.
    calculateScoreAndVarFactor(s.particle, crumb, s.particle.score, s.particle.varFactor, s.alongTrack,
                               s.acrossTrack, s.deltaAzimuth, offset, crumb.isAmbiguous);
    s.roadWidthOffset = offset;
    s.bestScore = s.particle.score;
    crumb.varFactor = s.particle.varFactor;
    return true;
}

// ---- refinement of the output ----

void QJParticleMapMatcher::adjustSolutionforRoadWidth() {
    Solution& s = fCurrent;
    QJMapCrumb& crumb = s.crumb;
    if (fParticles.empty() || !s.isValid)
        return;
    QJPM_VERBOSE("QJMM, adjustSolutionforRoadWidth");
    s.isRoadWidthAdjusted = false;
    // The last offset is comparable only while the vehicle stays on a road of the same name and
    // class; otherwise it counts as 0 and does not limit the new one.
    double priorOffset = fPrior.roadWidthOffset;
    if (!(fPrior.crumb.isUsable && fPrior.isRoadWidthAdjusted && fPrior.crumb.roadName == crumb.roadName &&
          fPrior.crumb.functionalRoadClass == crumb.functionalRoadClass))
        priorOffset = 0;
    // An ambiguous solution is moved whatever the road. On classes up to 4 it takes a running
    // adjustment of more than 2 m, a moving vehicle with accuracy under 12 m, or a class up to 2
    // driven at more than about 70 km/h on average.
    bool adjust = crumb.isAmbiguous;
    if (!adjust && crumb.functionalRoadClass <= 4) {
        const double accuracy = searchUncertainty(crumb);
        const bool moving = crumb.speed > 0 && !crumb.isStatic;
        const bool fast = crumb.functionalRoadClass <= 2 && fSpeedStats.count() > 0 &&
                          fSpeedStats.sum() / float(fSpeedStats.count()) > 19.5f;
        adjust = (fPrior.isRoadWidthAdjusted && std::fabs(priorOffset) > 2) || (moving && accuracy < 12) || fast;
        // Lets the offset change by at most 2 m per fix so that the output does not jump sideways:
        // after 3 m, a computed 7 m becomes 5 m.
        if (adjust && priorOffset != 0)
            s.roadWidthOffset = std::clamp(s.roadWidthOffset, priorOffset - 2, priorOffset + 2);
    }
    if (adjust) {
        double latitude = crumb.snapLatitude, longitude = crumb.snapLongitude;
        if (fDistanceCalc->projectPoint(latitude, longitude, crumb.snapLatitude, crumb.snapLongitude, crumb.altitude,
                                        crumb.snapCourse, -s.roadWidthOffset)) {
            crumb.snapLatitude = latitude;
            crumb.snapLongitude = longitude;
        }
        s.isRoadWidthAdjusted = true;
        crumb.type = 2;
    }
    // Stored for the unadjusted case too, so these fields always hold the position at this stage
    // when there is a solution.
    crumb.rwSnapLatitude = crumb.snapLatitude;
    crumb.rwSnapLongitude = crumb.snapLongitude;
}

void QJParticleMapMatcher::performPartialMatching() {
    // Draws the output from the road towards the fix while the two keep disagreeing. The counter
    // carries the evidence from fix to fix: poor fits raise it, good ones lower it, and its value
    // sets the blend.
    QJMapCrumb& crumb = fCurrent.crumb;
    if (fParticles.empty() || !crumb.isUsable)
        return;
    QJPM_VERBOSE("QJMM, performPartialMatching");
    if (crumb.isTunnel && crumb.gnssContinuity == 1) {
        // In this state the fix gives nothing worth blending with, so the snap stays and the
        // evidence gathered before is dropped.
        fPoorVarFactorCount = 0;
        crumb.partialSnapLatitude = crumb.snapLatitude;
        crumb.partialSnapLongitude = crumb.snapLongitude;
        QJPM_VERBOSE("QJMM, skipping partial match, as solution is inside tunnel");
        return;
    }
    // A good fit on the prior fix wipes the slate before this one is counted.
    if (fPrior.crumb.varFactor < 4)
        fPoorVarFactorCount = 0;
    // With the course within 25 degrees of the road, only a variance factor above 10 counts, with
    // 2. Otherwise one above 6 adds 1, and a good position with a course more than 45 degrees off
    // adds 4, the strongest sign of having left the road. An unknown course, -1, is judged by the
    // variance factor alone.
    const double v = crumb.varFactor, d = fCurrent.fabsCourseDifference;
    if (d >= 0 && d < 25)
        fPoorVarFactorCount = v > 10 ? fPoorVarFactorCount + 2 : std::max(0, fPoorVarFactorCount - 1);
    else if (v > 6)
        fPoorVarFactorCount += 1;
    else if (d > 45)
        fPoorVarFactorCount += 4;
    else
        fPoorVarFactorCount = std::max(0, fPoorVarFactorCount - 1);
    if (fPoorVarFactorCount > 0) {
        // At 30 the fix has a weight of 30 / 40 = 0.75, so a quarter of the snap remains however
        // long the disagreement lasts. A count of 6 gives 0.15.
        fPoorVarFactorCount = std::min(fPoorVarFactorCount, 30);
        if (d > 20)
            crumb.snapCourse = crumb.course;
        crumb.type = 3;
        const double w = fPoorVarFactorCount / 40.0;
        crumb.snapLatitude = w * crumb.latitude + (1 - w) * crumb.snapLatitude;
        // Along the shorter way round: a fix and snap on either side of the antimeridian blend near it.
        crumb.snapLongitude = QJCommonNormalizeDegrees180(
            crumb.snapLongitude + w * QJDistanceCalc::deltaLongitude(crumb.snapLongitude, crumb.longitude));
        QJPM_VERBOSE("QJMM, partial snapping,poorVarFactorCount,%d,weightGPS,%.2lf,weightSnap,%.2lf",
                     fPoorVarFactorCount, w, 1 - w);
    }
    crumb.partialSnapLatitude = crumb.snapLatitude;
    crumb.partialSnapLongitude = crumb.snapLongitude;
}

bool QJParticleMapMatcher::computeSnapCoordinatesFromRawGPSCoordinates(const char* name, double snapLatitude,
                                                                       double snapLongitude, double& outLatitude,
                                                                       double& outLongitude) {
    // The fix carries two positions, the one used for matching and the raw one. This takes the
    // shift from the first to the snap, in metres north and east, and applies it to the second: a
    // snap 4 m east of the matched position comes out 4 m east of the raw one. The fix is read
    // from fCurrent, so that must hold the crumb in question.
    const QJMapCrumb& c = fCurrent.crumb;
    double north = 0, east = 0, up = 0, altitude = 0;
    if (!fDistanceCalc->calcDeltaNEU(north, east, up, c.latitude, c.longitude, c.altitude, snapLatitude,
                                     snapLongitude, c.altitude) ||
        !fDistanceCalc->offsetToCoordinate(outLatitude, outLongitude, altitude, c.rwLatitude, c.rwLongitude, 0,
                                           north, east, 0))
        return false;
    QJPM_VERBOSE("QJMM, %.1lf, New Snap Coordinates,%s,inSnapLat,%{private}.8lf,inSnapLon,%{private}.8lf,"
                 "outSnapLat,%{private}.8lf,outSnapLon,%{private}.8lf",
                 c.time, name, snapLatitude, snapLongitude, outLatitude, outLongitude);
    return true;
}

bool QJParticleMapMatcher::computeSnapSolutionFromRawGPS(QJMapCrumb& crumb) {
    // The raw position is filled in first, so a failed conversion still leaves usable coordinates.
    // The converted ones are written only after both succeeded, so the two pairs belong together.
    crumb.rwSnapOffsetLatitude = crumb.rwFullSnapOffsetLatitude = crumb.rwLatitude;
    crumb.rwSnapOffsetLongitude = crumb.rwFullSnapOffsetLongitude = crumb.rwLongitude;
    double snapLatitude = 0, snapLongitude = 0, fullLatitude = 0, fullLongitude = 0;
    if (computeSnapCoordinatesFromRawGPSCoordinates("SnapOutput", crumb.snapLatitude, crumb.snapLongitude,
                                                    snapLatitude, snapLongitude) &&
        computeSnapCoordinatesFromRawGPSCoordinates("FullSnapOutput", crumb.fullSnapLatitude,
                                                    crumb.fullSnapLongitude, fullLatitude, fullLongitude)) {
        crumb.rwSnapOffsetLatitude = snapLatitude;
        crumb.rwSnapOffsetLongitude = snapLongitude;
        crumb.rwFullSnapOffsetLatitude = fullLatitude;
        crumb.rwFullSnapOffsetLongitude = fullLongitude;
        return true;
    }
    QJPM_VERBOSE("QJMM, %.1lf, not matching, unable to compute snap from raw positions", crumb.time);
    return false;
}

bool QJParticleMapMatcher::modifyHorizontalUncertainty(QJMapCrumb& crumb) {
    // Left alone where the snap itself is in doubt: an unusable or ambiguous match or an undecided
    // junction would turn a wrong road into a large reported error.
    if (!crumb.isUsable || crumb.isAmbiguous || !(crumb.horizontalUncertainty > 0) ||
        crumb.horizontalUncertainty >= 400 || (fCurrent.outgoingEvaluated && !fCurrent.useOutgoing))
        return false;
    const double error = fDistanceCalc->calculateDistanceBetweenCoordinates(crumb.latitude, crumb.longitude,
                                                                            crumb.snapLatitude, crumb.snapLongitude, 0);
    const double ratio = error / crumb.horizontalUncertainty;
    // The distance between fix and snap must be explained by the reported uncertainty. With 10 m
    // reported and a snap 20 m away, the value becomes 21 m. Because the ratio exceeds 1.5 and the
    // value was under 400, this can only raise it.
    if (ratio > 1.5) {
        QJPM_VERBOSE("QJMM,%.1lf,lat,%{private}.8lf,lon,%{private}.8lf,alt,%.2lf,course,%.1lf,snapLat,"
                     "%{private}.8lf,snapLon,%{private}.8lf,snapCourse,%.1lf,horizontalError,%.2lf,hunc,%.2lf,"
                     "ratio,%.2lf",
                     crumb.time, crumb.latitude, crumb.longitude, crumb.altitude, crumb.course, crumb.snapLatitude,
                     crumb.snapLongitude, crumb.snapCourse, error, crumb.horizontalUncertainty, ratio);
        crumb.horizontalUncertainty = std::min(error * 1.05, 400.0);
    }
    return true;
}

// ---- seeding, judging and reseeding ----

bool QJParticleMapMatcher::ActivityContextHandler::shallMapMatch(const QJMapCrumb& crumb, bool priorUsable,
                                                                 bool verbose) {
    constexpr double kWalkingLimit = 5.555555555555555; // 20 km/h
    constexpr double kVehicleStart = 1.6666666666666665; // 6 km/h
    // Running stops matching at any speed and forgets the vehicle, so that the lower starting
    // speed does not apply afterwards.
    if (QJMotionActivity::isTypeRunning(crumb.activityType)) {
        clear();
        if (verbose)
            QJMM_DEBUG("QJMM, not matching, activity context, running");
        return false;
    }
    // Walking is believed only below 20 km/h. A faster fix goes on to the ordinary test, but
    // without the vehicle context, which was cleared here.
    if (QJMotionActivity::isTypeWalking(crumb.activityType) && crumb.activityConfidence > 0) {
        clear();
        if (crumb.speed < kWalkingLimit) {
            if (verbose)
                QJMM_DEBUG("QJMM, not matching, activity context, walking, confidence, %d", crumb.activityConfidence);
            return false;
        }
    }
    // The memory of having been in a vehicle lasts ten minutes from its last confirmation.
    if (vehicleContextActive && crumb.time > contextTime + 600)
        clear();
    double threshold = kWalkingLimit;
    const bool inVehicle = QJMotionActivity::isTypeInVehicle(crumb.activityType) && crumb.activityConfidence > 0;
    // In a vehicle, matching may resume from 6 km/h if there was a match in the last 15 minutes,
    // as after a stop in traffic. Otherwise the start needs 20 km/h. The context is renewed by an
    // actual vehicle activity alone, not by its own memory, so it can run out.
    if (inVehicle || vehicleContextActive) {
        threshold = crumb.time < lastMatchTime + 900 ? kVehicleStart : kWalkingLimit;
        if (inVehicle) {
            vehicleContextActive = true;
            contextTime = crumb.time;
        }
    }
    // The threshold is for starting. Once the prior match was usable, slowing down or stopping
    // does not end it.
    if (priorUsable || crumb.speed >= threshold)
        return true;
    if (verbose)
        QJMM_DEBUG("QJMM, not starting matching due to low speed threshold,speed,%.3lf,thres,%.3lf", crumb.speed,
                   threshold);
    return false;
}

bool QJParticleMapMatcher::shallMapMatch(const QJMapCrumb& crumb) {
    // 45 m/s is 162 km/h. This comes before the route hint, so a hint cannot override it.
    if (crumb.speed > 45) {
        QJPM_VERBOSE("QJMM, not matching, speedMps,%.1lf,threshold,%.1lf", crumb.speed, 45.0);
        return false;
    }
    // A route hint up to 6 s old stands in for the activity: it starts matching from 6 km/h or
    // continues a usable match, and marks a vehicle so that matching goes on easily when the hint
    // runs out.
    if (!fRouteHint.empty() && crumb.time <= fRouteHintTime + 6 &&
        (crumb.speed > 1.6666666666666665 || fPrior.crumb.isUsable)) {
        QJPM_VERBOSE("QJMM, matching, routetime,%.1lf", fRouteHintTime);
        fActivityContext.vehicleContextActive = true;
        fActivityContext.contextTime = crumb.time;
        return true;
    }
    return fActivityContext.shallMapMatch(crumb, fPrior.crumb.isUsable, fVerbose);
}

bool QJParticleMapMatcher::prepareSeeding() {
    // While the filter tracks a road and snapping is on, the road query is saved.
    if (!fParticles.empty() && fSnapping)
        return true;
    QJPM_VERBOSE("QJMM, prepareSeeding");
    const QJMapCrumb& crumb = fCurrent.crumb;
    // Four times the fix's uncertainty, within fixed limits. An uncertainty that is not a number
    // passes through clamp unchanged, hence the test after it.
    double radius = std::clamp(4 * searchUncertainty(crumb), kMinimumSearchRadius, kMaximumSearchRadius);
    if (std::isnan(radius))
        radius = kMinimumSearchRadius;
    if (!fParticles.empty() && fCurrent.isValid) {
        if (crumb.latitude == 0 && crumb.longitude == 0) {
            QJMM_FAULT("QJMM, Unexpected crumb lat==lon==0");
            ++fNoMatch;
            return false;
        }
        if (crumb.snapLatitude == 0 && crumb.snapLongitude == 0) {
            QJMM_FAULT("QJMM, Unexpected crumb snapLat==snapLon==0");
            ++fNoMatch;
            return false;
        }
        const double toSnap = fDistanceCalc->calculateDistanceBetweenCoordinates(
            crumb.latitude, crumb.longitude, crumb.snapLatitude, crumb.snapLongitude, crumb.altitude);
        // With a valid solution the circle has to reach the snapped road, or that road would be
        // missing from the comparison with the others. The 10 m are a margin.
        if (toSnap > radius)
            radius = toSnap + 10;
    }
    if (radius > 5 * kMaximumSearchRadius) {
        QJMM_FAULT("QJMM, Unexpected maxDistance,%{public}.1lf", radius);
        radius = 5 * kMaximumSearchRadius;
    }
    QJMapGeometry::DistanceQueryResultList results;
    if (!fGeometry->roadsWithinDistance(results, crumb, radius, true)) {
        QJPM_VERBOSE("QJMM, roadsWithinDistance returned false");
        ++fNoData;
        return false;
    }
    // No road near the fix: the cycle fails, and match resets the filter.
    if (results.empty()) {
        ++fNoMatch;
        return false;
    }
    fSeeds.clear();
    fSeedCumulativeWeights.clear();
    double sum = 0;
    // The roads found are scored against the fix as particles are, so that their scores can be
    // compared with the solution's and used as weights for drawing.
    for (const auto& result : results) {
        if (!result.road) {
            QJMM_FAULT("QJMM, Unexpected NULL road");
            ++fNoMatch;
            return false;
        }
        if (result.road->isRail)
            QJPM_VERBOSE("QJMM, including railway");
        Particle seed;
        static_cast<QJMapGeometry::DistanceQueryResult&>(seed) = result;
        calculateScoreAndVarFactor(seed, crumb, seed.score, seed.varFactor);
        fSeeds.push_back(seed);
        sum += seed.score;
    }
    double running = 0;
    for (Particle& seed : fSeeds) {
        seed.weight = sum > 0 ? seed.score / sum : 0;
        running += seed.weight;
        fSeedCumulativeWeights.push_back(float(running));
    }
    // Sets the solution against the best road that shares neither its name nor its identifier.
    // Other pieces of the same named road are continuations rather than rivals and do not lower
    // the ratio.
    fCurrent.bestOtherSeedScore = 0;
    if (!fParticles.empty()) {
        const QJMapRoadPtr& mine = fCurrent.particle.road;
        for (const Particle& seed : fSeeds)
            if (!mine || (seed.road->name != mine->name && seed.road->roadId != mine->roadId))
                fCurrent.bestOtherSeedScore = std::max(fCurrent.bestOtherSeedScore, seed.score);
        fCurrent.scoreRatio = fCurrent.bestOtherSeedScore > 0
                                  ? std::min(fCurrent.bestScore / fCurrent.bestOtherSeedScore, 1000000.0)
                                  : 0;
    }
    return true;
}

bool QJParticleMapMatcher::assessMatchAndNeedForReseed(bool& reseedNeeded) {
    Solution& s = fCurrent;
    QJMapCrumb& crumb = s.crumb;
    // Nothing to judge on a first fix; the request for seeding is the purpose of the call then.
    if (fParticles.empty()) {
        reseedNeeded = true;
        return true;
    }
    QJPM_VERBOSE("QJMM, assessMatchAndNeedForReseed");
    // Copies the final scoring into the crumb because evaluateMatch judges the crumb and not the
    // solution.
    crumb.varFactor = s.particle.varFactor;
    crumb.deltaAzimuth = s.deltaAzimuth;
    crumb.alongTrack = s.alongTrack;
    crumb.acrossTrack = s.acrossTrack;
    crumb.scoreRatio = float(s.scoreRatio);
    crumb.isBridge = s.particle.road && s.particle.road->isBridge;
    crumb.isTunnel = s.particle.road && s.particle.road->isTunnel;
    const bool usable = evaluateMatch(crumb, s.outgoingEvaluated && !s.useOutgoing);
    if (fVerbose)
        QJMM_DEBUG("QJMM,postEvaluateMatch,%{private}s", crumb.toString().c_str());
    crumb.isUsable = usable;
    crumb.isFitness = usable && fTightSnapping;
    // A fix that the propagator produced itself must not feed it, or its estimate would confirm
    // itself.
    if (!crumb.isPropagated)
        fPropagator.update(s.particle, usable, crumb.time, crumb.horizontalUncertainty, crumb.altitude,
                           crumb.verticalUncertainty);
    fStuckAtEndOfRoad.update(crumb);
    // The particles cannot leave the end of the road while the fixes go on. False makes match
    // reset, so that the next fix starts with a fresh search.
    if (fStuckAtEndOfRoad.isStuckAtEndOfRoad(fVerbose)) {
        crumb.isFitness = crumb.isUsable = false;
        return false;
    }
    // A good match forgives earlier bad ones and also moves the counter from -1 to 0, which arms
    // the test below.
    if (usable) {
        fBadMatchCount = 0;
        fPredictedTravel = fSnappedTravel = 0;
        return true;
    }
    // An unusable match reports the fix itself, but the particles stay and may recover in the next
    // cycles unless one of the tests below asks for new ones.
    crumb.type = 0;
    crumb.snapLatitude = crumb.latitude;
    crumb.snapLongitude = crumb.longitude;
    crumb.snapCourse = crumb.course;
    if (crumb.varFactor > 70) {
        reseedNeeded = true;
        QJPM_VERBOSE("QJMM, Reseeding due to varFactor,%.1lf,max,%.1lf", crumb.varFactor, 70.0);
    }
    // -1, as left by resetState, means no usable match since then, and bad ones are not counted.
    // From 0 on, the thirty-first bad match in a row reseeds, since the test sees the count before
    // it is raised.
    if (fBadMatchCount >= 0 && fBadMatchCount++ >= 30) {
        reseedNeeded = true;
        QJPM_VERBOSE("QJMM, Reseeding due to badMatchCount,max,%d", 30);
        return true;
    }
    if (reseedNeeded || !fPrior.isValid || crumb.time - fPrior.crumb.time >= 4.9)
        return true;
    // Poor fits in two cycles running, carried by fewer than 2.5 effective particles, show a
    // filter that has collapsed on a wrong place.
    if (s.particle.varFactor > 50 && fPrior.particle.varFactor > 50 && s.neff >= 0 && s.neff < 2.5 &&
        fPrior.neff < 2.5) {
        reseedNeeded = true;
        QJPM_VERBOSE("QJMM, Reseeding due to Neff");
        return true;
    }
    // Adds up, over a run of bad matches, the travel expected and the travel of the reported
    // positions. Above 80 m expected and more than five times the other sum, as with 100 m against
    // 15 m, the filter starts over.
    fPredictedTravel += s.travelDistance;
    fSnappedTravel += fDistanceCalc->calculateDistanceBetweenCoordinates(
        fPrior.crumb.snapLatitude, fPrior.crumb.snapLongitude, crumb.snapLatitude, crumb.snapLongitude, crumb.altitude);
    if (fPredictedTravel > 80 && fPredictedTravel / fSnappedTravel > 5) {
        reseedNeeded = true;
        QJPM_VERBOSE("QJMM, Reseeding due to stuck at dead-end while observations move away");
    }
    return true;
}

bool QJParticleMapMatcher::reseed() {
    QJPM_VERBOSE("QJMM, reseed");
    // Clears the particles but leaves fSeeds, so seeds already prepared are used without a second
    // query.
    resetState();
    if (fSeeds.empty() && !prepareSeeding())
        return false;
    fCandidates.clear();
    std::vector<Particle> next;
    next.reserve(kMaximumParticles);
    auto file = [&](const Particle& p) {
        next.push_back(p);
        updateCandidate(p.road, p.forward, p.projection, p.latitude, p.longitude);
    };
    // While there is room, each seed gets one particle, so that no nearby road goes untested for a
    // low score. The remaining places are drawn by weight. With more seeds than places, drawing
    // alone decides.
    if (fSeeds.size() < size_t(kMaximumParticles))
        for (const Particle& seed : fSeeds)
            file(seed);
    if (next.size() < size_t(kMaximumParticles)) {
        std::vector<int> drawn(fSeeds.size(), 0);
        const size_t draws = size_t(kMaximumParticles) - next.size();
        for (size_t d = 0; d < draws; ++d) {
            // The same selection by running totals as in resample: a road's chance equals its
            // share of the total score.
            const float u = float(double(uniformRandom()) * kTwoToMinus31);
            auto it = std::lower_bound(fSeedCumulativeWeights.begin(), fSeedCumulativeWeights.end(), u);
            if (it != fSeedCumulativeWeights.end())
                ++drawn[size_t(it - fSeedCumulativeWeights.begin())];
        }
        for (size_t i = 0; i < fSeeds.size(); ++i)
            for (int k = 0; k < drawn[i]; ++k)
                file(fSeeds[i]);
    }
    if (next.size() > size_t(kMaximumParticles)) {
        QJMM_FAULT("QJMM, Unexpected number of particles after resampling,%{public}d", int(next.size()));
        ++fNoMatch;
        return false;
    }
    fParticles = std::move(next);
    return true;
}

void QJParticleMapMatcher::resetState() {
    // The smaller of the two resets. It drops the filter's state in the middle of a cycle but
    // spares the seeds, the prior solution and the current crumb, which the running cycle still
    // needs; reset() clears those too.
    QJScoredMapMatcher::reset();
    fParticles.clear();
    fCandidates.clear();
    // Not 0: it marks that no usable match has come since the reset, which keeps bad ones from
    // being counted.
    fBadMatchCount = -1;
    fPredictedTravel = fSnappedTravel = 0;
    fCurrent.isValid = false;
    fRoadPath.clear();
    fIntersectionPassed = false;
    fIntersectionDistance = fIntersectionTime = 0;
    fIntersectionParticle = Particle{};
    fIntersectionOutboundCount = 0;
    fPoorVarFactorCount = 0;
    fPropagator.reset();
}

// ---- the stuck detector ----

QJParticleMapMatcher::StuckAtEndOfRoad::StuckAtEndOfRoad() : fCalc(std::make_unique<QJDistanceCalc>()) {}
QJParticleMapMatcher::StuckAtEndOfRoad::~StuckAtEndOfRoad() = default;

void QJParticleMapMatcher::StuckAtEndOfRoad::reset() {
    fLastTime = 0;
    fCount = 0;
    fRawNorth = fRawEast = fSnapNorth = fSnapEast = 0;
    fAlongTrackRawToSnap = 0;
    fIsMovingAway = false;
    fLastCrumb = QJMapCrumb{};
}

void QJParticleMapMatcher::StuckAtEndOfRoad::update(const QJMapCrumb& crumb) {
    fLastTime = crumb.time;
    // The detector looks for a run of usable matches; an unusable one ends the run.
    if (!crumb.isUsable) {
        reset();
        return;
    }
    fIsMovingAway = false;
    // The first crumb of a run is a reference to measure from and adds no movement.
    if (fCount == 0) {
        fCount = 1;
        fLastCrumb = crumb;
        return;
    }
    const double dt = crumb.time - fLastCrumb.time;
    double snapNorth = 0, snapEast = 0, up = 0;
    // The run starts over after a gap of more than 2.2 s, or when the snap itself moves faster
    // than 3.8 m/s, since a position that advances along the road is not stuck.
    if (!(dt >= 0 && dt <= 2.2) ||
        !fCalc->calcDeltaNEU(snapNorth, snapEast, up, fLastCrumb.fullSnapLatitude, fLastCrumb.fullSnapLongitude,
                             crumb.altitude, crumb.fullSnapLatitude, crumb.fullSnapLongitude, crumb.altitude) ||
        std::hypot(snapNorth, snapEast) / dt > 3.8) {
        reset();
        return;
    }
    // Raw movement counts above 2.2 m/s only. At a standstill or a crawl it adds 0, so position
    // noise cannot pile up into apparent travel.
    double rawNorth = 0, rawEast = 0;
    if (!(crumb.isStatic || crumb.speed <= 2.2) &&
        !fCalc->calcDeltaNEU(rawNorth, rawEast, up, fLastCrumb.latitude, fLastCrumb.longitude, crumb.altitude,
                             crumb.latitude, crumb.longitude, crumb.altitude)) {
        reset();
        return;
    }
    double across = 0, along = 0;
    // Measures how far the fix lies ahead of the snap in the snap's direction. The distance must
    // have grown since the last crumb to count as moving away.
    fCalc->calcDeltaInCourseFrame(across, along, crumb.fullSnapLatitude, crumb.fullSnapLongitude, crumb.altitude,
                                  crumb.snapCourse, crumb.latitude, crumb.longitude);
    fIsMovingAway = along > fAlongTrackRawToSnap;
    fAlongTrackRawToSnap = along;
    ++fCount;
    fRawNorth += rawNorth;
    fRawEast += rawEast;
    fSnapNorth += snapNorth;
    fSnapEast += snapEast;
    fLastCrumb = crumb;
}

bool QJParticleMapMatcher::StuckAtEndOfRoad::isStuckAtEndOfRoad(bool verbose) const {
    if (fCount < 4)
        return false;
    // The steps were added as vectors, so going to and fro cancels out. Fixes that moved 40 m
    // while the snap moved 5 m differ by 35 m, above the 29 m limit; with the fix also more than
    // 15 m ahead and still pulling away, the snap is held at the end of a road.
    const double pos = std::hypot(fRawNorth, fRawEast), snap = std::hypot(fSnapNorth, fSnapEast);
    if (fIsMovingAway && pos - snap > 29 && fAlongTrackRawToSnap > 15) {
        if (verbose)
            QJMM_DEBUG("#Warning QJMM, %.1lf,detected stuck,alongTrackRawToSnap,%.1lf,deltaPosChange,%.1lf,"
                       "deltaSnapChange,%.1lf,thresholdDiff,%.1lf",
                       fLastTime, fAlongTrackRawToSnap, pos, snap, 29.0);
        return true;
    }
    if (verbose && pos - snap > 5)
        QJMM_DEBUG("QJMM, %.1lf,isMovingAway,%d,deltaPosChange,%.1lf,deltaSnapChange,%.1lf,thresholdDiff,%.1lf",
                   fLastTime, int(fIsMovingAway), pos, snap, 29.0);
    return false;
}

// ---- the match cycle ----

void QJParticleMapMatcher::reset() {
    // resetState clears the working state of the filter; the rest removes what would link the next
    // fix to the past: the seeds, both solutions and the road lists for the hopping check.
    resetState();
    fSeeds.clear();
    fSeedCumulativeWeights.clear();
    fCurrent = Solution{};
    fPrior = Solution{};
    fAheadRoads.clear();
    fPriorAheadRoads.clear();
    fAheadPathRoads.clear();
    fPriorAheadPathRoads.clear();
}

bool QJParticleMapMatcher::match(QJMapCrumb& crumb) {
    QJMapGeometryPtr geometry = fGeometry;
    // Taken before anything else changes, so that every step compares with the finished solution
    // of the last cycle. The early exits below rely on it to put that solution back.
    fPrior = fCurrent;
    if (crumb.speed >= 0)
        fPropagator.setSpeed(crumb.speed, crumb.time);
    fDotIssued = false;
    if (fVerbose)
        QJMM_DEBUG("QJMM,aPriori,%{private}s", crumb.toString().c_str());
    setFilteredCourse(crumb.course, crumb.courseUncertainty);
    updateMountState(fCurrent.crumb);

    // The output starts as the fix itself. The work is done on a copy, so whatever way the cycle
    // ends early, the caller gets the unsnapped position.
    crumb.type = 0;
    crumb.snapLatitude = crumb.fullSnapLatitude = crumb.rwSnapLatitude = crumb.partialSnapLatitude = crumb.latitude;
    crumb.snapLongitude = crumb.fullSnapLongitude = crumb.rwSnapLongitude = crumb.partialSnapLongitude =
        crumb.longitude;
    crumb.snapCourse = crumb.fullSnapCourse = crumb.course;

    // A value that is not a number would pass every gap check below and poison the particles.
    if (!std::isfinite(crumb.time) || !std::isfinite(crumb.latitude) || !std::isfinite(crumb.longitude) ||
        !std::isfinite(crumb.horizontalUncertainty) || !std::isfinite(crumb.speed) || !std::isfinite(crumb.course) ||
        !std::isfinite(crumb.courseUncertainty)) {
        QJMM_DEFAULT("#Warning QJMM, fix with a value that is not a number refused");
        fCurrent = fPrior;
        ++fNoData;
        return false;
    }

    // The average speed decides on tile downloads and on the width adjustment; speeds from before
    // a gap would distort it.
    if (crumb.time - fPrior.crumb.time > 6)
        fSpeedStats.clear();
    fSpeedStats.update(float(crumb.speed));
    if (!shallMapMatch(crumb)) {
        QJPM_VERBOSE("QJMM, %.1lf, not matching", crumb.time);
        // Deciding not to match is no failure: the caller gets true with an unsnapped crumb, and
        // the last solution stays in place.
        return true;
    }

    bool allowed = true;
    // Under good GPS conditions the map is a bonus, so tiles are loaded over the network only when
    // forced. Otherwise an average above 80 km/h over a full window stops the loading, and there
    // the force flag is not asked.
    if (crumb.favorGps) {
        QJPM_VERBOSE("QJMM, opportunistic tile download only, favorable GPS conditions");
        if (!fForceNetworkUsage)
            allowed = false;
    } else if (fSpeedStats.count() == fSpeedStats.capacity() &&
               fSpeedStats.sum() / float(fSpeedStats.count()) > 22.222f) {
        QJPM_VERBOSE("QJMM, opportunistic tile download only, high speed threshold");
        allowed = false;
    }
    // A disallowed network (thermal level, battery saver) wins over a forced one, good GPS or not.
    if (fDisallowNetworkUsage)
        allowed = false;
    QJPM_VERBOSE("QJMM, match,%.1lf, allowsNetworkUsage, %d", crumb.time, int(allowed));
    geometry->setAllowNetworkTileLoad(allowed);
    geometry->provideCacheHint(crumb, kCacheHintRadius);

    fCandidates.clear();
    fCumulativeWeights.clear();
    fCumulativeWeights.reserve(kMaximumWeighedParticles);
    // A new solution for this fix. From here to the copy near the end the cycle works on
    // fCurrent.crumb and leaves the caller's crumb alone.
    fCurrent = Solution{};
    fCurrent.crumb = crumb;
    fCurrent.dT = crumb.time - fPrior.crumb.time;
    // A repeated time stamp gives no movement to predict. The last solution is put back so that
    // the next fix is measured from it.
    if (fCurrent.dT == 0) {
        QJPM_VERBOSE("#Warning QJMM, Time difference between updates is zero. Update ignored.");
        fCurrent = fPrior;
        return false;
    }
    // A gap over 4.9 s normally makes the particles worthless. A vehicle that was already static
    // at the prior fix, or within 1.2 s after it, is still where it was, so up to 75 s are
    // allowed.
    double largestGap = 4.9;
    if (crumb.isStatic && fCurrent.dT > 4.9 && fPrior.crumb.isUsable && crumb.staticSetAt > 0 &&
        crumb.staticSetAt <= fPrior.crumb.time + 1.2)
        largestGap = 75;
    if (fCurrent.dT < 0 || fCurrent.dT > largestGap)
        resetState();
    // Also the case right after the reset above: with no particles to move, the gap since the
    // prior fix has no meaning.
    if (fParticles.empty())
        fCurrent.dT = 0;
    prefilterCourse(fCurrent.crumb);
    setUpCovariance(fCurrent.crumb);
    ++fAttempts;

    // A failed step leaves the state half changed, so all of it is cleared. The flag is true for
    // the steps that do not raise a failure counter themselves; the others have done so already.
    auto fail = [&](bool countNoMatch) {
        reset();
        if (countNoMatch)
            ++fNoMatch;
        return false;
    };
    if (!predictionAndUpdate())
        return fail(false);
    if (!resample())
        return fail(true);
    if (!assessCandidates())
        return fail(false);
    if (!extractSolution())
        return fail(true);
    // Needs the solution just extracted. The seeding comes after it, since it compares the nearby
    // roads with this solution, and before the judgement, which copies the resulting score ratio.
    adjustSolutionforRoadWidth();
    if (!prepareSeeding())
        return fail(false);
    bool reseedNeeded = false;
    if (!assessMatchAndNeedForReseed(reseedNeeded))
        return fail(true);
    if (reseedNeeded && !reseed())
        return fail(false);

    QJMapCrumb& c = fCurrent.crumb;
    if (c.isUsable && fCurrent.isValid) {
        fHoldRoadIsOneWay = fCurrent.particle.road->isOneWay;
        fHoldRoadClass = fCurrent.particle.road->roadClass;
        fHoldAtIntersection = fCurrent.outgoingEvaluated;
        // A change of road together with a turn of more than 45 degrees is checked for a
        // connection on the map. Without one the filter has hopped to another road.
        if (fPrior.crumb.isUsable && fPrior.isValid && c.roadSegmentId != fPrior.crumb.roadSegmentId &&
            courseDifference(c.fullSnapCourse - fPrior.crumb.fullSnapCourse) > 45) {
            const QJMapRoadPtr& now = fCurrent.particle.road;
            const QJMapRoadPtr& before = fPrior.particle.road;
            auto listed = [&](const IntersectionList& list) {
                return std::any_of(list.begin(), list.end(),
                                   [&](const auto& e) { return e.road && e.road->roadId == now->roadId; });
            };
            auto samePoint = [](const double* a, const double* b) { return near(a[0], b[0]) && near(a[1], b[1]); };
            // Accepted if the prior cycle had seen the new road ahead. Those lists were saved
            // below at the end of that cycle, and they are matched by identifier.
            bool accepted = listed(fPriorAheadRoads) || listed(fPriorAheadPathRoads);
            // Otherwise, accepted if the two roads touch at any of their ends.
            if (!accepted && before) {
                const bool connecting =
                    samePoint(now->startCoordinate, before->startCoordinate) ||
                    samePoint(now->startCoordinate, before->endCoordinate) ||
                    samePoint(now->endCoordinate, before->startCoordinate) ||
                    samePoint(now->endCoordinate, before->endCoordinate);
                if (connecting) {
                    QJPM_VERBOSE("QJMM, %.1lf,hopping check,connecting roads,%d, current road %{private}lld,prior "
                                 "road %{private}lld",
                                 c.time, 1, (long long)now->roadId, (long long)before->roadId);
                    accepted = true;
                }
            }
            // Otherwise, accepted if the prior road leads into the road by which the solution came
            // through the junction, so one short road may be skipped between two fixes.
            if (!accepted && before && fCurrent.incomingKey.roadId != 0) {
                if (samePoint(before->endCoordinate, fCurrent.incomingKey.startCoordinate)) {
                    QJPM_VERBOSE("QJMM, %.1lf,hopping check,prior road, %{private}lld, connected to the incoming "
                                 "road, %{private}lld, of the current solution road, %{private}lld",
                                 c.time, (long long)before->roadId, (long long)fCurrent.incomingKey.roadId,
                                 (long long)now->roadId);
                    accepted = true;
                }
            }
            if (!accepted) {
                const double apart = fDistanceCalc->calculateDistanceBetweenCoordinates(
                    c.fullSnapLatitude, c.fullSnapLongitude, fPrior.crumb.fullSnapLatitude,
                    fPrior.crumb.fullSnapLongitude, c.altitude);
                // Without a connection the change is still tolerated when the snaps are within 35
                // m and the prior road was not well established. More than 15 fixes on it make a
                // sudden change implausible, and the filter starts over.
                const bool hopping = apart > 35 || fPrior.sameRoadCount > 15;
                QJPM_VERBOSE("QJMM, %.1lf,hopping between roads detected,reset,%d,priorfullSnapCourse,%.1lf,"
                             "currentFullSnapCourse,%.1lf,priorId,%{private}llu,currentId,%{private}llu",
                             c.time, int(hopping), fPrior.crumb.fullSnapCourse, c.fullSnapCourse,
                             (unsigned long long)fPrior.crumb.roadSegmentId, (unsigned long long)c.roadSegmentId);
                if (hopping)
                    return fail(true);
            }
        }
    }
    // Saves this cycle's roads ahead for the next hopping check. Moving empties the sources in a
    // way the language leaves open, so they are cleared outright.
    if (c.isUsable && fCurrent.isValid && fPrior.crumb.isUsable) {
        fPriorAheadRoads = std::move(fAheadRoads);
        fPriorAheadPathRoads = std::move(fAheadPathRoads);
        fAheadRoads.clear();
        fAheadPathRoads.clear();
    } else {
        fPriorAheadRoads.clear();
        fPriorAheadPathRoads.clear();
    }
    // Keeps the last 50 directed roads driven, entering one when it differs from the newest.
    // moveOnRoad is given this history in the prediction and in the direction record.
    if (fCurrent.isValid) {
        const Particle& p = fCurrent.particle;
        if (fRoadPath.empty() || fRoadPath.back().roadId != p.road->roadId || fRoadPath.back().forward != p.forward) {
            fRoadPath.push_back({p.road->roadId, p.forward});
            if (fRoadPath.size() > 50)
                fRoadPath.pop_front();
        }
        // Counts the fixes in a row on the same road in the same direction; a change starts again
        // at 0.
        fCurrent.sameRoadCount = fPrior.isValid && fPrior.particle.road && fPrior.particle.road->roadId == p.road->roadId &&
                                         fPrior.particle.forward == p.forward
                                     ? fPrior.sameRoadCount + 1
                                     : 0;
        // Walks from the prior particle as far as the vehicle has come. If a branching junction
        // lies in between, it is remembered together with its number of ways, and the next cycles
        // start extra particles from it.
        if (fPrior.isValid && fPrior.particle.road) {
            Particle at = fPrior.particle;
            int count = 0;
            const double distance = fDistanceCalc->calculateDistanceBetweenCoordinates(
                fPrior.particle.latitude, fPrior.particle.longitude, p.latitude, p.longitude, c.altitude);
            if (moveToNextMultiOutboundIntersection(at, count, distance)) {
                fIntersectionPassed = true;
                fIntersectionOutboundCount = count;
                fIntersectionParticle = at;
                fIntersectionTime = fPrior.crumb.time;
            }
        }
    }
    if (fIntersectionPassed) {
        if (fCurrent.isValid) {
            fIntersectionDistance = fDistanceCalc->calculateDistanceBetweenCoordinates(
                fIntersectionParticle.latitude, fIntersectionParticle.longitude, c.snapLatitude, c.snapLongitude,
                c.altitude);
            // Beyond 450 m the choice of branch is settled, and restarting at the junction would
            // no longer help.
            if (fIntersectionDistance > 450)
                fIntersectionPassed = false;
        } else {
            fIntersectionPassed = false;
        }
    }
    // Comes after the checks above, since it moves the snapped position off the road line and they
    // measure from the snap.
    performPartialMatching();

    if (c.latitude == 0 && c.longitude == 0) {
        QJMM_FAULT("QJMM, Unexpected crumb lat==lon==0");
        return fail(true);
    }
    if (fCurrent.isValid) {
        if (c.snapLatitude == 0 && c.snapLongitude == 0) {
            QJMM_FAULT("QJMM, Unexpected crumb snapLat==snapLon==0");
            return fail(true);
        }
        c.isRail = fCurrent.particle.road->isRail;
    }
    // What follows changes the caller's crumb only. The solution keeps the fix's own uncertainty
    // and the unblended values of this cycle, which the next cycle takes as its prior.
    crumb = c;
    computeSnapSolutionFromRawGPS(crumb);
    if (c.isUsable) {
        // Starts the 15 minutes in which a vehicle may resume matching at the lower speed.
        fActivityContext.lastMatchTime = crumb.time;
        if (fHoldCourse && fCurrent.doNotSnapCourse) {
            QJPM_VERBOSE("QJMM, holdCourse engaged but not snapping course");
            crumb.snapCourse = fLastFilteredCourse;
        }
        modifyHorizontalUncertainty(crumb);
        double overridden = 0;
        // 180 degrees says that the course is not known at all.
        crumb.courseUncertainty = shouldOverrideCourseUnc(overridden) ? 180.0 : fLastFilteredCourseUncertainty;
    } else {
        // Without a usable match the course still goes out filtered, together with the uncertainty
        // that belongs to it.
        crumb.snapCourse = fLastFilteredCourse;
        crumb.courseUncertainty = fLastFilteredCourseUncertainty;
        ++fNoMatch;
    }
    QJMM_DEBUG("QJMM,aPosteriori,%{private}s", crumb.toString().c_str());
    return true;
}

// ---- GNSS assistance ----

bool QJParticleMapMatcher::runDirectionOfTravelHelper(double latitude, double longitude, double course,
                                                      double& maxCourseDiff) {
    // Tests whether a point on the road continues the straight line through the current snap:
    // course within 8 degrees, at most 5 m to the side and 45 m along. The largest course
    // difference seen so far is kept for the caller, which turns it into the record's uncertainty.
    const QJMapCrumb& c = fCurrent.crumb;
    const double d = courseDifference(c.fullSnapCourse - course);
    if (d > 8) {
        QJPM_VERBOSE("QJMM, no DOT, course is not aligned");
        return false;
    }
    maxCourseDiff = std::max(maxCourseDiff, d);
    double across = 0, along = 0;
    fDistanceCalc->calcDeltaInCourseFrame(across, along, c.fullSnapLatitude, c.fullSnapLongitude, c.altitude,
                                          c.fullSnapCourse, latitude, longitude);
    if (std::fabs(across) > 5 || std::fabs(along) > 45) {
        QJPM_VERBOSE("QJMM, across track too large, not suitable DOT assistance");
        return false;
    }
    return true;
}

bool QJParticleMapMatcher::assessParallelRoadsWithinDist(const double& distance, const double& courseThreshold,
                                                         bool& parallelFound) {
    // Set to true first, so that a caller who ignores a failure sees the cautious answer. False
    // from the method means the query gave nothing to judge by, including a result of railways
    // alone.
    parallelFound = true;
    QJMapGeometry::DistanceQueryResultList results;
    if (!fGeometry->roadsWithinDistance(results, fCurrent.crumb, distance, true)) {
        QJPM_VERBOSE("QJMM, roadsWithinDistance returned false");
        ++fNoData;
        return false;
    }
    if (results.empty()) {
        QJPM_VERBOSE("#Warning QJMM, Unexpected roadsWithinDistance returned empty list");
        return false;
    }
    const QJMapRoadPtr& mine = fCurrent.particle.road;
    bool seen = false;
    for (const auto& result : results) {
        if (!result.road) {
            QJMM_FAULT("QJMM, Unexpected NULL road");
            return false;
        }
        if (result.road->isRail)
            continue;
        seen = true;
        // Pieces of the same road, by identifier or by name, run parallel by nature and do not
        // count.
        if (mine && (result.road->roadId == mine->roadId || result.road->name == mine->name))
            continue;
        if (courseDifference(double(result.course) - fCurrent.crumb.fullSnapCourse) < courseThreshold)
            return true;
    }
    if (seen) {
        parallelFound = false;
        return true;
    }
    QJPM_VERBOSE("#Warning QJMM, Unexpected roadsWithinDistance returned only railways");
    return false;
}

bool QJParticleMapMatcher::getDirectionOfTravelAssistance(QJGpsAssistant_Type::DirectionOfTravelAssistance& record) {
    QJMapGeometryPtr geometry = fGeometry;
    record = {};
    const QJMapCrumb& c = fCurrent.crumb;
    const double speed = c.speed;
    // The last record was dated one second after its fix, so taking that second off gives the fix
    // it was made from. A second request within 0.9 s of that fix is refused.
    if (fLastDot.matcherLeading > 0 && std::fabs(c.time - (fLastDot.matcherLeading - 1)) < 0.9) {
        QJPM_VERBOSE("QJMM, no DOT,feedback interval check");
        return false;
    }
    if (c.functionalRoadClass == 0 && QJPlatformInfo::isKnownWatchHardware()) {
        QJPM_VERBOSE("QJMM, no DOT,frc,0");
        return false;
    }
    // Takes two clear, usable matches in a row, at most 1.5 s apart; a single good fix does not
    // show that the vehicle is settled on the road.
    if (!(fPrior.crumb.isUsable && c.isUsable && !fPrior.crumb.isAmbiguous && !c.isAmbiguous && fCurrent.isValid) ||
        c.time - fPrior.crumb.time > 1.5)
        return false;
    if (fIntersectionPassed && fIntersectionDistance < 36) {
        QJPM_VERBOSE("QJMM, no DOT, too close to prior intersection");
        return false;
    }
    // If extractSolution or the partial matching put the fix's course in place of the road's, the
    // road's direction is in doubt and not worth sending.
    if (courseDifference(c.snapCourse - c.fullSnapCourse) > 1) {
        QJPM_VERBOSE("QJMM, no DOT, course not aligned to full snap");
        return false;
    }
    double maxCourseDiff = -1;
    // First point of the straightness test: the road must already have run straight between the
    // prior snap and this one.
    if (!runDirectionOfTravelHelper(fPrior.crumb.fullSnapLatitude, fPrior.crumb.fullSnapLongitude,
                                    fPrior.crumb.fullSnapCourse, maxCourseDiff))
        return false;
    if (!(c.isTunnel && c.gnssContinuity == 1)) {
        // A road of another name within 40 m and 45 degrees of the same direction could be the one
        // really driven.
        bool parallel = true;
        if (!assessParallelRoadsWithinDist(40, 45, parallel)) {
            QJPM_VERBOSE("QJMM, no DOT, assessParallelRoadsWithinDist returned false, unexpected");
            return false;
        }
        if (parallel) {
            QJPM_VERBOSE("QJMM, no DOT, too close to a road with similar course");
            return false;
        }
    }
    const double distToMulti = distanceToNextMultiOutboundIntersection(70);
    double available = 70;
    if (distToMulti >= 0) {
        // The record describes the position one second ahead, so the speed is taken off as metres:
        // with a junction at 40 m and 15 m/s, 25 m remain, above the 18 m needed. The usable
        // stretch is then 39 m.
        if (distToMulti - speed < 18) {
            QJPM_VERBOSE("QJMM, no DOT, too close to next intersection");
            return false;
        }
        available = distToMulti - 1;
        if (speed < 5 && fUseSpeedCheckForDOT) {
            QJPM_VERBOSE("QJMM, no DOT, too slow when nearing intersection");
            return false;
        }
    } else if (speed < 5) {
        // A slow vehicle with no branching junction ahead may still face a bend. The road's
        // direction at the look-ahead distance is compared with the present course.
        Particle ahead = fCurrent.particle;
        if (geometry->moveOnRoad(ahead, fMaxDistanceForTIntersectionForDOT, fRoadPath) &&
            courseDifference(double(ahead.course) - c.course) > 8) {
            QJPM_VERBOSE("QJMM, no DOT, too close large road direction change");
            return false;
        }
    }
    // Each probe starts from the current particle again, not from the last probe, and has to pass
    // the straightness test, so the whole segment described by the record is straight.
    auto moved = [&](double distance, Particle& out) {
        out = fCurrent.particle;
        if (!geometry->moveOnRoad(out, distance, fRoadPath)) {
            QJPM_VERBOSE("QJMM, moveOnRoad returned false, DOT particle assistance");
            return false;
        }
        return runDirectionOfTravelHelper(out.latitude, out.longitude, double(out.course), maxCourseDiff);
    };
    Particle behind;
    if (!moved(-15, behind))
        return false;
    if (!computeSnapCoordinatesFromRawGPSCoordinates("Start", behind.latitude, behind.longitude,
                                                     record.segmentStartLatitude, record.segmentStartLongitude)) {
        QJPM_VERBOSE("QJMM, no DOT, computeSnapCoordinatesFromRawGPSCoordinates lookBehind returned false");
        return false;
    }
    // The straight distance can fall short of the 15 m travelled along the road, and the record's
    // length must not claim more than there is.
    const double lookBehind = std::min(
        15.0, fDistanceCalc->calculateDistanceBetweenCoordinates(fCurrent.particle.latitude, fCurrent.particle.longitude,
                                                                 behind.latitude, behind.longitude, c.altitude));
    // Repeats the distance test with the stretch shortened by 1 m before a junction. Without a
    // junction the stretch is 70 m.
    if (available - speed < 18) {
        QJPM_VERBOSE("QJMM, no DOT, predicted point is too close to intersection");
        return false;
    }
    Particle ahead;
    // One second at the current speed, in metres: the point at which the vehicle will be when the
    // record is valid.
    if (!moved(speed, ahead))
        return false;
    const QJMapRoadPtr& road = fCurrent.particle.road;
    double width = roadWidth(road->roadClass, road->isOneWay);
    double latitude = ahead.latitude, longitude = ahead.longitude;
    // On a two-way road with a known driving side the vehicle keeps to its half. With a full width
    // of 8 m the record gets a width of 4 m and a centre moved 2 m from the middle line. If the
    // shift fails, the full width and the middle line are used together.
    if (!road->isOneWay && fDrivingSide != 0) {
        const double full = width;
        width /= 2;
        const double sideways = fDrivingSide == 1 ? -full / 4 : full / 4;
        if (!fDistanceCalc->projectPoint(latitude, longitude, ahead.latitude, ahead.longitude, c.altitude,
                                         double(ahead.course), sideways)) {
            QJMM_FAULT("QJMM, Unexpected calculateNewPosUsingAcrossTrack fail");
            width = full;
            latitude = ahead.latitude;
            longitude = ahead.longitude;
        }
    }
    const double stopDistance = std::max(width, 15.0);
    if (available <= stopDistance + 1) {
        QJPM_VERBOSE("QJMM, no DOT, current particle within the stopDistanceFromIntersection");
        return false;
    }
    Particle further;
    // The segment must end at least the stop distance before the junction. At 10 m/s with 70 m
    // free and a stop distance of 15 m, the smaller of 37.5 and 55 applies; with 15 m behind, the
    // length is 52.5 m.
    const double lookAhead = std::min((speed + 15) * 1.5, available - stopDistance);
    if (!moved(lookAhead, further))
        return false;
    record.segmentLength = lookBehind + lookAhead;
    // At least 3 degrees even if all probed points agreed exactly, since the map's direction is
    // not perfect either.
    record.azimuthUncertainty = std::max(maxCourseDiff, 3.0);
    if (!computeSnapCoordinatesFromRawGPSCoordinates("Predicted", latitude, longitude, record.latitude,
                                                     record.longitude)) {
        QJPM_VERBOSE("QJMM, no DOT, computeSnapCoordinatesFromRawGPSCoordinates predicted returned false");
        return false;
    }
    record.width = width;
    record.azimuth = double(ahead.course);
    // All three clocks get the same second added, because the position sent is the predicted one
    // and not that of the fix.
    record.matcherLeading = c.time + 1;
    record.machTime = c.machTime + 1;
    record.machContinuousTime = c.continuousTime + 1;
    record.isTunnel = road->isTunnel;
    record.isOneWay = road->isOneWay;
    record.isRailWay = road->isRail;
    record.isBridge = road->isBridge;
    record.isFreeway = road->roadClass == 0;
    QJPM_VERBOSE("QJMM, DOT,%.1lf,lat,%{private}.7lf,lon,%{private}.7lf,course,%.1lf,courseUnc,%.1lf,rw,%.1lf,"
                 "startLat,%{private}.7lf,startLon,%{private}.7lf,length,%.1lf,speed,%.3lf,isOneWay,%d,isRailWay,%d,"
                 "isTunnel,%d,isBridge,%d,distFromIntersection,%.1lf,isFreeway,%d,machContinuousTime,%.3lf,"
                 "lookBehindDistance,%.2lf",
                 c.time, record.latitude, record.longitude, record.azimuth, record.azimuthUncertainty, record.width,
                 record.segmentStartLatitude, record.segmentStartLongitude, record.segmentLength, speed,
                 int(record.isOneWay), int(record.isRailWay), int(record.isTunnel), int(record.isBridge), stopDistance,
                 int(record.isFreeway), record.machContinuousTime, lookBehind);
    // Opens the way for getPosAssistanceForGps until the next match call clears the flag.
    fDotIssued = true;
    fLastDot = record;
    return true;
}

bool QJParticleMapMatcher::getPosAssistanceForGps(QJGpsAssistant_Type::MapMatchedPositionAssistance& record) {
    const QJMapCrumb& c = fCurrent.crumb;
    // Builds on the direction record of the same cycle, so that one must have been asked for and
    // granted first. Fast driving and the top road classes are left out.
    if (!fDotIssued || !(c.speed < 22.222) || c.functionalRoadClass <= 1)
        return false;
    // The less certain the fix, the wider the search for another road it might be on: 50 m up to
    // an uncertainty of 10 m, 75 m below 50, 90 m from there on.
    const double distance = c.horizontalUncertainty <= 10 ? 50 : c.horizontalUncertainty < 50 ? 75 : 90;
    bool parallel = true;
    if (!assessParallelRoadsWithinDist(distance, 10, parallel) || parallel)
        return false;
    // Receivers date the position by the continuous clock: the direction record's instant on that clock,
    // not the fix's own time stamp, which they would take for one.
    record.machContinuousTime = fLastDot.machContinuousTime;
    record.latitude = fLastDot.latitude;
    record.longitude = fLastDot.longitude;
    // A long, narrow ellipse along the road: where the vehicle is across the road is well known,
    // along it much less.
    record.semiMajorAxis = 100;
    record.semiMinorAxis = fLastDot.width;
    record.azimuth = fLastDot.azimuth;
    QJPM_VERBOSE("QJMM, MMPA,%.1lf,lat,%{private}.7lf,lon,%{private}.7lf,a,%.2lf,b,%.2lf,az,%.3lf,course,%.3lf",
                 c.time, record.latitude, record.longitude, record.semiMajorAxis, record.semiMinorAxis, record.azimuth,
                 c.fullSnapCourse);
    return true;
}

bool QJParticleMapMatcher::getTunnelBridgeAssistance(QJGpsAssistant_Type::TunnelBridgeAssistance& record) {
    // The request arrives in the record that also takes the answer, so its values are read out
    // before anything is written.
    const double requestTime = record.values[0], fixTime = record.values[1];
    const double latitude = record.values[2], longitude = record.values[3], radius = record.values[4];
    if (requestTime < 0 || fixTime < 0) {
        QJPM_VERBOSE("QJMM, TBA, Invalid time");
        return false;
    }
    const QJMapCrumb& c = fCurrent.crumb;
    // A recent, clear match on a bridge or in a tunnel answers the question without a map query.
    if (std::fabs(fixTime - c.time) <= 5 && c.isUsable && !c.isAmbiguous) {
        record.onBridge = c.isBridge;
        record.inTunnel = c.isTunnel;
        if (c.isBridge || c.isTunnel) {
            record.closeToBridge = c.isBridge;
            record.closeToTunnel = c.isTunnel;
            return true;
        }
    }
    if (QJCommonIsZeroCoordinate(latitude, longitude)) {
        QJPM_VERBOSE("QJMM, TBA, NULL Island");
        return false;
    }
    // A wider circle stays valid for longer, so the pause between queries grows with the radius:
    // with 300 m the next one is made after 50 s.
    if (fLastTbaQueryTime > 0 && std::fabs(requestTime - fLastTbaQueryTime) < radius / 6)
        return false;
    fLastTbaQueryTime = requestTime;
    // This query is answered from the tiles at hand. The next matched fix sets the permission
    // anew.
    fGeometry->setAllowNetworkTileLoad(false);
    QJMapCrumb at = c;
    at.latitude = latitude;
    at.longitude = longitude;
    QJMapGeometry::DistanceQueryResultList results;
    if (!fGeometry->roadsWithinDistance(results, at, radius, true)) {
        QJMM_DEFAULT("QJMM, TBA,roadsWithinDistance returns query failed,lat,%{private}.8lf,lon,%{private}.8lf,"
                     "searchRadius,%{public}.1lf",
                     latitude, longitude, radius);
        return false;
    }
    for (const auto& result : results) {
        if (!result.road)
            continue;
        record.closeToTunnel = record.closeToTunnel || result.road->isTunnel;
        record.closeToBridge = record.closeToBridge || result.road->isBridge;
    }
    if (!record.closeToTunnel && !record.closeToBridge)
        return false;
    QJPM_VERBOSE("QJMM, TBA,lat,%{private}.8lf,lon,%{private}.8lf,unc,%{public}.8lf,searchRadius,%{public}.1lf,"
                 "isCloseToTunnel,%{public}d,isCloseToBridge,%{public}d,isTunnel,%{public}d,isBridge,%{public}d",
                 c.latitude, c.longitude, c.horizontalUncertainty, radius, int(record.closeToTunnel),
                 int(record.closeToBridge), int(record.inTunnel), int(record.onBridge));
    return true;
}

// ---- propagation through tunnels ----

bool QJParticleMapMatcher::propagate(QJDaemonLocation& fix) {
    return fPropagator.propagateSolution(fix, fGeometry, fVerbose);
}

void QJParticleMapMatcher::stopPropagation() {
    fPropagator.reset();
}

bool QJParticleMapMatcher::getTunnelEndPointAssistance(double time,
                                                       QJGpsAssistant_Type::TunnelEndPositionAssistance& record) {
    return fPropagator.findTunnelEndPoint(time, record, fGeometry, fVerbose);
}

void QJParticleMapMatcher::SolutionPropagator::reset() {
    fIsSnapUsable = false;
    // -1 stands for unknown in the speed, the limit and the times alike; the checks ask for values
    // above or at 0.
    fSpeed = fSpeedLimit = -1;
    fHorizontalUncertainty = fVerticalUncertainty = fAltitude = 0;
    fSpeedTime = fParticleTime = -1;
    fParticle = Particle{};
    fLastAssistanceTime = -1;
}

void QJParticleMapMatcher::SolutionPropagator::update(const Particle& particle, bool usable, double time,
                                                      double horizontalUncertainty, double altitude,
                                                      double verticalUncertainty) {
    // Called after each judged match, usable or not. An unusable one is stored as such, so
    // propagation does not go on from an older, better particle.
    fParticleTime = time;
    fParticle = particle;
    fHorizontalUncertainty = horizontalUncertainty;
    fVerticalUncertainty = verticalUncertainty;
    fAltitude = altitude;
    fIsSnapUsable = usable;
    // Roads without a stated limit get -1, so that a missing value is not taken for a limit of 0.
    if (particle.road)
        fSpeedLimit = particle.road->speedLimit > 0 ? particle.road->speedLimit : -1;
}

bool QJParticleMapMatcher::SolutionPropagator::propagateSolution(QJDaemonLocation& fix,
                                                                 const QJMapGeometryPtr& geometry, bool verbose) {
    if (fix.speed >= 0) {
        fSpeed = fix.speed;
        fSpeedTime = fix.timestamp;
    }
    const bool accessory = fix.type == kQJLocationTypeAccessory;
    const bool hasRoad = fParticle.road != nullptr;
    const bool isTunnel = hasRoad && fParticle.road->isTunnel;
    // An accessory fix, or a road with no known limit, needs a speed at most 15 s old. Otherwise
    // the limit itself can serve as speed and none has to be known.
    const bool speedUsable = (accessory || !(fSpeedLimit > 0))
                                 ? fSpeedTime > 0 && fix.timestamp - fSpeedTime <= 15 && fSpeed >= 0
                                 : true;
    // The particle may be at most 5 s old. A successful propagation renews its time, so a long
    // tunnel can be crossed in many short steps even though the last real match is far back.
    if (!fIsSnapUsable || !hasRoad || !(fParticleTime > 0) || fix.timestamp - fParticleTime > 5 || !isTunnel ||
        !speedUsable) {
        if (verbose)
            QJMM_DEBUG("QJMM,%.2lf,NotPropagating,isTunnel,%d,isSnapUsable,%d,particleTime,%.2lf,particleTimeOut,%.1lf,"
                       "speed,%.2lf,speedTime,%.2lf,speedTimeOut,%.1lf,speedLimit,%.1lf",
                       fix.timestamp, int(isTunnel), int(fIsSnapUsable), fParticleTime, 5.0, fSpeed, fSpeedTime, 15.0,
                       fSpeedLimit);
        return false;
    }
    if (PVLocationShifter().needsShifting(fParticle.latitude, fParticle.longitude) &&
        fix.referenceFrame != 2) {
        if (verbose)
            QJMM_DEBUG("QJMM,%.2lf,NotPropagating, shifting is required but accessory is outputting  unshifted "
                       "coordinates",
                       fix.timestamp);
        return false;
    }
    const double dt = fix.timestamp - fParticleTime;
    if (dt < 0) {
        if (verbose)
            QJMM_DEBUG("QJMM,%.2lf,NotPropagating,time lower than particleTime, %.2lf", fix.timestamp, fParticleTime);
        return false;
    }
    // Inside a tunnel a phone's own speed tends to lag, so the limit serves as a lower bound: at
    // 20 m/s with a limit of 25, one second moves 25 m. An accessory's speed is used as it is.
    const double speed = !accessory && fSpeedLimit > 0 ? std::max(fSpeed, fSpeedLimit) : fSpeed;
    double distance = dt * speed;
    if (distance > kMaximumDistance) {
        if (verbose)
            QJMM_DEBUG("QJMM,%.2lf,limit distance to propagate,orig,%.1lf,new,%.1lf", fix.timestamp, distance,
                       kMaximumDistance);
        distance = kMaximumDistance;
    }
    QJMapCrumb scratch;
    IntersectionList leaving;
    double toJunction = -1;
    if (!geometry->roadsAtIntersection(scratch, &leaving, nullptr, true, fParticle.road, fParticle.forward,
                                       fParticle.projection, distance, toJunction)) {
        if (verbose)
            QJMM_DEBUG("QJMM,NotPropagating,roadsAtIntersection returned false");
        return false;
    }
    // A two-way road leaves its own junction as its U-turn (the map-access geometry lists it so); as in
    // the junction search, that is no second way on.
    leaving.remove_if([&](const auto& entry) { return isUTurn(entry, fParticle.road, fParticle.forward); });
    // Where the tunnel branches within the distance, the branch taken cannot be known, and a guess
    // would carry the position off into the wrong one.
    if (leaving.size() >= 2) {
        if (verbose)
            QJMM_DEBUG("QJMM,NotPropagating,multi-outbound,%lu,intersection within the distance,%.2lf, needed to be "
                       "travelled returned",
                       (unsigned long)leaving.size(), distance);
        return false;
    }
    // The move is made on a copy. A refusal further down leaves the stored particle as it was, and
    // the next fix is propagated from the same place.
    Particle moved = fParticle;
    QJMapGeometry::RoadInfoList path;
    if (!geometry->moveOnRoad(moved, distance, path)) {
        if (verbose)
            QJMM_DEBUG("QJMM,NotPropagating,moveOnRoad returned false");
        return false;
    }
    if (!moved.road) {
        QJMM_FAULT("QJMM,NotPropagating,NULL road");
        return false;
    }
    if (!moved.road->isTunnel) {
        if (verbose)
            QJMM_DEBUG("QJMM,NotPropagating,solution moved away from tunnel");
        return false;
    }
    // At the tunnel's end a road open both ways is offered again in the other direction; a car going
    // on does not turn back in the tunnel, so the propagation ends there as at the exit.
    if (isReverseOf(*moved.road, *fParticle.road)) {
        if (verbose)
            QJMM_DEBUG("QJMM,NotPropagating,solution turned back in tunnel");
        return false;
    }
    if (verbose)
        QJMM_DEBUG("QJMM,%.2lf,Propagating,lat,%{private}.8lf,lon,%{private}.8lf,course,%.8lf,speed,%.1lf,speedLimit,"
                   "%.1lf",
                   fix.timestamp, moved.latitude, moved.longitude, double(moved.course), fSpeed, fSpeedLimit);
    // From here on the propagation is settled and the fix is rewritten in place with the position
    // on the road.
    fix.coordinate.latitude = moved.latitude;
    fix.coordinate.longitude = moved.longitude;
    fix.course = double(moved.course);
    fix.courseAccuracy = 3.0;
    fix.speedAccuracy = 0.2;
    // The speed used may have been the road's limit, which must not go out as a measurement. An
    // accessory's own speed stays.
    if (!accessory)
        fix.speed = fix.speedAccuracy = -1;
    fix.altitude = 0;
    fix.verticalAccuracy = -1;
    // Altitude is carried over while its uncertainty is known, growing by 0.15 m per second up to
    // 200 m. Otherwise it is marked invalid with -1.
    if (fVerticalUncertainty > 0) {
        fix.altitude = fAltitude;
        fix.verticalAccuracy = std::min(fVerticalUncertainty + 0.15 * dt, 200.0);
    }
    fix.horizontalAccuracy = 10.0;
    // GPS fixes lose accuracy by half a metre per second, within 10 to 149 m: 12 m becomes 13 m
    // after two seconds. Other kinds get a fixed 10 m.
    if (fix.type == kQJLocationTypeGPS || fix.type == kQJLocationTypeGPSCoarse)
        fix.horizontalAccuracy = std::clamp(fHorizontalUncertainty + 0.5 * dt, 10.0, 149.0);
    // The result becomes the start of the next step. The uncertainties are stored as just widened,
    // so their growth adds up through the tunnel, and the speed's age is counted from this fix
    // again.
    fSpeedTime = fParticleTime = fix.timestamp;
    fParticle = moved;
    fIsSnapUsable = true;
    fHorizontalUncertainty = fix.horizontalAccuracy;
    fVerticalUncertainty = fix.verticalAccuracy;
    fAltitude = fix.altitude;
    fSpeedLimit = moved.road->speedLimit > 0 ? moved.road->speedLimit : -1;
    return true;
}

bool QJParticleMapMatcher::SolutionPropagator::findTunnelEndPoint(double time,
                                                                  QJGpsAssistant_Type::TunnelEndPositionAssistance& record,
                                                                  const QJMapGeometryPtr& geometry, bool verbose) {
    constexpr int kMaximumRounds = 200;
    // values[0] doubles as the sign of success: the request time when the record is valid, -1 when
    // it is not. It is set back on each path that gives no end point.
    record.values[0] = -1;
    const bool isTunnel = fParticle.road && fParticle.road->isTunnel;
    if (!fIsSnapUsable || !isTunnel || (fLastAssistanceTime > 0 && std::fabs(time - fLastAssistanceTime) <= 0.9)) {
        if (verbose)
            QJMM_DEBUG("QJMM,no TEPA,isTunnel,%d,isSnapUsable,%d,lastAssistanceTime,%.1lf",
                       fParticle.road ? int(isTunnel) : -1, int(fIsSnapUsable), fLastAssistanceTime);
        return false;
    }
    QJMapRoadPtr road = fParticle.road;
    double p = fParticle.projection;
    double ahead = 0;
    int roundsOut = 0;
    // Walks from road to road to the tunnel's exit, adding up the lengths. At a quarter of a 400 m
    // road, followed by a tunnel road of 200 m, the way ahead is 300 + 200 = 500 m. The end of the
    // road in hand is noted in each round, so the last one noted is the exit.
    for (;; ++roundsOut) {
        if (roundsOut == kMaximumRounds) {
            if (verbose)
                QJMM_DEBUG("QJMM,TEPA,outgoing reached max iterations,%d", roundsOut);
            record.values[0] = -1;
            return false;
        }
        record.values[0] = time;
        record.values[1] = road->endCoordinate[0];
        record.values[2] = road->endCoordinate[1];
        // Asks 1 m further than the road's end so that the junction there falls within the
        // distance.
        const double remaining = (1 - p) * road->length;
        QJMapCrumb scratch;
        IntersectionList leaving;
        double toJunction = -1;
        const bool ok = geometry->roadsAtIntersection(scratch, &leaving, nullptr, true, road, true, p,
                                                      remaining + 1, toJunction);
        ahead += remaining;
        // A query that fails ends the walk with the end of this road taken as the exit.
        if (!ok)
            break;
        // The walk goes in point order; the road itself turned around is no way on (as in the junction
        // search).
        leaving.remove_if([&](const auto& entry) { return isUTurn(entry, road, true); });
        if (leaving.size() == 1 && toJunction >= 0 && leaving.front().road) {
            // The one way on is in the open, so the end just noted is the tunnel's.
            if (!leaving.front().road->isTunnel)
                break;
            road = leaving.front().road;
            p = 0;
            continue;
        }
        if (verbose)
            QJMM_DEBUG("QJMM,no TEPA,multi-outbound,%d", int(leaving.size()));
        // No way on, or more than one: the exit is not known for certain and no position is given.
        record.values[0] = -1;
        break;
    }
    double tunnelLength = ahead;
    int roundsIn = 0;
    // The tunnel's full length matters only when the exit is still 350 m or more away. It is then
    // found by walking back from the particle to the entrance in the same manner.
    if (record.values[0] > 0 && ahead >= 350) {
        road = fParticle.road;
        p = fParticle.projection;
        for (; roundsIn < kMaximumRounds; ++roundsIn) {
            const double behind = p * road->length;
            QJMapCrumb scratch;
            IntersectionList arriving;
            double toJunction = -1;
            const bool ok = geometry->roadsAtIntersection(scratch, nullptr, &arriving, false, road, true, p,
                                                          behind + 1, toJunction);
            tunnelLength += behind;
            if (!ok)
                break;
            // Nor is the road itself among the arriving ones: listed as arriving against its points when
            // two-way, and appended by the map-access geometry always.
            arriving.remove_if([&](const auto& entry) { return isUTurn(entry, road, true); });
            if (arriving.size() == 1 && toJunction >= 0 && arriving.front().road) {
                if (!arriving.front().road->isTunnel)
                    break;
                road = arriving.front().road;
                // On the road before, the walk starts at its end, so that its full length is
                // added.
                p = 1;
                continue;
            }
            if (verbose)
                QJMM_DEBUG("QJMM,no TEPA,multi-inbound,%d", int(arriving.size()));
            // A branching on the way in ends the count but does not spoil the exit found; the
            // length merely starts at that junction.
            break;
        }
        if (roundsIn == kMaximumRounds && verbose)
            QJMM_DEBUG("QJMM,TEPA,incoming reached max iterations,%d", roundsIn);
    }
    const bool valid = record.values[0] > 0;
    record.values[0] = -1;
    // Share of the tunnel already behind the vehicle, in percent; -1 when the length is 0.
    const double travelled = tunnelLength > 0 ? (tunnelLength - ahead) / tunnelLength * 100 : -1;
    // The exit is announced once it is under 350 m away or 60 percent of the tunnel is done. With
    // 400 m to go, a tunnel of 1000 m is at 60 percent and qualifies, while one of 800 m is at 50
    // and has to wait.
    if (valid && (travelled >= 60 || ahead < 350 || tunnelLength < 350 || travelled < 0)) {
        record.values[0] = time;
        // Noted only when a record goes out, so a request turned down here does not delay the next
        // one.
        fLastAssistanceTime = time;
        record.values[3] = 25.0;
        record.values[4] = 0;
        // Without a known vertical uncertainty the altitude is 0 and this -1 marks it as invalid.
        record.values[5] = -1;
        if (fVerticalUncertainty > 0) {
            record.values[4] = fAltitude;
            record.values[5] = fVerticalUncertainty;
        }
    }
    if (verbose)
        QJMM_DEBUG("QJMM,%.1lf,TEPA,%d,lat,%{private}.7lf,lon,%{private}.7lf,alt,%.1lf,vUnc,%.1lf,tunnelLength,%.1lf,"
                   "distFromCurrentParticle,%.1lf,travelledPercentage,%.1lf,iterCountOut,%d,iterCountIn,%d",
                   time, int(record.values[0] > 0), record.values[1], record.values[2], record.values[4],
                   record.values[5], tunnelLength, ahead, travelled, roundsOut, roundsIn);
    return record.values[0] > 0;
}
