/*
 * Counts the places in the newest micro-location models and writes the number to the power log, or
 * a debug line when power logging is off.
 */
#include "Daemon/Shared/ComponentRecords/QJMicroLocationWattlog.h"

#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZatabase.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Log/PVLog.h"

namespace {
PVLogRef microLocationLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "MicroLocation");
    return log;
}
} // namespace

QJMicroLocationWattlog::QJMicroLocationWattlog(QJMicroDavezadaZatabase& database) : fDatabase(database) {
    // The handler captures this, so the object has to outlive it and stay at its address; a copied
    // handler would still call the first object.
    fActivityHandlers.push_back([this](const ContinuationCheck&) { logMetrics(nullptr); });
}

int64_t QJMicroLocationWattlog::placeCount() const {
    int64_t places = 0;
    for (const QJMicroLocationModelTable::Entry& entry : fDatabase.getMostRecentModels())
        places += entry.model->clusterrecordings_size();
    return places;
}

void QJMicroLocationWattlog::logMetrics(const Observer& observer) {
    if (QJWattlogIsEnabled()) {
        QJWattlogLogEventDictionary(
            PVDictionary::create({{"placeCount", PVNumber::createSInt64(placeCount())}}),
            "MicroLocationMetrics");
    } else {
        PVLOG_DEBUG(microLocationLog(), "{\"msg%{public}.0s\":\"power logging is not enabled\"}", "");
    }
    // Reached on both branches, so an observer learns that the call is done, not that metrics were
    // written.
    if (observer)
        observer();
}
