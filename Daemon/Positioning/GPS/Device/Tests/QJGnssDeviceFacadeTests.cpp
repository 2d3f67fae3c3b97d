/*
 * Exercises the choice QJGnssDeviceFacade::create makes from the reported hardware, and the inert
 * behaviour of the fallback device. The hardware value is process-wide state set through
 * QJPlatformInfo::resetCachesForTesting, so the tests that override it call the same function
 * without an argument at the end, before another test reads it. Results are checked through the
 * concrete type behind the returned pointer, the captured log text and flags that callbacks would
 * change. Tests that go through the factory also drain pending work before they finish.
 */
#include "Daemon/Positioning/GPS/QJGnssControlPlaneStatusReport.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDaemonDevice.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrController.h"
#include "Platform/Baseband/PVModemSim.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

namespace {

TEST(QJGnssDeviceFacade, UnknownHardwareGetsTheUnknownDevice) {
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    QJPlatformInfo::resetCachesForTesting(QJPlatformInfo::kHardwareSimulator);
    // Shared by the connect event and the callback passed to create, so one flag shows whether
    // either of them ran.
    bool called = false;
    auto queue = PVDispatchQueue::createSerial("test.facade");
    std::map<QJGnssDeviceFacade::QJGnssDeviceEvent, QJGnssDeviceFacade::EventCallback> events;
    events[QJGnssDeviceFacade::DeviceConnect] = [&] { called = true; };
    auto device = QJGnssDeviceFacade::create(
        queue, std::move(events), [&](auto) { called = true; }, nullptr, nullptr, nullptr, nullptr, false,
        false);
    // Fatal on purpose, because the lines below dereference the pointer.
    ASSERT_TRUE(device);
    EXPECT_NE(dynamic_cast<QJGnssUnknownDevice*>(device.get()), nullptr);
    EXPECT_EQ(log.count("#Warning,Constructing QJGnssUnknownDevice"), 1u);
    device->start({});
    device->stopTimeTransfer();
    EXPECT_FALSE(device->isRestartRequired({}, {0, true}));
    // Both arguments are seeded with recognisable values, so the checks after the call show that
    // the device left them untouched.
    PVTimeInterval time = 3;
    gnss::GnssContent content = gnss::kContentSomeSignificant;
    device->getGnssContent(time, content);
    EXPECT_EQ(time, 3);
    EXPECT_EQ(content, gnss::kContentSomeSignificant);
    EXPECT_TRUE(log.contains("Tried to start gnss for a target that either does not have gnss or the gnss "
                             "hardware is unknown"));
    // Draining comes before the check on the flag, since a callback still waiting on a queue would
    // otherwise go unnoticed.
    pvtest::drain();
    EXPECT_FALSE(called);
    QJPlatformInfo::resetCachesForTesting();
}

// Known watch hardware without the GNSS daemon has its engine in the baseband: the factory makes the
// baseband-integrated controller.
TEST(QJGnssDeviceFacade, KnownWatchHardwareWithoutTheDaemonGetsTheBasebandController) {
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    pvsim::modem().reset();
    QJPlatformInfo::resetCachesForTesting(96);
    auto queue = PVDispatchQueue::createSerial("test.facade.zephyr");
    std::unique_ptr<QJGnssDeviceFacade> device;
    // Construction runs on the queue handed to the factory. The pointer lives outside the block so
    // that it outlasts it, and capturing by reference works because sync returns only after the
    // block has run.
    queue->sync([&] {
        device = QJGnssDeviceFacade::create(queue, {}, nullptr, nullptr, nullptr, nullptr, nullptr, false, false);
    });
    // A null pointer also fails here, as dynamic_cast of null yields null.
    EXPECT_NE(dynamic_cast<QJZephyrController*>(device.get()), nullptr);
    EXPECT_TRUE(log.contains("#satd,Constructing QJZephyrController"));
    EXPECT_FALSE(log.contains("QJZephyrController not instantiated"));
    // The controller is destroyed on its own queue while the simulated modem and the hardware
    // override are still in place. Left to the end of the scope, destruction would happen on the
    // test thread after both had been reset.
    queue->sync([&] { device.reset(); });
    pvtest::drain();
    pvsim::modem().reset();
    QJPlatformInfo::resetCachesForTesting();
}

// Every assistance, emergency and location-services operation of the unknown device logs its fault line
// and changes nothing; the operations with a result answer false or nothing.
TEST(QJGnssDeviceFacade, TheUnknownDeviceRefusesEveryOperation) {
    pvtest::LogCapture log;
    QJGnssUnknownDevice device;
    std::vector<AssistanceFileInjectionResponse> responses;
    EXPECT_EQ(device.getAssistanceFileInfo(), nullptr);
    EXPECT_EQ(device.getSimulatorAssistanceFileInfo(), nullptr);
    EXPECT_EQ(device.getRtiFileInfo(), nullptr);
    EXPECT_FALSE(device.injectAssistanceFile(
        "/x.dat", [&](AssistanceFileInjectionResponse r) { responses.push_back(r); }));
    EXPECT_FALSE(device.injectRtiFile("/r.dat"));
    QJGnssControlPlaneStatusReport report;
    EXPECT_FALSE(device.getControlPlaneStatusReport(report));
    // The test never sets this field, so -1 is the value a new report starts with, and the refused
    // call must keep it.
    EXPECT_EQ(report.time, -1);
    device.injectTimeAssistance(1, 1);
    device.injectAssistancePedometerSpeed({});
    device.injectAssistanceSignalEnv(QJSignalEnvironmentProvider_Type::SignalEnvironmentType(1));
    device.sendAllowGnssDwellDutyCycling(true);
    device.enableLocationServices();
    device.handleEmergencyStateChange(QJEmergencyController::kCellular);
    EXPECT_TRUE(responses.empty());
    // Each entry is a fragment of a log message. Some carry the argument passed above, such as
    // /x.dat, or isAllowed,1 for the true given to sendAllowGnssDwellDutyCycling. Streaming the
    // fragment names the missing one on failure.
    for (const char* line : {"GNSS_FILE: Tried to inject an assistance file, /x.dat, for a target",
                             "GNSS_FILE: Tried to inject a RTI file, /r.dat, for a target",
                             "Tried to injectTimeAssistance for a target",
                             "Pedometer Assistance: attempted to provide pedometer speed assistance",
                             "No gnss HW or the gnss HW is unknown",
                             "does not have gnss or the gnss hardware is unknown,isAllowed,1"})
        EXPECT_TRUE(log.contains(line)) << line;
    // An exact count also catches a repeated or additional message with this wording, which
    // contains would let through.
    EXPECT_EQ(log.count("Target either does not have gnss or the gnss hardware is unknown"), 3u);
}

} // namespace
