/*
 * Keeps the latest external position from each of four sources (satellite, Wi-Fi, cell and area)
 * as references for screening. While enabled, updateExternalLocation() rejects invalid fixes,
 * picks the reference by location type and fills it; reset() returns all four to "no fix".
 */
#include "Daemon/Positioning/Accessory/QJNmeaScreener.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

namespace {
PVLogRef screenerLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Position");
    return log;
}
#define SCREENER_LOG(format, ...)                                                                            \
    QJ_COMMON_LOG(screenerLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
} // namespace

void QJNmeaScreener::ExternalDavezadaZata::fillData(const QJLocationProvider_Type::NotificationData& data) {
    const QJDaemonLocation& l = data.location;
    latitude = l.coordinate.latitude;
    longitude = l.coordinate.longitude;
    timestampGps = data.locationPrivate.timestampGps;
    machContinuousTime = data.locationPrivate.machContinuousTime;
    // An accuracy of zero or below is stored as 0.0: 12.5 stays 12.5, -1 becomes 0.0. A stored -1
    // therefore comes only from reset().
    horizontalUncertainty = l.horizontalAccuracy > 0 ? +l.horizontalAccuracy : 0.0;
    SCREENER_LOG(
        "QJNmeaScreener,type,%{public}d,lat,%{private}.8lf,lon,%{private}.8lf,timestampGPS,%{public}.1lf,"
        "machContTime,%{public}.1lf,fHorizontalUncertainty,%{public}.1lf",
        +l.type, latitude, longitude, timestampGps, machContinuousTime, horizontalUncertainty);
}

void QJNmeaScreener::ExternalDavezadaZata::reset() {
    latitude = 0;
    longitude = 0;
    // Zero is a possible value for these, so -1 marks them as unset; accepted fixes have a
    // non-negative continuous time.
    timestampGps = -1;
    machContinuousTime = -1;
    horizontalUncertainty = -1;
}

QJNmeaScreener::QJNmeaScreener() {
    int simulator = 0;
    if (QJDaemonSettings::instance()->getExact("GpsSimulatorTestMode", simulator) && simulator != 0) {
        fSimulatorMode = true;
        SCREENER_LOG("QJNmeaScreener,fSimulatorMode,1");
    }
}

void QJNmeaScreener::updateExternalLocation(const QJLocationProvider_Type::NotificationData& data) {
    if (!fEnabled)
        return;
    const QJDaemonLocation& l = data.location;
    const double timestamp = l.timestamp, continuousTime = data.locationPrivate.machContinuousTime;
    // A rejected fix leaves the earlier reference unchanged.
    if (timestamp < 0 || continuousTime < 0 ||
        QJCommonIsZeroCoordinate(l.coordinate.latitude, l.coordinate.longitude)) {
        SCREENER_LOG("%{public}s,invalid location input,type,%{public}d", fName.c_str(), +l.type);
        return;
    }
    ExternalDavezadaZata* reference = nullptr;
    switch (l.type) {
    case kQJLocationTypeGPS:
    case kQJLocationTypeGPSCoarse:
        // Satellite fixes with matcher-propagated coordinates are skipped, so fGnss keeps the last
        // one that was not propagated.
        if (!data.locationPrivate.isMatcherPropagatedCoordinates)
            reference = &fGnss;
        break;
    case kQJLocationTypeWifi:
    case kQJLocationTypeWifi2:
        reference = &fWifi;
        break;
    case kQJLocationTypeCell:
        reference = &fCell;
        break;
    case kQJLocationTypeLAC:
        reference = &fArea;
        break;
    default:
        break;
    }
    // Still null for other location types, which change no reference.
    if (reference)
        reference->fillData(data);
}

void QJNmeaScreener::reset() {
    fGnss.reset();
    fWifi.reset();
    fCell.reset();
    fArea.reset();
}
