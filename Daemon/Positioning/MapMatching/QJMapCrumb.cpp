#include "Daemon/Positioning/MapMatching/QJMapCrumb.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Platform/Log/PVTextEncoding.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Each piece goes through a buffer of 256 bytes, as the log readers expect of the fields' widths.
[[gnu::format(printf, 2, 3)]] void appendPiece(std::string& out, const char* format, ...) {
    char buffer[256];
    va_list arguments;
    va_start(arguments, format);
    int written = vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (written > 0)
        out.append(buffer, std::min<size_t>(size_t(written), sizeof buffer - 1));
}

} // namespace

std::string QJMapCrumb::toString() const {
    int week = 0, millisecond = 0;
    QJCommonPVTimeToGpsTime(time, week, millisecond);
    std::string s;
    s.reserve(1024);
    appendPiece(s, "trip,%lld", (long long)tripId);
    appendPiece(s, ",T,%.1lf", time);
    appendPiece(s, ",machT,%.2lf", machTime);
    appendPiece(s, ",contT,%.2lf", continuousTime);
    appendPiece(s, ",gpsTMs,%d,%d", week, millisecond);
    appendPiece(s, ",LL,%.7lf,%.7lf", latitude, longitude);
    appendPiece(s, ",hunc,%.1lf", horizontalUncertainty);
    appendPiece(s, ",alt,%.1lf", altitude);
    appendPiece(s, ",vunc,%.1lf", verticalUncertainty);
    appendPiece(s, ",crse,%.1lf", course);
    appendPiece(s, ",crseUnc,%.1lf", courseUncertainty);
    appendPiece(s, ",spdKph,%.3lf", speed * 3.6);
    appendPiece(s, ",spdUncMps,%.1lf", speedUncertainty);
    appendPiece(s, ",a95,%.1lf", ellipseA95);
    appendPiece(s, ",b95,%.1lf", ellipseB95);
    appendPiece(s, ",theta,%.1lf", ellipseTheta);
    appendPiece(s, ",snapLL,%.7lf,%.7lf", snapLatitude, snapLongitude);
    appendPiece(s, ",snapCrse,%.1lf", snapCourse);
    appendPiece(s, ",fSnapLL,%.7lf,%.7lf", fullSnapLatitude, fullSnapLongitude);
    appendPiece(s, ",fSnapCrse,%.1lf", fullSnapCourse);
    appendPiece(s, ",pSnapLL,%.7lf,%.7lf", partialSnapLatitude, partialSnapLongitude);
    appendPiece(s, ",rwSnapLL,%.7lf,%.7lf", rwSnapLatitude, rwSnapLongitude);
    appendPiece(s, ",rwSnapOfstLL,%.7lf,%.7lf", rwSnapOffsetLatitude, rwSnapOffsetLongitude);
    appendPiece(s, ",rwFSnapOfstLL,%.7lf,%.7lf", rwFullSnapOffsetLatitude, rwFullSnapOffsetLongitude);
    appendPiece(s, ",rwLL,%.7lf,%.7lf", rwLatitude, rwLongitude);
    appendPiece(s, ",score,%.1lf", double(score));
    appendPiece(s, ",ratio,%.1lf", double(scoreRatio));
    appendPiece(s, ",varFac,%.7g", varFactor);
    appendPiece(s, ",deltaAz,%.3lf", deltaAzimuth);
    appendPiece(s, ",alngTrk,%.3lf", alongTrack);
    appendPiece(s, ",acrsTrk,%.3lf", acrossTrack);
    appendPiece(s, ",usable,%d", int(isUsable));
    appendPiece(s, ",ambiguous,%d", int(isAmbiguous));
    appendPiece(s, ",proj,%.3lf", projection);
    appendPiece(s, ",type,%d", type);
    appendPiece(s, ",rseg,%lld", (long long)roadSegmentId);
    appendPiece(s, ",frc,%d", functionalRoadClass);
    appendPiece(s, ",fow,%d", formOfWay);
    s += ",road,";
    PVAppendJSONString(s, roadName, PVJSONInvalidUTF8::kReplace);
    appendPiece(s, ",activity,%d", activityType);
    appendPiece(s, ",actConf,%d", activityConfidence);
    appendPiece(s, ",static,%d", int(isStatic));
    appendPiece(s, ",staticSetAt,%.1lf", staticSetAt);
    appendPiece(s, ",mount,%d", int(isMounted));
    appendPiece(s, ",fitness,%d", int(isFitness));
    appendPiece(s, ",shifted,%d", int(isShifted));
    appendPiece(s, ",propagated,%d", int(isPropagated));
    appendPiece(s, ",rail,%d", int(isRail));
    appendPiece(s, ",bridge,%d", int(isBridge));
    appendPiece(s, ",tunnel,%d", int(isTunnel));
    appendPiece(s, ",favGPS,%d", int(favorGps));
    appendPiece(s, ",gnssCont,%d", gnssContinuity);
    return s;
}
