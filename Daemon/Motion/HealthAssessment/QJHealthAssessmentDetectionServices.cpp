/*
 * Connects a tremor detector and a chorea detector to a result delegate. Accelerometer samples,
 * and gyro samples for tremor, pass straight to the detector, whose callback packs each score into
 * a dictionary and hands it to the delegate with the assessment type. The chorea service also
 * listens on the default local notification center for tremor scores and feeds the complete ones
 * to its detector.
 */
#include "Daemon/Motion/HealthAssessment/QJHealthAssessmentDetectionServices.h"

#include "Daemon/Motion/HealthAssessment/QJLocalNotificationCenter.h"
#include "Juniper/Health/JXChoreaDetection.h"
#include "Juniper/Health/JXTremorDetection.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Core/PVNumber.h"

#include <cmath>

namespace {

PVNumberRef number(double v) {
    return PVNumber::createDouble(v);
}

PVNumberRef integer(int32_t v) {
    return PVNumber::createSInt32(v);
}

} // namespace

// True only for a non-null dictionary holding a finite number under the key. A false return may
// still have written a NaN or infinity to out, so use out only after true.
bool QJHealthAssessmentReadNumber(const std::shared_ptr<const PVDictionary>& d, const char* key,
                                  double& out) {
    auto n = d ? d->valueForKeyAs<PVNumber>(key) : nullptr;
    return n && n->getDouble(out) && std::isfinite(out);
}

QJHealthAssessmentTremorDetectionService::QJHealthAssessmentTremorDetectionService(
    QJHealthAssessmentResultDelegate* delegate)
    : fDelegate(delegate), fDetector(std::make_unique<JXTremorDetection>()) {
    // The detector keeps the service's address as context, so the service must stay at that
    // address while the detector can report.
    fDetector->setResultCallback(
        [](const JXTremorDetection::TremorScore& s, void* context) {
            auto* self = static_cast<QJHealthAssessmentTremorDetectionService*>(context);
            // Without a delegate the score is dropped, not kept for later.
            if (!self->fDelegate)
                return;
            // feedTremor looks up time, score and displacement under these same names in its
            // notification; it does not read freq.
            self->fDelegate->syncgetResultReady(
                PVDictionary::create({{"time", number(s.time)},
                                      {"score", integer(s.score)},
                                      {"displacement", number(s.displacement)},
                                      {"freq", number(s.frequency)}}),
                QJHealthAssessment_Types::kTremor);
        },
        this);
}

QJHealthAssessmentTremorDetectionService::~QJHealthAssessmentTremorDetectionService() = default;

void QJHealthAssessmentTremorDetectionService::feedAccelSample(float x, float y, float z, double time) {
    fDetector->feedAccelSample({x, y, z}, time);
}

void QJHealthAssessmentTremorDetectionService::feedGyroSample(float x, float y, float z, double time) {
    fDetector->feedGyroSample({x, y, z}, time);
}

QJHealthAssessmentChoreaDetectionService::QJHealthAssessmentChoreaDetectionService(
    QJHealthAssessmentResultDelegate* delegate)
    : fDelegate(delegate), fDetector(std::make_unique<JXChoreaDetection>()) {
    // The handler captures this, so the registration must not outlive the service. The detector
    // already exists here, built in the initializer list, when a notification can first arrive.
    QJLocalNotificationCenter::defaultCenter().addObserver(
        this, kQJHealthAssessmentTremorAvailableNotification,
        [this](const std::string& name, const void*, const PVDictionaryRef& info) {
            feedTremor(name, info);
        });
    fDetector->setResultCallback(
        [](const JXChoreaDetection::ChoreaScore& s, void* context) {
            auto* self = static_cast<QJHealthAssessmentChoreaDetectionService*>(context);
            if (!self->fDelegate)
                return;
            self->fDelegate->syncgetResultReady(
                PVDictionary::create({{"time", number(s.time)},
                                      {"score", integer(s.score)},
                                      {"likelihood", number(s.likelihood)},
                                      {"strength", number(s.strength)},
                                      {"tremorScore", integer(s.tremorScore)}}),
                QJHealthAssessment_Types::kDyskinesia);
        },
        this);
}

// Runs before the members are destroyed, so the detector is still alive while the observer is
// being removed.
QJHealthAssessmentChoreaDetectionService::~QJHealthAssessmentChoreaDetectionService() {
    QJLocalNotificationCenter::defaultCenter().removeObserver(this);
}

void QJHealthAssessmentChoreaDetectionService::feedAccelSample(float x, float y, float z, double time) {
    fDetector->feedAccelSample({x, y, z}, time);
}

void QJHealthAssessmentChoreaDetectionService::feedTremor(const std::string& name,
                                                          const PVDictionaryRef& info) {
    if (name != kQJHealthAssessmentTremorAvailableNotification)
        return;
    double time = 0, score = 0, displacement = 0;
    // One missing or non-finite value, or a null dictionary, drops the whole notification before
    // the detector sees any of it.
    if (!QJHealthAssessmentReadNumber(info, "time", time) ||
        !QJHealthAssessmentReadNumber(info, "score", score) ||
        !QJHealthAssessmentReadNumber(info, "displacement", displacement))
        return;
    // A score that is NaN or past int32 is no score (a comparison let NaN through to the cast).
    const std::optional<int32_t> whole = PVTruncateToInteger<int32_t>(score);
    // The reader has already refused NaN and infinities, so this stops finite scores outside
    // int32, such as 3e9.
    if (!whole)
        return;
    fDetector->feedTremor({time, *whole, float(displacement)});
}
