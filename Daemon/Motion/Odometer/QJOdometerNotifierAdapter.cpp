/*
 * Puts the odometer notifier behind a service: it picks the device variant at the start, hands it
 * to the generic adapter, and translates client queries into archived samples. Queries read the
 * notifier directly and answer through the reply block, with an unset sample when there is nothing
 * to report. The notifier lives from the first beginService() until the adapter's destruction;
 * endService() shuts it down but keeps the object.
 */
#include "Daemon/Motion/Odometer/QJOdometerNotifierAdapter.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Odometer/QJOdometerNotifierWatch.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/MotionFramework/JXSignificantElevationSample.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <mutex>

QJOdometerNotifierAdapter::QJOdometerNotifierAdapter()
    : QJNotifierServiceAdapter(&QJOdometerNotifierProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

QJOdometerNotifierAdapter::~QJOdometerNotifierAdapter() {
    // Moves the reference into a block on the service silo, so that the adapter's share of the
    // notifier is given up there and not on the thread that destroys the adapter.
    if (fNotifier)
        getSilo()->async([notifier = std::move(fNotifier)] {});
}

bool QJOdometerNotifierAdapter::isSupported() {
    static const bool supported = QJPlatformInfo::isPhone() || QJPlatformInfo::isWatch();
    return supported;
}

QJSiloRef QJOdometerNotifierAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJOdometerNotifierSilo");
    return silo;
}

void QJOdometerNotifierAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJOdometerNotifierAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once,
                   [] { QJRegisterServiceClass<QJOdometerNotifierAdapter>("QJOdometerNotifierAdapter"); });
}

void QJOdometerNotifierAdapter::beginService() {
    // A repeated start finds the existing notifier and adapts it again instead of building a
    // second one, which would install its own coprocessor handlers.
    if (!fNotifier) {
        if (QJPlatformInfo::isWatch())
            fNotifier = std::make_shared<QJOdometerNotifierWatch>(universe());
        else
            fNotifier = std::make_shared<QJOdometerNotifierCompanion>(universe());
    }
    setAdaptedNotifier(fNotifier.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJOdometerNotifierAdapter::endService() {
    if (fNotifier)
        fNotifier->shutdown();
}

PVDictionaryRef
QJOdometerNotifierAdapter::sampleForSignificantElevation(const QJSignificantElevation& record) {
    return JXSignificantElevationSample{record.startTime, record.endTime, record.elevationAscended,
                                        record.elevationDescended}
        .toArchiveObject();
}

void QJOdometerNotifierAdapter::querySignificantElevationDeltaFromDateToDateWithReply(
    double from, double to, QJReply<void(PVDictionaryRef)> reply) {
    PVDictionaryRef sample;
    if (fNotifier) {
        const QJSignificantElevation delta = fNotifier->querySignificantElevationDelta(from, to);
        // A start of -1 means fewer than two records in the range. The reply still goes out, with
        // the sample unset, so the caller is not left waiting.
        if (delta.startTime != -1)
            sample = sampleForSignificantElevation(delta);
    }
    reply(sample);
}

void QJOdometerNotifierAdapter::queryCurrentElevationWithReply(QJReply<void(PVDictionaryRef)> reply) {
    PVDictionaryRef sample;
    QJElevationChangeEntry e;
    // The entry's timestamp becomes the end of the sample, which is why elevation entries must
    // carry absolute time in both fields.
    if (fNotifier && fNotifier->currentElevation(e))
        sample = JXSignificantElevationSample{e.startTime, e.timestamp, e.elevationAscended, e.elevationDescended}
                     .toArchiveObject();
    reply(sample);
}

void QJOdometerNotifierAdapter::updatePhoneWorkoutElevationSubscription(bool subscribe) {
    if (fNotifier)
        fNotifier->updatePhoneWorkoutElevationSubscription(subscribe);
}
