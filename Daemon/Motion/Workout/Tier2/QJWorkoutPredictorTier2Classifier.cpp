/*
 * Each finite sample is mirrored to one wrist and crown arrangement and fed to the feature
 * extractor, which reports when a window is complete. Until then update returns false and leaves
 * the result untouched. On completion the tree ensemble picks a class, two rules may turn it into
 * kClassOther, and the type, start time and confidence are written out. The start time is held
 * between calls and cleared after each result, so samples must arrive in time order.
 */
#include "Daemon/Motion/Workout/Tier2/QJWorkoutPredictorTier2Classifier.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Workout/QJWorkoutLog.h"
#include "Daemon/Motion/Workout/Tier2/QJWorkoutClassifier.h"
#include "Daemon/Motion/Workout/Tier2/QJWorkoutClassifierFeatures.h"
#include "Juniper/Math/JXMatrix.h"
#include "Juniper/Math/QJMotionTypeCode.h"
#include "Platform/Log/PVLog.h"

#include <cmath>

namespace {

constexpr uint64_t kSwimCapability = 0x2000000;

bool isFinite(const JXVector<float, 3>& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Gravity and the rotation matrix need no check of their own, since both are derived from the
// quaternion tested here.
bool isFinite(const QJWorkoutPredictorDMInput& input) {
    const JXOQuaternion& q = input.attitude;
    return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w) &&
           isFinite(input.userAcceleration) && isFinite(input.rotationRate) && std::isfinite(input.timestamp);
}

} // namespace

QJWorkoutPredictorTier2Classifier::QJWorkoutPredictorTier2Classifier(const QJWristaraOrientation& orientation)
    : QJWorkoutPredictorTier2Classifier(orientation, QJWorkoutTier2Trees::shipped()) {}

QJWorkoutPredictorTier2Classifier::QJWorkoutPredictorTier2Classifier(const QJWristaraOrientation& orientation,
                                                                     const QJWorkoutTier2Trees& trees)
    : fOrientation(orientation), fFeatures(std::make_unique<QJWorkoutClassifierFeatures>()),
      fGBT(std::make_unique<QJWorkoutClassifierGBT>(trees)) {}

// Defined here because the header only forward-declares the types its unique_ptr members delete.
QJWorkoutPredictorTier2Classifier::~QJWorkoutPredictorTier2Classifier() = default;

// Takes effect from the next sample. The extractor is not reset, so its windows mix samples of
// both orientations until the old ones have moved out.
void QJWorkoutPredictorTier2Classifier::setDeviceOrientation(const QJWristaraOrientation& orientation) {
    fOrientation = orientation;
    PVLOG_DEFAULT(QJWorkoutLog(), "DeviceOrientation,%d,%d", orientation.wrist, orientation.crown);
}

int32_t QJWorkoutPredictorTier2Classifier::workoutTypeForClass(int32_t tier2Class) {
    // The class-to-type table ships with the motion type names; one definition for every reader.
    return workoutClassToWorkoutType(tier2Class);
}

bool QJWorkoutPredictorTier2Classifier::update(const QJWorkoutPredictorDMInput& input,
                                               QJWorkoutClassifier_Type::QJWorkoutClassifierResult& result) {
    using Vector = JXVector<float, 3>;
    // A value that is no number would stay in the extractor's axis filters for the classifier's life.
    if (!isFinite(input)) {
        // Logged once per classifier, so a run of bad samples does not flood the log.
        if (!fDroppedNonFinite)
            PVLOG_ERROR(QJWorkoutLog(), "Tier-2 classifier: device motion is not a number; sample dropped");
        fDroppedNonFinite = true;
        return false;
    }
    // Zero means that no start is held; the first accepted sample after a result supplies it.
    if (fWindowStartTime == 0)
        fWindowStartTime = input.timestamp;
    Vector a = input.userAcceleration;
    Vector w = input.rotationRate;
    Vector g = input.attitude.gravity();
    Vector e(1.0f, 0.0f, 0.0f);
    // The reference-frame vectors use the readings before the sign changes below; only the device
    // x axis is rotated after its flip.
    const JXMatrix3f R = input.attitude.toRotationMatrix();
    Vector Ra, Rw, Re;
    JXMatrixVectorProduct(Ra, R, a);
    JXMatrixVectorProduct(Rw, R, w);
    // The classifier's models see a left-wrist watch with its crown on the right.
    if (fOrientation.crown == 0) {
        g[1] = -g[1];
        a[1] = -a[1];
        w[0] = -w[0];
    }
    // Rotation rate flips on the axes that acceleration keeps when one axis is mirrored. With
    // wrist 1 and crown 1, a[0], w[1] and w[2] change sign; with both 0, the flips add up to a
    // half turn about z, so w[2] stays.
    if (fOrientation.wrist == fOrientation.crown) {
        g[0] = -g[0];
        a[0] = -a[0];
        w[1] = -w[1];
        e[0] = -e[0];
    }
    if (fOrientation.wrist == 1)
        w[2] = -w[2];
    JXMatrixVectorProduct(Re, R, e);
    if (!fFeatures->update(a, w, g, Ra, Rw, Re))
        return false;

    // The CNN and LR answers are only logged. With the GBT bit off, c stays kClassOther and a
    // result is still delivered.
    if (fEnabledClassifiers & kClassifierCNN)
        PVLOG_DEBUG(QJWorkoutLog(), "CNNWorkoutClass,%d", QJWorkoutClassifierCNN().classify(*fFeatures));
    int32_t c = kClassOther;
    if (fEnabledClassifiers & kClassifierGBT) {
        c = fGBT->classify(*fFeatures);
        PVLOG_DEBUG(QJWorkoutLog(), "GBTWorkoutClass,%d", c);
    }
    if (fEnabledClassifiers & kClassifierLR)
        PVLOG_DEBUG(QJWorkoutLog(), "LRWorkoutClass,%d", QJWorkoutClassifierLR().classify(*fFeatures));

    const QJWorkoutClassifierFeatures& f = *fFeatures;
    if (c == kClassElliptical &&
        (f.feature(12) < -48.0f || f.feature(49) > 30.0f || f.feature(45) > 0.5f || f.feature(27) > 10.0f))
        c = kClassOther;
    if (c == kClassSwimming && (QJPlatformInfo::motionCaps().word & kSwimCapability) == 0)
        c = kClassOther;

    result.workoutType = workoutTypeForClass(c);
    result.startTime = fWindowStartTime;
    PVLOG_DEBUG(QJWorkoutLog(),
                "Tier2WorkoutClass,%d,JXWorkoutType,%ld,SmoothedJXWorkoutType,%ld,startTime,%f", c,
                long(result.workoutType), long(result.workoutType), result.startTime);
    // The confidence model reads slots 22, 23 (its count), 25 and 27 of the spectral values.
    result.confidence = fConfidenceModel.classify(f.record().data() + 21);
    fWindowStartTime = 0;
    return true;
}
