#include "Daemon/Motion/Utilities/QJDeviceMotionMTXAggregator.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Motion/CoverState/QJCoverStateDaemon.h"
#include "Daemon/Motion/Utilities/JXByteReader.h"
#include "Daemon/Motion/Utilities/QJMTXCacheValues.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Motion/Notifiers/QJKeyboardState.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <cmath>
#include <limits>

namespace {
PVLogRef deviceMotionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "DeviceMotion");
    return log;
}
PVLogRef compassLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Compass");
    return log;
}

constexpr int32_t kNoMinimum = std::numeric_limits<int32_t>::max();

void logCompass(const QJDaemonStats_Type::CompassSaturations& r) {
    PVLOG_DEFAULT(deviceMotionLog(),
                  "saturations,%d,meanTimeMsec,%d,intensity,[%d %d],maxQuality,%f,deltaBias,%d,deltaRadius,%d,"
                  "attachments,%d",
                  r.numSaturations, r.meanDeltaTimeSaturationsMsec, r.magMagnitudeMin, r.magMagnitudeMax,
                  double(r.maxCalibrationQuality3D), r.deltaBiasHighQuality3D, r.deltaRadiusHighQuality3D,
                  r.numCoverAttachments);
}
void logGyroDaily(const QJDaemonStats_Type::MotionGyroDaily& r) {
    PVLOG_DEFAULT(deviceMotionLog(), "magnitude,%d,activeMins,%d", r.gyroMagMax, r.minsGyroActive);
}

QJNameValuePair encode(const QJDeviceMotionMTXAggregator::CompassState& s) {
    const auto& r = s.record;
    QJNameValuePair entry;
    entry.set("NumSaturations", int(r.numSaturations));
    entry.set("BetweenSaturations", int(r.meanDeltaTimeSaturationsMsec));
    const int32_t intensities[2] = {r.magMagnitudeMin, r.magMagnitudeMax};
    entry.set("Intensities", qjmtx::arrayOf(intensities, 2));
    entry.set("MaxQuality", double(r.maxCalibrationQuality3D));
    const int32_t deltas[2] = {r.deltaBiasHighQuality3D, r.deltaRadiusHighQuality3D};
    entry.set("DeltaCalibrations", qjmtx::arrayOf(deltas, 2));
    entry.set("NumCoverAttach", uint32_t(r.numCoverAttachments));
    entry.set("PreviousCalibration", qjmtx::arrayOf(s.previousCalibration.data(), 4));
    entry.set("CurrentCalibration", qjmtx::arrayOf(s.currentCalibration.data(), 4));
    entry.set("PreviousSaturationTime", s.previousSaturationTime);
    entry.set("SumDeltaSaturations", s.sumDeltaSaturations);
    return entry;
}

QJNameValuePair encode(const QJDeviceMotionMTXAggregator::GyroDailyState& s) {
    QJNameValuePair entry;
    entry.set("GyroMagnitude", int(s.record.gyroMagMax));
    entry.set("ActiveMins", int(s.record.minsGyroActive));
    return entry;
}

// A float to int32 as a C cast would, without the undefined behaviour of values out of range or NaN.
int32_t truncated(double v) {
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return int32_t(v);
}
} // namespace

struct QJDeviceMotionMTXAggregator::Sources {
    std::unique_ptr<CallbackDispatcher<bool>> keyboard, cover;
    QJMotionNotifier* keyboardSource = nullptr;
    QJMotionNotifier* coverSource = nullptr;
};

QJDeviceMotionMTXAggregator::CompassState::CompassState() {
    record.timestamp = -1.0;
    record.magMagnitudeMin = kNoMinimum;
    record.magMagnitudeMax = -1;
    record.maxCalibrationQuality3D = -1.0f;
    record.deltaBiasHighQuality3D = -1;
    record.deltaRadiusHighQuality3D = -1;
}

QJDeviceMotionMTXAggregator::GyroDailyState::GyroDailyState() {
    record.timestamp = -1.0;
    record.gyroMagMin = kNoMinimum;
    record.gyroMagMax = -1;
    record.minsGyroActive = -1;
}

std::optional<QJDeviceMotionMTXAggregator::CalibrationReport>
QJDeviceMotionMTXAggregator::calibrationFromReport(const uint8_t* report, size_t length) {
    if (!report || length < 57)
        return std::nullopt;
    const JXByteReader in(report, length);
    CalibrationReport c;
    c.level = uint8_t(in.s8(1));
    c.saturated = in.u8(2) != 0;
    c.biasX = in.f32(5);
    c.biasY = in.f32(9);
    c.biasZ = in.f32(13);
    c.inverseRadius = in.f32(17);
    c.quality = in.f32(41);
    return c;
}

bool QJDeviceMotionMTXAggregator::decodeCache(const QJNameValuePair& entry, CompassState& out) {
    CompassState s;
    auto& r = s.record;
    int32_t intensities[2], deltas[2];
    uint32_t attachments = 0;
    if (!qjmtx::readNumber(entry, "NumSaturations", r.numSaturations) ||
        !qjmtx::readNumber(entry, "BetweenSaturations", r.meanDeltaTimeSaturationsMsec) ||
        !qjmtx::readArray(entry, "Intensities", intensities, 2) ||
        !qjmtx::readNumber(entry, "MaxQuality", r.maxCalibrationQuality3D) ||
        !qjmtx::readArray(entry, "DeltaCalibrations", deltas, 2) ||
        !qjmtx::readNumber(entry, "NumCoverAttach", attachments) ||
        !qjmtx::readArray(entry, "PreviousCalibration", s.previousCalibration.data(), 4) ||
        !qjmtx::readArray(entry, "CurrentCalibration", s.currentCalibration.data(), 4) ||
        !qjmtx::readNumber(entry, "PreviousSaturationTime", s.previousSaturationTime) ||
        !qjmtx::readNumber(entry, "SumDeltaSaturations", s.sumDeltaSaturations))
        return false;
    r.magMagnitudeMin = intensities[0];
    r.magMagnitudeMax = intensities[1];
    r.deltaBiasHighQuality3D = deltas[0];
    r.deltaRadiusHighQuality3D = deltas[1];
    r.numCoverAttachments = int32_t(std::min<uint32_t>(attachments, uint32_t(kNoMinimum)));
    out = std::move(s);
    return true;
}

bool QJDeviceMotionMTXAggregator::decodeCache(const QJNameValuePair& entry, GyroDailyState& out) {
    GyroDailyState s;
    if (!qjmtx::readNumber(entry, "GyroMagnitude", s.record.gyroMagMax) ||
        !qjmtx::readNumber(entry, "ActiveMins", s.record.minsGyroActive))
        return false;
    out = std::move(s);
    return true;
}

QJDeviceMotionMTXAggregator::QJDeviceMotionMTXAggregator(QJDaemonCache* cache, bool followSources,
                                                         Mutex* ownerLock)
    : fCache(cache ? cache : QJDaemonCache::instance()), fOwnerLock(ownerLock),
      fSources(std::make_unique<Sources>()) {
    PVLOG_DEFAULT(compassLog(), "Starting up QJDeviceMotionMTXAggregator");
    loadCompassSaturationsCache();
    loadMotionGyroDailyCache();
    if (!followSources || !QJPlatformInfo::motionCaps().bit(3))
        return;
    if (QJKeyboardState* keyboard = QJKeyboardState::instance()) {
        fSources->keyboard = std::make_unique<CallbackDispatcher<bool>>(
            [](const bool* attached, void* context) {
                auto* self = static_cast<QJDeviceMotionMTXAggregator*>(context);
                std::optional<MutexLock> held;
                if (self->fOwnerLock)
                    held.emplace(*self->fOwnerLock);
                self->onKeyboardState(*attached);
            },
            this);
        keyboard->addDispatcher(0, fSources->keyboard.get(), -1.0);
        fSources->keyboardSource = keyboard;
    }
    if (QJCoverStateDaemon* cover = QJCoverStateDaemon::instance()) {
        fSources->cover = std::make_unique<CallbackDispatcher<bool>>(
            [](const bool* open, void* context) {
                auto* self = static_cast<QJDeviceMotionMTXAggregator*>(context);
                std::optional<MutexLock> held;
                if (self->fOwnerLock)
                    held.emplace(*self->fOwnerLock);
                self->onCoverState(*open);
            },
            this);
        cover->addDispatcher(0, fSources->cover.get(), -1.0);
        fSources->coverSource = cover;
    }
}

QJDeviceMotionMTXAggregator::~QJDeviceMotionMTXAggregator() {
    // The sources live for the process; a link made and destroyed (tests) must not leave them calling it.
    if (fSources->keyboardSource)
        fSources->keyboardSource->removeDispatcher(0, fSources->keyboard.get());
    if (fSources->coverSource)
        fSources->coverSource->removeDispatcher(0, fSources->cover.get());
}

void QJDeviceMotionMTXAggregator::loadCompassSaturationsCache() {
    PVLOG_DEFAULT(deviceMotionLog(), "Loading daemon cache for Compass Saturations MTX metrics");
    QJNameValuePair entry;
    if (!fCache->get(kCompassSaturationsKey, entry)) {
        createCompassSaturationsCache();
        return;
    }
    CompassState loaded;
    if (!decodeCache(entry, loaded)) {
        PVLOG_ERROR(deviceMotionLog(), "#Warning stored %{public}s entry is unreadable, recreating it",
                    kCompassSaturationsKey);
        fCompass = CompassState();
        createCompassSaturationsCache();
        return;
    }
    fCompass = std::move(loaded);
    logCompass(fCompass.record);
}

void QJDeviceMotionMTXAggregator::loadMotionGyroDailyCache() {
    PVLOG_DEFAULT(deviceMotionLog(), "Loading daemon cache for MotionGyroDaily MTX metrics");
    QJNameValuePair entry;
    if (!fCache->get(kMotionGyroDailyKey, entry)) {
        createMotionGyroDailyCache();
        return;
    }
    GyroDailyState loaded;
    if (!decodeCache(entry, loaded)) {
        PVLOG_ERROR(deviceMotionLog(), "#Warning stored %{public}s entry is unreadable, recreating it",
                    kMotionGyroDailyKey);
        fGyroDaily = GyroDailyState();
        createMotionGyroDailyCache();
        return;
    }
    fGyroDaily = std::move(loaded);
    logGyroDaily(fGyroDaily.record);
}

void QJDeviceMotionMTXAggregator::storeCompassSaturationsCache() {
    PVLOG_DEBUG(deviceMotionLog(), "Saving daemon cache for CompassSaturations MTX metrics");
    if (!fCache->contains(kCompassSaturationsKey)) {
        PVLOG_ERROR(deviceMotionLog(), "#Warning daemon cache does not exist!");
        return;
    }
    fCache->set(kCompassSaturationsKey, encode(fCompass));
    logCompass(fCompass.record);
}

void QJDeviceMotionMTXAggregator::storeMotionGyroDailyCache() {
    PVLOG_DEBUG(deviceMotionLog(), "Saving daemon cache for MotionGyroDaily MTX metrics");
    if (!fCache->contains(kMotionGyroDailyKey)) {
        PVLOG_ERROR(deviceMotionLog(), "#Warning daemon cache does not exist!");
        return;
    }
    fCache->set(kMotionGyroDailyKey, encode(fGyroDaily));
    logGyroDaily(fGyroDaily.record);
}

void QJDeviceMotionMTXAggregator::createCompassSaturationsCache() {
    PVLOG_DEFAULT(deviceMotionLog(), "Creating daemon cache for MTX CompassSaturations metric");
    fCache->set(kCompassSaturationsKey, encode(fCompass));
    fCache->store();
}

void QJDeviceMotionMTXAggregator::createMotionGyroDailyCache() {
    PVLOG_DEFAULT(deviceMotionLog(), "Creating daemon cache for MTX MotionGyroDaily metric");
    fCache->set(kMotionGyroDailyKey, encode(fGyroDaily));
    fCache->store();
}

void QJDeviceMotionMTXAggregator::updateCalibrationStats(const CalibrationReport& report, double now) {
    auto& r = fCompass.record;
    if (report.saturated) {
        ++r.numSaturations;
        if (r.numSaturations >= 2) {
            fCompass.sumDeltaSaturations += now - fCompass.previousSaturationTime;
            r.meanDeltaTimeSaturationsMsec =
                truncated(fCompass.sumDeltaSaturations / double(r.numSaturations - 1) * 1000.0);
        }
        fCompass.previousSaturationTime = now;
        PVLOG_DEBUG(compassLog(), "Received compass saturation,%d,timestamp,%f,meanDeltaTimeSaturations,%d",
                    r.numSaturations, now, r.meanDeltaTimeSaturationsMsec);
    }
    if (report.level == 0) {
        r.maxCalibrationQuality3D = -1.0f;
        fCompass.currentCalibration = {};
    } else if (report.level == 5 && report.quality > r.maxCalibrationQuality3D) {
        r.maxCalibrationQuality3D = report.quality;
        fCompass.currentCalibration = {report.biasX, report.biasY, report.biasZ, 1.0f / report.inverseRadius};
    }
    storeCompassSaturationsCache();
}

void QJDeviceMotionMTXAggregator::setMagnetometerMagnitudes(float maximum, float minimum) {
    fCompass.record.magMagnitudeMin = truncated(minimum);
    fCompass.record.magMagnitudeMax = truncated(maximum);
    storeCompassSaturationsCache();
}

void QJDeviceMotionMTXAggregator::updateGyroDaily(uint64_t activeMicroseconds, float magnitude) {
    fGyroDaily.record.gyroMagMax = truncated(magnitude);
    fGyroDaily.record.minsGyroActive = truncated(std::round(float(activeMicroseconds) * 0.000001f / 60.0f));
    storeMotionGyroDailyCache();
}

void QJDeviceMotionMTXAggregator::onKeyboardState(bool attached) {
    PVLOG_DEBUG(deviceMotionLog(), "Keyboard attached,%d", int(attached));
    if (attached)
        newCoverAttach();
}

void QJDeviceMotionMTXAggregator::onCoverState(bool open) {
    PVLOG_DEBUG(deviceMotionLog(), "Cover open,%d", int(open));
    if (open)
        newCoverAttach();
}

void QJDeviceMotionMTXAggregator::newCoverAttach() {
    ++fCompass.record.numCoverAttachments;
    PVLOG_DEFAULT(deviceMotionLog(), "New cover attachment,total,%d", fCompass.record.numCoverAttachments);
}

void QJDeviceMotionMTXAggregator::getCompassSaturations(QJDaemonStats_Type::CompassSaturations& out) {
    auto& r = fCompass.record;
    const auto& current = fCompass.currentCalibration;
    const auto& previous = fCompass.previousCalibration;
    if (r.maxCalibrationQuality3D > 0 && previous[3] > 0) {
        const float dx = current[0] - previous[0], dy = current[1] - previous[1], dz = current[2] - previous[2];
        r.deltaBiasHighQuality3D = truncated(std::roundf(std::sqrt(dx * dx + dy * dy + dz * dz)));
        r.deltaRadiusHighQuality3D = truncated(std::roundf(current[3] - previous[3]));
    }
    out = r;
    const Calibration kept = current;
    fCompass = CompassState();
    fCompass.previousCalibration = kept;
    storeCompassSaturationsCache();
}

void QJDeviceMotionMTXAggregator::getMotionGyroDaily(QJDaemonStats_Type::MotionGyroDaily& out) {
    out = fGyroDaily.record;
    fGyroDaily = GyroDailyState();
    storeMotionGyroDailyCache();
}
