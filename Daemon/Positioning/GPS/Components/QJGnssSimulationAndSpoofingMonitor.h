#pragma once
// QJGnssSimulationAndSpoofingMonitor: grades each GNSS epoch as authentic (0), undetermined (1), or
// simulated or spoofed (2), from the 64-bit spoofing flags the engine reports with it. One small state
// machine per watched flag stays flagged for a hold time after its flag was last seen and needs a number
// of clean epochs (with content sufficient for a fix, where the hardware asks for it) before it counts as
// clear. The verdict goes into the epoch's imag and is counted in the session record.
//
// Owned by the GNSS controller; runs on its silo.
#include <cstdint>
#include <vector>

namespace GNSS {
struct PerEpochData;
struct GnssSessionData;
using SimulationAndSpoofingStatus = int;
} // namespace GNSS

class QJGnssSimulationAndSpoofingMonitor {
public:
    struct FlagData {
        int32_t id = 0;
        uint64_t mask = 0;
        int32_t threshTot = 0;
        int32_t threshConsec = 0;
        int32_t hold = 0;
        bool needsContent = true;
        int32_t numTot = 0;
        int32_t numConsec = 0;
        int32_t remaining = 0;

        // Advances one epoch; the entry's status (0, 1 or 2).
        GNSS::SimulationAndSpoofingStatus tick(uint64_t flags, int32_t content);
    };

    explicit QJGnssSimulationAndSpoofingMonitor(bool simulationMode);

    void start();
    void stop();
    void feedAndUpdateSimulationStatus(GNSS::PerEpochData& epoch, GNSS::GnssSessionData& session);

    const std::vector<FlagData>& entries() const { return fEntries; }
    bool isStarted() const { return fStarted; }

private:
    std::vector<FlagData> fEntries;
    bool fSimulationMode;
    bool fStarted = false;
};
