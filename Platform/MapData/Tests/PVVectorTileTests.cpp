/*
 * Checks the vector tile's byte form, its key, the builder that cuts roads into tiles and the
 * loader that hands tiles out. A hand-made sample tile feeds the codec tests: it is spoiled before
 * encoding or mutated after it, and the decoder has to refuse the bytes or give back a tile that
 * encodes to them again. The builder test works from coordinates around the fixture town and
 * passes its result through the same codec. The loader tests share process-wide simulated map
 * data, so they reset it at both ends and drain before reading what the callbacks left.
 */
#include "Platform/MapData/PVVectorTile.h"

#include "Platform/Testing/PVDrain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace pv_vector_tile_tests {

namespace {

PVTileKey fixtureKey(uint32_t column, uint32_t row, uint32_t zoom = 15) {
    return PVTileKeyMake(column, row, zoom, 2, 2, 0, 20, 0);
}

// The fixture town's tile at zoom 15 (46.60 N, 6.70 E).
uint32_t townColumn(uint32_t zoom = 15) {
    // Longitude maps linearly onto 0..1 and then onto 2^zoom columns: 6.70 gives 0.51861, times
    // 32768 is 16993.85, so column 16993.
    return uint32_t(std::floor((6.70 / 360 + 0.5) * std::ldexp(1.0, int(zoom))));
}
uint32_t townRow(uint32_t zoom = 15) {
    // The Web Mercator projection. y grows northward while rows count from the north, hence the 1
    // - y below: at 46.60 y is about 0.6466, which gives row 11578 at zoom 15.
    const double y = 0.5 + std::log(std::tan(M_PI / 4 + 46.60 * M_PI / 360)) / (2 * M_PI);
    return uint32_t(std::floor((1 - y) * std::ldexp(1.0, int(zoom))));
}

// The smallest tile that still uses every kind of record. Its indexes all agree with each other,
// so a test can break one field and know that this field alone caused the refusal.
PVVectorTile sampleTile() {
    PVVectorTile tile;
    tile.key = fixtureKey(16993, 11500);
    PVVectorLine a;
    a.roadId = 1;
    a.name = "Grand-Rue";
    a.sections = {{0, 2}};
    a.points = {{0, 0.5f}, {0.5f, 0.5f}};
    a.bounds = {0, 0.5f, 0.5f, 0.5f};
    a.runStart = 0;
    a.runLength = 1;
    PVVectorLine b;
    b.roadId = 2;
    b.railway = true;
    b.travelDirection = 255;
    b.sections = {{0, 3}};
    b.points = {{0.5f, 0.5f}, {0.5f, 1}, {0.75f, 1}};
    b.bounds = {0.5f, 0.5f, 0.75f, 1};
    b.runStart = 1;
    b.runLength = 1;
    tile.lines = {a, b};
    PVVectorFootprint f;
    f.outline.type = 0;
    f.outline.sections = {{0, 4}};
    f.outline.points = {{0.1f, 0.1f}, {0.2f, 0.1f}, {0.2f, 0.2f}, {0.1f, 0.2f}};
    f.outline.bounds = {0.1f, 0.1f, 0.2f, 0.2f};
    f.height = 12.5f;
    tile.footprints = {f};
    // Line a's last point and line b's first are both (0.5, 0.5), so the one junction has two
    // points on road. The sorted list holds indexes into pointsOnRoad, and runStart and runLength
    // give each line its slice of that list: entry 0 for a, entry 1 for b.
    tile.junctions = {{2, 0}};
    tile.pointsOnRoad = {{0, 0, 0, 1}, {0, 1, 0, 0}};
    tile.sortedPointsOnRoad = {0, 1};
    return tile;
}

bool decodes(const std::vector<uint8_t>& b, PVVectorTile& tile, std::string& error) {
    return PVVectorTileDecode(b.data(), b.size(), tile, error);
}

} // namespace

TEST(PVVectorTile, RoundTripsAndRefusesRecordsThatNameNothing) {
    PVVectorTile tile = sampleTile();
    PVVectorTile decoded;
    std::string error;
    ASSERT_TRUE(decodes(PVVectorTileEncode(tile), decoded, error)) << error;
    EXPECT_EQ(decoded, tile);

    // One broken rule per case: spoil changes a fresh sample tile in place, and what names the
    // case when an expectation fails.
    struct Case {
        const char* what;
        std::function<void(PVVectorTile&)> spoil;
    };
    const Case cases[] = {
        {"section beyond the points", [](PVVectorTile& t) { t.lines[0].sections[0].pointCount = 3; }},
        {"section start wraps", [](PVVectorTile& t) { t.lines[0].sections[0].firstPoint = 0xffffffffu; }},
        {"point on road names no junction", [](PVVectorTile& t) { t.pointsOnRoad[0].junction = 1; }},
        {"point on road names no line", [](PVVectorTile& t) { t.pointsOnRoad[0].line = 2; }},
        {"vertex beyond its line", [](PVVectorTile& t) { t.pointsOnRoad[1].vertex = 3; }},
        {"section field beyond the line's sections", [](PVVectorTile& t) { t.pointsOnRoad[1].section = 1; }},
        {"junction beyond the points on road", [](PVVectorTile& t) { t.junctions[0].pointCount = 3; }},
        {"sorted point names nothing", [](PVVectorTile& t) { t.sortedPointsOnRoad[1] = 2; }},
        {"line run beyond the sorted points", [](PVVectorTile& t) { t.lines[1].runLength = 2; }},
        {"point not a number", [](PVVectorTile& t) { t.lines[0].points[1][0] = NAN; }},
        {"negative height", [](PVVectorTile& t) { t.footprints[0].height = -1; }},
        {"too many lines", [](PVVectorTile& t) { t.lines.resize(kPVVectorTileMaximumRecords + 1, t.lines[0]); }},
    };
    for (const Case& c : cases) {
        PVVectorTile bad = sampleTile();
        c.spoil(bad);
        PVVectorTile out;
        // The string is shared by all cases; without clearing it, an earlier message would satisfy
        // the check that this refusal gave a reason.
        error.clear();
        EXPECT_FALSE(decodes(PVVectorTileEncode(bad), out, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_EQ(out, PVVectorTile()) << c.what;
    }
    // A complete tile followed by one spare byte is refused too, so the decoder has to account for
    // the whole input.
    std::vector<uint8_t> trailing = PVVectorTileEncode(tile);
    trailing.push_back(0);
    EXPECT_FALSE(decodes(trailing, decoded, error));
    std::vector<uint8_t> huge = PVVectorTileEncode(tile);
    huge[31] = 0x7f; // the footprint count's high byte: more records than a tile may hold
    EXPECT_FALSE(decodes(huge, decoded, error));
}

TEST(PVVectorTile, RandomInputIsRefusedOrRoundTrips) {
    const std::vector<uint8_t> seed = PVVectorTileEncode(sampleTile());
    // The fixed seed makes every run try the same inputs, so a failure can be repeated.
    std::mt19937 random(11);
    size_t accepted = 0;
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> b = seed;
        // One input in ten is pure noise of 0 to 299 bytes; the others are the valid tile with one
        // to three edits, which get further into the decoder.
        if (i % 10 == 0) {
            b.resize(random() % 300);
            for (uint8_t& x : b)
                x = uint8_t(random());
        } else {
            // A cut can leave no bytes at all, and the edits take a remainder by the size, so the
            // loop stops once b is empty.
            for (int k = 0, n = 1 + int(random() % 3); k < n && !b.empty(); ++k) {
                switch (random() % 3) {
                case 0:
                    b[random() % b.size()] = uint8_t(random());
                    break;
                case 1:
                    b.resize(random() % b.size());
                    break;
                default:
                    b.insert(b.begin() + long(random() % b.size()), uint8_t(random()));
                    break;
                }
            }
        }
        PVVectorTile tile;
        std::string error;
        if (decodes(b, tile, error)) {
            ++accepted;
            // Accepted bytes must come back identical, not merely decode: a byte the decoder
            // ignored or normalised would show up here.
            EXPECT_EQ(PVVectorTileEncode(tile), b);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
    // Guards the test itself: if every input were refused, the round-trip check above would never
    // have run.
    EXPECT_GT(accepted, 0u);
}

TEST(PVVectorTile, KeysCarryTheirFields) {
    PVTileKey key = PVTileKeyMake(16993, 11500, 15, 2, 2, 0, 20, 0);
    EXPECT_EQ(key.zoom(), 15u);
    EXPECT_EQ(key.column(), 16993u);
    EXPECT_EQ(key.row(), 11500u);
    EXPECT_EQ(key.field(), 2u);
    // The zoom takes the low 6 bits, the column starts at bit 6, the row at bit 32 and the field
    // at bit 58, which leaves 26 bits each for column and row.
    EXPECT_EQ(key.tileID(), 15u | (16993ull << 6) | (11500ull << 32) | (2ull << 58));
    PVTileKeyList a = {key, fixtureKey(1, 2)}, b = {fixtureKey(1, 2)};
    EXPECT_EQ(PVTileKeyListDifference(a, b), PVTileKeyList{key});
}

// A road crossing a tile edge ends exactly on it in one tile and starts there in the next; points two
// lines share become junctions.
TEST(PVVectorTile, FixtureRoadsAreClippedAtTileEdgesWithTheirJunctions) {
    PVMapRoadData road;
    road.id = 5;
    road.travelDirection = 0;
    const double side = 360.0 / 32768;
    const double west = townColumn() * side - 180;
    // Fractions of the tile's width: the road runs from 0.9 to 1.1 and so crosses the east edge at
    // 1.0. The branch starts at the road's first point and heads north at 0.9, so it shares a
    // vertex there and never reaches the right tile.
    road.points = {{46.60, west + side * 0.9}, {46.60, west + side * 1.1}};
    PVMapRoadData branch;
    branch.id = 6;
    branch.points = {{46.60, west + side * 0.9}, {46.601, west + side * 0.9}};
    const PVVectorTile left = PVVectorTileBuild(fixtureKey(townColumn(), townRow()), {road, branch}, {});
    const PVVectorTile right = PVVectorTileBuild(fixtureKey(townColumn() + 1, townRow()), {road, branch}, {});
    ASSERT_EQ(left.lines.size(), 2u);
    ASSERT_EQ(right.lines.size(), 1u);
    // Compared exactly, since a clipped end that only came close to the edge would leave a gap
    // between neighbouring tiles.
    EXPECT_EQ(left.lines[0].points.back()[0], 1.0f);
    EXPECT_EQ(right.lines[0].points.front()[0], 0.0f);
    EXPECT_FLOAT_EQ(left.lines[0].points.back()[1], right.lines[0].points.front()[1]);
    ASSERT_EQ(left.junctions.size(), 1u);
    EXPECT_EQ(left.junctions[0].pointCount, 2u);
    EXPECT_EQ(left.lines[0].runLength, 1u);
    EXPECT_EQ(left.lines[1].runLength, 1u);
    PVVectorTile decoded;
    std::string error;
    EXPECT_TRUE(decodes(PVVectorTileEncode(left), decoded, error)) << error;
}

TEST(PVVectorTile, LoaderAnswersTilesAndErrorsOnItsQueue) {
    pvsim::MapData::reset();
    const PVTileKey town = fixtureKey(townColumn(), townRow());
    const PVTileKey missing = fixtureKey(townColumn() + 5, townRow());
    pvsim::MapData::setVectorTileUnavailable(missing);
    // The callbacks capture these locals by reference, so the drain below has to finish before
    // they are read or go out of scope.
    std::atomic<int> tiles{0}, errors{0}, completions{0};
    PVVectorTileRef got;
    PVVectorTileLoader::shared().loadTiles(
        {town, missing}, PVTileLoadSource::kCacheAndNetwork,
        [&](const PVTileKey& key, const PVVectorTileRef& tile) {
            EXPECT_EQ(key, town);
            got = tile;
            ++tiles;
        },
        [&] { ++completions; },
        [&](const PVTileKeyList& keys, const PVMapError&) {
            EXPECT_EQ(keys, PVTileKeyList{missing});
            ++errors;
        });
    pvtest::drain();
    EXPECT_EQ(tiles.load(), 1);
    EXPECT_EQ(errors.load(), 1);
    EXPECT_EQ(completions.load(), 1);
    ASSERT_NE(got, nullptr);
    EXPECT_FALSE(got->lines.empty()); // the fixture town's streets
    // The loader hands out the very tile it delivered, not a second decoding of it.
    EXPECT_EQ(PVVectorTileLoader::shared().decodedTile(town), got);
    EXPECT_EQ(pvsim::MapData::vectorTileLoadRequests().size(), 2u);
    pvsim::MapData::addVectorTileBytes(missing, {'Q', 'J', 'V', 'T'});
    pvsim::MapData::reset();
    // These four bytes do not make a tile. Loading them has to end in the error callback, taking
    // errors from 1 to 2, and be counted as one refusal.
    pvsim::MapData::addVectorTileBytes(missing, {'Q', 'J', 'V', 'T'});
    PVVectorTileLoader::shared().loadTiles({missing}, PVTileLoadSource::kCacheOnly, nullptr, nullptr,
                                           [&](const PVTileKeyList&, const PVMapError&) { ++errors; });
    pvtest::drain();
    EXPECT_EQ(errors.load(), 2);
    EXPECT_EQ(pvsim::MapData::refusedVectorTileCount(), 1u);
    pvsim::MapData::reset();
}

// A client's key whose column lies past its zoom's width covers no fixture square: an empty tile.
TEST(PVVectorTile, AKeyPastItsZoomsWidthLoadsEmpty) {
    pvsim::MapData::reset();
    // Zoom 8 has 256 columns, while 1 << 25 still fits the key's 26 column bits, so the key itself
    // is well formed. The row is the town's own, which leaves the column as the only thing out of
    // range.
    const PVTileKey past = fixtureKey(1u << 25, townRow(8), 8);
    std::atomic<int> tiles{0};
    PVVectorTileRef got;
    PVVectorTileLoader::shared().loadTiles(
        {past}, PVTileLoadSource::kCacheAndNetwork,
        [&](const PVTileKey&, const PVVectorTileRef& tile) {
            got = tile;
            ++tiles;
        },
        nullptr, nullptr);
    pvtest::drain();
    EXPECT_EQ(tiles.load(), 1);
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(got->lines.empty());
    pvsim::MapData::reset();
}

}  // namespace pv_vector_tile_tests
