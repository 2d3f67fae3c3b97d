/*
 * Builds a road geometry by exact name, frees a road's payload together with the road, and copies
 * the road a matcher chose into its crumb.
 */
#include "Daemon/Positioning/MapMatching/QJMapGeometry.h"

#include "Daemon/Positioning/MapMatching/QJDeviceMapGeometry.h"
#include "Daemon/Positioning/MapMatching/QJGeoAccess3dBuildingGeometry.h"
#include "Daemon/Positioning/MapMatching/QJGeoAccessMapGeometry.h"
#include "Daemon/Positioning/MapMatching/QJGeoMapFeatureAccessGeometry.h"
#include "Daemon/Positioning/MapMatching/QJMapMatchingLog.h"

// The payload is freed through the function stored beside it, so whoever sets payload must set
// releasePayload too; with either one null nothing is called.
QJMapRoad::~QJMapRoad() {
    if (payload && releasePayload)
        releasePayload(payload);
}

QJMapGeometry::~QJMapGeometry() = default;

// Without a road the crumb keeps the road name, id, class and form of way it came with, while the
// snapped position and course are written either way.
void QJMapGeometry::copyResultToCrumb(QJMapCrumb& crumb, const DistanceQueryResult& result) {
    if (result.road) {
        crumb.roadName = result.road->name;
        crumb.roadSegmentId = result.road->roadId;
        crumb.functionalRoadClass = result.road->roadClass;
        crumb.formOfWay = result.road->formOfWay;
    }
    crumb.snapLatitude = result.latitude;
    crumb.snapLongitude = result.longitude;
    crumb.snapCourse = double(result.course);
}

QJMapGeometryPtr QJMapGeometry::create(const std::string& name) {
    if (name == "geoaccess") {
        QJMM_DEBUG("QJGeoAccessMapGeometry");
        return std::make_shared<QJGeoAccessMapGeometry>();
    }
    if (name == "geomapfeatureaccess") {
        QJMM_DEBUG("QJGeoMapFeatureAccessGeometry");
        return std::make_shared<QJGeoMapFeatureAccessGeometry>();
    }
    if (name == "plos") {
        QJMM_DEBUG("QJGeoAccess3dBuildingGeometry");
        return std::make_shared<QJGeoAccess3dBuildingGeometry>();
    }
    if (name == "device") {
        QJMM_DEBUG("QJDeviceMapGeometry");
        return std::make_shared<QJDeviceMapGeometry>();
    }
    QJMM_FAULT("Invalid geometry type requested,%s", name.c_str());
    return nullptr;
}
