// The simulated weather framework on the virtual clock: one forecast cycle through a manager (location,
// cached forecast, pause), the updated notification of each forecast, the profile's script and the lines
// its reader skips.
#include "Platform/Weather/PVWeather.h"

#include "Platform/Core/PVCore.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

// Collects what it hears as short strings, for example "location none -> set". The callbacks
// arrive on the manager's queue while the test body runs elsewhere, so they append under the
// mutex; the test reads the vectors without it, which needs a drain first.
struct Observer : PVWeatherForecastObserver {
    std::mutex mutex;
    std::vector<std::string> heard;
    std::vector<double> pressures;
    void managerUpdatedLocalLocation(PVWeatherForecastManager&, const std::optional<PVWeatherLocation>& from,
                                     const std::optional<PVWeatherLocation>& to) override {
        std::lock_guard<std::mutex> lock(mutex);
        heard.push_back(std::string("location ") + (from ? "set" : "none") + " -> " + (to ? "set" : "none"));
    }
    void managerUpdatedForecast(PVWeatherForecastManager&, const std::string&,
                                const PVWeatherConditionsRef& c,
                                const std::optional<PVWeatherLocation>&) override {
        std::lock_guard<std::mutex> lock(mutex);
        heard.push_back(c ? "forecast" : "forecast without conditions");
        // Null conditions add nothing here, so pressures can be shorter than heard. Conditions
        // without a pressure add -1, which keeps a missing component apart from missing
        // conditions.
        if (c)
            pressures.push_back(c->component(kPVWeatherComponentPressure).value_or(-1));
    }
};

// The simulated system is one state for the process, so it is cleared before and after each test.
class WeatherFramework : public ::testing::Test {
protected:
    void SetUp() override { pvsim::Weather::reset(); }
    void TearDown() override {
        // Work still queued must finish before the reset, or it could write to the cleared state.
        // The clock and the root are members and outlive TearDown, so that work still has both.
        pvtest::drain();
        pvsim::Weather::reset();
    }
    // The coordinates are the ones the cycle test resumes its cached forecast with; the two must
    // stay equal for the forecast to be delivered.
    static pvsim::Weather::Forecast forecast(double hPa) {
        return {PVWeatherLocation{46.5, 6.6},
                std::make_shared<PVWeatherConditions>(std::map<std::string, double>{
                    {kPVWeatherComponentPressure, hPa}, {kPVWeatherComponentForecastTime, 800000000}})};
    }

    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
};

TEST_F(WeatherFramework, OneCycleTellsTheLocationThenTheCachedForecastUntilPaused) {
    pvsim::Weather::publish(forecast(1013));
    auto manager = PVWeatherForecastManager::create(PVWeatherConnectionKind::kLocalLocation);
    auto observer = std::make_shared<Observer>();
    // The observer is added inside the completion and still hears the location, because the
    // completion runs before the callbacks the resume causes.
    manager->resumeLocationConnection([&] { manager->addObserver(observer); });
    pvtest::drain();
    manager->resumeCachedForecastConnection({46.5, 6.6}, nullptr);
    manager->resumeCachedForecastConnection({10, 10}, nullptr); // not the local location: nothing cached
    bool paused = false;
    // Removing the observer in the pause's completion puts "unobserve" after "pause all" in the
    // journal checked below.
    manager->pauseAllConnections([&] {
        paused = true;
        manager->removeObserver(observer.get());
    });
    pvtest::drain();
    EXPECT_TRUE(paused);
    EXPECT_EQ(observer->heard, (std::vector<std::string>{"location none -> set", "forecast"}));
    EXPECT_EQ(observer->pressures, std::vector<double>{1013});
    // Removed: the next cycle reaches nobody.
    manager->resumeLocationConnection(nullptr);
    pvtest::drain();
    EXPECT_EQ(observer->heard.size(), 2u);
    // Both cached resumes are in the journal although the second delivered nothing: it records
    // calls, not deliveries.
    EXPECT_EQ(pvsim::Weather::journal(),
              (std::vector<std::string>{"create 0", "resume location", "observe", "resume cached",
                                        "resume cached", "pause all", "unobserve", "resume location"}));
}

TEST_F(WeatherFramework, EachForecastPostsTheUpdatedNotification) {
    std::atomic<int> posts{0};
    auto queue = PVDispatchQueue::createSerial("WeatherFrameworkTests");
    PVNotifyToken token =
        PVNotify::observe(kPVWeatherLocalForecastUpdatedNotification, queue, [&](PVNotifyToken) { ++posts; });
    pvsim::Weather::publish(forecast(1000));
    pvsim::Weather::publish(forecast(1001));
    pvtest::drain();
    // Two publishes in a row give two posts; they are not merged into one.
    EXPECT_EQ(posts.load(), 2);
    ASSERT_TRUE(pvsim::Weather::current());
    EXPECT_EQ(pvsim::Weather::current()->current->component(kPVWeatherComponentPressure), 1001);
    // The handler holds a reference to the local counter, so it has to be cancelled before the
    // test returns.
    PVNotify::cancel(token);
}

TEST_F(WeatherFramework, TheProfilesScriptPlaysOnceAManagerIsMade) {
    root.writeFile("etc/vantaged/weather.txt", "2 forecast lat=46.5 lon=6.6 pressure=990.5\n"
                                               "4 forecast lat=46.5 lon=6.6 pressure=991 time=none\n");
    // The profile must be on disk before the manager is made, since making the first manager is
    // what starts the script.
    pvtest::writeDeviceProfile(
        root, PVDictionary::create(
                  {{"Weather", PVDictionary::create(
                                   {{"Script", PVString::create(root.path("etc/vantaged/weather.txt"))}})}}));
    auto manager = PVWeatherForecastManager::create(PVWeatherConnectionKind::kLocalLocation);
    pvtest::drain();
    EXPECT_FALSE(pvsim::Weather::current());
    // 2.5 s is past the line at 2 and short of the line at 4, so the first forecast alone has
    // played.
    clock.advance(2.5);
    pvtest::drain();
    auto first = pvsim::Weather::current();
    ASSERT_TRUE(first && first->current);
    EXPECT_EQ(first->current->component(kPVWeatherComponentPressure), 990.5);
    // Without a time the observation is stamped when the line plays.
    auto t = first->current->component(kPVWeatherComponentForecastTime);
    ASSERT_TRUE(t);
    // The stamp is taken at second 2 and read at second 2.5, about half a second apart and within
    // the tolerance.
    EXPECT_NEAR(*t, PVAbsoluteTimeGetCurrent(), 1.0);
    // The clock is now at 4.5 s, past the second line, whose time=none leaves the component out.
    clock.advance(2);
    pvtest::drain();
    EXPECT_FALSE(pvsim::Weather::current()->current->component(kPVWeatherComponentForecastTime));
    EXPECT_FALSE(pvsim::Weather::playScript("/nonexistent/weather.txt"));
}

TEST_F(WeatherFramework, ScriptLinesTheReaderSkips) {
    struct Case {
        const char* line;
        bool read;
    } cases[] = {
        {"1 forecast lat=1 lon=2 pressure=1000", true},
        {"1 forecast pressure=1000", true},        // no location
        {"1 forecast current=none", true},         // no current conditions
        {"1 forecast pressure=nan", true},         // the daemon judges the value
        {"1 forecast lat=1 pressure=1000", false}, // half a location
        {"1 forecast lat=91 lon=0", false},        // out of range
        {"1 forecast lat=nan lon=0", false},       //
        {"1 forecast time=inf", false},            //
        {"1 forecast time=soon", false},           //
        {"1 sample hr=70", false},                 // not a forecast
        {"forecast", false},                       // no time
        {"", false},                               // blank
    };
    for (const Case& c : cases) {
        pvsim::Weather::ScriptForecast out;
        std::string why;
        EXPECT_EQ(pvsim::Weather::parseScriptLine(c.line, out, why), c.read) << c.line << ": " << why;
    }
    pvsim::Weather::ScriptForecast out;
    std::string why;
    ASSERT_TRUE(pvsim::Weather::parseScriptLine("1 forecast current=none", out, why));
    EXPECT_FALSE(out.forecast.current);
    // A comment is refused with no reason given, which is how a caller tells it from a malformed
    // line.
    EXPECT_FALSE(pvsim::Weather::parseScriptLine("# a comment", out, why));
    EXPECT_TRUE(why.empty());
}

TEST_F(WeatherFramework, RandomLinesNeverGiveAnUnboundedForecast) {
    // The fixed seed gives the same lines on each run, so a failure can be repeated. The alphabet
    // holds the letters of forecast, lat, lon, pressure, time, nan and inf, and lengths run from 0
    // to 59.
    std::mt19937 random(7);
    const std::string alphabet = "0123456789.-e forecastlatonpresuimn=";
    for (int i = 0; i < 2000; ++i) {
        std::string line;
        const size_t n = random() % 60;
        for (size_t k = 0; k < n; ++k)
            line += alphabet[random() % alphabet.size()];
        pvsim::Weather::ScriptForecast out;
        std::string why;
        if (pvsim::Weather::parseScriptLine(line, out, why) && out.forecast.location) {
            // A NaN coordinate fails this comparison too, so the check covers more than large
            // values.
            EXPECT_LE(std::fabs(out.forecast.location->latitude), 90) << line;
            EXPECT_LE(std::fabs(out.forecast.location->longitude), 180) << line;
        }
    }
}

} // namespace
