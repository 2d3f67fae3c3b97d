// The session's motion, calibration and sensor-recorder requests and the health client, over real
// sockets against the service doubles.
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"
#include "Daemon/Core/ClientManagement/QJDaemonSpringTrackingClient.h"
#include "Daemon/Core/ClientManagement/QJVerbenametryPauseScope.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestDouble.h"
#include "Daemon/Core/ClientManagement/Tests/QJMotionServiceDoubles.h"
#include "Daemon/Core/ClientManagement/Tests/QJMotionTestSupport.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDate.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/MotionFramework/JXSignificantElevationSample.h"
#include "Platform/MotionFramework/JXSleepData.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"
#include "Shared/IPC/QJConnectionMessageNames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <random>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The manager double and each test client are built with this one name, which is how a client
// reaches the manager of its own test.
constexpr const char* kService = "com.veltrix.test.motion";
// The tests show two outcomes without this entitlement: recorder, dump and spring tracking
// requests answer 105, while the health requests, which have an entitlement of their own, answer
// 111 once that one is granted.
constexpr const char* kActivity = "com.veltrix.vantaged.activity";
// A hardware code whose motion capabilities include the sensor recorder (0x800000 and 0x2000).
constexpr uint32_t kRecorderHardware = 79;

// Each test builds its situation in steps: withDoubles() if the services are to exist, then the
// entitlements, then a client. A test that changes the entitlements midway opens a new client
// afterwards rather than going on with the old one. Replies come back through qjtest::ask; what
// reached the services is read through state().
class MotionRequests : public ::testing::Test {
protected:
    // Takes the granted entitlements, the device profile and the dump files. It is declared before
    // the log and the manager, so it is destroyed after both.
    pvtest::TemporaryRoot root;
    // Collects over the whole test, so contains() also finds lines of earlier steps. A test that
    // expects a line to be absent after a step that logged it has to clear the log in between.
    pvtest::LogCapture log;
    // Held by pointer so that SetUp can build it after the hardware code is set and TearDown can
    // end it before that code is dropped.
    std::unique_ptr<qjtest::ClientManagerDouble> manager;

    // The hardware code and the service state are put in place before the manager is made, so it
    // does not start on what an earlier test left behind. The doubles are not registered here.
    void SetUp() override {
        // 0755 lets other users list and enter the directory but leaves writing to the owner.
        chmod(root.path().c_str(), 0755);
        QJPlatformInfo::resetCachesForTesting(kRecorderHardware);
        qjtest::resetMotionServiceState();
        manager = std::make_unique<qjtest::ClientManagerDouble>(kService);
    }
    // The manager goes first, while the hardware code it ran with still holds; then the caches are
    // reset without a code, so that this fixture's code does not stay for other tests.
    void TearDown() override {
        manager.reset();
        QJPlatformInfo::resetCachesForTesting();
    }
    // Not part of SetUp, because several tests need the services to be missing: that is how the
    // 104 and 109 answers and the order of the checks are seen.
    void withDoubles() { qjtest::registerMotionServiceDoubles(); }
    // A MET-minute query of a range in the plain {start, end} form.
    static QJConnectionMessageRef askMetMinutes(qjtest::TestClient& client, double start, double end) {
        // The range is nested: the payload has one entry, and its value is a dictionary with the
        // start and the end. Both are absolute times in seconds, as the callers work them out from
        // PVAbsoluteTimeGetCurrent().
        return qjtest::ask(client, "Health/kQJConnectionMessageMetMinutesQuery",
                           {{kJXTimeRangeKey, PVDictionary::create(qjtest::entries(
                                                  {{kJXTimeRangeStart, start}, {kJXTimeRangeEnd, end}}))}});
    }
    // Runs f with the service state locked, since the state is shared with the doubles, and
    // returns the result by value so that nothing refers to the state after the unlock. A lambda
    // that only assigns ends in ", 0" to return an int instead of a copy of what it assigned. The
    // mutex is not recursive: f must not call state() again.
    template <class F> auto state(F&& f) {
        std::lock_guard<std::mutex> lock(qjtest::motionServiceMutex());
        return f(qjtest::motionServiceState());
    }
};

// Gives the whole file from its start, whatever the descriptor's position was. A read error ends
// the loop just as the end of the file does, and what was read up to then is returned.
std::string readAll(int fd) {
    std::string text;
    char buffer[256];
    // A descriptor sent over a socket shares its file offset with the sender's. After the service
    // has written, the offset stands behind the text, and a read without this seek would find
    // nothing.
    lseek(fd, 0, SEEK_SET);
    // n is signed because read() gives -1 on an error; as an unsigned number that would pass the
    // test for more than zero.
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, size_t(n));
    return text;
}

} // namespace

TEST_F(MotionRequests, DataByIdentifierComesInASealedMemoryFileOfItsOwn) {
    withDoubles();
    qjtest::grantEntitlements(root, {kActivity});
    // Five sample bytes: few enough to tell the length of the data from the size of the file that
    // carries it.
    state([](qjtest::MotionServiceState& s) { return s.samples = {1, 2, 3, 4, 5}, 0; });
    qjtest::TestClient client(kService);
    auto request = qjtest::entries({{kJXSensorRecorderDataType, 0},
                                    {kJXSensorRecorderIdentifier, 7},
                                    {kJXSensorRecorderMetaIdentifier, 9}});
    // The same request is sent twice on one session, so that the two replies can be compared for
    // sharing a file.
    auto first = qjtest::ask(client, "kQJConnectionMessageSensorRecorderGetDataByID", request);
    auto second = qjtest::ask(client, "kQJConnectionMessageSensorRecorderGetDataByID", request);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->name(), "kQJConnectionMessageSensorRecorderGetDataByID");
    // The reply states the length of the samples, 5, while the file is 147456 bytes long whatever
    // it holds here. A reader has to go by this length and not by the file's size.
    EXPECT_EQ(qjtest::numberIn(first, kJXSensorRecorderDataLength), 5.0);
    const int fd = first->getFileDescriptor(0);
    const int other = second->getFileDescriptor(0);
    ASSERT_GE(fd, 0);
    ASSERT_GE(other, 0);

    struct stat st {
    }, otherSt{};
    ASSERT_EQ(fstat(fd, &st), 0);
    // Two descriptors have different numbers even when they refer to one file, so the comparison
    // below needs the inode of each.
    ASSERT_EQ(fstat(other, &otherSt), 0);
    EXPECT_EQ(st.st_size, 147456);
    EXPECT_NE(st.st_ino, otherSt.st_ino); // each request has its own file
    // The result is masked with the three seals that matter here; a further one, such as
    // F_SEAL_SEAL, would not make the comparison fail.
    const int seals = fcntl(fd, F_GET_SEALS);
    EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW),
              F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW);

    // The client can read the samples but neither write, resize nor map the file writable.
    unsigned char bytes[6] = {};
    // One byte more than there are samples is read: the sixth must be 0, which shows that nothing
    // else follows the samples directly.
    ASSERT_EQ(pread(fd, bytes, sizeof bytes, 0), 6);
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 6), (std::vector<unsigned char>{1, 2, 3, 4, 5, 0}));
    EXPECT_EQ(pwrite(fd, "x", 1, 0), -1);
    // One resize goes below the 147456 bytes and the next, to 1 << 20 = 1048576, above them, so
    // the seal against shrinking and the one against growing are each tried.
    EXPECT_EQ(ftruncate(fd, 16), -1);
    EXPECT_EQ(ftruncate(fd, 1 << 20), -1);
    // MAP_SHARED matters: writes through a shared mapping would reach the file, whereas a private
    // writable mapping would only change pages of the process itself.
    EXPECT_EQ(mmap(nullptr, 147456, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
    void* readable = mmap(nullptr, 147456, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(readable, MAP_FAILED);
    // Index 4 is the fifth and last sample, so the mapping shows the same bytes as the read did.
    EXPECT_EQ(static_cast<unsigned char*>(readable)[4], 5);
    munmap(readable, 147456);
    close(fd);
    close(other);
    // Both requests reached the recorder, each as a pair of the identifier, 7, and the meta
    // identifier, 9. The second was not answered from the first one's result.
    EXPECT_EQ(state([](qjtest::MotionServiceState& s) { return s.dataRequests; }),
              (std::vector<std::pair<uint64_t, uint64_t>>{{7, 9}, {7, 9}}));
}

// The entitlement comes first: without it a well-formed request gets 105. With it, the payload is
// judged, and only a request that passes gets to the recorder.
TEST_F(MotionRequests, SensorRecorderRequestsFollowTheirRulesInOrder) {
    withDoubles();
    qjtest::TestClient unentitled(kService);
    auto refused = qjtest::ask(unentitled, "kQJConnectionMessageSensorRecorderGetMetaByID",
                               qjtest::entries({{kJXSensorRecorderDataType, 0}}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->name(), "kQJConnectionMessageError");
    EXPECT_EQ(qjtest::errorOf(refused), 105.0);
    unentitled.close();

    qjtest::grantEntitlements(root, {kActivity});
    qjtest::TestClient client(kService);
    struct Case {
        const char* name;
        PVDictionary::Map payload;
        double code;
    };
    // The codes tell the refusals apart. A data type that is missing or is not a number gives 103,
    // the number 4 gives 109, and a range from 100 to 100 gives 107.
    const std::vector<Case> cases = {
        // Equal start and end never reach the recorder.
        {"kQJConnectionMessageSensorRecorderGetMetasByDateRange",
         qjtest::entries({{kJXSensorRecorderDataType, 0},
                          {kJXSensorRecorderStartTime, 100},
                          {kJXSensorRecorderEndTime, 100}}),
         107},
        {"kQJConnectionMessageSensorRecorderGetMetaByID", {}, 103},
        {"kQJConnectionMessageSensorRecorderGetMetaByID", qjtest::entries({{kJXSensorRecorderDataType, 4}}),
         109},
        {"kQJConnectionMessageSensorRecorderGetDataByID",
         {{kJXSensorRecorderDataType, PVString::create("accelerometer")}},
         103},
    };
    for (const Case& c : cases) {
        auto reply = qjtest::ask(client, c.name, c.payload);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->name(), "kQJConnectionMessageError") << c.name;
        EXPECT_EQ(qjtest::errorOf(reply), c.code) << c.name;
    }
    // Read before the valid range query below, which is meant to reach the recorder. Here the only
    // range asked for was the empty one, so the count must still be 0.
    EXPECT_EQ(state([](qjtest::MotionServiceState& s) { return s.metaRangeQueries; }), 0);

    auto metas = qjtest::ask(client, "kQJConnectionMessageSensorRecorderGetMetasByDateRange",
                             qjtest::entries({{kJXSensorRecorderDataType, 0},
                                              {kJXSensorRecorderStartTime, 100},
                                              {kJXSensorRecorderEndTime, 200}}));
    ASSERT_TRUE(metas);
    // The object of this reply is the array itself, not a dictionary that holds it under a key.
    auto array = PVCast<PVArray>(metas->getObject());
    ASSERT_TRUE(array);
    EXPECT_EQ(array->count(), 2u);
    auto meta =
        qjtest::ask(client, "kQJConnectionMessageSensorRecorderGetMetaSinceID",
                    qjtest::entries({{kJXSensorRecorderDataType, 0}, {kJXSensorRecorderIdentifier, 4}}));
    // Asked for what comes since identifier 4, the recorder's answer is 5: the record named in the
    // request is not part of the answer.
    EXPECT_EQ(qjtest::numberIn(meta, "identifier"), 5.0);
}

TEST_F(MotionRequests, WriteDbToFileFillsTheDescriptorPassed) {
    withDoubles();
    qjtest::grantEntitlements(root, {kActivity});
    qjtest::TestClient client(kService);
    struct Case {
        PVDictionary::Map payload;
        const char* database;
    };
    // A payload without a database type means the gyro calibration database; type 1 selects the
    // compass one.
    for (const Case& c : {Case{{}, "QJGyroCalibrationDatabase"},
                          Case{qjtest::entries({{kJXDatabaseType, 1}}), "QJCompassDatabase"}}) {
        const std::string path = root.path("dump.out");
        // Both rounds use the same path. O_TRUNC empties the file, as otherwise the first round's
        // rows would still be there and the second would pass even if nothing were written.
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        auto reply = qjtest::ask(client, "kQJConnectionMessageWriteDbToFile", c.payload, fd);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->name(), "kQJConnectionMessageWriteDbToFile");
        EXPECT_EQ(qjtest::numberIn(reply, kJXReturnCode), 1.0);
        // The size is the count of bytes written: "calibration rows" has 16 characters and the
        // newline makes 17.
        EXPECT_EQ(qjtest::numberIn(reply, kJXFileSize), 17.0);
        EXPECT_EQ(readAll(fd), "calibration rows\n");
        close(fd);
        // The double notes the database of each dump, and the last entry belongs to this round.
        // The text is the same for both databases, so only this tells them apart.
        EXPECT_EQ(state([](qjtest::MotionServiceState& s) { return s.dumps.back(); }), c.database);
    }
    // No dump: 109 under the request's name. No entitlement: 105 as a connection error.
    state([](qjtest::MotionServiceState& s) { return s.dumpText = "", 0; });
    auto none = qjtest::ask(client, "kQJConnectionMessageWriteDbToFile");
    EXPECT_EQ(none->name(), "kQJConnectionMessageWriteDbToFile");
    EXPECT_EQ(qjtest::errorOf(none), 109.0);
    client.close();
    // A grant replaces the whole set, it does not add to it: after the empty list the next client
    // is refused.
    qjtest::grantEntitlements(root, {});
    qjtest::TestClient unentitled(kService);
    auto refused = qjtest::ask(unentitled, "kQJConnectionMessageWriteDbToFile");
    EXPECT_EQ(refused->name(), "kQJConnectionMessageError");
    EXPECT_EQ(qjtest::errorOf(refused), 105.0);
    EXPECT_TRUE(log.contains("does not have appropriate motion entitlement."));
}

TEST_F(MotionRequests, TheFileRequestWritesIntoTheClientsDescriptor) {
    withDoubles();
    qjtest::grantEntitlements(root, {kActivity});
    qjtest::TestClient client(kService);
    const std::string path = root.path("samples.out");
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    // The range and the data type travel in the payload and the descriptor beside it. The
    // recorder's double writes what it was asked for, so the text read back shows that all three
    // values arrived.
    auto reply = qjtest::ask(client, "kQJConnectionMessageSensorRecorderWriteSensorDataToFileByDateRange",
                             qjtest::entries({{kJXSensorRecorderDataType, 0},
                                              {kJXSensorRecorderStartTime, 10},
                                              {kJXSensorRecorderEndTime, 20}}),
                             fd);
    ASSERT_TRUE(reply);
    // Success is a bare boolean as the reply's object. Its type is checked before its value, as
    // the cast gives null for any other kind of object.
    EXPECT_TRUE(PVCast<PVBoolean>(reply->getObject()) && PVCast<PVBoolean>(reply->getObject())->value());
    EXPECT_EQ(readAll(fd), "type 0 from 10 to 20\n");
    close(fd);
    // Without a descriptor the range alone does not do.
    auto noFile = qjtest::ask(client, "kQJConnectionMessageSensorRecorderWriteSensorDataToFileByDateRange",
                              qjtest::entries({{kJXSensorRecorderDataType, 0},
                                               {kJXSensorRecorderStartTime, 10},
                                               {kJXSensorRecorderEndTime, 20}}));
    // The range from 10 to 20 was accepted above, so this 107 is due to the missing descriptor
    // alone.
    EXPECT_EQ(qjtest::errorOf(noFile), 107.0);
}

// A dump goes only into a regular file: a pipe the client never reads would hold the client manager's silo
// (a database's copy) or the recorder's (its samples) for good. Should the old behaviour come back, a
// helper thread reads the pipe after a deadline so the test ends and says so.
TEST_F(MotionRequests, ADumpIntoAPipeTheClientNeverReadsHoldsNoSilo) {
    withDoubles();
    qjtest::grantEntitlements(root, {kActivity});
    // 1 << 20 is 1048576 bytes, far more than the 65536 a Linux pipe holds by default, so a copy
    // into an unread pipe could not finish.
    state([](qjtest::MotionServiceState& s) { return s.dumpText = std::string(1 << 20, 'r'), 0; });
    qjtest::TestClient client(kService);
    int ends[2] = {-1, -1};
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    // Two threads use these flags: the test sets answered when both replies are in, and the helper
    // sets rescued when it had to step in.
    std::atomic<bool> answered{false}, rescued{false};
    // In the normal course this thread polls every 10 ms, sees answered and returns without
    // touching the pipe. After 10 s it drains the pipe until the replies are in, which frees a
    // blocked writer so that the asks return and the test can fail with a message instead of
    // hanging.
    std::thread rescuer([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!answered && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (answered)
            return;
        rescued = true;
        // The test keeps the write end open, so a blocking read on an empty pipe would not return,
        // and the thread would miss that answered was set.
        fcntl(ends[0], F_SETFL, O_NONBLOCK);
        char buffer[65536];
        while (!answered)
            if (read(ends[0], buffer, sizeof buffer) <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    auto dump = qjtest::ask(client, "kQJConnectionMessageWriteDbToFile", {}, ends[1]);
    auto samples = qjtest::ask(client, "kQJConnectionMessageSensorRecorderWriteSensorDataToFileByDateRange",
                               qjtest::entries({{kJXSensorRecorderDataType, 0},
                                                {kJXSensorRecorderStartTime, 10},
                                                {kJXSensorRecorderEndTime, 20}}),
                               ends[1]);
    // Set before the join, because the helper stops only when it sees this flag or, until its
    // deadline, waits for it. The ASSERTs on the replies come after the join: an early return with
    // the thread still joinable would end the program.
    answered = true;
    rescuer.join();
    EXPECT_FALSE(rescued) << "the database's copy waited on the pipe";
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump->name(), "kQJConnectionMessageWriteDbToFile");
    // The two requests refuse the same pipe in different ways. The dump answers under its own name
    // with return code 0 and size 0; the samples request answers with a connection error, 107.
    EXPECT_EQ(qjtest::numberIn(dump, kJXReturnCode), 0.0);
    EXPECT_EQ(qjtest::numberIn(dump, kJXFileSize), 0.0);
    ASSERT_TRUE(samples);
    EXPECT_EQ(samples->name(), "kQJConnectionMessageError");
    EXPECT_EQ(qjtest::errorOf(samples), 107.0);
    EXPECT_TRUE(log.contains("passed a descriptor that is not a regular file; nothing is written"));
    // Nothing reached the pipe.
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    char byte = 0;
    // With a writer still open, an empty non-blocking pipe gives -1. Were ends[1] closed first,
    // the read would give 0 instead, so the two ends are closed only afterwards.
    EXPECT_EQ(read(ends[0], &byte, 1), -1);
    close(ends[0]);
    close(ends[1]);
}

TEST_F(MotionRequests, CalibrationRequestsNeedTheirEntitlements) {
    withDoubles();
    qjtest::TestClient client(kService);
    // Without "rebuild_gytt" the mini calibration gets no reply at all.
    auto start = qjtest::ask(client, "kQJConnectionMessageStartMiniCal");
    EXPECT_FALSE(start);
    EXPECT_TRUE(log.contains("does not have appropriate entitlement to run miniCal"));
    // The session goes on after the unanswered request. This question is not refused for lack of
    // an entitlement: being unauthorized is its answer, 0.
    auto authorized = qjtest::ask(client, "kQJConnectionMessageSensorRecorderAuthorized");
    EXPECT_EQ(qjtest::numberIn(authorized, kJXAuthorized), 0.0);
}

TEST_F(MotionRequests, RandomSensorRecorderPayloadsAreAnsweredWithoutHarm) {
    withDoubles();
    qjtest::grantEntitlements(root, {kActivity});
    qjtest::TestClient client(kService);
    // The fixed seed gives the same payloads on each run, so a failure can be repeated.
    std::mt19937 random(27);
    const char* keys[] = {kJXSensorRecorderDataType, kJXSensorRecorderIdentifier, kJXSensorRecorderStartTime,
                          kJXSensorRecorderEndTime,  kJXSensorRecorderRate,       kJXDatabaseType};
    const char* names[] = {"kQJConnectionMessageSensorRecorderGetMetaByID",
                           "kQJConnectionMessageSensorRecorderGetMetasByDateRange",
                           "kQJConnectionMessageSensorRecorderGetDataByID",
                           "kQJConnectionMessageSensorRecorderSetSensorSampleRate",
                           "kQJConnectionMessageSensorRecorderRecordFor",
                           "kQJConnectionMessageWriteDbToFile"};
    for (int i = 0; i < 60; ++i) {
        PVDictionary::Map payload;
        for (const char* key : keys) {
            // For each key the four cases are equally likely: an integer, a fraction, a string of
            // the wrong kind, or no entry at all.
            switch (random() % 4) {
            case 0:
                // The generator gives 0 to 4294967295; less 2147483648 that covers the whole
                // signed 32-bit range, negative identifiers and times included.
                payload.emplace(key, PVNumber::createSInt64(int64_t(random()) - (1LL << 31)));
                break;
            case 1:
                payload.emplace(key, PVNumber::createDouble(double(random()) / 7.0));
                break;
            case 2:
                payload.emplace(key, PVString::create("x"));
                break;
            default:
                break;
            }
        }
        auto reply = qjtest::ask(client, names[random() % 6], payload);
        // An error counts as an answer here. The mini calibration's start is left out of the
        // names, as it may rightly stay silent.
        EXPECT_TRUE(reply);
    }
}

// ---- the health client ----

TEST_F(MotionRequests, MetMinutesChecksTheEntitlementThenTheServiceThenTheAuthorization) {
    // No calorimetry service here: the entitlement is still checked first.
    qjtest::TestClient unentitled(kService);
    auto first = qjtest::ask(unentitled, "Health/kQJConnectionMessageMetMinutesQuery");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name(), "Health/kQJConnectionMessageMetMinutesQuery");
    // Had the service been looked up first, this would be 109, as it is for the entitled client
    // below.
    EXPECT_EQ(qjtest::errorOf(first), 110.0);
    EXPECT_TRUE(log.contains("#Warning METMinutes,Client failed entitlement check, "));
    unentitled.close();
    qjtest::grantEntitlements(root, {"com.veltrix.vantaged.metminutes"});
    qjtest::TestClient entitled(kService);
    // This client lacks the activity entitlement too, yet gets 109 and not 111: the service is
    // looked up before the authorization.
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(entitled, "Health/kQJConnectionMessageMetMinutesQuery")), 109.0);
    // Each health query has an entitlement of its own: the one for MET minutes does not open the
    // VO2max inputs.
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(entitled, "Health/kQJConnectionMessageVO2MaxInputsQuery")), 110.0);
    // Another name after "Health/" is logged and not answered.
    EXPECT_FALSE(qjtest::ask(entitled, "Health/kQJConnectionMessageOther"));
    EXPECT_TRUE(log.contains("Got unhandled mesage of type Health/kQJConnectionMessageOther"));
}

TEST_F(MotionRequests, MetMinutesNeedsTheActivityAuthorizationAndAPastRange) {
    withDoubles();
    // The clock moves only when a test advances it, so the value of now read below stays the
    // present, and now + 60 stays in the future however long the requests take.
    pvtest::VirtualClockScope clock;
    qjtest::grantEntitlements(root, {"com.veltrix.vantaged.metminutes"});
    qjtest::TestClient unauthorized(kService);
    // The service exists now and the query's own entitlement is granted, so the missing activity
    // authorization is what is left to refuse.
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(unauthorized, "Health/kQJConnectionMessageMetMinutesQuery")),
              111.0);
    unauthorized.close();

    // The grant names both entitlements again because it replaces the earlier set.
    qjtest::grantEntitlements(root, {"com.veltrix.vantaged.metminutes", kActivity});
    qjtest::TestClient client(kService);
    const double now = PVAbsoluteTimeGetCurrent();
    auto query = [&](double start, double end) { return askMetMinutes(client, start, end); };
    // With entitlement, service and authorization in place, the range is looked at last: without
    // one the answer is 107.
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(client, "Health/kQJConnectionMessageMetMinutesQuery")), 107.0);
    EXPECT_EQ(qjtest::errorOf(query(now - 60, now - 60)), 107.0); // start equal to end
    EXPECT_EQ(qjtest::errorOf(query(now - 60, now + 60)), 107.0); // end in the future
    EXPECT_EQ(qjtest::errorOf(query(now + 60, now + 120)), 107.0);
    // The refused ranges stopped in the session; the service was asked for none of them.
    EXPECT_TRUE(state([](qjtest::MotionServiceState& s) { return s.metMinuteQueries.empty(); }));

    auto answered = query(now - 120, now - 60);
    auto records = PVCast<PVArray>(qjtest::payloadOf(answered)->valueForKey(kJXMetMinutesArray));
    ASSERT_TRUE(records);
    // The range is 60 seconds long, which is one minute and so one record.
    EXPECT_EQ(records->count(), 1u);
    // The motion framework's own time range is read as the range, with the same rules.
    auto archived = [&](double start, double end) {
        return qjtest::ask(client, "Health/kQJConnectionMessageMetMinutesQuery",
                           {{kJXTimeRangeKey, JXMotionTimeRange{start, end}.toArchiveObject()}});
    };
    auto framework = archived(now - 600, now - 300);
    auto frameworkRecords = PVCast<PVArray>(qjtest::payloadOf(framework)->valueForKey(kJXMetMinutesArray));
    ASSERT_TRUE(frameworkRecords) << "an archived JXMotionTimeRange is answered";
    // The two times reach the service exactly as they were archived, without rounding.
    EXPECT_EQ(state([](qjtest::MotionServiceState& s) { return s.metMinuteQueries.back(); }),
              std::make_pair(now - 600, now - 300));
    EXPECT_EQ(qjtest::errorOf(archived(now - 60, now + 60)), 107.0);
    EXPECT_EQ(qjtest::errorOf(archived(now - 60, now - 60)), 107.0);
    // The service's own failure code is passed on.
    state([](qjtest::MotionServiceState& s) { return s.metMinutesCode = 106, 0; });
    // The range is the one that was answered above, so the 106 can only come from the service.
    EXPECT_EQ(qjtest::errorOf(query(now - 120, now - 60)), 106.0);
    EXPECT_TRUE(log.contains("METMinutes,query,error,106"));
}

// A day's MET minutes are one answer; a longer range is refused before the calorimetry service works out
// minutes that no reply could carry (one reaching years back held the service's silo and grew the daemon
// by gigabytes, and a month's answer was too large to send).
TEST_F(MotionRequests, AMetMinuteRangeIsADayAtMost) {
    withDoubles();
    pvtest::VirtualClockScope clock;
    qjtest::grantEntitlements(root, {"com.veltrix.vantaged.metminutes", kActivity});
    qjtest::TestClient client(kService);
    const double now = PVAbsoluteTimeGetCurrent();
    auto query = [&](double start, double end) { return askMetMinutes(client, start, end); };
    // The longest range allowed: from now - 86401 to now - 1 is 86400 seconds, which makes 86400 /
    // 60 = 1440 records.
    auto day = query(now - 86401, now - 1);
    ASSERT_TRUE(day);
    auto minutes = PVCast<PVArray>(qjtest::payloadOf(day)->valueForKey(kJXMetMinutesArray));
    ASSERT_TRUE(minutes);
    EXPECT_EQ(minutes->count(), 1440u);
    // The first start is just over the limit: from now - 86402 to now - 1 is 86401 seconds, one
    // more than a day. The others are a month back and a time far before any real record.
    for (double start : {now - 86402, now - 30 * 86400.0, -1e15}) {
        SCOPED_TRACE(start);
        auto refused = query(start, now - 1);
        ASSERT_TRUE(refused);
        EXPECT_EQ(qjtest::errorOf(refused), 107.0);
    }
    // Only the query of a full day got through to the service; the three longer ones were refused
    // before it.
    EXPECT_EQ(state([](qjtest::MotionServiceState& s) { return s.metMinuteQueries.size(); }), 1u);
    EXPECT_TRUE(log.contains("METMinutes,query,error,invalid parameter,"));
}

// The query's record is a VO2max input: the one the framework names by its id alone, or the last input an
// answer carried, handed back as it came, which names its id as the calorimetry service wrote it.
TEST_F(MotionRequests, VO2MaxInputsAreQueriedFromTheRecordTheClientHandsBack) {
    withDoubles();
    qjtest::grantEntitlements(root, {"com.veltrix.vantaged.vo2max", kActivity});
    qjtest::TestClient client(kService);
    auto query = [&](PVTypeRef record) {
        return qjtest::ask(client, "Health/kQJConnectionMessageVO2MaxInputsQuery",
                           {{kJXVO2MaxInputsRecord, record}});
    };
    auto first = query(PVDictionary::create(qjtest::entries({{kJXVO2MaxInputsRecordId, 7}})));
    auto inputs = PVCast<PVArray>(qjtest::payloadOf(first)->valueForKey(kJXVO2MaxInputsArray));
    ASSERT_TRUE(inputs);
    ASSERT_EQ(inputs->count(), 1u);
    // The input goes back unchanged, as a client would do it that continues from the last one it
    // got.
    auto next = query(inputs->valueAt(0));
    EXPECT_TRUE(PVCast<PVArray>(qjtest::payloadOf(next)->valueForKey(kJXVO2MaxInputsArray)));
    query(PVDictionary::create({})); // no id: from the first input
    // The ids the service was asked for, in order: 7 as given, 8 as read from the input in the
    // first answer, and 0 for the record without an id.
    EXPECT_EQ(state([](qjtest::MotionServiceState& s) { return s.vo2maxQueries; }),
              (std::vector<uint64_t>{7, 8, 0}));
}

// The inputs since a record come in answers of at most 400, the oldest first: a week of workouts holds
// thousands, more than one client packet carries, and the client asks again from the last it got.
TEST_F(MotionRequests, VO2MaxInputsComeAtMostFourHundredToAnAnswer) {
    withDoubles();
    qjtest::grantEntitlements(root, {"com.veltrix.vantaged.vo2max", kActivity});
    qjtest::TestClient client(kService);
    // The first count lies exactly on the limit and must not be cut; the second is five times as
    // many and must be.
    for (int count : {400, 2000}) {
        SCOPED_TRACE(count);
        state([&](qjtest::MotionServiceState& s) { return s.vo2maxInputCount = count; });
        auto answer = qjtest::ask(
            client, "Health/kQJConnectionMessageVO2MaxInputsQuery",
            {{kJXVO2MaxInputsRecord, PVDictionary::create(qjtest::entries({{kJXVO2MaxInputsRecordId, 5}}))}});
        ASSERT_TRUE(answer);
        auto inputs = PVCast<PVArray>(qjtest::payloadOf(answer)->valueForKey(kJXVO2MaxInputsArray));
        ASSERT_TRUE(inputs);
        ASSERT_EQ(inputs->count(), 400u);
        // Record 5 itself is not in the answer, so the inputs begin at 6 and the one at index 399
        // has the id 6 + 399 = 405. With 2000 inputs the same id shows that the answer was cut at
        // its newer end.
        EXPECT_EQ(qjtest::numberOf(PVCast<PVDictionary>(inputs->valueAt(399)), "recordId"), 405.0);
    }
}

// ---- the spring tracking client ----

TEST_F(MotionRequests, SpringTrackingNeedsTheActivityEntitlementThenTheService) {
    const char* const names[] = {kQJPrefixedMessageSpringTrackerIsTracking,
                                 kQJPrefixedMessageSpringTrackerStart, kQJPrefixedMessageSpringTrackerStop,
                                 kQJPrefixedMessageSpringTrackerQuery};
    withDoubles();
    {
        // The block ends this client before the doubles are dropped and the entitlements change.
        qjtest::TestClient unentitled(kService);
        for (const char* name : names) {
            auto reply = qjtest::ask(unentitled, name);
            ASSERT_TRUE(reply) << name;
            // Unlike a refused recorder request, which comes back as kQJConnectionMessageError,
            // this refusal keeps the name of the request.
            EXPECT_EQ(reply->name(), name);
            EXPECT_EQ(qjtest::errorOf(reply), 105.0) << name;
        }
    }
    // The refused start did not reach the service: nothing is being tracked.
    EXPECT_FALSE(state([](qjtest::MotionServiceState& s) { return s.springTracking; }));
    qjtest::resetMotionServiceState(); // no service now
    qjtest::grantEntitlements(root, {kActivity});
    qjtest::TestClient entitled(kService);
    // Entitled but without the service, all four requests answer 104, the plain question whether
    // tracking is on included.
    for (const char* name : names)
        EXPECT_EQ(qjtest::errorOf(qjtest::ask(entitled, name)), 104.0) << name;
}

TEST_F(MotionRequests, SpringTrackingStartsReadsStopsAndQueries) {
    withDoubles();
    qjtest::grantEntitlements(root, {kActivity});
    qjtest::TestClient client(kService);
    // Asks anew each time, so it shows the state after the request just before it.
    auto tracking = [&] {
        return qjtest::numberIn(qjtest::ask(client, kQJPrefixedMessageSpringTrackerIsTracking),
                                kJXReturnCode);
    };
    EXPECT_EQ(tracking(), 0.0);
    // 100 in the error field is success here: the tracking state asked for next has gone from 0 to
    // 1.
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(client, kQJPrefixedMessageSpringTrackerStart)), 100.0);
    EXPECT_TRUE(log.contains("Tracking START, "));
    EXPECT_EQ(tracking(), 1.0);
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(client, kQJPrefixedMessageSpringTrackerStop)), 100.0);
    EXPECT_TRUE(log.contains("Tracking STOP, "));
    EXPECT_EQ(tracking(), 0.0);
    // Without activity alarms the notifier's 109 is passed on.
    state([](qjtest::MotionServiceState& s) { return s.springStartResult = 109, 0; });
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(client, kQJPrefixedMessageSpringTrackerStart)), 109.0);
    // Another name after "SpringTracking/" is logged and not answered.
    EXPECT_FALSE(qjtest::ask(client, "SpringTracking/kQJConnectionMessageOther"));
    EXPECT_TRUE(log.contains("Got unhandled mesage of type SpringTracking/kQJConnectionMessageOther"));

    // One entry serves as the record of the queries and, in its archived form, as the service's
    // answer, so both directions can be compared with the same values.
    QJSpringTrackerEntry since;
    since.id = 2;
    since.databaseId[0] = 0xAB;
    since.startTime = 700000000;
    JXSleepData stored = JXSleepData::initWithSpringTrackerEntry(since);
    // A null record leaves the key out of the payload altogether. The reply is read with
    // JXSleepData added to the accepted classes, as the list may hold such objects. No reply gives
    // a null dictionary, which the callers check before use.
    auto query = [&](PVTypeRef record) {
        PVDictionary::Map m;
        if (record)
            m.emplace(kJXSpringKeyDataRecord, std::move(record));
        auto reply = qjtest::ask(client, kQJPrefixedMessageSpringTrackerQuery, std::move(m));
        return reply ? PVCast<PVDictionary>(reply->getObjectOfAdditionalClasses({kJXSleepDataClass}))
                     : PVDictionaryRef();
    };
    // An empty history answers an empty list.
    auto empty = query(stored.toArchiveObject());
    ASSERT_TRUE(empty);
    auto none = PVCast<PVArray>(empty->valueForKey(kJXSpringKeyDataArray));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->count(), 0u);
    // The size is an ASSERT because the next line reads element 0.
    ASSERT_EQ(state([](qjtest::MotionServiceState& s) { return s.springQueries.size(); }), 1u);
    // The record was archived, sent and turned back into an entry; the service must get one equal
    // to the entry it was made from.
    EXPECT_EQ(state([](qjtest::MotionServiceState& s) { return s.springQueries[0]; }), since);

    state([&](qjtest::MotionServiceState& s) { return s.springAnswer = {stored.toArchiveObject()}, 0; });
    auto answered = query(stored.toArchiveObject());
    auto list = answered ? PVCast<PVArray>(answered->valueForKey(kJXSpringKeyDataArray)) : nullptr;
    ASSERT_TRUE(list);
    ASSERT_EQ(list->count(), 1u);
    EXPECT_EQ(JXSleepData::fromArchiveObject(list->valueAt(0)), stored);

    // A query without a record, with a record of another kind or one that does not convert: 107, and
    // nothing reaches the service.
    JXSleepData unconvertible = stored;
    // The record still archives and arrives as a JXSleepData; it is the conversion back to a
    // tracker entry that fails on this text.
    unconvertible.sourceId = "not a uuid";
    // One record for each way to be refused: left out, a string that merely spells the class name,
    // and the right class with a source that cannot be converted.
    const PVTypeRef malformed[] = {nullptr, PVString::create("JXSleepData"), unconvertible.toArchiveObject()};
    for (const PVTypeRef& record : malformed) {
        auto refused = query(record);
        ASSERT_TRUE(refused);
        EXPECT_EQ(qjtest::numberOf(refused, kJXErrorMessage), 107.0);
    }
    EXPECT_TRUE(log.contains("Error in query request."));
    // The two are the query with the empty history and the one that was answered; the three
    // malformed ones added nothing.
    EXPECT_EQ(state([](qjtest::MotionServiceState& s) { return s.springQueries.size(); }), 2u);
}

// Internal builds name the last event of a non-empty answer with the asking peer; other builds do not.
TEST_F(MotionRequests, SpringTrackingQueryNamesTheLastEventOnInternalBuilds) {
    withDoubles();
    qjtest::grantEntitlements(root, {kActivity});
    QJSpringTrackerEntry since;
    since.id = 7;
    since.databaseId[0] = 0xCD;
    since.startTime = 700000100;
    const JXSleepData stored = JXSleepData::initWithSpringTrackerEntry(since);
    // The internal build goes first, so its line has already been logged when the other build has
    // to do without it.
    for (const bool internal : {true, false}) {
        SCOPED_TRACE(internal);
        pvtest::writeDeviceProfile(
            root, PVDictionary::create(
                      {{"Answers", PVDictionary::create({{"InternalBuild", PVBoolean::create(internal)}})}}));
        // Drops the answers cached from the previous profile, before the client connects. The
        // hardware code is passed again, since a reset without it would lose the fixture's code.
        QJPlatformInfo::resetCachesForTesting(kRecorderHardware);
        // Without this the second round would find the line of the first and fail.
        log.clear();
        qjtest::TestClient client(kService);
        state([&](qjtest::MotionServiceState& s) { return s.springAnswer = {stored.toArchiveObject()}, 0; });
        auto reply = qjtest::ask(client, kQJPrefixedMessageSpringTrackerQuery,
                                 {{kJXSpringKeyDataRecord, stored.toArchiveObject()}});
        ASSERT_TRUE(reply);
        // The event and the peer's name are private values; the process id is not.
        EXPECT_EQ(log.contains("<private>, <private>, " + std::to_string(getpid()) + ", "), internal);
    }
}

// Needs no manager and no socket: the decoding is called directly, so thousands of damaged
// payloads take little time.
TEST(SpringTrackingQueryPayload, BoundedRandomPayloadsNeverCrash) {
    // The default classes and those the tracking client names for its queries; an archived record
    // needs the latter to be decoded.
    PVKeyedArchiveClassSet classes = PVKeyedArchiveDefaultClasses();
    for (const std::string& name : QJDaemonSpringTrackingClient::queryClasses())
        classes.insert(name);
    QJSpringTrackerEntry since;
    since.id = 5;
    since.databaseId[3] = 0x5A;
    since.startTime = 700000000;
    const PVDataRef seed = PVKeyedArchiveCreateData(PVDictionary::create(
        {{kJXSpringKeyDataRecord, JXSleepData::initWithSpringTrackerEntry(since).toArchiveObject()}}));
    ASSERT_TRUE(seed);
    const std::vector<uint8_t> base(seed->bytes(), seed->bytes() + seed->length());
    // The undamaged bytes must convert first. If they did not, every damaged copy would start from
    // a payload that is refused anyway, and the loop would test little.
    EXPECT_EQ(QJDaemonSpringTrackingClient::queryEntryFromPayload(
                  PVKeyedArchiveCopyRootObject(base.data(), base.size(), classes)),
              since);

    std::mt19937 random(105);
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> bytes = base;
        // One to eight bytes are overwritten. The places may coincide and a new value may equal
        // the old, so some copies change less than that, or not at all.
        const int flips = 1 + int(random() % 8);
        for (int f = 0; f < flips; ++f)
            bytes[random() % bytes.size()] = uint8_t(random());
        // One copy in four is also cut short, to a length from 0 to one less than the whole, so an
        // empty payload can occur.
        if (random() % 4 == 0)
            bytes.resize(random() % bytes.size());
        const PVTypeRef payload = PVKeyedArchiveCopyRootObject(bytes.data(), bytes.size(), classes);
        // Being refused is a proper outcome for a damaged payload. One that is accepted must have
        // a finite start time and survive the way to a sleep record and back unchanged; a NaN
        // would fail that comparison, as it is not equal to itself.
        if (auto entry = QJDaemonSpringTrackingClient::queryEntryFromPayload(payload)) {
            EXPECT_TRUE(std::isfinite(entry->startTime)) << i;
            EXPECT_EQ(JXSleepData::initWithSpringTrackerEntry(*entry).convertToSpringTrackerEntry(), entry)
                << i;
        }
    }
}

// ---- the calorimetry pause of a buffered delivery ----

TEST_F(MotionRequests, APauseScopeResumesAfterTheStepCountWorkAndOnlyWhenItPaused) {
    withDoubles();
    auto universe = manager->universe();
    { QJVerbenametryPauseScope single(universe, false); }
    // Lets queued work finish before the counts are read; otherwise a count of 0 might only mean
    // that the work had not run yet.
    pvtest::drain();
    // Made with false, the scope neither pauses nor resumes. The sum is enough, since neither
    // count can be negative.
    EXPECT_EQ(state([](qjtest::MotionServiceState& s) { return s.pauses + s.resumes; }), 0);

    // A burst before the step-count service runs (the coprocessor's first delivery at launch comes
    // before that service is started) has no step-count work to wait for: it resumes at once, so the
    // calorimetry is not left paused for good.
    {
        QJVerbenametryPauseScope burst(universe, true);
        pvtest::drain();
        // The drain inside the scope shows that the pause takes effect at once, while the resume
        // has to wait for the scope's end.
        EXPECT_EQ(state([](qjtest::MotionServiceState& s) { return s.pauses; }), 1);
        EXPECT_EQ(state([](qjtest::MotionServiceState& s) { return s.resumes; }), 0);
    }
    pvtest::drain();
    EXPECT_EQ(state([](qjtest::MotionServiceState& s) { return s.resumes; }), 1);

    // From here on the step-count service runs and has a silo, so the next burst has step-count
    // work to wait for.
    ASSERT_TRUE(universe->vendor()->ensureServiceIsRunning("QJStepCountNotifier"));
    QJSiloRef steps = universe->vendor()->getSiloForService("QJStepCountNotifier");
    ASSERT_TRUE(steps);
    std::vector<std::string> order;
    {
        QJVerbenametryPauseScope burst(universe, true);
        // Queued while the scope is alive, like the step work of a real burst. The vector is
        // captured by reference and outlives the block; it is read only after the drain.
        steps->async([&] { order.push_back("step work"); });
    }
    steps->async([&] { order.push_back("queued after the scope"); });
    pvtest::drain();
    // One resume for each of the two bursts and none for the scope made with false.
    EXPECT_EQ(state([](qjtest::MotionServiceState& s) { return s.resumes; }), 2);
    EXPECT_EQ(order, (std::vector<std::string>{"step work", "queued after the scope"}));
}

// The gyro database is reached as its dump protocol by one request and as its own by another; one session
// keeps a proxy of each.
TEST_F(MotionRequests, OneServiceReachedUnderTwoProtocolsBySameSession) {
    withDoubles();
    qjtest::grantEntitlements(root, {kActivity, "com.veltrix.vantaged.calibration_data"});
    // Set before the client connects, because the session is made for the connection. The local
    // subclass exists only to mark the session as registered, which the test does itself instead
    // of sending a registration.
    manager->makeSession = [](QJConnectionPtr& connection, qjtest::ClientManagerDouble* m) {
        struct Registered : QJDaemonClient {
            using QJDaemonClient::QJDaemonClient;
            void markRegistered() { setRegistrationReceived(true); }
        };
        auto session = std::make_unique<Registered>(connection, m, m->mutex(), m->universe());
        session->markRegistered();
        return std::unique_ptr<QJDaemonClient>(std::move(session));
    };
    qjtest::TestClient client(kService);
    const int fd = open(root.path("dump.out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(qjtest::numberIn(qjtest::ask(client, "kQJConnectionMessageWriteDbToFile", {}, fd), kJXFileSize),
              17.0);
    close(fd);
    // Asked twice, so the second request finds the session already holding a proxy under this
    // protocol.
    for (int i = 0; i < 2; ++i) {
        auto ran = qjtest::ask(client, "kQJConnectionMessageHasRunMiniCal");
        EXPECT_EQ(qjtest::numberIn(ran, kJXAvailable), 0.0); // no bias fit on this hardware, no rounds
    }
    // Back to the dump protocol after the other one was used: the answer under the request's own
    // name shows that its proxy still serves.
    auto again = qjtest::ask(client, "kQJConnectionMessageWriteDbToFile");
    EXPECT_EQ(again->name(), "kQJConnectionMessageWriteDbToFile");
}

// ---- health assessment ----

TEST_F(MotionRequests, HealthAssessmentChecksEntitlementServiceAndAuthorizationInOrder) {
    qjtest::TestClient unentitled(kService);
    auto refused = qjtest::ask(unentitled, "kQJConnectionMessageHealthAssessmentParkinsonsResultQuery");
    EXPECT_EQ(refused->name(), "kQJConnectionMessageHealthAssessmentParkinsonsResultQuery");
    EXPECT_EQ(qjtest::errorOf(refused), 110.0);
    EXPECT_TRUE(log.contains("#Warning HealthAssessment,Client failed entitlement check, "));
    unentitled.close();
    qjtest::grantEntitlements(root, {"com.veltrix.developer.health-movement-disorder"});
    qjtest::TestClient noService(kService);
    // No activity entitlement either, yet the answer is 109 and not 111: as with MET minutes, the
    // missing service is noticed before the missing authorization.
    EXPECT_EQ(
        qjtest::errorOf(qjtest::ask(noService, "kQJConnectionMessageMovementDisorderLastProcessedDate")),
        109.0);
}

TEST_F(MotionRequests, HealthAssessmentRequestsReachTheNotifier) {
    withDoubles();
    qjtest::grantEntitlements(root, {"com.veltrix.developer.health-movement-disorder"});
    qjtest::TestClient unauthorized(kService);
    EXPECT_EQ(
        qjtest::errorOf(qjtest::ask(unauthorized, "kQJConnectionMessageMovementDisorderLastProcessedDate")),
        111.0);
    unauthorized.close();
    qjtest::grantEntitlements(root, {"com.veltrix.developer.health-movement-disorder", kActivity});
    qjtest::TestClient client(kService);
    const char* query = "kQJConnectionMessageHealthAssessmentParkinsonsResultQuery";
    auto onlyFrom = qjtest::ask(client, query, qjtest::entries({{kJXHealthAssessmentFromDateKey, 100}}));
    EXPECT_EQ(onlyFrom->name(), query);
    // A range with only one end is an incomplete payload, 103; one with both ends but the later
    // first is a bad range, 107.
    EXPECT_EQ(qjtest::errorOf(onlyFrom), 103.0);
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(client, query,
                                          qjtest::entries({{kJXHealthAssessmentFromDateKey, 500},
                                                           {kJXHealthAssessmentToDateKey, 100}}))),
              107.0);
    auto results = qjtest::payloadOf(qjtest::ask(
        client, query,
        qjtest::entries({{kJXHealthAssessmentFromDateKey, 100}, {kJXHealthAssessmentToDateKey, 500}})));
    ASSERT_TRUE(results);
    auto dyskinesia = PVCast<PVArray>(results->valueForKey(kJXDyskinesiaResultsKey));
    auto tremor = PVCast<PVArray>(results->valueForKey(kJXTremorResultsKey));
    ASSERT_TRUE(dyskinesia && tremor);
    EXPECT_EQ(dyskinesia->count(), 2u);
    EXPECT_EQ(tremor->count(), 2u);
    EXPECT_EQ(qjtest::numberOf(PVCast<PVDictionary>(dyskinesia->valueAt(0)), "PercentLikely"), 0.25);
    // Only the tremor results carry PercentMild, so the two kinds of record are not
    // interchangeable.
    EXPECT_FALSE(qjtest::numberOf(PVCast<PVDictionary>(dyskinesia->valueAt(0)), "PercentMild"));
    EXPECT_EQ(qjtest::numberOf(PVCast<PVDictionary>(tremor->valueAt(1)), "PercentMild"), 0.5);

    // Gives -1 when there is no reply, no such key or a value that is not a date. No expected date
    // is -1, so each of these shows up as a failed comparison.
    auto date = [&](const char* name, const char* key) {
        auto d = qjtest::payloadOf(qjtest::ask(client, name));
        auto value = d ? PVCast<PVDate>(d->valueForKey(key)) : nullptr;
        return value ? value->absoluteTime() : -1.0;
    };
    EXPECT_EQ(
        date("kQJConnectionMessageMovementDisorderLastProcessedDate", kJXMovementDisorderLastProcessedKey),
        1234.0);
    EXPECT_EQ(date("kQJConnectionMessageMovementDisorderMonitorKinesiasExpirationDate",
                   kJXMovementDisorderMonitorKinesiasExpirationKey),
              5678.0);

    auto recorded = qjtest::ask(
        client, "kQJConnectionMessageHealthAssessmentRecordTypeForDurationKey",
        qjtest::entries({{kJXHealthAssessmentDataTypeKey, 2}, {kJXHealthAssessmentDurationKey, 3600}}));
    EXPECT_TRUE(qjtest::payloadOf(recorded));
    // A duration that is not finite is refused; one beyond a week is cut to a week.
    for (double endless : {double(INFINITY), double(NAN)})
        EXPECT_EQ(qjtest::errorOf(qjtest::ask(client,
                                              "kQJConnectionMessageHealthAssessmentRecordTypeForDurationKey",
                                              qjtest::entries({{kJXHealthAssessmentDataTypeKey, 0},
                                                               {kJXHealthAssessmentDurationKey, endless}}))),
                  107.0);
    EXPECT_TRUE(qjtest::payloadOf(qjtest::ask(
        client, "kQJConnectionMessageHealthAssessmentRecordTypeForDurationKey",
        qjtest::entries({{kJXHealthAssessmentDataTypeKey, 1}, {kJXHealthAssessmentDurationKey, 1e9}}))));
    // Two recordings from four requests with a payload: the infinite and the NaN duration were
    // refused. Of the 1e9 seconds asked for, 7 * 86400 = 604800 are left.
    EXPECT_EQ(state([](qjtest::MotionServiceState& s) { return s.healthRecordings; }),
              (std::vector<std::pair<int32_t, double>>{{2, 3600.0}, {1, 604800.0}}));
    auto malformed = qjtest::ask(client, "kQJConnectionMessageHealthAssessmentRecordTypeForDurationKey");
    // The query above reported its 103 under its own name; this request reports a missing payload
    // as a connection error.
    EXPECT_EQ(malformed->name(), "kQJConnectionMessageError");
    EXPECT_EQ(qjtest::errorOf(malformed), 103.0);
}

// ---- micro-location mode ----

TEST_F(MotionRequests, MicroLocationModeNeedsTheServiceBit) {
    qjtest::TestClient client(kService);
    // A message of no further interest: it makes sure the manager has the session that
    // onlySession() is asked for.
    client.send("kQJConnectionMessageWatchdog");
    manager->onSilo([&] {
        QJDaemonClient* session = manager->onlySession();
        ASSERT_NE(session, nullptr);
        // Held over the whole sequence, so the authorization cannot change between setting it and
        // starting the mode.
        MutexLock lock(session->mutex());
        // The two contexts differ only in the last argument, 0 here and 0x100 below, so that bit
        // alone decides between refusal and registration.
        session->setAuthorizationContext(QJClientManagerAuthorizationContext::initWithInUseLevel(0, 4, 0));
        session->startMicroLocationMode();
        session->setAuthorizationContext(
            QJClientManagerAuthorizationContext::initWithInUseLevel(0, 4, 0x100));
        session->startMicroLocationMode();
        session->stopMicroLocationMode();
    });
    // One line for each step: the start without the bit, the start with it, and the stop. An
    // ASSERT inside the lambda leaves only the lambda, so without a session these checks would
    // still run and fail.
    EXPECT_TRUE(log.contains("not authorized for microlocation notifications"));
    EXPECT_TRUE(log.contains("registered for MicroLocation notifications"));
    EXPECT_TRUE(log.contains("unregistered from MicroLocation notifications"));
}
