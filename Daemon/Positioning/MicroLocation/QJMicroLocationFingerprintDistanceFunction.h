#pragma once
// The distances between two fingerprints: 0 for identical ones, larger for less similar ones, and the
// largest finite double (kIncomparable) for fingerprints that cannot be compared (also where a strength
// is no number, so that distances always order). The factory of the micro-location algorithms binds one
// of them, with its parameters, into a FingerprintDistanceFunction.
// Pure functions; any thread.
#include <cfloat>
#include <functional>
#include <utility>

class QJMicroLocationFingerprint;
namespace QJMicroLocationProto {
class Measurement;
}

namespace QJMicroLocationFingerprintDistance {

inline constexpr double kIncomparable = DBL_MAX;

// The value of x minus that of y, in single precision; both must have the same data type.
double computeDifference(const QJMicroLocationProto::Measurement& x,
                         const QJMicroLocationProto::Measurement& y);
// (sum of the squared differences over the sources both hold, number of those sources).
std::pair<double, size_t> sumOfSquaredDifferences(const QJMicroLocationFingerprint& x,
                                                  const QJMicroLocationFingerprint& y);

// Root mean square difference over the shared sources; kIncomparable without one.
double rmsDifferenceDistance(const QJMicroLocationFingerprint& x, const QJMicroLocationFingerprint& y);
// The share of the union of sources that is not shared; kIncomparable for two empty fingerprints.
double jaccardDistance(const QJMicroLocationFingerprint& x, const QJMicroLocationFingerprint& y);
// The root mean square difference, moved linearly towards scaleFactor as the Jaccard distance rises
// from threshold to 1 (threshold below 1); scaleFactor without a shared source, kIncomparable for two
// empty fingerprints.
double jaccardBlendDistance(const QJMicroLocationFingerprint& x, const QJMicroLocationFingerprint& y,
                            double threshold, double scaleFactor);
// One minus the Tanimoto coefficient of base^value (a Wi-Fi range counts as base^0); 1 for two empty
// fingerprints.
double tanimotoDistance(const QJMicroLocationFingerprint& x, const QJMicroLocationFingerprint& y,
                        double base);

} // namespace QJMicroLocationFingerprintDistance

using FingerprintDistanceFunction =
    std::function<double(const QJMicroLocationFingerprint&, const QJMicroLocationFingerprint&)>;
