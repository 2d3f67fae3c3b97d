// The cell provider and the network location provider together, against the fake location server: a
// serving cell nothing knows is asked for, the answer is stored, and the stored position comes back to
// the cell provider's client as a cell fix.
#include "Daemon/Positioning/Cell/QJUnifiedCellLocationProviderAdapter.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProviderAdapter.h"
#include "Daemon/Positioning/Network/Tests/QJFakeLocationServer.h"
#include "Daemon/Shared/Companion/Tests/QJCompanionSimulation.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Net/PVNetSim.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonyConstants.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVRunProgram.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

#include <mutex>
#include <chrono>
#include <optional>
#include <thread>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_cell_network_query_tests {

using namespace QJLocationProvider_Type;

namespace {

struct Heard {
    std::mutex mutex;
    std::vector<std::pair<int, NotificationData>> items;
};

void onProvider(int, const Notification& n, const NotificationData& data, void* context) {
    auto* heard = static_cast<Heard*>(context);
    std::lock_guard<std::mutex> lock(heard->mutex);
    heard->items.push_back({n, data});
}

PVArrayRef servingCell(int32_t lac, int32_t ci) {
    auto cell = PVMutableDictionary::create();
    cell->setValue(kYVCellMonitorCellRadioAccessTechnology,
                   PVString::create(kYVCellMonitorRadioAccessTechnologyUMTS));
    cell->setValue(kYVCellMonitorCellType, PVString::create(kYVCellMonitorCellTypeServing));
    cell->setValue(kYVCellMonitorMCC, PVNumber::createSInt32(310));
    cell->setValue(kYVCellMonitorMNC, PVNumber::createSInt32(410));
    cell->setValue(kYVCellMonitorLAC, PVNumber::createSInt32(lac));
    cell->setValue(kYVCellMonitorCellId, PVNumber::createSInt32(ci));
    cell->setValue(kYVCellMonitorUARFCN, PVNumber::createSInt32(4385));
    return PVArray::create({cell});
}

} // namespace

TEST(QJCellNetworkQueryTests, AnUnknownServingCellIsAskedForAndItsAnswerBecomesAFix) {
    pvtest::TemporaryRoot root;
    const std::string certificates = root.makeDirectory("certificates");
    std::string output;
    ASSERT_TRUE(pvtest::runProgram(
        {"/usr/bin/python3", QJ_FAKE_LOCATION_SERVER, "--make-certificates", certificates}, output));
    qjtest::FakeLocationServer server(certificates, {});
    pvsim::KeyBag::reset();
    pvsim::Telephony::reset();
    QJDaemonSettings::instance()->synchronize();
    QJDaemonSettings::instance()->set("VeltrixLocationServer", server.url().c_str());
    QJDaemonSettings::instance()->set("VeltrixLocationServerTrustedCertificates",
                                      (certificates + "/ca.pem").c_str());
    QJDaemonCache::instance()->setStoreInterval(0);
    QJPlatformInfo::resetCachesForTesting(2); // hardware with a cellular radio
    // The paired phone's link is the data path here (no daemon status service).
    qjtest::CompanionSimulation::setConnected(true);

    QJCommonSetRunLoop(PVRunLoop::main());
    QJCommonSetLocationServicesForced(true);
    QJTelephonyServiceAdapter::registerServiceClass();
    QJUnifiedCellLocationProviderAdapter::registerServiceClass();
    QJNetworkLocationProviderAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    auto universe = std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("CellClientSilo"), vendor);
    Heard heard;
    auto last = [&] {
        std::lock_guard<std::mutex> lock(heard.mutex);
        return heard.items.empty() ? std::optional<std::pair<int, NotificationData>>()
                                   : std::optional(heard.items.back());
    };
    {
        // The network location provider runs first, so the cell provider finds it.
        ASSERT_NE(vendor->proxyForService<QJNetworkLocationProviderProtocol>("QJNetworkLocationProvider"),
                  nullptr);
        auto client = Client::create("QJUnifiedCellLocationProvider", universe, &onProvider, &heard);
        ASSERT_NE(client, nullptr);
        client->registerForNotification(kNotificationLocationUnavailable);
        client->registerForNotification(kNotificationLocation);
        pvtest::drain();

        pvtest::LogCapture log;
        pvsim::Telephony::setCells(1, servingCell(77, 12345));
        // The query, its answer over loopback HTTPS, notification 0 and the new computation.
        pvtest::drain();
        // The stored answer is counted as a server reply with its one cell.
        EXPECT_TRUE(log.contains("CellQuery, response"));
        EXPECT_TRUE(log.contains("@CellMtx, pxr, "));
        // The server's answer is written as a location record.
        EXPECT_TRUE(log.contains("Type,Network-Cell,Pos,1,"));
        auto item = last();
        ASSERT_TRUE(item);
        EXPECT_EQ(item->first, kNotificationLocation);
        EXPECT_NEAR(+item->second.location.coordinate.latitude, 37.33, 1e-6);
        EXPECT_EQ(+item->second.location.horizontalAccuracy, 1200);
    }
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    qjtest::CompanionSimulation::reset();
    QJCommonSetLocationServicesForced(false);
    QJPlatformInfo::resetCachesForTesting();
    for (const char* key : {"VeltrixLocationServer", "VeltrixLocationServerTrustedCertificates"})
        QJDaemonSettings::instance()->remove(key);
}

// With the daemon status in the vendor, no data path (not reachable, no paired phone nearby) means no
// server query; when the data path returns, the next cycle (2 s later) asks and the answer becomes a fix.
TEST(QJCellNetworkQueryTests, NothingIsAskedWithoutADataPathAndTheReturningPathAsks) {
    pvtest::TemporaryRoot root;
    const std::string certificates = root.makeDirectory("certificates");
    std::string output;
    ASSERT_TRUE(pvtest::runProgram(
        {"/usr/bin/python3", QJ_FAKE_LOCATION_SERVER, "--make-certificates", certificates}, output));
    qjtest::FakeLocationServer server(certificates, {});
    pvsim::KeyBag::reset();
    pvsim::Telephony::reset();
    pvsim::Reachability::setPath(pvsim::Reachability::Path::None);
    QJDaemonSettings::instance()->synchronize();
    QJDaemonSettings::instance()->set("VeltrixLocationServer", server.url().c_str());
    QJDaemonSettings::instance()->set("VeltrixLocationServerTrustedCertificates",
                                      (certificates + "/ca.pem").c_str());
    QJDaemonCache::instance()->setStoreInterval(0);
    QJPlatformInfo::resetCachesForTesting(2);
    qjtest::CompanionSimulation::setConnected(false);

    QJCommonSetRunLoop(PVRunLoop::main());
    QJCommonSetLocationServicesForced(true);
    QJDaemonStatusAdapter::registerServiceClass();
    QJTelephonyServiceAdapter::registerServiceClass();
    QJUnifiedCellLocationProviderAdapter::registerServiceClass();
    QJNetworkLocationProviderAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    auto universe = std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("CellClientSilo"), vendor);
    Heard heard;
    auto fixes = [&] {
        std::lock_guard<std::mutex> lock(heard.mutex);
        size_t n = 0;
        for (auto& item : heard.items)
            n += item.first == kNotificationLocation;
        return n;
    };
    {
        ASSERT_NE(vendor->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus"), nullptr);
        ASSERT_NE(vendor->proxyForService<QJNetworkLocationProviderProtocol>("QJNetworkLocationProvider"),
                  nullptr);
        auto client = Client::create("QJUnifiedCellLocationProvider", universe, &onProvider, &heard);
        ASSERT_NE(client, nullptr);
        client->registerForNotification(kNotificationLocationUnavailable);
        client->registerForNotification(kNotificationLocation);
        pvtest::drain();

        {
            pvtest::LogCapture log;
            QJLegacyLineCapture legacy;
            pvsim::Telephony::setCells(1, servingCell(77, 12345));
            pvtest::drain();
            EXPECT_TRUE(log.contains("CellFlow, pxrquery, num, 1, reach, 0, nearby, 0"));
            EXPECT_EQ(legacy.levelOf("CellFlow, pxrquery, num, 1, reach, 0, nearby, 0\n"), 2);
            EXPECT_FALSE(log.contains("CellQuery, response"));
            EXPECT_EQ(fixes(), 0u);
        }

        pvtest::LogCapture log;
        pvsim::Reachability::setPath(pvsim::Reachability::Path::WiFi);
        pvtest::drain();
        // The propagation timer brings the next cycle 2 s after the path returns.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (fixes() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            pvtest::drain();
        }
        EXPECT_TRUE(log.contains("CellQuery, response"));
        EXPECT_EQ(fixes(), 1u);
    }
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    pvsim::Reachability::reset();
    qjtest::CompanionSimulation::reset();
    QJCommonSetLocationServicesForced(false);
    QJPlatformInfo::resetCachesForTesting();
    for (const char* key : {"VeltrixLocationServer", "VeltrixLocationServerTrustedCertificates"})
        QJDaemonSettings::instance()->remove(key);
}

}  // namespace qj_cell_network_query_tests
