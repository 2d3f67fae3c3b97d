#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"

#include "Platform/Net/PVNetSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using Type = QJDaemonStatus_Type;

struct Heard {
    std::vector<std::pair<int, int>> items; // notification, reachability
};

void onStatus(int, const Type::Notification& n, const Type::NotificationData& data, void* context) {
    static_cast<Heard*>(context)->items.push_back({n, data.reachability});
}

class QJDaemonStatusTests : public ::testing::Test {
protected:
    void SetUp() override {
        QJDaemonStatusAdapter::registerServiceClass();
        // The service starts from the platform's reachability; these tests start from none.
        pvsim::Reachability::setPath(pvsim::Reachability::Path::None);
        startService();
    }
    void TearDown() override {
        fClients.clear();
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        pvsim::Reachability::reset();
    }
    void startService() { fStatus = fVendor->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus"); }
    // A retired name stays unavailable to its vendor: a new start needs a vendor of its own.
    void startWithNewVendor() {
        fVendor->retireAllServices();
        pvtest::drain();
        fVendor = QJServiceVendor::create();
        fUniverse =
            std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("DaemonStatusClientSilo"), fVendor);
        startService();
    }
    Type::Client& client(Heard& heard) {
        fClients.push_back(Type::Client::create(&onStatus, &heard, fUniverse));
        return *fClients.back();
    }
    bool lingering() { return fStatus->syncgetHasLingerClients(); }

    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("DaemonStatusClientSilo"), fVendor);
    std::shared_ptr<QJDaemonStatusProtocol> fStatus;
    std::vector<std::unique_ptr<Type::Client>> fClients;
};

} // namespace

TEST_F(QJDaemonStatusTests, FirstAndLastLingerRegistrationPostNotification4) {
    ASSERT_NE(fStatus, nullptr);
    Heard watcher, a, b;
    client(watcher).registerForNotification(Type::kNotificationLingerChanged);
    pvtest::drain();
    EXPECT_FALSE(lingering());

    auto& first = client(a);
    auto& second = client(b);
    first.registerForNotification(Type::kNotificationLinger);
    pvtest::drain();
    EXPECT_TRUE(lingering());
    EXPECT_EQ(watcher.items.size(), 1u);
    second.registerForNotification(Type::kNotificationLinger);
    first.unregisterForNotification(Type::kNotificationLinger);
    pvtest::drain();
    EXPECT_TRUE(lingering()) << "one linger client is left";
    EXPECT_EQ(watcher.items.size(), 1u) << "neither a second registration nor a non-last withdrawal posts";
    second.unregisterForNotification(Type::kNotificationLinger);
    pvtest::drain();
    EXPECT_FALSE(lingering());
    ASSERT_EQ(watcher.items.size(), 2u);
    EXPECT_EQ(watcher.items[1].first, Type::kNotificationLingerChanged);
    EXPECT_TRUE(a.items.empty() && b.items.empty()) << "linger clients are not told of 4";
}

TEST_F(QJDaemonStatusTests, AClientThatGoesAwayStopsLingering) {
    Heard watcher, a;
    client(watcher).registerForNotification(Type::kNotificationLingerChanged);
    client(a).registerForNotification(Type::kNotificationLinger);
    pvtest::drain();
    EXPECT_TRUE(lingering());
    fClients.pop_back();
    pvtest::drain();
    EXPECT_FALSE(lingering());
    EXPECT_EQ(watcher.items.size(), 2u);
}

TEST_F(QJDaemonStatusTests, ReachabilityChangesPostNotification6WithTheValue) {
    Heard watcher;
    client(watcher).registerForNotification(Type::kNotificationReachabilityChanged);
    pvtest::drain();
    EXPECT_EQ(fStatus->syncgetReachability(), Type::kReachabilityNone);
    fStatus->setReachability(Type::kReachabilityWifi);
    fStatus->setReachability(Type::kReachabilityWifi); // unchanged: nothing posted
    pvtest::drain();
    EXPECT_EQ(fStatus->syncgetReachability(), Type::kReachabilityWifi);
    EXPECT_EQ(watcher.items, (std::vector<std::pair<int, int>>{{6, 2}}));
    // The value is kept for a later registrant.
    Heard late;
    client(late).registerForNotification(Type::kNotificationReachabilityChanged);
    pvtest::drain();
    EXPECT_EQ(late.items, (std::vector<std::pair<int, int>>{{6, 2}}));
}

TEST_F(QJDaemonStatusTests, FollowsThePlatformReachabilityAndPostsEachChangeAs6) {
    Heard watcher;
    client(watcher).registerForNotification(Type::kNotificationReachabilityChanged);
    pvtest::drain();
    using Path = pvsim::Reachability::Path;
    const struct {
        Path path;
        Type::Reachability expected;
    } cases[] = {
        {Path::Cellular, Type::kReachabilityCellular}, {Path::WiFi, Type::kReachabilityWifi},
        {Path::None, Type::kReachabilityNone},         {Path::WiFi, Type::kReachabilityWifi},
        {Path::Cellular, Type::kReachabilityCellular},
    };
    std::vector<std::pair<int, int>> expected;
    for (const auto& c : cases) {
        pvsim::Reachability::setPath(c.path);
        pvtest::drain();
        EXPECT_EQ(fStatus->syncgetReachability(), c.expected);
        expected.push_back({Type::kNotificationReachabilityChanged, c.expected});
    }
    EXPECT_EQ(watcher.items, expected);
    // Flags that do not let data through count as not reachable.
    pvsim::Reachability::setFlags(kPVNetworkReachabilityFlagsReachable |
                                  kPVNetworkReachabilityFlagsConnectionRequired);
    pvtest::drain();
    EXPECT_EQ(fStatus->syncgetReachability(), Type::kReachabilityNone);
}

TEST_F(QJDaemonStatusTests, TakesTheReachabilityAtStartAndStopsFollowingOnceRetired) {
    pvsim::Reachability::setPath(pvsim::Reachability::Path::Cellular);
    startWithNewVendor();
    ASSERT_NE(fStatus, nullptr);
    EXPECT_EQ(fStatus->syncgetReachability(), Type::kReachabilityCellular);
    Heard late;
    client(late).registerForNotification(Type::kNotificationReachabilityChanged);
    pvtest::drain();
    EXPECT_EQ(late.items, (std::vector<std::pair<int, int>>{{6, 1}}))
        << "the start value is kept for clients";

    fVendor->retireAllServices();
    pvtest::drain();
    late.items.clear();
    pvsim::Reachability::setPath(pvsim::Reachability::Path::WiFi);
    pvtest::drain();
    EXPECT_TRUE(late.items.empty()) << "a retired service posts nothing";
}
