/*
 * Exposes the ski notifier as a service object and converts its history entries to client records.
 * The supported check, the silo and the class registration are each set up once per process.
 * beginService has to run before a query can return entries, because it fetches the notifier that
 * queries and endService forward to.
 */
#include "Daemon/Motion/Skiing/QJSkiNotifierAdapter.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Skiing/QJSkiNotifier.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <mutex>

QJSkiNotifierAdapter::QJSkiNotifierAdapter()
    : QJNotifierServiceAdapter(&QJSkiNotifierProtocol::protocolDescriptor(),
                               &QJSkiNotifierClientProtocol::protocolDescriptor()) {}

QJSkiNotifierAdapter::~QJSkiNotifierAdapter() = default;

bool QJSkiNotifierAdapter::computeSupported() {
    return QJMotionCoprocessorInterface::isAvailable() && QJPlatformInfo::isWatch() &&
           QJPlatformInfo::motionCaps().skiing();
}

bool QJSkiNotifierAdapter::isSupported() {
    // The first call fixes the answer for the life of the process, so a later change of platform
    // state is seen through computeSupported alone.
    static const bool supported = computeSupported();
    return supported;
}

QJSiloRef QJSkiNotifierAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJSkiNotifierSilo");
    return silo;
}

void QJSkiNotifierAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJSkiNotifierAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<QJSkiNotifierAdapter>("QJSkiNotifierAdapter"); });
}

void QJSkiNotifierAdapter::beginService() {
    // The process's one notifier outlives its service objects.
    fNotifier = QJSkiNotifier::instance(universe());
    // The base receives a raw pointer, so fNotifier is assigned first and keeps the object alive.
    setAdaptedNotifier(fNotifier.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJSkiNotifierAdapter::endService() {
    if (fNotifier)
        fNotifier->shutdown();
}

void QJSkiNotifierAdapter::queryUsingRecordWithReply(QJSkiEntry record,
                                                     QJReply<void(std::optional<std::vector<JXSkiData>>)> reply) {
    std::vector<QJSkiEntry> entries;
    if (fNotifier)
        fNotifier->query(record, entries);
    std::vector<JXSkiData> records;
    records.reserve(entries.size());
    // An entry that gives no JXSkiData is dropped, so the reply can hold fewer records than the
    // query found.
    for (const QJSkiEntry& e : entries)
        if (std::optional<JXSkiData> data = JXSkiData::initWithSkiEntry(e))
            records.push_back(*data);
    reply(std::move(records));
}
