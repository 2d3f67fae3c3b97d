// The older coprocessor's link: reassembly of history records, their decoding (repeats, the bad code,
// short counts with their carry, counts beyond the record), the start states and the interest messages.
#include "Daemon/Motion/Utilities/QJJuniper.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Metrics/MTXMetrics.pb.h"
#include "Platform/Device/PVRegistryInterest.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_juniper_tests {

namespace {

using Bytes = std::vector<uint8_t>;
using MotionState = QJMotionCoprocessorInterface::MotionState;

class Recorder final : public QJMotionNotifier::Dispatcher {
public:
    std::vector<MotionState> states;
    void dispatchData(int, const void* data, size_t size) override {
        MotionState s;
        std::memcpy(static_cast<void*>(&s), data, std::min(size, sizeof s));
        states.push_back(s);
    }
};

void put(Bytes& b, size_t at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i)
        b[at + i] = uint8_t(value >> (8 * i));
}

// The segments of a record, each a 212-byte report of the type.
std::vector<Bytes> segments(uint8_t type, const Bytes& record, uint64_t packetTime) {
    std::vector<Bytes> out;
    for (size_t offset = 0, segment = 0; offset < record.size(); offset += 200, ++segment) {
        Bytes packet(212, 0);
        packet[0] = type;
        packet[1] = uint8_t(segment);
        const size_t size = std::min<size_t>(200, record.size() - offset);
        put(packet, 2, size, 2);
        put(packet, 4, packetTime, 8);
        std::memcpy(packet.data() + 12, record.data() + offset, size);
        out.push_back(packet);
    }
    return out;
}

class JuniperTest : public pvtest::VirtualClockTest {
protected:
    JuniperTest() {
        QJPlatformInfo::resetCachesForTesting(61);
        QJDaemonStats::resetInstanceForTesting();
        mtx::testing::reset();
        QJMotionCore::runSync([this] { fLink = std::make_unique<QJJuniper>(true, nullptr); });
    }
    ~JuniperTest() override {
        QJMotionCore::runSync([this] {
            if (fRecorder)
                fLink->removeDispatcher(QJMotionCoprocessorInterface::kOldMotionState, fRecorder.get());
        });
        fLink.reset();
        pvtest::drain();
        QJDaemonStats::resetInstanceForTesting();
        mtx::testing::reset();
        QJPlatformInfo::resetCachesForTesting();
    }
    void feed(const Bytes& report) {
        QJMotionCore::runSync([&] { fLink->setHistoricalPacketsMode(true); });
        QJMotionCore::runSync([&] { fLink->onMotionCoprocessor(report.data(), report.size(), 100.0); });
    }
    pvtest::TemporaryRoot fRoot; // the metrics sink
    std::unique_ptr<QJJuniper> fLink;
    std::unique_ptr<Recorder> fRecorder;
};

TEST_F(JuniperTest, OldActivityRepeatsAndTheBadCode) {
    fRecorder = std::make_unique<Recorder>();
    ASSERT_TRUE(fLink->addDispatcher(QJMotionCoprocessorInterface::kOldMotionState, fRecorder.get(), -1));
    Bytes record(QJJuniper::kOldActivitySize, 0);
    put(record, 0, 50000000, 8); // the last entry at 50 s
    put(record, 8, 5, 2);
    const uint8_t codes[] = {0x15, 0x15, 0x95, 0x25, 0x1F};
    std::memcpy(record.data() + 10, codes, 5);
    for (const auto& packet : segments(9, record, 50000000))
        feed(packet);
    pvtest::drain();
    // 0x15 and 0x25 become records (the repeat, the repeat in bit 7 only and the bad code do not): the
    // first is published at once, the second waits in the buffer.
    ASSERT_EQ(fRecorder->states.size(), 1u);
    EXPECT_EQ(fRecorder->states[0].motionType, 16u); // walking
    EXPECT_EQ(fRecorder->states[0].confidence, 1u);
    auto buffered = fLink->bufferedStatesForTesting();
    ASSERT_EQ(buffered.size(), 1u);
    EXPECT_EQ(buffered[0].confidence, 2u);
    EXPECT_EQ(buffered[0].startTimeMicroseconds, 45000000u); // entry 3 of 5: one 5 s step before the last
    EXPECT_DOUBLE_EQ(buffered[0].startTime - fRecorder->states[0].startTime, 15.0);
}

TEST_F(JuniperTest, ADropDurationIsSubmittedAsADropMetric) {
    pvtest::LogCapture log;
    Bytes report(8, 0);
    report[0] = 15;
    put(report, 1, 12500, 4); // microseconds
    QJMotionCore::runSync([&] { fLink->onMotionCoprocessor(report.data(), report.size(), 100.0); });
    EXPECT_TRUE(log.contains("dropDuration,0.012500"));
    const auto drops = mtx::testing::messagesFor<mtx::metrics::MotionDropDetection>(0xa000e);
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].dropduration(), 12u);
    EXPECT_EQ(drops[0].timestamp(), uint64_t((PVAbsoluteTimeGetCurrent() + 978307200) * 1000));
}

TEST_F(JuniperTest, ShortStepCountsCarry) {
    Bytes record(QJJuniper::kOldStepsSize, 0);
    put(record, 2, 2, 1);        // two short entries
    put(record, 4, 1018, 4);     // initial count, low byte 250
    put(record, 8, 40000000, 8); // first short entry at 40 s
    record[433] = 250;
    record[434] = 70;
    record[435] = 4;
    record[436] = 70;
    for (const auto& packet : segments(7, record, 60000000))
        feed(packet);
    auto steps = fLink->bufferedStepsForTesting();
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].count, 1018u);
    EXPECT_EQ(steps[1].count, 1028u);
    EXPECT_DOUBLE_EQ(steps[0].stride, 0.70);
    // Entries before the packet lie before the arrival (signed difference): 20 s and 10 s before it.
    EXPECT_DOUBLE_EQ(steps[0].timestamp, 80.0);
    EXPECT_DOUBLE_EQ(steps[1].timestamp, 90.0);
}

TEST_F(JuniperTest, TheFirstShortCountCarriesFromTheInitialCount) {
    struct Case {
        uint32_t initial;
        uint8_t low[2];
        uint32_t expected[2];
    };
    const Case cases[] = {
        {1018, {250, 4}, {1018, 1028}}, // the wrap between two entries
        {1018, {4, 9}, {1028, 1033}},   // the wrap before the first entry: counts never go back
        {1018, {251, 251}, {1019, 1019}},
    };
    for (const Case& c : cases) {
        Bytes record(QJJuniper::kOldStepsSize, 0);
        put(record, 2, 2, 1);
        put(record, 4, c.initial, 4);
        put(record, 8, 40000000, 8);
        record[433] = c.low[0];
        record[435] = c.low[1];
        fLink.reset(); // a link of its own for each case: the step buffer starts empty
        QJMotionCore::runSync([this] { fLink = std::make_unique<QJJuniper>(true, nullptr); });
        for (const auto& packet : segments(7, record, 60000000))
            feed(packet);
        auto steps = fLink->bufferedStepsForTesting();
        ASSERT_EQ(steps.size(), 2u) << c.initial << " " << int(c.low[0]);
        EXPECT_EQ(steps[0].count, c.expected[0]) << int(c.low[0]);
        EXPECT_EQ(steps[1].count, c.expected[1]) << int(c.low[0]);
    }
}

TEST_F(JuniperTest, ActivityEntriesAreDatedFromTheCompletingPacket) {
    // One step entry and one activity entry at the same coprocessor time (50 s), each record completed
    // by a packet sent at 60 s and arriving at 100 s: both lie 10 s before the arrival.
    Bytes steps(QJJuniper::kOldStepsSize, 0);
    put(steps, 0, 1, 2);
    put(steps, 17, 50000000, 8);
    put(steps, 25, 12, 4);
    for (const auto& packet : segments(7, steps, 60000000))
        feed(packet);
    auto stepEntries = fLink->bufferedStepsForTesting();
    ASSERT_EQ(stepEntries.size(), 1u);
    ASSERT_DOUBLE_EQ(stepEntries[0].timestamp, 90.0);

    Bytes activity(QJJuniper::kOldActivitySize, 0);
    put(activity, 0, 50000000, 8);
    put(activity, 8, 1, 2);
    activity[10] = 0x15;
    for (const auto& packet : segments(9, activity, 60000000))
        feed(packet);
    auto states = fLink->bufferedStatesForTesting();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_DOUBLE_EQ(states[0].timestamp, 100.0);
    EXPECT_DOUBLE_EQ(states[0].startTime, stepEntries[0].startTime);
}

TEST_F(JuniperTest, EntryCountsAreBoundedByTheRecord) {
    Bytes record(QJJuniper::kOldStepsSize, 0);
    put(record, 0, 1000, 2); // 1000 long entries claimed, 32 fit
    pvtest::LogCapture capture;
    for (const auto& packet : segments(7, record, 0))
        feed(packet);
    EXPECT_EQ(fLink->bufferedStepsForTesting().size(), 32u);
    EXPECT_TRUE(capture.contains("OldSteps long entry count 1000 exceeds the record's 32, clamped"));
    Bytes activity(QJJuniper::kOldActivitySize, 0);
    put(activity, 8, 60000, 2);
    for (const auto& packet : segments(9, activity, 0))
        feed(packet);
    EXPECT_TRUE(capture.contains("OldActivity entry count 60000 exceeds the record's 852, clamped"));
}

TEST_F(JuniperTest, SegmentRules) {
    Bytes record(QJJuniper::kOldStepsSize, 0);
    auto packets = segments(7, record, 0);
    // A 200-byte segment at index 6 (1200 + 200 > 1273) is refused and the partial record discarded.
    for (size_t i = 0; i < 6; ++i)
        feed(packets[i]);
    Bytes oversized = packets[5];
    oversized[1] = 6;
    pvtest::LogCapture capture;
    feed(oversized);
    EXPECT_TRUE(capture.contains("Bad size,packet->fSize,200"));
    feed(packets[6]);
    EXPECT_TRUE(capture.contains("Out of order segments"));
    // A short middle segment: the next one does not continue over the gap.
    Bytes shortSegment = packets[1];
    put(shortSegment, 2, 100, 2);
    feed(packets[0]);
    feed(shortSegment);
    capture.clear();
    feed(packets[2]);
    EXPECT_TRUE(capture.contains("Out of order segments"));
    EXPECT_TRUE(fLink->bufferedStepsForTesting().empty());
}

TEST_F(JuniperTest, StartStatesAndMessages) {
    pvtest::LogCapture failures({}, kPVLogTypeDebug);
    // Constructed with the flag: nothing sent, state 0 (starting).
    EXPECT_EQ(fLink->state(), 0);
    QJMotionCore::runSync([&] {
        MutexLock lock(fLink->mutex());
        EXPECT_FALSE(fLink->configureMotionCoprocessor(false));
    });
    EXPECT_EQ(fLink->state(), 1);
    // Nine failing ticks end in state 4.
    for (int i = 0; i < 12; ++i) {
        clock.advance(5);
        pvtest::drain();
    }
    EXPECT_EQ(fLink->state(), 4);
    // The link takes no configuration on any device that has it: said once at info, the retries at debug.
    const char* failed = "#Warning Failed to configure motion coprocessor";
    std::vector<PVLogType> levels;
    for (const PVLogRecord& r : failures.records())
        if (r.message.find(failed) != std::string::npos)
            levels.push_back(r.type);
    ASSERT_GE(levels.size(), 10u);
    EXPECT_EQ(levels.front(), kPVLogTypeInfo);
    EXPECT_EQ(std::count(levels.begin(), levels.end(), kPVLogTypeDebug), std::ptrdiff_t(levels.size() - 1));
    // The retries' end, once, at default level: no error line at every start of such a device.
    std::vector<PVLogType> ends;
    for (const PVLogRecord& r : failures.records())
        if (r.message.find("Failed to configure juniper.") != std::string::npos)
            ends.push_back(r.type);
    EXPECT_EQ(ends, std::vector<PVLogType>{kPVLogTypeDefault});
    Bytes hello(8, 0);
    hello[0] = 6;
    QJMotionCore::runSync([&] { fLink->onMotionCoprocessor(hello.data(), hello.size(), 1.0); });
    EXPECT_EQ(fLink->state(), 2);
    pvtest::LogCapture capture;
    QJMotionCore::runSync([&] { fLink->onVeltrixJuniperMessage(kPVJuniperMessagePanic); });
    EXPECT_TRUE(capture.contains("Received kVeltrixJuniperMessagePanic"));
    // Stopping logs and leaves the state.
    fLink->onRestrictedPowerMode(true);
    EXPECT_TRUE(capture.contains("Stopping Juniper"));
}

// The driver service's messages reach the link made for the daemon through the registry's interest on the
// motion run loop: a shutdown or a panic makes the motion state unknown; time sync and boot only log.
TEST_F(JuniperTest, DriverMessagesArriveThroughTheRegistry) {
    fLink.reset();
    pvsim::Registry::reset();
    pvtest::writeDeviceProfile(fRoot, pvtest::registryProfile("juniper-cma", "VeltrixJuniperCMA"));
    QJPlatformInfo::resetCachesForTesting(61);
    QJMotionCore::runSync([this] { fLink = std::make_unique<QJJuniper>(false, nullptr); });
    Recorder states;
    QJMotionCore::runSync([&] {
        ASSERT_TRUE(fLink->addDispatcher(QJMotionCoprocessorInterface::kMotionState, &states, -1));
    });
    pvtest::drain();
    struct Case {
        uint32_t message;
        const char* line;
        size_t newStates;
    };
    for (const Case& c : {Case{kPVJuniperMessageTimesync, "Received kVeltrixJuniperMessageTimesync", 0},
                          Case{kPVJuniperMessageBoot, "Received kVeltrixJuniperMessageBoot", 0},
                          Case{kPVJuniperMessageShutdown, "Received kVeltrixJuniperMessageShutdown", 1},
                          Case{kPVJuniperMessagePanic, "Received kVeltrixJuniperMessagePanic", 1}}) {
        pvtest::LogCapture capture;
        const size_t before = states.states.size();
        EXPECT_EQ(pvsim::Registry::postMessage("juniper-cma", c.message), 1u) << c.line;
        pvtest::drain();
        EXPECT_TRUE(capture.contains(c.line));
        ASSERT_EQ(states.states.size(), before + c.newStates) << c.line;
        if (c.newStates) {
            EXPECT_EQ(states.states.back().motionType, 0u) << c.line;
        }
    }
    QJMotionCore::runSync(
        [&] { fLink->removeDispatcher(QJMotionCoprocessorInterface::kMotionState, &states); });
    fLink.reset();
    pvtest::drain();
    EXPECT_EQ(pvsim::Registry::postMessage("juniper-cma", kPVJuniperMessagePanic), 0u);
    pvsim::Registry::reset();
    PVDevice::reload();
}

} // namespace

namespace {

TEST_F(JuniperTest, RandomReportsNeverCrash) {
    uint32_t seed = 777;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    const uint8_t types[] = {7, 9, 19, 6, 12, 15, 16, 3, 4};
    for (int i = 0; i < 600; ++i) {
        Bytes report(next() % 4 ? (next() % 3 == 0 ? 12 : 212) : next() % 260);
        for (auto& b : report)
            b = uint8_t(next());
        if (!report.empty()) {
            report[0] = types[next() % sizeof types];
            if (report.size() > 1)
                report[1] = uint8_t(next() % 33); // segments, mostly within a record
        }
        QJMotionCore::runSync([&] { fLink->onMotionCoprocessor(report.data(), report.size(), 1.0); });
    }
    SUCCEED();
}

} // namespace

// The process-wide object is made once, so each case runs in a process of its own.
TEST(QJJuniperInstanceTest, OneObjectForEveryCallWithTheCapabilityAndNoneWithout) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            QJPlatformInfo::resetCachesForTesting(61);
            QJJuniper* first = QJJuniper::instance(true);
            QJJuniper* second = QJJuniper::instance(false);
            std::_Exit(first && first == second ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            QJPlatformInfo::Hardware without = 0;
            while (QJPlatformInfo::motionCapsForHardware(without).juniperCoprocessor())
                ++without;
            QJPlatformInfo::resetCachesForTesting(without);
            const bool none = !QJJuniper::instance(false) && !QJJuniper::instance(true);
            QJPlatformInfo::resetCachesForTesting(61);
            std::_Exit(none && !QJJuniper::instance(false) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace qj_juniper_tests
