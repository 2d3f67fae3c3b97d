/*
 * Takes machine records from clients, folds them into a running datum per workout and publishes
 * each result to registered clients. A record enters at the adapter, which decodes and converts
 * it; the notifier merges it with fLastData, notifies, and stores the result for the next merge.
 * Workout starts arrive through a mediator client and put fLastData back to zeros. beginService
 * has to run before records are fed, since it creates the notifier.
 */
#include "Daemon/Motion/FitnessMachine/QJFitnessMachineNotifier.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/MotionFramework/JXFitnessMachineData.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <mutex>

namespace {
const PVLogRef& workoutLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Workout");
    return log;
}
} // namespace

QJFitnessMachineNotifier::QJFitnessMachineNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJFitnessMachineNotifier_Type::Notifier(QJFitnessMachineNotifier_Type::kServiceName, universe) {
    fMediatorClient = QJMotionStateMediator_Type::Client::create(
        [](int, const QJMotionStateMediator_Type::Notification& n,
           const QJMotionStateMediator_Type::NotificationData& data, void* context) {
            static_cast<QJFitnessMachineNotifier*>(context)->onMotionStateMediatorNotification(n, data);
        },
        this, universe);
    // The mediator hands a new registrant the kept event of a workout already under way. The daemon
    // launches this service at its start, before any workout, but a notifier begun later (by a vendor
    // that starts it on the first datum) hears that start after data of the same workout, which
    // clearing would lose (a later datum without calories would publish 0 after 60). Starts that come
    // once the mediator holds the registration are new workouts.
    fAwaitingMediator = fMediatorClient->proxy() != nullptr;
    // The reply may come after the notifier is gone; fAlive dies with it, so the lock then fails
    // and this is not touched.
    std::weak_ptr<bool> alive = fAlive;
    fMediatorClient->registerForNotificationWithReply(QJMotionStateMediator_Type::kNotificationWorkoutEvent,
                                                      [this, alive] {
                                                          if (alive.lock())
                                                              fAwaitingMediator = false;
                                                      });
}

QJFitnessMachineNotifier::~QJFitnessMachineNotifier() {
    // The client holds a raw this as its callback context, so it is released before the rest is
    // torn down.
    fMediatorClient.reset();
    shutdown();
}

void QJFitnessMachineNotifier::feedFitnessMachineData(const _QJFitnessMachineData& datum) {
    MutexLock lock(mutex());
    // Merging, publishing and storing share one lock, so two feeds cannot merge with the same
    // previous datum. With 60 calories kept, a datum of 5 publishes 60.
    const _QJFitnessMachineData merged = QJMergeFitnessMachineData(datum, fLastData);
    notifyClientsWithData(QJFitnessMachineNotifier_Type::kNotificationData,
                          QJFitnessMachineNotifier_Type::NotificationData{merged}, false);
    fLastData = merged;
}

void QJFitnessMachineNotifier::onMotionStateMediatorNotification(
    int32_t notification, const QJMotionStateMediator_Type::NotificationData& data) {
    // Other events, and a start heard before the mediator's reply, leave the datum alone. The new
    // one holds zeros, not unset markers: merged with it, 5 calories give 5 and a missing calorie
    // reading gives 0.
    if (notification == QJMotionStateMediator_Type::kNotificationWorkoutEvent && !fAwaitingMediator &&
        data.workoutEvent.eventType == QJMotionStateMediator_Type::kEventStart)
        fLastData = _QJFitnessMachineData{};
}

bool QJFitnessMachineNotifier::isServiceEnabled(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    // The first call settles the answer, so it needs a universe whose vendor is in place: a null
    // one gives false from then on.
    static const bool enabled =
        universe && universe->vendor() &&
        universe->vendor()->isServiceEnabled(QJFitnessMachineNotifier_Type::kServiceName);
    return enabled;
}

QJFitnessMachineNotifierAdapter::QJFitnessMachineNotifierAdapter()
    : QJNotifierServiceAdapter(&QJFitnessMachineNotifierProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

QJFitnessMachineNotifierAdapter::~QJFitnessMachineNotifierAdapter() {
    // The notifier's mutex is bound to its silo: it is released there.
    if (fNotifier)
        getSilo()->async([notifier = std::move(fNotifier)] {});
}

bool QJFitnessMachineNotifierAdapter::isSupported() {
    static const bool supported = QJPlatformInfo::isWatch();
    return supported;
}

QJSiloRef QJFitnessMachineNotifierAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJFitnessMachineNotifierSilo");
    return silo;
}

void QJFitnessMachineNotifierAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJFitnessMachineNotifierAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once, [] {
        QJRegisterServiceClass<QJFitnessMachineNotifierAdapter>("QJFitnessMachineNotifierAdapter");
    });
}

void QJFitnessMachineNotifierAdapter::beginService() {
    // A notifier kept from an earlier begin is used again, with its running datum. The base gets a
    // plain pointer, while fNotifier keeps the ownership.
    if (!fNotifier)
        fNotifier = std::make_shared<QJFitnessMachineNotifier>(universe());
    setAdaptedNotifier(fNotifier.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJFitnessMachineNotifierAdapter::endService() {
    // The object stays until the adapter goes, so that it is released on the silo.
    if (fNotifier)
        fNotifier->shutdown();
}

void QJFitnessMachineNotifierAdapter::feedFitnessMachineData(PVTypeRef record) {
    const auto decoded = JXFitnessMachineData::fromArchiveObject(record);
    if (!decoded) {
        PVLOG_FAULT(workoutLog(), "Fitness machine data of an unexpected kind, dropped");
        return;
    }
    // Before beginService there is no notifier, and the record is dropped without a log line.
    if (fNotifier)
        fNotifier->feedFitnessMachineData(QJConvertToQJFitnessMachineData(*decoded));
}
