/*
 * Gives the tests a plain struct of answers and a fake that reads them on each call, so a test
 * changes what the monitor sees by assigning a field between steps. The requests the monitor makes
 * go back into the same struct as lists and counters, which the test compares afterwards. The fake
 * holds only a reference, so the struct must outlive the monitor that owns the fake.
 */
#pragma once
// A stand-in for what the region monitor asks of other services: the location controller's current
// location and registration, location services, providers, Wi-Fi, reachability, the routine monitor's
// settled trigger and GNSS sessions, with a journal of the requests.
#include "Daemon/Core/Fence/QJFenceMonitor.h"
#include "Daemon/Positioning/Wifi1/Logic/QJWifiLocationUpdateRequest.h"

#include <gtest/gtest.h>

#include <vector>

namespace fencetest {

struct World {
    int locationServices = 1;
    uint32_t providers = 0;
    bool wifiTracking = false;
    bool airplane = false;
    bool reachable = true;
    double scanTime = 0;
    size_t scanCount = 0;
    bool hasLocation = false;
    QJDaemonLocation current;
    bool gnssSupported = true;
    bool watch = true;
    // Values are kept in call order, so a repeated registration shows up as an extra element
    // instead of hiding behind a last-value flag.
    std::vector<bool> registrations; // setLocationRegistration calls
    std::vector<bool> settledCalls;
    int wifiRequests = 0;
    int gnssStarts = 0, gnssStops = 0;
};

class FakeExternal : public QJFenceMonitor::External {
public:
    explicit FakeExternal(World& w) : w(w) {}
    void attach(QJFenceMonitor&) override {}
    void detach() override {}
    void setLocationRegistration(bool r) override { w.registrations.push_back(r); }
    // The location is copied out even when the answer is false, so the caller has to go by the
    // return value.
    bool currentLocation(QJDaemonLocation& out) override {
        out = w.current;
        return w.hasLocation;
    }
    int locationServicesState() override { return w.locationServices; }
    uint32_t providers() override { return w.providers; }
    bool isWifiTrackingAvailable() override { return w.wifiTracking; }
    bool airplaneMode(bool& a) override {
        a = w.airplane;
        return true;
    }
    bool reachable() override { return w.reachable; }
    void scanResult(double& time, size_t& count) override {
        time = w.scanTime;
        count = w.scanCount;
    }
    void requestWifiLocationUpdate(const QJWifiLocationUpdateRequest& r) override {
        EXPECT_EQ(r.getType(), QJWifiLocationUpdateRequest::kTypeClientUpdate);
        ++w.wifiRequests;
    }
    void setSettledTriggerMonitoring(bool on) override { w.settledCalls.push_back(on); }
    bool isGnssSupported() override { return w.gnssSupported; }
    bool startGnssSession() override {
        ++w.gnssStarts;
        return true;
    }
    void stopGnssSession() override { ++w.gnssStops; }
    bool isWatch() override { return w.watch; }
    World& w;
};

} // namespace fencetest
