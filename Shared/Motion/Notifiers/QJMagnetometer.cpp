/*
 * Turns compass events of a HID device into offset-corrected samples for the notifier's clients. A
 * change of the clients' fastest interval reaches the device through the interval hook, which also
 * starts or stops following the coexistence offset. The device calls back with a raw field, the
 * latest offset is subtracted, and the result goes out as notification 0. The offset and the
 * device are shared by these callbacks without a lock, which relies on their all running on the
 * motion thread.
 */
#include "Shared/Motion/Notifiers/QJMagnetometer.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/SensorCalibration/QJMagnetometerCoexistenceNotifier.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Motion/IO/QJSensorsLog.h"
#include "Shared/Motion/Msl/JXMslGyroMagnetometer.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

namespace {

constexpr uint32_t kUsagePage = 0xFF00;
constexpr uint32_t kUsage = 10;
constexpr HIDEventField kFieldX = 0x00150000;
constexpr HIDEventField kFieldY = 0x00150001;
constexpr HIDEventField kFieldZ = 0x00150002;

// Read once, at construction: a later change of the setting does not reach an existing notifier.
bool logSetting(const QJMotionSettings* settings) {
    return settings ? QJMotionDefaultsWrite<bool>(settings, "LogMagnetometer", false).value
                    : QJMotionDefaultsWrite<bool>("LogMagnetometer", false).value;
}

} // namespace

bool QJMagnetometer::isAvailable() {
    return (QJPlatformInfo::motionProviders() & QJPlatformInfo::kMotionProviderMagnetometer) != 0;
}

QJMagnetometer* QJMagnetometer::instance() {
    // The static is set once, so a null answer is kept as well; nothing here deletes the object.
    static QJMagnetometer* sInstance = isAvailable() ? new QJMagnetometer() : nullptr;
    return sInstance;
}

QJMagnetometer::QJMagnetometer(const QJMotionSettings* settings)
    : QJMotionNotifier("QJMagnetometer", 1), fLogToFile(logSetting(settings)) {}

QJMagnetometer::~QJMagnetometer() {
    // The device and the offset dispatcher hold this object as a bare context pointer. Detaching
    // on the motion thread, with the caller waiting, means neither callback can be halfway through
    // when the members go.
    QJMotionCore::runSync([this] {
        // The coexistence notifier would otherwise keep calling a dispatcher that is gone.
        if (fOffsetDispatcher) {
            QJMagnetometerCoexistenceNotifier::instance()->removeDispatcher(
                QJMagnetometerCoexistenceNotifier::kNotificationOffset, fOffsetDispatcher.get());
            fOffsetDispatcher.reset();
        }
        if (fDevice) {
            // Must come while fDevice is still set, since setMagnetometerInterval would otherwise
            // build a new device just to stop it.
            setMagnetometerInterval(0);
            fDevice->setCallback(nullptr, nullptr);
            fDevice.reset();
        }
    });
}

bool QJMagnetometer::setMagnetometerInterval(PVTimeInterval interval) {
    if (!isAvailable())
        return false;
    if (!fDevice) {
        fDevice = QJIoHidInterface::instance()->buildDevice({kUsagePage, kUsage});
        fDevice->setCallback(onMagnetometerIohidEvent, this);
    }
    QJ_SENSORS_DEFAULT("Setting magnetometer update and batch interval to %{public}f", interval);
    fDevice->setReportInterval(interval);
    fDevice->setBatchInterval(interval);
    return true;
}

PVTimeInterval QJMagnetometer::minimumUpdateIntervalChanged(int notification,
                                                            const PVTimeInterval& interval) {
    // An unknown notification leaves before the device or the offset subscription is touched.
    if (notification != 0) {
        QJ_SENSORS_FAULT("Unrecognized magnetometer notification %{public}d", notification);
        return 0;
    }
    setMagnetometerInterval(interval);
    QJMagnetometerCoexistenceNotifier* coexistence = QJMagnetometerCoexistenceNotifier::instance();
    // Only a change between stopped and running matters here: going from 0.1 to 0.02 keeps the
    // dispatcher and the offset already learned, while going to 0 and back to 0.02 starts again
    // from a zero offset.
    if (interval > 0 && !fOffsetDispatcher) {
        // Cleared before registering, so an offset delivered from then on is not overwritten.
        fOffset = QJMotionTypeVector3{};
        fOffsetDispatcher = std::make_unique<CallbackDispatcher<QJMotionTypeVector3>>(onOffset, this);
        coexistence->addDispatcher(QJMagnetometerCoexistenceNotifier::kNotificationOffset,
                                   fOffsetDispatcher.get(), -1);
    } else if (interval <= 0 && fOffsetDispatcher) {
        // The notifier was given a bare pointer, so the dispatcher is taken off its list before
        // being destroyed.
        coexistence->removeDispatcher(QJMagnetometerCoexistenceNotifier::kNotificationOffset,
                                      fOffsetDispatcher.get());
        fOffsetDispatcher.reset();
    }
    return interval;
}

void QJMagnetometer::onOffset(const QJMotionTypeVector3* offset, void* context) {
    auto* self = static_cast<QJMagnetometer*>(context);
    QJ_SENSORS_INFO("Received magnetometer offset (%f, %f, %f)", offset->x, offset->y, offset->z);
    self->fOffset = *offset;
}

bool QJMagnetometer::resetCompassDac() {
    if (!fDevice)
        return false;
    // The outcome of the request is not examined; true means only that there was a device to ask.
    fDevice->setProperty("HWHIDCompasssResetDAC", PVBoolean::trueValue());
    return true;
}

void QJMagnetometer::onMagnetometerIohidEvent(void* context, void*, const HIDServiceClientRef&,
                                              const HIDEventRef& event) {
    if (HIDEventGetType(event) != kHIDEventTypeCompass)
        return;
    QJMotionTypeMagneticField raw;
    raw.x = float(HIDEventGetFloatValue(event, kFieldX));
    raw.y = float(HIDEventGetFloatValue(event, kFieldY));
    raw.z = float(HIDEventGetFloatValue(event, kFieldZ));
    static_cast<QJMagnetometer*>(context)->onMagnetometerData(
        raw, QJCommonMachTicksToSeconds(HIDEventGetTimeStamp(event)));
}

void QJMagnetometer::onMagnetometerData(const QJMotionTypeMagneticField& raw,
                                        QJMotionTypeTimestamp timestamp) {
    Sample sample;
    sample.timestamp = timestamp;
    // With a raw x of 30 and an offset of 12, clients get 18 while the log records below keep 30.
    sample.field.x = raw.x - fOffset.x;
    sample.field.y = raw.y - fOffset.y;
    sample.field.z = raw.z - fOffset.z;
    QJ_SENSORS_DEBUG("Type,%s,x,%20.20f,y,%20.20f,z,%20.20f,timestamp,%20.20f", "Magnetometer", raw.x, raw.y,
                     raw.z, timestamp);
    if (fLogToFile) {
        QJBinaryLogTypes::Magnetometer record;
        // Time is when the record is made; timestamp is when the event occurred, converted from
        // its ticks to seconds.
        record.Time = PVAbsoluteTimeGetCurrent();
        record.timestamp = timestamp;
        record.x = raw.x;
        record.y = raw.y;
        record.z = raw.z;
        QJBinaryLog::instance().write(record);
        // Without a logger the binary record above is still written.
        if (JXMsl::Logger* logger = JXMsl::Logger::instance()) {
            JXMsl::Item item;
            item.cftime = PVAbsoluteTimeGetCurrent(), item.has.cftime = 1;
            JXMsl::Magnetometer* m = item.mutableMagnetometer();
            m->timestamp = timestamp, m->has.timestamp = 1;
            m->x = raw.x, m->has.x = 1;
            m->y = raw.y, m->has.y = 1;
            m->z = raw.z, m->has.z = 1;
            logger->logItem(item);
        }
    }
    // The sample lives on this stack frame, so a dispatcher that delivers later has to copy it.
    notifyClients(0, &sample, sizeof sample);
}
