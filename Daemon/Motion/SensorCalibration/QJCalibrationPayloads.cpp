/*
 * Carries records into and out of the named values of a client message. A writer sets one value
 * per key and a reader, where there is one, looks up the same key, so a changed key or value type
 * must change on both sides. The pressure bias record goes as one block of raw bytes, the others
 * field by field.
 */
#include "Daemon/Motion/SensorCalibration/QJCalibrationPayloads.h"

#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/Core/PVData.h"

#include <cstring>

namespace {
constexpr const char* kPressureBiasKey = "kJXPressureBiasId";
// The size of the union, not of one of its shapes, so the writer and the reader copy the same 16
// bytes whether the record holds the temperature fit or the inertial fit.
constexpr size_t kPressureBiasSize = sizeof(QJPressureBias_Type::NotificationData);
} // namespace

void QJGeomagneticModelDataToMessage(const QJGeomagneticModelProvider_Type::NotificationData& model,
                                     QJNameValuePair& payload) {
    payload.set("kQJMotionTypeGeomagneticModelDataXKey", model.x);
    payload.set("kQJMotionTypeGeomagneticModelDataYKey", model.y);
    payload.set("kQJMotionTypeGeomagneticModelDataZKey", model.z);
    payload.set("kQJMotionTypeGeomagneticModelDataMagnitudeKey", model.magnitude);
    payload.set("kQJMotionTypeGeomagneticModelDataHorizontalKey", model.horizontal);
    payload.set("kQJMotionTypeGeomagneticModelDataDeclinationKey", model.declination);
    payload.set("kQJMotionTypeGeomagneticModelDataInclinationKey", model.inclination);
    payload.set("kQJMotionTypeGeomagneticModelDataTimestampKey", model.timestamp);
}

void QJGyroBiasEstimateToMessage(const float bias[3], const float variance[3], bool doingBiasEstimation,
                                 QJNameValuePair& payload) {
    payload.set("kQJBiasXKey", double(bias[0]));
    payload.set("kQJBiasYKey", double(bias[1]));
    payload.set("kQJBiasZKey", double(bias[2]));
    payload.set("kQJVarianceXKey", double(variance[0]));
    payload.set("kQJVarianceYKey", double(variance[1]));
    payload.set("kQJVarianceZKey", double(variance[2]));
    payload.set("KQJDoingBiasEstimationKey", doingBiasEstimation);
}

void QJActivityAlarmToMessage(int32_t identifier, int32_t trigger, double duration,
                              QJNameValuePair& payload) {
    payload.set("kJXActivityAlarmId", int(identifier));
    payload.set("kJXActivityAlarmTrigger", int(trigger));
    payload.set("kJXActivityAlarmDuration", duration);
}

bool QJActivityAlarmFromMessage(int32_t* identifier, int32_t* trigger, double* duration,
                                const QJNameValuePair& payload) {
    // Each value is read into a local first, so an output is assigned only after its own key was
    // found, whatever a failed lookup leaves in the local.
    int id = 0;
    if (!payload.get("kJXActivityAlarmId", id))
        return false;
    *identifier = id;
    int kind = 0;
    if (!payload.get("kJXActivityAlarmTrigger", kind))
        return false;
    *trigger = kind;
    double seconds = 0;
    if (!payload.get("kJXActivityAlarmDuration", seconds))
        return false;
    *duration = seconds;
    return true;
}

void QJPressureBiasIdToMessage(const void* record, QJNameValuePair& payload) {
    // The void pointer carries no size: the caller must pass at least 16 readable bytes. If no
    // data object is made, the key is not set.
    if (PVDataRef data = PVData::create(record, kPressureBiasSize))
        payload.set(kPressureBiasKey, PVTypeRef(data));
}

bool QJPressureBiasIdFromMessage(void* record, const QJNameValuePair& payload) {
    PVTypeRef value;
    if (!payload.get(kPressureBiasKey, value) || !value)
        return false;
    auto data = PVCast<PVData>(value);
    // Checked before the copy, which takes a fixed 16 bytes: a 15-byte value is refused, and of a
    // 20-byte value the last 4 bytes are ignored.
    if (!data || data->length() < kPressureBiasSize)
        return false;
    std::memcpy(record, data->bytes(), kPressureBiasSize);
    return true;
}
