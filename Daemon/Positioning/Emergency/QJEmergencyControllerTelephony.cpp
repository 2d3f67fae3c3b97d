// The emergency controller's inputs from telephony: its own server connection (with retries), the server
// notifications it follows, the telephony service's notifications, the emergency-mode reports (the only
// source of call states), the carrier and operator bundle changes, the phone numbers and the two
// diagnostic legacy computations. Everything runs on the controller's silo. The dictionaries are outside
// input: every value is read typed and checked, identities and numbers stay private in the logs.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/Emergency/QJEmergencyActor.h"
#include "Daemon/Positioning/Emergency/QJEmergencyController.h"
#include "Daemon/Positioning/Emergency/QJEmergencyLog.h"
#include "Daemon/Positioning/GPS/Utilities/QJGpsApnUtilities.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Daemon/Shared/TelephonyService/QJTelvoxUtils.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Telephony/PVTelephonyServer.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"

#include <algorithm>
#include <cmath>

namespace {

// The server notifications of the live and legacy paths, and which computation each one runs.
struct ServerNotification {
    // Holds the address of the name variable and not the name itself. The variable is read when
    // connectToYV dereferences this, so the table doesn't depend on the variables being
    // initialized before it.
    const char* const* name;
    bool settings; // the legacy settings, else the legacy state
};
// Four entries rerun the legacy state and three the legacy settings. A new entry is registered
// without further code, because connectToYV walks the whole table.
const ServerNotification kServerNotifications[] = {
    {&kYVEmergencyCallStatusChangeNotification, false},   {&kYVEmergencyCallBackMode, false},
    {&kYVEmergencyCallBackModeStatusNotification, false}, {&kYVPowerRadioModuleResetNotification, false},
    {&kYVCarrierSettingsNewCarrierNotification, true},    {&kYVCarrierSettingsNewOperatorNotification, true},
    {&kYVVoiceCarrierBundleChangedNotification, true},
};

// The preference domains that updateEmergencySettingsLegacy reads, both under the user below. The
// live path doesn't read them; it gets its dictionaries from kBundleChangeNotification.
const char* const kCarrierDomain = "com.veltrix.carrier";
const char* const kOperatorDomain = "com.veltrix.operator";
const char* const kPreferencesUser = "mobile";

// The domain alone decides: zero is success, and the error number is there for the log lines.
bool failed(const YVError& error) {
    return error.domain != 0;
}

// The limit is inclusive and an empty text passes, so callers that care about an empty value test
// for it themselves.
bool boundedIdentity(const std::string& value) {
    return value.size() <= QJEmergencyController::kMaxIdentityLength;
}

} // namespace

// Counts below 1 are raised to 1, so the delay can't be zero and retries can't spin: 0 and 1
// failures give 2 s, 5 give 10 s, 30 give 60 s, and 100 still give 60 s.
double QJEmergencyController::connectionRetryDelay(int64_t failures) {
    // 2 s times the failures, held to a minute: an emergency after a long telephony outage must not wait
    // minutes for the next attempt.
    return std::min(kConnectionRetryStep * double(std::max<int64_t>(failures, 1)), kMaxConnectionRetryDelay);
}

// ---- the server connection ----

void QJEmergencyController::connectToYV() {
    // Tries once to open the connection. On success it registers the notifications and computes
    // the first legacy values; on failure it schedules itself again, without a limit on the number
    // of attempts.
    const bool watch = QJPlatformInfo::isWatch();
    // A scheduled retry arrives with a failure count of at least 1, so a run of failed attempts
    // adds the exception only at its first one.
    if (watch && fConnectionFailures == 0) {
        EMERG_LOG("EMERGENCY: addException");
        YVServerConnectionAddIdentifierException(kServerIdentifier);
    }
    // The connection delivers on the silo's own dispatch queue, which is what keeps its callbacks
    // on the controller's silo. A silo of another kind has no such queue; the connection is then
    // null and is treated like any failed attempt.
    auto silo = std::dynamic_pointer_cast<QJDispatchSilo>(fUniverse->silo());
    fServerConnection =
        silo ? YVServerConnectionCreateOnTargetQueue(kServerIdentifier, silo->queue()) : nullptr;
    if (fServerConnection) {
        EMERG_LOG("#EmergCon EMERGENCY: Connected to YV after %lld attempts",
                  (long long)(fConnectionFailures + 1));
        // Reset after the log line above, which needs the old count: three failures followed by a
        // success are logged as 4 attempts.
        fConnectionFailures = 0;
        for (const ServerNotification& n : kServerNotifications) {
            const bool settings = n.settings;
            // The handler may capture a bare this because registerForNotification wraps it and
            // checks the alive token before calling it. The values are copied out of the table
            // entry, and the notification's own dictionary is ignored, since both computations
            // query everything afresh.
            registerForNotification(*n.name, [this, settings, name = *n.name](const PVDictionaryRef&) {
                EMERG_LOG("#EmergCon EMERGENCY: %{public}s", name);
                if (settings)
                    updateEmergencySettingsLegacy();
                else
                    updateEmergencyStateLegacy();
            });
        }
        // Runs both computations once now, so the log shows what held at the time of connecting
        // without waiting for a first notification.
        updateEmergencySettingsLegacy();
        updateEmergencyStateLegacy();
        registerForNotification(
            kYVCellularPlanSimSubscriptionStatusNotification, [this](const PVDictionaryRef& info) {
                EMERG_LOG("#EmergCon,kYVCellularPlanSimSubscriptionStatusNotification received");
                // Checked before the dictionary is wrapped, so that a notification without content
                // is logged and leaves the known plan status as it is.
                if (!info) {
                    EMERG_LOG_ERROR(
                        "#EmergCon,kYVCellularPlanSimSubscriptionStatusNotification contained null");
                    return;
                }
                updateWatchCellularPlanStatus(QJNameValuePair(info));
            });
        // The weak pointer tells the callback whether the controller still exists. The callback
        // holds a bare this, so the token has to be tested before any member is touched.
        std::weak_ptr<bool> alive = fAlive;
        // Asks for the current plan status, since the notification above reports later ones. There
        // are two ways to fail: the returned error says the request wasn't accepted, while the
        // callback's success flag belongs to the answer. silo can be used without a check here
        // because a connection exists only if the cast succeeded.
        const YVError result = YVServerConnectionGetSIMSubscriptionStatus(
            fServerConnection, silo->queue(), [this, alive](bool success, PVDictionaryRef info) {
                if (!alive.lock())
                    return;
                if (success && info)
                    updateWatchCellularPlanStatus(QJNameValuePair(info));
                else
                    EMERG_LOG_ERROR(
                        "#EmergCon,_YVServerConnectionGetSIMSubscriptionStatus failed on callback");
            });
        if (failed(result))
            EMERG_LOG_ERROR("#EmergCon,_YVServerConnectionGetSIMSubscriptionStatus failed,domain,%{public}d,"
                            "error,%{public}d",
                            result.domain, result.error);
    } else {
        // Counted before the delay is computed, so the first failure waits 2 s and the second 4 s.
        ++fConnectionFailures;
        std::weak_ptr<bool> alive = fAlive;
        // The retry goes through the silo, so connectToYV runs on it again, and the alive check
        // drops the retry if the controller has gone in the meantime.
        fUniverse->silo()->afterInterval(connectionRetryDelay(fConnectionFailures), [this, alive] {
            if (alive.lock())
                connectToYV();
        });
        EMERG_LOG("#EmergCon #Warning EMERGENCY: Did not connect to YV after %lld attempts",
                  (long long)fConnectionFailures);
    }
    if (watch)
        EMERG_LOG("EMERGENCY: connected?, %d, failed, %lld", int(fServerConnection != nullptr),
                  (long long)fConnectionFailures);
}

// Registers a handler on the open connection and returns false if there is no connection or the
// server refuses. The handler can receive a null dictionary, as nothing is filtered here.
bool QJEmergencyController::registerForNotification(const char* name,
                                                    std::function<void(const PVDictionaryRef&)> handler) {
    if (!fServerConnection) {
        EMERG_LOG_ERROR("#EmergCon No connection to YV.  Can't continue, notification, %{public}s", name);
        return false;
    }
    std::weak_ptr<bool> alive = fAlive;
    // The alive check sits in this wrapper so that every handler registered through this method
    // gets it. A registration made directly on the connection would need a check of its own.
    const YVError result = YVServerConnectionRegisterBlockForNotification(
        fServerConnection, name, [alive, handler = std::move(handler)](PVStringRef, PVDictionaryRef info) {
            if (alive.lock())
                handler(info);
        });
    if (failed(result)) {
        EMERG_LOG_ERROR("#EmergCon EMERGENCY: Unable to register for YV notification, %{public}s, domain, "
                        "%{public}d, error, %{public}d",
                        name, result.domain, result.error);
        return false;
    }
    // Recorded after success only, so a refused name doesn't appear in the list.
    fServerNotifications.emplace_back(name);
    return true;
}

void QJEmergencyController::unregisterForNotification(const char* name) {
    if (!fServerConnection) {
        EMERG_LOG_ERROR("#EmergCon No connection to YV.  Can't continue, notification, %{public}s", name);
        return;
    }
    // A failure is logged and the name still leaves the list below. The erase removes every entry
    // equal to name and does nothing if there is none.
    const YVError result = YVServerConnectionUnregisterForNotification(fServerConnection, name);
    if (failed(result))
        EMERG_LOG_ERROR("#EmergCon EMERGENCY: Unable to unregister for YV notification, %{public}s, domain, "
                        "%{public}d, error, %{public}d",
                        name, result.domain, result.error);
    fServerNotifications.erase(std::remove(fServerNotifications.begin(), fServerNotifications.end(), name),
                               fServerNotifications.end());
}

// Tests the connection once up front. Without this, a controller that never connected would log an
// error for each of the six names below.
void QJEmergencyController::releaseTelephonyHandlers() {
    if (fServerConnection)
        unregisterTelephonyNotifications();
}

void QJEmergencyController::unregisterTelephonyNotifications() {
    for (const char* name :
         {kYVDaemonReadyNotification, kYVConnectionInvalidatedNotification,
          kYVEmergencyCallStatusChangeNotification, kYVEmergencyCallBackMode,
          kYVEmergencyCallBackModeStatusNotification, kYVPowerRadioModuleResetNotification})
        unregisterForNotification(name);
}

// ---- the telephony service's notifications ----

void QJEmergencyController::onTelephonyNotification(const QJTelephonyService_Type::Notification& notification,
                                                    const QJTelephonyService_Type::NotificationData& data) {
    // The branches below change controller state without a lock, which is sound only on the silo.
    fUniverse->silo()->assertInside();
    QJCallbackProfilerSetName("QJEmergencyController::onTelephonyNotification");
    PVTraceActivity activity("QJ: QJEmergencyController::onTelephonyNotification");
    PVLOG_DEFAULT(QJNotifierDetail::log(),
                  "{\"msg%{public}.0s\":\"QJ: QJEmergencyController::onTelephonyNotification\", "
                  "\"event\":%{public, location:escape_only}s, \"this\":\"%{public}p\"}",
                  "", "activity", static_cast<void*>(this));
    // The actor gets the notification as it came, before any decoding, so it also sees those that
    // are refused below or match no branch.
    fActor->forwardTelephonyNotification(notification, data);
    // Copied into a std::string so that the comparisons below are by content, also against the kYV
    // names, which are plain character pointers.
    const std::string name = notification.name();
    const PVDictionaryRef& info = data.fInfo;
    const QJNameValuePair values(info);

    if (name == "kInHomeCountryLegacyNotification") {
        bool inHomeCountry = false;
        // Without a value nothing is forwarded; passing on the initial false would report the
        // device as abroad.
        if (!values.get("kInHomeCountryKey", inHomeCountry)) {
            EMERG_LOG_ERROR(
                "couldn't get kInHomeCountryKey from kInHomeCountryLegacyNotification, keeping current "
                "value");
            return;
        }
        EMERG_LOG("{\"msg%{public}.0s\":\"received kInHomeCountryLegacyNotification\", \"inHomeCountry\":"
                  "%{public}hhd}",
                  "", static_cast<signed char>(inHomeCountry));
        fActor->handleInHomeCountryStatusLegacy(inHomeCountry);
    } else if (name == kYVMessageSentNotification) {
        uint32_t messageID = 0;
        // The ID is what ties the report to a message, so a report without one is dropped. A sent
        // message carries 0 for both error codes.
        if (!values.get(kYVMessageIdKey, messageID)) {
            EMERG_LOG_ERROR("kYVMessageSentNotification did not contain a message ID");
            return;
        }
        EMERG_LOG("{\"msg%{public}.0s\":\"received kYVMessageSentNotification\", \"messageID\":%{public}u}",
                  "", messageID);
        fActor->handleLegacySmsSendNotification(true, messageID, 0, 0);
    } else if (name == kYVMessageSendErrorNotification) {
        uint32_t messageID = 0;
        // -1 marks a code that wasn't reported. The two reads below ignore their results on
        // purpose of this default: a failure with a known message ID is forwarded even when the
        // codes are missing.
        int sendError = -1, modemError = -1;
        if (!values.get(kYVMessageIdKey, messageID)) {
            EMERG_LOG_ERROR("kYVMessageSendErrorNotification did not contain a message ID");
            return;
        }
        values.get(kYVMessageSendErrorKey, sendError);
        values.get(kYVMessageSendModemErrorKey, modemError);
        EMERG_LOG(
            "{\"msg%{public}.0s\":\"received kYVMessageSendErrorNotification\", \"messageID\":%{public}u, "
            "\"sendError\":%{public}d, \"modemError\":%{public}d}",
            "", messageID, sendError, modemError);
        fActor->handleLegacySmsSendNotification(false, messageID, sendError, modemError);
    } else if (name == "kUplinkFreqBwNotification") {
        bool valid = false;
        // The flag has to be present and true. A missing flag is treated like false, and the actor
        // isn't told.
        if (!values.get("kUplinkFreqBwValid", valid) || !valid) {
            EMERG_LOG("kUplinkFreqBwNotification received, but cached values were invalid");
            return;
        }
        float frequency = -1.0f, bandwidth = -1.0f;
        // Reported in Hz, handed on in MHz; a missing value stays -1, unscaled.
        if (values.get("kUplinkFreqKey", frequency) && std::isfinite(frequency))
            frequency *= 0.000001f;
        else {
            // Needed although the variable started at -1: the read may have succeeded with a NaN
            // or an infinity, which must not be handed on.
            frequency = -1.0f;
            EMERG_LOG_ERROR("uplink frequency not available in kUplinkFreqBwNotification");
        }
        // Judged separately from the frequency, so one usable value is still forwarded beside a
        // -1. For instance, 20,000,000 Hz becomes 20 MHz even if the frequency is missing.
        if (values.get("kUplinkBwKey", bandwidth) && std::isfinite(bandwidth))
            bandwidth *= 0.000001f;
        else {
            bandwidth = -1.0f;
            EMERG_LOG_ERROR("bandwidth not available in kUplinkFreqBwNotification");
        }
        EMERG_LOG(
            "{\"msg%{public}.0s\":\"received kUplinkFreqBwNotification\", \"uplinkFreq\":\"%{public}f\", "
            "\"uplinkBw\":\"%{public}f\"}",
            "", double(frequency), double(bandwidth));
        fActor->handleUplinkFreqBwChange(frequency, bandwidth);
    } else if (name == "kEmergencyModeChangeNotification") {
        uint32_t slot = 0;
        bool enabled = false;
        int32_t type = 0;
        // A report that can't be decoded leaves the current emergency state as it is; it neither
        // starts nor ends an emergency.
        if (!QJTelvoxUtils::copyValuesFromEmergencyModeDictionary(info, slot, enabled, type)) {
            EMERG_LOG_ERROR("#EmergCon error setting kEmergencyModeChangeNotification");
            return;
        }
        EMERG_LOG("{\"msg%{public}.0s\":\"#EmergCon EMERGENCY:notification\", \"notif\":%{public, "
                  "location:escape_only}s}",
                  "", "QJTelephonyService_Type::kEmergencyModeChangeNotification");
        onEmergencyModeChanged(slot, enabled, type);
    } else if (name == "kBundleChangeNotification") {
        // A missing dictionary skips the settings but not the companion query below, which doesn't
        // depend on the notification's content.
        if (!info) {
            EMERG_LOG_ERROR("#EmergCon,#EmergSettings error setting kBundleChangeNotification");
        } else {
            EMERG_LOG(
                "{\"msg%{public}.0s\":\"#EmergCon,#cb,#EmergSettings CB:notification\", \"notif\":%{public, "
                "location:escape_only}s}",
                "", "QJTelephonyService_Type::kBundleChangeNotification");
            updateEmergencySettings(values);
        }
        queryForCompanionNumber();
    } else if (name == "kRegistrationDisplayStatusNotification") {
        // This and the next two notifications carry the home-country status in different
        // dictionaries. All three end in the same actor call, with the slot translated to a SIM
        // instance, so a change to that handling concerns each of them.
        QJTelvoxUtils::RegDisplayStatus status;
        if (!QJTelvoxUtils::copyValuesFromRegistrationDisplayStatusDictionary(info, status)) {
            EMERG_LOG_ERROR("#EmergCon,kRegistrationDisplayStatusNotification,error fetching InHomeCountry");
            return;
        }
        EMERG_LOG("#EmergCon,kRegistrationDisplayStatusNotification,inst,%d,InHomeCountry,%d",
                  int(status.slot), int(status.inHomeCountry));
        fActor->handleInHomeCountryStatus(simInstanceForSlot(status.slot), status.inHomeCountry);
    } else if (name == "kInHomeCountryNotification") {
        QJTelvoxUtils::InHomeCountryStatus status;
        if (!QJTelvoxUtils::copyValuesFromInHomeCountryStatusDictionary(info, status)) {
            EMERG_LOG_ERROR("#EmergCon,kInHomeCountryNotification,error fetching InHomeCountry");
            return;
        }
        EMERG_LOG("#EmergCon,kInHomeCountryNotification,inst,%d,InHomeCountry,%d", int(status.slot),
                  int(status.inHomeCountry));
        fActor->handleInHomeCountryStatus(simInstanceForSlot(status.slot), status.inHomeCountry);
    } else if (name == "kDataStatusNotification") {
        QJTelvoxUtils::DataStatus status;
        if (!QJTelvoxUtils::copyValuesFromDataStatusDictionary(info, status)) {
            EMERG_LOG_ERROR("#EmergCon,kDataStatusNotification,error fetching InHomeCountry");
            return;
        }
        EMERG_LOG("#EmergCon,kDataStatusNotification,inst,%d,InHomeCountry,%d", int(status.slot),
                  int(status.inHomeCountry));
        fActor->handleInHomeCountryStatus(simInstanceForSlot(status.slot), status.inHomeCountry);
    } else if (name == "kSimStatusChangeNotification") {
        uint32_t slot = 0;
        std::string imsi, imei;
        // The length checks run only after a successful decode. One oversized identity refuses the
        // whole report, so the actor never gets an IMSI with a missing IMEI for that reason.
        if (!QJTelvoxUtils::copysetIDInfofromDictionary(info, slot, imsi, imei) || !boundedIdentity(imsi) ||
            !boundedIdentity(imei)) {
            EMERG_LOG_ERROR("#EmergCon,kSimStatusChangeNotification,error fetching imsi and imei");
            return;
        }
        EMERG_LOG("{\"msg%{public}.0s\":\"#EmergCon EMERGENCY:notification\", \"notif\":%{public, "
                  "location:escape_only}s}",
                  "", "QJTelephonyService_Type::kSimStatusChangeNotification");
        EMERG_LOG("#EmergCon,kSimStatusChangeNotification,%d,imsi,%{private}s,imei,%{private}s", int(slot),
                  imsi.c_str(), imei.c_str());
        const SimInstance instance = simInstanceForSlot(slot);
        // The actor is called before fImsi is updated, so during the call the map still holds the
        // previous IMSI of this instance.
        fActor->handleSimStatusChange(instance, imsi, imei);
        fImsi[instance] = imsi;
    } else if (name == "kCellInfoNotification") {
        uint32_t slot = 0;
        QJCellVector cells;
        // Set when the dictionary decoded correctly but carried no cell information. That is an
        // ordinary case and is logged as such, unlike a failed decode.
        bool empty = false;
        if (!QJTelvoxUtils::copyValuesFromCellInfoDictionary(info, slot, cells, empty)) {
            EMERG_LOG_ERROR("#EmergCon,#ci,kCellInfoNotification,error fetching cell info");
            return;
        }
        if (empty) {
            EMERG_LOG("#EmergCon,#ci,kCellInfoNotification,received nil CellInfo from YV for inst %d",
                      int(slot));
            return;
        }
        // Only the serving cell goes to the actor, not the list. Without one there is nothing to
        // forward, and the actor keeps what it had.
        std::optional<QJCell> serving = QJGpsUtilities::findServingCell(cells);
        if (!serving) {
            EMERG_LOG("#EmergCon,#ci,kCellInfoNotification,serving cell missing");
            return;
        }
        EMERG_LOG("#EmergCon,#ci,kCellInfoNotification,cellcount,%lu,inst %d", (unsigned long)cells.size(),
                  int(slot));
        fActor->handleCellInfo(simInstanceForSlot(slot), serving);
    } else if (name == "kSubscriptionChangeNotification") {
        QJTelvoxUtils::SubscriptionContext context;
        // An oversized phone number refuses the context as a whole. The companion query after this
        // block runs in that case too.
        if (!QJTelvoxUtils::copyValuesFromSubscriptionContextDictionary(info, context) ||
            !boundedIdentity(context.phoneNumber)) {
            EMERG_LOG_ERROR("#EmergCon,kSubscriptionChangeNotification,error fetching context");
        } else {
            // The context's description (its label and slot) is one private value of the line.
            const std::string description = context.label + ",slot," + std::to_string(context.slot);
            EMERG_LOG("#EmergCon,kSubscriptionChangeNotification,context,%{private}s", description.c_str());
            // Taken before the update so the timer is moved only when the flag flips between
            // having a number and having none. One number replaced by another reaches the actor
            // but leaves the timer alone.
            const bool had = fHasPhoneNumber;
            if (!context.phoneNumber.empty()) {
                EMERG_LOG("#EmergCon,kSubscriptionChangeNotification,%{public}d,phoneNumber,%{private}s",
                          int(context.slot), context.phoneNumber.c_str());
                fActor->handlePhoneNumberChange(simInstanceForSlot(context.slot), context.phoneNumber);
                fHasPhoneNumber = true;
            } else {
                EMERG_LOG("#EmergCon,kSubscriptionChangeNotification,no phone number for context,%{public}d",
                          int(context.slot));
                // The actor forgets the number too: kept, it would go on posting a number the SIM lost.
                fActor->handlePhoneNumberChange(simInstanceForSlot(context.slot), std::string());
                fHasPhoneNumber = false;
            }
            if (had != fHasPhoneNumber)
                resetPhoneNumberStatsTimer(kPhoneNumberStatsChangeDelay);
        }
        queryForCompanionNumber();
    } else if (name == "kSmsSentNotification") {
        uint32_t slot = 0, messageID = 0;
        bool success = false;
        int32_t sendError = 0, modemError = 0;
        // A failed send is still a valid report: success is a value handed to the actor, while the
        // return value here says whether the dictionary could be read.
        if (!QJTelvoxUtils::copyValuesFromSmsSentDictionary(info, slot, success, messageID, sendError,
                                                            modemError)) {
            EMERG_LOG_ERROR("#EmergCon,kSmsSentNotification,error fetching SMS info");
            return;
        }
        EMERG_LOG(
            "{\"msg%{public}.0s\":\"#EmergCon,kSmsSentNotification\", \"inst\":%{public}d, \"success\":"
            "%{public}hhd, \"messageID\":%{public}u, \"sendError\":%{public}d, \"modemError\":%{public}d}",
            "", int(slot), static_cast<signed char>(success), messageID, sendError, modemError);
        fActor->handleSmsSendNotification(simInstanceForSlot(slot), success, messageID, sendError,
                                          modemError);
    } else if (name == "kSubscriberMccAndMncNotification") {
        uint32_t slot = 0;
        int32_t mcc = -1, mnc = -1;
        // If the decode fails, the -1 values are not forwarded and the actor isn't called.
        if (!QJTelvoxUtils::copyValuesFromSubscriberMccAndMncDictionary(info, slot, mcc, mnc)) {
            EMERG_LOG_ERROR("#EmergCon,kSubscriberMccAndMncNotification,error fetching MCC and MNC");
            return;
        }
        EMERG_LOG("{\"msg%{public}.0s\":\"#EmergCon,kSubscriberMccAndMncNotification\", \"inst\":%{public}d, "
                  "\"mcc\":%{public}d, \"mnc\":%{public}d}",
                  "", int(slot), mcc, mnc);
        fActor->handleSubscriberMccAndMncNotification(simInstanceForSlot(slot), mcc, mnc);
    } else if (name == "kQJTelephonyServiceDisconnectedNotification") {
        // Noted for the two legacy computations, which log it when false but carry on regardless.
        fDaemonReady = false;
        EMERG_LOG("{\"msg%{public}.0s\":\"#EmergCon EMERGENCY:notification\", \"notif\":%{public, "
                  "location:escape_only}s}",
                  "", "QJTelephonyService_Type::kDisconnectedNotification");
        // With the service gone, no report could end an emergency that was in progress, so the
        // stored modes are cleared and the state is set to none here. The modes are cleared first,
        // before updateEmergencyState runs.
        fS1ModeFromYV = fS2ModeFromYV = 0;
        updateEmergencyState(kNone);
    } else if (name == "kQJTelephonyServiceConnectedNotification") {
        // Reruns the legacy computations only. The stored modes and the live state aren't restored
        // here; they follow the next emergency-mode report.
        fDaemonReady = true;
        EMERG_LOG("{\"msg%{public}.0s\":\"#EmergCon EMERGENCY:notification\", \"notif\":%{public, "
                  "location:escape_only}s}",
                  "", "QJTelephonyService_Type::kConnectedNotification");
        updateEmergencySettingsLegacy();
        updateEmergencyStateLegacy();
    }
}

// Turns one mode report into an emergency state. Types 1 and 3 count as cellular and 2 and 4 as
// Wi-Fi, and the slot picks the variant: slot 1 with type 2 gives kWifi, slot 2 with type 3 gives
// kCellularS. Any other type gives kNone.
void QJEmergencyController::onEmergencyModeChanged(uint32_t slot, bool enabled, int32_t type) {
    EMERG_LOG("#EmergCon onEmergencyModeChanged inst,%d,enabled,%d,type,%ld,%{public}s", int(slot),
              int(enabled), long(type), emergencyModeToString(type));
    // Slots 0, 1 and 2 are accepted, 0 being a report without a subscription context. An invalid
    // slot changes neither the stored modes nor the state.
    if (slot >= 3) {
        EMERG_LOG_ERROR("#EmergCon,InvalidInst,%d", int(slot));
        return;
    }
    // Slot 2 is refused on a device without a second instance, before its mode could be stored.
    if (slot == 2 && !fSupportsSecondInstance) {
        EMERG_LOG_ERROR("#EmergCon Unexpected YVSubscriptionSlot Info received %d", int(slot));
        return;
    }
    // An enabled report of type 0 names no kind of call, so the state is only presumed. It is
    // handled ahead of the slot cases, gives the same state for each accepted slot, and leaves the
    // stored modes unchanged.
    if (type == 0 && enabled) {
        updateEmergencyState(kPresumedCellularEmergency);
        return;
    }
    // A disabled mode is no emergency, whatever its type: taken as the type's state it would never end.
    const bool cellular = enabled && (type == 1 || type == 3), wifi = enabled && (type == 2 || type == 4);
    EmergencyState state = kNone;
    if (slot == 1) {
        // The reported type is stored even when the mode is disabled, while the state depends on
        // enabled as well: type 1 disabled stores 1 and yields kNone.
        fS1ModeFromYV = type;
        state = cellular ? kCellular : wifi ? kWifi : kNone;
    } else if (slot == 2) {
        fS2ModeFromYV = type;
        state = cellular ? kCellularS : wifi ? kWifiS : kNone;
    } else {
        // A report without a subscription context only ends an emergency.
        if (enabled)
            return;
        // Reached only for a disabled report of slot 0. It belongs to no particular slot, so it is
        // written to both, and the state stays at the kNone it started with.
        fS1ModeFromYV = fS2ModeFromYV = type;
    }
    updateEmergencyState(state);
}

// ---- the carrier and operator bundles ----

void QJEmergencyController::updateEmergencySettings(const QJNameValuePair& dictionary) {
    uint32_t slot = 0;
    std::string dictionaryType;
    int bundleType = 0;
    bool valid = false;
    if (!dictionary.get("kSlotIdKey", slot)) {
        EMERG_LOG("#Warning,#EmergCon,#EmergSettings couldn't get value for slot id");
        return;
    }
    if (!dictionary.get("kCBDictionaryTypeKey", dictionaryType)) {
        EMERG_LOG("#Warning,#EmergCon,#EmergSettings couldn't get value for key name id");
        return;
    }
    if (!dictionary.get("kBundleTypeKey", bundleType)) {
        EMERG_LOG("#Warning,#EmergCon,#EmergSettings couldn't get key value dictionary");
        return;
    }
    if (!dictionary.get("kCBDictionaryValidKey", valid)) {
        EMERG_LOG("#Warning,#EmergCon,#EmergSettings couldn't get dict valid key");
        return;
    }
    const SimInstance instance = simInstanceForSlot(slot);
    const bool location = dictionaryType == "Location",
               overlay = dictionaryType == "LocationSecondaryOverlay", supl = dictionaryType == "SUPL";
    // Stays empty unless the report is valid and has a value. Storing the empty dictionary below
    // is how a bundle part is cleared, after which its keys fall back to their defaults.
    QJNameValuePair value;
    if (!valid) {
        EMERG_LOG(
            "#EmergCon,#EmergSettings,#cb, clear current settings for inst,%{private}d,dict,%{private}s,"
            "bundletype,%ld,isValid,%d",
            int(instance), dictionaryType.c_str(), long(bundleType), int(valid));
    } else if (dictionary.get("kCBDictionaryValueKey", value)) {
        EMERG_LOG(
            "#EmergCon,#EmergSettings,#cb, updateEmergencySettings for inst,%{private}d,dict,%{private}s,"
            "bundletype,%ld,isValid,%d",
            int(instance), dictionaryType.c_str(), long(bundleType), int(valid));
    }
    // The reports bring one dictionary at a time, so the others are kept here between them;
    // without that store the rebuild would lose them. An instance seen for the first time gets an
    // entry with empty dictionaries.
    QJLocationSettingsNvPairs& pairs = fBundleLists[instance];
    if (bundleType == 1 || bundleType == 2) {
        // The bundle type chooses the side, 1 for carrier and 2 for operator, and the dictionary
        // type chooses the part. A carrier "SUPL" report, for instance, replaces pairs.carrierSupl
        // and nothing else.
        const bool carrier = bundleType == 1;
        if (location) {
            (carrier ? pairs.carrierLocation : pairs.operatorLocation) = value;
        } else if (supl) {
            (carrier ? pairs.carrierSupl : pairs.operatorSupl) = value;
        } else if (overlay && carrier) {
            // The overlay is used for the CPI flag alone, and it exists for the carrier only.
            pairs.carrierLocationSecondaryOverlay = value;
        } else if (overlay) {
            QJ_COMMON_LOG(emergency::gnssLog(), kPVLogTypeDefault, 2,
                          "#Warning, ignoring operator bundle secondary overlay");
            // Returns before the rebuild, since nothing was stored: the record stays as it is and
            // the observers aren't called.
            return;
        } else {
            QJ_COMMON_LOG(emergency::gnssLog(), kPVLogTypeFault, 0, "Bad dictionary");
        }
    }
    // Rebuilt from all of the instance's dictionaries rather than patched, because some results
    // depend on several of them, such as the match between the carrier and operator SUPL
    // addresses.
    LocationSettings settings = getLocationSettingsFromNvPairs(pairs);
    // The assembly doesn't know which instance the pairs belong to, so it is set here, before the
    // record is stored and sent.
    settings.simInstance = instance;
    fLocationSettings[instance] = settings;
    EMERG_LOG("#EmergCon,#EmergSettings,#cb, New Location Settings,%{private}s", settings.toString().c_str());
    // Starts again from false and takes the OR over the known instances, as the flag is one for
    // the whole controller. If instance A wants the delay and B doesn't, it is true; when A's next
    // record drops the delay, it becomes false. That works only because the new record is already
    // in the map.
    fDelayEmergencyUntilCallConnect = false;
    for (const auto& [known, entry] : fLocationSettings)
        fDelayEmergencyUntilCallConnect =
            fDelayEmergencyUntilCallConnect || entry.delayEmergencyUntilCallConnect;
    EMERG_LOG("#EmeregCon,#EmergSettings,#cb,fDelayEmergencyUntilCallConnect,%d",
              int(fDelayEmergencyUntilCallConnect));
    // The bundle type becomes the reason given to the actor and observers. Any other type has
    // stored no dictionary and sends nothing.
    if (bundleType == 1)
        sendObserversEmergencySettings(kCarrierChanged, settings);
    else if (bundleType == 2)
        sendObserversEmergencySettings(kOperatorChanged, settings);
}

// ---- phone numbers and the cellular plan ----

void QJEmergencyController::queryForCompanionNumber() {
    if (!QJPlatformInfo::isWatch() || !fServerConnection)
        return;
    PVStringRef number;
    const YVError result = YVServerConnectionCopyCompanionPhoneNumber(fServerConnection, &number);
    if (failed(result)) {
        EMERG_LOG_ERROR(
            "#EmergCon,_YVServerConnectionCopyCompanionPhoneNumber failed,domain,%{public}d,error,"
            "%{public}d",
            result.domain, result.error);
        return;
    }
    // Null and empty differ: without a number object the actor and the flag are left alone, while
    // an empty text is passed on and clears the flag.
    if (!number)
        return;
    const std::string text = number->str();
    // The log line gives the length and not the text, so the refused number doesn't reach the log.
    if (!boundedIdentity(text)) {
        EMERG_LOG_ERROR("#EmergCon,queryForCompanionNumber,number of %zu characters refused", text.size());
        return;
    }
    EMERG_LOG("{\"msg%{public}.0s\":\"#EmergCon,queryForCompanionNumber\", \"companion phone number\":"
              "%{private, location:escape_only}s}",
              "", text.c_str());
    fActor->handleCompanionNumberChange(text);
    // The timer is moved only when the flag changes, so repeated queries with the same outcome,
    // which each bundle or subscription notification causes, don't keep pushing it back.
    const bool had = fHasCompanionNumber;
    fHasCompanionNumber = !text.empty();
    if (had != fHasCompanionNumber)
        resetPhoneNumberStatsTimer(kPhoneNumberStatsChangeDelay);
}

// Called from both the notification and the answer to the first query in connectToYV. A dictionary
// without the status keeps the last known plan state.
void QJEmergencyController::updateWatchCellularPlanStatus(const QJNameValuePair& dictionary) {
    int status = 0;
    if (!dictionary.get(kYVCellularPlanSimSubscriptionStatusKey, status)) {
        EMERG_LOG("#Warning,#EmergCon,updateWatchCellularPlanStatus,couldn't get plan status");
        return;
    }
    const bool had = fActiveCellularPlan;
    // Only status 3 counts as an active plan; every other value, including ones unknown to this
    // code, counts as none.
    fActiveCellularPlan = status == 3;
    EMERG_LOG("{\"msg%{public}.0s\":\"#EmergCon,updateWatchCellularPlanStatus\", \"active cellular plan\":"
              "%{public}hhd}",
              "", static_cast<signed char>(fActiveCellularPlan));
    if (had != fActiveCellularPlan)
        resetPhoneNumberStatsTimer(kPhoneNumberStatsChangeDelay);
}

// Creates the timer on the controller's silo. The handler is set before the timer is armed, so it
// can't fire without one.
void QJEmergencyController::createPhoneNumberStatsTimer() {
    EMERG_LOG("{\"msg%{public}.0s\":\"#EmergCon,createPhoneNumberStatsTimer\", \"timeout\":%{public}d}", "",
              int(kPhoneNumberStatsFirstDelay));
    fPhoneNumberStatsTimer = fUniverse->silo()->newTimer();
    // The timer's handler holds a bare this as well, so it tests the alive token before calling
    // the controller.
    std::weak_ptr<bool> alive = fAlive;
    fPhoneNumberStatsTimer->setHandler([this, alive] {
        if (alive.lock())
            onPhoneNumberStatsTimer();
    });
    fPhoneNumberStatsTimer->setNextFireAfterDelay(kPhoneNumberStatsFirstDelay);
}

// Sets the next firing to the given number of seconds from now. The log line cuts off fractions,
// so 2.5 appears as 2, but the timer gets the full value.
void QJEmergencyController::resetPhoneNumberStatsTimer(double seconds) {
    EMERG_LOG("{\"msg%{public}.0s\":\"#EmergCon,resetPhoneNumberStatsTimer\", \"timeout\":%{public}lld}", "",
              (long long)seconds);
    // Phone number changes can call this when there is no timer; the call then does nothing beyond
    // the log line.
    if (fPhoneNumberStatsTimer)
        fPhoneNumberStatsTimer->setNextFireAfterDelay(seconds);
}

// ---- the legacy computations (diagnostic only) ----

void QJEmergencyController::updateEmergencyStateLegacy() {
    // Logged so that the result can be read with this in mind; the computation goes on, because it
    // depends on the server connection and not on this flag.
    if (!fDaemonReady)
        EMERG_LOG(
            "{\"msg%{public}.0s\":\"#EmergCon updateEmergencyStateLegacy\", \"fDaemonReady\":%{public}hhd}",
            "", static_cast<signed char>(fDaemonReady));
    if (!fServerConnection) {
        EMERG_LOG_ERROR("#EmergCon No connection to YV.  Can't continue");
        EMERG_LOG("{\"msg%{public}.0s\":\"#EmergCon E911Event\", \"event\":%{public, location:escape_only}s, "
                  "\"state:\":%{public, location:escape_only}s}",
                  "", "legacyState", "EmergencyState::kNone");
        return;
    }
    bool inCall = false;
    YVError result = YVServerConnectionGetEmergencyCallStatus(fServerConnection, &inCall);
    if (failed(result)) {
        EMERG_LOG_ERROR(
            "#EmergCon EMERGENCY: Error _YVServerConnectionGetEmergencyCallStatus, domain, %{public}d, "
            "error, %{public}d",
            result.domain, result.error);
        // Set again so that the decision doesn't rest on whatever a failed query left in the
        // variable. The failure then counts as no call, and the callback checks still run.
        inCall = false;
    }
    EmergencyState state = kNone;
    if (inCall) {
        bool overWifi = false;
        result = YVServerConnectionGetE911OverWifiModeStatus(fServerConnection, &overWifi);
        if (failed(result)) {
            EMERG_LOG_ERROR(
                "#EmergCon EMERGENCY: Error _YVServerConnectionGetE911OverWifiModeStatus, domain, "
                "%{public}d, error, %{public}d",
                result.domain, result.error);
            // A call whose Wi-Fi status can't be read is taken as cellular.
            overWifi = false;
        }
        state = overWifi ? kWifi : kCellular;
    } else {
        bool callBack = false, overLte = false;
        // Callback mode wins: if it is on, the LTE status isn't queried. A failed query counts as
        // off, so the next case is tried.
        if (!failed(YVServerConnectionGetEmergencyCallBackMode(fServerConnection, &callBack)) && callBack) {
            state = kEcbm;
        } else if (!failed(YVServerConnectionGetE911OverLTEModeStatus(fServerConnection, &overLte)) &&
                   overLte) {
            state = kLteEcbm;
            EMERG_LOG("#EmergCon Reschedule emergency status check while in E911 over LTE mode");
            // Keeps the check going while the LTE mode lasts: each recheck that still finds the
            // mode schedules the next, and the first one that doesn't ends the chain.
            scheduleLegacyRecheck();
        } else {
            // The assertion counts only when the server reports neither a call nor one of the two
            // modes.
            state = fIsQjeeaAsserted ? kQJEmergencyEnablementAssertion : kNone;
        }
    }
    EMERG_LOG("{\"msg%{public}.0s\":\"#EmergCon E911Event\", \"event\":%{public, location:escape_only}s, "
              "\"Emergency: state\":%{public, location:escape_only}s}",
              "", "legacyState", toString(state));
}

void QJEmergencyController::scheduleLegacyRecheck() {
    // One recheck at a time: every other computation in the mode would otherwise start a chain of its own.
    if (fLegacyRecheckPending)
        return;
    fLegacyRecheckPending = true;
    std::weak_ptr<bool> alive = fAlive;
    fUniverse->silo()->afterInterval(kLteEcbmRecheckInterval, [this, alive] {
        if (!alive.lock())
            return;
        // Cleared before the computation, which calls scheduleLegacyRecheck again if the mode
        // still holds. Cleared afterwards, that call would find a recheck pending and return, and
        // the chain would stop after one round.
        fLegacyRecheckPending = false;
        updateEmergencyStateLegacy();
    });
}

// Assembles the settings from the stored preferences and the server and logs them. The record is
// neither kept in fLocationSettings nor sent to the actor or observers, so it serves for
// comparison with the live record in the log.
void QJEmergencyController::updateEmergencySettingsLegacy() {
    BundleLists lists;
    // Both domains are synchronized before the four reads, so that these work on current values.
    PVPreferences::synchronize(kCarrierDomain, kPreferencesUser);
    PVPreferences::synchronize(kOperatorDomain, kPreferencesUser);
    lists.carrierLocation = PVPreferences::copyValue("Location", kCarrierDomain, kPreferencesUser);
    lists.carrierSupl = PVPreferences::copyValue("SUPL", kCarrierDomain, kPreferencesUser);
    lists.operatorLocation = PVPreferences::copyValue("Location", kOperatorDomain, kPreferencesUser);
    lists.operatorSupl = PVPreferences::copyValue("SUPL", kOperatorDomain, kPreferencesUser);
    if (!fDaemonReady)
        EMERG_LOG("{\"msg%{public}.0s\":\"#EmergCon updateEmergencyCarrierBundleSettings\", \"fDaemonReady\":"
                  "%{public}hhd}",
                  "", static_cast<signed char>(fDaemonReady));
    // The voice carrier list comes from the server, not from the preferences. It is used for the
    // CPI flag alone, so without a connection the other settings are still complete, and on a
    // phone the flag keeps its default.
    if (fServerConnection) {
        auto keyPath = PVArray::create({PVString::create("Location")});
        const YVError result = YVServerConnectionCopyVoiceCarrierBundleValue(fServerConnection, keyPath,
                                                                             &lists.voiceCarrierLocation);
        if (failed(result))
            EMERG_LOG("#EmergCon Unable to get Vesper flag from YV - result.domain = %d, result.error = %d",
                      result.domain, result.error);
    } else {
        EMERG_LOG("#EmergCon #Warning Unable to get Vesper flag from YV - not connected");
    }
    // Runs even if the voice carrier value couldn't be fetched, and it applies the same
    // daemon-setting overrides as the live path, so an override shows up in both log lines.
    const LocationSettings settings = getLocationSettingsFromBundlesLegacy(lists);
    EMERG_LOG("#EmergCon,#EmergSettings,#cb, Legacy Location Settings,%{private}s",
              settings.toString().c_str());
    EMERG_LOG("#EmergCon Vesper enabled,%d", int(settings.enableCpiDuringEmergencyMode));
}
