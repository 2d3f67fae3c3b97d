// The post-position state update: the request's stop criteria and next stage, scans, the emergency flow,
// the scan buffer.
#include "Daemon/Positioning/Wifi1/Logic/Policies/QJWifi1Policies.h"

#include "Daemon/Positioning/Wifi1/Logic/QJWifi1Log.h"
#include "Platform/Core/PVFloatToInteger.h"

#include <cmath>

namespace QJ::Wifi1::Policies {

namespace {
using Request = QJWifiLocationUpdateRequest;
constexpr uint8_t kChannel = QJWifiService_Type::kScanTypeChannel;
// The scan handler compares scan types with >= against this value, so the numeric order of the
// service's scan types matters, not just their names.
constexpr uint8_t kFast = QJWifiService_Type::kScanTypeFast;
constexpr uint8_t kStage1 = QJWifiService_Type::kScanTypeStage1;
constexpr uint8_t kStage2 = QJWifiService_Type::kScanTypeStage2;
constexpr uint8_t kNormal = QJWifiService_Type::kScanTypeNormal;

const char* postScanTypeName(uint8_t type) {
    return QJWifiService_Type::scanTypeToString(static_cast<QJWifiService_Type::ScanType>(type));
}
} // namespace

using Post = PostPositionCalculationStateUpdate;

// Carries two views of the state: the one updated by the pre-position step, which the handlers go
// on changing, and the request as it stood before the event. Comparing the two shows whether a
// request has ended during this event.
Post::Input Post::Input::newFrom(const QJ::Wifi1::Input& input,
                                 const PrePositionCalculationStateUpdate::Output& pre,
                                 const WifiApLookup::Output& lookup,
                                 const PositionCalculation::Output& position) {
    Input in;
    in.event = &input.event;
    in.state = pre.state;
    in.previousEmergency = input.state.emergency;
    in.previousLocationUpdateRequest = input.state.currentLocationUpdateRequest;
    in.computedLocation = position.computedLocation;
    in.centroidForAssociatedAp = lookup.centroidForAssociatedAp;
    in.batchedComputedLocations = position.batchedComputedLocations;
    in.notInDbMacs = lookup.notInDbMacs;
    in.shouldUseWifiScan = pre.shouldUseWifiScan;
    in.shouldComputeLocationFromLocationUpdateEvent = pre.shouldComputeLocationFromLocationUpdateEvent;
    return in;
}

// For events that need nothing beyond the pre-position step. It returns that step's state without
// a scan, and asserts that no position was computed, since a result arriving here would be lost
// without being stored.
Post::Output Post::HandleEvent::unchanged() const {
    WIFI1_ASSERT(
        fInput.computedLocation.location.horizontalAccuracy == QJDaemonLocation{}.horizontalAccuracy &&
            fInput.computedLocation.numberOfVuvUsedInCalculation == 0,
        "fInput.computedLocation.location.horizontalAccuracy == kQJClientLocationInvalid.horizontalAccuracy "
        "&& fInput.computedLocation.numberOfVuvUsedInCalculation == 0",
        "#post-wifi-position-calculation-state-update, valid computed location, but no post location "
        "calculation state update");
    return Output{fInput.state, std::nullopt};
}

// The centroid is present only if the lookup asked for the associated access point and got an
// answer. The mac check guards against putting one access point's moving flag on another.
void Post::HandleEvent::markAssociatedAp(Output& output) const {
    if (!fInput.centroidForAssociatedAp)
        return;
    WIFI1_ASSERT(output.state.associatedAp.mac() == fInput.centroidForAssociatedAp->macAddress(),
                 "output.state.associatedAp.mac() == fInput.centroidForAssociatedAp->macAddress()",
                 "mismatch of mac addresses");
    output.state.associatedAp.setIsMovingAp(fInput.centroidForAssociatedAp->isMoving());
}

// The request is stamped with the state's current time and not with a clock reading, so it agrees
// with the other times stored for the same event.
Decisions::WifiScan Post::HandleEvent::scan(uint8_t type, bool lowPriority) const {
    return Decisions::WifiScan{type, fInput.state.currentTime, lowPriority ? 1 : 0, true};
}

// Decides whether a position is good enough to end the request. The tests run from strongest to
// weakest: no fix never satisfies, a watch accepts any fix with at least one access point, and
// after that the wanted accuracy decides.
bool Post::HandleEvent::isStopCriteriaSatisfied(const Types::ComputedLocation& computed,
                                                float desiredAccuracy) const {
    bool result = false;
    const char* word = "default";
    double accuracy = computed.location.horizontalAccuracy;
    if (accuracy < 0) {
        word = "nofix";
    } else if (fPlatform->isWatch() && computed.numberOfVuvUsedInCalculation != 0) {
        result = true;
        word = "wristara";
    } else if (desiredAccuracy >= 100) {
        // A coarse wish is met by any fix: with a desired accuracy of 100, a fix of 900 from one
        // access point ends the request.
        result = true;
        word = "desired";
    } else if (accuracy <= 100 && computed.numberOfVuvUsedInCalculation > 3) {
        // For finer wishes the fix must be 100 or better and rest on at least four access points.
        // An accuracy of 65 from four passes; 65 from three or 120 from ten does not.
        result = true;
        word = "accuracy";
    }
    WIFI1_LOG(kPVLogTypeDefault, "@WifiFlow, satisfied, %{public}d, %{public}s", result ? 1 : 0, word);
    return result;
}

// Moves the emergency one step on and returns the emergency, request and query type together.
// Nothing is written in place, so callers must store all three or the state falls out of step.
// State 2 goes to 3, state 4 goes to 5, and more than eight access points end it from any state
// above 1.
std::tuple<Types::Emergency, QJWifiLocationUpdateRequest, Types::PxrQueryType>
Post::HandleEvent::updateEmergencyStateCurrentLocationUpdateRequestAndApQueryType(
    const Types::Emergency& emergencyIn, const QJWifiLocationUpdateRequest& requestIn,
    Types::PxrQueryType queryType, const Types::ComputedLocation& computed, double now) {
    Types::Emergency emergency = emergencyIn;
    Request request = requestIn;
    WIFI1_ULOG(kPVLogTypeDebug, "@EmerCheck, top, %{public}d", emergency.state);
    // The query type returned here is 0 and not the one passed in, so for an ordinary request, or
    // an emergency still waiting for its scan, the caller's stored query type is cleared.
    if (!request.isEmergency() || emergency.state <= 1)
        return {emergency, request, 0};
    WIFI1_ULOG(kPVLogTypeDebug, "@EmerCheck, current, %{public}d", emergency.state);
    if (emergency.state == 4) {
        WIFI1_LOG(kPVLogTypeDefault, "@EmerFlow, Done, pxrreply");
        // The request itself is reset further down, where state 5 is tested, so that the first-fix
        // time can still be recorded in between.
        emergency.state = 5;
    } else if (emergency.state == 2) {
        // A time earlier than the start means not yet recorded in this emergency. With a start of
        // 500 and a stored 0, an event at 503 stores 503, and one at 507 leaves it. The other
        // emergency times follow the same rule.
        if (emergency.pxrRequestTime < emergency.startTime) {
            emergency.pxrRequestTime = now;
            WIFI1_LOG(kPVLogTypeDefault, "@EmerTick, pxrreq, %{public}.1f",
                      emergency.pxrRequestTime - emergency.startTime);
        }
        WIFI1_LOG(kPVLogTypeDefault, "@EmerFlow, PxrRequest, queryType, %{public}d, tte, %{public}.1f",
                  queryType, emergency.pxrRequestTime - emergency.startTime);
        emergency.state = 3;
    } else {
        // States 3 and 5 also land here. The state is kept, and for 5 the request is still reset
        // below.
        WIFI1_LOG(kPVLogTypeDefault, "@EmerWarn, unexpected state, processScanResult, %{public}d, #CloneMe",
                  emergency.state);
    }
    if (emergency.anyFixTime < emergency.startTime && computed.location.horizontalAccuracy > 0) {
        emergency.anyFixTime = now;
        WIFI1_LOG(kPVLogTypeDefault, "@EmerTick, anyfix, %{public}.1f",
                  emergency.anyFixTime - emergency.startTime);
    }
    WIFI1_ULOG(kPVLogTypeDebug, "@EmerCheck, switched, %{public}d, vuv, %{public}d", emergency.state,
               computed.numberOfVuvUsedInCalculation);
    // Enough access points end the emergency without waiting for a query. From state 2 with nine
    // used, the code above sets 3, then this sets 5 and clears the query type, so the query is not
    // asked for.
    if (computed.numberOfVuvUsedInCalculation > 8) {
        if (emergency.sufficientFixTime < emergency.startTime) {
            emergency.sufficientFixTime = now;
            WIFI1_LOG(kPVLogTypeDefault, "@EmerTick, sufficientfix, %{public}.1f",
                      emergency.sufficientFixTime - emergency.startTime);
        }
        request.reset();
        // When state 4 has just become 5, its end was already logged above, and this avoids a
        // second line.
        if (emergency.state != 5)
            WIFI1_LOG(kPVLogTypeDefault, "@EmerFlow, Done, conditions");
        queryType = 0;
        emergency.state = 5;
    } else if (emergency.state == 5) {
        request.reset();
        queryType = 0;
    }
    WIFI1_ULOG(kPVLogTypeDebug, "@EmerCheck, returned, %{public}d", emergency.state);
    return {emergency, request, queryType};
}

// Handles a new request in two stages: first it tries to answer from the last scan, then it asks
// for a new scan if that was not enough and the request may replace the one in progress. The type
// changes below act on a local copy that steers the decisions; they are not written to the stored
// request.
Post::Output Post::HandleEvent::operator()(const E::LocationRequest& event) {
    Output out{fInput.state, std::nullopt};
    Types::SystemState& s = out.state;
    if (!s.isWifiPoweredOn)
        return out;
    markAssociatedAp(out);
    double now = s.currentTime;
    Request request = event.request;
    if (fPlatform->isWatch() && !request.isEmergency())
        request.setType(Request::kTypeLowPower);
    // Comes after the watch rule, so a running emergency wins over low power.
    if (s.emergency.isEmergency)
        request.setType(Request::kTypeEmergency);
    Request previous = fInput.previousLocationUpdateRequest;
    // A request whose scan was asked for 6 or more seconds ago no longer holds back a new one. The
    // difference is taken as absolute, so a clock set back counts as well, and the negated
    // comparison makes a non-finite time count as too old.
    if (previous.isActive() && !(std::fabs(now - s.lastScanRequestTime) < 6))
        previous.reset();
    // The new request takes over if none is running, if its type ranks higher, if it raises the
    // priority, or if it needs a fresh scan and the last was not asked for within 5 seconds. Say
    // the last scan request was 5.5 seconds ago and the types and priorities are equal: a request
    // needing a fresh scan takes over, another one starts no new scan.
    bool supersede = !previous.isActive() || request.getType() > previous.getType() ||
                     (previous.isLowPriority() && !request.isLowPriority()) ||
                     (request.needsFreshScan() && !(std::fabs(now - s.lastScanRequestTime) < 5));
    Request& current = s.currentLocationUpdateRequest;
    // Must come to the same answer as the pre-position step, which decided whether the lookup and
    // calculation ran. The asserts below check this, because a mismatch would mean judging a
    // position that was never computed.
    bool fromLastScan =
        std::fabs(now - s.lastUsedScan.timestamp) <= 5 && supersede && !request.needsFreshScan();
    bool stopped = false;
    if (fromLastScan) {
        WIFI1_ASSERT(fInput.shouldComputeLocationFromLocationUpdateEvent,
                     "fInput.shouldComputeLocationFromLocationUpdateEvent",
                     "inconsistent decisions made on when to NOT perform wifi scan");
        // The variable current refers into the state, so this assignment updates the stored
        // request as well as the emergency and query type.
        std::tie(s.emergency, current, s.pxrQueryType) =
            updateEmergencyStateCurrentLocationUpdateRequestAndApQueryType(
                s.emergency, current, s.pxrQueryType, fInput.computedLocation, now);
        if (isStopCriteriaSatisfied(fInput.computedLocation, s.desiredAccuracy)) {
            current.reset();
            stopped = true;
        }
    } else {
        WIFI1_ASSERT(!fInput.shouldComputeLocationFromLocationUpdateEvent,
                     "!fInput.shouldComputeLocationFromLocationUpdateEvent",
                     "inconsistent decisions made on when to perform wifi scan");
    }
    // A position from the last scan that did not meet the stop criteria falls through to here and
    // still leads to a new scan.
    if (!stopped && supersede) {
        // Associate requests are held to one scan in 300 seconds. After one at 1000, a request at
        // 1299 is blocked and one at 1300 goes through. A blocked request leaves the scan time and
        // the scan count unchanged.
        if (request.isAssociate() && now - s.lastAssociateScanRequestTime < 300) {
            WIFI1_LOG(kPVLogTypeDebug, "WIFI_LOC, scan request blocked");
        } else {
            uint8_t type = request.isHighIntegrity() ? kNormal : kStage1;
            if (request.isEmergency()) {
                // Starts the emergency over at waiting for a scan. It has to follow the update
                // above, which returns query type 0 for state 1 and would otherwise clear the
                // value set here.
                s.emergency.state = 1;
                s.pxrQueryType = 1;
                if (s.emergency.scanRequestTime < s.emergency.startTime) {
                    s.emergency.scanRequestTime = now;
                    WIFI1_LOG(kPVLogTypeDefault, "@EmerTick, scanrequest, %{public}.1f",
                              s.emergency.scanRequestTime - s.emergency.startTime);
                }
                WIFI1_LOG(kPVLogTypeDefault,
                          "@EmerFlow, ScanRequest, urgent, %{public}d, type, %{public}s, tte, %{public}.1f",
                          current.isUrgent() ? 1 : 0, postScanTypeName(type),
                          s.emergency.scanRequestTime - s.emergency.startTime);
            }
            if (request.isAssociate()) {
                WIFI1_LOG(kPVLogTypeInfo, "WifiMatrix, Post, LocReq, request, %d, urgent, %d, type, %s", 1,
                          current.isUrgent() ? 1 : 0, postScanTypeName(type));
                s.pxrQueryType = 0;
                // Starts the 300-second window tested above.
                s.lastAssociateScanRequestTime = now;
            }
            if (request.isUrgent() || request.isLowPower())
                out.wifiScanRequest = scan(kFast, current.isLowPriority());
            // The output holds a single scan, so this replaces a fast scan set just before. In
            // effect a low-power request gets the fast scan, and every other request gets the type
            // chosen above.
            if (!request.isLowPower())
                out.wifiScanRequest = scan(type, current.isLowPriority());
            // This time drives the 6 and 5 second tests for the next request, and the count tells
            // the scan handler which stage the request has reached.
            s.lastScanRequestTime = now;
            current.incrementNumOfRequestedScans();
        }
    }
    // Only a valid position is stored, so a failed attempt does not wipe out the last good one.
    if (fInput.computedLocation.location.isValid())
        s.lastComputedLocation = fInput.computedLocation;
    return out;
}

// Stores the new position first, then decides what becomes of the running request. The early
// returns are in order of precedence: no request, emergency, scan not used, good enough. What
// remains is a scan that was used but did not suffice.
Post::Output Post::HandleEvent::operator()(const E::Wifi::Scan& event) {
    Output out{fInput.state, std::nullopt};
    Types::SystemState& s = out.state;
    if (!s.isLocationServicesEnabled)
        return out;
    if (fInput.computedLocation.location.isValid())
        s.lastComputedLocation = fInput.computedLocation;
    markAssociatedAp(out);
    Request& current = s.currentLocationUpdateRequest;
    if (!current.isActive()) {
        WIFI1_LOG(kPVLogTypeDebug, "#post-wifi-position-calculation-state-update, location update not in "
                                   "progress, will not issue scan");
        return out;
    }
    // An emergency is driven by its own states and not by the stop criteria or the scan stages, so
    // the handler ends here.
    if (current.isEmergency()) {
        std::tie(s.emergency, current, s.pxrQueryType) =
            updateEmergencyStateCurrentLocationUpdateRequestAndApQueryType(
                s.emergency, current, s.pxrQueryType, fInput.computedLocation, s.currentTime);
        WIFI1_LOG(kPVLogTypeDebug,
                  "#post-wifi-position-calculation-state-update, #emergency location update in "
                  "progress, skipping state transition logic");
        return out;
    }
    // The scan was not used for a position, so it says nothing about the request, which stays
    // active with its count unchanged.
    if (!fInput.shouldUseWifiScan) {
        WIFI1_LOG(kPVLogTypeDebug,
                  "#post-wifi-position-calculation-state-update, previous decision made to skip using "
                  "wifi scan, skipping state transition logic");
        return out;
    }
    if (isStopCriteriaSatisfied(fInput.computedLocation, s.desiredAccuracy)) {
        WIFI1_LOG(kPVLogTypeDebug,
                  "#post-wifi-position-calculation-state-update, stop criteria has been satisfied");
        current.reset();
        return out;
    }
    // The first scan did not suffice. A client update goes on to stage 2, a low-power request on a
    // watch without its companion nearby goes on to a normal scan, and others end here. A scan
    // type below fast does not count as the answer, and the request goes on waiting.
    if (current.getNumOfRequestedScans() == 1 && event.scanType >= kFast) {
        std::optional<uint8_t> next;
        if (current.getType() == Request::kTypeClientUpdate)
            next = kStage2;
        else if (fPlatform->isWatch() && current.isLowPower() && !s.isCompanionNearby)
            next = kNormal;
        if (next) {
            Request::logLocationRequestOutcome(Request::kOutcomeNextStage);
            WIFI1_LOG(kPVLogTypeDefault, "@WifiFlow, locreq, nextstage, %{public}s, current, %{public}s",
                      postScanTypeName(*next), Request::typeName(current.getType()));
            // Built while the request is still active, because its priority is read here and the
            // request may be reset below.
            out.wifiScanRequest = scan(*next, current.isLowPriority());
            current.incrementNumOfRequestedScans();
        } else {
            current.reset();
        }
    }
    // Two requested scans are the limit. A count raised to 2 just above ends the request in this
    // same pass; the follow-up scan already placed in the output is still issued, and its result
    // updates the last position without an active request.
    if (current.getNumOfRequestedScans() >= 2) {
        WIFI1_ULOG(kPVLogTypeDebug,
                   "{\"msg%{public}.0s\":\"#post-wifi-position-calculation-state-update, failed to achieve "
                   "an accurate "
                   "wifi location\", \"number_of_requested_scans\":%{public}d}",
                   "", current.getNumOfRequestedScans());
        current.reset();
    }
    // Logs the reset once, when a request that was active before the event has ended here. The
    // paths that returned earlier do not reach this line.
    if (fInput.previousLocationUpdateRequest.isActive() && !current.isActive())
        Request::logLocationRequestOutcome(Request::kOutcomeReset);
    return out;
}

// Adds the groups of a new buffer to those already held. Positions and groups are matched by
// index, so their counts must be equal.
Post::Output Post::HandleEvent::operator()(const E::Wifi::ScanBuffer& event) {
    Output out{fInput.state, std::nullopt};
    if (!out.state.isLocationServicesEnabled)
        return out;
    WIFI1_ASSERT(fInput.batchedComputedLocations.size() == event.scanGroups.size(),
                 "fInput.batchedComputedLocations.size() == scanBufferEvent.scanGroups.size()",
                 "size of batched locations and scan buffer groups must be equal");
    out.state.scanBuffer = updateScanBuffer(fInput, event.scanGroups, false);
    return out;
}

// Runs the stored groups through the buffer rules again, now with the new lookup results, and then
// discards those that are too old.
Post::Output Post::HandleEvent::operator()(const E::ReprocessWifiScanBuffer&) {
    Output out{fInput.state, std::nullopt};
    Types::SystemState& s = out.state;
    // The groups are read from the input state and not from the output being changed, so clearing
    // the buffer during the rebuild does not remove what is being read.
    s.scanBuffer = updateScanBuffer(fInput, fInput.state.scanBuffer.scanGroups, true);
    auto& groups = s.scanBuffer.scanGroups;
    int count = 0;
    // Counts expired groups from the front and stops at the first one young enough, which relies
    // on the groups being in time order, oldest first. With ages of lifetime plus 5, lifetime, and
    // lifetime minus 1, the first two are counted and the third ends the loop.
    for (const auto& group : groups) {
        // An empty group has no first entry to read, so it is dated now and gets an age of zero.
        double timestamp = group.empty() ? s.currentTime : group.front().fTimestamp;
        double age = s.currentTime - timestamp;
        // An age equal to the lifetime is already too old. Written as a negation, the test also
        // discards a group whose time is not a number.
        if (!(age < kScanBufferGroupLifetime)) {
            ++count;
            WIFI1_ULOG(kPVLogTypeDebug, "@WsbReproc, discard, %{public}.1f, count, %{public}d", timestamp,
                       count);
        } else {
            // A background-cache time stamp far in the future gives a huge negative age: it is clamped.
            WIFI1_ULOG(kPVLogTypeDebug,
                       "@WsbReproc, inrange, %{public}.1f, count, %{public}d, dt, %{public}d", timestamp,
                       count, PVSaturateToInteger<int>(age));
            break;
        }
    }
    groups.erase(groups.begin(), groups.begin() + count);
    WIFI1_LOG(kPVLogTypeInfo,
              "@WsbReproc, remain, groups, %{public}lu, unknownVUv, %{public}lu, deleted, %{public}d",
              (unsigned long)groups.size(), (unsigned long)s.scanBuffer.unknownAccessPoints.size(), count);
    return out;
}

// When the radio was busy, a short substitute is requested: a channel scan, provided there is an
// associated access point and a location or spectator client.
Post::Output Post::HandleEvent::operator()(const E::Wifi::ScanErrorBusy& event) {
    Output out{fInput.state, std::nullopt};
    const Types::SystemState& s = out.state;
    if (!s.isLocationServicesEnabled)
        return out;
    const Request& previous = fInput.previousLocationUpdateRequest;
    // Uses the request as it was before this event. If the refused scan was the normal scan of an
    // active high-integrity request, no channel scan is asked for in its place.
    bool heldHighIntegrity = previous.isActive() && previous.isHighIntegrity() && event.scanType == kNormal;
    if (s.associatedAp.hasAccessPoint() && (s.hasLocationClients || s.hasSpectatorClients) &&
        !heldHighIntegrity)
        out.wifiScanRequest = scan(kChannel, false);
    Request::logLocationRequestOutcome(Request::kOutcomeScanBusy);
    return out;
}

// A query reply can finish an emergency: state 4 becomes 5 and the request is reset. For an
// ordinary request the same call only clears the query type.
Post::Output Post::HandleEvent::operator()(const E::PxrResponse::WifiFinished&) {
    Output out{fInput.state, std::nullopt};
    Types::SystemState& s = out.state;
    if (!s.isLocationServicesEnabled ||
        !(s.hasLocationClients || s.hasBystanderClients || s.hasSpectatorClients))
        return out;
    std::tie(s.emergency, s.currentLocationUpdateRequest, s.pxrQueryType) =
        updateEmergencyStateCurrentLocationUpdateRequestAndApQueryType(
            s.emergency, s.currentLocationUpdateRequest, s.pxrQueryType, fInput.computedLocation,
            s.currentTime);
    if (fInput.computedLocation.location.isValid())
        s.lastComputedLocation = fInput.computedLocation;
    markAssociatedAp(out);
    return out;
}

// Keeps the groups that still have no position, so that they can be tried again once more access
// points are known. It works on a copy and returns it, leaving the input state as it was.
Types::ScanBuffer Post::HandleEvent::updateScanBuffer(const Input& input, const Types::ScanGroups& scanGroups,
                                                      bool reset) {
    const Types::SystemState& s = input.state;
    Types::ScanBuffer buffer = s.scanBuffer;
    // Clears the groups and the unknown macs but not the next query time, so a deadline already
    // set survives the rebuild unless the buffer ends up empty.
    if (reset) {
        buffer.scanGroups.clear();
        buffer.unknownAccessPoints.clear();
    }
    WIFI1_ASSERT(input.batchedComputedLocations.size() >= scanGroups.size(),
                 "input.batchedComputedLocations.size() >= scanGroups.size()",
                 "size of batched locations and scan buffer groups must be equal");
    int droppedGroups = 0, droppedAps = 0;
    for (size_t i = 0; i < scanGroups.size(); ++i) {
        // A group with a fix needs no second try and is not stored.
        if (input.batchedComputedLocations[i].location.horizontalAccuracy >= 0)
            continue;
        // Collects the group's macs that the database does not know. The set may be empty, for
        // instance when the macs are known but have no usable location; the group is then still
        // kept.
        Types::MacSet unknown;
        for (const auto& ap : scanGroups[i])
            if (input.notInDbMacs.count(ap.fMac))
                unknown.insert(ap.fMac);
        // Against what the buffer holds by now: the groups taken before this one count, and a reset
        // buffer starts from none, so a reprocessing keeps the groups it had room for.
        if (buffer.unknownAccessPoints.size() + unknown.size() > kScanBufferUnknownApLimit) {
            // A group is dropped whole, never in part. With one place left under the limit, a
            // group with two unknown macs is refused, while a later group with one can still be
            // taken.
            ++droppedGroups;
            droppedAps += int(unknown.size());
            WIFI1_ULOG(kPVLogTypeDebug, "@WsbReproc, drops, groups, %d, vuv, %d", droppedGroups, droppedAps);
            continue;
        }
        buffer.unknownAccessPoints.insert(unknown.begin(), unknown.end());
        buffer.scanGroups.push_back(scanGroups[i]);
    }
    // The query time is set once and not moved by later groups, otherwise a steady flow of scans
    // could put the query off without end. While an access point is associated, no time is set
    // here.
    if (!buffer.unknownAccessPoints.empty() && !s.associatedAp.hasAccessPoint() && !buffer.nextPxrQueryTime)
        buffer.nextPxrQueryTime = s.currentTime + kScanBufferPxrQueryDelay;
    // With nothing left to ask about, a pending query time would lead to a query without purpose.
    if (buffer.scanGroups.empty() && buffer.unknownAccessPoints.empty()) {
        buffer.nextPxrQueryTime.reset();
        WIFI1_ULOG(kPVLogTypeDebug, "@WsbPXR, settime, empty, %{public}.1f", -1.0);
    }
    WIFI1_LOG(kPVLogTypeDefault, "@WsbReproc, update, groups, %{public}lu, unknownVUv, %{public}lu",
              (unsigned long)buffer.scanGroups.size(), (unsigned long)buffer.unknownAccessPoints.size());
    return buffer;
}

} // namespace QJ::Wifi1::Policies
