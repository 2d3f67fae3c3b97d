// The pressure collector on the virtual clock with test doubles: the sample decision (spacing, speed,
// motion, pressure, fix type), refused samples still spacing the next, the point limit, and the upload of
// the sample's request to the pressure endpoint, each sample once.
#include "Daemon/Shared/Harvester/Subharvesters/Pressure/QJSubHarvesterPressure.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Shared/Harvester/Subharvesters/Tests/QJSubHarvesterUploadRig.h"
#include "Platform/LocationMessages/QJPLocationMessages.pb.h"
#include "Platform/Testing/PVWaitUntil.h"

#include <cmath>

using harvesttest::fix;

namespace {

struct Limits : QJPressureHarvestInterface::External {
    std::optional<int> value;
    bool getMaxHarvestPressures(int& out) override {
        if (value)
            out = *value;
        return value.has_value();
    }
};

struct Gate : harvesttest::Harness {
    // The collector's clock, moved by the test (the virtual clock cannot advance inside the queue).
    double now = 1000;
    double getCurrentTime() override { return now; }
    bool allowed = true;
    bool isHarvestingAllowed() override { return allowed; }
};

class PressureTest : public ::testing::Test {
protected:
    ~PressureTest() override {
        rig.queue->sync([&] { harvester.reset(); });
        QJDaemonSettings::instance()->remove("StationaryLocationHarvest");
    }
    void make(std::optional<int> max = std::nullopt, bool driving = true) {
        auto limits = std::make_shared<Limits>();
        limits->value = max;
        harvester = std::make_unique<QJSubHarvesterPressure>(nullptr, limits, harness, harness, harness,
                                                             rig.network.get(), rig.store.get());
        harvester->enable();
        QJMotionActivity activity{};
        activity.type = driving ? QJMotionActivity::kTypeDriving : QJMotionActivity::kTypeWalking;
        harvester->onMotionStateNotification(0, 3, &activity);
    }
    // A fix delivered now; true when it was sampled.
    bool deliver(double speed = 10, double pressure = 101.3, int32_t type = kQJLocationTypeGPS) {
        QJLocationProvider_Type::NotificationData data;
        data.location = fix(harness->getCurrentTime(), 46.5, 6.6, type);
        data.location.speed = speed;
        data.locationPrivate.pressure = {pressure, 0.02};
        const double before = harvester->lastSampleTime();
        harvester->onLocationNotification(0, 5, &data);
        return harvester->lastSampleTime() != before;
    }

    harvesttest::UploadRig rig;
    std::shared_ptr<Gate> harness = std::make_shared<Gate>();
    std::unique_ptr<QJSubHarvesterPressure> harvester;
};

} // namespace

TEST_F(PressureTest, SampleDecision) {
    struct Case {
        const char* name;
        bool driving, stationary;
        double speed, pressure;
        int32_t type;
        bool sampled;
    };
    const std::vector<Case> cases = {
        {"driving below 70 km/h", true, false, 19.4, 101.3, kQJLocationTypeGPS, true},
        {"at 19.4444 m/s the speed is not valid", true, false, 19.4444, 101.3, kQJLocationTypeGPS, false},
        {"negative speed needs stationary harvest", true, false, -1, 101.3, kQJLocationTypeGPS, false},
        {"negative speed with stationary harvest", true, true, -1, 101.3, kQJLocationTypeGPS, true},
        {"not driving", false, false, 10, 101.3, kQJLocationTypeGPS, false},
        {"not driving with stationary harvest", false, true, 10, 101.3, kQJLocationTypeGPS, true},
        {"pressure exactly 0", true, true, 10, 0, kQJLocationTypeGPS, false},
        {"pressure not a number", true, true, 10, std::nan(""), kQJLocationTypeGPS, false},
        {"pressure infinite", true, true, 10, HUGE_VAL, kQJLocationTypeGPS, false},
        {"not a satellite fix", true, true, 10, 101.3, kQJLocationTypeWifi, false},
    };
    for (const auto& c : cases) {
        QJDaemonSettings::instance()->set("StationaryLocationHarvest", c.stationary);
        rig.queue->sync([&] {
            make(std::nullopt, c.driving);
            EXPECT_EQ(deliver(c.speed, c.pressure, c.type), c.sampled) << c.name;
        });
    }
}

TEST_F(PressureTest, SpacingLimitAndRefusals) {
    rig.queue->sync([&] {
        make();
        EXPECT_TRUE(deliver());
        EXPECT_EQ(harvester->getPointCount(), 1u);
        harness->now += 60;
        EXPECT_FALSE(deliver()) << "exactly 60 s after the last sample";
        harness->now += 0.1;
        EXPECT_TRUE(deliver()) << "60.1 s after";

        // Refused while harvesting is not allowed: the gap starts anyway.
        harness->allowed = false;
        harness->now += 61;
        EXPECT_TRUE(deliver());
        harness->allowed = true;
        harness->now += 30;
        EXPECT_FALSE(deliver());
        EXPECT_EQ(harvester->metrics().pointsSaved, 2u);
    });
    struct Case {
        const char* name;
        int max;
        uint32_t saved;
    };
    for (const Case& c : {Case{"limit 0: never written", 0, 0}, Case{"limit -1: no check", -1, 3}}) {
        rig.queue->sync([&] {
            rig.store->clearDataForHarvester(kQJSubHarvesterIdentifierPressure);
            harvester.reset();
            make(c.max);
            for (int i = 0; i < 3; ++i) {
                harness->now += 61;
                EXPECT_TRUE(deliver()) << c.name;
            }
            EXPECT_EQ(harvester->metrics().pointsSaved, c.saved) << c.name;
        });
    }
}

TEST_F(PressureTest, UploadsTheSampleToThePressureEndpoint) {
    rig.queue->sync([&] {
        make();
        EXPECT_TRUE(deliver(12, 99.5));
        harvester->uploadHarvestData();
    });
    pvtest::drain();
    auto posted = rig.posted<qjp::QJPPressureCollectionRequest>("QJVeltrixCollectionServer_Pressure");
    ASSERT_EQ(posted.size(), 1u);
    ASSERT_EQ(posted[0].pressure_size(), 1);
    EXPECT_EQ(posted[0].pressure(0).value(), 99.5);
    EXPECT_EQ(posted[0].pressure(0).std(), 0.02);
    EXPECT_EQ(posted[0].pressure(0).timestamp(), 1000);
    EXPECT_EQ(posted[0].pressurelocation().latitude(), 46.5);
    EXPECT_TRUE(posted[0].has_meta());
}

TEST_F(PressureTest, AnUploadedSampleLeavesTheArchive) {
    const auto posts = [&] { return rig.posted<qjp::QJPPressureCollectionRequest>("QJVeltrixCollectionServer_Pressure"); };
    rig.queue->sync([&] {
        make();
        EXPECT_TRUE(deliver(12, 99.5));
        EXPECT_EQ(harvester->getPointCount(), 1u);
        harvester->uploadHarvestData();
        EXPECT_EQ(harvester->getPointCount(), 0u) << "the sample went with its upload";
    });
    ASSERT_TRUE(pvtest::waitUntil([&] { return posts().size() == 1; }));

    // The next pass has nothing to post until a new sample is taken; that one goes alone.
    rig.queue->sync([&] {
        harvester->uploadHarvestData();
        harness->now += 61;
        EXPECT_TRUE(deliver(12, 98.25));
        harvester->uploadHarvestData();
    });
    ASSERT_TRUE(pvtest::waitUntil([&] { return posts().size() >= 2; }));
    rig.queue->sync([] {});
    pvtest::drain();
    const auto posted = posts();
    ASSERT_EQ(posted.size(), 2u) << "each sample posted once";
    EXPECT_EQ(posted[0].pressure(0).value(), 99.5);
    EXPECT_EQ(posted[1].pressure(0).value(), 98.25);
}
