// The assembly of the engine's GNSS measurement reports (indication 0x0091) into measurement records:
// sequencing over several indications, the receiver clock kept across reports, the GPS time relation,
// the per-system conversion of satellite entries, and what a malformed indication discards. The
// indications are handed to the controller's handler on its queue.
#include "Daemon/Positioning/GPS/Zephyr/Tests/QJZephyrControllerFixture.h"

#include "Daemon/Positioning/GPS/satd/GnssMeasurementValidity.h"

#include <cmath>
#include <optional>
#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_zephyr_controller_measurements_tests {

namespace {

using namespace zephyrtest;

constexpr uint32_t kCodeLock = 1u << 0;
constexpr uint32_t kRangeRateValid = 1u << 4;
constexpr uint32_t kCarrierPhaseValid = 1u << 5;
constexpr uint32_t kSvTimeMissing = 1u << 9;
constexpr uint32_t kRangeRateUnusable = 1u << 10;
constexpr uint32_t kUnclean = 1u << 11;
constexpr uint32_t kFresh = 1u << 27;
constexpr double kNsPerMetre = 3.3356409519815204;

// One satellite entry of a measurement list as the engine writes it (73 bytes).
struct Entry {
    uint16_t sv = 5;
    uint32_t flags = kFresh | kCodeLock | kRangeRateValid;
    uint16_t cn0Tenths = 405;
    int16_t ageMs = 0;
    uint8_t coherentMs = 20;
    uint16_t noncoherent = 0;
    uint32_t svTimeMs = 123456;
    float svTimeSubMs = 0.25f;
    float svTimeUncMs = 0.001f;
    float rangeRate = 10.0f;
    float rangeRateUnc = 0.5f;
    float carrierPhase = 2.0f, carrierPhaseUnc = 0.01f;
    uint8_t cycleSlip = 0;
};

std::vector<uint8_t> entryBytes(const Entry& e) {
    std::vector<uint8_t> b;
    put(b, e.sv);
    b.insert(b.end(), 6, 0);
    put(b, e.cn0Tenths);
    put(b, e.ageMs);
    put(b, e.coherentMs);
    put(b, e.noncoherent);
    put(b, e.svTimeMs);
    put(b, e.svTimeSubMs);
    put(b, e.svTimeUncMs);
    put(b, e.rangeRate);
    put(b, e.rangeRateUnc);
    put(b, uint64_t(e.flags) | (uint64_t(0xFF) << 40)); // the high word is not ours to read
    put(b, uint8_t(0));                                 // multipath flag
    put(b, 0.0f);                                       // multipath value
    b.insert(b.end(), 16, 0);
    put(b, e.carrierPhase);
    put(b, e.carrierPhaseUnc);
    put(b, e.cycleSlip);
    return b;
}

// One indication of a report.
struct Block {
    uint8_t seq = 1, max = 1, system = 1;
    uint32_t fineMs = 1000;
    bool sysValid = true;
    uint64_t sysMs = 5000;
    uint32_t epoch = 7;
    bool withClock = true;
    // GPS time relation (TLV 0x11): week, ms of week, bias and its uncertainty (ms).
    std::optional<std::tuple<uint16_t, uint32_t, float, float>> systemTime =
        std::tuple<uint16_t, uint32_t, float, float>{2300, 345600000, 0.25f, 0.001f};
    std::optional<std::pair<float, float>> drift; // TLV 0x13, m/s
    bool glonassDelay = true;                     // TLV 0x16 on GLONASS blocks
    std::vector<Entry> entries;
    std::optional<std::vector<int8_t>> frequencies; // TLV 0x17
    std::vector<uint8_t> afterFrequencies;          // bytes the TLV carries after the numbers
};

std::vector<TlvRef> tlvsOf(const Block& b) {
    std::vector<TlvRef> tlvs = {tlvOf(0x01, b.seq), tlvOf(0x02, b.max), tlvOf(0x03, b.system)};
    if (b.withClock) {
        std::vector<uint8_t> time;
        put(time, b.fineMs);
        put(time, uint8_t(b.sysValid));
        put(time, b.sysMs);
        put(time, uint8_t(0));
        tlvs.push_back(tlv(0x10, time));
        tlvs.push_back(tlvOf(0x15, b.epoch));
    }
    if (b.systemTime && b.system != 5) {
        std::vector<uint8_t> t;
        put(t, std::get<0>(*b.systemTime));
        put(t, std::get<1>(*b.systemTime));
        put(t, std::get<2>(*b.systemTime));
        put(t, std::get<3>(*b.systemTime));
        tlvs.push_back(tlv(0x11, t));
    }
    if (b.drift) {
        std::vector<uint8_t> d;
        put(d, b.drift->first);
        put(d, b.drift->second);
        put(d, uint32_t(0));
        tlvs.push_back(tlv(0x13, d));
    }
    if (b.system == 5 && b.glonassDelay) {
        std::vector<uint8_t> d;
        put(d, 1.5);
        put(d, 0.25);
        tlvs.push_back(tlv(0x16, d));
    }
    if (!b.entries.empty()) {
        std::vector<uint8_t> list = {uint8_t(b.entries.size())};
        for (const Entry& e : b.entries) {
            auto bytes = entryBytes(e);
            list.insert(list.end(), bytes.begin(), bytes.end());
        }
        tlvs.push_back(tlv(0x14, list));
    }
    if (b.frequencies) {
        std::vector<uint8_t> f = {uint8_t(b.frequencies->size())};
        for (int8_t n : *b.frequencies)
            f.push_back(uint8_t(n));
        f.insert(f.end(), b.afterFrequencies.begin(), b.afterFrequencies.end());
        tlvs.push_back(tlv(0x17, f));
    }
    return tlvs;
}

class ZephyrMeasurementTest : public ZephyrControllerTest {
protected:
    void SetUp() override {
        ZephyrControllerTest::SetUp();
        make();
    }
    void deliver(const std::vector<TlvRef>& tlvs) {
        QMIServiceMsgRef message = QMIServiceMsg::create(0x0091);
        message->setFrameFields(kPds, qmi::FrameKind::kIndication, 0);
        for (const TlvRef& t : tlvs)
            message->addTlv(t);
        const std::vector<uint8_t> frame = message->serialize();
        qmi::MessageBase indication(frame.data(), frame.size());
        onQueue([&](QJZephyrController& z) { Access::handlePdsGnssMeasurementReport(z, indication); });
    }
    void deliver(const Block& block) { deliver(tlvsOf(block)); }
    std::pair<int, int> counters() {
        std::pair<int, int> values;
        onQueue([&](QJZephyrController& z) {
            values = {Access::fMeasurementMessageCount(z), Access::fMeasurementLastSeqNum(z)};
        });
        return values;
    }
    static Block block(uint8_t seq, uint8_t max, uint8_t system, std::vector<Entry> entries = {Entry{}}) {
        Block b;
        b.seq = seq;
        b.max = max;
        b.system = system;
        b.entries = std::move(entries);
        if (system == 5)
            b.frequencies = std::vector<int8_t>(b.entries.size(), -3);
        return b;
    }
};

Entry sv(uint16_t number, uint32_t flags = kFresh | kCodeLock | kRangeRateValid) {
    Entry e;
    e.sv = number;
    e.flags = flags;
    return e;
}

TEST_F(ZephyrMeasurementTest, ThreeIndicationsInOrderMakeOneRecord) {
    deliver(block(1, 3, 1, {sv(5)}));
    deliver(block(2, 3, 5, {sv(65)}));
    EXPECT_TRUE(measurements.empty());
    EXPECT_EQ(counters(), std::make_pair(3, 2));
    deliver(block(3, 3, 2, {sv(301)}));
    ASSERT_EQ(measurements.size(), 1u);
    EXPECT_EQ(counters(), std::make_pair(255, 255));
    const gnss::MeasurementData& data = measurements[0];
    ASSERT_EQ(data.measurements.size(), 3u);
    EXPECT_EQ(data.measurements[0].id.system, 1u);
    EXPECT_EQ(data.measurements[1].id.system, 2u);
    EXPECT_EQ(data.measurements[2].id.system, 8u);
    ASSERT_EQ(data.bandCorrections.size(), 2u);
    EXPECT_EQ(data.bandCorrections[0].band, 1); // GPS: none
    EXPECT_EQ(data.bandCorrections[0].rfTimeBiasNs, 0);
    EXPECT_EQ(data.bandCorrections[1].band, 4); // GLONASS group delay in ns
    EXPECT_DOUBLE_EQ(data.bandCorrections[1].rfTimeBiasNs, 1.5 * kNsPerMetre);
    EXPECT_FLOAT_EQ(data.bandCorrections[1].rfTimeBiasUncNs, float(0.25 * kNsPerMetre));
    EXPECT_EQ(data.clockNs, 0u); // a first report starts the clock
    EXPECT_DOUBLE_EQ(data.receivedAbsoluteTime, PVAbsoluteTimeGetCurrent());
    EXPECT_TRUE(std::isnan(data.clockFrequencyNoise));
    EXPECT_EQ(data.frequencyCorrectionPpb, 0);
}

TEST_F(ZephyrMeasurementTest, AnIndicationOutOfOrderDiscardsTheReport) {
    deliver(block(1, 3, 1));
    deliver(block(3, 3, 1));
    EXPECT_TRUE(log.contains("Unexpected #gnssmeas sequence number 3 given maxMessage 3 and lastSeqNum 1"));
    EXPECT_EQ(counters(), std::make_pair(255, 255));
    deliver(block(2, 3, 1));
    EXPECT_TRUE(
        log.contains("Expected first #gnssmeas block (numMessages=255,LastSeqNum=255), but received 2"));
    deliver(block(3, 3, 1));
    EXPECT_TRUE(measurements.empty());

    deliver(block(1, 3, 1));
    deliver(block(2, 2, 1)); // another count than the first announced
    EXPECT_TRUE(
        log.contains("Unexpected #gnssmeas max message number 2 given maxMessage 3 from first message"));
    EXPECT_TRUE(measurements.empty());
}

TEST_F(ZephyrMeasurementTest, AOneIndicationReportIsHandedOverAtOnce) {
    deliver(block(1, 1, 1));
    EXPECT_EQ(measurements.size(), 1u);
    EXPECT_EQ(counters(), std::make_pair(255, 255));
    deliver(block(1, 0, 1));
    EXPECT_TRUE(log.contains("#gnssmeas maxMessageNum expectedly zero"));
    EXPECT_EQ(measurements.size(), 1u);
}

TEST_F(ZephyrMeasurementTest, AFirstIndicationDuringAReportRestartsTheAssembly) {
    deliver(block(1, 3, 1, {sv(1)}));
    deliver(block(2, 3, 1, {sv(2)}));
    deliver(block(1, 2, 1, {sv(3)}));
    EXPECT_TRUE(log.contains("Unexpected first meas block, restarting #gnssmeas processing"));
    deliver(block(2, 2, 1, {sv(4)}));
    ASSERT_EQ(measurements.size(), 1u);
    ASSERT_EQ(measurements[0].measurements.size(), 2u);
    EXPECT_EQ(measurements[0].measurements[0].id.number, 3);
    EXPECT_EQ(measurements[0].measurements[1].id.number, 4);
}

TEST_F(ZephyrMeasurementTest, AReportMayAnnounceTheLargestCount) {
    for (int seq = 1; seq <= 255; ++seq)
        deliver(block(uint8_t(seq), 255, 1, {}));
    EXPECT_EQ(measurements.size(), 1u);
    EXPECT_EQ(counters(), std::make_pair(255, 255));
}

TEST_F(ZephyrMeasurementTest, TheReceiverClockStaysContinuousAcrossReports) {
    struct Case {
        const char* name;
        uint32_t epoch2, fine2;
        uint64_t sys2;
        uint64_t advanceNs;
        double model[4];
    };
    const Case cases[] = {
        {"same epoch, fine clock", 7, 1250, 5000, 250000000, {3, 3, 0, 0}},
        {"new epoch, system clock", 8, 10, 6000, 1000000000, {3, 3, 10, 100000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        measurements.clear();
        onQueue([](QJZephyrController& z) { Access::resetMeasurementAssembly(z); });
        Block first = block(1, 1, 1); // epoch 7, fine 1000, system clock 5000
        deliver(first);
        deliver(first); // the same clock again: continuity from 0
        Block second = first;
        second.epoch = c.epoch2;
        second.fineMs = c.fine2;
        second.sysMs = c.sys2;
        deliver(second);
        ASSERT_EQ(measurements.size(), 3u);
        EXPECT_EQ(measurements[1].clockNs, 0u);
        EXPECT_EQ(measurements[2].clockNs, c.advanceNs);
        const double model[4] = {measurements[2].clockFrequencyNoise, measurements[2].clockPhaseNoise,
                                 measurements[2].clockFrequencyVariance, measurements[2].clockPhaseVariance};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(model[i], c.model[i]) << i;
    }

    // A fine clock that went backwards keeps the receiver clock and leaves the model unset.
    Block back = block(1, 1, 1);
    back.epoch = 8;
    back.fineMs = 5;
    deliver(back);
    EXPECT_TRUE(log.contains("#gnssmeas fine clock value went unexpectedly backwards 10 -> 5"));
    EXPECT_EQ(measurements.back().clockNs, 1000000000u);
    EXPECT_TRUE(std::isnan(measurements.back().clockFrequencyNoise));

    // Without a valid system clock on a new epoch the clock starts again.
    Block restart = block(1, 1, 1);
    restart.epoch = 9;
    restart.sysValid = false;
    deliver(restart);
    EXPECT_EQ(measurements.back().clockNs, 0u);
}

TEST_F(ZephyrMeasurementTest, LaterIndicationsMustShareTheFirstClock) {
    deliver(block(1, 2, 1));
    Block second = block(2, 2, 5);
    second.fineMs = 1001;
    deliver(second);
    EXPECT_TRUE(log.contains("#gnssmeas expected clock to be same between contellations"));
    EXPECT_TRUE(measurements.empty());

    Block noClock = block(1, 1, 1);
    noClock.withClock = false;
    deliver(noClock);
    EXPECT_TRUE(log.contains("#gnssmeas do not contain hardware clock"));
    EXPECT_TRUE(measurements.empty());
}

TEST_F(ZephyrMeasurementTest, TheGpsClockBiasGivesTheGpsTimeRelation) {
    Block gps = block(1, 1, 1);
    gps.drift = std::make_pair(0.5f, 0.1f);
    deliver(gps);
    ASSERT_EQ(measurements.size(), 1u);
    const gnss::MeasurementData& data = measurements[0];
    const int64_t offset = data.receiverToGpsOffsetNs;
    const float subNs = data.receiverToGpsSubNsOffset;
    EXPECT_EQ(offset, int64_t((2300ull * 604800000ull + 345600000ull) * 1000000ull - 250000ull));
    EXPECT_EQ(subNs, 0.0f);
    EXPECT_FLOAT_EQ(data.receiverToGpsOffsetUncNs, 1000.0f);
    EXPECT_DOUBLE_EQ(data.receiverToGpsDriftPpb, 0.5 * kNsPerMetre);
    EXPECT_FLOAT_EQ(data.receiverToGpsDriftUncPpb, float(double(0.1f) * kNsPerMetre));

    for (float bias : {1.5f, NAN}) {
        Block strange = block(1, 1, 1);
        std::get<2>(*strange.systemTime) = bias;
        deliver(strange);
    }
    EXPECT_EQ(log.count("#gnssmeas strange system clock time bias"), 2u);
    EXPECT_EQ(measurements.size(), 1u);
}

TEST_F(ZephyrMeasurementTest, GlonassNeedsAFrequencyNumberPerMeasurement) {
    Block glonass = block(1, 1, 5, {sv(65), sv(66), sv(67), sv(68), sv(69)});
    glonass.frequencies = std::vector<int8_t>{-7, -1, 0, 6};
    deliver(glonass);
    EXPECT_TRUE(log.contains("#gnssmeas glonass frequencies size 4 does not match measurement list size 5. "
                             "hasGnssMeasGlonassFrequencyNumber=1"));
    glonass.frequencies.reset();
    deliver(glonass);
    EXPECT_TRUE(log.contains("hasGnssMeasGlonassFrequencyNumber=0"));
    glonass.frequencies = std::vector<int8_t>{-7, -1, 0, 6, 2};
    glonass.glonassDelay = false;
    deliver(glonass);
    EXPECT_TRUE(log.contains("#gnssmeas do not contain all expected TLVs for GLONASS"));
    EXPECT_TRUE(measurements.empty());

    glonass.glonassDelay = true;
    deliver(glonass);
    ASSERT_EQ(measurements.size(), 1u);
    ASSERT_EQ(measurements[0].measurements.size(), 5u);
    const gnss::SvId id = measurements[0].measurements[0].id;
    EXPECT_EQ(id.number, 1);
    EXPECT_EQ(id.glonassSlotSource, 1);
    EXPECT_EQ(id.glonassFrequencyNumber, -7);
    EXPECT_EQ(measurements[0].measurements[0].band, 4);
}

// The frequency list is read in sequence: bytes after its numbers are left unread, a list cut short is
// malformed.
TEST_F(ZephyrMeasurementTest, GlonassFrequencyNumbersMayBeFollowedByBytesTheyDoNotRead) {
    struct Case {
        const char* what;
        std::vector<int8_t> numbers;
        std::vector<uint8_t> after;
        bool handedOver;
    } cases[] = {
        {"exactly the list", {-7, 2}, {}, true},
        {"one byte after it", {-7, 2}, {0x5A}, true},
        {"three bytes after it", {-7, 2}, {1, 2, 3}, true},
        {"cut short: the count says 3", {-7, 2}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        measurements.clear();
        log.clear();
        Block glonass = block(1, 1, 5, {sv(65), sv(66)});
        glonass.frequencies = c.numbers;
        glonass.afterFrequencies = c.after;
        std::vector<TlvRef> tlvs = tlvsOf(glonass);
        if (!c.handedOver) // the count byte claims one number more than follows
            tlvs.back() = tlv(0x17, {3, uint8_t(int8_t(-7)), 2});
        deliver(tlvs);
        if (!c.handedOver) {
            EXPECT_TRUE(log.contains("#gnssmeas glonass param parsing failed"));
            EXPECT_TRUE(measurements.empty());
            continue;
        }
        ASSERT_EQ(measurements.size(), 1u);
        ASSERT_EQ(measurements[0].measurements.size(), 2u);
        EXPECT_EQ(measurements[0].measurements[0].id.glonassFrequencyNumber, -7);
        EXPECT_EQ(measurements[0].measurements[1].id.glonassFrequencyNumber, 2);
    }
}

TEST_F(ZephyrMeasurementTest, SatelliteNumbersBecomeTheirSystemsDesignators) {
    struct Case {
        uint8_t system;
        uint16_t sv;
        bool kept;
        uint32_t constellation;
        uint8_t number;
    };
    const Case cases[] = {
        {1, 5, true, 1, 5},      {2, 331, false, 0, 0},  {2, 330, true, 8, 30},
        {3, 33, false, 0, 0},    {3, 34, true, 32, 120}, {4, 201, true, 4, 1},
        {6, 193, true, 16, 193}, {5, 88, true, 2, 24},   {5, 89, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.system) << " " << c.sv);
        measurements.clear();
        log.clear();
        deliver(block(1, 1, c.system, {sv(c.sv)}));
        ASSERT_EQ(measurements.size(), 1u);
        ASSERT_EQ(measurements[0].measurements.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(measurements[0].measurements[0].id.system, c.constellation);
            EXPECT_EQ(measurements[0].measurements[0].id.number, c.number);
        } else {
            // A GLONASS slot past 24 has a valid identity but no band of its own.
            EXPECT_TRUE(log.contains(c.system == 5
                                         ? "0th #gnssmeas measurement is malformed: 0 0 0 0 0 0 0 0"
                                         : "0th #gnssmeas measurement is malformed: 1 0 0 0 0 0 0 0"));
        }
    }
    deliver(block(1, 1, 1, {sv(33)})); // outside GPS's numbers: the whole report goes
    EXPECT_TRUE(log.contains("unexpected #gnssmeas svid 33 for system 1"));
    EXPECT_EQ(measurements.size(), 1u);
}

TEST_F(ZephyrMeasurementTest, FlagBitsDecideWhatAMeasurementCarries) {
    Entry full =
        sv(7, kFresh | kCodeLock | kRangeRateValid | kCarrierPhaseValid | (1u << 1) | (1u << 3) | (1u << 2));
    full.ageMs = 2;
    full.noncoherent = 3;
    full.coherentMs = 20;
    full.cycleSlip = 1;
    const std::vector<Entry> entries = {
        full,
        sv(8, kFresh | kCodeLock),                                        // no range rate: dropped
        sv(9, kFresh | kCodeLock | kRangeRateValid | kRangeRateUnusable), // unusable: dropped
        sv(10, kFresh | kCodeLock | kRangeRateValid | kSvTimeMissing),    // kept without SV time
        sv(11, kCodeLock | kRangeRateValid),                              // not fresh: skipped
        sv(12, kFresh | kCodeLock | kRangeRateValid | kUnclean),          // no SV time detected: dropped
    };
    Block clock = block(1, 1, 1, {}); // a first report puts the receiver clock at a known value
    deliver(clock);
    Block report = block(1, 1, 1, entries);
    report.epoch = 8;
    report.sysMs = 6000; // one second later
    deliver(report);
    ASSERT_EQ(measurements.size(), 2u);
    const auto& kept = measurements[1].measurements;
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_TRUE(log.contains("1th #gnssmeas measurement is malformed: 0 0 0 0 0 0 0 1"));
    EXPECT_TRUE(log.contains("#gnssmeas Extended info is malformed: 0 0 0 0"));
    EXPECT_TRUE(log.contains("2th #gnssmeas measurement is malformed"));
    EXPECT_TRUE(log.contains("4th #gnssmeas measurement is not fresh"));
    EXPECT_TRUE(log.contains("5th #gnssmeas measurement is malformed"));

    const gnss::Measurement& m = kept[0];
    EXPECT_EQ(m.id.number, 7);
    EXPECT_EQ(m.band, 1);
    const bool sync[4] = {m.syncFlags[0], m.syncFlags[1], m.syncFlags[2], m.syncFlags[3]};
    EXPECT_TRUE(sync[0]);
    EXPECT_TRUE(sync[1]);
    EXPECT_FALSE(sync[2]);
    EXPECT_TRUE(sync[3]);
    EXPECT_EQ(m.applicabilityTimeNs, 1000000000u - 2000000u);
    EXPECT_EQ(m.startTimeNs, m.applicabilityTimeNs - 30000000u);
    EXPECT_EQ(m.endTimeNs, m.applicabilityTimeNs + 30000000u);
    EXPECT_FLOAT_EQ(m.cn0DbHz, 40.5f);
    EXPECT_DOUBLE_EQ(m.svTimeNs, 123456.0 * 1e6 + 0.25e6);
    EXPECT_FLOAT_EQ(m.svTimeUncNs, 1000.0f);
    EXPECT_DOUBLE_EQ(m.frequencyOffsetPpb, -10.0 * kNsPerMetre);
    EXPECT_DOUBLE_EQ(m.frequencyOffsetUncPpb, 0.5 * kNsPerMetre);
    EXPECT_EQ(m.phaseStartTimeNs, m.startTimeNs);
    EXPECT_DOUBLE_EQ(m.accumulatedPhaseNs, double(2.0f) * kNsPerMetre);
    EXPECT_TRUE(m.cycleSlipsDetected);
    ASSERT_NE(m.extension, nullptr);
    EXPECT_EQ(m.extension->noncoherentIntervalCount, 3);
    EXPECT_EQ(m.extension->coherentIntegrationMs, 20);

    EXPECT_EQ(kept[1].id.number, 10);
    EXPECT_TRUE(std::isnan(kept[1].svTimeNs));
    EXPECT_TRUE(std::isnan(kept[1].accumulatedPhaseNs)); // no carrier phase bit
}

TEST_F(ZephyrMeasurementTest, MissingOrMalformedRequiredTlvs) {
    deliver(block(1, 2, 1));
    std::vector<TlvRef> noSystem = tlvsOf(block(2, 2, 1));
    noSystem.erase(noSystem.begin() + 2);
    deliver(noSystem);
    EXPECT_TRUE(log.contains("#gnssmeas do not contain all required TLVs"));
    EXPECT_EQ(counters(), std::make_pair(2, 1)); // ignored, the report goes on
    deliver(block(2, 2, 1));
    EXPECT_EQ(measurements.size(), 1u);

    std::vector<TlvRef> longSeq = tlvsOf(block(1, 1, 1));
    longSeq[0] = tlv(0x01, {1, 0});
    deliver(longSeq);
    EXPECT_TRUE(log.contains("#gnssmeas required TLV parsing failed"));
    // The malformed TLV itself reaches the TLV parsing-error hook, which the running daemon has only
    // through the position service manager's handler: it logs the TLV's bytes.
    EXPECT_TRUE(log.contains("#Warning TLV parse:,msg,145,tlv,1,size,2,raw,0x01 0x00 0x00"));
    std::vector<TlvRef> shortList = tlvsOf(block(1, 1, 1, {sv(3), sv(4)}));
    shortList.back() = tlv(0x14, {2, 0, 0});
    deliver(shortList);
    EXPECT_TRUE(log.contains("#gnssmeas measurement list parsing failed"));
    deliver(tlvsOf(block(1, 1, 9)));
    EXPECT_TRUE(log.contains("unexpected #gnssmeas system 9"));
    EXPECT_EQ(measurements.size(), 1u);
}

TEST_F(ZephyrMeasurementTest, AReportWithTooManyMeasurementsIsDiscarded) {
    std::vector<Entry> many;
    for (int i = 0; i < 255; ++i)
        many.push_back(sv(uint16_t(1 + i % 32)));
    deliver(block(1, 3, 1, many));
    deliver(block(2, 3, 1, many));
    deliver(block(3, 3, 1, many));
    EXPECT_TRUE(log.contains("#gnssmeas report holds more than 512 measurements"));
    EXPECT_TRUE(measurements.empty());
    EXPECT_EQ(counters(), std::make_pair(255, 255));
}

TEST_F(ZephyrMeasurementTest, WithoutAMeasurementCallbackNothingIsAssembled) {
    destroy();
    silo->sync([&] {
        controller = std::make_unique<QJZephyrController>(
            silo->queue(),
            std::map<QJGnssDeviceFacade::QJGnssDeviceEvent, QJGnssDeviceFacade::EventCallback>{}, nullptr,
            nullptr, nullptr, nullptr, nullptr, false, false);
    });
    deliver(block(1, 2, 1));
    EXPECT_TRUE(log.contains("#Warning, #gnssmeas callback is null"));
    EXPECT_EQ(counters(), std::make_pair(255, 255));
}

// Random TLV sets of the report's types, with lengths around the right ones: the handler never reads
// past a value, and whatever it hands over holds only valid measurements within the cap.
TEST_F(ZephyrMeasurementTest, BoundedRandomIndications) {
    std::mt19937 random(4711);
    const uint8_t types[] = {0x01, 0x02, 0x03, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
    const size_t sizes[] = {1, 1, 1, 14, 14, 15, 12, 1 + 73 * 2, 4, 16, 3};
    const uint16_t firstNumber[] = {0, 1, 301, 33, 201, 65, 193};
    for (int round = 0; round < 1500; ++round) {
        const uint8_t system = uint8_t(random() % 7);
        std::vector<TlvRef> tlvs;
        for (size_t i = 0; i < std::size(types); ++i) {
            if (random() % 10 == 0)
                continue;
            size_t length = sizes[i];
            if (random() % 8 == 0)
                length = random() % (sizes[i] + 3);
            std::vector<uint8_t> value(length);
            for (uint8_t& byte : value)
                byte = uint8_t(random());
            if (value.empty()) {
                tlvs.push_back(tlv(types[i], value));
                continue;
            }
            if (i == 0 || i == 1)
                value[0] = uint8_t(random() % 3); // small sequence numbers and counts
            if (i == 2)
                value[0] = system;
            if (i == 4 && length == 14 && random() % 2) { // a bias in range
                const float bias = float(random() % 1000) / 1000.0f;
                std::memcpy(value.data() + 6, &bias, sizeof bias);
            }
            if (i == 7) {
                if (random() % 2)
                    value[0] = uint8_t((length - 1) / 73);
                for (size_t at = 1; at + 73 <= length; at += 73) {
                    // Mostly satellites of the system, fresh and code-locked.
                    const uint16_t number = uint16_t(firstNumber[system] + random() % 24);
                    if (random() % 4)
                        std::memcpy(value.data() + at, &number, sizeof number);
                    if (random() % 4)
                        value[at + 35 + 3] |= 0x08;
                    if (random() % 2) { // a clean entry without age or window
                        const uint32_t flags = kFresh | kCodeLock | kRangeRateValid;
                        std::memcpy(value.data() + at + 35, &flags, sizeof flags);
                        std::memset(value.data() + at + 10, 0, 2);
                        std::memset(value.data() + at + 13, 0, 2);
                    }
                }
            }
            if (i == 10)
                value[0] = uint8_t(random() % 3);
            tlvs.push_back(tlv(types[i], value));
        }
        deliver(tlvs);
    }
    EXPECT_FALSE(measurements.empty()); // some sets were whole reports
    size_t kept = 0;
    for (const gnss::MeasurementData& data : measurements) {
        kept += data.measurements.size();
        EXPECT_LE(data.measurements.size(), 512u);
        for (const gnss::Measurement& m : data.measurements)
            EXPECT_TRUE(gnss::isValidSvMeasurement(m));
    }
    EXPECT_GT(kept, 0u);
}

} // namespace

}  // namespace qj_zephyr_controller_measurements_tests
