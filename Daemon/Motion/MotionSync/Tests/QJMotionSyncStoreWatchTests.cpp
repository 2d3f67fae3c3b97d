// The watch's calibration sync over fake owners on the virtual clock: the states around unlock and
// connection, the arbitration of the phone's records and what each result writes, the collection of the
// watch's own calibrations, and the sends.
#include "Daemon/Motion/MotionSync/QJMotionSyncStoreWatch.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Motion/MotionSync/Tests/QJMotionSyncTestFixture.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier.h"
#include "Daemon/Shared/Companion/QJPairedSyncTransport.h"
#include "Platform/Companion/PVCompanionService.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_motion_sync_store_watch_tests {

namespace {

using W = QJMotionSyncStoreWatch;
using namespace QJMotionSyncKeys;

// Builds a record as a peer would send it. The entries of more are set last, so one that names the
// version, UDID or time stamp key would replace the argument given for it.
PVDictionaryRef record(int32_t version, const std::string& udid, double timestamp,
                       std::initializer_list<std::pair<const char*, PVTypeRef>> more = {}) {
    auto r = PVMutableDictionary::create();
    r->setValue(kVersion, PVNumber::createSInt32(version));
    r->setValue(kUdid, PVString::create(udid));
    r->setValue(kTimestamp, PVNumber::createDouble(timestamp));
    for (const auto& [k, v] : more)
        r->setValue(k, v);
    return r;
}

// Store calls that change state run inside the fixture's silo through on(), creation and
// destruction included. The store gets a raw pointer to fSettings, which is a member of the base
// class, so it has to be gone before the base is torn down.
class WatchSync : public QJMotionSyncTest {
protected:
    std::shared_ptr<W> fStore;
    const std::string fMe = QJMotionSyncStore::deviceUdid();

    // The last constructor argument is false here, and the tests report unlocks, connections and
    // records by calling the store themselves. A loop resets fStore before calling this again,
    // because the assignment would otherwise build the new store while the old one still lives.
    void make() {
        on([&] { fStore = std::make_shared<W>(fUniverse, fOwners, &fSettings, false); });
    }
    // The store is released inside its silo, and the drain then lets work that is still queued
    // finish while the clock, the owners and the silo exist.
    ~WatchSync() override {
        on([&] { fStore.reset(); });
        pvtest::drain();
    }
    // Passing 0 is how the tests lock the watch again; the default of 1 is an unlock.
    void unlock(int32_t availability = 1) {
        on([&] { fStore->onDataProtectionNotification(0, availability); });
    }
    void connect(bool connected) {
        on([&] { fStore->onCompanionConnection(connected); });
    }
    void receive(const PVDictionaryRef& r) {
        on([&] { fStore->receiveMotionCals(r); });
    }
    // Writes the three values the store restores at its unlock, so the tests call it before
    // make(). No calibration value is seeded: a test that needs one puts it into the record or the
    // owners.
    void seedCache(int32_t version, const std::string& udid, double timestamp) {
        QJDaemonCache* cache = QJDaemonCache::instance();
        cache->set(kVersion, int(version));
        cache->set(kUdid, udid.c_str());
        cache->set(kTimestamp, timestamp);
    }
    int32_t version() const { return QJMotionSyncStore::getCurrentVersion(*fStore->motionCals()); }
    double now() const { return PVAbsoluteTimeGetCurrent(); }
};

// Follows one phone record through the states before the unlock: dropped while disconnected,
// buffered once connected, kept over a disconnection and arbitrated when the unlock comes.
TEST_F(WatchSync, PhoneRecordsBeforeTheUnlock) {
    make();
    receive(record(5, "phone", 1)); // state 0: no entry takes it
    EXPECT_TRUE(fStore->bufferedMotionCals()->empty());
    connect(true);
    EXPECT_EQ(fStore->state(), W::kConnectedAwaitingUnlock);
    receive(record(5, "phone", 1, {{kPal, PVNumber::createDouble(1.7)}}));
    EXPECT_FALSE(fStore->bufferedMotionCals()->empty());
    connect(false); // state 2 → 0 keeps the buffer
    EXPECT_EQ(fStore->state(), W::kAwaitingUnlock);
    EXPECT_FALSE(fStore->bufferedMotionCals()->empty());
    connect(true);
    unlock(); // restore (no version: -1) and arbitrate → 4, persisted
    EXPECT_EQ(fStore->state(), W::kRestoredConnected);
    EXPECT_TRUE(fStore->bufferedMotionCals()->empty());
    EXPECT_EQ(version(), 5);
    // An assertion rather than an expectation, because the next line indexes the first element.
    ASSERT_EQ(fOwners->profilesSet.size(), 1u);
    EXPECT_NEAR(QJMotionSyncStore::getFloat(*fOwners->profilesSet[0], kPal).value_or(0), 1.7, 1e-6);
    EXPECT_FALSE(fStore->pendingPersist());
    // The arbitrated version has to reach the daemon cache as well as the owners, since the cache
    // is where the next store restores it from.
    int cached = 0;
    EXPECT_TRUE(QJDaemonCache::instance()->get(kVersion, cached));
    EXPECT_EQ(cached, 5);
}

TEST_F(WatchSync, ArbitrationOfThePhonesRecords) {
    // One row is one arbitration against a watch record of version 3. The offset moves the phone's
    // time stamp, so -5 means that the phone's record is five seconds older than the watch's.
    struct Case {
        const char* name;
        const char* udid; // null: the watch's own
        int32_t phoneVersion;
        double phoneOffset; // phone time stamp minus the watch's
        std::optional<double> phoneVo2, watchVo2;
        int32_t version;     // the watch's version afterwards
        bool persisted;      // handed to the owners
        bool fastSend;       // a send 2.56 s later
        std::optional<double> vo2; // the watch's VO2max afterwards
    };
    // For a record with the watch's own UDID the time stamps decide: 0.5 s apart counts as the
    // same moment, 5 s does not. For another UDID the version decides, so phone version 3 against
    // 3 is ignored although it is newer, and 4 against 3 is merged. In the merge the larger VO2max
    // stays, 20 out of 15 and 20, while a phone value of 0 removes it.
    const Case cases[] = {
        {"same device, 0.5 s apart: the version only", nullptr, 7, 0.5, 30, 20, 7, true, false, 20},
        {"same device, watch newer: the version, sent back", nullptr, 7, -5, 30, 20, 7, false, true, 20},
        {"same device, phone newer: taken", nullptr, 7, 5, 30, 20, 7, true, false, 30},
        {"another device, same version: ignored", "phone", 3, 5, 30, 20, 3, false, false, 20},
        {"another device, larger version: merged, larger VO2max", "phone", 4, 5, 15, 20, 4, true, true, 20},
        {"another device, larger version, phone VO2max larger", "phone", 4, 5, 25, 20, 4, true, true, 25},
        {"another device, larger version, phone reset", "phone", 4, 5, 0, 20, 4, true, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *fOwners = QJFakeMotionSyncOwners();
        // One reading of the clock serves both the seeded cache and the phone's record, so their
        // distance is exactly the row's offset.
        const double t = now();
        seedCache(3, fMe, t);
        make();
        // The seeded cache has no VO2max, so the value goes straight into the record, and the
        // expectations rely on it outlasting the restore at the unlock.
        if (c.watchVo2)
            on([&] { fStore->motionCals()->setValue(kVo2max, PVNumber::createDouble(*c.watchVo2)); });
        unlock();
        connect(true);
        advance(3); // the connection's fast send
        // The connection has caused a send of its own by now; counting from here leaves just what
        // the phone's record sets off.
        const size_t sentBefore = fOwners->sent.size();
        // record() hands back an immutable dictionary, so a mutable copy is needed to add the
        // VO2max of the rows that have one.
        auto phone = PVMutableDictionary::createCopy(
            *record(c.phoneVersion, c.udid ? c.udid : fMe, t + c.phoneOffset, {{kPal, PVNumber::createDouble(1.6)}}));
        if (c.phoneVo2)
            phone->setValue(kVo2max, PVNumber::createDouble(*c.phoneVo2));
        receive(phone);
        EXPECT_EQ(version(), c.version);
        // A merge may reach the owners as a profile or as a reset, and either one counts as
        // persisted.
        EXPECT_EQ(!fOwners->profilesSet.empty() || !fOwners->resets.empty(), c.persisted);
        // Three seconds are enough for the 2.56 s delay of a fast send to run out.
        advance(3);
        EXPECT_EQ(fOwners->sent.size() > sentBefore, c.fastSend);
        auto vo2 = QJMotionSyncStore::getFloat(*fStore->motionCals(), kVo2max);
        EXPECT_EQ(bool(vo2), bool(c.vo2));
        // A mismatch in presence has been reported by the line above; the check here keeps an
        // empty optional from being dereferenced.
        if (vo2 && c.vo2) {
            EXPECT_NEAR(*vo2, *c.vo2, 1e-4);
        }
        // An empty optional never equals 0.0, so a row without a phone VO2max could not enter
        // here; the row with the phone reset does.
        if (c.phoneVo2 == 0.0 && c.persisted) {
            EXPECT_EQ(fOwners->resets.size(), 1u) << "the reset goes to the profile";
            EXPECT_EQ(fOwners->swimClears, 1);
        }
        // The next row needs a store that has not been unlocked or connected yet.
        on([&] { fStore.reset(); });
    }
    // The log covers all rows, and the line comes from the one where another device sends the same
    // version.
    EXPECT_TRUE(fLog.contains("Ignoring update.  Phone Motion Cals UDID"));
}

// The owners hold a calibration and a table from the start, so a key missing from the record means
// that the store did not collect, not that there was nothing to collect.
TEST_F(WatchSync, OwnUpdatesWaitForTheUnlock) {
    fOwners->profile->setValue(kPal, PVNumber::createDouble(1.5));
    fOwners->rawBins = testBins(1.0);
    make();
    on([&] { fStore->onUserInfoNotification(); });
    EXPECT_FALSE(fStore->motionCals()->containsKey(kPal)) << "state 0 ignores the update";
    connect(true);
    on([&] { fStore->rawSpeedToKValueBinsHaveChanged(); });
    EXPECT_FALSE(fStore->motionCals()->containsKey(kRawSpeedTable)) << "state 2 ignores it too";
    unlock();
    // One user info notification is enough for both keys: the table appears too, although its own
    // change was ignored while the watch was locked.
    on([&] { fStore->onUserInfoNotification(); });
    EXPECT_TRUE(fStore->motionCals()->containsKey(kPal));
    EXPECT_TRUE(fStore->motionCals()->containsKey(kRawSpeedTable)) << "the full set is compared";
    EXPECT_FALSE(fStore->motionCals()->containsKey(kVo2max)) << "no VO2max without the override";
    EXPECT_EQ(QJMotionSyncStore::getUdid(*fStore->motionCals()), fMe);
}

// Persisting a phone table makes its owner report a change. If the store took that echo for a new
// calibration, it would stamp the record again and write the table back.
TEST_F(WatchSync, TheTablesEchoFindsTheRecordEqual) {
    seedCache(2, fMe, now());
    make();
    unlock();
    connect(true);
    // Version 3 from another device beats the cached 2, so the table is merged and handed to its
    // owner once.
    receive(record(3, "phone", now(), {{kRawSpeedTable, QJMotionSyncStore::tableFromBins(testBins(1.1))}}));
    EXPECT_EQ(fOwners->rawSets, 1);
    const double stamp = QJMotionSyncStore::getTimestamp(*fStore->motionCals());
    // Time has to pass here, or a record stamped anew would carry the same time stamp and the
    // comparison below would prove nothing.
    advance(10);
    on([&] { fStore->rawSpeedToKValueBinsHaveChanged(); }); // the owner's echo of the persist
    EXPECT_EQ(QJMotionSyncStore::getTimestamp(*fStore->motionCals()), stamp);
    EXPECT_EQ(fOwners->rawSets, 1);
}

TEST_F(WatchSync, AnUnlockWithNothingPendingDoesNothing) {
    make();
    unlock();
    unlock(0);
    unlock();
    EXPECT_TRUE(fOwners->profilesSet.empty());
    EXPECT_FALSE(fStore->pendingPersist());
    // A persist while locked waits for the next unlock.
    connect(true);
    // The record that follows is arbitrated at once although the watch is locked; just the writing
    // to the owners is put off, which pendingPersist() shows.
    unlock(0);
    receive(record(4, "phone", now()));
    EXPECT_TRUE(fStore->pendingPersist());
    EXPECT_TRUE(fOwners->profilesSet.empty());
    unlock();
    EXPECT_FALSE(fStore->pendingPersist());
    EXPECT_EQ(fOwners->profilesSet.size(), 1u);
}

// With an interval of 3600 s, two hours after the first send bring two more, hence 3. An interval
// of 0 or below leaves the first send alone.
TEST_F(WatchSync, SendsAfterConnectionAndEveryInterval) {
    const struct {
        double interval;
        size_t afterTwoHours;
    } cases[] = {{3600, 3}, {0, 1}, {-5, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval);
        *fOwners = QJFakeMotionSyncOwners();
        fSettings.put("MotionSyncFireIntervalInSeconds", c.interval);
        seedCache(1, fMe, now());
        make();
        unlock();
        connect(true);
        // The steps of 2.5 s and 0.1 s enclose the 2.56 s delay: nothing may be sent at 2.5 s, and
        // one send is due by 2.6 s.
        advance(2.5);
        EXPECT_TRUE(fOwners->sent.empty());
        advance(0.1);
        ASSERT_EQ(fOwners->sent.size(), 1u);
        auto sent = fOwners->lastSent();
        ASSERT_TRUE(sent);
        EXPECT_EQ(QJMotionSyncStore::getCurrentVersion(*sent), 1);
        advance(7200);
        EXPECT_EQ(fOwners->sent.size(), c.afterTwoHours);
        connect(false);
        advance(7200);
        EXPECT_EQ(fOwners->sent.size(), c.afterTwoHours) << "no sends while disconnected";
        on([&] { fStore.reset(); });
    }
    // A record without a version is never sent.
    *fOwners = QJFakeMotionSyncOwners();
    // The cache outlives the stores, so the version left by the loop has to be cleared or the new
    // store would restore it.
    QJDaemonCache::instance()->clear(kVersion, -1);
    make();
    unlock();
    connect(true);
    advance(3);
    EXPECT_TRUE(fOwners->sent.empty());
}

TEST_F(WatchSync, AWorkoutsEndSendsSoon) {
    fOwners->profile->setValue(kPal, PVNumber::createDouble(1.5));
    seedCache(1, fMe, now());
    make();
    unlock();
    // The second argument tells a running workout (1) from an ended one (0), and just the end
    // collects the watch's calibrations.
    on([&] {
        fStore->onMotionOverride(1, 1); // a workout running: nothing
    });
    EXPECT_FALSE(fStore->motionCals()->containsKey(kPal));
    connect(true);
    // Lets the connection's own send go out first, so that the one counted below belongs to the
    // workout's end.
    advance(3);
    const size_t before = fOwners->sent.size();
    on([&] { fStore->onMotionOverride(1, 0); });
    EXPECT_TRUE(fLog.contains("Workout session ended on watch."));
    EXPECT_TRUE(fStore->motionCals()->containsKey(kPal));
    advance(3);
    EXPECT_EQ(fOwners->sent.size(), before + 1);
}

// The connection as the watch's real companion notifier publishes it from the paired link: the phone
// coming near starts the sends, its going away stops them.
TEST_F(WatchSync, TheRealCompanionNotifiersConnectionStartsAndStopsTheSends) {
    static constexpr const char* kNotifier = "QJCompanionNotifierForWatchSyncTests";
    // Reached only through this vendor's map: the class registry outlives the test.
    static const bool registered = [] {
        // The initializer of a static local runs once per process, so repeating the test does not
        // register the class a second time.
        auto serviceClass = QJIntersiloServiceClassOf<QJCompanionNotifierAdapter>(kNotifier);
        serviceClass.replacementOnly = true;
        QJIntersiloServiceRegistry::registerClass(serviceClass);
        return true;
    }();
    ASSERT_TRUE(registered);
    ASSERT_TRUE(QJPlatformInfo::isWatch());
    PVCompanionSim::reset();
    QJPairedSyncTransport::storePairingKey(
        PVData::create(std::vector<uint8_t>(QJPairedSyncTransport::kKeyLength, 0x5a)));
    // The name has to be mapped before the store is made, since the store is to find this notifier
    // under the usual service name.
    fUniverse->vendor()->setServiceReplacementMap({{QJCompanionNotifier_Type::kServiceName, kNotifier}},
                                                  QJServiceVendor::kMissBehaviorUnsupported);
    seedCache(1, fMe, now());
    // The last argument is true, unlike in make(): here the connection has to arrive through the
    // notifier, and the test never calls connect().
    on([&] { fStore = std::make_shared<W>(fUniverse, fOwners, &fSettings, true); });
    pvtest::drain();
    unlock();
    EXPECT_EQ(fStore->state(), W::kRestoredDisconnected);
    PVCompanionSim::setNearby(true);
    pvtest::drain();
    EXPECT_EQ(fStore->state(), W::kRestoredConnected);
    advance(3);
    EXPECT_EQ(fOwners->sent.size(), 1u);
    PVCompanionSim::setNearby(false);
    pvtest::drain();
    EXPECT_EQ(fStore->state(), W::kRestoredDisconnected);
    // Two hours without a further send show that the periodic sends stopped with the connection,
    // not merely the fast one.
    advance(7200);
    EXPECT_EQ(fOwners->sent.size(), 1u);

    // The store goes first, inside its silo, and the services it used are retired after it. The
    // simulated link and the pairing key are global, so they are put back for the tests that
    // follow.
    on([&] { fStore.reset(); });
    pvtest::drain();
    fUniverse->vendor()->retireAllServices();
    pvtest::drain();
    PVCompanionSim::reset();
    QJPairedSyncTransport::removePairingKey();
}

} // namespace

}  // namespace qj_motion_sync_store_watch_tests
