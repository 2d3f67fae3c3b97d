// QJZephyrController: the facade operations that hand the engine assistance (time, position, map, motion,
// pedometer and terrain), run the time transfer, switch location services and answer the operations this
// engine does not support. Every request is a task given to the PDS controller, which runs it at once
// while the connection is up and drops it otherwise; nothing here waits for an answer. Runs on the
// controller's queue; the answers come back there.
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrController.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrMachines.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Platform/Baseband/QMIMessage.h"
#include "Platform/Baseband/TelephonyBaseband.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Opens a JSON object and leaves it open, so the caller adds further fields and the closing brace.
// The %.0s prints nothing but still consumes an argument, which is why callers pass an empty
// string first.
#define JSON_MSG(text) "{\"msg%{public}.0s\":\"" text "\""
// __VA_OPT__ drops the comma when a call has a format and no arguments; without it such calls
// would not compile in standard C++.
#define ZF_FAULT(format, ...) QJ_QMI_FAULT(format __VA_OPT__(, ) __VA_ARGS__)
#define ZF_ERROR(format, ...) QJ_QMI_ERROR(format __VA_OPT__(, ) __VA_ARGS__)
#define ZF_DEFAULT(format, ...) QJ_QMI_DEFAULT(format __VA_OPT__(, ) __VA_ARGS__)
#define ZF_DEBUG(format, ...) QJ_QMI_DEBUG(format __VA_OPT__(, ) __VA_ARGS__)
// The time-transfer pulse's result lines go to the unified log alone.
#define ZF_DEFAULT_NO_LEGACY(format, ...)                                                                    \
    PVLOG_WITH_TYPE(QJQmiGnssLog(), kPVLogTypeDefault, format __VA_OPT__(, ) __VA_ARGS__)
// Writes to the emergency log instead of the GNSS one; onTelephonyNotification() uses it.
#define ZF_EMERGENCY_DEFAULT(format, ...)                                                                    \
    QJ_COMMON_LOG(QJZephyrEmergencyLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)

// Milliseconds since 1970 of an absolute time, truncated or rounded (halves away from zero); times before
// 1970 give 0 and times past the 64-bit range its largest value.
uint64_t unixMs(PVAbsoluteTime time, bool rounded) {
    // Shifts the platform's reference date to 1970, then goes to milliseconds. A sum of 1.0006 s
    // gives 1000 truncated and 1001 rounded.
    double ms = (time + kPVAbsoluteTimeIntervalSince1970) * 1000.0;
    if (rounded)
        ms = std::round(ms);
    // Written as a negation so that NaN also gives 0 and never reaches the cast.
    if (!(ms > 0))
        return 0;
    // As a double this literal is 2 to the power 64, the first value that no longer fits, so the
    // test has to include equality. Casting such a value would be undefined.
    if (ms >= 18446744073709551615.0)
        return UINT64_MAX;
    return uint64_t(ms);
}

// Drops the fraction and saturates at both ends: 99.9 gives 99, a negative number or NaN gives 0,
// and 5e9 gives the largest 32-bit value.
uint32_t toU32(double value) {
    if (!(value > 0))
        return 0;
    if (value >= 4294967295.0)
        return UINT32_MAX;
    return uint32_t(value);
}

// For log lines that print a double as an integer: NaN and out-of-range values would be undefined.
int asLogInt(double value) {
    // Infinities print as 0 like NaN, while a finite value out of range is clamped: 3e9 prints as
    // 2147483647.
    if (!std::isfinite(value))
        return 0;
    return int(std::clamp(value, -2147483648.0, 2147483647.0));
}

// The absolute time of a moment of the continuous clock (the map matcher stamps its records so).
PVAbsoluteTime absoluteTimeOfContinuous(double machContinuousTime) {
    // Takes the record's age on the continuous clock and subtracts it from the current time. With
    // the clock at 500 s, a stamp of 498 s becomes the absolute time two seconds ago.
    return PVAbsoluteTimeGetCurrent() - (QJCommonGetMachContinuousTimeSeconds() - machContinuousTime);
}

// Values outside 1 to 4 are sent as 0 rather than clamped, so an unexpected 7 does not turn into
// the top value 4.
uint8_t reliabilityOrZero(int32_t reliability) {
    return reliability >= 1 && reliability <= 4 ? uint8_t(reliability) : 0;
}

// The fields stand in the order in which sendSetInjectMotionData() takes them. The default of all
// zeros is what an unlisted activity type yields.
struct MotionRecord {
    uint32_t state = 0, mode = 0, subMode = 0;
    float probability = 0;
};

// Turns an activity type, its confidence and, for some types, the mounted state into the engine's
// numbers. Confidence can change the probability alone, as for type 2, or the mode as well, as for
// type 4.
MotionRecord motionRecordOf(const QJMotionActivity& activity) {
    const bool confident = activity.confidence == QJMotionActivity::kConfidenceMedium ||
                           activity.confidence == QJMotionActivity::kConfidenceHigh;
    const bool high = activity.confidence == QJMotionActivity::kConfidenceHigh;
    switch (int32_t(activity.type)) {
    case 1:
        return {1, 0, 0, 99.99f};
    case 2:
        // Anything below high confidence gets 95, medium included; type 11 uses the same pair of
        // probabilities.
        return {1, 0, 0, high ? 99.9f : 95.0f};
    case 3:
    case 6:
    case 7:
    case 9:
    case 41:
        return {2, 0, 0, 90.0f};
    case 4:
        // Medium confidence is enough for the specific mode. Below it the record falls back to the
        // general one used for types 3, 6, 7, 9 and 41.
        return confident ? MotionRecord{2, 1, 1, 99.0f} : MotionRecord{2, 0, 0, 90.0f};
    case 5:
    case 52:
    case 56:
        if (!confident)
            return {2, 0, 0, 90.0f};
        // The mounted state affects only the probability, and only once the confidence is at least
        // medium: 99.9 when mounted, 99 otherwise.
        return {2, 2, 0, activity.mountedState == QJMotionActivity::kMounted ? 99.9f : 99.0f};
    case 8:
        return {2, 1, 2, 99.9f};
    case 10:
        return {1, 2, 0, 99.99f};
    case 11:
        return {1, 2, 0, high ? 99.9f : 95.0f};
    case 18240:
        return {2, 3, 0, 99.9f};
    default:
        // injectAssistanceMotion() does not filter this out, so an unlisted type is still sent, as
        // a record of zeros.
        return {};
    }
}

bool isBadNumber(double value) {
    return !std::isfinite(value);
}

} // namespace

// ---- assistance ----

void QJZephyrController::injectTimeAssistance(PVAbsoluteTime time, PVTimeInterval uncertainty) {
    // The negated tests refuse NaN along with zero and negative values. The time is checked before
    // the shift to 1970, so it must lie after the platform's own reference date.
    if (!(time > 0) || !(uncertainty > 0)) {
        ZF_ERROR(JSON_MSG("#gnss Invalid time assistance") ", \"time\":%{public}.3f, "
                                                           "\"timeUncertainty_s\":%{public}.3f}",
                 "", time, uncertainty);
        return;
    }
    ZF_DEBUG(JSON_MSG("#gnss feeding assistance time") "}", "");
    double uncertaintyMs = uncertainty * 1000.0;
    // The engine is never told a smaller uncertainty than this. An input of 0.05 s is 50 ms and
    // goes out as 100 ms where GPS time transfer is supported, and as 1000 ms elsewhere.
    const double floorMs = QJPlatformInfo::supportsGpsTimeTransfer() ? 100.0 : 1000.0;
    if (uncertaintyMs <= floorMs) {
        ZF_DEFAULT(JSON_MSG("#gnss time injection ") ", \"tunc(ms)\":%{public}.3f, "
                                                     "\"flooring,tuncNew(ms)\":%{public}.0f}",
                   "", uncertaintyMs, floorMs);
        uncertaintyMs = floorMs;
    }
    const uint64_t timeMs = unixMs(time, false);
    // Converted after the floor is applied, so the value sent is at least 100 and cannot truncate
    // to 0.
    const uint32_t sentUncertaintyMs = toU32(uncertaintyMs);
    // Capturing locals by reference works because execute() runs the task before it returns or
    // drops it. The answer callback runs later, when those locals are gone, so it must not capture
    // them.
    execute([&](QJQmiPdsMessenger& messenger) {
        messenger.sendInjectAbsoluteTimeRef(
            timeMs, sentUncertaintyMs, 1, false, [](const qmi::MessageBase& r) {
                if (r.getError() != 0)
                    ZF_DEFAULT(JSON_MSG("#Warning,injectTimeAssistanceError") ", \"response\":%{public}u}",
                               "", unsigned(r.getError()));
            });
        ZF_DEFAULT(JSON_MSG("#injectTimeAssistance") ", \"time\":%{public}llu, \"uncMs\":%{public}u}", "",
                   (unsigned long long)timeMs, sentUncertaintyMs);
    });
}

void QJZephyrController::shutdown() {}

void QJZephyrController::injectAssistanceMapVector(QJGpsAssistant_Type::DirectionOfTravelAssistance dot) {
    // Narrowed before the check, so the test looks at the floats that are sent. An uncertainty
    // that is tiny as a double must still be above 0.01 as a float.
    const float course = narrow(dot.azimuth);
    const float courseUncertainty = narrow(dot.azimuthUncertainty);
    // NaN fails both tests, so it is refused too.
    if (!(course >= 0) || !(double(courseUncertainty) > 0.01)) {
        ZF_FAULT(JSON_MSG("DOT,invalid assistance") "}", "");
        return;
    }
    // The moment comes on the continuous clock, while the engine is given milliseconds since 1970.
    const uint64_t timeMs = unixMs(absoluteTimeOfContinuous(dot.machContinuousTime), false);
    execute([&](QJQmiPdsMessenger& messenger) {
        messenger.sendInjectDirectionOfTravel(0, timeMs, course, courseUncertainty, 3, nullptr);
    });
}

void QJZephyrController::injectMapMatchedPosition(QJGpsAssistant_Type::MapMatchedPositionAssistance mmp) {
    qmi::pds::InjectedPosition position;
    position.timestamp = unixMs(absoluteTimeOfContinuous(mmp.machContinuousTime), false);
    position.latitude = mmp.latitude;
    position.longitude = mmp.longitude;
    // No height is taken from the map match. The field holds 0, and the vertical uncertainty of
    // 3000 with reliability 0 keeps it from passing as a measured height.
    position.altitude = 0;
    // The ellipse is at 95 %; its root-sum-square over 2.45 is the circular one-sigma uncertainty.
    position.horizontalUncertainty = narrow(
        std::sqrt(mmp.semiMajorAxis * mmp.semiMajorAxis + mmp.semiMinorAxis * mmp.semiMinorAxis) / 2.45);
    position.verticalUncertainty = 3000;
    position.horizontalReliability = 3;
    position.verticalReliability = 0;
    position.source = 7;
    position.altitudeSource = 9;
    position.altitudeSourceLinkage = 0;
    position.altitudeUncertaintyCoverage = 0;
    position.horizontalConfidence = 95;
    position.verticalConfidence = 68;
    // The axes go out unscaled beside the circular figure computed above. Axes of 8 and 6 give a
    // root-sum-square of 10, so the horizontal uncertainty is about 4.08 while the ellipse keeps 8
    // and 6.
    position.semiMajor = narrow(mmp.semiMajorAxis);
    position.semiMinor = narrow(mmp.semiMinorAxis);
    position.semiMajorAzimuth = narrow(mmp.azimuth);
    execute([&](QJQmiPdsMessenger& messenger) {
        messenger.sendInjectPositionData(position, [](const qmi::MessageBase& r) {
            ZF_DEBUG(JSON_MSG("#mmp injectMapMatchedPosition") ", \"response\":%{public}u}", "",
                     unsigned(r.getError()));
        });
    });
}

void QJZephyrController::injectAssistanceMotion(QJMotionActivity activity) {
    ZF_DEFAULT(JSON_MSG("injectAssistanceMotion") ", \"type\":%{public}d}", "", int(activity.type));
    // Mapped before the task is built, so the task only passes on four plain numbers. No answer
    // callback is given, so a refusal by the engine is not logged here.
    const MotionRecord record = motionRecordOf(activity);
    execute([&](QJQmiPdsMessenger& messenger) {
        messenger.sendSetInjectMotionData(record.state, record.mode, record.subMode, record.probability, 0,
                                          65535, nullptr);
    });
}

void QJZephyrController::injectAssistancePedometerSpeed(const QJGNSSPedometerAssistanceCommand& command) {
    ZF_DEFAULT(
        JSON_MSG("injectAssistancePedometerSpeed") ", \"speed\":%{public}.3f, \"speedUnc\":%{public}.3f}", "",
        command.speed, command.uncertainty);
    // The validity time is an absolute time, converted by unixMs() below. Zero is accepted and
    // stands for the platform's reference date; NaN passes the first comparison, hence the second
    // test.
    if (command.validityTime < 0 || isBadNumber(command.validityTime)) {
        ZF_DEBUG("#Warning Pedometer Assistance: pedometer assistance command ignored due to invalid "
                 "validity time");
        return;
    }
    // Zero is a valid speed, whereas the uncertainty below must be strictly positive.
    if (command.speed < 0 || isBadNumber(command.speed)) {
        ZF_DEBUG("#Warning Pedometer Assistance: pedometer assistance command ignored due to invalid speed");
        return;
    }
    if (!(command.uncertainty > 0) || isBadNumber(command.uncertainty)) {
        ZF_DEBUG(
            "#Warning Pedometer Assistance: pedometer assistance command ignored due to invalid estimated "
            "speed error");
        return;
    }
    // Rounded to the nearest millisecond, unlike the position, time and direction injections,
    // which truncate.
    const uint64_t timeMs = unixMs(command.validityTime, true);
    // The speed is sent as given; only the uncertainty is scaled. An uncertainty of 0.1 becomes
    // about 0.196, while 0.0002 becomes about 0.0004 and is raised to 0.001.
    const float speed = narrow(command.speed);
    // One sigma to 95 %, with a floor the engine takes.
    const float uncertainty = narrow(std::max(command.uncertainty * 1.95996398454005, 0.001));
    execute([&](QJQmiPdsMessenger& messenger) {
        messenger.sendInjectSpeedData(0, timeMs, speed, uncertainty, nullptr);
    });
}

// Bounds the speed for a span of time instead of giving a value. All four inputs are checked
// before anything is sent, and the first bad one drops the whole command.
void QJZephyrController::injectAssistancePedometerSpeedConstraint(
    const QJGNSSPedometerConstraintAssistanceCommand& command) {
    ZF_DEFAULT(
        JSON_MSG("injectAssistancePedometerSpeedConstraint") ", \"min\":%{public}.3f, \"max\":%{public}.3f}",
        "", command.minSpeed, command.maxSpeed);
    if (command.validityTime < 0 || isBadNumber(command.validityTime)) {
        ZF_DEBUG(
            "#Warning Pedometer Assistance: pedometer constraint assistance command ignored due to invalid "
            "validity time");
        return;
    }
    if (!(command.duration > 0) || isBadNumber(command.duration)) {
        ZF_DEBUG(
            "#Warning Pedometer Assistance: pedometer constraint assistance command ignored due to invalid "
            "duration");
        return;
    }
    if (command.minSpeed < 0 || isBadNumber(command.minSpeed)) {
        ZF_DEBUG(
            "#Warning Pedometer Assistance: pedometer constraint assistance command ignored due to invalid "
            "minimum speed bound");
        return;
    }
    // Equal bounds are allowed and pin the speed to one value. The minimum is already known to be
    // finite and not negative, so this comparison also rules out a negative maximum.
    if (command.maxSpeed < command.minSpeed || isBadNumber(command.maxSpeed)) {
        ZF_DEBUG(
            "#Warning Pedometer Assistance: pedometer constraint assistance command ignored due to invalid "
            "maximum speed bound");
        return;
    }
    const uint64_t timeMs = unixMs(command.validityTime, true);
    // Rounded before toU32(), which truncates: 2.5 s gives 2500. Spans beyond the 32-bit range,
    // about 49.7 days, saturate instead of wrapping.
    const uint32_t durationMs = toU32(std::round(command.duration * 1000.0));
    const float minimum = narrow(command.minSpeed);
    const float maximum = narrow(command.maxSpeed);
    execute([&](QJQmiPdsMessenger& messenger) {
        messenger.sendInjectSpeedInequalityConstraint(0, timeMs, durationMs, minimum, maximum, nullptr);
    });
}

void QJZephyrController::injectAssistanceSignalEnv(QJSignalEnvironmentProvider_Type::SignalEnvironmentType) {}

void QJZephyrController::injectAssistanceDem(GNSS::ReliabilityIndication reliability,
                                             const GNSS::DaemonLocation& location, double undulation) {
    const QJDaemonLocation& fix = location.location;
    // Only fixes of type 1 or 9 with a vertical accuracy under 100 are used. The negated
    // comparison also refuses NaN, and a refused fix is dropped without a log line.
    if ((fix.type != 1 && fix.type != 9) || !(fix.verticalAccuracy < 100))
        return;
    const QJDaemonLocationPrivate& terrain = location.locationPrivate;
    // The ground altitude plus the undulation gives the height above the ellipsoid: 120 m of
    // ground with an undulation of -30 m is sent as 90 m.
    const double altitude = terrain.groundAltitude + undulation;
    ZF_DEBUG(
        JSON_MSG(
            "#gnss feeding DEM assistance location") ", \"location\":\"%{private}.7f,%{private}.7f\", "
                                                     "\"posSrc\":1, \"altSrc\":9, \"altLinkage\":2, "
                                                     "\"altUncCov\":2, \"undulation parameter\":%{public}d, "
                                                     "\"ellipsoidal altitide\":%{public}d}",
        "", fix.coordinate.latitude, fix.coordinate.longitude, asLogInt(undulation), asLogInt(altitude));
    qmi::pds::InjectedPosition position;
    position.timestamp = unixMs(fix.timestamp, false);
    position.latitude = fix.coordinate.latitude;
    position.longitude = fix.coordinate.longitude;
    position.altitude = narrow(altitude);
    position.horizontalUncertainty = narrow(fix.horizontalAccuracy);
    // Taken from the terrain data that supplied the height. The fix's own vertical accuracy serves
    // only as the entry test above.
    position.verticalUncertainty = narrow(terrain.groundAltitudeUncertainty);
    // Horizontal reliability stays 0 although coordinates are sent, since the caller's indication
    // concerns the terrain height and goes into the vertical field.
    position.horizontalReliability = 0;
    position.verticalReliability = reliabilityOrZero(reliability);
    position.source = 1;
    position.altitudeSource = 9;
    position.altitudeSourceLinkage = 2;
    position.altitudeUncertaintyCoverage = 2;
    position.horizontalConfidence = 68;
    position.verticalConfidence = 68;
    // The fix has a single horizontal accuracy and no ellipse, so both axes carry -1 where
    // injectMapMatchedPosition() sends real lengths.
    position.semiMajor = -1;
    position.semiMinor = -1;
    position.semiMajorAzimuth = 0;
    execute([&](QJQmiPdsMessenger& messenger) { messenger.sendInjectPositionData(position, nullptr); });
}

// The samples are dropped after the error line. The raw sensor, scheduled dwell and TBF entry
// points below behave the same way, so a caller learns of it only through the log.
void QJZephyrController::injectRawPressure(const GNSS::RawPressureSampleVector&) {
    ZF_ERROR("Tried to injectRawPressure for a target that either does not have gnss or the gnss hardware is "
             "unknown");
}

void QJZephyrController::injectRawSensorSamples(const GNSS::RawSensorSampleVector&) {
    ZF_ERROR(
        "Tried to injectRawSensorSamples for a target that either does not have gnss or the gnss hardware "
        "is unknown");
}

void QJZephyrController::injectAssistanceScheduledDwell(const QJScheduledDwellCommand&) {
    ZF_ERROR("Scheduled Dwell: missing implementation for injectAssistanceScheduledDwell");
}

void QJZephyrController::injectTBF(const QJGnssTBFCommand&) {
    ZF_ERROR("TBF: missing implementation for injectTBF");
}

// Sends the fix as it comes, with no check of its type or accuracy, unlike injectAssistanceDem().
// Its altitude goes out without any undulation added.
void QJZephyrController::injectPositionAssistance(const QJGnssPositionAssistanceData& assistance) {
    const QJDaemonLocation& fix = assistance.location;
    qmi::pds::InjectedPosition position;
    position.timestamp = unixMs(fix.timestamp, false);
    position.latitude = fix.coordinate.latitude;
    position.longitude = fix.coordinate.longitude;
    position.altitude = narrow(fix.altitude);
    position.horizontalUncertainty = narrow(fix.horizontalAccuracy);
    position.verticalUncertainty = narrow(fix.verticalAccuracy);
    // The two reliabilities are filtered separately, so one out of range becomes 0 without
    // affecting the other.
    position.horizontalReliability = reliabilityOrZero(assistance.horizontalReliability);
    position.verticalReliability = reliabilityOrZero(assistance.verticalReliability);
    position.source = 7;
    position.altitudeSource = 9;
    position.altitudeSourceLinkage = 1;
    position.altitudeUncertaintyCoverage = 1;
    position.horizontalConfidence = 68;
    position.verticalConfidence = 68;
    position.semiMajor = -1;
    position.semiMinor = -1;
    position.semiMajorAzimuth = 0;
    // The once-only log call sits inside the task, so an injection dropped because the connection
    // is down does not use it up.
    execute([&](QJQmiPdsMessenger& messenger) {
        messenger.sendInjectPositionData(position, [](const qmi::MessageBase& r) {
            if (r.getError() != 0)
                ZF_DEFAULT(JSON_MSG("#Warning,injectPositionDataError") ", \"response\":%{public}u}", "",
                           unsigned(r.getError()));
        });
        // The first injection after each start is logged once.
        logPositionAssistanceOnce(assistance);
    });
}

// ---- time transfer ----

void QJZephyrController::startTimeTransfer(TimeTransferStateCallback state, TimeTransferCallback pulse) {
    // Installed before anything can fail, so that the failure notifications below reach the new
    // client.
    setTimeTransferCallbacks(std::move(state), std::move(pulse));
    // The number identifies this start. The answer callback keeps a copy and compares it with the
    // member, which every later start or stop has moved on.
    const uint64_t session = ++fTimeTransferSession;
    // Taken before the engine is asked, because timeTransferPulse() cannot send a pulse without
    // it. If it is missing, the client is told false and no request goes out.
    fBasebandTimeSync = TelephonyBasebandCreateController(nullptr);
    if (!fBasebandTimeSync) {
        ZF_ERROR("#tt, Could not get reference to baseband!");
        notifyClientTimeTransferState(false);
        return;
    }
    // The session is captured by value because the inner callback runs after this method has
    // returned.
    execute([this, session](QJQmiPdsMessenger& messenger) {
        messenger.sendSetTimeTransferConfig(1, [this, session](const qmi::MessageBase& r) {
            // Success: the time-transfer indication reports the state. A session stopped (or restarted)
            // since has nothing left to end.
            if (r.getError() == 0 || session != fTimeTransferSession)
                return;
            ZF_DEFAULT(JSON_MSG("#warning, #tt failed to enter time transfer") ", \"error\":%{public}u}", "",
                       unsigned(r.getError()));
            // Dropping the reference makes a later timeTransferPulse() stop at its first check.
            fBasebandTimeSync.reset();
            notifyClientTimeTransferState(false);
        });
    });
}

void QJZephyrController::stopTimeTransfer() {
    // Advanced first, so a failure answer still on its way to an earlier start is ignored and
    // cannot report to a client that has stopped.
    ++fTimeTransferSession;
    fBasebandTimeSync.reset();
    execute([](QJQmiPdsMessenger& messenger) {
        messenger.sendSetTimeTransferConfig(0, [](const qmi::MessageBase& r) {
            if (r.getError() != 0)
                ZF_DEFAULT(JSON_MSG("#warning, #tt failed to exit timetransfer") ", \"error\":%{public}u}",
                           "", unsigned(r.getError()));
        });
    });
    // The callbacks go without a final state notification from here. The answer to the exit
    // request does not need them, as it only logs.
    clearTimeTransferCallbacks();
}

// Estimates the pulse moment as the middle of the two marks: 1000 and 1010 give 1005. A zero first
// mark or marks in reverse order give no value, while equal marks are accepted.
std::optional<uint64_t> QJZephyrController::pulseMidTick(uint64_t before, uint64_t after) {
    if (before == 0 || after < before)
        return std::nullopt;
    // Adding half the difference avoids the overflow that summing two large tick counts could
    // cause. An odd difference rounds down.
    return before + (after - before) / 2;
}

void QJZephyrController::timeTransferPulse() {
    // Cleared first, so a pulse that fails below does not leave the marks of an earlier one
    // behind.
    fTimeMarkBefore = 0;
    fTimeMarkAfter = 0;
    if (!fBasebandTimeSync) {
        ZF_DEFAULT("#warning, #tt, tried to send pulse without telephony bb ref");
        return;
    }
    uint64_t ticks[2] = {0, 0};
    if (!TelephonyBasebandAPTimeSync(fBasebandTimeSync, ticks)) {
        ZF_DEFAULT("#warning, #tt, pulse failed");
        return;
    }
    // Stored before they are validated, so after a rejected pulse the members hold the marks that
    // were rejected.
    fTimeMarkBefore = ticks[0];
    fTimeMarkAfter = ticks[1];
    const std::optional<uint64_t> mid = pulseMidTick(fTimeMarkBefore, fTimeMarkAfter);
    if (!mid) {
        ZF_DEFAULT_NO_LEGACY(
            JSON_MSG(
                "#warning: #tt received unexpected or invalid data") ", \"timeMarkBefore\":%{public}llu, "
                                                                     "\"timeMarkAfter\":%{public}llu}",
            "", (unsigned long long)fTimeMarkBefore, (unsigned long long)fTimeMarkAfter);
        return;
    }
    const double pulseSeconds = QJCommonMachTicksToSeconds(*mid);
    ZF_DEFAULT_NO_LEGACY(
        JSON_MSG("#tt") ", \"apMachPulseTime\":%{public}.9f, \"timeMarkBefore\":%{public}llu, "
                        "\"timeMarkAfter\":%{public}llu}",
        "", pulseSeconds, (unsigned long long)fTimeMarkBefore, (unsigned long long)fTimeMarkAfter);
    const double pulseNs = pulseSeconds * 1e9;
    // Casting a double of 2 to the power 64 or more would be undefined, so such values saturate,
    // as in unixMs(). The midpoint comes from unsigned ticks, so no negative case is handled.
    const uint64_t pulseTimeNs = pulseNs >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(pulseNs);
    execute([&](QJQmiPdsMessenger& messenger) {
        messenger.sendSendClientPulseTime(pulseTimeNs, [](const qmi::MessageBase& r) {
            if (r.getError() != 0)
                ZF_DEFAULT(
                    JSON_MSG("#warning, #tt, failed to send client pulse time") ", \"error\":%{public}u}", "",
                    unsigned(r.getError()));
        });
    });
}

void QJZephyrController::sendAllowGnssDwellDutyCycling(bool isAllow) {
    // The choice is only logged; no request goes to the engine.
    ZF_DEFAULT("isAllow,%{public}d", int(isAllow));
}

// ---- location services, telephony and emergency notifications ----

void QJZephyrController::enableLocationServices() {
    // The reset machine may not exist, so it is tested here, in disableLocationServices() and
    // again when a reset answer arrives.
    if (fResetGnss)
        fResetGnss->setLocationServicesEnabled(true);
}

void QJZephyrController::disableLocationServices() {
    // With the connection down this request is dropped, but the reset machine below is told all
    // the same.
    execute([](QJQmiPdsMessenger& messenger) { messenger.sendSetCellDbControlMask(0, nullptr); });
    if (fResetGnss)
        fResetGnss->setLocationServicesEnabled(false);
}

void QJZephyrController::resetPrivacyInfo() {
    ZF_ERROR("Needs implementation");
}

void QJZephyrController::onTelephonyNotification(const QJTelephonyService_Type::Notification& notification,
                                                 const QJTelephonyService_Type::NotificationData&) {
    // Held in a local so that the pointer from c_str() stays valid while the line is logged. The
    // notification's data is not used.
    const std::string name = notification.name();
    ZF_EMERGENCY_DEFAULT(JSON_MSG("onTelephonyNotification") ", \"ontelephonynotification\":\"%{public}s\"}",
                         "", name.c_str());
}

void QJZephyrController::startEmergencyPreemptiveSession(const DeviceOperatingContext_t&) {}

void QJZephyrController::stopEmergencyPreemptiveSession() {}

void QJZephyrController::resetControlPlaneStatus() {
    ZF_ERROR("Needs implementation");
}

bool QJZephyrController::getControlPlaneStatusReport(QJGnssControlPlaneStatusReport&) {
    // The report is left untouched, so callers must look at the false result before reading it.
    ZF_ERROR("Needs implementation");
    return false;
}

// Converting a finite double beyond the float range is undefined, so such values become an
// infinity of the same sign. NaN fails both comparisons and stays NaN, which is why callers that
// must refuse it test for it themselves.
float QJZephyrController::narrow(double value) {
    if (value > double(std::numeric_limits<float>::max()))
        return std::numeric_limits<float>::infinity();
    if (value < -double(std::numeric_limits<float>::max()))
        return -std::numeric_limits<float>::infinity();
    return float(value);
}

// ---- the reset machine's request ----

void QJZephyrController::sendResetGpsServiceState() {
    // If the connection is down the task is dropped and no answer follows, so
    // handleResetResponse() is not called from here in that case.
    execute([this](QJQmiPdsMessenger& messenger) {
        // The callback keeps a plain pointer to the controller, which must therefore still exist
        // when the answer arrives.
        messenger.sendResetGpsServiceState(
            0x1F1FFF, 0x2, 0x3F, 0xFF, 0x7F, 0x7F, 0x1FF, 0x3F, [this](const qmi::MessageBase& r) {
                ZF_DEBUG(JSON_MSG("#bb.e,resetGnss,bbResponse") ", \"errorStr\":\"%{public}s\"}", "",
                         qmi::asString(r.getError()));
                // Success and failure are both passed on as the numeric error, with 0 for success,
                // so it is the reset machine that decides what follows.
                if (fResetGnss)
                    fResetGnss->handleResetResponse(int(r.getError()));
            });
    });
}
