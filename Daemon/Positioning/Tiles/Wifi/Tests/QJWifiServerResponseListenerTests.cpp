// The server response listener: which answers ask the Wi-Fi tiles manager for a tile, where and in
// which order.
#include "Daemon/Positioning/Tiles/QJTileFileDownloadDetails.h"
#include "Daemon/Positioning/Tiles/Wifi/QJWifiServerResponseListener.h"

#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace {

// The default accuracy of 25 lets a point be counted; a case passes -1 to have its point left out.
QJPxrWifiAccessPoint at(double lat, double lon, double accuracy = 25) {
    QJPxrWifiAccessPoint ap;
    ap.location.coordinate.latitude = lat;
    ap.location.coordinate.longitude = lon;
    ap.location.horizontalAccuracy = accuracy;
    return ap;
}

// Records what the listener asks for: the coordinates of each request in call order, but the
// details of the latest one only.
struct Requests {
    std::vector<std::pair<double, double>> at;
    QJTileFileDownloadDetails last;
};

// The callback keeps a reference to r, so r must outlive the listener. The tests declare Requests
// first, which makes it the last of the two to be destroyed.
std::unique_ptr<QJWifiServerResponseListener> listenerFor(Requests& r) {
    return std::make_unique<QJWifiServerResponseListener>(nullptr, [&r](double lat, double lon, const QJTileFileDownloadDetails& d) {
        r.at.emplace_back(lat, lon);
        r.last = d;
    });
}

} // namespace

TEST(WifiServerResponseListener, TwoAccessPointsOfOneAnswerInOneTileRequestIt) {
    struct Case {
        const char* name;
        std::vector<QJPxrWifiAccessPoint> aps;
        bool nearby;
        std::vector<std::pair<double, double>> expected;
    };
    // Tiles are 0.05 degrees on a side, so 10.01 and 10.02 share the tile starting at 10.00, while
    // 10.21 falls in the one starting at 10.20. In the last case the answer names latitude 40.01
    // first, yet the request for 10.01 is expected first: order follows the tile, not arrival.
    const std::vector<Case> cases = {
        {"one located access point", {at(10.01, 20.01)}, false, {}},
        {"two in one tile, at the first", {at(10.01, 20.01), at(10.02, 20.03)}, false, {{10.01, 20.01}}},
        {"two in two tiles", {at(10.01, 20.01), at(10.21, 20.01)}, false, {}},
        {"nearby answer", {at(10.01, 20.01), at(10.02, 20.03)}, true, {}},
        {"accuracy -1 is not counted", {at(10.01, 20.01), at(10.02, 20.03, -1)}, false, {}},
        {"ascending tile order",
         {at(40.01, 20.01), at(10.01, 20.01), at(40.02, 20.02), at(10.02, 20.02)},
         false,
         {{10.01, 20.01}, {40.01, 20.01}}},
    };
    for (const Case& c : cases) {
        Requests r;
        auto listener = listenerFor(r);
        listener->onWifiPxrResponse(c.aps, c.nearby);
        // The doubles are compared exactly, so a request has to carry the first access point's own
        // coordinates, not the tile's corner or centre.
        EXPECT_EQ(r.at, c.expected) << c.name;
        // No counts may be left once an answer has been handled, even when it was nearby or led to
        // no request.
        EXPECT_EQ(listener->countedTiles(), 0u) << c.name;
        // Without a request r.last still holds its default values, so there is nothing to check.
        if (!c.expected.empty()) {
            EXPECT_EQ(r.last.numNeighbors, 3);
            EXPECT_TRUE(r.last.decompress);
            EXPECT_DOUBLE_EQ(r.last.timeout, -1.0);
        }
    }
}

TEST(WifiServerResponseListener, CountsDoNotCarryFromOneAnswerToTheNext) {
    Requests r;
    auto listener = listenerFor(r);
    // Both points lie in one tile. A count kept from the first answer would reach two with the
    // second and cause a request.
    listener->onWifiPxrResponse({at(10.01, 20.01)}, false);
    listener->onWifiPxrResponse({at(10.02, 20.02)}, false);
    EXPECT_TRUE(r.at.empty());
}

// Every field of the request, stamped with the current time, and the lines of one answer in order; a
// position off the grid is logged and skipped, a nearby answer logs only its begin.
TEST(WifiServerResponseListener, ARequestCarriesTheFixedDetailsAndTheAnswerIsLogged) {
    pvtest::VirtualClockScope clock(800000000.0);
    Requests r;
    auto listener = listenerFor(r);
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // Latitude 2000 is off the grid. The begin line still counts all 3 points, while the end lines
    // report 1 tile with a count of 2.
    listener->onWifiPxrResponse({at(10.01, 20.01), at(2000, 20.01), at(10.02, 20.03)}, false);
    ASSERT_EQ(r.at.size(), 1u);
    EXPECT_FALSE(r.last.cellIfCurrent);
    EXPECT_FALSE(r.last.cellIfNotCurrent);
    EXPECT_FALSE(r.last.redownload);
    EXPECT_FALSE(r.last.updateMTimestamp);
    EXPECT_TRUE(r.last.decompress);
    EXPECT_EQ(r.last.numNeighbors, 3);
    EXPECT_DOUBLE_EQ(r.last.timeout, -1.0);
    EXPECT_DOUBLE_EQ(r.last.timestamp, 800000000.0);
    const std::vector<std::string> expected = {"TILE: beginSeries", "@WifiVuv, pxr, 3, isNearby, 0",
                                               "TILE: macAddressResolved, invalid hash value",
                                               "TILE: endSeries, size, 1", "TILE: endSeries, checking tile, count, 2",
                                               "TILES: requestDownload"};
    // Keeps just the expected fragments, in the order they were logged, so the comparison also
    // catches a repeated or misplaced line.
    std::vector<std::string> lines;
    for (const std::string& line : log.lines())
        for (const std::string& e : expected)
            if (line.find(e) != std::string::npos)
                lines.push_back(e);
    EXPECT_EQ(lines, expected);

    // The first answer already logged the lines that must be absent here, so this one gets its own
    // capture.
    pvtest::LogCapture nearby({}, kPVLogTypeDebug);
    listener->onWifiPxrResponse({at(10.01, 20.01), at(10.02, 20.03)}, true);
    EXPECT_TRUE(nearby.contains("TILE: beginSeries"));
    EXPECT_FALSE(nearby.contains("@WifiVuv"));
    EXPECT_FALSE(nearby.contains("TILE: endSeries"));
}
