// The position-service manager's SUPL configuration: the initialisation steps driven by the "GpsEnableSupl"
// settings, the root certificates read from their files, the carrier's emergency support, OTDOA and UDP
// settings, the APN profile and the HSLP query.
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManager.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsMessages.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiTlv.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrNilrPositionModes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// The position modes are told in the positioning emergency lines.
#define QJ_QMI_EMERGENCY_DEBUG(format, ...)                                                                  \
    QJ_COMMON_LOG(QJZephyrEmergencyLog(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)

namespace {
bool readInteger(const char* key, long long& value) {
    return QJDaemonSettings::instance()->getExact(key, value);
}
} // namespace

void QJQmiPdsManager::initializeSupl() {
    MutexLock lock(mutex());
    struct Step {
        const char* setting;
        const char* name;
        void (QJQmiPdsManager::*run)();
    };
    static const Step kSteps[] = {
        {"GpsEnableSuplMaxVersion", "SuplMaxVersion", &QJQmiPdsManager::initializeSuplMaxVersion},
        {"GpsEnableSuplSecurity", "SuplSecurity", &QJQmiPdsManager::initializeSuplSecurity},
        {"GpsEnableSuplTlsVersion", "SuplTlsVersion", &QJQmiPdsManager::initializeSuplTlsVersion},
        {"GpsEnableSuplHashAlgo", "SuplHashAlgo", &QJQmiPdsManager::initializeSuplHashAlgo},
        {"GpsEnableSuplHslpAddress", "SuplHslpAddress", &QJQmiPdsManager::initializeSuplHslpAddress},
        {"GpsEnableSuplCerts", "SuplCerts", &QJQmiPdsManager::initializeSuplCerts},
        {"GpsEnableSuplPositionModes", "SuplPositionModes", &QJQmiPdsManager::initializeSuplPositionModes},
        {"GpsEnableSuplUdpConfig", "SuplUdpConfig", &QJQmiPdsManager::initializeSuplUdpConfig},
    };
    for (const Step& step : kSteps) {
        QJ_QMI_DEBUG("SUPL: defaults, %{public}s, init, %{public}s", step.setting, step.name);
        long long enabled = 0;
        if (readInteger(step.setting, enabled) && enabled != 0) {
            QJ_QMI_DEFAULT("#Warning SUPL: allowing %{public}s", step.name);
            (this->*step.run)();
        }
    }
}

void QJQmiPdsManager::initializeSuplMaxVersion() {
    long long value = 2;
    if (readInteger("GpsMaxSuplVersion", value) && value != 1 && value != 2) {
        QJ_QMI_FAULT("SUPL:invalid max supl version specified %{public}d", int(value));
        value = 2;
    }
    QJ_QMI_DEBUG("SUPL: max supl version %d", int(value));
    sendSetSuplMaxVersion(uint32_t(value));
}

void QJQmiPdsManager::initializeSuplSecurity() {
    long long value = 1;
    const bool enabled = !readInteger("GpsSuplSecurityEnabled", value) || value != 0;
    QJ_QMI_DEBUG("SUPL: suplSecurityEnabled,%d", enabled);
    sendSetSuplSecurity(enabled);
}

void QJQmiPdsManager::initializeSuplTlsVersion() {
    long long value = 1;
    if (readInteger("GpsSuplTlsVersion", value) && value != 0 && value != 1) {
        QJ_QMI_FAULT("SUPL: invalid tls version %{public}d", int(value));
        value = 1;
    }
    QJ_QMI_DEBUG("SUPL: suplTlsVersion,%d", int(value));
    sendSetSuplTlsVersion(uint32_t(value));
}

void QJQmiPdsManager::initializeSuplHashAlgo() {
    long long value = 1;
    if (readInteger("GpsSuplHashAlgo", value) && value != 0 && value != 1) {
        QJ_QMI_FAULT("SUPL: invalid hash algo %{public}d", int(value));
        value = 1;
    }
    QJ_QMI_DEBUG("SUPL: hashAlgo, %d", int(value));
    sendSetSuplHashAlgo(uint32_t(value));
}

void QJQmiPdsManager::initializeSuplHslpAddress() {
    std::string address;
    QJDaemonSettings::instance()->getString("GpsSuplHslpAddress", address);
    QJ_QMI_DEBUG("SUPL: hslpAddress,[%{private}s]", address.c_str());
    sendSetSuplHslpAddress(address);
}

void QJQmiPdsManager::initializeSuplCerts() {
    std::string paths;
    QJDaemonSettings::instance()->getString("GpsSuplCertificatePaths", paths);
    if (paths.empty()) {
        QJ_QMI_DEFAULT("#Warning SUPL: no certificates specified");
        return;
    }
    if (paths.find(':') == std::string::npos) {
        injectSuplCertFromFile(0, paths);
        return;
    }
    // Every path ends with a ':'; what follows the last one is not a path.
    uint8_t id = 0;
    size_t start = 0;
    for (size_t colon = paths.find(':'); colon != std::string::npos; colon = paths.find(':', start)) {
        injectSuplCertFromFile(id++, paths.substr(start, colon - start));
        start = colon + 1;
    }
}

void QJQmiPdsManager::initializeSuplPositionModes() {
    uint32_t userPlane = 5, controlPlane = 0, common = 1;
    uint8_t gsmUserPlane = 0;
    long long value = 0;
    if (readInteger("GpsSuplUserPlanePositionModeMask", value))
        userPlane = uint32_t(value);
    if (readInteger("GpsSuplControlPlanePositionModeMask", value))
        controlPlane = uint32_t(value);
    if (readInteger("GpsSuplCommonModePositionModeMask", value))
        common = uint32_t(value);
    if (readInteger("GpsSuplGsmUserPlaneNetworkMeasurementReport", value))
        gsmUserPlane = value != 0;
    QJ_QMI_EMERGENCY_DEBUG("SUPL: userPlaneModeMask,0x%x,controlPlaneModeMask,0x%x,commonModeMask,0x%x,"
                           "gsmUserPlaneNetworkMeasurementReport,%d",
                           userPlane, controlPlane, common, gsmUserPlane);
    sendSetAgnssPositionModes(userPlane, controlPlane, common, gsmUserPlane);
}

void QJQmiPdsManager::initializeSuplUdpConfig() {
    long long value = 0;
    if (!readInteger("GpsSuplUdpConfig", value)) {
        QJ_QMI_FAULT("couldn't read GpsSuplUdpConfig");
        return;
    }
    if (uint64_t(value) > 2) {
        QJ_QMI_FAULT("SUPL: invalid GpsSuplUdpConfig %{public}d", int(value));
        return;
    }
    QJ_QMI_DEBUG("SUPL: GpsSuplUdpConfig,%d", int(value));
    sendSetSuplUdpConfig(uint32_t(value));
}

void QJQmiPdsManager::injectSuplCertFromFile(uint8_t id, const std::string& path) {
    MutexLock lock(mutex());
    if (path.empty()) {
        QJ_QMI_FAULT("SUPL: can't inject from empty path ");
        return;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        QJ_QMI_FAULT("SUPL: failed to open cert file [%{public}s]", path.c_str());
        return;
    }
    // The certificate TLV holds 65535 bytes, its 16-bit count among them: a larger file cannot be sent as it
    // stands, so it is refused before it is read whole.
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    bool tooLarge = false;
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        if (bytes.size() + got > kMaxSuplCertSize) {
            tooLarge = true;
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    const bool failed = std::ferror(file) != 0;
    const int error = errno;
    std::fclose(file);
    if (tooLarge) {
        QJ_QMI_FAULT("SUPL: file operation failed [%{public}s]", "certificate larger than 65533 bytes");
        return;
    }
    if (failed) {
        QJ_QMI_FAULT("SUPL: file operation failed [%{public}s]", std::strerror(error));
        return;
    }
    if (!bytes.empty())
        sendSetInjectSuplCert(SuplCert{id, std::move(bytes)});
}

void QJQmiPdsManager::sendSetInjectSuplCert(const SuplCert& cert) {
    MutexLock lock(mutex());
    logRequest(0x0067, "SUPL: sendSetInjectSuplCert");
    QJ_QMI_DEBUG("SUPL: id,%d,certData,%{private}s", cert.id,
                 QJCommonBytesToHexString(cert.data.data(), cert.data.size()).c_str());
    qmi::MutableMessageBase message(0x0067);
    getOrAddTlv<pds::tlv::suplCertId>(message, pds::tlv::suplCertId::kType).id = cert.id;
    getOrAddTlv<pds::tlv::suplCert>(message, pds::tlv::suplCert::kType).certificate = cert.data;
    sendTyped(message);
}

void QJQmiPdsManager::sendSetSuplHashAlgo(uint32_t algorithm) {
    MutexLock lock(mutex());
    logRequest(0x006C, "SUPL: sendSetSuplHashAlgo, algo,%d", int(algorithm));
    pds::tlv::suplHashAlgo record;
    record.algorithm = algorithm;
    sendRecord(record);
}

void QJQmiPdsManager::sendSetSuplMaxVersion(uint32_t version) {
    MutexLock lock(mutex());
    logRequest(0x006E, "SUPL: sendSetSuplMaxVersion, version,%d", int(version));
    pds::tlv::suplMaxVersion record;
    record.version = version;
    sendRecord(record);
}

void QJQmiPdsManager::sendSetSuplSecurity(bool enabled) {
    MutexLock lock(mutex());
    logRequest(0x0070, "SUPL: sendSetSuplSecurity, security,%d", enabled);
    pds::tlv::suplSecurity record;
    record.enabled = enabled ? 1 : 0;
    sendRecord(record);
}

void QJQmiPdsManager::sendSetSuplTlsVersion(uint32_t version) {
    MutexLock lock(mutex());
    logRequest(0x0072, "SUPL: sendSetSuplTlsVersion, version,%d", int(version));
    pds::tlv::suplTlsVersion record;
    record.version = version;
    sendRecord(record);
}

void QJQmiPdsManager::sendSetSuplHslpAddress(const std::string& address) {
    MutexLock lock(mutex());
    QJ_QMI_DEBUG("QMI,0x%04X,%{public}s,SUPL: sendSetSuplHslpAddress, hslpUrl,%{private}s", 0x007A,
                 requestLogName(0x007A).c_str(), address.c_str());
    pds::tlv::hslpUrlData record;
    record.url = address;
    sendRecord(record);
}

void QJQmiPdsManager::sendSetAgnssPositionModes(uint32_t userPlaneModeMask, uint32_t controlPlaneModeMask,
                                                uint32_t commonModeMask,
                                                uint8_t gsmUserPlaneNetworkMeasurementReport) {
    MutexLock lock(mutex());
    logRequest(0x0074, "SUPL: sendSetAgnssPositionModes");
    QJ_QMI_EMERGENCY_DEBUG(
        "{\"msg%{public}.0s\":\"#emergency,setUserPlanePositionModes\", \"userplanemodemask\":%u, "
        "\"controlplanemodemask\":%u, \"commonmodesmask\":%u, "
        "\"gsmuserplanenetworkmeasurementreportsupport\":%d}",
        "", userPlaneModeMask, controlPlaneModeMask, commonModeMask, gsmUserPlaneNetworkMeasurementReport);
    pds::tlv::suplPositionModes record;
    record.userPlaneModeMask = userPlaneModeMask;
    record.controlPlaneModeMask = controlPlaneModeMask;
    record.commonModeMask = commonModeMask;
    record.gsmUserPlaneNetworkMeasurementReport = gsmUserPlaneNetworkMeasurementReport;
    sendRecord(record);
}

void QJQmiPdsManager::sendSetSuplUdpConfig(uint32_t config) {
    MutexLock lock(mutex());
    logRequest(0x0083, "SUPL: %s, udpConfig,%d", "sendSetSuplUdpConfig", int(config));
    pds::tlv::suplUdpUsageConfig record;
    record.config = config;
    sendRecord(record);
}

void QJQmiPdsManager::sendSetOTDOAConfig(bool allow) {
    MutexLock lock(mutex());
    logRequest(0x0093, "allowOTDOADuringEmergencyMode,%d", allow);
    pds::tlv::OTDOAConfig record;
    record.allowDuringEmergency = allow;
    sendRecord(record);
}

void QJQmiPdsManager::sendSetEmergencySupportConfig(const QJEmergencyController::LocationSettings& settings) {
    MutexLock lock(mutex());
    const bool supported = QJPlatformInfo::supportsEmergencyGnssConfig();
    logRequest(
        0x008A,
        "ECPI: enableEarlyReturnDuringEmergencyMode,%d,enableCpiDuringEmergencyMode,%d,hwSupportsECPI,%d",
        settings.enableEarlyReturnDuringEmergencyMode, settings.enableCpiDuringEmergencyMode, supported);
    if (!supported)
        return;
    qmi::MutableMessageBase message(0x008A);
    getOrAddTlv<pds::tlv::reportCoarsePositionInEmergency>(message,
                                                           pds::tlv::reportCoarsePositionInEmergency::kType)
        .enable = settings.enableCpiDuringEmergencyMode;
    getOrAddTlv<pds::tlv::reportQosPositionInEmergency>(message,
                                                        pds::tlv::reportQosPositionInEmergency::kType)
        .enable = settings.enableEarlyReturnDuringEmergencyMode;
    sendTyped(message);
}

void QJQmiPdsManager::sendSetSuplApnProfiles(const QJQmiClientManager_Type::SuplApnProfiles& profile) {
    MutexLock lock(mutex());
    logRequest(0x0078, "SUPL: sendSetSuplApnProfiles");
    QJ_QMI_DEBUG("SUPL: apn,%d,pdn,%d,apnName,%{private}s", int(profile.apn), int(profile.pdnType),
                 profile.apnName.c_str());
    qmi::MutableMessageBase message(0x0078);
    getOrAddTlv<pds::tlv::apnType>(message, pds::tlv::apnType::kType).type = uint32_t(profile.apn);
    auto& data = getOrAddTlv<pds::tlv::apnData>(message, pds::tlv::apnData::kType);
    data.pdnType = uint32_t(profile.pdnType);
    data.apnName = profile.apnName;
    sendTyped(message);
}

void QJQmiPdsManager::sendGetSuplHslpAddress() {
    MutexLock lock(mutex());
    logRequest(0x0079, "SUPL: sendGetSuplHslpAddress");
    sendEmptyRequest(0x0079);
}

void QJQmiPdsManager::sendLocationSettings() {
    MutexLock lock(mutex());
    sendSetEmergencySupportConfig(fLocationSettings);
    if (QJPlatformInfo::isLaterThanHardwareFamily5Alias())
        sendSetOTDOAConfig(fLocationSettings.allowOTDOADuringEmergencyMode != 0);
    const QJZephyrNilr::PositionModes modes(fLocationSettings);
    sendSetAgnssPositionModes(modes.userPlaneModeMask, modes.controlPlaneModeMask, modes.commonModeMask,
                              modes.gsmUserPlaneNetworkMeasurementReport);
    sendSetSuplUdpConfig(fLocationSettings.supl.udpPortConfig);
}

void QJQmiPdsManager::applyCarrierBundleLocationSettings(
    const QJEmergencyController::LocationSettings& settings) {
    MutexLock lock(mutex());
    fLocationSettings = settings;
    sendLocationSettings();
}

void QJQmiPdsManager::parseLppConfig(const qmi::MessageBase& response) {
    const qmi::Error error = response.getError();
    const uint16_t id = response.getMessageId();
    if (error != qmi::kErrorNone) {
        QJ_QMI_DEFAULT("#Warning Warning received error,%d,(0x%02X),%{public}s,for message,%d,(0x%04X),%{public}s",
                       int(error), unsigned(error), qmi::asString(error), int(id), unsigned(id),
                       pds::messageName(id).c_str());
        return;
    }
    uint32_t mask = 0;
    readTlv<pds::tlv::lppConfig>(response, 0x10, [&](const pds::tlv::lppConfig& record) { mask = record.enableMask; });
    // Only logged: the engine keeps the configuration it was sent.
    QJ_QMI_DEBUG("AGPS: lpp config,0x%08X", mask);
}
