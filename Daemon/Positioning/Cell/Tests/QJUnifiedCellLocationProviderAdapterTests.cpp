// The service through the vendor: cells the platform's cell monitor reports reach the provider through
// the telephony service as records, and a serving cell the local database knows comes back to a client
// as a cell fix; an unknown cell, a disconnection of the telephony server, LocationUnavailable.
#include "Daemon/Positioning/Cell/QJUnifiedCellLocationProviderAdapter.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Network/QJCellDavezadaZatabase.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonyConstants.h"
#include "Platform/Telephony/PVTelephonyServer.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_unified_cell_location_provider_adapter_tests {

using namespace QJLocationProvider_Type;

namespace {

struct Heard {
    std::vector<std::pair<int, NotificationData>> items;
};

void onProvider(int, const Notification& n, const NotificationData& data, void* context) {
    static_cast<Heard*>(context)->items.push_back({n, data});
}

PVArrayRef monitorReport(int32_t ci) {
    auto cell = PVMutableDictionary::create();
    cell->setValue(kYVCellMonitorCellRadioAccessTechnology,
                   PVString::create(kYVCellMonitorRadioAccessTechnologyUMTS));
    cell->setValue(kYVCellMonitorCellType, PVString::create(kYVCellMonitorCellTypeServing));
    cell->setValue(kYVCellMonitorMCC, PVNumber::createSInt32(310));
    cell->setValue(kYVCellMonitorMNC, PVNumber::createSInt32(410));
    cell->setValue(kYVCellMonitorLAC, PVNumber::createSInt32(7021));
    cell->setValue(kYVCellMonitorCellId, PVNumber::createSInt32(ci));
    cell->setValue(kYVCellMonitorUARFCN, PVNumber::createSInt32(4385));
    return PVArray::create({cell});
}

TEST(QJUnifiedCellLocationProviderAdapterTests, CellMonitorReportsBecomeFixesForAClient) {
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvsim::KeyBag::reset();
    pvsim::Telephony::reset();
    QJDaemonSettings::instance()->synchronize();
    QJDaemonCache::instance()->setStoreInterval(0);
    QJPlatformInfo::resetCachesForTesting(2); // hardware with a cellular radio
    ASSERT_TRUE(QJUnifiedCellLocationProviderAdapter::isSupported());
    {
        QJSqliteDatabase::SqliteProperties cache;
        cache.protection = QJSqliteDatabase::kSqlitePropertyProtectionClassB;
        cache.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
        QJCellDavezadaZatabase local("CellLocationLocal", cache, -1);
        ASSERT_TRUE(local.isDatabaseValid());
        QJTelephonyService_Type::Cell known;
        known.MCC = 310;
        known.MNC = 410;
        known.LAC = 7021;
        known.CI = 17811;
        QJDaemonLocation position;
        position.coordinate = {37.33, -122.03};
        position.horizontalAccuracy = 1200;
        position.timestamp = clock.absoluteTime() - 3600;
        ASSERT_TRUE(local.setLocation(known, position));
    }

    QJCommonSetRunLoop(PVRunLoop::main());
    QJCommonSetLocationServicesForced(true);
    QJTelephonyServiceAdapter::registerServiceClass();
    QJUnifiedCellLocationProviderAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    // Only the telephony service beside the provider: service classes stay registered for the whole
    // program, and a daemon status or network location provider another test registered would turn the
    // unknown cell into a server query instead of LocationUnavailable.
    vendor->setServiceReplacementMap({{"QJUnifiedCellLocationProvider", "QJUnifiedCellLocationProvider"},
                                      {"QJTelephonyService", "QJTelephonyService"}},
                                     QJServiceVendor::kMissBehaviorUnsupported);
    auto universe = std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("CellClientSilo"), vendor);
    Heard heard;
    {
        auto client = Client::create("QJUnifiedCellLocationProvider", universe, &onProvider, &heard);
        ASSERT_NE(client, nullptr);
        client->registerForNotification(kNotificationLocationUnavailable);
        client->registerForNotification(kNotificationLocation);
        pvtest::drain();
        auto proxy = client->providerProxy();
        ASSERT_NE(proxy, nullptr);
        EXPECT_EQ(proxy->syncgetName(), "UnifiedCell");

        // The fix's record line carries the telephony service's transmit status.
        auto transmitting = PVMutableDictionary::create();
        transmitting->setValue(kYVRadioTransmitDCHStatus, PVBoolean::create(true));
        pvsim::Telephony::postServerNotification(kYVIndicatorRadioTransmitNotification, transmitting);
        pvtest::drain();
        pvtest::LogCapture log;
        pvsim::Telephony::setCells(1, monitorReport(17811));
        pvtest::drain();
        ASSERT_FALSE(heard.items.empty());
        EXPECT_EQ(heard.items.back().first, kNotificationLocation);
        EXPECT_DOUBLE_EQ(+heard.items.back().second.location.coordinate.latitude, 37.33);
        EXPECT_EQ(heard.items.back().second.location.type, kQJLocationTypeCell);
        EXPECT_TRUE(log.contains(",Transmit,1,"));

        pvsim::Telephony::setCells(1, monitorReport(99999)); // a cell nobody knows
        pvtest::drain();
        EXPECT_EQ(heard.items.back().first, kNotificationLocationUnavailable);

        pvsim::Telephony::setCells(1, monitorReport(17811));
        pvtest::drain();
        EXPECT_EQ(heard.items.back().first, kNotificationLocation);
        pvsim::Telephony::postServerNotification(kYVConnectionInvalidatedNotification, nullptr);
        pvtest::drain();
        EXPECT_EQ(heard.items.back().first, kNotificationLocationUnavailable);
    }
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    QJCommonSetLocationServicesForced(false);
    QJPlatformInfo::resetCachesForTesting();
}

} // namespace

}  // namespace qj_unified_cell_location_provider_adapter_tests
