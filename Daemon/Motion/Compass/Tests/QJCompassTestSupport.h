#pragma once
// For tests of the compass's consumers: a compass of the base that publishes the samples it is given,
// installed as QJCompass::instance() for the life of the scope, and a device that has a compass.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Compass/QJCompass.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <memory>
#include <optional>

class QJPublishingCompass final : public QJCompass {
public:
    QJPublishingCompass() : QJCompass(false) {}
    void publish(const QJCompass_Type::Sample& sample) {
        QJMotionCore::runSync([&] { notifyClients(kNotificationSample, &sample, sizeof sample); });
    }
    // A sample of that magnetic heading, without a true heading, at calibration level 3.
    void publishHeading(float magneticHeading) {
        QJCompass_Type::Sample sample;
        sample.compass.magneticHeading = magneticHeading;
        sample.compass.trueHeading = -1;
        sample.compass.calibrationLevel = 3;
        publish(sample);
    }
    // The clients of its samples (notification 0), asked on the motion thread.
    ssize_t sampleClients() {
        ssize_t n = 0;
        QJMotionCore::runSync([&] { n = numberOfClients(kNotificationSample); });
        return n;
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

// The first hardware whose motion providers include the magnetometer.
inline std::optional<QJPlatformInfo::Hardware> QJCompassTestHardware() {
    for (QJPlatformInfo::Hardware h = 1; h < 256; ++h)
        if ((QJPlatformInfo::motionProvidersForHardware(h) & QJPlatformInfo::kMotionProviderMagnetometer) !=
            0)
            return h;
    return std::nullopt;
}
