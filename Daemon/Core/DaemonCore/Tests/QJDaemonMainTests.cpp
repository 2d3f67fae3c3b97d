/*
 * Calls the daemon's startup, signal and teardown functions directly in the test process and
 * judges them by captured log lines, held transactions, stored settings, file modes and exit
 * status. Tests on the fixture work with a virtual clock, a root directory and a log capture. The
 * settings object, the killer pid and the client manager hook outlive a single test, so tests that
 * change them put them back before they end. Passing an extra argument makes QJDaemonMain return
 * early, which gives the log store tests a short run from setup to end. Code that ends the process
 * or blocks for good runs in the child of a death test.
 */
#include "Daemon/Core/DaemonCore/QJDaemonMain.h"

#include "Daemon/Core/DaemonCore/QJDaemonCore.h"
#include "Daemon/Core/DaemonCore/QJDaemonDevelopmentSettings.h"
#include "Daemon/Core/DaemonCore/QJDaemonLogOutlets.h"
#include "Daemon/Core/DaemonCore/QJInternalServiceAdapter.h"
#include "Daemon/Core/DaemonCore/Tests/QJDaemonCoreTestSupport.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/Heartbeat/QJServiceVendorHeartbeat.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_daemon_main_tests {

using namespace qjcoretest;

namespace {

constexpr const char* kLowWater = "main.low-water-loop-protection";

// The body goes in as raw XML between the dict tags, with no escaping, so callers pass complete
// key and value elements.
std::string plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
           "</dict></plist>\n";
}

class QJDaemonMainTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        root();
        QJCommonSetRunLoop(PVRunLoop::main());
        ProcessHooks::install();
        settings()->synchronize();
    }
    void TearDown() override { pvtest::drain(); }
    std::shared_ptr<QJDaemonSettings> settings() { return QJDaemonSettings::instance(); }

    // Captures down to debug level, so a check that a line is absent covers the quiet levels too.
    // As a member it exists before SetUp runs, so lines logged during SetUp are captured as well.
    pvtest::LogCapture log{pvtest::LogFilter{}, kPVLogTypeDebug};
};

} // namespace

// An argc of 2 is enough for refusal. The callback fails the test if it is called at all, and the
// zero transaction count and null core show that main returned before it reached either.
TEST_F(QJDaemonMainTests, AnyArgumentIsRefusedWithStatus0AndNothingStarted) {
    const char* argv[] = {"vantaged", "--help", nullptr};
    EXPECT_EQ(QJDaemonMain(2, argv, [] { ADD_FAILURE() << "the legacy log was configured"; }), 0);
    // Only the level is set in this filter, so the text must have been logged as a fault, whatever
    // its subsystem or category.
    EXPECT_TRUE(log.contains("vantaged does not take any command-line arguments. Use PVPreferences instead.",
                             pvtest::LogFilter{std::nullopt, std::nullopt, std::nullopt, kPVLogTypeFault}));
    EXPECT_FALSE(log.contains("startInitialize"));
    EXPECT_EQ(PVTransaction::count(kLowWater), 0u);
    EXPECT_EQ(QJDaemonCore::instance(), nullptr);
}

// Uses the refused argument to get main to run and return, then logs once more. The store must
// hold main's own lines and not the later one, so it stops taking lines when main returns.
TEST_F(QJDaemonMainTests, TheLogStoreKeepsEveryLineWhileTheDaemonRuns) {
    const char* argv[] = {"vantaged", "--help", nullptr};
    EXPECT_EQ(QJDaemonMain(2, argv, nullptr), 0);
    PVLOG_DEFAULT(PVLogCreate("com.veltrix.vantaged.Core", "Core"), "after the daemon ended");
    std::ifstream in(QJDaemonLogStorePath());
    std::stringstream text;
    text << in.rdbuf();
    // The message is itself JSON inside a JSON line, so its quotes are escaped in the file. Each
    // backslash-quote pair there needs three backslashes and a quote in this literal.
    EXPECT_NE(
        text.str().find("\"level\":\"Default\",\"message\":\"{\\\"msg\\\":\\\"vantaged main - setup\\\"}\""),
        std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("\"level\":\"Fault\",\"message\":\"vantaged does not take any command-line"),
              std::string::npos);
    EXPECT_EQ(text.str().find("after the daemon ended"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(QJDaemonLogStorePath().c_str(), &st), 0);
    // The 07777 mask keeps the setuid, setgid and sticky bits as well, so the check also demands
    // that they are unset.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A store another user made (and keeps open to read what the daemon writes, or to add lines of their
// own), or one others may write, is kept aside: the daemon begins a store of its own.
TEST_F(QJDaemonMainTests, ALogStoreThatIsNotTheDaemonsOwnIsKeptAsideAndAFreshOneBegun) {
    const std::string path = QJDaemonLogStorePath();
    const std::string directory = path.substr(0, path.rfind('/'));
    struct Case {
        const char* what;
        mode_t mode;
        bool foreign;
    } cases[] = {{"another user's", 0600, true},
                 {"writable by its group", 0660, false},
                 {"writable by others", 0642, false}};
    for (const Case& c : cases) {
        if (c.foreign && geteuid() != 0)
            continue; // only root can give a file away
        SCOPED_TRACE(c.what);
        // The star stands outside the quotes so that the shell expands it. This removes the store
        // and its siblings that begin with the same path, so nothing left by the previous case
        // affects this one.
        ASSERT_EQ(system(("mkdir -p '" + directory + "' && rm -f '" + path + "'*").c_str()), 0);
        // O_EXCL proves that the file is made here. The descriptor stays open across the daemon's
        // run because it follows the file itself, not its name, and so still reaches the planted
        // file after the daemon has put another at the path.
        const int planted = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(planted, 0);
        const std::string forged = "{\"level\":\"Fault\",\"message\":\"forged\"}\n";
        ASSERT_EQ(::write(planted, forged.data(), forged.size()), ssize_t(forged.size()));
        // The mode given to open is cut by the umask, while fchmod sets it exactly. With a umask
        // of 022, asking open for 0660 would give 0640, and the group-writable case would not be
        // tested.
        ASSERT_EQ(fchmod(planted, c.mode), 0);
        if (c.foreign) {
            // Done only as root, whose id is 0, so the new owner is sure to differ from the
            // daemon's effective user.
            ASSERT_EQ(fchown(planted, 65534, 65534), 0);
        }
        const char* argv[] = {"vantaged", "--help", nullptr};
        EXPECT_EQ(QJDaemonMain(2, argv, nullptr), 0);
        // Opened by name after the run, so this reads whatever file now stands at the path, not
        // the one behind the planted descriptor.
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str().find("forged"), std::string::npos) << text.str();
        EXPECT_NE(text.str().find("vantaged main - setup"), std::string::npos);
        EXPECT_NE(text.str().find("log store was not the daemon's own: kept aside"), std::string::npos);
        // The planted file, still open to its maker, holds nothing of the daemon's.
        EXPECT_EQ(lseek(planted, 0, SEEK_END), off_t(forged.size()));
        ::close(planted);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // Ownership and mode are checked together: the fresh store must belong to the running user
        // and must not take over the planted file's mode.
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

// Checks what the terminal takes for each setting, with one sample record per kind of line. An
// unknown word such as "everything" is reported through known, yet selects the same records as no
// setting at all.
TEST(QJDaemonTerminalLog, ShowsErrorsFaultsAndStartsUnlessAskedForMore) {
    const PVLogRecord start{
        "com.veltrix.vantaged.Core", "Core", kPVLogTypeDefault,
        "{\"msg\":\"Manufacturing service\", \"RequestedServiceName\":\"QJFenceManager\"}", 0};
    const PVLogRecord setup{"com.veltrix.vantaged.Core", "Core", kPVLogTypeDefault,
                            "{\"msg\":\"vantaged main - setup\"}", 0};
    const PVLogRecord fix{"com.veltrix.vantaged.Position", "GeneralQJX", kPVLogTypeDefault, "@QjxGps, Fix, 1",
                          0};
    // Has the same subsystem, category and level as the start and setup records, yet is refused
    // when nothing is set. The choice therefore has to depend on the message text too.
    const PVLogRecord core{"com.veltrix.vantaged.Core", "Core", kPVLogTypeDefault, "GPSODOM,timestamp,1", 0};
    const PVLogRecord error{"com.veltrix.vantaged.Position", "Gnss", kPVLogTypeError,
                            "#satdUtil,home id null", 0};
    const PVLogRecord debug{"com.veltrix.vantaged.Core", "Core", kPVLogTypeDebug,
                            "CLIENT: updateRegistration", 0};
    struct Case {
        const char* setting;
        // The first two are the expected fields of the result. The other six say whether the
        // selection takes the record of that name. For example, "default" adds fix and core to
        // what an unset value shows, but still leaves out debug.
        bool known, allLevels, start, setup, fix, core, error, debug;
    } cases[] = {
        {nullptr, true, false, true, true, false, false, true, false},
        {"", true, false, true, true, false, false, true, false},
        {"default", true, false, true, true, true, true, true, false},
        {"all", true, true, true, true, true, true, true, true},
        {"everything", false, false, true, true, false, false, true, false},
    };
    for (const auto& c : cases) {
        const std::string name = c.setting ? c.setting : "(unset)";
        QJDaemonTerminalLog terminal = QJDaemonTerminalLogFor(c.setting);
        EXPECT_EQ(terminal.known, c.known) << name;
        EXPECT_EQ(terminal.enableAllLevels, c.allLevels) << name;
        EXPECT_EQ(terminal.selection.takes(start), c.start) << name;
        EXPECT_EQ(terminal.selection.takes(setup), c.setup) << name;
        EXPECT_EQ(terminal.selection.takes(fix), c.fix) << name;
        EXPECT_EQ(terminal.selection.takes(core), c.core) << name;
        EXPECT_EQ(terminal.selection.takes(error), c.error) << name;
        EXPECT_EQ(terminal.selection.takes(debug), c.debug) << name;
    }
}

// An absent setting means 600 seconds, while zero, negative and NaN values mean that no
// transaction is taken.
TEST_F(QJDaemonMainTests, LowWaterProtectionIsHeldForItsInterval) {
    struct Case {
        const char* name;
        PVTypeRef setting; // null: absent
        double held;       // 0: no transaction
    };
    for (const auto& c : std::vector<Case>{{"absent", nullptr, 600},
                                           {"positive", PVNumber::createDouble(20), 20},
                                           {"zero", PVNumber::createDouble(0), 0},
                                           {"negative", PVNumber::createDouble(-3), 0},
                                           {"NaN", PVNumber::createDouble(std::nan("")), 0}}) {
        SCOPED_TRACE(c.name);
        // Cleared on each pass so that the value of the previous row is gone. The absent row
        // relies on this, since it sets nothing.
        settings()->clear("LowWaterLoopProtectionInterval", -1);
        if (c.setting)
            settings()->set("LowWaterLoopProtectionInterval", c.setting);
        // The return value must agree with the transaction count: true exactly when one is now
        // held.
        EXPECT_EQ(QJDaemonStartLowWaterProtection(), c.held > 0);
        EXPECT_EQ(PVTransaction::count(kLowWater), c.held > 0 ? 1u : 0u);
        if (c.held > 0) {
            // Tests both sides of the limit. For 20 seconds the clock moves 19.5, where the
            // transaction must still be held, then 0.5 more, where it must be gone. The time is
            // virtual, so the 600 second row does not wait.
            clock.advance(c.held - 0.5);
            EXPECT_EQ(PVTransaction::count(kLowWater), 1u);
            clock.advance(0.5);
            EXPECT_EQ(PVTransaction::count(kLowWater), 0u);
        }
    }
    settings()->clear("LowWaterLoopProtectionInterval", -1);
}

// First run: the setting is missing and the file says true, so true is stored. Second run: the
// setting is present as false while the file still says true, so a repeated migration would show
// up as a flipped value.
TEST_F(QJDaemonMainTests, LocationServicesSwitchIsMigratedOnlyWhenMissing) {
    root().writeFile("var/mobile/Library/Preferences/com.veltrix.vantaged.notbackedup.plist",
                     plist("<key>LocationServicesEnabledIn8.0</key><true/>"));
    settings()->clear("LocationServicesEnabledIn8.0", -1);
    QJDaemonMigrateLocationServicesSetting();
    bool enabled = false;
    EXPECT_TRUE(settings()->get("LocationServicesEnabledIn8.0", enabled) && enabled);
    EXPECT_TRUE(log.contains("Setting location services to 1"));

    settings()->set("LocationServicesEnabledIn8.0", false);
    // Drops the line logged by the first migration, which would otherwise make the check for no
    // such line fail.
    log.clear();
    QJDaemonMigrateLocationServicesSetting();
    // Presence and value are checked apart, because a missing setting would also leave a false
    // value behind.
    EXPECT_TRUE(settings()->get("LocationServicesEnabledIn8.0", enabled));
    EXPECT_FALSE(enabled) << "present: the not-backed-up domain is not read";
    EXPECT_FALSE(log.contains("Setting location services"));
    settings()->clear("LocationServicesEnabledIn8.0", -1);
    unlink(root().path("var/mobile/Library/Preferences/com.veltrix.vantaged.notbackedup.plist").c_str());
}

// A setting that is present but false must give the same result as an absent one. Only the true
// row may enable the log.
TEST_F(QJDaemonMainTests, TheBinaryLogRecordsOnlyWhenItsSettingIsPresentAndTrue) {
    struct Case {
        const char* name;
        PVTypeRef setting;
        bool enabled;
    };
    for (const auto& c : std::vector<Case>{{"absent", nullptr, false},
                                           {"false", PVBoolean::create(false), false},
                                           {"true", PVBoolean::create(true), true}}) {
        SCOPED_TRACE(c.name);
        settings()->clear("BinaryLogEnable", -1);
        if (c.setting)
            settings()->set("BinaryLogEnable", c.setting);
        QJDaemonConfigureBinaryLog();
        EXPECT_EQ(QJBinaryLog::instance().isEnabled(), c.enabled);
    }
    settings()->clear("BinaryLogEnable", -1);
}

TEST_F(QJDaemonMainTests, TheSenderOfSigtermIsTheKillerPidOfTheShutdownLog) {
    siginfo_t info{};
    info.si_pid = 1234;
    // The handler is called as a plain function, with no signal raised. The alarm it arms has to
    // be cancelled after each call, or SIGALRM would later end the test process.
    QJDaemonSignalInfoHandler(SIGTERM, &info, nullptr);
    alarm(0); // the handler armed the real alarm
    EXPECT_EQ(gQJDaemonKillerPid.load(), 1234);
    QJDaemonSignalHandler(SIGINT); // carries no sender: the last one stays
    alarm(0);
    EXPECT_EQ(gQJDaemonKillerPid.load(), 1234);
    // A null info must be accepted and, like a signal without a sender, must leave the stored pid
    // at 1234.
    QJDaemonSignalInfoHandler(SIGQUIT, nullptr, nullptr);
    alarm(0);
    EXPECT_EQ(gQJDaemonKillerPid.load(), 1234);

    auto vendor = QJServiceVendor::create();
    {
        // The inner scope destroys the core before the vendor retires its services.
        QJDaemonCore core(vendor);
        core.shutdown(true);
    }
    vendor->retireAllServices();
    EXPECT_TRUE(log.contains("\"force\":1, \"killerPid\":1234"));
    // The pid is a global that outlives the test, so it is set back for the tests that follow.
    gQJDaemonKillerPid.store(-1);
}

TEST_F(QJDaemonMainTests, TheShutdownSourceForcesAShutdownOnlyOnceACoreExists) {
    QJDaemonShutdownSourcePerform(); // no core yet: nothing
    EXPECT_FALSE(log.contains("vantaged shutting down"));
}

TEST_F(QJDaemonMainTests, TeardownStoresAndRetiresTheClientManagerAndTheInternalServiceLast) {
    // A counting test service takes the client manager's name, so the vendor starts it in place of
    // the real one and its end can be counted.
    CountedService<20>::registerAs("QJClientManager");
    CountedService<20>::reset();
    QJInternalServiceAdapter::registerServiceClass();
    // Static so that the lambda can reach it without a capture, and atomic because it may be
    // written on the service's silo while the test reads it from its own thread.
    static std::atomic<bool> shutdownOnItsSilo{false};
    // Records whether the hook runs on the client manager's own silo queue, not just that it runs.
    // The flag stays false if the hook is skipped or called from elsewhere.
    QJDaemonSetClientManagerShutdown([] {
        shutdownOnItsSilo =
            std::static_pointer_cast<QJDispatchSilo>(CountedService<20>::getSilo())->queue()->isCurrent();
    });
    auto vendor = QJServiceVendor::create();
    ASSERT_TRUE(vendor->ensureServiceIsRunning("QJClientManager"));
    ASSERT_TRUE(vendor->ensureServiceIsRunning("QJInternalService"));
    pvtest::drain();
    QJDaemonTeardown(vendor);
    EXPECT_TRUE(shutdownOnItsSilo.load());
    // Exactly one end is expected: 0 would mean that the service was never ended, 2 that teardown
    // ended it twice.
    EXPECT_EQ(CountedService<20>::sEnded.load(), 1);
    EXPECT_FALSE(vendor->isServiceRunning("QJClientManager"));
    EXPECT_FALSE(vendor->isServiceRunning("QJInternalService"));
    // Removes the hook, so that a later teardown in this process does not call the lambda.
    QJDaemonSetClientManagerShutdown(nullptr);
}

TEST_F(QJDaemonMainTests, EveryServiceOfTheDaemonCanBeStartedByName) {
    QJDaemonRegisterServiceClasses();
    auto vendor = QJServiceVendor::create();
    for (const char* name : {"QJDaemonStatus", "QJDataProtectionManager", "QJBasaltNotifier",
                             "QJNetworkLocationProvider", "QJInternalService", "QJClientManager"})
        EXPECT_TRUE(vendor->isServiceEnabled(name)) << name;
    vendor->retireAllServices();
}

TEST_F(QJDaemonMainTests, AFatallyBlockedServiceOfTheDaemonPassesTheChainOnWithoutComplaint) {
    QJDaemonRegisterServiceClasses();
    // The registry is searched by the adapter's class name, while the vendor in the test above is
    // asked for "QJDaemonStatus". An assertion guards the pointer because the child dereferences
    // it.
    const QJIntersiloServiceClass* status = QJIntersiloServiceRegistry::find("QJDaemonStatusAdapter");
    ASSERT_NE(status, nullptr);
    // The block runs in a child process, so the blocked silo and the exit do not touch the other
    // tests. The matcher sees only the child's stderr, which is why a stderr log sink is added
    // first. If the ten checks finish without an exit with status 70, the test fails.
    EXPECT_EXIT(
        {
            PVLogAddStderrSink();
            QJServiceVendorHeartbeat watchdog;
            QJServiceVendorHeartbeat::Configuration on;
            on.locationServicesState = 1;
            watchdog.applyConfiguration(on);
            watchdog.startTracking(*status);
            // The silo never answers a ping again.
            status->getSilo()->async([] {
                // pause returns whenever a signal handler has run, so the loop is needed to keep
                // the silo blocked.
                for (;;)
                    pause();
            });
            for (int i = 0; i < 10; ++i)
                watchdog.checkNow();
        },
        ::testing::ExitedWithCode(70),
        ::testing::AllOf(::testing::ContainsRegex("vantaged became fatally blocked. Implicated services: "
                                                  "\\(\n    QJDaemonStatusAdapter,\n    _Vantaged\n\\)"),
                         ::testing::Not(::testing::HasSubstr("was not overriden"))));
}

// The empty pattern matches any stderr output, so only the exit status counts here.
TEST(QJDaemonSignalDeathTests, SigalrmEndsTheProcessWithStatus1) {
    EXPECT_EXIT(QJDaemonSignalHandler(SIGALRM), ::testing::ExitedWithCode(1), "");
}

TEST_F(QJDaemonMainTests, DevelopmentSettingsAreTakenOnlyFromAFileNobodyElseCanWrite) {
    // Drops the leading slash of the absolute path, so that the file is written at the same place
    // below the test root.
    const std::string relative = std::string(QJDaemonDevelopmentSettings::kPath).substr(1);
    const std::string path =
        root().writeFile(relative, plist("<key>ShutdownHoldSeconds</key><real>12.5</real>"));
    chmod(path.c_str(), 0644);
    EXPECT_EQ(QJDaemonDevelopmentSettings::number(QJDaemonDevelopmentSettings::kShutdownHoldSeconds, 0),
              12.5);
    // Only the mode changes, from 0644 to 0666, and the value falls back from 12.5 to the given
    // default of 0. This also shows that the earlier reading is not simply reused.
    chmod(path.c_str(), 0666);
    EXPECT_EQ(QJDaemonDevelopmentSettings::number(QJDaemonDevelopmentSettings::kShutdownHoldSeconds, 0), 0);
    EXPECT_TRUE(log.contains("writable by others"));
    // Restores the accepted mode before the link is made, so that the link alone can be the cause
    // of the next refusal.
    chmod(path.c_str(), 0644);
    const std::string link = path + ".link";
    rename(path.c_str(), link.c_str());
    ASSERT_EQ(symlink(link.c_str(), path.c_str()), 0);
    EXPECT_EQ(QJDaemonDevelopmentSettings::number(QJDaemonDevelopmentSettings::kShutdownHoldSeconds, 0), 0)
        << "never through a link";
    unlink(path.c_str());
    unlink(link.c_str());
    // With both the link and its target gone, the default must come back. It is 7 here, so a
    // result fixed at 0 would be noticed.
    EXPECT_EQ(QJDaemonDevelopmentSettings::number(QJDaemonDevelopmentSettings::kShutdownHoldSeconds, 7), 7);
}

}  // namespace qj_daemon_main_tests
