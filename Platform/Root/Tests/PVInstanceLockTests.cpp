#include "Platform/Root/PVInstanceLock.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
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

// A link in the file's place is never followed: nothing is made where it points.
TEST(PVInstanceLockTests, ALinkInTheFilesPlaceIsRefused) {
    pvtest::TemporaryRoot root;
    ASSERT_TRUE(PVRoot::makeDirectories(PVRoot::path("/run"), 0755));
    const std::string target = PVRoot::path("/elsewhere");
    ASSERT_EQ(symlink(target.c_str(), PVInstanceLock::path().c_str()), 0);
    PVInstanceLock lock;
    std::string error;
    EXPECT_FALSE(lock.acquire(error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
    EXPECT_NE(access(target.c_str(), F_OK), 0);
}

} // namespace
