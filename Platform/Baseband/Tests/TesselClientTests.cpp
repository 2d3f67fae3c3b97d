// The baseband positioning client library over its simulation: frames read back whole or refused,
// events on start and on up/down, indications to the registering client, requests journalled and
// answered by a responder or with the negative acknowledgement, the failure switches and the released
// transactions.
#include "Platform/Baseband/TesselClient.h"

#include "Platform/Baseband/BrxMsg.h"
#include "Platform/Baseband/PVBasebandPositioningSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// On the virtual clock, for the scripts' timed indications.
class TesselClientTest : public pvtest::VirtualClockTest {
protected:
    // The simulation is reached through a reference that outlives the test, so its scripts,
    // responders and switches would carry over. It is reset on both sides of a test.
    void SetUp() override { sim.reset(); }
    // Queued work is run before the reset, so that it cannot land in the cleared simulation and
    // show up in the next test.
    void TearDown() override {
        pvtest::drain();
        sim.reset();
    }
    pvsim::BasebandPositioning& sim = pvsim::basebandPositioning();
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("tessel.test");
};

// One TLV of four bytes is packed, framed under context 42 and read back. Then the same frame is
// cut short and has to be refused as a whole.
TEST(BrxMsgFrameTests, FramesReadBackWholeOrNotAtAll) {
    BrxMsg msg(0x59008000);
    const int32_t status = -3;
    msg.pack(1, &status, 4);
    const std::vector<uint8_t> frame = msg.frame(42);
    const BrxMsg back(frame.data(), uint32_t(frame.size()));
    EXPECT_EQ(back.isValid(0x59008000), 0);
    // isValid gives 0 for a match and something else otherwise, the reverse of a bool, so the
    // checks compare with 0.
    EXPECT_NE(back.isValid(0x59000000), 0);
    uint32_t context = 0;
    EXPECT_EQ(back.extractCtx(&context), 0);
    EXPECT_EQ(context, 42u);
    int32_t out = 0;
    EXPECT_EQ(back.unpack(1, &out, 4), 0);
    EXPECT_EQ(out, -3);

    // Nothing, seven bytes, and one byte short of whole. In the last case most of the TLV is
    // there, yet tlvs() must be empty: a cut frame yields no partial content.
    for (size_t cut : {size_t(0), size_t(7), frame.size() - 1}) {
        const BrxMsg broken(frame.data(), uint32_t(cut));
        EXPECT_NE(broken.isValid(0x59008000), 0) << cut;
        EXPECT_NE(broken.extractCtx(&context), 0) << cut;
        EXPECT_TRUE(broken.tlvs().empty()) << cut;
    }
    EXPECT_NE(BrxMsg(0x1).extractCtx(&context), 0); // built here, never delivered
}

// Follows one client through its life: events from start and from up/down, a registered indication
// beside an unregistered one, then three requests, one answered, one refused and one left without
// an answer.
TEST_F(TesselClientTest, EventsIndicationsAndAnswers) {
    auto client = tessel::Client::create(queue, "test.client", nullptr);
    ASSERT_TRUE(client);
    std::vector<int> events;
    // Four handlers note their own number in the order they run. e is captured by value because
    // the loop goes on changing it; events is captured by reference so that they share one list.
    for (int e = 0; e < 4; ++e)
        client->regEventHandlerInternal(tessel::Client::Event(e), [&events, e](uint32_t) {
            events.push_back(e);
            return 0;
        });
    client->start();
    pvtest::drain();
    EXPECT_EQ(events, std::vector<int>{0});
    // Down gives event 1, the raised event gives 2 and up gives 0 again, so with the 0 from start
    // the list reads 0, 1, 2, 0. Event 3 has a handler and must stay silent.
    sim.setUp(false);
    sim.raiseEvent(2);
    sim.setUp(true);
    pvtest::drain();
    EXPECT_EQ(events, (std::vector<int>{0, 1, 2, 0}));

    std::vector<uint8_t> delivered;
    // The bytes are copied inside the handler, since the check runs after the drain and should not
    // rely on the pointer by then.
    client->regIndicationInternal(0x59808000, [&](const uint8_t* data, uint32_t length) {
        delivered.assign(data, data + length);
        return 0;
    });
    client->setIndShouldWake(0x59808000, true);
    EXPECT_TRUE(sim.indicationWakes(0x59808000));
    sim.indicateBytes(0x59808000, {1, 2, 3});
    sim.indicateBytes(0x59800000, {4}); // not registered
    pvtest::drain();
    EXPECT_EQ(delivered, (std::vector<uint8_t>{1, 2, 3}));

    pvtest::TemporaryRoot root;
    const std::string journalFile = root.path("journal.txt");
    sim.setJournalFile(journalFile);
    // The answer is a bare message with another id and no TLVs. The id alone is enough for the
    // handler below to tell it from a negative acknowledgement.
    sim.setResponder(0x58808000, [](const BrxMsg&) {
        pvsim::BasebandPositioning::Answer answer;
        answer.response.emplace(0x59008000);
        return answer;
    });
    std::vector<uint32_t> answers;
    // Sends a request with tags 1 and 3, both holding the word 7. The journal is later expected to
    // show it as the bytes 7, 0, 0, 0 and as "1/4;3/4" in the file, tag before length.
    auto send = [&](uint32_t gmid) {
        BrxMsg msg(gmid);
        const uint32_t word = 7;
        msg.pack(1, &word, 4);
        msg.pack(3, &word, 4);
        tessel::SendProxy(client->shared(), msg).callback([&](const uint8_t* data, uint32_t length) {
            const BrxMsg response(data, length);
            // Sorts the reply by its id: 1 for the responder's answer, 2 for the negative
            // acknowledgement, 3 for something unexpected, which makes the comparison below fail.
            answers.push_back(response.isValid(0x59008000) == 0   ? 1
                              : response.isValid(0x04078000) == 0 ? 2
                                                                  : 3);
            // Releases the transaction. This runs once for a delivered reply, hence two released
            // contexts for three requests.
            BrxHost::ExitTrx(response, false);
            return 0;
        });
    };
    send(0x58808000);
    send(0x24818000); // nobody answers it: the negative acknowledgement
    // From here a request is still journalled but its callback does not run, so three journal
    // entries stand against two answers.
    sim.setDropAnswers(true);
    send(0x58808000);
    pvtest::drain();
    EXPECT_EQ(answers, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(sim.releasedContexts().size(), 2u);
    const auto journal = sim.journal();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].gmid, 0x58808000u);
    EXPECT_EQ(journal[0].client, "test.client");
    ASSERT_EQ(journal[0].tlvs.size(), 2u);
    EXPECT_EQ(journal[0].tlvs[1].first, 3u);
    EXPECT_EQ(journal[0].tlvs[1].second, (std::vector<uint8_t>{7, 0, 0, 0}));
    std::ifstream in(journalFile);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "gmid=0x58808000;1/4;3/4\ngmid=0x24818000;1/4;3/4\ngmid=0x58808000;1/4;3/4\n");
    sim.setJournalFile("");
}

// A position answer's journal line carries its estimate's shape and point (3GPP codes), for the
// integration tests that check the coordinates came back; a short estimate keeps only what it holds.
TEST_F(TesselClientTest, PositionAnswersJournalTheirEstimate) {
    auto client = tessel::Client::create(queue, "test.client", nullptr);
    ASSERT_TRUE(client);
    client->start();
    pvtest::TemporaryRoot root;
    const std::string journalFile = root.path("journal.txt");
    sim.setJournalFile(journalFile);
    // The first three rows place the same point where their shape keeps it: 28 for shape 9, 16 for
    // shape 3, 4 for shape 1. Shape 5 is sent without a point. The last two rows are cut short,
    // one before the point ends and one inside the shape itself.
    struct Case {
        int32_t shape;
        size_t point;  // offset of the shape's point in the estimate
        size_t length; // of the estimate sent
        const char* line;
    } const cases[] = {
        {9, 28, 208, "gmid=0x4c810000;8/208;shape=9;lat=3855394;lon=-5604107"},
        {3, 16, 208, "gmid=0x4c810000;8/208;shape=3;lat=3855394;lon=-5604107"},
        {1, 4, 208, "gmid=0x4c810000;8/208;shape=1;lat=3855394;lon=-5604107"},
        {5, 0, 208, "gmid=0x4c810000;8/208;shape=5"},
        {9, 28, 30, "gmid=0x4c810000;8/30;shape=9"},
        {9, 0, 2, "gmid=0x4c810000;8/2"},
    };
    std::string expected;
    for (const Case& c : cases) {
        std::vector<uint8_t> estimate(c.length, 0);
        // A two-byte estimate has no room for the shape, and copying four bytes would write past
        // the vector.
        if (c.length >= 4)
            std::memcpy(estimate.data(), &c.shape, 4);
        // The latitude is copied as an unsigned and the longitude as a signed integer; the journal
        // must print the longitude with its minus sign.
        const uint32_t latitude = 3855394;
        const int32_t longitude = -5604107;
        // An offset of 0 means the row has no point. In the 30-byte row the point would end at 28
        // + 8 = 36, so it is left out and the line stops after the shape.
        if (c.point && c.point + 8 <= c.length) {
            std::memcpy(estimate.data() + c.point, &latitude, 4);
            std::memcpy(estimate.data() + c.point + 4, &longitude, 4);
        }
        BrxMsg msg(0x4C810000);
        msg.pack(8, estimate.data(), uint32_t(estimate.size()));
        // No responder is set in this test; the reply is just released. The journal line under
        // test describes the request that was sent.
        tessel::SendProxy(client->shared(), msg).callback([](const uint8_t* data, uint32_t length) {
            BrxHost::ExitTrx(BrxMsg(data, length), false);
            return 0;
        });
        // Lines are gathered in sending order and compared as one text, so a missing, extra or
        // swapped line fails too.
        expected += std::string(c.line) + "\n";
    }
    pvtest::drain();
    std::ifstream in(journalFile);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), expected);
    sim.setJournalFile("");
}

// Creation fails while its switch is set and also for a null queue with the switch off. After
// that, one library log line must reach both the server's writer and the configured hook.
TEST_F(TesselClientTest, FailureSwitchesAndLogging) {
    sim.setClientCreationFails(true);
    EXPECT_FALSE(tessel::Client::create(queue, "x", nullptr));
    sim.setClientCreationFails(false);
    EXPECT_FALSE(tessel::Client::create(nullptr, "x", nullptr));

    sim.setLogServerFails(true);
    EXPECT_FALSE(LogServer::create("x"));
    sim.setLogServerFails(false);
    // Overrides write alone, so the two configuration texts checked below come from the base
    // class.
    struct Writer : LogWriter {
        std::vector<std::string> texts;
        void write(const LogMessage& message) override { texts.push_back(message.text); }
    };
    auto server = LogServer::create("x");
    auto writer = std::make_shared<Writer>();
    server->addWriter(writer);
    // The hook is a lambda without captures, which can name a local list only if it is static. A
    // static list survives the test, so it is cleared before use.
    static std::vector<std::string> hooked;
    hooked.clear();
    Brx::LogConfig(0x1FF, [](uint32_t, const char* text) { hooked.emplace_back(text); });
    EXPECT_EQ(sim.logMask(), 0x1FFu);
    sim.libraryLog("hello");
    EXPECT_EQ(writer->texts, std::vector<std::string>{"hello"});
    EXPECT_EQ(writer->getSimpleConfig(), "LogWriter");
    EXPECT_EQ(writer->getFullConfig(), "LogWriter");
    EXPECT_EQ(hooked, std::vector<std::string>{"hello"});
    // Takes the hook out again, so that later logging does not go on filling the static list.
    Brx::LogConfig(0, nullptr);
}

using TesselScriptTest = TesselClientTest;

// Covers the order in which answers are looked up, then the timing of a scripted indication, then
// its cancellation by a newer script.
TEST_F(TesselScriptTest, ScriptAnswersAndTimedIndications) {
    std::string why;
    ASSERT_TRUE(sim.loadScript(PV_BASEBAND_RESOURCES "/tessel-clock-control.json", &why)) << why;
    auto client = tessel::Client::create(queue, "script.client", nullptr);
    ASSERT_TRUE(client);
    std::vector<uint32_t> answers;
    auto send = [&](uint32_t gmid) {
        BrxMsg msg(gmid);
        tessel::SendProxy(client, msg).callback([&](const uint8_t* data, uint32_t length) {
            const BrxMsg response(data, length);
            answers.push_back(response.gmid());
            return 0;
        });
    };
    send(0x58800000);
    send(0x24818000);
    send(0x4C810000);                                // not in the script
    sim.setResponder(0x58808000, [](const BrxMsg&) { // a test's responder comes first
        pvsim::BasebandPositioning::Answer a;
        a.response.emplace(0x12340000);
        return a;
    });
    send(0x58808000);
    pvtest::drain();
    EXPECT_EQ(answers, (std::vector<uint32_t>{0x59000000, BrxMsg::kNackGmid, BrxMsg::kNackGmid, 0x12340000}));

    std::vector<uint32_t> indications;
    // Registered after the script was loaded but before the clock moves, so the timed indication
    // still finds its handler.
    client->regIndicationInternal(0x59800000, [&](const uint8_t* data, uint32_t length) {
        const BrxMsg ind(data, length);
        uint32_t refClkStatus[2] = {};
        uint8_t bytes[24] = {};
        // Bytes 4 to 7 of tag 1 form the second word, which is the one recorded. If the tag cannot
        // be read the word stays 0 and the comparison with 1 fails.
        if (ind.unpack(1, bytes, 24) == 0)
            std::memcpy(refClkStatus, bytes, 8);
        indications.push_back(refClkStatus[1]);
        return 0;
    });
    // Nothing may arrive by 0.9 s; the further 0.2 s brings the clock to 1.1 s, and the indication
    // has to come between the two.
    clock.advance(0.9);
    pvtest::drain();
    EXPECT_TRUE(indications.empty());
    clock.advance(0.2);
    pvtest::drain();
    EXPECT_EQ(indications, std::vector<uint32_t>{1});

    // A new script cancels the old one's pending indications.
    ASSERT_TRUE(sim.loadScript(PV_BASEBAND_RESOURCES "/tessel-clock-control.json", &why));
    // Loading the file again sets up a fresh indication, and the empty script must drop it. Two
    // more seconds would otherwise have made the count 2.
    ASSERT_TRUE(sim.loadScriptText("{}", &why));
    clock.advance(2);
    pvtest::drain();
    EXPECT_EQ(indications.size(), 1u);
}

// A valid script is loaded first, then a row of bad ones. After the refusals the request is sent
// and must still get the first script's answer.
TEST_F(TesselScriptTest, RefusedScriptsKeepThePreviousOne) {
    ASSERT_TRUE(sim.loadScriptText(R"({"answers": [{"request": 1, "response": 2}]})"));
    struct Case {
        const char* text;
        const char* reason;
    };
    // The number rows sit just outside their ranges: 0x1FFFFFFFF needs more than 32 bits, and
    // 4294967296 is 2^32, one above the largest 32-bit tag. The reason is looked for as part of
    // the message, so the wording around it may change.
    const Case cases[] = {
        {"[1]", "not a JSON object"},
        {R"({"answers": [{"request": "0x1FFFFFFFF", "nack": true}]})", "request GMID"},
        {R"({"answers": [{"request": -1, "nack": true}]})", "request GMID"},
        {R"({"answers": [{"request": 1}]})", "response GMID"},
        {R"({"answers": [{"request": 1, "response": 2, "tlvs": [{"tag": 4294967296, "hex": ""}]}]})", "tag"},
        {R"({"answers": [{"request": 1, "response": 2, "tlvs": [{"tag": 1, "hex": "0"}]}]})", "odd"},
        {R"({"answers": [{"request": 1, "response": 2, "tlvs": [{"tag": 1, "hex": "zz"}]}]})", "hexadecimal"},
        {R"({"indications": [{"at": -1, "gmid": 1}]})", "time"},
        {R"({"indications": [{"gmid": 1}]})", "time"},
        {R"({"answers": 3})", "not a list"},
    };
    for (const Case& c : cases) {
        // Declared afresh for each row, so that a reason left by an earlier row cannot satisfy
        // this one.
        std::string why;
        EXPECT_FALSE(sim.loadScriptText(c.text, &why)) << c.text;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.text << ": " << why;
    }
    std::string why;
    EXPECT_FALSE(sim.loadScript("/nonexistent/script.json", &why));
    EXPECT_NE(why.find("cannot open"), std::string::npos);
    // The first script still answers.
    auto client = tessel::Client::create(queue, "c", nullptr);
    // Starts at 0, which differs from the expected 2, so a reply that does not come fails the
    // check.
    uint32_t answer = 0;
    BrxMsg msg(1);
    tessel::SendProxy(client, msg).callback([&](const uint8_t* data, uint32_t length) {
        answer = BrxMsg(data, length).gmid();
        return 0;
    });
    pvtest::drain();
    EXPECT_EQ(answer, 2u);
}

} // namespace
