#include "Daemon/Motion/Compass/QJCompass.h"

#include "Shared/Motion/Notifiers/QJMotionCore.h"

QJCompass::QJCompass() : QJMotionNotifier("QJCompass", 1) {}

QJCompass& QJCompass::instance() {
    static QJCompass* compass = new QJCompass;
    return *compass;
}

void QJCompass::publish(const QJCompass_Type::Sample& sample) {
    QJMotionCore::runSync([this, sample] { notifyClients(kNotificationSample, &sample, sizeof sample); });
}
