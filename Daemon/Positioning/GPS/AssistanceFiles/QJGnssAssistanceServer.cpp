#include "Daemon/Positioning/GPS/AssistanceFiles/QJGnssAssistanceServer.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"

namespace {
// The server itself is a deployment setting; only the paths are fixed.
constexpr const char* kDefaultAssistanceServer = "https://xtra.gps.example.invalid";
} // namespace

std::string QJGnssAssistanceServer() {
    std::string host;
    QJDaemonSettings::instance()->getExact("GpsAssistanceHost", host);
    if (host.empty())
        host = kDefaultAssistanceServer;
    while (!host.empty() && host.back() == '/')
        host.pop_back();
    return host;
}
