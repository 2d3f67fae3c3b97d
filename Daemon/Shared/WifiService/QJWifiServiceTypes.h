#pragma once
// The Wi-Fi service's value types (scope QJWifiService_Type): notifications and their data, access
// points, association state, hosted network, scan types and parameters, scan results and statistics,
// registration information, ranging results, and the service's notifier client. Plain values; they cross
// silos by copy (notification data, protocol arguments and results), so a receiver always holds its own.
//
// Refusals: an empty channel list, a malformed scan dictionary and a duty cycle outside (0, 1] throw
// std::logic_error after an error record on the log. Callers that take such values from outside catch it
// next to the call (the service object does, for every value a client hands it).
#include "Daemon/Core/Utilities/QJMacAddress.h"
#include "Platform/Core/PVDictionary.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct QJWifiRangeResult {
    struct Measurement {
        int32_t rssi = 0;
        int32_t rtt = 0;
        bool operator==(const Measurement&) const = default;
    };
    QJMacAddress mac;
    double timestamp = 0;
    double distance = 0;
    double uncertainty = 0;
    int32_t status = 0;
    bool isInitiator = false;
    uint32_t targetType = 0;
    std::vector<Measurement> measurements;
};

struct QJWifiService_Type {
    enum Notification : int32_t {
        kNotificationAvailable = 0,
        kNotificationPower = 1,
        kNotificationScanReady = 2,
        kNotificationScan = 3,
        kNotificationScanError = 4,
        kNotificationScanErrorBusy = 5,
        kNotificationLinkStatus = 6,
        kNotificationRoam = 7,
        kNotificationBackgroundEntry = 8,
        kNotificationBackgroundExit = 9,
        kNotificationTrackingAvailable = 10,
        kNotificationWow = 11,
        kNotificationScanCache = 12,
        kNotificationPeerRanging = 13,
    };
    static const char* notificationToString(int notification);

    enum ScanType : int8_t {
        kScanTypeHarvest2GhzSet1 = 0,
        kScanTypeHarvest2GhzSet2 = 1,
        kScanTypeHarvest5GhzSet1 = 2,
        kScanTypeHarvest5GhzSet2 = 3,
        kScanTypeHarvest5GhzSet3 = 4,
        kScanTypeCached = 5,
        kScanTypeLowPriority = 6,
        kScanTypeChannel = 7,
        kScanTypeFast = 8,
        kScanTypeStage1 = 9,
        kScanTypeStage2 = 10,
        kScanTypeNormal = 11,
        kScanTypeCustomScanParameters = 12,
    };
    // 255 as the one-byte "no type" of the scanning state.
    static constexpr ScanType kScanTypeNone = static_cast<ScanType>(-1);
    static const char* scanTypeToString(ScanType type);
    static bool is2GhzChannel(int channel) { return channel >= 1 && channel <= 14; }

    static constexpr int32_t UNINITIALIZED_CHANNEL = -1;

    struct HostedNetwork {
        std::string ssid;
        int32_t mode = -1;
        uint32_t channel = static_cast<uint32_t>(-1);
        double age = -1.0;
        static const HostedNetwork Default;
    };

    struct AccessPoint {
        QJMacAddress fMac;
        std::string fSsid;
        int32_t fRssi = -100;
        int32_t fMode = -1;
        int32_t fChannel = UNINITIALIZED_CHANNEL;
        double fAge = -1.0;
        double fTimestamp = -1.0;
        bool fIsVeltrixPersonalHotspot = false;

        static const AccessPoint Uninitialized;

        const QJMacAddress& mac() const { return fMac; }
        const std::string& ssid() const { return fSsid; }
        int32_t rssi() const { return fRssi; }
        int32_t mode() const { return fMode; }
        int32_t channel() const { return fChannel; }
        double age() const { return fAge; }
        double timestamp() const { return fTimestamp; }
        bool isVeltrixPersonalHotspot() const { return fIsVeltrixPersonalHotspot; }

        std::string toJson() const;
        // Callers establish a non-empty SSID and a channel (asserted).
        HostedNetwork toHostedNetwork() const;
    };

    // Associated when an access point is present and its channel is above 0.
    using AssociationState = std::optional<AccessPoint>;
    static const AssociationState kNotAssociated;
    static bool isAssociated(const AssociationState& state) { return state && state->fChannel > 0; }
    static std::string linkStatusToString(const AssociationState& state);

    using OptionalHostedNetwork = std::optional<HostedNetwork>;
    using ChannelList = std::vector<int32_t>;

    class ScanParameters {
    public:
        using Priority = bool; // true: low priority
        ScanParameters() = default;
        ScanParameters(int32_t numScans, int32_t wifiScanType, int32_t phyMode, std::vector<int32_t> channels,
                       int64_t dwellTimeMs, int64_t maxAgeS, Priority lowPriority, ScanType scanType);

        static ScanParameters fromDictionary(ScanType scanType, const PVDictionaryRef& dictionary);
        void setChannels(std::vector<int32_t> channels);

        int32_t getNumScans() const { return fNumScans; }
        int32_t getWifiScanType() const { return fWifiScanType; }
        int32_t getPhyMode() const { return fPhyMode; }
        const std::vector<int32_t>& getChannels() const { return fChannels; }
        int64_t getDwellTime() const { return fDwellTime; }
        int64_t getMaxAge() const { return fMaxAge; }
        bool isLowPriority() const { return fLowPriority; }
        bool isPassive() const { return fWifiScanType == 2; }
        ScanType getScanType() const { return fScanType; }
        void setWifiScanType(int32_t type) { fWifiScanType = type; }
        void setMaxAge(int64_t seconds) { fMaxAge = seconds; }

        uint64_t getNumberOfDwells(const AssociationState& state) const;
        double getExpectedScanDuration(const AssociationState& state) const;
        double getExpectedScanDelay(float dutyCycle, const AssociationState& state) const;
        static double computeExpectedScanDelay(float dutyCycle, int64_t dwellTimeMs, uint64_t numberOfDwells);

        // Empty when the parameters can be handed to the manager; else why not (a record that reached the
        // service from outside may hold anything, a default one no channels at all).
        std::string validationError() const;

    private:
        int32_t fNumScans = 0;
        int32_t fWifiScanType = 1;
        int32_t fPhyMode = 0;
        std::vector<int32_t> fChannels;
        int64_t fDwellTime = 0;
        int64_t fMaxAge = 0;
        bool fLowPriority = false;
        ScanType fScanType = kScanTypeCustomScanParameters;
    };

    struct ScanResult {
        double time = 0;
        std::vector<AccessPoint> accessPoints;
    };

    struct ScanStats {
        uint32_t numOfReceivedScans = 0;
        uint32_t numOfScanErrors = 0;
        uint32_t numOfScanBusies = 0;
        std::array<uint32_t, 13> numOfScan{};
        void incrementScan(ScanType type);
        std::string toString() const;
    };

    // A registration without information gets the defaults {3600, false, false}.
    struct RegInfo {
        int32_t rate = 3600;
        bool active = false;
        bool rollover = false;
    };

    struct NotificationData {
        bool power = false;
        ScanType scanType = kScanTypeHarvest2GhzSet1;
        AssociationState associatedState;
        bool isEnabled = false;
        bool linkDownIsInvoluntary = false;
        std::vector<QJWifiRangeResult> rangeResults;
        bool rangingError = false;
    };

    using Notifier = QJNotifier<Notification, NotificationData, char, RegInfo>;

    // A client of the service "QJWifiService", called back on its universe's silo with
    // (0, notification, data, context).
    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe);
        static std::unique_ptr<Client> create(const char* delegateEntityName, Callback callback,
                                              void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe);
        void registerWithInfo(Notification n, const RegInfo& info);
    };
};

// The error record before a refusal: an error line naming the category and the message (and one extra
// member when given), on the unified log and the legacy log.
void QJWifiServiceLogRefusal(const char* category, const char* message, const char* extraKey = nullptr,
                             const std::string& extraValue = {});
