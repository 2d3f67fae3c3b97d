#pragma once
// QJGyro: the motion notifier of the gyroscope ("QJGyro"): notification 0 carries rotation-rate samples,
// notification 1 the gyro temperature at its own, slower interval (at least 1 s). It owns one device of
// the HID sensor interface (usage page 0xFF00, usage 9), configures it (measurement range, offsets,
// low-noise mode, report and batch intervals) on every interval change and decodes the gyro events
// (type 20). It also owns the gyro's dt scale factor, read once from the device registry's
// "gyro-interrupt-calibration" record, which applyDtScaleFactor applies to the intervals that the
// fusion services and the coprocessor configuration compute.
//
// Motion thread: the hooks, the HID callback and setLowNoiseMode. applyDtScaleFactor only reads the
// scale factor (fixed at construction) and the platform word, from any thread.
#include "Shared/Motion/IO/QJIoHidInterface.h"
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"
#include "Shared/Motion/Notifiers/QJMotionTypes.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class QJMotionSettings;

// The registry's "gyro-interrupt-calibration" record (little-endian, at least 10 bytes): version (u16
// at 0; 0 is invalid), dt (u16 at 4: the measured sample period, microseconds) and rate (u16 at 8: the
// nominal rate, Hz). The reader reads only those bytes, never past length.
struct QJGyroInterruptCalibration {
    static constexpr size_t kMinimumLength = 10;
    static constexpr uint16_t kExpectedVersion = 1;
    uint16_t version = 0;
    uint16_t dt = 0;
    uint16_t rate = 0;
    // False (out untouched) when shorter than kMinimumLength.
    static bool read(const uint8_t* bytes, size_t length, QJGyroInterruptCalibration& out);
};

class QJGyro final : public QJMotionNotifier {
public:
    struct Sample {
        QJMotionTypeTimestamp timestamp = 0;
        QJMotionTypeRotationRate rotationRate;
        uint16_t sampleNumber = 0;
        uint8_t triggerOn = 0;
    };
    struct Temperature {
        QJMotionTypeTimestamp timestamp = 0;
        float temperature = 0;
    };

    // A scale factor outside this range is not believed (a record with a dt of 0 would make every
    // interval 0): the real period of a part is within a factor of two of its nominal one.
    static constexpr double kMinimumPlausibleScale = 0.5;
    static constexpr double kMaximumPlausibleScale = 2.0;

    // The process-wide notifier, on every platform.
    static QJGyro* instance();

    // Reads "LogGyro" and the dt scale factor. Tests make their own.
    // settings: where to read them (null: the motion settings).
    explicit QJGyro(const QJMotionSettings* settings = nullptr);
    ~QJGyro() override;

    double applyDtScaleFactor(double interval) const;
    // What applyDtScaleFactor does with a given factor and capability word.
    static double applyDtScaleFactor(double interval, double scale, uint64_t motionCapabilities);

    bool setGyroBatchInterval(double interval);
    bool setLowNoiseMode(bool enabled);
    bool readTemperature(float& temperature);
    bool openHidDevice();
    bool configureHidDevice();

    // From the registry entry named "gyro"; false (scale untouched) with an error line when the record is
    // missing, short, of version 0, or gives an implausible factor.
    static bool getGyroDtScaleFactor(double& scale);
    // The same from the record's bytes, for the given hardware code.
    static bool scaleFactorFromRecord(const uint8_t* bytes, size_t length, unsigned hardware, double& scale);

    static void onGyroIohidEvent(void* context, void* refcon, const HIDServiceClientRef& sender,
                                 const HIDEventRef& event);
    void onGyroData(const QJMotionTypeRotationRate& rate, QJMotionTypeTimestamp timestamp, uint32_t subtype);

    double dtScaleFactor() const { return fDtScaleFactor; }
    double dataInterval() const { return fDataInterval; }
    double temperatureInterval() const { return fTemperatureInterval; }
    const std::shared_ptr<QJIoHidInterface::Device>& device() const { return fDevice; }

protected:
    PVTimeInterval minimumUpdateIntervalChanged(int notification, const PVTimeInterval& interval) override;

private:
    double fDtScaleFactor = 1.0;
    bool fLogToFile = false;
    double fLastTemperatureTime = 0;
    double fDataInterval = 0;
    double fTemperatureInterval = 0;
    std::shared_ptr<QJIoHidInterface::Device> fDevice;
};
