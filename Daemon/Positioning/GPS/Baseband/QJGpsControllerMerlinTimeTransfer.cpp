// Time transfer of QJGpsControllerMerlin: the engine's time pulses (GNSS time of the pulse, processor
// ticks read just before and after it) become an absolute-time estimate for the platform time service and
// an offset between absolute time and the monotonic clock, which later re-stamps fixes with the monotonic
// time at which they were valid. The service only records the pulses: the host clock is never set.
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceConversions.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceSerializer.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsControllerMerlin.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManagerProtocol.h"
#include "Daemon/Positioning/Heron/QJPGnssAssistance.pb.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"
#include "Platform/TimeService/PVTimeService.h"

#include <cmath>
#include <optional>

using namespace QJQmiClientManager_Type;

namespace {
// One week of 604800 s in nanoseconds; it turns week numbers into time and also serves as the
// tolerance against the XTRA header time.
constexpr uint64_t kNsPerWeek = 604800000000000ULL;
// The span is 7666 days of 86400 s, so no leap seconds are in it; handleQmiTimeTransfer takes
// those off separately.
constexpr int64_t kGpsEpochToAbsoluteNs = 662342400000000000LL; // 1980-01-06 to 2001-01-01
} // namespace

// A null result tells the caller to drop the pulse. Sources 4 to 8 get a name with or without a
// usable prior fix, sources 9 to 11 only with one, and a value without a case gets none.
const char* QJGpsControllerMerlin::timeSourceName(int source, bool priorFixUsable, int priorSourceBits,
                                                  double timeUncMs) {
    switch (source) {
    case 1:
    case 12:
    case 13:
        return "TimeSourceBBTimeTransfer";
    case 2:
    case 15:
    case 16:
        return "TimeSourceBBTimeTagging";
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
        // Both low bits of the prior fix's source must be set, and the uncertainty must lie
        // strictly below 2 ms. With a usable prior fix and bits 0x7, 1.5 ms gives the ValidPos
        // name, while 2.0 ms gives the plain one.
        return priorFixUsable && (priorSourceBits & 0x3) == 0x3 && timeUncMs < 2.0 ? "TimeSourceGnssValidPos"
                                                                                   : "TimeSourceGnss";
    case 9:
    case 10:
    case 11:
        return priorFixUsable ? "TimeSourceGnss" : nullptr;
    default:
        return nullptr;
    }
}

// The count restarts on disabling as well as enabling, and even without a PDS manager, so each
// request counts its pulses from zero. The caller must hold the mutex.
void QJGpsControllerMerlin::sendSetTimeTransferConfig(bool enable) {
    PV_ASSERT_MSG(mutex().__assertOwned(), "sendSetTimeTransferConfig");
    if (fQmiPdsManager)
        fQmiPdsManager->sendSetTimeTransferConfig(enable ? 1 : 0);
    fTimeTransferCount = 0;
}

// A zero uncertainty lies outside the 1 to 999999 ns that locationProcessingLocationTimestamp
// accepts, so fixes keep their own time until another pulse is accepted.
void QJGpsControllerMerlin::zeroTimeTransferOffset() {
    fMeanMachTimeOfPulse = 0;
    fBbTimeMinusMachTime = 0;
    fBbTimeUncertaintyNs = 0;
}

bool QJGpsControllerMerlin::isPriorFixUsable(const BBPulseTime& pulse) {
    // The last published fix of the session: a response without a position in between clears the current
    // fix record but not this one.
    const GpsLocation& prior = fPreviousGpsLocation;
    // The negated comparisons make a NaN timestamp or accuracy count as unusable, just like zero
    // or a negative value.
    if (prior.week == 0 || !(prior.location.timestamp > 0) || !(prior.location.horizontalAccuracy > 0))
        return false;
    // Both times are milliseconds since GPS week 0, so a week change between them does no harm: a
    // fix at week 2300, 604799000 ms and a pulse at week 2301, 500 ms without bias are 1500 ms
    // apart.
    const double d =
        (double(pulse.gpsWeek) * 604800.0 * 1000 + double(pulse.gpsMs) - double(pulse.timeBiasMs)) -
        (double(prior.week) * 604800000.0 + double(prior.towMs));
    // A fix later than the pulse gives a negative difference and is refused. So is a NaN bias,
    // which handleQmiTimeTransfer checks only after this call.
    return d >= 0 && d < 3000;
}

// Each check returns before the offset fields are written, so a rejected pulse leaves the offset
// of the last accepted one in force.
void QJGpsControllerMerlin::handleQmiTimeTransfer(const TimeTransfer& pulse) {
    PV_ASSERT_MSG(mutex().__assertOwned(), "handleQmiTimeTransfer");
    // Pulses that are discarded further down count too, so a run of unusable ones still ends the
    // request. The arrival time below is likewise taken for every pulse and drives
    // reenableTimeTransferAfterFix.
    ++fTimeTransferCount;
    fLastTimeTransferPulseTime = PVAbsoluteTimeGetCurrent();
    GPS_LOG_DEBUG("GPSTT,sendSetTimeTransferConfig,timeTransferCount,%d", fTimeTransferCount);
    // The call resets fTimeTransferCount, but the pulse that reached the limit is still processed
    // below.
    if (fTimeTransferCount >= fTimeTransferNumPulses) {
        GPS_LOG_DEBUG("GPSTT,sendSetTimeTransferConfig,TimeTransferConfig::kDisable");
        sendSetTimeTransferConfig(false);
    }
    if (fSimulatorTestMode)
        return;

    const BBPulseTime& bb = pulse.bbPulseTime;
    const uint64_t before = pulse.apPulseTime.absoluteTimeBefore;
    const uint64_t after = pulse.apPulseTime.absoluteTimeAfter;
    if (before == 0 && after == 0) {
        GPS_LOG_FAULT("GPSTT,unexpected,invalid AP pulse time");
        return;
    }
    // The ticks are unsigned, so without this check the later after - before would wrap to a huge
    // latency.
    if (after < before) {
        GPS_LOG_DEBUG("GPSTT,absoluteTimeBefore > absoluteTimeAfter,discarding");
        return;
    }
    // The leap seconds are subtracted from the pulse time below, so a count that is off by one
    // would move the result by a whole second.
    if (bb.leapSecondUnc != 0) {
        GPS_LOG_DEBUG("GPSTT,timeTransfer.bbPulseTime.leapSecondUncInSec > 0");
        return;
    }
    if (bb.leapSeconds == 0) {
        GPS_LOG_FAULT("GPSTT,unexpected,timeTransfer.bbPulseTime.leapSeconds == 0");
        return;
    }
    if (QJCommonIsGpsTimeBeforeBuild(int(bb.gpsWeek), int(bb.gpsMs))) {
        GPS_LOG(
            "#Warning,GPSTT,imag,1,NotSettingTime,Gpsweek,%{public}d,GpsTowMs,%{public}d,BuildDate,%{public}"
            ".0lf",
            int(bb.gpsWeek), int(bb.gpsMs), double(QJCommonGetBuildTime()));
        return;
    }
    const uint64_t gpsNs = uint64_t(bb.gpsWeek) * kNsPerWeek + uint64_t(bb.gpsMs) * 1000000ULL;
    const uint64_t xtra = fXtraHeaderGpsNs;
    // The first test keeps xtra - kNsPerWeek from wrapping below zero, and it skips the comparison
    // while no header time is held. Otherwise the pulse may differ from the header by at most one
    // week either way.
    const bool inconsistent = xtra > kNsPerWeek && (gpsNs > xtra + kNsPerWeek || gpsNs < xtra - kNsPerWeek);
    GPS_LOG_DEBUG(
        "GPSTT,imag,%{public}d,isInconsistentWithXtra,%{public}d,gpsNs,%{public}llu,fXtraHeaderGpsNs,"
        "%{public}llu",
        inconsistent, inconsistent, static_cast<unsigned long long>(gpsNs),
        static_cast<unsigned long long>(xtra));
    if (inconsistent)
        return;

    const int source = bb.timeSource;
    bool priorUsable = false;
    // Only these sources are held to the uncertainty limit and need the prior fix; for the others
    // priorUsable stays false and has no influence on the name.
    if (source >= 4 && source <= 11) {
        // NaN uncertainties fail this test as well.
        if (!(double(bb.timeUncMs) <= kMaxGnssTimeUncertaintyMs)) {
            GPS_LOG_DEBUG("GPSTT,poorGnssTimeUnc,%.1f,maxUnc,%.1f,bbTimeSource,%d,discarding",
                          double(bb.timeUncMs), kMaxGnssTimeUncertaintyMs, source);
            return;
        }
        priorUsable = isPriorFixUsable(bb);
        GPS_LOG_DEBUG("GPSTT,isPrevGpsPosValid,%d", priorUsable);
    }
    const char* sourceName =
        timeSourceName(source, priorUsable, fPreviousGpsLocation.positionSourceBits, double(bb.timeUncMs));
    if (!sourceName) {
        // Sources 9 to 11 have no name merely because a usable fix is lacking, which is an
        // expected state and logged as debug; any other unnamed source is a fault.
        if (source >= 9 && source <= 11)
            GPS_LOG_DEBUG("GPSTT,no valid position yet,bbTimeSource,%d,discarding", source);
        else
            GPS_LOG_FAULT("GPSTT,unexpected time source,%{public}d", source);
        return;
    }
    // A finite bias keeps the signed arithmetic below defined.
    if (!std::isfinite(bb.timeBiasMs) || std::fabs(double(bb.timeBiasMs)) > 1e9) {
        GPS_LOG_FAULT("GPSTT,unexpected,timeBiasMs,%{public}f", double(bb.timeBiasMs));
        return;
    }

    // Week 2300, 0 ms, no bias and 18 leap seconds give 1391040000 - 662342400 - 18 = 728697582 s
    // after 2001-01-01. The sum stays in integers because a double cannot hold single nanoseconds
    // at this size.
    const int64_t pulseNs = int64_t(gpsNs) - kGpsEpochToAbsoluteNs -
                            int64_t(double(bb.timeBiasMs) * 1000000.0) -
                            int64_t(bb.leapSeconds) * 1000000000LL;
    const double machBefore = QJCommonMachTicksToSeconds(before);
    const double machAfter = QJCommonMachTicksToSeconds(after);
    // Subtracting the ticks before converting avoids the rounding error of a difference between
    // two large second values.
    const double latency = QJCommonMachTicksToSeconds(after - before);
    const long double meanMach = (static_cast<long double>(machBefore) + machAfter) / 2;
    // The pulse is taken to lie midway between the two readings. With readings at 100.0000 and
    // 100.0004 s and a pulse at 728697582 s, the offset is 728697481.9998 s; subtracting it from
    // an absolute time gives the monotonic one.
    const long double offset = static_cast<long double>(pulseNs) * 1e-9L - meanMach;
    GPS_LOG_DEBUG(
        "GPSTT,bbPulseTime,gpsWeek,%d,gpsMs,%u,timeBiasMs,%.9f,timeUncMs,%.9f,timeSource,%d,leap,%d,"
        "leapUnc,%d,apTicksBefore,%llu,apTicksAfter,%llu,machBefore,%.9lf,machAfter,%.9lf,latency,%.9lf,"
        "meanMach,%.9Lf,bbPulseAbsoluteNanoTime,%lld,cfMinusMachTime,%.9Lf",
        int(bb.gpsWeek), unsigned(bb.gpsMs), double(bb.timeBiasMs), double(bb.timeUncMs), source,
        int(bb.leapSeconds), int(bb.leapSecondUnc), static_cast<unsigned long long>(before),
        static_cast<unsigned long long>(after), machBefore, machAfter, latency, meanMach,
        static_cast<long long>(pulseNs), offset);
    // The midpoint can be wrong by up to half the latency, so a wide bracket would make the offset
    // worthless for re-stamping.
    if (latency > kMaxPulseLatency) {
        GPS_LOG_DEBUG("GPSTT,AP pulse latency > 0.001,discarding");
        return;
    }
    if (fImaginaryFix) {
        GPS_LOG_DEBUG("{\"msg%{public}.0s\":\"GPSTT,testmode/spoofing detected\"}", "");
        return;
    }
    // The modem's uncertainty: one that is no number, past 64 bits of nanoseconds or below zero makes no
    // pulse (the time service takes no sign, and a negative one would reach it as an exact time).
    const std::optional<int64_t> uncertaintyNs =
        PVTruncateToInteger<int64_t>(double(bb.timeUncMs) * 1000000.0 + 500000.0);
    if (!uncertaintyNs || *uncertaintyNs < 0) {
        GPS_LOG_FAULT("GPSTT,unexpected,timeUncMs,%{public}f", double(bb.timeUncMs));
        return;
    }
    // These three fields describe one pulse and are written together after the last check;
    // locationProcessingLocationTimestamp combines them and would mis-stamp fixes if they came
    // from different pulses.
    fBbTimeMinusMachTime = double(offset);
    fBbTimeUncertaintyNs = *uncertaintyNs;
    fMeanMachTimeOfPulse = double(meanMach);
    PVTimeServiceHandleGnssPulse(before, after, pulseNs, uint64_t(fBbTimeUncertaintyNs), sourceName);
    GPS_LOG_DEBUG(
        "GPSTT,TMProvideBBTime,absoluteTimeBefore,%lld,absoluteTimeAfter,%lld,bbPulseAbsoluteNanoTime,"
        "%lld,bbPulseTimeUncertainty,%lld,bbTimeSource,%s",
        static_cast<long long>(before), static_cast<long long>(after), static_cast<long long>(pulseNs),
        static_cast<long long>(fBbTimeUncertaintyNs), sourceName);
    if (auto& log = QJGnssAssistanceSerializer::instance(); log.isEnabled()) {
        QJP::LogEntry::PublicData::MachTimeOffset record;
        QJGnssAssistanceConvertMachTimeOffsetToProtobuf(double(meanMach), double(offset),
                                                        double(bb.timeUncMs), &record);
        log.logMachTimeOffset(record);
    }
}

// Without a usable offset, fixTime stays as passed in and both monotonic outputs are the current
// time. With one, all three are moved back by the same delay.
void QJGpsControllerMerlin::locationProcessingLocationTimestamp(double& fixTime, double locationTimestampGps,
                                                                double& machTimeOfFix,
                                                                double& machContinuousTimeOfFix) {
    const double machNow = QJCommonGetMachAbsoluteTimeSeconds();
    machTimeOfFix = machNow;
    machContinuousTimeOfFix = QJCommonGetMachContinuousTimeSeconds();
    const double priorFixTime = fixTime;
    double delay = 0;
    const double sincePulse = machNow - fMeanMachTimeOfPulse;
    // The offset must come from a recent pulse, since the two clocks drift apart, and its stored
    // uncertainty must be below 1 ms.
    if (sincePulse > 0 && sincePulse < kRestampWindow && fBbTimeUncertaintyNs >= 1 &&
        fBbTimeUncertaintyNs <= 999999) {
        // With an offset of 728697481.9998 s, a fix stamped 728697600 s was valid at monotonic
        // 118.0002 s; if it is now 118.5002 s, the delay is 0.5 s.
        const double estimated = locationTimestampGps - fBbTimeMinusMachTime;
        if (estimated > 0 && estimated < machNow) {
            delay = machNow - estimated;
            if (delay < kMaxRestampDelay) {
                // The time is counted back from the host clock instead of copied from the GNSS
                // stamp, so it agrees with other host times even where that clock is off.
                fixTime = PVAbsoluteTimeGetCurrent() - delay;
                machTimeOfFix = estimated;
                machContinuousTimeOfFix -= delay;
            } else {
                GPS_LOG_FAULT("excessive mach time delay,%{public}.4lf", delay);
            }
        } else {
            GPS_LOG(
                "#Warning out of bounds estimatedMachTimeOfFix,%.4lf,machNow,%.4lf,possible bb time adjusted",
                estimated, machNow);
            // An estimate in the future or before zero means the offset no longer fits. The
            // uncertainty is overwritten so that later fixes are judged by this value until an
            // accepted pulse replaces it.
            fBbTimeUncertaintyNs = kRestampDisabledUncNs;
        }
    }
    GPS_LOG_DEBUG(
        "GPSTT,TimestampAdjust,machTimeOfFix,%.4lf,machNow,%.4lf,delay,%.4lf,priorCfTime,%.4lf,"
        "adjustedCfTime,%.4lf,locationTimestampGps,%.4lf,bbTimeMinusMachtime,%.4lf,bbTimeUnc_ns,%lld,"
        "machContinuousTimeOfFix,%.4lf",
        machTimeOfFix, machNow, delay, priorFixTime, fixTime, locationTimestampGps, fBbTimeMinusMachTime,
        static_cast<long long>(fBbTimeUncertaintyNs), machContinuousTimeOfFix);
}

void QJGpsControllerMerlin::locationProcessingGpsTime(const QJQmiFixResult& fix,
                                                      const GpsLocation& location) {
    PV_ASSERT_MSG(mutex().__assertOwned(), "(fMutex).__assertOwned()");
    // Where pulses set the platform time, fixes do not.
    if (fSupportsTimeTransfer)
        return;
    QJGpsControllerKestrel::locationProcessingGpsTime(fix, location);
}

void QJGpsControllerMerlin::reenableTimeTransferAfterFix(int sessionStatus) {
    if (!fSupportsTimeTransfer || fFixInterval != 1)
        return;
    // The absolute value also covers a host clock that was set back: a large negative difference
    // requests pulses again instead of blocking them until the clock catches up.
    if (std::fabs(PVAbsoluteTimeGetCurrent() - fLastTimeTransferPulseTime) <= fTimeTransferRepeatInterval)
        return;
    GPS_LOG_DEBUG(
        "GPSTT,sendSetTimeTransferConfig,TimeTransferConfig::kEnable,timeOfLastTimeTransferPulse,%.3lf,"
        "SessionStatus,%d",
        fLastTimeTransferPulseTime, sessionStatus);
    sendSetTimeTransferConfig(true);
}
