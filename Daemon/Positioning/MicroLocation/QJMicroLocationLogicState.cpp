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

namespace {

// A move the logic never makes: the machine's states in a fault and error line, then the runtime's
// assertion (which flushes the legacy log and ends the process).
[[noreturn]] void failAdvance(const char* current, const char* provided, const char* condition) {
    for (PVLogType type : {kPVLogTypeFault, kPVLogTypeError})
        PVLOG_WITH_TYPE(QJMicroLocationLog(), type,
                        "{\"msg%{public}.0s\":\"Can't advance to this state\", "
                        "\"currentState\":%{public, location:escape_only}s, "
                        "\"providedNextState\":%{public, location:escape_only}s, "
                        "\"event\":%{public, location:escape_only}s, "
                        "\"condition\":%{private, location:escape_only}s}",
                        "", current, provided, "assert", condition);
    PVAssertFail(__FILE__, __LINE__, "advance", condition, "Can't advance to this state");
}

[[noreturn]] void failReverse(const char* current) {
    for (PVLogType type : {kPVLogTypeFault, kPVLogTypeError})
        PVLOG_WITH_TYPE(QJMicroLocationLog(), type,
                        "{\"msg%{public}.0s\":\"Can't reverse anymore - already in a terminating state\", "
                        "\"currentState\":%{public, location:escape_only}s, "
                        "\"event\":%{public, location:escape_only}s, "
                        "\"condition\":%{private, location:escape_only}s}",
                        "", current, "assert", "false");
    PVAssertFail(__FILE__, __LINE__, "reverse", "false",
                 "Can't reverse anymore - already in a terminating state");
}

} // namespace

void QJMicroLocationLogicState::advance(ScanningState newState) {
    if (scanningState != ScanningState::NotScanning)
        failAdvance(name(scanningState), name(newState), "false");
    if (newState != ScanningState::Localizing && newState != ScanningState::Recording)
        failAdvance(name(scanningState), name(newState),
                    "newState == ScanningState::Localizing || newState == ScanningState::Recording");
    QJ_MICROLOCATION_DEFAULT("Advanced from %{public}s to %{public}s", name(scanningState), name(newState));
    scanningState = newState;
}

void QJMicroLocationLogicState::reverse() {
    if (scanningState == ScanningState::NotScanning)
        failReverse(name(scanningState));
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
