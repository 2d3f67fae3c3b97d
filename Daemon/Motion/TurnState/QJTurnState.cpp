/*
 * Feeds compass samples to an estimator and notifies clients whenever the estimated turn state
 * changes. Registering for kTurnStateChanged attaches a dispatcher to the compass; its batches
 * arrive on the main queue, hop to the notifier's silo and are handled there under the notifier's
 * mutex. Unregistering, shutdown and destruction all detach that dispatcher again. The adapter
 * publishes the notifier as a service, and creating a client registers that service first.
 */
#include "Daemon/Motion/TurnState/QJTurnState.h"

#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJVendorInstances.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <vector>

namespace {
PVLogRef turnLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Motion");
    return log;
}
constexpr unsigned kBatch = 10;
// 1 / 0.01 is 100, the value the constructor passes to the estimator.
constexpr double kCompassInterval = 0.01;
} // namespace

std::shared_ptr<QJTurnState> QJTurnState::instance(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    // Never destroyed: the one kept belongs to its silo and is not torn down at exit.
    static auto* instances = new QJVendorInstances<QJTurnState>(QJVendorInstancesBase::Key::kVendor);
    return instances->instance(universe, [](const std::shared_ptr<QJIntersiloUniverse>& own) {
        return std::make_shared<QJTurnState>(own);
    });
}

QJTurnState::QJTurnState(const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJTurnState_Type::Notifier("QJTurnState", universe) {
    if (QJCompass::instance())
        fEstimator.configure(100);
}

QJTurnState::~QJTurnState() {
    *fAlive = false;
    detach();
}

// The mutex is held throughout because registration reads and sets fDispatcher under the same
// lock.
void QJTurnState::shutdown() {
    MutexLock lock(mutex());
    QJTurnState_Type::Notifier::shutdown();
    detach();
}

std::string QJTurnState::notificationName(Notification n) {
    return std::to_string(int(n));
}

// The caller must already hold the mutex. A repeated registration finds fDispatcher set and
// attaches nothing more. Without a compass it still returns true, but no state changes will
// follow.
bool QJTurnState::registerForNotificationInternal(Notification n) {
    PV_ASSERT((mutex()).__assertOwned());
    PVLOG_DEBUG(turnLog(), "Client registered for notification %d", int(n));
    QJCompass* compass = QJCompass::instance();
    // Without a compass no dispatcher is made: nothing would ever feed it.
    if (n == QJTurnState_Type::kTurnStateChanged && !fDispatcher && compass) {
        // Held weakly so that a queued batch does not keep the flag alive; once it has expired,
        // the batch is dropped.
        std::weak_ptr<bool> alive = fAlive;
        QJSiloRef silo = universe()->silo();
        // The batch comes to the main queue; the notifier's mutex belongs to its silo, so it is handled
        // there.
        fDispatcher = BufferDispatcher<QJCompass_Type::Sample>::create(
            PVDispatchQueue::main(),
            [this, alive, silo](const QJCompass_Type::Sample* samples, size_t count) {
                // The samples are copied because the silo handles them asynchronously, possibly
                // after this callback has returned.
                std::vector<QJCompass_Type::Sample> batch(samples, samples + count);
                silo->async([this, alive, batch = std::move(batch)] {
                    if (alive.lock())
                        onCompass(batch.data(), batch.size());
                });
            },
            kBatch);
        if (fDispatcher)
            compass->addDispatcher(0, fDispatcher.get(), kCompassInterval);
    }
    return true;
}

bool QJTurnState::unregisterForNotificationInternal(Notification n) {
    PV_ASSERT((mutex()).__assertOwned());
    PVLOG_DEBUG(turnLog(), "Client unregistered for notification %d", int(n));
    if (n == QJTurnState_Type::kTurnStateChanged)
        detach();
    return true;
}

// Does nothing when no dispatcher is attached, so the several callers may overlap. The compass was
// given a raw pointer, so the dispatcher is removed there before it is destroyed. A later
// registration then builds a new one.
void QJTurnState::detach() {
    if (!fDispatcher)
        return;
    if (QJCompass* compass = QJCompass::instance())
        compass->removeDispatcher(0, fDispatcher.get());
    fDispatcher.reset();
}

// The state is compared around each sample, not each batch: if it goes 0, 1, 1, 0 within one
// batch, clients get two notifications, 1 and then 0.
void QJTurnState::onCompass(const QJCompass_Type::Sample* samples, size_t count) {
    MutexLock lock(mutex());
    for (size_t i = 0; i < count; ++i) {
        const int32_t before = fEstimator.state();
        const float* field = samples[i].compass.calibratedField;
        fEstimator.addSample(field[0], field[1], field[2]);
        const int32_t after = fEstimator.state();
        if (after == before)
            continue;
        fLastTurnState = after;
        notifyClientsWithData(QJTurnState_Type::kTurnStateChanged, QJTurnState_Type::NotificationData{after},
                              false);
        PVLOG_DEBUG(turnLog(), "MotionState,Turn,From,%d,To,%d,", before, after);
    }
}

std::unique_ptr<QJTurnState_Type::Client>
QJTurnState_Type::Client::create(Callback callback, void* context,
                                 const std::shared_ptr<QJIntersiloUniverse>& universe) {
    QJTurnStateRegisterService();
    return std::make_unique<Client>(kServiceName, nullptr, callback, context, universe);
}

QJSiloRef QJTurnStateAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJTurnStateSilo");
    return silo;
}

void QJTurnStateAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

// The empty block exists only to carry the reference to the silo, where it is dropped along with
// the block.
QJTurnStateAdapter::~QJTurnStateAdapter() {
    // The notifier's mutex is bound to its silo: it is released there.
    if (fNotifier)
        getSilo()->async([notifier = std::move(fNotifier)] {});
}

// fNotifier keeps the ownership, while the base class gets only a raw pointer. Until this has run,
// adaptee() returns null.
void QJTurnStateAdapter::beginService() {
    fNotifier = QJTurnState::instance(universe());
    setAdaptedNotifier(fNotifier.get());
    PV_ASSERT(nullptr != notifier());
}

// Shuts the notifier down but keeps the reference, which the destructor releases.
void QJTurnStateAdapter::endService() {
    if (fNotifier)
        fNotifier->shutdown();
}

QJTurnState* QJTurnStateAdapter::adaptee() const {
    return fNotifier.get();
}

void QJTurnStateRegisterService() {
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<QJTurnStateAdapter>("QJTurnStateAdapter"); });
}
