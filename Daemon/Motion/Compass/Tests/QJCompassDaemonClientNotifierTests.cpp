// The heading client notifier over a compass that publishes given samples: the record's fields and its
// publishing time, the compass kept while any client remains, and the service through the vendor with
// typed clients on another silo, down to a client that goes without unregistering.
#include "Daemon/Motion/Compass/QJCompassDaemonClientNotifier.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"

#include "Daemon/Motion/Compass/Tests/QJCompassTestSupport.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using Type = QJCompassDaemonClientNotifier_Type;
using Record = Type::NotificationData;

// Feeds compass samples in at one end and collects the heading records that clients hear at the
// other. A published sample reaches the notifier, which turns it into a record and sends it to its
// registered clients, whose callback appends it to the vector passed as context. The first fixture
// owns the notifier and runs its clients on the same silo; the second lets the service vendor
// supply the notifier and keeps typed clients on a silo of their own. Delivery is asynchronous, so
// the queues are drained before a test looks at what was heard.
void onHeard(int, const Type::Notification&, const Record& record, void* context) {
    static_cast<std::vector<Record>*>(context)->push_back(record);
}

// The test thread never touches the notifier directly: it is made, asked and destroyed inside
// silo->sync(), as are the registrations of its clients.
class QJCompassDaemonClientNotifierTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        clock.setAbsoluteTime(800000000);
        silo = QJDispatchSilo::create("QJCompassDaemonClientNotifierSilo.test");
        universe = std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
        silo->sync([&] {
            notifier =
                std::make_unique<QJCompassDaemonClientNotifier>("QJCompassDaemonClientNotifier", universe);
        });
    }
    void TearDown() override {
        silo->sync([&] {
            // The clients were made with a reference to the notifier, so they go first. The
            // notifier is shut down before it is destroyed, and the drain afterwards runs what
            // this left queued.
            first.reset();
            second.reset();
            notifier->shutdown();
            notifier.reset();
        });
        pvtest::drain();
    }
    std::unique_ptr<Type::Notifier::Client> client(std::vector<Record>& heard) {
        std::unique_ptr<Type::Notifier::Client> c;
        silo->sync([&] {
            c = std::make_unique<Type::Notifier::Client>(*notifier, &onHeard, &heard, universe);
            c->registerForNotification(Type::kNotificationHeading);
        });
        // By the time the client is returned, its registration has taken effect and a record kept
        // from earlier has already been delivered.
        pvtest::drain();
        return c;
    }
    // Counts the clients of the compass itself. The notifier is one such client however many
    // clients it serves, so the number is 1 or 0 here.
    ssize_t compassClients() { return scope.compass().sampleClients(); }

    QJCompassTestScope scope;
    std::shared_ptr<QJDispatchSilo> silo;
    std::shared_ptr<QJIntersiloUniverse> universe;
    std::unique_ptr<QJCompassDaemonClientNotifier> notifier;
    std::unique_ptr<Type::Notifier::Client> first, second;
    std::vector<Record> heardFirst, heardSecond;
};

TEST_F(QJCompassDaemonClientNotifierTests, SamplesBecomeHeadingRecordsStampedWhenPublished) {
    first = client(heardFirst);
    EXPECT_EQ(compassClients(), 1);
    QJCompass_Type::Sample sample;
    // Far from the clock's 800000000, so a record that copied the sample's own time could not pass
    // for one stamped at publishing.
    sample.timestamp = 12.5;
    sample.compass.calibratedField[0] = 20;
    sample.compass.calibratedField[1] = -3;
    sample.compass.calibratedField[2] = -40;
    sample.compass.magneticHeading = 271.5f;
    sample.compass.trueHeading = -1;
    sample.compass.accuracy = 15;
    sample.compass.magnitude = 44.8f;
    sample.compass.inclination = 63;
    sample.compass.calibrationLevel = 4;
    clock.advance(5);
    scope.compass().publish(sample);
    pvtest::drain();
    ASSERT_EQ(heardFirst.size(), 1u);
    const Record r = heardFirst[0];
    EXPECT_EQ(r.x, 20);
    EXPECT_EQ(r.y, -3);
    EXPECT_EQ(r.z, -40);
    // 271.5 has an exact float value, so it stays equal after widening to double. 44.8 has none,
    // which is why the magnitude below is compared as a float.
    EXPECT_EQ(r.magneticHeading, 271.5);
    EXPECT_EQ(r.trueHeading, -1.0);
    EXPECT_EQ(r.accuracy, 15);
    EXPECT_EQ(r.timestamp, 800000005) << "the publishing time, not the sample's";
    EXPECT_EQ(r.reserved, 0);
    EXPECT_FLOAT_EQ(float(r.magnitude), 44.8f);
    EXPECT_EQ(r.inclination, 63);
    EXPECT_EQ(r.calibrationLevel, 4);

    // A later client hears the last record at once.
    second = client(heardSecond);
    ASSERT_EQ(heardSecond.size(), 1u);
    // No sample was published after the second client registered, so this heading can only be the
    // one kept from before.
    EXPECT_EQ(heardSecond[0].magneticHeading, 271.5);
}

TEST_F(QJCompassDaemonClientNotifierTests, TheCompassRunsWhileAnyClientRemains) {
    first = client(heardFirst);
    second = client(heardSecond);
    EXPECT_EQ(compassClients(), 1);
    // The client object stays alive; it is the registration that counts for keeping the compass
    // running.
    silo->sync([&] { first->unregisterForNotification(Type::kNotificationHeading); });
    pvtest::drain();
    EXPECT_EQ(compassClients(), 1);
    silo->sync([&] { EXPECT_TRUE(notifier->isStreaming()); });
    silo->sync([&] { second->unregisterForNotification(Type::kNotificationHeading); });
    pvtest::drain();
    EXPECT_EQ(compassClients(), 0);
    silo->sync([&] { EXPECT_FALSE(notifier->isStreaming()); });
}

// The notifier is never built here. The first client's request makes the vendor bring up the
// service, and everything between client and notifier crosses from one silo to another.
class QJCompassDaemonClientNotifierService : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        clock.setAbsoluteTime(800000000);
        const auto hardware = QJCompassTestHardware();
        ASSERT_TRUE(hardware);
        // Support depends on the hardware, so the platform information has to describe a device
        // with a compass before the service is registered or asked for.
        QJPlatformInfo::resetCachesForTesting(*hardware);
        QJCompassDaemonClientNotifierAdapter::registerServiceClass();
    }
    void TearDown() override {
        // Clients go first, on their own silo, and the drain lets the service notice it. Only then
        // are the services retired, and the pretended hardware is dropped last, since the platform
        // information is shared by the whole process.
        clientSilo->sync([&] { clients.clear(); });
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
        QJPlatformInfo::resetCachesForTesting();
    }
    // The returned pointer is owned by the clients vector and dies when that is cleared.
    Type::Client* listen(std::vector<Record>& heard) {
        clientSilo->sync([&] {
            clients.push_back(Type::Client::create(&onHeard, &heard, universe));
            clients.back()->registerForNotification(Type::kNotificationHeading);
        });
        pvtest::drain();
        return clients.back().get();
    }
    ssize_t compassClients() { return scope.compass().sampleClients(); }
    // Drains after publishing, so the record has crossed to the client silo and the callback has
    // run before this returns.
    void publish(float heading) {
        scope.compass().publishHeading(heading);
        pvtest::drain();
    }

    QJCompassTestScope scope;
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJSilo> clientSilo = QJDispatchSilo::create("HeadingClientSilo.test");
    std::shared_ptr<QJIntersiloUniverse> universe = std::make_shared<QJIntersiloUniverse>(clientSilo, vendor);
    std::vector<std::unique_ptr<Type::Client>> clients;
};

TEST_F(QJCompassDaemonClientNotifierService, TypedClientsStartTheCompassAndAClientThatGoesStopsIt) {
    ASSERT_TRUE(QJCompassDaemonClientNotifierAdapter::isSupported());
    std::vector<Record> heard;
    listen(heard);
    EXPECT_EQ(compassClients(), 1);
    clock.advance(2);
    publish(12.5f);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].magneticHeading, 12.5);
    // Only the heading was chosen here; the true heading of -1 and the level 3 come with the
    // sample that publishHeading builds.
    EXPECT_EQ(heard[0].trueHeading, -1.0);
    EXPECT_EQ(heard[0].calibrationLevel, 3);
    EXPECT_EQ(heard[0].timestamp, 800000002);

    // A session that ends while subscribed destroys its client without unregistering: forgetting it is
    // its last unregistration, and the compass stops.
    clientSilo->sync([&] { clients.clear(); });
    pvtest::drain();
    EXPECT_EQ(compassClients(), 0);
    // With no subscriber left, this heading must not reach the vector, whose count stays at 1.
    publish(20.0f);
    EXPECT_EQ(heard.size(), 1u);

    // The service's blocks run with its working notifier.
    auto proxy = vendor->proxyForService<QJCompassDaemonClientNotifierProtocol>(Type::kServiceName);
    ASSERT_NE(proxy, nullptr);
    // Starts as true, and the block also sets it to true for a missing notifier or one of another
    // type. It ends as false only if the block ran with the real notifier and that one had
    // stopped.
    bool streaming = true;
    bool ran = false;
    // The block writes to locals of this test by reference, which works because both the silo call
    // and the proxy call wait for it to finish.
    clientSilo->sync([&] {
        ran = proxy->syncgetDoSyncOnCompassClientNotifier([&](QJNotifierBase* notifier) {
            auto* n = dynamic_cast<QJCompassDaemonClientNotifier*>(notifier);
            streaming = n == nullptr || n->isStreaming();
        });
    });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(streaming);
}

TEST_F(QJCompassDaemonClientNotifierService, RetiringTheServiceStopsTheCompass) {
    std::vector<Record> heard;
    listen(heard);
    EXPECT_EQ(compassClients(), 1);
    // The client is still registered at this point, so the stop has to come from the service's own
    // end and not from an unregistration.
    vendor->retireAllServices();
    pvtest::drain();
    EXPECT_EQ(compassClients(), 0);
    publish(30.0f);
    // Nothing was published before the service was retired, so any record here would have come
    // through it afterwards.
    EXPECT_TRUE(heard.empty());
}

} // namespace
