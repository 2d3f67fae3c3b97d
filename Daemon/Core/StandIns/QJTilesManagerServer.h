#pragma once
// Stand-in for the tiles query server until the tile services exist. The daemon core creates it once on
// its own silo ("com.veltrix.vantaged.QJTilesManagerClient"), starts it at launch and shuts it down at
// cleanup. With no query service to offer it stays inert: start only remembers its silo, and shutdown
// says that it was disabled. Any thread may call; the state is touched on the server's silo.
#include <atomic>
#include <memory>

class QJIntersiloUniverse;

class QJTilesManagerServer : public std::enable_shared_from_this<QJTilesManagerServer> {
public:
    // The process-wide server, created on the first call from universe; later calls return it.
    static std::shared_ptr<QJTilesManagerServer>
    createWithUniverse(std::shared_ptr<QJIntersiloUniverse> universe);
    // The server, or null before createWithUniverse.
    static std::shared_ptr<QJTilesManagerServer> instance();

    void start();
    void shutdown();
    bool isStarted() const { return fStarted.load(); }
    bool isRunning() const { return fRunning.load(); }
    const std::shared_ptr<QJIntersiloUniverse>& universe() const { return fUniverse; }

    explicit QJTilesManagerServer(std::shared_ptr<QJIntersiloUniverse> universe);

private:
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::atomic<bool> fStarted{false};
    std::atomic<bool> fRunning{false};
};
