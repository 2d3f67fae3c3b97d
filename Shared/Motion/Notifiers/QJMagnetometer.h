#pragma once
// QJMagnetometer: the motion notifier of the magnetometer (notification 0, QJMagnetometer::Sample). It
// runs the magnetometer's HID device (usage page 0xFF00, usage 10) at the fastest interval its clients
// ask for and subtracts from every sample the offset that the magnetometer-coexistence notifier reports
// for the device's own interfering parts. The offset is followed exactly while the interval is positive
// and starts from 0 at each start, so the first samples after a restart are uncorrected until a new
// offset arrives. Log lines and log records ("LogMagnetometer") carry the raw field; clients get the
// corrected one.
//
// Process-wide (instance(), only on a platform with a magnetometer); motion thread: the interval hook,
// the HID callback and the offset callback all run there.
#include "Shared/Motion/IO/QJIoHidInterface.h"
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"
#include "Shared/Motion/Notifiers/QJMotionTypes.h"

#include <memory>

class QJMotionSettings;
template <class T> class CallbackDispatcher;

class QJMagnetometer : public QJMotionNotifier {
public:
    struct Sample {
        QJMotionTypeTimestamp timestamp = 0;
        QJMotionTypeMagneticField field; // the offset subtracted
    };

    // Bit 0 of the platform's motion providers.
    static bool isAvailable();
    // Created on the first call when available; null otherwise.
    static QJMagnetometer* instance();

    // settings: where "LogMagnetometer" is read (null: the motion settings).
    explicit QJMagnetometer(const QJMotionSettings* settings = nullptr);
    ~QJMagnetometer() override;

    // Builds the device on first use and sets its report and batch intervals; false without a
    // magnetometer.
    bool setMagnetometerInterval(PVTimeInterval interval);
    // Asks the sensor to reset its offset DAC ("HWHIDCompasssResetDAC"); false before the device exists.
    bool resetCompassDac();

    static void onOffset(const QJMotionTypeVector3* offset, void* context);
    static void onMagnetometerIohidEvent(void* context, void* refcon, const HIDServiceClientRef& sender,
                                         const HIDEventRef& event);
    void onMagnetometerData(const QJMotionTypeMagneticField& raw, QJMotionTypeTimestamp timestamp);

    // Motion thread; tests.
    QJMotionTypeVector3 offset() const { return fOffset; }
    bool followsOffset() const { return fOffsetDispatcher != nullptr; }

protected:
    PVTimeInterval minimumUpdateIntervalChanged(int notification, const PVTimeInterval& interval) override;

private:
    bool fLogToFile = false;
    std::unique_ptr<CallbackDispatcher<QJMotionTypeVector3>> fOffsetDispatcher;
    QJMotionTypeVector3 fOffset;
    std::shared_ptr<QJIoHidInterface::Device> fDevice;
};
