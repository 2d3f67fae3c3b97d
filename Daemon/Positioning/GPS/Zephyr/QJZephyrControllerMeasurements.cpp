// QJZephyrController: the assembly of the engine's GNSS measurement reports into measurement records.
// Placeholder bodies until this area lands.
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrController.h"

void QJZephyrController::handlePdsGnssMeasurementReport(const qmi::MessageBase&) {}
void QJZephyrController::resetMeasurementAssembly() {
    fMeasurementMessageCount = 255;
    fMeasurementLastSeqNum = 255;
}
