/*
 * Runs the baseband link as a two-state machine and carries typed requests, answers and
 * indications over it. Library events are posted to the queue and drive the machine, whose
 * handlers update fIsBasebandUp and tell the registered callbacks. A request goes through the send
 * template, which checks the link, packs the record and hands it to forwardSend; the answer is
 * matched by GMID, unpacked and posted to the caller. Indications are unpacked and posted in the
 * same way by regIndication. Posted work is tied to fAlive and is dropped once the controller is
 * being destroyed.
 */
#include "Daemon/Positioning/GPS/TESSEL/QJTesselController.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/GPS/Device/QJStateMachine.h"
#include "Daemon/Positioning/GPS/TESSEL/QJTesselClientProxy.h"
#include "Daemon/Positioning/GPS/TESSEL/QJTesselMessageDef.h"
#include "Daemon/Positioning/GPS/TESSEL/QJTesselTranslator.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Platform/Baseband/BrxMsg.h"
#include "Platform/Baseband/TesselClient.h"
#include "Platform/Log/PVAssert.h"

#include <algorithm>

namespace md = QJTesselMessageDef;
namespace cp = gnss::Emergency::Cplane;

namespace {
PVLogRef emergencyLog() {
    // The static local is created on first use and only once, even if several threads get here
    // together.
    static PVLogRef handle = PVLogCreate("com.veltrix.vantaged.Position", "Emergency");
    return handle;
}
// __VA_OPT__ drops the comma when the format has no arguments, so plain messages compile too.
#define TESSEL_EMERGENCY_LOG(format, ...)                                                                    \
    QJ_COMMON_LOG(emergencyLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
} // namespace

const char* QJXccControllerProxy::xccStatusToString(int32_t status) {
    switch (status) {
    case kXccEnabled:
        return "kXccEnabled";
    case kXccDisabled:
        return "kXccDisabled";
    case kXccEnableFailed:
        return "kXccEnableFailed";
    case kXccDisableFailed:
        return "kXccDisableFailed";
    case kXccInterfaceOn:
        return "kXccInterfaceOn";
    case kXccInterfaceOff:
        return "kXccInterfaceOff";
    default:
        return "StatusUnknown";
    }
}

const char* QJTesselController::ltlStatusToString(int32_t status) {
    switch (status) {
    case InterfaceOn:
        return "InterfaceOn";
    case InterfaceOff:
        return "InterfaceOff";
    case InfoRequestFailed:
        return "InfoRequestFailed";
    case InfoFromModem:
        return "InfoFromModem";
    default:
        return "StatusUnknown";
    }
}

// Any value other than kStateDisconnected prints as kRunning, even a number that is no state at
// all.
const char* QJTesselController::stateToString(int state) {
    return state == kStateDisconnected ? "kDisconnected" : "kRunning";
}

const char* QJTesselController::eventToString(int event) {
    switch (event) {
    case kEventExit:
        return "Exit";
    case kEventDisconnected:
        return "kDisconnected";
    case kEventConnected:
        return "kConnected";
    case kEventEnterLowPower:
        return "kEnterLowPower";
    case kEventExitLowPower:
        return "kExitLowPower";
    default:
        // kEventEnter has no case of its own, so an unknown event number also prints as Enter.
        return "Enter";
    }
}

// The order of the steps matters. The GMID map and state handlers are filled before anything can
// be sent or handled, and the three status callbacks get logging defaults before the machine is
// initialised, because onStart and onStop call them without a test and an empty std::function
// throws. The client starts only when all of that is in place.
QJTesselController::QJTesselController(std::shared_ptr<PVDispatchQueue> queue,
                                       bool isNonEmergencySessionAllowed)
    : fQueue(std::move(queue)), fIsNonEmergencySessionAllowed(isNonEmergencySessionAllowed) {
    PV_ASSERT_MSG(fQueue != nullptr, "queue");
    // The controller owns the machine through fStateMachine, so the pointer handed back to it must
    // not own the controller, or each would try to delete the other.
    fStateMachine = std::make_unique<QJStateMachine<QJTesselController>>(
        QJStateMachine<QJTesselController>::noDelete(this));
    fStateMachine->callbackQueue = fQueue;
    size_t count = 0;
    const md::GmidEntry* table = md::gmidTable(&count);
    // Message ids become the keys. If an id stood in the table twice, the later entry would win.
    for (size_t i = 0; i < count; ++i)
        fGmids[table[i].id] = table[i].gmid;
    fStateMachine->setStateHandler(kStateDisconnected, &QJTesselController::handler_kDisconnected);
    fStateMachine->setStateHandler(kStateRunning, &QJTesselController::handler_kRunning);

    // The proxy's constructor asks this controller for its queue, so fQueue has to be set by now.
    fClientProxy = std::make_unique<QJTesselClientProxy>(*this);
    const std::pair<int, Event> events[] = {{tessel::Client::kEnterLowPower, kEventEnterLowPower},
                                            {tessel::Client::kExitLowPower, kEventExitLowPower},
                                            {tessel::Client::kBasebandUp, kEventConnected},
                                            {tessel::Client::kBasebandDown, kEventDisconnected}};
    // The init-capture copies the event because C++17 does not let a lambda capture a structured
    // binding by name.
    for (const auto& [libraryEvent, event] : events)
        fClientProxy->forwardEventHandlerRegistration(libraryEvent, [this, event = event] {
            // The library's callback only posts. The machine handles the event on the queue, and
            // an event still waiting when the controller goes away is skipped.
            post([this, event] { fStateMachine->handleEvent(event); });
        });

    // Runs the function at once on the calling thread and reports success whatever the function
    // did.
    fExecuteWrapper = [this](std::function<void(QJTesselController&)> fn) {
        fn(*this);
        return true;
    };
    fBasebandStatusCb = [](bool up) {
        SATD_LOG("#Warning Baseband status callback not yet registered, power, %d", int(up));
    };
    fXccStatusCb = [](XccStatus status) {
        SATD_LOG("#Warning XCC status callback not yet registered, status, %d", int(status));
    };
    // Interface changes and failures come with a null info, so the default looks at the pointer
    // rather than the status to decide what it can print.
    fLtlInfoCb = [](LtlStatus status, const GnssHal::ExtensionsAlder::LtlInfo* info) {
        if (info)
            SATD_LOG("#warning,#xocal,defaultHandler,success,%d,infoType,%d,coeff,%d,%d,%d,%d,%d,%d",
                     int(info->success), int(info->infoType), info->c5, info->c4, info->c3, info->c2,
                     info->c1, info->c0);
        else
            SATD_LOG("#warning,#xocal,defaultHandler,status,%d,infoStatus,nullptr", int(status));
    };
    // The machine needs its first state before the client starts, since events may come in from
    // then on.
    fStateMachine->initialize(kStateDisconnected);
    fClientProxy->start();
    // Registered once here, unlike the clock-control indication, which setXccStatusCb registers
    // again on each interface-up.
    regIndication<GnssHal::ExtensionsAlder::LtlInfo>(
        md::kXccLtlInd, [this](const GnssHal::ExtensionsAlder::LtlInfo& info) { handleLtlInfoInd(info); });
}

// The token goes first, so blocks already queued find their weak pointer expired and do nothing.
// The proxy, whose events feed the machine, goes before the machine itself.
QJTesselController::~QJTesselController() {
    fAlive.reset();
    fClientProxy.reset();
    fStateMachine.reset();
}

// Queues fn and runs it only if the controller still exists by then. The token is tested, not
// held, while fn runs, so this relies on the controller not being destroyed on another thread at
// the same moment.
void QJTesselController::post(std::function<void()> fn) {
    std::weak_ptr<int> alive = fAlive;
    fQueue->async([alive, fn = std::move(fn)] {
        if (alive.lock())
            fn();
    });
}

// The new callback hears the current link state before this returns, so a late subscriber need not
// wait for the next change.
void QJTesselController::setBasebandStatusCb(std::function<void(bool up)> callback) {
    fBasebandStatusCb = std::move(callback);
    if (fBasebandStatusCb)
        fBasebandStatusCb(fIsBasebandUp);
}

// The return value names the next state, and returning the handler's own state means staying. For
// example, the library's kBasebandUp arrives as kEventConnected and leads to kStateRunning, whose
// enter event then runs onStart.
int QJTesselController::handler_kDisconnected(int event) {
    switch (event) {
    case kEventEnter:
        // The callbacks learn of a lost link here, on entering the state, and not where
        // kEventDisconnected is handled in the running state.
        onStop();
        return kStateDisconnected;
    case kEventDisconnected:
        SATD_LOG("#Warning Already in disconnected state, but getting another kDisconnect");
        return kStateDisconnected;
    case kEventConnected:
        return kStateRunning;
    case kEventEnterLowPower:
    case kEventExitLowPower:
        SATD_LOG("#Warning Unexpected events");
        return kStateDisconnected;
    default:
        return kStateDisconnected;
    }
}

// A second kEventConnected while running is treated like entering: onStart runs again, so the
// callbacks are told once more and the session configuration is sent again. Low-power events fall
// to the default and change nothing.
int QJTesselController::handler_kRunning(int event) {
    switch (event) {
    case kEventEnter:
    case kEventConnected:
        onStart();
        return kStateRunning;
    case kEventDisconnected:
        return kStateDisconnected;
    default:
        return kStateRunning;
    }
}

void QJTesselController::onStart() {
    SATD_LOG_DEBUG("baseband/YV is up");
    // The flag is set before the callbacks run because isSendAllowed reads it. Set later, a
    // request sent from a callback, or the configuration below, would be refused as if the link
    // were down.
    fIsBasebandUp = true;
    fBasebandStatusCb(true);
    // After setXccStatusCb this call also renews the clock-control indication before it reaches
    // the user's callback.
    fXccStatusCb(kXccInterfaceOn);
    fLtlInfoCb(InterfaceOn, nullptr);
    sendNonEmergencySessionConfig();
}

void QJTesselController::onStop() {
    SATD_LOG_DEBUG("baseband/YV is down");
    // Cleared first, so a request made from one of these callbacks is refused instead of being
    // sent to a baseband that is down.
    fIsBasebandUp = false;
    fBasebandStatusCb(false);
    fXccStatusCb(kXccInterfaceOff);
    fLtlInfoCb(InterfaceOff, nullptr);
}

void QJTesselController::sendNonEmergencySessionConfig() {
    if (fIsNonEmergencySessionAllowed)
        SATD_LOG("#Warning fIsNonEmergencySessionAllowed,true");
    else
        SATD_LOG_DEBUG("fIsNonEmergencySessionAllowed,false");
    // The setting is sent when it is false as well, so the baseband gets an explicit value each
    // time the link comes up.
    setPositioningCapability(QBXSsLcsPositioningCapabilityType(kNonEmergencySessionCapability),
                             fIsNonEmergencySessionAllowed);
}

// Unmapped ids are logged as faults, a link that is down only as a warning, since that happens in
// normal running. Once this returns true, both lookups with at() in send are sure to find their
// entry.
bool QJTesselController::isSendAllowed(MessageId request, MessageId expectedResponse) {
    if (!fGmids.count(request)) {
        SATD_LOG_FAULT("Invalid request id. Cannot map to GMID");
        return false;
    }
    if (!fGmids.count(expectedResponse)) {
        SATD_LOG_FAULT("Invalid expected response id. Cannot map to GMID");
        return false;
    }
    if (!fIsBasebandUp) {
        SATD_LOG("#Warning Message send not allowed,connected,%d", int(fIsBasebandUp));
        return false;
    }
    return true;
}

// Sends the message and sorts the answer into three outcomes: the expected response, a nack, or
// kError for anything else. Only the first passes the message on to onAnswer; the other two pass
// null, which tells it there is nothing to unpack.
void QJTesselController::forwardSend(BrxMsg& msg, uint32_t expectedGmid, MessageId expectedResponse,
                                     std::function<void(MessageId, const BrxMsg*)> onAnswer) {
    std::weak_ptr<int> alive = fAlive;
    fClientProxy->forwardSend(
        msg, [this, alive, expectedGmid, expectedResponse, onAnswer](const BrxMsg& answer) {
            // The answer can come after the controller is gone, so the token is tested before any
            // member is used.
            if (!alive.lock())
                return;
            const uint32_t gmid = answer.gmid();
            SATD_LOG_DEBUG("NilrDbg,Brx,Rsp,gmid,%x,gid,%d,mid,%x, expecting ack gmid,%x,gid,%d,mid,%x", gmid,
                           int(BrxMsg::group(gmid)), BrxMsg::message(gmid), expectedGmid,
                           int(BrxMsg::group(expectedGmid)), BrxMsg::message(expectedGmid));
            MessageId outcome = md::kError;
            // isValid gives 0 for a match. The expected GMID is tried first, then the nack.
            if (answer.isValid(expectedGmid) == 0) {
                outcome = expectedResponse;
                onAnswer(outcome, &answer); // unpacks; says kError when that fails
            } else if (answer.isValid(BrxMsg::kNackGmid) == 0) {
                SATD_LOG("#Warning NilrDbg,Nack received");
                outcome = md::kNack;
                onAnswer(outcome, nullptr);
            } else {
                SATD_LOG("#Warning NilrDbg,Unexpected response %x", gmid);
                onAnswer(outcome, nullptr);
            }
            // The context is released after onAnswer, which still reads the answer while unpacking
            // it. This happens for a nack or an unexpected answer too, as each answer may carry a
            // context of its own.
            uint32_t context = 0;
            if (answer.extractCtx(&context) == 0 && context != BrxMsg::kNoContext) {
                SATD_LOG_DEBUG("Free response context 0x%08x", context);
                BrxHost::ExitTrx(answer, false);
            } else {
                SATD_LOG_FAULT("Invalid context id for response %{public}d", int(outcome));
            }
        });
}

template <class Req, class Rsp>
void QJTesselController::send(MessageId request, const Req& record, MessageId expectedResponse,
                              ResponseCb<Rsp> callback) {
    // Refusals are posted, so in this case the caller never sees its callback run inside send. It
    // gets kError and an empty record.
    if (!isSendAllowed(request, expectedResponse)) {
        post([request, callback] {
            SATD_LOG("#Warning NilrDbg,Brx,ReqFail,sendId,%d,failure,sendNotAllowed", int(request));
            callback(md::kError, Rsp{});
        });
        return;
    }
    // Neither lookup can throw here, because isSendAllowed has found both ids.
    const uint32_t expectedGmid = fGmids.at(expectedResponse);
    const uint32_t gmid = fGmids.at(request);
    BrxMsg msg(gmid);
    // The record is packed before send returns, so callers may pass a local or a temporary even
    // though the answer comes much later.
    if (!md::pack(msg, record)) {
        SATD_LOG_FAULT("NilrDbg,Brx,ReqFail,sendId,%{public}d,failure,packFailed", int(request));
        // Unlike a refusal or an answer, a pack failure reaches the callback directly, before send
        // returns.
        callback(md::kError, Rsp{});
        return;
    }
    SATD_LOG_DEBUG("NilrDbg,Brx,Req,gid,0x%03x,mid,0x%03x", BrxMsg::group(gmid), BrxMsg::message(gmid));
    forwardSend(msg, expectedGmid, expectedResponse,
                [this, callback](MessageId outcome, const BrxMsg* answer) {
                    // Made empty, and left so when there is no answer to unpack. The shared
                    // pointer lets the posted block and its copies use one record instead of
                    // copying it.
                    auto response = std::make_shared<Rsp>();
                    if (answer) {
                        if (md::unpack(*answer, *response)) {
                            SATD_LOG_DEBUG("NilrDbg,Valid response");
                        } else {
                            SATD_LOG_FAULT("NilrDbg,Could not unpack response");
                            // This changes the lambda's own copy of the outcome. The caller gets
                            // kError, while forwardSend keeps the expected id for its log.
                            outcome = md::kError;
                            *response = Rsp{};
                        }
                    }
                    // The callback runs later on the queue, and not at all if the controller has
                    // been destroyed by then.
                    post([callback, outcome, response] { callback(outcome, *response); });
                });
}

// An id without a GMID, or a call made without a proxy, counts as a programming error and asserts.
// The handler given here is called straight from the library's callback; regIndication adds the
// step to the queue.
void QJTesselController::registerIndication(MessageId id, std::function<void(const BrxMsg&)> handler) {
    auto it = fGmids.find(id);
    if (it == fGmids.end() || !fClientProxy) {
        SATD_LOG_FAULT("NilrDbg,Dont know how to map nilr,%{public}d", int(id));
        PV_ASSERT_MSG(false, "false");
    }
    fClientProxy->forwardIndicationRegistration(it->second, std::move(handler));
}

template <class T>
void QJTesselController::regIndication(MessageId id, std::function<void(const T&)> handler) {
    // Unpacking happens inside the library's callback because the message does not outlive it.
    // Only the finished record travels to the queue, where the typed handler runs.
    registerIndication(id, [this, handler](const BrxMsg& msg) {
        const uint32_t gmid = msg.gmid();
        SATD_LOG_DEBUG("NilrDbg,Brx,Ind,gid,0x%03x,mid,0x%03x", BrxMsg::group(gmid), BrxMsg::message(gmid));
        auto record = std::make_shared<T>();
        // A record that did not unpack is not delivered (the unpack logs its own failures).
        if (!md::unpack(msg, *record))
            return;
        post([handler, record] { handler(*record); });
    });
}

// The control-plane answers.
void QJTesselController::send(const cp::PositionReport& report,
                              ResponseCb<cp::MeasurePositionLocationInfoRspAckCbParams> callback) {
    // The record's constructor does the conversion from the report. A local is enough, as send has
    // packed it by the time it returns.
    const QJQBXLpMeasurePositionLocationInfoRspParams record(report);
    send(md::kLpMeasurePositionLocationInfoRsp, record, md::kLpMeasurePositionLocationInfoRspAck,
         std::move(callback));
}
void QJTesselController::send(const cp::MeasurementReport& report,
                              ResponseCb<cp::MeasurePositionMeasurementsRspAckCbParams> callback) {
    // This record is built on the heap instead of the stack and is freed when this method returns,
    // which is after packing.
    auto record = std::make_unique<QJQBXLpMeasurePositionMeasurementsRspShortParams>(report);
    send(md::kLpMeasurePositionMeasurementsRspShort, *record, md::kLpMeasurePositionMeasurementsRspShortAck,
         std::move(callback));
}
void QJTesselController::send(const cp::AssistanceNeededReport& report,
                              ResponseCb<cp::MeasurePositionAssistanceRequestRspAckCbParams> callback) {
    // Held on the heap like the measurements record, and likewise needed only until send returns.
    auto record = std::make_unique<QJQBXLpMeasurePositionAssistanceRequestRspParams>(report);
    send(md::kLpMeasurePositionAssistanceRequestRsp, *record, md::kLpMeasurePositionAssistanceRequestRspAck,
         std::move(callback));
}
void QJTesselController::send(const cp::GnssAbortCnfParams& confirmation,
                              ResponseCb<cp::GnssAbortCnfAckCbParams> callback) {
    const QJQBXLpGnssAbortCnfParams record(confirmation);
    send(md::kLpGnssAbortCnf, record, md::kLpGnssAbortCnfAck, std::move(callback));
}
void QJTesselController::send(const cp::CellFTAssistanceRequest& request,
                              ResponseCb<cp::CellFTAssistanceRequestAckCb> callback) {
    // Here the translator builds the record, and the temporary it returns lives until the whole
    // send call is over.
    send(md::kMsCellTimeStampReq, QJTesselTranslator::cellTimeStampRequest(request), md::kMsCellTimeStampRsp,
         std::move(callback));
}

// Clock control.
void QJTesselController::setXccStatusCb(std::function<void(XccStatus)> callback) {
    PV_ASSERT_MSG(bool(callback), "cb");
    // Wrapping the callback ties the registration to the status report itself. The indication is
    // registered before the user's callback runs, so a callback that enables the clock at once
    // already has its handler in place.
    fXccStatusCb = [this, callback = std::move(callback)](XccStatus status) {
        // Each interface-up renews the registration of the clock-control indication.
        if (status == kXccInterfaceOn)
            regIndication<QBXXccClockControlIndCbParams>(
                md::kXccClockControlInd,
                [this](const QBXXccClockControlIndCbParams& indication) { handleXccIndication(indication); });
        SATD_LOG_DEBUG("XccStatus(%s)", xccStatusToString(status));
        callback(status);
    };
    // With the link up, this first call already registers the indication; with the link down, that
    // waits for onStart.
    fXccStatusCb(fIsBasebandUp ? kXccInterfaceOn : kXccInterfaceOff);
}

// A non-zero timeout asks for the clock to be enabled, zero for it to be disabled. If the request
// fails, a timeout of 30 therefore reports kXccEnableFailed and a timeout of 0 reports
// kXccDisableFailed.
void QJTesselController::setXccEnableInternal(uint32_t timeout) {
    SATD_LOG_DEBUG("XccDbg,timeout,%u", timeout);
    // The record types are spelled out because the response type cannot be deduced from a lambda.
    send<QBXXccClockControlReqParams, QBXXccClockControlRspCbParams>(
        md::kXccClockControlReq, QBXXccClockControlReqParams{0, timeout}, md::kXccClockControlRsp,
        [this, timeout](MessageId outcome, const QBXXccClockControlRspCbParams& rsp) {
            if (outcome == md::kXccClockControlRsp) {
                SATD_LOG_DEBUG(
                    "XccDbg,kXccClockCotrolRsp,timeout,%u,rsp_type,%d,peripheral,%d,ref_clk_status,%d,"
                    "ref_clock_state,%d,modem_connected,%d,freq_error_ppb,%d,freq_qual,%d",
                    timeout, int(rsp.indType), int(rsp.peripheral), int(rsp.refClkStatus),
                    int(rsp.refClockState), int(rsp.modemConnected), int(rsp.freqErrorPpb),
                    int(rsp.freqQual));
                // Only type 3 ends without a status. Any other type in an expected response falls
                // through to the failure report below.
                if (rsp.indType == 3) {
                    // The status comes with the indication.
                    if (timeout != 0)
                        SATD_LOG("XccDbg, Received the successful kXccClockCotrolRsp, Wait for Indication");
                    return;
                }
            } else {
                SATD_LOG("#Warning Unexpected response for kXccClockControlReq,resp,%d", int(outcome));
            }
            // A refused send, a nack, a failed unpack and a response of another type all end here,
            // so each request leads either to a failure status or to waiting for the indication.
            fXccStatusCb(timeout != 0 ? kXccEnableFailed : kXccDisableFailed);
        });
}

void QJTesselController::handleXccIndication(const QBXXccClockControlIndCbParams& ind) {
    SATD_LOG_DEBUG("XccDbg,kXccClockCotrolInd,ind_type,%d,peripheral,%d,ref_clk_status,%d,ref_clock_state,%d,"
                   "modem_connected,%d,freq_error_ppb,%d,freq_qual,%d",
                   int(ind.indType), int(ind.peripheral), int(ind.refClkStatus), int(ind.refClockState),
                   int(ind.modemConnected), int(ind.freqErrorPpb), int(ind.freqQual));
    // All three conditions must hold. Type 0 with refClkStatus 1 and refClockState 0 gives
    // kXccEnabled; the same values with refClockState -1 give kXccDisabled. An indication never
    // produces one of the failure statuses.
    const bool enabled = ind.indType == 0 && ind.refClkStatus != 0 && ind.refClockState != -1;
    fXccStatusCb(enabled ? kXccEnabled : kXccDisabled);
}

// LTL information.
void QJTesselController::setLtlInfoCb(LtlInfoCb callback) {
    PV_ASSERT_MSG(bool(callback), "#xocal,null cb, Assertion failed");
    fLtlInfoCb = std::move(callback);
    // Tells the new callback the present interface state at once; the info is null because no data
    // has come with it.
    fLtlInfoCb(fIsBasebandUp ? InterfaceOn : InterfaceOff, nullptr);
}

void QJTesselController::requestLtlInfo(GnssHal::ExtensionsAlder::LtlInfoType type) {
    SATD_LOG("#xocal,requestInfo,%d", int(type));
    send<QBXXccLtlReq, QBXXccLtlRspCb>(md::kXccLtlReq, QBXXccLtlReq{0, int32_t(type)}, md::kXccLtlRsp,
                                       [this](MessageId outcome, const QBXXccLtlRspCb& rsp) {
                                           // The status code is logged but not tested: any
                                           // response that unpacks counts as accepted.
                                           if (outcome == md::kXccLtlRsp) {
                                               // The information itself follows as indication 32.
                                               SATD_LOG_DEBUG("#xocal,rsp,status_code,%d",
                                                              int(rsp.statusCode));
                                               return;
                                           }
                                           // The member is read when the answer arrives, so if the
                                           // callback was replaced in the meantime, the new one
                                           // hears of the failure.
                                           fLtlInfoCb(InfoRequestFailed, nullptr);
                                       });
}

void QJTesselController::handleLtlInfoInd(const GnssHal::ExtensionsAlder::LtlInfo& info) {
    // The pointer refers to the posted record, which is freed after the handler returns, so a
    // callback must copy what it wants to keep.
    fLtlInfoCb(InfoFromModem, &info);
}

// Positioning capability.
void QJTesselController::setPositioningCapability(QBXSsLcsPositioningCapabilityType type, bool value) {
    // Instance 0 gets the setting on every device, instance 1 only with paired cellular GNSS.
    // There, a value of true goes out as two requests, one per instance, each with its own answer.
    std::vector<uint32_t> instances{0};
    if (QJPlatformInfo::supportsPairedCellularGnss())
        instances.push_back(1);
    for (uint32_t instance : instances) {
        // The fields are filled by position, so this list must follow the order of the struct's
        // declaration. The bool travels as a number, true as 1 and false as 0.
        const QBXMsSsLcsPositioningCapabilityReqParamWithInstance request{instance, 0,  type,
                                                                          1,        {}, uint32_t(value)};
        send<QBXMsSsLcsPositioningCapabilityReqParamWithInstance,
             QBXMsSsLcsPositioningCapabilityRspParamWithInstance>(
            md::kSsLcsPositioningCapabilityReq, request, md::kSsLcsPositioningCapabilityRsp,
            [](MessageId outcome, const QBXMsSsLcsPositioningCapabilityRspParamWithInstance& rsp) {
                // The answer is only logged. No state depends on it and no retry follows from
                // here.
                if (outcome == md::kSsLcsPositioningCapabilityRsp)
                    SATD_LOG_DEBUG(
                        "kSsLcsPositioningCapabilityRsp,result,%d,operation_type,%d,pos_caps_type,%d,"
                        "pos_caps_value_length,%d,pos_caps_value,%u,ins%d",
                        int(rsp.result), int(rsp.operationType), int(rsp.posCapsType),
                        int(rsp.posCapsValueLength), rsp.posCapsValue, int(rsp.instance));
                else
                    SATD_LOG("#Warning Unexpected response for kSsLcsPositioningCapabilityReq,resp,%d",
                             int(outcome));
            });
    }
}

// Single-shot radio-signal reporting.
void QJTesselController::setSingleShotRadioSignalReportingCb(uint32_t instance, RadioSignalCb callback) {
    SATD_LOG("#ins%d,#nilr,#supl,#ecid,req", int(instance));
    send<QJQBXNetSingleShotRadioSignalReportingReqParam, QJQBXNetSingleShotRadioSignalReportingRspParam>(
        md::kNetSingleShotRadioSignalReportingReq,
        QJQBXNetSingleShotRadioSignalReportingReqParam{instance, 0},
        md::kNetSingleShotRadioSignalReportingRsp,
        [callback](MessageId outcome, const QJQBXNetSingleShotRadioSignalReportingRspParam& rsp) {
            // Taken from the answer, not from the request. After a nack or a refused send the
            // record is an empty one, so the logs below show its instance and not the one asked
            // for.
            const int ins = int(rsp.instance);
            SATD_LOG("#ins%d,#nilr,#supl,#ecid,rsp", ins);
            std::vector<gnss::Emergency::Supl::LteCellInfo> cells;
            if (outcome != md::kNetSingleShotRadioSignalReportingRsp) {
                TESSEL_EMERGENCY_LOG("#Warning,#ins%d,#nilr,#supl,#ecid,Unexpected response for "
                                     "kNetSingleShotRadioSignalReportingReq,"
                                     "id,%d",
                                     ins, int(outcome));
                // On failure the callback still runs, with false and an empty list, so the caller
                // is not left waiting.
                callback(false, cells);
                return;
            }
            TESSEL_EMERGENCY_LOG("#ins%d,#nilr,#supl,#ecid,valid kSingleShotRadioSignalReportingRsp", ins);
            size_t count = rsp.lte.lteCellCount;
            // An answer without LTE cells is valid but reported as false, so true always comes
            // with at least one cell.
            if (count == 0) {
                TESSEL_EMERGENCY_LOG("#ins%d,#nilr,#supl,#ecid,LTE is not the serving RAT", ins);
                callback(false, cells);
                return;
            }
            // The record holds 32 cells; a larger count from the baseband is cut there.
            constexpr size_t kCapacity = sizeof(rsp.lte.cells) / sizeof(rsp.lte.cells[0]);
            // The count comes from the baseband and bounds the loop below, which would otherwise
            // read past the array. A count of 40, for instance, is logged as 40 with 32 kept, and
            // the first 32 cells are delivered.
            if (count > kCapacity) {
                TESSEL_EMERGENCY_LOG("#Warning,#ins%d,#nilr,#supl,#ecid,lteCellCount,%zu,kept,%zu", ins,
                                     count, kCapacity);
                count = kCapacity;
            }
            for (size_t i = 0; i < count; ++i) {
                const QBXNetLteCellEntry entry = rsp.lte.cells[i];
                gnss::Emergency::Supl::LteCellInfo cell;
                // A zero neighbour field marks the serving cell; any other value makes it a
                // neighbour.
                cell.isServingCell = entry.neighbour == 0;
                if (cell.isServingCell)
                    TESSEL_EMERGENCY_LOG("#ins%d,#nilr,#supl,#ecid,LTE Serving CEll", ins);
                else
                    TESSEL_EMERGENCY_LOG("#ins%d,#nilr,#supl,#ecid,LTE NBR CEll", ins);
                cell.mcc = entry.mcc;
                cell.mnc = entry.mnc;
                cell.tac = entry.tac;
                cell.cellId = entry.cellId;
                cell.pci = entry.pci;
                cell.rsrp = entry.rsrp;
                cell.rsrq = entry.rsrq;
                cell.ta = entry.ta;
                cell.dlEarfcn = entry.dlearfcn;
                // The cell's identity says where the device is: private.
                TESSEL_EMERGENCY_LOG(
                    "#ins%d,#nilr,#supl,#ecid,LTE Cell Info,mcc,%{private}hu,mnc,%{private}d,tac,"
                    "%{private}u,ellid,%{private}d,pci,%{private}d,rsrp,%u,rsrq,%u,ta,%d,dlearfcn,"
                    "%{private}u",
                    ins, entry.mcc, int(entry.mnc), unsigned(entry.tac), int(entry.cellId), int(entry.pci),
                    unsigned(entry.rsrp), unsigned(entry.rsrq), int(entry.ta), unsigned(entry.dlearfcn));
                // Cells keep the order they have in the record, and the serving cell is not moved
                // to the front.
                cells.push_back(cell);
            }
            TESSEL_EMERGENCY_LOG("#ins%d,#nilr,#supl,#ecid,lteCellListSize,%lu", ins,
                                 (unsigned long)cells.size());
            callback(true, cells);
        });
}

// One instance per request and per indication record.
template void QJTesselController::send(MessageId, const QJQBXLpMeasurePositionAssistanceRequestRspParams&,
                                       MessageId,
                                       ResponseCb<cp::MeasurePositionAssistanceRequestRspAckCbParams>);
// The template bodies are in this source file, so other sources can link only to the instances
// listed here. A new request record needs its own line, or its callers compile and then fail to
// link.
template void QJTesselController::send(MessageId, const QJQBXLpMeasurePositionLocationInfoRspParams&,
                                       MessageId, ResponseCb<cp::MeasurePositionLocationInfoRspAckCbParams>);
template void QJTesselController::send(MessageId, const QJQBXLpMeasurePositionMeasurementsRspShortParams&,
                                       MessageId, ResponseCb<cp::MeasurePositionMeasurementsRspAckCbParams>);
template void QJTesselController::send(MessageId, const QJQBXLpGnssAbortCnfParams&, MessageId,
                                       ResponseCb<cp::GnssAbortCnfAckCbParams>);
template void QJTesselController::send(MessageId, const QBXMsCellTimeStampReqParam&, MessageId,
                                       ResponseCb<cp::CellFTAssistanceRequestAckCb>);
template void QJTesselController::send(MessageId, const QBXMsSsLcsPositioningCapabilityReqParamWithInstance&,
                                       MessageId,
                                       ResponseCb<QBXMsSsLcsPositioningCapabilityRspParamWithInstance>);
template void QJTesselController::send(MessageId, const QBXXccClockControlReqParams&, MessageId,
                                       ResponseCb<QBXXccClockControlRspCbParams>);
template void QJTesselController::send(MessageId, const QJQBXNetSingleShotRadioSignalReportingReqParam&,
                                       MessageId, ResponseCb<QJQBXNetSingleShotRadioSignalReportingRspParam>);
template void QJTesselController::send(MessageId, const QBXXccLtlReq&, MessageId, ResponseCb<QBXXccLtlRspCb>);

// The same rule holds for indications: each record type registered from another source file needs
// an instance here.
template void QJTesselController::regIndication(MessageId,
                                                std::function<void(const cp::ResetDataReqParams&)>);
template void QJTesselController::regIndication(MessageId,
                                                std::function<void(const cp::PositionRequestFromModem&)>);
template void QJTesselController::regIndication(MessageId,
                                                std::function<void(const cp::GnssAbortReqParams&)>);
template void QJTesselController::regIndication(MessageId,
                                                std::function<void(const cp::GpsAcqAssistanceFromModem&)>);
template void QJTesselController::regIndication(MessageId,
                                                std::function<void(const cp::GpsNavigationModelFromModem&)>);
template void QJTesselController::regIndication(MessageId,
                                                std::function<void(const cp::ReferenceLocationFromModem&)>);
template void QJTesselController::regIndication(MessageId,
                                                std::function<void(const cp::GpsReferenceTimeFromModem&)>);
template void
    QJTesselController::regIndication(MessageId,
                                      std::function<void(const cp::PosLocationRequestStatusIndParams&)>);
template void QJTesselController::regIndication(MessageId,
                                                std::function<void(const cp::DiscardedPosSessionIndParams&)>);
template void QJTesselController::regIndication(MessageId,
                                                std::function<void(const cp::CellFTAssistanceFromModem&)>);
template void QJTesselController::regIndication(MessageId,
                                                std::function<void(const cp::PosIs801GpsLocationIndParams&)>);
// This type and the LTL one after it are also registered by the controller itself, in
// setXccStatusCb and in the constructor.
template void QJTesselController::regIndication(MessageId,
                                                std::function<void(const QBXXccClockControlIndCbParams&)>);
template void
    QJTesselController::regIndication(MessageId,
                                      std::function<void(const GnssHal::ExtensionsAlder::LtlInfo&)>);
