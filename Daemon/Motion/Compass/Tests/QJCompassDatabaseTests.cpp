// The bias database service through the vendor: the pending count seen from another silo, the
// asynchronous answers (kept for late registrants), the synchronous lookup's flag, the dump, and no
// service without a magnetometer.
#include "Daemon/Motion/Compass/QJCompassDatabase.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Compass/Tests/QJCompassDatabaseTestSupport.h"
#include "Platform/Testing/PVDrain.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <future>
#include <limits>
#include <optional>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_compass_database_tests {

using namespace qjcompassdbtest;

namespace {

using Type = QJCompassDatabase_Type;

struct Heard {
    Type::Notification notification;
    Type::NotificationData data;
};

void onHeard(int, const Type::Notification& n, const Type::NotificationData& d, void* context) {
    static_cast<std::vector<Heard>*>(context)->push_back({n, d});
}

std::optional<QJPlatformInfo::Hardware> hardware(bool magnetometer) {
    for (QJPlatformInfo::Hardware h = 1; h < 256; ++h)
        if (((QJPlatformInfo::motionProvidersForHardware(h) & QJPlatformInfo::kMotionProviderMagnetometer) !=
             0) == magnetometer)
            return h;
    return std::nullopt;
}

class CompassDatabaseService : public CompassDatabaseTest {
protected:
    void SetUp() override {
        CompassDatabaseTest::SetUp();
        useHardware(true);
        QJCompassDatabaseVantagedAdapter::registerServiceClass();
    }
    void TearDown() override {
        clients.clear();
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
        QJPlatformInfo::resetCachesForTesting();
        QJCompassDatabaseVantagedAdapter::resetSupportedForTesting();
        CompassDatabaseTest::TearDown();
    }
    void useHardware(bool magnetometer) {
        auto h = hardware(magnetometer);
        ASSERT_TRUE(h);
        QJPlatformInfo::resetCachesForTesting(*h);
        QJCompassDatabaseVantagedAdapter::resetSupportedForTesting();
    }
    std::shared_ptr<QJCompassDatabaseProtocol> proxy() {
        return vendor->proxyForService<QJCompassDatabaseProtocol>("QJCompassDatabase");
    }
    void listen(std::vector<Heard>& heard) {
        clients.push_back(Type::Client::create(&onHeard, &heard, universe));
        clients.back()->registerForNotification(Type::Bias);
        clients.back()->registerForNotification(Type::NoResults);
        pvtest::drain();
    }

    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJSilo> clientSilo = QJDispatchSilo::create("CompassDatabaseClientSilo");
    std::shared_ptr<QJIntersiloUniverse> universe = std::make_shared<QJIntersiloUniverse>(clientSilo, vendor);
    std::vector<std::unique_ptr<Type::Client>> clients;
};

} // namespace

TEST_F(CompassDatabaseService, TheCountIsPendingUntilTheStoreRan) {
    auto database = proxy();
    ASSERT_NE(database, nullptr);
    pvtest::drain();
    struct Case {
        int32_t level;
        float magnitude;
    };
    // A refused store is pending until it ran as well. The database's silo is held shut while the
    // request and a read of the count queue up behind each other, so the store itself (queued when the
    // request runs) comes after the read whatever the threads' timing.
    const QJSiloRef databaseSilo = QJCompassDatabaseVantagedAdapter::getSilo();
    for (const Case& c : {Case{3, 30}, Case{3, std::numeric_limits<float>::quiet_NaN()}}) {
        std::vector<uint32_t> counts;
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        databaseSilo->async([opened] { opened.wait(); });
        clientSilo->sync([&] { database->setBias({1, 2, 3}, {31, 2, 3}, c.level, c.magnitude, 0); });
        databaseSilo->async([&counts] {
            counts.push_back(
                QJCompassDatabaseVantagedAdapter::sharedDatabaseForTesting()->pendingSetBiasCount());
        });
        gate.set_value();
        pvtest::drain();
        clientSilo->sync([&] { counts.push_back(database->syncgetPendingSetBiasCount()); });
        EXPECT_EQ(counts, (std::vector<uint32_t>{1, 0}));
    }
    // The store is the one answered (from the recent-calibration cache).
    QJCompassDatabaseLookup answer;
    clientSilo->sync([&] { answer = database->syncgetLookupBiasWithMagneticField({0, 0, 0}, {0, 0, -1}); });
    EXPECT_TRUE(answer.found);
    EXPECT_EQ(answer.bias.z, 3);
    EXPECT_EQ(answer.level, 3);
}

TEST_F(CompassDatabaseService, AnswersAreNotifiedAndKeptForLateRegistrants) {
    auto database = proxy();
    std::vector<Heard> early;
    listen(early);
    database->getBiasWithMagneticField({30, 0, 0}, {0, 0, -1});
    pvtest::drain();
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0].notification, Type::NoResults);
    EXPECT_EQ(early[0].data.level, 0);

    database->setBias({5, 0, 0}, {35, 0, 0}, 4, 30, 0);
    database->getBiasWithMagneticField({35, 0, 0}, {0, 0, -1});
    pvtest::drain();
    ASSERT_EQ(early.size(), 2u);
    EXPECT_EQ(early[1].notification, Type::Bias);
    EXPECT_EQ(early[1].data.x, 5);
    EXPECT_EQ(early[1].data.level, 4);

    // A later client hears the kept answer of each notification.
    std::vector<Heard> late;
    listen(late);
    ASSERT_EQ(late.size(), 2u);
    EXPECT_EQ(late[0].notification, Type::Bias);
    EXPECT_EQ(late[0].data.x, 5);
    EXPECT_EQ(late[1].notification, Type::NoResults);
}

TEST_F(CompassDatabaseService, TheSynchronousLookupSetsTheNoResultsFlag) {
    auto database = proxy();
    QJCompassDatabaseLookup none, found;
    clientSilo->sync([&] { none = database->syncgetLookupBiasWithMagneticField({30, 0, 0}, {0, 0, -1}); });
    EXPECT_FALSE(none.found);
    EXPECT_TRUE(none.noResults);
    EXPECT_EQ(none.level, 0);
    database->setBias({5, 0, 0}, {35, 0, 0}, 4, 30, 0);
    pvtest::drain();
    clock.advance(121); // past the recent-calibration cache: from the table
    clientSilo->sync([&] { found = database->syncgetLookupBiasWithMagneticField({35, 0, 0}, {0, 0, -1}); });
    EXPECT_TRUE(found.found);
    EXPECT_FALSE(found.noResults);
    EXPECT_EQ(found.bias.x, 5);
    EXPECT_EQ(found.level, 4);
}

TEST_F(CompassDatabaseService, ADumpRepliesWithThePathOfTheCopy) {
    // Replies go to a caller registered with its silo.
    struct Caller : QJIntersiloProxyDelegateProtocol {
        bool valid() const override { return true; }
        void setValid(bool) override {}
    };
    auto caller = std::make_shared<Caller>();
    auto database = proxy();
    database->registerDelegate(caller, clientSilo);
    std::string path;
    database->dumpDatabaseWithReply("fatEgg", [&](std::string p) { path = std::move(p); });
    pvtest::drain();
    EXPECT_EQ(path, root.path("store") + "/consolidated-fatEgg.db");
}

TEST_F(CompassDatabaseService, NoMagnetometerNoService) {
    useHardware(false);
    EXPECT_FALSE(QJCompassDatabaseVantagedAdapter::isSupported());
    EXPECT_EQ(proxy(), nullptr);
    pvtest::drain();
    EXPECT_EQ(vendor->getServiceWithName("QJCompassDatabase"), nullptr);
}

}  // namespace qj_compass_database_tests
