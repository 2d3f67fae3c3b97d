/*
 * Classifies motion on a device from accelerometer batches and publishes the result through the
 * base class. Client registrations start, speed up, slow down and stop the sample stream, and
 * attach or detach the location, Bluetooth and daemon-status listeners. Each batch is checked for
 * order, put on an even time grid if its rate calls for it, and fed to fCalc; the resulting
 * activity goes to setMotionState when it differs from the current one. The listeners mostly leave
 * inputs behind for the next batch: a speed, a power state, the car flag. Handlers take the
 * notifier's mutex before touching this shared state.
 */
#include "Daemon/Shared/Context/QJMotionState6.h"

#include "Daemon/Motion/Activity/QJMotionStateUtils.h"
#include "Daemon/Shared/Bluetooth/QJBluetoothServiceTypes.h"
#include "Daemon/Shared/Context/QJMotionStateLog.h"
#include "Daemon/Shared/Context/QJMotionStateReplay.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <atomic>

namespace {

// Seconds between samples. With ten samples to a delivery, kFast gives a batch about every 0.2 s
// and kSlow about every 1 s, both far below the 10 s gap and 12 s timeout used further down.
constexpr double kFast = 0.02;
constexpr double kSlow = 0.1;
constexpr double kGrid = 0.02;

} // namespace

// The location controller's, the Bluetooth service's and the daemon status's clients.
struct QJMotionState6::Sources {
    // Each client is paired with a flag for its registrations, because a client outlives them:
    // stopping only unregisters, and the next start reuses the object.
    std::unique_ptr<QJLocationProvider_Type::Client> location;
    bool locationRegistered = false;
    std::unique_ptr<QJBluetoothService_Type::Client> bluetooth;
    bool bluetoothRegistered = false;
    std::unique_ptr<QJDaemonStatus_Type::Client> daemonStatus;
    bool daemonStatusRegistered = false;
};

QJMotionState6::QJMotionState6(const std::shared_ptr<QJIntersiloUniverse>& universe,
                               const QJMotionSettings* settings, const std::string& modelDirectory)
    : QJMotionState(universe, settings), fCalc(modelDirectory) {
    // Sample{} would leave a timestamp of 0, which resample() would take for a real earlier
    // sample; a negative one means there is none yet.
    fPrevious.timestamp = -1;
    // Keeps the fetched settings alive until the constructor ends, since the raw pointer below
    // refers into them. The pointer can still be null afterwards, hence the second check.
    std::shared_ptr<const QJMotionSettings> owned;
    if (!settings) {
        owned = QJMotionCore::getSettings();
        settings = owned.get();
    }
    int64_t disableGps = 0;
    if (settings && settings->getInteger("DisableGPSForMotionContext", disableGps) && disableGps != 0) {
        fCalc.setGpsDisabled(true);
        PVLOG_DEFAULT(QJMotionStateLog(), "DisableGPSForMotionContext set to true");
    }
}

// Shutdown has to run here, while fDispatcher, fSources and fCalc still exist; by the time the
// base destructor runs they are gone. After an earlier explicit shutdown this call returns at
// once.
QJMotionState6::~QJMotionState6() {
    shutdown();
    fAlive6.reset();
}

int QJMotionState6::clientsOf(Notification n) {
    return int(copyRegistrationsFor(n).size());
}

// The first call creates the dispatcher and adds it to the accelerometer; later calls only change
// the interval of the one in place. A non-null fDispatcher is what the rest of the class takes as
// "streaming", and it is created even when there is no accelerometer instance.
void QJMotionState6::setRate(double interval) {
    auto* accelerometer = QJAccelerometer::instance();
    if (!fDispatcher) {
        fDispatcher = SiloBufferDispatcher<Sample>::create(
            universe()->silo(),
            [](const Sample* samples, size_t count, void* context) {
                // The context is the raw this pointer, so the dispatcher must be removed from the
                // accelerometer and destroyed before the object goes away; shutdown() does both.
                static_cast<QJMotionState6*>(context)->onAccelerometerData(samples, count);
            },
            this, 10);
        if (accelerometer)
            accelerometer->addDispatcher(0, fDispatcher.get(), interval);
    } else if (accelerometer) {
        accelerometer->setUpdateInterval(0, fDispatcher.get(), interval);
    }
    fInterval = interval;
}

// Only the context and coarse-movement notifications drive the stream; others go straight to the
// base class. The "<= 1" test holds for a first client whether or not the registration list
// already counts it, and running it again does no harm, as setRate() and startSourceClients() can
// be repeated.
bool QJMotionState6::registerForNotificationInternal(Notification n) {
    PV_ASSERT(mutex().__assertOwned());
    PVLOG_DEBUG(QJMotionStateLog(), "Client registered for notification %d", int(n));
    if (n == QJMotionState_Type::kNotificationContext && clientsOf(n) <= 1) {
        setRate(kFast);
        startSourceClients();
    } else if (n == QJMotionState_Type::kNotificationMovementCoarse && clientsOf(n) <= 1 &&
               clientsOf(QJMotionState_Type::kNotificationContext) == 0) {
        // A stream that already runs keeps its interval, so a coarse client does not restart it or
        // change its rate.
        if (!fDispatcher)
            setRate(kSlow);
        startSourceClients();
    }
    return QJMotionState::registerForNotificationInternal(n);
}

bool QJMotionState6::unregisterForNotificationInternal(Notification n) {
    PV_ASSERT(mutex().__assertOwned());
    PVLOG_DEBUG(QJMotionStateLog(), "Client unregistered for notification %d", int(n));
    if (n == QJMotionState_Type::kNotificationMovementCoarse ||
        n == QJMotionState_Type::kNotificationContext) {
        // Both counts are needed, since the two notifications share one stream: it stops when
        // neither has clients, and falls back to the slow interval when only coarse clients
        // remain.
        const int coarse = clientsOf(QJMotionState_Type::kNotificationMovementCoarse);
        const int context = clientsOf(QJMotionState_Type::kNotificationContext);
        if (coarse == 0 && context == 0) {
            if (fDispatcher) {
                // The accelerometer was given the raw dispatcher pointer, so it must let go of it
                // before the reset frees the dispatcher.
                if (auto* accelerometer = QJAccelerometer::instance())
                    accelerometer->removeDispatcher(0, fDispatcher.get());
                fDispatcher.reset();
                fInterval = 0;
                resetState();
            }
            // resetState() above runs only if there was a dispatcher; this clears the calculator
            // in the other case too, so that the next first client starts from no earlier input.
            fCalc.reset();
            for (Notification k : {0, 1, 2})
                clearLastNotificationData(k);
            stopSourceClients();
        } else if (n == QJMotionState_Type::kNotificationContext && context == 0 && fDispatcher) {
            setRate(kSlow);
        }
    }
    return QJMotionState::unregisterForNotificationInternal(n);
}

// Can be called repeatedly: a client is created once and registered once until stopSourceClients()
// clears its flag. A service that is not enabled is passed over and tried again at the next call,
// and classification goes on without its input.
void QJMotionState6::startSourceClients() {
    if (!fSources)
        fSources = std::make_unique<Sources>();
    const auto& vendor = universe()->vendor();
    if (!fSources->daemonStatus && vendor && vendor->isServiceEnabled("QJDaemonStatus")) {
        std::weak_ptr<int> alive = fAlive6;
        fSources->daemonStatus = QJDaemonStatus_Type::Client::create(
            [](int, const QJDaemonStatus_Type::Notification& n,
               const QJDaemonStatus_Type::NotificationData& d, void* context) {
                auto* self = static_cast<QJMotionState6*>(context);
                // The battery field is read only for the battery notification; for sleep and wake
                // the argument is simply false.
                self->onDaemonStatus(int(n),
                                     n == QJDaemonStatus_Type::kNotificationBattery && d.battery.connected);
            },
            this, universe());
    }
    if (!fSources->location && vendor && vendor->isServiceEnabled("QJLocationController"))
        fSources->location = QJLocationProvider_Type::Client::create(
            "QJLocationController", universe(),
            [](int, const QJLocationProvider_Type::Notification& n,
               const QJLocationProvider_Type::NotificationData& d, void* context) {
                if (n == QJLocationProvider_Type::kNotificationLocationLeech)
                    static_cast<QJMotionState6*>(context)->onLocation(d.location);
            },
            this);
    if (!fSources->bluetooth && vendor && vendor->isServiceEnabled(QJBluetoothService_Type::kServiceName))
        fSources->bluetooth = QJBluetoothService_Type::Client::create(
            [](int, const QJBluetoothService_Type::Notification& n,
               const QJBluetoothService_Type::NotificationData& d, void* context) {
                static_cast<QJMotionState6*>(context)->onBluetoothDevice(int(n), int(d.device.deviceType),
                                                                    d.device.timestamp);
            },
            this, universe());
    if (fSources->location && !fSources->locationRegistered) {
        fSources->location->registerForNotification(QJLocationProvider_Type::kNotificationLocationLeech);
        fSources->locationRegistered = true;
    }
    if (fSources->bluetooth && !fSources->bluetoothRegistered) {
        fSources->bluetooth->registerForNotification(QJBluetoothService_Type::kNotificationDeviceConnected);
        fSources->bluetooth->registerForNotification(QJBluetoothService_Type::kNotificationDeviceDisconnected);
        fSources->bluetoothRegistered = true;
    }
    if (fSources->daemonStatus && !fSources->daemonStatusRegistered) {
        for (auto n : {QJDaemonStatus_Type::kNotificationBattery, QJDaemonStatus_Type::kNotificationSleep,
                       QJDaemonStatus_Type::kNotificationWake})
            fSources->daemonStatus->registerForNotification(n);
        fSources->daemonStatusRegistered = true;
    }
}

// Drops the registrations but keeps the client objects, so a later start only has to register
// again. Does nothing if no start came before.
void QJMotionState6::stopSourceClients() {
    if (!fSources)
        return;
    if (fSources->location && fSources->locationRegistered) {
        fSources->location->unregisterForNotification(QJLocationProvider_Type::kNotificationLocationLeech);
        fSources->locationRegistered = false;
    }
    if (fSources->bluetooth && fSources->bluetoothRegistered) {
        fSources->bluetooth->unregisterForNotification(QJBluetoothService_Type::kNotificationDeviceConnected);
        fSources->bluetooth->unregisterForNotification(QJBluetoothService_Type::kNotificationDeviceDisconnected);
        fSources->bluetoothRegistered = false;
    }
    if (!fSources->daemonStatus)
        return;
    for (auto n : {QJDaemonStatus_Type::kNotificationBattery, QJDaemonStatus_Type::kNotificationSleep,
                   QJDaemonStatus_Type::kNotificationWake})
        fSources->daemonStatus->unregisterForNotification(n);
    fSources->daemonStatusRegistered = false;
}

// Clears the calculator and the published activity together, so that old input cannot bring the
// old result back. Some callers already hold the mutex, so this lock depends on the mutex being
// recursive.
void QJMotionState6::resetState() {
    MutexLock lock(mutex());
    fCalc.reset();
    QJMotionState::resetMotionState();
}

void QJMotionState6::shutdown() {
    MutexLock lock(mutex());
    if (isShutdown())
        return;
    // The reset comes before the base class shuts down, while the notifier is still in working
    // order. The sources and the dispatcher go last; a batch that still arrives is turned away by
    // the isShutdown() test in onAccelerometerData().
    resetState();
    QJMotionState::shutdown();
    fSources.reset();
    if (fDispatcher) {
        if (auto* accelerometer = QJAccelerometer::instance())
            accelerometer->removeDispatcher(0, fDispatcher.get());
        fDispatcher.reset();
    }
}

// Interpolates linearly between neighbouring samples at each multiple of kGrid from the grid's
// start. fPrevious and fGridTime carry over between calls, so the grid runs on across batch
// borders. The result can be empty when no grid point falls within the buffer.
bool QJMotionState6::resample(std::vector<Sample>& samples) {
    if (samples.empty())
        return true;
    // Starts a new grid on first use or after a gap of more than 0.02 s, rather than interpolating
    // across the hole. With a first sample at 100.000, fPrevious moves to 99.985 and the grid to
    // 99.980, so the first output falls at 100.000 with a weight of 1 and equals that sample.
    if (fPrevious.timestamp < 0 || samples.front().timestamp - fPrevious.timestamp > kGrid || fGridTime < 0) {
        fPrevious = samples.front();
        fPrevious.timestamp -= 0.015;
        fGridTime = samples.front().timestamp - kGrid;
    }
    std::vector<Sample> out;
    double next = fGridTime + kGrid;
    for (const Sample& s : samples) {
        // One output per input is enough, because at 64 to 73 Hz samples lie at most about 0.0156
        // s apart, less than a grid step. With samples at 100.015 and 100.030 and the next point
        // at 100.020, the weight is 0.005 / 0.015, a third of the way to the later sample.
        if (next <= s.timestamp) {
            const double span = s.timestamp - fPrevious.timestamp;
            // Guards the division below. The caller's samples are left as they were, but the grid
            // state may already have moved on.
            if (span == 0) {
                PVLOG_DEBUG(QJMotionStateLog(), "Accelerometer samples with the same timestamp");
                return false;
            }
            const double w = (next - fPrevious.timestamp) / span;
            Sample o;
            o.timestamp = next;
            o.acceleration.x =
                float(fPrevious.acceleration.x + w * (s.acceleration.x - fPrevious.acceleration.x));
            o.acceleration.y =
                float(fPrevious.acceleration.y + w * (s.acceleration.y - fPrevious.acceleration.y));
            o.acceleration.z =
                float(fPrevious.acceleration.z + w * (s.acceleration.z - fPrevious.acceleration.z));
            out.push_back(o);
            fGridTime = next;
            next += kGrid;
        }
        fPrevious = s;
    }
    samples = std::move(out);
    return true;
}

void QJMotionState6::onAccelerometerData(const Sample* data, size_t count) {
    const QJNotificationEntry entry("QJMotionState6::onAccelerometerData", *universe()->silo(), this);
    MutexLock lock(mutex());
    if (isShutdown() || count == 0)
        return;
    if (fLogReplay) {
        // One batch number per delivery, across the process, from 0.
        const uint32_t batch = QJMotionStateReplay::batchCounter().fetch_add(1);
        PVLOG_DEFAULT(QJMotionStateLog(), "Processing %d samples (%f - %f)", int(count), data[0].timestamp,
                      data[count - 1].timestamp);
        for (size_t i = 0; i < count; ++i)
            QJMotionStateReplay::logAccelBatch(data[i].timestamp, data[i].acceleration.x,
                                               data[i].acceleration.y, data[i].acceleration.z, batch);
    }
    const double now = PVAbsoluteTimeGetCurrent();
    // The time starts at -1, so the first batch is not taken for a gap. The comparison uses
    // arrival times, not the samples' own timestamps.
    if (fLastAccelerometerTime > 0 && now - fLastAccelerometerTime > 10) {
        PVLOG_DEFAULT(QJMotionStateLog(), "Resetting QJMotionCalc due to accelerometer data gap.");
        fCalc.reset();
        for (Notification k : {0, 1, 2})
            clearLastNotificationData(k);
    }
    fLastAccelerometerTime = now;
    std::vector<Sample> samples(data, data + count);
    // Keeps the ordered start of the batch and drops the rest: timestamps 1.00, 1.02, 1.01, 1.04
    // leave the first two. Equal timestamps pass.
    for (size_t i = 1; i < samples.size(); ++i)
        if (samples[i].timestamp < samples[i - 1].timestamp) {
            PVLOG_DEFAULT(QJMotionStateLog(),
                          "#Warning Accelerometer samples are not montonically increasing in %d samples",
                          int(count));
            samples.resize(i);
            break;
        }
    if (samples.size() > 1) {
        const double rate =
            double(samples.size() - 1) / (samples.back().timestamp - samples.front().timestamp);
        // Ten samples over 0.135 s make 9 / 0.135, about 66.7 Hz, and are resampled; ten over 0.18
        // s make 50 Hz and go to the calculator unchanged. Identical timestamps give an infinite
        // rate, which fails the upper bound.
        if (rate > 55 && rate > 64 && rate < 73 && !resample(samples))
            return;
    }
    // A copy, so that the comparison and the change log still have the old activity after
    // setMotionState().
    const QJMotionActivity previous = fCurrent;
    for (const Sample& s : samples)
        fCalc.accelerometerInput(s.acceleration.x, s.acceleration.y, s.acceleration.z, s.timestamp, now);
    QJMotionActivity activity = previous;
    fCalc.fillMotionActivity(activity);
    // The override comes before the comparison with the previous activity, so a result that turns
    // into driving only through Bluetooth is published as a change too.
    if (fCarBluetooth)
        overrideContextWithDriving(activity);
    activity.flag = fCarBluetooth;
    // Taken after every delivery, so that a GNSS speed the calculator dropped as static republishes the
    // activity once, even when the result reads the same.
    const bool droppedStaticSpeed = fCalc.takeStaticSpeedFlag();
    if (!activity.isSimilar(previous) || droppedStaticSpeed) {
        // Resampling can leave no samples; the activity then keeps the timestamp it has.
        if (!samples.empty())
            activity.timestamp = samples.back().timestamp;
        activity.startTime = now;
        setMotionState(activity);
        QJMotionStateUtils::logChange(previous, activity, "");
    }
}

// Raises a weak result to medium confidence and, for a few types, replaces the type. Type 1 at
// confidence 1 becomes type 10, while at confidence 2 it stays as it is. Types 0 and 41 become 5
// only with exitC at 0. An activity already in a vehicle keeps its type and only has low
// confidence raised.
void QJMotionState6::overrideContextWithDriving(QJMotionActivity& a) {
    if (a.isInVehicle() && a.confidence == QJMotionActivity::kConfidenceLow) {
        a.confidence = QJMotionActivity::kConfidenceMedium;
        return;
    }
    const int type = a.type, confidence = a.confidence;
    int to = type;
    if (type == 0 && confidence <= 0 && a.exitC == 0)
        to = 5;
    else if (type == 1 && confidence <= 1)
        to = 10;
    else if (type == 2 && confidence <= 1)
        to = 11;
    else if (type == 41 && confidence <= 1 && a.exitC == 0)
        to = 5;
    if (to == type)
        return;
    a.type = QJMotionActivity::Type(to);
    a.confidence = QJMotionActivity::kConfidenceMedium;
    PVLOG_DEFAULT(QJMotionStateLog(),
                  "MotionState,overriding state %d confidence %d to state %d confidence %d", type, confidence,
                  to, 1);
}

// Only records the flag; the published activity follows with the next accelerometer batch.
void QJMotionState6::onBluetoothDevice(int notification, int deviceType, double readTime) {
    const QJNotificationEntry entry("QJMotionState6::onBluetoothNotification", *universe()->silo(), this);
    MutexLock lock(mutex());
    if (notification == 4) {
        fCarBluetooth = deviceType == 22 || deviceType == 17;
        fBluetoothConnectionTime = readTime;
        PVLOG_DEFAULT(QJMotionStateLog(),
                      fCarBluetooth ? "currently connected to car bluetooth device - assuming in car"
                                    : "no car bluetooth device connected");
    } else if (notification == 5) {
        // With a connection read at 500, a disconnection read at 480 is ignored, while one read at
        // 500 or 510, or with the unknown time -1, clears the flag.
        if (readTime >= 0 && readTime < fBluetoothConnectionTime)
            return;
        fCarBluetooth = false;
        PVLOG_DEFAULT(QJMotionStateLog(), "bluetooth device disconnected");
    }
}

// powerConnected counts only for the battery notification, which just passes it to the calculator
// and leaves the current activity alone.
void QJMotionState6::onDaemonStatus(int notification, bool powerConnected) {
    const QJNotificationEntry entry("QJMotionState6::onDaemonStatusNotification", *universe()->silo(), this);
    MutexLock lock(mutex());
    if (notification == QJDaemonStatus_Type::kNotificationSleep ||
        notification == QJDaemonStatus_Type::kNotificationWake) {
        PVLOG_DEFAULT(QJMotionStateLog(), "Issuing unknown notifications");
        resetState();
    } else if (notification == QJDaemonStatus_Type::kNotificationBattery) {
        PVLOG_DEFAULT(QJMotionStateLog(), "Power status, connected,%d.", int(powerConnected));
        fCalc.setPowerConnected(powerConnected);
    }
}

void QJMotionState6::onLocation(const QJDaemonLocation& location) {
    const QJNotificationEntry entry("QJMotionState6::onLocationNotification", *universe()->silo(), this);
    MutexLock lock(mutex());
    // Copies: the record is packed.
    const int32_t type = location.type;
    const double speed = location.speed;
    const double accuracy = location.speedAccuracy;
    const double timestamp = location.timestamp;
    if (fLogReplay)
        PVLOG_DEFAULT(QJMotionStateLog(), "Type, Speed, SpeedUncertainty, LocationTimestamp, %d, %f, %f, %f",
                      int(type), speed, accuracy, timestamp);
    // A negative speed is not passed on. An accuracy of zero or below is replaced by 1.5, so the
    // calculator gets a positive uncertainty.
    if (type == 1 && speed >= 0)
        fCalc.setGpsSpeed(speed, accuracy > 0 ? accuracy : 1.5, timestamp);
    const double now = PVAbsoluteTimeGetCurrent();
    // The gap test in onAccelerometerData() runs only when a batch arrives, so it cannot notice a
    // stream that has stopped; locations serve as the clock here. The type test skips the reset
    // when there is no known activity to withdraw, as before the first batch.
    if (fCurrent.type != QJMotionActivity::kTypeUnknown && now - fLastAccelerometerTime > 12) {
        PVLOG_DEFAULT(QJMotionStateLog(), "#Warning Accel sensor timeout,timeDiff,%.1lf,issueing unknown",
                      now - fLastAccelerometerTime);
        resetState();
    }
}
