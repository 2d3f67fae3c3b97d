#pragma once
// The telephony client: follows the telephony framework's subscription interface (its cell monitor, per
// SIM slot) on the telephony service's silo and publishes what it hears through the service as
// "kCellInfoNotification" (and the outcome of a cell-monitor refresh as
// "kCellMonitorRefreshResultNotification"). Slot 2 is followed only on a device with the paired-cellular
// capability. It is up from construction and down between the server connection's invalidation and the
// daemon's readiness. Beside the cell monitor it
// follows the framework client (PVTelephonyClient.h): emergency mode, SIM status with the SIM's identities
// and the subscriber's codes, the carrier and operator bundles, data status, SUPL push messages and sent
// SMS become "kEmergencyModeChangeNotification", "kSimStatusChangeNotification",
// "kSubscriberMccAndMncNotification", "kBundleChangeNotification", "kDataStatusNotification",
// "kSuplInitPayloadNotification" and "kSmsSentNotification"; the registration display status, the
// in-home-country state, the subscriptions, the preferred data SIM and the dual-SIM capability become
// "kRegistrationDisplayStatusNotification", "kInHomeCountryNotification",
// "kSubscriptionChangeNotification", "kPrefDataSimChangedNotification" and
// "kTwinnedCapabilityNotification" (dictionaries in QJTelvoxUtils.h).
#include "Platform/Core/PVType.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class PVTelephonyCellMonitor;
class PVTelephonyClient;
struct PVTelephonyDataStatus;
struct PVTelephonyEmergencyMode;
struct PVTelephonyMobileEquipment;
struct PVTelephonyRegistrationDisplayStatus;
struct PVTelephonySubscriptionContext;
struct PVTelephonySubscriptionInfo;

class QJTelvoxClient {
public:
    using Publish = std::function<void(const char* name, PVDictionaryRef info)>;

    explicit QJTelvoxClient(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJTelvoxClient();

    void setPublish(Publish publish) { fPublish = std::move(publish); }
    void onRegisterForNotification(const std::string& name);
    void onUnRegisterForNotification(const std::string& name);
    // Publishes the current value of a notification it answers (cell info: each followed slot).
    void queryForNotification(const std::string& name);
    void triggerCellMonitorRefresh();
    void onYVConnectionInvalidatedNotification();
    void onYVDaemonReadyNotification();

    void queryCellInfo(uint32_t slot);
    // Runs the query of every registered name.
    void queryYV();
    // Stops following the framework (the service ended).
    void invalidate();

private:
    void createYVClient();
    void destroyYVClient();
    void fillQueryTable();
    void publish(const char* name, const PVDictionaryRef& info);
    // A report for slot 2 counts only with the paired-cellular capability.
    bool slotRuleAllows(uint32_t slot, const char* what) const;

    void onEmergencyModeChanged(uint32_t slot, const PVTelephonyEmergencyMode& mode);
    void onSimStatusChange(uint32_t slot, const std::string& status);
    void onBundleChanged(uint32_t slot, int32_t bundleType);
    void onDataStatusChanged(uint32_t slot, const PVTelephonyDataStatus& status);
    void onSuplSMSReceived(uint32_t slot, const PVDataRef& body);
    void onSmsSent(uint32_t slot, bool success, uint32_t messageID, int32_t sendError, int32_t modemError);

    void queryEmergencyModeChanged();
    void querySimStatusChanged();
    void onSetIDReturn(const std::vector<PVTelephonyMobileEquipment>& list);
    void querySubscriberMccAndMnc();
    void querySubscriberMccAndMnc(uint32_t slot);
    void queryBundleInfo();
    void queryBundleInfo(uint32_t slot, int32_t bundleType);
    void queryDataStatusInfo();
    void onRegistrationDisplayStatusChanged(uint32_t slot,
                                            const PVTelephonyRegistrationDisplayStatus& status);
    void onSubscriptionInfoChanged();
    void onPrefDataSimChanged(const PVTelephonySubscriptionContext& context);
    void twinnedCapabilityChanged();
    void queryRegistrationDisplayStatusInfo();
    void queryInHomeCountryInfo();
    void sendInHomeCountryNotifToClients(uint32_t slot, bool inHomeCountry);
    void querySubscriptionInfo();
    void processSubscriptionInfo(const PVTelephonySubscriptionInfo& info);
    void queryTwinnedCapability();
    void sendTwinnedCapabilityNotifToClients(int32_t capability);
    // Slot 1 and, with the paired-cellular capability, slot 2.
    std::vector<uint32_t> querySlots() const;
    void onCellInfoChanged(uint32_t slot, const PVArrayRef& cells);
    bool followsSlot(uint32_t slot) const;

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    Publish fPublish;
    std::shared_ptr<PVTelephonyCellMonitor> fMonitor;
    std::shared_ptr<PVTelephonyClient> fYVClient;
    std::map<std::string, std::function<void()>> fQueries;
    std::set<std::string> fRegistered;
    bool fTwinned = false;
    bool fNoEmergencyModeLogged = false; // the first "no such value" answer to the emergency-mode query
};
