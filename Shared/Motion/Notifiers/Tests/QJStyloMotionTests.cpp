// The stylus reports over the simulated AccessoryWake device: only 16-byte payloads pass, unchanged; the
// interval reaches the device only once a spectator built it.
#include "Shared/Motion/Notifiers/QJStyloMotion.h"

#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Motion/Notifiers/Tests/QJSensorNotifierTestSupport.h"

namespace {

class StyloMotionTest : public qjtest::SensorNotifierTest {};

TEST_F(StyloMotionTest, OnlySixteenBytePayloadsAreDelivered) {
    pvtest::LogCapture log;
    uint64_t service = addService(0xFF00, 0x33);
    QJStyloMotion stylo;
    qjtest::Collector<QJStyloMotion::Report> spectator;
    ASSERT_TRUE(stylo.addDispatcher(0, &spectator.dispatcher, -1));
    pvtest::drain();
    std::vector<uint8_t> good(16);
    for (size_t i = 0; i < good.size(); ++i)
        good[i] = uint8_t(0xA0 + i);
    // The good size comes third, after two bad ones, so the test also shows that a refused report
    // does not stop a later one. 15 and 17 sit right beside the limit, and 0 is the empty payload.
    for (size_t size : {size_t(15), size_t(17), size_t(16), size_t(0)}) {
        // The copy is capped at 16 bytes because good holds no more. Size 15 gives the first 15
        // bytes of good, 17 gives all of good plus one 0xEE, and 16 gives good itself.
        std::vector<uint8_t> bytes(good.begin(), good.begin() + std::min<size_t>(size, 16));
        bytes.resize(size, 0xEE);
        pvsim::HID::postEvent(service,
                              HIDEventCreateVendorDefinedEvent(PVMachAbsoluteTime(), 0xFF00, 0x33, 0, bytes));
        pvtest::drain();
    }
    // An event of another type from the same service must add no sample either.
    pvsim::HID::postEvent(service,
                          HIDEventCreate(kHIDEventTypeAccelerometer, PVMachAbsoluteTime(), {1, 2, 3}));
    pvtest::drain();
    // A fatal check, since samples[0] is read next.
    ASSERT_EQ(spectator.samples.size(), 1u);
    EXPECT_TRUE(std::equal(good.begin(), good.end(), spectator.samples[0].bytes.begin()));
    EXPECT_TRUE(log.contains("Bad AccessoryMotion report 15B"));
    EXPECT_TRUE(log.contains("Bad AccessoryMotion report 17B"));
    stylo.removeDispatcher(0, &spectator.dispatcher);
    // The payload has the accepted size, so a refusal over size cannot explain the unchanged
    // count.
    pvsim::HID::postEvent(service,
                          HIDEventCreateVendorDefinedEvent(PVMachAbsoluteTime(), 0xFF00, 0x33, 0, good));
    pvtest::drain();
    EXPECT_EQ(spectator.samples.size(), 1u) << "no callback without spectators";
}

TEST_F(StyloMotionTest, TheIntervalNeedsTheDevice) {
    uint64_t service = addService(0xFF00, 0x33);
    QJStyloMotion stylo;
    qjtest::Collector<QJStyloMotion::Report> client, spectator;
    ASSERT_TRUE(stylo.addDispatcher(0, &client.dispatcher, 0.02));
    pvtest::drain();
    EXPECT_EQ(pvsim::HID::writtenProperty(service, "ReportInterval"), nullptr) << "no device yet: 0";
    stylo.removeDispatcher(0, &client.dispatcher);
    // This time the spectator goes first and the client's interval follows; 0.02 times 1,000,000
    // is the 20000 expected below.
    ASSERT_TRUE(stylo.addDispatcher(0, &spectator.dispatcher, -1));
    ASSERT_TRUE(stylo.addDispatcher(0, &client.dispatcher, 0.02));
    pvtest::drain();
    EXPECT_TRUE(
        PVEqual(pvsim::HID::writtenProperty(service, "ReportInterval"), PVNumber::createSInt64(20000)));
    stylo.removeDispatcher(0, &client.dispatcher);
    stylo.removeDispatcher(0, &spectator.dispatcher);
}

} // namespace
