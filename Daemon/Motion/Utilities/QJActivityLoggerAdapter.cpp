/*
 * Receives activity-log entries as dictionaries, encodes them and passes them to the working
 * logger. beginService creates that logger and endService drops it, and logData copes with both
 * states by testing the pointer first. Instances share one silo, held in a static.
 */
#include "Daemon/Motion/Utilities/QJActivityLoggerAdapter.h"

#include "Daemon/Motion/Utilities/QJActivityLogRecords.h"
#include "Daemon/Motion/Utilities/QJActivityLogger.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"

#include <mutex>

QJActivityLoggerAdapter::QJActivityLoggerAdapter()
    : QJIntersiloService(&QJActivityLoggerProtocol::protocolDescriptor(),
                         &QJIntersiloClientProtocol::protocolDescriptor()) {}

QJActivityLoggerAdapter::~QJActivityLoggerAdapter() {
    // The logger belongs to the service's silo: it is let go there.
    if (fLogger)
        getSilo()->async([logger = std::shared_ptr<QJActivityLogger>(std::move(fLogger))] {});
}

QJSiloRef QJActivityLoggerAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJActivityLoggerAdapterSilo");
    return silo;
}

void QJActivityLoggerAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJActivityLoggerAdapter::registerServiceClass() {
    static std::once_flag once;
    // The once flag is static, so repeated calls register the class a single time.
    std::call_once(once, [] { QJRegisterServiceClass<QJActivityLoggerAdapter>("QJActivityLoggerAdapter"); });
}

void QJActivityLoggerAdapter::beginService() {
    // A logger already put in place by setLogger is kept.
    if (!fLogger)
        fLogger = std::make_unique<QJActivityLogger>(universe());
}

void QJActivityLoggerAdapter::endService() {
    fLogger.reset();
}

void QJActivityLoggerAdapter::setLogger(std::unique_ptr<QJActivityLogger> logger) {
    fLogger = std::move(logger);
}

void QJActivityLoggerAdapter::logData(PVDictionaryRef entry) {
    // Tested before encoding, so disabled export costs no conversion; the logger's own logData
    // tests it again.
    if (!fLogger || !fLogger->exportAdapter().enabled())
        return;
    const std::optional<std::vector<uint8_t>> bytes = QJActivityLogRecords::encode(entry);
    if (!bytes) {
        PVLOG_ERROR(QJMotionLogHandle(), "#Warning QJActivityLogger dropped an entry it cannot encode");
        return;
    }
    // The result is dropped: the producer is not told when a policy refuses the record.
    fLogger->logData(*bytes);
}
