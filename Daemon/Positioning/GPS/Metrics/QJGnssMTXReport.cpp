// The session report of QJGnssMTX: the session record becomes one GNSS session metric.
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/Metrics/QJGnssMTX.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Daemon/Shared/WifiService/QJWifiServiceClient.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Time/PVTime.h"

#include <cmath>
#include <sstream>

namespace {

template <class Map> QJDaemonStats_Type::Histogram histogram(const Map& counts) {
    QJDaemonStats_Type::Histogram out;
    out.reserve(counts.size());
    for (const auto& [code, count] : counts)
        out.emplace_back(code, count);
    return out;
}

std::vector<QJDaemonStats_Type::FileDigestRecord> digests(const std::deque<GNSS::FileDigest>& queue) {
    std::vector<QJDaemonStats_Type::FileDigestRecord> out;
    for (const GNSS::FileDigest& d : queue) {
        QJDaemonStats_Type::FileDigestRecord r;
        std::copy(std::begin(d.bytes), std::end(d.bytes), r.begin());
        out.push_back(r);
    }
    return out;
}

} // namespace

void QJGnssMTX::handleGnssSessionReport(GNSS::GnssSessionData& d, GNSS::PersistentDiagnostics& diagnostics) {
    fillSessionStats(d, diagnostics);
    submitSessionStats(diagnostics);
    clearSessionStats();
}

void QJGnssMTX::fillSessionStats(GNSS::GnssSessionData& d, const GNSS::PersistentDiagnostics& diagnostics) {
    d.fSessionDuration = QJCommonGetMachContinuousTimeSeconds() - d.fStartTime;
    SATD_LOG_DEBUG("{\"msg%{public}.0s\":\"#gnssmtx handleGnssSessionReport\"}", "");
    d.log();
    diagnostics.log();
    QJDaemonStats_Type::LocationGPSSessionStatistics& s = fStats;
    // The session's figures come from the GNSS daemon: past the fields they clamp.
    s.sessionDuration = d.fSessionDuration > 0 ? PVSaturateToInteger<uint64_t>(d.fSessionDuration) : 0;
    // A session of no length has no yield (the quotient would be no finite number).
    const float duration = float(d.fSessionDuration);
    const float pct = duration > 0 ? float(d.fYieldCount) / duration * 100.0f : 0.0f;
    s.pctYield = std::isfinite(pct) && pct > 0 ? PVSaturateToInteger<uint32_t>(pct) : 0;
    s.yieldCount = d.fYieldCount;
    s.epochCount = d.fEpochCount;
    s.lat = float(d.fLatitude);
    s.lon = float(d.fLongitude);
    s.alt = float(d.fAltitude);
    s.accuracy = float(d.fAccuracy);
    s.horizontalUncertaintyRanges = histogram(d.fHorizontalUncertaintyCounts);
    s.verticalUncertaintyRanges = histogram(d.fVerticalUncertaintyCounts);
    s.ttff = d.fTtff;
    s.signalEnvironments = histogram(d.fSignalEnvironmentCounts);
    s.deviceOrientations = histogram(d.fDeviceOrientationCounts);
    for (size_t i = 0; i < 4; ++i) {
        s.svCnoRanges[i] = histogram(d.fCnoRangeCounts[i]);
        s.svCountRanges[i] = histogram(d.fSatelliteCountRangeCounts[i]);
    }
    s.activities = histogram(d.fMotionActivityCounts);
    s.movingStates = histogram(d.fMovingStateCounts);
    s.mountedStates = histogram(d.fMountedStateCounts);
    s.fReferencePositionCount = d.fReferencePositionCount;
    s.fTightCouplingPositionCount = d.fTightCouplingPositionCount;
    s.fMapVectorRequestCount = d.fMapVectorRequestCount;
    s.fMapMatchedPositionCount = d.fMapMatchedPositionCount;
    s.fDemRequestCount = d.fDemRequestCount;
    s.fTimeInjected = d.fTimeInjected;
    s.fCarriedFlag = d.fCarriedFlag;
    s.fAccelAssistedEpochs = d.fAccelAssistedEpochs;
    s.fGyroAssistedEpochs = d.fGyroAssistedEpochs;
    s.fPressureAssistedEpochs = d.fPressureAssistedEpochs;
    s.fAlongTrackVelocityRequestCount = d.fAlongTrackVelocityRequestCount;
    s.fSpeedConstraintRequestCount = d.fSpeedConstraintRequestCount;
    s.fMotionContextRequestCountA = d.fMotionContextRequestCountA;
    s.fTimeRequestCount = d.fTimeRequestCount;
    s.fCarriedCounter = d.fCarriedCounter;
    s.fSignalEnvironmentRequestCount = d.fSignalEnvironmentRequestCount;
    s.fRtiFileRequestCount = d.fRtiFileRequestCount;
    s.fAssistanceFileRequestCount = d.fAssistanceFileRequestCount;
    s.fMountStateRequestCount = d.fMountStateRequestCount;
    s.fMotionContextRequestCountB = d.fMotionContextRequestCountB;
    s.fAssistanceUsedCountA = d.fAssistanceUsedCountA;
    s.fAssistanceUsedCountB = d.fAssistanceUsedCountB;
    s.fAssistanceUsedBitCounts = d.fAssistanceUsedBitCounts;
    s.fDisplayOnCount = d.fDisplayOnCount;
    s.fReachableCount = d.fReachableCount;
    s.fBatterySaverCount = d.fBatterySaverCount;
    SATD_LOG_DEBUG(
        "#gnssmtx,handleGnssSessionReport,displayOnCount,%llu,batterSaverCount,%llu,reachableCount,%llu",
        (unsigned long long)s.fDisplayOnCount, (unsigned long long)s.fBatterySaverCount,
        (unsigned long long)s.fReachableCount);
    s.mcc = d.fMcc;
    s.mnc = d.fMnc;
    s.sid = d.fSid;
    s.nid = d.fNid;
    s.ratOccupancy = d.fRat >= 0 && d.fRat <= 9 ? d.fRat + 1 : 0;
    s.transmissionFrequency = d.fTransFreq;
    s.transmissionBandwidth = d.fTransBW;
    s.transmissionFrequencyBand = d.fTransBand;
    s.ephemerisFileTimeValid = d.fEphemerisFileTimeValid;
    s.rtiFileTimeValid = d.fRtiFileTimeValid;
    s.ephemerisFileDigests = digests(d.fEphemerisFileDigests);
    s.rtiFileDigests = digests(d.fRtiFileDigests);
    s.ephemerisFileAge = d.fEphemerisFileAge;
    s.rtiFileAge = d.fRtiFileAge;
    s.powerStates = histogram(d.fPowerStateCounts);
    s.powerMeasurements = histogram(d.fPowerMeasurementCounts);
    s.ephemerisFileIntegrityChecked = d.fEphemerisIntegrityChecked;
    s.ephemerisFileIntegrityCheckResult = d.fEphemerisIntegrityCheckResult;
    s.simulationEpochCounts = d.fSimulationEpochCounts;
    s.simulationFlags = d.fSimulationFlags;
    s.isEmergency = d.fIsEmergency;
}

void QJGnssMTX::submitSessionStats(GNSS::PersistentDiagnostics& diagnostics) {
    fStats.metric.valid = true;
    fStats.metric.timestamp = PVAbsoluteTimeGetCurrent();
    fStats.metric.bundleId = "com.veltrix.vantaged";
    SATD_LOG_DEBUG("#gnssmtx LocationGPSSessionStatistics Metric,%s\n", sessionStatsToString().c_str());
    if (!fWifiServiceClient) {
        SATD_LOG_ERROR("#gnssmtx fWifiServiceClient == nullptr");
        return;
    }
    const bool associated = fWifiServiceClient->isAssociated();
    if (!associated && fStats.sessionDuration > 60) {
        SATD_LOG_DEBUG("#gnssmtx Submitting gnss session metric to MTX");
        QJDaemonStats_Type::LocationGpsPersistentStatistics persistent;
        persistent.exitCat = diagnostics.exitCat;
        persistent.exitPayload = diagnostics.exitPayload;
        persistent.numAbnormalExit = diagnostics.numAbnormalExit;
        persistent.numCrash = diagnostics.numCrash;
        persistent.numSessions = diagnostics.numSessions;
        persistent.numLsOff = diagnostics.numLsOff;
        persistent.startDelayMs = diagnostics.startDelayMs;
        persistent.maxDelayMs = diagnostics.maxDelayMs;
        persistent.maxDelayType = diagnostics.maxDelayType;
        persistent.exceptionCategory = diagnostics.exceptionCategory;
        persistent.exceptionPayload = diagnostics.exceptionPayload;
        persistent.numExceptions = diagnostics.numExceptions;
        QJDaemonStats::instance().submitMetric(fStats, persistent);
        diagnostics.reset();
    } else {
        SATD_LOG_INFO("{\"msg%{public}.0s\":\"#gnssmtx Not submitting gnss session metric to MTX\", "
                      "\"isWifiAssociated\":%{public}hhd, \"sessionDuration\":%{public}llu}",
                      "", (signed char)associated, (unsigned long long)fStats.sessionDuration);
    }
}

void QJGnssMTX::clearSessionStats() {
    SATD_LOG_DEBUG("{\"msg%{public}.0s\":\"#gnssmtx Clearing QJGnssMTX stats\"}", "");
    fStats = QJDaemonStats_Type::LocationGPSSessionStatistics();
}

std::string QJGnssMTX::sessionStatsToString() const {
    const auto& s = fStats;
    std::ostringstream text;
    text << QJDaemonStats_Type::metricHeaderToString(s.metric) << ",sessionDuration," << s.sessionDuration
         << ",pctYield," << s.pctYield << ",yieldCount," << s.yieldCount << ",lat," << s.lat << ",lon,"
         << s.lon << ",alt," << s.alt << ",ttff," << s.ttff << ",mcc," << s.mcc << ",mnc," << s.mnc << ",sid,"
         << s.sid << ",nid," << s.nid << ",transmissionFrequency," << s.transmissionFrequency
         << ",transmissionBandwidth," << s.transmissionBandwidth << ",transmissionFrequencyBand,"
         << s.transmissionFrequencyBand;
    return text.str();
}
