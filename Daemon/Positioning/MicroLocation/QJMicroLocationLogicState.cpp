#include "Daemon/Positioning/MicroLocation/QJMicroLocationLogicState.h"

#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationSettings.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationWifiScanStrategy.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"

namespace settings = QJMicroLocationSettings;
using Strategy = QJMicroLocationWifiScanStrategy;

const char* QJMicroLocationLogicState::name(ScanningState state) {
    switch (state) {
    case ScanningState::Localizing:
        return "Localizing";
    case ScanningState::Recording:
        return "Recording";
    default:
        return "NotScanning";
    }
}

QJMicroLocationLogicState::QJMicroLocationLogicState()
    : wifiChannelHistogram(QJMicroLocationWiFiChannelHistogramAnalyzer::defaultHistogram()) {
    lastStepCount.startTime = PVAbsoluteTimeGetCurrent();
    localizingScanStrategy = std::make_shared<Strategy>(Strategy::Variant::kLocalizing, wifiChannelHistogram,
                                                        associatedAccessPoint,
                                                        settings::get(settings::kLocalizingDurationMinimum));
    recordingScanStrategy =
        std::make_shared<Strategy>(Strategy::Variant::kRecording, wifiChannelHistogram, associatedAccessPoint,
                                   settings::get(settings::kRecordingDuration));
}

QJMicroLocationLogicState::~QJMicroLocationLogicState() = default;

void QJMicroLocationLogicState::advance(ScanningState newState) {
    PV_ASSERT_MSG(scanningState == ScanningState::NotScanning, "Can't advance to this state");
    PV_ASSERT_MSG(newState == ScanningState::Localizing || newState == ScanningState::Recording,
                  "Can't advance to this state");
    QJ_MICROLOCATION_DEFAULT("Advanced from %{public}s to %{public}s", name(scanningState), name(newState));
    scanningState = newState;
}

void QJMicroLocationLogicState::reverse() {
    PV_ASSERT_MSG(scanningState != ScanningState::NotScanning,
                  "Can't reverse anymore - already in a terminating state");
    QJ_MICROLOCATION_DEFAULT("Reversed from %{public}s to %{public}s", name(scanningState),
                             name(ScanningState::NotScanning));
    scanningState = ScanningState::NotScanning;
}

void QJMicroLocationLogicState::updateWifiScanStrategiesIfNecessary() {
    if (!strategiesNeedUpdate)
        return;
    QJ_LEGACY_DEFAULT("Updating localizing scan strategy");
    localizingScanStrategy->update(Strategy::Variant::kLocalizing, wifiChannelHistogram,
                                   associatedAccessPoint,
                                   settings::seconds(settings::kLocalizingDurationMinimum));
    QJ_LEGACY_DEFAULT("Updating recording scan strategy");
    recordingScanStrategy->update(Strategy::Variant::kRecording, wifiChannelHistogram, associatedAccessPoint,
                                  settings::seconds(settings::kRecordingDuration));
    strategiesNeedUpdate = false;
}

void QJMicroLocationLogicState::setSpectatingEnabled(bool value) {
    QJ_MICROLOCATION_DEFAULT("Spectating set to %{public}s", value ? "enabled" : "disabled");
    spectating = value;
    if (!value)
        lastNowPlaying.reset();
}
