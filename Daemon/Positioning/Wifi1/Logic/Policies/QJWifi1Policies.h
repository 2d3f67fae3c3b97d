#pragma once
// The twelve policies of the Wi-Fi positioning logic (scope QJ::Wifi1::Policies), run in this order by
// QJWifi1SystemLogic::apply. Each has an Input built by Input::newFrom from the logic's input and the
// outputs of earlier policies, an Output, and a HandleEvent visitor with one operator per event it
// handles; every other event gives the policy's default output. Policies keep nothing between calls.
#include "Daemon/Positioning/Wifi1/Logic/QJWifi1Types.h"
#include "Daemon/Positioning/XPlatform/QJWifiAPLocation.h"

#include <memory>
#include <tuple>

class QJICachedLookupWifiAccessPointLocationService;

namespace QJ::Wifi1::Policies {

namespace E = Events;

inline const E::EventUnion& eventOf(const E::EventUnion& event) {
    return event;
}
inline const E::EventUnion& eventOf(const E::EventUnion* event) {
    return *event;
}

// The client-presence flags an input has, taken from a state.
template <class In> void copyClientFlags(In& in, const Types::SystemState& s) {
    if constexpr (requires { in.hasLocationClients; })
        in.hasLocationClients = s.hasLocationClients;
    if constexpr (requires { in.hasBystanderClients; })
        in.hasBystanderClients = s.hasBystanderClients;
    if constexpr (requires { in.hasSpectatorClients; })
        in.hasSpectatorClients = s.hasSpectatorClients;
    if constexpr (requires { in.hasBatchedLocationClients; })
        in.hasBatchedLocationClients = s.hasBatchedLocationClients;
}

// A location, bystander or spectator client.
template <class In> bool anyClients(const In& in) {
    return in.hasLocationClients || in.hasBystanderClients || in.hasSpectatorClients;
}

// 1. Folds the event into the state before any position is computed.
struct PrePositionCalculationStateUpdate {
    using Input = QJ::Wifi1::Input;
    struct Output {
        Types::SystemState state;
        bool shouldUseWifiScan = false;
        bool shouldComputeLocationFromLocationUpdateEvent = false;
        bool shouldReissueLocationRequest = false;
    };
    class HandleEvent {
    public:
        HandleEvent(const Input& input, std::shared_ptr<IPlatformInfo> platform)
            : fInput(input), fPlatform(std::move(platform)) {}
        template <class Event> Output operator()(const Event&) { return start(); }
        Output operator()(const E::OnClientUpdateTimer&);
        Output operator()(const E::LocationRequest&);
        Output operator()(const E::Wifi::ScanError&);
        Output operator()(const E::Wifi::ScanErrorBusy&);
        Output operator()(const E::Wifi::Power&);
        Output operator()(const E::Wifi::LinkStatus&);
        Output operator()(const E::Wifi::Roam&);
        Output operator()(const E::Wifi::Scan&);
        Output operator()(const E::Motion::CoarseMovement&);
        Output operator()(const E::SignalEnvironment::Change&);
        Output operator()(const E::System::LocationPrivacyReset&);
        Output operator()(const E::System::LocationServicesToggle&);
        Output operator()(const E::System::EncryptedDataAvailability&);
        Output operator()(const E::System::Reachability&);
        Output operator()(const E::System::BatterySaverMode&);
        Output operator()(const E::System::DeviceWake&);
        Output operator()(const E::System::CompanionNearby&);
        Output operator()(const E::PxrRequest::NetworkLocationProviderResults&);
        Output operator()(const E::PxrResponse::WifiFinished&);
        Output operator()(const E::Location::Leech&);
        Output operator()(const E::Location::LocationOrLocationSpectatorClientRegistration&);
        Output operator()(const E::Location::LocationOrLocationSpectatorClientUnregistration&);
        Output operator()(const E::Emergency::StateChange&);

        int selectNextScanInterval(int32_t motionActivityType, bool haveLocation) const;
        static void removeOldVuvFromWifiScanHistory(double now, Types::WifiScanHistory* history);

    private:
        Output start() const { return Output{fInput.state}; }
        Types::SystemState resetState() const;
        const Input& fInput; // the input outlives the handler: both live for one apply
        std::shared_ptr<IPlatformInfo> fPlatform;
    };
};

// 2. Picks the access points of the scan history a position may be computed on.
struct FilterScanHistory {
    struct Input {
        const E::EventUnion* event = nullptr; // the logic input's, which outlives every policy input
        Types::AssociatedAp associatedAp;
        Types::WifiScanHistory wifiScanHistory;
        QJWifiLocationUpdateRequest currentLocationUpdateRequest;
        double currentTime = 0;
        bool hasLocationClients = false, hasBystanderClients = false, hasSpectatorClients = false,
             hasBatchedLocationClients = false;
        bool isLocationServicesEnabled = false;
        bool isWifiPoweredOn = false;
        bool shouldUseWifiScan = false;
        static Input newFrom(const QJ::Wifi1::Input& input,
                             const PrePositionCalculationStateUpdate::Output& pre);
    };
    struct Output {
        Types::MacSet macAddresses;
        Types::AccessPointMap mostRecentScanEntryForMac;
    };
    class HandleEvent {
    public:
        // Keeps a copy of the input: the handler owns what it decides on.
        explicit HandleEvent(const Input& input) : fInput(input) {}
        template <class Event> Output operator()(const Event&) { return {}; }
        Output operator()(const E::LocationRequest&);
        Output operator()(const E::Wifi::Scan&);
        Output operator()(const E::PxrResponse::WifiFinished&);
        Output operator()(const E::System::LocationServicesToggle&);
        static Output selectVuvForLocationComputation(const Input& input);

    private:
        Input fInput;
    };
};

// 3. Finds the known locations of the selected access points and sorts out the unknown ones.
struct WifiApLookup {
    struct Input {
        const E::EventUnion* event = nullptr; // the logic input's, which outlives every policy input
        Types::MacSet macAddresses;
        Types::AccessPointMap mostRecentScanEntryForMac;
        std::optional<QJDaemonLocation> locationHint;
        Types::AssociatedAp associatedAp;
        double currentTime = 0;
        bool isLocationServicesEnabled = false;
        bool shouldUseWifiScan = false;
        bool shouldComputeLocationFromLocationUpdateEvent = false;
        Types::ScanBuffer scanBuffer;
        bool hasLocationClients = false, hasBystanderClients = false, hasSpectatorClients = false,
             hasBatchedLocationClients = false;
        static Input newFrom(const QJ::Wifi1::Input& input,
                             const PrePositionCalculationStateUpdate::Output& pre,
                             const FilterScanHistory::Output& filter);
    };
    struct Output {
        std::unordered_map<QJMacAddress, QJWifiAPLocation, Types::MacHash> validApLocations;
        Types::MacSet invalidMacs;
        Types::MacSet notInDbMacs;
        std::optional<QJWifiAPLocation> centroidForAssociatedAp;
    };
    class HandleEvent {
    public:
        enum Sources { AllSources = 0, PxrStoreOnly = 1 };
        HandleEvent(const Input& input,
                    std::shared_ptr<QJICachedLookupWifiAccessPointLocationService> service)
            : fInput(input), fService(std::move(service)) {}
        template <class Event> Output operator()(const Event&) { return {}; }
        Output operator()(const E::LocationRequest&);
        Output operator()(const E::Wifi::Scan&);
        Output operator()(const E::PxrResponse::WifiFinished&);
        Output operator()(const E::Wifi::ScanBuffer&);
        Output operator()(const E::ReprocessWifiScanBuffer&);
        Output operator()(const E::System::LocationServicesToggle&);
        Output lookupMacAddresses(const Types::MacSet& macs, std::optional<QJMacAddress> associatedMac,
                                  QJDaemonLocation location, Sources sources);

    private:
        std::optional<QJMacAddress> associatedMac() const;
        QJDaemonLocation hint() const { return fInput.locationHint.value_or(QJDaemonLocation{}); }
        Output stamped(Output output) const;
        const Input& fInput; // the input outlives the handler: both live for one apply
        std::shared_ptr<QJICachedLookupWifiAccessPointLocationService> fService;
    };
};

// 4. Computes the single-shot position, or one per background scan group.
struct PositionCalculation {
    struct Input {
        const E::EventUnion* event = nullptr; // the logic input's, which outlives every policy input
        std::vector<QJWifiAPLocation> apLocations;
        double currentTime = 0;
        QJDaemonLocation locationHint;
        Types::ScanBuffer scanBuffer;
        static Input newFrom(const QJ::Wifi1::Input& input,
                             const PrePositionCalculationStateUpdate::Output& pre,
                             const WifiApLookup::Output& lookup);
    };
    struct Output {
        Types::ComputedLocation computedLocation;
        std::vector<Types::ComputedLocation> batchedComputedLocations;
    };
    class HandleEvent {
    public:
        enum ScanCacheType { live = 0, reprocess = 1 };
        // Reads the input in place (docs/WifiLogic.md): it outlives the handler.
        explicit HandleEvent(const Input& input) : fInput(input) {}
        template <class Event> Output operator()(const Event&) { return {}; }
        Output operator()(const E::LocationRequest&);
        Output operator()(const E::Wifi::Scan&);
        Output operator()(const E::PxrResponse::WifiFinished&);
        Output operator()(const E::Wifi::ScanBuffer&);
        Output operator()(const E::ReprocessWifiScanBuffer&);

        static Types::ComputedLocation computePosition(const std::vector<QJWifiAPLocation>& apLocations,
                                                       const QJDaemonLocation& hint, double now);
        Types::ComputedLocation updateSingleShotLocation(Types::ComputedLocation computed,
                                                         const char* reason) const;
        static std::vector<Types::ComputedLocation>
        processScanGroups(const Types::ScanGroups& scanGroups,
                          const std::vector<QJWifiAPLocation>& apLocations, ScanCacheType type);
        // 0 below 65, 25 to 68, 50 to 78, 75 above.
        static uint32_t integrityFromConfidence(int32_t confidence);

    private:
        Output singleShot(const char* reason) const;
        const Input& fInput; // the input outlives the handler: both live for one apply
    };
};

// 5. Finishes or continues the location update, asks for scans, moves the emergency flow on.
struct PostPositionCalculationStateUpdate {
    struct Input {
        const E::EventUnion* event = nullptr; // the logic input's, which outlives every policy input
        Types::SystemState state;
        Types::Emergency previousEmergency;
        QJWifiLocationUpdateRequest previousLocationUpdateRequest;
        Types::ComputedLocation computedLocation;
        std::optional<QJWifiAPLocation> centroidForAssociatedAp;
        std::vector<Types::ComputedLocation> batchedComputedLocations;
        Types::MacSet notInDbMacs;
        bool shouldUseWifiScan = false;
        bool shouldComputeLocationFromLocationUpdateEvent = false;
        static Input newFrom(const QJ::Wifi1::Input& input,
                             const PrePositionCalculationStateUpdate::Output& pre,
                             const WifiApLookup::Output& lookup, const PositionCalculation::Output& position);
    };
    struct Output {
        Types::SystemState state;
        std::optional<Decisions::WifiScan> wifiScanRequest;
    };
    class HandleEvent {
    public:
        static constexpr size_t kScanBufferUnknownApLimit = 600 * 3 / 4;
        static constexpr double kScanBufferPxrQueryDelay = 10800;
        static constexpr double kScanBufferGroupLifetime = 14400;

        HandleEvent(const Input& input, std::shared_ptr<IPlatformInfo> platform)
            : fInput(input), fPlatform(std::move(platform)) {}
        template <class Event> Output operator()(const Event&) { return unchanged(); }
        Output operator()(const E::LocationRequest&);
        Output operator()(const E::ReprocessWifiScanBuffer&);
        Output operator()(const E::Wifi::ScanErrorBusy&);
        Output operator()(const E::Wifi::Scan&);
        Output operator()(const E::Wifi::ScanBuffer&);
        Output operator()(const E::PxrResponse::WifiFinished&);

        static Types::ScanBuffer updateScanBuffer(const Input& input, const Types::ScanGroups& scanGroups,
                                                  bool reset);
        static std::tuple<Types::Emergency, QJWifiLocationUpdateRequest, Types::PxrQueryType>
        updateEmergencyStateCurrentLocationUpdateRequestAndApQueryType(
            const Types::Emergency& emergency, const QJWifiLocationUpdateRequest& request,
            Types::PxrQueryType queryType, const Types::ComputedLocation& computed, double now);
        bool isStopCriteriaSatisfied(const Types::ComputedLocation& computed, float desiredAccuracy) const;

    private:
        Output unchanged() const;
        void markAssociatedAp(Output& output) const;
        Decisions::WifiScan scan(uint8_t type, bool lowPriority) const;
        const Input& fInput; // the input outlives the handler: both live for one apply
        std::shared_ptr<IPlatformInfo> fPlatform;
    };
};

// 6. Asks for a Wi-Fi tile when a CPI request got no Wi-Fi position from a scan that saw enough.
struct TileRequest {
    struct Input {
        const E::EventUnion* event = nullptr; // the logic input's, which outlives every policy input
        double currentTime = 0;
        bool isLocationServicesEnabled = false, isBatterySaverModeEnabled = false;
        bool hasLocationClients = false, hasBystanderClients = false, hasSpectatorClients = false;
        QJDaemonLocation leechedLocation;
        int32_t signalEnvironmentType = 0;
        bool shouldUseWifiScan = false, shouldComputeLocationFromLocationUpdateEvent = false;
        uint32_t numberOfVuvInCurrentWifiScan = 0;
        Types::ComputedLocation computedLocation;
        QJWifiLocationUpdateRequest currentLocationUpdateRequest;
        static Input newFrom(const QJ::Wifi1::Input& input,
                             const PrePositionCalculationStateUpdate::Output& pre,
                             const FilterScanHistory::Output& filter,
                             const PositionCalculation::Output& position,
                             const PostPositionCalculationStateUpdate::Output& post);
    };
    using Output = std::optional<Decisions::TileDownloadRequest>;
    class HandleEvent {
    public:
        // Reads the input in place (docs/WifiLogic.md): it outlives the handler.
        explicit HandleEvent(const Input& input) : fInput(input) {}
        template <class Event> Output operator()(const Event&) { return {}; }
        Output operator()(const E::LocationRequest&);
        Output operator()(const E::Wifi::Scan&);
        Output operator()(const E::PxrResponse::WifiFinished&);

    private:
        Output decide() const;
        const Input& fInput; // the input outlives the handler: both live for one apply
    };
};

// 7. Asks the location server about access points the stores lack.
struct PxrQuery {
    struct Input {
        const E::EventUnion* event = nullptr; // the logic input's, which outlives every policy input
        double currentTime = 0, lastPxrRequestTime = 0;
        QJWifiLocationUpdateRequest currentLocationUpdateRequest;
        Types::PxrQueryType pxrQueryType = 0;
        bool hasLocationClients = false, hasSpectatorClients = false, hasBatchedLocationClients = false;
        bool shouldUseWifiScan = false, shouldComputeLocationFromLocationUpdateEvent = false;
        Types::AssociatedAp associatedAp;
        Types::UsedScan lastUsedScan;
        Types::MacSet validMacs, invalidMacs, notInDbMacs;
        Types::ComputedLocation computedLocation;
        Types::ScanBuffer previousScanBuffer;
        Types::ScanBuffer scanBuffer;
        static Input newFrom(const QJ::Wifi1::Input& input,
                             const PrePositionCalculationStateUpdate::Output& pre,
                             const WifiApLookup::Output& lookup, const PositionCalculation::Output& position,
                             const PostPositionCalculationStateUpdate::Output& post);
    };
    struct Output {
        std::optional<Decisions::PxrRequest> pxrRequest;
        std::optional<Types::MacSet> scanBufferPxrRequest;
    };
    class HandleEvent {
    public:
        HandleEvent(const Input& input, std::shared_ptr<IPlatformInfo> platform)
            : fInput(input), fPlatform(std::move(platform)) {}
        template <class Event> Output operator()(const Event&) { return {}; }
        Output operator()(const E::LocationRequest&);
        Output operator()(const E::Wifi::Scan&);
        Output operator()(const E::Wifi::ScanBuffer&);
        Output operator()(const E::ReprocessWifiScanBuffer&);
        Output operator()(const E::System::Reachability&);
        std::optional<Decisions::PxrRequest>
        defaultPxrRequestLogicUsedWhenComputingLocation(const Input& input);

    private:
        Output scanBufferQuery() const;
        const Input& fInput; // the input outlives the handler: both live for one apply
        std::shared_ptr<IPlatformInfo> fPlatform;
    };
};

// 8. Turns Wi-Fi on for an emergency and off again afterwards.
struct EmergencyWifiPower {
    struct Input {
        const E::EventUnion* event = nullptr; // the logic input's, which outlives every policy input
        bool isWifiPoweredOn = false;
        Types::Emergency emergency;
        Types::Emergency previousEmergency;
        static Input newFrom(const QJ::Wifi1::Input& input,
                             const PostPositionCalculationStateUpdate::Output& post);
    };
    using Output = std::optional<int32_t>;
    class HandleEvent {
    public:
        // Reads the input in place (docs/WifiLogic.md): it outlives the handler.
        explicit HandleEvent(const Input& input) : fInput(input) {}
        template <class Event> Output operator()(const Event&) { return {}; }
        Output operator()(const E::Emergency::StateChange&);

    private:
        const Input& fInput; // the input outlives the handler: both live for one apply
    };
};

// 9. When the client update timer fires next, or that it is disarmed.
struct ScheduleClientUpdateTimer {
    struct Input {
        const E::EventUnion* event = nullptr; // the logic input's, which outlives every policy input
        bool hasLocationClients = false, hasBystanderClients = false, hasSpectatorClients = false;
        QJWifiLocationUpdateRequest previousLocationUpdateRequest;
        double clientUpdateTimerFireTime = 0;
        double currentTime = 0;
        bool isLastComputedLocationOld = false;
        bool shouldReissueLocationRequest = false;
        double nextScanInterval = 0;
        bool isLocationServicesEnabled = false;
        bool shouldUseWifiScan = false;
        static Input newFrom(const QJ::Wifi1::Input& input,
                             const PrePositionCalculationStateUpdate::Output& pre,
                             const PostPositionCalculationStateUpdate::Output& post);
    };
    struct Output {
        std::optional<double> timerDelay;
        bool cancelTimer = false;
    };
    class HandleEvent {
    public:
        // Reads the input in place (docs/WifiLogic.md): it outlives the handler.
        explicit HandleEvent(const Input& input) : fInput(input) {}
        template <class Event> Output operator()(const Event&) { return {}; }
        Output operator()(const E::OnClientUpdateTimer&);
        Output operator()(const E::Wifi::Scan&);
        Output operator()(const E::Wifi::ScanError&);
        Output operator()(const E::Wifi::ScanErrorBusy&);
        Output operator()(const E::Wifi::Power&);
        Output operator()(const E::Wifi::LinkStatus&);
        Output operator()(const E::Wifi::Roam&);
        Output operator()(const E::Motion::CoarseMovement&);
        Output operator()(const E::System::Reachability&);
        Output operator()(const E::System::DeviceWake&);
        Output operator()(const E::PxrResponse::WifiFinished&);
        Output operator()(const E::Location::LocationOrLocationSpectatorClientUnregistration&);

    private:
        const Input& fInput; // the input outlives the handler: both live for one apply
    };
};

// 10. What the provider publishes: a location, a batch, or location-unavailable.
struct NotifyClients {
    // Everything the policy decides on, owned by the record: the event, the client flags, the request and
    // the switches of the state after the post-calculation update, the computed and batched locations, the
    // last location of the state as the run received it and the time of the pre-calculation state.
    struct Input {
        E::EventUnion event;
        bool hasLocationClients = false;
        bool hasLocationBystanderClients = false;
        bool hasLocationSpectatorClients = false;
        bool hasWifiLocationBatchedClients = false;
        QJWifiLocationUpdateRequest currentLocationUpdateRequest;
        bool locationServicesEnabled = true;
        Types::ComputedLocation computedLocation;
        Types::ComputedLocation lastLocation;
        bool useScan = false;
        bool answerLocationRequest = false;
        bool reissueLastLocation = false;
        std::vector<Types::ComputedLocation> batchedLocations;
        bool wifiOff = true;
        double now = 0;

        Input() = default;
        Input(const E::EventUnion& event, const QJ::Wifi1::Input& input,
              const PrePositionCalculationStateUpdate::Output& pre,
              const PositionCalculation::Output& position,
              const PostPositionCalculationStateUpdate::Output& post);
        Input(const Input& other) = default;
        Input& operator=(const Input& other) = default;

        bool anyClients() const {
            return hasLocationClients || hasLocationBystanderClients || hasLocationSpectatorClients;
        }
    };
    struct Output {
        bool notifyLocationUnavailable = false;
        std::optional<std::pair<QJDaemonLocation, QJDaemonLocationPrivate>> locationToNotify;
        std::optional<std::vector<QJDaemonLocation>> batchedLocationsToNotify;
    };
    class HandleEvent {
    public:
        // Keeps its own copy of the record: what it publishes never depends on the caller's storage.
        explicit HandleEvent(const Input& input) : fInput(input) {}
        template <class Event> Output operator()(const Event&) { return {}; }
        Output operator()(const E::OnClientUpdateTimer&);
        Output operator()(const E::LocationRequest&);
        Output operator()(const E::Wifi::Scan&);
        Output operator()(const E::PxrResponse::WifiFinished&);
        Output operator()(const E::Wifi::ScanBuffer&);
        Output operator()(const E::ReprocessWifiScanBuffer&);
        Output operator()(const E::Wifi::Power&);
        Output operator()(const E::PxrResponse::Error&);
        Output operator()(const E::Location::LocationOrLocationSpectatorClientRegistration&);

        static QJDaemonLocationPrivate privatePartFor(const QJDaemonLocation& location);

    private:
        Output publishComputed() const;
        Output batch(bool live) const;
        const Input fInput;
    };
};

// 11. When the logic starts a location update of its own.
struct LocationRequestUpdate {
    struct Input {
        const E::EventUnion* event = nullptr; // the logic input's, which outlives every policy input
        bool hasLocationClients = false, hasSpectatorClients = false;
        double currentTime = 0;
        bool shouldReissueLocationRequest = false;
        Types::Emergency emergency;
        bool isLocationServicesEnabled = false;
        bool isWifiPoweredOn = false;
        int32_t interruptedRequestType = 0;
        static Input newFrom(const QJ::Wifi1::Input& input,
                             const PrePositionCalculationStateUpdate::Output& pre,
                             const PostPositionCalculationStateUpdate::Output& post);
    };
    using Output = std::optional<E::LocationRequest>;
    class HandleEvent {
    public:
        // Reads the input in place (docs/WifiLogic.md): it outlives the handler.
        explicit HandleEvent(const Input& input) : fInput(input) {}
        template <class Event> Output operator()(const Event&) { return {}; }
        Output operator()(const E::OnClientUpdateTimer&);
        Output operator()(const E::Wifi::ScanReady&);
        Output operator()(const E::Wifi::Power&);
        Output operator()(const E::System::LocationServicesToggle&);
        Output operator()(const E::Emergency::StateChange&);
        Output operator()(const E::Location::LocationOrLocationSpectatorClientRegistration&);

    private:
        Output request(int32_t type, int32_t reason, bool urgent = false) const;
        const Input& fInput; // the input outlives the handler: both live for one apply
    };
};

// 12. Whether a server answer or a tile download calls for another pass over the scan buffer.
struct ReprocessScanBuffer {
    struct Input {
        const E::EventUnion* event = nullptr; // the logic input's, which outlives every policy input
        Types::ScanGroups scanGroups;
        Types::MacSet unknownAccessPoints;
        int32_t pxrQueryTag = -1;
        std::optional<double> nextPxrQueryTime;
        bool hasLocationClients = false, hasBystanderClients = false, hasSpectatorClients = false,
             hasBatchedLocationClients = false;
        static Input newFrom(const QJ::Wifi1::Input& input,
                             const PostPositionCalculationStateUpdate::Output& post);
    };
    using Output = std::optional<std::string>;
    class HandleEvent {
    public:
        // Reads the input in place (docs/WifiLogic.md): it outlives the handler.
        explicit HandleEvent(const Input& input) : fInput(input) {}
        template <class Event> Output operator()(const Event&) { return {}; }
        Output operator()(const E::PxrResponse::WifiFinished&);
        Output operator()(const E::Tiles::WifiTileDownload&);

    private:
        const Input& fInput; // the input outlives the handler: both live for one apply
    };
};

} // namespace QJ::Wifi1::Policies
