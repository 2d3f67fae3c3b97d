// The location classifier: reach of a learned place (its uncertainty plus 50 m), home before work, and
// setup with and without the routine service.
#include "Daemon/Shared/Harvester/Collection/QJHLocationClassifier.h"

#include "Daemon/Shared/RoutineMonitor/QJRoutineMonitor.h"
#include "Platform/Routine/YKRoutineManager.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

namespace {
// Places are laid out along one meridian, so a distance in metres turns into a latitude alone and
// each expected type can be worked out by hand. One test hands places straight to the classifier;
// the others run its setup, with an isolated universe or with a service vendor backed by simulated
// routine locations. Setup is started on the silo and its outcome is checked only after a drain.
// Type 0 stands for home, 1 for work and -1 for no match.
constexpr double kLatitude = 46.5197, kLongitude = 6.6323;
constexpr double kMetresPerDegreeOfLatitude = 111195.0;

QJHLocationClassifier::LocationOfInterest place(int type, double latitude, double uncertainty) {
    QJHLocationClassifier::LocationOfInterest p;
    p.type = type;
    p.latitude = latitude;
    p.longitude = kLongitude;
    p.uncertainty = uncertainty;
    return p;
}
// Negative metres go south. 111195 m is one degree along a meridian of a sphere of 6371 km radius;
// longitude never changes, so its shrinking with latitude plays no part.
double north(double metres) { return kLatitude + metres / kMetresPerDegreeOfLatitude; }

struct Loc {
    double lat, lon;
    double latitude() const { return lat; }
    double longitude() const { return lon; }
};
} // namespace

TEST(HLocationClassifier, ThePlacesReachTheirUncertaintyPlusFiftyMetresAndHomeWins) {
    auto silo = QJDispatchSilo::create("HarvesterClassifierTestSilo");
    auto classifier = QJHLocationClassifier::initInUniverse(QJIntersiloUniverse::newIsolatedUniverse(silo));
    classifier->setHomeLocations({place(0, kLatitude, 20)});
    classifier->setWorkLocations({place(1, north(40), 100)});
    struct Case {
        double metresNorth;
        int expected;
    };
    // Home reaches 20 + 50 = 70 m around 0, and work 100 + 50 = 150 m around 40, that is from -110
    // to 190. At 0, 60 and 69 both places match and home is expected; 71 and 140 are left to work;
    // 300 and -120 are outside both.
    const Case cases[] = {{0, 0}, {60, 0}, {69, 0}, {71, 1}, {140, 1}, {300, -1}, {-120, -1}};
    for (const Case& c : cases)
        EXPECT_EQ(classifier->loiTypeForLocation(Loc{north(c.metresNorth), kLongitude}), c.expected)
            << c.metresNorth << " m";
    // With work emptied, the point that was work at 71 m matches nothing, so home's reach ends
    // before it.
    classifier->setWorkLocations({});
    EXPECT_EQ(classifier->loiTypeForLocation(north(71), kLongitude), -1) << "71 m is beyond 20 + 50";
}

TEST(HLocationClassifier, WithoutARoutineServiceSetupCompletesAndNothingClassifies) {
    auto silo = QJDispatchSilo::create("HarvesterClassifierTestSilo");
    auto classifier = QJHLocationClassifier::initInUniverse(QJIntersiloUniverse::newIsolatedUniverse(silo));
    bool done = false;
    silo->sync([&] { classifier->setupWithCompletionHandler([&] { done = true; }); });
    pvtest::drain();
    EXPECT_TRUE(done);
    EXPECT_TRUE(classifier->homeLocations().empty());
    EXPECT_EQ(classifier->loiTypeForLocation(kLatitude, kLongitude), -1);
}

TEST(HLocationClassifier, SetupFetchesHomeAndWorkFromTheRoutineMonitor) {
    pvtest::TemporaryRoot root;
    QJRoutineMonitor::registerServiceClass();
    struct Case {
        const char* name;
        std::optional<std::vector<YKLocationOfInterest>> locations;
        size_t homes, works;
    };
    YKLocationOfInterest home, work, gym;
    home.type = 0;
    home.latitude = kLatitude;
    home.longitude = kLongitude;
    home.uncertainty = 20;
    // The copy keeps home's longitude and uncertainty; 5000 m puts work far beyond home's reach.
    work = home;
    work.type = 1;
    work.latitude = north(5000);
    gym = home;
    // A type that is neither home nor work must end up in neither list, hence one of each is
    // expected from three locations.
    gym.type = 3;
    const Case cases[] = {
        {"no routine manager", std::nullopt, 0, 0},
        {"home, work and a gym", std::vector<YKLocationOfInterest>{home, work, gym}, 1, 1},
    };
    for (const Case& c : cases) {
        // The simulated locations are process-wide, so they are set before this case's vendor and
        // classifier exist.
        YKRoutineSimulation::setLocationsOfInterest(c.locations);
        auto vendor = QJServiceVendor::create();
        auto silo = QJDispatchSilo::create("HarvesterClassifierTestSilo");
        auto classifier = QJHLocationClassifier::initInUniverse(std::make_shared<QJIntersiloUniverse>(silo, vendor));
        bool done = false;
        silo->sync([&] { classifier->setupWithCompletionHandler([&] { done = true; }); });
        // The handler writes to `done` by reference, so it has to run before this iteration's
        // locals go away.
        pvtest::drain();
        EXPECT_TRUE(done) << c.name;
        size_t homes = 0, works = 0;
        silo->sync([&] {
            homes = classifier->homeLocations().size();
            works = classifier->workLocations().size();
        });
        EXPECT_EQ(homes, c.homes) << c.name;
        EXPECT_EQ(works, c.works) << c.name;
        PVDictionaryRef json;
        silo->sync([&] { json = classifier->jsonObject(); });
        auto homeList = json->valueForKeyAs<PVArray>("home");
        // An array is required even when there are no homes; the assertion stops the test before
        // the dereference below.
        ASSERT_TRUE(homeList) << c.name;
        EXPECT_EQ(homeList->count(), c.homes) << c.name;
        if (c.homes) {
            // 60 m matches only if the fetched uncertainty of 20 m was kept: 50 m alone would fall
            // short.
            EXPECT_EQ(classifier->loiTypeForLocation(north(60), kLongitude), 0) << c.name;
        }
        vendor->retireAllServices();
        pvtest::drain();
    }
    // Puts the shared simulation back to having no routine manager, so later tests in the process
    // don't inherit the last case's places.
    YKRoutineSimulation::setLocationsOfInterest(std::nullopt);
}

TEST(HLocationClassifierDeathTest, SetupWithoutACompletionHandlerIsABrokenInvariant) {
    auto silo = QJDispatchSilo::create("HarvesterClassifierTestSilo");
    auto classifier = QJHLocationClassifier::initInUniverse(QJIntersiloUniverse::newIsolatedUniverse(silo));
    // The statement runs in a child process, which must die with this text on its standard error;
    // the test process itself carries on.
    EXPECT_DEATH(classifier->setupWithCompletionHandler(nullptr), "missing completion handler");
}
