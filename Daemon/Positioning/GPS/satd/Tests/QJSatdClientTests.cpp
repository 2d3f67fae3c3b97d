/*
 * Sends requests through a client wired to a scripted GNSS daemon and checks which reports,
 * indications and log lines come out, and in what order. A test usually scripts the daemon's
 * answer for a request type, sends, drains so that the wait has begun, then steps the virtual
 * clock to bring on timeouts and late answers. Results are read from the recorder (what the
 * owner's callbacks got), the daemon's journal (what was actually sent) and the captured log. A
 * script has to be in place before the request it shapes goes out, and a count taken as a baseline
 * has to follow a drain, or the STATUS that a new connection brings would upset it.
 */
#include "Daemon/Positioning/GPS/satd/Tests/SatdClientTestSupport.h"

#include "Daemon/Positioning/GPS/satd/SatdMessage.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"

#include <condition_variable>
#include <thread>

using namespace satdtest;
using Status = QJSatdClientInterface::ResponseStatus;
using pvsim::FakeSatd;
namespace ps = proto::satd;

namespace {

// Both requests are left unanswered, so BUILD_DEVICE goes out only when START gives up. Its 40
// seconds therefore run from the 10-second mark and end at 50 on the virtual clock.
TEST_F(SatdClientTest, TimeoutsAreTenSecondsAndFortyForBuildDevice) {
    satd.script(ps::Request_Type_START, {FakeSatd::Answer::None});
    satd.script(ps::Request_Type_BUILD_DEVICE, {FakeSatd::Answer::None});
    auto client = makeClient(recorder);
    EXPECT_EQ(client->responseTimeoutMs(), 10000);
    client->sendRequest(request(ps::Request_Type_START));
    client->sendRequest(request(ps::Request_Type_BUILD_DEVICE));
    pvtest::drain();
    // The limit is pinned from both sides: at 9.999 s there must be no report, and one millisecond
    // later, at 10 s, there must be exactly one.
    clock.advance(9.999);
    EXPECT_TRUE(recorder.taken().empty());
    clock.advance(0.001);
    // The size is asserted rather than expected because the indexing below would run past the end
    // of an empty vector.
    ASSERT_EQ(recorder.taken().size(), 1u);
    EXPECT_EQ(recorder.taken()[0].type, ps::Request_Type_START);
    EXPECT_EQ(recorder.taken()[0].status, Status::FailureTimeout);
    EXPECT_EQ(recorder.taken()[0].elapsedMs, 10000);
    EXPECT_TRUE(log.contains("#satdClient,Response timeout,START"));
    // BUILD_DEVICE began its wait as START's ended, so the clock now reads 49.999 s while that
    // wait is at 39999 ms, one short of its limit.
    clock.advance(39.999);
    EXPECT_EQ(recorder.taken().size(), 1u);
    clock.advance(0.001);
    ASSERT_EQ(recorder.taken().size(), 2u);
    EXPECT_EQ(recorder.taken()[1].type, ps::Request_Type_BUILD_DEVICE);
    EXPECT_EQ(recorder.taken()[1].elapsedMs, 40000);
}

// START's answer is held back for 2.5 s. STOP and PING must stay in the client until it lands,
// then follow in the order they were asked for.
TEST_F(SatdClientTest, OneRequestAtATimeInOrder) {
    satd.script(ps::Request_Type_START, {FakeSatd::Answer::Late, 1, 2.5});
    auto client = makeClient(recorder);
    client->sendRequest(request(ps::Request_Type_START));
    client->sendRequest(request(ps::Request_Type_STOP));
    client->sendRequest(request(ps::Request_Type_PING));
    pvtest::drain();
    EXPECT_EQ(journalTypes(satd), std::vector<int>{ps::Request_Type_START});
    // No drain follows this step: the checks below rely on the advance having run the due answer
    // as well as the two sends it unblocks, both of which are answered at once.
    clock.advance(2.5);
    EXPECT_EQ(journalTypes(satd),
              (std::vector<int>{ps::Request_Type_START, ps::Request_Type_STOP, ps::Request_Type_PING}));
    auto reports = recorder.taken();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].status, Status::Success);
    EXPECT_EQ(reports[0].elapsedMs, 2500);
    EXPECT_EQ(reports[1].type, ps::Request_Type_STOP);
    EXPECT_EQ(reports[2].type, ps::Request_Type_PING);
}

// Three outcomes side by side: the unscripted START succeeds, STOP brings back kInUse, and PING
// brings back no code. An absent code counts as a failure and is logged as kUnavailable, so a
// response without one is never taken for success.
TEST_F(SatdClientTest, ResultCodesAndTheMissingOne) {
    satd.script(ps::Request_Type_STOP, {FakeSatd::Answer::Result, proto::gnss::kInUse});
    satd.script(ps::Request_Type_PING, {FakeSatd::Answer::Result, 0}); // no result_code at all
    auto client = makeClient(recorder);
    client->sendRequest(request(ps::Request_Type_START));
    client->sendRequest(request(ps::Request_Type_STOP));
    client->sendRequest(request(ps::Request_Type_PING));
    pvtest::drain();
    auto reports = recorder.taken();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].status, Status::Success);
    EXPECT_EQ(reports[1].status, Status::FailureStatusCode);
    EXPECT_EQ(reports[2].status, Status::FailureStatusCode);
    EXPECT_TRUE(log.contains("#satdClient,Response,Failure,STOP,kInUse"));
    EXPECT_TRUE(log.contains("#satdClient,Response,Failure,PING,kUnavailable"));
}

// The request counter outlives the client object: the first client sends n and n + 1, and the one
// built after it carries on with n + 2. Numbers are compared with the first journal entry, not
// with a fixed start, so the test doesn't depend on where the counter stood.
TEST_F(SatdClientTest, RequestNumbersContinueAcrossClients) {
    {
        // This scope destroys the first client before the second is built, so the continued
        // numbering can't come from an object they share while both are alive.
        auto first = makeClient(recorder);
        first->sendRequest(request(ps::Request_Type_PING));
        first->sendRequest(request(ps::Request_Type_PING));
        pvtest::drain();
    }
    auto second = makeClient(recorder);
    second->sendRequest(request(ps::Request_Type_PING));
    pvtest::drain();
    auto journal = satd.journal();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[1].requestNumber, journal[0].requestNumber + 1);
    EXPECT_EQ(journal[2].requestNumber, journal[0].requestNumber + 2);
    // The test never advances the clock, so the stamp put on the request must still equal the
    // present reading.
    EXPECT_EQ(journal[2].timeNs, clock.bootNs()); // the continuous clock when built
    // Parsing the received bytes shows that the request itself arrived whole, not just the number
    // and time recorded beside it.
    ps::Request sent;
    ASSERT_TRUE(sent.ParseFromString(journal[2].bytes));
    EXPECT_EQ(sent.type(), ps::Request_Type_PING);
}

// A cancel raises the active transaction id from 0 to 1. The STOPs were queued under 0, so each is
// dropped on the mismatch when its turn comes; START is already out, so its wait is ended without
// a report; PING is queued under 1 and goes through.
TEST_F(SatdClientTest, CancelDropsQueuedAndEndsTheWaitSilently) {
    satd.script(ps::Request_Type_START, {FakeSatd::Answer::None});
    auto client = makeClient(recorder);
    client->sendRequest(request(ps::Request_Type_START));
    for (int i = 0; i < 3; ++i)
        client->sendRequest(request(ps::Request_Type_STOP));
    // This drain gets START sent and waiting before the cancel. Without it START could still be in
    // the queue and be dropped like the STOPs, and the ended wait would go untested.
    pvtest::drain();
    client->cancelPendingSatdRequests();
    client->sendRequest(request(ps::Request_Type_PING));
    pvtest::drain();
    // Ten seconds is START's whole timeout, so a wait that had survived the cancel would report
    // itself here.
    clock.advance(10);
    // The line is counted, not just looked for, because each of the three queued STOPs has to be
    // dropped on its own.
    EXPECT_EQ(log.count("#satdClient,Transaction ID mismatch,Dropping type,STOP,currentTransactionId,0,"
                        "fActiveTransactionId,1"),
              3u);
    EXPECT_TRUE(
        log.contains("#satdClient, satd restarted while waiting for response,do not post response event"));
    EXPECT_TRUE(log.contains("#satdClient,cancelPendingSatdRequests,1"));
    auto reports = recorder.taken();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].type, ps::Request_Type_PING);
    EXPECT_EQ(reports[0].status, Status::Success);
    EXPECT_EQ(journalTypes(satd), (std::vector<int>{ps::Request_Type_START, ps::Request_Type_PING}));
}

// The transaction id runs from 0 to 255: 255 cancels bring it to 255 and one more brings it back
// to 0. Matching is by equality, so the wrap must not leave a new request looking stale.
TEST_F(SatdClientTest, TwoHundredFiftySixCancellationsWrapTheTransactionId) {
    auto client = makeClient(recorder);
    for (int i = 0; i < 255; ++i)
        client->cancelPendingSatdRequests();
    EXPECT_EQ(client->activeTransactionId(), 255);
    client->cancelPendingSatdRequests();
    EXPECT_EQ(client->activeTransactionId(), 0);
    // This request is queued after the wrap, under id 0, which is also the active id, so it has to
    // be sent and reported.
    client->sendRequest(request(ps::Request_Type_PING));
    pvtest::drain();
    ASSERT_EQ(recorder.taken().size(), 1u);
}

// Only a response of the awaited type ends a wait. Another type is logged and dropped, and the
// request it arrived under still gets its own report, here a timeout at 10 s.
TEST_F(SatdClientTest, MismatchedResponsesChangeNothing) {
    // A response of another type while START waits: logged, and START still times out.
    satd.script(ps::Request_Type_START, {FakeSatd::Answer::Mismatched, 1, 0, ps::Request_Type_STOP});
    auto client = makeClient(recorder);
    client->sendRequest(request(ps::Request_Type_START));
    pvtest::drain();
    EXPECT_TRUE(log.contains("#satdClient,Response mismatch,ReceivedType,STOP,BlockedType,START"));
    EXPECT_TRUE(recorder.taken().empty());
    clock.advance(10);
    ASSERT_EQ(recorder.taken().size(), 1u);
    EXPECT_EQ(recorder.taken()[0].status, Status::FailureTimeout);
    // With nothing waiting, a response names PROTO_DEFAULT as the blocked type.
    proto::satd::Response stray;
    stray.set_request_type(ps::Request_Type_PING);
    satd.sendBody({{"satdResponse", stray.SerializeAsString()}});
    pvtest::drain();
    EXPECT_TRUE(log.contains("#satdClient,Response mismatch,ReceivedType,PING,BlockedType,PROTO_DEFAULT"));
    // Still the one report from START's timeout: a response that nobody waits for is logged but
    // never reported to the owner.
    EXPECT_EQ(recorder.taken().size(), 1u);
}

// On the clock: START goes out at 0 with its answer due at 12 s, times out at 10 s, and a second
// START goes out at once. The answer landing at 12 s is credited to the second one, giving 2000
// ms. The script applies to the second START too; an immediate answer would have given 0.
TEST_F(SatdClientTest, ALateResponseOfTheSameTypeAnswersTheNextRequest) {
    // The protocol echoes no request number: matching is by type alone.
    satd.script(ps::Request_Type_START, {FakeSatd::Answer::Late, 1, 12});
    auto client = makeClient(recorder);
    client->sendRequest(request(ps::Request_Type_START));
    pvtest::drain();
    clock.advance(10); // the first times out
    client->sendRequest(request(ps::Request_Type_START));
    pvtest::drain();
    clock.advance(2); // the first one's late answer
    auto reports = recorder.taken();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].status, Status::FailureTimeout);
    EXPECT_EQ(reports[1].status, Status::Success);
    EXPECT_EQ(reports[1].elapsedMs, 2000);
}

// When a body holds both keys the response wins and the indication beside it is not delivered.
// PING is scripted to get no answer, so the hand-made response below is the only thing that can
// end its wait.
TEST_F(SatdClientTest, BothKeysAreAResponseOnly) {
    satd.script(ps::Request_Type_PING, {FakeSatd::Answer::None});
    auto client = makeClient(recorder);
    pvtest::drain();
    // Connecting has already recorded a STATUS, so the final check compares with this count rather
    // than with zero. The drain before it matters: a STATUS arriving later would look like the
    // indication that should have been left out.
    size_t statusIndications = recorder.indicationTypes().size();
    client->sendRequest(request(ps::Request_Type_PING));
    pvtest::drain();
    proto::satd::Response response;
    response.set_request_type(ps::Request_Type_PING);
    response.set_result_code(proto::gnss::kSuccess);
    proto::satd::Indication indication;
    indication.set_type(ps::Indication_Type_PVTM);
    satd.sendBody(
        {{"satdResponse", response.SerializeAsString()}, {"satdIndication", indication.SerializeAsString()}});
    pvtest::drain();
    ASSERT_EQ(recorder.taken().size(), 1u);
    EXPECT_EQ(recorder.taken()[0].status, Status::Success);
    EXPECT_EQ(recorder.indicationTypes().size(), statusIndications);
}

// Three kinds of bad input arrive while START waits: a response that doesn't parse, a cut-off
// indication, and a body with neither key. Each is logged and dropped, and none of them ends the
// wait, which runs on to its timeout.
TEST_F(SatdClientTest, BadBytesAndWrongKindsAreDropped) {
    satd.script(ps::Request_Type_START, {FakeSatd::Answer::BadBytes});
    auto client = makeClient(recorder);
    pvtest::drain();
    size_t before = recorder.indicationTypes().size();
    client->sendRequest(request(ps::Request_Type_START));
    satd.sendIndication(std::string("\x0a\x05\x01", 3)); // a length beyond the end
    satd.sendBody({{"other", "x"}});
    pvtest::drain();
    EXPECT_TRUE(log.contains("#satdClient,Dropping malformed satdResponse"));
    EXPECT_TRUE(log.contains("#satdClient,Dropping malformed satdIndication"));
    EXPECT_TRUE(log.contains("message holds neither satdResponse nor satdIndication"));
    EXPECT_EQ(recorder.indicationTypes().size(), before);
    clock.advance(10);
    ASSERT_EQ(recorder.taken().size(), 1u);
    EXPECT_EQ(recorder.taken()[0].status, Status::FailureTimeout);
}

// Only byte data under a key makes the message of that key: a value of another kind under "satdResponse"
// does not hide the indication beside it.
TEST(SatdMessageTest, OnlyByteDataMakesAMessage) {
    proto::satd::Response response;
    response.set_request_type(ps::Request_Type_PING);
    proto::satd::Indication indication;
    indication.set_type(ps::Indication_Type_PVTM);
    const std::string responseBytes = response.SerializeAsString();
    const std::string indicationBytes = indication.SerializeAsString();
    // The length is passed explicitly because serialized bytes may contain zeros. The lambda names
    // PVTypeRef as its return type so that its results can stand in one map with numbers and
    // strings.
    auto bytes = [](const std::string& b) -> PVTypeRef { return PVData::create(b.data(), b.size()); };
    using Kind = satd::DecodedMessage::Kind;
    struct Case {
        // Printed when a check fails, since the loop below runs every row through the same lines.
        const char* name;
        PVDictionary::Map body;
        Kind kind;
    };
    // A number or a string leaves its key as good as absent, so the other key is tried. The last
    // row marks the limit of that rule: bytes that don't parse still claim the message, which
    // becomes MalformedResponse although a good indication sits beside them.
    const Case cases[] = {
        {"number under satdResponse, indication beside it",
         {{"satdResponse", PVNumber::createUInt64(1)}, {"satdIndication", bytes(indicationBytes)}},
         Kind::Indication},
        {"text under satdResponse, indication beside it",
         {{"satdResponse", PVString::create("x")}, {"satdIndication", bytes(indicationBytes)}},
         Kind::Indication},
        {"number under satdResponse alone", {{"satdResponse", PVNumber::createUInt64(1)}}, Kind::Neither},
        {"text under satdIndication alone", {{"satdIndication", PVString::create("x")}}, Kind::Neither},
        {"both as bytes",
         {{"satdResponse", bytes(responseBytes)}, {"satdIndication", bytes(indicationBytes)}},
         Kind::Response},
        {"bad response bytes, indication beside it",
         {{"satdResponse", bytes(std::string("\x08\xff\xff", 3))},
          {"satdIndication", bytes(indicationBytes)}},
         Kind::MalformedResponse},
    };
    for (const Case& c : cases) {
        satd::DecodedMessage decoded = satd::decodeMessage(*PVDictionary::create(c.body));
        EXPECT_EQ(decoded.kind, c.kind) << c.name;
        if (c.kind == Kind::Indication) {
            // An assertion, because the next line dereferences the pointer.
            ASSERT_TRUE(decoded.indication) << c.name;
            EXPECT_EQ(decoded.indication->type(), ps::Indication_Type_PVTM) << c.name;
        }
        // Checks both directions at once: a response object is there for Kind::Response and for no
        // other kind, so the malformed row must not hand back a half-parsed message.
        EXPECT_EQ(decoded.response != nullptr, c.kind == Kind::Response) << c.name;
    }
}

// A connection alone, before any request, brings one STATUS and costs one connection message.
// After START, the one-epoch trace yields three PVTM indications in three seconds, with a single
// START_COMPLETED among them.
TEST_F(SatdClientTest, IndicationsArriveWithTheirOwnership) {
    auto client = makeClient(recorder);
    pvtest::drain();
    EXPECT_EQ(recorder.indicationTypes(), std::vector<int>{ps::Indication_Type_STATUS});
    EXPECT_EQ(satd.connectionMessages(), 1u);
    EXPECT_TRUE(log.contains("#satd,sendSatdConnectionMessage,"));
    pvsim::FakeSatdEpoch epoch;
    epoch.latitude = 37.5;
    satd.setTrace({epoch}, 1.0);
    client->sendRequest(request(ps::Request_Type_START));
    pvtest::drain();
    clock.advance(3);
    auto types = recorder.indicationTypes();
    EXPECT_EQ(std::count(types.begin(), types.end(), int(ps::Indication_Type_PVTM)), 3);
    EXPECT_EQ(std::count(types.begin(), types.end(), int(ps::Indication_Type_START_COMPLETED)), 1);
    // The recorder's accessors lock this same mutex, which is not recursive, so they must all be
    // called before this line; calling one below it would lock the mutex twice on one thread.
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_DOUBLE_EQ(recorder.indications.back()->fix().position().latitude(), 37.5);
}

// The STATUS a connection brings gives the GNSS daemon's uptimes in nanoseconds, as the device reads them.
TEST_F(SatdClientTest, TheStatusUptimesAreNanoseconds) {
    clock.advance(3); // the GNSS daemon has been running three seconds when the client connects
    auto client = makeClient(recorder);
    pvtest::drain();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    ASSERT_EQ(recorder.indications.size(), 1u);
    ASSERT_TRUE(recorder.indications[0]->has_status());
    const ps::Status& status = recorder.indications[0]->status();
    // Three seconds times 1,000,000,000. A value in milliseconds would read 3000 and fail, which
    // is how the unit is pinned.
    EXPECT_EQ(status.satd_uptime(), 3000000000ull);
    EXPECT_GE(status.device_uptime(), status.satd_uptime());
}

// A message handed back takes the next indication and nothing of the report it held stays in it.
TEST_F(SatdClientTest, AHandedBackMessageTakesTheNextIndicationAlone) {
    auto client = makeClient(recorder);
    // Lets the connection's STATUS pass first; otherwise that indication could be the one to take
    // the handed-back message.
    pvtest::drain();
    // Nested position and measurement parts are filled in so that anything left uncleared would
    // show in the next indication.
    auto used = std::make_unique<proto::satd::Indication>();
    used->set_type(ps::Indication_Type_PVTM);
    used->mutable_fix()->mutable_position()->set_latitude(37.5);
    used->mutable_meas()->mutable_meas_report()->add_measurements()->set_cn0_dbhz(40);
    // Only the address is kept, since ownership goes to the client on the next line. Finding it
    // again on the delivered indication proves that the object was reused and not replaced by a
    // new one.
    const proto::satd::Indication* message = used.get();
    client->recycleIndication(std::move(used));
    proto::satd::Indication next;
    next.set_type(ps::Indication_Type_START_COMPLETED);
    next.set_start_status(proto::gnss::kSuccess);
    satd.sendIndication(next.SerializeAsString());
    pvtest::drain();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    ASSERT_FALSE(recorder.indications.empty());
    const auto& got = recorder.indications.back();
    EXPECT_EQ(got.get(), message);
    EXPECT_FALSE(got->has_fix());
    EXPECT_FALSE(got->has_meas());
    // Comparing bytes catches any leftover field, including those that the two checks above don't
    // name.
    EXPECT_EQ(got->SerializeAsString(), next.SerializeAsString());
}

// Losing the daemon while START waits must run the shutdown callback once. That callback cancels
// from inside, so START ends with neither an answer nor a timeout, and the client must still work
// once the daemon is back.
TEST_F(SatdClientTest, InterruptionResendsTheConnectionMessageBeforeTheShutdownCallback) {
    // The callback has to be handed over before the client exists, so it reaches the client
    // through this pointer. It is set right after construction, well before goAway triggers the
    // callback.
    QJSatdClient* raw = nullptr;
    auto client = makeClient(recorder, [&raw] { raw->cancelPendingSatdRequests(); });
    raw = client.get();
    satd.script(ps::Request_Type_START, {FakeSatd::Answer::None});
    client->sendRequest(request(ps::Request_Type_START));
    pvtest::drain();
    satd.goAway();
    pvtest::drain();
    EXPECT_EQ(recorder.shutdownCount(), 1);
    auto lines = log.lines();
    auto interrupted = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("CONNECTION_INTERRUPTED") != std::string::npos;
    });
    ASSERT_NE(interrupted, lines.end());
    // The search starts at the interruption because the first connection logged the same text, and
    // a search from the beginning would find that line instead.
    auto resent = std::find_if(interrupted, lines.end(), [](const std::string& l) {
        return l.find("#satd,sendSatdConnectionMessage") != std::string::npos;
    });
    EXPECT_NE(resent, lines.end());
    clock.advance(10); // the cancelled wait reports nothing
    EXPECT_TRUE(recorder.taken().empty());
    // The daemon comes back: the next request reaches it (after a connection message of its own).
    ASSERT_TRUE(satd.start());
    client->sendRequest(request(ps::Request_Type_PING));
    pvtest::drain();
    clock.advance(0.001);
    ASSERT_EQ(recorder.taken().size(), 1u);
    EXPECT_EQ(recorder.taken()[0].type, ps::Request_Type_PING);
    EXPECT_EQ(recorder.taken()[0].status, Status::Success);
    EXPECT_GE(satd.connectionMessages(), 2u);
}

// A client whose connection has become invalid sets up a new one on the next send. PING then
// travels over it and succeeds, so the request that triggers the reconnect is not lost.
TEST_F(SatdClientTest, AfterInvalidASendReconnectsFirst) {
    // SetUp has already started the daemon, so it has to be taken away before the client is built.
    satd.goAway();
    pvtest::drain();
    auto client = makeClient(recorder); // nobody listens: the connection reports itself invalid
    pvtest::drain();
    EXPECT_TRUE(log.contains("#satdClient,handleConnectionInvalid"));
    ASSERT_TRUE(satd.start());
    // Counted between the restart and the send, so that the one extra message can be put down to
    // the reconnect.
    size_t before = satd.connectionMessages();
    client->sendRequest(request(ps::Request_Type_PING));
    pvtest::drain();
    EXPECT_EQ(satd.connectionMessages(), before + 1);
    ASSERT_EQ(recorder.taken().size(), 1u);
    EXPECT_EQ(recorder.taken()[0].status, Status::Success);
}

// Closed while the daemon was away: a request asked for afterwards neither reaches the daemon nor
// connects to it again, and a second close (the destructor's) changes nothing.
TEST_F(SatdClientTest, AClosedClientNeitherSendsNorConnectsAgain) {
    satd.goAway();
    pvtest::drain();
    auto client = makeClient(recorder);
    pvtest::drain();
    // The rest means something only from this state, because here a send on an open client would
    // reconnect, as the previous test shows.
    ASSERT_TRUE(log.contains("#satdClient,handleConnectionInvalid"));
    client->close();
    ASSERT_TRUE(satd.start());
    const size_t before = satd.connectionMessages();
    client->sendRequest(request(ps::Request_Type_PING));
    pvtest::drain();
    // Twenty seconds is past the 10-second limit, so a request that had been kept and timed would
    // have reported FailureTimeout by now.
    clock.advance(20);
    EXPECT_EQ(satd.connectionMessages(), before);
    EXPECT_TRUE(journalTypes(satd).empty());
    EXPECT_TRUE(recorder.taken().empty());
    client.reset();
    EXPECT_EQ(satd.connectedClients(), 0u);
}

// An unusable setting costs a log line and not the client: zero, negative and oversized values all
// give 10000. A usable one is taken in milliseconds, so 250 must expire at 0.25 s.
TEST_F(SatdClientTest, AnUnusableTimeoutFallsBackToTenSeconds) {
    // The last value is positive and fits in int64_t, so it shows that there is an upper bound too
    // and not just a check of the sign.
    for (long long bad : {0ll, -5ll, 1ll << 62}) {
        QJDaemonSettings::instance()->set("SatdResponseTimeout", (int64_t)bad);
        // Cleared on each pass so that the line found below was caused by this value and not by an
        // earlier one.
        log.clear();
        auto client = makeClient(recorder);
        EXPECT_EQ(client->responseTimeoutMs(), 10000) << bad;
        EXPECT_TRUE(log.contains("out of range,using 10000")) << bad;
    }
    QJDaemonSettings::instance()->set("SatdResponseTimeout", (int64_t)250);
    satd.script(ps::Request_Type_START, {FakeSatd::Answer::None});
    auto client = makeClient(recorder);
    EXPECT_EQ(client->responseTimeoutMs(), 250);
    client->sendRequest(request(ps::Request_Type_START));
    pvtest::drain();
    clock.advance(0.25);
    ASSERT_EQ(recorder.taken().size(), 1u);
    EXPECT_EQ(recorder.taken()[0].elapsedMs, 250);
}

// The client is destroyed with START sent and STOP still queued. START's late answer, its timeout
// and a new indication all fall after that, and none may reach the recorder; STOP must never be
// sent.
TEST_F(SatdClientTest, NothingReachesADestroyedClient) {
    satd.script(ps::Request_Type_START, {FakeSatd::Answer::Late, 1, 1});
    auto client = makeClient(recorder);
    client->sendRequest(request(ps::Request_Type_START));
    client->sendRequest(request(ps::Request_Type_STOP));
    pvtest::drain();
    size_t indications = recorder.indicationTypes().size();
    client.reset();
    satd.sendIndication(proto::satd::Indication().SerializeAsString());
    // Long enough to pass both START's answer, due at 1 s, and its 10-second timeout.
    clock.advance(20);
    EXPECT_TRUE(recorder.taken().empty());
    EXPECT_EQ(recorder.indicationTypes().size(), indications);
    EXPECT_EQ(journalTypes(satd), std::vector<int>{ps::Request_Type_START});
}

} // namespace

namespace {
// The owner's shutdown callback calls back into the client (it cancels what is pending), and the owner may
// destroy the client from its own queue meanwhile: the destructor waits for the callback, the call back in
// finds the client whole, and nothing reaches the owner once the destructor has returned.
TEST_F(SatdClientTest, ADestructionWaitsForAShutdownCallbackThatCallsBackIn) {
    std::mutex mutex;
    std::condition_variable changed;
    // All three flags are guarded by the mutex above. The callback sets entered once it is running
    // and finished once its cancel has returned; the test sets release to let it go on.
    bool entered = false, release = false, finished = false;
    QJSatdClient* raw = nullptr;
    satd.script(ps::Request_Type_START, {FakeSatd::Answer::None});
    auto client = makeClient(recorder, [&] {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        // Waiting gives up the mutex, which lets the test thread see entered and set release. The
        // predicate also covers a release that was set before the wait began.
        changed.wait(lock, [&] { return release; });
        raw->cancelPendingSatdRequests();
        finished = true;
    });
    raw = client.get();
    client->sendRequest(request(ps::Request_Type_START));
    client->sendRequest(request(ps::Request_Type_STOP));
    pvtest::drain();
    satd.goAway();
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The test waits for the callback to be inside instead of draining, since the callback
        // stays parked until it is released further down. The 30 seconds are real time, not
        // virtual, and only keep a failure from hanging.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
    }
    const size_t indications = recorder.indicationTypes().size();
    bool finishedWhenDestroyed = false;
    // The destruction needs a thread of its own: it blocks until the callback returns, and the
    // callback waits for the release given by this thread. Resetting the client here would leave
    // both waiting for ever.
    std::thread owner([&] {
        client.reset();
        std::lock_guard<std::mutex> lock(mutex);
        // Read after reset has returned, so it is true only if the destructor waited for the
        // callback to get through its cancel.
        finishedWhenDestroyed = finished;
    });
    {
        std::lock_guard<std::mutex> lock(mutex);
        // It doesn't matter whether the owner thread has reached the destructor yet; finished has
        // to be set by the time reset returns in either order.
        release = true;
        changed.notify_all();
    }
    // The result is a plain bool written by the other thread, so it may be read only after the
    // join.
    owner.join();
    EXPECT_TRUE(finishedWhenDestroyed);
    ASSERT_TRUE(satd.start());
    satd.sendIndication(proto::satd::Indication().SerializeAsString());
    // Passes any timeout that START or STOP could still have running.
    clock.advance(60);
    pvtest::drain();
    EXPECT_TRUE(recorder.taken().empty());
    EXPECT_EQ(recorder.indicationTypes().size(), indications);
    EXPECT_EQ(recorder.shutdownCount(), 1);
}
} // namespace
