#pragma once
// QJProximityNotifier: forwards the proximity sensor's detection events (usage page 0xFF00, usage 8,
// event type 14) to its spectators as notification 0. The sensor reports on change, so there is no
// interval: the report callback is installed while notification 0 has spectators and removed when the
// last one leaves (the device, built by the first change, is kept). Nothing is logged per event.
// Process-wide on every platform; motion thread.
#include "Shared/Motion/IO/QJIoHidInterface.h"
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"
#include "Shared/Motion/Notifiers/QJMotionTypes.h"

#include <cstdint>
#include <memory>

class QJProximityNotifier : public QJMotionNotifier {
public:
    struct Sample {
        QJMotionTypeTimestamp timestamp = 0;
        int32_t detectionMask = 0; // as the sensor reports it
    };

    static QJProximityNotifier* instance();

    QJProximityNotifier();
    ~QJProximityNotifier() override;

    static void onProximityIohidEvent(void* context, void* refcon, const HIDServiceClientRef& sender,
                                      const HIDEventRef& event);

    // Motion thread; tests.
    const std::shared_ptr<QJIoHidInterface::Device>& device() const { return fDevice; }

protected:
    void numberOfSpectatorsChanged(int notification, size_t count) override;

private:
    std::shared_ptr<QJIoHidInterface::Device> fDevice;
};
