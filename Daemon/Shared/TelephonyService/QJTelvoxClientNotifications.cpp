// The telephony client's framework client: its change reports and queries, each published through the
// telephony service under its notification name. Everything runs on the service's silo (the framework
// client is made on the silo's queue).
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Shared/TelephonyService/QJTelvoxClient.h"

#include "Daemon/Shared/TelephonyService/QJTelephonyServiceLog.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Daemon/Shared/TelephonyService/QJTelvoxUtils.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Telephony/PVTelephony.h"
#include "Platform/Telephony/PVTelephonyClient.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <utility>

namespace {

// The bundle keys the location services read.
constexpr const char* kBundleKeys[] = {"Location", "LocationSecondaryOverlay", "SUPL"};

// Turns the framework's status into the record that both the validity check and the dictionary
// builder take. The slot is passed in by the caller, not read from the status. Both the change
// report and the query's answer get here through onDataStatusChanged, so a field added here
// reaches the two alike.
QJTelvoxUtils::DataStatus dataStatusRecord(uint32_t slot, const PVTelephonyDataStatus& s) {
    QJTelvoxUtils::DataStatus r;
    r.slot = slot;
    r.attached = s.attached;
    r.indicator = s.indicator;
    r.indicatorOverride = s.indicatorOverride;
    r.roamAllowed = s.roamAllowed;
    r.radioTechnology = static_cast<uint32_t>(s.radioTechnology);
    r.dataPlanSignalingReductionOverride = s.dataPlanSignalingReductionOverride;
    r.cellularDataPossible = s.cellularDataPossible;
    r.activeContexts = s.activeContexts;
    r.totalActiveContexts = s.totalActiveContexts;
    r.inHomeCountry = s.inHomeCountry;
    return r;
}

// Used for the preferred data SIM and for each entry of the subscription list, so the two
// notifications describe a subscription with the same fields. Here the slot comes from the context
// itself.
QJTelvoxUtils::SubscriptionContext subscriptionRecord(const PVTelephonySubscriptionContext& c) {
    QJTelvoxUtils::SubscriptionContext r;
    r.slot = c.slotID;
    r.label = c.label;
    r.phoneNumber = c.phoneNumber;
    r.userDataPreferred = c.userDataPreferred;
    r.userDefaultVoice = c.userDefaultVoice;
    r.simPresent = c.simPresent;
    return r;
}

} // namespace

// Sets which names can be asked for. onRegisterForNotification and queryForNotification look a
// name up here, and a name that is not in the table is neither queried nor kept in fRegistered;
// SUPL messages, sent SMS and the preferred data SIM are such names, published only when a report
// comes. The constructor fills the table before it makes the client. The entries hold a bare this,
// so they belong to this one object.
void QJTelvoxClient::fillQueryTable() {
    fQueries = {
        {QJTelephonyService_Type::kCellInfoNotification,
         [this] {
             QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDefault, 2, "#yvqj,#ci,query cell info for ins 1");
             queryCellInfo(1);
             // Without the capability only slot 1 is read; onCellInfoChanged would turn slot 2
             // down anyway, with an error in the log.
             if (fTwinned) {
                 QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDefault, 2, "#yvqj,#ci,query cell info ins 2");
                 queryCellInfo(2);
             }
         }},
        {"kEmergencyModeChangeNotification", [this] { queryEmergencyModeChanged(); }},
        {"kSimStatusChangeNotification", [this] { querySimStatusChanged(); }},
        {"kBundleChangeNotification", [this] { queryBundleInfo(); }},
        {"kDataStatusNotification", [this] { queryDataStatusInfo(); }},
        {"kSubscriberMccAndMncNotification", [this] { querySubscriberMccAndMnc(); }},
        {"kInHomeCountryNotification", [this] { queryInHomeCountryInfo(); }},
        {"kRegistrationDisplayStatusNotification", [this] { queryRegistrationDisplayStatusInfo(); }},
        {"kSubscriptionChangeNotification", [this] { querySubscriptionInfo(); }},
        {"kTwinnedCapabilityNotification", [this] { queryTwinnedCapability(); }},
    };
}

// Builds the cell monitor and the framework client anew. The old pair is taken down first, so a
// daemon-ready notification that arrives while the client is still up replaces it and does not
// leave two sets of reports running. fRegistered is not touched, which lets queryYV ask again for
// the same names afterwards.
void QJTelvoxClient::createYVClient() {
    destroyYVClient();
    // Both framework objects are made on the silo's queue, and only a dispatch silo is asked for
    // one here, hence the cast. When it fails, fMonitor and fYVClient are both null, as they were
    // just destroyed, and the queries end at their null check.
    auto silo = std::dynamic_pointer_cast<QJDispatchSilo>(fUniverse->silo());
    if (!silo) {
        QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeError, 0,
                      "#yvqj,#yverror,no dispatch silo for the telephony client");
        return;
    }
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2, "#yvqj,createYVClient,isTwinned,%d", fTwinned ? 1 : 0);
    // The cell monitor is the framework client's cell report, so it comes and goes with the client.
    fMonitor = PVTelephonyCellMonitor::create(
        silo->queue(), [this](uint32_t slot, PVArrayRef cells) { onCellInfoChanged(slot, cells); });
    fYVClient = PVTelephonyClient::create(silo->queue());
    // The monitor has already been made at this point and is kept, so fMonitor can be set while
    // fYVClient is null. That is why destroyYVClient tests the two pointers separately.
    if (!fYVClient) {
        QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeFault, 0, "#yvqj fYVClient allocation failed");
        return;
    }
    // The delegate is filled completely before it is moved into the client. Its functions hold a
    // bare this, so they must not run once this object is gone; the destructor invalidates the
    // client through destroyYVClient.
    PVTelephonyClient::Delegate delegate;
    delegate.emergencyModeChanged = [this](uint32_t slot, PVTelephonyEmergencyMode mode) {
        onEmergencyModeChanged(slot, mode);
    };
    delegate.simStatusDidChange = [this](uint32_t slot, const std::string& status) {
        onSimStatusChange(slot, status);
    };
    // The two bundle reports share one handler and differ in the type number, 1 for the carrier's
    // and 2 for the operator's. queryBundleInfo passes the same number on to the framework and
    // into the published dictionary, so it has to stay the same in all these places.
    delegate.carrierBundleChange = [this](uint32_t slot) { onBundleChanged(slot, 1); };
    delegate.operatorBundleChange = [this](uint32_t slot) { onBundleChanged(slot, 2); };
    delegate.dataStatus = [this](uint32_t slot, PVTelephonyDataStatus status) {
        onDataStatusChanged(slot, status);
    };
    delegate.suplInit = [this](uint32_t slot, PVDataRef body) { onSuplSMSReceived(slot, body); };
    delegate.smsSent = [this](uint32_t slot, bool success, uint32_t id, int32_t sendError,
                              int32_t modemError) { onSmsSent(slot, success, id, sendError, modemError); };
    delegate.displayStatusChanged = [this](uint32_t slot, PVTelephonyRegistrationDisplayStatus status) {
        onRegistrationDisplayStatusChanged(slot, status);
    };
    // This report and the dual-SIM one carry no value; their handlers ask the framework for the
    // current state.
    delegate.subscriptionInfoDidChange = [this] { onSubscriptionInfoChanged(); };
    delegate.preferredDataSimChanged = [this](PVTelephonySubscriptionContext context) {
        onPrefDataSimChanged(context);
    };
    delegate.dualSimCapabilityDidChange = [this] { twinnedCapabilityChanged(); };
    fYVClient->setDelegate(std::move(delegate));
}

// Can be called any number of times: with both pointers null it returns before it logs, as when
// the destructor runs after invalidate(). Each object is invalidated before its pointer is
// dropped, because the pointers are shared and a reset alone does not end an object that someone
// else still holds.
void QJTelvoxClient::destroyYVClient() {
    if (!fYVClient && !fMonitor)
        return;
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2, "#yvqj destroyYVClient");
    if (fYVClient)
        fYVClient->invalidate();
    fYVClient.reset();
    if (fMonitor)
        fMonitor->invalidate();
    fMonitor.reset();
}

// Drops the notification when no publisher is set, as before setPublish and after invalidate(), or
// when the dictionary is null. Callers can therefore pass a builder's result straight in without
// testing it.
void QJTelvoxClient::publish(const char* name, const PVDictionaryRef& info) {
    if (fPublish && info)
        fPublish(name, info);
}

// Refuses one case only: slot 2 on a device without the paired-cellular capability. It is not a
// range check, since slot 0 or 3 passes; followsSlot, used for cell info, is stricter and takes
// nothing but 1 and 2. The text in what goes to the log to tell which report was refused.
bool QJTelvoxClient::slotRuleAllows(uint32_t slot, const char* what) const {
    if (fTwinned || slot != 2)
        return true;
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeError, 0, "#Warning,#yvqj,#yverror,%{public}s", what);
    return false;
}

// Serves both the framework's report and the answer to queryEmergencyModeChanged, so both pass the
// same validity check and are published in the same form.
void QJTelvoxClient::onEmergencyModeChanged(uint32_t slot, const PVTelephonyEmergencyMode& mode) {
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2,
                  "#yvqj,#emg,onEmergencyModeChanged context %{private}u, mode %d", slot, int(mode.type));
    if (!QJTelvoxUtils::isValidParamsEmergencyMode(slot, mode.enabled, mode.type)) {
        QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2,
                      "#Warning,#yvqj,#yverror,isValidParamsEmergencyMode failed");
        return;
    }
    publish("kEmergencyModeChangeNotification",
            QJTelvoxUtils::createEmergencyModeDictionary(slot, mode.enabled, mode.type));
}

// The status text is logged and not published. The report acts as a trigger: the subscriber's
// codes are asked again for this slot, and the SIM identities for the whole device, as that query
// takes no slot. Both are asked whether or not their names are registered.
void QJTelvoxClient::onSimStatusChange(uint32_t slot, const std::string& status) {
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDefault, 2,
                  "#yvqj,#supl,onSimStatusChange context %{private}u, status %{private}s", slot,
                  status.c_str());
    if (!slotRuleAllows(slot, "onSimStatusChange,InvalidInstance"))
        return;
    querySubscriberMccAndMnc(slot);
    querySimStatusChanged();
}

// The report says only that a bundle changed, not what is in it. The values are asked for here,
// one request for each bundle key, so a single change can lead to three notifications.
void QJTelvoxClient::onBundleChanged(uint32_t slot, int32_t bundleType) {
    const bool carrier = bundleType == 1;
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2, "#yvqj,#cb,%{public}s,context,%{private}u",
                  carrier ? "onCarrierBundleChangedNotifFromYV" : "onOperatorBundleChangedNotifFromYV", slot);
    if (!slotRuleAllows(slot, carrier ? "onCarrierBundleChangedNotifFromYV,InvalidSlot"
                                      : "onOperatorBundleChangedNotifFromYV,InvalidSlot"))
        return;
    queryBundleInfo(slot, bundleType);
}

void QJTelvoxClient::onDataStatusChanged(uint32_t slot, const PVTelephonyDataStatus& status) {
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2, "#yvqj,onDataStatusChanged,context,%{private}u", slot);
    // The record is made before any check because isValidParamsDataStatus looks at the record and
    // not at the framework's type. The slot rule comes second, so a malformed status is logged as
    // invalid even when its slot would be refused too.
    QJTelvoxUtils::DataStatus record = dataStatusRecord(slot, status);
    if (!QJTelvoxUtils::isValidParamsDataStatus(slot, record)) {
        QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2,
                      "#Warning,#yvqj,#yverror,isValidParamsDataStatus failed");
        return;
    }
    if (!slotRuleAllows(slot, "onDataStatusChanged,InvalidInstance"))
        return;
    publish("kDataStatusNotification", QJTelvoxUtils::createDataStatusDictionary(record));
}

// A push message comes only as a report; there is no query that could fetch it again later, so one
// that fails the check or finds no publisher is not delivered. The body may be null here: the log
// line then counts 0 bytes and isSuplInfoValid decides.
void QJTelvoxClient::onSuplSMSReceived(uint32_t slot, const PVDataRef& body) {
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDefault, 2,
                  "#yvqj,#supl,OnSuplSMSReceived context %{private}u, body %{private}lu", slot,
                  static_cast<unsigned long>(body ? body->length() : 0));
    if (!QJTelvoxUtils::isSuplInfoValid(slot, body)) {
        QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeError, 0, "#Warning,#yvqj,#yverror,isSuplInfoValid failed");
        return;
    }
    publish("kSuplInitPayloadNotification", QJTelvoxUtils::createSuplPayloadDictionary(slot, body));
}

// A failed send is published as well as a successful one, with the success flag and both error
// codes, so listeners must read the flag. Only an invalid slot stops the notification.
void QJTelvoxClient::onSmsSent(uint32_t slot, bool success, uint32_t messageID, int32_t sendError,
                               int32_t modemError) {
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2,
                  "{\"msg%{public}.0s\":\"#yvqj,onSmsSent\", \"ins\":%{public}d, \"success\":%{public}hhd, "
                  "\"messageID\":%{public}d, \"sendError\":%{public}d, \"modemError\":%{public}d}",
                  "", int(slot), static_cast<signed char>(success), int(messageID), sendError, modemError);
    if (!QJTelvoxUtils::isValidSubscriptionContext(slot)) {
        QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeError, 0, "#yvqj,#yverror,isValidSubscriptionContext failed");
        return;
    }
    publish("kSmsSentNotification",
            QJTelvoxUtils::createSmsSentDictionary(slot, success, messageID, sendError, modemError));
}

void QJTelvoxClient::queryEmergencyModeChanged() {
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2, "#yvqj queryEmergencyModeChanged");
    if (!fYVClient) {
        QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeError, 0, "#yvqj %{public}s fYVClient is null ",
                      "queryEmergencyModeChanged");
        return;
    }
    // The request names no slot; the answer brings its own, which is why the slot is checked
    // inside the answer and not before the call.
    fYVClient->copyEmergencyMode(
        [this](uint32_t slot, std::optional<PVTelephonyEmergencyMode> mode, PVTelephonyError error) {
            // Tested ahead of the general error branch, which would log this ordinary answer as an
            // error. The flag is false at first, so the first such answer is logged at info level
            // and later ones at debug level. destroyYVClient does not reset it, so a new
            // connection does not repeat the first message.
            if (error == kPVTelephonyErrorNoValue) {
                // No emergency mode reported yet: what every modem answers until one is entered, so it is
                // said once, below the error level; any other error stays one.
                if (!std::exchange(fNoEmergencyModeLogged, true))
                    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeInfo, 2, "#Warning,#yvqj,#yverror,#emg,%d",
                                  int(error.code));
                else
                    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2, "#Warning,#yvqj,#yverror,#emg,%d",
                                  int(error.code));
                return;
            }
            // An answer without an error can still lack a mode, so both are tested before the mode
            // is dereferenced below. The same double test stands in the other queries whose answer
            // is an optional value.
            if (error || !mode) {
                QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeError, 0, "#Warning,#yvqj,#yverror,#emg,%d",
                              int(error.code));
                return;
            }
            // Slot 2 is refused here at fault level, before onEmergencyModeChanged can publish it.
            if (!fTwinned && slot == 2) {
                QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeFault, 0,
                              "#yvqj,#emg,queryEmergencyModeChanged,InvalidInstance");
                return;
            }
            onEmergencyModeChanged(slot, *mode);
        });
}

// One request covers the whole device: the answer is a list with one entry for each piece of
// equipment, and onSetIDReturn publishes them one by one.
void QJTelvoxClient::querySimStatusChanged() {
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2, "#supl querySimStatusChanged");
    if (!fYVClient) {
        QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeError, 0, "#yvqj %{public}s fYVClient is null ",
                      "querySimStatusChanged");
        return;
    }
    fYVClient->copyMobileEquipmentInfo(
        [this](std::optional<std::vector<PVTelephonyMobileEquipment>> list, PVTelephonyError error) {
            if (error || !list) {
                QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeError, 0,
                              "#Warning,#yvqj,#yverror,#supl,#IMEI,%{private}d", int(error.code));
                return;
            }
            onSetIDReturn(*list);
        });
}

// Publishes one notification per entry, in the list's order, and nothing for an empty list. An
// entry with a slot outside 1 to 2 ends the walk: for slots 1, 3, 2 the first is published and the
// last is not reached.
void QJTelvoxClient::onSetIDReturn(const std::vector<PVTelephonyMobileEquipment>& list) {
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2, "#yvqj,#ci,onSetIDReturn info %{private}lu",
                  static_cast<unsigned long>(list.size()));
    for (const auto& entry : list) {
        // An entry of a slot this device does not serve is not a SIM of ours.
        if (entry.slotId < 1 || entry.slotId > 2) {
            QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeFault, 0, "#yvqj,#supl,invalid setID");
            return;
        }
        publish("kSimStatusChangeNotification",
                QJTelvoxUtils::createSetIDInfoDictionary(entry.slotId, entry.imsi, entry.imei));
    }
}

void QJTelvoxClient::querySubscriberMccAndMnc() {
    querySubscriberMccAndMnc(1);
    if (fTwinned)
        querySubscriberMccAndMnc(2);
}

// Needs two answers for one notification. The network code is asked for inside the country code's
// answer, and publishing waits for the second, so listeners never get one code without the other.
// An error at either step ends the chain with nothing published.
void QJTelvoxClient::querySubscriberMccAndMnc(uint32_t slot) {
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2, "#yvqj,querySubscriberMccAndMnc,context,%{private}u",
                  slot);
    if (!fYVClient)
        return; // nothing to ask: no answer, no error
    fYVClient->copyMobileSubscriberCountryCode(slot, [this, slot](std::optional<std::string> mcc,
                                                                  PVTelephonyError error) {
        // fYVClient is tested again because the connection may have been invalidated between the
        // request and this answer, and the next step calls through the pointer.
        if (error || !mcc || !fYVClient) {
            QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeError, 0,
                          "#Warning,#yvqj,#yverror,querySubscriberMccAndMnc,query for subscriber MCC failed");
            return;
        }
        // slot and mcc are captured by value: mcc is a parameter of the outer answer and is gone
        // when that returns, which may be before the network code comes.
        fYVClient->copyMobileSubscriberNetworkCode(slot, [this, slot, mcc](std::optional<std::string> mnc,
                                                                           PVTelephonyError error) {
            if (error || !mnc) {
                QJ_COMMON_LOG(
                    QJTelvoxLog(), kPVLogTypeError, 0,
                    "#Warning,#yvqj,#yverror,querySubscriberMccAndMnc,query for subscriber MNC failed");
                return;
            }
            // The codes are checked together with the slot, once both are known, as the check
            // takes all three.
            if (!QJTelvoxUtils::areSubscriberMccAndMncValid(slot, *mcc, *mnc)) {
                QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeError, 0,
                              "#Warning,#yvqj,#yverror,querySubscriberMccAndMnc,MCC and MNC invalid");
                return;
            }
            QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2,
                          "#yvqj,querySubscriberMccAndMnc,context,%{private}u,mcc,%{public}s,mnc,%{public}s",
                          slot, mcc->c_str(), mnc->c_str());
            publish("kSubscriberMccAndMncNotification",
                    QJTelvoxUtils::createSubscriberMccAndMncDictionary(slot, *mcc, *mnc));
        });
    });
}

// Asks for each type, slot and key. With three keys that is 2 x 1 x 3 = 6 requests on a device
// that follows one slot and 2 x 2 x 3 = 12 with the paired-cellular capability, each answered and
// published separately.
void QJTelvoxClient::queryBundleInfo() {
    for (int32_t type : {1, 2}) {
        queryBundleInfo(1, type);
        if (fTwinned)
            queryBundleInfo(2, type);
    }
}

void QJTelvoxClient::queryBundleInfo(uint32_t slot, int32_t bundleType) {
    if (!fYVClient) {
        QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeError, 0, "#yvqj %{public}s fYVClient is null ",
                      "queryBundleInfo");
        return;
    }
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDefault, 2,
                  "#yvqj,#cb,queryBundleInfo,bundletype,%ld,context,%{private}u", long(bundleType), slot);
    for (const char* key : kBundleKeys) {
        // The answer captures this string by value, so it keeps its own copy of the key whenever
        // it runs, and the notification can say which key it belongs to.
        std::string name = key;
        fYVClient->copyCarrierBundleValue(
            slot, name, bundleType,
            [this, slot, bundleType, name](PVDictionaryRef value, PVTelephonyError error) {
                // An error and a missing value are different outcomes. An error publishes nothing,
                // while a null value without an error goes on to the notification below.
                if (error) {
                    QJ_COMMON_LOG(
                        QJTelvoxLog(), kPVLogTypeDefault, 2,
                        "#Warning,#yvqj,#yverror,#cb,queryBundleInfoRsp,bundletype,%ld,ins,%{private}d,"
                        "error,%d",
                        long(bundleType), int(slot), int(error.code));
                    return;
                }
                if (!value)
                    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDefault, 2,
                                  "#yvqj,#cb,queryBundleInfoRsp,bundletype,%ld,ins,%{private}d,null",
                                  long(bundleType), int(slot));
                else
                    for (const std::string& key : value->keys()) {
                        std::string text;
                        // The text is for the log alone. A value that cannot be written as JSON
                        // shows as "?" and is still published in its original form.
                        if (!PVJSONWrite(value->valueForKey(key), text))
                            text = "?";
                        QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDefault, 2,
                                      "#yvqj,#cb,queryBundleInfoRsp,bundletype,%ld,ins,%{private}d,dict,"
                                      "%{private}s,Key,{private}%s,Value,%{private}s",
                                      long(bundleType), int(slot), name.c_str(), key.c_str(), text.c_str());
                    }
                QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2,
                              "#yvqj,#cb,sendBundleChangedNotifToClients,context,%{private}u", slot);
                // The last argument tells whether the key had a value, so a listener can learn
                // that a bundle has no such entry.
                publish("kBundleChangeNotification", QJTelvoxUtils::createBundleDictionary(
                                                         slot, bundleType, name, value, value != nullptr));
            });
    }
}

void QJTelvoxClient::queryDataStatusInfo() {
    if (!fYVClient) {
        QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeError, 0, "#yvqj %{public}s fYVClient is null ",
                      "queryDataStatusInfo");
        return;
    }
    for (uint32_t slot : {1u, 2u}) {
        // Leaving the loop is enough because slot 2 is the last one.
        if (slot == 2 && !fTwinned)
            break;
        QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2, "#yvqj,queryDataStatusInfo,context,%{private}u",
                      slot);
        // The answer does not name a slot, so the one asked for is captured by value; the loop has
        // moved on or ended if the answer comes later.
        fYVClient->getDataStatus(
            slot, [this, slot](std::optional<PVTelephonyDataStatus> status, PVTelephonyError error) {
                if (error || !status) {
                    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDefault, 2,
                                  "#yvqj,#Warning,#yverror,queryDataStatusInfo,%d", int(error.code));
                    return;
                }
                QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2,
                              "#yvqj,queryDataStatusInfo,DataStatus,%{private}u", status->indicator);
                // Handed to the report's handler, so a queried status passes the same validity
                // check and slot rule as one the framework sends by itself.
                onDataStatusChanged(slot, *status);
            });
    }
}

// Slot 1 is always in the list, so the loops over it run at least once.
std::vector<uint32_t> QJTelvoxClient::querySlots() const {
    if (fTwinned)
        return {1u, 2u};
    return {1u};
}

// Takes both the framework's reports and the answers to queryRegistrationDisplayStatusInfo. The
// validity check comes before the slot rule, and the record is built only when both have passed.
void QJTelvoxClient::onRegistrationDisplayStatusChanged(uint32_t slot,
                                                        const PVTelephonyRegistrationDisplayStatus& status) {
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2,
                  "#yvqj,onRegistrationDisplayStatusChanged,context,%{private}u,status,%{private}s", slot,
                  status.registrationDisplayStatus.c_str());
    if (!QJTelvoxUtils::isValidParamsDisplayStatus(slot, status.registrationDisplayStatus)) {
        QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2,
                      "#Warning,#yvqj,#yverror,isValidParamsDisplayStatus failed");
        return;
    }
    if (!slotRuleAllows(slot, "onRegistrationDisplayStatusChanged,InvalidInstance"))
        return;
    QJTelvoxUtils::RegDisplayStatus record;
    record.slot = slot;
    record.registrationStatus = status.registrationDisplayStatus;
    record.inHomeCountry = status.isInHomeCountry;
    record.forcedRegisteredHome = status.isRegistrationForcedHome;
    record.changedDueToSimRemoval = status.changedDueToSimRemoval;
    publish("kRegistrationDisplayStatusNotification",
            QJTelvoxUtils::createRegistrationDisplayStatusDictionary(record));
}

void QJTelvoxClient::onSubscriptionInfoChanged() {
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDefault, 2, "#yvqj,#sub,subscriptionInfoChanged");
    // Runs the query of each registered name, not just the subscription one, since a change of
    // subscription can alter the SIM, bundle and registration values too. If no name is
    // registered, nothing is asked or published.
    queryYV();
}

// Publishes the context that came with the report; no query is made. The dictionary has the same
// form as those of the subscription list, so only the notification name tells them apart.
void QJTelvoxClient::onPrefDataSimChanged(const PVTelephonySubscriptionContext& context) {
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2, "#yvqj,onPrefDSChanged context %{private}u",
                  context.slotID);
    if (!slotRuleAllows(context.slotID, "onPrefDataSimChanged,InvalidInstance"))
        return;
    publish("kPrefDataSimChangedNotification",
            QJTelvoxUtils::createSubscriptionContextDictionary(subscriptionRecord(context)));
}

void QJTelvoxClient::twinnedCapabilityChanged() {
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2, "#yvqj,TwinnedCapabilityChanged");
    queryTwinnedCapability();
}

void QJTelvoxClient::queryRegistrationDisplayStatusInfo() {
    if (!fYVClient) {
        QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeError, 0, "#yvqj %{public}s fYVClient is null ",
                      "queryRegistrationDisplayStatusInfo");
        return;
    }
    for (uint32_t slot : querySlots()) {
        QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2,
                      "#yvqj,queryRegistrationDisplayStatusInfo,context,%{private}u", slot);
        // Each slot is asked separately and the answers are independent: an error for slot 1 does
        // not keep slot 2 from being published.
        fYVClient->copyRegistrationDisplayStatus(
            slot,
            [this, slot](std::optional<PVTelephonyRegistrationDisplayStatus> status, PVTelephonyError error) {
                if (error || !status) {
                    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDefault, 2,
                                  "#Warning,#yvqj,#yverror,queryRegistrationDisplayStatusInfo,%d",
                                  int(error.code));
                    return;
                }
                QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2,
                              "#yvqj,queryRegistrationDisplayStatusInfo,DisplayStatus,%{private}s",
                              status->registrationDisplayStatus.c_str());
                onRegistrationDisplayStatusChanged(slot, *status);
            });
    }
}

void QJTelvoxClient::queryInHomeCountryInfo() {
    if (!fYVClient) {
        QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeError, 0, "#yvqj %{public}s fYVClient is null ",
                      "queryInHomeCountryInfo");
        return;
    }
    for (uint32_t slot : querySlots()) {
        QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2, "#yvqj,queryInHomeCountryInfo,context,%{private}u",
                      slot);
        fYVClient->copyIsInHomeCountry(
            slot, [this, slot](std::optional<bool> inHome, PVTelephonyError error) {
                // inHome holds a bool inside an optional, so !inHome means that there is no
                // answer; an answer of false passes this test and is published as not in the home
                // country.
                if (error || !inHome) {
                    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDefault, 2,
                                  "#Warning,#yvqj,#yverror,queryInHomeCountryInfo,isInHomeCountry,error,%d",
                                  int(error.code));
                    return;
                }
                QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2,
                              "#yvqj,queryInHomeCountryInfo,isInHomeCountry,%d", *inHome ? 1 : 0);
                sendInHomeCountryNotifToClients(slot, *inHome);
            });
    }
}

// Reached from the query's answer alone, as no delegate function reports this state by itself.
// Listeners get a new value when the name is registered or its query is run again, for instance by
// queryYV.
void QJTelvoxClient::sendInHomeCountryNotifToClients(uint32_t slot, bool inHomeCountry) {
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2,
                  "#yvqj,sendInHomeCountryNotifToClients,context,%{private}u,%d", slot,
                  inHomeCountry ? 1 : 0);
    if (!QJTelvoxUtils::isValidParamsInHomeCountryStatus(slot)) {
        QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2,
                      "#Warning,#yvqj,#yverror,isValidParamsInHomeCountryStatus failed");
        return;
    }
    if (!slotRuleAllows(slot, "sendInHomeCountryNotifToClients,InvalidInstance"))
        return;
    publish("kInHomeCountryNotification",
            QJTelvoxUtils::createInHomeCountryStatusDictionary(slot, inHomeCountry));
}

void QJTelvoxClient::querySubscriptionInfo() {
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDefault, 2, "#yvqj,#sub,querySubscriptionInfo");
    // Unlike the queries that log an error when the client is down, this one ends quietly. The
    // daemon's readiness brings queryYV, which asks again if the name is registered.
    if (!fYVClient)
        return; // nothing to ask: no answer, no error
    fYVClient->getSubscriptionInfo(
        [this](std::optional<PVTelephonySubscriptionInfo> info, PVTelephonyError error) {
            if (error || !info) {
                QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDefault, 2,
                              "#Warning,#yvqj,#sub,#yverror,querySubscriptionInfo,%d", int(error.code));
                return;
            }
            QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDefault, 2,
                          "#yvqj,#sub,querySubscriptionInfo,SubscriptionInfo,%{private}lu",
                          static_cast<unsigned long>(info->subscriptions.size()));
            processSubscriptionInfo(*info);
        });
}

// Publishes one notification per subscription, so a list of two gives two and an empty list gives
// none. A subscription with an invalid slot is skipped and the ones after it are still published.
void QJTelvoxClient::processSubscriptionInfo(const PVTelephonySubscriptionInfo& info) {
    for (const auto& context : info.subscriptions) {
        QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2, "#yvqj,#sub,subscriptions,ins,%{private}d",
                      int(context.slotID));
        if (!QJTelvoxUtils::isValidSubscriptionContext(context.slotID)) {
            QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDefault, 2,
                          "#Warning,#yvqj,#sub,#yverror,isValidSubscriptionContext failed");
            continue;
        }
        publish("kSubscriptionChangeNotification",
                QJTelvoxUtils::createSubscriptionContextDictionary(subscriptionRecord(context)));
    }
    // The subscriptions in use are written to the log and not published.
    for (const auto& context : info.subscriptionsInUse)
        QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2, "#yvqj,#sub,subscriptionsInUse,ins,%{private}d",
                      int(context.slotID));
}

void QJTelvoxClient::queryTwinnedCapability() {
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDefault, 2, "#yvqj,queryTwinnedCapability");
    if (!fYVClient)
        return; // nothing to ask: no answer, no error
    PVTelephonyError error;
    // The value is returned directly, without an answer function. error is filled by the call, so
    // it has to be tested before the capability is used.
    int32_t capability = fYVClient->getDualSimCapability(error);
    if (error) {
        QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDefault, 2,
                      "#Warning,#yvqj,#yverror,queryTwinnedCapability,%d", int(error.code));
        return;
    }
    sendTwinnedCapabilityNotifToClients(capability);
}

// Passes the framework's value on to listeners and leaves fTwinned as it is. That flag is set from
// QJPlatformInfo in the constructor, so a changed capability reported here does not alter which
// slots this client follows.
void QJTelvoxClient::sendTwinnedCapabilityNotifToClients(int32_t capability) {
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2,
                  "#yvqj,sendTwinnedCapabilityNotifToClients,twinnedCapability,%ld", long(capability));
    if (!QJTelvoxUtils::isTwinnedCapabilityInfoValid(capability)) {
        QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2,
                      "#Warning,#yvqj,#yverror,isTwinnedCapabilityInfoValid failed");
        return;
    }
    publish("kTwinnedCapabilityNotification", QJTelvoxUtils::createTwinnedCapabilityDictionary(capability));
}
