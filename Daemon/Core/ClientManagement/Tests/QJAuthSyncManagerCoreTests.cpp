// The authorization sync's bookkeeping with a fake phone: the state file, queued decisions and toggles,
// the enqueue budget of a sending session, completion, retries and a collision with a reset.
#include "Daemon/Core/ClientManagement/QJAuthSyncManagerCore.h"

#include "External/SyncObjects/QJPairsyncAuthObject.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace {

using Core = QJAuthSyncManagerCore;
using Record = Core::Record;

// Sets neither a notification kind nor vector clocks, which is what separates a client's decision
// from the toggle and reset records that notification() builds.
Record decision(const std::string& key, uint32_t mask) {
    auto record = std::make_shared<QJPairsyncAuthObject>();
    record->setClientKey(key);
    record->setAuthMask(mask);
    record->setOperationType(QJPairsyncAuthObject::kOperationTypeAdd);
    return record;
}

// Uses lstat so that a symbolic link is judged itself, not its target. The mask drops the file
// type bits but keeps setuid, setgid and sticky, so comparing with 0700 or 0600 is exact. A
// missing path gives 0, which matches neither.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The hooks record the core's calls in the fixture's vectors instead of acting on them. They
// capture this, so a core must not outlive the fixture. Cores made in one test share both the
// recordings and the state file on disk; a second core therefore plays a restart, and counts from
// an earlier core are still there unless the test clears them.
class AuthSyncCore : public ::testing::Test {
protected:
    Core::Hooks hooks() {
        Core::Hooks h;
        h.requestFullSync = [this](const std::string& reason) { full.push_back(reason); };
        h.requestDeltaSync = [this](const std::string& reason) { delta.push_back(reason); };
        // Blocks are kept, not run, so no time passes in a test; one that wants the retry to
        // happen calls the stored block itself.
        h.scheduleAfter = [this](double seconds, std::function<void()> block) {
            delays.push_back(seconds);
            scheduled.push_back(std::move(block));
        };
        h.unsyncedDecisions = [this] { return unsynced; };
        h.markDelivered = [this](const std::string& key) { delivered.push_back(key); };
        h.applyFullSyncList = [this](const std::vector<Record>& records) {
            applied.push_back(records.size());
        };
        h.locationServicesState = [this] { return localState; };
        // Also updates localState, so that a later locationServicesState call sees the switch, as
        // it would on a device.
        h.setLocationServices = [this](uint32_t state) {
            switched.push_back(state);
            localState = state;
        };
        h.applyAdd = [this](const std::string& key, uint32_t, bool) { applyCalls.push_back("add " + key); };
        h.applyUpdate = [this](const std::string& key, uint32_t, bool) {
            applyCalls.push_back("update " + key);
        };
        h.applyDelete = [this](const std::string& key) { applyCalls.push_back("delete " + key); };
        h.receiveReset = [this] { applyCalls.push_back("reset"); };
        // A negative version stands for none stored: the hook then reports failure, which is how
        // each test begins.
        h.readSyncVersion = [this](int& v) {
            v = version;
            return version >= 0;
        };
        h.writeSyncVersion = [this](int v) { version = v; };
        return h;
    }
    std::string directory() const { return fRoot.path("var/mobile/Library/Pairing/device-1/Ubiqor/AUTH"); }
    // Leaves checkSyncStoreState to the test, because some tests need records queued before that
    // check has run.
    std::unique_ptr<Core> paired() {
        auto core = std::make_unique<Core>(hooks());
        core->setPairedDevice(directory());
        core->setNearbyAndConnected(true);
        return core;
    }
    // A missing state, a missing key and a value of another type read as false as well, so an
    // expected false does not prove that the key was written.
    static bool stateFlag(const Core& core, const char* key) {
        auto value = core.state() ? core.state()->valueForKeyAs<PVBoolean>(key) : nullptr;
        return value && value->value();
    }
    // Gives -1 when the state or the number is absent, a value none of the expected counters uses.
    static long long stateNumber(const Core& core, const char* key) {
        int64_t out = -1;
        if (auto value = core.state() ? core.state()->valueForKeyAs<PVNumber>(key) : nullptr)
            value->getSInt64(out);
        return out;
    }
    // A sending session that takes `budget` records; returns whether more remain.
    static bool enqueue(Core& core, int budget) {
        // The budget is tested before it is lowered: with 2, the first two records are taken and
        // the third is refused and stays pending. It is this call's own copy, so the next pass
        // starts with a fresh one.
        return core.enqueueChanges([&budget](const Record&) { return budget-- > 0; });
    }

    pvtest::TemporaryRoot fRoot;
    pvtest::LogCapture log;
    std::vector<std::string> full, delta, delivered;
    std::vector<double> delays;
    std::vector<std::function<void()>> scheduled;
    std::vector<Record> unsynced;
    std::vector<size_t> applied;
    int version = -1;
    // Location services start switched on, hence the mask 1 in the toggles that the core makes
    // itself.
    uint32_t localState = 1;
    std::vector<uint32_t> switched;
    std::vector<std::string> applyCalls;
};

// Any kind other than 1 gets the key RESET, including the migration kind 2. Callers that need
// another key set it afterwards.
Record notification(int32_t kind, int32_t operation, uint32_t mask, long long companion, long long wristara) {
    auto record = std::make_shared<QJPairsyncAuthObject>();
    record->setClientKey(kind == 1 ? "TOGGLE" : "RESET");
    record->setAuthMask(mask);
    record->setNotification(kind);
    record->setOperationType(operation);
    auto clock = [&](const char* key, long long value) {
        // A negative counter leaves its clock out of the record altogether, which differs from
        // sending a zero.
        if (value < 0)
            return;
        QJAuthSyncVectorClock entry;
        entry.setKey(key);
        entry.setValue(uint32_t(value));
        record->addVectorClocks(entry);
    };
    // The companion's clock goes in first, the same order that the core's own toggles are checked
    // for by index.
    clock("kQJToggleNotificationOnCompanion", companion);
    clock("kQJToggleNotificationOnWristara", wristara);
    return record;
}

} // namespace

// A local change before the sync service resumed (so before the state was created) is still written, into
// a private directory made for it.
TEST_F(AuthSyncCore, AChangeBeforeTheStateExistsMakesItsPrivateDirectory) {
    // checkSyncStoreState is deliberately not called here: addObject has to create the directory
    // and the file by itself.
    auto core = paired();
    core->addObject(notification(1, 0, 1, 1, 1), "AuthorizationAdd");
    EXPECT_FALSE(log.contains("Writing SyncStoreState failed"));
    EXPECT_EQ(modeOf(directory()), mode_t(0700));
    EXPECT_EQ(modeOf(core->statePath()), mode_t(0600));
    // A second core has nothing in memory, so a flag it can see must have come from the file.
    Core reread(hooks());
    reread.setPairedDevice(directory());
    EXPECT_TRUE(stateFlag(reread, "kQJDeltaSyncInProgress"));
}

TEST_F(AuthSyncCore, TheFirstStartWritesThePrivateStateAndAsksForAFullSync) {
    auto core = paired();
    core->checkSyncStoreState();
    EXPECT_FALSE(stateFlag(*core, "kQJDeltaSyncInProgress"));
    EXPECT_TRUE(stateFlag(*core, "kQJSyncedToggleNotification"));
    EXPECT_EQ(stateNumber(*core, "kQJToggleNotificationOnCompanion"), 1);
    EXPECT_EQ(stateNumber(*core, "kQJToggleNotificationOnWristara"), 1);
    EXPECT_EQ(full, std::vector<std::string>{"MissingSyncStoreStateOnDisk"});
    EXPECT_EQ(modeOf(directory()), mode_t(0700));
    EXPECT_EQ(modeOf(core->statePath()), mode_t(0600));

    // Unpaired: nothing is made, and the version check's request is dropped as disconnected.
    Core unpaired(hooks());
    // An empty directory stands for no paired device. The recordings are shared, so the one full
    // sync request counted below is still the first core's.
    unpaired.setPairedDevice("");
    unpaired.checkSyncStoreState();
    unpaired.considerPerformingAForcedFullSync();
    EXPECT_EQ(full.size(), 1u);
    EXPECT_TRUE(log.contains(
        "#authsync Dropping the full sync request FullSyncVersionMismatch, Device is disconnected"));
}

TEST_F(AuthSyncCore, ARefusalAtTheThirdOfFiveLeavesTwoWaitingAndThreePending) {
    auto core = paired();
    core->checkSyncStoreState();
    for (int i = 0; i < 5; ++i)
        core->addObject(decision("com.example." + std::to_string(i), 2), "StandAloneWatchAppAuthorization");
    // Same client, new mask: the count stays at five and the last record now carries 4 instead of
    // 2.
    core->addObject(decision("com.example.4", 4), "StandAloneWatchAppAuthorization");
    ASSERT_EQ(core->pending().size(), 5u) << "a later decision of a client replaces the earlier one";
    EXPECT_EQ(core->pending().back()->authMask(), 4u);
    EXPECT_TRUE(stateFlag(*core, "kQJDeltaSyncInProgress"));

    // Clients 0 and 1 are taken and wait for an ack; client 2 is refused and must stay at the
    // front, or the order of sending would change.
    EXPECT_TRUE(enqueue(*core, 2)) << "more changes remain";
    EXPECT_EQ(core->waitingForAck().size(), 2u);
    EXPECT_EQ(core->pending().size(), 3u);
    EXPECT_EQ(core->pending().front()->clientKey(), "com.example.2");

    // The remaining three fit in a budget of ten, so nothing is left. A default SessionEnd is a
    // sending session that succeeded, and it delivers all five, including the two taken in the
    // earlier pass.
    EXPECT_FALSE(enqueue(*core, 10));
    core->sessionEnded({});
    EXPECT_EQ(delivered.size(), 5u);
    EXPECT_FALSE(stateFlag(*core, "kQJDeltaSyncInProgress"));
}

TEST_F(AuthSyncCore, RetryIntervalsAndTheRetryLimit) {
    struct Case {
        Core::ErrorSource source;
        long code;
        double interval;
    };
    const std::vector<Case> cases = {
        {Core::ErrorSource::Messaging, 23, 5},       {Core::ErrorSource::Messaging, 1, 300},
        {Core::ErrorSource::SyncService, 2005, 305}, {Core::ErrorSource::SyncService, 2023, 305},
        {Core::ErrorSource::SyncService, 2007, 5},   {Core::ErrorSource::SyncService, 1, 300},
        {Core::ErrorSource::MessageTransport, 2, 5}, {Core::ErrorSource::MessageTransport, 9, 300},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Core::retryIntervalFor(c.source, c.code, 42), c.interval) << c.code;
    // For a source without a rule of its own the third argument, the current interval, comes back
    // unchanged. The rows above pass 42 too and never get it back.
    EXPECT_EQ(Core::retryIntervalFor(Core::ErrorSource::Other, 23, 42), 42) << "another domain keeps it";

    auto core = paired();
    core->checkSyncStoreState();
    core->addObject(decision("com.example.a", 2), "r");
    Core::SessionEnd failure;
    failure.failed = true;
    failure.source = Core::ErrorSource::Messaging;
    failure.code = 23;
    // Each failure puts the record back in pending, so the next pass has something to send. The
    // scheduled blocks are not run in the loop; they only pile up, one per failure.
    for (int i = 0; i < 100; ++i) {
        enqueue(*core, 10);
        core->sessionEnded(failure);
    }
    EXPECT_EQ(scheduled.size(), 100u) << "the 100th failure is still retried";
    EXPECT_EQ(delays.back(), 5);
    // Running the block shows what a retry is: a request for a new delta sync, not a resend from
    // within the block.
    scheduled.back()();
    EXPECT_EQ(delta.back(), "FailedDeltaSyncSession");
    enqueue(*core, 10);
    // Failure 101 schedules nothing, so the count stays at 100.
    core->sessionEnded(failure);
    EXPECT_EQ(scheduled.size(), 100u);
    EXPECT_TRUE(log.contains("#Warning #authsync Retry limit reached"));
    EXPECT_EQ(core->pending().size(), 1u)
        << "past the limit the record waits to be sent again, not for an ack";

    // Out of proximity: no retry, and the record waits for the reconnection check.
    auto away = paired();
    away->checkSyncStoreState();
    away->addObject(decision("com.example.b", 2), "r");
    enqueue(*away, 10);
    // The same failure as before, now away from the phone: the record stays among those waiting
    // for an ack instead of returning to pending.
    failure.inProximity = false;
    away->sessionEnded(failure);
    EXPECT_EQ(away->waitingForAck().size(), 1u);
    // Reporting the connection again is what moves the unacknowledged record back to pending.
    away->setNearbyAndConnected(true);
    EXPECT_EQ(away->pending().size(), 1u);
}

TEST_F(AuthSyncCore, ACollisionWithAResetDropsThePendingRecords) {
    auto core = paired();
    core->checkSyncStoreState();
    core->addObject(decision("com.example.a", 2), "r");
    core->addObject(decision("com.example.b", 2), "r");
    // A budget of one splits the records, a waiting for an ack and b pending, so the test covers
    // both queues being emptied.
    enqueue(*core, 1);
    // The collision has to be reported before the session ends; an ordinary failure would return a
    // to pending and schedule a retry, as the retry test shows.
    core->sessionsCollided(true);
    Core::SessionEnd failure;
    failure.failed = true;
    core->sessionEnded(failure);
    EXPECT_TRUE(core->pending().empty());
    EXPECT_TRUE(core->waitingForAck().empty());
    EXPECT_FALSE(stateFlag(*core, "kQJDeltaSyncInProgress"));
    EXPECT_TRUE(scheduled.empty());
}

TEST_F(AuthSyncCore, ToggleRecordsCarryBothCounters) {
    auto core = paired();
    core->checkSyncStoreState();
    // The first start sets both counters to 1. Each send raises the watch's own counter, giving 3
    // after two, and leaves the companion's at 1. Both toggles share one key, so the second
    // replaces the first.
    core->sendToggleNotification();
    core->sendToggleNotification();
    ASSERT_EQ(core->pending().size(), 1u) << "one TOGGLE pending, the second";
    const Record& toggle = core->pending().front();
    EXPECT_EQ(toggle->clientKey(), "TOGGLE");
    EXPECT_EQ(toggle->notification(), QJPairsyncAuthObject::kNotificationToggle);
    ASSERT_EQ(toggle->vectorClocksCount(), 2u);
    EXPECT_EQ(toggle->vectorClocksAtIndex(0).key(), "kQJToggleNotificationOnCompanion");
    EXPECT_EQ(toggle->vectorClocksAtIndex(0).value(), 1u);
    EXPECT_EQ(toggle->vectorClocksAtIndex(1).key(), "kQJToggleNotificationOnWristara");
    EXPECT_EQ(toggle->vectorClocksAtIndex(1).value(), 3u);
    EXPECT_FALSE(stateFlag(*core, "kQJSyncedToggleNotification"));

    // A restart with the toggle unsynced queues it again with " TOGGLE".
    auto again = paired();
    again->checkSyncStoreState();
    ASSERT_EQ(again->pending().size(), 1u);
    EXPECT_EQ(delta.back(), " TOGGLE");
    enqueue(*again, 5);
    again->sessionEnded({});
    EXPECT_TRUE(stateFlag(*again, "kQJSyncedToggleNotification"));
}

// A failed reset session leaves the version as it was, so the forced full sync is asked for again.
TEST_F(AuthSyncCore, OnlyACompletedResetRecordsTheSyncVersion) {
    auto core = paired();
    core->checkSyncStoreState();
    // No version is stored yet, so the check counts as a mismatch and asks for a full sync.
    core->considerPerformingAForcedFullSync();
    EXPECT_EQ(full.back(), "FullSyncVersionMismatch");
    core->resetSessionStarted();
    core->receivedFullSyncRecord(decision("com.example.a", 2));
    Core::SessionEnd reset;
    // This describes a receiving session that carried a reset; failed is the one field changed
    // between the two runs.
    reset.sending = false;
    reset.reset = true;
    reset.failed = true;
    core->sessionEnded(reset);
    EXPECT_EQ(version, -1);
    EXPECT_TRUE(applied.empty()) << "a failed reset's list is not applied";
    reset.failed = false;
    // Starting again must discard the record collected by the failed run: the list applied below
    // holds one record, where a leftover would make it two.
    core->resetSessionStarted();
    core->receivedFullSyncRecord(decision("com.example.a", 2));
    core->sessionEnded(reset);
    EXPECT_EQ(version, 3);
    EXPECT_EQ(applied, std::vector<size_t>{1});
    // The count is taken after the version was stored, so an unchanged count means that the
    // versions now match.
    const size_t requests = full.size();
    core->considerPerformingAForcedFullSync();
    EXPECT_EQ(full.size(), requests);
}

TEST_F(AuthSyncCore, TheToggleMergeByItsVectorClock) {
    // Disk counters are what this side had stored, wire counters what the phone's message carries.
    // The last fields are the outcome: stored counters, calls to switch location services, and the
    // toggle queued in reply, if one is.
    struct Case {
        const char* name;
        long long diskCompanion, diskWristara;
        long long wireCompanion, wireWristara;
        uint32_t wireState, local;
        long long storedCompanion, storedWristara; // after the merge
        std::vector<uint32_t> switched;
        bool queued;
        uint32_t queuedState; // the queued toggle's state
        const char* line;
    };
    // In these rows the stored companion counter is the larger of disk and wire. The watch's
    // counter rises by one just where a reply is queued. With disk 3/3 and wire 4/2, both sides
    // have moved on: the result is 4/4, location services go off because the states differ, and a
    // toggle with state 0 is queued. Location services are set once per row, even when the state
    // is already right.
    const std::vector<Case> cases = {
        {"equal counters, own state", 3, 3, 3, 3, 1, 1, 3, 3, {1}, false, 0, nullptr},
        {"phone ahead", 4, 3, 5, 3, 0, 1, 5, 3, {0}, false, 0, nullptr},
        {"watch ahead, same state",
         3,
         3,
         3,
         2,
         1,
         1,
         3,
         4,
         {1},
         true,
         1,
         "#authsync Resolving vector clock conflict"},
        {"watch ahead, other state",
         3,
         3,
         4,
         2,
         0,
         1,
         4,
         4,
         {0},
         true,
         0,
         "#authsync Resolving the conflict by turning off location services"},
        {"companion behind",
         3,
         3,
         2,
         3,
         1,
         1,
         3,
         4,
         {1},
         true,
         1,
         "#authsync onDiskToggleVersionNumberOnCompanion > onWireToggleVersionNumberOnCompanion"},
    };
    for (const Case& c : cases) {
        // The rows share one fixture, so its recordings are reset. localState needs it as well,
        // because the previous row's merge may have switched it.
        log.clear();
        switched.clear();
        localState = c.local;
        auto core = paired();
        // This must come before the counters are set: it creates the state with both at 1, and the
        // row's disk values then replace them.
        core->checkSyncStoreState();
        core->setStateValue("kQJToggleNotificationOnCompanion", PVNumber::createSInt64(c.diskCompanion),
                            "test");
        core->setStateValue("kQJToggleNotificationOnWristara", PVNumber::createSInt64(c.diskWristara),
                            "test");
        core->applySyncMessage(notification(1, 1, c.wireState, c.wireCompanion, c.wireWristara));
        EXPECT_EQ(stateNumber(*core, "kQJToggleNotificationOnCompanion"), c.storedCompanion) << c.name;
        EXPECT_EQ(stateNumber(*core, "kQJToggleNotificationOnWristara"), c.storedWristara) << c.name;
        EXPECT_EQ(switched, c.switched) << c.name;
        EXPECT_EQ(core->pending().size(), c.queued ? 1u : 0u) << c.name;
        // A failed EXPECT does not stop the test, and front() on an empty queue is undefined,
        // hence the second condition.
        if (c.queued && !core->pending().empty()) {
            EXPECT_EQ(core->pending().front()->authMask(), c.queuedState) << c.name;
            EXPECT_EQ(core->pending().front()->vectorClocksAtIndex(1).value(), uint32_t(c.storedWristara))
                << c.name;
        }
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.name;
        }
        // Without this, the next row would start from this row's file, and a toggle still marked
        // unsynced there would be queued again and upset the pending count.
        std::filesystem::remove_all(directory());
    }
}

TEST_F(AuthSyncCore, ResetMigrationAndDeleteRecords) {
    auto core = paired();
    core->checkSyncStoreState();
    // Drops the request made by the first start, so that the comparison below holds the two resets
    // alone.
    full.clear();
    // Kind 0 is tried with operations 1 and 2; both lead to a reset followed by a request for a
    // full sync.
    core->applySyncMessage(notification(0, 1, 0, -1, -1));
    core->applySyncMessage(notification(0, 2, 0, -1, -1));
    EXPECT_EQ(applyCalls, (std::vector<std::string>{"reset", "reset"}));
    EXPECT_EQ(full, (std::vector<std::string>{"ResetNotification", "ResetNotification"}));

    // Built as a toggle, kind 1, but with operation 3: the delete operation is looked at before
    // the kind, so the record never reaches the toggle merge.
    auto deleted = notification(1, 3, 0, -1, -1);
    deleted->setClientKey("com.example.gone");
    core->applySyncMessage(deleted);
    EXPECT_EQ(applyCalls.back(), "delete com.example.gone")
        << "a DELETE goes to the client manager whatever it holds";

    // Gives the migration something pending to drop.
    core->addObject(decision("com.example.a", 2), "r");
    core->applySyncMessage(notification(2, 1, 0, -1, -1));
    EXPECT_TRUE(core->pending().empty());
    EXPECT_TRUE(stateFlag(*core, "kQJMigrationSyncInProgress"));
    EXPECT_FALSE(stateFlag(*core, "kQJDeltaSyncInProgress"));
    EXPECT_EQ(stateNumber(*core, "kQJToggleNotificationOnWristara"), 1);
    auto restarted = paired();
    full.clear();
    restarted->checkSyncStoreState();
    // The state file exists this time, so the reason is the unfinished migration and not a missing
    // state.
    EXPECT_EQ(full, std::vector<std::string>{"MigrationSync"});
    Core::SessionEnd reset;
    reset.sending = false;
    reset.reset = true;
    restarted->sessionEnded(reset);
    // The finished reset removes the key instead of storing false. The key is looked up directly
    // because stateFlag could not tell the two apart.
    EXPECT_FALSE(restarted->state()->valueForKey("kQJMigrationSyncInProgress"));
}

// A later record for a client key replaces an older one wherever the older waits, and records go out in
// the order they were made.
TEST_F(AuthSyncCore, ALaterRecordReplacesAnOlderOneWhereverItWaits) {
    // Joins key and mask into one string, so that a single comparison checks content and order
    // together.
    auto keysAndMasks = [](const std::deque<Record>& records) {
        std::vector<std::string> out;
        for (const Record& r : records)
            out.push_back(r->clientKey() + "/" + std::to_string(r->authMask()));
        return out;
    };
    Core::SessionEnd failure;
    failure.failed = true;
    failure.source = Core::ErrorSource::SyncService;
    // A failure that is retried, so records come back to pending instead of being dropped.
    failure.code = 2007;

    // Both decisions of a client taken by one session in two passes: the failed session returns the
    // later one only, ahead of what was queued after it.
    auto core = paired();
    core->checkSyncStoreState();
    core->addObject(decision("com.example.app", 4), "r");
    // The first pass takes app/4. The second takes app/1 and refuses other/2, so one session holds
    // two decisions of the same client. On failure app/4 is dropped as outdated, and app/1 returns
    // ahead of other/2 and the toggle.
    enqueue(*core, 1);
    core->addObject(decision("com.example.app", 1), "r");
    core->addObject(decision("com.example.other", 2), "r");
    enqueue(*core, 1);
    core->sendToggleNotification();
    core->sessionEnded(failure);
    EXPECT_EQ(keysAndMasks(core->pending()),
              (std::vector<std::string>{"com.example.app/1", "com.example.other/2", "TOGGLE/1"}));
    EXPECT_TRUE(core->waitingForAck().empty());

    // A delivered decision whose client has a later one pending leaves the client undelivered until
    // the later one arrives.
    auto later = paired();
    later->addObject(decision("com.example.app", 4), "r");
    enqueue(*later, 10);
    // The new decision arrives while the old one is under way. Marking the client delivered at the
    // first success would lose track of mask 1, so the core asks for another delta sync instead.
    later->addObject(decision("com.example.app", 1), "r");
    later->sessionEnded({});
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(delta.back(), "PendingDeltaSync");
    enqueue(*later, 10);
    later->sessionEnded({});
    EXPECT_EQ(delivered, std::vector<std::string>{"com.example.app"});

    // A start-up check that runs after records were queued (a resume that succeeded late) rebuilds
    // them: the rebuilt ones replace the queued ones.
    auto late = paired();
    late->addObject(decision("com.example.app", 4), "r");
    late->sendToggleNotification();
    // The hook now reports the decision that is already queued, and the toggle is unsynced too.
    // The check rebuilds both, yet two records remain, not four, with the decision ahead of the
    // toggle.
    unsynced = {decision("com.example.app", 4)};
    late->checkSyncStoreState();
    EXPECT_EQ(keysAndMasks(late->pending()), (std::vector<std::string>{"com.example.app/4", "TOGGLE/1"}));
}
