// The magnetometer over the simulated event system: the offset of the coexistence notifier is followed
// while the stream runs and starts from 0 at every start; logs carry the raw field, clients the
// corrected one.
#include "Shared/Motion/Notifiers/QJMagnetometer.h"

#include "Daemon/Motion/SensorCalibration/QJMagnetometerCoexistenceNotifier.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Motion/Notifiers/Tests/QJSensorNotifierTestSupport.h"

#include <memory>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_magnetometer_tests {

namespace {

using Sample = QJMagnetometer::Sample;

class MagnetometerTest : public qjtest::SensorNotifierTest {
protected:
    MagnetometerTest() {
        fService = addService(0xFF00, 10);
        fSettings.put("LogMagnetometer", true);
        fMagnetometer = std::make_unique<QJMagnetometer>(&fSettings);
    }
    ~MagnetometerTest() override { fMagnetometer.reset(); }

    void field(float x, float y, float z) { post(fService, kHIDEventTypeCompass, {x, y, z}); }
    static void offset(float x, float y, float z) {
        QJMagnetometerCoexistenceNotifier::instance()->publishOffset({x, y, z});
    }

    uint64_t fService = 0;
    QJFakeMotionSettings fSettings;
    std::unique_ptr<QJMagnetometer> fMagnetometer;
};

TEST_F(MagnetometerTest, OffsetStartsFromZeroAtEveryStart) {
    qjtest::Collector<Sample> client;
    ASSERT_TRUE(fMagnetometer->addDispatcher(0, &client.dispatcher, 0.02));
    EXPECT_TRUE(
        PVEqual(pvsim::HID::writtenProperty(fService, "ReportInterval"), PVNumber::createSInt64(20000)));
    field(10, 20, 30); // no offset yet: uncorrected
    offset(1, 2, 3);
    field(10, 20, 30);
    ASSERT_EQ(client.samples.size(), 2u);
    EXPECT_EQ(client.samples[0].field.x, 10.0f);
    EXPECT_EQ(client.samples[1].field.x, 9.0f);
    EXPECT_EQ(client.samples[1].field.z, 27.0f);

    fMagnetometer->removeDispatcher(0, &client.dispatcher); // stop
    onMotion([&] { EXPECT_FALSE(fMagnetometer->followsOffset()); });
    offset(5, 5, 5);                                                        // while stopped: not followed
    ASSERT_TRUE(fMagnetometer->addDispatcher(0, &client.dispatcher, 0.02)); // restart
    field(10, 20, 30);
    ASSERT_EQ(client.samples.size(), 3u);
    EXPECT_EQ(client.samples[2].field.x, 10.0f) << "the offset of the last run is cleared";
    offset(-1, 0, 1);
    field(10, 20, 30);
    EXPECT_EQ(client.samples[3].field.x, 11.0f);
    fMagnetometer->removeDispatcher(0, &client.dispatcher);
}

TEST_F(MagnetometerTest, LogsCarryTheRawFieldClientsTheCorrectedOne) {
    pvtest::LogFilter sensors;
    sensors.category = "Sensors";
    pvtest::LogCapture log(sensors, kPVLogTypeDebug);
    qjtest::Collector<Sample> client;
    ASSERT_TRUE(fMagnetometer->addDispatcher(0, &client.dispatcher, 0.01));
    offset(0.5f, 0.25f, 2);
    field(1.5f, -3, 4);
    ASSERT_EQ(client.samples.size(), 1u);
    EXPECT_EQ(client.samples[0].field.x, 1.0f);
    EXPECT_EQ(client.samples[0].field.y, -3.25f);
    EXPECT_EQ(client.samples[0].field.z, 2.0f);
    // The sensor name is a plain %s, private in the unified log.
    EXPECT_TRUE(log.contains("Type,<private>,x,1.50000000000000000000,y,-3.00000000000000000000,z,"
                             "4.00000000000000000000,timestamp,"));
    EXPECT_TRUE(log.contains("Received magnetometer offset (0.500000, 0.250000, 2.000000)"));
    const auto records = binaryLog.recordsOf<QJBinaryLogTypes::Magnetometer>();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].timestamp, client.samples[0].timestamp);
    EXPECT_EQ(records[0].x, 1.5f);
    EXPECT_EQ(records[0].y, -3.0f);
    EXPECT_EQ(records[0].z, 4.0f);
    fMagnetometer->removeDispatcher(0, &client.dispatcher);
}

TEST_F(MagnetometerTest, ResetCompassDacNeedsTheDevice) {
    onMotion([&] { EXPECT_FALSE(fMagnetometer->resetCompassDac()); });
    EXPECT_TRUE(pvsim::HID::journalOf("HIDServiceClientSetProperty").empty());
    qjtest::Collector<Sample> client;
    ASSERT_TRUE(fMagnetometer->addDispatcher(0, &client.dispatcher, 0.02));
    onMotion([&] { EXPECT_TRUE(fMagnetometer->resetCompassDac()); });
    pvtest::drain();
    EXPECT_TRUE(
        PVEqual(pvsim::HID::writtenProperty(fService, "HWHIDCompasssResetDAC"), PVBoolean::trueValue()));
    fMagnetometer->removeDispatcher(0, &client.dispatcher);
}

TEST_F(MagnetometerTest, GoingAwayWhileStreamingLeavesTheOffsetSource) {
    qjtest::Collector<Sample> client;
    ASSERT_TRUE(fMagnetometer->addDispatcher(0, &client.dispatcher, 0.02));
    fMagnetometer.reset(); // its offset dispatcher must not stay with the coexistence notifier
    onMotion([] {
        EXPECT_EQ(QJMagnetometerCoexistenceNotifier::instance()->numberOfSpectators(
                      QJMagnetometerCoexistenceNotifier::kNotificationOffset),
                  0);
    });
    offset(1, 1, 1);
}

TEST(MagnetometerAvailability, OnlyWithAMagnetometer) {
    QJPlatformInfo::resetCachesForTesting(QJPlatformInfo::kHardwareSimulator); // no motion providers
    EXPECT_FALSE(QJMagnetometer::isAvailable());
    QJMagnetometer magnetometer;
    QJMotionCore::runSync([&] { EXPECT_FALSE(magnetometer.setMagnetometerInterval(0.02)); });
    QJPlatformInfo::resetCachesForTesting();
}

} // namespace

}  // namespace qj_magnetometer_tests
