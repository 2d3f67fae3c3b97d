/*
 * Checks the planar geometry helpers on small shapes whose answers can be worked out by hand. The
 * tests call free functions directly and share only the constant square, so they can run in any
 * order. Points hold x towards east and y towards north, and blocked azimuths are radians
 * clockwise from north. Rings repeat their first vertex at the end, and several checks depend on
 * that closing vertex.
 */
#include "Daemon/Positioning/MapMatching/QJPlosPolygon.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace QJPlosPolygon;

namespace {

const Polygon kSquare = {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}; // closed, counter-clockwise

} // namespace

// Ranges never wrap past north: the edge from (-1, 1) to (1, 1) spans 7π/4 to π/4, so it is stored
// as two ranges split at 0 and 2π.
TEST(QJPlosPolygon, BlockedAzimuthsAndTheirMerging) {
    struct Case {
        const char* what;
        Polygon polygon;
        AzimuthRangeSet expected;
    } cases[] = {
        {"an edge across north", {{-1, 1}, {1, 1}}, {{0, M_PI / 4}, {7 * M_PI / 4, 2 * M_PI}}},
        {"an edge to the east", {{1, 1}, {1, -1}}, {{M_PI / 4, 3 * M_PI / 4}}},
        {"a ring around the origin", {{-0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}, {-0.5, 0.5}, {-0.5, -0.5}}, {{0, 2 * M_PI}}},
    };
    for (const Case& c : cases) {
        AzimuthRangeSet set = blockedAzimuth({0, 0}, c.polygon);
        ASSERT_EQ(set.size(), c.expected.size()) << c.what;
        for (const AzimuthRange& r : c.expected) {
            // The match ignores the order of the ranges and allows for rounding; the size check
            // before it rules out extra ranges.
            EXPECT_TRUE(std::any_of(set.begin(), set.end(), [&](const AzimuthRange& s) {
                return std::fabs(s.start - r.start) < 1e-12 && std::fabs(s.end - r.end) < 1e-12;
            })) << c.what;
        }
    }
    AzimuthRangeSet set = {{0, 0.5}, {1.5, 3}};
    // {1, 2} overlaps {1.5, 3} and widens it to {1, 3}, while {0, 0.5} ends before 1 and stays
    // separate.
    merge_azimuth_ranges(set, {1, 2});
    EXPECT_EQ(set, (AzimuthRangeSet{{0, 0.5}, {1, 3}}));
    // Touching ends count as overlap, so {0.5, 1} bridges both neighbours into one range.
    merge_azimuth_ranges(set, {0.5, 1});
    EXPECT_EQ(set, (AzimuthRangeSet{{0, 3}}));
    // The end of a range belongs to it.
    EXPECT_TRUE(isAzimuthInRanges(set, 3));
    EXPECT_FALSE(isAzimuthInRanges(set, 3.1));
}

TEST(QJPlosPolygon, ClosestPointsInsideTestAndBounds) {
    EXPECT_EQ(getClosestPointOnPolygon({5, -3}, kSquare), (Point{5, 0}));
    // Beyond both edges' ends the projection is clamped to the shared corner.
    EXPECT_EQ(getClosestPointOnPolygon({12, 12}, kSquare), (Point{10, 10}));
    EXPECT_EQ(getClosestPointOnPolygon({3, 3}, Polygon{{1, 1}}), (Point{1, 1}));
    EXPECT_DOUBLE_EQ(distanceToPolygon({5, 13}, kSquare).first, 3);
    struct Case {
        Point point;
        bool inside;
    } cases[] = {{{5, 5}, true}, {{11, 5}, false}, {{-1, 5}, false}, {{5, 11}, false},
                 // On a vertical edge's x the edge moves east by epsilon: the west edge is then crossed
                 // too (outside), the east edge is still crossed (inside).
                 {{0, 5}, false}, {{10, 5}, true}};
    for (const Case& c : cases)
        EXPECT_EQ(isPointInPolygon(kSquare, c.point), c.inside) << c.point.x << "," << c.point.y;
    const Bounds b = boundingBox(kSquare);
    EXPECT_TRUE(boundsContain(b, {10, 10}));
    EXPECT_FALSE(boundsContain(b, {10.001, 10}));
    const Bounds empty = boundingBox({});
    EXPECT_EQ(empty.maxX, 0);
    // The rotation runs counter-clockwise from the x axis, unlike an azimuth: π/2 turns the long
    // half-axis 3 onto y, so the first point is (1, 2 + 3). The four points asked for come back
    // without a closing repeat.
    const Polygon ellipse = makeEllipse({1, 2}, 3, 1, M_PI / 2, 4);
    ASSERT_EQ(ellipse.size(), 4u);
    EXPECT_NEAR(ellipse[0].x, 1, 1e-12);
    EXPECT_NEAR(ellipse[0].y, 5, 1e-12);
    EXPECT_TRUE(makeEllipse({0, 0}, 1, 1, 0, 0).empty());
}

// Inflation moves every corner outwards whichever way the ring runs.
TEST(QJPlosPolygon, InflationMovesOutwardsForBothWindings) {
    const PolygonReal2D ccw = inflatePolygon(kSquare, 4);
    ASSERT_EQ(ccw.size(), 5u);
    // An amount of 4 shifts a right-angled corner by √2 along each axis, 2 in all, so the amount
    // is not the distance moved.
    EXPECT_NEAR(ccw[1].x, 10 + std::sqrt(2.0), 1e-6);
    EXPECT_NEAR(ccw[1].y, -std::sqrt(2.0), 1e-6);
    EXPECT_NEAR(ccw[0].x, -std::sqrt(2.0), 1e-6);
    EXPECT_NEAR(ccw[0].y, -std::sqrt(2.0), 1e-6);
    EXPECT_EQ(ccw.front(), ccw.back());

    const PolygonReal2D clockwise(kSquare.rbegin(), kSquare.rend());
    for (const Point& p : inflatePolygon(clockwise, 4))
        EXPECT_FALSE(isPointInPolygon(kSquare, p)) << p.x << "," << p.y;
    EXPECT_EQ(inflatePolygon(kSquare, 0), kSquare);
    // A corner on a straight edge moves perpendicular to it, outwards too.
    const PolygonReal2D straight = {{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};
    EXPECT_NEAR(inflatePolygon(straight, 1)[1].y, -1, 1e-6);
    const PolygonReal2D straightClockwise(straight.rbegin(), straight.rend());
    // Reversing the six entries takes the mid-edge vertex from index 1 to index 4.
    EXPECT_NEAR(inflatePolygon(straightClockwise, 1)[4].y, -1, 1e-6);

    EXPECT_TRUE(inflatePolygon(kSquare, -1).empty());
    // Closed, but only two distinct vertices: no area to inflate.
    EXPECT_TRUE(inflatePolygon({{0, 0}, {1, 0}, {0, 0}}, 1).empty());
    EXPECT_TRUE(inflatePolygon({{0, 0}, {0, 0}, {1, 1}, {0, 0}}, 1).empty()); // an edge too small
}

TEST(QJPlosPolygon, ParticlesAlongOutlines) {
    const auto particles = sampleParticlesOnPolygon({{0, 0}, {10, 0}, {10, 10}}, 5);
    ASSERT_EQ(particles.size(), 8u); // two positions an edge, two headings each, ends excluded
    // Entries 0 and 1 share the edge's start; 2 and 3 share (5, 0) with opposite headings.
    EXPECT_EQ(particles[2].position, (Point{5, 0}));
    EXPECT_EQ(particles[3].heading, (Point{-1, 0}));
    EXPECT_EQ(sampleParticlesOnPolygon({{0, 0}, {1, 0}}, 5).size(), 2u); // a step longer than the edge
    EXPECT_TRUE(sampleParticlesOnPolygon(kSquare, 0).empty());
    // A step far too small for the outline yields a bounded list.
    EXPECT_EQ(sampleParticlesOnPolygon({{0, 0}, {1000, 0}}, 1e-6f).size(), kMaximumParticles);

    const float offset = 1, step = 2;
    EXPECT_TRUE(sampleExteriorPoints({{0, 0}, {1, 0}, {0, 1}}, offset, step).empty());
    const auto outside = sampleExteriorPoints({{0, 0}, {10, 0}, {0, 10}, {0, 0}}, offset, step);
    EXPECT_FALSE(outside.empty());
    for (const Particle& p : outside)
        EXPECT_FALSE(isPointInPolygon({{0, 0}, {10, 0}, {0, 10}, {0, 0}}, p.position));
    const float negative = -1;
    EXPECT_TRUE(sampleExteriorPoints(kSquare, negative, step).empty());
}
