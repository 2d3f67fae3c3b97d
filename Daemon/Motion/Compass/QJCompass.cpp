#include "Daemon/Motion/Compass/QJCompass.h"

#include "Shared/Motion/Notifiers/QJMotionCore.h"

QJCompass::QJCompass() : QJMotionNotifier("QJCompass", 2) {}

QJCompass& QJCompass::instance() {
    static QJCompass* compass = new QJCompass;
    return *compass;
}

void QJCompass::publish(const QJCompass_Type::Sample& sample) {
    QJMotionCore::runSync([this, sample] { notifyClients(kNotificationSample, &sample, sizeof sample); });
}

void QJCompass::publishAlignedToStableField(bool aligned) {
    const uint8_t byte = aligned ? 1 : 0;
    QJMotionCore::runSync(
        [this, byte] { notifyClients(kNotificationAlignedToStableField, &byte, sizeof byte); });
}

void QJCompass::setCorrectedField(int32_t flag, float x, float y, float z) {
    QJMotionCore::runSync([&] { fCorrectedField = {flag, x, y, z}; });
}

QJCompass::CorrectedField QJCompass::correctedField() const {
    CorrectedField out;
    QJMotionCore::runSync([&] { out = fCorrectedField; });
    return out;
}
