// The coprocessor-fused services: the decoding of 6-axis and 9-axis reports as tables, and the services on
// simulated coprocessor device-motion services.
#include "Shared/Motion/DeviceMotion/QJSensorFusionServiceSPU.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/Compass/QJCompass.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Copies the raw bytes of v to offset at, and the type of the argument decides how many: a
// uint16_t at 1 fills bytes 1 and 2, a uint64_t at 4 fills bytes 4 to 11. There is no bounds
// check, so the buffer must have its full size beforehand.
template <class T> void put(std::vector<uint8_t>& b, std::size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}
// Lays the floats end to end, four bytes each: four values at 12 fill bytes 12 to 27.
void putFloats(std::vector<uint8_t>& b, std::size_t at, std::initializer_list<float> values) {
    for (float v : values) {
        put(b, at, v);
        at += 4;
    }
}

// Builds the six-axis form, 52 bytes with 3 in front: the status at 1, the client at 4, the
// quaternion at 12, the rotation rate at 28 and the user acceleration at 40. The last float ends
// exactly at byte 52, and the decoder wants that exact length.
std::vector<uint8_t> report6(uint64_t client, uint16_t status) {
    std::vector<uint8_t> b(52, 0);
    b[0] = 3;
    put(b, 1, status);
    put(b, 4, client);
    putFloats(b, 12, {0, 0, 0.6f, 0.8f}); // 73.7 degrees about z
    putFloats(b, 28, {0.1f, 0.2f, 0.3f});
    putFloats(b, 40, {0.01f, 0.02f, 0.03f});
    return b;
}

// Level, the field 30 uT north and 40 uT down (h = 30) plus a bias.
std::vector<uint8_t> report9(uint64_t client, float baseAccuracy) {
    // The nine-axis form is 88 bytes with 2 in front. Unlike the six-axis form it has the level in
    // byte 1, which moves the status to 2, and its floats start at 16 instead of 12.
    std::vector<uint8_t> b(88, 0);
    b[0] = 2;
    b[1] = 3;
    put(b, 2, uint16_t(0x108));
    put(b, 4, client);
    // The field still includes the bias stored at 76, and the decoder subtracts it: 31 - 1 = 30, 2
    // - 2 = 0 and -37 - 3 = -40.
    putFloats(b, 16, {31, 2, -37});
    putFloats(b, 28, {0, 0, 0, 2}); // normalised to the identity
    putFloats(b, 44, {0.5f, 0, 0});
    putFloats(b, 56, {0, 0.1f, 0});
    // The heading in degrees, then the base accuracy, from which the decoder works out the
    // accuracy of the sample.
    putFloats(b, 68, {123.0f, baseAccuracy});
    putFloats(b, 76, {1, 2, 3});
    return b;
}

// Wraps a payload as a vendor event on the usage page that addService() also uses. The usage stays
// 4 even for six-axis reports, since the decoder tells the forms apart by the first payload byte
// and the length.
HIDEventRef event(std::vector<uint8_t> bytes, uint64_t ticks = 2'000'000'000) {
    return HIDEventCreateVendorDefinedEvent(ticks, 0xFF0C, 4, 0, std::move(bytes));
}

} // namespace

TEST(QJSensorFusionServiceFastPathTest, SixAxisReports) {
    QJSensorFusionService::Sample s;
    // A client of 0 asks for no particular client, so the report of client 7 is taken.
    ASSERT_TRUE(QJSensorFusionServiceFastPath::populateDeviceMotion(event(report6(7, 0x110)), 0, s));
    EXPECT_DOUBLE_EQ(s.timestamp, QJCommonMachTicksToSeconds(2'000'000'000));
    EXPECT_FLOAT_EQ(s.quaternion[2], 0.6f);
    EXPECT_FLOAT_EQ(s.quaternion[3], 0.8f);
    EXPECT_FLOAT_EQ(s.rotationRate[2], 0.3f);
    EXPECT_FLOAT_EQ(s.userAcceleration[0], 0.01f);
    // The six-axis form carries no field, heading, accuracy or level. The sample gets fixed values
    // in their place: a zero field, -1 for heading and accuracy, and 255 for the level.
    EXPECT_EQ(s.magneticField[0], 0.0f);
    EXPECT_EQ(s.heading, -1.0f);
    EXPECT_EQ(s.accuracy, -1.0f);
    EXPECT_EQ(s.level, 255);
    EXPECT_EQ(s.mode, 1);
    EXPECT_EQ(s.status, 0x110);
    EXPECT_EQ(s.variant, 3);
    EXPECT_EQ(s.clientIdentifier, 7u);
    // The fast path's own client only; a foreign one is dropped without a line.
    pvtest::LogCapture log;
    EXPECT_TRUE(QJSensorFusionServiceFastPath::populateDeviceMotion(event(report6(7, 0)), 7, s));
    EXPECT_FALSE(QJSensorFusionServiceFastPath::populateDeviceMotion(event(report6(8, 0)), 7, s));
    EXPECT_TRUE(log.lines().empty());
}

TEST(QJSensorFusionServiceFastPathTest, NineAxisReportsAndTheHeadingAccuracy) {
    struct Case {
        // The base is what the report says, the accuracy what the sample must hold. The expected
        // values go up to the next multiple of 5, with 10 as the least and 180 as the most: 12
        // gives 15, 3 gives 10, 200 gives 180, and 15 stays as it is. A negative base comes
        // through as -1.
        float base;
        float accuracy;
    };
    // A base accuracy that is not a number is no accuracy at all: the worst, as the compass says.
    for (const Case& c : {Case{-1, -1}, Case{12, 15}, Case{3, 10}, Case{200, 180}, Case{15, 15},
                          Case{std::nanf(""), 180}}) {
        QJSensorFusionService::Sample s;
        ASSERT_TRUE(QJSensorFusionServiceFastPath::populateDeviceMotion(event(report9(9, c.base)), 0, s));
        EXPECT_FLOAT_EQ(s.accuracy, c.accuracy) << c.base;
        EXPECT_FLOAT_EQ(s.quaternion[3], 1.0f);
        EXPECT_FLOAT_EQ(s.magneticField[0], 30.0f);
        EXPECT_FLOAT_EQ(s.magneticField[2], -40.0f);
        EXPECT_FLOAT_EQ(s.heading, 123.0f);
        EXPECT_EQ(s.level, 3);
        EXPECT_EQ(s.mode, 2);
        EXPECT_EQ(s.status, 0x108);
        EXPECT_EQ(s.variant, 15);
        EXPECT_FLOAT_EQ(s.rotationRate[0], 0.5f);
    }
    // The client filter holds for the nine-axis form too: a report of client 9 is refused when 10
    // is asked for.
    QJSensorFusionService::Sample s;
    EXPECT_FALSE(QJSensorFusionServiceFastPath::populateDeviceMotion(event(report9(9, 5)), 10, s));
}

// The compass widens its heading accuracy while a cover is attached; the fused reports' accuracy follows
// the compass that is running, the coprocessor's own (a device with the device-motion service).
class FusedHeadingAccuracyTest : public ::testing::Test {
protected:
    // The platform is set before the compass is created, so that creation already sees it. The
    // compass is made on the motion thread and then registered as the instance, which is how the
    // static decoder can reach it. The fixture keeps the ownership.
    FusedHeadingAccuracyTest() {
        QJPlatformInfo::resetCachesForTesting(74);
        QJMotionCore::runSync([this] { fCompass.reset(QJCompass::create()); });
        QJCompass::setInstanceForTesting(fCompass.get());
    }
    // The registration goes first, because the instance is a bare pointer to the compass destroyed
    // on the next line. The platform and the daemon cache are shared by the whole process, so both
    // are put back for the tests that follow.
    ~FusedHeadingAccuracyTest() override {
        QJCompass::setInstanceForTesting(nullptr, false);
        QJMotionCore::runSync([this] { fCompass.reset(); });
        pvtest::drain();
        QJPlatformInfo::resetCachesForTesting();
        QJDaemonCache::instance()->clear("PreviousCoverOpenTimestamp", -1);
    }
    std::unique_ptr<QJCompass> fCompass;
};

TEST_F(FusedHeadingAccuracyTest, TheCompasssCoverCorrectionWidensIt) {
    ASSERT_NE(fCompass, nullptr);
    // The last case repeats the first, to show that the correction ends with the cover and does
    // not stick.
    struct Case {
        bool coverAttached;
        float accuracy;
    };
    // h = 30 uT: 12 + asin(5 / 30) = 21.6 degrees, 25 in steps of 5.
    for (const Case& c : {Case{false, 15}, Case{true, 25}, Case{false, 15}}) {
        QJSensorFusionService::Sample s;
        // The result leaves the block in locals and is asserted outside: a failing ASSERT inside
        // the lambda would only return from the lambda, and the test would go on.
        bool decoded = false;
        QJMotionCore::runSync([&] {
            // Starting and decoding share one block on the motion thread, so no other work of that
            // thread can change the compass between them.
            fCompass->start(c.coverAttached);
            decoded = QJSensorFusionServiceFastPath::populateDeviceMotion(event(report9(9, 12)), 0, s);
        });
        ASSERT_TRUE(decoded);
        EXPECT_FLOAT_EQ(s.accuracy, c.accuracy) << c.coverAttached;
    }
}

TEST(QJSensorFusionServiceFastPathTest, WhatIsNoReport) {
    struct Case {
        const char* name;
        HIDEventRef event;
        const char* line;
    };
    // One byte too many. The first byte still says 3, yet the length does not fit, and the log
    // then names type 255 instead of 3.
    std::vector<uint8_t> long6 = report6(0, 0);
    long6.push_back(0);
    for (const Case& c :
         {Case{"no event", nullptr, "#Warning Device motion event ref invalid"},
          Case{"empty", event({}), "Empty payload, returning"},
          Case{"53 bytes of form 3", event(long6), "Unexpected device motion report type 255, returning"},
          Case{"form 1", event({1, 0, 0, 0, 0}), "Unexpected device motion report type 1, returning"},
          Case{"no vendor data", HIDEventCreate(kHIDEventTypeAccelerometer, 1, {1, 2, 3}),
               "Empty payload, returning"}}) {
        // A fresh capture for each case, as two cases expect the same line and an earlier one must
        // not satisfy a later one.
        pvtest::LogCapture log;
        QJSensorFusionService::Sample s;
        // A value that is not the default, so the checks below prove that a failed decode resets
        // the sample to timestamp -1 and the identity quaternion instead of leaving it alone.
        s.timestamp = 5;
        EXPECT_FALSE(QJSensorFusionServiceFastPath::populateDeviceMotion(c.event, 0, s)) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
        EXPECT_EQ(s.timestamp, -1.0) << c.name;
        EXPECT_EQ(s.quaternion[3], 1.0f) << c.name;
    }
}

TEST(QJSensorFusionServiceFastPathTest, RandomPayloads) {
    // The fixed seed makes each run see the same payloads, so a failure can be repeated.
    std::mt19937 rng(49);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 3000; ++i) {
        // Sizes run from 0 to 99, thirty times each, which includes both valid lengths and the
        // empty payload.
        const std::size_t size = std::size_t(i % 100);
        std::vector<uint8_t> bytes(size);
        for (auto& b : bytes)
            b = uint8_t(byte(rng));
        // Random first bytes seldom name a known form, so every third payload is given one. At i =
        // 288 the size is 88 and the first byte 2, and random floats go through the whole
        // nine-axis decoding.
        if (size > 0 && i % 3 == 0)
            bytes[0] = uint8_t(2 + (i % 2));
        QJSensorFusionService::Sample s;
        const bool decoded = QJSensorFusionServiceFastPath::populateDeviceMotion(event(bytes), 0, s);
        // Form and length alone decide; the contents, even floats that are not numbers, never
        // cause a refusal. The size test comes first because an empty payload has no bytes[0].
        EXPECT_EQ(decoded, size > 0 && ((bytes[0] == 3 && size == 52) || (bytes[0] == 2 && size == 88)))
            << size;
    }
}

namespace {

// Runs the services against the simulated HID system under a virtual clock. Tests build and drive
// a service on the motion thread, post events to the simulated device, drain, and then read
// fSamples.
class SPUServiceTest : public pvtest::VirtualClockTest {
protected:
    SPUServiceTest() { pvsim::HID::reset(); }
    // The services hold pointers to fSettings and fSamples, so they are destroyed here, on the
    // motion thread, while both still exist. The simulated HID system is reset only after its
    // users are gone.
    ~SPUServiceTest() override {
        QJMotionCore::runSync([this] {
            fService.reset();
            fFastPath.reset();
        });
        pvsim::HID::reset();
    }
    // The registry ID comes from the usage, 0x904 for usage 4, so a test may add only one service
    // for each usage.
    uint64_t addService(uint32_t usage) {
        pvsim::HID::ServiceDescription description;
        description.usagePage = 0xFF0C;
        description.usage = usage;
        description.registryID = 0x900 + usage;
        pvsim::HID::addService(description);
        return description.registryID;
    }
    // Reads back the interval last written to the device, in microseconds. A result of -1 means
    // that no number was written, which keeps it apart from the 0 written by a stop.
    int64_t reportInterval(uint64_t id) {
        int64_t v = -1;
        auto n = PVCast<PVNumber>(pvsim::HID::writtenProperty(id, "ReportInterval"));
        if (n)
            n->getSInt64(v);
        return v;
    }
    // The context must be the address of fSamples, as the cast is unchecked.
    static void onSample(const QJSensorFusionService::Sample& s, int32_t, void* context) {
        static_cast<std::vector<QJSensorFusionService::Sample>*>(context)->push_back(s);
    }

    QJFakeMotionSettings fSettings;
    std::unique_ptr<QJSensorFusionServiceSPU> fService;
    std::unique_ptr<QJSensorFusionServiceFastPath> fFastPath;
    std::vector<QJSensorFusionService::Sample> fSamples;
};

} // namespace

TEST_F(SPUServiceTest, SixAxisStartsStopsAndKeepsItsDevice) {
    const uint64_t id = addService(5);
    QJMotionCore::runSync([this] {
        fService = std::make_unique<QJSensorFusionService6AxisSPU>(1, QJIoHidInterface::instance(),
                                                                   &fSettings, false);
        fService->setSampleCallback(onSample, &fSamples);
        // start() has not been called, yet the interval reaches the device: 0.01 s is written as
        // 10000.
        fService->setUpdateInterval(0.01);
    });
    pvtest::drain();
    EXPECT_EQ(reportInterval(id), 10000);
    // Kept to show that stopping only sets the interval to 0, and that the restart uses the same
    // device again.
    const auto device = fService->device();
    ASSERT_NE(device, nullptr);
    QJMotionCore::runSync([this] { fService->stop(); });
    pvtest::drain();
    EXPECT_EQ(reportInterval(id), 0);
    QJMotionCore::runSync([this] { fService->start(); });
    pvtest::drain();
    EXPECT_EQ(reportInterval(id), 10000);
    EXPECT_EQ(fService->device(), device);
    pvsim::HID::postEvent(id, event(report6(0, 0x100)));
    pvtest::drain();
    ASSERT_EQ(fSamples.size(), 1u);
    EXPECT_EQ(fSamples[0].variant, 3);
    // Not a report: nothing published.
    pvsim::HID::postEvent(id, event({3, 1, 2}));
    pvtest::drain();
    EXPECT_EQ(fSamples.size(), 1u);
}

TEST_F(SPUServiceTest, NineAxisDecodesCompassReports) {
    const uint64_t id = addService(4);
    QJMotionCore::runSync([this] {
        fService = std::make_unique<QJSensorFusionService9AxisSPU>(2, QJIoHidInterface::instance(),
                                                                   &fSettings, false);
        fService->setSampleCallback(onSample, &fSamples);
        fService->start();
    });
    pvtest::drain();
    // No interval was set, so the default of 0.005 s is written as 5000.
    EXPECT_EQ(reportInterval(id), 5000);
    pvsim::HID::postEvent(id, event(report9(0, 12)));
    pvtest::drain();
    ASSERT_EQ(fSamples.size(), 1u);
    EXPECT_EQ(fSamples[0].variant, 15);
    EXPECT_FLOAT_EQ(fSamples[0].accuracy, 15.0f);
}

TEST_F(SPUServiceTest, TheFastPathTakesItsOwnClientsReportsOnly) {
    const uint64_t id = addService(4);
    auto* fastPath = new QJSensorFusionServiceFastPath(2, 1, 1, &fSettings, false);
    // Captured before the start, since opening the channel writes the line checked below.
    pvtest::LogCapture log;
    QJMotionCore::runSync([&] {
        fService.reset();
        fFastPath.reset(fastPath);
        fFastPath->setSampleCallback(onSample, &fSamples);
        fFastPath->start();
    });
    pvtest::drain();
    const uint32_t client = fFastPath->clientIdentifier();
    // The ID must not be 0, because the decoder takes 0 to mean any client and would let the
    // neighbouring report through.
    ASSERT_NE(client, 0u);
    EXPECT_TRUE(log.contains("Fast path has been initialized,clientID,"));
    pvsim::HID::postEvent(id, event(report9(client, 12)));
    pvsim::HID::postEvent(id, event(report9(client + 1, 12)));
    pvtest::drain();
    ASSERT_EQ(fSamples.size(), 1u);
    EXPECT_EQ(fSamples[0].clientIdentifier, client);
    QJSensorFusionService::Sample last;
    QJMotionCore::runSync([&] { fFastPath->getLastSample(last); });
    EXPECT_EQ(last.variant, 15);
    // Into the background: the channel closes.
    QJMotionCore::runSync([&] { fFastPath->applicationStateChanged(false); });
    EXPECT_EQ(fFastPath->clientIdentifier(), 0u);
    EXPECT_TRUE(log.contains("Fast path is being closed,clientID,"));
    QJMotionCore::runSync([&] { fFastPath->getLastSample(last); });
    // Closing replaces the stored sample with one at time 0, not at the -1 of a sample that was
    // never filled.
    EXPECT_EQ(last.timestamp, 0.0);
    // A channel that does not open leaves the device without a client: its reports are ignored.
    pvsim::HID::setFastPathFails(true);
    QJMotionCore::runSync([&] { fFastPath->applicationStateChanged(true); });
    // The failure covers just this one attempt to open.
    pvsim::HID::setFastPathFails(false);
    EXPECT_EQ(fFastPath->clientIdentifier(), 0u);
    pvsim::HID::postEvent(id, event(report9(0, 12)));
    pvtest::drain();
    EXPECT_EQ(fSamples.size(), 1u);
    QJMotionCore::runSync([&] { fFastPath.reset(); });
}

// The fast-path compass holds its own channel on the same device-motion service: the device-motion fast
// path still opens one of its own and takes its own client's reports.
TEST_F(SPUServiceTest, TheFastPathOpensBesideTheCompasssChannel) {
    const uint64_t id = addService(4);
    // Declared outside the block because the compass's channel must stay open across the later
    // blocks, until the last one releases it.
    std::unique_ptr<QJIoHidFastPathInterface> compassInterface;
    std::shared_ptr<QJIoHidFastPathInterface::FastPathDevice> compass;
    bool compassOpen = false;
    uint32_t compassClient = 0;
    QJMotionCore::runSync([&] {
        compassInterface = std::make_unique<QJIoHidFastPathInterface>();
        compass = std::dynamic_pointer_cast<QJIoHidFastPathInterface::FastPathDevice>(
            compassInterface->buildDevice({0xFF0C, 4}));
        if (!compass)
            return;
        compass->setCallback([](void*, void*, const HIDServiceClientRef&, const HIDEventRef&) {}, nullptr);
        compassOpen = compass->initializeFastPath(PVDictionary::create(
            {{"useMag", PVNumber::createSInt32(1)}, {"mode", PVNumber::createSInt32(2)}}));
        // The length is checked before the copy into four bytes; without a usable property the
        // client stays 0 and the comparisons below fail.
        if (auto data = PVCast<PVData>(compass->copyProperty("client")); data && data->length() == 4)
            std::memcpy(&compassClient, data->bytes(), 4);
        fFastPath = std::make_unique<QJSensorFusionServiceFastPath>(2, 1, 1, &fSettings, false);
        fFastPath->setSampleCallback(onSample, &fSamples);
        fFastPath->start();
    });
    EXPECT_TRUE(compassOpen);
    const uint32_t client = fFastPath->clientIdentifier();
    EXPECT_NE(client, 0u);
    EXPECT_NE(client, compassClient);
    // The compass's report is posted first, so a fast path without a filter would deliver two
    // samples.
    pvsim::HID::postEvent(id, event(report9(compassClient, 12)));
    pvsim::HID::postEvent(id, event(report9(client, 12)));
    pvtest::drain();
    EXPECT_EQ(fSamples.size(), client != 0 ? 1u : 0u);
    for (const auto& sample : fSamples)
        EXPECT_EQ(sample.clientIdentifier, client);
    // The device-motion fast path closes; the compass keeps its channel.
    QJMotionCore::runSync([&] { fFastPath->stop(); });
    EXPECT_TRUE(compass && compass->isInitialized());
    EXPECT_EQ(pvsim::HID::fastPathClients(pvsim::HID::service(id)), (std::vector<uint32_t>{compassClient}));
    // The motion thread releases what it built.
    QJMotionCore::runSync([&] {
        // The device is let go before the interface that built it.
        fFastPath.reset();
        compass.reset();
        compassInterface.reset();
    });
}
