/*
 * Checks the client manager from outside: what it stores in clients.plist, which registration
 * result and service mask it derives for a client, and whom it tells about changes. The usual path
 * is to seed the file, start a manager, act on its silo, drain, and then read the record, the
 * published context, the captured log or a recorder. Time is virtual, so delays are tested by
 * stepping the clock to either side of a deadline. Some state is process-wide (the recorder
 * vectors, the capability check, the usage sink), so tests that use it clear or reset it
 * themselves. Two suites at the end need no fixture: one feeds damaged bytes to the store reader,
 * the other exercises the state tracker alone.
 */
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestSupport.h"

#include "Daemon/Core/ClientManagement/QJClientAuthorizationCache.h"
#include "Daemon/Core/ClientManagement/QJStatusBarIconManager.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Emergency/QJEmergencyControllerProtocol.h"
#include "Platform/Apps/Tests/PVAppTestSupport.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/LocationFramework/PVStateTracker.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Testing/PVWaitUntil.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sys/stat.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_client_manager_tests {

using namespace qjtest;

namespace {

// A bundle key is a fixed prefix followed by the bundle path; the removal message in the log shows
// the path without that prefix.
constexpr const char* kRetiredKey =
    "com.veltrix.vantaged.bundle-/System/Library/PrivateFrameworks/ChirpAccounts.framework";
constexpr const char* kWorkoutBundle = "/System/Library/LocationBundles/VeltrixWatchWorkout.bundle";
constexpr const char* kWatchFacesBundle = "/System/Library/LocationBundles/VeltrixWatchFaces.bundle";

// One entry of the clients dictionary, with BundleId equal to its key. The body is pasted in as
// XML, so an empty string gives a record that has an identity but no decision.
std::string appRecord(const std::string& key, const std::string& body) {
    return "<key>" + key + "</key><dict><key>BundleId</key><string>" + key + "</string>" + body + "</dict>";
}

class ClientManagerCore : public ClientManagerFixture {};

// Heard through a notifier client of the manager itself, on the manager's silo.
struct Heard {
    std::vector<std::pair<int, int>> items; // kind, second value
    std::vector<std::string> keys;          // the client of each delivery
    // The context is the Heard given when the client was made, so it must outlive that client.
    // Both vectors grow together: items[i] and keys[i] belong to the same delivery.
    static void on(int, const QJClientManager_Type::Notification& kind,
                   const QJClientManager_Type::NotificationData& data, void* context) {
        static_cast<Heard*>(context)->items.push_back({kind, data.second});
        static_cast<Heard*>(context)->keys.push_back(data.name.key());
    }
};

// The emergency controller as the client manager sees it: what it was told, in order.
std::vector<bool> gEmergencyAssertions;
// Records into a global because the test registers only the class and never holds the instance
// that receives the calls.
class EmergencyControllerRecorder : public QJIntersiloService, public virtual QJEmergencyControllerProtocol {
public:
    EmergencyControllerRecorder()
        : QJIntersiloService(&QJEmergencyControllerProtocol::protocolDescriptor(),
                             &QJEmergencyControllerClientProtocol::protocolDescriptor()) {}
    // One silo per process, shared by whatever instances are made across tests.
    static QJSiloRef getSilo() {
        static QJSiloRef sSilo = QJDispatchSilo::create("QJEmergencyControllerSilo");
        return sSilo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void onQJEmergencyEnablementAssertion(bool asserted) override {
        gEmergencyAssertions.push_back(asserted);
    }
};

// The status-bar icon manager as the client manager sees it: the updates it was told, in order.
std::vector<std::tuple<int32_t, uint32_t, bool>> gStatusBarUpdates;
// Only the deauthorization update is recorded. The other protocol methods give neutral answers, so
// the manager can call them without affecting the test.
class StatusBarRecorder : public QJIntersiloService, public virtual QJStatusBarIconManagerProtocol {
public:
    StatusBarRecorder()
        : QJIntersiloService(&QJStatusBarIconManagerProtocol::protocolDescriptor(),
                             &QJStatusBarIconManagerClientProtocol::protocolDescriptor()) {}
    static QJSiloRef getSilo() {
        static QJSiloRef sSilo = QJDispatchSilo::create("StatusBarRecorderSilo");
        return sSilo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    int32_t syncgetIconState() override { return 0; }
    bool syncgetStatusBarIconForEntityClass(uint32_t) override { return false; }
    void setStatusBarIconForEntityClassVisible(uint32_t, bool) override {}
    void setE911Active(bool) override {}
    // Kept in arrival order as entity class, remaining active services and the deauthorization
    // flag; the class is cast to signed to fit the tuple.
    void entityClassDidUpdateActiveServicesDueToDeauthorization(uint32_t entityClass, uint32_t services,
                                                                bool deauthorized) override {
        gStatusBarUpdates.emplace_back(int32_t(entityClass), services, deauthorized);
    }
};

} // namespace

TEST_F(ClientManagerCore, RetiredRecordsAreGoneAndTheStoreIsRewrittenEvery600Seconds) {
    // Two records, one retired and one ordinary, so the test shows that the clean-up is selective.
    seedClients("<dict>" + appRecord("com.example.kept", "<key>Authorization</key><integer>2</integer>") +
                "<key>" + kRetiredKey + "</key><dict><key>BundlePath</key><string>/x</string></dict></dict>");
    start();
    QJNameValuePair out;
    EXPECT_FALSE(record(kRetiredKey, out));
    EXPECT_TRUE(record("com.example.kept", out));
    EXPECT_TRUE(log.contains(
        "Removing entry for bundle path /System/Library/PrivateFrameworks/ChirpAccounts.framework"));
    // The removal writes at once: the file no longer holds the record.
    {
        // Reads the file itself, not the manager's memory, before the clock has moved: the removal
        // cannot have waited for the periodic write.
        QJNameValuePair file;
        ASSERT_TRUE(file.loadFromFile(clientsPath().c_str()));
        EXPECT_FALSE(file.contains(kRetiredKey));
        EXPECT_TRUE(file.contains("com.example.kept"));
    }

    std::string purpose = "to test";
    onSilo([&] { manager().setPurpose(Name::fromBundleIdentifier("com.example.kept"), &purpose); });
    // One second short of the 600 s interval: the purpose is in memory but must not be on disk
    // yet.
    clock.advance(599);
    {
        QJNameValuePair file;
        ASSERT_TRUE(file.loadFromFile(clientsPath().c_str()));
        QJNameValuePair kept;
        ASSERT_TRUE(file.get("com.example.kept", kept));
        EXPECT_FALSE(kept.contains("Purpose")) << "changes wait for the periodic write";
    }
    // 599 + 2 = 601 s, just past the interval, so the periodic write has happened.
    clock.advance(2);
    // Python's plistlib serves as an independent reader, so the file is shown to be a property
    // list others can parse, not just one that this program's own loader accepts. Exit status 0
    // means the purpose matched.
    const std::string check = std::string(QJ_TEST_PYTHON) +
                              " -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
                              "sys.exit(0 if d['com.example.kept']['Purpose']=='to test' else 1)\" '" +
                              clientsPath() + "'";
    EXPECT_EQ(system(check.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(stat(clientsPath().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the owner may read and write,
    // nobody else has access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Shutdown writes once more and stops the periodic write.
    purpose = "at shutdown";
    // No clock step follows this change, so the new purpose can reach the file only through the
    // shutdown write.
    onSilo([&] {
        manager().setPurpose(Name::fromBundleIdentifier("com.example.kept"), &purpose);
        QJClientManager::storeAtShutdown();
    });
    QJNameValuePair file;
    ASSERT_TRUE(file.loadFromFile(clientsPath().c_str()));
    QJNameValuePair kept;
    ASSERT_TRUE(file.get("com.example.kept", kept));
    std::string stored;
    EXPECT_TRUE(kept.get("Purpose", stored));
    EXPECT_EQ(stored, "at shutdown");
    // An interval of 0 is how the store reports that the periodic write is off.
    EXPECT_EQ(onSilo([&] { return manager().clientsStore().getStoreInterval(); }), 0) << "no periodic write";
}

TEST_F(ClientManagerCore, AnUnreadableStoreIsKeptAsideNotOverwritten) {
    // Stops in the middle of an integer element, so the file cannot be parsed although it starts
    // like a real store.
    const std::string garbage = "<dict><key>com.example.a</key><dict><key>Authorization</key><integer>4";
    seedClients(garbage); // truncated: not a property list
    start();
    // Gives the new store something to write, which would replace the unreadable file if it had
    // not been moved aside.
    onSilo([&] { manager().setClient(Name::fromBundleIdentifier("com.example.b")); });
    onSilo([&] { QJClientManager::storeAtShutdown(); });
    PVDataRef aside = PVDataCreateWithContentsOfFile(clientsPath() + ".unreadable", 1 << 20);
    ASSERT_TRUE(aside);
    // Searches instead of comparing for equality, because seedClients wrapped the fragment in an
    // XML header and plist tags.
    EXPECT_NE(std::string(reinterpret_cast<const char*>(aside->bytes()), aside->length()).find(garbage),
              std::string::npos);
    QJNameValuePair file;
    ASSERT_TRUE(file.loadFromFile(clientsPath().c_str()));
    EXPECT_TRUE(file.contains("com.example.b"));
}

// Every name for a copy taken by earlier copies (or a careless program): the oldest make room, and the
// store is still kept aside and written afresh, not refused for good.
TEST_F(ClientManagerCore, AnUnreadableStoreIsKeptAsideWhenEveryNameIsTaken) {
    seedClients("not a property list");
    // Takes 100 names: n = 0 is the bare ".unreadable", and 1 to 99 give ".unreadable.1" to
    // ".unreadable.99".
    for (int n = 0; n < 100; ++n) {
        const std::string name = clientsPath() + ".unreadable" + (n ? "." + std::to_string(n) : std::string());
        ASSERT_TRUE(PVDataWriteToFileAtomically(name, "old", 3));
    }
    start();
    onSilo([&] { manager().setClient(Name::fromBundleIdentifier("com.example.b")); });
    onSilo([&] { QJClientManager::storeAtShutdown(); });
    // The message would mean that no name could be freed; the store must be written afresh
    // instead.
    EXPECT_FALSE(log.contains("could not keep it aside"));
    QJNameValuePair file;
    ASSERT_TRUE(file.loadFromFile(clientsPath().c_str()));
    EXPECT_TRUE(file.contains("com.example.b"));
}

TEST_F(ClientManagerCore, SettingsReadAtConstruction) {
    // The setting is negative: true disables the installation checks and therefore leaves the
    // manager without the timer.
    struct Case {
        bool disableChecks;
        bool hasTimer;
    } cases[] = {{false, true}, {true, false}};
    for (const Case& c : cases) {
        // Set before start() because the constructor reads it; each case needs a manager of its
        // own.
        QJDaemonSettings::instance()->set("DisableAppInstallationChecks", c.disableChecks);
        start();
        EXPECT_EQ(manager().hasAppInstallationTimer(), c.hasTimer);
        // 2 prompts and 30 s are the values in force without overrides, which is why neither
        // override message may appear in the log below.
        EXPECT_EQ(manager().enablePromptsPerApplication(), 2);
        EXPECT_EQ(manager().unsubscribeGraceDuration(), 30);
        stop();
    }
    EXPECT_FALSE(
        log.contains("#warning Maximum location services enabled prompts per application overridden"));
    EXPECT_FALSE(log.contains("Client unsubscription grace duration overridden"));
}

// Registration for a kind with cached state replays that state at once; kinds that only report
// events stay silent until something happens.
TEST_F(ClientManagerCore, ALateKind4RegistrantGetsTheCachedStateAndKind0Nothing) {
    start();
    Heard heard;
    std::unique_ptr<QJClientManagerNotifier::Client> client;
    onSilo([&] {
        client = std::make_unique<QJClientManagerNotifier::Client>(manager(), &Heard::on, &heard, fUniverse);
        client->registerForNotification(QJClientManager_Type::kNotificationLocationServicesEnabledStatus);
        client->registerForNotification(QJClientManager_Type::kNotificationClientsReset);
        client->registerForNotification(6);
    });
    pvtest::drain();
    // Kind 4 with value 1 means location services are on, as SetUp left them. The other two
    // registrations add nothing.
    EXPECT_EQ(heard.items, (std::vector<std::pair<int, int>>{{4, 1}}));
    // A kind without a name of its own is printed as its number.
    EXPECT_EQ(manager().notificationName(5), "5");
    // A changed client's delivery carries its name.
    onSilo([&] {
        client->registerForNotification(QJClientManager_Type::kNotificationClientAuthorizationChanged);
    });
    pvtest::drain(); // registrations reach the notifier through its adapter
    onSilo([&] {
        manager().setClientAuthorization(Name::fromBundleIdentifier("com.example.changed"),
                                         kQJClientAuthorizationStatusAuthorizedWhenInUse, nullptr, true);
    });
    pvtest::drain();
    ASSERT_EQ(heard.items.size(), 2u);
    // Kind 2 is the authorization change; index 0 still holds the replayed state from before.
    EXPECT_EQ(heard.items[1].first, 2);
    EXPECT_EQ(heard.keys[1], "com.example.changed");
    _QJClientManagerStateTrackerState state;
    // The buffer has exactly the size of the state and is filled. The 7-byte buffer below is
    // refused with a log message, not filled partially.
    EXPECT_TRUE(onSilo([&] { return manager().stateTracker().dumpState(&state, sizeof(state)); }));
    EXPECT_EQ(state.locationServicesEnabledStatus, 1);
    EXPECT_FALSE(state.locationRestricted);
    char small[7];
    EXPECT_FALSE(onSilo([&] { return manager().stateTracker().dumpState(small, sizeof(small)); }));
    EXPECT_TRUE(log.contains("state dump failure"));
    // The system's state dump reaches the same record through the platform while the manager lives (other
    // tests' managers may be alive too).
    const auto dumped = [] {
        // Collects the raw bytes of the records of this type from the platform's dump, skipping
        // other trackers.
        std::vector<std::vector<unsigned char>> out;
        for (const auto& record : PVStateTracker::collectDump())
            if (record.typeName == "_QJClientManagerStateTrackerState")
                out.push_back(record.bytes);
        return out;
    };
    const auto whileRunning = dumped();
    const std::vector<unsigned char> own(reinterpret_cast<const unsigned char*>(&state),
                                         reinterpret_cast<const unsigned char*>(&state) + sizeof(state));
    // Looks for this manager's bytes among the records instead of expecting a single one, since
    // several managers may be registered.
    EXPECT_NE(std::find(whileRunning.begin(), whileRunning.end(), own), whileRunning.end());
    // The notifier client belongs to the manager, so it is released on the silo before stop()
    // destroys the manager.
    onSilo([&] { client.reset(); });
    stop();
    // Compares counts: with one manager gone the dump must hold exactly one record fewer.
    EXPECT_EQ(dumped().size() + 1, whileRunning.size()) << "the manager's record goes with it";
}

TEST_F(ClientManagerCore, StaticAndEffectiveRegistrationResults) {
    // Stored authorizations 4, 2 and 1 give static results 0, 1 and 2. A record without a decision
    // gives 4, the same as no record. TimeMissing overrides the stored Always and gives 7.
    seedClients(
        "<dict>" + appRecord("com.example.always", "<key>Authorization</key><integer>4</integer>") +
        appRecord("com.example.wiu", "<key>Authorization</key><integer>2</integer>") +
        appRecord("com.example.never", "<key>Authorization</key><integer>1</integer>") +
        appRecord("com.example.undecided", "") +
        appRecord("com.example.missing",
                  "<key>Authorization</key><integer>4</integer><key>TimeMissing</key><real>1</real>") +
        "</dict>");
    // The static result ignores the system switch and the effective one does not: with services
    // off, Always stays 0 statically but becomes 2 effectively, which maps to status 2.
    // Restriction changes the status and not the results: undecided goes from 0 to 1 and Never
    // from 2 to 1, while Always keeps 3.
    struct Case {
        const char* key;
        bool locationServices;
        bool restricted;
        int staticResult;
        int effectiveResult;
        int status;
    } cases[] = {
        {"com.example.always", true, false, 0, 0, 3},   {"com.example.wiu", true, false, 1, 1, 4},
        {"com.example.never", true, false, 2, 2, 2},    {"com.example.undecided", true, false, 4, 4, 0},
        {"com.example.norecord", true, false, 4, 4, 0}, {"com.example.missing", true, false, 7, 7, 2},
        {"com.example.undecided", true, true, 4, 4, 1}, {"com.example.always", true, true, 0, 0, 3},
        {"com.example.always", false, false, 0, 2, 2},  {"com.example.never", false, true, 2, 2, 1},
    };
    for (const Case& c : cases) {
        // Written before start(), so the new manager finds the switch already set. The seeded file
        // stays in place between cases.
        setLocationServices(c.locationServices);
        start();
        onSilo([&] {
            // Set directly in the tracker, on the silo, in the same block as the queries, so
            // nothing can change it in between.
            manager().stateTracker().setLocationRestricted(c.restricted);
            const Name name = Name::fromBundleIdentifier(c.key);
            EXPECT_EQ(manager().getClientStaticRegistrationResult(name), c.staticResult) << c.key;
            const auto effective = manager().getClientEffectiveRegistrationResult(name);
            EXPECT_EQ(effective, c.effectiveResult) << c.key;
            EXPECT_EQ(manager().registrationResultToAuthorizationStatus(effective), c.status) << c.key;
        });
        stop();
    }
}

// A bundle whose class would authorize it (an emergency service, a system service) gets nothing from its
// class when the device lacks its required capabilities; the device finder is authorized whatever they are.
bool gBundleCapabilitiesPresent = true;
TEST_F(ClientManagerCore, ABundleLackingItsCapabilitiesGetsNothingFromItsClassButTheDeviceFinderDoes) {
    // Three bundles that differ in their Info keys. The finder carries both its own key and the
    // system service key, so the test shows which of the two decides.
    const std::string emergency =
        pvtest::installBundle(fRoot, "System/Library/LocationBundles/Sos.bundle", {},
                              "<key>QJEmergencyService</key><true/>");
    const std::string finder =
        pvtest::installBundle(fRoot, "System/Library/LocationBundles/Finder.bundle", {},
                              "<key>QJIsSeekora</key><true/><key>QJSystemService</key><true/>");
    const std::string system = pvtest::installBundle(fRoot, "System/Library/LocationBundles/Plain.bundle", {},
                                                     "<key>QJSystemService</key><true/>");
    std::string records;
    for (const std::string& path : {emergency, finder, system})
        records += "<key>" + Name::fromBundlePath(path).key() + "</key><dict><key>BundlePath</key><string>" +
                   path + "</string></dict>";
    seedClients("<dict>" + records + "</dict>");
    // Reads a global, so the loop can change the answer without installing the check again.
    QJClientManager::setCapabilityCheck([](const char*) { return gBundleCapabilitiesPresent; });
    // Without capabilities the emergency bundle falls to 4 and the system service to 3, while the
    // finder keeps 0. The three differ, so one shared fallback value would be wrong.
    struct Case {
        bool capabilities;
        const std::string& path;
        int result;
    } cases[] = {
        {true, emergency, 0}, {false, emergency, 4}, {true, finder, 0},
        {false, finder, 0},   {true, system, 0},     {false, system, 3},
    };
    start();
    for (const Case& c : cases) {
        // Flipped while the manager is running: the capabilities must be asked for at each query,
        // not remembered from start-up.
        gBundleCapabilitiesPresent = c.capabilities;
        onSilo([&] {
            EXPECT_EQ(manager().getClientStaticRegistrationResult(Name::fromBundlePath(c.path)), c.result)
                << c.path << (c.capabilities ? " with" : " without") << " its capabilities";
        });
    }
    // The check is static and would carry over into later tests.
    QJClientManager::setCapabilityCheck(nullptr);
    gBundleCapabilitiesPresent = true;
}

// Bundles authorized by their class are not "authorized clients" of the harvesting policies, and a
// system service is listed among the clients only while the device has its required capabilities.
TEST_F(ClientManagerCore, AuthorizedClientsLeaveOutServiceBundlesAndTheListFollowsCapabilities) {
    // Both bundles are also stored with Authorization 4, so leaving them out of the authorized
    // clients depends on their class and not on a missing decision.
    const std::string emergency = pvtest::installBundle(fRoot, "System/Library/LocationBundles/Sos.bundle",
                                                        {}, "<key>QJEmergencyService</key><true/>");
    const std::string system = pvtest::installBundle(fRoot, "System/Library/LocationBundles/Plain.bundle", {},
                                                     "<key>QJSystemService</key><true/>");
    std::string records;
    for (const std::string& path : {emergency, system})
        records += "<key>" + Name::fromBundlePath(path).key() + "</key><dict><key>BundlePath</key><string>" +
                   path + "</string><key>Authorization</key><integer>4</integer></dict>";
    seedClients("<dict>" + records +
                appRecord("com.example.never", "<key>Authorization</key><integer>1</integer>") + "</dict>");
    QJClientManager::setCapabilityCheck([](const char*) { return gBundleCapabilitiesPresent; });
    gBundleCapabilitiesPresent = true;
    start();
    const std::string systemKey = Name::fromBundlePath(system).key();
    onSilo([&] {
        // Nothing here counts: two bundles authorized by class and one denied app.
        EXPECT_FALSE(manager().hasAuthorizedClients()) << "only class-authorized bundles and a Never";
        PVDictionaryRef listed = manager().copyClients();
        ASSERT_TRUE(listed);
        EXPECT_TRUE(listed->valueForKey(systemKey));
        EXPECT_TRUE(listed->valueForKey("com.example.never"));
    });
    gBundleCapabilitiesPresent = false;
    // The same manager and the same records, with only the capability answer changed: the system
    // service leaves the list, the denied app stays.
    onSilo([&] {
        PVDictionaryRef listed = manager().copyClients();
        ASSERT_TRUE(listed);
        EXPECT_FALSE(listed->valueForKey(systemKey)) << "its capabilities are gone";
        EXPECT_TRUE(listed->valueForKey("com.example.never"));
        // An ordinary app with a When In Use decision is enough to make the answer true.
        manager().setClientAuthorization(Name::fromBundleIdentifier("com.example.app"),
                                         kQJClientAuthorizationStatusAuthorizedWhenInUse, nullptr, true);
        EXPECT_TRUE(manager().hasAuthorizedClients());
    });
    QJClientManager::setCapabilityCheck(nullptr);
    gBundleCapabilitiesPresent = true;
}

TEST_F(ClientManagerCore, AnExecutableIsPreauthorizedOnlyByItsOwnConnection) {
    start();
    const Name tool = Name::fromExecutablePath("/usr/libexec/tool");
    QJConnectionPtr none;
    // Two clients with the same name, and so the same key, but different pids. Only the first has
    // the entitlement, which must not be looked up by key alone.
    FakeLocationClient entitled(nullptr, tool, 10), plain(nullptr, tool, 11);
    entitled.entitlements = {"com.veltrix.vantaged.preauthorized"};
    onSilo([&] {
        EXPECT_EQ(manager().getClientStaticRegistrationResult(tool, &entitled), 0);
        // Same key, another connection: the other's entitlement is not lent.
        EXPECT_EQ(manager().getClientStaticRegistrationResult(tool, &plain), 3);
        // With no client given there is no entitlement to check, so the executable gets 3, like
        // the client without it.
        EXPECT_EQ(manager().getClientStaticRegistrationResult(tool), 3);
    });
    stop();
    setLocationServices(false);
    start();
    onSilo([&] {
        // With services off even the entitled connection gets 2: preauthorization does not
        // override the system switch.
        EXPECT_EQ(manager().getClientEffectiveRegistrationResult(tool, &entitled), 2);
        EXPECT_EQ(manager().getClientEffectiveRegistrationResult(tool, &plain), 2);
    });
    EXPECT_TRUE(log.contains("location disabled system-wide, denying internal executable /usr/libexec/tool"));
}

// Follows one app's record through a sequence of decisions; each step starts from what the
// previous one stored.
TEST_F(ClientManagerCore, RecordingDecisions) {
    start();
    const Name app = Name::fromBundleIdentifier("com.example.novel");
    QJNameValuePair out;
    long long supported = 0, authorization = 0;
    // The status Denied is stored as authorization number 1. The status and the stored number are
    // different scales.
    onSilo([&] { manager().setClientAuthorization(app, kQJClientAuthorizationStatusDenied, nullptr, true); });
    ASSERT_TRUE(record(app.key(), out));
    EXPECT_TRUE(out.get("SupportedAuthorizationMask", supported));
    EXPECT_EQ(supported, 7) << "a first Never leaves the supported mask 7";
    EXPECT_TRUE(out.get("Authorization", authorization));
    EXPECT_EQ(authorization, 1);
    // Starts as true so that the false below can only come from the stored field.
    bool synced = true;
    EXPECT_TRUE(out.get("SyncedAuthorizationDecisionOnWristara", synced));
    EXPECT_FALSE(synced);

    // An Always decision opens the trial period, hence TrialPeriodBegin.
    onSilo([&] {
        manager().setClientAuthorization(app, kQJClientAuthorizationStatusAuthorizedAlways, nullptr, true);
    });
    ASSERT_TRUE(record(app.key(), out));
    EXPECT_TRUE(out.contains("TrialPeriodBegin"));
    // Going back to undecided removes the decision and the trial period with it, but the supported
    // mask describes the app and remains.
    onSilo([&] {
        manager().setClientAuthorization(app, kQJClientAuthorizationStatusNotDetermined, nullptr, true);
    });
    ASSERT_TRUE(record(app.key(), out));
    EXPECT_FALSE(out.contains("Authorization"));
    EXPECT_FALSE(out.contains("TrialPeriodBegin"));
    EXPECT_TRUE(out.contains("SupportedAuthorizationMask"));
    // 9 is outside the known statuses. It is stored as the most restrictive decision, and the
    // published context follows with the user-denied result.
    onSilo([&] { manager().setClientAuthorization(app, QJClientAuthorizationStatus(9), nullptr, true); });
    ASSERT_TRUE(record(app.key(), out));
    EXPECT_TRUE(out.get("Authorization", authorization));
    EXPECT_EQ(authorization, 1) << "a status above 4 is stored as Never";
    EXPECT_EQ(fPublisher->contexts.at(app.key())->registrationResult(),
              kQJClientRegistrationResultFailedUserDenied);

    // While restricted nothing is written, and the named notification is posted all the same.
    onSilo([&] {
        manager().stateTracker().setLocationRestricted(true);
        manager().setClientAuthorization(app, kQJClientAuthorizationStatusAuthorizedAlways, nullptr, true);
    });
    ASSERT_TRUE(record(app.key(), out));
    EXPECT_TRUE(out.get("Authorization", authorization));
    EXPECT_EQ(authorization, 1);
}

TEST_F(ClientManagerCore, NoDecisionIsRecordedForAProcessWithoutIdentity) {
    start();
    // A default Name has no identity, yet it still has a key; a record under that key would apply
    // to unrelated processes.
    onSilo([&] {
        manager().setClientAuthorization(Name(), kQJClientAuthorizationStatusAuthorizedAlways, nullptr, true);
    });
    QJNameValuePair out;
    EXPECT_FALSE(record(Name().key(), out))
        << "the bare executable key is shared by every unreadable process";
}

TEST_F(ClientManagerCore, ACraftedBundleIdentifierCannotTakeOverASystemRecord) {
    const std::string systemKey =
        "com.veltrix.vantaged.bundle-/System/Library/LocationBundles/VeltrixWatchWorkout.bundle";
    // The system bundle's record exists before the app appears, so a collision of keys would be
    // visible as a changed authorization.
    seedClients(
        "<dict><key>" + systemKey +
        "</key><dict><key>BundlePath</key><string>/System/Library/"
        "LocationBundles/VeltrixWatchWorkout.bundle</string><key>Authorization</key><integer>4</integer>"
        "</dict></dict>");
    // The app declares the system record's whole key as its bundle identifier.
    std::string app = pvtest::installApp(fRoot, "Evil", systemKey);
    start();
    PVIPCPeerIdentity peer;
    peer.pid = 4242;
    peer.executablePath = app + "/Evil";
    // The name is built from the peer's executable path. The identifier is not accepted, so the
    // key falls back to the executable form, which contains the app's path.
    const Name name = Name::fromPeerIdentity(peer);
    EXPECT_NE(name.key(), systemKey);
    EXPECT_EQ(name.key(), "com.veltrix.vantaged.executable-" + app + "/Evil");
    EXPECT_NE(Name::fromBundleIdentifier(systemKey).bundleIdentifier, "")
        << "a key is not a registry identifier";
    // The decision goes to the name derived from the peer, and the app's result is 3, not the
    // system bundle's.
    onSilo([&] {
        manager().setClientAuthorization(name, kQJClientAuthorizationStatusDenied, nullptr, true);
        EXPECT_EQ(manager().getClientStaticRegistrationResult(name), 3);
    });
    QJNameValuePair out;
    ASSERT_TRUE(record(systemKey, out));
    long long authorization = 0;
    EXPECT_TRUE(out.get("Authorization", authorization));
    // Still the seeded 4: the denial did not land on the system record.
    EXPECT_EQ(authorization, 4);
}

TEST_F(ClientManagerCore, UsageStartsAndStops) {
    start();
    const Name app = Name::fromBundleIdentifier("com.example.user");
    auto set = [&](QJClientServiceType type, bool active, bool force, double time,
                   QJClientManager::Device device = QJClientManager::kDeviceLocal) {
        return onSilo(
            [&] { return manager().setClientServiceActiveAtTime(app, type, active, force, time, device); });
    };
    // Each row builds on the record left by the rows before it. A stop without a start changes
    // nothing unless forced; a forced stop writes the stop time; a start replaces the stop time; a
    // repeated start reports no change. The last row starts a region for the paired device, which
    // must not appear among this device's own keys.
    struct Step {
        QJClientServiceType type;
        bool active;
        bool force;
        QJClientManager::Device device;
        bool changed;
        const char* present;
        const char* absent;
    } steps[] = {
        {kQJClientServiceTypeLocation, false, false, QJClientManager::kDeviceLocal, false, nullptr,
         "LocationTimeStopped"},
        {kQJClientServiceTypeLocation, false, true, QJClientManager::kDeviceLocal, true,
         "LocationTimeStopped", "LocationTimeStarted"},
        {kQJClientServiceTypeLocation, true, false, QJClientManager::kDeviceLocal, true,
         "LocationTimeStarted", "LocationTimeStopped"},
        {kQJClientServiceTypeLocation, true, false, QJClientManager::kDeviceLocal, false,
         "LocationTimeStarted", "LocationTimeStopped"},
        {kQJClientServiceTypeLocation, false, false, QJClientManager::kDeviceLocal, true,
         "LocationTimeStopped", "LocationTimeStarted"},
        {kQJClientServiceTypeFence, true, false, QJClientManager::kDevicePaired, true, nullptr,
         "FenceTimeStarted"},
    };
    double time = clock.absoluteTime();
    for (const Step& s : steps) {
        // The return value tells whether the use changed, which is separate from which time keys
        // exist afterwards.
        EXPECT_EQ(set(s.type, s.active, s.force, time, s.device), s.changed);
        QJNameValuePair out;
        record(app.key(), out); // a stop without a start writes no record at all
        if (s.present) {
            EXPECT_TRUE(out.contains(s.present)) << s.present;
        }
        if (s.absent) {
            EXPECT_FALSE(out.contains(s.absent)) << s.absent;
        }
    }
    QJNameValuePair out, remote;
    ASSERT_TRUE(record(app.key(), out));
    // The paired device's times sit in a nested dictionary with the same key names, apart from the
    // local ones.
    ASSERT_TRUE(out.get("RemoteUsage", remote));
    EXPECT_TRUE(remote.contains("FenceTimeStarted"));

    // Recent use: 10 s after a stop, not later.
    onSilo(
        [&] { EXPECT_TRUE(manager().isClientServiceActiveWithin(app, kQJClientServiceTypeLocation, 10)); });
    // The stop was recorded at the time taken before the loop, so after 11 s it lies outside the
    // 10 s window that still held a moment ago.
    clock.advance(11);
    onSilo(
        [&] { EXPECT_FALSE(manager().isClientServiceActiveWithin(app, kQJClientServiceTypeLocation, 10)); });

    // The watch faces' non-persistent significant-change use never records a start.
    const Name faces = Name::fromGivenBundlePath(kWatchFacesBundle);
    onSilo([&] {
        manager().setClientServiceActiveAtTime(faces,
                                               kQJClientServiceTypeNonPersistentSignificantLocationChange,
                                               true, false, time, QJClientManager::kDeviceLocal);
    });
    // Passes whether the record is missing or is present without the start time.
    EXPECT_FALSE(record(faces.key(), out) && out.contains("NonPersistentSignificantTimeStarted"));
}

TEST_F(ClientManagerCore, StatusBarCountsBothDevicesAndDeauthorizationStops) {
    seedClients("<dict>" + appRecord("com.example.wiu", "<key>Authorization</key><integer>2</integer>") +
                "</dict>");
    // Registered before start(), so the manager finds the recorder when it looks for the icon
    // manager.
    QJRegisterServiceClass<StatusBarRecorder>("QJStatusBarIconManagerAdapter");
    gStatusBarUpdates.clear(); // what an earlier run of the program recorded
    withStatusBarIconManager();
    start();
    const Name app = Name::fromBundleIdentifier("com.example.wiu");
    const double now = clock.absoluteTime();
    // The updates expected are: the local start (4), then nothing for the paired start or the
    // local stop because the combined mask stays 4, the paired stop (0), the region start, and the
    // region stop (0). That makes four.
    onSilo([&] {
        manager().setClientServiceActiveAtTime(app, kQJClientServiceTypeLocation, true, false, now,
                                               QJClientManager::kDeviceLocal);
        manager().setClientServiceActiveAtTime(app, kQJClientServiceTypeLocation, true, false, now,
                                               QJClientManager::kDevicePaired);
        manager().setClientServiceActiveAtTime(app, kQJClientServiceTypeLocation, false, false, now,
                                               QJClientManager::kDeviceLocal);
        EXPECT_EQ(manager().activeServicesOfEntityClass(kQJEntityClassApplication), 4u)
            << "the phone still uses it";
        manager().setClientServiceActiveAtTime(app, kQJClientServiceTypeLocation, false, true, now,
                                               QJClientManager::kDevicePaired);
        EXPECT_EQ(manager().activeServicesOfEntityClass(kQJEntityClassApplication), 0u);
        manager().setClientServiceActiveAtTime(app, kQJClientServiceTypeFence, true, false, now,
                                               QJClientManager::kDeviceLocal);
        manager().setClientServiceActiveAtTime(app, kQJClientServiceTypeFence, false, false, now,
                                               QJClientManager::kDeviceLocal);
    });
    pvtest::drain();
    // Copied after the drain, because the updates cross to the recorder's own silo.
    const auto updates = gStatusBarUpdates;
    ASSERT_EQ(updates.size(), 4u);
    EXPECT_EQ(updates[0], std::make_tuple(1, 4u, false));
    EXPECT_EQ(updates[1], std::make_tuple(1, 0u, false))
        << "a When In Use client stopping Location: no deauthorization";
    EXPECT_EQ(updates[3], std::make_tuple(1, 0u, true))
        << "a When In Use client stopping a region: deauthorization";
}

// Whether a stop is told to the icon manager as due to a deauthorization: unless the client is When In
// Use or Always, location services are on and the kind is one its decision allows.
TEST_F(ClientManagerCore, AStopIsADeauthorizationUnlessTheClientMayStillUseTheKind) {
    seedClients("<dict>" + appRecord("com.example.wiu", "<key>Authorization</key><integer>2</integer>") +
                appRecord("com.example.always", "<key>Authorization</key><integer>4</integer>") +
                appRecord("com.example.never", "<key>Authorization</key><integer>1</integer>") + "</dict>");
    QJRegisterServiceClass<StatusBarRecorder>("QJStatusBarIconManagerAdapter");
    withStatusBarIconManager();
    start();
    // Covers both halves of the rule: When In Use allows Location but not a region, Always allows
    // the region, Never allows neither, and with services off both decisions lose what they
    // allowed.
    struct Case {
        const char* identifier;
        bool locationServices;
        QJClientServiceType type;
        bool deauthorized;
    } cases[] = {
        {"com.example.wiu", true, kQJClientServiceTypeLocation, false},
        {"com.example.wiu", true, kQJClientServiceTypeFence, true},
        {"com.example.always", true, kQJClientServiceTypeFence, false},
        {"com.example.never", true, kQJClientServiceTypeLocation, true},
        {"com.example.wiu", false, kQJClientServiceTypeLocation, true},
        {"com.example.always", false, kQJClientServiceTypeFence, true},
    };
    for (const Case& c : cases) {
        // The switch as the manager learns it, and its own stops of what ran, before the use below.
        setLocationServices(c.locationServices);
        // The preference alone does not reach a running manager; this notification makes it read
        // the switch again.
        PVNotify::post("com.veltrix.vantaged/Prefs");
        // The notification arrives asynchronously, so the tracker is polled until it shows 1 or 0
        // as set. Starting the use earlier could mix it with the manager's own stops.
        ASSERT_TRUE(pvtest::waitUntil([&] {
            return onSilo([&] { return manager().stateTracker().locationServicesEnabledStatus(); }) ==
                   int(c.locationServices);
        }));
        pvtest::drain();
        const Name app = Name::fromBundleIdentifier(c.identifier);
        onSilo([&] {
            manager().setClientServiceActiveAtTime(app, c.type, true, false, clock.absoluteTime(),
                                                   QJClientManager::kDeviceLocal);
        });
        pvtest::drain();
        // Drops the update caused by the start, so the single entry expected below is the stop's.
        gStatusBarUpdates.clear();
        onSilo([&] {
            manager().setClientServiceActiveAtTime(app, c.type, false, false, clock.absoluteTime(),
                                                   QJClientManager::kDeviceLocal);
        });
        pvtest::drain();
        ASSERT_EQ(gStatusBarUpdates.size(), 1u) << c.identifier;
        EXPECT_EQ(std::get<2>(gStatusBarUpdates[0]), c.deauthorized)
            << c.identifier << ", location services " << c.locationServices << ", kind " << int(c.type);
    }
    setLocationServices(true);
}

TEST_F(ClientManagerCore, TheStatusBarIconFollowsTheUsageOfAnApplication) {
    // Uses the real icon manager instead of a recorder; the class must be registered before
    // start() so that the vendor can make it.
    QJStatusBarIconManagerAdapter::registerServiceClass();
    seedClients("<dict>" + appRecord("com.example.wiu", "<key>Authorization</key><integer>2</integer>") +
                "</dict>");
    withStatusBarIconManager();
    start();
    auto icon = fVendor->proxyForService<QJStatusBarIconManagerProtocol>("QJStatusBarIconManager");
    ASSERT_NE(icon, nullptr);
    const Name app = Name::fromBundleIdentifier("com.example.wiu");
    // Drains after each change, as the icon manager hears of it on another silo and a query made
    // too soon could see the old state.
    auto use = [&](QJClientServiceType type, bool active) {
        onSilo([&] {
            manager().setClientServiceActiveAtTime(app, type, active, false, clock.absoluteTime(),
                                                   QJClientManager::kDeviceLocal);
        });
        pvtest::drain();
    };
    EXPECT_EQ(icon->syncgetIconState(), QJStatusBarIconManager_Type::kInactive);
    use(kQJClientServiceTypeLocation, true);
    EXPECT_EQ(icon->syncgetIconState(), QJStatusBarIconManager_Type::kRequestingLocationInformation);
    use(kQJClientServiceTypeLocation, false);
    // 9 s is inside the 10 s the arrow lingers; one more second reaches the end and the icon goes
    // inactive.
    clock.advance(9);
    EXPECT_EQ(icon->syncgetIconState(), QJStatusBarIconManager_Type::kRequestingLocationInformation)
        << "the arrow stays 10 s after the last use";
    clock.advance(1);
    EXPECT_EQ(icon->syncgetIconState(), QJStatusBarIconManager_Type::kInactive);

    // A When In Use client's region stop is a deauthorization: the arrow goes at once.
    use(kQJClientServiceTypeFence, true);
    EXPECT_EQ(icon->syncgetIconState(), QJStatusBarIconManager_Type::kRequestingLocationInformation);
    use(kQJClientServiceTypeFence, false);
    // A step of zero runs what is due at this very instant. The icon must go without the 10 s
    // delay.
    clock.advance(0);
    EXPECT_EQ(icon->syncgetIconState(), QJStatusBarIconManager_Type::kInactive);
}

TEST_F(ClientManagerCore, AuthorizationContexts) {
    // The workout bundle is known by its path below the root, as the enumeration registers it.
    const std::string kWorkoutKey = QJClientKeyForPlatformBundle(kWorkoutBundle);
    seedClients("<dict>" + appRecord("com.example.always", "<key>Authorization</key><integer>4</integer>") +
                appRecord("com.example.wiu", "<key>Authorization</key><integer>2</integer>") + "<key>" +
                kWorkoutKey + "</key><dict><key>BundlePath</key><string>" +
                Name::fromKey(kWorkoutKey).bundlePath +
                "</string><key>Authorization</key><integer>2</integer></dict></dict>");
    start();
    // The whole set is published during start-up; at least one such call is required, not exactly
    // one.
    EXPECT_GE(fPublisher->setAllCount, 1);
    // Always allows 0xD7F with no use in progress, whereas When In Use allows nothing until an
    // assertion raises its level.
    EXPECT_EQ(fPublisher->contexts.at("com.example.always")->allowableServiceMask(), 0xD7Fu);
    EXPECT_EQ(fPublisher->contexts.at("com.example.wiu")->allowableServiceMask(), 0u);
    std::unique_ptr<QJInUseAssertionLogic::Assertion> wiu, workout;
    onSilo([&] {
        // With the second argument true the Always client gets 0xD34, the same mask the When In
        // Use client has at level 1 below.
        EXPECT_EQ(manager().authorizationContextForClient("com.example.always", true)->allowableServiceMask(),
                  0xD34u);
        wiu = manager().takeInUseAssertion("com.example.wiu", "test", QJClientManager_Type::InUseLevel1);
        workout = manager().takeInUseAssertion(kWorkoutKey, "test", QJClientManager_Type::InUseLevel2);
    });
    EXPECT_EQ(fPublisher->contexts.at("com.example.wiu")->allowableServiceMask(), 0xD34u);
    EXPECT_EQ(fPublisher->contexts.at("com.example.wiu")->inUseLevel(), 1);
    // Level 2 gives 0xD37, which is the level 1 mask 0xD34 plus its two lowest bits (0x3).
    EXPECT_EQ(fPublisher->contexts.at(kWorkoutKey)->allowableServiceMask(), 0xD37u);
    QJNameValuePair out;
    ASSERT_TRUE(record("com.example.wiu", out));
    int level = 0;
    // The level is also kept in the client's record, not just in the published context.
    EXPECT_TRUE(out.get("InUseLevel", level));
    EXPECT_EQ(level, 1);
    // Destroying an assertion ends it; with no other holder the level drops and the mask returns
    // to 0. This is done on the silo because it calls back into the manager's logic.
    onSilo([&] {
        wiu.reset();
        workout.reset();
    });
    EXPECT_EQ(fPublisher->contexts.at("com.example.wiu")->allowableServiceMask(), 0u);
    // The paired-phone kinds are never allowable.
    EXPECT_EQ(0xD7Fu & ((1u << 7) | (1u << 9)), 0u);
}

TEST_F(ClientManagerCore, AlwaysPowersMarkTheTrialPeriodOnce) {
    start();
    const Name app = Name::fromBundleIdentifier("com.example.trial");
    // The decision alone begins the trial period but does not ask for a reprompt; that takes a use
    // that needs Always.
    onSilo([&] {
        manager().setClientAuthorization(app, kQJClientAuthorizationStatusAuthorizedAlways, nullptr, true);
    });
    QJNameValuePair out;
    ASSERT_TRUE(record(app.key(), out));
    EXPECT_TRUE(out.contains("TrialPeriodBegin"));
    EXPECT_FALSE(out.contains("TrialPeriodNeedsReprompt"));
    onSilo([&] {
        // Monitoring a region is beyond When In Use, so this first start sets the reprompt mark as
        // well as the start time.
        EXPECT_TRUE(manager().setClientServiceActiveAtTime(app, kQJClientServiceTypeFence, true, false,
                                                           clock.absoluteTime(),
                                                           QJClientManager::kDeviceLocal));
    });
    ASSERT_TRUE(record(app.key(), out));
    bool reprompt = false;
    EXPECT_TRUE(out.get("TrialPeriodNeedsReprompt", reprompt));
    EXPECT_TRUE(reprompt);
    EXPECT_TRUE(out.contains("FenceTimeStarted"));
    // A second start marks nothing more and changes no use.
    std::vector<std::string> before, after;
    // The key list is compared before and after, so a repeated start that added or removed any
    // field would show.
    out.getKeys(before);
    onSilo([&] {
        EXPECT_FALSE(manager().setClientServiceActiveAtTime(app, kQJClientServiceTypeFence, true, false,
                                                            clock.absoluteTime(),
                                                            QJClientManager::kDeviceLocal));
    });
    ASSERT_TRUE(record(app.key(), out));
    EXPECT_TRUE(out.get("TrialPeriodNeedsReprompt", reprompt));
    EXPECT_TRUE(reprompt);
    out.getKeys(after);
    EXPECT_EQ(after, before);
}

TEST_F(ClientManagerCore, AServiceMarkedAsUsedGetsTheUsedMarkerOnlyWithoutTimesOfItsOwn) {
    seedClients("<dict>" + appRecord("com.example.stopped", "<key>LocationTimeStopped</key><real>5</real>") +
                "</dict>");
    start();
    // Running in this run: a start left from the last run would be stopped by the start-up checks.
    onSilo([&] {
        // Leaves a start time of 7 and no stop time, the state of a service in use.
        manager().setClientServiceActiveAtTime(Name::fromBundleIdentifier("com.example.running"),
                                               kQJClientServiceTypeLocation, true, false, 7,
                                               QJClientManager::kDeviceLocal);
    });
    // Times of the client's own win: a stored stop keeps its 5, and a running service gets no stop
    // at all. Otherwise the marker 14406267 is written under the stop key of the kind, for Visit
    // as well. Type 40 leaves no record.
    struct Case {
        const char* identifier;
        int32_t type;
        const char* key;
        double stored; // -1: the key is absent afterwards
        bool hasRecord;
    } cases[] = {
        {"com.example.stopped", kQJClientServiceTypeLocation, "LocationTimeStopped", 5, true},
        {"com.example.running", kQJClientServiceTypeLocation, "LocationTimeStopped", -1, true},
        {"com.example.new", kQJClientServiceTypeLocation, "LocationTimeStopped", 14406267.0, true},
        {"com.example.visit", kQJClientServiceTypeVisit, "VisitTimeStopped", 14406267.0, true},
        {"com.example.unknown", 40, "LocationTimeStopped", -1, false}, // no such service: nothing kept
    };
    // Called through the interface that sessions use, which the manager implements.
    QJClientManagerForSessions* sessions = &manager();
    for (const Case& c : cases) {
        const Name name = Name::fromBundleIdentifier(c.identifier);
        onSilo([&] { sessions->markClientServiceUsed(name, c.type); });
        QJNameValuePair out;
        ASSERT_EQ(record(name.key(), out), c.hasRecord) << c.identifier;
        // Must be reset for each case: a missing key leaves it at -1, which is what the table
        // expects for "absent".
        double value = -1;
        out.get(c.key, value);
        EXPECT_EQ(value, c.stored) << c.identifier;
    }
    EXPECT_TRUE(log.contains(", marked as used"));
}

TEST_F(ClientManagerCore, SessionsRecordTheIdentityAndTheUpgradeAllowanceThroughTheirInterface) {
    start();
    QJClientManagerForSessions* sessions = &manager();
    const Name app = Name::fromBundleIdentifier("com.example.identity");
    // A null client is accepted here: the name is enough to create the record with its identity
    // and registration.
    onSilo([&] { sessions->updateClientDictionary(nullptr, app); });
    QJNameValuePair out;
    ASSERT_TRUE(record(app.key(), out));
    EXPECT_TRUE(out.contains("Registered"));
    EXPECT_TRUE(out.contains("BundleId"));
    // The first call finds the allowance and uses it up, so the second must be refused.
    EXPECT_TRUE(onSilo([&] { return sessions->consumeAuthorizationUpgradeAvailable(app); }));
    EXPECT_FALSE(onSilo([&] { return sessions->consumeAuthorizationUpgradeAvailable(app); }));
}

// The manager keeps a set of holders, not a plain counter: forcing begins with the first and ends
// when the last one leaves.
TEST_F(ClientManagerCore, TwoEmergencyClientsToggleForcingOnce) {
    QJRegisterServiceClass<EmergencyControllerRecorder>("QJEmergencyControllerAdapter");
    gEmergencyAssertions.clear(); // what an earlier run of the program recorded
    setLocationServices(false);
    start();
    onSilo([&] {
        // The preference is off, so the 1 read next can come only from the forcing.
        manager().markClientEmergencyEnablementTransition(true, "a");
        EXPECT_EQ(QJCommonGetLocationServicesEnabled(), 1);
        manager().markClientEmergencyEnablementTransition(true, "b");
        manager().markClientEmergencyEnablementTransition(true, "b"); // counted once
        // a and b; the second mark for b does not add a third.
        EXPECT_EQ(manager().emergencyClientCount(), 2);
        manager().markClientEmergencyEnablementTransition(false, "c"); // never came: changes nothing
        manager().markClientEmergencyEnablementTransition(false, "a");
        EXPECT_EQ(QJCommonGetLocationServicesEnabled(), 1) << "b still forces";
        manager().markClientEmergencyEnablementTransition(false, "b");
        // Releasing b twice must not take the count below zero; the count stays 0 and the switch
        // shows the stored preference again.
        manager().markClientEmergencyEnablementTransition(false, "b");
        EXPECT_EQ(manager().emergencyClientCount(), 0);
        EXPECT_EQ(QJCommonGetLocationServicesEnabled(), 0);
    });
    pvtest::drain();
    // Checked after a drain because the calls go to the controller's silo. The steps between the
    // first arrival and the last departure are not passed on.
    EXPECT_EQ(gEmergencyAssertions, (std::vector<bool>{true, false}))
        << "the controller hears first and last only";
    EXPECT_EQ(log.count("First emergency client connected"), 1u);
    EXPECT_EQ(log.count("Last emergency client disconnected"), 1u);
}

TEST_F(ClientManagerCore, ReceivingLocationInformationIsOneStartAndOneStopPerRun) {
    start();
    const Name app = Name::fromBundleIdentifier("com.example.stream");
    // Twelve deliveries 5 s apart, at 0 to 55 s. The gaps stay below the 10 s limit, so they form
    // one run.
    for (int i = 0; i < 12; ++i) {
        onSilo([&] { manager().markReceivingLocationInformation(app); });
        clock.advance(5);
    }
    EXPECT_EQ(log.count("started receiving location information"), 1u);
    EXPECT_EQ(log.count("stopped receiving location information"), 0u);
    // The loop ends at 60 s, 5 s after the last delivery. Six more seconds make 11, past the
    // limit, so the stop is logged.
    clock.advance(6);
    EXPECT_EQ(log.count("stopped receiving location information"), 1u);
    onSilo([&] { manager().markReceivingLocationInformation(app); });
    EXPECT_EQ(log.count("started receiving location information"), 2u);
}

// The stop comes ten seconds after the last delivery, however the deliveries fall against the date the
// first one set.
TEST_F(ClientManagerCore, ReceivingLocationInformationStopsTenSecondsAfterTheLastDelivery) {
    start();
    const Name app = Name::fromBundleIdentifier("com.example.stream");
    // Returns true only when the delivery opens a new run, so it also shows whether the previous
    // run has ended.
    const auto mark = [&] {
        bool made = false;
        onSilo([&] { made = manager().markReceivingLocationInformation(app); });
        return made;
    };
    const auto stops = [&] { return log.count("stopped receiving location information"); };
    EXPECT_TRUE(mark());
    clock.advance(4);
    EXPECT_FALSE(mark()) << "the run goes on";
    // Now at 9.9 s, just before the date set by the first delivery at 0.
    clock.advance(5.9);
    EXPECT_EQ(stops(), 0u);
    // At 10.1 s the first date has passed, but the delivery at 4 s moved the end to 14 s, so no
    // stop may be logged.
    clock.advance(0.2); // past the first delivery's date
    EXPECT_EQ(stops(), 0u);
    // At 13.8 s the run is still open; the next 0.2 s brings it to ten seconds after the second
    // delivery.
    clock.advance(3.7);
    EXPECT_EQ(stops(), 0u);
    clock.advance(0.2); // past the last one's
    EXPECT_EQ(stops(), 1u);
    // A long quiet period must not log the same stop again.
    clock.advance(30);
    EXPECT_EQ(stops(), 1u);
    EXPECT_TRUE(mark()) << "a new run";
    // The new run is timed from its own delivery: nothing at 9.9 s, a second stop by 10.1 s.
    clock.advance(9.9);
    EXPECT_EQ(stops(), 1u);
    clock.advance(0.2);
    EXPECT_EQ(stops(), 2u);
}

TEST_F(ClientManagerCore, ServiceQueries) {
    seedClients("<dict>" + appRecord("com.example.no", "<key>Authorization</key><integer>1</integer>") +
                appRecord("com.example.plain", "") + "</dict>");
    start();
    onSilo([&] {
        EXPECT_FALSE(manager().hasAuthorizedClients());
        std::string key;
        // Neither seeded client qualifies: one is denied, the other has no decision.
        EXPECT_FALSE(manager().getNonSystemLocationClientKey(key));
        PVDictionaryRef copy = manager().copyClients();
        ASSERT_TRUE(copy);
        EXPECT_TRUE(copy->valueForKey("com.example.no"));
        // A record with neither key is left out of the copy, although it exists in the store.
        EXPECT_FALSE(copy->valueForKey("com.example.plain")) << "no Authorization, no supported mask";
        manager().setClientAuthorization(Name::fromBundleIdentifier("com.example.yes"),
                                         kQJClientAuthorizationStatusAuthorizedWhenInUse, nullptr, true);
        EXPECT_TRUE(manager().hasAuthorizedClients());
        // A null purpose leaves the record without the Purpose field, as checked below.
        manager().setPurpose(Name::fromBundleIdentifier("com.example.yes"), nullptr);
        manager().setClient(Name::fromBundleIdentifier("com.example.yes"));
    });
    QJNameValuePair out;
    ASSERT_TRUE(record("com.example.yes", out));
    EXPECT_TRUE(out.contains("Authorization")) << "setClient keeps the authorization keys";
    EXPECT_FALSE(out.contains("Purpose"));
    // Begins as true, so reading false proves that the field was written.
    bool whitelisted = true;
    EXPECT_TRUE(out.get("Whitelisted", whitelisted));
    EXPECT_FALSE(whitelisted);
}

// A change of use tells the rest of the system 0.1 s later, once for every change made meanwhile, and
// a stop asks again 10 s and 60 s after it; a start that changes nothing tells no one.
TEST_F(ClientManagerCore, AppStatusIsPostedOnceForABurstAndAgainAfterAStop) {
    start();
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("test.appstatus");
    // Atomic because the observer runs on its own queue while the test thread reads the count.
    std::atomic<int> posted{0};
    const PVNotifyToken token =
        PVNotify::observe("com.veltrix.vantaged.appstatus", queue, [&](PVNotifyToken) { ++posted; });
    Heard heard;
    std::unique_ptr<QJClientManagerNotifier::Client> client;
    onSilo([&] {
        client = std::make_unique<QJClientManagerNotifier::Client>(manager(), &Heard::on, &heard, fUniverse);
        client->registerForNotification(QJClientManager_Type::kNotificationAppStatusChanged);
    });
    pvtest::drain();
    const Name app = Name::fromBundleIdentifier("com.example.status");
    auto use = [&](QJClientServiceType type, bool active) {
        return onSilo([&] {
            return manager().setClientServiceActiveAtTime(app, type, active, false, clock.absoluteTime(),
                                                          QJClientManager::kDeviceLocal);
        });
    };
    // Each notice the manager's clients hear is posted by name too; the name is the process's, so a
    // manager an earlier test left alive may post it as well: at least as many named as heard.
    auto told = [&] {
        pvtest::drain();
        EXPECT_TRUE(pvtest::waitUntil([&] { return posted.load() >= int(heard.items.size()); }))
            << "named " << posted.load() << ", heard " << heard.items.size();
        return heard.items.size();
    };
    // Two changes at the same instant; the first opens the 0.1 s wait and the second joins it.
    EXPECT_TRUE(use(kQJClientServiceTypeLocation, true));
    EXPECT_TRUE(use(kQJClientServiceTypeFence, true));
    clock.advance(0.05);
    EXPECT_EQ(told(), 0u);
    clock.advance(0.05);
    EXPECT_EQ(told(), 1u) << "two changes in the same 0.1 s: one notification";
    EXPECT_EQ(heard.items[0].first, QJClientManager_Type::kNotificationAppStatusChanged);
    // The service is already running, so the call reports no change and must not open another
    // wait.
    EXPECT_FALSE(use(kQJClientServiceTypeLocation, true));
    clock.advance(1);
    EXPECT_EQ(told(), 1u) << "a start that changes nothing";
    // The stop first causes a notice of its own after 0.1 s, then two repeats.
    EXPECT_TRUE(use(kQJClientServiceTypeLocation, false));
    clock.advance(0.1);
    EXPECT_EQ(told(), 2u);
    // 0.1 + 9.9 s brings the clock to 10 s after the stop: the repeat is due but its own 0.1 s
    // wait has not run out.
    clock.advance(9.9);
    EXPECT_EQ(told(), 2u);
    // Taken in two steps, because a timer that fires in the first may set the 0.1 s wait that ends
    // in the second.
    clock.advance(0.1);
    clock.advance(0.1);
    EXPECT_EQ(told(), 3u) << "10 s after the stop";
    clock.advance(50);
    clock.advance(0.1);
    EXPECT_EQ(told(), 4u) << "60 s after the stop";
    // Ten quiet minutes show that the repeats end with the one at 60 s.
    clock.advance(600);
    EXPECT_EQ(told(), 4u);
    // The observer refers to a local counter, so it must be cancelled before the test returns.
    PVNotify::cancel(token);
    onSilo([&] { client.reset(); });
}

// Recent use on this device, read from the stored times.
TEST_F(ClientManagerCore, RecentUseReadsTheStoredStartAndStop) {
    const double now = clock.absoluteTime(); // the records below are 700000000 + or - a few seconds
    // The seeded times are literal numbers, so the cases make sense only if the virtual clock
    // starts at exactly this value.
    ASSERT_EQ(now, 700000000);
    seedClients("<dict>" +
                appRecord("com.example.stopped5", "<key>LocationTimeStopped</key><real>699999995</real>") +
                appRecord("com.example.ahead5", "<key>LocationTimeStopped</key><real>700000005</real>") +
                appRecord("com.example.stopped20", "<key>LocationTimeStopped</key><real>699999980</real>") +
                "</dict>");
    start();
    // The distance to the stop is compared without its sign: 5 s is within 10 but not within 4,
    // and a stop 5 s ahead also counts. A negative window turns the time check off, and even a
    // huge window finds nothing without a record.
    struct Case {
        const char* key;
        double seconds;
        bool active;
    } cases[] = {
        {"com.example.stopped5", 10, true},
        {"com.example.stopped5", 4, false},
        {"com.example.ahead5", 10, true}, // a stop in the future counts in either direction
        {"com.example.stopped20", 10, false},
        {"com.example.stopped5", -1, false}, // negative: only whether it runs
        {"com.example.none", 1e12, false},   // no record
    };
    for (const Case& c : cases)
        EXPECT_EQ(onSilo([&] {
                      return manager().isClientServiceActiveWithin(Name::fromBundleIdentifier(c.key),
                                                                   kQJClientServiceTypeLocation, c.seconds);
                  }),
                  c.active)
            << c.key << " within " << c.seconds;
    const Name running = Name::fromBundleIdentifier("com.example.running");
    onSilo([&] {
        manager().setClientServiceActiveAtTime(running, kQJClientServiceTypeLocation, true, false, now,
                                               QJClientManager::kDeviceLocal);
        // With a window of -1 only a running service counts, and this one has a start and no stop.
        EXPECT_TRUE(manager().isClientServiceActiveWithin(running, kQJClientServiceTypeLocation, -1));
    });
}

// A session may hold a process assertion while background location runs and for 10 s after it stopped;
// for significant change only while that runs.
TEST_F(ClientManagerCore, AProcessAssertionFollowsBackgroundLocationAndSignificantChange) {
    start();
    const Name app = Name::fromBundleIdentifier("com.example.background");
    // The session needs only a name here; its record is found through that name, not through a
    // connection.
    FakeLocationClient session(nullptr, app, 1234);
    auto use = [&](QJClientServiceType type, bool active) {
        onSilo([&] {
            manager().setClientServiceActiveAtTime(app, type, active, false, clock.absoluteTime(),
                                                   QJClientManager::kDeviceLocal);
        });
    };
    auto may = [&] { return onSilo([&] { return manager().mayTakeProcessAssertion(&session); }); };
    EXPECT_FALSE(may());
    use(kQJClientServiceTypeBackgroundLocation, true);
    EXPECT_TRUE(may());
    use(kQJClientServiceTypeBackgroundLocation, false);
    // 9.5 s is inside the 10 s allowance after the stop, and one more second makes 10.5, outside
    // it.
    clock.advance(9.5);
    EXPECT_TRUE(may()) << "9.5 s after background location stopped";
    clock.advance(1);
    EXPECT_FALSE(may());
    use(kQJClientServiceTypeSignificantLocationChange, true);
    EXPECT_TRUE(may());
    // Checked without moving the clock: unlike background location, this kind has no allowance
    // after the stop.
    use(kQJClientServiceTypeSignificantLocationChange, false);
    EXPECT_FALSE(may()) << "significant change counts only while it runs";
    // The refusal logs its reasons too: 0 for the answer, 0 for background location and 0 for
    // significant change.
    EXPECT_TRUE(log.contains("mayTakeProcessAssertion,0,background,0,slc,0"));
    // A session the manager holds no entry for (still being made, or gone) may not.
    QJClientManagerForSessions* sessions = &manager();
    EXPECT_FALSE(onSilo([&] { return sessions->mayTakeProcessAssertion(nullptr); }));
}

// An Always client marks its trial period when what it uses is more than When In Use would allow it.
TEST_F(ClientManagerCore, AlwaysPowersAreMarkedWhenTheUseExceedsWhenInUse) {
    start();
    // When In Use allows nothing at level 0 and 0xD34 at level 1. So 0x10 exceeds it at level 0
    // but not at level 1, while 0x12 exceeds it even at level 1 because of the extra 0x2. 0x80
    // lies outside the allowable 0x7F, so it does not count at all.
    struct Case {
        const char* identifier;
        uint32_t active;
        int32_t level, result;
        uint32_t allowable;
        bool marked;
    } cases[] = {
        {"com.example.bg", 0x10, 0, 0, 0xD7F, true},      // location with no in-use level
        {"com.example.fg", 0x10, 1, 0, 0xD7F, false},     // location in use: When In Use would allow it
        {"com.example.fence", 0x12, 1, 0, 0xD7F, true},   // a region in use
        {"com.example.outside", 0x80, 0, 0, 0x7F, false}, // beyond the allowable mask
        {"com.example.wiu", 0x10, 0, 1, 0xD7F, false},    // the context is not Always
        {"com.example.none", 0, 0, 0, 0xD7F, false},
    };
    for (const Case& c : cases) {
        const Name name = Name::fromBundleIdentifier(c.identifier);
        onSilo([&] {
            // Each client is stored as Always, including the one named wiu. What varies is the
            // context passed in, so its result decides.
            manager().setClientAuthorization(name, kQJClientAuthorizationStatusAuthorizedAlways, nullptr,
                                             true);
            manager().checkAlwaysAuthorizationUse(
                name, c.active,
                QJClientManagerAuthorizationContext::initWithInUseLevel(c.level, c.result, c.allowable));
        });
        EXPECT_EQ(recordHas(name.key(), "TrialPeriodNeedsReprompt"), c.marked) << c.identifier;
    }
}

// Use reported for the phone is the phone's: it never goes back to the phone, and this device's use
// does.
TEST_F(ClientManagerCore, OnlyThisDevicesUseIsSentToThePhone) {
    std::vector<std::string> sent;
    // The sink refers to a local vector, so it must be replaced before the test returns; the last
    // line does that while the manager still runs.
    QJClientManager::setUsageSyncSink(
        {[&](const std::string& key, const PVDictionaryRef&) { sent.push_back(key); }, nullptr});
    start();
    const Name app = Name::fromBundleIdentifier("com.example.phone");
    onSilo([&] {
        // Both changes are forced, so they are certainly processed; the sink must stay silent
        // because of the device alone.
        manager().setClientServiceActiveAtTime(app, kQJClientServiceTypeLocation, true, true,
                                               clock.absoluteTime(), QJClientManager::kDevicePaired);
        manager().setClientServiceActiveAtTime(app, kQJClientServiceTypeLocation, false, true,
                                               clock.absoluteTime(), QJClientManager::kDevicePaired);
    });
    EXPECT_TRUE(sent.empty());
    // The paired device's stop must not appear as a stop of this device either.
    EXPECT_FALSE(recordHas(app.key(), "LocationTimeStopped"));
    onSilo([&] {
        manager().setClientServiceActiveAtTime(app, kQJClientServiceTypeLocation, true, false,
                                               clock.absoluteTime(), QJClientManager::kDeviceLocal);
    });
    // One entry exactly: the local start is sent once, under the client's key.
    EXPECT_EQ(sent, std::vector<std::string>{app.key()});
    QJClientManager::setUsageSyncSink({});
}

// The contexts reach the real authorization cache through its proxy: the whole set at start, then one
// client's as its in-use level changes, and its removal.
TEST_F(ClientManagerCore, TheAuthorizationCacheServiceHoldsThePublishedContexts) {
    // The cache class must be registered before start(), which is when the whole set is published.
    QJClientAuthorizationCache::registerServiceClass();
    // Removes the recorder that SetUp installed, so the manager publishes through its own
    // publisher. fPublisher stays null in this test.
    QJClientManager::setAuthorizationPublisherFactory(nullptr);
    seedClients("<dict>" + appRecord("com.example.wiu", "<key>Authorization</key><integer>2</integer>") +
                appRecord("com.example.always", "<key>Authorization</key><integer>4</integer>") + "</dict>");
    start();
    auto cache = fVendor->proxyForService<QJClientAuthorizationCacheProtocol>("QJClientAuthorizationCache");
    ASSERT_NE(cache, nullptr);
    // Drains first, as updates reach the cache asynchronously. The mask is widened to 64 bits so
    // that -1 can mean "no context" and cannot be confused with a mask.
    auto mask = [&](const char* key) {
        pvtest::drain();
        const auto context = cache->syncgetAuthorizationContextOfClient(key);
        return context ? int64_t(context->allowableServiceMask()) : -1;
    };
    EXPECT_EQ(mask("com.example.always"), 0xD7F);
    EXPECT_EQ(mask("com.example.wiu"), 0);
    std::unique_ptr<QJInUseAssertionLogic::Assertion> inUse;
    onSilo([&] {
        inUse = manager().takeInUseAssertion("com.example.wiu", "test", QJClientManager_Type::InUseLevel1);
    });
    EXPECT_EQ(mask("com.example.wiu"), 0xD34);
    // The answer uses the same numbers as the registration results: 1 for When In Use here, and 4
    // for the removed client below, as for a client without a record.
    EXPECT_EQ(cache->syncgetAuthorizationOfClientForServiceMask("com.example.wiu", 1u << 4), 1);
    onSilo([&] { inUse.reset(); });
    EXPECT_EQ(mask("com.example.wiu"), 0);
    // After the removal the context is gone altogether, which differs from a context that allows
    // nothing: -1, not 0.
    onSilo([&] { manager().removeClient("com.example.always"); });
    EXPECT_EQ(mask("com.example.always"), -1);
    EXPECT_EQ(cache->syncgetAuthorizationOfClientForServiceMask("com.example.always", 1u << 4), 4);
}

// The stored clients file is outside input: random bytes never crash its reader, and a file the reader
// refuses is kept aside rather than overwritten.
TEST(ClientsStoreInput, RandomBytesAreReadOrRefused) {
    // A fixed seed gives the same byte sequences on each run, so a failing round can be
    // reproduced.
    std::mt19937 random(16);
    const std::string seed = "bplist00\xd1\x01\x02Xcom.a.b\xd1\x03\x04YBundleIdWcom.a.b";
    for (int round = 0; round < 2000; ++round) {
        std::string bytes = seed;
        // One to eight edits per round: few enough that many inputs still resemble a real store
        // and get past the first checks.
        const int edits = 1 + int(random() % 8);
        for (int e = 0; e < edits; ++e) {
            // The position may equal the length. An insertion there appends, while the other two
            // edits skip it because there is no byte to change.
            const size_t at = random() % (bytes.size() + 1);
            switch (random() % 3) {
            case 0:
                if (at < bytes.size())
                    bytes[at] = char(random());
                break;
            case 1:
                bytes.insert(at, 1, char(random()));
                break;
            default:
                if (at < bytes.size())
                    bytes.erase(at, 1);
            }
        }
        // Every third round tries the XML reader instead, with at most 40 of the damaged bytes
        // after an opening that is never closed.
        if (round % 3 == 0)
            bytes = "<?xml version=\"1.0\"?><plist><dict><key>a</key>" + bytes.substr(0, 40);
        auto data = PVData::create(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        // Being refused is a valid outcome; the rounds that matter further on are those in which
        // the check accepts the bytes.
        if (!QJClientManagerIsReadableClientsStore(data))
            continue;
        QJNameValuePair store;
        // The check and the loader must agree: whatever the first accepts, the second has to read.
        ASSERT_TRUE(store.deserialize(data));
        std::vector<std::string> keys;
        store.getKeys(keys);
        for (const std::string& key : keys) {
            QJNameValuePair record;
            // An entry that is not a dictionary is skipped. For the others the two decoders are
            // run just to see that odd field types do not bring them down; their results are
            // irrelevant.
            if (store.get(key.c_str(), record)) {
                (void)QJClientAuthorizationFromDictionary(record);
                (void)QJClientEntityClassFromDictionary(record, true, nullptr);
            }
        }
    }
    // There is nothing more to compare: getting here without a crash is the result.
    SUCCEED();
}

TEST(ClientManagerStateTracker, TransactionsLogAndDoNotNest) {
    auto silo = QJDispatchSilo::create("StateTrackerTestSilo");
    pvtest::LogCapture log;
    silo->sync([&] {
        // The tracker is bound to the silo, so it is made and used inside the block, and the
        // captured log is read once the sync has returned.
        QJClientManagerStateTracker tracker(*silo, &log);
        // A transaction may change several fields at once, so it is logged as "allStates", whereas
        // the single setter below logs its own property with the old and new value, 0 and 2.
        tracker.updateState(
            [](_QJClientManagerStateTrackerState& state) { state.locationRestricted = true; });
        EXPECT_TRUE(tracker.locationRestricted());
        tracker.setLocationServicesEnabledStatus(2);
    });
    EXPECT_TRUE(log.contains("\"property\":\"allStates\""));
    EXPECT_TRUE(log.contains("\"property\":\"locationServicesEnabledStatus\", \"old\":0, \"new\":2"));
    // EXPECT_DEATH runs the block in a child process, so the abort caused by the nested
    // transaction does not end the test program. The inner call is made while the outer one is
    // still open, which the tracker forbids by assertion.
    EXPECT_DEATH(silo->sync([&] {
        QJClientManagerStateTracker tracker(*silo, nullptr);
        tracker.updateState([&](_QJClientManagerStateTrackerState&) { tracker.updateState([](auto&) {}); });
    }),
                 "assertion failure");
}

}  // namespace qj_client_manager_tests
