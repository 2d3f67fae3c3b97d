/*
 * Builds schema messages in two stages and reads values back out by data type. A device or
 * access-point record first becomes a signal message, which createMeasurement then wraps in a
 * measurement; triggers go straight into recording events. The value functions dispatch on the
 * measurement's data type, which was taken from the signal, so that field decides which
 * sub-message they touch. The remaining lookups map model types to domains, names to model types
 * and applications to recorded features.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationProtobufHelper.h"

#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Daemon/Shared/Context/QJSTBCastwaveDeviceInternal.h"
#include "Platform/AudioRoute/PVAudioRoute.h"

namespace ml = QJMicroLocationProto;

namespace QJMicroLocationProtobufHelper {

namespace {

// The member-function pointer names the mutable accessor of the sub-message that receives the
// signal. Signal is deduced from both arguments, so pairing a signal with another type's accessor
// doesn't compile.
template <class Signal> Measurement measurementOver(const Signal& signal, Signal* (Measurement::*field)()) {
    Measurement measurement;
    // The data type comes from the signal. The record conversions below don't set it, so for their
    // signals this reads the default declared for that message type, and measurementValue later
    // relies on the result.
    measurement.set_datatype(signal.datatype());
    measurement.set_timestamp(signal.timestamp());
    *(measurement.*field)() = signal;
    return measurement;
}

// Works like measurementOver, except that the time comes from the caller, since the event is
// stamped separately from whatever times the trigger itself carries.
template <class Trigger>
RecordingEvent eventOver(const Trigger& trigger, double time, Trigger* (RecordingEvent::*field)()) {
    RecordingEvent event;
    event.set_recordingeventtype(trigger.recordingeventtype());
    event.set_timestamp(time);
    *(event.*field)() = trigger;
    return event;
}

} // namespace

// This conversion and the set-top box one have no declining path; of the three, only the Domira
// conversion can return nullopt.
std::optional<ml::WiFiRssi> wifiRssiFromAccessPoint(const QJWifiService_Type::AccessPoint& accessPoint) {
    ml::WiFiRssi rssi;
    rssi.set_timestamp(accessPoint.timestamp());
    rssi.set_rssi(float(accessPoint.rssi()));
    // The hardware address is stored as one integer, not as text.
    rssi.set_macaddress(accessPoint.mac().toUInt64());
    rssi.set_channel(accessPoint.channel());
    return rssi;
}

std::optional<ml::STBCastwaveBluetoothRssi>
stbCastwaveBluetoothRssiFromDevice(const QJSTBCastwaveDeviceInternal& device) {
    ml::STBCastwaveBluetoothRssi rssi;
    rssi.set_timestamp(device.timestamp);
    rssi.set_rssi(float(device.rssi));
    // Passing pointer and length together keeps zero bytes inside the identifier from ending it
    // early.
    rssi.set_uuid(device.uuid.data(), device.uuid.size());
    rssi.set_ipv4(device.ipv4);
    rssi.set_channel(device.channel);
    return rssi;
}

std::optional<ml::DomiraBluetoothRssi>
domiraBluetoothRssiFromDevice(const QJDomiraProvider_Type::DomiraDevice& device) {
    // The schema's setters assert their range: the advertised numbers are checked first.
    if (!ml::DomiraBluetoothRssi_DeviceType_IsValid(device.category) ||
        !ml::DomiraBluetoothRssi_DAPVersion_IsValid(device.protocolVersion))
        return std::nullopt;
    // From here on both numbers are known enumerators, so the casts below can't trip the setters.
    // For example, category 16 or protocol version 3 has already returned nullopt. The limits come
    // from the schema's generated checks and move with the enumerations.
    ml::DomiraBluetoothRssi rssi;
    rssi.set_timestamp(device.timestamp);
    rssi.set_rssi(float(device.rssi));
    rssi.set_truncateduuid(device.truncatedIdentifier.data(), device.truncatedIdentifier.size());
    rssi.set_devicetype(ml::DomiraBluetoothRssi_DeviceType(device.category));
    rssi.set_dapversion(ml::DomiraBluetoothRssi_DAPVersion(device.protocolVersion));
    return rssi;
}

// The overload is chosen by signal type and returns a value for any signal. A further signal type
// needs its own overload here and a case in both value switches below.
std::optional<Measurement> createMeasurement(const ml::WiFiRssi& signal) {
    return measurementOver(signal, &Measurement::mutable_wifirssi);
}
std::optional<Measurement> createMeasurement(const ml::STBCastwaveBluetoothRssi& signal) {
    return measurementOver(signal, &Measurement::mutable_stbcastwavebluetoothrssi);
}
std::optional<Measurement> createMeasurement(const ml::DomiraBluetoothRssi& signal) {
    return measurementOver(signal, &Measurement::mutable_domirabluetoothrssi);
}

// One overload per trigger type; each differs just in the accessor it hands to eventOver, which
// does the copying.
RecordingEvent createRecordingEvent(const ml::LocalizationRequest& trigger, double time) {
    return eventOver(trigger, time, &RecordingEvent::mutable_localizationrequest);
}
RecordingEvent createRecordingEvent(const ml::AppLaunch& trigger, double time) {
    return eventOver(trigger, time, &RecordingEvent::mutable_applaunch);
}
RecordingEvent createRecordingEvent(const ml::VoxaInvocation& trigger, double time) {
    return eventOver(trigger, time, &RecordingEvent::mutable_voxainvocation);
}
RecordingEvent createRecordingEvent(const ml::BacklightOn& trigger, double time) {
    return eventOver(trigger, time, &RecordingEvent::mutable_backlighton);
}
RecordingEvent createRecordingEvent(const ml::BatteryChargerConnected& trigger, double time) {
    return eventOver(trigger, time, &RecordingEvent::mutable_batterychargerconnected);
}
RecordingEvent createRecordingEvent(const ml::StepCount& trigger, double time) {
    return eventOver(trigger, time, &RecordingEvent::mutable_stepcount);
}
RecordingEvent createRecordingEvent(const ml::ForcedRecording& trigger, double time) {
    return eventOver(trigger, time, &RecordingEvent::mutable_forcedrecording);
}
RecordingEvent createRecordingEvent(const ml::FirstWakeOfDay& trigger, double time) {
    return eventOver(trigger, time, &RecordingEvent::mutable_firstwakeofday);
}
RecordingEvent createRecordingEvent(const ml::DomiraAccessory& trigger, double time) {
    return eventOver(trigger, time, &RecordingEvent::mutable_domiraaccessory);
}
RecordingEvent createRecordingEvent(const ml::DomiraScene& trigger, double time) {
    return eventOver(trigger, time, &RecordingEvent::mutable_domirascene);
}
RecordingEvent createRecordingEvent(const ml::NotesLaunch& trigger, double time) {
    return eventOver(trigger, time, &RecordingEvent::mutable_noteslaunch);
}
RecordingEvent createRecordingEvent(const ml::NowPlaying& trigger, double time) {
    return eventOver(trigger, time, &RecordingEvent::mutable_nowplaying);
}

// No presence checks are needed: a protobuf getter on an unset sub-message returns the default
// instance, whose number reads as 0. An absent signal therefore looks the same as a stored 0.
double measurementValue(const Measurement& measurement) {
    switch (measurement.datatype()) {
    case ml::WIFI_RSSI:
        return measurement.wifirssi().rssi();
    case ml::WIFI_RANGE:
        return measurement.wifirange().range();
    case ml::STB_CASTWAVE_BLUETOOTH_RSSI:
        return measurement.stbcastwavebluetoothrssi().rssi();
    case ml::DOMIRA_BLUETOOTH_RSSI:
        return measurement.domirabluetoothrssi().rssi();
    }
    return 0; // the schema keeps no other data type
}

// Works on a copy, so the caller's measurement keeps its value; timestamp, data type and the
// sub-message's other fields carry over. The value is narrowed to float: -67.5 reads back exactly,
// while -67.3 reads back as about -67.300003.
Measurement measurementWithValue(const Measurement& measurement, double value) {
    Measurement copy = measurement;
    switch (copy.datatype()) {
    case ml::WIFI_RSSI:
        // The mutable accessor creates the sub-message when it is missing, so a value can be set
        // on a measurement that had none.
        copy.mutable_wifirssi()->set_rssi(float(value));
        break;
    case ml::WIFI_RANGE:
        copy.mutable_wifirange()->set_range(float(value));
        break;
    case ml::STB_CASTWAVE_BLUETOOTH_RSSI:
        copy.mutable_stbcastwavebluetoothrssi()->set_rssi(float(value));
        break;
    case ml::DOMIRA_BLUETOOTH_RSSI:
        copy.mutable_domirabluetoothrssi()->set_rssi(float(value));
        break;
    }
    return copy;
}

double defaultMeasurementValue(const Measurement& measurement) {
    // The choice rests on the data type alone, so the sub-message may be absent. The three rssi
    // types share one default.
    return measurement.datatype() == ml::WIFI_RANGE ? 20.0 : -110.0;
}

std::string bundleIdForModelType(ml::Model_ModelType modelType) {
    switch (modelType) {
    case ml::Model::DOMIRA:
        return "com.veltrix.domira";
    case ml::Model::NOTES:
        return "com.veltrix.notes";
    // PIVELLA itself arrives here, as does any enumerator without a case of its own.
    default:
        return "com.veltrix.pivella";
    }
}

std::optional<ml::Model_ModelType> modelTypeFromString(const std::string& text) {
    static const std::pair<const char*, ml::Model_ModelType> kNames[] = {
        {"PIVELLA", ml::Model::PIVELLA}, {"DOMIRA", ml::Model::DOMIRA}, {"NOTES", ml::Model::NOTES}};
    // The comparison is between a std::string and a C string, so it compares characters, not
    // pointers. For example, "NOTES" matches the third entry, while "notes" falls through to the
    // fault log.
    for (const auto& [name, type] : kNames)
        if (text == name)
            return type;
    QJ_MICROLOCATION_FAULT("{\"msg%{public}.0s\":\"Can't find a model type that corresponds to string\", "
                           "\"string\":%{public, location:escape_only}s}",
                           "", text.c_str());
    return std::nullopt;
}

ml::BundleIdFeatures bundleIdFeaturesForBundleId(const std::string& bundleId) {
    ml::BundleIdFeatures features;
    // The policy is looked up on every call and not cached here.
    features.set_islongformvideo(PVAudioRoute::hasLongFormVideoRouteSharingPolicy(bundleId));
    return features;
}

} // namespace QJMicroLocationProtobufHelper
