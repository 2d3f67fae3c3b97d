#pragma once
// The two detection services of the health assessment: thin owners of one detector each that take the
// recorded samples and hand every detector result, as a dictionary, synchronously to their delegate (the
// assessment service) before the feed returns.
//
// QJHealthAssessmentTremorDetectionService: analysis 0, results {"time", "score", "displacement",
// "freq"}. QJHealthAssessmentChoreaDetectionService: analysis 1, results {"time", "score", "likelihood",
// "strength", "tremorScore"}; it hears the tremor results as the in-process notification
// "QJHealthAssessmentTremorAvailableNotification" (QJLocalNotificationCenter's default center) that the
// notifier posts for each of them. Each service is used by one thread at a time (the assessment's read).
#include "Platform/Core/PVDictionary.h"

#include <cstdint>
#include <memory>

class JXTremorDetection;
class JXChoreaDetection;

namespace QJHealthAssessment_Types {
enum DataType : int32_t { kTremor = 0, kDyskinesia = 1 };
} // namespace QJHealthAssessment_Types

inline constexpr const char* kQJHealthAssessmentTremorAvailableNotification =
    "QJHealthAssessmentTremorAvailableNotification";

// A result's finite number under key (a detector result is read by kind: anything else is absent).
bool QJHealthAssessmentReadNumber(const std::shared_ptr<const PVDictionary>& result, const char* key,
                                  double& out);

class QJHealthAssessmentResultDelegate {
public:
    virtual ~QJHealthAssessmentResultDelegate() = default;
    virtual void syncgetResultReady(const PVDictionaryRef& result, int32_t analyzer) = 0;
};

class QJHealthAssessmentTremorDetectionService {
public:
    explicit QJHealthAssessmentTremorDetectionService(QJHealthAssessmentResultDelegate* delegate = nullptr);
    ~QJHealthAssessmentTremorDetectionService();
    QJHealthAssessmentTremorDetectionService(const QJHealthAssessmentTremorDetectionService&) = delete;
    QJHealthAssessmentTremorDetectionService&
    operator=(const QJHealthAssessmentTremorDetectionService&) = delete;

    void feedAccelSample(float x, float y, float z, double time);
    void feedGyroSample(float x, float y, float z, double time);
    QJHealthAssessmentResultDelegate* delegate() const { return fDelegate; }
    void setDelegate(QJHealthAssessmentResultDelegate* delegate) { fDelegate = delegate; }

private:
    QJHealthAssessmentResultDelegate* fDelegate; // not owned
    std::unique_ptr<JXTremorDetection> fDetector;
};

class QJHealthAssessmentChoreaDetectionService {
public:
    explicit QJHealthAssessmentChoreaDetectionService(QJHealthAssessmentResultDelegate* delegate = nullptr);
    ~QJHealthAssessmentChoreaDetectionService();
    QJHealthAssessmentChoreaDetectionService(const QJHealthAssessmentChoreaDetectionService&) = delete;
    QJHealthAssessmentChoreaDetectionService&
    operator=(const QJHealthAssessmentChoreaDetectionService&) = delete;

    void feedAccelSample(float x, float y, float z, double time);
    void feedGyro() {} // the dyskinesia detector uses no gyroscope
    // A tremor result notification; others are ignored, as is one without its three numbers.
    void feedTremor(const std::string& name, const PVDictionaryRef& userInfo);
    QJHealthAssessmentResultDelegate* delegate() const { return fDelegate; }
    void setDelegate(QJHealthAssessmentResultDelegate* delegate) { fDelegate = delegate; }

private:
    QJHealthAssessmentResultDelegate* fDelegate;
    std::unique_ptr<JXChoreaDetection> fDetector;
};
