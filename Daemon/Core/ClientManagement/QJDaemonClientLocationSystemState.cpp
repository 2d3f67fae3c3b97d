// The session's snapshot of the location system for its subscriptions: ten questions to six services,
// asked in parallel, assembled into one record. The proxies are made on first use and kept for the
// session's life; a service the platform lacks is not asked, and its field keeps its start value.
//
// Unlike the older rule, the snapshot does not wait forever: after kQJLocationSystemStateTimeout seconds it
// answers with what it has and logs which services were silent.
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"

#include "Daemon/Core/ClientManagement/QJDaemonClientAdapter.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManagerProtocol.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Positioning/Accessory/QJAccessoryLocationProviderProtocol.h"
#include "Daemon/Shared/Bluetooth/QJBluetoothServiceProtocol.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusProtocol.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceProtocol.h"
#include "Daemon/Shared/WifiService/QJWifiServiceProtocol.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <mutex>
#include <set>

struct QJDaemonClient::LocationSystemStateProxies {
    std::shared_ptr<QJTelephonyServiceProtocol> telephony;
    std::shared_ptr<QJWifiServiceProtocol> wifi;
    std::shared_ptr<QJDataProtectionManagerProtocol> dataProtection;
    std::shared_ptr<QJDaemonStatusProtocol> daemonStatus;
    std::shared_ptr<QJAccessoryLocationProviderProtocol> accessory;
    std::shared_ptr<QJBluetoothServiceProtocol> bluetooth;
};

namespace {

// One snapshot: the record, the questions still open, and the completion, run once on the session's silo
// when the last question is answered (or its reply dropped unrun) or when the time-out comes first.
class Snapshot : public std::enable_shared_from_this<Snapshot> {
public:
    using Reply = std::function<void(const QJDaemonStats_Type::LocationSystemState&)>;
    Snapshot(std::shared_ptr<QJSilo> silo, std::weak_ptr<QJDaemonClientAdapter> adapter, Reply reply)
        : fSilo(std::move(silo)), fAdapter(std::move(adapter)), fReply(std::move(reply)) {}

    QJDaemonStats_Type::LocationSystemState state; // touched on the session's silo only

    // Held by one reply block: its question counts as answered when the block goes, called or not.
    class Question {
    public:
        Question(std::shared_ptr<Snapshot> snapshot, const char* name)
            : fSnapshot(std::move(snapshot)), fName(name) {
            fSnapshot->open(fName);
        }
        ~Question() { fSnapshot->close(fName); }
        Snapshot& snapshot() { return *fSnapshot; }

    private:
        std::shared_ptr<Snapshot> fSnapshot;
        const char* fName;
    };
    std::shared_ptr<Question> ask(const char* name) {
        return std::make_shared<Question>(shared_from_this(), name);
    }

    // After every question went out: completes next on the session's silo when none did (never within
    // the call: a caller may still be setting up what its reply completes), else arms the time-out.
    void armed(double timeout) {
        bool none;
        {
            std::lock_guard<std::mutex> lock(fMutex);
            fArmed = true;
            none = fOpen.empty();
        }
        if (none) {
            fSilo->async([self = shared_from_this()] { self->complete(false); });
            return;
        }
        std::weak_ptr<Snapshot> weak = shared_from_this();
        fSilo->afterInterval(timeout, [weak] {
            if (auto self = weak.lock())
                self->complete(true);
        });
    }

private:
    void open(const char* name) {
        std::lock_guard<std::mutex> lock(fMutex);
        fOpen.insert(name);
    }
    void close(const char* name) {
        bool last;
        {
            std::lock_guard<std::mutex> lock(fMutex);
            fOpen.erase(name);
            last = fArmed && fOpen.empty();
        }
        // A dropped reply block may go on another silo: the completion always runs on the session's.
        if (last)
            fSilo->async([self = shared_from_this()] { self->complete(false); });
    }
    void complete(bool timedOut) {
        std::set<std::string> silent;
        {
            std::lock_guard<std::mutex> lock(fMutex);
            if (fDone)
                return;
            fDone = true;
            if (timedOut)
                silent = fOpen;
        }
        for (const std::string& name : silent)
            QJ_COMMON_LOG(QJCommonLogGenericHandle(), kPVLogTypeError, 2,
                          "location system state, no answer from %{public}s within %.0f s", name.c_str(),
                          kQJLocationSystemStateTimeout);
        QJ_COMMON_LOG(QJCommonLogGenericHandle(), kPVLogTypeDebug, 2,
                      "location system state, cell available, %d, wifi available, %d, passcode locked, %d, "
                      "airplane mode enabled, %d, accessory connected, %d, reachability, %d, powered, %d, "
                      "gpsCoexWifi, %d, gpsCoexBt, %d",
                      state.cellAvailable, state.wifiAvailable, state.passcodeLocked,
                      state.airplaneModeEnabled, state.accessoryConnected, state.reachability, state.powered,
                      state.gpsCoexWifi, state.gpsCoexBt);
        auto adapter = fAdapter.lock();
        if (adapter && adapter->valid() && fReply)
            fReply(state);
        fReply = nullptr;
    }

    std::shared_ptr<QJSilo> fSilo;
    std::weak_ptr<QJDaemonClientAdapter> fAdapter;
    Reply fReply;
    std::mutex fMutex;
    std::set<std::string> fOpen;
    bool fArmed = false;
    bool fDone = false;
};

template <class P>
const std::shared_ptr<P>& proxyFor(std::shared_ptr<P>& field, const char* name,
                                   const std::shared_ptr<QJIntersiloUniverse>& universe,
                                   const std::shared_ptr<QJDaemonClientAdapter>& adapter) {
    if (!field && universe) {
        field = universe->vendor()->template proxyForService<P>(name);
        if (field && adapter)
            field->registerDelegate(adapter, universe->silo());
    }
    return field;
}

} // namespace

void QJDaemonClient::fetchLocationSystemStateWithReply(
    std::function<void(const QJDaemonStats_Type::LocationSystemState&)> reply) {
    if (!fStateProxies)
        fStateProxies = std::make_shared<LocationSystemStateProxies>();
    LocationSystemStateProxies& p = *fStateProxies;
    auto snapshot = std::make_shared<Snapshot>(fSilo, fAdapter, std::move(reply));

    if (auto& telephony = proxyFor(p.telephony, "QJTelephonyService", fUniverse, fAdapter)) {
        auto q = snapshot->ask("QJTelephonyService (cell available)");
        telephony->fetchIsCellAvailableWithReply([q](bool v) { q->snapshot().state.cellAvailable = v; });
    }
    auto& wifi = proxyFor(p.wifi, "QJWifiService", fUniverse, fAdapter);
    if (wifi) {
        auto q = snapshot->ask("QJWifiService (Wi-Fi available)");
        wifi->fetchIsWifiAvailableWithReply([q](bool v) { q->snapshot().state.wifiAvailable = v; });
    }
    if (auto& protection = proxyFor(p.dataProtection, "QJDataProtectionManager", fUniverse, fAdapter)) {
        auto q = snapshot->ask("QJDataProtectionManager (data availability)");
        protection->fetchDataAvailabilityWithReply(
            [q](int32_t available) { q->snapshot().state.passcodeLocked = available == 0; });
    }
    // The questions go out in the record's order; the daemon status service's first one comes before
    // the accessory's and the rest after it.
    auto& status = proxyFor(p.daemonStatus, "QJDaemonStatus", fUniverse, fAdapter);
    if (status) {
        auto airplane = snapshot->ask("QJDaemonStatus (airplane mode)");
        status->fetchIsAirplaneModeEnabledWithReply(
            [airplane](bool v) { airplane->snapshot().state.airplaneModeEnabled = v; });
    }
    // Only where the platform has the accessory provider; its answer is false without an accessory transport.
    if (auto& accessory = proxyFor(p.accessory, "QJAccessoryLocationProvider", fUniverse, fAdapter)) {
        auto q = snapshot->ask("QJAccessoryLocationProvider (accessory connected)");
        accessory->fetchIsAccessoryConnectedWithReply(
            [q](bool v) { q->snapshot().state.accessoryConnected = v; });
    }
    if (status) {
        auto reachability = snapshot->ask("QJDaemonStatus (reachability)");
        status->fetchReachabilityWithReply(
            [reachability](int32_t v) { reachability->snapshot().state.reachability = v; });
        auto battery = snapshot->ask("QJDaemonStatus (battery connected)");
        status->fetchIsBatteryConnectedWithReply(
            [battery](bool v) { battery->snapshot().state.powered = v; });
        auto modem = snapshot->ask("QJDaemonStatus (wireless modem clients)");
        status->fetchWirelessModemClientCountWithReply([modem](int32_t count) {
            if (count >= 1)
                modem->snapshot().state.gpsCoexWifi += 1;
        });
    }
    if (wifi) {
        auto q = snapshot->ask("QJWifiService (associated)");
        wifi->fetchIsAssociatedWithReply([q](bool associated) {
            if (associated)
                q->snapshot().state.gpsCoexWifi += 1;
        });
    }
    if (auto& bluetooth = proxyFor(p.bluetooth, "QJBluetoothService", fUniverse, fAdapter)) {
        auto q = snapshot->ask("QJBluetoothService (connected devices)");
        bluetooth->fetchHasConnectedDevicesWithReply([q](bool connected) {
            if (connected)
                q->snapshot().state.gpsCoexBt += 1;
        });
    }
    snapshot->armed(kQJLocationSystemStateTimeout);
}
