// Migration of stored clients: fixture stores of an earlier release (renamed identities, retired
// clients, the yes/no authorization, top-level paired-device usage) and what the migration leaves.
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestSupport.h"

#include "Platform/Device/PVDevice.h"

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_client_manager_migration_tests {

using namespace qjtest;

namespace {

// Held as a std::string so that joining it to a string literal compiles. The key of a bundle
// client is this prefix followed directly by the bundle's path, and the path may be the bare
// platform path or one below the test's root.
const std::string kBundlePrefix = kQJClientKeyBundlePrefix;

// Makes one client record of the seeded store. Key and body are pasted in without XML escaping, so
// a path or text holding an ampersand or an angle bracket would break the plist for the whole
// store, not just for this record. The body is a run of the helpers below joined with +.
std::string entry(const std::string& key, const std::string& body) {
    return "<key>" + key + "</key><dict>" + body + "</dict>";
}
std::string integer(const char* key, long long value) {
    return "<key>" + std::string(key) + "</key><integer>" + std::to_string(value) + "</integer>";
}
// std::to_string writes six decimals, so 100 is stored as 100.000000. The whole numbers used here
// come back exactly, which is why the checks can compare them with EXPECT_EQ.
std::string real(const char* key, double value) {
    return "<key>" + std::string(key) + "</key><real>" + std::to_string(value) + "</real>";
}
// In a plist the element name is the boolean's value. The parentheses are needed because + binds
// tighter than the conditional operator.
std::string flag(const char* key, bool value) {
    return "<key>" + std::string(key) + "</key>" + (value ? "<true/>" : "<false/>");
}
std::string text(const char* key, const std::string& value) {
    return "<key>" + std::string(key) + "</key><string>" + value + "</string>";
}

// A test seeds the store first, sets the device's answer if the migration asks for it, calls
// start() and then migrate(). The rename rows have already run when start() returns, so tests of
// the renames check the records before migrate() or do without it. The two read helpers go through
// the base fixture's record().
class ClientMigration : public ClientManagerFixture {
protected:
    // The device answers outlive a single test, so they are loaded again after the base fixture is
    // down. Otherwise the next test could begin with the reminders answer that this one wrote.
    void TearDown() override {
        ClientManagerFixture::TearDown();
        PVDevice::reload();
    }
    // answerXML is a raw plist element, which lets a test give an answer of the wrong type. With
    // nullptr the key is left out but the Answers dictionary is still there. The reload makes the
    // new file count, so this has to come before the migrate() that depends on it.
    void setReminders(const char* answerXML) {
        fRoot.writeFile("etc/vantaged/device.plist",
                        std::string("<plist version=\"1.0\"><dict><key>Answers</key><dict>") +
                            (answerXML ? std::string("<key>location-reminders</key>") + answerXML : "") +
                            "</dict></dict></plist>");
        PVDevice::reload();
    }
    // The migration is run on the manager's silo, and the drain lets the work it queued finish, so
    // the checks after this call see the final records and log lines.
    void migrate() {
        onSilo([&] { manager().performMigration(); });
        pvtest::drain();
    }
    // Gives -1 when there is no record, and also when the field is not filled in. A check against
    // a real value therefore fails in both cases, while -1 alone does not tell which one it was.
    long long recordInteger(const std::string& key, const char* field) {
        QJNameValuePair out;
        long long value = -1;
        if (record(key, out))
            out.get(field, value);
        return value;
    }
    bool exists(const std::string& key) {
        QJNameValuePair out;
        return record(key, out);
    }
};

} // namespace

// The rename rows run at every start: the first three rows of the shipped table, one case each.
TEST_F(ClientMigration, RenamesAtStartKeepAnExistingDecisionAndOtherwiseMoveTheOldRecord) {
    // The keys of row 1 differ in one capital letter, so this also holds the store to
    // case-sensitive keys: both records exist side by side until the start.
    seedClients(
        "<dict>" +
        // row 1: the new record already holds a decision, which stays
        entry("com.veltrix.Compass", text("BundleId", "com.veltrix.Compass") + integer("Authorization", 4) +
                                         text("Purpose", "old")) +
        entry("com.veltrix.compass", text("BundleId", "com.veltrix.compass") + integer("Authorization", 1)) +
        // row 2: the new record exists without a decision and is replaced
        entry("com.veltrix.weather.glance", text("BundleId", "com.veltrix.weather.glance") +
                                                integer("Authorization", 2) +
                                                text("Executable", "/old/weather")) +
        entry("com.veltrix.weather", text("Purpose", "replaced")) +
        // row 3 has no old record
        "</dict>");
    // There is no migrate() here: everything checked below has to be the work of the start alone.
    start();

    EXPECT_FALSE(exists("com.veltrix.Compass"));
    EXPECT_EQ(recordInteger("com.veltrix.compass", "Authorization"), 1) << "the new decision stays";
    EXPECT_TRUE(
        log.contains("#warning Can't migrate \"com.veltrix.Compass\" to \"com.veltrix.compass\": client "
                     "already exists with an auth of \"1\""));
    // Both lines are logged for row 1. The old record is dropped and reported as migrated even
    // though its authorization 4 was not carried over the stored 1.
    EXPECT_TRUE(log.contains("Migrated \"com.veltrix.Compass\" to \"com.veltrix.compass\""));

    EXPECT_FALSE(exists("com.veltrix.weather.glance"));
    EXPECT_EQ(recordInteger("com.veltrix.weather", "Authorization"), 2);
    EXPECT_FALSE(recordHas("com.veltrix.weather", "Purpose")) << "the old record replaces the new one";
    QJNameValuePair weather;
    ASSERT_TRUE(record("com.veltrix.weather", weather));
    std::string bundleId, executable;
    EXPECT_TRUE(weather.get("BundleId", bundleId));
    EXPECT_EQ(bundleId, "com.veltrix.weather") << "the new identity is stamped on";
    // The result of get is deliberately not asserted. The string starts out empty, so a record
    // without the field passes as well as one with a new path, and just the stale path fails.
    weather.get("Executable", executable);
    EXPECT_NE(executable, "/old/weather");

    // A row whose old record does not exist is logged and skipped, and it must not leave an empty
    // record under the new name.
    EXPECT_TRUE(log.contains("\"com.veltrix.findfriends\" not found, skipping migration"));
    EXPECT_FALSE(exists("com.veltrix.findpeople"));
}

// The contexts published at start are those of the records as the start leaves them: a renamed client
// is known to the authorization cache under its new key.
TEST_F(ClientMigration, ARenamedClientsContextIsPublishedUnderItsNewKey) {
    seedClients("<dict>" +
                entry("com.veltrix.weather.glance",
                      text("BundleId", "com.veltrix.weather.glance") + integer("Authorization", 2)) +
                "</dict>");
    start();
    // The map is copied on the silo, so the checks below read a snapshot on the test's thread and
    // not a map the manager may still be changing.
    const auto contexts = onSilo([&] { return fPublisher->contexts; });
    EXPECT_EQ(contexts.count("com.veltrix.weather.glance"), 0u);
    // The two ASSERTs guard the line after them: at() throws for a missing key, and the context
    // pointer may be null.
    ASSERT_EQ(contexts.count("com.veltrix.weather"), 1u);
    ASSERT_TRUE(contexts.at("com.veltrix.weather"));
    EXPECT_EQ(contexts.at("com.veltrix.weather")->registrationResult(), kQJClientRegistrationResultAllowedWhenInUse);
}

TEST_F(ClientMigration, TheSupportedMaskGainsWhenInUseBesideAlways) {
    // Bit 4 stands for Always and bit 2 for WhenInUse, as the log line below words it. So 4
    // becomes 4 + 2 = 6 and 5 becomes 5 + 2 = 7, while 6 and 7 have both bits already and 0 has no
    // Always bit, so these three stay as they are.
    const std::vector<std::pair<long long, long long>> cases = {{4, 6}, {5, 7}, {6, 6}, {0, 0}, {7, 7}};
    std::string store = "<dict>";
    for (const auto& [before, after] : cases)
        store += entry("com.example.mask" + std::to_string(before),
                       integer("SupportedAuthorizationMask", before) + integer("Authorization", 2));
    seedClients(store + "</dict>");
    setReminders("<true/>");
    start();
    migrate();
    for (const auto& [before, after] : cases)
        EXPECT_EQ(recordInteger("com.example.mask" + std::to_string(before), "SupportedAuthorizationMask"),
                  after)
            << before;
    EXPECT_TRUE(
        log.contains("AuthMigrate(com.example.mask4): Authorization mask contains Always but not WhenInUse"));
    // The mask is repaired even though the record has no yes/no value left to convert. The two
    // steps are independent, and leaving the second one early must not undo the first.
    EXPECT_TRUE(log.contains("AuthMigrate(com.example.mask4): Skipping: no Authorized key"));
}

TEST_F(ClientMigration, TheYesNoAuthorizationBecomesAnAuthorizationWithTheDefaultMask) {
    struct Case {
        const char* key;
        std::string body;
        long long authorization;
        long long mask;
        const char* line;
    };
    // Yes turns into 4 and no into 1, but a stored Authorization wins over a yes: the third record
    // keeps its 2. The last record brings its own mask 3, which has no bit 4; it ends at 7, so
    // that it covers the Always (4) the yes became.
    const std::vector<Case> cases = {
        {"com.example.yes", flag("Authorized", true), 4, 7, "Y => Always"},
        {"com.example.no", flag("Authorized", false), 1, 7, "N => Never"},
        {"com.example.kept", flag("Authorized", true) + integer("Authorization", 2), 2, 7,
         "Preserving Authorization over Authorized"},
        {"com.example.masked", flag("Authorized", true) + integer("SupportedAuthorizationMask", 3), 4, 7,
         "Authorization mask already available"},
    };
    std::string store = "<dict>";
    for (const Case& c : cases)
        store += entry(c.key, c.body);
    // Not a boolean: not the old form, left alone.
    store += entry("com.example.text", text("Authorized", "YES"));
    seedClients(store + "</dict>");
    setReminders("<true/>");
    start();
    migrate();
    for (const Case& c : cases) {
        EXPECT_EQ(recordInteger(c.key, "Authorization"), c.authorization) << c.key;
        EXPECT_EQ(recordInteger(c.key, "SupportedAuthorizationMask"), c.mask) << c.key;
        // The old key goes in all four cases, also where its value was not used, so a later pass
        // does not meet it again.
        EXPECT_FALSE(recordHas(c.key, "Authorized")) << c.key;
        EXPECT_TRUE(log.contains("AuthMigrate(" + std::string(c.key) + "): " + c.line)) << c.key;
    }
    EXPECT_TRUE(log.contains("AuthMigrate(com.example.yes): Imputing default supported authorization mask"));
    EXPECT_TRUE(recordHas("com.example.text", "Authorized"));
    EXPECT_FALSE(recordHas("com.example.text", "Authorization"));
}

TEST_F(ClientMigration, TopLevelPairedDeviceUsageMovesIntoRemoteUsage) {
    // The prefix Remote is cut off on the way: RemoteLocationTimeStarted with 100 becomes
    // LocationTimeStarted with 100 inside RemoteUsage. The plain LocationTimeStopped with 50 has
    // no prefix and belongs to the local usage. The second record already has a RemoteUsage, which
    // blocks the move for it.
    seedClients("<dict>" +
                entry("com.example.remote", real("RemoteLocationTimeStarted", 100) +
                                                real("RemoteFenceTimeStopped", 200) +
                                                real("LocationTimeStopped", 50)) +
                entry("com.example.already", real("RemoteLocationTimeStarted", 100) +
                                                 "<key>RemoteUsage</key><dict>" +
                                                 real("FenceTimeStarted", 7) + "</dict>") +
                "</dict>");
    setReminders("<true/>");
    start();
    migrate();
    QJNameValuePair remote;
    ASSERT_TRUE(record("com.example.remote", remote));
    EXPECT_FALSE(remote.contains("RemoteLocationTimeStarted"));
    EXPECT_FALSE(remote.contains("RemoteFenceTimeStopped"));
    QJNameValuePair usage;
    ASSERT_TRUE(remote.get("RemoteUsage", usage));
    std::vector<std::string> keys;
    usage.getKeys(keys);
    // Compared as a set because the order of the keys does not matter, and as a whole set so that
    // a local key moved by mistake would show up.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()),
              (std::set<std::string>{"LocationTimeStarted", "FenceTimeStopped"}));
    double time = 0;
    EXPECT_TRUE(usage.get("LocationTimeStarted", time));
    EXPECT_EQ(time, 100);
    EXPECT_EQ(recordValue("com.example.remote", "LocationTimeStopped"), 50) << "local usage stays";

    EXPECT_EQ(recordValue("com.example.already", "RemoteLocationTimeStarted"), 100)
        << "a record that has RemoteUsage is not changed";
}

TEST_F(ClientMigration, RetiredAndMissingClientsAreRemovedAndTheRestIsWrittenOnce) {
    const std::string present = fRoot.makeDirectory("Applications/Present.app");
    // path() merely builds the name; no directory is made here, in contrast to makeDirectory()
    // above. This is the one difference between the two application records that decides which of
    // them stays.
    const std::string gone = fRoot.path("Applications/Gone.app");
    seedClients("<dict>" + entry("com.veltrix.nearbydeals", integer("Authorization", 4)) +
                entry("com.veltrix.checkin", integer("Authorization", 4)) +
                entry(kBundlePrefix + "/System/Library/PrivateFrameworks/PlacesDaemon.framework",
                      integer("Authorization", 4)) +
                entry(kBundlePrefix + present, integer("Authorization", 4) + real("FenceTimeStarted", 10)) +
                entry(kBundlePrefix + gone, integer("Authorization", 4)) +
                entry("com.veltrix.reminders", integer("Authorization", 4)) + "</dict>");
    setReminders("<true/>");
    start();
    migrate();
    EXPECT_FALSE(exists("com.veltrix.nearbydeals"));
    EXPECT_FALSE(exists("com.veltrix.checkin"));
    EXPECT_TRUE(log.contains("Removing entry for bundle ID com.veltrix.checkin if present"));
    EXPECT_FALSE(exists(kBundlePrefix + "/System/Library/PrivateFrameworks/PlacesDaemon.framework"));
    EXPECT_TRUE(exists("com.veltrix.reminders")) << "the device has the capability";

    EXPECT_TRUE(exists(kBundlePrefix + present));
    EXPECT_FALSE(recordHas(kBundlePrefix + present, "FenceTimeStarted")) << "its regions are cleared";
    EXPECT_FALSE(exists(kBundlePrefix + gone));
    EXPECT_TRUE(log.contains("#warning bundle path, '" + gone + "', does not exist on disk;  clearing."));
    // The authorization step still visits the client that was just cleared. It has to find no
    // record and skip it, not bring it back with a default.
    EXPECT_TRUE(
        log.contains("AuthMigrate(" + kBundlePrefix + gone + "): Skipping: could not get client nvp"));
    EXPECT_TRUE(log.contains("#usesync Failed to retrieve client info for migration"));

    // What is left is on disk, and a second pass finds nothing to change.
    std::string onDisk;
    {
        // The file is read directly, past the manager, because the check is about what was written
        // and not about the records in memory.
        FILE* file = fopen(clientsPath().c_str(), "rb");
        ASSERT_NE(file, nullptr);
        char buffer[4096];
        size_t n;
        // The buffer has no terminating zero and the last read is usually shorter, so the count is
        // passed on with the bytes.
        while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
            onDisk.append(buffer, n);
        fclose(file);
    }
    EXPECT_EQ(onDisk.find("Gone.app"), std::string::npos);
    EXPECT_NE(onDisk.find("Present.app"), std::string::npos);
    // Without the clear, the lines of the first pass would still be in the log and the two
    // negative checks below would fail.
    log.clear();
    migrate();
    EXPECT_TRUE(exists(kBundlePrefix + present));
    EXPECT_FALSE(log.contains("does not exist on disk"));
    EXPECT_FALSE(log.contains("Y => Always"));
}

// The tables name platform paths; this daemon keys a platform bundle below the root (as the bundle
// enumeration registers it), and a record of an older release may carry the bare path.
TEST_F(ClientMigration, BundlePathRowsReachTheRecordsUnderTheKeysTheDaemonGivesThem) {
    // The old names TimeZone.bundle and GeofenceKit.framework are not created, but the new names
    // are, since a bundle path absent from the disk is cleared by the migration. PlacesDaemon and
    // TrafficReports exist on purpose: when their records go, it is because of the table and not
    // because the path is gone.
    fRoot.makeDirectory("System/Library/LocationBundles/TimeZoneService.bundle");
    fRoot.makeDirectory("System/Library/PrivateFrameworks/PlacesDaemon.framework");
    fRoot.makeDirectory("System/Library/PrivateFrameworks/TrafficReports.framework");
    fRoot.makeDirectory("System/Library/PrivateFrameworks/ChirpAccounts.framework");
    fRoot.makeDirectory("System/Library/PrivateFrameworks/RegionKit.framework");
    const std::string oldZone =
        QJClientKeyForPlatformBundle("/System/Library/LocationBundles/TimeZone.bundle");
    const std::string newZone =
        QJClientKeyForPlatformBundle("/System/Library/LocationBundles/TimeZoneService.bundle");
    const std::string bareOldKit = kBundlePrefix + "/System/Library/PrivateFrameworks/GeofenceKit.framework";
    const std::string newKit =
        QJClientKeyForPlatformBundle("/System/Library/PrivateFrameworks/RegionKit.framework");
    const std::string obsolete =
        QJClientKeyForPlatformBundle("/System/Library/PrivateFrameworks/PlacesDaemon.framework");
    const std::string bareObsolete =
        kBundlePrefix + "/System/Library/PrivateFrameworks/TrafficReports.framework";
    const std::string retired =
        QJClientKeyForPlatformBundle("/System/Library/PrivateFrameworks/ChirpAccounts.framework");
    // If the daemon's key were the same as the bare one, the bare and the rooted records below
    // would coincide and the test would prove nothing about either form.
    ASSERT_NE(oldZone, kBundlePrefix + "/System/Library/LocationBundles/TimeZone.bundle") << "a root";
    seedClients("<dict>" + entry(oldZone, integer("Authorization", 2)) +
                entry(bareOldKit, integer("Authorization", 4)) +
                entry(obsolete, integer("Authorization", 4)) +
                entry(bareObsolete, integer("Authorization", 4)) +
                entry(retired, integer("Authorization", 4)) + "</dict>");
    setReminders("<true/>");
    start();
    EXPECT_FALSE(exists(retired)) << "retired at every start";
    EXPECT_FALSE(exists(oldZone));
    EXPECT_EQ(recordInteger(newZone, "Authorization"), 2);
    EXPECT_TRUE(log.contains("Migrated \"" + oldZone + "\" to \"" + newZone + "\""));
    EXPECT_FALSE(exists(bareOldKit));
    EXPECT_EQ(recordInteger(newKit, "Authorization"), 4) << "an older release's bare key is renamed too";

    migrate();
    EXPECT_FALSE(exists(obsolete));
    EXPECT_FALSE(exists(bareObsolete));
    EXPECT_EQ(recordInteger(newZone, "Authorization"), 2) << "its bundle is on disk";
    EXPECT_EQ(recordInteger(newKit, "Authorization"), 4);
}

TEST_F(ClientMigration, WithoutABooleanTrueCapabilityTheRemindersRecordGoes) {
    // The cast gives the list one element type: with a plain nullptr beside string literals the
    // type of the initializer list could not be deduced. Of the four answers, three are present
    // but are not the boolean true.
    for (const char* answer :
         {static_cast<const char*>(nullptr), "<string>YES</string>", "<false/>", "<integer>1</integer>"}) {
        seedClients("<dict>" + entry("com.veltrix.reminders", integer("Authorization", 4)) + "</dict>");
        setReminders(answer);
        start();
        migrate();
        EXPECT_FALSE(exists("com.veltrix.reminders")) << (answer ? answer : "no answer");
        EXPECT_TRUE(log.contains("location-reminders not supported, removing entry for bundle ID "
                                 "com.veltrix.reminders if present"));
        // The next round writes a new store and a new answer, which a manager still running from
        // this round would not read at its start.
        stop();
    }
}

}  // namespace qj_client_manager_migration_tests
