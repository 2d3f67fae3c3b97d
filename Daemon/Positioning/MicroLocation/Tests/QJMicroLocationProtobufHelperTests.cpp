// The record conversions and lookups of the micro-location schema: what is set present and what is
// left to its default, the records declined, the measurement values and the model-type names.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationProtobufHelper.h"

#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Daemon/Shared/Context/QJSTBCastwaveDeviceInternal.h"
#include "Platform/AudioRoute/PVAudioRoute.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <functional>

namespace ml = QJMicroLocationProto;
using namespace QJMicroLocationProtobufHelper;

namespace {

// A failed serialization is reported as a non-fatal failure here, so the helper still returns
// whatever is in the string and the calling test goes on to its own byte checks.
std::string wire(const google::protobuf::Message& message) {
    std::string out;
    EXPECT_TRUE(QJMicroLocationSerialize(message, out));
    return out;
}

// Only the category and version vary between callers. The identifier, timestamp and signal
// strength are fixed, and the set-top box and accessory test compares the first two against these
// exact values, so changing them here means changing the expectations there.
QJDomiraProvider_Type::DomiraDevice accessory(uint16_t category, uint8_t version) {
    QJDomiraProvider_Type::DomiraDevice device;
    device.protocolVersion = version;
    device.truncatedIdentifier = {1, 2, 3, 4, 5, 6};
    device.category = category;
    device.timestamp = 700000100.5;
    device.rssi = -71;
    return device;
}

} // namespace

TEST(QJMicroLocationProtobufHelper, AnAccessPointBecomesASignalWithoutATypeAndAMeasurementWithOne) {
    QJWifiService_Type::AccessPoint point;
    point.fMac = QJMacAddress(0x001a2b3c4d5eull);
    point.fSsid = "home";
    point.fRssi = -67;
    point.fChannel = 149;
    // The quarter second is exactly representable in binary, which lets the later checks use plain
    // equality on the timestamp instead of a tolerance.
    point.fTimestamp = 700000000.25;
    const std::optional<ml::WiFiRssi> signal = wifiRssiFromAccessPoint(point);
    ASSERT_TRUE(signal);
    EXPECT_FALSE(signal->has_datatype());
    EXPECT_EQ(signal->rssi(), -67.0f);
    EXPECT_EQ(signal->channel(), 149);
    EXPECT_EQ(signal->macaddress(), 0x001a2b3c4d5eull);
    EXPECT_EQ(signal->timestamp(), 700000000.25);
    // A protobuf tag is the field number shifted left by three, plus the wire type: 2 << 3 | 1 =
    // 0x11, a 64-bit value in field 2. A data type that was set, even to its default, would put a
    // field 1 tag in front of it.
    EXPECT_EQ(uint8_t(wire(*signal)[0]), 0x11) << "the encoding begins with field 2: no field 1";

    const std::optional<ml::Measurement> measurement = createMeasurement(*signal);
    ASSERT_TRUE(measurement);
    EXPECT_TRUE(measurement->has_datatype());
    EXPECT_EQ(measurement->datatype(), ml::WIFI_RSSI);
    EXPECT_EQ(measurement->timestamp(), 700000000.25);
    EXPECT_TRUE(measurement->has_wifirssi());
    // The data type is set on the outer measurement only. Filling it into the nested signal as
    // well would add bytes to the encoding.
    EXPECT_FALSE(measurement->wifirssi().has_datatype()) << "the copy keeps the signal's presence";
    EXPECT_EQ(measurement->wifirssi().channel(), 149);
}

TEST(QJMicroLocationProtobufHelper, SetTopBoxesAndHomeAccessoriesBecomeTheirSignals) {
    QJSTBCastwaveDeviceInternal box;
    box.timestamp = 12;
    box.rssi = -55;
    // Every byte gets a different value, so a reversed, shifted or truncated identifier cannot
    // compare equal.
    for (size_t i = 0; i < box.uuid.size(); ++i)
        box.uuid[i] = uint8_t(i);
    box.ipv4 = 0xC0A80001;
    box.channel = 6;
    const auto boxSignal = stbCastwaveBluetoothRssiFromDevice(box);
    ASSERT_TRUE(boxSignal);
    // The explicit length of 16 is needed because the first byte is zero. Built from the literal
    // alone, the expected string would end there and be empty.
    EXPECT_EQ(boxSignal->uuid(),
              std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16));
    EXPECT_EQ(boxSignal->ipv4(), 0xC0A80001u);
    EXPECT_EQ(boxSignal->rssi(), -55.0f);
    const auto boxMeasurement = createMeasurement(*boxSignal);
    EXPECT_EQ(boxMeasurement->datatype(), ml::STB_CASTWAVE_BLUETOOTH_RSSI);
    EXPECT_EQ(boxMeasurement->stbcastwavebluetoothrssi().channel(), 6);

    // The advertised category and version are checked before the schema's asserting setters see them.
    struct Case {
        uint16_t category;
        uint8_t version;
        bool accepted;
    };
    // Each declined row breaks one condition while the other stays valid: categories 16 and 0 come
    // with version 1, versions 0 and 3 with category 5. The accepted rows sit on the edges, so
    // together they pin categories 1 to 15 and versions 1 to 2.
    for (const Case& c : {Case{16, 1, false}, Case{0, 1, false}, Case{15, 2, true}, Case{1, 1, true},
                          Case{5, 0, false}, Case{5, 3, false}}) {
        // The version is cast because a uint8_t streams as a character, which would make the trace
        // unreadable.
        SCOPED_TRACE(testing::Message() << "category " << c.category << " version " << int(c.version));
        const auto signal = domiraBluetoothRssiFromDevice(accessory(c.category, c.version));
        ASSERT_EQ(bool(signal), c.accepted);
        if (!signal)
            continue;
        // The schema's device type and protocol version keep the advertised numbers unchanged, so
        // the enum values must stay numerically equal to what the accessory sends.
        EXPECT_EQ(int(signal->devicetype()), c.category);
        EXPECT_EQ(int(signal->dapversion()), c.version);
        EXPECT_EQ(signal->truncateduuid(), std::string("\x01\x02\x03\x04\x05\x06"));
        const auto measurement = createMeasurement(*signal);
        EXPECT_EQ(measurement->datatype(), ml::DOMIRA_BLUETOOTH_RSSI);
        EXPECT_EQ(measurement->timestamp(), 700000100.5);
    }
}

TEST(QJMicroLocationProtobufHelper, EveryTriggerBecomesARecordingEventInItsOwnField) {
    struct Case {
        // Each row pairs a factory with the event type and the presence accessor expected for it.
        // The factory picks the overload by payload type, and std::function calls the member
        // pointer with the event as its object. A new trigger needs a row of its own.
        std::function<ml::RecordingEvent()> make;
        ml::RecordingEventType type;
        std::function<bool(const ml::RecordingEvent&)> present;
    };
    ml::AppLaunch launch;
    launch.set_bundleid("com.example.app");
    const std::vector<Case> cases = {
        {[] { return createRecordingEvent(ml::LocalizationRequest(), 1); }, ml::LOCALIZATION_REQUEST,
         &ml::RecordingEvent::has_localizationrequest},
        {[&] { return createRecordingEvent(launch, 1); }, ml::APP_LAUNCH, &ml::RecordingEvent::has_applaunch},
        {[] { return createRecordingEvent(ml::VoxaInvocation(), 1); }, ml::VOXA_INVOCATION,
         &ml::RecordingEvent::has_voxainvocation},
        {[] { return createRecordingEvent(ml::BacklightOn(), 1); }, ml::BACKLIGHT_ON,
         &ml::RecordingEvent::has_backlighton},
        {[] { return createRecordingEvent(ml::BatteryChargerConnected(), 1); }, ml::BATTERY_CHARGER_CONNECTED,
         &ml::RecordingEvent::has_batterychargerconnected},
        {[] { return createRecordingEvent(ml::StepCount(), 1); }, ml::STEP_COUNT,
         &ml::RecordingEvent::has_stepcount},
        {[] { return createRecordingEvent(ml::ForcedRecording(), 1); }, ml::FORCED_RECORDING,
         &ml::RecordingEvent::has_forcedrecording},
        {[] { return createRecordingEvent(ml::FirstWakeOfDay(), 1); }, ml::FIRST_WAKE_OF_DAY,
         &ml::RecordingEvent::has_firstwakeofday},
        {[] { return createRecordingEvent(ml::DomiraAccessory(), 1); }, ml::DOMIRA_ACCESSORY,
         &ml::RecordingEvent::has_domiraaccessory},
        {[] { return createRecordingEvent(ml::DomiraScene(), 1); }, ml::DOMIRA_SCENE,
         &ml::RecordingEvent::has_domirascene},
        {[] { return createRecordingEvent(ml::NotesLaunch(), 1); }, ml::NOTES_LAUNCH,
         &ml::RecordingEvent::has_noteslaunch},
        {[] { return createRecordingEvent(ml::NowPlaying(), 1); }, ml::NOW_PLAYING,
         &ml::RecordingEvent::has_nowplaying},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ml::RecordingEventType_Name(c.type));
        const ml::RecordingEvent event = c.make();
        EXPECT_TRUE(event.has_recordingeventtype());
        EXPECT_EQ(event.recordingeventtype(), c.type);
        EXPECT_TRUE(event.has_timestamp());
        EXPECT_TRUE(c.present(event));
    }
    // The table only proves that the payload is present; this shows that its contents are carried
    // over too.
    EXPECT_EQ(createRecordingEvent(launch, 5).applaunch().bundleid(), "com.example.app");

    // The learning recording's trigger: exactly the stored bytes the learning queries look for.
    ml::LocalizationRequest recording;
    recording.set_localizationrequesttype(ml::RECORDING_REQUEST);
    const std::string learning = wire(createRecordingEvent(recording, 700000000));
    // The size adds up as 2 bytes for the event type, 9 for the timestamp (tag plus a 64-bit
    // value) and 4 for the request (tag, length and a 2-byte body). An extra field set anywhere
    // would change it and break a byte-for-byte match.
    EXPECT_EQ(learning.size(), 15u);
    // 08 01 is field 1 with value 1, the event type, and 11 is the timestamp's tag. The eight
    // timestamp bytes at offsets 3 to 10 are left uncompared.
    EXPECT_EQ(learning.substr(0, 3), std::string("\x08\x01\x11"));
    // 1a 02 opens field 3 with a length of 2, and 10 02 inside it is the request's field 2 with
    // value 2.
    EXPECT_EQ(learning.substr(11), std::string("\x1a\x02\x10\x02"));
}

TEST(QJMicroLocationProtobufHelper, MeasurementValuesAndTheirDefaults) {
    // With no data type set, the getter yields the schema default, and the helpers treat the
    // measurement as Wi-Fi signal strength.
    ml::Measurement rssi;
    EXPECT_EQ(defaultMeasurementValue(rssi), -110.0);
    // The fallback of -110 is not substituted on reading: a missing value reads as 0, so a caller
    // has to ask for the default explicitly.
    EXPECT_EQ(measurementValue(rssi), 0.0) << "no sub-message reads its default instance";
    const ml::Measurement withValue = measurementWithValue(rssi, -80);
    EXPECT_TRUE(withValue.has_wifirssi());
    EXPECT_TRUE(withValue.wifirssi().has_rssi());
    EXPECT_EQ(withValue.wifirssi().rssi(), -80.0f);
    EXPECT_EQ(measurementValue(withValue), -80.0);
    EXPECT_FALSE(withValue.has_datatype()) << "nothing else changes";

    ml::Measurement range;
    range.set_datatype(ml::WIFI_RANGE);
    // The auxiliary value is set beforehand to show that writing the range edits the existing
    // sub-message rather than replacing it.
    range.mutable_wifirange()->set_auxiliaryvalue(3);
    EXPECT_EQ(defaultMeasurementValue(range), 20.0);
    const ml::Measurement ranged = measurementWithValue(range, 7.5);
    EXPECT_EQ(ranged.wifirange().range(), 7.5f);
    EXPECT_EQ(ranged.wifirange().auxiliaryvalue(), 3.0f);
    EXPECT_EQ(measurementValue(ranged), 7.5);

    for (ml::DataType type : {ml::STB_CASTWAVE_BLUETOOTH_RSSI, ml::DOMIRA_BLUETOOTH_RSSI}) {
        ml::Measurement bluetooth;
        bluetooth.set_datatype(type);
        EXPECT_EQ(defaultMeasurementValue(bluetooth), -110.0);
        // The value passes through a float field and back to double. -60.25 survives that exactly,
        // while a value such as -60.1 would not compare equal.
        EXPECT_EQ(measurementValue(measurementWithValue(bluetooth, -60.25)), -60.25);
    }
}

TEST(QJMicroLocationProtobufHelper, ModelTypesNameTheirDomains) {
    EXPECT_EQ(bundleIdForModelType(ml::Model::PIVELLA), "com.veltrix.pivella");
    EXPECT_EQ(bundleIdForModelType(ml::Model::DOMIRA), "com.veltrix.domira");
    EXPECT_EQ(bundleIdForModelType(ml::Model::NOTES), "com.veltrix.notes");
    // A number outside the three named types falls back to the same domain as PIVELLA instead of
    // yielding an empty string.
    EXPECT_EQ(bundleIdForModelType(ml::Model_ModelType(7)), "com.veltrix.pivella");

    EXPECT_EQ(modelTypeFromString("PIVELLA"), ml::Model::PIVELLA);
    EXPECT_EQ(modelTypeFromString("DOMIRA"), ml::Model::DOMIRA);
    EXPECT_EQ(modelTypeFromString("NOTES"), ml::Model::NOTES);
    pvtest::LogCapture log;
    // The match is exact and covers the whole string: different case, a trailing space, an empty
    // string and an extra letter are all declined. Each miss logs once, which gives the four lines
    // counted below.
    for (const char* other : {"notes", "NOTES ", "", "PIVELLAS"})
        EXPECT_FALSE(modelTypeFromString(other)) << other;
    EXPECT_EQ(log.count("Can't find a model type that corresponds to string",
                        {.subsystem = "com.veltrix.vantaged.Position", .category = "Microlocation"}),
              4u);
}

TEST(QJMicroLocationProtobufHelper, TheAudioRouteTellsWhetherAnApplicationIsLongFormVideo) {
    // The route policies are state shared across the process, so they are cleared before and after
    // to keep this test independent of others.
    pvsim::AudioRoute::reset();
    // The flag is set present even when it is false, so a stored "no" can be told apart from a
    // feature that was never filled in.
    EXPECT_TRUE(bundleIdFeaturesForBundleId("com.example.tv").has_islongformvideo());
    EXPECT_FALSE(bundleIdFeaturesForBundleId("com.example.tv").islongformvideo());
    pvsim::AudioRoute::setLongFormVideoRouteSharingPolicy("com.example.tv", true);
    // The same identifier now gives a different answer, so the policy is looked up on each call
    // and not remembered from the first one.
    EXPECT_TRUE(bundleIdFeaturesForBundleId("com.example.tv").islongformvideo());
    EXPECT_FALSE(bundleIdFeaturesForBundleId("com.example.radio").islongformvideo());
    pvsim::AudioRoute::reset();
}
