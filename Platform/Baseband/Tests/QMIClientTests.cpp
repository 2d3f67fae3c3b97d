// The QMI client against the simulated modem on the virtual clock: start and the started event, sends
// answered by responders and scripts, the response time-out, sends before the start, indications,
// low-power entries held by the wait group, frames the modem garbles, release; scripts named by the
// device profile and indications that follow a request; and the baseband controller library.
#include "Platform/Baseband/PVModemSim.h"
#include "Platform/Baseband/QMIClient.h"
#include "Platform/Baseband/QMIMessage.h"
#include "Platform/Baseband/TelephonyBaseband.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

namespace {

// Gives each test a freshly reset modem, a serial callback queue and a client for the PDS service
// that is connected to its handlers but not yet started. Tests set indication handlers, scripts
// and responders first and then call startClient(). In the calls made on the modem the same
// service appears as the number 6. Time moves when a test advances the virtual clock;
// pvtest::drain() runs the work that is already due.
class QMIClientTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        // The modem is one shared object for the whole process, so scripts, responders or drop
        // settings of an earlier test would otherwise act on this one.
        pvsim::modem().reset();
        queue = PVDispatchQueue::createSerial("qmi.test.callback");
        client = qmi::Client::create("test", qmi::kServicePds, queue, "location");
        // The three numbers are marks that tests compare as a sequence: 2 for started, 1 for
        // stopped, 5 for a server error. {2, 5} therefore reads as a start followed by a server
        // error.
        client.setHandler(qmi::kClientStarted, [this] { events.push_back(2); });
        client.setHandler(qmi::kClientStopped, [this] { events.push_back(1); });
        client.setHandler(qmi::kClientServerError, [this] { events.push_back(5); });
    }
    void TearDown() override {
        // Release comes before the drain. Tests register indication handlers that capture their
        // locals by reference, and those locals are gone by now, so work still queued must find a
        // released client that no longer calls them.
        client.release();
        pvtest::drain();
        pvsim::modem().reset();
    }
    // start() only asks for the connection; the client counts as started after the drain has
    // delivered the event. A failed ASSERT_TRUE here returns from this helper and not from the
    // calling test, which then runs on with its later checks.
    void startClient() {
        client.start();
        pvtest::drain();
        ASSERT_TRUE(client.isStarted());
    }
    // Sends and records the reply (nullptr until one comes).
    std::shared_ptr<QMIServiceMsgRef> send(uint16_t id, uint32_t timeoutMs = 25000,
                                           uint16_t* txid = nullptr) {
        // The callback and the caller share the reply slot and the call count, so a reply that
        // arrives after the test has dropped its pointer still writes to live memory. Many tests
        // discard the returned pointer for that reason.
        auto reply = std::make_shared<QMIServiceMsgRef>();
        auto calls = std::make_shared<int>(0);
        // The count is checked inside the callback, so a second reply to the same request fails
        // the test whenever it comes, even if the test never looks at the reply again.
        qmi::Client::send(
            {client, QMIServiceMsg::create(id), timeoutMs, txid, [reply, calls](const QMIServiceMsgRef& r) {
                 *reply = r;
                 ++*calls;
                 EXPECT_EQ(*calls, 1);
             }});
        return reply;
    }

    PVDispatchQueueRef queue;
    qmi::Client client;
    std::vector<int> events; // touched on the callback queue only, read after a drain
};

TEST_F(QMIClientTests, ARequestIsAnsweredByItsResponderOnTheCallbackQueue) {
    pvsim::modem().setResponder(6, 0x5559, [](const QMIServiceMsg& request) {
        EXPECT_EQ(request.getMessageId(), 0x5559);
        pvsim::Modem::Answer answer;
        answer.tlvs.push_back(Tlv::create(0x10, reinterpret_cast<const uint8_t*>("\x2a"), 1));
        return answer;
    });
    startClient();
    EXPECT_EQ(events, std::vector<int>{2});
    uint16_t txid = 0;
    auto reply = send(0x5559, 25000, &txid);
    // The transaction id is already set when send() returns, before the queue has been drained, so
    // a caller can rely on it without waiting for the reply.
    EXPECT_NE(txid, 0);
    pvtest::drain();
    ASSERT_NE(*reply, nullptr);
    EXPECT_FALSE((*reply)->isError());
    ASSERT_NE((*reply)->getTlv(0x10), nullptr);
    EXPECT_EQ((*reply)->getTlv(0x10)->value()[0], 0x2a);
    auto journal = pvsim::modem().journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].messageId, 0x5559);
    EXPECT_EQ(journal[0].transactionId, txid);
    // The request has no TLVs, so its frame is ten bytes: the service, the message id low byte
    // first (0x5559 becomes 59 55), the transaction id low byte first, and five zero bytes.
    EXPECT_EQ(journal[0].frame,
              (std::vector<uint8_t>{0x06, 0x59, 0x55, uint8_t(txid), uint8_t(txid >> 8), 0, 0, 0, 0, 0}));
}

TEST_F(QMIClientTests, TheJournalKeepsTheNewestRequestsOfALongRun) {
    startClient();
    // Enough requests to overrun the journal more than once. With a capacity of 4, for example, 9
    // requests are sent and numbers 5 to 8 stay: the front is 0x1001 and the back 0x1000. The ids
    // alternate so that a journal shifted by one request is noticed.
    const size_t total = 2 * pvsim::Modem::kJournalCapacity + 1;
    for (size_t i = 0; i < total; ++i)
        send(uint16_t(0x1000 + i % 2));
    pvtest::drain();
    auto journal = pvsim::modem().journal();
    ASSERT_EQ(journal.size(), pvsim::Modem::kJournalCapacity);
    EXPECT_EQ(journal.back().messageId, 0x1000 + (total - 1) % 2);
    EXPECT_EQ(journal.front().messageId, 0x1000 + (total - pvsim::Modem::kJournalCapacity) % 2);
}

TEST_F(QMIClientTests, ASendBeforeTheStartedEventIsNotSentAndNeverAnswered) {
    // With the service unavailable start() brings no started event, which keeps the client in the
    // state between start and started.
    pvsim::modem().setServiceAvailable(6, false);
    client.start();
    pvtest::drain();
    EXPECT_TRUE(events.empty());
    auto reply = send(0x0020, 100);
    // Ten seconds is far beyond the 100 ms time-out. The reply stays null, so a request that was
    // not sent does not time out either; a caller has to wait for the started event before it
    // counts on an answer.
    clock.advance(10);
    EXPECT_EQ(*reply, nullptr);
    EXPECT_TRUE(pvsim::modem().journal().empty());
}

TEST_F(QMIClientTests, AnUnansweredRequestTimesOutOnceAtItsTimeOut) {
    startClient();
    pvsim::modem().setDropAnswers(true);
    auto reply = send(0x0034, 3000);
    // The send takes milliseconds and the clock takes seconds: at 2.9 s the 3000 ms request is
    // still open, and at 3.1 s it has failed.
    clock.advance(2.9);
    EXPECT_EQ(*reply, nullptr);
    clock.advance(0.2);
    ASSERT_NE(*reply, nullptr);
    EXPECT_EQ((*reply)->transportError(), qmi::TransportError::kTimedOut);
    // Time for a second time-out callback to show itself; the call count kept in send() would
    // report it.
    clock.advance(10);
}

TEST_F(QMIClientTests, TheShippedScriptAnswersAndIndicatesOnTheClock) {
    std::string why;
    ASSERT_TRUE(pvsim::modem().loadScript(std::string(PV_BASEBAND_RESOURCES) + "/pds-engine-on.json", &why))
        << why;
    std::vector<QMIServiceMsgRef> indications;
    client.setIndHandler(0x0020, [&](const QMIServiceMsgRef& m) { indications.push_back(m); });
    // Set before the start, so the checks below also show that the wake setting reaches the modem
    // once the client is connected.
    client.setIndShouldWake(0x0001, true);
    startClient();
    // Waking is kept per service and message: neither another message of this service nor the same
    // message id on service 2 is affected.
    EXPECT_TRUE(pvsim::modem().indicationWakes(6, 0x0001));
    EXPECT_FALSE(pvsim::modem().indicationWakes(6, 0x0020));
    EXPECT_FALSE(pvsim::modem().indicationWakes(2, 0x0001));
    auto version = send(0x0036);
    pvtest::drain();
    ASSERT_NE(*version, nullptr);
    ASSERT_NE((*version)->getTlv(0x01), nullptr);
    EXPECT_EQ((*version)->getTlv(0x01)->getValueLength(), 2u);
    // The drain delivers the answer without moving the clock, so an indication scripted for a
    // later time must not have come with it.
    EXPECT_TRUE(indications.empty());
    clock.advance(1.0);
    ASSERT_EQ(indications.size(), 1u);
    EXPECT_EQ(indications[0]->kind(), qmi::FrameKind::kIndication);
}

TEST_F(QMIClientTests, AFixtureScriptGivesErrorsDropsAndTimedIndications) {
    std::string why;
    ASSERT_TRUE(pvsim::modem().loadScript(std::string(PV_BASEBAND_FIXTURES) + "/modem-errors.json", &why))
        << why;
    int reports = 0;
    client.setIndHandler(0x0001, [&](const QMIServiceMsgRef&) { ++reports; });
    startClient();
    auto failed = send(0x0021);
    auto dropped = send(0x0034, 1000);
    pvtest::drain();
    ASSERT_NE(*failed, nullptr);
    EXPECT_EQ((*failed)->getNewError(), qmi::kNoEffect);
    // A dropped answer looks like a slow one until the time-out: the reply is null at time zero
    // and becomes a time-out error after the 1000 ms given to send().
    EXPECT_EQ(*dropped, nullptr);
    clock.advance(2.0);
    EXPECT_EQ((*dropped)->transportError(), qmi::TransportError::kTimedOut);
    EXPECT_EQ(reports, 1); // the DMS indication at 0.5 s reaches only DMS clients
}

TEST_F(QMIClientTests, TriggeredIndicationsFollowEachRequestOfTheirMessageAnew) {
    std::string why;
    // The script gives ids in decimal: 42 is 0x002A, the request that triggers message 1, and 32
    // is 0x0020, which has no trigger. Counted from the load, message 0x0020 is due at 0.5 s,
    // while message 1 is due one second after a 0x002A request.
    ASSERT_TRUE(pvsim::modem().loadScriptText(
        R"({"indications": [{"at": 1.0, "after": 42, "service": 6, "message": 1},
                            {"at": 0.5, "service": 6, "message": 32}]})",
        &why))
        << why;
    int reports = 0, states = 0;
    client.setIndHandler(0x0001, [&](const QMIServiceMsgRef&) { ++reports; });
    client.setIndHandler(0x0020, [&](const QMIServiceMsgRef&) { ++states; });
    startClient();
    send(0x0029); // another message starts nothing
    clock.advance(0.6);
    EXPECT_EQ(states, 1) << "untriggered indications keep the load as their time base";
    // Sent at 0.6 s, so its report would be due at 1.6 s. The next request at 1.2 s moves that to
    // 2.2 s: there is still no report at 1.8 s and there is one at 2.3 s.
    send(0x002A);
    clock.advance(0.6);
    send(0x002A); // the second request restarts the report: the first one's is dropped
    clock.advance(0.6);
    EXPECT_EQ(reports, 0);
    clock.advance(0.5);
    EXPECT_EQ(reports, 1);
    // A triggered indication plays once per request; five more seconds bring no repeat.
    clock.advance(5);
    EXPECT_EQ(reports, 1);
    send(0x002A);
    pvsim::modem().reset(); // nothing of a reset modem's script is played
    clock.advance(2);
    EXPECT_EQ(reports, 1);
}

TEST_F(QMIClientTests, TheShippedFixScriptReportsFiveFixesASecondApartAfterATrackingRequest) {
    std::string why;
    ASSERT_TRUE(pvsim::modem().loadScript(std::string(PV_BASEBAND_RESOURCES) + "/pds-fixes.json", &why))
        << why;
    std::vector<double> latitudes;
    std::vector<float> speeds;
    std::vector<uint64_t> utcMs;
    client.setIndHandler(0x0001, [&](const QMIServiceMsgRef& m) {
        auto fix = m->getTlv(0x13);
        ASSERT_NE(fix, nullptr);
        // The length is checked before the copies below, which read at fixed offsets up to byte 55
        // of the value. A failed ASSERT leaves the handler for this indication and not the test,
        // so the counts of collected fixes catch it later.
        ASSERT_EQ(fix->getValueLength(), 105u);
        ASSERT_NE(m->getTlv(0x12), nullptr);
        double latitude = 0;
        // The fields lie at unaligned offsets, 15 for the time, 27 for the latitude and 51 for the
        // speed, so they are copied out with memcpy and not read through a cast pointer.
        std::memcpy(&latitude, fix->value().data() + 27, sizeof latitude);
        latitudes.push_back(latitude);
        float speed = 0;
        std::memcpy(&speed, fix->value().data() + 51, sizeof speed);
        speeds.push_back(speed);
        uint64_t utc = 0;
        std::memcpy(&utc, fix->value().data() + 15, sizeof utc);
        utcMs.push_back(utc);
    });
    startClient();
    auto state = send(0x0020);
    pvtest::drain();
    ASSERT_NE(*state, nullptr);
    ASSERT_NE((*state)->getTlv(0x01), nullptr);
    EXPECT_EQ((*state)->getTlv(0x01)->value(), (std::vector<uint8_t>{1, 0})) << "enabled, not tracking";
    // Longer than the whole run of five fixes, to show that the reports count from the tracking
    // request and not from the load of the script.
    clock.advance(10);
    EXPECT_TRUE(latitudes.empty()) << "no report before a session";
    send(0x002A);
    clock.advance(1.0);
    EXPECT_EQ(latitudes.size(), 1u);
    clock.advance(4.0);
    ASSERT_EQ(latitudes.size(), 5u);
    // A walk north a fix a second, each step as long as the speed the fix reports.
    constexpr double kMetresPerDegreeOfLatitude = 111195.0;
    // As the fixes are a second apart, the metres between two of them equal the speed in metres
    // per second. A step of 0.0001 degree is 11.12 m, so the later fix has to report between about
    // 11.07 and 11.17.
    for (size_t i = 1; i < latitudes.size(); ++i)
        EXPECT_NEAR((latitudes[i] - latitudes[i - 1]) * kMetresPerDegreeOfLatitude, speeds[i], 0.05) << "fix " << i;
    // Each fix carries the UTC time it was made, as a tracking engine's does (the daemon's odometry reckons
    // the time between fixes from it).
    EXPECT_GT(utcMs[0], 0u);
    // The times are unsigned, so a fix older than the one before it gives a huge difference and
    // fails here too.
    for (size_t i = 1; i < utcMs.size(); ++i)
        EXPECT_EQ(utcMs[i] - utcMs[i - 1], 1000u) << "fix " << i;
}

TEST_F(QMIClientTests, TheDeviceProfileNamesTheScriptAsAResourceOrAPath) {
    pvtest::TemporaryRoot root;
    auto profileNaming = [](const char* name) {
        return PVDictionary::create(
            {{"Baseband", PVDictionary::create({{"ModemScript", PVString::create(name)}})}});
    };
    const std::string fixture = std::string(PV_BASEBAND_FIXTURES) + "/modem-errors.json";
    const std::string broken = root.path() + "/broken.json";
    root.writeFile("broken.json", "{\"answers\": 3}");
    // A script may be named relative to the resources or by a full path, but a relative name that
    // climbs out with ".." is refused before a file is looked for. A profile that names no script
    // counts as loaded. The item file named by "NvItems" goes through the same call and reports
    // its own reason.
    struct Case {
        PVDictionaryRef profile;
        bool loads;
        const char* reason; // a part of the reason when refused
    } cases[] = {
        {PVDictionary::create({}), true, ""},
        {profileNaming(""), true, ""},
        {profileNaming("Baseband/pds-engine-on.json"), true, ""},
        {profileNaming(fixture.c_str()), true, ""},
        {profileNaming("../Baseband/pds-engine-on.json"), false, "is not a resource name"},
        {profileNaming("Baseband/missing.json"), false, "cannot open"},
        {profileNaming(broken.c_str()), false, "\"answers\" is not a list"},
        {PVDictionary::create(
             {{"Baseband",
               PVDictionary::create({{"NvItems", PVString::create("Baseband/dms-nv-calibrated.json")}})}}),
         true, ""},
        {PVDictionary::create(
             {{"Baseband", PVDictionary::create({{"NvItems", PVString::create(broken.c_str())}})}}),
         false, "not a JSON object with an \"items\" list"},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty modem, so what an earlier profile loaded cannot affect
        // its result.
        pvsim::modem().reset();
        pvtest::writeDeviceProfile(root, c.profile);
        std::string why;
        EXPECT_EQ(pvsim::modem().loadProfileScript(&why), c.loads) << why;
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
    // The fixture's answers are what the modem gives.
    pvsim::modem().reset();
    // The loop left the profile of its last, refused case on disk, so the wanted one is written
    // again before the load.
    pvtest::writeDeviceProfile(root, profileNaming(fixture.c_str()));
    ASSERT_TRUE(pvsim::modem().loadProfileScript());
    startClient();
    auto failed = send(0x0021);
    pvtest::drain();
    ASSERT_NE(*failed, nullptr);
    EXPECT_EQ((*failed)->getNewError(), qmi::kNoEffect);
    PVDevice::reload();
}

TEST_F(QMIClientTests, TheDeviceProfilesJournalFileHoldsALinePerRequestUntilReset) {
    pvtest::TemporaryRoot root;
    pvtest::writeDeviceProfile(
        root, PVDictionary::create({{"Baseband", PVDictionary::create({{"Journal", PVBoolean::create(true)}})}}));
    ASSERT_TRUE(pvsim::modem().loadProfileScript());
    startClient();
    auto request = QMIServiceMsg::create(0x0081);
    // One TLV with bytes and one without cover both forms in the file: the type and its bytes in
    // hex around "=", and the bare "02=" for an empty value. TLVs are listed in the order they
    // were added.
    request->addTlv(Tlv::create(0x10, reinterpret_cast<const uint8_t*>("\x01\x07\x00\x00\x80\x3f"), 6));
    request->addTlv(Tlv::create(0x02, nullptr, 0));
    qmi::Client::send({client, request, 25000, nullptr, [](const QMIServiceMsgRef&) {}});
    send(0x0020);
    pvtest::drain();
    const std::string file = root.path("var/run/vantaged-sim/modem-requests.txt");
    // Opens the file anew at each call, so the second read sees what is on disk after the reset
    // and not an earlier state.
    auto read = [&] {
        std::ifstream in(file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    };
    EXPECT_EQ(read(), (std::vector<std::string>{"6 0x0081 10=01070000803f 02=", "6 0x0020"}));
    // A reset modem writes nothing more (tests start from a modem without a file).
    pvsim::modem().reset();
    send(0x0021);
    pvtest::drain();
    EXPECT_EQ(read().size(), 2u);
    PVDevice::reload();
}

TEST_F(QMIClientTests, BrokenScriptsAreRefusedWhole) {
    // The numbers sit just past their limits: 256 does not fit the one-byte service and 65536 does
    // not fit the two-byte message id. A trigger given as the string "42" is refused and not
    // converted. Reasons are compared in full, so a reworded message in the loader needs the same
    // change here.
    const std::pair<const char*, const char*> cases[] = {
        {"[1]", "not a JSON object"},
        {R"({"answers": 3})", "\"answers\" is not a list"},
        {R"({"answers": [{"service": 256, "message": 1}]})",
         "an answer without a service and message in range"},
        {R"({"answers": [{"service": 6, "message": 65536}]})",
         "an answer without a service and message in range"},
        {R"({"answers": [{"service": 6, "message": 1, "tlvs": [{"type": 1, "hex": "abc"}]}]})",
         "TLV bytes of odd or excessive length"},
        {R"({"answers": [{"service": 6, "message": 1, "tlvs": [{"type": 1, "hex": "zz"}]}]})",
         "TLV bytes that are not hexadecimal"},
        {R"({"indications": [{"at": -1, "service": 6, "message": 1}]})",
         "an indication without a time, service and message in range"},
        {R"({"indications": [{"at": 1, "after": 65536, "service": 6, "message": 1}]})",
         "an indication without a time, service and message in range"},
        {R"({"indications": [{"at": 1, "after": "42", "service": 6, "message": 1}]})",
         "an indication without a time, service and message in range"},
    };
    for (auto& [text, reason] : cases) {
        std::string why;
        EXPECT_FALSE(pvsim::modem().loadScriptText(text, &why)) << text;
        EXPECT_EQ(why, reason) << text;
    }
}

// A DMS item read answers a held item's bytes in TLV 0x10; an item not held is answered as any request.
TEST_F(QMIClientTests, TheModemAnswersAnNvReadWithTheItemItHolds) {
    std::string why;
    ASSERT_TRUE(pvsim::modem().loadNvItemsText(
        R"({"items": [{"item": 1923, "u32": [5]}, {"item": 69672, "s16": [-23, 2]},
                      {"item": 67300, "hex": "01ff"}, {"item": 7142, "u8": [100]}, {"item": 1, "s8": [-1]},
                      {"item": 2, "u16": [65535]}, {"item": 3, "s32": [-2]}]})",
        &why))
        << why;
    // A second client, for service 2, next to the fixture's own. TearDown() does not know it, so
    // the test has to release it and drain by itself.
    auto dms = qmi::Client::create("dms", qmi::kServiceDms, queue, "location");
    dms.start();
    pvtest::drain();
    // Asks for an item by its four-byte number in TLV 0x01. An empty result means a reply without
    // TLV 0x10; a reply that never came gives the same empty result but is reported by the check
    // inside.
    auto read = [&](uint16_t message, uint32_t nv) {
        auto request = QMIServiceMsg::create(message);
        auto item = Tlv::create(0x01, 4);
        item->putDWord(nv);
        request->addTlv(item);
        auto reply = std::make_shared<QMIServiceMsgRef>();
        qmi::Client::send({dms, request, 25000, nullptr, [reply](const QMIServiceMsgRef& r) { *reply = r; }});
        pvtest::drain();
        EXPECT_NE(*reply, nullptr) << nv;
        auto data = *reply ? (*reply)->getTlv(0x10) : nullptr;
        return data ? data->value() : std::vector<uint8_t>{};
    };
    using Bytes = std::vector<uint8_t>;
    EXPECT_EQ(read(0x5557, 1923), (Bytes{5, 0, 0, 0}));
    EXPECT_EQ(read(0x5558, 69672), (Bytes{0xe9, 0xff, 2, 0}));
    EXPECT_EQ(read(0x5558, 67300), (Bytes{1, 0xff}));
    EXPECT_EQ(read(0x5557, 1), (Bytes{0xff}));
    EXPECT_EQ(read(0x5557, 2), (Bytes{0xff, 0xff}));
    EXPECT_EQ(read(0x5557, 3), (Bytes{0xfe, 0xff, 0xff, 0xff}));
    EXPECT_EQ(read(0x5557, 1924), Bytes{}) << "an item not held";
    // A responder answers before the items.
    pvsim::modem().setResponder(2, 0x5557, [](const QMIServiceMsg&) { return pvsim::Modem::Answer{}; });
    EXPECT_EQ(read(0x5557, 7142), Bytes{});
    dms.release();
    pvtest::drain();
}

TEST_F(QMIClientTests, BrokenNvItemFilesAreRefusedWhole) {
    // A good item loaded first, to be read back after all the refusals below.
    ASSERT_TRUE(pvsim::modem().loadNvItemsText(R"({"items": [{"item": 7, "u8": [1]}]})"));
    // The limits are tested one step outside: 4294967296 for the item number, 256 for "u8", -32769
    // for "s16". In the last case the first entry is good by itself, but the repeated number
    // refuses the whole text.
    const std::pair<const char*, const char*> cases[] = {
        {"[1]", "not a JSON object with an \"items\" list"},
        {R"({"items": [{"item": -1, "u8": [1]}]})", "an item without an item number of 0 to 4294967295"},
        {R"({"items": [{"item": 4294967296, "u8": [1]}]})",
         "an item without an item number of 0 to 4294967295"},
        {R"({"items": [{"item": 1}]})",
         "an item without exactly one of \"hex\", \"u8\", \"s8\", \"u16\", \"s16\", \"u32\", \"s32\""},
        {R"({"items": [{"item": 1, "u8": [1], "hex": "01"}]})",
         "an item without exactly one of \"hex\", \"u8\", \"s8\", \"u16\", \"s16\", \"u32\", \"s32\""},
        {R"({"items": [{"item": 1, "u8": [256]}]})", "an item's \"u8\" number out of its range"},
        {R"({"items": [{"item": 1, "s16": [-32769]}]})", "an item's \"s16\" number out of its range"},
        {R"({"items": [{"item": 1, "u32": [1.5]}]})", "an item's \"u32\" number out of its range"},
        {R"({"items": [{"item": 1, "s32": 1}]})", "an item's \"s32\" that is not a list within a TLV"},
        {R"({"items": [{"item": 1, "hex": "abc"}]})",
         "an item's bytes that are not hexadecimal of even length within a TLV"},
        {R"({"items": [{"item": 1, "u8": [1]}, {"item": 1, "u8": [2]}]})", "item 1 given twice"},
    };
    for (auto& [text, reason] : cases) {
        std::string why;
        EXPECT_FALSE(pvsim::modem().loadNvItemsText(text, &why)) << text;
        EXPECT_EQ(why, reason) << text;
    }
    // The items loaded before stay.
    auto dms = qmi::Client::create("dms", qmi::kServiceDms, queue, "location");
    dms.start();
    pvtest::drain();
    auto request = QMIServiceMsg::create(0x5557);
    auto item = Tlv::create(0x01, 4);
    // Item 7 still answers with its byte 1, so a refused load leaves the items held before it in
    // place and does not clear them first.
    item->putDWord(7);
    request->addTlv(item);
    auto reply = std::make_shared<QMIServiceMsgRef>();
    qmi::Client::send({dms, request, 25000, nullptr, [reply](const QMIServiceMsgRef& r) { *reply = r; }});
    pvtest::drain();
    ASSERT_NE(*reply, nullptr);
    ASSERT_NE((*reply)->getTlv(0x10), nullptr);
    EXPECT_EQ((*reply)->getTlv(0x10)->value(), std::vector<uint8_t>{1});
    dms.release();
    pvtest::drain();
}

// The shipped items file with random bytes changed: taken or refused with a reason, never a crash.
TEST_F(QMIClientTests, RandomNvItemFilesAreTakenOrRefusedWithAReason) {
    std::ifstream in(std::string(PV_BASEBAND_RESOURCES) + "/dms-nv-calibrated.json");
    const std::string shipped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(shipped.empty());
    // A fixed seed makes every run try the same 500 texts, so a failure can be repeated.
    uint32_t seed = 170;
    // Steps the generator and returns the state without its low eight bits, which repeat after
    // short periods in a generator that wraps at a power of two.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    const char alphabet[] = "{}[]\":,-0123456789abcdefhiostux. ";
    for (int round = 0; round < 500; ++round) {
        // Cuts the text at a random length from nothing to the whole file, so that unfinished JSON
        // is tried as well as altered JSON.
        std::string text = shipped.substr(0, next() % (shipped.size() + 1));
        // One to four characters are replaced. The test for an empty text is needed because the
        // index is taken modulo its size, and the "- 1" keeps the alphabet's terminating zero out
        // of the choice.
        for (int edits = 1 + next() % 4; edits > 0 && !text.empty(); --edits)
            text[next() % text.size()] = alphabet[next() % (sizeof alphabet - 1)];
        std::string why;
        if (!pvsim::modem().loadNvItemsText(text, &why)) {
            EXPECT_FALSE(why.empty()) << text;
        }
    }
}

TEST_F(QMIClientTests, LowPowerWaitsForTheGroupThatTheHandlerHolds) {
    qmi::LowPowerGroup held;
    // The handler takes its own hold with enter() and keeps the group beyond its return. The
    // modem's entry then stays unreleased until the matching leave(), however long the handler has
    // been finished.
    client.setHandler(qmi::kClientLowPower, [&](const qmi::LowPowerGroup& group) {
        held = group;
        group->enter();
    });
    startClient();
    pvsim::modem().enterLowPower(6);
    pvtest::drain();
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(pvsim::modem().lowPowerEntries().size(), 1u);
    EXPECT_FALSE(pvsim::modem().lowPowerEntries()[0].released);
    held->leave();
    pvtest::drain();
    EXPECT_TRUE(pvsim::modem().lowPowerEntries()[0].released);

    // Without a low-power handler the library's own hold is all there is.
    client.setHandler(qmi::kClientLowPower, qmi::Client::LowPowerHandler());
    pvsim::modem().enterLowPower(6);
    pvtest::drain();
    EXPECT_TRUE(pvsim::modem().lowPowerEntries()[1].released);
}

TEST_F(QMIClientTests, GarbledFramesAreDroppedWithALogLineAndStoppedClientsFailTheirPending) {
    pvtest::LogCapture log;
    startClient();
    // Keeps the request pending, so that the garbled frame and the server error below both meet an
    // open transaction.
    pvsim::modem().setDropAnswers(true);
    auto reply = send(0x0020);
    // The four length bytes say 9, but a single byte follows them. The frame is dropped as a
    // whole, and the pending request stays open.
    pvsim::modem().sendRawFrame(6, {0x06, 0x20, 0x00, 0x01, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00, 0x02});
    pvtest::drain();
    EXPECT_TRUE(log.contains("refused: frame length disagrees with its bytes"));
    EXPECT_EQ(*reply, nullptr);
    pvsim::modem().raiseEvent(6, qmi::kClientServerError);
    pvtest::drain();
    ASSERT_NE(*reply, nullptr);
    // A server error ends the open requests at once with the client-stopped error, long before
    // their 25 s time-out. The event list gains a 5 and no 1: this is not reported as a stop.
    EXPECT_EQ((*reply)->transportError(), qmi::TransportError::kClientStopped);
    EXPECT_EQ(events, (std::vector<int>{2, 5}));
    EXPECT_FALSE(client.isStarted());
}

TEST_F(QMIClientTests, NothingOfAReleasedClientRuns) {
    int indications = 0;
    client.setIndHandler(0x0001, [&](const QMIServiceMsgRef&) { ++indications; });
    startClient();
    pvsim::modem().setDropAnswers(true);
    auto reply = send(0x0020, 1000);
    // Released with a request still open. Neither its answer nor its time-out, due at 1 s, reaches
    // the callback. TearDown() releases the client again, so a second release must be harmless.
    client.release();
    pvsim::modem().indicate(6, 0x0001, {});
    pvsim::modem().raiseEvent(6, qmi::kClientStopped);
    clock.advance(5);
    EXPECT_EQ(*reply, nullptr);
    EXPECT_EQ(indications, 0);
    EXPECT_EQ(events, std::vector<int>{2});
    EXPECT_EQ(pvsim::modem().connectedClients(6), 0u);
}

// A start while connected adds no second connection: the service answers with the started event again
// (the owner registers anew), before and after a server error, and each indication arrives once.
TEST_F(QMIClientTests, AClientStartedAgainKeepsOneConnection) {
    int indications = 0;
    client.setIndHandler(0x0001, [&](const QMIServiceMsgRef&) { ++indications; });
    startClient();
    client.start();
    pvtest::drain();
    EXPECT_EQ(pvsim::modem().connectedClients(6), 1u);
    pvsim::modem().indicate(6, 0x0001, {});
    pvtest::drain();
    EXPECT_EQ(indications, 1);
    EXPECT_EQ(events, (std::vector<int>{2, 2}));

    pvsim::modem().raiseEvent(6, qmi::kClientServerError);
    pvtest::drain();
    // A server error clears the started state, so the owner has to call start() again and wait for
    // the event before it sends.
    EXPECT_FALSE(client.isStarted());
    client.start();
    pvtest::drain();
    EXPECT_TRUE(client.isStarted());
    EXPECT_EQ(pvsim::modem().connectedClients(6), 1u);
    pvsim::modem().indicate(6, 0x0001, {});
    pvtest::drain();
    EXPECT_EQ(indications, 2);
    // Two starts, the server error and the start after it. With a second connection the two
    // indications would have been counted more than twice.
    EXPECT_EQ(events, (std::vector<int>{2, 2, 5, 2}));
}

// A plain test without the fixture: it runs without the virtual clock and has to clean up the
// modem, the telephony state and the profile by itself at its end.
TEST(TelephonyBasebandTests, TheControllerFollowsTheProfileThePulseAndTheResetState) {
    pvtest::TemporaryRoot root;
    pvtest::writeDeviceProfile(root, PVDictionary::create({}));
    // A profile that names no baseband gives a null controller, and the time sync takes that null
    // and answers false, so callers get a failure and not a crash.
    EXPECT_EQ(TelephonyBasebandCreateController(), nullptr);
    uint64_t ticks[2] = {0, 0};
    EXPECT_FALSE(TelephonyBasebandAPTimeSync(nullptr, ticks));

    pvtest::writeDeviceProfile(root, pvtest::registryProfile("baseband", "VeltrixBaseband"));
    auto controller = TelephonyBasebandCreateController();
    ASSERT_NE(controller, nullptr);
    pvsim::modem().reset();
    ASSERT_TRUE(TelephonyBasebandAPTimeSync(controller, ticks));
    EXPECT_LE(ticks[0], ticks[1]);
    ASSERT_EQ(pvsim::modem().timeSyncPulses().size(), 1u);
    // The pulse the modem saw is not earlier than the first tick, so the first tick is taken
    // before the pulse is sent.
    EXPECT_GE(pvsim::modem().timeSyncPulses()[0], ticks[0]);
    pvsim::modem().setTimeSyncFails(true);
    EXPECT_FALSE(TelephonyBasebandAPTimeSync(controller, ticks));

    pvsim::Telephony::reset();
    // Starts as the opposite of the expected answer, so the false below shows that the call wrote
    // the result. The second query works the same way, from false to true.
    bool inReset = true;
    ASSERT_TRUE(TelephonyBasebandGetReset(controller, &inReset));
    EXPECT_FALSE(inReset);
    pvsim::Telephony::setBasebandInReset(true);
    ASSERT_TRUE(TelephonyBasebandGetReset(controller, &inReset));
    EXPECT_TRUE(inReset);
    // A failing query is told by the return value; the state passed by pointer is not to be relied
    // on then.
    pvsim::Telephony::setBasebandResetQueryFails(true);
    EXPECT_FALSE(TelephonyBasebandGetReset(controller, &inReset));
    pvsim::Telephony::reset();
    pvsim::modem().reset();
    PVDevice::reload();
}

} // namespace
