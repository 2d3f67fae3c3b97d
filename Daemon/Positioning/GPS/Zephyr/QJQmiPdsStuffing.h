#pragma once
// The PDS request builders of the state-machine stack: each turns plain arguments into the typed request
// of its message with its TLV records in wire order (the records are the generated pds::tlv::*). They
// send nothing and keep nothing; any thread.
#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsMessages.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsRti.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrNilrTypes.h"

#include <cstdint>
#include <string>

namespace qmi::pds {

struct NavigationConfig {
    float gyroDataVariance = 0;
    float gyroBiasRandomWalk = 0;
    uint32_t virtualGyroGravityAvgLength = 0;
    uint8_t headingFilterMode = 0;
    float velocityConstraintVariance = 0;
    uint32_t positioningMethod = 0;
    bool useEnhancedSettings = false;
    float velocityRandomWalkSpectralDensity = 0;
    float accelerationRandomWalkSpectralDensity = 0;
    float angleRandomWalkSpectralDensity = 0;
    float rateRandomWalkSpectralDensity = 0;
    uint32_t sensorAlgorithmConfig = 0;
    uint32_t maximumDeadReckoningTime = 0;
    uint8_t insFilterCrossCheckSigmaLowThreshold = 0;
    uint8_t insFilterCrossCheckSigmaHighThreshold = 0;
    bool maxVehicleDeadReckoningTimeValid = false;
    uint32_t maxVehicleDeadReckoningTime = 0;
};

struct GnssMeasConfig {
    bool gps = false;
    bool glonass = false;
    bool beidou = false;
    bool qzss = false;
    bool galileo = false;
};

// The arguments of a position injection, in the order the messenger logs them.
struct InjectedPosition {
    uint64_t timestamp = 0;
    double latitude = 0;
    double longitude = 0;
    float altitude = 0;
    float horizontalUncertainty = 0;
    float verticalUncertainty = 0;
    uint8_t horizontalReliability = 0;
    uint8_t verticalReliability = 0;
    uint8_t source = 0;
    uint8_t altitudeSource = 0;
    uint8_t altitudeSourceLinkage = 0;
    uint8_t altitudeUncertaintyCoverage = 0;
    uint8_t horizontalConfidence = 0;
    uint8_t verticalConfidence = 0;
    float semiMajor = 0;
    float semiMinor = 0;
    float semiMajorAzimuth = 0;
};

} // namespace qmi::pds

namespace pds {

setServiceState::Request stuffMsgSetServiceState(uint64_t services);
// Which masks go depends on the hardware; a combination the hardware does not take gives a request
// without TLVs (with a fault line).
resetGpsServiceData::Request stuffMsgResetGpsServiceData(uint32_t gpsDataMask, uint32_t cell, uint32_t common,
                                                         uint32_t gps, uint32_t glo, uint32_t bds,
                                                         uint32_t qzss, uint32_t gal);
setDefaultTrackingSession::Request stuffMsgSetDefaultTrackingSession(uint8_t mode, uint8_t timeout,
                                                                     uint32_t interval, uint32_t accuracy,
                                                                     uint32_t powerTarget);
setAutoTrackingState::Request stuffMsgSetAutoTrackingState(bool enable);
injectAbsTimeRef::Request stuffMsgInjectAbsTimeRef(uint64_t timeMs, uint32_t uncertaintyMs, uint8_t timeBase,
                                                   bool force);
setNavigationConfig::Request stuffMsgSetNavigationConfig(const qmi::pds::NavigationConfig& config);
injectPositionData::Request stuffMsgInjectPositionData(uint8_t timeType,
                                                       const qmi::pds::InjectedPosition& position);
svUseInFixReport::Request stuffMsgSvUseInFixReport(bool enable);
setNmeaConfig::Request stuffMsgSetNmeaConfig(uint8_t sentenceMask, bool usbOutput, uint16_t extendedMask,
                                             bool accurateAzEl, uint64_t additionalMask);
setDpoConfig::Request stuffMsgSetDpoConfig(uint8_t config);
setLppConfig::Request stuffMsgSetLppConfig(uint32_t enableMask);
setOTDOAConfig::Request stuffMsgSetOTDOAConfig(bool enable);
setCellDbControlMask::Request stuffMsgSetCellDbControlMask(uint32_t mask);
setGnssEngineMonitorConfig::Request stuffMsgSetGnssEngineMonitorConfig(bool enable);
setBlacklistSv::Request stuffMsgSetBlacklistSv(const qmi::pds::BlackListSv& blacklist);
setTimeTransferConfig::Request stuffMsgSetTimeTransferConfig(uint8_t config);
sendClientPulseTime::Request stuffMsgSendClientPulseTime(uint64_t pulseTimeNs);
injectSpeedData::Request stuffMsgInjectSpeedData(uint32_t timeType, uint64_t timestamp, float speed,
                                                 float speedUncertainty);
qmi::MutableMessageBase stuffMsgInjectGnssMeasurementControl(bool enable, uint32_t duration);
injectSpeedInequalityConstraint::Request
stuffMsgInjectSpeedInequalityConstraint(uint32_t timeType, uint64_t timestamp, uint32_t validityDuration,
                                        float minimum, float maximum);
qmi::MutableMessageBase stuffMsgSetSignalEnvironment(uint32_t classification);
setInjectMotionData::Request stuffMsgSetInjectMotionData(uint32_t state, uint32_t mode, uint32_t subMode,
                                                         float probability, uint16_t age, uint16_t timeout);
setApnProfiles::Request stuffMsgSetApnProfiles(uint32_t apnType, uint32_t pdnType,
                                               const std::string& apnName);
setSuplUdpPortConfig::Request stuffMsgSetSuplUdpPortConfig(uint32_t config);
setEmergencySupportConfig::Request stuffMsgSetEmergencySupportConfig(bool coarsePosition, bool earlyReturn);
cancelOngoingSession::Request stuffMsgCancelOngoingSession();
setUserPlanePositionModes::Request stuffMsgSetUserPlanePositionModes(uint32_t userPlane,
                                                                     uint32_t controlPlane, uint32_t common,
                                                                     uint8_t gsmUserPlane);
setInjectDirectionOfTravel::Request stuffMsgSetInjectDirectionOfTravel(uint32_t timeType, uint64_t timestamp,
                                                                       float course, float courseUncertainty,
                                                                       uint8_t reliability);
setEmergencyModeLockoutConfig::Request stuffMsgSetEmergencyModeLockoutConfig(bool enable, uint64_t config);
// TLVs 0x01, then, for a true response, 0x14 (url), 0x11 (prompt) and 0x13 (trigger) as each is valid.
sendSuplNiResponse::Request stuffMsgNiResponse(bool response, bool isPromptValid, bool isUrlValid,
                                               bool isTriggerValid,
                                               const QJZephyrNilrTypes::SuplPrompt& prompt,
                                               const std::vector<uint8_t>& url, uint32_t trigger);

} // namespace pds
