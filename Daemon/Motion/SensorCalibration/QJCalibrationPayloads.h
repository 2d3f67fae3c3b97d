#pragma once
// The converters that put calibration and alarm records into client message payloads and take them out
// again: the geomagnetic model record and the gyro bias estimate (written only, floats widened to
// doubles), the activity alarm request and the 16-byte pressure bias record (written and read). Plain
// functions, any thread.
#include "Daemon/Motion/SensorCalibration/QJCalibrationNotifiers_Type.h"

#include <cstdint>

class QJNameValuePair;

void QJGeomagneticModelDataToMessage(const QJGeomagneticModelProvider_Type::NotificationData& model,
                                     QJNameValuePair& payload);
void QJGyroBiasEstimateToMessage(const float bias[3], const float variance[3], bool doingBiasEstimation,
                                 QJNameValuePair& payload);
void QJActivityAlarmToMessage(int32_t identifier, int32_t trigger, double duration, QJNameValuePair& payload);
// True only when all three keys were read; reading stops at the first missing one (the later outputs
// keep their values).
bool QJActivityAlarmFromMessage(int32_t* identifier, int32_t* trigger, double* duration,
                                const QJNameValuePair& payload);
// "kJXPressureBiasId": exactly 16 bytes of the record as they lie in memory.
void QJPressureBiasIdToMessage(const void* record, QJNameValuePair& payload);
// False (record untouched) unless the key holds data of at least 16 bytes; then the first 16.
bool QJPressureBiasIdFromMessage(void* record, const QJNameValuePair& payload);
