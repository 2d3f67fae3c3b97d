// QJZephyrController: the configuration the engine gets after every connection (it keeps none across a
// lost connection), the emergency configuration and the network-initiated session notifications. Every
// value is rebuilt from the members, the daemon settings and the platform each time it is sent.
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrController.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrNilrPositionModes.h"

namespace {

// The engine monitor's answer, logged as the start-up sequence logs its answers (the QMI error's name).
void logEngineMonitorResponse(const qmi::MessageBase& response) {
    QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#bb.e,initResponseMsg\", \"msgName\":\"sendSetGnssEngineMonitorConfig\", "
                   "\"msgId\":%{public}u, \"eCode\":%{public}u, \"errString\":\"%{public}s\"}",
                   "", unsigned(response.getMessageId()), unsigned(response.getError()),
                   qmi::asString(response.getError()));
}

} // namespace

void QJZephyrController::postInitConfig() {
    initNmeaConfig();
    initNavigationConfig();
    updateEmergencyConfig();
    sendGnssMeasurementConfig();
    if (forceBbToRequestXtra())
        QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#ee,forceBbToRequestInjection\"}", "");
    else
        QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#ee,#warning,forceBbToRequestInjection failed\"}", "");
    if (QJPlatformInfo::isLaterThanHardwareFamily7Or96()) {
        QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#bb.e,initMsg\", \"msgName\":\"sendSetGnssEngineMonitorConfig\"}", "");
        execute([](QJQmiPdsMessenger& messenger) {
            messenger.sendSetGnssEngineMonitorConfig(true, logEngineMonitorResponse);
        });
    }
    if (fIsConformanceMode)
        lockGps();
    if (fBlacklist) {
        if (injectBlacklist())
            QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#rti,injectBlacklist,saved,success\"}", "");
        else
            QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#rti,injectBlacklist,saved,failed\"}", "");
    } else {
        QJ_QMI_DEFAULT("#rti,no blacklist");
    }
}

void QJZephyrController::initNmeaConfig() {
    bool force = false;
    QJDaemonSettings::instance()->getExact("GpsForceZephyrNmeaSentences", force);
    const bool nvB = QJPlatformInfo::supportsGnssNvConfigB();
    const bool extended = QJPlatformInfo::supportsGnssNvConfigA() || QJPlatformInfo::supportsGnssNvConfigC() ||
                          force || nvB;
    const uint16_t extendedMask = extended ? 0x0C : 0;
    const uint64_t additionalMask = nvB ? 1 : 0;
    const bool accurateAzEl = QJPlatformInfo::isLaterThanHardwareFamily3();
    execute([=](QJQmiPdsMessenger& messenger) {
        messenger.sendSetNmeaConfig(0xEF, false, extendedMask, accurateAzEl, additionalMask, nullptr);
    });
}

qmi::pds::NavigationConfig QJZephyrController::navigationConfig() {
    bool enhanced = true;
    QJDaemonSettings::instance()->getExact("GpsUseHighRateInertialAiding", enhanced);
    return navigationConfig(QJPlatformInfo::isLaterThanHardwareFamily2(), QJPlatformInfo::isLaterThanHardwareFamily3(),
                            QJPlatformInfo::isLaterThanHardwareFamily5(), enhanced);
}

qmi::pds::NavigationConfig QJZephyrController::navigationConfig(bool laterThanFamily2, bool laterThanFamily3,
                                                                bool laterThanFamily5, bool enhanced) {
    qmi::pds::NavigationConfig c;
    c.gyroDataVariance = 0.0625f;
    c.gyroBiasRandomWalk = 1.0e-5f;
    c.virtualGyroGravityAvgLength = 20;
    c.headingFilterMode = 0;
    c.velocityConstraintVariance = 25.0f;
    c.positioningMethod = laterThanFamily2 ? 6 : 2;
    if (laterThanFamily3)
        c.positioningMethod |= 8;
    c.useEnhancedSettings = enhanced;
    c.velocityRandomWalkSpectralDensity = 0.017136f;
    c.accelerationRandomWalkSpectralDensity = 0.00050784f;
    c.angleRandomWalkSpectralDensity = 0.0038446f;
    c.rateRandomWalkSpectralDensity = 0.00013776f;
    c.sensorAlgorithmConfig = 0;
    c.maximumDeadReckoningTime = laterThanFamily5 ? 40 : 12;
    c.insFilterCrossCheckSigmaLowThreshold = 2;
    c.insFilterCrossCheckSigmaHighThreshold = 10;
    // Logged by the messenger, never carried: its presence flag stays clear.
    c.maxVehicleDeadReckoningTime = 120;
    c.maxVehicleDeadReckoningTimeValid = false;
    return c;
}

void QJZephyrController::initNavigationConfig() {
    const qmi::pds::NavigationConfig config = navigationConfig();
    execute([&config](QJQmiPdsMessenger& messenger) { messenger.sendSetNavigationConfig(config, nullptr); });
}

void QJZephyrController::sendGnssMeasurementConfig() {
    // A report interrupted by the lost connection is never completed.
    resetMeasurementAssembly();
    qmi::pds::GnssMeasConfig config;
    config.gps = config.glonass = config.beidou = config.qzss = config.galileo = fEnableHeron;
    execute([&config](QJQmiPdsMessenger& messenger) {
        messenger.sendGnssMeasReportConfig(config, [](const qmi::MessageBase& response) {
            QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#gnssmeas,sendGnssMeasReportConfig\", \"response\":%{public}u}",
                           "", unsigned(response.getError()));
        });
    });
}

void QJZephyrController::updateEmergencyConfig() {
    if (fNilrLockout && fAllowLocalClientsInEmergency) {
        QJ_COMMON_LOG(QJZephyrEmergencyLog(), kPVLogTypeFault, 0, "NILR lockout and NILR coex are mutually exclusive");
        return;
    }
    const QJEmergencyController::LocationSettings settings = fEmergencySettings;
    const bool lockout = fNilrLockout;
    const bool coex = fAllowLocalClientsInEmergency;
    execute([&settings, lockout, coex](QJQmiPdsMessenger& messenger) {
        messenger.sendSetEmergencySupportConfig(settings.enableCpiDuringEmergencyMode,
                                                settings.enableEarlyReturnDuringEmergencyMode, nullptr);
        if (QJPlatformInfo::isLaterThanHardwareFamily5Alias())
            messenger.sendSetOtdoaConfig(settings.allowOTDOADuringEmergencyMode ? 1 : 0, nullptr);
        const QJZephyrNilr::PositionModes modes(settings);
        QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#emergency,setUserPlanePositionModes\", \"userplanemodemask\":%{public}u, "
                       "\"controlplanemodemask\":%{public}u, \"commonmodesmask\":%{public}u, "
                       "\"gsmuserplanenetworkmeasurementreportsupport\":%{public}d}",
                       "", modes.userPlaneModeMask, modes.controlPlaneModeMask, modes.commonModeMask,
                       int(modes.gsmUserPlaneNetworkMeasurementReport));
        messenger.sendsetUserPlanePositionModes(modes.userPlaneModeMask, modes.controlPlaneModeMask,
                                                modes.commonModeMask,
                                                modes.gsmUserPlaneNetworkMeasurementReport, nullptr);
        if (QJPlatformInfo::isLaterThanHardwareFamily4()) {
            QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"E911 override config\", \"lockout\":%{public}d, \"coex\":%{public}d}",
                           "", int(lockout), int(coex));
            // The override configuration's bit 0 lets local clients coexist with emergency positioning.
            messenger.sendSetEmergencyModeLockoutConfig(lockout, coex ? 1 : 0, nullptr);
        }
    });
}

void QJZephyrController::onNilrBegin() {
    QJ_QMI_DEFAULT("onNilrBegin");
    fNilrSessionActive = true;
    notifyClient(NilrBegin);
}

void QJZephyrController::onNilrEnd() {
    QJ_QMI_DEFAULT("onNilrEnd");
    fNilrSessionActive = false;
    notifyClient(NilrEnd);
}
