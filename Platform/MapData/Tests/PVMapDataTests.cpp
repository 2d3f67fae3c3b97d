/*
 * Exercises the binary map tile format and the two ways roads are asked for from it. The format
 * tests encode a hand-made tile, damage the bytes at computed offsets or at random, and expect
 * either a refusal with a reason or a decode that encodes back to the same bytes. The access tests
 * write such tiles into a temporary folder and query them with callbacks arriving on a serial
 * queue, so the queue is drained before results are checked. The simulated service and the shared
 * access object are process-wide, which is why state is reset around each fixture test and
 * handlers are taken off again.
 */
#include "Platform/MapData/PVMapData.h"

#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace pv_map_data_tests {

namespace {

// The indices match the coordinates in hundredths of a degree: latitude 46.6001 falls in 4660 and
// longitude 6.7001 in 670. Points moved out of that square would no longer belong to the file name
// the tile is written under.
PVMapTile sampleTile() {
    PVMapTile tile;
    tile.latitudeIndex = 4660;
    tile.longitudeIndex = 670;
    PVMapRoadData road;
    road.id = 12;
    road.name = "Rue du Lac";
    road.travelDirection = 2;
    road.isBridge = true;
    road.roadClass = 3;
    road.formOfWay = 1;
    road.speedLimit = 50;
    road.points = {{46.6001, 6.7001}, {46.6002, 6.7003}};
    tile.roads.push_back(road);
    PVMapBuildingData building;
    building.id = 99;
    building.height = 12.5;
    building.points = {{46.6003, 6.7001}, {46.6004, 6.7001}, {46.6004, 6.7002}};
    tile.buildings.push_back(building);
    return tile;
}

// A file that cannot be opened yields an empty vector rather than an error, which the decoder then
// refuses as a truncated header.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(PVMapTile, RoundTripsAndRefusesMalformedTilesWhole) {
    std::vector<uint8_t> bytes = PVMapTileEncode(sampleTile());
    PVMapTile tile;
    std::string error;
    ASSERT_TRUE(PVMapTileDecode(bytes.data(), bytes.size(), tile, error)) << error;
    EXPECT_EQ(tile.roads.at(0).name, "Rue du Lac");
    EXPECT_EQ(tile.roads.at(0).travelDirection, 2);
    EXPECT_TRUE(tile.roads.at(0).isBridge);
    // Coordinates are compared with a tolerance because they pass through the tile's stored form;
    // the height of 12.5 comes back exactly.
    EXPECT_NEAR(tile.roads.at(0).points.at(1)[1], 6.7003, 1e-9);
    EXPECT_EQ(tile.buildings.at(0).height, 12.5);
    // Comparing the whole encoding also covers encoded fields that the checks above do not look at
    // one by one.
    EXPECT_EQ(PVMapTileEncode(tile), bytes);

    // Overwrites bytes in a fresh copy without changing its length, so each patched case carries
    // one kind of damage and the other fields stay as encoded.
    auto at = [&](size_t offset, std::vector<uint8_t> patch) {
        std::vector<uint8_t> b = bytes;
        std::copy(patch.begin(), patch.end(), b.begin() + long(offset));
        return b;
    };
    // Offsets into the encoded sample: the first road starts after a 24-byte header, with its
    // flags 8 bytes in and its name length 16 bytes in. The name "Rue du Lac" takes 10 bytes after
    // its 2-byte length, so the point count sits at 24 + 16 + 2 + 10 = 52 and the first latitude
    // at 54. Changing the sample's road name moves both.
    size_t road = 24, nameLength = road + 16;
    size_t points = nameLength + 2 + 10;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* reason;
    } cases[] = {
        {"empty", {}, "truncated header"},
        {"bad magic", at(0, {'X'}), "not a map tile"},
        {"version 2", at(4, {2}), "unknown tile version"},
        {"road count beyond the bytes", at(16, {0xff, 0xff, 0xff, 0x0f}),
         "counts beyond the end of the tile"},
        {"unknown flag", at(road + 8, {0x10}), "unknown road flags"},
        {"name longer than the tile", at(nameLength, {0xff, 0xff}), "road name beyond the end of the tile"},
        {"point count beyond the bytes", at(points, {0x01, 0x10}), "too many points"},
        {"point count just beyond", at(points, {0x09, 0x00}), "point count beyond the end of the tile"},
        {"latitude out of range", at(points + 2, {0xff, 0xff, 0xff, 0x7f}), "coordinate out of range"},
        {"trailing byte",
         [&] {
             auto b = bytes;
             b.push_back(0);
             return b;
         }(),
         "bytes after the last record"},
        {"cut short", std::vector<uint8_t>(bytes.begin(), bytes.end() - 3),
         "point count beyond the end of the tile"},
    };
    for (const Case& c : cases) {
        // The output starts out filled, so a decoder that returned false without clearing it would
        // fail the last check.
        PVMapTile t = sampleTile();
        std::string why;
        EXPECT_FALSE(PVMapTileDecode(c.bytes.data(), c.bytes.size(), t, why)) << c.what;
        EXPECT_EQ(why, c.reason) << c.what;
        EXPECT_TRUE(t == PVMapTile()) << c.what << ": nothing kept";
    }
}

// Bounded random input: damaged copies of the fixture tiles and of the sample, and plain noise. The
// decoder never reads past its input (the asan pass), and what it accepts encodes back to its bytes.
TEST(PVMapTile, RandomInputIsRefusedOrRoundTrips) {
    std::vector<std::vector<uint8_t>> seeds = {PVMapTileEncode(sampleTile())};
    if (DIR* dir = opendir(VD_MAPDATA_RESOURCES)) {
        while (dirent* e = readdir(dir))
            if (std::string(e->d_name).find(".qjmt") != std::string::npos)
                seeds.push_back(readFile(std::string(VD_MAPDATA_RESOURCES) + "/" + e->d_name));
        closedir(dir);
    }
    std::mt19937 random(7);
    size_t accepted = 0;
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> b = seeds[random() % seeds.size()];
        // One input in ten is pure noise of up to 199 bytes; the rest are seeds with one to four
        // edits, which stay close enough to valid to get past the header checks.
        if (i % 10 == 0) {
            b.resize(random() % 200);
            for (uint8_t& x : b)
                x = uint8_t(random());
        } else {
            // A truncation can leave nothing, and the next edit would then take a remainder by
            // zero, so the loop stops on an empty buffer.
            for (int k = 0, n = 1 + int(random() % 4); k < n && !b.empty(); ++k) {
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
        PVMapTile tile;
        std::string error;
        if (PVMapTileDecode(b.data(), b.size(), tile, error)) {
            ++accepted;
            EXPECT_EQ(PVMapTileEncode(tile), b);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
    // Without this the test would pass even if the decoder refused everything and the round trip
    // were never tried.
    EXPECT_GT(accepted, 0u);
}

TEST(PVMapTile, FixtureTilesDecode) {
    int count = 0;
    DIR* dir = opendir(VD_MAPDATA_RESOURCES);
    ASSERT_NE(dir, nullptr);
    while (dirent* e = readdir(dir)) {
        if (std::string(e->d_name).find(".qjmt") == std::string::npos)
            continue;
        std::vector<uint8_t> b = readFile(std::string(VD_MAPDATA_RESOURCES) + "/" + e->d_name);
        PVMapTile tile;
        std::string error;
        EXPECT_TRUE(PVMapTileDecode(b.data(), b.size(), tile, error)) << e->d_name << ": " << error;
        // A tile is looked up by a name made from its indices, so a fixture whose name disagrees
        // with its contents would be served for the wrong square.
        EXPECT_EQ(PVMapTileFileName(tile.latitudeIndex, tile.longitudeIndex), e->d_name);
        ++count;
    }
    closedir(dir);
    EXPECT_GT(count, 0);
}

class PVMapDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        pvsim::MapData::reset();
        pvsim::MapData::setTileFolder(root.makeDirectory("tiles"));
        queue = PVDispatchQueue::createSerial("test.mapdata");
    }
    void TearDown() override {
        pvsim::MapData::reset();
        pvtest::drain();
    }
    // Names the file from the tile's own indices, inside the folder that SetUp hands to the
    // service.
    void writeTile(const PVMapTile& tile) {
        std::vector<uint8_t> b = PVMapTileEncode(tile);
        root.writeFile("tiles/" + PVMapTileFileName(tile.latitudeIndex, tile.longitudeIndex),
                       std::string(b.begin(), b.end()));
    }
    pvtest::TemporaryRoot root;
    PVDispatchQueueRef queue;
};

TEST_F(PVMapDataTest, FeatureAccessOrientsRoadsAndAMalformedTileIsRefused) {
    PVMapTile tile = sampleTile();
    // The sample road is one-way with direction 2, against its point order; this copy is two-way.
    // With both options on, the query should visit the first once, reversed, and the second twice,
    // giving the three roads expected below.
    PVMapRoadData twoWay = tile.roads[0];
    twoWay.id = 13;
    twoWay.travelDirection = 0;
    twoWay.points = {{46.6001, 6.7001}, {46.6001, 6.7005}};
    tile.roads.push_back(twoWay);
    writeTile(tile);
    root.writeFile("tiles/" + PVMapTileFileName(4660, 671), "QJMT garbage");

    auto access = PVMapFeatureAccess::create(queue);
    access->setFlipsRoadsAgainstTravelDirection(true);
    access->setVisitsTwoWayRoadsTwice(true);
    std::vector<PVMapRoadRef> roads;
    std::optional<PVMapError> error;
    bool done = false;
    access->findRoads(
        46.60012, 6.7002, 50, [&](const PVMapRoadRef& r) { roads.push_back(r); },
        [&](const std::optional<PVMapError>& e) {
            error = e;
            done = true;
        });
    pvtest::drain();
    ASSERT_TRUE(done);
    EXPECT_FALSE(error);
    ASSERT_EQ(roads.size(), 3u);
    EXPECT_EQ(roads[0]->id, 12);
    EXPECT_EQ(roads[0]->travelDirection, 1) << "flipped to its travel direction";
    EXPECT_NEAR(roads[0]->points.front()[0], 46.6002, 1e-9);
    EXPECT_EQ(roads[1]->id, 13);
    EXPECT_EQ(roads[2]->id, 13);
    EXPECT_NEAR(roads[2]->points.front()[1], 6.7005, 1e-9) << "the second visit runs the other way";

    pvsim::MapData::setFailRequests(true);
    done = false;
    access->findRoads(46.6, 6.7, 50, nullptr, [&](const std::optional<PVMapError>& e) {
        error = e;
        done = true;
    });
    pvtest::drain();
    EXPECT_TRUE(done && error);
    pvsim::MapData::setFailRequests(false);

    // The tile next door is malformed: refused whole, the query still answers from the good tile.
    roads.clear();
    // Longitude 6.7099 is about 8 m from the square's edge at 6.71, so a 200 m radius reaches the
    // malformed neighbour. The first query, some 750 m from that edge with a 50 m radius, did not.
    access->findRoads(
        46.60012, 6.7099, 200, [&](const PVMapRoadRef& r) { roads.push_back(r); }, nullptr);
    pvtest::drain();
    EXPECT_EQ(pvsim::MapData::refusedTileCount(), 1u);

    // A client's position far past the earth, finite but no tile index, touches no tile.
    roads.clear();
    // The failed request above left its error set, so the check for no error also shows that this
    // completion ran and overwrote it.
    done = false;
    access->findRoads(
        1e10, 6.7, 50, [&](const PVMapRoadRef& r) { roads.push_back(r); },
        [&](const std::optional<PVMapError>& e) {
            error = e;
            done = true;
        });
    pvtest::drain();
    EXPECT_TRUE(done);
    EXPECT_FALSE(error);
    EXPECT_TRUE(roads.empty());
}

TEST_F(PVMapDataTest, MapAccessLoadsThroughTheOpenLoaderAndHonoursNetworkRestrictions) {
    writeTile(sampleTile());
    auto access = PVMapAccess::shared();
    access->setCallbackQueue(queue);
    EXPECT_FALSE(access->roadTilesLoaded(46.6001, 6.7001, 10));
    access->preloadRoadTiles(46.6001, 6.7001, 10, nullptr);
    EXPECT_FALSE(access->roadTilesLoaded(46.6001, 6.7001, 10)) << "the loader is closed";
    PVMapTileLoader::current().openForClient("test");
    // The flag is flipped later without setting the object again, so the test relies on the access
    // asking for permission at each load.
    struct Restrictions : PVMapNetworkRestrictions {
        bool allowed = false;
        bool allowsNetworkTileLoad() const override { return allowed; }
    };
    auto restrictions = std::make_shared<Restrictions>();
    access->setNetworkRestrictions(restrictions);
    pvsim::MapData::setTilesNetworkOnly(true);
    access->preloadRoadTiles(46.6001, 6.7001, 10, nullptr);
    EXPECT_FALSE(access->roadTilesLoaded(46.6001, 6.7001, 10)) << "network-only tiles, network not allowed";
    restrictions->allowed = true;
    access->preloadRoadTiles(46.6001, 6.7001, 10, nullptr);
    EXPECT_TRUE(access->roadTilesLoaded(46.6001, 6.7001, 10));

    // A held answer comes after the request was cancelled: only the cancellation handler runs.
    pvsim::MapData::holdAnswers(true);
    int roads = 0, completions = 0, cancellations = 0;
    auto request = access->findRoads(
        46.6001, 6.7001, 10, [&](const PVMapRoadRef&) { ++roads; }, [&] { ++completions; });
    // The handler is set before cancelling and the answer is released only afterwards, so the
    // order is fixed and does not depend on queue timing.
    request->setCancellationHandler([&] { ++cancellations; });
    request->cancel();
    pvsim::MapData::releaseHeldAnswers();
    pvtest::drain();
    EXPECT_EQ(roads + completions, 0);
    EXPECT_EQ(cancellations, 1);
    pvsim::MapData::holdAnswers(false);

    int errors = 0;
    // Adds up codes instead of counting calls: a total of 5 means the one raised error arrived
    // once with its code intact, while a second delivery would give 10.
    access->setTileErrorHandler([&](const PVMapError& e) { errors += int(e.code); });
    pvsim::MapData::raiseTileError({5, "PVMapDataErrorDomain", "broken"});
    pvtest::drain();
    EXPECT_EQ(errors, 5);
    // The shared access outlives this test, and the error handler refers to a local variable, so
    // it must be removed before the function returns. The queue and the restrictions are detached
    // for the same reason, to keep them from leaking into later tests.
    access->setTileErrorHandler(nullptr);
    access->setNetworkRestrictions(nullptr);
    access->setCallbackQueue(nullptr);
    PVMapTileLoader::current().closeForClient("test");
}

} // namespace

}  // namespace pv_map_data_tests
