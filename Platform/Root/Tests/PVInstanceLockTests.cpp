#include "Platform/Root/PVInstanceLock.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A second holder (its own open file, as a second process has) is refused and told who holds the
// lock, until the first lets go.
TEST(PVInstanceLockTests, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
    pvtest::TemporaryRoot root;
    std::string error;
    auto first = std::make_unique<PVInstanceLock>();
    ASSERT_TRUE(first->acquire(error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(PVInstanceLock::path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(PVInstanceLock::path(), PVRoot::path("/run/vantaged.lock"));

    PVInstanceLock second;
    pid_t holder = 0;
    EXPECT_FALSE(second.acquire(error, &holder));
    EXPECT_FALSE(second.held());
    EXPECT_EQ(holder, getpid());
    EXPECT_EQ(error,
              PVInstanceLock::path() + " is held by another process (pid " + std::to_string(getpid()) + ")");
    first.reset();
    EXPECT_TRUE(second.acquire(error)) << error;
}

// The file is checked as the state files are, and more strictly: one anyone else could open (and so
// hold a lock on) is kept aside, as is a link (never followed: nothing is made where it points), and the
// lock taken on a fresh file of ours alone.
TEST(PVInstanceLockTests, AFileOthersCouldOpenOrALinkIsKeptAsideAndAFreshOneLocked) {
    for (const char* kind : {"readable", "link"}) {
        SCOPED_TRACE(kind);
        pvtest::TemporaryRoot root;
        ASSERT_TRUE(PVRoot::makeDirectories(PVRoot::path("/run"), 0755));
        const std::string file = PVInstanceLock::path();
        const std::string target = PVRoot::path("/elsewhere");
        int planted = -1;
        if (std::string(kind) == "link") {
            ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
        } else {
            // Another program's shared lock on a file it could open, with the process id it wrote.
            planted = open(file.c_str(), O_RDWR | O_CREAT, 0644);
            ASSERT_GE(planted, 0);
            ASSERT_EQ(fchmod(planted, 0644), 0);
            ASSERT_EQ(write(planted, "4242\n", 5), 5);
            ASSERT_EQ(flock(planted, LOCK_SH), 0);
        }
        PVInstanceLock lock;
        std::string error;
        EXPECT_TRUE(lock.acquire(error)) << error;
        struct stat st {};
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(lstat((file + ".untrusted").c_str(), &st), 0) << "kept aside";
        EXPECT_NE(access(target.c_str(), F_OK), 0);
        if (planted >= 0)
            close(planted);
    }
}

// The lock covers the state below its root only: a var/ that leads elsewhere (another root's, which
// that root's lock covers) is refused before anything is made.
TEST(PVInstanceLockTests, ALinkedVarIsRefused) {
    pvtest::TemporaryRoot root;
    const std::string elsewhere = root.makeDirectory("live/var");
    ASSERT_EQ(symlink(elsewhere.c_str(), PVRoot::path("/var").c_str()), 0);
    PVInstanceLock lock;
    std::string error;
    EXPECT_FALSE(lock.acquire(error));
    EXPECT_EQ(error,
              PVRoot::path("/var") + " is a symbolic link: the state it leads to is not this root's to lock");
    EXPECT_NE(access(PVInstanceLock::path().c_str(), F_OK), 0);
}

} // namespace
