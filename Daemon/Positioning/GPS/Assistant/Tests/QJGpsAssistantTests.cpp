// The GPS assistant: vehicle batches go out once their time offset is trusted, marked where it becomes
// valid and moved to the device clock; batches with impossible counts or times are refused; map-matching
// records reach their clients uncached; and the location controller hears which map-matching records
// have subscribers.
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistant.h"

#include "Daemon/Shared/LocationController/Tests/QJLocationControllerTestService.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace {

using namespace QJGpsAssistant_Type;

// The location controller as far as the subscriber report goes: it keeps what it is told.
class ReportListener : public QJLocationControllerTestService {
public:
    static QJSiloRef getSilo() {
        static QJSiloRef sSilo = QJDispatchSilo::create("GpsAssistantReportListenerSilo");
        return sSilo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void setGpsAssistantHasClientsForNotification(bool hasClients, int32_t notification) override {
        // Reports come in on the listener's silo while the test reads them from its own thread.
        std::lock_guard<std::mutex> lock(sMutex);
        sReports.push_back({notification, hasClients});
    }
    static std::vector<std::pair<int32_t, bool>> take() {
        // Drains before locking, because a report still on its way needs the same mutex to be
        // stored.
        pvtest::drain();
        std::lock_guard<std::mutex> lock(sMutex);
        // Leaves an empty list, so each take returns only what was reported since the last one.
        return std::exchange(sReports, {});
    }

private:
    // Static, because the vendor creates the service object and the tests hold no pointer to it.
    static inline std::mutex sMutex;
    static inline std::vector<std::pair<int32_t, bool>> sReports;
};

using Report = std::vector<std::pair<int32_t, bool>>;
// One full report in the order the tests expect it, with tunnel end (5) ahead of tunnel bridge
// (4). The comparison is between vectors, so order counts as well as content.
Report report(bool direction, bool position, bool tunnelEnd, bool tunnelBridge) {
    return {{0, direction}, {1, position}, {5, tunnelEnd}, {4, tunnelBridge}};
}

struct Heard {
    std::mutex mutex;
    std::vector<std::pair<Notification, NotificationData>> items;
    std::vector<std::pair<Notification, NotificationData>> take() {
        pvtest::drain();
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(items, {});
    }
};

// The context is the Heard given when the client was created, which lets several clients in one
// test collect separately.
void onHeard(int, const Notification& n, const NotificationData& data, void* context) {
    auto* heard = static_cast<Heard*>(context);
    std::lock_guard<std::mutex> lock(heard->mutex);
    heard->items.push_back({n, data});
}

constexpr double kVehicleLag = 499.75; // s: the device clock ahead of the vehicle's

// A one-sample speed batch taken at deviceTime, its time stamp wobbling by up to 20 ms.
QJNmeaSCD speedBatch(double deviceTime, int i) {
    QJNmeaSCD batch;
    // This 4 and the 7 below are markers: they show whether a producer's value comes through
    // untouched or is overwritten by the assistant.
    batch.producerFlags[0] = 4;
    batch.validityChanged = 7;
    batch.sampleCount = 1;
    batch.sampleTimeOffset[0] = 0.25;
    batch.speed[0] = 13.5;
    // Subtracting the 0.25 makes the sample, not the base, fall on the device time less the lag.
    // For deviceTime 1000 and i 0 the wobble is -0.02, so the base is 499.98, the sample 500.23
    // and the offset 499.77. The wobble has to be there: identical offsets have no variance, and
    // the filter would go on collecting for ever.
    batch.baseTime = deviceTime - kVehicleLag - 0.25 + 0.01 * double((i * 7) % 5 - 2);
    return batch;
}

QJNmeaGCD gyroBatch(double deviceTime, int i) {
    QJNmeaGCD batch;
    batch.sampleCount = 2;
    batch.axisValid[2] = 1;
    batch.samples[0].timeOffset = 0.1;
    batch.samples[1].timeOffset = 0.2;
    batch.samples[1].rate[2] = 0.05;
    // Here the second sample, 0.2 s after the base, carries the batch's time. For deviceTime 2000
    // and i 0 the base is 1500.03 and that sample 1500.23, again an offset of 499.77.
    batch.baseTime = deviceTime - kVehicleLag - 0.2 + 0.01 * double((i * 3) % 5 - 2);
    return batch;
}

// Runs an assistant directly on the test's own silo, with the report listener standing in as the
// location controller. The assistant and its clients are touched only inside onSilo.
class QJGpsAssistantTests : public ::testing::Test {
protected:
    void SetUp() override {
        // Registered and running before the assistant exists, so that its reports have somewhere
        // to go.
        QJRegisterServiceClass<ReportListener>("QJLocationController");
        ASSERT_TRUE(vendor->ensureServiceIsRunning("QJLocationController"));
        onSilo([&] { assistant = std::make_unique<QJGpsAssistant>(universe); });
    }
    void TearDown() override {
        // Clients go before the assistant they were built on, and both go on the silo they work
        // on.
        onSilo([&] {
            clients.clear();
            assistant->shutdown();
            assistant.reset();
        });
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
        // The reports are static and would otherwise show up in the next test.
        ReportListener::take();
    }
    // Waits for the block to finish, which is why the callers may capture locals by reference.
    void onSilo(PVBlock block) { silo->sync(std::move(block)); }
    Client& listen(Heard& heard, std::initializer_list<Notification> kinds) {
        onSilo([&] {
            // Held by pointer, so the reference returned below stays good when later calls make
            // the vector grow.
            clients.push_back(std::make_unique<Client>(*assistant, &onHeard, &heard, universe));
            for (Notification n : kinds)
                clients.back()->registerForNotification(n);
        });
        // Lets the registrations take effect before the test sends anything.
        pvtest::drain();
        return *clients.back();
    }
    // Speed batches 1 s apart from device time 1000 on, as many as it takes to reach the Kalman step.
    void speedUntilTracked(double& t) {
        // Twenty batches fill the filter's window and initialise it; the 21st is tracked.
        // Afterwards t is one second past the last batch, so the tests look for that batch at t -
        // 1.
        for (int i = 0; i < 21; ++i, t += 1)
            onSilo([&] { assistant->setVehicleSpeedAssistance(t, speedBatch(t, i)); });
        // A failed ASSERT leaves only the lambda, not the calling test.
        onSilo([&] { ASSERT_TRUE(assistant->speedFilter().initialised()); });
    }

    std::shared_ptr<QJDispatchSilo> silo = QJDispatchSilo::create("QJGpsAssistantSilo.test");
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::unique_ptr<QJGpsAssistant> assistant;
    std::vector<std::unique_ptr<Client>> clients;
};

TEST_F(QJGpsAssistantTests, SpeedBatchesGoOutOnceTheOffsetIsTrusted) {
    Heard heard;
    listen(heard, {kNotificationVehicleSpeed});
    pvtest::LogCapture log;
    double t = 1000;
    speedUntilTracked(t);
    auto items = heard.take();
    ASSERT_EQ(items.size(), 1u) << "only the 21st batch, the first Kalman step";
    // The 20 batches before tracking, the initialising one among them, each log an invalid offset
    // with the 7200 s placeholder.
    EXPECT_EQ(log.count("GRANITE,SpeedTO,isOffsetValid,0,offsetUncSecs,7200"), 20u);
    const QJNmeaSCD first = items[0].second.as<QJNmeaSCD>();
    EXPECT_EQ(first.validityChanged, 1) << "the batch at which the offset became valid";
    // The tolerance leaves room for the 20 ms wobble and a little error in the filtered offset.
    EXPECT_NEAR(first.baseTime + first.sampleTimeOffset[0], t - 1, 0.03) << "in the device clock";
    EXPECT_EQ(first.speed[0], 13.5);
    EXPECT_EQ(first.producerFlags[0], 4);

    onSilo([&] { assistant->setVehicleSpeedAssistance(t, speedBatch(t, 21)); });
    items = heard.take();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].second.as<QJNmeaSCD>().validityChanged, 7) << "the producer's value";

    // A full batch is timed by its 50th sample.
    QJNmeaSCD full = speedBatch(t + 1, 22);
    // The offsets run from 0.005 s for the first sample to 0.25 s for the last. Timing the batch
    // by any sample but the 50th would therefore log a different vehicle time.
    full.sampleCount = 50;
    for (int i = 0; i < 50; ++i)
        full.sampleTimeOffset[i] = 0.25 - 0.005 * (49 - i);
    // Drops the earlier lines, so the match below can come only from the full batch.
    log.clear();
    onSilo([&] { assistant->setVehicleSpeedAssistance(t + 1, full); });
    EXPECT_EQ(heard.take().size(), 1u);
    char vehicleTime[64];
    std::snprintf(vehicleTime, sizeof vehicleTime, "vehicleTime,%.4lf", full.baseTime + 0.25);
    EXPECT_TRUE(log.contains(vehicleTime)) << vehicleTime;
}

// The limit itself is already too uncertain, a small uncertainty does not rescue an invalid
// offset, and an uncertainty that is not a number must come out unusable.
TEST(QJGpsAssistantOffsetTests, OnlyAnOffsetMoreCertainThan80MsIsUsed) {
    struct Case {
        bool valid;
        double uncertainty;
        bool usable;
    } cases[] = {{true, 0.0799999, true},
                 {true, 0.08, false},
                 {false, 0.01, false},
                 {true, std::numeric_limits<double>::quiet_NaN(), false}};
    for (const Case& c : cases)
        EXPECT_EQ(QJGpsAssistant::isOffsetUsable(c.valid, c.uncertainty), c.usable) << c.uncertainty;
}

TEST_F(QJGpsAssistantTests, GyroBatchesMoveToTheDeviceClock) {
    Heard heard;
    listen(heard, {kNotificationVehicleGyro});
    double t = 2000;
    // The first 20 batches are held back, so the 21st and 22nd go out and items[1] is the last one
    // sent.
    for (int i = 0; i < 22; ++i, t += 1)
        onSilo([&] { assistant->setVehicleGyroAssistance(t, gyroBatch(t, i)); });
    auto items = heard.take();
    ASSERT_EQ(items.size(), 2u);
    const QJNmeaGCD last = items[1].second.as<QJNmeaGCD>();
    EXPECT_NEAR(last.baseTime + last.samples[1].timeOffset, t - 1, 0.03);
    EXPECT_EQ(last.samples[1].rate[2], 0.05);
    EXPECT_EQ(last.axisValid[2], 1);
}

TEST_F(QJGpsAssistantTests, BatchesWithImpossibleCountsOrTimesAreRefused) {
    Heard heard;
    listen(heard, {kNotificationVehicleSpeed, kNotificationVehicleGyro});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The counts lie at and below zero, just past the 50 samples a batch can hold, and far past
    // them, where using the count as an index would read well outside the arrays. The last two
    // cases have a good count and a device or base time that is not a number.
    struct Case {
        int32_t count;
        double deviceTime, baseTime;
    } cases[] = {{0, 10, 5}, {-3, 10, 5}, {51, 10, 5}, {1 << 30, 10, 5}, {1, nan, 5}, {1, 10, nan}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        // A new capture for each case, so a line logged for an earlier one cannot satisfy the
        // checks.
        pvtest::LogCapture log;
        QJNmeaSCD speed;
        speed.sampleCount = c.count;
        speed.baseTime = c.baseTime;
        QJNmeaGCD gyro;
        gyro.sampleCount = c.count;
        gyro.baseTime = c.baseTime;
        onSilo([&] {
            assistant->setVehicleSpeedAssistance(c.deviceTime, speed);
            assistant->setVehicleGyroAssistance(c.deviceTime, gyro);
        });
        EXPECT_TRUE(
            log.contains("GRANITE,SpeedTO,#Warning batch refused,sampleCount," + std::to_string(c.count)));
        EXPECT_TRUE(
            log.contains("GRANITE,GyroTO,#Warning batch refused,sampleCount," + std::to_string(c.count)));
        EXPECT_FALSE(log.contains("isOffsetValid")) << "the filters never saw it";
    }
    EXPECT_TRUE(heard.take().empty());
    // The filters still work afterwards.
    double t = 1000;
    // Exactly one batch out of 21 also shows that the refused ones left nothing in the window; had
    // any been collected, tracking would have begun earlier and more would have gone out.
    speedUntilTracked(t);
    EXPECT_EQ(heard.take().size(), 1u);
}

// Batches of any shape, times included: only whole batches in range ever go out.
TEST_F(QJGpsAssistantTests, RandomBatchesNeverGoOutMalformed) {
    Heard heard;
    listen(heard, {kNotificationVehicleSpeed, kNotificationVehicleGyro});
    // A fixed seed, so that a failure can be repeated.
    std::mt19937 random(4711);
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               1e300,
                               -1e300,
                               0};
    // One value in eight is a special, the others lie within a second of t.
    auto value = [&](double t) {
        return random() % 8 == 0 ? specials[random() % 6]
                                 : t + std::uniform_real_distribution<>(-1, 1)(random);
    };
    double t = 1000;
    for (int i = 0; i < 2000; ++i, t += 0.5) {
        QJNmeaSCD speed = speedBatch(t, i);
        QJNmeaGCD gyro = gyroBatch(t, i);
        if (random() % 4 == 0) {
            // Counts from -10 to 59, so out of range on both sides but more often valid than not.
            speed.sampleCount = int32_t(random() % 70) - 10;
            gyro.sampleCount = int32_t(random() % 70) - 10;
        }
        if (random() % 4 == 0) {
            speed.baseTime = value(speed.baseTime);
            // Any of the 50 entries may be hit, while the usual batch uses two; a bad time in an
            // unused entry is part of the mix.
            gyro.samples[random() % kQJNmeaMaxSamples].timeOffset = value(0);
        }
        const double deviceTime = random() % 10 == 0 ? value(t) : t;
        onSilo([&] {
            assistant->setVehicleSpeedAssistance(deviceTime, speed);
            assistant->setVehicleGyroAssistance(deviceTime, gyro);
        });
    }
    const auto items = heard.take();
    // Without this the loop below would pass on an empty list, for instance if every batch were
    // refused.
    EXPECT_GT(items.size(), 100u) << "most batches are sound";
    for (const auto& [n, data] : items) {
        // The number decides which type the bytes are read as.
        const int32_t count = n == kNotificationVehicleSpeed ? data.as<QJNmeaSCD>().sampleCount
                                                             : data.as<QJNmeaGCD>().sampleCount;
        EXPECT_GE(count, 1);
        EXPECT_LE(count, kQJNmeaMaxSamples);
        const double base =
            n == kNotificationVehicleSpeed ? data.as<QJNmeaSCD>().baseTime : data.as<QJNmeaGCD>().baseTime;
        EXPECT_TRUE(std::isfinite(base));
    }
}

TEST_F(QJGpsAssistantTests, LateSubscribersGetTheCachedBatchOnly) {
    Heard early;
    listen(early, {kNotificationVehicleSpeed, kNotificationDirectionOfTravel});
    double t = 1000;
    // Leaves one batch sent, the one the late subscriber is to receive.
    speedUntilTracked(t);
    DirectionOfTravelAssistance road;
    road.segmentStartLatitude = 48.1;
    road.segmentLength = 120;
    road.isTunnel = true;
    road.machContinuousTime = 7;
    onSilo([&] { assistant->setDirectionOfTravelAssistance(road); });
    auto items = early.take();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].first, kNotificationDirectionOfTravel);
    const auto heardRoad = items[1].second.as<DirectionOfTravelAssistance>();
    EXPECT_EQ(heardRoad.segmentStartLatitude, 48.1);
    EXPECT_TRUE(heardRoad.isTunnel);

    Heard late;
    listen(late, {kNotificationVehicleSpeed, kNotificationDirectionOfTravel});
    items = late.take();
    // The speed batch is replayed on registration; the road record, though sent later, is not,
    // since an old road segment is kept from new clients.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].first, kNotificationVehicleSpeed);
}

TEST_F(QJGpsAssistantTests, MapMatchingRecordsWithoutClientsGoNowhere) {
    Heard heard;
    // The only subscription, so the position and tunnel end records sent below have no client and
    // must not turn up here.
    listen(heard, {kNotificationTunnelBridge});
    TunnelBridgeAssistance bridge;
    bridge.onBridge = true;
    bridge.values[2] = 52.5;
    onSilo([&] {
        assistant->setMapMatchedPositionAssistance({});
        assistant->setTunnelEndPositionAssistance({});
        assistant->setTunnelBridgeAssistance(bridge);
    });
    auto items = heard.take();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].first, kNotificationTunnelBridge);
    EXPECT_EQ(items[0].second.as<TunnelBridgeAssistance>().values[2], 52.5);
    EXPECT_TRUE(items[0].second.as<TunnelBridgeAssistance>().onBridge);
}

TEST_F(QJGpsAssistantTests, TheLocationControllerHearsWhichMapMatchingRecordsAreWanted) {
    // Discards whatever was reported while the fixture was set up.
    ReportListener::take();
    Heard heard;
    Client& speed = listen(heard, {kNotificationVehicleSpeed});
    // A first speed client still triggers a report, but none of its four entries stands for
    // vehicle speed.
    EXPECT_EQ(ReportListener::take(), report(false, false, false, false)) << "vehicle speed is not reported";
    Client& road = listen(heard, {kNotificationDirectionOfTravel, kNotificationTunnelBridge});
    // Each of the two registrations sends a full report: the first with direction alone, the
    // second with direction and tunnel bridge, eight entries together.
    Report both = report(true, false, false, false);
    const Report roadAndBridge = report(true, false, false, true);
    both.insert(both.end(), roadAndBridge.begin(), roadAndBridge.end());
    EXPECT_EQ(ReportListener::take(), both);
    listen(heard, {kNotificationDirectionOfTravel});
    EXPECT_TRUE(ReportListener::take().empty()) << "not the first client of the notification";
    // This client keeps its direction subscription, so only the tunnel bridge entry falls back to
    // false.
    onSilo([&] { road.unregisterForNotification(kNotificationTunnelBridge); });
    pvtest::drain();
    EXPECT_EQ(ReportListener::take(), report(true, false, false, false));
    // Losing the last speed client triggers a report too, with the same content as before.
    onSilo([&] { speed.unregisterForNotification(kNotificationVehicleSpeed); });
    pvtest::drain();
    EXPECT_EQ(ReportListener::take(), report(true, false, false, false));
}

// The service in front: records sent through its proxy reach a typed client of "QJGpsAssistant".
TEST(QJGpsAssistantServiceTests, RecordsReachClientsThroughTheService) {
    // Comes first, since both the client and the proxy below look the service up by name.
    QJGpsAssistantAdapter::registerServiceClass();
    auto silo = QJDispatchSilo::create("QJGpsAssistantClientSilo.test");
    auto vendor = QJServiceVendor::create();
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    Heard heard;
    std::unique_ptr<Client> client;
    silo->sync([&] {
        client = Client::create(&onHeard, &heard, universe);
        client->registerForNotification(kNotificationMapMatchedPosition);
    });
    // The registration has to arrive before the record is sent: map-matching records are not
    // cached, and a late client would miss it.
    pvtest::drain();
    auto proxy = vendor->proxyForService<QJGpsAssistantProtocol>("QJGpsAssistant");
    ASSERT_NE(proxy, nullptr);
    MapMatchedPositionAssistance position;
    position.latitude = 37.5;
    position.semiMajorAxis = 12;
    proxy->setMapMatchedPositionAssistance(position);
    auto items = heard.take();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].second.as<MapMatchedPositionAssistance>().latitude, 37.5);
    EXPECT_EQ(items[0].second.as<MapMatchedPositionAssistance>().semiMajorAxis, 12);
    // The client is released on its own silo, and before the service it talks to is retired.
    silo->sync([&] { client.reset(); });
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
}

} // namespace
