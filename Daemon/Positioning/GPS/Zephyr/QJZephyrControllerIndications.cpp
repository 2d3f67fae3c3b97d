// QJZephyrController: registration for the PDS indications, their delivery and the engine indications
// (service state, SPI streaming, DPO state, time transfer and its pulses, spoofing, engine monitor).
// Placeholder bodies until this area lands.
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrController.h"

void QJZephyrController::registerPds(const qmi::Client&) { fErrorHandlingInProgress = false; }
void QJZephyrController::handlePdsServiceState(const qmi::MessageBase&) {}
void QJZephyrController::handlePdsSpiStreamingStatus(const qmi::MessageBase&) {}
void QJZephyrController::handlePdsDpoState(const qmi::MessageBase&) {}
void QJZephyrController::handlePdsTimeTransfer(const qmi::MessageBase&) {}
void QJZephyrController::handlePdsTimeTransferPulse(const qmi::MessageBase&) {}
void QJZephyrController::handlePdsSpoofReport(const qmi::MessageBase&) {}
void QJZephyrController::handlePdsGnssEngineMonitorStatus(const qmi::MessageBase&) {}
GNSS::TimeTransferSource QJZephyrController::timeTransferSource(uint8_t, uint64_t) {
    return static_cast<GNSS::TimeTransferSource>(0);
}
