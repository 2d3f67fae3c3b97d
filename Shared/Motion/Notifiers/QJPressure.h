#pragma once
// QJPressure: the motion notifier of the barometer (usage page 0x20, usage 0x31). Notification 0 carries
// the raw pressure, notification 1 the pressure with the linear temperature compensation of the
// pressure-bias fit applied; each carries the sensor temperature, read from the device's
// "VeltrixVoltageDictionary" at most once a second. The fit is followed only while notification 1 has
// clients: inside the daemon from the pressure-bias notifier ("QJPressureBias"), elsewhere through
// QJPressureBiasProxy. Without a fit, compensated samples equal raw ones.
//
// QJFilteredPressure republishes the raw stream through the pressure-rate filter (1 Hz output) while it
// has spectators; the filter starts over when the last one leaves.
//
// Both are process-wide and exist only on a platform with a barometer (motion providers bit 4). Motion
// thread: interval hooks, HID callback, storing the fit; onBias is entered on the universe's silo and
// hands the fit to the motion thread.
#include "Daemon/Motion/SensorCalibration/QJCalibrationNotifiers_Type.h"
#include "Shared/Motion/IO/QJIoHidInterface.h"
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"
#include "Shared/Motion/Notifiers/QJMotionTypes.h"

#include <memory>

class QJIntersiloUniverse;
class QJMotionSettings;
class QJPressureBiasProxy;
class QJPressureRateFilter;
template <class T> class CallbackDispatcher;

class QJPressure : public QJMotionNotifier {
public:
    enum Notification : int { kNotificationRaw = 0, kNotificationCompensated = 1 };

    struct Sample {
        QJMotionTypeTimestamp timestamp = 0;
        float pressure = 0;    // the unit of the HID event
        float temperature = 0; // degrees Celsius, the last one read
    };

    static bool isAvailable();
    // Created on the first call when available; null otherwise.
    static QJPressure* instance();

    // inDaemon chooses the bias client (true) or the proxy; settings: where "LogPressure" is read (null:
    // the motion settings).
    QJPressure(bool inDaemon, const QJMotionSettings* settings = nullptr);
    ~QJPressure() override;

    // The interval now in effect, applied to the device; follows the bias fit (see above).
    PVTimeInterval setPressureUpdateInterval();

    // The pressure-bias notification, on the universe's silo.
    void onBias(int32_t notification, const QJPressureBiasFit& fit);
    static void onPressureIohidEvent(void* context, void* refcon, const HIDServiceClientRef& sender,
                                     const HIDEventRef& event);
    void onPressureData(float pressure, QJMotionTypeTimestamp timestamp);
    // The sensor temperature in degrees Celsius ("PRESSURE_TEMP" / 100, 0 when the entry is missing);
    // false without a device (temperature untouched) or without the entry.
    bool readTemperature(float& temperature);
    // pressure - (slope * fminf(ceiling, temperature) - intercept) / 1000, or unchanged without a fit.
    void temperatureCompensation(QJMotionTypePressure& value) const;

    // Motion thread; tests.
    bool hasBiasFit() const { return fHasBiasFit; }
    bool followsBias() const { return fFollowsBias; }

protected:
    PVTimeInterval minimumUpdateIntervalChanged(int notification, const PVTimeInterval& interval) override;

private:
    static void onBiasNotification(int, const QJPressureBias_Type::Notification& notification,
                                   const QJPressureBias_Type::NotificationData& data, void* context);

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<QJPressureBiasProxy> fBiasProxy;
    std::unique_ptr<QJPressureBias_Type::Client> fBiasClient;
    bool fLogToFile = false;
    bool fHasBiasFit = false;
    bool fFollowsBias = false;
    double fLastTemperatureRead = 0;
    float fTemperature = 0;
    QJPressureBiasFit fBiasFit;
    std::shared_ptr<QJIoHidInterface::Device> fDevice;
};

class QJFilteredPressure : public QJMotionNotifier {
public:
    // Created on the first call when the barometer exists; null otherwise.
    static QJFilteredPressure* instance();

    // barometer: the raw stream it listens to (not owned, outlives this notifier).
    QJFilteredPressure(QJPressure* barometer, const QJMotionSettings* settings = nullptr);
    ~QJFilteredPressure() override;

    static void onPressureData(const QJPressure::Sample* sample, void* context);

    // Motion thread; tests.
    bool listens() const { return fRawDispatcher != nullptr; }

protected:
    void numberOfSpectatorsChanged(int notification, size_t count) override;

private:
    QJPressure* fBarometer;
    std::unique_ptr<CallbackDispatcher<QJPressure::Sample>> fRawDispatcher;
    bool fLogToFile = false;
    uint64_t fLastOutputTime = 0; // microseconds
    std::unique_ptr<QJPressureRateFilter> fFilter;
};
