// DEM tiles: tile type 1, one shared recursive mutex, coordinates unset at first.
#include "Daemon/Positioning/Tiles/TileFiles/QJTileFile.h"

#include "Daemon/Core/RUX/QJMachThreadSupport.h"

#include <gtest/gtest.h>

#include <memory>

TEST(DEMTileTest, EveryTileHasTypeOneAndTheSameMutex) {
    QJDEMTile a(nullptr), b(reinterpret_cast<QJTileDownloadPolicy*>(0x10));
    EXPECT_EQ(a.getTileType(), 1);
    EXPECT_EQ(b.getTileType(), 1);
    EXPECT_EQ(&a.mutex(), &b.mutex());
    EXPECT_EQ(&a.mutex(), &QJDEMTile::sharedMutex());
    EXPECT_EQ(b.downloadPolicy(), reinterpret_cast<QJTileDownloadPolicy*>(0x10));
    EXPECT_FALSE(a.tileX().has_value());
    EXPECT_EQ(a.traversalDepth(), 0u);
    {
        MutexLock outer(a.mutex());
        a.clear(); // recursive: the holder may clear
    }
    std::unique_ptr<QJTileFile> file = std::make_unique<QJDEMTile>(nullptr);
    EXPECT_EQ(file->getTileType(), 1);
}
