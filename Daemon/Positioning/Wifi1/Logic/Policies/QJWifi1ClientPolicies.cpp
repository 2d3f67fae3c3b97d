// The client update timer, the client notification, the location-request update, and the two small
// policies: emergency Wi-Fi power and scan-buffer reprocessing.
#include "Daemon/Positioning/Wifi1/Logic/Policies/QJWifi1Policies.h"

#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/Baseband/QJGeoidModel.h"
#include "Daemon/Positioning/Wifi1/Logic/QJWifi1Log.h"
#include "Platform/Core/PVNumber.h"

#include <cmath>

namespace QJ::Wifi1::Policies {

namespace {
using Request = QJWifiLocationUpdateRequest;
// Casts the raw byte that scan events carry to the service's enum, so log lines can print a name
// instead of a number.
const char* clientScanTypeName(uint8_t type) {
    return QJWifiService_Type::scanTypeToString(static_cast<QJWifiService_Type::ScanType>(type));
}
} // namespace

// ---- ScheduleClientUpdateTimer ----

using Timer = ScheduleClientUpdateTimer;

// Mixes two snapshots on purpose: most values come from the state after the post-calculation
// update, while the previous request and the last computed location come from the state as the run
// received it.
Timer::Input Timer::Input::newFrom(const QJ::Wifi1::Input& input,
                                   const PrePositionCalculationStateUpdate::Output& pre,
                                   const PostPositionCalculationStateUpdate::Output& post) {
    const Types::SystemState& s = post.state;
    Input in;
    // Stores an address, not a copy, so the logic input must stay alive for as long as this record
    // is used.
    in.event = &input.event;
    // Copies by field name. This input has no batched-client field, so that flag is dropped at
    // compile time and batched clients alone never count as clients here.
    copyClientFlags(in, s);
    in.previousLocationUpdateRequest = input.state.currentLocationUpdateRequest;
    in.clientUpdateTimerFireTime = s.clientUpdateTimerFireTime;
    in.currentTime = s.currentTime;
    double age = input.state.currentTime - input.state.lastComputedLocation.location.timestamp;
    // Six seconds or more counts as old: a location stamped 100 is still fresh at 105.9 and old at
    // 106. The negated comparison also makes a NaN age count as old.
    in.isLastComputedLocationOld = !(age < 6);
    in.shouldReissueLocationRequest = pre.shouldReissueLocationRequest;
    in.nextScanInterval = s.nextScanInterval;
    in.isLocationServicesEnabled = s.isLocationServicesEnabled;
    in.shouldUseWifiScan = pre.shouldUseWifiScan;
    return in;
}

// Rearms only on the reissue path, where NotifyClients republishes the last location. Without a
// reissue, LocationRequestUpdate may start a new request for the same event, and the scan or scan
// error that follows sets the next delay.
Timer::Output Timer::HandleEvent::operator()(const E::OnClientUpdateTimer&) {
    Output out;
    if (fInput.isLocationServicesEnabled && fInput.hasLocationClients && fInput.shouldReissueLocationRequest)
        out.timerDelay = 15;
    return out;
}

// A usable scan starts the regular cadence. An output with neither a delay nor a cancel, as
// returned when the test fails, is the same as for an event the policy does not handle.
Timer::Output Timer::HandleEvent::operator()(const E::Wifi::Scan&) {
    Output out;
    if (fInput.isLocationServicesEnabled && anyClients(fInput) && fInput.shouldUseWifiScan) {
        out.timerDelay = fInput.nextScanInterval;
        WIFI1_LOG(kPVLogTypeDefault, "WifiTimer, set, scan, %{public}d", int(fInput.nextScanInterval));
    }
    return out;
}

Timer::Output Timer::HandleEvent::operator()(const E::Wifi::ScanError&) {
    Output out;
    if (fInput.isLocationServicesEnabled && fInput.hasLocationClients) {
        // A failed scan is retried after 2 seconds for an emergency request and 6 otherwise. The
        // request is the one in force before this run, so changes made by the state updates of
        // this run do not affect the choice.
        out.timerDelay = fInput.previousLocationUpdateRequest.isEmergency() ? 2 : 6;
        WIFI1_LOG(kPVLogTypeDefault, "WifiTimer, set, scanerror, %{public}d", int(*out.timerDelay));
    }
    return out;
}

Timer::Output Timer::HandleEvent::operator()(const E::Wifi::ScanErrorBusy& event) {
    Output out;
    const Request& previous = fInput.previousLocationUpdateRequest;
    // Looks at the request rather than at client flags: an active high-integrity request gets its
    // one-second retry even with no location client registered. Other scan types and ordinary
    // requests leave the timer alone.
    if (fInput.isLocationServicesEnabled && previous.isActive() && previous.isHighIntegrity() &&
        event.scanType == QJWifiService_Type::kScanTypeNormal) {
        out.timerDelay = 1;
        WIFI1_LOG(kPVLogTypeDefault, "WifiTimer, set, scanbusy, %{public}d", 1);
        WIFI1_LOG(kPVLogTypeDefault,
                  "@EmerWarn, ScanErrorBusy, %{public}s, retry in, %{pupblic}lld, reqtype, %{public}d",
                  clientScanTypeName(event.scanType), 1LL, previous.getType());
    }
    return out;
}

Timer::Output Timer::HandleEvent::operator()(const E::Wifi::Power& event) {
    Output out;
    if (!fInput.isLocationServicesEnabled || !fInput.hasLocationClients)
        return out;
    // The power field can hold more than two values, so anything but 0 or 1 is caught before the
    // code branches on it.
    WIFI1_ASSERT(event.poweredOff == 0 || event.poweredOff == 1, "wifiPowerEvent.isPoweredOff()",
                 "indeterminate wifi power state");
    if (event.isPoweredOff()) {
        out.cancelTimer = true;
    } else {
        // Zero is a real delay meaning fire now, and differs from an unset delay, which asks for
        // no change. Test the optional for presence, not its value for truth.
        out.timerDelay = 0;
        WIFI1_LOG(kPVLogTypeDefault, "WifiTimer, set, power, now");
    }
    return out;
}

Timer::Output Timer::HandleEvent::operator()(const E::Wifi::LinkStatus& event) {
    Output out;
    // Reacts only when the event carries no access point; a link event that has one leaves the
    // timer as it is.
    if (fInput.isLocationServicesEnabled && fInput.hasLocationClients && !event.accessPoint) {
        out.timerDelay = 0;
        WIFI1_LOG(kPVLogTypeDefault, "WifiTimer, set, linkstatus, now");
    }
    return out;
}

Timer::Output Timer::HandleEvent::operator()(const E::Wifi::Roam&) {
    Output out;
    if (fInput.isLocationServicesEnabled && fInput.hasLocationClients)
        out.timerDelay = 0;
    return out;
}

Timer::Output Timer::HandleEvent::operator()(const E::Motion::CoarseMovement&) {
    Output out;
    if (!fInput.hasLocationClients)
        return out;
    // Movement may only bring the timer forward, never push it back. With a fire time of 130 and
    // the time at 100, 30 seconds remain: an interval of 10 resets the timer to 10, an interval of
    // 45 leaves it alone.
    if (fInput.nextScanInterval < fInput.clientUpdateTimerFireTime - fInput.currentTime) {
        out.timerDelay = fInput.nextScanInterval;
        WIFI1_LOG(kPVLogTypeDefault, "@WifiTimer, set, motion, %{public}d", int(fInput.nextScanInterval));
    } else {
        WIFI1_LOG(kPVLogTypeDefault, "@WifiTimer, skip, motion");
    }
    return out;
}

Timer::Output Timer::HandleEvent::operator()(const E::System::Reachability& event) {
    Output out;
    int32_t previous = event.previousReachability, now = event.reachability;
    // A previous value of 0 counts as a change whatever the new value is, and so does a switch
    // between 1 and 2. Going from 1 or 2 to 0, or staying at 1 or at 2, does not.
    bool changed = previous == 0 || (previous == 1 && now == 2) || (previous == 2 && now == 1);
    if ((fInput.hasLocationClients || fInput.hasSpectatorClients) && changed) {
        out.timerDelay = 0;
        WIFI1_LOG(kPVLogTypeDefault, "WifiTimer, set, reach, now");
    }
    return out;
}

Timer::Output Timer::HandleEvent::operator()(const E::System::DeviceWake&) {
    Output out;
    if (fInput.hasLocationClients) {
        out.timerDelay = 0;
        WIFI1_LOG(kPVLogTypeDefault, "WifiTimer, set, wake, now");
    }
    return out;
}

Timer::Output Timer::HandleEvent::operator()(const E::PxrResponse::WifiFinished&) {
    Output out;
    // Bystander clients are not counted, unlike in the scan handler. The age test uses the
    // location held before this run, so a position computed from this very answer does not make it
    // look fresh.
    if (fInput.isLocationServicesEnabled && (fInput.hasLocationClients || fInput.hasSpectatorClients) &&
        fInput.isLastComputedLocationOld) {
        out.timerDelay = 0;
        WIFI1_LOG(kPVLogTypeDefault, "WifiTimer, set, pxrreply, now");
    }
    return out;
}

Timer::Output
Timer::HandleEvent::operator()(const E::Location::LocationOrLocationSpectatorClientUnregistration&) {
    Output out;
    // The flags are those after the update, so this asks whether anyone is left. Remaining
    // bystanders do not keep the timer armed.
    if (!fInput.hasLocationClients && !fInput.hasSpectatorClients)
        out.cancelTimer = true;
    return out;
}

// ---- NotifyClients ----

using Notify = NotifyClients;

// Copies every value, the event included, so the record depends on no other storage. The flags are
// assigned by hand because their names differ here: copyClientFlags would silently skip all but
// hasLocationClients.
Notify::Input::Input(const E::EventUnion& event, const QJ::Wifi1::Input& input,
                     const PrePositionCalculationStateUpdate::Output& pre,
                     const PositionCalculation::Output& position,
                     const PostPositionCalculationStateUpdate::Output& post) {
    const Types::SystemState& s = post.state;
    this->event = event;
    hasLocationClients = s.hasLocationClients;
    hasLocationBystanderClients = s.hasBystanderClients;
    hasLocationSpectatorClients = s.hasSpectatorClients;
    hasWifiLocationBatchedClients = s.hasBatchedLocationClients;
    currentLocationUpdateRequest = s.currentLocationUpdateRequest;
    locationServicesEnabled = s.isLocationServicesEnabled;
    computedLocation = position.computedLocation;
    // This is the last location from before the run, not the one just computed; the reissue path
    // publishes it again.
    lastLocation = input.state.lastComputedLocation;
    useScan = pre.shouldUseWifiScan;
    answerLocationRequest = pre.shouldComputeLocationFromLocationUpdateEvent;
    reissueLastLocation = pre.shouldReissueLocationRequest;
    batchedLocations = position.batchedComputedLocations;
    wifiOff = !s.isWifiPoweredOn;
    now = pre.state.currentTime;
}

// Builds the companion data for a location about to be published. The undulation is set only if
// the geoid lookup succeeds, and the two clocks are read at the moment of the call, so they do not
// follow the logic's own time.
QJDaemonLocationPrivate Notify::HandleEvent::privatePartFor(const QJDaemonLocation& location) {
    QJDaemonLocationPrivate part;
    float undulation = 0;
    if (QJGeoidModel::getUndulationFromDefenseMappingAgency10by10Geoid(
            location.coordinate.latitude, location.coordinate.longitude, undulation))
        part.undulation = undulation;
    part.machTime = QJCommonGetMachAbsoluteTimeSeconds();
    part.machContinuousTime = QJCommonGetMachContinuousTimeSeconds();
    return part;
}

// Turns the result of PositionCalculation into exactly one of two notices, a location or
// location-unavailable. Callers check first whether anyone should hear about it.
Notify::Output Notify::HandleEvent::publishComputed() const {
    Output out;
    const Types::ComputedLocation& computed = fInput.computedLocation;
    // The negated comparison sends zero, negative and NaN accuracies to the unavailable branch;
    // writing it as <= 0 would let NaN through.
    if (computed.numberOfVuvUsedInCalculation == 0 || !(computed.location.horizontalAccuracy > 0))
        out.notifyLocationUnavailable = true;
    else
        out.locationToNotify.emplace(computed.location, privatePartFor(computed.location));
    // Runs for both outcomes, so a failed calculation is logged too, with its access point count
    // and accuracy as they stand.
    if (QJWattlogIsEnabled()) {
        auto payload = PVMutableDictionary::create();
        payload->setValue("wifiLocType",
                          PVNumber::createSInt32(fInput.currentLocationUpdateRequest.getType()));
        payload->setValue("vuvInSolution", PVNumber::createSInt32(computed.numberOfVuvUsedInCalculation));
        payload->setValue("hAcc", PVNumber::createDouble(computed.location.horizontalAccuracy));
        QJWattlogLogEventDictionary(payload, "vantaged");
    }
    return out;
}

// Filters the batched positions and hands over the rest as plain locations; the live flag affects
// only the order check and the log text.
Notify::Output Notify::HandleEvent::batch(bool live) const {
    Output out;
    std::vector<QJDaemonLocation> kept;
    // An accuracy of exactly 0 passes here, whereas publishComputed rejects it. Negative and NaN
    // accuracies are dropped.
    for (const auto& computed : fInput.batchedLocations)
        if (computed.location.horizontalAccuracy >= 0)
            kept.push_back(computed.location);
    // Leaves the optional unset, so no batch at all is announced rather than an empty one.
    if (kept.empty())
        return out;
    // These checks only write to the log; a location that fails one stays in the batch.
    for (size_t i = 0; i < kept.size(); ++i) {
        if (!QJCommonIsValidLatLon(kept[i].coordinate.latitude, kept[i].coordinate.longitude))
            WIFI1_ULOG(kPVLogTypeFault, "Invalid batched location");
        // Compares neighbours, hence the guard on index 0. Timestamps 100, 105, 103 log one fault
        // for the pair 105 and 103; equal timestamps pass. Reprocessed batches are exempt.
        if (live && i > 0 && kept[i].timestamp < kept[i - 1].timestamp)
            WIFI1_ULOG(
                kPVLogTypeFault,
                "{\"msg%{public}.0s\":\"Batched locations are supposed to be ordered from oldest to more "
                "recent\", \"t0\":\"%{public}.1f\", \"t1\":\"%{public}.1f\"}",
                "", +kept[i - 1].timestamp, +kept[i].timestamp);
    }
    if (live)
        WIFI1_ULOG(kPVLogTypeDefault, "WsbCalc, filter, live, %{public}lu, was %{public}lu",
                   (unsigned long)kept.size(), (unsigned long)fInput.batchedLocations.size());
    else
        WIFI1_ULOG(kPVLogTypeDefault, "WsbCalc, filter, reproc, %{public}lu, was %{public}lu",
                   (unsigned long)kept.size(), (unsigned long)fInput.batchedLocations.size());
    // The move must come after the log lines above, which still read the size of the vector.
    out.batchedLocationsToNotify = std::move(kept);
    return out;
}

Notify::Output Notify::HandleEvent::operator()(const E::OnClientUpdateTimer&) {
    Output out;
    if (!(fInput.locationServicesEnabled && fInput.anyClients() && fInput.reissueLastLocation))
        return out;
    // Works on a local copy, so stamping it with the current time leaves the stored last location
    // and its true age untouched.
    QJDaemonLocation last = fInput.lastLocation.location;
    if (last.isValid()) {
        double previous = last.timestamp;
        last.timestamp = fInput.now;
        out.locationToNotify.emplace(last, privatePartFor(last));
        WIFI1_LOG(kPVLogTypeDefault, "@WifiFlow, reissue, time, %{public}.1f, last, %{public}.1f", fInput.now,
                  previous);
    } else {
        WIFI1_LOG(kPVLogTypeDefault, "@WifiFlow, reissue, invalid location, #CloneMe");
    }
    return out;
}

// No client flag is tested: the pre-calculation update has already decided whether this request is
// to be answered from known data.
Notify::Output Notify::HandleEvent::operator()(const E::LocationRequest&) {
    if (fInput.locationServicesEnabled && fInput.answerLocationRequest)
        return publishComputed();
    return {};
}

Notify::Output Notify::HandleEvent::operator()(const E::Wifi::Scan&) {
    if (fInput.locationServicesEnabled && fInput.anyClients() && fInput.useScan)
        return publishComputed();
    return {};
}

// If the server answer led to no usable position, clients are still told, because publishComputed
// then reports the location as unavailable.
Notify::Output Notify::HandleEvent::operator()(const E::PxrResponse::WifiFinished&) {
    if (fInput.locationServicesEnabled && fInput.anyClients())
        return publishComputed();
    return {};
}

Notify::Output Notify::HandleEvent::operator()(const E::Wifi::ScanBuffer&) {
    if (fInput.locationServicesEnabled && fInput.hasWifiLocationBatchedClients)
        return batch(true);
    return {};
}

// Unlike the live scan buffer, this pass tests neither the location services switch nor the
// batched-client flag; only an empty result keeps it silent.
Notify::Output Notify::HandleEvent::operator()(const E::ReprocessWifiScanBuffer&) {
    return batch(false);
}

Notify::Output Notify::HandleEvent::operator()(const E::Wifi::Power& event) {
    Output out;
    if (fInput.hasLocationClients && event.isPoweredOff())
        out.notifyLocationUnavailable = true;
    return out;
}

Notify::Output Notify::HandleEvent::operator()(const E::PxrResponse::Error& event) {
    Output out;
    WIFI1_LOG(kPVLogTypeDefault, "@WifiFlow, pxrreply, vuv, error, tag, %{public}d", event.tag);
    // An error matters only while a location update is active; otherwise nobody is waiting for the
    // answer and the event is just logged.
    if (fInput.anyClients() && fInput.currentLocationUpdateRequest.isActive())
        out.notifyLocationUnavailable = true;
    return out;
}

Notify::Output
Notify::HandleEvent::operator()(const E::Location::LocationOrLocationSpectatorClientRegistration&) {
    Output out;
    // Tells a new client at once that no position will come. LocationRequestUpdate handles the
    // same event in the opposite case, so a registration leads either to this notice or to a new
    // request.
    if (fInput.wifiOff)
        out.notifyLocationUnavailable = true;
    return out;
}

// ---- LocationRequestUpdate ----

using LocReq = LocationRequestUpdate;

LocReq::Input LocReq::Input::newFrom(const QJ::Wifi1::Input& input,
                                     const PrePositionCalculationStateUpdate::Output& pre,
                                     const PostPositionCalculationStateUpdate::Output& post) {
    const Types::SystemState& s = post.state;
    Input in;
    in.event = &input.event;
    copyClientFlags(in, s);
    in.currentTime = s.currentTime;
    in.shouldReissueLocationRequest = pre.shouldReissueLocationRequest;
    in.emergency = s.emergency;
    in.isLocationServicesEnabled = s.isLocationServicesEnabled;
    in.isWifiPoweredOn = s.isWifiPoweredOn;
    in.interruptedRequestType = s.interruptedRequestType;
    return in;
}

// Builds the request event that all handlers below return, stamped with the time of the updated
// state. The reason code tells them apart: 2 for a registration, 3 for the timer, 4 for a ready
// scan and 5 for an emergency.
LocReq::Output LocReq::HandleEvent::request(int32_t type, int32_t reason, bool urgent) const {
    E::LocationRequest event;
    event.request = Request(type, false, fInput.currentTime);
    event.request.setUrgent(urgent);
    event.reason = reason;
    return event;
}

LocReq::Output LocReq::HandleEvent::operator()(const E::OnClientUpdateTimer&) {
    // The reissue flag splits the work on a timer event: when set, NotifyClients repeats the last
    // location and no request starts here.
    if (!(fInput.hasLocationClients && fInput.isWifiPoweredOn && !fInput.shouldReissueLocationRequest))
        return {};
    int32_t interrupted = fInput.interruptedRequestType;
    // An interrupted associate or emergency request is resumed with its own type; any other value,
    // including the default 0, falls back to a client update unless it equals one of those two.
    return request(interrupted == Request::kTypeAssociate || interrupted == Request::kTypeEmergency
                       ? interrupted
                       : Request::kTypeClientUpdate,
                   3);
}

LocReq::Output LocReq::HandleEvent::operator()(const E::Wifi::ScanReady&) {
    if (fInput.isLocationServicesEnabled && (fInput.hasLocationClients || fInput.hasSpectatorClients))
        return request(Request::kTypeClientUpdate, 4);
    return {};
}

LocReq::Output LocReq::HandleEvent::operator()(const E::Wifi::Power& event) {
    // Completes an emergency that began with Wi-Fi off: EmergencyWifiPower asks for power first,
    // and the request starts once the power event arrives.
    if (!event.isPoweredOff() && fInput.emergency.isEmergency)
        return request(Request::kTypeEmergency, 5);
    return {};
}

LocReq::Output LocReq::HandleEvent::operator()(const E::System::LocationServicesToggle& event) {
    // The state updates run earlier and must already have taken in the toggle, so a mismatch means
    // the policies ran out of order or the update missed the event.
    WIFI1_ASSERT(event.isLocationServicesEnabled() == fInput.isLocationServicesEnabled,
                 "toggleEvent.isLocationServicesEnabled() == fInput.isLocationServicesEnabled",
                 "location services states are not consistent");
    if (event.isLocationServicesEnabled() && fInput.emergency.isEmergency)
        return request(Request::kTypeEmergency, 5);
    return {};
}

LocReq::Output LocReq::HandleEvent::operator()(const E::Emergency::StateChange&) {
    // With Wi-Fi off nothing starts yet; the power handler above picks the emergency up later.
    if (fInput.isWifiPoweredOn && fInput.emergency.isEmergency)
        return request(Request::kTypeEmergency, 5);
    return {};
}

LocReq::Output
LocReq::HandleEvent::operator()(const E::Location::LocationOrLocationSpectatorClientRegistration&) {
    // The only request marked urgent, as a client has just registered.
    if (fInput.isWifiPoweredOn)
        return request(Request::kTypeClientUpdate, 2, true);
    return {};
}

// ---- EmergencyWifiPower ----

EmergencyWifiPower::Input
EmergencyWifiPower::Input::newFrom(const QJ::Wifi1::Input& input,
                                   const PostPositionCalculationStateUpdate::Output& post) {
    Input in;
    in.event = &input.event;
    in.isWifiPoweredOn = post.state.isWifiPoweredOn;
    in.emergency = post.state.emergency;
    // Taken from the state as received, so that comparing it with the updated emergency shows
    // whether one has just begun or ended.
    in.previousEmergency = input.state.emergency;
    return in;
}

EmergencyWifiPower::Output EmergencyWifiPower::HandleEvent::operator()(const E::Emergency::StateChange&) {
    if (fInput.emergency.isEmergency) {
        // Asks for power only when an emergency begins while Wi-Fi is off. A further state change
        // during the same emergency must not repeat the request.
        if (fInput.previousEmergency.isEmergency || fInput.isWifiPoweredOn)
            return {};
        return 0;
    }
    // Undoes only what the emergency flow asked for: if Wi-Fi was already on when the emergency
    // began, no request was recorded and it stays on. The value 1 asks for power off, 0 above for
    // power on.
    if (fInput.previousEmergency.wifiPowerRequested)
        return 1;
    return {};
}

// ---- ReprocessScanBuffer ----

ReprocessScanBuffer::Input
ReprocessScanBuffer::Input::newFrom(const QJ::Wifi1::Input& input,
                                    const PostPositionCalculationStateUpdate::Output& post) {
    const Types::SystemState& s = post.state;
    Input in;
    in.event = &input.event;
    in.scanGroups = s.scanBuffer.scanGroups;
    in.unknownAccessPoints = s.scanBuffer.unknownAccessPoints;
    in.pxrQueryTag = s.scanBuffer.pxrQueryTag;
    in.nextPxrQueryTime = s.scanBuffer.nextPxrQueryTime;
    copyClientFlags(in, s);
    return in;
}

ReprocessScanBuffer::Output
ReprocessScanBuffer::HandleEvent::operator()(const E::PxrResponse::WifiFinished& event) {
    // An answer older than the scan buffer's own query cannot bring its missing access points.
    // With a query tag of 5, an answer tagged 4 is ignored, while 5 and 6 trigger a new pass. The
    // returned string names the cause.
    if (!fInput.scanGroups.empty() && anyClients(fInput) && event.tag >= fInput.pxrQueryTag)
        return std::string("PXR");
    return {};
}

ReprocessScanBuffer::Output
ReprocessScanBuffer::HandleEvent::operator()(const E::Tiles::WifiTileDownload& event) {
    // Any successful download asks for a pass, without looking at clients or at whether scan
    // groups are held.
    if (event.succeeded)
        return std::string("TileDL");
    return {};
}

} // namespace QJ::Wifi1::Policies
