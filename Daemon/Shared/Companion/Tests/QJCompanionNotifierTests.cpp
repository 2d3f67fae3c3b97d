#include "Daemon/Shared/Companion/QJCompanionNotifier_Type.h"

#include "Platform/Testing/PVDrain.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Seen {
    std::shared_ptr<QJSilo> silo;
    std::vector<int> connected;
};

void onNotification(int, const QJCompanionNotifier_Type::Notification& notification,
                    const QJCompanionNotifier_Type::NotificationData& data, void* context) {
    auto* seen = static_cast<Seen*>(context);
    seen->silo->assertInside();
    EXPECT_EQ(notification, QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate);
    seen->connected.push_back(data.connected);
}

class QJCompanionNotifierTests : public ::testing::Test {
protected:
    void TearDown() override {
        onSilo([this] { fClient.reset(); });
        pvtest::drain();
        QJCompanionNotifierStandIn::reset();
    }
    template <class F> void onSilo(F&& f) { fSilo->sync(std::forward<F>(f)); }
    void makeClient() {
        onSilo([this] {
            fClient = QJCompanionNotifier_Type::Client::create(
                onNotification, &fSeen, QJIntersiloUniverse::newIsolatedUniverse(fSilo));
        });
    }
    void registerClient() {
        onSilo([this] {
            fClient->registerForNotification(
                QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate);
        });
    }

    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("QJCompanionNotifierTestsSilo");
    Seen fSeen{fSilo, {}};
    std::unique_ptr<QJCompanionNotifier_Type::Client> fClient;
};

} // namespace

TEST_F(QJCompanionNotifierTests, RegisteredClientsHearEachChangeOnTheirSilo) {
    makeClient();
    QJCompanionNotifierStandIn::setCompanionConnected(true);
    pvtest::drain();
    EXPECT_TRUE(fSeen.connected.empty());

    registerClient();
    pvtest::drain();
    EXPECT_EQ(fSeen.connected, std::vector<int>({1}));
    registerClient(); // a second registration repeats nothing
    QJCompanionNotifierStandIn::setCompanionConnected(false);
    pvtest::drain();
    EXPECT_EQ(fSeen.connected, std::vector<int>({1, 0}));

    onSilo([this] {
        fClient->unregisterForNotification(QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate);
    });
    QJCompanionNotifierStandIn::setCompanionConnected(true);
    pvtest::drain();
    EXPECT_EQ(fSeen.connected.size(), 2u);
}

TEST_F(QJCompanionNotifierTests, NothingReachesADestroyedClientAndNoStateMeansNoCall) {
    makeClient();
    registerClient();
    pvtest::drain();
    EXPECT_TRUE(fSeen.connected.empty());

    // A change queued before the client goes is dropped.
    fSilo->async([this] { fClient.reset(); });
    QJCompanionNotifierStandIn::setCompanionConnected(true);
    pvtest::drain();
    EXPECT_TRUE(fSeen.connected.empty());
}
