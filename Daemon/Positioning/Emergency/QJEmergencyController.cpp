// The emergency controller's state: construction, the observers, the state computation and what an
// emergency holds (transaction, cellular data, accuracy assertion, status bar, the client manager's
// emergency count), the enablement assertion with its release delay and the call-connect timeout.
#include "Daemon/Positioning/Emergency/QJEmergencyController.h"

#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/ClientManagement/QJClientManagerPublicProtocol.h"
#include "Daemon/Core/ClientManagement/QJStatusBarIconManagerProtocol.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/Emergency/QJEmergencyActor.h"
#include "Daemon/Positioning/Emergency/QJEmergencyControllerProtocol.h"
#include "Daemon/Positioning/Emergency/QJEmergencyLog.h"
#include "Daemon/Shared/Streaming/QJStreamingAwareLocationProviderProtocol.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceProtocol.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Telephony/PVTelephonyServer.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {

// Takes and releases must carry the same holder name to be matched, so the client manager's
// emergency enablement and the accuracy assertion both use this constant for either direction.
constexpr const char* kHolderName = "QJEmergencyController";

// Which SIM instance's states a state belongs to: 1 for 1 to 4, 2 for 6 to 9, 0 for none.
int simGroup(int32_t state) {
    // The range tests rely on the numeric order of the enum: a state inserted between the first
    // and last of a group would silently join it. State 5 falls between the ranges and belongs to
    // no SIM.
    if (state >= QJEmergencyController::kCellular && state <= QJEmergencyController::kWifi)
        return 1;
    if (state >= QJEmergencyController::kCellularS && state <= QJEmergencyController::kWifiS)
        return 2;
    return 0;
}

// The states that newState may hold back until the call connects; any other state takes effect at
// once.
bool isCellularCallState(int32_t state) {
    return state == QJEmergencyController::kCellular || state == QJEmergencyController::kCellularS ||
           state == QJEmergencyController::kPresumedCellularEmergency;
}

// The context is the controller passed to Client::create in the constructor, so the cast must name
// exactly that type.
void onTelephonyServiceNotification(int, const QJTelephonyService_Type::Notification& notification,
                                    const QJTelephonyService_Type::NotificationData& data, void* context) {
    static_cast<QJEmergencyController*>(context)->onTelephonyNotification(notification, data);
}

void onClientManagerNotification(int, const QJClientManager_Type::Notification& notification,
                                 const QJClientManager_Type::NotificationData& data, void* context) {
    static_cast<QJEmergencyController*>(context)->onClientNotification(notification, data.second);
}

// The telephony-service notifications the controller follows, in the order it registers them.
constexpr const char* kTelephonyNotifications[] = {
    "kInHomeCountryLegacyNotification",
    "kYVMessageSentNotification",
    "kYVMessageSendErrorNotification",
    "kUplinkFreqBwNotification",
    "kEmergencyModeChangeNotification",
    "kQJTelephonyServiceDisconnectedNotification",
    "kQJTelephonyServiceConnectedNotification",
    "kSimStatusChangeNotification",
    "kBundleChangeNotification",
    "kInHomeCountryNotification",
    "kRegistrationDisplayStatusNotification",
    "kDataStatusNotification",
    "kCellInfoNotification",
    "kSubscriptionChangeNotification",
    "kSmsSentNotification",
    "kSubscriberMccAndMncNotification",
    "kTwinnedCapabilityNotification",
};

// The second instance's current values, asked again because the service may have posted them before
// this client existed.
constexpr const char* kSecondInstanceQueries[] = {
    "kSubscriptionChangeNotification", "kSubscriberMccAndMncNotification", "kSimStatusChangeNotification",
    "kCellInfoNotification", "kDataStatusNotification"};

} // namespace

QJEmergencyController::QJEmergencyController(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)), fAlive(std::make_shared<bool>(true)) {
    // Read once here and then used for each decision about instance 1, so the set of instances
    // stays the same for the controller's lifetime.
    fSupportsSecondInstance = QJPlatformInfo::supportsPairedCellularGnss();
    fLocationSettings.max_load_factor(1.0f);
    fBundleLists.max_load_factor(1.0f);
    fImsi.max_load_factor(1.0f);

    // The actor is made before either client registers, because onClientNotification uses fActor
    // without a null check. Its callbacks capture this, so it must not outlive the controller; the
    // destructor resets it explicitly.
    fActor = std::make_unique<QJEmergencyActor>(
        fUniverse, [this](bool lock) { sendObserversNilrLockoutStatus(lock); },
        [this](bool allow) { sendObserversAllowLocalClientsInEmergency(allow); },
        [this] { return getVesperEnabled(); });

    const auto& vendor = fUniverse->vendor();
    fTelephonyClient =
        QJTelephonyService_Type::Client::create(&onTelephonyServiceNotification, this, fUniverse);
    EMERG_LOG("#EmergCon registerForNotification");
    for (const char* name : kTelephonyNotifications)
        fTelephonyClient->registerForNotification(name);
    // Queried only after the registrations above, so that the handlers are in place when the
    // answers arrive.
    if (fSupportsSecondInstance && vendor->isServiceEnabled("QJTelephonyService"))
        if (auto telephony = vendor->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService"))
            for (const char* name : kSecondInstanceQueries)
                telephony->queryForYvqjNotification(name);

    createPhoneNumberStatsTimer();
    if (vendor->isServiceEnabled("QJStatusBarIconManager"))
        fStatusBarIconManager =
            vendor->proxyForService<QJStatusBarIconManagerProtocol>("QJStatusBarIconManager");

    fClientManagerClient =
        QJClientManager_Type::Client::create(kHolderName, &onClientManagerNotification, this, fUniverse);
    fClientManagerClient->registerForNotification(
        QJClientManager_Type::kNotificationLocationServicesEnabledStatus);

    // When set, a release of the enablement assertion takes effect only after kQjeeaReleaseDelay;
    // onQJEmergencyEnablementAssertion checks this flag on each report.
    QJDaemonSettings::instance()->getExact("EmergencyDelayQjeeaRelease", fDelayQjeeaRelease);
    if (fDelayQjeeaRelease)
        EMERG_LOG("#EmergCon Configured to delay QJEEA release by %d s", int(kQjeeaReleaseDelay));

    for (SimInstance instance : {kEmgSim1, kEmgSim2}) {
        if (instance == kEmgSim2 && !fSupportsSecondInstance)
            break;
        // Each supported instance gets an entry up front, so registerObserver has settings to hand
        // out even before a carrier configuration has been read.
        LocationSettings settings;
        settings.simInstance = instance;
        fLocationSettings[instance] = settings;
    }

    connectToYV();

    // This timer is created once and then armed or parked by initCallConnectTimeout and
    // clearCallConnectTimeout, unlike the release timer, which is made anew for each delay.
    fCallConnectTimer = fUniverse->silo()->newTimer();
    std::weak_ptr<bool> alive = fAlive;
    // The handler holds only a weak reference, so it does not keep fAlive in existence. Once the
    // controller's members are gone the lock fails and this is not touched.
    fCallConnectTimer->setHandler([this, alive] {
        if (alive.lock())
            onCallConnectTimeout();
    });
}

QJEmergencyController::~QJEmergencyController() {
    *fAlive = false;
    // The sources of callbacks go first: timers, telephony handlers and both clients are stopped
    // before the observers and the actor they would reach. Resetting fActor earlier would leave
    // onClientNotification with a null pointer to call through.
    cancelQjeeaReleaseTimer();
    if (fCallConnectTimer)
        fCallConnectTimer->invalidate();
    if (fPhoneNumberStatsTimer)
        fPhoneNumberStatsTimer->invalidate();
    releaseTelephonyHandlers();
    fTelephonyClient.reset();
    fClientManagerClient.reset();
    fObservers.clear();
    fActor.reset();
}

const QJEmergencyController::LocationSettings*
QJEmergencyController::locationSettings(uint32_t instance) const {
    // Uses find rather than operator[], so asking about an unknown instance returns null and adds
    // no entry. The pointer refers into the map and is valid only while that entry exists.
    auto it = fLocationSettings.find(instance);
    return it == fLocationSettings.end() ? nullptr : &it->second;
}

QJEmergencyController::SettingsBlock
QJEmergencyController::makeSettingsBlock(const LocationSettings& settings) {
    // The block owns a snapshot taken now. An observer can keep it and call it later, even after
    // fLocationSettings has changed, and each call returns a fresh copy of the values as they were
    // at this moment.
    auto copy = std::make_shared<const LocationSettings>(settings);
    return [copy] { return *copy; };
}

// ---- observers ----

void QJEmergencyController::registerObserver(const std::shared_ptr<QJEmergencyClientProtocol>& observer) {
    if (!observer)
        return;
    // A new observer is sent the settings of each instance, the state, the NILR lockout and the
    // local-client flag straight away. This replay is needed because the later sends happen only
    // on a change: an observer that joins in the middle of an emergency would otherwise hear
    // nothing until the next transition.
    fObservers.insert(observer);
    for (SimInstance instance : {kEmgSim1, kEmgSim2}) {
        if (instance == kEmgSim2 && !fSupportsSecondInstance)
            break;
        auto it = fLocationSettings.find(instance);
        if (it == fLocationSettings.end()) {
            EMERG_LOG("#EmergCon #Warning inst%d settings find returned null", int(instance));
            continue;
        }
        observer->emergencySettingsChangeWithReason(makeSettingsBlock(it->second), kClientRegistration);
    }
    observer->emergencyStateChange(fEmergencyState);
    observer->shouldLockoutNilr(fNilrLockedOut);
    observer->allowLocalClientsInEmergency(fAllowLocalClients);
}

void QJEmergencyController::unregisterObserver(const std::shared_ptr<QJEmergencyClientProtocol>& observer) {
    if (observer)
        fObservers.erase(observer);
}

// ---- the enablement assertion ----

void QJEmergencyController::onQJEmergencyEnablementAssertion(bool asserted) {
    // Only the release of an assertion already recorded as held can be delayed. A first take, or
    // any report while the delay is switched off, goes straight through.
    if (!fDelayQjeeaRelease || !fIsQjeeaAsserted) {
        handleEmergencyEnablementAssertion(asserted);
        return;
    }
    if (asserted) {
        EMERG_LOG("#EmergCon QJEEA reasserted, clearing release timer");
        cancelQjeeaReleaseTimer();
        return;
    }
    // A repeated release does not extend the wait: the delay counts from the first release report,
    // and later ones change nothing until the timer fires or a new take cancels it.
    if (fQjeeaReleaseTimer) {
        EMERG_LOG("#EmergCon Already have QJEEA release timer, no need to create a new one");
        return;
    }
    EMERG_LOG("#EmergCon QJEEA release is being delayed by %d s", int(kQjeeaReleaseDelay));
    // During the delay fIsQjeeaAsserted stays true. getVesperEnabled therefore still answers true,
    // and a call that ends meanwhile falls back to the assertion state instead of kNone.
    fQjeeaReleaseTimer = fUniverse->silo()->newTimer();
    std::weak_ptr<bool> alive = fAlive;
    fQjeeaReleaseTimer->setHandler([this, alive] {
        if (!alive.lock())
            return;
        // Runs the same path as an undelayed release. The cancel that follows empties
        // fQjeeaReleaseTimer, without which the next release would find a timer and never start
        // its own delay.
        handleEmergencyEnablementAssertion(false);
        cancelQjeeaReleaseTimer();
    });
    fQjeeaReleaseTimer->setNextFireAfterDelay(kQjeeaReleaseDelay);
}

void QJEmergencyController::handleEmergencyEnablementAssertion(bool asserted) {
    EMERG_LOG("{\"msg%{public}.0s\":\"#EmergCon E911Event\", \"event\":%{public, location:escape_only}s, "
              "\"QJEEA\":%{public}hhd}",
              "", "emergencyenablementassertion", static_cast<signed char>(asserted));
    // Must be set before updateEmergencyState, which reads it to decide what a request for kNone
    // means. With the old value still true, a release would lead back to the assertion state.
    fIsQjeeaAsserted = asserted;
    if (!asserted && fQjeeaHeld) {
        // The client manager counts our own enablement too, so while we hold one its count is not zero:
        // this release was reported before our latest take reached it (a call handed from one mode to
        // another), and that take's own report follows. Requesting none now would end a live call.
        EMERG_LOG("#EmergCon QJEEA release report predates our own emergency enablement, keeping the state");
    } else {
        updateEmergencyState(asserted ? kQJEmergencyEnablementAssertion : kNone);
    }
    // Runs in both branches, so the legacy state is updated even when the new one is deliberately
    // kept.
    updateEmergencyStateLegacy();
}

void QJEmergencyController::cancelQjeeaReleaseTimer() {
    if (!fQjeeaReleaseTimer)
        return;
    // Cancelled from its own handler too: the timer object stays alive until the handler returns.
    auto timer = std::move(fQjeeaReleaseTimer);
    // The move above has already left fQjeeaReleaseTimer null, so a second cancel returns at once.
    timer->invalidate();
}

// ---- the state ----

void QJEmergencyController::updateEmergencyState(EmergencyState state) {
    EMERG_LOG("#EmergCon updateEmergencyState,fS1ModeFromYV,%d,%{public}s,fS2ModeFromYV,%d,%{public}s,"
              "fIsQjeeaAsserted,%d,state,%{public}s",
              fS1ModeFromYV, emergencyModeToString(fS1ModeFromYV), fS2ModeFromYV,
              emergencyModeToString(fS2ModeFromYV), int(fIsQjeeaAsserted), toString(state));
    // The end of a call is not always the end of the emergency: while the assertion is held, a
    // request for kNone becomes the assertion state, and only with it released does the state
    // reach kNone.
    if (state == kNone) {
        newState(fIsQjeeaAsserted ? kQJEmergencyEnablementAssertion : kNone);
    } else if (state == kQJEmergencyEnablementAssertion) {
        // An emergency call, or a call state waiting for its connection, wins over the assertion.
        if (fEmergencyState == kNone && fRequestedState == kNone)
            newState(state);
    } else {
        newState(state);
    }
}

// Two fields carry the state: fRequestedState is what was last asked for here, fEmergencyState
// what is in force and published. They differ while a cellular call waits for its connection, and
// updateCallConnected or onCallConnectTimeout then calls this again with the requested one.
void QJEmergencyController::newState(EmergencyState state) {
    fRequestedState = state;
    // Asking for the state in force also withdraws a waiting one. With kNone in force and
    // kCellular waiting, a request for kNone stops the timeout and nobody is told of the call.
    if (state == fEmergencyState) {
        EMERG_LOG("#EmergCon,newState,ignoring,fEmergencyState,%d,state,%d", int(fEmergencyState),
                  int(state));
        clearCallConnectTimeout();
        return;
    }
    // Returns before anything is taken or published, so observers and the actor still see the old
    // state. fRequestedState, stored above, is the only trace of the call besides the running
    // timeout.
    if (fDelayEmergencyUntilCallConnect && isCellularCallState(state) && !fCallConnected) {
        EMERG_LOG("{\"msg%{public}.0s\":\"#EmergCon delaying emergency state until call connects\", "
                  "\"state\":%{public}d, \"StringifiedState\":%{public, location:escape_only}s}",
                  "", int(state), toString(state));
        initCallConnectTimeout();
        return;
    }
    clearCallConnectTimeout();
    // A direct move between the SIM groups, such as 1 to 6, is published in two steps, so that
    // receivers leave the first SIM's state before entering the second's. fEmergencyState is not
    // touched by the intermediate step, so exitEmergency does not run and the transaction stays
    // held throughout.
    const int from = simGroup(fEmergencyState), to = simGroup(state);
    if (from != 0 && to != 0 && from != to) {
        EMERG_LOG_FAULT("#EmergCon Unexpected Switch for Emergency states fEmergencyState,%d,state,%d",
                        int(fEmergencyState), int(state));
        const EmergencyState between = fIsQjeeaAsserted ? kQJEmergencyEnablementAssertion : kNone;
        for (const auto& observer : fObservers)
            observer->emergencyStateChange(between);
        fActor->handleEmergencyStateChange(between);
    }
    // Brings our own hold in line with the new state. handleEmergencyEnablementAssertion later
    // consults fQjeeaHeld to tell an outdated release report from a real one.
    setQJEEA(isActiveEmergency(state));
    const EmergencyState old = fEmergencyState;
    fEmergencyState = state;
    // The resources follow only the edges to and from kNone. A move from the assertion state to
    // kCellular runs neither branch, so the transaction and the forced cellular data carry over
    // instead of being taken twice.
    if (state == kNone && old != kNone)
        exitEmergency();
    else if (old == kNone && state != kNone)
        enterEmergency();
    EMERG_LOG(
        "{\"msg%{public}.0s\":\"#EmergCon E911Event\", \"event\":%{public, location:escape_only}s, "
        "\"Emergency: state\":%{public}d, \"Emergency: StringifiedState\":%{public, location:escape_only}s}",
        "", "newState", int(state), toString(state));
    // Comes last, so that an observer asking back finds the new fEmergencyState and the resources
    // already taken or released.
    publishState(state);
}

void QJEmergencyController::publishState(EmergencyState state) {
    for (const auto& observer : fObservers)
        observer->emergencyStateChange(state);
    fActor->handleEmergencyStateChange(state);
}

// Repeated values are dropped, so takes and releases reach the client manager strictly in turn;
// its count would drift if a second take were sent for one release.
void QJEmergencyController::setQJEEA(bool hold) {
    if (hold == fQjeeaHeld) {
        EMERG_LOG("#EmergCon setQJEEA,Current,%d,New,%d,ignoring", int(fQjeeaHeld), int(hold));
        return;
    }
    EMERG_LOG("#EmergCon setQJEEA,Current,%d,New,%d", int(fQjeeaHeld), int(hold));
    fQjeeaHeld = hold;
    // The proxy is fetched on the first change that finds the service enabled and kept from then
    // on.
    if (!fClientManager && fUniverse->vendor()->isServiceEnabled("QJClientManager"))
        fClientManager =
            fUniverse->vendor()->proxyForService<QJClientManagerPublicProtocol>("QJClientManager");
    if (fClientManager)
        fClientManager->markClientEmergencyEnablementTransitionHolder(hold, kHolderName);
}

void QJEmergencyController::enterEmergency() {
    EMERG_LOG("#EmergCon,EnterEmergency");
    // The transaction comes first here and goes last in exitEmergency, so it covers the whole time
    // in which the other resources are being taken and given back.
    createTransaction();
    setAccuracyEnablementAssertion(true);
    enableCellularData(true);
    if (fStatusBarIconManager)
        fStatusBarIconManager->setE911Active(true);
}

void QJEmergencyController::exitEmergency() {
    EMERG_LOG("#EmergCon,ExitEmergency");
    if (fStatusBarIconManager)
        fStatusBarIconManager->setE911Active(false);
    // Forgets the connection of the finished call. Left true, it would let the next cellular call
    // skip the wait in newState.
    fCallConnected = false;
    enableCellularData(false);
    setAccuracyEnablementAssertion(false);
    releaseTransaction();
}

void QJEmergencyController::createTransaction() {
    if (fTransaction) {
        EMERG_LOG_FAULT("#EmergCon Creating new transaction without releasing previous one");
        fTransaction.reset();
    }
    EMERG_LOG("#EmergCon Creating os transaction QJEmergency");
    fTransaction = std::make_unique<PVTransaction>("QJEmergency");
}

void QJEmergencyController::releaseTransaction() {
    // An exit without a held transaction is logged and otherwise harmless, since there is nothing
    // to reset.
    if (!fTransaction) {
        EMERG_LOG_ERROR("#EmergCon Attempt to release transaction that was already released");
        return;
    }
    EMERG_LOG("#EmergCon Release os transaction QJEmergency");
    fTransaction.reset();
}

void QJEmergencyController::enableCellularData(bool enable) {
    if (!fServerConnection)
        return;
    bool enabled = false;
    // A failed query counts as data being off, so an emergency that begins then still asks for
    // data to be turned on.
    if (YVServerConnectionGetCellularDataIsEnabled(fServerConnection, &enabled).domain != 0)
        enabled = false;
    if (enable) {
        if (enabled)
            return;
        // Records that the switch was ours. On exit this flag decides, not the value just queried,
        // so data is turned off only if this controller turned it on.
        fCellularDataForced = true;
        EMERG_LOG("#EmergCon forcing cellular data on");
        YVServerConnectionSetCellularDataIsEnabled(fServerConnection, true);
    } else if (fCellularDataForced) {
        // Data the user had on before the emergency stays on.
        fCellularDataForced = false;
        EMERG_LOG("#EmergCon forcing cellular data off");
        YVServerConnectionSetCellularDataIsEnabled(fServerConnection, false);
    }
}

void QJEmergencyController::setAccuracyEnablementAssertion(bool take) {
    // On other platforms than the watch both the take and the release do nothing.
    if (!QJPlatformInfo::isWatch())
        return;
    if (take) {
        const auto& vendor = fUniverse->vendor();
        if (!fStreamingAwareProvider && vendor->isServiceEnabled("QJStreamingAwareLocationProvider"))
            fStreamingAwareProvider = vendor->proxyForService<QJStreamingAwareLocationProviderProtocol>(
                "QJStreamingAwareLocationProvider");
        if (fStreamingAwareProvider)
            fStreamingAwareProvider->takeAccuracyEnablementAssertionForClientWithDesiredAccuracy(kHolderName,
                                                                                                 -1.0);
    } else if (fStreamingAwareProvider) {
        // Reached only if a take obtained the provider; the release does not fetch one, as without
        // it nothing was taken.
        fStreamingAwareProvider->releaseAccuracyEnablementAssertionForClient(kHolderName);
    }
}

// ---- the call status ----

void QJEmergencyController::updateCallConnected(bool, bool connected) {
    if (connected == fCallConnected)
        return;
    // Stored before newState runs, because newState tests it to decide whether to wait.
    fCallConnected = connected;
    // Connecting applies the state that was held back. If none was waiting, the requested state is
    // the one in force and newState ignores it. A disconnect only clears the flag and leaves the
    // state as it is.
    if (connected)
        newState(fRequestedState);
}

void QJEmergencyController::initCallConnectTimeout() {
    // Repeated requests while waiting keep the first deadline, so a stream of status updates
    // cannot postpone the timeout.
    if (fCallConnectTimeoutArmed)
        return;
    EMERG_LOG("#EmergCon setting call connect timeout for %{public}f s", kCallConnectTimeout);
    fCallConnectTimer->setNextFireAfterDelay(kCallConnectTimeout);
    fCallConnectTimeoutArmed = true;
}

void QJEmergencyController::clearCallConnectTimeout() {
    if (!fCallConnectTimeoutArmed)
        return;
    EMERG_LOG("#EmergCon clearing call connect timeout");
    // Parked rather than invalidated, so that the same timer and handler can be armed again for
    // the next call.
    fCallConnectTimer->setNextFireTime(kQJTimerNever);
    fCallConnectTimeoutArmed = false;
}

void QJEmergencyController::onCallConnectTimeout() {
    EMERG_LOG("#Warning #EmergCon call connect timeout fired");
    // Clears the armed flag before anything else, so that a later call can arm the timer again.
    clearCallConnectTimeout();
    if (!fCallConnected) {
        // After the timeout the call is treated as connected, so newState lets the waiting state
        // through. Without this, a call whose connection is never reported would never enter the
        // emergency state.
        fCallConnected = true;
        newState(fRequestedState);
    }
}

// ---- what the actor asks and sends ----

bool QJEmergencyController::getVesperEnabled() {
    // A held assertion wins over the carrier settings, which are not even looked at.
    if (fIsQjeeaAsserted) {
        EMERG_LOG("#EmergCon Vesper enabled due to QJEEA");
        return true;
    }
    // Instance 0, and instance 1 only where it exists; a lookup makes no entry (a made one would carry
    // the default flag, true, whatever the carrier says).
    bool enabled = false;
    for (SimInstance instance : {kEmgSim1, kEmgSim2}) {
        if (instance == kEmgSim2 && !fSupportsSecondInstance)
            break;
        // One permitting instance is enough: false for instance 0 and true for instance 1 gives
        // true, whichever SIM carries the emergency.
        if (const LocationSettings* settings = locationSettings(instance))
            enabled = enabled || settings->enableCpiDuringEmergencyMode;
    }
    return enabled;
}

void QJEmergencyController::sendObserversNilrLockoutStatus(bool lock) {
    const char* word = lock ? "locked" : "unlocked";
    if (lock == fNilrLockedOut) {
        EMERG_LOG("#EmergCon NILR already %{public}s", word);
        return;
    }
    // Stored before the observers are told, so that the value replayed by registerObserver matches
    // what the others receive.
    fNilrLockedOut = lock;
    EMERG_LOG("#EmergCon NILR %{public}s", word);
    for (const auto& observer : fObservers)
        observer->shouldLockoutNilr(lock);
    // The lockout and local clients are not meant to be on together. The clash is logged after the
    // observers have been told; neither flag is changed back.
    if (fAllowLocalClients && fNilrLockedOut)
        EMERG_LOG_FAULT("#EmergCon enabled NILR lockout when NILR coex was already enabled");
}

void QJEmergencyController::sendObserversAllowLocalClientsInEmergency(bool allow) {
    if (allow == fAllowLocalClients) {
        EMERG_LOG("#EmergCon already %{public}s local clients during emergency",
                  allow ? "allowing" : "disallowing");
        return;
    }
    fAllowLocalClients = allow;
    EMERG_LOG("#EmergCon %{public}s local clients during emergency", allow ? "allow" : "disallow");
    for (const auto& observer : fObservers)
        observer->allowLocalClientsInEmergency(allow);
    // The mirror of the check in sendObserversNilrLockoutStatus, so the clash is reported
    // whichever of the two flags comes second.
    if (fNilrLockedOut && fAllowLocalClients)
        EMERG_LOG_FAULT("#EmergCon enabled NILR coex when NILR lockout was already enabled");
}

void QJEmergencyController::onClientNotification(int32_t notification, int32_t status) {
    // The controller's state has no lock, so this handler must run on the universe's silo.
    fUniverse->silo()->assertInside();
    QJCallbackProfilerSetName("QJEmergencyController::onClientNotification");
    PVTraceActivity activity("QJ: QJEmergencyController::onClientNotification");
    PVLOG_DEFAULT(QJNotifierDetail::log(),
                  "{\"msg%{public}.0s\":\"QJ: QJEmergencyController::onClientNotification\", "
                  "\"event\":%{public, location:escape_only}s, \"this\":\"%{public}p\"}",
                  "", "activity", static_cast<void*>(this));
    if (notification != QJClientManager_Type::kNotificationLocationServicesEnabledStatus)
        return;
    // Only a status of exactly 1 means enabled; 0, 2 or a negative value is passed on to the actor
    // as disabled.
    const bool enabled = status == 1;
    EMERG_LOG("{\"msg%{public}.0s\":\"#EmergCon Location Services status change\", \"enabled\":%{public}hhd}",
              "", static_cast<signed char>(enabled));
    fActor->handleLocationServicesStatusChange(enabled);
}

// ---- shutdown ----

void QJEmergencyController::shutdown(std::function<void()> completion) {
    // Each unregistration is tried, so a shutdown without a telephony connection says so for each.
    unregisterTelephonyNotifications();
    // An empty completion ends the shutdown here, after the notifications have been unregistered;
    // calling an empty std::function would throw.
    if (!completion) {
        EMERG_LOG_ERROR(
            "#EmergCon No final task to perform when shutting down.  This can race with notification "
            "callbacks");
        return;
    }
    // With a connection the completion is handed to the barrier and shutdown does not run it
    // itself. Without one it runs right here, before shutdown returns, so a caller must be ready
    // for either.
    if (fServerConnection)
        YVServerConnectionSendBarrier(fServerConnection, std::move(completion));
    else
        completion();
}
