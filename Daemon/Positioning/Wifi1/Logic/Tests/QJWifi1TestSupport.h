/*
 * Lets a test run the positioning logic on one event and one state, with no radio, database or
 * clock. The makers build events, records and states around one constant time, so ages and time
 * stamps agree unless a test changes them. Harness joins the logic to two fakes it shares with the
 * test, which can therefore alter known locations or the platform between calls and read back the
 * recorded lookups. The state isn't kept here: a test passes the returned one into the next call.
 */
#pragma once
// Test support of the Wi-Fi positioning logic: a platform query and an access-point store the tests set
// up, record makers, and a driver that runs one event through the whole logic.
#include "Daemon/Positioning/Wifi1/Logic/QJWifi1SystemLogic.h"
#include "Daemon/Positioning/Wifi1/QJIWifiAccessPointLocationService.h"

#include <memory>
#include <vector>

namespace wifi1test {

using namespace QJ::Wifi1;
namespace Ev = QJ::Wifi1::Events;
using AccessPoint = QJWifiService_Type::AccessPoint;
using Request = QJWifiLocationUpdateRequest;

// The tests' present moment. Times are written relative to it, so results don't depend on when the
// tests run.
constexpr double kNow = 700000000.0;

struct FakePlatform : IPlatformInfo {
    bool watch = false;
    bool isWatch() override { return watch; }
};

// The stores: known locations by address; every call is recorded.
struct FakeAccessPoints : QJICachedLookupWifiAccessPointLocationService {
    QJWifiAPLocationMap known;
    // Locations in this map alone are found by both lookups; those in known are found by the
    // general one only.
    QJWifiAPLocationMap knownByServer; // answered by the server-answer store only
    std::vector<std::vector<QJMacAddress>> allSourcesCalls, pxrOnlyCalls;
    int clearCacheCalls = 0;

    // The call is recorded before anything is looked up, so questions without an answer show too.
    // If both maps hold an address, known wins.
    QJWifiAPLocationMap findLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs,
                                                    const QJDaemonLocation&, double) override {
        allSourcesCalls.push_back(macs);
        QJWifiAPLocationMap out;
        for (const auto& mac : macs) {
            if (auto it = known.find(mac); it != known.end())
                out.emplace(mac, it->second);
            else if (auto it2 = knownByServer.find(mac); it2 != knownByServer.end())
                out.emplace(mac, it2->second);
        }
        return out;
    }
    // Ignores known, so a location set up with add() is not found here.
    QJWifiAPLocationMap findPxrLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs,
                                                       double) override {
        pxrOnlyCalls.push_back(macs);
        QJWifiAPLocationMap out;
        for (const auto& mac : macs)
            if (auto it = knownByServer.find(mac); it != knownByServer.end())
                out.emplace(mac, it->second);
        return out;
    }
    void clearCache() override { ++clearCacheCalls; }

    // A second call for the same address replaces the first.
    void add(uint64_t mac, double lat, double lon, double hacc = 30, int32_t reach = 100, double vacc = 10) {
        known.insert_or_assign(QJMacAddress(mac), QJWifiAPLocation(QJMacAddress(mac), lat, lon, 10, hacc,
                                                                   vacc, kNow - 100, reach, 6, 0, 80));
    }
    // The record is found but has negative accuracies and reach, which is a different case from an
    // address the store doesn't have.
    void addInvalid(uint64_t mac) {
        known.insert_or_assign(QJMacAddress(mac), QJWifiAPLocation(QJMacAddress(mac), 0, 0, 0, -1, -1,
                                                                   kNow - 100, -1, 6, 0, 80));
    }
};

inline AccessPoint ap(uint64_t mac, int32_t rssi = -60, int32_t channel = 6, double timestamp = kNow,
                      double age = 0.5) {
    AccessPoint a = AccessPoint::Uninitialized;
    a.fMac = QJMacAddress(mac);
    a.fRssi = rssi;
    a.fChannel = channel;
    a.fTimestamp = timestamp;
    a.fAge = age;
    return a;
}

// Records are keyed by address, so of two with the same one the later stays. The scan's time is
// separate from the times of its records: a test that moves on has to pass both.
inline Ev::Wifi::Scan scan(const std::vector<AccessPoint>& aps, double timestamp = kNow,
                           uint8_t type = QJWifiService_Type::kScanTypeNormal) {
    Ev::Wifi::Scan event;
    for (const auto& a : aps)
        event.accessPoints.insert_or_assign(a.fMac, a);
    event.timestamp = timestamp;
    event.scanType = type;
    return event;
}

// Has clients but no request, history or association.
inline Types::SystemState baseState(double now = kNow) {
    Types::SystemState s;
    s.currentTime = now;
    s.hasLocationClients = true;
    return s;
}

inline Ev::LocationRequest locationRequest(int32_t type, double now = kNow, int32_t reason = 1,
                                           bool lowPriority = false) {
    return Ev::LocationRequest{Request(type, lowPriority, now), reason};
}

inline QJDaemonLocation validLocation(double lat, double lon, double hacc, double timestamp, int32_t type = 1,
                                      int32_t confidence = 70) {
    QJDaemonLocation l;
    l.coordinate = {lat, lon};
    l.horizontalAccuracy = hacc;
    l.timestamp = timestamp;
    l.type = type;
    l.confidence = confidence;
    return l;
}

// The logic with its two fakes.
struct Harness {
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    std::shared_ptr<FakeAccessPoints> store = std::make_shared<FakeAccessPoints>();
    // Declared last because members are initialised in order and the logic takes both pointers.
    QJWifi1SystemLogic logic{platform, store};

    Output apply(const Ev::EventUnion& event, const Types::SystemState& state) const {
        return logic.apply(Input{event, state});
    }
};

} // namespace wifi1test
