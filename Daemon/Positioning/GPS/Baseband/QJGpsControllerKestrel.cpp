/*
 * Runs GPS sessions on the baseband through a PDS and a DMS manager, and passes results and limits
 * on to location clients. The constructor reads the settings, derives delete masks and an
 * assistance-file URL from the hardware class, registers for PDS notifications and then starts
 * both managers. Notifications enter through qmiTrampoline and are sorted under mutex(): fixes,
 * satellites and NMEA go to their processors, while baseband, sleep and wake events start or stop
 * the session. A session begins in startLocationPeriodic; stopLocation_nl merely arms a debounce
 * timer, and stopLocationImmediately_nl does the teardown. Locked methods call others that lock
 * again, so mutex() has to be recursive.
 */
#include "Daemon/Positioning/GPS/Baseband/QJGpsControllerKestrel.h"

#include "Daemon/Core/FileDownload/QJFileUpdate.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Emergency/QJEmergencyMTX.h"
#include "Daemon/Positioning/GPS/AssistanceFiles/QJGnssAssistanceServer.h"
#include "Daemon/Positioning/GPS/Baseband/QJCampOnlyHelper.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"
#include "Daemon/Positioning/GPS/Baseband/QJImdHelper.h"
#include "Daemon/Positioning/GPS/Baseband/QJSignalQuality.h"
#include "Daemon/Positioning/GPS/Components/Nmea.h"
#include "Daemon/Positioning/GPS/Metrics/QJGnssMTX.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiDmsManagerProtocol.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManager.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManagerProtocol.h"
#include "Daemon/Positioning/SignalEnvironment/QJSignalEnvironmentProviderTypes.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Daemon/Shared/TimeManager/QJTimeManagerProtocol.h"
#include "Daemon/Shared/Utilities/QJGpsSpeedFilter.h"
#include "Platform/Alerts/PVAlerts.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVThreadSleep.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>

using namespace QJQmiClientManager_Type;
using QmiNotification = QJQmiClientManager_Type::Notification;

namespace {

// A value that is not a whole int (2.5, 1e12, NaN) leaves out as it was: the reader's default, not the
// settings layer's nearest value.
bool settingInt(const char* key, int& out) {
    return QJDaemonSettings::instance()->getExact(key, out);
}

// Client callback with the controller passed as a raw context pointer. It enters the controller's
// silo before calling the handler, and entry stays in scope until the handler has returned.
void signalEnvironmentTrampoline(int, const QJSignalEnvironmentProvider_Type::Notification&,
                                 const QJSignalEnvironmentProvider_Type::NotificationData& data,
                                 void* context) {
    auto* self = static_cast<QJGpsControllerKestrel*>(context);
    const QJNotificationEntry entry =
        self->enterSiloCallback("QJGpsControllerKestrel::onSignalEnvironmentNotification");
    self->onSignalEnvironmentNotification(int(data.signalEnvironment));
}
// Unlike signalEnvironmentTrampoline this does not enter the silo itself: handleQmiNotification
// asserts that the call already arrives inside it.
void qmiTrampoline(int client, const QJQmiClientManager_Type::Notification& n,
                   const QJQmiPdsManager_Type::NotificationData& data, void* context) {
    static_cast<QJGpsControllerKestrel*>(context)->handleQmiNotification(client, n, data);
}

// Both ends of a range count, so a single value is written as a pair of equal numbers, such as
// {16, 16}. An empty list gives false.
bool inList(int value, std::initializer_list<std::pair<int, int>> ranges) {
    for (auto [low, high] : ranges)
        if (value >= low && value <= high)
            return true;
    return false;
}

} // namespace

// --- tables -------------------------------------------------------------------------------------------

QJGpsControllerKestrel::HardwareClass QJGpsControllerKestrel::hardwareClass(int hardware) {
    // The class decides the delete masks and assistance file in setUpPredictedOrbitSource and the
    // notification set in notificationsFor. The ranges of the two groups do not overlap, so the
    // order of the tests has no effect; keep it so when adding numbers. For example 34 lies in 33
    // to 36 and gives kGroupA, 38 gives kGroupB, and 37 falls in the gap between them and gives
    // kUnsupported.
    if (hardware == 14)
        return HardwareClass::kHardware14;
    if (hardware == 15)
        return HardwareClass::kHardware15;
    if (inList(hardware, {{16, 16}, {20, 21}, {33, 36}, {52, 58}, {84, 86}, {96, 97}, {101, 103}}))
        return HardwareClass::kGroupA;
    if (inList(hardware, {{19, 19},
                          {27, 28},
                          {30, 31},
                          {38, 39},
                          {41, 42},
                          {45, 48},
                          {60, 60},
                          {62, 62},
                          {66, 66},
                          {75, 75},
                          {77, 77},
                          {93, 93},
                          {95, 95},
                          {107, 107}}))
        return HardwareClass::kGroupB;
    return HardwareClass::kUnsupported;
}

// Turns the words of the GpsNvramIgnore setting into two bit masks. The masks are in-out: the
// caller passes the defaults of the hardware class, and the words add to the GNSS mask but replace
// the cell mask. With gnssMask 0x4 and the words EPH and CELL_POS, the results are 0x10005 and
// 0x1.
void QJGpsControllerKestrel::applyNvramIgnore(const std::vector<std::string>& words, uint32_t& gnssMask,
                                              uint32_t& cellMask) {
    struct Word {
        const char* name;
        bool gnss;
        // Bits to set in the mask chosen by gnss. A word may carry several: EPH and ALM each set
        // one low and one high bit, and together they give 0x30003.
        uint32_t bits;
    };
    static constexpr Word kWords[] = {{"POS", true, 0x4},
                                      {"EPH", true, 0x10001},
                                      {"TIM", true, 0x8},
                                      {"ALM", true, 0x20002},
                                      {"OSC", true, 0x1000},
                                      {"UTC", true, 0x20},
                                      {"CELL_POS", false, 0x1},
                                      {"CELL_LATES_GPS_POS", false, 0x2},
                                      {"CELL_OTA_POS", false, 0x4},
                                      {"CELL_EXT_REF_POS", false, 0x8},
                                      {"CELL_TIMETAG", false, 0x10},
                                      {"CELL_CELLID", false, 0x40},
                                      {"CELL_LAST_SRV_CELL", false, 0x80},
                                      {"CELL_CUR_SRV_CELL", false, 0x100},
                                      {"CELL_NEIGHBOR_INFOPST", false, 0x200}};
    // No words means no override: both masks keep the defaults of the hardware class. This must
    // come before the cell mask is cleared.
    if (words.empty())
        return;
    cellMask = 0;
    // A word that matches nothing adds no bits, but it still makes the list non-empty, so the cell
    // default is replaced all the same.
    for (const std::string& element : words) {
        for (const Word& w : kWords)
            if (element == w.name)
                (w.gnss ? gnssMask : cellMask) |= w.bits;
        // ALL assigns instead of adding. The GNSS bits in the table all lie within 0x1F1FFF, so
        // ALL gives the same result before or after the other GNSS words.
        if (element == "ALL")
            gnssMask = 0x1F1FFF;
    }
    // A list without cell words selects the full cell mask, not an empty one: EPH alone gives
    // 0x3FF. The cell words together make just 0x3DF, since none of them sets 0x20.
    if (cellMask == 0)
        cellMask = 0x3FF;
}

// Lists the kinds the controller registers for; it is a pure function of its arguments. The base
// list has 14 kinds, which also is the result for kHardware14, kGroupB and kUnsupported without
// NMEA. kHardware15 adds one and gives 15; kGroupA with NMEA logging adds four and gives 18. A
// kind added here needs its own case in handleQmiNotificationInternal, or it ends in the fault log
// there.
std::vector<QmiNotification> QJGpsControllerKestrel::notificationsFor(HardwareClass hardware, bool logNmea) {
    std::vector<QmiNotification> kinds = {kNotificationBasebandOpened,
                                          kNotificationBasebandClosed,
                                          kNotificationFix,
                                          kNotificationSatelliteInfo,
                                          kNotificationPpmReport,
                                          kNotificationDpoStatus,
                                          kNotificationTimeSource,
                                          kNotificationSensorDataUsage,
                                          kNotificationPositionReliability,
                                          kNotificationSessionStatus,
                                          kNotificationEmergencyExit,
                                          kNotificationEmergencyEntry,
                                          kNotificationSleep,
                                          kNotificationWake};
    if (hardware == HardwareClass::kHardware15 || hardware == HardwareClass::kGroupA)
        kinds.push_back(kNotificationCommEvent);
    if (hardware == HardwareClass::kGroupA)
        kinds.push_back(kNotificationNetworkPrompt);
    // The NMEA kinds are registered on demand, so with logging off no sentence reaches
    // processNmeaSentence through them and a configured pipe would stay empty.
    if (logNmea) {
        kinds.push_back(kNotificationNmea);
        kinds.push_back(kNotificationExtendedPositionNmea);
    }
    return kinds;
}

std::string QJGpsControllerKestrel::formatNetworkPrompt(const QJPdsNetworkPrompt& prompt) {
    // The texts come from the network: each read within its buffer, a bounded format, cut at the limit,
    // shown as plain text.
    const auto text = [](const char(&field)[sizeof prompt.fText1]) {
        // strnlen stops at the terminator or at the end of the field, so a field filled to its
        // last byte without a terminator is still read correctly. The parameter is a reference to
        // an array as large as fText1: a field of another size would not compile.
        return std::string(field, strnlen(field, sizeof field));
    };
    char buffer[kNetworkPromptLimit + 1];
    int n = std::snprintf(buffer, sizeof buffer, "Location request type %d from requestor ID %s. %s %s\n",
                          prompt.fNotificationType, text(prompt.fRequestorId).c_str(),
                          text(prompt.fText1).c_str(), text(prompt.fText4).c_str());
    if (n < 0)
        return {};
    // snprintf returns the length the full text would have had, not the length written. If that is
    // 40 more than kNetworkPromptLimit, the buffer holds kNetworkPromptLimit characters and a
    // terminator, and min keeps the string from reading past them.
    return std::string(buffer, std::min(size_t(n), kNetworkPromptLimit));
}

// --- construction -------------------------------------------------------------------------------------

QJGpsControllerKestrel::QJGpsControllerKestrel(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJGpsController("gps", std::move(universe)), fSignalQualityMonitor(std::make_unique<QJSignalQuality>()),
      fSpeedFilter(std::make_unique<QJGpsSpeedFilter>()) {
    // An isolated universe gets no vendor proxies, so both pointers stay null there. This is why
    // later uses of the managers test for null first.
    if (!this->universe()->isIsolated()) {
        auto vendor = this->universe()->vendor();
        fQmiPdsManager = vendor->proxyForService<QJQmiPdsManagerProtocol>("QJQmiPdsManager");
        fTimeManager = vendor->proxyForService<QJTimeManagerProtocol>("QJTimeManager");
    }
    // The class has to be known before setUpPredictedOrbitSource, which sets the default masks
    // that applyNvramIgnore later changes.
    fHardwareClass = hardwareClass(fHardware);
    setUpPredictedOrbitSource();
    setUpXtraUpdater();
    if (fMotionAiding && !this->universe()->isIsolated()) {
        fAccelerometer = QJAccelerometer::instance();
        fGyro = QJGyro::instance();
    }
    if (fMotionAiding)
        GPS_LOG_DEBUG("GPS_SEN_AID: Gps Sensor Aiding Enabled");
    else
        GPS_LOG_DEBUG("GPS_SEN_AID: Gps Sensor Aiding Disabled");
    setFixAccuracy(kDefaultFixAccuracy);
    setFixInterval(kDefaultFixInterval);
    setFixTimeout(kDefaultFixTimeout);
    // Must run before the metrics, signal environment and simulator steps below, because they
    // branch on flags read here.
    readKestrelSettings();
    fCampOnlyHelper = std::make_unique<QJCampOnlyHelper>(this->universe());
    if (!this->universe()->isIsolated())
        fQmiPdsClient = QJQmiPdsManager_Type::Client::create(&qmiTrampoline, this, this->universe());
    std::vector<std::string> words;
    auto settings = QJDaemonSettings::instance();
    // Element i of the setting is read until one is absent. The bound of 64 ends the loop even for
    // a very long list; further words are not read.
    for (int i = 0; i < 64; ++i) {
        std::string word;
        if (!settings->get("GpsNvramIgnore", word, i))
            break;
        words.push_back(word);
    }
    applyNvramIgnore(words, fGnssDeleteMask, fCellDeleteMask);

    fGpsControlledByNetwork = QJCommonIsGpsNetworkTestMode();
    if (fGpsControlledByNetwork)
        GPS_LOG("#Warning GPS is contolled by network - no GPS sessions will be started");
    // Created outside test modes, and inside them when fSupportMTXInSimulatorMode is set. With the
    // simulator on and that flag off the inner condition is true and the pointer stays null, so
    // onTelephonyNotification has to test it.
    if (!((fSimulatorTestMode || fGpsControlledByNetwork) && !fSupportMTXInSimulatorMode))
        fEmergencyMTX = std::make_unique<QJEmergencyMTX>(this->universe());
    // A separate flag, fSupportGnssMTXInTestMode, governs the session metrics, and an isolated
    // universe has none. Without this object stopLocationImmediately_nl skips its session report.
    if ((!(fSimulatorTestMode || fGpsControlledByNetwork) || fSupportGnssMTXInTestMode) &&
        !this->universe()->isIsolated())
        fGnssMTX = std::make_unique<QJGnssMTX>(this->universe());
    if (!fIgnoreSignalEnvironment && !this->universe()->isIsolated() &&
        this->universe()->vendor()->isServiceEnabled("QJSignalEnvironmentProvider")) {
        fSignalEnvironmentClient = QJSignalEnvironmentProvider_Type::Client::create(
            &signalEnvironmentTrampoline, this, this->universe());
        fSignalEnvironmentClient->registerForNotification(
            QJSignalEnvironmentProvider_Type::kNotificationSignalEnvironment);
    }
    // Simulator mode overrides what the settings and applyNvramIgnore produced, so it has to
    // follow both. It also has to precede registerQmiNotifications, which looks at fLogNmea, and
    // setGnssDeleteMask, which hands the masks to the manager. The GNSS mask is left as it was.
    if (fSimulatorTestMode) {
        GPS_LOG_DEBUG("Simulator test mode enabled.");
        fLogNmea = 1;
        fLoggingVerbose = true;
        fXtraReadingDisabled = true;
        fUseSysTime = fUseCachedLocation = fPositionInjectionEnable = false;
        fCellDeleteMask = 0x3FF;
    }
    if (fPositionInjectionEnable)
        GPS_LOG_DEBUG("EPI,CPI,enabled");
    else
        GPS_LOG_DEBUG("EPI,CPI,disabled");
    if (fLocationControllerClient)
        fLocationControllerClient->registerForNotification(
            QJLocationProvider_Type::kNotificationLocationUnfiltered);
    if (fGnssDeleteMask || fCellDeleteMask)
        GPS_LOG_DEBUG("NVRAM flags set to ignore: 0x%04x 0x%04x", fGnssDeleteMask, fCellDeleteMask);
    // Sent after the last change to the masks. handleLocationServiceStatus sends the same values
    // again when location services turn on.
    if (fQmiPdsManager)
        fQmiPdsManager->setGnssDeleteMask(fGnssDeleteMask, fCellDeleteMask);
    if (fXtraReadingDisabled)
        GPS_LOG_DEBUG("XTRA file reading disabled.");
    resetControlPlaneStatus();
    fPpmReportingPeriod = std::clamp(fPpmReportingPeriod, 1, 3600);
    // A timer of the controller's own silo: nothing on the main run loop waits for the controller.
    std::weak_ptr<bool> alive = fKestrelAlive;
    fNetworkRequestTimer = this->universe()->silo()->newTimer();
    fNetworkRequestTimer->setHandler([this, alive] {
        if (alive.lock())
            onNetworkRequestTimer();
    });
    // Registration comes before startClient, so the wanted kinds are already known to the client
    // object when the manager starts.
    registerQmiNotifications();

    fDpoConfigEnabled = fQmiPdsManager && fQmiPdsManager->syncgetIsDpoConfigEnabled();
    GPS_LOG_DEBUG("Starting Pds Client");
    if (fQmiPdsManager)
        fQmiPdsManager->startClient();
    GPS_LOG_DEBUG("Starting Dms Client");
    if (!this->universe()->isIsolated())
        fQmiDmsManager =
            this->universe()->vendor()->proxyForService<QJQmiDmsManagerProtocol>("QJQmiDmsManager");
    if (fQmiDmsManager)
        fQmiDmsManager->startClient();
    // 6.0 is the fallback when no debounce time has been set; stopLocation_nl passes it to the
    // debounce timer.
    if (!fDebounceTimeoutSet)
        fDebounceTimeout = 6.0;
    GPS_LOG("GPSDEFAULTS,GpsSensorAidingEnabled,%d,GpsInsEnabled,%d,GpsFixTimeout,%d,GpsFixAccuracy,%d,"
            "GpsFixInterval,%d,GpsLogNmea,%d,GpsLowPowerEnable,%d,GpsSbasEnable,%d,GpsNmeaPipeName,%d,"
            "GpsDisableXtra,%d,GpsForceXtra,%d,GpsUseSysTime,%d,GpsUseCachedLocation,%d,"
            "GpsTimeConsistencyCheckCounter,%d,GpsPositionInjectionEnable,%d,nvmask,0x%04x,nvmaskcell,0x%04x,"
            "GpsSimulatorTestMode,%d,GpsEnablePpmReporting,%d,GpsEnablePpmReportingPeriod,%d,"
            "GpsEnablePpmLogging,%d,fLogVerbose,%d,fExitCoolDownMilliseconds,%d,fDebounceTimeout,%.1lf,",
            fMotionAiding, fInsEnabled, fFixTimeout, fFixAccuracy, fFixInterval, fLogNmea, fDpoConfigEnabled,
            fSbasEnable, fNmeaPipeEnabled, fXtraReadingDisabled, fForceXtra, fUseSysTime, fUseCachedLocation,
            fGpsTimeConsistencyCheckCounter, fPositionInjectionEnable, fGnssDeleteMask, fCellDeleteMask,
            fSimulatorTestMode, fEnablePpmReporting, fPpmReportingPeriod, fEnablePpmLogging, fLoggingVerbose,
            fExitCoolDownMilliseconds, fDebounceTimeout);
    // The controller starts in the awake state. onSleep changes this to true once the session is
    // stopped, and onWake changes it back.
    if (fQmiPdsManager)
        fQmiPdsManager->setOkToSleep(false);
    GPS_LOG_DEBUG("GPS Kestrel init nmea:%d,verb:%d,timeout:%d,acc:%d,per:%d,lp:%d", fLogNmea,
                  fLoggingVerbose, fFixTimeout, fFixAccuracy, fFixInterval, fDpoConfigEnabled);
}

// The notification clients were created with a raw this as their context, so they are released
// here, while the members their callbacks would use still exist. The PDS client goes before the
// managers.
QJGpsControllerKestrel::~QJGpsControllerKestrel() {
    *fKestrelAlive = false;
    fSignalEnvironmentClient.reset();
    fGnssMTX.reset();
    removeSensorDispatchers();
    if (fNetworkRequestTimer)
        fNetworkRequestTimer->invalidate();
    fXtraFileUpdate.reset();
    fCampOnlyHelper.reset();
    fQmiPdsClient.reset();
    fQmiDmsManager.reset();
    fQmiPdsManager.reset();
}

// Picks the URL of the assistance file and the default delete masks. A configured GpsAssistanceUrl
// replaces just the URL; the masks follow the hardware class either way. Must run before
// applyNvramIgnore, because it assigns the masks and would wipe out the words.
void QJGpsControllerKestrel::setUpPredictedOrbitSource() {
    std::string url;
    const bool configured = QJDaemonSettings::instance()->get("GpsAssistanceUrl", url);
    switch (fHardwareClass) {
    case HardwareClass::kHardware14:
    case HardwareClass::kHardware15:
        if (!configured)
            url = QJGnssAssistanceServer() + "/xtra/xtra.bin";
        fGnssDeleteMask = 0x4;
        fCellDeleteMask = 0x3FF;
        break;
    case HardwareClass::kGroupA:
    case HardwareClass::kGroupB:
        if (!configured) {
            GPS_LOG_DEBUG("Using preset URL");
            // The tests run from the most capable platform down: a platform that supports file
            // version 2 takes xtra3grej.bin even if it is also later than family 6.
            const char* path = QJPlatformInfo::supportsAssistanceFileV2()     ? "/xtra/xtra3grej.bin"
                               : QJPlatformInfo::isLaterThanHardwareFamily6() ? "/xtra/xtra3gr.bin"
                                                                              : "/xtra/xtra2.bin";
            url = QJGnssAssistanceServer() + path;
        }
        fGnssDeleteMask = fCellDeleteMask = 0;
        break;
    case HardwareClass::kUnsupported:
        // Unsupported hardware returns early: fXtraUrl and both masks keep their previous values,
        // and reading of the assistance file is switched off.
        GPS_LOG_FAULT("Unsupported GPS HW type %{public}d.", fHardware);
        fXtraReadingDisabled = true;
        return;
    }
    fXtraUrl = url;
    GPS_LOG_DEBUG("Xtra URL = %s", url.c_str());
}

// An on/off setting stored as a number is on exactly when it is 1 (the daemon's convention for these
// settings): any other number turns it off.
void QJGpsControllerKestrel::readKestrelSettings() {
    auto settings = QJDaemonSettings::instance();
    // Shared by the reads below. A failed read leaves the number of an earlier key in it, so value
    // may be used only after settingInt returned true. With GpsLogNmea stored as 1 and
    // GpsSbasEnable absent, an unguarded use would switch SBAS on.
    int value = 0;
    // fLogNmea stays a number here instead of being reduced to on or off; registerQmiNotifications
    // asks whether it differs from 0. A stored 0 does not change the value already held.
    if (settingInt("GpsLogNmea", value) && value != 0)
        fLogNmea = value;
    if (settingInt("GpsLogInertialSensors", value) && value != 0)
        fLogInertialSensors = value == 1;
    if (settingInt("GpsSbasEnable", value))
        fSbasEnable = value == 1;
    // A pipe name implies NMEA logging: the pipe is fed from NMEA notifications, and
    // notificationsFor includes those just when fLogNmea is not 0.
    if (settings->getExact("GpsNmeaPipeName", fNmeaPipeName)) {
        fLogNmea = 1;
        fNmeaPipeEnabled = true;
    }
    // Both start at 0, so an absent key does not disable anything. Here a nonzero number in either
    // key is enough. The flag is set and not cleared, so the value that setUpPredictedOrbitSource
    // chose for unsupported hardware survives.
    int disableLto = 0, disableXtra = 0;
    settingInt("GpsDisableLto", disableLto);
    settingInt("GpsDisableXtra", disableXtra);
    if (disableLto || disableXtra)
        fXtraReadingDisabled = true;
    settings->getExact("GpsForceXtra", fForceXtra);
    settings->getExact("IgnoreSignalEnvironment", fIgnoreSignalEnvironment);
    if (settingInt("GpsUseSysTime", value))
        fUseSysTime = value == 1;
    if (settingInt("GpsUseCachedLocation", value))
        fUseCachedLocation = value == 1;
    settingInt("GpsTimeConsistencyCheckCounter", fGpsTimeConsistencyCheckCounter);
    GPS_LOG_DEBUG("GPS_TIME: fGpsTimeConsistencyCheckCounter = %d", fGpsTimeConsistencyCheckCounter);
    if (settingInt("GpsPositionInjectionEnable", value))
        fPositionInjectionEnable = value == 1;
    if (settings->getExact("GpsWifi2PositionInjectionThrottle", fHighRateWifi2AssistanceInterval))
        GPS_LOG_DEBUG("GpsWifi2PositionInjectionThrottle override, %.01lf", fHighRateWifi2AssistanceInterval);
    if (settingInt("GpsSimulatorTestMode", value))
        fSimulatorTestMode = value == 1;
    if (settingInt("GpsSupportMTXInSimulatorMode", value))
        fSupportMTXInSimulatorMode = value == 1;
    if (settingInt("GpsSupportGnssMTXInTestMode", value))
        fSupportGnssMTXInTestMode = value == 1;
    if (settingInt("GpsEnablePpmReporting", value))
        fEnablePpmReporting = value == 1;
    GPS_LOG_DEBUG("GpsEnablePpmReporting          %d", fEnablePpmReporting);
    settingInt("GpsEnablePpmReportingPeriod", fPpmReportingPeriod);
    // Out-of-range periods move to the nearest limit instead of being rejected: 0 becomes 1 and
    // 5000 becomes 3600.
    fPpmReportingPeriod = std::clamp(fPpmReportingPeriod, 1, 3600);
    GPS_LOG_DEBUG("GpsEnablePpmReportingPeriod    %d", fPpmReportingPeriod);
    settingInt("fExitCoolDownMilliseconds", fExitCoolDownMilliseconds);
    // Bounds the time shutdown may spend waiting. A negative number becomes 0, which means no wait
    // at all.
    fExitCoolDownMilliseconds = std::clamp(fExitCoolDownMilliseconds, 0, kMaxExitCoolDownMilliseconds);
    GPS_LOG_DEBUG("fExitCoolDownMilliseconds    %d", fExitCoolDownMilliseconds);
    if (settingInt("GpsEnablePpmLogging", value))
        fEnablePpmLogging = value == 1;
}

// Needs the final values of fHardwareClass and fLogNmea. The list is stored even when there is no
// client, as in an isolated universe, so fRegisteredNotifications reflects the choice in both
// cases.
void QJGpsControllerKestrel::registerQmiNotifications() {
    fRegisteredNotifications = notificationsFor(fHardwareClass, fLogNmea != 0);
    if (!fQmiPdsClient)
        return;
    for (QmiNotification n : fRegisteredNotifications)
        fQmiPdsClient->registerForNotification(n);
}

// Asks the manager through a synchronous call, so the answer reflects this moment and not a cached
// flag. A missing manager counts as not running.
bool QJGpsControllerKestrel::pdsClientRunning() {
    return fQmiPdsManager && fQmiPdsManager->syncgetIsClientRunning();
}

// --- shutdown -----------------------------------------------------------------------------------------

void QJGpsControllerKestrel::shutdown() {
    // Works in three steps: stop the session under the lock, wait without it for the service to go
    // down, then take it again to stop the managers. The wait may last up to
    // fExitCoolDownMilliseconds, and holding the mutex through it would block the other methods
    // that lock it.
    QJGpsController::shutdown();
    {
        MutexLock lock(mutex());
        // The timer and the file update are ended before the session, so that neither brings in
        // new work while it is being torn down.
        if (fNetworkRequestTimer)
            fNetworkRequestTimer->invalidate();
        if (fXtraFileUpdate)
            fXtraFileUpdate->cancelUpdate();
        GPS_LOG_DEBUG("GpsControllerKestrel shutdown stop");
        stopLocationImmediately_nl();
    }
    // Under network control the service and managers are not stopped, since the network decides
    // about them. The clients are still released at the end.
    if (isGpsControlledByNetwork()) {
        GPS_LOG_DEBUG("GPS_NETWORK: leaving GPS running - network controll");
    } else {
        if (fQmiPdsManager && pdsClientRunning()) {
            // The wait is bounded (kMaxExitCoolDownMilliseconds) and measured on the platform clock.
            const double started = PVAbsoluteTimeGetCurrent();
            bool enabled = fQmiPdsManager->syncgetIsGpsServiceEnabled();
            int tracking = fQmiPdsManager->syncgetAutoTrackingSessionState();
            int count = 0;
            // Polls in steps of 100 ms and sleeps only if the whole step fits the budget. With 250
            // it sleeps twice and ends at 200, because 200 + 100 exceeds 250; below 100 it does
            // not sleep. The loop ends early once the service is off and the tracking state is no
            // longer 2.
            while ((enabled || tracking == 2) && count + 100 <= fExitCoolDownMilliseconds) {
                count += 100;
                PVThreadSleepMicroseconds(100000);
                enabled = fQmiPdsManager->syncgetIsGpsServiceEnabled();
                tracking = fQmiPdsManager->syncgetAutoTrackingSessionState();
                GPS_LOG_DEBUG("isServiceStateEnabled %d trackingState %d miliCount = %d", enabled, tracking,
                              count);
            }
            GPS_LOG_DEBUG(
                "Waiting for GPS service exited in miliCount %dms time %lf abs seconds state %d track %d",
                count, PVAbsoluteTimeGetCurrent() - started, enabled, tracking);
        }
        MutexLock lock(mutex());
        GPS_LOG_DEBUG("disable GPS service state");
        // Asks once more because the loop can end by running out of time. A timeout is logged and
        // does not change the steps that follow: the off command is sent in both cases.
        if (fQmiPdsManager && pdsClientRunning() && fQmiPdsManager->syncgetIsGpsServiceEnabled())
            GPS_LOG_DEBUG("GPS service shutdown timed out");
        if (fQmiPdsManager) {
            fQmiPdsManager->sendSetGpsServiceState(false);
            fQmiPdsManager->stop();
        }
        if (fQmiDmsManager)
            fQmiDmsManager->stop();
    }
    GPS_LOG_DEBUG("release PDS");
    // Release comes after stop on the normal path and is the only step taken for the managers on
    // the network path.
    if (fQmiPdsManager)
        fQmiPdsManager->releaseClient();
    GPS_LOG_DEBUG("release DMS");
    if (fQmiDmsManager)
        fQmiDmsManager->releaseClient();
    GPS_LOG_DEBUG("done");
}

// --- sessions -----------------------------------------------------------------------------------------

void QJGpsControllerKestrel::startLocation() {
    // Gate in front of the base class start. Without a running client or under network control the
    // request is dropped, not queued; a later event such as onBasebandOpened, onWake or
    // handleLocationServiceStatus tries again if clients are still registered.
    MutexLock lock(mutex());
    if (!pdsClientRunning()) {
        GPS_LOG("#Warning can't startLocation - no client");
        return;
    }
    if (isGpsControlledByNetwork()) {
        GPS_LOG_DEBUG("GPS_NETWORK: can't startLocation - controlled by network");
        return;
    }
    QJGpsController::startLocation();
}

void QJGpsControllerKestrel::startLocationAssisted() {
    startLocationPeriodic();
}

// Differs from the assisted start in the three states alone. They must be set before
// startLocationPeriodic, which runs the assistance feeding and logs the states at its end.
void QJGpsControllerKestrel::startLocationStandalone() {
    fAssistanceStateTime = fAssistanceStateLocation = fAssistanceStateEphemeris = 2;
    startLocationPeriodic();
}

// Begins a session; the caller must hold mutex(). Per-session state is cleared first, then the
// service is enabled and tracking requested, and after that assistance is fed. The metrics
// gathered from here on are reported by stopLocationImmediately_nl.
void QJGpsControllerKestrel::startLocationPeriodic() {
    PV_ASSERT_MSG(mutex().__assertOwned(), "(fMutex).__assertOwned()");
    GPS_LOG("@QjxGps, state, 1, Zephyr");
    fSessionMetrics.reset();
    fSessionMetrics.fStartTime = QJCommonGetMachContinuousTimeSeconds();
    fEpochCount = 0;
    QJDaemonLocation last;
    // A stored location counts as known only with a positive horizontal accuracy; zero or a
    // negative value marks it as unusable.
    const bool hasLast = getLocation(last) && last.horizontalAccuracy > 0;
    if (fNmeaPipeEnabled)
        openNmeaPipe();
    if (fCampOnlyHelper) {
        GPS_LOG_DEBUG("CAMP: start location periodic voting for camping");
        fCampOnlyHelper->voteForCamping(QJCampOnlyHelper::kCampingClientGps, true);
    }
    // The reference has to be in place before feedAssistanceLocation below uses it. A forced
    // reference is kept, and without a usable last location the earlier reference stays.
    if (hasLast && !fReferenceLocationForced)
        fReferenceLocation = last;
    GPS_LOG_DEBUG("Start PDS ping");
    if (fQmiPdsManager)
        fQmiPdsManager->enablePingTimer(true);
    GPS_LOG_DEBUG("Start DMS ping");
    if (fQmiDmsManager)
        fQmiDmsManager->enablePingTimer(true);
    // Time consistency and interval tracking start afresh, so the first fix of this session is not
    // compared with the last one of the session before.
    fConsistentGpsTimeCount = 0;
    fLastUtcMs = 0;
    fFixIntervalMs = -1;
    fPreviousGpsLocation.reset();
    fLastLocation.timestamp = PVAbsoluteTimeGetCurrent();
    if (fQmiPdsManager) {
        // The service is switched on before the tracking session is requested on it. The request
        // carries the limits set by setFixTimeout, setFixInterval and setFixAccuracy, so a change
        // to them made later takes effect here with the next start.
        fQmiPdsManager->sendSetGpsServiceState(true);
        fQmiPdsManager->startTrackingSessionWithTimeout(fFixTimeout, fFixInterval, fFixAccuracy,
                                                        fSessionOperatingMode);
    }
    feedAssistanceTime();
    feedAssistanceLocation(fReferenceLocation, fReferenceLocationPrivate);
    feedAssistanceEphemeris();
    registerMotionNotifications();
    setupXtraFileDownload(false);
    GPS_LOG_DEBUG("assistance state is time %d / location %d / ephemeris %d", fAssistanceStateTime,
                  fAssistanceStateLocation, fAssistanceStateEphemeris);
    if (fQmiPdsManager)
        fQmiPdsManager->sendGetGpsServiceVersion();
}

// Soft stop: the session goes from running to debouncing and the baseband keeps working until the
// timer fires. The state test makes a second call harmless, since it neither restarts the timer
// nor disturbs a stopped session. The caller must hold mutex().
void QJGpsControllerKestrel::stopLocation_nl() {
    PV_ASSERT_MSG(mutex().__assertOwned(), "(fMutex).__assertOwned()");
    if (fLocationState != kRunning)
        return;
    fLocationState = kDebouncing;
    fDebounceTimer->setNextFireAfterDelay(fDebounceTimeout);
    GPS_LOG_DEBUG("location debouncing, timeout scheduled %.3f out", fDebounceTimeout);
    registerLingerNotification();
}

// Ends the session at once, from running or debouncing; the caller must hold mutex(). It undoes
// startLocationPeriodic: camping vote, motion notifications, pings, tracking, service state and
// NMEA pipe. Finally it reports the session metrics.
void QJGpsControllerKestrel::stopLocationImmediately_nl() {
    PV_ASSERT_MSG(mutex().__assertOwned(), "(fMutex).__assertOwned()");
    GPS_LOG_DEBUG("stopLocationImmediately_nl");
    GPS_LOG("@QjxGps, state, 0, Zephyr");
    // Makes repeated calls cheap, which matters because onSleep, shutdown and lockLocalClients
    // call this without looking at the state. It also prevents a second metrics report for the
    // same session.
    if (fLocationState == kStopped)
        return;
    if (fCampOnlyHelper) {
        GPS_LOG_DEBUG("CAMP: stop location immediately voting against camping ");
        fCampOnlyHelper->voteForCamping(QJCampOnlyHelper::kCampingClientGps, false);
    }
    unregisterMotionNotifications();
    QJGpsController::stopLocationImmediately_nl();
    GPS_LOG_DEBUG("Stop PDS ping");
    if (fQmiPdsManager)
        fQmiPdsManager->enablePingTimer(false);
    GPS_LOG_DEBUG("Stop DMS ping");
    if (fQmiDmsManager)
        fQmiDmsManager->enablePingTimer(false);
    fLocationState = kStopped;
    if (fQmiPdsManager)
        fQmiPdsManager->stop();
    if (fQmiDmsManager)
        fQmiDmsManager->stop();
    // Tracking has been stopped, but the service itself stays on while the network controls it or
    // a cellular emergency is in progress. Switching it off here would take it from them.
    if (!isGpsControlledByNetwork() && !fInCellularEmergency && fQmiPdsManager)
        fQmiPdsManager->sendSetGpsServiceState(false);
    if (fNmeaPipeEnabled)
        closeNmeaPipe();
    // Clears the DPO state so that the next session does not start from this one's; -1 stands for
    // no change seen yet, as 0 could be read as a time.
    fDpoStatusTime = 0;
    fDpoStateChangeTime = -1;
    fDpoEngaged = fPreviousDpoEngaged = false;
    fSignalQualityMonitor->reset();
    // Signal quality clients receive a 0, so they do not keep showing the last value of a session
    // that has ended.
    if (hasClientsFor(QJLocationProvider_Type::kNotificationSignalQuality))
        notifySignalQuality(0);
    GPS_LOG_DEBUG("stopLocationImmediately_nl - done");
    if (fGnssMTX) {
        // The uplink values are read into the metrics just before the report. Without fImd those
        // two fields keep what they had and the report is still sent.
        if (fImd) {
            fImd->getUplinkFrequency(fSessionMetrics.fTransFreq);
            fImd->getUplinkBandwidth(fSessionMetrics.fTransBW);
        } else {
            GPS_LOG_ERROR("#gnssmtx fImd == nullptr");
        }
        fGnssMTX->populateServingCellFields(fSessionMetrics);
        GNSS::PersistentDiagnostics diagnostics;
        fGnssMTX->handleGnssSessionReport(fSessionMetrics, diagnostics);
    }
}

// --- fix parameters -----------------------------------------------------------------------------------

namespace {
// The setting replaces the argument when present; a value out of range gives the fallback.
int checkedFixParameter(const char* key, int& value, int low, int high, int fallback, bool& invalid) {
    // value is a reference on purpose: when a setting replaces the argument, the caller's warning
    // prints the number that was really rejected. The range check runs after the replacement, so
    // it covers settings and arguments alike. With GpsFixTimeout stored as 300 the caller logs
    // 300, invalid becomes true and 255 is returned.
    int configured = 0;
    if (QJDaemonSettings::instance()->getExact(key, configured))
        value = configured;
    invalid = value < low || value > high;
    return invalid ? fallback : value;
}
} // namespace

// A stored GpsFixAccuracy outranks the argument on each call, not just at start-up. The range is 1
// to 400 and the fallback is the upper end, so 0 gives 400 and not 1.
void QJGpsControllerKestrel::setFixAccuracy(int accuracy) {
    bool invalid = false;
    fFixAccuracy = checkedFixParameter("GpsFixAccuracy", accuracy, 1, 400, 400, invalid);
    if (invalid)
        GPS_LOG("#Warning Invalid gps accuracy mask %d.  Setting to %d", accuracy, fFixAccuracy);
    GPS_LOG_DEBUG("Desired accuracy changed to: %d", fFixAccuracy);
}

// The range is 1 to 100, and here the fallback is the lower end: 150 gives 1, not 100.
void QJGpsControllerKestrel::setFixInterval(int interval) {
    bool invalid = false;
    fFixInterval = checkedFixParameter("GpsFixInterval", interval, 1, 100, 1, invalid);
    if (invalid)
        GPS_LOG("#Warning Invalid gps fix interval %d.  Setting to %d", interval, fFixInterval);
    GPS_LOG_DEBUG("Fix Interval changed to: %d", fFixInterval);
}

// The range is 1 to 255 with 255 as the fallback, so a timeout of 0 yields the longest one and not
// an immediate expiry.
void QJGpsControllerKestrel::setFixTimeout(int timeout) {
    bool invalid = false;
    fFixTimeout = checkedFixParameter("GpsFixTimeout", timeout, 1, 255, 255, invalid);
    if (invalid)
        GPS_LOG("#Warning Invalid gps fix timeout %d.  Setting to %d", timeout, fFixTimeout);
    GPS_LOG_DEBUG("Fix Timeout changed to: %d", fFixTimeout);
}

// Mode 0 is accepted on all platforms and mode 3 only where LPPM is enabled. A refused mode leaves
// the current one in force, and a running session keeps its mode until the next
// startLocationPeriodic.
void QJGpsControllerKestrel::setSessionOperatingMode(uint8_t mode) {
    if (mode == 0 || (mode == 3 && QJPlatformInfo::isLppmEnabled()))
        fSessionOperatingMode = mode;
    else
        GPS_LOG("#Warning Session operating mode %hhu is not supported", mode);
}

// --- notifications ------------------------------------------------------------------------------------

void QJGpsControllerKestrel::handleQmiNotification(int client, QmiNotification n,
                                                   const QJQmiPdsManager_Type::NotificationData& data) {
    // Entry from qmiTrampoline. The assertion documents the threading rule: PDS notifications have
    // to be delivered inside the controller's silo.
    QJCallbackProfilerSetName("QJGpsControllerKestrel::handleQmiNotification");
    universe()->silo()->assertInside();
    handleQmiNotificationInternal(client, n, data);
}

// Holds mutex() for the whole dispatch, so the handlers below may call the _nl methods that assert
// ownership. The member of data to read depends on n; a case must not touch the fields of another
// kind.
void QJGpsControllerKestrel::handleQmiNotificationInternal(
    int, QmiNotification n, const QJQmiPdsManager_Type::NotificationData& data) {
    MutexLock lock(mutex());
    switch (n) {
    case kNotificationBasebandOpened:
        onBasebandOpened();
        break;
    case kNotificationBasebandClosed:
        onBasebandClosed();
        break;
    case kNotificationFix:
        processLocationResponse(data.fix);
        break;
    case kNotificationSatelliteInfo:
        // The information holds no used-in-fix report (that is its own notification): the epoch's used
        // satellites and power-state code stay for the fix that follows.
        processSatelliteInfo(data.satInfo);
        break;
    case kNotificationNmea:
        processNmeaSentence(data.sentence);
        break;
    case kNotificationPpmReport:
        // The kind is registered whatever the setting says, so the choice to log is made here and
        // the report is otherwise dropped.
        if (fEnablePpmLogging) {
            QJQmiPdsManager::logPpmInformation(data.ppm);
            GPS_LOG_DEBUG("ppm data notification received.");
        }
        break;
    case kNotificationCommEvent:
        processCellNetworkCommEvent(data.commEvent);
        break;
    case kNotificationDpoStatus:
        processDPOStatusResponse(data.dpo);
        break;
    case kNotificationExtendedPositionNmea: {
        // data is const while processExtendedPosNmeaResponse takes a non-const reference, hence
        // the local copy.
        std::string sentence = data.sentence;
        processExtendedPosNmeaResponse(data.extendedPosMode, sentence);
        break;
    }
    case kNotificationPositionReliability:
        processPositionReliability(data.horizontalReliability, data.verticalReliability);
        break;
    case kNotificationSensorDataUsage:
        processSensorDataUsage(data.sensorUsage, data.sensorAiding);
        break;
    case kNotificationTimeSource:
        processTimeSource(data.timeSource);
        break;
    case kNotificationNetworkPrompt:
        processNetworkPrompt(data.prompt);
        break;
    case kNotificationSessionStatus:
        processSessionStatus(data.sessionStatus);
        break;
    case kNotificationEmergencyEntry:
        onEmergencyEntry();
        break;
    case kNotificationEmergencyExit:
        onEmergencyExit();
        break;
    case kNotificationSleep:
        onSleep();
        break;
    case kNotificationWake:
        onWake();
        break;
    default:
        GPS_LOG_FAULT("Unhandled QMI PDS notification type: %{public}d", n);
        break;
    }
}

// Acts on two kinds: battery saver is stored as 0 or 1, and an airplane mode change goes to
// handleStatusChange. Other kinds are ignored after the log line.
void QJGpsControllerKestrel::onStatusNotificationInternal(int, QJDaemonStatus_Type::Notification n,
                                                          const QJDaemonStatus_Type::NotificationData& data) {
    MutexLock lock(mutex());
    GPS_LOG_DEBUG("status notification");
    if (n == QJDaemonStatus_Type::kNotificationBatterySaverMode)
        fBatterySaverMode = data.flag ? 1 : 0;
    else if (n == QJDaemonStatus_Type::kNotificationAirplaneMode)
        handleStatusChange();
}

// The baseband may come up while clients are already waiting, so the session is resumed for them.
// Ephemeris assistance is fed afterwards even if nobody is registered and no session starts.
void QJGpsControllerKestrel::onBasebandOpened() {
    GPS_LOG_DEBUG("baseband opened");
    if (hasClientsFor(QJLocationProvider_Type::kNotificationLocation)) {
        GPS_LOG_DEBUG("Resuming GPS location service.");
        startLocation();
    }
    feedAssistanceEphemeris();
}

// Goes straight to the immediate stop, because debouncing would keep a session open on a baseband
// that is gone.
void QJGpsControllerKestrel::onBasebandClosed() {
    GPS_LOG_DEBUG("mux closed");
    if (fLocationState != kStopped)
        stopLocationImmediately_nl();
}

// The session is stopped before sleep is permitted. In the opposite order the device could be
// allowed to sleep with tracking still active.
void QJGpsControllerKestrel::onSleep() {
    GPS_LOG_DEBUG("kNotificationSleep");
    fDeviceSleeping = true;
    GPS_LOG("#event,Sleep,locClients,%d",
            numberOfClientsForNotifications({QJLocationProvider_Type::kNotificationLocation}));
    stopLocationImmediately_nl();
    if (fQmiPdsManager)
        fQmiPdsManager->setOkToSleep(true);
    GPS_LOG_DEBUG("kNotificationSleep - done");
}

// Mirror image of onSleep: sleep is forbidden again before the session starts. Clients stay
// registered through sleep, so their number decides whether there is something to resume.
void QJGpsControllerKestrel::onWake() {
    GPS_LOG_DEBUG("kNotificationWake - startLocation()");
    if (fQmiPdsManager)
        fQmiPdsManager->setOkToSleep(false);
    fDeviceSleeping = false;
    const int clients = numberOfClientsForNotifications({QJLocationProvider_Type::kNotificationLocation});
    GPS_LOG("#event,Wake,locClients,%d", clients);
    if (clients > 0) {
        GPS_LOG_DEBUG("Start location in wake notification");
        startLocation();
    }
    GPS_LOG_DEBUG("kNotificationWake - done");
}

// Applies the location services switch; state 1 means on and other values mean off. The network
// test mode is read again here, so it can change without a restart of the daemon. The data steps
// come first and apply in both modes; after that the network branch ends in its own return, and
// the rest handles normal operation.
void QJGpsControllerKestrel::handleLocationServiceStatus(int state) {
    MutexLock lock(mutex());
    fGpsControlledByNetwork = QJCommonIsGpsNetworkTestMode();
    GPS_LOG_DEBUG("new location state: %d isGpsControlledByNetwork %d", state, fGpsControlledByNetwork);
    const bool on = state == 1;
    if (on) {
        if (fQmiPdsManager) {
            // The masks are passed on before cell database control is enabled, so the manager has
            // the current ones when it starts to use it.
            fQmiPdsManager->setGnssDeleteMask(fGnssDeleteMask, fCellDeleteMask);
            fQmiPdsManager->enableCellDbControl(true);
        }
        if (fXtraFileUpdate && !fXtraFileUpdate->setUpdateRate(kXtraRefreshAge, 43200.0))
            GPS_LOG_FAULT("could not setup Xtra updater");
        setupXtraFileDownload(true);
    } else if (fQmiPdsManager) {
        // Switching location services off also clears the GNSS data and gives up cell database
        // control, in addition to ending the session further down.
        fQmiPdsManager->clearGnssData();
        fQmiPdsManager->enableCellDbControl(false);
    }
    if (fGpsControlledByNetwork) {
        // This return also skips the stop below, since there is no running client to send a
        // service state to.
        if (!fQmiPdsManager || !pdsClientRunning()) {
            GPS_LOG_DEBUG("GPS_NETWORK: not client to enable service state");
            return;
        }
        // Clients are told before the session is stopped, because from here on no positions will
        // come to them while the network is in control.
        if (hasClientsFor(QJLocationProvider_Type::kNotificationLocationUnavailable)) {
            GPS_LOG_DEBUG("GPS_NETWORK: GPS service is limited");
            notifyLocationUnavailable_nl();
        }
        GPS_LOG_DEBUG("GPS_NETWORK: stop location - so it can be controlled by the network");
        stopLocationImmediately_nl();
        if (on) {
            GPS_LOG_DEBUG("GPS_NETWORK: Keeping service state ON");
            // The session stop above ends the daemon's own tracking; the service state is then set
            // explicitly to follow the switch, as the network needs the service running even with
            // no local session.
            fQmiPdsManager->sendSetGpsServiceStateWithMask(true, 2);
        } else {
            GPS_LOG_DEBUG("GPS_NETWORK: Keeping service state OFF");
            fQmiPdsManager->sendSetGpsServiceState(false);
        }
        return;
    }
    if (on) {
        GPS_LOG_DEBUG("start GPS - location services ON");
        if (!pdsClientRunning()) {
            GPS_LOG_DEBUG("#warning not client, bb not in running state");
        } else if (hasClientsFor(QJLocationProvider_Type::kNotificationLocation)) {
            GPS_LOG_DEBUG("Start Location Services");
            startLocation();
        }
    } else {
        GPS_LOG_DEBUG("stop GPS - location services OFF");
        if (hasClientsFor(QJLocationProvider_Type::kNotificationLocationUnavailable)) {
            GPS_LOG_DEBUG("GPS service is limited");
            notifyLocationUnavailable_nl();
        }
        stopLocationImmediately_nl();
    }
}

// An emergency call limits the service unless fNilrLockout is set; with the lockout the base class
// decides as usual. unlockLocalClients and onTelephonyNotification rely on this answer.
bool QJGpsControllerKestrel::isServiceLimited() {
    if (fInCellularEmergency && !fNilrLockout) {
        GPS_LOG("#Warning emergency call in progress, limiting service");
        return true;
    }
    return QJGpsController::isServiceLimited();
}

// The metrics object sees each notification first, whatever its name. Four names can change
// whether the service is limited, so for them the limit is evaluated again and clients are locked
// or unlocked. The two reset names are just logged, as the session reacts to the baseband
// notifications instead.
void QJGpsControllerKestrel::onTelephonyNotification(int, const QJTelephonyService_Type::Notification& n,
                                                     const QJTelephonyService_Type::NotificationData& data) {
    QJCallbackProfilerSetName("QJGpsControllerKestrel::onTelephonyNotification");
    MutexLock lock(mutex());
    if (fEmergencyMTX)
        fEmergencyMTX->onTelephonyNotification(n, data);
    const std::string name = n.name();
    if (name == "kQJTelephonyServiceConnectedNotification" || name == "kYVPowerAirplaneModeNotification" ||
        name == "kYVSIMSupportSIMStatusChangeNotification" ||
        name == "kYVRegistrationDataStatusChangedNotification") {
        if (isServiceLimited())
            lockLocalClients();
        else
            unlockLocalClients();
    } else if (name == "kQJTelephonyServiceResetNotification") {
        GPS_LOG("#Warning *** baseband disconnect (was the phone rebooted?) ***");
    } else if (name == "kYVPowerRadioModuleResetNotification") {
        GPS_LOG("#Warning *** baseband reset (was the phone rebooted?) ***");
    }
}

// Clients hear that the location is unavailable before the session goes away. They remain
// registered, which lets unlockLocalClients resume for them.
void QJGpsControllerKestrel::lockLocalClients() {
    MutexLock lock(mutex());
    if (hasClientsFor(QJLocationProvider_Type::kNotificationLocationUnavailable)) {
        GPS_LOG("GPS service is limited");
        notifyLocationUnavailable_nl();
    }
    stopLocationImmediately_nl();
}

// Asks about the limit again instead of trusting the caller, so it can be called at a moment when
// one restriction has ended and another still holds. It starts a session only if location clients
// are registered.
void QJGpsControllerKestrel::unlockLocalClients() {
    MutexLock lock(mutex());
    GPS_LOG_DEBUG("Unlock local clients");
    if (isServiceLimited()) {
        GPS_LOG_DEBUG("GPS service is limited, cannot resume GPS for local clients yet");
    } else if (pdsClientRunning()) {
        if (hasClientsFor(QJLocationProvider_Type::kNotificationLocation))
            startLocation();
    } else {
        GPS_LOG_DEBUG("Client is not valid, can't start location");
    }
}

// Kept locally as well as sent on, because isServiceLimited reads the flag: while it is true, a
// cellular emergency does not by itself limit local clients. Without a manager the local value is
// still updated.
void QJGpsControllerKestrel::setNilrLockoutStatus(bool locked) {
    fNilrLockout = locked;
    if (fQmiPdsManager)
        fQmiPdsManager->applyNilrLockoutStatus(locked);
}

// Remembers the choice even when there is no manager to apply it to.
void QJGpsControllerKestrel::setNilrCoexStatus(bool allowed) {
    fNilrCoexAllowed = allowed;
    if (fQmiPdsManager)
        fQmiPdsManager->applyNilrCoexStatus(allowed);
}

// Stores a copy under the lock and does not act on it; a session already running is not restarted.
void QJGpsControllerKestrel::handleEmergencySettingsChange(
    const QJEmergencyController::LocationSettings& settings, int32_t) {
    MutexLock lock(mutex());
    fEmergencySettings = settings;
}

// --- NMEA and network prompts -------------------------------------------------------------------------

void QJGpsControllerKestrel::openNmeaPipe() {
    // Can be called again at no cost: a pipe that is already open is kept, so a reader attached to
    // it is not cut off by a new session. Replacing the object closes an earlier one that had
    // failed to open. startLocationPeriodic calls this with the mutex already held.
    MutexLock lock(mutex());
    if (!fNmeaPipeEnabled || (fNmeaPipe && fNmeaPipe->fd() >= 0))
        return;
    // A FIFO of mode 0600 in the daemon's private directory, never opened through a link (Nmea::Pipe).
    fNmeaPipe = std::make_unique<Nmea::Pipe>(fNmeaPipeName);
    if (fNmeaPipe->fd() < 1)
        GPS_LOG_DEBUG("Unable to open nmea fifo FD %d %s.", fNmeaPipe->fd(), fNmeaPipe->path().c_str());
}

// Destroying the Pipe object ends its use, and a null fNmeaPipe makes processNmeaSentence stop
// after the log until the next session opens a new one.
void QJGpsControllerKestrel::closeNmeaPipe() {
    MutexLock lock(mutex());
    fNmeaPipe.reset();
}

// The log gets the sentence in each case; the pipe gets it while a session has it open. The bytes
// are written as received, with no line end added.
void QJGpsControllerKestrel::processNmeaSentence(const std::string& sentence) {
    MutexLock lock(mutex());
    Nmea::logSentence(sentence);
    if (!fNmeaPipeEnabled || !fNmeaPipe || fNmeaPipe->fd() <= 0)
        return;
    std::string line = sentence;
    // The result is dropped deliberately: the pipe is a side output, and a failed or short write
    // loses that text without disturbing the session.
    ssize_t ignored = ::write(fNmeaPipe->fd(), line.data(), line.size());
    (void)ignored;
}

// The mode is logged and otherwise unused; the sentence takes the same way as an ordinary one, to
// the log and the pipe.
void QJGpsControllerKestrel::processExtendedPosNmeaResponse(const unsigned char& mode,
                                                            std::string& sentence) {
    GPS_LOG_DEBUG("Extended Pos Mode %hhu", mode);
    processNmeaSentence(sentence);
}

void QJGpsControllerKestrel::processNetworkPrompt(const QJPdsNetworkPrompt& prompt) {
    MutexLock lock(mutex());
    // Formatted once before the switch, since the kinds that show a notice share the text and
    // differ in title or log line.
    const std::string text = formatNetworkPrompt(prompt);
    switch (prompt.fNotificationType) {
    // Type 0 asks for no notice and an unknown type has no defined handling, so both are logged as
    // faults and nothing is shown to the user.
    case 0:
        GPS_LOG_FAULT("Received network prompt indicating no notification - ignoring request.");
        break;
    case 1:
        GPS_LOG_DEBUG("Throwing notification dialog.");
        PVAlerts::postNotice("Network Location Request", text);
        break;
    case 2:
    case 3:
        // A dialog with a response has no path back to the network here: the request is shown as a
        // notice, and the network's own time-out answers it.
        GPS_LOG_DEBUG("Throwing notification dialog with response.");
        PVAlerts::postNotice("Network Location Request", text);
        break;
    case 4:
        GPS_LOG_DEBUG("Throwing privacty override notification dialog.");
        PVAlerts::postNotice("Network Privacy Override", text);
        break;
    default:
        GPS_LOG_FAULT("Unknown network prompt type %{public}d", prompt.fNotificationType);
        break;
    }
}
