// The position-service manager's power, time-transfer, sensor and interference requests: DPO and the
// sleep permission, the ping, the receiver switch, the time-transfer configuration with its gates, the
// spoofing and engine-monitor reports, the navigation configuration, SPI and mount state, the cell
// database control and the interference configuration derived from Wi-Fi blanking.
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManager.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiClientAdapter.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiDiag.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsMessages.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiTlv.h"
#include "Platform/Time/PVTime.h"

#include <cmath>

void QJQmiPdsManager::sendSetDpoConfig(bool enable) {
    MutexLock lock(mutex());
    logRequest(0x0040, "enable,%d", enable);
    if (!clientStarted())
        return;
    auto message = QMIServiceMsg::create(uint16_t(0x0040));
    message->createTlv(0x10, 1).putByte(enable);
    sendQmiMessage(message);
}

void QJQmiPdsManager::setLowPowerMode(bool enable) {
    MutexLock lock(mutex());
    if (fLowPowerModeOverridden)
        QJ_QMI_DEBUG("GLDC,DPO is overriden via defaults");
    else
        fLowPowerMode = enable;
    if (clientStarted())
        sendSetDpoConfig(fLowPowerMode);
}

void QJQmiPdsManager::setDpoStatusReport(bool enable) {
    MutexLock lock(mutex());
    if (fIsVornelBaseband) {
        QJ_QMI_FAULT("IMD: Vornel baseband. Not setting imd control");
        return;
    }
    logRequest(pds::tlv::DpoReportEnable::kMessageId, "DPO reporting enable,%d", enable);
    pds::tlv::DpoReportEnable record;
    record.enable = enable;
    sendRecord(record);
}

void QJQmiPdsManager::okToSleep(bool allowed) {
    MutexLock lock(mutex());
    QJ_QMI_DEFAULT("okToSleep,%d,%d,%d", fOkToSleep, fSleepPending, allowed);
    fOkToSleep = allowed;
    QJ_QMI_DEBUG("Controller allowing sleep %u", unsigned(fOkToSleep));
    tryEnterLowPower();
}

void QJQmiPdsManager::enablePingTimer(bool on) {
    if (on) {
        fClientAdapter->startPing(4);
        if (fDiag)
            fDiag->startQmiSilence();
    } else {
        fClientAdapter->stopPing();
        if (fDiag)
            fDiag->stopQmiSilence();
    }
}

void QJQmiPdsManager::sendSetForceReceiverOff(bool on) {
    MutexLock lock(mutex());
    logRequest(pds::tlv::forceReceiverOffValue::kMessageId, "enable,%d", on);
    if (!clientStarted()) {
        QJ_QMI_FAULT("QMI_PDS_SET_FORCE_RECEIVER_OFF can't send message");
        return;
    }
    pds::tlv::forceReceiverOffValue record;
    record.off = on;
    sendRecord(record);
}

void QJQmiPdsManager::allowApBbTimeSync(bool allow) {
    MutexLock lock(mutex());
    if (allow) {
        long long value = 1;
        const bool present = QJDaemonSettings::instance()->get("GPSTTAllowed", value);
        fTimeTransferAllowed = (!present || value == 1) && QJPlatformInfo::supportsGpsTimeTransfer();
    } else {
        fTimeTransferAllowed = false;
    }
    if (!fTimeTransferAllowed && fTimeTransferConfig == 1)
        sendSetTimeTransferConfig(0);
}

void QJQmiPdsManager::sendSetTimeTransferConfig(uint8_t config) {
    MutexLock lock(mutex());
    if ((config != 0 && !fTimeTransferAllowed) || !QJPlatformInfo::supportsGpsTimeTransfer()) {
        QJ_QMI_DEBUG("GPSTT,notAllowed");
        return;
    }
    if (fState != Running) {
        QJ_QMI_DEBUG("GPSTT,state is not running,notSending");
        return;
    }
    if (config == 1) {
        const bool recentEnable = std::fabs(PVAbsoluteTimeGetCurrent() - fTimeTransferEnableTime) < 5.0;
        const bool recentPulse =
            std::fabs(QJCommonGetMachAbsoluteTimeSeconds() - fLastPulseTime) < 1.5 * fTimeTransferInterval;
        if (fTimeTransferConfig == 1 && (recentEnable || recentPulse)) {
            QJ_QMI_DEBUG("GPSTT,already recently enabled");
            return;
        }
        if (fLastDpoActive) {
            QJ_QMI_DEBUG("GPSTT,last DPO indication was active,blocking enable");
            return;
        }
        if (fTrackingPeriod != 1) {
            QJ_QMI_DEBUG("GPSTT,not allowed for non default fix interval,blocking enable");
            return;
        }
    }
    logRequest(pds::tlv::timeTransferConfig::kMessageId, "GPSTT,enable,%u", config);
    pds::tlv::timeTransferConfig record;
    record.config = config;
    sendRecord(record);
    fTimeTransferConfig = config;
    fTimeTransferEnableTime = PVAbsoluteTimeGetCurrent();
}

void QJQmiPdsManager::sendSetSpoofingReportConfig(uint8_t config) {
    MutexLock lock(mutex());
    logRequest(pds::tlv::spoofingReportConfig::kMessageId, "GPSTT,SpoofingReportConfig,%u", config);
    if (!clientStarted())
        return;
    pds::tlv::spoofingReportConfig record;
    record.config = config;
    sendRecord(record);
}

void QJQmiPdsManager::sendSetGnssEngineMonitorConfig(bool enable) {
    MutexLock lock(mutex());
    logRequest(pds::tlv::gnssEngineMonitorConfig::kMessageId, "enable,%d", enable);
    if (!clientStarted())
        return;
    pds::tlv::gnssEngineMonitorConfig record;
    record.enable = enable;
    sendRecord(record);
}

void QJQmiPdsManager::setUseEnhancedNavConfig(bool enable) {
    MutexLock lock(mutex());
    QJ_QMI_DEBUG("GPS_SEN_AID: enable enhanced nav config settings,%d", enable);
    fNavigationConfig.useEnhancedSettings = enable;
}

void QJQmiPdsManager::sendSetNavigationConfig(const qmi::pds::NavigationConfig& c) {
    MutexLock lock(mutex());
    constexpr uint16_t kId = 0x0057;
    if (c.useEnhancedSettings)
        logRequest(kId,
                   "GyroDataVariance,%.12g,GyroBiasRandomWalk,%.12g,VirtualGyroGravityAvgLength,%u,"
                   "HeadingFilterMode,%d,VelocityConstraintVariance,%.12g,UseEnhancedSettings,%d,"
                   "VelocityRandomWalkSpectralDensity,%.12g,AccelerationRandomWalkSpectralDensity,%.12g,"
                   "AngleRandomWalkSpectalDensity,%.12g,RateRandomWalkSpectralDensity,%.12g,"
                   "SensorAlgorithmConfig,%u,MaximumDeadReckoningTime_s,%u,"
                   "InsFilterCrossCheckSigmaLowThreshold,%u,InsFilterCrossCheckSigmaHighThreshold,%u,"
                   "MaxVehicleDeadReckoningTime,%u",
                   double(c.gyroDataVariance), double(c.gyroBiasRandomWalk),
                   c.virtualGyroGravityAvgLength, c.headingFilterMode,
                   double(c.velocityConstraintVariance), c.useEnhancedSettings,
                   double(c.velocityRandomWalkSpectralDensity),
                   double(c.accelerationRandomWalkSpectralDensity), double(c.angleRandomWalkSpectralDensity),
                   double(c.rateRandomWalkSpectralDensity), c.sensorAlgorithmConfig,
                   c.maximumDeadReckoningTime, unsigned(c.insFilterCrossCheckSigmaLowThreshold),
                   unsigned(c.insFilterCrossCheckSigmaHighThreshold), c.maxVehicleDeadReckoningTime);
    else
        logRequest(kId,
                   "GyroDataVariance,%.12g,GyroBiasRandomWalk,%.12g,VirtualGyroGravityAvgLength,%u,"
                   "HeadingFilterMode,%d,VelocityConstraintVariance,%.12g,UseEnhancedSettings,%d",
                   double(c.gyroDataVariance), double(c.gyroBiasRandomWalk),
                   c.virtualGyroGravityAvgLength, c.headingFilterMode,
                   double(c.velocityConstraintVariance), c.useEnhancedSettings);
    if (!clientStarted())
        return;
    auto message = QMIServiceMsg::create(kId);
    message->createTlv(0x10, 4).putFloat(c.gyroDataVariance);
    message->createTlv(0x11, 4).putFloat(c.gyroBiasRandomWalk);
    message->createTlv(0x12, 4).putDWord(c.virtualGyroGravityAvgLength);
    message->createTlv(0x13, 1).putByte(c.headingFilterMode);
    message->createTlv(0x14, 4).putFloat(c.velocityConstraintVariance);
    if (!fIsVornelBaseband) {
        uint32_t method = QJPlatformInfo::isLaterThanHardwareFamily2() ? 6 : 2;
        if (QJPlatformInfo::isLaterThanHardwareFamily3())
            method += 8;
        logRequest(kId, "PositioningMethod,0x%x", method);
        message->createTlv(0x15, 4).putDWord(method);
        if (c.useEnhancedSettings) {
            message->createTlv(0x16, 4).putFloat(c.velocityRandomWalkSpectralDensity);
            message->createTlv(0x17, 4).putFloat(c.accelerationRandomWalkSpectralDensity);
            message->createTlv(0x18, 4).putFloat(c.angleRandomWalkSpectralDensity);
            message->createTlv(0x19, 4).putFloat(c.rateRandomWalkSpectralDensity);
            message->createTlv(0x1A, 4).putDWord(c.sensorAlgorithmConfig);
            message->createTlv(0x1B, 4).putDWord(c.maximumDeadReckoningTime);
            message->createTlv(0x1C, 1).putByte(c.insFilterCrossCheckSigmaLowThreshold);
            message->createTlv(0x1D, 1).putByte(c.insFilterCrossCheckSigmaHighThreshold);
            if (QJPlatformInfo::isLaterThanHardwareFamily4Alias())
                message->createTlv(0x25, 4).putDWord(c.maxVehicleDeadReckoningTime);
        }
    }
    sendQmiMessage(message);
}

void QJQmiPdsManager::sendSetSpiStatus(int32_t state, int32_t confidence) {
    MutexLock lock(mutex());
    if (!isClientReady() && fSpiStreamingEnabled) {
        QJ_QMI_DEFAULT("#Warning QMI_PDS_SET_SPI_STATUS,not sent,state,%d,confidence,%d", state, confidence);
        return;
    }
    logRequest(0x0047, "state,%d,confidence,%d", state, confidence);
    if (confidence < 0 || confidence > 100) {
        QJ_QMI_FAULT("Confidence estimate needs to be between 0-100.");
        return;
    }
    auto message = QMIServiceMsg::create(uint16_t(0x0047));
    auto tlv = message->createTlv(0x01, 2);
    tlv.putByte(uint8_t(state));
    tlv.putByte(uint8_t(confidence));
    sendQmiMessage(message);
}

void QJQmiPdsManager::sendSensorCfgMountState(int32_t mountState, uint32_t confidence) {
    MutexLock lock(mutex());
    if (confidence > 100) {
        QJ_QMI_FAULT("GPS_SEN_CFG: Invalid sensor mount state confidence %{public}u.  Setting no confidence!",
                     confidence);
        confidence = 0;
    }
    if (!isClientReady()) {
        QJ_QMI_DEFAULT("#Warning GPS_SEN_AID: QMI_PDS_SET_SENSOR_CONFIG,not sent,mount,%u,confidence,%u",
                       unsigned(mountState), confidence);
        return;
    }
    QJ_QMI_DEBUG("GPS_SEN_CFG: QMI_PDS_SET_SENSOR_CONFIG,mount,%u,confidence,%u", unsigned(mountState),
                 confidence);
    auto message = QMIServiceMsg::create(uint16_t(0x0055));
    auto tlv = message->createTlv(0x10, 2);
    tlv.putByte(uint8_t(mountState));
    tlv.putByte(uint8_t(confidence));
    sendQmiMessage(message);
}

void QJQmiPdsManager::enableCellDbControl(bool on) {
    MutexLock lock(mutex());
    if (fIsVornelBaseband) {
        QJ_QMI_DEBUG("CELLDB: Vornel baseband. Not setting CELLDB control");
        return;
    }
    sendExtSetCellDbControl(on ? 2 : 0);
}

void QJQmiPdsManager::sendExtSetCellDbControl(uint32_t mask) {
    MutexLock lock(mutex());
    if (fIsVornelBaseband) {
        QJ_QMI_FAULT("CELLDB: Vornel baseband. Not setting CELLDB control");
        return;
    }
    logRequest(pds::tlv::cellDbControlMask::kMessageId, "CELLDB: extCellDbMask,0x%x", mask);
    pds::tlv::cellDbControlMask record;
    record.mask = mask;
    sendRecord(record);
}

void QJQmiPdsManager::sendWlanBlankingData(bool wlanBlankingEnable, bool btImdJamStatus,
                                           int32_t activeChannel, bool simulateImdJam, bool) {
    if (fState != Running)
        return;
    if (fDefaultsForceWifiAssociation > 0) {
        QJ_QMI_DEFAULT("#Warning IMD: forcing wlan attach status to channel %d",
                       fDefaultsForceWifiAssociation);
        wlanBlankingEnable = true;
        activeChannel = fDefaultsForceWifiAssociation;
    }
    MutexLock lock(mutex());
    logRequest(
        0x5559,
        "BLANK: wlan blanking enable = %d, BT IMD jam status = %d, wlan active chan = %d, simulate IMD Jam "
        "= %d",
        wlanBlankingEnable, btImdJamStatus, activeChannel, simulateImdJam);
    QJImdConfig config;
    if (fImdSimulateBlank < 0) {
        if (fImdForceBlank) {
            config.mode = 1;
            config.attachOrSimulate = 1;
            config.wlanChannel = uint8_t(activeChannel);
            config.wlanTxState = wlanBlankingEnable;
        } else if (wlanBlankingEnable) {
            if (activeChannel >= 1 && activeChannel <= 14) {
                config.attachOrSimulate = 1;
                config.wlanChannel = uint8_t(activeChannel);
            } else {
                QJ_QMI_FAULT(
                    "IMD: Wifi blanking enabled for non 2.4GHz Channel! apiSafeChannel,%{public}d,"
                    "wlanActiveChannel,%{public}d,wlanBlankingEnable,%{public}d. Disabling wlan attach",
                    0, activeChannel, 1);
            }
        } else {
            QJ_QMI_DEBUG("IMD: wlan blanking disabled. fQmiPdsMinorVersion,%d,apiSafeChannel,%d",
                         qmiPdsMinorVersion(), 0);
        }
    } else {
        config.mode = 2;
        config.attachOrSimulate = 1;
        if (fImdSimulateBlank <= 4) {
            config.strategy = fImdSimulateBlank;
        } else if (fImdSimulateBlank >= 17 && fImdSimulateBlank <= 19) {
            config.victimBand = 1;
            config.strategy = fImdSimulateBlank - 16;
        } else {
            // A value outside the table names no band or strategy; sending mode 2 with made-up values
            // would start a simulation nobody asked for.
            QJ_QMI_FAULT("IMD: nothing to simulate for %{public}d", fImdSimulateBlank);
            return;
        }
    }
    sendExtSetImdConfig(config);
}

void QJQmiPdsManager::sendExtSetImdConfig(const QJImdConfig& config) {
    MutexLock lock(mutex());
    if (fIsVornelBaseband) {
        QJ_QMI_FAULT("IMD: Vornel baseband. Not setting imd control");
        return;
    }
    logRequest(0x5559, "IMD: mode,%d", config.mode);
    qmi::MutableMessageBase message(0x5559);
    switch (config.mode) {
    case 0: {
        QJ_QMI_DEBUG("IMD: wlanAttachStatus(2.4GHz),%d,wlanChannel(2.4GHz),%d", config.attachOrSimulate,
                     config.wlanChannel);
        auto& record = getOrAddTlv<pds::tlv::ImdNormalOperationConfig>(message, 0x10);
        record.wlanAttachStatus = config.attachOrSimulate;
        record.wlanChannel = config.wlanChannel;
        QJ_QMI_DEBUG("IMD: wlanAttachStatus,%d,bytes,%lu,wlanChannel,%d,bytes,%lu", config.attachOrSimulate,
                     sizeof record.wlanAttachStatus, config.wlanChannel, sizeof record.wlanChannel);
        break;
    }
    case 1: {
        QJ_QMI_DEBUG("IMD: wlanAttachStatus,%d,wlanChannel,%d,wlanTxState,%d", config.attachOrSimulate,
                     config.wlanChannel, config.wlanTxState);
        auto& record = getOrAddTlv<pds::tlv::ImdSimulateWifiTxOperationConfig>(message, 0x11);
        record.wlanAttachStatus = config.attachOrSimulate;
        record.wlanChannel = config.wlanChannel;
        record.wlanTransmitState = config.wlanTxState;
        QJ_QMI_DEBUG("IMD: wlanAttachStatus,%d,bytes,%lu,wlanChannel,%d,bytes,%lu,wlanTxState,%d,bytes,%lu",
                     config.attachOrSimulate, sizeof record.wlanAttachStatus, config.wlanChannel,
                     sizeof record.wlanChannel, config.wlanTxState, sizeof record.wlanTransmitState);
        break;
    }
    case 2: {
        QJ_QMI_DEBUG("IMD: simulateJamming,%d,victimBand,%d,strategy,%d", config.attachOrSimulate,
                     config.victimBand, config.strategy);
        auto& record = getOrAddTlv<pds::tlv::ImdSimulateImdOperationConfig>(message, 0x12);
        record.simulateJamming = config.attachOrSimulate;
        record.victimBand = uint32_t(config.victimBand);
        record.strategy = uint32_t(config.strategy);
        QJ_QMI_DEBUG("IMD: simulateJamming,%d,bytes,%lu,victimBand,%d,bytes,%lu,strategy,%d,bytes,%lu",
                     config.attachOrSimulate, sizeof record.simulateJamming, config.victimBand,
                     sizeof record.victimBand, config.strategy, sizeof record.strategy);
        break;
    }
    default:
        QJ_QMI_FAULT("IMD: unhanlded case %{public}d", config.mode);
        return;
    }
    sendTyped(message);
}
