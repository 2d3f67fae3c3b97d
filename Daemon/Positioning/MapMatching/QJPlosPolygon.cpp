/*
 * Works out which compass directions an outline hides from a point, and tests, moves and samples
 * points around outlines, with free functions that share no state. blockedAzimuth turns each edge
 * into a range and merge_azimuth_ranges keeps the collected ranges disjoint, so isAzimuthInRanges
 * can simply try them in turn. sampleExteriorPoints chains inflatePolygon and
 * sampleParticlesOnPolygon, and an outline rejected by the first reaches the second as an empty
 * list. The edge loops pair neighbouring points, so an outline that does not repeat its first
 * point lacks its last edge.
 */
#include "Daemon/Positioning/MapMatching/QJPlosPolygon.h"

#include "Daemon/Positioning/MapMatching/QJMapMatchingLog.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace QJPlosPolygon {

namespace {

double dot(const Point& a, const Point& b) {
    return a.x * b.x + a.y * b.y;
}
Point minus(const Point& a, const Point& b) {
    return {a.x - b.x, a.y - b.y};
}
double norm(const Point& a) {
    return std::sqrt(dot(a, a));
}

// Ranges that merely touch count as overlapping, so the ranges of two edges that share a corner
// fuse into one.
bool overlaps(const AzimuthRange& a, const AzimuthRange& b) {
    return !(a.end < b.start || b.end < a.start);
}

// Twice the signed area of the ring (positive when it runs counter-clockwise).
double signedArea(const PolygonReal2D& ring) {
    double sum = 0;
    for (size_t i = 0; i + 1 < ring.size(); ++i)
        sum += ring[i].x * ring[i + 1].y - ring[i + 1].x * ring[i].y;
    return sum;
}

} // namespace

// Passing x before y to atan2 measures from north, clockwise: a target due east gives pi/2, and
// one due west gives -pi/2, which is lifted to 3 pi/2.
double azimuth(const Point& origin, const Point& target) {
    double a = std::atan2(target.x - origin.x, target.y - origin.y);
    if (a < 0)
        a += 2 * M_PI;
    return a;
}

AzimuthRangeSet blockedAzimuth(const Point& origin, const Polygon& polygon) {
    AzimuthRangeSet set;
    if (polygon.empty())
        return set;
    double previous = azimuth(origin, polygon[0]);
    for (size_t i = 1; i < polygon.size(); ++i) {
        const double a = azimuth(origin, polygon[i]);
        const double p = previous;
        // Seen from a point, a straight edge spans at most pi, so a larger difference means the
        // short way round passes north. Corners at 350 and 10 degrees give the ranges 0 to 10 and
        // 350 to 360, not the 340 degrees between them.
        if (std::fabs(a - p) > M_PI) { // the edge crosses north
            merge_azimuth_ranges(set, {0, a <= M_PI ? a : p});
            merge_azimuth_ranges(set, {a >= M_PI ? a : p, 2 * M_PI});
        } else {
            merge_azimuth_ranges(set, {std::min(a, p), std::max(a, p)});
        }
        previous = a;
    }
    return set;
}

// Keeps the ranges in the set pairwise disjoint. An overlapping range is taken out and its union
// with the new one merged again, since the wider range may now reach others: 15-35 merged into
// {10-20, 30-40} becomes 10-35, then 10-40. Each round removes one range, so the recursion ends.
void merge_azimuth_ranges(AzimuthRangeSet& set, AzimuthRange range) {
    for (auto it = set.begin(); it != set.end(); ++it)
        if (overlaps(*it, range)) {
            const AzimuthRange merged{std::min(it->start, range.start), std::max(it->end, range.end)};
            // The union is built before this erase and the loop is left right after it, because
            // erasing invalidates the iterator.
            set.erase(it);
            merge_azimuth_ranges(set, merged);
            return;
        }
    set.push_back(range);
}

bool isAzimuthInRanges(const AzimuthRangeSet& set, double azimuth) {
    return std::any_of(set.begin(), set.end(),
                       [&](const AzimuthRange& r) { return r.start <= azimuth && azimuth <= r.end; });
}

Point closestPointOnSegment(const Point& p, const Point& a, const Point& b) {
    const Point ap = minus(p, a), ab = minus(b, a);
    const double along = dot(ap, ab);
    // Guards the division below against a segment of almost no length. When the point sits on a,
    // or its projection falls on a, the answer is a anyway.
    if (dot(ap, ap) >= kEpsilon && dot(ab, ab) >= kEpsilon && std::fabs(along) > kEpsilon) {
        const double t = along / dot(ab, ab);
        if (t < 0)
            return a;
        if (t > 1)
            return b;
        return {a.x + t * ab.x, a.y + t * ab.y};
    }
    return a;
}

// An empty outline returns the point itself, so distanceToPolygon then reports 0. Squared
// distances are enough for the comparison, and on a tie the earlier edge wins.
Point getClosestPointOnPolygon(const Point& p, const Polygon& polygon) {
    if (polygon.empty())
        return p;
    Point best = polygon[0];
    double bestDistance = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i + 1 < polygon.size(); ++i) {
        const Point c = closestPointOnSegment(p, polygon[i], polygon[i + 1]);
        const Point d = minus(c, p);
        if (dot(d, d) < bestDistance) {
            bestDistance = dot(d, d);
            best = c;
        }
    }
    return best;
}

// Measures to the outline, not to the area: a point inside a building still gets a positive
// distance to its nearest wall.
std::pair<double, Point> distanceToPolygon(const Point& p, const Polygon& polygon) {
    const Point c = getClosestPointOnPolygon(p, polygon);
    return {norm(minus(c, p)), c};
}

bool isPointInPolygon(const Polygon& polygon, const Point& p) {
    bool inside = false;
    for (size_t i = 0; i + 1 < polygon.size(); ++i) {
        Point q = polygon[i], r = polygon[i + 1];
        if (std::fabs(q.x - p.x) < kEpsilon)
            q.x += kEpsilon;
        if (std::fabs(r.x - p.x) < kEpsilon)
            r.x += kEpsilon;
        if (p.y < std::min(q.y, r.y) || p.y > std::max(q.y, r.y) || p.x > std::max(q.x, r.x) ||
            std::fabs(r.y - q.y) < kEpsilon)
            continue;
        // Counts the edges that a ray running east from the point crosses. For the point (1, 5)
        // and an edge from (4, 0) to (4, 10) the crossing is at x = 4, east of the point, so the
        // state flips.
        if (q.x + (p.y - q.y) / (r.y - q.y) * (r.x - q.x) > p.x)
            inside = !inside;
    }
    return inside;
}

Bounds boundingBox(const Polygon& points) {
    Bounds b;
    if (points.empty())
        return b;
    // Starting from the first point rather than from zeros keeps the origin out of the box when
    // the outline lies away from it.
    b = {points[0].x, points[0].y, points[0].x, points[0].y};
    for (const Point& p : points) {
        b.minX = std::min(b.minX, p.x);
        b.minY = std::min(b.minY, p.y);
        b.maxX = std::max(b.maxX, p.x);
        b.maxY = std::max(b.maxY, p.y);
    }
    return b;
}

bool boundsContain(const Bounds& b, const Point& p) {
    return p.x >= b.minX && p.x <= b.maxX && p.y >= b.minY && p.y <= b.maxY;
}

// The points run counter-clockwise from the end of the first semi-axis, and the first is not
// repeated, so the result is not a closed ring. A count of 0 gives an empty polygon.
Polygon makeEllipse(const Point& center, double sx, double sy, double rotation, unsigned count) {
    Polygon out;
    const double c = std::cos(rotation), s = std::sin(rotation);
    for (unsigned k = 0; k < count; ++k) {
        const double theta = 2 * M_PI * k / count;
        const double x = sx * std::cos(theta), y = sy * std::sin(theta);
        out.push_back({c * x - s * y + center.x, s * x + c * y + center.y});
    }
    return out;
}

PolygonReal2D inflatePolygon(const PolygonReal2D& polygon, float distance) {
    if (distance < 0) {
        QJMM_INFO("#Warning, PLOS: invalid distance %{public}F", double(distance));
        return {};
    }
    const size_t n = polygon.size();
    // A closed triangle already takes 4 points, the first one being repeated.
    if (n <= 3) {
        QJMM_INFO("#Warning, PLOS: invalid polygon size %{public}d", int(n));
        return {};
    }
    // The bisector rule moves a counter-clockwise ring outwards; a clockwise one is turned round so that
    // its points move outwards too (else every sample outside a building would lie inside it).
    const double winding = signedArea(polygon) < 0 ? -1 : 1;
    const float h = std::sqrt(distance);
    PolygonReal2D out{{0, 0}};
    for (size_t i = 1; i < n; ++i) {
        const Point& p = polygon[i];
        const Point& a = polygon[i - 1];
        // After the last point the neighbour is polygon[1], because polygon[0] is the same point
        // as the last and would give an edge of no length.
        const Point& b = polygon[i + 1 < n ? i + 1 : 1];
        const Point e1 = minus(a, p), e2 = minus(b, p);
        const double l1 = norm(e1), l2 = norm(e2);
        if (l1 < kEpsilon || l2 < kEpsilon) {
            QJMM_INFO("#Warning, PLOS: edge too small!");
            return {};
        }
        const Point u1{e1.x / l1, e1.y / l1}, u2{e2.x / l2, e2.y / l2};
        // v points away from the middle of the two edge directions: out of a convex corner, but
        // into the building at a reflex one, which is why s flips it there.
        const Point v = minus(p, Point{p.x + (u1.x + u2.x) / 2, p.y + (u1.y + u2.y) / 2});
        Point direction;
        if (norm(v) < kEpsilon) {
            // On a straight run the edge directions cancel and v vanishes, so the normal of the
            // edge is used instead.
            direction = {-u1.y, u1.x};
        } else {
            const double s = e1.y * e2.x - e1.x * e2.y > 0 ? 1 : -1;
            direction = {s * v.x / norm(v), s * v.y / norm(v)};
        }
        out.push_back({p.x + winding * double(h) * direction.x, p.y + winding * double(h) * direction.y});
    }
    // The placeholder at the front takes the moved closing point, which closes the new ring.
    out[0] = out.back();
    return out;
}

std::vector<Particle> sampleParticlesOnPolygon(const PolygonReal2D& polygon, float step) {
    if (!(step > 0)) {
        QJMM_INFO("#Warning, PLOS: invalid step size %{public}f", double(step));
        return {};
    }
    std::vector<Particle> out;
    if (polygon.empty())
        return out;
    Point s = polygon[0];
    for (size_t i = 1; i < polygon.size(); ++i) {
        const Point& p = polygon[i];
        const Point d = minus(p, s);
        const double length = norm(d);
        // s is not advanced here, so the next edge is measured from the last point kept and a
        // chain of tiny edges still adds up to a usable one.
        if (length < kEpsilon) {
            QJMM_INFO("#Warning, PLOS: miniscule edge!");
            continue;
        }
        const Point u{d.x / length, d.y / length};
        const float increment = float(double(step) / length);
        // t is the fraction of the edge covered, and the end is left to the next edge as its
        // start. A 10 m edge with a step of 4 m gives points at 0, 4 and 8 m, each with two
        // opposite headings, so 6 particles.
        for (float t = 0; t < 1;) {
            const Point at{s.x + double(t) * d.x, s.y + double(t) * d.y};
            out.push_back({at, u});
            out.push_back({at, {-u.x, -u.y}});
            if (out.size() >= kMaximumParticles) {
                QJMM_INFO("#Warning, PLOS: particles capped at,%{public}zu", kMaximumParticles);
                return out;
            }
            const float next = t + increment;
            if (!(next > t)) // a step too small for single precision would never end the edge
                break;
            t = next;
        }
        s = p;
    }
    return out;
}

std::vector<Particle> sampleExteriorPoints(const PolygonReal2D& polygon, const float& outsideOffset,
                                           const float& stepSize) {
    if (outsideOffset < 0) {
        QJMM_INFO("#Warning, PLOS: invalid outside offset %{public}f", double(outsideOffset));
        return {};
    }
    if (polygon.size() <= 3) {
        QJMM_INFO("#Warning, PLOS: bad poly, bad!");
        return {};
    }
    return sampleParticlesOnPolygon(inflatePolygon(polygon, outsideOffset), stepSize);
}

} // namespace QJPlosPolygon
