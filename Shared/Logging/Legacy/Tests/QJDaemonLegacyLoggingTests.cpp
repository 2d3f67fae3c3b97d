/*
 * Drives QJDaemonConfigureLegacyLogging inside a temporary root: a test puts settings into the
 * daemon's domain, configures a log, drains the queued work and then checks the log's state, the
 * captured system log or the file on disk. The first three tests hand in a QJLog of their own. The
 * gate and lock-time tests configure the shared QJLog::instance(), which the common log functions
 * write to, and therefore set the sorrel to 0 and configure again before they end. The last two
 * check that a verbose dump copies the cache database and does not deadlock with a thread that is
 * inside a transaction on it.
 */
#include "Shared/Logging/Legacy/QJDaemonLegacyLogging.h"

#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Settings/QJPreferences.h"
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Logging/Legacy/QJLog.h"
#include "Shared/Logging/Legacy/QJLogPaths.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* kDomain = "com.veltrix.vantaged";

// A file that is missing or can't be opened reads as an empty string, so a check that some text is
// absent should be paired with one that the file has content.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class QJDaemonLegacyLoggingTests : public ::testing::Test {
protected:
    // The first drain lets queued work finish while the services still exist, and the second runs
    // what retiring them has queued. Both come before the members, and with them the temporary
    // root, are destroyed.
    void TearDown() override {
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
    }

    // Fresh settings of the daemon's domain, as the process would find them.
    std::unique_ptr<QJSettings> daemonSettings() { return std::make_unique<QJSettings>(kDomain, false); }

    // Declared first, so it is built before the members that may look up paths below it, such as
    // store, and is destroyed after them.
    pvtest::TemporaryRoot root;
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> universe =
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), vendor);
    std::string store = QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault);
};

// The valid range is half open: the lower bound is accepted, the upper bound is not. Zero and an
// absent value are not valid either, but they mean legacy logging is simply off, so no "Invalid
// sorrel" message is expected for them.
TEST_F(QJDaemonLegacyLoggingTests, SorrelRangeDecidesWhichSettingsTheLogTakes) {
    struct Case {
        std::optional<int> sorrel;
        bool valid;
        bool fault;
    };
    const Case cases[] = {
        {kQJLogLegacySorrelLowerBound - 1, false, true},
        {kQJLogLegacySorrelLowerBound, true, false},
        {kQJLogLegacySorrelUpperBound - 1, true, false},
        {kQJLogLegacySorrelUpperBound, false, true},
        {0, false, false},
        {std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        const std::string label = c.sorrel ? std::to_string(*c.sorrel) : "absent";
        auto settings = daemonSettings();
        // Clears what the case before has stored in the same domain; without this the last case
        // would find the 0 of the one before it instead of no value.
        settings->clear("LogLegacySorrel", -1);
        if (c.sorrel)
            settings->set("LogLegacySorrel", *c.sorrel);
        pvtest::LogCapture log(pvtest::LogFilter{"com.veltrix.vantaged.Core", "Core"});
        QJLog legacy;
        QJDaemonConfigureLegacyLogging(*settings, legacy, universe);
        // The capture and the log are read after the drain, when the work queued by the
        // configuration has run.
        pvtest::drain();
        // An absent number is checked as 0, the value that stands for off.
        EXPECT_EQ(QJLogIsLegacySorrelValid(c.sorrel.value_or(0)), c.valid) << label;
        EXPECT_EQ(log.contains("\"msg\":\"Warning, Legacy logging enabled\", \"sorrel\":" + label), c.valid)
            << label;
        EXPECT_EQ(log.contains("\"msg\":\"Invalid sorrel\", \"sorrel\":" + label), c.fault) << label;
        // Kept count and console threshold tell which settings object the log took.
        EXPECT_EQ(legacy.storageCount(), c.valid ? 6 : 0) << label;
        // With a valid number the log shows the daemon settings' own values, a kept count of 6 and
        // console level 0. Otherwise it shows 0 and -1, which keeps it silent.
        EXPECT_EQ(legacy.consoleLevel(), c.valid ? 0 : -1) << label;
        // Rotation size, directory and prefix come out the same for both settings objects, so they
        // can't tell which one was taken. 52428800 is 50 * 1024 * 1024 bytes.
        EXPECT_EQ(legacy.rotationSize(), 52428800) << label;
        EXPECT_EQ(legacy.directory(), QJLogBaseDirectory() + "/logs") << label;
        EXPECT_EQ(legacy.prefix(), "vantaged") << label;
        EXPECT_FALSE(legacy.hasFile()) << label;
        std::string directory;
        EXPECT_TRUE(settings->get("LogFileDirectory", directory)) << label;
        EXPECT_EQ(directory, store + "logs");
    }
}

// The three LogLocations keys are replaced by the newer ones: the file name is carried over, the
// flush flag shows up as immediate flushing, and the file level becomes 3. The console and stack
// levels of 4 are dropped, after which both read as 0.
TEST_F(QJDaemonLegacyLoggingTests, AValidNumberMigratesTheOldKeys) {
    auto settings = daemonSettings();
    settings->set("LogLegacySorrel", kQJLogLegacySorrelLowerBound);
    settings->set("LogLocations", true);
    settings->set("LogLocationsFile", "legacy.log");
    settings->set("LogLocationsFlush", true);
    settings->set("LogConsoleLevel", 4);
    settings->set("LogStackLevel", 4);
    QJLog legacy;
    QJDaemonConfigureLegacyLogging(*settings, legacy, universe);
    pvtest::drain();

    for (const char* gone : {"LogLocations", "LogLocationsFile", "LogLocationsFlush"})
        EXPECT_FALSE(settings->contains(gone)) << gone;
    int level = 0;
    EXPECT_TRUE(settings->get("LogFileLevel", level));
    EXPECT_EQ(level, 3);
    EXPECT_TRUE(settings->get("LogConsoleLevel", level)); // removed: the default answers
    EXPECT_EQ(level, 0);
    bool showUI = false;
    EXPECT_TRUE(settings->get("LogShowUI", showUI));
    EXPECT_TRUE(showUI);

    EXPECT_EQ(legacy.fileLevel(), 3);
    EXPECT_EQ(legacy.stackLevel(), 0);
    EXPECT_TRUE(legacy.hasFile());
    EXPECT_TRUE(legacy.isFlushImmediately());
    EXPECT_TRUE(legacy.isShowUIEnabled());
    // The migrated name is relative, so it lands directly in the base directory and not in the
    // "logs" folder that takes rotated files.
    EXPECT_EQ(legacy.currentPath(), QJLogBaseDirectory() + "/legacy.log");
}

// An out-of-range number has the legacy keys reported and cleared. LogBufferSize comes from the
// managed preferences and not from the daemon's own domain, so clearing does not remove it.
TEST_F(QJDaemonLegacyLoggingTests, AnInvalidNumberClearsTheLegacyKeys) {
    root.writeFile("private/var/Managed Preferences/mobile/com.veltrix.vantaged.plist", [] {
        PVDataRef data =
            PVPropertyListCreateData(PVDictionary::create({{"LogBufferSize", PVNumber::createSInt32(4096)}}),
                                     kPVPropertyListXMLFormat_v1_0);
        return std::string(reinterpret_cast<const char*>(data->bytes()), data->length());
    }());
    auto settings = daemonSettings();
    settings->set("LogLegacySorrel", 5);
    settings->set("LogFile", "x.log");
    settings->set("LogFileLevel", 3);
    settings->synchronize();
    pvtest::LogCapture log(pvtest::LogFilter{"com.veltrix.vantaged.Core", "Core"});
    QJLog legacy;
    QJDaemonConfigureLegacyLogging(*settings, legacy, universe);
    pvtest::drain();

    const std::string found = "{\"msg\":\"#Warning, Legacy log settings found\", \"key\":";
    std::vector<std::string> lines = log.lines();
    // Keeps just the lines about the sorrel and the found settings, since the comparison below is
    // exact in number and order and another message from the same category would break it.
    std::erase_if(lines, [](const std::string& line) {
        return line.find("sorrel") == std::string::npos &&
               line.find("Legacy log settings") == std::string::npos;
    });
    // LogFile and LogFileLevel appear once with clearing 1 and are gone. LogBufferSize appears
    // with clearing 1 and, still being there afterwards, a second time with clearing 0.
    EXPECT_EQ(lines, (std::vector<std::string>{"{\"msg\":\"Invalid sorrel\", \"sorrel\":5}",
                                               found + "\"LogFile\", \"clearing\":1}",
                                               found + "\"LogBufferSize\", \"clearing\":1}",
                                               found + "\"LogFileLevel\", \"clearing\":1}",
                                               found + "\"LogBufferSize\", \"clearing\":0}"}));
    EXPECT_FALSE(settings->contains("LogFile"));
    EXPECT_FALSE(settings->contains("LogFileLevel"));
    EXPECT_EQ(legacy.fileLevel(), -1);
    EXPECT_EQ(legacy.stackLevel(), -1);
    EXPECT_FALSE(legacy.hasFile());
    // Even errors are off here, unlike in a QJLog that was never given settings, which still lets
    // level 0 through.
    EXPECT_FALSE(legacy.isEnabled("Generic", 0));
}

// Goes through the process-wide gate: the hooks connect it to QJLog::instance(), so a local QJLog
// would receive nothing. The file level is 2, which is why the gate must report level 2 as enabled
// before the lines are written.
TEST_F(QJDaemonLegacyLoggingTests, TheCommonGateWritesTheUnifiedTextWithPrivateValuesRedacted) {
    QJLogInstallHooks();
    auto settings = daemonSettings();
    settings->set("LogLegacySorrel", kQJLogLegacySorrelLowerBound);
    settings->set("LogFile", "gate.log");
    settings->set("LogFileLevel", 2);
    settings->set("LogStackLevel", -1);
    QJDaemonConfigureLegacyLogging(*settings, QJLog::instance(), universe);
    pvtest::drain();
    ASSERT_TRUE(QJCommonLogIsEnabled(kQJCommonLogCategoryGeneric, 2));

    // "%{public}.0s" prints its empty argument with precision 0 and so leaves just "msg" in the
    // text. The format has no line feed of its own, yet the line in the file ends with one.
    QJ_LEGACY_DEFAULT("{\"msg%{public}.0s\":\"gate\", \"user\":%{private, location:escape_only}s, "
                      "\"id\":%{public}d}",
                      "", "bob", 3);
    // A format longer than the gate's buffer is cut cleanly.
    const std::string longFormat = std::string(2000, 'g') + " %{public}s\n";
    QJCommonLogWrite("Generic", 1, 1, 2, "void long()", longFormat.c_str(), "tail");
    // LogFileFlush is not set here, so written lines may still sit in the stdio buffer. Without
    // this flush the file could be read too early.
    QJCommonLogFlush();
    const std::string text = readFile(QJLogBaseDirectory() + "/gate.log");
    // The function text is the compiler's spelling of this very test body, so renaming the fixture
    // or the test means changing this string too.
    EXPECT_NE(
        text.find(
            ",Function,\"virtual void "
            "{anonymous}::QJDaemonLegacyLoggingTests_TheCommonGateWritesTheUnifiedTextWithPrivateValuesRe"
            "dacted_Test::TestBody()\",{\"msg\":\"gate\", \"user\":\"<private>\", \"id\":3}\n"),
        std::string::npos);
    // Of the format's 2000 letters, capacity - 2 remain: one byte goes to the line feed and one to
    // the terminating zero. The conversion lies behind the cut, so "tail" is not printed.
    EXPECT_NE(
        text.find(",Function,\"void long()\"," + std::string(kQJCommonLogFormatCapacity - 2, 'g') + "\n"),
        std::string::npos);

    // Legacy logging off again for the other tests of this process.
    settings->set("LogLegacySorrel", 0);
    QJDaemonConfigureLegacyLogging(*settings, QJLog::instance(), universe);
    pvtest::drain();
    EXPECT_FALSE(QJCommonLogIsEnabled(kQJCommonLogCategoryGeneric, 0));
}

namespace {
// Each reading of the lock clock lies far beyond the one before: every wait and every hold is long.
std::atomic<uint64_t> gLongTicks{0};
// The atomic addition returns the new value, so successive readings are 1000000000000,
// 2000000000000 and so on, also when several threads read the clock. Two readings therefore differ
// by at least that step.
uint64_t longTicks() {
    return gLongTicks += 1000000000000ull;
}
} // namespace

// A mutex's lock-time warnings reach the legacy log file the daemon configured, each line tagged with the
// function that warned and followed by the warning thread's stack.
TEST_F(QJDaemonLegacyLoggingTests, LockTimeWarningsGoIntoTheLogFileWithAStack) {
    QJLogInstallHooks();
    auto settings = daemonSettings();
    settings->set("LogLegacySorrel", kQJLogLegacySorrelLowerBound);
    settings->set("LogFile", "locks.log");
    settings->set("LogFileLevel", 2);
    settings->set("LogStackLevel", -1);
    QJDaemonConfigureLegacyLogging(*settings, QJLog::instance(), universe);
    pvtest::drain();

    BasicMutex mutex("SlowLock", true, true);
    BasicMutex::setLockTimeDebugging(true);
    // The tick source and the debugging switch are static and so apply to other mutexes as well.
    // They are on just around this one lock and unlock, and are reset before the flush, which
    // could otherwise add warnings of its own.
    BasicMutex::setTickSourceForTesting(longTicks);
    mutex.lock();
    mutex.unlock();
    BasicMutex::setTickSourceForTesting(nullptr);
    BasicMutex::setLockTimeDebugging(false);
    QJCommonLogFlush();

    const std::string text = readFile(QJLogBaseDirectory() + "/locks.log");
    const struct {
        const char* function;
        std::string warning;
    } cases[] = {
        {"virtual void BasicMutex::lock()", "#Warning TIMEOUT: Waited "},
        {"virtual void BasicMutex::unlock()", "#Warning TIMEOUT: Held lock 'SlowLock' ("},
    };
    for (const auto& c : cases) {
        // Function and warning are searched as one string, so a warning tagged with the wrong
        // function is not found. The wait is reported by lock() and the hold by unlock().
        const size_t at = text.find(std::string(",Function,\"") + c.function + "\"," + c.warning);
        ASSERT_NE(at, std::string::npos) << c.function << "\n" << text;
        const size_t next = text.find('\n', at);
        ASSERT_NE(next, std::string::npos);
        // The 18 characters of "STATUS,STACK,Time," must begin the line right after the warning.
        // The stack is expected although LogStackLevel is -1.
        EXPECT_EQ(text.compare(next + 1, 18, "STATUS,STACK,Time,"), 0) << c.function;
    }
    EXPECT_NE(text.find("to aquire lock 'SlowLock' ("), std::string::npos);

    settings->set("LogLegacySorrel", 0);
    QJDaemonConfigureLegacyLogging(*settings, QJLog::instance(), universe);
    pvtest::drain();
}

// The first half calls dumpLog() directly, the second lets the LogDumpOnLoad trigger do it. The
// copy is read back with plain SQLite to show that it holds the row and is more than an empty
// file.
TEST_F(QJDaemonLegacyLoggingTests, AVerboseDumpCopiesTheCacheDatabaseOfClassC) {
    QJLogInstallHooks();
    {
        QJSqliteDatabase::SqliteProperties properties;
        properties.protection = QJSqliteDatabase::kSqlitePropertyProtectionClassC;
        properties.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
        QJSqliteDatabase cache(properties);
        ASSERT_TRUE(cache.isOpen());
        ASSERT_EQ(sqlite3_exec(cache.getHandle(),
                               "CREATE TABLE Dumped (Word TEXT); INSERT INTO Dumped VALUES ('kept')", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
    }
    // The verbose flag is set in the shared daemon settings, since the log below has been given no
    // settings at all when it first dumps. It is cleared after each use because the object
    // outlives the test.
    auto settings = QJDaemonSettings::instance();
    settings->set("LogVerbenametry", true);
    QJLog log;
    log.dumpLog();
    settings->clear("LogVerbenametry", -1);

    const std::string copy = QJCommonGetCrashLogDirectory() + "/cache_encryptedC.db";
    sqlite3* db = nullptr;
    // Opening read-only does not create a file, so this fails if the dump has left no copy.
    ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* select = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT Word FROM Dumped", -1, &select, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(select), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)), "kept");
    sqlite3_finalize(select);
    sqlite3_close(db);

    // A dump of a settings pass's trigger copies it too, once the pass is over.
    ASSERT_EQ(unlink(copy.c_str()), 0);
    settings->set("LogVerbenametry", true);
    auto triggered = daemonSettings();
    triggered->set("LogDumpOnLoad", true);
    // The flag is still set while setSettings runs. The check follows without a drain, so the copy
    // has to be there when setSettings returns.
    log.setSettings(*triggered, universe);
    settings->clear("LogVerbenametry", -1);
    EXPECT_TRUE(QJCommonFileExists(copy.c_str()));
}

// One thread holds the cache's transaction and wants the log for a line, while the other runs the
// dump, which needs both the log and the cache. If the dump waited for the cache with the log
// locked, neither could go on. The child exits with 0 when the copy exists, 2 when the database
// could not be set up and 3 when there is no copy.
TEST_F(QJDaemonLegacyLoggingTests, AVerboseDumpLetsALineWrittenInsideACacheTransactionThrough) {
    QJLogInstallHooks();
    auto settings = QJDaemonSettings::instance();
    // Set before EXPECT_EXIT, so the child process starts with the flag on; the clear at the end
    // is for the parent.
    settings->set("LogVerbenametry", true);
    // A deadlock ends the child at its alarm, so the test fails instead of hanging.
    EXPECT_EXIT(
        {
            alarm(20);
            QJSqliteDatabase::SqliteProperties properties;
            properties.protection = QJSqliteDatabase::kSqlitePropertyProtectionClassC;
            properties.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
            QJSqliteDatabase cache(properties);
            if (!cache.isOpen() || cache.beginTransaction() != SQLITE_OK)
                _exit(2);
            // The internal service's request, posted on its own thread while this one is in its
            // transaction.
            std::thread requester([] { PVNotify::post("com.veltrix.vantaged.DumpDiagnostics"); });
            // Until the dump holds the log (or has gone on past it), then a line, as components write
            // inside their transactions.
            pthread_mutex_t* raw = QJLog::instance().mutex().nativeHandle();
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (std::chrono::steady_clock::now() < until) {
                // A failed trylock means another thread, as a rule the dumping one, holds the log
                // now, which is the moment the line should be written. The loop gives up after a
                // second, so a dump that was too quick to be seen does not stall the test.
                if (pthread_mutex_trylock(raw) != 0)
                    break;
                // Released at once, because a mutex kept here would itself hold up the dump.
                pthread_mutex_unlock(raw);
                std::this_thread::yield();
            }
            QJ_COMMON_LOG(QJCommonLogGenericHandle(), kPVLogTypeError, 0, "inside the transaction");
            cache.endTransaction();
            requester.join();
            const std::string copy = QJCommonGetCrashLogDirectory() + "/cache_encryptedC.db";
            _exit(QJCommonFileExists(copy.c_str()) ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
    settings->clear("LogVerbenametry", -1);
}

} // namespace
