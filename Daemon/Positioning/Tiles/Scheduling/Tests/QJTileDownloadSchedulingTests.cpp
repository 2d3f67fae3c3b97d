// The scheduling service and its client, through the vendor: subscription registers both one-shot
// activities once, runs reach every subscribed client with their requirement, and the client's
// re-request and unsubscription rules.
#include "Daemon/Positioning/Tiles/Scheduling/QJTileDownloadScheduling.h"

#include "Platform/BackgroundActivity/PVBackgroundActivity.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Service = QJTileDownloadSchedulingService;

struct Recorder : QJITileDownloadSchedulingClientDelegate {
    void onScheduledTileDownloadsCallback(QJTileDownloadReachabilityRequirement r) override {
        heard.push_back(r);
    }
    std::vector<int> heard;
};

class QJTileDownloadSchedulingTest : public ::testing::Test {
protected:
    void SetUp() override {
        PVBackgroundActivityScheduler::reset();
        Service::registerServiceClass();
    }
    void TearDown() override {
        onSilo([&] { clients.clear(); });
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        PVBackgroundActivityScheduler::reset();
    }
    template <class F> void onSilo(F&& f) {
        fSilo->sync([&] { f(); });
    }
    QJTileDownloadSchedulingClient& client(size_t i) {
        while (clients.size() <= i)
            onSilo([&] {
                clients.push_back(
                    std::make_shared<QJTileDownloadSchedulingClient>(fUniverse, &recorders[clients.size()]));
            });
        return *clients[i];
    }
    void schedule(size_t i) {
        auto& c = client(i);
        onSilo([&] { c.scheduleTileDownloadIfNecessary(); });
        pvtest::drain();
    }
    std::shared_ptr<Service> service() {
        return std::static_pointer_cast<Service>(fVendor->getServiceWithName(Service::kServiceName));
    }
    void run(const char* activity) {
        ASSERT_TRUE(PVBackgroundActivityScheduler::runNow(activity));
        pvtest::drain();
    }

    pvtest::LogCapture fLog{{}, kPVLogTypeDebug};
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    QJSiloRef fSilo = QJDispatchSilo::create("SchedulingClientSilo");
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    Recorder recorders[2];
    std::vector<std::shared_ptr<QJTileDownloadSchedulingClient>> clients;
};

} // namespace

TEST_F(QJTileDownloadSchedulingTest, TheFirstRequestRegistersBothActivitiesARepeatOnlyWarns) {
    schedule(0);
    auto s = service();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->clientCount(), 1u);
    EXPECT_TRUE(s->hasRegisteredForWifiConnectivity());
    EXPECT_TRUE(s->hasRegisteredForCellularConnectivity());
    EXPECT_TRUE(PVBackgroundActivityScheduler::activity(Service::kWifiActivity));
    EXPECT_TRUE(PVBackgroundActivityScheduler::activity(Service::kCellActivity));

    schedule(0); // still pending: the client sends nothing
    EXPECT_FALSE(fLog.contains("re-subscribing"));
    // A second request of the same subscriber (as the service sees it) only warns.
    auto proxy = fVendor->proxyForService<QJTileDownloadSchedulingServiceProtocol>(Service::kServiceName);
    auto other = std::make_shared<QJTileDownloadSchedulingClient>(fUniverse, &recorders[1]);
    proxy->registerDelegate(other, fSilo);
    proxy->requestForSchedulingTileDownload(nullptr);
    proxy->requestForSchedulingTileDownload(nullptr);
    pvtest::drain();
    EXPECT_EQ(s->clientCount(), 2u);
    EXPECT_EQ(fLog.count("#tiledownloadscheduler, warning, client is re-subscribing"), 1u);
    EXPECT_EQ(fLog.count("rescheduling when at least one is already outstanding"), 0u)
        << "outstanding activities are not registered again";
    proxy->stopListeningForForScheduledTileDownload(nullptr);
    proxy->stopListeningForForScheduledTileDownload(nullptr); // not subscribed: nothing changes
    pvtest::drain();
    EXPECT_EQ(s->clientCount(), 1u);
}

TEST_F(QJTileDownloadSchedulingTest, RunsCallClientsWithTheirRequirementUntilBothCame) {
    schedule(0);
    schedule(1);
    run(Service::kWifiActivity);
    EXPECT_EQ(recorders[0].heard, std::vector<int>{1});
    EXPECT_EQ(recorders[1].heard, std::vector<int>{1});
    auto s = service();
    EXPECT_FALSE(s->hasRegisteredForWifiConnectivity());
    EXPECT_TRUE(s->hasRegisteredForCellularConnectivity());
    EXPECT_EQ(PVBackgroundActivityScheduler::activity(Service::kWifiActivity)->state(),
              kPVBackgroundActivityStateDone);

    // Client 0 asks again after its Wi-Fi opportunity: only the Wi-Fi activity is registered anew.
    schedule(0);
    EXPECT_TRUE(client(0).isSubscribed());
    EXPECT_FALSE(client(0).hasExecutedScheduleFromWifiConnectivity());
    EXPECT_TRUE(s->hasRegisteredForWifiConnectivity());
    EXPECT_EQ(s->clientCount(), 2u);

    run(Service::kCellActivity);
    EXPECT_EQ(recorders[0].heard, (std::vector<int>{1, 0}));
    EXPECT_EQ(recorders[1].heard, (std::vector<int>{1, 0})) << "the opportunity that completes the pair too";
    EXPECT_FALSE(client(1).isSubscribed()) << "both kinds came: unsubscribed";
    EXPECT_TRUE(client(0).isSubscribed()) << "only the cellular one since its last request";
    EXPECT_EQ(s->clientCount(), 1u);

    // Unsubscribed, client 1 subscribes again on its next request.
    schedule(1);
    EXPECT_TRUE(client(1).isSubscribed());
    EXPECT_EQ(s->clientCount(), 2u);
    run(Service::kWifiActivity);
    EXPECT_EQ(recorders[1].heard, (std::vector<int>{1, 0, 1}));
}

TEST_F(QJTileDownloadSchedulingTest, ARunWithoutClientsOnlyLogs) {
    schedule(0);
    onSilo([&] { clients.clear(); });
    pvtest::drain();
    run(Service::kCellActivity);
    EXPECT_TRUE(fLog.contains("#tiledownloadscheduler, run, cellular connectivity, client count, 1"))
        << "the proxy of a gone client stays subscribed";
    EXPECT_TRUE(recorders[0].heard.empty());
}
