#include "Daemon/Core/StandIns/QJTilesManagerServer.h"

#include "Daemon/Core/StandIns/QJStandInLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"

#include <mutex>

namespace {
std::mutex gLock;
std::shared_ptr<QJTilesManagerServer>& server() {
    static auto* sServer = new std::shared_ptr<QJTilesManagerServer>();
    return *sServer;
}
} // namespace

QJTilesManagerServer::QJTilesManagerServer(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)) {}

std::shared_ptr<QJTilesManagerServer>
QJTilesManagerServer::createWithUniverse(std::shared_ptr<QJIntersiloUniverse> universe) {
    std::lock_guard<std::mutex> guard(gLock);
    if (!server())
        server() = std::make_shared<QJTilesManagerServer>(std::move(universe));
    return server();
}

std::shared_ptr<QJTilesManagerServer> QJTilesManagerServer::instance() {
    std::lock_guard<std::mutex> guard(gLock);
    return server();
}

void QJTilesManagerServer::start() {
    auto self = shared_from_this();
    fUniverse->silo()->async([self] {
        self->fStarted.store(true);
        // No tile query service is offered yet: the server stays inert.
        PVLOG_DEBUG(QJStandInLog(), "{\"msg%{public}.0s\":\"tiles query server is not enabled\"}", "");
    });
}

void QJTilesManagerServer::shutdown() {
    if (!fRunning.exchange(false))
        PVLOG_DEFAULT(QJStandInLog(), "{\"msg%{public}.0s\":\"tiles query server was disabled\"}", "");
}
