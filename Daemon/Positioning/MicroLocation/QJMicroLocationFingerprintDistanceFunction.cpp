/*
 * Computes how far apart two fingerprints are, from the values of the sources both hold, from how
 * many sources they share, or from both. Sources are paired by looking up each measurement of one
 * fingerprint in the other, and since a fingerprint holds a source once, no pair is counted twice.
 * The distances that use values turn a result that is no number into kIncomparable before
 * returning it.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationFingerprintDistanceFunction.h"

#include "Daemon/Positioning/MicroLocation/QJMicroLocationFingerprint.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationProtobufHelper.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Log/PVAssert.h"

#include <algorithm>
#include <cmath>

namespace ml = QJMicroLocationProto;

namespace QJMicroLocationFingerprintDistance {

namespace {

size_t sharedSources(const QJMicroLocationFingerprint& x, const QJMicroLocationFingerprint& y) {
    size_t shared = 0;
    for (const auto& e : x.measurements())
        shared += y.find(e.get()) != nullptr;
    return shared;
}

// A strength that is no number (a damaged stored model) gives a distance that is no number, which
// breaks every ordering of distances the localizers and learners make: such fingerprints cannot be
// compared.
double comparable(double distance) {
    return std::isnan(distance) ? kIncomparable : distance;
}

double tanimotoValue(const ml::Measurement& m) {
    return m.datatype() == ml::WIFI_RANGE ? 0.0 : QJMicroLocationProtobufHelper::measurementValue(m);
}

} // namespace

double computeDifference(const ml::Measurement& x, const ml::Measurement& y) {
    // Pairs matched through find satisfy this, because the data type is part of a source's
    // identity.
    PV_ASSERT(x.datatype() == y.datatype());
    return double(float(QJMicroLocationProtobufHelper::measurementValue(x)) -
                  float(QJMicroLocationProtobufHelper::measurementValue(y)));
}

std::pair<double, size_t> sumOfSquaredDifferences(const QJMicroLocationFingerprint& x,
                                                  const QJMicroLocationFingerprint& y) {
    double sum = 0.0;
    size_t shared = 0;
    for (const auto& e : x.measurements()) {
        if (const ml::Measurement* f = y.find(e.get())) {
            const double d = computeDifference(e.get(), *f);
            sum += d * d;
            ++shared;
        }
    }
    return {sum, shared};
}

double rmsDifferenceDistance(const QJMicroLocationFingerprint& x, const QJMicroLocationFingerprint& y) {
    const auto [sum, shared] = sumOfSquaredDifferences(x, y);
    // Two shared sources with differences of 3 and 4 give sqrt(25 / 2), about 3.54; shared is
    // tested first because it is the divisor.
    return shared == 0 ? kIncomparable : comparable(std::sqrt(sum / double(shared)));
}

double jaccardDistance(const QJMicroLocationFingerprint& x, const QJMicroLocationFingerprint& y) {
    const size_t shared = sharedSources(x, y);
    // Shared sources are counted in both sizes, so they are taken off once: 3 and 4 sources with 2
    // shared make a union of 5 and a distance of 3 / 5 = 0.6.
    const size_t unionSize = x.size() + y.size() - shared;
    return unionSize == 0 ? kIncomparable : double(unionSize - shared) / double(unionSize);
}

double jaccardBlendDistance(const QJMicroLocationFingerprint& x, const QJMicroLocationFingerprint& y,
                            double threshold, double scaleFactor) {
    const auto [sum, shared] = sumOfSquaredDifferences(x, y);
    const size_t unionSize = x.size() + y.size() - shared;
    if (unionSize == 0)
        return kIncomparable;
    if (shared == 0)
        return scaleFactor;
    const double j = double(unionSize - shared) / double(unionSize);
    // The weight is 0 up to the threshold and reaches 1 at j = 1. With j 0.5, threshold 0.2,
    // scaleFactor 20 and r 4, w is 0.375 and the result 7.5 + 2.5 = 10.
    const double w = std::max(0.0, j - threshold) / (1.0 - threshold);
    const double r = std::sqrt(sum / double(shared));
    return comparable(w * scaleFactor + (1.0 - w) * r);
}

double tanimotoDistance(const QJMicroLocationFingerprint& x, const QJMicroLocationFingerprint& y,
                        double base) {
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (const auto& e : x.measurements()) {
        const double a = std::pow(base, tanimotoValue(e.get()));
        sxx += a * a;
        if (const ml::Measurement* f = y.find(e.get())) {
            const double b = std::pow(base, tanimotoValue(*f));
            syy += b * b;
            sxy += a * b;
        }
    }
    // Sources that y alone holds add to syy but not to sxy, and so lower the similarity; the
    // shared ones were added above.
    for (const auto& f : y.measurements()) {
        if (!x.find(f.get())) {
            const double b = std::pow(base, tanimotoValue(f.get()));
            syy += b * b;
        }
    }
    // Holds for two empty fingerprints, and also when the powers are so small that their squares
    // vanish; the division below would then be 0 / 0.
    if (sxx + syy == 0.0)
        return 1.0;
    // Infinite terms (a base above 1 raised to a huge strength) give no number too.
    return comparable(1.0 - sxy / (sxx + syy - sxy));
}

} // namespace QJMicroLocationFingerprintDistance
