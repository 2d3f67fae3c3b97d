#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

#include <cmath>

bool QJDaemonLocation::isValid() const {
    const double latitude = coordinate.latitude;
    const double longitude = coordinate.longitude;
    if (!(longitude >= -180 && longitude <= 180 && latitude >= -90 && latitude <= 90))
        return false;
    if (!(horizontalAccuracy > 0))
        return false;
    return !(std::fabs(latitude) < 1e-7 && std::fabs(longitude) < 1e-7);
}

void QJDaemonLocation::restoreRawCoordinate() {
    coordinate = rawCoordinate;
    course = rawCourse;
    referenceFrame = rawReferenceFrame;
}

bool QJDaemonLocation::operator==(const QJDaemonLocation& o) const {
    return suitability == o.suitability && coordinate.latitude == o.coordinate.latitude &&
           coordinate.longitude == o.coordinate.longitude && horizontalAccuracy == o.horizontalAccuracy &&
           altitude == o.altitude && verticalAccuracy == o.verticalAccuracy && speed == o.speed &&
           speedAccuracy == o.speedAccuracy && course == o.course && courseAccuracy == o.courseAccuracy &&
           timestamp == o.timestamp && confidence == o.confidence && lifespan == o.lifespan &&
           type == o.type && rawCoordinate.latitude == o.rawCoordinate.latitude &&
           rawCoordinate.longitude == o.rawCoordinate.longitude && rawCourse == o.rawCourse &&
           floor == o.floor && integrity == o.integrity && referenceFrame == o.referenceFrame &&
           rawReferenceFrame == o.rawReferenceFrame;
}

const QJDaemonLocationPrivate& QJDaemonLocationPrivate::empty() {
    static const QJDaemonLocationPrivate* const kEmpty = new QJDaemonLocationPrivate; // never destroyed
    return *kEmpty;
}
