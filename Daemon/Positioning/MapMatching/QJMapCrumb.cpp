/*
 * Turns a crumb into a single line of comma-separated text, each label followed by its value.
 * Coordinate labels and gpsTMs carry two values, so a reader has to go by the label rather than
 * count pairs. Fields still at their defaults are printed like the rest, as zeros or an empty road
 * name. The line is appended piece by piece in an order of its own, not that of the struct, and a
 * field added to the struct shows up only once it is appended here too.
 */
#include "Daemon/Positioning/MapMatching/QJMapCrumb.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Platform/Log/PVStringFormat.h"
#include "Platform/Log/PVTextEncoding.h"

std::string QJMapCrumb::toString() const {
    int week = 0, millisecond = 0;
    QJCommonPVTimeToGpsTime(time, week, millisecond);
    std::string s;
    // Room reserved to spare regrowth while appending, not a limit: a long road name simply makes
    // the string longer.
    s.reserve(1024);
    PVAppendFormat(s, "trip,%lld", (long long)tripId);
    PVAppendFormat(s, ",T,%.1lf", time);
    PVAppendFormat(s, ",machT,%.2lf", machTime);
    PVAppendFormat(s, ",contT,%.2lf", continuousTime);
    PVAppendFormat(s, ",gpsTMs,%d,%d", week, millisecond);
    // Seven decimals of a degree resolve about a centimetre of latitude.
    PVAppendFormat(s, ",LL,%.7lf,%.7lf", latitude, longitude);
    PVAppendFormat(s, ",hunc,%.1lf", horizontalUncertainty);
    PVAppendFormat(s, ",alt,%.1lf", altitude);
    PVAppendFormat(s, ",vunc,%.1lf", verticalUncertainty);
    PVAppendFormat(s, ",crse,%.1lf", course);
    PVAppendFormat(s, ",crseUnc,%.1lf", courseUncertainty);
    // Speed is held in m/s and printed in km/h, so 10 m/s reads 36.000, while its uncertainty on
    // the next line stays in m/s.
    PVAppendFormat(s, ",spdKph,%.3lf", speed * 3.6);
    PVAppendFormat(s, ",spdUncMps,%.1lf", speedUncertainty);
    PVAppendFormat(s, ",a95,%.1lf", ellipseA95);
    PVAppendFormat(s, ",b95,%.1lf", ellipseB95);
    PVAppendFormat(s, ",theta,%.1lf", ellipseTheta);
    PVAppendFormat(s, ",snapLL,%.7lf,%.7lf", snapLatitude, snapLongitude);
    PVAppendFormat(s, ",snapCrse,%.1lf", snapCourse);
    PVAppendFormat(s, ",fSnapLL,%.7lf,%.7lf", fullSnapLatitude, fullSnapLongitude);
    PVAppendFormat(s, ",fSnapCrse,%.1lf", fullSnapCourse);
    PVAppendFormat(s, ",pSnapLL,%.7lf,%.7lf", partialSnapLatitude, partialSnapLongitude);
    PVAppendFormat(s, ",rwSnapLL,%.7lf,%.7lf", rwSnapLatitude, rwSnapLongitude);
    PVAppendFormat(s, ",rwSnapOfstLL,%.7lf,%.7lf", rwSnapOffsetLatitude, rwSnapOffsetLongitude);
    PVAppendFormat(s, ",rwFSnapOfstLL,%.7lf,%.7lf", rwFullSnapOffsetLatitude, rwFullSnapOffsetLongitude);
    PVAppendFormat(s, ",rwLL,%.7lf,%.7lf", rwLatitude, rwLongitude);
    PVAppendFormat(s, ",score,%.1lf", double(score));
    PVAppendFormat(s, ",ratio,%.1lf", double(scoreRatio));
    PVAppendFormat(s, ",varFac,%.7g", varFactor);
    PVAppendFormat(s, ",deltaAz,%.3lf", deltaAzimuth);
    PVAppendFormat(s, ",alngTrk,%.3lf", alongTrack);
    PVAppendFormat(s, ",acrsTrk,%.3lf", acrossTrack);
    PVAppendFormat(s, ",usable,%d", int(isUsable));
    PVAppendFormat(s, ",ambiguous,%d", int(isAmbiguous));
    PVAppendFormat(s, ",proj,%.3lf", projection);
    PVAppendFormat(s, ",type,%d", type);
    PVAppendFormat(s, ",rseg,%lld", (long long)roadSegmentId);
    PVAppendFormat(s, ",frc,%d", functionalRoadClass);
    PVAppendFormat(s, ",fow,%d", formOfWay);
    // The name is the one free text of the line. JSON quoting leaves commas as they are, so a name
    // may hold one between its quotes and splitting the line at bare commas would break there.
    s += ",road,";
    PVAppendJSONString(s, roadName, PVJSONInvalidUTF8::kReplace);
    PVAppendFormat(s, ",activity,%d", activityType);
    PVAppendFormat(s, ",actConf,%d", activityConfidence);
    PVAppendFormat(s, ",static,%d", int(isStatic));
    PVAppendFormat(s, ",staticSetAt,%.1lf", staticSetAt);
    PVAppendFormat(s, ",mount,%d", int(isMounted));
    PVAppendFormat(s, ",fitness,%d", int(isFitness));
    PVAppendFormat(s, ",shifted,%d", int(isShifted));
    PVAppendFormat(s, ",propagated,%d", int(isPropagated));
    PVAppendFormat(s, ",rail,%d", int(isRail));
    PVAppendFormat(s, ",bridge,%d", int(isBridge));
    PVAppendFormat(s, ",tunnel,%d", int(isTunnel));
    PVAppendFormat(s, ",favGPS,%d", int(favorGps));
    PVAppendFormat(s, ",gnssCont,%d", gnssContinuity);
    return s;
}
