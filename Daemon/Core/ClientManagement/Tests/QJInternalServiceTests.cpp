// The internal service over its socket: the frame (entitlements, errors, one reply), the authorization
// operations against the real client manager, and the daemon and sensor operations against recorded
// neighbours.
#include "Daemon/Core/ClientManagement/QJClientAuthorizationCache.h"
#include "Daemon/Core/ClientManagement/QJClientManagerAdapter.h"
#include "Daemon/Core/ClientManagement/QJClientManagerProtocol.h"
#include "Daemon/Core/ClientManagement/QJInternalService.h"
#include "Daemon/Core/ClientManagement/QJInternalServiceOperations.h"
#include "Daemon/Core/ClientManagement/QJStatusBarIconManager.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestSupport.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientSessionTestSupport.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProviderProtocol.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Daemon/Shared/Harvester/QJHarvestController.h"
#include "Daemon/Shared/Harvester/Service/QJHarvesterService.h"
#include "Daemon/Shared/LocationController/Tests/QJLocationControllerTestService.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/LocationFramework/QJBeaconRegion.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"
#include "Shared/Logging/Binary/Testing/QJBinaryLogCapture.h"
#include "Shared/Logging/Legacy/QJLog.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace qjtest;

namespace {

// The network location provider, as far as private mode goes.
class FakeNetworkProvider : public QJNotifierServiceAdapter,
                            public virtual QJNetworkLocationProviderProtocol {
public:
    // The provider's own protocol goes first and the protocol of its clients second, the same
    // order as in FakeIconManager below.
    FakeNetworkProvider()
        : QJNotifierServiceAdapter(&QJNetworkLocationProviderProtocol::protocolDescriptor(),
                                   &QJNetworkLocationProviderClientProtocol::protocolDescriptor()) {}
    // A function-local static: the silo is made at the first call and then shared by each instance
    // the vendor creates, so instances of successive tests run on the same silo.
    static QJSiloRef getSilo() {
        static QJSiloRef sSilo = QJDispatchSilo::create("FakeNetworkProviderSilo");
        return sSilo;
    }
    // Blocks the caller until the work has run on the silo, so a caller can use what the work
    // wrote as soon as this returns.
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    // Counts deliveries as well as keeping the last value: the value alone cannot tell one
    // delivery of true from two, and the private-mode test depends on that difference.
    void setPrivateMode(bool privateMode) override {
        ++sCalls;
        sLast = privateMode;
    }
    bool syncgetPrivateMode() override { return sLast; }
    // Static because the vendor creates the instance and the tests hold no pointer to it, atomic
    // because the silo writes while the test thread reads. The count outlives a test, so whoever
    // compares it must first set it to 0.
    static inline std::atomic<int> sCalls{0};
    static inline std::atomic<bool> sLast{false};
};

// The location controller, as far as its latest fix and active technologies go.
class FakeLocationController : public QJLocationControllerTestService {
public:
    static QJSiloRef getSilo() {
        static QJSiloRef sSilo = QJDispatchSilo::create("FakeLocationControllerSilo");
        return sSilo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    // Unsorted on purpose, and with a 0 and a negative value: the technologies reply has to drop
    // both and sort the rest, so {5, 0, 2, -1} must arrive as {2, 5}.
    std::vector<int32_t> syncgetActiveTechs() override { return {5, 0, 2, -1}; }
    std::optional<QJDaemonLocation> syncgetLocation() override { return sFix; }
    std::optional<QJDaemonLocationPrivate> syncgetLocationPrivate() override { return sCompanion; }
    // Derived from sFix, so this answer and syncgetLocation() cannot disagree: an empty sFix means
    // both "no location" and "unavailable".
    bool syncgetLocationUnavailable() override { return !sFix; }
    std::string syncgetName() override { return "FakeLocationController"; }

    // Plain static, without a lock: the tests assign it only while no request of theirs is under
    // way. It keeps its value across tests, so InternalServiceLocation::SetUp assigns it afresh.
    static inline std::optional<QJDaemonLocation> sFix;
    // The private half that goes with sFix. The service looks here for the coordinate to give out
    // in place of an altered accessory location; while empty, or without a special coordinate,
    // there is nothing to restore from.
    static inline std::optional<QJDaemonLocationPrivate> sCompanion;
};

// The status-bar icon manager answering a state of the test's choice (the real one answers only 0 to 2),
// or, when not supported, absent from the vendor.
class FakeIconManager : public QJIntersiloService, public virtual QJStatusBarIconManagerProtocol {
public:
    FakeIconManager()
        : QJIntersiloService(&QJStatusBarIconManagerProtocol::protocolDescriptor(),
                             &QJStatusBarIconManagerClientProtocol::protocolDescriptor()) {}
    static QJSiloRef getSilo() {
        static QJSiloRef sSilo = QJDispatchSilo::create("FakeIconManagerSilo");
        return sSilo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    // Asked of the class and not of an instance, so sSupported has to hold the wanted answer
    // before the vendor is asked for the service.
    static bool isSupported() { return sSupported; }
    // Hands the value on unchecked, so that 3 or -1 really reaches the internal service and its
    // own range check has to catch it.
    int32_t syncgetIconState() override { return sState; }
    // From here on the protocol is only filled in: the tests that register this fake ask for
    // nothing but the icon state.
    bool syncgetStatusBarIconForEntityClass(uint32_t) override { return false; }
    void setStatusBarIconForEntityClassVisible(uint32_t, bool) override {}
    void setE911Active(bool) override {}
    void entityClassDidUpdateActiveServicesDueToDeauthorization(uint32_t, uint32_t, bool) override {}
    static inline std::atomic<int32_t> sState{0};
    // True between tests. A fixture that clears it must set it back, as the value belongs to the
    // process and not to the fixture.
    static inline std::atomic<bool> sSupported{true};
};

// Two zones side by side: "Etc/West" over longitudes 0..1, "Etc/East" over 1..2, latitudes 0..1.
constexpr const char* kZones =
    R"({"rtree": true, "zones": [)"
    R"({"name": "Etc/West", "points": [[0, 0], [0, 1], [1, 1], [1, 0], [0, 0]]},)"
    R"({"name": "Etc/East", "points": [[0, 1], [0, 2], [1, 2], [1, 1], [0, 1]]}]})";

// The daemon's time-zone database is one per process, opened at its first use by whichever test: every
// root carries the same fixture as "timezone.db" in the support directory (built once per process).
void writeTimeZoneFixture(const pvtest::TemporaryRoot& root) {
    // The bytes and not the path are kept: the generated file lies in the root of whichever test
    // came first, while later tests have roots of their own to fill.
    static const std::string bytes = [&] {
        // The points are [latitude, longitude] pairs: in "Etc/East" the first number runs over
        // 0..1 and the second over 1..2, which matches its longitudes 1..2.
        const std::string zones = root.writeFile("fixture/zones.json", kZones);
        const std::string out = root.path("fixture/timezone.db");
        const std::string command =
            std::string(QJ_PYTHON) + " " + QJ_TIMEZONE_FIXTURE_TOOL + " " + zones + " " + out;
        // An expectation, since the fatal form returns without a value and would not compile in a
        // lambda that returns a string. If the tool fails, the bytes read below are empty and the
        // command is in the failure message.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream in(out, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }();
    // Asked for anew on each call because it depends on the current test's root. The path ends in
    // a separator, as the file name is simply appended to it.
    const std::string directory = QJPersistentStore::getSupportDirectory();
    std::filesystem::create_directories(directory);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any service can open it.
    std::ofstream(directory + "timezone.db", std::ios::binary) << bytes;
}

// A complete, unaltered GPS location in reference frame 1. The accessory test starts from this and
// overrides the type and the frame.
QJDaemonLocation fixAt(double latitude, double longitude) {
    QJDaemonLocation fix;
    QJClientLocationCoordinate coordinate;
    coordinate.latitude = latitude;
    coordinate.longitude = longitude;
    fix.coordinate = coordinate;
    fix.horizontalAccuracy = 5;
    fix.type = kQJLocationTypeGPS;
    fix.referenceFrame = 1;
    return fix;
}

// Turns the "location" data of a reply back into a record. The length is checked before the copy,
// so data of another size gives a failed expectation and a default record, not a read past its
// end. The bytes are copied instead of cast because nothing guarantees their alignment.
QJClientLocation recordOf(const PVTypeRef& value) {
    QJClientLocation record;
    auto data = PVCast<PVData>(value);
    EXPECT_TRUE(data && data->length() == sizeof record);
    if (data && data->length() == sizeof record)
        std::memcpy(static_cast<void*>(&record), data->bytes(), sizeof record);
    return record;
}

// What came back for one request. `arrived` and `body` are separate because a message may arrive
// whose object is no dictionary: then `arrived` is true and `body` null.
struct Reply {
    bool arrived = false;
    PVDictionaryRef body;
    // The error code, -1 without an error.
    int code() const {
        // A null body takes the same way as a body without "Error" and yields -1, which is why
        // request() checks on its own that a reply arrived.
        auto error = body ? PVCast<PVDictionary>(body->valueForKey("Error")) : nullptr;
        if (!error)
            return -1;
        int32_t code = -1;
        if (auto number = PVCast<PVNumber>(error->valueForKey("Code")))
            number->getSInt32(code);
        // Checked here so that each test that reads the code of an error also checks its domain,
        // without saying so.
        EXPECT_EQ(PVCast<PVString>(error->valueForKey("Domain"))->str(),
                  "com.veltrix.vantaged.internalservice.errorDomain");
        return code;
    }
    // Null both without a body and without the key, so the readers below need only one check.
    PVTypeRef value(const char* key) const { return body ? body->valueForKey(key) : nullptr; }
    // A missing or non-numeric value reads as INT64_MIN, which equals none of the results expected
    // here. The obvious fallbacks, 0 and -1, are genuine defaults of the service and would hide a
    // missing key.
    int64_t integer(const char* key) const {
        int64_t out = INT64_MIN;
        if (auto number = PVCast<PVNumber>(value(key)))
            number->getSInt64(out);
        return out;
    }
    // NAN equals nothing, not even itself, so an EXPECT_EQ on a missing key fails whatever value
    // was expected.
    double real(const char* key) const {
        double out = NAN;
        if (auto number = PVCast<PVNumber>(value(key)))
            number->getDouble(out);
        return out;
    }
    // Records a failure when the value is missing or is no boolean, so the false returned then
    // cannot pass for a real "false".
    bool flag(const char* key) const {
        auto boolean = PVCast<PVBoolean>(value(key));
        EXPECT_TRUE(boolean) << key;
        return boolean && boolean->value();
    }
};

// A privileged process's end of "com.veltrix.vantaged.synchronous".
struct ServiceClient {
    // The connection is made, used and deleted only on this queue, and it is also the queue handed
    // to the connection at its creation.
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("test.internal.client");
    QJConnection* connection = nullptr;
    // Counts each call of a reply handler, one with a null message included. Tests compare it with
    // the number of requests sent to show that each got exactly one reply.
    int replies = 0;

    ServiceClient() {
        // Creation, default handler and start happen in one block and in this order, so the
        // handler is in place before the connection can deliver anything. It ignores messages that
        // answer no request.
        queue->sync([&] {
            connection = new QJConnection("com.veltrix.vantaged.synchronous", queue);
            connection->setDefaultMessageHandler([](const QJConnectionMessageRef&) {});
            connection->start();
        });
    }
    ~ServiceClient() {
        // The drain after the deletion lets work already queued finish while the members still
        // exist: the reply handlers hold `this` and write to `replies`.
        queue->sync([&] { connection->deferredDelete(); });
        pvtest::drain();
    }
    // Makes the asynchronous exchange look like a call: the message is sent on the connection's
    // queue, the drain lets the service and the reply handler run, and a copy of the result is
    // returned. The handler shares ownership of the Reply, so it would still have somewhere to
    // write if it ran after this returned.
    Reply request(const std::string& operation, PVDictionary::Map arguments = {}) {
        auto reply = std::make_shared<Reply>();
        queue->sync([&] {
            connection->sendMessage(
                std::make_shared<QJConnectionMessage>(operation, PVDictionary::create(std::move(arguments))),
                [this, reply](const QJConnectionMessageRef& message) {
                    ++replies;
                    // A null message means that the connection gave no answer, which the
                    // expectation below reports together with the operation's name.
                    reply->arrived = message != nullptr;
                    reply->body = message ? PVCast<PVDictionary>(message->getObject()) : nullptr;
                });
        });
        // This is the whole wait. It must come after the sync block, for until then nothing has
        // been sent that could be drained.
        pvtest::drain();
        EXPECT_TRUE(reply->arrived) << operation;
        return *reply;
    }
};

// The argument that names a client by its identifier. It returns a map by value, so callers add
// their own keys, such as "status", before sending it.
PVDictionary::Map bundle(const char* identifier) {
    return {{"bundleID", PVString::create(identifier)}};
}

// Runs the real internal service with the real client manager under a temporary root and a virtual
// clock. What the service would ask of the rest of the daemon goes to closures that record into
// the members below. A test grants entitlements, sends requests through client() and then looks at
// the reply, the recorded calls or the stored settings.
class InternalService : public ::testing::Test {
protected:
    // Everything the service may look up has to be there before it starts: the registered classes,
    // the time-zone file and the neighbours. That is why ensureServiceIsRunning() comes last.
    void SetUp() override {
        // The tests start with the switch on: the "state" of 1 and the later attempts to turn it
        // off both depend on that.
        setLocationServices(true);
        QJClientManagerAdapter::registerServiceClass();
        QJDaemonStatusAdapter::registerServiceClass();
        QJClientAuthorizationCache::registerServiceClass();
        QJInternalService::registerServiceClass();
        QJRegisterServiceClass<FakeNetworkProvider>("QJNetworkLocationProvider");
        // Virtual, so that a derived fixture can put another icon manager in place at this very
        // point, before the service starts.
        registerIconManager();
        writeTimeZoneFixture(fRoot);
        QJInternalServiceNeighbours neighbours;
        // Answers true for the first call only: `shutdowns` is 1 then and 2 at the next. The count
        // goes on rising, so it tells how often the service asked, not how often a shutdown took
        // place.
        neighbours.shutdownDaemon = [this] {
            ++shutdowns;
            // Must be read inside the closure, where the operation's activity is still the current
            // one.
            shutdownActivity = PVTraceActivity::current();
            return shutdowns == 1;
        };
        // Keeps each call as an entry of its own, so a call with an empty list can be told from no
        // call at all.
        neighbours.publishRouteHints = [this](std::vector<QJMapRouteHint> hints) {
            published.push_back(hints);
        };
        neighbours.resetControlPlaneStatus = [this] { ++controlPlaneResets; };
        // An arbitrary count that differs from the -1 sent as the default, so a reply of 7 can
        // only have come from here.
        neighbours.gyroNumTemperatures = [] { return 7; };
        QJInternalService::setNeighbours(std::move(neighbours));
        fManager = fVendor->proxyForService<QJClientManagerProtocol>("QJClientManager");
        ASSERT_TRUE(fVendor->ensureServiceIsRunning("QJInternalService"));
        pvtest::drain();
    }
    // From the outside inwards: first the client's connection, then the proxy, then the services.
    // The neighbours are cleared only after the services have gone and the queues are drained, and
    // they must be cleared, because their closures hold a pointer to this fixture.
    void TearDown() override {
        fClient.reset();
        fManager.reset();
        fVendor->retireAllServices();
        pvtest::drain();
        QJInternalService::setNeighbours({});
    }
    virtual void registerIconManager() { QJStatusBarIconManagerAdapter::registerServiceClass(); }
    // Connects at the first use. The entitlements are asked once per connection, so grant() has to
    // come before a test's first client() call; after a later grant() a new ServiceClient is
    // needed to see the change.
    ServiceClient& client() {
        if (!fClient)
            fClient = std::make_unique<ServiceClient>();
        return *fClient;
    }
    void grant(const std::vector<std::string>& names) { grantEntitlements(fRoot, names); }

    // Declared first, so it is constructed before the clock and the vendor and destroyed after
    // them: the services keep their files below it.
    pvtest::TemporaryRoot fRoot;
    pvtest::VirtualClockScope fClock;
    // Replaced by one of the tests, which needs a second set of services over the same files.
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJClientManagerProtocol> fManager;
    std::unique_ptr<ServiceClient> fClient;
    int shutdowns = 0;
    std::string shutdownActivity;
    int controlPlaneResets = 0;
    std::vector<std::vector<QJMapRouteHint>> published;
};

} // namespace

// Sends each gated operation without any entitlement. Code 2 is the refusal, the defaults must
// still be in the reply, and the neighbours and the client manager are then checked for traces of
// the refused requests.
TEST_F(InternalService, ACallerWithoutTheEntitlementGetsCode2AndTheDefaultsAndNothingHappens) {
    struct Case {
        const char* operation;
        PVDictionary::Map arguments;
        const char* defaultKey; // a default result the reply must carry, or null
        double defaultValue;
    };
    const std::vector<Case> cases = {
        {"setAuthorizationStatusByType:forBundleID:orBundlePath:replyBlock:", bundle("com.example.a"),
         nullptr, 0},
        {"resetAllClientsWithReplyBlock:", {}, nullptr, 0},
        {"getPrivateMode:", {}, nullptr, 0},
        {"getStatusBarIconState:", {}, "iconState", 0},
        {"gyroCalibrationDatabaseGetNumTemperaturesWithReplyBlock:", {}, "count", -1},
        {"gyroCalibrationDatabaseSupportsMiniCalibrationWithReplyBlock:", {}, "supported", 0},
        {"getDavezadaZefaultForKey:replyBlock:",
         {{"key", PVString::create("AutoShutdownDelay")}},
         nullptr,
         0},
        {"performMigrationWithReplyBlock:", {}, nullptr, 0},
        // Open to every local process before; gated now.
        {"shutdownDaemonWithReplyBlock:", {}, nullptr, 0},
        {"copyLastLogWithReplyBlock:", {}, nullptr, 0},
        {"dumpLogsWithDescription:replyBlock:", {}, nullptr, 0},
        {"displayStatisticsWithReplyBlock:", {}, nullptr, 0},
        {"getMotionSensorLogsWithReply:", {}, nullptr, 0},
        {"getAccessoryMotionSensorLogsWithReply:", {}, nullptr, 0},
        {"insertGyroCalibrationDatabaseBiasEstimateIfValid:temperature:variance:timestamp:replyBlock:",
         {},
         nullptr,
         0},
        {"setCompassCalibrationDatabaseMagneticField:bias:level:magnitude:inclination:replyBlock:",
         {},
         nullptr,
         0},
        {"getControlPlaneStatusReportClear:replyBlock:",
         {{"clear", PVNumber::createSInt32(1)}},
         "accuracy",
         -1},
    };
    for (const Case& c : cases) {
        // All cases use one connection, which shows that a refusal leaves it usable and lets the
        // replies be counted at the end.
        Reply reply = client().request(c.operation, c.arguments);
        EXPECT_EQ(reply.code(), 2) << c.operation;
        // The defaults are read as doubles so that one column of the table serves them all, a
        // count of -1 as well as an accuracy of -1.
        if (c.defaultKey) {
            EXPECT_EQ(reply.real(c.defaultKey), c.defaultValue) << c.operation;
        }
    }
    // This default is a boolean, which the numeric column of the table cannot express, so it takes
    // a request of its own.
    EXPECT_FALSE(PVCast<PVBoolean>(client().request("getPrivateMode:").value("enabled"))->value());
    EXPECT_EQ(shutdowns, 0);
    EXPECT_EQ(controlPlaneResets, 0);
    // Asked of the client manager directly, not over the socket: the refused authorization request
    // must have left no client of that name behind.
    EXPECT_EQ(fManager->syncgetClientStaticRegistrationResult(
                  QJClientManager_Type::Name::fromBundleIdentifier("com.example.a")),
              kQJClientRegistrationResultFailedUnavailable);
    // The open operations still answer.
    EXPECT_EQ(client().request("pingDaemonWithReplyBlock:").code(), -1);
    Reply state = client().request("getLocationServicesEnabledWithReplyBlock:");
    EXPECT_EQ(state.code(), -1);
    EXPECT_EQ(state.integer("state"), 1);
    // The three beyond the table are the second "getPrivateMode:", the ping and the location
    // services request.
    EXPECT_EQ(client().replies, int(cases.size()) + 3);
}

// The caller holds the entitlement here, so the error is the operation's own, code 0, and not the
// refusal, code 2.
TEST_F(InternalService, TheGyroTemperatureCountFailsWithCode0WhenTheDatabaseCannotBeReached) {
    grant({QJInternalServiceEntitlement::kRebuildGyro});
    const char* operation = "gyroCalibrationDatabaseGetNumTemperaturesWithReplyBlock:";
    Reply reached = client().request(operation);
    EXPECT_EQ(reached.code(), -1);
    EXPECT_EQ(reached.integer("count"), 7);
    // Starts from a copy, so that only the gyro closure changes and the fixture's recording
    // closures stay in use.
    QJInternalServiceNeighbours saved = QJInternalService::neighbours();
    QJInternalServiceNeighbours unreachable = saved;
    // A count of -1 is how the neighbour says that it could not reach the database. The service
    // turns it into an error and leaves -1 in "count".
    unreachable.gyroNumTemperatures = [] { return int32_t(-1); };
    QJInternalService::setNeighbours(unreachable);
    Reply missing = client().request(operation);
    // Put back before the expectations, so the rest of the test runs with the usual neighbours.
    QJInternalService::setNeighbours(saved);
    EXPECT_EQ(missing.code(), 0);
    EXPECT_EQ(missing.integer("count"), -1);
}

// Feeds the policy values that look like "yes" but are no boolean, and a real boolean false. Each
// must be refused with code 2.
TEST_F(InternalService, OnlyABooleanTrueGrants) {
    const char* operation = "getPrivateMode:";
    for (const char* value :
         {"<string>YES</string>", "<integer>1</integer>", "<false/>", "<string>true</string>"}) {
        writeEntitlementPolicy(fRoot, {{"com.veltrix.Ubiqor.PrivateMode", value}});
        ServiceClient fresh; // entitlements are asked once per connection
        EXPECT_EQ(fresh.request(operation).code(), 2) << value;
    }
    writeEntitlementPolicy(fRoot, {{"com.veltrix.Ubiqor.PrivateMode", "<true/>"}});
    // The counterpart to the loop: same key and operation, with only the value changed. Without it
    // the refusals above could come from a misspelt key.
    ServiceClient granted;
    EXPECT_EQ(granted.request(operation).code(), -1);
}

// A status goes in through one operation and is read back through another, so the test sees what
// was stored and not only that the request succeeded.
TEST_F(InternalService, SetAuthorizationByTypeRefusesRestrictedAndOutOfRangeAndStoresTheRest) {
    grant({"com.veltrix.vantaged.authorizeapplications", "com.veltrix.vantaged.effective_bundle"});
    // Takes the target by value and adds the status to it, so the caller's map is not changed.
    // Returns -1 for success, as Reply::code() does.
    auto set = [&](int32_t status, PVDictionary::Map target) {
        target["status"] = PVNumber::createSInt32(status);
        return client()
            .request("setAuthorizationStatusByType:forBundleID:orBundlePath:replyBlock:", target)
            .code();
    };
    // Reading must succeed each time, even for an application about which nothing was ever stored;
    // the answer is then "not determined".
    auto read = [&](const char* identifier) {
        Reply reply = client().request("getAuthorizationStatusForBundleID:orBundlePath:replyBlock:",
                                       bundle(identifier));
        EXPECT_EQ(reply.code(), -1);
        return reply.integer("status");
    };
    // 1 is the restricted status, which a caller may not assign; 5 and -1 lie outside the range.
    // The read that follows shows that none of them was stored.
    for (int32_t refused : {1, 5, -1})
        EXPECT_EQ(set(refused, bundle("com.example.app")), 0) << refused;
    EXPECT_EQ(read("com.example.app"), kQJClientAuthorizationStatusNotDetermined);
    // Neither a bundle identifier nor a path: refused before the status is looked at.
    EXPECT_EQ(set(4, {{"bundleID", PVString::create("")}}), 0);

    // The numbers on the wire: 4 is "when in use", 3 is "always", and 0 goes back to "not
    // determined". Each step overwrites the one before, so the reads also show that an existing
    // decision can be changed.
    EXPECT_EQ(set(4, bundle("com.example.app")), -1);
    EXPECT_EQ(read("com.example.app"), kQJClientAuthorizationStatusAuthorizedWhenInUse);
    EXPECT_EQ(set(3, bundle("com.example.app")), -1);
    EXPECT_EQ(read("com.example.app"), kQJClientAuthorizationStatusAuthorizedAlways);
    EXPECT_EQ(set(0, bundle("com.example.app")), -1);
    EXPECT_EQ(read("com.example.app"), kQJClientAuthorizationStatusNotDetermined);

    // The boolean form stores denied for NO, never "not determined".
    PVDictionary::Map no = bundle("com.example.other");
    // No status travels in this form, only a yes or no, so the service has to choose the stored
    // status itself.
    no["authorized"] = PVBoolean::create(false);
    EXPECT_EQ(client().request("setAuthorizationStatus:forBundleID:orBundlePath:replyBlock:", no).code(), -1);
    EXPECT_EQ(read("com.example.other"), kQJClientAuthorizationStatusDenied);
}

// While the restrictions freeze the location settings no decision is written, and the caller hears so.
TEST_F(InternalService, ADecisionRefusedByTheRestrictionsIsAnErrorAndWritesNothing) {
    grant({"com.veltrix.vantaged.authorizeapplications", "com.veltrix.vantaged.effective_bundle"});
    // Writes the restrictions file with or without "location" in its list. The restrictions as
    // such stay enabled in both versions, so the list entry alone makes the difference.
    auto parentalControls = [&](bool location) {
        fRoot.writeFile(
            "var/mobile/Library/Preferences/com.veltrix.homeshell.plist",
            std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                        "<key>HXParentalControlsEnabled</key><true/>"
                        "<key>HXParentalControlsCapabilities</key><array>") +
                (location ? "<string>location</string>" : "") + "</array></dict></plist>\n");
        // Announces the changed file; the drain then lets the listeners handle the news before the
        // next request is sent.
        PVNotify::post("com.veltrix.vantaged/Restrictions");
        pvtest::drain();
    };
    parentalControls(true);
    PVDictionary::Map always = bundle("com.example.frozen");
    always["status"] = PVNumber::createSInt32(kQJClientAuthorizationStatusAuthorizedAlways);
    // The status is a valid one that the same request stores further down, so this code 0 comes
    // from the restrictions and not from the range check.
    EXPECT_EQ(
        client().request("setAuthorizationStatusByType:forBundleID:orBundlePath:replyBlock:", always).code(),
        0);
    PVDictionary::Map yes = bundle("com.example.frozen");
    yes["authorized"] = PVBoolean::create(true);
    // The boolean form must meet the same refusal, or it would be a way round the restrictions.
    EXPECT_EQ(client().request("setAuthorizationStatus:forBundleID:orBundlePath:replyBlock:", yes).code(), 0);

    // Lifted before reading, so that the answer shows the stored decision and not the effect of
    // the freeze.
    parentalControls(false);
    Reply status = client().request("getAuthorizationStatusForBundleID:orBundlePath:replyBlock:",
                                    bundle("com.example.frozen"));
    EXPECT_EQ(status.code(), -1);
    EXPECT_EQ(status.integer("status"), kQJClientAuthorizationStatusNotDetermined) << "nothing was written";
    // The very request that was refused now succeeds, which shows that only the restrictions stood
    // in its way.
    EXPECT_EQ(
        client().request("setAuthorizationStatusByType:forBundleID:orBundlePath:replyBlock:", always).code(),
        -1);
}

// The caller may use the operations but not speak for another bundle. Hence code 0, an error of
// the operation, where a missing entitlement for the operation itself would give code 2.
TEST_F(InternalService, NamingABundleNeedsTheEffectiveBundleEntitlement) {
    grant({"com.veltrix.vantaged.authorizeapplications"});
    Reply status = client().request("getAuthorizationStatusForBundleID:orBundlePath:replyBlock:",
                                    bundle("com.example.a"));
    EXPECT_EQ(status.code(), 0);
    EXPECT_EQ(status.integer("status"), 0);
    PVDictionary::Map forService = bundle("com.example.a");
    forService["serviceMask"] = PVNumber::createSInt64(16);
    Reply service =
        client().request("getAuthorizationStatusForService:forBundleID:orBundlePath:replyBlock:", forService);
    EXPECT_EQ(service.code(), 0);
    // The status sent along with the error depends on the operation: 0 from the plain query above,
    // but "when in use" from the query for a service. A caller must therefore look at the error
    // before it uses the status.
    EXPECT_EQ(service.integer("status"), kQJClientAuthorizationStatusAuthorizedWhenInUse);
    // Without a bundle the caller asks about itself and needs nothing more.
    EXPECT_EQ(client()
                  .request("getAuthorizationStatusForBundleID:orBundlePath:replyBlock:",
                           {{"bundlePath", PVString::create("")}})
                  .code(),
              -1);
}

// Two refusals with different reasons, told apart by the log because the reply is code 0 in both:
// an application without effective authorization, and one that the user has denied.
TEST_F(InternalService, GetLocationRefusesAWhenInUseAppWithoutASessionAndADeniedAppDespitePreauthorization) {
    grant({"com.veltrix.vantaged.authorizeapplications", "com.veltrix.vantaged.effective_bundle"});
    pvtest::LogCapture log;
    const char* operation =
        "getLocationForBundleID:orBundlePath:dynamicAccuracyReductionEnabled:allowsAlteredAccessoryLocations:"
        "replyBlock:";
    PVDictionary::Map whenInUse = bundle("com.example.wiu");
    whenInUse["status"] = PVNumber::createSInt32(kQJClientAuthorizationStatusAuthorizedWhenInUse);
    ASSERT_EQ(client()
                  .request("setAuthorizationStatusByType:forBundleID:orBundlePath:replyBlock:", whenInUse)
                  .code(),
              -1);
    // The application is authorized, but only while in use, and nothing here establishes a session
    // for it, so it has no effective authorization.
    Reply refused = client().request(operation, bundle("com.example.wiu"));
    EXPECT_EQ(refused.code(), 0);
    auto record = PVCast<PVData>(refused.value("location"));
    ASSERT_TRUE(record);
    // Even a refusal carries a record of full size, all zeros, so a receiver can decode the data
    // in the same way in both cases.
    EXPECT_EQ(record->length(), sizeof(QJClientLocation));
    EXPECT_TRUE(
        std::all_of(record->bytes(), record->bytes() + record->length(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(log.contains("GetLocation rejected for 'com.example.wiu"));
    EXPECT_TRUE(log.contains("no way to establish effective authorization"));

    // The connection made above has already had its entitlements asked, so the additional one
    // shows only on the new client below.
    grant({"com.veltrix.vantaged.authorizeapplications", "com.veltrix.vantaged.effective_bundle",
           "com.veltrix.vantaged.preauthorized"});
    ServiceClient preauthorized;
    PVDictionary::Map denied = bundle("com.example.denied");
    denied["authorized"] = PVBoolean::create(false);
    ASSERT_EQ(
        preauthorized.request("setAuthorizationStatus:forBundleID:orBundlePath:replyBlock:", denied).code(),
        -1);
    // Drops the lines of the first refusal, so that the two expectations below can only match
    // lines of the second request.
    log.clear();
    // Being preauthorized stands in for a decision that is missing, as the location fixture shows
    // for an undecided application. It does not override a decision the user has made.
    EXPECT_EQ(preauthorized.request(operation, bundle("com.example.denied")).code(), 0);
    EXPECT_TRUE(log.contains("denied by the user"));
    EXPECT_TRUE(log.contains("insufficient effective authorization"));
}

// Follows one flag to its three places: the provider, the operation that reads it back, and the
// daemon's cache.
TEST_F(InternalService, PrivateModeIsWrittenAndSentOnlyWhenItChanges) {
    // The provider has to run before the change is made, since the test counts what is delivered
    // to it.
    ASSERT_TRUE(fVendor->ensureServiceIsRunning("QJNetworkLocationProvider"));
    // Reset only after the start, so that anything sent to the provider while it came up is not
    // counted.
    FakeNetworkProvider::sCalls = 0;
    grant({"com.veltrix.Ubiqor.PrivateMode"});
    // Both requests succeed, yet the count below must be 1: the second finds private mode already
    // on and has nothing to send.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(
            client().request("setPrivateMode:replyBlock:", {{"enabled", PVBoolean::create(true)}}).code(),
            -1);
    pvtest::drain();
    EXPECT_EQ(FakeNetworkProvider::sCalls, 1);
    EXPECT_TRUE(FakeNetworkProvider::sLast);
    EXPECT_TRUE(client().request("getPrivateMode:").flag("enabled"));
    // The result of get() says whether the key is there, `stored` which value it holds; both are
    // needed to know that true was written.
    bool stored = false;
    EXPECT_TRUE(QJDaemonCache::instance()->get("PrivateMode", stored));
    EXPECT_TRUE(stored);
    EXPECT_EQ(client().request("setPrivateMode:replyBlock:", {{"enabled", PVBoolean::create(false)}}).code(),
              -1);
    pvtest::drain();
    EXPECT_EQ(FakeNetworkProvider::sCalls, 2);
}

// A harvester that was running when private mode changed follows the change: it read the flag only when
// it started.
TEST_F(InternalService, PrivateModeReachesARunningHarvester) {
    // A process-wide override that must be in place before the harvester is created. It is
    // withdrawn in the last line of this test, so that later tests do not inherit it.
    QJHarvesterService::setMultiUserForTesting(false);
    QJHarvesterService::registerServiceClass();
    // The concrete class is needed, because its controller is what tells the flag the harvester is
    // working with.
    auto harvester =
        std::dynamic_pointer_cast<QJHarvesterService>(fVendor->getServiceWithName("QJHarvesterService"));
    ASSERT_TRUE(harvester);
    pvtest::drain();
    // The controller is read on the harvester's own silo. A failed assertion in there leaves only
    // the inner block, and the lambda then returns false.
    const auto privateMode = [&] {
        bool on = false;
        harvester->silo()->sync([&] {
            ASSERT_NE(harvester->controller(), nullptr);
            on = harvester->controller()->isPrivateMode();
        });
        return on;
    };
    // The starting value: without it the change to true below would prove nothing.
    EXPECT_FALSE(privateMode());
    grant({"com.veltrix.Ubiqor.PrivateMode"});
    EXPECT_EQ(client().request("setPrivateMode:replyBlock:", {{"enabled", PVBoolean::create(true)}}).code(),
              -1);
    pvtest::drain();
    EXPECT_TRUE(privateMode());
    EXPECT_EQ(client().request("setPrivateMode:replyBlock:", {{"enabled", PVBoolean::create(false)}}).code(),
              -1);
    pvtest::drain();
    EXPECT_FALSE(privateMode());
    // Gives up the test's reference, so that TearDown can retire the service without this test
    // still holding it.
    harvester.reset();
    QJHarvesterService::setMultiUserForTesting(std::nullopt);
}

// Fixes the byte layout of the record, since whoever receives it goes by offsets alone. Each field
// gets a value that can be recognised in the bytes.
TEST_F(InternalService, TheConfigurationRecordPutsTheRequestAtItsOffsets) {
    QJInternalServiceConfiguration request;
    request.enableActivity = request.enableStepCounting = request.activityForceCodeTransition = true;
    request.stepCountingForceCodeTransition = request.enableThreshold = request.enableOnBodyDetection = true;
    request.ispMode = 3;
    request.logLevel = -1;
    request.proactiveRevisitTime = 300;
    request.value = 2.5f;
    const QJMotionCoprocessorConfigurationRecord record = QJInternalServiceMakeConfigurationRecord(request);
    ASSERT_EQ(record.size(), 47u);
    // The record traced: byte 0 is 6, bytes 1 to 6 are the six flags, 7 and 8 are zero. Byte 9 is
    // the ispMode of 3 and byte 10 the logLevel of -1, stored as 0xFF. 300 is 0x012C and stands
    // low byte first in bytes 11 and 12. Bytes 13 to 16 are zero, and the float follows at 17.
    const std::vector<uint8_t> head = {0x06, 1, 1, 1, 1, 1, 1, 0, 0, 0x03, 0xFF, 0x2C, 0x01, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + 17), head);
    float value = 0;
    // Offset 17 is not aligned for a float, so the bytes are copied out instead of read through a
    // cast pointer.
    std::memcpy(&value, record.data() + 17, 4);
    EXPECT_EQ(value, 2.5f);
    // The 26 bytes after the float, 21 to 46, stay zero although the request set the fields before
    // them.
    EXPECT_TRUE(std::all_of(record.begin() + 21, record.end(), [](uint8_t b) { return b == 0; }));
    // The first byte does not depend on the request: an empty one gives 6 as well.
    EXPECT_EQ(QJInternalServiceMakeConfigurationRecord({})[0], 6);

    // There is no coprocessor: configure and the time sync answer code 0.
    grant({"com.veltrix.vantaged.configure"});
    EXPECT_EQ(client().request("configure:replyBlock:", {{"ispMode", PVNumber::createSInt32(3)}}).code(), 0);
    Reply sync = client().request("getJuniperTimeSyncWithReplyBlock:");
    EXPECT_EQ(sync.code(), 0);
    EXPECT_EQ(sync.integer("first"), 0);
}

// Checks the text logged for a region, not the advertising: a part that is left out must appear as
// "none" and not as a number.
TEST_F(InternalService, BeaconAdvertisingLogsTheWholeRegion) {
    grant({"com.veltrix.vantaged.advertise-beacon"});
    // Replaces the fixture's neighbours as a whole, so the recording closures from SetUp are not
    // in use during this test.
    QJInternalServiceNeighbours neighbours;
    neighbours.advertiseAsBeacon = [](const std::optional<QJInternalServiceBeaconRegion>&, int32_t) {
        return true;
    };
    QJInternalService::setNeighbours(std::move(neighbours));
    // Turns on the logging of private values and restores the previous setting in its destructor,
    // so it is put back even when the assertion below leaves the test early. Without it the UUID
    // could not be expected in clear text.
    struct ShowPrivate {
        const bool previous = PVLogShowPrivate();
        ShowPrivate() { PVLogSetShowPrivate(true); }
        ~ShowPrivate() { PVLogSetShowPrivate(previous); }
    } showPrivate;
    pvtest::LogCapture log;
    ASSERT_EQ(client()
                  .request("startStopAdvertisingBeacon:atPower:replyBlock:",
                           {{"identifier", PVString::create("desk")},
                            {"proximityUUID", PVString::create("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0")},
                            {"major", PVNumber::createSInt32(7)},
                            {"power", PVNumber::createSInt32(-60)}})
                  .code(),
              -1);
    EXPECT_TRUE(log.contains("#Spi, startStopAdvertisingBeacon, "));
    EXPECT_TRUE(log.contains("uuid:E2C56DB5-DFFB-48D2-B060-D0F5A71096E0, major:7, minor:none"));
}

// Records what the neighbour is given for each request, then builds the location framework's
// region from the same data to show which combinations make a valid one.
TEST_F(InternalService, BeaconAdvertisingHandsTheProviderTheNamedParts) {
    grant({"com.veltrix.vantaged.advertise-beacon"});
    // The closure below holds this list and `accept` by reference, so requests may be sent only
    // while the test body runs. TearDown clears the neighbours afterwards.
    std::vector<std::pair<std::optional<QJInternalServiceBeaconRegion>, int32_t>> asked;
    bool accept = true;
    QJInternalServiceNeighbours neighbours;
    neighbours.advertiseAsBeacon = [&](const std::optional<QJInternalServiceBeaconRegion>& region, int32_t power) {
        asked.emplace_back(region, power);
        return accept;
    };
    QJInternalService::setNeighbours(std::move(neighbours));
    const char* uuid = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";
    auto request = [&](PVDictionary::Map arguments) {
        return client().request("startStopAdvertisingBeacon:atPower:replyBlock:", std::move(arguments)).code();
    };
    EXPECT_EQ(request({{"identifier", PVString::create("desk")}, {"proximityUUID", PVString::create(uuid)},
                       {"major", PVNumber::createSInt32(1)}, {"minor", PVNumber::createSInt32(2)},
                       {"power", PVNumber::createSInt32(-60)}}),
              -1);
    EXPECT_EQ(request({{"identifier", PVString::create("floor")}, {"proximityUUID", PVString::create(uuid)},
                       {"minor", PVNumber::createSInt32(2)}}),
              -1);
    EXPECT_EQ(request({}), -1); // no identifier: stop
    // The arguments are acceptable, but the neighbour now answers false, and its refusal reaches
    // the caller as code 0.
    accept = false;
    EXPECT_EQ(request({{"identifier", PVString::create("x")}}), 0);
    // All four requests reached the neighbour, the stop and the one without a UUID included: the
    // service does not filter those itself.
    ASSERT_EQ(asked.size(), 4u);
    // The flags say which parts are present: 7 with UUID, major and minor, 1 with the UUID alone,
    // and 0 with only an identifier.
    EXPECT_EQ(asked[0].first->definitionFlags, 7u);
    EXPECT_EQ(asked[0].second, -60);
    EXPECT_EQ(asked[1].first->definitionFlags, 1u); // a minor without a major is dropped
    EXPECT_FALSE(asked[2].first);
    EXPECT_EQ(asked[3].first->definitionFlags, 0u);

    // The location framework's region of each.
    auto whole = QJInternalServiceMakeBeaconRegion(*asked[0].first);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->proximityUUIDText(), uuid);
    EXPECT_EQ(whole->major(), 1);
    EXPECT_EQ(whole->minor(), 2);
    EXPECT_EQ(whole->identifier(), "desk");
    auto bare = QJInternalServiceMakeBeaconRegion(*asked[1].first);
    ASSERT_TRUE(bare);
    // The "floor" request named a minor but no major, so its region matches on the UUID alone.
    EXPECT_EQ(bare->major(), std::nullopt);
    EXPECT_FALSE(QJInternalServiceMakeBeaconRegion(*asked[3].first)); // no UUID
    // A copy of the complete region in which only the UUID text is shortened. The flags still
    // claim a UUID, so it is the text that makes the conversion give nothing.
    QJInternalServiceBeaconRegion bad = *asked[0].first;
    bad.proximityUUID = "E2C56DB5";
    EXPECT_FALSE(QJInternalServiceMakeBeaconRegion(bad));
}

// A request's fixed-width fields (a beacon's major and minor, the power, the coprocessor's 8- and 16-bit
// values, a compass level, the clear flag) are refused when they do not fit, never cut to their width: a
// major of 70000 would otherwise advertise the beacon of major 4464.
TEST_F(InternalService, AFixedWidthArgumentThatDoesNotFitIsRefusedNotCut) {
    grant({"com.veltrix.vantaged.advertise-beacon", "com.veltrix.vantaged.configure",
           "com.veltrix.vantaged.compass_calibration", "com.veltrix.vantaged.control_plane"});
    // Counters on the neighbours' side: a refused request must not only answer code 0 but also
    // leave them alone.
    int advertised = 0, configured = 0, biasesSet = 0;
    QJInternalServiceNeighbours neighbours;
    neighbours.advertiseAsBeacon = [&](const std::optional<QJInternalServiceBeaconRegion>&, int32_t) {
        ++advertised;
        return true;
    };
    neighbours.sendCoprocessorConfiguration = [&](const QJMotionCoprocessorConfigurationRecord&) {
        ++configured;
        return true;
    };
    neighbours.compassSetBias = [&](const std::array<float, 3>&, const std::array<float, 3>&, int32_t, float,
                                    float) { ++biasesSet; };
    QJInternalService::setNeighbours(std::move(neighbours));
    const char* uuid = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";
    // Sends a complete, acceptable beacon in which just one field is replaced, so a refusal can
    // only be due to that field. The value travels as a 64-bit number, so it is not cut before the
    // service sees it.
    auto beacon = [&](const char* key, int64_t value) {
        PVDictionary::Map arguments = {{"identifier", PVString::create("desk")},
                                       {"proximityUUID", PVString::create(uuid)},
                                       {"major", PVNumber::createSInt32(1)},
                                       {"minor", PVNumber::createSInt32(2)},
                                       {"power", PVNumber::createSInt32(-60)}};
        arguments[key] = PVNumber::createSInt64(value);
        return client()
            .request("startStopAdvertisingBeacon:atPower:replyBlock:", std::move(arguments))
            .code();
    };
    // Sends one field alone; the others are left out, which the service accepts.
    auto configure = [&](const char* key, int64_t value) {
        return client().request("configure:replyBlock:", {{key, PVNumber::createSInt64(value)}}).code();
    };
    // The values sit on both sides of each limit: 255 passes as ispMode and 300 does not, -128
    // passes as logLevel and 128 does not, 65535 passes as proactiveRevisitTime and 65536 does
    // not. The 2^32 cases would look harmless once cut to 32 bits: 2^32 - 60 would turn into -60,
    // an ordinary power.
    struct Case {
        const char* what;
        std::function<int()> request;
        int code;
    } cases[] = {
        {"major 65535", [&] { return beacon("major", 65535); }, -1},
        {"major 70000", [&] { return beacon("major", 70000); }, 0},
        {"major -1", [&] { return beacon("major", -1); }, 0},
        {"minor 65536", [&] { return beacon("minor", 65536); }, 0},
        {"power 2^32 - 60", [&] { return beacon("power", (int64_t(1) << 32) - 60); }, 0},
        {"ispMode 255", [&] { return configure("ispMode", 255); }, -1},
        {"ispMode 300", [&] { return configure("ispMode", 300); }, 0},
        {"logLevel -128", [&] { return configure("logLevel", -128); }, -1},
        {"logLevel 128", [&] { return configure("logLevel", 128); }, 0},
        {"proactiveRevisitTime 65535", [&] { return configure("proactiveRevisitTime", 65535); }, -1},
        {"proactiveRevisitTime 65536", [&] { return configure("proactiveRevisitTime", 65536); }, 0},
        {"compass level 2^32 + 3",
         [&] {
             // Cut to 32 bits this level would be 3, and a bias would be stored under a level that
             // the caller never named.
             return client()
                 .request("setCompassCalibrationDatabaseMagneticField:bias:level:magnitude:inclination:"
                          "replyBlock:",
                          {{"level", PVNumber::createSInt64((int64_t(1) << 32) + 3)}})
                 .code();
         },
         0},
        {"clear 2^32",
         [&] {
             // Cut to 32 bits this would be 0, a valid "do not clear", and the wrong argument
             // would go unnoticed.
             return client()
                 .request("getControlPlaneStatusReportClear:replyBlock:",
                          {{"clear", PVNumber::createSInt64(int64_t(1) << 32)}})
                 .code();
         },
         0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.request(), c.code) << c.what;
    // Of the beacon cases only "major 65535" fits its field.
    EXPECT_EQ(advertised, 1) << "only the beacon whose fields fit was advertised";
    // The three are ispMode 255, logLevel -128 and proactiveRevisitTime 65535, each the extreme
    // value its field can hold.
    EXPECT_EQ(configured, 3) << "only the configurations whose fields fit were sent";
    EXPECT_EQ(biasesSet, 0);
    EXPECT_EQ(controlPlaneResets, 0);
}

TEST_F(InternalService, RouteHintsAreWholeEightByteRecords) {
    grant({"com.veltrix.vantaged.route_hint"});
    // 20 bytes hold two records of 8 and 4 bytes over. The incomplete rest is dropped and the
    // request still succeeds.
    std::vector<uint8_t> bytes(20);
    // Each byte holds its own index, so a value found in a record tells where in the data it came
    // from.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i);
    EXPECT_EQ(
        client().request("setMapMatchingRouteHint:replyBlock:", {{"hints", PVData::create(bytes)}}).code(),
        -1);
    ASSERT_EQ(published.size(), 1u);
    ASSERT_EQ(published[0].size(), 2u);
    // The second record covers bytes 8 to 15, so its first byte is 8 and its last 15.
    EXPECT_EQ(published[0][1][0], 8);
    EXPECT_EQ(published[0][1][7], 15);
    // Seven bytes make no whole record. The request is still no error: an empty list is published,
    // which is not the same as publishing nothing.
    EXPECT_EQ(client()
                  .request("setMapMatchingRouteHint:replyBlock:",
                           {{"hints", PVData::create(std::vector<uint8_t>(7))}})
                  .code(),
              -1);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_TRUE(published[1].empty());
}

// Code 1 is particular to this case: the caller is entitled and the request well formed, but there
// is nobody who could give a report.
TEST_F(InternalService, TheControlPlaneReportWithoutAGnssProviderIsCode1WithTheDefaults) {
    grant({"com.veltrix.vantaged.control_plane"});
    // Asks without and with the wish to clear; the answer has to be the same.
    for (int clear : {0, 1}) {
        Reply reply = client().request("getControlPlaneStatusReportClear:replyBlock:",
                                       {{"clear", PVNumber::createSInt32(clear)}});
        EXPECT_EQ(reply.code(), 1);
        EXPECT_EQ(reply.real("time"), -1);
        EXPECT_EQ(reply.real("endTime"), -1);
        EXPECT_EQ(reply.real("latitude"), 0);
        EXPECT_EQ(reply.real("longitude"), 0);
        EXPECT_EQ(reply.real("altitude"), 0);
        EXPECT_EQ(reply.real("accuracy"), -1);
        EXPECT_EQ(reply.integer("statusMask"), 0);
    }
    // Even with "clear" set to 1 nothing may be reset, since no report was delivered.
    EXPECT_EQ(controlPlaneResets, 0);
}

TEST_F(InternalService, AShutdownRequestRunsTheShutdownOnceAndReplies) {
    grant({"com.veltrix.vantaged.shutdown"});
    EXPECT_EQ(client().request("shutdownDaemonWithReplyBlock:").code(), -1);
    // Looked at before the second request, because the closure counts each call, the one it
    // answers with false included.
    EXPECT_EQ(shutdowns, 1);
    // A second request still replies; the core decides that it does nothing.
    EXPECT_EQ(client().request("shutdownDaemonWithReplyBlock:").code(), -1);
    EXPECT_EQ(client().replies, 2);
}

TEST_F(InternalService, AnOperationRunsInsideItsFallbackActivity) {
    grant({"com.veltrix.vantaged.shutdown"});
    EXPECT_EQ(client().request("shutdownDaemonWithReplyBlock:").code(), -1);
    // The name was noted by the shutdown closure while it ran inside the operation. The activity
    // current at this point would say nothing about that.
    EXPECT_EQ(shutdownActivity, "QJ: _QJDaemonShutdownDaemon (Fallback)");
}

// Needs no fixture: the delegate can be had without a running service, and each call returns the
// same object.
TEST(InternalServiceDelegate, IsAlwaysValidAndItsInvalidationIsABrokenInvariant) {
    auto delegate = QJInternalService::getIntersiloDelegate();
    EXPECT_TRUE(delegate->valid());
    EXPECT_EQ(delegate, QJInternalService::getIntersiloDelegate());
    // The statement runs in a child process, so the delegate of this process stays valid for later
    // tests.
    EXPECT_DEATH(delegate->setValid(false), "This delegate cannot be invalidated");
}

// The two records are still in memory when the copy is requested, so the copy is complete only if
// the buffer is written out first.
TEST_F(InternalService, CopyLastLogAlsoCopiesTheBinarySensorLogWithItsBufferedRecords) {
    grant({"com.veltrix.vantaged.diagnostics"});
    // Has to exist before the writes, so that the records go to the log this test looks at.
    QJBinaryLogCapture capture;
    QJBinaryLogTypes::Pressure first, second;
    first.Time = 5;
    first.pressure = 101.25f;
    second.Time = 6;
    second.pressure = 99.5f;
    QJBinaryLog::instance().write(first);
    QJBinaryLog::instance().write(second); // both still buffered
    EXPECT_EQ(client().request("copyLastLogWithReplyBlock:").code(), -1);

    std::vector<std::string> copies;
    std::error_code error;
    // With the error argument a directory that cannot be read gives an empty iteration instead of
    // an exception, and the count below then fails. The comparison at position 0 selects names
    // that begin with the prefix.
    for (const auto& entry : std::filesystem::directory_iterator(QJCommonGetCrashLogDirectory(), error))
        if (entry.path().filename().string().rfind("vantagedSensors_", 0) == 0)
            copies.push_back(entry.path().string());
    ASSERT_EQ(copies.size(), 1u);
    std::ifstream in(copies[0], std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> pressures;
    // Reads the copy back as records. The type is compared before the cast, as other kinds may
    // stand in the file, and a record with a wrong checksum is left out, so a damaged copy shows
    // as a missing value.
    QJBinaryLogReadRecords(bytes.data(), bytes.size(),
                           [&](std::unique_ptr<QJBinaryLogTypes::BinaryData> record, bool checksumOk) {
                               if (checksumOk && record->typeCode() == QJBinaryLogTypes::Pressure::kCode)
                                   pressures.push_back(
                                       static_cast<const QJBinaryLogTypes::Pressure&>(*record).pressure);
                           });
    // Exact comparison is possible because 101.25 and 99.5 have exact float representations. The
    // order must be that of the writes.
    EXPECT_EQ(pressures, (std::vector<float>{101.25f, 99.5f}));
    // The live file stays where it is and goes on collecting.
    EXPECT_EQ(capture.recordsOf<QJBinaryLogTypes::Pressure>().size(), 2u);
}

// The reply comes once the logs have dumped: with neither file nor buffer the legacy log has said so by
// then, and the caller hears that the dump could not be made.
TEST_F(InternalService, ADumpRequestRepliesOnceTheLogsAreDumped) {
    grant({"com.veltrix.vantaged.diagnostics"});
    // In the daemon the legacy log exists from its first line on; here nothing else may have made it yet.
    QJLog::instance();
    // Limited to one subsystem and category, so that the exact count below is not disturbed by
    // lines from elsewhere.
    pvtest::LogCapture capture(pvtest::LogFilter{"com.veltrix.vantaged.Legacy", "QJLog"});
    EXPECT_EQ(client()
                  .request("dumpLogsWithDescription:replyBlock:", {{"description", PVString::create("walk")}})
                  .code(),
              kQJInternalServiceErrorFailed);
    // Counted straight after the reply, without another wait: the line must already be there when
    // the caller is answered, and only once.
    EXPECT_EQ(capture.count("WARNING,QJLog,could not dump log file"), 1u);
}

// The switch is two copies; a reply of "not stored" leaves the switch, the first of them, as it was.
TEST_F(InternalService, TheLocationServicesSwitchIsStoredInBothCopiesOrLeftAsItWas) {
    grant({"com.veltrix.vantaged.authorizeapplications"});
    // The file the preferences use for the second copy; the test makes exactly this path
    // unwritable.
    const std::string secondCopy = PVPreferences::filePath("com.veltrix.vantaged.notbackedup", "mobile");
    // Reads the first copy. A missing key is reported as a failure, so the false returned then is
    // not taken for a switch that is off.
    auto storedSwitch = [] {
        bool enabled = false;
        EXPECT_TRUE(QJDaemonSettings::instance()->getExact("LocationServicesEnabledIn8.0", enabled));
        return enabled;
    };
    auto switchOff = [&] {
        return client().request("setLocationServicesEnabled:replyBlock:",
                                {{"enabled", PVBoolean::create(false)}});
    };
    // A second copy that cannot be written: a socket stands where its file goes, which the preferences
    // can neither read nor set aside.
    std::filesystem::create_directories(std::filesystem::path(secondCopy).parent_path());
    // The socket is bound by its bare file name from within its directory, because sun_path is a
    // short fixed array that the full path below a temporary root could overflow. The working
    // directory belongs to the whole process and is put back right after the bind.
    const std::string previous = std::filesystem::current_path();
    std::filesystem::current_path(std::filesystem::path(secondCopy).parent_path());
    const int blocker = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string leaf = std::filesystem::path(secondCopy).filename();
    // One byte less than the array is copied; as the structure was zeroed, the name always ends in
    // a zero byte.
    std::strncpy(address.sun_path, leaf.c_str(), sizeof address.sun_path - 1);
    const int bound = bind(blocker, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    std::filesystem::current_path(previous);
    // Checked only after the working directory has been restored, since a failure leaves the test
    // at this point.
    ASSERT_EQ(bound, 0);
    // With the second copy blocked, the request must fail as a whole. The two checks after the
    // code show that the first copy and the effective switch are both still on.
    Reply refused = switchOff();
    EXPECT_EQ(refused.code(), 0);
    EXPECT_TRUE(storedSwitch()) << "told it was not stored, the caller finds the switch as it was";
    EXPECT_EQ(QJCommonGetLocationServicesEnabled(), 1);

    // Closing the descriptor does not remove the socket's name from the directory. Only the unlink
    // makes room for the preferences file.
    close(blocker);
    ASSERT_EQ(unlink(secondCopy.c_str()), 0);
    EXPECT_EQ(switchOff().code(), -1);
    EXPECT_FALSE(storedSwitch());
    // Reads the second copy from the preferences themselves, so both copies are checked where they
    // are stored.
    auto copy = PVCast<PVBoolean>(PVPreferences::copyValue("LocationServicesEnabledIn8.0",
                                                           "com.veltrix.vantaged.notbackedup", "mobile"));
    ASSERT_TRUE(copy);
    EXPECT_FALSE(copy->value());
    EXPECT_EQ(QJCommonGetLocationServicesEnabled(), 0);
}

// The general defaults access could be used to reach settings that have an entitlement of their
// own. For these keys both are required, and the refusal is the usual code 2.
TEST_F(InternalService, DefaultsAccessWritesTheSwitchesOnlyWithAuthorizeApplications) {
    grant({"com.veltrix.vantaged.defaults_access"});
    // Values travel as binary property-list data, so a default of any property-list type fits into
    // the one argument.
    auto encoded = [](const PVTypeRef& value) {
        return PVPropertyListCreateData(value, kPVPropertyListBinaryFormat_v1_0);
    };
    auto set = [&](ServiceClient& c, const char* key, PVDataRef value) {
        PVDictionary::Map arguments = {{"key", PVString::create(key)}};
        if (value)
            arguments["value"] = value;
        return c.request("setDavezadaZefaultForKey:andValue:replyBlock:", arguments).code();
    };
    for (const char* key : {"LocationServicesEnabledIn8.0", "DisableQJPrivacyManager", "GpsNetworkCtrl"})
        EXPECT_EQ(set(client(), key, encoded(PVBoolean::create(false))), 2) << key;
    // The switch was on before and must still be on: the refusal came before the write.
    bool enabled = false;
    EXPECT_TRUE(QJDaemonSettings::instance()->get("LocationServicesEnabledIn8.0", enabled));
    EXPECT_TRUE(enabled);
    // This key did not exist, so it is its absence that has to be preserved, not a value.
    EXPECT_FALSE(QJDaemonSettings::instance()->contains("DisableQJPrivacyManager"));

    // Another key round-trips; nil data or data that is no property list removes it.
    EXPECT_EQ(set(client(), "AutoShutdownDelay", encoded(PVNumber::createSInt32(42))), -1);
    // The stored 42 comes back encoded again, so it is decoded here before it is compared.
    Reply value = client().request("getDavezadaZefaultForKey:replyBlock:",
                                   {{"key", PVString::create("AutoShutdownDelay")}});
    ASSERT_TRUE(PVCast<PVData>(value.value("value")));
    int32_t read = 0;
    EXPECT_TRUE(PVCast<PVNumber>(PVPropertyListCreateWithData(PVCast<PVData>(value.value("value"))))
                    ->getSInt32(read));
    EXPECT_EQ(read, 42);
    // Four bytes that are no property list: the request succeeds and the key is removed, as the
    // next reply, without error and without a value, shows.
    EXPECT_EQ(set(client(), "AutoShutdownDelay", PVData::create("junk", 4)), -1);
    value = client().request("getDavezadaZefaultForKey:replyBlock:",
                             {{"key", PVString::create("AutoShutdownDelay")}});
    EXPECT_EQ(value.code(), -1);
    EXPECT_FALSE(value.value("value"));

    // The first connection keeps the entitlements it was found to have, so the pair is tried on a
    // new one.
    grant({"com.veltrix.vantaged.defaults_access", "com.veltrix.vantaged.authorizeapplications"});
    ServiceClient both;
    EXPECT_EQ(set(both, "DisableQJPrivacyManager", encoded(PVBoolean::create(true))), -1);
    bool disabled = false;
    EXPECT_TRUE(QJDaemonSettings::instance()->get("DisableQJPrivacyManager", disabled));
    EXPECT_TRUE(disabled);
}

TEST_F(InternalService, GettingADefaultRepliesWithoutErrorForAMissingEmptyOrUnreadableKey) {
    grant({"com.veltrix.vantaged.defaults_access"});
    // Puts a real value into the store, so that the empty replies below are due to the keys asked
    // for and not to an empty store.
    QJDaemonSettings::instance()->set("AutoShutdownDelay", PVTypeRef(PVNumber::createSInt32(42)));
    // In order: no key at all, an empty key, a key that is a number instead of a string, and a
    // well-formed key that nothing is stored under.
    const std::vector<PVDictionary::Map> requests = {{},
                                                     {{"key", PVString::create("")}},
                                                     {{"key", PVNumber::createSInt32(7)}},
                                                     {{"key", PVString::create("NoSuchDefault")}}};
    for (const auto& arguments : requests) {
        Reply reply = client().request("getDavezadaZefaultForKey:replyBlock:", arguments);
        EXPECT_EQ(reply.code(), -1) << arguments.size();
        EXPECT_FALSE(reply.value("value"));
    }
}

// Sends many requests with arguments of random names and types. Nothing is expected of the codes,
// only that each request gets one reply and that the service still answers afterwards.
TEST_F(InternalService, RandomRequestsEachGetOneReplyAndNeverCrashTheService) {
    grant({"com.veltrix.vantaged.status", "com.veltrix.vantaged.time_zone", "com.veltrix.vantaged.route_hint",
           "com.veltrix.vantaged.rebuild_gytt", "com.veltrix.vantaged.configure",
           "com.veltrix.vantaged.advertise-beacon", "com.veltrix.vantaged.effective_bundle",
           "com.veltrix.vantaged.compass_calibration", "com.veltrix.vantaged.control_plane"});
    // A constant seed, so that a failing run can be repeated with the same requests.
    std::mt19937 random(29);
    // Names that the operations read, drawn without regard to the operation or the type it
    // expects. That is how a "bias" comes to be a string or a "bundleID" a number.
    const char* keys[] = {"bundleID",    "bundlePath", "status",        "enabled",       "authorized",
                          "serviceMask", "key",        "value",         "location",      "hints",
                          "bias",        "variance",   "magneticField", "level",         "clear",
                          "power",       "identifier", "ispMode",       "reduceAccuracy"};
    // The kinds 0 to 4 are string, integer, boolean, double and data; 5 is an array and 6, the
    // default branch, an empty dictionary.
    auto randomValue = [&]() -> PVTypeRef {
        switch (random() % 7) {
        case 0:
            return PVString::create(std::string(random() % 5, char('a' + random() % 26)));
        case 1:
            // The generator yields 0 to 2^32 - 1. Less 2^31 this covers the whole signed 32-bit
            // range, so many values are negative or too wide for the narrow fields.
            return PVNumber::createSInt64(int64_t(random()) - (1ll << 31));
        case 2:
            return PVBoolean::create(random() % 2);
        case 3:
            return PVNumber::createDouble(double(random()) / 7);
        case 4: {
            // Lengths from 0 to 149, so the data is as a rule no whole number of records and not
            // the size of a location.
            std::vector<uint8_t> bytes(random() % 150);
            for (auto& b : bytes)
                b = uint8_t(random());
            return PVData::create(std::move(bytes));
        }
        case 5:
            // As long as a three-component vector, but with a string in the middle: the length
            // alone must not be enough for the service to accept it.
            return PVArray::create(
                {PVNumber::createDouble(1), PVString::create("x"), PVNumber::createDouble(3)});
        default:
            return PVDictionary::create({});
        }
    };
    std::vector<std::string> operations;
    for (const char* operation :
         {"getAuthorizationStatusForBundleID:orBundlePath:replyBlock:",
          "getAuthorizationStatusForService:forBundleID:orBundlePath:replyBlock:",
          "getMonitoredRegionsForBundleID:orBundlePath:replyBlock:",
          "getLocationForBundleID:orBundlePath:dynamicAccuracyReductionEnabled:"
          "allowsAlteredAccessoryLocations:replyBlock:",
          "getTechnologiesInUseWithReplyBlock:", "getStatusBarIconState:", "timeZoneForLocation:replyBlock:",
          "getActivitiesWithReplyBlock:", "setMapMatchingRouteHint:replyBlock:",
          "getGyroCalibrationDatabaseBiasFitAtTemplerature:replyBlock:",
          "insertGyroCalibrationDatabaseBiasEstimateIfValid:temperature:variance:timestamp:replyBlock:",
          "compassCalibrationDatabaseGetBiasWithMagneticField:acceleration:replyBlock:",
          "setCompassCalibrationDatabaseMagneticField:bias:level:magnitude:inclination:replyBlock:",
          "configure:replyBlock:", "startStopAdvertisingBeacon:atPower:replyBlock:",
          "getControlPlaneStatusReportClear:replyBlock:", "noSuchOperation:"})
        operations.push_back(operation);
    int sent = 0;
    for (int i = 0; i < 300; ++i) {
        // At most three arguments; when the same name is drawn twice, the later value replaces the
        // earlier.
        PVDictionary::Map arguments;
        for (int n = int(random() % 4); n > 0; --n)
            arguments[keys[random() % std::size(keys)]] = randomValue();
        // request() itself expects an answer each time, for the unknown "noSuchOperation:" as
        // well.
        client().request(operations[random() % operations.size()], arguments);
        ++sent;
    }
    // Equality rules out both lost and doubled replies over the whole run.
    EXPECT_EQ(client().replies, sent);
    EXPECT_EQ(client().request("pingDaemonWithReplyBlock:").code(), -1);
}

// Adds a location controller that answers from FakeLocationController's statics, plus the
// entitlements and helpers for location requests.
class InternalServiceLocation : public InternalService {
protected:
    void SetUp() override {
        // Registered before the base SetUp, which starts the internal service, so the class is
        // known from the beginning.
        QJRegisterServiceClass<FakeLocationController>("QJLocationController");
        FakeLocationController::sFix = fixAt(37.33182, -122.03118);
        FakeLocationController::sCompanion.reset();
        InternalService::SetUp();
        ASSERT_TRUE(fVendor->ensureServiceIsRunning("QJLocationController"));
        // Granted before any client() call, so a test that needs other entitlements can still
        // replace these as long as it has not connected.
        grant({"com.veltrix.vantaged.authorizeapplications", "com.veltrix.vantaged.effective_bundle",
               "com.veltrix.vantaged.status"});
    }
    // Both settings are process-wide and survive the services, so they are put back here and not
    // at the end of the test that changes them: this also runs when that test stops at an
    // assertion.
    void TearDown() override {
        QJClientManager::setTileCountQuery(nullptr);
        QJInternalService::setAccuracyReductionTimeout(5);
        InternalService::TearDown();
    }
    // Stores a decision through the service itself. A failed assertion leaves only this helper, so
    // the calling test goes on and fails later as well.
    void authorize(const char* identifier, int32_t status) {
        PVDictionary::Map arguments = bundle(identifier);
        arguments["status"] = PVNumber::createSInt32(status);
        ASSERT_EQ(client()
                      .request("setAuthorizationStatusByType:forBundleID:orBundlePath:replyBlock:", arguments)
                      .code(),
                  -1);
    }
    // Uses the fixture's own connection unless another is given, so the same request can be made
    // with different entitlements.
    Reply getLocation(PVDictionary::Map arguments, ServiceClient* other = nullptr) {
        return (other ? *other : client())
            .request("getLocationForBundleID:orBundlePath:dynamicAccuracyReductionEnabled:"
                     "allowsAlteredAccessoryLocations:replyBlock:",
                     arguments);
    }
};

TEST_F(InternalServiceLocation, AnAlwaysAppGetsTheFixAndIsMarkedAsReceivingLocation) {
    authorize("com.example.always", kQJClientAuthorizationStatusAuthorizedAlways);
    // Starts after the authorization, so it covers the location request and what follows it.
    pvtest::LogCapture log;
    Reply reply = getLocation(bundle("com.example.always"));
    EXPECT_EQ(reply.code(), -1);
    const QJClientLocation record = recordOf(reply.value("location"));
    EXPECT_EQ(double(record.coordinate.latitude), 37.33182);
    // The named app received the fix: its usage record, which the clients list shows, says so.
    auto receivingStarted = [&] {
        Reply apps = client().request("getAppsUsingLocationWithReplyBlock:");
        auto clients = PVCast<PVDictionary>(apps.value("clients"));
        auto entry = clients ? PVCast<PVDictionary>(clients->valueForKey("com.example.always")) : nullptr;
        return entry && entry->valueForKey("ReceivingLocationInformationTimeStarted");
    };
    // The mark need not be set yet when the reply arrives, so the clients list is asked for
    // repeatedly until it shows.
    EXPECT_TRUE(pvtest::waitUntil(receivingStarted)) << "the fix was read on the named app's behalf";
    // The latitude that was just delivered to the caller must not appear in clear text in the log.
    EXPECT_FALSE(log.contains("37.33182")) << "coordinates are private in the log";

    Reply technologies = client().request("getTechnologiesInUseWithReplyBlock:");
    auto list = PVCast<PVArray>(technologies.value("technologies"));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->count(), 2u);
    std::vector<int64_t> values;
    for (const PVTypeRef& value : *list) {
        int64_t integer = 0;
        EXPECT_TRUE(PVCast<PVNumber>(value)->getSInt64(integer));
        values.push_back(integer);
    }
    EXPECT_EQ(values, (std::vector<int64_t>{2, 5}))
        << "the set {5, 0, 2, -1}: only members of 1 or more, ascending";
}

// Nothing was ever decided for this application, and the caller has no right to decide it. The
// location is given out on the strength of the preauthorization alone.
TEST_F(InternalServiceLocation, APreauthorizedCallerGetsTheFixOfAnUndecidedApp) {
    grant({"com.veltrix.vantaged.effective_bundle", "com.veltrix.vantaged.preauthorized"});
    Reply reply = getLocation(bundle("com.example.undecided"));
    EXPECT_EQ(reply.code(), -1);
    EXPECT_EQ(double(recordOf(reply.value("location")).coordinate.longitude), -122.03118);
}

TEST_F(InternalServiceLocation, AnAlteredAccessoryFixGoesUnalteredOnlyWhereTheCallerAllowsIt) {
    authorize("com.example.always", kQJClientAuthorizationStatusAuthorizedAlways);
    // A location from an accessory in reference frame 2, which is the combination that counts as
    // altered. Its coordinate, (10, 20), must not reach a caller who did not ask for such
    // locations.
    QJDaemonLocation altered = fixAt(10, 20);
    altered.type = kQJLocationTypeAccessory;
    altered.referenceFrame = 2;
    FakeLocationController::sFix = altered;
    QJDaemonLocationPrivate companion;
    // The private half exists but names no other coordinate, so nothing can be put in place of the
    // altered one and the request fails with code 0.
    FakeLocationController::sCompanion = companion; // no special coordinate
    EXPECT_EQ(getLocation(bundle("com.example.always")).code(), 0);

    PVDictionary::Map allowing = bundle("com.example.always");
    allowing["allowsAlteredAccessoryLocations"] = PVBoolean::create(true);
    // The caller accepts altered locations, so the record goes out as it is, still marked as
    // coming from an accessory.
    Reply asIs = getLocation(allowing);
    EXPECT_EQ(asIs.code(), -1);
    EXPECT_EQ(recordOf(asIs.value("location")).type, kQJLocationTypeAccessory);

    QJClientLocationCoordinate special;
    special.latitude = 11;
    special.longitude = 21;
    companion.specialCoordinate = special;
    companion.specialHorizontalAccuracy = 30;
    FakeLocationController::sCompanion = companion;
    // The caller does not accept altered locations, but now there is a substitute: latitude 11 and
    // accuracy 30 come from the private half, and type and reference frame are both 1, so the
    // record no longer shows its origin.
    Reply restored = getLocation(bundle("com.example.always"));
    EXPECT_EQ(restored.code(), -1);
    const QJClientLocation record = recordOf(restored.value("location"));
    EXPECT_EQ(double(record.coordinate.latitude), 11);
    EXPECT_EQ(double(record.horizontalAccuracy), 30);
    EXPECT_EQ(record.type, 1);
    EXPECT_EQ(record.referenceFrame, 1);
}

// First a reduction that succeeds, then one that never finishes. In the second case the service
// has to answer by itself and stay usable.
TEST_F(InternalServiceLocation, TheAccuracyReductionIsWaitedForWithATimeOut) {
    authorize("com.example.always", kQJClientAuthorizationStatusAuthorizedAlways);
    PVDictionary::Map reducing = bundle("com.example.always");
    reducing["reduceAccuracy"] = PVBoolean::create(true);
    Reply reduced = getLocation(reducing);
    EXPECT_EQ(reduced.code(), -1);
    const double latitude = double(recordOf(reduced.value("location")).coordinate.latitude);
    // The value must be different, or nothing was reduced, and within 0.2 degrees, or it is no
    // longer the same area.
    EXPECT_NE(latitude, 37.33182) << "the client manager's reduction replaced the fix";
    EXPECT_NEAR(latitude, 37.33182, 0.2);

    // A reduction that never answers (its tile query is never answered): the service replies a failure
    // instead of waiting for ever.
    const std::string map = QJPersistentStore::getSupportDirectory() + "DARmap.plist";
    // writeFile() takes a path relative to the root, so the prefix is cut off below. This makes
    // sure that the path really begins with it.
    ASSERT_EQ(map.rfind(fRoot.path(""), 0), 0u);
    fRoot.writeFile(map.substr(fRoot.path("").size()),
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>0</key>"
                    "<real>0.1</real><key>5</key><real>0.01</real></dict></plist>\n");
    // Takes the callback and drops it without a call, so a reduction that waits for the tile count
    // waits for ever.
    QJClientManager::setTileCountQuery([](double, double, std::function<void(int)>) {});
    // A fresh client manager reads the map on its first reduction.
    fVendor->retireAllServices();
    pvtest::drain();
    // The retired vendor is replaced, and with it go the connection and the proxy, which belong to
    // the old services. The files under the root stay as they are.
    fVendor = QJServiceVendor::create();
    fClient.reset();
    fManager = fVendor->proxyForService<QJClientManagerProtocol>("QJClientManager");
    ASSERT_TRUE(fVendor->ensureServiceIsRunning("QJInternalService"));
    ASSERT_TRUE(fVendor->ensureServiceIsRunning("QJLocationController"));
    pvtest::drain();
    // Shortens the wait for this one request. TearDown sets it back to 5.
    QJInternalService::setAccuracyReductionTimeout(0.05);
    authorize("com.example.always", kQJClientAuthorizationStatusAuthorizedAlways);
    pvtest::LogCapture log;
    Reply timedOut = getLocation(reducing);
    EXPECT_EQ(timedOut.code(), 0);
    EXPECT_TRUE(log.contains("#Spi, accuracy reduction timed out"));
    // The failure comes with a zeroed record: the unreduced location must not slip out because its
    // reduction did not finish.
    const QJClientLocation zero = recordOf(timedOut.value("location"));
    EXPECT_EQ(double(zero.coordinate.latitude), 0);
    EXPECT_EQ(client().request("pingDaemonWithReplyBlock:").code(), -1) << "the service goes on serving";
}

// Covers the choice between two names for the same client, and the form of the answer when there
// are no regions to report.
TEST_F(InternalService, RegionsFollowTheirNeighbours) {
    grant({"com.veltrix.vantaged.status", "com.veltrix.vantaged.effective_bundle"});
    pvtest::LogCapture log;
    // Both an identifier and a path: the identifier names the client.
    PVDictionary::Map both = bundle("com.example.regions");
    both["bundlePath"] = PVString::create("/Applications/Other.app");
    Reply regions = client().request("getMonitoredRegionsForBundleID:orBundlePath:replyBlock:", both);
    EXPECT_EQ(regions.code(), -1);
    // The log line is the evidence for the choice: it shows the identifier, not the path that was
    // sent with it.
    EXPECT_TRUE(log.contains("#Spi, Called for bundle identifier com.example.regions"));
    auto dictionary = PVCast<PVDictionary>(regions.value("regions"));
    ASSERT_TRUE(dictionary);
    // The reply holds this one key with an empty dictionary below it, so a receiver can tell "no
    // regions" from a missing answer.
    EXPECT_EQ(dictionary->keys(), std::vector<std::string>{"kQJConnectionMessageBeaconRegionKey"});
    EXPECT_TRUE(dictionary->valueForKeyAs<PVDictionary>("kQJConnectionMessageBeaconRegionKey")->empty());
}

namespace {

// The internal service with a status-bar icon manager of the test's own.
class InternalServiceFakeIcon : public InternalService {
protected:
    // Registers the fake under the real adapter's name, which is the name the service looks it up
    // by.
    void registerIconManager() override {
        QJRegisterServiceClass<FakeIconManager>("QJStatusBarIconManagerAdapter");
    }
};

// And with none: the vendor finds its class unsupported.
class InternalServiceWithoutIconManager : public InternalServiceFakeIcon {
protected:
    void SetUp() override {
        // Before the base SetUp, because the internal service is started there and the vendor must
        // find the class unsupported from the start.
        FakeIconManager::sSupported = false;
        InternalServiceFakeIcon::SetUp();
    }
    void TearDown() override {
        InternalServiceFakeIcon::TearDown();
        // Only after the services have gone. The flag is static, so leaving it false would take
        // the icon manager away from later tests of InternalServiceFakeIcon too.
        FakeIconManager::sSupported = true;
    }
};

} // namespace

TEST_F(InternalServiceWithoutIconManager, TheIconStateFailsWithCode0) {
    grant({"com.veltrix.vantaged.status"});
    // The entitlement is there, so this is code 0 for a missing icon manager and not the refusal,
    // code 2.
    EXPECT_EQ(client().request("getStatusBarIconState:").code(), 0) << "no icon manager";
}

TEST_F(InternalServiceFakeIcon, AnIconStateOutsideZeroToTwoFailsWithCode0) {
    grant({"com.veltrix.vantaged.status"});
    for (int32_t state : {0, 1, 2, 3, -1}) {
        FakeIconManager::sState = state;
        Reply reply = client().request("getStatusBarIconState:");
        // The states 0 to 2 are passed on without an error. 3 and -1 give code 0, and then
        // "iconState" is 0 and not the odd value itself.
        EXPECT_EQ(reply.code(), state >= 0 && state <= 2 ? -1 : 0) << state;
        EXPECT_EQ(reply.integer("iconState"), state >= 0 && state <= 2 ? state : 0) << state;
    }
}

// Uses the real icon manager, so a setting made through one operation has to show in the answers
// of the others.
TEST_F(InternalService, TheStatusBarOperationsReachTheIconManager) {
    grant({"com.veltrix.vantaged.status", "com.veltrix.vantaged.authorizeapplications"});
    auto enabled = [&](int32_t entityClass) {
        Reply reply = client().request("getStatusBarIconEnabledForEntityClass:replyBlock:",
                                       {{"entityClass", PVNumber::createSInt32(entityClass)}});
        EXPECT_EQ(reply.code(), -1);
        return reply.flag("enabled");
    };
    const int32_t systemService = QJStatusBarIconManager_Type::kEntityClassSystemService;
    EXPECT_FALSE(enabled(systemService));
    EXPECT_EQ(client()
                  .request("setStatusBarIconEnabledForEntityClass:enabled:replyBlock:",
                           {{"entityClass", PVNumber::createSInt32(systemService)},
                            {"enabled", PVBoolean::create(true)}})
                  .code(),
              -1);
    EXPECT_TRUE(enabled(systemService));
    // Only the system-service class was switched on; this class follows it without a request of
    // its own.
    EXPECT_TRUE(enabled(QJStatusBarIconManager_Type::kEntityClassHabitra)) << "shown with system services";
    Reply state = client().request("getStatusBarIconState:");
    EXPECT_EQ(state.code(), -1);
    // Switching an icon on is not the same as a service being in use: the state stays inactive.
    EXPECT_EQ(state.integer("iconState"), QJStatusBarIconManager_Type::kInactive);
    // Removes the setting this test caused to be stored, so that it does not carry over to
    // whatever reads the settings next.
    QJDaemonSettings::instance()->remove("StatusBarIconStates");
}

TEST_F(InternalService, TheTimeZoneOfALocationComesFromTheTimeZoneDatabase) {
    grant({"com.veltrix.vantaged.time_zone"});
    // Sends the location as the raw bytes of a QJClientLocation record, the same form in which
    // "location" comes back in replies.
    auto zoneAt = [&](double latitude, double longitude) {
        QJClientLocation location = fixAt(latitude, longitude);
        return client().request("timeZoneForLocation:replyBlock:",
                                {{"location", QJInternalServiceLocationData(location)}});
    };
    // Both points lie in the middle of their zone, latitude 0.5 and longitude 0.5 or 1.5, well
    // away from the shared border at longitude 1.
    for (auto [longitude, zone] : {std::pair{0.5, "Etc/West"}, std::pair{1.5, "Etc/East"}}) {
        Reply reply = zoneAt(0.5, longitude);
        EXPECT_EQ(reply.code(), -1) << zone;
        auto name = PVCast<PVString>(reply.value("timeZone"));
        ASSERT_TRUE(name) << zone;
        EXPECT_EQ(name->str(), zone);
    }
    // Latitude 40 and longitude 100 lie outside both zones of the fixture, and the request fails
    // instead of naming the nearest one.
    EXPECT_EQ(zoneAt(40, 100).code(), 0) << "in no zone";
}

TEST_F(InternalService, MigrationRunsTheClientManagersPassAndTellsTheDaemonStatus) {
    grant({"com.veltrix.vantaged.integritycheck"});
    ASSERT_TRUE(fVendor->ensureServiceIsRunning("QJDaemonStatus"));
    // Called for its effect only: being synchronous, it makes sure that the client manager is up
    // before its instance is used directly below.
    fManager->syncgetHasAuthorizedClients();
    // The record is planted on the client manager's own silo, where its state is used, and in the
    // old form: a boolean "Authorized" in place of a number.
    QJClientManagerAdapter::getSilo()->sync([] {
        QJNameValuePair old;
        old.set("Authorized", true);
        QJClientManager::instance()->setClientRecord("com.example.yesno", old);
    });
    pvtest::LogCapture log;
    Reply reply = client().request("performMigrationWithReplyBlock:");
    // The reply may come before the news of the migration has reached its receivers, so the log is
    // read only after another drain.
    pvtest::drain();
    EXPECT_EQ(reply.code(), -1);
    EXPECT_TRUE(log.contains("AuthMigrate(com.example.yesno): Y => Always"));
    EXPECT_TRUE(log.contains("Notifying clients that migration is being performed"));
    EXPECT_TRUE(log.contains("#Spi, triggered migration"));
    auto clients = fManager->syncgetCopyClients();
    ASSERT_TRUE(clients);
    auto migrated = clients->valueForKeyAs<PVDictionary>("com.example.yesno");
    ASSERT_TRUE(migrated);
    // The old key has to go, or the record would hold two decisions and the next migration would
    // find it again.
    EXPECT_FALSE(migrated->valueForKey("Authorized"));
    int64_t authorization = 0;
    ASSERT_TRUE(PVCast<PVNumber>(migrated->valueForKey("Authorization")));
    PVCast<PVNumber>(migrated->valueForKey("Authorization"))->getSInt64(authorization);
    // The number in the record follows another scale than the status of the requests: the log
    // calls this decision "Always" and 4 is stored, while in a request 3 means "always" and 4
    // "when in use".
    EXPECT_EQ(authorization, 4);
}
