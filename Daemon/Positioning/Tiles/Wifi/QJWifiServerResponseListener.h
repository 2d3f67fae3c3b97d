#pragma once
// QJWifiServerResponseListener: asks the Wi-Fi tiles manager for every Wi-Fi tile in which one answer of
// the location server located two access points or more (the device lacks those tiles). Counts do not
// carry from one answer to the next; a nearby answer asks for nothing.
//
// The network location provider calls it on its own silo; the Wi-Fi tiles manager empties it from its
// silo, so the counts are guarded by a mutex of their own.
#include "Daemon/Positioning/Network/QJNetworkLocationProvider.h"
#include "Daemon/Positioning/Tiles/QJTileId.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>

class QJIntersiloUniverse;
struct QJTileFileDownloadDetails;

class QJWifiServerResponseListener : public QJNetworkLocationServerResponseListener {
public:
    // Where the requests go; the default sends them to "QJWifiTilesManager" through the vendor.
    using Requester = std::function<void(double latitude, double longitude, const QJTileFileDownloadDetails&)>;
    explicit QJWifiServerResponseListener(std::shared_ptr<QJIntersiloUniverse> universe, Requester requester = {});
    ~QJWifiServerResponseListener() override;

    void reset() override;
    void onWifiPxrResponse(const std::vector<QJPxrWifiAccessPoint>& accessPoints, bool isNearbyQuery) override;
    void beginSeries();
    void endSeries();
    size_t countedTiles();

private:
    struct Count {
        double latitude = 0;
        double longitude = 0;
        uint32_t count = 0;
    };
    void endSeriesLocked();
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    Requester fRequester;
    std::mutex fMutex;
    std::map<TileId, Count> fTileCounts;
};
