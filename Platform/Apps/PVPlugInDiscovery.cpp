/*
 * Keeps a table of running queries and sends each delivery through one serial queue, where the
 * registry is searched and the handler is called. Starting a query, changing an election,
 * injecting an error and cancelling all end in the same delivery step. One mutex guards the
 * queries, elections and token counter, and it is not held while a handler runs, so handlers may
 * call back into these functions.
 */
#include "Platform/Apps/PVPlugInDiscovery.h"

#include "Platform/Apps/PVAppRegistry.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <map>
#include <memory>
#include <mutex>

namespace {
struct Query {
    std::string identifier;
    std::shared_ptr<PVPlugInDiscovery::Handler> handler;
};

std::mutex gPlugInMutex;
std::map<PVPlugInDiscovery::Token, Query> gQueries;
// Elections set by the simulation, by plug-in identifier. An entry overrides the Info.plist even
// when its value is 0.
std::map<std::string, uint32_t> gElections;
PVPlugInDiscovery::Token gNextToken = 1;

const PVDispatchQueueRef& queue() {
    static PVDispatchQueueRef q = PVDispatchQueue::createSerial("com.veltrix.plugin-discovery");
    return q;
}

std::vector<PVPlugIn> matches(const std::string& identifier) {
    std::vector<PVPlugIn> out;
    for (const auto& record : PVAppRegistry::allPlugIns()) {
        if (record->identifier != identifier)
            continue;
        PVPlugIn plugIn{record->identifier, record->path, 0};
        // A separate flag is needed because 0 is a valid election: with 0 set here and 1 in the
        // Info.plist, the result must be 0.
        bool elected = false;
        {
            std::lock_guard<std::mutex> lock(gPlugInMutex);
            auto it = gElections.find(identifier);
            if (it != gElections.end()) {
                plugIn.userElection = it->second;
                elected = true;
            }
        }
        if (!elected && record->info) {
            uint64_t value = 0;
            if (auto n = record->info->valueForKeyAs<PVNumber>(PVPlugInDiscovery::kUserElectionKey);
                n && n->getUInt64(value))
                plugIn.userElection = uint32_t(value);
        }
        out.push_back(std::move(plugIn));
    }
    return out;
}

// The block holds its own copy of the query, so it can still run after cancel() erased the table
// entry. Matches are looked up when the block runs, not when it is queued: after two quick
// election changes, both deliveries may show the second value.
void deliver(const Query& query, std::optional<PVPlugInDiscoveryError> error) {
    queue()->async([query, error = std::move(error)] {
        const auto found = error ? std::vector<PVPlugIn>() : matches(query.identifier);
        (*query.handler)(found, error);
    });
}

// Returns copies so that callers can queue deliveries without holding the mutex.
std::vector<Query> queriesFor(const std::string& identifier) {
    std::lock_guard<std::mutex> lock(gPlugInMutex);
    std::vector<Query> out;
    for (const auto& [token, query] : gQueries)
        if (query.identifier == identifier)
            out.push_back(query);
    return out;
}
} // namespace

PVPlugInDiscovery::Token PVPlugInDiscovery::begin(const std::string& identifier, uint32_t, Handler handler) {
    if (identifier.empty() || !handler)
        return 0;
    Query query{identifier, std::make_shared<Handler>(std::move(handler))};
    Token token = 0;
    {
        // The query is registered before its first delivery is queued, so an election changed from
        // here on reaches it.
        std::lock_guard<std::mutex> lock(gPlugInMutex);
        token = gNextToken++;
        gQueries[token] = query;
    }
    deliver(query, std::nullopt);
    return token;
}

void PVPlugInDiscovery::cancel(Token token) {
    Query query;
    {
        // Erased before the error is queued, so an election change made afterwards no longer finds
        // this query. An unknown token, or one already cancelled, delivers nothing.
        std::lock_guard<std::mutex> lock(gPlugInMutex);
        auto it = gQueries.find(token);
        if (it == gQueries.end())
            return;
        query = it->second;
        gQueries.erase(it);
    }
    deliver(query, PVPlugInDiscoveryError{kCancelledErrorCode, "the query was cancelled"});
}

void pvsim::PlugInDiscovery::setUserElection(const std::string& identifier, uint32_t election) {
    {
        std::lock_guard<std::mutex> lock(gPlugInMutex);
        gElections[identifier] = election;
    }
    for (const auto& query : queriesFor(identifier))
        deliver(query, std::nullopt);
}

void pvsim::PlugInDiscovery::deliverError(const std::string& identifier,
                                          const PVPlugInDiscoveryError& error) {
    for (const auto& query : queriesFor(identifier))
        deliver(query, error);
}

// Forgets the elections only; running queries stay registered and are not told.
void pvsim::PlugInDiscovery::reset() {
    std::lock_guard<std::mutex> lock(gPlugInMutex);
    gElections.clear();
}

size_t pvsim::PlugInDiscovery::queryCount() {
    std::lock_guard<std::mutex> lock(gPlugInMutex);
    return gQueries.size();
}
