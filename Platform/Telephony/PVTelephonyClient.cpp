/*
 * Keeps one process-wide set of simulated telephony values and passes changes on to the live
 * clients. A typical setter stores its value under the state's mutex, releases the mutex and then
 * queues the matching delegate callback on the queue of each live client; some setters only store
 * or only report. An asynchronous query copies its value under the same mutex and queues the
 * completion, usually with kNoValue when nothing is kept. Queued work looks at the client's shared
 * validity flag when it runs, so invalidating a client drops what is still waiting.
 */
#include "Platform/Telephony/PVTelephonyClient.h"

#include "Platform/Core/PVCore.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Telephony/PVTelephonySim.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

namespace pvsim::Telephony {
namespace {

PVLogRef clientLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "Telephony");
    return log;
}

struct Codes {
    std::string mcc, mnc;
};

// One mutex guards all of this. Unset and empty differ: an equipment list set to empty is answered
// as empty, while an unset one falls back to the registration.
struct ClientState {
    std::mutex mutex;
    // Weak, so the list does not keep clients alive. liveClients passes over expired entries and
    // PVTelephonyClient::create removes them.
    std::vector<std::weak_ptr<PVTelephonyClient>> clients;
    std::optional<std::pair<uint32_t, PVTelephonyEmergencyMode>> emergency;
    std::optional<std::vector<PVTelephonyMobileEquipment>> equipment; // unset: the registration's
    std::map<uint32_t, Codes> codes;                                  // unset slot 1: the registration's
    std::map<uint32_t, PVTelephonyDataStatus> dataStatus;
    // Keyed by slot, bundle type and key. Null values are not stored: setBundleValues erases the
    // entry instead.
    std::map<std::tuple<uint32_t, int32_t, std::string>, PVDictionaryRef> bundles;
    std::map<uint32_t, PVTelephonyRegistrationDisplayStatus> displayStatus;
    std::map<uint32_t, bool> inHomeCountry;
    std::optional<PVTelephonySubscriptionInfo> subscriptions;
    std::optional<int32_t> dualSimCapability;
};
// Allocated once and never deleted, so code still running while the process exits finds the mutex
// and maps intact.
ClientState& clientState() {
    static ClientState* s = new ClientState;
    return *s;
}

// Takes strong references under the lock and returns them, so clients stay alive during delivery
// and are called with the mutex free.
std::vector<std::shared_ptr<PVTelephonyClient>> liveClients() {
    std::lock_guard lock(clientState().mutex);
    std::vector<std::shared_ptr<PVTelephonyClient>> live;
    for (auto& weak : clientState().clients)
        if (auto c = weak.lock())
            live.push_back(c);
    return live;
}

// Call this without holding the state's mutex: liveClients locks it, and std::mutex must not be
// locked twice by one thread. The call runs later on the clients' queues, so it must capture by
// value, not by reference.
void report(std::function<void(const PVTelephonyClient::Delegate&)> call) {
    for (auto& client : liveClients())
        client->deliver(call);
}

constexpr PVTelephonyError kNoValue = kPVTelephonyErrorNoValue;

} // namespace

// One mode is kept for all slots: setting slot 2 replaces what was kept for slot 1. It is stored
// before the report goes out, so a client that queries from its callback finds this mode or a
// newer one.
void setEmergencyMode(uint32_t slot, PVTelephonyEmergencyMode mode) {
    {
        std::lock_guard lock(clientState().mutex);
        clientState().emergency = std::make_pair(slot, mode);
    }
    report([=](const PVTelephonyClient::Delegate& d) {
        if (d.emergencyModeChanged)
            d.emergencyModeChanged(slot, mode);
    });
}

// Only reported, not kept, so a client created later does not learn it. The log gets the slot but
// not the status.
void setSimStatus(uint32_t slot, const std::string& status) {
    PVLOG_DEFAULT(clientLog(), "SIM status, slot, %u", slot);
    report([=](const PVTelephonyClient::Delegate& d) {
        if (d.simStatusDidChange)
            d.simStatusDidChange(slot, status);
    });
}

// Sends no report; clients see the new list at their next query.
void setMobileEquipment(std::vector<PVTelephonyMobileEquipment> entries) {
    std::lock_guard lock(clientState().mutex);
    clientState().equipment = std::move(entries);
}

// Overrides the registration's codes for this slot until resetClient, even when the strings are
// empty. No report is sent.
void setSubscriberCodes(uint32_t slot, const std::string& mcc, const std::string& mnc) {
    std::lock_guard lock(clientState().mutex);
    clientState().codes[slot] = {mcc, mnc};
}

void setDataStatus(uint32_t slot, const PVTelephonyDataStatus& status) {
    {
        std::lock_guard lock(clientState().mutex);
        clientState().dataStatus[slot] = status;
    }
    report([=](const PVTelephonyClient::Delegate& d) {
        if (d.dataStatus)
            d.dataStatus(slot, status);
    });
}

// Changes all the keys under one lock and reports once, so three changed keys give one callback
// and a query cannot see half of them. A null value removes its key. The report goes out even if
// nothing changed.
void setBundleValues(uint32_t slot, int32_t bundleType,
                     const std::vector<std::pair<std::string, PVDictionaryRef>>& values) {
    {
        std::lock_guard lock(clientState().mutex);
        auto& bundles = clientState().bundles;
        for (const auto& [key, value] : values) {
            if (value)
                bundles[{slot, bundleType, key}] = value;
            else
                bundles.erase({slot, bundleType, key});
        }
    }
    report([=](const PVTelephonyClient::Delegate& d) {
        // Type 2 reports as the operator bundle, any other number as the carrier bundle.
        auto& changed = bundleType == 2 ? d.operatorBundleChange : d.carrierBundleChange;
        if (changed)
            changed(slot);
    });
}

void setBundleValue(uint32_t slot, int32_t bundleType, const std::string& key, PVDictionaryRef value) {
    setBundleValues(slot, bundleType, {{key, std::move(value)}});
}

// The push is not kept, so only clients alive now receive it. A null body is passed on as null.
void postSuplInit(uint32_t slot, PVDataRef body) {
    report([=](const PVTelephonyClient::Delegate& d) {
        if (d.suplInit)
            d.suplInit(slot, body);
    });
}

void postSmsSent(uint32_t slot, bool success, uint32_t messageID, int32_t sendError, int32_t modemError) {
    report([=](const PVTelephonyClient::Delegate& d) {
        if (d.smsSent)
            d.smsSent(slot, success, messageID, sendError, modemError);
    });
}

// This does not touch the separate map that copyIsInHomeCountry reads; setInHomeCountry is what
// writes both.
void setRegistrationDisplayStatus(uint32_t slot, const PVTelephonyRegistrationDisplayStatus& status) {
    {
        std::lock_guard lock(clientState().mutex);
        clientState().displayStatus[slot] = status;
    }
    report([=](const PVTelephonyClient::Delegate& d) {
        if (d.displayStatusChanged)
            d.displayStatusChanged(slot, status);
    });
}

// A modem shows a move between its home country and abroad in its registration display status: the
// change reaches the clients as that report (a client that asked before the value was known learns it).
void setInHomeCountry(uint32_t slot, bool inHomeCountry) {
    // Read before locking, so the state's mutex is not held during the call to registration().
    const std::string registered = registration().status;
    PVTelephonyRegistrationDisplayStatus status;
    {
        std::lock_guard lock(clientState().mutex);
        clientState().inHomeCountry[slot] = inHomeCountry;
        auto& kept = clientState().displayStatus;
        auto it = kept.find(slot);
        // A status already kept changes only in its home-country flag. Without one, a new status
        // starts from the registration's, with the other flags false.
        if (it != kept.end())
            status = it->second;
        else
            status.registrationDisplayStatus = registered;
        status.isInHomeCountry = inHomeCountry;
        kept[slot] = status;
    }
    report([=](const PVTelephonyClient::Delegate& d) {
        if (d.displayStatusChanged)
            d.displayStatusChanged(slot, status);
    });
}

namespace {
// Carries no data; a client fetches the new lists with getSubscriptionInfo.
void reportSubscriptions() {
    report([](const PVTelephonyClient::Delegate& d) {
        if (d.subscriptionInfoDidChange)
            d.subscriptionInfoDidChange();
    });
}
// Matches by slot and replaces in place, so adding slots 1, 2 and then 1 again leaves two entries
// in their first order.
void replaceSlot(std::vector<PVTelephonySubscriptionContext>& list, const PVTelephonySubscriptionContext& c) {
    for (auto& known : list)
        if (known.slotID == c.slotID) {
            known = c;
            return;
        }
    list.push_back(c);
}
} // namespace

// Puts the context in both lists, the known subscriptions and those in use. The first call creates
// the information, which ends the kNoValue answers.
void addSubscription(const PVTelephonySubscriptionContext& context) {
    {
        std::lock_guard lock(clientState().mutex);
        auto& info = clientState().subscriptions;
        if (!info)
            info.emplace();
        replaceSlot(info->subscriptions, context);
        replaceSlot(info->subscriptionsInUse, context);
    }
    reportSubscriptions();
}

// Replaces both lists as given, without merging entries that share a slot.
void setSubscriptionInfo(const PVTelephonySubscriptionInfo& info) {
    {
        std::lock_guard lock(clientState().mutex);
        clientState().subscriptions = info;
    }
    reportSubscriptions();
}

// Reports the kept context of the slot, or one holding just the slot number when none is known.
// The choice itself is not stored, and the kept userDataPreferred flags stay as they are.
void setPreferredDataSim(uint32_t slot) {
    PVTelephonySubscriptionContext context;
    context.slotID = slot;
    {
        std::lock_guard lock(clientState().mutex);
        if (auto& info = clientState().subscriptions)
            for (auto& known : info->subscriptions)
                if (known.slotID == slot)
                    context = known;
    }
    report([=](const PVTelephonyClient::Delegate& d) {
        if (d.preferredDataSimChanged)
            d.preferredDataSimChanged(context);
    });
}

// The report has no value in it; a client reads it with getDualSimCapability.
void setDualSimCapability(int32_t capability) {
    {
        std::lock_guard lock(clientState().mutex);
        clientState().dualSimCapability = capability;
    }
    report([](const PVTelephonyClient::Delegate& d) {
        if (d.dualSimCapabilityDidChange)
            d.dualSimCapabilityDidChange();
    });
}

// Returns the values to unset, so the registration fallbacks apply again. Clients stay registered,
// and no report tells them of the reset.
void resetClient() {
    std::lock_guard lock(clientState().mutex);
    ClientState& s = clientState();
    s.emergency.reset();
    s.equipment.reset();
    s.codes.clear();
    s.dataStatus.clear();
    s.bundles.clear();
    s.displayStatus.clear();
    s.inHomeCountry.clear();
    s.subscriptions.reset();
    s.dualSimCapability.reset();
}

} // namespace pvsim::Telephony

using namespace pvsim::Telephony;

// The delegate starts with empty functions rather than as null, so deliver works before
// setDelegate is called. The report lambdas test a function before calling it.
PVTelephonyClient::PVTelephonyClient(PVDispatchQueueRef queue)
    : fQueue(std::move(queue)), fDelegate(std::make_shared<Delegate>()),
      fValid(std::make_shared<bool>(true)) {}

// Queued blocks hold the shared flag and not the client, so clearing it here also stops those that
// run after the client is gone.
PVTelephonyClient::~PVTelephonyClient() {
    invalidate();
}

std::shared_ptr<PVTelephonyClient> PVTelephonyClient::create(PVDispatchQueueRef queue) {
    if (!queue)
        return nullptr;
    // The constructor is private, which rules out make_shared.
    std::shared_ptr<PVTelephonyClient> client(new PVTelephonyClient(std::move(queue)));
    std::lock_guard lock(clientState().mutex);
    auto& clients = clientState().clients;
    // Pruning here keeps the list from growing as clients come and go.
    clients.erase(std::remove_if(clients.begin(), clients.end(), [](auto& w) { return w.expired(); }),
                  clients.end());
    clients.push_back(client);
    return client;
}

void PVTelephonyClient::setDelegate(Delegate delegate) {
    // Deliveries already queued keep the delegate they were queued with.
    fDelegate = std::make_shared<Delegate>(std::move(delegate));
}

// Final for this client, as nothing sets the flag back to true, and harmless to repeat. A callback
// that has already started is not interrupted.
void PVTelephonyClient::invalidate() {
    *fValid = false;
}

// The flag is tested twice: now, to avoid pointless queueing, and again when the block runs, to
// catch an invalidation in between. The block captures the flag and delegate rather than this, so
// it does not need the client to exist.
void PVTelephonyClient::deliver(std::function<void(const Delegate&)> call) {
    if (!*fValid)
        return;
    auto valid = fValid;
    auto delegate = fDelegate;
    fQueue->async([valid, delegate, call] {
        if (*valid)
            call(*delegate);
    });
}

// The completion is dropped without a call if the client is invalidated first, so a caller must
// not wait for it unconditionally.
void PVTelephonyClient::answer(std::function<void()> block) {
    auto valid = fValid;
    fQueue->async([valid, block] {
        if (*valid)
            block();
    });
}

void PVTelephonyClient::copyEmergencyMode(
    std::function<void(uint32_t, std::optional<PVTelephonyEmergencyMode>, PVTelephonyError)> done) {
    std::optional<std::pair<uint32_t, PVTelephonyEmergencyMode>> mode;
    {
        std::lock_guard lock(clientState().mutex);
        mode = clientState().emergency;
    }
    // Answers with the copy taken when the question was asked; a change made before the block runs
    // is not in it. Without a mode the slot is given as 0.
    answer([mode, done] {
        if (mode)
            done(mode->first, mode->second, {});
        else
            done(0, std::nullopt, kNoValue);
    });
}

void PVTelephonyClient::copyMobileEquipmentInfo(
    std::function<void(std::optional<std::vector<PVTelephonyMobileEquipment>>, PVTelephonyError)> done) {
    std::optional<std::vector<PVTelephonyMobileEquipment>> list;
    {
        std::lock_guard lock(clientState().mutex);
        list = clientState().equipment;
    }
    // Unset equipment becomes a single entry for slot 1 with the registration's identities, so
    // this query does not answer kNoValue.
    if (!list) {
        Registration r = registration();
        list = std::vector<PVTelephonyMobileEquipment>{{1, r.imsi, r.imei}};
    }
    answer([list, done] { done(list, {}); });
}

namespace {
// Codes set for the slot come first. Failing those, slot 1 uses the registration's, and any other
// slot has none.
std::optional<Codes> subscriberCodes(uint32_t slot) {
    {
        std::lock_guard lock(clientState().mutex);
        auto it = clientState().codes.find(slot);
        if (it != clientState().codes.end())
            return it->second;
    }
    if (slot != 1)
        return std::nullopt;
    Registration r = registration();
    return Codes{r.mcc, r.mnc};
}
} // namespace

// Both code queries come here; country picks the MCC when true and the MNC when false.
void PVTelephonyClient::answerSubscriberCode(
    uint32_t slot, bool country, std::function<void(std::optional<std::string>, PVTelephonyError)> done) {
    auto codes = subscriberCodes(slot);
    answer([codes, country, done] {
        if (codes)
            done(country ? codes->mcc : codes->mnc, {});
        else
            done(std::nullopt, kNoValue);
    });
}

void PVTelephonyClient::copyMobileSubscriberCountryCode(
    uint32_t slot, std::function<void(std::optional<std::string>, PVTelephonyError)> done) {
    answerSubscriberCode(slot, true, std::move(done));
}

void PVTelephonyClient::copyMobileSubscriberNetworkCode(
    uint32_t slot, std::function<void(std::optional<std::string>, PVTelephonyError)> done) {
    answerSubscriberCode(slot, false, std::move(done));
}

void PVTelephonyClient::getDataStatus(
    uint32_t slot, std::function<void(std::optional<PVTelephonyDataStatus>, PVTelephonyError)> done) {
    std::optional<PVTelephonyDataStatus> status;
    {
        std::lock_guard lock(clientState().mutex);
        auto it = clientState().dataStatus.find(slot);
        if (it != clientState().dataStatus.end())
            status = it->second;
    }
    answer([status, done] {
        if (status)
            done(status, {});
        else
            done(std::nullopt, kNoValue);
    });
}

// There are three outcomes. A type other than 1 or 2, such as 3, gives null with kNoValue; a valid
// type without the key gives null and no error; otherwise the kept dictionary is answered.
void PVTelephonyClient::copyCarrierBundleValue(uint32_t slot, const std::string& key, int32_t bundleType,
                                               std::function<void(PVDictionaryRef, PVTelephonyError)> done) {
    PVDictionaryRef value;
    PVTelephonyError error;
    if (bundleType != 1 && bundleType != 2) {
        error = kNoValue;
    } else {
        std::lock_guard lock(clientState().mutex);
        auto it = clientState().bundles.find({slot, bundleType, key});
        if (it != clientState().bundles.end())
            value = it->second;
    }
    answer([value, error, done] { done(value, error); });
}

namespace {
// The map must be one of clientState()'s own, since that is the mutex taken here. Callers pass it
// by reference without the lock, which is fine because it is only read once the lock is held.
// Returns a copy.
template <class Value> std::optional<Value> keptFor(const std::map<uint32_t, Value>& kept, uint32_t slot) {
    std::lock_guard lock(clientState().mutex);
    auto it = kept.find(slot);
    if (it == kept.end())
        return std::nullopt;
    return it->second;
}
} // namespace

// Defined here and not in the header, which works because the member is private and its uses are
// in this file.
template <class Value>
void PVTelephonyClient::answerKept(std::optional<Value> value,
                                   std::function<void(std::optional<Value>, PVTelephonyError)> done) {
    answer([value, done] {
        if (value)
            done(value, {});
        else
            done(std::nullopt, kNoValue);
    });
}

void PVTelephonyClient::copyRegistrationDisplayStatus(
    uint32_t slot,
    std::function<void(std::optional<PVTelephonyRegistrationDisplayStatus>, PVTelephonyError)> done) {
    answerKept(keptFor(clientState().displayStatus, slot), std::move(done));
}

void PVTelephonyClient::copyIsInHomeCountry(uint32_t slot,
                                            std::function<void(std::optional<bool>, PVTelephonyError)> done) {
    answerKept(keptFor(clientState().inHomeCountry, slot), std::move(done));
}

void PVTelephonyClient::getSubscriptionInfo(
    std::function<void(std::optional<PVTelephonySubscriptionInfo>, PVTelephonyError)> done) {
    std::optional<PVTelephonySubscriptionInfo> info;
    {
        std::lock_guard lock(clientState().mutex);
        info = clientState().subscriptions;
    }
    answerKept(std::move(info), std::move(done));
}

// Runs on the caller's thread and ignores the validity flag, unlike the other queries. A result of
// 0 may be a stored capability or a missing one; only error tells them apart.
int32_t PVTelephonyClient::getDualSimCapability(PVTelephonyError& error) {
    std::lock_guard lock(clientState().mutex);
    error = clientState().dualSimCapability ? PVTelephonyError{} : kNoValue;
    return clientState().dualSimCapability.value_or(0);
}
