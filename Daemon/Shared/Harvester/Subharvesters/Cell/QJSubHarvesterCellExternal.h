#pragma once
// The cell collector's External over the daemon: each operation a synchronous call on the proxy of the
// telephony service, the client manager or the network location provider, and the daemon settings. A
// service this daemon does not run answers the empty value (not registered, no cells) and takes nothing.
// Runs on the harvester's silo.
#include "Daemon/Shared/Harvester/Subharvesters/Cell/QJSubHarvesterCell.h"

class QJSubHarvesterCellExternal : public QJCellHarvestInterface::External {
public:
    explicit QJSubHarvesterCellExternal(std::shared_ptr<QJIntersiloUniverse> universe);
    bool getMaxHarvestCells(int& out) override;
    int32_t getCellTransmitStatus() override;
    bool isRegisteredOnCell() override;
    QJTelephonyService_Type::RadioAccessTechnology getRadioAccessTechnology() override;
    bool getServingCells(QJCellVector& out, bool addNeighbors) override;
    bool getServingGsmCell(QJTelephonyService_Type::Cell& out) override;
    void getServingOperator(std::string& out) override;
    void getSignalStrength(int32_t& out) override;
    bool refreshCellMonitor() override;
    void getNonSystemLocationClientKey(std::string& out) override;
    void setGsmCellLocation(const QJDaemonLocation& fix, const QJTelephonyService_Type::Cell& cell) override;
    void setScdmaCellLocation(const QJDaemonLocation& fix, const QJTelephonyService_Type::ScdmaCell& cell) override;
    void setLteCellLocation(const QJDaemonLocation& fix, const QJTelephonyService_Type::LteCell& cell) override;
    void setCdmaCellLocation(const QJDaemonLocation& fix, const QJTelephonyService_Type::CdmaCell& cell) override;

private:
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
};
