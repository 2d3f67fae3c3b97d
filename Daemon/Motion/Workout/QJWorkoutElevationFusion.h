#pragma once
// QJWorkoutElevationFusion: turns the barometric elevation changes of a workout into one running
// elevation record, choosing per sample which source to trust: the phone's barometer while it feeds
// samples, else the watch's, or the ground altitude of the elevation model (DEM) carried by the odometer
// entries when the watch barometer reports bad quality, or unknown quality while it neither agrees with
// the DEM (residual spread over the last 11 samples, with hysteresis) nor varies less than it. It counts
// how often each source case was taken and hands the normalised counts to the fitness-session metrics.
//
// Owned by the elevation controller and used on its silo only. The phone flag is set by every phone
// sample and by the controller's subscription; reset() and the controller's unsubscription clear it, so
// a phone that went quiet no longer holds the fused entry at zero gain. A phone change is counted by the
// phone sample that brings it only, not again by watch samples that arrive while the phone is the source.
#include "Daemon/Motion/Odometer/QJElevationChangeEntry.h"
#include "Daemon/Motion/Odometer/QJOdometerEntry.h"
#include "Daemon/Motion/Workout/QJElevationFusionStats.h"
#include "Daemon/Motion/Workout/QJFlexibleMedianFilter.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>


class QJWorkoutElevationFusion {
public:
    static constexpr size_t kWatchQueueSize = 10;
    static constexpr size_t kPhoneQueueSize = 10;
    static constexpr size_t kRecentLocationsSize = 25;
    static constexpr size_t kDeltaQueueSize = 7;
    static constexpr int32_t kResidualWindow = 117;
    // Counter slots: ticks, the thirteen cases (QJElevationFusionStats' order), five transitions.
    enum Counter : int {
        kTicks,
        kBaroGood,
        kBaroUnkDEMAgree,
        kDEMBaroUnk,
        kBaroUnkDEMDisagree,
        kBaroUnkNoDEM,
        kDEMBaroBad,
        kNone,
        kGPSBaroGood,
        kGPSBaroUnk,
        kGPSBaroBad,
        kGPSUnvailBaroGood,
        kGPSUnvailBaroUnk,
        kGPSUnvailBaroBad,
        kTransBaroDEM,
        kTransToGPS,
        kTransBaroToNone,
        kTransDEMToNone,
        kTransGPSToNone,
        kCounters
    };

    QJWorkoutElevationFusion();

    void feedLocation(const QJOdometerEntry& entry);
    // Each answers the fused entry after the sample.
    QJElevationChangeEntry feedWatchBaroElevation(const QJElevationChangeEntry& entry);
    QJElevationChangeEntry feedPhoneBaroElevation(const QJElevationChangeEntry& entry);
    // Empties the queues and the residual window and clears the flags (the phone's too); the fused entry
    // and the statistics stay.
    void reset();
    // Logs the ending workout's counts, hands the normalised cases to the fitness-session metrics (when
    // there was a tick) and clears every counter.
    void logAndClearStatistics(int32_t workoutType);

    // The controller's phone subscription.
    bool phoneSource() const { return fPhoneSourceActive; }
    void setPhoneSource(bool on) { fPhoneSourceActive = on; }
    void clearPhoneQueue() { fPhoneEntries.clear(); }

    // ---- tests ----
    const std::deque<QJElevationChangeEntry>& phoneEntries() const { return fPhoneEntries; }
    const std::deque<QJElevationChangeEntry>& watchEntries() const { return fWatchEntries; }
    const std::deque<QJOdometerEntry>& recentLocations() const { return fRecentLocations; }
    const QJElevationChangeEntry& fusedEntry() const { return fFusedEntry; }
    int32_t currentSource() const { return fCurrentSource; }
    bool baroAgreementState() const { return fBaroAgreementState; }
    uint32_t counter(Counter c) const { return fStatistics[c]; }

    // An odometer entry whose ground altitude may be used.
    static bool isValid(const QJOdometerEntry& entry);
    static QJOdometerEntry invalidEntry();

private:
    int32_t selectSource();
    bool baroAgreesWith();
    bool baroLessVariable() const;
    QJElevationChangeEntry tick();
    void fuseElevation(int32_t source);
    void updateSourceAvailability();
    static double netChange(const QJElevationChangeEntry& e);

    std::deque<QJOdometerEntry> fPairedLocations;
    std::deque<QJElevationChangeEntry> fWatchEntries;
    std::deque<QJOdometerEntry> fRecentLocations;
    std::deque<QJElevationChangeEntry> fPhoneEntries;
    QJFlexibleMedianFilter<double> fDemResiduals;
    std::deque<double> fBaroDeltas;
    std::deque<double> fDemDeltas;
    bool fDemAvailable = false;
    int32_t fCurrentSource = kQJElevationSourceNone;
    QJOdometerEntry fLatestLocation{};
    bool fBaroAgreementState = false;
    bool fBaroAgrees = false;
    bool fLimitRise = false;
    bool fPhoneSourceActive = false;
    bool fPhoneTick = false; // the running tick comes from a phone sample
    QJElevationChangeEntry fFusedEntry{};
    std::array<uint32_t, kCounters> fStatistics{};
};
