// The logger and its writer manager on the virtual clock: naming, rotation by size and age, pruning,
// the settings (with the directory confined to the cache), record writers and the diagnostic copies.
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Settings/QJMotionSettingsProvider.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Shared/Logging/Legacy/QJLog.h"
#include "Shared/Logging/Legacy/QJLogPaths.h"
#include "Shared/Motion/Msl/JXMslAccelAccessory.h"
#include "Shared/Motion/Msl/JXMslMotionState.h"
#include "Shared/Motion/Msl/JXMslReader.h"

#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

using namespace JXMsl;

namespace {

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

Item accel(float x) {
    Item item;
    item.cftime = 1, item.has.cftime = 1;
    item.mutableAccel()->x = x, item.accel->has.x = 1;
    return item;
}

std::vector<float> readXs(const std::string& path) {
    Reader reader;
    std::vector<float> xs;
    if (reader.open(path.c_str()))
        while (auto item = reader.nextItem())
            if (item->accel)
                xs.push_back(item->accel->x);
    return xs;
}

class JXMslLoggerTests : public ::testing::Test {
protected:
    pvtest::TemporaryRoot fRoot;
    pvtest::VirtualClockScope fClock{pvtest::VirtualClockScope::kDefaultAbsoluteTime, 1234567890000ull};
    QJFakeMotionSettings fSettings;
    std::string dir() const { return QJLogBaseDirectory() + "/MslLogger"; }
};

} // namespace

TEST_F(JXMslLoggerTests, DisabledMakesNothing) {
    EXPECT_EQ(Logger::make(&fSettings), nullptr);
    fSettings.put("MslLogger.Enable", false);
    EXPECT_EQ(Logger::make(&fSettings), nullptr);
    struct stat st;
    EXPECT_NE(stat(dir().c_str(), &st), 0);
}

TEST_F(JXMslLoggerTests, FirstItemNamesTheFileAfterTheContinuousClock) {
    fSettings.put("MslLogger.Enable", true);
    fSettings.put("MslEnable", true);
    pvtest::LogCapture log;
    auto logger = Logger::make(&fSettings);
    ASSERT_NE(logger, nullptr);
    EXPECT_FALSE(fSettings.contains("MslEnable"));
    EXPECT_TRUE(log.contains("Legacy motion setting found 'MslEnable'. Clearing."));
    logger->logItem(accel(1));
    logger->logItem(accel(2));
    logger.reset(); // closes and syncs
    EXPECT_EQ(namesIn(dir()), std::vector<std::string>{"vantagedSensors_1234567890000.msl"});
    EXPECT_EQ(readXs(dir() + "/vantagedSensors_1234567890000.msl"), (std::vector<float>{1, 2}));
}

TEST_F(JXMslLoggerTests, RotatesBySizeAndAgeAndPrunes) {
    fSettings.put("MslLogger.Enable", true);
    fSettings.put("MslLogger.FileTimeInterval", int64_t(10));
    fSettings.put("MslLogger.FilesToKeep", int64_t(3));
    fSettings.put("MslLogger.FlushTimeout", int64_t(1000000000));
    auto logger = Logger::make(&fSettings);
    ASSERT_NE(logger, nullptr);
    logger->logItem(accel(1));
    fClock.advance(10); // exactly the interval: same file
    logger->logItem(accel(2));
    EXPECT_EQ(namesIn(dir()).size(), 1u);
    fClock.advance(1); // past it: a new file
    logger->logItem(accel(3));
    EXPECT_EQ(namesIn(dir()).size(), 2u);
    for (int i = 0; i < 4; ++i) {
        fClock.advance(11);
        logger->logItem(accel(float(4 + i)));
    }
    logger.reset();
    std::vector<std::string> names = namesIn(dir());
    ASSERT_EQ(names.size(), 3u); // the oldest were deleted, the newest kept
    EXPECT_EQ(readXs(dir() + "/" + names.back()), std::vector<float>{7});

    // By size: a limit of one byte rotates after every item that made the file grow past it.
    QJFakeMotionSettings small;
    small.put("MslLogger.Enable", true);
    small.put("MslLogger.FileSize", int64_t(1));
    small.put("MslLogger.Directory", QJLogBaseDirectory() + "/BySize");
    auto bySize = Logger::make(&small);
    ASSERT_NE(bySize, nullptr);
    bySize->logItem(accel(1));
    fClock.advance(1);
    bySize->logItem(accel(2));
    bySize.reset();
    EXPECT_EQ(namesIn(QJLogBaseDirectory() + "/BySize").size(), 2u);
}

TEST_F(JXMslLoggerTests, SettingsAreConfined) {
    fSettings.put("MslLogger.Enable", true);
    fSettings.put("MslLogger.Directory", std::string("/etc"));
    fSettings.put("MslLogger.Prefix", std::string("../x"));
    fSettings.put("MslLogger.Ext", std::string("conf/x"));
    pvtest::LogCapture log;
    WriterManagerConfig config = Logger::configFromSettings(&fSettings);
    EXPECT_EQ(config.directory, dir());
    EXPECT_EQ(config.prefix, "vantagedSensors");
    EXPECT_EQ(config.extension, "msl");
    EXPECT_TRUE(log.contains("MslLogger.Directory refused"));

    fSettings.put("MslLogger.Directory", std::string("Elsewhere/Logs"));
    EXPECT_EQ(Logger::configFromSettings(&fSettings).directory, QJLogBaseDirectory() + "/Elsewhere/Logs");
}

TEST_F(JXMslLoggerTests, RecordWritersAndDiagnosticCopies) {
    fSettings.put("MslLogger.Enable", true);
    auto logger = Logger::make(&fSettings);
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(logger->copyCurrentLogToDiagnostics(), std::nullopt); // no file yet
    auto tap = std::make_unique<TapAccept>();
    tap->peakMagnitude = 2, tap->has.peakMagnitude = 1;
    Logger::logRecord(logger.get(), std::move(tap), 42.5);
    Logger::logRecord(nullptr, std::make_unique<DoubleTap>(), 1); // no logger: dropped
    std::vector<std::string> copies = logger->copyLogsToDiagnostics();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0], QJCommonGetCrashLogDirectory() + "/vantagedSensors_1234567890000.msl");
    Reader reader;
    ASSERT_TRUE(reader.open(copies[0].c_str()));
    auto item = reader.nextItem();
    ASSERT_TRUE(item && item->tapAccept);
    EXPECT_EQ(item->cftime, 42.5);
    EXPECT_EQ(item->tapAccept->peakMagnitude, 2.0f);
    EXPECT_EQ(item->tapAccept->tapAcceptStatus, -1);

    // Logging goes on in the same file after a copy; the current-file copy has both items.
    logger->logItem(accel(5));
    auto current = logger->copyCurrentLogToDiagnostics();
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(readXs(*current), std::vector<float>{5});

    logger->shutdownManager();
    logger->logItem(accel(6)); // dropped
    EXPECT_FALSE(logger->hasManager());
    EXPECT_TRUE(logger->copyLogsToDiagnostics().empty());
}

// The manager on its own clock readings: a clock that reads earlier than the open time rotates; pruning
// counts every file with the extension in any case, sorts their names by bytes (so _999 comes after
// _1000) and keeps the new file among them.
TEST_F(JXMslLoggerTests, ClockGoingBackRotatesAndPruningSortsNamesByBytes) {
    const std::string base = QJLogBaseDirectory() + "/Manager";
    ASSERT_TRUE(QJLegacyFileManager::mkdirIfPossible(base));
    for (const char* name : {"vantagedSensors_999.msl", "vantagedSensors_1000.MSL", "notes.txt"})
        fclose(fopen((base + "/" + name).c_str(), "w"));
    WriterManagerConfig config;
    config.directory = base;
    config.filesToKeep = 2;
    {
        Logger::Manager manager(config);
        manager.writeItem(accel(1), 100);
        EXPECT_EQ(manager.currentFileName(), "vantagedSensors_100000000000.msl");
        manager.writeItem(accel(2), 99); // the clock went back: a new file
        EXPECT_EQ(manager.currentFileName(), "vantagedSensors_99000000000.msl");
    }
    // Each open deleted the first name by bytes: _1000.MSL, then _100000000000.msl; notes.txt is no log.
    EXPECT_EQ(namesIn(base), (std::vector<std::string>{"notes.txt", "vantagedSensors_99000000000.msl",
                                                       "vantagedSensors_999.msl"}));
    EXPECT_EQ(readXs(base + "/vantagedSensors_99000000000.msl"), std::vector<float>{2});
}

// A file that cannot be opened loses its item but does not stop logging: the next item tries again.
TEST_F(JXMslLoggerTests, AFailedOpenIsLoggedAndTheNextItemTriesAgain) {
    const std::string base = QJLogBaseDirectory() + "/Blocked";
    ASSERT_TRUE(QJLegacyFileManager::mkdirIfPossible(base + "/vantagedSensors_5000000000.msl"));
    WriterManagerConfig config;
    config.directory = base;
    pvtest::LogCapture log;
    Logger::Manager manager(config);
    manager.writeItem(accel(1), 5);
    EXPECT_FALSE(manager.isOpen());
    EXPECT_TRUE(log.contains("Unable to open writer for file: " + base + "/vantagedSensors_5000000000.msl"));
    manager.writeItem(accel(2), 6);
    ASSERT_TRUE(manager.isOpen());
    manager.writer()->close();
    EXPECT_EQ(readXs(base + "/vantagedSensors_6000000000.msl"), std::vector<float>{2});
}

// The continuous clock starts again at boot, so a new file's name can sort before older ones; pruning
// still keeps the file just opened and deletes the oldest others.
TEST_F(JXMslLoggerTests, PruningNeverDeletesTheFileJustOpened) {
    const std::string base = QJLogBaseDirectory() + "/AfterBoot";
    ASSERT_TRUE(QJLegacyFileManager::mkdirIfPossible(base));
    for (const char* name : {"vantagedSensors_800000000000.msl", "vantagedSensors_900000000000.msl"})
        fclose(fopen((base + "/" + name).c_str(), "w"));
    WriterManagerConfig config;
    config.directory = base;
    config.filesToKeep = 2;
    {
        Logger::Manager manager(config);
        manager.writeItem(accel(1), 50); // after a restart: "_5..." sorts first
        manager.writeItem(accel(2), 51);
    }
    EXPECT_EQ(namesIn(base), (std::vector<std::string>{"vantagedSensors_50000000000.msl",
                                                       "vantagedSensors_900000000000.msl"}));
    EXPECT_EQ(readXs(base + "/vantagedSensors_50000000000.msl"), (std::vector<float>{1, 2}));
}

// The settings as the daemon holds them, read through its motion settings: the obsolete keys are cleared
// from the daemon's own store, the 64-bit flush timeout and the counts are taken, the text settings read,
// and a count that no unsigned field holds leaves its default.
TEST_F(JXMslLoggerTests, TheDaemonsOwnSettingsConfigureTheLogger) {
    auto daemon = QJDaemonSettings::instance();
    daemon->synchronize();
    daemon->set("MslLogger.Enable", true);
    daemon->set("MslEnable", true);
    daemon->set("MslFlushTimeout", int64_t(5));
    daemon->set("MslLogger.FlushTimeout", int64_t(10000000000));
    daemon->set("MslLogger.FileSize", int64_t(5000000000));
    daemon->set("MslLogger.FileTimeInterval", int64_t(3600));
    daemon->set("MslLogger.FilesToKeep", int64_t(-1));
    daemon->set("MslLogger.Prefix", std::string("daemonSensors"));
    daemon->set("MslLogger.Ext", std::string("mslog"));
    daemon->set("MslLogger.Directory", std::string("Msl/Daemon"));
    const std::shared_ptr<const QJMotionSettings> settings = QJMakeMotionSettings(true);
    pvtest::LogCapture log;
    const WriterManagerConfig config = Logger::configFromSettings(settings.get());
    EXPECT_EQ(config.flushTimeout, 10000000000);
    EXPECT_EQ(config.fileSize, 5000000000);
    EXPECT_EQ(config.fileTimeInterval, 3600u);
    EXPECT_EQ(config.filesToKeep, 50u);
    EXPECT_EQ(config.prefix, "daemonSensors");
    EXPECT_EQ(config.extension, "mslog");
    EXPECT_EQ(config.directory, QJLogBaseDirectory() + "/Msl/Daemon");

    auto logger = Logger::make(settings.get());
    ASSERT_NE(logger, nullptr);
    EXPECT_TRUE(log.contains("Legacy motion setting found 'MslEnable'. Clearing."));
    EXPECT_TRUE(log.contains("Legacy motion setting found 'MslFlushTimeout'. Clearing."));
    EXPECT_FALSE(log.contains("Failed to clear legacy motion setting"));
    EXPECT_FALSE(QJMakeMotionSettings(true)->contains("MslEnable"));
    EXPECT_FALSE(QJMakeMotionSettings(true)->contains("MslFlushTimeout"));
    logger->logItem(accel(3));
    logger.reset();
    EXPECT_EQ(namesIn(config.directory), std::vector<std::string>{"daemonSensors_1234567890000.mslog"});
    EXPECT_EQ(readXs(config.directory + "/daemonSensors_1234567890000.mslog"), std::vector<float>{3});
    for (const char* key :
         {"MslLogger.Enable", "MslLogger.FlushTimeout", "MslLogger.FileSize", "MslLogger.FileTimeInterval",
          "MslLogger.FilesToKeep", "MslLogger.Prefix", "MslLogger.Ext", "MslLogger.Directory"})
        daemon->clear(key, -1);
}
