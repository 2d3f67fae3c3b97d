#pragma once
// The Wi-Fi positioning logic's values (scope QJ::Wifi1): its events, its whole system state, the
// decisions it hands the provider, its input and output, and the one platform query it makes. Plain
// values; the provider owns the state and replaces it with each output's.
#include "Daemon/Core/Utilities/QJMacAddress.h"
#include "Daemon/Positioning/Tiles/QJTileFileDownloadDetails.h"
#include "Daemon/Positioning/Wifi1/Logic/QJWifiLocationUpdateRequest.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace QJ::Wifi1 {

// The logic's only platform query; the provider's dependency object implements it.
class IPlatformInfo {
public:
    virtual ~IPlatformInfo() = default;
    virtual bool isWatch() = 0;
};

namespace Types {

struct MacHash {
    size_t operator()(const QJMacAddress& mac) const noexcept {
        uint64_t v = mac.toUInt64() * 0x9E3779B97F4A7C15ull;
        return size_t(v ^ (v >> 29));
    }
};
using AccessPoint = QJWifiService_Type::AccessPoint;
using MacSet = std::unordered_set<QJMacAddress, MacHash>;
using AccessPointMap = std::unordered_map<QJMacAddress, AccessPoint, MacHash>;
using ScanGroups = std::vector<std::vector<AccessPoint>>;

// The payload of a Wifi::Scan event.
struct WifiScan {
    AccessPointMap accessPoints;
    double timestamp = 0;
    uint8_t scanType = 0;
};

// The scan the pre-position update last decided to use.
struct UsedScan {
    AccessPointMap accessPoints;
    double timestamp = 0;
};

// Access points of recent scans, the newest entry per address; ages from each entry's own time stamp.
class WifiScanHistory {
public:
    void addScan(const WifiScan& scan);
    std::vector<AccessPoint> removeAgedAccessPoints(double now, float maxAge);
    const AccessPointMap& entries() const { return fEntries; }
    size_t size() const { return fEntries.size(); }
    bool empty() const { return fEntries.empty(); }

private:
    AccessPointMap fEntries;
};

class AssociatedAp {
public:
    AssociatedAp() = default;
    // An access point on a channel below 1 is dropped with an error line.
    explicit AssociatedAp(const std::optional<AccessPoint>& accessPoint);

    bool hasAccessPoint() const { return _accessPoint.has_value(); }
    const std::optional<AccessPoint>& accessPoint() const { return _accessPoint; }
    QJMacAddress mac() const { return _accessPoint ? _accessPoint->fMac : QJMacAddress(); }
    bool hasCentroidInfo() const { return _centroidInfoIsAvailable; }
    void setIsMovingAp(bool moving) {
        _isMovingAp = moving;
        _centroidInfoIsAvailable = true;
    }
    // Asserted set.
    bool isMovingAp() const;

private:
    std::optional<AccessPoint> _accessPoint;
    bool _centroidInfoIsAvailable = false;
    bool _isMovingAp = false;
};

struct ScanBuffer {
    ScanGroups scanGroups;
    MacSet unknownAccessPoints;
    int32_t pxrQueryTag = -1;
    std::optional<double> nextPxrQueryTime;
};

struct ComputedLocation {
    QJDaemonLocation location;
    int32_t numberOfVuvUsedInCalculation = 0;
};

struct Emergency {
    int32_t state = 0; // 0 idle, 1 scan requested, 2 scan reply, 3 server request, 4 server reply, 5 done
    bool isEmergency = false;
    double startTime = 0;
    double toggleTime = 0;
    double wifiTime = 0;
    double scanRequestTime = 0;
    double scanReplyTime = 0;
    double pxrRequestTime = 0;
    double pxrReplyTime = 0;
    double anyFixTime = 0;
    double sufficientFixTime = 0;
    bool wifiPowerRequested = false;
};

using PxrQueryType = int32_t;

struct SystemState {
    WifiScanHistory wifiScanHistory;
    UsedScan lastUsedScan;
    AssociatedAp associatedAp;
    QJDaemonLocation leechedLocation;
    ComputedLocation lastComputedLocation;
    double stationaryStartTime = 0;
    bool forceUpdate = false;
    QJWifiLocationUpdateRequest currentLocationUpdateRequest;
    int32_t interruptedRequestType = 0;
    double lastScanRequestTime = 0;
    double lastPxrRequestTime = 0;
    double lastAssociateScanRequestTime = 0;
    double clientUpdateTimerFireTime = 0;
    PxrQueryType pxrQueryType = 0;
    double nextScanInterval = 6.0;
    Emergency emergency;
    ScanBuffer scanBuffer;
    int32_t motionActivityType = 0;
    int32_t signalEnvironmentType = 0;
    float desiredAccuracy = -1;
    double currentTime = 0;
    double lastClientRegistrationTime = 0;
    bool hasLocationClients = false;
    bool hasBystanderClients = false;
    bool hasSpectatorClients = false;
    bool hasBatchedLocationClients = false;
    bool isBatterySaverModeEnabled = false;
    bool isCompanionNearby = false;
    bool isWifiPoweredOn = true;
    bool hasMotionCapability = false;
    bool isLocationServicesEnabled = true;
    bool isEncryptedDataUnavailable = false;
};

} // namespace Types

namespace Events {

struct OnClientUpdateTimer {};
struct LocationRequest {
    QJWifiLocationUpdateRequest request;
    int32_t reason = 0; // 1 client, 2 registrant, 3 timer, 4 scanready, 5 emergency
    static const char* reasonName(int32_t reason);
};
struct ReprocessWifiScanBuffer {};
namespace Wifi {
struct ScanReady {};
struct ScanError {};
struct ScanErrorBusy {
    uint8_t scanType = 0;
};
struct Power {
    int32_t poweredOff = 0;
    bool isPoweredOff() const { return poweredOff != 0; }
};
struct LinkStatus {
    std::optional<QJWifiService_Type::AccessPoint> accessPoint;
};
struct Roam {
    std::optional<QJWifiService_Type::AccessPoint> accessPoint;
};
struct Scan : Types::WifiScan {};
struct ScanBuffer {
    Types::ScanGroups scanGroups;
    // Keeps the 2.4 GHz access points, grouped by time stamps within 4 s of each group's first.
    static ScanBuffer
    newFromBackgroundScanWith5GhzChannelFilter(const std::vector<QJWifiService_Type::AccessPoint>& aps);
    static Types::MacSet allMacAddresses(const Types::ScanGroups& groups);
};
} // namespace Wifi
namespace Motion {
struct CoarseMovement {
    int32_t type = 0;
};
} // namespace Motion
namespace SignalEnvironment {
struct Change {
    int32_t type = 0;
};
} // namespace SignalEnvironment
namespace System {
struct LocationPrivacyReset {};
struct LocationServicesToggle {
    bool enabled = false;
    bool isLocationServicesEnabled() const { return enabled; }
};
struct EncryptedDataAvailability {
    bool isUnavailable = false;
    bool changed = false;
};
struct Reachability {
    int32_t reachability = 0;
    int32_t previousReachability = 0;
};
struct BatterySaverMode {
    bool enabled = false;
};
struct DeviceWake {};
struct CompanionNearby {
    bool nearby = false;
};
} // namespace System
namespace PxrRequest {
struct NetworkLocationProviderResults {
    int32_t tag = -1;
    int32_t requestType = 0; // 0 normal, 1 scan buffer
};
} // namespace PxrRequest
namespace PxrResponse {
struct Error {
    int32_t tag = 0;
};
struct WifiFinished {
    int32_t tag = 0;
    int32_t numberOfAccessPoints = 0;
};
} // namespace PxrResponse
namespace Location {
struct Leech {
    QJDaemonLocation location;
};
struct LocationOrLocationSpectatorClientRegistration {};
struct LocationOrLocationSpectatorClientUnregistration {};
} // namespace Location
namespace Emergency {
struct StateChange {
    int32_t state = 0;
};
} // namespace Emergency
namespace Tiles {
struct WifiTileDownload {
    bool succeeded = false;
};
} // namespace Tiles

using EventUnion =
    std::variant<std::monostate, OnClientUpdateTimer, LocationRequest, ReprocessWifiScanBuffer,
                 Wifi::ScanReady, Wifi::ScanError, Wifi::ScanErrorBusy, Wifi::Power, Wifi::LinkStatus,
                 Wifi::Roam, Wifi::Scan, Wifi::ScanBuffer, Motion::CoarseMovement, SignalEnvironment::Change,
                 System::LocationPrivacyReset, System::LocationServicesToggle,
                 System::EncryptedDataAvailability, System::Reachability, System::BatterySaverMode,
                 System::DeviceWake, System::CompanionNearby, PxrRequest::NetworkLocationProviderResults,
                 PxrResponse::Error, PxrResponse::WifiFinished, Location::Leech,
                 Location::LocationOrLocationSpectatorClientRegistration,
                 Location::LocationOrLocationSpectatorClientUnregistration, Emergency::StateChange,
                 Tiles::WifiTileDownload>;
static_assert(std::variant_size_v<EventUnion> == 29);

// The log name of an event index ("None", "OnClientUpdateTimer", "Wifi::Scan", ...).
const char* eventName(size_t index);
inline const char* eventName(const EventUnion& event) {
    return eventName(event.index());
}

} // namespace Events

namespace Decisions {
struct WifiScan {
    uint8_t scanType = 0;
    double timestamp = 0;
    int32_t priority = 0; // 1 low, 0 high
    bool isPassive = true;
};
struct PxrRequest {
    Types::MacSet macAddresses;
    bool useCache = false;
    bool queryNearbys = false;
};
struct TileDownloadRequest {
    QJTileFileDownloadDetails details;
    double latitude = 0;
    double longitude = 0;
};
} // namespace Decisions

struct Input {
    Events::EventUnion event;
    Types::SystemState state;
};

struct Output {
    std::optional<Decisions::PxrRequest> pxrRequest;
    std::optional<Types::MacSet> scanBufferPxrRequest;
    std::optional<Decisions::WifiScan> wifiScanRequest;
    std::optional<int32_t> wifiPowerRequest; // 0 power on (auto-join off), 1 power off (auto-join on)
    std::optional<Decisions::TileDownloadRequest> tileDownloadRequest;
    std::optional<double> clientUpdateTimerDelay;
    bool cancelClientUpdateTimer = false;
    bool notifyLocationUnavailable = false;
    std::optional<std::pair<QJDaemonLocation, QJDaemonLocationPrivate>> locationToNotify;
    std::optional<std::vector<QJDaemonLocation>> batchedLocationsToNotify;
    std::optional<Events::LocationRequest> newLocationRequest;
    std::optional<std::string> reprocessScanBufferReason;
    Types::SystemState state;
};

} // namespace QJ::Wifi1
