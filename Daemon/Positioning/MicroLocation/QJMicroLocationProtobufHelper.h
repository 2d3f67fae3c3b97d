#pragma once
// QJMicroLocationProtobufHelper: the conversions between the daemon's own records (access points,
// detected set-top boxes and home accessories, trigger messages) and the micro-location schema's
// messages, and the lookups that follow the schema's enumerations. Free functions without state; any
// thread (in practice the micro-location silo). Only the fields named are set, so a signal built from a
// record carries no datatype of its own (it reads as the message's default), while the measurement and
// the recording event built over it set theirs.
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoFwd.h"
#include "Daemon/Shared/Bluetooth/QJDomiraProvider_Type.h"
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"

#include <optional>
#include <string>

struct QJSTBCastwaveDeviceInternal;

namespace QJMicroLocationProtobufHelper {

using QJMicroLocationProto::Measurement;
using QJMicroLocationProto::RecordingEvent;

// ---- signals from records (none: the record is declined and nothing is recorded for it) ----
std::optional<QJMicroLocationProto::WiFiRssi>
wifiRssiFromAccessPoint(const QJWifiService_Type::AccessPoint& accessPoint);
std::optional<QJMicroLocationProto::STBCastwaveBluetoothRssi>
stbCastwaveBluetoothRssiFromDevice(const QJSTBCastwaveDeviceInternal& device);
// Declines a category outside 1 to 15 and a protocol version other than 1 and 2.
std::optional<QJMicroLocationProto::DomiraBluetoothRssi>
domiraBluetoothRssiFromDevice(const QJDomiraProvider_Type::DomiraDevice& device);

// ---- measurements from signals: datatype and timestamp set, the signal copied whole ----
std::optional<Measurement> createMeasurement(const QJMicroLocationProto::WiFiRssi& signal);
std::optional<Measurement> createMeasurement(const QJMicroLocationProto::STBCastwaveBluetoothRssi& signal);
std::optional<Measurement> createMeasurement(const QJMicroLocationProto::DomiraBluetoothRssi& signal);

// ---- recording events from triggers: the trigger's type, time (the daemon's absolute time when the
// trigger is handled) and the trigger copied whole ----
RecordingEvent createRecordingEvent(const QJMicroLocationProto::LocalizationRequest& trigger, double time);
RecordingEvent createRecordingEvent(const QJMicroLocationProto::AppLaunch& trigger, double time);
RecordingEvent createRecordingEvent(const QJMicroLocationProto::VoxaInvocation& trigger, double time);
RecordingEvent createRecordingEvent(const QJMicroLocationProto::BacklightOn& trigger, double time);
RecordingEvent createRecordingEvent(const QJMicroLocationProto::BatteryChargerConnected& trigger,
                                    double time);
RecordingEvent createRecordingEvent(const QJMicroLocationProto::StepCount& trigger, double time);
RecordingEvent createRecordingEvent(const QJMicroLocationProto::ForcedRecording& trigger, double time);
RecordingEvent createRecordingEvent(const QJMicroLocationProto::FirstWakeOfDay& trigger, double time);
RecordingEvent createRecordingEvent(const QJMicroLocationProto::DomiraAccessory& trigger, double time);
RecordingEvent createRecordingEvent(const QJMicroLocationProto::DomiraScene& trigger, double time);
RecordingEvent createRecordingEvent(const QJMicroLocationProto::NotesLaunch& trigger, double time);
RecordingEvent createRecordingEvent(const QJMicroLocationProto::NowPlaying& trigger, double time);

// ---- measurement values: field 3 of the sub-message the datatype selects (rssi, or range for
// WIFI_RANGE) ----
// 0 when that sub-message is absent.
double measurementValue(const Measurement& measurement);
// A copy whose selected sub-message is present with its field 3 set to value (as a float).
Measurement measurementWithValue(const Measurement& measurement, double value);
// What a fingerprint assumes for a signal it lacks: 20.0 for WIFI_RANGE, -110.0 otherwise.
double defaultMeasurementValue(const Measurement& measurement);

// ---- model types and applications ----
// The domain of a model type: "com.veltrix.domira" (1), "com.veltrix.notes" (2), "com.veltrix.pivella"
// for any other value.
std::string bundleIdForModelType(QJMicroLocationProto::Model_ModelType modelType);
// "PIVELLA", "DOMIRA" or "NOTES", compared whole and case-sensitively; any other text is logged as a
// fault ("Can't find a model type that corresponds to string") and names none.
std::optional<QJMicroLocationProto::Model_ModelType> modelTypeFromString(const std::string& text);
// The facts recorded with an application launch: whether the application has the long-form-video
// route-sharing policy (the platform's audio-route controller).
QJMicroLocationProto::BundleIdFeatures bundleIdFeaturesForBundleId(const std::string& bundleId);

} // namespace QJMicroLocationProtobufHelper
