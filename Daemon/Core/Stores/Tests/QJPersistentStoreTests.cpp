/*
 * Exercises the persistent store and the daemon cache against real files below a temporary root,
 * with a virtual clock and a simulated key bag. A typical case makes a store, changes a value,
 * causes a write by request, by timer or by destruction, and reads the file back through Python as
 * a second opinion. Captured log lines are checked as well, since a warning is often the visible
 * sign of a refusal. The settings, the platform caches, the key bag and the leap-second count
 * belong to the process, so the fixture and the cases reset such state around their steps.
 */
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

bool exists(const std::string& path) {
    // lstat looks at the name itself, so a dangling link counts as existing, while a missing
    // parent directory counts as absent.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// What Python's plistlib makes of a file: the repr of the loaded value, or "" when it fails.
std::string readWithPlistlib(const std::string& path) {
    // Sorting the items makes the text independent of the order in the file, so a case can search
    // for a pair such as "('count', 3)". An empty dictionary prints "[]" and a line end, which
    // tells it apart from a failed load.
    std::string command = "python3 -c 'import plistlib,sys; d=plistlib.load(open(sys.argv[1],\"rb\")); "
                          "print(sorted(d.items()))' '" +
                          path + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return "";
    std::string out;
    char buffer[256];
    // A line longer than the buffer arrives in pieces of up to 255 characters, which are joined
    // again here.
    while (fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    // The exit status is not needed: the script prints only after the load has succeeded, so a
    // failure leaves the text empty.
    pclose(pipe);
    return out;
}

// The context must point to a std::atomic<int>; the cast cannot check it.
void countingCallback(void* context) {
    ++*static_cast<std::atomic<int>*>(context);
}

// A daemon cache of its own for a test (the shared one lives for the whole process).
class TestCache : public QJDaemonCache {
public:
    // Every instance gets an isolated universe on the main silo and ends with its scope, so a case
    // can look at the file after the destructor has run.
    TestCache() : QJDaemonCache(QJIntersiloUniverse::newIsolatedUniverse(QJSilo::main())) {}
};

// gtest makes a new fixture for each case, and its members are constructed before SetUp runs. The
// temporary root is therefore in place when the device, the platform caches and the settings are
// read again.
class QJPersistentStoreTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        PVLogSetShowPrivate(true);
        pvsim::KeyBag::reset();
        PVDevice::reload();
        QJPlatformInfo::resetCachesForTesting();
        QJDaemonSettings::instance()->synchronize();
    }
    void TearDown() override {
        PVLogSetShowPrivate(false);
        // Work still queued by the case runs here, while the root and the log capture exist; both
        // are destroyed only after TearDown.
        pvtest::drain();
        pvsim::KeyBag::reset();
        QJPlatformInfo::resetCachesForTesting();
    }
    // Each call makes another universe, so two stores made in one case have nothing but their file
    // in common.
    std::shared_ptr<QJIntersiloUniverse> mainUniverse() {
        return QJIntersiloUniverse::newIsolatedUniverse(QJSilo::main());
    }
    // The defaults give an unprotected "clients.plist" in the mutable directory, so the lock state
    // matters only to cases that ask for a protection.
    std::unique_ptr<QJPersistentStore>
    makeStore(const char* name = "clients",
              QJPersistentStore::Domain domain = QJPersistentStore::kDomainMutable,
              QJPersistentStoreDataProtection protection = kQJPersistentStoreDataProtectionNone) {
        return std::make_unique<QJPersistentStore>(mainUniverse(), name, domain,
                                                   kQJPersistentStoreTypeDefault, protection);
    }

    pvtest::TemporaryRoot root;
    // The capture is limited to one log subsystem but goes down to debug level, so an empty list
    // means that not even a debug line was written there.
    pvtest::LogCapture log{pvtest::LogFilter{"com.veltrix.vantaged.Legacy"}, kPVLogTypeDebug};
};

TEST_F(QJPersistentStoreTests, ShutdownBeforeTheCacheWasEverUsedDoesNothing) {
    // Drops what SetUp may have logged, so that the check below sees the shutdown alone.
    log.clear();
    QJDaemonCache::shutdownInstance();
    EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
}

TEST_F(QJPersistentStoreTests, TheCacheKeepsTheGpsUtcLeapSeconds) {
    QJCommonResetGpsUtcLeapSecondsForTesting();
    // The value is put into the cache before the count is tied to it: 19 must travel from the
    // cache to the count, and the 20 set afterwards must travel back from the count to the cache.
    QJDaemonCache::instance()->set("gpsUtcLeapSeconds", int32_t(19));
    QJDaemonCache::keepGpsUtcLeapSeconds();
    EXPECT_EQ(QJCommonGetGpsUtcLeapSeconds(), 19);
    QJCommonSetGpsUtcLeapSeconds(20);
    int32_t stored = 0;
    EXPECT_TRUE(QJDaemonCache::instance()->get("gpsUtcLeapSeconds", stored));
    EXPECT_EQ(stored, 20);
    QJCommonResetGpsUtcLeapSecondsForTesting();
}

// The leap-second count is the GNSS side's; the workout predictor, the motion sync store and the
// emergency statistics read the cache afresh from their own silos. Such a read must not take back what
// another component set since the last write: that value would be gone for good, at shutdown too.
TEST_F(QJPersistentStoreTests, ARefreshOfTheCacheKeepsWhatAnotherComponentSetSinceTheLastWrite) {
    QJCommonResetGpsUtcLeapSecondsForTesting();
    QJDaemonCache* cache = QJDaemonCache::instance();
    QJDaemonCache::keepGpsUtcLeapSeconds();
    // With nothing stored under this root the count reads 18, so the 19 set next is a real, still
    // unwritten change.
    EXPECT_EQ(QJCommonGetGpsUtcLeapSeconds(), 18);
    QJCommonSetGpsUtcLeapSeconds(19);
    auto silo = QJDispatchSilo::create("QJCacheReaderSilo");
    bool refreshed = false;
    // The refresh runs on a silo other than the cache's own. sync returns only when the block is
    // done, so the flag can be read right after it.
    silo->sync([&] { refreshed = cache->refresh(); });
    EXPECT_TRUE(refreshed);
    // A plain store would warn here and drop the 19. The cache has to keep the pending change
    // through its refresh, so there is nothing to warn about.
    EXPECT_FALSE(log.contains("refreshing will lose changes"));
    int32_t stored = 0;
    EXPECT_TRUE(cache->get("gpsUtcLeapSeconds", stored));
    EXPECT_EQ(stored, 19);
    QJDaemonCache::shutdownInstance();
    // The cache pointer is used after the shutdown, so shutdownInstance must leave the object
    // alive.
    EXPECT_NE(readWithPlistlib(cache->getFilePath()).find("('gpsUtcLeapSeconds', 19)"), std::string::npos);
    QJCommonResetGpsUtcLeapSecondsForTesting();
}

TEST_F(QJPersistentStoreTests, DirectoriesOfTheDomains) {
    EXPECT_EQ(QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault),
              root.path("var/root/Library/Caches/vantaged/"));
    EXPECT_EQ(QJPersistentStore::getUserLibraryDirectory(), root.path("var/mobile/Library/vantaged/"));
    EXPECT_EQ(QJPersistentStore::getSupportDirectory(),
              root.path("System/Library/Frameworks/Ubiqor.framework/Support/"));
    // Unlike the store directories above, this one is answered without a trailing slash.
    EXPECT_EQ(QJPersistentStore::getManagedPreferencesDirectory("mobile"),
              root.path("private/var/Managed Preferences/mobile"));
    // An unknown account gives an empty string, not a path made up from the name.
    EXPECT_EQ(QJPersistentStore::getHomeDirectory("nobody-here"), "");
    QJDaemonSettings::instance()->set("ForceMultiUser", true);
    // The platform information remembers its answers, so the new setting shows only after this
    // reset. The default directory then moves from var/root to var/mobile.
    QJPlatformInfo::resetCachesForTesting();
    EXPECT_EQ(QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault),
              root.path("var/mobile/Library/Caches/vantaged/"));
    // A store settles its directory when it is made, so this one has to be made after the switch.
    auto store = makeStore();
    EXPECT_EQ(store->getPath(), root.path("var/mobile/Library/Caches/vantaged/"));
    EXPECT_EQ(store->getFilePath(), store->getPath() + "clients.plist");
    EXPECT_EQ(store->getDomainName(), store->getPath());
}

TEST_F(QJPersistentStoreTests, WithoutAnIntervalNothingIsWrittenUntilAskedOrDestroyed) {
    auto store = makeStore();
    const std::string file = store->getFilePath();
    store->set("count", 3);
    EXPECT_TRUE(store->isDirty());
    EXPECT_FALSE(exists(file));
    EXPECT_TRUE(store->store());
    EXPECT_FALSE(store->isDirty());
    EXPECT_NE(readWithPlistlib(file).find("('count', 3)"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask 07777 keeps the set-id and sticky bits too, so the mode must be exactly read and
    // write for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Removing the file makes a write visible: if store() wrote although nothing had changed, the
    // file would be back.
    ASSERT_EQ(unlink(file.c_str()), 0);
    EXPECT_TRUE(store->store()); // clean: nothing is written
    EXPECT_FALSE(exists(file));

    store->set("count", 4);
    // Destroying the store is the only thing that can write the 4, as no interval is set and
    // store() is not called.
    store.reset();
    EXPECT_NE(readWithPlistlib(file).find("('count', 4)"), std::string::npos);
    auto again = makeStore();
    int count = 0;
    EXPECT_TRUE(again->get("count", count));
    EXPECT_EQ(count, 4);
    // Loading fills in values through the same object, yet must not mark it as changed; otherwise
    // every store would rewrite its file when destroyed.
    EXPECT_FALSE(again->isDirty());
}

TEST_F(QJPersistentStoreTests, AZeroIntervalWritesOnEveryChange) {
    auto store = makeStore();
    store->setStoreInterval(0, nullptr, nullptr); // no timer: nothing else happens
    store->set("a", true);
    // The write happens inside set(), so the store is already unchanged again when set() returns.
    EXPECT_FALSE(store->isDirty());
    EXPECT_NE(readWithPlistlib(store->getFilePath()).find("('a', True)"), std::string::npos);
    // A second change shows that each one is written, not just the first after the interval was
    // set.
    store->set("b", "text");
    EXPECT_NE(readWithPlistlib(store->getFilePath()).find("('b', 'text')"), std::string::npos);
}

TEST_F(QJPersistentStoreTests, TheSupportDomainIsNeverWritten) {
    auto store = makeStore("defaults", QJPersistentStore::kDomainSupport);
    // The change is accepted in memory; it is the write that this domain refuses.
    store->set("x", 1);
    log.clear();
    EXPECT_FALSE(store->store());
    EXPECT_TRUE(log.contains("#Warning data set defaults is not changeable - not storing"));
    // Cleared again so that the destructor can be checked for silence: it has to skip the write
    // altogether, as a call of store() would log the warning once more.
    log.clear();
    const std::string file = store->getFilePath();
    store.reset();
    EXPECT_FALSE(exists(file));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(QJPersistentStoreTests, RefreshDropsUnsavedChangesWithAWarning) {
    auto store = makeStore();
    store->set("kept", 1);
    store->store();
    store->set("lost", 2);
    // The file holds kept=1 only, and lost=2 exists only in memory. The refresh succeeds, takes
    // the file's contents and leaves the store unchanged, with "lost" gone.
    EXPECT_TRUE(store->refresh());
    EXPECT_TRUE(
        log.contains("#Warning persistent store clients has been modified - refreshing will lose changes"));
    EXPECT_FALSE(store->contains("lost"));
    EXPECT_TRUE(store->contains("kept"));
    EXPECT_FALSE(store->isDirty());
}

TEST_F(QJPersistentStoreTests, AStoreTypeWithoutAPathStaysInMemory) {
    auto store =
        std::make_unique<QJPersistentStore>(mainUniverse(), "odd", QJPersistentStore::kDomainMutable,
                                            QJPersistentStoreType(7), kQJPersistentStoreDataProtectionNone);
    EXPECT_TRUE(log.contains("could not get mutable store path for type, 7"));
    // Without a directory the file path is the bare file name, which would resolve against the
    // working directory if anything were written.
    EXPECT_EQ(store->getFilePath(), "odd.plist");
    store->set("x", 1);
    EXPECT_FALSE(store->store());
    // The destructor also tries to write a changed store of this domain, so it must meet the same
    // refusal as store().
    store.reset();
    EXPECT_FALSE(exists("odd.plist")); // nothing lands in the working directory
}

TEST_F(QJPersistentStoreTests, ThePeriodicStoreRunsOnTheOwnersSiloAndKeepsTheFirstCallback) {
    auto silo = QJDispatchSilo::create("QJStoreOwnerSilo");
    auto universe = QJIntersiloUniverse::newIsolatedUniverse(silo);
    // These are static because a member function of a local class cannot use the automatic
    // variables of the function around it. They keep their values between runs in one process,
    // hence the assignments below.
    static std::atomic<int> first{0}, second{0};
    static std::shared_ptr<QJDispatchSilo> ownerSilo;
    first = 0;
    second = 0;
    ownerSilo = silo;
    std::unique_ptr<QJPersistentStore> store;
    struct Owner {
        static void onTimer(void* context) {
            ownerSilo->assertInside();
            ++first;
            static_cast<QJPersistentStore*>(context)->onStoreTimer();
        }
    };
    // Making the store, setting its interval and changing it all happen on the owner's silo, as
    // the store requires.
    silo->sync([&] {
        store = std::make_unique<QJPersistentStore>(
            universe, "significant", QJPersistentStore::kDomainMutable, kQJPersistentStoreTypeDefault,
            kQJPersistentStoreDataProtectionNone);
        store->setStoreInterval(30, &Owner::onTimer, store.get());
        // Only the new interval is taken over. The callback and the context of the first call
        // stay, so the second counter must remain 0.
        store->setStoreInterval(60, &countingCallback, &second); // keeps Owner::onTimer
        store->set("visits", 1);
    });
    // Had the 30 seconds stayed in force, the callback would have run by now. With 60 it is still
    // 0 at second 59 and becomes 1 at second 60.
    clock.advance(59);
    EXPECT_EQ(first.load(), 0);
    clock.advance(1);
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(second.load(), 0);
    EXPECT_NE(readWithPlistlib(store->getFilePath()).find("('visits', 1)"), std::string::npos);
    // Now at second 120. Without the re-arming the count would stay at 1.
    clock.advance(60); // re-armed by onStoreTimer
    EXPECT_EQ(first.load(), 2);
    // The destructor has to run on the owner's silo too, so the store is not left to be destroyed
    // at the end of the case.
    silo->sync([&] { store.reset(); });
    // The static pointer would otherwise keep the silo alive after the case.
    ownerSilo.reset();
}

TEST_F(QJPersistentStoreTests, APositiveIntervalWithoutACallbackIsABrokenInvariant) {
    auto store = makeStore();
    // The statement runs in a child process, so the abort does not end the test run; the text is
    // matched against the child's error output.
    EXPECT_DEATH(store->setStoreInterval(10, nullptr, nullptr), "assertion failure in");
}

TEST_F(QJPersistentStoreTests, TheWrittenFileCarriesTheStoresProtectionClass) {
    // An unprotected file is expected to report -1, with the query itself still succeeding.
    const struct {
        const char* name;
        QJPersistentStoreDataProtection protection;
        int expected;
    } cases[] = {
        {"complete", kQJPersistentStoreDataProtectionComplete, kPVDataProtectionClassA},
        {"firstUnlock", kQJPersistentStoreDataProtectionUntilFirstUnlock, kPVDataProtectionClassC},
        {"none", kQJPersistentStoreDataProtectionNone, -1},
    };
    for (const auto& c : cases) {
        auto store = makeStore(c.name, QJPersistentStore::kDomainMutable, c.protection);
        // A store without changes writes no file, and then there would be no protection class to
        // query.
        store->set("value", 1);
        ASSERT_TRUE(store->store());
        int actual = 0;
        ASSERT_TRUE(QJCommonGetFileProtectionClass(store->getFilePath().c_str(), &actual));
        EXPECT_EQ(actual, c.expected) << c.name;
    }
}

TEST_F(QJPersistentStoreTests, AProtectedStoreIsNeitherReadNorOverwrittenWhileLocked) {
    {
        // This first store writes the file while it can still be read and is gone before the lock
        // state changes.
        auto store = makeStore("user", QJPersistentStore::kDomainUserLibrary,
                               kQJPersistentStoreDataProtectionComplete);
        store->set("calibration", 1.5);
        ASSERT_TRUE(store->store());
    }
    pvsim::KeyBag::setBootState(2, true);
    // The load is refused here, so the store starts without "calibration" although the file holds
    // it.
    auto store =
        makeStore("user", QJPersistentStore::kDomainUserLibrary, kQJPersistentStoreDataProtectionComplete);
    EXPECT_FALSE(store->contains("calibration"));
    store->set("other", 2);
    EXPECT_FALSE(store->store());
    // The refused write must leave the change marked as unsaved, or it would look stored.
    EXPECT_TRUE(store->isDirty());
    // Python reads the file directly, outside the simulated key bag, so the contents can be
    // checked while the store itself is locked out.
    EXPECT_NE(readWithPlistlib(store->getFilePath()).find("calibration"), std::string::npos);

    pvsim::KeyBag::setLockState(0);
    EXPECT_FALSE(store->store()); // still not read: writing now would lose the file's values
    // Unlocking alone does not lift the refusal; the refresh does, because it reads the file. 1.5
    // is exact in binary, so it can be compared with ==.
    EXPECT_TRUE(store->refresh());
    double calibration = 0;
    EXPECT_TRUE(store->get("calibration", calibration));
    EXPECT_EQ(calibration, 1.5);
}

// A store below a folder others could write, or below a link into another root's state (var/ real,
// var/root a link): the first starts afresh with its file kept aside and the folder closed, the second
// neither reads nor writes the other root's file.
TEST_F(QJPersistentStoreTests, TheFoldersThatHoldAStoreAreCheckedAsItsFileIs) {
    const std::string folder = QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault);
    {
        auto store = makeStore();
        store->set("com.example.denied", 2);
        ASSERT_TRUE(store->store());
    }
    const std::string file = folder + "clients.plist";
    // 0777 lets the group and others write to the folder, which is what the next store must
    // notice.
    chmod(folder.c_str(), 0777);
    {
        auto store = makeStore();
        EXPECT_FALSE(store->contains("com.example.denied"));
        struct stat st {};
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        // 022 stands for the write bits of group and others; both were set by the chmod and must
        // be gone once the store has been made.
        EXPECT_EQ(st.st_mode & 022, 0u);
        // Starting afresh must not lose the old values: they remain readable in the file that was
        // moved aside.
        EXPECT_NE(readWithPlistlib(file + ".untrusted").find("com.example.denied"), std::string::npos);
    }

    // The folder moves away and a link takes its place, so the same path string now leads into the
    // other root's state.
    ASSERT_EQ(rename(root.path("var/root").c_str(), root.path("other-root").c_str()), 0);
    ASSERT_EQ(symlink(root.path("other-root").c_str(), root.path("var/root").c_str()), 0);
    // Read through the link before the new store exists, so the comparison at the end shows a
    // changed file as well as a newly created one.
    const std::string theirs = readWithPlistlib(file);
    auto store = makeStore();
    EXPECT_FALSE(store->contains("com.example.denied"));
    store->set("com.example.mine", 1);
    EXPECT_FALSE(store->store());
    EXPECT_EQ(readWithPlistlib(file), theirs);
}

// A cache file the daemon cannot read (random bytes; a property list larger than any it reads) is kept
// aside before the next write, not written over; an empty one holds nothing to keep.
TEST_F(QJPersistentStoreTests, AnUnreadableFileIsKeptAsideBeforeTheNextWrite) {
    // The second case is well-formed, but its filler alone has the length of the limit and the
    // markup around it goes beyond, so size is the reason it cannot be read.
    struct Case {
        const char* what;
        // Contents may include zero bytes, which would end a C string early. The first case
        // therefore passes its length, 13, and later steps go by size().
        std::string contents;
        bool keptAside;
    } cases[] = {
        {"random bytes", std::string("\x8f\x01\xfe\x00\x17garbage\xc3", 13), true},
        {"too large", "<?xml version=\"1.0\"?><plist><dict><key>k</key><string>" +
                          std::string(PVPropertyListLimits{}.maxBytes, 'x') + "</string></dict></plist>",
         true},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault) + "cache.plist";
        // No store has written under this root yet, so the folder may be missing. Cutting at the
        // last slash leaves the folder without "cache.plist".
        PVRoot::makeDirectories(file.substr(0, file.rfind('/')), 0755);
        // The cases share one root. A file kept aside by the case before would make the empty case
        // fail, which expects none.
        unlink((file + ".unreadable").c_str());
        ASSERT_TRUE(PVDataWriteToFileAtomically(file, c.contents.data(), c.contents.size()));
        log.clear();
        {
            // The cache meets the bad file when it is made, and the later write must put a
            // readable file in its place.
            TestCache cache;
            cache.set("gpsUtcLeapSeconds", 18);
            ASSERT_TRUE(cache.store());
        }
        EXPECT_NE(readWithPlistlib(file).find("('gpsUtcLeapSeconds', 18)"), std::string::npos);
        EXPECT_EQ(exists(file + ".unreadable"), c.keptAside);
        if (c.keptAside) {
            FILE* kept = fopen((file + ".unreadable").c_str(), "rb");
            ASSERT_NE(kept, nullptr);
            // The buffer has one byte more than expected: for 13 bytes up to 14 are asked for, so
            // a kept file that is too long shows in the comparison instead of being cut to match.
            std::string read(c.contents.size() + 1, '\0');
            read.resize(fread(read.data(), 1, read.size(), kept));
            fclose(kept);
            EXPECT_EQ(read, c.contents);
            EXPECT_TRUE(log.contains("could not read the cache store, kept as " + file + ".unreadable"));
        }
    }
}

TEST_F(QJPersistentStoreTests, TheCacheStoresEvery600SecondsOnTheVirtualClock) {
    TestCache cache;
    EXPECT_EQ(cache.getName(), "cache");
    cache.setStoreInterval(QJDaemonCache::kStoreInterval);
    cache.set("gpsUtcLeapSeconds", 18);
    const std::string file = cache.getFilePath();
    // One second short of the interval nothing may be written; the next second completes the 600.
    clock.advance(599);
    EXPECT_FALSE(exists(file));
    clock.advance(1);
    EXPECT_NE(readWithPlistlib(file).find("('gpsUtcLeapSeconds', 18)"), std::string::npos);
    cache.set("gpsUtcLeapSeconds", 19);
    // The second write, at second 1200, shows that the timer arms itself again after each run.
    clock.advance(600);
    EXPECT_NE(readWithPlistlib(file).find("('gpsUtcLeapSeconds', 19)"), std::string::npos);
    cache.setStoreInterval(0);
    EXPECT_TRUE(log.contains("disabling auto-store for cache"));
}

TEST_F(QJPersistentStoreTests, TheCacheIntervalSetOffTheMainSiloTakesEffectAtOnce) {
    TestCache cache;
    cache.setStoreInterval(QJDaemonCache::kStoreInterval);
    const std::string file = cache.getFilePath();
    // A plain thread belongs to no silo. The join makes sure that its calls are over before the
    // checks, while the main silo has not yet run what they queued.
    std::thread([&] {
        cache.setStoreInterval(0);
        EXPECT_EQ(cache.getStoreInterval(), 0);
        cache.set("gpsUtcLeapSeconds", 18); // written on the change, before the main silo ran anything
    }).join();
    EXPECT_NE(readWithPlistlib(file).find("('gpsUtcLeapSeconds', 18)"), std::string::npos);
    // The value changed at once, but the timer belongs to the main silo and is dealt with only
    // when that silo runs, in the drain below.
    EXPECT_FALSE(log.contains("disabling auto-store for cache"));
    pvtest::drain();
    EXPECT_TRUE(log.contains("disabling auto-store for cache")); // the timer followed on the main silo

    // Two calls in a row from elsewhere: the last one holds, for the value and the timer alike.
    std::thread([&] {
        // Both calls leave work for the main silo. Once it has run, the earlier 30 must not have
        // come back over the 0.
        cache.setStoreInterval(30);
        cache.setStoreInterval(0);
    }).join();
    pvtest::drain();
    EXPECT_EQ(cache.getStoreInterval(), 0);
    // With the interval at 0 the change goes straight to the file, without another drain.
    cache.set("gpsUtcLeapSeconds", 19);
    EXPECT_NE(readWithPlistlib(file).find("('gpsUtcLeapSeconds', 19)"), std::string::npos);
}

TEST_F(QJPersistentStoreTests, ClearLocationCacheEmptiesTheCacheAtStart) {
    {
        // The destructor writes stale=1 at the end of this block, so the next cache finds
        // something to clear.
        TestCache cache;
        cache.set("stale", 1);
    }
    QJDaemonSettings::instance()->set("ClearLocationCache", true);
    // The setting has to be in place before the cache is made, as the clearing happens during
    // construction.
    TestCache cache;
    EXPECT_TRUE(log.contains("#Warning clearing location cache"));
    EXPECT_FALSE(cache.contains("stale"));
    EXPECT_TRUE(cache.store());
    // This is a file with an empty dictionary, not a missing one: the clearing reached the disk
    // and "stale" cannot return with the next load.
    EXPECT_EQ(readWithPlistlib(cache.getFilePath()), "[]\n");
    // The settings object is shared by the whole process, and a setting left behind would empty
    // the caches of later cases.
    QJDaemonSettings::instance()->clear("ClearLocationCache", -1);
}

TEST_F(QJPersistentStoreTests, TheSharedCacheIsUsableFromOtherThreads) {
    QJDaemonCache* cache = QJDaemonCache::instance();
    EXPECT_EQ(cache, QJDaemonCache::instance());
    auto silo = QJDispatchSilo::create("QJCacheUserSilo");
    silo->sync([&] {
        cache->set("fromSilo", 7);
        int value = 0;
        EXPECT_TRUE(cache->get("fromSilo", value));
        EXPECT_EQ(value, 7);
    });
    pvtest::drain();
    QJDaemonCache::shutdownInstance();
    EXPECT_NE(readWithPlistlib(cache->getFilePath()).find("('fromSilo', 7)"), std::string::npos);
}

// The shared cache follows the root: under a new one (a test's) a cache of that root is made, empty and
// stored below it, and the one left behind writes nothing more to the root it came from.
TEST_F(QJPersistentStoreTests, TheSharedCacheFollowsTheRoot) {
    QJDaemonCache* first = QJDaemonCache::instance();
    first->set("firstRoot", 1);
    ASSERT_TRUE(first->store());
    const std::string firstFile = first->getFilePath();
    // The case makes sense only if the first cache really lies below the current root.
    ASSERT_TRUE(PVRoot::contains(firstFile));
    const std::string before = readWithPlistlib(firstFile);
    {
        // While this object lives, its directory is the root; when the block ends, the first root
        // is in force again.
        pvtest::TemporaryRoot newRoot;
        QJDaemonCache* moved = QJDaemonCache::instance();
        // The old cache is still used below, so a change of root must make a new object and leave
        // the old one alive.
        ASSERT_NE(moved, first);
        EXPECT_EQ(QJDaemonCache::instance(), moved);
        EXPECT_FALSE(moved->contains("firstRoot"));
        moved->set("newRoot", 2);
        EXPECT_TRUE(moved->store());
        // rfind with position 0 tests for a prefix. The added slash keeps a neighbouring directory
        // whose name merely begins the same from matching.
        EXPECT_EQ(moved->getFilePath().rfind(newRoot.path() + "/", 0), 0u) << moved->getFilePath();
        // The cache left behind keeps its values but stores nothing more.
        first->set("late", 3);
        // The write is refused because the file of this cache no longer lies below the current
        // root.
        EXPECT_FALSE(first->store());
        // A refresh does not read the file back over changes that could not be written.
        EXPECT_FALSE(first->refresh());
        EXPECT_TRUE(log.contains("#Warning persistent store cache could not be written - not refreshing"));
        EXPECT_TRUE(first->contains("late"));
        EXPECT_EQ(readWithPlistlib(firstFile), before);
        pvtest::drain();
    }
    // This is a third object, filled from the file. It finds firstRoot=1, which was written, but
    // not "late", which stayed in the first cache's memory.
    QJDaemonCache* back = QJDaemonCache::instance(); // the first root again: read from its file
    EXPECT_NE(back, first);
    int value = 0;
    EXPECT_TRUE(back->get("firstRoot", value));
    EXPECT_EQ(value, 1);
    EXPECT_FALSE(back->contains("late"));
    back->clear("firstRoot", -1);
    EXPECT_TRUE(back->store());
}

} // namespace
