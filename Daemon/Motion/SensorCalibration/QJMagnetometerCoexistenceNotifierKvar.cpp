/*
 * Turns a calibration record and the camera's published state into a magnetic offset. The
 * spectator counts start and stop the camera observers; each observed name refreshes one piece of
 * state, and updateOffset() then evaluates slope and intercept and publishes. The unit variants
 * pick their record once, in the constructor, while the mode variants pick again at each sensor
 * mode notification. The shared state has no lock, so these steps belong on the motion thread.
 */
#include "Daemon/Motion/SensorCalibration/QJMagnetometerCoexistenceNotifierKvar.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Compass/QJCompassLog.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <algorithm>

// The compass's lines, repeated in the legacy log.
#define COEXISTENCE_LOG(type, format, ...)                                                                   \
    QJ_COMMON_LOG(QJCompassLogHandle(), type, 2, format __VA_OPT__(, ) __VA_ARGS__)

// The order of the offsets is a contract with the callers: original, VCM 3, VCM 4 for versions 5
// and 6; mode 1, mode 2, other for 10 and 11. Each row's last record must end inside the block, as
// 62 + 12 = 74 does in 76 bytes.
QJCoexistenceLayout QJCoexistenceLayoutFor(uint8_t version, size_t length) {
    if (version == 5 && length == 76)
        return {5, {7, 25, 43}};
    if (version == 6 && length == 76)
        return {6, {10, 28, 46}};
    if (version == 10 && length == 76)
        return {10, {26, 62, 2}};
    if (version == 11 && length == 28)
        return {11, {14, 14, 14}};
    return {};
}

bool QJCoexistenceReadRecord(const std::vector<uint8_t>& data, size_t offset, std::array<int16_t, 6>& out) {
    // The first test keeps the unsigned subtraction from wrapping. In a 76-byte block offset 64
    // leaves 12 bytes and is read, while 65 leaves 11 and is refused with out untouched.
    if (offset > data.size() || data.size() - offset < 12)
        return false;
    // Bytes are joined unsigned, low byte first, and only then made signed: 0x9C, 0xFF becomes
    // 0xFF9C, which is -100.
    for (size_t i = 0; i < 6; ++i)
        out[i] = int16_t(uint16_t(data[offset + 2 * i]) | uint16_t(data[offset + 2 * i + 1]) << 8);
    return true;
}

QJMagnetometerCoexistenceNotifierKvarCamera::~QJMagnetometerCoexistenceNotifierKvarCamera() {
    // The observers capture this, so they are cancelled before the members go away.
    stopWatching();
    fSpectators[0] = fSpectators[1] = 0;
}

// The delta is spread over 255 focus steps. With r[0] = 510 and r[3] = 100 the x delta is 5.1, the
// slope 0.02 per step and the intercept 1.0. fOffset keeps its old value until the next
// updateOffset().
void QJMagnetometerCoexistenceNotifierKvarCamera::setParameters(const std::array<int16_t, 6>& r) {
    const float delta[3] = {r[0] * 0.01f, r[1] * 0.01f, r[2] * 0.01f};
    fSlope = {delta[0] / 255.0f, delta[1] / 255.0f, delta[2] / 255.0f};
    fIntercept = {r[3] * 0.01f, r[4] * 0.01f, r[5] * 0.01f};
    COEXISTENCE_LOG(kPVLogTypeDefault, "VCM Delta.x,%f,VCM Delta.y,%f,VCM Delta.z,%f", double(delta[0]),
                    double(delta[1]), double(delta[2]));
    COEXISTENCE_LOG(kPVLogTypeDefault,
                    "Rear camera offset.x,%f,Rear camera offset.y,%f,Rear camera offset.z,%f",
                    double(fIntercept.x), double(fIntercept.y), double(fIntercept.z));
}

void QJMagnetometerCoexistenceNotifierKvarCamera::numberOfSpectatorsChanged(int notification, size_t count) {
    // Keeps the index inside the two-element array below.
    if (notification < 0 || notification > 1)
        return;
    fSpectators[notification] = count;
    // Both notifications share the same observers, so watching ends only when neither has a
    // spectator.
    if (fSpectators[0] == 0 && fSpectators[1] == 0) {
        stopWatching();
        return;
    }
    // Observers are registered before the states are read, so a change in between still brings a
    // notification. Power and focus must be current before updateOffset() uses them. This also
    // runs when a count merely changes, and publishes again.
    startWatching();
    updateCameraPower();
    updateFocusPosition();
    updateOffset();
}

void QJMagnetometerCoexistenceNotifierKvarCamera::startWatching() {
    const std::shared_ptr<PVRunLoop> runLoop = QJMotionCore::getRunLoop();
    // A name that already has a token is skipped, so repeated calls do not register twice, and one
    // that failed earlier is tried again.
    auto watch = [&](PVNotifyToken& token, const char* name) {
        if (token != kPVNotifyTokenNone)
            return;
        const std::string n = name;
        token = PVNotify::observe(
            n, runLoop, kPVRunLoopCommonModes, [this, n](PVNotifyToken) { onCameraNotification(n); }, this);
        if (token == kPVNotifyTokenNone)
            COEXISTENCE_LOG(kPVLogTypeError, "Could not register for notification %s", name);
    };
    watch(fFocusingToken, kFocusingNotification);
    watch(fPowerToken, kPowerNotification);
    watch(fSensorConfigToken, kSensorConfigNotification);
}

void QJMagnetometerCoexistenceNotifierKvarCamera::stopWatching() {
    // Cancels by owner rather than by token; the tokens must then be cleared, or startWatching()
    // would take the names as still registered.
    PVNotify::cancelAll(this);
    fFocusingToken = fPowerToken = fSensorConfigToken = kPVNotifyTokenNone;
}

void QJMagnetometerCoexistenceNotifierKvarCamera::updateCameraPower() {
    fCameraOn = PVNotify::getState(kPowerNotification) != 0;
    COEXISTENCE_LOG(kPVLogTypeDefault, "camera state = %d", int(fCameraOn));
    onCameraStateUpdated();
}

void QJMagnetometerCoexistenceNotifierKvarCamera::updateFocusPosition() {
    // Only the low 32 bits of the 64-bit state are kept. A value of 65535 sends focusing byte 1,
    // any other value 0.
    fFocusPosition = int32_t(uint32_t(PVNotify::getState(kFocusingNotification)));
    const uint8_t focusing = fFocusPosition == kNoFocusPosition ? 1 : 0;
    notifyClients(kNotificationFocusing, &focusing, sizeof focusing);
    COEXISTENCE_LOG(kPVLogTypeDefault, "focus position = %d", fFocusPosition);
}

void QJMagnetometerCoexistenceNotifierKvarCamera::updateCameraMode() {
    fCameraMode = int32_t(uint32_t(PVNotify::getState(kSensorConfigNotification)));
    COEXISTENCE_LOG(kPVLogTypeDefault, "camera mode = %d", fCameraMode);
    // A mode variant loads a new slope and intercept here, which has to happen before the caller's
    // updateOffset().
    chooseOffsetData();
}

void QJMagnetometerCoexistenceNotifierKvarCamera::updateOffset() {
    // At 65535 the last offset stays and is published again, whatever the power state. Otherwise,
    // with intercept 1.0 and slope 0.02, focus 100 gives 3.0 while the camera is on and 0 while it
    // is off.
    if (fFocusPosition != kNoFocusPosition) {
        const float f = float(fFocusPosition);
        fOffset = fCameraOn ? QJMotionTypeVector3{fIntercept.x + fSlope.x * f, fIntercept.y + fSlope.y * f,
                                                  fIntercept.z + fSlope.z * f}
                            : QJMotionTypeVector3{};
    }
    // The hook runs before delivery, so an override sees the new offset first.
    onOffsetUpdated();
    notifyClients(kNotificationOffset, &fOffset, sizeof fOffset);
}

void QJMagnetometerCoexistenceNotifierKvarCamera::onCameraNotification(const std::string& name) {
    if (name == kFocusingNotification) {
        COEXISTENCE_LOG(kPVLogTypeDefault, "Received focusing notification");
        updateFocusPosition();
    } else if (name == kPowerNotification) {
        COEXISTENCE_LOG(kPVLogTypeDefault, "Received camera state notification");
        updateCameraPower();
    } else if (name == kSensorConfigNotification) {
        COEXISTENCE_LOG(kPVLogTypeDefault, "Received camera mode notification");
        updateCameraMode();
    } else {
        // An unknown name leaves the state alone and publishes nothing.
        return;
    }
    updateOffset();
}

QJMagnetometerCoexistenceNotifierKvarUnit::QJMagnetometerCoexistenceNotifierKvarUnit(
    const std::vector<uint8_t>& data, const Environment& environment)
    : fVariant(dataVersion(data) == 5 ? "V5" : "V6") {
    initializeCalibrationParamaters(data, environment);
}

void QJMagnetometerCoexistenceNotifierKvarUnit::initializeCalibrationParamaters(
    const std::vector<uint8_t>& data, const Environment& environment) {
    const QJCoexistenceLayout layout = QJCoexistenceLayoutFor(dataVersion(data), data.size());
    size_t at = 0;
    // An absent function counts as a replaced camera, which leads to the generic records.
    if (environment.deviceStillHasOriginalCamera && environment.deviceStillHasOriginalCamera()) {
        COEXISTENCE_LOG(kPVLogTypeDefault,
                        "Device still has original rear camera. Using unit-specific calibration info");
        at = layout.records[0];
    } else {
        const std::optional<int32_t> known =
            environment.cameraVcmId ? environment.cameraVcmId() : std::nullopt;
        // An identifier that cannot be had becomes -1 and ends in the unrecognised branch, where
        // setParameters() is not called; the notifier still watches and publishes, with slope and
        // intercept as constructed.
        const int32_t id = known.value_or(-1);
        COEXISTENCE_LOG(kPVLogTypeDefault, "Rear camera was replaced. VCM actuator ID is %d", id);
        if (id == 4) {
            COEXISTENCE_LOG(kPVLogTypeDefault, "Using generic Alps calibration info");
            at = layout.records[2];
        } else if (id == 3) {
            COEXISTENCE_LOG(kPVLogTypeDefault, "Using generic Mitsumi calibration info");
            at = layout.records[1];
        } else {
            COEXISTENCE_LOG(kPVLogTypeDefault, "Unrecongized VCM actuator. Not performing compensation");
            return;
        }
    }
    std::array<int16_t, 6> record;
    if (QJCoexistenceReadRecord(data, at, record))
        setParameters(record);
}

QJMagnetometerCoexistenceNotifierKvarMode::QJMagnetometerCoexistenceNotifierKvarMode(
    const std::vector<uint8_t>& data)
    : fLayout(QJCoexistenceLayoutFor(dataVersion(data), data.size())) {
    // The kept length is the end of the last record: 62 + 12 = 74 for V10 and 14 + 12 = 26 for
    // V11.
    const size_t keep = fLayout.variant == 10 ? 74 : 26;
    fData.assign(data.begin(), data.begin() + std::ptrdiff_t(std::min(keep, data.size())));
    // Inside a constructor the virtual call resolves to this class's own override. fLayout and
    // fData must be set by now; the mode is still -1, so V10 starts with the record at 2.
    chooseOffsetData();
}

void QJMagnetometerCoexistenceNotifierKvarMode::chooseOffsetData() {
    // The default covers any mode but 1 and 2, including the initial -1. V11 has 14 in all three
    // places, so its mode changes nothing.
    size_t at = fLayout.records[2];
    if (fCameraMode == 1)
        at = fLayout.records[0];
    else if (fCameraMode == 2)
        at = fLayout.records[1];
    std::array<int16_t, 6> r;
    // A refused read keeps the previous slope and intercept.
    if (!QJCoexistenceReadRecord(fData, at, r))
        return;
    COEXISTENCE_LOG(kPVLogTypeDefault, "Setting calibration data %d, %d, %d, %d, %d, %d from sensor mode %d",
                    r[0], r[1], r[2], r[3], r[4], r[5], fCameraMode);
    setParameters(r);
}
