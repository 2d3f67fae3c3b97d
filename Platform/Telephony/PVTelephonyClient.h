#pragma once
// The telephony framework's client interface beside its cell monitor: change reports about emergency
// mode, SIM status, the carrier and operator bundles, data status, SUPL push messages, sent SMS, the
// registration display status, subscriptions, the preferred data SIM and the dual-SIM capability, each
// delivered to the client's delegate on the client's dispatch queue, and the queries the daemon makes
// (answered on that queue from the simulation, pvsim::Telephony in PVTelephonySim.h). A slot is the
// subscription context's slot number, 1 or 2 (0: a report without a context). A client invalidated
// before a delivery runs is not called. Nothing is ever sent to a network.
#include "Platform/Core/PVType.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct PVTelephonyError {
    int32_t domain = 0;
    int32_t code = 0;
    explicit operator bool() const { return domain != 0 || code != 0; }
    bool operator==(const PVTelephonyError&) const = default;
};

// The framework's "no such value" answer: a value the modem has not reported (an emergency mode before
// any was entered, equipment or codes it does not know).
constexpr PVTelephonyError kPVTelephonyErrorNoValue{1, 35};

struct PVTelephonyEmergencyMode {
    bool enabled = false;
    int32_t type = 0;
};

struct PVTelephonyDataStatus {
    bool attached = false;
    uint32_t indicator = 0;
    uint32_t indicatorOverride = 0;
    bool roamAllowed = false;
    int32_t radioTechnology = -1;
    bool dataPlanSignalingReductionOverride = false;
    bool cellularDataPossible = false;
    uint32_t activeContexts = 0;
    uint32_t totalActiveContexts = 0;
    bool inHomeCountry = false;
};

// The registration as the device shows it: one of the "kYVRegistrationStatus..." strings.
struct PVTelephonyRegistrationDisplayStatus {
    std::string registrationDisplayStatus;
    bool isInHomeCountry = false;
    bool isRegistrationForcedHome = false;
    bool changedDueToSimRemoval = false;
};

// A subscription context: the SIM slot and what the user set for that SIM. The phone number is never
// logged.
struct PVTelephonySubscriptionContext {
    uint32_t slotID = 0;
    std::string label;
    std::string phoneNumber;
    bool userDataPreferred = false;
    bool userDefaultVoice = false;
    bool simPresent = false;
};

struct PVTelephonySubscriptionInfo {
    std::vector<PVTelephonySubscriptionContext> subscriptions;
    std::vector<PVTelephonySubscriptionContext> subscriptionsInUse;
};

// One entry of the mobile-equipment list (a SIM's identities).
struct PVTelephonyMobileEquipment {
    uint32_t slotId = 0;
    std::string imsi;
    std::string imei;
};

class PVTelephonyClient : public std::enable_shared_from_this<PVTelephonyClient> {
public:
    struct Delegate {
        std::function<void(uint32_t slot, PVTelephonyEmergencyMode mode)> emergencyModeChanged;
        std::function<void(uint32_t slot, std::string status)> simStatusDidChange;
        std::function<void(uint32_t slot)> carrierBundleChange;
        std::function<void(uint32_t slot)> operatorBundleChange;
        std::function<void(uint32_t slot, PVTelephonyDataStatus status)> dataStatus;
        std::function<void(uint32_t slot, PVDataRef body)> suplInit; // body may be null
        std::function<void(uint32_t slot, bool success, uint32_t messageID, int32_t sendError,
                           int32_t modemError)>
            smsSent;
        std::function<void(uint32_t slot, PVTelephonyRegistrationDisplayStatus status)> displayStatusChanged;
        std::function<void()> subscriptionInfoDidChange;
        std::function<void(PVTelephonySubscriptionContext context)> preferredDataSimChanged;
        std::function<void()> dualSimCapabilityDidChange;
    };

    static std::shared_ptr<PVTelephonyClient> create(PVDispatchQueueRef queue);
    ~PVTelephonyClient();
    void setDelegate(Delegate delegate);
    void invalidate();

    // Queries; each completion runs on the client's queue. Without a value the answer carries an error.
    void copyEmergencyMode(
        std::function<void(uint32_t slot, std::optional<PVTelephonyEmergencyMode>, PVTelephonyError)> done);
    void copyMobileEquipmentInfo(
        std::function<void(std::optional<std::vector<PVTelephonyMobileEquipment>>, PVTelephonyError)> done);
    void
    copyMobileSubscriberCountryCode(uint32_t slot,
                                    std::function<void(std::optional<std::string>, PVTelephonyError)> done);
    void
    copyMobileSubscriberNetworkCode(uint32_t slot,
                                    std::function<void(std::optional<std::string>, PVTelephonyError)> done);
    void getDataStatus(uint32_t slot,
                       std::function<void(std::optional<PVTelephonyDataStatus>, PVTelephonyError)> done);
    // bundleType 1: the carrier bundle, 2: the operator bundle. No value and no error: the bundle lacks
    // the key.
    void copyCarrierBundleValue(uint32_t slot, const std::string& key, int32_t bundleType,
                                std::function<void(PVDictionaryRef value, PVTelephonyError)> done);

    void copyRegistrationDisplayStatus(
        uint32_t slot,
        std::function<void(std::optional<PVTelephonyRegistrationDisplayStatus>, PVTelephonyError)> done);
    void copyIsInHomeCountry(uint32_t slot, std::function<void(std::optional<bool>, PVTelephonyError)> done);
    void getSubscriptionInfo(
        std::function<void(std::optional<PVTelephonySubscriptionInfo>, PVTelephonyError)> done);
    // Synchronous: the dual-SIM capability value, or an error.
    int32_t getDualSimCapability(PVTelephonyError& error);

    // For the simulation: runs a delegate call on the client's queue while the client is valid.
    void deliver(std::function<void(const Delegate&)> call);

private:
    explicit PVTelephonyClient(PVDispatchQueueRef queue);
    void answer(std::function<void()> block);
    template <class Value>
    void answerKept(std::optional<Value> value,
                    std::function<void(std::optional<Value>, PVTelephonyError)> done);
    void answerSubscriberCode(uint32_t slot, bool country,
                              std::function<void(std::optional<std::string>, PVTelephonyError)> done);
    PVDispatchQueueRef fQueue;
    std::shared_ptr<Delegate> fDelegate;
    std::shared_ptr<bool> fValid;
};
