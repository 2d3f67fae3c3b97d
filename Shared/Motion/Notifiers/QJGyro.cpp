/*
 * Turns gyro HID events into rotation-rate samples and takes temperature readings from the same
 * event stream. Interval changes enter through minimumUpdateIntervalChanged, which stores the
 * interval and reprograms the single device at a rate that serves both notifications. Events come
 * back through onGyroIohidEvent to onGyroData, which sends a due temperature reading before the
 * sample itself. The device is built on first need, so the methods that talk to it call
 * openHidDevice first. The dt scale factor, settled in the constructor, changes the interval
 * reported back to the caller and the log, not the one sent to the device.
 */
#include "Shared/Motion/Notifiers/QJGyro.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Motion/IO/QJSensorsLog.h"
#include "Shared/Motion/Msl/JXMslGyroMagnetometer.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"

#include <limits>

namespace {

constexpr uint32_t kUsagePage = 0xFF00;
constexpr uint32_t kUsage = 9;
// The upper 16 bits of a field are the event type (0x14 is 20, the gyro type) and the lower 16
// pick the value inside it, so these fields fit gyro events alone.
constexpr HIDEventField kX = 0x00140000;
constexpr HIDEventField kY = 0x00140001;
constexpr HIDEventField kZ = 0x00140002;
constexpr HIDEventField kSubtype = 0x00140004;
constexpr uint32_t kTriggerEnabledBit = 1u << 8;
constexpr uint32_t kTriggerOnBit = 1u << 9;
constexpr double kGyroBatchInterval = 0.015;

bool hasGyro() {
    return (QJPlatformInfo::motionProviders() & QJPlatformInfo::kMotionProviderGyro) != 0;
}

// Builds the value byte by byte, so neither the alignment of the pointer nor the byte order of the
// host matters: bytes 0x20, 0x03 give 0x0320, which is 800. The caller must have checked that two
// bytes are there.
uint16_t readU16(const uint8_t* bytes) {
    return uint16_t(bytes[0] | (bytes[1] << 8));
}

// fill is a plain function pointer, so the lambdas passed here cannot capture and get their input
// through data. It runs before logItem returns, which is why callers may pass the address of a
// local. Without a logger no item is built.
void logItem(void (*fill)(JXMsl::Item&, const void*), const void* data) {
    if (JXMsl::Logger* logger = JXMsl::Logger::instance()) {
        JXMsl::Item item;
        item.cftime = PVAbsoluteTimeGetCurrent(), item.has.cftime = 1;
        fill(item, data);
        logger->logItem(item);
    }
}

} // namespace

bool QJGyroInterruptCalibration::read(const uint8_t* bytes, size_t length, QJGyroInterruptCalibration& out) {
    // Ten bytes is exactly what the last read below needs, as rate takes offsets 8 and 9.
    if (!bytes || length < kMinimumLength)
        return false;
    out.version = readU16(bytes);
    out.dt = readU16(bytes + 4);
    out.rate = readU16(bytes + 8);
    return true;
}

// The notifier is created on the first call and not deleted here, so pointers to it stay valid
// until the process ends.
QJGyro* QJGyro::instance() {
    static QJGyro* sInstance = new QJGyro();
    return sInstance;
}

// settings is used for LogGyro alone; the scale factor comes from the device registry whichever
// way the notifier is made.
QJGyro::QJGyro(const QJMotionSettings* settings)
    : QJMotionNotifier("QJGyro", 2),
      fLogToFile(settings ? QJMotionDefaultsWrite<bool>(settings, "LogGyro", false).value
                          : QJMotionDefaultsWrite<bool>("LogGyro", false).value) {
    // A device without a gyroscope has no calibration record to miss: its factor stays 1.
    double scale = 1.0;
    if (hasGyro() && getGyroDtScaleFactor(scale))
        fDtScaleFactor = scale;
}

QJGyro::~QJGyro() {
    fDataInterval = 0;
    // configureHidDevice opens a device when there is none, so without this test destroying an
    // unused notifier would build one.
    if (fDevice)
        configureHidDevice();
    fDevice.reset();
}

// With either of the two low capability bits set, every interval is scaled. Without them the
// factor applies just to intervals above 0 and up to 0.01 s. For a factor of 1.02, 0.005 becomes
// 0.0051 in both cases, while 0.02 becomes 0.0204 with a bit set and stays 0.02 without. An
// interval of 0 stays 0 either way.
double QJGyro::applyDtScaleFactor(double interval, double scale, uint64_t motionCapabilities) {
    if (motionCapabilities & 0x3u)
        return interval * scale;
    return interval > 0 && interval <= 0.01 ? interval * scale : interval;
}

double QJGyro::applyDtScaleFactor(double interval) const {
    return applyDtScaleFactor(interval, fDtScaleFactor, QJPlatformInfo::motionCaps().word);
}

// The factor is the measured period divided by the nominal one, computed as dt in seconds times
// the rate. A record with dt 1275 and rate 800 gives 0.001275 * 800 = 1.02, meaning that samples
// come 2% further apart than nominal.
bool QJGyro::scaleFactorFromRecord(const uint8_t* bytes, size_t length, unsigned hardware, double& scale) {
    QJGyroInterruptCalibration record;
    if (!QJGyroInterruptCalibration::read(bytes, length, record)) {
        QJ_SENSORS_ERROR("gyro-interrupt-calibration length %{public}lu less than expected length %{public}u",
                         static_cast<unsigned long>(length),
                         unsigned(QJGyroInterruptCalibration::kMinimumLength));
        return false;
    }
    // Versions above 1 pass this test and are read with the same layout.
    if (record.version == 0) {
        QJ_SENSORS_ERROR(
            "gyro-interrupt-calibration version (%{public}u) less than expected version (%{public}u)",
            unsigned(record.version), unsigned(QJGyroInterruptCalibration::kExpectedVersion));
        return false;
    }
    QJ_SENSORS_DEFAULT("gyro-interrupt-calibration,dt,%{public}u,rate,%{public}u", unsigned(record.dt),
                       unsigned(record.rate));
    unsigned rate = record.rate;
    // When the record has no rate, or for these two hardware codes whatever rate it has, the rate
    // is inferred from dt. The nominal periods are 1250 us at 800 Hz and 5000 us at 200 Hz, and
    // 1500 separates them: dt 1300 selects 800 and gives 1.04, dt 5100 selects 200 and gives 1.02.
    if (rate == 0 || hardware == 104 || hardware == 105) {
        rate = record.dt < 1500 ? 800 : 200;
        QJ_SENSORS_ERROR("Manually set gyro-interrupt-calibration to %{public}u", rate);
    }
    const double factor = double(record.dt) * 0.000001 * double(rate);
    QJ_SENSORS_DEFAULT("dt at rate %{public}u Hz = %{public}u us, scaleFactor = %{public}f", rate,
                       unsigned(record.dt), factor);
    if (!(factor >= kMinimumPlausibleScale && factor <= kMaximumPlausibleScale)) {
        // A dt of 0 would turn every gyro interval into 0.
        QJ_SENSORS_ERROR(
            "gyro-interrupt-calibration scaleFactor %{public}f outside %{public}f..%{public}f, keeping "
            "1.0",
            factor, kMinimumPlausibleScale, kMaximumPlausibleScale);
        return false;
    }
    scale = factor;
    return true;
}

// A missing registry entry and a missing property both end in the null data branch and give the
// same error line.
bool QJGyro::getGyroDtScaleFactor(double& scale) {
    PVRegistryEntryRef entry = PVRegistry::entryNamed("gyro");
    auto data =
        entry ? PVCast<PVData>(entry->properties->valueForKey("gyro-interrupt-calibration")) : nullptr;
    if (!data) {
        QJ_SENSORS_ERROR("Cannot get gyro-interrupt-calibration property");
        return false;
    }
    return scaleFactorFromRecord(data->bytes(), data->length(), QJPlatformInfo::getHardware(), scale);
}

// Builds the device once and reuses it afterwards. Without a gyro nothing is built and the result
// is false, which makes the calling methods return early.
bool QJGyro::openHidDevice() {
    if (!fDevice && hasGyro()) {
        fDevice = QJIoHidInterface::instance()->buildDevice({kUsagePage, kUsage});
        fDevice->setCallback(&QJGyro::onGyroIohidEvent, this);
    }
    return fDevice != nullptr;
}

bool QJGyro::configureHidDevice() {
    if (!openHidDevice())
        return false;
    fDevice->setProperty("GyroProperties", PVDictionary::create({
                                               {"GyroMeasurementRange", PVNumber::createSInt32(2000)},
                                               {"GyroXAxisOffset", PVNumber::createSInt32(0)},
                                               {"GyroYAxisOffset", PVNumber::createSInt32(0)},
                                               {"GyroZAxisOffset", PVNumber::createSInt32(0)},
                                               {"GyroFactoryMode", PVNumber::createSInt32(0)},
                                           }));
    // Temperature is read while handling gyro events, so events must keep coming even when
    // temperature is all that is wanted. The shorter nonzero interval therefore wins: data 0.01
    // with temperature 1 reports at 0.01, data 0 with temperature 1 reports at 1, and both at 0
    // give 0. The largest double is sent to the device as 0.
    double report = fDataInterval;
    if (fDataInterval == 0 || (fTemperatureInterval != 0 && fTemperatureInterval < fDataInterval))
        report = fTemperatureInterval;
    if (report == std::numeric_limits<double>::max())
        report = 0;
    fDevice->setReportInterval(report);
    setGyroBatchInterval(kGyroBatchInterval);
    return true;
}

// True means that there was a device to ask, not that it accepted the interval. The logged value
// is the one setBatchInterval returned, not the one requested.
bool QJGyro::setGyroBatchInterval(double interval) {
    if (!openHidDevice())
        return false;
    const int64_t micros = fDevice->setBatchInterval(interval);
    QJ_SENSORS_DEFAULT("Setting gyro batch interval to: %{public}ld us", static_cast<long>(micros));
    return true;
}

// The mode is not kept in a member, and configureHidDevice does not send it again.
bool QJGyro::setLowNoiseMode(bool enabled) {
    if (!openHidDevice())
        return false;
    QJ_SENSORS_DEFAULT("Setting gyro low noise mode: %{public}d", enabled);
    fDevice->setProperty("GyroForcePWMMode", PVBoolean::create(enabled));
    return true;
}

// The device property holds the temperature times 100, so a raw 3125 becomes 31.25. On failure the
// output is left untouched.
bool QJGyro::readTemperature(float& temperature) {
    if (!openHidDevice())
        return false;
    auto voltages = PVCast<PVDictionary>(fDevice->copyProperty("VeltrixVoltageDictionary"));
    auto value = voltages ? voltages->valueForKeyAs<PVNumber>("GYRO_TEMP") : nullptr;
    double raw = 0;
    if (!value || !value->getDouble(raw))
        return false;
    temperature = float(raw / 100.0);
    return true;
}

PVTimeInterval QJGyro::minimumUpdateIntervalChanged(int notification, const PVTimeInterval& interval) {
    if (notification == 1) {
        QJ_SENSORS_DEFAULT("Setting gyro temperature update interval to %{public}f", interval);
        // 0 has to pass through unclamped because it switches temperature reading off in
        // onGyroData. Other values are raised to at least 1 s: 0.2 becomes 1 and 5 stays 5.
        fTemperatureInterval = interval == 0 ? 0 : std::max(interval, 1.0);
        configureHidDevice();
        return fTemperatureInterval;
    }
    if (notification != 0) {
        QJ_SENSORS_FAULT("Unrecognized gyro notification %{public}d", notification);
        return 0;
    }
    // Stored before the call below because configureHidDevice takes its intervals from the
    // members. The device gets the unscaled interval: for 0.005 and a factor of 1.02 it is told
    // 0.005, while 0.0051 is logged and returned.
    fDataInterval = interval;
    configureHidDevice();
    const double dt = applyDtScaleFactor(fDataInterval);
    if (fLogToFile) {
        QJBinaryLogTypes::GyroDt record;
        record.Time = PVAbsoluteTimeGetCurrent();
        record.dt = float(dt);
        QJBinaryLog::instance().write(record);
        logItem(
            [](JXMsl::Item& item, const void* data) {
                JXMsl::GyroDt* gyroDt = item.mutableGyroDt();
                gyroDt->dt = float(*static_cast<const double*>(data)), gyroDt->has.dt = 1;
            },
            &dt);
    }
    QJ_SENSORS_DEFAULT("Set gyro data update interval to %{public}f,dt,%{public}f", interval, dt);
    return dt;
}

// context is the notifier that openHidDevice registered. Mach ticks are converted to seconds here
// so that onGyroData can compare timestamps with its intervals.
void QJGyro::onGyroIohidEvent(void* context, void*, const HIDServiceClientRef&, const HIDEventRef& event) {
    if (HIDEventGetType(event) != kHIDEventTypeGyro)
        return;
    QJMotionTypeRotationRate rate;
    rate.x = float(HIDEventGetFloatValue(event, kX));
    rate.y = float(HIDEventGetFloatValue(event, kY));
    rate.z = float(HIDEventGetFloatValue(event, kZ));
    const uint32_t subtype = uint32_t(HIDEventGetIntegerValue(event, kSubtype));
    static_cast<QJGyro*>(context)->onGyroData(rate, QJCommonMachTicksToSeconds(HIDEventGetTimeStamp(event)),
                                              subtype);
}

void QJGyro::onGyroData(const QJMotionTypeRotationRate& rate, QJMotionTypeTimestamp timestamp,
                        uint32_t subtype) {
    // The pace is kept in sample time, not wall time, and the comparison is strict: with an
    // interval of 1 and a last reading at 100, a sample at 101 is too early and one at 101.005
    // triggers the read.
    if (fTemperatureInterval > 0 && timestamp > fLastTemperatureTime + fTemperatureInterval) {
        float temperature = 0;
        const bool read = readTemperature(temperature);
        QJ_SENSORS_DEFAULT("Type,%{public}s,ret=%{public}d", "QJGyro", read);
        if (read) {
            QJ_SENSORS_DEFAULT("Type,%{public}s,temperature,%{public}f", "GyroTemperature",
                               double(temperature));
            if (fLogToFile) {
                QJBinaryLogTypes::GyroTemperature record;
                record.Time = PVAbsoluteTimeGetCurrent();
                record.temperature = temperature;
                QJBinaryLog::instance().write(record);
                logItem(
                    [](JXMsl::Item& item, const void* data) {
                        JXMsl::GyroTemperature* t = item.mutableGyroTemperature();
                        t->temperature = *static_cast<const float*>(data), t->has.temperature = 1;
                    },
                    &temperature);
            }
            Temperature reading;
            reading.timestamp = timestamp;
            reading.temperature = temperature;
            notifyClients(1, &reading, sizeof reading);
        }
        // Advanced after a failed read too, so a device that gives no temperature is asked once
        // per interval and not on every sample.
        fLastTemperatureTime = timestamp;
    }

    Sample sample;
    sample.timestamp = timestamp;
    sample.rotationRate = rate;
    // The upper half of subtype is the sample counter and bits 8 and 9 are the trigger flags.
    // 0x00070300 gives sample number 7 with both flags set, hence triggerOn 1; with either flag
    // clear triggerOn is 0.
    sample.sampleNumber = uint16_t(subtype >> 16);
    const bool triggerEnabled = (subtype & kTriggerEnabledBit) != 0;
    const bool triggerOn = (subtype & kTriggerOnBit) != 0;
    sample.triggerOn = triggerEnabled && triggerOn ? 1 : 0;
    // Logs carry this remainder while clients get the full 16-bit number. The remainder repeats
    // when the counter wraps, since 65535 and 0 both give 0.
    const unsigned sampleNumMod3 = sample.sampleNumber % 3;
    QJ_SENSORS_DEBUG("[QJGyro] x,%20.20f,y,%20.20f,z,%20.20f,timestamp,%20.20f,subType,%d,sampleNum%%3,%d,"
                     "triggerEnabled,%d,triggerOn,%d,now,%f",
                     double(rate.x), double(rate.y), double(rate.z), timestamp, int(subtype),
                     int(sampleNumMod3), triggerEnabled, triggerOn, QJCommonGetMachAbsoluteTimeSeconds());
    if (fLogToFile) {
        QJBinaryLogTypes::Gyro record;
        record.Time = PVAbsoluteTimeGetCurrent();
        record.timestamp = timestamp;
        record.x = rate.x, record.y = rate.y, record.z = rate.z;
        record.subType = int32_t(subtype);
        record.triggerEnabled = triggerEnabled;
        record.triggerOn = triggerOn;
        record.sampleNum = uint8_t(sampleNumMod3);
        QJBinaryLog::instance().write(record);
        logItem(
            [](JXMsl::Item& item, const void* data) {
                const auto& r = *static_cast<const QJBinaryLogTypes::Gyro*>(data);
                JXMsl::Gyro* g = item.mutableGyro();
                g->timestamp = r.timestamp, g->has.timestamp = 1;
                g->x = r.x, g->has.x = 1;
                g->y = r.y, g->has.y = 1;
                g->z = r.z, g->has.z = 1;
                g->subType = r.subType, g->has.subType = 1;
                g->sampleNumMod3 = r.sampleNum, g->has.sampleNumMod3 = 1;
                g->triggerEnabled = r.triggerEnabled, g->has.triggerEnabled = 1;
                g->triggerOn = r.triggerOn, g->has.triggerOn = 1;
            },
            &record);
    }
    notifyClients(0, &sample, sizeof sample);
}
