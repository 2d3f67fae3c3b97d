/*
 * Runs the GNSS receiver through satd, a daemon reached over a client connection, and passes its
 * fixes, measurements and reports to the owner's callbacks. Outgoing calls fill the one shared
 * request, then raise an event; the state machine's current state decides whether it is sent. Idle
 * waits for the daemon's STATUS and has the device built, Ready carries sessions, and Recovery
 * asks the daemon to exit before going back to Idle. Answers, indications and hang-ups return as
 * events on the callback queue, with their details left in members for the state handlers, so that
 * state belongs to that queue.
 */
#include "Daemon/Positioning/GPS/Device/QJGnssDaemonDevice.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/Metrics/QJGnssMTX.h"
#include "Daemon/Positioning/GPS/satd/GnssConvert.h"
#include "Daemon/Positioning/GPS/satd/ProtobufUtil.h"
#include "Daemon/Positioning/GPS/satd/QJSatdClient.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Daemon/Positioning/GPS/satd/SatdUtil.h"
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusProtocol.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cmath>
#include <cstdint>

namespace ps = proto::satd;

namespace {
// The function-local static creates the log on the first call and shares it afterwards. It takes
// the "@QjxGps" state and fix lines, apart from the satd log used elsewhere.
PVLogRef generalQJX() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "GeneralQJX");
    return log;
}
} // namespace

// A number outside the three states gives "StateUnknown", so a log line can be written for
// whatever value comes in.
const char* QJGnssDaemonDevice::stateToString(int state) {
    switch (state) {
    case Idle:
        return "QJGnssDaemonDevice::Idle";
    case Ready:
        return "QJGnssDaemonDevice::Ready";
    case Recovery:
        return "QJGnssDaemonDevice::Recovery";
    default:
        return "StateUnknown";
    }
}

// The table is indexed by the event's number, so it must follow the enumeration's order with
// Unknown last. An event added to the enumeration needs its name at the same position, or the
// later names shift and the bound test lets an index run past the table. Numbers below 0 or above
// Unknown give "EventUnknown".
const char* QJGnssDaemonDevice::eventToString(int event) {
    static constexpr const char* kNames[] = {"Enter",
                                             "Exit",
                                             "SatdRequestReady",
                                             "SatdResponseSuccess",
                                             "SatdResponseFailureStatusCode",
                                             "SatdResponseFailureNotSent",
                                             "SatdResponseFailureTimeout",
                                             "SatdIndication",
                                             "SatdShutdown",
                                             "SatdAliveTimerExpired",
                                             "Unknown"};
    return event >= 0 && event <= Unknown ? kNames[event] : "EventUnknown";
}

// The order of the body matters: queue, silo and universe first, then the enabled-type table, the
// client, and last the state machine, whose Idle handler uses the client. The hardware group is
// read in the initialiser list because the table's defaults depend on it.
QJGnssDaemonDevice::QJGnssDaemonDevice(PVDispatchQueueRef queue,
                                       std::map<QJGnssDeviceEvent, EventCallback>&& events,
                                       LocationEventCallback location, MeasurementEventCallback measurement,
                                       SleepCallback sleep, WattloggingCallback wattlogging,
                                       EmergencyMTXCallback emergencyMTX, bool isSimulatorMode,
                                       bool isConformanceMode)
    : QJGnssDeviceFacade(std::move(events), std::move(location), std::move(measurement), std::move(sleep),
                         std::move(wattlogging), std::move(emergencyMTX), isSimulatorMode, isConformanceMode),
      fIsHardwareGnssGroupB(QJPlatformInfo::isHardwareGnssGroupB()), fCallbackQueue(std::move(queue)),
      fStateMachine("QJGnssDaemonDevice", QJStateMachine<QJGnssDaemonDevice>::noDelete(this), satd::log()),
      fRequest(std::make_unique<ps::Request>()) {
    PV_ASSERT_MSG(fCallbackQueue != nullptr, "#satd,null fCallbackQueue");
    // The silo wraps the callback queue itself, so status notifications arrive on the same queue
    // as the state machine's events and need no lock against them.
    fSilo = QJDispatchSilo::createWithUnderlyingQueue(fCallbackQueue);
    fUniverse = QJIntersiloUniverse::newSharedVendorUniverse(fSilo);
    SATD_LOG_DEBUG("#satd,QJGnssDaemonDevice ctor");
    // Sleep (2) and wake (3) of the application processor, for the GNSS controller's ApSleep and ApWake.
    fDaemonStatusClient =
        QJDaemonStatus_Type::Client::create(&QJGnssDaemonDevice::daemonStatusCallback, this, fUniverse);
    fDaemonStatusClient->registerForNotification(QJDaemonStatus_Type::kNotificationSleep);
    fDaemonStatusClient->registerForNotification(QJDaemonStatus_Type::kNotificationWake);
    satd::util::ensureSatdHomeDirectoryExists();
    // Filled before any request can go out, since sendRequestViaSatdClient looks up this table for
    // whatever it is given.
    fillEnabledRequestTypes();
    // The client's callbacks capture this weak copy beside the raw pointer. The destructor resets
    // fAlive, after which expired() is true and a late callback returns without touching the
    // device. A strong copy here would keep the token alive and defeat the test.
    std::weak_ptr<int> alive = fAlive;
    auto client = std::make_unique<QJSatdClient>(
        [this, alive](ps::Request_Type type, QJSatdClientInterface::ResponseStatus status,
                      int64_t elapsedMs) {
            if (alive.expired())
                return;
            // Answers are moved to the callback queue, where fLastResponseRequestType and the
            // state machine live. The token is tested again inside the block because the device
            // can go away between queueing and running. The other two callbacks make their hop
            // inside their handlers.
            fCallbackQueue->async([this, alive, type, status, elapsedMs] {
                if (!alive.expired())
                    satdResponseHandler(type, status, elapsedMs);
            });
        },
        [this, alive](std::unique_ptr<ps::Indication> indication) {
            if (!alive.expired())
                satdIndicationHandler(std::move(indication));
        },
        [this, alive] {
            if (!alive.expired())
                satdShutdownHandler();
        });
    {
        // Stored under the mutex that satdShutdownHandler takes, because callbacks can arrive on
        // another thread once the client exists. The handler then sees either a null pointer or
        // the finished client.
        std::lock_guard<std::mutex> lock(fSatdClientMutex);
        fSatdClient = std::move(client);
    }
    // The handlers and the queue are set before initialize starts the machine. Entering Idle
    // cancels pending requests through fSatdClient, so the client has to be stored by now as well.
    fStateMachine.setStateHandler(Idle, &QJGnssDaemonDevice::handleIdle);
    fStateMachine.setStateHandler(Ready, &QJGnssDaemonDevice::handleReady);
    fStateMachine.setStateHandler(Recovery, &QJGnssDaemonDevice::handleRecovery);
    fStateMachine.callbackQueue = fCallbackQueue;
    fStateMachine.initialize(Idle);
}

// Teardown runs from the outside in: ask for a stop while machine and client still work, let go of
// the keep-alive hold, silence the client, then release the members its callbacks use.
QJGnssDaemonDevice::~QJGnssDaemonDevice() {
    // Sends a STOP even if no session was started. The STOP_COMPLETED report that would normally
    // release the keep-alive hold cannot be waited for here, which is why the hold is dropped by
    // hand next.
    shutdown();
    // A session that never heard its stop complete would hold the device awake for good.
    if (fKeepAliveRegistered)
        deregisterKeepAlive();
    // The client's callbacks read fAlive and fSatdClient on its own queues: none may still run when they go.
    fSatdClient->close();
    // Answer blocks that were queued before the close may still run later; with the token gone
    // they find it expired and return.
    fAlive.reset();
    // On its own silo (this queue), where no delivery to it can be half way through.
    fDaemonStatusClient.reset();
    // Network-initiated location goes first: its sessions reach a device that runs nothing any more.
    fNilrInterfaceController.reset();
    fSatdClient.reset();
}

// Decides once, at construction, which request types may be sent. Types in the table can be
// switched by a setting, and the rest are fixed at the end. A setting changed later has no effect
// on a living device.
void QJGnssDaemonDevice::fillEnabledRequestTypes() {
    const bool notSimulator = !fIsSimulatorMode;
    const bool groupB = fIsHardwareGnssGroupB;
    auto settings = QJDaemonSettings::instance();
    // The value starts as the fallback, so a key that getExact leaves untouched yields the
    // fallback.
    auto setting = [&](const char* key, bool fallback) {
        bool value = fallback;
        settings->getExact(key, value);
        return value;
    };
    // One request type governed by one setting, with the value to use when the setting is absent.
    struct Switch {
        int type;
        const char* key;
        bool fallback;
    };
    // The fallbacks follow mode and hardware. With no settings, a simulator run leaves assistance
    // position and time off but keeps assistance files and the simulator configuration on. On
    // group B hardware, duty cycling is off and LTL information is on; on other hardware it is the
    // reverse.
    const Switch switches[] = {
        {ps::Request_Type_INJECT_ASSISTANCE_POSITION, "SatdEnableAssistancePosition", notSimulator},
        {ps::Request_Type_INJECT_ASSISTANCE_TIME, "SatdEnableAssistanceTime", notSimulator},
        {ps::Request_Type_INJECT_ASSISTANCE_FILE, "SatdEnableAssistanceFile", true},
        {ps::Request_Type_INJECT_RTI_FILE, "SatdEnableRtiFile", notSimulator},
        {ps::Request_Type_INJECT_SVID_BLACKLIST, "SatdEnableSvidBlacklist", false},
        {ps::Request_Type_SET_ASSISTANCE_PRESSURE, "SatdEnablePressure", false},
        {ps::Request_Type_SET_ASSISTANCE_ACCEL, "SatdEnableAccel", notSimulator},
        {ps::Request_Type_SET_ASSISTANCE_GYRO, "SatdEnableGyro", notSimulator},
        {ps::Request_Type_SET_ASSISTANCE_DEM, "SatdEnableDem", notSimulator},
        {ps::Request_Type_SET_ASSISTANCE_MAP_VECTOR, "SatdEnableMapVector", notSimulator},
        {ps::Request_Type_SET_ASSISTANCE_MOTION_ACTIVITY_CONTEXT, "SatdEnableMotionActivityContext",
         notSimulator},
        {ps::Request_Type_SET_ASSISTANCE_MOUNT_STATE, "SatdEnableMountState", notSimulator},
        {ps::Request_Type_SET_ASSISTANCE_SIGNAL_ENVIRONMENT, "SatdEnableSignalEnvironment",
         notSimulator && groupB},
        {ps::Request_Type_SET_ASSISTANCE_SPEED_CONSTRAINT, "SatdEnableSpeedConstraint", notSimulator},
        {ps::Request_Type_SET_ASSISTANCE_ALONG_TRACK_VELOCITY, "SatdEnableAlongTrackVelocity", notSimulator},
        {ps::Request_Type_SET_POWER_REPORT, "SatdEnablePowerReport", false},
        {ps::Request_Type_SET_CONFIG_SIMULATOR_MODE, "SatdEnableConfigSimulatorMode", true},
        {ps::Request_Type_SET_CONFIG_ENABLE_GNSS_CONSTELLATIONS, "SatdEnableConfigEnableGnssConstellations",
         true},
        {ps::Request_Type_SET_CONFIG_DUTY_CYCLING, "SatdEnableConfigDutyCycling", !groupB},
        {ps::Request_Type_INJECT_LTL_INFO, "SatdEnableLtlInfo", groupB},
        {ps::Request_Type_CNTIN_STATUS_UPDATE, "SatdEnableCntin", QJPlatformInfo::supportsCntin()},
    };
    // The index is not range-checked here, unlike in isRequestTypeEnabled, so a type added to the
    // table must be smaller than the size of fEnabledRequestTypes.
    for (const Switch& s : switches)
        fEnabledRequestTypes[size_t(s.type)] = setting(s.key, s.fallback);
    // Setting and cleaning the pulse share one switch, so a pulse cannot be set while the request
    // that cleans it is disabled.
    const bool timeTransfer = setting("SatdEnableTimeTransfer", notSimulator);
    fEnabledRequestTypes[ps::Request_Type_SET_TIME_TRANSFER_PULSE] = timeTransfer;
    fEnabledRequestTypes[ps::Request_Type_CLEAN_TIME_TRANSFER_PULSE] = timeTransfer;
    // These types, and those in the next list, are enabled by number with no setting to turn them
    // off. They are written after the table, so a number that also stood in the table would lose
    // its setting.
    for (int type = 1; type <= 7; ++type)
        fEnabledRequestTypes[size_t(type)] = true;
    for (int type : {32, 34, 35, 36, 37, 51, 52, 60, 61, 65, 66, 67, 68, 69, 70, 71, 73, 74})
        fEnabledRequestTypes[size_t(type)] = true;
    // Written last, so it wins over the lists above. On group B setEmergencyConfig still stores
    // the configuration and issues the request, which is then dropped at sending.
    fEnabledRequestTypes[ps::Request_Type_SET_EMERGENCY_CONFIG] = !groupB;
}

// Tests the range before indexing: a negative number, or one at or past the table's size, counts
// as disabled.
bool QJGnssDaemonDevice::isRequestTypeEnabled(int type) const {
    return type >= 0 && type < int(fEnabledRequestTypes.size()) && fEnabledRequestTypes[size_t(type)];
}

// Reuses the single message in fRequest. Clear removes the previous request's fields so that none
// travel with the new type. The reference is good until the next newRequest, which empties the
// same object, so a request has to be filled and issued before another is begun.
ps::Request& QJGnssDaemonDevice::newRequest(int type) {
    fRequest->Clear();
    fRequest->set_type(ps::Request_Type(type));
    return *fRequest;
}

// The current state settles what happens to fRequest: Ready passes it on, Idle passes on most
// types and drops three, and Recovery logs an unexpected event and sends nothing. The caller gets
// no result in any of these cases.
void QJGnssDaemonDevice::issueRequest() {
    fStateMachine.handleEvent(SatdRequestReady);
}

// The last gate before the client. A disabled type ends here with a debug line and raises no
// response event, so code that waits for an answer must use an enabled type.
void QJGnssDaemonDevice::sendRequestViaSatdClient(const ps::Request& request) {
    PV_ASSERT_MSG(fSatdClient != nullptr, "#satd,null fSatdClient");
    if (!isRequestTypeEnabled(request.type())) {
        SATD_LOG_DEBUG("#satd,Request type is disabled,%s",
                       satd::util::requestTypeName(request.type()).c_str());
        return;
    }
    fSatdClient->sendRequest(request);
}

// Leaves the request in fRequest without issuing it. handleIdle sends it directly, being already
// inside the handling of an event.
void QJGnssDaemonDevice::prepareBuildDeviceRequest() {
    newRequest(ps::Request_Type_BUILD_DEVICE);
    SATD_LOG_DEBUG("#satd,prepareBuildDeviceRequest");
}

// Called for failure status codes in Idle and Ready, fatal or not. It does not influence the next
// state; types other than the assistance file pass through without effect.
void QJGnssDaemonDevice::performActionForFailureCodeResponse(int type) {
    if (type == ps::Request_Type_INJECT_ASSISTANCE_FILE)
        SATD_LOG("#satd,#Warning,EE injection failure code");
}

// Category and payload describe the latest exit while the count adds up. A failed request followed
// by an expired alive timer leaves kExitAliveTimerExpired with payload -1, and a count raised by
// 2.
void QJGnssDaemonDevice::mtxLoggingOfExitCommand(SatdExitCategory_t category, int payload) {
    SATD_LOG("#satd,%s,exitCate,%d,payload,%d", "mtxLoggingOfExitCommand", int(category), payload);
    fPersistentDiagnostics.exitCat = category;
    fPersistentDiagnostics.exitPayload = payload;
    ++fPersistentDiagnostics.numAbnormalExit;
}

// Called by handleReady on success, so the counters show requests the daemon accepted in Ready,
// not requests sent. Types without a case, START and STOP among them, change nothing.
void QJGnssDaemonDevice::recordRequestSuccess(int type) {
    GNSS::GnssSessionData& d = fSessionData;
    switch (type) {
    case ps::Request_Type_INJECT_ASSISTANCE_TIME:
        ++d.fTimeRequestCount;
        // Besides the count, a flag records that time was injected at least once; pressure below
        // keeps a flag alone.
        d.fTimeInjected = true;
        break;
    case ps::Request_Type_INJECT_ASSISTANCE_FILE:
        ++d.fAssistanceFileRequestCount;
        break;
    case ps::Request_Type_INJECT_RTI_FILE:
        ++d.fRtiFileRequestCount;
        break;
    case ps::Request_Type_SET_ASSISTANCE_DEM:
        ++d.fDemRequestCount;
        break;
    case ps::Request_Type_SET_ASSISTANCE_MAP_VECTOR:
        ++d.fMapVectorRequestCount;
        break;
    // One accepted request raises both motion context counters, so they move together here.
    case ps::Request_Type_SET_ASSISTANCE_MOTION_ACTIVITY_CONTEXT:
        ++d.fMotionContextRequestCountA;
        ++d.fMotionContextRequestCountB;
        break;
    case ps::Request_Type_SET_ASSISTANCE_MOUNT_STATE:
        ++d.fMountStateRequestCount;
        break;
    case ps::Request_Type_SET_ASSISTANCE_SIGNAL_ENVIRONMENT:
        ++d.fSignalEnvironmentRequestCount;
        break;
    case ps::Request_Type_SET_ASSISTANCE_SPEED_CONSTRAINT:
        ++d.fSpeedConstraintRequestCount;
        break;
    case ps::Request_Type_SET_ASSISTANCE_ALONG_TRACK_VELOCITY:
        ++d.fAlongTrackVelocityRequestCount;
        break;
    case ps::Request_Type_SET_ASSISTANCE_PRESSURE:
        d.fPressureInjected = true;
        break;
    default:
        break;
    }
}

// Reads fLastResponseRequestType, so it must run before a handler sets that to 0. The text goes
// out with the EXIT request, for instance "SatdResponseFailureTimeout for request X in Ready
// state", where X is the type's name.
void QJGnssDaemonDevice::setRecoveryReason(int event, const char* state) {
    fRecoveryReason = std::string(eventToString(event)) + " for request " +
                      satd::util::requestTypeName(fLastResponseRequestType) + " in " + state + " state";
}

// ---- states ----

int QJGnssDaemonDevice::handleIdle(int event) {
    // A handler returns the state to be in next; returning its own state means staying. Type and
    // name are read up front because branches below clear fLastResponseRequestType. In Idle the
    // device is not built yet: a STATUS indication starts the build, and its success leads to
    // Ready.
    const int type = fLastResponseRequestType;
    const std::string name = satd::util::requestTypeName(type);
    switch (event) {
    case Enter:
        // Goes through post instead of a direct call, so the client's code does not run in the
        // middle of the transition.
        post([this] { notifyClient(DeviceDisconnect); });
        // Requests still waiting were meant for a connection that is over. From here the daemon
        // has kAliveTimeoutSeconds to announce itself before the timer forces Recovery.
        fSatdClient->cancelPendingSatdRequests();
        fStateMachine.setTimeoutEvent(SatdAliveTimerExpired, kAliveTimeoutSeconds);
        return Idle;
    case Exit:
        return Idle;
    case SatdRequestReady: {
        const int requestType = fRequest->type();
        const std::string requestName = satd::util::requestTypeName(requestType);
        // These three are dropped while no device is built. Assistance files are injected again by
        // connectActions after the build, if location services are on or the simulator is in use.
        // Other types are sent on even in Idle.
        if (requestType == ps::Request_Type_INJECT_ASSISTANCE_FILE ||
            requestType == ps::Request_Type_INJECT_RTI_FILE ||
            requestType == ps::Request_Type_STOP_EMERGENCY_PREEMPTIVE_SESSION) {
            SATD_LOG("#satd,Idle,Request,Dropping,%{public}s", requestName.c_str());
        } else {
            SATD_LOG_DEBUG("#satd,Idle,Request,sending,%{public}s", requestName.c_str());
            sendRequestViaSatdClient(*fRequest);
        }
        // Marks the shared request as used up. An event raised without a fresh newRequest would
        // then carry the default type and not repeat the last request.
        fRequest->set_type(ps::Request_Type_PROTOBUF_DEFAULT);
        return Idle;
    }
    case SatdResponseSuccess:
        // The one way from Idle to Ready. connectActions is posted because the requests it issues
        // must find the machine in Ready: run from here, they would still be handled by Idle,
        // which drops the file injections.
        if (type == ps::Request_Type_BUILD_DEVICE) {
            post([this] { connectActions(); });
            return Ready;
        }
        return Idle;
    case SatdResponseFailureStatusCode: {
        // A refused build leaves nothing to work with, so it goes to Recovery. Any other refused
        // request is logged and forgotten.
        const bool build = type == ps::Request_Type_BUILD_DEVICE;
        if (build) {
            SATD_LOG_ERROR("#satd,Idle,FailedRequest,Recover,%{public}s,%{public}s", eventToString(event),
                           name.c_str());
            mtxLoggingOfExitCommand(kExitFailureStatusCode, type);
            setRecoveryReason(event, "Idle");
        } else {
            SATD_LOG_ERROR("#satd,Idle,FailedRequest,Drop,%{public}s,%{public}s", eventToString(event),
                           name.c_str());
        }
        performActionForFailureCodeResponse(type);
        // Cleared after setRecoveryReason and the failure action, since the reason text is built
        // from this member.
        fLastResponseRequestType = 0;
        return build ? Recovery : Idle;
    }
    // Not sent, or not answered in time, puts the connection itself in doubt. So the type of
    // request makes no difference here, unlike with a status code, and the daemon is asked to
    // restart through Recovery.
    case SatdResponseFailureNotSent:
    case SatdResponseFailureTimeout:
        SATD_LOG_ERROR("#satd,Idle,FailedRequest,Recover,%{public}s,%{public}s", eventToString(event),
                       name.c_str());
        mtxLoggingOfExitCommand(kExitRequestFailed, type);
        setRecoveryReason(event, "Idle");
        return Recovery;
    case SatdIndication:
        if (fPendingIndication && fPendingIndication->type() == ps::Indication_Type_STATUS) {
            fPendingIndication.reset(); // the daemon announced itself; nothing else to read in it
            // The daemon has shown itself alive, so the timer's work is done. If the build request
            // then goes unanswered, that surfaces as the client's timeout response, which leads to
            // Recovery.
            fStateMachine.cancelTimeoutEvent(SatdAliveTimerExpired);
            prepareBuildDeviceRequest();
            sendRequestViaSatdClient(*fRequest);
        } else {
            SATD_LOG_INFO("#satd,Idle,Unexpected event,SatdIndication");
            // Other indications are still handled before the device is built. A null
            // fPendingIndication also lands here and is caught by the null test at the other end.
            processSatdIndication(std::move(fPendingIndication));
        }
        return Idle;
    // Already in Idle, so the client is not told of a second disconnect. Pending requests are
    // cancelled and the timer is set again to give the daemon a full period to come back.
    case SatdShutdown:
        SATD_LOG("#satd,Idle,Detected SatdShutdown");
        fSatdClient->cancelPendingSatdRequests();
        fStateMachine.setTimeoutEvent(SatdAliveTimerExpired, kAliveTimeoutSeconds);
        return Idle;
    case SatdAliveTimerExpired:
        SATD_LOG("#satd,Idle,StadAliveTimer expired,Recover");
        // No request is behind this exit, hence payload -1 and a plain reason text in place of
        // setRecoveryReason, which would name a request.
        mtxLoggingOfExitCommand(kExitAliveTimerExpired, -1);
        fRecoveryReason = "SatdAliveTimerExpired";
        return Recovery;
    default:
        SATD_LOG_ERROR("#satd,Idle,Unexpected event,%{public}s", eventToString(event));
        return Idle;
    }
}

int QJGnssDaemonDevice::handleReady(int event) {
    // In Ready the device is built and requests go straight to the client. A hang-up leads to
    // Idle; a failed vital request, an unsent one or a timeout leads to Recovery.
    const int type = fLastResponseRequestType;
    const std::string name = satd::util::requestTypeName(type);
    switch (event) {
    case Enter:
        // A hang-up seen in Idle sets this timer again, so it may still be running when the build
        // succeeds. Left alone it would expire during Ready and force a Recovery.
        fStateMachine.cancelTimeoutEvent(SatdAliveTimerExpired);
        // Sent whether or not a hold is registered, since the call below does not look at
        // fKeepAliveRegistered first. A hold left from an earlier connection ends here.
        deregisterKeepAlive();
        return Ready;
    case Exit:
        return Ready;
    case SatdRequestReady:
        SATD_LOG_DEBUG("#satd,Ready,Request,Sending,%s",
                       satd::util::requestTypeName(fRequest->type()).c_str());
        sendRequestViaSatdClient(*fRequest);
        fRequest->set_type(ps::Request_Type_PROTOBUF_DEFAULT);
        return Ready;
    case SatdResponseSuccess:
        // Success means the daemon accepted the request. How the start or stop itself went comes
        // later, in the START_COMPLETED and STOP_COMPLETED indications.
        if (type == ps::Request_Type_START) {
            SATD_LOG_INFO("#satd,start completed");
            PVLogWithFormat(generalQJX(), kPVLogTypeDefault, "@QjxGps, state, 1, GnssDaemonDevice/satd");
        } else if (type == ps::Request_Type_STOP) {
            SATD_LOG("#satd,stop accepted");
            PVLogWithFormat(generalQJX(), kPVLogTypeDefault, "@QjxGps, state, 0, GnssDaemonDevice/satd");
            // Forgets the last fix and the satellites kept with it, which would otherwise be
            // attached to the first fix of the next session.
            fLastEpoch = GNSS::PerEpochData();
        } else if (type == ps::Request_Type_START_EMERGENCY_PREEMPTIVE_SESSION) {
            SATD_LOG("#satd,START_EMERGENCY_PREEMPTIVE_SESSION completed");
        } else if (type == ps::Request_Type_STOP_EMERGENCY_PREEMPTIVE_SESSION) {
            SATD_LOG("#satd,STOP_EMERGENCY_PREEMPTIVE_SESSION completed");
        }
        recordRequestSuccess(type);
        fLastResponseRequestType = 0;
        return Ready;
    case SatdResponseFailureStatusCode: {
        // Sessions depend on these four requests, so their refusal means Recovery. Losing an aid
        // is tolerable: a refused SET_ASSISTANCE_DEM is logged and the machine stays in Ready,
        // while a refused START is recorded with its type as payload and brings the daemon down.
        const bool fatal = type == ps::Request_Type_START || type == ps::Request_Type_STOP ||
                           type == ps::Request_Type_BUILD_DEVICE ||
                           type == ps::Request_Type_START_EMERGENCY_PREEMPTIVE_SESSION;
        if (fatal) {
            SATD_LOG_ERROR("#satd,Ready,FailedRequest,Recover,%{public}s,%{public}s", eventToString(event),
                           name.c_str());
            mtxLoggingOfExitCommand(kExitFailureStatusCode, type);
            setRecoveryReason(event, "Ready");
        } else {
            SATD_LOG_ERROR("#satd,Ready,FailedRequest,Drop,%{public}s,%{public}s", eventToString(event),
                           name.c_str());
        }
        performActionForFailureCodeResponse(type);
        fLastResponseRequestType = 0;
        return fatal ? Recovery : Ready;
    }
    case SatdResponseFailureNotSent:
    case SatdResponseFailureTimeout:
        SATD_LOG_ERROR("#satd,Ready,FailedRequest,Recover,%{public}s,%{public}s", eventToString(event),
                       name.c_str());
        mtxLoggingOfExitCommand(kExitRequestFailed, type);
        setRecoveryReason(event, "Ready");
        return Recovery;
    case SatdIndication:
        processSatdIndication(std::move(fPendingIndication));
        return Ready;
    case SatdShutdown:
        SATD_LOG("#satd,Ready,#Warning,Detected SatdShutdown");
        // Entering Idle does the rest: it reports the disconnect, cancels pending requests and
        // starts the alive timer.
        return Idle;
    case SatdAliveTimerExpired:
        SATD_LOG_ERROR("#satd,Ready,Unexpected event SatdAliveTimerExpired");
        return Recovery;
    default:
        SATD_LOG_ERROR("#satd,Ready,Unexpected event,%{public}s", eventToString(event));
        return Ready;
    }
}

// Asks the daemon to exit and waits for an answer to that, a hang-up or the timer. All three lead
// to Idle, where the wait for a new STATUS begins. A request issued meanwhile falls into the
// default branch and is not sent.
int QJGnssDaemonDevice::handleRecovery(int event) {
    switch (event) {
    case Enter: {
        post([this] { notifyClient(DeviceDisconnect); });
        SATD_LOG("#satd,Recovery,Sending EXIT");
        // Overwrites whatever request was in fRequest. The reason is copied into the message
        // before it is cleared, so an old text cannot turn up in a later recovery.
        newRequest(ps::Request_Type_EXIT).mutable_exit_message()->set_reason(fRecoveryReason);
        fRecoveryReason.clear();
        sendRequestViaSatdClient(*fRequest);
        return Recovery;
    }
    case Exit:
        return Recovery;
    case SatdResponseSuccess:
    case SatdResponseFailureStatusCode:
    case SatdResponseFailureNotSent:
    case SatdResponseFailureTimeout:
        // Any outcome counts, even a failure or timeout: either way there is nothing more to ask,
        // and Idle's alive timer takes over. Answers to other requests, still under way when
        // Recovery began, are logged and ignored.
        if (fLastResponseRequestType == ps::Request_Type_TERMINATION_IMMINENT ||
            fLastResponseRequestType == ps::Request_Type_EXIT)
            return Idle;
        SATD_LOG("#satd,Recovery,Unexpected event,%{public}s,%{public}s", eventToString(event),
                 satd::util::requestTypeName(fLastResponseRequestType).c_str());
        return Recovery;
    case SatdIndication:
        SATD_LOG("#satd,Recovery,Unexpected event,SatdIndication");
        // Still processed, so reports the daemon sends on its way out, such as exceptions or
        // statistics, are not lost.
        processSatdIndication(std::move(fPendingIndication));
        return Recovery;
    case SatdShutdown:
        SATD_LOG("#satd,Recovery,Detected SatdShutdown");
        return Idle;
    case SatdAliveTimerExpired:
        SATD_LOG("#satd,Recovery,Unexpected event SatdAliveTimerExpired");
        return Idle;
    default:
        SATD_LOG("#satd,Recovery,Unexpected event %{public}s", eventToString(event));
        return Recovery;
    }
}

// ---- client callbacks ----

void QJGnssDaemonDevice::satdResponseHandler(int type, int status, int64_t elapsedMs) {
    // Events carry no data, so the request type reaches the state handlers through this member. It
    // is set before handleEvent and cleared after it, which requires the event to be handled
    // before handleEvent returns.
    fLastResponseRequestType = type;
    // A status not listed below stays Unknown, which all three handlers send to their default
    // branch: it is logged and the state is kept.
    int event = Unknown;
    switch (status) {
    case QJSatdClientInterface::Success:
        event = SatdResponseSuccess;
        break;
    case QJSatdClientInterface::FailureStatusCode:
        event = SatdResponseFailureStatusCode;
        break;
    case QJSatdClientInterface::FailureNotSent:
        event = SatdResponseFailureNotSent;
        break;
    case QJSatdClientInterface::FailureTimeout:
        event = SatdResponseFailureTimeout;
        break;
    default:
        break;
    }
    fStateMachine.handleEvent(event);
    // START has its own figure and stays out of the maximum, which failures and timeouts do enter.
    // Starting from 0, a START of 900 ms, then a DEM request of 40 ms and a time request of 25 ms,
    // leave startDelayMs 900 and maxDelayMs 40 with the DEM type. An equal delay keeps the earlier
    // type.
    if (type == ps::Request_Type_START) {
        fPersistentDiagnostics.startDelayMs = elapsedMs;
    } else if (elapsedMs > fPersistentDiagnostics.maxDelayMs) {
        fPersistentDiagnostics.maxDelayMs = elapsedMs;
        fPersistentDiagnostics.maxDelayType = type;
    }
    fLastResponseRequestType = 0;
}

// Ownership goes from the client into the posted block, then to fPendingIndication, and from there
// to whichever handler consumes it. The message must not be null.
void QJGnssDaemonDevice::satdIndicationHandler(std::unique_ptr<ps::Indication> indication) {
    PV_ASSERT_MSG(indication != nullptr, "#satd,null tempIndicationPtr");
    // The lambda is mutable because it moves the message out again, and it cannot be copied since
    // it holds a unique_ptr.
    post([this, indication = std::move(indication)]() mutable {
        SATD_LOG_DEBUG("#satd,Indication,%s,Queue,%s",
                       satd::util::indicationTypeName(indication->type()).c_str(),
                       fCallbackQueue->label().c_str());
        // There is a single slot, which works because the event is raised right after it is
        // filled, with nothing else on the queue in between.
        fPendingIndication = std::move(indication);
        fStateMachine.handleEvent(SatdIndication);
    });
}

// Works in two steps: waiting requests are cancelled at once on the calling thread, while the
// count and the state change are posted to where session state is kept.
void QJGnssDaemonDevice::satdShutdownHandler() {
    SATD_LOG("#satd,satdShutdownHandler");
    {
        // A hang-up while the constructor connects finds no client yet, and nothing sent to cancel.
        std::lock_guard<std::mutex> lock(fSatdClientMutex);
        if (fSatdClient)
            fSatdClient->cancelPendingSatdRequests();
    }
    post([this] {
        // A hang-up counts as a crash when it falls between start and stop. After stop has cleared
        // fSessionStarted, the daemon may go away without being counted.
        if (fSessionStarted)
            ++fPersistentDiagnostics.numCrash;
        fStateMachine.handleEvent(SatdShutdown);
    });
}

// ---- sessions ----

void QJGnssDaemonDevice::daemonStatusCallback(int, const QJDaemonStatus_Type::Notification& notification,
                                              const QJDaemonStatus_Type::NotificationData&, void* context) {
    // A static function with a plain context pointer: the constructor passes the device itself, so
    // the cast must match that type. The entry is a named local so that it lasts until the
    // notification has been handled.
    auto* self = static_cast<QJGnssDaemonDevice*>(context);
    const QJNotificationEntry entry("QJGnssDaemonDevice::onStatusNotification", *self->fSilo, self);
    self->onStatusNotification(notification);
}

// Taken in start. Released when the stop is reported complete with no newer session running, on
// entering Ready, or in the destructor.
void QJGnssDaemonDevice::registerKeepAlive() {
    SATD_LOG("#satd,registerKeepAlive");
    askDaemonStatusToKeepAwake(true, "GNSS: Delaying Sleep");
}
void QJGnssDaemonDevice::deregisterKeepAlive() {
    SATD_LOG("#satd,deregisterKeepAlive");
    askDaemonStatusToKeepAwake(false, "GNSS: Allowing Sleep");
}

// A synchronous call into the daemon status's silo; the device is the client, by its address.
void QJGnssDaemonDevice::askDaemonStatusToKeepAwake(bool keepAwake, const char* message) {
    // Records what was last asked for, even if no proxy is found, so the destructor knows whether
    // a release is still due.
    fKeepAliveRegistered = keepAwake;
    // The service is looked up on first use and just once. A null result is kept too, and later
    // calls then do nothing beyond updating the flag.
    if (!fDaemonStatusLookedUp) {
        fDaemonStatusLookedUp = true;
        fDaemonStatus = fUniverse->vendor()->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus");
    }
    if (fDaemonStatus)
        fDaemonStatus->syncgetRegisterPowerKeepAliveClientDbgMessage(
            keepAwake, uint64_t(reinterpret_cast<uintptr_t>(this)), message);
}

// Runs after each successful build. A freshly built device has none of the earlier settings, so
// the stored emergency configuration is sent again and assistance files follow. The client hears
// of the connection first.
void QJGnssDaemonDevice::connectActions() {
    notifyClient(DeviceConnect);
    setEmergencyConfig(fEmergencyConfig);
    // The simulator's own files take precedence and do not depend on location services; stored
    // files are injected just when those are on.
    if (fIsSimulatorMode) {
        SATD_LOG("#satd,#simu,onConnect,injectSimulatorExtendedEphemerisAndRti");
        injectSimulatorExtendedEphemerisAndRti();
    } else if (fLocationServicesEnabled) {
        SATD_LOG_DEBUG("#satd,LS is on inject Ephemeris,Rti");
        injectStoredAssistanceFiles();
    }
}

void QJGnssDaemonDevice::setEmergencyConfig(const gnss::Emergency::Config& config) {
    SATD_LOG_DEBUG("#satd,setEmergencyConfig");
    // Kept so that connectActions can send it again after a reconnection. That call passes this
    // very member, so the assignment can be from the object to itself.
    fEmergencyConfig = config;
    ProtobufUtil::toProtobuf(fEmergencyConfig,
                             newRequest(ps::Request_Type_SET_EMERGENCY_CONFIG).mutable_emerg_config());
    issueRequest();
}

// Does nothing outside simulator mode. In it, the configuration goes out ahead of START; the week
// stays 0 if the setting does not supply one.
void QJGnssDaemonDevice::preStartConfig() {
    if (!fIsSimulatorMode)
        return;
    int week = 0;
    QJDaemonSettings::instance()->getExact("GpsSimulatorTestModeDefaultWeek", week);
    SATD_LOG("#satd,#Warning,setConfigSimulatorMode,week,%{public}d", week);
    auto* config = newRequest(ps::Request_Type_SET_CONFIG_SIMULATOR_MODE).mutable_set_config_simulator_mode();
    config->set_is_enabled(true);
    config->set_default_gps_week(week);
    issueRequest();
}

// Takes the keep-alive hold, resets what the last session left behind, then issues START followed
// by the assistance files. A running network session is logged but does not prevent the start.
void QJGnssDaemonDevice::start(const DeviceOperatingContext_t& context) {
    SATD_LOG_INFO("#satd,start initiated");
    if (fEmergencyPreemptiveSessionActive)
        SATD_LOG_ERROR("#satd,start requested during a network session");
    // Set before any request goes out, so a late STOP_COMPLETED of the previous session finds it
    // true and leaves the keep-alive hold in place.
    fSessionStarted = true;
    registerKeepAlive();
    // Must come before the START request is begun below, because it builds its own request in the
    // same shared message.
    preStartConfig();
    fLastEpoch = GNSS::PerEpochData();
    fSpoofingFlags = 0;
    // Stands for no strong fix yet. With a clock at 0 or later the computed age is at least 1000
    // s, above the largest limit in handlePvtmIndication (600.5 s), so a fix cannot pass as the
    // follower of a strong one that never came.
    fLastStrongFixTime = -1000.0;
    fFixContinuity = false;
    fSessionData.fStartTime = QJCommonGetMachContinuousTimeSeconds();
    ++fPersistentDiagnostics.numSessions;
    ps::Request& request = newRequest(ps::Request_Type_START);
    bool b13 = context.fB13;
    bool setting = false;
    // A stored setting overrides the context's value in both directions; without one the context
    // decides.
    if (QJDaemonSettings::instance()->getExact("b13Enable", setting))
        b13 = setting;
    SATD_LOG("#satd,b13Enable,%d,context.fB13,%d", int(b13), int(context.fB13));
    // Group A1 takes the value as it is, while group A2 also needs a cellular emergency: with b13
    // true and no emergency it sends false. Other hardware gets a START without this field.
    if (QJPlatformInfo::isHardwareGnssGroupA1())
        request.mutable_start_context()->set_enablelteband13filter(b13);
    else if (QJPlatformInfo::isHardwareGnssGroupA2())
        request.mutable_start_context()->set_enablelteband13filter(b13 && fInCellularEmergency);
    // request is an alias of fRequest, whose type is reset once it has been sent, so it must not
    // be used past this point.
    issueRequest();
    injectStoredAssistanceFiles();
    fMotionActivityContext = 0;
}

// The keep-alive hold is not released here but when the daemon reports the stop complete, so the
// device stays awake while the receiver winds down.
void QJGnssDaemonDevice::stop() {
    SATD_LOG_INFO("#satd,stop initiated");
    newRequest(ps::Request_Type_STOP);
    issueRequest();
    fLastStrongFixTime = -1000.0;
    fFixContinuity = false;
    // From here a hang-up no longer counts as a crash, and the STOP_COMPLETED report is free to
    // release the keep-alive hold.
    fSessionStarted = false;
}

// Ends the session and nothing more; the connection stays up until the destructor closes the
// client.
void QJGnssDaemonDevice::shutdown() {
    SATD_LOG("#satd,shutdown");
    stop();
}

// Sends no request and changes no state, as does disengage; the receiver is driven by start and
// stop.
void QJGnssDaemonDevice::engage() {
    SATD_LOG_INFO("#satd,engage");
}
void QJGnssDaemonDevice::disengage() {
    SATD_LOG_INFO("#satd,disengage");
}

// Describes the latest report that held a position and a time, including one whose fix was
// withheld. The time is in continuous machine seconds, not wall-clock time, and the content is
// kContentUnknown on hardware outside group B.
void QJGnssDaemonDevice::getGnssContent(PVTimeInterval& time, gnss::GnssContent& content) const {
    time = fGnssContentTime;
    content = fGnssContent;
}

// ---- indications ----

void QJGnssDaemonDevice::processSatdIndication(std::unique_ptr<ps::Indication> indication) {
    // Takes ownership of the message and routes it by type. Some handlers receive the pointer for
    // good; those given a reference or a raw pointer borrow it for the call and must not keep it,
    // since the message is freed on return.
    if (!indication) {
        SATD_LOG_ERROR("#satd,processSatdIndication,nullptr");
        return;
    }
    // Reading an unset protobuf field yields its default value, so without this test a message
    // with no type would be routed as if it had one.
    if (!indication->has_type()) {
        SATD_LOG_ERROR("#satd,processSatdIndication,no type");
        return;
    }
    switch (indication->type()) {
    case ps::Indication_Type_PVTM:
        handlePvtmIndication(indication);
        // Read whole (what goes on is converted): the message takes the next report.
        fSatdClient->recycleIndication(std::move(indication));
        return;
    case ps::Indication_Type_STATUS:
        if (indication->has_status()) {
            const ps::Status& s = indication->status();
            // The uptimes are scaled from nanoseconds to seconds: 5000000000 is logged as 5.0.
            SATD_LOG_DEBUG("#satd,status,device_init,%d,device_busy,%d,device_active,%d,satd_uptime,%f,"
                           "device_uptime,%f",
                           int(s.is_device_initialized()), int(s.is_device_interface_busy()),
                           int(s.is_device_active()), double(s.satd_uptime()) * 1e-9,
                           double(s.device_uptime()) * 1e-9);
        }
        return;
    case ps::Indication_Type_POWER_MEASUREMENT:
        handlePowerMeasurementIndication(*indication);
        return;
    case ps::Indication_Type_RECOVERY_STATISTICS:
        handleRecoveryStatisticsIndication(std::move(indication));
        return;
    case ps::Indication_Type_TIME_TRANSFER_DATA:
        handleTimeTransferIndication(std::move(indication));
        return;
    case ps::Indication_Type_START_COMPLETED:
        handleStartCompletedIndication(std::move(indication));
        return;
    case ps::Indication_Type_STOP_COMPLETED:
        handleStopCompletedIndication(std::move(indication));
        return;
    case ps::Indication_Type_EXCEPTION:
        handleExceptionIndication(std::move(indication));
        return;
    case ps::Indication_Type_LTL_INFO_REQUEST:
        handleLtlInfoRequestIndication(*indication);
        return;
    case ps::Indication_Type_CNTIN_CLOCK_CONTROL:
        handleCntinInquiryRequestIndication(*indication);
        return;
    case ps::Indication_Type_DECODED_EXTENDED_EPHEMERIS:
        handleDecodedExtendedEphemerisIndication(*indication);
        return;
    case ps::Indication_Type_DECODED_RTI:
        handleDecodedRtiIndication(*indication);
        return;
    case ps::Indication_Type_EMERG_SUMMARY_REPORT:
        handleEmergencySummaryReport(indication.get());
        return;
    case ps::Indication_Type_EMERG_POSITION_REPORT:
        handleEmergencyPositionReport(indication.get());
        return;
    case ps::Indication_Type_EMERG_MEASUREMENT_REPORT:
        handleEmergencyMeasurementReport(indication.get());
        return;
    case ps::Indication_Type_EMERG_ASSISTANCE_NEEDED_REPORT:
        handleEmergencyAssNeededReport(indication.get());
        return;
    case ps::Indication_Type_EMERG_SUPL_SESSION_STATUS_REPORT:
        handleEmergencySuplStatusReport(indication.get());
        return;
    case ps::Indication_Type_EMERG_SUPL_LOCATION_ID_NEEDED_REPORT:
        handleEmergencySuplLocationIdNeededReport(indication.get());
        return;
    case ps::Indication_Type_EMERG_DECODED_SUPL_INIT:
        handleEmergencyDecodedSuplInit(indication.get());
        return;
    case ps::Indication_Type_EMERG_FT_ASSISTANCE_NEEDED_REPORT:
        SATD_LOG_DEBUG("#satd,EMERG_FT_ASSISTANCE_NEEDED_REPORT");
        handleFT1xAssNeededReport(indication.get());
        return;
    default:
        SATD_LOG_INFO("#satd,unhandled indication,%{public}d", int(indication->type()));
        return;
    }
}

// Handles two independent halves of one report: a fix, judged and passed to the location callback,
// and measurements, passed to the measurement callback. The fix comes first, so it carries the
// satellites of an earlier report, not those of its own.
void QJGnssDaemonDevice::handlePvtmIndication(const std::unique_ptr<ps::Indication>& indication) {
    if (!indication) {
        SATD_LOG_ERROR("#satd,handlePvtm,nullptr");
        return;
    }
    const bool hasFix = indication->has_fix();
    const bool hasPos = hasFix && indication->fix().has_position();
    const bool hasTime = hasFix && indication->fix().has_time();
    const bool hasMeas = indication->has_meas();
    // One usable half is enough. A fix without time is accepted if measurements are present; the
    // fix is then skipped and the measurements go on.
    if (!(hasFix && hasPos && hasTime) && !hasMeas) {
        SATD_LOG_ERROR("#satd,handlePvtm,missing expected fields,hasFix,%{public}d,hasPos,%{public}d,hasTime,"
                       "%{public}d,hasMeas,%{public}d",
                       int(hasFix), int(hasPos), int(hasTime), int(hasMeas));
        return;
    }
    if (fLocationEventCallback && hasPos && hasTime) {
        const proto::gnss::Fix& fix = indication->fix();
        const proto::gnss::Position& p = fix.position();
        // Combines both axes of the error ellipse: 30 and 40 give 50, which is precise enough,
        // while 300 and 300 give about 424 and fail the limit of 400. A NaN fails the comparisons
        // too, so it counts as not precise.
        const double drms =
            std::sqrt(p.semi_major_horizontal_uncertainty() * p.semi_major_horizontal_uncertainty() +
                      p.semi_minor_horizontal_uncertainty() * p.semi_minor_horizontal_uncertainty());
        const double vunc = p.vertical_uncertainty();
        const bool isPrecise = vunc > 0 && std::isfinite(vunc) && drms > 0 && drms <= 400;
        const double now = QJCommonGetMachContinuousTimeSeconds();
        const int32_t rel = gnss::reliabilityGrade(p.reliability());
        // The conversion answers a class of the enumeration (5 for any value it does not know).
        const gnss::GnssContent content =
            fIsHardwareGnssGroupB ? gnss::GnssContent(ProtobufUtil::fromProtobuf(p.gnss_content_in_fix()))
                                  : gnss::kContentUnknown;
        const int32_t estTech = ProtobufUtil::fromProtobuf(fix.estimation_technology());
        // An unfiltered estimate breaks the chain of fixes. This is done before the decision, so
        // the fix itself is already judged by the stricter rule for a first fix.
        if (gnss::isUnfilteredEstimate(estTech)) {
            fLastStrongFixTime = -1000.0;
            fFixContinuity = false;
        }
        fGnssContent = content;
        fGnssContentTime = now;
        // Catches positions at or next to latitude 0, longitude 0, within about 11 m. 0.00005 and
        // 0.00004 sum to 0.00009 and are rejected; latitude 0 with longitude 0.5 passes.
        const bool isNullIsland = std::fabs(p.latitude()) + std::fabs(p.longitude()) < 1e-4;

        // The epoch is converted before the decision: a position block that does not convert (a field
        // missing) or holds no valid position is never yielded.
        std::vector<GNSS::PerEpochData> epochs(1);
        GNSS::PerEpochData& epoch = epochs[0];
        GNSS::Convert::fromProtobuf(fix, epoch);
        const bool positionConverted = epoch.positionMarker == 1 && epoch.posValid;

        double timeSinceStrong = -1;
        bool isRobust = true;
        bool yield = isPrecise && !isNullIsland && positionConverted;
        // The robustness rules apply to group B; on other hardware isRobust stays true and the
        // three tests above decide alone.
        if (fIsHardwareGnssGroupB) {
            bool robust;
            if (fFixContinuity) {
                timeSinceStrong = now - fLastStrongFixTime;
                // Within a chain, sufficient content passes at once. Weaker fixes pass for a
                // limited time after the last strong one, depending on how they were estimated,
                // and other estimation kinds do not pass.
                if (gnss::isContentSufficientForFix(content)) {
                    robust = true;
                } else if (estTech == gnss::kEstimationFilteredIns) {
                    // 300 s after a strong fix, a drms of 25 with some content is under 600.5 and
                    // passes; a drms of 60 gets the limit of 12.5 and fails.
                    const double limit = drms < 40 && content != gnss::kContentNone ? 600.5 : 12.5;
                    robust = timeSinceStrong < limit;
                } else if (estTech == gnss::kEstimationFiltered) {
                    // Without inertial support the time allowed is shorter: 8 s after a strong
                    // fix, a drms of 25 with significant content passes under 10.5, while a drms
                    // of 60 fails the limit of 5.5.
                    const double limit = drms < 40 && gnss::hasSignificantContent(content) ? 10.5 : 5.5;
                    robust = timeSinceStrong < limit;
                } else {
                    robust = false;
                }
            } else {
                // The first fix of a chain has no strong one to lean on, so it needs sufficient
                // content and at least low reliability by itself.
                robust = gnss::isContentSufficientForFix(content) && gnss::isReliabilityAtLeastLow(rel);
            }
            isRobust = robust && gnss::isReliabilitySet(rel);
            // Conformance mode lets a fix through that is not robust. It does not rescue one that
            // failed on precision, null island or conversion, because yield is already false then.
            if (yield && !isRobust)
                yield = fIsConformanceMode;
        }
        SATD_LOG_INFO(
            "#satd,pvtm,yield,%{public}d,isPrecise,%{public}d,isNullIsland,%{public}d,isRobust,%{public}d,"
            "isContinuous,%{public}d,timeSinceStrongSec,%{public}.1f,gpsTimeNs,%{public}llu,lat,"
            "%{private}.6f,lon,%{private}.6f,drms,%{public}.1f,vertUnc,%{public}.1f,rel,%{public}d,"
            "content,%{public}d,estTech,%{public}d,spoofFlags,0x%{public}llx",
            int(yield), int(isPrecise), int(isNullIsland), int(isRobust), int(fFixContinuity),
            timeSinceStrong, (unsigned long long)fix.time().gps_nano_seconds(), p.latitude(), p.longitude(),
            drms, vunc, rel, content, estTech, (unsigned long long)fix.spoofing_flags());
        // Gathered from withheld fixes as well, so their flags reach the client with the next
        // yielded one. A withheld 0x1 followed by a yielded 0x4 reports 0x5, and gathering
        // restarts from 0.
        fSpoofingFlags |= fix.spoofing_flags();
        if (yield) {
            // Weaker fixes do not renew this time, so a run of them uses up the limits above until
            // sufficient content returns. A withheld fix does not break the chain either.
            if (gnss::isContentSufficientForFix(content))
                fLastStrongFixTime = now;
            if (!fFixContinuity) {
                fFixContinuity = true;
                SATD_LOG_DEBUG("#satd,handlePvtm,yielding first post-discontinuity fix");
            }
            // epoch refers into epochs, which the block at the end takes over. All writes to it,
            // and the log line that reads it, have to come before that.
            epoch.spoofingFlags = fSpoofingFlags;
            updateLeapSecond(fix.time());
            epoch.gnssContent = content;
            // The last measurements' satellites go with the fix and stay for the next one: one copy.
            GNSS::SatelliteSummary satellites = std::move(fLastEpoch.satellites);
            fLastEpoch = epoch;
            fLastEpoch.satellites = satellites;
            epoch.satellites = std::move(satellites);
            fSpoofingFlags = 0;
            const int imag = (epoch.spoofingFlags & 0x3) ? 1 : 0;
            PVLogWithFormat(generalQJX(), kPVLogTypeDefault,
                            "@QjxGps, Fix, 1, ll, %{private}.7f, %{private}.7f, acc, %{public}.2f, speed, "
                            "%{private}.1f, course, %{private}.1f, imag, %{public}d",
                            epoch.lat, epoch.lon, epoch.hunc, epoch.speedValid ? epoch.speed : -1.0,
                            epoch.courseValid ? epoch.course : -1.0, imag);
            // The block owns the vector and hands it on: one copy of the epoch, not two.
            post([this, epochs = std::move(epochs)]() mutable { fLocationEventCallback(std::move(epochs)); });
        } else {
            PVLogWithFormat(generalQJX(), kPVLogTypeDefault, "@QjxGps, Fix, 0, ll, N/A");
            // An empty list tells the client that a report came in without a usable fix.
            post([this] { fLocationEventCallback({}); });
        }
        // Counted for withheld fixes too, since the assistance was used either way.
        countAssistanceUsed(p.assistance_used());
    }
    if (fMeasurementEventCallback && hasMeas) {
        SATD_LOG_DEBUG("#satd,handlePvtm,yielding measurements");
        gnss::MeasurementData data;
        if (!gnss::Convert::fromProtobuf(indication->meas(), data)) {
            // A batch that did not convert whole is partly filled: it goes nowhere.
            SATD_LOG_ERROR("#satd,handlePvtm,measurement conversion failed,dropped");
            return;
        }
        // Kept for the next fix, which takes its satellites from fLastEpoch. This must come before
        // the callback, which moves data away.
        gnss::Convert::satelliteSummary(data.measurements, fLastEpoch.satellites);
        fMeasurementEventCallback(std::move(data));
    }
}

void QJGnssDaemonDevice::handleTimeTransferIndication(std::unique_ptr<ps::Indication> indication) {
    if (!indication->has_time_transfer_data_extend()) {
        SATD_LOG("#satd,#warning,#tt,no_data,%s", "handleTimeTransferIndication");
        return;
    }
    gnss::TimeTransferData data;
    GNSS::TimeMark mark;
    ProtobufUtil::fromProtobuf(indication->time_transfer_data_extend(), data, mark);
    // The converted values are captured by copy, because the indication is freed when this handler
    // returns, possibly before the block runs.
    post([this, data, mark] { handleTimeTransferData(data, mark); });
}

// Without a callback the report is ignored altogether, so the session's power counters stay
// unchanged too.
void QJGnssDaemonDevice::handlePowerMeasurementIndication(const ps::Indication& indication) {
    if (!fWattloggingCallback)
        return;
    if (!indication.has_power_measurement()) {
        SATD_LOG_ERROR("#satd,Indication missing power measurement");
        return;
    }
    GNSS::PwrMeasurement measurement;
    ProtobufUtil::fromProtobuf(indication.power_measurement(), measurement);
    // The average power selects a range and the range is the index, so powerMeasurementRange must
    // stay within the bounds of fPowerMeasurementCounts.
    ++fSessionData.fPowerMeasurementCounts[QJGnssMTX::powerMeasurementRange(measurement.avgPowerMw)];
    fSessionData.fPowerState = 0;
    fWattloggingCallback(measurement);
}

void QJGnssDaemonDevice::handleRecoveryStatisticsIndication(std::unique_ptr<ps::Indication> indication) {
    if (!indication->has_recovery_statistics()) {
        SATD_LOG_ERROR("#satd,handleRecoveryStatisticsIndication,missing recovery_statistics");
        return;
    }
    QJDaemonStats_Type::LocationGnssSWRecoveryStatistics record;
    record.kind = 1;
    // The time at which the report is handled here, not the time of the recovery it describes.
    record.time = PVAbsoluteTimeGetCurrent();
    record.source = "com.veltrix.vantaged";
    ProtobufUtil::fromProtobuf(indication->recovery_statistics(), record);
    QJDaemonStats::instance().submitMetric(record);
}

// Logs the result without changing state: a failure reported here does not lead to Recovery,
// whereas a START answered with a failure code does.
void QJGnssDaemonDevice::handleStartCompletedIndication(std::unique_ptr<ps::Indication> indication) {
    SATD_LOG_INFO("#satd,handleStartCompletedIndication");
    if (!indication->has_start_status())
        SATD_LOG_ERROR("#satd,startCompleted,statusMissing");
    else if (indication->start_status() == proto::gnss::kSuccess)
        SATD_LOG_INFO("#satd,startCompleted,success");
    else
        SATD_LOG_ERROR("#satd,startCompleted,fail,status,%{public}d", int(indication->start_status()));
}

void QJGnssDaemonDevice::handleStopCompletedIndication(std::unique_ptr<ps::Indication> indication) {
    SATD_LOG_INFO("#satd,handleStopCompletedIndication");
    // The report of a stop can come after the next session's start (the daemon answers the STOP, then
    // the START is sent before its stop completes): that session keeps the device awake until its own.
    if (fSessionStarted)
        SATD_LOG("#satd,handleStopCompletedIndication,sessionStartedSince,keepAlive kept");
    else
        deregisterKeepAlive();
    // The status is logged and nothing else; the decision about the keep-alive hold above did not
    // depend on whether the stop succeeded.
    if (!indication->has_stop_status())
        SATD_LOG_ERROR("#satd,stopCompleted,statusMissing");
    else if (indication->stop_status() == proto::gnss::kSuccess)
        SATD_LOG_INFO("#satd,stopCompleted,success");
    else
        SATD_LOG_ERROR("#satd,stopCompleted,fail,status=%d", int(indication->stop_status()));
}

void QJGnssDaemonDevice::handleExceptionIndication(std::unique_ptr<ps::Indication> indication) {
    SATD_LOG_INFO("#satd,%s", "handleExceptionIndication");
    if (!indication->has_exception()) {
        SATD_LOG_ERROR("#satd,%s,statusMissing", "handleExceptionIndication");
        return;
    }
    const int type = indication->exception().type();
    // Types 1 to 4 pass unchanged and anything else becomes 0, so 3 stays 3 and 7 is recorded as
    // 0. The payload is passed on in both cases.
    mtxLoggingOfSatdException(type >= 1 && type <= 4 ? type : 0, indication->exception().payload());
}

// Keeps the latest category and payload and counts up, both in the device's own members and in the
// persistent diagnostics. The two sets are written together here and should be changed together.
void QJGnssDaemonDevice::mtxLoggingOfSatdException(int category, int payload) {
    SATD_LOG("#satd,%s,exitCate,%d,payload,%d", "mtxLoggingOfSatdException", category, payload);
    fExceptionCategory = category;
    fExceptionPayload = payload;
    ++fExceptionCount;
    fPersistentDiagnostics.exceptionCategory = category;
    fPersistentDiagnostics.exceptionPayload = payload;
    ++fPersistentDiagnostics.numExceptions;
}
