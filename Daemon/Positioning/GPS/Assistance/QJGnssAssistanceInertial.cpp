/*
 * Turns raw accelerometer and gyroscope batches into input for the GNSS device. A batch enters
 * through process, which drops non-finite samples, then those whose timestamps do not advance,
 * repairs isolated gyroscope spikes when that is enabled, logs the result and passes it on as a
 * device command. The last sample kept for each sensor is the shared state: it is the time floor
 * for the next batch, the left neighbour when a batch's first gyroscope sample is tested, and the
 * source of the age used by fillAssistanceState.
 */
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistanceInertial.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceConversions.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceSerializer.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceFacade.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Daemon/Positioning/Heron/QJPGnssAssistance.pb.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"

#include <cmath>

namespace {
// With 0.01 s between samples, a change of more than 180 deg/s exceeds this rate.
constexpr double kSpikeRate = 18000;    // deg/s per s
// At an expected interval of 0.01 s the previous sample must be less than 0.021 s older, so one
// lost sample in between is tolerated.
constexpr double kFirstSampleGap = 2.1; // expected intervals
} // namespace

QJGnssAssistanceInertial::QJGnssAssistanceInertial(QJSetCommandToExecute setCommand)
    : fSetCommand(std::move(setCommand)) {
    auto settings = QJDaemonSettings::instance();
    int value = 0;
    settings->getExact("GpsLogInertialSensors", value);
    fLogInertialSensors = value == 1;
    SATD_LOG("GpsLogInertialSensors,%{public}d", value);
    // Zeroed before each lookup so that the value of the previous key cannot carry over.
    value = 0;
    settings->getExact("GpsLoggingVerbose", value);
    fLoggingVerbose = value == 1;
    SATD_LOG("GpsLoggingVerbose,%{public}d", value);
    value = 0;
    settings->getExact("GpsForceDisableINS", value);
    // Any non-zero value disables injection, while the two logging switches need exactly 1.
    fForceDisableINS = value != 0;
    if (fForceDisableINS)
        SATD_LOG("#Warning force INS disabled, do not inject sensor data.");
}

void QJGnssAssistanceInertial::feedAirborneActivity(bool airborne) {
    fIsAirborne = airborne;
    SATD_LOG_INFO("GPSSENSOR,fIsAirborne,%{public}d", airborne);
}

// Age is taken from the sample's own timestamp on the mach absolute clock, not from the moment of
// injection. Flags are raised but not cleared, so one already set in state stays set.
void QJGnssAssistanceInertial::fillAssistanceState(QJGnssAssistanceSentState& state, double window) const {
    const double now = QJCommonGetMachAbsoluteTimeSeconds();
    if (now - fLastAccel.timestamp < window)
        state.wasAccelSent = true;
    if (now - fLastGyro.timestamp < window)
        state.wasGyroSent = true;
}

GNSS::RawSensorSampleVector
QJGnssAssistanceInertial::removeBadSamples(const GNSS::RawSensorSampleVector& samples) const {
    GNSS::RawSensorSampleVector good;
    good.reserve(samples.size());
    for (const auto& s : samples) {
        // One NaN or infinity drops the whole sample. An infinite timestamp let through would
        // become a floor that no later sample could pass.
        if (std::isfinite(s.timestamp) && std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.z))
            good.push_back(s);
        else
            SATD_LOG_ERROR(
                "GPSSENSOR,badSample,timeStamp,%{public}.3lf,sensorType,%{public}hhu,x,%{public}.5f,y,"
                "%{public}.5f,z,%{public}.5f",
                s.timestamp, s.sensorType, double(s.x), double(s.y), double(s.z));
    }
    return good;
}

namespace {
// Keeps, in place, the samples strictly after lastTime and after each other.
void keepMonotonic(double lastTime, GNSS::RawSensorSampleVector& samples) {
    // The floor rises with each sample kept: with lastTime 10 and stamps 9, 11, 11, 10.5, 12, only
    // 11 and 12 remain. The write index never overtakes the read position, so compacting in place
    // is sound.
    double running = lastTime;
    size_t kept = 0;
    for (const auto& s : samples) {
        if (s.timestamp > running) {
            samples[kept++] = s;
            running = s.timestamp;
        } else {
            SATD_LOG(
                "#Warning,GPSSENSOR,ReverseSampleTimestamp,lastTime,%{public}.3lf,timestamp,%{public}.3lf",
                running, s.timestamp);
        }
    }
    samples.resize(kept);
}
} // namespace

GNSS::RawSensorSampleVector
QJGnssAssistanceInertial::getSamplesWithMonotonicTimeStamp(double lastTime,
                                                           const GNSS::RawSensorSampleVector& samples) {
    // Filters a copy, leaving the caller's batch intact; process filters its own vector in place.
    GNSS::RawSensorSampleVector kept = samples;
    keepMonotonic(lastTime, kept);
    return kept;
}

namespace {
// Replaces c by the interpolation of its neighbours when it is a spike; true when it did.
bool repairSpike(float p, float& c, float n, double dt1, double dt2) {
    // Written as a negated test so that NaN intervals are refused too, before they are used as
    // divisors.
    if (!(dt1 > 0 && dt2 > 0 && std::isfinite(dt1) && std::isfinite(dt2)))
        return false;
    const double r1 = (double(c) - p) / dt1, r2 = (double(n) - c) / dt2;
    // Both slopes must be steep and of opposite sign, so a sharp step that holds its new level is
    // left alone.
    if ((r1 > kSpikeRate && r2 < -kSpikeRate) || (r1 < -kSpikeRate && r2 > kSpikeRate)) {
        // Weighted by time: for p 10, c 250, n 20 and both intervals 0.01 s, the slopes are 24000
        // and -23000, and c becomes 10 + 0.01 * 10 / 0.02 = 15.
        c = float(p + dt1 * (double(n) - p) / (dt1 + dt2));
        return true;
    }
    return false;
}
float& axis(GNSS::RawSensorSample& s, int i) {
    return i == 0 ? s.x : i == 1 ? s.y : s.z;
}
} // namespace

void QJGnssAssistanceInertial::mitigateSpuriousGyroSamples(GNSS::RawSensorSampleVector& samples) const {
    // The interval is 0 until setExpectedGyroInterval is called; without it the gap to the
    // previous batch cannot be judged, so nothing is repaired.
    if (!(fExpectedGyroInterval > 0)) {
        SATD_LOG_ERROR("GPSSENSOR,invalidInterval,%{public}.3lf", fExpectedGyroInterval);
        return;
    }
    if (!fSpikeMitigationEnabled || samples.size() < 2)
        return;
    bool repaired = false;
    bool repairedBefore[3] = {false, false, false};
    // Still the last sample of the previous batch, because process replaces fLastGyro only after
    // this call. It serves as the left neighbour of samples[0], which has none within its own
    // batch.
    GNSS::RawSensorSample last = fLastGyro;
    if (last.timestamp > 0 &&
        samples[0].timestamp - last.timestamp < kFirstSampleGap * fExpectedGyroInterval) {
        const double dt1 = samples[0].timestamp - last.timestamp,
                     dt2 = samples[1].timestamp - samples[0].timestamp;
        for (int i = 0; i < 3; ++i) {
            repairedBefore[i] =
                repairSpike(axis(last, i), axis(samples[0], i), axis(samples[1], i), dt1, dt2);
            repaired |= repairedBefore[i];
        }
    }
    // The last sample has no right neighbour here and is left as it is; a batch of two can
    // therefore have only its first sample repaired.
    for (size_t k = 1; k + 1 < samples.size(); ++k) {
        const double dt1 = samples[k].timestamp - samples[k - 1].timestamp;
        const double dt2 = samples[k + 1].timestamp - samples[k].timestamp;
        for (int i = 0; i < 3; ++i) {
            // After a repair the next sample on that axis is skipped once, so two consecutive
            // samples are never both replaced and an interpolated value does not set off another
            // repair.
            if (repairedBefore[i]) {
                repairedBefore[i] = false;
                continue;
            }
            repairedBefore[i] =
                repairSpike(axis(samples[k - 1], i), axis(samples[k], i), axis(samples[k + 1], i), dt1, dt2);
            repaired |= repairedBefore[i];
        }
    }
    if (repaired && fLoggingVerbose)
        SATD_LOG("#Warning,GPSSENSOR,Gyro,SpuriousSampleDetected,%{public}.3f", samples[0].timestamp);
}

// Needs a non-empty batch, and takes the first sample's type for the whole of it.
void QJGnssAssistanceInertial::logIntoBinary(const GNSS::RawSensorSampleVector& samples) const {
    const bool gyro = samples.front().sensorType == kGyro;
    if (fLogInertialSensors) {
        // Read once, so all records of a batch share one Time and differ in their own timestamp.
        const double now = PVAbsoluteTimeGetCurrent();
        auto fill = [now](auto& record, const auto& s) {
            record.Time = now;
            record.timestamp = s.timestamp;
            record.x = float(s.x), record.y = float(s.y), record.z = float(s.z);
            QJBinaryLog::instance().write(record);
        };
        for (const auto& s : samples) {
            if (gyro) {
                QJBinaryLogTypes::GyroGps record;
                fill(record, s);
            } else {
                QJBinaryLogTypes::AccelGps record;
                fill(record, s);
            }
        }
    } else {
        const auto& f = samples.front();
        SATD_LOG("GPSSENSOR,sampleNumber,%{public}zu,sesnorType,%{public}hhu,timestamp,%{public}.3lf,x,%{"
                 "public}.3f,"
                 "y,%{public}.3f,z,%{public}.3f",
                 samples.size(), f.sensorType, f.timestamp, double(f.x), double(f.y), double(f.z));
    }
    auto& log = QJGnssAssistanceSerializer::instance();
    // Level one records regardless of the INS setting; level zero records only while injection is
    // not disabled.
    if (!log.isEnabled() || !(log.isLoggingLevelOne() || (log.isLoggingLevelZero() && !fForceDisableINS)))
        return;
    if (gyro) {
        std::vector<QJGyro::Sample> out(samples.size());
        for (size_t i = 0; i < samples.size(); ++i) {
            out[i].timestamp = samples[i].timestamp;
            out[i].rotationRate = {samples[i].x, samples[i].y, samples[i].z};
        }
        QJP::LogEntry::PublicData::GyroMeasurement record;
        QJConvertGyroSamplesToProtobuf(out.data(), out.size(), &record);
        log.logGyroMeasurement(record);
    } else {
        std::vector<QJAccelerometer::Sample> out(samples.size());
        for (size_t i = 0; i < samples.size(); ++i) {
            out[i].timestamp = samples[i].timestamp;
            out[i].acceleration = {samples[i].x, samples[i].y, samples[i].z};
        }
        QJP::LogEntry::PublicData::AccelMeasurement record;
        QJConvertAccelSamplesToProtobuf(out.data(), out.size(), &record);
        log.logAccelMeasurement(record);
    }
}

void QJGnssAssistanceInertial::process(const GNSS::RawSensorSampleVector& samples) {
    // Returns before the last samples are touched, so the first batch after a flight is compared
    // with the timestamps from before it.
    if (fIsAirborne)
        return;
    if (samples.empty()) {
        SATD_LOG_ERROR("GPSSENSOR,no inertial sensor samples");
        return;
    }
    if (samples.front().sensorType != kAccel && samples.front().sensorType != kGyro) {
        SATD_LOG_ERROR("GPSSENSOR,type error,neither Accel nor Gyro");
        return;
    }
    auto kept = removeBadSamples(samples);
    if (kept.empty()) {
        SATD_LOG_ERROR("GPSSENSOR,allSensorSampleBAD");
        return;
    }
    const bool gyro = kept.front().sensorType == kGyro;
    GNSS::RawSensorSample& reference = gyro ? fLastGyro : fLastAccel;
    // Copied now because keepMonotonic may empty the vector, and the reset below still needs this
    // sample.
    const GNSS::RawSensorSample lastGood = kept.back();
    keepMonotonic(reference.timestamp, kept);
    if (kept.empty()) {
        SATD_LOG(
            "#Warning,GPSSENSOR,timeReset,eType,%{public}hhu,lastTime,%{public}.3lf,timestamp,%{public}.3lf",
            lastGood.sensorType, reference.timestamp, lastGood.timestamp);
        // Nothing moved forward, so the sensor clock is taken to have restarted. With the
        // reference at 500 and a batch ending at 2.4, the batch is dropped but 2.4 becomes the new
        // floor; otherwise every batch would be refused until the clock passed 500 again.
        reference = lastGood;
        return;
    }
    // Counts losses from both filters against the original batch: of 10 samples, 9 left is
    // accepted and 8 is not. The reference stays unchanged on this path.
    if (kept.size() + 2 <= samples.size()) {
        SATD_LOG("#Warning,GPSSENSOR,More than one sample timestamps have issue, sample block discarded");
        return;
    }
    if (gyro) {
        if (kept.size() < 2)
            SATD_LOG("#Warning,GPSSENSOR,only 1 Gyro sample,no spur dectection");
        else
            mitigateSpuriousGyroSamples(kept);
    }
    // Must follow the spike repair, which reads the previous batch's last sample through the same
    // member.
    reference = kept.back();
    // Comes before the INS check, so batches are still logged when injection is disabled.
    logIntoBinary(kept);
    if (fForceDisableINS)
        return;
    if (!fSetCommand) {
        SATD_LOG_ERROR("GPSSENSOR,no Device Command To Inject Accel or Gyro");
        return;
    }
    // The command owns the samples, so it does not depend on this call's locals; kept must not be
    // used after the move.
    fSetCommand(
        [samples = std::move(kept)](QJGnssDeviceFacade& device) { device.injectRawSensorSamples(samples); });
}
