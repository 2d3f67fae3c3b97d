// The cell collector over the telephony service on the simulated radio, through the daemon's own External:
// what the radio reports is what the stored tower holds. A program of its own, because the telephony
// service's class, once registered, answers every vendor of the process.
#include "Daemon/Shared/Harvester/Subharvesters/Cell/QJSubHarvesterCell.h"
#include "Daemon/Shared/Harvester/Subharvesters/Cell/QJSubHarvesterCellExternal.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Daemon/Shared/Harvester/QJHarvestControllerInterface.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/LocationMessages/QJPLocationMessages.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonyConstants.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include "Daemon/Shared/Harvester/Subharvesters/Tests/QJHarvestTestDoubles.h"

#include <gtest/gtest.h>

namespace {
namespace T = QJTelephonyService_Type;

PVMutableDictionaryRef lteCellEntry(const char* type, int32_t uarfcn, int32_t pid, int32_t rsrp,
                                    int32_t rsrq) {
    auto cell = PVMutableDictionary::create();
    cell->setValue(kYVCellMonitorCellRadioAccessTechnology,
                   PVString::create(kYVCellMonitorRadioAccessTechnologyLTE));
    cell->setValue(kYVCellMonitorCellType, PVString::create(type));
    cell->setValue(kYVCellMonitorUARFCN, PVNumber::createSInt32(uarfcn));
    cell->setValue(kYVCellMonitorPID, PVNumber::createSInt32(pid));
    cell->setValue(kYVCellMonitorRSRP, PVNumber::createSInt32(rsrp));
    cell->setValue(kYVCellMonitorRSRQ, PVNumber::createSInt32(rsrq));
    return cell;
}

struct Harness : qjtest::HarvestHarness {
    Harness() { providers = QJSubHarvesterCell::kProviderCell | QJSubHarvesterCell::kProviderLocationGps; }
};
} // namespace

// A refresh asked at a fix, then the cell monitor's report, becomes one LTE tower with its neighbour, the
// operator and the signal strength the radio reports.
TEST(CellHarvesterTelephony, TheRadiosCellsBecomeTheStoredTower) {
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock{1000};
    pvsim::Telephony::reset();
    QJPlatformInfo::resetCachesForTesting(52); // a watch with a cellular radio
    QJCommonSetRunLoop(PVRunLoop::main());
    QJTelephonyServiceAdapter::registerServiceClass();
    pvsim::Telephony::Registration registration;
    registration.technology = "kYVRegistrationRadioAccessTechnologyLTE";
    registration.operatorName = "Swiss Op";
    registration.signalStrength = -97;
    pvsim::Telephony::setRegistration(registration);
    auto serving = lteCellEntry(kYVCellMonitorCellTypeServing, 6300, 101, -100, -11);
    serving->setValue(kYVCellMonitorMCC, PVNumber::createSInt32(228));
    serving->setValue(kYVCellMonitorMNC, PVNumber::createSInt32(1));
    serving->setValue(kYVCellMonitorTAC, PVNumber::createSInt32(4321));
    serving->setValue(kYVCellMonitorCellId, PVNumber::createSInt32(77));
    serving->setValue(kYVCellMonitorBandInfo, PVNumber::createSInt32(20));
    const auto neighbour = lteCellEntry(kYVCellMonitorCellTypeNeighbor, 6400, 202, -110, -15);

    QJHRequestStore store{PVRoot::path(QJHRequestStore::kRootDirectory), nullptr};
    auto harness = std::make_shared<Harness>();
    auto gps = std::make_shared<qjtest::HarvestGpsMonitor>();
    auto queue = PVDispatchQueue::createSerial("CellHarvesterTelephonyTestQueue");
    auto vendor = QJServiceVendor::create();
    auto universe =
        std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::createWithUnderlyingQueue(queue), vendor);
    std::unique_ptr<QJSubHarvesterCell> harvester;
    queue->sync([&] {
        harvester = std::make_unique<QJSubHarvesterCell>(
            nullptr, std::make_shared<QJSubHarvesterCellExternal>(universe), harness, harness, harness, gps,
            nullptr, &store);
    });
    pvtest::drain();
    queue->sync([&] {
        QJLocationProvider_Type::NotificationData data; // as the controller delivers it
        data.location = qjtest::harvestFixAt(PVAbsoluteTimeGetCurrent(), 47.3769123, 8.5417456);
        gps->last = data.location;
        harvester->onGpsLocationNotification(0, 0, &data);
        EXPECT_TRUE(harvester->awaitingCellMonitorUpdate());
    });
    pvsim::Telephony::setCells(1, PVArray::create({serving, neighbour}));
    pvtest::drain();
    queue->sync([&] {
        harvester->onTelephonyNotification(0, QJHarvestControllerInterface::kTelephonyCellMonitorUpdate,
                                           nullptr);
    });
    pvtest::drain();

    qjp::QJPCellWifiCollectionRequest request;
    queue->sync([&] {
        if (PVDataRef bytes = harvester->archive().mainArchive().mappedSecondaryData()) {
            EXPECT_TRUE(request.ParseFromArray(bytes->bytes(), int(bytes->length())));
        }
    });
    ASSERT_EQ(request.ltecelltowerlocation_size(), 1);
    const auto& tower = request.ltecelltowerlocation(0);
    EXPECT_EQ(tower.mcc(), 228);
    EXPECT_EQ(tower.mnc(), 1);
    EXPECT_EQ(tower.tac(), 4321);
    EXPECT_EQ(tower.ci(), 77);
    EXPECT_EQ(tower.uarfcn(), 6300);
    EXPECT_EQ(tower.pid(), 101);
    EXPECT_EQ(tower.rscp(), -100);
    EXPECT_EQ(tower.ecn0(), -11);
    EXPECT_EQ(tower.bandinfo(), 20);
    EXPECT_EQ(tower.operatorname(), "Swiss Op");
    EXPECT_EQ(tower.rssi(), -97);
    ASSERT_EQ(tower.neighborgroup().lteneighbors_size(), 1);
    const auto& n = tower.neighborgroup().lteneighbors(0);
    EXPECT_EQ(n.uarfcn(), 6400);
    EXPECT_EQ(n.pid(), 202);
    EXPECT_EQ(n.rscp(), -110);
    EXPECT_EQ(n.ecn0(), -15);

    queue->sync([&] { harvester.reset(); });
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    pvsim::Telephony::reset();
    QJPlatformInfo::resetCachesForTesting();
}
