// What the rest of the daemon relies on of the generated GNSS daemon protocol classes: copies,
// merges, clearing, parsing into a used message, failed parses, reflection and the generated pool, and
// the checks that stop the process on a programming error.
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"
#include "Daemon/Positioning/GPS/satd/proto/Tests/SatdProtocolTestSupport.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::util::MessageDifferencer;
using satdtest::bytes;
using satdtest::hex;
namespace gnss = proto::gnss;
namespace meas = proto::gnss::Measurements;
namespace emerg = proto::gnss::Emergency;
namespace satd = proto::satd;

namespace {

// The sample that several tests below share. It has sub-messages at several depths and one
// repeated element, so a copy that shared any of these objects with its source could be noticed.
satd::Indication pvtmIndication() {
    satd::Indication indication;
    indication.set_type(satd::Indication::PVTM);
    gnss::Fix* fix = indication.mutable_fix();
    fix->mutable_time()->set_gps_nano_seconds(1400000000000000000ull);
    fix->mutable_position()->set_latitude(47.37);
    fix->mutable_position()->set_longitude(8.54);
    indication.mutable_meas()->mutable_meas_report()->add_measurements()->set_cn0_dbhz(42);
    return indication;
}

} // namespace

// Changes two copies, one from the copy constructor and one from CopyFrom, and then checks the
// source. Together the changes touch a nested field, an element of a repeated field and a whole
// sub-message.
TEST(SatdProtocolMessageRules, CopiesAreDeep) {
    const satd::Indication source = pvtmIndication();
    // The bytes are taken before any copy exists and cover all the fields, so they also catch
    // changes that the single checks below do not look at.
    const std::string before = source.SerializeAsString();

    satd::Indication constructed(source);
    constructed.mutable_fix()->mutable_position()->set_latitude(0);
    constructed.mutable_meas()->mutable_meas_report()->mutable_measurements(0)->set_cn0_dbhz(1);
    satd::Indication copied;
    copied.CopyFrom(source);
    copied.mutable_fix()->clear_time();

    EXPECT_EQ(source.SerializeAsString(), before);
    EXPECT_NE(&constructed.fix(), &source.fix());
    EXPECT_EQ(source.fix().position().latitude(), 47.37);
    EXPECT_EQ(source.meas().meas_report().measurements(0).cn0_dbhz(), 42.0f);
    EXPECT_TRUE(source.fix().has_time());
}

TEST(SatdProtocolMessageRules, CopyOntoItselfChangesNothing) {
    satd::Indication indication = pvtmIndication();
    const std::string before = indication.SerializeAsString();
    const satd::Indication& same = indication;
    // A copy is a clear followed by a merge. Without the library's check for the same object, the
    // clear would empty the source before anything was read from it.
    indication.CopyFrom(same);
    EXPECT_EQ(indication.SerializeAsString(), before);
    // Through the base class, too.
    static_cast<Message&>(indication).CopyFrom(static_cast<const Message&>(same));
    EXPECT_EQ(indication.SerializeAsString(), before);
}

// Unlike a copy, a merge has no harmless meaning here: lists would be appended to themselves while
// being read.
TEST(SatdProtocolMessageRulesDeathTest, MergingAMessageIntoItselfIsFatal) {
    satd::Request request;
    request.set_type(satd::Request::DECODE_SUPL_INIT);
    const satd::Request& same = request;
    // Debian's library raises its fatal checks as google::protobuf::FatalException; nothing catches it on
    // the way out of a message call, so the process ends (here: through a noexcept frame, as it would
    // through any frame that does not catch).
    auto mergeIntoItself = [&]() noexcept { request.MergeFrom(same); };
    // The noexcept lambda matters: an exception leaving it ends the process, whereas one that
    // escaped into EXPECT_DEATH would count as a failure and not as a death. The pattern is
    // matched against the error output and accepts both this and _this.
    EXPECT_DEATH(mergeIntoItself(), "CHECK failed: \\(&from\\) != \\(_?this\\)");
}

// Each case runs in a child process of its own, so the loop goes on after a setter has ended that
// child. The tests depend on assert() being compiled in.
TEST(SatdProtocolMessageRulesDeathTest, AnEnumSetterRefusesANumberOutsideItsEnum) {
    // The setters name themselves and their check in the assertion.
    struct Case {
        // Called inside EXPECT_DEATH, not while the table is built; otherwise the first case would
        // end the test program itself.
        std::function<void()> set;
        const char* assertion;
    };
    // The number in each case has to stay outside its enum. If a schema gains that value, the
    // setter accepts it and the case fails. The mount state case shows that 0 is not valid in
    // every enum.
    const Case cases[] = {
        {[] { satd::Request().set_type(static_cast<satd::Request_Type>(31)); },
         "_internal_set_type.*::proto::satd::Request_Type_IsValid\\(value\\)"},
        {[] { satd::Response().set_result_code(static_cast<gnss::Result>(10)); },
         "_internal_set_result_code.*::proto::gnss::Result_IsValid\\(value\\)"},
        {[] { satd::SetAssistanceMountState().set_mount_state(static_cast<gnss::DeviceMountState>(0)); },
         "_internal_set_mount_state.*::proto::gnss::DeviceMountState_IsValid\\(value\\)"},
        {[] { meas::LeapSecondInfo().set_change_knowledge(static_cast<meas::LeapSecondChangeKnowledge>(5)); },
         "_internal_set_change_knowledge.*LeapSecondChangeKnowledge_IsValid\\(value\\)"},
        {[] { emerg::PositionRequest().set_method(static_cast<emerg::MethodType>(5)); },
         "_internal_set_method.*::proto::gnss::Emergency::MethodType_IsValid\\(value\\)"},
    };
    for (const Case& c : cases)
        EXPECT_DEATH(c.set(), c.assertion);
}

// Clear resets the contents but keeps the allocated objects for reuse. Pointers taken before it
// still point at live objects, which are then empty and no longer marked present in their parent.
TEST(SatdProtocolMessageRules, ClearKeepsSubMessageObjectsButWritesNothing) {
    satd::Request request;
    request.set_type(satd::Request::START);
    satd::StartContext* context = request.mutable_start_context();
    context->set_enablelteband13filter(true);
    gnss::Position* position = request.mutable_inject_assistance_position()->mutable_position();
    position->set_latitude(1);
    request.Clear();
    // The kept objects must not count: size and output go by the presence bits, not by whether a
    // sub-message was allocated.
    EXPECT_EQ(request.ByteSizeLong(), 0u);
    EXPECT_EQ(request.SerializeAsString(), "");
    EXPECT_FALSE(request.has_start_context());
    // The next fill reuses the objects, cleared.
    EXPECT_EQ(request.mutable_start_context(), context);
    // The mutable_ call above marked the context present again, but its own field must not bring
    // back the old value.
    EXPECT_FALSE(context->has_enablelteband13filter());
    EXPECT_EQ(request.mutable_inject_assistance_position()->mutable_position(), position);
    EXPECT_FALSE(position->has_latitude());
}

TEST(SatdProtocolMessageRules, ParsingIntoAFilledMessageClearsItFirst) {
    satd::Request request;
    request.set_type(satd::Request::SET_SUPL_INIT);
    request.add_supl_init_vec(7);
    request.mutable_supl_context()->set_supl_port(7275);
    // 10 05 is field 2 with the value 5. The type, the list and the sub-message set above are not
    // in the input, so they show whether the parse cleared them.
    ASSERT_TRUE(request.ParseFromString(bytes("10 05")));
    EXPECT_EQ(hex(request.SerializeAsString()), "10 05");
    EXPECT_FALSE(request.has_type());
    EXPECT_EQ(request.supl_init_vec_size(), 0);
    EXPECT_FALSE(request.has_supl_context());

    // A merge, unlike a parse, keeps what was there: scalars as one read, repeated fields doubled.
    ASSERT_TRUE(request.MergeFromString(bytes("10 05 B0 04 01")));
    // B0 04 is the tag of field 70 (70 * 8 = 560) and 01 its one element. Two merges give field 2
    // once and this element twice.
    ASSERT_TRUE(request.MergeFromString(bytes("10 05 B0 04 01")));
    EXPECT_EQ(hex(request.SerializeAsString()), "10 05 B0 04 01 B0 04 01");
}

TEST(SatdProtocolMessageRules, ATruncatedSubMessageFailsTheParseButLeavesWhatWasRead) {
    // PVTM, then a fix whose time claims three bytes and brings one.
    satd::Indication indication;
    // 22 05 announces five bytes for field 4 and three follow. Within those, 0A 03 announces three
    // and one follows. The type was read before either of them.
    EXPECT_FALSE(indication.ParseFromString(bytes("08 01 22 05 0A 03 08")));
    EXPECT_TRUE(indication.has_type());
    EXPECT_EQ(indication.type(), satd::Indication::PVTM);
    // A truncated element of a repeated field fails the whole parse as well.
    meas::MeasurementReport report;
    // 12 00 is a complete, empty element. The second element announces four bytes and has two, and
    // the good first one does not save the parse.
    EXPECT_FALSE(report.ParseFromString(bytes("12 00 12 04 1A 02")));
    satd::Response response;
    // Ten bytes with the continuation bit and an eleventh to end them, while a varint may have ten
    // bytes at most.
    EXPECT_FALSE(response.ParseFromString(bytes("10 FF FF FF FF FF FF FF FF FF FF 01")));
}

// Source and target overlap on purpose: some fields are set in both, some in one of them, so each
// merge rule has a value that shows it.
TEST(SatdProtocolMessageRules, AMergeAppendsListsOverwritesValuesAndMergesSubMessages) {
    satd::Request target;
    target.set_type(satd::Request::SET_SUPL_INIT);
    target.set_transaction_id(1);
    target.add_supl_init_vec(1);
    target.mutable_supl_context()->set_supl_port(7275);
    target.mutable_supl_context()->set_supl_server("a");

    satd::Request source;
    // F8 07 is the tag 1016, which is 127 * 8 with wire type 0, and 09 is its value. The parse has
    // to come before the setters, because it clears the message.
    ASSERT_TRUE(source.ParseFromString(bytes("F8 07 09"))); // field 127, unknown to the class
    source.set_type(satd::Request::DECODE_SUPL_INIT);
    source.add_supl_init_vec(2);
    source.mutable_supl_context()->set_supl_server("b");
    source.mutable_inject_assistance_time()->set_gps_nanoseconds(5);

    target.MergeFrom(source);
    EXPECT_EQ(target.type(), satd::Request::DECODE_SUPL_INIT);
    EXPECT_EQ(target.transaction_id(), 1u);
    ASSERT_EQ(target.supl_init_vec_size(), 2);
    EXPECT_EQ(target.supl_init_vec(1), 2u);
    // The source's context has no port, so the target's stays, while the server name set in both
    // is replaced. A merge that replaced the whole sub-message would lose the port.
    EXPECT_EQ(target.supl_context().supl_port(), 7275u);
    EXPECT_EQ(target.supl_context().supl_server(), "b");
    EXPECT_EQ(target.inject_assistance_time().gps_nanoseconds(), 5u);
    // The target had no such sub-message, yet it gets a copy of its own and not the source's
    // object.
    EXPECT_NE(&target.inject_assistance_time(), &source.inject_assistance_time());
    // The source's unknown field is appended after the target's own (none here), and written last.
    EXPECT_EQ(target.GetReflection()->GetUnknownFields(target).field_count(), 1);
    const std::string written = hex(target.SerializeAsString());
    // Three bytes in hex with two spaces between them make eight characters.
    EXPECT_EQ(written.substr(written.size() - 8), "F8 07 09");
}

// Shows the two-step way of writing: compute the size, which stores a size in each present
// sub-message, then write with those stored sizes.
TEST(SatdProtocolMessageRules, SizeComputationCachesTheSizeOfEveryPresentSubMessage) {
    satd::Indication indication = pvtmIndication();
    // This call must come first and the message must not change before the write. The length
    // prefixes are taken from the cached sizes, so stale ones would give wrong bytes.
    const size_t size = indication.ByteSizeLong();
    EXPECT_EQ(size_t(indication.GetCachedSize()), size);
    EXPECT_EQ(size_t(indication.fix().GetCachedSize()), indication.fix().ByteSizeLong());
    EXPECT_EQ(size_t(indication.fix().position().GetCachedSize()),
              indication.fix().position().ByteSizeLong());
    EXPECT_GT(indication.meas().meas_report().measurements(0).GetCachedSize(), 0);
    // Writing with the cached sizes into a buffer of the computed size (the client's way) gives the bytes.
    std::string buffer(size, '\0');
    // The write does not check the end of the buffer, so the buffer must hold at least the
    // computed size. The returned pointer is one past the last byte written.
    uint8_t* end = indication.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(buffer.data()));
    EXPECT_EQ(size_t(end - reinterpret_cast<uint8_t*>(buffer.data())), size);
    EXPECT_EQ(buffer, indication.SerializeAsString());
}

// Release moves ownership out of the message: the caller has to delete the object, here through
// unique_ptr, and the message no longer refers to it.
TEST(SatdProtocolMessageRules, ReleaseHandsTheSubMessageToTheCaller) {
    satd::Indication indication = pvtmIndication();
    const gnss::Fix* inside = &indication.fix();
    std::unique_ptr<gnss::Fix> fix(indication.release_fix());
    // These messages are on no arena, so the caller gets the very object that was inside and not a
    // copy.
    EXPECT_EQ(fix.get(), inside);
    EXPECT_FALSE(indication.has_fix());
    // After the release the getter is still valid and reads the shared default instance, so code
    // that skips the has_ check sees defaults.
    EXPECT_EQ(&indication.fix(), &gnss::Fix::default_instance());
    EXPECT_EQ(fix->position().latitude(), 47.37);
    // Nothing set releases nothing.
    EXPECT_EQ(satd::Indication().release_exception(), nullptr);
}

TEST(SatdProtocolMessageRules, WhereAParseEnds) {
    // Field 7 is not a field of Indication: a group under it nests without a schema.
    auto nestedGroups = [](int depth) {
        std::string b;
        for (int i = 0; i < depth; ++i)
            b += '\x3B';
        for (int i = 0; i < depth; ++i)
            b += '\x3C';
        return b;
    };
    struct Case {
        const char* name;
        std::string in;
        bool parses;
    };
    // In the failing rows, 0C is an end tag for field 1 with nothing open, and 33 opens a group of
    // field 6 that 3C tries to close as field 7. Ten nested groups stay within the library's
    // default recursion limit of 100, and 5000 do not.
    const Case cases[] = {
        {"tag 0 ends the fields before the end of the bytes", bytes("08 01 00 18 05"), false},
        {"an end-group tag with no group open", bytes("08 01 0C"), false},
        {"an end-group tag of another group", bytes("33 08 07 3C"), false},
        {"a varint of eleven bytes", bytes("18 FF FF FF FF FF FF FF FF FF FF 01"), false},
        {"a tag 0 inside a sub-message", bytes("22 02 00 00"), false},
        {"ten nested unknown groups", nestedGroups(10), true},
        {"groups nested deeper than the stream allows", nestedGroups(5000), false},
    };
    for (const Case& c : cases) {
        satd::Indication indication;
        EXPECT_EQ(indication.ParseFromString(c.in), c.parses) << c.name;
        if (c.parses) {
            // The accepted input consists of unknown groups alone, and these are written back byte
            // for byte.
            EXPECT_EQ(indication.SerializeAsString(), c.in) << c.name;
        }
    }
    // What was read before the stop stays set (the receiver drops the message all the same).
    satd::Indication stopped;
    // 08 01 is read, the tag 0 stops the parse, and the 18 05 behind it is not reached.
    EXPECT_FALSE(stopped.ParseFromString(bytes("08 01 00 18 05")));
    EXPECT_EQ(stopped.type(), satd::Indication::PVTM);
    EXPECT_FALSE(stopped.has_mach_continuous_time_ns());
}

// Merges in both directions between the generated class and a message built at run time from the
// same descriptor. The C++ classes differ, so the library has to go field by field through
// reflection.
TEST(SatdProtocolMessageRules, AReflectionMergeBetweenDifferentClassesWorks) {
    const satd::Indication generated = pvtmIndication();
    // The factory must outlive the messages it makes. It is declared before dynamic and so is
    // destroyed after it.
    google::protobuf::DynamicMessageFactory factory;
    std::unique_ptr<Message> dynamic(factory.GetPrototype(satd::Indication::descriptor())->New());
    // Makes sure that the two really use different reflection objects; otherwise the merge would
    // not take the path this test is about.
    ASSERT_NE(dynamic->GetReflection(), generated.GetReflection());
    dynamic->MergeFrom(generated);
    EXPECT_EQ(dynamic->SerializeAsString(), generated.SerializeAsString());

    satd::Indication back;
    // A field that the other side leaves unset, to show that the merge keeps it. It is cleared
    // again below so that the rest can be compared with the original.
    back.set_supl_init_index(3);
    back.MergeFrom(static_cast<const Message&>(*dynamic));
    EXPECT_EQ(back.supl_init_index(), 3u);
    EXPECT_EQ(back.fix().position().latitude(), 47.37);
    back.clear_supl_init_index();
    EXPECT_TRUE(MessageDifferencer::Equals(back, generated));
}

// A getter on an unset sub-message returns a reference to one shared, constant object. Comparing
// addresses shows that nothing was allocated for the read.
TEST(SatdProtocolMessageRules, UnsetSubMessagesReadAsTheSharedDefaultInstance) {
    const gnss::Fix fix;
    EXPECT_EQ(&fix.position(), &gnss::Position::default_instance());
    EXPECT_FALSE(fix.has_position());
    EXPECT_FALSE(fix.position().has_latitude());
    EXPECT_EQ(fix.ByteSizeLong(), 0u);
    const satd::Indication& defaults = satd::Indication::default_instance();
    EXPECT_EQ(&defaults.meas(), &meas::MeasurementReportCallbackContents::default_instance());
    EXPECT_EQ(defaults.meas().meas_report().measurements_size(), 0);
    EXPECT_FALSE(defaults.meas().meas_report().has_clock());
    // Reading through unset emergency sub-messages creates nothing and adds nothing to the encoding.
    emerg::PositionReport report;
    report.set_result(emerg::ErrorCodes_kSuccess);
    EXPECT_EQ(&report.loc_estimate(), &emerg::LocEstimate::default_instance());
    // Three unset levels are read in a row, each from the default instance of the one above, and
    // the list at the end is empty.
    EXPECT_EQ(report.loc_estimate().shape().polygon().points_size(), 0);
    EXPECT_FALSE(report.velocity_estimate().velocity()._horizontal().has_bearing());
    // Reading must not mark anything present; a mutable_ accessor in the same place would.
    EXPECT_FALSE(report.has_loc_estimate() || report.has_velocity_estimate() || report.has_session_info());
    // Field 1 with the value 1, and nothing else.
    EXPECT_EQ(hex(report.SerializeAsString()), "08 01");
}

TEST(SatdProtocolMessageRules, InvalidUtf8TextIsLoggedAndKept) {
    // The log handler is a plain function pointer, so its lambda cannot capture and needs a static
    // to write to. A static keeps its contents when the test is repeated in one process, hence the
    // clear.
    static std::vector<std::string> logged;
    logged.clear();
    google::protobuf::LogHandler* previous =
        google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int,
                                           const std::string& message) { logged.push_back(message); });
    satd::TerminationImminent termination;
    const bool parsed = termination.ParseFromString(bytes("0A 02 FF FE"));
    // The old handler is put back before the checks, since a failing ASSERT returns early and
    // would leave the test's handler installed for later tests.
    google::protobuf::SetLogHandler(previous);
    EXPECT_TRUE(parsed);
    EXPECT_EQ(termination.reason(), bytes("FF FE"));
    // Exactly one line per parse; the second half of the test expects one more for the write.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("proto.satd.TerminationImminent.reason"), std::string::npos) << logged[0];

    // Writing it checks too, logs again and writes the text as it is.
    logged.clear();
    previous = google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int,
                                                  const std::string& message) { logged.push_back(message); });
    const std::string written = termination.SerializeAsString();
    google::protobuf::SetLogHandler(previous);
    EXPECT_EQ(hex(written), "0A 02 FF FE");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("proto.satd.TerminationImminent.reason"), std::string::npos) << logged[0];
}

namespace {

// What one schema file is expected to contain. The two counts include nested types, and the
// imports are listed in the order of the file's import statements.
struct SchemaFile {
    const FileDescriptor* file;
    const char* package;
    std::vector<std::string> imports;
    int messages;
    int enums;
};

// Every message of the file and the messages nested in them, in declaration order.
void collect(const Descriptor* d, std::vector<const Descriptor*>& out) {
    out.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i)
        collect(d->nested_type(i), out);
}

} // namespace

// Walks through all message types of the four schemas by descriptor, so a new message is checked
// without being named here. Only the totals in the table have to be raised with it.
TEST(SatdProtocolMessageRules, EveryClassHasADefaultInstanceFoundByNameInTheGeneratedPool) {
    const SchemaFile files[] = {
        {satd::Request::descriptor()->file(),
         "proto.satd",
         {"GnssTypes.proto", "GnssEmergencyTypes.proto", "GnssMeas.proto"},
         40,
         6},
        {gnss::Fix::descriptor()->file(), "proto.gnss", {}, 12, 12},
        {meas::Measurement::descriptor()->file(), "proto.gnss.Measurements", {}, 43, 9},
        {emerg::EmergConfig::descriptor()->file(), "proto.gnss.Emergency", {"GnssTypes.proto"}, 84, 37},
    };
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    MessageFactory* factory = MessageFactory::generated_factory();
    for (const SchemaFile& f : files) {
        SCOPED_TRACE(f.file->name());
        // Compares pointers: the pool must return the same descriptor object that the class uses,
        // not an equal one.
        EXPECT_EQ(pool->FindFileByName(f.file->name()), f.file);
        EXPECT_EQ(f.file->package(), f.package);
        EXPECT_EQ(f.file->syntax(), FileDescriptor::SYNTAX_PROTO2);
        EXPECT_EQ(f.file->service_count(), 0);
        EXPECT_EQ(f.file->extension_count(), 0);
        EXPECT_EQ(f.file->options().ByteSizeLong(), 0u) << "file options";
        std::vector<std::string> imports;
        for (int i = 0; i < f.file->dependency_count(); ++i)
            imports.push_back(f.file->dependency(i)->name());
        EXPECT_EQ(imports, f.imports);
        std::vector<const Descriptor*> messages;
        for (int i = 0; i < f.file->message_type_count(); ++i)
            collect(f.file->message_type(i), messages);
        EXPECT_EQ(int(messages.size()), f.messages);
        // Starts with the enums at file level; the loop below adds those declared inside messages.
        int enums = f.file->enum_type_count();
        for (const Descriptor* d : messages) {
            enums += d->enum_type_count();
            EXPECT_EQ(pool->FindMessageTypeByName(d->full_name()), d) << d->full_name();
            // The prototype belongs to the factory and must not be deleted, unlike the object from
            // New() further down, which the caller owns.
            const Message* prototype = factory->GetPrototype(d);
            ASSERT_NE(prototype, nullptr) << d->full_name();
            EXPECT_EQ(prototype->GetDescriptor(), d);
            EXPECT_EQ(prototype->ByteSizeLong(), 0u) << d->full_name();
            EXPECT_TRUE(prototype->IsInitialized());
            // And no bytes read back as a message with nothing set.
            std::unique_ptr<Message> empty(prototype->New());
            ASSERT_TRUE(empty->ParseFromString(""));
            std::vector<const google::protobuf::FieldDescriptor*> set;
            empty->GetReflection()->ListFields(*empty, &set);
            EXPECT_TRUE(set.empty()) << d->full_name();
            EXPECT_TRUE(empty->IsInitialized());
            for (int i = 0; i < d->field_count(); ++i) {
                // With no required fields, a parse cannot fail over a missing field and
                // IsInitialized() holds for a message with nothing set.
                EXPECT_FALSE(d->field(i)->is_required()) << d->field(i)->full_name();
                // Repeated numbers are therefore written with one tag per element.
                EXPECT_FALSE(d->field(i)->is_packed()) << d->field(i)->full_name();
            }
        }
        EXPECT_EQ(enums, f.enums);
    }
    // For generated classes the factory's prototype is the default instance itself.
    EXPECT_EQ(factory->GetPrototype(satd::Request::descriptor()), &satd::Request::default_instance());
    EXPECT_EQ(pool->FindMessageTypeByName("proto.satd.LtlInfo.LtlInitialParams"),
              satd::LtlInfo::LtlInitialParams::descriptor());
}

// Pins the positions of messages, enums and fields, because an index into a descriptor follows the
// order in the schema. Moving a declaration leaves the wire format alone but breaks code that uses
// such indexes.
TEST(SatdProtocolMessageRules, DeclarationOrderFixesTheDescriptorIndexes) {
    // Top-level messages alone, 34 of them; the 40 counted in the test above include the nested
    // ones.
    const std::vector<std::string> satdOrder = {"Request",
                                                "Response",
                                                "Exception",
                                                "Indication",
                                                "Status",
                                                "SetPvtmReport",
                                                "InjectAssistanceFile",
                                                "InjectRtiFile",
                                                "InjectSvidBlacklist",
                                                "InjectAssistancePosition",
                                                "InjectAssistanceTime",
                                                "DeleteGnssData",
                                                "SetNmeaHandler",
                                                "SetAssistancePressure",
                                                "SetAssistanceAccel",
                                                "SetAssistanceGyro",
                                                "SetAssistanceDem",
                                                "SetAssistanceMapVector",
                                                "SetAssistanceMotionActivityContext",
                                                "SetAssistanceMountState",
                                                "SetAssistanceSignalEnvironment",
                                                "SetAssistanceSpeedConstraint",
                                                "SetAssistanceAlongTrackVelocity",
                                                "SetConfigSimulatorMode",
                                                "SetConfigEnableGnssConstellations",
                                                "SetConfigDutyCycling",
                                                "TerminationImminent",
                                                "ExitMessage",
                                                "RecoveryStatistics",
                                                "LtlInfoRequest",
                                                "LtlInfo",
                                                "StartContext",
                                                "CntinStatusMessage",
                                                "CntinClockControl"};
    const FileDescriptor* satdFile = satd::Request::descriptor()->file();
    // Must stop the test on a mismatch, because the loop uses the file's count to index the
    // expected list.
    ASSERT_EQ(satdFile->message_type_count(), int(satdOrder.size()));
    for (int i = 0; i < satdFile->message_type_count(); ++i)
        EXPECT_EQ(satdFile->message_type(i)->name(), satdOrder[i]);
    EXPECT_EQ(satdFile->enum_type(0)->name(), "SuplInitDecodeResult");
    EXPECT_EQ(satdFile->enum_type(1)->name(), "LtlInfoType");
    EXPECT_EQ(satdFile->enum_type(2)->name(), "CntinStatus");
    const Descriptor* ltl = satd::LtlInfo::descriptor();
    EXPECT_EQ(ltl->nested_type(0)->name(), "LtlLutParams");
    EXPECT_EQ(ltl->nested_type(3)->name(), "LtlInitialParams");

    // The descriptor keeps the declaration order, the wire the number order.
    const Descriptor* indication = satd::Indication::descriptor();
    EXPECT_EQ(indication->field(5)->name(), "status");
    // Index 5 has field number 9: the two are unrelated, and using one for the other would pick a
    // different field.
    EXPECT_EQ(indication->field(5)->number(), 9);
    EXPECT_EQ(indication->field(6)->name(), "power_measurement");
    // Names as the schema writes them, mixed case included.
    EXPECT_EQ(satd::StartContext::descriptor()->field(0)->name(), "enableLteBand13Filter");
    EXPECT_EQ(meas::GalileoTimeInfo::descriptor()->field(1)->name(), "gpsTimeConversion");
    EXPECT_EQ(gnss::MotionActivityContext_descriptor()->value(0)->name(), "MAC_PROTOBUF_DEFAULT");
    EXPECT_EQ(emerg::GnssId_descriptor()->value(0)->name(), "GnssId_kGnssGps");

    // The extension ranges of the three time messages.
    struct Ranges {
        const Descriptor* d;
        std::vector<int> numbers;
    };
    for (const Ranges& r : {Ranges{meas::GlonassTimeInfo::descriptor(), {3, 5}},
                            Ranges{meas::BeidouTimeInfo::descriptor(), {2, 6}},
                            Ranges{meas::GalileoTimeInfo::descriptor(), {2, 4}}}) {
        std::vector<int> numbers;
        for (int i = 0; i < r.d->extension_range_count(); ++i) {
            // The end of an extension range is exclusive, so a difference of 1 means a single
            // number: the range for 3 runs from 3 to 4.
            EXPECT_EQ(r.d->extension_range(i)->end - r.d->extension_range(i)->start, 1);
            numbers.push_back(r.d->extension_range(i)->start);
        }
        EXPECT_EQ(numbers, r.numbers) << r.d->name();
    }
}
