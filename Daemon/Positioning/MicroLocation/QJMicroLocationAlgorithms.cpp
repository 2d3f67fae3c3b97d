/*
 * Turns settings into ready-to-use kernels, distance functions, linkage rules, learners and
 * localizers. Dictionary settings go through a private builder that returns nothing when it
 * refuses its input; the public factory then runs the same builder on the built-in JSON text and
 * asserts that this succeeds. Plain type numbers go through a switch whose default branch logs the
 * number and returns the fallback. No state is kept here, so each call that reads a setting sees
 * its value at that moment.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationAlgorithms.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZendrogramAlgorithm.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationFingerprint.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationKMeansAlgorithm.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLocalizers.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationModel.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationSettingsTypes.h"
#include "Platform/Log/PVAssert.h"

#include <optional>

namespace QJMicroLocationAlgorithms {

namespace {

// Only logs. The caller must still return its own empty value, since that is what sends the public
// factory to the default.
void refuse(const char* message, const char* defaultJSON) {
    QJ_MICROLOCATION_FAULT("{\"msg%{public}.0s\":\"%{public}s\", \"event\":\"default applies\", "
                           "\"default\":%{public, location:escape_only}s}",
                           "", message, defaultJSON);
}

// Stops at the first problem, so one dictionary logs at most one fault. A refusal drops the
// dictionary as a whole: with "type" 2, "sigma" 4 and no "power", the sigma of 4 is not carried
// over, and the default's own sigma and power are used.
std::unique_ptr<QJKernelFunction> kernelFrom(const QJNameValuePair& dict, const char* defaultJSON) {
    uint32_t type = 0;
    if (!dict.get("type", type)) {
        refuse("No type provided in dictionary", defaultJSON);
        return nullptr;
    }
    // With larger numbers refused here, the default branch of the switch below is reached by
    // kUniform alone.
    if (type >= uint32_t(KernelFunctionType::kTypeCount)) {
        refuse("Invalid algorithm chosen", defaultJSON);
        return nullptr;
    }
    double sigma = 0;
    if (!dict.get("sigma", sigma)) {
        refuse("No sigma provided in dictionary", defaultJSON);
        return nullptr;
    }
    // Stays 0 and unused unless the type is exponential, so other kernels need no "power" key.
    double power = 0;
    if (type == uint32_t(KernelFunctionType::kExponential)) {
        if (!dict.get("power", power)) {
            refuse("No power provided in dictionary", defaultJSON);
            return nullptr;
        }
        // Written as a negated comparison so that a value that is not a number is refused as well;
        // power <= 0.0 would let it through. The sigma test below has the same form for the same
        // reason.
        if (!(power > 0.0)) {
            refuse("power must be greater than zero", defaultJSON);
            return nullptr;
        }
    }
    if (!(sigma > 0.0)) {
        refuse("sigma must be greater than zero", defaultJSON);
        return nullptr;
    }
    std::unique_ptr<QJKernelFunction> kernel;
    switch (KernelFunctionType(type)) {
    case KernelFunctionType::kLaplacian:
        kernel = std::make_unique<QJLaplacianKernelFunction>(sigma);
        break;
    case KernelFunctionType::kGaussian:
        kernel = std::make_unique<QJGaussianKernelFunction>(sigma);
        break;
    case KernelFunctionType::kExponential:
        kernel = std::make_unique<QJExponentialKernelFunction>(sigma, power);
        break;
    default:
        kernel = std::make_unique<QJUniformKernelFunction>(sigma);
        break;
    }
    // A width so small that the kernel's factor overflows to infinity weighs distance 0 as not a number,
    // and the localizer would drop the very place it matches.
    if (!(kernel->weight(0.0) == 1.0)) {
        refuse("sigma is too small for the kernel", defaultJSON);
        return nullptr;
    }
    return kernel;
}

std::optional<FingerprintDistanceFunction> distanceFrom(const QJNameValuePair& dict,
                                                        const char* defaultJSON) {
    uint32_t type = 0;
    if (!dict.get("type", type)) {
        refuse("No type provided in dictionary", defaultJSON);
        return std::nullopt;
    }
    namespace d = QJMicroLocationFingerprintDistance;
    // The enumeration has a fixed 32-bit underlying type, so casting any number is well defined,
    // and unknown ones, including kTypeCount, reach the default branch.
    switch (FingerprintDistanceFunctionType(type)) {
    case FingerprintDistanceFunctionType::kRmsDifference:
        return FingerprintDistanceFunction(d::rmsDifferenceDistance);
    case FingerprintDistanceFunctionType::kJaccard:
        return FingerprintDistanceFunction(d::jaccardDistance);
    case FingerprintDistanceFunctionType::kJaccardBlend: {
        double threshold = 0, scale = 0;
        // Both blend parameters are required. A missing one is not filled in from the default,
        // because mixing the two sources could give a pair nobody chose.
        if (!dict.get("jaccard_threshold", threshold)) {
            refuse("No jaccard_threshold provided in dictionary", defaultJSON);
            return std::nullopt;
        }
        if (!dict.get("jaccard_scale_factor", scale)) {
            refuse("No jaccard_scale_factor provided in dictionary", defaultJSON);
            return std::nullopt;
        }
        // At 1 the blend's weight would divide zero by zero.
        if (threshold == 1.0) {
            refuse("jaccard_threshold must not be 1", defaultJSON);
            return std::nullopt;
        }
        // The parameters are captured by value, since the function is called long after these
        // locals and possibly the dictionary are gone.
        return FingerprintDistanceFunction(
            [threshold, scale](const QJMicroLocationFingerprint& x, const QJMicroLocationFingerprint& y) {
                return d::jaccardBlendDistance(x, y, threshold, scale);
            });
    }
    case FingerprintDistanceFunctionType::kTanimoto: {
        double base = 0;
        if (!dict.get("tanimoto_base", base)) {
            refuse("No tanimoto_base provided in dictionary", defaultJSON);
            return std::nullopt;
        }
        return FingerprintDistanceFunction(
            [base](const QJMicroLocationFingerprint& x, const QJMicroLocationFingerprint& y) {
                return d::tanimotoDistance(x, y, base);
            });
    }
    default:
        refuse("Invalid algorithm chosen", defaultJSON);
        return std::nullopt;
    }
}

} // namespace

// Tries the caller's dictionary first, then the default text. A failure of the second attempt is
// an error in the program rather than in a setting, hence the assertion: a changed default must
// still pass every check in kernelFrom.
std::unique_ptr<QJKernelFunction> createKernelFunction(const QJNameValuePair& dict, const char* defaultJSON) {
    if (auto kernel = kernelFrom(dict, defaultJSON))
        return kernel;
    auto kernel = kernelFrom(QJMicroDavezadaZictionary(defaultJSON), defaultJSON);
    PV_ASSERT_MSG(kernel, "the built-in kernel default must be usable");
    return kernel;
}

FingerprintDistanceFunction createFingerprintDistanceFunction(const QJNameValuePair& dict,
                                                              const char* defaultJSON) {
    // The function is moved out of the optional, which spares a copy of the std::function and its
    // captured parameters.
    if (auto distance = distanceFrom(dict, defaultJSON))
        return std::move(*distance);
    auto distance = distanceFrom(QJMicroDavezadaZictionary(defaultJSON), defaultJSON);
    PV_ASSERT_MSG(distance, "the built-in distance default must be usable");
    return std::move(*distance);
}

// As with refuse, this only logs; the fallback is chosen by the caller.
void logUnusableNumber(const char* message, uint32_t value) {
    QJ_MICROLOCATION_FAULT(
        "{\"msg%{public}.0s\":\"%{public}s\", \"enum value\":%{public}u, \"event\":\"default applies\"}", "",
        message, value);
}

// The count enumerator is no rule of its own: 3 is logged and gives average linkage, just as 99
// does.
QJLinkageFunction createLinkageFunction(uint32_t type) {
    switch (LinkageFunctionType(type)) {
    case LinkageFunctionType::kSingle:
        return QJSingleLinkage;
    case LinkageFunctionType::kAverage:
        return QJAverageLinkage;
    case LinkageFunctionType::kComplete:
        return QJCompleteLinkage;
    default:
        logUnusableNumber("Invalid type chosen", type);
        return QJAverageLinkage;
    }
}

std::unique_ptr<ILearner> createLearner(uint32_t type) {
    switch (LearnerType(type)) {
    case LearnerType::kDendrogram:
        return std::make_unique<QJMicroDavezadaZendrogramAlgorithm>();
    case LearnerType::kKMeans:
        return std::make_unique<QJMicroLocationKMeansAlgorithm>();
    default:
        logUnusableNumber("Invalid algorithm chosen", type);
        // The fallback has to stay the same learner as the setting's default, because the log
        // entry says that the default applies.
        return std::make_unique<QJMicroDavezadaZendrogramAlgorithm>();
    }
}

std::unique_ptr<ILocalizer> createLocalizer(uint32_t type) {
    switch (LocalizerType(type)) {
    case LocalizerType::kNearestNeighbor:
        return std::make_unique<QJMicroLocationNearestNeighborAlgorithm>();
    case LocalizerType::kNullSpace:
        return std::make_unique<QJMicroLocationNullSpaceAlgorithm>();
    // The fallback here is not the enumerator with value 0: an unknown 7 gives the null space
    // localizer, while 0 gives nearest neighbours.
    default:
        logUnusableNumber("Invalid algorithm chosen", type);
        return std::make_unique<QJMicroLocationNullSpaceAlgorithm>();
    }
}

FingerprintDistanceFunction fingerprintDistanceFunctionFromSettings() {
    QJNameValuePair dict;
    // When the lookup fails, the default text is used directly and no fault is logged. Passing on
    // the unfilled dictionary would instead be refused for its missing "type" and logged as if the
    // setting were bad.
    if (!QJDaemonSettings::instance()->get("MicroLocationsFingerprintDistanceFunction", dict))
        return createFingerprintDistanceFunction(
            QJMicroDavezadaZictionary(kDefaultFingerprintDistanceFunction));
    return createFingerprintDistanceFunction(dict);
}

// The default text serves twice: as the dictionary when the lookup fails, and as the fallback when
// the setting's dictionary is refused. It must therefore describe a usable kernel for whichever
// key is passed.
std::unique_ptr<QJKernelFunction> kernelFunctionFromSetting(const char* key, const char* defaultJSON) {
    QJNameValuePair dict;
    if (!QJDaemonSettings::instance()->get(key, dict))
        return createKernelFunction(QJMicroDavezadaZictionary(defaultJSON), defaultJSON);
    return createKernelFunction(dict, defaultJSON);
}

} // namespace QJMicroLocationAlgorithms
