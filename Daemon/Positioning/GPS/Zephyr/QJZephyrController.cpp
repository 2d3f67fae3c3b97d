/*
 * Runs the GNSS device on the baseband by sending requests through the PDS controller and reacting
 * to its connect, disconnect, sleep and init-error events. The constructor wires the sub-objects,
 * with the control-plane and SUPL machines sharing its queue; outgoing requests pass through
 * execute(), and sub-machines reach them through executeWrapper() and DeviceExecutor. start()
 * unlocks the services, turns tracking on and begins a periodic service-state query, which stop()
 * undoes. Unanswered queries are counted and finally reported as an error, and resetDevice() asks
 * for a modem reset unless an emergency is under way.
 */
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrController.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiDiag.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrControlPlane.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrMachines.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrSupl.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochData.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceProtocol.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {

// Truncates to whole nanoseconds, so 3.0 becomes 3000000000. The argument must not be negative, as
// the target type is unsigned.
constexpr uint64_t toNs(double seconds) { return static_cast<uint64_t>(seconds * 1e9); }

// Builds the silo on the controller's own queue, so that services created from this universe share
// that queue instead of bringing in another.
std::shared_ptr<QJIntersiloUniverse> makeUniverse(const PVDispatchQueueRef& queue) {
    return std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::createWithUnderlyingQueue(queue),
                                                 QJServiceVendor::sharedInstance());
}

} // namespace

// Construction wires every sub-object to this controller; a missing one is a broken build of the object,
// which ends the process as the other sub-machines do.
QJZephyrController::QJZephyrController(PVDispatchQueueRef queue,
                                       std::map<QJGnssDeviceEvent, EventCallback>&& events,
                                       LocationEventCallback location, MeasurementEventCallback measurement,
                                       SleepCallback sleep, WattloggingCallback wattlogging,
                                       EmergencyMTXCallback emergencyMTX, bool isSimulatorMode,
                                       bool isConformanceMode)
    : QJGnssDeviceFacade(std::move(events), std::move(location), std::move(measurement), std::move(sleep),
                         std::move(wattlogging), emergencyMTX, isSimulatorMode, isConformanceMode),
      fUniverse(makeUniverse(queue)),
      fQmiPdsController(fUniverse, [this](const qmi::Client& client) { registerPds(client); }),
      fXtraInjector([this](uint8_t part, uint16_t total, const std::vector<uint8_t>& block) {
          // block is captured by reference, so this task relies on being run before the injector's
          // callback returns.
          execute([part, total, &block](QJQmiPdsMessenger& messenger) {
              messenger.sendInjectXTRAData(part, total, block, [](const qmi::MessageBase& response) {
                  QJ_QMI_DEBUG("{\"msg%{public}.0s\":\"#ee,Inject\", \"response\":%{public}d}", "",
                               int(response.getError()));
              });
          });
      }),
      fRtiInjector([this](const qmi::pds::RtiContents& contents) { handleRtiContents(contents); }),
      fLastEpoch(epochTemplate()), fBlacklist(qmi::pds::BlackListSv{}), fQmiDmsController(fUniverse),
      fLastEmergencyEpoch(epochTemplate()) {
    // Starts at 0, so the feature stays off unless the setting is found and is not zero.
    int heron = 0;
    fEnableHeron = QJDaemonSettings::instance()->get("EnableHeron", heron) && heron != 0;
    QJ_QMI_DEBUG("QJZephyrController created");

    // The IRAT object hears of a connection change before the controller acts on it, here and in
    // the running handler. It exists only on some hardware, hence the null check.
    fQmiPdsController.setEventHandler(QJQmiController::kDisconnected, [this] {
        if (fGnssIratState)
            fGnssIratState->handleDisconnected();
        onDisConnected();
    });
    fQmiPdsController.setEventHandler(QJQmiController::kRunning, [this] {
        if (fGnssIratState)
            fGnssIratState->handleConnected();
        onConnected();
    });

    // emergencyMTX is used again here and for SUPL below, which is why the base class was given a
    // copy rather than a moved callback. Both machines therefore deliver their emergency reports
    // to the same receiver.
    fCplane = std::make_unique<QJZephyrControlPlane>(queue, fIsConformanceMode, executeWrapper(), emergencyMTX);
    PV_ASSERT_MSG(fCplane, "assert because of Control plane");

    // The PDS controller holds the low-power entry while the sleep is being handled; the client's wait
    // group keeps it held until everyone who entered the group has left it.
    fQmiPdsController.setSleepHandler([this](std::shared_ptr<QJQmiController::SleepDelay> delay) {
        // Sleep is passed to the IRAT object as a disconnection, while fConnected keeps its value.
        if (fGnssIratState)
            fGnssIratState->handleDisconnected();
        auto group = std::make_shared<PVDispatchGroup>();
        // Holding one entry of our own during notifyClient() keeps the group from emptying before
        // the client has had its chance to enter.
        group->enter();
        notifyClient(group);
        group->leave();
        // The block does nothing when run; it matters for its capture, which keeps the delay
        // object referenced until the group is empty.
        group->notify(fQmiPdsController.queue(), [delay] {});
    });

    fSupl = std::make_unique<QJZephyrSupl>(queue, fIsConformanceMode, executeWrapper(), emergencyMTX);
    PV_ASSERT_MSG(fSupl, "SUPL Assertion failed");

    fQmiPdsController.setEventHandler(QJQmiController::kInitError,
                                      [this] { reportInitError("vantaged,bbInitFailed"); });

    fPingTimer = PVDispatchTimerSource::create(queue);
    PV_ASSERT_MSG(fPingTimer, "fPingTimer is null");
    fPingTimer->setEventHandler([this] { onTrackingSessionMonitorTimeout(); });
    // Armed for never and resumed once. Starting and stopping the monitor later only moves the
    // fire time, so no suspend and resume calls have to be balanced.
    fPingTimer->setTimer(kPVDispatchTimeForever, kPVDispatchTimeForever, toNs(kTimerLeeway));
    fPingTimer->resume();

    // Created only where the platform supports it, so the pointer stays null elsewhere and users
    // have to check it.
    if (QJPlatformInfo::supportsXoCalibration()) {
        fXoCalib = std::make_shared<QJZephyrXoCalib>(fUniverse);
        PV_ASSERT_MSG(fXoCalib, "#xo,fXoCalib is null");
    }
    if (QJPlatformInfo::isKnownWatchHardwareAlias()) {
        fGnssIratState = std::make_shared<QJZephyrGnssIratState>(fUniverse);
        PV_ASSERT_MSG(fGnssIratState, "#irat,fGnssIratState is null");
    }

    fResetGnss = std::make_shared<QJZephyrResetGnss>(queue, [this] { sendResetGpsServiceState(); });
    PV_ASSERT_MSG(fResetGnss, "#bb.e fZephyrResetGnss is null");

    fErrorProcDelayTimer = fUniverse->silo()->newTimer();
    PV_ASSERT_MSG(fErrorProcDelayTimer, "fErrorProcDelayTimer is null");
    fErrorProcDelayTimer->setHandler([this] {
        // Cleared before the reset, not after: during an emergency resetDevice() sets
        // fReinitRequested, and clearing afterwards would lose that request.
        clearQmiPdsErrorRecovery();
        resetDevice(fResetReason);
    });

    // Has to come after the delay timer is created, because it sets that timer's fire time.
    clearQmiPdsErrorRecovery();

    // Without the setting fQmiDiag stays null, and the tracking monitor skips its silence calls.
    bool qmiDiag = false;
    QJDaemonSettings::instance()->getExact("GpsZephyrQmiDiag", qmiDiag);
    if (qmiDiag) {
        QJ_QMI_DEBUG("#qmidiag,creating");
        fQmiDiag = QJQmiDiag::create(fUniverse);
        fQmiPdsController.setDiag(fQmiDiag);
    }
}

// Nothing of the PDS controller may reach the controller once its teardown has begun.
QJZephyrController::~QJZephyrController() {
    fQmiPdsController.setEventHandler(QJQmiController::kRunning, [] {});
    fQmiPdsController.setEventHandler(QJQmiController::kDisconnected, [] {});
    fQmiPdsController.setEventHandler(QJQmiController::kInitError, [] {});
    fQmiPdsController.setSleepHandler(nullptr);
    fQmiPdsController.setRegistration(nullptr);
    // Both timer handlers call back through this, so the timers are shut down before the members
    // go away.
    if (fPingTimer)
        fPingTimer->cancel();
    if (fErrorProcDelayTimer)
        fErrorProcDelayTimer->invalidate();
}

// Starting contents for the stored epochs. start() puts fLastEpoch back to this, so a new run does
// not begin with the previous run's data; fLastEmergencyEpoch is not touched there.
GNSS::PerEpochData QJZephyrController::epochTemplate() {
    GNSS::PerEpochData epoch;
    epoch.undulationModel = 1;
    epoch.speed = -1;
    epoch.speedUnc = -1;
    epoch.course = -1;
    epoch.courseUnc = -1;
    epoch.verticalSpeed = -1;
    epoch.verticalSpeedUnc = -1;
    epoch.powerMode = 3;
    epoch.gnssContent = 5;
    epoch.imag = 1;
    return epoch;
}

std::string QJZephyrController::cacheDirectory() { return QJDaemonCache::instance()->getPath(); }

// Single route to the messenger for the requests in this class. Some callers capture their
// arguments by reference, as sendSuplApnConfig() does with the name, so they depend on the task
// having run by the time this returns.
bool QJZephyrController::execute(const std::function<void(QJQmiPdsMessenger&)>& task) {
    return fQmiPdsController.executeMessageSend(task);
}

// The request runs at once, on the caller's stack. The result is true whatever became of the send,
// so a sub-machine cannot read delivery from it. The wrapper holds a bare this and must not
// outlive the controller.
QJZephyr::DeviceExecuteWrapper QJZephyrController::executeWrapper() {
    return [this](const QJZephyr::DeviceRequest& request) {
        request(fDeviceExecutor);
        return true;
    };
}

void QJZephyrController::start(const DeviceOperatingContext_t&) {
    // A second start leaves the running session and its error counts alone.
    if (fIsStarted) {
        QJ_QMI_DEFAULT("#Warning,Early return, already started");
        return;
    }
    QJ_COMMON_LOG(QJZephyrQjxLog(), kPVLogTypeDefault, 2, "@QjxGps, state, 1, Zephyr");
    // Set before the monitor starts, because its timeout handler skips the query while this is
    // false.
    fIsStarted = true;
    unlockGps();
    execute([](QJQmiPdsMessenger& messenger) {
        QJ_QMI_DEFAULT("sendSetDefaultTrackingSession(mode,%d,timeout,%d,accuracy,%d,period,%d)", 0, 255, 400, 1);
        messenger.sendSetDefaultTrackingSession(0, 255, 1, 400, 0, nullptr);
        messenger.sendSetAutoTrackingState(true, nullptr);
    });
    fLogNextPositionAssistance = true;
    fLastEpoch = epochTemplate();
    startTrackingSessionMonitor();
}

void QJZephyrController::stop() {
    if (!fIsStarted) {
        QJ_QMI_DEFAULT("Early return, was not started, hence not stopping");
        return;
    }
    QJ_COMMON_LOG(QJZephyrQjxLog(), kPVLogTypeDefault, 2, "@QjxGps, state, 0, Zephyr");
    // Monitoring ends first, so that the shutdown requests below are not followed by further
    // queries. The flag falls last.
    stopTrackingSessionMonitor();
    execute([](QJQmiPdsMessenger& messenger) { messenger.sendSetAutoTrackingState(false, nullptr); });
    lockGps();
    fIsStarted = false;
}

// Also reachable by the sub-machines through DeviceExecutor. It leaves fIsStarted alone, so that
// flag tells whether the device was started and not whether the services are locked.
void QJZephyrController::lockGps() {
    const uint64_t services = fIsConformanceMode ? kServiceLockedConformance : kServiceLocked;
    execute([services](QJQmiPdsMessenger& messenger) { messenger.sendSetServiceState(services, nullptr); });
}

void QJZephyrController::unlockGps() {
    const uint64_t services = fIsConformanceMode ? kServiceUnlockedConformance : kServiceUnlocked;
    execute([services](QJQmiPdsMessenger& messenger) { messenger.sendSetServiceState(services, nullptr); });
}

bool QJZephyrController::isRestartRequired(const DeviceOperatingContext_t& oldContext,
                                           const DeviceOperatingContext_t& newContext) {
    // Only a change of mode counts; contexts that differ in anything else are treated as equal.
    // start() itself does not read the context.
    return oldContext.mode != newContext.mode;
}

void QJZephyrController::engage() {
    if (fGnssIratState)
        fGnssIratState->engage();
}

void QJZephyrController::disengage() {
    if (fGnssIratState)
        fGnssIratState->disengage();
}

void QJZephyrController::getGnssContent(PVTimeInterval& time, gnss::GnssContent& content) const {
    // Both outputs are written on every call with the same fixed values, whatever the tracking
    // state.
    time = -1.0;
    content = gnss::kContentUnknown; // the engine does not classify its signals
}

// level 0 logs an error, 1 a default line and any other value a debug line. The counters go into
// each line, so a log shows how far a failure had built up.
void QJZephyrController::logTrackingState(const char* message, int level) const {
    const PVLogType type = level == 0 ? kPVLogTypeError : level == 1 ? kPVLogTypeDefault : kPVLogTypeDebug;
    QJ_COMMON_LOG(QJQmiGnssLog(), type, level == 0 ? 0 : 2,
                  "{\"msg%{public}.0s\":\"%{public}s\", \"fIsStarted\":%{public}d, \"fConnected\":%{public}d, "
                  "\"fErrorCountResponsePending\":%{public}d, \"fErrorCountTrackingStateMismatch\":%{public}d}",
                  "", message, int(fIsStarted), int(fConnected), fErrorCountResponsePending,
                  fErrorCountTrackingStateMismatch);
}

void QJZephyrController::startTrackingSessionMonitor() {
    // Old counts are dropped so that misses from an earlier run cannot push this one over the
    // limit.
    fErrorCountTrackingStateMismatch = 0;
    fErrorCountResponsePending = 0;
    if (fQmiDiag)
        fQmiDiag->startQmiSilence();
    // The first query is due immediately and the next ones follow at the monitor interval.
    fPingTimer->setTimer(kPVDispatchTimeNow, toNs(kTrackingMonitorInterval), toNs(kTimerLeeway));
    logTrackingState("#bb.e,#trkstate,started", 2);
}

void QJZephyrController::stopTrackingSessionMonitor() {
    if (fQmiDiag)
        fQmiDiag->stopQmiSilence();
    // Moves the next firing to never without cancelling the source, so the monitor can be started
    // again.
    fPingTimer->setTimer(kPVDispatchTimeForever, kPVDispatchTimeForever, toNs(kTimerLeeway));
    logTrackingState("#bb.e,#trkstate,stopped", 2);
}

void QJZephyrController::onTrackingSessionMonitorTimeout() {
    logTrackingState("#bb.e,#trkstate,triggered", 2);
    // Covers a firing that arrives when the device is not started: nothing is sent or counted.
    if (!fIsStarted) {
        logTrackingState("#bb.e,#trkstate,skipped", 0);
        return;
    }
    // Counted before the send, so the number includes the query now going out. That makes 1
    // normal, while 2 means an earlier query is still unanswered.
    fErrorCountResponsePending += 1;
    execute([this](QJQmiPdsMessenger& messenger) {
        // A transport failure is no answer: the count stays.
        messenger.sendGetServiceState([this](const qmi::MessageBase& message) {
            // Any message that is not a service-state response is ignored here and leaves the
            // count as it was.
            if (auto* response = dynamic_cast<const pds::getServiceState::Response*>(&message))
                onServiceStateResponse(*response);
        });
    });
    // The stronger case is tested first. Past the limit, each further timeout reports again for as
    // long as the count stays up.
    if (fErrorCountResponsePending > kMaxUnansweredServiceStates)
        reportTrackingStateError("vantaged,bbNoResponse");
    else if (fErrorCountResponsePending >= 2)
        logTrackingState("#Warning,#bb.e,#trkstate,missed response", 1);
}

void QJZephyrController::onConnected() {
    // Read before the flag is overwritten, since the block below depends on the change from
    // disconnected to connected.
    const bool wasConnected = fConnected;
    fConnected = true;
    QJ_QMI_DEBUG("{\"msg%{public}.0s\":\"GnssEvent\", \"event\":\"onConnected\", \"wasDisconnected\":%{public}d, "
                 "\"fConnected\":%{public}d}",
                 "", int(!wasConnected), int(fConnected));
    // Configuration and the SUPL start happen once per connection; a repeated running event skips
    // them but still notifies the client. They come first, so the client hears of the device only
    // after the configuration step has been made.
    if (!wasConnected) {
        postInitConfig();
        if (fSupl)
            fSupl->start();
    }
    notifyClient(DeviceConnect);
    // Being connected again cancels a delayed reset that was still waiting, along with any reinit
    // request.
    clearQmiPdsErrorRecovery();
    fResetGnss->setConnected(true);
}

void QJZephyrController::onDisConnected() {
    // Logged before the change, so the line shows the previous value.
    QJ_QMI_DEBUG("{\"msg%{public}.0s\":\"GnssEvent\", \"event\":\"onDisConnected\", \"fConnected\":%{public}d}", "",
                 int(fConnected));
    fConnected = false;
    notifyClient(DeviceDisconnect);
    // Also disarms the delay timer, so a reset scheduled before the connection was lost does not
    // fire.
    clearQmiPdsErrorRecovery();
    fResetGnss->setConnected(false);
}

void QJZephyrController::sendNiResponse(bool accept, const QJZephyrNilrTypes::SuplInit& suplInit) {
    execute([accept, &suplInit](QJQmiPdsMessenger& messenger) {
        QJ_QMI_DEFAULT("sendNiResponse,%d", int(accept));
        // The null handler means that the reply to this request is not looked at here; the other
        // SUPL requests below do the same.
        messenger.sendNiResponse(accept, suplInit, nullptr);
    });
}

void QJZephyrController::sendSuplApnConfig(int apnType, int pdnType, const std::string& apnName) {
    execute([apnType, pdnType, &apnName](QJQmiPdsMessenger& messenger) {
        QJ_QMI_DEFAULT("setApnProfiles,apn,%d,pdnType,%d,apnName,%{public}s", apnType, pdnType, apnName.c_str());
        messenger.sendApnConfig(uint32_t(apnType), uint32_t(pdnType), apnName, nullptr);
    });
}

void QJZephyrController::sendSuplUdpPortConfig(uint32_t port) {
    execute([port](QJQmiPdsMessenger& messenger) {
        QJ_QMI_DEFAULT("setSuplUdpPortConfig,%d", int(port));
        messenger.sendSuplUdpPortConfig(port, nullptr);
    });
}

void QJZephyrController::cancelOngoingSession() {
    execute([](QJQmiPdsMessenger& messenger) {
        QJ_QMI_DEFAULT("cancelOngoingSession");
        messenger.sendCancelOngoingSession(nullptr);
    });
}

// DeviceExecutor only forwards to its owner. It gives the sub-machines this small set of requests
// without handing them the controller itself.
void QJZephyrController::DeviceExecutor::sendNiResponse(bool allow, const QJZephyrNilrTypes::SuplInit& suplInit) {
    fOwner.sendNiResponse(allow, suplInit);
}
void QJZephyrController::DeviceExecutor::cancelOngoingSession() { fOwner.cancelOngoingSession(); }
void QJZephyrController::DeviceExecutor::lockGps() { fOwner.lockGps(); }
void QJZephyrController::DeviceExecutor::unlockGps() { fOwner.unlockGps(); }
void QJZephyrController::DeviceExecutor::sendSuplUdpPortConfig(uint32_t udpPortConfig) {
    fOwner.sendSuplUdpPortConfig(udpPortConfig);
}
void QJZephyrController::DeviceExecutor::sendSuplApnConfig(int apn, int pdnType, const std::string& apnName) {
    fOwner.sendSuplApnConfig(apn, pdnType, apnName);
}

// Returns error recovery to rest: no reinit wanted, no handling under way and the delay timer set
// to never. Since the timer is used unchecked, it must already exist.
void QJZephyrController::clearQmiPdsErrorRecovery() {
    QJ_QMI_DEBUG("{\"msg%{public}.0s\":\"#bb.e,clearQmiPdsErrorRecovery\"}", "");
    fReinitRequested = false;
    fErrorHandlingInProgress = false;
    fErrorProcDelayTimer->setNextFireTime(kQJTimerNever);
}

void QJZephyrController::resetDevice(const std::string& reason) {
    // In an emergency the baseband is left running, as a reset would cut off the call; only the
    // wish for a reinit is recorded, and a later clearQmiPdsErrorRecovery() erases it.
    if (fIsInEmergency) {
        QJ_QMI_DEFAULT(
            "{\"msg%{public}.0s\":\"#Warning,#bb.e,Cannot reset during emergency, scheduling reinit at end of call\"}",
            "");
        fReinitRequested = true;
        return;
    }
    QJ_QMI_FAULT("{\"msg%{public}.0s\":\"#bb.e,Reset device\", \"reason\":%{public}s}", "", reason.c_str());
    // The PDS controller is told before the modem is asked, so it already knows of the reset when
    // the connection goes down.
    fQmiPdsController.setBasebandResetInProgress();
    // An isolated universe stops here, before the telephony service is looked up, so no modem
    // reset is requested from it.
    if (fUniverse->isIsolated())
        return;
    // If the lookup yields no proxy, no reset is requested.
    if (auto telephony = fUniverse->vendor()->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService"))
        telephony->resetModemWithReason(reason);
}
