/*
 * Decides which cells count as current and turns them into one published position or a failure.
 * selectCurrentCells folds one SIM slot's report into the slot store and the joined list;
 * handleCellRefresh takes a list of cells, looks each one up through the ICellLocationProvider it
 * is given, ranks the results with matchBefore and reports back through the same interface. No
 * positioning state is kept here between calls: the slot store belongs to the caller. Within a
 * refresh the order is lookups, then the decision to query, then fix or failure, and last the
 * timer.
 */
#include "Daemon/Positioning/Cell/QJUnifiedCellLocationProviderLogic.h"

#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Positioning/Cell/QJCellLocationLog.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"

#include <algorithm>
#include <cmath>

namespace {

PVLogRef recordLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Legacy", "Location_deprecated");
    return log;
}

// A negative or NaN accuracy marks a location without a position. NaN needs its own test because
// every ordered comparison with it is false; zero counts as valid.
bool locationValid(const QJDaemonLocation& l) {
    double acc = l.horizontalAccuracy;
    return !(acc < 0 || std::isnan(acc));
}

std::string locationText(const QJDaemonLocation& l) {
    std::string text;
    QJDaemonLocationToString(text, l);
    return text;
}

// The fix's record line: the legacy location category of the unified log, and the legacy log's
// "LOCATION" when it is on.
#define CELL_RECORD_LOG(format, ...)                                                                         \
    do {                                                                                                     \
        QJ_COMMON_LOG(recordLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__);                 \
        if (QJCommonLogIsEnabled(kQJCommonLogCategoryLocation, 2))                                           \
            QJCommonLogWrite("LOCATION", 1, 1, 2, __PRETTY_FUNCTION__,                                       \
                             format "\n" __VA_OPT__(, ) __VA_ARGS__);                                        \
    } while (0)

} // namespace

const char* QJCellMatch::levelName(int32_t level) {
    switch (level) {
    case kNone:
        return "none";
    case kWeak:
        return "weak";
    case kStrong:
        return "strong";
    case kExact:
        return "exact";
    default:
        return "none";
    }
}

// Tells whether a cell of this radio technology takes part in the lookups. 4 and 10 are refused
// silently, while any other unlisted value, 8 for example, is refused with a log line.
bool QJUnifiedCellLocationProviderLogic::isPxrQueriable(int32_t rat) {
    switch (rat) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 5:
    case 6:
    case 7:
    case 9:
        return true;
    case 4:
    case 10:
        return false;
    default:
        QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                      "CellLoc, Invalid rat, %{public}d, %{public}s, #CloneMe", rat,
                      QJTelephonyService_Type::radioAccessTechnologyName(rat));
        return false;
    }
}

// Replaces what one slot contributes and leaves the other slot's cells as they were. The slot is
// zero-based here and logged as 1 or 2. An empty report, or one with no valid cell, empties this
// slot's share. current must not be one of the two slot vectors, since it is cleared before they
// are copied into it.
void QJUnifiedCellLocationProviderLogic::selectCurrentCells(QJCellVector cells, int slot,
                                                            QJCellVector& current,
                                                            QJCellVector slotCells[2]) {
    PV_ASSERT(slot == 0 || slot == 1);
    QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                  "@CellService, selection, inst, %{public}d, count, %{public}d", slot + 1,
                  static_cast<int>(cells.size()));
    QJCellVector& selection = slotCells[slot];
    selection.clear();
    size_t serving = 0, valid = 0;
    for (QJCell& cell : cells) {
        if (!cell.isValid())
            continue;
        ++valid;
        QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                      "@CellService, selection, inst, %{public}d, %{private}s", slot + 1,
                      cell.toShortString().c_str());
        // The list was taken by value, so this override changes the local copy and not the
        // caller's cells.
        cell.overrideUarfcnPsc(-1, -1, -1, -1);
        // Serving cells are inserted behind the serving cells already placed, which keeps their
        // reported order, and the others go to the end. A report of N1, S1, N2, S2 becomes S1, S2,
        // N1, N2.
        if (cell.getCellType() == QJTelephonyService_Type::kCellMonitorTypeServing) {
            selection.insert(selection.begin() + static_cast<std::ptrdiff_t>(serving), cell);
            ++serving;
        } else {
            selection.push_back(cell);
        }
    }
    // One serving cell is enough to drop the slot's other cells: the example above is cut to S1,
    // S2. Without a serving cell the others stay, so the slot can still yield a position. The cut
    // relies on the serving cells being in front.
    if (serving > 0)
        selection.resize(serving);
    current.clear();
    // Slot 0 comes first, so the first cell of the joined list is from slot 0 whenever that slot
    // has any.
    current.insert(current.end(), slotCells[0].begin(), slotCells[0].end());
    current.insert(current.end(), slotCells[1].begin(), slotCells[1].end());
    QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                  "CellFlow, selectsize, %{public}lu, thisslot, %{public}d, %{public}lu, valid, %{public}d, "
                  "serving, %{public}d, slotcells, %{public}lu, %{public}lu",
                  static_cast<unsigned long>(current.size()), slot, static_cast<unsigned long>(cells.size()),
                  static_cast<int>(valid), static_cast<int>(serving),
                  static_cast<unsigned long>(slotCells[0].size()),
                  static_cast<unsigned long>(slotCells[1].size()));
}

// Orders matches from least to most preferred, so the caller takes the last one. The tests are
// ranked: a later one counts only when all earlier ones tie.
bool QJUnifiedCellLocationProviderLogic::matchBefore(const CellMatch& a, const CellMatch& b) {
    bool aValid = locationValid(a.location), bValid = locationValid(b.location);
    if (aValid != bValid)
        return !aValid;
    // The type outranks accuracy: a cell position of 3000 m is preferred to an area position of
    // 1000 m.
    bool aCell = a.location.type == kQJLocationTypeCell, bCell = b.location.type == kQJLocationTypeCell;
    if (aCell != bCell)
        return !aCell;
    // Neither is a cell position: both should be area positions, the only other type caches and tiles
    // give. The positions come from other services' stores, so a stray type is reported, not fatal.
    if (!aCell && aValid && a.location.type != b.location.type)
        QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeFault, 0,
                      "both cell locations should be type Cell or LAC");
    // An LTE match sorts earlier, so between two cell positions a non-LTE one of 900 m is
    // preferred to an LTE one of 500 m.
    bool aLte = a.cell.isLte(), bLte = b.cell.isLte();
    if (aLte != bLte)
        return aLte;
    // The larger radius sorts earlier, leaving the most accurate match at the end.
    return a.location.horizontalAccuracy > b.location.horizontalAccuracy;
}

// Runs one computation over the given cells. lastLocation is used for the log line only; now
// becomes the timestamp of a fix and the base of the next timer.
void QJUnifiedCellLocationProviderLogic::handleCellRefresh(QJIntersiloUniverse* /*universe*/,
                                                           ICellLocationProvider& provider,
                                                           const QJCellVector& cells,
                                                           const QJDaemonLocation& lastLocation,
                                                           PVAbsoluteTime now) {
    QJ_COMMON_LOG(
        QJCellLocationLog(), kPVLogTypeDefault, 2,
        "CellFlow, compute, cells, %{public}zu, clients, %{public}d, %{public}d, last, %{public}.1lf, "
        "type, %{public}d",
        cells.size(), provider.hasLocationClients() ? 1 : 0, provider.hasSpectatorClients() ? 1 : 0,
        std::fabs(now - lastLocation.timestamp), static_cast<int>(lastLocation.type));
    // This path returns before the timer call at the end, so an empty list schedules no further
    // computation from here.
    if (cells.empty()) {
        provider.handleLocationFailed("nocells");
        return;
    }
    std::vector<CellMatch> matches;
    int network = 0, tiles = 0, unknown = 0;
    const char* source = "none";
    const char* level = "none";
    for (const QJCell& cell : cells) {
        int32_t rat = cell.getRat();
        // Unknown technologies are dropped before any lookup and are not counted as unknown cells.
        // Of the values that pass, isPxrQueriable refuses only 4.
        if (!((rat >= 0 && rat <= 7) || rat == 9)) {
            QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                          "CellMatch, invalid cell, %{private}s, #CloneMe", cell.toString().c_str());
            continue;
        }
        if (!isPxrQueriable(rat)) {
            QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2, "CellMatch, ignoring cell, %{private}s",
                          cell.toString().c_str());
            continue;
        }
        QJDaemonLocation networkLocation, tileLocation;
        BestMatchLevel networkLevel = QJCellMatch::kNone;
        if (provider.isUseNetworkLocationProvider())
            networkLevel = provider.getCellFromNetworkLocationProvider(cell, networkLocation);
        else
            QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                          "CellMatch, fIsUseNetworkLocationProvider is false");
        BestMatchLevel tileLevel = QJCellMatch::kNone;
        // An exact network match cannot be beaten, so the tile lookup is spared. A strong one can
        // still lose to an exact tile.
        if (networkLevel < QJCellMatch::kExact)
            tileLevel = provider.getCellFromTilesManager(cell, tileLocation);
        QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                      "CellMatch, best network, %{public}s, %{private}s, location, %{private}s",
                      QJCellMatch::levelName(networkLevel), cell.getKey().c_str(),
                      locationText(networkLocation).c_str());
        QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                      "CellMatch, best tile, %{public}s, location, %{private}s",
                      QJCellMatch::levelName(tileLevel), locationText(tileLocation).c_str());
        // The starting value stands for a cell nobody knows: no level, and a query needed. It is
        // added to the matches as well, so that it can still cause a query.
        CellMatch match{cell, QJCellMatch::kNone, networkLocation, true};
        bool matched = true;
        if (networkLevel == QJCellMatch::kNone && tileLevel == QJCellMatch::kNone) {
            ++unknown;
            matched = false;
        } else if (networkLevel >= tileLevel) {
            // A tie goes to the network. Anything below exact still asks for a query, so network
            // strong against tile strong uses the network position and queries.
            match = {cell, networkLevel, networkLocation, networkLevel < QJCellMatch::kExact};
            source = "network";
            level = QJCellMatch::levelName(networkLevel);
            ++network;
        } else {
            // A tile match is good enough from strong upwards: network weak against tile strong
            // uses the tile and needs no query, while network none against tile weak uses the tile
            // and queries.
            match = {cell, tileLevel, tileLocation, tileLevel < QJCellMatch::kStrong};
            source = "tiles";
            level = QJCellMatch::levelName(tileLevel);
            ++tiles;
        }
        if (matched)
            QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                          "CellMatch, prefer, %{private}s, %{public}s, levels, %{public}s, %{public}s, pxr, "
                          "%{public}d",
                          cell.getKey().c_str(), source, QJCellMatch::levelName(networkLevel),
                          QJCellMatch::levelName(tileLevel), match.needsQuery ? 1 : 0);
        QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                      "@CellFlow, match, %{private}s, %{public}s, %{public}s, rat, %{public}s, needsPxr, "
                      "%{public}d",
                      cell.getKey().c_str(), level, source, cell.getRatFamilyName().c_str(),
                      match.needsQuery ? 1 : 0);
        matches.push_back(match);
    }
    // The three counts add up to the number of matches; cells skipped for their technology are in
    // none of them.
    provider.recordLocationAttempt(network, tiles, unknown);

    bool shouldQuery = false;
    if (!matches.empty()) {
        bool anyServing = false, servingNeeds = false, anyNeeds = false;
        for (const CellMatch& m : matches) {
            bool serving = m.cell.getCellType() == QJTelephonyService_Type::kCellMonitorTypeServing;
            anyServing |= serving;
            servingNeeds |= serving && m.needsQuery;
            anyNeeds |= m.needsQuery;
        }
        // When there are serving cells, they alone decide. A serving cell with an exact network
        // match and an unknown neighbour give no query; the same neighbour without any serving
        // cell gives one.
        shouldQuery = anyServing ? servingNeeds : anyNeeds;
    }
    std::vector<CellMatch> sorted = matches;
    // The sort is stable and the last element wins, so of two equally ranked matches the one later
    // in cells is taken.
    std::stable_sort(sorted.begin(), sorted.end(), matchBefore);
    QJ_COMMON_LOG(
        QJCellLocationLog(), kPVLogTypeDefault, 2,
        "@CellFlow, counts, in, %{public}lu, sortIn, %{public}lu, sortOut, %{public}lu, shouldQuery, "
        "%{public}d",
        static_cast<unsigned long>(cells.size()), static_cast<unsigned long>(matches.size()),
        static_cast<unsigned long>(sorted.size()), shouldQuery ? 1 : 0);
    for (const CellMatch& m : sorted)
        QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                      "CellMatch, preferred cell matches, in ascending order, %{private}s, %{private}s",
                      m.cell.getKey().c_str(), locationText(m.location).c_str());

    // The list is empty when every cell was skipped for its technology. The first cell then merely
    // supplies a key for the dialog and the log lines.
    QJCell best = sorted.empty() ? cells.front() : sorted.back().cell;
    QJDaemonLocation bestLocation = sorted.empty() ? QJDaemonLocation{} : sorted.back().location;
    bool querying = false;
    // The query is started only when somebody is there to use the answer. It comes before the fix
    // is handled because its result goes into the power log and decides the outcome when there is
    // no position.
    if (shouldQuery && (provider.hasLocationClients() || provider.hasSpectatorClients()))
        querying = provider.queryCellLocations();

    // NaN fails this comparison too, so it takes the no-fix branch like a negative accuracy.
    if (bestLocation.horizontalAccuracy >= 0) {
        provider.showCellUIDialog(best, bestLocation, true);
        QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                      "CellFlow, fix, %{private}s, acc, %{private}.0f, %{public}s, %{public}s",
                      best.getKey().c_str(), +bestLocation.horizontalAccuracy, source, level);
        QJ_COMMON_LOG(
            QJCellLocationLog(), kPVLogTypeDefault, 2,
            "@QjxCell, Fix, 1, ll, %{private}.7f, %{private}.7f, acc, %{public}.2f, course, -1.0, key, "
            "%{private}s, type, %{public}d",
            +bestLocation.coordinate.latitude, +bestLocation.coordinate.longitude,
            +bestLocation.horizontalAccuracy, best.getKey().c_str(), static_cast<int>(bestLocation.type));
        // Stamped before the copy, so the published location and the one given to setCurrentCell
        // carry the same time. The lifespan is set on the published copy only.
        bestLocation.timestamp = now;
        QJLocationProvider_Type::NotificationData payload;
        payload.location = bestLocation;
        payload.location.lifespan = -1.0;
        payload.locationPrivate.machTime = QJCommonGetMachAbsoluteTimeSeconds();
        payload.locationPrivate.machContinuousTime = QJCommonGetMachContinuousTimeSeconds();
        int32_t transmit = provider.cellTransmitStatus();
        CELL_RECORD_LOG("Type,%{public}s,Pos,%d,%{private}+.10f,%{private}+.10f,Accuracy,%.3f,Confidence,%d,"
                        "Lifespan,%.3f,"
                        "SubType,%{public}s,MatchLevel,%d,cell,%{private}s,Transmit,%d,integrity,%d",
                        "Cell", 1, +payload.location.coordinate.latitude,
                        +payload.location.coordinate.longitude, +payload.location.horizontalAccuracy,
                        static_cast<int>(payload.location.confidence), +payload.location.lifespan,
                        QJLocationTypeToString(payload.location.type),
                        static_cast<int>(payload.location.type), best.toString().c_str(), transmit,
                        static_cast<int>(payload.location.integrity));
        if (QJWattlogIsEnabled()) {
            auto event = PVMutableDictionary::create();
            event->setValue("cellMatch", PVNumber::createSInt32(payload.location.type));
            event->setValue("query", PVBoolean::create(querying));
            event->setValue("hAcc", PVNumber::createDouble(payload.location.horizontalAccuracy));
            QJWattlogLogEventDictionary(event, "vantaged");
        }
        if (payload.location.type == kQJLocationTypeCell || payload.location.type == kQJLocationTypeLAC) {
            const QJCell *gsm = nullptr, *cdma = nullptr, *lte = nullptr;
            // Keeps the first cell of each kind, searching all the given cells, including those
            // skipped in the lookups. The pointers refer into cells and are used only within this
            // block.
            for (const QJCell& c : cells) {
                if (!gsm && c.isGsm())
                    gsm = &c;
                if (!cdma && c.getRat() == QJTelephonyService_Type::kRatCDMA1x)
                    cdma = &c;
                if (!lte && c.isLte())
                    lte = &c;
            }
            QJ_COMMON_LOG(
                QJCellLocationLog(), kPVLogTypeDefault, 2,
                "@CellLoc, tiledl, cells, %{public}lu, gsm, %{public}d, cdma, %{public}d, lte, %{public}d",
                static_cast<unsigned long>(cells.size()), gsm != nullptr, cdma != nullptr, lte != nullptr);
            double lat = payload.location.coordinate.latitude, lon = payload.location.coordinate.longitude;
            struct Request {
                const QJCell* cell;
                const char* name;
                int32_t type;
            } requests[] = {{gsm, "GSM", 2}, {cdma, "CDMA", 4}, {lte, "LTE", 3}};
            // At most three requests go out, one for each kind that is present. All use the
            // position being published, each with its own cell's key.
            for (const Request& r : requests) {
                if (!r.cell)
                    continue;
                uint64_t secKey = r.cell->getSecKey();
                QJ_COMMON_LOG(
                    QJCellLocationLog(), kPVLogTypeDefault, 2,
                    "CellLoc, requestDownload, %{public}s, %{private}.8f, %{private}.8f, seckey, %llu",
                    r.name, lat, lon, static_cast<unsigned long long>(secKey));
                provider.requestCellTileDownload(r.type, lat, lon, secKey);
            }
        }
        provider.publishLocation(payload);
        provider.setCurrentCell(best, bestLocation);
        provider.logCellRefreshOutcome("fix");
    } else {
        provider.showCellUIDialog(best, bestLocation, false);
        QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                      "@QjxCell, Fix, 0, ll, N/A, Unknown, %{private}s, querying, %{public}d",
                      best.getKey().c_str(), querying ? 1 : 0);
        // With a query under way the failure is held back and only the outcome is logged.
        // handleLocationFailed is called when no query was needed, nobody was there to use it, or
        // it did not start.
        if (querying)
            provider.logCellRefreshOutcome("pxrquery");
        else
            provider.handleLocationFailed("nofix");
    }
    // Reached after a fix as well as without one, so a non-empty list always leads to another
    // computation being requested. The interval counts from now, not from the end of this work:
    // with now at 1000 the base is 1000 and the due time 1300.
    provider.setCellLocationPropagationTimer("recalc", now, 300.0);
}
