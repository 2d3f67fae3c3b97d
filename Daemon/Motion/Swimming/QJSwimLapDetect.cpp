#include "Daemon/Motion/Swimming/QJSwimLapDetect.h"

#include "Daemon/Motion/Swimming/QJSwimDataInterface.h"

void QJSwimLapDetect::setDataStore(QJSwimDataInterface* store) {
    fDataStore = store;
    if (fDataStore)
        fDataStore->setTurnDetected(fLastTurn.timestamp > 0.0); // false for NaN
}
