// A location client's departure: its application's record follows the sessions that remain, its open
// alert is withdrawn, and the last one lets the daemon become idle. Ending a subscription holds the
// daemon up for a grace period so that a client that stops and restarts finds it still there.
#include "Daemon/Core/ClientManagement/QJClientManager.h"
#include "Daemon/Core/ClientManagement/QJClientManagerLog.h"

#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJTimer.h"

#include <cfloat>

// The caller looks the connection up first, so a connection missing here is our own broken invariant.
void QJClientManager::handleDaemonClientDisconnection(QJConnection* connection) {
    MutexLock lock(QJNotifier::mutex());
    auto iter = fDaemonClients.find(connection);
    PV_ASSERT_MSG(iter != fDaemonClients.end(), "No client found for the connection");
    QJClientManagerLocationClient* client = iter->second.get();
    PVLOG_DEFAULT(QJClientManagerLog(), "Client %{public}s disconnected",
                  client->getClientName().displayName().c_str());
    // A session that the shutdown closes has not left: its record stays as the daemon's teardown stored
    // it, so that the next start resumes an application that was using location, as after a crash.
    if (!fShuttingDown) {
        refreshClientState(client, false);
        refreshClientRangeState(client, false);
    }
    cancelClientNotification(client);
    std::unique_ptr<QJClientManagerLocationClient> departing = std::move(iter->second);
    fDaemonClients.erase(iter);
    departing.reset();
    if (fDaemonClients.empty() && fLingerRegistered && fStatusClient) {
        std::static_pointer_cast<QJDaemonStatus_Type::Client>(fStatusClient)
            ->unregisterForNotification(QJDaemonStatus_Type::kNotificationLingerRequest);
        fLingerRegistered = false;
    }
}

void QJClientManager::refreshClientState(QJClientManagerLocationClient* client, bool includeClient) {
    MutexLock lock(QJNotifier::mutex());
    if (!client)
        return;
    QJClientManager_Type::ClientState state;
    getAggregateLocationAppInfo(client, includeClient, state);
    const Name& name = client->getClientName();
    setClientState(name, state);
    // A background client that stops leaves a record that must survive a crash: written at once.
    if (setClientServiceActiveAtTime(name, kQJClientServiceTypeBackgroundLocation, state.background, false,
                                     PVAbsoluteTimeGetCurrent(), kDeviceLocal))
        fClients->store();
}

void QJClientManager::refreshClientRangeState(QJClientManagerLocationClient* client, bool includeClient) {
    MutexLock lock(QJNotifier::mutex());
    if (!client)
        return;
    bool ranging = false;
    getAggregateRangeAppInfo(client, includeClient, ranging);
    setClientServiceActiveAtTime(client->getClientName(), kQJClientServiceTypeRange, ranging, false,
                                 PVAbsoluteTimeGetCurrent(), kDeviceLocal);
}

// A session without an entry (still being made, or gone) has nothing to combine yet.
int32_t QJClientManager::refreshClientState(QJDaemonClient* session, bool includeClient) {
    refreshClientState(entryOf(session), includeClient);
    return 0;
}

void QJClientManager::refreshClientRangingState(QJDaemonClient* session, bool includeClient) {
    refreshClientRangeState(entryOf(session), includeClient);
}

void QJClientManager::holdUnsubscribeGrace() {
    MutexLock lock(QJNotifier::mutex());
    if (!fUnsubscribeGraceTransaction)
        fUnsubscribeGraceTransaction = std::make_unique<PVTransaction>("QJClientManager.unsubscribeGrace");
    if (!fUnsubscribeGraceTimer) {
        fUnsubscribeGraceTimer = QJNotifier::universe()->silo()->newTimer();
        fUnsubscribeGraceTimer->setHandler([this, alive = std::weak_ptr<bool>(fAlive)] {
            if (auto live = alive.lock(); !live || !*live)
                return;
            MutexLock held(QJNotifier::mutex());
            fUnsubscribeGraceTransaction.reset();
        });
    }
    // A grace of 0 or less (or not a number) ends at once: the timer takes such a delay for "never", which
    // would keep the transaction for the daemon's life.
    if (fUnsubscribeGraceDuration > 0)
        fUnsubscribeGraceTimer->setNextFireAfterDelay(fUnsubscribeGraceDuration, DBL_MAX);
    else
        fUnsubscribeGraceTimer->setNextFireTime(PVAbsoluteTimeGetCurrent(), DBL_MAX);
}
