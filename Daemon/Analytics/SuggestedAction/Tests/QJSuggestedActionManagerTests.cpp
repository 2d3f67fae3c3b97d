// The suggested-action manager on a phone profile, on the main silo and the virtual clock, with links of
// the test's own: nudges, beacon suggestions, fixes, the recommendation with its filters and the routine
// answers, the clients, and the history of suggestions followed into the store.
#include "Daemon/Analytics/SuggestedAction/QJSuggestedActionInputs.h"
#include "Daemon/Analytics/SuggestedAction/QJSuggestedActionManager.h"
#include "Daemon/Analytics/SuggestedAction/QJSuggestedActionManagerDaemonExternal.h"

#include "Daemon/Core/Fence/QJBTLEFenceManagerAdapter.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Shared/BasaltNotifier/QJBasaltNotifier.h"
#include "Daemon/Shared/RoutineMonitor/QJRoutineMonitor.h"
#include "Platform/Apps/Tests/PVAppTestSupport.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVString.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Prefs/PVManagedConfiguration.h"
#include "Platform/Prefs/PVSearchPreferences.h"
#include "Platform/Routine/YKRoutineManager.h"
#include "Platform/Security/PVDigest.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <random>

namespace {

// Base point for nearly every fix and cell below. Most tests vary the latitude alone, through
// north(), so that one number gives the distance.
constexpr double kLat = 37.3349;
constexpr double kLon = -122.0090;
// The fixture sets this as the device's identifier for vendor. It is the first part of the text
// hashed into an action identifier, so the expected hash can be rebuilt from it.
const char* kVendor = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// Stands in for the manager's links to the rest of the daemon. Tests set the answers in the fields
// and read the counters back. Each reply is called inside the query itself, so a recommendation
// needs no further event once a usable fix is there.
struct Links : QJSuggestedActionManagerExternal {
    int32_t appAuthorization = 3;
    // Of the values the tests use, 2 is the one for which the manager is expected to log the blip
    // line; with 3 and 4 it must stay silent.
    int32_t shopfrontAuthorization = 3;
    int shopfrontMarks = 0;
    bool wantsLocations = false;
    int locationRequests = 0;
    // A key here doubles as a bundle identifier, because bundleIdentifierOfClientKey hands the key
    // straight back.
    std::set<std::string> enteredKeys;
    // Keeps each call in order rather than the last value, so a test can tell how often the tiles
    // were told as well as what.
    std::vector<bool> tilesDownload;
    std::vector<QJTilesManagerServerAppRecommendationResult> apps;
    std::optional<std::string> appsError;
    int appQueries = 0;
    QJSuggestedActionPlaces places;
    // A test sets 1 to open the regional window for tourist applications and 0 to close it again.
    int64_t mode = -1;
    // Well above the 100 that app() gives its records, so the rating filter stays out of the way
    // until a test lowers it.
    int64_t maxRating = 1000;
    bool installAllowed = true;
    std::map<std::string, QJSuggestedActionRecord> records;
    // Affects reads alone. Writes still land in records, which lets a test see what the manager
    // stores after a read that failed.
    bool readsFail = false;
    std::optional<double> purgedBefore;

    void start(QJSuggestedActionManager&) override {}
    void stop() override {}
    int32_t appSuggestionsAuthorizationStatus() override { return appAuthorization; }
    int32_t shopfrontAuthorizationStatus() override { return shopfrontAuthorization; }
    void markShopfrontAsHavingReceivedLocation() override { ++shopfrontMarks; }
    // Counts only the change from not wanted to wanted. Repeating the same wish is no new request,
    // so locationRequests tells how often the manager really asked for a fix.
    void setWantsLocations(bool wanted) override {
        if (wanted && !wantsLocations)
            ++locationRequests;
        wantsLocations = wanted;
    }
    void queryClientKeysWithEnteredBeaconRegions(std::function<void(std::set<std::string>)> reply) override {
        reply(enteredKeys);
    }
    std::optional<std::string> bundleIdentifierOfClientKey(const std::string& key) override { return key; }
    void enableAppTilesDownload(bool enable) override { tilesDownload.push_back(enable); }
    // The area is ignored: whatever the test put in apps comes back, however far from the fix.
    // Dropping records by distance or cell is therefore left to the manager under test.
    void fetchAppsForArea(bool, double, double, float, AppsReply reply) override {
        ++appQueries;
        reply(apps, appsError);
    }
    // The distance limit is ignored too, so a place just outside the suppressing radius still
    // reaches the manager and has to be judged there.
    void fetchLocationsOfInterestWithinDistance(double, const QJRoutineLocation&,
                                                std::function<void(QJSuggestedActionPlaces)> reply) override {
        reply(places);
    }
    void fetchRoutineMode(const QJRoutineLocation&, std::function<void(int64_t)> reply) override {
        reply(mode);
    }
    int64_t managedMaximumRating() override { return maxRating; }
    bool isAppInstallAllowed() override { return installAllowed; }
    // The record is filled in on kFound alone; on kFailure and kNotFound the caller's record keeps
    // what it held. The failure is checked first, so it hides even a record that exists.
    RecordRead getRecord(const std::string& identifier, QJSuggestedActionRecord& record) override {
        if (readsFail)
            return RecordRead::kFailure;
        auto it = records.find(identifier);
        if (it == records.end())
            return RecordRead::kNotFound;
        record = it->second;
        return RecordRead::kFound;
    }
    // Inserts or replaces by identifier, so several writes for one action leave a single entry.
    bool setRecord(const QJSuggestedActionRecord& record) override {
        records[record.identifier] = record;
        return true;
    }
    // Goes by when an action was last considered, and a record exactly at the limit is removed as
    // well. erase returns the next element, so the loop moves on correctly whether or not a record
    // was dropped.
    bool deleteAllRecordsNotConsideredSince(double time) override {
        purgedBefore = time;
        for (auto it = records.begin(); it != records.end();)
            it = it->second.lastConsideredTimestamp <= time ? records.erase(it) : std::next(it);
        return true;
    }
};

// Stores each delivery as its own entry, so a test can check how many times a client was told
// besides what it was told.
struct Client : QJSuggestedActionClientProtocol {
    std::vector<QJPredictedApplications> received;
    void onPredictedApplications(QJPredictedApplications applications) override {
        received.push_back(std::move(applications));
    }
};

// A tile record of one application; the cell is centred on (lat, lon) and spans 0.01 degrees.
QJTilesManagerServerAppRecommendationResult app(uint32_t id, double lat, double lon, uint32_t installedRank,
                                                uint32_t uninstalledRank = 0, uint32_t radius = 100) {
    // The rank serves as the score: the installed rank for an application on the device, the other
    // for one that is not. With the default radius of 100 an installed application counts up to
    // 125 m from the centre. The span of 0.01 puts the cell's edges 0.005 degrees from the centre.
    QJTilesManagerServerAppRecommendationResult r;
    r.adamId = id;
    r.ageRating = 100;
    r.effectiveRadiusMetersIfInstalled = radius;
    r.heroAppRankInstalled = installedRank;
    r.heroAppRankUnInstalled = uninstalledRank;
    r.latitude = lat;
    r.longitude = lon;
    r.spanLat = 0.01;
    r.spanLon = 0.01;
    return r;
}

// The latitude d metres north of kLat.
double north(double metres) {
    // Uses a round 111000 m to the degree, so 300 m becomes about 0.0027 degrees. The distance the
    // manager measures can differ slightly, so tests near a limit either leave a margin or measure
    // the real distance first.
    return kLat + metres / 111000.0;
}

// Gives each test a manager that is already running and idle, on a temporary root with its own
// device profile and applications, a virtual clock and the fake links.
class SuggestedActionManager : public pvtest::VirtualClockTest {
protected:
    // Order matters here. The profile and the applications must be on the root before the manager
    // is made and started, since both decide what it supports and which tile records count as
    // installed.
    SuggestedActionManager() {
        pvtest::writeDeviceProfile(
            fRoot,
            PVDictionary::create(
                {{"Answers", PVDictionary::create({{"DeviceClass", PVString::create("Phone")},
                                                   {"CarryoverCapability", PVBoolean::trueValue()}})}}));
        // Drops platform answers cached by an earlier test, so that the profile just written is
        // the one consulted.
        QJPlatformInfo::resetCachesForTesting();
        pvtest::installApp(fRoot, "Shopfront", QJSuggestedActionManager::kShopfrontBundleIdentifier,
                           {{"PVApplicationType", "System"}});
        // Item numbers 1001 to 1003 are the ones tile records use for an installed application; a
        // record with another number, such as 7, is for one not installed. The Tool has the type
        // Internal so that the beacon test has an application that must be refused.
        installStoreApp("Maps", "com.example.maps", 1001, "User");
        installStoreApp("Trains", "com.example.trains", 1002, "User");
        installStoreApp("Tool", "com.example.tool", 1003, "Internal");
        pvsim::ApplicationRecords::setDeviceIdentifierForVendor(std::string(kVendor));
        // The start of the regional window lives in a cache shared by the whole process. It is
        // cleared before and after each test, or one test's window would decide the next one's
        // tourist applications.
        QJDaemonCache::instance()->clear(QJSuggestedActionManager::kRegionalRecommendationKey, -1);
        auto links = std::make_unique<Links>();
        // The manager takes ownership of the links two lines on, so this plain pointer is taken
        // first. It is valid until the manager is released in the destructor.
        fLinks = links.get();
        fVendor = QJServiceVendor::create();
        fManager = std::make_shared<QJSuggestedActionManager>(std::move(links));
        // Silo, vendor and validity are set before beginService, which starts the work that
        // depends on them. The drain then runs what was queued, so a test begins with the manager
        // in state 0.
        fManager->setSilo(QJSilo::main());
        fManager->setVendor(fVendor);
        fManager->setValid(true);
        fManager->beginService();
        pvtest::drain();
    }
    ~SuggestedActionManager() override {
        // Undoes the constructor in reverse. The drain comes before the reset so that work already
        // queued still finds the manager alive; fLinks must not be used after the reset.
        fManager->endService();
        fManager->setValid(false);
        pvtest::drain();
        fManager.reset();
        fVendor->retireAllServices();
        pvsim::ApplicationRecords::reset();
        QJDaemonCache::instance()->clear(QJSuggestedActionManager::kRegionalRecommendationKey, -1);
        QJPlatformInfo::resetCachesForTesting();
        pvtest::drain();
    }
    // The store item number goes in as a raw piece of property list. It is what links an
    // application on the device to a tile record with the same number.
    void installStoreApp(const std::string& name, const std::string& identifier, uint32_t item,
                         const std::string& type) {
        pvtest::installBundle(fRoot, "Applications/" + name + ".app",
                              {{"PVBundleIdentifier", identifier},
                               {"PVBundleDisplayName", name},
                               {"PVVendorName", "Example"},
                               {"PVApplicationType", type}},
                              "<key>PVItemIdentifier</key><integer>" + std::to_string(item) + "</integer>");
    }
    // Because the links answer at once, after the drain the manager is either waiting for a fix
    // (state 1) or back in state 0.
    void nudge() {
        pvsim::UserActivity::nudge(PVUserActivity::kSuggestedActionTypeApplication);
        pvtest::drain();
    }
    // The age is subtracted from the virtual now, so 0 means taken this instant and 4 means four
    // seconds old. The default accuracy of 10 m is well within the accepted 150 m.
    static QJRoutineLocation fix(double lat = kLat, double lon = kLon, double accuracy = 10, double age = 0) {
        return QJRoutineLocation{lat, lon, accuracy, PVAbsoluteTimeGetCurrent() - age};
    }
    // A nudge and a fresh fix: one recommendation from (lat, lon).
    void recommendAt(double lat = kLat, double lon = kLon) {
        // Within the cool-down the nudge alone already recommends from the cached fix. Tests that
        // need the new point to count therefore move the clock 61 s between two calls.
        nudge();
        fManager->onLocation(fix(lat, lon));
        pvtest::drain();
    }
    // Keeps the manager's own order, so comparing with a list of numbers checks the ranking along
    // with the contents.
    std::vector<uint64_t> predicted() const {
        std::vector<uint64_t> ids;
        for (const auto& a : fManager->currentSuggestedApplications())
            ids.push_back(a.storeItemIdentifier);
        return ids;
    }

    // Declared first and so destroyed last: the files stay in place until the vendor and the
    // manager are gone.
    pvtest::TemporaryRoot fRoot;
    Links* fLinks = nullptr;
    std::shared_ptr<QJServiceVendor> fVendor;
    std::shared_ptr<QJSuggestedActionManager> fManager;
};

TEST(SuggestedActionSupport, OnlyPhoneClassDevicesWithTheStoreAndCarryOver) {
    struct Case {
        const char* deviceClass;
        bool carryover;
        bool store;
        bool supported;
    };
    // Tablet and MediaPlayer are supported as well as Phone, while Watch is not. The last two
    // cases each take one requirement away from a phone that would otherwise pass: first
    // carry-over, then the store.
    const Case cases[] = {{"Phone", true, true, true},       {"Tablet", true, true, true},
                          {"MediaPlayer", true, true, true}, {"Watch", true, true, false},
                          {"Phone", false, true, false},     {"Phone", true, false, false}};
    for (const auto& c : cases) {
        pvtest::TemporaryRoot root;
        pvtest::writeDeviceProfile(
            root, PVDictionary::create(
                      {{"Answers",
                        PVDictionary::create({{"DeviceClass", PVString::create(c.deviceClass)},
                                              {"CarryoverCapability", PVBoolean::create(c.carryover)}})}}));
        // Needed on each round, or the answers cached for the previous device class could be given
        // for this one.
        QJPlatformInfo::resetCachesForTesting();
        if (c.store)
            pvtest::installApp(root, "Shopfront", QJSuggestedActionManager::kShopfrontBundleIdentifier);
        EXPECT_EQ(QJSuggestedActionManager::isSupportedNow(), c.supported)
            << c.deviceClass << c.carryover << c.store;
    }
    QJPlatformInfo::resetCachesForTesting();
}

TEST_F(SuggestedActionManager, StartsAllowedAndTellsTheTiles) {
    EXPECT_EQ(fManager->state(), 0);
    EXPECT_TRUE(fManager->isInstalledAppSuggestionsAllowed()); // zero-keyword suggestions are on by default
    // Both calls come from starting the manager, before any preference has changed.
    EXPECT_EQ(fLinks->tilesDownload, (std::vector<bool>{true, true}));
    EXPECT_EQ(pvsim::UserActivity::nudgeRegistrationCount(), 1u);
}

TEST_F(SuggestedActionManager, NudgesWhileBusyOrDisallowedAreIgnored) {
    pvtest::LogCapture log;
    nudge(); // waiting for a fix
    EXPECT_EQ(fManager->state(), 1);
    nudge();
    EXPECT_TRUE(log.contains("SAM: Nudged while preparing a recommendation, state, 1"));
    // The second nudge must not start another request while the first is still open.
    EXPECT_EQ(fLinks->locationRequests, 1);
    // The virtual clock jumps over the whole wait, so the time-out fires without the test waiting
    // for it.
    clock.advance(QJSuggestedActionManager::kLocationWait);
    pvtest::drain();
    EXPECT_EQ(fManager->state(), 0); // the wait ended without a fix

    // The search preferences switch zero-keyword suggestions off; no extension is enabled.
    PVPreferences::setValue(PVSearchPreferences::kDisabledDomainsKey,
                            PVArray::create({PVString::create(PVSearchPreferences::kZeroKeywordDomain)}),
                            PVSearchPreferences::kDomain, PVSearchPreferences::kUser);
    // The change of preferences reaches the manager as an event, so it must be drained before the
    // new state can be read.
    pvtest::drain();
    EXPECT_FALSE(fManager->isInstalledAppSuggestionsAllowed());
    EXPECT_EQ(fLinks->tilesDownload.back(), false);
    nudge();
    EXPECT_TRUE(log.contains("SAM: Hero apps disabled, ignoring nudge."));
    EXPECT_EQ(fManager->state(), 0);
    // The extension's election turns them on again.
    PVPreferences::setValue(PVSearchPreferences::kDisabledDomainsKey, nullptr, PVSearchPreferences::kDomain,
                            PVSearchPreferences::kUser);
    // Setting the list to null removes the exclusion, which brings back the state found at
    // start-up.
    pvtest::drain();
    EXPECT_TRUE(fManager->isInstalledAppSuggestionsAllowed());
}

TEST_F(SuggestedActionManager, ARecommendationThatCannotGoOnReturnsToIdle) {
    pvtest::LogCapture log;
    nudge();
    clock.advance(QJSuggestedActionManager::kLocationWait);
    pvtest::drain();
    EXPECT_EQ(fManager->state(), 0);
    EXPECT_FALSE(fLinks->wantsLocations);
    EXPECT_TRUE(log.contains("no acceptable location within 30 s, reset state"));
    // Within the cool-down and without a cached fix there is nothing to recommend from.
    nudge();
    // Only the 30 s of the wait have passed since the request. That is still within the cool-down,
    // so no second fix is asked for, and with none cached the manager has to give up at once.
    EXPECT_EQ(fManager->state(), 0);
    EXPECT_EQ(fLinks->locationRequests, 1);
    EXPECT_TRUE(log.contains("SAM: no cached location to recommend from, reset state."));
}

TEST_F(SuggestedActionManager, StaleAndInaccurateFixesAreSkipped) {
    fLinks->apps = {app(1001, kLat, kLon, 10)};
    struct Case {
        double age;
        double accuracy;
        bool accepted;
    };
    // One nudge serves the four cases, since a refused fix leaves the request open; the accepted
    // one must come last because it closes it. 150 m is still good enough and 151 m is not. NaN
    // gets its own case because a plain "greater than 150" comparison is false for it and would
    // let it through.
    const Case cases[] = {{4, 10, false}, {0, 151, false}, {0, std::nan(""), false}, {0, 150, true}};
    nudge();
    for (const auto& c : cases) {
        fManager->onLocation(fix(kLat, kLon, c.accuracy, c.age));
        pvtest::drain();
        EXPECT_EQ(fLinks->appQueries, c.accepted ? 1 : 0) << c.age << " " << c.accuracy;
        EXPECT_EQ(fLinks->wantsLocations, !c.accepted);
    }
    EXPECT_EQ(predicted(), (std::vector<uint64_t>{1001}));
    EXPECT_EQ(fManager->state(), 0);
}

TEST_F(SuggestedActionManager, TheCooldownRecommendsFromTheCachedFix) {
    fLinks->apps = {app(1001, kLat, kLon, 10)};
    recommendAt();
    // 30 s after the request the cool-down still holds: the location count stays at 1, while a
    // second query for applications shows that the cached fix was used.
    clock.advance(30);
    pvtest::drain();
    nudge();
    EXPECT_EQ(fLinks->locationRequests, 1);
    EXPECT_EQ(fLinks->appQueries, 2);
    clock.advance(31); // 61 s after the request
    nudge();
    EXPECT_EQ(fLinks->locationRequests, 2);
}

TEST_F(SuggestedActionManager, BeaconSuggestionsOnlyForSystemAndUserApps) {
    // The region is entered, but an application of type Internal gives no beacon suggestion, so
    // the manager goes on to ask for a location.
    fLinks->enteredKeys = {"com.example.tool"}; // an internal application
    nudge();
    EXPECT_EQ(fLinks->locationRequests, 1); // no beacon suggestion: a location is asked for
    // Lets the open request run out; a nudge sent while it is still waiting would be ignored.
    clock.advance(QJSuggestedActionManager::kLocationWait);
    pvtest::drain();

    fLinks->enteredKeys = {"com.example.maps", "com.example.trains"};
    fManager->beaconRegionDidTransitionToState("com.example.trains", 2, 2); // exit only: ignored
    EXPECT_FALSE(fManager->mostRecentBundleIdentifier());
    // With two keys entered, the most recent accepted transition decides. (1, 2) makes this key
    // the most recent, where (2, 2) above left nothing behind.
    fManager->beaconRegionDidTransitionToState("com.example.trains", 1, 2);
    EXPECT_EQ(fManager->mostRecentBundleIdentifier(), "com.example.trains");
    nudge();
    ASSERT_TRUE(fManager->activity());
    EXPECT_EQ(fManager->activity()->typeIdentifier, "com.example.trains");
    EXPECT_EQ(PVUserActivity::currentActivity(), fManager->activity());
    // No tile records were given, so the number 1002 comes from the installed application itself.
    EXPECT_EQ(predicted(), (std::vector<uint64_t>{1002}));
    EXPECT_EQ(fManager->state(), 0);
    // Turning the display off must withdraw the suggestion in both places: the manager's own
    // activity and the one current for the whole process.
    fManager->onDaemonStatusDisplayOff();
    EXPECT_FALSE(fManager->activity());
    EXPECT_FALSE(PVUserActivity::currentActivity());
}

TEST_F(SuggestedActionManager, CandidatesByRangeCellAndScore) {
    // An installed app's range is its radius plus 25 m, the centre exactly at the limit being outside.
    const double d = QJDistanceCalc::distanceBetween(kLat, kLon, north(300), kLon);
    // Radii are whole metres, so the measured distance is rounded down for one and up for the
    // other. If d were 300.4, the ranges would be 275 + 25 = 300, which is too short, and 276 + 25
    // = 301, which reaches. The application outside has the higher score, so it would come first
    // if it slipped through.
    auto outside = app(1001, north(300), kLon, 50, 0, uint32_t(std::floor(d)) - 25);
    auto inside = app(1002, north(300), kLon, 40, 0, uint32_t(std::ceil(d)) - 25);
    // A not-installed app whose cell's edge runs through the fix, and one whose cell is malformed.
    auto edge = app(7, kLat + 0.005, kLon, 0, 30);
    // The three malformed records carry 90, the highest score here. Should the cell check let one
    // pass, it would lead the candidates and the expectations below would fail.
    auto nan = app(8, std::nan(""), kLon, 0, 90);
    auto negative = app(9, kLat, kLon, 0, 90);
    negative.spanLat = -1;
    auto infinite = app(10, kLat, kLon, 0, 90);
    infinite.spanLon = std::numeric_limits<double>::infinity();
    fLinks->apps = {outside, inside, edge, nan, negative, infinite};
    recommendAt();
    EXPECT_EQ(predicted(), (std::vector<uint64_t>{1002}));
    ASSERT_TRUE(fManager->activity());
    EXPECT_EQ(fManager->activity()->typeIdentifier, "com.example.trains");

    // Equal scores: the nearer first.
    clock.advance(61);
    // The farther one is listed first on purpose, so the expected order can only come from sorting
    // by distance.
    fLinks->apps = {app(1001, north(80), kLon, 20), app(1002, north(20), kLon, 20)};
    recommendAt();
    EXPECT_EQ(predicted(), (std::vector<uint64_t>{1002, 1001}));
    EXPECT_EQ(fManager->currentSuggestedApplications()[0].confidence, 20);
    // This is the record's radius of 100 m and not the roughly 20 m between the fix and the
    // centre.
    EXPECT_EQ(fManager->currentSuggestedApplications()[0].distance, 100);

    // Age rating above the managed maximum.
    clock.advance(61);
    // The records are rated 100, so a maximum of 0 drops both, although they qualified a moment
    // ago.
    fLinks->maxRating = 0;
    recommendAt();
    EXPECT_TRUE(predicted().empty());
}

TEST_F(SuggestedActionManager, SignificantPlacesSuppressSuggestions) {
    struct Case {
        double uncertainty;
        double metres;
        int32_t type;
        size_t visits;
        bool suppressed;
    };
    // The radius is three times the uncertainty, held between 50 and 250 m: 10 gives 30, raised to
    // 50; 60 gives 180; 100 gives 300, cut to 250. Distances lie 5 m to either side, enough to
    // absorb the rounding in north(). An untyped place suppresses only with more than 25 visits,
    // even at distance 0.
    const Case cases[] = {
        {10, 45, 0, 0, true},   {10, 55, 0, 0, false},   // radius 50 m
        {100, 245, 1, 0, true}, {100, 255, 1, 0, false}, // 300 bounded to 250 m
        {60, 175, 0, 0, true},  {60, 185, 0, 0, false},  // 180 m
        {10, 0, -1, 25, false}, {10, 0, -1, 26, true},   // untyped: by its visits
    };
    for (const auto& c : cases) {
        fLinks->apps = {app(1001, kLat, kLon, 10)};
        fLinks->places = {{north(c.metres), kLon, c.uncertainty, c.type, c.visits}};
        recommendAt();
        EXPECT_EQ(predicted().empty(), c.suppressed) << c.uncertainty << " " << c.metres << " " << c.visits;
        EXPECT_EQ(fManager->state(), 0);
        // Gets past the cool-down, so the next case asks for a fix of its own.
        clock.advance(61);
    }
}

TEST_F(SuggestedActionManager, TouristAppsWithinTheRegionalWindow) {
    // Scores 5 against the other application's 10, so it is expected second while both are
    // allowed.
    auto tourist = app(1002, kLat, kLon, 5);
    tourist.touristApp = true;
    fLinks->apps = {app(1001, kLat, kLon, 10), tourist};
    fLinks->mode = 1;
    recommendAt();
    EXPECT_EQ(predicted(), (std::vector<uint64_t>{1001, 1002}));
    double start = 0;
    // The first recommendation in mode 1 stores when the window began; later ones are measured
    // against that time.
    EXPECT_TRUE(QJDaemonCache::instance()->get(QJSuggestedActionManager::kRegionalRecommendationKey, start));

    // One second over two hours. The tourist application is the only one offered this time, so an
    // empty list shows that it was refused.
    clock.advance(7201);
    fLinks->apps = {tourist};
    recommendAt();
    EXPECT_TRUE(predicted().empty());

    clock.advance(61);
    // Leaving the mode must remove the stored start, or a later visit would be measured against
    // the old one.
    fLinks->mode = 0; // another mode ends the window
    recommendAt();
    EXPECT_FALSE(QJDaemonCache::instance()->get(QJSuggestedActionManager::kRegionalRecommendationKey, start));
}

TEST_F(SuggestedActionManager, AHeroAppIsDroppedAfterFifteenMinutes) {
    fLinks->apps = {app(1001, kLat, kLon, 90), app(1002, kLat, kLon, 10)};
    recommendAt();
    EXPECT_EQ(predicted(), (std::vector<uint64_t>{1001, 1002}));
    // At exactly 900 s both are still suggested; one second more drops them. The age runs from the
    // first suggestion, so being recommended again at 900 s does not renew it.
    clock.advance(900);
    recommendAt();
    EXPECT_EQ(predicted(), (std::vector<uint64_t>{1001, 1002}));
    clock.advance(1);
    // Only 1 s after the last request, so this runs from the cached fix; the point is the same and
    // the result is not affected.
    recommendAt();
    EXPECT_TRUE(predicted().empty()); // both were first suggested 901 s ago
    EXPECT_FALSE(fManager->activity());
}

TEST_F(SuggestedActionManager, ClientsReceiveThePredictedApplications) {
    auto client = std::make_shared<Client>();
    fManager->startMonitoringPredictedApplicationsForClient(client);
    EXPECT_TRUE(client->received.empty()); // nothing yet
    fLinks->apps = {app(1001, kLat, kLon, 10)};
    recommendAt();
    ASSERT_EQ(client->received.size(), 1u);
    EXPECT_EQ(client->received[0][0].bundleIdentifier, "com.example.maps");
    EXPECT_EQ(client->received[0][0].installationState, 2);

    // A client that joins when there is a current list is handed it during the call itself, so no
    // drain is needed before the check.
    auto late = std::make_shared<Client>();
    fManager->startMonitoringPredictedApplicationsForClient(late);
    EXPECT_EQ(late->received.size(), 1u); // at once
    QJPredictedApplications answered;
    fManager->fetchPredictedApplicationsAtLocationWithReply(
        fix(), QJReply<void(QJPredictedApplications)>([&](QJPredictedApplications a) { answered = a; }));
    EXPECT_EQ(answered.size(), 1u);

    // Every candidate dropped: no activity, no list, nobody told.
    fManager->stopMonitoringPredictedApplicationsForClient(late);
    // The late client has stopped monitoring, and the only record now lies 5 km away, far beyond
    // its 125 m. The first client's count must stay at 1: an empty result is not delivered as an
    // empty list.
    clock.advance(61);
    fLinks->apps = {app(1001, north(5000), kLon, 10)};
    recommendAt();
    EXPECT_TRUE(predicted().empty());
    EXPECT_FALSE(fManager->activity());
    EXPECT_EQ(client->received.size(), 1u);
}

// Builds the expected identifier separately from the manager, so the test fixes both the text that
// is hashed and the form of the result.
std::string sha1Hex(const std::string& text) {
    PVSha1Digest d{};
    PVSha1Compute(text.data(), text.size(), d);
    return PVDigestHex(d.data(), d.size());
}

TEST_F(SuggestedActionManager, ActionIdentifiersByCoarseCell) {
    // The numbers fit cells of 0.3 degrees, rounded down: 37.35 falls to 124 x 0.3 = 37.2 and
    // -122.05 to -407 x 0.3 = -122.1. Down means towards the south and west, also for negative
    // values. The parts are joined without a separator.
    auto id = fManager->identifierForCorinIdAtLocation(284910350, fix(37.35, -122.05));
    EXPECT_EQ(id, sha1Hex(std::string(kVendor) + "284910350" + "37.2-122.1"));
    // 0.2 degrees apart in one cell, and across a cell's edge.
    EXPECT_EQ(fManager->identifierForCorinIdAtLocation(284910350, fix(37.41, -122.05)),
              fManager->identifierForCorinIdAtLocation(284910350, fix(37.21, -122.05)));
    // 37.55 is past the edge at 37.5, so the same item gets a different identifier, although this
    // point is just as far from 37.35 as 0.2 degrees.
    EXPECT_NE(fManager->identifierForCorinIdAtLocation(284910350, fix(37.35, -122.05)),
              fManager->identifierForCorinIdAtLocation(284910350, fix(37.55, -122.05)));
    // Each of the three parts is required. Without the item, the location or the vendor identifier
    // there is no identifier at all, rather than a hash of what is left.
    EXPECT_FALSE(fManager->identifierForCorinIdAtLocation(std::nullopt, fix()));
    EXPECT_FALSE(fManager->identifierForCorinIdAtLocation(1, std::nullopt));
    pvsim::ApplicationRecords::setDeviceIdentifierForVendor(std::nullopt);
    EXPECT_FALSE(fManager->identifierForCorinIdAtLocation(1, fix()));
}

TEST_F(SuggestedActionManager, AFollowedActionWaitsTwentyEightDays) {
    constexpr double kDay = 86400;
    const std::string id = "a";
    fManager->actionWithIdentifierWasSuggested(id, true);
    clock.advance(kDay);
    fManager->actionWithIdentifierWasSuggested(id, true);
    EXPECT_EQ(fLinks->records[id].suggestedCount, 1);
    pvtest::LogCapture log;
    // Now day 28, but the wait runs from the latest suggestion on day 1. 27 of its 28 days have
    // passed, which leaves the 86400 s in the log line.
    clock.advance(27 * kDay);
    EXPECT_FALSE(fManager->shouldSuggestActionWithIdentifier(id));
    EXPECT_TRUE(log.contains("reached max attempts, 1, time until suggested again, 86400.00s"));
    clock.advance(2 * kDay);
    EXPECT_TRUE(fManager->shouldSuggestActionWithIdentifier(id));
    fManager->actionWithIdentifierWasSuggested(id, true);
    // The count is still 1 after the wait, and the new timestamp starts the next one.
    EXPECT_EQ(fLinks->records[id].suggestedCount, 1);
    EXPECT_EQ(fLinks->records[id].lastSuggestedTimestamp, PVAbsoluteTimeGetCurrent());
    EXPECT_TRUE(fManager->shouldSuggestActionWithIdentifier("never"));
    // An action without an identifier is refused, whereas an unknown identifier may be suggested.
    EXPECT_FALSE(fManager->shouldSuggestActionWithIdentifier(std::nullopt));
}

TEST_F(SuggestedActionManager, ThePurgeForgetsRecordsOlderThanEightWeeks) {
    constexpr double kDay = 86400;
    const double now = PVAbsoluteTimeGetCurrent();
    // The two ages lie one day to either side of 56 days, so the 180 s that pass before the purge
    // cannot change which side a record is on.
    fLinks->records["old"] = {"old", 1, now - 57 * kDay, now - 57 * kDay};
    fLinks->records["recent"] = {"recent", 1, now - 55 * kDay, now - 55 * kDay};
    clock.advance(180); // the first purge
    pvtest::drain();
    EXPECT_EQ(fLinks->records.count("old"), 0u);
    EXPECT_EQ(fLinks->records.count("recent"), 1u);
    EXPECT_TRUE(fManager->shouldUpdateRegionalRecommendationState());
}

TEST_F(SuggestedActionManager, FollowingASuggestionIntoTheStoreRecordsIt) {
    fLinks->apps = {app(1001, kLat, kLon, 10)};
    recommendAt();
    ASSERT_TRUE(fManager->mostRecentSuggestLocation());
    // The first notice names a valid item, the second one that is not a number, and the third
    // carries no dictionary at all.
    const PVDictionaryRef notices[] = {
        PVDictionary::create({{PVUserActivity::kContinuedItemIdentifierKey, PVString::create("1001")}}),
        PVDictionary::create({{PVUserActivity::kContinuedItemIdentifierKey, PVString::create("12x")}}),
        nullptr};
    for (const auto& notice : notices)
        pvsim::UserActivity::postContinuedToShopfront(notice);
    pvtest::drain();
    const auto id = fManager->identifierForCorinIdAtLocation(1001, fManager->mostRecentSuggestLocation());
    ASSERT_TRUE(id);
    // Text that is not wholly a number must not create an entry of its own, so the three notices
    // leave just the one for 1001.
    EXPECT_EQ(fLinks->records.size(), 1u);
    EXPECT_EQ(fLinks->records[*id].suggestedCount, 1);
    // The mark is set for each notice, also when no item could be read from it.
    EXPECT_EQ(fLinks->shopfrontMarks, 3);
}

// Without the store's entry the identifier is the text after the last "=" of the activity's web page URL;
// a URL without one records nothing, but the usage mark and the authorization check still run.
TEST_F(SuggestedActionManager, WithoutTheStoresEntryTheActivitysURLNamesTheItem) {
    fLinks->apps = {app(1001, kLat, kLon, 10)};
    recommendAt();
    ASSERT_TRUE(fManager->activity());
    const auto id = fManager->identifierForCorinIdAtLocation(1001, fManager->mostRecentSuggestLocation());
    ASSERT_TRUE(id);
    // The first URL has two "=" signs, and the text after the last gives 1001. The second has
    // none, so no guess is logged. The third ends in "=", which logs an empty guess and records
    // nothing, as empty text is no item.
    const struct {
        const char* url;
        int32_t authorization;
        bool recorded;
        const char* guessLine;
        bool blips;
    } cases[] = {
        {"https://shop.example/app?mt=8&id=1001", 3, true,
         "SAM: Swipe-up into Shop Front with ... no corinId? Best guess is corinId, 1001", false},
        {"https://shop.example/app/1001", 2, false, nullptr, true},
        {"https://shop.example/app?id=", 4, false,
         "SAM: Swipe-up into Shop Front with ... no corinId? Best guess is corinId, ", false},
    };
    int marks = fLinks->shopfrontMarks;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Emptied for each case, or the entry from the first URL would be counted for the later
        // ones.
        fLinks->records.clear();
        fLinks->shopfrontAuthorization = c.authorization;
        fManager->activity()->webpageURL = c.url;
        pvtest::LogCapture log;
        // A null notice names no item and so forces the manager to fall back on the activity's
        // URL.
        pvsim::UserActivity::postContinuedToShopfront(nullptr);
        pvtest::drain();
        EXPECT_EQ(fLinks->records.count(*id), c.recorded ? 1u : 0u);
        EXPECT_EQ(fLinks->records.size(), c.recorded ? 1u : 0u);
        if (c.guessLine)
            EXPECT_TRUE(log.contains(c.guessLine));
        else
            EXPECT_FALSE(log.contains("Best guess is corinId"));
        EXPECT_EQ(log.contains("SAM: Blipping the icon while Shop Front has been de-authorized."), c.blips);
        // The expected count goes up by one in each case, whether or not an item was recorded.
        EXPECT_EQ(fLinks->shopfrontMarks, ++marks);
    }
}

// A failed read counts as no record when recording (a fresh count of 1) and refuses the suggestion.
TEST_F(SuggestedActionManager, AFailedReadRecordsAfreshAndRefusesTheSuggestion) {
    const std::string id = "b";
    // Starts at 5 so that the outcomes can be told apart: a successful read could not lead to a
    // fresh count of 1.
    fLinks->records[id] = {id, 5, PVAbsoluteTimeGetCurrent() - 1, PVAbsoluteTimeGetCurrent() - 1};
    fLinks->readsFail = true;
    fManager->actionWithIdentifierWasSuggested(id, true);
    EXPECT_EQ(fLinks->records[id].suggestedCount, 1);
    EXPECT_EQ(fLinks->records[id].lastSuggestedTimestamp, PVAbsoluteTimeGetCurrent());
    // false means the suggestion was considered and not followed: the count is 0 and the last
    // suggested time is -1, while the considered time still moves to now.
    fManager->actionWithIdentifierWasSuggested(id, false);
    EXPECT_EQ(fLinks->records[id].suggestedCount, 0);
    EXPECT_EQ(fLinks->records[id].lastSuggestedTimestamp, -1);
    EXPECT_EQ(fLinks->records[id].lastConsideredTimestamp, PVAbsoluteTimeGetCurrent());
    pvtest::LogCapture log;
    // The same identifier may be suggested when reads work and the record is simply missing, so a
    // failure must not be taken for "not found" here.
    EXPECT_FALSE(fManager->shouldSuggestActionWithIdentifier("never"));
    EXPECT_TRUE(log.contains("reached max attempts, 1"));
}

} // namespace

namespace {

// Tile records are downloaded data: random fields (any bit pattern of the doubles) never crash a
// recommendation, which always ends idle, and only cells that describe a place give candidates.
TEST_F(SuggestedActionManager, RandomTileRecordsAreJudgedSafely) {
    // A fixed seed gives the same sequence of numbers on each run, so a failing round can be
    // repeated.
    std::mt19937_64 random(7);
    // One value in three is any 64-bit pattern, which takes in NaN, infinities and tiny numbers.
    // The rest lie within 0.01 degrees of kLat, so that many cells are near enough to become
    // candidates.
    auto anyDouble = [&] {
        const uint64_t bits = random();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return (random() % 3 == 0) ? d : kLat + double(int64_t(random() % 2000) - 1000) / 1e5;
    };
    for (int round = 0; round < 40; ++round) {
        fLinks->apps.clear();
        for (int i = 0; i < 8; ++i) {
            // Eight records share three item numbers, so each round has duplicates. The radius can
            // be any 32-bit value, including those so large that adding 25 in 32 bits would wrap
            // around.
            auto r = app(uint32_t(1001 + random() % 3), anyDouble(), kLon + (anyDouble() - kLat),
                         uint32_t(random() % 50), uint32_t(random() % 50), uint32_t(random()));
            // Taking kLat away turns the usual value into a small offset, negative about half the
            // time. Used as it is, the value gives a span of some 37 degrees, so both tiny and
            // huge cells turn up.
            r.spanLat = (random() % 2) ? anyDouble() - kLat : anyDouble();
            r.spanLon = (random() % 2) ? anyDouble() - kLat : anyDouble();
            r.ageRating = uint32_t(random());
            r.touristApp = random() % 2;
            fLinks->apps.push_back(r);
        }
        recommendAt();
        // However odd the records, the manager must come back to idle; otherwise the next nudge
        // would be ignored as busy.
        EXPECT_EQ(fManager->state(), 0);
        for (const auto& a : fManager->currentSuggestedApplications())
            EXPECT_TRUE(std::isfinite(a.distance));
        clock.advance(61);
    }
}

TEST(SuggestedActionInputs, StoreItemTexts) {
    struct Case {
        const char* text;
        std::optional<uint64_t> item;
    };
    // The whole text must be digits: a sign, a leading space or a trailing letter makes it no
    // item, and so does the value 0. The largest 64-bit number is still accepted, and one more
    // must be refused rather than wrap to 0.
    const Case cases[] = {{"284910350", 284910350},
                          {"0", std::nullopt},
                          {"", std::nullopt},
                          {"-5", std::nullopt},
                          {"12x", std::nullopt},
                          {" 12", std::nullopt},
                          {"18446744073709551615", UINT64_MAX},
                          {"18446744073709551616", std::nullopt}};
    for (const auto& c : cases)
        EXPECT_EQ(QJSuggestedActionStoreItemFromText(c.text), c.item) << c.text;
}

} // namespace

namespace {

// Reuses the phone profile and the installed store, which the service needs in order to be
// supported. The base fixture's own manager keeps running beside the one the vendor makes.
class SuggestedActionService : public SuggestedActionManager {};

// On the phone profile the vendor makes the service with the daemon's links and starts it; its proxy
// answers with no predicted applications yet.
TEST_F(SuggestedActionService, TheVendorStartsItOnAPhone) {
    static std::once_flag once;
    // Registration holds for the whole process, so this test does it a single time even when it is
    // run repeatedly.
    std::call_once(once, [] { QJSuggestedActionManager::registerServiceClass(); });
    ASSERT_TRUE(QJSuggestedActionManager::isSupported());
    auto vendor = QJServiceVendor::create();
    EXPECT_TRUE(vendor->isServiceEnabled("QJSuggestedActionManager"));
    auto proxy = vendor->proxyForService<QJSuggestedActionServiceProtocol>("QJSuggestedActionManager");
    ASSERT_TRUE(proxy);
    pvtest::drain();
    EXPECT_TRUE(vendor->isServiceRunning("QJSuggestedActionManager"));
    vendor->retireAllServices();
    pvtest::drain();
}

// The named nudge reaches the running service through the real named-notification notifier, and the
// nudge handler runs on the service's silo.
TEST_F(SuggestedActionService, TheNamedNudgeReachesTheRunningService) {
    static std::once_flag once;
    std::call_once(once, [] {
        QJSuggestedActionManager::registerServiceClass();
        QJBasaltNotifierRegisterService();
        QJBTLEFenceManagerAdapter::registerServiceClass();
    });
    auto vendor = QJServiceVendor::create();
    auto proxy = vendor->proxyForService<QJSuggestedActionServiceProtocol>("QJSuggestedActionManager");
    ASSERT_TRUE(proxy);
    // A named notification reaches only those observing at that moment, so the test waits for the
    // observer before posting. The count of 1 is the vendor's service; the fixture's manager,
    // whose links do nothing on start, does not observe the name.
    ASSERT_TRUE(pvtest::waitUntil(
        [] { return PVNotify::observerCount("com.veltrix.vantaged.suggested-action-nudge") == 1; }));
    pvtest::LogCapture log;
    PVNotify::post("com.veltrix.vantaged.suggested-action-nudge");
    // The nudge crosses from the notifier to the service's silo, so its log line has to be waited
    // for.
    EXPECT_TRUE(pvtest::waitUntil([&] { return log.contains("SAM: Nudged"); }));
    // The real beacon-fence manager answers the entered-regions query, so the nudge goes on.
    EXPECT_TRUE(pvtest::waitUntil([&] { return log.contains("SAM: Got reply from QJBTLEFenceManager"); }));
    EXPECT_TRUE(log.contains("SAM: No active beacons.  Looking for a location-based recommendation."));
    vendor->retireAllServices();
    pvtest::drain();
    // Retiring the service must end its observation, or a later post would reach a service that is
    // gone.
    EXPECT_EQ(PVNotify::observerCount("com.veltrix.vantaged.suggested-action-nudge"), 0u);
}

} // namespace

namespace {

// A not-installed app's cell includes its edges: a fix exactly on the southern edge is inside, one just
// south of it is not (values exact in binary, so the edge is exact).
TEST_F(SuggestedActionManager, AFixOnTheCellEdgeIsInside) {
    // Half the span is 0.125, so the southern edge is 37.5 - 0.125 = 37.375. The second fix, at
    // 37.3749, lies about 11 m south of it.
    auto cell = app(7, 37.5, kLon, 0, 30);
    cell.spanLat = 0.25;
    fLinks->apps = {cell};
    pvtest::LogCapture log;
    recommendAt(37.375, kLon);
    EXPECT_TRUE(log.contains("SAM: 1, corinId, 7, score, 30.000000, installed, no"));
    clock.advance(61);
    recommendAt(37.3749, kLon);
    EXPECT_TRUE(log.contains("SAM: Not considering non-installed app 7 since it's not in the grid."));
    clock.advance(61);
    fLinks->installAllowed = false; // not installable: not considered at all
    recommendAt(37.375, kLon);
    // The log has been captured since the first fix, so a count still at 1 shows that the third
    // recommendation, from the same point as the first, did not consider the application.
    EXPECT_EQ(log.count("SAM: 1, corinId, 7, score"), 1u);
}

} // namespace

namespace {

// The daemon's links read the managed rating and installation restriction from the managed overrides,
// and name a client key's application.
TEST(SuggestedActionDaemonLinks, ManagedConfigurationAndClientKeys) {
    pvtest::TemporaryRoot root;
    QJSuggestedActionManagerDaemonExternal links;
    EXPECT_EQ(links.managedMaximumRating(), 0); // none set
    EXPECT_TRUE(links.isAppInstallAllowed());
    const std::string managed = PVPreferences::managedFilePath(PVManagedConfiguration::kDomain, "mobile");
    // Must hold before the next line: cutting the root's length off an empty path would throw.
    ASSERT_FALSE(managed.empty());
    // writeFile takes a path relative to the root, so the root and the slash after it are cut off
    // the absolute path.
    root.writeFile(managed.substr(root.path().size() + 1),
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>ratingApps</key><integer>300</integer>"
                   "<key>allowAppInstallation</key><integer>2</integer></dict></plist>\n");
    // Makes the preferences pick up the file written behind their back; the first two checks have
    // already read them without it.
    PVPreferences::synchronize(PVManagedConfiguration::kDomain, "mobile");
    EXPECT_EQ(links.managedMaximumRating(), 300);
    // With no value set, installing was allowed; the 2 written above is read as not allowed.
    EXPECT_FALSE(links.isAppInstallAllowed());
    EXPECT_EQ(links.bundleIdentifierOfClientKey("com.example.maps"), "com.example.maps");
    EXPECT_FALSE(links.bundleIdentifierOfClientKey(""));
}

} // namespace

namespace {

// The daemon's links ask the real routine monitor for the places near a fix: each place comes with the
// uncertainty and visit count that decide whether it suppresses suggestions (an untyped place counts by
// its visits, the radius grows with the uncertainty).
TEST_F(SuggestedActionManager, TheRoutineMonitorsPlacesKeepTheirUncertaintyAndVisits) {
    static std::once_flag once;
    std::call_once(once, [] { QJRoutineMonitor::registerServiceClass(); });
    YKLocationOfInterest place;
    // Together these make a place that would suppress: untyped but with 30 visits, more than the
    // 25 needed, and a radius of 3 x 60 = 180 m around it, with the fix below at 100 m.
    place.type = -1;
    place.latitude = kLat;
    place.longitude = kLon;
    place.uncertainty = 60;
    place.visitCount = 30;
    YKRoutineSimulation::setLocationsOfInterest(std::vector<YKLocationOfInterest>{place});
    auto vendor = QJServiceVendor::create();
    ASSERT_TRUE(vendor->isServiceEnabled("QJRoutineMonitor"));
    auto owned = std::make_unique<QJSuggestedActionManagerDaemonExternal>();
    // Taken before the manager becomes the owner. The query further down goes straight to the
    // links, so the answer is seen before the manager judges it.
    auto* links = owned.get();
    auto manager = std::make_shared<QJSuggestedActionManager>(std::move(owned));
    manager->setSilo(QJSilo::main());
    manager->setVendor(vendor);
    manager->setValid(true);
    manager->beginService();
    pvtest::drain();
    // Left empty until the reply comes, so that an answer with no places can be told from no
    // answer at all.
    std::optional<QJSuggestedActionPlaces> places;
    links->fetchLocationsOfInterestWithinDistance(QJSuggestedActionManager::kPlaceSearchDistance, fix(north(100), kLon),
                                                  [&](QJSuggestedActionPlaces p) { places = std::move(p); });
    // The simulated routine service has a queue of its own, which must be drained on each turn of
    // the wait for the reply to get through.
    EXPECT_TRUE(pvtest::waitUntil([&] {
        YKRoutineSimulation::drain();
        return places.has_value();
    }));
    // Everything is taken down before the results are checked. ASSERT_TRUE leaves the function
    // when it fails, which would otherwise skip the teardown and leave the simulated place set for
    // later tests.
    manager->endService();
    manager->setValid(false);
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    YKRoutineSimulation::setLocationsOfInterest(std::nullopt);
    ASSERT_TRUE(places);
    ASSERT_EQ(places->size(), 1u);
    EXPECT_EQ((*places)[0].type, -1);
    EXPECT_EQ((*places)[0].uncertainty, 60);
    EXPECT_EQ((*places)[0].visitCount, 30u);
}

} // namespace
