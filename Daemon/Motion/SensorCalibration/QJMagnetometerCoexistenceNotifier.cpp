#include "Daemon/Motion/SensorCalibration/QJMagnetometerCoexistenceNotifier.h"

#include "Shared/Motion/Notifiers/QJMotionCore.h"

QJMagnetometerCoexistenceNotifier* QJMagnetometerCoexistenceNotifier::instance() {
    static auto* sInstance = new QJMagnetometerCoexistenceNotifier();
    return sInstance;
}

void QJMagnetometerCoexistenceNotifier::publishOffset(const QJMotionTypeVector3& offset) {
    QJMotionCore::runSync([this, offset] { notifyClients(kNotificationOffset, &offset, sizeof offset); });
}
