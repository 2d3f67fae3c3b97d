#pragma once
// For tests of the compass's consumers: a compass of the base that publishes the samples it is given,
// installed as QJCompass::instance() for the life of the scope.
#include "Daemon/Motion/Compass/QJCompass.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <memory>

class QJPublishingCompass final : public QJCompass {
public:
    QJPublishingCompass() : QJCompass(false) {}
    void publish(const QJCompass_Type::Sample& sample) {
        QJMotionCore::runSync([&] { notifyClients(kNotificationSample, &sample, sizeof sample); });
    }

protected:
    // As the coprocessor variants: every client gets every sample at its own requested rate.
    PVTimeInterval minimumUpdateIntervalChanged(int notification, const PVTimeInterval& interval) override {
        QJCompass::minimumUpdateIntervalChanged(notification, interval);
        return interval;
    }
};

class QJCompassTestScope {
public:
    QJCompassTestScope() {
        QJMotionCore::runSync([this] { fCompass = std::make_unique<QJPublishingCompass>(); });
        QJCompass::setInstanceForTesting(fCompass.get());
    }
    ~QJCompassTestScope() {
        QJCompass::setInstanceForTesting(nullptr, false);
        QJMotionCore::runSync([this] { fCompass.reset(); });
    }
    QJCompassTestScope(const QJCompassTestScope&) = delete;
    QJCompassTestScope& operator=(const QJCompassTestScope&) = delete;

    QJPublishingCompass& compass() { return *fCompass; }

private:
    std::unique_ptr<QJPublishingCompass> fCompass;
};
