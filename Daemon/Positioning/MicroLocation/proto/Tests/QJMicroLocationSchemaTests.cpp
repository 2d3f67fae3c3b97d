// The micro-location schema against protoc's own reading and writing of it: defaults and presence, the
// exact bytes that stored data depends on, what a parse keeps and drops, and the holder of headers.
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationMessage.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"

#include "Platform/Testing/PVRunProgram.h"
#include "Platform/Testing/PVTestFiles.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>

namespace ml = QJMicroLocationProto;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

namespace {

constexpr const char* kSchema = "Daemon/Positioning/MicroLocation/proto/microlocation.proto";

// Hands input to protoc and returns its output. A failed run is recorded but does not stop the
// test, so the caller goes on with whatever output there is; the failure text names the first
// argument, which therefore has to exist.
std::string protoc(const std::vector<std::string>& arguments, const std::string& input) {
    std::vector<std::string> argv{QJ_PROTOC};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string output;
    EXPECT_TRUE(pvtest::runProgram(argv, output, input)) << arguments.front();
    return output;
}

// --decode_raw works without the schema: it prints field numbers and wire values, so the checks
// based on it do not depend on the names or types in the .proto file.
std::string decodeRaw(const std::string& bytes) {
    return protoc({"--decode_raw"}, bytes);
}

// protoc wants the file's path to begin with an -I directory, so the same source root goes into
// both arguments. The text form goes in and the binary encoding comes out.
std::string encode(const std::string& type, const std::string& text) {
    return protoc({"--encode=QJMicroLocationProto." + type, std::string("-I") + QJ_MICROLOCATION_SOURCE_ROOT,
                   std::string(QJ_MICROLOCATION_SOURCE_ROOT) + "/" + kSchema},
                  text);
}

std::string decode(const std::string& type, const std::string& bytes) {
    return protoc({"--decode=QJMicroLocationProto." + type, std::string("-I") + QJ_MICROLOCATION_SOURCE_ROOT,
                   std::string(QJ_MICROLOCATION_SOURCE_ROOT) + "/" + kSchema},
                  bytes);
}

// Hexadecimal with spaces between the fields.
std::string bytes(std::string_view hex) {
    // "0802 2203" and "08022203" give the same four bytes; the spaces are there for the reader of
    // the test.
    std::string digits;
    for (char c : hex)
        if (c != ' ')
            digits += c;
    const std::vector<uint8_t> b = pvtest::bytesFromHex(digits);
    return std::string(b.begin(), b.end());
}

std::string serialized(const Message& message) {
    std::string out;
    EXPECT_TRUE(QJMicroLocationSerialize(message, out));
    return out;
}

// Copies the value in the machine's byte order, which matches the little-endian doubles of the
// wire format on a little-endian machine.
std::string doubleBytes(double value) {
    std::string out(8, '\0');
    std::memcpy(out.data(), &value, 8);
    return out;
}

} // namespace

TEST(QJMicroLocationSchema, EveryDefaultMessageIsZeroBytesAndReadsItsDefaults) {
    const google::protobuf::FileDescriptor* file = ml::Measurement::descriptor()->file();
    ASSERT_EQ(file->package(), "QJMicroLocationProto");
    // Counts the top-level messages. A message added to the schema needs this number changed, and
    // a look at whether its defaults belong in the checks below.
    ASSERT_EQ(file->message_type_count(), 26);
    for (int i = 0; i < file->message_type_count(); ++i) {
        const google::protobuf::Descriptor* type = file->message_type(i);
        std::unique_ptr<Message> message(
            google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
        // A default that was not set is not written, so even a message whose type field reads as a
        // non-zero kind encodes to nothing.
        EXPECT_EQ(serialized(*message), "") << type->name();
        EXPECT_EQ(message->GetTypeName(), "QJMicroLocationProto." + type->name());
    }

    EXPECT_EQ(ml::Measurement().datatype(), ml::WIFI_RSSI);
    EXPECT_EQ(ml::WiFiRssi().datatype(), ml::WIFI_RSSI);
    EXPECT_EQ(ml::WiFiRange().datatype(), ml::WIFI_RANGE);
    EXPECT_EQ(ml::STBCastwaveBluetoothRssi().datatype(), ml::STB_CASTWAVE_BLUETOOTH_RSSI);
    EXPECT_EQ(ml::DomiraBluetoothRssi().datatype(), ml::DOMIRA_BLUETOOTH_RSSI);
    EXPECT_EQ(ml::DomiraBluetoothRssi().devicetype(), 1);
    EXPECT_EQ(ml::DomiraBluetoothRssi().dapversion(), ml::DomiraBluetoothRssi::DAP_VERSION_1);
    EXPECT_EQ(ml::Model().modeltype(), ml::Model::PIVELLA);
    EXPECT_EQ(ml::Model().generationalgorithm(), ml::Model::UNKNOWN_GENERATION_ALGORITHM);
    EXPECT_EQ(ml::Configuration().type(), ml::WIFI_HISTOGRAM);
    EXPECT_EQ(ml::LocalizationRequest().localizationrequesttype(), ml::CLIENT_REQUEST);
    // Reading an absent sub-message gives its default instance and does not create it, so the
    // fields inside read as absent too.
    EXPECT_FALSE(ml::RecordingEvent().has_applaunch());
    EXPECT_FALSE(ml::RecordingEvent().applaunch().has_recordingeventtype());

    // Each trigger carries its own kind as the default of field 1.
    const std::vector<std::pair<ml::RecordingEventType, int>> triggers = {
        {ml::RecordingEvent().recordingeventtype(), ml::LOCALIZATION_REQUEST},
        {ml::LocalizationRequest().recordingeventtype(), ml::LOCALIZATION_REQUEST},
        {ml::AppLaunch().recordingeventtype(), ml::APP_LAUNCH},
        {ml::VoxaInvocation().recordingeventtype(), ml::VOXA_INVOCATION},
        {ml::BacklightOn().recordingeventtype(), ml::BACKLIGHT_ON},
        {ml::BatteryChargerConnected().recordingeventtype(), ml::BATTERY_CHARGER_CONNECTED},
        {ml::StepCount().recordingeventtype(), ml::STEP_COUNT},
        {ml::ForcedRecording().recordingeventtype(), ml::FORCED_RECORDING},
        {ml::FirstWakeOfDay().recordingeventtype(), ml::FIRST_WAKE_OF_DAY},
        {ml::DomiraAccessory().recordingeventtype(), ml::DOMIRA_ACCESSORY},
        {ml::DomiraScene().recordingeventtype(), ml::DOMIRA_SCENE},
        {ml::NotesLaunch().recordingeventtype(), ml::NOTES_LAUNCH},
        {ml::NowPlaying().recordingeventtype(), ml::NOW_PLAYING},
    };
    for (const auto& [read, expected] : triggers)
        EXPECT_EQ(read, expected);
}

TEST(QJMicroLocationSchema, EnumerationsAcceptExactlyTheirRanges) {
    const std::vector<std::tuple<const char*, std::function<bool(int)>, int, int>> ranges = {
        {"DataType", ml::DataType_IsValid, 1, 4},
        {"RecordingEventType", ml::RecordingEventType_IsValid, 1, 12},
        {"LocalizationRequestType", ml::LocalizationRequestType_IsValid, 1, 4},
        {"ConfigurationType", ml::ConfigurationType_IsValid, 0, 0},
        {"DeviceType", ml::DomiraBluetoothRssi_DeviceType_IsValid, 1, 15},
        {"DAPVersion", ml::DomiraBluetoothRssi_DAPVersion_IsValid, 1, 2},
        {"GenerationAlgorithm", ml::Model_GenerationAlgorithm_IsValid, 0, 2},
        {"ModelType", ml::Model_ModelType_IsValid, 0, 2},
    };
    // The values from -2 to 17 reach past both ends of each range, the widest being 1 to 15, so a
    // value added or removed at either end shows. ConfigurationType has the single value 0.
    for (const auto& [name, isValid, low, high] : ranges)
        for (int value = -2; value <= 17; ++value)
            EXPECT_EQ(isValid(value), value >= low && value <= high) << name << " " << value;
}

TEST(QJMicroLocationSchema, TheBytesStoredDataDependsOn) {
    // A signal built without its type writes no field 1 and still reads it.
    ml::WiFiRssi rssi;
    rssi.set_channel(-1);
    EXPECT_FALSE(rssi.has_datatype());
    EXPECT_EQ(rssi.datatype(), ml::WIFI_RSSI);
    // A negative int32 is a ten-byte varint.
    EXPECT_EQ(serialized(rssi), bytes("28ffffffffffffffffff01"));
    // Field 5 as a varint has the tag 5 * 8 + 0 = 0x28. The -1 is sign-extended to 64 bits, and at
    // 7 bits a byte that takes nine bytes of ff and a final 01; read without the schema it is 2^64
    // - 1.
    EXPECT_EQ(decodeRaw(serialized(rssi)), "5: 18446744073709551615\n");

    // The event the logic stores when it starts a learning recording: the pattern the queries match.
    ml::RecordingEvent event;
    event.set_recordingeventtype(ml::LOCALIZATION_REQUEST);
    event.set_timestamp(700000000.5);
    // The sub-message's own kind is left unset, so it is not written and the sub-message holds one
    // field, the request type.
    event.mutable_localizationrequest()->set_localizationrequesttype(ml::RECORDING_REQUEST);
    const std::string wire = serialized(event);
    // 0801 is field 1 with value 1; 0x11 is field 2 as a 64-bit value (2 * 8 + 1), and its eight
    // bytes follow; 1a02 opens field 3 with length 2, and 1002 inside it is field 2 with value 2.
    // That makes 2 + 1 + 8 + 4 = 15 bytes.
    EXPECT_EQ(wire, bytes("0801") + "\x11" + doubleBytes(700000000.5) + bytes("1a021002"));
    EXPECT_EQ(wire.size(), 15u);
    EXPECT_EQ(decodeRaw(wire), "1: 1\n2: 0x41c4dc9380400000\n3 {\n  2: 2\n}\n");

    // A field set to its default is written; fields go in number order.
    ml::DomiraBluetoothRssi accessory;
    // The setters run from field 6 down to field 4, and the output below still has 4, 5, 6. 15 is
    // the highest device type the setter's assertion accepts.
    accessory.set_dapversion(ml::DomiraBluetoothRssi::DAP_VERSION_1);
    accessory.set_devicetype(ml::DomiraBluetoothRssi::DeviceType(15));
    accessory.set_truncateduuid(bytes("010203040506"));
    EXPECT_EQ(decodeRaw(serialized(accessory)), "4: \"\\001\\002\\003\\004\\005\\006\"\n5: 15\n6: 1\n");
}

TEST(QJMicroLocationSchema, AParseKeepsOnlyTheSchemasOwnFields) {
    struct Case {
        const char* what;
        // Returns a new message that the loop takes into a unique_ptr. The make and check of one
        // case have to name the same type, because check casts without testing.
        std::function<Message*()> make;
        std::string input;
        std::function<void(const Message&)> check;
        std::string reserialized;
    };
    const std::vector<Case> cases = {
        {"a measurement's type of 7", [] { return new ml::Measurement; }, bytes("0807"),
         [](const Message& m) {
             // Field 1 holds 7, outside 1 to 4. The parse sets it aside as unknown and then drops
             // it, so nothing is left to write.
             const auto& measurement = static_cast<const ml::Measurement&>(m);
             EXPECT_FALSE(measurement.has_datatype());
             EXPECT_EQ(measurement.datatype(), ml::WIFI_RSSI);
         },
         ""},
        {"a model's type of 3 beside its algorithm", [] { return new ml::Model; }, bytes("20012803"),
         [](const Message& m) {
             // 0x20 is field 4 with the valid value 1, 0x28 is field 5 with 3, past its highest
             // value 2. The bad field goes, the good one beside it stays.
             const auto& model = static_cast<const ml::Model&>(m);
             EXPECT_FALSE(model.has_modeltype());
             EXPECT_EQ(model.generationalgorithm(), ml::Model::DENDROGRAM);
         },
         bytes("2001")},
        {"a configuration's field 3", [] { return new ml::Configuration; }, bytes("0800181522020800"),
         [](const Message& m) {
             // 0x18 is field 3, which the schema does not have, with value 0x15. Fields 1 and 4
             // around it come through unchanged.
             const auto& configuration = static_cast<const ml::Configuration&>(m);
             EXPECT_TRUE(configuration.has_type());
             EXPECT_TRUE(configuration.has_wifihistogram());
         },
         bytes("08002202 0800")},
        {"an unknown field inside a sub-message", [] { return new ml::RecordingEvent; },
         bytes("0802 2205 1201 61 7801"),
         [](const Message& m) {
             // 7801 is field 15 inside field 4. Dropping it shortens the sub-message from 5 bytes
             // to 3, so the length is written anew as 2203.
             EXPECT_EQ(static_cast<const ml::RecordingEvent&>(m).applaunch().bundleid(), "a");
         },
         bytes("0802 2203 1201 61")},
        {"an out-of-range device type of an accessory", [] { return new ml::Measurement; },
         bytes("0804 3202 2810"),
         [](const Message& m) {
             // 0x10 is 16, one past the highest device type. The accessory loses its one field yet
             // stays present, as 3200, a sub-message of length 0.
             const auto& measurement = static_cast<const ml::Measurement&>(m);
             EXPECT_TRUE(measurement.has_domirabluetoothrssi());
             EXPECT_FALSE(measurement.domirabluetoothrssi().has_devicetype());
         },
         bytes("0804 3200")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Message> message(c.make());
        ASSERT_TRUE(QJMicroLocationParse(*message, c.input));
        c.check(*message);
        EXPECT_EQ(serialized(*message), c.reserialized);
    }
}

TEST(QJMicroLocationSchema, ReadsAndWritesWhatProtocWritesAndReads) {
    // Each fixture in protoc's text form: protoc --encode gives the bytes we write, we read protoc's bytes
    // as the same message, and protoc --decode of ours gives the fixture back.
    struct Fixture {
        const char* type;
        std::function<void(Message&)> build;
        // Compared as a string with protoc's output, so spacing, field order and escapes have to
        // be just as protoc prints them.
        const char* text;
    };
    const std::vector<Fixture> fixtures = {
        {"Measurement",
         [](Message& m) {
             auto& measurement = static_cast<ml::Measurement&>(m);
             measurement.set_datatype(ml::WIFI_RSSI);
             measurement.set_timestamp(700000001.25);
             ml::WiFiRssi* rssi = measurement.mutable_wifirssi();
             rssi->set_timestamp(700000001.25);
             rssi->set_rssi(-67);
             // The address is one integer, first byte highest: 0x001a2b3c4d5e is the 112394521950
             // of the text.
             rssi->set_macaddress(0x001a2b3c4d5eull);
             rssi->set_channel(149);
         },
         "datatype: WIFI_RSSI\ntimestamp: 700000001.25\nwifirssi {\n  timestamp: 700000001.25\n  rssi: -67\n"
         "  macaddress: 112394521950\n  channel: 149\n}\n"},
        {"RecordingEvent",
         [](Message& m) {
             auto& event = static_cast<ml::RecordingEvent&>(m);
             event.set_recordingeventtype(ml::NOW_PLAYING);
             event.set_timestamp(12.5);
             ml::NowPlaying* playing = event.mutable_nowplaying();
             playing->set_bundleid("com.example.player");
             playing->set_status(1);
             ml::NowPlayingOutputDevice* device = playing->add_outputdeviceids();
             device->set_outerkey(2);
             device->set_innerkey(3);
             device->set_deviceid("speaker");
             // Setting false makes the field present, so it is written and printed.
             playing->mutable_bundleidfeatures()->set_islongformvideo(false);
         },
         "recordingeventtype: NOW_PLAYING\ntimestamp: 12.5\nnowplaying {\n  bundleid: "
         "\"com.example.player\"\n"
         "  status: 1\n  outputdeviceids {\n    outerkey: 2\n    innerkey: 3\n    deviceid: \"speaker\"\n  "
         "}\n"
         "  bundleidfeatures {\n    islongformvideo: false\n  }\n}\n"},
        {"Model",
         [](Message& m) {
             auto& model = static_cast<ml::Model&>(m);
             ml::Fingerprint* fingerprint = model.add_fingerprints();
             fingerprint->add_measurements()->set_datatype(ml::DOMIRA_BLUETOOTH_RSSI);
             fingerprint->set_starttimestamp(1);
             fingerprint->set_endtimestamp(2);
             // The byte 0x11 is printed in octal as \021, and 0x22 is the double quote, printed
             // with a backslash before it; hence the long runs of escapes in the text.
             fingerprint->set_recordinguuid(std::string(16, '\x11'));
             fingerprint->set_clusterlabeluuid(std::string(16, '\x22'));
             model.set_numberofclusters(1);
             model.set_generationalgorithm(ml::Model::KMEANS);
             model.set_modeltype(ml::Model::NOTES);
             ml::ClusterRecordings* cluster = model.add_clusterrecordings();
             cluster->set_clusterlabeluuid(std::string(16, '\x22'));
             cluster->add_recordinguuids(std::string(16, '\x11'));
         },
         "fingerprints {\n  measurements {\n    datatype: DOMIRA_BLUETOOTH_RSSI\n  }\n  starttimestamp: 1\n"
         "  endtimestamp: 2\n  recordinguuid: \"\\021\\021\\021\\021\\021\\021\\021\\021\\021\\021\\021\\021"
         "\\021\\021\\021\\021\"\n  clusterlabeluuid: "
         "\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\"\n}\n"
         "numberofclusters: 1\ngenerationalgorithm: KMEANS\nmodeltype: NOTES\nclusterrecordings {\n"
         "  clusterlabeluuid: \"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\"\n"
         "  recordinguuids: "
         "\"\\021\\021\\021\\021\\021\\021\\021\\021\\021\\021\\021\\021\\021\\021\\021\\021\"\n}\n"},
        {"Configuration",
         [](Message& m) {
             auto& configuration = static_cast<ml::Configuration&>(m);
             configuration.set_type(ml::WIFI_HISTOGRAM);
             configuration.set_timestamp(3);
             ml::WifiHistogram* histogram = configuration.mutable_wifihistogram();
             histogram->set_type(ml::WIFI_HISTOGRAM);
             ml::ChannelAndCount* bar = histogram->add_channelandcounts();
             bar->set_channel(36);
             // Above the signed 32-bit maximum of 2147483647, so a count kept as int32 would not
             // come back as 4000000000.
             bar->set_count(4000000000ull);
         },
         "type: WIFI_HISTOGRAM\ntimestamp: 3\nwifihistogram {\n  type: WIFI_HISTOGRAM\n  channelandcounts {\n"
         "    channel: 36\n    count: 4000000000\n  }\n}\n"},
    };
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.type);
        // The lookup takes the name without the package and gives null for an unknown one, so the
        // check has to come before GetPrototype() uses it.
        const google::protobuf::Descriptor* type =
            ml::Measurement::descriptor()->file()->FindMessageTypeByName(f.type);
        ASSERT_NE(type, nullptr);
        const Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
        std::unique_ptr<Message> ours(prototype->New());
        f.build(*ours);
        const std::string wire = serialized(*ours);
        EXPECT_EQ(encode(f.type, f.text), wire);
        EXPECT_EQ(decode(f.type, wire), f.text);
        std::unique_ptr<Message> read(prototype->New());
        // Reads the bytes protoc made, not our own, so a mistake shared by our writer and reader
        // would show.
        ASSERT_TRUE(QJMicroLocationParse(*read, encode(f.type, f.text)));
        EXPECT_TRUE(MessageDifferencer::Equals(*read, *ours));
    }
}

TEST(QJMicroLocationSchema, AParseThatFailsLeavesNothingHalfRead) {
    ml::RecordingEvent event;
    event.set_timestamp(5);
    // A good field, then a length that runs past the end.
    EXPECT_FALSE(QJMicroLocationParse(event, bytes("0803 2205 0a01")));
    // 0803 was read before 2205 announced five bytes with two left. Neither that field nor the
    // timestamp set beforehand survives the failure.
    EXPECT_FALSE(event.has_recordingeventtype());
    EXPECT_FALSE(event.has_timestamp());

    // Longer than any stored message may be: refused before anything is read.
    const std::string huge(kQJMicroLocationMaxMessageBytes + 1, '\0');
    EXPECT_FALSE(QJMicroLocationParse(event, huge));
    EXPECT_FALSE(QJMicroLocationParse(event, nullptr, 3));
    EXPECT_TRUE(QJMicroLocationParse(event, nullptr, 0)) << "no bytes are the default message";

    // What could not be read back is not written either.
    ml::WiFiRange range;
    // The string alone fills the limit, so the tag and length in front of it push the message
    // over.
    range.set_identifier(std::string(kQJMicroLocationMaxMessageBytes, 'x'));
    // The old content shows that a refusal empties the output.
    std::string out = "old";
    EXPECT_FALSE(QJMicroLocationSerialize(range, out));
    EXPECT_TRUE(out.empty());
}

TEST(QJMicroLocationSchema, RandomBytesNeverHurtTheStoredMessagesDecoders) {
    // The four stored messages: any bytes either fail or give a message that writes and reads back alike.
    std::mt19937 random(20240611);
    const std::vector<std::function<Message*()>> makers = {
        [] { return new ml::Measurement; }, [] { return new ml::RecordingEvent; },
        [] { return new ml::Model; }, [] { return new ml::Configuration; }};
    // A nested message to damage: bytes changed in it hit tags, lengths and values that purely
    // random input would seldom form.
    ml::Model seed;
    ml::Fingerprint* fingerprint = seed.add_fingerprints();
    fingerprint->add_measurements()->mutable_wifirssi()->set_rssi(-40);
    fingerprint->set_recordinguuid(std::string(16, '\x01'));
    seed.add_clusterrecordings()->add_recordinguuids(std::string(16, '\x01'));
    const std::string valid = serialized(seed);
    for (int i = 0; i < 4000; ++i) {
        std::string input;
        // Odd rounds feed up to 63 random bytes, even rounds the valid model with one to four
        // bytes overwritten. The maker is picked by i % 4, so damaged input goes to Measurement
        // and Model, random input to RecordingEvent and Configuration; another maker in the list
        // changes that pairing.
        if (i % 2) {
            input.resize(random() % 64);
            for (char& c : input)
                c = char(random());
        } else {
            input = valid;
            for (int flips = 1 + random() % 4; flips > 0; --flips)
                input[random() % input.size()] = char(random());
        }
        std::unique_ptr<Message> message(makers[i % makers.size()]());
        if (!QJMicroLocationParse(*message, input))
            continue;
        // The input may hold unknown fields or unusual encodings that are not written again, so
        // the comparison is between the first and second writing, not with the input.
        const std::string again = serialized(*message);
        std::unique_ptr<Message> back(makers[i % makers.size()]());
        ASSERT_TRUE(QJMicroLocationParse(*back, again));
        EXPECT_EQ(serialized(*back), again);
    }
}

TEST(QJMicroLocationSchemaDeathTest, AnEnumerationOutsideItsRangeIsOurOwnBrokenInvariant) {
    ml::Measurement measurement;
    // Runs in a child process, so the failed assertion does not end the test program. The
    // enumeration is declared with int beneath it, so casting 7 is defined and it is the setter
    // that objects.
    EXPECT_DEATH(measurement.set_datatype(ml::DataType(7)), "DataType_IsValid\\(value\\)");
    ml::RecordingEvent event;
    EXPECT_DEATH(event.set_recordingeventtype(ml::RecordingEventType(0)),
                 "RecordingEventType_IsValid\\(value\\)");
    // The library's fatal check is an exception that nothing in the daemon catches.
    EXPECT_THROW(event.MergeFrom(event), google::protobuf::FatalException);
}

TEST(QJMicroLocationSchema, TheHolderCopiesDeeplyAndAMovedFromOneReadsTheDefault) {
    ml::Measurement measurement;
    measurement.set_timestamp(4);
    QJMicroLocationMessage<ml::Measurement> held(measurement);
    QJMicroLocationMessage<ml::Measurement> copy = held;
    // Writes to the copy's own message; with a shared one the 4 in held would change as well.
    copy.mutableGet().set_timestamp(5);
    EXPECT_EQ(held->timestamp(), 4);
    EXPECT_EQ(copy->timestamp(), 5);

    QJMicroLocationMessage<ml::Measurement> moved = std::move(held);
    EXPECT_EQ(moved->timestamp(), 4);
    EXPECT_FALSE(held->has_timestamp()); // NOLINT: reading the moved-from holder is what is tested
    // Creates a new message in held first, so the shared default instance is not written to.
    held.mutableGet().set_timestamp(6);
    EXPECT_EQ(held->timestamp(), 6);
    copy = held;
    EXPECT_EQ(copy->timestamp(), 6);
    // The operator leaves the holder alone when it is assigned to itself, and the 6 stays.
    copy = copy;
    EXPECT_EQ(copy->timestamp(), 6);
}
