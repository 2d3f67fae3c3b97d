// The telephony client's framework client: its change reports and queries, each published through the
// telephony service under its notification name. Everything runs on the service's silo (the framework
// client is made on the silo's queue).
#include "Daemon/Shared/TelephonyService/QJTelvoxClient.h"

#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Daemon/Shared/TelephonyService/QJTelvoxUtils.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Telephony/PVTelephonyClient.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

namespace {

PVLogRef telvoxLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Telephony", "Telvox");
    return log;
}

// The bundle keys the location services read.
constexpr const char* kBundleKeys[] = {"Location", "LocationSecondaryOverlay", "SUPL"};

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

} // namespace

void QJTelvoxClient::fillQueryTable() {
    fQueries = {
        {QJTelephonyService_Type::kCellInfoNotification,
         [this] {
             queryCellInfo(1);
             if (fTwinned)
                 queryCellInfo(2);
         }},
        {"kEmergencyModeChangeNotification", [this] { queryEmergencyModeChanged(); }},
        {"kSimStatusChangeNotification", [this] { querySimStatusChanged(); }},
        {"kBundleChangeNotification", [this] { queryBundleInfo(); }},
        {"kDataStatusNotification", [this] { queryDataStatusInfo(); }},
        {"kSubscriberMccAndMncNotification", [this] { querySubscriberMccAndMnc(); }},
    };
}

void QJTelvoxClient::createYVClient() {
    destroyYVClient();
    auto silo = std::dynamic_pointer_cast<QJDispatchSilo>(fUniverse->silo());
    if (!silo)
        return;
    PVLOG_DEBUG(telvoxLog(), "#yvqj,createYVClient,isTwinned,%d", fTwinned ? 1 : 0);
    fYVClient = PVTelephonyClient::create(silo->queue());
    if (!fYVClient) {
        PVLOG_FAULT(telvoxLog(), "#yvqj fYVClient allocation failed");
        return;
    }
    PVTelephonyClient::Delegate delegate;
    delegate.emergencyModeChanged = [this](uint32_t slot, PVTelephonyEmergencyMode mode) {
        onEmergencyModeChanged(slot, mode);
    };
    delegate.simStatusDidChange = [this](uint32_t slot, const std::string&) { onSimStatusChange(slot); };
    delegate.carrierBundleChange = [this](uint32_t slot) { onBundleChanged(slot, 1); };
    delegate.operatorBundleChange = [this](uint32_t slot) { onBundleChanged(slot, 2); };
    delegate.dataStatus = [this](uint32_t slot, PVTelephonyDataStatus status) {
        onDataStatusChanged(slot, status);
    };
    delegate.suplInit = [this](uint32_t slot, PVDataRef body) { onSuplSMSReceived(slot, body); };
    delegate.smsSent = [this](uint32_t slot, bool success, uint32_t id, int32_t sendError,
                              int32_t modemError) { onSmsSent(slot, success, id, sendError, modemError); };
    fYVClient->setDelegate(std::move(delegate));
}

void QJTelvoxClient::destroyYVClient() {
    if (!fYVClient)
        return;
    PVLOG_DEBUG(telvoxLog(), "#yvqj destroyYVClient");
    fYVClient->invalidate();
    fYVClient.reset();
}

void QJTelvoxClient::publish(const char* name, const PVDictionaryRef& info) {
    if (fPublish && info)
        fPublish(name, info);
}

bool QJTelvoxClient::slotRuleAllows(uint32_t slot, const char* what) const {
    if (fTwinned || slot != 2)
        return true;
    PVLOG_ERROR(telvoxLog(), "#Warning,#yvqj,#yverror,%{public}s", what);
    return false;
}

void QJTelvoxClient::onEmergencyModeChanged(uint32_t slot, const PVTelephonyEmergencyMode& mode) {
    PVLOG_DEBUG(telvoxLog(), "#yvqj,#emg,onEmergencyModeChanged context %{private}u, mode %d", slot,
                int(mode.type));
    if (!QJTelvoxUtils::isValidParamsEmergencyMode(slot, mode.enabled, mode.type)) {
        PVLOG_DEBUG(telvoxLog(), "#Warning,#yvqj,#yverror,isValidParamsEmergencyMode failed");
        return;
    }
    publish("kEmergencyModeChangeNotification",
            QJTelvoxUtils::createEmergencyModeDictionary(slot, mode.enabled, mode.type));
}

void QJTelvoxClient::onSimStatusChange(uint32_t slot) {
    PVLOG_DEFAULT(telvoxLog(), "#yvqj,#supl,onSimStatusChange context %{private}u", slot);
    if (!slotRuleAllows(slot, "onSimStatusChange,InvalidInstance"))
        return;
    querySubscriberMccAndMnc(slot);
    querySimStatusChanged();
}

void QJTelvoxClient::onBundleChanged(uint32_t slot, int32_t bundleType) {
    const bool carrier = bundleType == 1;
    PVLOG_DEBUG(telvoxLog(), "#yvqj,#cb,%{public}s,context,%{private}u",
                carrier ? "onCarrierBundleChangedNotifFromYV" : "onOperatorBundleChangedNotifFromYV", slot);
    if (!slotRuleAllows(slot, carrier ? "onCarrierBundleChangedNotifFromYV,InvalidSlot"
                                      : "onOperatorBundleChangedNotifFromYV,InvalidSlot"))
        return;
    queryBundleInfo(slot, bundleType);
}

void QJTelvoxClient::onDataStatusChanged(uint32_t slot, const PVTelephonyDataStatus& status) {
    PVLOG_DEBUG(telvoxLog(), "#yvqj,onDataStatusChanged,context,%{private}u", slot);
    QJTelvoxUtils::DataStatus record = dataStatusRecord(slot, status);
    if (!QJTelvoxUtils::isValidParamsDataStatus(slot, record)) {
        PVLOG_DEBUG(telvoxLog(), "#Warning,#yvqj,#yverror,isValidParamsDataStatus failed");
        return;
    }
    if (!slotRuleAllows(slot, "onDataStatusChanged,InvalidInstance"))
        return;
    publish("kDataStatusNotification", QJTelvoxUtils::createDataStatusDictionary(record));
}

void QJTelvoxClient::onSuplSMSReceived(uint32_t slot, const PVDataRef& body) {
    PVLOG_DEFAULT(telvoxLog(), "#yvqj,#supl,OnSuplSMSReceived context %{private}u, body %{private}lu", slot,
                  static_cast<unsigned long>(body ? body->length() : 0));
    if (!QJTelvoxUtils::isSuplInfoValid(slot, body)) {
        PVLOG_ERROR(telvoxLog(), "#Warning,#yvqj,#yverror,isSuplInfoValid failed");
        return;
    }
    publish("kSuplInitPayloadNotification", QJTelvoxUtils::createSuplPayloadDictionary(slot, body));
}

void QJTelvoxClient::onSmsSent(uint32_t slot, bool success, uint32_t messageID, int32_t sendError,
                               int32_t modemError) {
    PVLOG_DEBUG(telvoxLog(),
                "{\"msg%{public}.0s\":\"#yvqj,onSmsSent\", \"ins\":%{public}d, \"success\":%{public}hhd, "
                "\"messageID\":%{public}d, \"sendError\":%{public}d, \"modemError\":%{public}d}",
                "", int(slot), static_cast<signed char>(success), int(messageID), sendError, modemError);
    if (!QJTelvoxUtils::isValidSubscriptionContext(slot)) {
        PVLOG_ERROR(telvoxLog(), "#yvqj,#yverror,isValidSubscriptionContext failed");
        return;
    }
    publish("kSmsSentNotification",
            QJTelvoxUtils::createSmsSentDictionary(slot, success, messageID, sendError, modemError));
}

void QJTelvoxClient::queryEmergencyModeChanged() {
    PVLOG_DEBUG(telvoxLog(), "#yvqj queryEmergencyModeChanged");
    if (!fYVClient) {
        PVLOG_ERROR(telvoxLog(), "#yvqj %{public}s fYVClient is null ", "queryEmergencyModeChanged");
        return;
    }
    fYVClient->copyEmergencyMode(
        [this](uint32_t slot, std::optional<PVTelephonyEmergencyMode> mode, PVTelephonyError error) {
            if (error || !mode) {
                PVLOG_ERROR(telvoxLog(), "#Warning,#yvqj,#yverror,#emg,%d", int(error.code));
                return;
            }
            if (!fTwinned && slot == 2) {
                PVLOG_FAULT(telvoxLog(), "#yvqj,#emg,queryEmergencyModeChanged,InvalidInstance");
                return;
            }
            onEmergencyModeChanged(slot, *mode);
        });
}

void QJTelvoxClient::querySimStatusChanged() {
    PVLOG_DEBUG(telvoxLog(), "#supl querySimStatusChanged");
    if (!fYVClient) {
        PVLOG_ERROR(telvoxLog(), "#yvqj %{public}s fYVClient is null ", "querySimStatusChanged");
        return;
    }
    fYVClient->copyMobileEquipmentInfo(
        [this](std::optional<std::vector<PVTelephonyMobileEquipment>> list, PVTelephonyError error) {
            if (error || !list) {
                PVLOG_ERROR(telvoxLog(), "#Warning,#yvqj,#yverror,#supl,#IMEI,%{private}d", int(error.code));
                return;
            }
            onSetIDReturn(*list);
        });
}

void QJTelvoxClient::onSetIDReturn(const std::vector<PVTelephonyMobileEquipment>& list) {
    PVLOG_DEBUG(telvoxLog(), "#yvqj,#ci,onSetIDReturn info %{private}lu",
                static_cast<unsigned long>(list.size()));
    for (const auto& entry : list) {
        // An entry of a slot this device does not serve is not a SIM of ours.
        if (entry.slotId < 1 || entry.slotId > 2) {
            PVLOG_FAULT(telvoxLog(), "#yvqj,#supl,invalid setID");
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

void QJTelvoxClient::querySubscriberMccAndMnc(uint32_t slot) {
    PVLOG_DEBUG(telvoxLog(), "#yvqj,querySubscriberMccAndMnc,context,%{private}u", slot);
    if (!fYVClient)
        return; // nothing to ask: no answer, no error
    fYVClient->copyMobileSubscriberCountryCode(slot, [this, slot](std::optional<std::string> mcc,
                                                                  PVTelephonyError error) {
        if (error || !mcc || !fYVClient) {
            PVLOG_ERROR(telvoxLog(),
                        "#Warning,#yvqj,#yverror,querySubscriberMccAndMnc,query for subscriber MCC failed");
            return;
        }
        fYVClient->copyMobileSubscriberNetworkCode(slot, [this, slot, mcc](std::optional<std::string> mnc,
                                                                           PVTelephonyError error) {
            if (error || !mnc) {
                PVLOG_ERROR(
                    telvoxLog(),
                    "#Warning,#yvqj,#yverror,querySubscriberMccAndMnc,query for subscriber MNC failed");
                return;
            }
            if (!QJTelvoxUtils::areSubscriberMccAndMncValid(slot, *mcc, *mnc)) {
                PVLOG_ERROR(telvoxLog(),
                            "#Warning,#yvqj,#yverror,querySubscriberMccAndMnc,MCC and MNC invalid");
                return;
            }
            PVLOG_DEBUG(telvoxLog(),
                        "#yvqj,querySubscriberMccAndMnc,context,%{private}u,mcc,%{public}s,mnc,%{public}s",
                        slot, mcc->c_str(), mnc->c_str());
            publish("kSubscriberMccAndMncNotification",
                    QJTelvoxUtils::createSubscriberMccAndMncDictionary(slot, *mcc, *mnc));
        });
    });
}

void QJTelvoxClient::queryBundleInfo() {
    for (int32_t type : {1, 2}) {
        queryBundleInfo(1, type);
        if (fTwinned)
            queryBundleInfo(2, type);
    }
}

void QJTelvoxClient::queryBundleInfo(uint32_t slot, int32_t bundleType) {
    if (!fYVClient) {
        PVLOG_ERROR(telvoxLog(), "#yvqj %{public}s fYVClient is null ", "queryBundleInfo");
        return;
    }
    PVLOG_DEFAULT(telvoxLog(), "#yvqj,#cb,queryBundleInfo,bundletype,%ld,context,%{private}u",
                  long(bundleType), slot);
    for (const char* key : kBundleKeys) {
        std::string name = key;
        fYVClient->copyCarrierBundleValue(
            slot, name, bundleType,
            [this, slot, bundleType, name](PVDictionaryRef value, PVTelephonyError error) {
                if (error) {
                    PVLOG_DEFAULT(
                        telvoxLog(),
                        "#Warning,#yvqj,#yverror,#cb,queryBundleInfoRsp,bundletype,%ld,ins,%{private}d,"
                        "error,%d",
                        long(bundleType), int(slot), int(error.code));
                    return;
                }
                if (!value)
                    PVLOG_DEFAULT(telvoxLog(),
                                  "#yvqj,#cb,queryBundleInfoRsp,bundletype,%ld,ins,%{private}d,null",
                                  long(bundleType), int(slot));
                PVLOG_DEBUG(telvoxLog(), "#yvqj,#cb,sendBundleChangedNotifToClients,context,%{private}u",
                            slot);
                publish("kBundleChangeNotification", QJTelvoxUtils::createBundleDictionary(
                                                         slot, bundleType, name, value, value != nullptr));
            });
    }
}

void QJTelvoxClient::queryDataStatusInfo() {
    if (!fYVClient) {
        PVLOG_ERROR(telvoxLog(), "#yvqj %{public}s fYVClient is null ", "queryDataStatusInfo");
        return;
    }
    for (uint32_t slot : {1u, 2u}) {
        if (slot == 2 && !fTwinned)
            break;
        PVLOG_DEBUG(telvoxLog(), "#yvqj,queryDataStatusInfo,context,%{private}u", slot);
        fYVClient->getDataStatus(slot, [this, slot](std::optional<PVTelephonyDataStatus> status,
                                                    PVTelephonyError error) {
            if (error || !status) {
                PVLOG_DEFAULT(telvoxLog(), "#yvqj,#Warning,#yverror,queryDataStatusInfo,%d", int(error.code));
                return;
            }
            onDataStatusChanged(slot, *status);
        });
    }
}
