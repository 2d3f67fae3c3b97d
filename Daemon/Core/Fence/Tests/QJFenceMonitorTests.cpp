// The region monitor on the virtual clock with a stand-in for the location controller, Wi-Fi, the routine
// monitor and GNSS: location registration, technologies, the settled state, location judging, scans and
// the watchdog, wakes and outside events.
#include "Daemon/Core/Fence/QJFenceMonitor.h"
#include "Daemon/Core/Fence/QJFenceMonitorAdapter.h"
#include "Daemon/Core/Fence/QJFenceMonitorWifi.h"
#include "Daemon/Core/Fence/Tests/QJFenceMonitorTestExternal.h"
#include "Daemon/Core/Fence/Tests/QJFenceTestAccessPoints.h"

#include "Daemon/Positioning/Wifi1/Logic/QJWifiLocationUpdateRequest.h"
#include "Daemon/Positioning/Wifi1/Provider/QJWifiLocationProviderProtocol.h"
#include "Daemon/Shared/LocationProvider/Tests/QJRecordingProvider.h"
#include "Daemon/Shared/WifiService/QJWifiService.h"
#include "Daemon/Shared/WifiService/QJWifiServiceAdapter.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/WiFi/PVWiFiSim.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/ActivityAlarm/QJActivityAlarmConcentrator.h"
#include "Daemon/Motion/Utilities/Tests/QJSimulatedSPU.h"
#include "Daemon/Shared/Bluetooth/QJBluetoothService.h"
#include "Daemon/Shared/Context/Tests/QJRoutineMonitorTriggerDouble.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Daemon/Shared/RoutineMonitor/QJRoutineMonitor.h"
#include "Platform/Bluetooth/PVBluetoothSim.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/Net/PVNetSim.h"
#include "Platform/Env/PVLocationShifter.h"
#include "Platform/Routine/YKRoutineManager.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>

using QJFenceManager_Type::Fence;
using namespace QJFenceMonitor_Type;
using namespace QJFenceMonitorLogic;
namespace FT = QJFenceManager_Type;
using Record = QJFenceMonitor::Record;
using Tech = QJFenceMonitor::Tech;

namespace {
// Centre of the fences that fence() makes and the origin from which north() measures.
constexpr double kLat = 46.5, kLon = 6.6;
constexpr uint32_t kCell = QJPlatformInfo::kProviderLocationCell,
                   kCellTracking = QJPlatformInfo::kProviderCellTracking,
                   kWifi = QJPlatformInfo::kProviderLocationWifi;

// Keeps the notifications a client receives in the order of arrival. of() filters by kind and
// keeps that order, so index 0 is the oldest of its kind and a test can follow an entry and then
// an exit by position.
struct Heard {
    std::vector<std::pair<Notification, NotificationData>> items;
    std::vector<NotificationData> of(Notification n) const {
        std::vector<NotificationData> out;
        for (const auto& item : items)
            if (item.first == n)
                out.push_back(item.second);
        return out;
    }
};
// The context is the address of the fixture's fHeard, passed when the client is created, so that
// object has to stay alive until the client is gone.
void onMonitor(int, const Notification& n, const NotificationData& data, void* context) {
    static_cast<Heard*>(context)->items.push_back({n, data});
}

// Sets just the fields the judging tests vary and leaves the lifespan at its default, with which a
// location never expires. The raw coordinate starts equal to the coordinate, as for a location
// that has not been shifted.
QJDaemonLocation fix(double lat, double lon, double accuracy, int32_t type, double timestamp) {
    QJDaemonLocation l;
    l.coordinate.latitude = lat;
    l.coordinate.longitude = lon;
    l.rawCoordinate = l.coordinate;
    l.horizontalAccuracy = accuracy;
    l.type = type;
    l.timestamp = timestamp;
    return l;
}
// A point metres north of the test centre.
double north(double metres) {
    // One degree of latitude is about 111195 m on a sphere with a radius of 6371 km, so 2000 m
    // becomes 0.01799 degrees. Moving along the meridian keeps the longitude out of the sum, and
    // the distances in the tests can be read directly as metres from the centre.
    return kLat + metres / 111195.0;
}

class FenceMonitorTest : public pvtest::VirtualClockTest {
protected:
    // Also called by hand from a test that rebuilds its monitor in a loop. It renews the store and
    // the providers but not the counters in fWorld or the items in fHeard, so a test that goes
    // round again has to compare against a count taken in the same round.
    void SetUp() override {
        QJCommonSetRunLoop(PVRunLoop::main());
        QJPlatformInfo::resetCachesForTesting();
        QJDaemonSettings::instance()->synchronize();
        fWorld.providers = kWifi;
        fStore = std::make_shared<QJFenceTestAccessPoints>();
        // No activity alarms unless a test gives the monitor a coprocessor.
        QJActivityAlarmConcentrator::setInstanceForTesting(nullptr, true);
    }
    // The installed instance is a plain pointer to an object the fixture owns. Call this before
    // make(), so that the concentrator is in place whenever the monitor looks for it; it replaces
    // the empty instance that SetUp installed.
    void withActivityAlarms() {
        fSPU = std::make_unique<QJSimulatedSPU>();
        fConcentrator = std::make_unique<QJActivityAlarmConcentrator>(fSPU->hub());
        QJActivityAlarmConcentrator::setInstanceForTesting(fConcentrator.get());
    }
    // A monitor tracking continuously 10 km from its one fence, over the real concentrator: one alarm armed.
    void trackNearAFenceWithActivityAlarms() {
        withActivityAlarms();
        make();
        on([&](QJFenceMonitor& m) {
            m.startMonitoringFences({fence()});
            m.engageContinuousTrackingIfNeeded();
            m.setMinDistanceToFence(10000, now());
        });
    }
    // The monitor and its client are built inside the silo, where the tests also run their calls
    // to it. The client registers for two kinds only, so fHeard holds status changes and download
    // requests and nothing else.
    void make() {
        fSilo->sync([&] {
            fMonitor = std::make_shared<QJFenceMonitor>(
                fUniverse, std::make_unique<fencetest::FakeExternal>(fWorld), fStore);
            fClient = Client::create(*fMonitor, &onMonitor, &fHeard, fUniverse);
            fClient->registerForNotification(kNotificationFenceStatusChanged);
            fClient->registerForNotification(kNotificationFenceDownloadRequest);
        });
        pvtest::drain();
    }
    // The order matters. The client goes before the monitor it was created on, and the monitor is
    // shut down before its last fixture reference is dropped, all inside the silo. The drain then
    // lets queued work finish before the services are retired.
    void TearDown() override {
        if (fMonitor)
            fSilo->sync([&] {
                fClient.reset();
                fMonitor->shutdown();
                fMonitor.reset();
            });
        pvtest::drain();
        fVendor->retireAllServices();
        // The global pointer is taken back before the concentrator is destroyed, and the
        // concentrator goes before the simulated coprocessor whose hub it was built on.
        QJActivityAlarmConcentrator::setInstanceForTesting(nullptr, false);
        fConcentrator.reset();
        fSPU.reset();
        // The settings object is shared by the whole process, so each key a test changed is
        // removed here; otherwise a switch turned off in one test would still be off in the next.
        for (const char* key : fSettings)
            QJDaemonSettings::instance()->remove(key);
        QJDaemonSettings::instance()->synchronize();
        pvtest::drain();
    }
    // Just the pointer is remembered until TearDown, so pass a string literal or another key that
    // lives at least that long. Tests call this before make(), which makes the value hold whenever
    // the monitor reads it.
    void setting(const char* key, const PVTypeRef& value) {
        QJDaemonSettings::instance()->set(key, value);
        fSettings.push_back(key);
    }
    // Runs the work on the silo, waits for it, and then drains, so what the work queued has also
    // run by the time this returns. Checks placed inside the lambda see the state before that
    // drain; checks after the call see the state following it.
    template <class F> void on(F&& work) {
        fSilo->sync([&] { work(*fMonitor); });
        pvtest::drain();
    }
    // Moves virtual time on and drains, so timers that came due have had their effect on return.
    // Waits of an hour cost no real time, and many of them are chosen to land just before or just
    // after a limit.
    void wait(double seconds) {
        clock.advance(seconds);
        pvtest::drain();
    }
    // Virtual time, which stands still between waits. That is why tests may compare a stored check
    // time with now() for exact equality.
    double now() const { return PVAbsoluteTimeGetCurrent(); }
    // Builds a new but equal fence on each call. Tests rely on the monitor finding its entry from
    // such a copy: fence(1, "a") looks up the record of the fence started earlier under the same
    // key and name, so nothing has to be kept between steps.
    static Fence fence(int32_t key = 1, const std::string& name = "f", double radius = 200,
                       uint64_t flags = 3) {
        Fence f("com.example.app", name, "", kLat, kLon, radius, 10, key);
        f.monitorFlags = flags;
        return f;
    }
    // Delivers a location stamped with the current virtual time, so it is never stale. Its
    // judgement and any notification to the client are done when this returns, because on()
    // drains.
    void locate(double lat, double lon, double accuracy, int32_t type) {
        const auto l = fix(lat, lon, accuracy, type, now());
        on([&](QJFenceMonitor& m) { m.onLocationNotification(3, l); });
    }
    // Returns a copy of the monitor's record, so changing it has no effect on the monitor. For a
    // fence that is not monitored the check fails and a default record comes back. It enters the
    // silo through on(), so call it from the test body and not from work already running there.
    Record record(const Fence& f) {
        Record r;
        on([&](QJFenceMonitor& m) { EXPECT_TRUE(m.getRecord(f, r)); });
        return r;
    }
    void powerWifi(bool on_) {
        on([&](QJFenceMonitor& m) { m.onWifiNotificationState(1, on_); });
    }

    pvtest::TemporaryRoot fRoot;
    pvtest::LogCapture fLog;
    fencetest::World fWorld;
    std::vector<const char*> fSettings;
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("QJFenceManagerSilo");
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    std::shared_ptr<QJFenceTestAccessPoints> fStore;
    std::shared_ptr<QJFenceMonitor> fMonitor;
    std::unique_ptr<Client> fClient;
    // Declared after the client, so it would be destroyed first; the client that writes to it is
    // therefore reset explicitly in TearDown.
    Heard fHeard;
    std::unique_ptr<QJSimulatedSPU> fSPU;
    std::unique_ptr<QJActivityAlarmConcentrator> fConcentrator;
};

} // namespace

// Registration is tied to the number of fences, not to single starts and stops. The count goes 1,
// 2, 1, 0, and only the step up from 0 and the step down to 0 reach the location controller,
// giving true and then false.
TEST_F(FenceMonitorTest, LocationRegistrationFollowsTheFirstAndTheLastFence) {
    make();
    on([](QJFenceMonitor& m) { m.startMonitoringFences({fence(1, "a")}); });
    EXPECT_EQ(fWorld.registrations, std::vector<bool>{true});
    on([](QJFenceMonitor& m) {
        m.startMonitoringFences({fence(2, "b"), fence(1, "a")}); // the same fence again keeps one entry
        EXPECT_EQ(m.monitoredFenceCount(), 2u);
        m.stopMonitoringFences({fence(1, "a")});
    });
    EXPECT_TRUE(fLog.contains("is already in fMonitoredFences"));
    EXPECT_TRUE(fLog.contains("fence is already monitored"));
    EXPECT_EQ(fWorld.registrations, std::vector<bool>{true});
    // The unknown fence in the same call is passed over and does not keep the last real one from
    // being removed.
    on([](QJFenceMonitor& m) { m.stopMonitoringFences({fence(2, "b"), fence(3, "unknown")}); });
    EXPECT_EQ(fWorld.registrations, (std::vector<bool>{true, false}));
}

TEST_F(FenceMonitorTest, FenceStartedWithLocationServicesOffIsKeptButNotStarted) {
    fWorld.locationServices = 0;
    make();
    on([](QJFenceMonitor& m) {
        m.startMonitoringFences({fence()});
        Record r;
        ASSERT_TRUE(m.getRecord(fence(), r));
        EXPECT_FALSE(r.started);
        // Unknown and Invalid are different answers: the first is for a fence the monitor keeps
        // but has not judged, here because it was not started; the second is for a fence it was
        // never given.
        EXPECT_EQ(m.requestRegionState(fence()), FT::Unknown);
        EXPECT_EQ(m.requestRegionState(fence(9, "other")), FT::Invalid);
    });
    EXPECT_TRUE(fLog.contains("Location services is disabled; not starting monitoring"));
}

TEST_F(FenceMonitorTest, RadiusCheck) {
    // The suggested distance begins at -7, a value no radius can have, so the third case proves
    // that the suggestion is left untouched. A radius of 3000000 m is refused with 2128000 offered
    // instead; 50 m is accepted, yet 400 is still suggested; 1000 m needs no suggestion.
    struct Case {
        double radius;
        bool result;
        double suggested;
    } cases[] = {{3000000, false, 2128000}, {50, true, 400}, {1000, true, -7}};
    for (const auto& c : cases) {
        Fence f = fence(1, "f", c.radius);
        Fence suggested;
        suggested.distance = -7;
        EXPECT_EQ(QJFenceMonitor::canPerformMonitoringForFence(f, suggested), c.result) << c.radius;
        EXPECT_EQ(suggested.distance, c.suggested) << c.radius;
    }
}

TEST_F(FenceMonitorTest, StaleOrCellCurrentLocationAsksForAScan) {
    // Both rows must lead to a scan, for different reasons. A GPS location 301 s old is too old to
    // judge, so the record keeps its negative check time. A cell location 10 s old is judged, but
    // it is coarse, so a better one is requested as well.
    struct Case {
        double age;
        int32_t type;
        bool judged;
    } cases[] = {{301, kQJLocationTypeGPS, false}, {10, kQJLocationTypeCell, true}};
    make();
    powerWifi(true);
    int requests = 0;
    // Each row gets a key and name of its own, because starting a fence that is already monitored
    // would not count as a new start.
    int32_t key = 1;
    for (const auto& c : cases) {
        fWorld.hasLocation = true;
        fWorld.current = fix(kLat, kLon, 1000, c.type, now() - c.age);
        const Fence f = fence(key, "f" + std::to_string(key));
        on([&](QJFenceMonitor& m) { m.startMonitoringFences({f}); });
        EXPECT_EQ(fWorld.wifiRequests, ++requests) << c.age;
        Record r = record(f);
        EXPECT_EQ(r.lastTechCheckTime >= 0, c.judged) << c.age;
        ++key;
        wait(200); // past the scan spacing
    }
}

TEST_F(FenceMonitorTest, AvailableTechnologies) {
    // The expected masks show how the bits add up. 24 is there whenever location services are on.
    // Cell location together with cell tracking adds 3, giving 27, while cell location alone adds
    // nothing. The Wi-Fi provider adds 4 only if Wi-Fi tracking is available too, giving 28, and
    // everything together is 31.
    struct Case {
        uint32_t providers;
        bool tracking;
        Tech expected;
    } cases[] = {{0, true, 24},
                 {kCell | kCellTracking, false, 27},
                 {kCell | kWifi, true, 28},
                 {kCell | kCellTracking | kWifi, true, 31},
                 {kWifi, false, 24}};
    make();
    for (const auto& c : cases) {
        fWorld.providers = c.providers;
        fWorld.wifiTracking = c.tracking;
        on([&](QJFenceMonitor& m) {
            // The technology functions are called with the monitor's mutex held, here and in the
            // next test.
            MutexLock lock(m.mutex());
            EXPECT_EQ(m.getAvailableTech(), c.expected) << c.providers;
        });
    }
    fWorld.locationServices = 0;
    on([&](QJFenceMonitor& m) {
        MutexLock lock(m.mutex());
        // With location services off the whole mask is 0, including the 24 that needs no provider.
        EXPECT_EQ(m.getAvailableTech(), 0u);
    });
}

TEST_F(FenceMonitorTest, TechnologiesStartAndStopInOrderAndWifiRestartsOnAStatusChange) {
    // Makes all the technologies available first, because a request is limited to what is
    // available and the check for 7 below would otherwise not hold.
    fWorld.providers = kCell | kCellTracking | kWifi;
    fWorld.wifiTracking = true;
    make();
    on([](QJFenceMonitor& m) { m.startMonitoringFences({fence()}); });
    on([&](QJFenceMonitor& m) {
        MutexLock lock(m.mutex());
        Record r;
        m.getRecord(fence(), r);
        // The call compares the wanted mask with the record's active one, starts and stops the
        // difference, and writes the result into the record passed in. Here nothing is active, so
        // all three start and the mask becomes 7; the Wi-Fi sub-monitor then holds the fence.
        m.adjustTechLevel(fence(), r, kMonitoringTechLac | kMonitoringTechCell | kMonitoringTechWifi, false);
        EXPECT_EQ(r.activeTech, 7u);
        EXPECT_EQ(m.wifiMonitor().monitoredFenceCount(), 1u);
        // A status change restarts W (no stop), for the other side of the boundary.
        fLog.clear();
        // The restart works on a copy, so r still says 7 for the following step. Asking r for
        // Wi-Fi alone then has something to stop, and the mask falls from 7 to 4.
        Record same = r;
        m.adjustTechLevel(fence(), same, kMonitoringTechWifi | kMonitoringTechLac | kMonitoringTechCell,
                          true);
        EXPECT_FALSE(fLog.contains("Fence: Stopping tech"));
        EXPECT_TRUE(fLog.contains("Fence: Starting tech"));
        EXPECT_EQ(m.wifiMonitor().monitoredFenceCount(), 1u);
        m.adjustTechLevel(fence(), r, kMonitoringTechWifi, false);
        EXPECT_EQ(r.activeTech, 4u);
        // Location services off: everything stops, nothing starts.
        fWorld.locationServices = 0;
        // Although 31 asks for everything, availability is now 0, so the active mask ends at 0 and
        // the Wi-Fi sub-monitor lets go of its fence.
        m.adjustTechLevel(fence(), r, 31, false);
        EXPECT_EQ(r.activeTech, 0u);
        EXPECT_EQ(m.wifiMonitor().monitoredFenceCount(), 0u);
    });
    EXPECT_TRUE(fLog.contains("Fence: Stopping tech"));
    EXPECT_TRUE(fLog.contains("Fence: Starting tech"));
}

// The settled watch is shared: the first need switches it on and clearing the last one switches it
// off, so two fences cause one true and one false. A need for a fence that is not monitored is
// refused. While watching, the state is No until a settled trigger or the fallback timer makes it
// Yes; without a watch it is Unknown.
TEST_F(FenceMonitorTest, SettledWatchingWithTwoFencesAndTheFallback) {
    make();
    on([](QJFenceMonitor& m) {
        m.startMonitoringFences({fence(1, "a"), fence(2, "b")});
        EXPECT_TRUE(m.setSettledNeed(fence(1, "a")));
        EXPECT_TRUE(m.setSettledNeed(fence(2, "b")));
        EXPECT_FALSE(m.setSettledNeed(fence(3, "c")));
        EXPECT_EQ(m.settledState(), kSettledStateNo);
        EXPECT_TRUE(m.clearSettledNeed(fence(1, "a")));
        EXPECT_TRUE(m.isSettledWatching());
        // An unsettled trigger leaves the state at No and does not cancel the fallback, which
        // still expires below.
        m.onScenarioTrigger("YKScenarioTriggerUnsettled");
        EXPECT_EQ(m.settledState(), kSettledStateNo);
    });
    EXPECT_EQ(fWorld.settledCalls, std::vector<bool>{true});
    // The fallback is 300 s: at 299 s the state is still No, and two seconds later, at 301 s, it
    // has become Yes.
    wait(299);
    on([](QJFenceMonitor& m) { EXPECT_EQ(m.settledState(), kSettledStateNo); });
    wait(2);
    on([](QJFenceMonitor& m) {
        EXPECT_EQ(m.settledState(), kSettledStateYes);
        EXPECT_TRUE(m.clearSettledNeed(fence(2, "b")));
        EXPECT_FALSE(m.isSettledWatching());
        EXPECT_EQ(m.settledState(), kSettledStateUnknown);
    });
    EXPECT_EQ(fWorld.settledCalls, (std::vector<bool>{true, false}));
    EXPECT_TRUE(fLog.contains("Fence: settled timer expired"));
}

TEST_F(FenceMonitorTest, ExpiredAndFilteredLocationsAreDropped) {
    setting("FenceUseCellPositioning", PVBoolean::create(false));
    make();
    on([](QJFenceMonitor& m) { m.startMonitoringFences({fence()}); });
    // The location is 11 s old with a lifespan of 10 s, so it expired one second ago and must not
    // change the fence's status, although it lies exactly at the centre.
    auto expired = fix(kLat, kLon, 5, kQJLocationTypeGPS, now() - 11);
    expired.lifespan = 10;
    on([&](QJFenceMonitor& m) { m.onLocationNotification(3, expired); });
    EXPECT_TRUE(fLog.contains("Fence: Ignoring expired location"));
    EXPECT_EQ(record(fence()).lastStatus, FT::Unknown);
    fLog.clear();
    // A second capture at debug level shows how far the cell location gets: its arrival is logged,
    // but the line that marks the start of handling is not, so the setting stops it between the
    // two.
    pvtest::LogCapture debugLog({}, kPVLogTypeDebug); // the location's own lines are debug lines
    locate(kLat, kLon, 500, kQJLocationTypeCell);
    EXPECT_TRUE(fLog.contains("Fence: handleLocation, Ignoring cell or LAC position as per defaults"));
    EXPECT_TRUE(debugLog.contains("Fence: handleLocation, location, "));
    EXPECT_FALSE(debugLog.contains("Fence: Handling location"));
    // Age alone does not drop a location. This one is 1000 s old, a hundred times the lifespan
    // used above, and still puts the fence Inside because it has no lifespan to exceed.
    auto old = fix(kLat, kLon, 5, kQJLocationTypeGPS, now() - 1000); // lifespan -1 never expires
    on([&](QJFenceMonitor& m) { m.onLocationNotification(3, old); });
    EXPECT_EQ(record(fence()).lastStatus, FT::Inside);
}

TEST_F(FenceMonitorTest, FarGpsFixSkipsAnOutsideFenceWhileACellFixIsDispatched) {
    make();
    on([](QJFenceMonitor& m) { m.startMonitoringFences({fence()}); });
    locate(north(2000), kLon, 10, kQJLocationTypeGPS);
    ASSERT_EQ(record(fence()).lastStatus, FT::Outside);
    const double before = record(fence()).lastDistance;
    // Waits long enough that the next fix is not passed over merely for following closely in time
    // and place; what is tested here is the distance.
    wait(20);
    // Both fixes are at 60400 m, which is 60200 m beyond the edge of the 200 m fence. The GPS fix
    // leaves the recorded distance as it was, since the fence is already known to be Outside; the
    // cell fix from the same place is judged and raises the distance above 60000.
    locate(north(60200 + 200), kLon, 10, kQJLocationTypeGPS);
    EXPECT_EQ(record(fence()).lastDistance, before);
    locate(north(60200 + 200), kLon, 1000, kQJLocationTypeCell);
    EXPECT_GT(record(fence()).lastDistance, 60000);
}

// A fence in the shifted frame is judged from the unshifted location, shifted once: the already-shifted
// copy was handed on, its second shift refused a location already in that frame, and such a fence was
// never entered. A fence in the plain frame beside it is judged unshifted.
TEST_F(FenceMonitorTest, AFenceInTheShiftedFrameIsJudgedInItsOwnFrame) {
    // Restores the real shifter however the test body ends, also when a fatal assertion returns
    // early, because the installed hooks are global.
    struct ShifterScope {
        ~ShifterScope() { PVLocationShifter::resetForTesting(); }
    } scope;
    // The first hook answers true for every coordinate. The second moves a point 0.003 degrees
    // north, about 333 m, which is more than the fence radius of 200 m, so a missing or a repeated
    // shift changes the result.
    PVLocationShifter::installForTesting([](double, double) { return true; },
                                         [](double& latitude, double&, double&) {
                                             latitude += 0.003;
                                             return true;
                                         });
    make();
    Fence shifted("com.example.app", "shifted", "", 39.9, 116.4, 200, 10, 1);
    shifted.monitorFlags = 3;
    shifted.referenceFrame = kQJLocationReferenceFrameChinaShifted;
    Fence plain("com.example.app", "plain", "", 39.9, 116.4, 200, 10, 2);
    plain.monitorFlags = 3;
    plain.referenceFrame = kQJLocationReferenceFrameWGS84;
    on([&](QJFenceMonitor& m) { m.startMonitoringFences({shifted, plain}); });
    // Shifted once, 39.897 becomes 39.900, the centre of the shifted fence. Not shifted, it is 333
    // m short of the centre, and shifted twice it would be 333 m beyond. The plain fence uses the
    // unshifted value and is therefore Outside, even allowing for the accuracy of 10 m.
    locate(39.897, 116.4, 10, kQJLocationTypeGPS);
    EXPECT_EQ(record(shifted).lastStatus, FT::Inside);
    EXPECT_EQ(record(plain).lastStatus, FT::Outside) << "333 m from the plain fence's centre";
}

TEST_F(FenceMonitorTest, CloseFixesAreDispatchedOnlyToUnknownFencesOrWhileWaiting) {
    make();
    on([](QJFenceMonitor& m) { m.startMonitoringFences({fence(1, "a")}); });
    locate(north(2000), kLon, 10, kQJLocationTypeGPS);
    on([](QJFenceMonitor& m) { m.startMonitoringFences({fence(2, "b")}); });
    locate(north(2000), kLon, 10, kQJLocationTypeGPS);
    const double a = record(fence(1, "a")).lastDistance;
    // Three seconds and five metres after the previous fix is too close to judge again. Fence a,
    // which is already known, keeps its distance from 2000 m; fence c has just started with an
    // unknown status, so the same fix is judged for it and makes it Outside.
    wait(3);
    on([](QJFenceMonitor& m) { m.startMonitoringFences({fence(3, "c")}); });
    locate(north(2005), kLon, 10, kQJLocationTypeGPS);
    EXPECT_EQ(record(fence(1, "a")).lastDistance, a);
    EXPECT_EQ(record(fence(3, "c")).lastStatus, FT::Outside);
}

TEST_F(FenceMonitorTest, ConservativeEntrySequences) {
    const uint64_t flags = kFenceFlagEntry | kFenceFlagExit | kFenceFlagConservativeEntry;
    make();
    // Not settled: the entry waits for the settled state, then the next Inside judgement reports it.
    on([&](QJFenceMonitor& m) { m.startMonitoringFences({fence(1, "a", 200, flags)}); });
    // The first judgement takes the fence from Unknown to Outside and is not reported, so the list
    // is still empty at the check below. It is needed so that the next fix counts as an entry.
    locate(north(3000), kLon, 10, kQJLocationTypeGPS);
    wait(20);
    locate(kLat, kLon, 5, kQJLocationTypeGPS);
    EXPECT_TRUE(fHeard.of(kNotificationFenceStatusChanged).empty());
    EXPECT_EQ(record(fence(1, "a", 200, flags)).settledInsideStatus, kSettledStateNo);
    EXPECT_TRUE(fLog.contains("has not achieved settled state yet"));
    // Reaching the settled state judges the waiting fence again without a new location: the entry
    // held back above is reported now and the record's settled status changes from No to Yes.
    on([](QJFenceMonitor& m) { m.handleSettled(); });
    auto heard = fHeard.of(kNotificationFenceStatusChanged);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].status, FT::Inside);
    EXPECT_EQ(record(fence(1, "a", 200, flags)).settledInsideStatus, kSettledStateYes);
    wait(20);
    // Leaving needs no settled state: the conservative flag delays the entry only, and the exit is
    // reported at once as the second notification.
    locate(north(3000), kLon, 10, kQJLocationTypeGPS);
    heard = fHeard.of(kNotificationFenceStatusChanged);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].status, FT::Outside);
}

TEST_F(FenceMonitorTest, ConservativeEntryWhileSettledNotifiesAtOnceThenAgain) {
    const uint64_t flags = kFenceFlagEntry | kFenceFlagConservativeEntry;
    make();
    on([&](QJFenceMonitor& m) {
        m.startMonitoringFences({fence(1, "a", 200, flags), fence(2, "s")});
        // The second fence exists to hold the settled need. It keeps the watch on, so that
        // handleSettled() can set the state to Yes before the conservative fence is entered.
        m.setSettledNeed(fence(2, "s"));
        m.handleSettled();
    });
    locate(north(3000), kLon, 10, kQJLocationTypeGPS);
    wait(20);
    fHeard.items.clear();
    locate(kLat, kLon, 5, kQJLocationTypeGPS);
    // Both fences have the same centre and radius, so the fix that enters one enters the other.
    // Only notifications for a are counted.
    auto ofA = [&] {
        std::vector<NotificationData> out;
        for (const auto& d : fHeard.of(kNotificationFenceStatusChanged))
            if (d.fence.identifier == "a")
                out.push_back(d);
        return out;
    };
    auto heard = ofA();
    ASSERT_EQ(heard.size(), 1u);
    // The entry is reported at once, yet the record still says No. The next Inside fix, 20 s
    // later, reports Inside a second time and only then sets Yes, so a client can receive two
    // Inside notifications for one stay.
    EXPECT_EQ(record(fence(1, "a", 200, flags)).settledInsideStatus, kSettledStateNo);
    wait(20);
    locate(kLat, kLon, 5, kQJLocationTypeGPS);
    heard = ofA();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].status, FT::Inside);
    EXPECT_EQ(record(fence(1, "a", 200, flags)).settledInsideStatus, kSettledStateYes);
}

// The flags filter what is sent, not what is recorded. The entry is stored silently, and that
// stored state is what makes the later move to 3000 m an exit; the notification shows it as the
// previous status, Inside.
TEST_F(FenceMonitorTest, ExitOnlyFenceReportsItsExitButNotItsEntry) {
    make();
    on([&](QJFenceMonitor& m) { m.startMonitoringFences({fence(1, "x", 200, kFenceFlagExit)}); });
    locate(kLat, kLon, 5, kQJLocationTypeGPS);
    EXPECT_TRUE(fHeard.of(kNotificationFenceStatusChanged).empty());
    EXPECT_TRUE(fLog.contains("not interested in entry"));
    wait(20);
    locate(north(3000), kLon, 10, kQJLocationTypeGPS);
    auto heard = fHeard.of(kNotificationFenceStatusChanged);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].status, FT::Outside);
    EXPECT_EQ(heard[0].fence.lastStatus, FT::Inside);
}

// A coarse judgement with Wi-Fi off used to set the last check time to twice now, so the next change
// carried a change time far in the future (a negative latency).
TEST_F(FenceMonitorTest, CoarseJudgementLeavesTheLastCheckTimeAlone) {
    make();
    on([](QJFenceMonitor& m) { m.startMonitoringFences({fence()}); });
    locate(kLat, kLon, 5, kQJLocationTypeGPS);
    const double gpsCheck = record(fence()).lastLocCheck;
    EXPECT_EQ(gpsCheck, now());
    wait(30);
    // 300 m out with an accuracy of 1000 m covers both sides of the 200 m boundary, so this fix
    // cannot tell when the device was last surely inside.
    locate(north(300), kLon, 1000, kQJLocationTypeCell);
    EXPECT_EQ(record(fence()).lastLocCheck, gpsCheck);
    wait(30);
    fHeard.items.clear();
    locate(north(5000), kLon, 10, kQJLocationTypeGPS);
    auto heard = fHeard.of(kNotificationFenceStatusChanged);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].status, FT::Outside);
    // The change time is the last exact check before the change, not the time of the fix that
    // revealed it. The GPS fix at 0 s was Inside, the coarse one at 30 s does not count, and the
    // exit seen at 60 s carries the time 0 s.
    EXPECT_EQ(heard[0].fence.changeTime, gpsCheck);
    EXPECT_LE(heard[0].fence.changeTime, now());
}

TEST_F(FenceMonitorTest, TriggersWithinTwoSecondsGiveOneLook) {
    make();
    powerWifi(true);
    on([](QJFenceMonitor& m) { m.startMonitoringFences({fence()}); });
    // Taken after the fence is started, since the start itself may ask for a scan; the wait then
    // clears the scan spacing, so the spacing cannot hold back the look that is counted.
    const int before = fWorld.wifiRequests;
    wait(200);
    on([](QJFenceMonitor& m) {
        m.triggerReceived("a", false);
        m.triggerReceived("b", true);
    });
    wait(1);
    on([](QJFenceMonitor& m) {
        // The window runs from the first trigger and later ones do not extend it. Triggers arrive
        // at 0, 0 and 1 s; at 2.5 s the look has been taken, whereas a window restarted by the
        // last trigger would be open until 3 s. One request covers all three.
        m.triggerReceived("c", false);
        EXPECT_TRUE(m.isConsolidatedTriggerPending());
    });
    wait(1.5);
    EXPECT_EQ(fWorld.wifiRequests, before + 1);
    on([](QJFenceMonitor& m) {
        EXPECT_FALSE(m.isConsolidatedTriggerPending());
        EXPECT_EQ(m.watchdogStage(), 1); // the second trigger asked for the watchdog
    });
}

TEST_F(FenceMonitorTest, TriggerIgnoredWhenTheNearestFenceIsFar) {
    // Without consolidation a trigger is handled within the call, so its result can be checked
    // straight away. The other watchdog tests use the setting for the same reason.
    setting("FenceMonitorIsConsolidateTriggersEnabled", PVBoolean::create(false));
    make();
    powerWifi(true);
    on([](QJFenceMonitor& m) { m.startMonitoringFences({fence()}); });
    const int before = fWorld.wifiRequests;
    on([&](QJFenceMonitor& m) {
        // The nearest fence was 100 km away only 10 s ago, so the device cannot be close to a
        // boundary and the scan is saved. The log line checked below shows that distance was the
        // reason.
        m.setMinDistanceToFence(100000, now() - 10);
        m.triggerReceived("far", true);
    });
    EXPECT_EQ(fWorld.wifiRequests, before);
    EXPECT_TRUE(fLog.contains("Fence: ignoring trigger event"));
}

TEST_F(FenceMonitorTest, TwoWatchdogExpiriesLeadToGnssAndNoWifiArea) {
    setting("FenceMonitorIsConsolidateTriggersEnabled", PVBoolean::create(false));
    make();
    powerWifi(true);
    on([](QJFenceMonitor& m) { m.startMonitoringFences({fence()}); });
    wait(4000); // past the scan spacing and an hour since the (never started) last GNSS session
    const int before = fWorld.wifiRequests;
    // Sequence from here: at 0 s the trigger asks for a scan and enters stage 1; at 30 s the first
    // expiry asks again, starts GNSS and enters stage 2; at 60 s the second expiry stops GNSS,
    // returns to stage 0 and treats the place as one without Wi-Fi locations.
    on([](QJFenceMonitor& m) { m.triggerReceived("look", true); });
    EXPECT_EQ(fWorld.wifiRequests, before + 1);
    wait(30);
    on([](QJFenceMonitor& m) {
        EXPECT_EQ(m.watchdogStage(), 2);
        EXPECT_TRUE(m.isGnssSessionRunning());
    });
    EXPECT_EQ(fWorld.wifiRequests, before + 2);
    EXPECT_EQ(fWorld.gnssStarts, 1);
    wait(30);
    on([](QJFenceMonitor& m) {
        EXPECT_EQ(m.watchdogStage(), 0);
        EXPECT_FALSE(m.isGnssSessionRunning());
    });
    EXPECT_EQ(fWorld.gnssStops, 1);
    EXPECT_TRUE(fLog.contains("Fence: handleNoWifiVuvArea"));
}

TEST_F(FenceMonitorTest, EmptyScanWithoutReachabilityBringsTheWatchdogForward) {
    setting("FenceMonitorIsConsolidateTriggersEnabled", PVBoolean::create(false));
    fWorld.gnssSupported = false;
    make();
    powerWifi(true);
    on([](QJFenceMonitor& m) { m.startMonitoringFences({fence()}); });
    wait(200);
    on([](QJFenceMonitor& m) { m.triggerReceived("look", true); });
    // Reachability is lost only after the trigger, so the watchdog is already running with its
    // normal 30 s when the scan result arrives. The scan in fWorld has no access points.
    fWorld.reachable = false;
    on([](QJFenceMonitor& m) {
        m.onWifiNotificationScan(3);
        // Without reachability a retry would not help, so the counter goes straight to 3 and none
        // is made.
        EXPECT_EQ(m.scanRetryCounter(), 3);
    });
    wait(5.5);
    on([](QJFenceMonitor& m) { EXPECT_EQ(m.watchdogStage(), 2); }); // expired at 5 s, not 30 s
}

// After the first expiry (second request, GNSS on), failed scans with reachability ask again twice; a
// trigger within the scan spacing then asks for a recovery scan only once both retries are spent.
TEST_F(FenceMonitorTest, FailedScansRetryTwiceThenATriggerAsksForARecoveryScan) {
    for (int errors : {1, 2, 3}) {
        // Set again in each round, because the TearDown at the end of the previous one removed it.
        setting("FenceMonitorIsConsolidateTriggersEnabled", PVBoolean::create(false));
        make();
        powerWifi(true);
        on([](QJFenceMonitor& m) { m.startMonitoringFences({fence()}); });
        wait(4000);
        const int before = fWorld.wifiRequests;
        on([](QJFenceMonitor& m) { m.triggerReceived("look", true); });
        wait(30); // first expiry: stage 2, the retries from 0
        on([](QJFenceMonitor& m) { EXPECT_TRUE(m.isGnssSessionRunning()); });
        for (int i = 0; i < errors; ++i)
            on([](QJFenceMonitor& m) { m.onWifiNotificationScan(4); });
        on([&](QJFenceMonitor& m) { EXPECT_EQ(m.scanRetryCounter(), std::min(errors, 2)) << errors; });
        // The 2 stands for the trigger and the first expiry; each failed scan adds a request, up
        // to two. One error gives 3 requests, two errors give 4, and three errors also give 4, as
        // the last one finds the retries spent.
        EXPECT_EQ(fWorld.wifiRequests, before + 2 + std::min(errors, 2)) << errors;
        wait(29); // 59 s after the scan, before the second expiry
        on([](QJFenceMonitor& m) { m.triggerReceived("again", false); });
        // With one error a retry is still left and the trigger is held back by the scan spacing,
        // so the total stays 3. With two or three errors the trigger adds a recovery scan and the
        // total becomes 5.
        EXPECT_EQ(fWorld.wifiRequests, before + 2 + std::min(errors, 2) + (errors >= 2 ? 1 : 0)) << errors;
        EXPECT_EQ(fLog.contains("Fence: startScan, requesting a receovery scan"), errors >= 2) << errors;
        // Ends the round with a complete rebuild, so the next one starts with a new monitor at
        // stage 0. The log is cleared in between, or the recovery line of the second round would
        // satisfy the third. The last SetUp pairs with the TearDown that the test framework runs.
        TearDown();
        fLog.clear();
        SetUp();
    }
}

TEST_F(FenceMonitorTest, WifiPowerOffInStageOneResetsTheWatchdog) {
    setting("FenceMonitorIsConsolidateTriggersEnabled", PVBoolean::create(false));
    make();
    powerWifi(true);
    on([](QJFenceMonitor& m) { m.startMonitoringFences({fence()}); });
    wait(200);
    on([](QJFenceMonitor& m) {
        m.triggerReceived("look", true);
        EXPECT_EQ(m.watchdogStage(), 1);
        m.onWifiNotificationState(1, false);
        EXPECT_EQ(m.watchdogStage(), 0);
    });
    // Long enough for two periods of 30 s. The stage staying 0 and the absent log line together
    // show that the timer itself was cancelled, not just the stage number.
    wait(60);
    on([](QJFenceMonitor& m) { EXPECT_EQ(m.watchdogStage(), 0); });
    EXPECT_FALSE(fLog.contains("loc watchdog expired"));
}

TEST_F(FenceMonitorTest, TrackingWakeIntervals) {
    make();
    // The interval depends on the distance and on how old it is. 200 km measured 100 s ago allows
    // about 2172 s of sleep, while 10 km measured now gives 900 s. The same 200 km gives just 900
    // s once it is 1800 s old, since the device may have come much closer.
    struct Case {
        double distance, age, interval;
    } cases[] = {{200000, 100, 2172.2222}, {10000, 0, 900}, {200000, 1800, 900}};
    on([](QJFenceMonitor& m) { m.startMonitoringFences({fence()}); });
    for (const auto& c : cases) {
        on([&](QJFenceMonitor& m) {
            m.engageContinuousTrackingIfNeeded();
            EXPECT_TRUE(m.isContinuousTrackingEngaged());
            m.setMinDistanceToFence(c.distance, now() - c.age);
            m.onContinousTrackingTimer(); // forgets the armed time and arms anew
            EXPECT_NEAR(m.nextTrackingWake() - now(), c.interval, 0.01) << c.distance << " " << c.age;
            // Re-arming within 30 s of the armed time leaves it.
            const double armed = m.nextTrackingWake();
            m.scheduleNextTrackingWake();
            EXPECT_EQ(m.nextTrackingWake(), armed);
        });
        wait(25);
    }
}

// Continuous tracking keeps one motion alarm (trigger 6 held 900 s) armed; its firing is a trigger that
// starts a delayed-trigger series, and the next engagement arms a new one.
TEST_F(FenceMonitorTest, TrackingArmsOneActivityAlarmThatFiresOnce) {
    trackNearAFenceWithActivityAlarms();
    auto armed = fConcentrator->copyAlarmInfo();
    ASSERT_EQ(armed.size(), 1u);
    EXPECT_EQ(armed[0].trigger, 6u);
    EXPECT_EQ(armed[0].duration, 900.0);
    // Plays the coprocessor's part by reporting the same trigger and duration that were armed. The
    // alarm is used up by this, so the list is empty afterwards until tracking is engaged again.
    fConcentrator->alarmHandler(6, 900, false);
    pvtest::drain();
    EXPECT_TRUE(fLog.contains("Fence: activityAlarmHandler"));
    EXPECT_TRUE(fConcentrator->copyAlarmInfo().empty());
    // Delayed triggers are 100 s apart, so half a second more shows exactly the first of the
    // series.
    wait(100.5);
    on([](QJFenceMonitor& m) { EXPECT_EQ(m.delayedTriggerCount(), 1); });
    on([](QJFenceMonitor& m) { m.engageContinuousTrackingIfNeeded(); });
    EXPECT_EQ(fConcentrator->copyAlarmInfo().size(), 1u);
}

// The concentrator fires an alarm from the coprocessor's side while the monitor's silo is busy, so the
// handler waits in the silo's queue; the monitor releases that alarm and arms the next one before the
// handler runs. The late handler is the released alarm's: no trigger, and the next alarm stays armed.
TEST_F(FenceMonitorTest, AnAlarmReleasedWhileItsFiringWaitsLeavesTheNextOneArmed) {
    trackNearAFenceWithActivityAlarms();
    ASSERT_EQ(fConcentrator->copyAlarmInfo().size(), 1u);
    // This lambda occupies the silo, so the handler queued by the firing cannot run until it
    // returns. Release and re-arming therefore happen first, which is the order the test needs;
    // split over two on() calls, the handler would run in between.
    on([&](QJFenceMonitor& m) {
        fConcentrator->alarmHandler(6, 900, false);
        m.stopMonitoringFences({fence()}); // tracking disengages: the fired alarm is released
        m.startMonitoringFences({fence()});
        m.engageContinuousTrackingIfNeeded(); // engages again: a new alarm
        EXPECT_TRUE(m.isContinuousTrackingEngaged());
    });
    pvtest::drain();
    EXPECT_EQ(fConcentrator->copyAlarmInfo().size(), 1u) << "the new alarm must stay armed";
    EXPECT_FALSE(fLog.contains("Fence: activityAlarmHandler"));
    // The new alarm works as any other: its firing is a trigger.
    fConcentrator->alarmHandler(6, 900, false);
    pvtest::drain();
    EXPECT_TRUE(fLog.contains("Fence: activityAlarmHandler"));
    EXPECT_TRUE(fConcentrator->copyAlarmInfo().empty());
}

TEST_F(FenceMonitorTest, CarBluetoothArmsDelayedTriggersOnlyNearAFence) {
    // A hands-free car kit's class of device (audio service, audio/video, hands-free) and its type.
    auto device = [](uint32_t type, uint32_t deviceClass = 0x200408) {
        QJBluetoothService_Type::Device d;
        d.deviceType = type;
        d.deviceClass = deviceClass;
        return d;
    };
    make();
    on([](QJFenceMonitor& m) { m.startMonitoringFences({fence()}); });
    on([&](QJFenceMonitor& m) {
        // At 20 km the car is too far from any fence for delayed triggers to be worth a wake; at
        // 10 km, below, the same kind of event starts the series.
        m.setMinDistanceToFence(20000, now());
        m.onBluetoothNotification(4, device(22));
    });
    EXPECT_TRUE(fLog.contains("Fence: ignore delayed trigger"));
    on([&](QJFenceMonitor& m) {
        m.setMinDistanceToFence(10000, now());
        m.onBluetoothNotification(5, device(17));
        m.onBluetoothNotification(4, device(3, 17)); // a class of 17 is no car's
        EXPECT_EQ(m.getRecentEvents() & 1u, 1u); // the car bit
    });
    EXPECT_TRUE(fLog.contains("not a car bluetooth device (3)"));
    wait(100.5);
    on([](QJFenceMonitor& m) { EXPECT_EQ(m.delayedTriggerCount(), 1); });
    // Three delayed triggers, 100 s apart, then no more.
    wait(100.5);
    // Four waits make 402 s in all. The triggers come at about 100, 200 and 300 s, and the fourth
    // wait shows that the count stays at 3.
    wait(100.5);
    wait(100.5);
    on([](QJFenceMonitor& m) { EXPECT_EQ(m.delayedTriggerCount(), 3); });
    EXPECT_TRUE(fLog.contains("Fence: scheduleNextTriggerWake, no more delayed triggers"));
}

TEST_F(FenceMonitorTest, TetherTriggersCanBeSwitchedOff) {
    setting("FenceMonitorIsTriggerOnTether", PVBoolean::create(false));
    make();
    on([](QJFenceMonitor& m) {
        m.startMonitoringFences({fence()});
        // With the switch off, this notification logs why it is ignored and opens no consolidation
        // window.
        m.onBatteryNotification(50, false, true, false);
        EXPECT_FALSE(m.isConsolidatedTriggerPending());
    });
    EXPECT_TRUE(fLog.contains("Fence: tether triggers are disabled"));
}

// The monitor as the daemon wires it, against the real daemon status and Bluetooth service over the
// simulated radio, power source and Bluetooth stack: airplane mode on cancels every wake, off is a
// trigger, a charger plugged in is a trigger that marks the tether event, and a car kit connecting near a
// fence starts a delayed-trigger series.
TEST_F(FenceMonitorTest, DaemonStatusAndBluetoothReachTheMonitorAsTheDaemonWiresIt) {
    // Sets up the simulated platform and registers the services before the monitor exists, so that
    // it finds them when it connects. The charger starts unplugged, which makes plugging it in
    // later a real change. It is a local object, so its reset runs when the test body ends, before
    // the fixture's TearDown.
    struct Platform {
        Platform() {
            QJDaemonStatusAdapter::registerServiceClass();
            QJBluetoothServiceRegisterService();
            pvsim::Radio::reset();
            pvsim::PowerSources::reset();
            pvsim::Bluetooth::reset();
            charger(false);
            QJCommonSetLocationServicesForced(true);
        }
        ~Platform() {
            QJCommonSetLocationServicesForced(false);
            pvsim::Radio::reset();
            pvsim::PowerSources::reset();
            pvsim::Bluetooth::reset();
        }
        static void charger(bool connected) {
            pvsim::PowerSources::set(
                1, PVDictionary::create({{"CurrentCapacity", PVNumber::createSInt64(50)},
                                         {"MaxCapacity", PVNumber::createSInt64(100)},
                                         {"ExternalConnected", PVBoolean::create(connected)},
                                         {"FullyCharged", PVBoolean::create(false)}}));
        }
    } platform;
    fSilo->sync([&] { fMonitor = std::make_shared<QJFenceMonitor>(fUniverse, nullptr, fStore); });
    pvtest::drain();
    on([&](QJFenceMonitor& m) {
        m.startMonitoringFences({fence()});
        // 1000 m is near enough that the triggers below are not ignored for distance.
        m.setMinDistanceToFence(1000, now());
        m.engageContinuousTrackingIfNeeded();
        EXPECT_TRUE(m.isContinuousTrackingEngaged());
        EXPECT_GT(m.nextTrackingWake(), now());
    });
    wait(5);

    pvsim::Radio::setAirplaneMode(true);
    pvtest::drain();
    EXPECT_TRUE(fLog.contains("Fence: Got kNotificationAirplaneMode, airplaneMode, 1"));
    on([](QJFenceMonitor& m) {
        EXPECT_FALSE(m.isContinuousTrackingEngaged());
        EXPECT_EQ(m.nextTrackingWake(), 0);
        EXPECT_FALSE(m.isConsolidatedTriggerPending());
    });

    pvsim::Radio::setAirplaneMode(false);
    pvtest::drain();
    on([&](QJFenceMonitor& m) {
        EXPECT_TRUE(m.isConsolidatedTriggerPending());
        EXPECT_TRUE(m.isContinuousTrackingEngaged());
        EXPECT_GT(m.nextTrackingWake(), now());
    });
    // Lets the two-second window of the previous trigger run out. Otherwise the pending check
    // after the charger event could pass on the old trigger.
    wait(5);

    Platform::charger(true);
    pvtest::drain();
    EXPECT_TRUE(fLog.contains("Fence: Got kNotificationBattery"));
    on([](QJFenceMonitor& m) {
        EXPECT_TRUE(m.isConsolidatedTriggerPending());
        EXPECT_EQ(m.getRecentEvents() & (1u << QJFenceMonitor::kEventTether), 1u << QJFenceMonitor::kEventTether);
    });
    wait(5);

    // A hands-free car kit (device type 17) connects: service event kind 0, event 1.
    const pvsim::Bluetooth::DeviceSpec car{"00:1a:2b:3c:4d:5e", "My car", "Car kit", 17, 0x200408, 0x30, false};
    on([&](QJFenceMonitor& m) { m.setMinDistanceToFence(1000, now()); });
    // The event marks the car bit at once, but the delayed count is still 0; it becomes 1 after
    // the first interval of 100 s.
    pvsim::Bluetooth::raiseServiceEvent(car, 0x4, 0, 1, 0);
    pvtest::drain();
    EXPECT_TRUE(fLog.contains("Fence: Got kNotificationTriggerReceived from Bluetooth"));
    on([](QJFenceMonitor& m) {
        EXPECT_EQ(m.getRecentEvents() & (1u << QJFenceMonitor::kEventCarBluetooth),
                  1u << QJFenceMonitor::kEventCarBluetooth);
        EXPECT_EQ(m.delayedTriggerCount(), 0);
    });
    wait(100.5);
    on([](QJFenceMonitor& m) { EXPECT_EQ(m.delayedTriggerCount(), 1); });

    // The Bluetooth service keeps one working object per process: it goes with the services here.
    fSilo->sync([&] {
        // The monitor and the services are taken down here, while the simulated platform is still
        // in place. TearDown then finds no monitor and skips that step.
        fMonitor->shutdown();
        fMonitor.reset();
    });
    pvtest::drain();
    fVendor->retireAllServices();
    pvtest::drain();
    QJBluetoothServiceAdapter::forgetWorkingObjectForTesting();
    pvtest::drain();
}

// The companion arriving nearby with no fence allowed nearby cancels every wake, its leaving is a trigger;
// the sub-monitors' delayed triggers arm the de-association and the delayed-trigger wakes, and a Wi-Fi
// trigger that says so cancels the de-association wake.
TEST_F(FenceMonitorTest, CompanionAndSubMonitorEventsArmCancelOrTrigger) {
    make();
    on([&](QJFenceMonitor& m) {
        m.startMonitoringFences({fence()});
        m.setMinDistanceToFence(1000, now());
        m.engageContinuousTrackingIfNeeded();
    });
    wait(5);
    on([&](QJFenceMonitor& m) {
        m.onCompanionNotification(5, true);
        // A next wake of 0 means that none is armed.
        EXPECT_EQ(m.nextTrackingWake(), 0);
        EXPECT_FALSE(m.isConsolidatedTriggerPending());
        m.onCompanionNotification(5, false);
        EXPECT_TRUE(m.isConsolidatedTriggerPending());
    });
    EXPECT_TRUE(fLog.contains("Stop monitoring, nearby"));
    // Lets the trigger from the companion's leaving be handled, so it does not run into the cases
    // below.
    wait(5);

    struct Case {
        const char* what;
        bool cell;
        Notification first;
        bool cancelFlag; // a Wi-Fi trigger after the first, asking to cancel the de-association wake
        const char* fired;
    } cases[] = {
        {"cell delayed trigger", true, kNotificationDelayTriggerReceived, false, "Fence: onDelayedTriggerTimer"},
        {"wifi delayed trigger", false, kNotificationDelayTriggerReceived, false, "Fence: onDeAssTriggerTimer"},
        {"wifi delayed trigger, then cancelled", false, kNotificationDelayTriggerReceived, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fLog.clear();
        on([&](QJFenceMonitor& m) {
            // Measured anew for each case, because the waits of the previous one have made the
            // distance several hundred seconds old.
            m.setMinDistanceToFence(1000, now());
            NotificationData d;
            if (c.cell)
                m.onCellMonitorNotification(c.first, d);
            else
                m.onWifiMonitorNotification(c.first, d);
            if (c.cancelFlag) {
                d.cancelDelayedDeAssociationTrigger = true;
                m.onWifiMonitorNotification(kNotificationTriggerReceived, d);
            }
        });
        wait(100.5);
        if (c.fired)
            EXPECT_TRUE(fLog.contains(c.fired));
        else
            EXPECT_FALSE(fLog.contains("Fence: onDeAssTriggerTimer"));
        // Let any series end before the next case.
        for (int i = 0; i < 4; ++i)
            wait(100.5);
    }
}

TEST_F(FenceMonitorTest, WifiDownloadRequestReachesTheClientsUnchanged) {
    make();
    NotificationData d;
    d.fence = fence(4, "dl");
    // The monitor only passes this request on. The fence was never started, which shows that no
    // record is needed for forwarding.
    on([&](QJFenceMonitor& m) { m.onWifiMonitorNotification(kNotificationFenceDownloadRequest, d); });
    auto heard = fHeard.of(kNotificationFenceDownloadRequest);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].fence.identifier, "dl");
}

// A simulated location may carry the retired server-location type, which the judging treats as a broken
// invariant: it is dropped at the entry instead of ending the daemon.
TEST_F(FenceMonitorTest, RetiredLocationTypeIsDroppedAtTheEntry) {
    make();
    on([](QJFenceMonitor& m) { m.startMonitoringFences({fence()}); });
    locate(kLat, kLon, 5, kQJLocationTypeWifiLegacy);
    EXPECT_TRUE(fLog.contains("#Warning Fence: Ignoring location of the retired type"));
    EXPECT_EQ(record(fence()).lastStatus, FT::Unknown);
}

// The routine monitor double: records the settled-trigger requests and keeps the delegate that the proxy
// hands it, so a test can answer with a trigger.
namespace {
using routinetest::RoutineLog;
// A named array with static storage, because a string literal cannot be a template argument.
inline constexpr char kFenceRoutineMonitorSilo[] = "FakeFenceRoutineMonitorSilo";
using FakeRoutineMonitor = routinetest::FakeRoutineMonitor<kFenceRoutineMonitorSilo>;
} // namespace

// Over the daemon's own side with the routine monitor double: the settled trigger that comes back through
// the monitor's delegate decides long before the 300 s fallback, and one that arrives after the monitor
// went is dropped.
TEST_F(FenceMonitorTest, SettledTriggerThroughTheRoutineMonitorDecidesBeforeTheFallback) {
    QJRegisterServiceClass<FakeRoutineMonitor>("QJRoutineMonitorAdapter");
    fSilo->sync([&] {
        fMonitor = std::make_shared<QJFenceMonitor>(fUniverse, nullptr, fStore);
        // Called inside the block that builds the monitor, so the settled need is in place before
        // any message from the routine monitor can be handled in this silo.
        fMonitor->startMonitoringFences({fence(1, "a")});
        EXPECT_TRUE(fMonitor->setSettledNeed(fence(1, "a")));
    });
    pvtest::drain();
    // The test holds its own reference to the delegate, so it can still send a trigger at the end,
    // when the monitor is gone.
    std::shared_ptr<QJRoutineMonitorClientProtocol> delegate;
    {
        std::lock_guard<std::mutex> g(RoutineLog::lock());
        // The plus sign records a start and the minus sign a stop of trigger type 128. Exactly one
        // entry means that the need was passed on once.
        EXPECT_EQ(RoutineLog::calls(), std::vector<std::string>{"+128"});
        delegate = RoutineLog::delegate();
    }
    ASSERT_TRUE(delegate);
    wait(10);
    delegate->onScenarioTrigger("YKScenarioTriggerUnsettled");
    pvtest::drain();
    on([](QJFenceMonitor& m) { EXPECT_EQ(m.settledState(), kSettledStateNo); });
    delegate->onScenarioTrigger("YKScenarioTriggerSettled");
    pvtest::drain();
    on([](QJFenceMonitor& m) { EXPECT_EQ(m.settledState(), kSettledStateYes); });
    EXPECT_TRUE(fLog.contains("Fence: received scenario trigger"));
    // Only 10 s of the 300 s have passed, so the Yes above can have come from the trigger alone.
    EXPECT_FALSE(fLog.contains("Fence: settled timer expired"));

    on([](QJFenceMonitor& m) { EXPECT_TRUE(m.clearSettledNeed(fence(1, "a"))); });
    {
        std::lock_guard<std::mutex> g(RoutineLog::lock());
        EXPECT_EQ(RoutineLog::calls(), (std::vector<std::string>{"+128", "-128"}));
        // The log is shared by the whole process, so it is emptied and its reference to the
        // delegate is dropped for the tests that follow.
        RoutineLog::calls().clear();
        RoutineLog::delegate().reset();
    }
    fSilo->sync([&] {
        fMonitor->shutdown();
        fMonitor.reset();
    });
    pvtest::drain();
    // There is no state left to check: the test passes if this late trigger reaches the delegate
    // and is dropped without touching the destroyed monitor.
    delegate->onScenarioTrigger("YKScenarioTriggerSettled");
    pvtest::drain();
}

TEST_F(FenceMonitorTest, AdapterNeedsAMonitorAndDropsTriggersOnceInvalid) {
    make();
    EXPECT_EQ(QJFenceMonitorAdapter::initWithFenceMonitor(nullptr), nullptr);
    on([](QJFenceMonitor& m) {
        auto adapter = QJFenceMonitorAdapter::initWithFenceMonitor(&m);
        ASSERT_TRUE(adapter);
        EXPECT_TRUE(adapter->valid());
        EXPECT_EQ(adapter->fenceMonitor(), &m);
        m.startMonitoringFences({fence(1, "a")});
        // The need is what makes the monitor watch; without it a settled trigger is ignored even
        // through a valid adapter, and the last check would fail.
        m.setSettledNeed(fence(1, "a"));
        // While the flag is off, triggers are dropped and not kept for later: the state stays No
        // until the adapter is valid again and a new trigger arrives.
        adapter->setValid(false);
        adapter->onScenarioTrigger("YKScenarioTriggerSettled");
        EXPECT_EQ(m.settledState(), kSettledStateNo);
        adapter->setValid(true);
        adapter->onScenarioTrigger("YKScenarioTriggerSettled");
        EXPECT_EQ(m.settledState(), kSettledStateYes);
    });
}

// A settled trigger the routine monitor sent before the watch stopped arrives after it: it must not mark
// the device settled, or the next conservative entry would be reported without the settled state.
TEST_F(FenceMonitorTest, ASettledTriggerAfterTheWatchStoppedLeavesTheNextConservativeEntryWaiting) {
    const uint64_t flags = kFenceFlagEntry | kFenceFlagExit | kFenceFlagConservativeEntry;
    const Fence a = fence(1, "a", 200, flags);
    make();
    std::shared_ptr<QJFenceMonitorAdapter> adapter;
    on([&](QJFenceMonitor& m) {
        adapter = QJFenceMonitorAdapter::initWithFenceMonitor(&m);
        m.startMonitoringFences({a});
    });
    auto trigger = [&] {
        // Delivered on the silo, as the adapter calls straight into the monitor. The drain in on()
        // makes the notification visible to the next line.
        on([&](QJFenceMonitor&) { adapter->onScenarioTrigger("YKScenarioTriggerSettled"); });
    };
    locate(north(3000), kLon, 10, kQJLocationTypeGPS);
    wait(20);
    locate(kLat, kLon, 5, kQJLocationTypeGPS);
    on([](QJFenceMonitor& m) { EXPECT_TRUE(m.isSettledWatching()); });
    // The entry held back above is reported now. No fence needs the settled state any longer, so
    // the watch stops and the state returns to Unknown, which sets up the late trigger below.
    trigger();
    ASSERT_EQ(fHeard.of(kNotificationFenceStatusChanged).size(), 1u);
    on([](QJFenceMonitor& m) {
        EXPECT_FALSE(m.isSettledWatching());
        EXPECT_EQ(m.settledState(), kSettledStateUnknown);
    });
    trigger();
    on([](QJFenceMonitor& m) { EXPECT_EQ(m.settledState(), kSettledStateUnknown); });
    EXPECT_TRUE(fLog.contains("Fence: settled trigger while not watching the settled state, ignored"));
    wait(20);
    locate(north(3000), kLon, 10, kQJLocationTypeGPS);
    ASSERT_EQ(fHeard.of(kNotificationFenceStatusChanged).size(), 2u);
    wait(20);
    // The second entry has to wait again: the count stays at 2, for the first entry and the exit,
    // and the state is No because a new watch has begun. Had the late trigger been remembered as
    // Yes, this entry would have been reported here.
    locate(kLat, kLon, 5, kQJLocationTypeGPS);
    EXPECT_EQ(fHeard.of(kNotificationFenceStatusChanged).size(), 2u);
    EXPECT_EQ(record(a).settledInsideStatus, kSettledStateNo);
    on([](QJFenceMonitor& m) { EXPECT_EQ(m.settledState(), kSettledStateNo); });
    trigger();
    const auto heard = fHeard.of(kNotificationFenceStatusChanged);
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[2].status, FT::Inside);
}

// Over the daemon's own side: the daemon status service's airplane mode reaches the monitor, whose Wi-Fi
// sub-monitor recalculates and asks it to look at continuous tracking again; each callback runs inside
// the activity named after its handler (the entry's debug line names it, without a second "QJ: ").
TEST_F(FenceMonitorTest, OutsideNotificationsReachTheirHandlersInsideTheirActivities) {
    QJRegisterServiceClass<QJDaemonStatusAdapter>("QJDaemonStatusForFenceMonitorTest");
    // The vendor now gives out the class registered above whenever the daemon status is asked for,
    // so this test does not depend on what other tests registered under the usual name.
    fVendor->setServiceReplacementMap({{"QJDaemonStatus", "QJDaemonStatusForFenceMonitorTest"}},
                                      QJServiceVendor::kMissBehaviorSameName);
    pvsim::Radio::reset();
    pvtest::LogCapture notifier({.category = "Notifier"}, kPVLogTypeDebug);
    fSilo->sync([&] { fMonitor = std::make_shared<QJFenceMonitor>(fUniverse, nullptr, fStore); });
    pvtest::drain();
    EXPECT_FALSE(fLog.contains("Fence: can't check airplane mode"));
    pvsim::Radio::setAirplaneMode(true);
    // The Wi-Fi sub-monitor delays its recalculation, so time has to pass that delay before its
    // request to look at tracking again can appear.
    wait(QJFenceMonitorWifi::kRecalculateDelay + 1);
    EXPECT_TRUE(fLog.contains("Fence: Got kNotificationAirplaneMode, airplaneMode, 1"));
    EXPECT_TRUE(fLog.contains("Fence: Got kNotificationReCheckContinuousEngagement"));
    for (const char* handler :
         {"\"QJFenceMonitor::onStatusNotification\"", "\"QJFenceMonitor::onWifiMonitorNotification\""})
        EXPECT_GE(notifier.count(handler), 1u) << handler;
    EXPECT_FALSE(notifier.contains("QJ: QJFenceMonitor::"));
    pvsim::Radio::reset();
}

// Over the daemon's routine monitor and its framework: the settled need starts the type-128 trigger once,
// the framework's trigger comes back through the monitor's delegate and decides, and the cleared need
// stops the trigger type again.
TEST_F(FenceMonitorTest, SettledTriggerThroughTheDaemonsRoutineMonitor) {
    // Under a name of its own: the routine monitor double of the other test is "QJRoutineMonitorAdapter".
    QJRegisterServiceClass<QJRoutineMonitor>("QJRoutineMonitorForFenceMonitorTest");
    fVendor->setServiceReplacementMap({{"QJRoutineMonitor", "QJRoutineMonitorForFenceMonitorTest"}},
                                      QJServiceVendor::kMissBehaviorSameName);
    YKRoutineSimulation::setScript(YKRoutineScript{});
    YKRoutineSimulation::resetCalls();
    auto countOf = [](const std::string& call) {
        const auto calls = YKRoutineSimulation::calls();
        return size_t(std::count(calls.begin(), calls.end(), call));
    };
    // A message takes several hops between the monitor's silo, the routine monitor's silo and the
    // simulated framework. Each round empties all three; the empty synchronous block returns only
    // after the silo has done its earlier work. Repeating this three times lets a request and its
    // answer get through.
    auto settle = [] {
        for (int i = 0; i < 3; ++i) {
            pvtest::drain();
            YKRoutineSimulation::drain();
            QJRoutineMonitor::getSilo()->sync([] {});
        }
        pvtest::drain();
    };
    fSilo->sync([&] {
        fMonitor = std::make_shared<QJFenceMonitor>(fUniverse, nullptr, fStore);
        fMonitor->startMonitoringFences({fence(1, "a")});
        EXPECT_TRUE(fMonitor->setSettledNeed(fence(1, "a")));
    });
    settle();
    EXPECT_EQ(countOf("startMonitoringScenarioTriggerOfType:128"), 1u);
    // Comes from the framework's end, so it passes through the real routine monitor on its way to
    // the monitor's delegate.
    YKRoutineSimulation::postTrigger(128, YKScenarioTrigger{128, "YKScenarioTriggerSettled", 5}, std::nullopt);
    settle();
    on([](QJFenceMonitor& m) { EXPECT_EQ(m.settledState(), kSettledStateYes); });
    EXPECT_TRUE(fLog.contains("Fence: received scenario trigger"));
    on([](QJFenceMonitor& m) { EXPECT_TRUE(m.clearSettledNeed(fence(1, "a"))); });
    settle();
    EXPECT_EQ(countOf("stopMonitoringScenarioTriggerOfType:128"), 1u);
    fSilo->sync([&] {
        fMonitor->shutdown();
        fMonitor.reset();
    });
    settle();
    // The services are retired and their remaining work is finished before the script is removed,
    // so the routine monitor does not meet a simulation without one while it is stopping.
    fVendor->retireAllServices();
    settle();
    YKRoutineSimulation::setScript(std::nullopt);
}

// The Wi-Fi location provider double of the daemon-side test below: it keeps the update requests.
namespace {
// Shared between the test and the provider's silo, so both the list and the installed flag are
// used under lock(). count() takes that lock itself and the mutex is not recursive: calling it
// with the lock held would block for good.
struct WifiRequests {
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<QJWifiLocationUpdateRequest>& list() {
        static std::vector<QJWifiLocationUpdateRequest> l;
        return l;
    }
    static bool& installed() {
        static bool b = false;
        return b;
    }
    static size_t count() {
        std::lock_guard<std::mutex> g(lock());
        return list().size();
    }
};

// Stands in the daemon as the Wi-Fi location provider but only records what it is asked for. It
// never scans or answers, so a test has to produce scan results by itself.
class FakeWifiLocationProvider : public QJLocationProviderAdapter, public virtual QJWifiLocationProviderProtocol {
public:
    FakeWifiLocationProvider()
        : QJLocationProviderAdapter(&QJWifiLocationProviderProtocol::protocolDescriptor(),
                                    &QJNotifierServiceClientProtocol::protocolDescriptor()) {}
    ~FakeWifiLocationProvider() override {
        // The provider belongs to this silo, so the last reference is moved into a block that
        // releases it there, whichever thread destroys the adapter.
        if (fProvider)
            getSilo()->async([p = std::move(fProvider)] {});
    }
    static QJSiloRef getSilo() {
        static QJSiloRef s = QJDispatchSilo::create("FakeFenceWifiProviderSilo");
        return s;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    // The class stays registered for the life of the process. This flag is what limits it to the
    // tests that switch it on.
    static bool isSupported() {
        std::lock_guard<std::mutex> g(WifiRequests::lock());
        return WifiRequests::installed();
    }
    void beginService() override {
        if (!fProvider)
            fProvider = std::make_shared<pvtest::RecordingProvider<140>>("wifi", universe());
        // Only a plain pointer is handed over; fProvider keeps the object alive for as long as the
        // adapter exists.
        setAdaptedNotifier(fProvider.get());
    }
    void endService() override { fProvider->shutdown(); }
    void emergencyStateChange(int32_t) override {}
    void requestLocationUpdateWithParameters(QJWifiLocationUpdateRequest request) override {
        std::lock_guard<std::mutex> g(WifiRequests::lock());
        WifiRequests::list().push_back(request);
    }

private:
    std::shared_ptr<pvtest::RecordingProvider<140>> fProvider;
};

// The GNSS provider double of the daemon-side test below: a location provider service that lists the
// kinds registered with it, installed only while that test runs.
struct GnssInstalled {
    // Atomic because the service side may read it from another thread while the test changes it,
    // with no lock around a single flag.
    static std::atomic<bool>& flag() {
        static std::atomic<bool> b{false};
        return b;
    }
};

class FenceGnssProviderDouble : public QJLocationProviderAdapter {
public:
    FenceGnssProviderDouble()
        : QJLocationProviderAdapter(&QJLocationProviderProtocol::protocolDescriptor(),
                                    &QJNotifierServiceClientProtocol::protocolDescriptor()) {}
    ~FenceGnssProviderDouble() override {
        if (fProvider)
            getSilo()->async([p = std::move(fProvider)] {});
    }
    static QJSiloRef getSilo() {
        static QJSiloRef s = QJDispatchSilo::create("FakeFenceGnssProviderSilo");
        return s;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    static bool isSupported() { return GnssInstalled::flag().load(); }
    void beginService() override {
        if (!fProvider)
            fProvider = std::make_shared<pvtest::RecordingProvider<141>>("gnss", universe());
        setAdaptedNotifier(fProvider.get());
    }
    void endService() override { fProvider->shutdown(); }

private:
    std::shared_ptr<pvtest::RecordingProvider<141>> fProvider;
};

// The monitor over its daemon side, the real Wi-Fi service on the simulated radio and the provider
// double: the service's power reaches the monitor, a failed scan of the radio runs the retry ladder
// (no daemon status here: no reachability, so the watchdog comes at 5 s), and power off ends the wait.
class FenceMonitorDaemonSideTest : public FenceMonitorTest {
protected:
    void SetUp() override {
        // The base comes first, because it provides the temporary root and clears state that is
        // then set up again here.
        FenceMonitorTest::SetUp();
        const int64_t providers = (1 << 15) | 0x2 | 0x100;
        PVDataRef data = PVPropertyListCreateData(
            PVDictionary::create({{"Answers", PVDictionary::create({{"LocationProviders",
                                                                     PVNumber::createSInt64(providers)}})}}),
            kPVPropertyListXMLFormat_v1_0);
        fRoot.writeFile("etc/vantaged/device.plist",
                        std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
        // The order counts: the file is written, the device description is read again, and then
        // the cached platform answers are dropped. The base SetUp cleared that cache before the
        // file existed, so without the second reset an old provider list could remain.
        PVDevice::reload();
        QJPlatformInfo::resetCachesForTesting();
        // Another daemon-side test of this program may have left a Wi-Fi service behind (the class stays
        // registered for the process): this one starts from a fresh service on a fresh radio.
        QJWifiServiceAdapter::forgetWorkingObjectForTesting();
        pvsim::WiFi::reset();
        pvsim::WiFi::setPowered(true);
        QJWifiService::resetProcessStateForTesting();
        QJWifiServiceAdapter::registerServiceClass();
        QJCommonSetLocationServicesForced(true);
        // No route out, whether or not an earlier test left the daemon-status service registered (it
        // reads the simulated reachability): the watchdog's expedited stage is what this test watches.
        pvsim::Reachability::setPath(pvsim::Reachability::Path::None);
        // SetUp runs for each test but the class may be registered only once per process, which
        // the static initialiser ensures.
        static const bool sRegistered = [] {
            QJRegisterServiceClass<FakeWifiLocationProvider>("QJWifiLocationProvider");
            return true;
        }();
        (void)sRegistered;
        std::lock_guard<std::mutex> g(WifiRequests::lock());
        WifiRequests::installed() = true;
        WifiRequests::list().clear();
    }
    void TearDown() override {
        // The base goes first here as well: it shuts down the monitor and retires the services
        // while the simulated radio is still there. Only then are the radio and the reachability
        // reset.
        FenceMonitorTest::TearDown();
        QJWifiServiceAdapter::forgetWorkingObjectForTesting();
        QJCommonSetLocationServicesForced(false);
        pvsim::WiFi::reset();
        pvsim::Reachability::reset();
        pvtest::drain();
        // Taken after the drain. The provider double needs the same lock to record a request, so
        // draining with the lock held could block.
        std::lock_guard<std::mutex> g(WifiRequests::lock());
        WifiRequests::installed() = false;
        WifiRequests::list().clear();
    }
};
} // namespace

// The Wi-Fi service reaches the monitor from the radio's callbacks: each outcome is waited for.
TEST_F(FenceMonitorDaemonSideTest, TheWifiServicesPowerAndFailedScanReachTheWatchdog) {
    setting("FenceMonitorIsConsolidateTriggersEnabled", PVBoolean::create(false));
    fSilo->sync([&] {
        fMonitor = std::make_shared<QJFenceMonitor>(fUniverse, nullptr, fStore);
        fMonitor->startMonitoringFences({fence()});
    });
    // The line of the monitor and that of its Wi-Fi sub-monitor.
    ASSERT_TRUE(
        pvtest::waitUntil([&] { return fLog.count("Fence: Got kNotificationPower, isWifiPowered, 1") >= 2; }));
    wait(200);
    on([](QJFenceMonitor& m) { m.triggerReceived("look", true); });
    on([](QJFenceMonitor& m) { EXPECT_EQ(m.watchdogStage(), 1); });
    ASSERT_TRUE(pvtest::waitUntil([] { return WifiRequests::count() == 1; }));
    {
        std::lock_guard<std::mutex> g(WifiRequests::lock());
        EXPECT_EQ(WifiRequests::list()[0].getType(), QJWifiLocationUpdateRequest::kTypeClientUpdate);
    }

    // Set before the scan is started, so that this scan completes with the error. The test starts
    // it through the Wi-Fi service, because the provider double only notes the monitor's request
    // and would not scan.
    pvsim::WiFi::setScanCompletionError(5);
    auto wifi = fVendor->proxyForService<QJWifiServiceProtocol>("QJWifiService");
    ASSERT_TRUE(wifi);
    EXPECT_TRUE(wifi->syncgetStartScanWithTypeLowPriorityPassive(QJWifiService_Type::kScanTypeNormal, false,
                                                                 false));
    wait(1);
    ASSERT_TRUE(pvtest::waitUntil([&] { return fLog.contains("Fence: no reachability, expedite watchdog"); }));
    EXPECT_TRUE(fLog.contains("scan result, count, wait, 1, retry, 0, error"));
    on([](QJFenceMonitor& m) { EXPECT_EQ(m.scanRetryCounter(), 3); });
    wait(5);
    on([](QJFenceMonitor& m) { EXPECT_EQ(m.watchdogStage(), 2); }); // at 5 s, not 30 s
    // The second request comes from the expiry itself; the failed scan did not cause one.
    ASSERT_TRUE(pvtest::waitUntil([] { return WifiRequests::count() == 2; }));

    pvsim::WiFi::setPowered(false);
    // Two lines again, one from the monitor and one from its Wi-Fi sub-monitor. Waiting for both
    // makes sure that the monitor has handled the power change before its stage is read.
    ASSERT_TRUE(
        pvtest::waitUntil([&] { return fLog.count("Fence: Got kNotificationPower, isWifiPowered, 0") >= 2; }));
    on([](QJFenceMonitor& m) { EXPECT_EQ(m.watchdogStage(), 0); });
}

// The watchdog's GNSS session through the daemon side: the first expiry starts a session with the GNSS
// provider service (Location and LocationUnavailable registered), and Wi-Fi power off ends it there.
TEST_F(FenceMonitorDaemonSideTest, TheWatchdogsGnssSessionRegistersWithTheProviderAndEndsThere) {
    static const bool sRegistered = [] {
        QJRegisterServiceClass<FenceGnssProviderDouble>("QJGnssProvider");
        return true;
    }();
    (void)sRegistered;
    GnssInstalled::flag() = true;
    // Discards events left in this log by earlier use, so that the registrations found below are
    // this session's. The number matches the one in the provider double above.
    pvtest::RecordingProviderLog<141>::take();
    setting("FenceMonitorIsConsolidateTriggersEnabled", PVBoolean::create(false));
    fSilo->sync([&] {
        fMonitor = std::make_shared<QJFenceMonitor>(fUniverse, nullptr, fStore);
        fMonitor->startMonitoringFences({fence()});
    });
    ASSERT_TRUE(pvtest::waitUntil(
        [&] { return fLog.count("Fence: Got kNotificationPower, isWifiPowered, 1") >= 2; }));
    wait(200);
    on([](QJFenceMonitor& m) { m.triggerReceived("look", true); });
    on([](QJFenceMonitor& m) { EXPECT_EQ(m.watchdogStage(), 1); });
    // No scan fails in this test, so the watchdog keeps its full 30 s although there is no
    // reachability.
    wait(30);
    on([](QJFenceMonitor& m) {
        EXPECT_EQ(m.watchdogStage(), 2);
        EXPECT_TRUE(m.isGnssSessionRunning());
    });
    auto has = [](const std::vector<std::string>& events, const char* e) {
        return std::find(events.begin(), events.end(), e) != events.end();
    };
    // Collected over several polls, because the two registrations may arrive separately and each
    // take() removes what it returns. The plus sign marks a registration and the minus sign its
    // end; 0 is Location and 9 is LocationUnavailable.
    std::vector<std::string> events;
    ASSERT_TRUE(pvtest::waitUntil([&] {
        for (auto& e : pvtest::RecordingProviderLog<141>::take())
            events.push_back(e);
        return has(events, "+0") && has(events, "+9");
    })) << ::testing::PrintToString(events);

    pvsim::WiFi::setPowered(false);
    // Emptied so that the next wait is decided by events that follow the power change.
    events.clear();
    ASSERT_TRUE(pvtest::waitUntil([&] {
        for (auto& e : pvtest::RecordingProviderLog<141>::take())
            events.push_back(e);
        return has(events, "-0") && has(events, "-9");
    })) << ::testing::PrintToString(events);
    on([](QJFenceMonitor& m) { EXPECT_FALSE(m.isGnssSessionRunning()); });
    // Makes the still registered double unsupported again for later tests in the same process.
    GnssInstalled::flag() = false;
}
