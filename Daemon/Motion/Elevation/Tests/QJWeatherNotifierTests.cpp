// The weather notifier and its service object over the simulated weather framework: what a forecast's
// pressure becomes in the notification and the two metrics feeds, what is dropped, the one notifier of
// the process, the cached data of a late client, and the forecast cycle's pause in every case.
#include "Daemon/Motion/Elevation/QJWeatherNotifier.h"
#include "Daemon/Motion/Elevation/QJWeatherNotifierAdapter.h"

#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Weather/PVWeather.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Data = QJWeatherNotifier_Type::NotificationData;

struct Heard {
    std::mutex mutex;
    std::vector<Data> data;
    std::vector<float> fitness;
    std::vector<std::pair<double, float>> elevation;
};

void onWeather(int, const QJWeatherNotifier_Type::Notification&, const Data& data, void* context) {
    auto* heard = static_cast<Heard*>(context);
    std::lock_guard<std::mutex> lock(heard->mutex);
    heard->data.push_back(data);
}

PVWeatherConditionsRef conditions(std::optional<double> hPa, std::optional<double> time) {
    std::map<std::string, double> c;
    if (hPa)
        c[kPVWeatherComponentPressure] = *hPa;
    if (time)
        c[kPVWeatherComponentForecastTime] = *time;
    return std::make_shared<PVWeatherConditions>(std::move(c));
}

class QJWeatherNotifierTests : public ::testing::Test {
protected:
    void SetUp() override {
        pvsim::Weather::reset();
        QJWeatherNotifierAdapter::registerServiceClass();
        auto heard = fHeard;
        QJWeatherNotifier::setFeedsForTesting({[heard](float pa) {
                                                   std::lock_guard<std::mutex> lock(heard->mutex);
                                                   heard->fitness.push_back(pa);
                                               },
                                               [heard](double t, float pa) {
                                                   std::lock_guard<std::mutex> lock(heard->mutex);
                                                   heard->elevation.emplace_back(t, pa);
                                               }});
    }
    void TearDown() override {
        fClients.clear();
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        QJWeatherNotifier::setFeedsForTesting({});
        pvsim::Weather::reset();
    }

    std::shared_ptr<QJWeatherNotifierAdapter> adapter() {
        auto a = std::dynamic_pointer_cast<QJWeatherNotifierAdapter>(
            fVendor->getServiceWithName(QJWeatherNotifier_Type::kServiceName));
        pvtest::drain();
        // The process's one notifier keeps the last update of an earlier test.
        if (QJWeatherNotifier* n = a ? a->adaptee() : nullptr)
            n->universe()->silo()->sync(
                [n] { n->clearLastNotificationData(QJWeatherNotifier_Type::kNotificationWeatherUpdate); });
        return a;
    }
    void listen() {
        fClients.push_back(QJWeatherNotifier_Type::Client::create(&onWeather, fHeard.get(), fUniverse));
        fClients.back()->registerForNotification(QJWeatherNotifier_Type::kNotificationWeatherUpdate);
        pvtest::drain();
    }
    // One forecast cycle: the system's forecast changes and the adapter plays it.
    void forecast(PVWeatherConditionsRef current) {
        pvsim::Weather::publish({PVWeatherLocation{46.5, 6.6}, std::move(current)});
        pvtest::drain();
    }
    size_t pauses() {
        auto j = pvsim::Weather::journal();
        return size_t(std::count(j.begin(), j.end(), "pause all"));
    }

    pvtest::TemporaryRoot fRoot;
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    QJSiloRef fClientSilo = QJDispatchSilo::create("WeatherClientSilo");
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(fClientSilo, fVendor);
    std::shared_ptr<Heard> fHeard = std::make_shared<Heard>();
    std::vector<std::unique_ptr<QJWeatherNotifier_Type::Client>> fClients;
};

TEST_F(QJWeatherNotifierTests, HectopascalsBecomePascalsInTheNotificationAndBothFeeds) {
    ASSERT_TRUE(adapter());
    listen();
    pvtest::LogCapture log;
    forecast(conditions(1013.25, 800000000.5));
    forecast(conditions(987.5, 800003600));
    ASSERT_EQ(fHeard->data.size(), 2u);
    EXPECT_FLOAT_EQ(fHeard->data[0].pressure, 101325.0f);
    EXPECT_DOUBLE_EQ(fHeard->data[0].timestamp, 800000000.5);
    EXPECT_FLOAT_EQ(fHeard->data[1].pressure, 98750.0f);
    EXPECT_EQ(fHeard->fitness, (std::vector<float>{101325.0f, 98750.0f}));
    ASSERT_EQ(fHeard->elevation.size(), 2u);
    EXPECT_EQ(fHeard->elevation[1], (std::pair<double, float>{800003600, 98750.0f}));
    EXPECT_EQ(log.count("received weather update for local location"), 2u);
    EXPECT_TRUE(log.contains("\"Pressure (Pa)\":101325.00000000"));
    // Each cycle ends paused and without the adapter observing.
    EXPECT_EQ(pauses(), 2u);
    auto j = pvsim::Weather::journal();
    EXPECT_EQ(std::count(j.begin(), j.end(), "observe"), std::count(j.begin(), j.end(), "unobserve"));
}

TEST_F(QJWeatherNotifierTests, WhatIsMissingOrImplausibleGoesNowhere) {
    ASSERT_TRUE(adapter());
    listen();
    pvtest::LogCapture log;
    forecast(conditions(1000, std::nullopt)); // no time: the fitness metrics only
    EXPECT_TRUE(fHeard->data.empty());
    EXPECT_EQ(fHeard->fitness, std::vector<float>{100000.0f});
    EXPECT_TRUE(fHeard->elevation.empty());
    forecast(conditions(std::nullopt, 800000000)); // no pressure: nothing
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    for (double hPa : {nan, inf, -inf, 5.0, 299.0, 1101.0, 1e300})
        forecast(conditions(hPa, 800000000));
    forecast(conditions(1000, nan)); // a time that is no time: fed to fitness, published nowhere
    EXPECT_TRUE(fHeard->data.empty());
    EXPECT_EQ(fHeard->fitness, (std::vector<float>{100000.0f, 100000.0f}));
    EXPECT_TRUE(fHeard->elevation.empty());
    EXPECT_EQ(log.count("dropping weather pressure that is no surface pressure"), 7u);
    EXPECT_FALSE(log.contains("received weather update for local location"));
    EXPECT_EQ(pauses(), 10u);
}

TEST_F(QJWeatherNotifierTests, OneNotifierPerProcessAndALateClientHearsTheLastUpdate) {
    auto a = adapter();
    ASSERT_TRUE(a);
    QJWeatherNotifier* first = a->adaptee();
    auto other = std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("OtherWeatherSilo"), fVendor);
    EXPECT_EQ(QJWeatherNotifier::createInUniverse(other), first);
    EXPECT_EQ(first->universe(), QJWeatherNotifier::createInUniverse(fUniverse)->universe());
    forecast(conditions(1001, 800000100));
    pvtest::LogCapture log;
    listen();
    ASSERT_EQ(fHeard->data.size(), 1u);
    EXPECT_FLOAT_EQ(fHeard->data[0].pressure, 100100.0f);
    EXPECT_TRUE(log.contains("Added client for 0, count 1"));
    fClients.back()->unregisterForNotification(QJWeatherNotifier_Type::kNotificationWeatherUpdate);
    pvtest::drain();
    EXPECT_TRUE(log.contains("Removed client for 0, count 0"));
}

// A cycle connects for one forecast and leaves again: the location connection, then observing, the
// cached forecast of the location heard, and after the delivery the pause and the end of observing.
TEST_F(QJWeatherNotifierTests, EachSignalRunsOneCycleInItsOrder) {
    ASSERT_TRUE(adapter());
    listen();
    const std::vector<std::string> cycle = {"resume location", "observe", "resume cached", "pause all",
                                            "unobserve"};
    for (int round = 0; round < 2; ++round) {
        const size_t before = pvsim::Weather::journal().size();
        forecast(conditions(1000 + round, 800000000 + round));
        const auto j = pvsim::Weather::journal();
        EXPECT_EQ(std::vector<std::string>(j.begin() + std::ptrdiff_t(before), j.end()), cycle) << round;
    }
    EXPECT_EQ(fHeard->data.size(), 2u);
}

// Two signals before the first cycle has run: however the two cycles interleave on the manager's queue,
// the newer forecast is delivered, and the manager is left unobserved, so a later signal is again one
// cycle with one delivery.
TEST_F(QJWeatherNotifierTests, TwoSignalsAtOnceDeliverTheNewerForecastAndEndUnobserved) {
    ASSERT_TRUE(adapter());
    listen();
    pvsim::Weather::publish({PVWeatherLocation{46.5, 6.6}, conditions(1000, 800000000)});
    pvsim::Weather::publish({PVWeatherLocation{46.5, 6.6}, conditions(1001, 800000001)});
    pvtest::drain();
    ASSERT_FALSE(fHeard->data.empty());
    EXPECT_FLOAT_EQ(fHeard->data.back().pressure, 100100.0f);
    const size_t heard = fHeard->data.size();
    const size_t before = pvsim::Weather::journal().size();
    forecast(conditions(1002, 800000002));
    ASSERT_EQ(fHeard->data.size(), heard + 1);
    EXPECT_FLOAT_EQ(fHeard->data.back().pressure, 100200.0f);
    const auto j = pvsim::Weather::journal();
    EXPECT_EQ(
        std::vector<std::string>(j.begin() + std::ptrdiff_t(before), j.end()),
        (std::vector<std::string>{"resume location", "observe", "resume cached", "pause all", "unobserve"}));
}

// A forecast published while the manager delivers the one before, its signal's resume queued ahead of
// that delivery's pause: the pause ends the newer cycle before its location is heard, and the newer
// forecast still gets a cycle of its own once the pause completes.
TEST_F(QJWeatherNotifierTests, ASignalWhoseCycleThePauseEndedGetsACycleOfItsOwn) {
    auto a = adapter();
    ASSERT_TRUE(a);
    listen();
    // Observes ahead of the adapter, so it runs inside the delivery, after the forecast was read.
    struct Interloper : PVWeatherForecastObserver {
        std::function<void()> once;
        void managerUpdatedLocalLocation(PVWeatherForecastManager&, const std::optional<PVWeatherLocation>&,
                                         const std::optional<PVWeatherLocation>&) override {}
        void managerUpdatedForecast(PVWeatherForecastManager&, const std::string&,
                                    const PVWeatherConditionsRef&,
                                    const std::optional<PVWeatherLocation>&) override {
            if (auto f = std::exchange(once, nullptr))
                f();
        }
    };
    auto interloper = std::make_shared<Interloper>();
    bool resumedInTime = false;
    QJSiloRef silo = a->universe()->silo();
    interloper->once = [&resumedInTime, silo] {
        pvsim::Weather::publish({PVWeatherLocation{46.5, 6.6}, conditions(1001, 800000001)});
        // Until the newer signal's resume is on the manager's queue: its silo step has recorded the call
        // and returned.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!resumedInTime && std::chrono::steady_clock::now() < deadline) {
            const auto j = pvsim::Weather::journal();
            resumedInTime = std::count(j.begin(), j.end(), "resume location") == 2;
            if (!resumedInTime)
                std::this_thread::yield();
        }
        silo->sync([] {});
    };
    a->forecastManager()->addObserver(interloper);
    pvtest::drain();
    forecast(conditions(1000, 800000000));
    ASSERT_TRUE(resumedInTime);
    ASSERT_EQ(fHeard->data.size(), 2u);
    EXPECT_FLOAT_EQ(fHeard->data[0].pressure, 100000.0f);
    EXPECT_FLOAT_EQ(fHeard->data[1].pressure, 100100.0f);
    const auto j = pvsim::Weather::journal();
    EXPECT_EQ(std::count(j.begin(), j.end(), "resume location"), 3);
    EXPECT_EQ(std::count(j.begin(), j.end(), "pause all"), 2);
}

TEST_F(QJWeatherNotifierTests, AForecastWithoutConditionsOrForAnInvalidAdapterStillPauses) {
    auto a = adapter();
    ASSERT_TRUE(a);
    listen();
    forecast(nullptr);
    EXPECT_EQ(pauses(), 1u);
    a->setValid(false);
    forecast(conditions(1000, 800000000));
    a->setValid(true);
    EXPECT_EQ(pauses(), 2u);
    EXPECT_TRUE(fHeard->data.empty());
    EXPECT_TRUE(fHeard->fitness.empty());
}

TEST_F(QJWeatherNotifierTests, TheServiceStartsTheManagerAndItsEndStopsTheCycles) {
    ASSERT_TRUE(adapter());
    auto j = pvsim::Weather::journal();
    ASSERT_GE(j.size(), 2u);
    EXPECT_EQ(j[0], "create 0");
    EXPECT_EQ(j[1], "mode 1");
    listen();
    fClients.clear();
    pvtest::drain();
    fVendor->retireAllServices();
    pvtest::drain();
    forecast(conditions(1000, 800000000));
    EXPECT_EQ(pauses(), 0u);
    EXPECT_TRUE(fHeard->data.empty());
}

} // namespace
