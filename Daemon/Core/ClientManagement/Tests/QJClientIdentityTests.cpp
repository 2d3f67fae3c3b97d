// Client identity through the application registry and the process of an audit token.
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Platform/Apps/PVAppRegistry.h"
#include "Platform/Apps/Tests/PVAppTestSupport.h"
#include "Platform/IPC/PVIPCPeer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

using Name = QJClientManager_Type::Name;

namespace {

// Installs two applications that differ in one respect: Weather names a companion application and
// Notes does not. The same kind of plug-in lookup therefore ends at the companion in one case and
// at the containing application in the other.
class ClientIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        pvtest::installApp(fRoot, "Weather", "com.example.weather.watchapp",
                           {{"PVCompanionAppIdentifier", "com.example.weather"}});
        fWatchExtension =
            pvtest::installPlugIn(fRoot, "Weather", "WeatherExt", "com.example.weather.watchapp.ext",
                                  PVAppRegistry::kWatchAppExtensionPoint);
        pvtest::installApp(fRoot, "Notes", "com.example.notes");
        pvtest::installPlugIn(fRoot, "Notes", "Widget", "com.example.notes.widget", "com.example.widget");
    }
    pvtest::TemporaryRoot fRoot;
    std::string fWatchExtension;
};

} // namespace

TEST_F(ClientIdentity, AWatchExtensionIsKnownByItsCompanionApplication) {
    const Name name = Name::fromBundleIdentifier("com.example.weather.watchapp.ext");
    EXPECT_EQ(name.key(), "com.example.weather");
    // The display name is the key followed by the plug-in's own identifier in brackets.
    EXPECT_EQ(name.displayName(), "com.example.weather(com.example.weather.watchapp.ext)");
    EXPECT_TRUE(name.isBezelwareExtension);
    // A key has to survive being stored and read back, or the same client would come to be known
    // under two keys.
    EXPECT_EQ(Name::fromKey(name.key()).key(), name.key());
}

TEST_F(ClientIdentity, ThePlugInLookupMapsAnExtensionOntoItsApplication) {
    Name widget = Name::fromBundleIdentifier("com.example.notes.widget");
    EXPECT_TRUE(widget.pluginIdentifier.empty()) << "no companion: the identifier stays alone";
    // The lookup is put off until the key is asked for: key() below replaces the extension's
    // identifier with its application's and moves the old one to pluginIdentifier. Read the key
    // before checking the other fields.
    widget.needsResolution = true;
    EXPECT_EQ(widget.key(), "com.example.notes");
    EXPECT_EQ(widget.pluginIdentifier, "com.example.notes.widget");
    EXPECT_FALSE(widget.isBezelwareExtension);

    // A name built from a bundle path keeps its key: the lookup only sets the watch-extension flag.
    Name byPath = Name::fromBundlePath(fWatchExtension);
    byPath.needsResolution = true;
    EXPECT_EQ(byPath.key(), "com.veltrix.vantaged.bundle-" + fWatchExtension);
    EXPECT_TRUE(byPath.bundleIdentifier.empty());
    EXPECT_TRUE(byPath.pluginIdentifier.empty());
    EXPECT_TRUE(byPath.isBezelwareExtension);

    // An identifier the registry does not know keeps its key, and the name is still marked as
    // resolved.
    Name plain = Name::fromBundleIdentifier("com.example.unknown");
    plain.resolve();
    EXPECT_EQ(plain.key(), "com.example.unknown");
    EXPECT_TRUE(plain.resolved);
}

// Lying inside an application's directory is not enough. Notes.app/Notes is the bundle's
// executable and gives the bundle identifier, while Notes.app/Other is known by its path. An empty
// path leaves the bare prefix as the key.
TEST_F(ClientIdentity, APeerIsItsBundleOrItsExecutable) {
    struct Case {
        std::string executable;
        std::string key;
    } cases[] = {
        {fRoot.path("Applications/Notes.app/Notes"), "com.example.notes"},
        {fRoot.path("Applications/Notes.app/Other"),
         "com.veltrix.vantaged.executable-" + fRoot.path("Applications/Notes.app/Other")},
        {"/usr/bin/tool", "com.veltrix.vantaged.executable-/usr/bin/tool"},
        {"", "com.veltrix.vantaged.executable-"},
    };
    for (const Case& c : cases) {
        PVIPCPeerIdentity peer;
        peer.pid = 77;
        peer.executablePath = c.executable;
        EXPECT_EQ(Name::fromPeerIdentity(peer).key(), c.key) << c.executable;
    }
}

TEST(ClientIdentityOfProcess, AnAuditTokenNamesItsProcessOnlyWhileItLives) {
    std::ifstream in("/proc/self/stat");
    std::stringstream text;
    text << in.rdbuf();
    uint64_t startTime = 0;
    ASSERT_TRUE(PVIPCParseProcStatStartTime(text.str(), startTime));
    PVAuditToken token;
    // The token carries the process id in val[5] and the 64-bit start time split over val[6] (high
    // half) and val[7] (low half). A start time of 0x100000002 would give 1 and 2.
    token.val[5] = uint32_t(getpid());
    token.val[6] = uint32_t(startTime >> 32);
    token.val[7] = uint32_t(startTime);
    const std::string self = QJCommonGetExecutablePathForPid(getpid());
    ASSERT_FALSE(self.empty());
    EXPECT_EQ(Name(token).executablePath, self);
    bool isExecutable = false;
    // The test program belongs to no bundle, so the identifier falls back to the executable path
    // and the flag says so. The bundle lookup below is empty for the same reason.
    EXPECT_EQ(QJCommonGetClientIdentifierForAuditToken(token, isExecutable), self);
    EXPECT_TRUE(isExecutable);
    EXPECT_EQ(QJCommonCopyBundleIdentifierForAuditToken(token), "");
    // Another start time: the process id names another process now.
    token.val[7] += 1;
    EXPECT_EQ(Name(token).executablePath, "");
    EXPECT_EQ(Name(token).key(), "com.veltrix.vantaged.executable-");
    EXPECT_EQ(QJCommonGetExecutablePathForPid(-1), "");
}
