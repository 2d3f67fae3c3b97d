#pragma once
// QJStepDistanceFusion: epoch by epoch, whether the recorded step distance and pace come from the
// pedometer or the GNSS odometer. A walking epoch waits while its odometer data may still arrive; the
// odometer is judged by QJOdometerQuality, its use debounced, vehicular travel detected, and the pace
// fused by QJPedometerPaceFusion. One fused entry per settled epoch.
//
// The vehicular speed test divides by the epoch's active time; an epoch with no active time skips it.
// Plain object of the step-count notifier's silo.
#include "Daemon/Shared/StepCount/QJOdometerQuality.h"
#include "Daemon/Shared/StepCount/QJPedometerPaceFusion.h"
#include "Daemon/Shared/StepCount/QJVerbenaInput.h"

#include <cfloat>
#include <optional>
#include <vector>

class QJStepDistanceFusion {
public:
    struct Session {
        int32_t action = 0; // 1: a session is on
        int32_t type = 0;   // its motion activity type
    };

    // isWatch: the device class, for the walking test (the platform's when unset).
    explicit QJStepDistanceFusion(QJVerbenaInput<QJOdometerEntry>* odometer,
                                  std::optional<bool> isWatch = {});

    void feedSession(const Session& session);
    // The entries settled by this one, valid until the next call (one buffer serves every epoch).
    const std::vector<QJStepCountEntry>& feedStepCountEntry(const QJExtendedStepCountEntry& entry);
    // The same for an entry the caller no longer needs: it is moved into the step buffer.
    const std::vector<QJStepCountEntry>& feedStepCountEntry(QJExtendedStepCountEntry&& entry);
    // The same for an entry built in place: build(slot) fills every field of the step buffer's newest
    // slot (which holds an older entry), touching nothing of this fusion; no copy or move of the entry.
    template <class Build> const std::vector<QJStepCountEntry>& feedStepCountEntryBuiltBy(Build&& build) {
        QJExtendedStepCountEntry& slot = fSteps.addSlot();
        build(slot);
        return feedAdded(slot);
    }

    bool isPedestrianSession() const;
    // On / off with the hysteresis's counters.
    bool updateOdometerUsageHysteresis(bool wish);
    bool updateVehicularStateMachine(double pedometerDistance, double odometerDistance, double activeTime);
    std::optional<double> getOdometerDistance(double t1, double t2) const;
    // Raw pedometer distance of the entries after the one nearest since, up to until; none without entries.
    std::optional<double> rawDistanceSince(double since, double until) const;
    std::optional<double> getOdometerAt(double t) const;

    int32_t usageState() const { return fUsageState; }
    int32_t vehicularState() const { return fVehicularState; }
    size_t pendingEpochs() const { return fPending.size(); }
    QJPedometerPaceFusion& paceFusion() { return fPaceFusion; }

private:
    enum class Settle { kDone, kWait };
    const std::vector<QJStepCountEntry>& feedAdded(const QJExtendedStepCountEntry& entry);
    void logStepCount(const QJExtendedStepCountEntry& entry) const;
    const std::vector<QJStepCountEntry>& settlePending(double time);
    Settle settle(double e, std::vector<QJStepCountEntry>& out);
    bool isWalking(double e) const;
    bool hasNoRecentSteps(double e) const;
    bool isOdometerQualityUsable(double e, bool fast);
    // Sets the entry's odometer speed (kept in the step buffer) when the odometer has one for it.
    bool shouldUseOdometerPace(double e, bool fast, bool armSlow, QJExtendedStepCountEntry& entry);
    // Step entries up to the one nearest e, newest first.
    std::vector<const QJExtendedStepCountEntry*> recentSteps(double e, size_t count) const;

    QJOdometerQuality fQuality;
    Session fSession;
    QJVerbenaRing<double> fPending;
    QJVerbenaInput<QJExtendedStepCountEntry> fSteps;
    std::vector<QJStepCountEntry> fSettled;
    QJVerbenaInput<QJOdometerEntry>* fOdometer;
    int32_t fLastOdometerClass = 0;
    QJPedometerPaceFusion fPaceFusion;
    int32_t fUsageState = 0, fUsageCounter = 8;
    double fLastClassifiedOdometerTime = -DBL_MAX;
    double fLastPedometerEpoch = -DBL_MAX;
    double fOdometerIntervalStart = 0;
    int32_t fVehicularState = 0, fVehicularCounter = 3;
    double fFusedTotal = 0, fPedometerTotal = 0;
    double fOdometerTotal = 0; // for the epoch line only
    // The pace check's spreads and tolerance of the epoch being settled (0 when it did not get there), for
    // the epoch line.
    double fOdometerSpread = 0, fPedometerSpread = 0, fTolerance = 0;
    double fActiveTimeBaseline = -1;
    double fPreviousActiveTime = 0;
    bool fPreviousEpochUsedOdometer = false;
    bool fIsWatch;
    // Whether the debug lines are on, read once per fed epoch (a level change counts from the next one).
    bool fDebug = false;
};
