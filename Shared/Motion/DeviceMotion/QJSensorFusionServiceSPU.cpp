#include "Shared/Motion/DeviceMotion/QJSensorFusionServiceSPU.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Compass/QJCompass.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Juniper/Math/JXOQuaternion.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Motion/DeviceMotion/JXDeviceMotionReport.h"
#include "Shared/Motion/IO/QJSensorsLog.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <cmath>
#include <cstring>

namespace {

PVLogRef spuLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "DeviceMotion");
    return log;
}

constexpr uint32_t kUsagePage = 0xFF0C;
constexpr uint32_t kUsage9Axis = 4;
constexpr uint32_t kUsage6Axis = 5;

template <class T> T read(const uint8_t* bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value); // little-endian, as the coprocessor
    return value;
}

void readFloats(const uint8_t* bytes, std::size_t offset, float* out, int count) {
    for (int i = 0; i < count; ++i)
        out[i] = read<float>(bytes, offset + 4 * std::size_t(i));
}

void normalized(float (&q)[4]) {
    JXOQuaternion j;
    j.x = q[0], j.y = q[1], j.z = q[2], j.w = q[3];
    j.normalize();
    q[0] = j.x, q[1] = j.y, q[2] = j.z, q[3] = j.w;
}

} // namespace

bool QJSensorFusionServiceFastPath::populateDeviceMotion(const HIDEventRef& event, uint64_t clientIdentifier,
                                                         QJSensorFusionService::Sample& s) {
    s = QJSensorFusionService::Sample();
    s.heading = 0, s.accuracy = 0, s.level = 0;
    if (!event) {
        PVLOG_DEFAULT(spuLog(), "#Warning Device motion event ref invalid");
        return false;
    }
    const HIDEvent::VendorData* vendor = HIDEventGetVendorDefinedData(event);
    if (!vendor || vendor->bytes.empty()) {
        PVLOG_DEFAULT(spuLog(), "Empty payload, returning");
        return false;
    }
    const double time = QJCommonMachTicksToSeconds(HIDEventGetTimeStamp(event));
    const JXDeviceMotionReport report(vendor->bytes.data(), vendor->bytes.size());
    const uint8_t* b = report.bytes();
    if ((report.form() == JXDeviceMotionReport::Form3 || report.form() == JXDeviceMotionReport::Compass) &&
        clientIdentifier != 0 && read<uint64_t>(b, 4) != clientIdentifier)
        return false;
    switch (report.form()) {
    case JXDeviceMotionReport::Form3:
        s.timestamp = time;
        readFloats(b, 12, s.quaternion, 4);
        normalized(s.quaternion);
        readFloats(b, 28, s.rotationRate, 3);
        readFloats(b, 40, s.userAcceleration, 3);
        s.heading = -1;
        s.accuracy = -1;
        s.level = 255;
        s.mode = 1;
        s.status = read<uint16_t>(b, 1);
        s.variant = 3;
        s.clientIdentifier = read<uint64_t>(b, 4);
        return true;
    case JXDeviceMotionReport::Compass: {
        readFloats(b, 28, s.quaternion, 4);
        normalized(s.quaternion);
        float raw[3], bias[3];
        readFloats(b, 16, raw, 3);
        readFloats(b, 76, bias, 3);
        for (int i = 0; i < 3; ++i)
            s.magneticField[i] = raw[i] - bias[i];
        JXOQuaternion q;
        q.x = s.quaternion[0], q.y = s.quaternion[1], q.z = s.quaternion[2], q.w = s.quaternion[3];
        const JXVector3f g = q.gravity();
        const float* m = s.magneticField;
        const double norm = std::sqrt(double(m[0]) * m[0] + double(m[1]) * m[1] + double(m[2]) * m[2]);
        double horizontal = 0;
        if (norm > 0) {
            const double c = (m[0] * g[0] + m[1] * g[1] + m[2] * g[2]) / norm;
            horizontal = std::fabs(norm * std::sqrt(std::max(0.0, 1.0 - c * c)));
        }
        s.timestamp = time;
        readFloats(b, 44, s.rotationRate, 3);
        readFloats(b, 56, s.userAcceleration, 3);
        s.heading = read<float>(b, 68);
        // The running compass's correction (a cover attached) widens these reports' accuracy as its own.
        s.accuracy = QJCompass::headingAccuracy(read<float>(b, 72), float(horizontal),
                                                QJCompass::headingAccuracyCorrected());
        s.level = b[1];
        s.mode = 2;
        s.status = read<uint16_t>(b, 2);
        s.variant = 15;
        s.clientIdentifier = read<uint64_t>(b, 4);
        return true;
    }
    default:
        PVLOG_FAULT(spuLog(), "Unexpected device motion report type %{public}d, returning",
                    int(report.form()));
        return false;
    }
}

QJSensorFusionServiceSPU::QJSensorFusionServiceSPU(int32_t type, uint32_t usage, QJIoHidInterface* hid,
                                                   const QJMotionSettings* settings, bool inDaemon)
    : QJSensorFusionService(type, settings, inDaemon), fUsage(usage), fHid(hid) {}

QJSensorFusionServiceSPU::~QJSensorFusionServiceSPU() {
    if (fDevice)
        fDevice->setCallback(nullptr, nullptr);
    fDevice.reset();
}

void QJSensorFusionServiceSPU::configure(double interval) {
    if (!fDevice && fHid) {
        QJIoHidInterface::Description description;
        description.usagePage = kUsagePage;
        description.usage = fUsage;
        fDevice = fHid->buildDevice(description);
    }
    if (!fDevice)
        return;
    // The callback first: it is what attaches the device to its service, so the interval is written now.
    fDevice->setCallback(onReport, this);
    fDevice->setReportInterval(interval);
}

void QJSensorFusionServiceSPU::onReport(void* context, void*, const HIDServiceClientRef&,
                                        const HIDEventRef& event) {
    auto* self = static_cast<QJSensorFusionServiceSPU*>(context);
    Sample sample;
    if (QJSensorFusionServiceFastPath::populateDeviceMotion(event, 0, sample))
        self->publishSensorFusion(sample);
}

void QJSensorFusionServiceSPU::setUpdateInterval(double interval) {
    QJSensorFusionService::setUpdateInterval(interval);
    configure(interval);
}

void QJSensorFusionServiceSPU::start() {
    configure(updateInterval());
}

void QJSensorFusionServiceSPU::stop() {
    configure(0);
}

QJSensorFusionService6AxisSPU::QJSensorFusionService6AxisSPU(int32_t type)
    : QJSensorFusionService6AxisSPU(type, QJIoHidInterface::instance(), QJMotionCore::getSettings().get(),
                                    QJMotionCore::isInDaemon()) {
    PV_ASSERT_MSG(QJPlatformInfo::motionCaps().deviceMotion6Service(),
                  "Device motion 6 service is not supported on this platform!");
}

QJSensorFusionService6AxisSPU::QJSensorFusionService6AxisSPU(int32_t type, QJIoHidInterface* hid,
                                                             const QJMotionSettings* settings, bool inDaemon)
    : QJSensorFusionServiceSPU(type, kUsage6Axis, hid, settings, inDaemon) {}

QJSensorFusionService6AxisSPU::~QJSensorFusionService6AxisSPU() {
    configure(0);
}

QJSensorFusionService9AxisSPU::QJSensorFusionService9AxisSPU(int32_t type)
    : QJSensorFusionService9AxisSPU(type, QJIoHidInterface::instance(), QJMotionCore::getSettings().get(),
                                    QJMotionCore::isInDaemon()) {
    PV_ASSERT_MSG(QJPlatformInfo::motionCaps().deviceMotionService(),
                  "Device motion service is not supported on this platform!");
}

QJSensorFusionService9AxisSPU::QJSensorFusionService9AxisSPU(int32_t type, QJIoHidInterface* hid,
                                                             const QJMotionSettings* settings, bool inDaemon)
    : QJSensorFusionServiceSPU(type, kUsage9Axis, hid, settings, inDaemon) {}

QJSensorFusionServiceFastPath::QJSensorFusionServiceFastPath(int32_t type, int32_t useMag, uint8_t mode)
    : QJSensorFusionServiceFastPath(type, useMag, mode, QJMotionCore::getSettings().get(),
                                    QJMotionCore::isInDaemon()) {
    PV_ASSERT_MSG(QJPlatformInfo::motionCaps().deviceMotionFastPath(),
                  "Fast path unsupported on this platform!");
}

QJSensorFusionServiceFastPath::QJSensorFusionServiceFastPath(int32_t type, int32_t useMag, uint8_t mode,
                                                             const QJMotionSettings* settings, bool inDaemon)
    : QJSensorFusionService(type, settings, inDaemon), fUseMag(useMag), fMode(mode) {}

QJSensorFusionServiceFastPath::~QJSensorFusionServiceFastPath() {
    stop();
}

void QJSensorFusionServiceFastPath::start() {
    if (fDevice)
        return;
    auto device = std::dynamic_pointer_cast<QJIoHidFastPathInterface::FastPathDevice>(
        fInterface.buildDevice({kUsagePage, kUsage9Axis}));
    if (!device)
        return;
    fDevice = device;
    fDevice->setCallback(onReport, this);
    const PVDictionaryRef properties = PVDictionary::create(
        {{"useMag", PVNumber::createUInt64(uint64_t(uint32_t(fUseMag)))},
         {"mode", PVNumber::createUInt64(fMode)},
         {"interval", PVNumber::createUInt64(PVSaturateToInteger<uint64_t>(updateInterval() * 1'000'000))}});
    if (!fDevice->initializeFastPath(properties))
        return;
    uint32_t client = 0;
    if (auto data = PVCast<PVData>(fDevice->copyProperty("client")); data && data->length() >= 4)
        std::memcpy(&client, data->bytes(), 4);
    fClientIdentifier = client;
    if (client != 0)
        PVLOG_DEFAULT(spuLog(),
                      "Fast path has been "
                      "initialized,clientID,%{public}u,serviceRef,%{public}p,useMag,%{public}d,mode,%{"
                      "public}d,interval,%{public}f",
                      client, static_cast<const void*>(fDevice.get()), fUseMag, int(fMode), updateInterval());
    else
        PVLOG_FAULT(
            spuLog(),
            "Unable to establish fast path with valid clientID,serviceRef,%{public}p,properties,%{public}@",
            static_cast<const void*>(fDevice.get()), QJSensorsDescribeValue(properties).c_str());
}

void QJSensorFusionServiceFastPath::stop() {
    if (fDevice) {
        PVLOG_DEFAULT(
            spuLog(),
            "Fast path is being closed,clientID,%{public}u,serviceRef,%{public}p,useMag,%{public}d,mode,%{"
            "public}d,interval,%{public}f",
            fClientIdentifier, static_cast<const void*>(fDevice.get()), fUseMag, int(fMode),
            updateInterval());
        fDevice->setCallback(nullptr, nullptr);
        fDevice.reset();
    }
    fClientIdentifier = 0;
}

void QJSensorFusionServiceFastPath::onReport(void* context, void*, const HIDServiceClientRef&,
                                             const HIDEventRef& event) {
    auto* self = static_cast<QJSensorFusionServiceFastPath*>(context);
    if (self->fClientIdentifier == 0)
        return;
    Sample sample;
    if (populateDeviceMotion(event, self->fClientIdentifier, sample))
        self->publishSensorFusion(sample);
}

void QJSensorFusionServiceFastPath::setUpdateInterval(double interval) {
    QJSensorFusionService::setUpdateInterval(interval);
    if (fDevice)
        // A client's interval: clamped to the property's range (negative: 0), never cast out of range.
        fDevice->setProperty("interval",
                             PVNumber::createUInt64(PVSaturateToInteger<uint64_t>(interval * 1'000'000)));
}

void QJSensorFusionServiceFastPath::getLastSample(Sample& out) const {
    if (!fDevice) {
        out = Sample();
        out.timestamp = 0;
        out.heading = out.accuracy = 0;
        out.level = 0;
        return;
    }
    populateDeviceMotion(fDevice->copyEvent(), 0, out);
}

void QJSensorFusionServiceFastPath::applicationStateChanged(bool foreground) {
    PVLOG_DEFAULT(spuLog(), "Application state changed, %{public}d", int(foreground));
    if (foreground)
        start();
    else
        stop();
}
