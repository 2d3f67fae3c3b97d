/*
 * Rebuilds a QJMotionActivity from a coprocessor record, writes the change between two activities
 * as one debug line, and folds two type codes into 0. The motion type, raw type and workout
 * detection type of a record pass through the same table lookup, so all three share one set of
 * codes. The low five hint bits filled by the conversion are the ones the change line prints one
 * by one.
 */
#include "Daemon/Motion/Activity/QJMotionStateUtils.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"

#include "Daemon/Motion/Utilities/QJMotionCoprocessorTables.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"

namespace QJMotionStateUtils {

int activityTypeFromCoprocessorType(uint32_t value) {
    return QJMotionCoprocessorTables::activityTypeOfMotionType(value);
}

void toMotionActivity(QJMotionActivity& out, const QJMotionCoprocessorInterface::MotionState& r) {
    // The caller's hints above bit 4 must be saved before the reset below wipes them; other fields
    // the record does not supply return to their defaults. With hints 0x23 and vehicularFlags
    // 0x04, 0x20 is kept and the result is 0x24.
    const uint32_t otherHints = out.hints & ~0x1Fu;
    out = QJMotionActivity{};
    out.hints = otherHints;
    out.timestamp = r.timestamp;
    out.startTime = r.startTime;
    out.workoutDetectionTime = r.workoutDetectionTime;
    out.type = QJMotionActivity::Type(activityTypeFromCoprocessorType(r.motionType));
    out.rawMotionType = activityTypeFromCoprocessorType(r.rawMotionType);
    out.workoutDetectionType = activityTypeFromCoprocessorType(r.workoutDetectionType);
    // A confidence of 3 is stored as 2 with flag set, so 3 and 2 differ only in flag; lower values
    // pass unchanged.
    out.confidence = QJMotionActivity::Confidence(r.confidence == 3 ? 2 : int32_t(r.confidence));
    out.flag = r.confidence == 3;
    out.mountedState = QJMotionActivity::MountedState(int32_t(r.mounted));
    out.mountedConfidence = QJMotionActivity::Confidence(int32_t(r.mountedConfidence));
    out.exitC = int32_t(r.exitState);
    out.rawConfidence = int32_t(r.rawConfidence);
    out.vehicularConfidence = int32_t(r.vehicularConfidence);
    out.drivingStowedLikelihoodSum = r.drivingStowedLikelihoodSum;
    out.drivingArmLikelihoodSum = r.drivingArmLikelihoodSum;
    out.ssLikelihoodSum = r.ssLikelihoodSum;
    out.standing = r.standing;
    out.hints |= r.vehicularFlags & 0x1Fu;
}

void logChange(const QJMotionActivity& from, const QJMotionActivity& to, const char* tag) {
    // The line ends with its own line break in both logs.
    static constexpr const char* kLine =
        "MotionState,Motion,From,%d,To,%d,conf,%d,Mounted,From,%d,To,%d,conf,%d,tilt,%.1f,exitC,%d,"
        "exitTime,%f,startTime,%f,standing,%d,rawMotionType,%d,rawConfidence,%d,motionHint,%d,bbHint,%d,"
        "wifiHint,%d,btHint,%d,gpsHint,%d,drivingStowedLikelihoodSum,%f,drivingArmLikelihoodSum,%f,"
        "ssLikelihoodSum,%f,tag,workoutDetectionType,%d,workoutDetectionTime,%f,%s\n";
    const PVLogRef log = QJMotionLogHandle();
    const bool unified = PVLogTypeEnabled(log, kPVLogTypeDebug);
    const bool legacy = QJCommonLogIsEnabled(kQJCommonLogCategoryGeneric, 2);
    // Either log alone is enough to go on; the arguments are converted only past this point.
    if (!unified && !legacy)
        return;
    // Arguments must follow the order of kLine, which is not the bit order of hints: motion is bit
    // 0, then bb 2, wifi 3, bt 4, and gps, printed last, is bit 1. A null tag becomes an empty
    // string because %s needs a valid pointer.
    QJCommonLogLine(log, kPVLogTypeDebug, unified, 2, legacy,
                    "void QJMotionStateUtils::logChange(const QJMotionActivity &, const QJMotionActivity &, "
                    "const char *)",
                    kLine, kLine, int(from.type), int(to.type), int(to.confidence), int(from.mountedState),
                    int(to.mountedState), int(to.mountedConfidence), double(to.tilt), to.exitC, to.exitTime,
                    to.startTime, int(to.standing), to.rawMotionType, to.rawConfidence, int(to.hints & 1),
                    int((to.hints >> 2) & 1), int((to.hints >> 3) & 1), int((to.hints >> 4) & 1),
                    int((to.hints >> 1) & 1), double(to.drivingStowedLikelihoodSum),
                    double(to.drivingArmLikelihoodSum), double(to.ssLikelihoodSum), to.workoutDetectionType,
                    to.workoutDetectionTime, tag ? tag : "");
}

} // namespace QJMotionStateUtils

// toMotionActivity does not apply this, so its results keep 25 and 26 if the table yields them.
int QJMotionActivityCollapseType(int type) {
    return type == 25 || type == 26 ? 0 : type;
}
