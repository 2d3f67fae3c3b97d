// The compass started ahead of need when the maps client starts precise location: it runs until the
// calibration is good enough (level 2 and no bias update pending) or for 240 s, whichever comes first, and
// is scheduled at most once per subscription.
#include "Daemon/Core/ClientManagement/Subscriptions/Location/QJLocationSubscription.h"

#include "Daemon/Motion/Compass/QJCompass.h"
#include "Daemon/Motion/Compass/QJCompassDatabaseProtocol.h"
#include "Platform/Time/PVTime.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

namespace {
constexpr double kProactiveCompassRunTime = 240;
constexpr const char* kMapsBundleIdentifier = "com.veltrix.Vire";

void onCompassSample(const QJCompass_Type::Sample* sample, void* context) {
    static_cast<QJLocationSubscription*>(context)->onProactiveCompass(*sample);
}

// The biases the compass database has accepted and not yet stored (none without the database).
uint32_t pendingSetBiasCount(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    auto database = universe
                        ? universe->vendor()->proxyForService<QJCompassDatabaseProtocol>("QJCompassDatabase")
                        : nullptr;
    return database ? database->syncgetPendingSetBiasCount() : 0;
}
} // namespace

bool QJLocationSubscription::shouldStartProactiveCompass() {
    clientName().resolve();
    return clientName().bundleIdentifier == kMapsBundleIdentifier && !fProactiveCompassScheduled;
}

void QJLocationSubscription::startProactiveCompass() {
    if (fProactiveCompassDispatcher || fProactiveCompassTimer || !fCompassAvailable)
        return;
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "Scheduling proactive compass start for client '%{public}s' with delay %{public}.2f",
                  clientName().displayName().c_str(), fProactiveCompassStartDelay);
    fProactiveCompassScheduled = true;
    // A timer on the session's silo; the platform's leeway of a tenth of the delay is not needed here. It
    // is set by its fire time: a delay of 0 or less (the setting allows it) fires at once, where a timer
    // set by delay would stay idle and the compass would never start.
    fProactiveCompassTimer = universe()->silo()->newTimer();
    fProactiveCompassTimer->setHandler([this] { startProactiveCompassForReal(); });
    fProactiveCompassTimer->setNextFireTime(PVAbsoluteTimeGetCurrent() + fProactiveCompassStartDelay);
}

void QJLocationSubscription::startProactiveCompassForReal() {
    PVLOG_DEFAULT(QJConnectionLogHandle(), "Starting compass proactively for client '%{public}s'",
                  clientName().displayName().c_str());
    fProactiveCompassDispatcher =
        std::make_unique<SiloDispatcher<QJCompass_Type::Sample>>(universe()->silo(), &onCompassSample, this);
    if (QJCompass* compass = QJCompass::instance())
        compass->addDispatcher(QJCompass::kNotificationSample, fProactiveCompassDispatcher.get(), 1);
    fProactiveCompassTimer->setHandler([this] {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "Proactive compass timer fired");
        stopProactiveCompass();
    });
    fProactiveCompassTimer->setNextFireAfterDelay(kProactiveCompassRunTime);
}

void QJLocationSubscription::onProactiveCompass(const QJCompass_Type::Sample& sample) {
    std::optional<PVTraceActivity> activity;
    enterCallback("QJLocationSubscription::onProactiveCompass", activity);
    const int32_t level = sample.compass.calibrationLevel;
    if (level <= 1 || !sample.compass.biasInDatabase)
        return;
    if (pendingSetBiasCount(universe()) != 0)
        return;
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "Compass calibration achieved (L%{public}d) for client '%{public}s'", level,
                  clientName().displayName().c_str());
    stopProactiveCompass();
}

void QJLocationSubscription::stopProactiveCompass() {
    const std::string client = clientName().displayName();
    if (fProactiveCompassTimer) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "Stopped proactive compass timer for client '%{public}s'",
                      client.c_str());
        fProactiveCompassTimer->invalidate();
        fProactiveCompassTimer.reset();
    }
    if (fProactiveCompassDispatcher && fCompassAvailable) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "Stopped proactive compass for client '%{public}s'",
                      client.c_str());
        if (QJCompass* compass = QJCompass::instance())
            compass->removeDispatcher(QJCompass::kNotificationSample, fProactiveCompassDispatcher.get());
        fProactiveCompassDispatcher.reset();
    }
}
