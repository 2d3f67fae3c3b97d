/*
 * Turns both the start and the stop of a sensor writer into the same asynchronous recording
 * request on the recorder's silo.
 */
#include "Daemon/Motion/SensorRecorder/QJSensorRecorderAlmanacListener.h"

#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"

void QJSensorRecorderAlmanacListener::sensorWriterWillStartMonitoring(const std::string&) {
    requestRecording();
}

void QJSensorRecorderAlmanacListener::sensorWriterDidStopMonitoring(const std::string&) {
    requestRecording();
}

const char* QJSensorRecorderAlmanacListener::classForSensorIdentifier(const std::string&) const {
    return nullptr;
}

void QJSensorRecorderAlmanacListener::requestRecording() {
    std::shared_ptr<QJSensorRecorderNotifier> notifier = fNotifier.lock();
    if (!notifier)
        return;
    // The registry calls on its own thread; the recorder's state lives on its silo.
    std::weak_ptr<QJSensorRecorderNotifier> weak = notifier;
    // The block gets a copy of the type and a weak pointer: it never touches the listener, which
    // may be gone by then, and does not prolong the recorder's life.
    const uint32_t type = fSubscriptionType;
    notifier->universe()->silo()->async([weak, type] {
        if (auto recorder = weak.lock())
            recorder->recordSensorData(type, kRequestDuration, false);
    });
}
