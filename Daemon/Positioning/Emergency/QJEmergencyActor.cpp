/*
 * Decides when an emergency call needs the device's position sent, and sends it by S911 or AML
 * according to the mode in fConfig. The handle methods store what the controller reports and,
 * where it matters, raise an event; the handler of the current state (Disabled, Idle, Ready or
 * Session) answers with the next state. Ready and Session listen for locations and keep the newest
 * usable one in fCachedFix, and a timer in Session sends it. Results gather in fSessionData, which
 * is reported and reset when the session ends. Work posted for later carries fSessionNumber, so
 * that it cannot touch a newer session.
 */
#include "Daemon/Positioning/Emergency/QJEmergencyActor.h"

#include "Daemon/Core/ClientManagement/QJClientManagerProtocol.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Emergency/QJEmergencyAML.h"
#include "Daemon/Positioning/Emergency/QJEmergencyLog.h"
#include "Daemon/Positioning/Emergency/QJEmergencyMTX.h"
#include "Daemon/Positioning/Emergency/QJEmergencyS911.h"
#include "Daemon/Positioning/GPS/Device/QJStateMachine.h"
#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Daemon/Shared/Utilities/QJServiceLocationProvider.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Net/PVPBRequester.h"
#include "Platform/Net/PVURLSession.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cmath>

// The blanked copy is rebuilt here and in setSubscriberMccAndMnc, so it is right whichever of the
// two arrives first. AML messages carry the blanked copies, not the full identities.
void QJEmergencyActor::NetworkAndSimInfo::setImsi(const std::string& value) {
    imsi = value;
    blankedImsi = blankImsi(imsi, subscriberMnc);
}

void QJEmergencyActor::NetworkAndSimInfo::setImei(const std::string& value) {
    imei = value;
    blankedImei = blankImei(imei);
}

// The network code decides how many leading digits stay, so the IMSI already stored has to be
// blanked again. With network code 1, 001011234567890 becomes 001010000000000.
void QJEmergencyActor::NetworkAndSimInfo::setSubscriberMccAndMnc(int32_t mccValue, int32_t mncValue) {
    subscriberMcc = mccValue;
    subscriberMnc = mncValue;
    blankedImsi = blankImsi(imsi, subscriberMnc);
}

namespace {
// Zeros replace the tail digit for digit, so the length stays the same. An identity no longer than
// kept, the empty one included, comes back as it is; without that test the unsigned subtraction
// would wrap and substr's partner string could not be built.
std::string blankAfter(const std::string& identity, size_t kept) {
    if (identity.size() <= kept)
        return identity;
    return identity.substr(0, kept) + std::string(identity.size() - kept, '0');
}
} // namespace

// The width of the network code is judged by its value: 99 keeps five digits of the IMSI, 100
// keeps six.
std::string QJEmergencyActor::NetworkAndSimInfo::blankImsi(const std::string& imsi, int32_t subscriberMnc) {
    // The country code and a two- or three-digit network code.
    return blankAfter(imsi, subscriberMnc < 100 ? 5 : 6);
}

// A 15-digit IMEI keeps its first eight digits and ends in seven zeros.
std::string QJEmergencyActor::NetworkAndSimInfo::blankImei(const std::string& imei) {
    return blankAfter(imei, 8);
}


namespace {

using C = QJEmergencyController;
constexpr const char* kSosServiceName = "Emergency SOS";
constexpr const char* kAssertionHolder = "QJEmergencyActor";
// Passed to fConfig when the emergency state belongs to neither SIM instance. AML::slotForInstance
// turns it into slot 0.
constexpr uint32_t kActorUnknownInstance = 255;

// An emergency state that is neither kNone nor listed here counts as non-active. The rule
// functions then choose Ready, or Session where the setting for non-active emergencies allows it.
bool isActive(int32_t state) {
    return state == C::kCellular || state == C::kWifi || state == C::kCellularS || state == C::kWifiS;
}

// The URL session and the state machine are both given this queue, so their callbacks arrive where
// the actor's own work runs and its members need no lock. A universe whose silo is not a dispatch
// silo fails the assertion.
PVDispatchQueueRef queueOf(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    auto dispatchSilo = std::dynamic_pointer_cast<QJDispatchSilo>(universe->silo());
    PV_ASSERT(dispatchSilo != nullptr);
    return dispatchSilo->queue();
}

// The context is the bare actor pointer given when the client was created, so the client must not
// outlive the actor; the destructor resets both clients.
void onLocationCallback(int, const QJLocationProvider_Type::Notification& n,
                        const QJLocationProvider_Type::NotificationData& data, void* context) {
    static_cast<QJEmergencyActor*>(context)->onLocationNotification(int32_t(n), data);
}

void onSosCallback(int, const QJLocationProvider_Type::Notification& n,
                   const QJLocationProvider_Type::NotificationData&, void* context) {
    static_cast<QJEmergencyActor*>(context)->onSosProviderNotification(int32_t(n));
}

} // namespace

const char* QJEmergencyActor::stateToString(int state) {
    switch (state) {
    case kDisabled:
        return "Disabled";
    case kIdle:
        return "Idle";
    case kReady:
        return "Ready";
    case kSession:
        return "Session";
    default:
        return "StateUnknown";
    }
}

const char* QJEmergencyActor::eventToString(int event) {
    switch (event) {
    case kEnter:
        return "Enter";
    case kExit:
        return "Exit";
    case kActorConfigChange:
        return "ActorConfigChange";
    case kEmergencyStateChange:
        return "EmergencyStateChange";
    case kLocationServicesStatusChanged:
        return "LocationServicesStatusChanged";
    case kSendFixTimeout:
        return "SendFixTimeout";
    case kSessionAssertReleased:
        return "SessionAssertReleased";
    default:
        return "EventUnknown";
    }
}

// The order matters. The handlers are set before the machine is initialized, and checkS911UIToggle
// comes after both, because it may raise kActorConfigChange. It also needs fClientManager, without
// which it returns before reading the toggle.
QJEmergencyActor::QJEmergencyActor(std::shared_ptr<QJIntersiloUniverse> universe,
                                   QJEmergencyController::SendNilrLockoutCallback sendNilrLockout,
                                   QJEmergencyController::SendAllowLocalClientsCallback sendAllowLocalClients,
                                   QJEmergencyController::GetVesperEnabledCallback getVesperEnabled)
    : fUniverse(std::move(universe)), fSendNilrLockout(std::move(sendNilrLockout)),
      fSendAllowLocalClients(std::move(sendAllowLocalClients)), fGetVesperEnabled(std::move(getVesperEnabled)),
      fAlive(std::make_shared<bool>(true)) {
    fSosProvider = std::make_shared<QJServiceLocationProvider>(kSosServiceName, fUniverse);
    fInHomeCountry.max_load_factor(1.0f);
    fNetworkAndSimInfo.max_load_factor(1.0f);
    // The actor owns the machine, so the machine gets a pointer that does not own the actor in
    // return.
    fStateMachine = std::make_unique<QJStateMachine<QJEmergencyActor>>(
        "#Actor state machine", QJStateMachine<QJEmergencyActor>::noDelete(this), emergency::log());
    registerAsLocationClient();
    fMetrics = std::make_unique<QJEmergencyMTX>(fUniverse);
    const auto& vendor = fUniverse->vendor();
    // Without this service fClientManager stays null: the toggle is then left as it was, and the
    // session assertion is only a flag inside the actor.
    if (vendor->isServiceEnabled("QJClientManager"))
        fClientManager = vendor->proxyForService<QJClientManagerProtocol>("QJClientManager");

    PVURLSessionConfiguration configuration = PVURLSessionConfiguration::defaultConfiguration();
    bool loopback = false;
    QJDaemonSettings::instance()->getExact(kAllowLoopbackHTTPSetting, loopback);
    configuration.allowsInsecureLoopback = loopback;
    std::string trusted;
    // An empty path counts as no setting. A refused path is logged and the configuration keeps its
    // default.
    if (QJDaemonSettings::instance()->getExact(kTrustedCertificatesSetting, trusted) && !trusted.empty()) {
        if (PVPBRequester::isAcceptableLogPath(trusted))
            configuration.trustedCertificatesFile = trusted;
        else
            EMERG_LOG_ERROR("#Actor %{public}s refused: not a file below the root", kTrustedCertificatesSetting);
    }
    fUrlSession = PVURLSession::create(configuration, nullptr, queueOf(fUniverse));

    // Known instances get their entries up front, so checkInstance reports only unexpected ones.
    // The home-country flag starts as false, which makes AML::sendLocation answer
    // kRoamingNotSupported until handleInHomeCountryStatus says otherwise.
    for (uint32_t instance : {0u, 1u}) {
        if (instance == 1 && !QJPlatformInfo::supportsPairedCellularGnss())
            break;
        fInHomeCountry[instance] = false;
        fNetworkAndSimInfo[instance] = NetworkAndSimInfo{};
    }

    fStateMachine->setStateHandler(kDisabled, &QJEmergencyActor::handler_Disabled);
    fStateMachine->setStateHandler(kIdle, &QJEmergencyActor::handler_Idle);
    fStateMachine->setStateHandler(kReady, &QJEmergencyActor::handler_Ready);
    fStateMachine->setStateHandler(kSession, &QJEmergencyActor::handler_Session);
    fStateMachine->callbackQueue = queueOf(fUniverse);
    fStateMachine->initialize(kDisabled);

    fSosProviderClient = QJServiceLocationProvider_Type::Client::create(*fSosProvider, fUniverse, &onSosCallback, this);
    fSosProviderClient->registerForNotification(QJLocationProvider_Type::kNotificationServiceAuthorization);
    checkS911UIToggle();

    bool nonActive = false;
    QJDaemonSettings::instance()->getExact(kSessionForNonActiveEmergenciesSetting, nonActive);
    fConfig.setSessionForNonActiveEmergencies(nonActive);
    if (nonActive)
        EMERG_LOG("#Warning #Actor allowing session for non-active emergencies");
}

QJEmergencyActor::~QJEmergencyActor() {
    *fAlive = false;
    // An assertion still held would keep location services forced on after the actor is gone.
    if (fSessionAssertion && fClientManager)
        fClientManager->markClientEmergencyEnablementTransitionHolder(false, kAssertionHolder);
    fSessionAssertion = false;
    fClientManager.reset();
    // Outstanding posts are cancelled before the members they report to go away. An answer that
    // still arrives later finds its weak reference to fAlive expired and returns.
    if (fUrlSession)
        fUrlSession->invalidateAndCancel();
    fUrlSession.reset();
    fStateMachine.reset();
    fMetrics.reset();
    fSosProviderClient.reset();
    fLocationClient.reset();
    fSosProvider.reset();
}

QJEmergencyActor::State QJEmergencyActor::state() const {
    return State(fStateMachine->state());
}

// ---- the controller's inputs ----

void QJEmergencyActor::handleEmergencyStateChange(QJEmergencyController::EmergencyState state) {
    // The new state is stored before any event is raised, since the rule functions read it from
    // fEmergencyState. States 1 to 4 select instance 0, states 6 to 9 instance 1, and the rest the
    // unknown instance.
    EMERG_LOG("#Actor emergency state change,old,%{public}s,new,%{public}s", C::toString(fEmergencyState),
              C::toString(state));
    const uint32_t oldInstance = fConfig.activeInstance();
    const int32_t oldMode = fConfig.mode();
    fEmergencyState = state;
    uint32_t instance = kActorUnknownInstance;
    if (state >= 1 && state <= 4)
        instance = 0;
    else if (state >= 6 && state <= 9)
        instance = 1;
    // The configuration event goes first. If the new SIM's mode is kNone, Idle moves to Disabled,
    // which ignores the emergency change that follows; in the other order a session would open
    // only to be closed again.
    if (fConfig.updateEmergencySim(instance)) {
        logModeTransition("#Actor mode transitioned due to inst change", oldInstance, oldMode);
        raise(kActorConfigChange);
    }
    raise(kEmergencyStateChange);
}

void QJEmergencyActor::handleEmergencySettingsChange(const QJEmergencyController::LocationSettings& settings,
                                                     QJEmergencyController::SettingsChangedReason) {
    EMERG_LOG("#Actor #cb update for inst %d", int(settings.simInstance));
    const uint32_t oldInstance = fConfig.activeInstance();
    const int32_t oldMode = fConfig.mode();
    // Settings that leave the mode and instance as they were, as far as fConfig reports, raise no
    // event, so a running session is not disturbed by a repeated update.
    if (fConfig.updateEmergencySettings(settings.simInstance, settings.emergency.action)) {
        logModeTransition("#Actor mode transitioned due to #cb change", oldInstance, oldMode);
        raise(kActorConfigChange);
    }
}

void QJEmergencyActor::handleLocationServicesStatusChange(bool enabled) {
    fLocationServicesEnabled = enabled;
    EMERG_LOG("#Actor handleLocationServicesStatusChange,%d", int(enabled));
    raise(kLocationServicesStatusChanged);
}

// noun: how the handler's own line names the instance ("inst instance", "instance" or "inst").
void QJEmergencyActor::checkInstance(uint32_t instance, const char* what, const char* noun) {
    // The handlers index both maps right after this call. try_emplace adds just the entry that is
    // missing, so an instance known to one map keeps its values there, and an unexpected instance
    // is logged once and then served like the others.
    if (!fNetworkAndSimInfo.count(instance) || !fInHomeCountry.count(instance)) {
        EMERG_LOG_ERROR("#Actor %{public}s called with unexpected %{public}s %d", what, noun, int(instance));
        fNetworkAndSimInfo.try_emplace(instance);
        fInHomeCountry.try_emplace(instance, false);
    }
}

void QJEmergencyActor::handleInHomeCountryStatus(uint32_t instance, bool inHomeCountry) {
    EMERG_LOG("#Actor handleInHomeCountryStatus,inst,%d,inHomeCountry,%d", int(instance), int(inHomeCountry));
    checkInstance(instance, "handleInHomeCountryStatus");
    fInHomeCountry[instance] = inHomeCountry;
}

// This form names no instance, so it is logged and changes nothing; the per-instance handler above
// is the one that feeds fInHomeCountry.
void QJEmergencyActor::handleInHomeCountryStatusLegacy(bool inHomeCountry) {
    EMERG_LOG("#Actor handleInHomeCountryStatusLegacy,%d", int(inHomeCountry));
}

void QJEmergencyActor::handleSimStatusChange(uint32_t instance, const std::string& imsi, const std::string& imei) {
    checkInstance(instance, "handleSimStatusChange", "instance");
    EMERG_LOG("#Actor updating IMSI and IMEI %{public}d", int(instance));
    NetworkAndSimInfo& info = fNetworkAndSimInfo[instance];
    info.setImsi(imsi);
    EMERG_LOG("#Actor IMSI updated,%{private}s,%{private}s", info.imsi.c_str(), info.blankedImsi.c_str());
    info.setImei(imei);
    EMERG_LOG("#Actor IMEI updated,%{private}s,%{private}s", info.imei.c_str(), info.blankedImei.c_str());
}

// No cell means no update, so a send after coverage is lost still reports the last known cell.
// Identifiers that a technology does not have are set to -1: on CDMA mcc and mnc become -1, and an
// AML message then carries mcc=-1. A technology that matches none of the tests changes rat alone.
void QJEmergencyActor::handleCellInfo(uint32_t instance, const std::optional<QJCell>& cell) {
    if (!cell)
        return;
    checkInstance(instance, "handleCellInfo");
    NetworkAndSimInfo& info = fNetworkAndSimInfo[instance];
    const int32_t rat = int32_t(cell->getRat());
    info.rat = rat;
    if (QJCell::isGsm(rat)) {
        info.mcc = cell->gsmCell().MCC;
        info.mnc = cell->gsmCell().MNC;
        info.sid = info.nid = -1;
        info.cellId = cell->gsmCell().CI;
    } else if (QJCell::isCdma(rat)) {
        info.mcc = info.mnc = -1;
        info.sid = cell->cdmaCell().SID;
        info.nid = cell->cdmaCell().NID;
        info.cellId = cell->cdmaCell().BSID;
    } else if (QJCell::isLte(rat)) {
        info.mcc = cell->lteCell().MCC;
        info.mnc = cell->lteCell().MNC;
        info.sid = info.nid = -1;
        info.cellId = cell->lteCell().CI;
    } else if (QJCell::isScdma(rat)) {
        info.mcc = cell->scdmaCell().MCC;
        info.mnc = cell->scdmaCell().MNC;
        info.sid = info.nid = -1;
        info.cellId = cell->scdmaCell().CI;
    }
    EMERG_LOG("#Actor cell info updated,rat,%{public}s,mcc,%{private}d,mnc,%{private}d,sid,%{private}d,nid,"
              "%{private}d,cellId,%{private}d",
              QJTelephonyService_Type::radioAccessTechnologyName(rat), info.mcc, info.mnc, info.sid, info.nid, info.cellId);
}

void QJEmergencyActor::handleSubscriberMccAndMncNotification(uint32_t instance, int32_t mcc, int32_t mnc) {
    checkInstance(instance, "handleSubscriberMccAndMncNotification", "inst");
    fNetworkAndSimInfo[instance].setSubscriberMccAndMnc(mcc, mnc);
    EMERG_LOG("#Actor sim MCC and MNC updated,%{private}d,%{private}d", mcc, mnc);
}

void QJEmergencyActor::handlePhoneNumberChange(uint32_t instance, const std::string& number) {
    checkInstance(instance, "handlePhoneNumberChange", "instance");
    fNetworkAndSimInfo[instance].phoneNumber = number;
    EMERG_LOG("#Actor phone number changed %d, phone number, %{private}s", int(instance), number.c_str());
}

void QJEmergencyActor::handleCompanionNumberChange(const std::string& number) {
    EMERG_LOG("#Actor companion phone number changed to %{private}s", number.c_str());
    fCompanionNumber = number;
}

// Both values wait here until sendLocation copies them into the session report.
void QJEmergencyActor::handleUplinkFreqBwChange(float frequency, float bandwidth) {
    fUplinkFreq = frequency;
    fUplinkBw = bandwidth;
    EMERG_LOG("#Actor updated uplink freq and BW,%{public}.1f,%{public}.1f", frequency, bandwidth);
}

// Only the answer to the session's latest SMS counts; fLastSmsMessageId is reset to 0 at the start
// and end of a session. In an AML session success and failure have equal priority, so the later
// one stands, but neither displaces a recorded kTimeout. The two detailed error values are stored
// whichever code wins.
void QJEmergencyActor::handleSmsSendNotification(uint32_t instance, bool success, uint32_t messageID,
                                                 int32_t sendError, int32_t modemError) {
    if (messageID != fLastSmsMessageId || instance != fConfig.activeInstance())
        return;
    if (success) {
        EMERG_LOG("#Actor received send success notification");
        updateErrorCodeForSessionData(Emergency::kSuccess);
    } else {
        EMERG_LOG("#Actor received send failure notification,sendError,%{public}d,modemError,%{public}d",
                  sendError, modemError);
        updateErrorCodeForSessionData(Emergency::kConnGenericFail);
    }
    fSessionData.sendError = sendError;
    fSessionData.modemError = modemError;
}

// The legacy notification carries no instance to match against, so it is only logged and the
// report is left to handleSmsSendNotification.
void QJEmergencyActor::handleLegacySmsSendNotification(bool success, uint32_t messageID, int32_t, int32_t) {
    if (messageID != fLastSmsMessageId)
        return;
    if (success)
        EMERG_LOG("#Actor received legacy send success notification");
    else
        EMERG_LOG("#Actor received legacy send failure notification");
}

void QJEmergencyActor::forwardTelephonyNotification(const QJTelephonyService_Type::Notification& notification,
                                                    const QJTelephonyService_Type::NotificationData& data) {
    if (fMetrics)
        fMetrics->onTelephonyNotification(notification, data);
}

// ---- the providers ----

void QJEmergencyActor::registerAsLocationClient() {
    if (fLocationClient) {
        EMERG_LOG("#Actor already registered as client of Location Controller");
        return;
    }
    EMERG_LOG("#Actor registering as client of Location Controller");
    fLocationClient = QJLocationProvider_Type::Client::create("QJLocationController", fUniverse,
                                                              &onLocationCallback, this);
}

// Ready and Session both call this on entry. The flag makes the second call do nothing, so moving
// between the two states neither doubles the registration nor interrupts the flow of fixes.
void QJEmergencyActor::registerForLocations() {
    if (!fLocationClient) {
        EMERG_LOG_ERROR("#Actor attempted to register for location notification without a client");
        return;
    }
    if (fRegisteredForLocations)
        return;
    EMERG_LOG("#Actor registering for location notifications");
    fLocationClient->registerForNotification(QJLocationProvider_Type::kNotificationLocation);
    fRegisteredForLocations = true;
}

// Disabled and Idle call this on entry. The cached fix is kept on purpose of nothing here but the
// registration; its age is checked again before it is sent.
void QJEmergencyActor::unregisterForLocations() {
    if (!fLocationClient) {
        EMERG_LOG_ERROR("#Actor attempted to unregister for location notification without client");
        return;
    }
    if (!fRegisteredForLocations)
        return;
    EMERG_LOG("#Actor unregistering for location notifications");
    fLocationClient->unregisterForNotification(QJLocationProvider_Type::kNotificationLocation);
    fRegisteredForLocations = false;
}

void QJEmergencyActor::onLocationNotification(int32_t notification,
                                              const QJLocationProvider_Type::NotificationData& data) {
    fUniverse->silo()->assertInside();
    QJCallbackProfilerSetName("QJEmergencyActor::onLocationNotification");
    PVTraceActivity activity("QJ: QJEmergencyActor::onLocationNotification");
    if (notification != QJLocationProvider_Type::kNotificationLocation) {
        EMERG_LOG("#Warning #Actor received unexpected notification %{public}d", notification);
        return;
    }
    // A fix can still arrive after the mode has gone to kNone. It is dropped, and the registration
    // is withdrawn so that no more follow.
    if (fConfig.mode() == QJEmergencyActorConfig::kNone) {
        EMERG_LOG("#Warning #Actor received location notification when not handling emergency");
        unregisterForLocations();
        return;
    }
    EMERG_LOG("#Actor received new fix");
    GNSS::DaemonLocation fix;
    fix.location = data.location;
    fix.locationPrivate = data.locationPrivate;
    const QJDaemonLocation& l = fix.location;
    // A usable new fix replaces the cached one even when it is less accurate; the check of the
    // cached fix only serves the log. An unusable new fix leaves the cached one in place.
    if (isLocationUsable("new", fix)) {
        if (isLocationUsable("cached", fCachedFix))
            EMERG_LOG("#Actor new fix is preferred over cached by default");
        fCachedFix = fix;
        EMERG_LOG("#Actor cached new fix,lat,%{private}.7f,lon,%{private}.7f,acc,%{public}.2f,speed,%{private}.1f,"
                  "course,%{private}.1f,type,%{public}d",
                  l.coordinate.latitude, l.coordinate.longitude, l.horizontalAccuracy, l.speed, l.course,
                  int(l.type));
    } else {
        EMERG_LOG("#Actor rejected new fix as unusable,lat,%{private}.7f,lon,%{private}.7f,acc,%{public}.2f,speed,"
                  "%{private}.1f,course,%{private}.1f,type,%{public}d",
                  l.coordinate.latitude, l.coordinate.longitude, l.horizontalAccuracy, l.speed, l.course,
                  int(l.type));
    }
}

void QJEmergencyActor::onSosProviderNotification(int32_t notification) {
    fUniverse->silo()->assertInside();
    QJCallbackProfilerSetName("QJEmergencyActor::onSosProviderNotification");
    PVTraceActivity activity("QJ: QJEmergencyActor::onSosProviderNotification");
    if (notification != QJLocationProvider_Type::kNotificationServiceAuthorization) {
        EMERG_LOG_ERROR("#Actor received unexpected notification %{public}d from SOS provider", notification);
        return;
    }
    checkS911UIToggle();
}

// Called when a fix arrives and again just before it is sent, because a fix that was good on
// arrival may have grown too old in the cache. The tests run in order and the first failure is the
// one logged.
bool QJEmergencyActor::isLocationUsable(const char* name, const GNSS::DaemonLocation& fix) const {
    const QJDaemonLocation& l = fix.location;
    if (!l.isValid()) {
        EMERG_LOG("#Actor %s fix is unusable due to invalid lat,%{private}.7f,lon,%{private}.7f", name,
                  l.coordinate.latitude, l.coordinate.longitude);
        return false;
    }
    const double age = QJCommonGetLocationAge(l, &fix.locationPrivate);
    // The absolute value also refuses a fix whose time lies too far in the future.
    if (std::fabs(age) > kMaxFixAge) {
        EMERG_LOG("#Actor %s fix is unusable due to age,%{public}.3f", name, age);
        return false;
    }
    // Written as a negated comparison so that a NaN accuracy is refused together with zero and
    // negative ones.
    if (!(l.horizontalAccuracy > 0) || l.horizontalAccuracy > kMaxHorizontalAccuracy) {
        EMERG_LOG("#Actor %s fix is unusable due to horizontal accuracy,%{public}.2f", name, l.horizontalAccuracy);
        return false;
    }
    if (l.integrity == 50 || l.integrity == 75) {
        EMERG_LOG("#Actor %s fix is usable", name);
        return true;
    }
    EMERG_LOG("#Actor %s fix is unusable due to low integrity,%{public}d", name, int(l.integrity));
    return false;
}

// The cache always holds a fix object, never a null; after this it is a default-constructed one,
// and that is what sendFixTimeout passes on when nothing usable is left.
void QJEmergencyActor::clearCachedFix() {
    fCachedFix = GNSS::DaemonLocation{};
}

// Run once from the constructor and again on each authorization notification. Without a client
// manager or a bundle path the toggle stays as it is.
void QJEmergencyActor::checkS911UIToggle() {
    EMERG_LOG("#Actor checking SOS/S911 UI toggle");
    const auto path = QJServiceLocationProvider::bundlePathFromServiceName(kSosServiceName);
    if (!fClientManager || !path)
        return;
    const int32_t result =
        fClientManager->syncgetClientStaticRegistrationResult(QJClientManager_Type::Name::fromBundlePath(*path));
    // Starting from the present value means that a status which is undetermined or unexpected
    // changes nothing, and updateUserToggleS911 is then given the value it already has.
    bool toggle = fConfig.userToggleS911();
    switch (result) {
    case 0:
    case 1:
        EMERG_LOG("#Actor SOS/S911 UI toggle enabled");
        toggle = true;
        break;
    case 2:
        EMERG_LOG("#Actor SOS/S911 UI toggle disabled");
        toggle = false;
        break;
    case 4:
        EMERG_LOG("#Warning #Actor SOS/S911 UI toggle status could not be determined,%{public}d", result);
        break;
    case 3:
    case 5:
    case 6:
    case 7:
        EMERG_LOG_ERROR("#Actor SOS/S911 UI toggle status unexpected value,%{public}d", result);
        break;
    default:
        break;
    }
    const uint32_t oldInstance = fConfig.activeInstance();
    const int32_t oldMode = fConfig.mode();
    if (fConfig.updateUserToggleS911(toggle)) {
        logModeTransition("#Actor mode transitioned due to SOS/S911 UI toggle", oldInstance, oldMode);
        raise(kActorConfigChange);
    }
}

// The new instance and mode are read from fConfig, so callers save the old ones before the update
// that overwrites them.
void QJEmergencyActor::logModeTransition(const char* why, uint32_t oldInstance, int32_t oldMode) const {
    EMERG_LOG("%{public}s,old inst,%{public}d,old mode,%{public}s,new inst,%{public}d,new mode,%{public}s", why,
              int(oldInstance), QJEmergencyActorConfig::modeToString(oldMode), int(fConfig.activeInstance()),
              QJEmergencyActorConfig::modeToString(fConfig.mode()));
}

// ---- the state machine ----

void QJEmergencyActor::raise(Event event) {
    fStateMachine->handleEvent(event);
}

// Runs the event in a later turn of the silo, so a handler can call this without re-entering the
// state machine while it is still working on the current event.
void QJEmergencyActor::postEvent(Event event) {
    std::weak_ptr<bool> alive = fAlive;
    fUniverse->silo()->async([this, alive, event, session = fSessionNumber] {
        // This test comes before any member is read: the block may outlast the actor, and
        // fSessionNumber would then be gone too.
        if (!alive.lock())
            return;
        // Posted for its own session: one begun since (its own assertion, its own message) is not its.
        if (session != fSessionNumber) {
            EMERG_LOG("#Actor %{public}s of an ended session,dropped", eventToString(event));
            return;
        }
        raise(event);
    });
}

bool QJEmergencyActor::isActiveEmergency() const {
    return isActive(fEmergencyState);
}

// The next state on leaving Disabled or Idle. A non-active emergency opens a session only if the
// setting allows it; otherwise Ready starts collecting fixes in case the emergency becomes active.
QJEmergencyActor::State QJEmergencyActor::ruleA() const {
    if (fEmergencyState == C::kNone)
        return kIdle;
    if (isActiveEmergency())
        return kSession;
    return fConfig.sessionForNonActiveEmergencies() ? kSession : kReady;
}

// Used from Ready, where the setting for non-active emergencies is not consulted: an active
// emergency opens a session, kNone leads back to Idle, and other states stay in Ready.
QJEmergencyActor::State QJEmergencyActor::ruleB() const {
    if (isActiveEmergency())
        return kSession;
    return fEmergencyState == C::kNone ? kIdle : kReady;
}

// Used inside a session and gives the same answers as ruleA. An answer other than kSession means
// the session is due to end, though a held assertion can delay that.
QJEmergencyActor::State QJEmergencyActor::ruleC() const {
    if (isActiveEmergency() || (fEmergencyState != C::kNone && fConfig.sessionForNonActiveEmergencies()))
        return kSession;
    return fEmergencyState == C::kNone ? kIdle : kReady;
}

// Takes the events that the handlers of Disabled, Idle and Ready do not treat themselves. It never
// changes the state. The two timer events belong to Session, so here they are logged, and a late
// release still clears the assertion.
void QJEmergencyActor::handleOutsideSession(int event, State state) {
    switch (event) {
    case kLocationServicesStatusChanged:
        if (fLocationServicesEnabled)
            break;
        if (state == kReady)
            EMERG_LOG_ERROR("#Actor LS unexpectedly turned off in Ready state, still clearing cached location");
        else
            EMERG_LOG("#Actor clearing cached location due to LS off");
        clearCachedFix();
        break;
    case kSendFixTimeout:
        EMERG_LOG("#Warning #Actor SendFixTimeout fired while %{public}s", stateToString(state));
        break;
    case kSessionAssertReleased:
        EMERG_LOG("#Warning #Actor SessionAssertReleased fired outside of Session state");
        assertSession(false);
        break;
    default:
        break;
    }
}

// An emergency change is ignored here, but its value is already in fEmergencyState. When the mode
// is switched on during an active call, ruleA therefore goes straight to Session.
int QJEmergencyActor::handler_Disabled(int event) {
    if (event == kEnter) {
        unregisterForLocations();
    } else if (event == kActorConfigChange) {
        // Done before the mode is tested, because kNone also has to reach the callbacks and
        // withdraw what an earlier mode had set.
        modifyNilrHandlingFlags();
        if (fConfig.mode() != QJEmergencyActorConfig::kNone)
            return ruleA();
    } else {
        handleOutsideSession(event, kDisabled);
    }
    return kDisabled;
}

// A configuration change that leaves a mode in force keeps Idle; only an emergency change can lead
// on from here to Ready or Session.
int QJEmergencyActor::handler_Idle(int event) {
    if (event == kEnter) {
        unregisterForLocations();
    } else if (event == kActorConfigChange) {
        modifyNilrHandlingFlags();
        if (fConfig.mode() == QJEmergencyActorConfig::kNone)
            return kDisabled;
    } else if (event == kEmergencyStateChange) {
        return ruleA();
    } else {
        handleOutsideSession(event, kIdle);
    }
    return kIdle;
}

// Registering already in Ready gives the cache a chance to hold a usable fix by the time a session
// starts its first timer.
int QJEmergencyActor::handler_Ready(int event) {
    if (event == kEnter) {
        registerForLocations();
    } else if (event == kActorConfigChange) {
        modifyNilrHandlingFlags();
        if (fConfig.mode() == QJEmergencyActorConfig::kNone)
            return kDisabled;
    } else if (event == kEmergencyStateChange) {
        return ruleB();
    } else {
        handleOutsideSession(event, kReady);
    }
    return kReady;
}

// The emergency ending does not always end the session. While the assertion is held the state
// stays kSession, and the release later posts another kEmergencyStateChange to look again.
int QJEmergencyActor::handler_Session(int event) {
    switch (event) {
    case kEnter:
        sessionEntry();
        break;
    case kExit:
        sessionExit();
        break;
    case kActorConfigChange:
        modifyNilrHandlingFlags();
        // A session entered in AML mode has no release timer, since sendFixTimeout releases its
        // assertion. After a switch to S911 that no longer happens, so the timer is set here.
        if (fConfig.mode() == QJEmergencyActorConfig::kS911) {
            if (fSessionAssertion)
                fStateMachine->setTimeoutEvent(kSessionAssertReleased, kS911SessionAssertTimeout);
        } else if (fConfig.mode() == QJEmergencyActorConfig::kNone) {
            if (isActiveEmergency())
                EMERG_LOG("#Warning #Actor unexpectedly disabled during active emergency call");
            // The assertion is dropped first, or sessionExit would find it active and log an
            // error. The code must also be recorded before the handler returns, because the exit
            // reports fSessionData and resets it.
            assertSession(false);
            updateErrorCodeForSessionData(Emergency::kOperatorUpdate);
            return kDisabled;
        }
        break;
    case kEmergencyStateChange: {
        const State target = ruleC();
        if (target == kSession)
            break;
        // An AML call that ends before its first send timer stays in Session until the message has
        // been sent. sendFixTimeout then posts the release, and the emergency change posted after
        // it ends the session.
        if (fSessionAssertion) {
            EMERG_LOG("#Actor delaying Session Exit due to session assertion");
            break;
        }
        updateErrorCodeForSessionData(Emergency::kEmergencyCallEnd);
        return target;
    }
    case kLocationServicesStatusChanged:
        if (!fLocationServicesEnabled) {
            EMERG_LOG_ERROR("#Actor LS unexpectedly turned off in Session state, still clearing cached location");
            clearCachedFix();
        }
        break;
    case kSendFixTimeout:
        sendFixTimeout();
        break;
    case kSessionAssertReleased:
        assertSession(false);
        // The event is posted instead of a state being returned, so ruleC judges the emergency as
        // it is then: an active call keeps the session running without the assertion, an ended one
        // leaves.
        postEvent(kEmergencyStateChange);
        break;
    default:
        break;
    }
    return kSession;
}

// The session number goes up before anything else is set, so answers and events of the previous
// session no longer match. The report is reset before setSessionInfoForSessionData fills in the
// session type, which updateErrorCodeForSessionData needs to pick its priority table.
void QJEmergencyActor::sessionEntry() {
    fCallStartTime = PVAbsoluteTimeGetCurrent();
    ++fSessionNumber;
    fLastSmsMessageId = 0;
    fSessionDataActive = false;
    fSessionData.reset();
    fSessionDataActive = true;
    fSessionData.startTime = fCallStartTime;
    setSessionInfoForSessionData();
    if (fGetVesperEnabled)
        fSessionData.vesperEnabled = fGetVesperEnabled();
    registerForLocations();
    const double timeout = getInitialFixTimeout();
    // Without a timeout there is no send timer and no assertion. The session stays open with
    // kBadState recorded and can end as soon as the emergency does.
    if (timeout == -1) {
        EMERG_LOG_ERROR("#Actor initial fix timeout was invalid,must be in a bad state");
        updateErrorCodeForSessionData(Emergency::kBadState);
        return;
    }
    fStateMachine->setTimeoutEvent(kSendFixTimeout, timeout);
    assertSession(true);
    // S911 sends repeatedly, so its assertion is bounded by time; in AML mode it is released after
    // the single send.
    if (fConfig.mode() == QJEmergencyActorConfig::kS911)
        fStateMachine->setTimeoutEvent(kSessionAssertReleased, kS911SessionAssertTimeout);
}

// Both timers are cancelled first so that neither fires in the state that follows. The report is
// handed over before the reset, and clearing fSessionDataActive makes late S911 answers drop out.
void QJEmergencyActor::sessionExit() {
    fStateMachine->cancelTimeoutEvent(kSendFixTimeout);
    fStateMachine->cancelTimeoutEvent(kSessionAssertReleased);
    if (fSessionAssertion) {
        EMERG_LOG_ERROR("#Actor session assertion active during Session Exit,clearing");
        assertSession(false);
    }
    if (fSessionDataActive) {
        fSessionData.logReport();
        if (fMetrics)
            fMetrics->handleEmergencySessionReport(fSessionData);
        fLastSmsMessageId = 0;
        fSessionDataActive = false;
        fSessionData.reset();
    }
}

// A send takes place even without a usable fix; the cache is emptied first so that a stale
// position is not sent as a current one. In S911 mode the timer is then set again. In AML mode it
// is not, and the assertion is released now that the one message has been tried.
void QJEmergencyActor::sendFixTimeout() {
    EMERG_LOG("#Actor report location timer fired");
    if (!isLocationUsable("cached", fCachedFix)) {
        EMERG_LOG("#Warning #Actor cached fix is not usable");
        clearCachedFix();
    }
    sendLocation(fCachedFix);
    const double timeout = getPeriodicFixTimeout();
    if (timeout != -1)
        fStateMachine->setTimeoutEvent(kSendFixTimeout, timeout);
    if (fConfig.mode() == QJEmergencyActorConfig::kAML && fSessionAssertion)
        postEvent(kSessionAssertReleased);
}

// The value -1 stands for no timeout; sessionEntry takes it as a bad state.
double QJEmergencyActor::getInitialFixTimeout() const {
    switch (fConfig.mode()) {
    case QJEmergencyActorConfig::kS911:
        return kS911InitialFixTimeout;
    case QJEmergencyActorConfig::kAML:
        return kAmlInitialFixTimeout;
    default:
        EMERG_LOG("#Warning #Actor attempted to get initial fix timeout while disabled");
        return -1;
    }
}

double QJEmergencyActor::getPeriodicFixTimeout() const {
    switch (fConfig.mode()) {
    case QJEmergencyActorConfig::kS911:
        return kS911PeriodicFixTimeout;
    case QJEmergencyActorConfig::kAML:
        // Here -1 is a regular answer: sendFixTimeout sets no further timer, which keeps AML to
        // one send per session.
        return -1;
    default:
        EMERG_LOG("#Warning #Actor attempted to get periodic fix timeout while disabled");
        return -1;
    }
}

// The type chosen at entry stays for the whole session, even if the mode changes during it. It
// selects the error priority table and decides whether updatePositionFromFix stores accuracy and
// source.
void QJEmergencyActor::setSessionInfoForSessionData() {
    switch (fConfig.mode()) {
    case QJEmergencyActorConfig::kS911:
        fSessionData.sessionType = Emergency::kEED;
        fSessionData.methodType = Emergency::kStandalone;
        fSessionData.protocol = Emergency::kHTTPS;
        fSessionData.requestReportType = Emergency::kPeriodic;
        break;
    case QJEmergencyActorConfig::kAML:
        fSessionData.sessionType = Emergency::kAML;
        fSessionData.methodType = Emergency::kStandalone;
        fSessionData.protocol = fConfig.getAmlConfig().sendBinarySms ? Emergency::kBinarySMS : Emergency::kTextSMS;
        fSessionData.requestReportType = Emergency::kSingleshot;
        break;
    default:
        EMERG_LOG("#Warning #Actor setting session type when disabled");
        fSessionData.sessionType = Emergency::kUnknownSession;
        fSessionData.methodType = Emergency::kUnknownMethod;
        fSessionData.protocol = Emergency::kUnknownProtocol;
        fSessionData.requestReportType = Emergency::kUnknownReportType;
        break;
    }
    fSessionData.nInstance = fConfig.activeInstance();
}

// Only real changes reach the client manager, so its marks alternate between on and off and a
// repeated call cannot add a second hold. Location services may be kept on by this mark, so each
// path out of a session has to clear it.
void QJEmergencyActor::assertSession(bool enable) {
    if (enable == fSessionAssertion) {
        EMERG_LOG("#Actor session assertion is already %{public}s,ignoring", enable ? "enabled" : "disabled");
        return;
    }
    EMERG_LOG("#Actor session assertion %{public}s", enable ? "enabled" : "disabled");
    fSessionAssertion = enable;
    if (fClientManager)
        fClientManager->markClientEmergencyEnablementTransitionHolder(enable, kAssertionHolder);
}

// In each case the callback that switches something off runs before the one that switches
// something on, so the lockout and the allowance for local clients are not in force together
// during a change of mode. Either callback may be unset.
void QJEmergencyActor::modifyNilrHandlingFlags() {
    switch (fConfig.mode()) {
    case QJEmergencyActorConfig::kAML:
        EMERG_LOG("#Actor sending lockout NILR");
        if (fSendAllowLocalClients)
            fSendAllowLocalClients(false);
        if (fSendNilrLockout)
            fSendNilrLockout(true);
        break;
    case QJEmergencyActorConfig::kS911:
        EMERG_LOG("#Actor sending enable NILR coex");
        if (fSendNilrLockout)
            fSendNilrLockout(false);
        if (fSendAllowLocalClients)
            fSendAllowLocalClients(true);
        break;
    default:
        EMERG_LOG("#Actor sending disable NILR lockout and coex");
        if (fSendNilrLockout)
            fSendNilrLockout(false);
        if (fSendAllowLocalClients)
            fSendAllowLocalClients(false);
        break;
    }
}

// The network values are copied into the report at each send, so the report describes the last
// one. The position is updated before the send, also when the fix is invalid.
void QJEmergencyActor::sendLocation(const GNSS::DaemonLocation& fix) {
    const uint32_t instance = fConfig.activeInstance();
    if (!fNetworkAndSimInfo.count(instance) || !fInHomeCountry.count(instance))
        checkInstance(instance, "sendLocation");
    const NetworkAndSimInfo& info = fNetworkAndSimInfo[instance];
    fSessionData.rat = Emergency::RadioAccessTechnology(info.rat);
    fSessionData.mcc = info.mcc;
    fSessionData.mnc = info.mnc;
    fSessionData.sid = info.sid;
    fSessionData.nid = info.nid;
    fSessionData.transFreq = fUplinkFreq;
    fSessionData.transBW = fUplinkBw;
    updatePositionFromFix(fix);
    fSessionData.updatePhoneNumbersAvailable(!info.phoneNumber.empty(), !fCompanionNumber.empty());
    Emergency::SessionErrorCode code = Emergency::kUnknownError;
    switch (fConfig.mode()) {
    case QJEmergencyActorConfig::kS911: {
        std::weak_ptr<bool> alive = fAlive;
        // The answer arrives after this method has returned, perhaps in another session or after
        // the actor is gone. The handler therefore keeps the session number by value and only a
        // weak reference to fAlive, which it tests before it reads a member.
        S911::ResponseHandler onResponse =
            [this, alive, session = fSessionNumber](uint32_t id, const QJDaemonLocation& sent,
                                                    std::optional<int32_t> status,
                                                    const std::optional<S911::TransportError>& error) {
                if (!alive.lock()) {
                    EMERG_LOG("#S911-HTTPS answer for message %{public}d after the actor is gone", int(id));
                    return;
                }
                // The session's report was handed over at its end; a later session's is not this post's.
                if (session != fSessionNumber || !fSessionDataActive) {
                    EMERG_LOG("#S911-HTTPS answer for message %{public}d of an ended session,not counted",
                              int(id));
                    return;
                }
                S911::handleHttpsResponse(id, sent, status, error, fSessionData);
            };
        code = S911::sendLocation(fConfig.getS911Config(), fCallStartTime, fix, info, fCompanionNumber, fUrlSession,
                                  fSessionData, onResponse);
        break;
    }
    case QJEmergencyActorConfig::kAML:
        code = AML::sendLocation(fConfig.getAmlConfig(), fix, info, fInHomeCountry[instance], fLastSmsMessageId);
        break;
    case QJEmergencyActorConfig::kNone:
        EMERG_LOG("#Warning #Actor attempted to send location in inactive mode");
        code = Emergency::kBadState;
        break;
    }
    // kSuccess from AML only means that the message centre took the message;
    // handleSmsSendNotification records the outcome later. A no-fix message records kTimeout here,
    // with priority 1, and a later send success, with priority 2, does not replace it.
    if (code != Emergency::kSuccess)
        updateErrorCodeForSessionData(code);
}

void QJEmergencyActor::updatePositionFromFix(const GNSS::DaemonLocation& fix) {
    const QJDaemonLocation& l = fix.location;
    fSessionData.positionValid = l.isValid();
    if (!fSessionData.positionValid)
        return;
    // Only the first valid fix of a session sets the time to first fix. With a start at 100 and
    // the first valid send at 108, ttff is 8, and later sends leave it alone.
    if (fSessionData.stopTime == -1) {
        fSessionData.stopTime = PVAbsoluteTimeGetCurrent();
        fSessionData.ttff = fSessionData.stopTime - fSessionData.startTime;
    }
    fSessionData.latitude = l.coordinate.latitude;
    fSessionData.longitude = l.coordinate.longitude;
    fSessionData.altitude = l.altitude;
    // An S911 session has type kEED, so its accuracy, vertical accuracy and source are not written
    // here.
    if (fSessionData.sessionType != Emergency::kEED) {
        fSessionData.accuracy = l.horizontalAccuracy;
        fSessionData.verticalAccuracy = l.verticalAccuracy;
        fSessionData.setPositionSource(l);
    }
}

// Keeps the code with the smaller priority number, and the newer one on a tie. In an AML session
// kEmergencyCallEnd replaces kUnknownError, as 4294967294 is at least 4294967293, but leaves
// kSuccess with its 2 in place. A session type without a table is logged and keeps its code.
void QJEmergencyActor::updateErrorCodeForSessionData(Emergency::SessionErrorCode code) {
    uint32_t (*priority)(Emergency::SessionErrorCode) = nullptr;
    if (fSessionData.sessionType == Emergency::kEED)
        priority = &S911::getErrorCodePriority;
    else if (fSessionData.sessionType == Emergency::kAML)
        priority = &AML::getErrorCodePriority;
    if (!priority) {
        EMERG_LOG_ERROR("#Actor updating error code for unsupported session type");
        return;
    }
    if (priority(fSessionData.errorCode) >= priority(code))
        fSessionData.errorCode = code;
}
