/*
 * Exposes the notifier as a service: the calls of clients are forwarded to one notifier object
 * that beginService creates. The adapter owns that object, and the base class is given only a
 * plain pointer to it. Until beginService has run, the calls answer with fixed values instead of
 * failing.
 */
#include "Daemon/Motion/SpringTracking/QJSpringTrackingNotifierAdapter.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/SpringTracking/QJSpringTrackingNotifier.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/MotionFramework/JXSleepData.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <mutex>

QJSpringTrackingNotifierAdapter::QJSpringTrackingNotifierAdapter()
    : QJNotifierServiceAdapter(&QJSpringTrackingNotifierProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

QJSpringTrackingNotifierAdapter::~QJSpringTrackingNotifierAdapter() {
    // The notifier's mutex is bound to its silo: it is released there.
    if (fNotifier) {
        // The silo is fetched first because the capture below empties fNotifier. The closure then
        // holds this adapter's reference and drops it on the silo.
        QJSiloRef silo = fNotifier->universe()->silo();
        silo->async([notifier = std::move(fNotifier)] {});
    }
}

bool QJSpringTrackingNotifierAdapter::isSupported() {
    // Asked once and kept, as the kind of device does not change while the process runs.
    static const bool supported = QJPlatformInfo::isWatch();
    return supported;
}

QJSiloRef QJSpringTrackingNotifierAdapter::getSilo() {
    // A function-local static, so each caller gets the same silo and the notifier's work shares
    // one queue.
    static QJSiloRef silo = QJDispatchSilo::create("QJSpringTrackingNotifierSilo");
    return silo;
}

void QJSpringTrackingNotifierAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJSpringTrackingNotifierAdapter::registerServiceClass() {
    // Repeated calls, from whatever thread, register the class a single time.
    static std::once_flag once;
    std::call_once(once, [] {
        QJRegisterServiceClass<QJSpringTrackingNotifierAdapter>(QJSpringTrackingNotifier_Type::kServiceName);
    });
}

void QJSpringTrackingNotifierAdapter::beginService() {
    // A second begin reuses the existing notifier, with its history and running alarm. The
    // in-memory setting therefore has to be made before the first begin.
    if (!fNotifier)
        fNotifier = std::make_shared<QJSpringTrackingNotifier>(universe(), fInMemoryHistory);
    setAdaptedNotifier(fNotifier.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJSpringTrackingNotifierAdapter::endService() {
    // The notifier is shut down but kept; only the destructor gives it up.
    if (fNotifier)
        fNotifier->shutdown();
}

bool QJSpringTrackingNotifierAdapter::syncgetIsTracking() {
    return fNotifier && fNotifier->isTracking();
}

int32_t QJSpringTrackingNotifierAdapter::syncgetStartTracking() {
    return fNotifier ? fNotifier->startTracking() : int32_t(QJSpringTrackingNotifier::kNotAvailable);
}

int32_t QJSpringTrackingNotifierAdapter::syncgetStopTracking() {
    // With no notifier nothing is being tracked, so stopping counts as done, whereas starting
    // reports kNotAvailable.
    return fNotifier ? fNotifier->stopTracking() : int32_t(QJSpringTrackingNotifier::kSuccess);
}

void QJSpringTrackingNotifierAdapter::querySinceRecordWithReply(QJSpringTrackerEntry entry,
                                                                QJReply<void(PVArrayRef)> reply) {
    PV_ASSERT_MSG(bool(reply), "reply != nullptr");
    std::vector<PVTypeRef> records;
    if (fNotifier)
        for (const QJSpringTrackerEntry& e : fNotifier->querySince(entry))
            records.push_back(JXSleepData::initWithSpringTrackerEntry(e).toArchiveObject());
    // The reply is sent in each case, with an empty array when there is no notifier or no event,
    // so the client is not left waiting.
    reply(PVArray::create(std::move(records)));
}
