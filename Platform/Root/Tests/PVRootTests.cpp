/*
 * Checks PVRoot, PVAccounts and PVResources against the real process environment and file system.
 * A test either sets variables through ScopedEnvironment or builds a tree with
 * pvtest::TemporaryRoot, then calls the static functions and compares the paths they return.
 * Several tests change a variable or a folder halfway and expect the next call to notice, so an
 * answer kept from an earlier call would fail them. The environment belongs to the whole process,
 * so these tests must not run side by side on several threads.
 */
#include "Platform/Root/PVResources.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sets (or unsets) one environment variable for the scope of a test.
class ScopedEnvironment {
public:
    // The name is kept as a bare pointer and used again in the destructor, so it has to outlive
    // the object; the tests pass string literals.
    ScopedEnvironment(const char* name, const char* value) : fName(name) {
        // The old value is copied before setenv runs, because the pointer from getenv may no
        // longer hold it afterwards.
        if (const char* previous = getenv(name))
            fPrevious = previous;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Scopes on the same variable unwind in reverse order, each putting back what it found. An
    // empty optional means the variable was unset, which is restored as unset and not as an empty
    // value.
    ~ScopedEnvironment() {
        if (fPrevious)
            setenv(fName, fPrevious->c_str(), 1);
        else
            unsetenv(fName);
    }

private:
    const char* fName;
    std::optional<std::string> fPrevious;
};

TEST(PVRootTests, TheEnvironmentNamesTheRoot) {
    ScopedEnvironment root("VANTAGED_ROOT", "/srv/vantaged//");
    EXPECT_EQ(PVRoot::directory(), "/srv/vantaged");
    EXPECT_EQ(PVRoot::path("/etc/vantaged/device.plist"), "/srv/vantaged/etc/vantaged/device.plist");
    EXPECT_EQ(PVRoot::path("var/mobile"), "/srv/vantaged/var/mobile");
    EXPECT_EQ(PVRoot::path(""), "/srv/vantaged");
}

TEST(PVRootTests, ARelativeRootIsTakenFromTheWorkingDirectory) {
    ScopedEnvironment root("VANTAGED_ROOT", "state/");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(PVRoot::directory(), std::string(cwd) + "/state");
}

TEST(PVRootTests, TheSystemRootKeepsPlatformPathsAsTheyAre) {
    ScopedEnvironment root("VANTAGED_ROOT", "/");
    EXPECT_EQ(PVRoot::directory(), "");
    EXPECT_EQ(PVRoot::path("/etc/vantaged"), "/etc/vantaged");
    EXPECT_EQ(PVRoot::path(""), "/");
}

TEST(PVRootTests, WithoutTheEnvironmentTheUsersStateDirectoryIsUsed) {
    ScopedEnvironment root("VANTAGED_ROOT", nullptr);
    ScopedEnvironment state("XDG_STATE_HOME", "/home/someone/.state");
    ScopedEnvironment home("HOME", "/home/someone");
    // The effective user decides the default: root gets the system folder whatever XDG_STATE_HOME
    // and HOME say, so the remaining expectations hold for other users only.
    if (geteuid() == 0) {
        EXPECT_EQ(PVRoot::directory(), "/var/lib/vantaged");
        return;
    }
    EXPECT_EQ(PVRoot::directory(), "/home/someone/.state/vantaged");
    ScopedEnvironment relative("XDG_STATE_HOME", "relative/state"); // not absolute: ignored
    EXPECT_EQ(PVRoot::directory(), "/home/someone/.local/state/vantaged");
}

TEST(PVRootTests, ATemporaryRootIsSeenAtOnce) {
    pvtest::TemporaryRoot temporary;
    EXPECT_EQ(PVRoot::directory(), temporary.path());
}

TEST(PVRootTests, ThePlatformKnowsMobileAndRoot) {
    pvtest::TemporaryRoot temporary;
    PVAccount account;
    ASSERT_TRUE(PVAccounts::lookup("mobile", account));
    EXPECT_EQ(account.uid, geteuid());
    EXPECT_EQ(account.gid, getegid());
    EXPECT_EQ(account.homeDirectory, temporary.path() + "/var/mobile");
    ASSERT_TRUE(PVAccounts::lookup("root", account));
    EXPECT_EQ(account.homeDirectory, temporary.path() + "/var/root");

    PVAccount untouched;
    EXPECT_FALSE(PVAccounts::lookup("nobody-here", untouched));
    // A failed lookup must leave the caller's account at its defaults, where the uid is -1 and not
    // 0, which would be root.
    EXPECT_EQ(untouched.uid, uid_t(-1));
    EXPECT_TRUE(untouched.homeDirectory.empty());
    EXPECT_EQ(PVAccounts::currentName(), geteuid() == 0 ? "root" : "mobile");
}

} // namespace

namespace {

TEST(PVRootTests, ContainsComparesNormalizedPaths) {
    ScopedEnvironment root("VANTAGED_ROOT", "/srv/vantaged");
    EXPECT_TRUE(PVRoot::contains("/srv/vantaged"));
    EXPECT_TRUE(PVRoot::contains("/srv/vantaged/var/./mobile/"));
    // The ".." is resolved before comparing: this becomes /srv/etc/passwd, which is outside
    // although the raw text starts with the root.
    EXPECT_FALSE(PVRoot::contains("/srv/vantaged/../etc/passwd"));
    // A plain prefix match would accept this one; the root has to end at a path separator.
    EXPECT_FALSE(PVRoot::contains("/srv/vantaged-other/x"));
    EXPECT_FALSE(PVRoot::contains("relative/path"));
}

TEST(PVRootTests, MakeDirectoriesCreatesBelowTheRootOnly) {
    pvtest::TemporaryRoot temporary;
    std::string error;
    const std::string deep = PVRoot::path("/var/mobile/Library/Preferences");
    ASSERT_TRUE(PVRoot::makeDirectories(deep, 0700, &error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mode 0700 has no group or other bits, so a usual umask takes nothing away and the exact
    // comparison holds.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(PVRoot::makeDirectories(deep, 0700)); // already there

    EXPECT_FALSE(PVRoot::makeDirectories("/tmp/elsewhere-entirely", 0700, &error));
    EXPECT_NE(error.find("not below the root"), std::string::npos);
}

TEST(PVRootTests, MakeDirectoriesRefusesALinkBelowTheRoot) {
    pvtest::TemporaryRoot temporary;
    const std::string outside = temporary.makeDirectory("outside");
    // The link's target lies inside the temporary root as well, so it is the link itself that must
    // be refused, not where it leads.
    ASSERT_EQ(symlink(outside.c_str(), PVRoot::path("/var").c_str()), 0);
    std::string error;
    EXPECT_FALSE(PVRoot::makeDirectories(PVRoot::path("/var/mobile"), 0700, &error));
    EXPECT_NE(error.find("symbolic link"), std::string::npos);
    struct stat st {};
    EXPECT_NE(stat((outside + "/mobile").c_str(), &st), 0); // nothing made through the link

    temporary.writeFile("etc", "a file");
    EXPECT_FALSE(PVRoot::makeDirectories(PVRoot::path("/etc/vantaged"), 0700, &error));
    EXPECT_NE(error.find("not a directory"), std::string::npos);
}

TEST(PVRootTests, ResourcesLieOnlyInTheirFolder) {
    ScopedEnvironment resources("VANTAGED_RESOURCES", "/opt/vd/res/");
    EXPECT_EQ(PVResources::directory(), "/opt/vd/res");
    EXPECT_EQ(PVResources::path("ClientManagement/Retired.plist"), "/opt/vd/res/ClientManagement/Retired.plist");
    // An empty name, an absolute path, a step upwards, a doubled slash, a "." component and a
    // trailing slash are each answered with an empty string.
    for (const char* refused : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "./a", "a/"})
        EXPECT_EQ(PVResources::path(refused), "") << refused;
}

TEST(PVRootTests, ResourcesDefaultToTheSourceTreeFolder) {
    ScopedEnvironment resources("VANTAGED_RESOURCES", nullptr);
    std::string dir = PVResources::directory();
    // "/Resources" has 10 characters; without this check a shorter result would make the
    // subtraction below wrap around.
    ASSERT_GE(dir.size(), 10u);
    EXPECT_EQ(dir.substr(dir.size() - 10), "/Resources");
}

// An installed program (cmake --install, into a DESTDIR or anywhere) reads the installed copy beside its
// own folder; a program of the build tree, which has none, the source tree's.
TEST(PVRootTests, AnInstalledProgramFindsTheInstalledResourcesFromItsOwnFolder) {
    pvtest::TemporaryRoot temporary;
    const std::string program = temporary.path("usr/sbin/vantaged");
    const std::string installed = PVResources::installedDirectory(program);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // path begins with the temporary root.
    ASSERT_EQ(installed.rfind(temporary.path() + "/", 0), 0u) << installed;
    EXPECT_EQ(installed.find(".."), std::string::npos) << installed;
    const std::string sourceTree = PVResources::defaultDirectory("");
    EXPECT_EQ(PVResources::defaultDirectory(program), sourceTree);
    // Making the folder is what switches the answer from the source tree to the installed copy.
    // The program file is never created, and only its folder counts: another name in usr/sbin
    // finds the same copy, while one folder deeper does not.
    temporary.makeDirectory(installed.substr(temporary.path().size() + 1));
    EXPECT_EQ(PVResources::defaultDirectory(program), installed);
    EXPECT_EQ(PVResources::defaultDirectory(program + "-elsewhere"), installed);
    EXPECT_EQ(PVResources::defaultDirectory(temporary.path("usr/sbin/deeper/vantaged")), sourceTree);
}

} // namespace
