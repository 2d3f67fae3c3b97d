// The fitness records the metrics service asks for: the all-day fitness figures, the GNSS-less runs and the
// daily companion activity summary.
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Analytics/QJDaemonStatsSubmit.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDate.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/Prefs/PVManagedConfiguration.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Time/PVTime.h"

#include <cmath>
#include <limits>

namespace {
using QJDaemonStatsSubmit::msTime;

// The user's switch that lets a detected fall call for help, and where the fall detector keeps the time
// the user opted in (a keyed archive of a date in the daemon cache).
constexpr const char* kFallSwitchDomain = "com.veltrix.SOS";
constexpr const char* kFallSwitchKey = "SOSOrreryTriggersEmergencySOSKey";
constexpr const char* kFallOptInKey = "FallDetectionOptInTime";

// Fall detection may call for help: the user's switch is present and true, and the device can detect falls
// (motion capability bit 33 or 34).
bool fallDetectionEnabled() {
    // Either capability is enough. The test comes first so that a device with neither returns
    // without touching the preferences at all.
    const auto caps = QJPlatformInfo::motionCaps();
    if (!caps.fallDetection() && !caps.anomalyDetection())
        return false;
    // Domain and user have to match those of the read below, or the refresh would cover other
    // preferences than the ones then read.
    PVPreferences::synchronize(kFallSwitchDomain, "mobile");
    // The cast yields null for a missing value and for one that is not a boolean, so both count as
    // switched off. The null test must stay to the left of the dereference in the return.
    auto value = PVCast<PVBoolean>(PVPreferences::copyAppValue(kFallSwitchKey, kFallSwitchDomain, "mobile"));
    return value && value->value();
}

// Seconds between now and the fall-detection opt-in; the largest double when there is none or the stored
// date does not decode (only dates are accepted from the archive).
double timeSinceFallOptIn() {
    // The cache hands back an untyped object; its real type is established by the casts below, not
    // assumed.
    PVTypeRef stored;
    if (!QJDaemonCache::instance()->get(kFallOptInKey, stored))
        return std::numeric_limits<double>::max();
    // Each stage may yield null: the entry may not be data, the data may not hold a date. The
    // length test keeps empty data away from the decoder, and every such case ends in the one null
    // check on date.
    auto data = PVCast<PVData>(stored);
    auto date = data && data->length()
                    ? PVCast<PVDate>(PVKeyedArchiveCopyRootObject(data, {kPVArchiveClassDate}))
                    : nullptr;
    // An entry that exists but cannot be read is logged; an absent key has already returned above
    // without a line. Callers get the same largest double for both and cannot tell them apart.
    if (!date) {
        QJ_LEGACY_DEFAULT("Failed to read the opt in timestamp.");
        return std::numeric_limits<double>::max();
    }
    // The absolute value keeps the result from going negative when the clock was set back after
    // the opt-in: a stored time of 1000 read at 940 gives 60, not -60.
    return std::fabs(PVAbsoluteTimeGetCurrent() - date->absoluteTime());
}

// The message's field is a float: a time beyond its range (no opt-in) is sent as infinity, which is what
// the conversion gives, without converting a value the float cannot hold.
float asFloat(double seconds) {
    // NaN compares false with everything, so it would slip past the range test below; it is
    // answered first.
    if (std::isnan(seconds))
        return std::numeric_limits<float>::quiet_NaN();
    // Converting a double outside the float range is undefined in C++, so the sign picks an
    // infinity instead. 1e39 gives infinity and -1e39 gives minus infinity, as the float maximum
    // is about 3.4e38.
    if (std::fabs(seconds) > double(std::numeric_limits<float>::max()))
        return seconds > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return float(seconds);
}
} // namespace

// Works in one pass: log, leave if there is no connection, copy the ungated figures, decide once
// whether fall figures may go out, fill those accordingly, then submit. The valid flag appears in
// the log line only and does not decide whether the record is sent.
void QJDaemonStats::submitMetric(const QJDaemonStats_Type::MotionFitnessAllDay& r) {
    QJ_LEGACY_DEBUG(
        "metric.valid,%{public}d,metric.timestamp,%{public}.3f,walkCalibrationAvailable,%{public}d,"
        "runCalibrationAvailable,%{public}d,pctEMBurst,%{public}d,pctEMCoverage,%{public}d,pctEMThreshold,"
        "%{public}d,pctCaloriesSessionWheelchair,%{public}d,pctCaloriesSessionPedWorkouts,%{public}d,"
        "pctCaloriesSessionSwimWorkouts,%{public}d,pctCaloriesSessionCyclingWorkouts,%{public}d,"
        "pctCaloriesSessionOtherWorkouts,%{public}d,pctCaloriesPush,%{public}d,pctCaloriesSSIntensity,"
        "%{public}d,pctCaloriesSSPush,%{public}d,pctCaloriesSSPosture,%{public}d,pctCaloriesFrozen,%{public}"
        "d,"
        "numPushFailures,%{public}d,pctAllDayEMOnGrade,%{public}d,pctAllDayCaloriesFromGrade,%{public}d,"
        "numFallEvents,%{public}d",
        int(r.valid), r.timestamp, int(r.walkCalibrationAvailable), int(r.runCalibrationAvailable),
        r.pctEMBurst, r.pctEMCoverage, r.pctEMThreshold, r.pctCaloriesSessionWheelchair,
        r.pctCaloriesSessionPedWorkouts, r.pctCaloriesSessionSwimWorkouts,
        r.pctCaloriesSessionCyclingWorkouts, r.pctCaloriesSessionOtherWorkouts, r.pctCaloriesPush,
        r.pctCaloriesSSIntensity, r.pctCaloriesSSPush, r.pctCaloriesSSPosture, r.pctCaloriesFrozen,
        r.numPushFailures, r.pctAllDayEMOnGrade, r.pctAllDayCaloriesFromGrade, r.numFallEvents);
    // Placed after the log line, so the record is still logged without a connection, and before
    // the preference, policy and cache reads, which would then be wasted.
    if (!fConnection)
        return;
    mtx::metrics::MotionFitnessAllDay message;
    message.set_timestamp(msTime(r.timestamp));
    message.set_walkcalibrationavailable(r.walkCalibrationAvailable);
    message.set_runcalibrationavailable(r.runCalibrationAvailable);
    message.set_pctemburst(r.pctEMBurst);
    message.set_pctemcoverage(r.pctEMCoverage);
    message.set_pctemthreshold(r.pctEMThreshold);
    message.set_pctcaloriessessionwheelchair(r.pctCaloriesSessionWheelchair);
    message.set_pctcaloriessessionpedworkouts(r.pctCaloriesSessionPedWorkouts);
    message.set_pctcaloriessessionswimworkouts(r.pctCaloriesSessionSwimWorkouts);
    message.set_pctcaloriessessioncyclingworkouts(r.pctCaloriesSessionCyclingWorkouts);
    message.set_pctcaloriessessionotherworkouts(r.pctCaloriesSessionOtherWorkouts);
    message.set_pctcaloriespush(r.pctCaloriesPush);
    message.set_pctcaloriesssintensity(r.pctCaloriesSSIntensity);
    message.set_pctcaloriessspush(r.pctCaloriesSSPush);
    message.set_pctcaloriesssposture(r.pctCaloriesSSPosture);
    message.set_pctcaloriesfrozen(r.pctCaloriesFrozen);
    message.set_numpushfailures(r.numPushFailures);
    message.set_pctalldayemongrade(r.pctAllDayEMOnGrade);
    message.set_pctalldaycaloriesfromgrade(r.pctAllDayCaloriesFromGrade);
    // Both answers are read once into locals, so the two flags in the message and the gate built
    // from them agree even if the user changes the switch meanwhile. The flags themselves are sent
    // in either case, which lets a reader of the message see why the counters are -1.
    const bool fallEnabled = fallDetectionEnabled();
    const bool healthAllowed = PVManagedConfiguration::isHealthDataSubmissionAllowed();
    message.set_falldetectionenabled(fallEnabled);
    message.set_healthdatasubmissionallowed(healthAllowed);
    const bool fallData = fallEnabled && healthAllowed;
    // Without both, the fall figures are not the user's to share: the counters say -1, no list goes out.
    auto counter = [fallData](int32_t value) { return fallData ? value : -1; };
    // With 3 fall events and both conditions met the field is 3; with either one missing it is -1.
    // A real 0 therefore stays distinct from a withheld figure.
    message.set_numfallevents(counter(r.numFallEvents));
    if (fallData) {
        // The array ties position to field: fallStatistics[0] goes to fallstatistics1 and
        // fallStatistics[5] to fallstatistics6. Changing the order would still compile, as all six
        // have the same type, but would mix up the lists.
        google::protobuf::RepeatedField<int32_t>* lists[6] = {
            message.mutable_fallstatistics1(), message.mutable_fallstatistics2(),
            message.mutable_fallstatistics3(), message.mutable_fallstatistics4(),
            message.mutable_fallstatistics5(), message.mutable_fallstatistics6()};
        for (int i = 0; i < 6; ++i)
            lists[i]->Add(r.fallStatistics[i].begin(), r.fallStatistics[i].end());
        // The age group depends on the fall gate and on its own flag, so a record without one
        // leaves the field unset rather than sending a placeholder.
        if (r.userAgeGroupSet)
            message.set_useragegroup(r.userAgeGroup);
    }
    // These counters go through the same gate as numFallEvents. A further fall counter has to be
    // wrapped in counter too, or it would go out without the user's switch and the health-data
    // permission.
    message.set_numfallalerts(counter(r.NumFallAlerts));
    message.set_numrecoveryevents(counter(r.NumRecoveryEvents));
    message.set_numgatedfallalertsoffwrist(counter(r.NumGatedFallAlertsOffWrist));
    message.set_numgatedfallalertsoncharger(counter(r.NumGatedFallAlertsOnCharger));
    message.set_numuserresponseconfirmedactionrequested(counter(r.NumUserResponseConfirmedActionRequested));
    message.set_numuserresponseconfirmednoactionrequested(
        counter(r.NumUserResponseConfirmedNoActionRequested));
    message.set_numuserresponsedismissed(counter(r.NumUserResponseDismissed));
    message.set_numuserresponserejected(counter(r.NumUserResponseRejected));
    message.set_numuserresponseautomaticactionrequested(counter(r.NumUserResponseAutomaticActionRequested));
    // The remaining fall figures are lists and a time, for which -1 has no use; they are left out
    // when the gate is closed. The opt-in time is looked up only here, so a failed read is logged
    // only when the figure is wanted.
    if (fallData) {
        message.mutable_falleventdurations()->Add(r.fallEventDurations.begin(), r.fallEventDurations.end());
        // Without an opt-in the lookup returns the largest double, about 1.8e308, which lies
        // beyond the float range and so goes out as infinity. A reader must expect that value
        // here.
        message.set_timesincefalldetectionoptin(asFloat(timeSinceFallOptIn()));
        message.mutable_timessincelastalert()->Add(r.timesSinceLastAlert.begin(),
                                                   r.timesSinceLastAlert.end());
    }
    // The workout predictors are no fall figures and stand outside the gate: they are sent
    // whatever the switch and the policy say.
    google::protobuf::RepeatedField<uint32_t>* predictors[3] = {message.mutable_workoutpredictorvalues1(),
                                                                message.mutable_workoutpredictorvalues2(),
                                                                message.mutable_workoutpredictorvalues3()};
    for (int i = 0; i < 3; ++i) {
        predictors[i]->Clear();
        // Protobuf has no 16-bit integer type, so each value is widened to 32 bits; 0 to 65535
        // pass unchanged and in record order.
        for (uint16_t value : r.workoutPredictorValues[i])
            predictors[i]->Add(value);
    }
    // The number has to belong to the message type passed with it. Each of the three overloads
    // here has its own: 0xa0013, 0xa0017 and 0xa0019.
    QJDaemonStatsSubmit::submit(fConnection.get(), 0xa0013, message);
}

// Same sequence as the all-day record, with one flag and no gate: neither the fall switch nor the
// health-data policy is consulted.
void QJDaemonStats::submitMetric(const QJDaemonStats_Type::MotionNoGPSRunAllDay& r) {
    QJ_LEGACY_DEBUG("metric.valid,%{public}d,metric.timestamp,%{public}.3f,companionOnlyNoGPSRun,%{public}d",
                    int(r.valid), r.timestamp, int(r.companionOnlyNoGPSRun));
    if (!fConnection)
        return;
    mtx::metrics::MotionNoGPSRunAllDay message;
    message.set_timestamp(msTime(r.timestamp));
    message.set_companiononlynogpsrun(r.companionOnlyNoGPSRun);
    QJDaemonStatsSubmit::submit(fConnection.get(), 0xa0017, message);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::MotionFitnessDaily& r) {
    // The user identifier and the coarse location are private.
    QJ_LEGACY_DEBUG(
        "metric.valid,%{public}d,metric.timestamp,%{public}.3f,userID,%{private}s,wearableType,%{public}d,"
        "accessoryModel,%{public}s,wearableActive,%{public}d,companionStepsPerDay,%{public}d,hoursActive,"
        "%{public}d,minutesActive,%{public}d,watchStepsPerDay,%{public}d,watchNonPedWorkouts,%{public}d,"
        "watchNonPedWorkoutMinutes,%{public}d,watchConnectivity,%{public}d,handoraStaticness,%{public}d,"
        "coarseLocationLat,%{private}lld,coarseLocationLong,%{private}lld,flightsClimbed,%{public}d,"
        "watchConnectedTime,%{public}d,fitnessAppUser,%{public}d",
        int(r.valid), r.timestamp, r.userID.c_str(), r.wearableType, r.accessoryModel.c_str(),
        int(r.wearableActive), r.companionStepsPerDay, r.hoursActive, r.minutesActive, r.watchStepsPerDay,
        r.watchNonPedWorkouts, r.watchNonPedWorkoutMinutes, r.watchConnectivity, r.handoraStaticness,
        (long long)r.coarseLocationLat, (long long)r.coarseLocationLong, r.flightsClimbed,
        r.watchConnectedTime, int(r.fitnessAppUser));
    // From here on the private marks no longer apply: they hide userID and the coarse location in
    // the log line only, and the message carries both as they stand.
    if (!fConnection)
        return;
    using Message = mtx::metrics::MotionFitnessDaily;
    Message message;
    message.set_timestamp(msTime(r.timestamp));
    message.set_userid(r.userID);
    // The record keeps this as a plain integer, so it is passed with the enumeration's validity
    // test; a value the enumeration lacks leaves the field unset. The setters around it take their
    // values directly.
    QJDaemonStatsSubmit::setEnumerated(message, &Message::set_wearabletype, &Message::WearableType_IsValid,
                                       r.wearableType, "wearableType", QJCommonLogGenericHandle());
    message.set_accessorymodel(r.accessoryModel);
    message.set_wearableactive(r.wearableActive);
    message.set_companionstepsperday(r.companionStepsPerDay);
    message.set_hoursactive(r.hoursActive);
    message.set_minutesactive(r.minutesActive);
    message.set_watchstepsperday(r.watchStepsPerDay);
    message.set_watchnonpedworkouts(r.watchNonPedWorkouts);
    message.set_watchnonpedworkoutminutes(r.watchNonPedWorkoutMinutes);
    message.set_watchconnectivity(r.watchConnectivity);
    message.set_handorastaticness(r.handoraStaticness);
    message.set_coarselocationlat(r.coarseLocationLat);
    message.set_coarselocationlong(r.coarseLocationLong);
    message.set_flightsclimbed(r.flightsClimbed);
    message.set_watchconnectedtime(r.watchConnectedTime);
    message.set_fitnessappuser(r.fitnessAppUser);
    QJDaemonStatsSubmit::submit(fConnection.get(), 0xa0019, message);
}
