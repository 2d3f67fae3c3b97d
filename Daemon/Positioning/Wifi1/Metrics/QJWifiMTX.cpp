/*
 * Hands lookup counts to the metrics database and runs the timer that flushes them on days without
 * activity. Its silo exists for that timer alone; recordings run directly on the caller's thread.
 */
#include "Daemon/Positioning/Wifi1/Metrics/QJWifiMTX.h"

#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/PersistentTimer/QJPersistentTimer.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"

namespace {

void onTimer(QJPersistentTimer*, void* context) {
    static_cast<QJWifiMTX*>(context)->onWifiMTXTimer();
}

} // namespace

QJWifiMTX::QJWifiMTX(QJWifiMTXDatabase database, TimerAction onTimerAction)
    : fDatabase(std::move(database)), fOnTimer(std::move(onTimerAction)) {
    fUniverse = QJIntersiloUniverse::newSharedVendorUniverse(QJDispatchSilo::create("WifiMTXSilo"));
    const double day = fDatabase.secondsPerDay();
    fUniverse->silo()->sync([this, day] {
        // The period is the database's own day length, so a changed setting moves timer and day
        // numbers together. The first firing comes one period after construction.
        fTimer = std::make_unique<QJPersistentTimer>("WifiMTXTimer", &onTimer, this,
                                                     PVAbsoluteTimeGetCurrent() + day, day, 0.9,
                                                     fUniverse->silo(), false);
    });
}

QJWifiMTX::~QJWifiMTX() {
    // Done on the timer's silo and waited for, because the callback holds a bare pointer to this
    // object.
    fUniverse->silo()->sync([this] {
        fTimer->invalidate();
        fTimer.reset();
    });
    fUniverse.reset();
}

void QJWifiMTX::recordScanLookup(uint32_t apCount, uint32_t cacheHitCount, uint32_t tileHitCount,
                                 double scanTime) {
    fDatabase.recordScanLookup(apCount, cacheHitCount, tileHitCount, scanTime);
}

void QJWifiMTX::recordPxrHits(uint32_t apCount) {
    fDatabase.recordPxrHits(apCount);
}

void QJWifiMTX::syncNow() {
    fDatabase.syncNow();
}

void QJWifiMTX::onWifiMTXTimer() {
    QJNotificationEntry entry("QJWifiMTX::onWifiMTXTimer", *fUniverse->silo(), this);
    // Without an action from the owner, the flush happens right here on the silo.
    if (fOnTimer)
        fOnTimer(*this);
    else
        syncNow();
}
