// Client state and service use, departure and teardown, and the events of other services, on a client
// manager whose location clients are test doubles connected over the real registration socket.
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestSupport.h"

#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitorAdapter.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitor_Type.h"
#include "Daemon/Shared/BasaltNotifier/QJBasaltNotifier.h"
#include "Daemon/Shared/Bluetooth/QJBluetoothService.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Platform/Bluetooth/PVBluetoothSim.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Process/PVTransaction.h"
#include "Shared/IPC/Tests/QJConnectionTestSupport.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_client_manager_state_tests {

using namespace qjtest;

namespace {

using Use = QJClientManagerLocationClient::LocationUse;

// Builds one entry of a seeded clients file. The key doubles as the BundleId, and the body is
// pasted in as it stands, so it has to be well-formed key and value elements. Callers put one or
// more entries inside a single dict element.
std::string appRecord(const std::string& key, const std::string& body) {
    return "<key>" + key + "</key><dict><key>BundleId</key><string>" + key + "</string>" + body + "</dict>";
}

// The assertion flush hooks below are lambdas without captures, so they reach the fixture's log
// through this pointer. It is set only inside death-test statements, which run in the child
// process; in the parent it stays null.
pvtest::LogCapture* gCapture = nullptr;

// Collects what a notifier client hears, in order of arrival. The callback is static and finds its
// object through the context pointer, so a Heard must outlive the client that was given its
// address.
struct Heard {
    std::vector<std::pair<int, std::string>> items; // kind, client key
    static void on(int, const QJClientManager_Type::Notification& kind,
                   const QJClientManager_Type::NotificationData& data, void* context) {
        static_cast<Heard*>(context)->items.push_back({kind, data.name.key()});
    }
};

// The peers are the far ends of the connections and live on a queue of their own, while the
// manager's state is read and changed through onSilo. A test therefore drains after acting on a
// peer and before it looks at the manager.
class ClientManagerState : public ClientManagerFixture {
protected:
    // The peers go first, each deleted on its own queue, and the drain lets the resulting work run
    // while the manager's fixture is still up. The base teardown comes last for that reason.
    void TearDown() override {
        for (QJConnection* connection : fPeers)
            onQueue(fPeerQueue, [connection] { connection->deferredDelete(); });
        pvtest::drain();
        ClientManagerFixture::TearDown();
    }
    // A connection of the next name and pid; its client manager entry.
    FakeLocationClient* connect() {
        // Cleared first, so that the check below proves this connection made a client and cannot
        // be satisfied by the client of an earlier call.
        fLastClient = nullptr;
        onQueue(fPeerQueue, [&] {
            QJConnection* peer = new QJConnection("com.veltrix.vantaged.registration", fPeerQueue);
            peer->start();
            peer->sendMessage(std::make_shared<QJConnectionMessage>("LocationManager"));
            // Kept as a raw pointer: from here on TearDown is what deletes the peer.
            fPeers.push_back(peer);
        });
        pvtest::drain();
        EXPECT_NE(fLastClient, nullptr);
        return fLastClient;
    }
    // Gives the manager's own end of the connection, not the peer in fPeers. The pointer does not
    // keep the connection alive, so fetch it while the client still exists and afterwards use it
    // to name the connection in a departure.
    QJConnection* connectionOf(FakeLocationClient* client) {
        return onSilo([&] { return client->fConnection.get(); });
    }
    // Sets the use and refreshes in one visit to the silo, so no other silo work runs between the
    // two. A use set on another client of the same application without a refresh is taken into
    // account by this one too.
    void refresh(FakeLocationClient* client, Use use) {
        onSilo([&] {
            client->setLocationUse(use);
            manager().refreshClientState(client, true);
        });
    }
    // Reads the clients file from disk, which shows what was really written, whereas recordHas and
    // recordValue ask the manager's store. A file that cannot be opened reads as an empty string.
    std::string fileContents() {
        std::ifstream in(clientsPath());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    PVDispatchQueueRef fPeerQueue = PVDispatchQueue::createSerial("test.peers");
    std::vector<QJConnection*> fPeers;
};

// Describes a client registered for location; fields not named here keep their defaults. The tests
// pass -1 as the filter where no distance filter is meant to show up in the record.
Use locationUse(double accuracy, double filter, bool background = false) {
    Use use;
    use.locationRegistered = true;
    use.desiredAccuracy = accuracy;
    use.distanceFilter = filter;
    use.backgroundAssertion = background;
    return use;
}

} // namespace

// Coarser accuracies need fewer technologies: 50 gives four codes, 500 two, 5000 one and 6378135
// none. The negative values are no finer distances but get the same full list as 50. The vectors
// are compared element by element, so the order of the codes counts as well.
TEST_F(ClientManagerState, TechnologiesFollowTheDesiredAccuracy) {
    const struct {
        double accuracy;
        std::vector<int32_t> technologies;
    } cases[] = {
        {50, {1, 10, 4, 6}}, {500, {4, 6}},       {5000, {6}},
        {6378135, {}},       {-1, {1, 10, 4, 6}}, {-2, {1, 10, 4, 6}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QJClientManager::copyLocationTechnologiesForAccuracy(c.accuracy), c.technologies)
            << c.accuracy;
}

// Both connections are made under the same nextName, so they share one key and one record, and the
// record must show the combination of their uses.
TEST_F(ClientManagerState, TwoConnectionsOfOneApplicationAreCombined) {
    start();
    const std::string key = nextName.key();
    FakeLocationClient* fine = connect();
    FakeLocationClient* coarse = connect();
    // Set without a refresh: the refresh of the other client has to gather this use by itself. Of
    // the accuracies 100 and 10 the finer 10 wins, and of the filters -1 and 50 the result is -1,
    // which is recorded by leaving the key out.
    onSilo([&] { coarse->setLocationUse(locationUse(100, -1)); });
    refresh(fine, locationUse(10, 50));
    EXPECT_EQ(recordValue(key, "DavezadaZesiredAccuracy"), 10);
    EXPECT_FALSE(recordHas(key, "DavezadaZistanceFilter")) << "the combined filter is -1";
    QJNameValuePair out;
    // Fatal checks here and on the array, because the lines after them dereference the results.
    ASSERT_TRUE(record(key, out));
    auto array = PVCast<PVArray>(out.getDictionary()->valueForKey("LocationTechnologiesInUse"));
    ASSERT_TRUE(array);
    std::vector<int32_t> codes;
    for (size_t i = 0; i < array->count(); ++i) {
        int32_t code = 0;
        PVCast<PVNumber>(array->valueAt(i))->getSInt32(code);
        codes.push_back(code);
    }
    EXPECT_EQ(codes, (std::vector<int32_t>{1, 10, 4, 6}));
    EXPECT_TRUE(recordHas(key, "LocationTimeStarted"));
    EXPECT_EQ(onSilo([&] { return manager().nonSystemLocationClientKeys().count(key); }), 1u);
    EXPECT_TRUE(log.contains("app's client cnt, 2, active, 1"));

    // Spectators alone leave the application inactive; an accuracy of 0 keeps it active without keys.
    onSilo([&] { coarse->setLocationUse(locationUse(2147483646.5, -1)); });
    // Both clients now hold accuracies of the spectator kind, though the two values differ by half
    // a unit, so no client is left to make the application active. The refresh must then remove
    // the keys of the earlier use and record a stop time.
    refresh(fine, locationUse(2147483647.0, -1));
    EXPECT_FALSE(recordHas(key, "DavezadaZesiredAccuracy"));
    EXPECT_FALSE(recordHas(key, "BatchEnabled"));
    EXPECT_TRUE(recordHas(key, "LocationTimeStopped"));
    EXPECT_EQ(onSilo([&] { return manager().locationClientKeys().count(key); }), 0u);
    // The other client is still a spectator, so this one alone makes the application active.
    // DavezadaZesiredAccuracy is missing in both states; BatchEnabled is what tells this one from
    // the inactive one above.
    refresh(fine, locationUse(0, -1));
    EXPECT_FALSE(recordHas(key, "DavezadaZesiredAccuracy"));
    EXPECT_TRUE(recordHas(key, "BatchEnabled")) << "active";
}

// The limit is inclusive: 3000 counts and 3001 does not. The state is handed to setClientState
// directly, so no connection is needed.
TEST_F(ClientManagerState, AHarvestableSystemServiceCountsUpTo3000Metres) {
    start();
    for (const auto& [accuracy, counted] : {std::pair{3000.0, 1u}, std::pair{3001.0, 0u}}) {
        // The accuracy is part of the path, giving Harvest3000.bundle and Harvest3001.bundle. Each
        // case thus has its own key, and the state set for the first cannot make the second look
        // counted.
        Name service = Name::fromBundlePath("/System/Library/LocationBundles/Harvest" +
                                            std::to_string(int(accuracy)) + ".bundle");
        service.isSystemService = true;
        service.isHarvestableSystemService = true;
        QJClientManager_Type::ClientState state;
        state.active = true;
        state.desiredAccuracy = accuracy;
        onSilo([&] { manager().setClientState(service, state); });
        EXPECT_EQ(onSilo([&] { return manager().locationClientKeys().count(service.key()); }), counted);
        // A system service stays out of this set in both cases, even when it is counted in the
        // other one.
        EXPECT_EQ(onSilo([&] { return manager().nonSystemLocationClientKeys().count(service.key()); }), 0u);
    }
}

TEST_F(ClientManagerState, ABackgroundClientLeavingIsWrittenAtOnce) {
    start();
    const std::string key = nextName.key();
    FakeLocationClient* background = connect();
    FakeLocationClient* other = connect();
    // Only the second client's refresh follows, and it covers both. The application then has one
    // ordinary and one background connection.
    onSilo([&] { other->setLocationUse(locationUse(100, -1)); });
    refresh(background, locationUse(10, -1, true));
    EXPECT_TRUE(recordHas(key, "BackgroundLocationTimeStarted"));

    // Both pointers are taken before any departure, since a client object is not to be asked for
    // its connection once it has left.
    QJConnection* otherConnection = connectionOf(other);
    QJConnection* backgroundConnection = connectionOf(background);
    // The ordinary connection leaves first. The background use belongs to the application as a
    // whole, so it must go on for as long as one connection still has it.
    onSilo([&] { manager().handleDisconnection(otherConnection); });
    EXPECT_TRUE(recordHas(key, "BackgroundLocationTimeStarted"))
        << "the background connection is still there";
    onSilo([&] { manager().handleDisconnection(backgroundConnection); });
    EXPECT_TRUE(recordHas(key, "BackgroundLocationTimeStopped"));
    // The clock has not been advanced since the departure, so no periodic write can account for
    // the text in the file.
    EXPECT_NE(fileContents().find("BackgroundLocationTimeStopped"), std::string::npos)
        << "the store is written at once, not at the next periodic write";
    EXPECT_EQ(onSilo([&] { return manager().daemonClientCount(); }), 0u);
}

// The daemon's teardown stores the clients, then the retirement shuts the manager down, which closes the
// sessions still connected: that closing is no client leaving, so a background client is resumed by the
// next start as after a crash, and its use is not written as ended.
TEST_F(ClientManagerState, ABackgroundClientStillConnectedAtShutdownIsResumedByTheNextStart) {
    start();
    const std::string key = nextName.key();
    FakeLocationClient* background = connect();
    refresh(background, locationUse(10, -1, true));
    // Both steps happen in one visit to the silo, in the order of the daemon's teardown: the store
    // is written while the client is still connected, and only then are the sessions closed.
    onSilo([&] {
        QJClientManager::storeAtShutdown();
        manager().shutdown();
    });
    EXPECT_EQ(onSilo([&] { return manager().daemonClientCount(); }), 0u);
    EXPECT_FALSE(recordHas(key, "BackgroundLocationTimeStopped"));
    // The file is checked as well as the store, because the file is what the next start reads.
    EXPECT_EQ(fileContents().find("BackgroundLocationTimeStopped"), std::string::npos)
        << "the closing at shutdown was written as the client's stop";
    stop();
    // Emptied between the two runs, so that the line looked for below can only come from the
    // second start.
    log.clear();
    start();
    EXPECT_TRUE(
        log.contains("had ongoing background location, taking temporary crash-grace QJInUseAssertion"));
    EXPECT_EQ(onSilo([&] { return manager().crashGraceAssertionCount(); }), 1u);
}

// The departure's only caller looks the connection up first: one it does not find is our own broken
// invariant, and the process ends naming it.
TEST_F(ClientManagerState, AnUnknownConnectionAtDepartureEndsTheProcess) {
    // In this style the child executes the test program anew and runs this test up to the death
    // statement, so the silo's thread exists there. A plain fork would carry over only the calling
    // thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // the call runs on the manager's silo
    start();
    connect();
    // EXPECT_DEATH matches its pattern against the child's standard error, but the fixture
    // captures the log. The flush hook therefore prints the captured lines there before the
    // process ends. The address 0x10 equals that of no connection, so the lookup comes up empty.
    EXPECT_DEATH(
        {
            PVLogSetShowPrivate(true);
            gCapture = &log;
            PVAssertSetFlushHook([] {
                for (const std::string& line : gCapture->lines())
                    fprintf(stderr, "captured: %s\n", line.c_str());
            });
            onSilo([&] { manager().handleDaemonClientDisconnection(reinterpret_cast<QJConnection*>(0x10)); });
        },
        "\"msg\":\"No client found for the connection\", \"event\":\"assert\", "
        "\"condition\":\"iter != fDaemonClients.end\\(\\)\"");
    // The statement ran in the child only, so the client connected in this process is still
    // counted.
    EXPECT_EQ(onSilo([&] { return manager().daemonClientCount(); }), 1u);
}

// The times show that the second call restarts the wait. At 49 s the grace still holds, although
// the first call alone would have run out by then; at 50.5 s, which is 30.5 s after the second
// call, it is over.
TEST_F(ClientManagerState, TheUnsubscribeGraceLastsUntilTheDurationAfterTheLastCall) {
    start();
    QJClientManagerForSessions* sessions = &manager();
    onSilo([&] { sessions->holdUnsubscribeGrace(); });
    clock.advance(20);
    onSilo([&] { sessions->holdUnsubscribeGrace(); });
    // Two calls share one transaction: the second prolongs the grace and does not open another,
    // which would need an end of its own.
    EXPECT_EQ(PVTransaction::count("QJClientManager.unsubscribeGrace"), 1u);
    clock.advance(29);
    EXPECT_EQ(PVTransaction::count("QJClientManager.unsubscribeGrace"), 1u) << "49 s: 29 s after the second";
    clock.advance(1.5);
    EXPECT_EQ(PVTransaction::count("QJClientManager.unsubscribeGrace"), 0u);
}

// A grace set to nothing (0, less, or not a number) ends at once rather than never.
TEST_F(ClientManagerState, AnUnsubscribeGraceOfZeroOrLessEndsAtOnce) {
    // Not-a-number is listed separately because every ordered comparison with it is false, so a
    // test for zero or less does not catch it by itself. Each value gets a fresh manager, started
    // after the setting is in place.
    for (const double grace : {0.0, -5.0, std::nan("")}) {
        QJDaemonSettings::instance()->set("UnsubscribeGraceDuration", grace);
        start();
        QJClientManagerForSessions* sessions = &manager();
        onSilo([&] { sessions->holdUnsubscribeGrace(); });
        // The clock is not advanced: running the work already queued must be enough to end the
        // grace.
        pvtest::drain();
        EXPECT_EQ(PVTransaction::count("QJClientManager.unsubscribeGrace"), 0u) << grace;
        stop();
    }
    // The settings object is shared, so the value is removed before another test can start a
    // manager with it.
    QJDaemonSettings::instance()->remove("UnsubscribeGraceDuration");
}

TEST_F(ClientManagerState, TheApplicationInstallationTimerLeavesTheStoreAsItWas) {
    seedClients("<dict>" + appRecord("com.example.gone", "<key>Authorization</key><integer>2</integer>") +
                "</dict>");
    start();
    ASSERT_TRUE(manager().hasAppInstallationTimer());
    // Reads the keys on the silo and returns a copy, so the lists from before and after the timer
    // can be compared here.
    auto keys = [&] {
        return onSilo([&] {
            std::vector<std::string> out;
            manager().clientsStore().getKeys(out);
            return out;
        });
    };
    const std::vector<std::string> before = keys();
    clock.advance(61);
    pvtest::drain();
    EXPECT_EQ(keys(), before);
    // Proves that the check ran. Without this line, an unchanged store could also mean that the
    // timer never fired.
    EXPECT_TRUE(log.contains("application installation check"));
    QJNameValuePair out;
    // Starts at a value the record does not hold, so a read that leaves it untouched cannot pass
    // for the seeded 2.
    long long authorization = -1;
    ASSERT_TRUE(record("com.example.gone", out));
    EXPECT_TRUE(out.get("Authorization", authorization));
    EXPECT_EQ(authorization, 2);
    EXPECT_FALSE(recordHas("com.example.gone", "TimeMissing"));
}

// A process id of 0 or less names no process, even while a session without one is connected.
TEST_F(ClientManagerState, NoProcessIdNamesNoClient) {
    start();
    // Gives the session a process id of 0. A lookup that merely compared ids would find this
    // session when asked for 0.
    nextPid = 0;
    connect();
    for (const pid_t pid : {0, -1}) {
        // The name starts out filled in: a failed lookup has to reset it to an empty Name as well
        // as return false, or a caller would go on with the stale one.
        Name name = Name::fromBundleIdentifier("com.example.stale");
        EXPECT_FALSE(onSilo([&] { return manager().getClientNameFromPid(pid, name); })) << pid;
        EXPECT_EQ(name.key(), Name().key()) << pid;
    }
}

TEST_F(ClientManagerState, ShutdownTwiceDoesNothingTheSecondTime) {
    start();
    onSilo([&] { manager().shutdown(); });
    EXPECT_FALSE(onSilo([&] { return manager().isListening(); }));
    EXPECT_FALSE(onSilo([&] { return manager().hasAppInstallationTimer(); }));
    // By now the listener and the timer are gone, so the second call has to cope with finding them
    // already released.
    onSilo([&] { manager().shutdown(); });
    EXPECT_FALSE(onSilo([&] { return manager().hasAgentConnection(); }));
}

// The destructor expects the shutdown to have run: a manager destroyed without it ends the process.
TEST_F(ClientManagerState, DestroyingAManagerThatWasNotShutDownEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // the destruction runs on the manager's silo
    start();
    // The manager is destroyed only in the child; this process keeps its own for the fixture to
    // shut down. The expected condition names the timer, which is still set when no shutdown has
    // run.
    EXPECT_DEATH(
        {
            PVLogSetShowPrivate(true);
            gCapture = &log;
            PVAssertSetFlushHook([] {
                for (const std::string& line : gCapture->lines())
                    fprintf(stderr, "captured: %s\n", line.c_str());
            });
            onSilo([&] { fManager.reset(); });
        },
        "\"msg\":\"destruction without invalidation\", \"event\":\"assert\", "
        "\"condition\":\"!fAppUninstallationTimer\"");
}

TEST_F(ClientManagerState, CheckServiceStoppedOnlyForAStartWithoutALaterStop) {
    // Two records around the limit. With start and stop both at 100 the service counts as stopped,
    // while a start at 101 after a stop at 100 counts as still running. The key com.example.none
    // is left out on purpose, to ask about an application without a record.
    seedClients("<dict>" +
                appRecord("com.example.equal", "<key>RemoteLocationTimeStarted</key><real>100</real>"
                                               "<key>RemoteLocationTimeStopped</key><real>100</real>") +
                appRecord("com.example.later", "<key>RemoteLocationTimeStarted</key><real>101</real>"
                                               "<key>RemoteLocationTimeStopped</key><real>100</real>") +
                "</dict>");
    start();
    EXPECT_FALSE(onSilo([&] {
        return manager().checkServiceStopped("com.example.equal", kQJClientServiceTypeRemoteLocation);
    }));
    EXPECT_FALSE(onSilo([&] {
        return manager().checkServiceStopped("com.example.none", kQJClientServiceTypeRemoteLocation);
    }));
    // The call does more than answer: when it finds a service still running, it closes the record
    // by stamping the stop with the current time and removing the start, as the two checks below
    // show.
    EXPECT_TRUE(onSilo([&] {
        return manager().checkServiceStopped("com.example.later", kQJClientServiceTypeRemoteLocation);
    }));
    EXPECT_EQ(recordValue("com.example.later", "RemoteLocationTimeStopped"), clock.absoluteTime());
    EXPECT_FALSE(recordHas("com.example.later", "RemoteLocationTimeStarted"));
}

// The operations that read the sessions' state expect their caller to hold the manager's lock: without it
// the process ends, the assertion naming that lock (the indicator's also naming its function plainly).
TEST_F(ClientManagerState, TheStateOperationsEndTheProcessWithoutTheLock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // the calls run on the manager's silo
    start();
    FakeLocationClient* client = connect();
    ASSERT_NE(client, nullptr);
    // The pattern is a regular expression, so the parentheses and the dot of the condition are
    // escaped to match literally.
    const std::string condition = "\"condition\":\"\\(fMutex\\)\\.__assertOwned\\(\\)\"";
    // Each case calls one operation on the silo without taking the manager's lock. The name only
    // labels a failure, and expected is the pattern for the dying process's output.
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string expected;
    } cases[] = {
        {"location use",
         [&] {
             QJClientManager_Type::ClientState state;
             manager().getAggregateLocationAppInfo(client, true, state);
         },
         condition},
        {"ranging use",
         [&] {
             bool ranging = false;
             manager().getAggregateRangeAppInfo(client, true, ranging);
         },
         condition},
        {"background indicator",
         [&] { manager().markClientsBackgroundIndicatorEnabled(client->getClientName()); },
         condition + ".*assertion failure in markClientsBackgroundIndicatorEnabled\n"},
        {"disconnecting every location client", [&] { manager().disconnectAllClients(); },
         "\"msg\":\"ZIV assertion failed\", \"event\":\"assert\", " + condition},
    };
    // Every call dies in a child of its own, so one case cannot affect the next and this process
    // goes through the whole table.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                // The fixture captures the log: its lines go to the dying process's output first, the
                // condition (a private value) shown.
                PVLogSetShowPrivate(true);
                gCapture = &log;
                PVAssertSetFlushHook([] {
                    for (const std::string& line : gCapture->lines())
                        fprintf(stderr, "captured: %s\n", line.c_str());
                });
                onSilo(c.call);
            },
            c.expected);
    }
}

TEST_F(ClientManagerState, UninstalledApplicationsLoseTheirRecordAndKind1IsPublished) {
    // Registered before the start, so the manager finds the service when it subscribes.
    QJAppMonitorRegisterService();
    seedClients("<dict>" + appRecord("com.example.gone", "<key>Authorization</key><integer>2</integer>") +
                "</dict>");
    start();
    // Declared before the client that holds its address, and so destroyed after it.
    Heard heard;
    std::unique_ptr<QJClientManagerNotifier::Client> client;
    // The notifier client is created on the manager's silo, and for the same reason it is released
    // there at the end of the test.
    onSilo([&] {
        client = std::make_unique<QJClientManagerNotifier::Client>(manager(), &Heard::on, &heard, fUniverse);
        client->registerForNotification(QJClientManager_Type::kNotificationClientRemoved);
    });
    // Lets the subscriptions settle first, so that the notice below is not posted before anyone
    // listens.
    pvtest::drain();
    // The uninstallation reaches the manager through the application monitor's own publication.
    EXPECT_EQ(pvsim::AppRegistry::postNotice(PVAppRegistry::kApplicationsUnregisteredNotification,
                                             std::vector<std::string>{"com.example.gone"}),
              1u);
    pvtest::drain();
    QJNameValuePair out;
    EXPECT_FALSE(record("com.example.gone", out));
    // Compares the whole list, so a second notification or one of another kind would fail here
    // too.
    EXPECT_EQ(heard.items, (std::vector<std::pair<int, std::string>>{{1, "com.example.gone"}}));
    EXPECT_TRUE(log.contains("AppMonitor notification, 8, "));
    onSilo([&] { client.reset(); });
}

TEST_F(ClientManagerState, ASuspendedProcessLosesAllItsClients) {
    start();
    nextPid = 500;
    connect();
    // Set again before the second connect, so that both sessions belong to process 500. The third,
    // of process 600, shows that the others are left alone.
    nextPid = 500;
    connect();
    nextPid = 600;
    connect();
    // A running total, so only its growth during this test is compared.
    const int before = FakeLocationClient::destroyed();
    // The same process and bundle are reported twice and only the kind differs: 4 leaves all three
    // clients, 2 removes the two of process 500 and leaves one.
    onSilo([&] { manager().onAppMonitorNotification(4, 500, "com.example.app"); });
    EXPECT_EQ(onSilo([&] { return manager().daemonClientCount(); }), 3u) << "foreground keeps the clients";
    onSilo([&] { manager().onAppMonitorNotification(2, 500, "com.example.app"); });
    EXPECT_EQ(onSilo([&] { return manager().daemonClientCount(); }), 1u);
    // Shows that the client objects were really destroyed, not just dropped from the count.
    EXPECT_EQ(FakeLocationClient::destroyed() - before, 2);
    EXPECT_EQ(log.count("task suspended: removing client"), 2u);
}

// The log lines name the application monitor's kinds as the monitor itself does.
TEST_F(ClientManagerState, ApplicationMonitorKindsAreNamedAsTheMonitorNamesThem) {
    for (int32_t kind = 0; kind <= QJAppMonitor_Type::kNotificationForegroundRunningForSomeTime; ++kind)
        EXPECT_EQ(QJClientManager::appMonitorKindName(kind), QJAppMonitor_Type::notificationName(kind))
            << kind;
    // A number outside the named kinds gets a fixed text, so a log line can still be written for
    // it.
    EXPECT_EQ(QJClientManager::appMonitorKindName(10), "Unknown");
}

TEST_F(ClientManagerState, RegionEventsMarkTheOwnerAsReceivingLocation) {
    start();
    // Two fence events and two beacon events, one of each marking its owner. A beacon event with
    // an error does not mark. Every row has its own key, so a mark cannot be left over from an
    // earlier row, and no owner is connected: the event alone is enough to write the record.
    const struct {
        bool beacon;
        int32_t kind;
        int32_t error;
        bool marks;
        const char* key;
    } cases[] = {
        {false, 0, 0, true, "com.example.fence"},
        {false, 5, 0, false, "com.example.other"},
        {true, 3, 0, true, "com.example.beacon"},
        {true, 2, 9, false, "com.example.failed"},
    };
    for (const auto& c : cases) {
        onSilo([&] {
            if (c.beacon)
                manager().onBTLEFenceNotification(c.kind, c.key, "region", c.error);
            else
                manager().onFenceNotification(c.kind, c.key, "region");
        });
        EXPECT_EQ(recordHas(c.key, "ReceivingLocationInformationTimeStarted"), c.marks) << c.key;
    }
    EXPECT_TRUE(log.contains("Received state request for region,'com.example.beacon/"));
}

TEST_F(ClientManagerState, AirplaneWifiBluetoothAndSettingsEvents) {
    start();
    onSilo(
        [&] { manager().onDaemonStatusNotification(QJDaemonStatus_Type::kNotificationAirplaneMode, true); });
    EXPECT_TRUE(manager().airplaneMode());
    // Starts at -1, so an entry missing from the cache cannot be taken for a time.
    double stamped = -1;
    onSilo([&] {
        manager().onDaemonStatusNotification(QJDaemonStatus_Type::kNotificationAirplaneMode, false);
        QJDaemonCache::instance()->get("lastWifiImproveAccuracyNotification", stamped);
    });
    EXPECT_EQ(stamped, clock.absoluteTime());
    clock.advance(5);
    // Off is reported again without an on in between. The clock has moved 5 s, so a stamp kept
    // from the first report would differ from the expected time.
    onSilo([&] {
        manager().onDaemonStatusNotification(QJDaemonStatus_Type::kNotificationAirplaneMode, false);
        QJDaemonCache::instance()->get("lastBluetoothImproveAccuracyNotification", stamped);
    });
    EXPECT_EQ(stamped, clock.absoluteTime()) << "every airplane-mode-off stamps again";

    // The flag says whether the radio is on, so false has to turn wifiOff to true.
    onSilo([&] { manager().onWifiServiceNotification(1, false); });
    EXPECT_TRUE(manager().wifiOff());
    onSilo([&] { manager().onWifiServiceNotification(1, true); });
    EXPECT_FALSE(manager().wifiOff());
    EXPECT_TRUE(log.contains("wifi enabled"));
    onSilo([&] { manager().onBluetoothServiceNotification(9, false); });
    EXPECT_TRUE(manager().bluetoothOff());
    // The flag says the radio is on, which would clear bluetoothOff if the kind were not looked at
    // first.
    onSilo([&] { manager().onBluetoothServiceNotification(3, true); });
    EXPECT_TRUE(manager().bluetoothOff()) << "other kinds are ignored";

    connect();
    onSilo([&] { manager().onBasaltNotification(1); });
    EXPECT_EQ(onSilo([&] { return manager().daemonClientCount(); }), 0u)
        << "keep-apps-up-to-date disconnects";
    // A kind the manager does not handle is only logged.
    onSilo([&] { manager().onBasaltNotification(4); });
    EXPECT_TRUE(log.contains("Unknown notification: 4"));
}

// Airplane mode reaches the manager through the daemon status service's own publication: its answer at
// construction, then every change; each turn off stamps the improve-accuracy times.
TEST_F(ClientManagerState, AirplaneModeFromTheDaemonStatusServiceStampsTheImproveAccuracyTimes) {
    QJDaemonStatusAdapter::registerServiceClass();
    // Set before the start, so the manager has to learn the mode from the service's first answer,
    // with no change to announce it.
    pvsim::Radio::setAirplaneMode(true);
    start();
    EXPECT_TRUE(onSilo([&] { return manager().airplaneMode(); })) << "the service's answer at construction";
    const auto stamps = [&] {
        // Both begin at -1, so a missing entry shows up as that and not as a time.
        std::pair<double, double> out{-1, -1};
        onSilo([&] {
            QJDaemonCache::instance()->get("lastWifiImproveAccuracyNotification", out.first);
            QJDaemonCache::instance()->get("lastBluetoothImproveAccuracyNotification", out.second);
        });
        return out;
    };
    clock.advance(10);
    pvsim::Radio::setAirplaneMode(false);
    pvtest::drain();
    EXPECT_FALSE(onSilo([&] { return manager().airplaneMode(); }));
    EXPECT_EQ(stamps(), std::make_pair(clock.absoluteTime(), clock.absoluteTime()));
    // Kept as the time of the only turn-off. After another 10 s the stamps must still show it,
    // because turning the mode on writes nothing.
    const double first = clock.absoluteTime();
    clock.advance(10);
    pvsim::Radio::setAirplaneMode(true);
    pvtest::drain();
    EXPECT_TRUE(onSilo([&] { return manager().airplaneMode(); }));
    EXPECT_EQ(stamps(), std::make_pair(first, first)) << "turning it on stamps nothing";
    // The manager stops before the radio is reset, so the reset does not reach it as one more
    // change.
    stop();
    pvsim::Radio::reset();
}

// The keep-apps-up-to-date setting's named notification reaches the manager through the settings
// notifier's own observation, as in the daemon: every location client is disconnected and kind 7 goes out.
TEST_F(ClientManagerState, KeepAppsUpToDateThroughTheSettingsNotifierDisconnectsEveryClient) {
    QJBasaltNotifierRegisterService(); // as the daemon does at start
    start();
    std::vector<int> heard;
    // A callback of its own that keeps only the kinds, since this notification is checked without
    // a client key.
    struct Listener {
        static void on(int, const QJClientManager_Type::Notification& kind,
                       const QJClientManager_Type::NotificationData&, void* context) {
            static_cast<std::vector<int>*>(context)->push_back(kind);
        }
    };
    std::unique_ptr<QJClientManagerNotifier::Client> client;
    onSilo([&] {
        client =
            std::make_unique<QJClientManagerNotifier::Client>(manager(), &Listener::on, &heard, fUniverse);
        client->registerForNotification(QJClientManager_Type::kNotificationKeepAppsUpToDateChanged);
    });
    connect();
    connect();
    ASSERT_EQ(onSilo([&] { return manager().daemonClientCount(); }), 2u);
    // Posted by name, as another process would do it. The notification arrives in its own time, so
    // the test polls for the count to reach zero and does not rely on a single drain.
    PVNotify::post("kKeepAppsUpToDateEnabledChangedNotification");
    EXPECT_TRUE(
        pvtest::waitUntil([&] { return onSilo([&] { return manager().daemonClientCount(); }) == 0; }));
    pvtest::drain();
    EXPECT_TRUE(log.contains("Keep Apps Up To Date changed"));
    // One entry, though two clients were disconnected: the notification goes out once for the
    // change, not once for each client.
    EXPECT_EQ(heard, (std::vector<int>{QJClientManager_Type::kNotificationKeepAppsUpToDateChanged}));
    onSilo([&] { client.reset(); });
}

// Bluetooth power reaches the manager through the Bluetooth service's own publication of the simulated
// radio: the power read at registration, then each change.
TEST_F(ClientManagerState, BluetoothPowerFromTheBluetoothService) {
    pvsim::Bluetooth::reset();
    // Off before the service is registered, so the first state the manager sees must come from
    // reading the power and not from a change.
    pvsim::Bluetooth::setPowered(false);
    QJBluetoothServiceRegisterService();
    start();
    const auto off = [&] { return onSilo([&] { return manager().bluetoothOff(); }); };
    // The power travels through the service's own queues, so the test waits for the result and
    // does not expect it right after the start.
    EXPECT_TRUE(pvtest::waitUntil(off)) << "the power read at registration";
    pvsim::Bluetooth::setPowered(true);
    EXPECT_TRUE(pvtest::waitUntil([&] { return !off(); }));
    EXPECT_TRUE(log.contains("bluetooth enabled"));
    // Taken down from the user towards the source: the manager, the services, the Bluetooth
    // working object and last the simulated radio. The drains let queued work finish while the
    // objects it needs are still there.
    stop();
    fVendor->retireAllServices();
    pvtest::drain();
    QJBluetoothServiceAdapter::forgetWorkingObjectForTesting();
    pvtest::drain();
    pvsim::Bluetooth::reset();
}

namespace {
// The profiling hook runs on whichever thread delivers a callback, while the test reads the names
// on its own, so both sides take this lock.
std::mutex gProfiledMutex;
std::vector<std::string> gProfiled;
void recordProfiledName(const char* name) {
    std::lock_guard<std::mutex> lock(gProfiledMutex);
    gProfiled.emplace_back(name);
}
} // namespace

// A notification from another service enters through the manager's named trampoline: the profiling
// hook hears its name, as it does every other service's callbacks.
TEST_F(ClientManagerState, AirplaneModeEntersThroughItsNamedTrampoline) {
    // The variable and the naming hook are in place before the start, so that the manager's
    // callbacks are profiled from the first one on.
    setenv("TEMPRA_ENABLE", "1", 1);
    QJCallbackProfilerTesting::reset(
        []() -> QJCallbackProfilerTesting::NamingFunction { return &recordProfiledName; });
    QJDaemonStatusAdapter::registerServiceClass();
    start();
    pvsim::Radio::setAirplaneMode(true);
    pvtest::drain();
    EXPECT_TRUE(onSilo([&] { return manager().airplaneMode(); }));
    {
        std::lock_guard<std::mutex> lock(gProfiledMutex);
        // Looks for the name anywhere in the list, because other callbacks are recorded too and
        // their number and order are not fixed.
        EXPECT_NE(
            std::find(gProfiled.begin(), gProfiled.end(), "QJClientManager::onDaemonStatusNotification"),
            gProfiled.end());
    }
    stop();
    pvsim::Radio::reset();
    // The environment and the profiler belong to the whole process, so they are put back once the
    // manager has stopped; otherwise later tests would go on recording names.
    unsetenv("TEMPRA_ENABLE");
    QJCallbackProfilerTesting::reset(nullptr);
}

}  // namespace qj_client_manager_state_tests
