#pragma once
// QJCompassCalibrationLogger: a diagnostic aid for coprocessor-calibrated compasses. It keeps the last
// compass-calibration report and, with "CompassCalibrationLoggerEnabled" on, shows it as a system notice
// when a report brings a new level, and on demand when both volume buttons are pressed within 0.3 s
// (consumer-page key events of the HID device {11, 1}). The SPU link owns one and feeds it every report.
// Reports arrive under the hub lock; button events on the motion thread.
#include "Shared/Motion/IO/QJIoHidInterface.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class QJMotionSettings;

class QJCompassCalibrationLogger {
public:
    static constexpr size_t kReportLength = 57;
    static constexpr double kChordSpan = 0.3;

    // settings: where the setting is read (null: the motion settings).
    explicit QJCompassCalibrationLogger(const QJMotionSettings* settings = nullptr);
    ~QJCompassCalibrationLogger();
    QJCompassCalibrationLogger(const QJCompassCalibrationLogger&) = delete;
    QJCompassCalibrationLogger& operator=(const QJCompassCalibrationLogger&) = delete;

    // One report as received (shorter ones are padded with zeros); its arrival is now.
    void onCompassCalibration(const uint8_t* report, size_t length);
    static void onHidEvent(void* context, void* refcon, const HIDServiceClientRef& sender,
                           const HIDEventRef& event);
    void onButton(uint32_t usage, bool down, double time);
    void alertLastCal(bool forced);

    bool isEnabled() const { return fEnabled; }
    bool hasButtonDevice() const { return fButtonDevice != nullptr; }
    // The notice's text for the last report (or the text for none).
    std::string messageText() const;

private:
    std::mutex fMutex;
    double fVolumeDownTime = -1;
    double fVolumeUpTime = -1;
    double fLastReportTime = -1;
    std::array<uint8_t, kReportLength> fLastReport{};
    bool fEnabled = false;
    std::shared_ptr<QJIoHidInterface::Device> fButtonDevice; // {11, 1}
};
