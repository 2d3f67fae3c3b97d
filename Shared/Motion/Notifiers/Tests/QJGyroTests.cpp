// The gyroscope: the dt scale factor from the registry record (and the implausible factors refused), how
// it is applied, the device configuration for data and temperature intervals, the decoding of the
// subtype word, and the temperature notifications.
#include "Shared/Motion/Notifiers/QJGyro.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Core/PVCore.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"
#include "Shared/Motion/Msl/JXMslGyroMagnetometer.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/Logger/Testing/JXMslLoggerCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_gyro_tests {

namespace {

constexpr QJPlatformInfo::Hardware kWatchWithSensors = 52; // gyro present, Juniper coprocessor bit 0
constexpr QJPlatformInfo::Hardware kNoMotionSensors = 0;   // an unknown device: no motion providers

std::vector<uint8_t> record(uint16_t version, uint16_t dt, uint16_t rate, size_t length = 10) {
    std::vector<uint8_t> bytes(length, 0xEE);
    auto put = [&](size_t at, uint16_t v) {
        if (at + 1 < bytes.size())
            bytes[at] = uint8_t(v), bytes[at + 1] = uint8_t(v >> 8);
    };
    put(0, version);
    put(4, dt);
    put(8, rate);
    return bytes;
}

template <class T> void collect(const T* sample, void* context) {
    static_cast<std::vector<T>*>(context)->push_back(*sample);
}

HIDEventRef gyroEvent(double seconds, double x, uint32_t subtype) {
    return HIDEventCreate(kHIDEventTypeGyro, uint64_t(std::llround(seconds * 1e9)),
                          {x, -x, 0.5, 0, double(subtype)});
}

class GyroTest : public pvtest::VirtualClockTest {
protected:
    GyroTest() {
        pvsim::HID::reset();
        QJPlatformInfo::resetCachesForTesting(kWatchWithSensors);
    }
    ~GyroTest() override {
        QJMotionCore::runSync([this] {
            fData.reset();
            fTemperature.reset();
            fGyro.reset();
        });
        pvsim::HID::reset();
        QJPlatformInfo::resetCachesForTesting();
    }

    uint64_t addService(double temperatureHundredths) {
        pvsim::HID::ServiceDescription description;
        description.usagePage = 0xFF00;
        description.usage = 9;
        description.registryID = 0x6E0;
        description.properties = PVDictionary::create(
            {{"VeltrixVoltageDictionary",
              PVDictionary::create({{"GYRO_TEMP", PVNumber::createDouble(temperatureHundredths)}})}});
        pvsim::HID::addService(description);
        return 0x6E0;
    }
    void make() {
        QJMotionCore::runSync([&] { fGyro = std::make_unique<QJGyro>(); });
    }
    PVTypeRef written(const char* key) { return pvsim::HID::writtenProperty(0x6E0, key); }

    std::unique_ptr<QJGyro> fGyro;
    std::vector<QJGyro::Sample> fSamples;
    std::vector<QJGyro::Temperature> fTemperatures;
    std::unique_ptr<CallbackDispatcher<QJGyro::Sample>> fData =
        std::make_unique<CallbackDispatcher<QJGyro::Sample>>(&collect<QJGyro::Sample>, &fSamples);
    std::unique_ptr<CallbackDispatcher<QJGyro::Temperature>> fTemperature =
        std::make_unique<CallbackDispatcher<QJGyro::Temperature>>(&collect<QJGyro::Temperature>,
                                                                  &fTemperatures);
};

} // namespace

TEST(GyroScaleFactorTest, TheRecordGivesTheFactorOrIsRefused) {
    struct Case {
        std::vector<uint8_t> bytes;
        unsigned hardware;
        bool ok;
        double scale;
    } cases[] = {
        {record(1, 1250, 800), 52, true, 1.0},
        {record(1, 1250, 0), 52, true, 1.0},     // rate 0: 800 Hz for a dt under 1500 us
        {record(1, 2500, 0), 52, true, 0.5},     // and 200 Hz otherwise
        {record(1, 1300, 800), 104, true, 1.04}, // these parts' rate is always set by hand
        {record(1, 5000, 100), 52, true, 0.5},
        {record(2, 1250, 800, 64), 52, true, 1.0}, // longer records and later versions are read
        {record(1, 0, 800), 52, false, 0},         // dt 0 would turn every interval into 0
        {record(1, 0, 0), 52, false, 0},
        {record(1, 5000, 800), 52, false, 0},    // 4.0: not a real part
        {record(0, 1250, 800), 52, false, 0},    // version 0
        {record(1, 1250, 800, 9), 52, false, 0}, // short
        {{}, 52, false, 0},
    };
    for (const auto& c : cases) {
        double scale = -1;
        EXPECT_EQ(QJGyro::scaleFactorFromRecord(c.bytes.data(), c.bytes.size(), c.hardware, scale), c.ok)
            << c.bytes.size();
        EXPECT_NEAR(scale, c.ok ? c.scale : -1, 1e-12);
    }
}

TEST(GyroScaleFactorTest, RandomRecordsGivePlausibleFactorsOrNone) {
    std::mt19937 random(131);
    for (int round = 0; round < 5000; ++round) {
        std::vector<uint8_t> bytes(random() % 16);
        for (auto& b : bytes)
            b = uint8_t(random());
        double scale = -1;
        if (QJGyro::scaleFactorFromRecord(bytes.data(), bytes.size(), random() % 2 ? 104 : 52, scale)) {
            EXPECT_GE(scale, QJGyro::kMinimumPlausibleScale);
            EXPECT_LE(scale, QJGyro::kMaximumPlausibleScale);
        } else {
            EXPECT_EQ(scale, -1);
        }
    }
}

TEST(GyroScaleFactorTest, ItIsAppliedToAllIntervalsOnlyWithACoprocessor) {
    struct Case {
        uint64_t caps;
        double interval;
        double expected;
    } cases[] = {
        {0, 0.02, 0.02}, {0, 0.005, 0.0025}, {0, 0.01, 0.005}, {0, 0, 0},
        {0, -1, -1},     {1, 0.02, 0.01},    {2, 0.02, 0.01},  {3, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(QJGyro::applyDtScaleFactor(c.interval, 0.5, c.caps), c.expected)
            << c.caps << " " << c.interval;
}

TEST_F(GyroTest, TheScaleFactorComesFromTheGyroRegistryEntry) {
    pvtest::LogCapture log;
    pvtest::TemporaryRoot root;
    auto bytes = record(1, 2500, 0);
    pvtest::writeDeviceProfile(
        root,
        PVDictionary::create(
            {{"Registry", PVArray::create({PVDictionary::create(
                              {{"Name", PVString::create("gyro")},
                               {"Properties",
                                PVDictionary::create({{"gyro-interrupt-calibration",
                                                       PVData::create(bytes.data(), bytes.size())}})}})})}}));
    make();
    EXPECT_DOUBLE_EQ(fGyro->dtScaleFactor(), 0.5);
    EXPECT_TRUE(log.contains("Manually set gyro-interrupt-calibration to 200"));
    EXPECT_TRUE(log.contains("dt at rate 200 Hz = 2500 us, scaleFactor = 0.500000"));
    QJMotionCore::runSync([&] { fGyro.reset(); });
    PVDevice::reload();
}

TEST_F(GyroTest, WithoutARecordTheFactorStaysOne) {
    pvtest::LogCapture log;
    make();
    EXPECT_EQ(fGyro->dtScaleFactor(), 1.0);
    EXPECT_TRUE(log.contains("Cannot get gyro-interrupt-calibration property"));
}

// A device without a gyroscope (the built-in simulated device) looks for no record, so it has none to miss.
TEST_F(GyroTest, ADeviceWithoutAGyroscopeLooksForNoRecord) {
    QJPlatformInfo::resetCachesForTesting(kNoMotionSensors);
    pvtest::LogCapture log;
    make();
    EXPECT_EQ(fGyro->dtScaleFactor(), 1.0);
    EXPECT_FALSE(log.contains("Cannot get gyro-interrupt-calibration property"));
}

TEST_F(GyroTest, TheReportIntervalFollowsTheFasterOfDataAndTemperature) {
    addService(2550);
    make();
    ASSERT_TRUE(fGyro->addDispatcher(1, fTemperature.get(), 0.2));
    EXPECT_EQ(fGyro->temperatureInterval(), 1.0); // at least 1 s
    EXPECT_TRUE(PVEqual(written("ReportInterval"), PVNumber::createSInt32(1000000)));
    EXPECT_TRUE(PVEqual(written("BatchInterval"), PVNumber::createSInt32(15000)));
    auto properties = PVCast<PVDictionary>(written("GyroProperties"));
    ASSERT_TRUE(properties);
    EXPECT_TRUE(PVEqual(properties->valueForKey("GyroMeasurementRange"), PVNumber::createSInt32(2000)));
    EXPECT_EQ(properties->count(), 5u);

    ASSERT_TRUE(fGyro->addDispatcher(0, fData.get(), 0.01));
    EXPECT_TRUE(PVEqual(written("ReportInterval"), PVNumber::createSInt32(10000)));
    EXPECT_EQ(fGyro->minimumUpdateInterval(0), 0.01); // dt factor 1 without a record
    fGyro->removeDispatcher(0, fData.get());
    EXPECT_TRUE(PVEqual(written("ReportInterval"), PVNumber::createSInt32(1000000)));
    fGyro->removeDispatcher(1, fTemperature.get());
    EXPECT_EQ(fGyro->temperatureInterval(), 0); // off
    EXPECT_TRUE(PVEqual(written("ReportInterval"), PVNumber::createSInt32(0)));

    QJMotionCore::runSync([&] { EXPECT_TRUE(fGyro->setLowNoiseMode(true)); });
    EXPECT_TRUE(PVEqual(written("GyroForcePWMMode"), PVBoolean::trueValue()));
}

TEST_F(GyroTest, SamplesCarryTheSampleNumberAndTriggerAndTemperaturesComeOncePerInterval) {
    const uint64_t id = addService(2550);
    make();
    ASSERT_TRUE(fGyro->addDispatcher(0, fData.get(), 0.01));
    ASSERT_TRUE(fGyro->addDispatcher(1, fTemperature.get(), 1.0));
    pvsim::HID::postEvents(id, {
                                   gyroEvent(10.0, 1.5, (5u << 16) | 0x300), // trigger enabled and on
                                   gyroEvent(10.4, 2.5, (6u << 16) | 0x100), // enabled only
                                   gyroEvent(11.0, 3.5, 0x200),              // on only
                                   gyroEvent(11.01, 4.5, 0),                 // a second after the first read
                                   HIDEventCreate(kHIDEventTypeAccelerometer, 1, {1, 2, 3}),
                               });
    pvtest::drain();
    ASSERT_EQ(fSamples.size(), 4u);
    EXPECT_EQ(fSamples[0].sampleNumber, 5);
    EXPECT_EQ(fSamples[0].triggerOn, 1);
    EXPECT_EQ(fSamples[1].sampleNumber, 6);
    EXPECT_EQ(fSamples[1].triggerOn, 0);
    EXPECT_EQ(fSamples[2].triggerOn, 0);
    EXPECT_EQ(fSamples[0].rotationRate.y, -1.5f);
    EXPECT_DOUBLE_EQ(fSamples[3].timestamp, 11.01);
    ASSERT_EQ(fTemperatures.size(), 2u);
    EXPECT_DOUBLE_EQ(fTemperatures[0].timestamp, 10.0);
    EXPECT_FLOAT_EQ(fTemperatures[0].temperature, 25.5f);
    EXPECT_DOUBLE_EQ(fTemperatures[1].timestamp, 11.01);
}

// The status word as the HID service delivers it reaches the motion-sensor log whole, with the sample
// number modulo 3 and both trigger bits taken from that same word; the temperature read goes beside it.
TEST_F(GyroTest, TheLoggedSampleCarriesTheDeliveredStatusWordAndWhatItHolds) {
    qjtest::JXMslLoggerCapture msl;
    ASSERT_TRUE(msl.active());
    const uint64_t id = addService(2550);
    QJFakeMotionSettings settings;
    settings.put("LogGyro", true);
    QJMotionCore::runSync([&] { fGyro = std::make_unique<QJGyro>(&settings); });
    ASSERT_TRUE(fGyro->addDispatcher(0, fData.get(), 0.01));
    ASSERT_TRUE(fGyro->addDispatcher(1, fTemperature.get(), 1.0));
    struct Case {
        uint32_t word;
        uint32_t mod3;
        bool enabled, on;
    };
    const Case cases[] = {{(5u << 16) | 0x300, 2, true, true},
                          {(0xFFFFu << 16) | 0x100, 0, true, false},
                          {(7u << 16) | 0x200, 1, false, true},
                          {0, 0, false, false}};
    std::vector<HIDEventRef> events;
    for (size_t i = 0; i < std::size(cases); ++i)
        events.push_back(gyroEvent(10.0 + 0.1 * double(i), 1.5, cases[i].word));
    pvsim::HID::postEvents(id, events);
    pvtest::drain();
    ASSERT_EQ(fSamples.size(), std::size(cases));

    std::vector<const JXMsl::Gyro*> gyros;
    int temperatures = 0;
    auto items = msl.items();
    for (const auto& item : items) {
        if (item->gyro)
            gyros.push_back(item->gyro.get());
        if (item->gyroTemperature) {
            ++temperatures;
            EXPECT_FLOAT_EQ(item->gyroTemperature->temperature, 25.5f);
        }
    }
    EXPECT_EQ(temperatures, 1);
    ASSERT_EQ(gyros.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const JXMsl::Gyro& g = *gyros[i];
        EXPECT_TRUE(g.has.subType && g.has.sampleNumMod3 && g.has.triggerEnabled && g.has.triggerOn);
        EXPECT_EQ(g.subType, cases[i].word);
        EXPECT_EQ(g.sampleNumMod3, cases[i].mod3);
        EXPECT_EQ(g.triggerEnabled, cases[i].enabled);
        EXPECT_EQ(g.triggerOn, cases[i].on);
        EXPECT_DOUBLE_EQ(g.timestamp, 10.0 + 0.1 * double(i));
        EXPECT_FLOAT_EQ(g.x, 1.5f);
        EXPECT_FLOAT_EQ(g.y, -1.5f);
    }
}

TEST_F(GyroTest, WithoutAGyroDeviceOperationsFailButIntervalsAreKept) {
    QJPlatformInfo::resetCachesForTesting(QJPlatformInfo::kHardwareSimulator);
    make();
    ASSERT_TRUE(fGyro->addDispatcher(0, fData.get(), 0.02));
    EXPECT_EQ(fGyro->dataInterval(), 0.02);
    QJMotionCore::runSync([&] {
        EXPECT_FALSE(fGyro->setLowNoiseMode(true));
        EXPECT_FALSE(fGyro->setGyroBatchInterval(0.02));
        float temperature = 0;
        EXPECT_FALSE(fGyro->readTemperature(temperature));
    });
    EXPECT_EQ(fGyro->device(), nullptr);
}

}  // namespace qj_gyro_tests
