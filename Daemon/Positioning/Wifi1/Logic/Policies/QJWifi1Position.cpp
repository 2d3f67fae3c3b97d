// The access-point lookup and the position calculation.
#include "Daemon/Positioning/Wifi1/Logic/Policies/QJWifi1Policies.h"

#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/Wifi1/Logic/QJWifi1Log.h"
#include "Daemon/Positioning/Wifi1/QJIWifiAccessPointLocationService.h"
#include "Daemon/Positioning/XPlatform/QJLocationCalculator.h"
#include "Platform/Log/PVAssert.h"

#include <algorithm>

namespace QJ::Wifi1::Policies {

using Lookup = WifiApLookup;

// Gathers what one lookup needs from three earlier results: the raw event, the state as the
// pre-position step left it, and the filtered macs with their scan entries. The event is held by
// pointer, so the caller's input must outlive this object.
Lookup::Input Lookup::Input::newFrom(const QJ::Wifi1::Input& input,
                                     const PrePositionCalculationStateUpdate::Output& pre,
                                     const FilterScanHistory::Output& filter) {
    const Types::SystemState& s = pre.state;
    Input in;
    in.event = &input.event;
    in.macAddresses = filter.macAddresses;
    in.mostRecentScanEntryForMac = filter.mostRecentScanEntryForMac;
    in.locationHint = s.leechedLocation;
    in.associatedAp = s.associatedAp;
    in.currentTime = s.currentTime;
    in.isLocationServicesEnabled = s.isLocationServicesEnabled;
    in.shouldUseWifiScan = pre.shouldUseWifiScan;
    in.shouldComputeLocationFromLocationUpdateEvent = pre.shouldComputeLocationFromLocationUpdateEvent;
    in.scanBuffer = s.scanBuffer;
    copyClientFlags(in, s);
    // Every filtered mac should have a scan entry, because stamped() later copies signal, channel
    // and time from it. A mac without one is reported here, and its location would go on without
    // those values.
    for (const QJMacAddress& mac : in.macAddresses) {
        if (in.mostRecentScanEntryForMac.find(mac) == in.mostRecentScanEntryForMac.end()) {
            PVLOG_FAULT(positionLog(), "no most recent scan entry for mac, %{private}s, event, %{public}s",
                        mac.toString().c_str(), Events::eventName(input.event));
            WIFI1_ASSERT(false, "entry != input.mostRecentScanEntryForMac.end()",
                         "no most recent scan entry for mac");
        }
    }
    return in;
}

// The associated access point is looked up only while its centroid info is missing. Once that is
// known, nullopt keeps it out of further requests.
std::optional<QJMacAddress> Lookup::HandleEvent::associatedMac() const {
    if (fInput.associatedAp.hasAccessPoint() && !fInput.associatedAp.hasCentroidInfo())
        return fInput.associatedAp.mac();
    return std::nullopt;
}

// Puts the scan's signal strength, channel and time on the located access points. The scan buffer
// handlers leave this out, because there one access point may occur in several groups with
// different values, and processScanGroups stamps each group by itself.
Lookup::Output Lookup::HandleEvent::stamped(Output output) const {
    for (auto& [mac, location] : output.validApLocations) {
        auto entry = fInput.mostRecentScanEntryForMac.find(mac);
        if (entry != fInput.mostRecentScanEntryForMac.end())
            location.setScanInfo(entry->second.fRssi, entry->second.fChannel, entry->second.fTimestamp);
    }
    return output;
}

// An empty output here means that the position step gets no access points and computes no fix. The
// same flag is checked again in the post-position step, which asserts that both agree on whether
// the last scan was used.
Lookup::Output Lookup::HandleEvent::operator()(const E::LocationRequest&) {
    if (!fInput.shouldComputeLocationFromLocationUpdateEvent)
        return {};
    return stamped(lookupMacAddresses(fInput.macAddresses, associatedMac(), hint(), AllSources));
}

Lookup::Output Lookup::HandleEvent::operator()(const E::Wifi::Scan&) {
    if (!fInput.isLocationServicesEnabled || !fInput.shouldUseWifiScan)
        return {};
    return stamped(lookupMacAddresses(fInput.macAddresses, associatedMac(), hint(), AllSources));
}

// A finished query is followed by a fresh lookup of the same filtered macs, so that access points
// that were unknown before can now take part in the position. Without any client nobody would use
// the result.
Lookup::Output Lookup::HandleEvent::operator()(const E::PxrResponse::WifiFinished&) {
    if (!fInput.isLocationServicesEnabled || !anyClients(fInput))
        return {};
    return stamped(lookupMacAddresses(fInput.macAddresses, associatedMac(), hint(), AllSources));
}

// The macs come from the event's own groups and not from the filtered history. The associated
// access point is not asked for, so this path never fills centroidForAssociatedAp.
Lookup::Output Lookup::HandleEvent::operator()(const E::Wifi::ScanBuffer& event) {
    if (!fInput.isLocationServicesEnabled)
        return {};
    return lookupMacAddresses(E::Wifi::ScanBuffer::allMacAddresses(event.scanGroups), std::nullopt, hint(),
                              AllSources);
}

// Works on the groups already held in the state, so the macs left without an answer earlier are
// asked for again.
Lookup::Output Lookup::HandleEvent::operator()(const E::ReprocessWifiScanBuffer&) {
    if (fInput.scanBuffer.scanGroups.empty())
        return {};
    return lookupMacAddresses(E::Wifi::ScanBuffer::allMacAddresses(fInput.scanBuffer.scanGroups),
                              std::nullopt, hint(), AllSources);
}

// Switching off drops the service's cache. Switching on passes no scanned macs, so at most the
// associated access point is asked for: the three result sets stay empty and just its centroid can
// be filled. The empty location is not used, since the store-only call takes none.
Lookup::Output Lookup::HandleEvent::operator()(const E::System::LocationServicesToggle& event) {
    if (!event.isLocationServicesEnabled()) {
        fService->clearCache();
        return {};
    }
    return stamped(lookupMacAddresses({}, associatedMac(), QJDaemonLocation{}, PxrStoreOnly));
}

// Asks the service once for all macs and sorts each scanned mac into exactly one of valid, invalid
// or not in the database. With macs A, B, C and associated D, four are requested but the three
// sets together hold three entries, because D is reported only through the centroid.
Lookup::Output Lookup::HandleEvent::lookupMacAddresses(const Types::MacSet& macs,
                                                       std::optional<QJMacAddress> associated,
                                                       QJDaemonLocation location, Sources sources) {
    Output out;
    std::vector<QJMacAddress> request(macs.begin(), macs.end());
    // An associated access point that was also scanned is already in the request and is not added
    // twice.
    if (associated && !macs.count(*associated))
        request.push_back(*associated);
    if (request.empty())
        return out;
    QJWifiAPLocationMap answer =
        sources == AllSources ? fService->findLocationsOfMacAddresses(request, location, fInput.currentTime)
                              : fService->findPxrLocationsOfMacAddresses(request, fInput.currentTime);
    for (const QJMacAddress& mac : macs) {
        auto found = answer.find(mac);
        const char* word;
        // The order of the tests matters: a malformed answer has to be caught before
        // hasValidLocation() is asked, or its numbers could reach the position calculation.
        if (found == answer.end()) {
            out.notInDbMacs.insert(mac);
            word = "notindb";
        } else if (!found->second.isWellFormed()) {
            // A store or server answer with a non-finite number is known but unusable.
            WIFI1_LOG(kPVLogTypeError, "@WifiVuv, refused malformed ap location, %{private}s",
                      found->second.toString(fInput.currentTime).c_str());
            // Counted as invalid and not as missing from the database. The scan buffer collects
            // unknown access points from notInDbMacs alone, so this mac is not kept there as one
            // to query for.
            out.invalidMacs.insert(mac);
            word = "unknown";
        } else if (found->second.hasValidLocation()) {
            out.validApLocations.emplace(mac, found->second);
            word = "valid";
        } else {
            out.invalidMacs.insert(mac);
            word = "unknown";
        }
        WIFI1_ULOG(kPVLogTypeDebug, "@WifiVuv, scan aplookup, %{private}s, %{public}s",
                   mac.toString().c_str(), word);
    }
    // The centroid is passed on whether or not its location is valid, because the post-position
    // step reads nothing from it but the mac and the moving flag.
    if (associated) {
        auto found = answer.find(*associated);
        if (found != answer.end())
            out.centroidForAssociatedAp = found->second;
    }
    WIFI1_ULOG(
        kPVLogTypeInfo,
        "@WifiVuv, lookup, %{public}lu, valid, %{public}lu, invalid, %{public}lu, notInDb, %{public}lu",
        (unsigned long)macs.size(), (unsigned long)out.validApLocations.size(),
        (unsigned long)out.invalidMacs.size(), (unsigned long)out.notInDbMacs.size());
    return out;
}

// ---- PositionCalculation ----

using Position = PositionCalculation;

// Flattens the map of valid locations into a list. The map key is dropped, so later steps identify
// an access point by the mac inside its location. As in the lookup, the event is borrowed and must
// stay alive.
Position::Input Position::Input::newFrom(const QJ::Wifi1::Input& input,
                                         const PrePositionCalculationStateUpdate::Output& pre,
                                         const WifiApLookup::Output& lookup) {
    Input in;
    in.event = &input.event;
    in.apLocations.reserve(lookup.validApLocations.size());
    for (const auto& [mac, location] : lookup.validApLocations)
        in.apLocations.push_back(location);
    in.currentTime = pre.state.currentTime;
    in.locationHint = pre.state.leechedLocation;
    in.scanBuffer = pre.state.scanBuffer;
    return in;
}

// Maps confidence to integrity in four steps. For single shots the confidence follows from the
// number of access points used: none gives 63 and integrity 0, two give 67 and 25, three give 69
// and 50, eight give 79 and 75.
uint32_t Position::HandleEvent::integrityFromConfidence(int32_t confidence) {
    if (confidence < 65)
        return 0;
    if (confidence <= 68)
        return 25;
    if (confidence <= 78)
        return 50;
    return 75;
}

Types::ComputedLocation
Position::HandleEvent::computePosition(const std::vector<QJWifiAPLocation>& apLocations,
                                       const QJDaemonLocation& hint, double now) {
    Types::ComputedLocation computed;
    uint32_t used = 0;
    // With no access points the calculator is skipped and the location keeps its default values,
    // with a used count of 0. Callers therefore need no check of their own for an empty list.
    if (!apLocations.empty())
        QJLocationCalculator::calculateWifiCentroidRssiMaxreach(apLocations, used, hint, computed.location,
                                                                now, 1000);
    computed.numberOfVuvUsedInCalculation = int32_t(used);
    WIFI1_ULOG(kPVLogTypeDefault,
               "{\"msg%{public}.0s\":\"computed wifi position\", \"numberOfInputVuv\":%{public}lu, "
               "\"validLocationHint\":%{public}d, \"computedValidLocation\":%{public}d, "
               "\"numberOfVuvActuallyUsed\":%{public}u}",
               "", (unsigned long)apLocations.size(), hint.horizontalAccuracy > 0 ? 1 : 0,
               computed.location.horizontalAccuracy > 0 ? 1 : 0, used);
    WIFI1_ULOG(kPVLogTypeInfo, "@WifiVuv, compute, %{public}lu, used, %{public}u",
               (unsigned long)apLocations.size(), used);
    return computed;
}

// Fills in the fields around a computed position. Lifespan, time, type and confidence are set even
// when there is no fix, so readers must judge validity by the horizontal accuracy and not by these
// fields.
Types::ComputedLocation Position::HandleEvent::updateSingleShotLocation(Types::ComputedLocation computed,
                                                                        const char* reason) const {
    QJDaemonLocation& location = computed.location;
    int32_t n = computed.numberOfVuvUsedInCalculation;
    // Each access point used adds 2: one gives 65, five give 73, and nine would give 81, which the
    // cap below lowers to 80.
    int32_t confidence = 2 * n + 63;
    // A negative accuracy marks a location without a position, so the distance is measured only
    // when both ends have one.
    if (fInput.locationHint.horizontalAccuracy >= 0 && location.horizontalAccuracy >= 0) {
        QJDistanceCalc calc;
        double distance = calc.calculateDistance(fInput.locationHint, location);
        // A single access point has no other to confirm it, so closeness to the hint counts a
        // little: 65 becomes 66. That still lies in the band up to 68, so the integrity stays 25.
        if (distance <= 35000 && n == 1)
            confidence += 1;
    }
    location.lifespan = 9.0;
    confidence = std::min(confidence, 80);
    location.confidence = confidence;
    location.timestamp = fInput.currentTime;
    location.type = kQJLocationTypeWifi;
    location.integrity = integrityFromConfidence(confidence);
    // Claims no better accuracy than 20: a value of 7 becomes 20, while 35 stays. The lower bound
    // of the test leaves a negative value alone, so a missing fix is not turned into a fix.
    if (location.horizontalAccuracy >= 0 && location.horizontalAccuracy < 20)
        location.horizontalAccuracy = 20;
    WIFI1_ULOG(kPVLogTypeDefault,
               "@WifiFlow, compute, %{public}u, hacc, %{public}.1f, conf, %{public}d, reason, %{public}s",
               uint32_t(n), +location.horizontalAccuracy, confidence, reason);
    return computed;
}

// Shared path of the three events that yield one position. It also runs when the lookup step
// declined the event, in which case the list is empty. The reason goes to the log only.
Position::Output Position::HandleEvent::singleShot(const char* reason) const {
    Output out;
    out.computedLocation = updateSingleShotLocation(
        computePosition(fInput.apLocations, fInput.locationHint, fInput.currentTime), reason);
    return out;
}

Position::Output Position::HandleEvent::operator()(const E::LocationRequest&) {
    return singleShot("request");
}
Position::Output Position::HandleEvent::operator()(const E::Wifi::Scan&) {
    return singleShot("scan");
}
Position::Output Position::HandleEvent::operator()(const E::PxrResponse::WifiFinished&) {
    return singleShot("pxr");
}
// Fills the batched results and leaves the single computed location at its default. The live or
// reprocess mark changes the log text, not the calculation.
Position::Output Position::HandleEvent::operator()(const E::Wifi::ScanBuffer& event) {
    Output out;
    out.batchedComputedLocations = processScanGroups(event.scanGroups, fInput.apLocations, live);
    return out;
}
Position::Output Position::HandleEvent::operator()(const E::ReprocessWifiScanBuffer&) {
    Output out;
    out.batchedComputedLocations =
        processScanGroups(fInput.scanBuffer.scanGroups, fInput.apLocations, reprocess);
    return out;
}

// Computes one position per scan group and returns them in group order. Entry i always belongs to
// group i, which updateScanBuffer relies on when it decides which groups to keep.
std::vector<Types::ComputedLocation>
Position::HandleEvent::processScanGroups(const Types::ScanGroups& scanGroups,
                                         const std::vector<QJWifiAPLocation>& apLocations,
                                         ScanCacheType type) {
    const char* word = type == live ? "live" : "reproc";
    // Holds pointers into apLocations, so that list must not be changed or moved while the index
    // is in use.
    std::unordered_map<QJMacAddress, const QJWifiAPLocation*, Types::MacHash> index;
    for (const QJWifiAPLocation& ap : apLocations) {
        WIFI1_ASSERT(ap.hasValidLocation(), "ap.hasValidLocation()",
                     "Input expected to contain all VUv with valid locations");
        index.emplace(ap.macAddress(), &ap);
    }
    WIFI1_ULOG(kPVLogTypeInfo, "@WsbCalc, groups, %{public}lu, %{public}s", (unsigned long)scanGroups.size(),
               word);
    // Sized up front so that a skipped group still has its default entry and the later ones do not
    // shift.
    std::vector<Types::ComputedLocation> results(scanGroups.size());
    int fixes = 0;
    for (size_t i = 0; i < scanGroups.size(); ++i) {
        const auto& group = scanGroups[i];
        if (group.empty())
            continue; // groups are built non-empty; an empty one has no position
        std::vector<QJWifiAPLocation> collected;
        for (const auto& ap : group) {
            auto found = index.find(ap.fMac);
            // An access point without a valid location is left out, so collected can be smaller
            // than the group or even empty. An empty list simply gives a result without a fix.
            if (found == index.end())
                continue;
            // Works on a copy, because the same access point can appear in several groups.
            // Stamping the shared entry would mix the signal and time of one group into another.
            QJWifiAPLocation location = *found->second;
            location.setScanInfo(ap.fRssi, ap.fChannel, ap.fTimestamp);
            collected.push_back(location);
        }
        // The first entry's time stands for the whole group. It serves as the current time of the
        // calculation and as the time stamp of the result, so an old group yields a position dated
        // to its scan and not to now.
        double groupTime = group.front().fTimestamp;
        Types::ComputedLocation& result = results[i];
        // No hint is given, so a group's position rests on its own access points.
        result = computePosition(collected, QJDaemonLocation{}, groupTime);
        QJDaemonLocation& location = result.location;
        location.lifespan = 9.0;
        location.timestamp = groupTime;
        if (location.horizontalAccuracy >= 0) {
            if (location.horizontalAccuracy < 20)
                location.horizontalAccuracy = 20;
            location.type = kQJLocationTypeWifi;
            // Here the confidence is taken as the calculation left it, unlike the single-shot
            // path, which derives it from the number of access points.
            location.integrity = integrityFromConfidence(location.confidence);
            location.rawCoordinate = location.coordinate;
            location.rawCourse = location.course;
            ++fixes;
            WIFI1_ULOG(
                kPVLogTypeDefault,
                "@WsbLoc, fix, vuv, %{public}lu, reproc, %{public}d, time, %{public}.1f, hAcc, %{public}.1f, "
                "%{public}d, ll, %{private}.3lf, %{private}.3lf",
                (unsigned long)collected.size(), type == reprocess ? 1 : 0, groupTime,
                +location.horizontalAccuracy, result.numberOfVuvUsedInCalculation,
                +location.coordinate.latitude, +location.coordinate.longitude);
        } else {
            WIFI1_ULOG(
                kPVLogTypeInfo,
                "@WsbLoc, none, vuv, %{public}lu, %{public}lu, reproc, %{public}d, time, %{public}.3f, hAcc, "
                "%{public}.1f",
                (unsigned long)collected.size(), (unsigned long)(group.size() - collected.size()),
                type == reprocess ? 1 : 0, groupTime, +location.horizontalAccuracy);
        }
    }
    WIFI1_ULOG(kPVLogTypeDefault, "WsbCalc, computed, %{public}d, of, %{public}lu, %{public}s", fixes,
               (unsigned long)scanGroups.size(), word);
    return results;
}

} // namespace QJ::Wifi1::Policies
