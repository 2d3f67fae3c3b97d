// The particle matcher's first stages: the random draws, the junction search, prediction with its noise
// model and particle kinds, resampling, and the candidates with their junction analysis.
#include "Daemon/Positioning/MapMatching/QJParticleMapMatcher.h"

#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/MapMatching/QJGeoAccessMapGeometry.h"
#include "Daemon/Positioning/MapMatching/QJGeoMapFeatureAccessGeometry.h"
#include "Daemon/Positioning/MapMatching/Tests/QJFakeMapGeometry.h"
#include "Platform/MapData/PVMapData.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_particle_map_matcher_tests {

namespace {

using Matcher = QJParticleMapMatcher;
using List = QJMapGeometry::IntersectionQueryResultList;

// The origin of the made-up geometry: roads and fixes are placed in metres north or east of this
// point.
constexpr double kLat = 46.6, kLon = 6.7;

// A straight road due north along the origin's meridian, with its ends given in metres north of
// the origin. Roads join when these numbers meet: road(1) ends at 100, where road(2, 100, 200)
// begins. The length comes from the same two numbers and not from the coordinates, so it is exact.
QJMapRoadPtr road(int64_t id, double startNorth = 0, double endNorth = 100) {
    QJDistanceCalc calc;
    auto r = std::make_shared<QJMapRoad>();
    r->roadId = id;
    r->roadClass = 3;
    double alt = 0;
    calc.offsetToCoordinate(r->startCoordinate[0], r->startCoordinate[1], alt, kLat, kLon, 0, startNorth, 0, 0);
    calc.offsetToCoordinate(r->endCoordinate[0], r->endCoordinate[1], alt, kLat, kLon, 0, endNorth, 0, 0);
    r->length = endNorth - startNorth;
    return r;
}

// Interpolates the latitude but takes the start's longitude as it is, which is right only for a
// road running north and south. On road(1) a projection of 0.5 lies 50 m north of the origin.
Matcher::Particle particleOn(const QJMapRoadPtr& r, double projection = 0.5) {
    Matcher::Particle p;
    p.road = r;
    p.projection = projection;
    p.latitude = r->startCoordinate[0] + projection * (r->endCoordinate[0] - r->startCoordinate[0]);
    p.longitude = r->startCoordinate[1];
    return p;
}

// Runs single stages of the matcher against a fake geometry whose answers each test sets. Because
// the stages are called directly and not through match(), a test must first fill in what they
// read: the prior and current solutions, the covariance, the particles and the candidates.
struct Particles : ::testing::Test {
    // Must stay declared before `matcher`, whose initialiser uses it: members are initialised in
    // the order of their declaration.
    std::shared_ptr<QJFakeMapGeometry> geometry = std::make_shared<QJFakeMapGeometry>();
    Matcher matcher{geometry, "particle"};

    // A fix on road 1's line, dT after a prior one, with n particles kept on road 1.
    void prepare(double dT, double speed, bool isStatic, int n) {
        auto r = road(1);
        matcher.prior().crumb.time = 100;
        matcher.prior().crumb.speed = speed;
        matcher.prior().crumb.horizontalUncertainty = 0; // no position check
        QJMapCrumb& c = matcher.current().crumb;
        c.time = 100 + dT;
        // About 44 m north of the origin, so some 6 m short of the particles, which particleOn
        // puts at 50 m.
        c.latitude = kLat + 0.0004;
        c.longitude = kLon;
        c.horizontalUncertainty = 10;
        c.speed = speed;
        c.isStatic = isStatic;
        c.course = -1;
        // The stages read this field and do not derive it from the two times here, so both are set
        // and have to agree.
        matcher.current().dT = dT;
        matcher.setUpCovariance(c);
        // Replaces the particles of an earlier call, so a test can prepare several times with one
        // matcher.
        matcher.particles().assign(size_t(n), particleOn(r));
        geometry->moveSucceeds = true;
    }
};

// Two matchers of the same name must give the same draws, bit for bit, which makes a run
// repeatable. The bounds are wide for 20000 draws: the mean strays by about 0.007 and the mean
// square by about 0.01, against the allowed 0.03 and 0.05.
TEST_F(Particles, DrawsAreRepeatablePerMatcherAndGaussian) {
    Matcher other(geometry, "particle");
    double sum = 0, squares = 0;
    constexpr int kDraws = 20000;
    for (int i = 0; i < kDraws; ++i) {
        const float g = matcher.gaussianRandom();
        ASSERT_EQ(g, other.gaussianRandom()) << i;
        sum += g;
        squares += double(g) * g;
    }
    EXPECT_NEAR(sum / kDraws, 0, 0.03);
    EXPECT_NEAR(squares / kDraws, 1, 0.05);
    for (int i = 0; i < 1000; ++i) {
        const long u = matcher.uniformRandom();
        ASSERT_GE(u, 0);
        // The bounds are inclusive: the largest draw allowed is 2^31 - 1.
        ASSERT_LE(u, 2147483647L);
    }
}

// The road turned back on itself is not counted as a way on. A dead end therefore gives a
// successful search with a count of 0, and three roads at a junction give a count of 2.
TEST_F(Particles, JunctionSearchThroughADeadEndAndAThreeWayJunction) {
    auto mine = road(1), two = road(2, 100, 200), three = road(3, 100, 150);
    struct Case {
        const char* what;
        List leaving; // at the junction 30 m ahead
        bool found;
        int count;
        size_t outbound;
    } cases[] = {
        {"dead end: only the U-turn", {{mine, false, 1, false}}, true, 0, 0},
        {"three-way junction", {{mine, false, 1, false}, {two, true, 0, false}, {three, true, 0, false}}, true, 2, 2},
    };
    for (const Case& c : cases) {
        geometry->atIntersection = [&](QJMapCrumb& crumb, List* out, List*, bool, const QJMapRoadPtr&, bool,
                                       double, double, double& to) {
            // The handler answers as a geometry does: it gives the distance to the junction and
            // moves the crumb's snap and projection onto it. The search takes the junction's place
            // from there, as the checks of `lat` and `at.projection` show.
            to = 30;
            crumb.snapLatitude = mine->endCoordinate[0];
            crumb.snapLongitude = mine->endCoordinate[1];
            crumb.projection = 1;
            *out = c.leaving;
            return true;
        };
        Matcher::Particle at = particleOn(mine);
        // Starts at a value no search returns, so a count that was never written would be noticed.
        int count = -1;
        List outbound, path;
        double lat = 0, lon = 0;
        EXPECT_EQ(matcher.findNextMultiOutboundIntersection(at, count, outbound, 80, path, lat, lon), c.found)
            << c.what;
        EXPECT_EQ(count, c.count) << c.what;
        EXPECT_EQ(outbound.size(), c.outbound) << c.what;
        for (const auto& entry : outbound)
            EXPECT_FALSE(entry.road == mine && !entry.forward) << c.what << ": the U-turn is dropped";
        if (c.count >= 2) {
            EXPECT_EQ(lat, mine->endCoordinate[0]);
            EXPECT_EQ(at.projection, 1);
        }
    }
    // No junction within the distance; a failed query fails the search.
    geometry->atIntersection = [](QJMapCrumb&, List*, List*, bool, const QJMapRoadPtr&, bool, double, double,
                                  double& to) {
        // A distance of -1 with a true result means that the query worked and nothing lies ahead.
        // That is a successful search with a count of 0, unlike a query that itself returns false.
        to = -1;
        return true;
    };
    Matcher::Particle at = particleOn(mine);
    int count = -1;
    List outbound, path;
    double lat = 1, lon = 1;
    EXPECT_TRUE(matcher.findNextMultiOutboundIntersection(at, count, outbound, 80, path, lat, lon));
    EXPECT_EQ(count, 0);
    // With no handler set the fake's query fails, which is the case the search must report as
    // false.
    geometry->atIntersection = nullptr;
    EXPECT_FALSE(matcher.findNextMultiOutboundIntersection(at, count, outbound, 80, path, lat, lon));
}

// A junction with one way on is passed: the search goes on along that road with what is left of the
// distance, and notes the ways of the passed junction as the path.
TEST_F(Particles, JunctionSearchPassesAJunctionWithOneWayOn) {
    auto mine = road(1), two = road(2, 100, 200), three = road(3, 200, 250), four = road(4, 200, 260);
    std::vector<double> asked;
    // This handler measures for real: from projection 0.5 of the 100 m road 1 the junction is 50 m
    // away, and from the start of road 2 its end is 100 m away. Anything beyond the distance asked
    // for is answered with -1, so the result depends on how much distance the search has left.
    geometry->atIntersection = [&](QJMapCrumb& crumb, List* out, List*, bool ahead, const QJMapRoadPtr& on,
                                   bool forward, double projection, double distance, double& to) {
        EXPECT_TRUE(ahead);
        EXPECT_TRUE(forward);
        asked.push_back(distance);
        to = (1 - projection) * on->length;
        if (to > distance) {
            to = -1;
            return true;
        }
        crumb.snapLatitude = on->endCoordinate[0];
        crumb.snapLongitude = on->endCoordinate[1];
        crumb.projection = 1;
        if (on == mine)
            *out = {{mine, false, 1, false}, {two, true, 0, false}};
        else
            *out = {{two, false, 1, false}, {three, true, 0, false}, {four, true, 0, false}};
        return true;
    };
    Matcher::Particle at = particleOn(mine);
    int count = -1;
    List outbound, path;
    double lat = 0, lon = 0;
    ASSERT_TRUE(matcher.findNextMultiOutboundIntersection(at, count, outbound, 170, path, lat, lon));
    EXPECT_EQ(count, 2);
    ASSERT_EQ(asked.size(), 2u);
    // The search starts with 170 m and spends 50 m to reach the first junction, so 120 m remain.
    // That is enough for the 100 m of road 2, and the second junction is found.
    EXPECT_NEAR(asked[1], 120, 1e-9) << "the way to the first junction is spent";
    EXPECT_EQ(at.road, two);
    EXPECT_EQ(at.projection, 1);
    EXPECT_EQ(lat, two->endCoordinate[0]);
    ASSERT_EQ(outbound.size(), 2u);
    EXPECT_EQ(outbound.front().road, three);
    EXPECT_EQ(outbound.back().road, four);
    ASSERT_EQ(path.size(), 2u) << "every way of the passed junction but the new road turned back";
    EXPECT_EQ(path.front().road, mine);
    EXPECT_FALSE(path.front().forward);
    EXPECT_EQ(path.back().road, two);
    EXPECT_TRUE(path.back().forward);
    // Too little distance left for the second junction: found, with no junction ahead.
    asked.clear();
    at = particleOn(mine);
    path.clear();
    // Now 100 - 50 = 50 m remain and the end of road 2 is 100 m on, so the second query finds
    // nothing. The particle has still been carried onto road 2.
    ASSERT_TRUE(matcher.findNextMultiOutboundIntersection(at, count, outbound, 100, path, lat, lon));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_EQ(at.road, two);
}

// Checks the distance each particle is moved against the noise formula, recomputed here from a
// second matcher's identical draws. Most particles get sigma times a draw; a few get a wider noise
// that only pushes forward, because the draw's absolute value is used.
TEST_F(Particles, NoiseOfTheStandardParticles) {
    // Made once for both rounds, because the matcher's own sequence also runs on from the first
    // round into the second. A fresh twin for the second round would be out of step.
    Matcher twin(geometry, "particle"); // draws as the matcher does
    for (double dT : {1.0, 4.0}) {
        const double speed = dT == 1 ? 2 : 10; // travel sigma 2 and about 20.4
        prepare(dT, speed, false, 18);
        geometry->moves.clear();
        ASSERT_TRUE(matcher.predictionAndUpdate()) << dT;
        const auto& s = matcher.current();
        ASSERT_EQ(geometry->moves.size(), 18u);
        for (size_t k = 0; k < 18; ++k) {
            // One draw per particle, in the order of the particles. A stage that took one draw
            // more or less would shift the expected value of every later particle.
            const double g = twin.gaussianRandom();
            double noise = s.travelSigma * g;
            // The order of the two branches matters for particle 0, which is divisible by both 11
            // and 17. With a sigma of 2, particles 0 and 11 get the factor 8 and particle 17 gets
            // 34. With a sigma of about 20.4 the first branch is off, so 0 and 17 get 34 and 11 is
            // an ordinary one.
            if (k % 11 == 0 && s.travelSigma < 8)
                noise = std::fabs(g) * 8;
            else if (k % 17 == 0)
                noise = std::fabs(g) * 34;
            EXPECT_NEAR(geometry->moves[k], s.travelDistance + noise, 1e-4) << dT << " particle " << k;
        }
        EXPECT_NEAR(s.travelDistance, speed * dT, 1e-9);
        EXPECT_GT(s.neff, 0);
        EXPECT_EQ(matcher.cumulativeWeights().size(), 18u);
        // The weights are normalised: the last cumulative one is 1 up to rounding, whatever the
        // number of particles.
        EXPECT_NEAR(matcher.cumulativeWeights().back(), 1, 1e-5);
    }
}

// Four ways a fix can stand to the prior one, and how each is counted: a long gap at rest goes on,
// a long gap in motion and a jump fail, and a move the geometry cannot make fails as missing data.
TEST_F(Particles, TimeGapsAndPositionJumps) {
    pvtest::LogCapture log;
    // 10 s static: the noise uses 4.9² and the stage goes on.
    prepare(10, 0, true, 4);
    EXPECT_TRUE(matcher.predictionAndUpdate());
    // The gap is capped before it is squared: 3 * 4.9 * 4.9 = 72.03, where the full 10 s would
    // give 300.
    EXPECT_NEAR(matcher.current().modelVariance, 3 * 24.01, 1e-9);
    // 10 s moving fails.
    prepare(10, 5, false, 4);
    const int noMatch = matcher.noMatchCount();
    EXPECT_FALSE(matcher.predictionAndUpdate());
    // A gap that is too long counts as no match. The failed move at the end of this test goes to a
    // different counter, the one for missing data.
    EXPECT_EQ(matcher.noMatchCount(), noMatch + 1);
    EXPECT_TRUE(log.contains("#Warning QJMM, unexpected,dT,10.0"));
    // 350 m in 1.5 s with a known prior accuracy.
    prepare(1.5, 10, false, 4);
    // prepare() sets this to 0, which switches the position check off; a known accuracy switches
    // it on.
    matcher.prior().crumb.horizontalUncertainty = 10;
    matcher.prior().crumb.latitude = kLat + 350 / 111200.0;
    matcher.prior().crumb.longitude = kLon;
    // prepare() puts the fix about 44 m north, toward the prior position, which would shorten the
    // jump. Back at the origin it is the full 350 m, where a speed of 10 m/s explains 15 m in 1.5
    // s.
    matcher.current().crumb.latitude = kLat;
    EXPECT_FALSE(matcher.predictionAndUpdate());
    EXPECT_TRUE(log.contains("#Warning QJMM, Position jump(m),"));
    // A failed move counts no data.
    prepare(1, 5, false, 4);
    // Has to follow prepare(), which turns successful moves on.
    geometry->moveSucceeds = false;
    const int noData = matcher.noDataCount();
    EXPECT_FALSE(matcher.predictionAndUpdate());
    EXPECT_EQ(matcher.noDataCount(), noData + 1);
}

// New particles are added kind by kind until the filter reaches its maximum: first those of the
// junction passed, then those of the junction ahead, then those near the prior solution. Whatever
// comes late gets the room that is left, which may be none.
TEST_F(Particles, AddedParticlesComeByKindAndAreBounded) {
    prepare(1, 10, false, 10);
    auto mine = road(1);
    matcher.prior().crumb.isUsable = true;
    // A usable prior solution near the road's end is in place, yet no particle is biased to it
    // below, because the two junction kinds have used up the room.
    matcher.prior().particle = particleOn(mine, 0.9);
    // A crafted junction with 40 ways on: 6 particles each would be 240.
    List many;
    for (int i = 0; i < 40; ++i)
        many.push_back({road(100 + i, 100, 200), true, 0, false});
    geometry->atIntersection = [&](QJMapCrumb& crumb, List* out, List*, bool, const QJMapRoadPtr&, bool, double,
                                   double, double& to) {
        to = 10;
        crumb.snapLatitude = mine->endCoordinate[0];
        crumb.snapLongitude = mine->endCoordinate[1];
        *out = many;
        return true;
    };
    // The passed junction has 3 ways on, and each gets 4 particles, which makes the 12 checked
    // below.
    matcher.setPassedIntersection(particleOn(mine, 1), 3);
    ASSERT_TRUE(matcher.predictionAndUpdate());
    EXPECT_EQ(matcher.lastAdded().priorJunction, 12);
    EXPECT_EQ(matcher.particles().size(), Matcher::kMaximumWeighedParticles);
    // The junction ahead is cut off at the maximum: it gets what remains after the 10 standard
    // particles and the 12 of the passed junction, and not its 240.
    EXPECT_EQ(matcher.lastAdded().forwardJunction, int(Matcher::kMaximumWeighedParticles) - 10 - 12);
    EXPECT_EQ(matcher.lastAdded().biasedToPrior, 0);
}

// A particle of the passed junction that the move turns back onto its own road is moved again from
// where it was, four times at most; after the fourth it stays the unmoved copy.
TEST_F(Particles, APriorJunctionParticleTurnedBackIsMovedAgainFourTimesAtMost) {
    // Turns back handed out in move order; the moves one standard and four junction particles make.
    struct Case {
        int turnsBack;
        size_t moves;
    } cases[] = {{0, 5}, {1, 6}, {3, 8}, {4, 8}, {9, 1 + 4 + 4 + 2 + 1}};
    // Without a turn back there are 1 + 4 = 5 moves. Three turns cost the first junction particle
    // three moves more, so 8. Four turns use up its four tries, and it gives up, also at 8. With
    // nine, two particles give up after 4 moves each, the third needs 2 and the fourth 1, so 1 + 4
    // + 4 + 2 + 1 = 12.
    for (const Case& c : cases) {
        prepare(1, 10, false, 1);
        auto mine = road(1);
        matcher.setPassedIntersection(particleOn(mine, 1), 1);
        int turned = 0;
        geometry->onMove = [&](QJMapGeometry::DistanceQueryResult& p) {
            // Picks out the junction particles: they start at projection 1, the end of the road,
            // while the standard particle starts at 0.5 and is never turned.
            if (p.projection == 1 && turned < c.turnsBack) {
                ++turned;
                p.forward = !p.forward;
            }
        };
        geometry->moves.clear();
        ASSERT_TRUE(matcher.predictionAndUpdate()) << c.turnsBack;
        ASSERT_EQ(matcher.lastAdded().priorJunction, 4) << c.turnsBack;
        EXPECT_EQ(geometry->moves.size(), c.moves) << c.turnsBack;
        // Index 0 is the standard particle and the four of the junction follow it. Even one that
        // gave up points forward, because the turned result is dropped and the copy from before
        // the move is kept.
        for (size_t i = 1; i <= 4; ++i)
            EXPECT_TRUE(matcher.particles()[i].forward) << c.turnsBack << " particle " << i;
        // The handler refers to `turned` and `c` of this round, so it must not stay set once the
        // round is over.
        geometry->onMove = nullptr;
    }
}

// Resampling fixes the number of particles whatever it was before: 20 become 48 for a static fix
// and 96 for a moving one. Each resampled particle is also filed under the candidate of its road
// and direction.
TEST_F(Particles, ResamplingSizesAndCandidates) {
    for (bool still : {true, false}) {
        prepare(1, still ? 0 : 10, still, 20);
        // Two roads: half the particles on each.
        auto other = road(2, 0, 100);
        // Both roads lie on the same line, so their particles are weighed alike by position, and
        // both roads are expected to survive the draw.
        for (size_t i = 10; i < 20; ++i)
            matcher.particles()[i] = particleOn(other);
        ASSERT_TRUE(matcher.predictionAndUpdate());
        ASSERT_TRUE(matcher.resample());
        EXPECT_EQ(matcher.particles().size(), still ? 48u : 96u);
        // The sum must equal the number of particles. In the second round this also shows that the
        // candidates were rebuilt, since leftovers of the first would add 48.
        int filed = 0;
        for (const auto& [key, c] : matcher.candidates())
            filed += c.count;
        EXPECT_EQ(filed, int(matcher.particles().size()));
        EXPECT_EQ(matcher.candidates().size(), 2u);
    }
}

// A candidate has room for 96 particles. The 97th is dropped with a log line, and the count stays
// at 96.
TEST_F(Particles, ACandidateHoldsAt96AndKeysOrderByRoadAndDirection) {
    pvtest::LogCapture log;
    auto r = road(5);
    for (int i = 0; i < 97; ++i)
        matcher.updateCandidate(r, true, 0.5, kLat, kLon);
    ASSERT_EQ(matcher.candidates().size(), 1u);
    EXPECT_EQ(matcher.candidates().begin()->second.count, 96);
    EXPECT_TRUE(log.contains("QJMM, Unexpected out of bounds array access attempt"));

    // The same road in the other direction is a candidate of its own, so there are three now.
    matcher.updateCandidate(r, false, 0.5, kLat, kLon);
    matcher.updateCandidate(road(4), false, 0.5, kLat, kLon);
    std::vector<std::pair<int64_t, bool>> order;
    for (const auto& [key, c] : matcher.candidates())
        order.push_back({key.roadId, key.forward});
    // Keys sort by road identifier first and put forward before backward on the same road. Other
    // tests rely on this order when they take the first candidate as the one of road 1.
    EXPECT_EQ(order, (std::vector<std::pair<int64_t, bool>>{{4, false}, {5, true}, {5, false}}));
}

TEST_F(Particles, CandidatesStraddlingAJunctionAreCombined) {
    // Road 1 runs 100 m north to the junction J, roads 2 and 3 leave it; 20 particles lie on road 1 in the
    // last 40 m before J, 30 on road 2 in the first 30 m after it.
    auto one = road(1, 0, 100), two = road(2, 100, 200), three = road(3, 100, 160);
    geometry->interpolates = true;
    matcher.current().crumb.time = 100;
    matcher.current().crumb.latitude = one->endCoordinate[0];
    matcher.current().crumb.longitude = kLon;
    // Puts a particle both into the list and into its candidate. The assessment needs the two to
    // agree, and here no resampling stage has done the filing.
    auto place = [&](const QJMapRoadPtr& r, double projection) {
        Matcher::Particle p = particleOn(r, projection);
        p.score = 1;
        matcher.particles().push_back(p);
        matcher.updateCandidate(r, true, projection, p.latitude, p.longitude);
    };
    // Projections 0.65 to 0.935, so 65 to 93.5 m along road 1. The loop after it covers 1 to 30 m
    // of road 2.
    for (int i = 0; i < 20; ++i)
        place(one, 0.65 + 0.015 * i);
    for (int i = 0; i < 30; ++i)
        place(two, 0.01 * (i + 1));
    geometry->atIntersection = [&](QJMapCrumb& crumb, List* out, List*, bool, const QJMapRoadPtr& from, bool,
                                   double, double, double& to) {
        if (from->roadId != 1) { // nothing within 40 m ahead of road 2's particles
            to = -1;
            return true;
        }
        // The distance from the rearmost particle, 65 m along the 100 m road, to the junction.
        to = 35;
        crumb.snapLatitude = one->endCoordinate[0];
        crumb.snapLongitude = one->endCoordinate[1];
        crumb.projection = 1;
        *out = {{one, false, 1, false}, {two, true, 0, false}, {three, true, 0, false}};
        return true;
    };
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    matcher.setVerbose(true);
    ASSERT_TRUE(matcher.assessCandidates());
    // The first candidate is the one of road 1, by the order of the keys. It joins its own 20
    // particles before the junction with the 30 of road 2 after it, which makes 50, and it
    // remembers road 2 as the outgoing road.
    const auto& b = matcher.candidates().begin()->second;
    EXPECT_EQ(b.key.roadId, 1);
    EXPECT_EQ(b.incomingCount, 20);
    EXPECT_EQ(b.outgoingCount, 30);
    EXPECT_EQ(b.combinedCount, 50);
    EXPECT_TRUE(b.isCombined);
    EXPECT_TRUE(b.isMulti) << "two branches besides the U-turn";
    EXPECT_EQ(b.outgoingKey.roadId, 2);
    EXPECT_EQ(b.countAroundMean, 20);
    EXPECT_EQ(b.best.road, one);
    // The candidate of road 2 has no junction within reach ahead of it, so it stays uncombined.
    // The particles it lends to road 1's candidate remain its own as well.
    const auto& w = std::next(matcher.candidates().begin())->second;
    EXPECT_FALSE(w.isCombined);
    EXPECT_TRUE(log.contains("QJMM, unexpected incomingCount < 1"));

    // A single candidate is only placed at its mean.
    Matcher alone(geometry, "particle");
    // A second matcher on the same geometry, whose junction handler is still set. An unchanged
    // query count at the end therefore shows that a lone candidate is never checked for junctions.
    alone.current().crumb = matcher.current().crumb;
    Matcher::Particle p = particleOn(one, 0.5);
    alone.particles().push_back(p);
    alone.updateCandidate(one, true, 0.5, p.latitude, p.longitude);
    const int queries = geometry->intersectionQueries;
    ASSERT_TRUE(alone.assessCandidates());
    EXPECT_FALSE(alone.candidates().begin()->second.isCombined);
    EXPECT_NEAR(alone.candidates().begin()->second.meanCrumb.projection, 0.5, 1e-12);
    EXPECT_EQ(geometry->intersectionQueries, queries);
}

// Two parallel roads 12 m apart with 40 particles each: the tie goes to the first key, and the other road
// makes the solution ambiguous when its best score is at least a third of the best one's.
TEST_F(Particles, TheFirstOfEqualCandidatesWinsAndAClosePeerMakesItAmbiguous) {
    // The winner is chosen by particle count and, at equal counts, by key; scores do not decide
    // it. They decide the ambiguity: 3e-3 against 1e-3 is a ratio of 3 and still ambiguous, 3.5 is
    // not, and a road that scores better than the winner is ambiguous too.
    struct Case {
        const char* what;
        double otherScore; // the best score being 3e-3
        bool ambiguous;
    } cases[] = {
        {"ratio 3", 1e-3, true},
        {"ratio 3.5", 3e-3 / 3.5, false},
        {"the other road scores better but has no more particles", 9e-3, true},
    };
    for (const Case& c : cases) {
        auto g = std::make_shared<QJFakeMapGeometry>();
        g->interpolates = true;
        // No junction ahead of either road, so the two candidates stay separate and compete as
        // parallel roads.
        g->atIntersection = [](QJMapCrumb&, List*, List*, bool, const QJMapRoadPtr&, bool, double, double,
                               double& to) {
            to = -1;
            return true;
        };
        Matcher m(g, "particle");
        auto one = road(1);
        auto two = road(2);
        QJDistanceCalc calc;
        double alt = 0;
        // Moves both ends of road 2 east by 12 m, which keeps it parallel to road 1.
        for (double* point : {two->startCoordinate, two->endCoordinate})
            calc.offsetToCoordinate(point[0], point[1], alt, point[0], point[1], 0, 0, 12, 0);
        QJMapCrumb& crumb = m.current().crumb;
        crumb.time = 100;
        crumb.latitude = (one->startCoordinate[0] + one->endCoordinate[0]) / 2;
        crumb.longitude = kLon;
        crumb.horizontalUncertainty = 10;
        crumb.speed = 10;
        crumb.course = 0;
        crumb.courseUncertainty = 10;
        m.setUpCovariance(crumb);
        m.prior().isValid = true; // and not ambiguous: the offsets decide
        for (const auto& [r, score] : {std::pair{one, 3e-3}, std::pair{two, c.otherScore}})
            for (int i = 0; i < 40; ++i) {
                Matcher::Particle p = particleOn(r, 0.5);
                p.longitude = (r->startCoordinate[1] + r->endCoordinate[1]) / 2;
                p.score = score;
                m.particles().push_back(p);
                m.updateCandidate(r, true, 0.5, p.latitude, p.longitude);
            }
        // The order is fixed: the assessment completes the candidates with their means and
        // junctions, and the extraction then chooses among them.
        ASSERT_TRUE(m.assessCandidates()) << c.what;
        ASSERT_TRUE(m.extractSolution()) << c.what;
        const auto& s = m.current();
        EXPECT_TRUE(s.isValid);
        EXPECT_EQ(s.particle.road, one) << c.what;
        EXPECT_EQ(s.crumb.roadSegmentId, 1) << c.what;
        EXPECT_EQ(s.crumb.type, 1);
        // The score reported is the number of particles on the chosen road, 40, and not the
        // particles' own score of 3e-3.
        EXPECT_EQ(s.crumb.score, 40);
        EXPECT_EQ(s.crumb.isAmbiguous, c.ambiguous) << c.what;
        EXPECT_EQ(s.hasAlternate, c.ambiguous) << c.what;
        EXPECT_EQ(s.doNotSnapCourse, c.ambiguous) << c.what;
        if (c.ambiguous) {
            EXPECT_EQ(s.alternate.road, two) << c.what;
        }
    }
}

// Road 1 northward and road 2 12 m east of it, each holding 40 particles; road 1's score 3e-3 and road 2's
// `otherScore`. The fix lies on road 1's middle at `time`.
struct TwoRoads {
    std::shared_ptr<QJFakeMapGeometry> g = std::make_shared<QJFakeMapGeometry>();
    Matcher m{g, "particle"};
    QJMapRoadPtr one = road(1), two = road(2);

    // Answers each junction query with "nothing ahead", so these tests see parallel roads and no
    // junctions.
    TwoRoads() {
        g->interpolates = true;
        g->atIntersection = [](QJMapCrumb&, List*, List*, bool, const QJMapRoadPtr&, bool, double, double,
                               double& to) {
            to = -1;
            return true;
        };
        QJDistanceCalc calc;
        double alt = 0;
        for (double* point : {two->startCoordinate, two->endCoordinate})
            calc.offsetToCoordinate(point[0], point[1], alt, point[0], point[1], 0, 0, 12, 0);
    }
    // Fills the matcher for one more fix and may be called again for a second. It leaves the prior
    // solution alone, which the caller sets. The reference it returns is the matcher's current
    // crumb: a caller may change it before the stages run, but must then set up the covariance
    // again.
    QJMapCrumb& fix(double time, double otherScore) {
        m.particles().clear();
        m.candidates().clear();
        m.current() = {}; // as the match cycle clears it before the stages
        QJMapCrumb& crumb = m.current().crumb;
        crumb.time = time;
        crumb.latitude = (one->startCoordinate[0] + one->endCoordinate[0]) / 2;
        crumb.longitude = kLon;
        crumb.horizontalUncertainty = 10;
        crumb.speed = 10;
        crumb.course = 0;
        crumb.courseUncertainty = 10;
        crumb.isMounted = true; // no recent dismount
        m.setUpCovariance(crumb);
        for (const auto& [r, score] : {std::pair{one, 3e-3}, std::pair{two, otherScore}})
            for (int i = 0; i < 40; ++i) {
                Matcher::Particle p = particleOn(r, 0.5);
                p.longitude = (r->startCoordinate[1] + r->endCoordinate[1]) / 2;
                p.course = 0;
                p.score = score;
                m.particles().push_back(p);
                m.updateCandidate(r, true, 0.5, p.latitude, p.longitude);
            }
        return crumb;
    }
};

// The first fix finds an ambiguity of its own and the second finds none, so a flag on the second
// can only have been carried over. After 2 s it is still carried, after 3.2 s no longer.
TEST(ParticleSolution, AnAmbiguityIsHeldForJustOverThreeSeconds) {
    struct Case {
        double after; // s after the fix that found the ambiguity
        bool held;
    } cases[] = {{2, true}, {3.2, false}};
    for (const Case& c : cases) {
        TwoRoads t;
        t.m.prior().isValid = true; // and not ambiguous: the ambiguity starts with this fix
        t.fix(100, 1e-3);
        ASSERT_TRUE(t.m.assessCandidates());
        ASSERT_TRUE(t.m.extractSolution());
        ASSERT_TRUE(t.m.current().crumb.isAmbiguous);
        // Hands the solution over by hand, since no match cycle runs here. It has to happen before
        // fix(), which clears the current solution.
        t.m.prior() = t.m.current();
        t.fix(100 + c.after, 1e-9); // road 2 far behind: no ambiguity of its own
        ASSERT_TRUE(t.m.assessCandidates());
        ASSERT_TRUE(t.m.extractSolution());
        const auto& s = t.m.current();
        EXPECT_EQ(s.crumb.isAmbiguous, c.held) << c.after;
        EXPECT_EQ(s.doNotSnapCourse, c.held) << c.after;
        // What is held is the caution and not the rival road: the solution stays ambiguous and its
        // course unsnapped, but no alternate is named.
        EXPECT_FALSE(s.hasAlternate) << c.after;
    }
}

// Road 1 runs north to a junction 100 m on, where road 2 leaves eastward (and a third way makes it a
// junction with two ways on). The candidate of road 1 straddles it: `incoming` particles before it, 30
// or 15 on road 2 after it, their mean 12 m beyond it. A moving fix 5 m past the junction on road 2.
TEST(ParticleSolution, AFixTurnedOntoTheOutgoingRoadMovesTheSolutionOntoIt) {
    // In the first case both signs favour road 2: 30 particles against 10, and a course 10 degrees
    // off road 2 but 80 off road 1. In the second there are 15 against 10, and the course is 40
    // degrees off road 2 and 50 off road 1, so the solution stays on road 1.
    struct Case {
        const char* what;
        int outgoing;
        double course; // road 2 runs at 90 degrees
        bool useOutgoing;
    } cases[] = {
        {"3 times the particles and the course within 10 degrees", 30, 80, true},
        {"1.5 times the particles and the course 40 degrees off", 15, 50, false},
    };
    for (const Case& c : cases) {
        auto g = std::make_shared<QJFakeMapGeometry>();
        g->atIntersection = [](QJMapCrumb&, List*, List*, bool, const QJMapRoadPtr&, bool, double, double,
                               double& to) {
            to = -1;
            return true;
        };
        Matcher m(g, "particle");
        QJDistanceCalc calc;
        double alt = 0;
        auto at = [&](double north, double east, double& latitude, double& longitude) {
            calc.offsetToCoordinate(latitude, longitude, alt, kLat, kLon, 0, north, east, 0);
        };
        auto one = road(1, 0, 100);
        // Built by hand because road() only makes roads running north. Its start is the end of
        // road 1, and it runs 100 m east from there.
        auto two = std::make_shared<QJMapRoad>();
        two->roadId = 2;
        two->roadClass = 3;
        two->length = 100;
        at(100, 0, two->startCoordinate[0], two->startCoordinate[1]);
        at(100, 100, two->endCoordinate[0], two->endCoordinate[1]);
        auto particle = [&](const QJMapRoadPtr& r, double projection, double north, double east, float course) {
            Matcher::Particle p;
            p.road = r;
            p.forward = true;
            p.projection = projection;
            p.course = course;
            at(north, east, p.latitude, p.longitude);
            return p;
        };
        // Road 1's particles stand from 90 to 94.5 m, half a metre apart. Those of road 2 begin 5
        // m past the junction with the same spacing and reach 19.5 m with 30 particles or 12 m
        // with 15.
        for (int i = 0; i < 10; ++i)
            m.particles().push_back(particle(one, 0.9 + 0.005 * i, 90 + 0.5 * i, 0, 0));
        for (int i = 0; i < c.outgoing; ++i)
            m.particles().push_back(particle(two, 0.05 + 0.005 * i, 100, 5 + 0.5 * i, 90));

        // The candidates are written out as an assessment would leave them, so that
        // extractSolution() can be tested alone. They must agree with each other: the outgoing key
        // names the second candidate, and the combined count is the sum of the two sides.
        Matcher::Candidate incoming;
        incoming.key = Matcher::CandidateKey::of(one, true);
        incoming.road = one;
        incoming.count = incoming.countAroundMean = 10;
        incoming.best = m.particles().front();
        incoming.isCombined = incoming.isMulti = true;
        incoming.incomingCount = 10;
        incoming.outgoingCount = c.outgoing;
        incoming.combinedCount = 10 + c.outgoing;
        incoming.outgoingKey = Matcher::CandidateKey::of(two, true);
        incoming.outgoingMeanDistance = 12;
        incoming.intersectionCrumb.projection = 1;
        at(100, 0, incoming.intersectionCrumb.snapLatitude, incoming.intersectionCrumb.snapLongitude);
        // Road 2 leaves the junction from its start, hence 0 there, while the same point is
        // projection 1 on road 1.
        incoming.intersectionProjectionOnOutgoing = 0;
        at(100, 12, incoming.outgoingCrumb.snapLatitude, incoming.outgoingCrumb.snapLongitude);
        incoming.outgoingCrumb.snapCourse = 90;
        incoming.outgoingCrumb.roadSegmentId = 2;
        at(95, 0, incoming.meanCrumb.snapLatitude, incoming.meanCrumb.snapLongitude);
        incoming.meanCrumb.snapCourse = 0;
        incoming.meanCrumb.roadSegmentId = 1;
        Matcher::Candidate outgoing;
        outgoing.key = incoming.outgoingKey;
        outgoing.road = two;
        outgoing.count = outgoing.countAroundMean = c.outgoing;
        outgoing.best = m.particles().back();
        outgoing.meanCrumb = incoming.outgoingCrumb;
        m.candidates().emplace(incoming.key, incoming);
        m.candidates().emplace(outgoing.key, outgoing);

        QJMapCrumb& crumb = m.current().crumb;
        crumb.time = 100;
        at(100, 5, crumb.latitude, crumb.longitude);
        crumb.horizontalUncertainty = 10;
        crumb.speed = 5;
        crumb.course = c.course;
        crumb.courseUncertainty = 10;
        crumb.isMounted = true;
        m.setUpCovariance(crumb);
        ASSERT_TRUE(m.extractSolution()) << c.what;
        const auto& s = m.current();
        // The outgoing road is weighed in both cases, so the second result is a decision against
        // it and not a check that was left out.
        EXPECT_TRUE(s.outgoingEvaluated) << c.what;
        EXPECT_EQ(s.useOutgoing, c.useOutgoing) << c.what;
        EXPECT_EQ(s.particle.road, c.useOutgoing ? two : one) << c.what;
        EXPECT_EQ(s.crumb.roadSegmentId, c.useOutgoing ? 2 : 1) << c.what;
        // The road left behind is recorded only when the solution moved onto the outgoing one;
        // otherwise the key keeps the identifier 0.
        EXPECT_EQ(s.incomingKey.roadId, c.useOutgoing ? 1 : 0) << c.what;
    }
}

// A device at rest has no course worth trusting. If the fix is static, far off the road's course
// and close to the prior one, the road's course replaces its own. The two other cases each break
// one condition: one moves, and one lies 4 m from the prior fix.
TEST(ParticleSolution, AStaticFixWhoseCourseIsFarOffTheRoadTakesTheRoadCourse) {
    struct Case {
        const char* what;
        double course, speed;
        bool isStatic;
        double fromPrior; // m
        bool overwritten;
    } cases[] = {
        {"static, 150 degrees off, 1 m on", 150, 0, true, 1, true},
        {"moving, 150 degrees off, 1 m on", 150, 3, false, 1, false},
        {"static, 150 degrees off, 4 m on", 150, 0, true, 4, false},
    };
    for (const Case& c : cases) {
        TwoRoads t;
        t.m.prior().isValid = true;
        QJMapCrumb& crumb = t.fix(100, 1e-3); // ambiguous: the course is not snapped at first
        crumb.course = c.course;
        crumb.speed = c.speed;
        crumb.isStatic = c.isStatic;
        // Repeated because the course and speed were changed after fix() had already set up the
        // covariance.
        t.m.setUpCovariance(crumb);
        QJDistanceCalc calc;
        double alt = 0;
        // The minus sign puts the prior fix south of the current one, so the device came north
        // along road 1 by that many metres.
        calc.offsetToCoordinate(t.m.prior().crumb.latitude, t.m.prior().crumb.longitude, alt, crumb.latitude,
                                crumb.longitude, 0, -c.fromPrior, 0, 0);
        ASSERT_TRUE(t.m.assessCandidates()) << c.what;
        ASSERT_TRUE(t.m.extractSolution()) << c.what;
        const auto& s = t.m.current();
        EXPECT_TRUE(s.crumb.isAmbiguous) << c.what;
        // The road's course is taken although the solution stays ambiguous, so the flag that
        // forbids snapping the course has to be cleared.
        EXPECT_EQ(s.doNotSnapCourse, !c.overwritten) << c.what;
        if (c.overwritten) {
            // Road 1 runs due north, so its course is 0. The difference to the road is reported as
            // 0 as well, and no longer as the 150 degrees of the fix.
            EXPECT_NEAR(s.crumb.course, 0, 1e-6) << c.what;
            EXPECT_NEAR(s.crumb.snapCourse, 0, 1e-6) << c.what;
            EXPECT_DOUBLE_EQ(s.crumb.courseUncertainty, 29.9) << c.what;
            EXPECT_EQ(s.fabsCourseDifference, 0) << c.what;
        } else {
            EXPECT_EQ(s.crumb.course, c.course) << c.what;
            EXPECT_EQ(s.crumb.snapCourse, c.course) << c.what; // the fix's own course is reported
        }
    }
}

TEST_F(Particles, WhetherToMatchByActivityAndSpeed) {
    using A = QJMotionActivity;
    struct Step {
        const char* what;
        double time, speed;
        int32_t activity, confidence;
        bool matches;
    } steps[] = {
        {"46 m/s, whatever the activity", 1000, 46, A::kTypeDriving, 2, false},
        {"walking at 4 m/s", 1001, 4, A::kTypeWalking, 2, false},
        {"walking at 7 m/s: the speed threshold applies", 1002, 7, A::kTypeWalking, 2, true},
        {"in a vehicle, no match for long: 2 m/s is too slow", 1003, 2, A::kTypeDriving, 2, false},
        {"in a vehicle, 5.6 m/s", 1004, 5.6, A::kTypeDriving, 2, true},
    };
    // The steps share one matcher and run in time order, so each sees the activity context the
    // earlier ones left. A step moved or taken out may change the result of those after it.
    for (const Step& st : steps) {
        QJMapCrumb c;
        c.time = st.time;
        c.speed = st.speed;
        c.activityType = st.activity;
        c.activityConfidence = st.confidence;
        EXPECT_EQ(matcher.shallMapMatch(c), st.matches) << st.what;
    }
    // A recent match: in a vehicle 2 m/s starts; the context outlives the activity for 600 s.
    matcher.activityContext().lastMatchTime = 1500;
    QJMapCrumb c;
    c.time = 1600;
    c.speed = 2;
    c.activityType = A::kTypeDriving;
    c.activityConfidence = 2;
    EXPECT_TRUE(matcher.shallMapMatch(c));
    c.activityType = A::kTypeUnknown;
    c.time = 2150;
    EXPECT_TRUE(matcher.shallMapMatch(c)) << "the vehicle context holds";
    // The vehicle was last observed at 1600. At 2150 that is 550 s ago and the context still
    // holds; at 2201 it is 601 s and gone, so 2 m/s no longer qualifies.
    c.time = 2201;
    EXPECT_FALSE(matcher.shallMapMatch(c)) << "600 s after the last in-vehicle observation";
}

TEST_F(Particles, SeedingRadiusAndReseedFromTenSeeds) {
    struct Case {
        double hunc, snapNorth; // snapNorth > 0: a running filter whose snap lies that far from the fix
        double radius;
    } cases[] = {{10, 0, 75}, {100, 0, 249.9999}, {10, 300, 310}};
    // The search radius is 75 m for an accuracy of 10 m and is held just under 250 m for one of
    // 100 m. A running filter that has drifted off may search wider: 300 m to its snap and the 10
    // m of accuracy make 310.
    for (const Case& c : cases) {
        auto g = std::make_shared<QJFakeMapGeometry>();
        Matcher m(g, "particle");
        // Ten roads, each about 11 m north of the last, so there are ten distinct seeds to draw
        // from.
        for (int i = 0; i < 10; ++i)
            g->results.push_back(QJFakeMapGeometry::result(i + 1, 5, 0, kLat + 0.0001 * i, kLon));
        QJMapCrumb& crumb = m.current().crumb;
        crumb.latitude = kLat;
        crumb.longitude = kLon;
        crumb.horizontalUncertainty = c.hunc;
        m.setUpCovariance(crumb);
        if (c.snapNorth > 0) {
            // A particle and a valid solution are what make the filter count as running; without
            // them the snap would not matter.
            m.particles().push_back(particleOn(road(1)));
            m.current().isValid = true;
            crumb.snapLatitude = kLat + c.snapNorth / 111180.0;
            crumb.snapLongitude = kLon;
        }
        ASSERT_TRUE(m.prepareSeeding()) << c.hunc;
        EXPECT_NEAR(g->lastRadius, c.radius, 0.5) << c.hunc;
        EXPECT_EQ(m.seeds().size(), 10u);
        ASSERT_TRUE(m.reseed());
        // Each seed is copied once, so none is lost by chance, and the other 86 are drawn. In the
        // third case the particle from before the reseed is gone, since 10 + 86 already make the
        // 96.
        EXPECT_EQ(m.particles().size(), 96u) << "10 single copies and 86 draws";
        int filed = 0;
        for (const auto& [key, cand] : m.candidates())
            filed += cand.count;
        EXPECT_EQ(filed, 96);
    }
}

TEST_F(Particles, The31stUnusableMatchAsksForAReseed) {
    auto r = road(1);
    matcher.particles().push_back(particleOn(r));
    matcher.current().particle = particleOn(r);
    int asked = 0;
    for (int i = 0; i < 31; ++i) {
        QJMapCrumb& c = matcher.current().crumb;
        // A fresh crumb each round, so nothing the assessment wrote into the last one carries
        // over.
        c = QJMapCrumb{};
        c.time = 100 + 10 * i; // far apart: judged unusable, nothing else asks
        c.latitude = kLat;
        c.longitude = kLon;
        c.horizontalUncertainty = 10;
        bool reseedNeeded = false;
        ASSERT_TRUE(matcher.assessMatchAndNeedForReseed(reseedNeeded));
        asked += reseedNeeded;
        // The count runs from the first fix, and round 30 is the 31st: thirty unusable matches in
        // a row are tolerated and the next one asks.
        EXPECT_EQ(reseedNeeded, i == 30) << i;
    }
    EXPECT_EQ(asked, 1);
    matcher.resetState();
    // After a reset the count is -1, which means that counting is suspended. The unusable match
    // below leaves it there, so a filter that has just restarted does not ask for another reseed.
    EXPECT_EQ(matcher.badMatchCount(), -1);
    matcher.particles().push_back(particleOn(r));
    bool reseedNeeded = false;
    ASSERT_TRUE(matcher.assessMatchAndNeedForReseed(reseedNeeded));
    EXPECT_EQ(matcher.badMatchCount(), -1) << "no counting until a usable match";
}

TEST_F(Particles, AFilterHeldAtARoadEndWhileTheFixesMoveOnIsStuck) {
    QJDistanceCalc calc;
    auto& stuck = matcher.stuckAtEndOfRoad();
    // The fixes go on by 12 m a second while the snaps creep by 0.5 m, so the gap between them
    // grows: 8, 19.5, 31 and then 42.5 m. Only the fourth update makes the filter count as stuck.
    for (int i = 0; i < 4; ++i) {
        QJMapCrumb c;
        c.time = 100 + i;
        c.isUsable = true;
        c.speed = 12;
        c.snapCourse = 0;
        double alt = 0;
        calc.offsetToCoordinate(c.latitude, c.longitude, alt, kLat, kLon, 0, 8 + 12 * i, 0, 0); // 35 m on
        calc.offsetToCoordinate(c.fullSnapLatitude, c.fullSnapLongitude, alt, kLat, kLon, 0, 0.5 * i, 0, 0);
        stuck.update(c);
        EXPECT_EQ(stuck.isStuckAtEndOfRoad(false), i == 3) << i;
    }
}

// The last stages in turn on one hand-made solution: the sideways shift for the road's width, the
// blend of snap and fix, and the uncertainty reported. They change the crumb in place, so the
// steps put back the fields they depend on.
TEST_F(Particles, OutputRefinements) {
    auto r = road(1);
    matcher.particles().push_back(particleOn(r));
    Matcher::Solution& s = matcher.current();
    s.isValid = true;
    QJMapCrumb& c = s.crumb;
    c.latitude = kLat;
    c.longitude = kLon;
    c.snapLatitude = kLat;
    c.snapLongitude = kLon;
    c.snapCourse = 0;
    c.functionalRoadClass = 5;
    c.horizontalUncertainty = 5;
    c.speed = 10;
    s.roadWidthOffset = 6;
    QJDistanceCalc calc;
    // The ambiguous solution is shifted by the offset of 6, which on a northbound course means 6 m
    // west, and becomes type 2. The clear one is not shifted and keeps type 1.
    for (bool ambiguous : {true, false}) {
        c.snapLatitude = kLat;
        c.snapLongitude = kLon;
        c.type = 1;
        c.isAmbiguous = ambiguous;
        matcher.adjustSolutionforRoadWidth();
        double north = 0, east = 0, up = 0;
        calc.calcDeltaNEU(north, east, up, kLat, kLon, 0, c.rwSnapLatitude, c.rwSnapLongitude, 0);
        EXPECT_NEAR(east, ambiguous ? -6 : 0, 1e-3) << ambiguous;
        EXPECT_EQ(c.type, ambiguous ? 2 : 1);
    }

    // Six fixes 60 degrees off with a variance factor of 5: 24 of 40 toward the fix.
    c.isAmbiguous = false;
    c.isUsable = true;
    c.varFactor = 5;
    s.fabsCourseDifference = 60;
    matcher.prior().crumb.varFactor = 5;
    double north = 0, east = 0, up = 0, alt = 0;
    // Each poor fix adds 4 to the count, and the count over 40 is the share given to the fix: 24 /
    // 40 = 60 %. The snap is put back 10 m east each round, so the last blend lies 10 * 0.4 = 4 m
    // east.
    for (int i = 0; i < 6; ++i) {
        calc.offsetToCoordinate(c.snapLatitude, c.snapLongitude, alt, kLat, kLon, 0, 0, 10, 0);
        matcher.performPartialMatching();
    }
    EXPECT_EQ(matcher.poorVarFactorCount(), 24);
    calc.calcDeltaNEU(north, east, up, kLat, kLon, 0, c.partialSnapLatitude, c.partialSnapLongitude, 0);
    EXPECT_NEAR(east, 4, 1e-3) << "60 % of the fix, 40 % of the snap 10 m east";
    EXPECT_EQ(c.type, 3);

    // The reported uncertainty follows a snap far outside it.
    for (auto [away, expected] : {std::pair{40.0, 42.0}, std::pair{500.0, 400.0}}) {
        // Works on a copy, so the second distance does not start from the uncertainty the first
        // one wrote. A snap 40 m away lifts 20 to about 42, and one 500 m away is held at 400.
        QJMapCrumb out = c;
        out.horizontalUncertainty = 20;
        calc.offsetToCoordinate(out.snapLatitude, out.snapLongitude, alt, kLat, kLon, 0, away, 0, 0);
        ASSERT_TRUE(matcher.modifyHorizontalUncertainty(out));
        EXPECT_NEAR(out.horizontalUncertainty, expected, 0.1) << away;
    }
}

// A fix just west of the antimeridian with its snap 10 m east, just across it: the blend toward the fix
// stays between the two, not halfway round the world.
TEST_F(Particles, APartialSnapAcrossTheAntimeridianStaysBetweenTheFixAndTheSnap) {
    matcher.particles().push_back(particleOn(road(1)));
    QJMapCrumb& c = matcher.current().crumb;
    QJDistanceCalc calc;
    double alt = 0;
    // The meridian is less than 4 m away at this latitude, so a snap 10 m on has a longitude of
    // the opposite sign. Both directions are tried.
    for (double longitude : {179.99995, -179.99995}) {
        c.latitude = kLat;
        c.longitude = longitude;
        c.isUsable = true;
        c.varFactor = 5;
        matcher.current().fabsCourseDifference = 60; // four counts: 10 % toward the fix
        matcher.prior().crumb.varFactor = 0;
        ASSERT_TRUE(calc.offsetToCoordinate(c.snapLatitude, c.snapLongitude, alt, kLat, longitude, 0, 0,
                                            longitude > 0 ? 10 : -10, 0));
        matcher.performPartialMatching();
        // The count is 4 in both rounds and not 8 in the second. In OutputRefinements, where the
        // prior variance factor is 5 and not 0, it builds up from fix to fix.
        ASSERT_EQ(matcher.poorVarFactorCount(), 4);
        double north = 0, east = 0, up = 0;
        ASSERT_TRUE(calc.calcDeltaNEU(north, east, up, kLat, longitude, 0, c.partialSnapLatitude,
                                      c.partialSnapLongitude, 0));
        // With 4 / 40 = 10 % toward the fix, the blend lies 9 of the 10 m on. Averaging the raw
        // longitudes would give about -144 or 144 degrees, thousands of kilometres away.
        EXPECT_NEAR(east, longitude > 0 ? 9 : -9, 1e-3) << longitude;
        EXPECT_GE(c.partialSnapLongitude, -180) << longitude;
        EXPECT_LE(c.partialSnapLongitude, 180) << longitude;
    }
}

// On a fast motorway the sideways offset follows the prior one on the same road, at most 2 m away from
// it; on another road (or without a prior adjustment) it starts afresh, unlimited.
TEST_F(Particles, RoadWidthOffsetOnAFastRoadStaysNearThePriorOne) {
    struct Case {
        const char* what;
        double priorOffset;
        bool priorAdjusted;
        const char* priorRoad;
        double offset;
        double expectedEast; // the displacement is -offset, to the right of a northbound course
    } cases[] = {
        {"limited to prior + 2", 1, true, "A1", 4, -3},
        {"limited to prior - 2", -1, true, "A1", -5, 3},
        {"within the limit", 1, true, "A1", 2.5, -2.5},
        {"another road: no limit", 1, true, "A2", 4, -4},
        {"prior not adjusted: no limit", 1, false, "A1", 4, -4},
    };
    matcher.particles().push_back(particleOn(road(1)));
    // Fills the speed statistics with 25 m/s, so the road counts as fast because of lasting speed
    // and not of one reading.
    for (int i = 0; i < 30; ++i)
        matcher.speedStats().update(25);
    QJDistanceCalc calc;
    for (const Case& k : cases) {
        // The prior offset binds only if the prior solution was adjusted and was on the same road.
        // With a prior of 1 the range is -1 to 3: an offset of 4 becomes 3 and 2.5 stays. With a
        // prior of -1 it is -3 to 1, so -5 becomes -3.
        Matcher::Solution& prior = matcher.prior();
        prior.crumb.isUsable = true;
        prior.isRoadWidthAdjusted = k.priorAdjusted;
        prior.roadWidthOffset = k.priorOffset;
        prior.crumb.roadName = k.priorRoad;
        prior.crumb.functionalRoadClass = 0;
        Matcher::Solution& s = matcher.current();
        s.isValid = true;
        s.roadWidthOffset = k.offset;
        QJMapCrumb& c = s.crumb;
        // The snap starts on the fix itself, so the displacement measured below is the sideways
        // offset and nothing else.
        c.latitude = c.snapLatitude = kLat;
        c.longitude = c.snapLongitude = kLon;
        c.snapCourse = 0;
        c.functionalRoadClass = 0;
        c.roadName = "A1";
        c.isAmbiguous = false;
        c.horizontalUncertainty = 30; // too poor to adjust on accuracy alone
        c.speed = 25;
        c.type = 1;
        matcher.adjustSolutionforRoadWidth();
        double north = 0, east = 0, up = 0;
        calc.calcDeltaNEU(north, east, up, kLat, kLon, 0, c.rwSnapLatitude, c.rwSnapLongitude, 0);
        EXPECT_NEAR(east, k.expectedEast, 1e-3) << k.what;
        EXPECT_NEAR(north, 0, 1e-3) << k.what;
        EXPECT_EQ(c.type, 2) << k.what;
        // This flag is what lets the next fix use the offset as its prior one.
        EXPECT_TRUE(s.isRoadWidthAdjusted) << k.what;
    }
}

// The output pairs are the snapped points moved into the unshifted frame by the fix's own shift; when a
// point cannot be moved (more than 2 degrees from the fix) both pairs are the unshifted fix.
TEST_F(Particles, SnapOutputsFollowTheRegionalShiftOrFallBackToTheRawFix) {
    QJDistanceCalc calc;
    QJMapCrumb& c = matcher.current().crumb;
    double alt = 0;
    c.latitude = kLat;
    c.longitude = kLon;
    // The raw fix lies 100 m south and 50 m west of the shifted one.
    calc.offsetToCoordinate(c.rwLatitude, c.rwLongitude, alt, kLat, kLon, 0, -100, -50, 0);
    // The snap lies 10 m north of the shifted fix and the full snap 20 m east of it. The same two
    // displacements are expected from the raw fix, so the shift itself drops out.
    calc.offsetToCoordinate(c.snapLatitude, c.snapLongitude, alt, kLat, kLon, 0, 10, 0, 0);
    calc.offsetToCoordinate(c.fullSnapLatitude, c.fullSnapLongitude, alt, kLat, kLon, 0, 0, 20, 0);
    QJMapCrumb out = c;
    ASSERT_TRUE(matcher.computeSnapSolutionFromRawGPS(out));
    double north = 0, east = 0, up = 0;
    calc.calcDeltaNEU(north, east, up, c.rwLatitude, c.rwLongitude, 0, out.rwSnapOffsetLatitude,
                      out.rwSnapOffsetLongitude, 0);
    EXPECT_NEAR(north, 10, 0.01);
    EXPECT_NEAR(east, 0, 0.01);
    calc.calcDeltaNEU(north, east, up, c.rwLatitude, c.rwLongitude, 0, out.rwFullSnapOffsetLatitude,
                      out.rwFullSnapOffsetLongitude, 0);
    EXPECT_NEAR(north, 0, 0.01);
    EXPECT_NEAR(east, 20, 0.01);

    // One point out of reach is enough: both pairs fall back to the raw fix, whichever of the two
    // failed. The result never mixes a moved point with an unmoved one.
    for (bool fullFails : {false, true}) {
        QJMapCrumb far = c;
        (fullFails ? far.fullSnapLatitude : far.snapLatitude) = kLat + 3;
        EXPECT_FALSE(matcher.computeSnapSolutionFromRawGPS(far)) << fullFails;
        EXPECT_EQ(far.rwSnapOffsetLatitude, c.rwLatitude) << fullFails;
        EXPECT_EQ(far.rwSnapOffsetLongitude, c.rwLongitude) << fullFails;
        EXPECT_EQ(far.rwFullSnapOffsetLatitude, c.rwLatitude) << fullFails;
        EXPECT_EQ(far.rwFullSnapOffsetLongitude, c.rwLongitude) << fullFails;
    }
}

// A drive east along the fixture town's Grand-Rue at 12 m/s with 5 m of seeded noise, through the
// feature-access geometry over the simulated map data: the filter starts snapping, and every usable fix
// then lies on the road.
TEST(ParticleDrive, FixesAlongTheGrandRueSnapOntoIt) {
    pvsim::MapData::reset();
    {
        // The inner block ends the matcher and the geometry before the map data under them is
        // reset.
        auto geometry = std::make_shared<QJGeoMapFeatureAccessGeometry>();
        QJParticleMapMatcher m(geometry, "particle");
        // A fixed seed: the drive is the same in each run, so the thresholds on the counts at the
        // end do not flicker.
        std::mt19937 noise(7);
        std::normal_distribution<double> metres(0, 5);
        QJDistanceCalc calc;
        int usable = 0, matched = 0, dots = 0, positions = 0;
        for (int i = 0; i < 45; ++i) {
            QJMapCrumb c;
            c.time = 1000 + i;
            // The watch slept an hour since it started: its two machine clocks are that far apart.
            c.machTime = 500 + i;
            c.continuousTime = 4100 + i;
            double alt = 0;
            calc.offsetToCoordinate(c.latitude, c.longitude, alt, 46.6040, 6.7015, 0, metres(noise),
                                    12.0 * i + metres(noise), 0);
            c.rwLatitude = c.latitude;
            c.rwLongitude = c.longitude;
            c.horizontalUncertainty = 8;
            c.speed = 12;
            c.speedUncertainty = 1;
            c.course = 90 + metres(noise) / 2;
            c.courseUncertainty = 8;
            // A refused fix is passed over and not an error, since the filter needs some fixes to
            // settle. The counts after the loop make sure that this stays the exception.
            if (!m.match(c))
                continue;
            ++matched;
            if (!c.isUsable)
                continue;
            ++usable;
            double north = 0, east = 0, up = 0;
            // Both points have the snap's own longitude, so `north` is the distance across the
            // east-west road alone, and being ahead or behind along it does not matter.
            calc.calcDeltaNEU(north, east, up, 46.6040, c.snapLongitude, 0, c.snapLatitude, c.snapLongitude, 0);
            EXPECT_LT(std::fabs(north), 12.1) << "fix " << i << " off the road";
            EXPECT_TRUE(c.roadSegmentId == 101 || c.roadSegmentId == 102) << i;
            EXPECT_NEAR(QJScoredMapMatcher::courseDifference(c.snapCourse - 90), 0, 10) << i;
            QJGpsAssistant_Type::DirectionOfTravelAssistance dot;
            if (m.getDirectionOfTravelAssistance(dot)) {
                ++dots;
                EXPECT_NEAR(QJScoredMapMatcher::courseDifference(dot.azimuth - 90), 0, 8) << i;
                // The record describes where the device will be a second after the fix, so each of
                // its times is the fix's time plus 1, each on its own clock.
                EXPECT_EQ(dot.matcherLeading, c.time + 1);
                // Receivers take the record's continuous time (the GNSS daemon's map vector, the baseband
                // controllers, the data collector): a machine time there would be an hour stale.
                EXPECT_EQ(dot.machContinuousTime, c.continuousTime + 1) << i;
                EXPECT_EQ(dot.machTime, c.machTime + 1) << i;
                EXPECT_GT(dot.segmentLength, 15);
                QJGpsAssistant_Type::DirectionOfTravelAssistance again;
                EXPECT_FALSE(m.getDirectionOfTravelAssistance(again)) << "one record a fix";
                // The position is asked for after the direction record because it is built on the
                // record of the same fix; the equal latitudes below show this.
                QJGpsAssistant_Type::MapMatchedPositionAssistance position;
                if (m.getPosAssistanceForGps(position)) {
                    ++positions;
                    EXPECT_EQ(position.semiMajorAxis, 100);
                    EXPECT_EQ(position.latitude, dot.latitude);
                    // The baseband controllers turn this time from the continuous clock into UTC.
                    EXPECT_EQ(position.machContinuousTime, c.continuousTime + 1) << i;
                }
            }
        }
        EXPECT_GT(dots, 5) << "on a clear road the receiver hears of the road ahead";
        EXPECT_GT(positions, 0);
        EXPECT_GT(matched, 40);
        EXPECT_GT(usable, 20) << "the filter snaps once it has settled";
    }
    pvsim::MapData::reset();
    pvtest::drain();
}

// The gaps the cycle takes on a settled filter: a repeated time is ignored and keeps the last solution, a
// static fix up to 75 s after a usable match goes on with the same particles, a moving one 5 s later
// starts over (a restarted filter has no time difference).
TEST(ParticleDrive, TheGapsAFilterTakesAfterItHasSettled) {
    const struct {
        const char* name;
        double gap;
        bool isStatic;
        bool result;
        double dT; // of the solution after the fix
    } cases[] = {{"same time", 0, false, false, 1},
                 {"static 60 s", 60, true, true, 60},
                 {"moving 5 s", 5, false, true, 0}};
    // Each case settles a new filter with 20 fixes, 12 m and 1 s apart, and then gives it one fix
    // after the gap.
    for (const auto& k : cases) {
        pvsim::MapData::reset();
        {
            auto geometry = std::make_shared<QJGeoMapFeatureAccessGeometry>();
            QJParticleMapMatcher m(geometry, "particle");
            QJDistanceCalc calc;
            auto crumbAt = [&](double time, double east) {
                QJMapCrumb c;
                c.time = time;
                double alt = 0;
                calc.offsetToCoordinate(c.latitude, c.longitude, alt, 46.6040, 6.7015, 0, 0, east, 0);
                c.rwLatitude = c.latitude;
                c.rwLongitude = c.longitude;
                c.horizontalUncertainty = 8;
                c.speed = 12;
                c.speedUncertainty = 1;
                c.course = 90;
                c.courseUncertainty = 8;
                return c;
            };
            QJMapCrumb last;
            for (int i = 0; i < 20; ++i) {
                last = crumbAt(1000 + i, 12.0 * i);
                m.match(last);
            }
            // The cases mean something only for a settled filter, so an unusable last fix ends the
            // test here.
            ASSERT_TRUE(last.isUsable && m.current().isValid) << k.name;
            const size_t particles = m.particles().size();
            const int noMatch = m.noMatchCount();
            // The last fix stood 12 * 19 = 228 m along the road. The static one stays there, and
            // the one moving for 5 s is 60 m further, at 288 m.
            QJMapCrumb c = crumbAt(last.time + k.gap, 12.0 * 19 + (k.isStatic ? 0 : 12.0 * k.gap));
            if (k.isStatic) {
                c.speed = 0;
                c.isStatic = true;
                // The device came to rest 1 s after the last fix, so the state covers nearly the
                // whole gap.
                c.staticSetAt = last.time + 1;
            }
            EXPECT_EQ(m.match(c), k.result) << k.name;
            // For the repeated time the value is the 1 s of the fix before, because the last
            // solution was not touched.
            EXPECT_DOUBLE_EQ(m.current().dT, k.dT) << k.name;
            // match() returns false here, but the fix is ignored and not failed: it loses no
            // particles and does not raise the count of missed matches.
            if (k.gap == 0) {
                EXPECT_EQ(m.particles().size(), particles) << k.name;
                EXPECT_EQ(m.noMatchCount(), noMatch) << k.name;
                EXPECT_TRUE(m.current().isValid) << "the last solution stays the one to follow";
            }
        }
        pvsim::MapData::reset();
        pvtest::drain();
    }
}

TEST_F(Particles, TunnelAndBridgeRequestsQueryTheRoadsAtMostEverySixthOfTheRadius) {
    auto tunnel = QJFakeMapGeometry::result(9, 10, 0, kLat, kLon);
    tunnel.road->isTunnel = true;
    geometry->results = {tunnel};
    // Values 0 and 1 carry the time, 2 and 3 the position and 4 the radius. The record is copied
    // into the pair after the call has returned, so the copy holds the answers.
    auto request = [&](double at) {
        QJGpsAssistant_Type::TunnelBridgeAssistance r;
        r.values[0] = at;
        r.values[1] = at;
        r.values[2] = kLat;
        r.values[3] = kLon;
        r.values[4] = 60;
        return std::pair{matcher.getTunnelBridgeAssistance(r), r};
    };
    auto [first, r1] = request(100);
    EXPECT_TRUE(first);
    EXPECT_TRUE(r1.closeToTunnel);
    EXPECT_FALSE(r1.closeToBridge);
    EXPECT_FALSE(request(105).first) << "5 s is less than 60/6";
    // The refused request made no query, so it costs nothing.
    EXPECT_EQ(geometry->distanceQueries, 1);
    EXPECT_FALSE(geometry->networkAllowed) << "no tiles over the network for it";
    // 11 s after the request that was answered, but only 6 s after the one refused. The 10 s run
    // from the last answer, and a refusal does not start them again.
    EXPECT_TRUE(request(111).first);
    EXPECT_EQ(geometry->distanceQueries, 2);
    QJGpsAssistant_Type::TunnelBridgeAssistance nowhere;
    // Late enough that the waiting time cannot be the reason for the refusal; the position was
    // left unset.
    nowhere.values[0] = nowhere.values[1] = 200;
    EXPECT_FALSE(matcher.getTunnelBridgeAssistance(nowhere)) << "0/0";
    // Position assistance needs a direction-of-travel record of the same fix.
    QJGpsAssistant_Type::MapMatchedPositionAssistance position;
    EXPECT_FALSE(matcher.getPosAssistanceForGps(position));
}

// The last usable solution on a 1000 m tunnel road carried along it, and its exit offered near the end.
struct Tunnel : Particles {
    QJMapRoadPtr tunnel = road(7, 0, 1000);
    QJMapRoadPtr outside = road(8, 1000, 1200);
    void SetUp() override {
        tunnel->isTunnel = true;
        tunnel->speedLimit = 25;
        geometry->moveSucceeds = true;
        geometry->atIntersection = [this](QJMapCrumb&, List* out, List* in, bool, const QJMapRoadPtr&, bool, double,
                                          double, double& to) {
            // Reports the junction at once, with a single road leaving or arriving. The matcher
            // may pass null for the list it does not want, hence the two checks.
            to = 0;
            if (out)
                *out = {{outside, true, 0, false}};
            if (in)
                *in = {{outside, true, 1, false}};
            return true;
        };
    }
    // Stores a match on the tunnel at that projection and time. The 400 comes back as value 4 of
    // the exit record, and the 5 is the vertical accuracy that grows with time in the carried fix.
    void stored(double projection, double time, double hunc = 8) {
        Matcher::Particle p = particleOn(tunnel, projection);
        matcher.propagator().update(p, true, time, hunc, 400, 5);
    }
};

TEST_F(Tunnel, FixesAreCarriedAlongTheTunnel) {
    struct Case {
        const char* what;
        int32_t type;
        double dt, speed, speedLimit;
        bool propagates;
        double distance;
    } cases[] = {
        {"GNSS, 3 s at 20 m/s under a 25 m/s limit", kQJLocationTypeGPS, 3, 20, 25, true, 75},
        {"the move is limited to 225 m", kQJLocationTypeGPS, 5, 45, 50, true, 225},
        {"6 s after the last match", kQJLocationTypeGPS, 6, 20, 25, false, 0},
        {"an accessory fix without a recent speed", kQJLocationTypeAccessory, 3, -1, 25, false, 0},
    };
    // The speed limit sets the distance when it is above the fix's speed: 25 * 3 = 75 m and not 20
    // * 3 = 60. A limit of 50 over 5 s would give 250 m and is held at 225. From 200 m along the
    // tunnel both stay inside it.
    for (const Case& c : cases) {
        matcher.propagator().reset();
        tunnel->speedLimit = c.speedLimit;
        stored(0.2, 100);
        geometry->moves.clear();
        QJDaemonLocation fix;
        fix.timestamp = 100 + c.dt;
        fix.type = c.type;
        fix.speed = c.speed;
        // Replaced by the stored accuracy grown by 0.5 m a second and held to 10 to 149 m. After 3
        // s, 8 + 1.5 = 9.5 becomes 10; after 5 s it is 10.5.
        fix.horizontalAccuracy = 40;
        EXPECT_EQ(matcher.propagate(fix), c.propagates) << c.what;
        if (!c.propagates) {
            EXPECT_EQ(double(fix.horizontalAccuracy), 40) << c.what << ": the fix is left alone";
            continue;
        }
        ASSERT_EQ(geometry->moves.size(), 1u);
        EXPECT_NEAR(geometry->moves[0], c.distance, 1e-9) << c.what;
        // The fix record is packed: its fields are compared as copies.
        EXPECT_NEAR(double(fix.horizontalAccuracy), std::clamp(8 + 0.5 * c.dt, 10.0, 149.0), 1e-9) << c.what;
        // A carried fix reports no speed of its own: the speed that came in must not look
        // measured.
        EXPECT_EQ(double(fix.speed), -1);
        EXPECT_EQ(double(fix.courseAccuracy), 3.0);
        EXPECT_NEAR(double(fix.verticalAccuracy), 5 + 0.15 * c.dt, 1e-9);
    }
}

TEST_F(Tunnel, TheExitIsOfferedWhenCloseToIt) {
    struct Case {
        double projection;
        bool offered;
    } cases[] = {{0.1, false}, {0.5, false}, {0.66, true}, {0.7, true}};
    // Runs on from case to case: each match is stored at the current time and asked about 2 s
    // later. That also keeps the requests further apart than the 0.9 s they need.
    double time = 100;
    for (const Case& c : cases) {
        stored(c.projection, time);
        QJGpsAssistant_Type::TunnelEndPositionAssistance record;
        time += 2;
        // The share travelled decides: with 100 or 500 of the 1000 m behind it nothing is offered,
        // with 660 or 700 the exit is.
        EXPECT_EQ(matcher.getTunnelEndPointAssistance(time, record), c.offered) << c.projection;
        if (!c.offered)
            continue;
        EXPECT_EQ(record.values[1], tunnel->endCoordinate[0]);
        EXPECT_EQ(record.values[3], 25.0);
        EXPECT_EQ(record.values[4], 400);
        QJGpsAssistant_Type::TunnelEndPositionAssistance again;
        EXPECT_FALSE(matcher.getTunnelEndPointAssistance(time + 0.5, again)) << "0.9 s apart at least";
    }
}

// A junction inside the tunnel ends the walk ahead with no exit found: 100 m before it nothing is offered,
// though the tunnel then looks short.
TEST_F(Tunnel, AJunctionInTheTunnelIsNoExit) {
    QJMapRoadPtr branch = road(9, 1000, 1100);
    geometry->atIntersection = [&](QJMapCrumb&, List* out, List*, bool, const QJMapRoadPtr&, bool, double, double,
                                   double& to) {
        to = 0;
        // Two ways on where the fixture has one: the matcher cannot tell which one the device will
        // take, so it has no exit to give.
        if (out)
            *out = {{outside, true, 0, false}, {branch, true, 0, false}};
        return true;
    };
    // 900 of the 1000 m are behind, far past the share at which the exit is offered in the test
    // above. The refusal comes from the junction alone.
    stored(0.9, 100);
    QJGpsAssistant_Type::TunnelEndPositionAssistance record;
    EXPECT_FALSE(matcher.getTunnelEndPointAssistance(102, record));
    // The record says on its own that it holds nothing: its first value is -1.
    EXPECT_EQ(record.values[0], -1);
}

// Two-way tunnel roads one after another, north along a meridian, then a road in the open, through the
// map-access geometry ("geoaccess") over the simulated map data, which lists a two-way road among the
// roads leaving (and arriving at) its own ends, as the map service does.
struct TwoWayTunnels : ::testing::Test {
    // These hide the file's own origin inside the fixture, so coordinates here are counted from
    // kSouth.
    static constexpr double kLon = 6.735, kSouth = 46.621;
    static constexpr double kMetre = 1 / 111320.0; // of latitude, as the simulated map measures it
    std::shared_ptr<QJGeoAccessMapGeometry> geometry;
    std::unique_ptr<Matcher> matcher;

    // Roads 901 (600 m), 902 (400 m), both tunnels, and 903 (100 m) in the open.
    void SetUp() override {
        pvsim::MapData::reset();
        double from = kSouth;
        for (auto [id, metres, tunnel] : {std::tuple{901, 600.0, true}, {902, 400.0, true}, {903, 100.0, false}}) {
            PVMapRoadData r;
            r.id = id;
            r.isTunnel = tunnel;
            r.travelDirection = 0; // both ways
            r.roadClass = 3;
            // The map data gives the limit in km/h; 90 is the 25 m/s that the distances in these
            // tests are worked out with.
            r.speedLimit = 90; // km/h
            // The end is computed with the same expression that advances `from`, so the next road
            // starts at exactly this point and the roads join.
            r.points = {{from, kLon}, {from + metres * kMetre, kLon}};
            from += metres * kMetre;
            pvsim::MapData::addRoad(r);
        }
        geometry = std::make_shared<QJGeoAccessMapGeometry>();
        geometry->enable();
        QJMapCrumb around;
        around.latitude = kSouth + 500 * kMetre;
        around.longitude = kLon;
        // The hint covers 1000 m around the middle of the 1100 m of road, and the drain lets the
        // queued work finish before a test asks for a road.
        geometry->provideCacheHint(around, 1000);
        pvtest::drain();
        matcher = std::make_unique<Matcher>(geometry, "particle");
    }
    void TearDown() override {
        // Taken down from the top: the matcher uses the geometry, and the geometry uses the map
        // data.
        matcher.reset();
        geometry.reset();
        pvsim::MapData::reset();
        pvtest::drain();
    }
    // The geometry's own road of that identifier, found metres north of the first road's start.
    QJMapRoadPtr roadAt(int64_t id, double metres) {
        QJMapCrumb c;
        c.latitude = kSouth + metres * kMetre;
        c.longitude = kLon;
        QJMapGeometry::DistanceQueryResultList results;
        EXPECT_TRUE(geometry->roadsWithinDistance(results, c, 20, false));
        for (const auto& r : results)
            if (r.road->roadId == id)
                return r.road;
        ADD_FAILURE() << "road " << id << " not found";
        return nullptr;
    }
    void stored(const QJMapRoadPtr& road, double projection, double time) {
        Matcher::Particle p;
        p.road = road;
        p.forward = true;
        p.projection = projection;
        p.latitude = road->startCoordinate[0] + projection * (road->endCoordinate[0] - road->startCoordinate[0]);
        p.longitude = kLon;
        matcher->propagator().update(p, true, time, 8, 400, 5);
    }
};

TEST_F(TwoWayTunnels, AFixIsCarriedAcrossTheJunctionOfTwoWayTunnels) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    matcher->setVerbose(true);
    const QJMapRoadPtr first = roadAt(901, 300);
    ASSERT_TRUE(first);
    // 0.95 of 600 m is 570 m. The limit of 25 m/s carries the fix 75 m in 3 s: 30 m to the
    // junction and 45 m into road 902, which is 645 m from the first road's start.
    stored(first, 0.95, 100); // 30 m before the junction with 902
    QJDaemonLocation fix;
    fix.timestamp = 103;
    fix.type = kQJLocationTypeGPS;
    fix.speed = 20;
    fix.horizontalAccuracy = 40;
    EXPECT_TRUE(matcher->propagate(fix)) << "75 m on, into road 902";
    // Road 901 itself is listed among the roads leaving the junction. Counted as a way on, it
    // would make two of them, and the move would stop there.
    EXPECT_FALSE(log.contains("multi-outbound"));
    EXPECT_NEAR(double(fix.coordinate.latitude), kSouth + 645 * kMetre, 2 * kMetre);
}

TEST_F(TwoWayTunnels, TheTunnelEndWalksPassTheJunctionsOfTwoWayTunnels) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    matcher->setVerbose(true);
    // 40 m into road 902: 360 m ahead to the exit, 640 m behind, so 64 % of the 1000 m travelled.
    const QJMapRoadPtr second = roadAt(902, 800);
    ASSERT_TRUE(second);
    stored(second, 0.1, 100);
    QJGpsAssistant_Type::TunnelEndPositionAssistance record;
    ASSERT_TRUE(matcher->getTunnelEndPointAssistance(102, record));
    // The walk ahead ends where road 903 begins in the open: 600 + 400 = 1000 m.
    EXPECT_NEAR(record.values[1], kSouth + 1000 * kMetre, kMetre) << "the exit of the last tunnel road";
    EXPECT_FALSE(log.contains("multi-outbound"));
    EXPECT_FALSE(log.contains("multi-inbound,2"));
    // Behind: across the junction with 901 to its start, where nothing arrives.
    EXPECT_TRUE(log.contains("QJMM,no TEPA,multi-inbound,0"));
    // The exit is the end of the current road, so the walk ahead crosses no junction. The walk
    // back crosses one, into road 901, and 640 / (640 + 360) gives the 64 %.
    EXPECT_TRUE(log.contains(",travelledPercentage,64.0,iterCountOut,0,iterCountIn,1"));
}

// Comparisons with a NaN are false, so such a value can slip through range checks and spread into
// the weights. Each of the seven fields is spoiled alone, with the others valid, so a check that
// forgets one of them shows.
TEST_F(Particles, AFixWithAValueThatIsNotANumberIsRefusedBeforeTheStages) {
    pvtest::LogCapture log;
    for (double QJMapCrumb::*field : {&QJMapCrumb::time, &QJMapCrumb::latitude, &QJMapCrumb::longitude,
                                      &QJMapCrumb::horizontalUncertainty, &QJMapCrumb::speed, &QJMapCrumb::course,
                                      &QJMapCrumb::courseUncertainty}) {
        QJMapCrumb c;
        c.time = 100;
        c.latitude = kLat;
        c.longitude = kLon;
        c.horizontalUncertainty = 8;
        c.speed = 12;
        c.course = 90;
        c.courseUncertainty = 8;
        c.*field = std::nan("");
        const int noData = matcher.noDataCount();
        EXPECT_FALSE(matcher.match(c));
        // The refusal is counted as missing data, and the empty particle list and the query count
        // show that nothing was seeded.
        EXPECT_EQ(matcher.noDataCount(), noData + 1);
        EXPECT_TRUE(matcher.particles().empty());
        EXPECT_EQ(geometry->distanceQueries, 0) << "no stage ran";
    }
    EXPECT_EQ(log.count("#Warning QJMM, fix with a value that is not a number refused"), 7u);
}

// Tile loads for a fix: good GPS loads only when forced, and a disallowed network wins over both.
TEST_F(Particles, NetworkTileLoadsOfAFix) {
    struct Case {
        bool favorGps, force, disallow, allowed;
    } cases[] = {
        {true, true, true, false},   {true, true, false, true},    {true, false, false, false},
        {false, false, true, false}, {false, true, false, true},   {false, false, false, true},
    };
    // One matcher serves all cases, so the time has to advance: a fix with a repeated time would
    // be ignored and would leave the flag of the case before.
    double time = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.favorGps << c.force << c.disallow);
        matcher.setForceNetworkUsage(c.force);
        matcher.setDisallowNetworkUsage(c.disallow);
        QJMapCrumb crumb;
        crumb.time = (time += 1);
        crumb.latitude = kLat;
        crumb.longitude = kLon;
        crumb.horizontalUncertainty = 8;
        crumb.speed = 12;
        crumb.course = 90;
        crumb.courseUncertainty = 8;
        crumb.favorGps = c.favorGps;
        matcher.match(crumb);
        // The fake keeps the permission it was last given, so this reads what the matcher decided
        // for this fix, whether or not the match succeeded.
        EXPECT_EQ(geometry->networkAllowed, c.allowed);
    }
}

} // namespace

}  // namespace qj_particle_map_matcher_tests
