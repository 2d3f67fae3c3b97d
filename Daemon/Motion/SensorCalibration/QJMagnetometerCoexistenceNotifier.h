#pragma once
// The magnetometer-coexistence notifier: the magnetic offset that the rear camera module (its power and
// its autofocus actuator's position) adds to the magnetometer. Notification 0 carries the offset
// (QJMotionTypeVector3, microtesla), notification 1 one byte, 1 while the camera reports no focus
// position (65535). One per process (instance(), made by create() from the setting
// "EnableMagnetometerCoexistenceCompensation" and the version and length of the compass calibration data):
// a camera variant (QJMagnetometerCoexistenceNotifierKvar.h) or this plain notifier, which never
// publishes on its own. The magnetometer spectates notification 0 while it has clients. Motion thread.
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"
#include "Shared/Motion/Notifiers/QJMotionTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QJMagnetometerCoexistenceNotifier : public QJMotionNotifier {
public:
    enum Notification : int { kNotificationOffset = 0, kNotificationFocusing = 1 };

    // What the notifier reads of the device: the sanitised calibration data, the compensation setting,
    // and the camera facts the unit-specific variants need.
    struct Environment {
        std::optional<std::vector<uint8_t>> data;
        bool compensationEnabled = true;
        std::function<bool()> deviceStillHasOriginalCamera;
        std::function<std::optional<int32_t>()> cameraVcmId;
        static Environment platform();
    };

    static QJMagnetometerCoexistenceNotifier* instance();
    static std::unique_ptr<QJMagnetometerCoexistenceNotifier> create(const Environment& environment);
    static uint8_t dataVersion(const std::vector<uint8_t>& data) { return data.empty() ? 0 : data[0]; }

    QJMagnetometerCoexistenceNotifier() : QJMotionNotifier("QJMagnetometerCoexistenceNotifier", 2) {}
    ~QJMagnetometerCoexistenceNotifier() override = default;

    // The variant's name ("plain", "V5", "V6", "V10", "V11"); diagnostics and tests.
    virtual const char* variant() const { return "plain"; }

    // Delivers an offset to the registered dispatchers, on the motion thread (hops there when called
    // elsewhere); the simulation's input.
    void publishOffset(const QJMotionTypeVector3& offset);

protected:
    void numberOfSpectatorsChanged(int, size_t) override {}
};
