// Tiles maps (tile files by id with their unprotected ids) and tiles sets with their collection.
#include "Daemon/Positioning/Tiles/QJTilesSetGlobalProperties.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJTilesSet.h"
#include "Daemon/Positioning/Tiles/TileFiles/Tests/QJTileTestSupport.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestFiles.h"

#include <gtest/gtest.h>

#include <stdexcept>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_tiles_map_tests {

using T = QJTilesManager_Type;
using tiletest::RecordingTile;

namespace {

int gDestroyed = 0;
class CountedTile : public RecordingTile {
public:
    using RecordingTile::RecordingTile;
    ~CountedTile() override { ++gDestroyed; }
};

TileId tile(int32_t type, int32_t n) {
    return TileId(type, n * 500, n * 500);
}

} // namespace

TEST(QJTilesMapTest, SlotsErasureAndTheUnprotectedIds) {
    QJTilesMap map;
    // A Wi-Fi slot joins the unprotected ids at once; an empty slot holds no tile file.
    map.tileFileSlot(tile(T::WIFI_Location, 1));
    EXPECT_TRUE(map.containsTile(tile(T::WIFI_Location, 1)));
    EXPECT_EQ(map.findTileFile(tile(T::WIFI_Location, 1)), nullptr);
    EXPECT_EQ(map.getUnprotectedCount(), 1u);
    // Another type's slot does not.
    map.tileFileSlot(tile(T::DEM, 1)) = std::make_unique<CountedTile>();
    map.tileFileSlot(tile(T::DEM, 2)) = std::make_unique<CountedTile>();
    EXPECT_EQ(map.getUnprotectedCount(), 1u);
    EXPECT_NE(map.findTileFile(tile(T::DEM, 1)), nullptr);
    EXPECT_EQ(map.findTileFile(tile(T::DEM, 3)), nullptr);

    map.unprotectedAdd(tile(T::DEM, 1));
    map.unprotectedAdd(tile(T::DEM, 1));
    EXPECT_EQ(map.getUnprotectedCount(), 2u);
    gDestroyed = 0;
    map.erase(tile(T::DEM, 1));
    EXPECT_EQ(gDestroyed, 1);
    EXPECT_EQ(map.getUnprotectedCount(), 1u);
    EXPECT_FALSE(map.containsTile(tile(T::DEM, 1)));
    EXPECT_EQ(map.size(), 2u);

    // Replacing a slot's tile file destroys the one before.
    map.tileFileSlot(tile(T::DEM, 2)) = std::make_unique<CountedTile>();
    EXPECT_EQ(gDestroyed, 2);

    map.clearUnprotected();
    EXPECT_EQ(map.getUnprotectedCount(), 0u);
    EXPECT_EQ(map.size(), 2u);
    map.unprotectedAdd(tile(T::DEM, 2));
    const auto copy = map.getUnprotectedTiles();
    map.clear();
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.getUnprotectedCount(), 0u);
    EXPECT_EQ(copy.size(), 1u);
}

TEST(QJTilesMapDeathTest, AnUnprotectedIdMustBeInTheMap) {
    QJTilesMap map;
    EXPECT_DEATH(map.unprotectedAdd(tile(T::DEM, 4)), "tile id doesn't exist in tiles map");
    EXPECT_DEATH(map.erase(tile(T::DEM, 4)), "tile id doesn't exist in tiles map");
}

TEST(QJTilesSetTest, ACollectionHoldsOneSetPerTypeAndRefusesMistakes) {
    pvtest::TemporaryRoot root;
    const std::string existing = root.makeDirectory("gsm");
    root.writeFile("gsm/keep", "x");
    QJTilesSetCollection collection;
    auto gsm =
        std::make_unique<QJTilesSet>(T::GSM, existing, "https://tiles.example/3/v1", "QJGsmTileServer");
    EXPECT_EQ(gsm->fTileTypeName, "gsm");
    EXPECT_EQ(gsm->fMaxNumOfTiles, 100u);
    EXPECT_EQ(gsm->fGridSize[0], 256u);
    EXPECT_EQ(pvtest::entryCount(existing), 1u); // an existing directory is left as it is
    EXPECT_EQ(QJTilesSetGlobalProperties::getRootDirectoryForTileType(T::GSM), existing);

    try {
        collection.addTilesSet(T::LTE, std::move(gsm));
        ADD_FAILURE() << "a GSM set went in under LTE";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Mismatch of tile type inserting QJTilesSet.");
    }
    EXPECT_EQ(collection.getTilesSet(T::LTE), nullptr);
    EXPECT_EQ(collection.getTilesSet(T::GSM), nullptr); // never added

    auto first = std::make_unique<QJTilesSet>(T::DEM, root.path("dem"), "", "");
    first->tileFileSlot(tile(T::DEM, 1)) = std::make_unique<CountedTile>();
    collection.addTilesSet(T::DEM, std::move(first));
    gDestroyed = 0;
    collection.addTilesSet(T::DEM, std::make_unique<QJTilesSet>(T::DEM, root.path("dem"), "", ""));
    EXPECT_EQ(gDestroyed, 1); // the first set went, with its tile files
    ASSERT_NE(collection.getTilesSet(T::DEM), nullptr);
    EXPECT_EQ(collection.getTilesSet(T::DEM)->fTilesMap.size(), 0u);

    for (int32_t bad : {10, -1, 200}) {
        try {
            collection.getTilesSet(bad);
            ADD_FAILURE() << bad;
        } catch (const std::logic_error& error) {
            EXPECT_STREQ(error.what(), "Invalid TileType value.");
        }
    }
    QJTilesSetCollection moved(std::move(collection));
    EXPECT_NE(moved.getTilesSet(T::DEM), nullptr);
    EXPECT_THROW(collection.getTilesSet(T::DEM), std::logic_error); // a moved-from collection has no slots
}

}  // namespace qj_tiles_map_tests
