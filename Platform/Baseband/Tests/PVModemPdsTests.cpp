// The simulated modem's position-service reports and switches: the layouts of the built TLVs, the
// reports a script names by kind (and the scripts refused for them), the error-answer switches and the
// connection going down and coming back.
#include "Platform/Baseband/PVModemPds.h"
#include "Platform/Baseband/PVModemSim.h"
#include "Platform/Baseband/QMIClient.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

namespace {

// Copies with memcpy because the layouts are packed: a double at offset 27 is not aligned. Nothing
// checks the range, so offset plus sizeof(T) must lie inside the vector.
template <class T> T at(const std::vector<uint8_t>& bytes, size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

TEST(PVModemPdsTests, ThePositionTlvHoldsEachGivenFieldAtItsOffsetWithItsMaskBit) {
    pvsim::pds::Position p;
    p.latitude = 47.5;
    p.longitude = 8.25;
    p.altitudeWgs84 = 410.0f;
    p.horizontalUncertainty = 12.0f;
    p.horizontalSpeed = 1.5f;
    p.horizontalSpeedUncertainty = 0.5f;
    p.confidence = 95;
    p.utcMs = 1767000000123ull;
    p.leapSeconds = 18;
    p.mode = 2;
    const auto v = pvsim::pds::positionValue(p);
    ASSERT_EQ(v.size(), 105u);
    // Latitude and longitude each have their bit: a controller takes a position only with both (0x30).
    EXPECT_EQ(at<uint32_t>(v, 0), (1u << 4) | (1u << 5) | (1u << 6) | (1u << 8) | (1u << 11) | (1u << 18));
    EXPECT_EQ(v[14], 18);
    // The 8-byte time starts at offset 15, right after the single byte at 14, which shows that
    // there is no padding.
    EXPECT_EQ(at<uint64_t>(v, 15), 1767000000123ull);
    EXPECT_EQ(at<double>(v, 27), 47.5);
    EXPECT_EQ(at<double>(v, 35), 8.25);
    EXPECT_EQ(at<float>(v, 43), 410.0f);
    EXPECT_EQ(at<float>(v, 51), 1.5f);
    EXPECT_EQ(at<float>(v, 63), 12.0f);
    EXPECT_EQ(at<float>(v, 83), 0.5f);
    EXPECT_EQ(v[91], 95);
    EXPECT_EQ(v[104], 2);
    // The report is two fields in a fixed order: a one-byte 0x12 with the given 3, then 0x13 with
    // the position.
    const auto report = pvsim::pds::eventReport(p, 3);
    ASSERT_EQ(report.size(), 2u);
    EXPECT_EQ(report[0]->getType(), 0x12);
    EXPECT_EQ(report[0]->value(), std::vector<uint8_t>{3});
    EXPECT_EQ(report[1]->getType(), 0x13);
}

TEST(PVModemPdsTests, TheOtherReportsHaveTheEnginesLayouts) {
    struct Case {
        const char* name;
        std::vector<TlvRef> tlvs;
        std::vector<std::pair<uint8_t, size_t>> typesAndSizes;
    };
    // The optional parts are given default values just so that their fields are built. The three
    // one-byte fields 0x01 to 0x03 appear in the expected list although nothing is set for them.
    pvsim::pds::MeasurementReport m;
    m.extendedTime = pvsim::pds::MeasurementReport::ExtendedTime{};
    m.systemTime = pvsim::pds::MeasurementReport::SystemTime{};
    m.clockFrequency = pvsim::pds::MeasurementReport::ClockFrequency{};
    m.clockEpoch = 7;
    m.glonassGroupDelay = pvsim::pds::MeasurementReport::GroupDelay{};
    m.measurements = std::vector<pvsim::pds::Measurement>(2);
    m.glonassFrequencies = std::vector<int8_t>{-7, 6};
    // Sizes that vary follow from counts: two measurements make 1 + 2 * 73 = 147 bytes, and two
    // frequencies make 1 + 2 = 3. The size 70000 is above 65535, so it is built in the wider form,
    // 5 bytes instead of 3.
    const Case cases[] = {
        {"xtra16", pvsim::pds::xtraRequest(65534), {{0x14, 3}}},
        {"xtra32", pvsim::pds::xtraRequest(70000, true), {{0x26, 5}}},
        {"serviceState", pvsim::pds::serviceState(true, 2, 1), {{0x01, 2}, {0x10, 8}}},
        {"timeTransfer", pvsim::pds::timeTransfer(true, pvsim::pds::GpsTime{}, pvsim::pds::Clock{}),
         {{0x01, 1}, {0x10, 17}, {0x11, 12}}},
        {"pulse", pvsim::pds::timeTransferPulse(1, {}, pvsim::pds::Clock{}), {{0x01, 1}, {0x02, 17}, {0x10, 12}}},
        {"spoofingWithout", pvsim::pds::spoofReport(std::nullopt), {}},
        {"monitor", pvsim::pds::engineMonitor(3), {{0x10, 8}}},
        {"measurement", pvsim::pds::measurementReport(m),
         {{0x01, 1}, {0x02, 1}, {0x03, 1}, {0x10, 14}, {0x11, 14}, {0x13, 12}, {0x14, 1 + 2 * 73}, {0x15, 4},
          {0x16, 16}, {0x17, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An assert, not an expect: the loop below indexes both lists by the same i.
        ASSERT_EQ(c.tlvs.size(), c.typesAndSizes.size());
        for (size_t i = 0; i < c.tlvs.size(); ++i) {
            EXPECT_EQ(c.tlvs[i]->getType(), c.typesAndSizes[i].first);
            EXPECT_EQ(c.tlvs[i]->value().size(), c.typesAndSizes[i].second);
        }
    }
}

// Runs a real client against the simulated modem on a virtual clock, so script times pass only
// when a test advances the clock. Events and indications gather in two vectors in order of
// arrival; drain lets queued handlers finish before a test reads them.
class PVModemPdsScriptTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        // The modem is shared by the whole process, so it is reset before and after each test to
        // keep scripts and switches from leaking into the next.
        pvsim::modem().reset();
        queue = PVDispatchQueue::createSerial("modem.pds.test");
        client = qmi::Client::create("test", qmi::kServicePds, queue, "location");
        // The vector holds 2 for a start and 1 for a stop; the connection test compares these
        // numbers.
        client.setHandler(qmi::kClientStarted, [this] { events.push_back(2); });
        client.setHandler(qmi::kClientStopped, [this] { events.push_back(1); });
        // Only these message IDs are collected. A test that expects another indication has to add
        // its ID here, or the vector stays empty.
        for (uint16_t id : {0x0001, 0x0020, 0x0085, 0x0086, 0x0091, 0x009F, 0x00A1})
            client.setIndHandler(id, [this](const QMIServiceMsgRef& m) { indications.push_back(m); });
        // Started after the handlers are set, so the started event is caught; each test begins
        // with events holding a single 2.
        client.start();
        pvtest::drain();
    }
    void TearDown() override {
        // The handlers capture this, so the client is released and the queue drained while the
        // fixture's members still exist.
        client.release();
        pvtest::drain();
        pvsim::modem().reset();
    }
    // Sends an empty request and returns the error code of its answer, or 0xFFFF if none came. It
    // moves the virtual clock on by 2 seconds, which counts towards the times of a loaded script.
    qmi::Error answerTo(uint16_t id) {
        // Shared with the callback, so a late reply has somewhere to go even after this function
        // has returned.
        auto reply = std::make_shared<QMIServiceMsgRef>();
        qmi::Client::send({client, QMIServiceMsg::create(id), 1000, nullptr,
                           [reply](const QMIServiceMsgRef& r) { *reply = r; }});
        pvtest::drain();
        clock.advance(2);
        return *reply ? (*reply)->getNewError() : qmi::Error(0xFFFF);
    }
    PVDispatchQueueRef queue;
    qmi::Client client;
    std::vector<int> events;
    std::vector<QMIServiceMsgRef> indications;
};

TEST_F(PVModemPdsScriptTests, AScriptNamesReportsByKind) {
    std::string why;
    ASSERT_TRUE(pvsim::modem().loadScriptText(R"({"indications": [
        {"at": 1, "position": {"latitude": 47.3769, "longitude": 8.5417, "horizontalUncertainty": 10,
                               "confidence": 95, "source": 1}},
        {"at": 2, "xtraRequest": {"maxSize": 65534}},
        {"at": 3, "serviceState": {"enabled": true, "trackingState": 2}},
        {"at": 4, "timeTransferPulse": {"week": 2400, "msOfWeek": 1000, "leapSeconds": 18, "tick": 5}},
        {"at": 5, "measurement": {"sequence": 1, "messages": 1, "system": 1, "fineClockMs": 10,
                                  "satellites": [{"sv": 5, "cn0Tenths": 400}]}},
        {"at": 6, "spoofing": {}}]})",
                                              &why))
        << why;
    // One second past the last indication, so all six are due.
    clock.advance(7);
    pvtest::drain();
    ASSERT_EQ(indications.size(), 6u);
    // The first two share message 0x0001: a position and an XTRA request differ only in the fields
    // they carry.
    const uint16_t ids[] = {0x0001, 0x0001, 0x0020, 0x0086, 0x0091, 0x009F};
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(indications[i]->getMessageId(), ids[i]);
    ASSERT_NE(indications[0]->getTlv(0x13), nullptr);
    EXPECT_EQ(at<double>(indications[0]->getTlv(0x13)->value(), 27), 47.3769);
    EXPECT_EQ(indications[0]->getTlv(0x1C)->value(), (std::vector<uint8_t>{1, 0, 0, 0}));
    // Without "utcMs" the fix carries the time it was played at (1 s after the load).
    const double playedMs = (PVAbsoluteTimeGetCurrent() - 6 + kPVAbsoluteTimeIntervalSince1970) * 1000;
    EXPECT_NEAR(double(at<uint64_t>(indications[0]->getTlv(0x13)->value(), 15)), playedMs, 1.0);
    EXPECT_EQ(at<uint16_t>(indications[1]->getTlv(0x14)->value(), 0), 65534);
    EXPECT_EQ(indications[3]->getTlv(0x10)->value().size(), 12u);
    // One satellite: a count byte and one 73-byte entry.
    EXPECT_EQ(indications[4]->getTlv(0x14)->value().size(), 1u + 73u);
    // An empty spoofing object still sends the indication, but without the field.
    EXPECT_EQ(indications[5]->getTlv(0x10), nullptr);
}

TEST_F(PVModemPdsScriptTests, TheShippedSessionPlaysFixesAfterATrackingRequest) {
    std::string why;
    ASSERT_TRUE(pvsim::modem().loadScript(std::string(PV_BASEBAND_RESOURCES) + "/pds-zephyr-session.json", &why))
        << why;
    // The fixes are tied to this request; the helper's 2 seconds and the 6 below give the session
    // time to play.
    answerTo(0x002A);
    clock.advance(6);
    pvtest::drain();
    ASSERT_EQ(indications.size(), 5u);
    for (const auto& report : indications) {
        ASSERT_NE(report->getTlv(0x13), nullptr);
        EXPECT_EQ(report->getTlv(0x13)->value().size(), 105u);
        EXPECT_EQ(at<uint32_t>(report->getTlv(0x13)->value(), 0) & 0x30u, 0x30u) << "a position";
    }
    // A walk north a fix a second: each step is as long as the speed the fix reports.
    constexpr double kMetresPerDegreeOfLatitude = 111195.0;
    // Starts at 1 because the first fix has no earlier one to measure from.
    for (size_t i = 1; i < indications.size(); ++i) {
        const auto& value = indications[i]->getTlv(0x13)->value();
        // Offset 27 is the latitude in degrees and offset 51 the speed. With one second between
        // fixes, 1.5 m/s must show as a step of 1.5 m, about 0.0000135 degrees.
        const double step = (at<double>(value, 27) - at<double>(indications[i - 1]->getTlv(0x13)->value(), 27)) *
                            kMetresPerDegreeOfLatitude;
        EXPECT_NEAR(step, at<float>(value, 51), 0.05) << "fix " << i;
    }
    // Cleared so that the count below covers only what the next request brings.
    indications.clear();
    answerTo(0x002D);
    ASSERT_EQ(indications.size(), 1u);
    EXPECT_NE(indications[0]->getTlv(0x14), nullptr);
}

// The engine of a script that has one: its state follows the requests, answers the query and is reported
// at each change, so a session the daemon starts is seen tracking and its stop is seen.
TEST_F(PVModemPdsScriptTests, AnEnginesStateFollowsTheServiceAndTrackingRequests) {
    std::string why;
    ASSERT_TRUE(pvsim::modem().loadScriptText(R"({"engine": true})", &why)) << why;
    // Sends a request with the on/off byte in field 0x01, or with no field for the query. The
    // result is null if no answer came, which the state helper accepts.
    auto request = [&](uint16_t id, std::optional<uint8_t> on) {
        auto message = QMIServiceMsg::create(id);
        if (on)
            message->createTlv(0x01, 1).putByte(*on);
        auto reply = std::make_shared<QMIServiceMsgRef>();
        qmi::Client::send({client, message, 1000, nullptr, [reply](const QMIServiceMsgRef& r) { *reply = r; }});
        pvtest::drain();
        return *reply;
    };
    // Works on both indications and query answers, as each carries the state in field 0x01. A
    // missing message or field gives an empty vector, which cannot equal a two-byte state.
    auto state = [](const QMIServiceMsgRef& m) {
        return m && m->getTlv(0x01) ? m->getTlv(0x01)->value() : std::vector<uint8_t>{};
    };
    struct Step {
        uint16_t id;
        uint8_t on;
        std::vector<uint8_t> state; // the query's answer after the request
        bool reported;
    };
    // The rows depend on each other and must stay in this order, since each starts from the state
    // the last one left. The first state byte is the service, the second the tracking: 2 while
    // tracking, 0 when not.
    const Step steps[] = {
        {0x0031, 1, {1, 2}, true},  // enabled at first: tracking
        {0x0031, 1, {1, 2}, false}, // no change, no report
        {0x0021, 0, {0, 0}, true},  // the service off ends the tracking
        {0x0031, 1, {0, 0}, false}, // no tracking without the service
        {0x0021, 1, {1, 0}, true},
        {0x0031, 1, {1, 2}, true},
        {0x0031, 0, {1, 0}, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.id) + " " + std::to_string(step.on));
        indications.clear();
        request(step.id, step.on);
        EXPECT_EQ(indications.size(), step.reported ? 1u : 0u);
        if (!indications.empty()) {
            EXPECT_EQ(indications[0]->getMessageId(), 0x0020);
            EXPECT_EQ(state(indications[0]), step.state);
        }
        // The query is made after every step, reported or not, so a change that went unannounced
        // would be caught too.
        EXPECT_EQ(state(request(0x0020, std::nullopt)), step.state);
    }
    // A request the error switch refuses changes nothing.
    pvsim::modem().setErrorAnswer(6, 0x0031, 3);
    indications.clear();
    request(0x0031, 1);
    EXPECT_TRUE(indications.empty());
    pvsim::modem().setErrorAnswer(6, 0x0031, 0);
    EXPECT_EQ(state(request(0x0020, std::nullopt)), (std::vector<uint8_t>{1, 0}));
    // Without the key the script's answer (here none) stands and nothing is reported.
    ASSERT_TRUE(pvsim::modem().loadScriptText(R"({"answers": []})", &why)) << why;
    indications.clear();
    request(0x0021, 1);
    EXPECT_TRUE(indications.empty());
    EXPECT_TRUE(state(request(0x0020, std::nullopt)).empty());
    // The number 1 is not accepted in place of true.
    EXPECT_FALSE(pvsim::modem().loadScriptText(R"({"engine": 1})", &why));
}

TEST_F(PVModemPdsScriptTests, AKindWithAFieldOutOfRangeRefusesTheScript) {
    // Each script has a single fault, so a refusal can be traced to it: 300 does not fit in the
    // confidence byte, 70000 is above 65535, and the fifth names two kinds in one indication.
    const char* scripts[] = {
        R"({"indications": [{"at": 1, "position": {"confidence": 300}}]})",
        R"({"indications": [{"at": 1, "position": {"latitude": "north"}}]})",
        R"({"indications": [{"at": 1, "serviceState": {"trackingState": -1}}]})",
        R"({"indications": [{"at": 1, "spoofing": 5}]})",
        R"({"indications": [{"at": 1, "spoofing": {}, "engineMonitor": {}}]})",
        R"({"indications": [{"at": 1, "measurement": {"satellites": [{"sv": 70000}]}}]})",
    };
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        std::string why;
        EXPECT_FALSE(pvsim::modem().loadScriptText(script, &why));
        EXPECT_FALSE(why.empty());
    }
}

TEST_F(PVModemPdsScriptTests, TheErrorSwitchesOverrideTheAnswersUntilTurnedOff) {
    // A default Answer counts as success, so error 0 is what the switches below must override.
    pvsim::modem().setResponder(6, 0x0020, [](const QMIServiceMsg&) { return pvsim::Modem::Answer{}; });
    EXPECT_EQ(answerTo(0x0020), 0);
    pvsim::modem().setErrorAnswers(6, 3);
    // Both switches are on, and the one for a single message wins over the one for the service:
    // 0x0064 answers 23, not 3.
    pvsim::modem().setErrorAnswer(6, 0x0064, 23);
    EXPECT_EQ(answerTo(0x0020), 3);
    EXPECT_EQ(answerTo(0x0064), 23);
    pvsim::modem().setErrorAnswers(6, 0);
    EXPECT_EQ(answerTo(0x0020), 0);
    // Turning the service's switch off leaves the message's own in place; each is cleared
    // separately.
    EXPECT_EQ(answerTo(0x0064), 23);
    pvsim::modem().setErrorAnswer(6, 0x0064, 0);
    // No responder was set for this message, so 0 is also the modem's answer to a request nobody
    // scripted.
    EXPECT_EQ(answerTo(0x0064), 0);
}

TEST_F(PVModemPdsScriptTests, TheConnectionGoesDownAndComesBack) {
    ASSERT_EQ(events, std::vector<int>{2});
    pvsim::modem().setConnectionDown(6, true);
    pvtest::drain();
    EXPECT_EQ(events, (std::vector<int>{2, 1}));
    EXPECT_TRUE(pvsim::modem().connectionDown(6));
    // Cleared here so that the count at the end covers only what follows.
    pvsim::modem().clearJournal();
    client.start(); // a start while down is not answered
    pvtest::drain();
    EXPECT_EQ(events, (std::vector<int>{2, 1}));
    pvsim::modem().setConnectionDown(6, false);
    pvtest::drain();
    // Checks the last event only, without fixing how many starts arrive once the connection is
    // back.
    EXPECT_EQ(events.back(), 2);
    EXPECT_EQ(answerTo(0x0020), 0);
    // The one entry is the request just sent; neither the start made while down nor the
    // reconnection is journaled.
    EXPECT_EQ(pvsim::modem().journal().size(), 1u);
}

} // namespace
