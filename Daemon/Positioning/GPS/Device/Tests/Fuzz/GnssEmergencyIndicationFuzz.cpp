// The daemon device's emergency report conversions and decoded SUPL INIT handling on arbitrary
// indication payloads, delivered by a fake daemon in the process (GnssEmergencyIndicationRules.h).
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/GPS/Device/Tests/GnssEmergencyIndicationRules.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Tools/fake-satd/FakeSatd.h"

#include <memory>

namespace {
// One device and one fake daemon serve the whole run, so whatever state an indication leaves in
// the device is still there when the next one arrives.
struct World {
    pvtest::TemporaryRoot root;
    pvsim::FakeSatd satd;
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("fuzz.gnss.emergency");
    std::unique_ptr<QJGnssDaemonDevice> device;
    emergencyrules::Checker checker;

    World() {
        QJPlatformInfo::resetCachesForTesting(80);
        satd.start();
        // The device is built and the checker installed in one block on the device's own serial
        // queue, so nothing the constructor queues there can run before the checker is in place.
        queue->sync([&] {
            device = std::make_unique<QJGnssDaemonDevice>(
                queue, std::map<QJGnssDeviceFacade::QJGnssDeviceEvent, QJGnssDeviceFacade::EventCallback>{},
                nullptr, nullptr, nullptr, nullptr, nullptr, false, false);
            checker.install(*device);
        });
        pvtest::drain();
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first input and never deleted, so no teardown runs at process exit.
    static World* world = new World();
    const std::string bytes = emergencyrules::indicationFrom(data, size);
    // Input that yields no indication ends here, before the daemon or the device is touched.
    if (bytes.empty())
        return 0;
    world->satd.sendIndication(bytes);
    pvtest::drain();
    std::lock_guard<std::mutex> lock(world->checker.mutex);
    if (world->checker.broken)
        pvfuzz::broken(world->checker.broken);
    return 0;
}
