/*
 * Turns one finished fitness-session record into its metrics message and submits it. The
 * conversion runs straight through: plain members are copied by their setters, members that stand
 * for an enumeration go through setEnumerated with that enumeration's validity test, and the
 * histogram is appended bin by bin. Members still holding their defaults are sent like the others,
 * so the record's initial values reach the service. Nothing is kept between calls except the log
 * handle.
 */
#include "Daemon/Analytics/QJDaemonStatsFitnessSession.h"
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Analytics/QJDaemonStatsSubmit.h"

#include "Platform/Log/PVLog.h"

namespace {
// The local static is made on the first call and shared afterwards. C++ makes that initialization
// thread-safe, which matters because the hub accepts records on any thread.
PVLogRef fitnessStatsLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Metrics");
    return log;
}
} // namespace

// No record line: the fitness-tracking collector logs the record itself (its coarse location privately).
void QJDaemonStats::submitMetric(const QJDaemonStats_Type::MotionFitnessSession& m) {
    // Without a connection the record is dropped here with no line at all, since this overload
    // does not log the record first as its siblings do.
    if (!fConnection)
        return;
    using Message = mtx::metrics::MotionFitnessSession;
    using QJDaemonStatsSubmit::setEnumerated;
    Message message;
    message.set_timestamp(QJDaemonStatsSubmit::msTime(m.timestamp));
    // The validity test has to be the one of the setter's own enumeration. Generated tests all
    // take a plain int, so the compiler would accept the test of another enumeration and valid
    // values could be refused.
    setEnumerated(message, &Message::set_workouttype, &Message::WorkoutType_IsValid, m.workout, "workout",
                  fitnessStatsLog());
    message.set_companion(m.companion);
    message.set_pairedmodelid(m.pairedModelId);
    message.set_gps(m.GPS);
    message.set_idsavail(m.idsAvail);
    message.set_hr(m.HR);
    message.set_onset(m.Onset);
    message.set_hrutil(m.HRUtil);
    message.set_vo2avail(m.VO2Avail);
    setEnumerated(message, &Message::set_hrsource, &Message::HeartRateSource_IsValid, m.HRSrc, "HRSrc",
                  fitnessStatsLog());
    message.set_vo2cons(m.VO2Cons);
    message.set_defaultutil(m.defaultUtil);
    message.set_wrhr(m.WRHR);
    // PALStat and VO2Stat share one status enumeration; walkStat and runStat further down share a
    // different one. The text passed along is the record's member name, not the message's field
    // name.
    setEnumerated(message, &Message::set_palestimationstatus, &Message::MotionCalibrationStatus_IsValid,
                  m.PALStat, "PALStat", fitnessStatsLog());
    setEnumerated(message, &Message::set_vo2maxestimationstatus, &Message::MotionCalibrationStatus_IsValid,
                  m.VO2Stat, "VO2Stat", fitnessStatsLog());
    message.set_loadutil(m.loadUtil);
    message.set_walkavail(m.walkAvail);
    message.set_runavail(m.runAvail);
    setEnumerated(message, &Message::set_walkcalibrationstatus, &Message::StrideCalibrationStatus_IsValid,
                  m.walkStat, "walkStat", fitnessStatsLog());
    setEnumerated(message, &Message::set_runcalibrationstatus, &Message::StrideCalibrationStatus_IsValid,
                  m.runStat, "runStat", fitnessStatsLog());
    message.set_strideavail(m.strideAvail);
    message.set_vo2grade(m.VO2Grade);
    message.set_pedgpsavailable(m.PedGPSAvailable);
    message.set_disttrackused(m.DistTrackUsed);
    message.set_disttrackinvalidgradient(m.DistTrackInvalidGradient);
    message.set_disttrackinvalidgain(m.DistTrackInvalidGain);
    message.set_disttrackinvalidspeed(m.DistTrackInvalidSpeed);
    message.set_disttrackinvalidlength(m.DistTrackInvalidLength);
    message.set_seshduration(m.SeshDuration);
    // An integer in the record but a float in the message, hence the explicit cast. Values up to
    // 16777216 convert exactly.
    message.set_pedcalibrated(float(m.PedCalibrated));
    message.set_pacefail(m.PaceFail);
    message.set_pedmetsourcediffmean(m.PedMetSourceDiffMean);
    message.set_pedmetsourcediffdeviation(m.PedMetSourceDiffDeviation);
    message.set_otherworkoutlabel(m.otherWorkoutLabel);
    message.set_seshgpssourcephone(m.SeshGPSSourcePhone);
    message.set_seshgpssourcewatch(m.SeshGPSSourceWatch);
    message.set_hrboundsfail(m.HrBoundsFail);
    message.set_seshup(m.SeshUp);
    message.set_seshdown(m.SeshDown);
    message.set_seshcaloriesfromgrade(m.SeshCaloriesFromGrade);
    message.set_islongsession(m.isLongSession);
    // Sent even when the collector never filled it; the message then carries the largest 64-bit
    // integer, which a reader must not take for a measured error.
    message.set_elevationerror(m.ElevationError);
    message.set_free(m.Free);
    message.set_breast(m.Breast);
    message.set_butter(m.Butter);
    message.set_back(m.Back);
    message.set_other(m.Other);
    message.set_swimming(m.Swimming);
    message.set_avgintercalibrationtime(m.avgInterCalibrationTime);
    message.set_pctturnsrejected(m.pctTurnsRejected);
    message.set_poollength(m.poolLength);
    message.set_avglapcorrection(m.avgLapCorrection);
    message.set_numlapinsertions(m.numLapInsertions);
    message.set_numlapsforconvergence(m.numLapsForConvergence);
    message.set_pctstrokesfailcurvature(m.pctStrokesFailCurvature);
    message.set_pctstrokesfailma(m.pctStrokesFailMA);
    message.set_pctstrokesfailaccel(m.pctStrokesFailAccel);
    message.set_autopauseenabled(m.autoPauseEnabled);
    message.set_willresume(m.WillResume);
    message.set_willpause(m.WillPause);
    message.set_resumefalse(m.ResumeFalse);
    // The list is emptied and then filled in record order, with no check on its length. An empty
    // vector leaves an empty list.
    message.clear_pauseresumehistogram();
    // Bins carry no labels, so only position identifies them and the order must be kept. With 20
    // bins for each histogram in the order the record gives, bin 5 of resume-to-pause, the third,
    // is at 2 * 20 + 5 = 45.
    for (uint32_t bin : m.pauseResumeHistogram)
        message.add_pauseresumehistogram(bin);
    message.set_hrsamplesvalidmin(m.HRSamplesValidMin);
    message.set_hrsamplesvalidmax(m.HRSamplesValidMax);
    message.set_metsampleswithrecenthr(m.METSamplesWithRecentHR);
    message.set_metsamplesvaliddelta(m.METSamplesValidDelta);
    message.set_vo2deltapercentage(m.VO2DeltaPercentage);
    message.set_hrmetpairs(m.HRMetPairs);
    message.set_barogood(m.BaroGood);
    message.set_barounkdemagree(m.BaroUnkDEMAgree);
    message.set_dembarounk(m.DEMBaroUnk);
    message.set_barounkdemdisagree(m.BaroUnkDEMDisagree);
    message.set_barounknodem(m.BaroUnkNoDEM);
    message.set_dembarobad(m.DEMBaroBad);
    // The one source case whose field name differs from the record's: None goes to nonesource.
    message.set_nonesource(m.None);
    message.set_gpsbarogood(m.GPSBaroGood);
    message.set_gpsbarounk(m.GPSBaroUnk);
    message.set_gpsbarobad(m.GPSBaroBad);
    message.set_gpsunvailbarogood(m.GPSUnvailBaroGood);
    message.set_gpsunvailbarounk(m.GPSUnvailBaroUnk);
    message.set_gpsunvailbarobad(m.GPSUnvailBaroBad);
    message.set_isstopalertenabled(m.isStopAlertEnabled);
    message.set_isstartalertenabled(m.isStartAlertEnabled);
    // Both of these reuse the workout type enumeration that the workout itself is checked against,
    // though each has its own setter.
    setEnumerated(message, &Message::set_activitytypewhenstopdisabled, &Message::WorkoutType_IsValid,
                  m.activityTypeWhenStopDisabled, "activityTypeWhenStopDisabled", fitnessStatsLog());
    setEnumerated(message, &Message::set_activitytypewhenstartdisabled, &Message::WorkoutType_IsValid,
                  m.activityTypeWhenStartDisabled, "activityTypeWhenStartDisabled", fitnessStatsLog());
    message.set_coarselocationlat(m.coarseLocationLat);
    message.set_coarselocationlong(m.coarseLocationLong);
    message.set_timesincelastdetectedstoptoworkoutend(m.timeSinceLastDetectedStopToWorkoutEnd);
    message.set_numalertsdetectedstops(m.numAlertsDetectedStops);
    message.set_numstopalertretractions(m.numStopAlertRetractions);
    message.set_indooroutdoorstate(m.indoorOutdoorState);
    message.set_pressurechange(m.pressureChange);
    message.set_gpsaltitudechange(m.gpsAltitudeChange);
    message.set_weatherpressurechange(m.weatherPressureChange);
    message.set_startenddistance(m.startEndDistance);
    message.set_meanpressure(m.meanPressure);
    // The hub keeps ownership of the connection and only lends the pointer. The message is a
    // local, complete at this point, and nothing may be set after this call if it is to be sent.
    QJDaemonStatsSubmit::submit(fConnection.get(), 0xa0012, message);
}
