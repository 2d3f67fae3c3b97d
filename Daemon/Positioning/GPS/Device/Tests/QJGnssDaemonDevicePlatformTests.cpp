// The daemon device with its platform neighbours: the real daemon status service (sleep and wake of the
// application processor, the keep-alive that holds off sleep during a session) on a vendor of the test's
// own standing in for the shared one, and the clock input as the device profile's device class allows it.
#include "Daemon/Positioning/GPS/Device/Tests/GnssDeviceTestSupport.h"
#include "Daemon/Positioning/GPS/NILR/QJNilrInterfaceController.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Platform/Baseband/PVBasebandPositioningSim.h"
#include "Platform/Core/PVCore.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/DeviceState/PVSystemPower.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_gnss_daemon_device_platform_tests {

using namespace devicetest;
namespace ps = proto::satd;
using Device = QJGnssDaemonDevice;

namespace {

class PlatformTest : public DeviceTest {
protected:
    void SetUp() override {
        pvsim::SystemPower::reset();
        QJDaemonStatusAdapter::registerServiceClass();
        DeviceTest::SetUp();
    }
    void TearDown() override {
        DeviceTest::TearDown();
        pvsim::SystemPower::reset();
    }
    // The daemon's STATUS has built the device.
    void ready() {
        for (int i = 0; i < 20 && state() != Device::Ready; ++i)
            clock.advance(0.05);
        ASSERT_EQ(state(), Device::Ready);
    }
    static size_t keepAliveClients() { return PVTransaction::count("QJDaemonStatus.keepalive"); }
};

} // namespace

// The daemon status's sleep (2) and wake (3) reach the GNSS controller's handlers as ApSleep and ApWake,
// on the device's queue.
TEST_F(PlatformTest, SleepAndWakeOfTheDaemonStatusReachTheController) {
    make(kGroupA1);
    pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillSleep);
    pvtest::drain();
    EXPECT_EQ(calls.count("sleep"), 1u);
    EXPECT_EQ(calls.count("wake"), 0u);
    EXPECT_TRUE(log.contains("#satd,onSleep"));
    EXPECT_TRUE(log.contains("QJGnssDaemonDevice::onStatusNotification"));
    pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillPowerOn);
    pvtest::drain();
    EXPECT_EQ(calls.count("wake"), 1u);

    destroy(); // a destroyed device hears nothing more
    pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillSleep);
    pvtest::drain();
    EXPECT_EQ(calls.count("sleep"), 1u);
}

// A session keeps the device awake: the will-sleep acknowledgement waits until the daemon reports the stop
// completed; a device destroyed mid-session lets the device sleep too.
TEST_F(PlatformTest, ASessionHoldsOffSleepUntilItsStopCompletes) {
    make(kGroupA1);
    ready();
    EXPECT_EQ(keepAliveClients(), 0u);
    onDevice([](Device& d) { d.start({}); });
    EXPECT_EQ(keepAliveClients(), 1u);
    const intptr_t sleep = pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillSleep);
    pvtest::drain();
    EXPECT_TRUE(pvsim::SystemPower::acknowledgements().empty()) << "held for the session";
    onDevice([](Device& d) { d.stop(); });
    pvtest::drain();
    EXPECT_TRUE(log.contains("#satd,handleStopCompletedIndication"));
    EXPECT_EQ(keepAliveClients(), 0u);
    EXPECT_EQ(pvsim::SystemPower::acknowledgements(), std::vector<intptr_t>{sleep});
    EXPECT_TRUE(log.contains("#satd,deregisterKeepAlive"));

    pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillPowerOn);
    pvtest::drain();
    onDevice([](Device& d) { d.start({}); });
    EXPECT_EQ(keepAliveClients(), 1u);
    destroy();
    EXPECT_EQ(keepAliveClients(), 0u);
}

// A session started right after a stop (the daemon answers the STOP, then takes the START before it
// reports the stop completed) keeps the device awake: the old session's report does not let it sleep.
TEST_F(PlatformTest, AStopCompletedAfterTheNextStartLeavesThatSessionAwake) {
    make(kGroupA1);
    ready();
    onDevice([](Device& d) { d.start({}); });
    pvtest::drain();
    onDevice([](Device& d) {
        d.stop();
        d.start({});
    });
    pvtest::drain();
    EXPECT_EQ(log.count("#satd,stopCompleted,success"), 1u);
    EXPECT_EQ(keepAliveClients(), 1u);
    const intptr_t sleep = pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillSleep);
    pvtest::drain();
    EXPECT_TRUE(pvsim::SystemPower::acknowledgements().empty()) << "held for the second session";
    onDevice([](Device& d) { d.stop(); });
    pvtest::drain();
    EXPECT_EQ(keepAliveClients(), 0u);
    EXPECT_EQ(pvsim::SystemPower::acknowledgements(), std::vector<intptr_t>{sleep});
}

// The clock input follows the device profile's device class on group A1 hardware: the switch's default,
// the oscillator proxy of the interface controller and its log line.
TEST_F(PlatformTest, TheClockInputIsTakenOnlyWhereThePlatformHasIt) {
    for (const char* deviceClass : {"Phone", "Watch"}) {
        SCOPED_TRACE(deviceClass);
        const bool phone = std::string(deviceClass) == "Phone";
        pvtest::writeDeviceProfile(
            root, PVDictionary::create(
                      {{"Answers", PVDictionary::create({{"DeviceClass", PVString::create(deviceClass)}})}}));
        pvsim::basebandPositioning().reset();
        make(kGroupA1);
        EXPECT_EQ(QJPlatformInfo::supportsCntin(), phone);
        onDevice([&](Device& d) {
            EXPECT_EQ(d.isRequestTypeEnabled(ps::Request_Type_CNTIN_STATUS_UPDATE), phone);
            QJNilrInterfaceController::attachTo(d, queue, false, [](Emergency::QJEmergencySessionReport) {});
        });
        EXPECT_EQ(log.contains("#satd,#cntin,enabled,"), phone);
        EXPECT_EQ(log.contains("#satd,#cntin,disabled"), !phone);
        satd.sendCntinClockControl(true);
        pvtest::drain();
        EXPECT_EQ(log.contains("#satd,#cntin,enableClock,1"), phone);
        EXPECT_EQ(log.contains("#satd,#cntin,#Warning,RequestedButNoXccProxy"), !phone);
        again();
    }
    pvsim::basebandPositioning().reset();
}

} // namespace qj_gnss_daemon_device_platform_tests
