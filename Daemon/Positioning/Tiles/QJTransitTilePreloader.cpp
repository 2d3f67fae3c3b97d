#include "Daemon/Positioning/Tiles/QJTransitTilePreloader.h"

QJTransitTilePreloader::QJTransitTilePreloader(QJITransitTilePreloaderExternal* external)
    : fExternal(external) {
    // No last location: every field at its "unknown" value.
    QJDaemonLocation& l = fLastLocation;
    l.suitability = kQJLocationSuitabilityAny;
    l.coordinate = {0, 0};
    l.horizontalAccuracy = -1;
    l.altitude = 0;
    l.verticalAccuracy = -1;
    l.speed = -1;
    l.speedAccuracy = -1;
    l.course = -1;
    l.courseAccuracy = -1;
    l.timestamp = -1;
    l.confidence = 0;
    l.lifespan = -1;
    l.type = kQJLocationTypeUnknown;
    l.rawCoordinate = {0, 0};
    l.rawCourse = -1;
    l.floor = kQJLocationFloorUnknown;
    l.integrity = 0;
    l.referenceFrame = kQJLocationReferenceFrameUnknown;
    l.rawReferenceFrame = kQJLocationReferenceFrameUnknown;
}
