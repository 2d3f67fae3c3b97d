/*
 * Answers geometric and connectivity questions about single records of a vector tile. A road
 * feature is made by create, which checks the record and then measures its segments once; the
 * later conversions between vertex offset, fraction and metres read those stored lengths.
 * roadsAtIntersection turns a fraction into a vertex offset, looks for the nearest junction in the
 * tile's tables and hands over to getCrossTileFeatures when the line's end is reached or no
 * junction is left. Roads in the answers are new features made by the same create. Features point
 * into the tile's data, so they must hold the tile as long as they live.
 */
#include "Daemon/Positioning/MapMatching/QJMapDataFeature.h"

#include "Daemon/Positioning/MapMatching/QJMapMatchingLog.h"
#include "Daemon/Shared/MapTiles/QJMapTiles.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

// The index takes the low 12 bits, the row the 26 above them and the column the rest: column 1,
// row 2, index 3 gives 2^38 + 8192 + 3. An index of 4096 or more would run into the row's bits,
// which is why the create functions bound it first. Both directions of travel of one line share
// the value.
uint64_t identifierOf(const PVTileKey& key, size_t recordIndex) {
    return (uint64_t(key.column()) << 38) | (uint64_t(key.row()) << 12) | uint64_t(recordIndex);
}

// Tile-local x grows eastward and y northward, so atan2 takes x first to count clockwise from
// north: a step of (1, 0) gives 90. The result lies in [-180, 180], and coinciding points give 0.
double bearing(const std::array<float, 2>& a, const std::array<float, 2>& b) {
    return std::atan2(double(b[0] - a[0]), double(b[1] - a[1])) * 180.0 / M_PI;
}

// fmod keeps the sign of its argument, so -90 stays -90 and becomes 270 by the addition.
double normalised(double degrees) {
    double d = std::fmod(degrees, 360.0);
    if (d < 0)
        d += 360.0;
    // A tiny negative angle plus 360 can round to exactly 360, which would fall outside [0, 360).
    return d >= 360.0 ? 0.0 : d;
}

// The first section of a line when it lies within the line's points.
bool firstSection(const PVVectorLine& line, size_t& first, size_t& count) {
    if (line.sections.empty())
        return false;
    // Both values are written before the range is checked, so they mean something only when the
    // result is true.
    first = line.sections[0].firstPoint;
    count = line.sections[0].pointCount;
    return first + count <= line.points.size();
}

} // namespace

// ---- base ----

QJMapDataFeatureBase::QJMapDataFeatureBase(const PVVectorLine& feature, PVVectorTileRef tile, size_t recordIndex)
    : fFeature(&feature), fTile(std::move(tile)), fKey(identifierOf(fTile->key, recordIndex)) {
    // The key is computed from fTile, not from the parameter, which has been moved from by then;
    // this relies on fTile being declared before fKey.
    fDistCalc.reset();
}

QJMapDataFeatureBase::~QJMapDataFeatureBase() = default;

// An unnamed feature gives no value rather than an empty string, whereas description prints empty
// quotes for it.
std::optional<std::string> QJMapDataFeatureBase::name() const {
    if (fFeature->name.empty())
        return std::nullopt;
    return fFeature->name;
}

// Only the class name and the address go through the fixed buffer; the feature's name is appended
// as a string, so its length does not matter.
std::string QJMapDataFeatureBase::description() const {
    char buffer[64];
    snprintf(buffer, sizeof buffer, "<%s: %p> ", className(), (const void*)this);
    return buffer + ("\"" + fFeature->name + "\"");
}

// Tile-local units are no fixed number of metres, so both points are taken through the plane to
// latitude and longitude before they are measured.
float QJMapDataFeatureBase::distanceBetweenTilePoints(const PVVectorTile& tile, const std::array<float, 2>& from,
                                                      const std::array<float, 2>& to) {
    const QJPlanePoint a = tilePointToPlane(tile.key.tileID(), from[0], from[1]);
    const QJPlanePoint b = tilePointToPlane(tile.key.tileID(), to[0], to[1]);
    const auto [latA, lonA] = planeToGeographic(a.x, a.y);
    const auto [latB, lonB] = planeToGeographic(b.x, b.y);
    return float(fDistCalc.calculateDistanceBetweenCoordinates(latA, lonA, latB, lonB, 0));
}

// ---- road lines ----

QJMapDataMultiPointFeatureRef QJMapDataMultiPointFeature::create(const PVVectorTileRef& tile, size_t lineIndex,
                                                                 float vertexOffset, bool forward,
                                                                 const std::shared_ptr<QJMapDataSource>& source) {
    // These checks come before construction because the constructor indexes the tile's lines
    // without a check of its own.
    if (!tile || !source || lineIndex >= tile->lines.size())
        return nullptr;
    if (lineIndex >= QJMapDataSourceBase::kMaximumRecordsPerTile) {
        QJMM_DEBUG("#Warning QJMM, line record beyond the identifier's room,%{public}zu", lineIndex);
        return nullptr;
    }
    size_t first = 0, count = 0;
    // A line of fewer than two points has no length and no direction: it is no road to move along.
    if (!firstSection(tile->lines[lineIndex], first, count) || count < 2)
        return nullptr;
    auto feature = QJMapDataMultiPointFeatureRef(new QJMapDataMultiPointFeature(tile, lineIndex, forward, source));
    // Must run before the feature is handed out: until then the vertex count is 0, and the
    // conversions subtract 1 from it. It also needs the two points checked above.
    feature->computeOffsetDistances(vertexOffset);
    return feature;
}

QJMapDataMultiPointFeature::QJMapDataMultiPointFeature(const PVVectorTileRef& tile, size_t lineIndex, bool forward,
                                                       std::shared_ptr<QJMapDataSource> source)
    : QJMapDataFeatureBase(tile->lines[lineIndex], tile, lineIndex), fSource(std::move(source)),
      fLineIndex(lineIndex), fForward(forward) {}

// Returns the points of the whole line, not just those of the section, so callers add first to
// their vertex numbers.
const std::vector<std::array<float, 2>>& QJMapDataMultiPointFeature::firstSectionPoints(size_t& first,
                                                                                       size_t& count) const {
    firstSection(*fFeature, first, count); // checked at construction
    return fFeature->points;
}

// Measures each segment and turns the vertex offset x into a fraction of the length. Whole
// segments before x count in full and the one containing x in part: with segments of 100 and 300 m
// and x = 1.5, the sum is 100 + 0.5 * 300 = 250, and the offset 250 / 400 = 0.625.
void QJMapDataMultiPointFeature::computeOffsetDistances(float x) {
    size_t first = 0, n = 0;
    const auto& points = firstSectionPoints(first, n);
    fVertexCount = n;
    fVertexDistances.assign(n - 1, 0.0f);
    fLength = 0;
    fOffset = 0;
    for (size_t i = 1; i < n; ++i) {
        const float s = distanceBetweenTilePoints(*fTile, points[first + i - 1], points[first + i]);
        fVertexDistances[i - 1] = s;
        fLength += s;
        if (double(i) <= x)
            fOffset += s;
        else if (double(i) - x < 1)
            fOffset += (x - double(i - 1)) * s;
    }
    // A line whose points all coincide has no length: its only position is its start.
    fOffset = fLength > 0 ? fOffset / fLength : 0;
}

// Sums the segments touched by the span, weighting the first and last by the part covered. With
// segments of 100 and 300 m, a = 0.5 and b = 1 give 0.5 * 100 + 0.5 * 300 = 200.
double QJMapDataMultiPointFeature::meterDistanceFromVertexOffset(float a, float b) const {
    // Written as negated comparisons so that NaN also ends here, before the conversion to an
    // unsigned integer.
    if (!(a >= 0) || !(b >= 0))
        return 0;
    const uint64_t e = uint64_t(std::ceil(double(a) + double(b)));
    const uint64_t f = uint64_t(std::floor(a));
    if (e <= f)
        return 0;
    const uint64_t m = e - f;
    double sum = 0;
    for (uint64_t k = 0; k < m && f + k < fVertexDistances.size(); ++k) {
        double w = 1;
        if (k == 0)
            w = double(f) - a + 1;
        // Subtracts rather than assigns, since a span within one segment is trimmed at both ends:
        // a = 0.25, b = 0.5 gives 0.75 - 0.25 = 0.5.
        if (k == m - 1)
            w -= double(e) - (double(a) + double(b));
        sum += w * fVertexDistances[f + k];
    }
    return sum;
}

// The inverse of the fraction made in computeOffsetDistances. For 0.625 of segments of 100 and 300
// m, m starts at 250 and falls to 150, then to -150 with i = 2; the result is 2 - 150 / 300 = 1.5.
// NaN counts as the start of the line.
float QJMapDataMultiPointFeature::vertexOffsetFromOffset(double p) const {
    const double q = std::clamp(std::isnan(p) ? 0.0 : p, 0.0, 1.0);
    double m = q * fLength;
    size_t i = 0;
    while (fVertexCount - 1 > i) {
        m -= fVertexDistances[i];
        i += 1;
        if (m <= 0)
            break;
    }
    double result = 0;
    if (i > 0) {
        const double d = fVertexDistances[i - 1];
        // A segment of zero length holds one point: its end.
        result = d > 0 ? double(i) + m / d : double(i);
    }
    // Rounding in the summed length can leave a small positive remainder after the last segment,
    // which would put the result past the last vertex.
    return float(std::clamp(result, 0.0, double(fVertexCount - 1)));
}

// Adds to the lists it is given and leaves them alone when the end is not on an edge or is too
// far. Only status 1 empties them, including roads the caller had already put in. Any of the
// output pointers may be null.
void QJMapDataMultiPointFeature::getCrossTileFeatures(float o, double d, bool forward, bool next, List* outgoing,
                                                      List* incoming, double* distance, int32_t* status) {
    auto finish = [&](double dist, int32_t st) {
        if (distance)
            *distance = dist;
        if (status)
            *status = st;
    };
    auto emptyLists = [&] {
        if (outgoing)
            outgoing->clear();
        if (incoming)
            incoming->clear();
    };
    size_t first = 0, n = 0;
    const auto& points = firstSectionPoints(first, n);
    // Ahead of a traveller along the point order, and behind one against it, lies the last point;
    // the other two cases lead to the first.
    const bool atLast = next == forward;
    const auto& end = points[first + (atLast ? n - 1 : 0)];
    const float u = end[0], v = end[1];
    const int64_t tx = fTile->key.column(), ty = fTile->key.row();
    int64_t c0 = tx, c1 = tx, r0 = ty, r1 = ty;
    // An end on one edge widens the range by one neighbour, an end in a corner by three: at column
    // 5, row 7 the point (1, 1) gives columns 5 to 6 and rows 6 to 7, less the tile itself.
    if (std::fabs(u) < 1e-6f)
        c0 = tx - 1;
    else if (std::fabs(u - 1.0f) < 1e-6f)
        c1 = tx + 1;
    if (std::fabs(v) < 1e-6f)
        r1 = ty + 1; // the south edge: rows count southward
    else if (std::fabs(v - 1.0f) < 1e-6f)
        r0 = ty - 1;
    if (c0 == c1 && r0 == r1) {
        finish(-1, 0);
        return;
    }
    const double h = atLast ? meterDistanceFromVertexOffset(o, float(n - 1) - o) : meterDistanceFromVertexOffset(0, o);
    if (h > d) {
        finish(-1, 0);
        return;
    }
    const int32_t style = fSource->tileSetStyle();
    const int64_t zoom = fSource->zoomLevel();
    if (zoom == 0) {
        emptyLists();
        finish(-1, 1);
        return;
    }
    // Columns and rows are unsigned: a range that would start before the world's first is empty.
    if (c0 < 0 || r0 < 0) {
        finish(h, 0);
        return;
    }
    // The far side of the world is clipped instead: at zoom 3 the last column and row are 7.
    // Columns do not wrap around.
    const int64_t last = (int64_t(1) << zoom) - 1;
    for (int64_t c = c0; c <= std::min(c1, last); ++c)
        for (int64_t r = r0; r <= std::min(r1, last); ++r) {
            if (c == tx && r == ty)
                continue;
            const PVVectorTileRef tile = fSource->tileForKey(QJMapDataSourceBase::makeKey(
                uint32_t(c), uint32_t(r), zoom, style));
            // One absent neighbour voids the whole answer, because a partial list could not be
            // told from a complete one.
            if (!tile) {
                fSource->updateTileCache();
                emptyLists();
                finish(-1, 1);
                return;
            }
            // Moves the neighbour's points into this tile's frame. An end at (1, 0.4) meets the
            // eastern neighbour's point (0, 0.4), as 1 + 0 = 1; the row to the south has a larger
            // number but a lower y, hence -1.
            const float dx = c > tx ? 1.0f : c < tx ? -1.0f : 0.0f;
            const float dy = r > ty ? -1.0f : r < ty ? 1.0f : 0.0f;
            for (size_t li = 0; li < tile->lines.size(); ++li) {
                const PVVectorLine& line = tile->lines[li];
                // The line cut at the edge is continued only by lines of the same road, not by
                // others that happen to end at the same point.
                if (line.sectionCount() != 1 || line.type != 1 || !PVVectorLineIsSameRoad(line, *fFeature))
                    continue;
                size_t lf = 0, ln = 0;
                if (!firstSection(line, lf, ln) || ln < 2)
                    continue;
                // Both ends are tested, so a line with both ends at this point is entered once for
                // each.
                for (int which = 0; which < 2; ++which) {
                    const auto& p = line.points[lf + (which == 0 ? 0 : ln - 1)];
                    if (!(std::fabs(u - (dx + p[0])) < 1e-6f && std::fabs(v - (dy + p[1])) < 1e-6f))
                        continue;
                    const float vertex = which == 0 ? 0.0f : float(ln - 1);
                    const int32_t code = line.travelDirection;
                    // Travel along the points leaves from the first point and arrives at the last;
                    // travel against them does the opposite, so the lists swap in the second case
                    // below. A railway counts as open both ways whatever its direction code.
                    if (code == fSource->travelDirectionBoth() || code == fSource->travelDirectionPositive() ||
                        line.railway)
                        if (auto f = create(tile, li, vertex, true, fSource)) {
                            List* list = which == 0 ? outgoing : incoming;
                            if (list)
                                list->push_back(f);
                        }
                    if (code == fSource->travelDirectionBoth() || code == fSource->travelDirectionNegative() ||
                        line.railway)
                        if (auto f = create(tile, li, vertex, false, fSource)) {
                            List* list = which == 0 ? incoming : outgoing;
                            if (list)
                                list->push_back(f);
                        }
                }
            }
        }
    finish(h, 0);
}

// Picks the nearest junction on the query side, gathers the roads there by direction of travel and
// reports the position moved towards it. The road queried is not filtered out of the answer.
// Unlike in getCrossTileFeatures, the caller's lists are replaced.
void QJMapDataMultiPointFeature::roadsAtIntersection(double p, double d, bool forward, bool next, List* outgoingOut,
                                                     List* incomingOut, double* projection, double* distanceOut,
                                                     int32_t* statusOut) {
    size_t first = 0, n = 0;
    firstSectionPoints(first, n);
    const float o = vertexOffsetFromOffset(p);
    const bool ahead = next == forward;
    const int64_t E = ahead ? int64_t(n) - 1 : 0;
    const int64_t I = ahead ? int64_t(std::floor(o)) : int64_t(std::ceil(o));
    // A junction exactly at the position is passed over, so that a query made from it finds the
    // next one: at o = 2 ahead, only vertices above 2 count. At the end vertex nothing lies
    // beyond, so D steps back by one and the end itself is accepted at distance 0.
    const int64_t D = I == E ? (ahead ? E - 1 : E + 1) : I;

    const PVVectorTile& tile = *fTile;
    bool found = false, atEnd = false;
    uint32_t junction = 0;
    double best = 0;
    const uint64_t runEnd = uint64_t(fFeature->runStart) + fFeature->runLength;
    for (uint64_t s = fFeature->runStart; s < runEnd && s < tile.sortedPointsOnRoad.size(); ++s) {
        // The line's run holds indices into pointsOnRoad, so both the run and each index are
        // checked against their tables.
        const uint32_t index = tile.sortedPointsOnRoad[s];
        if (index >= tile.pointsOnRoad.size())
            continue;
        const PVVectorPointOnRoad& record = tile.pointsOnRoad[index];
        if (record.section >= 2) {
            QJMM_DEBUG("QJMM, Connectivity query found a junction to a feature with more than one section. "
                       "Ignoring feature.");
            continue;
        }
        const int64_t K = record.vertex;
        if (!(ahead ? K > D : K < D))
            continue;
        // Counted in vertices, not metres; along one line on one side both give the same order. Of
        // several records at the same vertex the first is kept.
        const double distance = std::fabs(double(o) - double(K));
        if (!found || distance < best) {
            found = true;
            best = distance;
            junction = record.junction;
            atEnd = K == E;
        }
    }

    List outgoing, incoming;
    double result = -1;
    int32_t status = 0;
    if (found) {
        const double dist = ahead ? meterDistanceFromVertexOffset(o, float(best))
                                  : meterDistanceFromVertexOffset(float(double(o) - best), float(best));
        // A junction beyond d leaves the distance at -1 and the lists empty, with status 0.
        if (dist <= d && junction < tile.junctions.size()) {
            result = dist;
            const PVVectorJunction& j = tile.junctions[junction];
            for (uint64_t k = j.firstPoint; k < uint64_t(j.firstPoint) + j.pointCount && k < tile.pointsOnRoad.size();
                 ++k) {
                const PVVectorPointOnRoad& record = tile.pointsOnRoad[k];
                if (record.line >= tile.lines.size())
                    continue;
                const PVVectorLine& line = tile.lines[record.line];
                if (line.sectionCount() != 1 || line.type != 1)
                    continue;
                size_t lf = 0, ln = 0;
                if (!firstSection(line, lf, ln) || record.vertex >= ln)
                    continue;
                // At the junction's vertex S a line can be left only if points follow in the
                // direction of travel, and reached only if points precede. A two-way line of three
                // points met at S = 1 thus gives two outgoing and two incoming entries; at S = 0
                // it gives one of each.
                const uint32_t S = record.vertex;
                const int32_t code = line.travelDirection;
                if (code == fSource->travelDirectionBoth() || code == fSource->travelDirectionPositive() ||
                    line.railway)
                    if (auto f = create(fTile, record.line, float(S), true, fSource)) {
                        if (S + 1 < ln)
                            outgoing.push_back(f);
                        if (S > 0)
                            incoming.push_back(f);
                    }
                if (code == fSource->travelDirectionBoth() || code == fSource->travelDirectionNegative() ||
                    line.railway)
                    if (auto f = create(fTile, record.line, float(S), false, fSource)) {
                        if (S > 0)
                            outgoing.push_back(f);
                        if (S + 1 < ln)
                            incoming.push_back(f);
                    }
            }
            // A junction at the line's end may also lie on the tile's edge, where roads go on in
            // the neighbour. If that tile is absent the lists come back empty with status 1, but
            // the junction's distance stays.
            if (atEnd) {
                double temporary = 0;
                getCrossTileFeatures(o, d, forward, next, &outgoing, &incoming, &temporary, &status);
                if (temporary != -1 && temporary < result)
                    result = temporary;
            }
        }
    } else {
        // Without a junction on this side the line may merely be cut by the tile's edge.
        getCrossTileFeatures(o, d, forward, next, &outgoing, &incoming, &result, &status);
    }

    if (projection) {
        const double L = fLength;
        // With no distance found the position moves by the full d, held within the line: at 0.25
        // of 400 m, 50 m ahead gives 150 / 400 = 0.375. A line without length keeps p.
        const double J = result == -1 ? d : result;
        *projection = L > 0 ? (!ahead ? std::max(L * p - J, 0.0) : std::min(L * p + J, L)) / L : p;
    }
    if (distanceOut)
        *distanceOut = result;
    if (statusOut)
        *statusOut = status;
    if (outgoingOut)
        *outgoingOut = std::move(outgoing);
    if (incomingOut)
        *incomingOut = std::move(incoming);
}

// On a vertex the course is the mean of the bearings before and after it; between vertices it is
// that of the segment.
QJMapDataLocationFix QJMapDataMultiPointFeature::locationFixAtProjection(double p, bool forward) const {
    size_t first = 0, n = 0;
    const auto& all = firstSectionPoints(first, n);
    auto point = [&](size_t i) { return all[first + i]; };
    const float o = vertexOffsetFromOffset(p);
    const size_t B = size_t(std::floor(o));
    const float t = o - float(B);
    std::array<float, 2> at;
    double course = 0;
    if (n == 1) {
        at = point(0);
    } else if (t < 1e-6f) {
        at = point(B);
        if (n == 2 || B == 0) {
            course = bearing(point(0), point(1));
        } else if (B == n - 1) {
            course = bearing(point(n - 2), point(n - 1));
        } else {
            const double a1 = normalised(bearing(point(B - 1), point(B)));
            const double a2 = normalised(bearing(point(B), point(B + 1)));
            course = (a1 + a2) / 2;
            // Bearings on either side of north average to the opposite direction: 350 and 30 give
            // 190, which is turned back to 10.
            if (std::fabs(a1 - a2) > 180)
                course += course < 180 ? 180 : -180;
        }
    } else {
        // Point B + 1 exists here, since the offset is at most n - 1 and has a fractional part.
        const auto a = point(B), b = point(B + 1);
        at = {a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1])};
        course = bearing(a, b);
    }
    const QJPlanePoint m = tilePointToPlane(fTile->key.tileID(), at[0], at[1]);
    const auto [latitude, longitude] = planeToGeographic(m.x, m.y);
    QJMapDataLocationFix fix;
    fix.latitude = latitude;
    fix.longitude = longitude;
    // The course so far follows the point order; travel against it is the reverse.
    fix.course = normalised(course + (forward ? 0 : 180));
    return fix;
}

// Averages fractions along the line rather than coordinates, so the result stays on the road even
// in a bend: 0.2 and 0.4 give the point at 0.3. Without offsets the feature's own position is
// used.
QJMapDataLocationFix QJMapDataMultiPointFeature::interpolateProjections(const double* offsets, size_t count,
                                                                         double* projection) const {
    double mean = fOffset;
    if (offsets && count > 0) {
        double sum = 0;
        for (size_t i = 0; i < count; ++i)
            sum += offsets[i];
        mean = sum / double(count);
    }
    if (projection)
        *projection = mean;
    return locationFixAtProjection(mean, fForward);
}

// The number in brackets is the position as a fraction of the length, not in metres.
std::string QJMapDataMultiPointFeature::description() const {
    char buffer[96];
    snprintf(buffer, sizeof buffer, "<QJMapDataMultiPointFeature: %p> ", (const void*)this);
    char offset[32];
    snprintf(offset, sizeof offset, " (%f)", fOffset);
    return buffer + ("\"" + fFeature->name + "\"") + offset;
}

// ---- buildings ----

QJMapDataBuildingFeatureRef QJMapDataBuildingFeature::create(const PVVectorTileRef& tile, size_t footprintIndex,
                                                             const std::shared_ptr<QJMapDataSourceBase>& source) {
    if (!tile || footprintIndex >= tile->footprints.size() ||
        footprintIndex >= QJMapDataSourceBase::kMaximumRecordsPerTile)
        return nullptr;
    // Checked first, as the constructor binds references into the footprint table at this index.
    return QJMapDataBuildingFeatureRef(new QJMapDataBuildingFeature(tile, footprintIndex, source));
}

// The base takes the footprint's outline as its line record, so name and sectionCount speak of the
// outline. fFootprint points into the tile that the base holds.
QJMapDataBuildingFeature::QJMapDataBuildingFeature(const PVVectorTileRef& tile, size_t footprintIndex,
                                                   std::shared_ptr<QJMapDataSourceBase> source)
    : QJMapDataFeatureBase(tile->footprints[footprintIndex].outline, tile, footprintIndex),
      fFootprint(&tile->footprints[footprintIndex]), fSource(std::move(source)) {}
