#include "Platform/Root/PVInstanceLock.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <sys/file.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// Other locks of this process taken all together and dropped all together, again and again, as a busy
// machine's are: the kernel hands its list of locks out a page at a time, and the list shifts between
// pages, so a single reading can miss a holder.
class LocksComingAndGoing {
public:
    LocksComingAndGoing() {
        for (int i = 0; i < 400; ++i)
            fFiles.push_back(open(PVRoot::path("/other-" + std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        fChurn = std::thread([this] {
            while (!fDone.load()) {
                for (int fd : fFiles)
                    (void)flock(fd, LOCK_EX);
                for (int fd : fFiles)
                    (void)flock(fd, LOCK_UN);
            }
        });
    }
    ~LocksComingAndGoing() {
        fDone.store(true);
        fChurn.join();
        for (int fd : fFiles)
            close(fd);
    }

private:
    std::vector<int> fFiles;
    std::atomic<bool> fDone{false};
    std::thread fChurn;
};

// The daemon holding the root is still named while hundreds of other locks come and go.
TEST(PVInstanceLockTests, TheHolderIsNamedWhileOtherLocksComeAndGo) {
    pvtest::TemporaryRoot root;
    std::string error;
    PVInstanceLock first;
    ASSERT_TRUE(first.acquire(error)) << error;
    int unnamed = 0;
    {
        LocksComingAndGoing others;
        for (int round = 0; round < 300; ++round) {
            PVInstanceLock second;
            pid_t holder = 0;
            EXPECT_FALSE(second.acquire(error, &holder));
            unnamed += holder != getpid();
        }
    }
    EXPECT_EQ(unnamed, 0) << error;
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

// A holder is named only as the kernel's list of locks proves it: a program of this user that is no
// vantaged, with a process id of its choosing in the file, is refused under its own id and never taken
// for a daemon; a holder of another user (who opened the file while it was open to others) keeps no
// daemon down: the file is kept aside and a fresh one locked.
TEST(PVInstanceLockTests, OnlyAProvenHolderKeepsTheDaemonDown) {
    pvtest::TemporaryRoot root;
    ASSERT_TRUE(PVRoot::makeDirectories(PVRoot::path("/run"), 0755));
    const std::string file = PVInstanceLock::path();
    {
        const int fd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "1\n", 2), 2);
        close(fd);
    }
    // Another program of ours holds it (flock(1) runs sleep while it holds the lock).
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t other = fork();
    if (other == 0) {
        setpgid(0, 0);
        dup2(ready[1], 1);
        execl("/usr/bin/flock", "flock", "-n", file.c_str(), "sh", "-c", "echo held; exec sleep 30", nullptr);
        _exit(127);
    }
    close(ready[1]);
    char word[8] = {};
    ASSERT_GT(read(ready[0], word, sizeof word), 0) << "flock(1) did not take the lock";
    close(ready[0]);
    {
        // Named under its own id, also while other locks come and go (the file's id is no lead here).
        LocksComingAndGoing others;
        for (int round = 0; round < 40; ++round) {
            PVInstanceLock lock;
            std::string error;
            pid_t holder = 0;
            EXPECT_FALSE(lock.acquire(error, &holder));
            EXPECT_EQ(holder, 0) << "not a daemon, whatever the file says";
            EXPECT_EQ(error.find("(pid 1)"), std::string::npos) << error;
            EXPECT_NE(error.find(" is held by another process (pid "), std::string::npos) << error;
        }
    }
    kill(-other, SIGKILL); // flock(1) and the sleep that holds its descriptor
    waitpid(other, nullptr, 0);

    if (geteuid() != 0)
        GTEST_SKIP() << "another user's holder needs root to make";
    chmod(root.path().c_str(), 0755); // the other user reaches the file
    chmod(file.c_str(), 0644);
    ASSERT_EQ(pipe(ready), 0);
    const pid_t foreign = fork();
    if (foreign == 0) {
        // Opened while it was open to others, then held after it was made 0600 again.
        if (setgid(12345) != 0 || setuid(12345) != 0)
            _exit(126);
        const int fd = open(file.c_str(), O_RDONLY);
        if (fd < 0 || flock(fd, LOCK_SH) != 0)
            _exit(125);
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    ASSERT_EQ(read(ready[0], word, 1), 1) << "the other user's holder did not start";
    close(ready[0]);
    chmod(file.c_str(), 0600);
    PVInstanceLock lock;
    std::string error;
    pid_t holder = 0;
    EXPECT_TRUE(lock.acquire(error, &holder)) << error;
    EXPECT_EQ(holder, 0);
    EXPECT_NE(lock.notice().find(file + " was held by another user's process (pid " + std::to_string(foreign) +
                                 ", user 12345), not a vantaged of this root: kept aside as " + file +
                                 ".untrusted"),
              std::string::npos)
        << lock.notice();
    EXPECT_TRUE(lock.stillHeld());
    kill(foreign, SIGKILL);
    waitpid(foreign, nullptr, 0);
}

// The name is watched: once it is removed or replaced, the lock no longer guards the root.
TEST(PVInstanceLockTests, ARemovedOrReplacedFileIsNoLongerHeld) {
    for (const bool replace : {false, true}) {
        pvtest::TemporaryRoot root;
        PVInstanceLock lock;
        std::string error;
        ASSERT_TRUE(lock.acquire(error)) << error;
        EXPECT_TRUE(lock.stillHeld());
        ASSERT_EQ(unlink(PVInstanceLock::path().c_str()), 0);
        if (replace) {
            PVInstanceLock second;
            EXPECT_TRUE(second.acquire(error)) << error;
        }
        EXPECT_FALSE(lock.stillHeld());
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

// Losing the root waits for a write of state in progress, so the daemon's line that it lost the root
// comes after every write that found it held, and no write is allowed after it. Run in a child: the
// mark is for the whole process.
TEST(PVInstanceLockTests, LosingTheRootWaitsForTheWriteInProgress) {
    auto scenario = [] {
        auto write = std::make_unique<PVInstanceLock::StateWrite>();
        if (!write->allowed())
            _exit(1);
        std::atomic<bool> started{false}, marked{false};
        std::thread loser([&] {
            started = true;
            PVInstanceLock::markLost();
            marked = true;
        });
        while (!started)
            std::this_thread::yield();
        // Time for the mark to overtake the write, were it able to.
        for (int i = 0; i < 200 && !marked; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const bool overtaken = marked || PVInstanceLock::lost();
        write.reset();
        loser.join();
        if (overtaken)
            _exit(2);
        if (!PVInstanceLock::lost() || PVInstanceLock::StateWrite().allowed())
            _exit(3);
        _exit(0);
    };
    EXPECT_EXIT(scenario(), testing::ExitedWithCode(0), "");
}

} // namespace
