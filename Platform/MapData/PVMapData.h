#pragma once
// The platform's map-data service, simulated over the fixture tiles of PVMapTile.h (the resource folder
// "MapData", or the folder a test sets). Nothing is fetched from a network: a tile is either in the
// folder or, when the simulation marks tiles network-only, loadable only while network tile loading
// is allowed.
//
// PVMapAccess: the process-wide map-access object (loaded-tiles test, preload, roads within a radius,
// the four intersection queries, tile errors, network restrictions). shared() hands each caller its own
// handle onto it: the tiles, the loader and the requests are the process's, while the callback queue,
// the tile-error handler and the network restrictions are the handle's, so one client's refusal of
// network loads holds for its requests whatever another client allows. PVMapFeatureAccess: one per client,
// answering on its own queue, loading tiles itself, handing out roads oriented in travel direction
// (roads one-way against their point order flipped, roads open both ways and railways twice).
// PVMapTileLoader: the shared tile loader, opened and closed per client, with its memory limits.
//
// Requests are asynchronous and cancellable: the answer runs on the object's callback queue (a
// per-road handler for each road, then the completion); a cancelled request calls its cancellation
// handler there instead of answering. Any thread may call these objects.
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/MapData/PVMapTile.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

using PVMapRoadRef = std::shared_ptr<const PVMapRoadData>;

// A building of the map-access object: its sections, each with a height and an outline.
struct PVMapBuildingSection {
    double height = 0;                         // m
    std::vector<std::array<double, 2>> points; // latitude, longitude
};
struct PVMapBuilding {
    int64_t id = 0;
    std::vector<PVMapBuildingSection> sections;
};
using PVMapBuildingRef = std::shared_ptr<const PVMapBuilding>;

struct PVMapError {
    int64_t code = 0;
    std::string domain;
    std::string description;
};

class PVMapRequest {
public:
    void cancel();
    bool isCancelled() const;
    void setCancellationHandler(std::function<void()> handler);
    // The service's side: true once, for the answer that finishes a request not cancelled.
    bool markAnswered();
    struct State;
    explicit PVMapRequest(std::shared_ptr<State> state) : fState(std::move(state)) {}

private:
    std::shared_ptr<State> fState;
};
using PVMapRequestRef = std::shared_ptr<PVMapRequest>;

// The roads at one end of a road: leaving or arriving at its next (last point) or previous (first
// point) intersection.
enum class PVMapIntersectionQuery { kLeavingNext, kLeavingPrevious, kArrivingNext, kArrivingPrevious };

using PVMapRoadHandler = std::function<void(const PVMapRoadRef& road)>;
using PVMapBuildingHandler = std::function<void(const PVMapBuildingRef& building)>;

class PVMapNetworkRestrictions {
public:
    virtual ~PVMapNetworkRestrictions() = default;
    virtual bool allowsNetworkTileLoad() const = 0;
};

class PVMapAccess {
public:
    static std::shared_ptr<PVMapAccess> shared();
    void setTileErrorHandler(std::function<void(const PVMapError&)> handler);
    void setCallbackQueue(PVDispatchQueueRef queue);
    PVDispatchQueueRef callbackQueue() const;
    void setNetworkRestrictions(std::shared_ptr<PVMapNetworkRestrictions> restrictions);

    bool roadTilesLoaded(double latitude, double longitude, double radius);
    void preloadRoadTiles(double latitude, double longitude, double radius, std::function<void()> completion);
    PVMapRequestRef findRoads(double latitude, double longitude, double radius, PVMapRoadHandler handler,
                              std::function<void()> completion);
    PVMapRequestRef findRoadsAt(const PVMapRoadRef& road, PVMapIntersectionQuery which,
                                PVMapRoadHandler handler, std::function<void()> completion);

    // Buildings: whether their tiles are in memory, preloading them, and the buildings near a point.
    bool buildingTilesLoaded(double latitude, double longitude, double radius);
    void preloadBuildingTiles(double latitude, double longitude, double radius, std::function<void()> completion);
    PVMapRequestRef findBuildings(double latitude, double longitude, double radius, PVMapBuildingHandler handler,
                                  std::function<void()> completion);

    // What a tile error is reported with: the handler and the queue it runs on (none: no handler).
    std::pair<std::function<void(const PVMapError&)>, PVDispatchQueueRef> tileErrorReceiver() const;

private:
    PVDispatchQueueRef answerQueue() const;
    bool networkAllowed() const;

    mutable std::mutex fLock;
    std::function<void(const PVMapError&)> fTileErrorHandler;
    PVDispatchQueueRef fCallbackQueue;
    std::shared_ptr<PVMapNetworkRestrictions> fRestrictions;
};

class PVMapFeatureAccess {
public:
    static std::shared_ptr<PVMapFeatureAccess> create(PVDispatchQueueRef queue);
    void setAllowsNetworkTileLoading(bool allowed);
    bool allowsNetworkTileLoading() const;
    void setFlipsRoadsAgainstTravelDirection(bool flips);
    void setVisitsTwoWayRoadsTwice(bool twice);

    using Completion = std::function<void(const std::optional<PVMapError>& error)>;
    void preloadRoadTiles(double latitude, double longitude, double radius, Completion completion);
    PVMapRequestRef findRoads(double latitude, double longitude, double radius, PVMapRoadHandler handler,
                              Completion completion);
    PVMapRequestRef findRoadsAt(const PVMapRoadRef& road, PVMapIntersectionQuery which,
                                PVMapRoadHandler handler, Completion completion);

    explicit PVMapFeatureAccess(PVDispatchQueueRef queue) : fQueue(std::move(queue)) {}

private:
    PVDispatchQueueRef fQueue;
    bool fAllowsNetwork = true;
    bool fFlips = false;
    bool fTwice = false;
};

class PVMapTileLoader {
public:
    static PVMapTileLoader& current();
    void openForClient(const std::string& client);
    void closeForClient(const std::string& client);
    bool isOpen() const;
    void setMemoryCacheCountLimit(size_t tiles);
    void setMemoryCacheCostLimit(size_t bytes);
    void registerVectorTileDecoder();
    size_t decoderCount() const;
};

namespace pvsim::MapData {
// Back to the start: tiles from the resource folder, answers at once, no failures, nothing loaded.
void reset();
void setTileFolder(const std::string& path);
// Roads a test adds beside the tiles' (they are always loaded).
void addRoad(PVMapRoadData road);
// Buildings a test adds (always loaded).
void addBuilding(PVMapBuilding building);
// While held, answers wait until released (in order).
void holdAnswers(bool hold);
void releaseHeldAnswers();
// Requests complete without roads (feature access: with an error).
void setFailRequests(bool fail);
// Tiles not yet in memory load only while network tile loading is allowed.
void setTilesNetworkOnly(bool networkOnly);
void raiseTileError(const PVMapError& error);
// How many tiles are in memory, and how many tile files were refused as malformed.
size_t loadedTileCount();
size_t refusedTileCount();
size_t requestCount();
// The folder tiles are read from (the test's, or the resource folder), and the roads a test added.
std::string tileFolderPath();
std::vector<PVMapRoadData> addedRoads();
bool tilesNetworkOnly();
size_t memoryCacheCountLimit();
} // namespace pvsim::MapData
