/*
 * Brings the position service from a client start to a configured state, driven by state
 * callbacks, two one-shot timers and one indication. Entering Initializing arms the reset timer;
 * its block sends the reset, and a good answer arms the init timer. That timer or indication
 * 0x0060, whichever comes first, makes sendInitMessages issue the whole configuration, and the
 * answer to its last request completes the initialization. fResetPending ties these steps
 * together: it is set when the reset goes out and cleared once the configuration is sent or
 * Initializing is left. Callbacks that may outlive the controller test a weak validity flag before
 * they touch it.
 */
#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsController.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiTlv.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceProtocol.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {

// Both delays are in seconds: the first runs from entering Initializing to the reset, the second
// from the reset's good answer to the configuration.
constexpr double kResetDelay = 4;
constexpr double kInitDelay = 1;
constexpr uint64_t kLeewayNs = 500000000;
// initResponse takes this result as success, like 0. The reset's own handler does not: there any
// result but 0 is an error.
constexpr qmi::Error kNoEffect = 26;

// The TLV of each event report and its bit in the mask, in the order of the request list.
constexpr struct {
    uint8_t tlv;
    uint8_t bit;
} kEventReportBits[] = {
    {0x10, 0},  {0x11, 11}, {0x12, 1},  {0x13, 2},  {0x14, 3},  {0x15, 4},  {0x16, 5},  {0x17, 6},
    {0x18, 7},  {0x19, 8},  {0x1A, 9},  {0x1B, 21}, {0x1C, 22}, {0x1D, 10}, {0x1E, 12}, {0x1F, 13},
    {0x20, 14}, {0x21, 15}, {0x22, 16}, {0x23, 17}, {0x2A, 19}, {0x2B, 20}, {0xFF, 18},
};

PVDispatchQueueRef siloQueue(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    auto silo = std::dynamic_pointer_cast<QJDispatchSilo>(universe->silo());
    PV_ASSERT_MSG(silo != nullptr, "PDS controller needs a dispatch silo");
    return silo->queue();
}

} // namespace

// Delegates so that the queue is looked up once and then shared by the client and the base class.
// universe is copied, not moved, into the first argument: arguments are evaluated in no fixed
// order, and a move could leave siloQueue with a null pointer.
QJQmiPdsController::QJQmiPdsController(std::shared_ptr<QJIntersiloUniverse> universe,
                                       std::function<void(const qmi::Client&)> registration)
    : QJQmiPdsController(universe, siloQueue(universe), std::move(registration)) {}

QJQmiPdsController::QJQmiPdsController(std::shared_ptr<QJIntersiloUniverse> universe,
                                       PVDispatchQueueRef queue,
                                       std::function<void(const qmi::Client&)> registration)
    : QJQmiController("PDS", qmi::Client::create("QMI-PDS", qmi::kServicePds, queue, "location"), queue),
      fMessenger(clientProxy()), fUniverse(std::move(universe)), fRegistration(std::move(registration)) {
    // registrationAction calls the function without testing it, and calling an empty std::function
    // throws. setRegistration keeps the same rule by putting a function that does nothing in place
    // of an empty one.
    PV_ASSERT_MSG(static_cast<bool>(fRegistration), "registration function not set");
    QJ_QMI_DEFAULT("#bb.e,PdsController created");
    // Timers and answers hold only the validity flag, so nothing runs on a controller that is gone.
    std::weak_ptr<bool> alive = aliveFlag();
    fResetTimer = createTimer([this, alive] {
        if (!alive.lock())
            return;
        QJ_QMI_DEFAULT("#bb.e, reset timer block");
        // Set before the answer is known, because indication 0x0060 may arrive ahead of it and
        // must then be allowed to start the configuration.
        fResetPending = true;
        fMessenger.sendReset([this, alive](const qmi::MessageBase& response) {
            // The flag has to be tested first, since answeredByAStop already uses the client of
            // this controller.
            if (!alive.lock() || answeredByAStop("sendReset", response))
                return;
            if (response.getError() != 0) {
                initError("#bb.e,GPS Reset failed", response.getMessageId(), response.getError());
                return;
            }
            QJ_QMI_DEFAULT("#bb.e, trigger init timer");
            arm(fInitTimer, kInitDelay);
        });
    });
    fInitTimer = createTimer([this, alive] {
        if (alive.lock())
            sendInitMessages();
    });
    // Runs on leaving Disconnected, so the indication handlers are installed again at each start
    // of the client.
    setStateCallbacks(disconnectedType(), {nullptr, [this] { registrationAction(); }});
    // Entry raises the level to 2 and exit puts it back to 1, whether Initializing ends in
    // success, an error or a disconnect. Disarming on exit keeps a timer of this start from firing
    // into the next one.
    setStateCallbacks(initializingType(), {[this] {
                                               assertIrat(2);
                                               QJ_QMI_DEFAULT("#bb.e,trigger reset timer");
                                               arm(fResetTimer, kResetDelay);
                                           },
                                           [this] {
                                               QJ_QMI_DEFAULT("#bb.e,cleanup reset and init timers");
                                               disarm(fResetTimer);
                                               disarm(fInitTimer);
                                               // A reset belongs to the start that sent it: the next
                                               // start resets the service again before configuring.
                                               fResetPending = false;
                                               assertIrat(1);
                                           }});
    setStateCallbacks(initErrorType(), {[this] {
                                            if (hasEventHandler(kInitError)) {
                                                QJ_QMI_DEFAULT("#bb.e,trigger error handler");
                                                fireEvent(kInitError);
                                            }
                                        },
                                        nullptr});
    QJ_QMI_DEFAULT("#bb.e,start");
    // Comes last because the start can bring state changes, and these need the callbacks and
    // timers set up above.
    client().start();
}

QJQmiPdsController::~QJQmiPdsController() {
    fResetTimer->cancel();
    fInitTimer->cancel();
}

// task is captured by reference, so run has to call the lambda before it returns and must not keep
// it.
bool QJQmiPdsController::executeMessageSend(const std::function<void(QJQmiPdsMessenger&)>& task) {
    return run([this, &task] { task(fMessenger); });
}

void QJQmiPdsController::registrationAction() {
    QJ_QMI_DEFAULT("#bb.e,registration action");
    std::weak_ptr<bool> alive = aliveFlag();
    client().setIndHandler(0x0060, [this, alive](const QMIServiceMsgRef& indication) {
        if (!alive.lock() || !indication)
            return;
        std::vector<uint8_t> bytes = indication->serialize();
        qmi::MessageBase typed(bytes.data(), bytes.size());
        typed.validateMsgId(0x0060);
        QJ_QMI_DEFAULT("#bb.e,initIndMsg,msgName,pdsReady");
        disarm(fInitTimer);
        // Has no effect unless a reset was sent during the current Initializing, so an indication
        // that comes earlier or is repeated sends nothing.
        sendInitMessages();
    });
    fRegistration(client());
}

// Does nothing without a universe, in an isolated one, or when no telephony proxy is available;
// the initialization does not depend on it.
void QJQmiPdsController::assertIrat(int level) {
    QJ_QMI_DEBUG("#bb.e,#irat,assert,level,%d", level);
    if (!fUniverse || fUniverse->isIsolated())
        return;
    if (auto telephony =
            fUniverse->vendor()->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService"))
        telephony->assertRadiohostWith(3, level);
}

// Fires once, as the repeat interval is forever; arming again replaces the earlier deadline. With
// the leeway of half a second, a delay of 4 seconds may end anywhere from 4 to about 4.5 seconds.
void QJQmiPdsController::arm(const std::shared_ptr<PVDispatchTimerSource>& timer, double seconds) {
    timer->setTimer(PVDispatchTimeAfter(PVSecondsToNanoseconds(seconds)), kPVDispatchTimeForever, kLeewayNs);
}

// Moves the deadline to forever instead of cancelling: a cancelled dispatch source cannot be armed
// again, and these timers are reused at every start. Only the destructor cancels them.
void QJQmiPdsController::disarm(const std::shared_ptr<PVDispatchTimerSource>& timer) {
    timer->setTimer(kPVDispatchTimeForever, kPVDispatchTimeForever, kLeewayNs);
}

void QJQmiPdsController::initError(const char* name, uint16_t messageId, qmi::Error error) {
    QJ_QMI_FAULT("#bb.e,InitError,error,%{public}s,msgId,%u,ecode,%d,desc,%{public}s", name,
                 unsigned(messageId), int(error), qmi::asString(error));
    initializationError();
}

// The library fails the answers still pending when the client stops (or the server fails): that is the
// stop's answer, not the service's, and the stop itself brings Disconnected; taken as a failure it would
// make the controller InitError first and its owner reset the baseband for an initialization that did
// not fail.
bool QJQmiPdsController::answeredByAStop(const char* msgName, const qmi::MessageBase& response) {
    if (client().isStarted())
        return false;
    QJ_QMI_DEFAULT("#bb.e,initResponseMsg,msgName,%{public}s,msgId,%u,eCode,%d,client stopped", msgName,
                   unsigned(response.getMessageId()), int(response.getError()));
    return true;
}

// msgName and failure are kept as bare pointers until the answer comes, so they must be string
// literals or live as long. onSuccess may capture this without a flag of its own, because it is
// reached only after the flag has been tested here.
QJQmiPdsMessenger::Callback
QJQmiPdsController::initResponse(const char* msgName, const char* failure,
                                 std::function<void(const qmi::MessageBase&)> onSuccess) {
    std::weak_ptr<bool> alive = aliveFlag();
    return
        [this, alive, msgName, failure, onSuccess = std::move(onSuccess)](const qmi::MessageBase& response) {
            if (!alive.lock() || answeredByAStop(msgName, response))
                return;
            const qmi::Error error = response.getError();
            QJ_QMI_DEFAULT("#bb.e,initResponseMsg,msgName,%{public}s,msgId,%u,eCode,%d,errString,%{public}s",
                           msgName, unsigned(response.getMessageId()), int(error), qmi::asString(error));
            if (error != 0 && error != kNoEffect) {
                initError(failure, response.getMessageId(), error);
                return;
            }
            if (onSuccess)
                onSuccess(response);
        };
}

// Reads no controller state, so every start sends the same values.
qmi::pds::NavigationConfig QJQmiPdsController::startupNavigationConfig() {
    qmi::pds::NavigationConfig c;
    c.gyroDataVariance = 0.0625f;
    c.gyroBiasRandomWalk = 1e-5f;
    c.virtualGyroGravityAvgLength = 20;
    c.headingFilterMode = 0;
    c.velocityConstraintVariance = 25.0f;
    c.positioningMethod = 2;
    c.useEnhancedSettings = false;
    c.velocityRandomWalkSpectralDensity = 0.017136f;
    c.accelerationRandomWalkSpectralDensity = 0.00050784f;
    c.angleRandomWalkSpectralDensity = 0.0038446f;
    c.rateRandomWalkSpectralDensity = 0.00013776f;
    c.sensorAlgorithmConfig = 0;
    c.maximumDeadReckoningTime = 12;
    c.insFilterCrossCheckSigmaLowThreshold = 2;
    c.insFilterCrossCheckSigmaHighThreshold = 10;
    c.maxVehicleDeadReckoningTimeValid = false;
    c.maxVehicleDeadReckoningTime = 120;
    return c;
}

void QJQmiPdsController::sendInitMessages() {
    disarm(fInitTimer);
    // Lets one configuration through per reset. If the indication comes first and the reset's
    // answer then arms the init timer, the timer's call finds fResetPending false and returns.
    if (!fResetPending || stateType() != initializingType())
        return;
    auto log = [](const char* name) { QJ_QMI_DEFAULT("#bb.e,initMsg,msgName,%{public}s", name); };
    log("sendGetServiceState");
    // The requests go out back to back without waiting for answers. An answer before the last one
    // cannot complete the start; it can at most report an error.
    fMessenger.sendGetServiceState(initResponse(
        "setGetServiceState", "#bb.e,ServiceStateResponseError", [this](const qmi::MessageBase& response) {
            auto state = response.findTlvValue(0x01);
            // Only the presence and the two-byte length of the state are checked, not its value.
            // The error logged here is that of an accepted answer, so it reads 0 or 26.
            if (!state || state->length != 2)
                initError("#bb.e,ServiceStateResponseParseError", response.getMessageId(),
                          response.getError());
        }));
    log("sendForceReceiverOff");
    fMessenger.sendForceReceiverOff(true, initResponse("sendForceReceiverOff", "sendForceReceiverOff"));
    // The masks differ in bits 7 and 19 (0x7BF7EB - 0x73F76B = 0x080080), so without SUPL the
    // entries of TLVs 0x18 and 0x2A become 0.
    setEventReportMask(QJPlatformInfo::supportsSupl() ? 0x7BF7EB : 0x73F76B);
    if (QJPlatformInfo::supportsLpp()) {
        log("sendSetLppConfig");
        fMessenger.sendSetLppConfig(3, initResponse("sendSetLppConfig", "sendSetLppConfig"));
    }
    log("sendSetServiceState");
    fMessenger.sendSetServiceState(1, initResponse("sendSetServiceState", "sendSetServiceState"));
    log("sendSetAutoTrackingState");
    fMessenger.sendSetAutoTrackingState(false,
                                        initResponse("sendSetAutoTrackingState", "sendSetAutoTrackingState"));
    log("sendSetNavigationConfig");
    fMessenger.sendSetNavigationConfig(startupNavigationConfig(),
                                       initResponse("sendSetNavigationConfig", "sendSetNavigationConfig"));
    log("sendSvUseInFixReport");
    fMessenger.sendSvUseInFixReport(true, initResponse("sendSvUseInFixReport", "sendSvUseInFixReport"));
    log("sendSetNmeaConfig");
    fMessenger.sendSetNmeaConfig(0xEF, false, 0, false, 0,
                                 initResponse("sendSetNmeaConfig", "sendSetNmeaConfig"));
    log("sendSetDpoConfig");
    fMessenger.sendSetDpoConfig(0, initResponse("sendSetDpoConfig", "sendSetDpoConfig"));
    log("sendSetServiceState");
    // Must stay the last request, since its good answer declares the initialization complete.
    fMessenger.sendSetServiceState(
        0, initResponse("sendSetServiceState", "#bb.e,sendSetServiceState",
                        [this](const qmi::MessageBase&) { initializationComplete(); }));
    fResetPending = false;
}

// Builds an entry for every row, with 0 for a clear bit, so a call describes the full set and not
// a change to it. For 0x7BF7EB, bit 0 gives TLV 0x10 the value 1 and bit 11 gives TLV 0x11 the
// value 0. Bits above 22 have no row and are ignored.
void QJQmiPdsController::setEventReportMask(uint32_t mask) {
    std::vector<QJQmiPdsMessenger::EventReportEntry> entries;
    for (const auto& entry : kEventReportBits)
        entries.emplace_back(entry.tlv, (mask >> entry.bit) & 1);
    fMessenger.sendSetEventReport(std::move(entries));
}
