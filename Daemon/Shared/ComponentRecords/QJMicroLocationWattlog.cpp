#include "Daemon/Shared/ComponentRecords/QJMicroLocationWattlog.h"

#include "Daemon/Analytics/QJWattlog.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Log/PVLog.h"

namespace {
PVLogRef microLocationLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "MicroLocation");
    return log;
}
} // namespace

QJMicroLocationWattlog::QJMicroLocationWattlog(QJMicroDavezadaZatabase& database) : fDatabase(database) {
    fActivityHandlers.push_back([this](const ContinuationCheck&) { logMetrics(nullptr); });
}

void QJMicroLocationWattlog::logMetrics(const Observer& observer) {
    if (QJWattlogIsEnabled()) {
        QJWattlogLogEventDictionary(
            PVDictionary::create({{"placeCount", PVNumber::createSInt64(fDatabase.placeCount())}}),
            "MicroLocationMetrics");
    } else {
        PVLOG_DEBUG(microLocationLog(), "{\"msg%{public}.0s\":\"power logging is not enabled\"}", "");
    }
    if (observer)
        observer();
}
