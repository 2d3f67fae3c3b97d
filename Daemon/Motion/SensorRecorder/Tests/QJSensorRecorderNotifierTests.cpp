// The sensor recorder on the main silo and the virtual clock, with the simulated SPU: request ends and
// their cut, fitness tracking off, rates and their override, the first evaluations, flushes on rate
// changes, always-on logging, the snapshot dump, a dump of containers and memory, packets from the
// coprocessor, and availability by the capability bits.
#include "Daemon/Motion/SensorRecorder/QJSensorRecorderNotifier.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingNotifier.h"
#include "Daemon/Motion/SensorRecorder/QJSensorRecorderAlmanacListener.h"
#include "Daemon/Shared/BasaltNotifier/QJBasaltNotifier.h"
#include "Daemon/Motion/Utilities/Tests/QJSimulatedSPU.h"
#include "Platform/Coprocessor/PVCoprocessorSim.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Logging/Legacy/QJLog.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Intersilo/Runtime/Tests/QJNotifierServiceDouble.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <unistd.h>

namespace {

namespace sim = pvsim::Coprocessor;
// Type 2 is used by the tests as a value that is neither of these and has to be refused.
constexpr uint32_t kAccel = 0, kGyro = 1;

// A hardware whose capability word has (or lacks) the bits asked for; 0 when none.
QJPlatformInfo::Hardware hardwareWith(uint64_t want, uint64_t without) {
    for (int h : {65, 79, 60, 61, 62, 63, 64, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 80}) {
        const uint64_t word = QJPlatformInfo::motionCapsForHardware(QJPlatformInfo::Hardware(h)).word;
        // A word of 0 is passed over explicitly: with want 0 and without 0x800000 it would satisfy
        // both masks, and a hardware with an empty word would count as one that merely lacks the
        // recorder bit.
        if (word && (word & want) == want && (word & without) == 0)
            return QJPlatformInfo::Hardware(h);
    }
    return QJPlatformInfo::Hardware(0);
}

std::vector<std::string> rateCommands() {
    // The commands go out on the motion thread, in the order posted.
    QJMotionCore::runSync([] {});
    std::vector<std::string> out;
    for (const auto& c : sim::journal())
        if (!c.bytes.empty() && c.bytes[0] == 0x12)
            out.push_back(c.text);
    return out;
}

// The fitness-tracking notifier reached by name, publishing as it does (the real one reads the device's
// preferences and power state).
inline constexpr char kFitnessTrackingDoubleSilo[] = "QJFitnessTrackingNotifierForSensorRecorderTestSilo";
// Lives on a silo of its own, so the test reaches its instance through a sync on that silo and
// publishes with its mutex held.
class FitnessTrackingDouble final : public QJNotifierServiceDouble<QJFitnessTrackingNotifier_Type, kFitnessTrackingDoubleSilo> {
public:
    static constexpr const char* kName = "QJFitnessTrackingNotifierForSensorRecorderTest";
};

class SensorRecorder : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        fVersion = "2245.5.1";
        // Set up before make() builds a recorder, because what can be recorded depends on the
        // hardware's capability bits. 0x802000 is 0x800000, the recorder bit, together with
        // 0x2000, which the gyroscope needs as well.
        fSPU = std::make_unique<QJSimulatedSPU>(hardwareWith(0x802000, 0));
        fUniverse = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    }
    // The recorder goes first, and the drain lets work it left queued run while the simulated SPU
    // still exists; only then are the SPU and the base fixture taken down.
    void TearDown() override {
        fNotifier.reset();
        pvtest::drain();
        fSPU.reset();
        QJDaemonSettings::instance()->synchronize();
        SqliteTest::TearDown();
    }
    // Has to run before packet() or containers(), which use fNotifier unchecked. With tracking
    // true the recorder is told directly, by notification 0, that fitness tracking is on, without
    // the notifier service.
    QJSensorRecorderNotifier& make(bool tracking = true) {
        fNotifier = std::make_unique<QJSensorRecorderNotifier>(fUniverse, true);
        if (tracking)
            fNotifier->onFitnessTrackingNotification(0, true);
        return *fNotifier;
    }
    // An answer of -1 means the key is absent: no request or no client rate has been kept.
    static double cached(const char* key) {
        double value = 0;
        return QJDaemonCache::instance()->get(key, value) ? value : -1;
    }
    // Hands over a packet that arrived age seconds before the virtual now. packet(50, 10, 0xA)
    // gets stamp 1050 and arrival now - 50. The stamp grows with age, so older packets have higher
    // stamps here, and only the arrival gives their order in time.
    void packet(double age, uint32_t size, uint8_t fill, uint8_t kind = 1) {
        fNotifier->onPacket(kind, uint64_t(1000 + age), clock.absoluteTime() - age,
                            std::make_shared<const std::vector<uint8_t>>(size, fill));
    }
    // Packets still in memory are not counted, so a container shows up here only after a flush.
    int64_t containers(uint32_t type) {
        auto* db = fNotifier->db(type);
        return qjsqlitetest::queryInt(*db->getDatabase(), "SELECT COUNT(*) FROM " + db->dataTable());
    }

    // Declared first, so it is built before the other members and destroyed after them: they live
    // entirely on the virtual clock.
    pvtest::VirtualClockScope clock;
    std::unique_ptr<QJSimulatedSPU> fSPU;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<QJSensorRecorderNotifier> fNotifier;
};

TEST_F(SensorRecorder, ALongerRequestStandsAndNoneReachesPast36Hours) {
    auto& r = make();
    const double now = clock.absoluteTime();
    EXPECT_TRUE(r.recordSensorDataFor(kAccel, 100000));
    // This would end at now + 3600, before the end already kept, so the kept one stays; the call
    // still answers true.
    EXPECT_TRUE(r.recordSensorDataFor(kAccel, 3600));
    EXPECT_EQ(cached("kAccelBufferSubscription"), now + 100000);
    // now + 200000 is later than the kept end but past the limit, so it is cut to 36 * 3600 =
    // 129600 seconds from now.
    EXPECT_TRUE(r.recordSensorDataFor(kAccel, 200000));
    EXPECT_EQ(cached("kAccelBufferSubscription"), now + 129600);
    EXPECT_FALSE(r.recordSensorDataFor(2, 10));
}

// An endless request is the longest one; a duration that is no number opens nothing.
TEST_F(SensorRecorder, AnEndlessRequestIsCutTo36HoursAndNoNumberOpensNothing) {
    auto& r = make();
    const double now = clock.absoluteTime();
    EXPECT_FALSE(r.recordSensorDataFor(kGyro, std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(cached("kGyroBufferSubscription"), -1);
    EXPECT_TRUE(r.recordSensorDataFor(kGyro, std::numeric_limits<double>::infinity()));
    EXPECT_EQ(cached("kGyroBufferSubscription"), now + 129600);
    pvtest::drain();
    EXPECT_EQ(r.currentRate(kGyro), 50);
}

// A request made while tracking is off is kept, not lost: once tracking comes on, the next
// evaluation starts the accelerometer at 50 Hz without a new request.
TEST_F(SensorRecorder, NothingIsRecordedWhileFitnessTrackingIsOff) {
    auto& r = make(false);
    ASSERT_TRUE(r.recordingPossible());
    r.recordSensorDataFor(kAccel, 3600);
    pvtest::drain();
    EXPECT_EQ(r.currentRate(kAccel), 0);
    // A command sets one sensor and carries -1 for the other, so the first evaluations of the two
    // sensors give two commands.
    EXPECT_EQ(rateCommands(), (std::vector<std::string>{"0x12 sensor recorder accel=0 gyro=-1",
                                                        "0x12 sensor recorder accel=-1 gyro=0"}));
    clock.advance(60);
    pvtest::drain();
    EXPECT_EQ(rateCommands().size(), 2u) << "the minute tick changes nothing while tracking is off";
    r.onFitnessTrackingNotification(0, true);
    r.onAccelTimer();
    pvtest::drain();
    EXPECT_EQ(r.currentRate(kAccel), 50);
    EXPECT_EQ(rateCommands().back(), "0x12 sensor recorder accel=50 gyro=-1");
}

TEST_F(SensorRecorder, RatesAboveTheMaximumAreRefusedAndAClientRateLastsAsLongAsItsOverride) {
    auto& r = make();
    EXPECT_FALSE(r.setSensorSampleRate(kAccel, 101));
    EXPECT_FALSE(r.setSensorSampleRate(2, 50));
    const double start = clock.absoluteTime();
    ASSERT_TRUE(r.setSensorSampleRate(kAccel, 100));
    EXPECT_EQ(cached("kAccelSampleRate"), 100);
    EXPECT_EQ(cached("kAccelBufferSubscriptionOverride"), start + 129600);
    EXPECT_EQ(r.currentRate(kAccel), 100);
    clock.advance(100000);
    // Made at start + 100000, this request runs to start + 229600. After the next advance the time
    // is start + 130000: 400 seconds past the override's end at start + 129600 and well inside the
    // request.
    r.recordSensorDataFor(kAccel, 129600);
    clock.advance(30000); // the override has ended, the recording request has not
    r.onAccelTimer();
    EXPECT_EQ(r.rate(kAccel), 50u);
    EXPECT_EQ(cached("kAccelSampleRate"), -1);
    EXPECT_EQ(r.currentRate(kAccel), 50);
}

TEST_F(SensorRecorder, ASettingOf25HzGives50AtTheFirstEvaluation) {
    // The setting is in place before the recorder is built, and a fresh recorder reports it
    // unchanged; it is the evaluation in updateSubscriptionType that turns 25 into 50.
    QJDaemonSettings::instance()->set("SensorRecorderAccelSamplingRate", 25);
    auto& r = make();
    EXPECT_EQ(r.rate(kAccel), 25u);
    r.updateSubscriptionType(kAccel);
    EXPECT_EQ(r.rate(kAccel), 50u);
}

TEST_F(SensorRecorder, TheFirstEvaluationCommandsZeroWithoutAFlushAndTheFirstTickPurges) {
    auto& r = make();
    // A flush after each of the two old packets puts them in separate containers, and the third
    // stays in memory. All this precedes the drain, since the timers' first firing both evaluates
    // the rate and purges.
    packet(400000, 16, 1);
    r.db(kAccel)->flushToDb();
    packet(300000, 16, 2);
    r.db(kAccel)->flushToDb();
    packet(10, 16, 3);
    ASSERT_EQ(containers(kAccel), 2);
    pvtest::drain(); // the timers' first firing
    EXPECT_EQ(r.currentRate(kAccel), 0);
    EXPECT_EQ(rateCommands().front(), "0x12 sensor recorder accel=0 gyro=-1");
    EXPECT_EQ(r.db(kAccel)->packetsInMemory(), 1u) << "from -1 to 0 flushes nothing";
    EXPECT_EQ(containers(kAccel), 1) << "the first tick purged what is older than the retention";
}

TEST_F(SensorRecorder, GoingFrom50HzToOffFlushesGoingOnDoesNot) {
    auto& r = make();
    packet(5, 16, 1);
    r.recordSensorDataFor(kAccel, 3600);
    EXPECT_EQ(r.currentRate(kAccel), 50);
    EXPECT_EQ(r.db(kAccel)->packetsInMemory(), 1u);
    packet(1, 16, 2);
    // One second past the request's end, so the sensor goes off and both packets leave memory
    // together, into one container.
    clock.advance(3601);
    r.onAccelTimer();
    EXPECT_EQ(r.currentRate(kAccel), 0);
    EXPECT_EQ(r.db(kAccel)->packetsInMemory(), 0u);
    EXPECT_EQ(containers(kAccel), 1);
}

TEST_F(SensorRecorder, AlwaysOnLoggingRecordsTheAccelerometerAt100HzForAnHour) {
    auto& r = make();
    r.onFitnessTrackingNotification(4, true);
    r.onAccelTimer();
    r.onGyroTimer();
    EXPECT_EQ(r.currentRate(kAccel), 100);
    EXPECT_EQ(r.currentRate(kGyro), 0);
    EXPECT_EQ(r.accelPurgeInterval(), 4000);
    EXPECT_EQ(r.accelRetention(), 3600);
    // An explicit request outranks always-on logging even though its rate is lower, and the purge
    // interval and retention go back with it to 12 hours (43200 s) and 3 days (259200 s).
    r.recordSensorDataFor(kAccel, 600);
    EXPECT_EQ(r.currentRate(kAccel), 50);
    EXPECT_EQ(r.accelPurgeInterval(), 43200);
    EXPECT_EQ(r.accelRetention(), 259200);
}

TEST_F(SensorRecorder, ASnapshotWithAlwaysOnLoggingDumpsTheLastHour) {
    auto& r = make();
    std::filesystem::create_directories(QJCommonGetCrashLogDirectory());
    // The name is derived from the time. The virtual clock is not advanced in this test, so the
    // path worked out now is the one the later notifications write to.
    const std::string path = QJSensorRecorderNotifier::diagsnapPath(clock.absoluteTime());
    EXPECT_NE(path.find("/KinetraDebug_SensorRecorder_"), std::string::npos);
    EXPECT_EQ(path.substr(path.size() - 10), "_accel.dat");
    packet(100, 12, 7);
    r.onDiagsnapStarted(9);
    EXPECT_FALSE(std::filesystem::exists(path)) << "not without always-on logging";
    r.onFitnessTrackingNotification(4, true);
    r.onDiagsnapStarted(8);
    EXPECT_FALSE(std::filesystem::exists(path));
    r.onDiagsnapStarted(9);
    ASSERT_TRUE(std::filesystem::exists(path));
    // One packet: a 20-byte header and its 12 bytes. Its age of 100 seconds puts it inside the
    // dumped hour.
    EXPECT_EQ(std::filesystem::file_size(path), 20u + 12u);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Through the recorder's own clients: the fitness-tracking notifier's state starts recording at the next
// minute tick, its always-on logging records the accelerometer at 100 Hz, and the system's snapshot
// notification, through the named-notification service, dumps the last hour.
TEST_F(SensorRecorder, ItsClientsHearFitnessTrackingAndTheSnapshotNotification) {
    // The flag lasts as long as the process, so a repeated run of this test does not register the
    // service classes again.
    static std::once_flag once;
    std::call_once(once, [] {
        QJRegisterServiceClass<FitnessTrackingDouble>(FitnessTrackingDouble::kName);
        QJBasaltNotifierRegisterService();
    });
    const std::string basalt = QJBasaltNotifier_Type::kServiceName;
    // Set before the recorder is built, so that its client finds the double under the
    // fitness-tracking name. The basalt service maps to itself.
    fUniverse->vendor()->setServiceReplacementMap(
        {{basalt, basalt}, {QJFitnessTrackingNotifier_Type::kServiceName, FitnessTrackingDouble::kName}},
        QJServiceVendor::kMissBehaviorUnsupported);
    auto& r = make(false);
    pvtest::drain();
    // sInstance is weak and is read on the double's own silo. The strong reference taken here
    // keeps the instance alive until it is released on that same silo at the end.
    std::shared_ptr<FitnessTrackingDouble::Notifier> fitness;
    FitnessTrackingDouble::getSilo()->sync([&] { fitness = FitnessTrackingDouble::sInstance.lock(); });
    ASSERT_TRUE(fitness);
    // The drain after publishing lets the recorder's client receive the value before the test goes
    // on.
    auto publish = [&](int32_t n, bool value) {
        FitnessTrackingDouble::getSilo()->sync([&] {
            MutexLock lock(fitness->mutex());
            fitness->notifyClientsWithData(n, QJFitnessTrackingNotifier_Type::NotificationData{value, 0}, true);
        });
        pvtest::drain();
    };
    r.recordSensorDataFor(kAccel, 3600);
    pvtest::drain();
    EXPECT_EQ(r.currentRate(kAccel), 0);
    publish(QJFitnessTrackingNotifier_Type::kNotificationFitnessTrackingEnabled, true);
    clock.advance(60);
    pvtest::drain();
    EXPECT_EQ(r.currentRate(kAccel), 50);
    // With the 60 seconds above, 3660 have passed since the 3600-second request, so it has ended.
    // Were it still standing, it would hold the rate at 50 instead of the always-on 100.
    clock.advance(3600);
    publish(QJFitnessTrackingNotifier_Type::kNotificationAlwaysOnMotionSensorLogging, true);
    clock.advance(60);
    pvtest::drain();
    EXPECT_EQ(r.currentRate(kAccel), 100);

    std::filesystem::create_directories(QJCommonGetCrashLogDirectory());
    const std::string path = QJSensorRecorderNotifier::diagsnapPath(clock.absoluteTime());
    packet(100, 12, 7);
    PVNotify::post("com.veltrix.diagsnap.diagsnapStarted");
    // The dump follows from a notification delivered through the system service, so the test polls
    // for the file instead of expecting it right after the post.
    EXPECT_TRUE(pvtest::waitUntil([&] { return std::filesystem::exists(path); })) << path;

    fNotifier.reset();
    FitnessTrackingDouble::getSilo()->sync([&] { fitness.reset(); }); // its mutex belongs to that silo
    pvtest::drain();
    fUniverse->vendor()->retireAllServices();
    pvtest::drain();
}

TEST_F(SensorRecorder, ADumpOfContainersAndMemoryWritesEveryPacketBehindItsHeader) {
    auto& r = make();
    // The first two packets share a container and the third stays in memory, so the dump has to
    // read both sources and join them in arrival order.
    packet(50, 10, 0xA);
    packet(40, 20, 0xB);
    r.db(kAccel)->flushToDb();
    packet(30, 30, 0xC);
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    const int fd = fileno(f);
    const double now = clock.absoluteTime();
    ASSERT_TRUE(r.writeSensorRecordDataToFile(kAccel, fd, now - 100, now));
    // Writing left the descriptor at the end of the dump; the reader uses the same descriptor and
    // has to start over.
    lseek(fd, 0, SEEK_SET);
    QJSensorRecorderSensorMetaSerializer reader;
    const uint8_t fills[] = {0xA, 0xB, 0xC};
    const uint32_t sizes[] = {10, 20, 30};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        QJSensorRecorderSensorMeta meta;
        ASSERT_TRUE(reader.readMeta(meta, fd));
        const uint32_t size = meta.dataSize;
        EXPECT_EQ(size, sizes[i]);
        EXPECT_EQ(meta.startTime, now - 50 + 10 * i);
        std::vector<uint8_t> payload(size);
        ASSERT_EQ(read(fd, payload.data(), size), ssize_t(size));
        EXPECT_EQ(payload, std::vector<uint8_t>(size, fills[i]));
    }
    QJSensorRecorderSensorMeta end;
    EXPECT_FALSE(reader.readMeta(end, fd));
    std::fclose(f);
    EXPECT_FALSE(r.writeSensorRecordDataToFile(2, fd, now - 100, now));
}

TEST_F(SensorRecorder, ADumpNeverReadsPastAContainersBytes) {
    auto& r = make();
    // The container holds 30 bytes: 10 at offset 0, then 20 at offset 10. Moving the second row to
    // offset 25 makes it reach to 45.
    packet(50, 10, 0xA);
    packet(40, 20, 0xB);
    r.db(kAccel)->flushToDb();
    // A row that no longer lies inside its container (a damaged file): the dump stops before it.
    ASSERT_TRUE(r.db(kAccel)->getDatabase()->executeSql(
        "UPDATE SensorRecorderAccelMeta SET offset = 25 WHERE offset = 10"));
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    const double now = clock.absoluteTime();
    // Stopping at the damaged row is no failure: the answer is true, and the file holds only the
    // first packet's header and bytes.
    EXPECT_TRUE(r.writeSensorRecordDataToFile(kAccel, fileno(f), now - 100, now));
    EXPECT_EQ(lseek(fileno(f), 0, SEEK_END), 20 + 10);
    std::fclose(f);
}

// A file that cannot take the dump (a full disk here) answers false: the caller would otherwise hand on a
// short file as the whole recording.
TEST_F(SensorRecorder, ADumpTheFileCannotTakeAnswersFalse) {
    auto& r = make();
    packet(50, 10, 0xA);
    r.db(kAccel)->flushToDb();
    // This Linux device opens normally but fails writes with ENOSPC, so the failure comes from
    // writing and not from opening.
    const int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    const double now = clock.absoluteTime();
    EXPECT_FALSE(r.writeSensorRecordDataToFile(kAccel, fd, now - 100, now));
    close(fd);
}

TEST_F(SensorRecorder, CoprocessorPacketsReachTheirSensorsDatabase) {
    auto& r = make();
    // Kind 2 goes to the gyroscope, and kind 3 changes neither count: the accelerometer still
    // holds just the 300 bytes of the first packet.
    sim::postSensorRecorderPacket(1, 77, std::vector<uint8_t>(300, 1));
    sim::postSensorRecorderPacket(2, 78, std::vector<uint8_t>(100, 2), 2);
    sim::postSensorRecorderPacket(3, 79, std::vector<uint8_t>(100, 3), 3);
    pvtest::drain();
    EXPECT_EQ(r.db(kAccel)->packetsInMemory(), 1u);
    EXPECT_EQ(r.db(kAccel)->bufferedBytes(), 300u);
    EXPECT_EQ(r.db(kGyro)->packetsInMemory(), 1u);
    std::vector<QJSensorRecorderSensorMeta> metas;
    ASSERT_TRUE(r.getSensorRecordMetaIds(kAccel, 0, clock.absoluteTime() + 1, metas));
    ASSERT_EQ(metas.size(), 1u);
    const uint64_t stamp = metas[0].timestamp;
    EXPECT_EQ(stamp, 77u);
}

// A packet from the coprocessor, stored and dumped: its header carries the coprocessor's own stamp (the
// top bit too, through the database's signed column) big-endian, and its arrival as absolute time.
TEST_F(SensorRecorder, ADumpedHeaderCarriesTheCoprocessorsStampAndArrival) {
    auto& r = make();
    const uint64_t stamp = 0x8102030405060708ull;
    const double before = clock.absoluteTime();
    sim::postSensorRecorderPacket(1, stamp, std::vector<uint8_t>(30, 5));
    pvtest::drain();
    r.db(kAccel)->flushToDb();
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    const int fd = fileno(f);
    ASSERT_TRUE(r.writeSensorRecordDataToFile(kAccel, fd, before - 10, clock.absoluteTime() + 10));
    ASSERT_EQ(lseek(fd, 0, SEEK_END), 20 + 30);
    lseek(fd, 0, SEEK_SET);
    uint8_t header[20];
    ASSERT_EQ(read(fd, header, sizeof header), ssize_t(sizeof header));
    EXPECT_EQ(std::vector<uint8_t>(header, header + 12),
              (std::vector<uint8_t>{0, 0, 0, 30, 0x81, 2, 3, 4, 5, 6, 7, 8}));
    double start = 0;
    // The arrival is a double in native byte order at offset 12; memcpy avoids reading it through
    // a misaligned pointer.
    std::memcpy(&start, header + 12, sizeof start);
    EXPECT_NEAR(start, before, 1.0);
    std::fclose(f);
}

TEST_F(SensorRecorder, AScriptsPacketsComeOnlyWhileTheCoprocessorRecords) {
    auto& r = make();
    std::string lines = "0.5 timesync first=1 second=2\n";
    for (int k = 1; k <= 6; ++k)
        lines += std::to_string(k) + " sensorrecorder kind=1 stamp=" + std::to_string(k * 1000000) +
                 " bytes=40 seq=" + std::to_string(k) + "\n";
    ASSERT_TRUE(sim::playScript(root.writeFile("recorder.txt", lines)));
    for (int i = 0; i < 5; ++i) // to 2.5 s: the first evaluation has told the coprocessor 0
        clock.advance(0.5);
    pvtest::drain();
    QJMotionCore::runSync([] {});
    EXPECT_EQ(r.db(kAccel)->packetsInMemory(), 0u);
    r.recordSensorDataFor(kAccel, 60);
    // Waits for the motion thread to send the new rate before the clock moves on; otherwise the
    // packet at 3 seconds could still find the coprocessor off.
    QJMotionCore::runSync([] {});
    // Eight half seconds lead from 2.5 to 6.5, past the script's last packet; 4 packets of 40
    // bytes make the 160 below.
    for (int i = 0; i < 8; ++i)
        clock.advance(0.5);
    pvtest::drain();
    EXPECT_EQ(r.db(kAccel)->packetsInMemory(), 4u) << "the packets at 3, 4, 5 and 6 s";
    EXPECT_EQ(r.db(kAccel)->bufferedBytes(), 160u);
}

TEST_F(SensorRecorder, AvailabilityFollowsTheCapabilityBits) {
    struct Case {
        const char* name;
        uint64_t want, without;
        bool accel, gyro;
    } cases[] = {
        {"both bits", 0x802000, 0, true, true},
        {"the recorder bit only", 0x800000, 0x2000, true, false},
        {"no recorder bit", 0, 0x800000, false, false},
    };
    int ran = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto hardware = hardwareWith(c.want, c.without);
        // A combination that no listed hardware has is skipped, and the count of cases run keeps
        // the test from passing on too few.
        if (hardware == QJPlatformInfo::Hardware(0))
            continue;
        ++ran;
        QJPlatformInfo::resetCachesForTesting(hardware);
        EXPECT_EQ(QJSensorRecorderIsAvailable(0), c.accel);
        EXPECT_EQ(QJSensorRecorderIsAvailable(1), c.gyro);
        EXPECT_FALSE(QJSensorRecorderIsAvailable(2));
        EXPECT_FALSE(QJSensorRecorderIsAvailable(-1));
    }
    EXPECT_GE(ran, 2);
}

// A writer's start and stop each ask its listener's recorder for a 36-hour recording of the listener's type,
// on the recorder's silo; the listener names no class and outlives its recorder harmlessly.
TEST_F(SensorRecorder, TheAlmanacListenerAsksItsRecorderFor36HoursAtStartAndStop) {
    auto recorder = std::make_shared<QJSensorRecorderNotifier>(fUniverse, true);
    QJSensorRecorderAlmanacListener gyro(recorder, kGyro);
    EXPECT_EQ(gyro.subscriptionType(), kGyro);
    EXPECT_EQ(gyro.notifier().lock(), recorder);
    const double start = clock.absoluteTime();
    gyro.sensorWriterWillStartMonitoring("writer");
    EXPECT_EQ(cached("kGyroBufferSubscription"), -1) << "the request runs on the recorder's silo";
    pvtest::drain();
    EXPECT_EQ(cached("kGyroBufferSubscription"), start + 129600);
    EXPECT_EQ(cached("kAccelBufferSubscription"), -1);
    clock.advance(600);
    gyro.sensorWriterDidStopMonitoring("writer");
    pvtest::drain();
    // Stopping asks anew, 600 seconds later, so the end moves on to start + 130200.
    EXPECT_EQ(cached("kGyroBufferSubscription"), start + 600 + 129600);
    EXPECT_EQ(gyro.classForSensorIdentifier("accelerometer"), nullptr);
    // The listener keeps only a weak reference, so after this the start below has no recorder to
    // ask.
    recorder.reset();
    pvtest::drain();
    gyro.sensorWriterWillStartMonitoring("writer");
    pvtest::drain();
    EXPECT_EQ(cached("kGyroBufferSubscription"), start + 600 + 129600);
}

} // namespace
