#include "External/ActivityLogger/QJActivityLoggerClient.h"

#include "External/ActivityLogger/ALActivityLog.h"
#include "External/ActivityLogger/QJActivityLoggerProtocol.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

void QJActivityLoggerLogData(const std::shared_ptr<QJIntersiloUniverse>& universe,
                             const ALActivityLog& entry) {
    auto vendor = universe ? universe->vendor() : nullptr;
    if (!vendor || !vendor->isServiceEnabled("QJActivityLogger"))
        return;
    if (auto logger = vendor->proxyForService<QJActivityLoggerProtocol>("QJActivityLogger"))
        logger->logData(entry.dictionaryRepresentation());
}
