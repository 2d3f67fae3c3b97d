#pragma once
// QJSwimClassifier: names the style of each swim stroke (freestyle, backstroke, breaststroke, butterfly,
// or unknown when the motion is no clean stroke cycle). It keeps about ten seconds of the fused motion,
// decimated to 0.07 s, estimates the stroke period from the autocorrelation of the heading axis, computes
// 14 features over a window of two periods centred in that history, rejects a stroke whose features leave
// their trained ranges, and runs two small logistic-regression tiers. Owned by the swim algorithm
// controller, which feeds it every fused sample and asks it to classify each stroke; single precision
// over fixed buffers, no allocation. The tiers' coefficients and the feature ranges are data,
// Resources/Motion/SwimStyleClassifier.txt, read once (docs/Swimming.md).
#include "Daemon/Motion/Swimming/QJSwimAlgInterfaces.h"
#include "Daemon/Motion/Workout/Tier2/QJWorkoutPredictorTier2Classifier.h" // QJWristaraOrientation
#include "Juniper/Math/JXQueue.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct QJSwimFusionInput;

// The trained tables of the swim style classifier. Tier 1: 2 intercepts, then for each of its 3 inputs
// the coefficients of classes 0 and 1; tier 2: 1 intercept, then one coefficient for each of its 9 inputs.
// minimum and maximum: each feature's inclusive trained range.
struct QJSwimClassifierModel {
    std::array<float, 8> tier1{};
    std::array<float, 10> tier2{};
    std::array<float, 14> minimum{};
    std::array<float, 14> maximum{};
    bool loaded = false;

    // False with a reason when the text is not the whole model (a minimum above its maximum included);
    // out is then unchanged.
    static bool parse(std::string_view text, QJSwimClassifierModel& out, std::string& error);
    // The shipped model, read on first use; a missing or refused file logs an error and gives a model that
    // is not loaded, with which no feature is in range and every stroke is Unknown.
    static const QJSwimClassifierModel& shipped();
};

class QJSwimClassifier {
public:
    static constexpr int kHistory = 140;
    static constexpr int kDecimation = 7;
    static constexpr int kFeatureCount = 14;
    static constexpr float kSampleStep = 0.07f;
    static constexpr float kSmoothing = 0.36160558f;
    using Vector = std::array<float, 3>;
    using History = JXQueue<Vector, kHistory>;
    using Features = std::array<float, kFeatureCount>;

    explicit QJSwimClassifier(const QJSwimClassifierModel& model = QJSwimClassifierModel::shipped());

    void setDeviceOrientation(const QJWristaraOrientation& orientation);
    const QJWristaraOrientation& deviceOrientation() const { return fOrientation; }

    void feed(const QJSwimFusionInput& newest, double wallTime, double timestamp);
    QJSwimStyleType classify(float secondsSincePreviousStroke);

    // The steps of classify. estimatePeriod: the period in decimated samples.
    bool estimatePeriod(int& periodSamples, float secondsSincePreviousStroke);
    QJSwimStyleType runTieredClassifiers(const float (&features)[kFeatureCount]);

    // The features of the window classify chose last (after a successful estimate), for tests and logs.
    const Features& features() const { return fFeatures; }
    int windowFirst() const { return fFirst; }
    int windowLast() const { return fLast; }
    int windowLength() const { return fLength; }
    int windowPeriod() const { return fPeriod; }
    // The probabilities of the last tiered run: tier 1 (three classes), then tier 2 (two).
    const std::array<float, 5>& tierProbabilities() const { return fTierProbabilities; }

    const History& rotationHistory() const { return fRotation; }
    const History& gravityHistory() const { return fGravity; }
    const History& userAccelerationHistory() const { return fUserAcceleration; }
    const History& headingHistory() const { return fHeading; }

    // The shipped feature ranges (inclusive); a feature outside its range makes the stroke Unknown, and so
    // does every feature of a model that is not loaded.
    static const std::array<float, kFeatureCount>& featureMinimum();
    static const std::array<float, kFeatureCount>& featureMaximum();
    static bool featuresInRange(const Features& features,
                                const QJSwimClassifierModel& model = QJSwimClassifierModel::shipped());

    // The first column of the attitude's rotation matrix.
    static Vector headingAxis(const std::array<float, 4>& attitude);

private:
    struct Decimator {
        Vector smoothed{};
        int samples = 0; // up to 3: the first three are averaged
        int countdown = kDecimation;
        // True when this sample pushes the smoothed vector.
        bool feed(const Vector& sample);
    };

    void computeFeatures();
    float signA() const;
    float signB() const;

    const QJSwimClassifierModel* fModel;
    QJWristaraOrientation fOrientation;
    History fRotation;
    History fGravity;
    History fUserAcceleration;
    History fHeading;
    Decimator fRotationDecimator;
    Decimator fGravityDecimator;
    Decimator fUserAccelerationDecimator;
    int fHeadingCountdown = kDecimation;
    double fStartTime = 0;
    double fTimestamp = 0;
    int fFirst = 0;
    int fLast = 0;
    int fLength = 0;
    int fPeriod = 0;
    Features fFeatures{};
    std::array<float, 5> fTierProbabilities{};
};
