/*
 * Runs a real daemon device against a fake daemon and turns its callbacks into short strings that
 * a test can compare. A test calls make() to build the device, drives it through the fake daemon
 * or onDevice(), then reads the recorded calls and the daemon's journal. The device is built, used
 * and destroyed on its serial queue, and the steps that change something drain pending work before
 * returning, so results can be read straight away. For several cases in one test, again() goes
 * before each further make().
 */
#pragma once
// A QJGnssDaemonDevice on its own queue against the in-process fake GNSS daemon, on the virtual clock,
// recording its callbacks in the order they came.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/Emergency/QJEmergencySessionReport.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDaemonDevice.h"
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Tools/fake-satd/FakeSatd.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace devicetest {

constexpr QJPlatformInfo::Hardware kGroupA1 = 80;
constexpr QJPlatformInfo::Hardware kGroupA2 = 113;
constexpr QJPlatformInfo::Hardware kGroupB = 108;

// The vendor the device's shared-vendor universe gets while a test runs. A service the device starts (the
// daemon status, once its class is registered) is retired with the test instead of staying on in the
// process-wide vendor for the tests after it, where it would hear the simulated sleep too.
inline std::shared_ptr<QJServiceVendor>& testVendor() {
    // The holder is allocated once and never freed, so it outlives static destruction; the pointer
    // inside is null except between SetUp and TearDown.
    static auto* vendor = new std::shared_ptr<QJServiceVendor>();
    return *vendor;
}
inline std::shared_ptr<QJServiceVendor> provideTestVendor() {
    return testVendor();
}

// The callbacks write here from the device's queue while the test reads from its own thread, hence
// the mutex. It is not recursive: count(), taken() and add() lock it themselves and must not be
// called with it held.
struct Calls {
    std::mutex mutex;
    // "connect", "disconnect", "fix", "empty", "meas", "nilrBegin", "nilrEnd", "sleep", "wake",
    // "emergencyReport"
    std::vector<std::string> order;
    // One entry per location callback, empty batches included, so it grows in step with "fix" and
    // "empty" in order.
    std::vector<std::vector<GNSS::PerEpochData>> locations;
    std::vector<size_t> measurementCounts;

    size_t count(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        return size_t(std::count(order.begin(), order.end(), what));
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return order;
    }
    void add(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(what);
    }
};

class DeviceTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    pvsim::FakeSatd satd;
    Calls calls;
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("test.gnss.controller");
    std::unique_ptr<QJGnssDaemonDevice> device;
    // What the next make() hands the device besides the recording callbacks.
    QJGnssDeviceFacade::WattloggingCallback wattlogging;
    // Read by make(), so set it before; false hands the device an empty location callback.
    bool withLocationCallback = true;

    void SetUp() override {
        // The vendor is created before the provider is switched, since the provider returns
        // whatever the holder contains at that moment.
        testVendor() = QJServiceVendor::create();
        QJIntersiloUniverse::setSharedVendorProvider(&provideTestVendor);
        ASSERT_TRUE(satd.start());
    }
    void TearDown() override {
        // The device goes first, while the settings, hardware choice and vendor it was built with
        // are still in place.
        destroy();
        // The settings object is shared by the process, so overrides a test made would otherwise
        // reach the next one.
        for (const char* key : {"SatdEnableTimeTransfer", "b13Enable", "SatdResponseTimeout"})
            QJDaemonSettings::instance()->remove(key);
        QJPlatformInfo::resetCachesForTesting();
        pvtest::drain();
        testVendor()->retireAllServices();
        pvtest::drain();
        // The normal provider is restored before the holder is emptied, so no lookup in between
        // gets a null vendor.
        QJIntersiloUniverse::setSharedVendorProvider(&QJServiceVendor::sharedInstance);
        testVendor().reset();
    }

    // Conformance comes before simulator here but after it in the device's constructor:
    // make(kGroupB, true) builds a conformance device with simulator mode off. The hardware is set
    // first so that the constructor already sees it.
    void make(QJPlatformInfo::Hardware hardware, bool conformance = false, bool simulator = false) {
        QJPlatformInfo::resetCachesForTesting(hardware);
        queue->sync([&] {
            std::map<QJGnssDeviceFacade::QJGnssDeviceEvent, QJGnssDeviceFacade::EventCallback> events;
            events[QJGnssDeviceFacade::DeviceConnect] = [this] { calls.add("connect"); };
            events[QJGnssDeviceFacade::DeviceDisconnect] = [this] { calls.add("disconnect"); };
            events[QJGnssDeviceFacade::NilrBegin] = [this] { calls.add("nilrBegin"); };
            events[QJGnssDeviceFacade::NilrEnd] = [this] { calls.add("nilrEnd"); };
            events[QJGnssDeviceFacade::ApSleep] = [this] { calls.add("sleep"); };
            events[QJGnssDeviceFacade::ApWake] = [this] { calls.add("wake"); };
            QJGnssDeviceFacade::LocationEventCallback location;
            if (withLocationCallback)
                location = [this](std::vector<GNSS::PerEpochData> epochs) {
                    queue->assertCurrent();
                    // add() takes the lock itself, so it has to run before the lock_guard below;
                    // the other way round would deadlock.
                    calls.add(epochs.empty() ? "empty" : "fix");
                    std::lock_guard<std::mutex> lock(calls.mutex);
                    calls.locations.push_back(std::move(epochs));
                };
            device = std::make_unique<QJGnssDaemonDevice>(
                queue, std::move(events), std::move(location),
                [this](gnss::MeasurementData&& data) {
                    calls.add("meas");
                    std::lock_guard<std::mutex> lock(calls.mutex);
                    calls.measurementCounts.push_back(data.measurements.size());
                },
                nullptr, wattlogging,
                [this](Emergency::QJEmergencySessionReport) { calls.add("emergencyReport"); }, simulator,
                conformance);
        });
        pvtest::drain();
    }
    void destroy() {
        // Resetting on the serial queue keeps destruction from overlapping a block already running
        // there. Without a device only the drain happens, so repeated calls are harmless.
        if (device)
            queue->sync([&] { device.reset(); });
        pvtest::drain();
    }
    // Between the cases of one test: a new device against a relaunched daemon.
    void again() {
        // The old device is destroyed before the daemon goes away, so it records no disconnect for
        // the next case. Journal and log are cleared only after the drain, which drops late
        // traffic of the previous case too.
        destroy();
        {
            std::lock_guard<std::mutex> lock(calls.mutex);
            calls.order.clear();
            calls.locations.clear();
        }
        satd.goAway();
        pvtest::drain();
        satd.clearJournal();
        log.clear();
        // A failed ASSERT returns from again() only; the calling test carries on.
        ASSERT_TRUE(satd.start());
    }
    size_t sentCount(int type) {
        size_t n = 0;
        for (auto& e : satd.journal())
            n += e.type == type;
        return n;
    }
    // Dereferences device, so make() must have run. The drain lets the effects of f settle before
    // the test looks at them.
    template <class F> void onDevice(F&& f) {
        queue->sync([&] { f(*device); });
        pvtest::drain();
    }
    int state() {
        int s = -1;
        queue->sync([&] { s = device->state(); });
        return s;
    }
    GNSS::PersistentDiagnostics diagnostics() {
        GNSS::PersistentDiagnostics d;
        queue->sync([&] { d = device->fPersistentDiagnostics; });
        return d;
    }
    std::vector<int> journalTypes() {
        std::vector<int> out;
        for (auto& e : satd.journal())
            out.push_back(e.type);
        return out;
    }
    // There is no early exit: each match is parsed over the previous one, so of three matching
    // requests the third remains. With no match the result is a default message.
    proto::satd::Request lastRequestOf(int type) {
        proto::satd::Request r;
        for (auto& e : satd.journal())
            if (e.type == type)
                r.ParseFromString(e.bytes);
        return r;
    }
    // Searches from the newest batch back and skips empty ones: after a batch holding A and then
    // an empty one, A is returned. With no fix at all the result is a default epoch.
    GNSS::PerEpochData lastFix() {
        std::lock_guard<std::mutex> lock(calls.mutex);
        for (auto it = calls.locations.rbegin(); it != calls.locations.rend(); ++it)
            if (!it->empty())
                return it->front();
        return {};
    }
};

// A PVTM fix with everything a fix needs; the cases change what they test.
struct FixSpec {
    double lat = 37.3, lon = -122.0;
    double major = 20, minor = 0, vunc = 10;
    int rel = proto::gnss::REL_kHigh;
    int content = proto::gnss::GnssContent_kSufficientFor3DFix;
    int tech = proto::gnss::EstimationTechnology_kFiltered;
    uint64_t spoofing = 0;
    bool withSource = true;
};

inline proto::satd::Indication pvtm(const FixSpec& f) {
    proto::satd::Indication i;
    i.set_type(proto::satd::Indication_Type_PVTM);
    auto* fix = i.mutable_fix();
    // 1.4e18 ns is 1,400,000,000 s of GPS time, which is week 2314 plus 492,800 s.
    fix->mutable_time()->set_gps_nano_seconds(1400000000000000000ull);
    fix->mutable_time()->set_gps_time_uncertainty_nano_seconds(20);
    auto* p = fix->mutable_position();
    p->set_latitude(f.lat);
    p->set_longitude(f.lon);
    // Ellipsoidal height 30 with undulation -32 corresponds to 30 - (-32) = 62 m above the geoid,
    // so mixing up the two heights shows in a test.
    p->set_alt_wgs84(30);
    p->set_undulation(-32);
    p->set_vertical_uncertainty(f.vunc);
    p->set_semi_major_horizontal_uncertainty(f.major);
    p->set_semi_minor_horizontal_uncertainty(f.minor);
    p->set_semi_major_azimuth_horizontal_uncertainty(0);
    // When false the field stays unset, which a protobuf message can tell apart from a source that
    // was written.
    if (f.withSource)
        p->set_source(3);
    // The spec holds plain ints, and these casts do no range check.
    p->set_reliability(proto::gnss::Reliability(f.rel));
    p->set_gnss_content_in_fix(proto::gnss::GnssContent(f.content));
    fix->set_estimation_technology(proto::gnss::EstimationTechnology(f.tech));
    fix->set_spoofing_flags(f.spoofing);
    return i;
}

} // namespace devicetest
