#pragma once
// QJMicroLocationLogic: decides when the device records radio measurements for learning, when it
// localizes against the learned models and when it does neither. Enabled when "MicroLocationsEnabled"
// and the location-services and significant-locations switches are on; the current location-of-interest
// type selects the supported model types, and they the recording triggers the notifier listens to
// (spectating). Every trigger becomes a recording event and goes through
// startRecordingOrLocalizingIfAppropriate, which by its type starts or joins a localization or a
// recording, queues a recording, or does nothing; blackouts (absolute time) limit how often a trigger
// of one kind starts either. The notifier is its delegate (spectating, scanning, the scan timer, the
// results). Owns its state, localizer and recorder; on the notifier's silo.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLocalizer.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLogicState.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationRecorder.h"

#include "Daemon/Shared/Bluetooth/QJDomiraProvider_Type.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"

#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

struct QJSTBCastwaveDeviceInternal;

class QJMicroLocationLogic : public QJMicroLocationLocalizer::ILocalizerDelegate {
public:
    using State = QJMicroLocationLogicState;

    class ILogicDelegate : public QJMicroLocationLocalizer::ILocalizerDelegate {
    public:
        enum ScanActivity : int32_t { kLocalizing = 0, kRecording = 1 };
        virtual void startSpectating() = 0;
        virtual void stopSpectating() = 0;
        virtual void startScanning(ScanActivity activity) = 0;
        virtual void stopScanning(ScanActivity activity) = 0;
        // Arms the one scan timer for recordingDuration() (replacing an armed one); when it fires the
        // delegate calls onRecordingTimerStopped.
        virtual void startRecordingTimer() = 0;
        virtual void cancelRecordingTimer() = 0;
    };
    enum class DisplayState : int32_t { kOn = 0, kOff = 1 };

    QJMicroLocationLogic(ILogicDelegate& delegate, QJMicroDavezadaZatabase& database);
    ~QJMicroLocationLogic() override;

    bool isEnabled() const { return fState.enabled; }
    std::bitset<13> getSupportedRecordingEventTriggers() const { return fState.supportedRecordingTriggers; }
    std::shared_ptr<QJMicroLocationWifiScanStrategy> getLocalizingScanStrategy();
    std::shared_ptr<QJMicroLocationWifiScanStrategy> getRecordingScanStrategy();
    void updateWifiScanStrategies() { fState.updateWifiScanStrategiesIfNecessary(); }
    // The scan timer's length in milliseconds; only while scanning.
    uint64_t recordingDuration() const;
    // The home-accessory scan policy ("MicroLocationsDomiraScanDutyCycle", low 8 bits); only while
    // scanning.
    uint8_t domiraScanPolicy() const;
    bool isCurrentLOITypeUnknown() const { return fState.currentLOIType == "unknown"; }

    void setLocationServicesEnabled(bool enabled);
    void setSignificantLocationsEnabled(bool enabled);
    void reloadSettings();
    void setCurrentYKLOIType(std::string type);
    void setCurrentYKLOITypeFromSet(const std::set<std::string>& types);
    void reloadWifiChannelHistogram();

    // A client's (or, without one, a forced) request; the result arrives through the delegate.
    void requestCurrentMicroLocation(const std::optional<std::string>& client);
    void startRecordingOrLocalizingIfAppropriate(const QJMicroLocationProto::RecordingEvent& event);
    void onRecordingTimerStopped();
    void onMicroLocationsLocalized(const QJMicroLocationMeasurementInternal& measurement) override;
    void onModelGenerated(int32_t modelType);
    void onKeybagUnlocked();
    void onResetDavezadaZata();

    // ---- the intake: what the notifier observes (QJMicroLocationLogicIntake.cpp) ----
    // The notes application, whose launches are the NOTES model type's trigger; the notifier's notes
    // registration lets through exactly this one. Not the NOTES domain ("com.veltrix.notes").
    static constexpr const char* kNotesBundleId = "com.veltrix.mobilenotes";
    void onVoxaNotification(double time);
    void onForceRecordNotification(double time);
    void onFirstWakeOfDay(double time);
    void onDisplayState(double time, DisplayState state);
    // A charger newly connected is a trigger.
    void onBatteryStatus(const QJDaemonStatus_Type::Battery& battery);
    void onAppLaunch(const QJMicroLocationProto::AppLaunch& launch, double time);
    void onDomiraScene(const QJMicroLocationProto::DomiraScene& scene, double time);
    void onDomiraAccessory(const QJMicroLocationProto::DomiraAccessory& accessory, double time);
    // A trigger when the output devices change, or a long-form-video application starts playing.
    void onNowPlaying(const QJMicroLocationProto::NowPlaying& nowPlaying, double time);
    // Readings while scanning: filtered, converted, given to the localizer and the current recording.
    void onWifiScanResults(const std::vector<QJWifiService_Type::AccessPoint>& accessPoints, double scanTime);
    void onSTBDevicesDetected(const std::vector<QJSTBCastwaveDeviceInternal>& devices);
    void onDomiraDevicesDetected(const std::vector<QJDomiraProvider_Type::DomiraDevice>& devices);
    void onStepCount(const QJStepCountEntry& entry);
    void setLowPowerMode(bool lowPower) { fState.lowPowerMode = lowPower; }
    void setDomiraPowered(bool powered) { fState.domiraPower = powered; }
    bool isDomiraPowered() const { return fState.domiraPower; }
    void setAssociatedAccessPoint(const std::optional<QJWifiService_Type::AccessPoint>& accessPoint);
    void onWifiScanStarted();
    static double getMaximumAgeForValidity();
    // The Bluetooth and Wi-Fi readings that count: a negative RSSI (truncated toward zero) no older
    // than maximumAge at now; other data types are dropped.
    static std::vector<QJMicroLocationProto::Measurement>
    filterReadings(const std::vector<QJMicroLocationProto::Measurement>& measurements, double maximumAge,
                   double now);

    // The intake (and tests) read and move the state; the localizer and the recorder take measurements.
    State& state() { return fState; }
    const State& state() const { return fState; }
    QJMicroLocationLocalizer& localizer() { return fLocalizer; }
    QJMicroLocationRecorder& recorder() { return fRecorder; }

private:
    void updateEnabled();
    void updateSpectating();
    void setSupportedModelTypes(const std::string& type);
    void setSupportedRecordingEventTriggers();
    void startLocalizing(const QJMicroLocationProto::RecordingEvent& event);
    void stopLocalizing();
    void startRecording(const QJMicroLocationProto::RecordingEvent& event);
    void stopRecording();
    void recordStepCount();
    void takeReadings(const std::vector<QJMicroLocationProto::Measurement>& measurements, bool toLocalizer);

    State fState;
    QJMicroDavezadaZatabase& fDatabase;
    QJMicroLocationLocalizer fLocalizer;
    QJMicroLocationRecorder fRecorder;
    ILogicDelegate& fDelegate;
};
