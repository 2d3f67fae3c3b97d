/*
 * Turns compass reports from the motion coprocessor into samples for the compass's clients, over
 * either a fast-path channel or an ordinary HID device. Both device classes register the same
 * static callback with themselves as target, and it leads to handleEvent, which decodes the
 * payload, filters it by client identifier, has populateMotionType derive the remaining values and
 * notifies clients. The identifier, the geomagnetic model and the cover flag are state that start,
 * stop and setGeomagneticModel write and the report path reads. The fast path builds its device in
 * start and drops it in stop, whereas the ordinary device is built when an update interval is
 * first set.
 */
#include "Daemon/Motion/Compass/QJCompass7.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Compass/QJCompassLog.h"
#include "Daemon/Motion/Compass/QJCompassLogRecords.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Juniper/Math/JXOQuaternion.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Motion/DeviceMotion/JXDeviceMotionReport.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <cmath>
#include <cstring>

namespace {

#define COMPASS_LOG(type, format, ...)                                                                       \
    QJ_COMMON_LOG(QJCompassLogHandle(), type, 2, format __VA_OPT__(, ) __VA_ARGS__)

constexpr uint32_t kUsagePage = 0xFF0C;
constexpr uint32_t kUsage = 4;
constexpr float kCompass7DegreesPerRadian = 57.29578f;

// Copies instead of casting the pointer because report fields need not be aligned for their type:
// the 64-bit client identifier sits at offset 4. T must be trivially copyable, and the caller
// vouches that offset + sizeof(T) lies within the buffer.
template <class T> T readAt(const uint8_t* bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value); // the reports are little-endian, as the host
    return value;
}

void readFloats(const uint8_t* bytes, size_t offset, float* out, int count) {
    for (int i = 0; i < count; ++i)
        out[i] = readAt<float>(bytes, offset + 4 * size_t(i));
}

// Gives 0 or 1 for the log line below. With flags 0x0110, indices 4 and 8 give 1 and the others
// give 0.
int bit(uint16_t flags, int index) {
    return (flags >> index) & 1;
}

} // namespace

// The last read covers three floats from offset 76 and so ends at byte 88, which is the least the
// caller must supply. Byte 0 is not read. The offsets are the wire layout and are independent of
// how the struct is laid out in memory.
QJCompassReport QJCompassReport::fromBytes(const uint8_t* bytes) {
    QJCompassReport r;
    r.level = readAt<int8_t>(bytes, 1);
    r.flags = readAt<uint16_t>(bytes, 2);
    r.clientId = readAt<uint64_t>(bytes, 4);
    r.coprocessorValue = readAt<float>(bytes, 12);
    readFloats(bytes, 16, r.field, 3);
    readFloats(bytes, 28, r.quaternion, 4);
    readFloats(bytes, 44, r.rotationRate, 3);
    readFloats(bytes, 56, r.userAcceleration, 3);
    r.heading = readAt<float>(bytes, 68);
    r.accuracy = readAt<float>(bytes, 72);
    readFloats(bytes, 76, r.bias, 3);
    return r;
}

// ---- base ----

QJCompass7Base::QJCompass7Base() : QJCompass(QJMotionCore::isInDaemon()) {
    PV_ASSERT(QJPlatformInfo::motionCaps().deviceMotionService() &&
              "QJCompass7 requires deviceMotionService");
    // A default model carries time stamp -1, so true heading is reported as -1 until a real model
    // arrives.
    fGeomagneticModel = QJGeomagneticModelProvider_Type::NotificationData();
}

QJCompass7Base::~QJCompass7Base() = default;

// Passes a new sample interval on to the device through the virtual setter, so the derived class
// decides how it is applied. A refusal is only logged: the interval is returned unchanged either
// way, and other notifications never reach the device.
PVTimeInterval QJCompass7Base::minimumUpdateIntervalChanged(int notification,
                                                            const PVTimeInterval& interval) {
    QJCompass::minimumUpdateIntervalChanged(notification, interval);
    if (notification == kNotificationSample) {
        COMPASS_LOG(kPVLogTypeDefault, "Setting compass update interval to %{public}f", interval);
        if (!setDeviceMotionServiceUpdateInterval(interval))
            COMPASS_LOG(kPVLogTypeError, "Unable to set compass update interval");
    }
    return interval;
}

void QJCompass7Base::start(bool coverAttached) {
    COMPASS_LOG(kPVLogTypeDefault, "Compass for AOP started. CoverAttached %{public}d", coverAttached);
    fCoverAttached = coverAttached;
}

void QJCompass7Base::stop() {
    COMPASS_LOG(kPVLogTypeDefault, "Compass for AOP stopped.");
}

void QJCompass7Base::setGeomagneticModel(const QJGeomagneticModelProvider_Type::NotificationData& data) {
    // Time stamp -1 means that no model is available. The whole model is replaced, so no
    // declination from an earlier place survives to be added to later headings.
    if (data.timestamp == -1) {
        fGeomagneticModel = QJGeomagneticModelProvider_Type::NotificationData(); // zeros, time stamp -1
        return;
    }
    fGeomagneticModel = data;
}

// The base has no device to configure and therefore reports failure. Both device classes override
// this.
bool QJCompass7Base::setDeviceMotionServiceUpdateInterval(const PVTimeInterval&) {
    return false;
}

// The cover flag is read afresh for each report, so a change made by start affects the next
// accuracy without other bookkeeping.
float QJCompass7Base::computeAccuracy(float a, float h) const {
    return QJCompass::headingAccuracy(a, h, fCoverAttached);
}

// Derives what the report does not carry (gravity and north directions, calibrated field,
// inclination, horizontal strength, true heading) and also writes the log records. handleEvent
// calls it even for reports it then withholds from clients.
QJMotionTypeCompass QJCompass7Base::populateMotionType(const QJCompassReport& report, double t) {
    JXOQuaternion q;
    q.x = report.quaternion[0];
    q.y = report.quaternion[1];
    q.z = report.quaternion[2];
    q.w = report.quaternion[3];
    // Gravity and north are taken from the attitude next, and a rotation needs a unit quaternion,
    // so this must come first.
    q.normalize();
    const JXVector3f down = q.gravity();
    const JXVector3f north = q.north();
    // The calibrated field is the reported field less the bias, axis by axis: 48 with a bias of 3
    // gives 45.
    float c[3];
    for (int i = 0; i < 3; ++i)
        c[i] = report.field[i] - report.bias[i];
    const float m = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    float inclination = 0, h = 0;
    // A zero calibrated field has no direction: inclination and horizontal stay 0, as the magnitude.
    if (m > 0) {
        // Rounding can push the quotient slightly past 1 when field and gravity are nearly
        // parallel. Without the clamp, acos and the square root below would then yield NaN.
        const float cosA = std::clamp((down[0] * c[0] + down[1] * c[1] + down[2] * c[2]) / m, -1.0f, 1.0f);
        const float a = std::acos(cosA);
        // The part of the field perpendicular to gravity, using sin = sqrt(1 - cos²). With m = 50
        // and cosA = 0.6 this is 50 * 0.8 = 40.
        h = m * std::sqrt(1 - cosA * cosA);
        // Turns the angle from gravity into the dip below the horizontal: a field along gravity (0
        // degrees) gives 90, one at 30 degrees gives 60, and a horizontal one gives 0.
        inclination = a * -kCompass7DegreesPerRadian + 90;
    }
    const float accuracy = computeAccuracy(report.accuracy, std::fabs(h));
    // -1 stands for an unknown true heading, since without a model there is no declination to add
    // to the magnetic one.
    const float trueHeading = fGeomagneticModel.timestamp == -1
                                  ? -1.0f
                                  : float(QJCommonAddDegrees(report.heading, fGeomagneticModel.declination));
    const uint16_t f = report.flags;
    QJ_COMMON_LOG(
        QJCompassLogHandle(), kPVLogTypeInfo, 2,
        "Type,%s,attitude.x,%.8f,.y,%.8f,.z,%.8f,.w,%.8f,calibrated.x,%.8f,.y,%.8f,.z,%.8f,"
        "uncalibrated.x,%.8f,.y,%.8f,.z,%.8f,gravity.x,%.8f,.y,%.8f,.z,%.8f,heading,%.1f,trueheading,%.1f,"
        "accuracy,%.1f,level,%d,biasEstimation,%d,yawCorrection,%d,gravityCorrection,%d,courseCorrection,%d,"
        "initalized,%d,accelSaturated,%d,gyroSaturated,%d,compassCalibration,%d,gyroCalibration,%d,course,%d,"
        "gmm,%d,north,%d,timestamp,%f",
        "GyroCompass", q.x, q.y, q.z, q.w, north[0], north[1], north[2], report.field[0], report.field[1],
        report.field[2], down[0], down[1], down[2], report.heading, trueHeading, accuracy, report.level,
        bit(f, 4), bit(f, 3), bit(f, 2), bit(f, 5), bit(f, 8), bit(f, 1), bit(f, 0), bit(f, 10), bit(f, 9),
        bit(f, 11), bit(f, 12), bit(f, 13), t);
    if (fLogCompass) {
        // The records carry the attitude the heading was computed with, normalised.
        QJCompassReport logged = report;
        logged.quaternion[0] = q.x, logged.quaternion[1] = q.y, logged.quaternion[2] = q.z,
        logged.quaternion[3] = q.w;
        QJCompassLogRecords::deviceMotion(t, logged, trueHeading, accuracy, fClientId);
    }
    QJMotionTypeCompass out;
    for (int i = 0; i < 3; ++i) {
        out.magneticField[i] = north[i];
        out.calibratedField[i] = c[i];
    }
    out.magneticHeading = report.heading;
    out.trueHeading = trueHeading;
    out.accuracy = accuracy;
    out.calibrationLevel = report.level;
    out.biasInDatabase = false;
    out.magnitude = m;
    out.inclination = inclination;
    out.horizontal = h;
    // The output puts w first, while the report and JXOQuaternion use x, y, z, w here. Copying the
    // report's array straight across would scramble the attitude.
    out.attitude[0] = q.w;
    out.attitude[1] = q.x;
    out.attitude[2] = q.y;
    out.attitude[3] = q.z;
    return out;
}

void QJCompass7Base::onDeviceMotionServiceIohidEvent(void* target, void*, const HIDServiceClientRef&,
                                                     const HIDEventRef& event) {
    static_cast<QJCompass7Base*>(target)->handleEvent(event);
}

void QJCompass7Base::handleEvent(const HIDEventRef& event) {
    const HIDEvent::VendorData* vendor = HIDEventGetVendorDefinedData(event);
    if (!vendor || vendor->bytes.empty()) {
        COMPASS_LOG(kPVLogTypeDefault, "Empty payload, returning");
        return;
    }
    // This time comes from the event, not from its arrival, and it stamps both the log records and
    // the published sample so that they can be matched.
    const double t = QJCommonMachTicksToSeconds(HIDEventGetTimeStamp(event));
    // Each event is decoded on its own: a report of another kind must not republish an older compass
    // report with a new time.
    const JXDeviceMotionReport decoded(vendor->bytes.data(), vendor->bytes.size());
    JXDeviceMotionVisitor visitor;
    decoded.accept(visitor);
    if (!visitor.hasCompass())
        return;
    const QJCompassReport report = QJCompassReport::fromBytes(visitor.compass().data());
    // An identifier of 0 turns the filter off. Only the fast path ever sets one, so the ordinary
    // device accepts reports for any client.
    if (fClientId != 0 && report.clientId != fClientId)
        return;
    const QJMotionTypeCompass compass = populateMotionType(report, t);
    // Checked after populateMotionType so that reports from before initialization still appear in
    // the log while clients never see them.
    if (!(report.flags & QJCompassReport::kInitialized))
        return;
    QJCompass_Type::Sample sample;
    sample.timestamp = t;
    sample.compass = compass;
    sample.coprocessorValue = report.coprocessorValue;
    const float* w = report.rotationRate;
    // Length of the rotation rate vector: (1, 2, 2) gives 3.
    sample.rotationMagnitude = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    sample.hasGeomagneticModel = fHasGeomagneticModel;
    notifyClients(kNotificationSample, &sample, sizeof sample);
}

// ---- fast path ----

QJCompass7FastPath::QJCompass7FastPath() : fInterface(std::make_unique<QJIoHidFastPathInterface>()) {
    PV_ASSERT(QJPlatformInfo::motionCaps().deviceMotionFastPath() &&
              "[QJCompass7FastPath] Fast path unsupported on this platform!");
}

QJCompass7FastPath::~QJCompass7FastPath() {
    fDevice.reset();
}

// Opens the channel in stages: build the device if there is none, initialize it with the current
// properties, then read the client identifier. A failure at any stage logs and returns before the
// base class's start.
void QJCompass7FastPath::start(bool coverAttached) {
    COMPASS_LOG(kPVLogTypeDefault, "[QJCompass7FastPath] Initializing fast path");
    if (!fDevice) {
        // runSync returns after the lambda has run, so fDevice can be tested right below and
        // capturing this is sound.
        QJMotionCore::runSync([this] {
            auto built = fInterface->buildDevice({kUsagePage, kUsage});
            // The cast gives null for a device of another kind as well as for a failed build, and
            // both end in the error branch below.
            fDevice = std::dynamic_pointer_cast<QJIoHidFastPathInterface::FastPathDevice>(built);
            if (fDevice)
                fDevice->setCallback(&QJCompass7Base::onDeviceMotionServiceIohidEvent, this);
        });
    }
    QJMotionDefaultsWrite<bool> courseDisabled("DisableCourseBasedHeading", false);
    if (!fDevice) {
        COMPASS_LOG(kPVLogTypeError,
                    "[QJCompass7FastPath] Failed fast path set up for QJCompass,serviceRef,%p", nullptr);
        return;
    }
    // A start while open opens the channel again with the current properties.
    if (fDevice->isInitialized())
        fDevice->closeFastPath();
    const auto properties =
        PVDictionary::create({{"useMag", PVNumber::createSInt32(1)},
                              {"mode", PVNumber::createSInt32(courseDisabled.value ? 1 : 2)}});
    if (!fDevice->initializeFastPath(properties)) {
        COMPASS_LOG(kPVLogTypeError,
                    "[QJCompass7FastPath] Failed fast path set up for QJCompass,serviceRef,%p",
                    fDevice->getServiceRef().get());
        return;
    }
    // Stays 0 unless the property is data of exactly 4 bytes, so a missing or oddly sized value is
    // treated as having no identifier.
    uint32_t client = 0;
    if (auto data = PVCast<PVData>(fDevice->copyProperty("client")); data && data->length() == 4)
        std::memcpy(&client, data->bytes(), 4);
    fClientId = client;
    // Zero cannot be accepted as an identifier because handleEvent would take it as permission to
    // pass every client's reports.
    if (fClientId == 0) {
        QJ_COMMON_LOG(QJCompassLogHandle(), kPVLogTypeFault, 0,
                      "[QJCompass7FastPath] Unable to establish fast path with valid clientID,serviceRef,%p",
                      fDevice->getServiceRef().get());
        return;
    }
    COMPASS_LOG(kPVLogTypeDefault,
                "[QJCompass7FastPath] Fast path has been "
                "initialized,clientID,%{public}u,serviceRef,%p,course,%{public}s",
                fClientId, fDevice->getServiceRef().get(), courseDisabled.value ? "disabled" : "enabled");
    QJCompass7Base::start(coverAttached);
}

void QJCompass7FastPath::stop() {
    fDevice.reset();
    // Logged before the identifier is cleared, so that the line names the channel that was closed.
    COMPASS_LOG(kPVLogTypeDefault, "[QJCompass7FastPath] Fast path has been closed,clientID,%{public}u",
                fClientId);
    fClientId = 0;
    QJCompass7Base::stop();
}

bool QJCompass7FastPath::setDeviceMotionServiceUpdateInterval(const PVTimeInterval& interval) {
    // The device takes whole microseconds: 0.5 s becomes 500000. Negative intervals become 0,
    // which also keeps the unsigned conversion below from wrapping to a huge value.
    const int64_t us = interval < 0 ? 0 : int64_t(interval * 1000000);
    // With no device, only an interval of 0 counts as applied, as there is nothing to slow down or
    // stop.
    if (!fDevice)
        return us == 0;
    COMPASS_LOG(kPVLogTypeDefault, "[QJCompass7FastPath] Setting fast path update interval to %{public}f",
                interval);
    fDevice->setProperty("interval", PVNumber::createUInt64(uint64_t(us)));
    return true;
}

// ---- ordinary device ----

QJCompass7::QJCompass7() {
    PV_ASSERT(QJPlatformInfo::motionCaps().deviceMotionService() &&
              "QJCompass7 requires device motion service");
}

QJCompass7::~QJCompass7() = default;

bool QJCompass7::setDeviceMotionServiceUpdateInterval(const PVTimeInterval& interval) {
    // The device is built on first use and then kept, so the callback is registered once. After a
    // failed build fDevice stays null and the next interval change tries again.
    if (!fDevice) {
        fDevice = QJIoHidInterface::instance()->buildDevice({kUsagePage, kUsage});
        if (!fDevice)
            return false;
        fDevice->setCallback(&QJCompass7Base::onDeviceMotionServiceIohidEvent, this);
    }
    fDevice->setReportInterval(interval);
    return true;
}
