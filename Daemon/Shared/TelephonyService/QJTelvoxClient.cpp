#include "Daemon/Shared/TelephonyService/QJTelvoxClient.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceLog.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Daemon/Shared/TelephonyService/QJTelvoxUtils.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Telephony/PVTelephony.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

using namespace QJTelephonyService_Type;

QJTelvoxClient::QJTelvoxClient(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)), fTwinned(QJPlatformInfo::supportsPairedCellularGnss()) {
    fillQueryTable();
    // Up from the start, whether or not the server connection could be made yet: a name registered
    // before the first connection is handed to this client only when the connection comes, but its
    // reports must flow from the start.
    createYVClient();
}

QJTelvoxClient::~QJTelvoxClient() {
    destroyYVClient();
}

void QJTelvoxClient::invalidate() {
    destroyYVClient();
    fPublish = nullptr;
}

bool QJTelvoxClient::followsSlot(uint32_t slot) const {
    return slot == 1 || (slot == 2 && fTwinned);
}

void QJTelvoxClient::onRegisterForNotification(const std::string& name) {
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2,
                  "#yvqj onRegisterForNotification,notification,%{public}s,", name.c_str());
    auto query = fQueries.find(name);
    if (query == fQueries.end())
        return; // heard only as change reports: nothing to ask
    fRegistered.insert(name);
    query->second();
}

void QJTelvoxClient::onUnRegisterForNotification(const std::string& name) {
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2,
                  "#yvqj onUnRegisterForNotification,notification,%{public}s,", name.c_str());
    fRegistered.erase(name);
}

void QJTelvoxClient::queryForNotification(const std::string& name) {
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2, "#yvqj,queryForNotification,notification,%{public}s,",
                  name.c_str());
    auto query = fQueries.find(name);
    if (query != fQueries.end())
        query->second();
}

void QJTelvoxClient::queryYV() {
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDefault, 2, "#yvqj,queryYV");
    // A copy: a query's answer may register or unregister names.
    const std::set<std::string> names = fRegistered;
    for (const auto& name : names)
        queryForNotification(name);
}

void QJTelvoxClient::queryCellInfo(uint32_t slot) {
    if (!fYVClient) {
        QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeError, 0, "#yvqj %{public}s fYVClient is null ",
                      "queryCellInfo");
        return;
    }
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2, "#yvqj,#ci,queryCellInfo");
    PVArrayRef cells = PVTelephonyCellMonitor::copyCellInfo(slot);
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2, "#yvqj,#ci,queryCellInfo response");
    onCellInfoChanged(slot, cells);
}

void QJTelvoxClient::triggerCellMonitorRefresh() {
    if (!fYVClient) {
        // Down between the connection's invalidation and the daemon's readiness: nothing to refresh.
        QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeError, 0, "#yvqj %{public}s fYVClient is null ",
                      "triggerCellMonitorRefresh");
        return;
    }
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2, "#yvqj,triggerCellMonitorRefresh");
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDefault, 2, "#yvqj,triggerCellMonitorRefresh,success");
    // One refresh covers every slot: one result, then each followed slot's cells read again.
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2, "#yvqj,sendCellMonitorRefreshResult,%d", 1);
    if (fPublish)
        fPublish(kCellMonitorRefreshResultNotification,
                 QJTelvoxUtils::createCellMonitorRefreshResultDictionary(true));
    for (uint32_t slot : {1u, 2u})
        if (followsSlot(slot))
            queryCellInfo(slot);
}

void QJTelvoxClient::onYVConnectionInvalidatedNotification() {
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDefault, 2, "#yvqj onYVConnectionInvalidatedNotification");
    destroyYVClient();
}

void QJTelvoxClient::onYVDaemonReadyNotification() {
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDefault, 2, "#yvqj onYVDaemonReadyNotification");
    createYVClient();
    queryYV();
}

void QJTelvoxClient::onCellInfoChanged(uint32_t slot, const PVArrayRef& cells) {
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2, "#yvqj,#ci,onCellInfoChanged context %{private}u", slot);
    if (!QJTelvoxUtils::isCellInfoValid(slot)) {
        QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeError, 0,
                      "#Warning,#yvqj,#yverror,#ci,isCellInfoValid failed");
        return;
    }
    // Without the paired-cellular capability the daemon serves one cellular instance: the cell consumers
    // (cell provider, emergency, network-initiated location) take whichever slot a report names.
    if (!followsSlot(slot)) {
        QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeError, 0,
                      "#Warning,#yvqj,#yverror,#ci,onCellInfoChanged,InvalidInstance");
        return;
    }
    PVDictionaryRef info = QJTelvoxUtils::createCellInfoDictionary(slot, cells);
    if (!info) {
        QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDefault, 2,
                      "#Warning,#yvqj,#yverror,#ci,onCellInfoChanged,cellInfo,nil");
        return;
    }
    QJ_COMMON_LOG(QJTelvoxLog(), kPVLogTypeDebug, 2, "#yvqj,#ci,onCellInfoChanged,cellInfo,%{private}lu",
                  static_cast<unsigned long>(cells ? cells->count() : 0));
    if (fPublish)
        fPublish(kCellInfoNotification, info);
}
