/*
 * Turns raw barometer batches into a pressure injection command for the GNSS device. process()
 * logs the raw batch, drops non-finite samples, enforces time order, checks the medians and
 * replaces spikes, in that order, and a batch that fails a stage goes no further. fLastTime links
 * one batch to the next: later samples must be newer than it, and fillAssistanceState() compares
 * it with the clock to report pressure as recently sent.
 */
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistancePressure.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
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

#include <algorithm>
#include <cmath>

namespace {
// Both ends of each range are accepted. The ranges apply to the median of a batch, so one odd
// reading does not discard its neighbours.
constexpr float kTemperatureLow = -25, kTemperatureHigh = 60; // degrees Celsius
constexpr float kPressureLow = 30, kPressureHigh = 110;       // kPa
constexpr float kSpikeThreshold = 0.3f;                       // kPa
} // namespace

std::unique_ptr<QJGnssAssistancePressure> QJGnssAssistancePressure::create(QJSetCommandToExecute setCommand) {
    if (!QJPlatformInfo::supportsPressureAssistance()) {
        SATD_LOG("GBRO,NotSupportByPlatform");
        return nullptr;
    }
    int aiding = 0;
    QJDaemonSettings::instance()->getExact("GpsBarometerAiding", aiding);
    SATD_LOG("GBRO,create,GpsBaroMeterAiding,%d", aiding);
    if (aiding != 1)
        return nullptr;
    return std::make_unique<QJGnssAssistancePressure>(std::move(setCommand));
}

QJGnssAssistancePressure::QJGnssAssistancePressure(QJSetCommandToExecute setCommand)
    : fSetCommand(std::move(setCommand)) {
    int logBarometer = 0;
    QJDaemonSettings::instance()->getExact("GpsLogBarometer", logBarometer);
    fLogBarometer = logBarometer == 1;
    SATD_LOG("GpsLogBarometer,%d", logBarometer);
}

// Relies on samples being stamped on the mach absolute clock. With a window of 1.0, a last sample
// at 100.0 still counts at 100.9 but no longer at 101.0.
void QJGnssAssistancePressure::fillAssistanceState(QJGnssAssistanceSentState& state, double window) const {
    // Either side of now: a sample stamped ahead of the clock was not sent within the window.
    if (std::fabs(QJCommonGetMachAbsoluteTimeSeconds() - fLastTime) < window)
        state.wasPressureSent = true;
}

void QJGnssAssistancePressure::logIntoBinary(const GNSS::RawPressureSampleVector& samples) const {
    if (fLogBarometer) {
        const double now = PVAbsoluteTimeGetCurrent();
        for (const auto& sample : samples) {
            QJBinaryLogTypes::PressureGps record;
            record.Time = now;
            record.timestamp = sample.timestamp;
            record.pressure = float(sample.pressure), record.temperature = float(sample.temperature);
            QJBinaryLog::instance().write(record);
        }
        return;
    }
    // front() needs a batch that is not empty, which process() ensures before it calls this.
    const auto& first = samples.front();
    SATD_LOG("GBRO,sampleNumber,%lu,firstSample,timestamp,%.3lf,pressure,%.3f,temperature,%.3f",
             (unsigned long)samples.size(), first.timestamp, double(first.pressure),
             double(first.temperature));
}

// Has to run before the medians are taken: NaN has no order against other values, and
// std::nth_element needs a consistent ordering.
GNSS::RawPressureSampleVector
QJGnssAssistancePressure::removeBadSamples(const GNSS::RawPressureSampleVector& samples) const {
    GNSS::RawPressureSampleVector good;
    good.reserve(samples.size());
    for (const auto& sample : samples) {
        if (std::isfinite(sample.pressure) && std::isfinite(sample.temperature) &&
            std::isfinite(sample.timestamp))
            good.push_back(sample);
        else
            SATD_LOG_ERROR(
                "GBRO,badSample,timeStamp,%{public}.3lf,pressure,%{public}.5f,temperature,%{public}.5f",
                sample.timestamp, double(sample.pressure), double(sample.temperature));
    }
    return good;
}

// Keeps a sample only when it is later than the last one kept, so equal stamps are dropped too.
// From lastTime 10, the stamps 11, 10.5, 11, 12 leave 11 and 12. The three lists grow together and
// share their indices.
QJGnssAssistancePressure::Monotonic
QJGnssAssistancePressure::getSamplesWithMonotonicTimeStamp(double lastTime,
                                                           const GNSS::RawPressureSampleVector& samples) {
    Monotonic out;
    double running = lastTime;
    for (const auto& sample : samples) {
        if (sample.timestamp > running) {
            out.samples.push_back(sample);
            out.pressures.push_back(sample.pressure);
            out.temperatures.push_back(sample.temperature);
            running = sample.timestamp;
        } else {
            SATD_LOG("#Warning GBRO,ReverseTime,timeStamp,%.3lf,lastTime,%.3lf", sample.timestamp, running);
        }
    }
    return out;
}

// Takes the list by value because std::nth_element reorders it. An even count gives the upper of
// the two middle values: 100, 101, 102, 103 yields index 2, so 102.
std::optional<float> QJGnssAssistancePressure::isMedianInValidRange(std::vector<float> values, float low,
                                                                    float high) {
    if (values.empty()) {
        SATD_LOG_ERROR("GBRO,noSampleForMedian");
        return std::nullopt;
    }
    auto middle = values.begin() + values.size() / 2;
    std::nth_element(values.begin(), middle, values.end());
    const float median = *middle;
    // Negated so that a NaN median is refused too.
    if (!(median >= low && median <= high)) {
        SATD_LOG_ERROR("GBRO,medianBeyondRange");
        return std::nullopt;
    }
    return median;
}

// Changes the pressure alone, so the sample count and time stamps stay as they were. With median
// 101.3 and threshold 0.3, a reading of 101.7 becomes 101.3 while 101.5 is left untouched.
void QJGnssAssistancePressure::replaceSpuriousSampleWithMedian(GNSS::RawPressureSampleVector& samples,
                                                               float median, float threshold) {
    for (auto& sample : samples) {
        if (std::fabs(sample.pressure - median) > threshold) {
            SATD_LOG(
                "#Warning GBRO,SpuriousSamples,time,%.3lf,pressure,%.3f,temperature,%.3f,medianPressure,%.3f",
                sample.timestamp, double(sample.pressure), double(sample.temperature), double(median));
            sample.pressure = median;
        }
    }
}

void QJGnssAssistancePressure::process(const GNSS::RawPressureSampleVector& samples) {
    if (samples.empty()) {
        SATD_LOG_ERROR("GBRO,No Pressure Samples");
        return;
    }
    logIntoBinary(samples);
    const auto good = removeBadSamples(samples);
    if (good.empty()) {
        SATD_LOG_ERROR("GBRO,all Pressure Sample BAD");
        return;
    }
    auto kept = getSamplesWithMonotonicTimeStamp(fLastTime, good);
    // Nothing is later than fLastTime, which is handled as a clock reset: the batch is dropped and
    // its first stamp becomes the new base. With fLastTime 500 and stamps 10, 11, 12 the base
    // becomes 10, so a following batch at 13 passes instead of waiting for the clock to reach 500
    // again.
    if (kept.samples.empty()) {
        SATD_LOG("#Warning GBRO,timeReset,timeStamp,%.3lf,lastTime,%.3lf", good.front().timestamp, fLastTime);
        fLastTime = good.front().timestamp;
        return;
    }
    if (!isMedianInValidRange(kept.temperatures, kTemperatureLow, kTemperatureHigh)) {
        SATD_LOG_ERROR("GBRO,Temperature Out Of Range");
        return;
    }
    const auto median = isMedianInValidRange(kept.pressures, kPressureLow, kPressureHigh);
    if (!median) {
        SATD_LOG_ERROR("GBRO,Pressure Out Of Range");
        return;
    }
    // Set after both range checks, so a batch they refuse leaves the time base alone.
    fLastTime = kept.samples.back().timestamp;
    replaceSpuriousSampleWithMedian(kept.samples, *median, kSpikeThreshold);
    // Logs the samples as the device will get them, after spike replacement, and must come before
    // they are moved into the command.
    if (auto& log = QJGnssAssistanceSerializer::instance(); log.isEnabled()) {
        std::vector<QJPressure::Sample> logged;
        logged.reserve(kept.samples.size());
        for (const auto& sample : kept.samples)
            logged.push_back({sample.timestamp, sample.pressure, sample.temperature});
        QJP::LogEntry::PublicData::BaroMeasurement record;
        QJConvertPressureSamplesToProtobuf(logged.data(), logged.size(), &record);
        log.logBaroMeasurement(record);
    }
    if (!fSetCommand) {
        SATD_LOG_ERROR("GBRO,no Device Command To Inject Pressure");
        return;
    }
    // The command owns its samples, so it does not depend on the locals of process() when it runs.
    fSetCommand([samples = std::move(kept.samples)](QJGnssDeviceFacade& device) {
        device.injectRawPressure(samples);
    });
}
