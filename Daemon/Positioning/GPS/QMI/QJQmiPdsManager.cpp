/*
 * Keeps one client connection to the modem's positioning service and runs it as a state machine
 * from Stopped through Registering and Initializing to Running, with Sleeping, ResetClient and
 * HandleError beside it. start() connects the adapter, whose started event leads to registered();
 * that installs the indication handlers and schedules the two receiver set-up steps. The first
 * readable service-state answer then moves Initializing to Running and tells the clients that the
 * baseband is open. Requests built here, apart from the LPP query, pass through sendQmiMessage(),
 * which drops them outside Initializing and Running; answers return on the silo to
 * handleResponse(). State is guarded by the manager's mutex, and deferred work checks an alive
 * flag that the destructor drops.
 */
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManager.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiClientAdapter.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiDiag.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsMessages.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiTlv.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVStringFormat.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {
// Request ids. An answer carries the id of its request, so handleResponse() switches on the same
// values.
constexpr uint16_t kReset = 0x0000;
constexpr uint16_t kSetEventReport = 0x0001;
constexpr uint16_t kGetGpsServiceState = 0x0020;
constexpr uint16_t kSetGpsServiceState = 0x0021;
constexpr uint16_t kSetNmeaConfig = 0x0027;
constexpr uint16_t kSetDefaultTrackingSession = 0x002A;
constexpr uint16_t kForceXtraDownload = 0x002D;
constexpr uint16_t kSetAutoTrackingState = 0x0031;
constexpr uint16_t kResetGpsServiceData = 0x0034;
constexpr uint16_t kGetGpsServiceVersion = 0x0036;
constexpr uint16_t kGetDpoConfig = 0x003F;
constexpr uint16_t kSetSpiStreamingReport = 0x0046;
constexpr uint16_t kGetLppConfig = 0x007D;
constexpr uint16_t kSetLppConfig = 0x007E;
constexpr uint16_t kCancelOngoingSession = 0x0084;
constexpr uint16_t kInjectXtraData = 0x0037;
constexpr uint16_t kInjectSensorData = 0x0052;
constexpr uint16_t kSetSvUseReporting = 0x5557;
// The indications registered() installs a handler for; an id left out here gets none from it.
// 0x0001, 0x0020 and 0x0046 also occur as request ids above: an indication and an answer with the
// same number reach different handlers.
constexpr uint16_t kIndications[] = {0x0001, 0x0020, 0x0045, 0x009F, 0x0046, 0x555A, 0x5558, 0x0085, 0x0086};

// The process-wide service version the engine reported.
int32_t sQmiPdsMajorVersion = -1;
// -1 in both halves means that no version has been reported yet, so setQmiPdsVersion() stores the
// first one without a mismatch fault. Reported halves are read from unsigned bytes and cannot
// collide with -1.
int32_t sQmiPdsMinorVersion = -1;

// Request-mask bit of each event-report TLV, in TLV order.
struct EventBit {
    // Type of the one-byte TLV that carries the flag.
    uint8_t tlv;
    // Position of the flag in the request mask, counted from the lowest bit.
    int bit;
};
// The bit order does not follow the TLV order: TLV 0x11 takes bit 11 and TLV 0x1D takes bit 10.
// Bit 18 has no row, so setting it in a mask changes nothing in the message.
constexpr EventBit kEventBits[] = {{0x10, 0},  {0x11, 11}, {0x12, 1},  {0x13, 2},  {0x14, 3},  {0x15, 4},
                                   {0x16, 5},  {0x17, 6},  {0x18, 7},  {0x19, 8},  {0x1A, 9},  {0x1B, 21},
                                   {0x1C, 22}, {0x1D, 10}, {0x1E, 12}, {0x1F, 13}, {0x20, 14}, {0x21, 15},
                                   {0x22, 16}, {0x23, 17}, {0x2A, 19}, {0x2B, 20}};

// Moves one bit of the mask to another position and drops all others: bitTo(0x40, 6, 2) takes bit
// 6 and gives 0x04.
uint32_t bitTo(uint32_t mask, int from, int to) {
    return ((mask >> from) & 1u) << to;
}

// Callers may use the value only after a true return; the constructor passes the same variable for
// several keys and relies on that.
template <class T> bool readSetting(const char* key, T& value) {
    return QJDaemonSettings::instance()->getExact(key, value);
}

void statusCallback(int, const QJDaemonStatus_Type::Notification& n,
                    const QJDaemonStatus_Type::NotificationData&, void* context) {
    PVTraceActivity activity("QJ: QJQmiPdsManager::onStatusNotification");
    QJ_QMI_DEBUG("{\"msg%{public}.0s\":\"QJQmiPdsManager::onStatusNotification\", \"event\":\"activity\", "
                 "\"this\":\"%p\"}",
                 "", context);
    // The context is the manager pointer handed to Client::create() in the constructor. The
    // assertion checks that the callback arrives inside the manager's silo, where the rest of its
    // work runs.
    auto* manager = static_cast<QJQmiPdsManager*>(context);
    manager->universe()->silo()->assertInside();
    manager->onStatusNotification(int(n));
}
} // namespace

// HandleError has no case of its own, so its name doubles as the answer for any value not listed.
const char* QJQmiPdsManager::stateName(int32_t state) {
    switch (state) {
    case Stopped:
        return "Stopped";
    case Registering:
        return "Registering";
    case Initializing:
        return "Initializing";
    case Running:
        return "Running";
    case Sleeping:
        return "Sleeping";
    case ResetClient:
        return "ResetClient";
    default:
        return "HandleError";
    }
}

// Prepares everything but connects nothing: the defaults come first, then the settings that
// override them, then the handlers, so that an event arriving after start() finds a complete
// manager.
QJQmiPdsManager::QJQmiPdsManager(const char* name, std::shared_ptr<QJIntersiloUniverse> universe)
    : QJQmiPdsManager_Type::Notifier(name, universe) {
    fClientAdapter = QJQmiClientAdapter::create(universe, QJQmiClientAdapter::kServicePds, "QMI-PDS", false);
    fIsVornelBaseband = QJPlatformInfo::isHardwareFamily1();
    // These defaults go to the engine as a whole in configureReceiver(). Some are adjusted by
    // hardware family further down, so a change here may not be the value that is finally sent.
    fNavigationConfig.gyroDataVariance = 0.0625f;
    fNavigationConfig.gyroBiasRandomWalk = 1e-05f;
    fNavigationConfig.virtualGyroGravityAvgLength = 20;
    fNavigationConfig.velocityConstraintVariance = 25.0f;
    fNavigationConfig.positioningMethod = 2;
    fNavigationConfig.velocityRandomWalkSpectralDensity = 0.017136f;
    fNavigationConfig.accelerationRandomWalkSpectralDensity = 0.00050784f;
    fNavigationConfig.angleRandomWalkSpectralDensity = 0.0038446f;
    fNavigationConfig.rateRandomWalkSpectralDensity = 0.00013776f;
    fNavigationConfig.maximumDeadReckoningTime = 12;
    fNavigationConfig.insFilterCrossCheckSigmaLowThreshold = 2;
    fNavigationConfig.insFilterCrossCheckSigmaHighThreshold = 10;
    fNavigationConfig.maxVehicleDeadReckoningTime = 120;

    // Shared by the integer settings below. Each use stands behind a successful read, so the value
    // left by an earlier key is not taken for a later one.
    long long value = 0;
    if (readSetting("ImdForceBlank", value))
        fImdForceBlank = value == 1;
    if (readSetting("ImdSimulateBlank", value))
        fImdSimulateBlank = int32_t(value);
    // The presence of the setting is what marks the mode as overridden; a value other than 1
    // switches the mode off but still counts as an override.
    if (readSetting("GpsLowPowerEnable", value)) {
        fLowPowerModeOverridden = true;
        fLowPowerMode = value == 1;
    }
    if (readSetting("GPSTTAllowed", value))
        fTimeTransferAllowed = value == 1;
    // The setting can only forbid time transfer. On a platform without support the result is false
    // whatever the setting says.
    const bool supported = QJPlatformInfo::supportsGpsTimeTransfer();
    fTimeTransferAllowed = fTimeTransferAllowed && supported;
    QJ_QMI_DEBUG("GPSTT,GPSTTAllowed,%d,isSupportedPlatform,%d", fTimeTransferAllowed, supported);
    // The limit below is written as !(x >= 0.2) and not as x < 0.2, so that a NaN from the
    // settings also ends up at 0.2: each comparison with NaN is false.
    double interval = 0;
    if (readSetting("GPSTTInterval", interval))
        fTimeTransferInterval = interval;
    // A pulse more often than every 0.2 s would not leave the engine time to measure the last one.
    if (!(fTimeTransferInterval >= 0.2))
        fTimeTransferInterval = 0.2;
    QJ_QMI_DEBUG("GPSTT,GPSTTInterval,%.3lf", fTimeTransferInterval);

    using Adapter = QJQmiClientAdapter;
    // The client's callback queue may still call a handler while the manager goes away on its silo: a
    // handler touches nothing of the manager there, it only posts to the silo, where the alive check is
    // ordered with the manager's destruction.
    std::weak_ptr<bool> alive = fAlive;
    // Held by the handlers themselves, so that the silo they post to still exists when an event
    // arrives after the manager has gone.
    std::shared_ptr<QJSilo> silo = universe->silo();
    // Turns a piece of work on the manager into an adapter event handler. The event's integer
    // argument is dropped; a handler that needs it has to capture it, as the error handler below
    // does.
    auto post = [this, alive, silo](std::function<void(QJQmiPdsManager&)> work) {
        return [this, alive, silo, work](int) {
            silo->async([this, alive, work] {
                if (alive.lock())
                    work(*this);
            });
        };
    };
    fClientAdapter->setEventHandler(Adapter::kClientStarted,
                                    post([](QJQmiPdsManager& m) { m.registered(); }));
    fClientAdapter->setEventHandler(Adapter::kClientStopped,
                                    post([](QJQmiPdsManager& m) { m.deregistered(); }));
    fClientAdapter->setEventHandler(Adapter::kPingTimer, post([](QJQmiPdsManager& m) { m.pingCallback(); }));
    fClientAdapter->setEventHandler(Adapter::kEmergencyCallExit,
                                    post([](QJQmiPdsManager& m) { m.handleEmergencyCallExit(); }));
    fClientAdapter->setEventHandler(Adapter::kEmergencyCallEnter,
                                    post([](QJQmiPdsManager& m) { m.handleEmergencyCallEntry(); }));
    fClientAdapter->setEventHandler(Adapter::kLowPowerEnter,
                                    post([](QJQmiPdsManager& m) { m.handleLowPowerEntry(); }));
    fClientAdapter->setEventHandler(Adapter::kLowPowerExit,
                                    post([](QJQmiPdsManager& m) { m.handleLowPowerExit(); }));
    fClientAdapter->setResponseNameProvider(&pds::messageName);
    fClientAdapter->setResponseTlvNameProvider(&pds::responseTlvName);
    fClientAdapter->setIndicationNameProvider(&pds::indicationName);
    fClientAdapter->setIndicationTlvNameProvider(&pds::indicationTlvName);
    // The wrapper made by post() ignores its argument, so the error travels in the capture and the
    // wrapper is called at once with a dummy 0. The work still runs later on the silo.
    fClientAdapter->setErrorHandler(Adapter::kErrorRecoveryAfterEmergencyCall, [post](int error) {
        post([error](QJQmiPdsManager& m) { m.handleErrorDuringEmergencyCall(error); })(0);
    });

    // Values from 1 to 13 are taken; with anything else the member keeps its initial value.
    if (readSetting("ImdForceWifiAssociation", value) && value >= 1 && value <= 13)
        fDefaultsForceWifiAssociation = int32_t(value);
    QJ_QMI_DEBUG("IMD: fDefaultsForceWifiAssociation,%d", fDefaultsForceWifiAssociation);

    // Without this client the manager still works, but fDeviceSleeping is no longer updated from
    // sleep and wake, and set-up is then postponed only by the Sleeping state.
    fDaemonStatusClient = QJDaemonStatus_Type::Client::create(&statusCallback, this, universe);
    if (fDaemonStatusClient) {
        fDaemonStatusClient->registerForNotification(QJDaemonStatus_Type::kNotificationSleep);
        fDaemonStatusClient->registerForNotification(QJDaemonStatus_Type::kNotificationWake);
    }

    long long period = 0;
    // A periodic forced recovery, active only with a positive period in the settings. A missing
    // setting, zero or a negative number leaves the timer uncreated.
    if (readSetting("PdsHandleErrorPeriod", period) && period > 0) {
        QJ_QMI_DEFAULT("#Warning Reseting the bb every %u seconds", unsigned(period));
        // The timer needs a dispatch queue, which only a dispatch silo offers. With another kind
        // of silo the cast gives null, a fault is logged and the manager runs on without the
        // timer.
        auto silo = std::dynamic_pointer_cast<QJDispatchSilo>(universe->silo());
        fBasebandResetTimer = silo ? PVDispatchTimerSource::create(silo->queue()) : nullptr;
        if (!fBasebandResetTimer) {
            QJ_QMI_FAULT("Unable to create the reset timer");
        } else {
            // The timer's handler may fire close to the destruction; it goes through the alive
            // check here and through postOnSilo()'s own check before anything is done.
            std::weak_ptr<bool> alive = fAlive;
            fBasebandResetTimer->setEventHandler([this, alive] {
                if (alive.lock())
                    postOnSilo([](QJQmiPdsManager& m) {
                        m.handleError("Pds - Timer fired to initiate Error Handling");
                    });
            });
            // Seconds to nanoseconds in 64 bits: 5 s is 5,000,000,000 ns, which would already
            // overflow a 32-bit number.
            const uint64_t periodNs = uint64_t(period) * 1000000000ull;
            fBasebandResetTimer->setTimer(PVMachAbsoluteTime() + periodNs, periodNs, 500000000ull);
            fBasebandResetTimer->resume();
        }
    }

    // The method is a bit mask starting at 2. A platform later than both family 2 and family 3
    // ends with 2 | 4 | 8 = 14, one later than family 2 only with 2 | 4 = 6.
    if (QJPlatformInfo::isLaterThanHardwareFamily2())
        fNavigationConfig.positioningMethod |= 4;
    if (QJPlatformInfo::isLaterThanHardwareFamily3())
        fNavigationConfig.positioningMethod |= 8;
    if (QJPlatformInfo::isLaterThanHardwareFamily5())
        fNavigationConfig.maximumDeadReckoningTime = 40;

    // fDiag stays null unless the setting is present and true; its users test for null before
    // calling it.
    bool diag = false;
    if (readSetting("GpsZephyrQmiDiag", diag) && diag) {
        fDiag = QJQmiDiag::create(universe);
        fClientAdapter->setDiag(fDiag);
    }
}

QJQmiPdsManager::~QJQmiPdsManager() {
    // Dropped first, so that work already queued on the silo finds the flag gone and does nothing
    // with this object.
    fAlive.reset();
    // A low-power request may still be waiting for this manager's consent. Granting it here keeps
    // a manager that is going away from holding it up.
    if (fClientAdapter)
        fClientAdapter->okToEnterLowPower();
    if (fBasebandResetTimer)
        fBasebandResetTimer->cancel();
    fBasebandResetTimer.reset();
    if (fClientAdapter) {
        fClientAdapter->setResponseNameProvider({});
        fClientAdapter->setResponseTlvNameProvider({});
        fClientAdapter->setIndicationNameProvider({});
        fClientAdapter->setIndicationTlvNameProvider({});
        // The loop depends on the adapter's event ids being contiguous from kClientStarted to
        // kLowPowerExit. An event added outside that range has to be cleared separately, as the
        // error handler is.
        for (int event = QJQmiClientAdapter::kClientStarted; event <= QJQmiClientAdapter::kLowPowerExit;
             ++event)
            fClientAdapter->setEventHandler(event, {});
        fClientAdapter->setErrorHandler(QJQmiClientAdapter::kErrorRecoveryAfterEmergencyCall, {});
    }
}

std::string QJQmiPdsManager::notificationName(QJQmiClientManager_Type::Notification n) {
    return std::to_string(int(n));
}

// Runs the work later on the silo, or silently not at all if the manager has been destroyed by
// then. The mutex is not taken here, so the work has to lock for itself; the methods posted this
// way do.
void QJQmiPdsManager::postOnSilo(std::function<void(QJQmiPdsManager&)> work) {
    std::weak_ptr<bool> alive = fAlive;
    universe()->silo()->async([this, alive, work = std::move(work)] {
        if (alive.lock())
            work(*this);
    });
}

// Delayed work cannot be withdrawn once posted. Anything may have happened in the meantime, so a
// step posted this way has to check the state again when it runs, as receiverStepsAllowInit() does
// for the set-up.
void QJQmiPdsManager::afterOnSilo(double seconds, std::function<void(QJQmiPdsManager&)> work) {
    std::weak_ptr<bool> alive = fAlive;
    universe()->silo()->afterInterval(seconds, [this, alive, work = std::move(work)] {
        if (alive.lock())
            work(*this);
    });
}

std::string QJQmiPdsManager::requestLogName(uint16_t id) {
    // The table's names carry the namespace and the ids outside it have only their sender's name; a
    // request line shows both the same way, as the bare message name.
    std::string name = pds::senderName(id);
    // Only a prefix is removed: a name without it, or shorter than it, is left as it is.
    constexpr std::string_view kNamespace = "qmi::pds::";
    if (name.compare(0, kNamespace.size(), kNamespace) == 0)
        name.erase(0, kNamespace.size());
    return name;
}

// The senders log before they look at the client or the state, so a logged line shows that a
// request was wanted, not that it left.
void QJQmiPdsManager::logRequest(uint16_t id, const char* format, ...) {
    // Sized to the fields: the enhanced navigation configuration alone runs past 400 bytes.
    va_list args;
    va_start(args, format);
    const std::string fields = PVStringWithFormatV(format, args);
    va_end(args);
    QJ_QMI_DEBUG("QMI,0x%04X,%{public}s,%{public}s", id, requestLogName(id).c_str(), fields.c_str());
}

// Gives 0 both when nobody has registered and after shutdown, when the registrations are not
// consulted.
size_t QJQmiPdsManager::clientsFor(QJQmiClientManager_Type::Notification n) {
    MutexLock lock(mutex());
    if (isShutdown())
        return 0;
    auto* registrations = registrationsFor(n);
    return registrations ? registrations->size() : 0;
}

// With checkCount false the notification is raised without looking at the number of registrations,
// as is done for baseband opened and closed. clientsFor() locks the mutex again while it is held
// here, and many methods nest in the same way, so mutex() has to be recursive.
void QJQmiPdsManager::raise(QJQmiClientManager_Type::Notification n, bool checkCount) {
    MutexLock lock(mutex());
    if (checkCount && clientsFor(n) == 0)
        return;
    notifyClients(n, false);
}

void QJQmiPdsManager::changeState(State next) {
    // Keeps fPreviousState through a second stop. A reset goes ResetClient, then Stopped in
    // releaseClient(), then Stopped again in deregistered(); if that last step were recorded, the
    // previous state would read Stopped and deregistered() would not connect again.
    if (fState == Stopped && next == Stopped)
        return;
    fPreviousState = fState;
    fState = next;
    QJ_QMI_DEBUG("QCLIENT_STATE, newState, %{public}s, prevState, %{public}s", stateName(fState),
                 stateName(fPreviousState));
}

// Forgets what belonged to one connection of the engine. The tracking parameters, the delete masks
// and fClearGnssDataPending are left alone on purpose of use: they are applied again once the
// engine is back.
void QJQmiPdsManager::clearSessionState() {
    fTrackingSessionRequested = false;
    fSpiStreamingEnabled = false;
    fAccelStreamingReady = false;
    fGyroStreamingReady = false;
    fEmergencySuplShouldBeActive = false;
    fMaxXtraFileSize = 0;
    fReportedTrackingState = 0;
    fQueriedTrackingState = 0;
    fNoClientPingCount = 0;
    fWrongTrackingStateCount = 0;
    fNoTrackingStateResponseCount = 0;
}

// Asks the adapter at each call instead of keeping a flag, so a connection lost since the last
// event is noticed.
bool QJQmiPdsManager::clientStarted() {
    MutexLock lock(mutex());
    return fClientAdapter && fClientAdapter->isConnected();
}

// Ready means connected and with a tracking session wanted; fState is not part of the answer, and
// sendQmiMessage() may still drop a request.
bool QJQmiPdsManager::isClientReady() {
    MutexLock lock(mutex());
    return clientStarted() && fTrackingSessionRequested;
}

// Brackets the handling of one message with the diag's start and stop. The diag comes in as an
// argument, captured when the callback was made, so fDiag is not read on the adapter's callback
// queue.
void QJQmiPdsManager::runWithPdsWatch(const std::shared_ptr<QJQmiDiag>& diag,
                                      const std::function<void()>& handler) {
    if (diag) {
        diag->startProcessPds();
        handler();
        diag->stopProcessPds();
    } else {
        handler();
    }
}

void QJQmiPdsManager::onStatusNotification(int notification) {
    QJ_QMI_DEBUG("status notification %d", notification);
    MutexLock lock(mutex());
    // This flag is separate from the Sleeping state, which follows the adapter's low-power events.
    // Either of them postpones the receiver set-up.
    if (notification == QJDaemonStatus_Type::kNotificationSleep)
        fDeviceSleeping = true;
    else if (notification == QJDaemonStatus_Type::kNotificationWake)
        fDeviceSleeping = false;
}

// ---- lifecycle

bool QJQmiPdsManager::start() {
    MutexLock lock(mutex());
    // The caller's true means only that a connection was asked for. The work continues in
    // registered() when the adapter reports the client as started; until then sendQmiMessage()
    // drops requests.
    changeState(Registering);
    fClientAdapter->connect();
    return true;
}

// Ends the tracking session but keeps the client connected; releaseClient() is what disconnects.
bool QJQmiPdsManager::stop() {
    MutexLock lock(mutex());
    stopGpsSession(false);
    return true;
}

// Switches auto tracking off and forgets the session. The service state is left to the caller:
// handleError(), for one, switches it off itself. isForceShutdown affects the log alone.
void QJQmiPdsManager::stopGpsSession(bool isForceShutdown) {
    MutexLock lock(mutex());
    QJ_QMI_DEBUG("QJQmiPdsManager,stopGpsSession,isForceShutdown,%d", isForceShutdown);
    if (clientStarted()) {
        if (fTrackingSessionRequested)
            sendSetAutoTrackingState(false);
        if (isForceShutdown)
            QJ_QMI_DEBUG("QJQmiPdsManager,Forcing shut down,isForceShutdown,%d", isForceShutdown);
    } else {
        QJ_QMI_DEFAULT("#Warning,QJQmiPdsManager,can't stop GPS - no client");
    }
    // Cleared even without a client, so that a later resumeTrackingSession() does not bring back a
    // session that was stopped while the modem was away.
    fTrackingSessionRequested = false;
}

// When called right after changeState(ResetClient) this leaves Stopped with ResetClient as the
// previous state, which deregistered() takes as the order to connect again. From another state the
// manager stays stopped.
void QJQmiPdsManager::releaseClient() {
    MutexLock lock(mutex());
    changeState(Stopped);
    fClientAdapter->stopPing();
    if (fDiag)
        fDiag->stopQmiSilence();
    fClientAdapter->disconnect();
    clearSessionState();
}

void QJQmiPdsManager::registered() {
    MutexLock lock(mutex());
    // The started event was posted to the silo, so the client may be gone again by the time this
    // runs. The state then stays at Registering.
    if (!clientStarted()) {
        QJ_QMI_DEFAULT("#Warning, Failed to get a PDS service client.");
        return;
    }
    QJ_QMI_DEBUG("PDS service client registering URCs.");
    std::weak_ptr<bool> alive = fAlive;
    auto silo = universe()->silo();
    for (uint16_t id : kIndications) {
        // Runs on the adapter's callback queue: up to the alive check it uses only what it has
        // captured.
        fClientAdapter->setIndHandler(id, [this, alive, silo, diag = fDiag](const QMIServiceMsgRef& message) {
            if (!message)
                return;
            runWithPdsWatch(diag, [&] {
                // Synchronous, because the watch around it has to last until the indication is
                // handled and the handler works on a reference to the message. An asynchronous
                // block would let the watch end before the work began.
                silo->sync([&] {
                    if (alive.lock())
                        handleIndication(*message);
                });
            });
        });
    }
    if (QJPlatformInfo::supportsSupl())
        fClientAdapter->setIndShouldWake(0x0001, true);
    // Set before the delayed step is posted, which refuses to run in any state other than
    // Initializing.
    changeState(Initializing);
    afterOnSilo(4, [](QJQmiPdsManager& m) { m.initGnssReceiver(); });
}

// The common gate of both set-up steps. False means that the step must stop; in the sleep case a
// new attempt has already been scheduled, in the other cases nothing follows from here.
bool QJQmiPdsManager::receiverStepsAllowInit() {
    if (!clientStarted()) {
        QJ_QMI_DEFAULT("#Warning %{public}s is no longer valid.  Did bb reset?",
                     fClientAdapter->getName().c_str());
        return false;
    }
    // While sleep lasts, the attempt repeats every 4 s. It starts over from initGnssReceiver(),
    // even if configureReceiver() asked, so the engine gets a new reset before it is configured.
    if (fDeviceSleeping || fState == Sleeping) {
        QJ_QMI_DEBUG("Init GNSS postponing due to sleep state.");
        afterOnSilo(4, [](QJQmiPdsManager& m) { m.initGnssReceiver(); });
        // A low-power request still waiting is granted here without asking fOkToSleep, and the
        // flag is cleared so that the same request is not granted twice.
        if (fSleepPending) {
            fClientAdapter->okToEnterLowPower();
            fSleepPending = false;
        }
        return false;
    }
    if (fState != Initializing) {
        QJ_QMI_DEFAULT("#Warning Not Initialzing, currentState, %{public}s", stateName(fState));
        return false;
    }
    return true;
}

// First set-up step: reset the engine, then let configureReceiver() send the settings a second
// later. The location and test-mode values are read now and carried along, so that both steps work
// with the same ones.
void QJQmiPdsManager::initGnssReceiver() {
    MutexLock lock(mutex());
    if (!receiverStepsAllowInit())
        return;
    const int locationServices = QJCommonGetLocationServicesEnabled();
    const bool networkTestMode = QJCommonIsGpsNetworkTestMode();
    if (fEmergencySuplShouldBeActive) {
        QJ_QMI_DEFAULT("#Warning SUPL: fEmergencySuplShouldBeActive active when init!");
        fEmergencySuplShouldBeActive = false;
    }
    fNoClientPingCount = 0;
    QJ_QMI_DEBUG("new location state: %d isGpsControlledByNetwork %d", locationServices, networkTestMode);
    // Also clears the session state, so whatever has to survive the reset must not be kept among
    // the fields clearSessionState() zeroes.
    sendReset();
    // This request is not behind the set-up gate; if the state has changed within the quarter
    // second, sendQmiMessage() drops it.
    afterOnSilo(0.25, [](QJQmiPdsManager& m) { m.sendGetGpsServiceVersion(); });
    afterOnSilo(1, [locationServices, networkTestMode](QJQmiPdsManager& m) {
        m.configureReceiver(locationServices, networkTestMode);
    });
}

// Second set-up step: sends the whole configuration in one go, then asks for the service state.
// The individual answers are not awaited; a failed one can start the recovery from
// handleResponse() while the state is Initializing.
void QJQmiPdsManager::configureReceiver(int locationServices, bool networkTestMode) {
    MutexLock lock(mutex());
    if (!receiverStepsAllowInit())
        return;
    sendGetGpsServiceVersion();
    sendSetForceReceiverOff(true);
    QJ_QMI_DEBUG("Requesting continuous tracking, %d, %d, %d, %hhu", fTrackingTimeout, fTrackingPeriod,
                 fTrackingAccuracy, fTrackingOperatingMode);
    // The two masks differ in bits 7 and 19, so SUPL platforms additionally get the reports of
    // TLVs 0x18 and 0x2A.
    sendSetEventReport(QJPlatformInfo::supportsSupl() ? 0x7BF7EB : 0x73F76B);
    if (QJPlatformInfo::supportsLpp()) {
        sendSetLppConfig(3);
        sendGetLppConfig();
    }
    sendSetSvUseReporting(true);
    long long forceNmea = 0;
    const bool forced = readSetting("GpsForceZephyrNmeaSentences", forceNmea) && forceNmea == 1;
    // The setting has to be exactly 1 to force the extended sentences on other platforms. The
    // additional mask of 1 depends on configuration B, and sendSetNmeaConfig() puts it on the wire
    // only where the platform supports reset set C.
    if (QJPlatformInfo::supportsGnssNvConfigA() || QJPlatformInfo::supportsGnssNvConfigC() ||
        QJPlatformInfo::supportsGnssNvConfigB() || forced)
        sendSetNmeaConfig(0xEF, false, 0x0C, QJPlatformInfo::supportsGnssNvConfigB() ? 1 : 0);
    else
        sendSetNmeaConfig(0xEF, false, 0, 0);
    // The service is on, with auto tracking off, while the settings that follow are sent. Which
    // service state remains is decided at the end of the set-up.
    sendSetGpsServiceState(true);
    sendSetAutoTrackingState(false);
    sendForceXtraDownload();
    sendSetNavigationConfig(fNavigationConfig);
    sendSetDpoConfig(fLowPowerMode);
    if (QJPlatformInfo::supportsSpoofingReport())
        sendSetSpoofingReportConfig(1);
    if (QJPlatformInfo::isLaterThanHardwareFamily7Or96())
        sendSetGnssEngineMonitorConfig(true);
    if (QJPlatformInfo::isGnssRfConfigEnabled() && !QJPlatformInfo::isLaterThanHardwareFamily5())
        sendSetGnssRfConfig(QJPlatformInfo::getGnssRfConfig());
    sendGetDpoConfig();
    if (networkTestMode) {
        QJ_QMI_DEBUG("GPS_NETWORK: GPS controlled by network - enable service state");
        if (locationServices == 1) {
            QJ_QMI_DEBUG("GPS_NETWORK: Keeping service state ON");
            sendSetGpsServiceState(true, 2);
        } else {
            QJ_QMI_DEBUG("GPS_NETWORK: Keeping service state OFF");
            sendSetGpsServiceState(false);
        }
    } else {
        // The service goes off before the data reset: the engine may refuse a reset with error 3
        // or 23 while the receiver is still on, which handleResponse() answers with retries.
        sendSetGpsServiceState(false);
        fResetAttempts = 0;
        // A pending full clear takes precedence over the chosen delete masks, so one reset at most
        // is sent here. With no clear pending and both masks zero there is none.
        if (fClearGnssDataPending)
            sendResetGpsServiceData(true, 0x1F1FFF, true, 0x3FF);
        else if (fDeleteMaskData || fDeleteMaskCell)
            sendResetGpsServiceData(true, fDeleteMaskData, true, fDeleteMaskCell);
    }
    // The answer to this query ends the initialization: handleGpsServiceStateResponse() moves to
    // Running. It therefore follows the configuration and must not be left out, or the state would
    // have no query of its own to complete it.
    sendGetGpsServiceState();
    enableCellDbControl(locationServices == 1);
    sendLocationSettings();
    applyE911OverrideConfig();
}

// Lockout and coex exclude each other; with both set nothing is sent and the engine keeps what it
// had. Coex alone goes out as (false, 1), lockout alone as (true, 0), neither as (false, 0).
void QJQmiPdsManager::applyE911OverrideConfig() {
    MutexLock lock(mutex());
    if (fNilrLockout && fNilrCoex) {
        QJ_QMI_FAULT("NILR lockout and NILR coex are mutually exclusive");
        return;
    }
    if (QJPlatformInfo::isLaterThanHardwareFamily4()) {
        QJ_QMI_DEBUG("{\"msg%{public}.0s\":\"E911 override config\", \"lockout\":%d, \"coex\":%d}", "",
                     fNilrLockout, fNilrCoex);
        sendSetEmergencyModeLockoutConfig(fNilrLockout, fNilrCoex ? 1 : 0);
    }
}

// The flags are stored before the send. If the client is not connected the request is skipped, and
// configureReceiver() applies the stored flags at the next set-up.
void QJQmiPdsManager::setNilrStatus(bool lockout, bool coex) {
    MutexLock lock(mutex());
    fNilrLockout = lockout;
    fNilrCoex = coex;
    applyE911OverrideConfig();
}

// handleError() reads the flag kept here: during a cellular emergency it leaves the tracking
// session and the service running.
void QJQmiPdsManager::applyEmergencyState(int32_t state) {
    fCellularEmergencyActive = QJEmergencyController::isCellularEmergency(state);
    fClientAdapter->handleEmergencyStateChange(QJEmergencyController::EmergencyState(state));
}

// The watchdog. It starts the recovery when the client stays away, when a wanted session is not
// tracking, or when the engine stops answering; one ping starts at most one recovery, however many
// checks fail.
void QJQmiPdsManager::pingCallback() {
    MutexLock lock(mutex());
    std::string reason = "PDS ping";
    bool recover = false;
    // The answer comes later, so the checks below judge what earlier answers and indications have
    // left behind.
    sendGetGpsServiceState();
    // True at 7, 14, 21 and so on, never at 0. The counts are tested before they are incremented,
    // so with a count starting at 0 the eighth failing ping is the first to trigger a recovery,
    // and the fifteenth the next.
    auto due = [](int32_t count) { return count >= 7 && count % 7 == 0; };
    if (!clientStarted()) {
        if (due(fNoClientPingCount)) {
            reason = "PDS - Ping timed out";
            QJ_QMI_DEFAULT("#Warning QMI: TIMEOUT: get a valid QmiPds client %d", fNoClientPingCount);
            recover = true;
        }
        QJ_QMI_DEFAULT("#Warning QMI: get a valid QmiPds client %d", fNoClientPingCount);
        ++fNoClientPingCount;
    }
    if (!recover && fTrackingSessionRequested) {
        // Both sources have to say 2; if the indicated and the queried state disagree, the session
        // counts as not tracking.
        const bool active = fReportedTrackingState == 2 && fQueriedTrackingState == 2;
        if (!active) {
            if (due(fWrongTrackingStateCount)) {
                reason = "PDS - wrong tracking state";
                QJ_QMI_DEFAULT("#Warning QMI: TIMEOUT: wrong state track(%d) fReportedTrackingState(%d) "
                             "fQueriedTrackingState (%d)",
                             fTrackingSessionRequested, fReportedTrackingState, fQueriedTrackingState);
                recover = true;
            }
            if (fWrongTrackingStateCount >= 2)
                QJ_QMI_DEFAULT("#Warning QMI: wrong state track(%d) fReportedTrackingState(%d) "
                             "fQueriedTrackingState (%d)",
                             fTrackingSessionRequested, fReportedTrackingState, fQueriedTrackingState);
            ++fWrongTrackingStateCount;
        } else {
            // One good ping wipes out the earlier wrong ones, so the count measures an unbroken
            // run.
            fWrongTrackingStateCount = 0;
            if (due(fNoTrackingStateResponseCount)) {
                reason = "PDS - no tracking state response";
                QJ_QMI_DEFAULT("#Warning QMI: TIMEOUT: no state response track(%d) fReportedTrackingState(%d) "
                             "fQueriedTrackingState (%d)",
                             fTrackingSessionRequested, fReportedTrackingState, fQueriedTrackingState);
                recover = true;
            }
            if (fNoTrackingStateResponseCount >= 2)
                QJ_QMI_DEFAULT("#Warning QMI: no state response track(%d) fReportedTrackingState(%d) "
                             "fQueriedTrackingState (%d)",
                             fTrackingSessionRequested, fReportedTrackingState, fQueriedTrackingState);
            // Goes up at each ping and back to 0 with each answer that carries a tracking state.
            // With a healthy engine it does not get beyond small values, which is why the warning
            // waits for 2.
            ++fNoTrackingStateResponseCount;
        }
    }
    if (recover)
        handleError(reason);
}

void QJQmiPdsManager::handleError(const std::string& reason) {
    MutexLock lock(mutex());
    // The recovery drops the client, and the controller's stop that follows finds none: a tracking session
    // of ours is ended at the modem first, so that it does not track for nobody. During a cellular
    // emergency the recovery waits for the call's end and the network's session keeps the engine.
    if (fTrackingSessionRequested && !fCellularEmergencyActive) {
        stopGpsSession(false);
        sendSetGpsServiceState(false);
    }
    fClientAdapter->stopPing();
    if (fDiag)
        fDiag->stopQmiSilence();
    // Has to follow the sends above: in HandleError sendQmiMessage() drops requests, and the
    // session would stay open at the modem.
    changeState(HandleError);
    fClientAdapter->handleError(reason);
}

void QJQmiPdsManager::handleLowPowerEntry() {
    MutexLock lock(mutex());
    QJ_QMI_DEBUG("enter low power handler, okToSleep %u, fState %{public}s", unsigned(fOkToSleep),
                 stateName(fState));
    // The request is only noted. If fOkToSleep does not allow it yet, it stays pending until
    // tryEnterLowPower() is called again, for example at the end of the initialization.
    fSleepPending = true;
    tryEnterLowPower();
    raise(QJQmiClientManager_Type::kNotificationSleep);
}

// Needs both the request and the permission, in whichever order they come. changeState() keeps the
// interrupted state as the previous one, which handleLowPowerExit() needs to find its way back.
void QJQmiPdsManager::tryEnterLowPower() {
    MutexLock lock(mutex());
    if (fOkToSleep && fSleepPending) {
        fClientAdapter->okToEnterLowPower();
        changeState(Sleeping);
        fSleepPending = false;
    }
}

// Returns to the state that sleep interrupted. If that state is unknown, or the manager was not in
// Sleeping at all, its picture of the engine cannot be relied on, and the client is released and
// connected anew.
void QJQmiPdsManager::handleLowPowerExit() {
    MutexLock lock(mutex());
    if (fState == Sleeping) {
        switch (fPreviousState) {
        case Initializing:
            // Nothing is raised as opened yet: the set-up attempt that repeats during sleep finds
            // Initializing again and carries on.
            changeState(Initializing);
            break;
        case Running:
            changeState(Running);
            // Raised again although the connection was not lost, so that clients can pick up their
            // work after the sleep.
            raise(QJQmiClientManager_Type::kNotificationBasebandOpened, false);
            break;
        // Comes about when low power is granted a second time during sleep: changeState() ignores
        // only a repeated Stopped, so the second Sleeping overwrites the state to return to.
        case Sleeping:
            QJ_QMI_FAULT(
                "Current and previous states are Sleeping.  We've lost were we should be and need to "
                "start over");
            [[fallthrough]];
        default:
            // The order matters: releaseClient() moves on to Stopped, and only with ResetClient
            // recorded before it does deregistered() connect again.
            changeState(ResetClient);
            releaseClient();
            break;
        }
        raise(QJQmiClientManager_Type::kNotificationWake);
        return;
    }
    QJ_QMI_DEFAULT("#Warning Not sleeping when low power exit, will reset client, currentState, %{public}s, "
                 "previousState, %{public}s",
                 stateName(fState), stateName(fPreviousState));
    changeState(ResetClient);
    releaseClient();
}

void QJQmiPdsManager::handleEmergencyCallExit() {
    MutexLock lock(mutex());
    // The controller may already have started a session of its own for the clients the call held back:
    // that one keeps the service on, and its stop turns it off.
    if (!QJCommonIsGpsNetworkTestMode() && !fEmergencySuplShouldBeActive && !fTrackingSessionRequested)
        sendSetGpsServiceState(false);
}

void QJQmiPdsManager::handleErrorDuringEmergencyCall(int error) {
    MutexLock lock(mutex());
    // Registered for one error code only; another one means that the handlers have been mixed up,
    // and the client is not touched.
    if (error != QJQmiClientAdapter::kErrorRecoveryAfterEmergencyCall) {
        QJ_QMI_FAULT("QMI_PDS: wrong handler called for error [%{public}d]", error);
        return;
    }
    // The recovery's report may still be on its way when the service ends: nothing connects again then.
    if (isShutdown()) {
        QJ_QMI_DEFAULT("#Warning Not resetting client: the service has ended");
        return;
    }
    QJ_QMI_DEBUG("Resetting client");
    sendSetAutoTrackingState(false);
    fClientAdapter->disconnect();
    fClientAdapter->connect();
}

void QJQmiPdsManager::deregistered() {
    QJ_QMI_DEBUG("QmiPds deregistered");
    MutexLock lock(mutex());
    // Changes nothing if releaseClient() has already set Stopped, and so keeps the ResetClient
    // that is tested at the end.
    changeState(Stopped);
    fClientAdapter->stopPing();
    if (fDiag)
        fDiag->stopQmiSilence();
    clearSessionState();
    // Raised before the restart, so that clients hear of the closed baseband before they can hear
    // of the next opened one.
    raise(QJQmiClientManager_Type::kNotificationBasebandClosed, false);
    // A reset's stopped event may still be on its way when the service ends: a service that has ended
    // connects nothing again.
    if (fPreviousState == ResetClient && !isShutdown())
        start();
}

// Repeats a refused data reset after a quarter of a second. handleResponse() counts the refusals
// and ends the series.
void QJQmiPdsManager::retryGnssDataReset() {
    MutexLock lock(mutex());
    const double now = QJCommonGetMachAbsoluteTimeSeconds();
    // Refusals that come within 0.25 s of the last accepted retry do not schedule another one, so
    // several failed answers together lead to a single repeat.
    if (now - fLastResetRetry < 0.25)
        return;
    fLastResetRetry = now;
    if (fClearGnssDataPending)
        afterOnSilo(0.25, [](QJQmiPdsManager& m) { m.sendResetGpsServiceData(true, 0x1F1FFF, true, 0x3FF); });
    else if (fDeleteMaskData || fDeleteMaskCell)
        afterOnSilo(0.25, [](QJQmiPdsManager& m) {
            // The masks are read when the delayed work runs, so a setGnssDeleteMask() made in
            // between is taken into account.
            m.sendResetGpsServiceData(true, m.fDeleteMaskData, true, m.fDeleteMaskCell);
        });
    else
        fResetAttempts = 0;
}

// Sends the stored session again. The parameters go before the switch to auto tracking, so that
// tracking does not start with those of an earlier session. Without a wanted session it does
// nothing.
void QJQmiPdsManager::resumeTrackingSession() {
    MutexLock lock(mutex());
    if (!fTrackingSessionRequested)
        return;
    sendSetDefaultTrackingSession(fTrackingTimeout, fTrackingPeriod, fTrackingAccuracy,
                                  fTrackingOperatingMode);
    sendSetAutoTrackingState(true);
    if (QJPlatformInfo::isHardwareFamilies1To3())
        sendSetSpiStreamingReport(true);
}

// ---- sending

void QJQmiPdsManager::sendQmiMessage(const QMIServiceMsgRef& message) {
    // The one gate for nearly all requests of this class. A request that does not pass is dropped
    // with a log line, not queued, and the caller gets no sign of it.
    if (!message) {
        QJ_QMI_FAULT("Invalid parameter!");
        return;
    }
    MutexLock lock(mutex());
    // Asleep, recovering or not yet registered, the engine gets no requests. Whoever changes the
    // state therefore has to send its last messages first.
    if (fState != Initializing && fState != Running) {
        QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#Warning Trying to send message in unexpected state\", "
                       "\"msg\":%d, \"state\":\"%{public}s\"}",
                       "", message->getMessageId(), stateName(fState));
        return;
    }
    if (!clientStarted()) {
        QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#Warning Trying to send message when the client is not "
                       "connected\", \"msg\":%d}",
                       "", message->getMessageId());
        return;
    }
    std::weak_ptr<bool> alive = fAlive;
    auto silo = universe()->silo();
    fClientAdapter->sendInternal(
        message,
        [this, alive, silo, diag = fDiag](const QMIServiceMsgRef& response) {
            // An absent answer ends here: nothing is retried and no counter changes. An engine
            // that stays silent is noticed by pingCallback().
            if (!response)
                return;
            runWithPdsWatch(diag, [&] {
                // Waits for the silo, so that the diag's watch spans the whole handling and the
                // response outlives it.
                silo->sync([&] {
                    if (alive.lock())
                        handleResponse(*response);
                });
            });
        },
        QJQmiClientAdapter::responseTimeout());
}

// If the message cannot be built nothing is sent, and nothing is logged here.
void QJQmiPdsManager::sendTyped(const qmi::MutableMessageBase& message) {
    if (auto built = QMIServiceMsg::create(message))
        sendQmiMessage(built);
}

// For requests that consist of their id alone. Without a client it returns quietly, where
// sendQmiMessage() would log a warning.
void QJQmiPdsManager::sendEmptyRequest(uint16_t messageId) {
    MutexLock lock(mutex());
    if (clientStarted())
        sendQmiMessage(QMIServiceMsg::create(messageId));
}

// After a reset no session is running at the engine, so the local session state goes with it,
// including fTrackingSessionRequested: tracking has to be asked for again.
void QJQmiPdsManager::sendReset() {
    MutexLock lock(mutex());
    logRequest(kReset);
    sendEmptyRequest(kReset);
    clearSessionState();
}

void QJQmiPdsManager::sendSetEventReport(uint32_t mask) {
    MutexLock lock(mutex());
    logRequest(kSetEventReport, "requestMask,0x%02X", mask);
    if (!clientStarted())
        return;
    auto message = QMIServiceMsg::create(kSetEventReport);
    // Each row is written, with 0 as well as 1, so a mask does not just add reports: it also turns
    // off those whose bit is clear.
    for (const EventBit& row : kEventBits) {
        const uint8_t bit = (mask >> row.bit) & 1u;
        message->createTlv(row.tlv, 1).putByte(bit);
        // Sending the mask can only take readiness away, for acceleration here and for the gyro
        // below. A set bit leaves the flag as it was, since asking for the stream does not yet
        // mean that it is ready.
        if (row.tlv == 0x1B)
            fAccelStreamingReady = fAccelStreamingReady && bit;
        if (row.tlv == 0x1C)
            fGyroStreamingReady = fGyroStreamingReady && bit;
    }
    sendQmiMessage(message);
}

// Families 1 to 3 get the plain on/off byte without the service mask, and the mask is also left
// out when switching off.
void QJQmiPdsManager::sendSetGpsServiceState(bool enable, uint64_t mask) {
    MutexLock lock(mutex());
    logRequest(kSetGpsServiceState, "enable,%d, mask 0x%016llX", enable,
               static_cast<unsigned long long>(mask));
    if (!clientStarted())
        return;
    auto message = QMIServiceMsg::create(kSetGpsServiceState);
    message->createTlv(0x01, 1).putByte(enable);
    if (enable && !(QJPlatformInfo::isHardwareFamily1() || QJPlatformInfo::isHardwareFamily2() ||
                    QJPlatformInfo::isHardwareFamily3()))
        message->createTlv(0x10, 8).putQWord(mask);
    sendQmiMessage(message);
    // What was asked for, as opposed to fGpsServiceEnabled, which holds what the engine answered.
    // sendSetBlackList() uses it to decide whether it has to switch the service on for itself.
    fGpsServiceRequested = enable;
    // The emergency SUPL flag lasts only while bit 1 of the mask is asked for: masks 2 and 3 keep
    // it, mask 1 or switching off clears it.
    if (!enable || !(mask & 2)) {
        if (fEmergencySuplShouldBeActive)
            QJ_QMI_DEFAULT(
                "#Warning SUPL: fEmergencySuplShouldBeActive=1, when locking MT. SUPL_END not received?");
        fEmergencySuplShouldBeActive = false;
    }
}

// In network test mode the service is not switched off at all: true sends mask 3, false sends mask
// 2, so only bit 0 changes. Otherwise the request is passed on with mask 1.
void QJQmiPdsManager::sendSetGpsServiceState(bool enable) {
    if (QJCommonIsGpsNetworkTestMode())
        sendSetGpsServiceState(true, enable ? 3 : 2);
    else
        sendSetGpsServiceState(enable, 1);
}

void QJQmiPdsManager::sendSetAutoTrackingState(bool enable) {
    MutexLock lock(mutex());
    logRequest(kSetAutoTrackingState, "enable,%d", enable);
    if (!clientStarted())
        return;
    auto message = QMIServiceMsg::create(kSetAutoTrackingState);
    message->createTlv(0x01, 1).putByte(enable);
    sendQmiMessage(message);
}

void QJQmiPdsManager::startTrackingSession(int32_t timeout, int32_t period, int32_t accuracy, uint8_t mode) {
    MutexLock lock(mutex());
    // Without a client nothing is stored either, so the caller has to ask again once the baseband
    // is open.
    if (!clientStarted())
        return;
    // Failures counted for an earlier session must not bring the new one to a recovery within a
    // few pings.
    fWrongTrackingStateCount = 0;
    fNoTrackingStateResponseCount = 0;
    // Has to be set before resumeTrackingSession(), which does nothing without it.
    fTrackingSessionRequested = true;
    if (timeout == fTrackingTimeout && period == fTrackingPeriod && accuracy == fTrackingAccuracy &&
        mode == fTrackingOperatingMode) {
        resumeTrackingSession();
        return;
    }
    fTrackingTimeout = timeout;
    fTrackingPeriod = period;
    fTrackingAccuracy = accuracy;
    fTrackingOperatingMode = mode;
    sendSetDefaultTrackingSession(timeout, period, accuracy, mode);
    resumeTrackingSession();
}

void QJQmiPdsManager::sendCancelOngoingSession() {
    MutexLock lock(mutex());
    logRequest(kCancelOngoingSession);
    sendEmptyRequest(kCancelOngoingSession);
}

void QJQmiPdsManager::sendGetGpsServiceVersion() {
    MutexLock lock(mutex());
    logRequest(kGetGpsServiceVersion);
    sendEmptyRequest(kGetGpsServiceVersion);
}

int32_t QJQmiPdsManager::qmiPdsMinorVersion() {
    return sQmiPdsMinorVersion;
}

// The first report is stored silently. A different one later, say 1.3 after 1.2, is logged as a
// fault and still replaces the old one, so the latest report wins.
void QJQmiPdsManager::setQmiPdsVersion(int32_t major, int32_t minor) {
    MutexLock lock(mutex());
    if (major != sQmiPdsMajorVersion || minor != sQmiPdsMinorVersion) {
        if (sQmiPdsMajorVersion != -1 && sQmiPdsMinorVersion != -1)
            QJ_QMI_FAULT("QMI_PDS: version mismatch: fQmiPdsMajorVersion,%{public}d,majorVersion,%{public}d,"
                         "fQmiPdsMinorVersion,%{public}d,minorVersion,%{public}d",
                         sQmiPdsMajorVersion, major, sQmiPdsMinorVersion, minor);
        sQmiPdsMajorVersion = major;
        sQmiPdsMinorVersion = minor;
    }
    QJ_QMI_DEBUG("QMI_PDS_GET_GPS_SERVICE_VERSION : PDS Version %d.%d", sQmiPdsMajorVersion,
                 sQmiPdsMinorVersion);
}

void QJQmiPdsManager::sendSetEmergencyModeLockoutConfig(bool enable, uint64_t config) {
    MutexLock lock(mutex());
    logRequest(0x00A9, "enable,%d,config,%llx", enable, static_cast<unsigned long long>(config));
    if (clientStarted())
        sendTyped(pds::stuffMsgSetEmergencyModeLockoutConfig(enable, config));
}

// Only stores the masks. They are used when the receiver is configured or a refused reset is
// repeated; two zeros mean that there is nothing to delete.
void QJQmiPdsManager::setGnssDeleteMask(uint32_t data, uint32_t cell) {
    MutexLock lock(mutex());
    fDeleteMaskData = data;
    fDeleteMaskCell = cell;
    QJ_QMI_DEBUG("Gnss Delete Masks Data: 0x%08X, Cell: 0x%08X", data, cell);
}

void QJQmiPdsManager::clearGnssData() {
    MutexLock lock(mutex());
    // Stays set until the engine confirms a reset, so a clear that cannot be sent now, or is
    // refused, is made up for at the next set-up.
    fClearGnssDataPending = true;
    if (!QJCommonIsGpsNetworkTestMode() && (fReportedTrackingState == 1 || fQueriedTrackingState == 1))
        sendResetGpsServiceData(true, 0x1F1FFF, true, 0x3FF);
}

void QJQmiPdsManager::sendSetLppConfig(uint32_t lppConfig) {
    MutexLock lock(mutex());
    logRequest(kSetLppConfig, "AGPS: sendSetLppConfig: 0x%08X", lppConfig);
    if (!clientStarted())
        return;
    auto message = QMIServiceMsg::create(kSetLppConfig);
    message->createTlv(0x01, 4).putDWord(lppConfig);
    sendQmiMessage(message);
}

void QJQmiPdsManager::sendGetLppConfig() {
    MutexLock lock(mutex());
    logRequest(kGetLppConfig, "AGPS: sendGetLppConfig");
    if (!clientStarted())
        return;
    std::weak_ptr<bool> alive = fAlive;
    auto silo = universe()->silo();
    // Goes to the adapter directly because the answer is parsed as a typed message and not by
    // handleResponse(). The state check in sendQmiMessage() therefore does not apply to this
    // request.
    fClientAdapter->sendInternal(
        QMIServiceMsg::create(kGetLppConfig),
        [this, alive, silo, diag = fDiag](const QMIServiceMsgRef& response) {
            if (!response)
                return;
            std::unique_ptr<qmi::MessageBase> typed = makeTypedResponse<pds::getLppConfig>(*response);
            runWithPdsWatch(diag, [&] {
                // The typed answer belongs to this handler; waiting for the silo keeps the
                // reference given to parseLppConfig() valid.
                silo->sync([&] {
                    if (alive.lock())
                        parseLppConfig(*typed);
                });
            });
        },
        QJQmiClientAdapter::responseTimeout());
}

void QJQmiPdsManager::sendSetSvUseReporting(bool enable) {
    MutexLock lock(mutex());
    if (QJPlatformInfo::isHardwareFamily1() || QJPlatformInfo::isHardwareFamily2() ||
        QJPlatformInfo::isHardwareFamily3()) {
        QJ_QMI_DEBUG("Not setting sv use reporting.  Baseband version did not support it");
        return;
    }
    logRequest(kSetSvUseReporting, "enable,%d", enable);
    if (!clientStarted())
        return;
    auto message = QMIServiceMsg::create(kSetSvUseReporting);
    message->createTlv(0x01, 1).putByte(enable);
    sendQmiMessage(message);
}

void QJQmiPdsManager::sendSetNmeaConfig(uint8_t sentenceMask, bool enableUsb, uint16_t extSentenceMask,
                                        uint64_t additionalSentenceMask) {
    MutexLock lock(mutex());
    logRequest(
        kSetNmeaConfig, "sentenceMask,0x%x,enableUsb,%d,extSentenceMask,0x%x,additionalSentenceMask,0x%llx",
        sentenceMask, enableUsb, extSentenceMask, static_cast<unsigned long long>(additionalSentenceMask));
    if (!clientStarted())
        return;
    auto message = QMIServiceMsg::create(kSetNmeaConfig);
    // The three bytes put below fill the declared length of 3; the last one goes out as 0.
    auto first = message->createTlv(0x01, 3);
    first.putByte(sentenceMask);
    first.putByte(enableUsb);
    first.putByte(0);
    message->createTlv(0x10, 2).putWord(extSentenceMask);
    if (QJPlatformInfo::isLaterThanHardwareFamily3())
        message->createTlv(0x11, 1).putByte(1);
    // On other platforms the additional mask is left out of the message, though the log line above
    // still shows it.
    if (QJPlatformInfo::supportsGnssResetSetC())
        message->createTlv(0x12, 8).putQWord(additionalSentenceMask);
    sendQmiMessage(message);
}

void QJQmiPdsManager::sendForceXtraDownload() {
    MutexLock lock(mutex());
    logRequest(kForceXtraDownload);
    sendEmptyRequest(kForceXtraDownload);
}

void QJQmiPdsManager::sendSetGnssRfConfig(const QJPlatformInfo::GnssRfConfig& config) {
    MutexLock lock(mutex());
    logRequest(
        0x0065,
        "PeakAntennaGain,%d,GpsRfLoss,%d,GloRfLoss_freq0,%d,GloRfLoss_freqMinus7,%d,GloRfLoss_freqPlus6,%d",
        config.peakAntennaGain, config.gpsLoss, config.gloLoss_0, config.gloLoss_minus7,
        config.gloLoss_plus6);
    auto message = QMIServiceMsg::create(uint16_t(0x0065));
    // The conversion to 16 bits keeps a negative value in two's complement: -10 goes out as
    // 0xFFF6.
    message->createTlv(0x01, 2).putWord(uint16_t(config.peakAntennaGain));
    message->createTlv(0x10, 2).putWord(uint16_t(config.gpsLoss));
    auto glonass = message->createTlv(0x11, 6);
    glonass.putWord(uint16_t(config.gloLoss_0));
    glonass.putWord(uint16_t(config.gloLoss_minus7));
    glonass.putWord(uint16_t(config.gloLoss_plus6));
    sendQmiMessage(message);
}

void QJQmiPdsManager::sendSetBlackList(const qmi::pds::BlackListSv& list) {
    MutexLock lock(mutex());
    // The blacklist is only taken while the service is on: switch it on for the request if it is not.
    const bool wasRequested = fGpsServiceRequested;
    if (!wasRequested)
        sendSetGpsServiceState(true);
    if (clientStarted()) {
        using namespace qmi::pds;
        // The request pairs the constellations as GPS, GLONASS, BeiDou, QZSS, Galileo (types 0x10 to 0x19).
        const int order[] = {kGps, kGlonass, kBeidou, kQzss, kGalileo};
        auto message = QMIServiceMsg::create(uint16_t(0x008B));
        // Runs on over both lists of each constellation: 0x10 is the GPS blacklist, 0x11 the GPS
        // clear list, 0x12 the GLONASS blacklist, up to 0x19 for the Galileo clear list. Changing
        // the order array changes which constellation a type stands for.
        uint8_t type = 0x10;
        bool fits = true;
        for (int constellation : order) {
            for (const std::vector<uint16_t>* ids :
                 {&list.blacklist[constellation], &list.clear[constellation]}) {
                // A count the one-byte field cannot hold is cut to what it can.
                const size_t count = std::min<size_t>(ids->size(), 255);
                fits = fits && count == ids->size();
                // One count byte and two bytes for each satellite: three ids make a TLV of 7
                // bytes. An empty list is still sent, with a count of 0 and a length of 1, so that
                // the numbering has no gaps.
                auto tlv = message->createTlv(type++, 1 + 2 * count);
                tlv.putByte(uint8_t(count));
                for (size_t i = 0; i < count; ++i)
                    tlv.putWord((*ids)[i]);
            }
        }
        if (!fits)
            QJ_QMI_FAULT("blacklist longer than 255 satellites cut");
        logRequest(0x008B, "Sending");
        sendQmiMessage(message);
    }
    // Decided by the copy taken at the start, because switching the service on has set
    // fGpsServiceRequested in the meantime. A service that was on before stays on.
    if (!wasRequested)
        sendSetGpsServiceState(false);
}

void QJQmiPdsManager::sendGetDpoConfig() {
    MutexLock lock(mutex());
    logRequest(kGetDpoConfig);
    sendEmptyRequest(kGetDpoConfig);
}

void QJQmiPdsManager::sendGetGpsServiceState() {
    MutexLock lock(mutex());
    logRequest(kGetGpsServiceState);
    sendEmptyRequest(kGetGpsServiceState);
}

void QJQmiPdsManager::sendResetGpsServiceData(bool gps, uint32_t gpsMask, bool cell, uint32_t cellMask) {
    MutexLock lock(mutex());
    // The stored data is not deleted under a wanted session. fClearGnssDataPending is not touched,
    // so a pending clear is still known afterwards.
    if (fTrackingSessionRequested) {
        QJ_QMI_DEBUG("Not resetting service data since we are trying to track");
        return;
    }
    logRequest(kResetGpsServiceData, "gps,%d,0x%02x,cell,%d,0x%02x", gps, gpsMask, cell, cellMask);
    if (!clientStarted() || !(gps || cell))
        return;
    auto message = QMIServiceMsg::create(kResetGpsServiceData);
    if (gps) {
        // Newer platforms expect one small mask per constellation, so the bits of the single
        // request mask are regrouped. The full mask 0x1F1FFF, with bits 0 to 12 and 16 to 20,
        // gives 0x3F here, as bits 0, 1, 6, 7, 8 and 11 are all set.
        const uint32_t base = bitTo(gpsMask, 0, 0) | bitTo(gpsMask, 1, 1) | bitTo(gpsMask, 6, 2) |
                              bitTo(gpsMask, 7, 3) | bitTo(gpsMask, 8, 4) | bitTo(gpsMask, 11, 5);
        if (QJPlatformInfo::isLaterThanHardwareFamily7() || QJPlatformInfo::isHardware96Or97()) {
            const uint32_t common = bitTo(gpsMask, 2, 0) | bitTo(gpsMask, 3, 1) | bitTo(gpsMask, 4, 2) |
                                    bitTo(gpsMask, 5, 3) | bitTo(gpsMask, 10, 4) | bitTo(gpsMask, 12, 5);
            message->createTlv(0x13, 4).putDWord(common);
            // Base occupies only the low six bits, so the addition cannot carry. Bit 9 of the
            // request chooses the larger constant: 0x3F becomes 0xFF with it and 0x7F without it.
            message->createTlv(0x14, 4).putDWord(base + ((gpsMask >> 9) & 1u ? 0xC0 : 0x40));
            // Bit 6 of the request is used twice, here and in base, so asking for it affects
            // GLONASS as well as the others.
            const uint32_t glonass = bitTo(gpsMask, 16, 0) | bitTo(gpsMask, 17, 1) | bitTo(gpsMask, 6, 2) |
                                     bitTo(gpsMask, 18, 3) | bitTo(gpsMask, 19, 4) | bitTo(gpsMask, 20, 5);
            message->createTlv(0x15, 4).putDWord(glonass + 0x40);
        } else {
            // Older platforms take the request mask unchanged.
            message->createTlv(0x10, 4).putDWord(gpsMask);
        }
        // These three sets are tested independently of the family branch above, and a platform may
        // add several of them. For the full mask set A sends 0x7F, sets B and C send 0x17F.
        if (QJPlatformInfo::supportsGnssResetSetA())
            message->createTlv(0x16, 4).putDWord(base + 0x40);
        if (QJPlatformInfo::supportsGnssResetSetB())
            message->createTlv(0x17, 4).putDWord(base + 0x140);
        if (QJPlatformInfo::supportsGnssResetSetC())
            message->createTlv(0x18, 4).putDWord(base + 0x140);
    }
    if (cell)
        message->createTlv(0x11, 4).putDWord(cellMask);
    sendQmiMessage(message);
}

void QJQmiPdsManager::sendSetDefaultTrackingSession(int timeout, int period, int accuracy, uint8_t mode) {
    MutexLock lock(mutex());
    logRequest(kSetDefaultTrackingSession, "timeout,%d,period,%d,accuracy,%d,mode,%hhu", timeout, period,
               accuracy, mode);
    if (!clientStarted())
        return;
    auto message = QMIServiceMsg::create(kSetDefaultTrackingSession);
    // The length of 10 is two single bytes and two 4-byte words, and the fields have to follow in
    // just this order.
    auto tlv = message->createTlv(0x01, 10);
    tlv.putByte(mode);
    // The timeout has one byte in the message, so 255 is the largest value that goes out whole.
    tlv.putByte(uint8_t(timeout & 0xFF));
    tlv.putDWord(uint32_t(period));
    tlv.putDWord(uint32_t(accuracy));
    sendQmiMessage(message);
}

void QJQmiPdsManager::sendSetSpiStreamingReport(bool enable) {
    MutexLock lock(mutex());
    logRequest(kSetSpiStreamingReport, "enable,%d", enable);
    if (!clientStarted())
        return;
    auto message = QMIServiceMsg::create(kSetSpiStreamingReport);
    message->createTlv(0x01, 1).putByte(enable);
    sendQmiMessage(message);
}

// ---- responses

void QJQmiPdsManager::handleResponse(QMIServiceMsg& response) {
    // First sorts errors by how loudly they are logged, then decides whether the initialization
    // has failed, and finally handles the answer by its id. A tolerated error still reaches the
    // last part.
    MutexLock lock(mutex());
    // The parsers read from the current position, so the TLVs are set back to their start in case
    // something has read them before.
    for (const TlvRef& tlv : response.tlvs())
        tlv->rewind();
    const uint16_t id = response.getMessageId();
    const qmi::TransportError kind = response.transportError();
    // Only an answer that carries a QMI result is interpreted; after another transport error the
    // result fields would mean nothing.
    if (kind != qmi::TransportError::kNone && kind != qmi::TransportError::kReplyCarriesResult) {
        QJ_QMI_DEFAULT("#Warning Not a qmi result: %u", unsigned(kind));
        return;
    }
    const qmi::Error error = response.getNewError();
    if (response.isError()) {
        const std::string text = response.getErrorString().substr(0, 127);
        const char* name = qmi::asString(error);
        if ((error == 70 || error == 76) && id == kInjectXtraData) {
            QJ_QMI_DEFAULT(
                "#Warning QMI QMI_PDS_INJECT_XTRA_DATA warning response: 0x%02x %4d, error: %{public}s "
                "0x%02x %d resultType %d",
                id, id, name, error, error, 0);
        } else if (error == 48 && id == kInjectXtraData) {
            QJ_QMI_ERROR(
                "QMI error response %{public}s when trying to inject XTRA. Baseband may not be ready to "
                "receive XTRA.",
                name);
        } else if ((error == 3 || error == 23) && id == kResetGpsServiceData) {
            // Refusals one to four each lead to a retry; the fifth gives up with a fault and sets
            // the count back to 0, so that a later reset has its full number of attempts.
            ++fResetAttempts;
            QJ_QMI_DEFAULT(
                "#Warning Gnss Receiver may not be off when sending QMI_PDS_RESET_GPS_SERVICE_DATA.  "
                "response 0x%02x %4d, error: %{public}s 0x%02x %d resultType %d, attempts %d",
                id, id, name, error, error, 0, fResetAttempts);
            if (fResetAttempts > 4) {
                QJ_QMI_FAULT("Failed to reset the gps service data after %{public}d attempts", 5);
                fResetAttempts = 0;
            } else {
                retryGnssDataReset();
            }
        } else if ((error == 23 && id == kForceXtraDownload) || error == 26) {
            // Expected: nothing to do.
        } else if ((error == 3 || error == 70) && id == kInjectSensorData &&
                   !(fAccelStreamingReady && fGyroStreamingReady)) {
            QJ_QMI_DEBUG("QMI error response: 0x%{public}02x %{public}4d, error: %{public}s 0x%{public}02x "
                         "%{public}d resultType %{public}d [%{public}s]",
                         id, id, name, error, error, 0, text.c_str());
        } else {
            QJ_QMI_FAULT("QMI error response: 0x%{public}02x %{public}4d, error: %{public}s 0x%{public}02x "
                         "%{public}d resultType %{public}d [%{public}s]",
                         id, id, name, error, error, 0, text.c_str());
        }
        // Requests whose failure does not spoil the initialization. Error 3 on 0x0034 is tolerated
        // for its id, error 26 on any request for its code, while error 3 on 0x0027 starts the
        // recovery. After Initializing this test no longer triggers one.
        static const uint16_t kTolerated[] = {0x002D, 0x0031, 0x0034, 0x0037, 0x0052,
                                              0x0053, 0x00A1, 0x5559, 0xAA07};
        const bool toleratedId =
            std::find(std::begin(kTolerated), std::end(kTolerated), id) != std::end(kTolerated);
        const bool toleratedError = error == 26 || error == 70 || error == 75 || error == 76;
        if (fState == Initializing && !toleratedError && !toleratedId)
            handleError("Qmi Error Response: " + text + ",MSG," + pds::messageName(id) + "," +
                        std::to_string(id) + "\n");
    }
    // Reached for errors too, and some cases depend on that: the XTRA case acts on error 23, and
    // the reset case on any error.
    switch (id) {
    case kGetGpsServiceState:
        handleGpsServiceStateResponse(response);
        break;
    case kForceXtraDownload:
        QJ_QMI_DEBUG("QMI_PDS_FORCE_XTRA_DOWNLOAD response ecode 0x%x", error);
        // Error 23 is what leads to injecting the file already at hand, provided its path and the
        // engine's maximum size are known. clearSessionState() zeroes the size, so after a reset
        // it has to be learnt again first.
        if (fMaxXtraFileSize >= 1 && error == 23 && !fXtraFile.empty()) {
            QJ_QMI_DEBUG(
                "QMI_PDS_FORCE_XTRA_DOWNLOAD - injecting data fXtraFile(%{private}s) fMaxXtraFileSize(%d)",
                fXtraFile.c_str(), fMaxXtraFileSize);
            injectXtraDataFromFile(fXtraFile);
        }
        break;
    case kGetGpsServiceVersion:
        parseGetGpsServiceVersion(response);
        break;
    case 0x0049:
        QJ_QMI_DEBUG("QMI_PDS_SET_FORCE_RECEIVER_OFF response");
        break;
    case kInjectSensorData:
        parseSensorDataResponse(response);
        break;
    case kReset:
        if (error != 0)
            handleError("Reset failed with ecode " + std::to_string(error) + "\n");
        break;
    case kResetGpsServiceData:
        // Only success ends the pending clear. After a failure it stays set for the retry or for
        // the next set-up.
        if (!response.isError()) {
            fClearGnssDataPending = false;
            fResetAttempts = 0;
        }
        break;
    case 0x0069:
    case 0x006B:
    case 0x006D:
    case 0x006F:
    case 0x0071:
    case 0x0073:
    case 0x0077:
    case 0x0079:
        parseSuplResponse(response);
        break;
    case 0x0085:
        QJ_QMI_DEBUG("GPSTT,received msg resp for QMI_PDS_SET_TIME_TRANSFER_CONFIG");
        break;
    case 0x008B:
        QJ_QMI_DEBUG("QMI_PDS_SET_BLACKLIST_SV response ecode 0x%x", error);
        break;
    case 0x00A1:
        QJ_QMI_DEBUG("received msg response for QMI_PDS_SET_GNSS_ENGINE_MONITOR_REPORT_CONFIG");
        break;
    case 0x00A9:
        QJ_QMI_DEBUG("received msg response for QMI_PDS_SET_E911_OVERRIDE_CONFIG");
        break;
    default:
        break;
    }
}

void QJQmiPdsManager::parseGetGpsServiceVersion(QMIServiceMsg& response) {
    TlvRef tlv = response.getTlv(uint8_t(0x01));
    uint8_t major = 0;
    uint8_t minor = 0;
    // The reads advance through the TLV, major byte first. If either is missing, the version known
    // so far is kept.
    if (!tlv || !tlv->getByte(major) || !tlv->getByte(minor)) {
        QJ_QMI_FAULT("Invalid QMI_PDS_GET_GPS_SERVICE_VERSION response");
        return;
    }
    setQmiPdsVersion(major, minor);
}

void QJQmiPdsManager::parseSensorDataResponse(QMIServiceMsg& response) {
    // The engine's first TLV: our responses also carry their result as a TLV, which holds no sample count.
    TlvRef tlv;
    for (const TlvRef& each : response.tlvs())
        if (each->getType() != qmi::kResultTlvType) {
            tlv = each;
            break;
        }
    if (!tlv)
        return;
    // The first count takes four bytes, and a second one may follow in a single byte. A TLV
    // shorter than four bytes is passed over without a log line.
    if (tlv->remaining() >= 4) {
        uint32_t used = 0;
        tlv->getDWord(used);
        QJ_QMI_DEBUG("QMI_PDS_INJECT_SENSOR_DATA 0x%02X samples used %u", tlv->getType(), used);
        uint8_t more = 0;
        if (tlv->getByte(more))
            QJ_QMI_DEBUG("QMI_PDS_INJECT_SENSOR_DATA 0x%02X samples used %u", tlv->getType(), unsigned(more));
    }
}

namespace {
// TLV 0x10 of a SUPL query answer, or null with the fault line.
TlvRef suplAnswer(QMIServiceMsg& response) {
    TlvRef tlv = response.getTlv(uint8_t(0x10));
    if (!tlv)
        QJ_QMI_FAULT("SUPL: Invalid response");
    return tlv;
}
void suplCorrupted(const Tlv& tlv) {
    QJ_QMI_FAULT("SUPL: corrupted TLV %{public}d", int(tlv.remaining()));
}
// The four answers of one u32 in TLV 0x10: the value, or nothing with the fault line.
bool suplWord(QMIServiceMsg& response, uint32_t& word) {
    TlvRef tlv = suplAnswer(response);
    if (!tlv)
        return false;
    if (!tlv->getDWord(word)) {
        suplCorrupted(*tlv);
        return false;
    }
    return true;
}
} // namespace

// The ids here repeat the list in handleResponse(); a new SUPL answer has to be added in both
// places to arrive at its parser.
void QJQmiPdsManager::parseSuplResponse(QMIServiceMsg& response) {
    switch (response.getMessageId()) {
    case 0x0069:
        parseResponseGetIs801OverSuplIndicator(response);
        break;
    case 0x006B:
        parseResponseGetSuplHashAlgo(response);
        break;
    case 0x006D:
        parseResponseGetSuplMaxVersion(response);
        break;
    case 0x006F:
        parseResponseGetSuplSecurity(response);
        break;
    case 0x0071:
        parseResponseGetSuplTlsVersion(response);
        break;
    case 0x0073:
        parseResponseGetAgnssPositioningModes(response);
        break;
    case 0x0077:
        parseResponseGetApnProfiles(response);
        break;
    case 0x0079:
        parseResponseGetHslpAddress(response);
        break;
    default:
        break;
    }
}

void QJQmiPdsManager::parseResponseGetIs801OverSuplIndicator(QMIServiceMsg& response) {
    TlvRef tlv = suplAnswer(response);
    if (!tlv)
        return;
    uint8_t byte = 0;
    if (tlv->getByte(byte))
        QJ_QMI_DEBUG("SUPL: suplOveris801Indicator,%d", byte);
    else
        suplCorrupted(*tlv);
}

// Only logs: neither this nor the three like it below store the value. When the TLV is missing or
// too short, suplWord() has already logged the fault.
void QJQmiPdsManager::parseResponseGetSuplHashAlgo(QMIServiceMsg& response) {
    uint32_t word = 0;
    if (suplWord(response, word))
        QJ_QMI_DEBUG("SUPL: suplHashAlgo,%d", word);
}

void QJQmiPdsManager::parseResponseGetSuplMaxVersion(QMIServiceMsg& response) {
    uint32_t word = 0;
    if (suplWord(response, word))
        QJ_QMI_DEBUG("SUPL: suplMaxVersion,%d", word);
}

void QJQmiPdsManager::parseResponseGetSuplSecurity(QMIServiceMsg& response) {
    uint32_t word = 0;
    if (suplWord(response, word))
        QJ_QMI_DEBUG("SUPL: suplSecurity,%d", word);
}

void QJQmiPdsManager::parseResponseGetSuplTlsVersion(QMIServiceMsg& response) {
    uint32_t word = 0;
    if (suplWord(response, word))
        QJ_QMI_DEBUG("SUPL: suplTlsVersion,%d", word);
}

void QJQmiPdsManager::parseResponseGetAgnssPositioningModes(QMIServiceMsg& response) {
    TlvRef tlv = suplAnswer(response);
    if (!tlv)
        return;
    // Fewer than four bytes do not hold even the first mask. Past that point the fields are
    // optional and the parsing just ends where the data does: 8 bytes log two masks, the complete
    // 13 bytes log three masks and the last byte.
    if (tlv->remaining() <= 3) {
        suplCorrupted(*tlv);
        return;
    }
    uint32_t word = 0;
    uint8_t byte = 0;
    if (!tlv->getDWord(word))
        return;
    QJ_QMI_DEBUG("SUPL: userPlanModeMask,0x%x", word);
    if (!tlv->getDWord(word))
        return;
    QJ_QMI_DEBUG("SUPL: controlPlanModeMask,0x%x", word);
    if (!tlv->getDWord(word))
        return;
    QJ_QMI_DEBUG("SUPL: commonModeMask,0x%x", word);
    if (tlv->getByte(byte))
        QJ_QMI_DEBUG("SUPL: gsmUserPlaneNmrSupport,0x%x", byte);
}

// The answer is spread over two TLVs: 0x10 holds the APN type, 0x11 the PDN type, a length byte
// and the name. What was logged before a failure stands; the rest is given up.
void QJQmiPdsManager::parseResponseGetApnProfiles(QMIServiceMsg& response) {
    TlvRef tlv = suplAnswer(response);
    if (!tlv)
        return;
    uint32_t word = 0;
    uint8_t byte = 0;
    if (!tlv->getDWord(word)) {
        suplCorrupted(*tlv);
        return;
    }
    QJ_QMI_DEBUG("SUPL: apnType,0x%x", word);
    tlv = response.getTlv(uint8_t(0x11));
    if (!tlv) {
        QJ_QMI_FAULT("SUPL: missing TLV 0x11");
        return;
    }
    if (!tlv->getDWord(word)) {
        suplCorrupted(*tlv);
        return;
    }
    QJ_QMI_DEBUG("SUPL: pdnType,0x%x", word);
    if (!tlv->getByte(byte)) {
        suplCorrupted(*tlv);
        return;
    }
    QJ_QMI_DEBUG("SUPL: apnNameLen,%d", byte);
    // The name has to fill the TLV exactly. For a length of 8, 5 remaining bytes are reported as
    // corrupted, 9 as a length mismatch, and only 8 are read.
    if (tlv->remaining() < byte) {
        suplCorrupted(*tlv);
    } else if (tlv->remaining() > byte) {
        QJ_QMI_FAULT("SUPL: Error in apnName byte array length %{public}d %{public}d", byte,
                     int(tlv->remaining()));
    } else {
        // The name in the TLV has no terminating zero; building a string from the range supplies
        // one for the log, and the private format keeps the name out of ordinary log output.
        std::vector<uint8_t> name;
        tlv->getData(byte, name);
        QJ_QMI_DEBUG("SUPL: apnName,%{private}s", std::string(name.begin(), name.end()).c_str());
    }
}

// Laid out like the APN name, a length byte and then exactly that many characters, but in TLV 0x10
// and without a word in front.
void QJQmiPdsManager::parseResponseGetHslpAddress(QMIServiceMsg& response) {
    TlvRef tlv = suplAnswer(response);
    if (!tlv)
        return;
    uint8_t byte = 0;
    if (!tlv->getByte(byte)) {
        suplCorrupted(*tlv);
        return;
    }
    QJ_QMI_DEBUG("SUPL: nameLen,%d", byte);
    if (tlv->remaining() < byte) {
        suplCorrupted(*tlv);
    } else if (tlv->remaining() > byte) {
        QJ_QMI_FAULT("SUPL: Error in hslp byte array length %{public}d %{public}d", byte,
                     int(tlv->remaining()));
    } else {
        std::vector<uint8_t> name;
        tlv->getData(byte, name);
        QJ_QMI_DEBUG("SUPL: hslpName,%{private}s", std::string(name.begin(), name.end()).c_str());
    }
}

// Changes nothing in the manager; the caller decides what to do with the result. False means that
// not even the enabled byte could be read.
bool QJQmiPdsManager::parseGpsServiceState(const QMIServiceMsg& response, ServiceState& out) {
    out = ServiceState{};
    TlvRef tlv = response.getTlv(uint8_t(0x01));
    Tlv::Reader reader(tlv.get());
    uint8_t enabled = 0;
    if (!tlv || !reader.getByte(enabled)) {
        QJ_QMI_FAULT("Service state mandatory TLV unavailable");
        return false;
    }
    uint8_t tracking = 0;
    // A missing tracking state is logged but is not a failure: hasTrackingState stays false, and
    // the caller keeps the state it had.
    if (!reader.getByte(tracking)) {
        QJ_QMI_FAULT("no tracking state");
    } else {
        QJ_QMI_DEBUG("trackingState = %d", tracking);
        out.hasTrackingState = true;
        // Values other than 1 and 2 are folded to 0, so a 3 from the engine is stored as 0.
        out.trackingState = (tracking == 1 || tracking == 2) ? tracking : 0;
    }
    TlvRef mask = response.getTlv(uint8_t(0x10));
    uint64_t services = 0;
    // When the 8-byte mask is present it overrules the enabled byte, and only its bit 0 counts:
    // enabled byte 1 with mask 2 gives false. A shorter mask is ignored.
    if (mask && mask->getValueLength() >= 8) {
        std::memcpy(&services, mask->getValue(), 8);
        out.enabled = (services & 1u) != 0;
    } else {
        out.enabled = enabled != 0;
    }
    return true;
}

void QJQmiPdsManager::handleGpsServiceStateResponse(QMIServiceMsg& response) {
    ServiceState answer;
    // An unreadable answer during the initialization would leave it without an end, so it starts
    // the recovery. Later it is only logged.
    if (!parseGpsServiceState(response, answer)) {
        if (fState == Initializing)
            handleError("Invalid Data");
        QJ_QMI_FAULT("Invalid gps service state data");
        return;
    }
    // Only an answer with a tracking state counts as a sign of life; without one pingCallback()
    // goes on counting.
    if (answer.hasTrackingState) {
        fNoTrackingStateResponseCount = 0;
        fQueriedTrackingState = answer.trackingState;
    }
    fGpsServiceEnabled = answer.enabled;
    // During a recovery the reported values are still taken over, but the state must stay as the
    // recovery set it.
    if (fClientAdapter->isHandlingError())
        return;
    if (fState == Initializing) {
        changeState(Running);
        raise(QJQmiClientManager_Type::kNotificationBasebandOpened, false);
        // Grants a low-power request that came in during the initialization. The clients have been
        // told of the open baseband before this can change the state to Sleeping.
        tryEnterLowPower();
    } else if (fState == Sleeping && fPreviousState == Initializing) {
        // The engine finished its set-up while the manager slept. Changing the state to return to
        // makes handleLowPowerExit() go to Running and raise the opened notification, which the
        // clients have not had yet.
        fPreviousState = Running;
    }
}
