// The interface controller and its requests over the simulated baseband positioning interface: the
// up/down machine and what it tells its callbacks, sends refused, answered, negatively acknowledged or
// answered with another message, indications delivered only when they unpack, and the clock-control,
// LTL, positioning-capability and radio-signal requests; the client proxy's wake marking, log mask,
// log redirection and missing client.
#include "Daemon/Positioning/GPS/TESSEL/QJTesselController.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/GPS/TESSEL/QJTesselClientProxy.h"
#include "Daemon/Positioning/GPS/TESSEL/QJTesselMessageDef.h"
#include "Platform/Baseband/BrxMsg.h"
#include "Platform/Baseband/PVBasebandPositioningSim.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

namespace {

namespace md = QJTesselMessageDef;
namespace cp = gnss::Emergency::Cplane;
using Sim = pvsim::BasebandPositioning;
using X = QJXccControllerProxy;

// Names the response type explicitly, so that a generic lambda such as `note` below, which could
// take any record, becomes one concrete std::function before it is handed to send.
template <class Rsp>
QJTesselController::ResponseCb<Rsp> ResponseCbOf(std::function<void(md::MessageId, const Rsp&)> fn) {
    return fn;
}

// The id must have a mapping, because the result is dereferenced unchecked. Id 60, which the tests
// use as the unmapped one, must not come through here.
uint32_t gmid(int32_t id) {
    return *md::gmidFor(id);
}

// Copies the object's bytes as they lie in memory into a single TLV, so T must be trivially
// copyable and the message must expect the entire record under that one tag. Messages split into
// fields are packed by hand instead.
template <class T> BrxMsg wholeRecord(int32_t id, const T& record, uint32_t tag = 1) {
    BrxMsg msg(gmid(id));
    msg.pack(tag, &record, sizeof record);
    return msg;
}

// The simulation is shared by the process, while the queue and the controller are new for each
// test. A test first arranges the simulation, then calls make() and drains; from there it works
// through on(), which keeps every use of the controller on its queue.
class TesselControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim.reset();
        QJPlatformInfo::resetCachesForTesting(QJPlatformInfo::kHardwareSimulator);
        // The positioning capability is answered unless a test says otherwise.
        answer(md::kSsLcsPositioningCapabilityReq, [](const BrxMsg& request) {
            // The instance is copied from the request, so one responder serves instance 0 and
            // instance 1 alike. The other members stay zero.
            QBXMsSsLcsPositioningCapabilityRspParamWithInstance rsp{};
            request.unpack(1, &rsp.instance, 4);
            BrxMsg msg(gmid(md::kSsLcsPositioningCapabilityRsp));
            msg.pack(1, &rsp.instance, 4);
            // The record travels in two parts: its first 4 bytes, the instance, under tag 1 and
            // the 20 bytes after them under tag 2. The offset depends on the instance being the
            // first member.
            msg.pack(2, reinterpret_cast<const uint8_t*>(&rsp) + 4, 20);
            return msg;
        });
    }
    void TearDown() override {
        // The controller goes first and the drain lets the work it left behind finish; then the
        // simulation and the platform override are put back for the next test.
        controller.reset();
        pvtest::drain();
        sim.reset();
        QJPlatformInfo::resetCachesForTesting();
    }
    // The function is kept by the simulation and run again for each matching request. A test that
    // captures a variable by reference can therefore change the next answer by assigning to it, as
    // ClockControl does with rsp and RadioSignalReport with count.
    void answer(int32_t request, std::function<BrxMsg(const BrxMsg&)> make) {
        sim.setResponder(gmid(request), [make](const BrxMsg& msg) {
            Sim::Answer a;
            a.response.emplace(make(msg));
            return a;
        });
    }
    // Construction leaves work on the queue, so callers drain before they look at the journal, the
    // logs or the registrations.
    void make(bool nonEmergency = false) {
        controller = std::make_unique<QJTesselController>(queue, nonEmergency);
    }
    // Runs fn on the controller's queue and waits for everything it started.
    void on(const std::function<void(QJTesselController&)>& fn) {
        queue->sync([&] { fn(*controller); });
        // The drain stays outside the block: callbacks arrive later on the same serial queue,
        // which the block would keep occupied.
        pvtest::drain();
    }
    // Counts over the journal as it stands, so an earlier clearJournal() or reset() lowers the
    // result.
    size_t sentOf(int32_t id) const {
        size_t n = 0;
        for (const Sim::Sent& s : sim.journal())
            n += s.gmid == gmid(id);
        return n;
    }

    Sim& sim = pvsim::basebandPositioning();
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("tessel.controller.test");
    std::unique_ptr<QJTesselController> controller;
};

// Takes one controller through down, up, a repeated up, low power, down and a repeated down. The
// vectors grow through the entire test, so each expectation also proves that no extra callback
// came in between.
TEST_F(TesselControllerTest, UpAndDownReachTheCallbacksAndResendTheConfiguration) {
    pvtest::LogCapture logs({}, kPVLogTypeDebug);
    // The interface is down before the controller exists, so its first reports find no callback
    // registered and end up as the warnings checked below.
    sim.setUp(false);
    make(true);
    pvtest::drain();
    EXPECT_TRUE(logs.contains("#Warning Baseband status callback not yet registered, power, 0"));
    EXPECT_TRUE(logs.contains("#Warning XCC status callback not yet registered, status, 5"));
    EXPECT_TRUE(logs.contains("#warning,#xocal,defaultHandler,status,1,infoStatus,nullptr"));
    EXPECT_EQ(sim.logMask(), QJTesselClientProxy::kLogMask);
    EXPECT_TRUE(sim.indicationWakes(gmid(md::kXccLtlInd)));

    std::vector<bool> power;
    std::vector<int> xcc, ltl;
    on([&](QJTesselController& c) {
        c.setBasebandStatusCb([&](bool up) { power.push_back(up); });
        c.setXccStatusCb([&](X::XccStatus s) { xcc.push_back(int(s)); });
        c.setLtlInfoCb([&](QJTesselController::LtlStatus s, const GnssHal::ExtensionsAlder::LtlInfo* info) {
            // Adds 10 when information comes along. The plain InterfaceOff and InterfaceOn values
            // expected later thus also prove that info was null both times.
            ltl.push_back(int(s) + (info ? 10 : 0));
        });
    });
    // The single false comes from the registration itself: setting a callback reports the current
    // state, without waiting for a change.
    EXPECT_EQ(power, std::vector<bool>{false});
    // Having a clock-control callback is not enough while the interface is down; the registration
    // is there once the interface has come up.
    EXPECT_FALSE(sim.indicationRegistered(gmid(md::kXccClockControlInd)));

    sim.setUp(true);
    pvtest::drain();
    EXPECT_EQ(power, (std::vector<bool>{false, true}));
    EXPECT_EQ(xcc, (std::vector<int>{X::kXccInterfaceOff, X::kXccInterfaceOn}));
    EXPECT_EQ(ltl, (std::vector<int>{QJTesselController::InterfaceOff, QJTesselController::InterfaceOn}));
    EXPECT_TRUE(sim.indicationRegistered(gmid(md::kXccClockControlInd)));
    EXPECT_TRUE(logs.contains("#Warning fIsNonEmergencySessionAllowed,true"));
    EXPECT_EQ(sentOf(md::kSsLcsPositioningCapabilityReq), 1u);
    const Sim::Sent capability = sim.journal().back();
    uint32_t words[4];
    // An ASSERT, because the next lines index the second TLV and would read past the vector if it
    // were missing.
    ASSERT_EQ(capability.tlvs.size(), 2u);
    // The first 16 bytes of the second TLV are copied out as four words, which avoids reading a
    // byte buffer through a uint32_t pointer. The last of them is 1 because the controller was
    // made with make(true).
    std::memcpy(words, capability.tlvs[1].second.data(), 16);
    EXPECT_EQ(words[0], 0u);  // operation type
    EXPECT_EQ(words[1], 35u); // capability type
    EXPECT_EQ(words[3], 1u);  // allowed

    // A second "up" while running: onStart again and the configuration again; low power changes nothing.
    sim.raiseEvent(0);
    sim.raiseEvent(2);
    sim.raiseEvent(3);
    pvtest::drain();
    // Just one more true: event 0 repeats the start notification, while events 2 and 3 add
    // nothing.
    EXPECT_EQ(power, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(sentOf(md::kSsLcsPositioningCapabilityReq), 2u);
    // Replacing the callback reports the current state again, which adds the fourth entry.
    on([&](QJTesselController& c) { c.setBasebandStatusCb([&](bool up) { power.push_back(up); }); });
    EXPECT_EQ(power.back(), true);

    sim.setUp(false);
    sim.raiseEvent(1); // already down: a warning only
    pvtest::drain();
    // In order: registration while down, up, repeated up, the second registration, down. Event 1
    // on an interface already down adds no second false.
    EXPECT_EQ(power, (std::vector<bool>{false, true, true, true, false}));
    EXPECT_TRUE(logs.contains("#Warning Already in disconnected state, but getting another kDisconnect"));
    // The same event that passed quietly while the interface was up is reported as unexpected once
    // it is down.
    sim.raiseEvent(2);
    pvtest::drain();
    EXPECT_TRUE(logs.contains("#Warning Unexpected events"));
}

// Each send ends in exactly one callback, whose message id tells the outcome: 3 when the request
// was not sent or its response was unusable, 2 for a negative acknowledgement, otherwise the id of
// the expected response.
TEST_F(TesselControllerTest, SendOutcomes) {
    pvtest::LogCapture logs({}, kPVLogTypeDebug);
    sim.setUp(false);
    make();
    pvtest::drain();
    std::vector<int> outcomes;
    // Takes a plain integer so that an id without a mapping can be sent as well.
    auto ltlSend = [&](QJTesselController& c, int32_t request) {
        c.send<QBXXccLtlReq, QBXXccLtlRspCb>(md::MessageId(request), QBXXccLtlReq{0, 1}, md::kXccLtlRsp,
                                             [&](md::MessageId outcome, const QBXXccLtlRspCb& rsp) {
                                                 // Packs the outcome and the status into one number:
                                                 // response 43 with status 7 gives 43 * 100 + 7 =
                                                 // 4307. Where no record was unpacked the status is
                                                 // 0, hence 300 and 200.
                                                 outcomes.push_back(int(outcome) * 100 + rsp.statusCode);
                                             });
    };
    // Before the interface is up: refused, the callback later on the queue.
    on([&](QJTesselController& c) {
        ltlSend(c, md::kXccLtlReq);
        // Still inside the block that sent: a refusal must not call back from within send, or a
        // caller would be re-entered before its own call returned.
        EXPECT_TRUE(outcomes.empty());
    });
    EXPECT_EQ(outcomes, std::vector<int>{300});
    EXPECT_TRUE(logs.contains("#Warning Message send not allowed,connected,0"));
    EXPECT_TRUE(logs.contains("#Warning NilrDbg,Brx,ReqFail,sendId,54,failure,sendNotAllowed"));

    sim.setUp(true);
    pvtest::drain();
    sim.clearJournal();
    outcomes.clear();
    // The interface is up now, so the failure comes from the id itself: 60 maps to no GMID.
    on([&](QJTesselController& c) { ltlSend(c, 60); });
    EXPECT_TRUE(logs.contains("Invalid request id. Cannot map to GMID", {.type = kPVLogTypeFault}));

    // Nobody answers 54: the simulation's negative acknowledgement.
    on([&](QJTesselController& c) { ltlSend(c, md::kXccLtlReq); });
    // Well-formed, but the id of another response. The callback gets outcome 3 and not the id that
    // arrived.
    answer(md::kXccLtlReq, [](const BrxMsg&) { return BrxMsg(gmid(md::kXccClockControlRsp)); });
    on([&](QJTesselController& c) { ltlSend(c, md::kXccLtlReq); });
    answer(md::kXccLtlReq, [](const BrxMsg&) { return BrxMsg(gmid(md::kXccLtlRsp)); }); // no tag 1
    on([&](QJTesselController& c) { ltlSend(c, md::kXccLtlReq); });
    // The one complete answer; its status 7 has to come through to the callback.
    answer(md::kXccLtlReq, [](const BrxMsg&) { return wholeRecord(md::kXccLtlRsp, QBXXccLtlRspCb{7}); });
    on([&](QJTesselController& c) { ltlSend(c, md::kXccLtlReq); });
    // One entry for each send since the interface came up: unmapped id, negative acknowledgement,
    // wrong message, response without its record, valid response.
    EXPECT_EQ(outcomes, (std::vector<int>{300, 200, 300, 300, 4307}));
    EXPECT_TRUE(logs.contains("#Warning NilrDbg,Nack received"));
    EXPECT_TRUE(logs.contains("#Warning NilrDbg,Unexpected response 59000000"));
    EXPECT_TRUE(logs.contains("NilrDbg,Could not unpack response", {.type = kPVLogTypeFault}));
    EXPECT_TRUE(logs.contains("NilrDbg,Valid response"));
    EXPECT_EQ(sim.releasedContexts().size(), 4u); // every delivered answer's transaction
}

// A cell time-stamp request refused (interface down) or negatively acknowledged hands back the record's
// initial values, -1 and 2147483647.
TEST_F(TesselControllerTest, ARefusedOrNackedCellTimeStampRequestHandsBackTheInitialRecord) {
    sim.setUp(false);
    make();
    pvtest::drain();
    // Outcome, instance and acknowledgement of each callback, kept together so that a single
    // comparison covers both paths.
    std::vector<std::tuple<int, uint32_t, uint32_t>> heard;
    auto send = [&](QJTesselController& c) {
        c.send(cp::CellFTAssistanceRequest{},
               ResponseCbOf<cp::CellFTAssistanceRequestAckCb>(
                   [&](md::MessageId outcome, const cp::CellFTAssistanceRequestAckCb& r) {
                       heard.emplace_back(int(outcome), r.instance, r.ack);
                   }));
    };
    on(send);
    sim.setUp(true);
    pvtest::drain();
    on(send); // nobody answers: the simulation's negative acknowledgement
    using H = std::tuple<int, uint32_t, uint32_t>;
    // The instance is unsigned, so its initial -1 reads as 0xFFFFFFFF. The outcomes differ, 3 for
    // the refusal and 2 for the negative acknowledgement, while the record handed back is the
    // same.
    EXPECT_EQ(heard, (std::vector<H>{{3, 0xFFFFFFFFu, 2147483647u}, {2, 0xFFFFFFFFu, 2147483647u}}));
}

// The control-plane answers as the baseband sees them: the tags and sizes in the simulation's journal.
TEST_F(TesselControllerTest, ControlPlaneAnswersInTheJournal) {
    pvtest::LogCapture logs;
    // No setUp call is needed: after the fixture's reset the interface counts as up, so these
    // requests are sent and not refused.
    make();
    pvtest::drain();
    sim.clearJournal();
    using Tags = std::vector<std::pair<uint32_t, size_t>>;
    // Looks at the newest journal entry, so it must follow a send; on a journal just cleared,
    // back() would have no element to return.
    auto lastTags = [&] {
        Tags out;
        const Sim::Sent last = sim.journal().back();
        for (const auto& [tag, value] : last.tlvs)
            out.emplace_back(tag, value.size());
        return out;
    };
    std::vector<int> outcomes;
    // One generic lambda for five response types. It keeps the outcome alone, as nothing answers
    // these requests and their records carry no result.
    auto note = [&](md::MessageId outcome, const auto&) { outcomes.push_back(int(outcome)); };
    cp::PositionReport position;
    position.instance = 1;
    // The triple starts with the session protocol, followed by the positioning protocol and the
    // session id. The abort confirmation further down is flat and names the positioning protocol
    // first.
    position.sessionInfo = {cp::SessionProtocol::kSessionCplane, cp::PosProtocol::kLpp, 4};
    on([&](QJTesselController& c) {
        c.send(position, ResponseCbOf<cp::MeasurePositionLocationInfoRspAckCbParams>(note));
    });
    EXPECT_EQ(sim.journal().back().gmid, gmid(md::kLpMeasurePositionLocationInfoRsp));
    EXPECT_EQ(lastTags(), (Tags{{1, 4}, {3, 4}, {4, 1}, {5, 12}, {6, 72}, {7, 124}, {8, 208}, {9, 28}}));
    // Looks at the lowest byte of the little-endian instance, which is enough for the value 1.
    EXPECT_EQ(sim.journal().back().tlvs[0].second[0], 1); // the instance

    on([&](QJTesselController& c) {
        c.send(cp::MeasurementReport{}, ResponseCbOf<cp::MeasurePositionMeasurementsRspAckCbParams>(note));
    });
    // The report is default-constructed, yet the TLVs have their full size: the arrays are sent
    // over their entire capacity, whatever the satellite count.
    EXPECT_EQ(lastTags(), (Tags{{1, 4}, {3, 4}, {4, 1}, {5, 12}, {6, 456}, {7, 3224}, {8, 4}}));
    on([&](QJTesselController& c) {
        c.send(cp::AssistanceNeededReport{},
               ResponseCbOf<cp::MeasurePositionAssistanceRequestRspAckCbParams>(note));
    });
    EXPECT_EQ(lastTags(), (Tags{{1, 4}, {3, 4}, {4, 1}, {5, 12}, {6, 38}, {7, 1836}}));
    on([&](QJTesselController& c) {
        // Instance, positioning protocol, session protocol, session id: the session members lie
        // directly in this record and leave as TLVs of their own, 4 bytes each.
        c.send(cp::GnssAbortCnfParams{1, cp::PosProtocol::kRrlp, cp::SessionProtocol::kSessionCplane, 3},
               ResponseCbOf<cp::GnssAbortCnfAckCbParams>(note));
    });
    EXPECT_EQ(lastTags(), (Tags{{1, 4}, {3, 4}, {4, 4}, {5, 4}}));
    cp::CellFTAssistanceRequest stamp;
    stamp.networkType = cp::kClsUtranNetwork;
    on([&](QJTesselController& c) { c.send(stamp, ResponseCbOf<cp::CellFTAssistanceRequestAckCb>(note)); });
    EXPECT_EQ(lastTags(), (Tags{{1, 4}, {3, 4}}));
    EXPECT_EQ(sim.journal().back().tlvs[1].second[0], 2); // a UTRAN cell asks for type 2
    on([&](QJTesselController& c) { c.setSingleShotRadioSignalReportingCb(1, [](bool, const auto&) {}); });
    // The GMID is written out here instead of going through gmid(), so that this entry of the
    // mapping is itself checked.
    EXPECT_EQ(sim.journal().back().gmid, 0x24818000u);
    EXPECT_EQ(lastTags(), (Tags{{1, 4}, {3, 4}}));
    on([&](QJTesselController& c) { c.setXccEnableInternal(30); });
    EXPECT_EQ(lastTags(), (Tags{{1, 8}}));
    // Nothing answered them: each heard the negative acknowledgement.
    EXPECT_EQ(outcomes, (std::vector<int>{2, 2, 2, 2, 2}));

    // A measurement acknowledgement reaches its requester translated.
    answer(md::kLpMeasurePositionMeasurementsRspShort, [](const BrxMsg&) {
        BrxMsg msg(gmid(md::kLpMeasurePositionMeasurementsRspShortAck));
        const uint32_t instance = 1, ack = 6;
        // Session protocol 1, positioning protocol 2, session id 8, in the baseband's
        // enumerations. The values differ from each other so that swapped members would show.
        const QBXLpSessionInfo session{QBXLpSessionProtocol(1), QBXLpPosProtocol(2), 8};
        msg.pack(1, &instance, 4);
        msg.pack(3, &ack, 4);
        msg.pack(4, &session, 12);
        return msg;
    });
    cp::MeasurePositionMeasurementsRspAckCbParams ackOut;
    on([&](QJTesselController& c) {
        c.send(cp::MeasurementReport{}, ResponseCbOf<cp::MeasurePositionMeasurementsRspAckCbParams>(
                                            [&](md::MessageId outcome, const auto& ack) {
                                                outcomes.push_back(int(outcome));
                                                // Copied out because the reference belongs to the
                                                // callback, while the checks run after it has
                                                // returned.
                                                ackOut = ack;
                                            }));
    });
    // On success the outcome is the id of the acknowledgement message itself.
    EXPECT_EQ(outcomes.back(), md::kLpMeasurePositionMeasurementsRspShortAck);
    EXPECT_EQ(ackOut.instance, 1u);
    EXPECT_EQ(ackOut.ack, 6u);
    EXPECT_EQ(ackOut.sessionInfo.sessionId, 8u);
    // The baseband's 1 has become the control-plane enumerator, which shows that the record went
    // through the translation and was not copied byte for byte.
    EXPECT_EQ(ackOut.sessionInfo.sessionProtocol, cp::SessionProtocol::kSessionUplane);
}

// Sends one complete abort request, one cut short and one that is no frame at all. The bad ones
// must be logged and dropped without reaching the callback as half-filled records.
TEST_F(TesselControllerTest, IndicationsAreDeliveredOnlyWhenTheyUnpack) {
    pvtest::LogCapture logs;
    make();
    pvtest::drain();
    std::vector<uint32_t> instances;
    on([&](QJTesselController& c) {
        c.regIndication<cp::GnssAbortReqParams>(
            md::kLpGnssAbortReq, [&](const cp::GnssAbortReqParams& r) { instances.push_back(r.instance); });
    });
    EXPECT_TRUE(sim.indicationWakes(gmid(md::kLpGnssAbortReq)));
    BrxMsg abort(gmid(md::kLpGnssAbortReq));
    // One 4-byte value for each tag from 1 to 4, found at tag - 1; the first is the instance the
    // callback records.
    const uint32_t fields[4] = {1, 2, 0, 9};
    for (uint32_t tag = 1; tag <= 4; ++tag)
        abort.pack(tag, &fields[tag - 1], 4);
    sim.indicate(abort);
    // A valid frame that ends after tag 1, so the fields under tags 2 to 4 are missing.
    BrxMsg shortOne(gmid(md::kLpGnssAbortReq));
    shortOne.pack(1, &fields[0], 4);
    sim.indicate(shortOne);
    sim.indicateBytes(gmid(md::kLpGnssAbortReq), {1, 2, 3}); // not even a frame
    pvtest::drain();
    EXPECT_EQ(instances, std::vector<uint32_t>{1});
    // One line for each of the two bad messages. A count of three would mean that the complete one
    // had failed too.
    EXPECT_EQ(logs.count("Unpack failed,result,1"), 2u);
}

// Indications are handled on the queue in the order they arrived, behind the work already queued there,
// whatever their kind.
TEST_F(TesselControllerTest, IndicationsAreHandledInArrivalOrderBehindQueuedWork) {
    make();
    pvtest::drain();
    std::vector<std::string> order;
    on([&](QJTesselController& c) {
        c.regIndication<cp::GnssAbortReqParams>(md::kLpGnssAbortReq, [&](const cp::GnssAbortReqParams& r) {
            order.push_back("abort " + std::to_string(r.instance));
        });
        c.regIndication<cp::DiscardedPosSessionIndParams>(
            md::kLpDiscardedPosSessionInd,
            [&](const cp::DiscardedPosSessionIndParams& r) { order.push_back("discarded " + std::to_string(r.instance)); });
    });
    // Builds a complete abort request, since an incomplete one would be dropped and leave a gap in
    // the order. The instance tells the two apart.
    auto abort = [](uint32_t instance) {
        BrxMsg msg(gmid(md::kLpGnssAbortReq));
        const uint32_t fields[4] = {instance, 2, 0, 9};
        for (uint32_t tag = 1; tag <= 4; ++tag)
            msg.pack(tag, &fields[tag - 1], 4);
        return msg;
    };
    BrxMsg discarded(gmid(md::kLpDiscardedPosSessionInd));
    const uint32_t instance = 0, msgType = 1;
    // Twelve zero bytes, the size of the session triple. The content does not matter here, but the
    // TLV has to be present for the message to unpack.
    const uint8_t session[12] = {};
    discarded.pack(1, &instance, 4);
    discarded.pack(2, session, 12);
    discarded.pack(3, &msgType, 4);
    // Queued before the first indication. Handling an indication directly on arrival, and not
    // through the queue, would put it ahead of this entry.
    queue->async([&] { order.push_back("queued work"); });
    sim.indicate(abort(1));
    // A different kind between two aborts: handling the indications grouped by kind would bring
    // the aborts together and change the order.
    sim.indicate(discarded);
    sim.indicate(abort(0));
    pvtest::drain();
    EXPECT_EQ(order, (std::vector<std::string>{"queued work", "abort 1", "discarded 0", "abort 0"}));
}

// A response by itself never reports success: it stays silent or reports a failure, and the
// indication that follows decides between enabled and disabled.
TEST_F(TesselControllerTest, ClockControl) {
    pvtest::LogCapture logs({}, kPVLogTypeDebug);
    make();
    pvtest::drain();
    std::vector<int> statuses;
    on([&](QJTesselController& c) { c.setXccStatusCb([&](X::XccStatus s) { statuses.push_back(int(s)); }); });
    EXPECT_EQ(statuses, std::vector<int>{X::kXccInterfaceOn});
    EXPECT_TRUE(sim.indicationRegistered(gmid(md::kXccClockControlInd)));

    QBXXccClockControlRspCbParams rsp{3, 1, 0, 1, 0, 0, 0};
    // Captures rsp by reference, so the change to indType below alters the next answer without a
    // new responder.
    answer(md::kXccClockControlReq, [&](const BrxMsg&) { return wholeRecord(md::kXccClockControlRsp, rsp); });
    on([](QJTesselController& c) { c.setXccEnableInternal(0); });
    EXPECT_EQ(statuses.size(), 1u); // a successful disable says nothing; the indication will
    EXPECT_FALSE(logs.contains("Wait for Indication"));
    on([](QJTesselController& c) { c.setXccEnableInternal(30); });
    EXPECT_TRUE(logs.contains("XccDbg, Received the successful kXccClockCotrolRsp, Wait for Indication"));
    // This member alone turns the same response into a failure, reported as kXccEnableFailed
    // because the request was an enable.
    rsp.indType = 1;
    on([](QJTesselController& c) { c.setXccEnableInternal(30); });
    // Without a responder the simulation acknowledges negatively. The following request is a
    // disable, so the failure is reported as kXccDisableFailed.
    sim.setResponder(gmid(md::kXccClockControlReq), nullptr); // negative acknowledgement
    on([](QJTesselController& c) { c.setXccEnableInternal(0); });
    EXPECT_EQ(statuses, (std::vector<int>{X::kXccInterfaceOn, X::kXccEnableFailed, X::kXccDisableFailed}));
    EXPECT_TRUE(logs.contains("#Warning Unexpected response for kXccClockControlReq,resp,2"));

    // The first row is the one combination that means enabled. Each of the others differs from it
    // in a single one of the first three members, and that is enough for disabled.
    for (const auto& [ind, want] :
         {std::pair<QBXXccClockControlIndCbParams, int>{{0, 1, 0, 1, 0, 0, 0}, X::kXccEnabled},
          {{0, 1, -1, 1, 0, 0, 0}, X::kXccDisabled},
          {{0, 0, 0, 1, 0, 0, 0}, X::kXccDisabled},
          {{1, 1, 0, 1, 0, 0, 0}, X::kXccDisabled}}) {
        sim.indicate(wholeRecord(md::kXccClockControlInd, ind));
        // Drained in every round, so that back() is the status of this row and not of the one
        // before.
        pvtest::drain();
        EXPECT_EQ(statuses.back(), want) << ind.indType << "," << ind.refClockState;
    }
}

// Two stages: with the interface down a request fails through the same callback that reports the
// interface state; with it up the response says nothing about the data, which arrives later as an
// indication.
TEST_F(TesselControllerTest, LtlInformation) {
    sim.setUp(false);
    make();
    pvtest::drain();
    std::vector<int> statuses;
    int32_t c5 = 0;
    on([&](QJTesselController& c) {
        c.setLtlInfoCb([&](QJTesselController::LtlStatus s, const GnssHal::ExtensionsAlder::LtlInfo* info) {
            statuses.push_back(int(s));
            // The pointer is null for plain status changes, so it has to be checked before it is
            // read.
            if (info)
                c5 = info->c5;
        });
        // Refused because the interface is down. The callback hears InfoRequestFailed after the
        // InterfaceOff that its registration brought.
        c.requestLtlInfo(GnssHal::ExtensionsAlder::LtlInfoType(1));
    });
    EXPECT_EQ(statuses,
              (std::vector<int>{QJTesselController::InterfaceOff, QJTesselController::InfoRequestFailed}));

    sim.setUp(true);
    pvtest::drain();
    answer(md::kXccLtlReq, [](const BrxMsg&) { return wholeRecord(md::kXccLtlRsp, QBXXccLtlRspCb{0}); });
    on([](QJTesselController& c) { c.requestLtlInfo(GnssHal::ExtensionsAlder::LtlInfoType(2)); });
    const Sim::Sent request = sim.journal().back();
    EXPECT_EQ(request.gmid, gmid(md::kXccLtlReq));
    ASSERT_EQ(request.tlvs.size(), 2u);
    // The requested type travels under tag 3, as the second of the two TLVs; the next check finds
    // the 2 in its lowest byte.
    EXPECT_EQ(request.tlvs[1].first, 3u);
    EXPECT_EQ(request.tlvs[1].second[0], 2);

    // The information comes as indication 32, field by field.
    const size_t sizes[] = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 540, 270, 4, 2, 16, 1, 1, 2, 1, 2, 2};
    BrxMsg ind(gmid(md::kXccLtlInd));
    for (uint32_t tag = 1; tag <= 24; ++tag) {
        std::vector<uint8_t> value(sizes[tag - 1], 0);
        if (tag == 3)
            value[0] = 55; // c5
        ind.pack(tag, value.data(), value.size());
    }
    sim.indicate(ind);
    pvtest::drain();
    EXPECT_EQ(statuses.back(), QJTesselController::InfoFromModem);
    EXPECT_EQ(c5, 55);
}

TEST_F(TesselControllerTest, PairedCellularSendsTheCapabilityForBothInstances) {
    // Replaces the platform value from SetUp, and must come before make(), because the capability
    // requests go out while the controller starts.
    QJPlatformInfo::resetCachesForTesting(108);
    make();
    pvtest::drain();
    std::vector<uint32_t> instances;
    for (const Sim::Sent& s : sim.journal()) {
        // The journal holds everything sent since the start, so other messages are passed over.
        if (s.gmid != gmid(md::kSsLcsPositioningCapabilityReq))
            continue;
        // Starts at 9, which is neither expected instance, so a value that was not overwritten
        // cannot pass for a real one.
        uint32_t instance = 9;
        std::memcpy(&instance, s.tlvs[0].second.data(), 4);
        instances.push_back(instance);
    }
    EXPECT_EQ(instances, (std::vector<uint32_t>{0, 1}));
}

// Builds an answer for instance 1 that announces `count` cells but fills all 32 entries, so that a
// count beyond the record's capacity still finds defined data in every entry it may convert.
BrxMsg radioSignalResponse(uint8_t count) {
    static QJQBXNetSingleShotRadioSignalReportingRspParam rsp;
    // The record is static and keeps its contents between calls, so it is cleared before each use.
    std::memset(&rsp, 0, sizeof rsp);
    rsp.instance = 1;
    rsp.lte.lteCellCount = count;
    for (int i = 0; i < 32; ++i) {
        QBXNetLteCellEntry& e = rsp.lte.cells[i];
        // Entry 0 is the serving cell and the others are neighbours; the conversion turns this
        // into isServingCell.
        e.neighbour = i == 0 ? 0 : 1;
        e.mcc = 310;
        e.mnc = 410;
        e.tac = 0xBEEF;
        // A different identity for each entry: index 1 gives 0x0ABCDE1, which shows that the
        // second cell was read from its own entry.
        e.cellId = 0x0ABCDE0 + uint32_t(i);
        e.dlearfcn = 5230;
        e.pci = 301;
        e.rsrp = 50;
        e.rsrq = 20;
        e.ta = 3;
    }
    BrxMsg msg(gmid(md::kNetSingleShotRadioSignalReportingRsp));
    const auto* bytes = reinterpret_cast<const uint8_t*>(&rsp);
    // The 3280-byte record is cut at fixed offsets: bytes 0 to 3, 4 to 583, 584 to 1739 and 1740
    // to 3279, each part starting where the last one ended. A change to the record's layout has to
    // be followed here.
    msg.pack(1, bytes, 4);
    msg.pack(3, bytes + 4, 580);
    msg.pack(4, bytes + 584, 1156);
    msg.pack(5, bytes + 1740, 1540);
    return msg;
}

TEST_F(TesselControllerTest, RadioSignalReport) {
    pvtest::LogCapture logs;
    make();
    pvtest::drain();
    struct Result {
        bool ok = false;
        std::vector<gnss::Emergency::Supl::LteCellInfo> cells;
    } result;
    // Sends one request and waits for its callback, so `result` holds the latest answer when this
    // returns.
    auto request = [&] {
        on([&](QJTesselController& c) {
            c.setSingleShotRadioSignalReportingCb(1, [&](bool ok, const auto& cells) {
                result = {ok, cells};
            });
        });
    };
    uint8_t count = 2;
    // The count is read when the request is answered, so assigning to it is enough to change the
    // next response.
    answer(md::kNetSingleShotRadioSignalReportingReq,
           [&](const BrxMsg&) { return radioSignalResponse(count); });
    request();
    ASSERT_TRUE(result.ok);
    // An ASSERT, because the checks below index both cells.
    ASSERT_EQ(result.cells.size(), 2u);
    EXPECT_TRUE(result.cells[0].isServingCell);
    EXPECT_FALSE(result.cells[1].isServingCell);
    EXPECT_EQ(result.cells[1].cellId, 0x0ABCDE1u);
    EXPECT_EQ(result.cells[0].tac, 0xBEEFu);
    EXPECT_EQ(result.cells[0].dlEarfcn, 5230u);
    EXPECT_EQ(result.cells[0].ta, 3);
    EXPECT_TRUE(logs.contains("#ins1,#nilr,#supl,#ecid,LTE Serving CEll", {.category = "Emergency"}));
    EXPECT_TRUE(logs.contains("#ins1,#nilr,#supl,#ecid,lteCellListSize,2"));
    EXPECT_TRUE(logs.contains("#ins1,#nilr,#supl,#ecid,req", {.category = "Gnss"}));
    // Cell identities are private.
    EXPECT_FALSE(logs.contains("mcc,310"));
    // Searched for in decimal, 11259360, as a log line would print the number.
    EXPECT_FALSE(logs.contains(std::to_string(0x0ABCDE0)));

    // A count past the record's 32 cells converts 32 and says so.
    count = 200;
    request();
    EXPECT_TRUE(result.ok);
    // Capped at the 32 entries the record has, and still a success; the warning alone tells of the
    // surplus.
    EXPECT_EQ(result.cells.size(), 32u);
    EXPECT_TRUE(logs.contains("#Warning,#ins1,#nilr,#supl,#ecid,lteCellCount,200,kept,32"));

    count = 0;
    request();
    // No LTE cells counts as a failure for the requester, although the response itself arrived and
    // unpacked.
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.cells.empty());
    EXPECT_TRUE(logs.contains("#ins1,#nilr,#supl,#ecid,LTE is not the serving RAT"));

    sim.setResponder(gmid(md::kNetSingleShotRadioSignalReportingReq), nullptr);
    // The previous round already left false here. Setting it to true makes sure that the false
    // checked next was delivered by this round's callback.
    result.ok = true;
    request();
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(logs.contains("Unexpected response for kNetSingleShotRadioSignalReportingReq,id,2"));
}

TEST_F(TesselControllerTest, WithoutAClientEveryCallLogsAndNothingIsSent) {
    pvtest::LogCapture logs;
    // Has to be set before make(), since the controller creates its client while it starts.
    sim.setClientCreationFails(true);
    make();
    pvtest::drain();
    // The four event registrations, start and the LTL indication.
    EXPECT_EQ(logs.count("TESSEL client is not created", {.type = kPVLogTypeFault}), 6u);
    EXPECT_EQ(sim.clients(), 0u);
    EXPECT_FALSE(controller->connected());
    std::vector<int> outcomes;
    on([&](QJTesselController& c) {
        c.requestLtlInfo(GnssHal::ExtensionsAlder::LtlInfoType(0));
        c.regIndication<cp::ResetDataReqParams>(md::kLpResetDataReq, [](const cp::ResetDataReqParams&) {});
    });
    // One more line from two calls: it is the registration that reaches for the client, while the
    // LTL request is refused earlier because the interface never connected.
    EXPECT_EQ(logs.count("TESSEL client is not created", {.type = kPVLogTypeFault}), 7u);
    EXPECT_TRUE(sim.journal().empty());
}

// Uses a proxy of its own beside the controller's and registers by raw GMID, so what the callback
// sees has passed through no record or translation.
TEST_F(TesselControllerTest, TheProxyHandsOverExactlyTheDeliveredBytes) {
    make();
    pvtest::drain();
    std::unique_ptr<QJTesselClientProxy> proxy;
    std::vector<uint8_t> bytes;
    uint32_t seenGmid = 0;
    queue->sync([&] {
        proxy = std::make_unique<QJTesselClientProxy>(*controller);
        proxy->forwardIndicationRegistration(0x4D8B8000, [&](const BrxMsg& msg) {
            // The bytes are copied inside the callback, as the message is just a reference there.
            bytes = msg.bytes();
            seenGmid = msg.gmid();
        });
    });
    EXPECT_TRUE(sim.indicationWakes(0x4D8B8000));
    BrxMsg indication(0x4D8B8000);
    // Five bytes, not a multiple of four, so that any padding or rounding on the way would make
    // the comparison fail.
    const uint8_t value[] = {9, 8, 7, 6, 5};
    indication.pack(7, value, sizeof value);
    sim.indicate(indication);
    pvtest::drain();
    EXPECT_EQ(seenGmid, 0x4D8B8000u);
    EXPECT_EQ(bytes, indication.bytes());
    // The proxy is destroyed on the queue it was created on, where its indications are handled as
    // well.
    queue->sync([&] { proxy.reset(); });
}

TEST_F(TesselControllerTest, TheLibrariesLogTextsReachThePositioningLogUnchanged) {
    struct Case {
        bool logServerFails;
        size_t lines; // the radio-interface hook's, and the log server writer's when there is a server
    };
    // The texts go out as the platform's private strings: shown here to be read.
    struct ShowPrivate {
        // The initializer reads the old setting before the constructor body changes it, and the
        // destructor restores it however the test ends.
        bool before = PVLogShowPrivate();
        ShowPrivate() { PVLogSetShowPrivate(true); }
        ~ShowPrivate() { PVLogSetShowPrivate(before); }
    } showPrivate;
    for (const Case& c : {Case{false, 2}, Case{true, 1}}) {
        // Set before the controller is made, because the log redirection is established along with
        // the client.
        sim.setLogServerFails(c.logServerFails);
        make();
        pvtest::drain();
        EXPECT_EQ(sim.clients(), 1u) << "a missing log server leaves the client made";
        // Opened after the start-up has drained, so that the count covers the library's text
        // alone.
        pvtest::LogCapture logs({.subsystem = "com.veltrix.vantaged.Position", .category = "Gnss"}, kPVLogTypeDebug);
        // The text contains a conversion and a lone percent sign. Passed on as a format string it
        // would come out altered, so finding it unchanged shows that it was logged as data.
        sim.libraryLog("lib says %d 100%");
        EXPECT_EQ(logs.count("lib says %d 100%", {.type = kPVLogTypeDebug}), c.lines) << c.logServerFails;
        // Released inside the loop, so that the next round again finds exactly one client.
        controller.reset();
        pvtest::drain();
    }
}

TEST(TesselControllerDeathTest, EmptyCallbacksAndUnknownIndicationsAreBrokenInvariants) {
    // In this style the child process runs the test again from its beginning instead of forking a
    // process whose queue threads are already running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // This is a plain TEST without the fixture, so it clears the shared simulation itself.
    pvsim::basebandPositioning().reset();
    auto queue = PVDispatchQueue::createSerial("tessel.death");
    auto controller = std::make_unique<QJTesselController>(queue, false);
    // The block runs in the child process. The controller in this process is untouched, so the
    // same one serves all three cases.
    EXPECT_DEATH(queue->sync([&] { controller->setXccStatusCb(nullptr); }), "cb");
    EXPECT_DEATH(queue->sync([&] { controller->setLtlInfoCb(nullptr); }), "#xocal,null cb");
    // The pattern is matched against what the dying process prints, so a crash for some other
    // reason does not pass.
    EXPECT_DEATH(queue->sync([&] {
        // Id 60 has no mapping. Sending it is a logged failure, as SendOutcomes shows, but
        // registering for it ends the process.
        controller->regIndication<cp::ResetDataReqParams>(md::MessageId(60),
                                                          [](const cp::ResetDataReqParams&) {});
    }),
                 "false");
    queue->sync([&] { controller.reset(); });
    pvtest::drain();
}

} // namespace

namespace {
// The controller released on its queue while an answer, an interface event and an indication are still
// on their way: none of them reaches the released controller or its callbacks.
TEST_F(TesselControllerTest, WhatArrivesAfterReleaseIsDropped) {
    make();
    pvtest::drain();
    int calls = 0;
    on([&](QJTesselController& c) { c.setBasebandStatusCb([&](bool) { ++calls; }); });
    // Registering has already called back once with the current state; only calls from here on
    // count.
    calls = 0;
    // Taken as a baseline, since the start-up traffic may have released transactions already.
    const size_t released = sim.releasedContexts().size();
    answer(md::kXccLtlReq, [](const BrxMsg&) { return wholeRecord(md::kXccLtlRsp, QBXXccLtlRspCb{7}); });
    // Everything happens in one block: while it holds the serial queue, the answer, the event and
    // the indication can only line up behind the release at its end.
    queue->sync([&] {
        controller->send<QBXXccLtlReq, QBXXccLtlRspCb>(
            md::kXccLtlReq, QBXXccLtlReq{0, 1}, md::kXccLtlRsp,
            [&](md::MessageId, const QBXXccLtlRspCb&) { ++calls; });
        sim.raiseEvent(0);
        sim.indicate(wholeRecord(md::kXccLtlInd, GnssHal::ExtensionsAlder::LtlInfo{}));
        controller.reset();
    });
    pvtest::drain();
    EXPECT_EQ(calls, 0);
    // An answer dropped after the release does not go through the handling that releases its
    // transaction, so the number stays where it was.
    EXPECT_EQ(sim.releasedContexts().size(), released);
    // Proves that the request really went out. Had it been refused, the callback would have stayed
    // silent for a different reason and the test would show nothing about late answers.
    EXPECT_EQ(sentOf(md::kXccLtlReq), 1u);
}
} // namespace
