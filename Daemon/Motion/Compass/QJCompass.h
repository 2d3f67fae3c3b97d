#pragma once
// QJCompass: the compass as a motion notifier (one per process, instance()). Notification 0 carries
// QJCompass_Type::Sample, notification 1 the byte compassHasAlignedToStableField when it changes. This is the
// part other subsystems use before the compass itself is built: it publishes only what is handed to
// publish(), which runs on the motion thread as a real source would.
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"

#include <atomic>
#include <cstdint>

namespace QJCompass_Type {
// One compass sample, copied byte for byte to the dispatchers.
struct Sample {
    double timestamp = 0;
    double x = 0, y = 0, z = 0;
    double magneticHeading = -1;
    double trueHeading = -1;
    double accuracy = -1;
    int32_t level = 0;           // calibration level
    bool levelIsCurrent = false; // the level belongs to this sample's calibration
    uint8_t reserved[3] = {};
};
} // namespace QJCompass_Type

class QJCompass : public QJMotionNotifier {
public:
    static constexpr int kNotificationSample = 0;
    static constexpr int kNotificationAlignedToStableField = 1;

    struct CorrectedField {
        int32_t flag = 0;
        float x = 0, y = 0, z = 0;
    };

    static QJCompass& instance();
    // Hands one sample to notification 0's dispatchers on the motion thread.
    void publish(const QJCompass_Type::Sample& sample);
    // The magnetometer bias updates the compass database still has to apply (its
    // syncgetPendingSetBiasCount). The database does not exist yet: 0 unless set.
    int32_t pendingSetBiasCount() const { return fPendingSetBiasCount.load(); }
    void setPendingSetBiasCount(int32_t count) { fPendingSetBiasCount = count; }
    // Hands compassHasAlignedToStableField to notification 1's dispatchers on the motion thread.
    void publishAlignedToStableField(bool aligned);
    // The 9-axis fusion's corrected field (1, x, y, z), for the heading calculator; kept until the
    // heading calculator exists. Motion thread.
    void setCorrectedField(int32_t flag, float x, float y, float z);
    CorrectedField correctedField() const;

private:
    QJCompass();
    std::atomic<int32_t> fPendingSetBiasCount{0};
    CorrectedField fCorrectedField;
};
