/*
 * Turns accelerometer HID events into timestamped samples for clients, and can thin such a stream
 * down to averaged ones. The device is built on the first interval change, not at construction,
 * and from then on its events enter through a static callback that filters and converts them. Each
 * accepted sample is optionally logged, then sent out as notification 0. The integration
 * dispatcher takes payloads of the same Sample layout and asks its integrator, which keeps running
 * state between calls, when to pass on a mean.
 */
#include "Shared/Motion/Notifiers/QJAccelerometer.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Motion/IO/QJSensorsLog.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"

#include <cmath>
#include <cstring>

#include "Shared/Motion/Msl/JXMslAccelAccessory.h"

namespace {

constexpr uint32_t kUsagePage = 0xFF00;
constexpr uint32_t kUsage = 3;
constexpr HIDEventField kX = 0x000D0000;
constexpr HIDEventField kY = 0x000D0001;
constexpr HIDEventField kZ = 0x000D0002;
constexpr HIDEventField kSubtype = 0x000D0003;
constexpr int64_t kShakeSubtype = 1;

bool hasAccelerometer() {
    return (QJPlatformInfo::motionProviders() & QJPlatformInfo::kMotionProviderAccelerometer) != 0;
}

} // namespace

// The hardware check runs once, on the first call, and its result is kept: without an
// accelerometer this returns null every time, so callers must test it. The object is never deleted
// here.
QJAccelerometer* QJAccelerometer::instance() {
    static QJAccelerometer* sInstance = hasAccelerometer() ? new QJAccelerometer() : nullptr;
    return sInstance;
}

QJAccelerometer::QJAccelerometer(const QJMotionSettings* settings)
    : QJMotionNotifier("QJAccelerometer", 1), fSensorsLog(QJSensorsLogHandle()),
      fLogToFile(settings ? QJMotionDefaultsWrite<bool>(settings, "LogAccelerometer", false).value
                          : QJMotionDefaultsWrite<bool>("LogAccelerometer", false).value) {}

// The device's callback was given a raw pointer to this object, so the device is let go first,
// while the other members and the base still exist.
QJAccelerometer::~QJAccelerometer() {
    fDevice.reset();
}

// Builds the device at most once; later calls find it and just return true. The hardware is tested
// here too because an object made through the constructor has not passed the check in instance().
bool QJAccelerometer::openHidDevice() {
    if (!hasAccelerometer()) {
        QJ_SENSORS_DEFAULT("Accel unavailable, unable to establish hid interface");
        return false;
    }
    if (!fDevice) {
        fDevice = QJIoHidInterface::instance()->buildDevice({kUsagePage, kUsage});
        fDevice->setCallback(&QJAccelerometer::onAccelerometerIohidEvent, this);
    }
    return true;
}

// Returns the interval handed to the device, or 0 when nothing was applied: an unknown
// notification or no accelerometer.
PVTimeInterval QJAccelerometer::minimumUpdateIntervalChanged(int notification,
                                                             const PVTimeInterval& interval) {
    if (notification != 0) {
        QJ_SENSORS_ERROR("Unrecognized notification");
        return 0;
    }
    if (!openHidDevice())
        return 0;
    QJ_SENSORS_DEFAULT("Setting accelerometer update interval to %{public}f", interval);
    fDevice->setReportInterval(interval);
    return interval;
}

PVTimeInterval QJAccelerometer::minimumBatchIntervalChanged(int notification,
                                                            const PVTimeInterval& interval) {
    if (notification != 0) {
        QJ_SENSORS_ERROR("Unrecognized notification %{public}d", notification);
        return 0;
    }
    if (!openHidDevice())
        return 0;
    QJ_SENSORS_DEFAULT("Setting batch interval to %{public}f", interval);
    fDevice->setBatchInterval(interval);
    return interval;
}

void QJAccelerometer::onAccelerometerIohidEvent(void* context, void*, const HIDServiceClientRef&,
                                                const HIDEventRef& event) {
    if (HIDEventGetType(event) != kHIDEventTypeAccelerometer)
        return;
    // The context is the pointer that openHidDevice() registered with the callback.
    auto* self = static_cast<QJAccelerometer*>(context);
    // Shake events share the accelerometer event type, so only the subtype tells them from
    // samples; they must not reach clients as readings.
    if (HIDEventGetIntegerValue(event, kSubtype) == kShakeSubtype) [[unlikely]] {
        QJ_SENSORS_DEBUG("Received shake data, discarding.");
        return;
    }
    QJMotionTypeAcceleration acceleration;
    acceleration.x = float(HIDEventGetFloatValue(event, kX));
    acceleration.y = float(HIDEventGetFloatValue(event, kY));
    acceleration.z = float(HIDEventGetFloatValue(event, kZ));
    self->onAccelerometerData(acceleration, QJCommonMachTicksToSeconds(HIDEventGetTimeStamp(event)));
}

// Every sample passes here: the debug line is only tested for (through the handle read once), and the
// logging, off by default, is out of the way.
void QJAccelerometer::onAccelerometerData(const QJMotionTypeAcceleration& acceleration,
                                          QJMotionTypeTimestamp timestamp) {
    // QJ_SENSORS_DEBUG with the handle kept.
    QJ_COMMON_LOG(fSensorsLog, kPVLogTypeDebug, 2,
                  "[Accelerometer] x,%20.20f,y,%20.20f,z,%20.20f,timestamp,%20.20f", double(acceleration.x),
                  double(acceleration.y), double(acceleration.z), timestamp);
    if (fLogToFile) [[unlikely]]
        logSample(acceleration, timestamp);
    Sample sample;
    sample.timestamp = timestamp;
    sample.acceleration = acceleration;
    notifyClients(0, &sample, sizeof sample);
}

// Writes the sample to the binary log, and to the Msl log as well if a logger exists. Both records
// carry two times: the current absolute time, and the sample's own timestamp derived from the
// event's mach ticks.
void QJAccelerometer::logSample(const QJMotionTypeAcceleration& acceleration,
                                QJMotionTypeTimestamp timestamp) {
    QJBinaryLogTypes::Accel record;
    record.Time = PVAbsoluteTimeGetCurrent();
    record.x = acceleration.x, record.y = acceleration.y, record.z = acceleration.z;
    record.timestamp = timestamp;
    QJBinaryLog::instance().write(record);
    if (JXMsl::Logger* logger = JXMsl::Logger::instance()) {
        JXMsl::Item item;
        item.cftime = PVAbsoluteTimeGetCurrent(), item.has.cftime = 1;
        JXMsl::Accel* accel = item.mutableAccel();
        accel->timestamp = timestamp, accel->has.timestamp = 1;
        accel->x = acceleration.x, accel->has.x = 1;
        accel->y = acceleration.y, accel->has.y = 1;
        accel->z = acceleration.z, accel->has.z = 1;
        logger->logItem(item);
    }
}

// ---- integration sampling ----

QJAccelerometerIntegrator::QJAccelerometerIntegrator(double maximumInterval, double alpha, double threshold)
    : fMaximumInterval(maximumInterval), fAlpha(alpha), fOneMinusAlpha(1 - alpha), fThreshold(threshold) {}

// Integrates each axis's departure from a low-pass baseline over time, and returns true, with the
// plain mean of the samples since the last emission, once movement or elapsed time calls for it.
// With fAlpha 0.5, a baseline of 0 and a sample of 1 arriving 0.1 s later, the baseline becomes
// 0.5 and the integral grows by 0.05.
bool QJAccelerometerIntegrator::update(const QJMotionTypeAcceleration& sample, double t,
                                       QJMotionTypeAcceleration& out) {
    const double a[3] = {sample.x, sample.y, sample.z};
    double dt = 0.02;
    // A positive last time marks that a sample has been seen. The first one becomes the baseline
    // itself, so its difference is zero and the preset dt adds nothing to the integral.
    if (fLastTime > 0) {
        for (int i = 0; i < 3; ++i)
            fLowPass[i] = fAlpha * a[i] + fOneMinusAlpha * fLowPass[i];
        dt = t - fLastTime;
    } else {
        for (int i = 0; i < 3; ++i)
            fLowPass[i] = a[i];
    }
    for (int i = 0; i < 3; ++i) {
        fSum[i] += a[i];
        fIntegrated[i] += dt * (a[i] - fLowPass[i]);
    }
    ++fCount;
    fLastTime = t;
    // Too soon after the last emission, but the sample is already in the sums, so it still counts
    // towards the next mean.
    if (t > 0 && t - fLastEmission <= fMinimumInterval)
        return false;
    const bool moved = std::fabs(fIntegrated[0]) > fThreshold || std::fabs(fIntegrated[1]) > fThreshold ||
                       std::fabs(fIntegrated[2]) > fThreshold;
    // One axis past the threshold is enough to emit; a device at rest still emits once more than
    // fMaximumInterval has passed.
    if (!moved && !(t - fLastEmission > fMaximumInterval))
        return false;
    fLastEmission = t;
    out.x = float(fSum[0] / fCount);
    out.y = float(fSum[1] / fCount);
    out.z = float(fSum[2] / fCount);
    // Sums, integrals and count start afresh for the next mean, while the baseline and last time
    // carry over so that the filter runs on without a jump.
    for (int i = 0; i < 3; ++i)
        fIntegrated[i] = 0, fSum[i] = 0;
    fCount = 0;
    return true;
}

QJAccelerometerIntegrationSamplingDispatcher::QJAccelerometerIntegrationSamplingDispatcher(
    Callback callback, void* context, double maximumInterval, double alpha, double threshold)
    : fCallback(callback), fContext(context), fIntegrator(maximumInterval, alpha, threshold) {}

void QJAccelerometerIntegrationSamplingDispatcher::dispatchData(int, const void* data, size_t size) {
    QJAccelerometer::Sample sample;
    // Copying is capped at the size of Sample, so a longer payload cannot overrun the local.
    std::memcpy(static_cast<void*>(&sample), data, size < sizeof sample ? size : sizeof sample);
    QJMotionTypeAcceleration mean;
    if (!fIntegrator.update(sample.acceleration, sample.timestamp, mean))
        return;
    QJAccelerometer::Sample emitted;
    // The mean goes out under the time of the newest sample in it, not the middle of the averaged
    // span.
    emitted.timestamp = sample.timestamp;
    emitted.acceleration = mean;
    if (fCallback)
        fCallback(emitted, fContext);
}
