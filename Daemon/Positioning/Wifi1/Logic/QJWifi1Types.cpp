/*
 * Does the work behind the positioning values that goes beyond plain storage. Scan history takes
 * in whole scans and gives up entries whose time stamps lie too far from a given time, while
 * background scans are filtered by channel and cut into time groups before they become an event.
 * The name functions turn numeric codes into log text and have a fallback for codes they don't
 * know. The location request's reset and text form are here too, so a change to its fields must be
 * carried through both.
 */
#include "Daemon/Positioning/Wifi1/Logic/QJWifi1Types.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Wifi1/Logic/QJWifi1Log.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"

#include <cmath>
#include <cstdio>

namespace QJ::Wifi1 {

PVLogRef positionLog() {
    // The function-local static is created on the first call and the same handle is returned from
    // then on, so callers need no setup step.
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "WifiPosition");
    return log;
}

namespace Types {

// Entries are replaced by address without comparing time stamps: the scan added last wins, even if
// its entry is older than the one held. Addresses missing from the scan keep their entries until
// they age out.
void WifiScanHistory::addScan(const WifiScan& scan) {
    for (const auto& [mac, ap] : scan.accessPoints)
        fEntries.erase(mac);
    // emplace leaves an existing key untouched, so without the erase pass above a known address
    // would keep its old signal and time stamp.
    for (const auto& [mac, ap] : scan.accessPoints)
        fEntries.emplace(mac, ap);
    WIFI1_LOG(kPVLogTypeDefault, "@WifiVuv, history, %{public}lu, add, %{public}lu",
              (unsigned long)fEntries.size(), (unsigned long)scan.accessPoints.size());
}

// Removes and returns the entries whose distance from now exceeds maxAge, in no particular order.
// The distance is absolute, so a stamp too far ahead goes as well: with now 100 and maxAge 10,
// stamps 89 and 111 are removed while 90 and 110 stay.
std::vector<AccessPoint> WifiScanHistory::removeAgedAccessPoints(double now, float maxAge) {
    std::vector<AccessPoint> removed;
    for (auto it = fEntries.begin(); it != fEntries.end();) {
        if (std::fabs(now - it->second.fTimestamp) > maxAge) {
            // The copy has to come before the erase, which destroys the entry; erase then hands
            // back the next valid iterator, so the loop advances itself only when it keeps an
            // entry.
            removed.push_back(it->second);
            it = fEntries.erase(it);
        } else {
            ++it;
        }
    }
    WIFI1_LOG(kPVLogTypeDefault, "@WifiVuv, history, %{public}lu, aged, %{public}lu, thresh, %{public}d",
              (unsigned long)fEntries.size(), (unsigned long)removed.size(), int(maxAge));
    return removed;
}

AssociatedAp::AssociatedAp(const std::optional<AccessPoint>& accessPoint) {
    if (accessPoint && accessPoint->fChannel < 1) {
        WIFI1_LOG_LEVEL(kPVLogTypeError, 0, "Initializing with invalid channel, %d", accessPoint->fChannel);
        // Leaves the object as if built from no access point: hasAccessPoint is false and mac()
        // gives a default address.
        return;
    }
    _accessPoint = accessPoint;
}

// Check hasCentroidInfo first. Only setIsMovingAp makes the answer available, and a newly
// constructed AssociatedAp starts without it, so replacing the object means setting the answer
// again.
bool AssociatedAp::isMovingAp() const {
    PV_ASSERT_MSG(_centroidInfoIsAvailable, "attempting to access moving ap info when never set");
    return _isMovingAp;
}

} // namespace Types

namespace Events {

const char* LocationRequest::reasonName(int32_t reason) {
    switch (reason) {
    case 1:
        return "client";
    case 2:
        return "registrant";
    case 3:
        return "timer";
    case 4:
        return "scanready";
    case 5:
        return "emergency";
    default:
        return "na";
    }
}

// The names stand in the order of EventUnion's alternatives, since the variant's index picks the
// entry; index 11 gives "Wifi::ScanBuffer".
const char* eventName(size_t index) {
    static const char* const kNames[] = {
        "None",
        "OnClientUpdateTimer",
        "LocationRequest",
        "ReprocessWifiScanBuffer",
        "Wifi::ScanReady",
        "Wifi::ScanError",
        "Wifi::ScanErrorBusy",
        "Wifi::Power",
        "Wifi::LinkStatus",
        "Wifi::Roam",
        "Wifi::Scan",
        "Wifi::ScanBuffer",
        "Motion::CoarseMovement",
        "SignalEnvironment::Change",
        "System::LocationPrivacyReset",
        "System::LocationServicesToggle",
        "System::EncryptedDataAvailability",
        "System::Reachability",
        "System::BatterySaverMode",
        "System::DeviceWake",
        "System::CompanionNearby",
        "PxrRequest::NetworkLocationProviderResults",
        "PxrResponse::Error",
        "PxrResponse::WifiFinished",
        "Location::Leech",
        "Location::LocationOrLocationSpectatorClientRegistration",
        "Location::LocationOrLocationSpectatorClientUnregistration",
        "Emergency::StateChange",
        "Tiles::WifiTileDownload",
    };
    // Catches a missing or extra name but not two swapped ones, so a new alternative needs its
    // name at the same position.
    static_assert(sizeof kNames / sizeof kNames[0] == std::variant_size_v<EventUnion>);
    // The bound also covers a variant left without a value by an exception, whose index is
    // variant_npos.
    return index < std::variant_size_v<EventUnion> ? kNames[index] : "-";
}

namespace Wifi {

// Groups are cut in input order, without sorting, and each is measured from its first member
// rather than the previous one. Stamps 100, 103, 104 and 105 give {100, 103, 104} and {105}: 104
// is exactly 4 s from 100 and still fits, 105 is not.
ScanBuffer ScanBuffer::newFromBackgroundScanWith5GhzChannelFilter(
    const std::vector<QJWifiService_Type::AccessPoint>& aps) {
    std::vector<QJWifiService_Type::AccessPoint> kept;
    kept.reserve(aps.size());
    for (const auto& ap : aps) {
        if (QJWifiService_Type::is2GhzChannel(ap.fChannel)) {
            kept.push_back(ap);
        } else {
            WIFI1_ULOG(
                kPVLogTypeDebug,
                "{\"msg%{public}.0s\":\"filtering access point our of from scan buffer based on channel\", "
                "\"mac\":%{private, location:escape_only}s, \"channel\":%{public}d}",
                "", ap.fMac.toString().c_str(), ap.fChannel);
        }
    }
    ScanBuffer event;
    // With nothing kept there is no front() to read, and the push after the loop would add an
    // empty group.
    if (kept.empty())
        return event;
    std::vector<QJWifiService_Type::AccessPoint> group;
    double reference = kept.front().fTimestamp;
    for (const auto& ap : kept) {
        // A time stamp that cannot be compared (NaN) also closes the group.
        if (!group.empty() && !(std::fabs(ap.fTimestamp - reference) <= 4)) {
            event.scanGroups.push_back(std::move(group));
            // A moved-from vector has unspecified contents, so it is given a known empty state
            // before it is filled again.
            group = {};
            WIFI1_LOG(kPVLogTypeDefault, "@WsbGroup, add, %{public}lu, vuv, %{public}lu, time, %{public}.1f",
                      (unsigned long)event.scanGroups.size(), (unsigned long)event.scanGroups.back().size(),
                      reference);
            // Moved on only after the log line, which reports the start time of the group just
            // closed.
            reference = ap.fTimestamp;
        }
        group.push_back(ap);
    }
    // The loop closes a group only when a later access point starts the next, so the last one is
    // still open here; it holds at least one entry.
    event.scanGroups.push_back(std::move(group));
    WIFI1_LOG(kPVLogTypeDefault, "@WsbGroup, last, %{public}lu, vuv, %{public}lu, time, %{public}.1f",
              (unsigned long)event.scanGroups.size(), (unsigned long)event.scanGroups.back().size(),
              reference);
    return event;
}

// An address seen in several groups appears once: groups {A, B} and {A} give two addresses.
Types::MacSet ScanBuffer::allMacAddresses(const Types::ScanGroups& groups) {
    Types::MacSet macs;
    for (const auto& group : groups)
        for (const auto& ap : group)
            macs.insert(ap.fMac);
    return macs;
}

} // namespace Wifi
} // namespace Events
} // namespace QJ::Wifi1

// ---- QJWifiLocationUpdateRequest ----

void QJWifiLocationUpdateRequest::reset() {
    fType = kTypeNone;
    // A default-constructed request has timestamp 0, so a reset one does not compare equal to it;
    // test isActive() rather than comparing with a default value.
    fTimestamp = -1;
    fNumOfRequestedScans = 0;
}

const char* QJWifiLocationUpdateRequest::typeName(int32_t type) {
    switch (type) {
    case kTypeCpi:
        return "cpi";
    case kTypeLowPower:
        return "lowpower";
    case kTypeClientUpdate:
        return "clientupdate";
    case kTypeAssociate:
        return "associate";
    case kTypeEmergency:
        return "emergency";
    default:
        return "none";
    }
}

const char* QJWifiLocationUpdateRequest::outcomeName(int32_t outcome) {
    static const char* const kNames[] = {"fix", "nofix", "nextstage", "scanbusy", "scanfail", "reset"};
    // The names follow Outcome's values 0 to 5; a new outcome needs both a name and a higher
    // bound.
    return outcome >= 0 && outcome <= 5 ? kNames[outcome] : "";
}

// The age is taken against the clock at the time of the call, so two calls on an unchanged request
// can differ. snprintf cuts text that does not fit the buffer and still ends it with a null.
std::string QJWifiLocationUpdateRequest::toString() const {
    char text[200];
    std::snprintf(
        text, sizeof text,
        "Request, type, %d lowPriority, %d urgent, %d numOfRequestedScans, %d timestamp, %.1f, age, %.1f",
        fType, fLowPriority ? 1 : 0, fUrgent ? 1 : 0, fNumOfRequestedScans, fTimestamp,
        PVAbsoluteTimeGetCurrent() - fTimestamp);
    return text;
}

void QJWifiLocationUpdateRequest::logLocationRequestOutcome(Outcome outcome) {
    WIFI1_LOG(kPVLogTypeDefault, "@WifiFlow, outcome, %{public}s", outcomeName(outcome));
}
