#include "Daemon/Shared/Simulation/QJSimulatedLocationProvider.h"
#include "Daemon/Shared/Simulation/QJSimulationControllerAdapter.h"
#include "Daemon/Shared/Simulation/QJSimulationScenario.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Shared/LocationProvider/QJLocationObject.h"
#include "Platform/BackgroundActivity/PVBackgroundActivity.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestFiles.h"
#include "Platform/WiFi/PVWiFiSim.h"
#include "Shared/IPC/QJConnection.h"
#include "Shared/IPC/QJConnectionMessage.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <atomic>

#include <climits>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

using namespace QJLocationProvider_Type;

namespace {

void writePolicy(const pvtest::TemporaryRoot& root, const std::string& value) {
    pvtest::writeEntitlementPolicy(root, value);
}

// What the service's controller handed on (it runs on the controller's silo; the test reads after drain).
struct Handed {
    std::mutex mutex;
    std::vector<QJDaemonLocation> fixes;
    std::vector<bool> simulation;
};

QJClientLocation fix(double lat) {
    QJClientLocation l;
    l.coordinate = {lat, 8};
    l.horizontalAccuracy = 5;
    l.timestamp = 50;
    return l;
}

class SimulationServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        QJCommonSetRunLoop(PVRunLoop::main());
        writePolicy(root, "<key>com.veltrix.vantaged.simulation</key><true/>");
        QJSimulationControllerAdapter::setLinksFactoryForTesting(
            [this](const std::shared_ptr<QJIntersiloUniverse>&) {
                QJSimulationController::Links links;
                links.setSimulationEnabled = [this](bool on) {
                    std::lock_guard<std::mutex> lock(handed.mutex);
                    handed.simulation.push_back(on);
                };
                links.currentLocation = [] { return std::optional<QJDaemonLocation>(); };
                links.hasProvider = [](std::string_view) { return true; };
                links.sendSimulatedLocation = [this](std::string_view, const QJDaemonLocation& l) {
                    std::lock_guard<std::mutex> lock(handed.mutex);
                    handed.fixes.push_back(l);
                };
                links.sendSimulatedLocationUnavailable = [] {};
                return links;
            });
        service = std::make_shared<QJSimulationControllerAdapter>();
        service->setSilo(QJSimulationControllerAdapter::getSilo());
        service->setVendor(vendor);
        QJSimulationControllerAdapter::getSilo()->sync([&] { service->beginService(); });
        pvtest::drain();
    }
    void TearDown() override {
        disconnect();
        QJSimulationControllerAdapter::getSilo()->sync([this] {
            service->endService();
            service.reset();
        });
        pvtest::drain();
        QJSimulationControllerAdapter::setLinksFactoryForTesting(nullptr);
    }
    void connect() {
        clientQueue->sync([this] {
            client = new QJConnection(kQJSimulationServiceName, clientQueue);
            client->start();
        });
        pvtest::drain();
    }
    void disconnect() {
        if (client)
            clientQueue->sync([this] { client->deferredDelete(); });
        client = nullptr;
        pvtest::drain();
    }
    void send(const char* name, const PVTypeRef& body = nullptr) {
        clientQueue->sync([&] { client->sendMessage(std::make_shared<QJConnectionMessage>(name, body)); });
        pvtest::drain();
    }
    bool requestFences() {
        bool answered = false;
        clientQueue->sync([&] {
            client->sendMessage(
                std::make_shared<QJConnectionMessage>(
                    kQJSimulationMessageGetFences,
                    PVDictionary::create({{kQJSimulationBundleKey, PVString::create("com.example.walker")}})),
                [&answered](const QJConnectionMessageRef& reply) {
                    auto d =
                        reply ? PVCast<PVDictionary>(reply->getObjectOfClasses(QJSimulationPayloadClasses()))
                              : nullptr;
                    answered = d && d->valueForKeyAs<PVDictionary>(kQJSimulationCircularRegionKey);
                });
        });
        pvtest::drain();
        return answered;
    }
    size_t pending() {
        size_t n = 0;
        QJSimulationControllerAdapter::getSilo()->sync([&] { n = service->controller()->pendingCount(); });
        return n;
    }
    bool running() {
        bool r = false;
        QJSimulationControllerAdapter::getSilo()->sync([&] { r = service->controller()->isRunning(); });
        return r;
    }

    pvtest::TemporaryRoot root;
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJSimulationControllerAdapter> service;
    PVDispatchQueueRef clientQueue = PVDispatchQueue::createSerial("test.simulation.client");
    QJConnection* client = nullptr;
    Handed handed;
};

TEST_F(SimulationServiceTest, PeersWithoutTheEntitlementGetNothing) {
    for (const char* policy : {"", "<key>com.veltrix.vantaged.simulation</key><false/>",
                               "<key>com.veltrix.vantaged.simulation</key><integer>1</integer>",
                               "<key>com.veltrix.vantaged.smoother</key><true/>"}) {
        SCOPED_TRACE(policy);
        pvtest::LogCapture log;
        writePolicy(root, policy);
        connect();
        send(kQJSimulationMessageAppend,
             PVDictionary::create(
                 {{kQJSimulationLocationsKey, PVArray::create({QJLocationObjectCreate(fix(1))})}}));
        send(kQJSimulationMessageStart);
        EXPECT_FALSE(requestFences());
        EXPECT_EQ(pending(), 0u);
        EXPECT_FALSE(running());
        EXPECT_TRUE(log.contains("unentitled client attempting to simulate location"));
        disconnect();
    }
}

TEST_F(SimulationServiceTest, EntitledPeersDriveTheController) {
    connect();
    send(kQJSimulationMessageDelivery,
         PVDictionary::create({{kQJSimulationValueKey, PVNumber::createLong(2)}}));
    send(kQJSimulationMessageAppend,
         PVDictionary::create(
             {{kQJSimulationLocationsKey,
               PVArray::create({QJLocationObjectCreate(fix(1)), QJLocationObjectCreate(fix(2))})}}));
    EXPECT_EQ(pending(), 2u);
    pvtest::LogCapture log;
    send(kQJSimulationMessageAppend,
         PVDictionary::create(
             {{kQJSimulationLocationsKey, PVArray::create({PVString::create("not a location")})}}));
    EXPECT_TRUE(log.contains("#Warning simulation message appendSimulatedLocations: refused, malformed"));
    EXPECT_EQ(pending(), 2u) << "a bad payload changes nothing";
    send(kQJSimulationMessageDelivery,
         PVDictionary::create({{kQJSimulationValueKey, PVNumber::createDouble(1e300)}}));
    EXPECT_TRUE(log.contains("#Warning simulation message setDavezadaZeliveryBehavior: refused, malformed"))
        << "a value no integer holds";
    QJSimulationControllerAdapter::getSilo()->sync(
        [&] { EXPECT_EQ(service->controller()->deliveryBehavior(), 2); });
    send(kQJSimulationMessageStart);
    EXPECT_TRUE(running());
    EXPECT_TRUE(requestFences());
    send(kQJSimulationMessageStop);
    EXPECT_FALSE(running());
    {
        // The fence line names the bundle and the fence it was asked for, even when the event is refused.
        pvtest::LogCapture fenceLog({}, kPVLogTypeDebug);
        send(kQJSimulationMessageSimulateFence,
             PVDictionary::create({{kQJSimulationBundleKey, PVString::create("com.example.walker")},
                                   {kQJSimulationFenceKey, PVString::create("home")}}));
        EXPECT_TRUE(fenceLog.contains(
            "Simulating a fence entry/exit for fence, bundleID, com.example.walker, fenceID, "));
        EXPECT_TRUE(fenceLog.contains("#Warning simulation message simulateFence"))
            << "no event type: refused";
    }
    std::lock_guard<std::mutex> lock(handed.mutex);
    EXPECT_EQ(handed.simulation, (std::vector<bool>{true, false}))
        << "start and stop; the delivery setter, while stopped, tells the location controller nothing";
}

TEST_F(SimulationServiceTest, EntitledPeersPostDaemonNamesAndRunActivities) {
    connect();
    std::atomic<int> posted{0};
    const PVNotifyToken token = PVNotify::observe("com.veltrix.vantaged.MicroLocationAction-record",
                                                  PVDispatchQueue::global(), [&](PVNotifyToken) { ++posted; });
    send(kQJSimulationMessagePostNotification,
         PVDictionary::create({{kQJSimulationNameKey, PVString::create("com.veltrix.vantaged.MicroLocationAction-record")}}));
    pvtest::LogCapture log;
    send(kQJSimulationMessagePostNotification,
         PVDictionary::create({{kQJSimulationNameKey, PVString::create("com.other.record")}}));
    EXPECT_TRUE(log.contains("#Warning simulation message postNamedNotification: refused, malformed"));
    pvtest::drain();
    EXPECT_EQ(posted.load(), 1);
    PVNotify::cancel(token);

    PVBackgroundActivityScheduler::reset();
    int runs = 0;
    PVBackgroundActivityScheduler::registerActivity("com.veltrix.vantaged.Sample", PVDictionary::create({}),
                                                    [&](const PVBackgroundActivityRef& a) {
                                                        if (a->state() == kPVBackgroundActivityStateRun)
                                                            ++runs;
                                                    });
    pvtest::drain();
    send(kQJSimulationMessageRunActivity,
         PVDictionary::create({{kQJSimulationIdentifierKey, PVString::create("com.veltrix.vantaged.Sample")}}));
    EXPECT_EQ(runs, 1);
    send(kQJSimulationMessageDeferActivities, PVDictionary::create({{kQJSimulationValueKey, PVNumber::createLong(1)}}));
    EXPECT_TRUE(PVBackgroundActivityScheduler::activity("com.veltrix.vantaged.Sample")->shouldDefer());
    PVBackgroundActivityScheduler::reset();
}

namespace {
void onScanOfAir(const WiFiDeviceClientRef&, const WiFiNetworkListRef& networks, int, void* context) {
    auto& ssids = *static_cast<std::vector<std::string>*>(context);
    ssids.clear();
    for (const auto& network : networks ? *networks : WiFiNetworkList{})
        if (auto ssid = PVCast<PVString>(WiFiNetworkGetProperty(network, "SSID_STR")))
            ssids.push_back(ssid->str());
}
void writeText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}
} // namespace

// A tool moves the device between rooms: each fixture it names replaces the air, and the last one's access
// points stay there; a fixture outside the simulation directory or one that does not parse changes nothing.
TEST_F(SimulationServiceTest, AnEntitledToolReplacesTheWifiAirWithAScanFixture) {
    pvsim::WiFi::reset();
    pvsim::WiFi::setPowered(true);
    pvsim::WiFi::setScanTime(0);
    auto manager = WiFiManagerClientCreate(nullptr, 0);
    WiFiManagerClientScheduleWithRunLoop(manager, PVRunLoop::main(), kPVRunLoopCommonModes);
    const auto devices = WiFiManagerClientCopyDevices(manager);
    ASSERT_TRUE(devices && devices->size() == 1);
    std::vector<std::string> heard;
    auto air = [&] {
        heard = {"(none)"};
        EXPECT_EQ(WiFiDeviceClientScanAsync(devices->front(), nullptr, &onScanOfAir, &heard), 0);
        pvtest::drain();
        return heard;
    };
    const std::string directory = root.path() + "/var/mobile/Library/Simulation";
    writeText(directory + "/room-a.txt", "0 02:00:5e:10:00:01,home-1,-44,1,0 02:00:5e:10:00:02,home-2,-70,6,0\n");
    writeText(directory + "/room-b.txt", "0 02:00:5e:10:00:02,home-2,-45,6,0\n");
    writeText(directory + "/broken.txt", "0 not-an-access-point\n");
    writeText(root.path() + "/elsewhere.txt", "0 02:00:5e:10:00:03,home-3,-45,6,0\n");
    connect();
    auto play = [&](const std::string& url) {
        send(kQJSimulationMessageWifiFixture, PVDictionary::create({{kQJSimulationUrlKey, PVString::create(url)}}));
    };
    play(directory + "/room-a.txt");
    EXPECT_EQ(air(), (std::vector<std::string>{"home-1", "home-2"}));
    play("file://" + directory + "/room-b.txt");
    EXPECT_EQ(air(), std::vector<std::string>{"home-2"});
    EXPECT_EQ(air(), std::vector<std::string>{"home-2"}) << "the air stays after the fixture's one scan";

    pvtest::LogCapture log;
    play(directory + "/broken.txt");
    play(root.path() + "/elsewhere.txt");
    send(kQJSimulationMessageWifiFixture, PVDictionary::create({}));
    EXPECT_EQ(log.count("#Warning Wi-Fi scan fixture refused"), 3u);
    EXPECT_EQ(air(), std::vector<std::string>{"home-2"});
    WiFiManagerClientUnscheduleFromRunLoop(manager);
    pvsim::WiFi::reset();
}

// ---- the simulated provider ----

struct Heard {
    std::vector<int> kinds;
};
void onHeard(int, const Notification& n, const NotificationData&, void* context) {
    static_cast<Heard*>(context)->kinds.push_back(n);
}

TEST(SimulatedLocationProvider, UnavailableWhileSimulationIsOffAndFixesWhileOn) {
    pvtest::TemporaryRoot root;
    auto silo = QJDispatchSilo::create("TestSimulatedProviderSilo");
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
    std::shared_ptr<QJSimulatedLocationProvider> provider;
    silo->sync([&] { provider = std::make_shared<QJSimulatedLocationProvider>(universe); });
    Heard first, second;
    std::vector<std::unique_ptr<QJLocationProvider_Type::Client>> clients;
    for (Heard* heard : {&first, &second}) {
        silo->sync([&] {
            clients.push_back(
                std::make_unique<QJLocationProvider_Type::Client>(*provider, universe, &onHeard, heard));
        });
        clients.back()->registerForNotification(kNotificationLocationUnavailable);
        clients.back()->registerForNotification(kNotificationLocation);
        pvtest::drain();
    }
    EXPECT_EQ(std::count(first.kinds.begin(), first.kinds.end(), int(kNotificationLocationUnavailable)), 1)
        << "the first Location client hears it at once";

    silo->sync([&] { provider->setSimulationEnabled(true); });
    silo->sync([&] {
        QJDaemonLocation l = fix(4);
        l.timestamp = PVAbsoluteTimeGetCurrent();
        provider->sendSimulatedLocation(l);
    });
    pvtest::drain();
    EXPECT_EQ(std::count(second.kinds.begin(), second.kinds.end(), int(kNotificationLocation)), 1);
    first.kinds.clear();
    second.kinds.clear();
    silo->sync([&] { provider->setSimulationEnabled(false); });
    pvtest::drain();
    for (Heard* heard : {&first, &second})
        EXPECT_EQ(std::count(heard->kinds.begin(), heard->kinds.end(), int(kNotificationLocationUnavailable)),
                  1)
            << "every client hears that simulation went off";
    clients.clear();
    pvtest::drain();
    silo->sync([&] {
        provider->shutdown();
        provider.reset();
    });
}

} // namespace
