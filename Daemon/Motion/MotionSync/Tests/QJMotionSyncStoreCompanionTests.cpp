// The phone's calibration sync over fake owners on the virtual clock: seeding from the PAL or the backup
// store, PAL changes, what watches of each operating system receive, the arbitration of the watch's
// records, the reset and its mark, and the copies served to the step-count subscription.
#include "Daemon/Motion/MotionSync/QJMotionSyncStoreCompanion.h"

#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Motion/MotionSync/Tests/QJMotionSyncTestFixture.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Time/PVTime.h"

#include <filesystem>
#include <sys/stat.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_motion_sync_store_companion_tests {

namespace {

using C = QJMotionSyncStoreCompanion;
using namespace QJMotionSyncKeys;

// Drives a phone store by direct calls in place of real notifications. The usual order is make(),
// unlock(), connect(), then advance(3) to let the fast send out; tests that change this order do
// so to check what waits for what.
class PhoneSync : public QJMotionSyncTest {
protected:
    std::shared_ptr<C> fStore;
    // The phone's own identity, used to build records that claim to come from it.
    const std::string fMe = QJMotionSyncStore::deviceUdid();

    void make() {
        on([&] { fStore = std::make_shared<C>(fUniverse, fOwners, &fSettings, false); });
    }
    // The store is released through on(), like its other calls, and the drain lets queued work
    // finish while the base fixture's members still exist.
    ~PhoneSync() override {
        on([&] { fStore.reset(); });
        pvtest::drain();
    }
    // Kind 0 is the one the store follows; availability 1 means unlocked and 0 locked.
    void unlock(int32_t availability = 1) {
        on([&] { fStore->onDataProtectionNotification(0, availability); });
    }
    void connect(bool connected, int32_t major = 4, int32_t minor = 0) {
        on([&] { fStore->onWatchConnection(connected, major, minor); });
    }
    void receive(const PVDictionaryRef& r) {
        on([&] { fStore->receiveMotionCals(r); });
    }
    // Call this before unlock(), which is when a record without a backup takes its first PAL.
    void writeUserInfoPal(double pal) {
        on([&] {
            QJPersistentStore userinfo(fUniverse, "userinfo", QJPersistentStore::kDomainMutable,
                                       kQJPersistentStoreTypeDefault, kQJPersistentStoreDataProtectionComplete);
            userinfo.set(kPal, pal);
            userinfo.store();
        });
    }
    // Gives -1 when the record has no version, so a record never seeded can't be mistaken for
    // version 1.
    int32_t version() const { return QJMotionSyncStore::getCurrentVersion(*fStore->motionCals()); }
    double now() const { return PVAbsoluteTimeGetCurrent(); }
};

TEST_F(PhoneSync, WithoutABackupTheRecordStartsFromThePal) {
    writeUserInfoPal(1.4);
    make();
    unlock();
    EXPECT_EQ(version(), 1);
    EXPECT_NEAR(QJMotionSyncStore::getFloat(*fStore->motionCals(), kPal).value_or(0), 1.4, 1e-6);
    EXPECT_TRUE(fLog.contains("No motion cal backup file was found at path"));
    // Persisted at once: the backup file exists now, owner-only.
    const std::string path = fStore->userStore().getFilePath();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    int cached = 0;
    EXPECT_TRUE(QJDaemonCache::instance()->get(kVersion, cached));
    EXPECT_EQ(cached, 1);
}

TEST_F(PhoneSync, PalChangesAboveHalfRaiseTheVersion) {
    writeUserInfoPal(1.4);
    make();
    unlock();
    connect(true, 4, 0);
    advance(3);
    const size_t sent = fOwners->sent.size();
    EXPECT_EQ(sent, 1u);
    on([&] { fStore->onPalUpdate(1.8f); });
    EXPECT_EQ(version(), 1) << "0.4 is no change";
    EXPECT_TRUE(fLog.contains("PAL not loaded or changed."));
    // The distance is taken from the PAL in the record, still 1.4, not from the last one reported:
    // 2.0 is 0.6 away and counts. Had 1.8 been kept, the step would be 0.2 and the version would
    // stay at 1.
    on([&] { fStore->onPalUpdate(2.0f); });
    EXPECT_EQ(version(), 2);
    advance(3);
    ASSERT_EQ(fOwners->sent.size(), sent + 1);
    EXPECT_NEAR(QJMotionSyncStore::getFloat(*fOwners->lastSent(), kPal).value_or(0), 2.0, 1e-6);
    double stored = 0;
    EXPECT_TRUE(fStore->userStore().get(kPal, stored));
    EXPECT_NEAR(stored, 2.0, 1e-6);
}

TEST_F(PhoneSync, WhatEachWatchReceives) {
    // Version 3.4 gets the table in its older form alone, and 4.0 gets the two newer tables alone.
    // Version 3.1 shows that a record without tables is still sent, while 2.1 gets nothing even
    // though tables are there.
    const struct {
        int32_t major, minor;
        bool withTable;
        bool oldBins, tables, sent;
    } cases[] = {
        {3, 4, true, true, false, true},   {4, 0, true, false, true, true},
        {3, 1, false, false, false, true}, {2, 1, true, false, false, false}, // no quick switch: nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        *fOwners = QJFakeMotionSyncOwners();
        make();
        unlock();
        // Placed between unlock(), which sets up the record, and connect(), whose fast send reads
        // it.
        if (c.withTable)
            on([&] {
                fStore->motionCals()->setValue(kRawSpeedTable, QJMotionSyncStore::tableFromBins(testBins(1.0)));
                fStore->motionCals()->setValue(kCadenceTable, QJMotionSyncStore::tableFromBins(testBins(0.7)));
            });
        connect(true, c.major, c.minor);
        advance(3);
        EXPECT_EQ(!fOwners->sent.empty(), c.sent);
        if (auto sent = fOwners->lastSent()) {
            EXPECT_EQ(sent->containsKey(kOldStrideBins), c.oldBins);
            EXPECT_EQ(sent->containsKey(kRawSpeedTable), c.tables);
            EXPECT_EQ(sent->containsKey(kCadenceTable), c.tables);
        }
        on([&] { fStore.reset(); });
        // Deleted after the store is gone, so that nothing writes it again and the next round does
        // not start from this round's record.
        std::filesystem::remove(fRoot.path("var/mobile/Library/vantaged/user.plist"));
    }
}

TEST_F(PhoneSync, NothingSentBeforeTheFirstConnection) {
    make();
    connect(true, 4, 0); // state 0: the watch's version is only remembered
    unlock();
    EXPECT_EQ(fStore->state(), C::kRestoredConnected);
    advance(3);
    EXPECT_EQ(fOwners->sent.size(), 1u) << "the connection before the unlock is applied at the unlock";
    *fOwners = QJFakeMotionSyncOwners();
    // The new store gets no connect(), so the fast send asked for below has no watch version to
    // choose a format by and sends nothing.
    on([&] { fStore.reset(); });
    make();
    unlock();
    on([&] { fStore->scheduleFastSendToWatch(); });
    advance(3);
    EXPECT_TRUE(fOwners->sent.empty()) << "no watch version known";
}

TEST_F(PhoneSync, ArbitrationOfTheWatchsRecords) {
    make();
    unlock();
    connect(true, 4, 0);
    advance(3);
    // Read from the live record so that the first incoming one matches it in identity and time
    // stamp. Its PAL of 1.9 is a probe: the phone has none, so finding it afterwards would show
    // that the record was taken over.
    const double stamp = QJMotionSyncStore::getTimestamp(*fStore->motionCals());
    // The watch's record with the phone's identity and time stamp: 1, nothing changes.
    auto same = PVMutableDictionary::create();
    same->setValue(kVersion, PVNumber::createSInt32(1));
    same->setValue(kUdid, PVString::create(fMe));
    same->setValue(kTimestamp, PVNumber::createDouble(stamp));
    same->setValue(kPal, PVNumber::createDouble(1.9));
    const size_t sent = fOwners->sent.size();
    receive(same);
    EXPECT_EQ(version(), 1);
    EXPECT_FALSE(fStore->motionCals()->containsKey(kPal));
    // Another identity with the same version: 3, adopted, raised and sent back.
    auto other = PVMutableDictionary::createCopy(*same);
    other->setValue(kUdid, PVString::create("watch"));
    // Both sides are at version 1, so the adopted record goes up to 2. The raised version must
    // also be in what is sent back, or the two devices would stay level with different identities.
    receive(other);
    EXPECT_EQ(version(), 2);
    EXPECT_EQ(QJMotionSyncStore::getUdid(*fStore->motionCals()), "watch");
    advance(3);
    EXPECT_EQ(fOwners->sent.size(), sent + 1);
    EXPECT_EQ(QJMotionSyncStore::getCurrentVersion(*fOwners->lastSent()), 2);
    // Another device with a larger version: 4, adopted as it is.
    other->setValue(kUdid, PVString::create("another watch"));
    other->setValue(kVersion, PVNumber::createSInt32(9));
    // Here 9 is above the phone's 2, so the version is kept as received and not raised to 10.
    receive(other);
    EXPECT_EQ(version(), 9);
}

TEST_F(PhoneSync, AResetIsMarkedUntilTheWatchAnswers) {
    fOwners->profile->setValue(kPal, PVNumber::createDouble(1.6));
    fOwners->profile->setValue(kVo2max, PVNumber::createDouble(14));
    // Just one of the two default tables is supplied: the reset must install it and only log the
    // missing cadence table, not give up.
    fOwners->rawDefaults = testBins(1.0);
    make();
    unlock();
    connect(true, 4, 0);
    advance(3);
    on([&] { fStore->resetStoredCalibrations(); });
    EXPECT_EQ(version(), 2);
    // The fallback of -1 tells an absent VO2max from the 0 that the reset writes as its mark.
    EXPECT_EQ(QJMotionSyncStore::getFloat(*fStore->motionCals(), kVo2max).value_or(-1), 0);
    EXPECT_TRUE(QJMotionSyncStore::isResetRequested(*fStore->motionCals()));
    EXPECT_TRUE(fStore->motionCals()->containsKey(kRawSpeedTable));
    EXPECT_TRUE(fLog.contains("#Warning Failed to retreive default step cadence to stride length bins."));
    advance(3);
    ASSERT_TRUE(fOwners->lastSent());
    EXPECT_TRUE(QJMotionSyncStore::isResetRequested(*fOwners->lastSent()));
    // The watch's answer: an initial record marked saved, carrying the reset request (result 2).
    auto answer = PVMutableDictionary::create();
    answer->setValue(kHasSavedInitial, PVBoolean::trueValue());
    answer->setValue(kResetRequested, PVBoolean::trueValue());
    answer->setValue(kVo2max, PVNumber::createDouble(0));
    receive(answer);
    // The reply ends the reset: the request goes, and so does the VO2max of 0, which was a mark
    // and not a measured value.
    EXPECT_FALSE(QJMotionSyncStore::isResetRequested(*fStore->motionCals()));
    EXPECT_FALSE(fStore->motionCals()->containsKey(kVo2max));
    // A restore without a reset request drops a stale VO2max of 0 from the record and the backup.
    on([&] {
        // Persisting first puts the 0 into the backup too, so the restore has to clean both
        // places. Were it left in the backup, the next restore would bring it back.
        fStore->motionCals()->setValue(kVo2max, PVNumber::createDouble(0));
        fStore->persistCachedValues();
        fStore->restoreBackupMotionCals();
    });
    EXPECT_FALSE(fStore->motionCals()->containsKey(kVo2max));
    double stale = -1;
    EXPECT_FALSE(fStore->userStore().get(kVo2max, stale));
    EXPECT_TRUE(fLog.contains("Clearing a stale vo2max of 0 value."));
}

TEST_F(PhoneSync, ServesItsCopies) {
    make();
    on([&] {
        // A time stamp of 0.5 counts as no update at all, while 700000000 is served unchanged.
        fStore->motionCals()->setValue(kTimestamp, PVNumber::createDouble(0.5));
        EXPECT_FALSE(fStore->copyLastUpdate());
        fStore->motionCals()->setValue(kTimestamp, PVNumber::createDouble(700000000));
        EXPECT_EQ(fStore->copyLastUpdate().value_or(0), 700000000);
        EXPECT_FALSE(fStore->copyRemoteRawSpeedToKValueBins());
        fStore->motionCals()->setValue(kCadenceTable, QJMotionSyncStore::tableFromBins(testBins(0.8)));
        auto copy = fStore->copyRemoteStepCadenceToStrideLengthBins();
        // Inside a lambda this leaves just the lambda on failure, which is enough here because the
        // check that needs the copy is in it too.
        ASSERT_TRUE(copy);
        EXPECT_TRUE(QJMotionSyncStore::binsFromTable(copy) == testBins(0.8));
    });
}


TEST_F(PhoneSync, TheTimerRepeatsOnlyWithAPositiveInterval) {
    // With 100 seconds, the fast send and two timer sends make 3. With 0 or -5 no timer repeats,
    // so the fast send is the only one.
    const struct {
        double interval;
        size_t sentAfterTwoIntervals;
    } cases[] = {{100, 3}, {0, 1}, {-5, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval);
        *fOwners = QJFakeMotionSyncOwners();
        fSettings.put("MotionSyncFireIntervalInSeconds", c.interval);
        make();
        unlock();
        connect(true, 4, 0);
        advance(3); // the fast send
        // Advanced one interval at a time, to about 203 seconds after the connection, so the
        // second firing is well past and the third is not yet due.
        advance(100);
        advance(100);
        EXPECT_EQ(fOwners->sent.size(), c.sentAfterTwoIntervals);
        // The 300 seconds that follow would hold three more firings if the disconnection left the
        // timer running.
        connect(false);
        advance(300);
        EXPECT_EQ(fOwners->sent.size(), c.sentAfterTwoIntervals) << "nothing after the disconnection";
        on([&] { fStore.reset(); });
        std::filesystem::remove(fRoot.path("var/mobile/Library/vantaged/user.plist"));
    }
}

TEST_F(PhoneSync, ALockedPersistWritesTheBackupAtTheNextUnlock) {
    writeUserInfoPal(1.4);
    make();
    unlock();
    unlock(0); // locked again
    // The step from 1.4 to 2.4 is large enough to raise the version, so there is something to
    // persist while the device is locked.
    on([&] { fStore->onPalUpdate(2.4f); });
    EXPECT_EQ(version(), 2);
    int cached = 0;
    EXPECT_TRUE(QJDaemonCache::instance()->get(kVersion, cached));
    EXPECT_EQ(cached, 2) << "the daemon cache is written while locked";
    // Refreshed before each read so that the check sees what is stored, not values the store
    // object still holds.
    on([&] { fStore->userStore().refresh(); });
    int backup = 0;
    EXPECT_TRUE(fStore->userStore().get(kVersion, backup));
    EXPECT_EQ(backup, 1) << "the backup waits for the unlock";
    EXPECT_TRUE(fLog.contains("Companion did not persist Motion Cals, waiting until next unlock"));
    unlock();
    on([&] { fStore->userStore().refresh(); });
    EXPECT_TRUE(fStore->userStore().get(kVersion, backup));
    EXPECT_EQ(backup, 2);
    // The calibration must reach the backup along with the version, or a later restore would pair
    // version 2 with the old PAL.
    double pal = 0;
    EXPECT_TRUE(fStore->userStore().get(kPal, pal));
    EXPECT_NEAR(pal, 2.4, 1e-6);
}

} // namespace

}  // namespace qj_motion_sync_store_companion_tests
