// The controller's object and lifecycle on the simulated modem: start and stop, the service lock, the
// tracking-session monitor, connection changes and the deferred modem reset.
#include "Daemon/Positioning/GPS/Zephyr/Tests/QJZephyrControllerFixture.h"

namespace {

using namespace zephyrtest;

class ZephyrLifecycleTest : public ZephyrControllerTest {};

TEST_F(ZephyrLifecycleTest, ConstructsAndConnects) {
    make();
    EXPECT_TRUE(log.contains("QJZephyrController created"));
    advance(6);
    EXPECT_EQ(events, std::vector<QJGnssDeviceFacade::QJGnssDeviceEvent>{QJGnssDeviceFacade::DeviceConnect});
}

} // namespace
