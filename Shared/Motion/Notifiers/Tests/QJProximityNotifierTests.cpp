// The proximity notifier over the simulated event system: its spectators start and stop the report
// callback; the device stays once built; nothing is logged per event.
#include "Shared/Motion/Notifiers/QJProximityNotifier.h"

#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Motion/Notifiers/Tests/QJSensorNotifierTestSupport.h"

#include <memory>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_proximity_notifier_tests {

namespace {

using Sample = QJProximityNotifier::Sample;

class ProximityTest : public qjtest::SensorNotifierTest {
protected:
    ProximityTest() {
        fService = addService(0xFF00, 8);
        fProximity = std::make_unique<QJProximityNotifier>();
    }
    ~ProximityTest() override { fProximity.reset(); }

    void detect(int32_t mask) { post(fService, kHIDEventTypeProximity, {double(mask)}); }

    uint64_t fService = 0;
    std::unique_ptr<QJProximityNotifier> fProximity;
};

TEST_F(ProximityTest, SpectatorsStartAndStopTheStream) {
    qjtest::Collector<Sample> first, second;
    onMotion([&] { EXPECT_EQ(fProximity->device(), nullptr); });
    ASSERT_TRUE(fProximity->addDispatcher(0, &first.dispatcher, -1));
    std::shared_ptr<QJIoHidInterface::Device> device;
    onMotion([&] {
        device = fProximity->device();
        ASSERT_NE(device, nullptr);
        EXPECT_TRUE(device->hasCallback());
        EXPECT_EQ(device->eventType(), int32_t(kHIDEventTypeProximity));
    });
    ASSERT_TRUE(fProximity->addDispatcher(0, &second.dispatcher, -1));

    pvtest::LogFilter sensors;
    sensors.category = "Sensors";
    pvtest::LogCapture log(sensors, kPVLogTypeDebug);
    detect(0x40);
    EXPECT_TRUE(log.lines().empty()) << "no line per event";
    ASSERT_EQ(first.samples.size(), 1u);
    EXPECT_EQ(first.samples[0].detectionMask, 0x40);
    EXPECT_GT(first.samples[0].timestamp, 0.0);
    EXPECT_EQ(second.samples.size(), 1u);

    fProximity->removeDispatcher(0, &first.dispatcher);
    detect(0x200);
    EXPECT_EQ(second.samples.size(), 2u);
    fProximity->removeDispatcher(0, &second.dispatcher); // the last one: callback off, device kept
    onMotion([&] {
        EXPECT_EQ(fProximity->device(), device);
        EXPECT_FALSE(device->hasCallback());
    });
    detect(0);
    EXPECT_EQ(second.samples.size(), 2u);
    EXPECT_EQ(first.samples.size(), 1u);

    ASSERT_TRUE(fProximity->addDispatcher(0, &first.dispatcher, -1)); // listening again
    detect(0x40);
    EXPECT_EQ(first.samples.size(), 2u);
    fProximity->removeDispatcher(0, &first.dispatcher);
}

TEST_F(ProximityTest, OtherEventTypesAreIgnored) {
    qjtest::Collector<Sample> spectator;
    ASSERT_TRUE(fProximity->addDispatcher(0, &spectator.dispatcher, -1));
    post(fService, kHIDEventTypeAccelerometer, {1, 2, 3});
    EXPECT_TRUE(spectator.samples.empty());
    fProximity->removeDispatcher(0, &spectator.dispatcher);
}

} // namespace

}  // namespace qj_proximity_notifier_tests
