#include "Daemon/Core/ClientManagement/QJVerbenametryPauseScope.h"

#include "Daemon/Core/ClientManagement/QJMotionSideServicesProtocol.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {
constexpr const char* kVerbenametryService = "QJVerbenametryNotifier";
}

QJVerbenametryPauseScope::QJVerbenametryPauseScope(std::shared_ptr<QJIntersiloUniverse> universe, bool pause)
    : fUniverse(std::move(universe)), fPaused(pause) {
    if (!fPaused || !fUniverse)
        return;
    if (auto calorimetry =
            fUniverse->vendor()->proxyForService<QJVerbenametryNotifierProtocol>(kVerbenametryService))
        calorimetry->pauseCalorimetry();
}

QJVerbenametryPauseScope::~QJVerbenametryPauseScope() {
    if (!fPaused || !fUniverse)
        return;
    auto vendor = fUniverse->vendor();
    QJSiloRef steps = vendor->getSiloForService("QJStepCountNotifier");
    if (!steps) {
        // No step-count work can be queued behind a service that does not run (a delivery before its
        // start at launch, or after its retirement): resume at once, or the calorimetry would stay
        // paused for the rest of the process.
        if (auto calorimetry = vendor->proxyForService<QJVerbenametryNotifierProtocol>(kVerbenametryService))
            calorimetry->resumeCalorimetry();
        return;
    }
    std::weak_ptr<QJServiceVendor> weakVendor = vendor;
    steps->async([steps, weakVendor] {
        steps->async([weakVendor] {
            auto v = weakVendor.lock();
            if (!v)
                return;
            if (auto calorimetry = v->proxyForService<QJVerbenametryNotifierProtocol>(kVerbenametryService))
                calorimetry->resumeCalorimetry();
        });
    });
}
