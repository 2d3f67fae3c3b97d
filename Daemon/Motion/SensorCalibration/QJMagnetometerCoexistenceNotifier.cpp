/*
 * Builds the process's one coexistence notifier and delivers offsets through it. instance()
 * collects an Environment once and hands it to create(), which picks a camera variant when
 * compensation is enabled and the calibration block's version and length match a known layout.
 * Each refusal on that path ends in the plain notifier, so callers get an object in either case.
 * publishOffset() is a separate entry that carries a ready offset to the clients on the motion
 * thread.
 */
#include "Daemon/Motion/SensorCalibration/QJMagnetometerCoexistenceNotifier.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Compass/QJCompassLog.h"
#include "Daemon/Motion/SensorCalibration/QJMagnetometerCoexistenceLocal.h"
#include "Daemon/Motion/SensorCalibration/QJMagnetometerCoexistenceNotifierKvar.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

// The compass's lines, repeated in the legacy log.
#define COEXISTENCE_LOG(type, format, ...)                                                                   \
    QJ_COMMON_LOG(QJCompassLogHandle(), type, 2, format __VA_OPT__(, ) __VA_ARGS__)

QJMagnetometerCoexistenceNotifier::Environment QJMagnetometerCoexistenceNotifier::Environment::platform() {
    Environment e;
    // Without a settings object the flag keeps its default, true.
    if (auto settings = QJMotionCore::getSettings())
        settings->getBool("EnableMagnetometerCoexistenceCompensation", e.compensationEnabled);
    e.data = QJMagnetometerCoexistenceLocal::sanitizedCompassCalibrationData();
    // The camera questions are stored as functions, so nothing is asked of the camera until a V5
    // or V6 variant is constructed.
    e.deviceStillHasOriginalCamera = [] {
        return QJMagnetometerCoexistenceLocal::deviceStillHasOriginalCamera();
    };
    e.cameraVcmId = [] { return QJMagnetometerCoexistenceLocal::cameraVcmId(); };
    return e;
}

QJMagnetometerCoexistenceNotifier* QJMagnetometerCoexistenceNotifier::instance() {
    // The released pointer is never deleted, and the static's initialisation runs create() once
    // even if threads race here.
    static QJMagnetometerCoexistenceNotifier* sInstance = create(Environment::platform()).release();
    return sInstance;
}

std::unique_ptr<QJMagnetometerCoexistenceNotifier>
QJMagnetometerCoexistenceNotifier::create(const Environment& e) {
    bool enabled = e.compensationEnabled;
    // No data at all clears the flag; an empty block is told apart below, with its own log line.
    if (!e.data) {
        COEXISTENCE_LOG(kPVLogTypeDefault, "#Warning KVAR data response was invaild.");
        enabled = false;
    }
    std::unique_ptr<QJMagnetometerCoexistenceNotifier> made;
    if (enabled) {
        const std::vector<uint8_t>& data = *e.data;
        if (data.empty()) {
            COEXISTENCE_LOG(kPVLogTypeDefault, "#Warning KVAR data is NULL");
        } else if (data.size() >= 2) {
            const unsigned version = dataVersion(data);
            COEXISTENCE_LOG(kPVLogTypeDefault, "kvar version is %u, length is %ld bytes", version,
                            long(data.size()));
            // Version and length must both match: version 5 with 75 bytes gives variant 0 and
            // reaches the warning.
            const QJCoexistenceLayout layout = QJCoexistenceLayoutFor(uint8_t(version), data.size());
            if (layout.variant == 5)
                made = std::make_unique<QJMagnetometerCoexistenceNotifierKvarV5>(data, e);
            else if (layout.variant == 6)
                made = std::make_unique<QJMagnetometerCoexistenceNotifierKvarV6>(data, e);
            else if (layout.variant == 10)
                made = std::make_unique<QJMagnetometerCoexistenceNotifierKvarV10>(data);
            else if (layout.variant == 11)
                made = std::make_unique<QJMagnetometerCoexistenceNotifierKvarV11>(data);
            else
                COEXISTENCE_LOG(
                    kPVLogTypeDefault,
                    "Warning: kvar data was found but did not match any versions. version (%u) length (%ld)",
                    version, long(data.size()));
        }
    }
    if (!made) {
        made = std::make_unique<QJMagnetometerCoexistenceNotifier>();
        COEXISTENCE_LOG(kPVLogTypeDefault, "Magnetometer coexistence compensation is disabled");
    }
    return made;
}

void QJMagnetometerCoexistenceNotifier::publishOffset(const QJMotionTypeVector3& offset) {
    // The lambda owns a copy of the offset, and clients get a pointer to that copy, valid only
    // during the call.
    QJMotionCore::runSync([this, offset] { notifyClients(kNotificationOffset, &offset, sizeof offset); });
}
