// The logic's intake: trigger observations become recording events for the decision, and radio
// readings taken while scanning go to the localizer and the current recording. Hardware addresses,
// network names and device identifiers are private in every line.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLogic.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationProtobufHelper.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationSettings.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationWifiScanStrategy.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Daemon/Shared/Context/QJSTBCastwaveDeviceInternal.h"
#include "Platform/Time/PVTime.h"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

namespace ml = QJMicroLocationProto;
namespace helper = QJMicroLocationProtobufHelper;
namespace settings = QJMicroLocationSettings;
using ScanningState = QJMicroLocationLogicState::ScanningState;

namespace {

QJMicroLocationRecorder::ScanTime scanTimeNow() {
    return {PVAbsoluteTimeGetCurrent(), PVMachContinuousTime(), 0};
}

std::set<std::string> deviceIds(const ml::NowPlaying& nowPlaying) {
    std::set<std::string> ids;
    for (const auto& device : nowPlaying.outputdeviceids())
        ids.insert(device.deviceid());
    return ids;
}

// The reading of a measurement's own data type, when it is one that carries an RSSI.
bool readingOf(const ml::Measurement& m, double& rssi, double& timestamp) {
    switch (m.datatype()) {
    case ml::WIFI_RSSI:
        rssi = m.wifirssi().rssi();
        timestamp = m.wifirssi().timestamp();
        return true;
    case ml::STB_CASTWAVE_BLUETOOTH_RSSI:
        rssi = m.stbcastwavebluetoothrssi().rssi();
        timestamp = m.stbcastwavebluetoothrssi().timestamp();
        return true;
    case ml::DOMIRA_BLUETOOTH_RSSI:
        rssi = m.domirabluetoothrssi().rssi();
        timestamp = m.domirabluetoothrssi().timestamp();
        return true;
    default:
        return false;
    }
}

} // namespace

// ---- triggers ----

void QJMicroLocationLogic::onVoxaNotification(double time) {
    QJ_MICROLOCATION_DEBUG("Voxa invoked");
    startRecordingOrLocalizingIfAppropriate(helper::createRecordingEvent(ml::VoxaInvocation(), time));
}

void QJMicroLocationLogic::onForceRecordNotification(double time) {
    QJ_MICROLOCATION_DEBUG("Force Recording received");
    startRecordingOrLocalizingIfAppropriate(helper::createRecordingEvent(ml::ForcedRecording(), time));
}

void QJMicroLocationLogic::onFirstWakeOfDay(double time) {
    QJ_MICROLOCATION_DEBUG("First Wake of Day received");
    startRecordingOrLocalizingIfAppropriate(helper::createRecordingEvent(ml::FirstWakeOfDay(), time));
}

void QJMicroLocationLogic::onDisplayState(double time, DisplayState state) {
    if (state == DisplayState::kOff) {
        QJ_MICROLOCATION_DEBUG("Display state off received");
        return;
    }
    if (state != DisplayState::kOn)
        return;
    QJ_MICROLOCATION_DEBUG("Display state on received");
    startRecordingOrLocalizingIfAppropriate(helper::createRecordingEvent(ml::BacklightOn(), time));
}

void QJMicroLocationLogic::onBatteryStatus(const QJDaemonStatus_Type::Battery& battery) {
    const bool newlyConnected = battery.connected && !battery.wasConnected;
    PVLOG_DEBUG(QJMicroLocationLog(),
                "{\"msg%{public}.0s\":\"batterylevel\", \"level\":\"%{private}f\", \"charged\":%{private}d, "
                "\"connected\":%{private}d, \"chargerType\":%{private}d, \"wasConnected\":%{private}d, "
                "\"isNewlyConnected\":%{private}d}",
                "", battery.level, int(battery.charged), int(battery.connected), int(battery.chargerType),
                int(battery.wasConnected), int(newlyConnected));
    if (newlyConnected)
        startRecordingOrLocalizingIfAppropriate(
            helper::createRecordingEvent(ml::BatteryChargerConnected(), PVAbsoluteTimeGetCurrent()));
}

void QJMicroLocationLogic::onAppLaunch(const ml::AppLaunch& launch, double time) {
    PVLOG_DEBUG(QJMicroLocationLog(),
                "{\"msg%{public}.0s\":\"appLaunch\", \"bundleId\":%{private, location:escape_only}s, "
                "\"launchReason\":%{public, location:escape_only}s, \"isLongFormVideo\":%{public}hhd}",
                "", launch.bundleid().c_str(), launch.launchreason().c_str(),
                static_cast<signed char>(launch.bundleidfeatures().islongformvideo()));
    if (launch.bundleid() == kNotesBundleId && fState.supportedRecordingTriggers[size_t(ml::NOTES_LAUNCH)])
        startRecordingOrLocalizingIfAppropriate(helper::createRecordingEvent(ml::NotesLaunch(), time));
    if (fState.supportedRecordingTriggers[size_t(ml::APP_LAUNCH)])
        startRecordingOrLocalizingIfAppropriate(helper::createRecordingEvent(launch, time));
}

void QJMicroLocationLogic::onDomiraScene(const ml::DomiraScene& scene, double time) {
    PVLOG_DEBUG(
        QJMicroLocationLog(),
        "{\"msg%{public}.0s\":\"Domira Scene\", \"actionSetUUID\":%{private, location:escape_only}s, "
        "\"actionSetName\":%{private, location:escape_only}s, \"actionSetType\":%{private, "
        "location:escape_only}s, \"sceneName\":%{private, location:escape_only}s, \"clientName\":%{private, "
        "location:escape_only}s}",
        "", scene.actionsetuuid().c_str(), scene.actionsetname().c_str(), scene.actionsettype().c_str(),
        scene.scenename().c_str(), scene.clientname().c_str());
    startRecordingOrLocalizingIfAppropriate(helper::createRecordingEvent(scene, time));
}

void QJMicroLocationLogic::onDomiraAccessory(const ml::DomiraAccessory& accessory, double time) {
    PVLOG_DEBUG(
        QJMicroLocationLog(),
        "{\"msg%{public}.0s\":\"Domira Accessory\", \"accessoryUUID\":%{private, location:escape_only}s, "
        "\"accessoryName\":%{private, location:escape_only}s, \"serviceName\":%{private, "
        "location:escape_only}s, \"serviceType\":%{private, location:escape_only}s, "
        "\"characteristicType\":%{private, location:escape_only}s}",
        "", accessory.accessoryuuid().c_str(), accessory.accessoryname().c_str(),
        accessory.servicename().c_str(), accessory.servicetype().c_str(),
        accessory.characteristictype().c_str());
    startRecordingOrLocalizingIfAppropriate(helper::createRecordingEvent(accessory, time));
}

void QJMicroLocationLogic::onNowPlaying(const ml::NowPlaying& nowPlaying, double time) {
    if (PVLogTypeEnabled(QJMicroLocationLog(), kPVLogTypeDebug)) {
        std::string devices;
        for (const auto& device : nowPlaying.outputdeviceids())
            devices += std::to_string(device.outerkey()) + "," + std::to_string(device.innerkey()) + "," +
                       device.deviceid() + ";";
        PVLOG_DEBUG(QJMicroLocationLog(),
                    "{\"msg%{public}.0s\":\"Now Playing\", \"bundleId\":%{private, location:escape_only}s, "
                    "\"status\":%{public}d, \"track\":%{private, location:escape_only}s, "
                    "\"outputDeviceIDs\":%{private, location:escape_only}s}",
                    "", nowPlaying.bundleid().c_str(), int(nowPlaying.status()), nowPlaying.track().c_str(),
                    devices.c_str());
    }
    const bool longForm = nowPlaying.bundleidfeatures().islongformvideo();
    bool trigger = false;
    if (fState.lastNowPlaying) {
        const ml::NowPlaying& last = fState.lastNowPlaying->get();
        const bool changed = deviceIds(last) != deviceIds(nowPlaying);
        trigger = changed || (longForm && last.status() != 1 && nowPlaying.status() == 1);
    } else {
        trigger = longForm && nowPlaying.status() == 1;
    }
    fState.lastNowPlaying.emplace(nowPlaying);
    if (trigger)
        startRecordingOrLocalizingIfAppropriate(helper::createRecordingEvent(nowPlaying, time));
}

// ---- readings ----

std::vector<ml::Measurement>
QJMicroLocationLogic::filterReadings(const std::vector<ml::Measurement>& measurements, double maximumAge,
                                     double now) {
    std::vector<ml::Measurement> kept;
    for (const auto& m : measurements) {
        double rssi = 0, timestamp = 0;
        if (readingOf(m, rssi, timestamp) && std::trunc(rssi) < 0 && now - timestamp <= maximumAge)
            kept.push_back(m);
    }
    return kept;
}

void QJMicroLocationLogic::takeReadings(const std::vector<ml::Measurement>& measurements, bool toLocalizer) {
    if (toLocalizer)
        fLocalizer.addMeasurements(measurements);
    fRecorder.recordMeasurementBatch(scanTimeNow(), measurements);
}

void QJMicroLocationLogic::onWifiScanResults(const std::vector<QJWifiService_Type::AccessPoint>& accessPoints,
                                             double scanTime) {
    const double reference = fState.scanValidityReference;
    fState.scanValidityReference = std::max(scanTime, reference);
    if (accessPoints.empty())
        return;
    const double ageLimit = scanTime - reference > 0 ? scanTime - reference : 0;
    if (fState.scanningState == ScanningState::NotScanning)
        return;
    std::vector<ml::Measurement> measurements;
    for (const auto& accessPoint : accessPoints) {
        if (!QJMicroLocationWifiScanStrategy::isGoodAccessPoint(accessPoint, scanTime, ageLimit))
            continue;
        const auto signal = helper::wifiRssiFromAccessPoint(accessPoint);
        if (!signal)
            continue;
        if (auto measurement = helper::createMeasurement(*signal))
            measurements.push_back(std::move(*measurement));
    }
    const bool toLocalizer = fState.scanningState == ScanningState::Localizing ||
                             settings::get(settings::kLocalizeWithRecordingMeasurements);
    takeReadings(measurements, toLocalizer);
}

void QJMicroLocationLogic::onSTBDevicesDetected(const std::vector<QJSTBCastwaveDeviceInternal>& devices) {
    const double maximumAge = getMaximumAgeForValidity();
    if (fState.scanningState == ScanningState::NotScanning)
        return;
    std::vector<ml::Measurement> measurements;
    for (const auto& device : devices) {
        const auto signal = helper::stbCastwaveBluetoothRssiFromDevice(device);
        if (!signal)
            continue;
        if (auto measurement = helper::createMeasurement(*signal))
            measurements.push_back(std::move(*measurement));
    }
    measurements = filterReadings(measurements, maximumAge, PVAbsoluteTimeGetCurrent());
    if (PVLogTypeEnabled(QJMicroLocationLog(), kPVLogTypeDebug)) {
        for (const auto& device : devices) {
            boost::uuids::uuid uuid{};
            std::memcpy(uuid.data, device.uuid.data(), uuid.size());
            char ipv4[16];
            std::snprintf(ipv4, sizeof ipv4, "%u.%u.%u.%u", (device.ipv4 >> 24) & 0xFF,
                          (device.ipv4 >> 16) & 0xFF, (device.ipv4 >> 8) & 0xFF, device.ipv4 & 0xFF);
            PVLOG_DEBUG(QJMicroLocationLog(),
                        "{\"msg%{public}.0s\":\"Tvbox detected\", \"rssi\":%{private}d, \"uuid\":%{private, "
                        "location:escape_only}s, \"ipv4\":%{private, location:escape_only}s, "
                        "\"channel\":%{private}d}",
                        "", int(device.rssi), boost::uuids::to_string(uuid).c_str(), ipv4,
                        int(device.channel));
        }
    }
    takeReadings(measurements, true);
}

void QJMicroLocationLogic::onDomiraDevicesDetected(
    const std::vector<QJDomiraProvider_Type::DomiraDevice>& devices) {
    if (devices.empty())
        return;
    const double maximumAge = getMaximumAgeForValidity();
    if (fState.scanningState == ScanningState::NotScanning)
        return;
    std::vector<ml::Measurement> measurements;
    for (const auto& device : devices) {
        if (PVLogTypeEnabled(QJMicroLocationLog(), kPVLogTypeDebug)) {
            char hex[13];
            for (size_t i = 0; i < device.truncatedIdentifier.size(); ++i)
                std::snprintf(hex + 2 * i, 3, "%02x", device.truncatedIdentifier[i]);
            PVLOG_DEBUG(QJMicroLocationLog(),
                        "{\"msg%{public}.0s\":\"Domira accessory detected\", \"timestamp\":\"%{private}f\", "
                        "\"truncatedUUID\":%{private, location:escape_only}s, \"rssi\":%{private}d, "
                        "\"category\":%{private}d}",
                        "", device.timestamp, hex, int(device.rssi), int(device.category));
        }
        const auto signal = helper::domiraBluetoothRssiFromDevice(device);
        if (!signal)
            continue;
        if (auto measurement = helper::createMeasurement(*signal))
            measurements.push_back(std::move(*measurement));
    }
    takeReadings(filterReadings(measurements, maximumAge, PVAbsoluteTimeGetCurrent()), true);
}

// ---- stores ----

void QJMicroLocationLogic::onStepCount(const QJStepCountEntry& entry) {
    PVLOG_DEBUG(QJMicroLocationLog(),
                "{\"msg%{public}.0s\":\"onStepCount\", \"count\":%{private}d, \"startTime\":\"%{private}f\"}",
                "", int(entry.count), entry.startTime);
    fState.lastStepCount = entry;
}

void QJMicroLocationLogic::setAssociatedAccessPoint(
    const std::optional<QJWifiService_Type::AccessPoint>& accessPoint) {
    fState.associatedAccessPoint = accessPoint;
    fState.strategiesNeedUpdate = true;
}

void QJMicroLocationLogic::onWifiScanStarted() {
    fState.scanValidityReference = PVAbsoluteTimeGetCurrent() - getMaximumAgeForValidity();
}

double QJMicroLocationLogic::getMaximumAgeForValidity() {
    return settings::get(settings::kMaximumAgeForValidity);
}
