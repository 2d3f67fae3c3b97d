#pragma once
// QJMicroLocationAlgorithms: the factories of the micro-location learning and localizing code, which
// never names a concrete algorithm: kernels, fingerprint distances and linkage rules are chosen by a
// type number or a parameter dictionary, both from settings. Every input comes from a setting, so a
// dictionary or number a factory cannot use (a missing or unknown "type", a missing parameter, a width
// or power of 0 or less, a width so small that the kernel's factor is infinite, a Jaccard threshold of
// 1) is logged as a fault and the setting's built-in default is used instead. Any thread.
#include "Daemon/Positioning/MachineLearning/QJClustering.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationFingerprintDistanceFunction.h"

#include <cstdint>
#include <memory>

#include <boost/uuid/uuid.hpp>

#include <vector>

class QJMicroLocationFingerprintVector;
class QJMicroLocationModel;
class QJNameValuePair;
namespace QJMicroLocationProto {
enum Model_ModelType : int;
}

namespace QJMicroLocationAlgorithms {

enum class LearnerType : uint32_t { kDendrogram = 0, kKMeans = 1, kAlgorithmCount = 2 };
enum class LocalizerType : uint32_t { kNearestNeighbor = 0, kNullSpace = 1, kAlgorithmCount = 2 };
enum class KernelFunctionType : uint32_t {
    kLaplacian = 0,
    kGaussian = 1,
    kExponential = 2,
    kUniform = 3,
    kTypeCount = 4
};
enum class FingerprintDistanceFunctionType : uint32_t {
    kRmsDifference = 0,
    kJaccard = 1,
    kJaccardBlend = 2,
    kTanimoto = 3,
    kTypeCount = 4
};
enum class LinkageFunctionType : uint32_t { kSingle = 0, kAverage = 1, kComplete = 2, kTypeCount = 3 };

// Scores a measured fingerprint against a model: (cluster label, probability) pairs. A model that is not
// valid gives no pairs (logged as a fault).
class ILocalizer {
public:
    using Result = std::vector<std::pair<boost::uuids::uuid, double>>;
    virtual ~ILocalizer() = default;
    virtual Result localize(const QJMicroLocationModel& model,
                            const QJMicroLocationFingerprint& fingerprint) const = 0;
};

// Clusters the fingerprints of one model type into a model with at least minNumClusters clusters where
// the algorithm can honour it. A cancellation of the vector's source passes through.
class ILearner {
public:
    virtual ~ILearner() = default;
    virtual QJMicroLocationModel learn(const QJMicroLocationFingerprintVector& fingerprints,
                                       QJMicroLocationProto::Model_ModelType modelType,
                                       size_t minNumClusters) const = 0;
};

// 0 the dendrogram, 1 k-means; another number is logged and gives the dendrogram (the default of
// "MicroLocationsLearnerAlgorithm").
std::unique_ptr<ILearner> createLearner(uint32_t type);

// 0 nearest neighbours, 1 null space; another number is logged and gives the null space (the default
// of "MicroLocationsLocalizerAlgorithm").
std::unique_ptr<ILocalizer> createLocalizer(uint32_t type);

// The built-in defaults of the dictionary settings.
inline constexpr const char* kDefaultFingerprintDistanceFunction =
    "{\"type\" : 2, \"jaccard_threshold\" : 0.75, \"jaccard_scale_factor\" : 20.0}";
inline constexpr const char* kDefaultNullSpaceKernelFunction =
    "{\"type\" : 2, \"sigma\" : 12.5, \"power\" : 3.0}";

// "type" 0 Laplacian, 1 Gaussian, 2 exponential (with "power"), 3 uniform, each with "sigma"; what
// cannot be used falls back to defaultJSON (which must be usable).
std::unique_ptr<QJKernelFunction> createKernelFunction(const QJNameValuePair& dict, const char* defaultJSON);
// "type" 0 root mean square, 1 Jaccard, 2 the blend ("jaccard_threshold", "jaccard_scale_factor"),
// 3 Tanimoto ("tanimoto_base"); extra keys are ignored.
FingerprintDistanceFunction
createFingerprintDistanceFunction(const QJNameValuePair& dict,
                                  const char* defaultJSON = kDefaultFingerprintDistanceFunction);
// 0 single, 1 average, 2 complete; another number gives the average rule (the setting's default).
QJLinkageFunction createLinkageFunction(uint32_t type);

// Logs a setting's number that names nothing (message with the "enum value") as a fault whose default
// applies.
void logUnusableNumber(const char* message, uint32_t value);

// From the settings at the moment of use: "MicroLocationsFingerprintDistanceFunction" (a dictionary)
// and a kernel setting with its default text.
FingerprintDistanceFunction fingerprintDistanceFunctionFromSettings();
std::unique_ptr<QJKernelFunction> kernelFunctionFromSetting(const char* key, const char* defaultJSON);

} // namespace QJMicroLocationAlgorithms
