#pragma once
// QJStableWiFiAccessPointDetector: watches successive Wi-Fi scans during a workout and tells whether the
// access points around the wearer stay the same (Stable) or keep changing (Changing). A fixed table of
// 250 tracked access points ordered by the strength they entered with; no allocation after construction,
// no threads: it runs on its owner's execution context (the workout indoor/outdoor detector feeds it
// every scan, sweeps it on its updates and reads the state and counts).
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"

#include <array>
#include <cstdint>
#include <tuple>

class QJStableWiFiAccessPointDetector {
public:
    enum State : int32_t {
        Initializing = 0,       // within the first 120 s
        Monitoring = 1,         // enough access points, not yet shown to be stable
        Stable = 2,             // the initial access points are still around and few new ones appeared
        Changing = 3,           // many came and went; final
        TooFewAccessPoints = 4, // fewer than 3 in the table
    };

    struct TrackedAccessPoint {
        double timeAdded;
        double timeLastDecoded;
        uint32_t id;
        int16_t maxStrength;
        int16_t currentStrength;
    };
    static constexpr size_t kSlots = 250;
    static constexpr double kEmptyTime = -1.7976931348623157e308;

    QJStableWiFiAccessPointDetector();

    void feedWifiScanResult(const QJWifiService_Type::ScanResult& scan);
    // Empties every slot last seen more than 90 s before t.
    void removeStaleAccessPoints(double t);
    // (new state, active, initial stable, new) at the current time.
    std::tuple<State, int, int, int> evaluateStableAccessPoints();

    State state() const { return fState; }
    const std::array<TrackedAccessPoint, kSlots>& table() const { return fTable; }
    // The 32-bit RS hash of the address's 8 bytes, least significant first.
    static uint32_t idOf(const QJMacAddress& mac);

private:
    void sort();

    std::array<TrackedAccessPoint, kSlots> fTable;
    double fTimeStarted;
    State fState = Initializing;
    int32_t fMaxNumInitialStableVUv = 0;
};
