// The tile request and location-server query policies.
#include "Daemon/Positioning/Wifi1/Logic/Policies/QJWifi1Policies.h"

#include "Daemon/Positioning/Wifi1/Logic/QJWifi1Log.h"
#include "Platform/Time/PVTime.h"

#include <cmath>

namespace QJ::Wifi1::Policies {

// The settings, client flags and leeched position come from the state before the position
// calculation, but the location update request comes from the state after it, so a request changed
// by this same event is the one judged. The event is kept as a pointer, so the caller's input must
// outlive this one.
TileRequest::Input TileRequest::Input::newFrom(const QJ::Wifi1::Input& input,
                                               const PrePositionCalculationStateUpdate::Output& pre,
                                               const FilterScanHistory::Output& filter,
                                               const PositionCalculation::Output& position,
                                               const PostPositionCalculationStateUpdate::Output& post) {
    const Types::SystemState& s = pre.state;
    Input in;
    in.event = &input.event;
    in.currentTime = s.currentTime;
    in.isLocationServicesEnabled = s.isLocationServicesEnabled;
    in.isBatterySaverModeEnabled = s.isBatterySaverModeEnabled;
    copyClientFlags(in, s);
    in.leechedLocation = s.leechedLocation;
    in.signalEnvironmentType = s.signalEnvironmentType;
    in.shouldUseWifiScan = pre.shouldUseWifiScan;
    in.shouldComputeLocationFromLocationUpdateEvent = pre.shouldComputeLocationFromLocationUpdateEvent;
    in.numberOfVuvInCurrentWifiScan = uint32_t(filter.macAddresses.size());
    in.computedLocation = position.computedLocation;
    in.currentLocationUpdateRequest = post.state.currentLocationUpdateRequest;
    return in;
}

// No client is asked for here, unlike in the two handlers below; the flag from the first state
// update decides together with the location services switch.
TileRequest::Output TileRequest::HandleEvent::operator()(const E::LocationRequest&) {
    if (fInput.isLocationServicesEnabled && fInput.shouldComputeLocationFromLocationUpdateEvent)
        return decide();
    return {};
}

TileRequest::Output TileRequest::HandleEvent::operator()(const E::Wifi::Scan&) {
    if (fInput.isLocationServicesEnabled && anyClients(fInput) && fInput.shouldUseWifiScan)
        return decide();
    return {};
}

// Needs a client but neither of the two flags from the first state update, so decide() can run for
// a response even when no scan was accepted.
TileRequest::Output TileRequest::HandleEvent::operator()(const E::PxrResponse::WifiFinished&) {
    if (fInput.isLocationServicesEnabled && anyClients(fInput))
        return decide();
    return {};
}

TileRequest::Output TileRequest::HandleEvent::decide() const {
    const QJDaemonLocation& leeched = fInput.leechedLocation;
    double age = fInput.currentTime - leeched.timestamp;
    const QJWifiLocationUpdateRequest& request = fInput.currentLocationUpdateRequest;
    WIFI1_ULOG(kPVLogTypeDebug,
               "{\"msg%{public}.0s\":\"#tilerequest, decision to request tile\", "
               "\"computedLocation.horizontalAccuracy\":\"%{public}.1f\", \"isCpiRequest\":%{public}d, "
               "\"isBatterySaverModeEnabled\":%{public}d, \"signalEnvironmentType\":%{public}d, "
               "\"numberOfVuvInCurrentWifiScan\":%{public}u, "
               "\"lastFilteredLocation.horizontalAccuracy\":\"%{public}.1f\", "
               "\"scanAge_s\":\"%{public}.1f\"}",
               "", +fInput.computedLocation.location.horizontalAccuracy, request.isCpi() ? 1 : 0,
               fInput.isBatterySaverModeEnabled ? 1 : 0, fInput.signalEnvironmentType,
               fInput.numberOfVuvInCurrentWifiScan, +leeched.horizontalAccuracy, age);
    // A tile is wanted only when this pass found no position (negative accuracy) and the leeched
    // position is recent and accurate enough to name the place. For example, with the other tests
    // met, a leeched timestamp of 100 and accuracy of 300 pass at time 111 (age 11), but fail at
    // 112 because the age must stay below 12. Accuracy 600 fails too.
    bool wanted = fInput.computedLocation.location.horizontalAccuracy < 0 && request.isCpi() &&
                  !fInput.isBatterySaverModeEnabled && fInput.signalEnvironmentType != 1 &&
                  fInput.signalEnvironmentType != 6 && fInput.numberOfVuvInCurrentWifiScan >= 5 && age < 12 &&
                  leeched.horizontalAccuracy >= 0 && leeched.horizontalAccuracy < 600;
    if (!wanted)
        return {};
    Decisions::TileDownloadRequest tile;
    tile.latitude = leeched.coordinate.latitude;
    tile.longitude = leeched.coordinate.longitude;
    // A request that needs a fresh scan sets both this and redownload; for other requests both
    // stay false.
    tile.details.cellIfCurrent = request.needsFreshScan();
    tile.details.cellIfNotCurrent = false;
    tile.details.redownload = tile.details.cellIfCurrent;
    tile.details.timeout = -1;
    tile.details.numNeighbors = 3;
    // Read from the clock and not from fInput.currentTime, so the same input run twice gives
    // different stamps.
    tile.details.timestamp = PVAbsoluteTimeGetCurrent();
    tile.details.decompress = true;
    WIFI1_ULOG(kPVLogTypeDebug,
               "{\"msg%{public}.0s\":\"#tilerequest, will request wifi tile download\", "
               "\"downloadRequestDetails\":%{public, location:escape_only}s}",
               "", tile.details.toString().c_str());
    return tile;
}

// ---- PxrQuery ----

PxrQuery::Input PxrQuery::Input::newFrom(const QJ::Wifi1::Input& input,
                                         const PrePositionCalculationStateUpdate::Output& pre,
                                         const WifiApLookup::Output& lookup,
                                         const PositionCalculation::Output& position,
                                         const PostPositionCalculationStateUpdate::Output& post) {
    // Most values come from the state after the position calculation. The last used scan and the
    // previous scan buffer come from the state before it; comparing the two buffers is how
    // scanBufferQuery() notices that unknown access points have just appeared.
    const Types::SystemState& s = post.state;
    Input in;
    in.event = &input.event;
    in.currentTime = s.currentTime;
    in.lastPxrRequestTime = s.lastPxrRequestTime;
    in.currentLocationUpdateRequest = s.currentLocationUpdateRequest;
    in.pxrQueryType = s.pxrQueryType;
    copyClientFlags(in, s);
    in.shouldUseWifiScan = pre.shouldUseWifiScan;
    in.shouldComputeLocationFromLocationUpdateEvent = pre.shouldComputeLocationFromLocationUpdateEvent;
    in.associatedAp = s.associatedAp;
    in.lastUsedScan = pre.state.lastUsedScan;
    // The query logic only counts these, so the addresses are kept and the locations dropped.
    for (const auto& [mac, location] : lookup.validApLocations)
        in.validMacs.insert(mac);
    in.invalidMacs = lookup.invalidMacs;
    in.notInDbMacs = lookup.notInDbMacs;
    in.computedLocation = position.computedLocation;
    in.previousScanBuffer = pre.state.scanBuffer;
    in.scanBuffer = s.scanBuffer;
    return in;
}

PxrQuery::Output PxrQuery::HandleEvent::operator()(const E::LocationRequest&) {
    Output out;
    if (fInput.shouldComputeLocationFromLocationUpdateEvent)
        out.pxrRequest = defaultPxrRequestLogicUsedWhenComputingLocation(fInput);
    return out;
}

PxrQuery::Output PxrQuery::HandleEvent::operator()(const E::Wifi::Scan&) {
    Output out;
    if (fInput.shouldUseWifiScan)
        out.pxrRequest = defaultPxrRequestLogicUsedWhenComputingLocation(fInput);
    return out;
}

// Shared by the two scan buffer events. It fills only scanBufferPxrRequest, and neither the query
// interval nor the client check of the position path applies to it.
PxrQuery::Output PxrQuery::HandleEvent::scanBufferQuery() const {
    Output out;
    const Types::ScanBuffer& buffer = fInput.scanBuffer;
    if (buffer.unknownAccessPoints.empty())
        return out;
    // True when the list of unknown access points was empty before this event and has entries now,
    // which lets the first query go out without waiting for the scheduled time.
    bool first =
        fInput.previousScanBuffer.unknownAccessPoints.empty() && fInput.associatedAp.hasAccessPoint();
    // An unset time is never due. The limit itself counts: with a scheduled time of 100, a current
    // time of 100 is due and 99.9 is not.
    bool due = buffer.nextPxrQueryTime && !(fInput.currentTime < *buffer.nextPxrQueryTime);
    if (first || due)
        out.scanBufferPxrRequest = buffer.unknownAccessPoints;
    return out;
}

PxrQuery::Output PxrQuery::HandleEvent::operator()(const E::Wifi::ScanBuffer&) {
    return scanBufferQuery();
}

PxrQuery::Output PxrQuery::HandleEvent::operator()(const E::ReprocessWifiScanBuffer&) {
    return scanBufferQuery();
}

// Reacts only to a change into reachability 2, so a repeated report of 2 sends nothing. The
// scheduled query time is not consulted here.
PxrQuery::Output PxrQuery::HandleEvent::operator()(const E::System::Reachability& event) {
    Output out;
    const Types::ScanBuffer& buffer = fInput.scanBuffer;
    if (fInput.hasBatchedLocationClients && event.reachability == 2 && event.previousReachability != 2 &&
        !buffer.scanGroups.empty() && !buffer.unknownAccessPoints.empty())
        out.scanBufferPxrRequest = buffer.unknownAccessPoints;
    return out;
}

std::optional<Decisions::PxrRequest>
PxrQuery::HandleEvent::defaultPxrRequestLogicUsedWhenComputingLocation(const Input& input) {
    const QJWifiLocationUpdateRequest& request = input.currentLocationUpdateRequest;
    // A request that needs a fresh scan passes even with no client present, and it also skips the
    // interval test below.
    if (!(input.hasLocationClients || input.hasSpectatorClients || request.needsFreshScan()))
        return std::nullopt;
    // The absolute value keeps a small backward clock step inside the interval: with the last
    // request at 100, times 103 and 99 are both blocked, while 104 passes.
    double since = std::fabs(input.currentTime - input.lastPxrRequestTime);
    if (since < 4 && !request.needsFreshScan()) {
        WIFI1_ULOG(kPVLogTypeDebug, "blocking #pxrquery, too soon, since_last_query_secs, %.3Lf",
                   (long double)since);
        return std::nullopt;
    }
    Types::MacSet candidates;
    // A non-zero query type asks about the entire last used scan, known or not; type 0 asks only
    // about addresses that the lookup did not find in the database.
    if (input.pxrQueryType != 0) {
        for (const auto& [mac, ap] : input.lastUsedScan.accessPoints)
            candidates.insert(mac);
    } else {
        candidates = input.notInDbMacs;
    }
    bool associatedAdded = false;
    const auto& associated = input.associatedAp.accessPoint();
    // The associated access point joins the candidates only on a 2 GHz channel and without
    // centroid information. The flag is set even if its address was already in the set, since it
    // also steers the decision below.
    if (associated && QJWifiService_Type::is2GhzChannel(associated->fChannel) &&
        !input.associatedAp.hasCentroidInfo()) {
        candidates.insert(associated->fMac);
        associatedAdded = true;
    }
    long V = long(input.validMacs.size()), U = long(input.notInDbMacs.size()),
         I = long(input.invalidMacs.size());
    WIFI1_ULOG(kPVLogTypeDebug,
               "#pxrquery decision, valid, %ld, no_centroid_info, %ld, invalid_centroid, %ld", V, U, I);
    int32_t n = input.computedLocation.numberOfVuvUsedInCalculation;
    double h = input.computedLocation.location.horizontalAccuracy;
    bool query = false;
    const char* reason = "default";
    int32_t m = n;
    bool decided = false;
    // The first matching case wins: query type, then emergency, then watch, then the associated
    // access point. What stays undecided goes on to the general criteria.
    if (input.pxrQueryType != 0) {
        query = true, reason = "query_entire_scan", decided = true;
    } else if (request.isEmergency()) {
        // An emergency request keeps querying until the calculation has used 9 access points: 8
        // still queries, 9 does not.
        query = n < 9;
        reason = query ? "emergency_below_thresh" : "emergency_above_thresh";
        decided = true;
    } else if (fPlatform->isWatch()) {
        // On a watch, one access point used in the calculation is enough to stop, even if the
        // associated one lacks centroid information.
        if (n != 0)
            query = false, reason = "watch_single_ap_fix", decided = true;
        else if (associatedAdded)
            query = true, reason = "associated_has_no_centroid_info", decided = true;
        else
            m = 0;
    } else if (associatedAdded) {
        query = true, reason = "associated_has_no_centroid_info", decided = true;
    }
    // Order matters here as well. With h 50 and 4 access points used, the first test stops the
    // query. With h 80, 3 used, V 3 and U 5, the first and third tests fail, so a request that is
    // not an active cpi one reaches the fourth and queries. As the query type is 0 here, U != 0
    // also means that the candidate set is not empty.
    if (!decided) {
        if (h >= 0 && m > 3 && h <= 100)
            query = false, reason = "stop_criteria_met";
        else if (request.isActive() && request.isCpi())
            query = false, reason = "cpi";
        else if (V >= U && h >= 0 && n > 1)
            query = false, reason = "known_gte_unknown";
        else if (V < 4 && U != 0)
            query = true, reason = "known_lt_desired";
        else
            query = false, reason = "default";
    }
    WIFI1_ULOG(kPVLogTypeInfo, "#pxrquery, do_query, %d, reason, %s", query ? 1 : 0, reason);
    if (!query)
        return std::nullopt;
    Decisions::PxrRequest pxr;
    pxr.macAddresses = std::move(candidates);
    // Type 0 uses the cache and asks for nearbys, type 1 does neither, and other types skip the
    // cache but ask for nearbys.
    pxr.useCache = input.pxrQueryType == 0;
    pxr.queryNearbys = input.pxrQueryType != 1;
    WIFI1_ULOG(kPVLogTypeInfo, "#pxrquery, create_request, %lu, use_cache, %d, query_nearbys, %d",
               (unsigned long)pxr.macAddresses.size(), pxr.useCache ? 1 : 0, pxr.queryNearbys ? 1 : 0);
    return pxr;
}

} // namespace QJ::Wifi1::Policies
