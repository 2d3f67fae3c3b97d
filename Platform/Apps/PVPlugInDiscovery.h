#pragma once
// The platform's plug-in discovery: a continuous query for the installed extensions (PVAppRegistry)
// whose identifier is the one asked for. The handler gets the matches at once and again whenever the
// user's election of a match changes (pvsim), and an error of code kCancelledErrorCode when the query is
// cancelled. A plug-in's user election is a flags word (bit 0: the user enabled it) from its Info.plist
// ("PVUserElection", a number; 0 when missing) unless the simulation set one. Handlers run on a queue of
// the discovery's own, one delivery at a time. Any thread.
#include "Platform/Dispatch/PVFunction.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct PVPlugIn {
    std::string identifier;
    std::string path;
    uint32_t userElection = 0;
};

struct PVPlugInDiscoveryError {
    int32_t code = 0;
    std::string description;
};

namespace PVPlugInDiscovery {
constexpr int32_t kCancelledErrorCode = 13;
constexpr const char* kUserElectionKey = "PVUserElection";
using Handler = PVFunction<void(const std::vector<PVPlugIn>&, const std::optional<PVPlugInDiscoveryError>&)>;
using Token = uint64_t;
// 0 when the identifier is empty or there is no handler.
Token begin(const std::string& identifier, uint32_t flags, Handler handler);
// The handler's last delivery is the cancellation error; nothing follows it.
void cancel(Token token);
} // namespace PVPlugInDiscovery

namespace pvsim::PlugInDiscovery {
// Sets a plug-in's election and delivers the matches again to every query of it.
void setUserElection(const std::string& identifier, uint32_t election);
// Delivers an error to every query of the identifier.
void deliverError(const std::string& identifier, const PVPlugInDiscoveryError& error);
void reset();
size_t queryCount();
} // namespace pvsim::PlugInDiscovery
