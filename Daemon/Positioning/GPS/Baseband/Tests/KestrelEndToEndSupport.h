#pragma once
// What the in-process end-to-end tests of the Kestrel controller share: the GNSS provider hosted the way
// the daemon hosts it, and a location client's record of the fixes it hears.
#include "Daemon/Positioning/GPS/Baseband/QJGpsController.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <memory>
#include <mutex>
#include <vector>

namespace kestreltest {

// The GNSS provider service as the daemon hosts it off the GNSS-daemon architecture: the GPS controller
// the device's hardware row builds.
class HostedGpsProvider : public QJLocationProviderAdapter {
public:
    ~HostedGpsProvider() override {
        if (fController)
            getSilo()->async([controller = std::move(fController)] {});
    }
    static QJSiloRef getSilo() {
        static QJSiloRef silo = QJDispatchSilo::create("test.QJGnssProviderSilo");
        return silo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void beginService() override {
        fController = QJGpsController::buildForDevice(universe());
        setAdaptedNotifier(fController.get());
    }
    void endService() override {
        if (fController)
            fController->shutdown();
    }

private:
    std::unique_ptr<QJGpsController> fController;
};

struct Heard {
    std::mutex mutex;
    std::vector<QJDaemonLocation> fixes;
};

inline void onHeard(int, const QJLocationProvider_Type::Notification& n,
                    const QJLocationProvider_Type::NotificationData& data, void* context) {
    auto* heard = static_cast<Heard*>(context);
    std::lock_guard<std::mutex> lock(heard->mutex);
    if (n == QJLocationProvider_Type::kNotificationLocation)
        heard->fixes.push_back(data.location);
}

} // namespace kestreltest
