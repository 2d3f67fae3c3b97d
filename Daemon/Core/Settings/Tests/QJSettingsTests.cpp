/*
 * Exercises the preferences classes on a temporary root: which of the managed, written and
 * fallback values wins, what a read-only object refuses, how counting and clearing work, and when
 * the settings file's attributes are repaired. The tests plant plist files under the root, and an
 * object that already exists sees a planted managed file only after synchronize or a change of
 * root. Results are checked through the object, through a second object or the store itself, and
 * through the captured log. The attribute tests run only as root; the last test works on the
 * process-wide settings object.
 */
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Settings/QJPreferences.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJSiloConfiguration.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kDomain = "com.veltrix.settings-test";

// The length is passed explicitly, so the string does not depend on a terminating zero after the
// bytes.
std::string plist(const PVDictionaryRef& dictionary) {
    PVDataRef data = PVPropertyListCreateData(dictionary, kPVPropertyListXMLFormat_v1_0);
    return std::string(reinterpret_cast<const char*>(data->bytes()), data->length());
}

// A new fixture is built for each test, so values and log lines of one test do not reach the next.
// root is declared before log and is therefore set up first and torn down last.
class QJSettingsTests : public ::testing::Test {
protected:
    // Writes only the file, below the directory of "mobile", the user QJSettings works for. It
    // tells no settings object about the change.
    void writeManaged(const PVDictionaryRef& values) {
        root.writeFile(std::string("private/var/Managed Preferences/mobile/") + kDomain + ".plist",
                       plist(values));
    }
    // Relative to the root, in the form that root.writeFile and root.path take.
    std::string settingsRelative() const {
        return std::string("var/mobile/Library/Preferences/") + kDomain + ".plist";
    }

    pvtest::TemporaryRoot root;
    pvtest::LogCapture log{pvtest::LogFilter{"com.veltrix.vantaged.Legacy"}, kPVLogTypeDebug};
};

TEST_F(QJSettingsTests, TypedValuesGoToTheDomainAndAMissingKeyLeavesTheDefault) {
    QJSettings settings(kDomain, false);
    EXPECT_TRUE(settings.set("Interval", 2.5));
    EXPECT_TRUE(settings.set("Name", "watch"));
    double interval = 0;
    EXPECT_TRUE(settings.get("Interval", interval));
    EXPECT_EQ(interval, 2.5);
    int missing = 7;
    EXPECT_FALSE(settings.get("Missing", missing));
    EXPECT_EQ(missing, 7);
    EXPECT_EQ(settings.getDomainName(), kDomain);
    // Interval and Name; the failed read of Missing has added nothing.
    EXPECT_EQ(settings.count(), 2);

    // Another object over the same domain sees the values: they live in the store.
    QJPreferences reader(kDomain, true, "mobile");
    std::string name;
    EXPECT_TRUE(reader.get("Name", name));
    EXPECT_EQ(name, "watch");
}

TEST_F(QJSettingsTests, AManagedValueOverridesAndSurvivesRemoval) {
    QJSettings settings(kDomain, false);
    settings.set("Host", "user.example");
    // Planted after the object was made, so the managed values it already holds have no Host.
    writeManaged(PVDictionary::create({{"Host", PVString::create("managed.example")}}));
    std::string host;
    settings.get("Host", host);
    EXPECT_EQ(host, "user.example"); // managed values change only on synchronize
    settings.synchronize();
    settings.get("Host", host);
    EXPECT_EQ(host, "managed.example");

    settings.set("Host", "written.example"); // writes never touch the managed value
    // The index -1 removes the whole value, where 0 would remove the first element. What goes is
    // the written value underneath; the managed one keeps the key present.
    settings.clear("Host", -1);
    EXPECT_TRUE(settings.contains("Host"));
    settings.get("Host", host);
    EXPECT_EQ(host, "managed.example");

    // Stored but hidden for now; it is the value that must come to light once the managed file is
    // gone.
    settings.set("Host", "after.example");
    ASSERT_EQ(
        unlink(
            root.path(std::string("private/var/Managed Preferences/mobile/") + kDomain + ".plist").c_str()),
        0);
    // Deleting the file is not enough: under an unchanged root the managed values already loaded
    // go on answering.
    settings.get("Host", host);
    EXPECT_EQ(host, "managed.example");
    settings.synchronize();
    settings.get("Host", host);
    EXPECT_EQ(host, "after.example");
}

// A settings object made under one root (the process-wide one is made once) takes up the managed values
// of the root in use now: a later root's, not the first one's.
TEST_F(QJSettingsTests, TheManagedValuesFollowTheRoot) {
    writeManaged(PVDictionary::create({{"Host", PVString::create("first.example")}}));
    QJSettings settings(kDomain, false);
    std::string host;
    EXPECT_TRUE(settings.get("Host", host));
    EXPECT_EQ(host, "first.example");
    {
        // From here on the new root is the current one. No synchronize is called in this test: the
        // read itself notices that its managed values belong to another root and loads them again.
        pvtest::TemporaryRoot second;
        second.writeFile(std::string("private/var/Managed Preferences/mobile/") + kDomain + ".plist",
                         plist(PVDictionary::create({{"Host", PVString::create("second.example")}})));
        EXPECT_TRUE(settings.get("Host", host));
        EXPECT_EQ(host, "second.example");
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means that the path lies below the second root.
        EXPECT_EQ(settings.managedFilePath().rfind(second.path() + "/", 0), 0u) << settings.managedFilePath();
        pvtest::TemporaryRoot third; // no managed values at all
        host.clear();
        EXPECT_FALSE(settings.get("Host", host));
        EXPECT_EQ(settings.settingsFilePath().rfind(third.path() + "/", 0), 0u);
    }
    // Both inner roots are gone at the end of the block, which makes the fixture's root current
    // again and brings its managed file back.
    EXPECT_TRUE(settings.get("Host", host));
    EXPECT_EQ(host, "first.example");
}

TEST_F(QJSettingsTests, TheFallbackLayerAnswersOnlyForMissingKeysAndIsNeverWritten) {
    QJSettings settings(kDomain, false);
    settings.setFallbackValue("LogFile", PVString::create("/fallback.log"));
    std::string file;
    EXPECT_TRUE(settings.get("LogFile", file));
    EXPECT_EQ(file, "/fallback.log");
    // Counting a single key takes the fallback in, unlike the count of the whole domain further
    // down.
    EXPECT_EQ(settings.count("LogFile"), 1);

    settings.set("LogFile", "/set.log");
    settings.get("LogFile", file);
    EXPECT_EQ(file, "/set.log");

    // The layers are stacked from the weakest up, fallback, written, managed, and then taken away
    // from the top, so that each one is seen to win in its turn.
    writeManaged(PVDictionary::create({{"LogFile", PVString::create("/managed.log")}}));
    settings.synchronize();
    settings.get("LogFile", file);
    EXPECT_EQ(file, "/managed.log");
    unlink(root.path(std::string("private/var/Managed Preferences/mobile/") + kDomain + ".plist").c_str());
    settings.synchronize();

    settings.clear("LogFile", -1);
    settings.get("LogFile", file);
    EXPECT_EQ(file, "/fallback.log");
    // Asks the store past the object, since the object would answer with the fallback.
    EXPECT_EQ(PVPreferences::copyValue("LogFile", kDomain, "mobile"), nullptr);
    EXPECT_EQ(settings.count(), 0); // the domain itself holds nothing

    QJSettings copy(settings); // the legacy log works on such a copy
    copy.get("LogFile", file);
    EXPECT_EQ(file, "/fallback.log");
    // The domain no longer holds the key, so without its default nothing is left to answer for it.
    settings.setFallbackValue("LogFile", nullptr);
    EXPECT_FALSE(settings.contains("LogFile"));
}

TEST_F(QJSettingsTests, AReadOnlyObjectRefusesEveryChange) {
    QJSettings writer(kDomain, false);
    // Gives the refused clears something they could have removed; the outcome is checked through
    // the writer.
    writer.set("Kept", 1);
    QJPreferences readOnly(kDomain, true, "mobile");
    EXPECT_FALSE(readOnly.set("New", true));
    EXPECT_TRUE(
        log.contains("Attempt to set key New for read-only preferences com.veltrix.settings-test/mobile!"));
    readOnly.clear("Kept", -1);
    readOnly.clear();
    EXPECT_TRUE(writer.contains("Kept"));
    EXPECT_FALSE(writer.contains("New"));
}

TEST_F(QJSettingsTests, CountsClearingAndContains) {
    QJSettings settings(kDomain, false);
    settings.set("List", PVTypeRef(PVArray::create({PVNumber::createSInt32(1), PVNumber::createSInt32(2),
                                                    PVNumber::createSInt32(3)})));
    // For an array the count is the number of its elements, not 1 for the key.
    EXPECT_EQ(settings.count("List"), 3);
    EXPECT_EQ(settings.count("Missing"), 0);
    EXPECT_TRUE(settings.contains("List")); // answers the lookup
    EXPECT_FALSE(settings.contains("Missing"));
    settings.insert("List", 4);
    EXPECT_EQ(settings.count("List"), 4);
    // Insert has appended, so the list is 1, 2, 3, 4; removing index 0 leaves 2, 3, 4, and a plain
    // get of a list answers with its first element, 2.
    settings.clear("List", 0);
    int first = 0;
    settings.get("List", first);
    EXPECT_EQ(first, 2);
    settings.clear();
    EXPECT_EQ(settings.count(), 0);
}

// Counts the change notifications, which makes visible whether a clear did anything.
class CountingSettings : public QJSettings {
public:
    using QJSettings::QJSettings;
    int changes = 0;

protected:
    void valuesChanged() override { ++changes; }
};

TEST_F(QJSettingsTests, ClearingAnEmptyDomainDoesNothing) {
    CountingSettings settings(kDomain, false);
    settings.clear();
    EXPECT_EQ(settings.changes, 0);
    settings.set("A", true);
    settings.clear();
    // One for the set and one for the clear that had a value to remove; the first clear added
    // none.
    EXPECT_EQ(settings.changes, 2);
}

TEST_F(QJSettingsTests, FileOperationsAreNotOffered) {
    QJSettings settings(kDomain, false);
    PVDataRef data;
    EXPECT_FALSE(settings.serialize(data));
    EXPECT_FALSE(settings.serializeBinary(data));
    EXPECT_FALSE(settings.deserialize(PVData::create("x", 1)));
    EXPECT_FALSE(settings.loadFromFile("/x"));
    EXPECT_FALSE(settings.saveToFile("/x"));
    EXPECT_FALSE(settings.saveToBinaryFile("/x"));
    // A QJSettings argument picks the merge overload for preferences, not the one for plain pairs.
    EXPECT_FALSE(settings.merge(QJSettings(kDomain, true), true));
    // One line for each of the seven calls above, so none of them fails silently or logs twice.
    EXPECT_EQ(log.count("***not supported***"), 7u);
}

TEST_F(QJSettingsTests, AnUnknownUserLeavesTheAccountUnresolved) {
    // An account that cannot be resolved does not stop construction: the object logs it and can
    // still be asked.
    QJPreferences prefs(kDomain, true, "nobody-at-all");
    EXPECT_TRUE(log.contains("could not read user nobody-at-all uid/gid"));
    int value = 3;
    EXPECT_FALSE(prefs.get("Anything", value));
}

// The attribute repair of a process running as root.
class QJSettingsAsRootTests : public QJSettingsTests {
protected:
    // Skipping in SetUp keeps the test body from running, so the chown calls are not tried without
    // the rights for them.
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "repairs run only in a process running as root";
    }
    // lstat describes a link itself and not its target. The check is an EXPECT because a fatal
    // assertion cannot be used in a function that returns a value; the zeroed struct then gives a
    // defined result.
    struct stat statOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0);
        return st;
    }
};

// Only a file of the daemon's own user that nobody else could write is repaired: another user's, or one
// others could write, is never taken over (made the daemon's, its planted values would count from then
// on), so it stays as it is and reads as empty.
TEST_F(QJSettingsAsRootTests, ASettingsFileWithWrongAttributesIsMadeTheUsers0600) {
    // Each row gives the file's mode and owner, the expected log text, the mode and owner
    // afterwards, and whether the planted value may be read. The first warning prints modes in
    // hex: 0x1a4 is 0644 and 0x180 is 0600. The last row has both a foreign owner and a mode
    // others can write; the message about the owner is expected, so that check comes first.
    struct Case {
        mode_t mode;
        uid_t owner;
        const char* warning;
        mode_t modeAfter;
        uid_t ownerAfter;
        bool read;
    } cases[] = {
        {0644, 0, "attributes incorrect (uid 0 vs 0, gid 0 vs 0, mode 0x1a4 vs 0x180, resetting", 0600, 0,
         true},
        {0666, 0, "is writable by others (mode 0666); not taking it over", 0666, 0, false},
        {0600, 1234, "belongs to user 1234; not taking it over", 0600, 1234, false},
        {0666, 1234, "belongs to user 1234; not taking it over", 0666, 1234, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        // The last two rows expect the same text, so a line left over from one would satisfy the
        // other.
        log.clear();
        const std::string path = root.writeFile(
            settingsRelative(), plist(PVDictionary::create({{"Planted", PVString::create("x")}})));
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
        // Constructed only now because the constructor runs the attribute check; the file must
        // already have its mode and owner.
        QJSettings settings(kDomain, false);
        EXPECT_TRUE(log.contains(c.warning));
        // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
        EXPECT_EQ(statOf(path).st_mode & 07777, c.modeAfter);
        EXPECT_EQ(statOf(path).st_uid, c.ownerAfter);
        EXPECT_EQ(settings.contains("Planted"), c.read);
    }
}

TEST_F(QJSettingsAsRootTests, AFileBelowALinkedDirectoryIsLeftAloneWithAFault) {
    const std::string real = root.makeDirectory("elsewhere");
    // Only the parent is made, since symlink fails if Preferences already exists.
    root.makeDirectory("var/mobile/Library");
    ASSERT_EQ(symlink(real.c_str(), root.path("var/mobile/Library/Preferences").c_str()), 0);
    const std::string target =
        root.writeFile(std::string("elsewhere/") + kDomain + ".plist", plist(PVDictionary::create({})));
    // With this mode the file would be reset to 0600 if it lay in a real directory, so an
    // unchanged 0644 shows that the link stopped the repair.
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    QJSettings settings(kDomain, false);
    EXPECT_TRUE(log.contains("lies below the symbolic link"));
    EXPECT_EQ(statOf(target).st_mode & 07777, 0644u);
}

TEST_F(QJSettingsAsRootTests, AHardLinkedSettingsFileIsNotChanged) {
    const std::string other = root.writeFile("other-file", "data");
    ASSERT_EQ(chmod(other.c_str(), 0644), 0);
    root.makeDirectory("var/mobile/Library/Preferences");
    // Both names now share one inode, so a chmod through the settings path would also change
    // other-file; that is why the mode is checked on the other name.
    ASSERT_EQ(link(other.c_str(), root.path(settingsRelative()).c_str()), 0);
    QJSettings settings(kDomain, false);
    EXPECT_TRUE(log.contains("is not a regular file with one link"));
    EXPECT_EQ(statOf(other).st_mode & 07777, 0644u);
}

TEST_F(QJSettingsTests, TheDaemonSettingsAreTheSiloConfigurationsSource) {
    auto settings = QJDaemonSettings::instance();
    EXPECT_EQ(settings, QJDaemonSettings::instance());
    // Moves the process-wide object to this test's root before the file is written; the later
    // synchronize takes up the file, which was written past the store.
    settings->synchronize();
    root.writeFile("var/mobile/Library/Preferences/com.veltrix.vantaged.plist",
                   plist(PVDictionary::create({
                       {"QJSilo.Version", PVNumber::createSInt32(1)},
                       {"QJSilo.NameToCohortMap",
                        PVDictionary::create({{"QJFenceManagerSilo", PVString::create("Fence")}})},
                   })));
    // The mode the attribute check wants, so a process running as root finds nothing to repair.
    chmod(root.path("var/mobile/Library/Preferences/com.veltrix.vantaged.plist").c_str(), 0600);
    settings->synchronize();
    QJSiloConfiguration configuration = QJSiloConfigurationFromSettings(*settings);
    ASSERT_TRUE(configuration.nameToCohortMap);
    EXPECT_EQ(configuration.nameToCohortMap->at("QJFenceManagerSilo"), "Fence");

    // An older configuration is dropped and the version stored in the daemon's domain.
    settings->set("QJSilo.Version", 0);
    configuration = QJSiloConfigurationFromSettings(*settings);
    EXPECT_FALSE(configuration.nameToCohortMap);
    uint64_t version = 0;
    EXPECT_TRUE(settings->getUnsigned("QJSilo.Version", version));
    EXPECT_EQ(version, kQJSiloConfigurationVersion);
    // Read from the store directly, to show that the new version was written to the domain and is
    // not just held by the object.
    auto stored =
        PVCast<PVNumber>(PVPreferences::copyValue("QJSilo.Version", "com.veltrix.vantaged", "mobile"));
    ASSERT_TRUE(stored);

    std::string text = "unchanged";
    settings->set("Number", 3);
    EXPECT_FALSE(settings->getString("Number", text)); // another type: quiet false
    EXPECT_EQ(text, "unchanged");
    settings->remove("Number");
    EXPECT_FALSE(settings->contains("Number"));
}

} // namespace
