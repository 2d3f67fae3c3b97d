/*
 * Turns satellite fixes and telephony events into cell tower records in an upload archive. A fix
 * that is due, or a registration change, leads to harvestCell, which asks for a cell monitor
 * update and sets fAwaitingCellMonitorUpdate. When the update arrives with that flag set, the
 * reported cells are split into serving cells and neighbours, and a harvest method per technology
 * fills a record and passes it to store. There the per-cell limit and the archive decide whether
 * it is kept; a kept record moves fLastHarvestTime, which spaces the harvests started by fixes.
 */
#include "Daemon/Shared/Harvester/Subharvesters/Cell/QJSubHarvesterCell.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Shared/Harvester/Bindings/QJHarvestControllerExternal.h"
#include "Daemon/Shared/Harvester/Collection/QJHNetworkController.h"
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Daemon/Shared/Harvester/QJHarvestControllerInterface.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Daemon/Shared/Streaming/QJStreamedLocationMessages.h"
#include "Platform/LocationMessages/QJPLocationMessages.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"

namespace {
PVLogRef harvesterLog() {
    // A function-local static creates the log handle on first use and keeps it for later calls.
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Harvester");
    return log;
}
using TN = QJHarvestControllerInterface::TelephonyNotification;
using Rat = QJTelephonyService_Type::RadioAccessTechnology;

// Takes a plain int because the notification arrives as one, so values outside the listed cases
// can reach it and come out as "unknown". The text is used for logging; the dispatch works on the
// number.
const char* telephonyNotificationName(int n) {
    switch (n) {
    case QJHarvestControllerInterface::kTelephonyCallStatusChange:
        return "kYVCallStatusChangeNotification";
    case QJHarvestControllerInterface::kTelephonyCellMonitorUpdate:
        return "kYVCellMonitorUpdateNotification";
    case QJHarvestControllerInterface::kTelephonyRegistrationCellChange:
        return "kYVRegistrationCellChangedNotification";
    case QJHarvestControllerInterface::kTelephonyNewServingNetwork:
        return "kYVRegistrationNewServingNetworkNotification";
    }
    return "unknown";
}

// Picks the technologies that harvestCell records at once from the registration instead of waiting
// for the cell monitor update.
bool isGsmFamilyOrScdma(int32_t rat) {
    return QJCell::isGsm(rat) || QJCell::isScdma(rat);
}

// The record for a private log slot: its identity and place.
template <class Record> std::string describe(const char* typeName, const Record& r, const std::string& identity) {
    // snprintf cuts the text at 255 characters plus the terminator, so an overlong identity
    // shortens the log line and cannot overrun the buffer. Seven decimals of a degree of latitude
    // are about one centimetre.
    char text[256];
    snprintf(text, sizeof text, "{type:%s, cell:%s, lat:%.7f, lon:%.7f}", typeName, identity.c_str(),
             r.location().latitude(), r.location().longitude());
    return text;
}
} // namespace

// Sorts neighbours by their own technology, not by that of the serving cell, so one group can hold
// several kinds. An empty list gives an empty group, which is what the immediate GSM path passes
// in.
qjp::QJPCellNeighborsGroup QJCopyNeighborsGroupForCells(const QJCellVector& neighbors) {
    qjp::QJPCellNeighborsGroup group;
    for (const QJCell& neighbor : neighbors) {
        // The caller split the list by cell type.
        PV_ASSERT_MSG(neighbor.getCellType() == QJTelephonyService_Type::kCellMonitorTypeNeighbor,
                      "trying to make neighbor out of non-neighbor cell");
        // GSM and TD-SCDMA neighbours have the same fields and differ only in the list they are
        // added to.
        if (neighbor.isGsm() || neighbor.isScdma()) {
            const QJTelephonyService_Type::Cell& c = neighbor.isGsm() ? neighbor.gsmCell() : neighbor.scdmaCell();
            qjp::QJPCellNeighbor* n = neighbor.isGsm() ? group.add_gsmneighbors() : group.add_scdmaneighbors();
            n->set_uarfcn(c.UARFCN);
            n->set_psc(c.PSC);
            n->set_rscp(c.RSCP);
            n->set_ecn0(c.ECN0);
            // The neighbour's rssi is written as the constant -1; no reading is taken from the
            // cell for it. The LTE branch does the same, and the CDMA branch does so for
            // pilotphase.
            n->set_rssi(-1);
        } else if (neighbor.isCdma()) {
            const auto& c = neighbor.cdmaCell();
            qjp::QJPCdmaCellNeighbor* n = group.add_cdmaneighbors();
            n->set_channel(c.CHANNEL);
            n->set_pnoffset(c.PNOFFSET);
            n->set_rscp(c.RSCP);
            n->set_ecn0(c.ECN0);
            n->set_pilotphase(-1);
        } else if (neighbor.isLte()) {
            const auto& c = neighbor.lteCell();
            qjp::QJPLteCellNeighbor* n = group.add_lteneighbors();
            n->set_uarfcn(c.UARFCN);
            n->set_pid(c.PID);
            n->set_rscp(c.RSCP);
            n->set_ecn0(c.ECN0);
            n->set_rssi(-1);
        } else {
            // The loop goes on after this line, so one unknown neighbour costs its own entry and
            // not the rest of the group.
            PVLOG_FAULT(harvesterLog(), "{\"msg\":\"failed to harvest cell\", \"cell\":\"%{private}s\"}", neighbor.toString().c_str());
        }
    }
    return group;
}

// Static, so the constructor can pass it to the base class before this object exists. The result
// is dereferenced unchecked: a default rule must be registered for kCell.
const QJHarvestRule& QJSubHarvesterCell::defaultRule() {
    return *QJHarvestRule::defaultForKey(QJHarvestRuleKey::kCell);
}

// The archive comes from requestStore, which must therefore not be null. The body asks fExternal
// and not the parameter, since the parameter has been moved from by then.
QJSubHarvesterCell::QJSubHarvesterCell(std::shared_ptr<QJIntersiloUniverse> universe,
                                       std::shared_ptr<QJCellHarvestInterface::External> external,
                                       std::shared_ptr<QJHarvestSystemInterface::Configuration> configuration,
                                       std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> statusMonitor,
                                       std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
                                       std::shared_ptr<QJHarvestMonitorInterface::Gps> gpsMonitor,
                                       QJHNetworkController* networkController, QJHRequestStore* requestStore)
    : QJSubHarvester(std::move(universe), kQJSubHarvesterIdentifierCell, std::move(configuration),
                     std::move(statusMonitor), std::move(controller), requestStore, networkController, defaultRule()),
      fExternal(std::move(external)), fGpsMonitor(std::move(gpsMonitor)),
      fArchive(requestStore->classifyingStoreForHarvester(kQJSubHarvesterIdentifierCell)) {
    int value = 0;
    // When the setting is absent, fMaxHarvestCells keeps its initial value of 500.
    if (fExternal->getMaxHarvestCells(value))
        fMaxHarvestCells = value;
    PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"construction\", \"subHarvester\":\"%{public}s\", \"maxHarvestPointCount\":%d}",
                  getIdentifierString().c_str(), fMaxHarvestCells);
}

QJSubHarvesterCell::~QJSubHarvesterCell() = default;

void QJSubHarvesterCell::applyHarvestRules(const QJNameValuePair& rules) {
    applyHarvestRulesWithKey(rules, QJHarvestRuleKey::kCell, defaultRule());
}

// Both provider bits must be set, as a record needs a cell and a fix. Providers 0x9 pass (0x1 and
// 0x8), while 0x1 alone fails because 0x1 & 0x8 is 0.
bool QJSubHarvesterCell::isSupported() {
    const int p = cachedProviders();
    return (p & kProviderCell) && (p & kProviderLocationGps);
}

// The two registrations feed onTelephonyNotification and onGpsLocationNotification. A kind added
// here must also be added to unregisterForNotifications.
bool QJSubHarvesterCell::registerForNotifications() {
    fController->registerForNotification(fIdentifier, kQJHarvestTelephony);
    fController->registerForNotification(fIdentifier, kQJHarvestGpsLocation);
    return true;
}

void QJSubHarvesterCell::unregisterForNotifications() {
    fController->unregisterForNotification(fIdentifier, kQJHarvestTelephony);
    fController->unregisterForNotification(fIdentifier, kQJHarvestGpsLocation);
}

// Forgets the per-cell counts, so the limit starts afresh for every tower. Records already in the
// archive stay there.
void QJSubHarvesterCell::shutdown() {
    for (auto& list : fRecorded)
        list.clear();
}

// Asked twice per harvest: before the update is requested and again when it arrives, because a
// call may have started or the transmit status changed in between.
bool QJSubHarvesterCell::cellHarvestingAllowed() {
    const int32_t transmit = fExternal->getCellTransmitStatus();
    const bool calls = fController->isCallActive();
    const bool ok = transmit != 1 && !calls;
    PVLOG_DEBUG(harvesterLog(),
                "{\"msg\":\"cellHarvestingAllowed\", \"subHarvester\":\"%{public}s\", \"isOkToHarvestCells\":%d, "
                "\"hasActiveOrHeldCalls\":%d, \"transmitStatus\":%d}",
                getIdentifierString().c_str(), int(ok), int(calls), transmit);
    return ok;
}

// data must point to a NotificationData, from which the location is read; null is ignored.
void QJSubHarvesterCell::onGpsLocationNotification(int, int, const void* data) {
    if (!data)
        return;
    const QJDaemonLocation& fix = static_cast<const QJLocationProvider_Type::NotificationData*>(data)->location;
    PVLOG_DEBUG(harvesterLog(), "{\"msg\":\"onGpsNotification\", \"subHarvester\":\"%{public}s\"}", getIdentifierString().c_str());
    const double time = fix.timestamp;
    // fLastHarvestTime moves only when a record is stored, so after a failed or dropped harvest
    // the next fix may try again. With an interval of 60 and a last harvest at 1000, a fix stamped
    // 1059 is skipped and one stamped 1060 goes on. The fix timestamp and the controller's clock
    // must share a time base.
    if (time - fLastHarvestTime < fHarvestRule.getHarvestInterval())
        return;
    if (fExternal->isRegisteredOnCell())
        harvestCell(fix);
    else
        PVLOG_DEBUG(harvesterLog(), "{\"msg\":\"not registered on cell; not harvesting\", \"subHarvester\":\"%{public}s\"}",
                    getIdentifierString().c_str());
}

// Registration changes come here directly from onTelephonyNotification, so the harvest interval
// does not hold them back.
void QJSubHarvesterCell::harvestCell(const QJDaemonLocation& fix) {
    if (!cellHarvestingAllowed())
        return;
    const Rat rat = fExternal->getRadioAccessTechnology();
    // A refused request leaves the flag as it was, so an earlier request that is still open is not
    // forgotten.
    if (fExternal->refreshCellMonitor())
        fAwaitingCellMonitorUpdate = true;
    PVLOG_DEBUG(harvesterLog(), "{\"msg\":\"harvestCell\", \"subHarvester\":\"%{public}s\", \"rat\":\"%{public}s\"}",
                getIdentifierString().c_str(), QJTelephonyService_Type::radioAccessTechnologyName(rat));
    // The flag may come from this call or from an earlier request. The update that follows can
    // record the same tower again, so one trigger can use two places of its per-cell limit.
    if (isGsmFamilyOrScdma(rat) && fAwaitingCellMonitorUpdate)
        harvestCell2G(fix);
}

void QJSubHarvesterCell::harvestCell2G(const QJDaemonLocation& fix) {
    QJTelephonyService_Type::Cell serving;
    if (!fExternal->getServingGsmCell(serving)) {
        QJ_COMMON_LOG(
            harvesterLog(), kPVLogTypeDefault, 2,
            "{\"msg\":\"#warning could not retrieve serving cell info\", \"subHarvester\":\"%{public}s\"}",
            getIdentifierString().c_str());
        return;
    }
    // The registration supplies no neighbours, so the record goes out with an empty group.
    harvestGsm(fix, QJCell(serving, QJTelephonyService_Type::kRatGSM), {});
}

void QJSubHarvesterCell::onTelephonyNotification(int, int notification, const void*) {
    const std::string name = getIdentifierString();
    PVLOG_DEBUG(harvesterLog(), "{\"msg\":\"onTelephonyNotification\", \"subHarvester\":\"%{public}s\", \"notification\":\"%{public}s\"}",
                name.c_str(), telephonyNotificationName(notification));
    // The telephony event carries no position, so the monitor's last fix is paired with the cell.
    // Its age and quality are left to isHarvestEligible.
    const QJDaemonLocation fix = fGpsMonitor->getLastLocation();
    // Counts each telephony notification, including those that are ignored or lead to no record,
    // so it runs ahead of pointsSaved.
    ++fMetrics.pointsReceived;
    // This return comes before the flag is cleared, so an update that arrives with an unsuitable
    // fix leaves the request open for a later one.
    if (!fController->isHarvestEligible(fix)) {
        PVLOG_DEBUG(harvesterLog(), "{\"msg\":\"not harvesting eligible - skipping\", \"subHarvester\":\"%{public}s\"}", name.c_str());
        return;
    }
    switch (notification) {
    case QJHarvestControllerInterface::kTelephonyRegistrationCellChange:
    case QJHarvestControllerInterface::kTelephonyNewServingNetwork:
        harvestCell(fix);
        return;
    case QJHarvestControllerInterface::kTelephonyCellMonitorUpdate:
        break;
    default:
        return;
    }
    // Updates that nobody here asked for are ignored; otherwise each cell monitor report would
    // produce records regardless of the harvest interval.
    if (!fAwaitingCellMonitorUpdate)
        return;
    // Cleared before the checks below, so one request is answered by one update even if a call or
    // a failed query then stops the harvest.
    fAwaitingCellMonitorUpdate = false;
    if (!cellHarvestingAllowed())
        return;
    QJCellVector cells;
    // Passing true asks for the neighbours along with the serving cells. An empty list is treated
    // like a failed query.
    if (!fExternal->getServingCells(cells, true) || cells.empty()) {
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"#warning: could not retrieve current serving cell info\", \"subHarvester\":\"%{public}s\"}",
                      name.c_str());
        return;
    }
    // The split must come first, because QJCopyNeighborsGroupForCells asserts that it is given
    // neighbours only.
    QJCellVector serving, neighbors;
    for (const QJCell& cell : cells) {
        if (cell.getCellType() == QJTelephonyService_Type::kCellMonitorTypeServing)
            serving.push_back(cell);
        else if (cell.getCellType() == QJTelephonyService_Type::kCellMonitorTypeNeighbor)
            neighbors.push_back(cell);
        else
            PVLOG_FAULT(harvesterLog(), "{\"msg\":\"Unexpected cell type\", \"subHarvester\":\"%{public}s\", \"cellType\":%d}",
                        name.c_str(), int(cell.getCellType()));
    }
    // Each serving cell gets the whole neighbour list: two serving cells and three neighbours give
    // two records, each built from the same three.
    for (const QJCell& cell : serving) {
        if (cell.isGsm())
            harvestGsm(fix, cell, neighbors);
        else if (cell.isCdma())
            harvestCdma(fix, cell, neighbors);
        else if (cell.isLte())
            harvestLte(fix, cell, neighbors);
        else if (cell.isScdma())
            harvestScdma(fix, cell, neighbors);
        else
            PVLOG_FAULT(harvesterLog(), "{\"msg\":\"failed to harvest cell\", \"subHarvester\":\"%{public}s\", \"cell\":\"%{private}s\"}",
                        name.c_str(), cell.toString().c_str());
    }
}

// Motion and vehicle state are read from the controller at the time of the call, so they describe
// the moment of harvesting and not that of the fix.
qjp::QJPLocation QJSubHarvesterCell::locationMessage(const QJDaemonLocation& fix) {
    qjp::QJPLocation message;
    QJPLocationToMessage(QJPLocationFromDaemonLocation(fix, fController->getRawMotionActivity(), fController->getMotionActivity(),
                                                       fController->getDominantMotionActivity(),
                                                       fController->isVehicleConnected(),
                                                       fController->vehicleConnectionChangedRecently()),
                         message);
    return message;
}

bool QJSubHarvesterCell::underPerCellLimit(Family family, const TowerIdentity& identity, const char* typeName) {
    const int limit = fConfiguration->getMaxHarvestPointsPer();
    // A negative limit means no limit, and 0 refuses every record. With a limit of 3, counts 0, 1
    // and 2 pass and a count of 3 is refused. The count rises in store after a successful write,
    // so this check has no side effect.
    if (limit >= 0 && fRecorded[family].count(identity) >= uint32_t(limit)) {
        PVLOG_DEBUG(harvesterLog(),
                    "{\"msg\":\"Dropping point - maximum point count per reached\", \"subHarvester\":\"%{public}s\", \"type\":\"%{public}s\"}",
                    getIdentifierString().c_str(), typeName);
        return false;
    }
    return true;
}

// Shared last step of the harvest methods, which must have set the record's location, since the
// archive is given it separately. field is the upload request's field for the technology, and
// identity is the key for the per-cell count.
template <class Record>
void QJSubHarvesterCell::store(Record& record, const QJCellVector& neighbors, uint32_t field, Family family,
                               const TowerIdentity& identity, const char* typeName) {
    // Both strings start empty because the calls below may leave them untouched; the record then
    // carries empty values.
    std::string operatorName, clientKey;
    fExternal->getServingOperator(operatorName);
    fExternal->getNonSystemLocationClientKey(clientKey);
    record.set_operatorname(operatorName);
    record.set_appbundleid(clientKey);
    if (!underPerCellLimit(family, identity, typeName))
        return;
    *record.mutable_neighborgroup() = QJCopyNeighborsGroupForCells(neighbors);
    // A record the archive refused counts neither as saved nor against its cell.
    if (!fArchive->writeSecondaryObject(record, record.location(), field))
        return;
    // From here on the record is in the archive, so the metric, the harvest time, the tower's
    // count and the upload timer change together.
    ++fMetrics.pointsSaved;
    fLastHarvestTime = fController->getCurrentTime();
    fRecorded[family].add(identity);
    updateUploadTimer();
    // Tested first so that the identity and position text is built only when debug logging is on.
    if (PVLogTypeEnabled(harvesterLog(), kPVLogTypeDebug)) {
        // Five 32-bit numbers take at most 11 characters each, which with four dots and the
        // terminator makes 60 bytes.
        char id[96];
        snprintf(id, sizeof id, "%d.%d.%d.%d.%d", identity[0], identity[1], identity[2], identity[3], identity[4]);
        PVLOG_DEBUG(harvesterLog(), "{\"msg\":\"Harvest-Collect\", \"subHarvester\":\"%{public}s\", \"type\":\"%{public}s\", \"record\":\"%{private}s\"}",
                    getIdentifierString().c_str(), typeName, describe(typeName, record, id).c_str());
    }
}

void QJSubHarvesterCell::harvestGsm(const QJDaemonLocation& fix, const QJCell& cell, const QJCellVector& neighbors) {
    const auto& c = cell.gsmCell();
    // The provider is given the position before any limit is checked, so it learns of the tower
    // even when the record is then dropped. The other harvest methods keep this order.
    fExternal->setGsmCellLocation(fix, c);
    qjp::QJPCellTowerLocation r;
    *r.mutable_location() = locationMessage(fix);
    r.set_mcc(c.MCC);
    r.set_mnc(c.MNC);
    r.set_lac(c.LAC);
    r.set_ci(c.CI);
    r.set_arfcn(c.UARFCN);
    r.set_psc(c.PSC);
    r.set_ecn0(c.ECN0);
    r.set_rscp(c.RSCP);
    r.set_rat(fExternal->getRadioAccessTechnology());
    r.set_transmit(fExternal->getCellTransmitStatus());
    // Stays 0 in the record when no signal strength can be read.
    int32_t rssi = 0;
    fExternal->getSignalStrength(rssi);
    r.set_rssi(rssi);
    // GSM has four identity parts, so the fifth slot is filled with 0 to keep the array one size
    // for all technologies.
    store(r, neighbors, kGsmField, kFamilyGsm, {c.MCC, c.MNC, c.LAC, c.CI, 0}, "GSM");
}

void QJSubHarvesterCell::harvestScdma(const QJDaemonLocation& fix, const QJCell& cell, const QJCellVector& neighbors) {
    const auto& c = cell.scdmaCell();
    fExternal->setScdmaCellLocation(fix, c);
    qjp::QJPSCdmaCellTowerLocation r;
    *r.mutable_location() = locationMessage(fix);
    r.set_mcc(c.MCC);
    r.set_mnc(c.MNC);
    r.set_lac(c.LAC);
    r.set_ci(c.CI);
    r.set_ecn0(c.ECN0);
    r.set_rscp(c.RSCP);
    int32_t rssi = 0;
    fExternal->getSignalStrength(rssi);
    r.set_rssi(rssi);
    store(r, neighbors, kScdmaField, kFamilyScdma, {c.MCC, c.MNC, c.LAC, c.CI, 0}, "SCDMA");
}

void QJSubHarvesterCell::harvestCdma(const QJDaemonLocation& fix, const QJCell& cell, const QJCellVector& neighbors) {
    const auto& c = cell.cdmaCell();
    fExternal->setCdmaCellLocation(fix, c);
    qjp::QJPCdmaCellTowerLocation r;
    *r.mutable_location() = locationMessage(fix);
    // The base station and the sector each have their own position, reported by the cell itself
    // and separate from the fix in the record's location.
    const QJClientLocationCoordinate bs = c.baseStationLocation.coordinate;
    const QJClientLocationCoordinate sector = c.sectorLocation.coordinate;
    r.set_mcc(c.MCC);
    r.set_mnc(c.MNC);
    r.set_sid(c.SID);
    r.set_nid(c.NID);
    r.set_bsid(c.BSID);
    r.set_bslatitude(bs.latitude);
    r.set_bslongitude(bs.longitude);
    r.set_zoneid(c.ZONEID);
    r.set_sectorid(c.sectorId);
    r.set_sectorlatitude(sector.latitude);
    r.set_sectorlongitude(sector.longitude);
    r.set_bandclass(c.BANDCLASS);
    r.set_rat(c.rat);
    r.set_celltype(c.cellType);
    r.set_pnoffset(c.PNOFFSET);
    r.set_rscp(c.RSCP);
    r.set_ecn0(c.ECN0);
    r.set_channel(c.CHANNEL);
    r.set_ltmoffset(c.ltmOffset);
    r.set_daylightsavings(c.daylightSaving);
    // CDMA fills all five slots: the system, network and base station numbers take the place of
    // the area code and cell number.
    store(r, neighbors, kCdmaField, kFamilyCdma, {c.MCC, c.MNC, c.SID, c.NID, c.BSID}, "CDMA");
}

void QJSubHarvesterCell::harvestLte(const QJDaemonLocation& fix, const QJCell& cell, const QJCellVector& neighbors) {
    const auto& c = cell.lteCell();
    fExternal->setLteCellLocation(fix, c);
    // A setting of 0 stops LTE records here, after the position has been handed on and before a
    // message is built.
    if (fMaxHarvestCells == 0) {
        PVLOG_DEBUG(harvesterLog(), "{\"msg\":\"Dropping point - maximum point count reached\", \"subHarvester\":\"%{public}s\", \"type\":\"LTE\"}",
                    getIdentifierString().c_str());
        return;
    }
    qjp::QJPLteCellTowerLocation r;
    *r.mutable_location() = locationMessage(fix);
    r.set_mcc(c.MCC);
    r.set_mnc(c.MNC);
    r.set_tac(c.TAC);
    r.set_ci(c.CI);
    r.set_uarfcn(c.UARFCN);
    r.set_pid(c.PID);
    r.set_rscp(c.RSCP);
    r.set_ecn0(c.ECN0);
    r.set_bandinfo(c.BANDINFO);
    r.set_celllatitude(c.sectorLatitude);
    r.set_celllongitude(c.sectorLongitude);
    int32_t rssi = 0;
    fExternal->getSignalStrength(rssi);
    r.set_rssi(rssi);
    // The tracking area code takes the slot that the GSM identity gives to the location area code.
    store(r, neighbors, kLteField, kFamilyLte, {c.MCC, c.MNC, c.TAC, c.CI, 0}, "LTE");
}

// Asks the archive instead of keeping a tally, so pruned or erased records drop out of the number.
uint32_t QJSubHarvesterCell::getPointCount() {
    return fArchive->count();
}

void QJSubHarvesterCell::prunePoints() {
    // Through the collector's own archives, so that their counts follow (the store's short-lived
    // archive objects would leave them stale).
    fArchive->pruneSecondaryDataSince(fController->getCurrentTime() - getMaxHarvestAge());
}

// Erases the stored records in each archive but leaves the recorded-tower counts alone, so a tower
// at its limit stays there.
void QJSubHarvesterCell::clearPoints() {
    for (const auto& archive : fArchive->archives())
        archive->eraseAllData();
}

// The request built here holds only the meta part. The tower records are handed over as the
// archive, where store wrote them under the request's field numbers.
void QJSubHarvesterCell::uploadHarvestData() {
    qjp::QJPCellWifiCollectionRequest request;
    *request.mutable_meta() = QJPMetaInitializers::meta();
    submitArchives(*fArchive, request.SerializeAsString(), fNetworkController->endpointSelector()->cellWifiEndpoint());
}
