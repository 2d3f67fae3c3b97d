#pragma once
// The stateless logic of the unified cell location provider: which reported cells are worth
// positioning, the look-up of each in the network location provider's caches and the cell tiles, the
// preferred match published as a fix (or no position known), and whether the location server must be
// asked. Everything it needs comes through ICellLocationProvider, which the provider implements while
// holding its notifier lock.
#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Platform/Time/PVTime.h"

#include <cstdint>
#include <string>
#include <vector>

class QJIntersiloUniverse;

// How well a cached or tiled position matches a cell (the network location provider's BestMatchLevel).
namespace QJCellMatch {
enum BestMatchLevel : int32_t { kNone = 0, kWeak = 1, kStrong = 2, kExact = 3 };
const char* levelName(int32_t level); // "none", "weak", "strong", "exact"
} // namespace QJCellMatch

class QJUnifiedCellLocationProviderLogic {
public:
    using BestMatchLevel = QJCellMatch::BestMatchLevel;

    struct CellMatch {
        QJCell cell;
        BestMatchLevel level = QJCellMatch::kNone;
        QJDaemonLocation location;
        bool needsQuery = false;
    };

    class ICellLocationProvider {
    public:
        virtual ~ICellLocationProvider() = default;
        virtual void setCellLocationPropagationTimer(const std::string& reason, PVAbsoluteTime base,
                                                     double interval) = 0;
        virtual BestMatchLevel getCellFromNetworkLocationProvider(const QJCell& cell,
                                                                  QJDaemonLocation& out) = 0;
        virtual BestMatchLevel getCellFromTilesManager(const QJCell& cell, QJDaemonLocation& out) = 0;
        virtual bool hasLocationClients() = 0;
        virtual bool hasSpectatorClients() = 0;
        virtual void handleLocationFailed(const std::string& reason) = 0;
        virtual void publishLocation(const QJLocationProvider_Type::NotificationData& data) = 0;
        virtual bool queryCellLocations() = 0;
        virtual bool isUseNetworkLocationProvider() = 0;
        virtual void showCellUIDialog(const QJCell& cell, const QJDaemonLocation& location, bool known) = 0;
        virtual void recordLocationAttempt(int network, int tiles, int unknown) = 0;
        virtual void logCellRefreshOutcome(const std::string& outcome) = 0;
        virtual void setCurrentCell(const QJCell& cell, const QJDaemonLocation& location) = 0;
        // The telephony service's transmit status and the cell tiles' download request, which go through
        // the vendor's proxies of "QJTelephonyService" and "QJCellTilesManager" once those services are
        // vended; until then the transmit status is unknown and no tile is asked for.
        virtual int32_t cellTransmitStatus() { return -1; }
        virtual void requestCellTileDownload(int32_t /*tileType*/, double /*latitude*/, double /*longitude*/,
                                             uint64_t /*secKey*/) {}
    };

    static void selectCurrentCells(QJCellVector cells, int slot, QJCellVector& current,
                                   QJCellVector slotCells[2]);
    static void handleCellRefresh(QJIntersiloUniverse* universe, ICellLocationProvider& provider,
                                  const QJCellVector& cells, const QJDaemonLocation& lastLocation,
                                  PVAbsoluteTime now);
    static bool isPxrQueriable(int32_t rat);
    // Whether a comes before (is less preferred than) b.
    static bool matchBefore(const CellMatch& a, const CellMatch& b);
};
