#pragma once
// QJTransitTilePreloader: while a transit route is followed, asks for the region's preload manifest at
// the route's start and for Wi-Fi tiles around the fixes seen, at most once per kTileDistance metres or
// kTileInterval seconds. What a request does is its external's (QJITransitTilePreloaderExternal); the
// tile managers do not exist yet, so QJTransitTilePreloaderExternal only logs the requests.
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

#include <limits>
#include <memory>

class QJIntersiloUniverse;

class QJITransitTilePreloaderExternal {
public:
    virtual ~QJITransitTilePreloaderExternal() = default;
    virtual void requestPreloadManifest() = 0;
    virtual void requestWifiTiles(const QJDaemonLocation& location) = 0;
};

class QJTransitTilePreloaderExternal : public QJITransitTilePreloaderExternal {
public:
    explicit QJTransitTilePreloaderExternal(std::shared_ptr<QJIntersiloUniverse> universe);
    void requestPreloadManifest() override;
    void requestWifiTiles(const QJDaemonLocation& location) override;

private:
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
};

class QJTransitTilePreloader {
public:
    static constexpr double kTileDistance = 1000; // m
    static constexpr double kTileInterval = 300;  // s

    explicit QJTransitTilePreloader(std::unique_ptr<QJITransitTilePreloaderExternal> external);

    // isStart: the route has just started (the manifest is asked for); location: a fix, or the record's
    // default (invalid, no tiles); now: the current absolute time.
    void makeRequestIfNeeded(bool isStart, const QJDaemonLocation& location, double now);
    // Forgets the last location and request times.
    void reset();

    double lastTileTime() const { return fLastTileTime; }

private:
    std::unique_ptr<QJITransitTilePreloaderExternal> fExternal;
    double fLastManifestTime = -std::numeric_limits<double>::infinity();
    double fLastTileTime = -std::numeric_limits<double>::infinity();
    QJClientLocationCoordinate fLastCoordinate{};
    bool fHasLastCoordinate = false;
};
