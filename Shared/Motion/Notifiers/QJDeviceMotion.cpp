/*
 * Turns requests for device-motion modes into running sensor-fusion services, and the services'
 * samples into notifications. A dispatcher's mode selects a notification through kModes, and a
 * change in that notification's client count makes numberOfClientsChanged start or stop the
 * service behind it. Samples come back through onSensorFusionSample, are converted once and go out
 * with notifyClients. Some notifications share one service, so client counts and update intervals
 * are combined across each such pair. Services are built on first use and kept after they stop.
 */
#include "Shared/Motion/Notifiers/QJDeviceMotion.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Juniper/Math/QJClientQuaternion.h"
#include "Platform/MotionFramework/QJDeviceMotionProperties.h"
#include "Shared/Motion/DeviceMotion/QJSensorFusionService9Axis.h"
#include "Shared/Motion/DeviceMotion/QJSensorFusionServiceAP.h"
#include "Shared/Motion/DeviceMotion/QJSensorFusionServiceSPU.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJGyro.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <algorithm>

namespace {

PVLogRef dmLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "DeviceMotion");
    return log;
}

struct ModeRow {
    QJMotionTypeDeviceMotionMode mode;
    int notification;
};
// A mode is a set of bits: 1 accelerometer, 2 gyro, 4 compass, 8 north reference, 16 GYTT. So 15
// is 1 + 2 + 4 + 8, the compass mode with north reference. The table is searched in both
// directions, so a mode or a notification must not appear in two rows.
constexpr ModeRow kModes[] = {{2, 0}, {3, 1}, {7, 2}, {15, 3}, {19, 4}, {34, 8}, {67, 9}};

// The usage pairs of the services that give a compass: the magnetometer's and the coprocessor's 9-axis
// device motion (its fused field and heading).
constexpr std::pair<int64_t, int64_t> kCompassServices[] = {{0xFF00, 10}, {0xFF0C, 4}};

// Whether the device profile has a compass: a registry entry of one of those services. The motion
// providers' magnetometer bit is the model's, not the device's: a profile without such an entry has no
// compass samples to give.
bool profileHasCompass() {
    // An entry counts only when it has properties and both numbers can be read. Page and usage
    // must match the same pair: page 0xFF00 with usage 4 is no compass.
    for (const auto& entry : PVRegistry::entries()) {
        auto page =
            entry->properties ? entry->properties->valueForKeyAs<PVNumber>("PrimaryUsagePage") : nullptr;
        auto usage = entry->properties ? entry->properties->valueForKeyAs<PVNumber>("PrimaryUsage") : nullptr;
        int64_t p = -1, u = -1;
        if (page && usage && page->getSInt64(p) && usage->getSInt64(u))
            for (const auto& [cp, cu] : kCompassServices)
                if (p == cp && u == cu)
                    return true;
    }
    return false;
}

} // namespace

QJDeviceMotion::Environment QJDeviceMotion::Environment::platform() {
    Environment e;
    const auto caps = QJPlatformInfo::motionCaps();
    e.deviceMotionService = caps.deviceMotionService();
    e.deviceMotion6Service = caps.deviceMotion6Service();
    e.deviceMotionFastPath = caps.deviceMotionFastPath();
    e.compass = profileHasCompass();
    // caps is captured by value because the function is stored in the environment and called long
    // after platform() has returned. The mode parameter is unnamed, as the slot alone decides
    // which service is built.
    e.make = [caps](Slot slot, QJMotionTypeDeviceMotionMode, bool verbose,
                    bool northReference) -> std::unique_ptr<QJSensorFusionService> {
        switch (slot) {
        case Slot::GyroOnly:
            return std::make_unique<QJSensorFusionServiceLegacy>(verbose, 0, false, false);
        case Slot::GYTT:
            return std::make_unique<QJSensorFusionServiceLegacy>(verbose, 4, true, true);
        case Slot::DynamicGyro:
            return std::make_unique<QJSensorFusionService3AxisDynamicGyro>(verbose, 8);
        case Slot::SixAxis:
            // The order sets the preference: the coprocessor's 6-axis service first, then the
            // application-processor one if either 9-axis capability is present, and the legacy
            // service when there is none of the three.
            if (caps.deviceMotion6Service())
                return std::make_unique<QJSensorFusionService6AxisSPU>(1);
            if (caps.deviceMotionFastPath() || caps.deviceMotionService())
                return std::make_unique<QJSensorFusionService6AxisAP>(1);
            return std::make_unique<QJSensorFusionServiceLegacy>(verbose, 1, true, false);
        case Slot::NineAxis:
            // The fast path wins when both capabilities are present. Only the last choice takes
            // northReference at construction; enableSensorFusionWithMode calls useNorthRef on
            // whichever service was built. fNineAxisIsAP repeats this choice from the same two
            // flags, so change both together.
            if (caps.deviceMotionFastPath())
                return std::make_unique<QJSensorFusionServiceFastPath>(2, 1, 1);
            if (caps.deviceMotionService())
                return std::make_unique<QJSensorFusionService9AxisSPU>(2);
            return std::make_unique<QJSensorFusionService9Axis>(verbose, 2, northReference);
        }
        return nullptr;
    };
    return e;
}

std::unique_ptr<QJDeviceMotion> QJDeviceMotion::createForPlatform() {
    // The gyro notifier exists on every platform (its interval scaling is asked of it everywhere), so it
    // does not tell whether a gyroscope delivers samples: the platform's motion providers do. Without one
    // every mode would wait for gyro samples that never come.
    const bool gyroscope = (QJPlatformInfo::motionProviders() & QJPlatformInfo::kMotionProviderGyro) != 0;
    if (!QJAccelerometer::instance() || !QJGyro::instance() || !gyroscope)
        return nullptr;
    Environment e = Environment::platform();
    e.verbose = QJMotionDefaultsWrite<bool>("LogSensorFusion", false).value;
    return std::make_unique<QJDeviceMotion>(std::move(e));
}

// The static is initialised once, on the first call, and a null result is kept as well: the
// platform is not asked again. The released pointer is not deleted, so callers may hold it for the
// life of the process.
QJDeviceMotion* QJDeviceMotion::instance() {
    static QJDeviceMotion* sInstance = createForPlatform().release();
    return sInstance;
}

// There are ten notifications, 0 to 9, which leaves 10 free as the "no conversion" answer.
// fNineAxisIsAP reads fEnvironment and not the moved-from parameter, so fEnvironment must be
// declared before it: members are initialised in declaration order.
QJDeviceMotion::QJDeviceMotion(Environment environment)
    : QJMotionNotifier("QJDeviceMotion", 10), fEnvironment(std::move(environment)),
      fNineAxisIsAP(!fEnvironment.deviceMotionService && !fEnvironment.deviceMotionFastPath) {}

QJDeviceMotion::~QJDeviceMotion() = default;

// Looks the mode up in kModes, so 67 gives 9. An unlisted mode is logged and gives 10, which is no
// notification; callers here run isModeValid first.
int QJDeviceMotion::QJMotionTypeDeviceMotionModeToQJDeviceMotionNotification(
    QJMotionTypeDeviceMotionMode mode) {
    for (const ModeRow& row : kModes)
        if (row.mode == mode)
            return row.notification;
    PVLOG_FAULT(dmLog(), "No viable conversion for mode %{public}#x", unsigned(mode));
    return 10;
}

QJMotionTypeDeviceMotionMode
QJDeviceMotion::QJDeviceMotionNotificationToQJMotionTypeDeviceMotionMode(int notification) {
    for (const ModeRow& row : kModes)
        if (row.notification == notification)
            return row.mode;
    // The 0 returned after this is no mode of kModes, so isModeValid would refuse it.
    PVLOG_FAULT(dmLog(), "No viable conversion for notification %{public}#x", unsigned(notification));
    return 0;
}

bool QJDeviceMotion::isModeValid(QJMotionTypeDeviceMotionMode mode) const {
    bool listed = false;
    for (const ModeRow& row : kModes)
        listed = listed || row.mode == mode;
    if (!listed) {
        PVLOG_FAULT(dmLog(), "Unsupported mode (%{public}d). Returning.", int(mode));
        return false;
    }
    // Of the listed modes only 7 and 15 have bit 4, so a device without a compass still accepts 2,
    // 3, 19, 34 and 67.
    if ((mode & 4) && !fEnvironment.compass) {
        PVLOG_FAULT(dmLog(), "Unsupported mode (%{public}d). Compass not found. Returning.", int(mode));
        return false;
    }
    if (!(mode & 2)) {
        PVLOG_FAULT(dmLog(),
                    "Unsupported mode (%{public}d). Couldn't do DeviceMotion without Gyro. Returning.",
                    int(mode));
        return false;
    }
    return true;
}

// Runs inside QJMotionCore::runSync, as removal does. The dispatcher must already carry its
// properties, because their mode chooses the notification. A mode that isModeValid refuses is
// logged and the dispatcher is not added.
void QJDeviceMotion::addDeviceMotionDispatcher(Dispatcher* dispatcher, double interval, bool feedsNineAxis) {
    QJMotionCore::runSync([&] {
        PV_ASSERT_MSG(dispatcher && dispatcher->getProperties() != nullptr, "properties != nullptr");
        const auto& properties = dispatcher->getProperties();
        PVLOG_DEFAULT(dmLog(),
                      "QJDeviceMotion::addDeviceMotionDispatcher adding dispatcher with property: %{public}s",
                      properties->description().c_str());
        if (!isModeValid(properties->mode()))
            return;
        const int notification = QJMotionTypeDeviceMotionModeToQJDeviceMotionNotification(properties->mode());
        // Remembers a dispatcher through which the compass feeds the 9-axis service, so that it is
        // not taken for a client that keeps the service alive. Only modes 7 and 15 (notifications
        // 2 and 3) with a positive interval qualify.
        if (feedsNineAxis && interval > 0 && (notification == 2 || notification == 3))
            fNineAxisInputs.push_back(dispatcher);
        addDispatcher(notification, dispatcher, interval);
    });
}

void QJDeviceMotion::removeDeviceMotionDispatcher(Dispatcher* dispatcher) {
    QJMotionCore::runSync([&] {
        PV_ASSERT_MSG(dispatcher && dispatcher->getProperties() != nullptr, "properties != nullptr");
        const auto& properties = dispatcher->getProperties();
        PVLOG_DEFAULT(
            dmLog(),
            "QJDeviceMotion::removeDeviceMotionDispatcher removing dispatcher with property: %{public}s",
            properties->description().c_str());
        if (!isModeValid(properties->mode()))
            return;
        // The entry must go before the dispatcher does, since numberOfClientsChanged compares the
        // remaining clients with the size of this list. With one input and one ordinary client, a
        // stale entry would give 1 == 1 when the input leaves, and stop the service under the
        // client that remains.
        fNineAxisInputs.erase(std::remove(fNineAxisInputs.begin(), fNineAxisInputs.end(), dispatcher),
                              fNineAxisInputs.end());
        removeDispatcher(QJMotionTypeDeviceMotionModeToQJDeviceMotionNotification(properties->mode()),
                         dispatcher);
    });
}

// The notifier keeps ownership of the returned service. The answer is null until the slot has been
// enabled for the first time.
QJSensorFusionService* QJDeviceMotion::service(Slot slot) const {
    switch (slot) {
    case Slot::GYTT:
        return fGYTT.get();
    case Slot::GyroOnly:
        return fGyroOnly.get();
    case Slot::DynamicGyro:
        return fDynamicGyro.get();
    case Slot::SixAxis:
        return fSixAxis.get();
    case Slot::NineAxis:
        return fNineAxis.get();
    }
    return nullptr;
}

// Modes 3 and 67 share a service and so give the same answer. Modes 7 and 15 share one too, but
// fUseNorthRef tells them apart, so at most one of them is reported as running.
bool QJDeviceMotion::isSensorFusionRunning(QJMotionTypeDeviceMotionMode mode) const {
    auto running = [this](const std::unique_ptr<QJSensorFusionService>& s) { return s && s->isRunning(); };
    switch (mode) {
    case 2:
        return running(fGyroOnly);
    case 3:
    case 67:
        return running(fSixAxis);
    case 7:
        return running(fNineAxis) && !fUseNorthRef;
    case 15:
        return running(fNineAxis) && fUseNorthRef;
    case 19:
        return running(fGYTT);
    case 34:
        return running(fDynamicGyro);
    default:
        return false;
    }
}

QJSensorFusionService* QJDeviceMotion::serviceForNotification(int notification) const {
    switch (notification) {
    case 0:
        return fGyroOnly.get();
    case 1:
    case 9:
        return fSixAxis.get();
    case 2:
    case 3:
        return fNineAxis.get();
    case 4:
        return fGYTT.get();
    case 8:
        return fDynamicGyro.get();
    default:
        return nullptr;
    }
}

// Gives the interval that a service must run at to satisfy both notifications it feeds: the
// smaller positive one. With 0.02 for notification 1 and 0.01 for 9, either argument gives 0.01. A
// value of zero or less counts as no request, so it never beats a positive one; if neither is
// positive the result is 0.
PVTimeInterval QJDeviceMotion::serviceUpdateInterval(int notification) const {
    int other = -1;
    if (notification == 1 || notification == 9)
        other = notification == 1 ? 9 : 1;
    else if (notification == 2 || notification == 3)
        other = notification == 2 ? 3 : 2;
    PVTimeInterval fastest = std::max<PVTimeInterval>(0, minimumUpdateInterval(notification));
    if (other >= 0) {
        const PVTimeInterval theirs = minimumUpdateInterval(other);
        if (theirs > 0 && (fastest <= 0 || theirs < fastest))
            fastest = theirs;
    }
    return fastest;
}

PVTimeInterval QJDeviceMotion::minimumUpdateIntervalChanged(int notification,
                                                            const PVTimeInterval& interval) {
    PVLOG_DEFAULT(dmLog(),
                  "QJDeviceMotion::minimumUpdateIntervalChanged,notification,%{public}d,"
                  "minimumUpdateInterval,%{public}f",
                  notification, interval);
    // The service gets the combined interval, while the caller gets back its own value unchanged.
    // If the service is not built yet nothing is set here; enableSensorFusionWithMode sets the
    // interval of the 6-axis and 9-axis services when it starts them.
    if (QJSensorFusionService* s = serviceForNotification(notification))
        s->setUpdateInterval(serviceUpdateInterval(notification));
    return interval;
}

void QJDeviceMotion::numberOfClientsChanged(int notification, size_t from, size_t to) {
    PVLOG_DEFAULT(
        dmLog(),
        "QJDeviceMotion::numberOfClientsChanged notification:%{public}d, from:%{public}zu, to:%{public}zu",
        notification, from, to);
    PVLOG_DEFAULT(dmLog(),
                  "numberOfClients GyroOnly:%{public}zd, 3AxisDynamicGyro:%{public}zd, 6Axis:%{public}zd, "
                  "6AxisThrottledGyro:%{public}zd, 9Axis:%{public}zd, 9AxisWithNorthReference:%{public}zd, "
                  "BuildGYTT:%{public}zd",
                  numberOfClients(0), numberOfClients(8), numberOfClients(1), numberOfClients(9),
                  numberOfClients(2), numberOfClients(3), numberOfClients(4));
    switch (notification) {
    case 1:
    case 9: {
        // Notifications 1 and 9 share the 6-axis service: it starts with the first client of either and
        // stops with the last client of both (not when one of them empties while the other has clients).
        const ssize_t n = numberOfClients(1) + numberOfClients(9);
        // from and to tell only the direction for this one notification; the sum decides. If 9
        // already has a client, the first client of 1 makes n 2 and nothing is started again. Mode
        // 3 stands for both notifications, because slotFor gives 3 and 67 the same slot.
        if (from < to && n == 1)
            enableSensorFusionWithMode(3);
        else if (from > to && n == 0)
            disableSensorFusionWithMode(3);
        return;
    }
    case 0:
    case 4:
    case 8:
        // These notifications each have a service of their own, so their own count is enough: the
        // first client starts it and the last one stops it.
        if (from == 0 && to == 1)
            enableSensorFusionWithMode(
                QJDeviceMotionNotificationToQJMotionTypeDeviceMotionMode(notification));
        else if (from == 1 && to == 0)
            disableSensorFusionWithMode(
                QJDeviceMotionNotificationToQJMotionTypeDeviceMotionMode(notification));
        return;
    case 2:
    case 3: {
        const ssize_t n = numberOfClients(2) + numberOfClients(3);
        const QJMotionTypeDeviceMotionMode mode =
            QJDeviceMotionNotificationToQJMotionTypeDeviceMotionMode(notification);
        if (from < to) {
            // Only the first client of the pair starts the service, and its mode sets the north
            // reference. If a mode 15 client joins while mode 7 runs, n is 2 and the running
            // service is left as it is.
            if (n == 1)
                enableSensorFusionWithMode(mode);
            // A build without the service that the platform asks for runs nothing: logged there.
            if (fNineAxis)
                PV_ASSERT_MSG(fNineAxis->isRunning(), "9Axis should be running");
        } else if (from > to && !fStoppingNineAxis) {
            // The application-processor service holds the compass, and the compass may feed it through
            // a dispatcher of its own: the service stops when no other client remains. A compass that was
            // running on 6-axis before the service started is no such input.
            const ssize_t inputs = fNineAxisIsAP ? ssize_t(fNineAxisInputs.size()) : 0;
            // With one compass input and one ordinary client on the application-processor service,
            // the client's departure leaves n = 1 and inputs = 1, so the service stops. On the
            // other 9-axis services inputs is 0, and n must reach 0.
            if (n == inputs && fNineAxis && fNineAxis->isRunning())
                disableSensorFusionWithMode(mode);
        }
        return;
    }
    default:
        PVLOG_FAULT(dmLog(), "Device motion mode (%{public}d) not supported, can't process client change",
                    notification);
    }
}

// Returns a reference to the owning pointer so that enableSensorFusionWithMode can fill an empty
// slot. Modes 3 and 67 take the default branch, and so would an unknown mode: call isModeValid
// first.
std::unique_ptr<QJSensorFusionService>& QJDeviceMotion::slotFor(QJMotionTypeDeviceMotionMode mode) {
    switch (mode) {
    case 2:
        return fGyroOnly;
    case 7:
    case 15:
        return fNineAxis;
    case 19:
        return fGYTT;
    case 34:
        return fDynamicGyro;
    default:
        return fSixAxis;
    }
}

void QJDeviceMotion::enableSensorFusionWithMode(QJMotionTypeDeviceMotionMode mode) {
    // Only a compass mode touches the flag: 15 sets it, 7 clears it, and 3 leaves it alone. It is
    // set before the service is built because the factory receives it.
    if (mode & 4)
        fUseNorthRef = (mode & 8) != 0;
    PVLOG_DEFAULT(dmLog(),
                  "Starting device motion, "
                  "mode=%{public}#x,useAccelerometer=%{public}d,useGyro=%{public}d,useCompass=%{"
                  "public}d,fUseNorthRef=%{public}d,buildingGYTT=%{public}d",
                  unsigned(mode), int(mode & 1), int((mode >> 1) & 1), int((mode >> 2) & 1),
                  int(fUseNorthRef), int((mode >> 4) & 1));
    if (!isModeValid(mode))
        return;
    std::unique_ptr<QJSensorFusionService>& slot = slotFor(mode);
    Slot kind = Slot::SixAxis;
    switch (mode) {
    case 2:
        kind = Slot::GyroOnly;
        break;
    case 7:
    case 15:
        kind = Slot::NineAxis;
        break;
    case 19:
        kind = Slot::GYTT;
        break;
    case 34:
        kind = Slot::DynamicGyro;
        break;
    default:
        break;
    }
    // Built at the first start and reused after that, since stopping leaves the slot filled. If
    // the factory gives nothing, the failure is logged below and the clients stay registered
    // without samples.
    if (!slot && fEnvironment.make)
        slot = fEnvironment.make(kind, mode, fEnvironment.verbose, fUseNorthRef);
    if (!slot) {
        PVLOG_FAULT(dmLog(), "No sensor-fusion service for mode %{public}#x on this platform",
                    unsigned(mode));
        return;
    }
    if (kind == Slot::SixAxis)
        slot->setUpdateInterval(serviceUpdateInterval(1));
    if (kind == Slot::NineAxis) {
        // Needed on every start, because a kept service may have been built for the other mode:
        // one made for 7 and then stopped can be started again for 15.
        slot->useNorthRef(fUseNorthRef);
        slot->setUpdateInterval(serviceUpdateInterval(mode == 15 ? 3 : 2));
    }
    if (kind == Slot::DynamicGyro)
        slot->setSensorStatusCallback(onSensorStatus, this);
    // A service that already runs and delivers to this notifier is left alone. Otherwise the
    // callback is installed before start(), so that the first sample has a receiver.
    if (!(slot->isRunning() && slot->sampleCallback() == &onSensorFusionSample &&
          slot->sampleContext() == this)) {
        slot->setSampleCallback(onSensorFusionSample, this);
        slot->start();
    }
}

void QJDeviceMotion::disableSensorFusionWithMode(QJMotionTypeDeviceMotionMode mode) {
    PVLOG_DEFAULT(dmLog(), "Stopping device motion, mode=%{public}#x", unsigned(mode));
    if (!isModeValid(mode))
        return;
    std::unique_ptr<QJSensorFusionService>& slot = slotFor(mode);
    if (!slot)
        return;
    const bool nineAxis = slot.get() == fNineAxis.get();
    // Stopping the service can make the compass withdraw its own dispatcher, which comes back into
    // numberOfClientsChanged. While the flag is set, that call does not try to stop the service a
    // second time.
    if (nineAxis)
        fStoppingNineAxis = true;
    slot->stop();
    // With the callback cleared, the next enableSensorFusionWithMode finds that it is not its own,
    // installs it again and starts the service. The service object itself stays in the slot.
    slot->setSampleCallback(nullptr, nullptr);
    if (nineAxis)
        fStoppingNineAxis = false;
}

QJVector3d<double> QJDeviceMotion::gravityFromSample(const Sample& sample) {
    const double* q = sample.quaternion; // w, x, y, z
    // The sample keeps w first but gravity() takes it last, so the identity 1, 0, 0, 0 is passed
    // as 0, 0, 0, 1.
    return QJClientQuaternion::gravity({q[1], q[2], q[3], q[0]});
}

QJDeviceMotion::Sample QJDeviceMotion::convertSample(const QJSensorFusionService::Sample& s) {
    Sample out;
    out.timestamp = s.timestamp;
    // The service's quaternion is x, y, z, w and the notifier's is w, x, y, z: index 3 moves to
    // the front and the others shift up by one. gravityFromSample relies on this order.
    out.quaternion[0] = s.quaternion[3];
    out.quaternion[1] = s.quaternion[0];
    out.quaternion[2] = s.quaternion[1];
    out.quaternion[3] = s.quaternion[2];
    for (int i = 0; i < 3; ++i) {
        out.userAcceleration[i] = s.userAcceleration[i];
        out.rotationRate[i] = s.rotationRate[i];
        out.magneticField[i] = s.magneticField[i];
    }
    // Levels below 7 pass through, so 3 stays 3; a level of 7 or more becomes -1.
    out.calibrationLevel = s.level < 7 ? int32_t(s.level) : -1;
    out.yawCorrection = (s.status & QJSensorFusionService::kYawCorrection) != 0;
    out.biasEstimation = (s.status & QJSensorFusionService::kBiasEstimation) != 0;
    out.initialized = (s.status & QJSensorFusionService::kInitialized) != 0;
    out.heading = s.heading;
    out.triggerOn = s.triggerOn;
    out.mode = s.mode;
    out.status = s.status;
    out.accuracy = s.accuracy;
    return out;
}

// type is a notification number, and context is the notifier that was registered with the
// callback. A sample from a shared service goes to both notifications of its pair, whichever of
// the two numbers it carries. The converted sample lives on this stack frame, so a client that
// needs it later must copy it.
void QJDeviceMotion::onSensorFusionSample(const QJSensorFusionService::Sample& sample, int32_t type,
                                          void* context) {
    auto* self = static_cast<QJDeviceMotion*>(context);
    const Sample converted = convertSample(sample);
    switch (type) {
    case 0:
    case 4:
    case 8:
        self->notifyClients(type, &converted, sizeof converted);
        break;
    case 2:
    case 3:
        self->notifyClients(2, &converted, sizeof converted);
        self->notifyClients(3, &converted, sizeof converted);
        break;
    case 1:
    case 9:
        self->notifyClients(1, &converted, sizeof converted);
        self->notifyClients(9, &converted, sizeof converted);
        break;
    default:
        break;
    }
}

// Installed only on the dynamic-gyro service. The status is passed on as four bytes under
// kSensorStatus, and the pointer is valid only during the call.
void QJDeviceMotion::onSensorStatus(int32_t status, void* context) {
    static_cast<QJDeviceMotion*>(context)->notifyClients(kSensorStatus, &status, sizeof status);
}
