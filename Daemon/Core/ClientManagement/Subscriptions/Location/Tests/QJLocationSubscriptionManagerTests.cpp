// A real session's location subscription as the real client manager sees it: the manager combines the
// request of each connection of an application into the application's record, and a session answers
// with its own subscription's request.
#include "Daemon/Core/ClientManagement/Subscriptions/Location/QJLocationSubscription.h"

#include "Daemon/Core/ClientManagement/QJClientServiceType.h"
#include "Daemon/Core/ClientManagement/QJClientSubscriptionClasses.h"
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVString.h"
#include "Daemon/Core/ClientManagement/Subscriptions/Location/Tests/QJLocationSubscriptionTestSupport.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestSupport.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientSessionTestSupport.h"
#include "Daemon/Core/ClientManagement/Tests/QJSignificantChangeTestSupport.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"

#include <limits>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_location_subscription_manager_tests {

// Runs the real manager with real sessions over a test root. A test prepares files and device
// answers first, then calls start(), connects a client, sends messages through it and reads the
// application's record back by name.key().
class LocationSubscriptionWithTheManager : public qjtest::ClientManagerFixture {
protected:
    // The registrations are shared by the whole suite and made once before its first test.
    // TearDownTestSuite removes the subscription classes again, so that suites run later in the
    // same process do not inherit them.
    static void SetUpTestSuite() {
        QJLocationSubscription::registerSubscriptionClass();
        QJDaemonClientRegisterSubscriptionClasses();
        QJRegisterServiceClass<qjtest::SignificantChangeManagerDouble>("QJSignificantChangeManagerAdapter");
    }
    static void TearDownTestSuite() { QJDaemonClient::removeSubscriptionClassesForTesting(); }

    void SetUp() override {
        ClientManagerFixture::SetUp();
        // Connections become real sessions, as in the daemon.
        QJClientManager::setLocationClientFactory(nullptr);
        // Puts the filtered provider's double into the vendor before a test starts the manager;
        // the last test publishes its fix through it.
        qjtest::useFilteredDouble(*fVendor);
    }
    void TearDown() override {
        // The client goes first and the queues are drained while the manager's world still stands;
        // the base class takes that world down last.
        client.reset();
        pvtest::drain();
        // Runs after each test, also those that never turned the answer on: removing a missing
        // file merely fails, and the result is ignored. It has to precede the base TearDown
        // because it works on the test root.
        useDeferredUpdates(false);
        ClientManagerFixture::TearDown();
    }
    // A registered client of this process, an internal executable the manager authorizes itself.
    void connectAuthorized() {
        chmod(fRoot.path().c_str(), 0755);
        qjtest::grantEntitlements(fRoot, {"com.veltrix.vantaged.preauthorized"});
        client = std::make_unique<qjtest::TestClient>("com.veltrix.vantaged.registration");
        client->send("LocationManager/kQJConnectionMessageRegistration");
        // Looks the client up on the silo and fills name, which the tests need for the record's
        // key. ASSERT_TRUE returns from the enclosing function, so this helper has to stay void.
        ASSERT_TRUE(onSilo([&] { return manager().getClientNameFromPid(getpid(), name); }));
    }
    // Both numbers are sent as doubles just as given, so a test can compare the record's values
    // directly with its arguments.
    void subscribe(double accuracy, double filter) {
        client->send("kQJConnectionMessageLocation",
                     {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(true)},
                      {"kQJConnectionMessageDesiredAccuracyKey", PVNumber::createDouble(accuracy)},
                      {"kQJConnectionMessageDistanceFilterKey", PVNumber::createDouble(filter)}});
    }

    // Call it with true before start(), so that the daemon comes up with the answer in place.
    // Without a file the device has no such answer from the test root.
    void useDeferredUpdates(bool on) {
        if (on)
            fRoot.writeFile(
                "etc/vantaged/device.plist",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Answers</key>"
                "<dict><key>deferred-location-updates</key><true/></dict></dict></plist>\n");
        else
            std::remove(fRoot.path("etc/vantaged/device.plist").c_str());
        // Changing the file is not enough: the device's answers are reloaded first, and then the
        // platform info's cached results are dropped, or an earlier test's answer would live on.
        PVDevice::reload();
        QJPlatformInfo::resetCachesForTesting();
    }
    // The record's "BatchEnabled": -1 when it has none.
    int batchEnabled(const std::string& key) {
        QJNameValuePair out;
        bool value = false;
        if (!record(key, out) || !out.get("BatchEnabled", value))
            return -1;
        // The bool becomes 0 or 1, so a test can tell a mark that is off from one that is absent.
        return value;
    }

    // Null until a test connects; resetting it in TearDown ends the connection.
    std::unique_ptr<qjtest::TestClient> client;
    QJClientManager_Type::Name name;
};

// Follows one request through the session into the record and out again.
TEST_F(LocationSubscriptionWithTheManager, TheApplicationRecordCarriesTheSessionsLocationRequest) {
    start();
    connectAuthorized();
    // With a single connection the record's values can only come from this session, not from
    // combining several.
    ASSERT_EQ(onSilo([&] { return manager().daemonClientCount(); }), 1u);
    subscribe(100, 50);
    const std::string key = name.key();
    // The accuracy of 100 and the filter of 50 arrive unchanged.
    EXPECT_EQ(recordValue(key, "DavezadaZesiredAccuracy"), 100) << key;
    EXPECT_EQ(recordValue(key, "DavezadaZistanceFilter"), 50);
    EXPECT_TRUE(log.contains("app's client cnt, 1, active, 1"));

    // Unsubscribed, the application no longer asks for locations.
    client->send("kQJConnectionMessageLocation",
                 {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(false)}});
    // The key has to vanish altogether; a leftover value would still count as a request.
    EXPECT_FALSE(recordHas(key, "DavezadaZesiredAccuracy"));
}

// A ranging message with one region is enough to start the range service in the record; no beacon
// has to be seen.
TEST_F(LocationSubscriptionWithTheManager, TheApplicationIsRangingWhileItsSessionRanges) {
    start();
    connectAuthorized();
    PVDictionaryRef region = PVDictionary::create(
        {{"kQJConnectionMessageIdentifierKey", PVString::create("desk")},
         {"kQJConnectionMessageRegionDefinitionKey", PVNumber::createSInt64(7)},
         {"kQJConnectionMessageProximityUUIDKey", PVString::create("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0")},
         {"kQJConnectionMessageMajorKey", PVNumber::createSInt64(1)},
         {"kQJConnectionMessageMinorKey", PVNumber::createSInt64(2)}});
    client->send("kQJConnectionMessageRanging",
                 {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(true)},
                  {"kQJConnectionMessageRegionsKey", PVArray::create({region})},
                  {"kQJConnectionMessageNotifyOnEntryKey", PVBoolean::create(true)},
                  {"kQJConnectionMessageNotifyOnExitKey", PVBoolean::create(true)},
                  {"kQJConnectionMessageNotifyEntryStateOnDisplayKey", PVBoolean::create(false)},
                  {"kQJConnectionMessageConservativeEntry", PVBoolean::create(false)}});
    // The range service of the application's record is started.
    const char* service = nullptr;
    const char* startKey = nullptr;
    const char* stopKey = nullptr;
    // The record's key names come from the manager's own mapping of service types, so the test
    // does not repeat them. The service name is filled in as well but not needed here.
    QJClientManagerServiceKeys(kQJClientServiceTypeRange, service, startKey, stopKey);
    EXPECT_TRUE(recordHas(name.key(), startKey)) << startKey;
}

TEST_F(LocationSubscriptionWithTheManager, TheApplicationRecordFollowsTheSessionsDeferredUpdates) {
    // Has to come before start(); the test depends on the device answering that it supports
    // deferred updates.
    useDeferredUpdates(true);
    start();
    connectAuthorized();
    subscribe(10, -1);
    const std::string key = name.key();
    ASSERT_EQ(recordValue(key, "DavezadaZesiredAccuracy"), 10) << key;
    // 0, not -1: a plain subscription already writes the mark, as off.
    EXPECT_EQ(batchEnabled(key), 0);

    // No distance limit and a short timeout: deferred updates run at once.
    client->send("kQJConnectionMessageBatch",
                 {{"kQJConnectionMessageBatchAllowedKey", PVBoolean::create(true)},
                  {"kQJConnectionMessageBatchDistanceKey",
                   PVNumber::createDouble(std::numeric_limits<double>::max())},
                  {"kQJConnectionMessageBatchTimeoutKey", PVNumber::createDouble(20.0)}});
    EXPECT_EQ(batchEnabled(key), 1);
    // The accuracy asked for stays at 10 while updates are deferred; only the mark changes.
    EXPECT_TRUE(log.contains("batchEnabled, 1, desiredAccuracy, 10.00"));

    // Not allowed any more: they end, and so does the record's mark.
    client->send("kQJConnectionMessageBatch",
                 {{"kQJConnectionMessageBatchAllowedKey", PVBoolean::create(false)}});
    // Back to 0 rather than -1, so the mark is switched off and not removed. The message needs no
    // distance or timeout when deferral is refused.
    EXPECT_EQ(batchEnabled(key), 0);
}

// Registering writes the service's start key and unregistering its stop key, so the two presence
// checks together show which way the service last went.
TEST_F(LocationSubscriptionWithTheManager, TheApplicationUsesNonPersistentSignificantChangeWhileItsSessionIsRegistered) {
    start();
    connectAuthorized();
    const char* service = nullptr;
    const char* startKey = nullptr;
    const char* stopKey = nullptr;
    QJClientManagerServiceKeys(kQJClientServiceTypeNonPersistentSignificantLocationChange, service, startKey,
                               stopKey);
    const std::string key = name.key();
    client->send("kQJConnectionMessageSignificantLocationChange",
                 {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(true)}});
    EXPECT_TRUE(recordHas(key, startKey)) << startKey;
    // No stop key yet, which makes its presence after the second message proof that unregistering
    // wrote it.
    EXPECT_FALSE(recordHas(key, stopKey)) << stopKey;

    client->send("kQJConnectionMessageSignificantLocationChange",
                 {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(false)}});
    EXPECT_TRUE(recordHas(key, stopKey)) << stopKey;
}

TEST_F(LocationSubscriptionWithTheManager, TheApplicationUsesBackgroundLocationWhileItsSessionHoldsTheAssertion) {
    // An application that declares background location and is authorized always, whose background
    // location the restart just stopped: its location subscription may keep it running in the background.
    const std::string dir = "Applications/com.example.runner.app";
    const std::string plist = fRoot.writeFile(
        dir + "/Info.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>PVBundleIdentifier</key><string>com.example.runner</string>"
        "<key>PVLocationAlwaysAndWhenInUseUsageDescription</key><string>We show where you are.</string>"
        "<key>PVBackgroundModes</key><array><string>location</string></array></dict></plist>\n");
    // The bundle's file and directories get fixed modes, whatever the umask of the test run, so
    // others can read them and only the owner can write.
    chmod(plist.c_str(), 0644);
    chmod(fRoot.path(dir).c_str(), 0755);
    chmod(fRoot.path("Applications").c_str(), 0755);
    // Seeded before start(), because the manager takes up its stored clients then. The start time
    // of 1 is far in the past and no stop time is given, so any stop time found later was written
    // by this run.
    seedClients("<dict><key>com.example.runner</key><dict><key>Authorization</key><integer>4</integer>"
                "<key>BackgroundLocationTimeStarted</key><real>1</real></dict></dict>");
    start();
    chmod(fRoot.path().c_str(), 0755);
    // This entitlement, unlike the one in connectAuthorized, lets the test process register under
    // the bundle identifier named in its message. The record is then the runner application's.
    qjtest::grantEntitlements(fRoot, {"com.veltrix.vantaged.effective_bundle"});
    client = std::make_unique<qjtest::TestClient>("com.veltrix.vantaged.registration");
    client->send("LocationManager/kQJConnectionMessageRegistration",
                 {{"kQJConnectionMessageBundleIdentifierKey", PVString::create("com.example.runner")},
                  {"kQJConnectionMessageClientSDKKey", PVNumber::createSInt64(0x000B0000)}});
    // The lookup uses this process's pid, since the client lives in the test itself, but the name
    // it gives is the one registered for the bundle.
    ASSERT_TRUE(onSilo([&] { return manager().getClientNameFromPid(getpid(), name); }));
    const std::string key = name.key();
    client->send("kQJConnectionMessageAllowsBackgroundLocationUpdates",
                 {{"kQJConnectionMessageAllowsBackgroundLocationUpdatesKey", PVBoolean::create(true)}});
    const char* service = nullptr;
    const char* startKey = nullptr;
    const char* stopKey = nullptr;
    QJClientManagerServiceKeys(kQJClientServiceTypeBackgroundLocation, service, startKey, stopKey);
    const double stopped = recordValue(key, stopKey);
    // Later than the seeded start of 1, so the restart really stopped the service; the start time
    // must still be the older of the two.
    ASSERT_GT(stopped, 1);
    EXPECT_LT(recordValue(key, startKey), stopped);

    // Subscribed, the session holds the assertion and the application's background location runs again.
    subscribe(100, -1);
    ASSERT_TRUE(log.contains("initializing process assertion to support background location"));
    // The start time has moved from 1 to at least the stop time. Equality is allowed because both
    // are clock readings that may coincide.
    EXPECT_GE(recordValue(key, startKey), stopped) << startKey;
}

// A fix delivered to a session marks its application, in the real manager, as receiving location
// information; with match information enabled (its entitlement given) the private record goes along.
TEST_F(LocationSubscriptionWithTheManager, ADeliveredFixMarksTheApplicationAsReceivingLocationInformation) {
    // Connects by hand instead of through connectAuthorized because this client needs a second
    // entitlement, and both are granted before it registers.
    start();
    chmod(fRoot.path().c_str(), 0755);
    qjtest::grantEntitlements(fRoot, {"com.veltrix.vantaged.preauthorized", "com.veltrix.vantaged.private_info"});
    client = std::make_unique<qjtest::TestClient>("com.veltrix.vantaged.registration");
    client->send("LocationManager/kQJConnectionMessageRegistration");
    ASSERT_TRUE(onSilo([&] { return manager().getClientNameFromPid(getpid(), name); }));
    // Enabled before the fix is published, so that the fix's message carries the private record.
    client->send("kQJConnectionMessageMatchInfoEnabled",
                 {{"kQJConnectionMessageEnabledKey", PVBoolean::create(true)}});
    subscribe(10, -1);
    const char* service = nullptr;
    const char* startKey = nullptr;
    const char* stopKey = nullptr;
    QJClientManagerServiceKeys(kQJClientServiceTypeReceivingLocationInformation, service, startKey, stopKey);
    // Subscribing alone must not set the mark, otherwise the check after the fix would prove
    // nothing.
    EXPECT_FALSE(recordHas(name.key(), startKey)) << "nothing delivered yet";

    QJLocationProvider_Type::NotificationData fix;
    fix.location.coordinate = {52.5, 13.4};
    fix.location.horizontalAccuracy = 5;
    // Stamped with the present time, so the fix is not a stale one.
    fix.location.timestamp = PVAbsoluteTimeGetCurrent();
    fix.location.type = kQJLocationTypeGPS;
    fix.location.referenceFrame = kQJLocationReferenceFrameWGS84;
    qjtest::publishFromFilteredDouble(*fVendor, QJLocationProvider_Type::kNotificationLocation, fix);
    // The fix reaches the session and the manager asynchronously, so the record is polled instead
    // of read once.
    EXPECT_TRUE(pvtest::waitUntil([&] { return recordHas(name.key(), startKey); })) << startKey;
    QJConnectionMessageRef got;
    // Keeps the last location message received, should there be several.
    for (const auto& m : client->messages)
        if (m->name() == "kQJConnectionMessageLocation")
            got = m;
    // Stops the test here, as the payload is read through this pointer next.
    ASSERT_NE(got, nullptr);
    auto payload = PVCast<PVDictionary>(got->getObject());
    ASSERT_TRUE(payload);
    EXPECT_EQ(qjtest::intOf(payload, "LocationCount"), 1);
    auto privates = payload->valueForKeyAs<PVData>("LocationsPrivate");
    ASSERT_TRUE(privates);
    // The message holds one fix, so these 192 bytes are the size of a single private record; a
    // change to that record's layout fails here.
    EXPECT_EQ(privates->length(), 192u);
}

} // namespace qj_location_subscription_manager_tests
