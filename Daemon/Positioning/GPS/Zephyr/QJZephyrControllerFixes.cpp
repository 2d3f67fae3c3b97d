// QJZephyrController: the engine's event reports and the fixes they carry. Placeholder bodies until this
// area lands.
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrController.h"

void QJZephyrController::handlePdsEventReport(const qmi::MessageBase&) {}
void QJZephyrController::handlePositionData(qmi::pds::SessionFixStatus, const GNSS::PerEpochData&, uint8_t) {}
void QJZephyrController::injectXtra(uint32_t) {}
void QJZephyrController::publishEmergencyPathFix(int32_t, const GNSS::PerEpochData&, uint8_t) {}
void QJZephyrController::checkSpeedAndCourse(GNSS::PerEpochData&) {}
void QJZephyrController::correctAccuracy(uint8_t, GNSS::PerEpochData&) {}
void QJZephyrController::handleSatelliteInfo(const pds::tlv::satelliteInfo&) {}
void QJZephyrController::handleUmtsCpNetworkPrompt(const pds::tlv::umtsCpNetworkPrompt&) {}
void QJZephyrController::handleCommEvent(const pds::tlv::commEvent&) {}
void QJZephyrController::handlePositionSource(const pds::tlv::positionSource&, GNSS::PerEpochData&) {}
void QJZephyrController::handlePositionReliability(const pds::tlv::positionReliability&, GNSS::PerEpochData&) {}
void QJZephyrController::handleTimeSource(const pds::tlv::timeSource&, GNSS::PerEpochData&) {}
void QJZephyrController::handleEmergencyEvent(const pds::tlv::emergencyEvent&) {}
void QJZephyrController::handleOdometer(const pds::tlv::odometer&) {}
