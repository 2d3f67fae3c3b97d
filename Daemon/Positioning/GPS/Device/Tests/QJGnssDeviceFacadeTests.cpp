#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDaemonDevice.h"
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
    bool called = false;
    auto queue = PVDispatchQueue::createSerial("test.facade");
    std::map<QJGnssDeviceFacade::QJGnssDeviceEvent, QJGnssDeviceFacade::EventCallback> events;
    events[QJGnssDeviceFacade::DeviceConnect] = [&] { called = true; };
    auto device = QJGnssDeviceFacade::create(
        queue, std::move(events), [&](auto) { called = true; }, nullptr, nullptr, nullptr, nullptr, false,
        false);
    ASSERT_TRUE(device);
    EXPECT_NE(dynamic_cast<QJGnssUnknownDevice*>(device.get()), nullptr);
    EXPECT_EQ(log.count("#Warning,Constructing QJGnssUnknownDevice"), 1u);
    device->start({});
    device->stopTimeTransfer();
    EXPECT_FALSE(device->isRestartRequired({}, {0, true}));
    PVTimeInterval time = 3;
    int32_t content = 2;
    device->getGnssContent(time, content);
    EXPECT_EQ(time, 3);
    EXPECT_EQ(content, 2);
    EXPECT_TRUE(log.contains("Tried to start gnss for a target that either does not have gnss or the gnss "
                             "hardware is unknown"));
    pvtest::drain();
    EXPECT_FALSE(called);
    QJPlatformInfo::resetCachesForTesting();
}

} // namespace
