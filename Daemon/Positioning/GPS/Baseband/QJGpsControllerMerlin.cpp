/*
 * Extends the Kestrel controller with motion, terrain and signal aiding, SUPL, time transfer and
 * operating modes. Construction reads the settings and builds the helpers; a session start runs
 * Kestrel's start and then switches the aids on, and a stop switches them off before Kestrel
 * stops. QMI notifications and comm events arrive here first, and kinds not handled go on to
 * Kestrel. Session state and helpers are shared under the base's mutex, which is locked again in
 * nested calls. Helpers that depend on a setting, on SUPL or on a non-isolated universe may be
 * null, so their users test them.
 */
#include "Daemon/Positioning/GPS/Baseband/QJGpsControllerMerlin.h"

#include "Daemon/Core/FileDownload/QJFileUpdate.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Motion/Odometer/QJGpsOdometryInterface.h"
#include "Daemon/Motion/PedometerAssistance/QJGNSSPedometerAssistanceController.h"
#include "Daemon/Positioning/GPS/AssistanceFiles/QJGnssAssistanceServer.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceConversions.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceSerializer.h"
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistantTypes.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsAltitudeFilter.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"
#include "Daemon/Positioning/GPS/Baseband/QJImdHelper.h"
#include "Daemon/Positioning/GPS/CPI/QJGpsCpiHandler.h"
#include "Daemon/Positioning/GPS/Metrics/QJGnssMTX.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManagerProtocol.h"
#include "Daemon/Positioning/GPS/ScheduledDwell/QJScheduledDwellController.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrGpsDeviceShim.h"
#include "Daemon/Positioning/Heron/QJPGnssAssistance.pb.h"
#include "Daemon/Positioning/Tiles/Manager/QJDigitalElevationModelEnvironment.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifier.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

using namespace QJQmiClientManager_Type;
using QmiNotification = QJQmiClientManager_Type::Notification;

namespace {

// An integer setting stored as an on/off value: on exactly when it is 1.
bool readSwitch(const char* key, bool& out) {
    // A missing key leaves the output untouched, so the caller's default holds. Values such as 2
    // or -1 read as off.
    int value = 0;
    if (!QJDaemonSettings::instance()->get(key, value))
        return false;
    out = value == 1;
    return true;
}

} // namespace

// The order matters: each switch is read before the helper that depends on it is built, and
// callbacks into the controller are set up after the settings they rely on.
QJGpsControllerMerlin::QJGpsControllerMerlin(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJGpsControllerKestrel(std::move(universe)) {
    fSupportsTimeTransfer = QJPlatformInfo::supportsGpsTimeTransfer();
    fSupportsSupl = QJPlatformInfo::supportsSupl();
    fAltitudeFilter = std::make_unique<QJGpsAltitudeFilter>();
    if (!this->universe()->isIsolated()) {
        fCpiHandler = std::make_unique<QJGpsCpiHandler>(this->universe());
        // The handler keeps its own copy of this permission; setupFixOperatingMode writes it again
        // whenever the mode changes.
        fCpiHandler->fCpiAllowed = fCpiHandlerWifiAllowed;
    }
    // Only where SUPL is supported: elsewhere the carrier's settings would enable it and it would set up
    // SUPL in a baseband that has none (setupSupl configures it at the end).
    if (fSupportsSupl)
        fSuplHelper = createSuplHelper();
    GPS_LOG_DEBUG("Fire up GpsControllerMerlin.");

    // The integrity file lies beside the predicted-orbit file on the assistance host.
    fRtiUrl = QJGnssAssistanceServer() + "/xtra/xtra3int.bin";
    // The default is in place first, so the setting only has to exist where another source is
    // wanted.
    QJDaemonSettings::instance()->getExact("GpsRtiUrl", fRtiUrl);
    setUpRti();

    if (fSupportsSupl) {
        // Both masks get the bits, because onSleep and onWake each replace the whole mask in the
        // engine; with them in one mask only, SUPL events would be lost in the other state.
        fWakeEventReportMask |= kSuplEventReportBits;
        fSleepEventReportMask |= kSuplEventReportBits;
    }
    int highRate = 1;
    if (QJDaemonSettings::instance()->getExact("GpsUseHighRateInertialAiding", highRate))
        fUseHighRateInertialAiding = highRate == 1;
    // Passed on after the setting is read, so the engine's manager and the batch sizes chosen
    // further down follow the same switch.
    if (fQmiPdsManager)
        fQmiPdsManager->setUseEnhancedNavConfig(fUseHighRateInertialAiding);
    registerMerlinNotifications();

    readSwitch("DemEnable", fDemEnabled);
    // The terrain model under each fix: it reaches the tiles manager, so an isolated universe has none.
    if (fDemEnabled && !this->universe()->isIsolated())
        fDem = QJDigitalElevationModelEnvironment::createModel(this->universe());
    int imd = 0;
    if (QJDaemonSettings::instance()->getExact("ImdCoexEnable", imd)) {
        GPS_LOG_DEBUG("Enabling IMD co-ex functionality.");
        fImdCoexEnabled = imd == 1;
    }
    // Only the helper is made here; setupImdHelper attaches its action later, once the other
    // settings have been read.
    if (fImdCoexEnabled)
        fImd = std::make_unique<QJImdHelper>(this->universe(), nullptr);
    readMerlinSettings();

    // The callbacks hold a weak reference, so they neither keep the token alive nor act once it
    // has been released.
    std::weak_ptr<bool> alive = fMerlinAlive;
    fPedometerAssistance = QJGNSSPedometerAssistanceController::CreatePedometerAssistanceController(
        this->universe(),
        [this, alive](const QJGNSSPedometerAssistanceCommand& command) {
            if (alive.lock())
                injectAssistancePedometerSpeed(command);
        },
        [this, alive](const QJGNSSPedometerConstraintAssistanceCommand& command) {
            if (alive.lock())
                injectAssistancePedometerSpeedConstraint(command);
        },
        // An isolated universe has none of the services its notifier clients would reach.
        this->universe()->isIsolated()
            ? QJGNSSPedometerAssistanceController::LinkFactory(
                  [](QJGNSSPedometerAssistanceController&, const std::shared_ptr<QJIntersiloUniverse>&) {
                      return nullptr;
                  })
            : QJGNSSPedometerAssistanceController::defaultLinks());
    fScheduledDwellController = QJScheduledDwellController::CreateScheduledDwellController(
        this->universe(), [this, alive](const QJScheduledDwellCommand& command) {
            if (alive.lock())
                injectAssistanceScheduledDwell(command);
        });
    setUpOdometry();
    if (fUseHighRateInertialAiding) {
        // 25 samples at an interval of 0.01 fill a batch every 0.25, for the accelerometer and,
        // nearly, for the gyroscope.
        fAccelSamplesPerBatch = fGyroSamplesPerBatch = 25;
        fAccelSampleInterval = 0.01;
        fGyroSampleInterval = 0.0100001000010000;
    }
    if (fImdCoexEnabled)
        setupImdHelper();

    createGpsAssistantClient();
    setupSupl();
    // The Wi-Fi and cell providers' clients live as long as the controller and register only during a
    // cellular emergency.
    if (!this->universe()->isIsolated()) {
        // The callback gets the controller as a raw pointer, so this client must not outlive it;
        // the destructor drops it explicitly.
        fWifiLocationClient = QJLocationProvider_Type::Client::create(
            "QJWifiLocationProviderAdapter", this->universe(),
            [](int, const QJLocationProvider_Type::Notification& n,
               const QJLocationProvider_Type::NotificationData& d, void* c) {
                QJCallbackProfilerSetName("QJGpsControllerMerlin::onWifiLocationProviderNotification");
                const PVTraceActivity activity(
                    "QJ: QJGpsControllerMerlin::onWifiLocationProviderNotification");
                if (n == QJLocationProvider_Type::kNotificationLocation)
                    static_cast<QJGpsControllerMerlin*>(c)->onWifiLocationProviderNotification(d.location);
            },
            this);
        fCellLocationClient = QJLocationProvider_Type::Client::create(
            "QJUnifiedCellLocationProviderAdapter", this->universe(),
            [](int, const QJLocationProvider_Type::Notification& n,
               const QJLocationProvider_Type::NotificationData& d, void* c) {
                QJCallbackProfilerSetName("QJGpsControllerMerlin::onCellLocationProviderNotification");
                const PVTraceActivity activity(
                    "QJ: QJGpsControllerMerlin::onCellLocationProviderNotification");
                if (n == QJLocationProvider_Type::kNotificationLocation)
                    static_cast<QJGpsControllerMerlin*>(c)->onCellLocationProviderNotification(d.location);
            },
            this);
    }
}

// Releases the objects that can call back into the controller while its other members still exist.
// Left to member destruction, the outcome would hang on the order of declaration.
QJGpsControllerMerlin::~QJGpsControllerMerlin() {
    *fMerlinAlive = false;
    fGpsAssistantClient.reset();
    fWifiLocationClient.reset();
    fCellLocationClient.reset();
    fScheduledDwellController.reset();
    fPedometerAssistance.reset();
    fStepCountClient.reset();
    fCpiHandler.reset();
    fRtiFileUpdate.reset();
    fAltitudeFilter.reset();
}

void QJGpsControllerMerlin::injectAssistanceScheduledDwell(const QJScheduledDwellCommand& command) {
    QJZephyrGpsDeviceShim::injectAssistanceScheduledDwell(command, fQmiPdsManager);
}

void QJGpsControllerMerlin::injectAssistancePedometerSpeed(const QJGNSSPedometerAssistanceCommand& command) {
    // Counted before the command is handed on, so the metric tells how many requests were made,
    // not how many the engine took.
    ++fSessionMetrics.fAlongTrackVelocityRequestCount;
    QJZephyrGpsDeviceShim::injectAssistancePedometerSpeed(command, fQmiPdsManager);
}

void QJGpsControllerMerlin::injectAssistancePedometerSpeedConstraint(
    const QJGNSSPedometerConstraintAssistanceCommand& command) {
    ++fSessionMetrics.fSpeedConstraintRequestCount;
    QJZephyrGpsDeviceShim::injectAssistancePedometerSpeedConstraint(command, fQmiPdsManager);
}

// Brings the terrain model, the altitude filter and Kestrel to the same airborne state under one
// lock, so no fix is processed with only some of them switched.
void QJGpsControllerMerlin::updateAirborneActivity(bool airborne) {
    MutexLock lock(mutex());
    // Logged before the change, so the line shows the previous state and not the argument.
    GPS_LOG("QJGCMerlin,fIsAirborne,%d", fIsAirborne);
    if (fDem)
        fDem->setAirborneActivity(airborne);
    fAltitudeFilter->setIsAirborne(airborne);
    QJGpsControllerKestrel::updateAirborneActivity(airborne);
}

// Overrides the defaults from the settings. Counts and intervals that must be positive are
// checked: a GpsGlcdInterval of 0 or -5 is ignored and the default stays.
void QJGpsControllerMerlin::readMerlinSettings() {
    auto settings = QJDaemonSettings::instance();
    int value = 0;
    // Any value is taken: 0 pulses turns the output off at every pulse.
    settings->getExact("GPSTTNumPulses", fTimeTransferNumPulses);
    if (settings->getExact("GPSTTRepeatInterval", value) && value > 0)
        fTimeTransferRepeatInterval = value;
    // The pedestrian motion path stays on whatever the value; only a 1 says so in the log.
    if (settings->getExact("GpsUseXpi", value) && value == 1)
        GPS_LOG_DEBUG("Enabling pedestrian XPI functionality.");
    if (settings->getExact("GpsGlcdNumStepsRequired", value) && value > 0)
        fGlcdNumStepsRequired = value;
    if (settings->getExact("GpsGlcdInterval", value) && value > 0)
        fGlcdInterval = value;
    settings->getExact("GpsLogBarometer", fLogBarometer);
    settings->getExact("ExternalAltitudeFeedbackEnable", fExternalAltitudeFeedbackEnable);
    settings->getExact("ExternalAltitudeToClientEnable", fExternalAltitudeToClientEnable);
    settings->getExact("AltFeedbackInDriveEnable", fAltFeedbackInDriveEnable);
    // The switch only: whether the step-count service is there is asked at each start, since the
    // service may come after the controller.
    fStepCountEnabled = true;
    readSwitch("StepCountEnable", fStepCountEnabled);

    GPS_LOG_DEBUG("GpsUseHighRateInertialAiding,%d", fUseHighRateInertialAiding);
    GPS_LOG_DEBUG("GPSTTNumPulses,%d", fTimeTransferNumPulses);
    GPS_LOG_DEBUG("GPSTTRepeatInterval,%.1lf", fTimeTransferRepeatInterval);
    GPS_LOG_DEBUG("GLCD,GpsGlcdNumStepsRequired,%d", fGlcdNumStepsRequired);
    GPS_LOG_DEBUG("GLCD,GpsGlcdInterval,%d", fGlcdInterval);
    GPS_LOG_DEBUG("DEM,DemEnable,%d", fDemEnabled);
    GPS_LOG_DEBUG("IMD,ImdCoexEnable,%d", fImdCoexEnabled);
    GPS_LOG_DEBUG("GBRO,GpsLogBarometer,%d", fLogBarometer);
    GPS_LOG_DEBUG("GBRO,ExternalAltitudeFeedbackEnable,%d", fExternalAltitudeFeedbackEnable);
    GPS_LOG_DEBUG("GBRO,ExternalAltitudeToClientEnable,%d", fExternalAltitudeToClientEnable);
    GPS_LOG_DEBUG("GBRO,AltFeedbackInDriveEnable,%d", fAltFeedbackInDriveEnable);
    GPS_LOG_DEBUG("StepCountEnable,%d", fStepCountEnabled);
    GPS_LOG_DEBUG("fWakeEventReportRequestMask,%u,fSleepEventReportRequestMask,%u", fWakeEventReportMask,
                  fSleepEventReportMask);
}

// Installs exactly one of two odometry sources. Only "Smoother" selects the smoother; "GPSChip"
// and unknown names are logged and end up with the subsampler.
void QJGpsControllerMerlin::setUpOdometry() {
    std::string odometry = "SubSample";
    QJDaemonSettings::instance()->getExact("GPSOdometryType", odometry);
    fOdometryInterface = std::make_unique<QJGpsOdometryInterface>();
    if (odometry == "Smoother") {
        fOdometryType = OdometryType::kSmoother;
        fOdometryInterface->installSmoother();
        GPS_LOG_DEBUG("GPSOdometryType: Smoother");
    } else {
        if (odometry == "GPSChip")
            GPS_LOG_DEBUG("GPSOdometryType: GPSChip");
        else if (odometry != "SubSample")
            GPS_LOG_FAULT("Invalid type for GPSOdometryType");
        fOdometryType = OdometryType::kSubSample;
        fOdometryInterface->installSubsampler();
        GPS_LOG_DEBUG("GPSOdometryType: SubSample");
    }
}

// Adds Merlin's notifications to the list the controller keeps and registers them with the client
// if there is one. The list is filled even without a client.
void QJGpsControllerMerlin::registerMerlinNotifications() {
    std::vector<QmiNotification> extra = {kNotificationDpoState, kNotificationSvUseInFix,
                                          kNotificationEngineOff};
    // Asked for only where the platform supports time transfer; elsewhere the pulse notification
    // is never registered.
    if (fSupportsTimeTransfer)
        extra.push_back(kNotificationTimeTransfer);
    for (QmiNotification n : {kNotificationGpsServiceState, kNotificationSpoofingReport,
                              kNotificationXtraInjected, kNotificationXtraNotInjected})
        extra.push_back(n);
    for (QmiNotification n : extra) {
        fRegisteredNotifications.push_back(n);
        if (fQmiPdsClient)
            fQmiPdsClient->registerForNotification(n);
    }
}

// Kestrel's shutdown stops the session, which turns the pressure and step-count aiding off.
void QJGpsControllerMerlin::shutdown() {
    QJGpsControllerKestrel::shutdown();
    MutexLock lock(mutex());
    // Comes after Kestrel's shutdown, because stopping the session still reports to this helper
    // through periodicLocation.
    if (fImdCoexEnabled)
        teardownImdHelper();
    if (!fRtiDisabled && fRtiFileUpdate)
        fRtiFileUpdate->cancelUpdate();
}

// --- the interference helper --------------------------------------------------------------------------

void QJGpsControllerMerlin::setupImdHelper() {
    GPS_LOG("IMD: setupImdHelper");
    if (!fImd)
        return;
    std::weak_ptr<bool> alive = fMerlinAlive;
    // The action's result tells the helper whether the controller took the report: 0 if it did, -1
    // if the controller's token is gone.
    fImd->SetControllerAction(this, [this, alive](void*, bool associated, int32_t channel, bool afhApplied) {
        if (!alive.lock()) {
            GPS_LOG_FAULT("IMD: This is NULL in action block!");
            return int32_t(-1);
        }
        updateJammingStatus(associated, channel, afhApplied);
        return int32_t(0);
    });
}

// Takes the mutex although shutdown already holds it, so it can also be called by itself.
void QJGpsControllerMerlin::teardownImdHelper() {
    GPS_LOG("IMD: teardownImdHelper");
    MutexLock lock(mutex());
    if (!fImd)
        return;
    // The action is removed before the helper shuts down, so nothing it does while shutting down
    // reaches updateJammingStatus.
    fImd->SetControllerAction(this, nullptr);
    fImd->shutdown();
}

// Blanking needs three things at once: an association, a channel from 1 to 14 and a running
// session. Associated on channel 6 while running gives true; channel 36, or channel 6 without a
// session, gives false.
void QJGpsControllerMerlin::updateJammingStatus(bool actionAssociated, int32_t activeChannel,
                                                bool btJamStatus) {
    MutexLock lock(mutex());
    const bool is2GhzChannel = activeChannel >= 1 && activeChannel <= 14;
    const bool blanking = actionAssociated && is2GhzChannel && fLocationState == kRunning;
    GPS_LOG("IMD: action associated,%d,active channel,%d,is2GhzChannel,%d,controller state,%d,wlan blanking "
            "enable,%d,bt jam status,%d",
            int(actionAssociated), activeChannel, int(is2GhzChannel), int(fLocationState), int(blanking),
            int(btJamStatus));
    // Sent even when blanking is false, since that is how an earlier blanking gets switched off.
    if (fQmiPdsManager)
        fQmiPdsManager->sendWlanBlankingData(blanking, btJamStatus, activeChannel, false, false);
}

// --- operating mode -----------------------------------------------------------------------------------

void QJGpsControllerMerlin::setupFixOperatingMode(QJLocationProvider_Type::OperatingMode mode) {
    fOperatingMode = mode;
    // Modes 0 and 10 are the only ones taken. They differ here in the permission for the position
    // handler, granted in mode 0 and withdrawn in mode 10.
    if (mode == 0) {
        fCpiHandlerWifiAllowed = true;
    } else if (mode == 10) {
        fCpiHandlerWifiAllowed = false;
    } else {
        GPS_LOG_FAULT("Invalid operating mode %{public}d", mode);
        return;
    }
    if (fCpiHandler)
        fCpiHandler->fCpiAllowed = fCpiHandlerWifiAllowed;
    if (fQmiPdsManager)
        fQmiPdsManager->allowApBbTimeSync(true);
    // Accuracy, interval and timeout return to their defaults at each mode setup, so values from a
    // previous session do not leak into the next. The tracking start reads them from the members,
    // so this has to run first.
    setFixAccuracy(kDefaultFixAccuracy);
    setFixInterval(kDefaultFixInterval);
    setFixTimeout(kDefaultFixTimeout);
    setSessionOperatingMode(0);
}

// Brings a running session in line with the clients' present modes, or cuts a debounce short when
// a mode-0 client needs fixes again. In other states it does nothing.
void QJGpsControllerMerlin::reconfigureOperatingMode() {
    MutexLock lock(mutex());
    // The lowest mode among the location clients wins: with one client at 10 and one at 0, the
    // session runs in mode 0.
    const auto mode = minimumRegistrationValue(QJLocationProvider_Type::kNotificationLocation);
    if (fLocationState == kRunning) {
        if (mode == fOperatingMode)
            return;
        setupFixOperatingMode(mode);
        if (fQmiPdsManager) {
            // The running session is cancelled before the new one is requested, with the
            // parameters setupFixOperatingMode has just put in the members.
            fQmiPdsManager->sendCancelOngoingSession();
            fQmiPdsManager->startTrackingSessionWithTimeout(fFixTimeout, fFixInterval, fFixAccuracy,
                                                            fSessionOperatingMode);
        }
    } else if (fLocationState == kDebouncing && mode == 0) {
        // Only mode 0 ends the debounce early; for another mode the session waits for
        // handleDebounceTimer.
        setupFixOperatingMode(0);
        startLocation();
    }
}

// Only a client in mode 10 switches time transfer on; other modes leave its present configuration
// alone.
void QJGpsControllerMerlin::enableTimeTransferForMode(QJLocationProvider_Type::OperatingMode mode) {
    if (mode != 10)
        return;
    MutexLock lock(mutex());
    sendSetTimeTransferConfig(true);
}

bool QJGpsControllerMerlin::registerForNotification(int client, Notification n) {
    return registerForNotification(client, n, QJLocationProvider_Type::defaultRegInfo());
}

bool QJGpsControllerMerlin::registerForNotification(int client, Notification n, const RegInfo& info) {
    const bool registered = QJGpsControllerKestrel::registerForNotification(client, n, info);
    if (n != QJLocationProvider_Type::kNotificationLocation)
        return registered;
    // A lone client has no other registration to agree with. From the second one on, the lowest
    // mode may have changed, so the session is checked again.
    if (numberOfClientsForNotifications({n}) >= 2)
        reconfigureOperatingMode();
    // A refused registration must not switch time transfer on.
    if (registered)
        enableTimeTransferForMode(info.operatingMode);
    return registered;
}

// A client may change its mode without registering anew, so the session's mode is worked out again
// and time transfer is enabled if the new mode is 10.
bool QJGpsControllerMerlin::updateRegistrationInfoForClient(int client, Notification n, const RegInfo& info) {
    const bool updated = QJGpsControllerKestrel::updateRegistrationInfoForClient(client, n, info);
    if (updated && n == QJLocationProvider_Type::kNotificationLocation) {
        reconfigureOperatingMode();
        enableTimeTransferForMode(info.operatingMode);
    }
    return updated;
}

// Matters when location clients remain: the one that left may have been the one holding the mode
// down. With none left, or for another notification, Kestrel's result is all there is.
bool QJGpsControllerMerlin::unregisterForNotification(int client, Notification n) {
    const bool result = QJGpsControllerKestrel::unregisterForNotification(client, n);
    if (n != QJLocationProvider_Type::kNotificationLocation || numberOfClientsForNotifications({n}) == 0)
        return result;
    MutexLock lock(mutex());
    // If clients at 0 and 10 were registered and the one at 0 leaves, the lowest mode becomes 10
    // while the session still runs in 0. It is then stopped, and handleDebounceTimer can start
    // again for those who remain. A session in another mode is reconfigured in place.
    if (minimumRegistrationValue(n) != fOperatingMode) {
        if (fOperatingMode != 0)
            reconfigureOperatingMode();
        else
            stopLocation_nl();
    }
    return result;
}

bool QJGpsControllerMerlin::registerForNotificationInternal(Notification n) {
    switch (n) {
    case QJLocationProvider_Type::kNotificationLocation: {
        QJLocationProvider::registerForNotificationInternal(n);
        GPS_LOG_DEBUG("Client registered for location.");
        MutexLock lock(mutex());
        const auto mode = minimumRegistrationValue(n);
        // The client is registered, but a session in another mode than 0 does not interrupt the
        // debounce; handleDebounceTimer starts it afterwards.
        if (mode != 0 && fLocationState == kDebouncing)
            return true;
        setupFixOperatingMode(mode);
        return QJGpsController::registerForNotificationInternal(n);
    }
    // The registration is accepted and reported as a success, but no session is started for it.
    case QJLocationProvider_Type::kNotificationLocationBatched:
        QJLocationProvider::registerForNotificationInternal(n);
        GPS_LOG_FAULT("Client registered for batched.  Batched is no longer supported ");
        return true;
    case QJLocationProvider_Type::kNotificationNavigation:
        QJLocationProvider::registerForNotificationInternal(n);
        return true;
    // The registration is itself the signal: a client asking for the airborne activity turns the
    // airborne handling on, and withdrawing it turns it off.
    case QJLocationProvider_Type::kNotificationActivityTypeAirborne:
        QJLocationProvider::registerForNotificationInternal(n);
        updateAirborneActivity(true);
        return true;
    default:
        return QJGpsController::registerForNotificationInternal(n);
    }
}

bool QJGpsControllerMerlin::unregisterForNotificationInternal(Notification n) {
    switch (n) {
    case QJLocationProvider_Type::kNotificationActivityTypeAirborne:
        QJLocationProvider::unregisterForNotificationInternal(n);
        updateAirborneActivity(false);
        break;
    case QJLocationProvider_Type::kNotificationNavigation:
        QJLocationProvider::unregisterForNotificationInternal(n);
        break;
    case QJLocationProvider_Type::kNotificationLocation: {
        MutexLock lock(mutex());
        // During the debounce the session is already on its way down, so only the registration is
        // removed.
        if (fLocationState == kDebouncing) {
            QJLocationProvider::unregisterForNotificationInternal(n);
        } else if (fOperatingMode != 0) {
            // A mode-10 session has no debounce: the time synchronisation it served has ended.
            QJLocationProvider::unregisterForNotificationInternal(n);
            stopLocationImmediately_nl();
        } else {
            QJGpsController::unregisterForNotificationInternal(n);
        }
        break;
    }
    default:
        QJGpsController::unregisterForNotificationInternal(n);
        break;
    }
    return true;
}

// The base ends the debounce first. Clients that registered in the meantime, or stayed on after a
// mode change, then get a new session in their lowest mode.
void QJGpsControllerMerlin::handleDebounceTimer() {
    QJGpsController::handleDebounceTimer();
    if (hasClientsFor(QJLocationProvider_Type::kNotificationLocation)) {
        setupFixOperatingMode(minimumRegistrationValue(QJLocationProvider_Type::kNotificationLocation));
        startLocation();
    }
}

// --- sessions -----------------------------------------------------------------------------------------

void QJGpsControllerMerlin::startLocationPeriodic() {
    // The caller must hold the mutex: the members below are changed without taking it here.
    PV_ASSERT_MSG(mutex().__assertOwned(), "(fMutex).__assertOwned()");
    // Vehicle speed and gyro verdicts belong to one session; an input judged bad in the last one
    // gets a new chance.
    fBadVehicleSpeed = fBadVehicleGyro = false;
    fPriorVehicleSpeedEndTime = 0;
    if (fImd)
        fImd->periodicLocation(QJImdHelper::kLocationSessionActive);
    // Runs before the aiding below because it starts the session and resets the session record.
    // Anything written to that record earlier would be lost.
    QJGpsControllerKestrel::startLocationPeriodic();
    feedSvBlacklist();
    setGpsAssistantRegistered(true);
    turnOnPressureSensorAiding();
    turnOnStepCountAiding();
    if (fPedometerAssistance)
        fPedometerAssistance->EnablePedometerAssistance();
    if (fScheduledDwellController)
        fScheduledDwellController->EnableScheduledDwell();
    if (fQmiPdsManager) {
        fQmiPdsManager->setDpoStatusReport(true);
        if (QJPlatformInfo::supportsGnssSignalEnvironment()) {
            // The environment goes to the engine, to the assistance log if that is enabled, and
            // then into the session record.
            fQmiPdsManager->sendInjectSignalEnvironment(fSignalEnvironment);
            if (auto& log = QJGnssAssistanceSerializer::instance(); log.isEnabled()) {
                QJP::LogEntry::PublicData::SignalEnvironment record;
                QJGnssAssistanceConvertSignalEnvironmentToProtobuf(fSignalEnvironment, &record);
                log.logSignalEnvironment(record);
            }
            // Kestrel's start reset the session record: it takes the environment again.
            populateSignalEnvironmentForMTX();
        }
    }
}

// Ordinary stop for a running session; in other states it does nothing and leaves time transfer as
// configured. The caller holds the mutex.
void QJGpsControllerMerlin::stopLocation_nl() {
    PV_ASSERT_MSG(mutex().__assertOwned(), "(fMutex).__assertOwned()");
    if (fLocationState != kRunning)
        return;
    GPS_LOG_DEBUG("GPSTT,sendSetTimeTransferConfig,TimeTransferConfig::kEnable");
    // Time transfer is enabled on the way out and stays so until stopLocationImmediately_nl
    // disables it.
    sendSetTimeTransferConfig(true);
    QJGpsControllerKestrel::stopLocation_nl();
}

// Ends the session without a debounce: time transfer and each aid go off first and Kestrel's stop
// comes last, the reverse of the start. The caller holds the mutex.
void QJGpsControllerMerlin::stopLocationImmediately_nl() {
    PV_ASSERT_MSG(mutex().__assertOwned(), "(fMutex).__assertOwned()");
    GPS_LOG_DEBUG("GPSTT,sendSetTimeTransferConfig,TimeTransferConfig::kDisable");
    sendSetTimeTransferConfig(false);
    if (fDem)
        fDem->stop();
    // The next session's coarse-position requests, speed filter and duty-cycle rule start from its own
    // speeds.
    if (fCpiHandler)
        fCpiHandler->reset();
    fSpeedStats20.clear();
    fSpeedStats10.clear();
    setGpsAssistantRegistered(false);
    if (fImd)
        fImd->periodicLocation(QJImdHelper::kLocationSessionInactive);
    turnOffPressureSensorAiding();
    turnOffStepCountAiding();
    if (fPedometerAssistance)
        fPedometerAssistance->DisablePedometerAssistance();
    if (fScheduledDwellController)
        fScheduledDwellController->DisableScheduledDwell();
    QJGpsControllerKestrel::stopLocationImmediately_nl();
}

// Turns the four map and vehicle inputs on or off together, so they arrive only during a session.
// Without an assistant client there is nothing to do.
void QJGpsControllerMerlin::setGpsAssistantRegistered(bool registered) {
    if (!fGpsAssistantClient)
        return;
    for (QJGpsAssistant_Type::Notification n :
         {QJGpsAssistant_Type::kNotificationDirectionOfTravel,
          QJGpsAssistant_Type::kNotificationMapMatchedPosition,
          QJGpsAssistant_Type::kNotificationVehicleSpeed, QJGpsAssistant_Type::kNotificationVehicleGyro}) {
        if (registered)
            fGpsAssistantClient->registerForNotification(n);
        else
            fGpsAssistantClient->unregisterForNotification(n);
    }
}

void QJGpsControllerMerlin::onSleep() {
    GPS_LOG_DEBUG("kNotificationSleep");
    // Cleared here and again on waking, so an offset measured before the sleep is not applied
    // after it.
    zeroTimeTransferOffset();
    fDeviceSleeping = true;
    GPS_LOG("#event,Sleep,locClients,%d",
            numberOfClientsForNotifications({QJLocationProvider_Type::kNotificationLocation}));
    // The engine hears the sleep mask before its session stops.
    if (fQmiPdsManager)
        fQmiPdsManager->sendSetEventReport(fSleepEventReportMask);
    // Skips the debounce, since a session must not linger into sleep. The clients stay registered,
    // which lets onWake see that it has to start again.
    stopLocationImmediately_nl();
    // Permission to sleep comes last, after the mask and the stop have gone to the engine.
    if (fQmiPdsManager)
        fQmiPdsManager->setOkToSleep(true);
    GPS_LOG_DEBUG("kNotificationSleep - done");
}

void QJGpsControllerMerlin::onWake() {
    GPS_LOG_DEBUG("kNotificationWake - startLocation()");
    zeroTimeTransferOffset();
    // Undoes the sleep permission before the wake mask and a new session are sent to the engine.
    if (fQmiPdsManager)
        fQmiPdsManager->setOkToSleep(false);
    fDeviceSleeping = false;
    const int clients = numberOfClientsForNotifications({QJLocationProvider_Type::kNotificationLocation});
    GPS_LOG("#event,Wake,locClients,%d", clients);
    if (fQmiPdsManager)
        fQmiPdsManager->sendSetEventReport(fWakeEventReportMask);
    if (clients > 0) {
        GPS_LOG_DEBUG("Start location in wake notification");
        startLocation();
    }
    GPS_LOG_DEBUG("kNotificationWake - done");
}

// The SUPL helper follows the baseband's life: it sets up SUPL again once the baseband is back.
void QJGpsControllerMerlin::onBasebandOpened() {
    MutexLock lock(mutex());
    // The helper is told before Kestrel reopens here, and after Kestrel has closed in
    // onBasebandClosed, so the two calls mirror each other.
    if (fSuplHelper)
        fSuplHelper->handleBasebandReset(false);
    QJGpsControllerKestrel::onBasebandOpened();
    // A baseband that (re)opened has no blacklist yet.
    feedSvBlacklist();
}

void QJGpsControllerMerlin::onBasebandClosed() {
    MutexLock lock(mutex());
    QJGpsControllerKestrel::onBasebandClosed();
    if (fSuplHelper)
        fSuplHelper->handleBasebandReset(true);
}

void QJGpsControllerMerlin::processSessionStatus(const int& status) {
    {
        // The helper sees a status only while its session is active. The block releases this lock
        // before Kestrel's handler, which takes its own and gets every status.
        MutexLock lock(mutex());
        if (fSuplHelper && fSuplHelper->isActive())
            fSuplHelper->handleSessionStatus(status);
    }
    QJGpsControllerKestrel::processSessionStatus(status);
}

void QJGpsControllerMerlin::handleEmergencyStateChange(QJEmergencyController::EmergencyState state) {
    GPS_LOG_DEBUG("EMERGENCY: state,%d", int(state));
    if (fImd)
        fImd->handleEmergencyStateChange(state);
    QJGpsControllerKestrel::handleEmergencyStateChange(state);
}

// An accepted network-initiated SUPL session holds the engine for the network.
bool QJGpsControllerMerlin::isServiceLimited() {
    // The controller's own flag decides the answer; a disagreement with the helper is only logged.
    // That also makes the answer work without a helper.
    warnOnSuplMismatch();
    return fSuplNiSessionActive || QJGpsControllerKestrel::isServiceLimited();
}

bool QJGpsControllerMerlin::isGpsControlledByNetwork() {
    warnOnSuplMismatch();
    return fSuplNiSessionActive || QJGpsControllerKestrel::isGpsControlledByNetwork();
}

void QJGpsControllerMerlin::warnOnSuplMismatch() const {
    if (fSuplHelper && fSuplNiSessionActive != fSuplHelper->isActive())
        GPS_LOG("#Warning SUPL: fSuplNiSessionActive,%d,fSuplHelper.isActive(),%d MISMATCH",
                fSuplNiSessionActive, fSuplHelper->isActive());
}

// --- notifications ------------------------------------------------------------------------------------

void QJGpsControllerMerlin::handleQmiNotificationInternal(
    int client, QmiNotification n, const QJQmiPdsManager_Type::NotificationData& data) {
    // Notifications handled in this switch do not reach Kestrel; the default case passes on the
    // rest. The lock is held throughout, so the state machine calls below lock it a second time.
    MutexLock lock(mutex());
    switch (n) {
    case kNotificationEngineOff:
        // An engine that switches off during a started request is taken to have finished its work.
        // In other states the notification changes nothing.
        if (fNetworkRequestState == kStarted) {
            GPS_LOG_DEBUG("GPSNI: engine turn off. Assume success");
            updateNetworkRequestFSM(kSuccess);
        } else {
            GPS_LOG_DEBUG("GPSNI: engine turn off in state %d", int(fNetworkRequestState));
        }
        break;
    case kNotificationSpoofingReport:
        // Any nonzero report counts as 1.
        fImaginaryFix = data.value != 0 ? 1 : 0;
        break;
    case kNotificationDpoState:
        processExtendedDPOStatusResponse(data.dpo);
        break;
    case kNotificationSvUseInFix:
        // An empty list is skipped and does not wipe the satellite information already there.
        if (!data.svInFix.sv.empty())
            populatePerEpochSatelliteInfo(data.svInFix);
        break;
    case kNotificationTimeTransfer:
        handleQmiTimeTransfer(data.timeTransfer);
        break;
    case kNotificationXtraInjected:
    case kNotificationXtraNotInjected:
        GPS_LOG_DEBUG("assistance file %s, result %d",
                      n == kNotificationXtraInjected ? "injected" : "information", int(data.fResult));
        // Both notifications fill the file's metrics, but only a real injection raises the
        // counter.
        if (n == kNotificationXtraInjected)
            ++fSessionMetrics.fAssistanceFileRequestCount;
        // The session's metrics digest the predicted-orbit file the manager read, with its check result.
        QJGnssMTX::populateAssistanceFileFields(
            fSessionMetrics, data.fText, QJGnssMTX::toEphemerisFileIntegrityCheckType(data.fResult), true);
        break;
    case kNotificationNetworkInitiatedSupl:
        handleQmiEmergencySuplInit(data.supl);
        break;
    case kNotificationExtendedPositionStatusFailure:
        // Kept for the end notification: without a helper it becomes the session's end reason if
        // the session did not succeed.
        fSuplEndReason = data.value;
        // A status, not an end reason: 5 is the baseband's normal ending and the others are its own
        // failure codes, which the helper's end reasons do not share.
        if (fSuplHelper)
            fSuplHelper->setSuplEndStatus(data.value);
        break;
    case kNotificationSuplEnd:
        if (!fSuplNiSessionActive)
            GPS_LOG("#Warning SUPL: end without a SUPL NI session");
        // The helper ends its session through its end callback.
        if (fSuplHelper)
            fSuplHelper->handleSuplEnd(data.suplEnd.success);
        else if (fSuplNiSessionActive)
            handleQmiEmergencySuplSessionStop(data.suplEnd.success ? kSuplEndSuccess : fSuplEndReason);
        // Cleared after use, so the next session cannot end with this one's reason.
        fSuplEndReason = -1;
        break;
    case kNotificationGpsServiceState: {
        NotificationData active;
        active.technologyStatus.locationType = 1;
        // Only the value 2 means active. Both active fields get the same answer, whichever one a
        // client reads.
        active.technologyStatus.active = data.value == 2;
        active.active = active.technologyStatus.active;
        notifyClientsWithData(QJLocationProvider_Type::kNotificationActive, active, false);
        break;
    }
    default:
        QJGpsControllerKestrel::handleQmiNotificationInternal(client, n, data);
        break;
    }
}

// Handles LTE and SUPL events itself and leaves the other protocols to Kestrel.
void QJGpsControllerMerlin::processCellNetworkCommEvent(const QJCommEvent& event) {
    MutexLock lock(mutex());
    switch (event.fPdsCommEventProtocol) {
    case 10:
        GPS_LOG("received LTE CommEvent 0x%{public}x 0x%{public}x - handling state", event.fPdsCommEventType,
                event.fPdsCommEventProtocol);
        // LTE opens on type 0 or 1 and starts on type 3; any other type fails the request. The
        // interval is set before each event because the start arms its timer with it.
        if (event.fPdsCommEventType == 0 || event.fPdsCommEventType == 1) {
            fNetworkRequestInterval = kLteNetworkRequestInterval;
            updateNetworkRequestFSM(kOpened);
        } else if (event.fPdsCommEventType == 3) {
            fNetworkRequestInterval = kLteNetworkRequestInterval;
            updateNetworkRequestFSM(kStarted);
        } else {
            GPS_LOG_FAULT("Unusual COM event failure response returned %{public}d",
                          int(event.fPdsCommEventType));
            updateNetworkRequestFSM(kFailure);
        }
        break;
    case 0:
    case 1:
    case 9:
        GPS_LOG_DEBUG("SUPL: PDS Comm protocol %{public}d, event %{public}d received.",
                      int(event.fPdsCommEventProtocol), int(event.fPdsCommEventType));
        if (fSuplHelper)
            fSuplHelper->handleCommEvent(event);
        // Without a helper the controller's own session flag says whether a session runs.
        if (fSuplHelper ? fSuplHelper->isActive() : fSuplNiSessionActive) {
            if (event.fPdsCommEventType == 0 || event.fPdsCommEventType == 1) {
                // An opening event assigns the mask and so drops old bits, while the start adds to
                // it: 0x100 | 7 = 0x107, the value a control-plane start sets. The request's state
                // is not touched, so the supervision timer plays no part in a SUPL session.
                fControlPlane.statusMask = 0x100;
                fControlPlane.time = PVAbsoluteTimeGetCurrent();
            } else if (event.fPdsCommEventType == 3) {
                fControlPlane.statusMask |= 7;
            } else if (event.fPdsCommEventType > 4) {
                // Types above 4 are logged; types 2 and 4 pass without any effect on the record.
                GPS_LOG_FAULT("SUPL: unhandled comm event %{public}d", int(event.fPdsCommEventType));
            }
        } else {
            GPS_LOG("#Warning SUPL: unexpected comm event %d when SUPL session inactive",
                    int(event.fPdsCommEventType));
        }
        break;
    default:
        QJGpsControllerKestrel::processCellNetworkCommEvent(event);
        break;
    }
    // An event that ends the request has sent its report before this line, so that report carries
    // the protocol stamped by an earlier event.
    fEmergencySessionReport.protocol = commEventProtocol(int(event.fPdsCommEventProtocol));
}

// Tells clients about changes only: setting the same value twice notifies once. The flag is stored
// before the notification, so a client asking back sees the new value.
void QJGpsControllerMerlin::setUserPlaneRequestActive(bool active) {
    GPS_LOG_DEBUG("{\"msg%{public}.0s\":\"User Plane Request status changed\", \"active\":%{public}hhd}", "",
                  static_cast<signed char>(active));
    {
        MutexLock lock(mutex());
        if (fUserPlaneRequestActive == active)
            return;
        fUserPlaneRequestActive = active;
    }
    NotificationData data;
    data.active = active;
    MutexLock lock(mutex());
    notifyClientsWithData(QJLocationProvider_Type::kNotificationUserPlaneRequest, data, false);
}

// Passes a fresh predicted-orbit file on to whoever waits for one. The time given is that of the
// notification, not the file's modification time.
void QJGpsControllerMerlin::onNewXtraFile() {
    if (!hasClientsFor(QJLocationProvider_Type::kNotificationXtraFileAvailable))
        return;
    MutexLock lock(mutex());
    GPS_LOG_DEBUG("PLOS: new XTRA file [%s]", xtraFilePath().c_str());
    NotificationData data;
    data.xtraFileAvailable.when = PVAbsoluteTimeGetCurrent();
    data.xtraFileAvailable.where = xtraFilePath();
    notifyClientsWithData(QJLocationProvider_Type::kNotificationXtraFileAvailable, data, false);
}

// --- emergencies --------------------------------------------------------------------------------------

void QJGpsControllerMerlin::onEmergencyEntry() {
    // Needs the setting and a cellular emergency; handleEmergencyStateChange stores that flag
    // before calling this hook. Each registration is noted in a flag of its own for
    // onEmergencyExit.
    if (fEmergencySettings.enableCpiDuringEmergencyMode && fInCellularEmergency) {
        if (fWifiLocationClient) {
            fWifiLocationClient->registerForNotification(QJLocationProvider_Type::kNotificationLocation);
            fWifiLocationClientRegistered = true;
        }
        if (fCellLocationClient) {
            fCellLocationClient->registerForNotification(QJLocationProvider_Type::kNotificationLocation);
            fCellLocationClientRegistered = true;
        }
    }
    QJGpsControllerKestrel::onEmergencyEntry();
}

void QJGpsControllerMerlin::onEmergencyExit() {
    // Goes by what was registered, not by the setting, so a setting changed during the emergency
    // leaves no registration behind. A set flag also implies that the client exists, which is why
    // no null test is needed.
    if (fWifiLocationClientRegistered) {
        fWifiLocationClient->unregisterForNotification(QJLocationProvider_Type::kNotificationLocation);
        fWifiLocationClientRegistered = false;
    }
    if (fCellLocationClientRegistered) {
        fCellLocationClient->unregisterForNotification(QJLocationProvider_Type::kNotificationLocation);
        fCellLocationClientRegistered = false;
    }
    // Kestrel's part runs last, as it does at entry, and unlocks the local clients and clears the
    // control-plane record.
    QJGpsControllerKestrel::onEmergencyExit();
}

// Coordinates are private in these lines.
void QJGpsControllerMerlin::onWifiLocationProviderNotification(const QJDaemonLocation& location) {
    // The location is only logged here; it reaches neither the engine nor the emergency report
    // through this method.
    GPS_LOG_DEBUG(
        "WiFi location notification received,isEmergency,%d,lat,%{private}.7lf,lon,%{private}.7lf,hacc,%."
        "1lf,conf,%d",
        fInCellularEmergency, double(location.coordinate.latitude), double(location.coordinate.longitude),
        double(location.horizontalAccuracy), int(location.confidence));
}

void QJGpsControllerMerlin::onCellLocationProviderNotification(const QJDaemonLocation& location) {
    // Like the Wi-Fi handler, this only logs the location, here without a confidence value.
    GPS_LOG_DEBUG(
        "Cell location notification received,isEmergency,%d,lat,%{private}.7lf,lon,%{private}.7lf,hacc,%."
        "1lf",
        fInCellularEmergency, double(location.coordinate.latitude), double(location.coordinate.longitude),
        double(location.horizontalAccuracy));
}
