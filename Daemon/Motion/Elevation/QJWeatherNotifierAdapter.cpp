/*
 * Runs one short forecast connection per platform signal. A signal hops to the silo, is counted,
 * and resumeCycle() resumes the location connection and then adds the observer; the first forecast
 * delivered is handed to the notifier, all connections are paused and the observer is removed
 * until the next signal. The observer's two counters reveal a signal that arrived while a cycle
 * was ending, which then gets a cycle of its own. Callbacks hold the adapter and the manager
 * weakly, so they do nothing for a service that is gone.
 */
#include "Daemon/Motion/Elevation/QJWeatherNotifierAdapter.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Elevation/QJWeatherNotifier.h"
#include "Daemon/Motion/Elevation/QJWeatherNotifierLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Weather/PVWeather.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <atomic>
#include <mutex>

// The forecast manager's observer: holds the adapter weakly, so a callback after the service ended
// reaches nothing but the manager.
struct QJWeatherNotifierAdapter::Observer : PVWeatherForecastObserver {
    std::weak_ptr<QJIntersiloService> adapter;
    // A raw pointer is enough, since the notifier lives as long as the process.
    QJWeatherNotifier* notifier = nullptr;
    // Signals heard (counted on the silo), and the latest signal whose resume has completed: a forecast
    // delivered after that completion was read after that signal's forecast was published.
    std::atomic<uint64_t> signals{0};
    std::atomic<uint64_t> resumedFor{0};

    void managerUpdatedLocalLocation(PVWeatherForecastManager& manager,
                                     const std::optional<PVWeatherLocation>&,
                                     const std::optional<PVWeatherLocation>& to) override {
        // When the location is lost there is nothing to resume.
        if (to)
            manager.resumeCachedForecastConnection(*to, nullptr);
    }

    void managerUpdatedForecast(PVWeatherForecastManager& manager, const std::string&,
                                const PVWeatherConditionsRef& current,
                                const std::optional<PVWeatherLocation>&) override {
        auto service = adapter.lock();
        // Only the hand-over depends on conditions and a valid service; the pause below happens in
        // either case, so the cycle ends even without data.
        if (current && service && service->valid() && notifier)
            notifier->onCurrentConditions(current);
        std::weak_ptr<PVWeatherForecastManager> weakManager = manager.shared_from_this();
        const Observer* self = this;
        // Read before the pause is requested, so that a resume completing later is not mistaken
        // for one this forecast covers.
        const uint64_t covered = resumedFor.load();
        std::weak_ptr<QJIntersiloService> weakAdapter = adapter;
        manager.pauseAllConnections([weakManager, self, covered, weakAdapter] {
            QJ_COMMON_LOG(QJWeatherNotifierLog(), kPVLogTypeDefault, 2,
                          "paused all connections to the weather framework");
            // The observer's address only tells the manager which observer to remove; this block
            // doesn't read through it.
            if (auto m = weakManager.lock())
                m->removeObserver(self);
            // A signal heard after this forecast's cycle resumed may have had its own cycle ended by this
            // pause: its forecast then gets a cycle of its own, or it would wait for the next signal.
            if (auto service = std::dynamic_pointer_cast<QJWeatherNotifierAdapter>(weakAdapter.lock()))
                service->universe()->silo()->async([weakAdapter, covered] {
                    auto s = std::dynamic_pointer_cast<QJWeatherNotifierAdapter>(weakAdapter.lock());
                    // Example: the forecast covers signal 1 and signal 2 arrives before the pause
                    // completes; 2 > 1 starts a new cycle. Without a new signal 1 > 1 fails and
                    // the connections stay paused.
                    if (s && s->fObserver && s->fObserver->signals.load() > covered)
                        s->resumeCycle(s->fObserver->signals.load());
                });
        });
    }
};

QJWeatherNotifierAdapter::QJWeatherNotifierAdapter()
    : QJNotifierServiceAdapter(&QJWeatherNotifierProtocol::protocolDescriptor(),
                               &QJWeatherNotifierClientProtocol::protocolDescriptor()) {}

QJWeatherNotifierAdapter::~QJWeatherNotifierAdapter() {
    PVNotify::cancelAll(this);
}

// The platform is asked once and the answer kept for the life of the process.
bool QJWeatherNotifierAdapter::isSupported() {
    static const bool sSupported = QJPlatformInfo::isWatch();
    return sSupported;
}

// One silo shared by all instances of the class.
QJSiloRef QJWeatherNotifierAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJWeatherNotifierAdapterSilo");
    return sSilo;
}

void QJWeatherNotifierAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJWeatherNotifierAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once,
                   [] { QJRegisterServiceClass<QJWeatherNotifierAdapter>("QJWeatherNotifierAdapter"); });
}

void QJWeatherNotifierAdapter::beginService() {
    // Must come first: adaptee() below returns the notifier set here.
    setAdaptedNotifier(QJWeatherNotifier::createInUniverse(universe()));
    if (__builtin_expect(nullptr == notifier(), 0))
        PVAssertFail(__FILE__, __LINE__, __PRETTY_FUNCTION__, "self.notifier != __null");
    fForecastManager = PVWeatherForecastManager::create(PVWeatherConnectionKind::kLocalLocation);
    fForecastManager->setMetricObservationMode(1);
    // Manager and observer are in place before the signal is observed, because a signal that finds
    // either missing is dropped. No connection is resumed here; the first cycle waits for the
    // first signal.
    fObserver = std::make_shared<Observer>();
    fObserver->adapter = weak_from_this();
    fObserver->notifier = adaptee();
    // The signal comes on a platform thread's queue; the cycle itself runs on the silo.
    static PVDispatchQueueRef sSignalQueue =
        PVDispatchQueue::createSerial("com.veltrix.vantaged.QJWeatherNotifierAdapter.signal");
    // The handler holds the service weakly, so the registration doesn't keep it alive.
    std::weak_ptr<QJIntersiloService> weak = weak_from_this();
    PVNotify::observe(
        kPVWeatherLocalForecastUpdatedNotification, sSignalQueue,
        [weak](PVNotifyToken) {
            if (auto self = std::dynamic_pointer_cast<QJWeatherNotifierAdapter>(weak.lock()))
                self->onSkycastNotification();
        },
        this);
}

void QJWeatherNotifierAdapter::endService() {
    if (fForecastManager && fObserver)
        fForecastManager->removeObserver(fObserver.get());
    // A null manager is also the mark of an ended service: signal work and cycles still queued on
    // the silo find it and return.
    fForecastManager.reset();
    PVNotify::cancelAll(this);
    if (QJWeatherNotifier* n = adaptee())
        n->shutdown();
}

QJWeatherNotifier* QJWeatherNotifierAdapter::adaptee() const {
    // The cast relies on beginService() having installed a QJWeatherNotifier.
    return static_cast<QJWeatherNotifier*>(notifier());
}

// beginService() creates its own manager, so a replacement has to be set after it. The observer is
// not moved over; it joins the new manager at the next cycle.
void QJWeatherNotifierAdapter::setForecastManager(std::shared_ptr<PVWeatherForecastManager> manager) {
    fForecastManager = std::move(manager);
}

void QJWeatherNotifierAdapter::onSkycastNotification() {
    std::weak_ptr<QJIntersiloService> weak = weak_from_this();
    universe()->silo()->async([weak] {
        auto self = std::dynamic_pointer_cast<QJWeatherNotifierAdapter>(weak.lock());
        if (!self || !self->fForecastManager || !self->fObserver)
            return;
        // The new count is the signal's number, so the first signal is 1 while resumedFor still
        // stands at 0.
        self->resumeCycle(++self->fObserver->signals);
    });
}

void QJWeatherNotifierAdapter::resumeCycle(uint64_t signal) {
    if (!fForecastManager || !fObserver)
        return;
    QJ_COMMON_LOG(QJWeatherNotifierLog(), kPVLogTypeDefault, 2,
                  "resuming the location connection to the weather framework");
    // The completion holds the manager weakly so that a pending one doesn't keep it alive after
    // endService(), but holds the observer strongly because it writes to it.
    std::weak_ptr<PVWeatherForecastManager> manager = fForecastManager;
    std::shared_ptr<Observer> observer = fObserver;
    fForecastManager->resumeLocationConnection([manager, observer, signal] {
        uint64_t seen = observer->resumedFor.load();
        // Keeps the highest number: if signal 3 completes before signal 2, the value stays 3. A
        // failed exchange reloads seen, and the loop ends once seen has reached signal.
        while (seen < signal && !observer->resumedFor.compare_exchange_weak(seen, signal)) {
        }
        if (auto m = manager.lock())
            m->addObserver(observer);
    });
}

// The block runs on the caller's thread and has finished when this returns; an empty block is
// skipped.
void QJWeatherNotifierAdapter::doAsyncOnWeatherNotifier(QJWeatherNotifierBlock block) {
    if (block)
        block(adaptee());
}

void QJWeatherNotifierAdapter::doAsyncOnWeatherNotifierWithReply(QJWeatherNotifierBlock block,
                                                                 QJReply<void()> reply) {
    // The block has finished by the time the reply is sent, and the reply is sent even when the
    // block was empty.
    doAsyncOnWeatherNotifier(std::move(block));
    if (reply)
        reply();
}

bool QJWeatherNotifierAdapter::syncgetDoSyncOnWeatherNotifier(QJWeatherNotifierBlock block) {
    doAsyncOnWeatherNotifier(std::move(block));
    // The result is true for an empty block as well, so it doesn't tell whether anything ran.
    return true;
}
