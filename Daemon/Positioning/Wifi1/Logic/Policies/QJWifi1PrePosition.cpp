// The pre-position state update and the scan-history filter.
#include "Daemon/Positioning/Wifi1/Logic/Policies/QJWifi1Policies.h"

#include "Daemon/Positioning/Wifi1/Logic/QJWifi1Log.h"
#include "Platform/Log/PVAssert.h"

#include <cmath>

namespace QJ::Wifi1::Policies {

namespace {

using Request = QJWifiLocationUpdateRequest;
// Seconds an entry may stay in the scan history. The default window in
// selectVuvForLocationComputation is also 5, so widening that one alone gains nothing: older
// entries have already been pruned by the handlers that feed it.
constexpr float kHistoryMaxAge = 5;
constexpr uint8_t kScanTypeNormal = QJWifiService_Type::kScanTypeNormal;
constexpr uint8_t kScanTypeStage2 = QJWifiService_Type::kScanTypeStage2;

// Type 2 is logged as "Static" and type 1 as "Frozen" in selectNextScanInterval. Other values
// count as moving for the stationary clock and for reissuing a location.
bool isStaticOrFrozen(int32_t type) {
    return type == 1 || type == 2;
}

const char* scanTypeName(uint8_t type) {
    return QJWifiService_Type::scanTypeToString(static_cast<QJWifiService_Type::ScanType>(type));
}

// A whole-number log of seconds that stays defined for any double.
long long wholeSeconds(double seconds) {
    // Casting NaN, an infinity or an out-of-range double to an integer is undefined in C++, so
    // non-finite input becomes 0 here and the rest is clamped below. The bound 9.2e18 sits just
    // under the long long maximum of about 9.223e18.
    if (!std::isfinite(seconds))
        return 0;
    return (long long)std::fmax(std::fmin(seconds, 9.2e18), -9.2e18);
}

} // namespace

using Pre = PrePositionCalculationStateUpdate;

// Prunes the history in place; the returned entries serve only for the count in the log. The
// request, scan and pxr reply handlers call it, so the copy later taken by
// FilterScanHistory::Input::newFrom has already been pruned for those events.
void Pre::HandleEvent::removeOldVuvFromWifiScanHistory(double now, Types::WifiScanHistory* history) {
    auto removed = history->removeAgedAccessPoints(now, kHistoryMaxAge);
    WIFI1_LOG(kPVLogTypeDebug, "remove old VUv from scan history, count, %{public}ld, max_secs, %{public}lld",
              (long)removed.size(), (long long)kHistoryMaxAge);
}

// Picks the seconds until the next scan, where the first matching branch wins: emergency, then
// motion, then the associated access point. Whatever matches no longer rule keeps 6. For example,
// type 1 gives 300 without a valid location but 15 with one, while an emergency gives 6 even if
// the device is still.
int Pre::HandleEvent::selectNextScanInterval(int32_t type, bool haveLocation) const {
    const Types::SystemState& s = fInput.state;
    int interval = 6;
    const char* path = "Unassociated";
    if (s.emergency.isEmergency) {
        path = "Emer";
    } else if (s.hasMotionCapability) {
        if (type == 2) {
            interval = haveLocation ? 15 : 60;
            path = "Static";
        } else if (type == 1) {
            interval = haveLocation ? 15 : 300;
            path = "Frozen";
        } else {
            path = "Motion";
        }
    } else if (s.associatedAp.hasAccessPoint()) {
        // Bit 41 of a 48-bit MAC is the locally administered flag, the second lowest bit of the
        // first octet. An address starting 02 has it set, since 0x020000000000 >> 41 is 1. Such an
        // address is not burned in by a manufacturer, so it is not accepted as a fixed place.
        bool locallyAdministered = (s.associatedAp.mac().toUInt64() >> 41) & 1;
        // The long interval needs all three conditions: a known centroid, an access point not
        // marked as moving, and a universally administered address. Failing one of them falls back
        // to 6.
        if (s.associatedAp.hasCentroidInfo() && !s.associatedAp.isMovingAp() && !locallyAdministered) {
            interval = 300;
            path = "Assoc";
        } else {
            path = "InvalidAssoc";
        }
    }
    WIFI1_LOG(kPVLogTypeDefault, "WifiTimer, nextscan, %{public}d, haveLoc, %{public}d, codepath, %{public}s",
              interval, haveLocation ? 1 : 0, path);
    return interval;
}

// Starts from a default SystemState and copies over only client flags, device settings, times and
// two emergency flags. Everything else, including the scan history, current request and last
// computed location, returns to its default. A field added to SystemState is therefore lost on a
// privacy reset or services toggle unless it is copied here.
Types::SystemState Pre::HandleEvent::resetState() const {
    const Types::SystemState& in = fInput.state;
    Types::SystemState s;
    s.currentTime = in.currentTime;
    s.lastClientRegistrationTime = in.lastClientRegistrationTime;
    s.hasLocationClients = in.hasLocationClients;
    s.hasBystanderClients = in.hasBystanderClients;
    s.hasSpectatorClients = in.hasSpectatorClients;
    s.hasBatchedLocationClients = in.hasBatchedLocationClients;
    s.isBatterySaverModeEnabled = in.isBatterySaverModeEnabled;
    s.isCompanionNearby = in.isCompanionNearby;
    s.isWifiPoweredOn = in.isWifiPoweredOn;
    s.isLocationServicesEnabled = in.isLocationServicesEnabled;
    s.isEncryptedDataUnavailable = in.isEncryptedDataUnavailable;
    s.emergency.isEmergency = in.emergency.isEmergency;
    s.emergency.wifiPowerRequested = in.emergency.wifiPowerRequested;
    s.leechedLocation.timestamp = in.currentTime;
    return s;
}

// Decides whether the last computed location can be issued again instead of making a new one. It
// needs a recent, valid fix made while the device was already still, and no pending forceUpdate.
Pre::Output Pre::HandleEvent::operator()(const E::OnClientUpdateTimer&) {
    Output out = start();
    Types::SystemState& s = out.state;
    if (!s.hasLocationClients)
        return out;
    // Returning here leaves forceUpdate as it was, so a pending forced update is not used up by a
    // tick that arrives while Wi-Fi is off.
    if (!s.isWifiPoweredOn) {
        s.nextScanInterval = 6;
        return out;
    }
    s.forceUpdate = false;
    const QJDaemonLocation& last = s.lastComputedLocation.location;
    double timestamp = last.timestamp;
    double age = s.currentTime - timestamp;
    // The fix must be under 300 seconds old and later than the start of the still period, or the
    // device may have moved since. With a fix at 1000 and now 1200, a still period from 900
    // passes; one from 1050 fails although the age is only 200.
    bool timeOk = age < 300 && s.stationaryStartTime < timestamp;
    bool staticOrFrozen = isStaticOrFrozen(s.motionActivityType);
    bool placeOk = last.isValid() && staticOrFrozen;
    // Reads the flag from fInput because the copy in s was cleared above. Reading s.forceUpdate
    // here would make a forced update look like an ordinary tick.
    out.shouldReissueLocationRequest = timeOk && placeOk && !fInput.state.forceUpdate;
    WIFI1_LOG(
        kPVLogTypeDefault,
        "WifiTimer, reissue, %{public}d, force, %{public}d, time, %{public}d, %{public}.1f, %{public}.1f, "
        "%{public}.1f, place, %{public}d, %{public}d",
        out.shouldReissueLocationRequest ? 1 : 0, fInput.state.forceUpdate ? 1 : 0, timeOk ? 1 : 0, timestamp,
        s.stationaryStartTime, age, placeOk ? 1 : 0, staticOrFrozen ? 1 : 0);
    return out;
}

// Folds the incoming request into the single current one: it is adopted when none is active,
// upgrades a weaker one, or is absorbed with no change. The output flag then tells whether the
// last used scan can answer it at once.
Pre::Output Pre::HandleEvent::operator()(const E::LocationRequest& event) {
    Output out = start();
    Types::SystemState& s = out.state;
    Request& current = s.currentLocationUpdateRequest;
    if (!s.isWifiPoweredOn) {
        WIFI1_LOG(kPVLogTypeDefault, "WifiFlow, locreq, skip, WifiOff");
        return out;
    }
    Request request = event.request;
    WIFI1_LOG(kPVLogTypeDefault, "@WifiFlow, locreq, %{public}s, %{public}s, current, %{public}s",
              E::LocationRequest::reasonName(event.reason), Request::typeName(request.getType()),
              Request::typeName(current.getType()));
    // This lowering has to come before the emergency check below, which then raises the type again
    // during an emergency. In the opposite order a watch would end up with a low power request.
    if (fPlatform->isWatch() && !request.isEmergency())
        request.setType(Request::kTypeLowPower);
    if (s.emergency.isEmergency) {
        request.setType(Request::kTypeEmergency);
        current.setLowPriority(false);
    }
    double now = s.currentTime;
    // An active request is dropped as stale once 6 seconds or more separate now from the last scan
    // request: at 100 and 105.9 it stays, at 100 and 106 it goes. fabs covers a clock that stepped
    // backwards, and the negated test also treats NaN as stale.
    if (current.isActive() && !(std::fabs(now - s.lastScanRequestTime) < 6)) {
        current.reset();
        if (request.isEmergency())
            s.lastComputedLocation = Types::ComputedLocation{};
    }
    bool took = false;
    if (!current.isActive()) {
        current = request;
        // Depends on the numeric order of the request types: a larger value outranks a smaller
        // one. At equal or lower rank, a request still wins if the current one is low priority and
        // the new one is not.
        took = true;
    } else if (request.getType() > current.getType() ||
               (current.isLowPriority() && !request.isLowPriority())) {
        current.setType(request.getType());
        current.setTimestamp(request.getTimestamp());
        current.setLowPriority(request.isLowPriority());
        // The scans counted so far belonged to the weaker request, so the upgraded one starts
        // again from zero.
        current.setNumOfRequestedScans(0);
        took = true;
    }
    // A scan used within the last 5 seconds is reused, unless the caller asked for a fresh one. An
    // absorbed request leaves took false and so triggers no computation of its own.
    out.shouldComputeLocationFromLocationUpdateEvent =
        took && !request.needsFreshScan() && std::fabs(now - s.lastUsedScan.timestamp) <= 5;
    removeOldVuvFromWifiScanHistory(now, &s.wifiScanHistory);
    return out;
}

// Abandons the active request after a failed scan. Setting forceUpdate stops the next client timer
// tick from reissuing the old location.
Pre::Output Pre::HandleEvent::operator()(const E::Wifi::ScanError&) {
    Output out = start();
    Types::SystemState& s = out.state;
    Request& current = s.currentLocationUpdateRequest;
    if (s.isLocationServicesEnabled && current.isActive()) {
        s.forceUpdate = true;
        // The type has to be saved before reset() clears the request it is read from.
        if (current.isHighIntegrity())
            s.interruptedRequestType = current.getType();
        WIFI1_LOG(kPVLogTypeInfo, "#warning, scan error event, resetting current location update request");
        current.reset();
    }
    return out;
}

// Milder than ScanError: a busy scanner forces an update even with no active request, but drops
// the request only if it is high integrity and the scan was of the normal type. Other requests
// stay active.
Pre::Output Pre::HandleEvent::operator()(const E::Wifi::ScanErrorBusy& event) {
    Output out = start();
    Types::SystemState& s = out.state;
    Request& current = s.currentLocationUpdateRequest;
    if (s.isLocationServicesEnabled) {
        s.forceUpdate = true;
        if (current.isActive() && current.isHighIntegrity() && event.scanType == kScanTypeNormal) {
            s.interruptedRequestType = current.getType();
            current.reset();
        }
    }
    return out;
}

Pre::Output Pre::HandleEvent::operator()(const E::Wifi::Power& event) {
    Output out = start();
    Types::SystemState& s = out.state;
    // Recorded even while location services are off, because resetState carries this flag into the
    // state built when they are switched on.
    s.isWifiPoweredOn = !event.isPoweredOff();
    // Stamps only the first power event after the emergency began. StateChange sets wifiTime equal
    // to startTime on entry, so with both at 500 an event at 503 is recorded and one at 510 is
    // not.
    if (s.emergency.isEmergency && !(s.emergency.wifiTime > s.emergency.startTime)) {
        s.emergency.wifiTime = s.currentTime;
        WIFI1_LOG(kPVLogTypeDefault, "@EmerTick, wifi, %{public}.1f",
                  s.emergency.wifiTime - s.emergency.startTime);
    }
    if (s.isLocationServicesEnabled) {
        s.nextScanInterval = 6;
        s.forceUpdate = false;
    }
    return out;
}

Pre::Output Pre::HandleEvent::operator()(const E::Wifi::LinkStatus& event) {
    Output out = start();
    if (out.state.isLocationServicesEnabled)
        out.state.associatedAp = Types::AssociatedAp(event.accessPoint);
    return out;
}

Pre::Output Pre::HandleEvent::operator()(const E::Wifi::Roam& event) {
    Output out = start();
    if (out.state.isLocationServicesEnabled)
        out.state.associatedAp = Types::AssociatedAp(event.accessPoint);
    return out;
}

// Handles a scan in three independent steps: advance the emergency state, decide whether the scan
// is used for a location, and store it in the history. A scan refused by one step can still go
// through the others.
Pre::Output Pre::HandleEvent::operator()(const E::Wifi::Scan& event) {
    Output out = start();
    Types::SystemState& s = out.state;
    if (!s.isLocationServicesEnabled)
        return out;
    const Request& current = s.currentLocationUpdateRequest;
    double now = s.currentTime;
    Types::Emergency& emergency = s.emergency;
    if (current.isHighIntegrity()) {
        // "Ignore" applies to the emergency sequence only: a scan of another type does not move
        // the state from 1 to 2, but it still reaches the usage decision and the history below.
        if (event.scanType != kScanTypeNormal) {
            WIFI1_LOG(kPVLogTypeDefault, "@EmerWarn, ignore scan, %{public}s", scanTypeName(event.scanType));
        } else if (emergency.state == 1) {
            // StateChange zeroes scanReplyTime, so a value below startTime means no reply has been
            // timed yet. Later replies keep the first time.
            if (emergency.scanReplyTime < emergency.startTime) {
                emergency.scanReplyTime = now;
                WIFI1_LOG(kPVLogTypeDefault, "@EmerTick, scanreply, %{public}.1f",
                          emergency.scanReplyTime - emergency.startTime);
            }
            WIFI1_LOG(kPVLogTypeDefault,
                      "@EmerFlow, ScanReply, %{public}s, vuv, %{public}lu, tte, %{public}.1f",
                      scanTypeName(event.scanType), (unsigned long)event.accessPoints.size(),
                      emergency.scanReplyTime - emergency.startTime);
            emergency.state = 2;
        } else {
            WIFI1_LOG(kPVLogTypeDefault,
                      "@EmerWarn, unexpected state, onWifiNotification, %{public}d, #CloneMe",
                      emergency.state);
        }
    }
    double sinceLastUsed = now - s.lastUsedScan.timestamp;
    // An emergency request takes every scan. Otherwise scan types numbered below stage 2 are used
    // only when more than 6 seconds lie between now and the last used scan, while stage 2 and
    // above are always used. This relies on the numeric order of the scan types.
    if (current.isEmergency())
        out.shouldUseWifiScan = true;
    else if (event.scanType < kScanTypeStage2)
        out.shouldUseWifiScan = std::fabs(sinceLastUsed) > 6;
    else
        out.shouldUseWifiScan = true;
    // lastUsedScan moves on only for accepted scans, so a run of refused ones cannot keep pushing
    // the 6 second gap forward.
    if (out.shouldUseWifiScan) {
        s.lastUsedScan.accessPoints = event.accessPoints;
        s.lastUsedScan.timestamp = event.timestamp;
    }
    s.nextScanInterval =
        selectNextScanInterval(s.motionActivityType, s.lastComputedLocation.location.isValid());
    // Pruning comes before adding, so the count logged beforehand concerns earlier scans only. The
    // scan is added even if shouldUseWifiScan is false.
    removeOldVuvFromWifiScanHistory(now, &s.wifiScanHistory);
    s.wifiScanHistory.addScan(event);
    bool bystanderPlus = s.hasLocationClients || s.hasBystanderClients || s.hasSpectatorClients;
    bool spectatorPlus = s.hasLocationClients || s.hasSpectatorClients;
    WIFI1_LOG(
        kPVLogTypeDefault,
        "@WifiFlow, scanreply, vuv, %{public}lu, type, %{public}s, lastused, %{public}d, use, %{public}d, "
        "history, %{public}ld, bystander+, %{public}d, spectator+, %{public}d, reqtype, %{public}s",
        (unsigned long)event.accessPoints.size(), scanTypeName(event.scanType),
        int(wholeSeconds(sinceLastUsed)), out.shouldUseWifiScan ? 1 : 0, (long)s.wifiScanHistory.size(),
        bystanderPlus ? 1 : 0, spectatorPlus ? 1 : 0, Request::typeName(current.getType()));
    return out;
}

// Without location clients the movement is dropped and the previous type stays in the state.
Pre::Output Pre::HandleEvent::operator()(const E::Motion::CoarseMovement& event) {
    Output out = start();
    Types::SystemState& s = out.state;
    if (!s.hasLocationClients)
        return out;
    int32_t previous = s.motionActivityType;
    s.motionActivityType = event.type;
    s.nextScanInterval = selectNextScanInterval(event.type, s.lastComputedLocation.location.isValid());
    // Only a change from moving to still starts the clock. Going from 0 to 2 at time 100 stores
    // 100, and a later change from 2 to 1 keeps it, since the device has not moved in between.
    if (!isStaticOrFrozen(previous) && isStaticOrFrozen(event.type))
        s.stationaryStartTime = s.currentTime;
    return out;
}

Pre::Output Pre::HandleEvent::operator()(const E::SignalEnvironment::Change& event) {
    Output out = start();
    out.state.signalEnvironmentType = event.type;
    return out;
}

Pre::Output Pre::HandleEvent::operator()(const E::System::LocationPrivacyReset&) {
    Output out = start();
    out.state = resetState();
    return out;
}

// Both directions begin with a reset, so turning services on does not bring back old scans,
// requests or locations. The enabled flag must be set after resetState, which copies the former
// value.
Pre::Output Pre::HandleEvent::operator()(const E::System::LocationServicesToggle& event) {
    Output out = start();
    Types::SystemState& s = out.state;
    s = resetState();
    s.isLocationServicesEnabled = event.isLocationServicesEnabled();
    if (s.isLocationServicesEnabled) {
        // resetState keeps just two emergency flags, so the full record with its times is restored
        // here. Its state returns to 0 because the request it was following has been reset.
        s.emergency = fInput.state.emergency;
        s.emergency.state = 0;
        s.associatedAp = fInput.state.associatedAp;
        if (s.emergency.isEmergency) {
            // StateChange sets toggleTime equal to startTime, so this records the first switch-on
            // after the emergency began and leaves later ones out.
            if (!(s.emergency.toggleTime > s.emergency.startTime)) {
                s.emergency.toggleTime = s.currentTime;
                WIFI1_LOG(kPVLogTypeDefault, "@EmerTick, toggle, %{public}.1f",
                          s.emergency.toggleTime - s.emergency.startTime);
            }
            WIFI1_LOG(kPVLogTypeDefault, "@EmerFlow, ToggleOn, %{public}.1f",
                      s.emergency.toggleTime - s.emergency.startTime);
        }
    }
    return out;
}

Pre::Output Pre::HandleEvent::operator()(const E::System::EncryptedDataAvailability& event) {
    Output out = start();
    out.state.isEncryptedDataUnavailable = event.isUnavailable;
    return out;
}

// A forced update makes the next client timer tick skip reissuing, so a location is worked out
// under the new network conditions.
Pre::Output Pre::HandleEvent::operator()(const E::System::Reachability&) {
    Output out = start();
    out.state.forceUpdate = true;
    return out;
}

Pre::Output Pre::HandleEvent::operator()(const E::System::BatterySaverMode& event) {
    Output out = start();
    out.state.isBatterySaverModeEnabled = event.enabled;
    return out;
}

Pre::Output Pre::HandleEvent::operator()(const E::System::DeviceWake&) {
    Output out = start();
    Types::SystemState& s = out.state;
    // Restarting the still period at wake makes fixes from before it fail the stationaryStartTime
    // test in the client timer handler, as the device may have been carried while asleep.
    s.stationaryStartTime = isStaticOrFrozen(s.motionActivityType) ? s.currentTime : 0;
    if (s.hasLocationClients)
        s.forceUpdate = true;
    return out;
}

Pre::Output Pre::HandleEvent::operator()(const E::System::CompanionNearby& event) {
    Output out = start();
    out.state.isCompanionNearby = event.nearby;
    return out;
}

Pre::Output Pre::HandleEvent::operator()(const E::PxrRequest::NetworkLocationProviderResults& event) {
    Output out = start();
    Types::SystemState& s = out.state;
    // Tag -1 means the request could not be made, so the state is left alone and the next query
    // time is not pushed back.
    if (event.tag == -1) {
        WIFI1_LOG(
            kPVLogTypeDebug,
            "#pre-wifi-position-calculation-state-update, pxr request results indicate failure to request");
        return out;
    }
    // Type 1 concerns the scan buffer: its unknown access points have now been sent, so the list
    // is emptied and the next query is set 10800 seconds, or three hours, ahead. Type 0 is the
    // ordinary request and forces an update instead.
    if (event.requestType == 1) {
        s.scanBuffer.pxrQueryTag = event.tag;
        s.scanBuffer.unknownAccessPoints.clear();
        s.scanBuffer.nextPxrQueryTime = s.currentTime + 10800;
    } else if (event.requestType == 0) {
        s.lastPxrRequestTime = s.currentTime;
        s.forceUpdate = true;
    }
    WIFI1_ULOG(
        kPVLogTypeDebug,
        "{\"msg%{public}.0s\":\"#pre-wifi-position-calculation-state-update, pxr request results indicate "
        "success\", \"tag\":%{public}d, \"requestType\":%{public, location:escape_only}s}",
        "", event.tag, event.requestType == 0 ? "normal" : "wsb");
    return out;
}

Pre::Output Pre::HandleEvent::operator()(const E::PxrResponse::WifiFinished& event) {
    Output out = start();
    Types::SystemState& s = out.state;
    WIFI1_LOG(kPVLogTypeDefault, "@WifiFlow, pxrreply, vuv, %{public}d, tag, %{public}d",
              event.numberOfAccessPoints, event.tag);
    Types::Emergency& emergency = s.emergency;
    if (s.currentLocationUpdateRequest.isHighIntegrity() || emergency.isEmergency) {
        WIFI1_LOG(kPVLogTypeDebug,
                  "EmerCheck, pxr, top, highinteg, %{public}d, emer, %{public}d, state, %{public}d",
                  s.currentLocationUpdateRequest.isHighIntegrity() ? 1 : 0, emergency.isEmergency ? 1 : 0,
                  emergency.state);
        s.pxrQueryType = 0;
        // Only a reply awaited in state 3 moves the emergency on to 4. Replies in other states
        // leave the state and the reply time alone.
        if (emergency.state == 3) {
            emergency.state = 4;
            if (emergency.pxrReplyTime < emergency.startTime) {
                emergency.pxrReplyTime = s.currentTime;
                WIFI1_LOG(kPVLogTypeDefault, "@EmerTick, pxrreply, %{public}.1f",
                          emergency.pxrReplyTime - emergency.startTime);
            }
            WIFI1_LOG(kPVLogTypeDefault,
                      "@EmerFlow, PxrReply, vuv, %{public}d, tag, %{public}d, queryType, %{public}d, tte, "
                      "%{public}.1f",
                      event.numberOfAccessPoints, event.tag, s.pxrQueryType,
                      emergency.pxrReplyTime - emergency.startTime);
        }
    }
    removeOldVuvFromWifiScanHistory(s.currentTime, &s.wifiScanHistory);
    return out;
}

Pre::Output Pre::HandleEvent::operator()(const E::Location::Leech& event) {
    Output out = start();
    const QJDaemonLocation& location = event.location;
    // Wi-Fi locations with confidence below 66 are not kept. The unsigned cast turns a negative
    // confidence into a very large number, so -1 passes this test; other location types are
    // accepted at whatever confidence.
    if (location.type == kQJLocationTypeWifi && uint32_t(location.confidence) < 66)
        return out;
    out.state.leechedLocation = location;
    return out;
}

// A new client shortens the next scan interval to 6 seconds whatever selectNextScanInterval chose
// before, for instance 300 for a frozen device.
Pre::Output Pre::HandleEvent::operator()(const E::Location::LocationOrLocationSpectatorClientRegistration&) {
    Output out = start();
    out.state.nextScanInterval = 6;
    out.state.lastClientRegistrationTime = out.state.currentTime;
    return out;
}

Pre::Output
Pre::HandleEvent::operator()(const E::Location::LocationOrLocationSpectatorClientUnregistration&) {
    Output out = start();
    out.state.nextScanInterval = 6;
    return out;
}

Pre::Output Pre::HandleEvent::operator()(const E::Emergency::StateChange& event) {
    Output out = start();
    Types::SystemState& s = out.state;
    Types::Emergency& emergency = s.emergency;
    // Both former values must be read before the record is changed, since the branches below
    // depend on the transition and not just on the new state.
    bool wasEmergency = emergency.isEmergency;
    bool previousPowerRequest = emergency.wifiPowerRequested;
    emergency.isEmergency = event.state != 0;
    WIFI1_LOG(kPVLogTypeDefault,
              "@EmerFlow, StateChange, state, %{public}d, wasEmer, %{public}d, nowEmer, %{public}d",
              event.state, wasEmergency ? 1 : 0, emergency.isEmergency ? 1 : 0);
    // Zero marks a step as not yet timed. The handlers that stamp these fields compare them with
    // startTime, so a value left from an earlier emergency would confuse the new one's timings.
    emergency.startTime = emergency.toggleTime = emergency.wifiTime = emergency.scanRequestTime = 0;
    emergency.scanReplyTime = emergency.pxrRequestTime = emergency.pxrReplyTime = 0;
    emergency.anyFixTime = emergency.sufficientFixTime = 0;
    double now = s.currentTime;
    if (emergency.isEmergency) {
        emergency.startTime = emergency.toggleTime = now;
        WIFI1_LOG(kPVLogTypeDefault, "@EmerTick, on, %{public}.1f", emergency.startTime);
        emergency.wifiPowerRequested = previousPowerRequest;
        // A repeated emergency event restarts the times but does not ask for Wi-Fi power again. An
        // earlier power request stays recorded until the emergency ends.
        if (!wasEmergency) {
            emergency.wifiTime = now;
            if (!s.isWifiPoweredOn) {
                WIFI1_LOG(kPVLogTypeDefault, "@EmerFlow, RequestWifiOn");
                emergency.wifiPowerRequested = true;
            }
        }
    } else {
        if (wasEmergency) {
            emergency.state = 0;
            double shown = now < 0 ? 0 : now;
            WIFI1_LOG(kPVLogTypeDefault, "@EmerFlow, Off, any, %{public}.1f, sufficient, %{public}.1f", shown,
                      shown);
        }
        // Turning Wi-Fi off is announced only if this emergency had asked for it, so Wi-Fi that
        // was already on is left out.
        if (previousPowerRequest)
            WIFI1_LOG(kPVLogTypeDefault, "@EmerFlow, RequestWifiOff");
        emergency.wifiPowerRequested = false;
    }
    return out;
}

// ---- FilterScanHistory ----

FilterScanHistory::Input FilterScanHistory::Input::newFrom(const QJ::Wifi1::Input& input,
                                                           const Pre::Output& pre) {
    // Reads the state produced by the pre-position step, not the one in input, so that step has to
    // run first for the same event.
    const Types::SystemState& s = pre.state;
    Input in;
    // Keeps a pointer to the event, so input must outlive the returned object.
    in.event = &input.event;
    in.associatedAp = s.associatedAp;
    in.wifiScanHistory = s.wifiScanHistory;
    in.currentLocationUpdateRequest = s.currentLocationUpdateRequest;
    in.currentTime = s.currentTime;
    copyClientFlags(in, s);
    in.isLocationServicesEnabled = s.isLocationServicesEnabled;
    in.isWifiPoweredOn = s.isWifiPoweredOn;
    in.shouldUseWifiScan = pre.shouldUseWifiScan;
    return in;
}

// Selects access points from the history when services and Wi-Fi are both on; otherwise the empty
// output offers nothing to compute from.
FilterScanHistory::Output FilterScanHistory::HandleEvent::operator()(const E::LocationRequest&) {
    if (fInput.isLocationServicesEnabled && fInput.isWifiPoweredOn)
        return selectVuvForLocationComputation(fInput);
    return {};
}

FilterScanHistory::Output FilterScanHistory::HandleEvent::operator()(const E::Wifi::Scan&) {
    // shouldUseWifiScan comes from the pre-position scan handler. A scan refused there yields an
    // empty result here, though its entries are in the history for later events.
    if (fInput.isLocationServicesEnabled && fInput.shouldUseWifiScan)
        return selectVuvForLocationComputation(fInput);
    return {};
}

FilterScanHistory::Output FilterScanHistory::HandleEvent::operator()(const E::PxrResponse::WifiFinished&) {
    if (fInput.isLocationServicesEnabled && anyClients(fInput))
        return selectVuvForLocationComputation(fInput);
    return {};
}

FilterScanHistory::Output
FilterScanHistory::HandleEvent::operator()(const E::System::LocationServicesToggle& event) {
    // The pre-position toggle handler must already have stored the event's value; a mismatch means
    // the two steps ran out of order or on different events.
    WIFI1_ASSERT(
        fInput.isLocationServicesEnabled == event.isLocationServicesEnabled(),
        "fInput.isLocationServicesEnabled == locationServicesToggleEvent.isLocationServicesEnabled()",
        "state object tracking location services enabled is not updated correctly");
    Output out;
    // Once services are on, the associated access point is supplied as a known entry before a scan
    // arrives. It is not added to macAddresses, which only the history selection fills.
    if (fInput.isLocationServicesEnabled && fInput.associatedAp.hasAccessPoint()) {
        const auto& ap = *fInput.associatedAp.accessPoint();
        out.mostRecentScanEntryForMac.emplace(ap.fMac, ap);
    }
    return out;
}

FilterScanHistory::Output
FilterScanHistory::HandleEvent::selectVuvForLocationComputation(const Input& input) {
    // A CPI request accepts entries up to 1 second old, others up to 5. An entry aged 3 seconds is
    // thus dropped for the first and kept for the second.
    double threshold = input.currentLocationUpdateRequest.isCpi() ? 1 : 5;
    double now = input.currentTime;
    Output out;
    unsigned long long fresh = 0, twoGhz = 0;
    for (const auto& [mac, ap] : input.wifiScanHistory.entries()) {
        double age = std::fabs(now - ap.fTimestamp);
        // The limit is inclusive, so an age of exactly 5 passes. Writing the test as a negation
        // also drops entries whose age is NaN, which a plain greater-than would let through.
        if (!(age <= threshold)) {
            WIFI1_ULOG(kPVLogTypeDebug,
                       "{\"msg%{public}.0s\":\"filtering out access point from calculation based on scan "
                       "timestamp\", "
                       "\"mac\":%{private, location:escape_only}s, \"age_seconds_s\":\"%{public}.09f\"}",
                       "", mac.toString().c_str(), age);
            continue;
        }
        // Counted before the channel check, so the log shows whether entries were lost to age or
        // to channel. With 10 in the history, 7 fresh and 4 on 2 GHz, three fell to each.
        ++fresh;
        if (!QJWifiService_Type::is2GhzChannel(ap.fChannel)) {
            WIFI1_ULOG(kPVLogTypeDebug,
                       "{\"msg%{public}.0s\":\"filtering out access point from calculation based channel\", "
                       "\"mac\":%{private, location:escape_only}s, \"channel\":%{private}d}",
                       "", mac.toString().c_str(), ap.fChannel);
            continue;
        }
        ++twoGhz;
        out.macAddresses.insert(mac);
        out.mostRecentScanEntryForMac.emplace(mac, ap);
    }
    WIFI1_LOG(
        kPVLogTypeDefault,
        "@WifiFlow, vuv, history, %{public}lu, fresh, %{public}llu, 2ghz, %{public}llu, agethresh, %{public}llu,",
        (unsigned long)input.wifiScanHistory.size(), fresh, twoGhz, (unsigned long long)threshold);
    return out;
}

} // namespace QJ::Wifi1::Policies
