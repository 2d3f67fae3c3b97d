/*
 * Turns the raw bytes of compass-calibration reports into a log line and an on-screen alert. A
 * report is copied into a fixed buffer under the mutex, and a poor or changed level leads on to
 * alertLastCal; two volume keys close together lead there too, by way of onHidEvent and onButton.
 * The last report, its arrival time and the two key times are shared between these paths, so each
 * access to them holds the mutex. That mutex is not recursive, so a method must release it before
 * calling another that locks.
 */
#include "Daemon/Motion/Compass/QJCompassCalibrationLogger.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Compass/QJCompassLog.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Platform/Alerts/PVAlerts.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Motion/IO/QJIoHidInterface.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <cmath>
#include <cstring>

namespace {

constexpr HIDEventField kKeyboardUsagePage = kHIDEventFieldKeyboardUsagePage;
constexpr HIDEventField kKeyboardUsage = kHIDEventFieldKeyboardUsage;
constexpr HIDEventField kKeyboardDown = kHIDEventFieldKeyboardDown;
constexpr uint32_t kConsumerPage = 12;
constexpr uint32_t kVolumeUp = 233;
constexpr uint32_t kVolumeDown = 234;

struct Fields {
    int level;
    int saturations, consistency, apAwake;
    float bias[3];
    float inverseRadius, quality, cost, coverage;
};

// Decodes by fixed offsets: bias floats at bytes 5, 9 and 13, then floats at 17, 41, 45 and 49,
// the last ending at byte 52 of 57. Several offsets are not multiples of 4, so the floats are
// copied out with memcpy rather than read through a cast pointer.
Fields fieldsOf(const std::array<uint8_t, QJCompassCalibrationLogger::kReportLength>& r) {
    auto f32 = [&](size_t offset) {
        float v;
        std::memcpy(&v, r.data() + offset, 4);
        return v;
    };
    Fields f{};
    // The level byte is signed: 0xFF reads as -1, not 255.
    f.level = int8_t(r[1]);
    f.saturations = r[2];
    f.consistency = r[3];
    f.apAwake = r[4];
    for (int i = 0; i < 3; ++i)
        f.bias[i] = f32(5 + 4 * size_t(i));
    f.inverseRadius = f32(17);
    f.quality = f32(41);
    f.cost = f32(45);
    f.coverage = f32(49);
    return f;
}

} // namespace

QJCompassCalibrationLogger::QJCompassCalibrationLogger(const QJMotionSettings* settings) {
    // Held in a local so that the settings object outlives the read below when no settings were
    // passed in.
    const auto motionSettings = QJMotionCore::getSettings();
    QJMotionDefaultsWrite<bool> enabled(settings ? settings : motionSettings.get(),
                                        "CompassCalibrationLoggerEnabled", false);
    fEnabled = enabled.value;
    if (!QJPlatformInfo::motionCaps().deviceMotionService())
        return;
    // The device is set up whether or not the logger is enabled; without the device-motion service
    // the pointer stays null.
    QJMotionCore::runSync([this] {
        auto device = QJIoHidInterface::instance()->buildDevice({11, 1});
        if (device)
            device->setCallback(&QJCompassCalibrationLogger::onHidEvent, this);
        fButtonDevice = device;
    });
}

QJCompassCalibrationLogger::~QJCompassCalibrationLogger() {
    QJMotionCore::runSync([this] {
        // The device holds a raw pointer to this object as its callback context, so the callback
        // is cleared before the reference is dropped; another owner could keep the device alive.
        if (fButtonDevice)
            fButtonDevice->setCallback(nullptr, nullptr);
        fButtonDevice.reset();
    });
}

void QJCompassCalibrationLogger::onCompassCalibration(const uint8_t* report, size_t length) {
    // Zero-filled first, so a null or short report still decodes, with level 0 if byte 1 is
    // absent. Bytes past the 57th are dropped.
    std::array<uint8_t, kReportLength> copy{};
    if (report)
        std::memcpy(copy.data(), report, std::min(length, kReportLength));
    bool alert = false;
    {
        std::lock_guard lock(fMutex);
        const int level = int8_t(copy[1]);
        // Compared before fLastReport is overwritten. Levels 2, 2, 3 alert on the first report
        // (the buffer starts at level 0) and on the third; a level of 0 or less alerts each time,
        // even when repeated.
        alert = level < 1 || level != int8_t(fLastReport[1]);
        fLastReportTime = PVAbsoluteTimeGetCurrent();
        fLastReport = copy;
    }
    if (alert)
        alertLastCal(false);
}

void QJCompassCalibrationLogger::onHidEvent(void* context, void*, const HIDServiceClientRef&,
                                            const HIDEventRef& event) {
    if (HIDEventGetType(event) != kHIDEventTypeKeyboard ||
        HIDEventGetIntegerValue(event, kKeyboardUsagePage) != kConsumerPage)
        return;
    // The context is the object given to setCallback. Event ticks become seconds here, so both key
    // times share one clock.
    static_cast<QJCompassCalibrationLogger*>(context)->onButton(
        uint32_t(HIDEventGetIntegerValue(event, kKeyboardUsage)),
        HIDEventGetIntegerValue(event, kKeyboardDown) == 1,
        QJCommonMachTicksToSeconds(HIDEventGetTimeStamp(event)));
}

void QJCompassCalibrationLogger::onButton(uint32_t usage, bool down, double time) {
    QJ_COMMON_LOG(QJCompassLogHandle(), kPVLogTypeDefault, 2,
                  "[QJCompassCalibrationLogger] ButtonPress,type,%{public}d,down,%{public}d", int(usage),
                  int(down));
    bool chord = false;
    {
        std::lock_guard lock(fMutex);
        if (usage == kVolumeUp)
            fVolumeUpTime = time;
        else if (usage == kVolumeDown)
            fVolumeDownTime = time;
        else
            return;
        // Releases also renew a key's time, but a press is needed to complete the chord. With one
        // key at 10.00 s, pressing the other at 10.20 s qualifies and at 10.35 s does not. The -1
        // start values keep a key not yet seen from counting.
        chord = down && fVolumeUpTime >= 0 && fVolumeDownTime >= 0 &&
                std::fabs(fVolumeUpTime - fVolumeDownTime) < kChordSpan;
    }
    if (chord)
        alertLastCal(true);
}

std::string QJCompassCalibrationLogger::messageText() const {
    // The mutex is not mutable, so a const method has to cast to lock it.
    auto* self = const_cast<QJCompassCalibrationLogger*>(this);
    std::lock_guard lock(self->fMutex);
    if (fLastReportTime < 0)
        return "No Compass Calibrations received since vantaged start";
    const Fields f = fieldsOf(fLastReport);
    // With saturations reported, the notice shows -1 in place of the cost; the log line in
    // alertLastCal keeps the raw value.
    const float cost = f.saturations != 0 ? -1.0f : f.cost;
    const std::string date = QJCommonCreateLongDateString(fLastReportTime);
    char text[512];
    std::snprintf(
        text, sizeof text,
        "Bias_x  %.3f\nBias_y  %.3f\nBias_z  %.3f\nRadius  %.2f\nLevel  %d\nQuality  %.2f\nCost  %.2f\n"
        "Coverage  %.2f\nConsistency  %d\napAwake  %d\n%s",
        double(f.bias[0]), double(f.bias[1]), double(f.bias[2]), 1.0 / double(f.inverseRadius), f.level,
        double(f.quality), double(cost), double(f.coverage), f.consistency, f.apAwake, date.c_str());
    return text;
}

void QJCompassCalibrationLogger::alertLastCal(bool forced) {
    // The setting is tested here and not earlier, so reports and key times are recorded even while
    // alerts are off.
    if (!fEnabled)
        return;
    {
        std::lock_guard lock(fMutex);
        const Fields f = fieldsOf(fLastReport);
        QJ_COMMON_LOG(
            QJCompassLogHandle(), kPVLogTypeDefault, 2,
            "[QJCompassCalibrationLogger] Last CompassCalibration: bias.x,%f,.y,%f,.z,%f,radius,%f,level,%d,"
            "quality,%.2f,cost,%.2f,coverage,%.2f,saturations,%d,consistency,%d,apAwake,%d,cftime,%.3f\n",
            double(f.bias[0]), double(f.bias[1]), double(f.bias[2]), 1.0 / double(f.inverseRadius), f.level,
            double(f.quality), double(f.cost), double(f.coverage), f.saturations, f.consistency, f.apAwake,
            fLastReportTime);
    }
    // Built after the lock above is released, because messageText takes the same mutex.
    PVAlerts::Alert alert;
    alert.header = forced ? "Last Compass Calibration" : "Compass Calibration Alert";
    alert.message = messageText();
    alert.buttons[0] = "OK";
    PVAlerts::post(alert, nullptr);
}
