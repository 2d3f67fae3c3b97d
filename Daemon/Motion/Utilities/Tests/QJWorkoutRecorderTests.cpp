// The workout recorder on the main silo and the virtual clock below a temporary root, its publisher
// against a loopback study server: the token bucket (one token, refused 3 days later, granted after 7),
// a clock that went back, free space equal to the minimum, the server's sampling value (1.5, a string,
// none), re-registration after the 10th publication, de-escalation on customer and internal builds, the
// deferred stop and the recording it keeps for its publication, the real data-protection manager at a late
// start, and the working directory's confinement (no place outside the root, no link followed).
#include "Daemon/Motion/Utilities/QJWorkoutRecorder.h"

#include "Daemon/Core/DataProtection/QJDataProtectionManager.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVStudyTestKey.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestHTTPServer.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using pvtest::HTTPServer;
using Ms = QJMotionStateMediator_Type;
using Dp = QJDataProtectionManager_Type;

// In seconds, the unit of the monotonic clock that the token bucket is fed with.
constexpr double kDay = 86400;

// Drives one recorder by calling its notification handlers directly. The environment callbacks
// read the fixture's members at each call, so a test can change the build kind, the clock or the
// free space while the recorder runs.
class Recorder : public ::testing::Test {
protected:
    void SetUp() override {
        // With no service replaced and a miss meaning unsupported, the vendor offers no services,
        // and the tests deliver the notifications themselves.
        universe->vendor()->setServiceReplacementMap({}, QJServiceVendor::kMissBehaviorUnsupported);
        pvsim::PowerSources::set(1, PVDictionary::create({{"CurrentCapacity", PVNumber::createSInt64(80)},
                                                          {"ExternalConnected", PVBoolean::create(true)}}));
        settings.put("WorkoutRecorderAlwaysOn", true);
        // The publisher talks to the fixture's own server, which is plain HTTP on loopback and
        // therefore needs the setting that allows it.
        settings.put("WorkoutRecorderPublisherHost", http.url(""));
        settings.put("WorkoutRecorderPublisherAllowLoopbackHTTP", true);
        settings.put("WorkoutRecorderPublisherAuthorization", std::string("AUTH"));
        settings.put("WorkoutRecorderPublisherCertificate", pvtest::studyTestKey().base64());
        settings.put("WorkoutRecorderPublisherStudyUUID", std::string("b2789bae-2f31-4262-b4bd-e2d01660c5dc"));
        settings.put("WorkoutRecorderListenersVitaraInfoDisable", true);
        environment.isInternalBuild = [this] { return internal; };
        environment.monotonicSeconds = [this] { return monotonic; };
        // A draw just below 1 is let through by a sampling of 1.0 and refused when no sampling is
        // set, so the result does not depend on chance.
        environment.samplingDraw = [] { return 0.999; };
        environment.freeSpace = [this](const std::string&) -> std::optional<uint64_t> { return freeSpace; };
        environment.sources = [] { return QJWorkoutRecording::Sources{}; };
    }
    void TearDown() override {
        // The recorder goes first, then the drain runs what is still queued while the server, the
        // settings and the clock are alive, since members are destroyed only after TearDown.
        recorder.reset();
        pvtest::drain();
        pvsim::PowerSources::reset();
    }
    // The assignment builds the new recorder before it destroys the old one. A test that starts a
    // second recorder on the same directory therefore resets the first beforehand.
    void make() {
        recorder = std::make_unique<QJWorkoutRecorder>(universe, &settings, environment);
        recorder->beginService();
    }
    // Service begun, unlocked since boot (the publisher made) and registered with the server.
    void ready() {
        make();
        // A failed ASSERT here returns from ready() only, and the calling test goes on with its
        // next line.
        ASSERT_FALSE(recorder->workingDirectory().empty());
        Dp::NotificationData data;
        data.deviceUnlockedSinceBoot = true;
        recorder->onDataProtectionNotification(Dp::kNotificationDeviceUnlockedSinceFirstBoot, data);
        // Lets timers due within 20 ms fire and runs their work. Registration has to be finished
        // by then, because canPublish() is required right after.
        clock.advance(0.02);
        pvtest::drain();
        ASSERT_TRUE(recorder->publisher() && recorder->publisher()->canPublish());
    }
    // Every byte of the session id gets the same number, so two events belong to one session
    // exactly when their session arguments are equal.
    void event(int32_t type, int32_t workout, uint8_t session) {
        Ms::NotificationData data;
        data.workoutEvent.eventType = type;
        data.workoutEvent.workoutType = workout;
        data.workoutEvent.sessionId.fill(session);
        recorder->onMotionStateMediatorNotification(Ms::kNotificationWorkoutEvent, data);
    }
    // rfind with position 0 matches only at the start of the target, which makes this a prefix
    // count. Registration and configuration targets carry more text after the prefix.
    size_t requestsTo(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& r : http.requests())
            n += r.target.rfind(prefix, 0) == 0;
        return n;
    }
    // Returns 999 when the cache has no value for the key. The counts in these tests stay at 10 or
    // below, so 999 cannot be mistaken for one.
    uint32_t cachedCount(const char* key) const {
        uint32_t value = 999;
        QJDaemonCache::instance()->get(key, value);
        return value;
    }

    // Members are built in this order and destroyed in reverse: the clock and the root exist
    // before anything that uses them, and the recorder, declared last, goes first.
    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    // Guards configurationAnswer. Both are declared before the server so that they outlive the
    // thread that reads them.
    std::mutex answerMutex;
    std::string configurationAnswer = "{}"; // the server's thread reads it
    // Registration is answered with 201 and a usable subject and token, configuration with 200 and
    // the current answer, and everything else, submissions included, with 202.
    HTTPServer http{[this](const HTTPServer::Request& r) {
        if (r.target.rfind("/ingest/v2/register/", 0) == 0)
            return HTTPServer::answer(201, "{\"subjectId\":\"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\",\"token\":\"t0k\"}");
        if (r.target.rfind("/ingest/v1/config/", 0) == 0) {
            std::lock_guard lock(answerMutex);
            return HTTPServer::answer(200, configurationAnswer);
        }
        return HTTPServer::answer(202, "{}");
    }};
    QJFakeMotionSettings settings;
    std::shared_ptr<QJIntersiloUniverse> universe =
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    QJWorkoutRecorder::Environment environment;
    bool internal = false;
    double monotonic = 1000;
    // 1 TiB, far above the minimum, so free space refuses nothing unless a test lowers it.
    uint64_t freeSpace = uint64_t(1) << 40;
    std::unique_ptr<QJWorkoutRecorder> recorder;
};

TEST_F(Recorder, OneTokenRefusedThreeDaysLaterGrantedAfterSeven) {
    settings.put("WorkoutRecorderRateLimitingSampling", 1.0);
    ready();
    EXPECT_TRUE(recorder->acquireToken());
    EXPECT_EQ(cachedCount(QJWorkoutRecorder::kRateLimitingCountKey), 0u);
    // The refused attempt on day 3 must not restart the wait. The 4 days added afterwards complete
    // the 7 days since the token was taken at 1000, and the grant comes at 605800.
    monotonic += 3 * kDay;
    EXPECT_FALSE(recorder->acquireToken());
    EXPECT_TRUE(log.contains("Unable to aquire token...no available tokens."));
    monotonic += 4 * kDay;
    EXPECT_TRUE(recorder->acquireToken()) << "7 days after the first";
    // The week brought back a single token, and the line above has spent it.
    EXPECT_FALSE(recorder->acquireToken());
}

TEST_F(Recorder, AClockThatWentBackResetsTheLastUpdateAndAddsNothing) {
    settings.put("WorkoutRecorderRateLimitingSampling", 1.0);
    ready();
    EXPECT_TRUE(recorder->acquireToken());
    monotonic = 10; // a reboot: the monotonic clock starts again
    // The elapsed time would be 10 - 1000 = -990 seconds. Nothing is added to the bucket, but the
    // last update moves to 10, otherwise the refill would wait until the clock had passed its old
    // value again.
    EXPECT_FALSE(recorder->acquireToken());
    double last = 0;
    ASSERT_TRUE(QJDaemonCache::instance()->get(QJWorkoutRecorder::kRateLimitingLastUpdateKey, last));
    EXPECT_EQ(last, 10);
    // Exactly 7 days after the reset time, so the wait is counted from 10 and not from the earlier
    // 1000.
    monotonic = 10 + 7 * kDay;
    EXPECT_TRUE(recorder->acquireToken());
}

// The bucket refills by the daemon's own clock, read as the daemon reads it: a watch asleep for most of
// the week has still waited the week.
TEST_F(Recorder, TheBucketRefillsByTheClockThatCountsTimeAsleep) {
    // Has to be replaced before ready(), because make() hands the environment to the recorder's
    // constructor.
    environment.monotonicSeconds = QJWorkoutRecorder::Environment::platform().monotonicSeconds;
    settings.put("WorkoutRecorderRateLimitingSampling", 1.0);
    ready();
    EXPECT_TRUE(recorder->acquireToken());
    // sleep() rather than advance(): the time passes with the device asleep, which a clock that
    // stops during sleep would not count.
    clock.sleep(3 * kDay);
    EXPECT_FALSE(recorder->acquireToken());
    clock.sleep(4 * kDay);
    EXPECT_TRUE(recorder->acquireToken()) << "7 days after the first, most of them asleep";
    double last = 0;
    ASSERT_TRUE(QJDaemonCache::instance()->get(QJWorkoutRecorder::kRateLimitingLastUpdateKey, last));
    // Exact equality holds because the virtual clock has not moved since the last acquireToken().
    EXPECT_EQ(last, QJCommonGetKernelMonotonicClock()) << "the kept time is the kernel clock's";
}

TEST_F(Recorder, SamplingAndBuildsDecideBeforeTheBucket) {
    ready();
    EXPECT_FALSE(recorder->acquireToken()) << "nothing set the sampling";
    EXPECT_TRUE(log.contains("Unable to aquire token...sampled."));
    // The recorder already running sees the change at its next question about the build, with no
    // restart.
    internal = true;
    EXPECT_TRUE(recorder->acquireToken()) << "internal builds bypass";
    // Neither the sampled refusal nor the internal grant wrote a count, so the key is still
    // absent.
    EXPECT_EQ(cachedCount(QJWorkoutRecorder::kRateLimitingCountKey), 999u) << "the bucket untouched";
}

TEST_F(Recorder, FreeSpaceEqualToTheMinimumRefuses) {
    make();
    // 209715200 bytes are 200 * 1024 * 1024, or 200 MiB. The comparison is strict: exactly that
    // much is refused, and one byte more is enough.
    freeSpace = 209715200;
    EXPECT_FALSE(recorder->workingDirectoryHasSufficientFreeSpace());
    freeSpace += 1;
    EXPECT_TRUE(recorder->workingDirectoryHasSufficientFreeSpace());
}

TEST_F(Recorder, TheServersSamplingIsKeptOnlyWithinZeroToOne) {
    make();
    struct Case {
        const char* name;
        PVTypeRef value;
        bool kept;
    };
    // The string "0.5" is not converted to a number, and the integer 1 shows that the upper bound
    // itself is accepted.
    const Case cases[] = {{"0.25", PVNumber::createDouble(0.25), true},
                          {"1.5", PVNumber::createDouble(1.5), false},
                          {"a string", PVString::create("0.5"), false},
                          {"none", nullptr, false},
                          {"1", PVNumber::createSInt64(1), true},
                          {"negative", PVNumber::createDouble(-0.1), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An older value is planted before each case. A refused or absent value must therefore
        // remove what was kept, not merely fail to replace it.
        QJDaemonCache::instance()->set(QJWorkoutRecorder::kSamplingKey, 0.75);
        auto configuration = c.value ? PVDictionary::create({{QJWorkoutRecorder::kSamplingKey, c.value}})
                                     : PVDictionary::create({});
        recorder->handleResponse(configuration);
        double cached = -1;
        EXPECT_EQ(QJDaemonCache::instance()->get(QJWorkoutRecorder::kSamplingKey, cached), c.kept);
    }
}

// The server's configuration reaches the recorder through its own publisher: the sampling it carries is
// what the recorder keeps.
TEST_F(Recorder, TheServersConfigurationAnswerSetsTheKeptSampling) {
    {
        // Set before ready(), which triggers the request. The lock is released at the end of the
        // block, since the server's handler needs it to answer.
        std::lock_guard lock(answerMutex);
        configurationAnswer = "{\"WorkoutRecorderRateLimitingSampling\":0.25}";
    }
    // With no earlier value left in the cache, a 0.25 read later can only come from the server's
    // answer.
    QJDaemonCache::instance()->clear(QJWorkoutRecorder::kSamplingKey, -1);
    ready();
    double cached = -1;
    // The answer arrives through the server's thread, so the cache is polled rather than read
    // once.
    EXPECT_TRUE(pvtest::waitUntil(
        [&] { return QJDaemonCache::instance()->get(QJWorkoutRecorder::kSamplingKey, cached) && cached == 0.25; }))
        << "cached " << cached;
    EXPECT_EQ(requestsTo("/ingest/v1/config/b2789bae-2f31-4262-b4bd-e2d01660c5dc"), 1u);
}

TEST_F(Recorder, TheTenthPublicationReregisters) {
    // Without this, the single token of the bucket would allow only the first of the ten
    // recordings.
    settings.put("WorkoutRecorderRateLimitingDisable", true);
    ready();
    // Default notification data means that protected data is available, which publishing requires.
    Dp::NotificationData available;
    recorder->onDataProtectionNotification(Dp::kNotificationEncryptedDataAvailability, available);
    for (int i = 1; i <= 10; ++i) {
        SCOPED_TRACE(i);
        event(Ms::kEventStart, 2, uint8_t(i));
        ASSERT_TRUE(recorder->recording());
        EXPECT_TRUE(recorder->isPowerAssertionTaken());
        event(Ms::kEventStop, 2, uint8_t(i));
        // 181 seconds outlast the delay of the deferred stop, so the recording is stopped,
        // published and released within the round.
        clock.advance(181);
        pvtest::drain();
        EXPECT_FALSE(recorder->recording());
        EXPECT_FALSE(recorder->isPowerAssertionTaken());
        // The count runs from 1 to 9, and the tenth publication sets it back to 0 as it registers
        // anew.
        EXPECT_EQ(cachedCount(QJWorkoutRecorder::kPublishedCountKey), i == 10 ? 0u : uint32_t(i));
    }
    EXPECT_EQ(requestsTo("/ingest/v2/submit"), 10u);
    // One registration comes from ready(), the other from the tenth publication.
    EXPECT_EQ(requestsTo("/ingest/v2/register/"), 2u) << "registered again after the 10th";
}

TEST_F(Recorder, DeEscalationPublishesOnlyOnInternalBuilds) {
    settings.put("WorkoutRecorderRateLimitingDisable", true);
    ready();
    Dp::NotificationData available;
    recorder->onDataProtectionNotification(Dp::kNotificationEncryptedDataAvailability, available);
    // An update with the unknown workout type starts a recording without any start event, and an
    // update with type 0 ends it at once, with no deferred stop to wait for.
    event(Ms::kEventUpdate, Ms::kWorkoutUnknown, 1);
    ASSERT_TRUE(recorder->recording());
    EXPECT_TRUE(log.contains("Received an AP escalation."));
    event(Ms::kEventUpdate, 0, 1);
    pvtest::drain();
    EXPECT_FALSE(recorder->recording());
    EXPECT_EQ(requestsTo("/ingest/v2/submit"), 0u) << "customer build: stopped, not published";
    // Switched between the two rounds, so the same recorder handles the same pair of events with
    // the opposite result.
    internal = true;
    event(Ms::kEventUpdate, Ms::kWorkoutUnknown, 2);
    ASSERT_TRUE(recorder->recording());
    event(Ms::kEventUpdate, 0, 2);
    pvtest::drain();
    EXPECT_EQ(requestsTo("/ingest/v2/submit"), 1u);
}

TEST_F(Recorder, TheDeferredStopIsCancelledByTheSameSessionAndKeptByASecondEnd) {
    settings.put("WorkoutRecorderRateLimitingDisable", true);
    ready();
    // A stop with nothing recording must arm no timer that could later end a recording started in
    // the meantime.
    event(Ms::kEventStop, 2, 1);
    EXPECT_TRUE(log.contains("Unable to schedule stop, not currently recording."));
    event(Ms::kEventStart, 2, 1);
    ASSERT_TRUE(recorder->recording());
    event(Ms::kEventStop, 2, 1);
    EXPECT_TRUE(recorder->isDeferredStopArmed());
    clock.advance(100);
    event(Ms::kEventStop, 2, 1);
    EXPECT_TRUE(log.contains("Deferred stop already scheduled."));
    event(Ms::kEventStart, 2, 1);
    EXPECT_TRUE(log.contains("Canceling deferred stop."));
    EXPECT_FALSE(recorder->isDeferredStopArmed());
    // 300 seconds after the first stop, well past its delay: a timer that had survived the
    // cancellation would have ended the recording by now.
    clock.advance(200);
    EXPECT_TRUE(recorder->recording() && recorder->recording()->stopTime() == 0) << "still recording";
    // Another session's start neither replaces the running recording nor takes it over, as the
    // stop for session 1 below still applies.
    event(Ms::kEventStart, 2, 9);
    EXPECT_TRUE(log.contains("Unable to start workout recording, already recording."));
    // Locked at the stop: the recording waits for the unlock to be published.
    event(Ms::kEventStop, 2, 1);
    Dp::NotificationData locked;
    locked.availability = Dp::kDataAvailabilityUnavailable;
    // The device locks after the stop is armed but before it fires, so it is the state at firing
    // time that decides whether to publish.
    recorder->onDataProtectionNotification(Dp::kNotificationEncryptedDataAvailability, locked);
    clock.advance(181);
    pvtest::drain();
    EXPECT_TRUE(log.contains("Deferring publishing of workout recording until device is unlocked."));
    ASSERT_TRUE(recorder->recording());
    Dp::NotificationData available;
    recorder->onDataProtectionNotification(Dp::kNotificationEncryptedDataAvailability, available);
    pvtest::drain();
    EXPECT_FALSE(recorder->recording());
    EXPECT_EQ(requestsTo("/ingest/v2/submit"), 1u);
}

TEST_F(Recorder, ARecordingKeptForItsPublicationOutlivesAStopWithoutOne) {
    // Locked at the deferred stop, the recording waits for the unlock; a de-escalation (a stop without
    // publication on a customer build) or a second stop meanwhile is not the kept recording's end.
    settings.put("WorkoutRecorderRateLimitingDisable", true);
    ready();
    // The device is locked before the start: a lock holds back the publication, not the recording.
    Dp::NotificationData locked;
    locked.availability = Dp::kDataAvailabilityUnavailable;
    recorder->onDataProtectionNotification(Dp::kNotificationEncryptedDataAvailability, locked);
    event(Ms::kEventStart, 2, 1);
    ASSERT_TRUE(recorder->recording());
    event(Ms::kEventStop, 2, 1);
    clock.advance(181);
    pvtest::drain();
    // A stop time other than 0 on a recording still held marks it as finished and waiting for its
    // publication.
    ASSERT_TRUE(recorder->recording() && recorder->recording()->stopTime() != 0);
    // Copied before the extra stops, so the comparison below shows that they left the same files
    // in place.
    const std::vector<std::string> files = recorder->recording()->recordingURLs();
    event(Ms::kEventUpdate, 0, 1);
    recorder->stopRecordingShouldPublish(false);
    pvtest::drain();
    ASSERT_TRUE(recorder->recording()) << "the stopped recording still waits for the unlock";
    EXPECT_EQ(recorder->recording()->recordingURLs(), files);
    // Waiting for the unlock must not keep the device awake: the assertion ends with the
    // recording, not with its publication.
    EXPECT_FALSE(recorder->isPowerAssertionTaken());
    Dp::NotificationData available;
    recorder->onDataProtectionNotification(Dp::kNotificationEncryptedDataAvailability, available);
    EXPECT_TRUE(pvtest::waitUntil([&] { return requestsTo("/ingest/v2/submit") == 1; }));
    EXPECT_FALSE(recorder->recording());
}

// The data-protection notifications come from the real manager of the recorder's vendor: a service started
// after the first unlock still makes its publisher (the manager hands its last data to a late client), and
// the lock and the unlock say whether a recording may be published.
TEST_F(Recorder, TheRealDataProtectionManagerMakesThePublisherOfALateStart) {
    pvsim::KeyBag::reset(); // unlocked since boot
    // Registers the real class, and the separate vendor below has no replacement map, so the
    // recorder gets the manager itself instead of the fixture's empty vendor.
    QJDataProtectionManagerAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    ASSERT_TRUE(vendor->isServiceEnabled("QJDataProtectionManager"));
    recorder = std::make_unique<QJWorkoutRecorder>(std::make_shared<QJIntersiloUniverse>(QJSilo::main(), vendor),
                                                   &settings, environment);
    recorder->beginService();
    EXPECT_TRUE(pvtest::waitUntil([&] { return recorder->publisher() != nullptr; }));
    EXPECT_TRUE(recorder->isDeviceUnlocked());
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateLocked);
    pvtest::drain();
    EXPECT_FALSE(recorder->isDeviceUnlocked());
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvtest::drain();
    EXPECT_TRUE(recorder->isDeviceUnlocked());
    // The order matters: the recorder stops being a client and is destroyed before its vendor
    // retires the manager, and the shared instance is reset only after the retirement has drained.
    recorder->endService();
    recorder.reset();
    clock.advance(2); // the manager's transaction after the unlock ends
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    QJDataProtectionManager::resetSharedInstanceForTesting();
    pvtest::drain();
    pvsim::KeyBag::reset();
}

TEST_F(Recorder, TheWorkingDirectoryStaysBelowTheRootAndNoLinkIsFollowed) {
    // The default: below the cache directory, 0700, emptied at every start.
    make();
    const std::string directory = recorder->workingDirectory();
    ASSERT_FALSE(directory.empty());
    EXPECT_EQ(directory.rfind(root.path(""), 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(directory.c_str(), &st), 0);
    // The mask drops the file-type bits that stat also reports and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // next start.
    std::ofstream(directory + "/left-over") << "x";
    recorder.reset();
    make();
    EXPECT_NE(::access((directory + "/left-over").c_str(), F_OK), 0);
    recorder.reset();

    // Outside the root: refused, the service inactive.
    settings.put("WorkoutRecorderWorkingDirectory", std::string("/../../tmp/elsewhere"));
    make();
    EXPECT_TRUE(recorder->workingDirectory().empty());
    EXPECT_TRUE(log.contains("Unable to create working directory"));
    recorder.reset();

    // A link in its place: refused, and what it points at is kept.
    const std::string outside = root.path("kept");
    ::mkdir(outside.c_str(), 0700);
    std::ofstream(outside + "/precious") << "x";
    // The link's target also lies below the root, so the refusal is due to the link itself and not
    // to where it leads. Since each start empties the working directory, following the link would
    // delete the file planted there.
    const std::string link = root.path("var/linked");
    ::mkdir(root.path("var").c_str(), 0755);
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    settings.put("WorkoutRecorderWorkingDirectory", std::string("/var/linked"));
    make();
    EXPECT_TRUE(recorder->workingDirectory().empty());
    EXPECT_EQ(::access((outside + "/precious").c_str(), F_OK), 0);
}

} // namespace
