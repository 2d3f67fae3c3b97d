/*
 * Delivers screen orientation changes to spectators of two notification kinds, 0 and 1, from one
 * of two sources. Without coprocessor support, accelerometer and optional gyro callbacks feed a
 * detector, and its changed results go out to the clients. With it, a HID device reports finished
 * orientations, which are decoded, checked for staleness and passed on. Spectator counts drive
 * both: a first arrival starts the source and a count of zero stops it. Keyboard and cover state
 * are side inputs for the detector or the HID driver. The driver interface is opened and closed on
 * the motion thread.
 */
#include "Shared/Motion/Notifiers/QJOrientationNotifier.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJPreferences.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/HID/PVHIDDriver.h"
#include "Platform/Log/PVKernelTrace.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Motion/Notifiers/QJKeyboardState.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"
#include "Shared/Motion/Notifiers/QJOrientationDetector.h"
#include "Shared/Motion/Notifiers/QJSensorTimeFromHidChildEvent.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A start code is traced just before a dispatcher is registered and the matching first code on its
// first callback, so a pair brackets how long the sensor took to deliver.
constexpr uint32_t kTraceAccelStart = 0x2B930064;
constexpr uint32_t kTraceAccelFirst = 0x2B930068;
constexpr uint32_t kTraceGyroStart = 0x2B93006C;
constexpr uint32_t kTraceGyroFirst = 0x2B930070;
constexpr HIDEventField kOrientationUsageField = 0xA0004;
constexpr unsigned kCoprocessorOrientationCapability = 0x40;

// The trace argument is unsigned whole seconds. Converting a negative double to uint64_t is
// undefined in C++, so times at or below zero are sent as 0.
void trace(uint32_t code) {
    double now = PVAbsoluteTimeGetCurrent();
    PVKernelTrace(code, now > 0 ? uint64_t(now) : 0);
}

// Taking the worst axis means movement along a single axis is enough to count as motion. An axis
// with fewer than two samples yields 0, which looks perfectly still, so callers must check how
// full the window is first.
float largestVariance(const QJRunningVector3d<float>& w) {
    return std::max({QJOrientationWindowVariance(w.x()), QJOrientationWindowVariance(w.y()),
                     QJOrientationWindowVariance(w.z())});
}

} // namespace

// The static's initializer runs once even if several threads arrive together. Since the object is
// never deleted, the destructor matters for separately constructed notifiers, not for this one.
QJOrientationNotifier* QJOrientationNotifier::instance() {
    static QJOrientationNotifier* notifier = [] {
        Environment environment;
        environment.hardware = unsigned(QJPlatformInfo::getHardware());
        // This one capability bit picks the source for the notifier's whole life: set means HID
        // reports, clear means the detector fed by accelerometer and gyro.
        environment.coprocessorOrientation =
            (QJPlatformInfo::motionCaps().word & kCoprocessorOrientationCapability) != 0;
        environment.accelerometer = QJAccelerometer::instance();
        environment.gyro = QJGyro::instance();
        environment.keyboard = QJKeyboardState::instance();
        return new QJOrientationNotifier(environment); // process-wide, never destroyed
    }();
    return notifier;
}

// Finds the first row listing the hardware code and returns its form factor, writing the row's
// gyro timeout to the reference. A row reading "2 5 40 41" gives codes 40 and 41 form factor 2 and
// a timeout of 5. A code listed twice takes the earlier row; an unlisted one gets 0 for both
// values.
uint8_t QJOrientationNotifier::formFactorForHardware(unsigned hw, double& gyroTimeout) {
    struct Row {
        unsigned formFactor;
        double timeout;
        std::vector<unsigned> codes;
    };
    // The rows ship as data; a missing or malformed file leaves every model at form factor 0 (the
    // accelerometer-only detector) and says so.
    static const std::vector<Row> kRows = [] {
        // The table is parsed on the first call and kept for the process, so later edits to the
        // file have no effect until a restart.
        std::vector<Row> rows;
        std::ifstream in(PVResources::path("Motion/OrientationFormFactors.txt"));
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            std::istringstream fields(line);
            Row row;
            unsigned code = 0;
            // Form factors are returned as uint8_t, so a value such as 300 is rejected here rather
            // than wrapping to 44. A bad row is skipped and the remaining rows still load.
            if (!(fields >> row.formFactor >> row.timeout) || row.formFactor > 255) {
                QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeFault, 0,
                              "Malformed form factor row: %{public}s", line.c_str());
                continue;
            }
            // Reading stops at the first token that is not a number, so codes after it on the same
            // line are not picked up. A row without codes is kept but can match nothing.
            while (fields >> code)
                row.codes.push_back(code);
            rows.push_back(std::move(row));
        }
        if (rows.empty())
            QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeFault, 0, "No orientation form factors loaded");
        return rows;
    }();
    for (const Row& row : kRows)
        if (std::find(row.codes.begin(), row.codes.end(), hw) != row.codes.end()) {
            gyroTimeout = row.timeout;
            return uint8_t(row.formFactor);
        }
    gyroTimeout = 0;
    return 0;
}

// Both first-callback times start at -DBL_MAX, the marker for "no sample yet" that the sample
// handlers compare against. The form factor must be known before any detection run or driver
// configuration, as both read it.
QJOrientationNotifier::QJOrientationNotifier(const Environment& environment)
    : QJMotionNotifier("QJOrientationNotifier", 2), fEnvironment(environment),
      fFirstAccelCallbackTime(-DBL_MAX), fFirstGyroCallbackTime(-DBL_MAX) {
    QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDefault, 2, "hwType, %{public}d",
                  int(environment.hardware));
    fFormFactor = formFactorForHardware(environment.hardware, fOrientationGyroTimeout);
    QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDefault, 2, "form factor %{public}u",
                  unsigned(fFormFactor));

    // Read as every preference is: a number counts as a boolean too.
    const QJPreferences homeShell("com.veltrix.homeshell", true, "mobile");
    bool seen = false;
    // The stored value counts only if the read succeeds and yields true; a missing key and a
    // stored false end up the same.
    fHasSeenACaseLatchCoverOnce = homeShell.get("HSHasSeenACaseLatchCoverOnce", seen) && seen;
    // A stored false must still hear of a later cover, so the notification is watched whenever the flag
    // is not yet set, not only when the key is missing.
    if (!fHasSeenACaseLatchCoverOnce) {
        QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDefault, 2,
                      "Registering for HSHasSeenACaseLatchCoverNotification.");
        // The observer captures this, so the token is kept for the destructor to cancel; otherwise
        // a late notification would run on a destroyed object.
        fCoverToken = PVNotify::observe(
            kCaseLatchNotification, QJMotionCore::getRunLoop(), kPVRunLoopDefaultMode,
            [this](PVNotifyToken) { onCoverNotification(kCaseLatchNotification); }, this);
    }
    QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDefault, 2, "fHasSeenACaseLatchCoverOnce %{public}u",
                  unsigned(fHasSeenACaseLatchCoverOnce));
}

// Cover notifications are cancelled first, then the rest is torn down on the motion thread, where
// the detector is fed. Dispatchers are unregistered before they are freed because the sources were
// given raw pointers to them. The device goes last, since closing the driver still has to clear
// its registry ID.
QJOrientationNotifier::~QJOrientationNotifier() {
    if (fCoverToken != kPVNotifyTokenNone)
        PVNotify::cancel(fCoverToken);
    QJMotionCore::runSync([this] {
        if (fKeyboardDispatcher && fEnvironment.keyboard)
            fEnvironment.keyboard->removeDispatcher(0, fKeyboardDispatcher.get());
        fKeyboardDispatcher.reset();
        if (fDevice)
            fDevice->setCallback(nullptr, nullptr);
        if (fDriver)
            closeHidDriverInterface();
        stopDetection();
        fDevice.reset();
    });
}

// Settings supplied through the environment win. Otherwise the shared settings are fetched once
// and held by the static shared_ptr, which keeps the returned raw pointer valid; callers must not
// delete it.
const QJMotionSettings* QJOrientationNotifier::settings() const {
    if (fEnvironment.settings)
        return fEnvironment.settings;
    static std::shared_ptr<const QJMotionSettings> motion = QJMotionCore::getSettings();
    return motion.get();
}

// Reacts to a new spectator count for one kind. The kind is also the index into fSpectatorCounts,
// so values other than 0 and 1 are turned away before the array is touched.
void QJOrientationNotifier::numberOfSpectatorsChanged(int notification, size_t count) {
    const bool coprocessor = fEnvironment.coprocessorOrientation;
    if (notification != 0 && notification != 1) {
        if (coprocessor && count == 1)
            QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeError, 0,
                          "Unrecognized notification request %{public}u", unsigned(notification));
        else
            QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeError, 0, "Unrecognized notification");
        return;
    }
    // The device is built on the first valid call, and tried again on the next one if that gave
    // null. This happens on machines without coprocessor support too.
    if (!fDevice) {
        QJIoHidInterface* hid = fEnvironment.hid ? fEnvironment.hid : QJIoHidEdgeInterface::instance();
        fDevice = hid->buildDevice({0x20, 0x8A});
    }
    // The hook also runs when a kind falls from two spectators to one: only a first arrival starts a run,
    // or the driver would be acquired twice and never closed.
    const size_t previous = fSpectatorCounts[notification];
    // The old count is saved before being overwritten because the start test needs both. Going 0
    // to 1 starts a run; 1 to 2 and 2 back to 1 change nothing but the stored count.
    fSpectatorCounts[notification] = count;
    if (count == 1 && previous == 0) {
        if (coprocessor) {
            if (fDevice) {
                // The callback is installed before the driver is opened and the report interval
                // set, so it is in place when reports begin. Shutdown sets the interval to 0 first
                // and removes the callback last.
                fDevice->setCallback(&QJOrientationNotifier::onIohidEvent, this);
                acquireHidDriverInterface();
                // Kind 1 always asks for 2. Kind 0 asks for 1 when the form factor is nonzero and
                // 2 otherwise.
                int32_t interval = notification == 1 ? 2 : (fFormFactor != 0 ? 1 : 2);
                fDevice->setProperty("ReportInterval", PVNumber::createSInt32(interval));
            }
        } else {
            startDetection(notification == 1);
        }
        // Both kinds share one keyboard dispatcher, so a second kind starting while it exists must
        // not register another.
        if (!fKeyboardDispatcher && fEnvironment.keyboard) {
            fKeyboardDispatcher =
                std::make_unique<CallbackDispatcher<bool>>(&QJOrientationNotifier::onKeyboardState, this);
            fEnvironment.keyboard->addDispatcher(0, fKeyboardDispatcher.get(), -1);
        }
        fActive = true;
    } else if (count == 0) {
        fActive = false;
        if (fKeyboardDispatcher) {
            if (fEnvironment.keyboard)
                fEnvironment.keyboard->removeDispatcher(0, fKeyboardDispatcher.get());
            fKeyboardDispatcher.reset();
        }
        if (coprocessor && fDevice) {
            fDevice->setProperty("ReportInterval", PVNumber::createSInt32(0));
            releaseHidDriverInterface();
            fDevice->setCallback(nullptr, nullptr);
        }
        // The accelerometer dispatcher exists only when startDetection got as far as registering
        // it, so this test also skips the coprocessor case and starts that gave up early.
        if (fAccelDispatcher)
            stopDetection();
    }
}

// Chooses rates and gyro use, builds a fresh detector and registers the sensor dispatchers. The
// old detector is dropped first, so an early return leaves none, and the sample handlers cope with
// a null detector.
void QJOrientationNotifier::startDetection(bool forceAccelOnly) {
    fDetector.reset();
    // The gyro needs form factor 2 or above and a caller that does not force accelerometer-only
    // mode. Form factors 0 and 1 never use it.
    const bool useGyro = !(fFormFactor < 2 || forceAccelOnly);
    if (!useGyro) {
        if (fFormFactor > 1) {
            QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDefault, 2,
                          "forceAccelOnly for device %{public}d", int(fFormFactor));
            fFormFactor = 0;
        }
        fOrientationGyroTimeout = 0;
        // An earlier run's timeout would otherwise bring the gyro back into this accelerometer-only run.
        fEnableGyroTimeout = false;
        fDecimationRate = 1;
        fAccelFrequency = 10;
    } else {
        fAccelFrequency = 25;
        fGyroFrequency = 20;
        // The value from the form factor table is the starting point, which this setting can
        // replace. A result of zero or less turns off gyro power-down, so the gyro then stays on
        // for the whole run.
        settings()->getDouble("OrientationGyroTimeout", fOrientationGyroTimeout);
        fEnableGyroTimeout = fOrientationGyroTimeout > 0;
        if (fEnableGyroTimeout) {
            // A fresh window counts as motion until its eight slots are filled, which renews
            // fLastMotionTime and keeps the gyro from being dropped on a time left by an earlier
            // run.
            fStabilityWindow = QJRunningVector3d<float>(8);
            // The sensor is sampled at twice the detector's rate: 25 Hz times 2 gives 50 Hz. The
            // stability window sees all of these samples, so its eight slots span about 0.16 s,
            // while the detector still gets 25 Hz.
            fDecimationRate = 2;
        }
        double variance = 0.0002;
        // This is a variance in g squared, so 0.0002 corresponds to a standard deviation of
        // roughly 0.014 g on the noisiest axis.
        settings()->getDouble("OrientationStableVariance", variance);
        fMaxAccelerationVarianceForStability = float(variance);
        QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDefault, 2,
                      "fOrientationGyroTimeout,%{public}f,fEnableGyroTimeout,%{public}d,"
                      "fMaxAccelerationVarianceForStability,%{public}f",
                      fOrientationGyroTimeout, int(fEnableGyroTimeout),
                      double(fMaxAccelerationVarianceForStability));
    }
    int64_t decimation = fDecimationRate;
    if (settings()->getInteger("OrientationAccelDecimation", decimation)) {
        // Below 1 the accelerometer interval would be infinite or negative.
        fDecimationRate = int32_t(std::clamp<int64_t>(decimation, 1, 1000));
        if (fDecimationRate != decimation)
            QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeError, 0,
                          "OrientationAccelDecimation %{public}lld is out of range; using %{public}d",
                          static_cast<long long>(decimation), fDecimationRate);
    }
    fDecimationCounter = fDecimationRate;

    if (!(fAccelFrequency > 0)) {
        QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeError, 0,
                      "Not starting orientation detection since requested accelerometer frequency < 0");
        return;
    }
    if (!fEnvironment.accelerometer) {
        QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeError, 0,
                      "No accelerometer; not detecting orientation!");
        return;
    }
    if (useGyro && !fEnvironment.gyro) {
        QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeError, 0, "No gyro; not detecting orientation!");
        return;
    }
    QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDefault, 2, "fHasSeenACaseLatchCoverOnce, %{public}d",
                  int(fHasSeenACaseLatchCoverOnce));
    // The cover flag is passed by value, so a cover first seen during a run takes effect with the
    // next detector, not this one.
    fDetector = std::make_unique<QJOrientationDetector>(fFormFactor, fHasSeenACaseLatchCoverOnce);
    QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDefault, 2,
                  "Starting orientation detection with accelFrequency %{public}f, form factor, %{public}d, "
                  "decimationRate, %{public}d",
                  double(fAccelFrequency), int(fFormFactor), fDecimationRate);
    // If the other kind already has the accelerometer running, its dispatcher is kept and simply
    // feeds the new detector. Registering again would deliver samples twice.
    if (!fAccelDispatcher) {
        fAccelDispatcher = std::make_unique<CallbackDispatcher<QJAccelerometer::Sample>>(
            &QJOrientationNotifier::onAccelerometerData, this);
        // Resetting the marker makes the next sample take the first-callback branch in
        // handleAccelerometer, which replaces the 0.01 s interval requested here with the working
        // one.
        fFirstAccelCallbackTime = -DBL_MAX;
        trace(kTraceAccelStart);
        fEnvironment.accelerometer->addDispatcher(0, fAccelDispatcher.get(), double(0.01f));
    }
    if (useGyro && !fGyroDispatcher) {
        fFirstGyroCallbackTime = -DBL_MAX;
        trace(kTraceGyroStart);
        addGyroDispatcher();
    }
}

// Shared by the initial start and by the wake-up on motion, at 1 / 20 = 0.05 s between samples.
// Callers must have checked that a gyro exists and that no dispatcher is registered, as neither is
// tested here.
void QJOrientationNotifier::addGyroDispatcher() {
    fGyroDispatcher =
        std::make_unique<CallbackDispatcher<QJGyro::Sample>>(&QJOrientationNotifier::onGyroData, this);
    fEnvironment.gyro->addDispatcher(0, fGyroDispatcher.get(), double(1.0f / fGyroFrequency));
}

// Can be called with nothing running, as the destructor may do. Each dispatcher is removed from
// its sensor before being freed, because the sensor was handed its raw address.
void QJOrientationNotifier::stopDetection() {
    fDetector.reset();
    if (fAccelDispatcher) {
        if (fEnvironment.accelerometer)
            fEnvironment.accelerometer->removeDispatcher(0, fAccelDispatcher.get());
        fAccelDispatcher.reset();
    }
    if (fGyroDispatcher) {
        if (fEnvironment.gyro)
            fEnvironment.gyro->removeDispatcher(0, fGyroDispatcher.get());
        fGyroDispatcher.reset();
    }
    QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDefault, 2, "Stopping orientation detection.");
}

// The dispatcher takes a plain function, so the notifier travels as the context pointer given when
// the dispatcher was made. The gyro, keyboard and HID entry points work the same way.
void QJOrientationNotifier::onAccelerometerData(const QJAccelerometer::Sample* sample, void* context) {
    static_cast<QJOrientationNotifier*>(context)->handleAccelerometer(*sample);
}

// Splits the stream in two: the detector gets one sample in fDecimationRate, while the stability
// check that switches the gyro sees them all. The second part runs only when the gyro timeout is
// enabled.
void QJOrientationNotifier::handleAccelerometer(const QJAccelerometer::Sample& sample) {
    if (fFirstAccelCallbackTime == -DBL_MAX) {
        trace(kTraceAccelFirst);
        // The working interval is 1 / (frequency x decimation): 1 / (10 x 1) = 0.1 s for
        // accelerometer-only runs, 1 / (25 x 2) = 0.02 s with gyro power-down. Setting the time
        // also closes this branch for the rest of the run.
        fFirstAccelCallbackTime = PVAbsoluteTimeGetCurrent();
        if (fAccelDispatcher)
            fEnvironment.accelerometer->setUpdateInterval(
                0, fAccelDispatcher.get(), double(1.0f / (fAccelFrequency * float(fDecimationRate))));
    }
    const auto& a = sample.acceleration;
    // The test uses the value before the decrement. With a rate of 2 the counter starts at 2: the
    // first sample sees 2 and is skipped, the second sees 1, goes to the detector and resets the
    // counter. A rate of 1 passes all samples.
    int32_t previous = fDecimationCounter--;
    if (previous <= 1) {
        fDecimationCounter = fDecimationRate;
        if (fDetector) {
            fDetector->addAccSample({a.x, a.y, a.z}, sample.timestamp);
            Sample out;
            if (fDetector->calcOrientation(out.orientation, out.timestamp)) {
                QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDebug, 2,
                              "Sending orientation changed notification");
                notifyAllClients(0, &out, sizeof out);
                notifyAllClients(1, &out, sizeof out);
            }
        }
    }
    if (!fEnableGyroTimeout)
        return;
    // Must stay outside the decimation branch, or the window would cover twice the time at a rate
    // of 2 and react to motion later.
    fStabilityWindow.update(a.x, a.y, a.z);
    // A window that is not yet full is treated as motion, because the variance of one or two
    // samples says little and would let the gyro be switched off too soon.
    bool inMotion = fStabilityWindow.x().count() < fStabilityWindow.x().capacity() ||
                    largestVariance(fStabilityWindow) > fMaxAccelerationVarianceForStability;
    if (inMotion) {
        // A moving sample restarts the timeout, and the gyro returns at once if it was off. With a
        // timeout of 5 and the last motion at 100.0, the gyro is dropped at the first still sample
        // later than 105.0.
        fLastMotionTime = sample.timestamp;
        if (!fGyroDispatcher && fEnvironment.gyro) {
            QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDefault, 2,
                          "Device is in motion, re-enabling Gyro.");
            addGyroDispatcher();
            if (fDetector)
                fDetector->enableGyro();
        }
    } else if (fGyroDispatcher && sample.timestamp > fLastMotionTime + fOrientationGyroTimeout) {
        QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDefault, 2,
                      "Device is stationary and OrientationGyroTimeout exceeded, disabling Gyro.");
        // The dispatcher pointer doubles as the "gyro is on" flag, so it is reset after removal.
        // The detector is told as well, since it keeps its own record of whether the gyro is in
        // use.
        fEnvironment.gyro->removeDispatcher(0, fGyroDispatcher.get());
        fGyroDispatcher.reset();
        if (fDetector)
            fDetector->disableGyro();
    }
}

void QJOrientationNotifier::onGyroData(const QJGyro::Sample* sample, void* context) {
    static_cast<QJOrientationNotifier*>(context)->handleGyro(*sample);
}

// Feeds the detector but normally leaves the reporting to the accelerometer handler.
void QJOrientationNotifier::handleGyro(const QJGyro::Sample& sample) {
    if (fFirstGyroCallbackTime == -DBL_MAX) {
        trace(kTraceGyroFirst);
        fFirstGyroCallbackTime = PVAbsoluteTimeGetCurrent();
    }
    if (!fDetector)
        return;
    const auto& r = sample.rotationRate;
    fDetector->addGyroSample({r.x, r.y, r.z}, sample.timestamp);
    // While accelerometer samples arrive, their handler asks for the result; asking here too would
    // consume a change and send it to kind 0 alone.
    if (fAccelDispatcher)
        return;
    Sample out;
    if (fDetector->calcOrientation(out.orientation, out.timestamp)) {
        QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDebug, 2,
                      "GYRO: Sending orientation changed notification");
        notifyAllClients(0, &out, sizeof out);
    }
}

void QJOrientationNotifier::onIohidEvent(void* context, void*, const HIDServiceClientRef&,
                                         const HIDEventRef& event) {
    static_cast<QJOrientationNotifier*>(context)->handleHidEvent(event);
}

// Validates an event in three steps: type, orientation range, then sensor time. A false return can
// leave the output arguments already written, so they are meaningful only on true.
bool QJOrientationNotifier::decodeHidOrientation(const HIDEventRef& event, uint64_t lastSensorTime,
                                                 uint8_t& orientation, uint64_t& sensorTime) {
    if (HIDEventGetType(event) != kHIDEventTypeOrientation) {
        QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeError, 0, "Received wrong event type %{public}u",
                      unsigned(HIDEventGetType(event)));
        return false;
    }
    int64_t usage = HIDEventGetIntegerValue(event, kOrientationUsageField);
    // Codes 100 to 106 map to JXDeviceOrientationType by subtracting 100, so 103 becomes 3,
    // landscape left. Checking first keeps the cast to uint8_t from wrapping an out-of-range value
    // into a plausible one.
    if (usage < 100 || usage > 106) {
        QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeError, 0,
                      "Received invalid orientation %{public}ld", long(usage));
        return false;
    }
    orientation = uint8_t(usage - 100);
    // A missing or malformed time reads as 0, which is never newer than the last one: dropped as stale.
    sensorTime = sensorTimeFromHidChildEvent(event);
    // Equal times are refused as well, so the same report delivered twice is sent to clients once.
    if (sensorTime <= lastSensorTime) {
        QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeError, 0,
                      "Received stale orientation (%{public}u @ %{public}llu)", unsigned(orientation),
                      static_cast<unsigned long long>(sensorTime));
        return false;
    }
    return true;
}

void QJOrientationNotifier::handleHidEvent(const HIDEventRef& event) {
    // A running accelerometer dispatcher means the detector is the source, and two sources must
    // not report over each other.
    if (fAccelDispatcher)
        return;
    uint8_t orientation = 0;
    uint64_t sensorTime = 0;
    if (!decodeHidOrientation(event, fLastHidSensorTime, orientation, sensorTime))
        return;
    // The last values change only after an event is accepted, so a rejected one cannot move the
    // staleness mark.
    fLastHidOrientation = orientation;
    fLastHidSensorTime = sensorTime;
    Sample out;
    // Clients get the event's own timestamp converted to seconds; the sensor time is used just for
    // the staleness check.
    out.timestamp = QJCommonMachTicksToSeconds(HIDEventGetTimeStamp(event));
    out.orientation = orientation;
    QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDebug, 2, "AOO update: %u", unsigned(orientation));
    notifyAllClients(0, &out, sizeof out);
    notifyAllClients(1, &out, sizeof out);
}

void QJOrientationNotifier::onKeyboardState(const bool* state, void* context) {
    static_cast<QJOrientationNotifier*>(context)->handleKeyboardState(*state);
}

// Passes the state to whichever consumers exist: the detector for local detection, the open driver
// for coprocessor detection. With neither present the state is merely logged.
void QJOrientationNotifier::handleKeyboardState(bool state) {
    QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDefault, 2, "Received keyboard state %{public}u",
                  unsigned(state));
    if (fDetector)
        fDetector->setKeyboardState(state);
    if (!fDriver)
        return;
    QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDefault, 2, "Sending keyboard state %u to AOP",
                  unsigned(state));
    // The message is the command byte followed by 1 or 0. outputLength goes in as the size of the
    // reply buffer. A failed send is logged and not repeated.
    uint8_t input[2] = {kKeyboardCommand, uint8_t(state ? 1 : 0)};
    uint8_t output[1] = {0};
    size_t outputLength = sizeof output;
    int32_t result =
        HIDDriverInterfaceSendCommand(fDriver, kDriverChannel, input, sizeof input, output, &outputLength);
    if (result != kHIDReturnSuccess)
        QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeError, 0, "SendCommand() = %s (0x%{public}x)",
                      HIDReturnString(result), unsigned(result));
}

// The flag is set on the motion thread, where detection uses it. Capturing name by reference
// requires runSync to finish before this function returns. The flag is never cleared again.
void QJOrientationNotifier::onCoverNotification(const std::string& name) {
    QJMotionCore::runSync([this, &name] {
        if (name == kCaseLatchNotification)
            fHasSeenACaseLatchCoverOnce = true;
        QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDefault, 2,
                      "fHasSeenACaseLatchCoverOnce, %{public}d", int(fHasSeenACaseLatchCoverOnce));
    });
}

// Counts users so that the first one opens the driver and later ones share it. Each call needs a
// matching releaseHidDriverInterface.
void QJOrientationNotifier::acquireHidDriverInterface() {
    if (fDriverOpenCount++ != 0)
        return;
    if (!fDevice)
        return;
    // The driver is opened by registry ID, so a changed ID makes the current interface useless and
    // it is closed and reopened. The lambda captures nothing because the notifier arrives through
    // the context pointer.
    fDevice->setRegistryIDChangedCallback(
        [](void* context) {
            auto* self = static_cast<QJOrientationNotifier*>(context);
            self->closeHidDriverInterface();
            self->openHidDriverInterface();
        },
        this);
    if (fDevice->getServiceRef())
        closeHidDriverInterface();
    // If the service is not there yet, this logs and returns with no driver; the callback
    // registered above can open it once an ID appears.
    openHidDriverInterface();
}

// The count check comes before the decrement, so a surplus release leaves it at 0 instead of going
// negative, which would keep the next acquire from opening the driver.
void QJOrientationNotifier::releaseHidDriverInterface() {
    if (fDriverOpenCount <= 0 || --fDriverOpenCount != 0)
        return;
    if (!fDevice)
        return;
    // Removed before closing, so that an ID change cannot reopen the driver after its last user
    // has gone.
    fDevice->setRegistryIDChangedCallback(nullptr, nullptr);
    if (fDevice->getServiceRef())
        closeHidDriverInterface();
}

// Off the motion thread it logs and reruns itself there, where the second pass skips this branch.
// Any failure leaves fDriver as it was, which is empty when the caller closed first.
void QJOrientationNotifier::openHidDriverInterface() {
    if (!QJMotionCore::isMotionThread()) {
        QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeError, 0,
                      "openHidDriverInterface should be called from motion thread");
        QJMotionCore::runSync([this] { openHidDriverInterface(); });
        return;
    }
    if (!fDevice)
        return;
    HIDServiceClientRef service = fDevice->getServiceRef();
    if (!service) {
        QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeError, 0, "IoHidDevice is not ready!");
        return;
    }
    const uint64_t registryID = HIDServiceClientGetRegistryID(service);
    int32_t result = kHIDReturnSuccess;
    HIDDriverInterfaceRef driver = HIDDriverInterfaceOpen(registryID, 0, result);
    if (!driver) {
        if (result == kHIDReturnNotFound)
            QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeError, 0, "AOP service doesn't exist");
        else
            QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeError, 0,
                          "Unable to open hid device interface: kr:%{public}x service:%{public}llx",
                          unsigned(result), static_cast<unsigned long long>(registryID));
        return;
    }
    QJ_COMMON_LOG(
        QJOrientationLogHandle(), kPVLogTypeDefault, 2,
        "Opened hid driver interface, registryID %llx, {cfPlugInInterface, hidDriverInterface} was then "
        "{%p,%p}, is now {%p,%p}",
        static_cast<unsigned long long>(registryID), static_cast<void*>(fDriver.get()),
        static_cast<void*>(fDriver.get()), static_cast<void*>(driver.get()),
        static_cast<void*>(driver.get()));
    fDevice->setRegistryID(registryID);
    // The new interface must be stored before sendConfiguration, which sends through fDriver.
    // Doing this on each open means a driver reopened after an ID change gets its configuration
    // again.
    fDriver = std::move(driver);
    sendConfiguration();
}

// Sends the form factor and cover flag as they stand at opening; form factor 2 with a cover seen
// gives the command byte, 2, 1. The same buffer receives the reply, so its contents cannot be
// relied on after the call.
void QJOrientationNotifier::sendConfiguration() {
    uint8_t buffer[3] = {kConfigurationCommand, fFormFactor, uint8_t(fHasSeenACaseLatchCoverOnce ? 1 : 0)};
    size_t outputLength = sizeof buffer;
    int32_t result =
        HIDDriverInterfaceSendCommand(fDriver, kDriverChannel, buffer, sizeof buffer, buffer, &outputLength);
    if (result != kHIDReturnSuccess)
        QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeError, 0, "SendCommand(Config) = %s (0x%x)",
                      HIDReturnString(result), unsigned(result));
}

// Undoes an open: closes the interface, clears the registry ID on the device and empties fDriver,
// which also stops keyboard states from being sent. With no driver open it still clears the ID, so
// repeated calls do no harm.
void QJOrientationNotifier::closeHidDriverInterface() {
    if (!QJMotionCore::isMotionThread()) {
        QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeError, 0,
                      "closeHidDriverInterface should be called from motion thread");
        QJMotionCore::runSync([this] { closeHidDriverInterface(); });
        return;
    }
    if (fDriver)
        HIDDriverInterfaceClose(fDriver, 0);
    if (fDevice)
        fDevice->setRegistryID(0);
    fDriver.reset();
}
