// One indication from arbitrary bytes through the whole GNSS road: the fake daemon in the process sends
// it, the device converts it, the controller cleans it and the provider publishes it. A published fix
// must be a valid location.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/QJGnssProvider.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Tools/fake-satd/FakeSatd.h"

#include <atomic>
#include <memory>

namespace {
using namespace QJLocationProvider_Type;

std::atomic<const char*> gBroken{nullptr};

void onHeard(int, const Notification& n, const NotificationData& data, void*) {
    if (n == kNotificationLocation && !data.location.isValid())
        gBroken = "a fix that is no valid location was published";
}

struct World {
    pvtest::TemporaryRoot root;
    pvsim::FakeSatd satd;
    std::shared_ptr<QJDispatchSilo> silo = QJDispatchSilo::create("fuzz.gnss.provider");
    std::shared_ptr<QJIntersiloUniverse> universe = QJIntersiloUniverse::newIsolatedUniverse(silo);
    std::shared_ptr<QJGnssProvider> provider;
    std::unique_ptr<Client> client;

    World() {
        QJPlatformInfo::resetCachesForTesting(108);
        QJCommonSetLocationServicesForced(true);
        satd.start();
        silo->sync([&] {
            provider = std::make_shared<QJGnssProvider>(universe);
            client = std::make_unique<Client>(*provider, universe, &onHeard, nullptr);
            client->registerForNotification(kNotificationLocation);
        });
        pvtest::drain();
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World();
    world->satd.sendIndication(std::string(reinterpret_cast<const char*>(data), size));
    pvtest::drain();
    if (const char* broken = gBroken.load())
        pvfuzz::broken(broken);
    return 0;
}
