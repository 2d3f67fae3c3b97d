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

#include <chrono>
#include <functional>
#include <mutex>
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

// The cell provider, the telephony service and the network location provider of one vendor, against a
// fake location server started with the given switches. Without the daemon status the paired phone's
// link is the data path; with it, the simulated reachability is.
struct ServerWorld {
    pvtest::TemporaryRoot root;
    std::unique_ptr<qjtest::FakeLocationServer> server;
    std::shared_ptr<QJServiceVendor> vendor;
    std::shared_ptr<QJIntersiloUniverse> universe;
    Heard heard;
    std::unique_ptr<Client> client;
    bool withDaemonStatus = false;

    // False (with the reason as a test failure) when the server or the services could not be made.
    bool start(const std::vector<std::string>& switches, bool withDaemonStatus) {
        const std::string certificates = root.makeDirectory("certificates");
        std::string output;
        if (!pvtest::runProgram(
                {"/usr/bin/python3", QJ_FAKE_LOCATION_SERVER, "--make-certificates", certificates}, output)) {
            ADD_FAILURE() << "no test certificates: " << output;
            return false;
        }
        server = std::make_unique<qjtest::FakeLocationServer>(certificates, switches);
        pvsim::KeyBag::reset();
        pvsim::Telephony::reset();
        QJDaemonSettings::instance()->synchronize();
        QJDaemonSettings::instance()->set("VeltrixLocationServer", server->url().c_str());
        QJDaemonSettings::instance()->set("VeltrixLocationServerTrustedCertificates",
                                          (certificates + "/ca.pem").c_str());
        QJDaemonCache::instance()->setStoreInterval(0);
        QJPlatformInfo::resetCachesForTesting(2); // hardware with a cellular radio
        qjtest::CompanionSimulation::setConnected(!withDaemonStatus);

        this->withDaemonStatus = withDaemonStatus;
        return startServices();
    }

    // A new vendor with new services over the same stores (the daemon started again).
    bool restartServices() {
        client.reset();
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
        return startServices();
    }

    bool startServices() {
        QJCommonSetRunLoop(PVRunLoop::main());
        QJCommonSetLocationServicesForced(true);
        if (withDaemonStatus)
            QJDaemonStatusAdapter::registerServiceClass();
        QJTelephonyServiceAdapter::registerServiceClass();
        QJUnifiedCellLocationProviderAdapter::registerServiceClass();
        QJNetworkLocationProviderAdapter::registerServiceClass();
        vendor = QJServiceVendor::create();
        universe = std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("CellClientSilo"), vendor);
        if (withDaemonStatus && !vendor->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus")) {
            ADD_FAILURE() << "no daemon status";
            return false;
        }
        // The network location provider runs first, so the cell provider finds it.
        if (!vendor->proxyForService<QJNetworkLocationProviderProtocol>("QJNetworkLocationProvider")) {
            ADD_FAILURE() << "no network location provider";
            return false;
        }
        client = Client::create("QJUnifiedCellLocationProvider", universe, &onProvider, &heard);
        if (!client) {
            ADD_FAILURE() << "no cell provider client";
            return false;
        }
        client->registerForNotification(kNotificationLocationUnavailable);
        client->registerForNotification(kNotificationLocation);
        pvtest::drain();
        return true;
    }

    std::vector<std::pair<int, NotificationData>> heardSince(size_t from) {
        std::lock_guard<std::mutex> lock(heard.mutex);
        return std::vector<std::pair<int, NotificationData>>(
            heard.items.begin() + std::min(from, heard.items.size()), heard.items.end());
    }
    size_t fixes() {
        size_t n = 0;
        for (const auto& item : heardSince(0))
            n += item.first == kNotificationLocation;
        return n;
    }

    ~ServerWorld() {
        client.reset();
        pvtest::drain();
        if (vendor)
            vendor->retireAllServices();
        pvtest::drain();
        pvsim::Reachability::reset();
        qjtest::CompanionSimulation::reset();
        QJCommonSetLocationServicesForced(false);
        QJPlatformInfo::resetCachesForTesting();
        for (const char* key : {"VeltrixLocationServer", "VeltrixLocationServerTrustedCertificates"})
            QJDaemonSettings::instance()->remove(key);
    }
};

// Waits (at most 30 s) for a condition that a real socket's answer brings.
bool waitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
}

} // namespace

TEST(QJCellNetworkQueryTests, AnUnknownServingCellIsAskedForAndItsAnswerBecomesAFix) {
    ServerWorld world;
    ASSERT_TRUE(world.start({}, false));
    pvtest::LogCapture log;
    pvsim::Telephony::setCells(1, servingCell(77, 12345));
    // The query, its answer over loopback HTTPS, notification 0 and the new computation.
    pvtest::drain();
    // The stored answer is counted as a server reply with its one cell.
    EXPECT_TRUE(log.contains("CellQuery, response"));
    EXPECT_TRUE(log.contains("@CellMtx, pxr, 1, cells, 1"));
    // The server's answer is written as a location record.
    EXPECT_TRUE(log.contains("Type,Network-Cell,Pos,1,"));
    const auto items = world.heardSince(0);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back().first, kNotificationLocation);
    EXPECT_NEAR(+items.back().second.location.coordinate.latitude, 37.33, 1e-6);
    EXPECT_EQ(+items.back().second.location.horizontalAccuracy, 1200);
}

// With the daemon status in the vendor, no data path (not reachable, no paired phone nearby) means no
// server query; when the data path returns, the next cycle (2 s later) asks and the answer becomes a fix.
TEST(QJCellNetworkQueryTests, NothingIsAskedWithoutADataPathAndTheReturningPathAsks) {
    pvsim::Reachability::setPath(pvsim::Reachability::Path::None);
    ServerWorld world;
    ASSERT_TRUE(world.start({}, true));
    {
        pvtest::LogCapture log;
        QJLegacyLineCapture legacy;
        pvsim::Telephony::setCells(1, servingCell(77, 12345));
        pvtest::drain();
        EXPECT_TRUE(log.contains("CellFlow, pxrquery, num, 1, reach, 0, nearby, 0"));
        EXPECT_EQ(legacy.levelOf("CellFlow, pxrquery, num, 1, reach, 0, nearby, 0\n"), 2);
        EXPECT_FALSE(log.contains("CellQuery, response"));
        EXPECT_EQ(world.fixes(), 0u);
    }

    pvtest::LogCapture log;
    pvsim::Reachability::setPath(pvsim::Reachability::Path::WiFi);
    pvtest::drain();
    // The propagation timer brings the next cycle 2 s after the path returns.
    EXPECT_TRUE(waitFor([&] {
        pvtest::drain();
        return world.fixes() > 0;
    }));
    EXPECT_TRUE(log.contains("CellQuery, response"));
    EXPECT_EQ(world.fixes(), 1u);
}

// A cell report that comes while the serving cell's query is on its way (the network location provider
// sends nothing then: the cell is pending) waits for that answer as the first report did: the client
// keeps the fix it has and hears no unavailability before the new cell's fix.
TEST(QJCellNetworkQueryTests, ACellReportWhileTheQueryIsOnItsWayWaitsForItsAnswer) {
    ServerWorld world;
    const std::string fixture =
        world.root.writeFile("fixture.json", R"({"accessPoints": {}, "cells": {"gsm": [
            {"id": [310, 410, 12345, 77], "lat": 37.33, "lon": -122.03, "acc": 1200},
            {"id": [310, 410, 12346, 77], "lat": 37.34, "lon": -122.04, "acc": 1500}]}})");
    // Each answer takes 2 s, so a report can come while a query is on its way.
    ASSERT_TRUE(world.start({"--fixture", fixture, "--delay", "2"}, false));
    {
        pvtest::LogCapture log;
        pvsim::Telephony::setCells(1, servingCell(77, 12345));
        pvtest::drain(); // the query, its answer and the fix
        ASSERT_TRUE(log.contains("@CellFlow, outcome, fix"));
    }

    pvtest::LogCapture log;
    const size_t before = world.heardSince(0).size();
    pvsim::Telephony::setCells(1, servingCell(77, 12346));
    ASSERT_TRUE(waitFor([&] { return log.contains("@CellFlow, outcome, pxrquery"); }));
    // The same cell again before the answer: it is pending, so nothing more is sent.
    pvsim::Telephony::setCells(1, servingCell(77, 12346));
    ASSERT_TRUE(waitFor([&] { return log.contains("@PxrFlow, query, made, -1,"); }));
    pvtest::drain(); // the answer
    EXPECT_FALSE(log.contains("@CellFlow, outcome, nofix"));
    const auto items = world.heardSince(before);
    ASSERT_FALSE(items.empty());
    for (const auto& item : items)
        EXPECT_EQ(item.first, kNotificationLocation);
    EXPECT_NEAR(+items.back().second.location.coordinate.latitude, 37.34, 1e-6);
}

// No tag for a cell this provider did not send (its negative answer is cached) is no answer to wait for:
// the computation ends without a fix.
TEST(QJCellNetworkQueryTests, ACellWhoseAnswerIsCachedIsNoQueryToWaitFor) {
    ServerWorld world;
    ASSERT_TRUE(world.start({"--unknown"}, false));
    {
        pvtest::LogCapture log;
        pvsim::Telephony::setCells(1, servingCell(77, 12345));
        pvtest::drain(); // the query and the server's "unknown", stored
        ASSERT_TRUE(log.contains("@CellFlow, outcome, pxrquery"));
    }
    pvtest::LogCapture log;
    ASSERT_TRUE(world.restartServices());
    // The restarted services' first cell report crosses the real server's socket world: waited for, not
    // taken as done when the queues are idle.
    EXPECT_TRUE(waitFor([&] {
        pvtest::drain();
        return log.contains("@PxrFlow, query, made, -1,") && log.contains("@CellFlow, outcome, nofix");
    }));
    EXPECT_TRUE(log.contains("@PxrFlow, query, made, -1,"));
    EXPECT_TRUE(log.contains("@CellFlow, outcome, nofix"));
    EXPECT_FALSE(log.contains("@CellFlow, outcome, pxrquery"));
}

} // namespace qj_cell_network_query_tests
