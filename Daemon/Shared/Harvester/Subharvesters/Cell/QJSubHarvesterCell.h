#pragma once
// QJSubHarvesterCell (identifier 0, request code 100): the serving cell, with its neighbours where the
// baseband reports them, paired with a satellite fix. A validated fix (at most one harvest per interval)
// or a registration change asks the cell monitor for an update; GSM-family and TD-SCDMA cells are also
// taken at once from the registration. The update's serving cells each become one tower record in the
// location-aware archive (uploaded to the cell/Wi-Fi collection endpoint), and every tower paired is
// handed to the network location provider, which keeps the cell's position.
//
// Towers stored enter the recorded-tower list of their technology, so the configuration's per-source
// limit holds per cell while the collector lives; each list counts the last kMaxRecordedTowers distinct
// cells stored (QJHarvestSightingCounts.h). Cell identities, operator names and coordinates are private
// in every line. Everything runs on the harvester's silo.
#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Daemon/Shared/Harvester/Subharvesters/QJHarvestSightingCounts.h"
#include "Daemon/Shared/Harvester/Subharvesters/QJSubHarvester.h"

#include <array>
#include <memory>
#include <string>

class QJHLocationAwareRequestArchive;
namespace qjp {
class QJPCellNeighborsGroup;
class QJPLocation;
}

class QJCellHarvestInterface {
public:
    // The collector's road to the telephony service, the client manager, the network location provider
    // and the daemon settings.
    class External {
    public:
        virtual ~External() = default;
        virtual bool getMaxHarvestCells(int& out) = 0; // "MaxHarvestCells"
        virtual int32_t getCellTransmitStatus() = 0;   // 1: cells must not be harvested
        virtual bool isRegisteredOnCell() = 0;
        virtual QJTelephonyService_Type::RadioAccessTechnology getRadioAccessTechnology() = 0;
        virtual bool getServingCells(QJCellVector& out, bool addNeighbors) = 0;
        virtual bool getServingGsmCell(QJTelephonyService_Type::Cell& out) = 0;
        virtual void getServingOperator(std::string& out) = 0;
        virtual void getSignalStrength(int32_t& out) = 0;
        // true: an update was requested (it comes as the cell-monitor notification).
        virtual bool refreshCellMonitor() = 0;
        // out stays unchanged when no application other than the system's uses location.
        virtual void getNonSystemLocationClientKey(std::string& out) = 0;
        virtual void setGsmCellLocation(const QJDaemonLocation& fix, const QJTelephonyService_Type::Cell& cell) = 0;
        virtual void setScdmaCellLocation(const QJDaemonLocation& fix, const QJTelephonyService_Type::ScdmaCell& cell) = 0;
        virtual void setLteCellLocation(const QJDaemonLocation& fix, const QJTelephonyService_Type::LteCell& cell) = 0;
        virtual void setCdmaCellLocation(const QJDaemonLocation& fix, const QJTelephonyService_Type::CdmaCell& cell) = 0;
    };
};

// The neighbour group of a record (neighbours only: another cell type is a broken invariant); a neighbour
// of no known technology is skipped with a fault line.
qjp::QJPCellNeighborsGroup QJCopyNeighborsGroupForCells(const QJCellVector& neighbors);

class QJSubHarvesterCell : public QJSubHarvester {
public:
    static constexpr int kDefaultMaxHarvestCells = 500;
    static constexpr size_t kMaxRecordedTowers = 1024;
    static constexpr int kProviderCell = 0x1;
    static constexpr int kProviderLocationGps = 0x8;
    // The upload request's fields by technology.
    static constexpr uint32_t kGsmField = 2, kCdmaField = 4, kLteField = 5, kScdmaField = 6;
    enum Family : int { kFamilyLte = 0, kFamilyCdma = 1, kFamilyScdma = 2, kFamilyGsm = 3 };
    using TowerIdentity = std::array<int32_t, 5>;
    static const QJHarvestRule& defaultRule();

    QJSubHarvesterCell(std::shared_ptr<QJIntersiloUniverse> universe, std::shared_ptr<QJCellHarvestInterface::External> external,
                       std::shared_ptr<QJHarvestSystemInterface::Configuration> configuration,
                       std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> statusMonitor,
                       std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
                       std::shared_ptr<QJHarvestMonitorInterface::Gps> gpsMonitor, QJHNetworkController* networkController,
                       QJHRequestStore* requestStore);
    ~QJSubHarvesterCell() override;

    // data: the validated fix (QJDaemonLocation).
    void onGpsLocationNotification(int client, int notification, const void* data) override;
    // notification: QJHarvestControllerInterface::TelephonyNotification.
    void onTelephonyNotification(int client, int notification, const void* data) override;
    void shutdown() override;
    void applyHarvestRules(const QJNameValuePair& rules) override;
    bool isSupported() override;
    void uploadHarvestData() override;
    bool registerForNotifications() override;
    void unregisterForNotifications() override;
    uint32_t getPointCount() override;
    void prunePoints() override;
    void clearPoints() override;

    bool cellHarvestingAllowed();
    void harvestCell(const QJDaemonLocation& fix);

    // Tests and introspection.
    bool awaitingCellMonitorUpdate() const { return fAwaitingCellMonitorUpdate; }
    double lastHarvestTime() const { return fLastHarvestTime; }
    uint32_t recordedCount(Family family, const TowerIdentity& identity) const { return fRecorded[family].count(identity); }
    size_t recordedTowers(Family family) const { return fRecorded[family].size(); }
    QJHLocationAwareRequestArchive& archive() { return *fArchive; }

private:
    void harvestCell2G(const QJDaemonLocation& fix);
    void harvestGsm(const QJDaemonLocation& fix, const QJCell& cell, const QJCellVector& neighbors);
    void harvestScdma(const QJDaemonLocation& fix, const QJCell& cell, const QJCellVector& neighbors);
    void harvestCdma(const QJDaemonLocation& fix, const QJCell& cell, const QJCellVector& neighbors);
    void harvestLte(const QJDaemonLocation& fix, const QJCell& cell, const QJCellVector& neighbors);
    qjp::QJPLocation locationMessage(const QJDaemonLocation& fix);
    bool underPerCellLimit(Family family, const TowerIdentity& identity, const char* typeName);
    template <class Record>
    void store(Record& record, const QJCellVector& neighbors, uint32_t field, Family family,
               const TowerIdentity& identity, const char* typeName);

    std::shared_ptr<QJCellHarvestInterface::External> fExternal;
    std::shared_ptr<QJHarvestMonitorInterface::Gps> fGpsMonitor;
    std::unique_ptr<QJHLocationAwareRequestArchive> fArchive;
    int fMaxHarvestCells = kDefaultMaxHarvestCells;
    double fLastHarvestTime = 0;
    bool fAwaitingCellMonitorUpdate = false;
    std::array<QJHarvestSightingCounts<TowerIdentity>, 4> fRecorded{
        QJHarvestSightingCounts<TowerIdentity>(kMaxRecordedTowers), QJHarvestSightingCounts<TowerIdentity>(kMaxRecordedTowers),
        QJHarvestSightingCounts<TowerIdentity>(kMaxRecordedTowers), QJHarvestSightingCounts<TowerIdentity>(kMaxRecordedTowers)};
};
