#pragma once
// QJMicroLocationLogicState (the logic's State): the plain record of the micro-location logic: the
// switches its enabled flag comes from, the scanning state machine (not scanning, localizing,
// recording), spectating, the current location-of-interest type, the Wi-Fi channel histogram and the
// two scan strategies built from it, the blackout time stamps, the last step count and now-playing
// state, and the recording triggers queued while localizing. The logic decides every move; the state
// only steps its machine, rebuilds its strategies when asked and switches spectating. On the
// micro-location silo.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationWiFiChannelHistogramAnalyzer.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationMessage.h"
#include "Daemon/Shared/StepCount/QJStepCountEntry.h"
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"

#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QJMicroLocationWifiScanStrategy;

struct QJMicroLocationLogicState {
    enum class ScanningState : int32_t { NotScanning = 0, Localizing = 1, Recording = 2 };
    // "Localizing", "Recording", or "NotScanning" for every other value.
    static const char* name(ScanningState state);

    QJMicroLocationLogicState();
    ~QJMicroLocationLogicState();
    QJMicroLocationLogicState(const QJMicroLocationLogicState&) = delete;
    QJMicroLocationLogicState& operator=(const QJMicroLocationLogicState&) = delete;

    // NotScanning to Localizing or Recording; anything else is a broken invariant.
    void advance(ScanningState newState);
    // Back to NotScanning from a scanning state; in NotScanning a broken invariant.
    void reverse();
    // Rebuilds both strategies (with the durations read now) when strategiesNeedUpdate is set.
    void updateWifiScanStrategiesIfNecessary();
    // Off forgets the remembered now-playing state.
    void setSpectatingEnabled(bool value);

    bool enabled = false;
    bool locationServicesEnabled = false;
    bool significantLocationsEnabled = false;
    ScanningState scanningState = ScanningState::NotScanning;
    bool spectating = false;
    bool domiraPower = false;
    std::string currentLOIType = "unknown";
    QJStepCountEntry lastStepCount;
    std::optional<QJWifiService_Type::AccessPoint> associatedAccessPoint;
    std::vector<QJMicroLocationWiFiChannelHistogram> wifiChannelHistogram;
    std::shared_ptr<QJMicroLocationWifiScanStrategy> localizingScanStrategy;
    std::shared_ptr<QJMicroLocationWifiScanStrategy> recordingScanStrategy;
    bool lowPowerMode = false;
    double scanValidityReference = 0;
    bool strategiesNeedUpdate = false;
    std::bitset<3> supportedModelTypes;
    std::bitset<13> supportedRecordingTriggers;
    std::optional<double> lastRecordingStart;
    std::optional<double> lastLocalizingStart;
    std::optional<QJMicroLocationMessage<QJMicroLocationProto::NowPlaying>> lastNowPlaying;
    std::vector<QJMicroLocationMessage<QJMicroLocationProto::RecordingEvent>> queuedRecordingTriggers;
    int32_t localizingExtensions = 0;
};
