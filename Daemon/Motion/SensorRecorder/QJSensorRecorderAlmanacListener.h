#pragma once
// QJSensorRecorderAlmanacListener: the listener that the platform's registry of sensor writers (the
// almanac) calls when a writer of a sensor starts or stops monitoring. Either call opens or extends the
// recording of its subscription type for the longest request (36 hours) on its recorder. It names no
// writer class for any sensor. The daemon itself neither makes nor registers one.
//
// Any thread: the request runs on the recorder's silo. The listener does not keep its recorder alive; a
// call after the recorder has gone does nothing.
#include "Daemon/Motion/SensorRecorder/QJSensorRecorderNotifier.h"

#include <cstdint>
#include <memory>
#include <string>

class QJSensorRecorderAlmanacListener {
public:
    static constexpr double kRequestDuration = 129600;

    QJSensorRecorderAlmanacListener(std::weak_ptr<QJSensorRecorderNotifier> notifier,
                                    uint32_t subscriptionType)
        : fNotifier(std::move(notifier)), fSubscriptionType(subscriptionType) {}

    const std::weak_ptr<QJSensorRecorderNotifier>& notifier() const { return fNotifier; }
    uint32_t subscriptionType() const { return fSubscriptionType; }

    // writer: the sensor writer that calls, by its identifier (not read).
    void sensorWriterWillStartMonitoring(const std::string& writer);
    void sensorWriterDidStopMonitoring(const std::string& writer);
    // No class: the recorder reads its own sensors.
    const char* classForSensorIdentifier(const std::string& identifier) const;

private:
    void requestRecording();

    std::weak_ptr<QJSensorRecorderNotifier> fNotifier;
    uint32_t fSubscriptionType;
};
