/*
 * Runs the daemon status service against the simulated platform and checks what its clients hear,
 * what its synchronous calls answer and what its state dump holds. The fixture resets the
 * simulators, starts the service through a vendor and gives its clients a silo of their own. Tests
 * change a simulator, drain the queued work and then look at the records collected by the client
 * callback. Draining is what makes the order certain: without it a check could run before the
 * service had handled the change. Separate tests drive the state tracker and the battery parser
 * without a running service.
 */
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"

#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/DeviceState/PVSystemPower.h"
#include "Platform/LocationFramework/PVStateTracker.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Net/PVNetSim.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Push/PNXConnectionSim.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/Tests/QJProfiledNames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace {

using Type = QJDaemonStatus_Type;

// Collects a client's records in the order of delivery. It is the client's callback context, so it
// has to stay at the same address while deliveries can arrive.
struct Heard {
    std::vector<std::pair<int, Type::NotificationData>> items;
    std::vector<int> kinds() const {
        std::vector<int> out;
        for (auto& item : items)
            out.push_back(item.first);
        return out;
    }
    // Pairs each kind with the class it changed to. It reads the union as a reachability change,
    // so it suits lists that hold kind 6 alone.
    std::vector<std::pair<int, int>> reachability() const {
        std::vector<std::pair<int, int>> out;
        for (auto& item : items)
            out.push_back({item.first, item.second.reachability.to});
        return out;
    }
};

// Copies the record, so that tests can look at it after the callback has returned.
void onStatus(int, const Type::Notification& n, const Type::NotificationData& data, void* context) {
    static_cast<Heard*>(context)->items.push_back({n, data});
}

// Builds the properties of a power source as the service reads them. Without a description there
// is no adapter dictionary at all; with one the family code is 7, which later tests look for.
PVDictionaryRef battery(int64_t current, int64_t maximum, bool connected, const char* description = nullptr,
                        bool charged = false) {
    PVDictionary::Map entries{{"CurrentCapacity", PVNumber::createSInt64(current)},
                              {"MaxCapacity", PVNumber::createSInt64(maximum)},
                              {"ExternalConnected", PVBoolean::create(connected)},
                              {"FullyCharged", PVBoolean::create(charged)}};
    if (description)
        entries.emplace("AdapterDetails",
                        PVDictionary::create({{"Description", PVString::create(description)},
                                              {"FamilyCode", PVNumber::createSInt64(7)}}));
    return PVDictionary::create(std::move(entries));
}

// The simulators are shared by all tests in the process, so each is put back to a known state: no
// network, source 1 at 50 percent and unplugged, thermal level 0 and the three named states 0.
void resetPlatform() {
    pvsim::Reachability::reset();
    // Tests count the first change from unavailable, so the start path is set to none explicitly
    // after the reset.
    pvsim::Reachability::setPath(pvsim::Reachability::Path::None);
    pvsim::SystemPower::reset();
    pvsim::PowerSources::reset();
    pvsim::PowerSources::set(1, battery(50, 100, false));
    pvsim::Thermal::setLevel(0);
    pvsim::Radio::reset();
    pvsim::Push::reset();
    for (const char* name : {QJDaemonStatus::kDisplayNotification, QJDaemonStatus::kLockNotification,
                             QJDaemonStatus::kBatterySaverNotification})
        PVNotify::setState(name, 0);
}

class QJDaemonStatusTests : public ::testing::Test {
protected:
    // The platform is reset before the service starts because the service takes its start readings
    // while it sets up its watchers.
    void SetUp() override {
        QJDaemonStatusAdapter::registerServiceClass();
        resetPlatform();
        startService();
    }
    void TearDown() override {
        // Clients go on their own silo, where no delivery to them can be half way through.
        fUniverse->silo()->sync([this] { fClients.clear(); });
        pvtest::drain();
        // The service is retired and drained before the simulators are reset, so that it does not
        // react to the reset itself.
        fVendor->retireAllServices();
        pvtest::drain();
        resetPlatform();
        // Undoes the path of none that resetPlatform has just set, leaving the simulator in its
        // plain reset state.
        pvsim::Reachability::reset();
    }
    // The drain lets the service finish its start before the test goes on.
    void startService() {
        fStatus = fVendor->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus");
        pvtest::drain();
    }
    // A retired name stays unavailable to its vendor: a new start needs a vendor of its own.
    void startWithNewVendor() {
        fVendor->retireAllServices();
        pvtest::drain();
        fVendor = QJServiceVendor::create();
        // The universe is bound to its vendor, so a new vendor needs a new one as well. Clients
        // made after this call reach the new service.
        fUniverse =
            std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("DaemonStatusClientSilo"), fVendor);
        startService();
    }
    // Makes a client without registering it for anything. The vector owns clients through
    // pointers, so the returned reference survives further growth, until that client is removed.
    Type::Client& client(Heard& heard) {
        fClients.push_back(Type::Client::create(&onStatus, &heard, fUniverse));
        return *fClients.back();
    }
    // Registers one new client for the given kinds, in that order, and drains. Values kept by the
    // service are therefore already in the result, and a test that wants later changes alone
    // clears the items first. The reference stays valid because the record is held through a
    // pointer.
    Heard& listen(std::initializer_list<Type::Notification> kinds) {
        fHeard.push_back(std::make_unique<Heard>());
        auto& c = client(*fHeard.back());
        for (auto kind : kinds)
            c.registerForNotification(kind);
        pvtest::drain();
        return *fHeard.back();
    }
    // A synchronous question, so it needs no drain of its own, though registrations made just
    // before it do.
    bool lingering() { return fStatus->syncgetHasLingerClients(); }
    // Runs f on the service's object inside a synchronous call, so f may refer to the test's local
    // variables.
    template <class F> void onStatusObject(F&& f) {
        fStatus->syncgetDoSyncOnDaemonStatus([&](QJDaemonStatus& status) { f(status); });
    }
    // Replies go to a caller registered with its silo.
    template <class F> void fromClientSilo(F&& f) {
        struct Caller : QJIntersiloProxyDelegateProtocol {
            bool valid() const override { return true; }
            void setValid(bool) override {}
        };
        auto caller = std::make_shared<Caller>();
        auto proxy = fVendor->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus");
        proxy->registerDelegate(caller, fUniverse->silo());
        f(*proxy);
        // Drains while caller is still in scope. The replies are delivered during this drain, and
        // both the caller and the variables captured by f must be alive then.
        pvtest::drain();
    }
    bool keepAlive(bool add, uint64_t id) {
        return fStatus->syncgetRegisterPowerKeepAliveClientDbgMessage(add, id, "test");
    }

    // Declared first, so the virtual clock is in place before the service and universe are made
    // and goes after them.
    pvtest::VirtualClockScope fClock;
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("DaemonStatusClientSilo"), fVendor);
    std::shared_ptr<QJDaemonStatusProtocol> fStatus;
    std::vector<std::unique_ptr<Heard>> fHeard;
    // Declared after fHeard, so clients are destroyed before the records that their callbacks
    // write to.
    std::vector<std::unique_ptr<Type::Client>> fClients;
};

} // namespace

TEST_F(QJDaemonStatusTests, FirstAndLastLingerRegistrationPublishLinger) {
    ASSERT_NE(fStatus, nullptr);
    Heard watcher, a, b;
    // The watcher registers for kind 4, the announcement, whereas the clients below register for
    // 17, the request that keeps the daemon up.
    client(watcher).registerForNotification(Type::kNotificationLinger);
    pvtest::drain();
    EXPECT_FALSE(lingering());
    EXPECT_TRUE(watcher.items.empty()) << "linger is not kept for later registrants";

    auto& first = client(a);
    auto& second = client(b);
    first.registerForNotification(Type::kNotificationLingerRequest);
    pvtest::drain();
    EXPECT_TRUE(lingering());
    EXPECT_EQ(watcher.items.size(), 1u);
    second.registerForNotification(Type::kNotificationLingerRequest);
    // One request is withdrawn while the other still stands, so the number of requests goes 1, 2,
    // 1 without touching 0.
    first.unregisterForNotification(Type::kNotificationLingerRequest);
    pvtest::drain();
    EXPECT_TRUE(lingering()) << "one linger client is left";
    EXPECT_EQ(watcher.items.size(), 1u) << "neither a second registration nor a non-last withdrawal posts";
    second.unregisterForNotification(Type::kNotificationLingerRequest);
    pvtest::drain();
    EXPECT_FALSE(lingering());
    // One record for the step from none to one request and one for the step back to none.
    EXPECT_EQ(watcher.kinds(), (std::vector<int>{4, 4}));
    EXPECT_TRUE(a.items.empty() && b.items.empty()) << "linger clients are not told of 4";
}

TEST_F(QJDaemonStatusTests, AClientThatGoesAwayStopsLingering) {
    Heard watcher, a;
    client(watcher).registerForNotification(Type::kNotificationLinger);
    client(a).registerForNotification(Type::kNotificationLingerRequest);
    pvtest::drain();
    EXPECT_TRUE(lingering());
    // Destroys the linger client, which was the last one made, without withdrawing its
    // registration first. Its going has to count as a withdrawal.
    fClients.pop_back();
    pvtest::drain();
    EXPECT_FALSE(lingering());
    // The announcement of the first request and that of its end.
    EXPECT_EQ(watcher.items.size(), 2u);
}

// The daemon core asks before its idle shutdown; a service already shut down holds nothing up.
TEST_F(QJDaemonStatusTests, ALingerClientNoLongerCountsOnceTheServiceIsShutDown) {
    Heard a;
    client(a).registerForNotification(Type::kNotificationLingerRequest);
    pvtest::drain();
    ASSERT_TRUE(lingering());
    // Shutdown and question happen in one synchronous call, so the client is still registered when
    // the question is asked.
    onStatusObject([&](QJDaemonStatus& status) {
        status.shutdown();
        EXPECT_FALSE(status.hasLingerClients());
    });
}

TEST_F(QJDaemonStatusTests, PenaltyFreeIsKeptForLaterRegistrants) {
    Heard a;
    client(a).registerForNotification(Type::kNotificationPenaltyFreeRequest);
    pvtest::drain();
    // This client registers after the announcement was published. It can have the record only from
    // what the service kept, unlike linger, which a late registrant does not hear.
    Heard& late = listen({Type::kNotificationPenaltyFree});
    EXPECT_EQ(late.kinds(), std::vector<int>{5}) << "the cached record arrives at once";
}

// A flag without the reachable bit, both classes of reachable, and an extra bit that must not
// change the class.
TEST_F(QJDaemonStatusTests, ReachabilityFromTheFlagTable) {
    const struct {
        PVNetworkReachabilityFlags flags;
        Type::Reachability expected;
    } cases[] = {
        {0, Type::kReachabilityUnavailable},
        {0x40000, Type::kReachabilityUnavailable}, // cellular without the reachable bit
        {0x2, Type::kReachabilityLarge},
        {0x2 | 0x40000, Type::kReachabilitySmall},
        {0x2 | 0x4, Type::kReachabilityLarge},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QJDaemonStatus::reachabilityFromFlags(c.flags), c.expected) << std::hex << c.flags;
}

TEST_F(QJDaemonStatusTests, FollowsThePlatformReachabilityAndPublishesEachChange) {
    Heard& watcher = listen({Type::kNotificationReachability});
    ASSERT_EQ(watcher.items.size(), 1u) << "the start value is kept";
    EXPECT_EQ(watcher.items[0].second.reachability.from, Type::kReachabilityUnavailable);
    // Drops the start value, so that the list compared at the end holds just the four changes made
    // below.
    watcher.items.clear();
    using Path = pvsim::Reachability::Path;
    const struct {
        Path path;
        Type::Reachability expected;
    } cases[] = {
        {Path::Cellular, Type::kReachabilitySmall},
        {Path::WiFi, Type::kReachabilityLarge},
        {Path::None, Type::kReachabilityUnavailable},
        {Path::WiFi, Type::kReachabilityLarge},
    };
    std::vector<std::pair<int, int>> expected;
    Type::Reachability previous = Type::kReachabilityUnavailable;
    for (const auto& c : cases) {
        pvsim::Reachability::setPath(c.path);
        pvtest::drain();
        EXPECT_EQ(fStatus->syncgetReachability(), c.expected);
        expected.push_back({Type::kNotificationReachability, c.expected});
        // The from field has to chain: each record starts where the one before it ended.
        EXPECT_EQ(watcher.items.back().second.reachability.from, previous);
        previous = c.expected;
    }
    EXPECT_EQ(watcher.reachability(), expected);
    // 0x6 still maps to class 2, the class that the last case left behind, so the service stores
    // and logs it without publishing.
    pvsim::Reachability::setFlags(0x2 | 0x4); // another flag set, the same class
    pvtest::drain();
    EXPECT_EQ(watcher.items.size(), expected.size()) << "an unchanged class publishes nothing";
}

// Moves the virtual clock over the edge of the three-second window and checks the sleep flag on
// the way.
TEST_F(QJDaemonStatusTests, RecentlyWokeWithinThreeSecondsOfPowerOnAndAboutToSleepWhileSleeping) {
    Heard& watcher = listen({Type::kNotificationReachability});
    watcher.items.clear();
    // Each call has to move to a different class than the one before, or nothing is published and
    // the last item would be an old record.
    auto change = [&](pvsim::Reachability::Path path) {
        pvsim::Reachability::setPath(path);
        pvtest::drain();
        return watcher.items.back().second.reachability;
    };
    EXPECT_FALSE(change(pvsim::Reachability::Path::WiFi).recentlyWoke) << "no wake yet (wake time 0)";

    pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillSleep);
    pvtest::drain();
    EXPECT_TRUE(change(pvsim::Reachability::Path::None).aboutToSleep);

    pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillPowerOn);
    pvtest::drain();
    // 2.9 s is inside the window. The further 0.1 s below lands on 3 s, which is outside it
    // because the comparison is strict.
    fClock.advance(2.9);
    auto woke = change(pvsim::Reachability::Path::WiFi);
    EXPECT_TRUE(woke.recentlyWoke);
    EXPECT_FALSE(woke.aboutToSleep);
    fClock.advance(0.1);
    EXPECT_FALSE(change(pvsim::Reachability::Path::None).recentlyWoke) << "3 s after the wake";
}

TEST_F(QJDaemonStatusTests, TakesTheReachabilityAtStartAndStopsFollowingOnceRetired) {
    pvsim::Reachability::setPath(pvsim::Reachability::Path::Cellular);
    // The service made by SetUp started without a network. A fresh one is needed to show that the
    // cellular path is read at start.
    startWithNewVendor();
    ASSERT_NE(fStatus, nullptr);
    EXPECT_EQ(fStatus->syncgetReachability(), Type::kReachabilitySmall);
    Heard& late = listen({Type::kNotificationReachability});
    // Kind 6 with class 1: the kept start record, reaching a client that registered after the
    // start.
    EXPECT_EQ(late.reachability(), (std::vector<std::pair<int, int>>{{6, 1}}));

    fVendor->retireAllServices();
    pvtest::drain();
    late.items.clear();
    // The platform still reports a change after the retirement. The service has taken its callback
    // and queue away by then, so the client's list stays empty.
    pvsim::Reachability::setPath(pvsim::Reachability::Path::WiFi);
    pvtest::drain();
    EXPECT_TRUE(late.items.empty()) << "a retired service posts nothing";
    EXPECT_FALSE(lingering());
}

// The sleep acknowledgement waits for the last keep-alive client.
TEST_F(QJDaemonStatusTests, SleepIsAcknowledgedOnlyAfterTheLastKeepAliveClientGoes) {
    Heard& watcher = listen({Type::kNotificationSleep, Type::kNotificationWake});
    EXPECT_FALSE(keepAlive(false, 1)) << "removing from an empty set";
    EXPECT_TRUE(keepAlive(true, 1));
    EXPECT_TRUE(keepAlive(true, 2));
    // Identifiers form a set. Because 2 counts once, a single removal of it below is enough.
    EXPECT_TRUE(keepAlive(true, 2)) << "a repeated identifier changes nothing";
    // The two clients share one transaction.
    EXPECT_EQ(PVTransaction::count("QJDaemonStatus.keepalive"), 1u);

    const intptr_t id = pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillSleep);
    pvtest::drain();
    EXPECT_EQ(watcher.kinds(), std::vector<int>{2});
    EXPECT_TRUE(fStatus->syncgetIsSleeping());
    EXPECT_EQ(PVTransaction::count("QJDaemonStatus.sleeping"), 1u);
    // The announcement has gone out and the service is sleeping, but the platform's message is
    // still unanswered because clients 1 and 2 hold it.
    EXPECT_TRUE(pvsim::SystemPower::acknowledgements().empty());
    EXPECT_FALSE(keepAlive(true, 3)) << "no new claim on a coming sleep";
    EXPECT_TRUE(keepAlive(false, 1));
    EXPECT_TRUE(pvsim::SystemPower::acknowledgements().empty()) << "one keep-alive client is left";
    EXPECT_TRUE(keepAlive(false, 2));
    // Removing the last client sends the acknowledgement, carrying the identifier of the message
    // that was held back. No drain is needed, so it happens within the call.
    EXPECT_EQ(pvsim::SystemPower::acknowledgements(), std::vector<intptr_t>{id});
    EXPECT_EQ(PVTransaction::count("QJDaemonStatus.keepalive"), 0u);

    // Power-on ends the sleeping state and publishes a wake, yet the transaction lasts until the
    // later has-powered-on message.
    pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillPowerOn);
    pvtest::drain();
    EXPECT_EQ(watcher.kinds(), (std::vector<int>{2, 3}));
    EXPECT_FALSE(fStatus->syncgetIsSleeping());
    EXPECT_EQ(PVTransaction::count("QJDaemonStatus.sleeping"), 1u) << "held until has-powered-on";
    // The virtual clock has not moved since the message, so the recorded wake time must equal the
    // current time exactly.
    onStatusObject([&](QJDaemonStatus& s) { EXPECT_EQ(s.wakeTime(), fClock.absoluteTime()); });
    pvsim::SystemPower::send(kPVSystemPowerMessageSystemHasPoweredOn);
    pvtest::drain();
    EXPECT_EQ(PVTransaction::count("QJDaemonStatus.sleeping"), 0u);
    EXPECT_EQ(watcher.kinds(), (std::vector<int>{2, 3})) << "has-powered-on publishes nothing";
}

// A platform callback enters through its named trampoline: the profiling hook hears the name of the
// power message's handler and of a named notification's, as it does every other service's callbacks.
TEST_F(QJDaemonStatusTests, PlatformCallbacksNameThemselvesToTheProfilingHook) {
    // Collects names for as long as it lives, so it is made before the first platform message is
    // sent.
    QJProfiledNames profiled;
    pvsim::SystemPower::send(kPVSystemPowerMessageCanSystemSleep);
    PVNotify::setState(QJDaemonStatus::kDisplayNotification, 1);
    PVNotify::post(QJDaemonStatus::kDisplayNotification);
    pvtest::drain();
    EXPECT_TRUE(profiled.contains("QJDaemonStatus::onPowerNotification"));
    EXPECT_TRUE(profiled.contains("QJDaemonStatus::onDisplayNotification"));
}

// The service's lines go to the legacy log too, as the daemon's other diagnostic lines do.
TEST_F(QJDaemonStatusTests, TheServicesLinesAlsoGoToTheLegacyLog) {
    QJLegacyLineCapture legacy;
    // Adding and removing a client produces the registration line that is looked for below.
    EXPECT_TRUE(keepAlive(true, 7));
    EXPECT_TRUE(keepAlive(false, 7));
    pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillSleep);
    pvtest::drain();
    fStatus->notifyMigrationPerformed();
    pvtest::drain();
    EXPECT_EQ(legacy.levelOf("system entering sleep"), 2);
    EXPECT_EQ(legacy.levelOf("Notifying clients that migration is being performed"), 2);
    EXPECT_TRUE(legacy.contains("Updating keep-alive client registration"));
    // A second will-sleep with no wake between them: the transaction is already held, and the line
    // comes at level 0, the error level, where the ordinary lines have 2.
    pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillSleep);
    pvtest::drain();
    EXPECT_EQ(legacy.levelOf("Already holding sleep state transaction on will sleep"), 0);
}

// With no keep-alive client nothing delays the answers, so both identifiers are acknowledged in
// the order they were sent.
TEST_F(QJDaemonStatusTests, SleepWithoutKeepAliveClientsAndTheCanSleepQueryAreAcknowledgedAtOnce) {
    const intptr_t query = pvsim::SystemPower::send(kPVSystemPowerMessageCanSystemSleep);
    const intptr_t sleep = pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillSleep);
    pvtest::drain();
    EXPECT_EQ(pvsim::SystemPower::acknowledgements(), (std::vector<intptr_t>{query, sleep}));
    pvtest::LogCapture log;
    pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillSleep);
    pvtest::drain();
    EXPECT_TRUE(log.contains("Already holding sleep state transaction on will sleep"));
    EXPECT_EQ(PVTransaction::count("QJDaemonStatus.sleeping"), 1u) << "replaced, not added";
    pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillNotSleep);
    // The first of the two messages releases the transaction. The second finds none and brings the
    // warning checked below, and the count stays at 0.
    pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillNotSleep);
    pvtest::drain();
    EXPECT_EQ(PVTransaction::count("QJDaemonStatus.sleeping"), 0u);
    EXPECT_TRUE(log.contains("#warning No sleep state tranaction on will not sleep"));
}

TEST_F(QJDaemonStatusTests, TheStateDumpIsFortyBytes) {
    onStatusObject([](QJDaemonStatus& status) {
        auto& tracker = status.stateTracker();
        unsigned char buffer[48];
        // Fills the buffer with a pattern, so that a write beyond the record would show at byte
        // 40.
        std::memset(buffer, 0xAA, sizeof(buffer));
        pvtest::LogCapture log;
        // One byte too few: the dump refuses and logs instead of writing a part of the record.
        EXPECT_FALSE(tracker.dumpState(buffer, 39));
        EXPECT_TRUE(log.contains("state dump failure"));
        EXPECT_TRUE(tracker.dumpState(buffer, sizeof(buffer)));
        EXPECT_EQ(buffer[40], 0xAA) << "exactly 40 bytes are written";
        _QJDaemonStatusStateTrackerState state;
        std::memcpy(&state, buffer, 40);
        // Nobody has registered for the battery in this test, so the record still has its initial
        // level. The thermal level, in contrast, was read when the service started.
        EXPECT_EQ(state.batteryData.level, -1) << "no battery registration yet";
        EXPECT_EQ(state.thermalLevel, 0) << "the start reading replaced -1";
        EXPECT_EQ(QJDaemonStatusStateTracker::trackerStateSize(), 40u);
        EXPECT_STREQ(QJDaemonStatusStateTracker::trackerStateTypeName(), "_QJDaemonStatusStateTrackerState");

        log.clear();
        // Three properties change in one transaction, which is logged as a single line.
        tracker.updateState([](QJDaemonStatusStateTracker& t) {
            t.setAirplaneMode(true);
            t.setReachability(2);
            t.setRestrictedMode(true);
        });
        EXPECT_EQ(log.count("state transition"), 1u) << "one allStates line, no per-property lines";
        tracker.dumpState(buffer, 40);
        // Byte 32 is airplane mode, byte 35 the restricted mode, and byte 24 the low byte of the
        // reachability, here 2.
        EXPECT_EQ(buffer[32], 1);
        EXPECT_EQ(buffer[35], 1);
        EXPECT_EQ(buffer[24], 2);
    });
}

// The system's state dump reaches the running service's tracker: its 40-byte record while the service
// runs, none once it has gone.
TEST_F(QJDaemonStatusTests, TheSystemStateDumpHoldsTheServicesRecordWhileItRuns) {
    // Keeps just the records with the tracker's type name, since the system dump may hold those of
    // other trackers.
    const auto trackerRecords = [] {
        std::vector<PVStateTracker::DumpRecord> out;
        for (auto& record : PVStateTracker::collectDump())
            if (record.typeName == "_QJDaemonStatusStateTrackerState")
                out.push_back(record);
        return out;
    };
    onStatusObject([](QJDaemonStatus& status) { status.stateTracker().setAirplaneMode(true); });
    auto records = trackerRecords();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].bytes.size(), 40u);
    _QJDaemonStatusStateTrackerState dumped;
    std::memcpy(&dumped, records[0].bytes.data(), 40);
    EXPECT_TRUE(dumped.airplaneMode);
    EXPECT_EQ(dumped.batteryData.level, -1);
    EXPECT_EQ(dumped.thermalLevel, 0) << "the start reading";

    // The test gives up its own proxy first, then retires the service. After the drain the tracker
    // must have withdrawn its record.
    fStatus.reset();
    fVendor->retireAllServices();
    pvtest::drain();
    EXPECT_TRUE(trackerRecords().empty());
}

// A new tracker logs its initial state ("init", the new state only) and then its life cycle; going, its
// life cycle back to none.
TEST(QJDaemonStatusStateTracker, TheInitialStateIsLoggedBeforeTheLifeCycle) {
    auto silo = QJDispatchSilo::create("TrackerSilo");
    pvtest::LogCapture log;
    silo->sync([&] {
        // The last argument sets up the state before the life cycle begins. Its thermal level of
        // -1 must show up within the init line and not as a property change of its own.
        QJDaemonStatusStateTracker tracker(*silo, nullptr,
                                           [](QJDaemonStatusStateTracker& t) { t.setThermalLevel(-1); });
    });
    std::vector<std::string> properties;
    for (const std::string& line : log.lines()) {
        // Cuts the property's name out of each line: the searched text is 12 characters long, so
        // the name starts at at + 12 and runs to the next quote.
        const size_t at = line.find("\"property\":\"");
        if (line.find("\"state\":\"DaemonStatus\"") != std::string::npos && at != std::string::npos)
            properties.push_back(line.substr(at + 12, line.find('"', at + 12) - at - 12));
    }
    // The tracker is created and destroyed inside the one synchronous block, so both life cycle
    // lines are there: the one for its start and the one for its end.
    EXPECT_EQ(properties, (std::vector<std::string>{"init", "lifecycle", "lifecycle"}));
    EXPECT_TRUE(log.contains("\"property\":\"init\", \"new\":{\"_QJDaemonStatusStateTrackerState\":"))
        << "the initial state has no old value";
}

TEST(QJDaemonStatusStateTrackerDeath, ATransactionInsideAnotherIsABrokenInvariant) {
    auto silo = QJDispatchSilo::create("TrackerSilo");
    // The statement runs in a child process, which is expected to die with this message. The test
    // process itself goes on.
    EXPECT_DEATH(silo->sync([&] {
        PVLogSetShowPrivate(true);
        QJDaemonStatusStateTracker tracker(*silo, nullptr);
        // The inner updateState starts while the outer one's block is still running, which is the
        // nesting that the tracker asserts against.
        tracker.updateState(
            [](QJDaemonStatusStateTracker& t) { t.updateState([](QJDaemonStatusStateTracker&) {}); });
    }),
                 "\"msg\":\"Already in a transaction. DaemonStatus threading bug\\?\", \"event\":\"assert\", "
                 "\"condition\":\"!_inTransaction\"");
}

// What the platform itself reports reaches the system's state dump at the record's offsets, and each
// change its transition line: the reachability as a 64-bit value, the thermal level as an integer.
TEST_F(QJDaemonStatusTests, TheStateDumpHoldsWhatThePlatformReported) {
    // Battery sources are watched once a client registers for kind 7. Without this line the dump
    // would keep the level -1.
    listen({Type::kNotificationBattery});
    pvtest::LogCapture log;
    // The description begins with usb and ends in tolvi, and the prefix wins, so the charger type
    // expected below is USB.
    pvsim::PowerSources::set(1, battery(80, 100, true, "usb tolvi", true));
    pvsim::Reachability::setPath(pvsim::Reachability::Path::WiFi);
    pvsim::Thermal::setLevel(2);
    pvsim::Radio::setAirplaneMode(true);
    pvsim::Radio::setPreference("LowPowerMode", PVBoolean::create(true));
    pvsim::Push::setConnected(true);
    // Setting the state alone tells nobody. The post on the next line makes the service read it.
    PVNotify::setState(QJDaemonStatus::kBatterySaverNotification, 1);
    PVNotify::post(QJDaemonStatus::kBatterySaverNotification);
    pvtest::drain();
    std::vector<unsigned char> bytes;
    for (auto& record : PVStateTracker::collectDump())
        if (record.typeName == "_QJDaemonStatusStateTrackerState")
            bytes = record.bytes;
    ASSERT_EQ(bytes.size(), 40u);
    // Copies the four bytes out instead of casting the pointer, because a byte vector gives no
    // promise of alignment for an integer.
    const auto int32At = [&](size_t offset) {
        int32_t value;
        std::memcpy(&value, bytes.data() + offset, 4);
        return value;
    };
    double level;
    std::memcpy(&level, bytes.data(), 8);
    EXPECT_EQ(level, 80);
    // The source was unplugged at registration and is plugged in now, so connected is 1 while
    // wasConnected still shows the earlier 0.
    EXPECT_EQ((std::vector<int>{bytes[8], bytes[9], bytes[16]}), (std::vector<int>{1, 1, 0}))
        << "charged, connected, was connected";
    EXPECT_EQ(int32At(12), Type::kChargerTypeUsb);
    EXPECT_EQ(int32At(20), 7) << "the adapter's family code";
    EXPECT_EQ(int32At(24), Type::kReachabilityLarge);
    EXPECT_EQ(int32At(28), 2) << "thermal level";
    EXPECT_EQ((std::vector<int>{bytes[32], bytes[33], bytes[34], bytes[35]}), (std::vector<int>{1, 1, 1, 1}))
        << "airplane mode, battery saver mode, push service, restricted mode";

    // The value is printed byte by byte, lowest first, so class 2 as a 64-bit number begins with
    // 02 and is followed by zeros.
    EXPECT_TRUE(log.contains("\"property\":\"reachability\", \"old\":{\"QJDaemonStatus_Type::Reachability\":"
                             "\"0000000000000000\"}, \"new\":{\"QJDaemonStatus_Type::Reachability\":"
                             "\"0200000000000000\"}}"));
    EXPECT_TRUE(log.contains("\"property\":\"thermalLevel\", \"old\":0, \"new\":2}"));
    EXPECT_TRUE(
        log.contains("\"property\":\"airplaneMode\", \"old\":{\"bool\":\"00\"}, \"new\":{\"bool\":\"01\"}}"));
}

TEST_F(QJDaemonStatusTests, BatteryLevelIsClampedAndOnlyRealChangesPublish) {
    Heard& watcher = listen({Type::kNotificationBattery});
    // The stored level was -1, so 50 is a change of 51 points and gets published.
    ASSERT_EQ(watcher.items.size(), 1u) << "the first reading always publishes";
    EXPECT_EQ(watcher.items[0].second.battery.level, 50);
    // The cases build on each other, since each reading is compared with the last published record
    // and not with the case before it.
    const struct {
        PVDictionaryRef properties;
        bool publishes;
        double level;
    } cases[] = {
        {battery(50, 0, false), false, 50},    // maximum 0 divides by 100
        {battery(101, 200, false), false, 50}, // 50.5: below 1
        {battery(51, 100, false), true, 51},   // exactly 1
        {battery(150, 100, false), true, 100}, // above the maximum
        {battery(-5, 100, false), true, 0},
        {battery(0, 100, true), true, 0},              // connected
        {battery(0, 100, true, "usb tolvi"), true, 0}, // charger type
    };
    for (const auto& c : cases) {
        const size_t before = watcher.items.size();
        pvsim::PowerSources::set(1, c.properties);
        pvtest::drain();
        EXPECT_EQ(watcher.items.size(), before + (c.publishes ? 1 : 0));
        // Shows that a dropped reading is not stored either: after 50.5 the tracker still says 50,
        // so the following 51 is a full point away.
        onStatusObject([&](QJDaemonStatus& s) { EXPECT_EQ(s.stateTracker().batteryData().level, c.level); });
    }
    const auto& last = watcher.items.back().second.battery;
    EXPECT_EQ(last.chargerType, Type::kChargerTypeUsb);
    EXPECT_EQ(last.chargerFamily, 7);
    // The last case changed just the charger. The record before it was already connected, and that
    // is what wasConnected reports.
    EXPECT_TRUE(last.wasConnected);
    bool connected = false;
    // The answer comes as a reply to the client silo, and fromClientSilo drains before it returns,
    // so the variable is set by the next check.
    fromClientSilo([&](QJDaemonStatusProtocol& p) {
        p.fetchIsBatteryConnectedWithReply([&](bool c) { connected = c; });
    });
    EXPECT_TRUE(connected);

    pvtest::LogCapture log;
    // A source that reports no maximum gives no record; the reason is logged.
    pvsim::PowerSources::set(1, PVDictionary::create({{"CurrentCapacity", PVNumber::createSInt64(1)}}));
    pvtest::drain();
    EXPECT_TRUE(log.contains("cannot find current or maximum capacity"));
}

// Every source matched at registration stays watched, not only the last one.
TEST_F(QJDaemonStatusTests, EveryMatchedPowerSourceStaysWatched) {
    // The second source has to exist before listen, because sources are matched once, at
    // registration.
    pvsim::PowerSources::set(2, battery(50, 100, false));
    Heard& watcher = listen({Type::kNotificationBattery});
    // Both sources start with equal readings, so the second one published nothing at registration.
    // The tests below count from here.
    const size_t before = watcher.items.size();
    pvsim::PowerSources::set(1, battery(80, 100, true));
    pvtest::drain();
    ASSERT_EQ(watcher.items.size(), before + 1) << "a change of the first source is published";
    EXPECT_EQ(watcher.items.back().second.battery.level, 80);
    // The tracker holds one battery record for all sources. The 20 is therefore compared with the
    // 80 that came from the other source.
    pvsim::PowerSources::set(2, battery(20, 100, false));
    pvtest::drain();
    ASSERT_EQ(watcher.items.size(), before + 2);
    EXPECT_EQ(watcher.items.back().second.battery.level, 20);
}

TEST_F(QJDaemonStatusTests, ChargerTypeFromTheAdapterDescription) {
    // "usbtolvi" shows the prefix winning over the ending, and "tolvi pad" that tolvi counts at
    // the end of the text and nowhere else.
    const struct {
        const char* description;
        int32_t expected;
    } cases[] = {
        {"battery", Type::kChargerTypeNone},    {"usb", Type::kChargerTypeUsb},
        {"usbtolvi", Type::kChargerTypeUsb},    {"external 5W", Type::kChargerTypeExternal},
        {"pad tolvi", Type::kChargerTypeTolvi}, {"tolvi pad", Type::kChargerTypeUnknown},
        {nullptr, Type::kChargerTypeUnknown},
    };
    for (const auto& c : cases) {
        std::string text = c.description ? c.description : "";
        EXPECT_EQ(QJDaemonStatus::chargerTypeFromDescription(c.description ? &text : nullptr), c.expected)
            << text;
    }
}

// The device profile says whether the device has a battery gauge ("gas-gauge-battery"): without one,
// battery changes are never registered for, though the platform simulates a battery all the same.
TEST_F(QJDaemonStatusTests, WithoutABatteryGaugeBatteryIsNeverPublished) {
    pvtest::TemporaryRoot root;
    // Starts from the default profile and replaces one answer, so that everything else about the
    // device stays as in the other tests.
    PVDictionary::Map profile = PVDevice::defaultProfile()->entries();
    PVDictionary::Map answers = PVCast<PVDictionary>(profile["Answers"])->entries();
    answers["gas-gauge-battery"] = PVBoolean::falseValue();
    profile["Answers"] = PVDictionary::create(std::move(answers));
    pvtest::writeDeviceProfile(root, PVDictionary::create(std::move(profile)));
    // The service started by SetUp ran under the default profile, so a new one is started once the
    // changed profile is written.
    startWithNewVendor();
    pvtest::LogCapture log;
    Heard& first = listen({Type::kNotificationBattery});
    // With the first client gone, the next one counts as a first registration again. The earlier
    // attempt was not marked as done, so it is repeated.
    fClients.clear();
    pvtest::drain();
    Heard& second = listen({Type::kNotificationBattery});
    EXPECT_TRUE(first.items.empty() && second.items.empty());
    // One line per attempt, which proves that the second client did cause another try.
    EXPECT_EQ(log.count("battery-less device, no-op"), 2u);
    EXPECT_FALSE(log.contains("registering for battery status changed"));
    // Ends the clients and the service while the temporary root still exists. TearDown does the
    // same, but after root has been destroyed.
    fUniverse->silo()->sync([this] { fClients.clear(); });
    fVendor->retireAllServices();
    pvtest::drain();
}

TEST_F(QJDaemonStatusTests, ThermalIsPublishedOncePerChange) {
    Heard& watcher = listen({Type::kNotificationThermal});
    ASSERT_EQ(watcher.items.size(), 1u);
    EXPECT_EQ(watcher.items[0].second.value, 0);
    // Both posts are waiting when the drain begins. The first handler run publishes 2, and the
    // second finds 2 already stored, so one record results.
    pvsim::Thermal::setLevel(2);
    pvsim::Thermal::setLevel(2);
    pvtest::drain();
    pvsim::Thermal::setLevel(0);
    pvtest::drain();
    // The start value, the rise to 2 and the return to 0.
    ASSERT_EQ(watcher.items.size(), 3u);
    EXPECT_EQ(watcher.items[1].second.value, 2);
    EXPECT_EQ(watcher.items[2].second.value, 0);
}

TEST_F(QJDaemonStatusTests, NamedNotificationsRadioAndRestrictedModeArePublished) {
    Heard& watcher = listen({Type::kNotificationDisplay, Type::kNotificationLockScreen,
                             Type::kNotificationBatterySaverMode, Type::kNotificationRestrictedPowerMode,
                             Type::kNotificationAirplaneMode});
    // The kept values arrive in the order of registration, which is why 16 stands before 15.
    EXPECT_EQ(watcher.kinds(), (std::vector<int>{10, 11, 16, 15})) << "airplane mode is only stored at start";
    EXPECT_TRUE(watcher.items[0].second.flag) << "state 0 is display on";
    watcher.items.clear();
    PVNotify::setState(QJDaemonStatus::kDisplayNotification, 1);
    PVNotify::post(QJDaemonStatus::kDisplayNotification);
    // A state other than 0 or 1, to show that any non-zero value means locked.
    PVNotify::setState(QJDaemonStatus::kLockNotification, 5);
    PVNotify::post(QJDaemonStatus::kLockNotification);
    PVNotify::post(QJDaemonStatus::kLockNotification); // unchanged, published again
    pvsim::Radio::setAirplaneMode(true);
    // Passes the notification type 1 explicitly. The value is already true, but the service does
    // not read it until the next call sends its default type.
    pvsim::Radio::setPreference("LowPowerMode", PVBoolean::create(true), 1); // no apply bit
    pvtest::drain();
    pvsim::Radio::setPreference("LowPowerMode", PVBoolean::create(true));
    pvtest::drain();
    // A value of the wrong type is still a change that carries the apply bit, so it is published,
    // as false.
    pvsim::Radio::setPreference("LowPowerMode", PVString::create("yes"));
    pvtest::drain();
    // Two lock records for two posts, then airplane mode, then one record for each of the two
    // restricted mode changes that were applied.
    ASSERT_EQ(watcher.kinds(), (std::vector<int>{10, 11, 11, 8, 15, 15}));
    EXPECT_FALSE(watcher.items[0].second.flag);
    EXPECT_TRUE(watcher.items[1].second.flag);
    EXPECT_TRUE(watcher.items[3].second.flag);
    EXPECT_TRUE(watcher.items[4].second.flag);
    EXPECT_FALSE(watcher.items[5].second.flag) << "not a boolean: false";
    EXPECT_TRUE(fStatus->syncgetAirplaneMode());
}

// The push connection's changes come on the main run loop and are published from the silo, each one.
TEST_F(QJDaemonStatusTests, PushServiceChangesArePublished) {
    EXPECT_FALSE(fStatus->syncgetPushServiceConnectionState());
    Heard& watcher = listen({Type::kNotificationPushService});
    EXPECT_TRUE(watcher.items.empty()) << "the state at start is not published";
    pvsim::Push::setConnected(true);
    // Drained after each change, so that the state can be asked for in between and the two records
    // stay distinct.
    pvtest::drain();
    EXPECT_TRUE(fStatus->syncgetPushServiceConnectionState());
    pvsim::Push::setConnected(false);
    pvtest::drain();
    ASSERT_EQ(watcher.kinds(), (std::vector<int>{12, 12}));
    EXPECT_TRUE(watcher.items[0].second.flag);
    EXPECT_FALSE(watcher.items[1].second.flag);
    EXPECT_FALSE(fStatus->syncgetPushServiceConnectionState());
}

// A service starting while the push service is up reads it; one whose connection cannot be made answers
// not connected.
TEST_F(QJDaemonStatusTests, PushServiceStateAtStart) {
    pvsim::Push::setConnected(true);
    // The connection is already up when this service starts, so the answer comes from the state
    // read during set-up and not from a reported change.
    startWithNewVendor();
    EXPECT_TRUE(fStatus->syncgetPushServiceConnectionState());
    pvsim::Push::setCreationFails(true);
    // Started with the push simulator still set to connected. The answer is false all the same,
    // because no connection could be made to ask.
    startWithNewVendor();
    EXPECT_FALSE(fStatus->syncgetPushServiceConnectionState());
}

// A reachability that cannot be set up does not cost the other watchers.
TEST_F(QJDaemonStatusTests, AFailedReachabilitySetUpStillSetsUpTheLaterWatchers) {
    pvsim::Reachability::setCreationFails(true);
    pvsim::Radio::setAirplaneMode(true);
    pvtest::LogCapture log;
    // Both settings above have to be in place before this start, since the reachability is created
    // and airplane mode read during set-up.
    startWithNewVendor();
    EXPECT_TRUE(log.contains("could not create network reachability"));
    Heard& watcher = listen({Type::kNotificationReachability, Type::kNotificationDisplay,
                             Type::kNotificationThermal, Type::kNotificationRestrictedPowerMode});
    // No kind 6, although the client registered for it: without a reachability object no start
    // value was published, so none is kept.
    EXPECT_EQ(watcher.kinds(), (std::vector<int>{10, 14, 15}));
    EXPECT_TRUE(fStatus->syncgetAirplaneMode());
    pvsim::Thermal::setLevel(3);
    pvtest::drain();
    EXPECT_EQ(watcher.kinds().back(), 14);
    // Lets reachability be created again for whatever runs next.
    pvsim::Reachability::setCreationFails(false);
}

TEST_F(QJDaemonStatusTests, OperationsAnswerTheirDefaults) {
    // The variables start with values that differ from the expected answers, so a reply that never
    // came would fail the checks.
    int32_t count = -1;
    bool connected = true;
    int64_t value = 0;
    fromClientSilo([&](QJDaemonStatusProtocol& p) {
        p.fetchWirelessModemClientCountWithReply([&](int32_t c) { count = c; });
        p.fetchIsBatteryConnectedWithReply([&](bool c) { connected = c; });
        p.doAsyncOnDaemonStatusWithReply([](QJDaemonStatus&) -> int64_t { return 42; },
                                         [&](int64_t v) { value = v; });
    });
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(connected) << "no battery record before a battery registration";
    EXPECT_EQ(value, 42);
    bool ran = false;
    EXPECT_FALSE(fStatus->syncgetDoSyncOnDaemonStatus([&](QJDaemonStatus& s) {
        ran = true;
        // The name of a kind is simply its number in decimal.
        EXPECT_EQ(s.notificationName(12), "12");
    }));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(fStatus->syncgetPushServiceConnectionState()) << "no push service on this platform";

    Heard& watcher = listen({Type::kNotificationMigration});
    fStatus->notifyMigrationPerformed();
    pvtest::drain();
    EXPECT_EQ(watcher.kinds(), std::vector<int>{9});
    Heard& late = listen({Type::kNotificationMigration});
    // The first migration client has already been told, but a client registering afterwards must
    // hear nothing.
    EXPECT_TRUE(late.items.empty()) << "migration is not kept";
}

// The family is a 32-bit code, not a quantity: written as the unsigned number or as its signed 32-bit
// form, the record carries the same bits (the calibration controller compares them with 0xE0024004).
TEST(QJDaemonStatusBatteryInput, TheChargerFamilyKeepsItsThirtyTwoBits) {
    // 0xE0024004 is 3758243844 unsigned and -536723452 as a signed 32-bit number. Both have the
    // same low 32 bits, which are what the record keeps. The null case leaves the key out and
    // expects 0.
    const struct {
        PVTypeRef code;
        uint32_t family;
    } cases[] = {
        {PVNumber::createSInt64(0xE0024004ll), 0xE0024004u},
        {PVNumber::createSInt64(int32_t(0xE0024004u)), 0xE0024004u},
        {PVNumber::createSInt64(7), 7u},
        {nullptr, 0u},
    };
    for (const auto& c : cases) {
        PVDictionary::Map adapter{{"Description", PVString::create("usb")}};
        if (c.code)
            adapter.emplace("FamilyCode", c.code);
        // FullyCharged is left out on purpose of the list: it is optional, so the record is still
        // made, with charged false.
        auto properties = PVDictionary::create({{"CurrentCapacity", PVNumber::createSInt64(90)},
                                                {"MaxCapacity", PVNumber::createSInt64(100)},
                                                {"ExternalConnected", PVBoolean::create(true)},
                                                {"AdapterDetails", PVDictionary::create(std::move(adapter))}});
        Type::Battery battery = Type::kInitialBattery;
        int64_t current = 0, maximum = 0;
        pvtest::LogCapture quiet;
        ASSERT_TRUE(QJDaemonStatus::batteryFromProperties(properties, battery, current, maximum));
        // The field is signed, so it is turned back to unsigned before the comparison.
        EXPECT_EQ(uint32_t(battery.chargerFamily), c.family);
    }
}

// Power-source properties are the platform's (the host's files among them): any mix of types and values
// gives a record with a level in 0 to 100, or none, and never ends the daemon.
TEST(QJDaemonStatusBatteryInput, RandomPropertiesGiveABoundedRecordOrNone) {
    // A fixed seed gives the same 2000 dictionaries on every run, so a failure can be repeated.
    std::mt19937 random(19);
    const char* keys[] = {"CurrentCapacity", "MaxCapacity", "ExternalConnected", "FullyCharged",
                          "AdapterDetails"};
    // Returns a value of random type, or null, which leaves the key out. Wrong types and missing
    // keys are thus as common as usable ones.
    auto randomValue = [&](int depth) -> PVTypeRef {
        switch (random() % 6) {
        case 0:
            // Both operands are widened to 64 bits first. The product stays below 2 to the power
            // 44, so the arithmetic cannot overflow, and negative results are frequent.
            return PVNumber::createSInt64(int64_t(random()) - int64_t(random()) * 4096);
        case 1:
            // Most of these doubles lie far outside the range of a 64-bit integer, which tries the
            // conversion done when a capacity is read.
            return PVNumber::createDouble(std::uniform_real_distribution<double>(-1e300, 1e300)(random));
        case 2:
            return PVBoolean::create(random() % 2);
        case 3:
            return PVString::create(std::string(random() % 12, char('a' + random() % 26)));
        case 4:
            if (depth == 0)
                return PVDictionary::create(
                    {{"Description", PVString::create(random() % 2 ? "usb" : "tolvi")},
                     {"FamilyCode", PVNumber::createSInt64(int64_t(random()) << 20)}});
            return PVNumber::createSInt64(0);
        default:
            return nullptr;
        }
    };
    pvtest::LogCapture quiet;
    for (int i = 0; i < 2000; ++i) {
        PVDictionary::Map entries;
        for (const char* key : keys)
            if (auto value = randomValue(0))
                entries.emplace(key, value);
        Type::Battery battery = Type::kInitialBattery;
        int64_t current = 0, maximum = 0;
        // A false result is acceptable for a random dictionary. The bounds are checked when a
        // record was made.
        if (QJDaemonStatus::batteryFromProperties(PVDictionary::create(std::move(entries)), battery, current,
                                                  maximum)) {
            EXPECT_GE(battery.level, 0);
            EXPECT_LE(battery.level, 100);
        }
    }
    // Left uninitialised: with a null dictionary the first read fails and the function returns
    // before it writes to battery, which is not looked at afterwards.
    Type::Battery battery;
    int64_t current = 0, maximum = 0;
    EXPECT_FALSE(QJDaemonStatus::batteryFromProperties(nullptr, battery, current, maximum));
}
