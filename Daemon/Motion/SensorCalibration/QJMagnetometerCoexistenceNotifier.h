#pragma once
// The magnetometer-coexistence notifier as the magnetometer sees it: a motion notifier whose
// notification 0 carries the magnetic offset of the device's own interfering parts
// (QJMotionTypeVector3), subtracted from every magnetometer sample. Until the calibration subsystem
// computes that offset the notifier publishes nothing on its own, so the offset stays 0; publishOffset
// is its input for the simulation and tests. Created once on first use; motion thread.
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"
#include "Shared/Motion/Notifiers/QJMotionTypes.h"

class QJMagnetometerCoexistenceNotifier : public QJMotionNotifier {
public:
    enum Notification : int { kNotificationOffset = 0 };

    static QJMagnetometerCoexistenceNotifier* instance();

    // Delivers an offset to the registered dispatchers, on the motion thread (hops there when called
    // elsewhere).
    void publishOffset(const QJMotionTypeVector3& offset);

private:
    QJMagnetometerCoexistenceNotifier() : QJMotionNotifier("QJMagnetometerCoexistenceNotifier", 1) {}
};
