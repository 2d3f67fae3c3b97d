/*
 * Turns the fused motion stream into one style per stroke. feed smooths and decimates each sample
 * into four histories that grow in step. classify looks back into them, first for the stroke
 * period, then for a window of one or two periods about the centre, and hands that window's
 * features to the regression tiers if they pass the range check. A step that fails ends the chain
 * with Unknown. computeFeatures reads the window fields classify sets, so that order is fixed.
 */
#include "Daemon/Motion/Swimming/QJSwimClassifier.h"

#include "Daemon/Motion/Swimming/QJPeriodSearch.h"
#include "Daemon/Motion/Swimming/QJSwimAlgLog.h"
#include "Daemon/Motion/Swimming/QJSwimFusionInput.h"
#include "Daemon/Motion/Utilities/QJCommonNumerics.h"
#include "Daemon/Motion/Workout/QJLogisticRegression.h"
#include "Daemon/Motion/Workout/QJModelText.h"

#include <algorithm>
#include <cmath>

namespace {

// Half of the 140-sample history: the window sits around sample 70, so classify judges motion
// about 70 x 0.07 = 4.9 s older than the newest sample and has data on both sides of it.
constexpr int kCentre = 70;
constexpr int kLastIndex = QJSwimClassifier::kHistory - 1;
// 4 x (time since the previous stroke) / 0.07 is clamped here before it becomes an integer: from 280 on
// the span covers the whole history anyway, and the first stroke of a session would pass the whole
// motion-clock time.
constexpr float kMaxScaledSpan = 280.0f;
constexpr float kMinimumWeightSum = 1.1920929e-7f;
constexpr float kMinimumConfidence = 0.2f;
constexpr float kMinimumPeriod = 0.5f;
constexpr float kMaximumPeriod = 5.5f;
constexpr float kTier2F5Cap = 0.475f;
constexpr float kBackstrokeProbability = 0.5f;
constexpr float kBreaststrokeProbability = 0.725f;
constexpr float kButterflyProbability = 0.5f;

// Tier 1 on (f1, f0, f3), three classes; tier 2 on (f8, f2, f4, f9, min(f5, 0.475), f7, f6, f11, f10),
// two classes (QJSwimClassifierModel).

float classifierNorm(const QJSwimClassifier::Vector& v) {
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// The period search: a 0.75 Hz low-pass at the decimated step, periods from 1.2 s to 4.6 s.
const QJPeriodSearchParams& periodSearch() {
    static const QJPeriodSearchParams params = [] {
        QJPeriodSearchParams p;
        p.init(QJSwimClassifier::kSampleStep, 0.75f, 1.2f, 4.6f);
        return p;
    }();
    return params;
}

float periodLowPassGain() {
    static const float gain = [] {
        const QJPeriodSearchParams& p = periodSearch();
        return float(1.0 - std::exp(-double(p.sampleInterval) / double(p.timeConstant)));
    }();
    return gain;
}

} // namespace

const char* QJSwimStyleName(int32_t style) {
    static const char* const kNames[] = {"Unknown",      "Freestyle", "Backstroke",
                                         "Breaststroke", "Butterfly", "Mixed"};
    return style >= 0 && style < kQJSwimStyleCount ? kNames[style] : "Unknown";
}

bool QJSwimClassifierModel::parse(std::string_view text, QJSwimClassifierModel& out, std::string& error) {
    QJModelText lines(text);
    QJSwimClassifierModel m;
    if (!lines.header("SwimStyleClassifier", error) || !lines.numbers("tier1", m.tier1, error) ||
        !lines.numbers("tier2", m.tier2, error) || !lines.numbers("minimum", m.minimum, error) ||
        !lines.numbers("maximum", m.maximum, error))
        return false;
    for (std::size_t i = 0; i < m.minimum.size(); ++i)
        if (m.minimum[i] > m.maximum[i]) {
            error = "feature " + std::to_string(i) + "'s minimum is above its maximum";
            return false;
        }
    if (!lines.end(error))
        return false;
    m.loaded = true;
    out = m;
    return true;
}

const QJSwimClassifierModel& QJSwimClassifierModel::shipped() {
    static const QJSwimClassifierModel model = [] {
        QJSwimClassifierModel m;
        std::string path, text, error;
        if (QJModelText::readResource("Motion/SwimStyleClassifier.txt", path, text, error))
            parse(text, m, error);
        if (!error.empty())
            QJ_SWIM_ALG_LOG(kPVLogTypeError, "Swim style classifier %s: %s; every stroke is Unknown",
                            path.c_str(), error.c_str());
        return m;
    }();
    return model;
}

const std::array<float, QJSwimClassifier::kFeatureCount>& QJSwimClassifier::featureMinimum() {
    return QJSwimClassifierModel::shipped().minimum;
}

const std::array<float, QJSwimClassifier::kFeatureCount>& QJSwimClassifier::featureMaximum() {
    return QJSwimClassifierModel::shipped().maximum;
}

bool QJSwimClassifier::featuresInRange(const Features& features, const QJSwimClassifierModel& model) {
    if (!model.loaded)
        return false;
    // Written as a negated in-range test so that a NaN feature, which fails both comparisons,
    // counts as out of range.
    for (int i = 0; i < kFeatureCount; ++i)
        if (!(features[i] >= model.minimum[std::size_t(i)] && features[i] <= model.maximum[std::size_t(i)]))
            return false;
    return true;
}

// Keeps the address only: the model has to outlive the classifier, which the static shipped model
// does.
QJSwimClassifier::QJSwimClassifier(const QJSwimClassifierModel& model) : fModel(&model) {}

void QJSwimClassifier::setDeviceOrientation(const QJWristaraOrientation& orientation) {
    fOrientation = orientation;
    QJ_SWIM_ALG_DEBUG("Swimming device orientaion set,wrist,%d,crown,%d", int(orientation.wrist),
                      int(orientation.crown));
}

// The two signs mirror the readings for the wrist and crown combination: computeFeatures applies A
// to rotation about y and gravity along x, B to rotation about x, and both to the correlations.
float QJSwimClassifier::signA() const {
    return fOrientation.wrist == fOrientation.crown ? -1.0f : 1.0f;
}

float QJSwimClassifier::signB() const {
    return fOrientation.crown != 0 ? 1.0f : -1.0f;
}

// The quaternion comes as x, y, z, w and must have unit length for the result to be a unit axis;
// the identity 0, 0, 0, 1 gives 2 x 1 - 1 = 1, hence the axis 1, 0, 0.
QJSwimClassifier::Vector QJSwimClassifier::headingAxis(const std::array<float, 4>& q) {
    const float x = q[0], y = q[1], z = q[2], w = q[3];
    return {2.0f * (w * w + x * x) - 1.0f, 2.0f * (x * y + w * z), 2.0f * (x * z - w * y)};
}

// The first three samples form a running mean, so that the filter does not creep up from zero;
// after that it is an exponential smoother. It runs at the full input rate, before the reduction,
// and returns true on the 7th, 14th and 21st call and so on.
bool QJSwimClassifier::Decimator::feed(const Vector& sample) {
    if (samples < 3) {
        ++samples;
        for (int k = 0; k < 3; ++k)
            smoothed[k] += (sample[k] - smoothed[k]) / float(samples);
    } else {
        for (int k = 0; k < 3; ++k)
            smoothed[k] = smoothed[k] - kSmoothing * (smoothed[k] - sample[k]);
    }
    if (--countdown > 0)
        return false;
    countdown = kDecimation;
    return true;
}

// All four countdowns start at seven and run down together, so the histories gain an entry on the
// same call and one index means one moment in all of them; computeFeatures depends on that. The
// heading is taken unsmoothed.
void QJSwimClassifier::feed(const QJSwimFusionInput& newest, double wallTime, double timestamp) {
    if (fRotationDecimator.feed(newest.rotationRate))
        fRotation.push(fRotationDecimator.smoothed);
    if (fGravityDecimator.feed(newest.gravity))
        fGravity.push(fGravityDecimator.smoothed);
    if (fUserAccelerationDecimator.feed(newest.userAcceleration))
        fUserAcceleration.push(fUserAccelerationDecimator.smoothed);
    if (--fHeadingCountdown <= 0) {
        fHeadingCountdown = kDecimation;
        fHeading.push(headingAxis(newest.attitude));
    }
    fStartTime = wallTime;
    fTimestamp = timestamp;
}

bool QJSwimClassifier::estimatePeriod(int& periodSamples, float secondsSincePreviousStroke) {
    // Gravity stands for all four histories, since they fill in step; that takes 140 x 7 = 980
    // calls of feed.
    if (!fGravity.full())
        return false;
    // Four stroke gaps in decimated samples, to be split over both sides of the centre. A gap of
    // 1.4 s gives 80, so a becomes 40 and the span runs from 30 up to 110, 80 samples.
    float scaled = 4.0f * secondsSincePreviousStroke / kSampleStep;
    if (!(scaled < kMaxScaledSpan)) // also NaN
        scaled = kMaxScaledSpan;
    if (scaled < 0.0f)
        scaled = 0.0f;
    int a = int(std::lround(scaled));
    // The floor of 71 halves to 35, so at least 70 samples (4.9 s) are searched however quick the
    // strokes are; at the cap of 280 the span is cut to 0 up to 139.
    if (a < 72)
        a = 71;
    a /= 2;
    const int begin = std::max(kCentre - a, 0);
    const int end = std::min(kCentre + a, kLastIndex);
    const int n = end - begin;
    if (n <= 0)
        return false;

    // Each axis of the heading is filtered, centred and autocorrelated on its own; the axes are
    // then merged in proportion to the weight bandWeight gives each.
    const float gain = periodLowPassGain();
    float summed[kHistory] = {};
    float weightSum = 0.0f;
    for (int c = 0; c < 3; ++c) {
        float y[kHistory];
        float previous = 0.0f;
        for (int i = 0; i < n; ++i) {
            previous = previous - gain * (previous - fHeading[std::size_t(begin + i)][c]);
            y[i] = previous;
        }
        QJCommonRemoveArrayMean(y, uint32_t(n));
        float ac[kHistory];
        for (int lag = 0; lag < n; ++lag) {
            float s = 0.0f;
            for (int i = 0; i + lag < n; ++i)
                s += y[i] * y[i + lag];
            ac[lag] = s;
        }
        // A component that does not move has no autocorrelation to normalise: it carries no weight.
        if (!(ac[0] > 0.0f))
            continue;
        // The loop overwrites ac[0] itself, so the divisor is saved first; dividing by the live
        // element would divide by 1 from the second lag on.
        const float zero = ac[0];
        for (int lag = 0; lag < n; ++lag)
            ac[lag] /= zero;
        const float weight = periodSearch().bandWeight(ac, uint32_t(n));
        for (int lag = 0; lag < n; ++lag)
            summed[lag] += weight * ac[lag];
        weightSum += weight;
    }
    // With no usable axis the sum is 0 and the division below would give NaN; the negated test
    // refuses a NaN sum as well.
    if (!(weightSum >= kMinimumWeightSum))
        return false;
    for (int lag = 0; lag < n; ++lag)
        summed[lag] /= weightSum;
    float confidence = 0.0f;
    const float period = periodSearch().findPeriod(summed, uint32_t(n), confidence);
    QJ_SWIM_ALG_DEBUG("Period Estimate Update,period,%f,confidence,%f,timestamp,%f,startTime,%f",
                      double(period), double(confidence), fTimestamp, fStartTime);
    if (confidence < kMinimumConfidence || period < kMinimumPeriod || period > kMaximumPeriod)
        return false;
    periodSamples = int(std::lround(period / kSampleStep));
    return periodSamples < kHistory + 1;
}

// Unknown is the answer until a style is found. When there is no period, the window fields and
// features keep the values of the last estimated stroke, and the tier probabilities change only
// when the tiers run.
QJSwimStyleType QJSwimClassifier::classify(float secondsSincePreviousStroke) {
    QJSwimStyleType style = kQJSwimStyleUnknown;
    int p = 0;
    if (estimatePeriod(p, secondsSincePreviousStroke)) {
        // Two periods if they fit in the history, otherwise one. A period of 20 gives length 40
        // and samples 50 to 90, 41 in all; a period of 75 would need 150, so it gets 75 samples,
        // 33 to 107.
        int length = 2 * p > kHistory ? p : 2 * p;
        if (length <= int(fRotation.size())) {
            const int half = length / 2;
            fFirst = std::max(kCentre - half, 0);
            fLast = std::min(kCentre + half, kLastIndex);
            fLength = fLast - fFirst + 1;
            fPeriod = std::min(p, fLength);
            computeFeatures();
            if (featuresInRange(fFeatures, *fModel)) {
                float f[kFeatureCount];
                std::copy(fFeatures.begin(), fFeatures.end(), f);
                style = runTieredClassifiers(f);
            }
        }
    }
    QJ_SWIM_ALG_DEBUG("ClassificationResult,%d,startTime,%f,timestamp,%f", int(style), fStartTime,
                      fTimestamp);
    return style;
}

// Works on the window classify has just set. The shortest accepted period, 0.5 s, is 7 samples and
// gives a window of 15, so the divisions by count and count - 1 are not by zero.
void QJSwimClassifier::computeFeatures() {
    const float sA = signA(), sB = signB();
    const int n = fLength;
    const float count = float(n);

    // Pass 1: sums, extremes and the per-sample values later passes reuse.
    float unitRy[kHistory], magnitudeU[kHistory], magnitudeR[kHistory];
    float sumUnitRx = 0, sumAbsUz = 0, sumAbsRy = 0, sumMagnitudeU = 0, sumMagnitudeR = 0, sumRx2 = 0;
    float sumUGx = 0, sumGy = 0, sumUnitRy = 0, sumWeightedA = 0, sumWeightedB = 0;
    float maxHorizontalU = -INFINITY, minHorizontalU = INFINITY, maxAbsRy = -INFINITY, minAbsRy = INFINITY;
    float maxAbsRx = -INFINITY, maxSignedRy = -INFINITY, minSignedRx = INFINITY, maxU = 0;
    float gMin[3] = {INFINITY, INFINITY, INFINITY}, gMax[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (int j = 0; j < n; ++j) {
        const std::size_t i = std::size_t(fFirst + j);
        const Vector& r = fRotation[i];
        const Vector& g = fGravity[i];
        const Vector& u = fUserAcceleration[i];
        const float rm = classifierNorm(r);
        const float um = classifierNorm(u);
        unitRy[j] = rm > 0 ? r[1] / rm : 0.0f;
        magnitudeU[j] = um;
        magnitudeR[j] = rm;
        sumWeightedA += rm * unitRy[j];
        sumWeightedB += rm * g[1];
        if (rm > 0)
            sumUnitRx += r[0] / rm;
        sumAbsUz += std::fabs(u[2]);
        sumAbsRy += std::fabs(r[1]);
        sumMagnitudeU += um;
        sumMagnitudeR += rm;
        sumRx2 += r[0] * r[0];
        sumUGx += um * g[0];
        sumGy += g[1];
        sumUnitRy += unitRy[j];
        const float horizontal = std::sqrt(u[0] * u[0] + u[2] * u[2]);
        maxHorizontalU = std::max(maxHorizontalU, horizontal);
        minHorizontalU = std::min(minHorizontalU, horizontal);
        maxAbsRy = std::max(maxAbsRy, std::fabs(r[1]));
        minAbsRy = std::min(minAbsRy, std::fabs(r[1]));
        maxAbsRx = std::max(maxAbsRx, std::fabs(r[0]));
        // The sign has to go in before the comparison: mirroring swaps largest and smallest, so it
        // cannot be applied to the finished extreme as it is to the sums.
        maxSignedRy = std::max(maxSignedRy, sA * r[1]);
        minSignedRx = std::min(minSignedRx, sB * r[0]);
        maxU = std::max(maxU, um);
        for (int k = 0; k < 3; ++k) {
            gMin[k] = std::min(gMin[k], g[k]);
            gMax[k] = std::max(gMax[k], g[k]);
        }
    }

    // Pass 2: centred moments for the two correlations and the above-mean acceleration mean.
    const float meanU = sumMagnitudeU / count;
    const float wMeanA = sumMagnitudeR > 0 ? sumWeightedA / sumMagnitudeR : 0.0f;
    const float wMeanB = sumMagnitudeR > 0 ? sumWeightedB / sumMagnitudeR : 0.0f;
    const float meanA = sumUnitRy / count, meanB = sumGy / count;
    float wVarA = 0, wVarB = 0, wCov = 0, varA = 0, varB = 0, cov = 0, sumAboveU = 0, sumAboveUGx = 0;
    for (int j = 0; j < n; ++j) {
        const std::size_t i = std::size_t(fFirst + j);
        const float w = magnitudeR[j];
        const float b = fGravity[i][1];
        const float da = unitRy[j] - wMeanA, db = b - wMeanB;
        wVarA += w * da * da;
        wVarB += w * db * db;
        wCov += w * da * db;
        const float pa = unitRy[j] - meanA, pb = b - meanB;
        varA += pa * pa;
        varB += pb * pb;
        cov += pa * pb;
        if (magnitudeU[j] > meanU) {
            sumAboveU += magnitudeU[j];
            sumAboveUGx += magnitudeU[j] * fGravity[i][0];
        }
    }
    float f1 = 0;
    if (sumMagnitudeR > 0) {
        const float correction = count / (count - 1.0f);
        const float va = wVarA / sumMagnitudeR * correction, vb = wVarB / sumMagnitudeR * correction;
        if (va > 0 && vb > 0)
            f1 = (wCov / sumMagnitudeR * correction) / std::sqrt(va * vb);
    }
    float f4 = 0;
    {
        const float va = varA / (count - 1.0f), vb = varB / (count - 1.0f);
        if (va > 0 && vb > 0)
            f4 = (cov / (count - 1.0f)) / std::sqrt(va * vb);
    }

    // The indexes are a contract with the model: featuresInRange compares each feature with
    // minimum and maximum at the same place, and runTieredClassifiers picks its inputs by them. A
    // zero denominator gives the feature 0.
    Features& f = fFeatures;
    f[0] = sB * sumUnitRx / count;
    f[1] = sA * sB * f1;
    f[2] = sumAbsRy != 0 ? sumAbsUz / sumAbsRy : 0.0f;
    f[3] = sumAboveU != 0 ? sA * sumAboveUGx / sumAboveU : 0.0f;
    f[4] = sA * sB * f4;
    const float ryRange = maxAbsRy - minAbsRy;
    f[5] = ryRange != 0 ? (maxHorizontalU - minHorizontalU) / ryRange : 0.0f;
    f[6] = maxSignedRy;
    f[7] = minSignedRx;
    f[8] = maxAbsRy != 0 ? maxAbsRx / maxAbsRy : 0.0f;
    f[9] = sumMagnitudeU != 0 ? sA * sumUGx / sumMagnitudeU : 0.0f;

    // f10: the rotation about y while the heading swings away from its calmest point, against the
    // window's root mean square.
    f[10] = 0.0f;
    const int period = fPeriod;
    if (period >= 5 && maxU > 0) {
        // Finds the four consecutive samples of least acceleration in the first period; the
        // reference is the second of them. Calmest samples 5 to 8 give calmEnd 8 and reference 6.
        // On a tie the earlier group wins.
        int calmEnd = 4;
        float calmest = INFINITY;
        for (int e = 4; e < period; ++e) {
            const float s = magnitudeU[e - 3] + magnitudeU[e - 2] + magnitudeU[e - 1] + magnitudeU[e];
            if (s < calmest) {
                calmest = s;
                calmEnd = e;
            }
        }
        const int reference = calmEnd - 2;
        auto planar = [&](int j) {
            const Vector& x = fHeading[std::size_t(fFirst + j)];
            const float m = std::sqrt(x[0] * x[0] + x[1] * x[1]);
            return m > 0 ? std::array<float, 2>{x[0] / m, x[1] / m} : std::array<float, 2>{0, 0};
        };
        const std::array<float, 2> ref = planar(reference);
        float angle[kHistory];
        for (int j = 0; j < n; ++j) {
            const std::array<float, 2> h = planar(j);
            angle[j] = std::acos(std::clamp(h[0] * ref[0] + h[1] * ref[1], -1.0f, 1.0f));
        }
        int widest = 0;
        for (int d = 1; d < period; ++d)
            if (angle[(reference + d) % n] > angle[(reference + widest) % n])
                widest = d;
        const float threshold = maxU / 10.0f;
        float weightSum = 0, weighted = 0;
        // Both periods are read at the same phase: with n 41, period 20, reference 6 and widest 8
        // these are samples 6 to 14 and 26 to 34. In a one-period window of 75 samples the two
        // indexes coincide, which leaves the weighted mean as it was.
        for (int d = 0; d <= widest; ++d)
            for (int j : {(reference + d) % n, (reference + period + d) % n}) {
                // Nearly motionless samples, at or below a tenth of the peak acceleration, get no
                // weight; the others weigh by how far the heading has turned.
                const float w = magnitudeU[j] > threshold ? angle[j] : 0.0f;
                const float ry = fRotation[std::size_t(fFirst + j)][1];
                weightSum += w;
                weighted += w * ry * ry;
            }
        float sumRy2 = 0;
        for (int j = 0; j + 1 < n; ++j) {
            const float ry = fRotation[std::size_t(fFirst + j)][1];
            sumRy2 += ry * ry;
        }
        const float rms = n > 1 ? std::sqrt(sumRy2 / float(n - 1)) : 0.0f;
        if (rms > 0 && weightSum > 0)
            f[10] = std::sqrt(weighted / weightSum) / rms;
    }

    f[11] = std::sqrt(sumRx2 / count);
    // f12 and f13 feed neither tier; they matter through featuresInRange, where they can still
    // make the stroke Unknown.
    f[12] = ((gMax[0] - gMin[0]) + (gMax[1] - gMin[1]) + (gMax[2] - gMin[2])) / 3.0f;
    f[13] = sumMagnitudeR / count;
}

// The inputs must keep the order of the model's coefficients. Both tiers run each time, so
// tierProbabilities is complete even when tier 1 alone decides.
QJSwimStyleType QJSwimClassifier::runTieredClassifiers(const float (&f)[kFeatureCount]) {
    const float tier1Input[3] = {f[1], f[0], f[3]};
    const float tier2Input[9] = {f[8], f[2], f[4],  f[9], std::min(f[5], kTier2F5Cap),
                                 f[7], f[6], f[11], f[10]};
    float p1[3], p2[2];
    QJLogisticRegressionProbabilities(tier1Input, p1, fModel->tier1.data(), 3, 3);
    QJLogisticRegressionProbabilities(tier2Input, p2, fModel->tier2.data(), 2, 9);
    fTierProbabilities = {p1[0], p1[1], p1[2], p2[0], p2[1]};
    // The first threshold passed wins and freestyle is what remains. With p1 of 0.25, 0.70, 0.05
    // and p2[0] of 0.6, backstroke fails at 0.05, breaststroke at 0.70 against 0.725, and
    // butterfly is chosen.
    QJSwimStyleType style = kQJSwimStyleFreestyle;
    if (p1[2] > kBackstrokeProbability)
        style = kQJSwimStyleBackstroke;
    else if (p1[1] > kBreaststrokeProbability)
        style = kQJSwimStyleBreaststroke;
    else if (p2[0] > kButterflyProbability)
        style = kQJSwimStyleButterfly;
    QJ_SWIM_ALG_DEBUG("Classification,%{public}s,%d,%{public}s,%f,%{public}s,%f,%{public}s,%f,%{public}s,%f,"
                      "%{public}s,%f,%{public}s,%f,%{public}s,%f",
                      QJSwimStyleName(style), int(style), "tier1_0", double(p1[0]), "tier1_1", double(p1[1]),
                      "tier1_2", double(p1[2]), "tier2_0", double(p2[0]), "tier2_1", double(p2[1]),
                      "timestamp", fTimestamp, "startTime", fStartTime);
    return style;
}
