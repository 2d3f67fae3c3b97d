#include "Shared/Motion/Notifiers/QJPressure.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/Elevation/QJPressureRateFilter.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Motion/IO/QJSensorsLog.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/JXMslPressureRotation.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"
#include "Shared/Motion/Notifiers/QJPressureBiasProxy.h"

#include <cmath>

namespace {

constexpr uint32_t kPressureUsagePage = 0x20;
constexpr uint32_t kPressureUsage = 0x31;
constexpr HIDEventField kFieldPressure = 0x001F0000;
constexpr double kTemperatureReadInterval = 1.0;
constexpr double kFilteredRawInterval = 0.04;

bool readLogSetting(const QJMotionSettings* settings, const char* key) {
    return settings ? QJMotionDefaultsWrite<bool>(settings, key, false).value
                    : QJMotionDefaultsWrite<bool>(key, false).value;
}

// The binary-log record and the motion-sensor-log record of a pressure sample.
template <class Record> void logPressureRecords(const QJPressure::Sample& sample, bool filtered) {
    Record record;
    record.Time = PVAbsoluteTimeGetCurrent();
    record.timestamp = sample.timestamp;
    record.pressure = sample.pressure;
    record.temperature = sample.temperature;
    QJBinaryLog::instance().write(record);
    JXMsl::Logger* logger = JXMsl::Logger::instance();
    if (!logger)
        return;
    JXMsl::Item item;
    item.cftime = PVAbsoluteTimeGetCurrent(), item.has.cftime = 1;
    JXMsl::Pressure* p = filtered ? item.mutablePressureFiltered()->mutableSuper() : item.mutablePressure();
    p->timestamp = sample.timestamp, p->has.timestamp = 1;
    p->pressure = sample.pressure, p->has.pressure = 1;
    p->temperature = sample.temperature, p->has.temperature = 1;
    logger->logItem(item);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Barometer

bool QJPressure::isAvailable() {
    return (QJPlatformInfo::motionProviders() & QJPlatformInfo::kMotionProviderPressure) != 0;
}

QJPressure* QJPressure::instance() {
    static QJPressure* sInstance =
        isAvailable() ? new QJPressure(QJPlatformInfo::isRunningInDaemon()) : nullptr;
    return sInstance;
}

QJPressure::QJPressure(bool inDaemon, const QJMotionSettings* settings)
    : QJMotionNotifier("QJPressure", 2), fUniverse(QJMotionCore::sharedUniverse()),
      fLogToFile(readLogSetting(settings, "LogPressure")) {
    if (inDaemon) {
        fBiasClient = QJPressureBias_Type::Client::create(onBiasNotification, this, fUniverse);
    } else {
        fBiasProxy = std::make_unique<QJPressureBiasProxy>();
        fBiasProxy->setHandler([this](const QJPressureBiasFit& fit) { onBias(0, fit); },
                               PVDispatchQueue::main());
    }
}

QJPressure::~QJPressure() {
    QJMotionCore::runSync([this] {
        if (fDevice)
            fDevice->setCallback(nullptr, nullptr);
        fDevice.reset();
    });
    fBiasClient.reset();
    fBiasProxy.reset();
}

PVTimeInterval QJPressure::minimumUpdateIntervalChanged(int notification, const PVTimeInterval& interval) {
    if (notification != kNotificationRaw && notification != kNotificationCompensated) {
        QJ_SENSORS_FAULT("Unrecognized pressure notification %{public}d", notification);
        return 0;
    }
    QJ_SENSORS_DEFAULT("Setting pressure data update interval to %{public}f", interval);
    return setPressureUpdateInterval();
}

PVTimeInterval QJPressure::setPressureUpdateInterval() {
    PVTimeInterval rate = minimumUpdateInterval(kNotificationRaw);
    const PVTimeInterval compensated = minimumUpdateInterval(kNotificationCompensated);
    if (rate == 0 || (compensated > 0 && compensated < rate))
        rate = compensated;
    fLastTemperatureRead = 0;

    // The fit is needed only while somebody wants compensated pressure.
    const bool wantBias = compensated != 0;
    if (fBiasProxy) {
        if (wantBias)
            fBiasProxy->start();
        else
            fBiasProxy->stop();
    } else if (fBiasClient && wantBias != fFollowsBias) {
        if (wantBias)
            fBiasClient->registerForNotification(QJPressureBias_Type::kNotificationBias);
        else
            fBiasClient->unregisterForNotification(QJPressureBias_Type::kNotificationBias);
    }
    fFollowsBias = wantBias;

    if (!fDevice && isAvailable()) {
        fDevice = QJIoHidInterface::instance()->buildDevice({kPressureUsagePage, kPressureUsage});
        fDevice->setCallback(onPressureIohidEvent, this);
    }
    if (fDevice) {
        fDevice->setReportInterval(rate);
        const int64_t batch = fDevice->setBatchInterval(rate);
        QJ_SENSORS_DEFAULT("Setting pressure batch interval to: %{public}ld us", long(batch));
    }
    return rate;
}

void QJPressure::onBiasNotification(int, const QJPressureBias_Type::Notification& notification,
                                    const QJPressureBias_Type::NotificationData& data, void* context) {
    static_cast<QJPressure*>(context)->onBias(notification, data.biasFit);
}

void QJPressure::onBias(int32_t notification, const QJPressureBiasFit& fit) {
    fUniverse->silo()->assertInside();
    QJCallbackProfilerSetName("QJPressure::onBias");
    if (notification != QJPressureBias_Type::kNotificationBias) {
        QJ_SENSORS_ERROR("Unexpected pressure bias notification.notification,%{public}d", notification);
        return;
    }
    QJMotionCore::runAsync([this, fit] {
        fBiasFit = fit;
        fHasBiasFit = true;
    });
}

void QJPressure::onPressureIohidEvent(void* context, void*, const HIDServiceClientRef&,
                                      const HIDEventRef& event) {
    if (HIDEventGetType(event) != kHIDEventTypeAtmosphericPressure)
        return;
    static_cast<QJPressure*>(context)->onPressureData(
        float(HIDEventGetFloatValue(event, kFieldPressure)),
        QJCommonMachTicksToSeconds(HIDEventGetTimeStamp(event)));
}

bool QJPressure::readTemperature(float& temperature) {
    if (!fDevice)
        return false;
    auto voltages = PVCast<PVDictionary>(fDevice->copyProperty("VeltrixVoltageDictionary"));
    auto entry = voltages ? voltages->valueForKeyAs<PVNumber>("PRESSURE_TEMP") : nullptr;
    double hundredths = 0;
    const bool found = entry && entry->getDouble(hundredths);
    temperature = found ? float(hundredths / 100.0) : 0.0f;
    return found;
}

void QJPressure::temperatureCompensation(QJMotionTypePressure& value) const {
    if (!fHasBiasFit) {
        QJ_SENSORS_DEBUG("#Warning: no bias fit, compensation not applied");
        return;
    }
    const float bias =
        fBiasFit.fMedianTemperatureOffsetCoefficient * fminf(fBiasFit.fMaxTemp, value.temperature) -
        fBiasFit.fMedToc_FactoryTemp;
    value.pressure = value.pressure - bias / 1000.0f;
}

void QJPressure::onPressureData(float pressure, QJMotionTypeTimestamp timestamp) {
    const bool wantRaw = minimumUpdateInterval(kNotificationRaw) != 0;
    const bool wantCompensated = minimumUpdateInterval(kNotificationCompensated) != 0;
    if (!wantRaw && !wantCompensated)
        return;
    if (fLastTemperatureRead == 0 || timestamp - fLastTemperatureRead > kTemperatureReadInterval) {
        const bool read = readTemperature(fTemperature);
        QJ_SENSORS_DEBUG("Pressure Temperature=%d", int(read));
        fLastTemperatureRead = timestamp;
    }
    Sample sample;
    sample.timestamp = timestamp;
    sample.pressure = pressure;
    sample.temperature = fTemperature;
    QJ_SENSORS_DEBUG("Type,%s,pressure,%.6f,temperature,%.3f,timestamp,%f", "Pressure", sample.pressure,
                     sample.temperature, sample.timestamp);
    if (fLogToFile)
        logPressureRecords<QJBinaryLogTypes::Pressure>(sample, false);
    if (wantRaw)
        notifyClients(kNotificationRaw, &sample, sizeof sample);
    if (wantCompensated) {
        QJMotionTypePressure value{sample.pressure, sample.temperature};
        temperatureCompensation(value);
        sample.pressure = value.pressure;
        notifyClients(kNotificationCompensated, &sample, sizeof sample);
    }
}

// ---------------------------------------------------------------------------------------------------
// Filtered pressure

QJFilteredPressure* QJFilteredPressure::instance() {
    static QJFilteredPressure* sInstance =
        QJPressure::instance() ? new QJFilteredPressure(QJPressure::instance()) : nullptr;
    return sInstance;
}

QJFilteredPressure::QJFilteredPressure(QJPressure* barometer, const QJMotionSettings* settings)
    : QJMotionNotifier("QJFilteredPressure", 1), fBarometer(barometer),
      fLogToFile(readLogSetting(settings, "LogFilteredPressure")),
      fFilter(std::make_unique<QJPressureRateFilter>(1.0f)) {}

QJFilteredPressure::~QJFilteredPressure() {
    QJMotionCore::runSync([this] {
        if (fRawDispatcher)
            fBarometer->removeDispatcher(QJPressure::kNotificationRaw, fRawDispatcher.get());
        fRawDispatcher.reset();
    });
}

void QJFilteredPressure::numberOfSpectatorsChanged(int notification, size_t count) {
    if (notification != 0) {
        QJ_SENSORS_FAULT("[QJFilteredPressure] Unrecognized notification: %d", notification);
        return;
    }
    if (count > 0 && !fRawDispatcher) {
        fRawDispatcher = std::make_unique<CallbackDispatcher<QJPressure::Sample>>(onPressureData, this);
        fBarometer->addDispatcher(QJPressure::kNotificationRaw, fRawDispatcher.get(), kFilteredRawInterval);
    } else if (count == 0 && fRawDispatcher) {
        fBarometer->removeDispatcher(QJPressure::kNotificationRaw, fRawDispatcher.get());
        fRawDispatcher.reset();
        fFilter->reset();
    }
}

void QJFilteredPressure::onPressureData(const QJPressure::Sample* sample, void* context) {
    auto* self = static_cast<QJFilteredPressure*>(context);
    QJPressureRateFilter& filter = *self->fFilter;
    // Sample times are seconds of the monotonic clock, never negative.
    filter.update({sample->pressure, uint64_t(std::max(0.0, sample->timestamp) * 1000000.0)});
    const bool output = filter.windowState() == QJPressureRateFilter::kStateOutput ||
                        filter.smootherState() == QJPressureRateFilter::kStateOutput;
    if (!output || filter.outputTimestamp() <= self->fLastOutputTime)
        return;
    QJPressure::Sample out;
    out.timestamp = double(filter.outputTimestamp()) / 1000000.0;
    out.pressure = filter.outputValue();
    out.temperature = sample->temperature;
    QJ_SENSORS_DEBUG("Type,%s,pressure,%.6f,temperature,%.3f,timestamp,%f", "PressureFiltered", out.pressure,
                     out.temperature, out.timestamp);
    if (self->fLogToFile)
        logPressureRecords<QJBinaryLogTypes::PressureFiltered>(out, true);
    self->notifyClients(0, &out, sizeof out);
    self->fLastOutputTime = filter.outputTimestamp();
}
