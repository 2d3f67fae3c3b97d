/*
 * Answers which roads and buildings lie near a point, from tiles of a hundredth of a degree read
 * from a folder and kept in one process-wide World. Road queries of both access classes gather
 * through roadsAround, which has loadTile read what is not in memory, then filter and pass the
 * answer to deliver, which queues or holds it. The world's lock is taken first and a handle's
 * fLock inside it, so code holding fLock must not take the world's. What is found is fixed when
 * the request is made; whether it is still wanted is decided when the answer runs, by
 * markAnswered.
 */
#include "Platform/MapData/PVMapData.h"

#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/MapData/PVVectorTile.h"

#include "Platform/Log/PVFileIO.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVResources.h"

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <unistd.h>

// finished is set once, by whichever of cancel() and markAnswered() takes the lock first. The
// other then finds it set and does nothing, so a request is never both answered and cancelled.
struct PVMapRequest::State {
    std::mutex lock;
    bool cancelled = false;
    bool finished = false; // answered, or its cancellation handler ran
    std::function<void()> cancellationHandler;
    PVDispatchQueueRef queue;
};

namespace {

PVLogRef mapDataLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "MapData");
    return log;
}

using TileKey = std::pair<int32_t, int32_t>;

// One state for the whole process, guarded by lock. The helpers below that take a World& expect
// the caller to hold it and do not lock themselves, since one thread can't take a std::mutex
// twice.
struct World {
    std::mutex lock;
    std::string folder;
    std::vector<PVMapRoadRef> extraRoads;
    bool hold = false;
    std::vector<std::function<void()>> held;
    bool fail = false;
    bool networkOnly = false;
    // A key in this map means that the tile counts as loaded; its list is empty for a missing or
    // refused file.
    std::map<TileKey, std::vector<PVMapRoadRef>> tiles;
    std::map<TileKey, std::vector<PVMapBuildingRef>> buildings; // of the tiles in memory
    std::vector<PVMapBuildingRef> extraBuildings;
    std::list<TileKey> tileOrder; // oldest first
    size_t countLimit = 64;
    size_t costLimit = 0;
    size_t refused = 0;
    size_t requests = 0;
    std::vector<std::weak_ptr<PVMapAccess>> accessHandles; // tile errors go to each live one
    std::multiset<std::string> loaderClients;
    size_t decoders = 0;
};

World& world() {
    static World* w = new World(); // process lifetime: queues may still answer at exit
    return *w;
}

std::string tileFolder(const World& w) {
    return w.folder.empty() ? PVResources::path("MapData") : w.folder;
}

constexpr double kMetresPerDegree = 111320.0;

// The tiles a circle touches.
std::vector<TileKey> tilesAround(double latitude, double longitude, double radius) {
    // Tile indices are floored hundredths of a degree: latitude 48.137 with a radius of 500 m
    // gives dLat 0.0045, so rows 4813 and 4814. Flooring rather than truncating puts -0.5 in row
    // -1, not in row 0.
    double dLat = radius / kMetresPerDegree;
    // A degree of longitude shrinks with the cosine of the latitude. The lower bound of 0.01 keeps
    // the division finite at the poles, where a radius of 20 km then spans about 18 degrees to
    // each side.
    double dLon = radius / (kMetresPerDegree * std::max(0.01, std::cos(latitude * M_PI / 180)));
    std::vector<TileKey> keys;
    if (!std::isfinite(latitude) || !std::isfinite(longitude) || !std::isfinite(radius) || radius < 0 ||
        radius > 20000)
        return keys;
    // A client's position far past the earth (finite, but not a tile index) touches no tile.
    const auto latFrom = PVTruncateToInteger<int32_t>(std::floor((latitude - dLat) * 100)),
               latTo = PVTruncateToInteger<int32_t>(std::floor((latitude + dLat) * 100)),
               lonFrom = PVTruncateToInteger<int32_t>(std::floor((longitude - dLon) * 100)),
               lonTo = PVTruncateToInteger<int32_t>(std::floor((longitude + dLon) * 100));
    if (!latFrom || !latTo || !lonFrom || !lonTo)
        return keys;
    // The counters have 64 bits because an int32_t could not step past an upper bound of
    // INT32_MAX.
    for (int64_t a = *latFrom; a <= *latTo; ++a)
        for (int64_t o = *lonFrom; o <= *lonTo; ++o)
            keys.push_back({int32_t(a), int32_t(o)});
    return keys;
}

// Reads a tile into memory (w.lock held). A missing file is an empty tile; a malformed one is refused
// and kept as empty, so it is not read again and again.
bool loadTile(World& w, const TileKey& key, bool networkAllowed) {
    if (w.tiles.count(key))
        return true;
    if (w.networkOnly && !networkAllowed)
        return false;
    std::vector<PVMapRoadRef> roads;
    std::vector<PVMapBuildingRef> buildings;
    std::string path = tileFolder(w) + "/" + PVMapTileFileName(key.first, key.second);
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // One byte more than the largest tile, so that a file over the limit reaches the decoder
        // as too long instead of cut to an allowed size.
        std::string bytes(kPVMapMaximumTileBytes + 1, '\0');
        ssize_t n = PVReadFully(fd, bytes.data(), bytes.size());
        close(fd);
        PVMapTile tile;
        std::string error;
        if (n < 0 ||
            !PVMapTileDecode(reinterpret_cast<const uint8_t*>(bytes.data()), size_t(n), tile, error)) {
            ++w.refused;
            PVLOG_DEFAULT(mapDataLog(), "Refused map tile %{public}s: %{public}s", path.c_str(),
                          n < 0 ? "unreadable" : error.c_str());
        } else {
            for (PVMapRoadData& road : tile.roads)
                roads.push_back(std::make_shared<const PVMapRoadData>(std::move(road)));
            for (PVMapBuildingData& b : tile.buildings)
                buildings.push_back(std::make_shared<const PVMapBuilding>(
                    PVMapBuilding{b.id, {PVMapBuildingSection{b.height, std::move(b.points)}}}));
        }
    }
    w.tiles[key] = std::move(roads);
    w.buildings[key] = std::move(buildings);
    w.tileOrder.push_back(key);
    // Evicts the tile that was loaded first, not the one least recently used. The limit counts as
    // at least 1, so the tile just added at the back survives and the caller can read it. Roads
    // already handed out stay alive through their shared pointers.
    while (w.tiles.size() > std::max<size_t>(w.countLimit, 1)) {
        w.tiles.erase(w.tileOrder.front());
        w.buildings.erase(w.tileOrder.front());
        w.tileOrder.pop_front();
    }
    return true;
}

// 1e-7 degrees is about 1 cm of latitude. An exact comparison would miss road ends that differ
// only by rounding.
bool samePoint(const std::array<double, 2>& a, const std::array<double, 2>& b) {
    return std::fabs(a[0] - b[0]) < 1e-7 && std::fabs(a[1] - b[1]) < 1e-7;
}

// Whether a road passes within radius (m) of a point: the nearest point of each segment in a flat
// frame around the point, compared squared.
bool roadWithin(const PVMapRoadData& road, double latitude, double longitude, double radius) {
    const double scale = kMetresPerDegree * std::cos(latitude * M_PI / 180);
    // Written this way round so that NaN is refused too. A negative radius has to stop here
    // because squaring would make it positive.
    if (!(radius >= 0))
        return false;
    const double limit = radius * radius;
    auto local = [&](const std::array<double, 2>& p) {
        return std::array<double, 2>{(p[0] - latitude) * kMetresPerDegree, (p[1] - longitude) * scale};
    };
    for (size_t i = 0; i < road.points.size(); ++i) {
        auto a = local(road.points[i]);
        // The last point is paired with itself, so l2 and t are 0 and the point alone is measured.
        // That is also how a road of a single point is handled.
        auto b = i + 1 < road.points.size() ? local(road.points[i + 1]) : a;
        double dx = b[0] - a[0], dy = b[1] - a[1];
        double l2 = dx * dx + dy * dy;
        // t is the place of the nearest point along the segment, clamped to its ends. From (3, -4)
        // to (3, 4), dx is 0, dy 8 and l2 64, so t is 32 / 64 = 0.5; the nearest point is (3, 0),
        // its squared distance 9, and a radius of 3 just matches.
        double t = l2 > 0 ? std::clamp(-(a[0] * dx + a[1] * dy) / l2, 0.0, 1.0) : 0;
        double x = a[0] + t * dx, y = a[1] + t * dy;
        if (x * x + y * y <= limit)
            return true;
    }
    return false;
}

// The roads of the tiles around a point that are loaded (or loadable), each once.
std::vector<PVMapRoadRef> roadsAround(World& w, double latitude, double longitude, double radius, bool load,
                                      bool networkAllowed, bool& complete) {
    // complete turns false when a touched tile is not in memory and was not loaded. It stays true
    // when no tile is touched, as for a radius over 20000. The result is not filtered by distance:
    // it holds whole tiles and the extra roads wherever they lie, so the callers filter it.
    complete = true;
    std::vector<PVMapRoadRef> out;
    std::set<const PVMapRoadData*> seen;
    std::set<std::tuple<int64_t, double, double>> ids;
    auto take = [&](const PVMapRoadRef& road) {
        // Roads without points stop here, which lets roadsTouching call front() and back() on what
        // it is given.
        if (road->points.empty() || !seen.insert(road.get()).second)
            return;
        // A road written into every tile it crosses is the same road.
        if (!ids.insert({road->id, road->points.front()[0], road->points.front()[1]}).second)
            return;
        out.push_back(road);
    };
    for (const TileKey& key : tilesAround(latitude, longitude, radius)) {
        if (!(load ? loadTile(w, key, networkAllowed) : w.tiles.count(key) > 0)) {
            complete = false;
            continue;
        }
        for (const PVMapRoadRef& road : w.tiles[key])
            take(road);
    }
    for (const PVMapRoadRef& road : w.extraRoads)
        take(road);
    return out;
}

PVMapRoadRef reversed(const PVMapRoadRef& road, int32_t direction) {
    // Works on a copy, since the original is shared with the tiles in memory and with earlier
    // answers.
    auto copy = std::make_shared<PVMapRoadData>(*road);
    std::reverse(copy->points.begin(), copy->points.end());
    copy->travelDirection = direction;
    return copy;
}

// The roads in the order a feature-access client sees them.
std::vector<PVMapRoadRef> oriented(const std::vector<PVMapRoadRef>& roads, bool flips, bool twice) {
    std::vector<PVMapRoadRef> out;
    for (const PVMapRoadRef& road : roads) {
        // With flips set, a road of direction 2 that is not rail is replaced by a reversed copy of
        // direction 1. Rail is never flipped: it counts as two-way whatever its direction, and
        // with twice set it comes as itself and as a reversed copy.
        bool bothWays = road->isRail || road->travelDirection == 0;
        if (!road->isRail && road->travelDirection == 2 && flips) {
            out.push_back(reversed(road, 1));
        } else {
            out.push_back(road);
            if (bothWays && twice)
                out.push_back(reversed(road, road->travelDirection));
        }
    }
    return out;
}

PVMapRequestRef newRequest(PVDispatchQueueRef queue) {
    auto state = std::make_shared<PVMapRequest::State>();
    state->queue = queue;
    return std::make_shared<PVMapRequest>(state);
}

// Queues the answer of a request on queue (or holds it); it does nothing once the request is finished.
void deliver(World& w, const PVDispatchQueueRef& queue, std::function<void()> answer) {
    // Held entries keep the order in which they were made. Releasing one does not run the answer
    // but queues it, so client code runs on its own queue either way.
    if (w.hold) {
        w.held.push_back([queue, answer = std::move(answer)] { queue->async([answer] { answer(); }); });
        return;
    }
    queue->async([answer = std::move(answer)] { answer(); });
}

// A map-access answer: the roads, then the completion; nothing for a request cancelled before (its
// cancellation handler ran instead).
void deliverAnswer(World& w, const PVDispatchQueueRef& queue, const PVMapRequestRef& request,
                   std::vector<PVMapRoadRef> roads, PVMapRoadHandler handler,
                   std::function<void()> completion) {
    deliver(w, queue,
            [request, roads = std::move(roads), handler = std::move(handler),
             completion = std::move(completion)] {
                // Asked when the answer runs, not when it is queued, so a cancel() in between, or
                // while the answer is held, still stops it.
                if (!request->markAnswered())
                    return;
                if (handler)
                    for (const PVMapRoadRef& road : roads)
                        handler(road);
                if (completion)
                    completion();
            });
}

std::vector<PVMapRoadRef> roadsTouching(const std::vector<PVMapRoadRef>& roads,
                                        const std::array<double, 2>& node,
                                        int which) { // 0: either end, 1: starting there, 2: ending there
    std::vector<PVMapRoadRef> out;
    for (const PVMapRoadRef& r : roads) {
        // A loop that starts and ends at the node matches each value of which and is still added
        // once.
        bool starts = samePoint(r->points.front(), node), ends = samePoint(r->points.back(), node);
        if ((which == 0 && (starts || ends)) || (which == 1 && starts) || (which == 2 && ends))
            out.push_back(r);
    }
    return out;
}

} // namespace

// ---- requests ----

void PVMapRequest::cancel() {
    // Taken out under the lock and queued after it is released. The handler goes straight to the
    // request's queue, even while answers are held.
    std::function<void()> handler;
    PVDispatchQueueRef queue;
    {
        std::lock_guard<std::mutex> lock(fState->lock);
        if (fState->cancelled || fState->finished)
            return;
        fState->cancelled = true;
        fState->finished = true;
        handler = std::move(fState->cancellationHandler);
        queue = fState->queue;
    }
    if (handler && queue)
        queue->async([handler] { handler(); });
}

// Claims the right to answer: true for the first call only, and false after cancel(). Queued
// answers ask this before they hand out a road or building.
bool PVMapRequest::markAnswered() {
    std::lock_guard<std::mutex> lock(fState->lock);
    if (fState->cancelled || fState->finished)
        return false;
    fState->finished = true;
    return true;
}

bool PVMapRequest::isCancelled() const {
    std::lock_guard<std::mutex> lock(fState->lock);
    return fState->cancelled;
}

void PVMapRequest::setCancellationHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(fState->lock);
    fState->cancellationHandler = std::move(handler);
}

// ---- map access ----

std::shared_ptr<PVMapAccess> PVMapAccess::shared() {
    // Each call makes a new handle onto the one World. World keeps only a weak pointer, so a
    // handle goes with its last owner, and dropping the expired entries here keeps the list from
    // growing with every call.
    auto access = std::make_shared<PVMapAccess>();
    World& w = world();
    std::lock_guard<std::mutex> lock(w.lock);
    std::erase_if(w.accessHandles, [](const std::weak_ptr<PVMapAccess>& h) { return h.expired(); });
    w.accessHandles.push_back(access);
    return access;
}

void PVMapAccess::setTileErrorHandler(std::function<void(const PVMapError&)> handler) {
    std::lock_guard<std::mutex> lock(fLock);
    fTileErrorHandler = std::move(handler);
}

void PVMapAccess::setCallbackQueue(PVDispatchQueueRef queue) {
    std::lock_guard<std::mutex> lock(fLock);
    fCallbackQueue = std::move(queue);
}

PVDispatchQueueRef PVMapAccess::callbackQueue() const {
    return answerQueue();
}

void PVMapAccess::setNetworkRestrictions(std::shared_ptr<PVMapNetworkRestrictions> restrictions) {
    std::lock_guard<std::mutex> lock(fLock);
    fRestrictions = std::move(restrictions);
}

PVDispatchQueueRef PVMapAccess::answerQueue() const {
    std::lock_guard<std::mutex> lock(fLock);
    return fCallbackQueue ? fCallbackQueue : PVDispatchQueue::global();
}

bool PVMapAccess::networkAllowed() const {
    // Copied out so that allowsNetworkTileLoad() runs without fLock. The callers in this class
    // still hold the world's lock at that point, so an implementation must not call functions that
    // take it.
    std::shared_ptr<PVMapNetworkRestrictions> restrictions;
    {
        std::lock_guard<std::mutex> lock(fLock);
        restrictions = fRestrictions;
    }
    return !restrictions || restrictions->allowsNetworkTileLoad();
}

std::pair<std::function<void(const PVMapError&)>, PVDispatchQueueRef> PVMapAccess::tileErrorReceiver() const {
    // answerQueue() takes fLock itself, so the lock has to be released before it is called.
    // Without a handler the queue is null, and raiseTileError skips the handle.
    std::function<void(const PVMapError&)> handler;
    {
        std::lock_guard<std::mutex> lock(fLock);
        handler = fTileErrorHandler;
    }
    return {handler, handler ? answerQueue() : nullptr};
}

bool PVMapAccess::roadTilesLoaded(double latitude, double longitude, double radius) {
    World& w = world();
    std::lock_guard<std::mutex> lock(w.lock);
    bool complete = false;
    roadsAround(w, latitude, longitude, radius, false, false, complete);
    return complete;
}

void PVMapAccess::preloadRoadTiles(double latitude, double longitude, double radius,
                                   std::function<void()> completion) {
    World& w = world();
    std::lock_guard<std::mutex> lock(w.lock);
    bool complete = false;
    // With the loader closed nothing is read, yet the completion still comes: it says that the
    // preload is over, not that the tiles are there.
    if (PVMapTileLoader::current().isOpen())
        roadsAround(w, latitude, longitude, radius, true, networkAllowed(), complete);
    if (completion)
        deliver(w, answerQueue(), std::move(completion));
}

PVMapRequestRef PVMapAccess::findRoads(double latitude, double longitude, double radius,
                                       PVMapRoadHandler handler, std::function<void()> completion) {
    World& w = world();
    std::lock_guard<std::mutex> lock(w.lock);
    ++w.requests;
    PVDispatchQueueRef queue = answerQueue();
    PVMapRequestRef request = newRequest(queue);
    if (w.fail)
        return request; // never answered: the caller's wait runs out
    bool complete = false;
    std::vector<PVMapRoadRef> roads = roadsAround(
        w, latitude, longitude, radius, PVMapTileLoader::current().isOpen(), networkAllowed(), complete);
    std::vector<PVMapRoadRef> near;
    for (const PVMapRoadRef& road : roads)
        if (roadWithin(*road, latitude, longitude, radius))
            near.push_back(road);
    deliverAnswer(w, queue, request, std::move(near), std::move(handler), std::move(completion));
    return request;
}

PVMapRequestRef PVMapAccess::findRoadsAt(const PVMapRoadRef& road, PVMapIntersectionQuery which,
                                         PVMapRoadHandler handler, std::function<void()> completion) {
    World& w = world();
    std::lock_guard<std::mutex> lock(w.lock);
    ++w.requests;
    PVDispatchQueueRef queue = answerQueue();
    PVMapRequestRef request = newRequest(queue);
    if (w.fail || !road || road->points.empty())
        return request;
    bool next =
        which == PVMapIntersectionQuery::kLeavingNext || which == PVMapIntersectionQuery::kArrivingNext;
    // The two Next queries use the last point, the others the first. Leaving or arriving makes no
    // difference in this class: roads touching the node with either end are returned, and the road
    // asked about is not filtered out.
    std::array<double, 2> node = next ? road->points.back() : road->points.front();
    bool complete = false;
    // A radius of 1 m is enough to bring in the neighbouring tile when the node lies on a tile
    // border.
    std::vector<PVMapRoadRef> roads = roadsTouching(
        roadsAround(w, node[0], node[1], 1, PVMapTileLoader::current().isOpen(), networkAllowed(), complete),
        node, 0);
    deliverAnswer(w, queue, request, std::move(roads), std::move(handler), std::move(completion));
    return request;
}

bool PVMapAccess::buildingTilesLoaded(double latitude, double longitude, double radius) {
    return roadTilesLoaded(latitude, longitude, radius); // a square holds both
}

void PVMapAccess::preloadBuildingTiles(double latitude, double longitude, double radius,
                                       std::function<void()> completion) {
    preloadRoadTiles(latitude, longitude, radius, std::move(completion));
}

PVMapRequestRef PVMapAccess::findBuildings(double latitude, double longitude, double radius,
                                           PVMapBuildingHandler handler, std::function<void()> completion) {
    World& w = world();
    std::lock_guard<std::mutex> lock(w.lock);
    ++w.requests;
    PVDispatchQueueRef queue = answerQueue();
    PVMapRequestRef request = newRequest(queue);
    if (w.fail)
        return request;
    std::vector<PVMapBuildingRef> near;
    std::set<int64_t> seen;
    const double scale = kMetresPerDegree * std::cos(latitude * M_PI / 180);
    auto take = [&](const PVMapBuildingRef& b) {
        // A building whose box, grown by the radius, holds the point.
        bool any = false;
        double minLat = 0, maxLat = 0, minLon = 0, maxLon = 0;
        for (const auto& section : b->sections)
            for (const auto& p : section.points) {
                if (!any) {
                    minLat = maxLat = p[0];
                    minLon = maxLon = p[1];
                    any = true;
                }
                minLat = std::min(minLat, p[0]);
                maxLat = std::max(maxLat, p[0]);
                minLon = std::min(minLon, p[1]);
                maxLon = std::max(maxLon, p[1]);
            }
        // The box grows by the radius in degrees: 111.32 m is 0.001 degrees of latitude. The lower
        // bound of 1 keeps the longitude division finite at the poles.
        const double dLat = radius / kMetresPerDegree, dLon = radius / std::max(scale, 1.0);
        // A building without points passes the box test. seen is asked last, so an entry outside
        // the box does not use up its id for a later one inside.
        if ((!any || (latitude >= minLat - dLat && latitude <= maxLat + dLat && longitude >= minLon - dLon &&
                      longitude <= maxLon + dLon)) &&
            seen.insert(b->id).second)
            near.push_back(b);
    };
    for (const TileKey& key : tilesAround(latitude, longitude, radius)) {
        // Only tiles in memory are searched. Unlike findRoads this reads no file, so the tiles
        // have to be loaded beforehand.
        auto it = w.buildings.find(key);
        if (it != w.buildings.end())
            for (const PVMapBuildingRef& b : it->second)
                take(b);
    }
    for (const PVMapBuildingRef& b : w.extraBuildings)
        take(b);
    deliver(w, queue, [request, near = std::move(near), handler = std::move(handler), completion = std::move(completion)] {
        if (!request->markAnswered())
            return;
        if (handler)
            for (const PVMapBuildingRef& b : near)
                handler(b);
        if (completion)
            completion();
    });
    return request;
}

// ---- feature access ----

std::shared_ptr<PVMapFeatureAccess> PVMapFeatureAccess::create(PVDispatchQueueRef queue) {
    if (!queue)
        return nullptr;
    return std::make_shared<PVMapFeatureAccess>(std::move(queue));
}

void PVMapFeatureAccess::setAllowsNetworkTileLoading(bool allowed) {
    std::lock_guard<std::mutex> lock(world().lock);
    fAllowsNetwork = allowed;
}

bool PVMapFeatureAccess::allowsNetworkTileLoading() const {
    std::lock_guard<std::mutex> lock(world().lock);
    return fAllowsNetwork;
}

void PVMapFeatureAccess::setFlipsRoadsAgainstTravelDirection(bool flips) {
    fFlips = flips;
}
void PVMapFeatureAccess::setVisitsTwoWayRoadsTwice(bool twice) {
    fTwice = twice;
}

namespace {

// Codes in this domain: 1 for a request set to fail or asked without a usable road, 2 for a
// touched tile that was not loaded, 3 for a cancellation, which deliverFeatureAnswer makes itself.
PVMapError unavailable() {
    return {2, "PVMapDataErrorDomain", "The map tiles there are not available."};
}

PVMapError failed() {
    return {1, "PVMapDataErrorDomain", "The request failed."};
}

// A feature-access answer: the roads, then the completion with the error; a cancelled request gets only
// its completion, with the cancellation.
void deliverFeatureAnswer(World& w, const PVDispatchQueueRef& queue, const PVMapRequestRef& request,
                          std::vector<PVMapRoadRef> roads, const std::optional<PVMapError>& error,
                          PVMapRoadHandler handler, PVMapFeatureAccess::Completion completion) {
    deliver(w, queue,
            [request, roads = std::move(roads), error, handler = std::move(handler),
             completion = std::move(completion)] {
                if (!request->markAnswered()) {
                    if (completion)
                        completion(PVMapError{3, "PVMapDataErrorDomain", "The request was cancelled."});
                    return;
                }
                // With an error the roads are held back, even those found in the tiles that were
                // there, so a client gets a whole answer or an error.
                if (!error && handler)
                    for (const PVMapRoadRef& road : roads)
                        handler(road);
                if (completion)
                    completion(error);
            });
}

} // namespace

void PVMapFeatureAccess::preloadRoadTiles(double latitude, double longitude, double radius,
                                          Completion completion) {
    World& w = world();
    std::lock_guard<std::mutex> lock(w.lock);
    bool complete = false;
    // Loading is on whether or not the tile loader has a client, unlike in PVMapAccess. The tiles
    // are read even when fail is set; only the reported error changes.
    roadsAround(w, latitude, longitude, radius, true, fAllowsNetwork, complete);
    std::optional<PVMapError> error;
    if (w.fail)
        error = failed();
    else if (!complete)
        error = unavailable();
    if (completion)
        deliver(w, fQueue, [completion = std::move(completion), error] { completion(error); });
}

PVMapRequestRef PVMapFeatureAccess::findRoads(double latitude, double longitude, double radius,
                                              PVMapRoadHandler handler, Completion completion) {
    World& w = world();
    std::lock_guard<std::mutex> lock(w.lock);
    ++w.requests;
    PVMapRequestRef request = newRequest(fQueue);
    bool complete = false;
    std::vector<PVMapRoadRef> near;
    std::optional<PVMapError> error;
    if (w.fail) {
        error = failed();
    } else {
        // Which roads are near does not depend on their orientation: filter first, orient the few.
        std::vector<PVMapRoadRef> within;
        for (const PVMapRoadRef& road :
             roadsAround(w, latitude, longitude, radius, true, fAllowsNetwork, complete))
            if (roadWithin(*road, latitude, longitude, radius))
                within.push_back(road);
        near = oriented(within, fFlips, fTwice);
        if (!complete)
            error = unavailable();
    }
    deliverFeatureAnswer(w, fQueue, request, std::move(near), error, std::move(handler),
                         std::move(completion));
    return request;
}

PVMapRequestRef PVMapFeatureAccess::findRoadsAt(const PVMapRoadRef& road, PVMapIntersectionQuery which,
                                                PVMapRoadHandler handler, Completion completion) {
    World& w = world();
    std::lock_guard<std::mutex> lock(w.lock);
    ++w.requests;
    PVMapRequestRef request = newRequest(fQueue);
    std::vector<PVMapRoadRef> roads;
    std::optional<PVMapError> error;
    if (w.fail || !road || road->points.empty()) {
        error = failed();
    } else {
        bool next =
            which == PVMapIntersectionQuery::kLeavingNext || which == PVMapIntersectionQuery::kArrivingNext;
        bool leaving = which == PVMapIntersectionQuery::kLeavingNext ||
                       which == PVMapIntersectionQuery::kLeavingPrevious;
        std::array<double, 2> node = next ? road->points.back() : road->points.front();
        bool complete = false;
        // Orientation comes before the filter here, as it decides which end is the start. A road
        // from A to B with direction 2 becomes B to A when fFlips is set, so it leaves B and
        // arrives at A.
        roads = roadsTouching(
            oriented(roadsAround(w, node[0], node[1], 1, true, fAllowsNetwork, complete), fFlips, fTwice),
            node, leaving ? 1 : 2);
        if (!complete)
            error = unavailable();
    }
    deliverFeatureAnswer(w, fQueue, request, std::move(roads), error, std::move(handler),
                         std::move(completion));
    return request;
}

// ---- tile loader ----

PVMapTileLoader& PVMapTileLoader::current() {
    static PVMapTileLoader loader;
    return loader;
}

void PVMapTileLoader::openForClient(const std::string& client) {
    std::lock_guard<std::mutex> lock(world().lock);
    world().loaderClients.insert(client);
}

void PVMapTileLoader::closeForClient(const std::string& client) {
    std::lock_guard<std::mutex> lock(world().lock);
    // Clients are kept in a multiset, so one that opened twice has to close twice. Erasing by
    // iterator removes one entry, where erasing by name would drop them all. Closing an unknown
    // client does nothing.
    auto it = world().loaderClients.find(client);
    if (it != world().loaderClients.end())
        world().loaderClients.erase(it);
}

bool PVMapTileLoader::isOpen() const {
    // Takes no lock, because PVMapAccess asks while it holds the world's lock, which the same
    // thread can't take again.
    return !world().loaderClients.empty();
}

void PVMapTileLoader::setMemoryCacheCountLimit(size_t tiles) {
    std::lock_guard<std::mutex> lock(world().lock);
    // Takes effect when loadTile next adds a tile: nothing is evicted here, and 0 counts as 1.
    world().countLimit = tiles;
}

void PVMapTileLoader::setMemoryCacheCostLimit(size_t bytes) {
    std::lock_guard<std::mutex> lock(world().lock);
    world().costLimit = bytes;
}

void PVMapTileLoader::registerVectorTileDecoder() {
    std::lock_guard<std::mutex> lock(world().lock);
    ++world().decoders;
}

size_t PVMapTileLoader::decoderCount() const {
    std::lock_guard<std::mutex> lock(world().lock);
    return world().decoders;
}

// ---- simulation ----

namespace pvsim::MapData {

void reset() {
    // Held answers are released, not dropped, so their completions still come, and they are called
    // only after the lock is let go. Loader clients, access handles and the decoder count are
    // kept.
    std::vector<std::function<void()>> held;
    {
        World& w = world();
        std::lock_guard<std::mutex> lock(w.lock);
        w.folder.clear();
        w.extraRoads.clear();
        w.hold = false;
        held.swap(w.held);
        w.fail = false;
        w.networkOnly = false;
        w.tiles.clear();
        w.buildings.clear();
        w.extraBuildings.clear();
        w.tileOrder.clear();
        w.refused = 0;
        w.requests = 0;
        w.countLimit = 64;
    }
    for (auto& answer : held)
        answer();
    resetVectorTiles();
}

void setTileFolder(const std::string& path) {
    std::lock_guard<std::mutex> lock(world().lock);
    world().folder = path;
    world().tiles.clear();
    // loadTile evicts by the front of tileOrder, so the order must not name tiles that are gone.
    world().tileOrder.clear();
}

void addBuilding(PVMapBuilding building) {
    std::lock_guard<std::mutex> lock(world().lock);
    world().extraBuildings.push_back(std::make_shared<const PVMapBuilding>(std::move(building)));
}

void addRoad(PVMapRoadData road) {
    std::lock_guard<std::mutex> lock(world().lock);
    // An added road belongs to no tile: it is not evicted, it survives setTileFolder, and road
    // queries consider it wherever they look.
    world().extraRoads.push_back(std::make_shared<const PVMapRoadData>(std::move(road)));
}

void holdAnswers(bool hold) {
    std::lock_guard<std::mutex> lock(world().lock);
    // Turning hold off does not release what is held; that takes releaseHeldAnswers() or reset().
    // An answer made in between is queued ahead of the held ones.
    world().hold = hold;
}

void releaseHeldAnswers() {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard<std::mutex> lock(world().lock);
        held.swap(world().held);
    }
    for (auto& answer : held)
        answer();
}

void setFailRequests(bool fail) {
    std::lock_guard<std::mutex> lock(world().lock);
    world().fail = fail;
}

void setTilesNetworkOnly(bool networkOnly) {
    std::lock_guard<std::mutex> lock(world().lock);
    world().networkOnly = networkOnly;
}

void raiseTileError(const PVMapError& error) {
    // Strong references are gathered under the lock and used after it. They keep each handle alive
    // meanwhile, and tileErrorReceiver() can take fLock without the world's lock being held.
    std::vector<std::shared_ptr<PVMapAccess>> handles;
    {
        std::lock_guard<std::mutex> lock(world().lock);
        for (const auto& weak : world().accessHandles)
            if (auto h = weak.lock())
                handles.push_back(std::move(h));
    }
    for (const auto& h : handles)
        if (auto [handler, queue] = h->tileErrorReceiver(); handler)
            queue->async([handler = handler, error] { handler(error); });
}

size_t loadedTileCount() {
    std::lock_guard<std::mutex> lock(world().lock);
    return world().tiles.size();
}

size_t refusedTileCount() {
    std::lock_guard<std::mutex> lock(world().lock);
    // Counts refused reads, not distinct tiles: a malformed tile that was evicted and read again
    // counts twice.
    return world().refused;
}

std::string tileFolderPath() {
    std::lock_guard<std::mutex> lock(world().lock);
    return tileFolder(world());
}

bool tilesNetworkOnly() {
    std::lock_guard<std::mutex> lock(world().lock);
    return world().networkOnly;
}

size_t memoryCacheCountLimit() {
    std::lock_guard<std::mutex> lock(world().lock);
    return world().countLimit;
}

std::vector<PVMapRoadData> addedRoads() {
    std::lock_guard<std::mutex> lock(world().lock);
    std::vector<PVMapRoadData> roads;
    for (const PVMapRoadRef& road : world().extraRoads)
        roads.push_back(*road);
    return roads;
}

size_t requestCount() {
    std::lock_guard<std::mutex> lock(world().lock);
    // Counts the find calls of both access classes, including those that fail; preloads are not
    // counted.
    return world().requests;
}

} // namespace pvsim::MapData
