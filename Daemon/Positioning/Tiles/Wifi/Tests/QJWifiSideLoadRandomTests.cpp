// The side load over bounded random files: random bytes, and a valid tile and property list with bytes
// changed; nothing ends the process, and an imported tile leaves no raw file behind.
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Positioning/Tiles/TileFiles/Tests/QJTileTestSupport.h"
#include "Daemon/Positioning/Tiles/Wifi/Tests/Fuzz/QJWifiSideLoadHarness.h"

#include <gtest/gtest.h>

#include <random>

TEST(WifiSideLoadRandom, ArbitraryFilesNeverEndTheProcess) {
    wifisideload::Harness harness;
    pvtest::TemporaryRoot scratch;
    const std::string tilePath = scratch.path("tile");
    tiletest::makeTile(tilePath, R"({"kind": "wifi", "version": 390, "x": 2000000, "y": 1000000,
                                     "accessPoints": [[17, 0, 4095, 0, 15], [18, 2048, 1, 3, 2]]})");
    const std::string tile = tiletest::readBytes(tilePath);
    QJNameValuePair props;
    props.set("atime", 799999000.0);
    props.set("stime", 799998000.0);
    const std::string plistPath = scratch.path("props.plist");
    ASSERT_TRUE(props.saveToFile(plistPath.c_str()));
    const std::string plist = tiletest::readBytes(plistPath);

    std::mt19937 random(11);
    int stored = 0;
    for (int i = 0; i < 160; ++i) {
        std::string body;
        // Every fourth input is an edited tile alone: the split byte below can only approximate the
        // property list's start, and a tile cut or lengthened by it is refused as a whole.
        const bool tileOnly = i % 4 == 1;
        if (i % 2) {
            body = tileOnly ? tile : tile + plist;
            const int edits = 1 + int(random() % 6);
            for (int k = 0; k < edits; ++k)
                body[random() % body.size()] = char(random());
        } else {
            body.resize(random() % 600);
            for (char& c : body)
                c = char(random());
        }
        // The first byte places the split at the plist's start for the edited ones.
        const uint8_t split = tileOnly ? 0
                              : i % 2  ? uint8_t(plist.size() * 255 / body.size() + 1)
                                       : uint8_t(random());
        const std::string input = std::string(1, char(split)) + body;
        const auto outcome = harness.run(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        EXPECT_FALSE(outcome.stored && outcome.fileRemains) << i;
        stored += outcome.stored;
    }
    // Some edited tiles still import (edits that hit an access point's location bits).
    EXPECT_GT(stored, 0);
}
