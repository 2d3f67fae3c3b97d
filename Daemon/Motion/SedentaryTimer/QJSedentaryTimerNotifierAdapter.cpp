/*
 * Puts the sedentary notifier behind the service protocol, on a silo of its own. beginService
 * creates the notifier and gives it to the base class, and the syncget calls forward to it or
 * answer a fixed value while there is none. endService shuts it down but keeps the object, which
 * is released on the silo when the adapter goes.
 */
#include "Daemon/Motion/SedentaryTimer/QJSedentaryTimerNotifierAdapter.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/SedentaryTimer/QJSedentaryTimerNotifier.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <mutex>

QJSedentaryTimerNotifierAdapter::QJSedentaryTimerNotifierAdapter()
    : QJNotifierServiceAdapter(&QJSedentaryTimerNotifierProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

QJSedentaryTimerNotifierAdapter::~QJSedentaryTimerNotifierAdapter() {
    // The empty block carries the last reference to the silo, so the notifier is destroyed where
    // its timer and alarm blocks run and not on whichever thread drops the adapter.
    if (fNotifier)
        getSilo()->async([notifier = std::move(fNotifier)] {});
}

bool QJSedentaryTimerNotifierAdapter::isSupported() {
    return QJMotionCoprocessorInterface::isAvailable() && QJPlatformInfo::isWatch();
}

QJSiloRef QJSedentaryTimerNotifierAdapter::getSilo() {
    // One silo serves the whole process, made on the first call.
    static QJSiloRef silo = QJDispatchSilo::create("QJSedentaryTimerNotifierSilo");
    return silo;
}

void QJSedentaryTimerNotifierAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJSedentaryTimerNotifierAdapter::registerServiceClass() {
    static std::once_flag once;
    // Repeated calls register the class once.
    std::call_once(once, [] {
        QJRegisterServiceClass<QJSedentaryTimerNotifierAdapter>("QJSedentaryTimerNotifierAdapter");
    });
}

void QJSedentaryTimerNotifierAdapter::beginService() {
    // A repeated begin keeps the existing notifier, and with it the armed state.
    if (!fNotifier)
        fNotifier = std::make_shared<QJSedentaryTimerNotifier>(universe());
    // The base gets a plain pointer; ownership stays with fNotifier.
    setAdaptedNotifier(fNotifier.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJSedentaryTimerNotifierAdapter::endService() {
    if (fNotifier)
        fNotifier->shutdown();
}

bool QJSedentaryTimerNotifierAdapter::syncgetIsTimerArmed() {
    return fNotifier && fNotifier->isTimerArmed();
}

uint32_t QJSedentaryTimerNotifierAdapter::syncgetStartTimerForClientAndOptions(std::string client,
                                                                               PVDictionaryRef options) {
    // Without a notifier a start answers 109, whereas a stop answers 100, as nothing is armed.
    return fNotifier ? fNotifier->startTimer(client, options) : QJSedentaryTimerNotifier_Type::kUnavailable;
}

uint32_t QJSedentaryTimerNotifierAdapter::syncgetStopTimerForClient(std::string client) {
    return fNotifier ? fNotifier->stopTimer(client) : QJSedentaryTimerNotifier_Type::kSuccess;
}

PVDictionaryRef QJSedentaryTimerNotifierAdapter::syncgetSedentaryAlarmDataSince(double since) {
    std::vector<QJSedentaryAlarmData> records;
    const uint32_t code = fNotifier ? fNotifier->getSedentaryAlarmData(records, since)
                                    : uint32_t(QJSedentaryTimerNotifier_Type::kUnavailable);
    // On a failure with no records read, Records is still present as an empty array, so a caller
    // has to look at Code to tell that from an empty history.
    std::vector<PVTypeRef> list;
    for (const QJSedentaryAlarmData& r : records)
        list.push_back(PVDictionary::create({{"startTime", PVNumber::createDouble(r.startTime)},
                                             {"firedTime", PVNumber::createDouble(r.firedTime)},
                                             {"alarmType", PVNumber::createSInt32(r.alarmType)},
                                             {"didWake", PVBoolean::create(r.didWake)}}));
    return PVDictionary::create(
        {{"Code", PVNumber::createUInt64(code)}, {"Records", PVArray::create(std::move(list))}});
}
