#include "Daemon/Core/DaemonCore/QJDaemonCore.h"
#include "Daemon/Core/DaemonCore/QJDaemonObsoleteData.h"
#include "Daemon/Core/DaemonCore/Tests/QJDaemonCoreTestSupport.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Settings/QJPreferences.h"
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_daemon_obsolete_data_tests {

using namespace qjcoretest;
namespace fs = std::filesystem;

namespace {

using DB = QJSqliteDatabase;

DB::SqliteProperties properties(int32_t protection, int32_t persistence) {
    DB::SqliteProperties p;
    p.protection = protection;
    p.persistence = persistence;
    return p;
}

const auto kConsolidated =
    properties(DB::kSqlitePropertyProtectionNone, DB::kSqlitePropertyPersistenceConsolidated);
const auto kClassB = properties(DB::kSqlitePropertyProtectionClassB, DB::kSqlitePropertyPersistenceCache);

// Each test in a root of its own (the daemon cache and the settings follow it), with a folder outside that
// root for what links point to.
class QJDaemonObsoleteDataTests : public ::testing::Test {
protected:
    void SetUp() override {
        settings()->synchronize();
        settings()->clear(kQJObsoleteDataDeletedKey, -1);
        fStore = QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault);
        fs::create_directories(fStore);
    }
    void TearDown() override { settings()->clear(kQJObsoleteDataDeletedKey, -1); }
    static std::shared_ptr<QJDaemonSettings> settings() { return QJDaemonSettings::instance(); }
    void write(const std::string& relative, const std::string& text = "x") {
        fs::create_directories(fs::path(fStore + relative).parent_path());
        FILE* f = fopen((fStore + relative).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
    bool exists(const std::string& relative) const {
        struct stat info;
        return ::lstat((fStore + relative).c_str(), &info) == 0;
    }

    pvtest::TemporaryRoot fOutside; // not the root: fRoot is made after it
    pvtest::TemporaryRoot fRoot;
    std::string fStore;
};

TEST_F(QJDaemonObsoleteDataTests, TheResourceListsTheObsoleteFilesInOrder) {
    QJObsoleteDataList list;
    ASSERT_TRUE(QJLoadObsoleteDataList(list));
    ASSERT_EQ(list.files.size(), 23u);
    EXPECT_EQ(list.files.front(), "cells.plist");
    EXPECT_EQ(list.files[12], "h-locations.db");
    EXPECT_EQ(list.files.back(), "glgps_nvs.bin");
    EXPECT_EQ(list.subdirectory, "wifi");
    EXPECT_EQ(list.cacheKeys, (std::vector<std::string>{"PreviousLocation", "WifiLocationNearby"}));
    EXPECT_EQ(list.settingsKeys, std::vector<std::string>{"LocationEnabled"});
}

// A fixture root with some of the obsolete files, a "wifi" subdirectory with one entry that cannot be
// removed, links that point out of the root, tables and cached values: one run cleans it, the flag is
// set last, the second run only logs.
TEST_F(QJDaemonObsoleteDataTests, AFixtureRootIsCleanedOnceAndTheSecondRunOnlyLogs) {
    const fs::path outside = fOutside.path();
    {
        FILE* f = fopen((outside / "keep.db").c_str(), "w");
        fputs("keep", f);
        fclose(f);
    }
    {
        FILE* f = fopen((outside / "wifi-entry").c_str(), "w");
        fputs("keep", f);
        fclose(f);
    }

    write("cells.plist");
    write("h-wifis.db-journal");
    write("glgps_nvs.bin");
    write("unrelated.plist");
    ::symlink((outside / "keep.db").c_str(), (fStore + "compass.db").c_str());
    write("wifi/a.bin");
    write("wifi/b.bin");
    write("wifi/stuck/inner"); // a directory: unlink fails, the walk goes on
    {
        DB db(kConsolidated);
        ASSERT_TRUE(db.isOpen());
        ASSERT_TRUE(db.executeSql("CREATE TABLE CellLocation (a INTEGER)"));
        ASSERT_TRUE(db.executeSql("CREATE TABLE Kept (a INTEGER)"));
        DB b(kClassB);
        ASSERT_TRUE(b.isOpen());
        ASSERT_TRUE(b.executeSql("CREATE TABLE TraceHarvest (a INTEGER)"));
    }
    QJDaemonCache::instance()->set("PreviousLocation", 1);
    QJDaemonCache::instance()->set("KeptValue", 1);
    settings()->set("LocationEnabled", true);

    {
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        QJRunObsoleteDataDeletion();
        EXPECT_TRUE(log.contains("Deleting obsolete data"));
        EXPECT_EQ(log.count("#Notice Deleting "), 23u) << "every candidate is named";
        EXPECT_TRUE(log.contains("#Notice Deleting " + fStore + "history.db-journal if present"));
        EXPECT_TRUE(log.contains("Deleting obsolete wifi subdirectory"));
        EXPECT_TRUE(log.contains("Could not delete file stuck"));
        EXPECT_TRUE(log.contains("Obsolete data deleted in "));
    }
    EXPECT_FALSE(exists("cells.plist"));
    EXPECT_FALSE(exists("h-wifis.db-journal"));
    EXPECT_FALSE(exists("glgps_nvs.bin"));
    EXPECT_FALSE(exists("compass.db")) << "the link itself goes";
    EXPECT_TRUE(fs::exists(outside / "keep.db")) << "what it pointed to stays";
    EXPECT_TRUE(exists("unrelated.plist"));
    EXPECT_FALSE(exists("wifi/a.bin"));
    EXPECT_FALSE(exists("wifi/b.bin"));
    EXPECT_TRUE(exists("wifi/stuck")) << "the entry that could not go, and so its directory, stay";
    EXPECT_FALSE(QJDaemonCache::instance()->contains("PreviousLocation"));
    EXPECT_TRUE(QJDaemonCache::instance()->contains("KeptValue"));
    EXPECT_FALSE(settings()->contains("LocationEnabled"));
    bool deleted = false;
    EXPECT_TRUE(settings()->get(kQJObsoleteDataDeletedKey, deleted) && deleted);
    {
        DB db(kConsolidated);
        EXPECT_FALSE(db.tableExists("CellLocation"));
        EXPECT_TRUE(db.tableExists("Kept"));
        DB b(kClassB);
        EXPECT_FALSE(b.tableExists("TraceHarvest"));
    }

    write("cells.plist");
    {
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        QJRunObsoleteDataDeletion();
        EXPECT_TRUE(log.contains("Obsolete data has already been deleted; not deleting again"));
        EXPECT_FALSE(log.contains("Deleting obsolete data"));
    }
    EXPECT_TRUE(exists("cells.plist")) << "the second run deletes nothing";
    fs::remove_all(fStore + "wifi");
    fs::remove(fStore + "cells.plist");
}

// A "wifi" entry that is a link to a directory outside the root is not walked.
TEST_F(QJDaemonObsoleteDataTests, AWifiLinkIsNotFollowed) {
    const fs::path outside = fOutside.path();
    {
        FILE* f = fopen((outside / "entry").c_str(), "w");
        fputs("keep", f);
        fclose(f);
    }
    ASSERT_EQ(::symlink(outside.c_str(), (fStore + "wifi").c_str()), 0);
    QJDeleteObsoleteDataSteps();
    EXPECT_TRUE(fs::exists(outside / "entry"));
    fs::remove(fStore + "wifi");
}

// The legacy log names each line by the function its readers have always seen, whichever helper writes it.
TEST_F(QJDaemonObsoleteDataTests, LegacyLinesCarryTheDeletionsSignatures) {
    write("cells.plist");
    write("wifi/stuck/inner");
    {
        QJLegacyLineCapture legacy;
        QJRunObsoleteDataDeletion();
        QJRunObsoleteDataDeletion();
        const struct {
            const char* text;
            const char* signature;
        } cases[] = {
            {"Deleting obsolete data\n", "void QJDaemonCore::deleteObsoleteData(bool)"},
            {"Obsolete data deleted in ", "void QJDaemonCore::deleteObsoleteData(bool)"},
            {"Obsolete data has already been deleted", "void QJDaemonCore::deleteObsoleteData(bool)"},
            {"#Notice Deleting ", "void _deleteObsoleteData()"},
            {"Deleting obsolete wifi subdirectory", "void _deleteObsoleteData()"},
            {"/stuck\n", "void _deleteObsoleteData()_block_invoke"},
            {"Could not delete file stuck", "void _deleteObsoleteData()_block_invoke"},
        };
        for (const auto& c : cases) {
            const auto signatures = legacy.signaturesOf(c.text);
            ASSERT_FALSE(signatures.empty()) << c.text;
            for (const auto& signature : signatures)
                EXPECT_EQ(signature, c.signature) << c.text;
        }
        EXPECT_EQ(legacy.levelOf("Could not delete file stuck"), 0);
        EXPECT_EQ(legacy.levelOf("#Notice Deleting "), 2);
    }
    fs::remove_all(fStore + "wifi");
}

// The steps alone (a run that died before its end) leave the flag unset, so the next daemon repeats them.
TEST_F(QJDaemonObsoleteDataTests, OnlyACompleteRunSetsTheFlag) {
    QJDeleteObsoleteDataSteps();
    EXPECT_FALSE(settings()->contains(kQJObsoleteDataDeletedKey));
    QJRunObsoleteDataDeletion();
    EXPECT_TRUE(settings()->contains(kQJObsoleteDataDeletedKey));
}

// The gesture service's one migration: only on a device with the gesture provider, only after a home
// screen that last ran a system version beginning "9", and only where the setting is absent.
TEST_F(QJDaemonObsoleteDataTests, TheGestureServiceIsEnabledOnlyWhereItsMigrationApplies) {
    const struct {
        const char* name;
        QJPlatformInfo::Hardware hardware; // 16 has the gesture provider, 2 has not
        const char* homeScreenVersion;     // null: not recorded
        int gestureSetting;                // -1: absent, else its value before the run
        int expected;                      // -1: still absent
    } cases[] = {
        {"version 9, setting absent", 16, "9.2", -1, 1},
        {"version 9, setting false", 16, "9.0", 0, 0},
        {"version 10", 16, "10.1", -1, -1},
        {"version not recorded", 16, nullptr, -1, -1},
        {"empty version", 16, "", -1, -1},
        {"no gesture provider", 2, "9.2", -1, -1},
    };
    QJPreferences homeShell("com.veltrix.homeshell", false, "mobile");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QJPlatformInfo::resetCachesForTesting(c.hardware);
        if (c.homeScreenVersion)
            homeShell.set("HSLastSystemVersion", std::string(c.homeScreenVersion));
        else
            homeShell.clear("HSLastSystemVersion", -1);
        homeShell.synchronize();
        settings()->clear("GestureServiceEnabled", -1);
        if (c.gestureSetting >= 0)
            settings()->set("GestureServiceEnabled", c.gestureSetting == 1);
        QJDeleteObsoleteDataSteps();
        bool enabled = false;
        const bool present = settings()->getExact("GestureServiceEnabled", enabled);
        if (c.expected < 0) {
            EXPECT_FALSE(present);
        } else {
            EXPECT_TRUE(present);
            EXPECT_EQ(enabled, c.expected == 1);
        }
    }
    settings()->clear("GestureServiceEnabled", -1);
    homeShell.clear("HSLastSystemVersion", -1);
    homeShell.synchronize();
    QJPlatformInfo::resetCachesForTesting();
}

} // namespace

} // namespace qj_daemon_obsolete_data_tests
