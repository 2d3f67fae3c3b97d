// The compass-session, gesture (motion trigger), elevation, drop and pressure-temperature records of the hub.
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Analytics/QJDaemonStatsSubmit.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

#include <algorithm>
#include <climits>
#include <string>
#include <utility>
#include <vector>

namespace {
PVLogRef compassLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Compass");
    return log;
}

void setRotation(mtx::metrics::CompassSession_Rotation* rotation, const float (&value)[3]) {
    rotation->set_x(value[0]);
    rotation->set_y(value[1]);
    rotation->set_z(value[2]);
}
} // namespace

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::CompassSession& s) {
    QJ_LEGACY_DEBUG(
        "metric.valid,%{public}d,metric.timestamp,%{public}.3f,metric.bundleId,%{public}s,timestampEnd,"
        "%{public}.3f,duration,%{public}.3f,uncalibrations,%{public}d,achievedCalibration,%{public}d,"
        "minMagnetometerMagnitude,%{public}.1f,maxMagnetometerMagnitude,%{public}.1f,gyroDataValid,%{public}"
        "d,"
        "gyroAge,%{public}d,gyroFactoryBias,%{public}f,%{public}f,%{public}f,gyroFactorySlope,%{public}f,"
        "%{public}f,%{public}f,gyroFactoryL2Error,%{public}f,%{public}f,%{public}f,gyroDeltaBias,%{public}f,"
        "%{public}f,%{public}f,gyroDeltaSlope,%{public}f,%{public}f,%{public}f,gyroDynamicL2Error,%{public}f,"
        "%{public}f,%{public}f,gyroDynamicMaxTemp,%{public}d,gyroMagnitudeMax,%{public}d,quality2DMin,"
        "%{public}f,quality2DMax,%{public}f,quality2DMean,%{public}f,quality3DMin,%{public}f,quality3DMax,"
        "%{public}f,quality3DMean,%{public}f,num2dTo3dTransitions,%{public}d,num3dTo2dTransitions,%{public}d,"
        "isLocationAvailable,%{public}d,initState,%{public}d,initAccuracy,%{public}f,percentSession2D,"
        "%{public}d,percentSessionUncalibrated,%{public}d,percentSessionOther,%{public}d,"
        "percentSessionStill,%{public}d,percentSessionPedestrian,%{public}d,percentSessionDriving,%{public}d,"
        "percentSessionCycling,%{public}d,percentSessionIndoor,%{public}d,percentSessionDrivingHC,%{public}d,"
        "coverKeyboardState,%{public}d",
        int(s.metric.valid), s.metric.timestamp, s.metric.bundleId.c_str(), s.timestampEnd,
        s.timestampEnd - s.metric.timestamp, s.uncalibrations, s.achievedCalibration,
        double(s.minMagnetometerMagnitude), double(s.maxMagnetometerMagnitude), int(s.gyroDataValid),
        s.gyroAge, double(s.gyroFactoryBias[0]), double(s.gyroFactoryBias[1]), double(s.gyroFactoryBias[2]),
        double(s.gyroFactorySlope[0]), double(s.gyroFactorySlope[1]), double(s.gyroFactorySlope[2]),
        double(s.gyroFactoryL2Error[0]), double(s.gyroFactoryL2Error[1]), double(s.gyroFactoryL2Error[2]),
        double(s.gyroDeltaBias[0]), double(s.gyroDeltaBias[1]), double(s.gyroDeltaBias[2]),
        double(s.gyroDeltaSlope[0]), double(s.gyroDeltaSlope[1]), double(s.gyroDeltaSlope[2]),
        double(s.gyroDynamicL2Error[0]), double(s.gyroDynamicL2Error[1]), double(s.gyroDynamicL2Error[2]),
        s.gyroDynamicMaxTemp, s.gyroMagnitudeMax, double(s.quality2DMin), double(s.quality2DMax),
        double(s.quality2DMean), double(s.quality3DMin), double(s.quality3DMax), double(s.quality3DMean),
        s.num2dTo3dTransitions, s.num3dTo2dTransitions, int(s.isLocationAvailable), s.initState,
        double(s.initAccuracy), int(s.percentSession2D), int(s.percentSessionUncalibrated),
        int(s.percentSessionOther), int(s.percentSessionStill), int(s.percentSessionPedestrian),
        int(s.percentSessionDriving), int(s.percentSessionCycling), int(s.percentSessionIndoor),
        int(s.percentSessionDrivingHC), s.coverKeyboardState);
    if (!fConnection)
        return;
    using Message = mtx::metrics::CompassSession;
    using QJDaemonStatsSubmit::truncated;
    Message message;
    message.set_timestamp(QJDaemonStatsSubmit::msTime(s.metric.timestamp));
    message.set_bundleid(s.metric.bundleId);
    message.set_timestampend(QJDaemonStatsSubmit::msTime(s.timestampEnd));
    message.set_uncalibrations(s.uncalibrations);
    message.set_achievedcalibration(s.achievedCalibration);
    message.set_minmagnetometermagnitude(truncated(s.minMagnetometerMagnitude));
    message.set_maxmagnetometermagnitude(truncated(s.maxMagnetometerMagnitude));
    if (s.gyroDataValid) {
        if (s.gyroAge >= 0)
            message.set_gyroage(s.gyroAge);
        setRotation(message.mutable_gyrofactorybias(), s.gyroFactoryBias);
        setRotation(message.mutable_gyrofactoryslope(), s.gyroFactorySlope);
        setRotation(message.mutable_gyrofactoryl2error(), s.gyroFactoryL2Error);
        setRotation(message.mutable_gyrodeltabias(), s.gyroDeltaBias);
        setRotation(message.mutable_gyrodeltaslope(), s.gyroDeltaSlope);
        setRotation(message.mutable_gyrodynamicl2error(), s.gyroDynamicL2Error);
        if (s.gyroDynamicMaxTemp != INT_MIN)
            message.set_gyrodynamicmaxtemp(float(s.gyroDynamicMaxTemp));
    }
    message.set_gyromagnitudemax(s.gyroMagnitudeMax);
    message.set_quality2dmin(s.quality2DMin);
    message.set_quality2dmax(s.quality2DMax);
    message.set_quality2dmean(s.quality2DMean);
    message.set_quality3dmin(s.quality3DMin);
    message.set_quality3dmax(s.quality3DMax);
    message.set_quality3dmean(s.quality3DMean);
    message.set_num2dto3dtransitions(s.num2dTo3dTransitions);
    message.set_num3dto2dtransitions(s.num3dTo2dTransitions);
    message.set_islocationavailable(s.isLocationAvailable);
    message.set_initstate(Message::CalibrationLevel_IsValid(s.initState)
                              ? Message::CalibrationLevel(s.initState)
                              : Message::kCalibrationLevelUnknown);
    message.set_initaccuracy(s.initAccuracy);
    message.set_percentsessionother(s.percentSessionOther);
    message.set_percentsessionstill(s.percentSessionStill);
    message.set_percentsessionpedestrian(s.percentSessionPedestrian);
    message.set_percentsessiondriving(s.percentSessionDriving);
    message.set_percentsessioncycling(s.percentSessionCycling);
    message.set_percentsessionindoor(s.percentSessionIndoor);
    message.set_percentsessiondrivinghc(s.percentSessionDrivingHC);
    message.set_percentsession2d(s.percentSession2D);
    message.set_percentsessionuncalibrated(s.percentSessionUncalibrated);
    QJDaemonStatsSubmit::setEnumerated(message, &Message::set_coverkeyboardstate,
                                       &Message::CoverKeyboardState_IsValid, s.coverKeyboardState,
                                       "coverKeyboardState", compassLog());
    QJDaemonStatsSubmit::submit(fConnection.get(), 0xa0005, message);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::MotionTrigger& m) {
    // The prototypes in ascending order of their values (then by name byte for byte), as many as the
    // setting allows; the count is compared unsigned, so a negative setting takes them all.
    std::vector<std::pair<int32_t, std::string>> ordered;
    ordered.reserve(m.prototypeCounts.size());
    for (const auto& [name, count] : m.prototypeCounts)
        ordered.emplace_back(count, name);
    std::sort(ordered.begin(), ordered.end());
    int maxPrototypes = 3;
    if (QJDaemonSettings::instance()->getExact("MotionTriggerMaxPrototypes", maxPrototypes))
        QJ_LEGACY_DEBUG("Max prototypes overriden to %{public}d", maxPrototypes);
    std::vector<std::string> selected;
    std::string text;
    for (const auto& entry : ordered) {
        if (selected.size() == size_t(unsigned(maxPrototypes)))
            break;
        selected.push_back(entry.second);
        text += entry.second + ",";
    }
    QJ_LEGACY_DEBUG("metric.valid,%{public}d,metric.timestamp,%{public}.3f,metric.bundleId,%{public}s,"
                    "timestampEnd,%{public}.3f,duration,%{public}.3f,motionType,%{public}d,numTriggers,"
                    "%{public}d,prototypes,%{public}zu,%{public}s",
                    int(m.active), m.sessionStart, m.clientIdentifier.c_str(), m.sessionEnd,
                    m.sessionEnd - m.sessionStart, m.field32, m.gestureCount, selected.size(), text.c_str());
    if (!fConnection)
        return;
    mtx::metrics::MotionTrigger message;
    message.set_timestamp(QJDaemonStatsSubmit::msTime(m.sessionStart));
    message.set_bundleid(m.clientIdentifier);
    message.set_timestampend(QJDaemonStatsSubmit::msTime(m.sessionEnd));
    message.set_motiontype(m.field32);
    message.set_numtriggers(m.gestureCount);
    message.clear_prototypes();
    for (const auto& name : selected)
        message.add_prototypes(name);
    QJDaemonStatsSubmit::submit(fConnection.get(), 0xa0008, message);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::MotionElevationAllDay& r) {
    QJ_LEGACY_DEBUG("Submitting elevation all day metrics");
    // Sent from watches only: elsewhere the record is only logged.
    if (!fConnection || !QJPlatformInfo::isWatch())
        return;
    using Message = mtx::metrics::MotionElevationAllDay;
    Message message;
    message.set_timestamp(QJDaemonStatsSubmit::msTime(r.timestamp));
    QJDaemonStatsSubmit::setEnumerated(message, &Message::set_haswetworkouts, &Message::WetWorkouts_IsValid,
                                       r.hasWetWorkouts, "hasWetWorkouts", QJCommonLogGenericHandle());
    auto append = [](const std::vector<int32_t>& from, google::protobuf::RepeatedField<int32_t>* to) {
        to->Add(from.begin(), from.end());
    };
    append(r.ascendingFailures, message.mutable_ascendingfailures());
    append(r.descendingFailures, message.mutable_descendingfailures());
    append(r.failuresByType, message.mutable_failuresbytype());
    append(r.wetPeriodBins, message.mutable_wetperiodbins());
    append(r.pressureAmplitudeBins, message.mutable_pressureamplitudebins());
    message.set_numdayswetinweek(r.numDaysWetInWeek);
    append(r.escalatedSessions, message.mutable_escalatedsessions());
    append(r.confirmedSessions, message.mutable_confirmedsessions());
    message.set_reserved(r.reserved);
    append(r.sessionSummaries, message.mutable_sessionsummaries());
    append(r.sessionValueABins, message.mutable_sessionvalueabins());
    append(r.sessionValueBBins, message.mutable_sessionvaluebbins());
    append(r.sessionGroundAltitudeUncertaintyBins, message.mutable_sessiongroundaltitudeuncertaintybins());
    append(r.weatherIntervalBins, message.mutable_weatherintervalbins());
    append(r.sessionWeatherIntervalBins, message.mutable_sessionweatherintervalbins());
    append(r.weatherRateBins, message.mutable_weatherratebins());
    append(r.sessionWeatherRateBins, message.mutable_sessionweatherratebins());
    mtx::MetricContainer* container = QJDaemonStatsSubmit::prepare(0xa002e, message);
    if (!container) {
        QJ_LEGACY_DEFAULT("#Warning could not create container");
        return;
    }
    if (!fConnection->SubmitMetric(container))
        QJ_LEGACY_FAULT("could not submit MotionElevationAllDay container");
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::MotionDropDetection& r) {
    QJ_LEGACY_DEBUG("metric.valid,%{public}d,metric.timestamp,%{public}.3f,roll,%{public}20.20f,pitch,"
                    "%{public}20.20f,yaw,%{public}20.20f,dropDuration,%{public}20.20f",
                    int(r.valid), r.timestamp, double(r.roll), double(r.pitch), double(r.yaw), r.dropDuration);
    if (!fConnection)
        return;
    mtx::metrics::MotionDropDetection message;
    message.set_timestamp(QJDaemonStatsSubmit::msTime(r.timestamp));
    message.set_roll(r.roll);
    message.set_pitch(r.pitch);
    message.set_yaw(r.yaw);
    message.set_dropduration(QJDaemonStatsSubmit::milliseconds(r.dropDuration));
    QJDaemonStatsSubmit::submit(fConnection.get(), 0xa000e, message);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::MotionPressureTemperatureAllDay& r) {
    QJ_LEGACY_DEBUG("Submitting pressure temperature metrics");
    if (!fConnection)
        return;
    mtx::metrics::MotionPressureTemperature message;
    message.set_timestamp(QJDaemonStatsSubmit::msTime(r.timestamp));
    google::protobuf::RepeatedField<int32_t>* lists[5] = {
        message.mutable_histogram1(), message.mutable_histogram2(), message.mutable_histogram3(),
        message.mutable_histogram4(), message.mutable_histogram5()};
    for (int i = 0; i < 5; ++i)
        lists[i]->Add(r.histograms[i].begin(), r.histograms[i].end());
    message.set_maxtemperature(r.maximumTemperature);
    message.set_mintemperature(r.minimumTemperature);
    mtx::MetricContainer* container = QJDaemonStatsSubmit::prepare(0xa002d, message);
    if (!container) {
        QJ_LEGACY_DEFAULT("#Warning could not create container");
        return;
    }
    if (!fConnection->SubmitMetric(container))
        QJ_LEGACY_FAULT("could not submit MotionPressureTemperature container");
}
