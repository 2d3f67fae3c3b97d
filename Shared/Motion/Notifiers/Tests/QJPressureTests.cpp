// The barometer and the filtered pressure over the simulated event system: the compensation of the
// pressure-bias fit, the stream each notification gets, the temperature read at most once a second, and
// the filtered stream that follows its spectators.
#include "Shared/Motion/Notifiers/QJPressure.h"

#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/JXMslPressureRotation.h"
#include "Shared/Motion/Msl/Logger/Testing/JXMslLoggerCapture.h"
#include "Shared/Motion/Notifiers/Tests/QJSensorNotifierTestSupport.h"

#include <cfloat>
#include <memory>
#include <utility>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_pressure_tests {

namespace {

using Sample = QJPressure::Sample;

// Drives the barometer with simulated pressure events and checks the samples its dispatchers
// collect. Three inputs meet in a sample: the event's pressure, the temperature held in a property
// of the service, and the bias fit handed over on the main queue; the fixture has a helper for
// each. The filtered notifier is itself a client of the raw stream, so its tests need the
// barometer underneath. Notifier state is inspected inside onMotion, and a collector's dispatcher
// is taken off, or its notifier destroyed, before the collector goes out of scope.
PVDictionaryRef voltages(int64_t hundredthsOfADegree) {
    return PVDictionary::create(
        {{"VeltrixVoltageDictionary",
          PVDictionary::create({{"PRESSURE_TEMP", PVNumber::createSInt64(hundredthsOfADegree)}})}});
}

class PressureTest : public qjtest::SensorNotifierTest {
protected:
    PressureTest() {
        // Properties hold hundredths of a degree: 2500 is the 25 degrees that the tests expect
        // unless they change it.
        fService = addService(0x20, 0x31, voltages(2500));
        fPressure = std::make_unique<QJPressure>(true);
    }
    ~PressureTest() override {
        // Runs work still queued while the notifier it may refer to exists.
        pvtest::drain();
        fPressure.reset();
    }

    void pressure(float value) { post(fService, kHIDEventTypeAtmosphericPressure, {value}); }
    // Changes only the service's property. The notifier notices at its next temperature read,
    // which can be later than the next sample.
    void setTemperature(int64_t hundredths) {
        auto service = pvsim::HID::service(fService);
        HIDServiceClientSetProperty(service, "VeltrixVoltageDictionary",
                                    voltages(hundredths)->valueForKey("VeltrixVoltageDictionary"));
    }
    // As the pressure-bias notifier delivers it: on the universe's (main) silo.
    void giveFit(float slope, float intercept, float ceiling) {
        QJPressureBiasFit fit;
        fit.fMedianTemperatureOffsetCoefficient = slope;
        fit.fMedToc_FactoryTemp = intercept;
        fit.fMaxTemp = ceiling;
        // The fit is captured by value, and the drain below has it applied before the helper
        // returns, so a caller can post a pressure straight away.
        PVDispatchQueue::main()->async([this, fit] { fPressure->onBias(0, fit); });
        pvtest::drain();
    }

    uint64_t fService = 0;
    std::unique_ptr<QJPressure> fPressure;
};

TEST_F(PressureTest, CompensationWithTheCeiling) {
    giveFit(2, 10, 40);
    struct Case {
        float temperature, want;
    };
    // The correction is in Pa and the pressure in kPa, hence the division by 1000. At 55 degrees
    // the ceiling of 40 gives 2 * 40 - 10 = 70 Pa, so 99.93. At -10 it is -30 Pa, which raises the
    // pressure: there is no lower limit.
    const Case cases[] = {
        {25, 99.96f}, // 100 - (2 * 25 - 10) / 1000
        {40, 99.93f}, // at the ceiling
        {55, 99.93f}, // above it: as if at the ceiling
        {-10, 100.03f},
    };
    onMotion([&] {
        ASSERT_TRUE(fPressure->hasBiasFit());
        for (const Case& c : cases) {
            QJMotionTypePressure value{100.0f, c.temperature};
            fPressure->temperatureCompensation(value);
            EXPECT_FLOAT_EQ(value.pressure, c.want) << c.temperature;
            // The ceiling applies inside the calculation only: a sample at 55 degrees still
            // reports 55.
            EXPECT_EQ(value.temperature, c.temperature);
        }
    });
}

// The database's kind of fit: 2 Pa per degree from 38 degrees (offset 76 Pa), no maximum temperature.
TEST_F(PressureTest, CompensationWithADatabaseFit) {
    giveFit(2, 76, FLT_MAX);
    onMotion([&] {
        // At 38 degrees 2 * 38 - 76 is 0, so nothing changes; at 48 it is 20 Pa and at 70 it is 64
        // Pa. With FLT_MAX as the maximum, no temperature here is cut.
        for (auto [temperature, want] : {std::pair{38.0f, 100.0f}, {48.0f, 99.98f}, {70.0f, 99.936f}}) {
            QJMotionTypePressure value{100.0f, temperature};
            fPressure->temperatureCompensation(value);
            EXPECT_FLOAT_EQ(value.pressure, want) << temperature;
        }
    });
}

TEST_F(PressureTest, WithoutAFitCompensatedEqualsRaw) {
    pvtest::LogFilter sensors;
    sensors.category = "Sensors";
    pvtest::LogCapture log(sensors, kPVLogTypeDebug);
    onMotion([&] {
        QJMotionTypePressure value{100.0f, 25.0f};
        fPressure->temperatureCompensation(value);
        // Exact comparison on purpose: without a fit the value has to stay untouched, not merely
        // close.
        EXPECT_EQ(value.pressure, 100.0f);
    });
    EXPECT_TRUE(log.contains("#Warning: no bias fit, compensation not applied"));
}

TEST_F(PressureTest, ClientsOnTheCompensatedNotificationOnly) {
    qjtest::Collector<Sample> raw, compensated;
    ASSERT_TRUE(fPressure->addDispatcher(QJPressure::kNotificationCompensated, &compensated.dispatcher, 0.1));
    // A client on the compensated notification is enough to have the bias followed, before any fit
    // has arrived.
    onMotion([&] { EXPECT_TRUE(fPressure->followsBias()); });
    // The interval is written to the device in microseconds: 0.1 s becomes 100000, and 0.05 s
    // further down 50000.
    EXPECT_TRUE(
        PVEqual(pvsim::HID::writtenProperty(fService, "ReportInterval"), PVNumber::createSInt64(100000)));
    giveFit(2, 10, 40);
    pressure(100.0f);
    ASSERT_EQ(compensated.samples.size(), 1u);
    EXPECT_FLOAT_EQ(compensated.samples[0].pressure, 99.96f);
    EXPECT_EQ(compensated.samples[0].temperature, 25.0f);

    // A raw client joins at a faster rate: both streams, the device at the faster rate.
    ASSERT_TRUE(fPressure->addDispatcher(QJPressure::kNotificationRaw, &raw.dispatcher, 0.05));
    EXPECT_TRUE(
        PVEqual(pvsim::HID::writtenProperty(fService, "ReportInterval"), PVNumber::createSInt64(50000)));
    pressure(101.0f);
    ASSERT_EQ(raw.samples.size(), 1u);
    EXPECT_EQ(raw.samples[0].pressure, 101.0f);
    // The compensated client asked for 0.1 s and no time has passed since its last sample, yet it
    // gets this one too: the faster device rate reaches both clients.
    ASSERT_EQ(compensated.samples.size(), 2u);

    // Nobody on notification 1 any more: the bias is no longer followed.
    fPressure->removeDispatcher(QJPressure::kNotificationCompensated, &compensated.dispatcher);
    onMotion([&] { EXPECT_FALSE(fPressure->followsBias()); });
    pressure(102.0f);
    EXPECT_EQ(raw.samples.size(), 2u);
    EXPECT_EQ(compensated.samples.size(), 2u);
    fPressure->removeDispatcher(QJPressure::kNotificationRaw, &raw.dispatcher);
    pressure(103.0f); // nobody listens: dropped
    EXPECT_EQ(raw.samples.size(), 2u);
}

TEST_F(PressureTest, LogRecordsCarryTheRawPressure) {
    QJFakeMotionSettings settings;
    settings.put("LogPressure", true);
    // Replaces the fixture's notifier, which was built without settings, by one that has logging
    // on.
    fPressure = std::make_unique<QJPressure>(true, &settings);
    qjtest::Collector<Sample> compensated;
    ASSERT_TRUE(fPressure->addDispatcher(QJPressure::kNotificationCompensated, &compensated.dispatcher, 0.1));
    giveFit(2, 10, 40);
    pressure(100.0f);
    ASSERT_EQ(compensated.samples.size(), 1u);
    EXPECT_FLOAT_EQ(compensated.samples[0].pressure, 99.96f);
    const auto records = binaryLog.recordsOf<QJBinaryLogTypes::Pressure>();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].timestamp, compensated.samples[0].timestamp);
    // The record keeps 100 while the client got 99.96 for the same timestamp, so compensation must
    // not alter the value that is logged.
    EXPECT_EQ(records[0].pressure, 100.0f);
    EXPECT_EQ(records[0].temperature, 25.0f);
    fPressure->removeDispatcher(QJPressure::kNotificationCompensated, &compensated.dispatcher);
}

TEST_F(PressureTest, OneTemperatureReadPerSecond) {
    qjtest::Collector<Sample> raw;
    ASSERT_TRUE(fPressure->addDispatcher(QJPressure::kNotificationRaw, &raw.dispatcher, 0.5));
    pressure(100.0f); // first sample: read, 25 C
    setTemperature(3000);
    clock.advance(0.5);
    pressure(100.0f); // 0.5 s later: the same read
    clock.advance(1.0);
    pressure(100.0f); // 1.5 s after the read: a new one
    // Set right after the read at 1.5 s. The last sample comes at 2.4 s, only 0.9 s later, so it
    // must still show 30 degrees; -1 would mean a read too early.
    setTemperature(-100);
    clock.advance(0.9);
    pressure(100.0f);
    ASSERT_EQ(raw.samples.size(), 4u);
    EXPECT_EQ(raw.samples[0].temperature, 25.0f);
    EXPECT_EQ(raw.samples[1].temperature, 25.0f);
    EXPECT_EQ(raw.samples[2].temperature, 30.0f);
    EXPECT_EQ(raw.samples[3].temperature, 30.0f);
    fPressure->removeDispatcher(QJPressure::kNotificationRaw, &raw.dispatcher);
}

TEST_F(PressureTest, AMissingTemperatureEntryReadsZero) {
    // The outer property stays and only its PRESSURE_TEMP entry is gone. A sample is still
    // delivered, with temperature 0.
    HIDServiceClientSetProperty(pvsim::HID::service(fService), "VeltrixVoltageDictionary",
                                PVDictionary::create({}));
    qjtest::Collector<Sample> raw;
    ASSERT_TRUE(fPressure->addDispatcher(QJPressure::kNotificationRaw, &raw.dispatcher, 0.5));
    pressure(100.0f);
    ASSERT_EQ(raw.samples.size(), 1u);
    EXPECT_EQ(raw.samples[0].temperature, 0.0f);
    // Starts at 7 so that the 0 below proves a failed read overwrites its output instead of
    // leaving the old value.
    float temperature = 7;
    onMotion([&] { EXPECT_FALSE(fPressure->readTemperature(temperature)); });
    EXPECT_EQ(temperature, 0.0f);
    fPressure->removeDispatcher(QJPressure::kNotificationRaw, &raw.dispatcher);
}

TEST_F(PressureTest, FilteredPressureFollowsItsSpectators) {
    auto filtered = std::make_unique<QJFilteredPressure>(fPressure.get());
    qjtest::Collector<Sample> spectator;
    // The spectator's own interval is -1; the filter still asks the barometer for 0.04 s, which is
    // 25 Hz.
    ASSERT_TRUE(filtered->addDispatcher(0, &spectator.dispatcher, -1));
    onMotion([&] {
        EXPECT_TRUE(filtered->listens());
        EXPECT_EQ(fPressure->numberOfClients(QJPressure::kNotificationRaw), 1);
        EXPECT_EQ(fPressure->minimumUpdateInterval(QJPressure::kNotificationRaw), 0.04);
    });
    // The rate filter's smoother carries the output until the rate is known: every 26th sample at 25 Hz.
    for (int i = 0; i < 60; ++i) {
        pressure(99.5f);
        clock.advance(0.04);
    }
    // Of 60 samples the 26th and the 52nd give an output, and the 78th is never reached. The two
    // are 26 * 0.04 = 1.04 s apart.
    ASSERT_EQ(spectator.samples.size(), 2u);
    EXPECT_FLOAT_EQ(spectator.samples[1].pressure, 99.5f);
    EXPECT_EQ(spectator.samples[1].temperature, 25.0f);
    EXPECT_NEAR(spectator.samples[1].timestamp - spectator.samples[0].timestamp, 1.04, 1e-5);
    EXPECT_TRUE(binaryLog.recordsOf<QJBinaryLogTypes::PressureFiltered>().empty())
        << "LogFilteredPressure is off";
    EXPECT_TRUE(binaryLog.recordsOf<QJBinaryLogTypes::Pressure>().empty()) << "LogPressure is off";

    // The last spectator to leave also ends the filter's own subscription to the raw stream.
    filtered->removeDispatcher(0, &spectator.dispatcher);
    onMotion([&] {
        EXPECT_FALSE(filtered->listens());
        EXPECT_EQ(fPressure->numberOfClients(QJPressure::kNotificationRaw), 0);
    });

    // Going away while listening takes its dispatcher off the barometer.
    ASSERT_TRUE(filtered->addDispatcher(0, &spectator.dispatcher, -1));
    filtered.reset();
    onMotion([&] { EXPECT_EQ(fPressure->numberOfClients(QJPressure::kNotificationRaw), 0); });
    // If the filter had left its dispatcher behind, this event would call into a destroyed object.
    pressure(99.0f);
    EXPECT_EQ(spectator.samples.size(), 2u);
}

// With their settings on, the barometer logs each sample and the filter each output to the
// motion-sensor log too: a stamped item whose sample has all three fields, the filter's output time
// back in seconds and the input's temperature.
TEST_F(PressureTest, LoggedSamplesReachTheMotionSensorLogWhole) {
    qjtest::JXMslLoggerCapture msl;
    ASSERT_TRUE(msl.active());
    QJFakeMotionSettings settings;
    settings.put("LogPressure", true);
    settings.put("LogFilteredPressure", true);
    fPressure = std::make_unique<QJPressure>(true, &settings);
    auto filtered = std::make_unique<QJFilteredPressure>(fPressure.get(), &settings);
    qjtest::Collector<Sample> spectator;
    ASSERT_TRUE(filtered->addDispatcher(0, &spectator.dispatcher, -1));
    for (int i = 0; i < 60; ++i) {
        pressure(99.5f);
        clock.advance(0.04);
    }
    ASSERT_EQ(spectator.samples.size(), 2u);
    std::vector<const JXMsl::Pressure*> raw, out;
    // Keeps the items alive: the two vectors hold bare pointers into them.
    const auto items = msl.items();
    for (const auto& item : items) {
        EXPECT_TRUE(item->has.cftime);
        EXPECT_GT(item->cftime, 0.0);
        if (item->pressure)
            raw.push_back(item->pressure.get());
        if (item->pressureFiltered) {
            // ASSERT, not EXPECT, because the next line dereferences the pointer.
            ASSERT_TRUE(item->pressureFiltered->super) << "the filtered sample is filled";
            out.push_back(item->pressureFiltered->super.get());
        }
    }
    // The barometer logs all 60 inputs, the filter only its two outputs.
    ASSERT_EQ(raw.size(), 60u);
    ASSERT_EQ(out.size(), 2u);
    for (const JXMsl::Pressure* p : raw) {
        EXPECT_TRUE(p->has.timestamp && p->has.pressure && p->has.temperature);
        EXPECT_EQ(p->pressure, 99.5f);
        EXPECT_EQ(p->temperature, 25.0f);
    }
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_TRUE(out[i]->has.timestamp && out[i]->has.pressure && out[i]->has.temperature);
        // The sizes checked above make the index valid in both lists. Equal times show that the
        // log gets the same seconds value as the spectator.
        EXPECT_EQ(out[i]->timestamp, spectator.samples[i].timestamp);
        EXPECT_FLOAT_EQ(out[i]->pressure, spectator.samples[i].pressure);
        EXPECT_EQ(out[i]->temperature, 25.0f);
    }
    filtered->removeDispatcher(0, &spectator.dispatcher);
    // The filter was given a pointer to the barometer, so it goes first. Both were also handed the
    // address of the local settings and are gone before those are.
    filtered.reset();
    pvtest::drain();
    fPressure.reset();
}

} // namespace

}  // namespace qj_pressure_tests
