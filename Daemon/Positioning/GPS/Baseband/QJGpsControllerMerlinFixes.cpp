// Fix post-processing of QJGpsControllerMerlin: the session check after each position report, the age
// rule of the terrain altitude, and the signal quality the extended DPO status gives.
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsControllerMerlin.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"
#include "Daemon/Positioning/GPS/Baseband/QJSignalQuality.h"
#include "Platform/Time/PVTime.h"

#include <cmath>

using namespace QJQmiClientManager_Type;

int QJGpsControllerMerlin::extendedDpoIndicator(bool engaged, uint64_t reasons, bool strongestSignal) {
    int indicator = 0;
    if (engaged)
        indicator = 2;
    else if (reasons == 0)
        indicator = 0;
    else if (reasons & kDegradingDpoReasons)
        indicator = 1;
    else
        indicator = 2;
    if (indicator != 2 && strongestSignal)
        indicator = 2;
    return indicator;
}

void QJGpsControllerMerlin::processLocationResponse(const FixInfo_t& fix) {
    QJGpsControllerKestrel::processLocationResponse(fix);
    MutexLock lock(mutex());
    if (fLocationState != kRunning && fLocationState != kDebouncing) {
        GPS_LOG_DEBUG("Controller state not running, ignoring location response");
        return;
    }
    reenableTimeTransferAfterFix(int(fix.status));
}

void QJGpsControllerMerlin::recordDemAltitude(double altitude, double fixTime) {
    fDemAltitude = altitude;
    fDemAltitudeTime = fixTime;
    fDemAltitudeValid = true;
}

bool QJGpsControllerMerlin::getDemAltitude(double& altitude) {
    MutexLock lock(mutex());
    altitude = 0;
    if (!fDemAltitudeValid)
        return false;
    if (!(std::fabs(PVAbsoluteTimeGetCurrent() - fDemAltitudeTime) <= kDemMaxAge)) {
        fDemAltitudeValid = false;
        return false;
    }
    altitude = fDemAltitude;
    return true;
}

void QJGpsControllerMerlin::processExtendedDPOStatusResponse(const DpoStatusInfo_t& status) {
    MutexLock lock(mutex());
    const bool engaged = status.engaged != 0;
    const bool strongest =
        fSignalQualityMonitor && fSignalQualityMonitor->fQuality == QJSignalQuality::kStrongest;
    if (!engaged && status.disengageReasons == 0)
        GPS_LOG("#Warning Unknown DPO disengagement state");
    const int unforced = extendedDpoIndicator(engaged, status.disengageReasons, false);
    const int indicator = extendedDpoIndicator(engaged, status.disengageReasons, strongest);
    if (indicator != unforced)
        GPS_LOG_DEBUG("DPO: fSignalQualityIndicator,overriding,from,%d,to,%d", unforced, indicator);
    GPS_LOG_DEBUG("DPO: %s,0x%08llx,sigqual:, %d", engaged ? "ENGAGED" : "DISENGAGED",
                  static_cast<unsigned long long>(status.disengageReasons), indicator);
    if (fLocationState != kRunning && fLocationState != kDebouncing) {
        GPS_LOG_DEBUG("Not notifying");
        return;
    }
    if (indicator != fSignalQualityIndicator)
        fSignalQualityChangeTime = PVAbsoluteTimeGetCurrent();
    fDpoEngaged = engaged;
    fDpoStatusTime = QJCommonGetMachAbsoluteTimeSeconds();
    fGoodSignal = indicator == 2;
    fSignalQualityIndicator = indicator;
    if (hasClientsFor(QJLocationProvider_Type::kNotificationSignalQuality)) {
        NotificationData data;
        data.signalQuality = QJLocationProvider_Type::SignalQuality(indicator);
        notifyClientsWithData(QJLocationProvider_Type::kNotificationSignalQuality, data, false);
    }
}
