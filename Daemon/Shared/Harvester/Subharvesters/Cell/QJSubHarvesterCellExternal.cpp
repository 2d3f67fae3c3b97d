/*
 * Answers the cell harvester's questions by passing them to the telephony, client manager, network
 * location and settings services. Service proxies are looked up through the universe's vendor on
 * each call and not kept, so the object's only state is the universe pointer. A missing service is
 * no error: queries return a neutral value or leave the output alone, and position updates are
 * dropped. Callers must therefore initialise their outputs before the call.
 */
#include "Daemon/Shared/Harvester/Subharvesters/Cell/QJSubHarvesterCellExternal.h"

#include "Daemon/Core/ClientManagement/QJClientManagerProtocol.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProviderProtocol.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceProtocol.h"
#include "Platform/Core/PVString.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {
// The result can be null, so each caller tests it before use.
std::shared_ptr<QJTelephonyServiceProtocol> telephony(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    return universe->vendor()->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService");
}
std::shared_ptr<QJNetworkLocationProviderProtocol> network(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    return universe->vendor()->proxyForService<QJNetworkLocationProviderProtocol>("QJNetworkLocationProvider");
}
} // namespace

QJSubHarvesterCellExternal::QJSubHarvesterCellExternal(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)) {}

// Returns false when there is no such setting, and the harvester then keeps its default of 500.
bool QJSubHarvesterCellExternal::getMaxHarvestCells(int& out) {
    return QJDaemonSettings::instance()->getExact("MaxHarvestCells", out);
}

int32_t QJSubHarvesterCellExternal::getCellTransmitStatus() {
    auto t = telephony(fUniverse);
    // Without telephony the answer is 0, which differs from the blocking value 1, so this check
    // alone does not stop a harvest.
    return t ? t->syncgetCellTransmitStatus() : 0;
}

bool QJSubHarvesterCellExternal::isRegisteredOnCell() {
    auto t = telephony(fUniverse);
    // A missing service counts as not registered, so onGpsLocationNotification harvests nothing.
    return t && t->syncgetIsRegisteredOnCell();
}

QJTelephonyService_Type::RadioAccessTechnology QJSubHarvesterCellExternal::getRadioAccessTechnology() {
    auto t = telephony(fUniverse);
    return t ? t->syncgetRadioAccessTechnology() : QJTelephonyService_Type::kRatNone;
}

bool QJSubHarvesterCellExternal::getServingCells(QJCellVector& out, bool addNeighbors) {
    auto t = telephony(fUniverse);
    if (!t)
        return false;
    QJTelephonyCellsResult result = t->syncgetServingCellsAddNeighborCells(addNeighbors);
    // The list is replaced even when the query failed, so callers must check the returned flag
    // before using it.
    out = std::move(result.cells);
    return result.ok;
}

bool QJSubHarvesterCellExternal::getServingGsmCell(QJTelephonyService_Type::Cell& out) {
    auto t = telephony(fUniverse);
    if (!t)
        return false;
    const QJTelephonyGsmCellResult result = t->syncgetServingGsmCell();
    // Only these four identity fields are filled; the rest of the cell keeps what the caller put
    // there. They are copied before ok is known, so a false result leaves them meaningless.
    out.MCC = result.mcc;
    out.MNC = result.mnc;
    out.LAC = result.lac;
    out.CI = result.ci;
    return result.ok;
}

void QJSubHarvesterCellExternal::getServingOperator(std::string& out) {
    if (auto t = telephony(fUniverse)) {
        // The output changes only on success, so the caller's initial value stands for an unknown
        // operator.
        if (QJTelephonyStringResult r = t->syncgetCopyServingOperator(); r.ok)
            out = std::move(r.value);
    }
}

void QJSubHarvesterCellExternal::getSignalStrength(int32_t& out) {
    if (auto t = telephony(fUniverse)) {
        // On failure the caller's value stays, which is the 0 that the harvest methods start with.
        if (const QJTelephonyIntResult r = t->syncgetSignalStrength(); r.ok)
            out = r.value;
    }
}

bool QJSubHarvesterCellExternal::refreshCellMonitor() {
    auto t = telephony(fUniverse);
    // False covers both a missing service and a refused request; in either case harvestCell does
    // not start waiting for an update.
    return t && t->syncgetRefreshCellMonitor();
}

void QJSubHarvesterCellExternal::getNonSystemLocationClientKey(std::string& out) {
    auto manager = fUniverse->vendor()->proxyForService<QJClientManagerProtocol>("QJClientManager");
    if (!manager)
        return;
    // An empty key is treated like a missing one, so the output is not overwritten with nothing.
    if (PVStringRef key = manager->syncgetNonSystemLocationClientKey(); key && !key->str().empty())
        out = key->str();
}

// This and the three setters below hand the fix and cell to the network location provider. Without
// a provider the pair is lost, as nothing is queued or reported back.
void QJSubHarvesterCellExternal::setGsmCellLocation(const QJDaemonLocation& fix, const QJTelephonyService_Type::Cell& cell) {
    if (auto n = network(fUniverse))
        n->setLocationGSMForCell(fix, cell);
}

void QJSubHarvesterCellExternal::setScdmaCellLocation(const QJDaemonLocation& fix, const QJTelephonyService_Type::ScdmaCell& cell) {
    if (auto n = network(fUniverse))
        n->setLocationSCDMAForCell(fix, cell);
}

void QJSubHarvesterCellExternal::setLteCellLocation(const QJDaemonLocation& fix, const QJTelephonyService_Type::LteCell& cell) {
    if (auto n = network(fUniverse))
        n->setLocationLTEForCell(fix, cell);
}

void QJSubHarvesterCellExternal::setCdmaCellLocation(const QJDaemonLocation& fix, const QJTelephonyService_Type::CdmaCell& cell) {
    if (auto n = network(fUniverse))
        n->setLocationCDMAForCell(fix, cell);
}
