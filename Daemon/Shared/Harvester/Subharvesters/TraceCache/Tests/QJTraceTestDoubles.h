#pragma once
// Test doubles of the trace-style collectors: a controller whose harvesting permission and last scan the
// test sets, and an External that records its calls, answers fixed client keys and maps sensor time onto
// absolute time by a fixed offset.
#include "Daemon/Shared/Harvester/Subharvesters/Tests/QJSubHarvesterTestDoubles.h"
#include "Daemon/Shared/Harvester/Subharvesters/TraceCache/QJTraceHarvestInterface.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"

#include <string>
#include <vector>

namespace tracetest {

struct Controller : harvesttest::Harness {
    bool allowed = true;
    std::vector<QJWifiService_Type::AccessPoint> scan;
    std::vector<std::pair<QJHarvestSystemInterface::Identifier, QJHarvestNotificationType>> unregistrations;
    bool isHarvestingAllowed() override { return allowed; }
    void getWifiScanResults(std::vector<QJWifiService_Type::AccessPoint>& out, double& time) override {
        out = scan;
        time = scan.empty() ? 0 : scan.front().timestamp();
    }
    void unregisterForNotification(QJHarvestSystemInterface::Identifier h, QJHarvestNotificationType t) override {
        unregistrations.emplace_back(h, t);
    }
};

struct External : QJTraceHarvestInterface::External {
    std::vector<std::string> calls;
    std::vector<std::string> keys;
    QJTraceHarvestInterface::Receiver* receiver = nullptr;
    double machOffset = 0; // absolute = sensor time + machOffset
    std::function<void(QJTraceHarvestInterface::Settings&)> settingsLoader;
    void setupClients(QJTraceHarvestInterface::Receiver* r) override {
        receiver = r;
        calls.push_back("setupClients");
    }
    void teardownClients() override { calls.push_back("teardownClients"); }
    void loadSettings(QJTraceHarvestInterface::Settings& s) override {
        calls.push_back("loadSettings");
        if (settingsLoader)
            settingsLoader(s);
    }
    std::vector<std::string> getLocationClientKeys() override { return keys; }
    void registerForStepCountNotification(int n) override { calls.push_back("stepCount+" + std::to_string(n)); }
    void unregisterForStepCountNotification(int n) override { calls.push_back("stepCount-" + std::to_string(n)); }
    void startPressureUpdates(int n) override { calls.push_back("pressure+" + std::to_string(n)); }
    void stopPressureUpdates(int n) override { calls.push_back("pressure-" + std::to_string(n)); }
    void startCompassUpdates(int n) override { calls.push_back("compass+" + std::to_string(n)); }
    void stopCompassUpdates(int n) override { calls.push_back("compass-" + std::to_string(n)); }
    double convertMachTimeToAbsoluteTime(double t) override { return t + machOffset; }
};

inline QJWifiService_Type::AccessPoint accessPoint(uint64_t mac, double time, int32_t mode = 2,
                                                   const char* ssid = "net") {
    QJWifiService_Type::AccessPoint ap;
    ap.fMac = QJMacAddress(mac);
    ap.fSsid = ssid;
    ap.fRssi = -60;
    ap.fMode = mode;
    ap.fChannel = 6;
    ap.fAge = 0.5;
    ap.fTimestamp = time;
    return ap;
}

// A location-provider payload holding a fix of a type and accuracy at a time.
inline QJLocationProvider_Type::NotificationData payload(double time, int32_t type = kQJLocationTypeWifi,
                                                         double accuracy = 30) {
    QJLocationProvider_Type::NotificationData data;
    data.location = harvesttest::fix(time, 46.5, 6.6, type);
    data.location.horizontalAccuracy = accuracy;
    data.locationPrivate = QJDaemonLocationPrivate::empty();
    return data;
}

} // namespace tracetest
