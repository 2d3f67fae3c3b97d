// The daemon device's handling of one indication from arbitrary bytes: bytes that parse as an
// Indication go through the device as the GNSS daemon's (a fake daemon in the process delivers them);
// a fix handed on must be a valid position.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/GPS/Device/Tests/GnssIndicationRules.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Tools/fake-satd/FakeSatd.h"

#include <memory>
#include <mutex>

namespace {
struct World {
    pvtest::TemporaryRoot root;
    pvsim::FakeSatd satd;
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("fuzz.gnss");
    std::unique_ptr<QJGnssDaemonDevice> device;
    std::mutex mutex;
    const char* broken = nullptr;

    World() {
        QJPlatformInfo::resetCachesForTesting(108);
        satd.start();
        queue->sync([&] {
            device = std::make_unique<QJGnssDaemonDevice>(
                queue, std::map<QJGnssDeviceFacade::QJGnssDeviceEvent, QJGnssDeviceFacade::EventCallback>{},
                [this](std::vector<GNSS::PerEpochData> epochs) {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (epochs.size() > 1)
                        broken = "more than one epoch for one indication";
                    for (auto& e : epochs)
                        if (!indicationrules::validEpoch(e))
                            broken = "a fix that is no valid position was handed on";
                },
                [](gnss::MeasurementData&&) {}, nullptr, nullptr, nullptr, false, false);
        });
        pvtest::drain();
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World();
    world->satd.sendIndication(std::string(reinterpret_cast<const char*>(data), size));
    pvtest::drain();
    std::lock_guard<std::mutex> lock(world->mutex);
    if (world->broken)
        pvfuzz::broken(world->broken);
    return 0;
}
