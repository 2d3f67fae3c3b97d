#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsStuffing.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiTlv.h"

#include <string>
#include <type_traits>

namespace pds {

template <class T> static T& add(qmi::MutableMessageBase& message) {
    return getOrAddTlv<T>(message, T::kType);
}

setServiceState::Request stuffMsgSetServiceState(uint64_t services) {
    setServiceState::Request message;
    add<tlv::lockState>(message).enabled = services != 0;
    if (services != 0)
        add<tlv::services>(message).allowedServices = services;
    return message;
}

resetGpsServiceData::Request stuffMsgResetGpsServiceData(uint32_t gpsDataMask, uint32_t cell, uint32_t common,
                                                         uint32_t gps, uint32_t glo, uint32_t bds,
                                                         uint32_t qzss, uint32_t gal) {
    resetGpsServiceData::Request message;
    const bool newer = QJPlatformInfo::isLaterThanHardwareFamily7() || QJPlatformInfo::isHardware96Or97();
    const bool accepted =
        newer ? (cell || common || gps || glo || bds || qzss || gal) : (gpsDataMask || cell);
    if (!accepted) {
        QJ_QMI_FAULT("#bb.e,invalid params for reset GPS service data");
        return message;
    }
    if (newer) {
        if (common)
            add<tlv::CommonDeleteData>(message).mask = common;
        if (gps)
            add<tlv::GpsDeleteData>(message).mask = gps;
        if (glo)
            add<tlv::GloDeleteData>(message).mask = glo;
        if (bds)
            add<tlv::BdsDeleteData>(message).mask = bds;
        if (qzss)
            add<tlv::QzssDeleteData>(message).mask = qzss;
        if (gal)
            add<tlv::GalDeleteData>(message).mask = gal;
    } else if (gpsDataMask) {
        add<tlv::GpsServiceData>(message).mask = gpsDataMask;
    }
    if (cell)
        add<tlv::GpsServiceCellDBData>(message).mask = cell;
    return message;
}

setDefaultTrackingSession::Request stuffMsgSetDefaultTrackingSession(uint8_t mode, uint8_t timeout,
                                                                     uint32_t interval, uint32_t accuracy,
                                                                     uint32_t powerTarget) {
    setDefaultTrackingSession::Request message;
    auto& settings = add<tlv::settings>(message);
    settings.operatingMode = mode;
    settings.timeout = timeout;
    settings.interval = interval;
    settings.accuracy = accuracy;
    if (mode == 3)
        add<tlv::lppmPower>(message).powerTarget = powerTarget;
    return message;
}

setAutoTrackingState::Request stuffMsgSetAutoTrackingState(bool enable) {
    setAutoTrackingState::Request message;
    add<tlv::trackingState>(message).enable = enable;
    return message;
}

injectAbsTimeRef::Request stuffMsgInjectAbsTimeRef(uint64_t timeMs, uint32_t uncertaintyMs, uint8_t timeBase,
                                                   bool force) {
    injectAbsTimeRef::Request message;
    auto& time = add<tlv::absoluteRefTime>(message);
    time.utcTimeMs = timeMs;
    time.uncertaintyMs = uncertaintyMs;
    time.timeBase = timeBase;
    time.force = force;
    return message;
}

setNavigationConfig::Request stuffMsgSetNavigationConfig(const qmi::pds::NavigationConfig& c) {
    setNavigationConfig::Request message;
    add<tlv::GyroDataVariance>(message).value = c.gyroDataVariance;
    add<tlv::GyroBiasRandomWalk>(message).value = c.gyroBiasRandomWalk;
    add<tlv::VirtualGyroGravityAveragingLength>(message).value = c.virtualGyroGravityAvgLength;
    add<tlv::HeadingFilterMode>(message).value = c.headingFilterMode;
    add<tlv::VelocityConstraintVariance>(message).value = c.velocityConstraintVariance;
    add<tlv::PositioningMethod>(message).value = c.positioningMethod;
    if (!c.useEnhancedSettings)
        return message;
    add<tlv::VelocityRandomWalkSpectralDensity>(message).value = c.velocityRandomWalkSpectralDensity;
    add<tlv::AccelerationRandomWalkSpectralDensity>(message).value = c.accelerationRandomWalkSpectralDensity;
    add<tlv::AngleRandomWalkSpectralDensity>(message).value = c.angleRandomWalkSpectralDensity;
    add<tlv::RateRandomWalkSpectralDensity>(message).value = c.rateRandomWalkSpectralDensity;
    add<tlv::SensorAlgorithmConfig>(message).value = c.sensorAlgorithmConfig;
    add<tlv::MaximumDeadReckoningTime>(message).seconds = c.maximumDeadReckoningTime;
    add<tlv::InsFilterCrossCheckSigmaLowThreshold>(message).value = c.insFilterCrossCheckSigmaLowThreshold;
    add<tlv::InsFilterCrossCheckSigmaHighThreshold>(message).value = c.insFilterCrossCheckSigmaHighThreshold;
    if (c.maxVehicleDeadReckoningTimeValid)
        add<tlv::VehicleMaximumDeadReckoningTime>(message).value = c.maxVehicleDeadReckoningTime;
    return message;
}

injectPositionData::Request stuffMsgInjectPositionData(uint8_t timeType,
                                                       const qmi::pds::InjectedPosition& p) {
    injectPositionData::Request message;
    // All 64 bits of the timestamp: a time past 2^32 ms must not wrap to a time in 1970.
    add<tlv::injectedPositionTimestamp>(message).timestamp = p.timestamp;
    add<tlv::injectedPositionLatitude>(message).latitude = p.latitude;
    add<tlv::injectedPositionLongitude>(message).longitude = p.longitude;
    add<tlv::injectedPositionAltEllipse>(message).altitude = p.altitude;
    if (p.horizontalUncertainty > 0)
        add<tlv::injectedPositionHorizUnc>(message).uncertainty = p.horizontalUncertainty;
    add<tlv::injectedPositionVertUnc>(message).uncertainty = p.verticalUncertainty;
    add<tlv::injectedPositionHorizConf>(message).confidence = p.horizontalConfidence;
    add<tlv::injectedPositionVertConf>(message).confidence = p.verticalConfidence;
    add<tlv::injectedPositionSource>(message).source = p.source;
    add<tlv::injectedPositionTimeType>(message).timeType = timeType;
    auto& reliability = add<tlv::injectedPositionReliability>(message);
    reliability.horizontal = p.horizontalReliability;
    reliability.vertical = p.verticalReliability;
    auto& aiding = add<tlv::injectedPositionAltAiding>(message);
    aiding.source = p.altitudeSource;
    aiding.linkage = p.altitudeSourceLinkage;
    aiding.uncertaintyCoverage = p.altitudeUncertaintyCoverage;
    if (p.semiMajor > 0 && p.semiMinor > 0) {
        auto& ellipse = add<tlv::injectedPositionHorzUncerEllipse>(message);
        ellipse.semiMajor = p.semiMajor;
        ellipse.semiMinor = p.semiMinor;
        ellipse.azimuth = p.semiMajorAzimuth;
    }
    return message;
}

svUseInFixReport::Request stuffMsgSvUseInFixReport(bool enable) {
    svUseInFixReport::Request message;
    add<tlv::reportSvUseInFix>(message).enable = enable;
    return message;
}

setNmeaConfig::Request stuffMsgSetNmeaConfig(uint8_t sentenceMask, bool usbOutput, uint16_t extendedMask,
                                             bool accurateAzEl, uint64_t additionalMask) {
    setNmeaConfig::Request message;
    auto& config = add<tlv::nmeaSentenceConfiguration>(message);
    config.sentenceMask = sentenceMask;
    config.usbOutputEnable = usbOutput;
    add<tlv::nmeaExtendedSentenceMask>(message).mask = extendedMask;
    add<tlv::enableNonStdGsvSentence>(message).enable = accurateAzEl;
    add<tlv::additionalNmeaSentenceMask>(message).mask = additionalMask;
    return message;
}

setDpoConfig::Request stuffMsgSetDpoConfig(uint8_t config) {
    setDpoConfig::Request message;
    add<tlv::dpoConfiguration>(message).config = config;
    return message;
}

setLppConfig::Request stuffMsgSetLppConfig(uint32_t enableMask) {
    setLppConfig::Request message;
    add<tlv::lppConfig>(message).enableMask = enableMask;
    return message;
}

setOTDOAConfig::Request stuffMsgSetOTDOAConfig(bool enable) {
    setOTDOAConfig::Request message;
    add<tlv::OTDOAConfig>(message).allowDuringEmergency = enable;
    return message;
}

setCellDbControlMask::Request stuffMsgSetCellDbControlMask(uint32_t mask) {
    setCellDbControlMask::Request message;
    add<tlv::cellDbControlMask>(message).mask = mask;
    return message;
}

setGnssEngineMonitorConfig::Request stuffMsgSetGnssEngineMonitorConfig(bool enable) {
    setGnssEngineMonitorConfig::Request message;
    add<tlv::gnssEngineMonitorConfig>(message).enable = enable;
    return message;
}

setBlacklistSv::Request stuffMsgSetBlacklistSv(const qmi::pds::BlackListSv& b) {
    using namespace qmi::pds;
    setBlacklistSv::Request message;
    add<tlv::gpsPersistBlacklist>(message).svs = b.blacklist[kGps];
    add<tlv::gpsPersistClear>(message).svs = b.clear[kGps];
    add<tlv::gloPersistBlacklist>(message).svs = b.blacklist[kGlonass];
    add<tlv::gloPersistClear>(message).svs = b.clear[kGlonass];
    add<tlv::bdsPersistBlacklist>(message).svs = b.blacklist[kBeidou];
    add<tlv::bdsPersistClear>(message).svs = b.clear[kBeidou];
    add<tlv::qzssPersistBlacklist>(message).svs = b.blacklist[kQzss];
    add<tlv::qzssPersistClear>(message).svs = b.clear[kQzss];
    add<tlv::galPersistBlacklist>(message).svs = b.blacklist[kGalileo];
    add<tlv::galPersistClear>(message).svs = b.clear[kGalileo];
    return message;
}

setTimeTransferConfig::Request stuffMsgSetTimeTransferConfig(uint8_t config) {
    setTimeTransferConfig::Request message;
    add<tlv::timeTransferConfig>(message).config = config;
    return message;
}

sendClientPulseTime::Request stuffMsgSendClientPulseTime(uint64_t pulseTimeNs) {
    sendClientPulseTime::Request message;
    add<tlv::timeTransferApTime>(message).pulseTimeNs = pulseTimeNs;
    return message;
}

injectSpeedData::Request stuffMsgInjectSpeedData(uint32_t timeType, uint64_t timestamp, float speed,
                                                 float speedUncertainty) {
    injectSpeedData::Request message;
    auto& time = add<tlv::speedDataTimestamp>(message);
    time.timeType = timeType;
    time.timestamp = timestamp;
    auto& data = add<tlv::speedData>(message);
    data.speed = speed;
    data.speedUncertainty = speedUncertainty;
    return message;
}

qmi::MutableMessageBase stuffMsgInjectGnssMeasurementControl(bool enable, uint32_t duration) {
    qmi::MutableMessageBase message(0x0095);
    add<tlv::scheduledDwellEnable>(message).enable = enable;
    if (enable)
        add<tlv::scheduledDwellDuration>(message).duration = duration;
    return message;
}

injectSpeedInequalityConstraint::Request
stuffMsgInjectSpeedInequalityConstraint(uint32_t timeType, uint64_t timestamp, uint32_t validityDuration,
                                        float minimum, float maximum) {
    injectSpeedInequalityConstraint::Request message;
    auto& time = add<tlv::speedInequalityConstraintTimestamp>(message);
    time.timeType = timeType;
    time.timestamp = timestamp;
    auto& bounds = add<tlv::speedInequalityConstraint>(message);
    bounds.validityDuration = validityDuration;
    bounds.speedMinimum = minimum;
    bounds.speedMaximum = maximum;
    return message;
}

qmi::MutableMessageBase stuffMsgSetSignalEnvironment(uint32_t classification) {
    qmi::MutableMessageBase message(0x0096);
    add<tlv::signalEnvironmentClassification>(message).classification = classification;
    return message;
}

setInjectMotionData::Request stuffMsgSetInjectMotionData(uint32_t state, uint32_t mode, uint32_t subMode,
                                                         float probability, uint16_t age, uint16_t timeout) {
    setInjectMotionData::Request message;
    auto& motion = add<tlv::motionData>(message);
    motion.motionState = state;
    motion.motionMode = mode;
    motion.motionSubMode = subMode;
    motion.probability = probability;
    motion.age = age;
    motion.timeout = timeout;
    return message;
}

setApnProfiles::Request stuffMsgSetApnProfiles(uint32_t apnType, uint32_t pdnType,
                                               const std::string& apnName) {
    setApnProfiles::Request message;
    add<tlv::apnType>(message).type = apnType;
    auto& data = add<tlv::apnData>(message);
    data.pdnType = pdnType;
    data.apnName = apnName;
    return message;
}

setSuplUdpPortConfig::Request stuffMsgSetSuplUdpPortConfig(uint32_t config) {
    setSuplUdpPortConfig::Request message;
    add<tlv::suplUdpUsageConfig>(message).config = config;
    return message;
}

setEmergencySupportConfig::Request stuffMsgSetEmergencySupportConfig(bool coarsePosition, bool earlyReturn) {
    setEmergencySupportConfig::Request message;
    add<tlv::reportCoarsePositionInEmergency>(message).enable = coarsePosition;
    add<tlv::reportQosPositionInEmergency>(message).enable = earlyReturn;
    return message;
}

cancelOngoingSession::Request stuffMsgCancelOngoingSession() {
    return cancelOngoingSession::Request();
}

setUserPlanePositionModes::Request stuffMsgSetUserPlanePositionModes(uint32_t userPlane,
                                                                     uint32_t controlPlane, uint32_t common,
                                                                     uint8_t gsmUserPlane) {
    setUserPlanePositionModes::Request message;
    auto& modes = add<tlv::suplPositionModes>(message);
    modes.userPlaneModeMask = userPlane;
    modes.controlPlaneModeMask = controlPlane;
    modes.commonModeMask = common;
    modes.gsmUserPlaneNetworkMeasurementReport = gsmUserPlane;
    return message;
}

setInjectDirectionOfTravel::Request stuffMsgSetInjectDirectionOfTravel(uint32_t timeType, uint64_t timestamp,
                                                                       float course, float courseUncertainty,
                                                                       uint8_t reliability) {
    setInjectDirectionOfTravel::Request message;
    auto& travel = add<tlv::directionOfTravelData>(message);
    travel.timeType = timeType;
    travel.timestampMs = timestamp;
    travel.course = course;
    travel.courseUncertainty = courseUncertainty;
    travel.reliability = reliability;
    return message;
}

setEmergencyModeLockoutConfig::Request stuffMsgSetEmergencyModeLockoutConfig(bool enable, uint64_t config) {
    setEmergencyModeLockoutConfig::Request message;
    add<tlv::emergencyModeLockoutConfig>(message).enable = enable;
    add<tlv::e911OverrideExtendedConfig>(message).config = config;
    return message;
}

namespace {

// Each item as its unsigned value (a URL character of 0x80 or more is not sign-extended). The legacy lines
// name the builder that logs the bytes, given as signature.
template <class Bytes>
void logBytes(const char* signature, const char* sizeFormat, const char* itemFormat, const Bytes& bytes) {
    using Item = std::make_unsigned_t<std::remove_cvref_t<decltype(bytes[0])>>;
    QJ_COMMON_LOG_SIGNED(signature, QJQmiGnssLog(), kPVLogTypeDebug, 2, "%{public}s,%d", sizeFormat,
                         int(bytes.size()));
    for (size_t i = 0; i < bytes.size(); ++i)
        QJ_COMMON_LOG_SIGNED(signature, QJQmiGnssLog(), kPVLogTypeDebug, 2, "%{public}s[%d],%x", itemFormat,
                             int(i), unsigned(Item(bytes[i])));
}

} // namespace

// Each field is logged as handed in and again as it stands in the record.
#define QJ_NI_NUMBER(field)                                                                                  \
    QJ_QMI_DEBUG("Supl," #field ",%d", int(prompt.field));                                                   \
    record.field = prompt.field;                                                                             \
    QJ_QMI_DEBUG("Supl,tlv." #field ",%d", int(record.field))
#define QJ_NI_BYTES(field)                                                                                   \
    logBytes(signature, "Supl," #field ".size", #field, prompt.field);                                       \
    record.field = prompt.field;                                                                             \
    logBytes(signature, "Supl,tlv." #field ".size", "tlv." #field, record.field)

sendSuplNiResponse::Request stuffMsgNiResponse(bool response, bool isPromptValid, bool isUrlValid,
                                               bool isTriggerValid,
                                               const QJZephyrNilrTypes::SuplPrompt& prompt,
                                               const std::vector<uint8_t>& url, uint32_t trigger) {
    const char* const signature = __PRETTY_FUNCTION__;
    sendSuplNiResponse::Request message;
    add<tlv::clientResponse>(message).response = response;
    if (response && isUrlValid) {
        logBytes(signature, "Supl,suplUrl.size", "suplUrl", url);
        auto& data = add<tlv::suplUrlData>(message);
        data.url.assign(url.begin(), url.end());
        logBytes(signature, "Supl,tlv.suplUrl.size", "tlv.suplUrl", data.url);
    }
    if (response && isPromptValid) {
        auto& record = add<tlv::suplPrompt>(message);
        QJ_NI_NUMBER(validMask);
        QJ_NI_NUMBER(suplPrivacy);
        QJ_NI_BYTES(suplHash);
        QJ_NI_NUMBER(suplMode);
        QJ_NI_NUMBER(suplSessionId);
        QJ_NI_NUMBER(suplSlpServerIpv4Port);
        QJ_NI_NUMBER(suplSlpServerIpv4Addr);
        QJ_NI_NUMBER(suplSlpServerIpv6Port);
        logBytes(signature, "Supl,suplSlpServerIpv6Addr.size", "suplSlpServerIpv6Addr",
                 prompt.suplSlpServerIpv6Addr);
        record.suplSlpServerIpv6Addr = prompt.suplSlpServerIpv6Addr;
        std::vector<uint8_t> ipv6;
        for (uint16_t group : record.suplSlpServerIpv6Addr) {
            ipv6.push_back(uint8_t(group & 0xFF));
            ipv6.push_back(uint8_t(group >> 8));
        }
        logBytes(signature, "Supl,tlv.suplSlpServerIpv6Addr.size", "tlv.suplSlpServerIpv6Addr", ipv6);
        QJ_NI_BYTES(suplSlpServerUrl);
        QJ_NI_NUMBER(suplDcs);
        QJ_NI_NUMBER(suplRequestorIdDcs);
        QJ_NI_BYTES(suplRequestorId);
        QJ_NI_NUMBER(suplClientNameDcs);
        QJ_NI_BYTES(suplClientName);
        QJ_NI_NUMBER(suplQopHorizAcc);
        QJ_NI_NUMBER(suplQopVertzAcc);
        QJ_NI_NUMBER(suplQopMaxLocAge);
        QJ_NI_NUMBER(suplQopDelay);
    }
    if (response && isTriggerValid)
        add<tlv::suplTriggerType>(message).triggerType = trigger;
    return message;
}

} // namespace pds
