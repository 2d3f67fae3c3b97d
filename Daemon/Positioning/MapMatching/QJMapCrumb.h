#pragma once
// QJMapCrumb: one fix on its way through map matching. The engine fills the input fields from the fix,
// the geometry may shift it into the map's frame, the matcher writes its result, and the engine copies
// the result back into the fix. A plain value, used on the engine's silo.
#include <cstdint>
#include <string>

struct QJMapCrumb {
    int64_t tripId = 0;
    double time = 0;
    double machTime = 0;
    double continuousTime = 0;
    double rwLatitude = 0, rwLongitude = 0;
    double latitude = 0, longitude = 0;
    double altitude = 0;
    double horizontalUncertainty = 0;
    double verticalUncertainty = 0;
    double speed = 0; // m/s
    double course = 0;
    int64_t roadSegmentId = 0;
    int32_t functionalRoadClass = 0;
    int32_t formOfWay = 0;
    std::string roadName;
    double snapLatitude = 0, snapLongitude = 0;
    double snapCourse = 0;
    float score = 0;
    float scoreRatio = 0;
    double speedUncertainty = 0;
    double courseUncertainty = 0;
    double ellipseA95 = 0, ellipseB95 = 0, ellipseTheta = 0;
    int32_t activityType = 0;
    bool isStatic = false;
    bool isMounted = false;
    double varFactor = 0;
    double deltaAzimuth = 0;
    double alongTrack = 0;
    double acrossTrack = 0;
    bool isUsable = false;
    bool isAmbiguous = false;
    double projection = 0;
    int32_t type = 0;
    double fullSnapLatitude = 0, fullSnapLongitude = 0;
    double fullSnapCourse = 0;
    double rwSnapLatitude = 0, rwSnapLongitude = 0;
    double partialSnapLatitude = 0, partialSnapLongitude = 0;
    int32_t activityConfidence = 0;
    bool favorGps = false;
    bool isRail = false;
    bool isFitness = false;
    bool isShifted = false;
    double staticSetAt = 0;
    bool isPropagated = false;
    bool isBridge = false;
    bool isTunnel = false;
    double rwSnapOffsetLatitude = 0, rwSnapOffsetLongitude = 0;
    double rwFullSnapOffsetLatitude = 0, rwFullSnapOffsetLongitude = 0;
    int32_t gnssContinuity = 0;

    // The one-line text form for the matcher's logs. It holds coordinates and the road name, so it is
    // only ever logged as a private argument; the road name is quoted with its quotes, backslashes and
    // control characters escaped, so that a name from map data cannot forge fields of the line.
    std::string toString() const;
};
