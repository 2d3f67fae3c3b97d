/*
 * Turns events, settings switches and place types into scanning sessions. Switch and place changes
 * recompute whether the logic is enabled, which model types and triggers are supported, and
 * whether the delegate spectates. An incoming event is mapped to a localize mode and a record
 * mode, then handled according to the scanning state. Starting a session opens a recording, moves
 * the state and arms the delegate's timer; the timer's end comes back to onRecordingTimerStopped,
 * which closes or extends the session. Recordings asked for during a localization wait in a queue
 * and begin when it ends.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLogic.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZatabase.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationProtobufHelper.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationSettings.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationWifiScanStrategy.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"

#include <boost/uuid/uuid_io.hpp>

#include <algorithm>

namespace ml = QJMicroLocationProto;
namespace settings = QJMicroLocationSettings;
using ScanningState = QJMicroLocationLogicState::ScanningState;

namespace {

// Requests from a client with exactly this string are dropped in requestCurrentMicroLocation
// before an event is made.
constexpr const char* kRoutineBundle = "/System/Library/LocationBundles/Routine.bundle";

// kYes ignores the blackout; kUnlessBlackedOut gives way when the last start of the same activity
// is too recent.
enum Mode { kNo = 0, kYes = 1, kUnlessBlackedOut = 2 };

// Needs an exact match, so an empty list admits no launch reason. The setting is read on each
// call, so a changed list counts from the next launch.
bool launchReasonListed(const std::string& reason) {
    const std::vector<std::string> list = settings::getArray(settings::appLaunchReasonRecordingWhitelist());
    return std::find(list.begin(), list.end(), reason) != list.end();
}

// The first mode is for localizing, the second for recording. The two are independent: a
// long-form-video launch with a listed reason gives {kYes, kUnlessBlackedOut}, so from idle it
// starts a localization and then queues a recording behind it.
std::pair<Mode, Mode> modesOf(const ml::RecordingEvent& event) {
    switch (event.recordingeventtype()) {
    case ml::LOCALIZATION_REQUEST:
        return {kYes, kNo};
    case ml::APP_LAUNCH:
        return {event.applaunch().bundleidfeatures().islongformvideo() ? kYes : kNo,
                launchReasonListed(event.applaunch().launchreason()) ? kUnlessBlackedOut : kNo};
    case ml::BACKLIGHT_ON:
        return {kUnlessBlackedOut, kNo};
    case ml::FORCED_RECORDING:
        return {kNo, kYes};
    case ml::NOW_PLAYING:
        return {kYes, kNo};
    case ml::VOXA_INVOCATION:
    case ml::BATTERY_CHARGER_CONNECTED:
    case ml::STEP_COUNT:
    case ml::FIRST_WAKE_OF_DAY:
    case ml::DOMIRA_ACCESSORY:
    case ml::DOMIRA_SCENE:
    case ml::NOTES_LAUNCH:
        // These types start neither activity here, and they are not added to a running session by
        // startRecordingOrLocalizingIfAppropriate either, since both of its branches are skipped.
        return {kNo, kNo};
    default:
        return {kUnlessBlackedOut, kNo};
    }
}

// Stamped with the current time, unlike a trigger, which keeps the timestamp it arrived with.
ml::RecordingEvent requestEvent(ml::LocalizationRequestType type) {
    ml::LocalizationRequest request;
    request.set_localizationrequesttype(type);
    return QJMicroLocationProtobufHelper::createRecordingEvent(request, PVAbsoluteTimeGetCurrent());
}

// A step that needs a scan running, asked while none runs: the state in a fault and error line, then the
// runtime's assertion (which flushes the legacy log and ends the process).
#define QJ_MICROLOCATION_FAIL_IN_STATE(function, message, state)                                             \
    do {                                                                                                     \
        for (PVLogType type : {kPVLogTypeFault, kPVLogTypeError})                                            \
            PVLOG_WITH_TYPE(QJMicroLocationLog(), type,                                                      \
                            "{\"msg%{public}.0s\":\"" message "\", "                                         \
                            "\"state\":%{public, location:escape_only}s, "                                   \
                            "\"event\":%{public, location:escape_only}s, "                                   \
                            "\"condition\":%{private, location:escape_only}s}",                              \
                            "", QJMicroLocationLogicState::name(state), "assert", "false");                  \
        PVAssertFail(__FILE__, __LINE__, function, "false", message);                                        \
    } while (0)

} // namespace

QJMicroLocationLogic::QJMicroLocationLogic(ILogicDelegate& delegate, QJMicroDavezadaZatabase& database)
    : fDatabase(database), fLocalizer(*this, database), fRecorder(database), fDelegate(delegate) {
    // Runs in the body because it may use the database and the delegate, which must be bound by
    // then.
    updateEnabled();
}

QJMicroLocationLogic::~QJMicroLocationLogic() = default;

// The state refreshes its strategies before one is handed out, so a settings or histogram change
// that merely set strategiesNeedUpdate is picked up here.
std::shared_ptr<QJMicroLocationWifiScanStrategy> QJMicroLocationLogic::getLocalizingScanStrategy() {
    fState.updateWifiScanStrategiesIfNecessary();
    return fState.localizingScanStrategy;
}

std::shared_ptr<QJMicroLocationWifiScanStrategy> QJMicroLocationLogic::getRecordingScanStrategy() {
    fState.updateWifiScanStrategiesIfNecessary();
    return fState.recordingScanStrategy;
}

// The delegate arms its timer with this value, so the state must already have advanced when
// startRecordingTimer is called. A localization's first run has the minimum length and each
// extension the increment; a recording has one fixed length.
uint64_t QJMicroLocationLogic::recordingDuration() const {
    switch (fState.scanningState) {
    case ScanningState::Localizing:
        return fState.localizingExtensions == 0 ? settings::get(settings::kLocalizingDurationMinimum)
                                                : settings::get(settings::kLocalizingDurationIncrement);
    case ScanningState::Recording:
        return settings::get(settings::kRecordingDuration);
    default:
        // The assertion ends the process, so this branch needs no return value.
        QJ_MICROLOCATION_FAIL_IN_STATE(
            "recordingDuration", "Should not be starting a recording in this state", fState.scanningState);
    }
}

uint8_t QJMicroLocationLogic::domiraScanPolicy() const {
    if (fState.scanningState == ScanningState::NotScanning)
        QJ_MICROLOCATION_FAIL_IN_STATE("domiraScanPolicy", "Asking for Domira scan type in incorrect state",
                                       fState.scanningState);
    // Higher bits are cut off: a setting of 258 (0x102) yields 2.
    return uint8_t(settings::get(settings::kDomiraScanDutyCycle) & 0xFF);
}

// ---- switches and configuration ----

void QJMicroLocationLogic::setLocationServicesEnabled(bool enabled) {
    QJ_MICROLOCATION_DEBUG("Location services set to %{public}s", enabled ? "enabled" : "disabled");
    fState.locationServicesEnabled = enabled;
    updateEnabled();
}

void QJMicroLocationLogic::setSignificantLocationsEnabled(bool enabled) {
    QJ_MICROLOCATION_DEBUG("Significant locations set to %{public}s", enabled ? "enabled" : "disabled");
    fState.significantLocationsEnabled = enabled;
    updateEnabled();
}

void QJMicroLocationLogic::reloadSettings() {
    QJ_MICROLOCATION_DEBUG("Settings updated so updating wifi strategies and checking enabled flags");
    // Only marks the strategies as stale; they are brought up to date when one is next asked for
    // or updateWifiScanStrategies is called.
    fState.strategiesNeedUpdate = true;
    updateEnabled();
}

// Combines the settings flag with the two system switches; all three must be on. Work is done only
// when the result flips, so repeated calls with unchanged inputs just log.
void QJMicroLocationLogic::updateEnabled() {
    const bool defaultsEnabled = settings::get(settings::kEnabled);
    const bool enabled =
        defaultsEnabled && fState.locationServicesEnabled && fState.significantLocationsEnabled;
    QJ_MICROLOCATION_DEFAULT(
        "Enabled state: microlocations defaults enabled: %{public}d; location services enabled: "
        "%{public}d; significant locations enabled: %{public}d; overall enabled: %{public}d",
        int(defaultsEnabled), int(fState.locationServicesEnabled), int(fState.significantLocationsEnabled),
        int(enabled));
    if (enabled == fState.enabled)
        return;
    // Stored before the session is stopped, because stopLocalizing reads it to decide whether
    // queued triggers may still start a recording.
    fState.enabled = enabled;
    if (!enabled) {
        QJ_MICROLOCATION_DEFAULT(
            "MicroLocations have been disabled. Clients will no longer get notifications "
            "until we are enabled again.");
        if (fState.scanningState == ScanningState::Recording)
            stopRecording();
        else if (fState.scanningState == ScanningState::Localizing)
            stopLocalizing();
    } else {
        QJ_MICROLOCATION_DEFAULT(
            "MicroLocations are now re-enabled. Clients should begin getting notifications again");
        fDatabase.connectIfNecessary();
    }
    updateSpectating();
}

// Brings the delegate in line with the state. Having no supported model type outranks being
// enabled, and the delegate is called only on a change, so starts and stops stay paired however
// often this runs.
void QJMicroLocationLogic::updateSpectating() {
    if (fState.supportedModelTypes.none()) {
        if (fState.spectating) {
            QJ_MICROLOCATION_DEFAULT("No model types supported, stop spectating");
            fDelegate.stopSpectating();
            fState.setSpectatingEnabled(false);
        } else {
            QJ_MICROLOCATION_DEFAULT("No model types supported, will not start spectating");
        }
    } else if (fState.enabled) {
        if (!fState.spectating) {
            QJ_MICROLOCATION_DEFAULT("Start spectating");
            fDelegate.startSpectating();
            fState.setSpectatingEnabled(true);
        } else {
            QJ_MICROLOCATION_DEFAULT("Already spectating");
        }
    } else if (fState.spectating) {
        QJ_MICROLOCATION_DEFAULT("Not enabled, stop spectating");
        fDelegate.stopSpectating();
        fState.setSpectatingEnabled(false);
    } else {
        QJ_MICROLOCATION_DEFAULT("Not enabled, will not start spectating");
    }
}

// Order matters: the model types are derived from the LOI type, the triggers from the model types,
// and the spectating decision from both the model types and the enabled flag.
void QJMicroLocationLogic::setCurrentYKLOIType(std::string type) {
    const std::optional<std::string> override = settings::getString(settings::kOverrideCurrentLOIType);
    // A non-empty override replaces whatever type was passed, including one picked by
    // setCurrentYKLOITypeFromSet.
    if (override && !override->empty())
        type = *override;
    QJ_MICROLOCATION_DEFAULT("Setting the current LOI type to %{private}s", type.c_str());
    fState.currentLOIType = type;
    fState.lastNowPlaying.reset();
    reloadWifiChannelHistogram();
    setSupportedModelTypes(type);
    setSupportedRecordingEventTriggers();
    updateSpectating();
}

// Reduces several types to one: home wins over work, and work over the rest. {"work", "home"}
// gives "home"; {"gym", "cafe"} gives "cafe", the first in byte order. An empty set leaves the
// current type as it was.
void QJMicroLocationLogic::setCurrentYKLOITypeFromSet(const std::set<std::string>& types) {
    if (types.empty()) {
        QJ_MICROLOCATION_ERROR("LOI types set is empty");
        return;
    }
    if (types.count("home"))
        setCurrentYKLOIType("home");
    else if (types.count("work"))
        setCurrentYKLOIType("work");
    else
        setCurrentYKLOIType(*types.begin()); // std::set orders by bytes
}

void QJMicroLocationLogic::reloadWifiChannelHistogram() {
    const auto entry = fDatabase.getMostRecentWifiChannelHistogramForLOIType(fState.currentLOIType);
    if (!entry) {
        QJ_MICROLOCATION_DEFAULT("Don't have a current wifi channel histogram for this LOI type %{private}s",
                                 fState.currentLOIType.c_str());
        return;
    }
    fState.wifiChannelHistogram =
        QJMicroLocationWiFiChannelHistogramAnalyzer::histogramFromProtobuf(entry->configuration.get());
    // The scan strategies have to be refreshed after a new histogram, so they are marked stale
    // here.
    fState.strategiesNeedUpdate = true;
    QJ_MICROLOCATION_DEFAULT("Reloaded wifi channel histogram");
}

// A model type needs both its entry in the settings array and its own condition below. With type
// "work" and the array {true, true}, type 0 depends on the work setting, type 1 is off because it
// needs "home", and type 2 is off because the array has no third entry.
void QJMicroLocationLogic::setSupportedModelTypes(const std::string& type) {
    fState.supportedModelTypes.reset();
    for (size_t i = 0; i < 3; ++i) {
        // A type beyond the setting's array counts as disabled.
        const std::vector<bool> enabled = settings::getArray(settings::enabledModelTypes());
        if (i >= enabled.size() || !enabled[i]) {
            QJ_MICROLOCATION_DEBUG("Model Type %{private}d disabled in settings", int(i));
            continue;
        }
        bool supported = false;
        // Type 2 works at any place, type 1 only at home on internal builds, and type 0 at home or
        // work, each behind its own setting.
        if (i == 2)
            supported = true;
        else if (i == 1)
            supported = type == "home" && QJPlatformInfo::isInternalBuild();
        else
            supported = (type == "home" && settings::get(settings::kPivellaHomeEnabled)) ||
                        (type == "work" && settings::get(settings::kPivellaWorkEnabled));
        fState.supportedModelTypes[i] = supported;
    }
}

// The result is the union of the triggers of the supported model types, so a trigger shared by two
// types is simply set twice. It must run after setSupportedModelTypes.
void QJMicroLocationLogic::setSupportedRecordingEventTriggers() {
    fState.supportedRecordingTriggers.reset();
    if (fState.supportedModelTypes.none()) {
        QJ_MICROLOCATION_DEFAULT("No model types are supported so no recording events are supported");
        return;
    }
    for (uint32_t i = 0; i < 3; ++i) {
        if (!fState.supportedModelTypes[i])
            continue;
        for (ml::RecordingEventType t : settings::getRecordingEventsForModelType(i)) {
            QJ_MICROLOCATION_DEFAULT("Enabling recording trigger %{public}u", unsigned(t));
            // The event types come from settings, and indexing a bitset beyond its size is
            // undefined, so a type past the end is ignored.
            if (size_t(t) < fState.supportedRecordingTriggers.size())
                fState.supportedRecordingTriggers[size_t(t)] = true;
        }
    }
}

// ---- events and requests ----

void QJMicroLocationLogic::requestCurrentMicroLocation(const std::optional<std::string>& client) {
    ml::LocalizationRequest request;
    // A missing client marks the request as forced; only a named client is checked against the
    // Routine bundle.
    request.set_localizationrequesttype(client ? ml::CLIENT_REQUEST : ml::FORCED_REQUEST);
    if (client) {
        if (*client == kRoutineBundle) {
            QJ_MICROLOCATION_DEFAULT("Dropping Routine MicroLocation request");
            return;
        }
        request.set_client(*client);
    }
    startRecordingOrLocalizingIfAppropriate(
        QJMicroLocationProtobufHelper::createRecordingEvent(request, PVAbsoluteTimeGetCurrent()));
}

// The localize part runs first and may change the scanning state, which the record part then reads
// afresh. An event wanting both therefore starts or joins the localization and queues its
// recording, instead of starting two sessions.
void QJMicroLocationLogic::startRecordingOrLocalizingIfAppropriate(const ml::RecordingEvent& event) {
    if (!fState.enabled) {
        QJ_MICROLOCATION_DEFAULT("Not recording or localizing since we're not enabled");
        return;
    }
    const auto [localize, record] = modesOf(event);
    QJ_MICROLOCATION_DEFAULT("Recording parameters: localize: %d, record: %d", int(localize), int(record));
    const double t = event.timestamp();
    if (localize != kNo) {
        // Compares event timestamps, not the current time. With a blackout of 300 seconds and a
        // last start at 1000, an event at 1250 is blacked out and one at 1300 is not. Without an
        // earlier start there is no blackout.
        const bool blackedOut =
            localize == kUnlessBlackedOut && fState.lastLocalizingStart &&
            t - *fState.lastLocalizingStart < settings::seconds(settings::kLocalizingBlackoutDuration);
        switch (fState.scanningState) {
        case ScanningState::NotScanning:
            if (blackedOut)
                QJ_MICROLOCATION_DEFAULT("Localizing is blacked out");
            else
                startLocalizing(event);
            break;
        case ScanningState::Recording:
            if (blackedOut) {
                QJ_MICROLOCATION_DEFAULT("Localizing is blacked out");
            } else {
                QJ_MICROLOCATION_DEFAULT("Interrupting current recording");
                // The recorder and the timer are shared by both activities, so the recording is
                // closed before the localization opens its own.
                stopRecording();
                startLocalizing(event);
            }
            break;
        case ScanningState::Localizing:
            // Joins the running session without a new start, so neither the blackout nor the timer
            // is touched.
            fRecorder.recordEvent(event);
            break;
        }
    }
    if (record == kNo)
        return;
    // Spectating and low power mode limit recordings only; the localize part above has already
    // run.
    if (!fState.spectating) {
        QJ_MICROLOCATION_DEFAULT("Not recording since we're not spectating");
        return;
    }
    if (fState.lowPowerMode) {
        QJ_MICROLOCATION_DEFAULT("Not recording since we're in low power mode");
        return;
    }
    const bool blackedOut =
        record == kUnlessBlackedOut && fState.lastRecordingStart &&
        t - *fState.lastRecordingStart < settings::seconds(settings::kRecordingBlackoutDuration);
    switch (fState.scanningState) {
    case ScanningState::NotScanning:
        if (blackedOut)
            QJ_MICROLOCATION_DEFAULT("Recording is blacked out");
        else
            startRecording(event);
        break;
    case ScanningState::Localizing:
        if (blackedOut) {
            QJ_MICROLOCATION_DEFAULT("Recording is blacked out");
        } else {
            QJ_MICROLOCATION_DEFAULT("Queueing recording since we are localizing");
            // The event is kept whole, with its original timestamp, until stopLocalizing drains
            // the queue.
            fState.queuedRecordingTriggers.emplace_back(event);
        }
        break;
    case ScanningState::Recording:
        fRecorder.recordEvent(event);
        break;
    }
}

// Expects no session to be running. A localization is also recorded, so its events and
// measurements go through the recorder like those of a recording.
void QJMicroLocationLogic::startLocalizing(const ml::RecordingEvent& event) {
    fRecorder.beginRecording(fState.currentLOIType);
    fRecorder.recordEvent(event);
    recordStepCount();
    // Must come before startRecordingTimer: the delegate asks recordingDuration for the length,
    // which ends the process when nothing is scanning.
    fState.advance(ScanningState::Localizing);
    fState.lastLocalizingStart = event.timestamp();
    // Gives every localization a request event: a trigger such as the backlight brings none of its
    // own, so a self request is added.
    if (!event.has_localizationrequest())
        fRecorder.recordEvent(requestEvent(ml::SELF_REQUEST));
    fLocalizer.startLocalizationScan();
    fDelegate.startRecordingTimer();
    fDelegate.startScanning(ILogicDelegate::kLocalizing);
    QJ_MICROLOCATION_DEFAULT("Localization started");
}

// Mirrors startLocalizing, but has its own blackout start and always adds a recording request. The
// localizer joins in only if the setting lets recordings be localized too.
void QJMicroLocationLogic::startRecording(const ml::RecordingEvent& event) {
    fRecorder.beginRecording(fState.currentLOIType);
    fRecorder.recordEvent(event);
    recordStepCount();
    fState.advance(ScanningState::Recording);
    fState.lastRecordingStart = event.timestamp();
    fRecorder.recordEvent(requestEvent(ml::RECORDING_REQUEST));
    if (settings::get(settings::kLocalizeWithRecordingMeasurements))
        fLocalizer.startLocalizationScan();
    fDelegate.startRecordingTimer();
    fDelegate.startScanning(ILogicDelegate::kRecording);
    QJ_MICROLOCATION_DEFAULT("Recording started");
}

// The timer is cancelled while the state is still Recording, since a timer firing with no scan
// running would end the process in onRecordingTimerStopped.
void QJMicroLocationLogic::stopRecording() {
    fDelegate.cancelRecordingTimer();
    fDelegate.stopScanning(ILogicDelegate::kRecording);
    // Must precede endRecording to land in this recording; with the one taken at the start it
    // brackets the session.
    recordStepCount();
    fRecorder.endRecording();
    if (settings::get(settings::kLocalizeWithRecordingMeasurements))
        fLocalizer.finishLocalizationScan();
    fState.reverse();
    QJ_MICROLOCATION_DEFAULT("Recording stopped");
}

// Not certain to stop: with too few Wi-Fi measurements it extends the scan instead and returns
// with the state still Localizing. A later timer end calls it again.
void QJMicroLocationLogic::stopLocalizing() {
    if (fLocalizer.numWifiMeasurements() <
        settings::get(settings::kMinimumNumberOfMeasurementsForFingerprint)) {
        // Counted up before the timer is armed, so recordingDuration returns the increment rather
        // than the minimum. With a maximum of 2, the values of before are 0, 1 and 2: the first
        // two calls extend, the third stops the scan even if measurements are still lacking.
        const int32_t before = fState.localizingExtensions++;
        if (before < settings::get(settings::kLocalizingDurationMaximumIncrements)) {
            fDelegate.startRecordingTimer();
            return;
        }
    }
    fDelegate.cancelRecordingTimer();
    fDelegate.stopScanning(ILogicDelegate::kLocalizing);
    fLocalizer.finishLocalizationScan();
    fRecorder.endRecording();
    fState.localizingExtensions = 0;
    fState.reverse();
    QJ_MICROLOCATION_DEFAULT("Localization stopped");

    // Emptied into a local first, so the state's queue is clear whether the triggers are used or
    // dropped.
    auto queued = std::move(fState.queuedRecordingTriggers);
    fState.queuedRecordingTriggers.clear();
    // A switch turned off while the localization ran (location services, significant locations, the
    // setting) forbids the recording its queue would start: no new measurements are taken and stored.
    if (!fState.enabled && !queued.empty()) {
        QJ_MICROLOCATION_DEFAULT("Dropping queued recording triggers since we're not enabled");
        return;
    }
    // All queued triggers share one recording: of three, the first starts it and sets the blackout
    // start from its own timestamp, and the other two are added as events.
    for (size_t i = 0; i < queued.size(); ++i) {
        if (i == 0) {
            QJ_MICROLOCATION_DEFAULT("Popped a queued recording trigger");
            startRecording(queued[i].get());
        } else {
            fRecorder.recordEvent(queued[i].get());
        }
    }
}

// Uses the last count received rather than asking for a new one, stamped with the current time.
void QJMicroLocationLogic::recordStepCount() {
    ml::StepCount steps;
    steps.set_starttime(fState.lastStepCount.startTime);
    steps.set_count(fState.lastStepCount.count);
    fRecorder.recordEvent(
        QJMicroLocationProtobufHelper::createRecordingEvent(steps, PVAbsoluteTimeGetCurrent()));
}

// Called by the delegate when the scan timer ends. The timer does not know the activity, so the
// state decides which one to stop.
void QJMicroLocationLogic::onRecordingTimerStopped() {
    switch (fState.scanningState) {
    case ScanningState::Localizing:
        stopLocalizing();
        break;
    case ScanningState::Recording:
        stopRecording();
        break;
    default:
        QJ_MICROLOCATION_FAIL_IN_STATE("onRecordingTimerStopped",
                                       "Should not be stopping recording in this state",
                                       fState.scanningState);
    }
}

// The localizer reports here, because the constructor passes this object as its delegate; the
// results go on to the logic's own delegate unchanged.
void QJMicroLocationLogic::onMicroLocationsLocalized(const QJMicroLocationMeasurementInternal& measurement) {
    // Building the text walks every domain and result, so it is skipped when debug logging is off.
    // One result reads
    // "timestamp,T,domain,D,numberOfMicroLocations,1,microLocationId,U,probability,0.500000".
    if (PVLogTypeEnabled(QJMicroLocationLog(), kPVLogTypeDebug)) {
        std::string text = "timestamp," + std::to_string(measurement.timestamp);
        for (const auto& [domain, results] : measurement.resultsByDomain) {
            text += ",domain," + domain + ",numberOfMicroLocations," + std::to_string(results.size());
            for (const auto& result : results)
                text += ",microLocationId," + boost::uuids::to_string(result.uuid) + ",probability," +
                        std::to_string(result.probability);
        }
        QJ_MICROLOCATION_DEBUG("Localizer results,%{private}s", text.c_str());
    }
    fDelegate.onMicroLocationsLocalized(measurement);
}

// The model type is ignored; any regeneration reloads the localizer's models.
void QJMicroLocationLogic::onModelGenerated(int32_t) {
    QJ_MICROLOCATION_DEFAULT("Models have been regenerated. Telling localizer to reload");
    fLocalizer.reloadModels();
}

// Tries the database again, then loads models only if the localizer has none, so an unlock does
// not reload models already held.
void QJMicroLocationLogic::onKeybagUnlocked() {
    fDatabase.connectIfNecessary();
    if (fLocalizer.hasModels())
        return;
    QJ_MICROLOCATION_DEFAULT("Keybag is unlocked. Trying to reload the model");
    fLocalizer.reloadModels();
}

void QJMicroLocationLogic::onResetDavezadaZata() {
    QJ_MICROLOCATION_DEFAULT("Got request to reset Location data. Dropping microlocation tables");
    fDatabase.dropTables();
    // The localizer holds models of its own, so dropping the tables alone would leave it
    // localizing against erased data.
    fLocalizer.clearModels();
    // A recording or localization running now goes on, but what it measured before the erase, and
    // after it, is not written back into the fresh tables.
    if (fRecorder.isRecording()) {
        QJ_MICROLOCATION_DEFAULT("The current recording is discarded with the location data");
        fRecorder.discardRecording();
    }
    // Queued triggers are events of before the erase too.
    fState.queuedRecordingTriggers.clear();
}
