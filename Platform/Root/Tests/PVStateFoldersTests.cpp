// The folders that hold state files: a link or another user's folder refuses the state below it, and a
// folder of ours open to others is closed and its file kept aside, since anyone could have put it there.
#include "Platform/Root/PVStateFolders.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace

TEST(PVStateFoldersTest, AFolderOpenToOthersIsClosedAndItsFileKeptAside) {
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    const std::string file = root.writeFile("var/root/Library/clients.plist", "an old decision");
    chmod(file.c_str(), 0600);
    const std::string folder = root.path("var/root");
    chmod(folder.c_str(), 0777);
    std::string aside;
    EXPECT_EQ(PVCheckStateFileAndFolders(file, &aside), PVStateFileCheck::SetAside);
    EXPECT_EQ(modeOf(folder), 0755u);
    EXPECT_EQ(aside, file + ".untrusted");
    EXPECT_EQ(pvtest::readFile(aside), "an old decision");
    EXPECT_TRUE(log.contains("state folder " + folder + " was writable by others (mode 0777), now 0755"));
    // Closed now: the next look finds nothing to doubt.
    root.writeFile("var/root/Library/clients.plist", "a new decision");
    chmod(file.c_str(), 0600);
    EXPECT_EQ(PVCheckStateFileAndFolders(file), PVStateFileCheck::Kept);
    EXPECT_EQ(PVCheckStateFolders(file), PVStateFolders::Trusted);
    EXPECT_EQ(PVCheckStateFileAndFolders(root.path("var/root/Library/missing.plist")),
              PVStateFileCheck::Absent);
}

TEST(PVStateFoldersTest, ALinkOrAnotherUsersFolderRefusesTheStateBelowIt) {
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    // var/ is real, var/root leads into another root's state.
    const std::string other = root.writeFile("other-root/var/root/Library/clients.plist", "theirs");
    chmod(other.c_str(), 0600);
    root.makeDirectory("var");
    ASSERT_EQ(symlink(root.path("other-root/var/root").c_str(), root.path("var/root").c_str()), 0);
    const std::string file = root.path("var/root/Library/clients.plist");
    EXPECT_EQ(PVCheckStateFileAndFolders(file), PVStateFileCheck::Refused);
    EXPECT_EQ(pvtest::readFile(other), "theirs");
    EXPECT_TRUE(
        log.contains("refusing the state below " + root.path("var/root") + ": it is a symbolic link"));
    // Outside the root the folders are the operator's choice.
    EXPECT_EQ(PVCheckStateFolders("/nowhere-below-the-root/clients.plist"), PVStateFolders::Trusted);

    if (geteuid() == 0) {
        const std::string foreign = root.writeFile("var/mobile/Library/cache.plist", "planted");
        ASSERT_EQ(chown(root.path("var/mobile").c_str(), 12345, 12345), 0);
        EXPECT_EQ(PVCheckStateFileAndFolders(foreign), PVStateFileCheck::Refused);
        EXPECT_EQ(pvtest::readFile(foreign), "planted") << "another user's folder is left as it was";
        EXPECT_TRUE(log.contains("refusing the state below " + root.path("var/mobile") +
                                 ": it is owned by another user (owner 12345)"));
    }
}
