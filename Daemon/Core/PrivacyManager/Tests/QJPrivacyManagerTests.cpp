// The privacy manager on the virtual clock: the debounced vacuum after a privacy reset and the switch
// going off, its activities' retries, and the class-B requirement.
#include "Daemon/Core/ClientManagement/QJClientAuthorizationCache.h"
#include "Daemon/Core/ClientManagement/QJClientManagerAdapter.h"
#include "Daemon/Core/ClientManagement/QJClientManagerProtocol.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestSupport.h"
#include "Daemon/Core/PrivacyManager/QJPrivacyManager.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Sqlite/QJSqliteEnvironment.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Platform/Core/PVNumber.h"

#include <sys/stat.h>

using namespace qjtest;

namespace {

// The value of SQLite's SQLITE_CANTOPEN, returned by the injected fault to make an open fail.
constexpr int kSqliteCantOpen = 14;

// Gives 0 both when there is no activity, which also fails the test, and when the criteria hold no
// delay.
double delayOf(const char* identifier) {
    double delay = 0;
    auto activity = PVBackgroundActivityScheduler::activity(identifier);
    EXPECT_TRUE(activity) << identifier;
    if (auto number = activity ? PVCast<PVNumber>(activity->copyCriteria()->valueForKey("Delay")) : nullptr)
        number->getDouble(delay);
    return delay;
}

// The activity must already be declared; unlike delayOf(), this uses the lookup's result without
// checking it.
bool requiresClassB(const char* identifier) {
    auto flag = PVCast<PVBoolean>(
        PVBackgroundActivityScheduler::activity(identifier)->copyCriteria()->valueForKey("RequiresClassB"));
    return flag && flag->value();
}

// The tests take a database file's presence as the sign that its class was vacuumed, since the
// temporary root starts without one.
bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// Runs the real service, started by a vendor next to the client manager, on a virtual clock and a
// temporary root. Tests reach it through fPrivacy, through fManager or by running its activities.
class PrivacyManager : public ::testing::Test {
protected:
    void SetUp() override {
        setLocationServices(true);
        // The activities are declared before the service starts, because beginService() checks in
        // for them.
        PVBackgroundActivityScheduler::reset();
        for (const char* identifier : {"QJPrivacyManager.B", "QJPrivacyManager.C", "QJPrivacyManager.D"})
            PVBackgroundActivityScheduler::declare(
                identifier, PVDictionary::create({{"Interval", PVNumber::createDouble(86400)}}));
        QJSqliteEnvironment environment;
        // Waits made through the SQLite environment return at once, so they take no real time.
        environment.sleep = [](double) {};
        QJSqliteEnvironment::set(environment);
        QJClientManagerAdapter::registerServiceClass();
        QJDaemonStatusAdapter::registerServiceClass();
        QJClientAuthorizationCache::registerServiceClass();
        QJPrivacyManager::registerServiceClass();
        fManager = fVendor->proxyForService<QJClientManagerProtocol>("QJClientManager");
        ASSERT_TRUE(fVendor->ensureServiceIsRunning("QJPrivacyManager"));
        // Lets the work queued by the start finish before the service is looked up and used.
        pvtest::drain();
        fPrivacy =
            std::dynamic_pointer_cast<QJPrivacyManager>(fVendor->getServiceWithName("QJPrivacyManager"));
        ASSERT_TRUE(fPrivacy);
    }
    void TearDown() override {
        // The fixture's own references go first, so that they do not keep the services alive past
        // their retirement. The scheduler and the SQLite environment are reset last, after the
        // drain has finished remaining work.
        fPrivacy.reset();
        fManager.reset();
        fVendor->retireAllServices();
        pvtest::drain();
        PVBackgroundActivityScheduler::reset();
        QJSqliteEnvironment::reset();
    }
    // Moving the clock makes timers due; the drain then lets the work they queued finish before
    // the test looks at results.
    void advance(double seconds) {
        fClock.advance(seconds);
        pvtest::drain();
    }
    // Runs work where the service expects it, in order with its timer and activity handlers, and
    // then waits for what it queued.
    void onSilo(std::function<void()> work) {
        QJPrivacyManager::getSilo()->sync([&] { work(); });
        pvtest::drain();
    }
    std::string storeFile(const char* name) {
        return QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault) + name;
    }

    // Members are destroyed in reverse order, so the references to services and vendor go before
    // the log capture, the clock and the temporary root.
    pvtest::TemporaryRoot fRoot;
    pvtest::VirtualClockScope fClock;
    pvtest::LogCapture fLog;
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJClientManagerProtocol> fManager;
    std::shared_ptr<QJPrivacyManager> fPrivacy;
};

} // namespace

// The reset at 0 s sets the deadline to 30 s, and the status change at 20 s moves it to 50 s. So
// there is nothing at 49 s, B is vacuumed at 50 s and D at 51 s.
TEST_F(PrivacyManager, AResetAndLocationServicesOffWithin30SecondsGiveOneVacuum) {
    EXPECT_EQ(fLog.count("Vacuuming all"), 0u) << "location services are on at start";
    fManager->syncgetResetClients();
    pvtest::drain();
    EXPECT_TRUE(fLog.contains("ResetLocationPrivacy"));
    advance(20);
    QJClientManager_Type::NotificationData off;
    off.second = 0;
    onSilo([&] {
        fPrivacy->onClientManagerNotification(
            QJClientManager_Type::kNotificationLocationServicesEnabledStatus, off);
    });
    EXPECT_TRUE(fLog.contains("Deferring previously scheduled vacuum"));
    advance(29);
    EXPECT_EQ(fLog.count("Vacuuming all"), 0u);
    advance(1);
    EXPECT_EQ(fLog.count("Vacuuming all"), 1u);
    advance(1);
    EXPECT_TRUE(exists(storeFile("cache_encryptedB.db")));
    EXPECT_TRUE(exists(storeFile("consolidated.db"))) << "D one second after B";
    // No third trigger came, so a count still at 1 shows that the timer does not repeat.
    advance(100);
    EXPECT_EQ(fLog.count("Vacuuming all"), 1u);

    // Location services turned on schedule nothing.
    QJClientManager_Type::NotificationData on;
    on.second = 1;
    onSilo([&] {
        fPrivacy->onClientManagerNotification(
            QJClientManager_Type::kNotificationLocationServicesEnabledStatus, on);
    });
    advance(60);
    EXPECT_EQ(fLog.count("Vacuuming all"), 1u);
}

// The switch turned off in the daemon's preferences reaches the privacy manager through the client
// manager's own publication; turned on again, it schedules nothing.
TEST_F(PrivacyManager, TheSwitchTurnedOffThroughTheClientManagerGivesOneVacuum) {
    setLocationServices(false);
    pvtest::drain();
    EXPECT_TRUE(fLog.contains("LocationServicesStatus"));
    advance(30);
    EXPECT_EQ(fLog.count("Vacuuming all"), 1u);
    setLocationServices(true);
    pvtest::drain();
    advance(60);
    EXPECT_EQ(fLog.count("Scheduling vacuum"), 1u);
    EXPECT_EQ(fLog.count("Vacuuming all"), 1u);
}

// At 600 s the service is 60 s short of ready, so C gets a 300 s delay and no database is opened.
// At 900 s the scheduler runs it again by itself.
TEST_F(PrivacyManager, ARunBeforeTheFirst660SecondsIsRetriedAfter300Seconds) {
    advance(600);
    ASSERT_TRUE(PVBackgroundActivityScheduler::runNow("QJPrivacyManager.C"));
    pvtest::drain();
    EXPECT_EQ(delayOf("QJPrivacyManager.C"), 300);
    EXPECT_FALSE(exists(storeFile("cache_encryptedC.db")));
    advance(300);
    EXPECT_TRUE(exists(storeFile("cache_encryptedC.db"))) << "the retry ran once the service was ready";
    // D was never delayed, and the service is now 900 s old, so the first run vacuums.
    ASSERT_TRUE(PVBackgroundActivityScheduler::runNow("QJPrivacyManager.D"));
    EXPECT_TRUE(exists(storeFile("consolidated.db")));
}

// vacuumAll() does not wait for readiness, so the failure can be provoked right after the start.
// By the time of the retry, 14401 s in, the activity's own readiness check passes as well.
TEST_F(PrivacyManager, AFailedClassBVacuumWaits14400SecondsForClassBDataAndClearsTheRequirementAfterTheRun) {
    QJSqliteEnvironment faulty;
    // Only paths containing "_encryptedB" fail, so the D half of the same full vacuum still opens
    // its database.
    faulty.openFault = [](const std::string& path) {
        return path.find("_encryptedB") != std::string::npos ? kSqliteCantOpen : 0;
    };
    QJSqliteEnvironment::set(faulty);
    onSilo([&] { fPrivacy->vacuumAll(); });
    EXPECT_EQ(delayOf("QJPrivacyManager.B"), 14400);
    EXPECT_TRUE(requiresClassB("QJPrivacyManager.B"));
    advance(1);
    EXPECT_TRUE(exists(storeFile("consolidated.db"))) << "D is still vacuumed a second later";

    // The retry run finds class-B data available (the scheduler's criterion) and vacuums; only then is the
    // requirement cleared.
    QJSqliteEnvironment healthy;
    healthy.openFault = [](const std::string&) { return 0; };
    QJSqliteEnvironment::set(healthy);
    // One second has already passed, so this goes beyond the 14400 s delay set when B failed.
    advance(14400);
    EXPECT_TRUE(exists(storeFile("cache_encryptedB.db")));
    EXPECT_FALSE(requiresClassB("QJPrivacyManager.B"));
}

// A service retired within the second between the two halves of a full vacuum does not vacuum (nor
// retry) on its own after it is gone.
TEST_F(PrivacyManager, AServiceRetiredBetweenTheHalvesOfAFullVacuumLeavesTheSecondUndone) {
    // The call returns with B done and D waiting for its second, which is the gap the retirement
    // below falls into.
    onSilo([&] { fPrivacy->vacuumAll(); });
    EXPECT_TRUE(exists(storeFile("cache_encryptedB.db")));
    fPrivacy.reset();
    fVendor->retireAllServices();
    pvtest::drain();
    advance(2);
    EXPECT_FALSE(exists(storeFile("consolidated.db")));
    // Both the vacuum and the retry log the class, so the missing text rules out either one, where
    // the missing file alone would not rule out a retry.
    EXPECT_FALSE(fLog.contains("\"class\":\"D\""));
}

// The setting is read in beginService(), so the fixture's service is retired first and a new one
// is started after the change.
TEST_F(PrivacyManager, TheSettingDisablesEveryVacuum) {
    fVendor->retireAllServices();
    pvtest::drain();
    QJDaemonSettings::instance()->set("DisableQJPrivacyManager", true);
    auto vendor = QJServiceVendor::create();
    ASSERT_TRUE(vendor->ensureServiceIsRunning("QJPrivacyManager"));
    pvtest::drain();
    EXPECT_TRUE(fLog.contains("#warning QJPrivacyManager is disabled by defaults write!"));
    // 700 s is past the 660 s ready time, so a vacuum left out now is due to the setting and not
    // to a premature run.
    advance(700);
    ASSERT_TRUE(PVBackgroundActivityScheduler::runNow("QJPrivacyManager.D"));
    EXPECT_TRUE(fLog.contains("#warning Not vacuuming due to defaults-based disablement"));
    EXPECT_FALSE(exists(storeFile("consolidated.db")));
    // This vendor is local to the test and TearDown() knows only fVendor, so its services are
    // retired here.
    vendor->retireAllServices();
    pvtest::drain();
}

// Only the three classes name a database: any other is our own broken invariant.
TEST(PrivacyManagerDeath, AnUnexpectedEncryptionClassEndsTheProcess) {
    // The function is static, so no service is needed. The middle of the pattern accepts further
    // output, newlines included, between the logged message and the assertion line.
    EXPECT_DEATH(
        QJPrivacyManager::vacuumEncryptionClass("A"),
        "\"msg\":\"Unexpected encryption class\"(.|\n)*assertion failure in vacuumEncryptionClass\n");
}
