/*
 * Checks how a feature made from one record of a vector tile converts between offsets, vertex
 * offsets, metres and courses, and which roads it finds at a junction. The tests build tiles by
 * hand in tile units, u growing eastward and v northward from 0 to 1, or let the platform's loader
 * build them. A junction query looks at the tiles cached in the source, so a test fills that cache
 * before asking. Status 0 means the query was answered, even with empty lists; status 1 means a
 * tile it needed was not cached.
 */
#include "Daemon/Positioning/MapMatching/QJMapDataFeature.h"

#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/MapMatching/Tests/QJMapDataTestTiles.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Platform/MapData/PVMapData.h"
#include "Platform/Testing/PVDrain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_map_data_feature_tests {

using namespace qjtest;

namespace {

// Moves a tile point by a distance along a compass bearing: the sine goes to u (east) and the
// cosine to v (north), so 0 degrees changes v alone. Both axes use the scale of v.
std::array<float, 2> towards(std::array<float, 2> from, double degrees, double metres) {
    const double s = metres * vPerMetre();
    return {from[0] + float(s * std::sin(degrees * M_PI / 180)), from[1] + float(s * std::cos(degrees * M_PI / 180))};
}

// Gives each test a fresh source over simulated map data. That data is shared by the whole
// process, so it is reset both before and after a test.
class MapDataFeatureTest : public ::testing::Test {
protected:
    void SetUp() override {
        QJCommonSetRunLoop(PVRunLoop::main()); // tile loads start on the daemon's main run loop
        pvsim::MapData::reset();
        source = QJMapDataSource::create(kStyle, kZoom);
    }
    void TearDown() override {
        // The hints go first so that the source wants no more tiles. The drain comes after the
        // source is released and before the reset, so work still queued on the run loop does not
        // reach into the next test.
        source->removeAllCacheHints();
        source.reset();
        pvtest::drain();
        pvsim::MapData::reset();
    }
    // Copies the tile into a shared one of its own, so a caller may pass a temporary. The result
    // is null when the record cannot stand for a road, which is why callers assert on it before
    // use.
    QJMapDataMultiPointFeatureRef featureOn(const PVVectorTile& tile, size_t index, float vertexOffset,
                                            bool forward = true) {
        return QJMapDataMultiPointFeature::create(std::make_shared<PVVectorTile>(tile), index, vertexOffset, forward,
                                                  source);
    }
    std::shared_ptr<QJMapDataSource> source;
};

} // namespace

TEST_F(MapDataFeatureTest, OffsetsVertexOffsetsAndMetres) {
    const std::array<float, 2> a{0.5f, 0.2f};
    const auto b = towards(a, 0, 10), c = towards(b, 0, 30);
    // Vertex offset 1.5 is half-way along the second segment: the whole part counts vertices and
    // the fraction is the share of the segment after that vertex.
    auto f = featureOn(tileAt(keyAt(), {line(1, {a, b, c})}), 0, 1.5f);
    ASSERT_NE(f, nullptr);
    const float d0 = f->vertexDistances()[0], d1 = f->vertexDistances()[1];
    EXPECT_NEAR(d0, 10, 0.05);
    EXPECT_NEAR(d1, 30, 0.05);
    // An offset is the share of the line's length, not of its vertices: (10 + 15) / 40 = 0.625,
    // while 1.5 of 2 segments would give 0.75.
    EXPECT_NEAR(f->offset(), (d0 + 0.5 * d1) / (d0 + d1), 1e-6);
    EXPECT_NEAR(f->offset(), 0.625, 1e-3);
    EXPECT_NEAR(f->vertexOffsetFromOffset(f->offset()), 1.5, 1e-4);
    // The second argument is a span in vertex offsets, not an end position. From 0.5 over 1.0 runs
    // to 1.5: half of 10 m plus half of 30 m is 20 m.
    EXPECT_NEAR(f->meterDistanceFromVertexOffset(0.5f, 1.0f), 0.5 * d0 + 0.5 * d1, 1e-4);
    EXPECT_NEAR(f->meterDistanceFromVertexOffset(0.5f, 1.0f), 20, 0.05);
    EXPECT_DOUBLE_EQ(f->meterDistanceFromVertexOffset(0, 0), 0);
    EXPECT_FLOAT_EQ(f->vertexOffsetFromOffset(1.5), 2.0f); // clamped to the line

    const auto fix = f->locationFixAtProjection(0, true);
    const auto [latitude, longitude] = coordinateOf(keyAt(), a[0], a[1]);
    EXPECT_NEAR(fix.latitude, latitude, 1e-7);
    EXPECT_NEAR(fix.longitude, longitude, 1e-7);
    EXPECT_NEAR(fix.course, 0, 1e-3);
    // Starts at a value the mean of the two offsets cannot have, so the check fails if the call
    // leaves it unwritten.
    double mean = -1;
    const double offsets[] = {0.2, 0.4};
    f->interpolateProjections(offsets, 2, &mean);
    EXPECT_DOUBLE_EQ(mean, 0.3);
}

// Lines that cannot stand for a road, and lines whose segments have no length.
TEST_F(MapDataFeatureTest, DegenerateLines) {
    PVVectorLine empty = line(1, {});
    PVVectorLine noSections = line(2, {{0.5f, 0.5f}, {0.6f, 0.5f}});
    noSections.sections.clear();
    PVVectorLine firstSectionEmpty = line(3, {{0.5f, 0.5f}, {0.6f, 0.5f}});
    // The first section is empty although the second covers both points; an empty first section is
    // enough to refuse the record.
    firstSectionEmpty.sections = {{0, 0}, {0, 2}};
    const PVVectorTile bad = tileAt(keyAt(), {line(0, {{0.5f, 0.5f}}), empty, noSections, firstSectionEmpty});
    for (size_t i = 0; i < bad.lines.size(); ++i)
        EXPECT_EQ(featureOn(bad, i, 0), nullptr) << i;
    // The tile has four records, so index 9 lies past the end and must give null rather than a
    // read out of bounds.
    EXPECT_EQ(featureOn(bad, 9, 0), nullptr);

    // The first line starts with a segment of no length but has a total length above zero; the
    // second has no length at all. Each would lead to 0/0 in a different place: within a segment,
    // and in the share of the whole line.
    const PVVectorTile zero =
        tileAt(keyAt(), {line(4, {{0.5f, 0.5f}, {0.5f, 0.5f}, {0.5f, 0.6f}}), line(5, {{0.5f, 0.5f}, {0.5f, 0.5f}})});
    auto f = featureOn(zero, 0, 1.0f);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(std::isnan(f->vertexOffsetFromOffset(0)));
    EXPECT_FLOAT_EQ(f->vertexOffsetFromOffset(1), 2.0f);
    auto point = featureOn(zero, 1, 0.5f);
    ASSERT_NE(point, nullptr);
    EXPECT_DOUBLE_EQ(point->offset(), 0);
    // With no length to divide, an offset above 0 still has to map to a vertex offset on the line,
    // here its last vertex.
    EXPECT_FLOAT_EQ(point->vertexOffsetFromOffset(0.5), 1.0f);
    EXPECT_FALSE(std::isnan(point->locationFixAtProjection(0.5, false).latitude));
}

TEST_F(MapDataFeatureTest, IdentifiersAreUniquePerTileAndRecord) {
    PVVectorTile tile = tileAt(keyAt(), {});
    // One record more than the limit, so that the refusal at the end of the test comes from the
    // limit and not from the index running past the list.
    tile.lines.assign(QJMapDataSourceBase::kMaximumRecordsPerTile + 1, line(1, {{0.1f, 0.1f}, {0.2f, 0.2f}}));
    auto tileRef = std::make_shared<PVVectorTile>(tile);
    auto first = QJMapDataMultiPointFeature::create(tileRef, 0, 0, true, source);
    auto last = QJMapDataMultiPointFeature::create(tileRef, 4095, 0, true, source);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(last, nullptr);
    // The record index fills the low 12 bits, the row starts at bit 12 and the column at bit 38.
    // Index 4095 sets all 12 low bits, the largest value that leaves the row untouched.
    EXPECT_EQ(first->uniqueIdentifier(), (uint64_t(townColumn()) << 38) | (uint64_t(townRow()) << 12));
    EXPECT_EQ(last->uniqueIdentifier(), first->uniqueIdentifier() | 4095);
    // Index 4096 would reach the row's bits: the record yields no feature.
    EXPECT_EQ(QJMapDataMultiPointFeature::create(tileRef, 4096, 0, true, source), nullptr);
}

TEST_F(MapDataFeatureTest, DescriptionsNameTheFeaturesOwnClass) {
    PVVectorTile tile = tileAt(keyAt(), {});
    PVVectorLine road = line(1, {{0.1f, 0.1f}, {0.2f, 0.2f}});
    road.name = "Main Street";
    tile.lines.push_back(road);
    PVVectorFootprint footprint;
    footprint.outline = line(1, {{0.1f, 0.1f}, {0.2f, 0.1f}, {0.2f, 0.2f}});
    footprint.outline.name = "Hall";
    tile.footprints.push_back(footprint);
    auto tileRef = std::make_shared<PVVectorTile>(tile);
    auto feature = QJMapDataMultiPointFeature::create(tileRef, 0, 0, true, source);
    auto building = QJMapDataBuildingFeature::create(tileRef, 0, source);
    ASSERT_NE(feature, nullptr);
    ASSERT_NE(building, nullptr);
    struct Case {
        std::string description, prefix, suffix;
    };
    // The text between prefix and suffix is left unchecked. The road's suffix also carries its
    // offset with six decimals, 0 here because the feature sits at vertex 0; the building has
    // none.
    const Case cases[] = {
        {feature->description(), "<QJMapDataMultiPointFeature: ", "> \"Main Street\" (0.000000)"},
        {building->description(), "<QJMapDataBuildingFeature: ", "> \"Hall\""},
    };
    for (const Case& c : cases) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(c.description.rfind(c.prefix, 0), 0u) << c.description;
        EXPECT_TRUE(c.description.ends_with(c.suffix)) << c.description;
    }
}

TEST_F(MapDataFeatureTest, CourseAtVerticesAndWithinSegments) {
    const std::array<float, 2> a{0.5f, 0.3f};
    const auto b = towards(a, 350, 50), c = towards(b, 10, 50);
    auto f = featureOn(tileAt(keyAt(), {line(1, {a, b, c})}), 0, 1.0f);
    ASSERT_NE(f, nullptr);
    // The segments are equally long, so the middle vertex is at offset 0.5. There the course lies
    // between 350 and 10 across north, which is 0; a plain average of the numbers would give 180.
    // Travelling backward turns it round to 180. Elsewhere the course is that of the segment the
    // offset falls in, and at offset 1 that of the last one.
    struct Case {
        double offset;
        bool forward;
        double course;
    } cases[] = {{f->offset(), true, 0}, {f->offset(), false, 180}, {0.25, true, 350}, {0.75, true, 10}, {1, true, 10}};
    for (const Case& k : cases) {
        const double course = f->locationFixAtProjection(k.offset, k.forward).course;
        // The remainder folds the difference into -180 to 180, so 359.999 counts as close to 0.
        // The two checks below then hold the raw course to 0 up to but not including 360.
        EXPECT_NEAR(std::fabs(std::remainder(course - k.course, 360.0)), 0, 0.01) << k.offset << " " << k.forward;
        EXPECT_GE(course, 0);
        EXPECT_LT(course, 360);
    }
}

// A street with a one-way branch at its third vertex and a two-way side street at its second.
TEST_F(MapDataFeatureTest, RoadsAtTheNextJunction) {
    const std::array<float, 2> p0{0.2f, 0.5f}, p1{0.4f, 0.5f}, p2{0.6f, 0.5f}, p3{0.8f, 0.5f};
    const PVVectorTile tile = tileAt(keyAt(), {line(1, {p0, p1, p2, p3}), line(2, {p2, {0.6f, 0.7f}}, 1),
                                               line(3, {p1, {0.4f, 0.3f}}, 0)});
    cacheTiles(source, {tile});
    // Half-way along the second segment, as near to vertex 1 (floor) as to vertex 2.
    auto street = featureOn(tile, 0, 1.5f);
    ASSERT_NE(street, nullptr);
    // The three segments are equal, so vertex offset 1.5 is offset 0.5 and vertex offset 0.5 is
    // about 0.167.
    const double atSecondVertex = street->offset();
    const double inFirstSegment = featureOn(tile, 0, 0.5f)->offset();

    QJMapDataMultiPointFeature::List outgoing, incoming;
    // Starting values that differ from the expected results: -1 is itself a distance the query
    // reports when it finds no junction, so the distance starts at -2.
    double projection = -1, distance = -2;
    int32_t status = -1;
    street->roadsAtIntersection(atSecondVertex, 1000, true, true, &outgoing, &incoming, &projection, &distance,
                                &status);
    // Ahead, vertex floor(1.5) = 1 is no candidate (it would win the tie): the junction is vertex 2.
    EXPECT_EQ(status, 0);
    EXPECT_NEAR(distance, 0.5 * street->vertexDistances()[1], 0.01);
    auto describe = [](const QJMapDataMultiPointFeature::List& list) {
        std::vector<std::pair<int64_t, bool>> out;
        for (const auto& f : list)
            out.push_back({f->feature().roadId, f->forward()});
        return out;
    };
    using Roads = std::vector<std::pair<int64_t, bool>>;
    // The street passes through the junction and is two-way, so it both leaves and arrives in each
    // direction. The one-way branch starts there, so it can be left by but not arrived from, and
    // is missing from the incoming list. Both lists are compared in the order returned.
    EXPECT_EQ(describe(outgoing), (Roads{{1, true}, {1, false}, {2, true}}));
    EXPECT_EQ(describe(incoming), (Roads{{1, true}, {1, false}}));
    EXPECT_GT(projection, atSecondVertex);

    // Behind vertex offset 0.5, vertex ceil(0.5) = 1 is no candidate; the first point lies inside the tile.
    street->roadsAtIntersection(inFirstSegment, 1000, true, false, &outgoing, &incoming, nullptr, &distance, &status);
    EXPECT_EQ(distance, -1);
    EXPECT_EQ(status, 0);
    // The list still held three roads from the call before, so this also shows that a query clears
    // its output lists when it finds nothing.
    EXPECT_TRUE(outgoing.empty());

    // A junction farther than the distance: nothing, and no cross-tile query.
    const size_t requests = pvsim::MapData::vectorTileLoadRequests().size();
    // The junction is 0.1 of a tile ahead, some 84 m at about 840 m a tile, far beyond the 5 m
    // allowed.
    street->roadsAtIntersection(atSecondVertex, 5, true, true, &outgoing, &incoming, &projection, &distance, &status);
    EXPECT_EQ(distance, -1);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(outgoing.empty());
    EXPECT_TRUE(incoming.empty());
    EXPECT_EQ(pvsim::MapData::vectorTileLoadRequests().size(), requests);
}

TEST_F(MapDataFeatureTest, RoadsContinueAcrossTileEdgesAndCorners) {
    // East edge: the street ends at u = 1, its two-way continuation starts at u = 0 of the next tile.
    const PVVectorTile own = tileAt(keyAt(), {line(1, {{0.9f, 0.5f}, {1.0f, 0.5f}}, 0), line(7, {{0.9f, 0.4f}, {0.0f, 0.0f}})});
    // Two roads start at the shared edge point, but the continuation is matched by road id: 1
    // carries on and 8 is left out.
    const PVVectorTile east = tileAt(keyAt(1, 0), {line(1, {{0.0f, 0.5f}, {0.2f, 0.5f}}, 0), line(8, {{0.0f, 0.5f}, {0.2f, 0.6f}})});
    cacheTiles(source, {own, east});
    auto street = featureOn(own, 0, 0);
    QJMapDataMultiPointFeature::List outgoing, incoming;
    double distance = 0;
    int32_t status = -1;
    street->roadsAtIntersection(0, 1000, true, true, &outgoing, &incoming, nullptr, &distance, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NEAR(distance, street->length(), 0.01);
    ASSERT_EQ(outgoing.size(), 1u); // the other road starting there is another road
    EXPECT_TRUE(outgoing[0]->forward());
    EXPECT_EQ(outgoing[0]->tile()->key, keyAt(1, 0));
    ASSERT_EQ(incoming.size(), 1u);
    // The two-way continuation starts at the edge, so whoever arrives there along it travels
    // against its point order.
    EXPECT_FALSE(incoming[0]->forward());

    // A corner (u = v = 0) looks at the three other tiles of its 2 by 2 block; one not cached is no answer.
    auto corner = featureOn(own, 1, 0);
    ASSERT_NE(corner, nullptr);
    // Rows grow southward while v grows northward, so the corner u = v = 0 of the own tile is u =
    // v = 1 of the tile one column west and one row south.
    const PVVectorTile diagonal = tileAt(keyAt(-1, 1), {line(7, {{1.0f, 1.0f}, {0.8f, 0.8f}}, 1)});
    // The tile to the south is the one left out. The western tile has no lines but is cached, and
    // that counts as an answer.
    cacheTiles(source, {own, east, diagonal, tileAt(keyAt(-1, 0), {})});
    corner->getCrossTileFeatures(0, 1000, true, true, &outgoing, &incoming, &distance, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(distance, -1);
    EXPECT_TRUE(outgoing.empty());
    cacheTiles(source, {own, east, diagonal, tileAt(keyAt(-1, 0), {}), tileAt(keyAt(0, 1), {})});
    corner->getCrossTileFeatures(0, 1000, true, true, &outgoing, &incoming, &distance, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NEAR(distance, corner->length(), 0.01);
    ASSERT_EQ(outgoing.size(), 1u);
    EXPECT_EQ(outgoing[0]->tile()->key, keyAt(-1, 1));
    EXPECT_TRUE(incoming.empty());
}


// At its end vertex a line's only candidate junction is that vertex, ahead at the last and behind at the
// first; the lines through it enter the lists by their direction codes and by which end meets it.
TEST_F(MapDataFeatureTest, AtAnEndVertexTheJunctionIsThatVertex) {
    const std::array<float, 2> p0{0.2f, 0.5f}, p1{0.4f, 0.5f}, p2{0.6f, 0.5f}, p3{0.8f, 0.5f};
    const PVVectorTile tile = tileAt(keyAt(), {line(1, {p0, p1, p2, p3}), line(2, {p2, {0.6f, 0.7f}}),
                                               line(4, {p3, {0.8f, 0.7f}}), line(5, {{0.2f, 0.3f}, p0})});
    cacheTiles(source, {tile});
    using Roads = std::vector<std::pair<int64_t, bool>>;
    auto describe = [](const QJMapDataMultiPointFeature::List& list) {
        Roads out;
        for (const auto& f : list)
            out.push_back({f->feature().roadId, f->forward()});
        // Sorted by road id, then false before true, so the order of the lists is not tested here;
        // the expected lists below must be written in that order.
        std::sort(out.begin(), out.end());
        return out;
    };
    const struct {
        const char* name;
        double offset;
        bool next;
        Roads outgoing, incoming;
        double projection;
    } cases[] = {
        {"ahead at the last vertex", 1.0, true, {{1, false}, {4, true}}, {{1, true}, {4, false}}, 1.0},
        {"behind at the first vertex", 0.0, false, {{1, true}, {5, false}}, {{1, false}, {5, true}}, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto street = featureOn(tile, 0, 0);
        ASSERT_NE(street, nullptr);
        QJMapDataMultiPointFeature::List outgoing, incoming;
        double projection = -1, distance = -2;
        int32_t status = -1;
        street->roadsAtIntersection(c.offset, 1000, true, c.next, &outgoing, &incoming, &projection, &distance,
                                    &status);
        EXPECT_EQ(status, 0);
        // A junction at the feature's own position is a find at distance 0, not the -1 of no
        // junction.
        EXPECT_NEAR(distance, 0, 1e-3);
        EXPECT_EQ(describe(outgoing), c.outgoing);
        EXPECT_EQ(describe(incoming), c.incoming);
        EXPECT_NEAR(projection, c.projection, 1e-6);
    }
}

// Roads the platform's loader clips at the tile edges (its own tiles, not hand-made ones) continue into
// the neighbouring tile: east across a column and south across a row, by their direction codes.
TEST_F(MapDataFeatureTest, LoaderTilesContinueRoadsAcrossTheirEdges) {
    // Takes points in units of the centre tile and turns them into coordinates. Values outside 0
    // to 1 reach into a neighbour: u = 1.2 is a fifth of a tile into the next column, v = -0.2 a
    // fifth into the next row south.
    auto road = [](int64_t id, int32_t direction, std::array<double, 2> from, std::array<double, 2> to) {
        PVMapRoadData r;
        r.id = id;
        r.travelDirection = direction;
        for (const auto& p : {from, to}) {
            const auto [latitude, longitude] = coordinateOf(keyAt(), p[0], p[1]);
            r.points.push_back({latitude, longitude});
        }
        return r;
    };
    pvsim::MapData::addRoad(road(901, 1, {0.7, 0.5}, {1.2, 0.5}));  // one way, eastward
    pvsim::MapData::addRoad(road(902, 0, {0.3, 0.3}, {0.3, -0.2})); // two way, southward
    auto hint = QJMapDataCacheHint::create();
    hint->setPolicy(1);
    // Both neighbours are wanted as well as the own tile, since a continuation in a tile that is
    // not cached would turn the answer into status 1. The drain lets the loads finish before the
    // tile is read.
    hint->setTileKeys({keyAt(), keyAt(1, 0), keyAt(0, 1)});
    source->addCacheHint(hint);
    pvtest::drain();
    const PVVectorTileRef own = source->tileForKey(keyAt());
    ASSERT_NE(own, nullptr);
    // The loader decides the order of the records, so the road is looked up by id. A missing road
    // yields the record count, an index for which no feature is created, and the assertion on the
    // feature reports it.
    auto indexOf = [&](int64_t id) {
        for (size_t i = 0; i < own->lines.size(); ++i)
            if (own->lines[i].roadId == id)
                return i;
        return own->lines.size();
    };
    // The one-way road leaves the edge eastward and has no way back, so nothing arrives; the
    // two-way road gives one feature in each list.
    const struct {
        const char* name;
        int64_t id;
        PVTileKey neighbour;
        size_t outgoing, incoming;
    } cases[] = {
        {"east", 901, keyAt(1, 0), 1, 0},
        {"south", 902, keyAt(0, 1), 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto street = QJMapDataMultiPointFeature::create(own, indexOf(c.id), 0, true, source);
        ASSERT_NE(street, nullptr);
        QJMapDataMultiPointFeature::List outgoing, incoming;
        double distance = 0;
        int32_t status = -1;
        street->roadsAtIntersection(0, 10000, true, true, &outgoing, &incoming, nullptr, &distance, &status);
        EXPECT_EQ(status, 0);
        // The road is cut at the tile edge, so the junction lies at the end of the clipped line,
        // one full length from its first vertex.
        EXPECT_NEAR(distance, street->length(), 0.01);
        ASSERT_EQ(outgoing.size(), c.outgoing);
        EXPECT_EQ(outgoing[0]->tile()->key, c.neighbour);
        EXPECT_EQ(outgoing[0]->feature().roadId, c.id);
        EXPECT_TRUE(outgoing[0]->forward());
        // The continuation is placed at its own first vertex, the point it shares with the edge.
        EXPECT_EQ(outgoing[0]->offset(), 0);
        ASSERT_EQ(incoming.size(), c.incoming);
        for (const auto& f : incoming) {
            EXPECT_EQ(f->feature().roadId, c.id);
            EXPECT_FALSE(f->forward());
        }
    }
    source->removeAllCacheHints();
}

}  // namespace qj_map_data_feature_tests
