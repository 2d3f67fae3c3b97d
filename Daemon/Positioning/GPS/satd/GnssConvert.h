#pragma once
// gnss::Convert: result codes between the GNSS daemon's protocol and the daemon's gnss::Result, the
// motion-activity code of assistance requests, the conversion of a raw measurement report into a
// gnss::MeasurementData and the per-system satellite summary of a batch; and the value tests the
// daemon-backed device applies to each fix. Pure functions, any thread.
//
// The measurement report comes from another process. Its conversion reads only what is set, never
// past a repeated field's end, and stops with false at the first element that does not fit the record
// (a number above 255, an enum outside its range, an uncertainty that is no positive float): the batch
// is then partly filled and must be dropped.
#include "Daemon/Positioning/GPS/satd/GnssMeasurementData.h"

#include <cstdint>
#include <vector>

namespace proto::gnss {
enum Result : int;
enum Reliability : int;
namespace Measurements {
class MeasurementReportCallbackContents;
}
} // namespace proto::gnss

namespace gnss {

// "kSuccess" ...; any other value is "unknown".
const char* resultName(int32_t result);

// The fix classifications as the daemon keeps them (the protocol's value minus one).
enum EstimationTechnology : int32_t {
    kEstimationNotInitialized = 0,
    kEstimationSingleShot = 1,
    kEstimationFiltered = 2,
    kEstimationFilteredIns = 3,
};
enum GnssContent : int32_t {
    kContentNone = 0,
    kContentSomeInsignificant = 1,
    kContentSomeSignificant = 2,
    kContentSufficientFor2DFix = 3,
    kContentSufficientFor3DFix = 4,
    kContentUnknown = 5,
};

struct Convert {
    // An unknown protocol value (0 among them) logs "#satdUtil,Unhandled proto::gnss::Result enum,%d"
    // and gives kUnavailable; an internal value above 8 gives the protocol's kUnavailable silently.
    static Result fromProtobuf(proto::gnss::Result result);
    static proto::gnss::Result toProtobuf(Result result);
    // Internal 0..7 pass unchanged, anything else is 0 (MAC_kUnknown).
    static int32_t motionActivityToProtobuf(int32_t activity);
    // The session metrics' mounted code of a motion record's mount state (QJMotionActivity's 1 mounted,
    // 0 not mounted): 1 mounted, 2 not mounted, 0 anything else.
    static int32_t sessionMountedCode(int32_t mountedState) {
        return mountedState == 1 ? 1 : mountedState == 0 ? 2 : 0;
    }

    static bool fromProtobuf(const proto::gnss::Measurements::MeasurementReportCallbackContents& report,
                             MeasurementData& data);
    static void satelliteSummary(const std::vector<Measurement>& measurements,
                                 GNSS::SatelliteSummary& summary);
    // Satellite time not negative, its uncertainty in (0, 5000) ns, a finite frequency offset with an
    // uncertainty in (0, 50) ppb.
    static bool isUsable(const Measurement& measurement);
};

// A position's reliability in the protocol's numbering: 10, 25, 50 and 75 pass, anything else is 0.
int32_t reliabilityGrade(int32_t reliability);
bool isReliabilitySet(int32_t grade);
bool isReliabilityAtLeastLow(int32_t grade);
bool isUnfilteredEstimate(int32_t technology);
bool isContentSufficientForFix(int32_t content);
bool hasSignificantContent(int32_t content);

} // namespace gnss
