// The daemon's state files: the rule checked before one is opened, the leftovers of interrupted atomic
// writes, setting a file aside without replacing an earlier one, and the atomic writer's failure switch.
#include "Platform/Core/PVData.h"
#include "Platform/Storage/PVStateFile.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string contents(const std::string& path) {
    PVDataRef data = PVDataCreateWithContentsOfFile(path, 1 << 20);
    return data ? std::string(reinterpret_cast<const char*>(data->bytes()), data->length()) : "<none>";
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A process id that was in use a moment ago and is free now, as a crashed writer's is.
pid_t endedProcess() {
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

} // namespace

TEST(PVStateFileTest, OursIsKeptOrTightenedAnythingElseIsSetAsideWithALine) {
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    const std::string ours = root.writeFile("ours.plist", "a");
    chmod(ours.c_str(), 0600);
    EXPECT_EQ(PVCheckStateFile(ours), PVStateFileCheck::Kept);
    EXPECT_EQ(PVCheckStateFile(root.path("missing.plist")), PVStateFileCheck::Absent);

    const std::string open = root.writeFile("open.plist", "b");
    chmod(open.c_str(), 0644);
    EXPECT_EQ(PVCheckStateFile(open), PVStateFileCheck::Tightened);
    EXPECT_EQ(modeOf(open), 0600u);
    EXPECT_EQ(contents(open), "b");
    EXPECT_TRUE(log.contains("was open to others (mode 0644), now 0600"));
    // Only read by others, a lock file is untrusted all the same: any who can open it can hold it.
    const std::string lock = root.writeFile("readable.lock", "c");
    chmod(lock.c_str(), 0640);
    EXPECT_EQ(PVCheckStateFile(lock, nullptr, 077), PVStateFileCheck::SetAside);
    EXPECT_TRUE(log.contains("is open to others (owner"));

    const std::string linked = root.path("linked.plist");
    ASSERT_EQ(symlink(ours.c_str(), linked.c_str()), 0);
    const std::string hard = root.path("hard.plist");
    ASSERT_EQ(link(open.c_str(), hard.c_str()), 0);
    // Others could have written the values of this one of ours.
    const std::string writable = root.writeFile("writable.plist", "planted");
    chmod(writable.c_str(), 0666);
    for (const std::string& path : {linked, hard, writable}) {
        std::string aside;
        EXPECT_EQ(PVCheckStateFile(path, &aside), PVStateFileCheck::SetAside) << path;
        EXPECT_EQ(aside, path + ".untrusted");
        EXPECT_FALSE(exists(path)) << path;
    }
    EXPECT_TRUE(log.contains("is a symbolic link"));
    EXPECT_TRUE(log.contains("is a file with other links"));
    EXPECT_TRUE(log.contains("state file " + writable + " is writable by others (owner"));
    EXPECT_EQ(contents(writable + ".untrusted"), "planted");
    EXPECT_EQ(contents(ours), "a") << "a link's target is never touched";

    if (geteuid() == 0) {
        const std::string foreign = root.writeFile("foreign.plist", "planted");
        ASSERT_EQ(chown(foreign.c_str(), 12345, 12345), 0);
        chmod(foreign.c_str(), 0666);
        EXPECT_EQ(PVCheckStateFile(foreign), PVStateFileCheck::SetAside);
        EXPECT_EQ(contents(foreign + ".untrusted"), "planted");
        EXPECT_EQ(modeOf(foreign + ".untrusted"), 0666u) << "another user's file is left as it was";
        EXPECT_TRUE(log.contains("is owned by another user"));
    }
}

// A copy set aside is never replaced by a later one; only the newest few stay, whatever took the names.
TEST(PVStateFileTest, SettingAsideKeepsTheNewestFewCopiesAndReplacesNone) {
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    const std::string path = root.path("clients.plist");
    for (const char* text : {"first", "second", "third"}) {
        root.writeFile("clients.plist", text);
        EXPECT_FALSE(PVFileSetAside(path, ".unreadable").empty());
    }
    EXPECT_EQ(contents(path + ".unreadable"), "first");
    EXPECT_EQ(contents(path + ".unreadable.1"), "second");
    EXPECT_EQ(contents(path + ".unreadable.2"), "third");
    const std::string other = root.writeFile("clients.plist.untrusted", "another suffix's");
    root.writeFile("clients.plist", "fourth");
    EXPECT_EQ(PVFileSetAside(path, ".unreadable"), path + ".unreadable.3");
    EXPECT_FALSE(exists(path + ".unreadable")) << "the oldest goes";
    EXPECT_EQ(contents(path + ".unreadable.1"), "second");
    EXPECT_EQ(contents(path + ".unreadable.3"), "fourth");
    EXPECT_TRUE(log.contains("removed " + path + ".unreadable, the oldest of the copies kept aside"));
    EXPECT_EQ(contents(other), "another suffix's");

    // Every name taken (a careless program's files): the oldest make room, whether or not the caller
    // asks for the reason of a failure.
    root.writeFile("clients.plist.unreadable", "old");
    for (int n = 4; n < 100; ++n)
        root.writeFile("clients.plist.unreadable." + std::to_string(n), "old");
    root.writeFile("clients.plist", "latest");
    const std::string kept = PVFileSetAside(path, ".unreadable");
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(contents(kept), "latest");
    size_t left = 0;
    for (int n = 0; n < 100; ++n)
        left += exists(path + ".unreadable" + (n ? "." + std::to_string(n) : std::string()));
    EXPECT_EQ(left, kPVFileSetAsideKept);

    // Names that cannot be freed (folders): refused, the file left where it is.
    for (int n = 0; n < 100; ++n)
        unlink((path + ".unreadable" + (n ? "." + std::to_string(n) : std::string())).c_str());
    for (int n = 0; n < 100; ++n)
        root.makeDirectory("clients.plist.unreadable" + (n ? "." + std::to_string(n) : std::string()) + "/x");
    PVError error;
    EXPECT_TRUE(PVFileSetAside(path, ".unreadable", &error).empty());
    EXPECT_EQ(error.code, ENOENT);
    root.writeFile("clients.plist", "stays");
    EXPECT_TRUE(PVFileSetAside(path, ".unreadable", &error).empty());
    EXPECT_EQ(error.code, EEXIST);
    EXPECT_EQ(contents(path), "stays");
}

TEST(PVStateFileTest, OnlyTheWritersLeftoversOfThatFileAreRemoved) {
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    const std::string pid = std::to_string(endedProcess());
    const std::string path = root.writeFile("store/clients.plist", "kept");
    const std::string removed[] = {root.writeFile("store/clients.plist.tmp." + pid + ".0", "x"),
                                   root.writeFile("store/clients.plist.tmp." + pid + ".12", "x")};
    const std::string kept[] = {
        root.writeFile("store/clients.plist.tmp." + std::to_string(getpid()) + ".0.bak", "x"),
        root.writeFile("store/clients.plist.tmp." + pid, "x"),
        root.writeFile("store/other.plist.tmp." + pid + ".0", "x"),
        // A live writer's (this test's parent is alive).
        root.writeFile("store/clients.plist.tmp." + std::to_string(getppid()) + ".0", "x"),
    };
    const std::string linkName = root.path("store/clients.plist.tmp." + pid + ".5");
    ASSERT_EQ(symlink(path.c_str(), linkName.c_str()), 0);
    EXPECT_EQ(PVDataRemoveAtomicWriteLeftovers(path), 2u);
    for (const std::string& p : removed)
        EXPECT_FALSE(exists(p)) << p;
    for (const std::string& p : kept)
        EXPECT_TRUE(exists(p)) << p;
    EXPECT_TRUE(exists(linkName));
    EXPECT_EQ(contents(path), "kept");
    EXPECT_EQ(log.count("left by an interrupted write"), 2u);
}

TEST(PVStateFileTest, TheFailureSwitchFailsAWriteAndLeavesTheFileAsItWas) {
    pvtest::TemporaryRoot root;
    const std::string path = root.writeFile("cache.plist", "old");
    std::string asked;
    pvsim::AtomicWrites::setFailureCheck([&](const std::string& target) {
        asked = target;
        return ENOSPC;
    });
    PVError error;
    EXPECT_FALSE(PVDataWriteToFileAtomically(path, "new", 3, 0600, &error));
    pvsim::AtomicWrites::setFailureCheck(nullptr);
    EXPECT_EQ(error.code, ENOSPC);
    EXPECT_EQ(asked, path);
    EXPECT_EQ(contents(path), "old");
    EXPECT_EQ(PVDataRemoveAtomicWriteLeftovers(path), 0u) << "a failed write leaves no temporary file";
    EXPECT_TRUE(PVDataWriteToFileAtomically(path, "new", 3));
    EXPECT_EQ(contents(path), "new");
}

// A write that fails at its last step, the folder's sync, already stood under the file's name: the old
// file is put back (or the new one removed when there was none), so the folder holds what the caller is
// told, and neither the copy of the old file nor another name of either is left behind.
TEST(PVStateFileTest, AWriteWhoseFolderSyncFailsLeavesTheOldFileUnderItsName) {
    pvtest::TemporaryRoot root;
    const std::string path = root.writeFile("store/clients.plist", "old");
    const std::string fresh = root.path("store/cache.plist");
    std::string asked;
    pvsim::AtomicWrites::setFolderSyncFailureCheck([&](const std::string& target) {
        asked = target;
        return EIO;
    });
    PVError error;
    EXPECT_FALSE(PVDataWriteToFileAtomically(path, "new", 3, 0600, &error));
    EXPECT_FALSE(PVDataWriteToFileAtomically(fresh, "new", 3, 0600));
    pvsim::AtomicWrites::setFolderSyncFailureCheck(nullptr);
    EXPECT_EQ(error.code, EIO);
    EXPECT_EQ(asked, fresh);
    EXPECT_EQ(contents(path), "old");
    EXPECT_FALSE(exists(fresh)) << "there was none before";
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(PVDataRemoveAtomicWriteLeftovers(path), 0u) << "no temporary file nor copy is left";
    EXPECT_TRUE(PVDataWriteToFileAtomically(path, "new", 3));
    EXPECT_EQ(contents(path), "new");
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << "the file never has a second name";
}
