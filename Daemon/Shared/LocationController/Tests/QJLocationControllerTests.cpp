/*
 * Drives a QJLocationController on its own silo, under a virtual clock, with scripted providers
 * below it and recording clients above it. The vendor creates the provider services itself, so the
 * tests choose and reach them through the shared world() tables. In the usual test make() builds
 * the controller over the chosen providers and a FakeFilter, client() registers a listener, send()
 * publishes a fix on the provider's silo, and the checks read the Heard record or the controller's
 * state on its silo. Deliveries hop between silos, so a drain has to follow each step before
 * anything is checked. The service tests let the vendor make the controller instead, through
 * serviceClient().
 */
#include "Daemon/Shared/LocationController/QJLocationController.h"
#include "Daemon/Shared/LocationController/QJLocationControllerAdapter.h"

#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Motion/Speed/QJDavezadaZerivedSpeedEstimator.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/GPS/Integrity/QJIntegrityMonitor.h"
#include "Daemon/Shared/Bluetooth/QJBluetoothServiceTypes.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Daemon/Shared/LocationController/QJHeronController.h"
#include "Daemon/Shared/LocationProvider/QJBatchedLocations.h"
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace QJLocationProvider_Type;
using LC = QJLocationController;

namespace {

// ---- test providers, registered with the vendor under the real provider names ----

enum Slot { kWifi, kCell, kGnss, kAccessory, kSimulated, kSlotCount };
// Indexed by Slot, as are the two tables below; a new slot has to go into all three at the same
// position, and into siloOf() and registerTestClasses().
constexpr const char* kServiceNames[kSlotCount] = {"QJWifiLocationProvider", "QJUnifiedCellLocationProvider",
                                                   "QJGnssProvider", "QJAccessoryLocationProvider",
                                                   "QJSimulatedLocationProvider"};
constexpr const char* kProviderNames[kSlotCount] = {"wifi", "cell", "gps", "accessory", "simulated"};
constexpr LC::LocationProvider kValues[kSlotCount] = {
    LC::kLocationProviderWifi, LC::kLocationProviderCell, LC::kLocationProviderGnss,
    LC::kLocationProviderAccessory, LC::kLocationProviderSimulated};

// The accessory and simulated providers answer a first Location client at once with LocationUnavailable
// while they have nothing to give (and simulation is off); the others stay silent.
class TestProvider : public QJLocationProvider {
public:
    // With unavailableAtOnce the provider reports that it has no location inside the registration
    // itself, before the test sends anything.
    TestProvider(std::string name, std::shared_ptr<QJIntersiloUniverse> universe, bool unavailableAtOnce)
        : QJLocationProvider(std::move(name), std::move(universe)), fUnavailableAtOnce(unavailableAtOnce) {}

    // This immediate answer is what pushes the ladder past level 0 in ClimbingTheLadder, and what
    // tells a full-accuracy client at once. Once simulation is on the provider stays silent here.
    bool registerForNotificationInternal(Notification n) override {
        QJLocationProvider::registerForNotificationInternal(n);
        if (n == kNotificationLocation && fUnavailableAtOnce && !isSimulationEnabled())
            notifyClientsWithData(kNotificationLocationUnavailable, NotificationData{}, true);
        return true;
    }
    void setSimulationEnabled(bool enabled) override {
        QJLocationProvider::setSimulationEnabled(enabled);
        // Counted after the base class has taken the new state, so a test can require that one
        // change reached the provider exactly once.
        ++simulationCalls;
    }
    // Holds the provider's mutex while notifying, as the registration readers below do while
    // reading. The tests call it on the provider's own silo, by way of send().
    void publish(Notification n, const NotificationData& data, bool retain = true) {
        MutexLock lock(mutex());
        notifyClientsWithData(n, data, retain);
    }
    // Kinds that have a client (the controller), and the registration of one.
    std::set<int> registeredKinds() {
        MutexLock lock(mutex());
        std::set<int> kinds;
        // Goes through the kinds from 0 to the last one. A kind whose registration table is
        // missing and one whose table is empty both count as having no client, so kinds that were
        // registered and then dropped do not show up.
        for (int n = 0; n <= kNotificationLast; ++n) {
            auto* r = registrationsFor(static_cast<Notification>(n));
            if (r && !r->empty())
                kinds.insert(n);
        }
        return kinds;
    }
    // Gives the first registration of the kind, which is enough while the controller is the
    // provider's one client. Without a registration it gives a default RegInfo, so a check against
    // a nonzero accuracy or mode fails instead of crashing.
    RegInfo registration(Notification n) {
        MutexLock lock(mutex());
        auto* r = registrationsFor(n);
        return r && !r->empty() ? r->begin()->second : RegInfo{};
    }

    // Counts each update before handing it on, so an update the base class turns down is counted
    // as well.
    bool updateRegistrationInfoForClient(int client, Notification n, const RegInfo& info) override {
        ++updates;
        return QJLocationProvider::updateRegistrationInfoForClient(client, n, info);
    }

    std::atomic<int> simulationCalls{0};
    std::atomic<int> updates{0};

private:
    bool fUnavailableAtOnce;
};

// The link between a test and the provider services that the vendor makes from registered classes,
// without arguments from the test. The flags are atomic because the test thread sets or reads them
// while the silos do the opposite. The provider pointers are plain weak pointers, written in
// beginService and read after a drain.
struct World {
    std::array<std::atomic<bool>, kSlotCount> present{};
    std::array<std::weak_ptr<TestProvider>, kSlotCount> providers{}; // the services own them
    std::array<std::atomic<bool>, kSlotCount> retired{};
};
// One instance for the whole process, shared by all the tests; SetUp clears it, so that no
// provider marked by an earlier test is discovered by the next.
World& world() {
    static World w;
    return w;
}

// A separate class for each slot, because support and silo are asked of the class through static
// functions, before any object exists to hold a slot number.
template <int S> class TestProviderService : public QJLocationProviderAdapter {
public:
    // The service's reference to the provider moves into a block on the provider's silo, so it is
    // released there, behind the work already queued, and not on whichever thread destroys the
    // service.
    ~TestProviderService() override {
        if (fProvider)
            getSilo()->async([provider = std::move(fProvider)] {});
    }
    // Discovery asks this, so a slot that make() or the test has not marked present looks like a
    // platform without that provider.
    static bool isSupported() { return world().present[S]; }
    // Made on first use and kept for the life of the process: services made one after another for
    // the same slot share the silo, and tests can run blocks on it when no service exists.
    static QJSiloRef getSilo() {
        static QJSiloRef silo = QJDispatchSilo::create(std::string(kServiceNames[S]) + "Silo");
        return silo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    // Makes the provider, gives it to the adapter as the notifier it serves, and last stores the
    // weak pointer through which the test reaches it. The accessory and simulated slots get the
    // provider that reports unavailability at once.
    void beginService() override {
        fProvider =
            std::make_shared<TestProvider>(kProviderNames[S], universe(), S == kAccessory || S == kSimulated);
        setAdaptedNotifier(fProvider.get());
        world().providers[S] = fProvider;
    }
    // Shuts the provider down but keeps it until the destructor. The retired mark is set last, so
    // a test that sees it knows the shutdown has run.
    void endService() override {
        fProvider->shutdown();
        world().retired[S] = true;
    }

private:
    std::shared_ptr<TestProvider> fProvider;
};

// The static local runs the registration once per process, however many fixtures call it. The
// vendor knows the classes by the service name with "Adapter" added: "QJGnssProvider" is served by
// "QJGnssProviderAdapter". The real daemon status and controller services are registered beside
// the test providers.
void registerTestClasses() {
    static bool done = [] {
        QJRegisterServiceClass<TestProviderService<kWifi>>("QJWifiLocationProviderAdapter");
        QJRegisterServiceClass<TestProviderService<kCell>>("QJUnifiedCellLocationProviderAdapter");
        QJRegisterServiceClass<TestProviderService<kGnss>>("QJGnssProviderAdapter");
        QJRegisterServiceClass<TestProviderService<kAccessory>>("QJAccessoryLocationProviderAdapter");
        QJRegisterServiceClass<TestProviderService<kSimulated>>("QJSimulatedLocationProviderAdapter");
        QJDaemonStatusAdapter::registerServiceClass();
        QJLocationControllerAdapter::registerServiceClass();
        QJCommonSetRunLoop(PVRunLoop::main());
        return true;
    }();
    (void)done;
}

// ---- a filter whose answers the test chooses ----

struct FilterState {
    // True makes the fake refuse the next fix. FakeFilter reads this struct anew at each call and
    // the fixture shares ownership of it, so a test can change an answer after the controller has
    // taken the filter.
    bool rejectIM = false;
    // When set, the real integrity monitor answers instead of rejectIM.
    std::unique_ptr<QJIntegrityMonitor> monitor;
    // The answer of filterLocation. The estimate is separate: it counts as present only when its
    // horizontal accuracy is not negative, and SetUp starts it at -1.
    bool filterAccepts = false;
    QJDaemonLocation estimate;
    bool vehicleSpeedValid = false;
    double vehicleSpeed = -1;
    bool matchPropagated = false;
    // Call counts, with which a test proves that the controller started, stopped or reset the
    // filter exactly as often as it should.
    int resets = 0, mapMatchingResets = 0, mapMatchingStarts = 0, mapMatchingStops = 0;
    // The airborne updates in the order they came, so a start followed by a stop reads {true,
    // false}.
    std::vector<bool> airborne;
    QJDaemonStats_Type::LocationMapMatching matching; // handed out once, then zeroed, as the matcher does
};

// Answers the controller from the shared FilterState and notes its calls there. Map matching of
// ordinary fixes never succeeds here, so a published position comes from the provider or from the
// chosen estimate.
class FakeFilter final : public QJLocationControllerFilter {
public:
    explicit FakeFilter(std::shared_ptr<FilterState> s) : s(std::move(s)) {}
    // True means that the fix is to be refused. The real monitor gets the location itself, not a
    // copy, so an accuracy it widens or an integrity it raises is still in the data when the
    // controller publishes it.
    bool updateIM(NotificationData& data) override {
        return s->monitor ? s->monitor->updateIM(data.location) : s->rejectIM;
    }
    bool filterLocation(const NotificationData&) override { return s->filterAccepts; }
    // The estimate is copied out even when the answer is false, so the return value and not the
    // output tells whether there is one.
    bool getFilteredLocation(QJDaemonLocation& out) override {
        out = s->estimate;
        return s->estimate.horizontalAccuracy >= 0;
    }
    void resetFilter() override { ++s->resets; }
    bool matchLocation(QJDaemonLocation&, QJDaemonLocationPrivate&) override { return false; }
    bool matchPropagatedCoordinates(NotificationData&) override { return s->matchPropagated; }
    void startMapMatching() override { ++s->mapMatchingStarts; }
    void stopMapMatching() override { ++s->mapMatchingStops; }
    void resetMapMatching() override { ++s->mapMatchingResets; }
    void getMapMatchingMetrics(QJDaemonStats_Type::LocationMapMatching& record) override {
        // Each count is handed out and set to 0 in one step, so a second request gets zeros;
        // MapMatchingFiguresComeFromTheFilter depends on that.
        record.attempts = std::exchange(s->matching.attempts, 0);
        record.noMatch = std::exchange(s->matching.noMatch, 0);
        record.noData = std::exchange(s->matching.noData, 0);
    }
    void setGpsSignalQuality(int) override {}
    void setGpsAssistantHasClients(int, bool) override {}
    void updateAirborneActivity(bool a) override { s->airborne.push_back(a); }
    void updateVehicleSpeedWithLocation(const QJDaemonLocation&, bool& valid, double& speed) override {
        valid = s->vehicleSpeedValid;
        speed = s->vehicleSpeed;
    }
    // The accessory's own speed passes through unchanged and the chosen flag decides its validity,
    // unlike the call for fixes above, which answers with the chosen speed.
    void updateVehicleSpeedFromAccessory(double, double speed, bool& valid, double& out) override {
        valid = s->vehicleSpeedValid;
        out = speed;
    }

private:
    std::shared_ptr<FilterState> s;
};

// Writes true for each switch-on and false for each switch-off, repeats included, so a test sees
// the whole sequence and not just the final state. The log is borrowed and has to outlive the
// controller that owns this object.
class FakeHeron final : public QJHeronController {
public:
    explicit FakeHeron(std::vector<bool>* log) : fLog(log) {}
    void EnableHeronBestEffort() override { fLog->push_back(true); }
    void DisableHeron() override { fLog->push_back(false); }

private:
    std::vector<bool>* fLog;
};

// ---- what the controller's clients hear ----

struct Heard {
    // What one listener received, oldest first and with all kinds mixed, so that the order between
    // kinds can be checked too.
    std::vector<std::pair<int, NotificationData>> items;
    std::vector<int> kinds() const {
        std::vector<int> out;
        for (const auto& item : items)
            out.push_back(item.first);
        return out;
    }
    int count(int kind) const {
        int n = 0;
        for (const auto& item : items)
            n += item.first == kind;
        return n;
    }
    // Searches from the newest entry backwards and gives null when the kind was not heard, which
    // is why tests require the count first. The pointer leads into items: a later delivery or a
    // clear can leave it dangling.
    const NotificationData* last(int kind) const {
        for (auto it = items.rbegin(); it != items.rend(); ++it)
            if (it->first == kind)
                return &it->second;
        return nullptr;
    }
};

// The context is the Heard given at the client's creation. Nothing locks the list, so tests read
// it after a drain, when no delivery is still on its way.
void onHeard(int, const Notification& n, const NotificationData& data, void* context) {
    static_cast<Heard*>(context)->items.push_back({n, data});
}

// Describes a fix by what differs from a GNSS fix of 10 m and confidence 70. The lifespan of -1
// means none given, and age is taken off the current time. Designated initializers must name the
// fields in this order.
struct FixSpec {
    int32_t type = kQJLocationTypeGPS;
    double latitude = 37.0, longitude = -122.0;
    double accuracy = 10;
    int32_t confidence = 70;
    double lifespan = -1;
    double age = 0;
};

// Settings outlive a single fixture, so SetUp clears these keys. A test that sets another key has
// to add it here, or the value stays in force for the tests that run later.
const std::vector<const char*> kSettingKeys = {
    "DynamicLocationProviders", "ForcedHorizontalAccuracy",   "UseLocationKFAsDefaultProvider",
    "NotifyAllLocations",       "GpsConformanceTestMode",     "ForceMapMatching",
    "EnableMapMatching",        "DisableIntegrityMonitoring", "RescalePipelinedRadiusForComparisonOnly",
    "EnableHeron",              "EnableHeronRecorder"};

class QJLocationControllerTests : public pvtest::VirtualClockTest {
protected:
    // Brings all process-wide state back to a known start: hardware description, settings,
    // provider marks. It runs before the controller exists, because construction already looks for
    // providers. rebuild() calls it again in the middle of a test, so a setting or filter answer
    // for one case has to come after that.
    void SetUp() override {
        registerTestClasses();
        QJPlatformInfo::resetCachesForTesting(6); // a hardware with cell location
        auto settings = QJDaemonSettings::instance();
        settings->synchronize();
        for (const char* key : kSettingKeys)
            settings->clear(key, -1);
        for (auto& p : world().present)
            p = false;
        for (auto& r : world().retired)
            r = false;
        world().providers = {};
        fFilterState = std::make_shared<FilterState>();
        // A negative accuracy means the fake has no estimate. With the Kalman setting put to false
        // below as well, a plain test sees the provider's own fix published.
        fFilterState->estimate.horizontalAccuracy = -1;
        set("UseLocationKFAsDefaultProvider", false);
    }
    // Takes things down from the listeners inwards: clients, controller, services. The drains
    // between the stages let deliveries and queued work finish while the objects they use still
    // exist.
    void TearDown() override {
        // Before fHeards, since each client holds a bare pointer to its listener and a delivery
        // under way would write into it.
        fClients.clear();
        pvtest::drain();
        fHeards.clear();
        if (fController) {
            // Shutdown and release are separate steps on the controller's silo. The drain between
            // them runs what the shutdown queued while the controller is still alive.
            onSilo([&] { fController->shutdown(); });
            pvtest::drain();
            onSilo([&] { fController.reset(); });
        }
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        world().providers = {};
        // A factory set by a test captures that test's variables by reference, so it must not stay
        // behind for the next controller that is made.
        QJHeronController::setFactory(nullptr);
        QJPlatformInfo::resetCachesForTesting();
    }

    template <class T> void set(const char* key, T value) { QJDaemonSettings::instance()->set(key, value); }

    // Marks the providers before building the controller, as discovery runs in the constructor and
    // a mark set later would be missed. The drain lets the registrations made by discovery reach
    // the providers, so a test may look at them straight away.
    LC& make(std::initializer_list<Slot> present) {
        for (Slot s : present)
            world().present[s] = true;
        onSilo([&] {
            fController = std::make_shared<LC>(fUniverse, std::make_unique<FakeFilter>(fFilterState));
        });
        pvtest::drain();
        return *fController;
    }
    void onSilo(PVBlock block) { fSilo->sync(std::move(block)); }
    // A client of the controller's service, made as other components make theirs, registered for Location.
    std::unique_ptr<QJLocationController_Type::Client> serviceClient(Heard& heard) {
        // No controller is built here: making the client and registering it brings the service up
        // through the vendor, with its real filter. A test therefore has to set world().present
        // and any hardware or settings first.
        std::unique_ptr<QJLocationController_Type::Client> c;
        onSilo([&] { c = QJLocationController_Type::Client::create(&onHeard, &heard, fUniverse); });
        c->registerForNotification(kNotificationLocation);
        pvtest::drain();
        return c;
    }
    // The client released and the service retired, as the daemon's shutdown retires it.
    void retireService(std::unique_ptr<QJLocationController_Type::Client>& c) {
        // The client goes first, on the silo it was made on, and the service after it. The drain
        // lets the controller's shutdown reach the provider services, so their retired marks can
        // be checked on return.
        onSilo([&] { c.reset(); });
        fVendor->retireServiceWithName("QJLocationController");
        pvtest::drain();
    }
    // Registers one new client for the given kinds in their order. A mode of 0 or more goes with
    // each kind as registration info; the default of -1 registers without any info, which is a
    // case of its own for GNSS. The reference stays good as the list grows, because the list holds
    // pointers, and ends with drop() or TearDown.
    QJLocationProvider_Type::Client& client(Heard& heard, std::initializer_list<Notification> kinds,
                                            OperatingMode mode = -1) {
        onSilo([&] {
            fClients.push_back(
                std::make_unique<QJLocationProvider_Type::Client>(*fController, fUniverse, &onHeard, &heard));
        });
        for (Notification n : kinds) {
            if (mode >= 0) {
                RegInfo info = defaultRegInfo();
                info.operatingMode = mode;
                fClients.back()->registerWithInfo(n, info);
            } else {
                fClients.back()->registerForNotification(n);
            }
        }
        pvtest::drain();
        return *fClients.back();
    }
    // Finds the client by address and destroys it, which ends all its registrations. The caller's
    // reference is dead afterwards. The drain lets the controller take the ladder down before the
    // test looks.
    void drop(QJLocationProvider_Type::Client& c) {
        for (auto it = fClients.begin(); it != fClients.end(); ++it)
            if (it->get() == &c) {
                fClients.erase(it);
                break;
            }
        pvtest::drain();
    }
    // For a slot whose service has begun and is still alive; otherwise the weak pointer gives null
    // and the dereference crashes. Marking a slot present is not enough by itself.
    TestProvider& provider(Slot s) { return *world().providers[s].lock(); }
    // Reads on the provider's silo, so registrations already queued there are counted.
    std::set<int> kinds(Slot s) {
        std::set<int> out;
        TestProviderService<0>::getSilo(); // keeps the silos made before use
        siloOf(s)->sync([&] { out = provider(s).registeredKinds(); });
        return out;
    }
    RegInfo registration(Slot s, Notification n) {
        RegInfo info;
        siloOf(s)->sync([&] { info = provider(s).registration(n); });
        return info;
    }
    // Turns a slot known at run time into the matching class, as a template argument has to be a
    // constant. The default branch serves the simulated slot.
    static QJSiloRef siloOf(Slot s) {
        switch (s) {
        case kWifi:
            return TestProviderService<kWifi>::getSilo();
        case kCell:
            return TestProviderService<kCell>::getSilo();
        case kGnss:
            return TestProviderService<kGnss>::getSilo();
        case kAccessory:
            return TestProviderService<kAccessory>::getSilo();
        default:
            return TestProviderService<kSimulated>::getSilo();
        }
    }
    // Demands a provider that the controller has discovered, as at() throws for an absent one.
    // startedSet() below uses find() instead and treats an absent provider as not started.
    bool started(Slot s) {
        bool active = false;
        onSilo([&] { active = fController->providers().at(kValues[s]).active; });
        return active;
    }
    std::set<Slot> startedSet() {
        std::set<Slot> out;
        onSilo([&] {
            for (int s = 0; s < kSlotCount; ++s) {
                auto it = fController->providers().find(kValues[s]);
                if (it != fController->providers().end() && it->second.active)
                    out.insert(static_cast<Slot>(s));
            }
        });
        return out;
    }
    LC::Granularity active() {
        LC::Granularity g = 0;
        onSilo([&] { g = fController->activeGranularity(); });
        return g;
    }
    // Seconds until the catch-all timer fires, or exactly -1 when it is disarmed. Since the clock
    // is virtual, the tests can compare the rest to a millionth of a second.
    double timerIn() {
        double fire = 0;
        onSilo([&] { fire = fController->unavailableTimerFireDate(); });
        return fire == kPVRunLoopTimerNever ? -1 : fire - now();
    }
    // Stamps the fix with the virtual time less its age. Speed and course get valid values on
    // purpose: a test that finds -1 in a published fix knows the controller removed them.
    NotificationData fix(const FixSpec& f) {
        NotificationData d;
        QJDaemonLocation& l = d.location;
        l.type = f.type;
        l.coordinate = {f.latitude, f.longitude};
        l.horizontalAccuracy = f.accuracy;
        l.confidence = f.confidence;
        l.lifespan = f.lifespan;
        l.timestamp = now() - f.age;
        l.speed = 3;
        l.speedAccuracy = 1;
        l.course = 90;
        l.courseAccuracy = 5;
        return d;
    }
    // The publication runs to its end on the provider's silo, and the drain then carries it
    // through the controller to the clients. It cannot be used while a test holds a silo busy, as
    // the drain would wait for it.
    void send(Slot s, const NotificationData& data, Notification n = kNotificationLocation) {
        siloOf(s)->sync([&] { provider(s).publish(n, data); });
        pvtest::drain();
    }
    double now() const { return clock.absoluteTime(); }

    pvtest::TemporaryRoot fRoot;
    // Members are initialized in the order of declaration, so the silo and the vendor have to
    // stand before the universe that is built from them.
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("TestLocationControllerSilo");
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    std::shared_ptr<FilterState> fFilterState;
    std::shared_ptr<LC> fController;
    std::vector<std::unique_ptr<QJLocationProvider_Type::Client>> fClients;
    // Listeners of the tables that rebuild the fixture per case: they live until the clients are gone.
    std::deque<Heard> fHeards;
    std::vector<bool> fHeronLog; // outlives the controller
    Heard& listener() { return fHeards.emplace_back(); }
    // Gives each case of a table a fresh controller within one test. The old vendor has retired
    // its services, so a new vendor and universe follow; the silo stays. Settings, filter answers
    // and provider marks from before the call are gone after it.
    void rebuild() {
        TearDown();
        SetUp();
        fVendor = QJServiceVendor::create();
        fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    }
};

const std::set<Slot> kAll = {kWifi, kCell, kGnss, kAccessory, kSimulated};

} // namespace

// ---- providers and granularity ----

TEST_F(QJLocationControllerTests, DiscoveryFindsThePresentProvidersAndRegistersGnssForActive) {
    // Cell and accessory are left out and must have no record at all, not an inactive one.
    make({kWifi, kGnss, kSimulated});
    std::map<LC::LocationProvider, std::string> names;
    onSilo([&] {
        for (const auto& [p, r] : fController->providers())
            names[p] = r.name;
    });
    EXPECT_EQ(names,
              (std::map<LC::LocationProvider, std::string>{{LC::kLocationProviderWifi, "wifi"},
                                                           {LC::kLocationProviderGnss, "gps"},
                                                           {LC::kLocationProviderSimulated, "simulated"}}));
    // Discovery registers for the state of the GNSS hardware alone, which is how
    // TechStatusPostsAndActiveProviders can see GPS as active while the controller has not started
    // it.
    EXPECT_EQ(kinds(kGnss), (std::set<int>{kNotificationActive}));
    EXPECT_TRUE(kinds(kWifi).empty()) << "no provider is started by discovery";
    EXPECT_EQ(active(), LC::kGranularityNone);
}

TEST_F(QJLocationControllerTests, ConformanceModeUsesOnlyGnssAsABystander) {
    set("GpsConformanceTestMode", true);
    make({kWifi, kCell, kGnss, kAccessory});
    Heard heard;
    client(heard, {kNotificationLocation});
    // Four providers exist, yet the controller keeps a record of GNSS alone, so nothing else can
    // supply a fix in this mode.
    onSilo([&] { EXPECT_EQ(fController->providers().size(), 1u); });
    // The client asked for Location, but the set holds the bystander kind in its place: the
    // controller listens to the fixes without asking GNSS for them.
    EXPECT_EQ(kinds(kGnss), (std::set<int>{kNotificationActive, kNotificationLocationBystander,
                                           kNotificationSignalQuality, kNotificationGnssOutage}));
}

// With the show-UI logging flag, conformance mode is announced to the user as a notice.
TEST_F(QJLocationControllerTests, ConformanceModeShowsItsNoticeWhenTheLogShowsUI) {
    struct ShowUI {
        ShowUI() {
            // Static, because just the address of the table is handed over and the constructor's
            // own variables end with it. The destructor takes the hooks away again, also when an
            // assertion leaves the test early.
            static const QJCommonLegacyLogHooks hooks = {
                nullptr, nullptr, nullptr, nullptr, [] { return true; }, nullptr};
            QJCommonSetLegacyLogHooks(&hooks);
        }
        ~ShowUI() { QJCommonSetLegacyLogHooks(nullptr); }
    } showUI;
    set("GpsConformanceTestMode", true);
    // Opened before make(), since the notice is written while the controller is being built.
    pvtest::LogCapture log;
    make({kGnss});
    EXPECT_TRUE(log.contains("user notice: GPS Conformance Mode: Warning: Conformance mode is enabled, this "
                             "disables client based GPS applications."));
}

// The first registration of each location kind climbs from none; the table gives the providers that
// exist, the kind, and what the climb starts and where it ends.
TEST_F(QJLocationControllerTests, ClimbingTheLadder) {
    // Level 0 starts cell and the simulated provider, 1 adds Wi-Fi, and 2 adds GNSS and the
    // accessory. In the coarse row with cell, simulated and GNSS, level 0 starts the first two,
    // the simulated one reports nothing to give, level 1 has no Wi-Fi to offer, and level 2 starts
    // GNSS. The climb thus ends at 2 although the client needed 0.
    struct Case {
        const char* name;
        std::initializer_list<Slot> present;
        Notification kind;
        std::set<Slot> started;
        LC::Granularity active;
        bool toldUnavailable; // the accessory or simulated provider said so at once, nobody had a fix
    } cases[] = {
        {"coarse with Wi-Fi and GNSS: level 0 empty, 1 starts Wi-Fi",
         {kWifi, kGnss},
         kNotificationLocationCoarse,
         {kWifi},
         1,
         false},
        {"full starts everything",
         {kWifi, kCell, kGnss, kAccessory, kSimulated},
         kNotificationLocation,
         kAll,
         2,
         true},
        {"coarse with cell", {kCell, kGnss}, kNotificationLocationCoarse, {kCell}, 0, false},
        {"coarse with cell and simulated: the simulated provider's unavailability climbs on",
         {kCell, kSimulated, kGnss},
         kNotificationLocationCoarse,
         {kCell, kSimulated, kGnss},
         2,
         false},
        {"fine with GNSS only climbs to 2", {kGnss}, kNotificationLocationFine, {kGnss}, 2, false},
        {"nothing to start: exhausted",
         {},
         kNotificationLocationCoarse,
         {},
         LC::kGranularityExhausted,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild();
        make(c.present);
        Heard& heard = listener();
        client(heard, {c.kind, kNotificationLocationUnavailable});
        EXPECT_EQ(startedSet(), c.started);
        EXPECT_EQ(active(), c.active);
        // An unavailability reported at level 2 has nowhere to climb and goes to the client; the
        // same report at level 0 starts better providers and is kept from the client.
        EXPECT_EQ(heard.count(kNotificationLocationUnavailable), c.toldUnavailable ? 1 : 0);
        if (c.toldUnavailable)
            EXPECT_EQ(timerIn(), -1) << "told at once: the timer is disarmed";
        else
            EXPECT_NEAR(timerIn(), LC::kUnavailableTimeout, 1e-6) << "climbing from none arms the timer";
    }
}

TEST_F(QJLocationControllerTests, HeronFollowsFullGranularity) {
    std::vector<bool>& heron = fHeronLog;
    // In place before make(), so that the controller gets the fake. The log is a member of the
    // fixture and not a local, because the controller holds the fake until TearDown, after the
    // test's body has ended.
    QJHeronController::setFactory(
        [&](const std::shared_ptr<QJIntersiloUniverse>&) { return std::make_unique<FakeHeron>(&heron); });
    make({kWifi, kGnss});
    Heard fine, full;
    client(fine, {kNotificationLocationFine});
    auto& fullClient = client(full, {kNotificationLocation});
    drop(fullClient);
    EXPECT_EQ(heron, (std::vector<bool>{false, true, false, false}))
        << "fine: off; full: on; back to fine: off on the way down and again on the way up";
}

// Descending: the last full client gone while fine clients remain stops GNSS and the accessory and
// re-registers the rest with 100 m; the last client of all stops everything and disarms the timer.
TEST_F(QJLocationControllerTests, DescendingTheLadder) {
    make({kWifi, kCell, kGnss, kAccessory, kSimulated});
    Heard fine, full;
    auto& fineClient = client(fine, {kNotificationLocationFine});
    auto& fullClient = client(full, {kNotificationLocation});
    ASSERT_EQ(startedSet(), kAll);
    drop(fullClient);
    // Full went from 2 to 1, so exactly the level 2 providers are gone; cell and simulated from
    // level 0 stay beside Wi-Fi.
    EXPECT_EQ(startedSet(), (std::set<Slot>{kWifi, kCell, kSimulated}));
    EXPECT_EQ(active(), 1);
    for (Slot s : {kWifi, kCell, kSimulated})
        EXPECT_EQ(registration(s, kNotificationLocation).desiredAccuracy, 100.0) << kProviderNames[s];
    // Looks for the single kind and not for an empty set: GNSS keeps the registration for its
    // hardware state that discovery made.
    EXPECT_FALSE(kinds(kGnss).count(kNotificationLocation));
    EXPECT_FALSE(kinds(kAccessory).count(kNotificationVehicleSpeed));
    drop(fineClient);
    EXPECT_TRUE(startedSet().empty());
    EXPECT_EQ(active(), LC::kGranularityNone);
    EXPECT_EQ(timerIn(), -1) << "disarmed";
}

// Exhausted at 3, later registrations start nothing until an unregistration changes the required
// granularity, which restarts the climb from none.
TEST_F(QJLocationControllerTests, ExhaustionUntilTheRequiredGranularityChanges) {
    make({kCell});
    Heard coarse, fine;
    client(coarse, {kNotificationLocationCoarse});
    EXPECT_EQ(active(), 0);
    auto& fineClient = client(fine, {kNotificationLocationFine});
    // A fine client needs level 1. The climb from 0 finds no Wi-Fi there and neither GNSS nor
    // accessory at 2, so it runs past the top to 3.
    EXPECT_EQ(active(), LC::kGranularityExhausted);
    Heard full;
    auto& fullClient = client(full, {kNotificationLocation});
    EXPECT_EQ(active(), LC::kGranularityExhausted);
    drop(fullClient);
    // At 1 this time, with the same provider as before: a climb from none starts cell anew and so
    // has something running when it gets to the required level. The earlier climb began at 0, with
    // cell already running and nothing new to start.
    EXPECT_EQ(active(), 1) << "required went from 2 to 1: the ladder restarts from none";
    EXPECT_TRUE(started(kCell));
    drop(fineClient);
    EXPECT_EQ(active(), 0);
}

// Less desirable providers stop while a better one delivers and restart when it loses its fix.
TEST_F(QJLocationControllerTests, StoppingAndRestartingByDesirability) {
    // Read from the rows: Wi-Fi is below GNSS and GNSS below the accessory, while cell and the
    // simulated provider have no place in the order and are not stopped. keepGnss spares GNSS
    // alone; Wi-Fi stops in both accessory rows.
    struct Case {
        const char* name;
        LC::DynamicLocationProvider d;
        bool keepGnss;
        std::set<Slot> left;
    } cases[] = {
        {"accessory keeps GNSS", 5, true, {kCell, kSimulated, kAccessory, kGnss}},
        {"accessory stops GNSS too", 5, false, {kCell, kSimulated, kAccessory}},
        {"GNSS stops Wi-Fi", 2, false, {kCell, kSimulated, kAccessory, kGnss}},
        {"desirability 0 stops nothing", 0, false, kAll},
    };
    make({kWifi, kCell, kGnss, kAccessory, kSimulated});
    Heard heard;
    client(heard, {kNotificationLocation});
    for (const Case& c : cases) {
        onSilo([&] {
            // Each case begins with all five started again, as the one before has stopped some.
            for (auto p : kValues)
                fController->startLocation(p);
            fController->stopLessDesirableProviders(c.d, c.keepGnss);
        });
        EXPECT_EQ(startedSet(), c.left) << c.name;
    }
    onSilo([&] {
        // Stops Wi-Fi and GNSS, then restarts below 2. GNSS stays stopped, which shows that the
        // limit itself is excluded.
        fController->stopLessDesirableProviders(5, false);
        fController->restartLessDesirableProviders(2);
    });
    EXPECT_EQ(startedSet(), (std::set<Slot>{kWifi, kCell, kSimulated, kAccessory}))
        << "below 2: Wi-Fi (1) and the providers without desirability";
}

TEST_F(QJLocationControllerTests, GnssOperatingModeFollowsTheLocationRegistrations) {
    make({kGnss});
    Heard a, b;
    auto& first = client(a, {kNotificationLocation}, 5);
    EXPECT_EQ(registration(kGnss, kNotificationLocation).operatingMode, 5);
    EXPECT_EQ(registration(kGnss, kNotificationLocation).desiredAccuracy, 1.0);
    // The smallest mode among the registrations goes to GNSS: 5 alone gives 5, 5 and 3 give 3, and
    // after the second client leaves it has to return to 5 rather than stay at the lowest value
    // seen.
    auto& second = client(b, {kNotificationLocation}, 3);
    EXPECT_EQ(registration(kGnss, kNotificationLocation).operatingMode, 3) << "the smaller of the two";
    drop(second);
    EXPECT_EQ(registration(kGnss, kNotificationLocation).operatingMode, 5);
    (void)first;
    Heard c;
    client(c, {kNotificationLocation});
    // A registration without info counts as 0, so it wins over the 5 that is still registered.
    EXPECT_EQ(registration(kGnss, kNotificationLocation).operatingMode, 0) << "no registration info: mode 0";
}

// Fine and Coarse are kinds of their own here: a client refreshing such a registration (the streaming
// provider does at every fix) updates the one it made.
TEST_F(QJLocationControllerTests, FineAndCoarseRegistrationsAreUpdatedUnderTheirOwnKinds) {
    make({kWifi, kGnss});
    for (Notification kind : {kNotificationLocationFine, kNotificationLocationCoarse}) {
        Heard heard;
        auto& c = client(heard, {kind}, 5);
        RegInfo info = defaultRegInfo();
        info.operatingMode = 2;
        c.updateRegistrationInfo(kind, info);
        pvtest::drain();
        // The registration began with 5. Reading 2 shows that the update found it under its own
        // kind; looked up as plain Location it would have been missed and the 5 would remain.
        onSilo([&] { EXPECT_EQ(fController->minimumRegistrationValue(kind), 2) << kind; });
        drop(c);
    }
}

TEST_F(QJLocationControllerTests, ARegistrationIsPropagatedToTheStartedProvidersOnly) {
    make({kWifi, kGnss});
    Heard a, b;
    client(a, {kNotificationLocationCoarse});
    EXPECT_EQ(startedSet(), std::set<Slot>{kWifi});
    // The client is dropped as soon as it has registered. Its kind is not one that makes the
    // controller climb, so Wi-Fi stays the one started provider.
    drop(client(b, {kNotificationNavigation}));
    // At least one and not an exact number, since other registrations before this one may also
    // have sent updates to Wi-Fi.
    EXPECT_GE(provider(kWifi).updates.load(), 1);
    EXPECT_EQ(provider(kGnss).updates.load(), 0) << "GNSS holds no Location registration to update";
}

TEST_F(QJLocationControllerTests, KindsForwardedToProviders) {
    make({kWifi, kGnss});
    Heard heard;
    auto& c = client(heard, {kNotificationLocationBystander, kNotificationNavigation,
                             kNotificationLocationBatched, kNotificationWifiLocationBatched,
                             kNotificationActivityTypeAirborne, kNotificationMapMatching});
    // The bystander kind goes to both providers; Wi-Fi batches go to Wi-Fi, and plain batches,
    // navigation and airborne activity to GNSS. Map matching appears in neither set, as it is work
    // for the filter, which is checked below.
    EXPECT_EQ(kinds(kWifi),
              (std::set<int>{kNotificationLocationBystander, kNotificationWifiLocationBatched}));
    EXPECT_EQ(kinds(kGnss),
              (std::set<int>{kNotificationLocationBystander, kNotificationNavigation, kNotificationActive,
                             kNotificationLocationBatched, kNotificationActivityTypeAirborne}));
    EXPECT_EQ(fFilterState->mapMatchingStarts, 1);
    drop(c);
    EXPECT_EQ(kinds(kWifi), (std::set<int>{}));
    EXPECT_EQ(kinds(kGnss), (std::set<int>{kNotificationActive}));
    // The first airborne registration tells the filter true and the departure of the last tells it
    // false; a missing second entry would leave the filter in its airborne state.
    EXPECT_EQ(fFilterState->airborne, (std::vector<bool>{true, false}));
    EXPECT_EQ(fFilterState->mapMatchingResets, 1);
    EXPECT_EQ(fFilterState->mapMatchingStops, 1);
}

// ---- unavailability ----

TEST_F(QJLocationControllerTests, UnavailableTimer) {
    make({kGnss});
    pvtest::LogCapture log;
    Heard heard;
    auto& c = client(heard, {kNotificationLocation, kNotificationLocationUnavailable});
    ASSERT_NEAR(timerIn(), 15, 1e-6);
    // The two steps lie on either side of the timeout: 14.5 s is still silent, and 15.5 s is past
    // the fire date.
    clock.advance(14.5);
    pvtest::drain();
    EXPECT_EQ(heard.count(kNotificationLocationUnavailable), 0);
    clock.advance(1);
    pvtest::drain();
    EXPECT_EQ(heard.count(kNotificationLocationUnavailable), 1);
    EXPECT_TRUE(log.contains("catch-all location unavailable timer fired"));
    EXPECT_EQ(timerIn(), -1);

    // A fix with a lifespan pushes the armed timer to its end plus 15 s; one without disarms it.
    onSilo([&] { fController->onStatusNotification(QJDaemonStatus_Type::kNotificationWake, {}); });
    ASSERT_NEAR(timerIn(), 15, 1e-6) << "waking re-arms";
    // 30 s of lifespan and the 15 s timeout make 45 s, as the client need not be told while the
    // fix is alive.
    send(kGnss, fix({.lifespan = 30}));
    EXPECT_NEAR(timerIn(), 45, 1e-6);
    send(kGnss, fix({}));
    EXPECT_EQ(timerIn(), -1);

    // Sleeping at the fire date: logged, nothing published.
    onSilo([&] { fController->onStatusNotification(QJDaemonStatus_Type::kNotificationWake, {}); });
    fVendor->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus")->setSleeping(true);
    pvtest::drain();
    heard.items.clear();
    // Going to sleep has disarmed the timer. Calling the wake handler directly arms it again while
    // the status service still says asleep, which is the one way here to have it fire during
    // sleep.
    onSilo([&] { fController->onStatusNotification(QJDaemonStatus_Type::kNotificationWake, {}); });
    clock.advance(16);
    pvtest::drain();
    EXPECT_TRUE(log.contains("#Warning,Location unavailable fired while sleeping"));
    EXPECT_EQ(heard.count(kNotificationLocationUnavailable), 0);
    fVendor->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus")->setSleeping(false);

    // No required granularity: the timer only logs.
    drop(c);
    // With the client gone the timer is disarmed and would not fire on its own, so the handler is
    // called by hand.
    onSilo([&] { fController->onLocationUnavailableTimer(); });
    EXPECT_TRUE(log.contains("Location unavailable timer fired,required granularity is none,ignoring"));
}

// Sleep and wake as the daemon status service posts them (2 and 3 from its power messages): the timer is
// disarmed for the sleep and set 15 s ahead at the wake, and the state event follows each.
TEST_F(QJLocationControllerTests, TheDaemonStatusSleepAndWakeReachTheTimerAndTheEvent) {
    make({kGnss});
    pvtest::LogCapture log;
    Heard heard;
    client(heard, {kNotificationLocation, kNotificationLocationUnavailable});
    ASSERT_NEAR(timerIn(), 15, 1e-6);
    auto status = fVendor->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus");
    status->setSleeping(true);
    pvtest::drain();
    EXPECT_EQ(timerIn(), -1);
    EXPECT_TRUE(log.contains("@QjxEvent, ApSleep, 1"));
    // Well past the 15 s that were left before the sleep. The same 40 s come back as the delta of
    // the wake event, measured from the sleep event.
    clock.advance(40);
    pvtest::drain();
    EXPECT_EQ(heard.count(kNotificationLocationUnavailable), 0) << "nothing fires while asleep";
    status->setSleeping(false);
    pvtest::drain();
    EXPECT_NEAR(timerIn(), 15, 1e-6);
    EXPECT_TRUE(log.contains("@QjxEvent, ApSleep, 0, delta, 40.0"));
}

TEST_F(QJLocationControllerTests, WakingWithoutActiveGranularityLeavesTimerAndHeron) {
    std::vector<bool>& heron = fHeronLog;
    QJHeronController::setFactory(
        [&](const std::shared_ptr<QJIntersiloUniverse>&) { return std::make_unique<FakeHeron>(&heron); });
    make({kGnss});
    // No client has registered, so the active granularity is none: the wake must neither start a
    // countdown towards telling nobody nor switch the fake Heron.
    onSilo([&] { fController->onStatusNotification(QJDaemonStatus_Type::kNotificationWake, {}); });
    EXPECT_EQ(timerIn(), -1);
    EXPECT_TRUE(heron.empty());
}

// A provider's LocationUnavailable: the table gives the started providers with a fix, the active
// granularity, and what follows.
TEST_F(QJLocationControllerTests, ProviderReportsLocationUnavailable) {
    // Another started provider holds an alive fix: clients are not told; the timer goes to its lifespan.
    make({kWifi, kGnss});
    set("DynamicLocationProviders", false);
    Heard heard;
    client(heard, {kNotificationLocation, kNotificationLocationUnavailable});
    // Dynamic providers are off and both stay started, so GNSS can report its loss while Wi-Fi
    // still holds the fix that matters.
    send(kWifi, fix({.type = kQJLocationTypeWifi, .accuracy = 50, .lifespan = 40}));
    send(kGnss, NotificationData{}, kNotificationLocationUnavailable);
    EXPECT_EQ(heard.count(kNotificationLocationUnavailable), 0);
    // 40 s of Wi-Fi lifespan plus the 15 s timeout.
    EXPECT_NEAR(timerIn(), 55, 1e-6);
    // Then Wi-Fi too: nothing left at granularity 2, clients are told at once and the timer disarmed.
    send(kWifi, NotificationData{}, kNotificationLocationUnavailable);
    EXPECT_EQ(heard.count(kNotificationLocationUnavailable), 1);
    EXPECT_EQ(timerIn(), -1);
}

// The providers' callbacks go through the notification entry: with the notifier
// category's debug lines on, each handler runs inside its activity and writes its line.
TEST_F(QJLocationControllerTests, HandlersRunInsideTheirActivities) {
    make({kWifi, kGnss});
    set("DynamicLocationProviders", false);
    Heard heard;
    client(heard, {kNotificationLocation, kNotificationLocationUnavailable});
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // The count runs for the whole process, so each callback is judged by its growth since just
    // before the send and not by its value.
    unsigned long long entered = PVTraceActivity::enteredCount();
    send(kWifi, fix({.type = kQJLocationTypeWifi, .accuracy = 50}));
    EXPECT_GT(PVTraceActivity::enteredCount(), entered) << "the Wi-Fi callback";
    EXPECT_TRUE(log.contains("\"QJLocationController::onWifiNotification\""));
    entered = PVTraceActivity::enteredCount();
    send(kGnss, fix({}));
    EXPECT_GT(PVTraceActivity::enteredCount(), entered) << "the GNSS callback";
    EXPECT_TRUE(log.contains("\"QJLocationController::onGpsNotification\""));
}

// With dynamic providers on, a GNSS fix stops Wi-Fi (which then no longer reports to the controller),
// and GNSS losing its fix restarts it; with no provider holding a fix, clients are told at once.
TEST_F(QJLocationControllerTests, LosingTheBetterProviderRestartsTheWorseOnes) {
    make({kWifi, kGnss});
    Heard heard;
    client(heard, {kNotificationLocation, kNotificationLocationUnavailable});
    send(kGnss, fix({}));
    ASSERT_EQ(startedSet(), (std::set<Slot>{kGnss}));
    // Stopping Wi-Fi removes the registration for its unavailability as well, so a report from the
    // stopped provider cannot reach the controller and disturb the ladder.
    EXPECT_FALSE(kinds(kWifi).count(kNotificationLocationUnavailable));
    send(kGnss, NotificationData{}, kNotificationLocationUnavailable);
    EXPECT_EQ(startedSet(), (std::set<Slot>{kGnss, kWifi}));
    EXPECT_EQ(heard.count(kNotificationLocationUnavailable), 1);
    EXPECT_EQ(timerIn(), -1);
    onSilo([&] {
        // The fix came without a lifespan and would otherwise count as alive for good. The loss
        // gives it an end, so that later it can be judged expired.
        const auto& gnss = fController->providers().at(LC::kLocationProviderGnss).lastLocation;
        EXPECT_NEAR(gnss.timestamp + gnss.lifespan, now() + 15, 1e-6) << "its unbounded fix now ends in 15 s";
    });
}

// The last full-accuracy client goes: GNSS is stopped with a fix that has 8 s to live, Wi-Fi started.
// Wi-Fi's first answer, no fix, leaves the fine client unaware while that fix lives; the catch-all timer
// tells it once no fix is left, and waits on while a stopping GNSS still delivers spectator fixes.
TEST_F(QJLocationControllerTests, AFixWithinItsLifespanKeepsClientsFromBeingToldUnavailable) {
    make({kWifi, kGnss});
    Heard heard, spectator;
    client(heard, {kNotificationLocationFine, kNotificationLocationUnavailable});
    client(spectator, {kNotificationLocationSpectator});
    Heard fullHeard;
    auto& full = client(fullHeard, {kNotificationLocation});
    send(kGnss, fix({.lifespan = 8}));
    drop(full);
    ASSERT_EQ(startedSet(), (std::set<Slot>{kWifi}));
    ASSERT_TRUE(kinds(kGnss).count(kNotificationLocationSpectator));
    // Time 0 of the trace. The stopped GNSS fix lives until 8, so the client stays uninformed and
    // the timer is set to 8 + 15 = 23.
    send(kWifi, NotificationData{}, kNotificationLocationUnavailable);
    EXPECT_EQ(heard.count(kNotificationLocationUnavailable), 0);
    EXPECT_NEAR(timerIn(), 8 + LC::kUnavailableTimeout, 1e-6);
    // Fixes keep coming while the timer runs: at its fire date the newest is alive, so it waits on.
    clock.advance(20);
    send(kGnss, fix({.lifespan = 8}), kNotificationLocationSpectator);
    // Now 23.5. The timer fired at 23, found the spectator fix of time 20 alive until 28, and set
    // itself 8 + 15 s ahead to 46, which leaves 22.5 s.
    clock.advance(3.5);
    pvtest::drain();
    EXPECT_EQ(heard.count(kNotificationLocationUnavailable), 0);
    EXPECT_NEAR(timerIn(), 8 + LC::kUnavailableTimeout - 0.5, 1e-6) << "fired half a second ago";
    // Then none: once the last has run out the timer tells the client.
    clock.advance(8 + LC::kUnavailableTimeout + 0.5);
    pvtest::drain();
    EXPECT_EQ(heard.count(kNotificationLocationUnavailable), 1);
}

TEST_F(QJLocationControllerTests, UnavailableAtCoarseClimbsToFine) {
    make({kCell, kWifi});
    Heard heard;
    client(heard, {kNotificationLocationCoarse, kNotificationLocationUnavailable});
    ASSERT_EQ(startedSet(), (std::set<Slot>{kCell}));
    // Cell was the only source at level 0. Its loss raises the active level to 1 and starts Wi-Fi;
    // cell stays started in case it recovers, and the client hears nothing as long as there was
    // something left to start.
    send(kCell, NotificationData{}, kNotificationLocationUnavailable);
    EXPECT_EQ(heard.count(kNotificationLocationUnavailable), 0);
    EXPECT_EQ(startedSet(), (std::set<Slot>{kCell, kWifi}));
    EXPECT_EQ(active(), 1);
}

// Only an accessory or a simulated provider, simulation off: the first Location client is told at once.
TEST_F(QJLocationControllerTests, OnlyAccessoryOrSimulatedGivesUnavailableAtOnce) {
    for (Slot only : {kAccessory, kSimulated}) {
        SCOPED_TRACE(kProviderNames[only]);
        rebuild();
        make({only});
        Heard& heard = listener();
        client(heard, {kNotificationLocation, kNotificationLocationUnavailable});
        // The whole list is compared, so a second notice or a stray location would fail the test
        // as well.
        EXPECT_EQ(heard.kinds(), (std::vector<int>{kNotificationLocationUnavailable}));
        EXPECT_EQ(timerIn(), -1);
    }
}

// ---- technology status and active providers ----

TEST_F(QJLocationControllerTests, TechStatusPostsAndActiveProviders) {
    std::atomic<int> posts{0};
    // Observing begins before make(), or the post at start would be missed. The callback refers to
    // the local counter, so the token is cancelled at the end of the test.
    auto token = PVNotify::observe("com.veltrix.vantaged.techstatus", PVRunLoop::main(),
                                   kPVRunLoopCommonModes, [&](PVNotifyToken) { ++posts; });
    make({kWifi, kGnss});
    EXPECT_EQ(posts, 1) << "once at start";
    Heard heard;
    auto& c = client(heard, {kNotificationActive, kNotificationLocation});
    // The registration starts both Wi-Fi and GNSS but adds one post, not one for each provider.
    EXPECT_EQ(posts, 2);
    ASSERT_EQ(heard.count(kNotificationActive), 1);
    EXPECT_TRUE(heard.last(kNotificationActive)->active);
    std::set<int> techs;
    onSilo([&] { fController->getActiveTechs(techs); });
    EXPECT_EQ(techs, (std::set<int>{kQJLocationTypeGPS, kQJLocationTypeWifi}));

    // GNSS hardware active while the controller has not started GNSS still reports GPS.
    fClients.clear();
    pvtest::drain();
    (void)c;
    EXPECT_EQ(posts, 3);
    // Speaks for the hardware: another user of GNSS can have it running while the controller
    // itself has stopped both providers. The activity registration made by discovery still
    // delivers this, and GPS alone is listed.
    send(
        kGnss,
        [] {
            NotificationData d;
            d.technologyStatus = {kQJLocationTypeGPS, true};
            return d;
        }(),
        kNotificationActive);
    EXPECT_EQ(posts, 4);
    onSilo([&] { fController->getActiveTechs(techs); });
    EXPECT_EQ(techs, (std::set<int>{kQJLocationTypeGPS}));
    PVNotify::cancel(token);
}

// ---- state events and snapshots ----

TEST_F(QJLocationControllerTests, NegativeEventsAndSnapshots) {
    make({kGnss});
    pvtest::LogCapture log;
    QJDaemonStatus_Type::NotificationData airplane;
    airplane.flag = true;
    onSilo([&] {
        // The events are worded as losses, so a false power report gives WifiOff 1, and a true
        // airplane flag gives Airplane 1. A delta of -1.0 stands for an event that has not changed
        // before.
        fController->onWifiServiceNotification(QJWifiService_Type::kNotificationPower, false, false);
        fController->onWifiServiceNotification(QJWifiService_Type::kNotificationPower, false, false);
        fController->onStatusNotification(QJDaemonStatus_Type::kNotificationAirplaneMode, airplane);
        fController->onBluetoothNotification(QJBluetoothService_Type::kNotificationDeviceDisconnected, false);
        fController->onCompanionNotification(5, false);
        fController->onDataProtectionNotification(0, 0);
    });
    EXPECT_EQ(log.count("@QjxEvent, WifiOff, 1, delta, -1.0"), 1u) << "two identical reports log once";
    for (const char* line : {"@QjxEvent, Airplane, 1, delta, -1.0", "@QjxEvent, BtDisconnect, 1, delta, -1.0",
                             "@QjxEvent, CWApart, 1, delta, -1.0", "@QjxEvent, Locked, 1, delta, -1.0"})
        EXPECT_TRUE(log.contains(line)) << line;
    clock.advance(100);
    onSilo(
        [&] { fController->onWifiServiceNotification(QJWifiService_Type::kNotificationPower, true, false); });
    EXPECT_TRUE(log.contains("@QjxEvent, WifiOff, 0, delta, 100.0"));

    // A snapshot comes at most every 900 s; it lists the events unchanged for more than 900 s, those never
    // changed included.
    log.clear();
    // 100 s after the start, too early for the first snapshot.
    onSilo([&] { fController->checkStateLogging(); });
    EXPECT_FALSE(log.contains("@QjxSnapshot"));
    // Now 950 s. Airplane changed at 0 and is listed, as 950 is over 900; WifiOff changed back at
    // 100, 850 s ago, and is left out. ApSleep has never changed and shows a last time of 0.0.
    clock.advance(850);
    onSilo([&] { fController->checkStateLogging(); });
    EXPECT_TRUE(log.contains("@QjxVersion, Timer"));
    EXPECT_TRUE(log.contains("@QjxSnapshot, ApSleep, 0, last, 0.0, delta, -1.0"));
    EXPECT_TRUE(log.contains("@QjxSnapshot, Airplane, 1"));
    EXPECT_FALSE(log.contains("@QjxSnapshot, WifiOff")) << "changed 850 s ago";
    log.clear();
    clock.advance(100);
    onSilo([&] { fController->checkStateLogging(); });
    EXPECT_FALSE(log.contains("@QjxSnapshot")) << "the last snapshot was 100 s ago";
}

// ---- clearing, simulation, shutdown ----

TEST_F(QJLocationControllerTests, ClearAllForgetsFixes) {
    make({kGnss, kWifi});
    Heard heard;
    client(heard, {kNotificationLocation});
    send(kGnss, fix({}));
    ASSERT_EQ(heard.count(kNotificationLocation), 1);
    for (int32_t kind : {QJClientManager_Type::kNotificationClientsReset,
                         QJClientManager_Type::kNotificationLocationServicesEnabledStatus}) {
        // A new fix in each round, so that the second kind of notification also has something to
        // clear.
        send(kGnss, fix({}));
        onSilo([&] { fController->onClientNotification(kind, 0); });
        Heard late;
        auto& c =
            client(late, {kNotificationLocation, kNotificationLocationFine, kNotificationLocationUnfiltered});
        // A retained fix would be delivered on registration, so an empty list shows that nothing
        // was kept for the location kinds asked here.
        EXPECT_TRUE(late.items.empty()) << kind;
        drop(c);
        onSilo([&] {
            for (const auto& [p, r] : fController->providers())
                EXPECT_EQ(r.lastLocation, QJDaemonLocation{});
        });
    }
    // One reset for each of the two notifications; the fixes sent between them add none.
    EXPECT_EQ(fFilterState->resets, 2);
    EXPECT_EQ(fFilterState->mapMatchingResets, 2);
}

// After a clear, the next fix of another provider is not weighed against the cleared record of the
// provider that was current.
TEST_F(QJLocationControllerTests, AfterClearingTheNextFixOfAnyProviderIsTaken) {
    set("DynamicLocationProviders", false);
    make({kWifi, kGnss});
    Heard heard;
    client(heard, {kNotificationLocation});
    send(kGnss, fix({.confidence = 0}));
    onSilo([&] { fController->onClientNotification(QJClientManager_Type::kNotificationClientsReset, 0); });
    heard.items.clear();
    // Confidence 0 equals that of an empty record, and the 30 m count as 65 m in comparison. The
    // fix cannot win by being better, so it comes through just when no comparison with the cleared
    // GNSS record takes place.
    send(kWifi, fix({.type = kQJLocationTypeWifi, .accuracy = 30, .confidence = 0}));
    EXPECT_EQ(heard.count(kNotificationLocation), 1);
    onSilo([&] { EXPECT_EQ(fController->currentProvider(), LC::kLocationProviderWifi); });
}

TEST_F(QJLocationControllerTests, SimulationReachesEveryProviderAndForgetsRetainedFixes) {
    make({kWifi, kCell, kGnss, kAccessory, kSimulated});
    Heard heard;
    client(heard, {kNotificationLocation});
    send(kGnss, fix({}));
    {
        Heard before;
        auto& c = client(before, {kNotificationLocationFine});
        // The control for the checks below: a client arriving now does get the fix at once, so the
        // silence after the switch to simulation is the effect of the clearing.
        EXPECT_EQ(before.kinds(), (std::vector<int>{kNotificationLocationFine}))
            << "a later client gets the retained fix";
        drop(c);
    }
    onSilo([&] { fController->setSimulationEnabled(true); });
    pvtest::drain();
    for (int s = 0; s < kSlotCount; ++s)
        EXPECT_EQ(provider(static_cast<Slot>(s)).simulationCalls, 1) << kProviderNames[s];
    onSilo([&] {
        // Both choices fall back to none along with the fixes. The controller hands the switch on
        // to its providers and does not count itself as simulating.
        EXPECT_EQ(fController->currentProvider(), LC::kLocationProviderNone);
        EXPECT_EQ(fController->mostConfidentProvider(), LC::kLocationProviderNone);
        EXPECT_FALSE(fController->isSimulationEnabled()) << "the controller's own flag stays";
    });
    // No real fix may reach a client that comes during the simulation, whatever location kind it asks.
    for (Notification n : {kNotificationLocation, kNotificationLocationFine, kNotificationLocationCoarse,
                           kNotificationLocationSpectator, kNotificationLocationBystander}) {
        Heard late;
        auto& c = client(late, {n});
        EXPECT_EQ(late.items.size(), 0u) << n;
        drop(c);
    }
}

TEST_F(QJLocationControllerTests, ShutdownRetiresTheProviderServices) {
    make({kWifi, kGnss, kAccessory});
    // TearDown shuts the same controller down once more, so a second shutdown has to be harmless.
    onSilo([&] { fController->shutdown(); });
    pvtest::drain();
    for (Slot s : {kWifi, kGnss, kAccessory}) {
        EXPECT_FALSE(fVendor->isServiceRunning(kServiceNames[s])) << kProviderNames[s];
        // Two different facts: above, the vendor no longer lists the service; here, the service's
        // own end has run and shut its provider down.
        EXPECT_TRUE(world().retired[s]) << kProviderNames[s];
    }
}

// ---- fix selection ----

TEST_F(QJLocationControllerTests, ComparisonRadius) {
    set("RescalePipelinedRadiusForComparisonOnly", 0.5);
    make({});
    // Wi-Fi is compared at no less than 65 m: 30 becomes 65, 70 stays. A radius of 0 is left
    // alone. Pipelined types are scaled by the 0.5 set above when the integrity is 75: 10 gives 5,
    // while 0.01 would give 0.005 and is raised to 0.038, or 0.042 for the second Wi-Fi type. At
    // integrity 50 the 10 stays unscaled.
    struct Case {
        int32_t type;
        double accuracy;
        uint32_t integrity;
        double radius;
    } cases[] = {
        {kQJLocationTypeWifi, 30, 0, 65},
        {kQJLocationTypeWifi, 70, 0, 70},
        {kQJLocationTypeWifi, 0, 0, 0},
        {kQJLocationTypePipelined, 10, 75, 5},
        {kQJLocationTypePipelined, 0.01, 75, 0.038},
        {kQJLocationTypeWifi2, 0.01, 75, 0.042},
        {kQJLocationTypePipelined, 10, 50, 10},
        {kQJLocationTypeGPS, 10, 75, 10},
    };
    for (const Case& c : cases) {
        QJDaemonLocation l;
        l.type = c.type;
        l.horizontalAccuracy = c.accuracy;
        l.integrity = c.integrity;
        EXPECT_DOUBLE_EQ(fController->getComparisonRadius(l), c.radius) << c.type << " " << c.accuracy;
    }
}

// Two fixes in a row from two started providers (dynamic providers off, so both stay started): is the
// second published? Distances are along a meridian (1 degree of latitude is about 111 km).
TEST_F(QJLocationControllerTests, SelectionBetweenTwoProviders) {
    // The far rows lie 0.1 degree apart, about 11.1 km. Disagreement needs more than 5000 m and
    // more than four radii: with a cell radius of 1000 m the limit is 5000 m and the Wi-Fi fix is
    // dropped, with 3000 m it is 12 km and the same fix is published. In the near Wi-Fi row the 30
    // m count as 65, which is not finer than the 10 m of GNSS.
    struct Case {
        const char* name;
        Slot first;
        FixSpec a;
        Slot second;
        FixSpec b;
        bool published;
    } cases[] = {
        {"GNSS more confident and finer than current Wi-Fi",
         kWifi,
         {.type = kQJLocationTypeWifi, .accuracy = 30, .confidence = 50},
         kGnss,
         {.accuracy = 10, .confidence = 80},
         true},
        {"Wi-Fi not more confident, radius 65 not below GNSS: discarded near",
         kGnss,
         {.accuracy = 10, .confidence = 80},
         kWifi,
         {.type = kQJLocationTypeWifi, .accuracy = 30, .confidence = 50},
         false},
        {"... and discarded far",
         kGnss,
         {.accuracy = 10, .confidence = 80},
         kWifi,
         {.type = kQJLocationTypeWifi, .latitude = 38, .accuracy = 30, .confidence = 50},
         false},
        {"more confident, coarser, agrees: discarded",
         kWifi,
         {.type = kQJLocationTypeWifi, .accuracy = 30, .confidence = 50},
         kGnss,
         {.accuracy = 100, .confidence = 80},
         false},
        {"more confident, coarser, beyond 5000 m and 4 radii: notified",
         kWifi,
         {.type = kQJLocationTypeWifi, .accuracy = 30, .confidence = 50},
         kGnss,
         {.latitude = 37.1, .accuracy = 100, .confidence = 80},
         true},
        {"less confident, finer, near: notified",
         kCell,
         {.type = kQJLocationTypeCell, .accuracy = 1000, .confidence = 90},
         kWifi,
         {.type = kQJLocationTypeWifi, .accuracy = 30, .confidence = 50},
         true},
        {"less confident, finer, beyond 5000 m and 4 radii: discarded",
         kCell,
         {.type = kQJLocationTypeCell, .accuracy = 1000, .confidence = 90},
         kWifi,
         {.type = kQJLocationTypeWifi, .latitude = 37.1, .accuracy = 30, .confidence = 50},
         false},
        {"less confident, finer, beyond 5000 m but within 4 radii: notified",
         kCell,
         {.type = kQJLocationTypeCell, .accuracy = 3000, .confidence = 90},
         kWifi,
         {.type = kQJLocationTypeWifi, .latitude = 37.1, .accuracy = 30, .confidence = 50},
         true},
        {"current expired: the new one is accepted",
         kGnss,
         {.confidence = 90, .lifespan = 5, .age = 10},
         kWifi,
         {.type = kQJLocationTypeWifi, .accuracy = 30, .confidence = 50},
         true},
        {"accessory more confident is taken whatever its radius",
         kGnss,
         {.accuracy = 10, .confidence = 50},
         kAccessory,
         {.type = kQJLocationTypeAccessory, .accuracy = 50, .confidence = 80},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild();
        set("DynamicLocationProviders", false);
        make({kWifi, kCell, kGnss, kAccessory});
        Heard& heard = listener();
        client(heard, {kNotificationLocation});
        heard.items.clear();
        send(c.first, fix(c.a));
        // Required and not just expected: without a published first fix there is no current
        // provider, and the second would be judged against nothing.
        ASSERT_EQ(heard.count(kNotificationLocation), 1) << "the first fix is always published";
        onSilo([&] {
            EXPECT_EQ(fController->currentProvider(), kValues[c.first]);
            EXPECT_EQ(fController->mostConfidentProvider(), kValues[c.first]);
        });
        send(c.second, fix(c.b));
        EXPECT_EQ(heard.count(kNotificationLocation), c.published ? 2 : 1);
        onSilo([&] {
            // A discarded fix must leave the current provider as it was, or the next fix would be
            // weighed against the wrong one.
            EXPECT_EQ(fController->currentProvider(), c.published ? kValues[c.second] : kValues[c.first]);
        });
    }
}

// The current provider's own fix against a more confident other provider: discarded only when it is
// more than 5000 m, four radii of each and 50 m/s of the time between them away.
TEST_F(QJLocationControllerTests, CurrentProviderAgainstTheMostConfident) {
    // 0.09 degree is about 10 km, beyond 5000 m and beyond four radii of either fix. The time
    // decides: 50 m/s allows 50 m in 1 s, so the fix is dropped, and 50 km in 1000 s, so it is
    // published. 0.036 degree is about 4 km and stays inside the first limit.
    struct Case {
        const char* name;
        double latitude;
        double dt;
        bool published;
    } cases[] = {
        {"10 km within 1 s: discarded", 37.09, 1, false},
        {"10 km within 1000 s: 50 m/s allows it", 37.09, 1000, true},
        {"4 km: within 5000 m", 37.036, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild();
        set("DynamicLocationProviders", false);
        make({kWifi, kGnss});
        Heard& heard = listener();
        client(heard, {kNotificationLocation});
        // Sent first and with the higher confidence. GNSS then becomes current by being finer, so
        // the two roles under test are held by different providers.
        send(kWifi, fix({.type = kQJLocationTypeWifi, .accuracy = 30, .confidence = 90}));
        send(kGnss, fix({.confidence = 80})); // less confident, finer: current, Wi-Fi stays most confident
        onSilo([&] {
            ASSERT_EQ(fController->currentProvider(), LC::kLocationProviderGnss);
            ASSERT_EQ(fController->mostConfidentProvider(), LC::kLocationProviderWifi);
        });
        // Moves just the time between the kept Wi-Fi fix and the new GNSS fix, the quantity that
        // is multiplied by 50 m/s.
        clock.advance(c.dt);
        heard.items.clear();
        send(kGnss, fix({.latitude = c.latitude, .confidence = 80}));
        EXPECT_EQ(heard.count(kNotificationLocation), c.published ? 1 : 0);
    }
}

TEST_F(QJLocationControllerTests, FixHandlingRules) {
    make({kWifi, kGnss, kAccessory});
    Heard heard;
    client(heard, {kNotificationLocation});

    // A future fix: the record gets the time of processing, the published fix keeps its own.
    NotificationData future = fix({});
    // Kept with a time 30 s ahead, the record would look fresher than it is and would hold its
    // place longer against other providers.
    future.location.timestamp = now() + 30;
    send(kGnss, future);
    ASSERT_EQ(heard.count(kNotificationLocation), 1);
    // The unary plus makes a plain value of the field. The check macros take their arguments by
    // reference, which a packed, misaligned field does not allow.
    EXPECT_EQ(+heard.last(kNotificationLocation)->location.timestamp, now() + 30);
    onSilo([&] {
        EXPECT_EQ(+fController->providers().at(LC::kLocationProviderGnss).lastLocation.timestamp, now());
    });
    EXPECT_FALSE(started(kWifi)) << "a GNSS fix stops Wi-Fi";

    // An unsupported type is refused before anything else.
    heard.items.clear();
    send(kGnss, fix({.type = kQJLocationTypeWifiLegacy}));
    EXPECT_EQ(heard.count(kNotificationLocation), 0);
    EXPECT_EQ(heard.count(kNotificationLocationUnfiltered), 0) << "the client is not registered for 10";

    // A shifted accessory fix is taken whatever the others say, and GNSS keeps running.
    NotificationData shifted =
        fix({.type = kQJLocationTypeAccessory, .latitude = 38, .accuracy = 500, .confidence = 10});
    // Built to lose by every ordinary measure against the GNSS fix: about 111 km away, 500 m of
    // radius and confidence 10. That it is published and becomes current is due to the reference
    // frame alone.
    shifted.location.referenceFrame = kQJLocationReferenceFrameChinaShifted;
    send(kAccessory, shifted);
    EXPECT_EQ(heard.count(kNotificationLocation), 1);
    EXPECT_TRUE(started(kGnss));
    onSilo([&] { EXPECT_EQ(fController->currentProvider(), LC::kLocationProviderAccessory); });
    // An unshifted one stops GNSS.
    send(kAccessory,
         fix({.type = kQJLocationTypeAccessory, .latitude = 38, .accuracy = 5, .confidence = 90}));
    // The same provider with the default frame: now the accessory counts as the better source and
    // GNSS is stopped.
    EXPECT_FALSE(started(kGnss));
}

// A fix whose time (or position) is not a number is refused before it is kept or published: kept as the
// provider's last fix, its lifespan and age comparisons were false for good, so the provider was never
// judged expired again, and every client behind the controller measured later fixes against it.
TEST_F(QJLocationControllerTests, AFixThatIsNotANumberIsRefusedAndTheNextOneTaken) {
    make({kWifi, kGnss});
    Heard heard;
    client(heard, {kNotificationLocation, kNotificationLocationUnfiltered});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    pvtest::LogCapture log;
    // Field by field: a time of NaN, a latitude of NaN, an infinite longitude and a time of minus
    // infinity. The infinities matter because a test for NaN alone would let them through.
    for (int field = 0; field < 4; ++field) {
        NotificationData bad = fix({});
        QJDaemonLocation& l = bad.location;
        if (field == 0)
            l.timestamp = nan;
        else if (field == 1)
            l.coordinate.latitude = nan;
        else if (field == 2)
            l.coordinate.longitude = inf;
        else
            l.timestamp = -inf;
        heard.items.clear();
        log.clear();
        send(kGnss, bad);
        // A position that is not a number the provider base already refuses; a time only the controller.
        EXPECT_EQ(log.contains("location that is not a number refused"), field == 0 || field == 3) << field;
        EXPECT_EQ(heard.count(kNotificationLocation), 0) << field;
        EXPECT_EQ(heard.count(kNotificationLocationUnfiltered), 0) << field;
        onSilo([&] {
            // The record is looked at as well as the deliveries, since a fix could be withheld
            // from the clients and still have been stored.
            EXPECT_FALSE(
                std::isnan(+fController->providers().at(LC::kLocationProviderGnss).lastLocation.timestamp))
                << field;
        });
    }
    // The provider has to be usable after the four refusals: the next good fix is published as if
    // nothing had come before.
    send(kGnss, fix({}));
    EXPECT_EQ(heard.count(kNotificationLocation), 1);
}

// The published fix is written to the unified log's "Location_deprecated" category as the legacy
// "LOCATION" line has it, beside the unfiltered fix's line.
TEST_F(QJLocationControllerTests, ThePublishedFixIsLoggedOnTheDeprecatedLocationCategory) {
    make({kGnss});
    Heard heard;
    client(heard, {kNotificationLocation});
    pvtest::LogCapture log({.category = "Location_deprecated"}, kPVLogTypeDebug);
    send(kGnss, fix({.lifespan = 5}));
    ASSERT_EQ(heard.count(kNotificationLocation), 1);
    // The lines are in the order of writing, so index 1 is the published fix. Searching backwards
    // from position 0 succeeds only at the very start of the line, which makes it a prefix check.
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << "the unfiltered fix's line and the published one's";
    EXPECT_EQ(lines[1].rfind("Type,QJ,Pos,1,", 0), 0u) << lines[1];
    for (const char* part : {",Type,1,GPS,Speed,3.00,Course,90.00,Confidence,70,Lifespan,5.000,", ",floor,",
                             ",refFrame,0,rawRefFrame,0,propagated,0,gnssContent,0"})
        EXPECT_NE(lines[1].find(part), std::string::npos) << part << " in " << lines[1];
}

TEST_F(QJLocationControllerTests, CoarseGnssFixStopsNothingAndWifiIsPublishedWithoutSpeed) {
    make({kWifi, kGnss});
    Heard heard;
    client(heard, {kNotificationLocation});
    send(kGnss, fix({.type = kQJLocationTypeGPSCoarse}));
    // Wi-Fi is still running, though the provider is GNSS: the coarse type of the fix does not
    // count as the better source that stops others.
    EXPECT_TRUE(started(kWifi));
    rebuild();
    make({kWifi});
    Heard& wifi = listener();
    client(wifi, {kNotificationLocation});
    send(kWifi, fix({.type = kQJLocationTypeWifi, .accuracy = 30}));
    ASSERT_EQ(wifi.count(kNotificationLocation), 1);
    const QJDaemonLocation& l = wifi.last(kNotificationLocation)->location;
    // The fix went in with speed 3 and course 90 and their accuracies, so the four values of -1
    // were put there by the controller.
    EXPECT_EQ(std::vector<double>({+l.speed, +l.speedAccuracy, +l.course, +l.courseAccuracy}),
              std::vector<double>({-1, -1, -1, -1}));
    // The provider left this field unset; the controller copies the position into it before
    // publishing.
    EXPECT_EQ(+l.rawCoordinate.latitude, 37.0);
}

// ---- settings ----

TEST_F(QJLocationControllerTests, PublicationSettings) {
    // The estimate lies at 37.5 with 7 m and the fix at 37.0 with 10 m, so the published pair
    // tells which was used. The Kalman answer has a say just when useKF is on: then a refusal
    // drops the fix, and otherwise the fix goes out whatever the filter said. Notify-all lets both
    // kinds of refused fix out with their own values.
    struct Case {
        const char* name;
        bool useKF;
        bool notifyAll;
        double forced;
        bool filterAccepts;
        bool rejectIM;
        int published;   // Location notifications heard
        double latitude; // of the published fix
        double accuracy;
    } cases[] = {
        {"KF estimate replaces the fix", true, false, -1, true, false, 1, 37.5, 7},
        {"KF refusal drops the fix", true, false, -1, false, false, 0, 0, 0},
        {"without KF a refused fix goes out", false, false, -1, false, false, 1, 37.0, 10},
        {"without KF the estimate is not used", false, false, -1, true, false, 1, 37.0, 10},
        {"forced accuracy", false, false, 25, false, false, 1, 37.0, 25},
        {"integrity rejection", false, false, -1, false, true, 0, 0, 0},
        {"integrity rejection with notify-all", false, true, -1, false, true, 1, 37.0, 10},
        {"KF refusal with notify-all", true, true, -1, false, false, 1, 37.0, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild();
        set("UseLocationKFAsDefaultProvider", c.useKF);
        set("NotifyAllLocations", c.notifyAll);
        set("ForcedHorizontalAccuracy", c.forced);
        // After rebuild(), which makes a new FilterState, and before make(), so that the
        // controller runs with these answers from its first fix.
        fFilterState->filterAccepts = c.filterAccepts;
        fFilterState->rejectIM = c.rejectIM;
        fFilterState->estimate.coordinate = {37.5, -122};
        fFilterState->estimate.horizontalAccuracy = 7;
        fFilterState->estimate.type = kQJLocationTypeGPS;
        make({kGnss});
        Heard& heard = listener();
        client(heard, {kNotificationLocation});
        send(kGnss, fix({}));
        ASSERT_EQ(heard.count(kNotificationLocation), c.published);
        // With nothing published last() is null, so position and accuracy are read for the other
        // cases alone.
        if (c.published) {
            EXPECT_EQ(+heard.last(kNotificationLocation)->location.coordinate.latitude, c.latitude);
            EXPECT_EQ(+heard.last(kNotificationLocation)->location.horizontalAccuracy, c.accuracy);
        }
    }
}

// A GNSS fix 10 s before with 5 m: a Wi-Fi fix of 30 m is compared at 400 + 3 x 35 = 505 m.
TEST_F(QJLocationControllerTests, TheIntegrityMonitorRejectsOrWidensWifiFixes) {
    struct Case {
        const char* name;
        double north; // m from the GNSS fix
        bool disabled;
        bool heard;
        bool widened;
    } cases[] = {
        {"agrees", 100, false, true, false},
        {"widened", 1200, false, true, true},
        {"rejected", 3000, false, false, false},
        {"rejected but the check is off", 3000, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild();
        set("DisableIntegrityMonitoring", c.disabled);
        // A real monitor takes the place of the fixed answer. It is given the GNSS fix directly,
        // and no GNSS provider exists here, so that fix is all the Wi-Fi one is judged against.
        fFilterState->monitor = std::make_unique<QJIntegrityMonitor>();
        QJDaemonLocation gnss = fix({.accuracy = 5}).location;
        gnss.timestamp = now() - 10;
        fFilterState->monitor->updateIM(gnss);
        make({kWifi});
        Heard& heard = listener();
        client(heard, {kNotificationLocation});
        NotificationData wifi = fix({.type = kQJLocationTypeWifi, .accuracy = 30, .confidence = 80});
        QJDistanceCalc calc;
        double latitude = 0, longitude = 0, altitude = 0;
        // Moves the GNSS position the given metres to the north, so the cases can be written as
        // distances and not as latitudes.
        ASSERT_TRUE(calc.offsetToCoordinate(latitude, longitude, altitude, 37.0, -122.0, 0, c.north, 0, 0));
        wifi.location.coordinate = {latitude, longitude};
        // The excess over 505 m, divided by 3.5, is added to the accuracy: at 1200 m that is 695 /
        // 3.5, about 198.6, and 30 m become about 228.6 m. The distance is computed again from the
        // coordinates, as the nominal 1200 would not match to the tolerance of 1e-6.
        const double expected =
            c.widened ? 30 + (calc.calculateDistance(wifi.location, gnss) - 505) / 3.5 : 30;
        send(kWifi, wifi);
        ASSERT_EQ(heard.count(kNotificationLocation), c.heard ? 1 : 0);
        if (c.heard) {
            EXPECT_NEAR(+heard.last(kNotificationLocation)->location.horizontalAccuracy, expected, 1e-6);
            // Agreement within the compared radius raises the integrity to 50, which of these
            // cases is the one at 100 m. A widened fix and one that was not checked keep 0.
            EXPECT_EQ(uint32_t(heard.last(kNotificationLocation)->location.integrity),
                      c.north < 500 ? 50u : 0u);
        }
    }
    set("DisableIntegrityMonitoring", false);
}

TEST_F(QJLocationControllerTests, NotifyAllPublishesWhatSelectionDrops) {
    set("NotifyAllLocations", true);
    set("DynamicLocationProviders", false);
    make({kWifi, kGnss});
    Heard heard;
    client(heard, {kNotificationLocation});
    send(kGnss, fix({.confidence = 80}));
    // Less confident than GNSS and compared at 65 m against 10 m, so selection drops it; without
    // the setting the count would stay at 1.
    send(kWifi, fix({.type = kQJLocationTypeWifi, .accuracy = 30, .confidence = 50}));
    EXPECT_EQ(heard.count(kNotificationLocation), 2);
    // Being published this way does not make a fix current: later fixes are still weighed against
    // GNSS.
    onSilo([&] { EXPECT_EQ(fController->currentProvider(), LC::kLocationProviderGnss); });
}

TEST_F(QJLocationControllerTests, VehicleSpeedFromPublishedFixes) {
    fFilterState->vehicleSpeedValid = true;
    fFilterState->vehicleSpeed = 12.5;
    make({kGnss});
    Heard heard;
    client(heard, {kNotificationLocation, kNotificationVehicleSpeed});
    send(kGnss, fix({}));
    ASSERT_EQ(heard.count(kNotificationVehicleSpeed), 1);
    // The speed is the filter's 12.5 and not the 3 m/s carried by the fix, while the time is the
    // fix's own.
    EXPECT_EQ(heard.last(kNotificationVehicleSpeed)->vehicleSpeed.speed, 12.5);
    EXPECT_EQ(heard.last(kNotificationVehicleSpeed)->vehicleSpeed.timestamp, now());
}

// Kinds passed on from the providers: the accessory's heading (kept for later clients) and Wi-Fi batches
// (not kept, no derived speed on the watch).
TEST_F(QJLocationControllerTests, HeadingAndWifiBatchesArePassedOn) {
    make({kWifi, kAccessory});
    Heard heard;
    client(heard, {kNotificationLocation, kNotificationVehicleHeading, kNotificationWifiLocationBatched});
    NotificationData heading;
    heading.vehicleHeading = {123, now()};
    send(kAccessory, heading, kNotificationVehicleHeading);
    NotificationData batch;
    batch.batchedLocations = std::make_shared<QJBatchedLocations>(3);
    // A valid speed goes in, so that the three values of -1 found later show the controller
    // replaced it; the estimator that could derive one does not run here.
    batch.davezadaZerivedSpeed = {5, now(), 1};
    send(kWifi, batch, kNotificationWifiLocationBatched);
    ASSERT_EQ(heard.count(kNotificationVehicleHeading), 1);
    EXPECT_EQ(heard.last(kNotificationVehicleHeading)->vehicleHeading.trueHeading, 123);
    ASSERT_EQ(heard.count(kNotificationWifiLocationBatched), 1);
    const NotificationData& b = *heard.last(kNotificationWifiLocationBatched);
    EXPECT_EQ(b.batchedLocations->count(), 3u);
    EXPECT_EQ(std::vector<double>({b.davezadaZerivedSpeed.speed, b.davezadaZerivedSpeed.timestamp,
                                   b.davezadaZerivedSpeed.uncertainty}),
              std::vector<double>({-1, -1, -1}));
    Heard late;
    auto& c = client(late, {kNotificationVehicleHeading, kNotificationWifiLocationBatched});
    // Both kinds were delivered before this client came. The heading was retained and arrives on
    // registration; the batch was not, so an old batch is not handed out as new.
    EXPECT_EQ(late.kinds(), (std::vector<int>{kNotificationVehicleHeading}));
    drop(c);
}

// Where the derived speed estimator runs, a Wi-Fi batch feeds it its fixes in order, and the batch is
// passed on with the estimate they gave: two fixes 90 s and 300 m apart make about 3.3 m/s.
TEST_F(QJLocationControllerTests, WifiBatchCarriesTheSpeedDerivedFromItsFixes) {
    QJDavezadaZerivedSpeedEstimator::setSupportedForTesting([] { return true; });
    // Puts the support check back when the test leaves, also by a failed ASSERT, which returns
    // early. It is set before make(), so that the controller is built with the estimator.
    struct Reset {
        ~Reset() { QJDavezadaZerivedSpeedEstimator::setSupportedForTesting(nullptr); }
    } reset;
    make({kWifi});
    Heard heard;
    client(heard, {kNotificationWifiLocationBatched});
    std::vector<QJDaemonLocation> fixes(2);
    for (int i = 0; i < 2; ++i) {
        fixes[i].type = kQJLocationTypeWifi;
        // 0.0027 degree of latitude is about 300 m, and the times are 120 s and 30 s before now.
        // Oldest first matters, as the speed comes from each fix and the one before it.
        fixes[i].coordinate = {37.0 + i * 0.0027, -122.0};
        fixes[i].horizontalAccuracy = 20;
        fixes[i].timestamp = now() - 120 + i * 90;
    }
    NotificationData batch;
    batch.batchedLocations = std::make_shared<QJBatchedLocations>(fixes);
    send(kWifi, batch, kNotificationWifiLocationBatched);
    ASSERT_EQ(heard.count(kNotificationWifiLocationBatched), 1);
    const DavezadaZerivedSpeed& speed = heard.last(kNotificationWifiLocationBatched)->davezadaZerivedSpeed;
    EXPECT_NEAR(speed.speed, 300.0 / 90, 0.2);
    // The estimate is dated by the newest fix of the batch and not by the time of delivery, which
    // is 30 s later.
    EXPECT_EQ(speed.timestamp, fixes[1].timestamp);
    EXPECT_GT(speed.uncertainty, 0);
}

// Where the derived speed estimator runs, the controller's shutdown ends its registrations: its observer of
// the vehicular-state notice is gone at once, not at the controller's destruction.
TEST_F(QJLocationControllerTests, ShutdownEndsTheDerivedSpeedEstimatorsRegistrations) {
    QJDavezadaZerivedSpeedEstimator::setSupportedForTesting([] { return true; });
    struct Reset {
        ~Reset() { QJDavezadaZerivedSpeedEstimator::setSupportedForTesting(nullptr); }
    } reset;
    const char* notice = QJDavezadaZerivedSpeedEstimator::kVehicularStateChangedNotification;
    // Counts from what is there already, since the notice may have other observers in the process.
    const size_t before = PVNotify::observerCount(notice);
    make({kWifi});
    ASSERT_EQ(PVNotify::observerCount(notice), before + 1);
    // The controller object still exists at the check below, so the fall in the count is the work
    // of shutdown and not of a destructor.
    onSilo([&] { fController->shutdown(); });
    pvtest::drain();
    EXPECT_EQ(PVNotify::observerCount(notice), before);
}

// ---- kinds 23 and 28 ----

TEST_F(QJLocationControllerTests, OdometerBuffered) {
    // Two things make a fix worth publishing as this kind: valid odometry, or a batch of more than
    // one location. Either counts for the GNSS types alone, as the Wi-Fi row has the same odometry
    // as the first and is not published.
    struct Case {
        const char* name;
        int32_t type;
        double odometer, delta, deltaAccuracy;
        uint32_t batch;
        bool published;
    } cases[] = {
        {"GNSS with odometry", kQJLocationTypeGPS, 10, 1, 0.5, 0, true},
        {"coarse GNSS with odometry", kQJLocationTypeGPSCoarse, 10, 1, 0.5, 0, true},
        {"GNSS without odometer", kQJLocationTypeGPS, -1, 1, 0.5, 0, false},
        {"GNSS with a batch of two", kQJLocationTypeGPS, -1, 0, -1, 2, true},
        {"GNSS with a batch of one", kQJLocationTypeGPS, -1, 0, -1, 1, false},
        {"Wi-Fi with odometry", kQJLocationTypeWifi, 10, 1, 0.5, 0, false},
    };
    make({kGnss});
    Heard heard;
    client(heard, {kNotificationLocation, kNotificationOdometerBuffered});
    for (const Case& c : cases) {
        heard.items.clear();
        // Each case goes through the GNSS provider, the Wi-Fi one too: the type written in the fix
        // decides, not the provider that sent it.
        NotificationData d = fix({.type = c.type});
        d.locationPrivate.odometer = c.odometer;
        d.locationPrivate.deltaDistance = c.delta;
        d.locationPrivate.deltaDistanceAccuracy = c.deltaAccuracy;
        // A batch of 0 leaves the pointer empty, so those rows test the odometry by itself.
        if (c.batch)
            d.batchedLocations = std::make_shared<QJBatchedLocations>(c.batch);
        send(kGnss, d);
        EXPECT_EQ(heard.count(kNotificationOdometerBuffered), c.published ? 1 : 0) << c.name;
    }
}

TEST_F(QJLocationControllerTests, PropagatedSolutions) {
    fFilterState->matchPropagated = true;
    set("DynamicLocationProviders", false); // the accessory's fix would stop GNSS
    make({kGnss, kAccessory});
    Heard heard;
    client(heard, {kNotificationLocation, kNotificationLocationPropagated});

    // Accessory: a real fix at continuous time 100, then a run of speed reports from 104 on.
    NotificationData accessoryFix = fix({.type = kQJLocationTypeAccessory, .confidence = 90});
    accessoryFix.locationPrivate.machContinuousTime = 100;
    accessoryFix.location.integrity = 50;
    send(kAccessory, accessoryFix);
    // A speed report at the continuous time t. The propagation rules measure in continuous time,
    // so t moves the case along while the virtual clock stands still.
    auto speedReport = [&](double t) {
        NotificationData d;
        d.vehicleSpeed = {8, now(), t, t};
        return d;
    };
    send(kAccessory, speedReport(104), kNotificationVehicleSpeed);
    EXPECT_EQ(heard.count(kNotificationLocationPropagated), 0) << "the first report only starts a run";
    // The run is established by the report 1 s before, and the accessory fix is 5 s old, over the
    // 3 s for which a real fix makes propagation needless.
    send(kAccessory, speedReport(105), kNotificationVehicleSpeed);
    ASSERT_EQ(heard.count(kNotificationLocationPropagated), 1);
    const NotificationData& p = *heard.last(kNotificationLocationPropagated);
    EXPECT_EQ(p.location.type, kQJLocationTypeAccessory);
    EXPECT_EQ(p.locationPrivate.propagationCode, 1);
    EXPECT_TRUE(p.locationPrivate.isMatcherPropagatedCoordinates);
    // The report carries no integrity of its own; 50 can only have come from the fix sent at time
    // 100.
    EXPECT_EQ(p.location.integrity, 50u) << "seeded from the last accessory fix";

    // GNSS outage: only with map matching asked for.
    heard.items.clear();
    NotificationData outage;
    // 95 s after the accessory's last propagation, so the 3 s during which that would block GNSS
    // are long over, and map matching is the one thing still missing.
    outage.locationPrivate.machContinuousTime = 200;
    send(kGnss, outage, kNotificationGnssOutage);
    EXPECT_EQ(heard.count(kNotificationLocationPropagated), 0);
    Heard matching;
    client(matching, {kNotificationMapMatching});
    // The same outage as before, now with a client for map matching: the earlier refusal left
    // nothing behind that would block it.
    send(kGnss, outage, kNotificationGnssOutage);
    ASSERT_EQ(heard.count(kNotificationLocationPropagated), 1);
    EXPECT_EQ(heard.last(kNotificationLocationPropagated)->location.type, kQJLocationTypeGPS);

    // No match from the filter: nothing published.
    fFilterState->matchPropagated = false;
    // Again far from the last propagation, so the silence comes from the filter's failed match and
    // not from the timing rules. The count of 1 is the one heard before.
    outage.locationPrivate.machContinuousTime = 300;
    send(kGnss, outage, kNotificationGnssOutage);
    EXPECT_EQ(heard.count(kNotificationLocationPropagated), 1);
}

TEST_F(QJLocationControllerTests, MapMatchingFiguresComeFromTheFilter) {
    LC& controller = make({});
    fFilterState->matching.attempts = 5;
    fFilterState->matching.noMatch = 2;
    fFilterState->matching.noData = 1;
    QJDaemonStats_Type::LocationMapMatching first, second;
    onSilo([&] {
        controller.getMapMatchingMetrics(first);
        // Asked twice without any matching in between: the filter zeroes its counts as it hands
        // them out, so figures kept by the controller would show up as 5, 2 and 1 again.
        controller.getMapMatchingMetrics(second);
    });
    EXPECT_EQ((std::array<int32_t, 3>{first.attempts, first.noMatch, first.noData}), (std::array<int32_t, 3>{5, 2, 1}));
    EXPECT_EQ((std::array<int32_t, 3>{second.attempts, second.noMatch, second.noData}),
              (std::array<int32_t, 3>{0, 0, 0}));
}

// ---- the service ----

TEST_F(QJLocationControllerTests, ServiceObjectAndClient) {
    // Marked before the client is made, because that is what makes the vendor build the
    // controller, and discovery runs in its constructor.
    world().present[kGnss] = true;
    Heard heard;
    std::unique_ptr<QJLocationController_Type::Client> c = serviceClient(heard);
    ASSERT_TRUE(fVendor->isServiceRunning("QJLocationController"));
    send(kGnss, fix({}));
    EXPECT_EQ(heard.count(kNotificationLocation), 1);
    auto proxy = fVendor->proxyForService<QJLocationControllerProtocol>("QJLocationController");
    EXPECT_EQ(proxy->syncgetActiveTechs(), (std::vector<int32_t>{kQJLocationTypeGPS}));
    EXPECT_EQ(proxy->syncgetName(), "controller");

    // The map-matching figures come back in the caller's record, the rest of it untouched (no matching
    // has run here, so the counts are 0).
    QJDaemonStats_Type::LocationMapMatching asked;
    // Both fields are filled in beforehand for opposite reasons: the name has to come back, while
    // the 9 has to be replaced by the filter's count.
    asked.bundleId = "asker";
    asked.attempts = 9;
    const auto got = proxy->syncgetMetric(asked);
    EXPECT_EQ(got.bundleId, "asker");
    EXPECT_EQ((std::array<int32_t, 3>{got.attempts, got.noMatch, got.noData}), (std::array<int32_t, 3>{0, 0, 0}));
    retireService(c);
    EXPECT_TRUE(world().retired[kGnss]) << "the controller's shutdown retires its providers";
}

// Discovery runs once, at construction: a client's start of the service (the provider protocol offers it
// to every client) leaves the providers, their records and the started ones as they were.
TEST_F(QJLocationControllerTests, AStartThroughTheServiceLeavesTheRunningProvidersAsTheyWere) {
    world().present[kGnss] = true;
    world().present[kWifi] = true;
    Heard heard;
    std::unique_ptr<QJLocationController_Type::Client> c = serviceClient(heard);
    ASSERT_TRUE(fVendor->isServiceRunning("QJLocationController"));
    send(kGnss, fix({}));
    ASSERT_EQ(heard.count(kNotificationLocation), 1);
    // Taken after the first fix, when the client's registrations are in place; a second discovery
    // would replace the records, and the registrations at the provider with them.
    const std::set<int> gnssKinds = kinds(kGnss);
    ASSERT_TRUE(gnssKinds.count(kNotificationLocation));

    c->start();
    pvtest::drain();
    EXPECT_EQ(kinds(kGnss), gnssKinds) << "the GNSS provider keeps the controller's registrations";
    send(kGnss, fix({}));
    EXPECT_EQ(heard.count(kNotificationLocation), 2) << "the next fix still reaches the client";
    retireService(c);
}

// The controller the vendor makes builds the real positioning-engine collector when the platform has the
// engine: a full-granularity client turns it on, and it hears the controller's own unfiltered fixes through
// the vendor (a GNSS fix with no terrain around says so); the client's leaving turns it off.
TEST_F(QJLocationControllerTests, TheCollectorHearsTheControllersUnfilteredFixesWhileAtFullGranularity) {
    QJPlatformInfo::resetCachesForTesting(80); // a hardware with the engine
    set("EnableHeron", 1);
    set("EnableHeronRecorder", 1);
    world().present[kGnss] = true;
    // Opened before the service starts, as the first Heron lines are written while the controller
    // and its first registration are being set up.
    pvtest::LogCapture log;
    Heard heard;
    std::unique_ptr<QJLocationController_Type::Client> c = serviceClient(heard);
    ASSERT_TRUE(fVendor->isServiceRunning("QJLocationController"));
    EXPECT_TRUE(log.contains("Heron: feature enabled"));
    EXPECT_TRUE(log.contains("Heron: received external enable best effort command"));
    send(kGnss, fix({.latitude = 12.5, .longitude = 45.25}));
    EXPECT_EQ(heard.count(kNotificationLocation), 1);
    // One line for one fix: the collector is itself a client of the controller, so a count of 2
    // would mean that it had registered twice.
    EXPECT_EQ(log.count("Heron: Dem unavailable at,lat,"), 1u); // the coordinates are private

    // The registration is given up and the client kept, so the collector is turned off by the fall
    // in granularity and not by the service's shutdown.
    c->unregisterForNotification(kNotificationLocation);
    pvtest::drain();
    EXPECT_TRUE(log.contains("Heron: received external disable command"));
    retireService(c);
}

// The unfiltered fix's clients only take note of it: their deliveries wait behind the client that relays
// the fix on (and the hops that follow from it), on the fix's thread. Whichever of them is busy when the
// fixes come, each still hears every fix once, in order.
namespace {
// Filled on a client's silo and read by the test thread. It has a lock of its own, as here two
// clients on separate silos run at the same time, one of them deliberately held back.
struct Deliveries {
    std::mutex lock;
    std::vector<double> latitudes;
    // Hands out the latitudes and leaves the list empty under one lock, so each case sees its own
    // five fixes and nothing from the case before.
    std::vector<double> taken() {
        std::lock_guard<std::mutex> guard(lock);
        return std::exchange(latitudes, {});
    }
};
void onDelivery(int, const Notification&, const NotificationData& data, void* context) {
    auto* d = static_cast<Deliveries*>(context);
    std::lock_guard<std::mutex> guard(d->lock);
    d->latitudes.push_back(+data.location.coordinate.latitude); // a value: the packed field is misaligned
}
} // namespace

TEST_F(QJLocationControllerTests, TheRelayAndTheUnfilteredFixsClientsHearEveryFixInOrder) {
    world().present[kGnss] = true;
    auto universeOn = [&](const char* silo) {
        return std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create(silo), fVendor);
    };
    // A silo for each client, apart from the controller's, so that either can be blocked without
    // stopping the controller or the other client.
    const auto relayUniverse = universeOn("TestRelaySilo"), noteUniverse = universeOn("TestNoteSilo");
    Deliveries relayed, noted;
    std::unique_ptr<QJLocationController_Type::Client> relay, note;
    relayUniverse->silo()->sync(
        [&] { relay = QJLocationController_Type::Client::create(&onDelivery, &relayed, relayUniverse); });
    noteUniverse->silo()->sync(
        [&] { note = QJLocationController_Type::Client::create(&onDelivery, &noted, noteUniverse); });
    // Marks this client as one that passes the fix on to clients of its own. The other registers
    // plainly and for the unfiltered kind, so both ways of delivery run side by side.
    RegInfo relaying = defaultRegInfo();
    relaying.relaysToClients = true;
    relay->registerWithInfo(kNotificationLocation, relaying);
    note->registerForNotification(kNotificationLocationUnfiltered);
    pvtest::drain();
    ASSERT_TRUE(fVendor->isServiceRunning("QJLocationController"));

    const struct Case {
        const char* name;
        QJSiloRef busy; // held while the fixes are published, else none
    } cases[] = {{"both idle", nullptr},
                 {"the relay busy", relayUniverse->silo()},
                 {"the note busy", noteUniverse->silo()}};
    double latitude = 37.0;
    for (const Case& c : cases) {
        // held is true from the start in the busy cases and falls when the blocking block leaves.
        // The block refers to these two locals, so it has to be finished before the loop goes
        // round; the release and the drain see to that.
        std::atomic<bool> held{c.busy != nullptr}, release{false};
        if (c.busy)
            c.busy->async([&] {
                // Occupies the silo without blocking the thread in a lock; deliveries to that
                // client pile up behind this block until release is set.
                while (!release)
                    std::this_thread::yield();
                held = false;
            });
        // The clock stands while a silo is held (advancing it settles the work first): the fixes are a
        // tenth of a second apart in their own times.
        std::vector<double> sent;
        for (int i = 0; i < 5; ++i) {
            // Each latitude is used once across all the cases, so a lost, doubled or swapped fix
            // shows up as a different list.
            sent.push_back(latitude += 0.001);
            // Ages of 0.5 down to 0.1 s: the times rise from fix to fix although the clock stands.
            const NotificationData d = fix({.latitude = sent.back(), .accuracy = 5, .age = 0.1 * (5 - i)});
            // Not send(), whose drain would wait for the silo that is being held.
            siloOf(kGnss)->sync([&] { provider(kGnss).publish(kNotificationLocation, d); });
        }
        release = true;
        pvtest::drain();
        clock.advance(1.0);
        // Shows that the holding block really ended; otherwise the lists compared below could be
        // read while deliveries are still waiting.
        EXPECT_FALSE(held) << c.name;
        EXPECT_EQ(relayed.taken(), sent) << c.name;
        EXPECT_EQ(noted.taken(), sent) << c.name;
    }

    // Each client is released on the silo it was made on, and both before the service is retired.
    relayUniverse->silo()->sync([&] { relay.reset(); });
    noteUniverse->silo()->sync([&] { note.reset(); });
    fVendor->retireServiceWithName("QJLocationController");
    pvtest::drain();
}

// The wall clock set back: each provider's fix that follows is dated before the last one the controller
// took, and is still taken and published, from the provider it has and from another that comes.
TEST_F(QJLocationControllerTests, FixesAreTakenAndPublishedWhenTheWallClockIsSetBack) {
    make({kWifi, kGnss});
    Heard heard;
    client(heard, {kNotificationLocation});
    double latitude = 37;
    int expected = 0;
    for (double step : {0.0, -10.0, -120.0, -3600.0}) {
        // The steps add up, each from the time reached by then. After the first three fixes end at
        // time T, the step of -10 and the second that follows date the next fix T - 9, earlier
        // than the one the controller holds.
        clock.setAbsoluteTime(now() + step);
        for (int i = 0; i < 3; ++i) {
            clock.advance(1);
            send(kGnss, fix({.latitude = latitude += 0.001, .accuracy = 5, .lifespan = 10}));
            // Counted after each fix and not at the end: 3 fixes in 4 steps make 12, and a gap
            // that closes itself after some fixes would otherwise be hard to place.
            EXPECT_EQ(heard.count(kNotificationLocation), ++expected) << "step " << step << ", fix " << i;
        }
    }
}

// The last buffered odometry is kept: a client that registers later hears it at once (the phone's
// odometer notifier registers afresh on each authorization change and must not publish it twice).
TEST_F(QJLocationControllerTests, ALateOdometryRegistrantHearsTheRetainedFixAtOnce) {
    make({kGnss});
    Heard first;
    client(first, {kNotificationLocation, kNotificationOdometerBuffered});
    NotificationData d = fix({.type = kQJLocationTypeGPS});
    d.locationPrivate.odometer = 10;
    d.locationPrivate.deltaDistance = 1;
    d.locationPrivate.deltaDistanceAccuracy = 0.5;
    send(kGnss, d);
    EXPECT_EQ(first.count(kNotificationOdometerBuffered), 1);
    Heard late;
    client(late, {kNotificationOdometerBuffered});
    // Nothing is sent after this client registers, so the one delivery is the retained data, with
    // its odometer value intact.
    ASSERT_EQ(late.count(kNotificationOdometerBuffered), 1);
    EXPECT_EQ(late.last(kNotificationOdometerBuffered)->locationPrivate.odometer, 10);
    // The retained data went to the newcomer alone; the first client does not hear the same
    // distance twice.
    EXPECT_EQ(first.count(kNotificationOdometerBuffered), 1);
}
