#pragma once
// QJWorkoutPredictorTier2Classifier: the workout predictor's second tier. It turns the 100 Hz device-motion
// stream into one workout class per completed feature window (every 2.56 s, over the last 5.12 s): the
// window's features go to the tree ensemble (the only classifier on by default), a few plausibility rules
// overrule an elliptical or swimming answer that the window contradicts, and a small logistic model says
// how confident the answer is. Owned by the predictor, which creates it when its tier-2 input is
// activated and calls it on the mediator's silo; no lock.
#include "Daemon/Motion/Workout/QJWorkoutClassifier_Type.h"
#include "Daemon/Motion/Workout/QJWorkoutPredictorDMInput.h"
#include "Daemon/Motion/Workout/QJWorkoutTier2LogisticModel.h"
#include "Juniper/Math/JXOQuaternion.h"
#include "Juniper/Math/JXVector.h"

#include <cstdint>
#include <memory>

class QJWorkoutClassifierFeatures;
class QJWorkoutClassifierGBT;
struct QJWorkoutTier2Trees;

// The watch orientation settings as the orientation notifier publishes them: wrist 1 when worn on the right
// arm, else 0; crown 0 when the user interface is inverted, else 1.
struct QJWristaraOrientation {
    int32_t wrist = 0;
    int32_t crown = 1;
};

class QJWorkoutPredictorTier2Classifier {
public:
    // Bits of the enabled-classifier set.
    static constexpr uint32_t kClassifierCNN = 1u << 0;
    static constexpr uint32_t kClassifierGBT = 1u << 4;
    static constexpr uint32_t kClassifierLR = 1u << 8;

    // The tier-2 classes (the class numbers of the tree ensemble and the logistic regression).
    enum Class : int32_t {
        kClassSwimming = 0,
        kClassElliptical = 1,
        kClassRowing = 2,
        kClassWalking = 3,
        kClassRunning = 4,
        kClassOther = 5,
    };

    // Uses the tree tables the daemon ships (Resources/Motion/WorkoutTier2Trees.txt, read once).
    explicit QJWorkoutPredictorTier2Classifier(const QJWristaraOrientation& orientation);
    // Uses the given tables (tests); they must outlive the classifier.
    QJWorkoutPredictorTier2Classifier(const QJWristaraOrientation& orientation,
                                      const QJWorkoutTier2Trees& trees);
    ~QJWorkoutPredictorTier2Classifier();
    QJWorkoutPredictorTier2Classifier(const QJWorkoutPredictorTier2Classifier&) = delete;
    QJWorkoutPredictorTier2Classifier& operator=(const QJWorkoutPredictorTier2Classifier&) = delete;

    // Takes one sample; true when it completed a window, with result filled.
    bool update(const QJWorkoutPredictorDMInput& input,
                QJWorkoutClassifier_Type::QJWorkoutClassifierResult& result);
    void setDeviceOrientation(const QJWristaraOrientation& orientation);

    // The workout type (the motion framework's numbering) of a tier-2 class.
    static int32_t workoutTypeForClass(int32_t tier2Class);

    const QJWristaraOrientation& orientation() const { return fOrientation; }
    uint32_t enabledClassifiers() const { return fEnabledClassifiers; }
    void setEnabledClassifiers(uint32_t bits) { fEnabledClassifiers = bits; }
    const QJWorkoutClassifierFeatures& features() const { return *fFeatures; }

private:
    QJWristaraOrientation fOrientation;
    double fWindowStartTime = 0;
    std::unique_ptr<QJWorkoutClassifierFeatures> fFeatures;
    QJWorkoutTier2LogisticModel fConfidenceModel;
    std::unique_ptr<QJWorkoutClassifierGBT> fGBT;
    uint32_t fEnabledClassifiers = kClassifierGBT;
    bool fDroppedNonFinite = false;
};
