/*
 * Checks the application registry against bundles written into a temporary root: lookup by
 * identifier, path and executable, refusal of reserved identifiers and of files others may write,
 * and rereading after a change. Each test installs its bundles first and then queries the
 * registry's static functions. The last test feeds randomly damaged Info.plist files and checks
 * rules that must hold for whatever is still accepted.
 */
#include "Platform/Apps/PVAppRegistry.h"
#include "Platform/Apps/Tests/PVAppTestSupport.h"
#include "Platform/Root/PVResources.h"

#include <gtest/gtest.h>

#include <random>
#include <sys/stat.h>

namespace {

class AppRegistry : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each one starts with its own root.
    pvtest::TemporaryRoot fRoot;
};

TEST_F(AppRegistry, FindsAppsAndPlugInsByIdentifierAndPath) {
    pvtest::installApp(fRoot, "Weather", "com.example.weather.watchapp",
                       {{"PVCompanionAppIdentifier", "com.example.weather"},
                        {"PVBundleDisplayName", "Weather"},
                        {PVAppRegistry::kWhenInUseUsageKey, "To show local weather"}});
    std::string ext =
        pvtest::installPlugIn(fRoot, "Weather", "WeatherExt", "com.example.weather.watchapp.ext",
                              PVAppRegistry::kWatchAppExtensionPoint);

    auto app = PVAppRegistry::applicationWithIdentifier("com.example.weather.watchapp");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->companionAppIdentifier, "com.example.weather");
    EXPECT_EQ(app->displayName, "Weather");
    EXPECT_EQ(app->executablePath, fRoot.path("Applications/Weather.app/Weather"));
    EXPECT_EQ(app->infoString(PVAppRegistry::kWhenInUseUsageKey), "To show local weather");
    EXPECT_FALSE(app->isPlugIn);

    auto plugIn = PVAppRegistry::plugInWithIdentifier("com.example.weather.watchapp.ext");
    ASSERT_TRUE(plugIn);
    EXPECT_TRUE(plugIn->isPlugIn);
    EXPECT_EQ(plugIn->containingBundleIdentifier, "com.example.weather.watchapp");
    EXPECT_EQ(plugIn->extensionPointIdentifier, PVAppRegistry::kWatchAppExtensionPoint);
    // The added slash checks that a trailing separator does not prevent a match by path.
    auto byPath = PVAppRegistry::plugInAtPath(ext + "/");
    ASSERT_TRUE(byPath);
    EXPECT_EQ(byPath->identifier, plugIn->identifier);

    // An application is not an extension and the other way round.
    EXPECT_FALSE(PVAppRegistry::plugInWithIdentifier("com.example.weather.watchapp"));
    EXPECT_FALSE(PVAppRegistry::applicationWithIdentifier("com.example.weather.watchapp.ext"));
    EXPECT_TRUE(PVAppRegistry::bundleWithIdentifier("com.example.weather.watchapp.ext"));
    EXPECT_FALSE(PVAppRegistry::bundleWithIdentifier(""));
}

TEST_F(AppRegistry, RefusesClientKeyPrefixesAndUntrustedBundles) {
    // These two bundles are installed like the others; what sets them apart is an identifier that
    // begins with a reserved client key prefix.
    pvtest::installApp(fRoot, "Evil", "com.veltrix.vantaged.bundle-/System/Library/LocationBundles/X.bundle");
    pvtest::installApp(fRoot, "Evil2", "com.veltrix.vantaged.executable-/usr/bin/thing");
    std::string loose = pvtest::installApp(fRoot, "Loose", "com.example.loose");
    // Mode 0777 lets any user write to the bundle directory; for the next bundle only the
    // Info.plist is opened up, with 0666. Either one alone must be enough for refusal.
    chmod(loose.c_str(), 0777);
    std::string looseInfo = pvtest::installApp(fRoot, "LooseInfo", "com.example.looseinfo") + "/Info.plist";
    chmod(looseInfo.c_str(), 0666);
    // The control case: it is found below, which shows that the others are missing because of
    // their own identifier or mode and not because the lookup finds nothing.
    pvtest::installApp(fRoot, "Fine", "com.example.fine");

    EXPECT_FALSE(PVAppRegistry::applicationWithIdentifier(
        "com.veltrix.vantaged.bundle-/System/Library/LocationBundles/X.bundle"));
    EXPECT_FALSE(PVAppRegistry::applicationWithIdentifier("com.veltrix.vantaged.executable-/usr/bin/thing"));
    EXPECT_FALSE(PVAppRegistry::applicationWithIdentifier("com.example.loose"));
    EXPECT_FALSE(PVAppRegistry::applicationWithIdentifier("com.example.looseinfo"));
    EXPECT_TRUE(PVAppRegistry::applicationWithIdentifier("com.example.fine"));
    // The refusal must also hold when the bundle is reached through its executable instead of its
    // identifier.
    EXPECT_FALSE(PVAppRegistry::bundleForExecutable(fRoot.path("Applications/Evil.app/Evil")));

    // The prefix counts only at the start and only with its hyphen: "com.veltrix.vantaged.bundle"
    // is accepted, and so is an identifier that has the whole prefix in its middle. The empty
    // identifier is refused.
    struct Case {
        const char* identifier;
        bool acceptable;
    } cases[] = {{"", false},
                 {"com.veltrix.vantaged.bundle-", false},
                 {"com.veltrix.vantaged.executable-x", false},
                 {"com.example.com.veltrix.vantaged.bundle-x", true},
                 {"com.veltrix.vantaged.bundle", true},
                 {"com.example.app", true}};
    for (const Case& c : cases)
        EXPECT_EQ(PVAppRegistry::isAcceptableIdentifier(c.identifier), c.acceptable) << c.identifier;
}

TEST_F(AppRegistry, ExecutableBelongsToTheBundleOfItsDirectory) {
    pvtest::installApp(fRoot, "Maps", "com.example.maps");
    auto record = PVAppRegistry::bundleForExecutable(fRoot.path("Applications/Maps.app/Maps"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->identifier, "com.example.maps");
    // Another file of the same directory, a nested file and relative paths belong to no bundle.
    EXPECT_FALSE(PVAppRegistry::bundleForExecutable(fRoot.path("Applications/Maps.app/Other")));
    EXPECT_FALSE(PVAppRegistry::bundleForExecutable(fRoot.path("Applications/Maps.app/bin/Maps")));
    EXPECT_FALSE(PVAppRegistry::bundleForExecutable("Maps.app/Maps"));
    EXPECT_FALSE(PVAppRegistry::bundleForExecutable(""));
    // Bundles outside the application folders count for their executables too.
    pvtest::installBundle(fRoot, "opt/tool",
                          {{"PVBundleIdentifier", "com.example.tool"}, {"PVBundleExecutable", "tool"}});
    auto tool = PVAppRegistry::bundleForExecutable(fRoot.path("opt/tool/tool"));
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->identifier, "com.example.tool");
}

TEST_F(AppRegistry, ShippedAppsAreListed) {
    bool any = false;
    for (const auto& app : PVAppRegistry::allApplications())
        any = any || app->path.rfind(PVResources::path("Apps"), 0) == 0;
    EXPECT_TRUE(any);
}

} // namespace

namespace {

TEST_F(AppRegistry, AChangedInfoPlistIsReadAgain) {
    pvtest::installApp(fRoot, "Maps", "com.example.maps");
    // This lookup matters beyond its own check: it makes the registry read the first Info.plist,
    // so that the lookups after the second install test a reread.
    ASSERT_TRUE(PVAppRegistry::applicationWithIdentifier("com.example.maps"));
    // Same folder, new identifier: the old identifier must disappear as well as the new one
    // appear.
    pvtest::installApp(fRoot, "Maps", "com.example.maps.renamed", {{"PVBundleDisplayName", "Maps Renamed"}});
    EXPECT_FALSE(PVAppRegistry::applicationWithIdentifier("com.example.maps"));
    auto renamed = PVAppRegistry::applicationWithIdentifier("com.example.maps.renamed");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->displayName, "Maps Renamed");
    // Made writable by others later: no longer trusted, whatever was read before.
    chmod((renamed->path + "/Info.plist").c_str(), 0666);
    // Only the mode changed, not the contents, so the permissions must count again on a later
    // lookup and not just when the file is first read.
    EXPECT_FALSE(PVAppRegistry::applicationWithIdentifier("com.example.maps.renamed"));
}

} // namespace

namespace {

// An app's Info.plist is the app's own input: random bytes never crash the registry, and whatever
// record comes out keeps the registry's rules.
TEST_F(AppRegistry, RandomInfoPlistsAreReadOrRefused) {
    // A fixed seed gives the same sequence of edits on each run, so a failing round can be
    // repeated.
    std::mt19937 random(7);
    const std::string seed = pvtest::infoPlist({{"PVBundleIdentifier", "com.example.random"},
                                                {"PVBundleExecutable", "Random"},
                                                {"PVCompanionAppIdentifier", "com.example.phone"}});
    for (int round = 0; round < 300; ++round) {
        std::string bytes = seed;
        // Makes one to six edits, the number being drawn once per round. Each round starts again
        // from the intact seed, so damage does not build up.
        for (int e = 0, edits = 1 + int(random() % 6); e < edits; ++e) {
            const size_t at = random() % bytes.size();
            // About half the edits overwrite a byte and the rest remove one, which also shifts all
            // that follows.
            if (random() % 2)
                bytes[at] = char(random());
            else
                bytes.erase(at, 1);
        }
        std::string info = fRoot.writeFile("Applications/Random.app/Info.plist", bytes);
        // The modes are set explicitly so that a refusal comes from the damaged bytes and not from
        // permissions left by the process's umask.
        chmod(info.c_str(), 0644);
        chmod(fRoot.path("Applications/Random.app").c_str(), 0755);
        // A refused Info.plist simply yields no record here, which is a valid outcome; the loop
        // checks every application that is listed, not only the damaged one.
        for (const auto& app : PVAppRegistry::allApplications()) {
            EXPECT_TRUE(PVAppRegistry::isAcceptableIdentifier(app->identifier));
            // The search starts just past the slash that follows the bundle path, so another slash
            // would mean the executable lies in a subdirectory. For "/Applications/Random.app", 24
            // characters long, it starts at 25: "Random" passes and "bin/Random" would fail.
            EXPECT_EQ(app->executablePath.find('/', app->path.size() + 1), std::string::npos);
        }
    }
}

} // namespace
